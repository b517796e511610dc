/*
 * Drives a transfer library through its entry points and turns the commands it hands back into
 * short readable lines. start() installs on_command, scan() or resume() makes the library deliver
 * commands, and take() splits each one into its header and body. read_body() collects a
 * transaction's lines in open_ and moves them to changes at the commit. last_qid and committed_qid
 * remember how far delivery got, for resume() and truncate().
 */
#include "testkit/transfer_host.h"

#include <cstring>

namespace testkit {

namespace {

bool alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts lower case only and refuses an empty text. take() relies on both when it checks and
// orders ids.
bool is_hex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return !s.empty();
}

// at must not be past the end of s, where compare throws std::out_of_range.
bool starts(const std::string& s, size_t at, const char* word) {
    return s.compare(at, strlen(word), word) == 0;
}

// A quoted text from at (on the quote); the quote doubled inside stands for itself.
bool quoted(const std::string& s, size_t* at, std::string* out) {
    const char q = s[*at];
    size_t i = *at + 1;
    out->clear();
    for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == q) {
            if (i + 1 < s.size() && s[i + 1] == q) {
                *out += q;
                i += 2;
                continue;
            }
            *at = i + 1;
            return true;
        }
        *out += s[i++];
    }
}

bool name(const std::string& s, size_t* at, std::string* out) {
    if (*at < s.size() && s[*at] == '"') return quoted(s, at, out);
    size_t b = *at;
    while (*at < s.size() && (alnum(s[*at]))) ++*at;
    *out = s.substr(b, *at - b);
    return !out->empty();
}

}  // namespace

// Reads @column=value pairs separated by commas and tags each value with its form:
// @a='x',@b=0x1F,@c=-1.5 gives s:x, x:1F and n:-1.5. It stops at the first character after a value
// that is not a comma, and the caller checks what follows. On false, *at and *out may already have
// moved on.
bool TransferHost::ParseValues(const std::string& s, size_t* at, std::vector<HostValue>* out) {
    for (;;) {
        HostValue v;
        if (*at >= s.size() || s[*at] != '@') return false;
        ++*at;
        if (!name(s, at, &v.column)) return false;
        if (*at >= s.size() || s[*at] != '=') return false;
        ++*at;
        std::string text;
        if (*at < s.size() && s[*at] == '\'') {
            if (!quoted(s, at, &text)) return false;
            v.value = "s:" + text;
        } else if (*at < s.size() && s[*at] == '"') {
            if (!quoted(s, at, &text)) return false;
            v.value = "i:" + text;
        } else if (starts(s, *at, "NULL")) {
            v.value = "null";
            *at += 4;
        } else if (starts(s, *at, "0x")) {
            size_t b = *at + 2;
            *at = b;
            while (*at < s.size() && hex_digit(s[*at])) ++*at;
            v.value = "x:" + s.substr(b, *at - b);
        } else {
            // Most of these hold a space, where the general case would stop and take only the
            // first word.
            static const char* const kStatus[] = {"hastext always_rep", "tpnull always_rep",
                                                  "zerolen always_rep", "tpinit always_rep",
                                                  "notrep always_rep",  "always_rep"};
            bool status = false;
            for (const char* w : kStatus)
                if (starts(s, *at, w)) {
                    v.value = std::string("w:") + w;
                    *at += strlen(w);
                    status = true;
                    break;
                }
            if (!status) {
                size_t b = *at;
                while (*at < s.size() && (alnum(s[*at]) || s[*at] == '.' || s[*at] == '-' || s[*at] == '+'))
                    ++*at;
                if (*at == b) return false;
                v.value = "n:" + s.substr(b, *at - b);
            }
        }
        out->push_back(v);
        if (*at < s.size() && s[*at] == ',') {
            ++*at;
            continue;
        }
        return true;
    }
}

TransferHost::TransferHost(const TransferEntryPoints& entry) : entry_(entry) {}

TransferHost::~TransferHost() {
    stop();
}

// The callback has a different field for versions from 10 and for 5 to 9; below 5 none is
// installed here. The context is this object, so it must stay in place until stop().
int TransferHost::start() {
    parms.options |= DXK_OPT_VERSION;
    if (parms.version == 0) parms.version = DXK_VERSION;
    if (parms.version >= 10) {
        parms.dxgrtn = on_command;
        parms.dxg_context = this;
    } else if (parms.version >= 5) {
        parms.dxgrtn_context = on_command;
        parms.dxg_context = this;
    }
    return entry_.init(&handle, &parms);
}

int TransferHost::process(const char* queue_id, unsigned positioning) {
    // The entry point takes a writable pointer, so it gets a copy; an empty id is passed as null.
    std::string id = queue_id ? queue_id : "";
    return entry_.process(handle, id.empty() ? nullptr : &id[0], positioning);
}

int TransferHost::scan() {
    return process(nullptr, 0);
}

int TransferHost::resume() {
    return process(last_qid.c_str(), 1);
}

// Uses the last committed id, not last_qid, which may lie inside a transaction still open.
int TransferHost::truncate() {
    std::string id = committed_qid;
    return entry_.set_trunc(handle, id.empty() ? nullptr : &id[0]);
}

// Clearing the handle lets the destructor call this again after an explicit stop.
void TransferHost::stop() {
    if (handle) entry_.fini(handle);
    handle = nullptr;
}

int TransferHost::on_command(void* context, a_dxg_info* info, unsigned long long end) {
    return static_cast<TransferHost*>(context)->take(info, end);
}

// Returns 0 only for the command chosen by refuse_at, and 1 even for one it cannot read, which
// goes to problems instead.
int TransferHost::take(const a_dxg_info* info, uint64_t end) {
    // With refuse_at = 2 on a new host, two commands are taken and the third is refused, once.
    // Commands are counted only while refuse_at is set.
    if (refuse_at >= 0 && seen_++ == refuse_at) {
        refuse_at = -1;
        return 0;
    }
    if (info == nullptr || info->text == nullptr || info->length == 0 || info->text[info->length - 1] != 0) {
        problems.push_back("a command without its terminating zero");
        return 1;
    }
    const std::string s(info->text, info->length - 1);
    HostCommand c;
    c.kind = info->kind;
    c.end = end;
    // The header has fixed widths: the time is at 25 to 40, the id at 58 to 121, the transaction
    // at 135 to 270, a space at 271, and the body starts at 272.
    static const char kHead[] = "distribute @origin_time='";
    static const char kQid[] = "', @origin_qid=0x";
    static const char kTran[] = ", @tran_id=0x";
    size_t at = 0;
    bool ok = starts(s, at, kHead);
    at += strlen(kHead);
    if (ok && s.size() > at + 16) c.time = s.substr(at, 16);
    at += 16;
    ok = ok && starts(s, at, kQid);
    at += strlen(kQid);
    if (ok && s.size() > at + 64) c.qid = s.substr(at, 64);
    at += 64;
    ok = ok && starts(s, at, kTran);
    at += strlen(kTran);
    if (ok && s.size() > at + 137) c.tran = s.substr(at, 136);
    at += 136;
    ok = ok && is_hex(c.qid) && is_hex(c.tran) && at < s.size() && s[at] == ' ';
    if (!ok) {
        problems.push_back("no distribute clause: " + s);
        return 1;
    }
    c.body = s.substr(at + 1);
    // Already received: a resumed scan may give it again.
    if (!last_qid.empty() && c.qid <= last_qid) {
        ++duplicates;
        return 1;
    }
    if (!read_body(c)) {
        problems.push_back("unreadable: " + c.body);
        return 1;
    }
    // Reached only for a command that was read, so an unreadable one does not move the resume
    // point.
    last_qid = c.qid;
    if (c.kind == 200) committed_qid = c.qid;
    commands.push_back(c);
    return 1;
}

bool TransferHost::read_body(HostCommand& c) {
    const std::string& b = c.body;
    if (b.empty() || b.back() != '\n') return false;
    if (c.kind == 0) {
        if (!starts(b, 0, "begin transaction")) return false;
        // Lines of a transaction that never committed are dropped here and do not reach changes.
        open_.clear();
        return true;
    }
    if (c.kind == 200) {
        if (b != "commit transaction \n") return false;
        changes.insert(changes.end(), open_.begin(), open_.end());
        open_.clear();
        return true;
    }
    if (starts(b, 0, "execute ")) {
        open_.push_back(b.substr(0, b.size() - 1));
        return true;
    }
    if (!starts(b, 0, "applied ")) {
        open_.push_back("text " + b.substr(0, b.size() - 1));
        return true;
    }
    size_t at = 8;
    std::string table;
    if (b[at] == '\'') {
        // A long value's part: applied 'table'.cv_writetext append [first] [last] changed ...
        if (!quoted(b, &at, &table) || !starts(b, at, ".cv_writetext append ")) return false;
        const size_t col = b.find("@\"", at);
        if (col == std::string::npos) return false;
        // 21 is the length of ".cv_writetext append ". The flags keep their trailing space, which
        // separates them from the data below.
        const std::string flags = b.substr(at + 21, col - at - 21);
        size_t p = col + 1;
        std::string column;
        if (!quoted(b, &p, &column) || p + 6 > b.size() || b[p] != '=' || b[p + 1] != '~') return false;
        // The length is three base 64 digits counted from '!': the digits ! " # give 0 * 4096 + 1
        // * 64 + 2 = 66. The data is taken by this count, so it may contain quotes or newlines,
        // and must end just before the final newline.
        const uint32_t n =
            uint32_t(b[p + 3] - '!') * 4096 + uint32_t(b[p + 4] - '!') * 64 + uint32_t(b[p + 5] - '!');
        p += 6;
        if (p + n + 1 != b.size()) return false;
        std::string line = "part " + table + "." + column + " " + flags + b.substr(p, n);
        open_.push_back(line);
        return true;
    }
    if (!name(b, &at, &table)) return false;
    std::string op;
    for (const char* word :
         {".cv_insert yielding after ", ".cv_delete yielding before ", ".cv_update yielding after "})
        if (starts(b, at, word)) {
            // Skips ".cv_" and takes six letters, the length of insert, delete and update alike.
            op = std::string(word).substr(4, 6);
            at += strlen(word);
        }
    if (op.empty()) return false;
    std::vector<HostValue> values, before;
    if (!ParseValues(b, &at, &values)) return false;
    // An update carries two lists: "@a=2 before @a=1" on table t becomes "update t a=n:2 before
    // a=n:1".
    if (op == "update") {
        if (!starts(b, at, " before ")) return false;
        at += 8;
        if (!ParseValues(b, &at, &before)) return false;
    }
    // Only the final newline may be left; anything more makes the command unreadable.
    if (at + 1 != b.size()) return false;
    std::string line = op + " " + table;
    for (const std::vector<HostValue>* list : {&values, &before}) {
        if (list == &before && before.empty()) break;
        line += list == &before ? " before" : "";
        for (const HostValue& v : *list) line += " " + v.column + "=" + v.value;
    }
    open_.push_back(line);
    return true;
}

}  // namespace testkit
