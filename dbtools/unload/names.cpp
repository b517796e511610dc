/*
 * Finds what the old and new databases, their logs and servers are called, and which character set
 * and collation the old one has, by asking the server and caching the names. init comes first:
 * unless the rebuild is in place, it overwrites the cached old names with those chosen for the new
 * database, and get_name falls back to them. Collation extraction joins the SYSCOLLATION row with
 * the character set into a hexadecimal definition, which IsCatalogueCollation rebuilds from the
 * catalogue and compares. Cached names are released with DBFree, but the character set, collation
 * and path results with ut_free.
 */
#include "dbtools/unload/names.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "dbtools/unload/probes.h"
#include "dbtools/unload/text_utils.h"
#include "esqlrt.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/catalogue/custom_collation_info.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// The copy comes from DBAlloc because the name packs release their entries with DBFree. It is null
// when the allocation fails; text itself must not be null.
char* db_strdup(const char* text) {
    size_t n = strlen(text) + 1;
    char* p = static_cast<char*>(DBAlloc(n));
    if (p) memcpy(p, text, n);
    return p;
}

// Falls back to UTF-8 when the set is unknown or has no IANA label, so convert has a label to pass
// on.
const char* os_label(const CharsetInfo* cs) {
    const char* l = cs ? CharsetInfo::safe_label(cs, CSLABEL_IANA) : nullptr;
    return l ? l : "UTF-8";
}

// The connection's and the system's sets name one set: no round trip through the server.
bool same_charset(a_cursor_state* s, const CharsetInfo* os) {
    char conn[51] = {};
    if (!GetConnCharset(s, conn, sizeof conn) || !conn[0]) return true;
    // A connection without conversion (a rebuild's) passes the bytes as they are.
    if (ut_stricmp(conn, "NONE") == 0) return true;
    // Catalogue entries are compared rather than labels, so two labels of one set, such as cp1252
    // and windows-1252, count as equal.
    return UTLocale::GetCharsetInfoFromLabel(conn, CSLABEL_ANY) == os;
}

// text converted between the system's set and the connection's, in either direction.
char* convert(an_unload_info* run, const char* text, bool to_os) {
    a_cursor_state* s = run->old_conn;
    const CharsetInfo* os = UTLocale::FindOSCharset(1);
    // Without a connection nothing can convert, so the text is copied unchanged; the caller still
    // gets a string of its own to free.
    if (!s || same_charset(s, os)) return db_strdup(text);
    char conn[51] = {};
    GetConnCharset(s, conn, sizeof conn);
    const char* from = to_os ? conn : os_label(os);
    const char* to = to_os ? os_label(os) : conn;
    // The target label goes before the source label here.
    return CharSetConvert(s, text, static_cast<int>(strlen(text)), to, from);
}

// Drops the directory as well as the extension: "/data/new.db" gives "new".
std::string base_name(const char* path) {
    char buf[4096];
    GetFilenameNoExtension(nullptr, path, buf, sizeof buf);
    return buf;
}

// Accepts both cases, so 'b' and 'B' give 11. Anything else, the terminator included, gives -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A null text is converted as an empty one, so null in the result does not stand for null in the
// input.
char* UnloadToOSCharset(an_unload_info* run, const char* text) {
    return convert(run, text ? text : "", true);
}

char* OSToUnloadCharset(an_unload_info* run, const char* text) {
    return convert(run, text ? text : "", false);
}

dbunload_names::~dbunload_names() {
    // get_name and preset give every slot a string of its own, so each entry can be freed
    // separately.
    NamePack* packs[] = {&db_name, &server_name, &mirror_name, &log_name, &file};
    for (NamePack* p : packs)
        for (char*& n : p->names) {
            DBFree(n);
            n = nullptr;
        }
}

// Frees the old entries before copying, so os_text must not point into this pack, and pointers
// that get_name returned for these entries end here.
void dbunload_names::preset(NamePack* pack, const char* os_text) {
    DBFree(pack->names[1]);
    DBFree(pack->names[0]);
    pack->names[1] = db_strdup(os_text);
    pack->names[0] = convert(run_, os_text, false);
}

void dbunload_names::init(an_unload_info* run) {
    // Later calls do nothing, even for another run; a different run or changed options need a new
    // object.
    if (initialised_) return;
    initialised_ = true;
    run_ = run;
    os_charset_ = UTLocale::FindOSCharset(1);
    // In place, the old names stay as the server reports them, and get_name derives the new ones
    // from them.
    if (run->flags & UNLOAD_IN_PLACE) return;
    // This must precede gen_log_names, which takes the base of the log names from the file entry.
    if (run->db->reload_database_file) preset(&file, run->db->reload_database_file);
    gen_log_names();
}

// Tries the cached slot, then the new server, then the old name. The pack owns the result, so
// callers must not free it.
const char* dbunload_names::get_name(a_name_charset cs, unsigned int new_db, const char* property,
                                     NamePack* pack, a_property_id kind) {
    // The old names take slots 0 and 1 and the new ones 2 and 3, the odd slot being in the
    // system's set: a new name for a message is slot 3.
    const int slot = (new_db ? 2 : 0) + (cs == NAME_OS_CHARSET ? 1 : 0);
    if (pack->names[slot]) return pack->names[slot];
    // A database that exists already is named by its own server, once connected.
    if (new_db && run_ && !(run_->flags & UNLOAD_IN_PLACE) && !run_->db->reload_database_file &&
        run_->db->reload_connect_string && run_->new_conn) {
        pack->names[slot] = GetDBProperty(run_->new_conn, kind, property,
                                          cs == NAME_OS_CHARSET ? os_charset_ : nullptr, nullptr);
        if (pack->names[slot]) return pack->names[slot];
    }
    char*& old = pack->names[cs == NAME_OS_CHARSET ? 1 : 0];
    if (!old && run_ && run_->old_conn)
        old = GetDBProperty(run_->old_conn, kind, property, cs == NAME_OS_CHARSET ? os_charset_ : nullptr,
                            nullptr);
    // An in-place rebuild writes next to the original, so the new name is the old one plus a
    // letter: "/data/db.log" becomes "/data/db.logR".
    if (new_db && old && run_ && (run_->flags & UNLOAD_IN_PLACE)) {
        size_t n = strlen(old);
        char* r = static_cast<char*>(DBAlloc(n + 2));
        if (!r) return nullptr;
        memcpy(r, old, n);
        r[n] = 'R';
        r[n + 1] = '\0';
        pack->names[slot] = r;
        return r;
    }
    // The old name is returned without filling the new slot. That avoids freeing it twice, and
    // lets a later call still ask the new server once it is connected.
    return old;
}

void dbunload_names::gen_log_names() {
    const char* old_log = LogName(NAME_OS_CHARSET, 0);
    // A database without a log gets no log names, and so no mirror name either.
    if (!old_log || !old_log[0]) return;
    const bool has_mirror = [&] {
        const char* m = LogMirrorName(NAME_OS_CHARSET, 0);
        return m && m[0];
    }();
    // After init has preset the file, this old entry already holds the new database's path.
    const char* db_file = File(NAME_OS_CHARSET, 0);
    std::string base = base_name(db_file ? db_file : "");
    std::string log;
    if (run_->db->reload_log_file) {
        log = run_->db->reload_log_file;
        // Only a name without an extension gets one: "x" becomes "x.log", while "x.trn" stays.
        if (!FindExtensionSeparator(nullptr, log.c_str())) log += ".log";
    } else {
        log = base + ".log";
    }
    preset(&log_name, log.c_str());
    // The mirror follows the database's base name even when the log was named explicitly.
    if (has_mirror) preset(&mirror_name, (base + ".mlg").c_str());
}

// Tries the Charset property, then the collation mapping table, then the digits that begin the
// collation label. derived can be 1 even when the result is null, so callers must test both.
char* ExtractUnloadCharset(an_unload_info* run, const char* collation_label, unsigned int& derived) {
    derived = 0;
    a_cursor_state* s = run->old_conn;
    char* prop = GetDBProperty(s, PROPERTY_DB, "Charset", nullptr, nullptr);
    if (prop) {
        if (prop[0] && UTLocale::GetCharsetInfoFromLabel(prop, CSLABEL_ANY)) {
            // The property came from DBAlloc, but callers release the result with ut_free, so it
            // is copied across allocators.
            char* copy = ut_strdup(prop);
            DBFree(prop);
            return copy;
        }
        DBFree(prop);
        if (TableExists(run, "SYS", "SYSCOLLATIONMAPPINGS")) {
            char* mapped = nullptr;
            OpenCursor(s, CURSOR_COLLATIONMAPPINGS, "SELECT cs_label from SYS.SYSCOLLATIONMAPPINGS", 0);
            if (NextRow(s, CURSOR_COLLATIONMAPPINGS)) {
                const char* v = NullField(s, CURSOR_COLLATIONMAPPINGS, 0);
                if (v && v[0]) mapped = ut_strdup(v);
            }
            CloseCursor(s, CURSOR_COLLATIONMAPPINGS);
            derived = 1;
            if (mapped) return mapped;
        }
        derived = 1;
    }
    char* coll_prop = nullptr;
    const char* label = collation_label;
    // Only a label fetched here is owned and freed below; the caller's is borrowed.
    if (!label) label = coll_prop = GetDBProperty(s, PROPERTY_DB, "Collation", nullptr, nullptr);
    char* result = nullptr;
    if (label && strlen(label) >= 3 && ascii::is_digit(label[0]) && ascii::is_digit(label[1]) &&
        ascii::is_digit(label[2])) {
        // The leading digits are taken as a code page: "1252LATIN1" gives "cp1252". "999XYZ" gives
        // "cp999", which the catalogue lacks, so the result stays null.
        std::string candidate = "cp";
        for (const char* p = label; ascii::is_digit(*p); ++p) candidate += *p;
        if (UTLocale::GetCharsetInfoFromLabel(candidate.c_str(), CSLABEL_ANY))
            result = ut_strdup(candidate.c_str());
        derived = 1;
    }
    DBFree(coll_prop);
    return result;
}

char* get_custom_collation_defn_hex(const a_custom_collation_info& info) {
    a_dynb b{};
    {
        DynbOStream out(&b);
        out.put("0x", 2);
        ToHexOStream hex(&out);
        // A failed serialisation or a failed append to the buffer both give null rather than a
        // shortened definition.
        if (!info.serialize(hex) || out.eof) {
            dynb_fini(&b);
            return nullptr;
        }
    }
    if (!dynb_appchr(&b, '\0')) {
        dynb_fini(&b);
        return nullptr;
    }
    return dynb_steal(&b);
}

bool IsCatalogueCollation(const char* label, const char* definition_hex) {
    const CollationInfo* row = label ? UTLocale::GetCollationInfoFromLabel(label) : nullptr;
    a_packed_collation_order order;
    if (!row || row->is_custom() || !definition_hex || !row->dbinit__get_packed_legacy_collation(&order))
        return false;
    // The definition's character set label, read where the record keeps it.
    const size_t at = 2 + 2 * (2 + offsetof(a_custom_collation_info, charset_label));
    const size_t width = sizeof(a_custom_collation_info::charset_label);
    // The offset counts "0x", then two digits for each byte of the two-byte version and of the
    // fields before the label. The length test keeps the digit reads below inside the string.
    if (strncmp(definition_hex, "0x", 2) != 0 || strlen(definition_hex) < at + 2 * width) return false;
    char charset[sizeof(a_custom_collation_info::charset_label)] = {};
    // Stops one byte short of the field, so the label stays terminated even when it fills it.
    for (size_t i = 0; i + 1 < width; ++i) {
        const int high = hex_digit(definition_hex[at + 2 * i]),
                  low = hex_digit(definition_hex[at + 2 * i + 1]);
        if (high < 0 || low < 0) return false;
        charset[i] = static_cast<char>(high * 16 + low);
        if (!charset[i]) break;
    }
    if (!row->_charset || UTLocale::GetCharsetInfoFromLabel(charset, CSLABEL_ANY) != row->_charset)
        return false;
    char description[sizeof(a_custom_collation_info::description)] = {};
    row->get_description(OSLangString, description, sizeof description);
    a_custom_collation_info info;
    // The label is used as the definition spells it; a set named by another label would otherwise
    // differ in the text comparison.
    info.set(row->_label, description, &order, charset);
    char* own = get_custom_collation_defn_hex(info);
    const bool same = own && strcmp(own, definition_hex) == 0;
    ut_free(own);
    return same;
}

// Returns 0 when the table, its row, one of the three columns or the definition cannot be had.
// label is filled only when definition_hex is asked for too.
int ExtractUnloadCollation(an_unload_info* run, char** definition_hex, char** label) {
    if (!TableExists(run, "SYS", "SYSCOLLATION")) return 0;
    a_cursor_state* s = run->old_conn;
    std::string coll_label, name, order;
    bool complete = false;
    OpenCursor(s, CURSOR_COLLATION,
               "SELECT collation_label, collation_name, collation_order from SYS.SYSCOLLATION", 0);
    if (NextRow(s, CURSOR_COLLATION)) {
        const char* l = NullField(s, CURSOR_COLLATION, 0);
        const char* n = NullField(s, CURSOR_COLLATION, 1);
        const void* o = IsNullField(s, CURSOR_COLLATION, 2) ? nullptr : VCField(s, CURSOR_COLLATION, 2);
        if (l && n && o) {
            // The field starts with a two-byte length; the bytes after it may contain zeros, so
            // they are copied by count.
            uint16_t len;
            memcpy(&len, o, 2);
            coll_label = l;
            name = n;
            order.assign(static_cast<const char*>(o) + 2, len);
            complete = true;
        }
    }
    CloseCursor(s, CURSOR_COLLATION);
    if (!complete) return 0;
    unsigned int derived = 0;
    char* charset = ExtractUnloadCharset(run, coll_label.c_str(), derived);
    if (definition_hex) {
        a_custom_collation_info info;
        // info.set takes a whole packed order, so a shorter column is padded with zeros and a
        // longer one cut.
        order.resize(sizeof info.packed, '\0');
        info.set(coll_label.c_str(), name.c_str(), order.data(), charset ? charset : "");
        *definition_hex = get_custom_collation_defn_hex(info);
        if (!*definition_hex) {
            ut_free(charset);
            return 0;
        }
        if (label) *label = ut_strdup(coll_label.c_str());
    }
    // Ownership passes to the run only for a derived set, and only if the run has none yet;
    // otherwise the copy is freed.
    if (charset && derived && !run->unload_charset) {
        run->unload_charset = charset;
    } else {
        ut_free(charset);
    }
    return 1;
}

char* GetFullyQualifiedFileName(an_unload_info* run, const char* name) {
    if (!name) return nullptr;
    // Any separator counts as placed, so the relative "sub/x.kx" is left alone.
    if (FindLastPathSeparator(nullptr, name, 0)) return ut_strdup(name);
    const char* db = run->names ? run->names->File(NAME_OS_CHARSET, 1) : nullptr;
    std::string dir;
    if (db) {
        const char* sep = FindLastPathSeparator(nullptr, db, 0);
        // The extra one keeps the separator: "/data/new.db" gives "/data/". Without a known
        // directory the bare name is returned.
        if (sep) dir.assign(db, static_cast<size_t>(sep - db) + 1);
    }
    return ut_strdup((dir + name).c_str());
}

// The result is borrowed from the options or a constant, so it must not be freed.
const char* GetMs_filename(an_unload_info* run) {
    return run->db->new_kx_main_file ? run->db->new_kx_main_file : "new_main_store.kx";
}
