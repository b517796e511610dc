// Row packs and the command framing of the synchronization client.
// - rowpack_pack / rowpack_unpack: 1M mixed rows (nullable 32-bit integer, 64-bit integer, double,
//   short string, timestamp, unsigned, bit, a string that is null every third row) packed by our
//   writers and by msgpack-c into one buffer, and read back into the same row record;
//   rowpack_memcpy copies the packed bytes, the limit of any coder.
// - sync_frame: a 16 MiB command body written through the command writer to a "tcpip" stack in
//   pieces of 100 bytes (rows) or 64 KiB, against the same bytes sent by a raw socket in pieces of
//   4 KiB (what a buffered writer sends) or 64 KiB; both to a loopback sink.
#include <msgpack.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_sink.h"
#include "db/rowpack/rowpack.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/liveness_stream.h"
#include "testkit/stream_stack.h"

namespace {

constexpr int kRows = 1000000;

// One record for both coders. The strings are not terminated; their lengths count, and rows()
// keeps them at 4 to 15 bytes for d and 0 to 23 for h, within the arrays that the unpackers copy
// back into.
struct Row {
    int32_t a;
    bool a_null;
    int64_t b;
    double c;
    char d[16];
    uint16_t d_len;
    a_timestamp e;
    uint32_t f;
    bool g;
    char h[24];
    uint16_t h_len;
    bool h_null;
};

// Built once, on the first call, which the benchmarks make before their timed loops.
const std::vector<Row>& rows() {
    static std::vector<Row> r = [] {
        std::vector<Row> out(kRows);
        uint64_t x = 88172645463325252ull;
        for (int i = 0; i < kRows; ++i) {
            // A xorshift generator with a fixed seed: the rows vary but are the same in every
            // process, so results stay comparable between runs.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            Row& w = out[size_t(i)];
            w.a = int32_t(x % 200000) - 100000;
            w.a_null = i % 7 == 0;
            // The shift leaves at most 59 bits, so neither the conversion to signed nor the
            // negation on odd rows can overflow.
            w.b = int64_t(x >> 5) * (i % 2 ? -1 : 1);
            w.c = double(x % 1000000) / 7.0;
            w.d_len = uint16_t(4 + x % 12);
            memset(w.d, 'a' + i % 26, sizeof w.d);
            w.e = {uint32_t(60000000 + x % 500000), uint32_t(x % 60000000)};
            w.f = uint32_t(x % 70000);
            w.g = x & 1;
            w.h_len = uint16_t(x % 24);
            memset(w.h, 'k', sizeof w.h);
            // Nullness does not depend on the length: a row can have a zero length and still be
            // not null, which is an empty string and not a null.
            w.h_null = i % 3 == 0;
        }
        return out;
    }();
    return r;
}

constexpr uint16_t kBitmap = 1;  // a: null + sign, g: bit, h: null = 4 bits

// The order of these calls is the row's layout, with no tags to go by, so Unpack_ours must
// retrieve the fields in exactly this order. The last argument of the two Nulls calls is the
// column's index, 0 for a and 7 for h, and picks its bit in the caller's null byte.
void pack_ours(const Row& w, rp_store_info* s, const uint8_t* nulls) {
    RPStoreSLongNulls(s, w.a, 0);
    RPStoreSBig(s, w.b);
    RPStoreDouble(s, w.c);
    RPStoreBinary2(s, w.d_len, w.d);
    RPStoreDatetime(s, &w.e);
    RPStoreLong(s, w.f);
    RPStoreBit(s, w.g);
    RPStoreBinary2Nulls(s, w.h_len, w.h, 7);
    (void)nulls;
}

// Packed once and shared by Unpack_ours and Memcpy, which both fetch it before timing starts.
std::string& packed_ours() {
    static std::string out = [] {
        std::string buffer(size_t(kRows) * 80, '\0');
        size_t at = 0;
        for (const Row& w : rows()) {
            // Bit 0 belongs to a and bit 7 to h: a row with only a null gives 0x01, with both null
            // 0x81. The other six columns are never null here.
            uint8_t nulls[1] = {uint8_t((w.a_null ? 1 : 0) | (w.h_null ? 0x80 : 0))};
            rp_store_info s;
            RPStoreInit(&s, 0, &buffer[at], nulls, kBitmap, buffer.size() - at);
            pack_ours(w, &s, nulls);
            // Rows lie back to back without separators, so the next one starts where this one
            // ended.
            at += s.size;
        }
        buffer.resize(at);
        return buffer;
    }();
    return out;
}

void Pack_ours(benchmark::State& state) {
    // Allocated once outside the timed loop at 80 bytes a row; each iteration packs from its start
    // again, and the space left is passed with every row.
    std::vector<uint8_t> buffer(size_t(kRows) * 80);
    const std::vector<Row>& input = rows();
    size_t total = 0;
    for (auto _ : state) {
        uint8_t* p = buffer.data();
        uint8_t* end = p + buffer.size();
        for (const Row& w : input) {
            uint8_t nulls[1] = {uint8_t((w.a_null ? 1 : 0) | (w.h_null ? 0x80 : 0))};
            rp_store_info s;
            RPStoreInit(&s, 0, p, nulls, kBitmap, size_t(end - p));
            pack_ours(w, &s, nulls);
            // s.data has moved past the packed fields and is where the next row begins.
            p = s.data;
        }
        total = size_t(p - buffer.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["bytes_per_row"] = double(total) / kRows;
}

void pack_ref_row(msgpack_packer* pk, const Row& w) {
    // Eight columns make nine elements because the timestamp goes in as two integers. Unpack_ref
    // checks for the same count and reads by position.
    msgpack_pack_array(pk, 9);
    w.a_null ? msgpack_pack_nil(pk) : msgpack_pack_int32(pk, w.a);
    msgpack_pack_int64(pk, w.b);
    msgpack_pack_double(pk, w.c);
    msgpack_pack_str_with_body(pk, w.d, w.d_len);
    msgpack_pack_uint32(pk, w.e.subminute);
    msgpack_pack_uint32(pk, w.e.minutes);
    msgpack_pack_uint32(pk, w.f);
    w.g ? msgpack_pack_true(pk) : msgpack_pack_false(pk);
    w.h_null ? msgpack_pack_nil(pk) : msgpack_pack_str_with_body(pk, w.h, w.h_len);
}

void Pack_ref(benchmark::State& state) {
    const std::vector<Row>& input = rows();
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    for (auto _ : state) {
        // Clearing resets the size but keeps the memory, so after the first iteration the buffer
        // no longer has to grow.
        msgpack_sbuffer_clear(&sb);
        for (const Row& w : input) {
            pack_ref_row(&pk, w);
        }
        benchmark::DoNotOptimize(sb.data);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["bytes_per_row"] = double(sb.size) / kRows;
    msgpack_sbuffer_destroy(&sb);
}

void Unpack_ours(benchmark::State& state) {
    const std::string& packed = packed_ours();
    Row w{};
    uint64_t check = 0;
    for (auto _ : state) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(packed.data());
        const uint8_t* end = p + packed.size();
        // No row count is stored; the loop ends when the position reaches the end of the packed
        // bytes.
        while (p < end) {
            uint8_t nulls[1];
            rp_retrieve_info r;
            RPRetrieveInit(&r, 0, nulls, p, size_t(end - p), kBitmap);
            w.a = RPRetrieveSLongNulls(&r, 0);
            w.b = RPRetrieveSBig(&r);
            w.c = RPRetrieveDouble(&r);
            uint32_t n;
            // The view returns a pointer and sets n; the bytes are copied into the record so that
            // this side does the same work as the msgpack one. Without a pointer nothing is
            // copied.
            const uint8_t* d = RPRetrieveBinaryView(&r, &n);
            w.d_len = uint16_t(n);
            if (d) memcpy(w.d, d, n);
            RPRetrieveDatetime(&r, &w.e);
            w.f = RPRetrieveLong(&r);
            w.g = RPRetrieveBit(&r);
            const uint8_t* h = RPRetrieveBinaryViewNulls(&r, &n, 7);
            w.h_len = uint16_t(n);
            if (h) memcpy(w.h, h, n);
            // Looked at once per row, after the last field and before the position moves on, so a
            // damaged row ends the benchmark instead of giving a false rate.
            if (r.status != RP_OK) return state.SkipWithError("damaged");
            // Summing two of the decoded fields gives the loop a result that DoNotOptimize can
            // hold on to.
            check += uint64_t(w.b) + w.f;
            p = r.data;
        }
        benchmark::DoNotOptimize(check);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void Unpack_ref(benchmark::State& state) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    // The input is packed before the timed loop, by the same function that Pack_ref measures.
    for (const Row& w : rows()) {
        pack_ref_row(&pk, w);
    }
    Row w{};
    uint64_t check = 0;
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    for (auto _ : state) {
        size_t off = 0;
        // Each call decodes one row and advances off past it; at the end of the buffer it returns
        // something other than success, which ends the loop.
        while (msgpack_unpack_next(&result, sb.data, sb.size, &off) == MSGPACK_UNPACK_SUCCESS) {
            const msgpack_object_array& a = result.data.via.array;
            // The type is tested first, so the array's size is read only when the object really is
            // an array.
            if (result.data.type != MSGPACK_OBJECT_ARRAY || a.size != 9)
                return state.SkipWithError("damaged");
            // msgpack stores non-negative integers as unsigned, but both kinds share one 64-bit
            // union, so i64 reads either correctly. A nil has no value to read and becomes 0.
            w.a = a.ptr[0].type == MSGPACK_OBJECT_NIL ? 0 : int32_t(a.ptr[0].via.i64);
            w.b = a.ptr[1].via.i64;
            w.c = a.ptr[2].via.f64;
            w.d_len = uint16_t(a.ptr[3].via.str.size);
            memcpy(w.d, a.ptr[3].via.str.ptr, w.d_len);
            w.e.subminute = uint32_t(a.ptr[4].via.u64);
            w.e.minutes = uint32_t(a.ptr[5].via.u64);
            w.f = uint32_t(a.ptr[6].via.u64);
            w.g = a.ptr[7].via.boolean;
            w.h_len = a.ptr[8].type == MSGPACK_OBJECT_NIL ? 0 : uint16_t(a.ptr[8].via.str.size);
            if (w.h_len) memcpy(w.h, a.ptr[8].via.str.ptr, w.h_len);
            check += uint64_t(w.b) + w.f;
        }
        benchmark::DoNotOptimize(check);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    msgpack_unpacked_destroy(&result);
    msgpack_sbuffer_destroy(&sb);
}

// Its name has neither "/ours" nor "/ref", so it appears in the table without a ratio. Counting
// rows as items makes its rate directly comparable with packing and unpacking.
void Memcpy(benchmark::State& state) {
    const std::string& packed = packed_ours();
    std::string copy(packed.size(), '\0');
    for (auto _ : state) {
        memcpy(copy.data(), packed.data(), packed.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- framing ----

constexpr size_t kBody = 16 << 20;

using NoRun = VZQuietRun;

void Frame_ours(benchmark::State& state) {
    const size_t kPiece = size_t(state.range(0));
    std::vector<char> piece(kPiece, 'r');
    testkit::StreamStack stack(sink_options());
    if (!stack.top()) return state.SkipWithError("no connection");
    VZPlainStreamAccess access(stack.top());
    NoRun run;
    for (auto _ : state) {
        // A new command for each iteration, so the cost of starting and finishing one is spread
        // over a 16 MiB body.
        VZProtocolCommand cmd(&access, &run, -1, false);
        cmd.SetCmd(VZCMD_ROWPACK_TABLE_DATA);
        // Only whole pieces are written: 100 bytes go in 167772 times, leaving out the last 16
        // bytes of the body, and 64 KiB fits exactly 256 times.
        for (size_t sent = 0; sent + kPiece <= kBody; sent += kPiece)
            if (!cmd.WriteRawData(piece.data(), kPiece)) return state.SkipWithError("write");
        // Finishing the command and flushing the stack belong to the measured work.
        if (!cmd.Send() || !stack.top()->Flush(false)) return state.SkipWithError("send");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kBody));
}

void Frame_ref(benchmark::State& state) {
    // The argument 100 is raised to 4096 while the run keeps 100 in its name, so it still pairs
    // with the 100-byte run of Frame_ours; 65536 stays as it is.
    const size_t kPiece = std::max<size_t>(size_t(state.range(0)), 4096);
    std::vector<char> piece(kPiece, 'r');
    int fd = sink_connect();
    if (fd < 0) return state.SkipWithError("no connection");
    for (auto _ : state) {
        for (size_t sent = 0; sent + kPiece <= kBody; sent += kPiece) {
            // Offers the rest again after a partial send, so the full piece goes out before the
            // next one starts.
            for (size_t done = 0; done < kPiece;) {
                ssize_t n = ::send(fd, piece.data() + done, kPiece - done, MSG_NOSIGNAL);
                if (n <= 0) return state.SkipWithError("send");
                done += size_t(n);
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kBody));
    ::close(fd);
}

}  // namespace

BENCHMARK(Pack_ours)->Name("rowpack_pack/ours")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Pack_ref)->Name("rowpack_pack/ref")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Unpack_ours)->Name("rowpack_unpack/ours")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Unpack_ref)->Name("rowpack_unpack/ref")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Memcpy)->Name("rowpack_memcpy")->Unit(benchmark::kMillisecond)->MinTime(2);
// The framing runs go by wall time because they can block on the socket; the packing runs above
// stay in this thread and use the default CPU time.
BENCHMARK(Frame_ours)->Name("sync_frame/ours")->Arg(100)->Arg(65536)->UseRealTime()->MinTime(2);
BENCHMARK(Frame_ref)->Name("sync_frame/ref")->Arg(100)->Arg(65536)->UseRealTime()->MinTime(2);
