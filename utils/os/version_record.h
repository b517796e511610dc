// Embedded version records: a marker followed by key=value texts that every library and
// executable of the product carries. Read from any file, parsed, searched, erased in place.
// The library carries its own record (the build fills it from the one set of version texts).
// All functions may run in any thread; a parsed record is thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr unsigned VERSION_RECORD_MAX_ENTRIES = 100;
constexpr unsigned VERSION_RECORD_MAX_EXTENSIONS = 32;
constexpr size_t VERSION_RECORD_BODY_SIZE = 4096;

// A parsed record. Texts point into `body`, where each "=" has been replaced by a zero byte.
struct tc {
    struct an_entry {
        char* key;
        char* equals;  // null for an erased entry
        char* value;
    };
    struct an_extension {
        char* item;  // the item's name character inside the EXTENSIONS value
        uint32_t length;
        unsigned char* data;
    };
    uint32_t count;
    an_entry entries[VERSION_RECORD_MAX_ENTRIES];
    uint32_t ext_count;
    an_extension ext[VERSION_RECORD_MAX_EXTENSIONS];
    int64_t offset;           // file offset of the body
    uint32_t bytes_read;      // body bytes copied
    uint32_t total_length;    // body start to the end of the extension data
    unsigned char* ext_data;  // just after the entry list
    char body[VERSION_RECORD_BODY_SIZE];
};

// 1 when a record was found and parsed (record filled), else 0. follow_links 0 refuses a
// symbolic link.
int __Get_dbversion_info(const char* path, tc* record, int follow_links);
// Index of the entry whose key equals key (ASCII case ignored), or -1.
int __Find_arg_index(const tc* record, const char* key);
const char* __Find_arg(const tc* record, const char* key);  // value, or null
// The value; else fallback when not null; else the key itself. A null record gives fallback.
const char* __Find_arg_safe(const tc* record, const char* key, const char* fallback);
// Index of the first extension item named by key's first character, or -1.
int __Find_ext_index(const tc* record, const char* key);
// Copies a record, rebasing every pointer into the copy's own body.
void __Clone_dbversion_info(const tc* source, tc* target);
// Erases the entry key (bytes 0x01) and the extension items named by the characters of items
// (name "?", data zeroed) in the file the record came from. 1 on success or nothing to do.
int __Zap_dbversion_info(const char* path, const tc* record, const char* key, const char* items);

// The four numbers of VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH and BUILD_NUMBER (links
// followed). 1, or 0 with the outputs untouched when any is missing.
int GetOTYUnixVer(const char* path, int* major, int* minor, int* patch, int* build);

class TYFileVersion {
  public:
    TYFileVersion() = default;
    void set(int major, int minor, int patch, int build);
    // "%i.%i.%i.%i" (decimal, 0 octal, 0x hexadecimal); all four or 0 and nothing changed.
    int set(const char* text);
    int set_from_file(const char* path);
    const char* as_string();

    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    int32_t build = 0;

  private:
    char text_[32] = {};
};

// The tool return code for the SQL error code of a failed connect.
int MapConnectError(int sqlcode);

// The library's own version texts (from the build's single source).
const char* ut_library_version_text();  // "major.minor.patch.build"
// The library's own embedded record (marker included) and its size; keeps it in every link.
const unsigned char* ut_own_version_record(size_t* size);
