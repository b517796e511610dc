// The client's command writer (VZProtocolCommand) against the readers of its frames: commands and
// their fields chosen by the input, written as the client's builders lay them out (typed fields,
// password blocks, a table list and its digest, a log sent from a file, keep-alive NOOPs between the
// chunks of a long command), then read back three ways:
// - the test peer's codec (testkit/sync_peer_codec.h, written from the format, not from the
//   client): every chunk whole and in sequence, each command's body exactly the bytes the fields
//   make, decoded by command id into exactly those fields (passwords unscrambled by the codec's own
//   scrambler);
// - the test peer's conversation (what kxsyncserver runs), fed in pieces: the same commands
//   recorded with the same bodies, chunks and NOOPs between them, no framing fault, ended exactly by
//   ABORT or GOODBYE;
// - the library's response reader, which reads frames of the same form: every command but the
//   NOOPs of the keep-alive handles, field by field with its typed readers.
// With the protocol trace on, the trace shows every byte written, "**" for exactly the bytes of
// password blocks; the copy file holds every byte written with exactly those bytes zeroed. A stream
// that stops taking bytes after a budget: the command that met it reports once and sends nothing
// more, and the readers find complete exactly the commands whose Send succeeded.
//
// Input: a byte of settings (bit 0 trace, bit 1 copy file, bit 2 a password key of the next 4
// bytes, bit 3 a stream budget of the next 3 bytes, bits 4-7 k: the readers take pieces of
// 2^(k-1) bytes, all at once for 0), then commands: a byte choosing the command, then its fields.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/response_reader.h"
#include "fuzz_wire.h"
#include "streams/css_stream.h"
#include "testkit/sync_peer.h"
#include "testkit/sync_peer_codec.h"
#include "testkit/sync_peer_rows.h"
#include "utils/codec/md5.h"

namespace sp = testkit::sync;

namespace {

constexpr uint32_t kPeerKey = 0x6B3A9D57u;

void check(bool ok) {
    if (!ok) std::abort();
}

// ---- the test peer, set up as kxsyncserver sets it up -------------------------------------------

std::unique_ptr<sp::PeerRows>* g_rows = nullptr;

sp::SyncPeer& peer() {
    static sp::SyncPeer p([] {
        sp::PeerSetup s;
        s.password_key = kPeerKey;
        s.user = "shop";
        s.password = "secret";
        s.known = [](const std::string&) { return g_rows && *g_rows ? g_rows->get() : nullptr; };
        s.learn = [](const std::string&, const std::vector<sp::Table>& tables,
                     std::string* why) -> sp::PeerRows* {
            if (!g_rows) return nullptr;
            if (!*g_rows) *g_rows = std::make_unique<sp::PeerRows>(":memory:", tables);
            if (!(*g_rows)->ok() || (*g_rows)->tables().size() != tables.size()) {
                *why = "other tables";
                return nullptr;
            }
            return g_rows->get();
        };
        return s;
    }());
    return p;
}

// ---- the client's side ----------------------------------------------------------------------------

class Run : public VZProtocolRun {
  public:
    bool TraceProtocol() override { return trace; }
    void TraceLine(const char* text) override { lines.emplace_back(text); }
    void ReportUploadCommError() override { ++comm_errors; }
    void LogIOError() override { ++io_errors; }
    void ProtocolError(unsigned, unsigned, std::initializer_list<int64_t>) override { ++protocol_errors; }
    bool trace = false;
    std::vector<std::string> lines;
    int comm_errors = 0, io_errors = 0, protocol_errors = 0;
};

// The server's end: keeps what it is given, up to a budget after which it takes nothing more.
class Sink : public ClientSyncStreamBase {
  public:
    Sink(CSSError* error, const CSSCallbacks* callbacks, size_t budget)
        : ClientSyncStreamBase(nullptr, error, callbacks, nullptr), budget_(budget) {}
    bool Init(OptionList*) override { return true; }
    bool Fini() override { return true; }
    bool OpenConnection() override { return true; }
    bool CloseConnection() override { return true; }
    int64_t WriteImmediate(const void* data, size_t length) override {
        const size_t n = std::min(length, budget_ - std::min(budget_, wire.size()));
        wire.append(static_cast<const char*>(data), n);
        return int64_t(n);
    }
    int64_t ReadImmediate(void*, size_t) override { return -1; }
    bool Flush(bool) override { return true; }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return true; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return false; }
    std::string wire;

  private:
    size_t budget_;
};

// The input, front to back; zeros and empty texts once it is spent.
class Source {
  public:
    Source(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool done() const { return at_ >= n_; }
    uint64_t num(unsigned bytes) {
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(at_ < n_ ? p_[at_++] : 0) << (8 * i);
        return v;
    }
    std::string bytes(size_t n) {
        n = std::min(n, n_ - std::min(n_, at_));
        std::string s(reinterpret_cast<const char*>(p_ + at_), n);
        at_ += n;
        return s;
    }
    // A text of a length the input gives in `length_bytes`; as a C string it ends at its first NUL.
    std::string text(unsigned length_bytes) {
        std::string s = bytes(size_t(num(length_bytes)));
        return s.substr(0, s.find('\0'));
    }

  private:
    const uint8_t* p_;
    size_t n_, at_ = 0;
};

// A command as it was meant: its fields, the body they make and where its password blocks lie.
struct Sent {
    uint16_t handle = 0, id = 0;
    std::string body;
    std::vector<sp::Field> fields;  // the typed writes, in order
    bool raw = false;               // a body the codec does not know field by field
    size_t subscriptions = 0;       // what the last SUBS before it named
    std::vector<std::pair<size_t, size_t>> secrets;
};

// The fields the codec gives for a command, by the writes made.
std::vector<sp::Field> codec_view(const Sent& s) {
    if (s.raw) return {sp::text("raw", s.body)};
    return s.fields;
}

int g_copy_fd = -1, g_log_fd = -1;

// One command's writes through the writer, each mirrored into what it should put in the body.
class Writer {
  public:
    Writer(VZProtocolCommand* c, Sent* s, Run* run, uint32_t key, bool budget)
        : c_(c), s_(s), run_(run), key_(key), budget_(budget), seen_(run->comm_errors) {}

    bool u8(uint8_t v) { return put(c_->WriteUint8(v), num(1, v), sp::num("u8", v)); }
    bool u16(uint16_t v) { return put(c_->WriteUint16(v), num(2, v), sp::num("u16", v)); }
    bool u32(uint32_t v) { return put(c_->WriteUint32(v), num(4, v), sp::num("u32", v)); }
    bool i32(int32_t v) { return put(c_->WriteInt32(v), num(4, uint32_t(v)), sp::num("u32", uint32_t(v))); }
    bool u64(uint64_t v) { return put(c_->WriteUint64(v), num(8, v), sp::num("u64", v)); }
    bool str8(const std::string& t) {
        return put(c_->WriteVSmallStr(t.c_str()), num(1, t.size()) + t, sp::text("str8", t), t.size() > 255);
    }
    bool str16(const std::string& t) {
        return put(c_->WriteSmallStr(t.c_str()), num(2, t.size()) + t, sp::text("str16", t),
                   t.size() > 65535);
    }
    bool str32(const std::string& t) {
        return put(c_->WriteString(t.c_str()), num(4, t.size()) + t, sp::text("str32", t));
    }
    bool bin16(const std::string& b) {
        return put(c_->WriteSmallBinary(b.data(), uint16_t(b.size())), num(2, b.size()) + b,
                   sp::text("bin16", b));
    }
    bool bin32(const std::string& b) {
        return put(c_->WriteBinary(b.data(), uint32_t(b.size())), num(4, b.size()) + b, sp::text("bin32", b));
    }
    bool bits(uint16_t n, const std::string& b) {
        sp::Field f = sp::text("bits", b);
        f.number = n;
        return put(c_->WriteBitSet(n, b.data()), num(2, n) + b, f);
    }
    bool raw(const std::string& b) {
        return put(c_->WriteRawData(b.data(), b.size()), b, sp::text("raw", b));
    }
    bool md5(const std::string& b) {
        return put(c_->WriteRawData(b.data(), b.size()), b, sp::text("md5", b));
    }
    // A file's bytes, read by the writer from where the file stands.
    bool file(const std::string& b) {
        check(ftruncate(g_log_fd, 0) == 0 && pwrite(g_log_fd, b.data(), b.size(), 0) == ssize_t(b.size()) &&
              lseek(g_log_fd, 0, SEEK_SET) == 0);
        return put(c_->WriteString(g_log_fd, uint32_t(b.size())), num(4, b.size()) + b, sp::text("str32", b));
    }
    bool password(const std::string& t) {
        const std::string block = sp::scramble_password(t, key_);
        const size_t at = s_->body.size() + 2;
        const bool long_block = block.size() > 65535;
        if (!put(c_->WritePassword(t.c_str()), num(2, block.size()) + block, sp::text("password", t),
                 long_block))
            return false;
        if (!long_block) s_->secrets.emplace_back(at, at + block.size());
        return true;
    }
    // The final chunk.
    bool send() {
        if (failed_) {
            // A writer that failed writes nothing more.
            check(c_->Send() == 0);
            return false;
        }
        const int ok = c_->Send();
        count_reports();
        if (ok) return true;
        check(budget_ && reports_ == 1);
        failed_ = true;
        return false;
    }
    bool failed() const { return failed_; }
    // A field was refused for its size: a builder sends no command then.
    bool refused() const { return refused_; }
    // Reports made since by another command's writer are not this one's.
    void settle() { seen_ = run_->comm_errors; }

  private:
    static std::string num(unsigned n, uint64_t v) {
        std::string s;
        for (unsigned i = 0; i < n; ++i) s.push_back(char(uint8_t(v >> (8 * i))));
        return s;
    }
    // A write that was refused for its size leaves the body as it was; any other refusal is the
    // stream's, said once, and every later write is refused.
    bool put(int ok, const std::string& bytes, const sp::Field& field, bool too_long = false) {
        count_reports();
        if (ok) {
            check(!too_long && !failed_);
            s_->body += bytes;
            s_->fields.push_back(field);
            return true;
        }
        if (too_long && !failed_) {
            refused_ = true;
            return true;
        }
        check(budget_);
        failed_ = true;
        return false;
    }

    // A writer reports a failure of the stream once.
    void count_reports() {
        reports_ += run_->comm_errors - seen_;
        seen_ = run_->comm_errors;
        check(reports_ <= 1);
    }

    VZProtocolCommand* c_;
    Sent* s_;
    Run* run_;
    uint32_t key_;
    bool budget_;
    bool failed_ = false, refused_ = false;
    int seen_, reports_ = 0;
};

// A table list as TABLES lays it out; the same writes for its digest.
struct TableList {
    struct Column {
        std::string name;
        uint8_t domain, flags;
        uint16_t size;
    };
    struct Table {
        std::string name;
        uint16_t nbits;
        std::string bits;
        std::vector<Column> columns;
    };
    std::vector<Table> tables;

    void read(Source* in) {
        for (size_t t = in->num(1) % 5; t > 0; --t) {
            Table x;
            x.name = in->text(1);
            x.nbits = uint16_t(in->num(1));
            x.bits = in->bytes((x.nbits + 7u) / 8u);
            x.bits.resize((x.nbits + 7u) / 8u, '\0');
            for (size_t k = in->num(1) % 9; k > 0; --k)
                x.columns.push_back(
                    {in->text(1), uint8_t(in->num(1)), uint8_t(in->num(1)), uint16_t(in->num(2))});
            tables.push_back(x);
        }
    }
    bool write(Writer* w) const {
        for (const Table& x : tables) {
            if (!w->str16(x.name) || !w->bits(x.nbits, x.bits) || !w->u16(uint16_t(x.columns.size())))
                return false;
            for (const Column& c : x.columns)
                if (!w->str16(c.name) || !w->u8(c.domain) || !w->u8(c.flags) || !w->u16(c.size)) return false;
        }
        return true;
    }
};

// Ids the codec knows field by field (START_COMPRESS belongs to the compression layer, not to this
// writer); any other id is a raw body.
bool known_id(uint32_t id) {
    static const uint16_t known[] = {59, 2,  3,  13, 17, 34, 7,  38, 25, 18, 15, 48, 21, 23,    10,
                                     11, 16, 49, 27, 20, 4,  12, 28, 22, 24, 33, 14, 26, 30001, 30002};
    return std::find(std::begin(known), std::end(known), id) != std::end(known);
}

const uint16_t kEmpty[] = {16, 49, 27, 20, 4, 12, 28, 22, 33, 14, 30001};

// ---- what a reader found --------------------------------------------------------------------------

struct Found {
    uint16_t handle = 0, id = 0;
    std::string body;
    std::vector<size_t> chunk_data;
    int noops_between = 0;
    // Where each chunk's data lies: body offset, stream offset, length.
    std::vector<std::pair<size_t, std::pair<size_t, size_t>>> pieces;
};

// The complete commands of a stream, by the codec's chunks; a chunk out of place or a header the
// codec refuses is a fault. What is left at the end is a command cut short.
// *clean: where the first chunk of a command cut short starts (the end when there is none).
std::vector<Found> frames(const std::string& wire, size_t* chunk_count, size_t* clean) {
    std::vector<Found> done;
    std::map<uint16_t, Found> open;
    std::map<uint16_t, size_t> starts;
    size_t at = 0;
    *chunk_count = 0;
    for (;;) {
        sp::Chunk c;
        size_t used = 0;
        bool bad = false;
        if (!sp::decode_chunk(wire.substr(at, 65537 + 7), &used, &c, &bad)) {
            check(!bad);
            break;
        }
        ++*chunk_count;
        auto it = open.find(c.handle);
        if (c.flags & 1) {
            check(it == open.end());
            Found f;
            f.handle = c.handle;
            f.id = c.id;
            it = open.emplace(c.handle, f).first;
            starts[c.handle] = at;
        } else {
            check(it != open.end() && c.sequence == it->second.chunk_data.size());
        }
        Found& f = it->second;
        f.pieces.push_back({f.body.size(), {at + used - c.data.size(), c.data.size()}});
        f.body += c.data;
        f.chunk_data.push_back(c.data.size());
        at += used;
        if (c.flags & 2) {
            Found whole = f;
            open.erase(it);
            starts.erase(c.handle);
            if (whole.id == sp::kCmdNoop)
                for (auto& o : open) ++o.second.noops_between;
            done.push_back(std::move(whole));
        }
    }
    *clean = at;
    for (const auto& st : starts) *clean = std::min(*clean, st.second);
    return done;
}

// The library's reader over the same bytes: a command's fields read back with its typed readers.
void read_fields(VZResponseReader* r, const Sent& s, uint32_t key) {
    for (const sp::Field& f : s.fields) {
        if (f.kind == "u8") {
            uint8_t v;
            check(r->ReadUint8(&v) && v == f.number);
        } else if (f.kind == "u16") {
            uint16_t v;
            check(r->ReadUint16(&v) && v == f.number);
        } else if (f.kind == "u32") {
            uint32_t v;
            check(r->ReadUint32(&v) && v == f.number);
        } else if (f.kind == "u64") {
            uint64_t v;
            check(r->ReadUint64(&v) && v == f.number);
        } else if (f.kind == "str8" || f.kind == "str16" || f.kind == "bin16") {
            uint16_t n = 0;
            uint8_t n8 = 0;
            if (f.kind == "str8") {
                check(r->ReadVerySmallStrLen(&n8));
                n = n8;
            } else {
                check(r->ReadSmallStrLen(&n));
            }
            std::string v(f.bytes.size(), '\0');
            check(n == f.bytes.size() && r->ReadSmallStr(&v[0], n, v.size()) && v == f.bytes);
        } else if (f.kind == "str32" || f.kind == "bin32") {
            uint32_t n;
            check(r->ReadStringLen(&n) && n == f.bytes.size());
            std::string v(n, '\0');
            for (uint32_t at = 0; at < n;) {
                const uint32_t piece = std::min<uint32_t>(n - at, 3000);
                check(r->ReadStringPiece(&v[at], piece));
                at += piece;
            }
            check(r->StringRemaining() == 0 && v == f.bytes);
        } else if (f.kind == "bits") {
            uint16_t n;
            std::string v(f.bytes.size(), '\0');
            check(r->ReadUint16(&n) && n == f.number &&
                  r->ReadData(&v[0], uint32_t(v.size())) == int64_t(v.size()) && v == f.bytes);
        } else if (f.kind == "password") {
            // The block, unscrambled by the library's own scrambler.
            uint16_t n;
            check(r->ReadUint16(&n) && n >= 2);
            std::vector<uint8_t> block(n);
            check(r->ReadSmallBinary(block.data(), n, n));
            VZScramblePasswordBlock(block.data(), n, key);
            const size_t length = block[0] | size_t(block[1]) << 8;
            check(n == 10 * (length / 10) + 12 &&
                  f.bytes == std::string(block.begin() + 2, block.begin() + 2 + length));
        } else {
            std::string v(f.bytes.size(), '\0');
            check(r->ReadData(&v[0], uint32_t(v.size())) == int64_t(v.size()) && v == f.bytes);
        }
    }
    // Nothing more in this command.
    uint8_t more;
    int error = 0;
    check(r->ReadData(&more, 1, &error) == 0 && error == 0);
}

std::string hex(uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[b >> 4], digits[b & 15]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (g_copy_fd < 0) {
        g_copy_fd = memfd_create("copy", MFD_CLOEXEC);
        g_log_fd = memfd_create("log", MFD_CLOEXEC);
        check(g_copy_fd >= 0 && g_log_fd >= 0);
    }
    Source in(data + 1, size - 1);
    const uint8_t settings = data[0];
    const bool trace = settings & 1, copy = settings & 2, budgeted = settings & 8;
    const uint32_t key = (settings & 4) ? uint32_t(in.num(4)) : VZ_DEFAULT_PASSWORD_KEY;
    const size_t budget = budgeted ? size_t(in.num(3)) : SIZE_MAX;
    const size_t piece = (settings >> 4) ? size_t(1) << ((settings >> 4) - 1) : 0;
    VZSetPasswordKey(key);
    check(ftruncate(g_copy_fd, 0) == 0 && lseek(g_copy_fd, 0, SEEK_SET) == 0);

    CSSCallbacks callbacks;
    CSSError error(&callbacks);
    Sink* sink = css_new<Sink>(&callbacks, &error, &callbacks, budget);
    if (!sink) return 0;
    VZPlainStreamAccess access(sink);
    Run run;
    run.trace = trace;
    const int copy_fd = copy ? g_copy_fd : -1;

    std::vector<Sent> sent;  // commands whose Send succeeded, in that order
    size_t subscriptions = 0;
    bool stream_failed = false, ended = false;
    while (!in.done() && !stream_failed && !ended) {
        const uint8_t choice = uint8_t(in.num(1));
        Sent s;
        s.subscriptions = subscriptions;
        VZProtocolCommand c(&access, &run, copy_fd, false);
        Writer w(&c, &s, &run, key, budgeted);
        const size_t wire_before = sink->wire.size();
        bool ok = true;
        switch (choice % 21) {
            case 0:  // HELLO3
                s.id = VZCMD_HELLO3;
                c.SetCmd(s.id);
                ok = w.u64(in.num(8)) && w.u8(2) && w.u8(uint8_t(in.num(1))) && w.u8(uint8_t(in.num(1))) &&
                     w.u8(uint8_t(in.num(1))) && w.u16(uint16_t(in.num(2))) && w.str8(in.text(1)) &&
                     w.u32(uint32_t(in.num(4))) && w.u8(uint8_t(in.num(1)));
                break;
            case 1: {  // SUBS: the uploaded subscriptions, then those only checked
                s.id = VZCMD_SUBS;
                c.SetCmd(s.id);
                const size_t n = in.num(1) % 40, more = in.num(1) % 8;
                ok = w.u16(uint16_t(n));
                for (size_t k = 0; ok && k < n + more; ++k)
                    ok = w.u32(uint32_t(in.num(4))) && w.str16(in.text(1));
                if (ok) subscriptions = n;
                break;
            }
            case 2: {  // SUBS_PROGRESS
                s.id = VZCMD_SUBS_PROGRESS;
                c.SetCmd(s.id);
                const uint8_t flags = uint8_t(in.num(1));
                ok = w.u8(flags);
                const size_t n = ((flags & 1) ? subscriptions : 0) + in.num(1) % 8;
                for (size_t k = 0; ok && k < n; ++k) ok = w.u64(in.num(8));
                break;
            }
            case 3:  // EXPLICIT_SUBS_LDT
                s.id = VZCMD_EXPLICIT_SUBS_LDT;
                c.SetCmd(s.id);
                for (size_t k = in.num(1) % 16; ok && k > 0; --k)
                    ok = w.u32(uint32_t(in.num(4))) && w.u32(uint32_t(in.num(4)));
                break;
            case 4:  // END_TRANSACTION
                s.id = VZCMD_END_TRANSACTION;
                c.SetCmd(s.id);
                ok = w.u64(in.num(8));
                break;
            case 5:  // USER_INFO
                s.id = VZCMD_USER_INFO;
                c.SetCmd(s.id);
                ok = w.str16(in.text(1)) && w.str16(in.text(1)) && w.str16(in.text(1)) &&
                     w.password(in.text(2));
                break;
            case 6:  // CHANGE_PASS
                s.id = VZCMD_CHANGE_PASS;
                c.SetCmd(s.id);
                ok = w.password(in.text(1));
                break;
            case 7:  // SET_AUTH_PARMS
                s.id = VZCMD_SET_AUTH_PARMS;
                c.SetCmd(s.id);
                for (size_t k = 1 + in.num(1) % 4; ok && k > 0; --k) ok = w.password(in.text(1));
                break;
            case 8:  // SET_TIMEOUT
                s.id = VZCMD_SET_TIMEOUT;
                c.SetCmd(s.id);
                ok = w.u16(uint16_t(in.num(2)));
                break;
            case 9:  // ROWPACK_FORMAT
                s.id = VZCMD_ROWPACK_FORMAT;
                c.SetCmd(s.id);
                ok = w.u8(2) && w.u16(uint16_t(in.num(2)));
                break;
            case 10:    // TABLES
            case 11: {  // SCHEMA_DIGEST: the MD5 of the same writes in digest mode
                TableList list;
                list.read(&in);
                if (choice % 21 == 10) {
                    s.id = VZCMD_TABLES;
                    c.SetCmd(s.id);
                    ok = list.write(&w);
                    break;
                }
                s.id = VZCMD_SCHEMA_DIGEST;
                c.SetCmd(s.id);
                VZProtocolCommand d(&access, &run, copy_fd, true);
                d.SetCmd(VZCMD_TABLES);
                Sent digested;
                Writer dw(&d, &digested, &run, key, false);
                const size_t digest_before = sink->wire.size();
                check(list.write(&dw));
                uint8_t sum[16], expected[16];
                check(d.GetHashVal(sum) && d.Send() == 0 && sink->wire.size() == digest_before);
                md5_state_s m;
                md5_init(&m);
                md5_append(&m, reinterpret_cast<const unsigned char*>(digested.body.data()),
                           int(digested.body.size()));
                md5_finish(&m, expected);
                check(memcmp(sum, expected, 16) == 0);
                ok = w.md5(std::string(reinterpret_cast<char*>(sum), 16));
                break;
            }
            case 12:  // DO_GENERATE_DOWNLOAD
                s.id = VZCMD_DO_GENERATE_DOWNLOAD;
                c.SetCmd(s.id);
                ok = w.u8(uint8_t(in.num(1)));
                break;
            case 13:  // NACK_DOWNLOAD
                s.id = VZCMD_NACK_DOWNLOAD;
                c.SetCmd(s.id);
                ok = w.i32(int32_t(in.num(4)));
                break;
            case 14:  // UPLOAD_ERROR_LOG: the output log's character set, then the log from its file
                s.id = VZCMD_UPLOAD_ERROR_LOG;
                c.SetCmd(s.id);
                ok = w.u32(uint32_t(in.num(4))) && w.file(in.bytes(size_t(in.num(2))));
                break;
            case 15:  // RESTART_CONNECTION
                s.id = VZCMD_RESTART_CONNECTION;
                c.SetCmd(s.id);
                ok = w.bin16(in.bytes(in.num(1))) && w.u16(uint16_t(in.num(2))) &&
                     w.u32(uint32_t(in.num(4))) && w.u16(uint16_t(in.num(2)));
                break;
            case 16:  // a command without fields
                s.id = kEmpty[in.num(1) % (sizeof kEmpty / sizeof kEmpty[0])];
                c.SetCmd(s.id);
                break;
            case 17:    // ROWPACK_TABLE_DATA, or another command the codec keeps raw: a program of writes
            case 18: {  // with the liveness thread's NOOPs between them
                s.raw = true;
                s.id = VZCMD_ROWPACK_TABLE_DATA;
                if (choice % 21 == 18) {
                    const uint16_t id = uint16_t(in.num(2));
                    if (!known_id(id)) s.id = id;
                }
                c.SetCmd(s.id);
                for (size_t k = in.num(1) % 32; ok && k > 0; --k) {
                    switch (in.num(1) % 14) {
                        case 0:
                            ok = w.u8(uint8_t(in.num(1)));
                            break;
                        case 1:
                            ok = w.u16(uint16_t(in.num(2)));
                            break;
                        case 2:
                            ok = w.u32(uint32_t(in.num(4)));
                            break;
                        case 3:
                            ok = w.u64(in.num(8));
                            break;
                        case 4:
                            ok = w.str8(in.text(2));
                            break;
                        case 5:
                            ok = w.str16(in.text(2));
                            break;
                        case 6:
                            ok = w.str32(in.text(2));
                            break;
                        case 7:
                            ok = w.bin16(in.bytes(in.num(2)));
                            break;
                        case 8:
                            ok = w.bin32(in.bytes(in.num(2)));
                            break;
                        case 9: {
                            const uint16_t n = uint16_t(in.num(2));
                            std::string b = in.bytes((n + 7u) / 8u);
                            b.resize((n + 7u) / 8u, '\0');
                            ok = w.bits(n, b);
                            break;
                        }
                        case 10:
                            ok = w.raw(in.bytes(in.num(2)));
                            break;
                        case 11:
                            ok = w.password(in.text(1));
                            break;
                        case 12:
                            ok = w.file(in.bytes(in.num(2)));
                            break;
                        case 13: {
                            // A NOOP of the liveness thread: it lands between this command's chunks.
                            Sent n;
                            n.id = VZCMD_NOOP;
                            n.subscriptions = subscriptions;
                            VZProtocolCommand noop(&access, &run, copy_fd, false);
                            noop.SetCmd(VZCMD_NOOP, true);
                            n.handle = noop.GetCmdHdl();
                            check(n.handle >= VZ_FIRST_NOOP_HANDLE);
                            Writer nw(&noop, &n, &run, key, budgeted);
                            if (nw.send())
                                sent.push_back(n);
                            else
                                stream_failed = true;
                            w.settle();
                            break;
                        }
                    }
                }
                break;
            }
            case 19:  // ABORT
                s.id = VZCMD_ABORT;
                c.SetCmd(s.id);
                ok = w.u32(uint32_t(in.num(4))) && w.u16(uint16_t(in.num(2))) && w.str16(in.text(1));
                ended = true;
                break;
            case 20:  // GOODBYE
                s.id = VZCMD_GOODBYE;
                c.SetCmd(s.id);
                ended = true;
                break;
        }
        s.handle = c.GetCmdHdl();
        check(s.handle >= 1 && s.handle <= VZ_LAST_CMD_HANDLE);
        if (!ok) check(w.failed());
        if (!s.raw && w.refused() && !w.failed()) {
            // Dropped before any of it reached the stream (the fields before lie in the buffer).
            check(sink->wire.size() == wire_before);
            continue;
        }
        if (w.send())
            sent.push_back(std::move(s));
        else
            stream_failed = true;
    }
    const std::string wire = sink->wire;
    sink->Destroy();
    if (!stream_failed) check(run.comm_errors == 0 && budget >= wire.size());

    // The test peer's codec: exactly the commands sent, each body exactly its fields.
    size_t chunk_count = 0, clean = 0;
    const std::vector<Found> found = frames(wire, &chunk_count, &clean);
    check(stream_failed || clean == wire.size());
    check(found.size() == sent.size());
    std::vector<bool> secret(wire.size(), false);
    for (size_t k = 0; k < sent.size(); ++k) {
        const Sent& s = sent[k];
        const Found& f = found[k];
        check(f.handle == s.handle && f.id == s.id && f.body == s.body);
        bool decoded = false;
        check(sp::decode_command(s.id, s.body, key, s.subscriptions, &decoded) == codec_view(s) && decoded);
        for (const auto& range : s.secrets)
            for (const auto& p : f.pieces)
                for (size_t o = std::max(range.first, p.first);
                     o < std::min(range.second, p.first + p.second.second); ++o)
                    secret[p.second.first + (o - p.first)] = true;
    }

    // The trace: every byte written, "**" for exactly the password blocks' bytes (as far as the
    // commands are whole: the stream may have taken a part of what was traced).
    if (trace) {
        size_t at = 0, send_lines = 0;
        for (const std::string& line : run.lines) {
            if (line.compare(0, 9, "SEND HDL:") == 0) {
                ++send_lines;
                continue;
            }
            check(line.size() >= 5 && line.compare(line.size() - 5, 5, " ----") == 0);
            for (size_t i = 0; i + 3 <= line.size() - 5; i += 3, ++at) {
                if (at >= clean) {
                    check(stream_failed);
                    continue;
                }
                check(line.compare(i, 3, (secret[at] ? std::string("**") : hex(uint8_t(wire[at]))) + " ") ==
                      0);
            }
        }
        check(at >= wire.size() && (stream_failed || (at == wire.size() && send_lines == chunk_count)));
    } else {
        check(run.lines.empty());
    }
    // The copy file: what the stream took, the password blocks zeroed.
    if (copy) {
        const off_t n = lseek(g_copy_fd, 0, SEEK_END);
        check(n >= 0 && size_t(n) <= wire.size() && (stream_failed || size_t(n) == wire.size()));
        std::string kept(size_t(n), '\0');
        check(pread(g_copy_fd, &kept[0], kept.size(), 0) == n);
        for (size_t i = 0; i < kept.size() && i < clean; ++i) check(kept[i] == (secret[i] ? '\0' : wire[i]));
    }

    // The library's reader: every command but the keep-alive NOOPs, field by field.
    {
        CSSCallbacks rcallbacks;
        CSSError rerror(&rcallbacks);
        FuzzWireStream* stream =
            css_new<FuzzWireStream>(&rcallbacks, &rerror, &rcallbacks,
                                    reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), piece);
        check(stream != nullptr);
        VZPlainStreamAccess raccess(stream);
        Run rrun;
        VZResponseReader reader(&raccess, &rrun);
        for (const Sent& s : sent) {
            if (s.handle > VZ_LAST_CMD_HANDLE) continue;
            uint16_t handle;
            uint32_t id;
            check(reader.ReadResponse(true) && reader.GetCmdHdl(&handle) && reader.GetResponseId(&id) &&
                  handle == s.handle && id == s.id);
            read_fields(&reader, s, key);
            check(rrun.protocol_errors == 0 && rrun.io_errors == 0);
        }
        if (!stream_failed) check(!reader.ReadResponse(true));
        stream->Destroy();
    }

    // The test peer's conversation, fed in pieces.
    std::unique_ptr<sp::PeerRows> rows;
    g_rows = &rows;
    bool talk_ended = false;
    {
        sp::Conversation talk(&peer());
        const size_t step = piece ? piece : std::max<size_t>(wire.size(), 1);
        for (size_t at = 0; at < wire.size() && !talk.ended(); at += step) {
            talk.take(wire.substr(at, step));
            talk.due();
        }
        talk_ended = talk.ended();
    }
    g_rows = nullptr;
    const std::vector<sp::Received> received = peer().take_received();
    // The peer's own judgement of an upload's rows is no framing fault.
    for (const std::string& p : peer().take_problems()) check(p.compare(0, 15, "upload refused:") == 0);
    check(received.size() == found.size());
    for (size_t k = 0; k < received.size(); ++k) {
        const sp::Received& r = received[k];
        const Found& f = found[k];
        bool decoded = false;
        check(r.handle == f.handle && r.id == f.id && r.body == f.body && r.chunk_data == f.chunk_data &&
              r.noops_between == f.noops_between && r.decoded &&
              r.fields == sp::decode_command(f.id, f.body, kPeerKey, sent[k].subscriptions, &decoded));
    }
    check(talk_ended == (!sent.empty() && !stream_failed &&
                         (sent.back().id == VZCMD_ABORT || sent.back().id == VZCMD_GOODBYE)));
    return 0;
}
