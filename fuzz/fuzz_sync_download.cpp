// A download stream from a server for a table of any columns: every operation and row read as the
// apply reads it, values decoded into buffers of exactly the size the runtime gives the statement.
// Checks: nothing is read or written outside a buffer (the sanitizers), every string written fits
// its room, texts are terminated inside theirs, national values are UTF-8, a key handed to the
// pending-upload check lies in the row read, and a failed row leaves the stream failed so that
// nothing more is read, unless it failed at a national value that is no UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/download/domain_mappers.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/download/row_operators.h"
#include "dbtools/sync/sync_info.h"
#include "esqlrt.h"
#include "fuzz_download_table.h"

namespace {

using namespace fuzz_download;

class Bytes : public RPInputSyncStream {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t readData(uint8_t* buffer, uint32_t n) override {
        const size_t k = size_ - at_ < n ? size_ - at_ : n;
        memcpy(buffer, data_ + at_, k);
        at_ += k;
        if (k < n) set_flags(FLAG_EXHAUSTED);
        return uint32_t(k);
    }

  private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

struct Pending : PendingUploadRows {
    bool RowExists(const DnLdPKInfo* info, const uint8_t* key, uint32_t length) override {
        // Every byte of the key is read: a key outside the row would show.
        uint32_t sum = info->key_columns;
        for (uint32_t i = 0; i < length; ++i) sum += key[i];
        return (sum & 1) != 0;
    }
};

// The elements of one ordering, bound to a filled descriptor as the operators bind them.
struct Bound {
    sqlda* descriptor = nullptr;
    VariantDataArray values{0, 1};
    std::vector<char> names;
    ~Bound() {
        if (descriptor) free_filled_sqlda(descriptor);
    }
    bool bind(const Article& a, bool keys_only) {
        std::vector<uint32_t> order;
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = 0; i < a.column_count; ++i) {
                const bool key = (a.columns[i].flags & Column::PRIMARY_KEY) != 0;
                if (key == (pass == 0) && (key || !keys_only)) order.push_back(i);
            }
        if (!values.reinit(int(order.size()), 1) || order.empty()) return false;
        descriptor = alloc_sqlda(unsigned(order.size()));
        descriptor->sqld = int16_t(order.size());
        for (size_t k = 0; k < order.size(); ++k) {
            const ColumnBinding b = BindingOf(a.columns[order[k]]);
            descriptor->sqlvar[k].sqltype = b.sqltype ? b.sqltype : int16_t(ESQL_TYPE_VARCHAR);
            descriptor->sqlvar[k].sqllen = b.sqltype ? b.sqllen : 2;
        }
        if (!fill_sqlda(descriptor)) abort();
        for (size_t k = 0; k < order.size(); ++k) {
            const Column& c = a.columns[order[k]];
            const ColumnBinding b = BindingOf(c);
            a_sqlvar& v = descriptor->sqlvar[k];
            VariantData* e = values.at(0, int(k));
            *e = VariantData();
            e->domain = c.domain;
            e->data = v.sqldata;
            e->indicator = v.sqlind;
            e->flags =
                uint8_t(VariantData::BOUND | ((c.flags & Column::NULLABLE) ? VariantData::NULLABLE : 0));
            e->length = uint16_t(v.sqllen);
            if (b.sqltype == ESQL_TYPE_DECIMAL) {
                e->length = uint16_t(b.sqllen & 0xff);
                e->scale = uint16_t((b.sqllen >> 8) & 0xff);
            }
            if (b.sqltype == ESQL_TYPE_VARIABLE) strcpy(static_cast<char*>(v.sqldata), "__V_FUZZ");
        }
        return true;
    }
    bool national(int k) {
        const uint32_t d = values.at(0, k)->domain;
        return d == 33 || d == 34 || d == 35;
    }
    // What a decoded row left in the buffers stays inside them; national values are UTF-8.
    void check() {
        for (int k = 0; k < values.columns(); ++k) {
            const a_sqlvar& v = descriptor->sqlvar[k];
            if (*v.sqlind < 0) continue;
            const int type = ESQL_TYPE_BASE(v.sqltype);
            if (type == ESQL_TYPE_VARCHAR || type == ESQL_TYPE_NVARCHAR || type == ESQL_TYPE_BINARY) {
                uint16_t n;
                memcpy(&n, v.sqldata, 2);
                if (n + 2 > v.sqllen) abort();
                Utf8Check utf8;
                if (national(k) &&
                    (!utf8.add(static_cast<const uint8_t*>(v.sqldata) + 2, n) || !utf8.complete()))
                    abort();
            } else if (type == ESQL_TYPE_DECIMAL || type == ESQL_TYPE_DATE || type == ESQL_TYPE_TIME ||
                       type == ESQL_TYPE_TIMESTAMP) {
                if (memchr(v.sqldata, 0, size_t(v.sqllen)) == nullptr) abort();
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t columns = 1 + data[0] % kMaxColumns;
    if (size < 1 + 3 * columns) return 0;
    std::vector<Column> cols(columns);
    std::vector<std::string> names(columns);
    Article a;
    uint32_t bits = 0;
    for (size_t i = 0; i < columns; ++i) {
        const uint8_t* s = data + 1 + 3 * i;
        Column& c = cols[i];
        names[i] = "c" + std::to_string(i);
        c.name = names[i].c_str();
        c.domain = kDownloadDomains[s[0] % kDomainCount];
        c.flags = uint8_t(((s[1] & 1) ? Column::NULLABLE : 0) | ((s[1] & 2) ? Column::PRIMARY_KEY : 0));
        c.width = s[2] == 0 ? 1 : s[2];
        c.scale = uint16_t(s[1] >> 4);
        if (c.flags & Column::PRIMARY_KEY) ++a.key_column_count;
        const int n = RPBitsForDomain(c.domain, (c.flags & Column::NULLABLE) != 0);
        bits += n > 0 ? uint32_t(n) : 0;
    }
    a.columns = cols.data();
    a.column_count = uint32_t(columns);
    a.bitmap_bytes = RPBitmapBytes(bits);
    a.table_id = 7;
    Bound upsert, remove;
    if (!upsert.bind(a, false)) return 0;
    const bool deletes = a.key_column_count > 0 && remove.bind(a, true);
    DnLdPKInfo info;
    createDnLdPkInfo(&a, &info);
    Pending pending;

    Bytes stream(data + 1 + 3 * columns, size - 1 - 3 * columns);
    if (stream.Init() != 0) return 0;
    stream.Reinit(a.bitmap_bytes);
    for (int ops = 0; ops < 100000; ++ops) {
        uint8_t op = 0;
        if (!stream.ReadByte(&op)) break;
        if (op == 0) {
            stream.Reinit(a.bitmap_bytes);  // the next table: here the same one
        } else if (op == 4) {
            stream.ReadChunk(nullptr, 4);
        } else if (op == 1 || (op == 2 && deletes)) {
            Bound& b = op == 1 ? upsert : remove;
            if (!stream.ReadRowHeader(1)) break;
            RPDomainMapper values(&b.values, &stream);
            values.SetConflictCheck(&info, &pending);
            const int ok = values.populate();
            stream.EndRow();
            if (!ok) {
                // A row fails with its stream, or at a national value that is no UTF-8.
                const int bad = values.bad_national();
                if (!stream.failed() && bad < 0) abort();
                if (bad >= 0 && !b.national(bad)) abort();
                break;
            }
            b.check();
            // Row-value verbosity reads every value as it lies (no output sink: nothing is shown).
            PrintDomainMapper print(&b.values, nullptr, &a, nullptr);
            print.populate();
            SkipBlobDomainMapper blobs(&b.values, &stream);
            if (!blobs.populate()) {
                if (!stream.failed()) abort();
                break;
            }
        } else if (op != 10) {
            break;
        }
    }
    if (stream.failed()) {
        uint8_t op;
        if (stream.ReadByte(&op) || stream.Read2Bytes() || stream.ReadChunk(nullptr, 1)) abort();
    }
    return 0;
}
