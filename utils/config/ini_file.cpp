/*
 * Reads INI files into a cache of sections and rewrites them whole, for use by several threads and
 * processes. Opening goes through do_open, which takes the lock and fills the cache by way of
 * cache_init, fill_cache and read_whole. Readers get clones of cached sections. A change is made
 * in the cache first; write_cache then writes all of it to a new file beside the old one and
 * renames it into place. The object's mutex guards the cache and descriptor between threads, and a
 * lock on the descriptor works between processes. A file must be open before its sections can be
 * read or written.
 */
#include "utils/config/ini_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/os/prodfile.h"
#include "utils/text/numtext.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_mutex.h"
#include "utils/wipe.h"

namespace {

// INI files are small; anything larger is not one (and would not fit a 32-bit length).
constexpr int64_t kMaxFile = 256 << 20;

// Tests the six characters directly, so the result does not depend on the locale and a negative
// char does no harm.
bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void default_sleep() {
    sleep(1);
}
// Atomic, so the function can be swapped while another thread is in open_retrying.
std::atomic<void (*)()> g_retry_sleep{default_sleep};

// Holds an object's mutex for one scope.
class Held {
  public:
    // No method in this file that holds the mutex calls another one that takes it; keep it so, or
    // a mutex that is not recursive would deadlock.
    explicit Held(c_cfg_inifile_base* o) : o_(o) { o_->mutexGet(); }
    ~Held() { o_->mutexGive(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    c_cfg_inifile_base* o_;
};

// The cache holds sections by a link of their own: a section is a list, not a list element.
struct a_cached_section : c_utils_link {
    // Owned, so deleting a link also frees its section. It is still null when the section could
    // not be made, and deleting null does nothing.
    c_cfg_section* section = nullptr;
    ~a_cached_section() override { delete section; }
};

}  // namespace

// Null brings back the one-second sleep.
void ini_set_retry_sleep(void (*sleep_fn)()) {
    g_retry_sleep.store(sleep_fn ? sleep_fn : default_sleep);
}

// ---- Entries, names, sections ----------------------------------------------------------------

c_cfg_entry::~c_cfg_entry() {
    ut_free(key);
    cfg_free_text(value);
}

// A null on either side is no match. Case is ignored, so "uid" finds "UID".
bool c_cfg_entry::equal(const char* other) const {
    return key && other && stricmp(key, other) == 0;
}

c_cfg_name::~c_cfg_name() {
    ut_free(name);
}

// The loop relies on a link leaving its list when it is deleted; otherwise first() would return
// freed memory. The other clearing loops here rely on the same.
void c_cfg_entry_list::clear() {
    while (c_utils_link* l = first()) delete static_cast<c_cfg_entry*>(l);
}

c_cfg_name_list::~c_cfg_name_list() {
    while (c_utils_link* l = first()) delete static_cast<c_cfg_name*>(l);
}

c_cfg_section_base::~c_cfg_section_base() {
    clear();
    ut_free(name);
}

// A failed copy leaves name null. Callers that passed a text compare get_name() with null to
// notice it.
c_cfg_section::c_cfg_section(const char* text) {
    if (text) name = ut_strdup(text);
}

// The first match wins. With UID=a and UID=b in one section, reads give a, set_value changes a,
// and delete_entry removes a so that b comes to light.
c_cfg_entry* c_cfg_section::find(const char* key) const {
    for (c_cfg_entry* e = first_entry(); e; e = next_entry(e)) {
        if (e->equal(key)) return e;
    }
    return nullptr;
}

// The pointer belongs to the entry: it ends with the next set_value or delete_entry of that key,
// or with the section.
const char* c_cfg_section::get_value(const char* key) const {
    c_cfg_entry* e = find(key);
    return e ? e->value : nullptr;
}

bool c_cfg_section::set_value(const char* key, const char* value) {
    if (!key || !value) return false;
    // Copied before the old value is freed, so value may point into the entry being replaced, and
    // running out of memory leaves the section as it was.
    char* copy = ut_strdup(value);
    if (!copy) return false;
    if (c_cfg_entry* e = find(key)) {
        cfg_free_text(e->value);
        e->value = copy;
        return true;
    }
    c_cfg_entry* e = new c_cfg_entry;
    if (!e || !(e->key = ut_strdup(key))) {
        delete e;
        cfg_free_text(copy);
        return false;
    }
    e->value = copy;
    append(e);
    return true;
}

bool c_cfg_section::set_value(const char* key, uint32_t number) {
    // The largest value, 4294967295, needs ten digits and a terminator.
    char text[16];
    u32toa(number, text, 10);
    return set_value(key, text);
}

void c_cfg_section::delete_entry(const char* key) {
    delete find(key);
}

// Builds a block of key names, each with its terminator, closed by one more zero byte: UID and PWD
// give "UID\0PWD\0\0", 1 + 4 + 4 = 9 bytes. A section without entries gives a single zero byte;
// null means out of memory. The caller frees the block.
char* c_cfg_section::get_options() const {
    size_t total = 1;
    for (c_cfg_entry* e = first_entry(); e; e = next_entry(e)) total += strlen(e->key) + 1;
    char* block = static_cast<char*>(ut_malloc(total));
    if (!block) return nullptr;
    char* p = block;
    for (c_cfg_entry* e = first_entry(); e; e = next_entry(e)) {
        size_t n = strlen(e->key) + 1;
        memcpy(p, e->key, n);
        p += n;
    }
    *p = '\0';
    return block;
}

// A deep copy that shares nothing with the original. If any allocation fails the partial copy is
// deleted and null returned, so a caller never gets a section with entries left out.
c_cfg_section* c_cfg_section::clone() const {
    c_cfg_section* copy = new c_cfg_section(name);
    if (!copy || (name && !copy->name)) {
        delete copy;
        return nullptr;
    }
    for (c_cfg_entry* e = first_entry(); e; e = next_entry(e)) {
        c_cfg_entry* c = new c_cfg_entry;
        if (!c || !(c->key = ut_strdup(e->key)) || !(c->value = ut_strdup(e->value))) {
            delete c;
            delete copy;
            return nullptr;
        }
        copy->append(c);
    }
    return copy;
}

// The copy is made before the old name goes, so a failure keeps the old name and text may be the
// name itself. Null removes the name.
bool c_cfg_section::set_name(const char* text) {
    char* copy = text ? ut_strdup(text) : nullptr;
    if (text && !copy) return false;
    ut_free(name);
    name = copy;
    return true;
}

// Must agree with what write_cache prints, as its buffer is sized from this sum. The header adds
// brackets and a line break (3), the section a blank line (1), each entry "=" and a line break
// (2). Section d with UID=c takes 1 + 4 + 3 + 1 + 2 = 11 bytes.
size_t c_cfg_section::get_size_in_file() const {
    size_t total = (name ? strlen(name) : 0) + 3 + 1;
    for (c_cfg_entry* e = first_entry(); e; e = next_entry(e)) total += strlen(e->key) + strlen(e->value) + 2;
    return total;
}

// ---- File layer --------------------------------------------------------------------------------

c_cfg_fileops::~c_cfg_fileops() {
    cfg_close();
}

// An override may change the bytes in place but not their number. Returning false stops the write
// before a new file is created. It is not called for scrambled output.
bool c_cfg_fileops::massage_outbound_data(void*, unsigned long) {
    return true;
}

// Called after unscrambling and before the text is split into lines; false makes the whole read
// fail.
bool c_cfg_fileops::massage_inbound_data(void*, unsigned long) {
    return true;
}

namespace {

// A descriptor just opened becomes the file's, with its length.
bool adopt(c_cfg_fileops& file, int fd, int flags) {
    // A failed open leaves the fields as they were. A descriptor held before is not closed here,
    // so callers close first, as do_open does.
    if (fd < 0) return false;
    file.fd_ = fd;
    file.flags_ = flags;
    int64_t n = _posix_filelength(fd);
    file.file_length_ = n > 0 ? static_cast<uint32_t>(n) : 0;
    return true;
}

}  // namespace

bool c_cfg_fileops::cfg_open(const char* name, int flags, mode_t mode) {
    return name && adopt(*this, _posix_open(name, flags, mode), flags);
}

bool c_cfg_fileops::cfg_openex(const char* name, int flags, int share, mode_t mode) {
    return name && adopt(*this, _posix_sopen(name, flags | O_CLOEXEC, share, mode), flags);
}

// Closing twice does nothing the second time. fd_ is cleared even when the close fails, because
// the number may already belong to another file.
int c_cfg_fileops::cfg_close() {
    if (fd_ < 0) return 0;
    int rc = _posix_close(fd_);
    fd_ = -1;
    return rc;
}

int64_t c_cfg_fileops::cfg_lseek(int64_t offset, int whence) {
    return _posix_lseek(fd_, offset, whence);
}

int32_t c_cfg_fileops::cfg_read(void* buffer, size_t n) {
    return _posix_read(fd_, buffer, n);
}

int32_t c_cfg_fileops::cfg_write(const void* buffer, size_t n) {
    return _posix_write(fd_, buffer, n);
}

int64_t c_cfg_fileops::cfg_tell() {
    return _posix_tell(fd_);
}

int c_cfg_fileops::cfg_fstat(a_posix_statbuf* st) {
    return _posix_fstat(fd_, st);
}

int c_cfg_fileops::cfg_ftruncate(int64_t length) {
    return _posix_ftruncate(fd_, length);
}

int c_cfg_fileops::cfg_lockf(int command, int64_t length) {
    return _posix_lockf(fd_, command, length);
}

// Does nothing when no file is open or when it was opened for reading only. The file position ends
// up at the start.
void c_cfg_fileops::file_truncate(int64_t length) {
    if (fd_ < 0 || (flags_ & O_ACCMODE) == O_RDONLY) return;
    cfg_lseek(0, SEEK_SET);
    cfg_ftruncate(length);
}

// Copies at most 1024 bytes within the file. All of them are read before any is written, so the
// two ranges may overlap, and the file position does not move.
bool c_cfg_fileops::file_memcpy(int64_t to, int64_t from, size_t n) {
    char buffer[1024];
    if (n > sizeof buffer) return false;
    return _posix_pread(fd_, buffer, n, from) == static_cast<int32_t>(n) &&
           _posix_pwrite(fd_, buffer, n, to) == static_cast<int32_t>(n);
}

// Moves everything from "from" to the end of the file so that it starts at "to". With 3000 bytes,
// from 1000 and to 500, 2000 bytes move and file_length_ drops to 2500, while the file itself
// keeps its 3000 bytes until it is truncated.
bool c_cfg_fileops::file_strcpy(int64_t to, int64_t from) {
    int64_t end = _posix_filelength(fd_);
    if (end < 0 || from > end || to < 0) return false;
    int64_t total = end - from;
    char buffer[1024];
    for (int64_t done = 0; done < total;) {
        int64_t chunk = total - done < 1024 ? total - done : 1024;
        // Moving down copies from the front, moving up from the back, so nothing is overwritten
        // before it has been moved.
        int64_t offset = to <= from ? done : total - done - chunk;
        // For a tail of 2000 bytes the offsets are 0 and then 1024 when moving down, but 976 and
        // then 0 when moving up.
        if (_posix_pread(fd_, buffer, static_cast<size_t>(chunk), from + offset) != chunk) return false;
        if (_posix_pwrite(fd_, buffer, static_cast<size_t>(chunk), to + offset) != chunk) return false;
        done += chunk;
    }
    file_length_ = static_cast<uint32_t>(static_cast<int64_t>(file_length_) + (to - from));
    return true;
}

namespace {

// The whole file; *failed tells an error (or a file this machine or user cannot unscramble)
// from an empty file.
char* read_whole(c_cfg_fileops* f, uint32_t* length, bool* failed) {
    *length = 0;
    *failed = true;
    // The file may shrink between measuring and reading; a short read starts over with the new
    // size, five times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int64_t size = f->cfg_lseek(0, SEEK_END);
        if (size < 0 || size > kMaxFile) return nullptr;
        f->file_length_ = static_cast<uint32_t>(size);
        if (f->cfg_lseek(0, SEEK_SET) != 0) return nullptr;
        // An empty file is a good result without text: the caller gets null, but with *failed
        // cleared.
        if (size == 0) {
            *failed = false;
            return nullptr;
        }
        char* data = static_cast<char*>(ut_malloc(static_cast<uint64_t>(size) + 1));
        if (!data) return nullptr;
        int32_t got = f->cfg_read(data, static_cast<size_t>(size));
        if (got == size) {
            char* out = static_cast<char*>(ut_malloc(static_cast<uint64_t>(size) + 1));
            // Goes in as the room in out and comes back as the length of the unscrambled text.
            size_t out_size = static_cast<size_t>(size) + 1;
            an_ini_file_encrypted_flag state = INI_FILE_REJECTED;
            if (!out || !decryptIniFile(data, static_cast<size_t>(size), out, &out_size, &state)) {
                // Returns with *failed still set, so fill_cache does not take the file for an
                // empty one that could be written over.
                f->encrypted_ = INI_FILE_REJECTED;
                cfg_wipe(data, static_cast<size_t>(size));
                ut_free(data);
                ut_free(out);
                return nullptr;
            }
            f->encrypted_ = state;
            size_t n = static_cast<size_t>(size);
            // The unscrambled text takes the place of the raw bytes; a plain file keeps its first
            // buffer and out is dropped.
            if (state == INI_FILE_ENCRYPTED) {
                cfg_wipe(data, n);
                ut_free(data);
                data = out;
                n = out_size;
                f->file_length_ = static_cast<uint32_t>(n);
            } else {
                ut_free(out);
            }
            if (!f->massage_inbound_data(data, n)) {
                cfg_wipe(data, n);
                ut_free(data);
                return nullptr;
            }
            data[n] = '\0';
            *length = static_cast<uint32_t>(n);
            *failed = false;
            return data;
        }
        cfg_wipe(data, static_cast<size_t>(size));
        ut_free(data);
        if (got < 0) return nullptr;  // a read error; a short read means the file shrank: again
    }
    return nullptr;
}

}  // namespace

// Null stands for an empty file as well as for a failed read; the length is 0 in both cases. The
// caller frees the text.
char* c_cfg_fileops::read_file(uint32_t* length) {
    bool failed = false;
    uint32_t n = 0;
    char* text = read_whole(this, &n, &failed);
    if (length) *length = n;
    return text;
}

// INI_FILE_REJECTED also stands for "not known yet", so in that state the file is read just to set
// encrypted_, and the text is wiped again.
an_ini_file_encrypted_flag c_cfg_fileops::isFileEncrypted() {
    if (encrypted_ != INI_FILE_REJECTED) return encrypted_;
    uint32_t n = 0;
    char* text = read_file(&n);
    cfg_wipe(text, n);
    ut_free(text);
    return encrypted_;
}

// Cuts the text in place and returns a pointer into it, so the result must not be freed on its
// own.
char* c_cfg_fileops::trim_space(char* text) {
    size_t n = strlen(text);
    while (n > 0 && ascii_space(text[n - 1])) text[--n] = '\0';
    while (ascii_space(*text)) ++text;
    return text;
}

// Splits at the first "=", so a value may contain more of them: PWD=a=b gives PWD and a=b. A line
// such as "=x" is refused, though it has been cut by then.
bool c_cfg_fileops::find_value(char* line, char** key, char** value) {
    char* eq = strchr(line, '=');
    if (!eq) return false;
    *eq = '\0';
    *key = trim_space(line);
    *value = trim_space(eq + 1);
    return **key != '\0';
}

// Blanks outside the brackets are dropped and those inside are kept. "[]" gives an empty name, a
// lone "[" gives null. The result points into the line.
char* c_cfg_fileops::section_name(char* line) {
    while (ascii_space(*line)) ++line;
    if (*line != '[') return nullptr;
    size_t n = strlen(line);
    while (n > 1 && ascii_space(line[n - 1])) --n;
    if (n < 2 || line[n - 1] != ']') return nullptr;
    line[n - 1] = '\0';
    return line + 1;
}

// ---- INI file objects --------------------------------------------------------------------------

c_cfg_inifile_base::c_cfg_inifile_base(const char* name, unsigned no_search, unsigned max_sections,
                                       unsigned locate, e_cfg_ds_dir dir, unsigned, unsigned write_scrambled,
                                       char comment)
    : max_sections_(max_sections), write_scrambled_(write_scrambled), comment_(comment) {
    if (locate) {
        set_filename(name, no_search, locate, dir);
    } else if (name) {
        // Without locate the name is taken as given. If it is null or the copy fails, filename_ is
        // null and a later open fails.
        filename_ = ut_strdup(name);
    }
}

c_cfg_inifile_base::~c_cfg_inifile_base() {
    clear_cache();
    ut_free(filename_);
}

bool c_cfg_inifile_base::set_filename(const char* name, unsigned no_search, unsigned, e_cfg_ds_dir dir) {
    if (!name) return false;
    char found[4097] = "";
    // A bare name is never taken from the current directory; a path (with "/") is the caller's.
    if ((strchr(name, '/') && _posix_access(name, R_OK) == 0) || IsFullyQualifiedPathname(name)) {
        ut_strcpy(found, sizeof found, name);
    } else {
        // The steps below run in order, and each is tried only while found is still empty.
        // e_cfg_ds_dir_product leaves out both LS_QualifyIniFile and LS_PlaceIniFile, no_search
        // only the first of them.
        unsigned flags = dir == e_cfg_ds_dir_1 ? 1 : 0;
        if (!no_search && dir != e_cfg_ds_dir_product) LS_QualifyIniFile(name, flags, found, 4096);
        if (!found[0]) LS_QualifySqlTessFile(LS_KIND_INI, name, found, sizeof found, defaultQualifyCB);
        if (!found[0] && dir != e_cfg_ds_dir_product) LS_PlaceIniFile(name, flags, found, sizeof found);
        if (!found[0]) LS_PlaceSqlTessFile(name, found, sizeof found);
        if (!found[0]) ut_strcpy(found, sizeof found, name);
    }
    // The old name is freed only once the new copy exists, so a failure keeps it.
    char* copy = ut_strdup(found);
    if (!copy) return false;
    ut_free(filename_);
    filename_ = copy;
    return true;
}

void c_cfg_inifile_base::clear_cache() {
    while (c_utils_link* l = cache_.first()) delete static_cast<a_cached_section*>(l);
    section_count_ = 0;
}

// All or nothing: the cache ends up with the whole file or empty with a false result, because
// write_cache would write a partial one back. An empty file is a success with no sections. Comment
// lines are not kept, so the next rewrite drops them.
bool c_cfg_inifile_base::fill_cache() {
    clear_cache();
    uint32_t length = 0;
    bool failed = false;
    char* text = read_whole(this, &length, &failed);
    if (!text) return !failed;
    bool ok = true;
    a_cached_section* current = nullptr;
    // A section joins the cache when the next header or the end of the text is reached. Until then
    // only current owns it, so the failure path has to delete it separately.
    auto add_current = [&] {
        if (!current) return;
        cache_.append(current);
        ++section_count_;
        current = nullptr;
    };
    char* p = text;
    char* end = text + length;
    while (p < end && ok) {
        while (p < end && (*p == '\n' || *p == '\r')) ++p;
        if (p >= end) break;
        char* line = p;
        while (p < end && *p != '\n' && *p != '\r') ++p;
        *p = '\0';  // the text has a terminator after its last byte
        ++p;
        // Only the very first character of a line is looked at, so an indented comment character
        // does not count. A comment_ of zero turns comments off.
        if (comment_ && line[0] == comment_) continue;
        // section_name and find_value cut the line in place: the section form is tested first
        // without changing the line.
        char* key = nullptr;
        char* value = nullptr;
        size_t n = strlen(line);
        char* start = line;
        while (ascii_space(*start)) ++start;
        size_t last = n;
        while (last > 0 && ascii_space(line[last - 1])) --last;
        // As headers are tested first, "[a=b]" is a section named a=b and not an entry.
        if (*start == '[' && last > 0 && line[last - 1] == ']' && line + last - 1 > start) {
            char* name = section_name(line);
            add_current();
            current = new a_cached_section;
            if (!current || !(current->section = new c_cfg_section(name)) || !current->section->get_name()) {
                delete current;
                current = nullptr;
                ok = false;
            }
        } else if (find_value(line, &key, &value)) {
            // Entries before the first header belong to no section and are passed over.
            if (current) {
                c_cfg_entry* e = new c_cfg_entry;
                if (!e || !(e->key = ut_strdup(key)) || !(e->value = ut_strdup(value))) {
                    delete e;
                    ok = false;
                } else {
                    current->section->append(e);
                }
            }
        }
    }
    if (ok) {
        add_current();
    } else {
        delete current;
        clear_cache();
    }
    // The text may hold passwords, so it is wiped before the memory is given back.
    cfg_wipe(text, length);
    ut_free(text);
    return ok;
}

void c_cfg_inifile_base::cache_init() {
    if (fd_ < 0) {
        clear_cache();
        cache_valid_ = 0;
        mtime_ = 0;
        return;
    }
    if (lock_ == kNoLock && filename_) {
        // Unlocked readers follow a file that a writer replaced.
        a_posix_statbuf now, mine;
        if (_posix_stat(filename_, &now) == 0 && cfg_fstat(&mine) == 0 &&
            (now.ino != mine.ino || now.dev != mine.dev)) {
            // The flags that create, empty or insist on a new file are taken out: following a
            // replacement must not alter it. If the open fails, the old descriptor stays in use.
            int fd = _posix_open(filename_, flags_ & ~(O_CREAT | O_TRUNC | O_EXCL), 0);
            if (fd >= 0) {
                _posix_close(fd_);
                fd_ = fd;
            }
        }
    }
    a_posix_statbuf st;
    // Taken before the text is read. If the file changes during the read, the remembered time,
    // inode or size no longer agrees and validate_cache notices.
    if (cfg_fstat(&st) != 0) {
        mtime_ = 0;
        cache_valid_ = 0;
        clear_cache();
        return;
    }
    if (cache_valid_ && st.mtime == mtime_ && st.ino == ino_ && st.size == size_) return;
    cache_valid_ = 0;
    if (fill_cache()) {
        cache_valid_ = 1;
        mtime_ = st.mtime;
        ino_ = st.ino;
        size_ = st.size;
    }
}

// Checks the file again after the read and starts over if it changed meanwhile. After ten passes
// the cache stays invalid; read_section then returns null, and write_section and delete_section
// refuse to write.
void c_cfg_inifile_base::validate_cache() {
    for (int pass = 0; pass < 10; ++pass) {
        cache_init();
        a_posix_statbuf st;
        if (cache_valid_ && cfg_fstat(&st) == 0 && st.mtime == mtime_ && st.ino == ino_ && st.size == size_)
            return;
        cache_valid_ = 0;
        if (fd_ < 0) return;
    }
    cache_valid_ = 0;
}

bool c_cfg_inifile_base::do_open(int flags, a_lock_kind lock, int share) {
    Held held(this);
    cfg_close();
    lock_ = kNoLock;
    bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;  // only once the lock is held
    for (int attempt = 0; attempt < 10; ++attempt) {
        bool ok =
            lock == kShareLock ? cfg_openex(filename_, flags, share, 0600) : cfg_open(filename_, flags, 0600);
        if (!ok) return false;
        // lockf counts from the current position and length 0 means up to any future end, so
        // seeking to 0 first makes the lock cover the whole file. F_LOCK waits for the holder.
        if (lock == kLockf && (cfg_lseek(0, SEEK_SET) != 0 || cfg_lockf(F_LOCK, 0) != 0)) {
            // Closing may change errno, and the caller should see why the lock failed.
            int err = errno;
            cfg_close();
            errno = err;
            return false;
        }
        if (lock != kNoLock) {
            // A writer that held the lock may have replaced the file: lock the one the name names.
            a_posix_statbuf now, mine;
            if (_posix_stat(filename_, &now) != 0 || cfg_fstat(&mine) != 0 || now.ino != mine.ino ||
                now.dev != mine.dev) {
                // A lock on a replaced file keeps nobody out, since others lock the file that now
                // has the name; the name is opened again, up to ten times.
                cfg_close();
                continue;
            }
        }
        lock_ = lock;
        if (truncate && cfg_ftruncate(0) != 0) {
            cfg_close();
            return false;
        }
        cache_valid_ = 0;
        // Its outcome is not checked: the open succeeds even when the text cannot be read, and the
        // section calls then find the cache invalid.
        cache_init();
        return true;
    }
    errno = EAGAIN;
    return false;
}

bool c_cfg_inifile_base::open() {
    return do_open(O_RDWR | O_CREAT, kLockf, 0);
}

// Takes no lock. As write_cache renames a finished file into place, a reader sees the old text or
// the new one and not a mixture.
bool c_cfg_inifile_base::open_read_only() {
    return do_open(O_RDONLY, kNoLock, 0);
}

bool c_cfg_inifile_base::open_no_create() {
    return do_open(O_RDWR, kLockf, 0);
}

bool c_cfg_inifile_base::open_truncate() {
    return do_open(O_RDWR | O_CREAT | O_TRUNC, kLockf, 0);
}

// Sleeps between tries only: three tries mean two sleeps, and zero tries fail at once. With
// give_up_when_missing a file that does not exist ends the loop, while other failures are tried
// again.
bool c_cfg_inifile_base::open_retrying(unsigned tries, bool give_up_when_missing, int flags, int share) {
    for (unsigned i = 0; i < tries; ++i) {
        if (i > 0) g_retry_sleep.load()();
        if (do_open(flags, kShareLock, share)) return true;
        if (give_up_when_missing && filename_ && _posix_access(filename_, F_OK) != 0) return false;
    }
    return false;
}

bool c_cfg_inifile_base::open_retry(unsigned tries, bool give_up_when_missing) {
    return open_retrying(tries, give_up_when_missing, O_RDWR | O_CREAT, 16);
}

bool c_cfg_inifile_base::open_read_only_retry(unsigned tries, bool give_up_when_missing) {
    return open_retrying(tries, give_up_when_missing, O_RDONLY, 32);
}

// A missing file is waited for too, through all the tries, so one that appears in the meantime is
// opened.
bool c_cfg_inifile_base::open_no_create_retry(unsigned tries) {
    return open_retrying(tries, false, O_RDWR, 16);
}

bool c_cfg_inifile_base::open_truncate_retry(unsigned tries) {
    return open_retrying(tries, false, O_RDWR | O_CREAT | O_TRUNC, 16);
}

// Returns the first section of that name as a clone the caller owns and gives to
// delete_section_object. Null means not found, not readable or out of memory.
c_cfg_section* c_cfg_inifile_base::read_section(const char* name) {
    if (!name) return nullptr;
    Held held(this);
    validate_cache();
    if (!cache_valid_) return nullptr;
    for (c_utils_link* l = cache_.first(); l; l = cache_.next(l)) {
        c_cfg_section* s = static_cast<a_cached_section*>(l)->section;
        if (s->get_name() && stricmp(s->get_name(), name) == 0) return s->clone();
    }
    return nullptr;
}

void c_cfg_inifile_base::delete_section_object(c_cfg_section* section) {
    delete section;
}

// A file that cannot be read gives an empty list; null means out of memory. A name that occurs
// twice in the file is listed twice. The caller owns the list.
c_cfg_name_list* c_cfg_inifile_base::list_sections() {
    Held held(this);
    validate_cache();
    c_cfg_name_list* list = new c_cfg_name_list;
    if (!list) return nullptr;
    if (!cache_valid_) return list;
    for (c_utils_link* l = cache_.first(); l; l = cache_.next(l)) {
        c_cfg_section* s = static_cast<a_cached_section*>(l)->section;
        if (!s->get_name()) continue;
        c_cfg_name* n = new c_cfg_name;
        if (!n || !(n->name = ut_strdup(s->get_name()))) {
            delete n;
            delete list;
            return nullptr;
        }
        list->append(n);
    }
    return list;
}

// Removes every section of that name, not just the first, and leaves the file alone; callers hold
// the mutex and follow up with write_cache. A null name removes nothing.
void c_cfg_inifile_base::remove_sections(const char* name, bool* removed) {
    *removed = false;
    c_utils_link* l = cache_.first();
    while (l) {
        // Fetched first, because l may be deleted below.
        c_utils_link* next = cache_.next(l);
        c_cfg_section* s = static_cast<a_cached_section*>(l)->section;
        if (name && s->get_name() && stricmp(s->get_name(), name) == 0) {
            delete static_cast<a_cached_section*>(l);
            --section_count_;
            *removed = true;
        }
        l = next;
    }
}

namespace {

// A line break inside a text would write lines of its own (a value could plant a section), and
// a "=" inside a key would move the split: such a section cannot be written as itself.
bool writable_as_is(const c_cfg_section* s) {
    if (s->get_name() && strpbrk(s->get_name(), "\r\n")) return false;
    for (c_cfg_entry* e = s->first_entry(); e; e = s->next_entry(e)) {
        // A "=" in a value is allowed, as find_value splits at the first one.
        if (!e->key || !e->value || strpbrk(e->key, "\r\n=") || strpbrk(e->value, "\r\n")) return false;
    }
    return true;
}

}  // namespace

// The new section replaces all of the same name and goes to the end, so the section written
// longest ago tends to be first and is dropped first when max_sections_ is exceeded.
bool c_cfg_inifile_base::write_section(c_cfg_section* section) {
    if (!section || !writable_as_is(section)) return false;
    Held held(this);
    validate_cache();
    if (!cache_valid_) return false;  // never write back what was not read whole
    a_cached_section* cached = new a_cached_section;
    // Cloned before the old section is removed, so running out of memory loses nothing.
    if (!cached || !(cached->section = section->clone())) {
        delete cached;
        return false;
    }
    bool removed = false;
    remove_sections(section->get_name(), &removed);
    cache_.append(cached);
    ++section_count_;
    return write_cache();
}

bool c_cfg_inifile_base::delete_section(const char* name) {
    Held held(this);
    validate_cache();
    if (!cache_valid_) return false;
    bool removed = false;
    remove_sections(name, &removed);
    // When there was no such section the file is not rewritten and the result is false.
    return removed && write_cache();
}

namespace {

// A new file beside path, created exclusively and privately; its descriptor, or -1.
int create_sibling(const char* path, char* temp, size_t size, bool share_lock) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bytes[8];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
        char hex[17];
        static const char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 8; ++i) {
            // Each byte gives two digits, high half first: 0xAF becomes "af", and eight bytes make
            // sixteen digits.
            hex[2 * i] = kHex[bytes[i] >> 4];
            hex[2 * i + 1] = kHex[bytes[i] & 15];
        }
        hex[16] = '\0';
        if (ut_snprintf(temp, size, "%s.%s.tmp", path, hex) < 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // O_EXCL refuses a name that already exists, a symbolic link included; another random name
        // is then tried. Being in the same directory keeps the later rename within one file
        // system.
        int flags = O_RDWR | O_CREAT | O_EXCL;
        int fd =
            share_lock ? _posix_sopen(temp, flags | O_CLOEXEC, 16, 0600) : _posix_open(temp, flags, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// A rename lasts through a crash only once its directory is synced. The folder is "." for a.ini,
// "/" for /a.ini and "/etc" for /etc/a.ini. Failures are passed over, since the new file is in
// place already.
void sync_directory_of(const char* path) {
    char dir[4097];
    if (!ut_strcpy(dir, sizeof dir, path)) return;
    char* slash = strrchr(dir, '/');
    if (!slash) {
        ut_strcpy(dir, sizeof dir, ".");
    } else if (slash == dir) {
        dir[1] = '\0';
    } else {
        *slash = '\0';
    }
    int fd = _posix_open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0) {
        _posix_fsync(fd);
        _posix_close(fd);
    }
}

}  // namespace

bool c_cfg_inifile_base::write_cache() {
    if (fd_ < 0 || (flags_ & O_ACCMODE) == O_RDONLY || !filename_ || !cache_valid_) return false;
    // Zero means no limit. With a limit of 3 and sections a, b, c and d, a is dropped from the
    // front.
    while (max_sections_ && section_count_ > max_sections_) {
        delete static_cast<a_cached_section*>(cache_.first());
        --section_count_;
    }
    size_t total = 0;
    for (c_utils_link* l = cache_.first(); l; l = cache_.next(l))
        total += static_cast<a_cached_section*>(l)->section->get_size_in_file();
    // One byte in front for a line break, should the text start like a scrambled file.
    char* block = static_cast<char*>(ut_malloc(total + 2));
    if (!block) return false;
    // The spare byte stays unused unless the line break below is needed; the second extra byte is
    // for the terminator.
    char* text = block + 1;
    char* p = text;
    for (c_utils_link* l = cache_.first(); l; l = cache_.next(l)) {
        c_cfg_section* s = static_cast<a_cached_section*>(l)->section;
        p += sprintf(p, "[%s]\n", s->get_name() ? s->get_name() : "");
        for (c_cfg_entry* e = s->first_entry(); e; e = s->next_entry(e))
            p += sprintf(p, "%s=%s\n", e->key, e->value);
        *p++ = '\n';
    }
    *p = '\0';
    size_t length = static_cast<size_t>(p - text);
    if (!write_scrambled_ && !IniDataReadsAsPlain(text, length)) {
        // A section name may begin with the bytes of a binding header: read back, the file
        // would be taken for a damaged scrambled one and every section lost. A leading blank
        // line is skipped by readers.
        *--text = '\n';
        ++length;
    }
    char* data = text;
    size_t data_length = length;
    bool ok = true;
    if (write_scrambled_) {
        // The first call has no buffer and only asks for the size; the second fills the buffer. A
        // size left at 0 counts as a failure.
        size_t need = 0;
        encryptIniFile(text, length, nullptr, &need, INI_BIND_NONE);
        data = need ? static_cast<char*>(ut_malloc(need)) : nullptr;
        data_length = need;
        ok = data && encryptIniFile(text, length, data, &data_length, INI_BIND_NONE);
    } else {
        ok = massage_outbound_data(text, length);
    }
    int tfd = -1;
    char temp[4200];
    if (ok) {
        // The new file takes over the kind of lock the old one has, so that the lock is not lost
        // with the rename.
        tfd = create_sibling(filename_, temp, sizeof temp, lock_ == kShareLock);
        ok = tfd >= 0;
    }
    if (ok) {
        a_posix_statbuf old;
        if (cfg_fstat(&old) == 0) fchmod(tfd, old.mode & 0666);  // the file keeps its permissions
        // The order matters: locked before the rename, the file is never found unlocked under its
        // name, and synced before the rename, the name does not point at unfinished data after a
        // crash. F_TLOCK does not wait.
        ok = (lock_ != kLockf || _posix_lockf(tfd, F_TLOCK, 0) == 0) &&
             _posix_write(tfd, data, data_length) == static_cast<int32_t>(data_length) &&
             _posix_fsync(tfd) == 0 && _posix_rename(temp, filename_) == 0;
        if (!ok) {
            int err = errno;
            _posix_close(tfd);
            _posix_unlink(temp);
            errno = err;
        }
    }
    if (ok) {
        sync_directory_of(filename_);
        // Lets go of the old file's lock only now. A process waiting for it in do_open then sees
        // that the name leads to another inode and opens again.
        _posix_close(fd_);
        fd_ = tfd;
        flags_ = O_RDWR;
        file_length_ = static_cast<uint32_t>(data_length);
        a_posix_statbuf st;
        // Remembers the new file's time, inode and size, so the next validate_cache keeps the
        // cache instead of reading back what was just written.
        if (cfg_fstat(&st) == 0) {
            mtime_ = st.mtime;
            ino_ = st.ino;
            size_ = st.size;
        }
    } else {
        cache_valid_ = 0;  // the cache no longer matches the file: read it again next time
    }
    // Only scrambled output has a buffer of its own; otherwise data points into block, which is
    // freed below.
    if (data != text) {
        cfg_wipe(data, data_length);
        ut_free(data);
    }
    cfg_wipe(block, total + 2);
    ut_free(block);
    return ok;
}

void c_cfg_inifile_base::close() {
    Held held(this);
    if (fd_ >= 0 && !write_scrambled_ && (flags_ & O_ACCMODE) != O_RDONLY) {
        a_posix_statbuf st;
        if (cfg_fstat(&st) == 0 && st.size > static_cast<int64_t>(file_length_)) cfg_ftruncate(file_length_);
    }
    // Closing the descriptor drops its lock. The cached sections stay in memory until the next
    // use, when cache_init finds no open file and clears them.
    cfg_close();
    lock_ = kNoLock;
}

c_odbc_inifile::c_odbc_inifile(const char* name, unsigned no_search, unsigned max_sections, unsigned locate,
                               e_cfg_ds_dir dir, unsigned reserved, unsigned write_scrambled, char comment)
    : c_cfg_inifile(name, no_search, max_sections, locate, dir, reserved, write_scrambled, comment) {
    ut_safe_pthread_mutex_init(&mutex_, nullptr);
}

c_odbc_inifile::~c_odbc_inifile() {
    // Runs before the base destructors, which free the cache and close the file without taking the
    // mutex. No other thread may still be using the object.
    ut_safe_pthread_mutex_destroy(&mutex_);
}

void c_odbc_inifile::mutexGet() {
    // Without a mutex neither call does anything, so the pair stays balanced.
    if (mutex_) pthread_mutex_lock(&mutex_->mutex);
}

void c_odbc_inifile::mutexGive() {
    if (mutex_) pthread_mutex_unlock(&mutex_->mutex);
}
