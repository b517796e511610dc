// INI files: "[section]" lines followed by "key=value" lines, read and written through one
// class family. An object keeps a cache of all sections, refreshed when the file changes,
// hands out copies of sections and writes the whole cache back when a section is written or
// deleted. Files may be stored scrambled (utils/config/ini_scramble.h); reading unscrambles.
//
// Safety of the file:
// - Writers lock the file before they read it, so a write never goes out from a stale cache.
// - A write-back goes to a new file in the same directory (O_EXCL, 0600 or the old file's
//   permissions), is flushed to disk, and is then renamed over the old file: a crash, a full
//   disk or a failed write leaves the old file whole. A process that waited for the lock
//   notices that the file it locked was replaced and locks the new one.
// - New INI files are created 0600 (they may hold passwords).
// - A read cut short (memory, I/O) leaves the cache invalid: reads find nothing and writes
//   are refused, never a file written back with sections missing.
//
// c_cfg_inifile is thread-compatible; c_odbc_inifile is thread-safe (its mutex serialises
// opens, reads, writes and close).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "osthreads.h"
#include "utils/config/ini_scramble.h"
#include "utils/containers/list_base.h"

class c_cfg_section;
class c_cfg_name_list;

// ---- Entries, names, sections -------------------------------------------------------------

class c_cfg_entry : public c_utils_link {
  public:
    c_cfg_entry() = default;
    ~c_cfg_entry() override;  // wipes the value (it may be a password)
    // Both keys exist and are equal, ASCII case ignored.
    bool equal(const char* key) const;
    char* key = nullptr;
    char* value = nullptr;
};

class c_cfg_name : public c_utils_link {
  public:
    c_cfg_name() = default;
    ~c_cfg_name() override;
    char* name = nullptr;
};

class c_cfg_entry_list : public c_utils_list_base {
  public:
    c_cfg_entry* first_entry() const { return static_cast<c_cfg_entry*>(first()); }
    c_cfg_entry* next_entry(const c_cfg_entry* e) const { return static_cast<c_cfg_entry*>(next(e)); }
    void clear();  // deletes every entry
};

class c_cfg_name_list : public c_utils_list_base {
  public:
    ~c_cfg_name_list() override;  // deletes its names
    c_cfg_name* first_name() const { return static_cast<c_cfg_name*>(first()); }
    c_cfg_name* next_name(const c_cfg_name* n) const { return static_cast<c_cfg_name*>(next(n)); }
};

class c_cfg_section_base : public c_cfg_entry_list {
  public:
    c_cfg_section_base() = default;
    ~c_cfg_section_base() override;  // deletes its entries and name
    char* name = nullptr;
};

class c_cfg_section : public c_cfg_section_base {
  public:
    // Check name-copy success with get_name() when name is not null.
    explicit c_cfg_section(const char* name = nullptr);
    // The section's own text of the first entry with that key (ASCII case ignored), or null.
    const char* get_value(const char* key) const;
    // Replaces the first entry's value, or appends an entry. False when memory is short.
    bool set_value(const char* key, const char* value);
    bool set_value(const char* key, uint32_t number);
    void delete_entry(const char* key);
    // Every key followed by a terminator, then one more terminator (ut_free); null on no memory.
    char* get_options() const;
    c_cfg_section* clone() const;  // deep copy, null when memory is short
    const char* get_name() const { return name; }
    bool set_name(const char* text);
    // Bytes of the section as written: name + 3, key + value + 2 per entry, + 1.
    size_t get_size_in_file() const;
    c_cfg_entry* find(const char* key) const;
};

// ---- The abstract interface and the file layer ----------------------------------------------

class c_cfg {
  public:
    virtual ~c_cfg() = default;
    virtual bool open() = 0;
    virtual bool open_read_only() = 0;
    virtual c_cfg_section* read_section(const char* name) = 0;
    virtual void delete_section_object(c_cfg_section* section) = 0;
    virtual bool write_section(c_cfg_section* section) = 0;
    virtual c_cfg_name_list* list_sections() = 0;
    virtual bool delete_section(const char* name) = 0;
    virtual void close() = 0;
    virtual const char* full_filename() = 0;
};

class c_cfg_fileops {
  public:
    c_cfg_fileops() = default;
    virtual ~c_cfg_fileops();  // closes the file
    c_cfg_fileops(const c_cfg_fileops&) = delete;
    c_cfg_fileops& operator=(const c_cfg_fileops&) = delete;

    // Hooks over the whole file text, in place, after reading and before writing.
    virtual bool massage_outbound_data(void* data, unsigned long length);
    virtual bool massage_inbound_data(void* data, unsigned long length);

    bool cfg_open(const char* name, int flags, mode_t mode);
    bool cfg_openex(const char* name, int flags, int share, mode_t mode);
    int cfg_close();
    int64_t cfg_lseek(int64_t offset, int whence);
    int32_t cfg_read(void* buffer, size_t n);
    int32_t cfg_write(const void* buffer, size_t n);
    int64_t cfg_tell();
    int cfg_fstat(struct a_posix_statbuf* st);
    int cfg_ftruncate(int64_t length);
    int cfg_lockf(int command, int64_t length);
    void file_truncate(int64_t length);
    bool file_memcpy(int64_t to, int64_t from, size_t n);
    bool file_strcpy(int64_t to, int64_t from);

    // The whole file as text (plain after unscrambling), ut_free'd by the caller (wipe it
    // first when it may hold secrets); null with *length 0 for an empty or unreadable file.
    char* read_file(uint32_t* length);
    an_ini_file_encrypted_flag isFileEncrypted();

    static char* trim_space(char* text);
    static bool find_value(char* line, char** key, char** value);
    static char* section_name(char* line);

    int fd_ = -1;
    int flags_ = 0;
    uint32_t file_length_ = 0;
    an_ini_file_encrypted_flag encrypted_ = INI_FILE_REJECTED;
};

// How a name that is not a full path is looked for: 2 the product search and placement only;
// 0 and 1 the ini-file search and placement first (flags 0 and 1).
enum e_cfg_ds_dir : unsigned { e_cfg_ds_dir_0 = 0, e_cfg_ds_dir_1 = 1, e_cfg_ds_dir_product = 2 };

class c_cfg_inifile_base : public c_cfg, public c_cfg_fileops {
  public:
    c_cfg_inifile_base(const char* name, unsigned no_search, unsigned max_sections, unsigned locate,
                       e_cfg_ds_dir dir, unsigned reserved, unsigned write_scrambled, char comment);
    ~c_cfg_inifile_base() override;

    bool open() override;
    bool open_read_only() override;
    bool open_no_create();
    bool open_truncate();
    // Up to tries attempts a second apart, locking without waiting; give_up_when_missing stops
    // after an attempt that failed because the file does not exist.
    bool open_retry(unsigned tries, bool give_up_when_missing);
    bool open_read_only_retry(unsigned tries, bool give_up_when_missing);
    bool open_no_create_retry(unsigned tries);
    bool open_truncate_retry(unsigned tries);

    c_cfg_section* read_section(const char* name) override;
    void delete_section_object(c_cfg_section* section) override;
    bool write_section(c_cfg_section* section) override;
    c_cfg_name_list* list_sections() override;
    bool delete_section(const char* name) override;
    void close() override;
    const char* full_filename() override { return filename_; }

    virtual void mutexGet() {}
    virtual void mutexGive() {}

    bool set_filename(const char* name, unsigned no_search, unsigned locate, e_cfg_ds_dir dir);
    bool cache_valid() const { return cache_valid_ != 0; }
    uint32_t section_count() const { return section_count_; }

  protected:
    enum a_lock_kind { kNoLock, kLockf, kShareLock };
    bool do_open(int flags, a_lock_kind lock, int share);
    bool open_retrying(unsigned tries, bool give_up_when_missing, int flags, int share);
    void cache_init();
    void validate_cache();
    bool fill_cache();
    void clear_cache();
    bool write_cache();  // the caller holds the mutex
    void remove_sections(const char* name, bool* removed);

    char* filename_ = nullptr;
    c_utils_list_base cache_;
    uint32_t section_count_ = 0;
    int64_t mtime_ = 0;
    uint64_t ino_ = 0;  // with the size: a replaced or rewritten file within one second is noticed
    int64_t size_ = -1;
    uint32_t cache_valid_ = 0;
    uint32_t max_sections_ = 0;
    uint32_t write_scrambled_ = 0;
    char comment_ = 0;
    a_lock_kind lock_ = kNoLock;
};

class c_cfg_inifile : public c_cfg_inifile_base {
  public:
    using c_cfg_inifile_base::c_cfg_inifile_base;
};

class c_odbc_inifile : public c_cfg_inifile {
  public:
    c_odbc_inifile(const char* name, unsigned no_search, unsigned max_sections, unsigned locate,
                   e_cfg_ds_dir dir, unsigned reserved, unsigned write_scrambled, char comment);
    ~c_odbc_inifile() override;
    void mutexGet() override;
    void mutexGive() override;

  private:
    a_ut_safe_pthread_mutex_t mutex_ = nullptr;
};

// Test seam: the pause between attempts of the retrying opens (null: one second).
void ini_set_retry_sleep(void (*sleep_fn)());
