#include "platform/esqlrt/log/log_entries.h"

#include <string.h>

#include <algorithm>

#include "dbfile/dbfile_layout.h"

namespace esqlrt {

using namespace dbpage;
using testkit::LogOp;

LogData::LogData(uint64_t start, uint32_t page_size, uint64_t end, PageFn page)
    : start_(start), end_(end), ps_(page_size), page_fn_(std::move(page)) {
    const uint64_t at = end > start ? end - start : 0;
    last_page_ = static_cast<uint32_t>(at / ps_);
    last_used_ = static_cast<uint32_t>(at % ps_);
}

bool LogData::load(uint32_t page_no) {
    if (!page_fn_(page_no, &page_) || page_.size() != ps_) {
        unreadable_ = true;
        return false;
    }
    uint32_t used = get16(page_.data(), FREE);
    // Pages before the last one hold what their used length says; the last one up to the end.
    if (used < HEAD_SIZE || used > ps_ - CHECKSUM_SIZE) {
        unreadable_ = true;
        return false;
    }
    if (page_no == last_page_) used = std::min(used, last_used_);
    page_no_ = page_no;
    used_ = used;
    return true;
}

bool LogData::next_page() {
    if (page_no_ >= last_page_ || !load(page_no_ + 1)) return false;
    off_ = HEAD_SIZE;
    return true;
}

bool LogData::seek(uint64_t position) {
    if (position < start_ + ps_ || position > end_) return false;
    const uint32_t p = static_cast<uint32_t>((position - start_) / ps_);
    const uint32_t b = static_cast<uint32_t>((position - start_) % ps_);
    if (b < HEAD_SIZE || b > ps_ - CHECKSUM_SIZE) return false;
    if (position == end_) {
        // Nothing to read there: the page need not exist yet (a log of no entries).
        page_no_ = p;
        off_ = used_ = b;
        return true;
    }
    if (!load(p) || b > used_) return false;
    off_ = b;
    return true;
}

bool LogData::at_end() {
    while (off_ >= used_ && page_no_ < last_page_)
        if (!next_page()) return true;
    return off_ >= used_;
}

bool LogData::take(uint8_t* out, size_t n) {
    while (n > 0) {
        if (off_ >= used_ && !next_page()) return false;
        const size_t k = std::min<size_t>(n, used_ - off_);
        if (out) {
            memcpy(out, page_.data() + off_, k);
            out += k;
        }
        off_ += static_cast<uint32_t>(k);
        n -= k;
    }
    return true;
}

// ---- Entries ----------------------------------------------------------------------------------

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Which header an operation the server writes has: a table id, a connection id.
bool header_shape(uint8_t op, bool* table, bool* conn) {
    switch (op) {
        case testkit::LOG_DEFINE_TABLE:
        case testkit::LOG_REPLICATE_TABLE:
            *table = true;
            *conn = false;
            return true;
        case testkit::LOG_INSERT:
        case testkit::LOG_UPDATE:
        case testkit::LOG_DELETE:
            *table = *conn = true;
            return true;
        case testkit::LOG_COMMIT:
        case testkit::LOG_CONNECT:
        case testkit::LOG_TRIGGER_BEGIN:
        case testkit::LOG_TRIGGER_END:
        case testkit::LOG_FILTER_USER:
        case testkit::LOG_BEGIN_TRANSACTION:
        case testkit::LOG_SUBSCRIPTION:
        case testkit::LOG_RESOLVE_BEGIN:
        case testkit::LOG_RESOLVE_END:
        case testkit::LOG_REMOTE:
        case testkit::LOG_SYNCHRONIZATION:
        case testkit::LOG_GENERIC_OP:
            *table = false;
            *conn = true;
            return true;
        case testkit::LOG_CHECKPOINT:
            *table = *conn = false;
            return true;
        default:
            return false;
    }
}

// The size of a value of the domain held in so many bytes (0: another form).
size_t fixed_size(uint16_t domain) {
    switch (domain) {
        case 19:
        case 24:
            return 1;
        case 1:
        case 22:
            return 2;
        case 2:
        case 4:
        case 6:
        case 21:
        case 42:
            return 4;
        case 5:
        case 13:
        case 14:
        case 20:
        case 23:
            return 8;
        case 26:
            return 10;
        default:
            return 0;
    }
}

bool long_string_domain(uint16_t domain) {
    return (domain >= 7 && domain <= 12) || domain == 16 || domain == 28 || domain == 29 || domain == 30 ||
           domain == 31 || (domain >= 32 && domain <= 36);
}

}  // namespace

LogEntryReader::LogEntryReader(LogData& data, bool wide_ids, uint32_t log_flags,
                               std::map<uint32_t, testkit::LogTable>* defined)
    : data_(data), wide_(wide_ids), flags_(log_flags), defined_(defined ? *defined : own_) {}

bool LogEntryReader::u8(uint8_t* v) {
    return data_.take(v, 1);
}

bool LogEntryReader::u16(uint16_t* v) {
    uint8_t b[2];
    if (!data_.take(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
}

bool LogEntryReader::u32(uint32_t* v) {
    uint8_t b[4];
    if (!data_.take(b, 4)) return false;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool LogEntryReader::sysnum(uint32_t* v) {
    if (wide_) return u32(v);
    uint16_t s = 0;
    if (!u16(&s)) return false;
    *v = s == 0xFFFF ? kNone : s;
    return true;
}

bool LogEntryReader::bytes(size_t n, std::string* out) {
    // A length past the log's end is no length of a value in it: nothing is made that large.
    if (n > data_.end() - data_.position()) return false;
    if (!out) return data_.take(nullptr, n);
    const size_t was = out->size();
    out->resize(was + n);
    return data_.take(reinterpret_cast<uint8_t*>(&(*out)[was]), n);
}

bool LogEntryReader::lstring(std::string* out, bool with_length) {
    uint8_t b[5];
    if (!u8(&b[0])) return false;
    uint32_t len = b[0];
    size_t head = 1;
    if (b[0] == 255) {
        if (!data_.take(b + 1, 4)) return false;
        len = uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
        head = 5;
    }
    if (out && with_length) out->append(reinterpret_cast<const char*>(b), head);
    return bytes(len, out);
}

bool LogEntryReader::ident(std::string* out) {
    uint8_t n = 0;
    if (!u8(&n)) return false;
    const size_t len = (n & 0x7F) == 0 ? 128 : n & 0x7F;
    out->clear();
    return bytes(len, out);
}

bool LogEntryReader::columns(uint32_t n, uint32_t count, bool narrow, std::vector<uint32_t>* out) {
    if (n > count) return !(bad_ = true);
    out->assign(n, 0);
    for (uint32_t& c : *out) {
        uint16_t s = 0;
        if (narrow ? !u16(&s) : !u32(&c)) return false;
        if (narrow) c = s;
        if (c >= count) return !(bad_ = true);
    }
    return true;
}

bool LogEntryReader::definition(testkit::LogTable* t) {
    uint32_t count = 0;
    auto number = [&](uint32_t* v) {
        if (wide_) return u32(v);
        uint16_t s = 0;
        if (!u16(&s)) return false;
        *v = s;
        return true;
    };
    if (!ident(&t->owner) || !ident(&t->name) || !number(&count)) return false;
    if (count == 0 || count > 32767) return !(bad_ = true);
    t->columns.assign(count, testkit::LogColumn());
    for (testkit::LogColumn& c : t->columns) {
        uint8_t nullable = 0;
        if (!ident(&c.name) || !u16(&c.domain) || !u32(&c.width)) return false;
        if ((flags_ & 0x80) && (!u32(&c.extended_width) || !u16(&c.second))) return false;
        if (!u8(&nullable)) return false;
        if (nullable > 1 ||
            (!fixed_size(c.domain) && !long_string_domain(c.domain) && c.domain != 3 && c.domain != 27))
            return !(bad_ = true);
        c.nullable = nullable == 1;
    }
    uint32_t keys = 0;
    if (!number(&keys)) return false;
    if (!columns(keys, count, !wide_, &t->key)) return false;
    t->articles.clear();
    for (;;) {
        testkit::LogArticle a;
        if (!sysnum(&a.publication)) return false;
        if (a.publication == kNone) break;
        uint8_t where = 0, by = 0;
        if (!u8(&where) || where > 1) return where > 1 ? !(bad_ = true) : false;
        a.has_where = where == 1;
        if (a.has_where && !lstring(&a.where)) return false;
        if (!u8(&by) || by > 1) return by > 1 ? !(bad_ = true) : false;
        a.has_subscribe_by = by == 1;
        if (a.has_subscribe_by && !lstring(&a.subscribe_by)) return false;
        for (;;) {
            uint32_t c = 0;
            if (!sysnum(&c)) return false;
            if (c == kNone) break;
            if (c >= count) return !(bad_ = true);
            a.columns.push_back(c);
        }
        t->articles.push_back(std::move(a));
    }
    t->listed.clear();
    if (flags_ & 0x80) {
        uint32_t n = 0;
        if (!u32(&n)) return false;
        if (!columns(n, count, false, &t->listed)) return false;
    }
    return true;
}

bool LogEntryReader::value(const testkit::LogColumn& c, LogValue* v) {
    v->state = LogValue::Given;
    v->bytes.clear();
    std::string* out = keep_values ? &v->bytes : nullptr;
    if (const size_t n = fixed_size(c.domain)) return bytes(n, out);
    if (c.domain == 3 || c.domain == 27) {
        // A length byte, then the packed digits the column's precision takes.
        uint8_t n = 0;
        if (!u8(&n)) return false;
        if (n != (c.width & 0xFF) / 2) return !(bad_ = true);
        if (out) out->push_back(static_cast<char>(n));
        return bytes(size_t(n) + 1, out);
    }
    if (long_string_domain(c.domain)) return lstring(out, true);
    return !(bad_ = true);
}

bool LogEntryReader::row(const testkit::LogTable& t, std::vector<LogValue>* values) {
    size_t nullable = 0;
    for (const testkit::LogColumn& c : t.columns) nullable += c.nullable;
    std::string bits;
    if (!bytes((nullable + 7) / 8, &bits)) return false;
    // Bits past the nullable columns are never set.
    if (nullable % 8 && (uint8_t(bits.back()) & (0xFFu >> (nullable % 8)))) return !(bad_ = true);
    values->assign(t.columns.size(), LogValue());
    size_t bit = 0;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (t.columns[i].nullable) {
            const bool given = uint8_t(bits[bit / 8]) & (0x80u >> (bit % 8));
            ++bit;
            if (!given) {
                (*values)[i].state = LogValue::Null;
                continue;
            }
        }
        if (!value(t.columns[i], &(*values)[i])) return false;
    }
    return true;
}

bool LogEntryReader::articles(const testkit::LogTable& t, uint8_t op) {
    for (const testkit::LogArticle& a : t.articles) {
        uint8_t state = 0;
        if (!u8(&state)) return false;
        if (state > (op == testkit::LOG_UPDATE ? 4 : 1)) return !(bad_ = true);
        if (!a.has_subscribe_by) continue;
        if ((state == 3 || state == 4) && !lstring(nullptr)) return false;
        if ((state == 1 || state == 2 || state == 4) && !lstring(nullptr)) return false;
    }
    return true;
}

bool LogEntryReader::row_change(LogEntry* e) {
    const uint32_t id = static_cast<uint32_t>(e->table);
    auto it = defined_.find(id);
    const testkit::LogTable* t = it != defined_.end() ? &it->second : fallback ? fallback(id) : nullptr;
    if (!t) return !(bad_ = true);
    e->def = t;
    if (!articles(*t, e->op)) return false;
    if (e->op == testkit::LOG_INSERT) return row(*t, &e->after);
    // The identity: the key's values, or the row for a table without a key or with articles.
    if (!t->key.empty() && t->articles.empty()) {
        e->before.assign(t->columns.size(), LogValue());
        for (uint32_t k : t->key)
            if (!value(t->columns[k], &e->before[k])) return false;
    } else if (!row(*t, &e->before)) {
        return false;
    }
    if (e->op == testkit::LOG_DELETE) return true;
    e->after = e->before;
    int last = -1;
    for (;;) {
        uint16_t w = 0;
        if (!u16(&w)) return false;
        const int column = w & 0x1FFF;
        if ((w & 0x2000) || column <= last || size_t(column) >= t->columns.size()) return !(bad_ = true);
        last = column;
        LogValue& v = e->after[size_t(column)];
        if (w & 0x4000) {
            if (!t->columns[size_t(column)].nullable) return !(bad_ = true);
            v.state = LogValue::Null;
            v.bytes.clear();
        } else if (!value(t->columns[size_t(column)], &v)) {
            return false;
        }
        if (w & 0x8000) return true;
    }
}

LogEntryReader::Result LogEntryReader::next(LogEntry* e) {
    bad_ = false;
    e->def = nullptr;
    e->before.clear();
    e->after.clear();
    e->table = -1;
    e->conn = -1;
    if (data_.at_end()) {
        e->at = e->end = data_.position();
        return data_.unreadable() ? Unreadable : End;
    }
    e->at = data_.position();
    auto fail = [&]() { return bad_ ? Bad : data_.unreadable() ? Unreadable : Cut; };
    uint8_t head = 0;
    if (!u8(&head)) return fail();
    e->op = head & 0x3F;
    bool has_table = false, has_conn = false;
    if (!header_shape(e->op, &has_table, &has_conn) || has_table != !(head & 0x40) ||
        has_conn != !(head & 0x80))
        return Bad;
    if (has_table) {
        uint32_t t = 0;
        if (!sysnum(&t)) return fail();
        if (t == kNone) return Bad;
        e->table = t;
    }
    if (has_conn) {
        uint16_t c = 0;
        if (!u16(&c)) return fail();
        e->conn = c;
    }
    bool ok = true;
    std::string text;
    uint32_t n = 0;
    uint8_t b = 0, sub = 0;
    switch (e->op) {
        case testkit::LOG_DEFINE_TABLE: {
            testkit::LogTable t;
            ok = definition(&t);
            if (ok) defined_[static_cast<uint32_t>(e->table)] = std::move(t);
            break;
        }
        case testkit::LOG_INSERT:
        case testkit::LOG_UPDATE:
        case testkit::LOG_DELETE:
            ok = row_change(e);
            break;
        case testkit::LOG_CONNECT:
            ok = ident(&text) && skip(4);
            break;
        case testkit::LOG_CHECKPOINT:
            ok = skip((flags_ & 0x400000u) && (flags_ & 0x8000000u) ? 8 : 4) && skip(16);
            break;
        case testkit::LOG_FILTER_USER:
            ok = sysnum(&n);
            break;
        case testkit::LOG_SUBSCRIPTION:
            // The publication, the value, unsubscribe and subscribe, the users up to none.
            ok = sysnum(&n) && lstring(nullptr) && u8(&b) && u8(&sub);
            if (ok && (b > 1 || sub > 1)) bad_ = true;
            while (ok && !bad_ && (ok = sysnum(&n)) && n != kNone) {
            }
            break;
        case testkit::LOG_REMOTE:
            ok = sysnum(&n) && u8(&b) && skip((b & 0x0C) == 4 ? 8 : 0) && skip((b & 0x03) == 1 ? 8 : 0);
            break;
        case testkit::LOG_SYNCHRONIZATION:
            ok = sysnum(&n) && u8(&b);
            break;
        case testkit::LOG_GENERIC_OP:
            ok = u8(&sub);
            if (ok && sub != 0) return Bad;
            ok = ok && lstring(nullptr) && lstring(nullptr) && lstring(nullptr) && skip(4);
            break;
        default:  // the entries of no more than their header
            break;
    }
    if (!ok || bad_) return fail();
    e->end = data_.position();
    return Entry;
}

// ---- Walks ------------------------------------------------------------------------------------

LogWalk walk_log_entries(LogData& data, uint64_t from, bool wide_ids, uint32_t log_flags,
                         const std::function<const testkit::LogTable*(uint32_t)>& fallback) {
    LogWalk w;
    if (!data.seek(from)) {
        w.kind = LogWalk::Unjudged;
        return w;
    }
    LogEntryReader reader(data, wide_ids, log_flags);
    reader.fallback = fallback;
    reader.keep_values = false;
    LogEntry e;
    bool lead = false;       // leading entries of a transaction read, its begin not yet
    int32_t open = -1;       // the connection whose transaction is open
    int32_t lead_conn = -1;  // the connection a leading connect names
    uint64_t unit = 0;       // where the transaction read last starts
    auto found = [&](LogWalk::Kind kind, uint64_t at) {
        w.kind = kind;
        w.at = at;
        return w;
    };
    for (;;) {
        switch (reader.next(&e)) {
            case LogEntryReader::End:
                w.commit_missing = open >= 0;
                w.conn = open;
                return lead || open >= 0 ? found(LogWalk::CutOff, unit) : w;
            case LogEntryReader::Cut:
                return found(LogWalk::CutOff, lead || open >= 0 ? unit : e.at);
            case LogEntryReader::Unreadable:
                return found(LogWalk::Unjudged, e.at);
            case LogEntryReader::Bad:
                return found(LogWalk::Damaged, e.at);
            case LogEntryReader::Entry:
                break;
        }
        if (open < 0) {
            switch (e.op) {
                case testkit::LOG_CONNECT:
                case testkit::LOG_DEFINE_TABLE:
                case testkit::LOG_REPLICATE_TABLE:
                    if (!lead) unit = e.at;
                    lead = true;
                    if (e.op == testkit::LOG_CONNECT) {
                        if (lead_conn >= 0) return found(LogWalk::Damaged, e.at);
                        lead_conn = e.conn;
                    }
                    continue;
                case testkit::LOG_BEGIN_TRANSACTION:
                    if (lead_conn >= 0 && lead_conn != e.conn) return found(LogWalk::Damaged, e.at);
                    if (!lead) unit = e.at;
                    lead = false;
                    lead_conn = -1;
                    open = e.conn;
                    continue;
                case testkit::LOG_CHECKPOINT:
                    if (lead) return found(LogWalk::Damaged, e.at);
                    continue;
                default:
                    return found(LogWalk::Damaged, e.at);
            }
        }
        // Inside a transaction: its connection's entries, up to its commit.
        if (e.conn != open || e.op == testkit::LOG_CONNECT || e.op == testkit::LOG_BEGIN_TRANSACTION)
            return found(LogWalk::Damaged, e.at);
        if (e.op == testkit::LOG_COMMIT) open = -1;
    }
}

std::string log_entries_damage(LogData& data, bool wide_ids, uint32_t log_flags, uint64_t commit_mark) {
    const LogWalk w = walk_log_entries(data, data.first(), wide_ids, log_flags);
    const std::string at = std::to_string(w.at);
    switch (w.kind) {
        case LogWalk::CutOff:
            if (w.commit_missing && commit_mark != 0 && commit_mark == data.end()) return std::string();
            return "its last transaction, from offset " + at + ", was cut off in its write";
        case LogWalk::Damaged:
            return "the entry at offset " + at + " cannot be read";
        default:
            return std::string();
    }
}

}  // namespace esqlrt
