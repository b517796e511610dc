#include "platform/esqlrt/unload/data_files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/shapes.h"
#include "platform/esqlrt/store/header_copy.h"
#include "testkit/aes_ref.h"
#include "utils/os/temp_files.h"
#include "utils/wipe.h"

namespace esqlrt {
namespace {

// The data-file header: length, magic, seed, key check, page size, compressed, kind, algorithm.
constexpr size_t kHeaderSize = 37;
const unsigned char kMagic[8] = {0x07, 0x30, 0x04, 0x28, 0x09, 0x06, 0x05, 0x31};
constexpr unsigned char kZlibKind = 2;
const char kHex[] = "0123456789ABCDEF";

// Files are read and written in blocks of this size: a pipe's reader wakes once per block.
constexpr size_t kBlock = 256 * 1024;

// A value of a line: null (nothing), a text, or bytes (binary). Its bytes are a piece of the line
// itself when the value needs no decoding, else its own.
struct DataValue {
    enum Kind { Null, Text, Bytes } kind = Null;
    bool in_line = false;
    std::string_view piece;
    std::string decoded;
    std::string_view data() const { return in_line ? piece : std::string_view(decoded); }
};
// The values of a line: the first `count`; the others keep their buffers for the next line.
struct DataRow {
    std::vector<DataValue> values;
    size_t count = 0;
};
void write_text_value(const char* bytes, size_t n, char escape, std::string* out);
bool read_line(std::string_view line, char escape, DataRow* row, std::string* why);

Outcome fail(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// How many bytes follow a UTF-8 lead byte (0 for a byte that leads nothing).
int utf8_trail(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 1;
    if (b >= 0xE0 && b <= 0xEF) return 2;
    if (b >= 0xF0 && b <= 0xF4) return 3;
    return 0;
}

void hex_escape(char escape, unsigned char b, std::string* out) {
    out->push_back(escape);
    out->push_back('x');
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
}

// The statement's options as words and strings: "W:WORD" (upper-cased) or "S:text". A string may be
// a key: wiped when the options go.
struct Options {
    std::vector<std::string> items;
    Options() = default;
    Options(Options&&) = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() {
        for (std::string& i : items) explicit_bzero(i.data(), i.size());
    }

    // The position after the words of phrase (separated by blanks), or npos.
    size_t find(const char* phrase) const {
        std::vector<std::string> words;
        std::string w;
        for (const char* p = phrase;; ++p) {
            if (*p == ' ' || *p == '\0') {
                if (!w.empty()) words.push_back("W:" + w);
                w.clear();
                if (!*p) break;
            } else {
                w += *p;
            }
        }
        for (size_t i = 0; i + words.size() <= items.size(); ++i) {
            size_t k = 0;
            while (k < words.size() && items[i + k] == words[k]) ++k;
            if (k == words.size()) return i + k;
        }
        return std::string::npos;
    }
    bool has(const char* phrase) const { return find(phrase) != std::string::npos; }
    // The string after the phrase, when one follows.
    bool string_after(const char* phrase, std::string* out) const {
        size_t at = find(phrase);
        if (at == std::string::npos || at >= items.size() || items[at].compare(0, 2, "S:") != 0) return false;
        *out = items[at].substr(2);
        return true;
    }
};

struct Target {
    std::string owner, table, file;
    Options options;
};

Target read_args(const std::vector<std::string>& args) {
    Target t;
    t.owner = args[0];
    t.table = args[1];
    t.file = args[2];
    t.options.items.assign(args.begin() + 3, args.end());
    return t;
}

std::string quoted_name(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

std::string table_text(const Target& t) {
    return (t.owner.empty() ? std::string() : quoted_name(t.owner) + ".") + quoted_name(t.table);
}

// The escape character the options give (backslash without one); an error for one that would
// make the text ambiguous.
Outcome escape_of(const Options& o, char* escape) {
    std::string e;
    *escape = '\\';
    if (!o.string_after("ESCAPE CHARACTER", &e)) return Outcome();
    const unsigned char c = e.size() == 1 ? static_cast<unsigned char>(e[0]) : 0;
    if (c < 32 || c == 127 || c == '\'' || c == '"' || c == ',')
        return fail(SQLE_SYNTAX_ERROR,
                    "The escape character must be one printable character other than a quote");
    *escape = static_cast<char>(c);
    return Outcome();
}

// The set a data file's texts are in: its ENCODING, else the database's. Null with *error when the
// server knows no set by that name.
const Charset* file_charset(Connection& conn, const Options& o, Outcome* error) {
    std::string name;
    if (!o.string_after("ENCODING", &name)) return conn.db_set;
    const Charset* set = find_charset(name);
    if (!set) *error = fail(SQLE_NOT_SUPPORTED, "The encoding '" + name + "' is not supported");
    return set;
}

// A statement of the dialect prepared for the engine, with the connection's rights; sets: the sets
// the statement takes its parameters in (from 1 at [0]); national_columns: which of its result
// columns give national values, as its print found them.
Outcome prepare(Connection& conn, const std::string& text, sqlite3_stmt** stmt,
                std::vector<sql::HostSet>* sets = nullptr, std::vector<bool>* national_columns = nullptr) {
    std::string sql;
    std::vector<std::string> assign;
    sql::PrintedHosts hosts;
    Outcome o = engine_statement(conn, *sql::parse_cached(text), &sql, &assign, &hosts);
    if (o.sqlcode == 0) o = prepare_checked(conn, sql, 0, stmt, nullptr);
    if (sets) *sets = sql::parameter_sets(sql, hosts);
    if (national_columns) *national_columns = hosts.national_columns;
    cfg_wipe(&sql);
    return o;
}

// The set each column of a statement's rows keeps its texts in: a national column's (or a national
// value's, as the print found it), the national set.
std::vector<const Charset*> column_sets(Connection& conn, sqlite3_stmt* stmt,
                                        const std::vector<bool>& national) {
    std::vector<const Charset*> sets(size_t(sqlite3_column_count(stmt)), conn.db_set);
    for (size_t c = 0; c < sets.size(); ++c) {
        const char* decl = sqlite3_column_decltype(stmt, int(c));
        const bool given = c < national.size() && national[c];
        if ((given || (decl && sql::national_type(decl))) && conn.db_set) sets[c] = conn.texts.nchar_db;
    }
    return sets;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The file's writes gathered into blocks.
class FileOut {
  public:
    explicit FileOut(int fd) : fd_(fd) {}
    bool put(const char* p, size_t n) {
        if (buffer_.size() + n > kBlock && !flush()) return false;
        if (n >= kBlock) return write_all(fd_, p, n);
        buffer_.append(p, n);
        return true;
    }
    bool flush() {
        const bool ok = write_all(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

  private:
    int fd_;
    std::string buffer_;
};

// Encrypted data files: the header's key check and the body in chunks of the header's page size,
// each encrypted by itself in the sector form (AES-CBC, the seed as the sector number), the last one
// filled up and followed by the count of its data bytes (u16). The key text is folded into the key.
const char kKeyCheck[16] = {'k', 'x', ' ', 'u', 'n', 'l', 'o', 'a', 'd', ' ', 'k', 'e', 'y', ' ', 'o', 'k'};

// The algorithm id and key size of a name; false for an unknown one.
bool cipher_of(const std::string& name, unsigned char* id, size_t* key_bytes) {
    for (const char* n : {"AES", "AES128", "AES-128", "AES_128"})
        if (iequals(name, n)) {
            *id = 2;
            *key_bytes = 16;
            return true;
        }
    for (const char* n : {"AES256", "AES-256", "AES_256"})
        if (iequals(name, n)) {
            *id = 4;
            *key_bytes = 32;
            return true;
        }
    return false;
}

bool key_check(const testkit::AesKey& key, uint32_t seed, unsigned char out[16]) {
    uint8_t iv[16];
    testkit::sector_iv(seed, iv);
    memcpy(out, kKeyCheck, 16);
    return testkit::aes_cbc(true, key, iv, out, 16);
}

class ChunkSink {
  public:
    ChunkSink(FileOut* file, testkit::AesKey key, uint32_t sector, size_t chunk)
        : file_(file), key_(std::move(key)), chunk_(chunk) {
        testkit::sector_iv(sector, iv_);
    }
    ~ChunkSink() {
        explicit_bzero(key_.data(), key_.size());
        if (!pending_.empty()) explicit_bzero(pending_.data(), pending_.size());
    }
    bool put(const char* p, size_t n) {
        pending_.append(p, n);
        // A chunk is written once more data follows it: the last one carries the count.
        size_t at = 0;
        while (ok_ && pending_.size() - at > chunk_) {
            ok_ = seal(pending_.data() + at);
            at += chunk_;
        }
        pending_.erase(0, at);
        return ok_;
    }
    bool finish() {
        if (!ok_ || pending_.empty()) return ok_;
        const uint16_t count = static_cast<uint16_t>(pending_.size());
        pending_.resize(chunk_, '\0');
        ok_ = seal(pending_.data());
        const unsigned char tail[2] = {static_cast<unsigned char>(count & 0xff),
                                       static_cast<unsigned char>(count >> 8)};
        return ok_ = ok_ && file_->put(reinterpret_cast<const char*>(tail), 2);
    }

  private:
    bool seal(const char* data) {
        std::string piece(data, chunk_);
        bool ok = testkit::aes_cbc(true, key_, iv_, reinterpret_cast<uint8_t*>(piece.data()), chunk_) &&
                  file_->put(piece.data(), chunk_);
        return ok;
    }
    FileOut* file_;
    testkit::AesKey key_;
    uint8_t iv_[16];
    size_t chunk_;
    std::string pending_;
    bool ok_ = true;
};

// Writes the body, plain or through zlib, into the open file or its encryption.
class BodyWriter {
  public:
    BodyWriter(FileOut* file, bool compress, ChunkSink* crypt = nullptr)
        : file_(file), compress_(compress), crypt_(crypt) {
        if (compress_) ok_ = deflateInit(&zs_, Z_DEFAULT_COMPRESSION) == Z_OK;
    }
    ~BodyWriter() {
        if (compress_) deflateEnd(&zs_);
    }
    bool put(const std::string& text) { return compress_ ? deflate_some(text, Z_NO_FLUSH) : raw(text); }
    bool finish() {
        const bool body = compress_ ? deflate_some(std::string(), Z_FINISH) : ok_;
        return (crypt_ ? crypt_->finish() && body : body) && file_->flush();
    }

  private:
    bool out(const char* p, size_t n) { return crypt_ ? crypt_->put(p, n) : file_->put(p, n); }
    bool raw(const std::string& text) { return ok_ = ok_ && out(text.data(), text.size()); }
    bool deflate_some(const std::string& text, int mode) {
        if (!ok_) return false;
        // zlib counts in 32 bits: a longer text goes in slices it can count.
        size_t at = 0;
        do {
            const size_t slice = std::min<size_t>(text.size() - at, size_t{1} << 30);
            const bool last = at + slice == text.size();
            zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
            zs_.avail_in = static_cast<uInt>(slice);
            const int flush = last ? mode : Z_NO_FLUSH;
            char out[16384];
            int rc;
            do {
                zs_.next_out = reinterpret_cast<Bytef*>(out);
                zs_.avail_out = sizeof out;
                rc = deflate(&zs_, flush);
                if (rc == Z_STREAM_ERROR) return ok_ = false;
                if (!this->out(out, sizeof out - zs_.avail_out)) return ok_ = false;
            } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
            at += slice;
        } while (at < text.size());
        return true;
    }

    FileOut* file_;
    bool compress_;
    ChunkSink* crypt_;
    bool ok_ = true;
    z_stream zs_{};
};

// The primary key's columns of the table, in column order, for an ordered unload.
std::string order_by(Connection& conn, const Target& t) {
    sqlite3_stmt* stmt = nullptr;
    std::string text =
        "SELECT c.column_name FROM SYS.SYSCOLUMN c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id JOIN "
        "SYS.SYSUSERPERM u ON u.user_id = t.creator WHERE t.table_name = ?1 AND (?2 = '' OR u.user_name = "
        "?2) "
        "AND c.pkey = 'Y' ORDER BY c.column_id";
    std::string keys;
    if (sqlite3_prepare_v2(conn.db, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return keys;
    sqlite3_bind_text(stmt, 1, t.table.data(), static_cast<int>(t.table.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, t.owner.data(), static_cast<int>(t.owner.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const char* c = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        keys += (keys.empty() ? "" : ", ") + quoted_name(c ? c : "");
    }
    sqlite3_finalize(stmt);
    return keys;
}

// Whether the engine gives a column of this declared type real affinity (its own rule).
bool real_column(const char* decl) {
    if (!decl) return false;
    const std::string t = upper(decl);
    if (t.find("INT") != std::string::npos || t.find("CHAR") != std::string::npos ||
        t.find("CLOB") != std::string::npos || t.find("TEXT") != std::string::npos ||
        t.find("BLOB") != std::string::npos)
        return false;
    return t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
           t.find("DOUB") != std::string::npos;
}

// Whether the engine gives a column of this declared type integer affinity (its own rule).
bool integer_column(const char* decl) {
    return decl && upper(decl).find("INT") != std::string::npos;
}

// A whole number written as the engine writes one (no sign but '-', no leading zero, no blank)
// that fits 64 bits: the engine would make that integer of the text. Other texts are left to it.
bool read_whole(std::string_view text, int64_t* out) {
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text[digits] < '0' || text[digits] > '9') return false;
    if (text[digits] == '0' && text.size() != 1) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Rows of a load per INSERT, and values at most (the statement's program grows with both). The
// engine keeps a copy of the pages a statement of several rows changes, to undo it alone: a few
// pages per statement, so the more rows the less each pays.
constexpr int kRowsPerInsert = 512;
constexpr int kValuesPerInsert = 4096;

// INSERT INTO the table VALUES with a parameter per column, for rows rows.
std::string insert_text(const Target& t, int columns, int rows) {
    return "INSERT INTO " + table_text(t) + host_value_rows(columns, rows);
}

// The rows of the query into the target's file. A client names the server's files here: authorize
// (catalogue.h) lets only one trusted with them come this far.
Outcome unload_rows(Connection& conn, const Target& t, const std::string& query) {
    char escape;
    Outcome o = escape_of(t.options, &escape);
    if (o.sqlcode) return o;
    std::string key, algorithm = "AES";
    // Wiped however the unload ends.
    WipeOnExit wipe_key(&key);
    const bool encrypt = t.options.string_after("ENCRYPTED KEY", &key);
    if (t.options.has("ENCRYPTED") && !encrypt) return fail(SQLE_SYNTAX_ERROR, "ENCRYPTED needs KEY 'key'");
    unsigned char cipher = 0;
    size_t key_bytes = 0;
    t.options.string_after("ALGORITHM", &algorithm);
    if (encrypt && !cipher_of(algorithm, &cipher, &key_bytes))
        return fail(SQLE_NOT_SUPPORTED, "Unknown encryption algorithm '" + algorithm + "'");
    if (encrypt && key.empty()) return fail(SQLE_SYNTAX_ERROR, "The encryption key may not be empty");
    const bool compress = t.options.has("COMPRESSED");
    const Charset* file_set = file_charset(conn, t.options, &o);
    if (o.sqlcode) return o;
    std::string converted;
    if ((o = server_work(conn, Work::Definition)).sqlcode) return o;  // as a definition
    sqlite3_stmt* stmt = nullptr;
    std::vector<bool> national_columns;
    if ((o = prepare(conn, query, &stmt, nullptr, &national_columns)).sqlcode) return o;
    // The file's texts are in its encoding: converted from the column's set where the two differ.
    const std::vector<const Charset*> sets = column_sets(conn, stmt, national_columns);
    // The rows of a table are private to whoever may read them: the file is the server user's. A
    // file is written beside its name and takes it when whole, so an earlier file of that name stays
    // as it was until then; a pipe (the reload's) is written as it is.
    struct stat st;
    const bool pipe = stat(t.file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    std::string temp = t.file;
    int fd = -1;
    if (pipe) {
        fd = open(t.file.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
        fd = CreateTempBeside(t.file, &temp);
    }
    if (fd < 0) {
        sqlite3_finalize(stmt);
        return fail(SQLE_DEVICE_ERROR, "Cannot create the file '" + t.file + "': " + strerror(errno));
    }
    bool ok = true;
    FileOut file(fd);
    std::unique_ptr<ChunkSink> crypt;
    if (compress || encrypt) {
        unsigned char h[kHeaderSize] = {0};
        h[0] = static_cast<unsigned char>(kHeaderSize);
        memcpy(h + 4, kMagic, sizeof kMagic);
        if (compress) {
            h[34] = 1;
            h[35] = kZlibKind;
        }
        if (encrypt) {
            // The chunks are the database's pages in size.
            Value size;
            uint32_t page = query_value(conn.db, "SELECT page_size FROM SYS.SYSINFO", nullptr, &size) &&
                                    size.kind == Value::Integer && size.i >= 512 && size.i <= 32768 &&
                                    size.i % 16 == 0
                                ? static_cast<uint32_t>(size.i)
                                : 4096;
            uint32_t seed = 0;
            testkit::AesKey k = testkit::fold_key(key.data(), key.size(), key_bytes);
            ok = RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) == 1 &&
                 key_check(k, seed, h + 16);
            h[12] = static_cast<unsigned char>(seed);
            h[13] = static_cast<unsigned char>(seed >> 8);
            h[14] = static_cast<unsigned char>(seed >> 16);
            h[15] = static_cast<unsigned char>(seed >> 24);
            h[32] = static_cast<unsigned char>(page & 0xff);
            h[33] = static_cast<unsigned char>(page >> 8);
            h[36] = cipher;
            crypt.reset(new ChunkSink(&file, std::move(k), seed, page));
        }
        ok = ok && file.put(reinterpret_cast<const char*>(h), sizeof h);
    }
    explicit_bzero(key.data(), key.size());
    BodyWriter body(&file, compress, crypt.get());
    const int columns = sqlite3_column_count(stmt);
    std::string line;
    int rc;
    while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        line.clear();
        for (int c = 0; c < columns; ++c) {
            if (c) line += ',';
            switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_NULL:
                    break;
                case SQLITE_INTEGER: {
                    // The digits the engine's own text would hold, without the engine making it.
                    char text[kTextScratch];
                    text[0] = '\'';
                    char* end =
                        std::to_chars(text + 1, text + sizeof text - 1, sqlite3_column_int64(stmt, c)).ptr;
                    *end++ = '\'';
                    line.append(text, static_cast<size_t>(end - text));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
                    const size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, c));
                    if (n == 0) {
                        line += "''";
                        break;
                    }
                    size_t at = line.size();
                    line.resize(at + 2 + 2 * n);
                    line[at++] = '0';
                    line[at++] = 'x';
                    for (size_t i = 0; i < n; ++i) {
                        line[at++] = kHex[b[i] >> 4];
                        line[at++] = kHex[b[i] & 15];
                    }
                    break;
                }
                case SQLITE_FLOAT: {
                    // The engine's own text keeps 15 digits: a reload would get another double.
                    char text[kTextScratch + 2];
                    text[0] = '\'';
                    const size_t n = unload_real_text(sqlite3_column_double(stmt, c), text + 1);
                    text[n + 1] = '\'';
                    line.append(text, n + 2);
                    break;
                }
                default: {
                    const char* s = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, c));
                    const Charset* from = sets[size_t(c)];
                    if (from && from != file_set && beyond_ascii(std::string_view(s, n))) {
                        converted.clear();
                        convert_text(*from, *file_set, std::string_view(s, n), &converted);
                        s = converted.data();
                        n = converted.size();
                    }
                    write_text_value(s, n, escape, &line);
                }
            }
        }
        line += '\n';
        ok = body.put(line);
    }
    if (ok && rc != SQLITE_DONE) o = engine_outcome(conn.db, rc);
    sqlite3_finalize(stmt);
    ok = body.finish() && ok;
    // The rows reach the disk before the name does: a crash never leaves the name on a cut file.
    if (!pipe && ok && o.sqlcode == 0) ok = fdatasync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!pipe && ok && o.sqlcode == 0)
        ok = rename(temp.c_str(), t.file.c_str()) == 0 && flush_folder_of(t.file);
    if (!pipe && (!ok || o.sqlcode)) unlink(temp.c_str());
    if (!ok && o.sqlcode == 0) o = fail(SQLE_DEVICE_ERROR, "Cannot write the file '" + t.file + "'");
    return o;
}

Outcome unload_table(Connection& conn, const std::vector<std::string>& args) {
    const Target t = read_args(args);
    std::string query = "SELECT * FROM " + table_text(t);
    if (!t.options.has("ORDER OFF")) {
        std::string keys = order_by(conn, t);
        if (!keys.empty()) query += " ORDER BY " + keys;
    }
    return unload_rows(conn, t, query);
}

// UNLOAD query: the query as written, with the user's rights; its own ORDER BY orders the rows.
Outcome unload_query(Connection& conn, const std::vector<std::string>& args) {
    const Target t = read_args(args);
    return unload_rows(conn, t, t.table);
}

Outcome load_table(Connection& conn, const std::vector<std::string>& args) {
    const Target t = read_args(args);
    char escape;
    Outcome o = escape_of(t.options, &escape);
    if (o.sqlcode) return o;
    const Charset* file_set = file_charset(conn, t.options, &o);
    if (o.sqlcode) return o;
    std::string why, key;
    DataLines lines;
    t.options.string_after("ENCRYPTED KEY", &key);
    const bool opened = lines.open_file(t.file, key, &why);
    explicit_bzero(key.data(), key.size());
    if (!opened)
        return fail(why.find("key") != std::string::npos ? SQLE_BAD_ENCRYPTION_KEY : SQLE_DEVICE_ERROR, why);

    if ((o = server_work(conn, Work::Definition)).sqlcode) return o;  // as a definition
    sqlite3_stmt* probe = nullptr;
    if ((o = prepare(conn, "SELECT * FROM " + table_text(t), &probe)).sqlcode) return o;
    const int columns = sqlite3_column_count(probe);
    // Texts of real columns are read here: the engine's reading misses the nearest double for some.
    // Whole numbers of integer columns go in as the integers the engine would make of their text.
    std::vector<bool> real(static_cast<size_t>(columns)), integer(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        const char* decl = sqlite3_column_decltype(probe, c);
        real[static_cast<size_t>(c)] = real_column(decl);
        integer[static_cast<size_t>(c)] = integer_column(decl);
    }
    sqlite3_finalize(probe);
    // Rows go in through one statement of several rows, so the engine's cost of running a statement
    // is paid once per batch; rows read fewer at a time than a batch holds go in one by one. The
    // batch's statement is made when a batch is first full: a small table does without it.
    const int per_batch = std::clamp(kValuesPerInsert / std::max(columns, 1), 1, kRowsPerInsert);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_stmt* batch = nullptr;
    // Texts of another set than the column's are converted as they go in: a national column's to
    // the national set, where the statement takes them.
    std::vector<sql::HostSet> national, batch_national;
    if ((o = prepare(conn, insert_text(t, columns, 1), &stmt, &national)).sqlcode) return o;
    auto set_of = [&](const std::vector<sql::HostSet>& n, int at) {
        const bool national_value = size_t(at) <= n.size() && n[size_t(at) - 1] == sql::HostSet::National;
        const Charset* set = national_value ? conn.texts.nchar_db : conn.db_set;
        return set && set != file_set ? set : nullptr;
    };
    // The values stay in place until the step is done: they are the line's own bytes.
    auto bind_row = [&](sqlite3_stmt* s, int first, const DataRow& row) {
        const std::vector<sql::HostSet>& in_national = s == stmt ? national : batch_national;
        for (int c = 0; c < columns; ++c) {
            const DataValue& v = row.values[static_cast<size_t>(c)];
            const std::string_view data = v.data();
            const int at = first + c + 1;
            if (v.kind == DataValue::Null)
                sqlite3_bind_null(s, at);
            else if (v.kind == DataValue::Bytes)
                sqlite3_bind_blob64(s, at, data.data(), data.size(), SQLITE_STATIC);
            else if (int64_t i; integer[static_cast<size_t>(c)] && read_whole(data, &i))
                sqlite3_bind_int64(s, at, i);
            else if (double d; real[static_cast<size_t>(c)] && read_real(data, &d))
                sqlite3_bind_double(s, at, d);
            else if (const Charset* to = set_of(in_national, at); to && beyond_ascii(data)) {
                std::string text;
                convert_text(*file_set, *to, data, &text);
                sqlite3_bind_text64(s, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                sqlite3_bind_text64(s, at, data.data(), data.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
        }
    };

    // CHECK CONSTRAINTS OFF: the rows of tables that refer to each other arrive in any order.
    const bool unchecked = t.options.has("CHECK CONSTRAINTS OFF");
    if (unchecked) exec_plain(conn.db, "PRAGMA foreign_keys = OFF");
    o = server_work(conn, Work::Definition, [&] {
        // The log learns of the tables defined since the connection's last statement.
        log_statement_start(conn);
        Outcome o;
        unsigned long line_number = 0;
        std::string_view line;
        std::vector<DataRow> rows(static_cast<size_t>(per_batch));
        size_t held = 0;
        // The line as the next row of the batch.
        auto take = [&] {
            ++line_number;
            DataRow& row = rows[held];
            if (!read_line(line, escape, &row, &why)) {
                o = fail(SQLE_CONVERSION_ERROR,
                         "Line " + std::to_string(line_number) + " of '" + t.file + "': " + why);
                return false;
            }
            if (row.count != static_cast<size_t>(columns)) {
                o = fail(SQLE_CONVERSION_ERROR, "Line " + std::to_string(line_number) + " of '" + t.file +
                                                    "' has " + std::to_string(row.count) + " values for " +
                                                    std::to_string(columns) + " columns");
                return false;
            }
            ++held;
            return true;
        };
        auto run = [&](sqlite3_stmt* s) {
            const int rc = sqlite3_step(s);
            if (rc != SQLITE_DONE) o = engine_outcome(conn.db, rc);
            sqlite3_reset(s);
            return o.sqlcode == 0;
        };
        why.clear();
        while (o.sqlcode == 0) {
            while (held < rows.size() && lines.next_held(&line))
                if (!take()) break;
            if (o.sqlcode) break;
            if (held == rows.size() && held > 1) {
                if (!batch &&
                    (o = prepare(conn, insert_text(t, columns, per_batch), &batch, &batch_national)).sqlcode)
                    break;
                for (size_t r = 0; r < held; ++r) bind_row(batch, static_cast<int>(r) * columns, rows[r]);
                held = 0;
                run(batch);
                continue;
            }
            // The rows held go in before the next read moves their lines.
            for (size_t r = 0; r < held && o.sqlcode == 0; ++r) {
                bind_row(stmt, 0, rows[r]);
                run(stmt);
            }
            held = 0;
            if (o.sqlcode) break;
            if (!lines.next(&line, &why)) {
                if (!why.empty()) o = fail(SQLE_DEVICE_ERROR, why);
                break;
            }
            take();
        }
        // Unbound before the commit: the values point into the lines.
        sqlite3_clear_bindings(stmt);
        if (batch) sqlite3_clear_bindings(batch);
        return o;
    });
    sqlite3_finalize(batch);
    sqlite3_finalize(stmt);
    if (unchecked) exec_plain(conn.db, "PRAGMA foreign_keys = ON");
    return o;
}

void write_text_value(const char* bytes, size_t n, char escape, std::string* out) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char esc = static_cast<unsigned char>(escape);
    auto special = [esc](unsigned char b) { return b < 32 || b == esc || b == '\''; };
    size_t plain = 0;
    while (plain < n && !special(s[plain]) && (s[plain] < 0xE0 || s[plain] > 0xF4)) ++plain;
    if (plain == n) {
        // Most texts stand for themselves: quoted in one piece.
        const size_t at = out->size();
        out->resize(at + n + 2);
        char* o = out->data() + at;
        o[0] = '\'';
        if (n) memcpy(o + 1, bytes, n);
        o[n + 1] = '\'';
        return;
    }
    out->push_back('\'');
    for (size_t i = 0; i < n;) {
        // A run of bytes that stand for themselves goes in at once.
        size_t run = i;
        while (run < n && !special(s[run]) && (s[run] < 0xE0 || s[run] > 0xF4)) ++run;
        if (run > i) {
            out->append(bytes + i, run - i);
            i = run;
            continue;
        }
        const unsigned char b = s[i];
        if (b == '\'') {
            out->append("''");
            ++i;
        } else if (b == esc) {
            out->push_back(static_cast<char>(esc));
            out->push_back(static_cast<char>(esc));
            ++i;
        } else if (b < 32) {
            hex_escape(escape, b, out);
            ++i;
        } else if (int trail = utf8_trail(b); trail >= 2) {
            if (i + static_cast<size_t>(trail) >= n) {
                hex_escape(escape, b, out);  // cut by the end of the value
                ++i;
                continue;
            }
            bool clean = true;
            for (int k = 1; k <= trail; ++k) clean = clean && !special(s[i + static_cast<size_t>(k)]);
            for (int k = 0; k <= trail; ++k) {
                if (clean)
                    out->push_back(static_cast<char>(s[i + static_cast<size_t>(k)]));
                else
                    hex_escape(escape, s[i + static_cast<size_t>(k)], out);
            }
            i += static_cast<size_t>(trail) + 1;
        } else {
            out->push_back(static_cast<char>(b));
            ++i;
        }
    }
    out->push_back('\'');
}

bool read_line(std::string_view line, char escape, DataRow* row, std::string* why) {
    row->count = 0;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        if (row->count == row->values.size()) row->values.emplace_back();
        DataValue& v = row->values[row->count++];
        v.kind = DataValue::Null;
        v.in_line = false;
        v.decoded.clear();
        if (i < n && line[i] == '\'') {
            v.kind = DataValue::Text;
            ++i;
            // A text without doubled quotes or escapes is its piece of the line.
            size_t plain = i;
            while (plain < n && line[plain] != '\'' && line[plain] != escape) ++plain;
            if (plain < n && line[plain] == '\'' && (plain + 1 >= n || line[plain + 1] != '\'')) {
                v.in_line = true;
                v.piece = line.substr(i, plain - i);
                i = plain + 1;
            } else {
                v.decoded.assign(line.data() + i, plain - i);
                i = plain;
                bool closed = false;
                while (i < n) {
                    const char c = line[i];
                    if (c == '\'') {
                        if (i + 1 < n && line[i + 1] == '\'') {
                            v.decoded += '\'';
                            i += 2;
                            continue;
                        }
                        ++i;
                        closed = true;
                        break;
                    }
                    if (c == escape) {
                        if (i + 1 < n && line[i + 1] == escape) {
                            v.decoded += escape;
                            i += 2;
                        } else if (i + 3 < n && line[i + 1] == 'x' && hex_digit(line[i + 2]) >= 0 &&
                                   hex_digit(line[i + 3]) >= 0) {
                            v.decoded +=
                                static_cast<char>(hex_digit(line[i + 2]) * 16 + hex_digit(line[i + 3]));
                            i += 4;
                        } else {
                            *why = "a broken escape at column " + std::to_string(i + 1);
                            return false;
                        }
                        continue;
                    }
                    size_t run = i + 1;
                    while (run < n && line[run] != '\'' && line[run] != escape) ++run;
                    v.decoded.append(line.data() + i, run - i);
                    i = run;
                }
                if (!closed) {
                    *why = "a text without its closing quote";
                    return false;
                }
            }
        } else if (i + 1 < n && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
            v.kind = DataValue::Bytes;
            i += 2;
            while (i < n && line[i] != ',') {
                const int hi = hex_digit(line[i]);
                const int lo = i + 1 < n ? hex_digit(line[i + 1]) : -1;
                if (hi < 0 || lo < 0) {
                    *why = "a broken binary value at column " + std::to_string(i + 1);
                    return false;
                }
                v.decoded += static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        } else {
            // A value without quotes (a number), or nothing for NULL.
            const size_t end = line.find(',', i);
            const size_t stop = end == std::string_view::npos ? n : end;
            if (stop > i) {
                v.kind = DataValue::Text;
                v.in_line = true;
                v.piece = line.substr(i, stop - i);
            }
            i = stop;
        }
        if (i == n) return true;
        if (line[i] != ',') {
            *why = "no comma after the value ending at column " + std::to_string(i);
            return false;
        }
        ++i;
    }
}

}  // namespace

// ---- Reading a data file's lines ----------------------------------------------------------------

DataLines::~DataLines() {
    if (inflating_) inflateEnd(&zs_);
    if (!key_.empty()) explicit_bzero(key_.data(), key_.size());
    if (fd_ >= 0) close(fd_);
}

bool DataLines::open_file(const std::string& path, const std::string& key, std::string* why) {
    path_ = path;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        *why = "Cannot open the file '" + path + "': " + strerror(errno);
        return false;
    }
    // A header is recognised by its magic; a pipe may give its first bytes in pieces.
    while (!raw_eof_ && data_.size() < kHeaderSize)
        if (!read_raw(&data_, why)) return false;
    if (data_.size() < 12 || memcmp(data_.data() + 4, kMagic, sizeof kMagic) != 0) {
        eof_ = raw_eof_;
        return true;
    }
    if (data_.size() < kHeaderSize) {
        *why = "The data file's header is cut short";
        return false;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(data_.data());
    if (h[34] != 0 && h[35] != kZlibKind) {
        *why = "The data file is compressed in a way this server does not know";
        return false;
    }
    if (h[36] != 0 && !open_key(h, key, why)) return false;
    if (h[34] != 0) {
        if (inflateInit(&zs_) != Z_OK) {
            *why = "No memory to inflate the data file";
            return false;
        }
        inflating_ = true;
    }
    // What was read past the header is the body's start; from here on the lines come decoded.
    raw_.assign(data_, kHeaderSize, std::string::npos);
    data_.clear();
    decoding_ = true;
    return true;
}

bool DataLines::open_key(const unsigned char* h, const std::string& key_text, std::string* why) {
    const size_t key_bytes = h[36] == 2 ? 16 : h[36] == 4 ? 32 : 0;
    if (!key_bytes) {
        *why = "The data file is encrypted with an algorithm this server does not know";
        return false;
    }
    if (key_text.empty()) {
        *why = "The data file is encrypted: its key is needed (ENCRYPTED KEY)";
        return false;
    }
    const uint32_t seed = h[12] | h[13] << 8 | h[14] << 16 | static_cast<uint32_t>(h[15]) << 24;
    chunk_ = h[32] | h[33] << 8;
    key_ = testkit::fold_key(key_text.data(), key_text.size(), key_bytes);
    unsigned char check[16];
    if (!key_check(key_, seed, check) || memcmp(check, h + 16, 16) != 0) {
        *why = "The key does not open the data file";
        return false;
    }
    testkit::sector_iv(seed, iv_);
    if (chunk_ < 16 || chunk_ % 16 != 0) {
        *why = "The data file's encrypted body is damaged or cut short";
        return false;
    }
    return true;
}

bool DataLines::read_raw(std::string* to, std::string* why) {
    const size_t had = to->size();
    to->resize(had + kBlock);
    ssize_t n;
    do n = read(fd_, &(*to)[had], kBlock);
    while (n < 0 && errno == EINTR);
    to->resize(had + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) {
        *why = "Cannot read the file '" + path_ + "': " + strerror(errno);
        return false;
    }
    raw_eof_ = n == 0;
    return true;
}

// The next piece of the body as stored before compression (decrypted when encrypted) into plain_;
// plain_eof_ once the body has ended.
bool DataLines::next_plain(std::string* why) {
    if (key_.empty()) {
        // The bytes read with the header come first.
        if (!raw_.empty()) {
            plain_.swap(raw_);
            raw_.clear();
            return true;
        }
        if (!read_raw(&plain_, why)) return false;
        plain_eof_ = raw_eof_;
        return true;
    }
    // The body is whole chunks and, last, the count of the last chunk's bytes that are data: a chunk
    // is known not to be the last once more than a chunk and the count follow it.
    while (!raw_eof_ && raw_.size() <= chunk_ + 2)
        if (!read_raw(&raw_, why)) return false;
    size_t at = 0;
    for (; raw_.size() - at > chunk_ + 2; at += chunk_)
        if (!decrypt_chunk(at, chunk_, why)) return false;
    if (raw_eof_) {
        const size_t rest = raw_.size() - at;
        const size_t count = rest == chunk_ + 2 ? static_cast<unsigned char>(raw_[raw_.size() - 2]) |
                                                      static_cast<unsigned char>(raw_[raw_.size() - 1]) << 8
                                                : 0;
        if (rest != 0 &&
            (rest != chunk_ + 2 || count < 1 || count > chunk_ || !decrypt_chunk(at, count, why))) {
            *why = "The data file's encrypted body is damaged or cut short";
            return false;
        }
        at = raw_.size();
        plain_eof_ = true;
    }
    raw_.erase(0, at);
    return true;
}

bool DataLines::decrypt_chunk(size_t at, size_t keep, std::string* why) {
    std::string piece = raw_.substr(at, chunk_);
    if (!testkit::aes_cbc(false, key_, iv_, reinterpret_cast<uint8_t*>(piece.data()), chunk_)) {
        *why = "The data file's encrypted body is damaged or cut short";
        return false;
    }
    plain_.append(piece, 0, keep);
    explicit_bzero(piece.data(), piece.size());
    return true;
}

bool DataLines::fill(std::string* why) {
    if (!decoding_) {
        if (!read_raw(&data_, why)) return false;
        eof_ = raw_eof_;
        return true;
    }
    static const char kDamaged[] = "The data file's compressed body is damaged or cut short";
    const size_t had = data_.size();
    while (data_.size() == had && !eof_) {
        if (plain_at_ == plain_.size() && !plain_eof_) {
            plain_.clear();
            plain_at_ = 0;
            if (!next_plain(why)) return false;
        }
        if (!inflating_) {
            data_.append(plain_, plain_at_, std::string::npos);
            plain_at_ = plain_.size();
            eof_ = plain_eof_;
            continue;
        }
        // zlib counts in 32 bits: the input goes in slices it can count.
        const size_t slice = std::min<size_t>(plain_.size() - plain_at_, size_t{1} << 30);
        zs_.next_in = reinterpret_cast<Bytef*>(plain_.data() + plain_at_);
        zs_.avail_in = static_cast<uInt>(slice);
        data_.resize(had + kBlock);
        zs_.next_out = reinterpret_cast<Bytef*>(&data_[had]);
        zs_.avail_out = static_cast<uInt>(kBlock);
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        plain_at_ += slice - zs_.avail_in;
        data_.resize(had + kBlock - zs_.avail_out);
        if (rc == Z_STREAM_END) {
            // Bytes after the compressed data are no rows of the table.
            while (plain_at_ == plain_.size() && !plain_eof_) {
                plain_.clear();
                plain_at_ = 0;
                if (!next_plain(why)) return false;
            }
            if (plain_at_ != plain_.size()) {
                *why = kDamaged;
                return false;
            }
            eof_ = true;
        } else if ((rc != Z_OK && rc != Z_BUF_ERROR) ||
                   (rc == Z_BUF_ERROR && plain_at_ == plain_.size() && plain_eof_)) {
            *why = kDamaged;
            return false;
        }
    }
    return true;
}

bool DataLines::take_line(size_t from, std::string_view* line) {
    const size_t end = data_.find('\n', from);
    if (end == std::string::npos && !(eof_ && pos_ < data_.size())) return false;
    const size_t stop = end == std::string::npos ? data_.size() : end;
    *line = std::string_view(data_).substr(pos_, stop - pos_);
    pos_ = stop + 1;
    return true;
}

bool DataLines::next_held(std::string_view* line) {
    return take_line(pos_, line);
}

bool DataLines::next(std::string_view* line, std::string* why) {
    for (size_t from = pos_;;) {
        if (take_line(from, line)) return true;
        if (eof_) return false;
        data_.erase(0, pos_);
        pos_ = 0;
        from = data_.size();
        if (!fill(why)) return false;
    }
}

size_t unload_real_text(double d, char* out) {
    // A double that is a whole number of thousandths below 10^12 (amounts, prices) has that
    // decimal as its shortest digits: it reads back as d, and no other decimal of 15 digits or
    // fewer does. Its digits come straight from that integer.
    const double thousandths = d * 1000;
    if (!(std::fabs(thousandths) < 1e15) || thousandths != std::floor(thousandths) ||
        static_cast<double>(static_cast<int64_t>(thousandths)) / 1000 != d)
        return real_text(d, out);
    const uint64_t n = static_cast<uint64_t>(std::fabs(thousandths));
    char* o = out;
    if (std::signbit(d)) *o++ = '-';
    o = std::to_chars(o, o + 20, n / 1000).ptr;
    *o++ = '.';
    unsigned fraction = static_cast<unsigned>(n % 1000);
    if (fraction == 0) {
        *o++ = '0';
    } else {
        for (unsigned digit = 100; fraction; digit /= 10) {
            *o++ = static_cast<char>('0' + fraction / digit);
            fraction %= digit;
        }
    }
    return static_cast<size_t>(o - out);
}

an_action transfer_action(const sql::Node& n, std::vector<std::string>* args) {
    if (n.kind == sql::Kind::UnloadSelect) {
        // The query's text stands where a table's name would.
        *args = {std::string(), sql::UnloadSelectNode(n).text()->value, n.value};
    } else if (n.kind == sql::Kind::UnloadTable || n.kind == sql::Kind::LoadTable) {
        const sql::Node& table = *sql::TableTransferNode(n).table();
        *args = {sql::NameNode(table).qualifier(), table.value, n.value};
    } else {
        return nullptr;
    }
    const sql::Node* options = n.kind == sql::Kind::UnloadSelect ? sql::UnloadSelectNode(n).options()
                                                                 : sql::TableTransferNode(n).options();
    for (const sql::Node* o : options->kids) {
        if (o->kind == sql::Kind::Literal)
            args->push_back("S:" + o->value);
        else
            args->push_back("W:" + upper(o->value));
    }
    if (n.kind == sql::Kind::UnloadSelect) return unload_query;
    return n.kind == sql::Kind::UnloadTable ? unload_table : load_table;
}

}  // namespace esqlrt
