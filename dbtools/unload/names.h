// The file and server names of the old and the new database, each in the database's character
// set (for SQL) and the operating system's (for files and messages); the character set and
// collation of the unloaded database; bare file names placed beside the new database.
// Thread-compatible: one object per run.
#pragma once
#include "dbtools/unload/unload_info.h"

struct CharsetInfo;
struct a_custom_collation_info;

enum a_name_charset { NAME_DB_CHARSET = 0, NAME_OS_CHARSET = 1 };

class dbunload_names {
  public:
    // Old database in the database's set, in the system's; new database in each. From DBAlloc.
    struct NamePack {
        char* names[4] = {nullptr, nullptr, nullptr, nullptr};
    };

    dbunload_names() = default;
    ~dbunload_names();
    dbunload_names(const dbunload_names&) = delete;
    dbunload_names& operator=(const dbunload_names&) = delete;

    void init(an_unload_info* run);
    const char* get_name(a_name_charset cs, unsigned int new_db, const char* property, NamePack* pack,
                         a_property_id kind);
    void gen_log_names();

    const char* File(a_name_charset cs, unsigned int new_db) {
        return get_name(cs, new_db, "File", &file, PROPERTY_DB);
    }
    const char* LogName(a_name_charset cs, unsigned int new_db) {
        return get_name(cs, new_db, "LogName", &log_name, PROPERTY_DB);
    }
    const char* LogMirrorName(a_name_charset cs, unsigned int new_db) {
        return get_name(cs, new_db, "LogMirrorName", &mirror_name, PROPERTY_DB);
    }
    const char* ServerName(a_name_charset cs, unsigned int new_db) {
        return get_name(cs, new_db, "Name", &server_name, PROPERTY_SERVER);
    }
    const char* DatabaseName(a_name_charset cs, unsigned int new_db) {
        return get_name(cs, new_db, "Name", &db_name, PROPERTY_DB);
    }

    NamePack file, log_name, mirror_name, server_name, db_name;

  private:
    // Sets both old entries of pack to the system-set text.
    void preset(NamePack* pack, const char* os_text);

    an_unload_info* run_ = nullptr;
    const CharsetInfo* os_charset_ = nullptr;
    bool initialised_ = false;
};

// A copy (DBAlloc) of a text of the unload connection's character set in the system's, or null.
char* UnloadToOSCharset(an_unload_info* run, const char* text);
// The other way: a caller's text of the system's character set in the unload connection's.
char* OSToUnloadCharset(an_unload_info* run, const char* text);

char* ExtractUnloadCharset(an_unload_info* run, const char* collation_label, unsigned int& derived);
int ExtractUnloadCollation(an_unload_info* run, char** definition_hex, char** label);
// "0x" and two lower-case digits per byte of the record's serialised form; ut_free.
char* get_custom_collation_defn_hex(const a_custom_collation_info& info);
// True when the label names a legacy collation of the catalogue whose own order, description and
// character set give exactly this definition (the character set named by any of its labels).
bool IsCatalogueCollation(const char* label, const char* definition_hex);
// A bare name placed in the directory of the new database file; other names copied. ut_free.
char* GetFullyQualifiedFileName(an_unload_info* run, const char* name);
const char* GetMs_filename(an_unload_info* run);
