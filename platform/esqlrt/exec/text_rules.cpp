// The database's rules for character values, as collations the engine keys, compares and sorts by.
// The database's collation (SYSINFO) gives the order of letters: a dictionary collation orders by
// ICU's collation of its language (accents ignored, case by the database's case rule), an accent
// collation and UCA weigh accents too, a binary collation orders by code points. Blank padding
// compares as if the shorter value had trailing blanks up to the longer one's length.
//
// Each connection registers the four collations with the order it reads from its file; the same
// functions serve =, ORDER BY, keys, GROUP BY, DISTINCT and MIN/MAX, so they agree with each other.
#include "platform/esqlrt/exec/text_rules.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/catalogue_tables.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/ascii.h"

namespace esqlrt {

namespace {

// The next character of UTF-8 text; a byte that begins no character stands for itself.
inline uint32_t next_code(const unsigned char*& p, const unsigned char* end) {
    uint32_t c = *p++;
    if (c < 0x80) return c;
    const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (!more) return c;
    uint32_t v = c & (0x3Fu >> more);
    const unsigned char* q = p;
    for (int i = 0; i < more; ++i, ++q) {
        if (q >= end || (*q & 0xC0) != 0x80) return c;
        v = v << 6 | (*q & 0x3F);
    }
    p = q;
    return v;
}

inline uint32_t fold_ascii(uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// Code points, for a binary collation or a file without a description of its own.
template <bool kFold, bool kPad>
int compare_code_points(const unsigned char* a, const unsigned char* ae, const unsigned char* b,
                        const unsigned char* be) {
    while (a < ae && b < be) {
        uint32_t x, y;
        if (*a < 0x80 && *b < 0x80) {
            x = *a++;
            y = *b++;
            if (x == y) continue;
            if (kFold) {
                x = fold_ascii(x);
                y = fold_ascii(y);
            }
        } else {
            x = next_code(a, ae);
            y = next_code(b, be);
            if (kFold) {
                x = fold_text_char(x);
                y = fold_text_char(y);
            }
        }
        if (x != y) return x < y ? -1 : 1;
    }
    if (!kPad) return (a < ae) - (b < be);
    // The shorter value goes on in blanks: the first other character of the longer one decides.
    const int sign = a < ae ? 1 : -1;
    const unsigned char* r = a < ae ? a : b;
    const unsigned char* re = a < ae ? ae : be;
    while (r < re) {
        const uint32_t c = next_code(r, re);
        if (c != ' ') return c < ' ' ? -sign : sign;
    }
    return 0;
}

struct Label {
    const char* name;
    const char* locale;
};

// Dictionary collations named for a language take its order; the others take the root order.
const Label kLanguages[] = {
    {"1250POL", "pl"}, {"852POL", "pl"},  {"1251CYR", "ru"},    {"855CYR", "ru"},  {"866RUS", "ru"},
    {"1252DEU", "de"}, {"1252NOR", "nb"}, {"819NOR", "nb"},     {"850NOR", "nb"},  {"865NOR", "nb"},
    {"1252SPA", "es"}, {"437ESP", "es"},  {"819ESP", "es"},     {"850ESP", "es"},  {"1252SWEFIN", "sv"},
    {"819SVE", "sv"},  {"850SVE", "sv"},  {"1253ELL", "el"},    {"869ELL", "el"},  {"1254TRK", "tr"},
    {"857TRK", "tr"},  {"920TRK", "tr"},  {"WIN_LATIN5", "tr"}, {"1255HEB", "he"}, {"856HEB", "he"},
    {"862HEB", "he"},  {"1256ARA", "ar"}, {"1257LIT", "lt"},    {"819DAN", "da"},  {"850DAN", "da"},
    {"819ISL", "is"},  {"850ISL", "is"},  {"861ISL", "is"},
};
const char* const kBinary[] = {"1252BIN", "874THAIBIN", "ISO_BINENG", "UTF8BIN", "CESU8BIN"};

}  // namespace

// One case rule of the database's collation: ICU's collator, and for a collation that weighs neither
// accents nor (beyond a case level) anything else, the weights of the ASCII characters, which let
// texts of ASCII alone compare without ICU.
struct TextOrder::Side {
    UCollator* coll = nullptr;
    bool fast = false;          // ASCII texts compare by the table
    bool case_level = false;    // after equal letters, lower case before upper case
    uint16_t weight[128] = {};  // 0: ignored
    bool starts_contraction[128] = {};

    ~Side() {
        if (coll) ucol_close(coll);
    }

    bool open(const char* locale, bool respect_case, char accent) {
        UErrorCode err = U_ZERO_ERROR;
        coll = ucol_open(locale, &err);
        if (U_FAILURE(err)) return false;
        // The strengths of a tailoring: accents ignored, primary (with a case level when case counts);
        // else secondary, or tertiary when case counts.
        const bool accents = accent == 'y' || accent == 'f';
        ucol_setAttribute(coll, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &err);
        ucol_setAttribute(coll, UCOL_STRENGTH,
                          accents ? (respect_case ? UCOL_TERTIARY : UCOL_SECONDARY) : UCOL_PRIMARY, &err);
        ucol_setAttribute(coll, UCOL_CASE_LEVEL, !accents && respect_case ? UCOL_ON : UCOL_OFF, &err);
        ucol_setAttribute(coll, UCOL_FRENCH_COLLATION, accent == 'f' ? UCOL_ON : UCOL_OFF, &err);
        if (U_FAILURE(err)) return false;
        case_level = !accents && respect_case;
        if (!accents) fast = weigh_ascii();
        return true;
    }

    // The primary weight of each ASCII character, ranked; characters that begin a contraction or
    // expand send a text holding them to ICU.
    bool weigh_ascii() {
        UErrorCode err = U_ZERO_ERROR;
        UCollator* primary = ucol_clone(coll, &err);
        if (U_FAILURE(err)) return false;
        ucol_setAttribute(primary, UCOL_CASE_LEVEL, UCOL_OFF, &err);
        std::vector<std::pair<std::string, int>> keys;
        uint8_t empty[64];
        const int32_t empty_len = ucol_getSortKey(primary, nullptr, 0, empty, sizeof empty);
        for (int c = 0; c < 128; ++c) {
            const UChar u = static_cast<UChar>(c);
            uint8_t key[64];
            const int32_t n = ucol_getSortKey(primary, &u, 1, key, sizeof key);
            if (n <= 0 || n > static_cast<int32_t>(sizeof key)) {
                ucol_close(primary);
                return false;
            }
            if (n == empty_len && memcmp(key, empty, size_t(n)) == 0) continue;  // ignored entirely
            keys.emplace_back(std::string(reinterpret_cast<char*>(key), size_t(n)), c);
        }
        USet* contractions = uset_openEmpty();
        USet* expansions = uset_openEmpty();
        ucol_getContractionsAndExpansions(primary, contractions, expansions, true, &err);
        ucol_close(primary);
        bool ok = U_SUCCESS(err);
        for (int32_t i = 0, n = uset_getItemCount(contractions); ok && i < n; ++i) {
            UChar s[64];
            UChar32 lo, hi;
            const int32_t len = uset_getItem(contractions, i, &lo, &hi, s, 64, &err);
            if (len > 0 && s[0] < 128) starts_contraction[s[0]] = true;
        }
        for (int c = 0; c < 128; ++c)
            if (uset_contains(expansions, c)) starts_contraction[c] = true;
        uset_close(contractions);
        uset_close(expansions);
        if (!ok) return false;
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        uint16_t rank = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i == 0 || keys[i].first != keys[i - 1].first) ++rank;
            weight[keys[i].second] = rank;
        }
        return true;
    }

    int compare(const unsigned char* a, size_t na, const unsigned char* b, size_t nb) const {
        if (fast) {
            const int r = compare_ascii(a, na, b, nb);
            if (r != kNotAscii) return r;
        }
        UErrorCode err = U_ZERO_ERROR;
        const UCollationResult r =
            ucol_strcollUTF8(coll, reinterpret_cast<const char*>(a), static_cast<int32_t>(na),
                             reinterpret_cast<const char*>(b), static_cast<int32_t>(nb), &err);
        return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
    }

    static constexpr int kNotAscii = 2;

    int compare_ascii(const unsigned char* a, size_t na, const unsigned char* b, size_t nb) const {
        size_t i = 0, j = 0;
        for (;;) {
            while (i < na && a[i] < 0x80 && !weight[a[i]] && !starts_contraction[a[i]]) ++i;
            while (j < nb && b[j] < 0x80 && !weight[b[j]] && !starts_contraction[b[j]]) ++j;
            if (i == na || j == nb) break;
            const unsigned char x = a[i], y = b[j];
            if (x >= 0x80 || y >= 0x80 || starts_contraction[x] || starts_contraction[y]) return kNotAscii;
            if (weight[x] != weight[y]) return weight[x] < weight[y] ? -1 : 1;
            ++i;
            ++j;
        }
        // What is left of the longer text must be ASCII for the table to decide.
        for (size_t k = i; k < na; ++k)
            if (a[k] >= 0x80 || starts_contraction[a[k]]) return kNotAscii;
        for (size_t k = j; k < nb; ++k)
            if (b[k] >= 0x80 || starts_contraction[b[k]]) return kNotAscii;
        if (i < na || j < nb) return i < na ? 1 : -1;
        if (!case_level) return 0;
        // Equal letters: the first that differs in case decides, lower case first.
        for (i = 0, j = 0;; ++i, ++j) {
            while (i < na && !weight[a[i]]) ++i;
            while (j < nb && !weight[b[j]]) ++j;
            if (i == na || j == nb) return 0;
            const bool ua = a[i] >= 'A' && a[i] <= 'Z', ub = b[j] >= 'A' && b[j] <= 'Z';
            if (ua != ub) return ua ? 1 : -1;
        }
    }
};

TextOrder::TextOrder() = default;
TextOrder::~TextOrder() = default;

std::unique_ptr<TextOrder> TextOrder::make(const std::string& collation, char accent, const Charset* set) {
    std::string label = collation.substr(0, collation.find('('));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    auto order = std::make_unique<TextOrder>();
    // FNV-1a of the rules' generation, the label, the accent choice, the set of the texts (but
    // UTF-8) and ICU's versions of the orders.
    std::string what = "text rules 2|" + label + "|" + std::string(1, accent ? accent : '-');
    if (set && set->form() != Charset::Utf8) what += "|" + set->name();
    if (set && set->single_byte()) order->one_byte_ = set;
    auto stamp = [&] {
        uint32_t h = 2166136261u;
        for (unsigned char c : what) h = (h ^ c) * 16777619u;
        order->stamp_ = static_cast<int32_t>(h | 1u);
    };
    for (const char* b : kBinary)
        if (iequals(label, b)) {
            stamp();
            return order;
        }
    const char* locale = "";
    for (const Label& l : kLanguages)
        if (iequals(label, l.name)) locale = l.locale;
    // The dictionary collations ignore accents, the accent collation weighs them; UCA takes the
    // database's choice (by default: accents count where case counts).
    char ignore = 'n', respect = 'n';
    if (iequals(label, "1252LT1ACC")) {
        ignore = respect = 'y';
    } else if (iequals(label, "UCA")) {
        ignore = accent ? accent : 'n';
        respect = accent ? accent : 'y';
    }
    order->folded_ = std::make_unique<Side>();
    order->kept_ = std::make_unique<Side>();
    if (!order->folded_->open(locale, false, ignore) || !order->kept_->open(locale, true, respect))
        return nullptr;
    order->accents_ = ignore != 'n';
    for (const Side* side : {order->folded_.get(), order->kept_.get()}) {
        UVersionInfo v;
        ucol_getVersion(side->coll, v);
        what.append(reinterpret_cast<const char*>(v), sizeof v);
    }
    stamp();
    return order;
}

int TextOrder::compare(bool fold, bool pad, const void* v1, int n1, const void* v2, int n2) const {
    const unsigned char* a = static_cast<const unsigned char*>(v1);
    const unsigned char* b = static_cast<const unsigned char*>(v2);
    if (one_byte_) {
        // The orders read UTF-8: a text of the database's set beyond ASCII is read as such first.
        const std::string_view x(static_cast<const char*>(v1), size_t(n1)),
            y(static_cast<const char*>(v2), size_t(n2));
        const bool wide_a = beyond_ascii(x), wide_b = beyond_ascii(y);
        if (wide_a || wide_b) {
            thread_local std::string a8, b8;
            if (wide_a) {
                a8.clear();
                convert_text(*one_byte_, utf8_charset(), x, &a8);
                a = reinterpret_cast<const unsigned char*>(a8.data());
                n1 = static_cast<int>(a8.size());
            }
            if (wide_b) {
                b8.clear();
                convert_text(*one_byte_, utf8_charset(), y, &b8);
                b = reinterpret_cast<const unsigned char*>(b8.data());
                n2 = static_cast<int>(b8.size());
            }
        }
    }
    return compare_utf8(fold, pad, a, n1, b, n2);
}

int TextOrder::compare_utf8(bool fold, bool pad, const unsigned char* a, int n1, const unsigned char* b,
                            int n2) const {
    if (!folded_) {
        if (fold)
            return pad ? compare_code_points<true, true>(a, a + n1, b, b + n2)
                       : compare_code_points<true, false>(a, a + n1, b, b + n2);
        if (pad) return compare_code_points<false, true>(a, a + n1, b, b + n2);
        const int r = memcmp(a, b, size_t(std::min(n1, n2)));
        return r ? r : (n1 > n2) - (n1 < n2);
    }
    const Side& side = fold ? *folded_ : *kept_;
    if (!pad) return side.compare(a, size_t(n1), b, size_t(n2));
    // Trailing blanks do not count; one blank stays on each so that a character that sorts before
    // the blank still sorts the longer value first.
    while (n1 > 0 && a[n1 - 1] == ' ') --n1;
    while (n2 > 0 && b[n2 - 1] == ' ') --n2;
    thread_local std::string x, y;
    x.assign(reinterpret_cast<const char*>(a), size_t(n1)).push_back(' ');
    y.assign(reinterpret_cast<const char*>(b), size_t(n2)).push_back(' ');
    return side.compare(reinterpret_cast<const unsigned char*>(x.data()), x.size(),
                        reinterpret_cast<const unsigned char*>(y.data()), y.size());
}

uint32_t TextOrder::like_char(uint32_t c, bool fold) const {
    if (fold) c = fold_text_char(c);
    if (accents_ || !folded_ || c < 0x80 || c > 0x10FFFF) return c;
    // Accents ignored: a letter matches as its base letter where the collation weighs them alike
    // (in Swedish, ö is a letter of its own).
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
    UChar d[8];
    const int32_t n = U_SUCCESS(err) ? unorm2_getDecomposition(nfd, static_cast<UChar32>(c), d, 8, &err) : -1;
    if (n <= 1 || U_FAILURE(err)) return c;
    UChar32 base;
    int32_t at = 0;
    U16_NEXT(d, at, n, base);
    UChar x[2], y[2];
    int32_t nx = 0, ny = 0;
    U16_APPEND_UNSAFE(x, nx, static_cast<UChar32>(c));
    U16_APPEND_UNSAFE(y, ny, base);
    const Side& side = fold ? *folded_ : *kept_;
    return ucol_strcoll(side.coll, x, nx, y, ny) == UCOL_EQUAL ? static_cast<uint32_t>(base) : c;
}

namespace {

using Held = std::shared_ptr<const TextOrder>;

template <bool kFold, bool kPad>
int collate(void* held, int n1, const void* v1, int n2, const void* v2) {
    return static_cast<const Held*>(held)->get()->compare(kFold, kPad, v1, n1, v2, n2);
}

// A national column's: its texts are UTF-8 whatever the database's set.
template <bool kFold, bool kPad>
int collate_national(void* held, int n1, const void* v1, int n2, const void* v2) {
    return static_cast<const Held*>(held)->get()->compare_national(kFold, kPad, v1, n1, v2, n2);
}

void drop(void* held) {
    delete static_cast<Held*>(held);
}

}  // namespace

int register_text_rules(sqlite3* db, std::shared_ptr<const TextOrder> order) {
    if (!order) order = std::make_shared<const TextOrder>();
    static const struct {
        const char* name;
        int (*fn)(void*, int, const void*, int, const void*);
    } kCollations[] = {
        {"kx_nocase", collate<true, false>},
        {"kx_padded", collate<false, true>},
        {"kx_nocase_padded", collate<true, true>},
        {"kx_text", collate<false, false>},
        {"kx_nnocase", collate_national<true, false>},
        {"kx_npadded", collate_national<false, true>},
        {"kx_nnocase_padded", collate_national<true, true>},
        {"kx_ntext", collate_national<false, false>},
    };
    int rc = SQLITE_OK;
    // Each collation holds the order; the last one replaced or closed frees it.
    for (const auto& c : kCollations) {
        if (rc != SQLITE_OK) break;
        Held* held = new Held(order);
        rc = sqlite3_create_collation_v2(db, c.name, SQLITE_UTF8, held, c.fn, drop);
        if (rc != SQLITE_OK) delete held;  // the engine frees it only when it took it
    }
    return rc;
}

namespace {

// The definition with each "COLLATE NOCASE" outside names, texts and comments naming `to` instead.
bool renamed_nocase(const std::string& sql, const char* to, std::string* out) {
    out->clear();
    bool changed = false;
    auto word_at = [&](size_t i, const char* w) {
        const size_t n = strlen(w);
        if (i + n > sql.size() || !iequals(sql.substr(i, n), w)) return false;
        return i + n == sql.size() || !(isalnum(static_cast<unsigned char>(sql[i + n])) || sql[i + n] == '_');
    };
    size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            size_t j = i + 1;
            for (;; ++j) {
                if (j >= sql.size()) break;
                if (sql[j] == close) {
                    if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
                        ++j;
                        continue;
                    }
                    break;
                }
            }
            j = std::min(j + 1, sql.size());
            out->append(sql, i, j - i);
            i = j;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const size_t j = std::min(sql.find('\n', i), sql.size());
            out->append(sql, i, j - i);
            i = j;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const size_t e = sql.find("*/", i + 2);
            const size_t j = e == std::string::npos ? sql.size() : e + 2;
            out->append(sql, i, j - i);
            i = j;
        } else if ((i == 0 || !(isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_')) &&
                   word_at(i, "COLLATE")) {
            size_t j = i + 7;
            while (j < sql.size() && isspace(static_cast<unsigned char>(sql[j]))) ++j;
            if (word_at(j, "NOCASE")) {
                out->append(sql, i, j - i);
                out->append(to);
                i = j + 6;
                changed = true;
            } else {
                out->append(sql, i, j - i);
                i = j;
            }
        } else {
            out->push_back(c);
            ++i;
        }
    }
    return changed;
}

int32_t read_int(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    int32_t v = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return v;
}

// Brings the file to the order's stamp inside one transaction (begun by the caller).
Outcome bring_keys_to(Connection& conn, const TextOrder& order, bool fold, bool padded) {
    sqlite3* db = conn.db;
    if (read_int(db, "PRAGMA SYS.user_version") == order.stamp()) return Outcome();
    // The engine's NOCASE, which older builds named on a case-insensitive database's columns.
    std::vector<std::pair<std::string, std::string>> renamed;  // rowid, new definition
    if (fold) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db,
                                    "SELECT rowid, tbl_name, sql FROM SYS.sqlite_schema WHERE sql LIKE "
                                    "'%NOCASE%'",
                                    -1, &st, nullptr);
        const char* to = padded ? "kx_nocase_padded" : "kx_nocase";
        while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const char* table = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
            if (!table || !sql || catalogue_table(table)) continue;
            std::string changed;
            if (renamed_nocase(sql, to, &changed))
                renamed.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), changed);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_OK) return engine_outcome(db, rc);
    }
    Outcome o;
    if (!renamed.empty()) {
        const int32_t version = read_int(db, "PRAGMA SYS.schema_version");
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
        o = exec_plain(db, "PRAGMA SYS.writable_schema = ON");
        for (const auto& [rowid, sql] : renamed) {
            if (o.sqlcode) break;
            sqlite3_stmt* st = nullptr;
            int rc = sqlite3_prepare_v2(db, "UPDATE SYS.sqlite_schema SET sql = ?1 WHERE rowid = ?2", -1, &st,
                                        nullptr);
            if (rc == SQLITE_OK) {
                sqlite3_bind_text(st, 1, sql.data(), static_cast<int>(sql.size()), SQLITE_STATIC);
                sqlite3_bind_text(st, 2, rowid.data(), static_cast<int>(rowid.size()), SQLITE_STATIC);
                rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
            }
            sqlite3_finalize(st);
            if (rc != SQLITE_OK) o = engine_outcome(db, rc);
        }
        if (o.sqlcode == 0)
            o = exec_plain(db,
                           ("PRAGMA SYS.schema_version = " + std::to_string(int64_t{version} + 1)).c_str());
        // The definitions are read again, within the transaction, before the keys are rebuilt.
        const Outcome reset = exec_plain(db, "PRAGMA SYS.writable_schema = RESET");
        if (o.sqlcode == 0) o = reset;
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    }
    for (const char* c : {"kx_nocase", "kx_padded", "kx_nocase_padded", "kx_text", "kx_nnocase", "kx_npadded",
                          "kx_nnocase_padded", "kx_ntext"})
        if (o.sqlcode == 0) o = exec_plain(db, (std::string("REINDEX ") + c).c_str());
    if (o.sqlcode == 0)
        o = exec_plain(db, ("PRAGMA SYS.user_version = " + std::to_string(order.stamp())).c_str());
    return o;
}

// Orders are made once for the process (a collator costs a few milliseconds to open) and shared:
// ICU's comparisons on one collator may run on many threads.
std::shared_ptr<const TextOrder> shared_order(const std::string& collation, char accent, const Charset* set) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const TextOrder>> made;
    const std::string key =
        std::string(1, accent ? accent : '-') + (set ? set->name() : std::string()) + "|" + collation;
    std::lock_guard<std::mutex> guard(lock);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    std::shared_ptr<const TextOrder> order = TextOrder::make(collation, accent, set);
    if (order) made.emplace(key, order);
    return order;
}

// Whether a user's definition names the engine's NOCASE, as older builds named it on a
// case-insensitive database's character columns.
bool names_nocase(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    bool named = false;
    if (sqlite3_prepare_v2(db, "SELECT tbl_name FROM SYS.sqlite_schema WHERE sql LIKE '%nocase%'", -1, &st,
                           nullptr) != SQLITE_OK)
        return true;
    while (!named && sqlite3_step(st) == SQLITE_ROW) {
        const char* table = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        named = table && !catalogue_table(table);
    }
    sqlite3_finalize(st);
    return named;
}

}  // namespace

int32_t text_rules_stamp(const std::string& collation, char accent, const Charset* set) {
    const std::shared_ptr<const TextOrder> order = shared_order(collation, accent, set);
    return order ? order->stamp() : 0;
}

Outcome settle_text_rules(Connection& conn, bool read_only) {
    const Value label = database_property(conn, "Collation");
    if (label.kind == Value::Null) return Outcome();  // no description of its own: code points
    const Value accent = database_property(conn, "AccentSensitive");
    const std::string a = accent.kind == Value::Null ? std::string() : accent.as_text();
    std::shared_ptr<const TextOrder> order = shared_order(label.as_text(),
                                                          a.empty()       ? 0
                                                          : a == "On"     ? 'y'
                                                          : a == "French" ? 'f'
                                                                          : 'n',
                                                          conn.db_set);
    if (!order) {
        Outcome o;
        o.sqlcode = SQLE_ERROR;
        o.text = "The database's collation " + label.as_text() + " cannot be set up";
        return o;
    }
    int rc = register_text_rules(conn.db, order);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    conn.text_order = order;
    if (read_only || sqlite3_db_readonly(conn.db, "SYS") == 1) return Outcome();
    // A file the server made carries the stamp of its order from the start; one without a stamp
    // (made by another writer) has keys of this order unless an older build named NOCASE in it.
    const bool fold = text_case(conn) == sql::PrintContext::Case::Insensitive;
    const int32_t stamp = read_int(conn.db, "PRAGMA SYS.user_version");
    if (stamp == order->stamp() || (stamp == 0 && !(fold && names_nocase(conn.db)))) return Outcome();
    // Never waited for: while another connection writes, this one opens as the file stands (what
    // needs bringing over is brought by the connection that holds the file, or by the next one).
    sqlite3_busy_timeout(conn.db, 0);
    Outcome o = exec_plain(conn.db, "BEGIN IMMEDIATE");
    sqlite3_busy_timeout(conn.db, 10000);
    if (o.sqlcode) return Outcome();
    o = bring_keys_to(conn, *order, fold, conn.blank_padding);
    if (o.sqlcode == 0) return exec_plain(conn.db, "COMMIT");
    exec_plain(conn.db, "ROLLBACK");
    exec_plain(conn.db, "PRAGMA SYS.writable_schema = RESET");
    if (o.sqlcode == SQLE_INDEX_NOT_UNIQUE || o.sqlcode == SQLE_PRIMARY_KEY_NOT_UNIQUE)
        o.text = "The database's values clash under its collation " + label.as_text() + " (" + o.text +
                 "): the file is left as it was; a read-only connection reads it";
    return o;
}

uint32_t fold_text_char(uint32_t c) {
    if (c < 0x80) return fold_ascii(c);
    if (c > 0x10FFFF) return c;
    return static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace esqlrt
