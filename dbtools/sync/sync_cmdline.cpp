/*
 * Reads command lines and profile texts into an a_sync_db record, driven by one option table. Both
 * parsers look up a row with FindDbsyncOption and pass its number and the value text to
 * storeOption, which writes the field. The record mainly points at text owned by the caller or the
 * option list, so that text must outlive it. Unbracketed values and upload definition names are
 * copied instead. A record has to be initialized before parsing and freed afterwards, because its
 * bracket copies sit in a global list shared by all records and keyed by record address.
 */
#include "dbtools/sync/sync_cmdline.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "utils/config/option_list.h"
#include "utils/config/value_parse.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

// clang-format off
const DbsyncOptRow OptData[OPTID_COUNT] = {
    {nullptr, "a", 9, OPT_STARTUP},
    {"AuthParms", "ap", 2, OPT_SYNC},
    {"ApplyDnldFile", "ba", 2, OPT_SYNC},
    {"CreateDnldFile", "bc", 2, OPT_SYNC},
    {"DnldFileExtra", "be", 2, OPT_SYNC},
    {"UpdateGenNum", "bg", 4, OPT_SYNC},
    {"Background", "bk", 4, OPT_SYNC},
    {"BackgroundRetry", "bkr", 0, OPT_SYNC},
    {nullptr, "c", 3, OPT_STARTUP},
    {"CacheInit", "ci", 8, OPT_STARTUP},
    {"CacheMin", "cl", 8, OPT_STARTUP},
    {"CacheMax", "cm", 8, OPT_STARTUP},
    {"KillConnections", "d", 4, OPT_SYNC},
    {"ContinueDownload", "dc", 4, OPT_SYNC},
    {nullptr, "dl", 5, OPT_STARTUP},
    {nullptr, "do", 4, OPT_STARTUP},
    {"DownloadReadSize", "drs", 0, OPT_SYNC},
    {"DownloadOnly", "ds", 4, OPT_SYNC},
    {"ExtOpt", "e", 3, OPT_SYNC},
    {"IgnoreHookErrors", "eh", 4, OPT_SYNC},
    {nullptr, "ek", 2, OPT_STARTUP},
    {nullptr, "ep", 4, OPT_STARTUP},
    {nullptr, "eu", 8, OPT_SYNC},
    {nullptr, "hcv", 4, OPT_STARTUP},
    {nullptr, "hd", 4, OPT_STARTUP},
    {nullptr, "hdp", 2, OPT_STARTUP},
    {"DnldFailLen", "hdf", 0, OPT_SYNC},
    {nullptr, "heo", 2, OPT_STARTUP},
    {nullptr, "hf", 5, OPT_STARTUP},
    {"FixedCache", "hfc", 4, OPT_STARTUP},
    {nullptr, "hir", 2, OPT_STARTUP},
    {nullptr, "hj", 9, OPT_STARTUP},
    {nullptr, "hn", 5, OPT_STARTUP},
    {"NoStreamCompress", "hnc", 4, OPT_SYNC},
    {"NoSchemaCache", "hnsc", 4, OPT_SYNC},
    {"UploadOutputFile", "hob", 8, OPT_SYNC},
    {nullptr, "hp", 9, OPT_STARTUP},
    {nullptr, "hpccx", 4, OPT_STARTUP},
    {nullptr, "hpccb", 4, OPT_STARTUP},
    {nullptr, "hpcsx", 4, OPT_STARTUP},
    {nullptr, "hpcsb", 4, OPT_STARTUP},
    {nullptr, "hpssx", 4, OPT_STARTUP},
    {nullptr, "hpssb", 4, OPT_STARTUP},
    {nullptr, "hr", 4, OPT_STARTUP},
    {nullptr, "hs", 5, OPT_STARTUP},
    {nullptr, "hsfm", 4, OPT_STARTUP},
    {"StrictlyIgnoreTrigger", "ht", 4, OPT_SYNC},
    {"UploadFailLen", "huf", 0, OPT_SYNC},
    {"InsertWidth", "hw", 0, OPT_SYNC},
    {nullptr, "hx", 4, OPT_STARTUP},
    {"IgnoreScheduling", "is", 4, OPT_SYNC},
    {nullptr, "k", 5, OPT_STARTUP},
    {"KeepPartialDownload", "kpd", 4, OPT_SYNC},
    {nullptr, "l", 5, OPT_STARTUP},
    {"NewFerrantPwd", "mn", 8, OPT_SYNC},
    {"FerrantPwd", "mp", 2, OPT_SYNC},
    {"publication", "n", 8, OPT_SYNC},
    {nullptr, "o", 6, OPT_STARTUP},
    {nullptr, "os", 7, OPT_STARTUP},
    {nullptr, "ot", 6, OPT_STARTUP},
    {nullptr, "p", 4, OPT_STARTUP},
    {"PcPlus", "pc+", 4, OPT_STARTUP},
    {"PcMinus", "pc-", 9, OPT_STARTUP},
    {nullptr, "pd", 2, OPT_STARTUP},
    {"Ping", "pi", 4, OPT_SYNC},
    {nullptr, "po", 0, OPT_STARTUP},
    {nullptr, "pp", 8, OPT_STARTUP},
    {"BigQ", "Q", 5, OPT_STARTUP},
    {"LittleQ", "q", 5, OPT_STARTUP},
    {nullptr, "qi", 5, OPT_STARTUP},
    {nullptr, "qc", 5, OPT_STARTUP},
    {nullptr, "r", 4, OPT_SYNC},
    {"RemoteProgressGreater", "ra", 4, OPT_SYNC},
    {"RemoteProgressLess", "rb", 4, OPT_SYNC},
    {"Subscription", "s", 8, OPT_SYNC},
    {nullptr, "sc", 4, OPT_STARTUP},
    {nullptr, "sg", 4, OPT_STARTUP},
    {nullptr, "sm", 4, OPT_STARTUP},
    {nullptr, "sp", 2, OPT_STARTUP},
    {"TransactionalUpload", "tu", 4, OPT_SYNC},
    {"VZUser", "u", 2, OPT_SYNC},
    {nullptr, "uc", 5, OPT_STARTUP},
    {nullptr, "ud", 5, OPT_STARTUP},
    {nullptr, "ui", 5, OPT_STARTUP},
    {nullptr, "um", 5, OPT_STARTUP},
    {nullptr, "un", 5, OPT_STARTUP},
    {"UploadOnly", "uo", 4, OPT_SYNC},
    {"UploadRowCnt", "urc", 0, OPT_SYNC},
    {nullptr, "ux", 5, OPT_STARTUP},
    {"Verbosity", nullptr, 8, OPT_PROFILE},
    {nullptr, "wc", 5, OPT_STARTUP},
    {nullptr, "wh", 5, OPT_STARTUP},
    {"LogRenameSize", "x", 8, OPT_SYNC},
    {"NoCheckProfileOpts", nullptr, 5, OPT_PROFILE},
};
// clang-format on

namespace {

constexpr unsigned kDefaultUploadRowCnt = 10003;

// Copies made for a record (values whose brackets were removed), released with its command memory.
struct an_owned_copy {
    // Serves only as a key: it is compared by address and never followed.
    const a_sync_db* record;
    char* text;
    an_owned_copy* next;
};
// Guards g_copies, which different records may use from different threads at the same time. It is
// not recursive, so release_copies must not be called while it is held.
std::mutex g_copies_lock;
an_owned_copy* g_copies = nullptr;

// Copies length characters, adds the terminator and links the copy into the global list under the
// record's address. Returns null with nothing left allocated when either allocation fails. Both
// allocations happen before the lock is taken, so the lock covers only the linking.
char* keep_copy(const a_sync_db* record, const char* text, size_t length) {
    char* copy = static_cast<char*>(ut_alloc(length + 1));
    auto* node = static_cast<an_owned_copy*>(ut_alloc(sizeof(an_owned_copy)));
    if (!copy || !node) {
        ut_free(copy);
        ut_free(node);
        return nullptr;
    }
    memcpy(copy, text, length);
    copy[length] = 0;
    std::lock_guard<std::mutex> guard(g_copies_lock);
    *node = {record, copy, g_copies};
    g_copies = node;
    return copy;
}

// Unlinks and frees the copies of one record and leaves those of other records in place. Fields
// that still point at a copy dangle afterwards, so callers clear them as well.
void release_copies(const a_sync_db* record) {
    std::lock_guard<std::mutex> guard(g_copies_lock);
    // p addresses the link that leads to the current node, so removing the head needs no special
    // case. After a removal p stays put, because the link already holds the next node.
    for (an_owned_copy** p = &g_copies; *p;) {
        an_owned_copy* n = *p;
        if (n->record != record) {
            p = &n->next;
            continue;
        }
        *p = n->next;
        cfg_free_text(n->text);  // connect strings may hold passwords
        ut_free(n);
    }
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
// without any digits is rejected with 0 stored.
bool parse_number(const char* text, unsigned* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 0);
    *out = static_cast<unsigned>(v);  // stored even when trailing characters reject it
    return end != text && *end == 0;
}

// Value of a cache size: bytes (plain, K, M) or a percentage (P).
bool parse_cache(const char* text, unsigned* size, unsigned char* unit) {
    // The base is fixed at 10 here, so a leading zero does not mean octal. "10M" becomes 10 << 20
    // = 10485760 with unit 'B', while "50P" stays 50 with unit 'P'. Both outputs are written only
    // once the whole text has been accepted.
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (end == text) return false;
    unsigned char u = 'B';
    if (*end == 'K' || *end == 'k') {
        v <<= 10;
        ++end;
    } else if (*end == 'M' || *end == 'm') {
        v <<= 20;
        ++end;
    } else if (*end == 'P' || *end == 'p') {
        u = 'P';
        ++end;
    }
    // One suffix letter at most may follow the digits, so "5Q" and "5KB" are both rejected.
    if (*end) return false;
    *size = static_cast<unsigned>(v);
    *unit = u;
    return true;
}

// Pairs a keyword with the record fields it switches. An entry changes only its own fields, so
// several words in one text add up. BASIC changes nothing itself, since store_verbosity sets
// verbose before it looks at the words.
struct a_verbosity_word {
    const char* keyword;
    void (*apply)(a_sync_db*);
};
const a_verbosity_word kVerbosityWords[] = {
    {"BASIC", [](a_sync_db*) {}},
    {"HIGH",
     [](a_sync_db* r) {
         // HIGH leaves protocol, server and message id output alone, as well as the two hide
         // flags, so connect strings and passwords stay hidden unless their own words are given.
         r->verbose_row_cnt = r->verbose_options = r->verbose_row_data = 1;
         r->verbose_hooks = r->verbose_upload = r->verbose_download = 1;
     }},
    {"CONNECT_STR", [](a_sync_db* r) { r->hide_connect_string = 0; }},
    {"DOWNLOAD", [](a_sync_db* r) { r->verbose_download = 1; }},
    {"SERVER", [](a_sync_db* r) { r->verbose_server = 1; }},
    {"ROW_CNT", [](a_sync_db* r) { r->verbose_row_cnt = 1; }},
    {"OPTIONS", [](a_sync_db* r) { r->verbose_options = 1; }},
    {"VZ_PASSWORD", [](a_sync_db* r) { r->hide_passwords = 0; }},
    {"ROW_DATA", [](a_sync_db* r) { r->verbose_row_data = 1; }},
    {"HOOK", [](a_sync_db* r) { r->verbose_hooks = 1; }},
    {"UPLOAD", [](a_sync_db* r) { r->verbose_upload = 1; }},
    {"PROTOCOL", [](a_sync_db* r) { r->verbose_protocol = 1; }},
    {"MSGID", [](a_sync_db* r) { r->verbose_msgid = 1; }},
};

// Applies a comma separated list of keywords on top of the flags already set. Words are applied as
// they are read, so when an unknown word rejects the text, the earlier ones have already taken
// effect.
bool store_verbosity(a_sync_db* r, const char* text) {
    // Empty text, as in "Verbosity=", turns verbose off and sets both hide flags back to their
    // initial 1.
    if (!*text) {
        r->verbose = r->verbose_row_cnt = r->verbose_options = r->verbose_row_data = 0;
        r->verbose_hooks = r->verbose_upload = r->verbose_download = 0;
        r->verbose_protocol = r->verbose_server = 0;
        r->hide_connect_string = r->hide_passwords = 1;
        return true;
    }
    r->verbose = 1;
    for (const char* p = text;;) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* end = p;
        while (*end && *end != ',') ++end;
        // Trailing blanks are cut by moving last back, and end stays on the comma or terminator
        // because the loop continues from there.
        const char* last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t')) --last;
        size_t n = static_cast<size_t>(last - p);
        const a_verbosity_word* hit = nullptr;
        for (const a_verbosity_word& w : kVerbosityWords) {
            size_t k = strlen(w.keyword);
            // A keyword has to match only the start of the word, in any case, so "protocolX"
            // counts as PROTOCOL. No keyword here is a prefix of another; a new one that extends
            // an existing keyword would have to stand before it.
            if (n >= k && ascii::ncompare_nocase(p, w.keyword, k) == 0) {
                hit = &w;
                break;
            }
        }
        // An empty word lands here too, so a trailing comma as in "HIGH," rejects the text.
        if (!hit) return false;
        hit->apply(r);
        if (!*end) return true;
        p = end + 1;
    }
}

// Appends a definition holding either a publication or a subscription, with its own copy of the
// name. Exactly one of the two should be given: publication wins when both are, and at least one
// must not be null. Returns null with the list unchanged when memory is short.
a_sync_upload_def* new_upload_def(a_sync_db* r, const char* publication, const char* subscription) {
    auto* node = static_cast<a_sync_upload_def*>(ut_calloc(sizeof(a_sync_upload_def)));
    if (!node) return nullptr;
    char** slot = publication ? &node->publication : &node->subscription;
    *slot = ut_strdup(publication ? publication : subscription);
    if (!*slot) {
        ut_free(node);
        return nullptr;
    }
    // Appending at the tail keeps the order in which the options were given. It also makes
    // upload_defs_last the entry that a following -eu applies to.
    if (r->upload_defs_last)
        r->upload_defs_last->next = node;
    else
        r->upload_defs = node;
    r->upload_defs_last = node;
    return node;
}

}  // namespace

// Writes bad only on failure and never clears it, so the caller has to set it to 0 first. Null
// text counts as a failure.
unsigned parseBool(const char* text, unsigned* bad) {
    static const char* const kTrue[] = {"TRUE", "ON", "1", "YES"};
    static const char* const kFalse[] = {"FALSE", "OFF", "0", "NO"};
    if (text) {
        for (const char* t : kTrue)
            if (ascii::equal_nocase(text, t)) return 1;
        for (const char* t : kFalse)
            if (ascii::equal_nocase(text, t)) return 0;
    }
    *bad = 1;
    return 0;
}

// Writes the field or fields that belong to one option row. Text values are stored as the pointer
// passed in, which therefore has to outlive the record. A rejected number may still have changed
// its field, so 0 does not mean that the record is untouched.
int storeOption(a_sync_db* r, unsigned id, char* value) {
    // This test comes before OptData is indexed, so an id past the end of the table cannot read
    // beyond it.
    if (id >= OPTID_X + 1) return 1;
    if (!value) return 0;
    const DbsyncOptRow& row = OptData[id];
    unsigned b = 0;
    unsigned bad = 0;
    // Boolean text is checked ahead of the switch, so a bad value such as "maybe" is rejected
    // before a field changes. Front-end booleans are checked as well, although the switch then
    // ignores them.
    if (row.kind == OPT_BOOL || row.kind == OPT_BOOL_FRONT_END || row.kind == OPT_BOOL_INVERSE) {
        b = parseBool(value, &bad);
        if (bad) return 0;
    }
    unsigned n = 0;
    // The case numbers are row positions in OptData. Inserting, removing or moving a row shifts
    // the rows behind it, and the cases here and the ids in the header must then change with it.
    switch (id) {
        case 0:
            r->no_a = !b;
            return 1;
        case 1:
            r->auth_parms = value;
            return 1;
        case 2:
            r->apply_dnld_file = value;
            return 1;
        case 3:
            r->create_dnld_file = value;
            return 1;
        case 4:
            r->dnld_file_extra = value;
            return 1;
        case 5:
            r->update_gen_num = b;
            return 1;
        case 6:
            r->background = b;
            return 1;
        case 7: {
            bool ok = parse_number(value, &n);
            r->background_retry = n;
            return ok;
        }
        case 8:
        case 18: {
            char* v = value;
            size_t len = strlen(value);
            // Brackets are removed only as a matching outer pair: "(uid=dba)" is stored as
            // "uid=dba", while "(x}" is kept as it is. The length test stops a lone "(" from
            // making len - 2 wrap around. The caller's string must not change, so the inner text
            // is copied. If the option is repeated, the earlier copy stays listed until the record
            // is released.
            if (len >= 2 &&
                ((value[0] == '(' && value[len - 1] == ')') || (value[0] == '{' && value[len - 1] == '}'))) {
                v = keep_copy(r, value + 1, len - 2);
                if (!v) return 0;
            }
            (id == 8 ? r->connect_string : r->extended_options) = v;
            return 1;
        }
        case 9:
            return parse_cache(value, &r->cache_init, &r->cache_init_unit);
        case 10:
            return parse_cache(value, &r->cache_min, &r->cache_min_unit);
        case 11:
            return parse_cache(value, &r->cache_max, &r->cache_max_unit);
        case 12:
            r->kill_connections = b;
            return 1;
        case 13:
            r->continue_download = b;
            return 1;
        case 15:
            r->scan_option_do = b;
            return 1;
        case 16: {
            bool ok = parse_number(value, &n);
            r->download_read_size = n;
            return ok;
        }
        case 17:
            r->download_only = b;
            return 1;
        case 19:
            r->ignore_hook_errors = b;
            return 1;
        case 20:
            r->encryption_key = value;
            return 1;
        case 21:
            r->ep_flag = b;
            return 1;
        case 22:
            // The extra text belongs to the latest -n or -s, so one of these must come first, and
            // empty text is refused. Unlike the names it is not copied, and
            // DbvzsyncFreeUploadDefsImpl does not free it.
            if (!r->upload_defs_last || !*value) return 0;
            r->upload_defs_last->extra = value;
            return 1;
        case 23:
            r->cache_hcv = b;
            return 1;
        case 24:
            r->scan_debug = b;
            return 1;
        case 25:
        // Two switches, -hdp and -pd, share this field, so the later one wins.
        case 63:
            r->pd_text = value;
            return 1;
        case 26: {
            bool ok = parse_number(value, &n);
            r->dnld_fail_len = n;
            return ok;
        }
        case 27:
            r->stream_extra = value;
            return 1;
        case 29:
            r->fixed_cache = b;
            return 1;
        case 30:
            r->scan_range = value;
            return 1;
        case 31:
            r->scan_debug = r->scan_flag_a = r->scan_flag_x = r->scan_flag_r = b;
            return 1;
        case 33:
            r->no_stream_compress = b;
            return 1;
        case 34:
            r->no_schema_cache = b;
            return 1;
        case 35:
            // Empty text turns the upload output off again and drops the file name.
            r->upload_output_file = *value ? value : nullptr;
            r->upload_output = *value ? 1 : 0;
            return 1;
        case 36:
            r->scan_flag_a = r->scan_flag_r = b;
            return 1;
        case 37:
            r->proto_hpccx = b;
            return 1;
        case 38:
            r->proto_hpccb = b;
            return 1;
        case 39:
            r->proto_hpcsx = b;
            return 1;
        case 40:
            r->proto_hpcsb = b;
            return 1;
        case 41:
            r->proto_hpssx = b;
            return 1;
        case 42:
            r->proto_hpssb = b;
            return 1;
        case 43:
            r->scan_flag_r = b;
            return 1;
        case 45:
            r->free_store_memory = b;
            return 1;
        case 46:
            r->strictly_ignore_trigger = b;
            return 1;
        case 47: {
            bool ok = parse_number(value, &n);
            r->upload_fail_len = n;
            return ok;
        }
        case 48: {
            bool ok = parse_number(value, &n);
            r->insert_width = n;
            return ok;
        }
        case 49:
            r->scan_flag_x = b;
            return 1;
        case 50:
            r->ignore_scheduling = b;
            return 1;
        case 52:
            r->keep_partial_download = b;
            return 1;
        case 54:
            // An empty new password becomes null, and new_password_given records that the option
            // was present. The two fields have to be read together to tell "given but empty" from
            // "not given".
            r->new_password = *value ? value : nullptr;
            r->new_password_given = 1;
            return 1;
        case 55:
            r->password = value;
            return 1;
        case 56:
            return new_upload_def(r, value, nullptr) != nullptr;
        case 60:
            r->p_flag = b;
            return 1;
        case 61:
            r->persistent_connection = b;
            return 1;
        case 62:
            // -pc- reaches this point with TRUE and so clears the field that -pc+ sets. Whichever
            // comes later on the command line decides.
            r->persistent_connection = !b;
            return 1;
        case 64:
            r->ping = b;
            return 1;
        case 65: {
            bool ok = parse_number(value, &n);
            r->server_port = n;
            return ok;
        }
        case 66: {
            uint32_t s = 0;
            // A period of zero is replaced by 60, so "0" gives 60 and "2h" gives 7200.
            if (ParseTimeValue(value, &s)) r->polling_period = s ? s : 60;
            return 1;
        }
        case 71:
        // -r and -rb set the same field.
        case 73:
            r->remote_progress_less = b;
            return 1;
        case 72:
            r->remote_progress_greater = b;
            return 1;
        case 74:
            return new_upload_def(r, nullptr, value) != nullptr;
        case 75:
            r->sc_flag = b;
            return 1;
        case 76:
            r->sg_flag = b;
            return 1;
        case 77:
            r->server_mode = b;
            return 1;
        case 78:
            r->sync_profile_name = value;
            return 1;
        case 79:
            r->transactional_upload = b;
            return 1;
        case 80:
            r->user_name = value;
            return 1;
        case 86:
            r->upload_only = b;
            return 1;
        case 87: {
            bool ok = parse_number(value, &n);
            r->upload_row_cnt = n;
            return ok;
        }
        case 89:
            return store_verbosity(r, value);
        case OPTID_X: {
            uint32_t bytes = 0;
            int ok = ParseMemoryValue(value, &bytes);
            r->log_rename_size = bytes;
            // Giving the option turns renaming on whatever the size; a bare -x arrives here as
            // "0".
            r->log_rename = 1;
            return ok ? 1 : 0;
        }
        default:
            return 1;  // the front end's own options
    }
}

// Prefers "long/switch", then the switch alone, then the long name. Every table row has at least
// one of the two, so the last branch never formats a null. An unknown id gives an empty string.
char* FormatOptionForMsg(char* buffer, size_t size, unsigned id) {
    if (!buffer || !size) return buffer;
    buffer[0] = 0;
    if (id >= OPTID_COUNT) return buffer;
    const DbsyncOptRow& row = OptData[id];
    if (row.long_name && row.sw)
        ut_snprintf(buffer, size, "%s/%s", row.long_name, row.sw);
    else if (row.sw)
        ut_snprintf(buffer, size, "-%s", row.sw);
    else
        ut_snprintf(buffer, size, "%s", row.long_name);
    return buffer;
}

// Long names match in any case, switches only exactly, because -Q and -q are different rows. A
// name lookup that finds no long name falls back to the switches, so "x" finds row 92 either way.
int FindDbsyncOption(const char* name, bool by_switch) {
    if (!name) return -1;
    if (!by_switch) {
        const char* n = name;
        // Two extra spellings are mapped to the table's long names, which gives FerrantUID row 80
        // and Publications row 56. The switch fallback below still uses the name as it was passed.
        if (ascii::equal_nocase(n, "FerrantUID")) n = "vzuser";
        if (ascii::equal_nocase(n, "Publications")) n = "publication";
        for (unsigned i = 0; i < OPTID_COUNT; ++i)
            if (OptData[i].long_name && ascii::equal_nocase(OptData[i].long_name, n))
                return static_cast<int>(i);
    }
    for (unsigned i = 0; i < OPTID_COUNT; ++i)
        if (OptData[i].sw && strcmp(OptData[i].sw, name) == 0) return static_cast<int>(i);
    return -1;
}

// Drops copies still listed under this address before clearing the fields that may point at them.
// Without that, copies from an earlier use of the same storage would be counted as this record's.
int DbvzsyncInitCmdObjImpl(a_sync_db* r) {
    release_copies(r);
    memset(r, 0, sizeof *r);
    r->hide_connect_string = 1;
    r->hide_passwords = 1;
    r->upload_row_cnt = kDefaultUploadRowCnt;
    return 0;
}

namespace {
// Stores the -v switch: "BASIC", then one word per further letter.
bool store_verbosity_switch(a_sync_db* r, const char* letters) {
    static const struct {
        char letter;
        const char* word;
    } kLetters[] = {{'+', "HIGH"},     {'c', "CONNECT_STR"}, {'d', "DOWNLOAD"}, {'e', "SERVER"},
                    {'i', "MSGID"},    {'n', "ROW_CNT"},     {'o', "OPTIONS"},  {'p', "VZ_PASSWORD"},
                    {'r', "ROW_DATA"}, {'s', "HOOK"},        {'u', "UPLOAD"},   {'x', "PROTOCOL"}};
    store_verbosity(r, "BASIC");
    for (const char* p = letters; *p; ++p) {
        const char* word = nullptr;
        for (const auto& l : kLetters)
            if (l.letter == *p) word = l.word;
        if (!word) return false;
        store_verbosity(r, word);
    }
    return true;
}
}  // namespace

// Returns 1 when the whole line was accepted, 2 with the offending position in bad_index, or 6
// when -l asks for a list. Options ahead of the stopping point are already in the record, but
// first_sync_option is set only after the last argument has passed.
int DbvzsyncParseCmdlineImpl(a_sync_db* r, char** argv, unsigned* bad_index, DbsyncParseCmdlineInfo* info) {
    *info = {};
    *bad_index = 0;
    bool have_dir = false;
    if (!argv || !argv[0]) return 1;
    for (unsigned i = 1; argv[i]; ++i) {
        char* arg = argv[i];
        // An argument without a dash is the log directory, and only one is allowed. Values of
        // options never get here, because the branches below step over them.
        if (arg[0] != '-') {
            if (have_dir) {
                *bad_index = i;
                return 2;
            }
            have_dir = true;
            r->log_directory = arg;
            continue;
        }
        int id = FindDbsyncOption(arg + 1, true);
        if (id < 0) {
            // The -v letters are attached to the switch, so the table cannot hold them, and they
            // are tried only after the lookup fails. They count neither as the first sync argument
            // nor as the first start-up argument.
            if (arg[1] == 'v' && store_verbosity_switch(r, arg + 2)) continue;
            *bad_index = i;
            return 2;
        }
        const DbsyncOptRow& row = OptData[id];
        if (row.cls == OPT_SYNC && !info->first_sync_arg) info->first_sync_arg = arg;
        if (row.cls == OPT_STARTUP && !info->first_startup_arg) info->first_startup_arg = arg;
        if (id == OPTID_X) {
            static char zero[] = "0";
            char* value = zero;
            // The size after -x is optional: the next argument is taken unless it starts with a
            // dash. In "-x -n p" the size is therefore 0 and -n is read as an option, but a
            // directory placed right after a bare -x would be taken as the size.
            if (argv[i + 1] && argv[i + 1][0] != '-') value = argv[++i];
            if (!storeOption(r, OPTID_X, value)) {
                *bad_index = i;
                return 2;
            }
            continue;
        }
        // Parsing stops at once, so arguments after -l are not checked. The index is all ones
        // because no argument is at fault.
        if (id == OPTID_LIST) {
            *bad_index = ~0u;
            return 6;
        }
        if (row.kind == OPT_BOOL || row.kind == OPT_BOOL_FRONT_END || row.kind == OPT_BOOL_INVERSE) {
            static char yes[] = "TRUE";
            // A boolean switch takes no value from the command line; being present means TRUE, and
            // the next argument is read on its own.
            storeOption(r, static_cast<unsigned>(id), yes);
            continue;
        }
        // A missing value is reported at the switch itself, a rejected value further down at the
        // value. "-n p -c" gives 3 and "-cm 5Q" gives 2.
        if (!argv[i + 1]) {
            *bad_index = i;
            return 2;
        }
        ++i;
        if (!storeOption(r, static_cast<unsigned>(id), argv[i])) {
            *bad_index = i;
            return 2;
        }
    }
    r->first_sync_option = info->first_sync_arg;
    return 1;
}

// Entries are stored in list order, and those before a rejected one stay in the record. The record
// is not reset first, so a profile is laid over whatever it already holds.
int ParseSyncProfile(a_sync_db* r, OptionList* list, char* text, char** bad, DbsyncParseCmdlineInfo* info) {
    *bad = nullptr;
    *info = {};
    if (!list || !text || list->Parse(text, true) != OPTION_OK) {
        *bad = text;
        return 2;
    }
    char* first_sync = nullptr;
    for (const OptionListNode* node = list->first(); node; node = node->next()) {
        char* name = const_cast<char*>(node->name());
        int id = FindDbsyncOption(name, false);
        // The lookup can fall back to switches, so "sm" does find a row, but a row without a long
        // name is meant for the command line only. Start-up options are refused even with a long
        // name, as in "CacheMin=10".
        if (id < 0 || !OptData[id].long_name || OptData[id].cls == OPT_STARTUP) {
            *bad = name;
            return 2;
        }
        if (OptData[id].cls == OPT_SYNC && !first_sync) first_sync = name;
        // Stands in for a missing value. It has static storage because the record may keep the
        // pointer after this call.
        static char empty[] = "";
        char* value = node->value() ? const_cast<char*>(node->value()) : empty;
        if (!storeOption(r, static_cast<unsigned>(id), value)) {
            *bad = name;
            return 2;
        }
    }
    // Points at the name inside the list, as the profile spelled it, so the list must live as long
    // as the record uses it.
    info->first_sync_arg = first_sync;
    r->first_sync_option = first_sync;
    return 1;
}

int DbvzsyncStoreSubImpl(a_sync_db* r, const char* subscription) {
    return subscription && new_upload_def(r, nullptr, subscription) ? 1 : 0;
}

// Frees the entries with their copied names and resets both ends of the list, so definitions can
// be added again and a second call does nothing.
void DbvzsyncFreeUploadDefsImpl(a_sync_db* r) {
    for (a_sync_upload_def* n = r->upload_defs; n;) {
        a_sync_upload_def* next = n->next;
        ut_free(n->publication);
        ut_free(n->subscription);
        ut_free(n);
        n = next;
    }
    r->upload_defs = r->upload_defs_last = nullptr;
}

void DbvzsyncFreeCmdMemImpl(a_sync_db* r) {
    DbvzsyncFreeUploadDefsImpl(r);
    // The record's bracketed values pointed into the copies.
    for (char** f : {&r->connect_string, &r->extended_options}) {
        // The nodes are still needed to tell a copy from a caller's string, so this runs before
        // release_copies. The guard ends with each pass, leaving the mutex free for that call.
        std::lock_guard<std::mutex> guard(g_copies_lock);
        for (an_owned_copy* n = g_copies; n; n = n->next)
            if (n->record == r && n->text == *f) *f = nullptr;
    }
    release_copies(r);
}
