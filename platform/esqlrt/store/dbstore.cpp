#include "platform/esqlrt/store/dbstore.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "esqlrt.h"
#include "platform/esqlrt/exec/text_rules.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/store/header_copy.h"
#include "testkit/dbfile_writer.h"
#include "utils/os/temp_files.h"

namespace esqlrt {
namespace {

using namespace dbpage;

// Our page head and checksum take SQLite's reserved bytes at the end of its pages.
constexpr int kReserve = HEAD_SIZE + CHECKSUM_SIZE;
// Page type of pages carrying the engine's pages: neither a definition nor a table page.
constexpr uint8_t TYPE_ENGINE = 0x20;
// The engine's reserved bytes our page head keeps (its u64), and where the engine keeps page 1's
// change counter (big-endian), which each commit moves on by one.
constexpr unsigned kMarkBytes = 8;
constexpr unsigned kChangeCounter = 24;

uint32_t change_counter(const uint8_t* page1) {
    return uint32_t(page1[kChangeCounter]) << 24 | uint32_t(page1[kChangeCounter + 1]) << 16 |
           uint32_t(page1[kChangeCounter + 2]) << 8 | page1[kChangeCounter + 3];
}
// The page key's check block holds this, encrypted.
const uint8_t kMarker[16] = {'K', 'X', 'D', 'B', ':', 'P', 'A', 'G', 'E', '-', 'K', 'E', 'Y', '-', 'O', 'K'};

uint32_t crc_of(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

void sector_iv(uint32_t sector, uint8_t iv[16]) {
    for (unsigned i = 0; i < 4; ++i) put32(iv, 4 * i, sector);
}

Outcome failure(int32_t code, const std::string& text) {
    Outcome o;
    o.sqlcode = code;
    o.text = text;
    return o;
}

// One open database file's page transformation (trailer layout, sector form of the page cipher).
class Codec {
  public:
    Codec(uint32_t page_size, uint32_t fixed_pages, bool checksum)
        : ps_(page_size), fixed_(fixed_pages), checksum_(checksum), scratch_(page_size) {}
    ~Codec() {
        if (enc_) EVP_CIPHER_CTX_free(enc_);
        if (dec_) EVP_CIPHER_CTX_free(dec_);
        explicit_bzero(scratch_.data(), scratch_.size());
        explicit_bzero(journal_key_, sizeof journal_key_);
    }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    bool set_key(const uint8_t* key, size_t n) {
        // The journal's key is kept apart from the page key.
        unsigned len = 0;
        if (EVP_Digest(key, n, journal_key_, &len, EVP_sha256(), nullptr) != 1 || len != 32) return false;
        const EVP_CIPHER* c = n == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
        enc_ = EVP_CIPHER_CTX_new();
        dec_ = EVP_CIPHER_CTX_new();
        if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, c, nullptr, key, nullptr) != 1 ||
            EVP_DecryptInit_ex(dec_, c, nullptr, key, nullptr) != 1)
            return false;
        EVP_CIPHER_CTX_set_padding(enc_, 0);
        EVP_CIPHER_CTX_set_padding(dec_, 0);
        return true;
    }
    bool cbc(bool encrypt, const uint8_t iv[16], uint8_t* data, int n) {
        EVP_CIPHER_CTX* c = encrypt ? enc_ : dec_;
        int out = 0;
        if (encrypt)
            return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
                   EVP_EncryptUpdate(c, data, &out, data, n) == 1 && out == n;
        return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_DecryptUpdate(c, data, &out, data, n) == 1 && out == n;
    }

    uint32_t page_size() const { return ps_; }
    bool keyed() const { return enc_ != nullptr; }
    // The file's path and the side copy through which its definition page is written.
    std::string path;
    std::unique_ptr<HeaderCopy> header;
    bool settled = false;  // the connection's own settings are made
    // The engine's locks on the file as this connection holds them, and whether the engine's last
    // look for the reserved lock, at that level, found it free.
    int lock_level = SQLITE_LOCK_NONE;
    bool reserved_free = false;
    // This connection's engine undid a transaction a writer that died left in the journal, not
    // yet told; where the definition page recorded the log's end then (false: unreadable).
    bool rolled_back = false;
    bool rolled_back_at_known = false;
    uint64_t rolled_back_at = 0;
    // Runs as the connection starts to write (takes the reserved lock).
    void (*on_write)(void*) = nullptr;
    void* on_write_arg = nullptr;
    // Runs as the connection lets go of the exclusive lock, its commit or the undoing of it done.
    void (*on_commit_end)(void*) = nullptr;
    void* on_commit_end_arg = nullptr;
    // The commit mark armed for the commit under way: written into page 1 by the commit's own write
    // of it, the one with the next change counter (an undoing writes the page back as it was).
    bool mark_armed = false;
    uint32_t mark_counter = 0;
    uint64_t mark = 0;
    const uint8_t* journal_key() const { return journal_key_; }
    uint64_t base() const { return static_cast<uint64_t>(fixed_) * ps_; }
    uint32_t page_no(sqlite3_int64 offset) const { return static_cast<uint32_t>(offset / ps_) + fixed_; }
    uint8_t* scratch() { return scratch_.data(); }

    // SQLite's page into the stored form of our page page_no: its first reserved bytes are our head's
    // u64 (page 1's commit mark), the rest of them unused.
    bool seal(const uint8_t* engine, uint32_t page_no, uint8_t* out) {
        std::memset(out, 0, HEAD_SIZE);
        std::memcpy(out + PAGE_U64, engine + ps_ - kReserve, kMarkBytes);
        put32(out, PAGE_NO, page_no);
        out[PAGE_TYPE] = TYPE_ENGINE;
        put16(out, FREE, static_cast<uint16_t>(ps_ - CHECKSUM_SIZE));
        std::memcpy(out + HEAD_SIZE, engine, ps_ - kReserve);
        put32(out, ps_ - CHECKSUM_SIZE, 0);
        exchange(out);
        if (enc_) {
            if (!sectors(true, out, page_no)) return false;
        }
        if (checksum_) put32(out, ps_ - CHECKSUM_SIZE, crc_of(out, ps_ - CHECKSUM_SIZE));
        return true;
    }
    // The reverse; false for a page that fails its checksum, its decryption or its place.
    bool open(uint8_t* stored, uint32_t page_no, uint8_t* engine) {
        if (checksum_ && get32(stored, ps_ - CHECKSUM_SIZE) != crc_of(stored, ps_ - CHECKSUM_SIZE))
            return false;
        if (enc_ && !sectors(false, stored, page_no)) return false;
        exchange(stored);
        if (get32(stored, PAGE_NO) != page_no || get16(stored, FILE_NO) != 0 ||
            stored[PAGE_TYPE] != TYPE_ENGINE)
            return false;
        std::memcpy(engine, stored + HEAD_SIZE, ps_ - kReserve);
        std::memcpy(engine + ps_ - kReserve, stored + PAGE_U64, kMarkBytes);
        std::memset(engine + ps_ - kReserve + kMarkBytes, 0, kReserve - kMarkBytes);
        return true;
    }

    // A fixed page (after the definition page: the log-names page) in clear; false as open does.
    bool open_fixed(uint8_t* stored, uint32_t page_no) {
        if (checksum_ && get32(stored, ps_ - CHECKSUM_SIZE) != crc_of(stored, ps_ - CHECKSUM_SIZE))
            return false;
        if (enc_ && !sectors(false, stored, page_no)) return false;
        exchange(stored);
        return get32(stored, PAGE_NO) == page_no;
    }

    // The reverse of open_fixed: a page in clear into its stored form.
    bool seal_fixed(uint8_t* p, uint32_t page_no) {
        exchange(p);
        if (enc_ && !sectors(true, p, page_no)) return false;
        if (checksum_) put32(p, ps_ - CHECKSUM_SIZE, crc_of(p, ps_ - CHECKSUM_SIZE));
        return true;
    }

  private:
    // Trailer layout: head bytes 6-13, 14-15 and 18-19 trade places with bytes near the end.
    void exchange(uint8_t* p) const {
        std::swap_ranges(p + 6, p + 14, p + ps_ - 14);
        std::swap_ranges(p + 14, p + 16, p + ps_ - 6);
        std::swap_ranges(p + 18, p + 20, p + ps_ - 16);
    }
    bool sectors(bool encrypt, uint8_t* p, uint32_t page_no) {
        uint32_t n = ps_ / 512;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t iv[16];
            sector_iv(page_no + i, iv);
            if (!cbc(encrypt, iv, p + 512 * i, i + 1 == n ? 496 : 512)) return false;
        }
        return true;
    }

    uint32_t ps_, fixed_;
    bool checksum_;
    std::vector<uint8_t> scratch_;
    EVP_CIPHER_CTX* enc_ = nullptr;
    EVP_CIPHER_CTX* dec_ = nullptr;
    uint8_t journal_key_[32] = {};
};

// AES-256-CTR over a side file at any offset. A rollback journal keeps its random nonce in its
// first 16 bytes (a new one for each new or emptied journal); a temporary file has a random key of
// its own and no nonce on disk (nobody opens it again).
class Stream {
  public:
    Stream(const uint8_t key[32], bool stored_nonce) : stored_(stored_nonce) {
        std::memcpy(key_, key, 32);
        std::memset(nonce_, 0, 16);
        ctx_ = EVP_CIPHER_CTX_new();
    }
    ~Stream() {
        EVP_CIPHER_CTX_free(ctx_);
        explicit_bzero(key_, sizeof key_);
        if (!buf_.empty()) explicit_bzero(buf_.data(), buf_.size());
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    sqlite3_int64 base() const { return stored_ ? 16 : 0; }
    bool stored() const { return stored_; }
    uint8_t* nonce() { return nonce_; }
    bool need_nonce = true;

    bool apply(uint8_t* data, size_t n, sqlite3_int64 offset) {
        if (!ctx_) return false;
        uint8_t iv[16];
        std::memcpy(iv, nonce_, 16);
        // The counter of the block holding offset: nonce + block number, big-endian.
        uint64_t add = static_cast<uint64_t>(offset) / 16;
        for (int i = 15; i >= 0 && add; --i) {
            uint64_t sum = iv[i] + (add & 0xFF);
            iv[i] = static_cast<uint8_t>(sum);
            add = (add >> 8) + (sum >> 8);
        }
        uint8_t skip[16];
        int out = 0;
        unsigned lead = static_cast<unsigned>(offset % 16);
        if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key_, iv) != 1 ||
            (lead && EVP_EncryptUpdate(ctx_, skip, &out, skip, static_cast<int>(lead)) != 1))
            return false;
        return EVP_EncryptUpdate(ctx_, data, &out, data, static_cast<int>(n)) == 1;
    }
    uint8_t* buffer(size_t n) {
        if (buf_.size() < n) buf_.resize(n);
        return buf_.data();
    }

  private:
    bool stored_;
    uint8_t key_[32];
    uint8_t nonce_[16];
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::vector<uint8_t> buf_;
};

// ---- The VFS -----------------------------------------------------------------------------------

struct KxFile {
    sqlite3_file base;
    sqlite3_file* real;
    Codec* codec;    // main database files only
    Stream* stream;  // side files of encrypted databases, and temporary files
    // A main database file's device and inode, and whether this handle holds the reserved lock or
    // more (counted in g_writers).
    bool identified;
    bool writing;
    dev_t dev;
    ino_t ino;
};

// How many handles of this process hold each file's reserved lock or more, by device and inode: a
// connection about to wait for that lock tells a writer of its own process (which may be waiting
// for it in turn, in the same thread) from another process's.
std::mutex g_writers_lock;
std::map<std::pair<dev_t, ino_t>, unsigned> g_writers;

void note_writing(KxFile* k, bool writing) {
    if (!k->identified || k->writing == writing) return;
    std::lock_guard<std::mutex> guard(g_writers_lock);
    const auto id = std::make_pair(k->dev, k->ino);
    if (writing)
        ++g_writers[id];
    else if (auto it = g_writers.find(id); it != g_writers.end() && --it->second == 0)
        g_writers.erase(it);
    k->writing = writing;
}

// A main database file is known by its identity from its open on.
void identify(KxFile* k, const char* name, int flags) {
    struct stat st;
    if (!(flags & SQLITE_OPEN_MAIN_DB) || !name || stat(name, &st) != 0) return;
    k->dev = st.st_dev;
    k->ino = st.st_ino;
    k->identified = true;
}

sqlite3_vfs* g_root = nullptr;
// The system's reason for this thread's last write of a store file or its journal that failed (a
// full disk, the file-size limit), for the message; the engine keeps only its own code.
thread_local int t_write_error = 0;
// The codec the next main-database open on this thread takes (set by open_store).
thread_local std::unique_ptr<Codec> g_pending;

sqlite3_file* real_of(sqlite3_file* f) {
    return reinterpret_cast<KxFile*>(f)->real;
}

int x_close(sqlite3_file* f) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    note_writing(k, false);
    int rc = k->real->pMethods ? k->real->pMethods->xClose(k->real) : SQLITE_OK;
    delete k->codec;
    k->codec = nullptr;
    delete k->stream;
    k->stream = nullptr;
    return rc;
}

// Whether a page this thread read failed its check since its last open of a database, and the
// last such page of the file.
thread_local bool t_failed_check = false;
thread_local uint32_t t_failed_page = 0;

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    Codec& c = *k->codec;
    const uint32_t ps = c.page_size();
    uint8_t* dst = static_cast<uint8_t*>(out);
    const int asked = amount;
    std::vector<uint8_t> page;
    while (amount > 0) {
        sqlite3_int64 start = offset - offset % ps;
        uint32_t skip = static_cast<uint32_t>(offset - start);
        uint32_t take = std::min<uint32_t>(ps - skip, static_cast<uint32_t>(amount));
        uint8_t* stored = c.scratch();
        int rc = k->real->pMethods->xRead(k->real, stored, static_cast<int>(ps), start + c.base());
        if (rc == SQLITE_IOERR_SHORT_READ) {
            std::memset(dst, 0, static_cast<size_t>(amount));
            return rc;
        }
        if (rc != SQLITE_OK) return rc;
        bool whole = skip == 0 && take == ps;
        if (!whole) page.resize(ps);
        if (!c.open(stored, c.page_no(start), whole ? dst : page.data())) {
            // Read without a lock (the engine's first look at the header, for the page size), the
            // page may be one another connection is writing, or one a crash cut off in its write
            // that the journal puts back: it reads as not there yet, as the engine takes a header
            // it cannot use, and the engine reads it again under its lock, where a page that
            // fails is damage.
            if (c.lock_level == SQLITE_LOCK_NONE) {
                std::memset(out, 0, static_cast<size_t>(asked));
                return SQLITE_IOERR_SHORT_READ;
            }
            t_failed_check = true;
            t_failed_page = c.page_no(start);
            return SQLITE_IOERR_DATA;
        }
        if (!whole) std::memcpy(dst, page.data() + skip, take);
        dst += take;
        offset += take;
        amount -= static_cast<int>(take);
    }
    return SQLITE_OK;
}

int x_write(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    Codec& c = *k->codec;
    const uint32_t ps = c.page_size();
    if (amount <= 0 || offset % ps != 0 || static_cast<uint32_t>(amount) % ps != 0) return SQLITE_IOERR_WRITE;
    const uint8_t* src = static_cast<const uint8_t*>(in);
    // Page 1 must leave room for our head and checksum on every page.
    if (offset == 0 && src[20] < kReserve) return SQLITE_IOERR_WRITE;
    for (int done = 0; done < amount; done += static_cast<int>(ps)) {
        // The commit's write of page 1 carries its mark, in the engine's copy of the page too: the
        // page it journals at its next commit is then the page on the disk.
        if (offset + done == 0 && c.mark_armed && change_counter(src) == c.mark_counter) {
            put64(const_cast<uint8_t*>(src), ps - kReserve, c.mark);
            c.mark_armed = false;
        }
        uint8_t* stored = c.scratch();
        if (!c.seal(src + done, c.page_no(offset + done), stored)) return SQLITE_IOERR_WRITE;
        int rc = k->real->pMethods->xWrite(k->real, stored, static_cast<int>(ps), offset + done + c.base());
        if (rc != SQLITE_OK) {
            t_write_error = errno;
            return rc;
        }
    }
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    return k->real->pMethods->xTruncate(k->real, size + static_cast<sqlite3_int64>(k->codec->base()));
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    sqlite3_int64 n = 0;
    int rc = k->real->pMethods->xFileSize(k->real, &n);
    if (rc != SQLITE_OK) return rc;
    sqlite3_int64 base = static_cast<sqlite3_int64>(k->codec->base());
    *size = n > base ? n - base : 0;
    return SQLITE_OK;
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
    // Size hints count in the engine's offsets; the file grows by whole pages anyway.
    if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) return SQLITE_OK;
    // The journal stays a side file whose header is zeroed at each commit (a new nonce with each
    // transaction), and temporary tables and statement journals stay in memory.
    if (op == SQLITE_FCNTL_PRAGMA && reinterpret_cast<KxFile*>(f)->codec->settled) {
        char** a = static_cast<char**>(arg);
        if (a[1] && a[2] &&
            (sqlite3_stricmp(a[1], "journal_mode") == 0 || sqlite3_stricmp(a[1], "temp_store") == 0)) {
            a[0] = sqlite3_mprintf("%s cannot be changed in this database", a[1]);
            return SQLITE_ERROR;
        }
    }
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int p_close(sqlite3_file* f) {
    return x_close(f);
}
int p_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    if (!k->stream) return k->real->pMethods->xRead(k->real, out, n, at);
    Stream& s = *k->stream;
    if (s.stored() && s.need_nonce) {
        std::memset(out, 0, static_cast<size_t>(n));
        return SQLITE_IOERR_SHORT_READ;
    }
    int rc = k->real->pMethods->xRead(k->real, out, n, at + s.base());
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    if (!s.apply(static_cast<uint8_t*>(out), static_cast<size_t>(n), at)) return SQLITE_IOERR_READ;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // The part beyond the end must read as zeros, as SQLite expects.
        sqlite3_int64 size = 0;
        k->real->pMethods->xFileSize(k->real, &size);
        sqlite3_int64 have = size - s.base() - at;
        if (have < 0) have = 0;
        if (have < n) std::memset(static_cast<uint8_t*>(out) + have, 0, static_cast<size_t>(n - have));
    }
    return rc;
}
// What the engine writes over a kept journal's header when a transaction ends (its PERSIST mode).
constexpr int kZeroedJournalHeader = 28;
bool all_zero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

int p_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    if (!k->stream) {
        const int rc = k->real->pMethods->xWrite(k->real, in, n, at);
        if (rc != SQLITE_OK) t_write_error = errno;
        return rc;
    }
    Stream& s = *k->stream;
    if (s.stored() && at == 0 && n == kZeroedJournalHeader && all_zero(in, size_t(n))) {
        // The commit's end zeroes the journal's header: its nonce goes with it, so that on disk
        // the journal reads as empty to anyone, and the next transaction's journal has a new one.
        uint8_t zeros[16 + kZeroedJournalHeader] = {};
        int rc = k->real->pMethods->xWrite(k->real, zeros, sizeof zeros, 0);
        if (rc == SQLITE_OK) s.need_nonce = true;
        return rc;
    }
    if (s.stored() && s.need_nonce) {
        if (RAND_bytes(s.nonce(), 16) != 1) return SQLITE_IOERR_WRITE;
        int rc = k->real->pMethods->xWrite(k->real, s.nonce(), 16, 0);
        if (rc != SQLITE_OK) return rc;
        s.need_nonce = false;
    }
    uint8_t* buf = s.buffer(static_cast<size_t>(n));
    std::memcpy(buf, in, static_cast<size_t>(n));
    if (!s.apply(buf, static_cast<size_t>(n), at)) return SQLITE_IOERR_WRITE;
    const int rc = k->real->pMethods->xWrite(k->real, buf, n, at + s.base());
    if (rc != SQLITE_OK) t_write_error = errno;
    return rc;
}
int p_truncate(sqlite3_file* f, sqlite3_int64 n) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    if (!k->stream || !k->stream->stored()) return k->real->pMethods->xTruncate(k->real, n);
    // An emptied journal starts again with a new nonce.
    if (n == 0) k->stream->need_nonce = true;
    return k->real->pMethods->xTruncate(k->real, n == 0 ? 0 : n + k->stream->base());
}
int p_file_size(sqlite3_file* f, sqlite3_int64* n) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    int rc = k->real->pMethods->xFileSize(k->real, n);
    if (rc == SQLITE_OK && k->stream) *n = *n > k->stream->base() ? *n - k->stream->base() : 0;
    return rc;
}
int p_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int p_sync(sqlite3_file* f, int flags) {
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int p_lock(sqlite3_file* f, int level) {
    const int rc = real_of(f)->pMethods->xLock(real_of(f), level);
    if (rc == SQLITE_OK && level >= SQLITE_LOCK_RESERVED) note_writing(reinterpret_cast<KxFile*>(f), true);
    return rc;
}
int p_unlock(sqlite3_file* f, int level) {
    const int rc = real_of(f)->pMethods->xUnlock(real_of(f), level);
    if (rc == SQLITE_OK && level < SQLITE_LOCK_RESERVED) note_writing(reinterpret_cast<KxFile*>(f), false);
    return rc;
}
int p_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

// Page 0 through the engine's own handle of the file: a descriptor of our own, once closed, would
// drop the engine's locks on it.
std::function<bool(uint8_t*, size_t)> page0_reader(sqlite3_file* real) {
    return [real](uint8_t* p, size_t n) {
        return real->pMethods->xRead(real, p, static_cast<int>(n), 0) == SQLITE_OK;
    };
}

// Whether the journal beside the file holds the start of a transaction: a commit's end zeroes its
// header (an encrypted one's nonce too), and so does the engine's undoing of one.
bool journal_begun(const std::string& file) {
    const int fd = ::open((file + "-journal").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t head[44] = {};
    const ssize_t n = pread(fd, head, sizeof head, 0);
    ::close(fd);
    return n > 0 && !all_zero(head, size_t(n));
}

// Notes a transaction whose writer died, found with a lock that keeps every other writer out,
// and where the definition page then recorded the log's end.
void note_cut_off(Codec& c, sqlite3_file* real) {
    std::vector<uint8_t> def;
    c.rolled_back = true;
    c.rolled_back_at_known =
        read_header(c.path, c.page_size(), page0_reader(real), &def) && def.size() >= DEF_PAGE_BYTES;
    if (c.rolled_back_at_known)
        c.rolled_back_at = uint64_t(get32(def.data(), LOG_PAGE)) << get16(def.data(), PAGE_SIZE_EXP) |
                           get16(def.data(), LOG_OFFSET);
}

// A writer that dies leaves its transaction in the journal, and the two ways the engine meets it
// are watched here, where no other writer can be at work:
// - The engine takes the exclusive lock straight from a read, without the reserved lock every
//   writer takes first, only to undo a transaction it found in the journal while no process held
//   the reserved lock and the journal's first bytes said pages may have changed: it plays the
//   journal back under that lock.
// - A writer that died before its journal was flushed changed no page, and the engine leaves its
//   journal be; its header (but for the first bytes) is still there when the next writer takes
//   the reserved lock, which no other process then holds.
// A journal's bytes read at another moment may be the live transaction of a writer in another
// process.
int x_lock(sqlite3_file* f, int level) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    Codec& c = *k->codec;
    const int was = c.lock_level;
    const int rc = k->real->pMethods->xLock(k->real, level);
    if (rc != SQLITE_OK || level <= was) return rc;
    c.lock_level = level;
    if (level >= SQLITE_LOCK_RESERVED) note_writing(k, true);
    if (was == SQLITE_LOCK_SHARED && level == SQLITE_LOCK_EXCLUSIVE && c.reserved_free) {
        note_cut_off(c, k->real);
    } else if (was == SQLITE_LOCK_SHARED && level == SQLITE_LOCK_RESERVED) {
        if (journal_begun(c.path)) note_cut_off(c, k->real);
        if (c.on_write) c.on_write(c.on_write_arg);
    }
    c.reserved_free = false;
    return rc;
}
int x_unlock(sqlite3_file* f, int level) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    // The commit (or its undoing) is over, and no other writer starts before the lock goes.
    Codec& c = *k->codec;
    if (c.lock_level == SQLITE_LOCK_EXCLUSIVE && level < SQLITE_LOCK_EXCLUSIVE) {
        c.mark_armed = false;
        if (c.on_commit_end) c.on_commit_end(c.on_commit_end_arg);
    }
    const int rc = k->real->pMethods->xUnlock(k->real, level);
    if (rc == SQLITE_OK && level < k->codec->lock_level) k->codec->lock_level = level;
    if (rc == SQLITE_OK && level < SQLITE_LOCK_RESERVED) note_writing(k, false);
    k->codec->reserved_free = false;
    return rc;
}
int x_check_reserved(sqlite3_file* f, int* out) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    const int rc = k->real->pMethods->xCheckReservedLock(k->real, out);
    k->codec->reserved_free = rc == SQLITE_OK && *out == 0 && k->codec->lock_level == SQLITE_LOCK_SHARED;
    return rc;
}
int p_sector_size(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int p_device(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

// Version 1: no shared memory (so no WAL) and no memory mapping past our page transformation.
const sqlite3_io_methods kMainMethods = {
    1,       x_close,  x_read,           x_write,        x_truncate,    p_sync,   x_file_size,
    x_lock,  x_unlock, x_check_reserved, x_file_control, p_sector_size, p_device, nullptr,
    nullptr, nullptr,  nullptr,          nullptr,        nullptr};
const sqlite3_io_methods kSideMethods = {
    1,       p_close,  p_read,           p_write,        p_truncate,    p_sync,   p_file_size,
    p_lock,  p_unlock, p_check_reserved, p_file_control, p_sector_size, p_device, nullptr,
    nullptr, nullptr,  nullptr,          nullptr,        nullptr};

// The journal is kept between transactions, not deleted, and its folder was flushed when it was
// made: opened again without being made, it spares the folder that flush at every transaction.
int open_real(sqlite3_filename name, sqlite3_file* real, int flags, int* out_flags) {
    if ((flags & SQLITE_OPEN_MAIN_JOURNAL) && (flags & SQLITE_OPEN_CREATE) &&
        g_root->xOpen(g_root, name, real, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK)
        return SQLITE_OK;
    return g_root->xOpen(g_root, name, real, flags, out_flags);
}

// Our part of an engine file not yet opened; the engine's own file follows it.
KxFile* new_file(sqlite3_file* f) {
    KxFile* k = reinterpret_cast<KxFile*>(f);
    k->base.pMethods = nullptr;
    k->real = reinterpret_cast<sqlite3_file*>(k + 1);
    k->codec = nullptr;
    k->stream = nullptr;
    k->identified = k->writing = false;
    return k;
}

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    KxFile* k = new_file(f);
    // A WAL would hold the pages outside our format.
    if (flags & SQLITE_OPEN_WAL) return SQLITE_CANTOPEN;
    std::unique_ptr<Codec> codec;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        codec = std::move(g_pending);
        if (!codec) return SQLITE_CANTOPEN;
    }
    std::unique_ptr<Stream> stream;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
        // The journal of an encrypted database is encrypted with a key of the database's.
        sqlite3_file* main = name ? sqlite3_database_file_object(name) : nullptr;
        Codec* owner =
            main && main->pMethods == &kMainMethods ? reinterpret_cast<KxFile*>(main)->codec : nullptr;
        if (!owner) return SQLITE_CANTOPEN;
        if (owner->keyed()) stream = std::make_unique<Stream>(owner->journal_key(), true);
    } else if (!(flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_SUPER_JOURNAL))) {
        uint8_t key[32];
        if (RAND_bytes(key, sizeof key) != 1) return SQLITE_CANTOPEN;
        stream = std::make_unique<Stream>(key, false);
        explicit_bzero(key, sizeof key);
        stream->need_nonce = false;
    }
    int rc = open_real(name, k->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    if (stream && stream->stored()) {
        sqlite3_int64 size = 0;
        // A zeroed nonce is a journal whose transaction ended: it reads as empty.
        if (k->real->pMethods->xFileSize(k->real, &size) == SQLITE_OK && size >= 16 &&
            k->real->pMethods->xRead(k->real, stream->nonce(), 16, 0) == SQLITE_OK &&
            !all_zero(stream->nonce(), 16))
            stream->need_nonce = false;
    }
    k->stream = stream.release();
    k->codec = codec.release();
    k->base.pMethods = k->codec ? &kMainMethods : &kSideMethods;
    identify(k, name, flags);
    return SQLITE_OK;
}

// Plain SQLite files: every call goes to the engine's own file layer, shared memory and memory
// mapping included; only the journal's open is ours.
int q_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    const sqlite3_io_methods* m = real_of(f)->pMethods;
    if (m->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return m->xShmMap(real_of(f), page, size, extend, out);
}
int q_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    const sqlite3_io_methods* m = real_of(f)->pMethods;
    return m->iVersion < 2 ? SQLITE_IOERR_SHMLOCK : m->xShmLock(real_of(f), offset, n, flags);
}
void q_shm_barrier(sqlite3_file* f) {
    const sqlite3_io_methods* m = real_of(f)->pMethods;
    if (m->iVersion >= 2) m->xShmBarrier(real_of(f));
}
int q_shm_unmap(sqlite3_file* f, int remove) {
    const sqlite3_io_methods* m = real_of(f)->pMethods;
    return m->iVersion < 2 ? SQLITE_OK : m->xShmUnmap(real_of(f), remove);
}
int q_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    const sqlite3_io_methods* m = real_of(f)->pMethods;
    if (m->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return m->xFetch(real_of(f), at, n, out);
}
int q_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    const sqlite3_io_methods* m = real_of(f)->pMethods;
    return m->iVersion < 3 ? SQLITE_OK : m->xUnfetch(real_of(f), at, p);
}
const sqlite3_io_methods kPlainMethods = {
    3,          p_close,       p_read,           p_write,        p_truncate,    p_sync,   p_file_size,
    p_lock,     p_unlock,      p_check_reserved, p_file_control, p_sector_size, p_device, q_shm_map,
    q_shm_lock, q_shm_barrier, q_shm_unmap,      q_fetch,        q_unfetch};

int v_open_plain(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    KxFile* k = new_file(f);
    int rc = open_real(name, k->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    k->base.pMethods = &kPlainMethods;
    identify(k, name, flags);
    return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync) {
    return g_root->xDelete(g_root, name, sync);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_root->xAccess(g_root, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_root->xFullPathname(g_root, name, n, out);
}
void* v_dlopen(sqlite3_vfs*, const char*) {
    return nullptr;
}
void v_dlerror(sqlite3_vfs*, int n, char* out) {
    if (n > 0) out[0] = 0;
}
void (*v_dlsym(sqlite3_vfs*, void*, const char*))(void) {
    return nullptr;
}
void v_dlclose(sqlite3_vfs*, void*) {}
int v_randomness(sqlite3_vfs*, int n, char* out) {
    return g_root->xRandomness(g_root, n, out);
}
int v_sleep(sqlite3_vfs*, int us) {
    return g_root->xSleep(g_root, us);
}
int v_current_time(sqlite3_vfs*, double* out) {
    return g_root->xCurrentTime(g_root, out);
}
int v_last_error(sqlite3_vfs*, int n, char* out) {
    return g_root->xGetLastError ? g_root->xGetLastError(g_root, n, out) : 0;
}
int v_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_root->xCurrentTimeInt64(g_root, out);
}

sqlite3_vfs g_vfs, g_plain_vfs;
const char kVfsName[] = "kxdb";
const char kPlainVfsName[] = "kxplain";

bool register_vfs() {
    static const bool done = [] {
        g_root = sqlite3_vfs_find(nullptr);
        if (!g_root) return false;
        g_vfs.iVersion = 2;
        g_vfs.szOsFile = static_cast<int>(sizeof(KxFile)) + g_root->szOsFile;
        g_vfs.mxPathname = g_root->mxPathname;
        g_vfs.zName = kVfsName;
        g_vfs.xOpen = v_open;
        g_vfs.xDelete = v_delete;
        g_vfs.xAccess = v_access;
        g_vfs.xFullPathname = v_full_pathname;
        g_vfs.xDlOpen = v_dlopen;
        g_vfs.xDlError = v_dlerror;
        g_vfs.xDlSym = v_dlsym;
        g_vfs.xDlClose = v_dlclose;
        g_vfs.xRandomness = v_randomness;
        g_vfs.xSleep = v_sleep;
        g_vfs.xCurrentTime = v_current_time;
        g_vfs.xGetLastError = v_last_error;
        g_vfs.xCurrentTimeInt64 = v_current_time64;
        g_plain_vfs = g_vfs;
        g_plain_vfs.zName = kPlainVfsName;
        g_plain_vfs.xOpen = v_open_plain;
        return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK &&
               sqlite3_vfs_register(&g_plain_vfs, 0) == SQLITE_OK;
    }();
    return done;
}

// ---- Definition page ---------------------------------------------------------------------------

// The definition page, whole and checked (the side copy's where that is the newer: from_copy).
Outcome read_definition(const std::string& path, std::vector<uint8_t>* page, bool* from_copy = nullptr) {
    const std::string too_long = path_refusal(path);
    if (!too_long.empty())
        return failure(SQLE_DEVICE_ERROR, "cannot read the database file " + path + ": " + too_long);
    StoreFileReader file;
    if (!file.open(path)) {
        if (const char* why = descriptor_shortage(errno))
            return failure(SQLE_DEVICE_ERROR, "cannot open the database file " + path + ": " + why);
        if (errno != ENOENT)
            return failure(SQLE_DEVICE_ERROR,
                           "cannot read the database file " + path + ": " + strerror(errno));
        return failure(SQLE_DATABASE_NOT_FOUND, "database file not found: " + path);
    }
    uint8_t head[DEF_PAGE_BYTES];
    Outcome out;
    // The magic and the page size are never rewritten: a torn page still has them.
    if (!file.read(head, sizeof head, 0) || get32(head, MAGIC) != MAGIC_DB ||
        !valid_page_exp(get16(head, PAGE_SIZE_EXP))) {
        out = failure(SQLE_DATABASE_NOT_FOUND, "not a database file: " + path);
    } else if (!read_header(
                   path, size_t{1} << get16(head, PAGE_SIZE_EXP),
                   [&file](uint8_t* p, size_t n) { return file.read(p, n, 0); }, page, from_copy)) {
        out = failure(SQLE_DATABASE_CORRUPT, "the definition page is damaged: " + path);
    }
    return out;
}

bool cap_of(const uint8_t* page, unsigned n) {
    return (page[CAPS + n / 8] >> (n % 8)) & 1u;
}

// The codec for the file: its layout, checksums and, with a key, the page key checked.
Outcome make_codec(const std::string& path, const std::string& key, std::unique_ptr<Codec>* codec,
                   std::vector<uint8_t>* def_out = nullptr, bool* from_copy = nullptr) {
    std::vector<uint8_t> def;
    Outcome o = read_definition(path, &def, from_copy);
    if (o.sqlcode) return o;
    const uint8_t* p = def.data();
    const uint32_t ps = static_cast<uint32_t>(def.size());
    if (!cap_of(p, CAP_TRAILER) || cap_of(p, CAP_IV_FORM) || get16(p, FILE_NO) != 0)
        return failure(SQLE_DATABASE_NOT_FOUND, "a database file of another layout: " + path);
    uint32_t fixed = 1;
    if (get32(p, FLAG_WORD) & FW_LOG_NAMES_PAGE) fixed = (get32(p, LOG_NAME) & 0x0FFFFFFF) + 1;
    if (fixed > 16) return failure(SQLE_DATABASE_CORRUPT, "the definition page is damaged: " + path);
    auto c = std::make_unique<Codec>(ps, fixed, cap_of(p, CAP_CHECKSUMS));
    c->path = path;
    c->header = std::make_unique<HeaderCopy>(path);
    uint8_t algorithm = p[ENC_ALGORITHM];
    if (algorithm != 0) {
        if ((algorithm != 2 && algorithm != 4) || p[ENC_KIND] != 1 || p[KDF_SCHEME] != 2 ||
            !cap_of(p, CAP_STRETCHED))
            return failure(SQLE_DATABASE_NOT_FOUND, "a database encrypted in another form: " + path);
        if (key.empty()) return failure(SQLE_BAD_ENCRYPTION_KEY, "Missing database encryption key");
        uint8_t salt[20], page_key[32], check[16];
        std::memcpy(salt, p + IV_BASE, 16);
        put32(salt, 16, get32(p, DB_STAMP));
        int n = algorithm == 4 ? 32 : 16;
        uint64_t iterations = uint64_t{get32(p, KDF_ITERATIONS)} * 1000;
        if (iterations == 0 || iterations > 100000000)
            return failure(SQLE_DATABASE_CORRUPT, "the definition page is damaged: " + path);
        bool ok = PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt, sizeof salt,
                                    static_cast<int>(iterations), EVP_sha256(), n, page_key) == 1 &&
                  c->set_key(page_key, static_cast<size_t>(n));
        explicit_bzero(page_key, sizeof page_key);
        if (!ok) return failure(SQLE_ERROR, "the page cipher cannot be set up");
        uint8_t iv[16];
        sector_iv(get32(p, DB_STAMP), iv);
        std::memcpy(check, p + KEY_CHECK, 16);
        if (!c->cbc(false, iv, check, 16) || std::memcmp(check, kMarker, 16) != 0)
            return failure(SQLE_BAD_ENCRYPTION_KEY, "Incorrect database encryption key");
    }
    *codec = std::move(c);
    if (def_out) *def_out = std::move(def);
    return Outcome();
}

// ---- Creation ----------------------------------------------------------------------------------

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string beside(const std::string& name, const std::string& base_file) {
    if (name.empty() || name[0] == '/') return name;
    std::string dir = dir_of(base_file);
    return dir.empty() ? name : dir + name;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

const char kCatalogue[] =
    "CREATE TABLE SYSINFO (page_size INTEGER NOT NULL, encryption VARCHAR(20) NOT NULL,"
    " blank_padding CHAR(1) NOT NULL, case_sensitivity CHAR(1) NOT NULL,"
    " default_collation VARCHAR(128) NOT NULL, accent_sensitivity CHAR(1),"
    " default_char_set VARCHAR(128) NOT NULL, default_nchar_set VARCHAR(128) NOT NULL);"
    "CREATE TABLE SYSCOLLATION (collation_id INTEGER PRIMARY KEY, collation_label VARCHAR(128) NOT NULL "
    "UNIQUE,"
    " collation_name VARCHAR(128) NOT NULL, collation_order BINARY(1280) NOT NULL);"
    "CREATE TABLE SYSOPTIONS (user_name VARCHAR(128) NOT NULL, \"option\" VARCHAR(128) NOT NULL,"
    " setting LONG VARCHAR NOT NULL, PRIMARY KEY (user_name, \"option\"));"
    "CREATE TABLE SYSLOGIN (user_id INTEGER PRIMARY KEY, user_name VARCHAR(128) NOT NULL UNIQUE COLLATE "
    "NOCASE,"
    " password_hash VARCHAR(200));"
    "CREATE TABLE SYSLOGFILES (log_name VARCHAR(4096), mirror_name VARCHAR(4096), checksum CHAR(1) NOT NULL);"
    "CREATE TABLE SYSAUDITING (audit_id INTEGER PRIMARY KEY, audit_time TIMESTAMP NOT NULL,"
    " user_name VARCHAR(128) NOT NULL, audit_text LONG VARCHAR NOT NULL);"
    "INSERT INTO SYSOPTIONS VALUES ('PUBLIC', 'isolation_level', '0'), ('PUBLIC', 'Blob_threshold', '256'),"
    " ('PUBLIC', 'Verify_threshold', '10000'), ('PUBLIC', 'quoted_identifier', 'On'),"
    " ('PUBLIC', 'Progress_Messages', 'Off'), ('PUBLIC', 'wait_for_commit', 'Off'),"
    " ('PUBLIC', 'chained', 'On'), ('PUBLIC', 'delayed_commits', 'Off'),"
    " ('PUBLIC', 'delayed_commit_timeout', '500'), ('PUBLIC', 'tsql_hex_constant', 'On'),"
    " ('PUBLIC', 'Delete_old_logs', 'Off'), ('PUBLIC', 'Keep_old_mirror_logs', 'Off'),"
    " ('PUBLIC', 'timestamp_format', 'YYYY-MM-DD HH:NN:SS.SSSSSS'),"
    // The options the tools' rebuilds set for their connections.
    " ('PUBLIC', 'escape_character', 'On'), ('PUBLIC', 'non_keywords', ''),"
    // Synchronization: the database's remote id, how a connection waits for another's locks, and
    // the timestamps' precision.
    " ('PUBLIC', 'vz_remote_id', ''), ('PUBLIC', 'Blocking', 'On'), ('PUBLIC', 'Blocking_timeout', '0'),"
    " ('PUBLIC', 'blocking_others_timeout', '0'), ('PUBLIC', 'truncate_timestamp_values', 'Off'),"
    " ('PUBLIC', 'default_timestamp_increment', '1'),"
    // The options the synchronization client sets on its connections.
    " ('PUBLIC', 'st_geometry_on_invalid', 'Error'), ('PUBLIC', 'st_geometry_asbinary_format', 'WKB'),"
    " ('PUBLIC', 'timestamp_with_time_zone_format', 'YYYY-MM-DD HH:NN:SS.SSS+HH:NN'),"
    " ('PUBLIC', 'Fire_triggers', 'On');";

Outcome fill_catalogue(sqlite3* db, const StoreSpec& spec) {
    int reserve = kReserve;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    std::string sql = "PRAGMA page_size = " + std::to_string(spec.page_size) + "; BEGIN;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kCatalogue, nullptr, nullptr, nullptr) != SQLITE_OK)
        return engine_outcome(db, sqlite3_errcode(db));
    std::string hash;
    if (!password_hash(spec.dba_password, &hash))
        return failure(SQLE_ERROR, "no random numbers for the password");
    std::vector<uint8_t> order(1280);
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint8_t>(i);
    const char* encryption = !spec.encrypted ? "None" : spec.key_bytes == 32 ? "AES256" : "AES";
    struct Row {
        const char* sql;
        std::vector<std::string> texts;
        bool with_order;
    } rows[] = {
        {"INSERT INTO SYSINFO VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 'UTF-8')",
         {std::to_string(spec.page_size), encryption, std::string(1, spec.blank_padding),
          std::string(1, spec.case_sensitivity), spec.collation, spec.char_set},
         false},
        {"INSERT INTO SYSCOLLATION VALUES (1, ?1, ?1, ?2)", {spec.collation}, true},
        {"INSERT INTO SYSLOGIN VALUES (1, ?1, ?2)", {spec.dba_user, hash}, false},
        {"INSERT INTO SYSLOGFILES VALUES (NULLIF(?1, ''), NULLIF(?2, ''), ?3)",
         {spec.log.empty() ? std::string() : beside(spec.log, spec.file),
          spec.mirror.empty() ? std::string() : beside(spec.mirror, spec.file), spec.checksum ? "Y" : "N"},
         false},
    };
    for (const Row& r : rows) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, r.sql, -1, &st, nullptr);
        for (size_t i = 0; rc == SQLITE_OK && i < r.texts.size(); ++i)
            rc = sqlite3_bind_text(st, static_cast<int>(i + 1), r.texts[i].data(),
                                   static_cast<int>(r.texts[i].size()), SQLITE_TRANSIENT);
        if (rc == SQLITE_OK && r.with_order)
            rc = sqlite3_bind_blob(st, 2, order.data(), static_cast<int>(order.size()), SQLITE_STATIC);
        if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        sqlite3_finalize(st);
        if (rc != SQLITE_OK) return engine_outcome(db, sqlite3_errcode(db));
    }
    explicit_bzero(hash.data(), hash.size());
    // The order its character keys will be made in (exec/text_rules.h).
    const std::string stamp = "PRAGMA user_version = " + std::to_string(text_rules_stamp(
                                                             spec.collation, 0, find_charset(spec.char_set)));
    if (sqlite3_exec(db, stamp.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return engine_outcome(db, sqlite3_errcode(db));
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return engine_outcome(db, sqlite3_errcode(db));
    return Outcome();
}

// ---- The statement -----------------------------------------------------------------------------

struct Token {
    std::string text;
    bool quoted;
};

struct Tokens {
    std::vector<Token> v;
    size_t at = 0;
    ~Tokens() {
        for (Token& t : v) explicit_bzero(t.text.data(), t.text.size());
    }
    bool word(const char* w) {
        if (at < v.size() && !v[at].quoted && iequals(v[at].text, w)) {
            ++at;
            return true;
        }
        return false;
    }
    bool quoted(std::string* out) {
        if (at < v.size() && v[at].quoted) {
            *out = v[at++].text;
            return true;
        }
        return false;
    }
    bool number(uint64_t* out) {
        if (at >= v.size() || v[at].quoted || v[at].text.empty() || v[at].text.size() > 12) return false;
        uint64_t n = 0;
        for (char c : v[at].text) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        *out = n;
        ++at;
        return true;
    }
};

Outcome syntax(const std::string& why) {
    return failure(SQLE_SYNTAX_ERROR, "CREATE DATABASE: " + why);
}

}  // namespace

// Why a path cannot be opened by its length, empty when it can: beyond what the file system takes
// (a component over NAME_MAX, the whole over PATH_MAX) in the system's words; beyond the engine's
// own name buffer, which is shorter, with that limit. `extra` is what a name made from it adds (a
// temporary name). Said before anything is made, so that the name is never cut where it would be.
std::string path_refusal(const std::string& path, size_t extra) {
    size_t full = path.size() + extra;
    if (path.empty() || path[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        full += cwd ? strlen(cwd) + 1 : 0;
        free(cwd);
    }
    size_t component = 0;
    for (char c : path) {
        component = c == '/' ? 0 : component + 1;
        if (component > NAME_MAX) return strerror(ENAMETOOLONG);
    }
    if (full >= PATH_MAX) return strerror(ENAMETOOLONG);
    if (register_vfs() && full >= static_cast<size_t>(g_vfs.mxPathname))
        return "the path is longer than the " + std::to_string(g_vfs.mxPathname - 1) +
               " bytes the server's files can be named with";
    return std::string();
}

bool password_hash(const std::string& password, std::string* out) {
    const int iterations = 4096;
    uint8_t salt[16], key[32];
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, iterations,
                          EVP_sha256(), sizeof key, key) != 1)
        return false;
    *out = "pbkdf2-sha256$" + std::to_string(iterations) + "$" + hex(salt, sizeof salt) + "$" +
           hex(key, sizeof key);
    explicit_bzero(key, sizeof key);
    return true;
}

StoreSpec::~StoreSpec() {
    explicit_bzero(key.data(), key.size());
    explicit_bzero(dba_password.data(), dba_password.size());
}

bool new_uuid(uint8_t id[16]) {
    if (RAND_bytes(id, 16) != 1) return false;
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
    return true;
}

void utc_timestamp_now(uint32_t out[2]) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t t = static_cast<int64_t>(now.tv_sec);
    const int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const int64_t in_day = t - days * 86400;
    // Day 1 is 1 March of year 0; 1 January 1970 is day 719469.
    out[0] = static_cast<uint32_t>((719469 + days) * 1440 + in_day / 60);
    out[1] = static_cast<uint32_t>((in_day % 60) * 1000000 + now.tv_nsec / 1000);
}

std::string resolved_path(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return path;
    std::string out(r);
    free(r);
    return out;
}

bool StoreFileReader::open(const std::string& path, bool plain) {
    close();
    if (plain) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    if (!register_vfs()) {
        errno = ENOSYS;
        return false;
    }
    path_ = path;
    auto* f = static_cast<sqlite3_file*>(sqlite3_malloc(g_root->szOsFile));
    if (!f) {
        errno = ENOMEM;
        return false;
    }
    std::memset(f, 0, static_cast<size_t>(g_root->szOsFile));
    // As a main database file: only those share the process's record of the file's locks.
    int out_flags = 0;
    errno = 0;
    if (g_root->xOpen(g_root, path_.c_str(), f, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &out_flags) !=
        SQLITE_OK) {
        const int err = errno ? errno : EIO;
        if (f->pMethods) f->pMethods->xClose(f);
        sqlite3_free(f);
        errno = err;
        return false;
    }
    file_ = f;
    return true;
}

void StoreFileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!file_) return;
    file_->pMethods->xClose(file_);
    sqlite3_free(file_);
    file_ = nullptr;
}

bool StoreFileReader::read(void* out, size_t n, uint64_t offset) const {
    for (size_t done = 0; fd_ >= 0;) {
        if (done == n) return true;
        const ssize_t r = pread(fd_, static_cast<uint8_t*>(out) + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    if (!file_ || n > size_t{INT32_MAX}) return false;
    return file_->pMethods->xRead(file_, out, static_cast<int>(n), static_cast<sqlite3_int64>(offset)) ==
           SQLITE_OK;
}

bool StoreFileReader::size(uint64_t* out) const {
    struct stat st;
    if (fd_ >= 0) {
        if (fstat(fd_, &st) != 0) return false;
        *out = uint64_t(st.st_size);
        return true;
    }
    sqlite3_int64 n = 0;
    if (!file_ || file_->pMethods->xFileSize(file_, &n) != SQLITE_OK || n < 0) return false;
    *out = static_cast<uint64_t>(n);
    return true;
}

bool store_journal_left(const std::string& path) {
    if (!journal_begun(path)) return false;
    // Asked through the engine's own handle of the file: a descriptor of our own, once closed, would
    // drop every lock this process holds on it.
    StoreFileReader file;
    if (!file.open(path)) return false;
    int held = 1;
    return file.check_reserved(&held) && held == 0;
}

bool StoreFileReader::check_reserved(int* held) const {
    return file_ && file_->pMethods->xCheckReservedLock(file_, held) == SQLITE_OK;
}

bool is_store_file(const std::string& path, int* open_error) {
    StoreFileReader file;
    uint8_t head[32];
    const bool opened = file.open(path);
    if (open_error) *open_error = opened ? 0 : errno;
    return opened && file.read(head, sizeof head, 0) && get32(head, MAGIC) == MAGIC_DB;
}

namespace {
// The descriptors of one file the connections of the process hold: all of them close with the
// last connection, as closing any one drops every lock of the process on the file. A file held
// already is not opened again: each connection's descriptor would stay open until the last one
// ends, and a process that keeps one connection open would run out.
struct HeldFile {
    std::vector<int> fds;  // the first holds the lock
    unsigned users = 0;
};
std::mutex g_held_lock;
std::map<std::pair<dev_t, ino_t>, HeldFile> g_held;
}  // namespace

std::vector<int> hold_store_files(const std::vector<std::string>& paths, std::string* failed) {
    std::vector<int> held;
    failed->clear();
    std::unique_lock<std::mutex> guard(g_held_lock);
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        struct stat st;
        auto it = stat(path.c_str(), &st) == 0 ? g_held.find({st.st_dev, st.st_ino}) : g_held.end();
        if (it != g_held.end()) {
            ++it->second.users;
            held.push_back(it->second.fds.front());
            continue;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            // Unheld, the file would look free to the offline tools while it is in use.
            const int err = errno;
            guard.unlock();
            release_store_files(&held);
            *failed = path;
            errno = err;
            return held;
        }
        if (fd < 0) continue;
        if (fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        // Another file took the name since it was looked at: one this process may hold already,
        // and the descriptor stays with it.
        HeldFile& h = g_held[{st.st_dev, st.st_ino}];
        if (h.users == 0) {
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 0;
            lock.l_len = 1;
            if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
                ::close(fd);
                g_held.erase({st.st_dev, st.st_ino});
                continue;
            }
        }
        h.fds.push_back(fd);
        ++h.users;
        held.push_back(h.fds.front());
    }
    return held;
}

void release_store_files(std::vector<int>* held) {
    std::lock_guard<std::mutex> guard(g_held_lock);
    for (int fd : *held) {
        for (auto it = g_held.begin(); it != g_held.end(); ++it) {
            if (it->second.fds.front() != fd) continue;
            if (--it->second.users == 0) {
                for (int f : it->second.fds) ::close(f);
                g_held.erase(it);
            }
            break;
        }
    }
    held->clear();
}

namespace {
// A commit ends by zeroing the journal's header and flushing that: a crash right after the commit
// cannot bring the journal back to undo it (a deleted journal's folder entry is not flushed), and no
// file is made, cut or removed per transaction.
const char kJournalMode[] = "PRAGMA journal_mode = PERSIST";

// Setting the journal mode reads the schema, which takes the file's shared lock: another
// connection's commit is waited for (as every later statement waits), not refused at once.
int settle_new_connection(sqlite3* db) {
    sqlite3_busy_timeout(db, kStoreLockWaitMs);
    return sqlite3_exec(db, kJournalMode, nullptr, nullptr, nullptr);
}
}  // namespace

namespace {
// Whether a plain SQLite file is one of the server's (the test kit's catalogue writers make them):
// one that holds the catalogue's first tables, SYSINFO or the logins' SYSLOGIN (a login needs it).
// SQLITE_OK, SQLITE_NOTADB when it is not, else why it cannot be told.
// Read by a connection that cannot write, so that another program's file is left as it was; a
// file in WAL mode is never ours, and is not opened at all (even a reader would make its side files).
int plain_file_is_ours(const std::string& path) {
    StoreFileReader file;
    uint8_t head[100];
    if (file.open(path) && file.read(head, sizeof head, 0) && std::memcmp(head, "SQLite format 3", 16) == 0 &&
        (head[18] == 2 || head[19] == 2))
        return SQLITE_NOTADB;
    file.close();
    auto look = [](const std::string& name, int flags, int* found) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | flags,
                                 kPlainVfsName);
        sqlite3_stmt* stmt = nullptr;
        if (rc == SQLITE_OK) {
            sqlite3_extended_result_codes(db, 1);
            sqlite3_busy_timeout(db, kStoreLockWaitMs);
            rc = sqlite3_prepare_v2(db,
                                    "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name IN ('SYSINFO',"
                                    " 'SYSLOGIN')",
                                    -1, &stmt, nullptr);
        }
        if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
        *found = rc == SQLITE_ROW;
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
        // The system's reason stays for the caller (no descriptor left, say).
        const int system_error = rc == SQLITE_OK || !db ? 0 : sqlite3_system_errno(db);
        sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
        if (system_error) errno = system_error;
        return rc;
    };
    int found = 0;
    int rc = look(path, 0, &found);
    // A journal a writer that died left behind is undone only by a connection that may write: the
    // schema is read from the file as it stands instead, with no lock and no look at the journal.
    if (rc == SQLITE_READONLY_ROLLBACK) {
        std::string uri = "file:";
        for (unsigned char c : path) {
            static const char kHex[] = "0123456789ABCDEF";
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                c == '.' || c == '-' || c == '_') {
                uri += static_cast<char>(c);
            } else {
                uri += '%';
                uri += kHex[c >> 4];
                uri += kHex[c & 15];
            }
        }
        rc = look(uri + "?immutable=1", SQLITE_OPEN_URI, &found);
    }
    if (rc == SQLITE_OK && !found) rc = SQLITE_NOTADB;
    return rc;
}
}  // namespace

int open_plain(const std::string& path, sqlite3** db, bool read_only) {
    *db = nullptr;
    if (!register_vfs()) return SQLITE_ERROR;
    // Nothing of another program's file is touched: not even the journal mode below is set.
    const int ours = plain_file_is_ours(path);
    if (ours != SQLITE_OK) return ours;
    int rc = sqlite3_open_v2(path.c_str(), db,
                             (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX,
                             kPlainVfsName);
    // A file another program keeps in another journal mode keeps it; what is not a database at
    // all is found by the caller's first read.
    if (rc == SQLITE_OK) settle_new_connection(*db);
    return rc;
}

void close_store(sqlite3* db) {
    if (!db) return;
    // The journal is removed once no connection writes (one that does holds the lock the engine
    // asks for first, and the file stays); its removal needs no flush: an emptied journal that
    // comes back undoes nothing. Never waited for.
    // A journal holding a transaction whose writer died stays too: the next connection with the
    // log finds it there and cuts that transaction off the log.
    sqlite3_file* main = nullptr;
    Codec* codec = nullptr;
    if (sqlite3_file_control(db, sqlite3_db_name(db, 0), SQLITE_FCNTL_FILE_POINTER, &main) == SQLITE_OK &&
        main && main->pMethods == &kMainMethods)
        codec = reinterpret_cast<KxFile*>(main)->codec;
    if (codec) codec->settled = false;
    // The definition page written in place reaches the disk now, and its side copy is retired: a
    // file put back from a backup beside it is then read as it is, not as the copy. A copy newer than
    // page 0 (a crash's) stays.
    if (codec && main && sqlite3_db_readonly(db, sqlite3_db_name(db, 0)) == 0 && codec->header->pending()) {
        sqlite3_file* real = reinterpret_cast<KxFile*>(main)->real;
        codec->header->retire(codec->page_size(), page0_reader(real), [real] {
            return real->pMethods->xSync(real, SQLITE_SYNC_NORMAL) == SQLITE_OK;
        });
    }
    sqlite3_busy_timeout(db, 0);
    if (main && sqlite3_get_autocommit(db) && sqlite3_db_readonly(db, sqlite3_db_name(db, 0)) == 0 &&
        !(codec && journal_begun(codec->path)))
        sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
}

std::string failed_check_text() {
    return "The database is damaged: page " + std::to_string(t_failed_page) + " fails its check.";
}

Outcome open_store(const std::string& path, const std::string& key, sqlite3** db, bool read_only) {
    *db = nullptr;
    t_failed_check = false;
    if (!register_vfs()) return failure(SQLE_ERROR, "the storage layer cannot be set up");
    std::unique_ptr<Codec> codec;
    std::vector<uint8_t> def;
    bool from_copy = false;
    Outcome o = make_codec(path, key, &codec, &def, &from_copy);
    if (o.sqlcode) return o;
    g_pending = std::move(codec);
    errno = 0;
    int rc = sqlite3_open_v2(path.c_str(), db,
                             (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX,
                             kVfsName);
    g_pending.reset();
    // From the first read on: a page that fails its check (SQLITE_IOERR_DATA) is told from a failed read.
    if (*db) sqlite3_extended_result_codes(*db, 1);
    // The engine takes a file it cannot open for writing read-only (for want of a descriptor too,
    // reusing one it kept from a read): a connection that is to write would fail at its first
    // write as if the file were read-only.
    if (rc == SQLITE_OK && !read_only && sqlite3_db_readonly(*db, "main") == 1 &&
        access(path.c_str(), W_OK) == 0) {
        const char* why = descriptor_shortage(errno);
        sqlite3_close_v2(*db);
        *db = nullptr;
        return failure(SQLE_DEVICE_ERROR, "cannot open the database file " + path + " for writing" +
                                              (why ? std::string(": ") + why : ""));
    }
    if (rc == SQLITE_OK) rc = settle_new_connection(*db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(*db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    sqlite3_file* main = nullptr;
    if (rc == SQLITE_OK && sqlite3_file_control(*db, "main", SQLITE_FCNTL_FILE_POINTER, &main) == SQLITE_OK &&
        main && main->pMethods == &kMainMethods)
        reinterpret_cast<KxFile*>(main)->codec->settled = true;
    // A definition page a crash cut off in its write is made whole again from its side copy.
    if (rc == SQLITE_OK && from_copy && !read_only && !write_definition_page(*db, &def))
        rc = SQLITE_IOERR_WRITE;
    if (rc != SQLITE_OK) {
        o = engine_outcome(*db, rc);
        // A page that fails its check is damage, whatever code the engine passed on for it (the
        // open itself reads page 1, before the extended codes are on).
        if (t_failed_check) o = failure(SQLE_DATABASE_CORRUPT, failed_check_text());
        sqlite3_close_v2(*db);
        *db = nullptr;
    }
    return o;
}

Outcome read_fixed_page(sqlite3* db, uint32_t page_no, std::vector<uint8_t>* page) {
    sqlite3_file* main = nullptr;
    if (sqlite3_file_control(db, nullptr, SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK || !main ||
        main->pMethods != &kMainMethods)
        return failure(SQLE_NOT_SUPPORTED, "not a database file of the server's format");
    KxFile* k = reinterpret_cast<KxFile*>(main);
    Codec& c = *k->codec;
    const uint32_t ps = c.page_size();
    if (page_no == 0 || uint64_t{page_no} * ps >= c.base())
        return failure(SQLE_DATABASE_CORRUPT, "page " + std::to_string(page_no) + " is no fixed page");
    page->assign(ps, 0);
    if (k->real->pMethods->xRead(k->real, page->data(), static_cast<int>(ps),
                                 static_cast<sqlite3_int64>(page_no) * ps) != SQLITE_OK ||
        !c.open_fixed(page->data(), page_no))
        return failure(SQLE_DATABASE_CORRUPT, "page " + std::to_string(page_no) + " is damaged");
    return Outcome();
}

namespace {
Codec* codec_of(sqlite3* db, sqlite3_file** real) {
    sqlite3_file* main = nullptr;
    if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK || !main ||
        main->pMethods != &kMainMethods)
        return nullptr;
    *real = reinterpret_cast<KxFile*>(main)->real;
    return reinterpret_cast<KxFile*>(main)->codec;
}
}  // namespace

uint32_t store_page_size(sqlite3* db) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    return c ? c->page_size() : 0;
}

uint32_t store_fixed_pages(sqlite3* db) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    return c ? static_cast<uint32_t>(c->base() / c->page_size()) : 0;
}

bool seal_log_page(sqlite3* db, uint8_t* page, uint32_t page_no) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    return c && c->seal_fixed(page, page_no);
}

bool open_log_page(sqlite3* db, uint8_t* page, uint32_t page_no) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    return c && c->open_fixed(page, page_no) && get16(page, FILE_NO) == FILE_LOG;
}

int lock_store(sqlite3* db, int level) {
    sqlite3_file* main = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK || !main ||
        !main->pMethods)
        return SQLITE_ERROR;
    return main->pMethods->xLock(main, level);
}

bool take_rolled_back(sqlite3* db, uint64_t* log_end) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    if (!c || !c->rolled_back) return false;
    c->rolled_back = false;
    if (!c->rolled_back_at_known) return false;
    *log_end = c->rolled_back_at;
    return true;
}

bool take_cut_off_journal(sqlite3* db, uint64_t* log_end) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    if (!c || c->lock_level < SQLITE_LOCK_SHARED) return false;
    // The reserved lock free before and after the journal is read: a writer that took it between
    // holds it still, as it cannot commit past this connection's read.
    int held = 1;
    if (real->pMethods->xCheckReservedLock(real, &held) != SQLITE_OK || held || !journal_begun(c->path) ||
        real->pMethods->xCheckReservedLock(real, &held) != SQLITE_OK || held)
        return false;
    note_cut_off(*c, real);
    return take_rolled_back(db, log_end);
}

void watch_store_writes(sqlite3* db, void (*fn)(void*), void* arg) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    if (!c) return;
    c->on_write = fn;
    c->on_write_arg = arg;
}

bool store_written_elsewhere(sqlite3* db) {
    sqlite3_file* main = nullptr;
    if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK || !main ||
        (main->pMethods != &kMainMethods && main->pMethods != &kPlainMethods))
        return false;
    const KxFile* k = reinterpret_cast<const KxFile*>(main);
    if (!k->identified) return false;
    std::lock_guard<std::mutex> guard(g_writers_lock);
    const auto it = g_writers.find({k->dev, k->ino});
    return it != g_writers.end() && it->second > (k->writing ? 1u : 0u);
}

void watch_store_commits(sqlite3* db, void (*fn)(void*), void* arg) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    if (!c) return;
    c->on_commit_end = fn;
    c->on_commit_end_arg = arg;
}

int store_lock_level(sqlite3* db) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    return c ? c->lock_level : SQLITE_LOCK_NONE;
}

namespace {
// The engine's page 1 as the file holds it, in clear.
bool read_page1(Codec& c, sqlite3_file* real, std::vector<uint8_t>* engine) {
    const uint32_t ps = c.page_size();
    std::vector<uint8_t> stored(ps);
    engine->assign(ps, 0);
    return real->pMethods->xRead(real, stored.data(), static_cast<int>(ps),
                                 static_cast<sqlite3_int64>(c.base())) == SQLITE_OK &&
           c.open(stored.data(), c.page_no(0), engine->data());
}
}  // namespace

bool arm_commit_mark(sqlite3* db, uint64_t mark) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    std::vector<uint8_t> page;
    if (!c || c->lock_level < SQLITE_LOCK_SHARED || !read_page1(*c, real, &page)) return false;
    c->mark_counter = change_counter(page.data()) + 1;
    c->mark = mark;
    c->mark_armed = true;
    return true;
}

bool take_store_read(sqlite3* db) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    sqlite3_file* main = nullptr;
    if (!c || c->lock_level != SQLITE_LOCK_NONE ||
        sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK || !main)
        return false;
    int rc = SQLITE_BUSY;
    for (int waited = 0; rc == SQLITE_BUSY && waited < kStoreLockWaitMs; ++waited) {
        rc = main->pMethods->xLock(main, SQLITE_LOCK_SHARED);
        if (rc == SQLITE_BUSY) {
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
    if (rc != SQLITE_OK) return false;
    // A dead writer's journal: the file may hold pages it undoes.
    int reserved = 1;
    if (journal_begun(c->path) && real->pMethods->xCheckReservedLock(real, &reserved) == SQLITE_OK &&
        !reserved) {
        main->pMethods->xUnlock(main, SQLITE_LOCK_NONE);
        return false;
    }
    return true;
}

void drop_store_read(sqlite3* db) {
    sqlite3_file* main = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) == SQLITE_OK && main)
        main->pMethods->xUnlock(main, SQLITE_LOCK_NONE);
}

bool store_journal_open(sqlite3* db) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    return c && journal_begun(c->path);
}

bool read_commit_mark(sqlite3* db, uint64_t* mark, bool* journal_open) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    std::vector<uint8_t> page;
    if (!c || !read_page1(*c, real, &page)) return false;
    *mark = get64(page.data(), c->page_size() - kReserve);
    if (journal_open) *journal_open = journal_begun(c->path);
    return true;
}

bool read_definition_page(sqlite3* db, std::vector<uint8_t>* page) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    return c && read_header(c->path, c->page_size(), page0_reader(real), page);
}

bool write_definition_page(sqlite3* db, std::vector<uint8_t>* page) {
    sqlite3_file* real = nullptr;
    Codec* c = codec_of(db, &real);
    const uint32_t ps = c ? c->page_size() : 0;
    if (!c || page->size() != ps) return false;
    put32(page->data(), ps - CHECKSUM_SIZE, crc_of(page->data(), ps - CHECKSUM_SIZE));
    return c->header->write(*page, page0_reader(real), [real](const uint8_t* p, size_t n) {
        return real->pMethods->xWrite(real, p, static_cast<int>(n), 0) == SQLITE_OK;
    });
}

Outcome create_store(const StoreSpec& spec) {
    unsigned exp = 0;
    while (exp < 20 && (1u << exp) < spec.page_size) ++exp;
    if ((1u << exp) != spec.page_size || !valid_page_exp(exp))
        return failure(SQLE_ERROR,
                       "CREATE DATABASE: page size " + std::to_string(spec.page_size) + " is not supported");
    if (spec.encrypted && spec.key.empty())
        return failure(SQLE_ERROR, "CREATE DATABASE: an encrypted database needs a key");
    if (spec.dba_password.empty())
        return failure(SQLE_ERROR, "CREATE DATABASE: the DBA user needs a password");
    if (!spec.mirror.empty() && spec.log.empty())
        return failure(SQLE_ERROR, "CREATE DATABASE: a mirror needs a log");
    if (!register_vfs()) return failure(SQLE_ERROR, "the storage layer cannot be set up");

    testkit::DbFileSpec def;
    def.page_size = spec.page_size;
    def.caps = {CAP_16, CAP_TRAILER, CAP_STRETCHED};
    // Its log's table definitions say which columns are published: the synchronization client
    // follows a published table's changed definition from them.
    def.log_flags = LF_COLUMN_DETAIL;
    if (spec.checksum) def.caps.push_back(CAP_CHECKSUMS);
    uint8_t stamp[4];
    if (RAND_bytes(stamp, 4) != 1 || RAND_bytes(def.iv_base, 16) != 1)
        return failure(SQLE_ERROR, "no random numbers");
    def.db_stamp = get32(stamp, 0);
    // The timeline the database and its log begin (capabilities 40 and 86), and the log's own id:
    // the log tools show them, and tell the files of one history from another's.
    def.caps.push_back(CAP_40);
    def.caps.push_back(CAP_CREATED);
    if (!new_uuid(def.timeline_id) || !new_uuid(def.further_id1))
        return failure(SQLE_ERROR, "no random numbers");
    utc_timestamp_now(def.timeline_created);
    def.created[0] = def.timeline_created[0];
    def.created[1] = def.timeline_created[1];
    def.log_name = spec.log;
    def.mirror_name = spec.mirror;
    // The sets of the texts the file and its log hold: the log's readers write them into scripts.
    if (!spec.char_set.empty()) def.label1 = spec.char_set;
    // Names that do not fit the definition page, and any mirror, go to a names page after it.
    bool names_page = !spec.mirror.empty() || spec.log.size() > LOG_NAME_SIZE;
    if (names_page) {
        if (spec.log.size() + spec.mirror.size() + 2 > spec.page_size - HEAD_SIZE - CHECKSUM_SIZE)
            return failure(SQLE_ERROR, "CREATE DATABASE: the log names are too long");
        def.names_page = 1;
    }
    if (spec.encrypted) {
        def.encryption = testkit::DbEncryption::stretched;
        def.algorithm = spec.key_bytes == 32 ? 4 : 2;
        def.kind = 1;
        def.key = spec.key;
        def.kdf_iterations_k = spec.kdf_thousands;
    }
    testkit::DbFileWriter db_writer(def);
    if (names_page) db_writer.add_page(db_writer.names_page());
    std::vector<uint8_t> db_bytes = db_writer.file_bytes();

    std::string log_path = beside(spec.log, spec.file);
    std::vector<uint8_t> log_bytes;
    if (!spec.log.empty()) {
        testkit::DbFileSpec log = def;
        log.file_no = FILE_LOG;
        log.names_page = 0;
        log.mirror_name.clear();
        log_bytes = testkit::DbFileWriter(log).file_bytes();
        explicit_bzero(log.key.data(), log.key.size());
    }
    explicit_bzero(def.key.data(), def.key.size());

    for (const std::string& f : {spec.file, log_path}) {
        const std::string too_long =
            f.empty() ? std::string() : path_refusal(f, TempNameBeside(f, 99).size() - f.size());
        if (!too_long.empty())
            return failure(SQLE_DEVICE_ERROR, "CREATE DATABASE: cannot write " + f + ": " + too_long);
    }
    if (access(spec.file.c_str(), F_OK) == 0)
        return failure(SQLE_ERROR, "CREATE DATABASE: the file exists: " + spec.file);
    if (!log_path.empty() && access(log_path.c_str(), F_OK) == 0)
        return failure(SQLE_ERROR, "CREATE DATABASE: the log file exists: " + log_path);
    const std::string mirror_path = spec.mirror.empty() ? std::string() : beside(spec.mirror, spec.file);
    // Side copies and a journal of files that were here before are none of these files': a journal
    // would be played back into the new database.
    for (const std::string& f : {spec.file, log_path, mirror_path}) {
        if (f.empty()) continue;
        ::unlink(header_copy_path(f).c_str());
        struct stat st;
        const std::string journal = f + "-journal";
        if (lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(journal.c_str());
    }
    // Every file is made whole under a name of its own, and takes its name only when the database
    // is complete: a failed or interrupted creation (a full disk) leaves no file under these names.
    struct Made {
        std::string path, temp;
    };
    std::vector<Made> made;
    auto cleanup = [&made] {
        for (const Made& m : made) {
            if (m.temp.empty()) continue;
            ::unlink(m.temp.c_str());
            ::unlink(header_copy_path(m.temp).c_str());
            ::unlink((m.temp + "-journal").c_str());
        }
    };
    for (const std::string& f : {log_path, mirror_path}) {
        if (f.empty()) continue;
        made.push_back({f, std::string()});
        if (!write_temp_beside(f, log_bytes.data(), log_bytes.size(), &made.back().temp)) {
            const int err = errno;
            cleanup();
            return failure(SQLE_DEVICE_ERROR,
                           "CREATE DATABASE: cannot write " + f + ": " + write_error_text(err));
        }
    }
    made.push_back({spec.file, std::string()});
    if (!write_temp_beside(spec.file, db_bytes.data(), db_bytes.size(), &made.back().temp)) {
        const int err = errno;
        cleanup();
        return failure(SQLE_DEVICE_ERROR,
                       "CREATE DATABASE: cannot write " + spec.file + ": " + write_error_text(err));
    }
    sqlite3* db = nullptr;
    t_write_error = 0;
    Outcome o = open_store(made.back().temp, spec.key, &db);
    if (o.sqlcode == 0) o = fill_catalogue(db, spec);
    const int fill_err = o.sqlcode ? t_write_error : 0;
    close_store(db);
    if (o.sqlcode) {
        cleanup();
        if (o.sqlcode == SQLE_DEVICE_ERROR || fill_err == ENOSPC || fill_err == EFBIG || fill_err == EDQUOT)
            o.text = "CREATE DATABASE: cannot write " + spec.file + ": " +
                     (fill_err ? write_error_text(fill_err) : o.text);
        return o;
    }
    // The database takes its name first: one whose log is not yet there starts it anew when it
    // opens, while a log alone would keep the name from being used again.
    for (size_t k = made.size(); k-- > 0;) {
        if (!place_new_file(made[k].temp, made[k].path)) {
            const int err = errno;
            cleanup();
            for (size_t j = k + 1; j < made.size(); ++j) ::unlink(made[j].path.c_str());
            return failure(SQLE_DEVICE_ERROR,
                           "CREATE DATABASE: cannot write " + made[k].path + ": " +
                               (err == EEXIST ? "the file exists" : write_error_text(err)));
        }
        made[k].temp.clear();
    }
    return Outcome();
}

namespace {

// The character set and collation of a new database, each the other's when only one is named.
Outcome choose_text_sets(StoreSpec* spec) {
    if (spec->char_set.empty()) {
        spec->char_set = spec->collation.empty() ? std::string() : collation_charset_label(spec->collation);
        if (spec->char_set.empty())
            spec->char_set =
                machine_charset().for_databases() ? machine_charset_label() : std::string("UTF-8");
    }
    const Charset* set = find_charset(spec->char_set);
    if (!set || !set->for_databases())
        return failure(SQLE_NOT_SUPPORTED, "CREATE DATABASE: the character set " + spec->char_set +
                                               " cannot hold a database's texts here (UTF-8 and sets of one "
                                               "byte a character can)");
    if (spec->collation.empty()) spec->collation = default_collation(*set);
    return Outcome();
}

}  // namespace

Outcome create_database_statement(const std::vector<std::string>& clauses, const std::string& base_file) {
    Tokens t;
    t.v.reserve(clauses.size());  // no copies of the key left in a smaller list's buffer
    for (const std::string& c : clauses)
        if (!c.empty()) t.v.push_back({c.substr(1), c[0] == 's'});
    StoreSpec spec;
    std::string file;
    if (!t.quoted(&file)) return syntax("the file name is missing");
    spec.file = beside(file, base_file);
    bool log = true, log_named = false;
    std::string value;
    uint64_t n = 0;
    while (t.at < t.v.size()) {
        if (t.word("LOG") || (t.word("TRANSACTION") && t.word("LOG"))) {
            if (t.word("OFF")) {
                log = false;
            } else if (t.word("ON")) {
                log = true;
                if (t.quoted(&spec.log)) log_named = true;
            } else {
                return syntax("LOG ON or LOG OFF");
            }
        } else if (t.word("MIRROR")) {
            if (!t.quoted(&spec.mirror)) return syntax("MIRROR needs a name");
        } else if (t.word("PAGE")) {
            if (!t.word("SIZE") || !t.number(&n) || n > 65536) return syntax("PAGE SIZE needs a number");
            spec.page_size = static_cast<uint32_t>(n);
        } else if (t.word("ENCRYPTED")) {
            t.word("TABLE");
            if (t.word("ON"))
                spec.encrypted = true;
            else if (t.word("OFF"))
                spec.encrypted = false;
            else
                return syntax("ENCRYPTED ON or OFF");
        } else if (t.word("KEY")) {
            if (t.word("DERIVATION")) {
                if (!t.word("ITERATIONS") || !t.number(&n) || n == 0 || n > 10000000)
                    return syntax("KEY DERIVATION ITERATIONS needs a number");
                spec.kdf_thousands = static_cast<uint32_t>((n + 999) / 1000);
            } else if (!t.quoted(&spec.key)) {
                return syntax("KEY needs a value");
            }
        } else if (t.word("ALGORITHM")) {
            if (!t.quoted(&value)) return syntax("ALGORITHM needs a name");
            if (iequals(value, "AES") || iequals(value, "AES128"))
                spec.key_bytes = 16;
            else if (iequals(value, "AES256"))
                spec.key_bytes = 32;
            else
                return failure(SQLE_NOT_SUPPORTED,
                               "CREATE DATABASE: algorithm " + value + " is not supported");
        } else if (t.word("CHECKSUM")) {
            if (t.word("ON"))
                spec.checksum = true;
            else if (t.word("OFF"))
                spec.checksum = false;
            else
                return syntax("CHECKSUM ON or OFF");
        } else if (t.word("DBA")) {
            if (t.word("USER")) {
                if (!t.quoted(&spec.dba_user) || spec.dba_user.empty())
                    return syntax("DBA USER needs a name");
            } else if (!t.word("PASSWORD") || !t.quoted(&spec.dba_password)) {
                return syntax("DBA PASSWORD needs a value");
            }
        } else if (t.word("CASE")) {
            if (t.word("RESPECT"))
                spec.case_sensitivity = 'Y';
            else if (t.word("IGNORE"))
                spec.case_sensitivity = 'N';
            else
                return syntax("CASE RESPECT or IGNORE");
        } else if (t.word("BLANK")) {
            if (!t.word("PADDING")) return syntax("BLANK PADDING ON or OFF");
            spec.blank_padding = t.word("ON") ? 'Y' : (t.word("OFF"), 'N');
        } else if (t.word("COLLATION")) {
            if (!t.quoted(&spec.collation)) return syntax("COLLATION needs a label");
        } else if (t.word("ENCODING")) {
            if (!t.quoted(&spec.char_set)) return syntax("ENCODING needs a name");
        } else {
            ++t.at;  // a clause that does not change the file here
        }
    }
    if (!log) {
        spec.log.clear();
        spec.mirror.clear();
    } else if (!log_named) {
        // The default log: the file's name with ".log", beside it.
        std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
        size_t dot = name.rfind('.');
        spec.log = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".log";
    }
    if (!spec.encrypted) {
        explicit_bzero(spec.key.data(), spec.key.size());
        spec.key.clear();
    }
    explicit_bzero(value.data(), value.size());
    Outcome chosen = choose_text_sets(&spec);
    if (chosen.sqlcode) return chosen;
    return create_store(spec);
}

}  // namespace esqlrt
