#include "dbtools/unload/data_unload.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/support/output_rule.h"
#include "dbtools/support/toolsupport.h"
#include "dbtools/unload/ext_unload_hdr.h"
#include "dbtools/unload/names.h"
#include "dbtools/unload/probes.h"
#include "dbtools/unload/script_files.h"
#include "dbtools/unload/statements.h"
#include "dbtools/unload/text_utils.h"
#include "frame/messages.h"
#include "security/crypt_stream.h"
#include "security/tyci_env.h"
#include "security/tyci_error.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/streams/posix_stream.h"
#include "utils/streams/ut_memstream.h"
#include "utils/streams/ut_zipstream.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace {

constexpr size_t kMaxPath = 4096;
constexpr size_t kPieceSize = 32760;
constexpr uint64_t kProgressEvery = 1000;
constexpr size_t kStreamBuffer = 64 * 1024;

// Messages of the unload's own for what the numbered ones do not say.
constexpr unsigned kMsgWriteFailed = 29620;   // a data file could not be written whole
constexpr unsigned kMsgNameTooLong = 29621;   // a data file name beyond the limit
constexpr unsigned kMsgCryptoFailed = 29622;  // the crypto environment's reason

const char kHexUpper[] = "0123456789ABCDEF";

void write_hex_escape(char escape, unsigned char byte, a_string_output out, void* context) {
    const char piece[4] = {escape, 'x', kHexUpper[byte >> 4], kHexUpper[byte & 15]};
    out(piece, 4, context);
}

const unsigned char* class_table(const CharsetInfo* cs) {
    if (!cs) cs = Locale.os_charset();
    return cs && cs->_packed_collation ? cs->_packed_collation->char_class : nullptr;
}

// A piece buffer of at most 32760 bytes, halved while memory is short.
char* piece_buffer(size_t* size) {
    *size = kPieceSize;
    char* p = nullptr;
    while (*size >= 64 && !(p = static_cast<char*>(malloc(*size)))) *size /= 2;
    return p;
}

// The data file's name: directory, "/", table id, ".dat".
bool data_file_name(an_unload_info* run, const char* table_id, char* out) {
    const char* dir = run->data_directory ? run->data_directory : "";
    return ut_makepath(out, kMaxPath, nullptr, dir, table_id, "dat", "/") != 0;
}

// Ends the run: a table whose rows are not in its file must not look unloaded.
[[noreturn]] void fail_run(an_unload_info* run) {
    run->code = 1;
    suicide(1);
}

constexpr unsigned kMsgReplaceDataFiles = 29661;  // (s,s) folder, a file there: replace?
constexpr unsigned kMsgDataFilesKept = 29662;     // (s) folder

}  // namespace

struct a_data_files {
    std::vector<std::pair<std::string, std::string>> files;  // temporary, name
    bool replace = false;                                    // earlier data files may be replaced
    TempSweep swept;                                         // folders cleared of killed runs' files
};

namespace {

a_data_files* data_files(an_unload_info* run) {
    if (!run->data_files) run->data_files = new a_data_files;
    return run->data_files;
}

// Whether the run may put a data file under name; a refusal is reported and ends the run.
void may_replace(an_unload_info* run, const char* name) {
    struct stat st;
    a_data_files* f = data_files(run);
    if (f->replace || lstat(name, &st) != 0) return;
    an_unload_db* db = run->db;
    const char* dir = run->data_directory ? run->data_directory : "";
    if (db->replace_script_without_asking ||
        MessageByID(db->confirm_callback, kMsgReplaceDataFiles, dir, name)) {
        f->replace = true;
        return;
    }
    MessageByID(db->error_callback, kMsgDataFilesKept, dir);
    fail_run(run);
}

void report_crypto(an_unload_info* run, DBTYCIError* error) {
    char text[256];
    text[0] = '\0';
    error->GetString(&OSLangString, text, sizeof text, nullptr);
    MessageByID(run->db->error_callback, kMsgCryptoFailed, text);
}

}  // namespace

UTOStream* StreamHolder::top() {
    if (buffer) return buffer;
    UTOStream* below = compress  ? static_cast<UTOStream*>(compress)
                       : encrypt ? static_cast<UTOStream*>(encrypt)
                                 : file;
    if (!below) return nullptr;
    buffer_bytes = static_cast<unsigned char*>(malloc(kStreamBuffer));
    if (!buffer_bytes) return below;
    buffer = new UTOStreamBuffer(below, buffer_bytes, kStreamBuffer);
    return buffer;
}

bool StreamHolder::close() {
    bool ok = true;
    if (buffer) {
        ok = buffer->flush() && !buffer->failed();
        delete buffer;
        buffer = nullptr;
    }
    free(buffer_bytes);
    buffer_bytes = nullptr;
    if (compress) {
        ok = compress->finish() && ok;
        delete compress;
        compress = nullptr;
    }
    if (encrypt) {
        ok = encrypt->finish() && !encrypt->failed() && ok;
        delete encrypt;
        encrypt = nullptr;
    }
    if (file) {
        ok = file->eof == 0 && ok;
        ok = file->close() && ok;
        delete file;
        file = nullptr;
    }
    return ok;
}

namespace {

// The length of the run at the start of s of printable ASCII bytes other than a and b (each may
// be 0): the bytes that pass as they are whatever the character set.
size_t plain_run(const unsigned char* s, size_t n, unsigned char a, unsigned char b) {
    size_t i = 0;
#if defined(__SSE2__)
    // Signed, bytes of 0x80 and above are negative: one compare finds them and the control bytes.
    const __m128i space = _mm_set1_epi8(32);
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i hit = _mm_or_si128(_mm_cmplt_epi8(x, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#else
    // Eight bytes at a time: a byte below 32, of the high half, or equal to a or b marks its word.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        memcpy(&x, s + i, 8);
        const uint64_t xa = x ^ (kOnes * a), xb = x ^ (kOnes * b);
        const uint64_t hit = ((x - kOnes * 32) | x | ((xa - kOnes) & ~xa) | ((xb - kOnes) & ~xb)) & kHigh;
        if (hit) break;
    }
#endif
    while (i < n && s[i] >= 32 && s[i] < 128 && s[i] != a && s[i] != b) ++i;
    return i;
}

}  // namespace

void print_ascii_string(const char* text, size_t length, const char* quote, char escape, int enclose,
                        int double_quote, a_string_output out, void* context, const CharsetInfo* charset) {
    const size_t quote_length = quote ? strlen(quote) : 0;
    const bool doubling = double_quote && quote_length == 1;
    const unsigned char q = doubling ? static_cast<unsigned char>(quote[0]) : 0;
    const unsigned char esc = static_cast<unsigned char>(escape);
    // Looked up at the first byte of the high half only: most texts have none.
    const unsigned char* classes = nullptr;
    bool classes_read = false;
    if (enclose && quote_length) out(quote, quote_length, context);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t run_start = 0;
    auto flush = [&](size_t upto) {
        if (upto > run_start) out(text + run_start, upto - run_start, context);
    };
    // A byte that cannot stand inside a quoted value as it is.
    auto special = [&](unsigned char b) { return b < 32 || b == esc || (doubling && b == q); };
    for (size_t i = 0; i < length;) {
        i += plain_run(s + i, length - i, esc, q);
        if (i >= length) break;
        const unsigned char b = s[i];
        if (doubling && b == q) {
            flush(i + 1);
            out(text + i, 1, context);
            run_start = ++i;
        } else if (b == esc) {
            flush(i + 1);
            out(text + i, 1, context);
            run_start = ++i;
        } else if (b < 32) {
            flush(i);
            write_hex_escape(escape, b, out, context);
            run_start = ++i;
        } else {
            if (!classes_read) {
                classes = class_table(charset);
                classes_read = true;
            }
            const unsigned trail = classes ? (classes[b] & CHARCLASS_TRAIL_MASK) : 0;
            if (trail < 2) {
                ++i;
                continue;
            }
            if (i + trail >= length) {
                // A character cut by the end of the value: its lead byte alone is escaped.
                flush(i);
                write_hex_escape(escape, b, out, context);
                run_start = ++i;
                continue;
            }
            bool clean = true;
            for (unsigned k = 1; k <= trail; ++k) clean = clean && !special(s[i + k]);
            if (clean) {
                i += trail + 1;
                continue;
            }
            flush(i);
            for (unsigned k = 0; k <= trail; ++k) write_hex_escape(escape, s[i + k], out, context);
            i += trail + 1;
            run_start = i;
        }
    }
    flush(length);
    if (enclose && quote_length) out(quote, quote_length, context);
}

namespace {

// How many bytes at the end of a text begin a character the text does not hold whole (classes:
// the set's character classes; none: a set of one byte a character). The text starts a character.
size_t cut_character(const unsigned char* s, size_t n, const unsigned char* classes) {
    if (!classes) return 0;
    size_t at = 0, last = 0;
    while (at < n) {
        last = at;
        at += 1 + (classes[s[at]] & CHARCLASS_TRAIL_MASK);
    }
    return at > n ? n - last : 0;
}

}  // namespace

void OutputStringCallback(const char* bytes, size_t count, void* stream) {
    auto* out = static_cast<UTOStream*>(stream);
    if (!out || !count) return;
    if (out->buffered) {
        auto* b = static_cast<UTBufferedOStream*>(out);
        if (b->room() >= count) {
            memcpy(b->cursor, bytes, count);
            b->cursor += count;
            return;
        }
    }
    out->put_all(bytes, count);
}

void unload_field(an_unload_info* run, UTOStream* out, unsigned int column, char escape,
                  const CharsetInfo* charset) {
    a_cursor_state* s = run->old_conn;
    if (IsNullField(s, CURSOR_TABLEDATA, column)) return;
    const auto* field = static_cast<const unsigned char*>(VCField(s, CURSOR_TABLEDATA, column));
    uint16_t fetched;
    memcpy(&fetched, field, 2);
    const char* bytes = reinterpret_cast<const char*>(field + 2);
    const bool binary = IsBinField(s, CURSOR_TABLEDATA, column);
    const bool truncated = IsTruncField(s, CURSOR_TABLEDATA, column);
    auto write_binary = [out](const char* p, size_t n) {
        char hex[512];
        while (n) {
            size_t take = n > sizeof hex / 2 ? sizeof hex / 2 : n;
            for (size_t k = 0; k < take; ++k) {
                const auto c = static_cast<unsigned char>(p[k]);
                hex[2 * k] = kHexUpper[c >> 4];
                hex[2 * k + 1] = kHexUpper[c & 15];
            }
            OutputStringCallback(hex, 2 * take, out);
            p += take;
            n -= take;
        }
    };
    auto write_text = [&](const char* p, size_t n) {
        print_ascii_string(p, n, "'", escape, 0, 1, OutputStringCallback, out, charset);
    };
    // A long text comes in pieces: a character a piece's end cuts goes whole with the next piece.
    const unsigned char* classes = binary ? nullptr : class_table(charset);
    char carried[4];
    size_t carry = 0;
    auto write_piece = [&](const char* p, size_t n, bool more) {
        std::string joined;
        if (carry) {
            joined.assign(carried, carry);
            joined.append(p, n);
            p = joined.data();
            n = joined.size();
        }
        carry = more ? cut_character(reinterpret_cast<const unsigned char*>(p), n, classes) : 0;
        write_text(p, n - carry);
        memcpy(carried, p + n - carry, carry);
    };
    if (binary && fetched == 0 && !truncated) {
        OutputStringCallback("''", 2, out);
        return;
    }
    OutputStringCallback(binary ? "0x" : "'", binary ? 2 : 1, out);
    if (binary)
        write_binary(bytes, fetched);
    else
        write_piece(bytes, fetched, truncated);
    if (truncated) {
        size_t size = 0;
        char* piece = piece_buffer(&size);
        unsigned int offset = fetched;
        // Each piece arrives with its 16-bit length in front.
        while (piece &&
               (binary
                    ? GetBinData(s, CURSOR_TABLEDATA, column + 1, offset, piece, static_cast<int>(size - 2))
                    : GetData(s, CURSOR_TABLEDATA, column + 1, offset, piece, static_cast<int>(size - 3)))) {
            uint16_t n;
            memcpy(&n, piece, 2);
            if (n == 0) break;
            if (binary)
                write_binary(piece + 2, n);
            else
                write_piece(piece + 2, n, true);
            offset += n;
        }
        free(piece);
    }
    // What the last piece left is the value's end.
    if (carry) write_text(carried, carry);
    if (!binary) OutputStringCallback("'", 1, out);
}

UTOStream* CreateOutputStream(an_unload_info* run, PosixOStream* file, StreamHolder* holder,
                              ExtUnloadHdr* header) {
    an_unload_db* db = run->db;
    holder->file = file;
    an_ext_unload_hdr* h = header->header();
    if (db->encryption_key) {
        const uint32_t seed = ExtUnloadHdr::NewSeed();
        uint32_t page_size = 0;
        a_cursor_state* s = run->old_conn;
        OpenCursor(s, CURSOR_REMOTE, "SELECT db_property('pagesize')", 0);
        if (NextRow(s, CURSOR_REMOTE)) {
            const char* v = NullField(s, CURSOR_REMOTE, 0);
            if (v) page_size = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        }
        CloseCursor(s, CURSOR_REMOTE);
        const char* algorithm = db->encryption_algorithm ? db->encryption_algorithm : "AES128";
        const size_t key_length = strlen(db->encryption_key);
        auto* encrypt = new EncryptOStream(*file, TYCIEnv, algorithm, db->encryption_key, key_length, seed,
                                           static_cast<uint16_t>(page_size));
        DBTYCIError error;
        bool ok = encrypt->Init(&error) == 1;
        if (ok) {
            h->algorithm_id = static_cast<uint8_t>(encrypt->getEncryptionAlgorithmID());
            h->page_size = static_cast<uint16_t>(page_size);
            h->seed = seed;
            ok = header->setEncryptionKey(reinterpret_cast<const uint8_t*>(db->encryption_key), key_length,
                                          &TYCIEnv, &error) == 1;
        }
        if (!ok) {
            report_crypto(run, &error);
            // Nothing reached the file yet: dropping the stream writes nothing.
            delete encrypt;
            return nullptr;
        }
        holder->encrypt = encrypt;
    }
    if (db->compress_data) {
        UTOStream* below = holder->encrypt ? static_cast<UTOStream*>(holder->encrypt) : file;
        holder->compress = new UTZipCompressOStream(below);
        h->compressed = 1;
        h->compression_kind = kExtUnloadZlib;
    }
    if (holder->compress) return holder->compress;
    if (holder->encrypt) return holder->encrypt;
    return file;
}

void CursorUnloadData(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                      a_dynb* primary_key) {
    an_unload_db* db = run->db;
    a_cursor_state* s = run->old_conn;
    char name[kMaxPath];
    if (!data_file_name(run, table_id, name)) {
        MessageByID(db->error_callback, kMsgNameTooLong, table_id);
        fail_run(run);
    }
    if (db->verbosity) UIMessageByID(run, db->message_callback, 5444, 3, owner, table, name);
    may_replace(run, name);

    // Data files are private: they hold the table's rows.
    std::string temp;
    const int fd = OpenTempBeside(name, &temp, &data_files(run)->swept);
    if (fd >= 0) data_files(run)->files.emplace_back(temp, name);
    if (fd < 0) {
        const int err = errno;
        char reason[256];
        OSLangString.Strerror(err, reason, sizeof reason);
        MessageByID(db->error_callback, 5382, name, reason);
        fail_run(run);
    }
    StreamHolder holder;
    ExtUnloadHdr header;
    UTOStream* out = CreateOutputStream(run, new PosixOStream(fd, true), &holder, &header);
    if (!out) {
        holder.close();
        fail_run(run);
    }
    bool written = true;
    if (holder.compress || holder.encrypt) written = header.writeToStream(holder.file);
    out = holder.top();

    unsigned int columns = 0;
    char* select = BuildSelect(run, owner, table, table_id, primary_key, &columns, 0);
    if (!select || !select[0]) {
        ut_free(select);
        holder.close();
        return;
    }
    if (db->verbosity == 2 && db->extracting) Message(db->message_callback, "%1!s!", select);

    // The cursor's errors leave through the exit point: nothing of ours may be held across it.
    const std::string select_text = select;
    ut_free(select);
    // The total is needed only for the progress that verbosity 2 shows.
    OpenCursor(s, CURSOR_TABLEDATA, select_text.c_str(), db->verbosity == 2 ? OPEN_CURSOR_COUNT_ROWS : 0);
    char charset[52] = {0};
    char old_charset[52] = {0};
    GetTableCharset(s, charset, sizeof charset, owner, table, nullptr);
    const bool switched = charset[0] && ChangeCharset(s, charset, old_charset, sizeof old_charset);
    const CharsetInfo* info = charset[0] ? UTLocale::GetCharsetInfoFromLabel(charset, CSLABEL_ANY) : nullptr;
    const unsigned int n = db->extracting && columns ? columns : NBFields(s, CURSOR_TABLEDATA);

    uint64_t rows = 0;
    // A stop asked for is seen between rows: a large table does not hold it up.
    bool stopped = false;
    while (written && !(stopped = run->cancel && *run->cancel == 1) && NextRow(s, CURSOR_TABLEDATA)) {
        unload_field(run, out, 0, run->escape, info);
        for (unsigned int c = 1; c < n; ++c) {
            OutputStringCallback(",", 1, out);
            unload_field(run, out, c, run->escape, info);
        }
        OutputStringCallback("\n", 1, out);
        written = out->eof == 0;
        ++rows;
        if (rows % kProgressEvery == 0 && db->verbosity == 2) {
            char* shown = UnloadToOSCharset(run, table);
            const char* t = shown ? shown : table;
            const int total = NBRows(s, CURSOR_TABLEDATA);
            if (total >= 1)
                MessageByID(db->status_callback, 5446, t, static_cast<unsigned>(rows),
                            static_cast<unsigned>(total), static_cast<unsigned>(rows * 100 / total));
            else
                MessageByID(db->status_callback, 5561, t, std::to_string(rows).c_str());
            DBFree(shown);
        }
    }
    if (db->verbosity == 2) {
        if (db->status_callback) db->status_callback(nullptr);
        MessageByID(db->message_callback, 5550, static_cast<unsigned>(rows));
    }
    written = holder.close() && written;
    CloseCursor(s, CURSOR_TABLEDATA);
    if (switched) ChangeCharset(s, old_charset, nullptr, 0);
    if (stopped) {
        // The table's file is incomplete: it goes with the run's other temporary files.
        run->code = 5;
        suicide(5);
    }
    if (!written) {
        MessageByID(db->error_callback, kMsgWriteFailed, name);
        fail_run(run);
    }
}

namespace {

// The server-side ways: the file name the server writes, or an error when it is beyond the limit.
// Where the server sees the tool's data directory, it writes a temporary name beside the file's own,
// which takes the name with the rest of the unload.
char* server_file_name(an_unload_info* run, const char* table_id) {
    char name[kMaxPath];
    if (!data_file_name(run, table_id, name)) {
        MessageByID(run->db->error_callback, kMsgNameTooLong, table_id);
        fail_run(run);
    }
    const char* server_dir = run->db->server_data_directory;
    if (server_dir && *server_dir) return strdup(name);
    may_replace(run, name);
    RemoveStaleTempsBeside(name, &data_files(run)->swept);
    struct stat st;
    std::string temp;
    for (int k = 0; temp.empty() || lstat(temp.c_str(), &st) == 0; ++k) temp = TempNameBeside(name, k);
    if (temp.size() >= kMaxPath) {
        MessageByID(run->db->error_callback, kMsgNameTooLong, table_id);
        fail_run(run);
    }
    data_files(run)->files.emplace_back(temp, name);
    return strdup(temp.c_str());
}

}  // namespace

void InternalUnloadData(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                        a_dynb*) {
    an_unload_db* db = run->db;
    char* name = server_file_name(run, table_id);
    if (db->verbosity) UIMessageByID(run, db->message_callback, 5445, 3, owner, table, name);
    MakeUnloadStatement(run, &run->scratch, owner, table, name, nullptr);
    free(name);
    ExecImmediate(run->old_conn, run->scratch.data);
}

void InternalUnloadCursor(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                          a_dynb* primary_key) {
    an_unload_db* db = run->db;
    char* name = server_file_name(run, table_id);
    if (db->verbosity) UIMessageByID(run, db->message_callback, 5445, 3, owner, table, name);
    unsigned int columns = 0;
    char* select = BuildSelect(run, owner, table, table_id, primary_key, &columns, 0);
    if (select && select[0]) {
        if (db->verbosity == 2) Message(db->message_callback, "%1!s!", select);
        MakeUnloadStatement(run, &run->scratch, owner, table, name, select);
    }
    const bool built = select && select[0];
    ut_free(select);
    free(name);
    if (built) ExecImmediate(run->old_conn, run->scratch.data);
}

bool DataFilesMayBeWritten(an_unload_info* run, const std::vector<std::string>& table_ids) {
    an_unload_db* db = run->db;
    if (db->unload_kind == UNLOAD_KIND_SCHEMA || table_ids.empty()) return true;
    std::vector<std::string> inputs;
    if (!UnloadInputs(run, run->data_directory ? run->data_directory : "", &inputs)) return false;
    char name[kMaxPath];
    for (const std::string& id : table_ids) {
        if (!data_file_name(run, id.c_str(), name)) {
            MessageByID(db->error_callback, kMsgNameTooLong, id.c_str());
            return false;
        }
        if (OutputIsInput(name, inputs, db->error_callback)) return false;
    }
    return true;
}

void UnloadData(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                a_dynb* primary_key) {
    an_unload_db* db = run->db;
    if (db->unload_kind == UNLOAD_KIND_SCHEMA) return;
    if (!db->server_side_unload)
        CursorUnloadData(run, owner, table, table_id, primary_key);
    else if (db->extracting)
        InternalUnloadCursor(run, owner, table, table_id, primary_key);
    else
        InternalUnloadData(run, owner, table, table_id, primary_key);
}

bool CommitDataFiles(an_unload_info* run) {
    a_data_files* f = run->data_files;
    if (!f) return true;
    // Every file's rows on the disk before any takes its name, and every name on the disk before
    // the reload script takes its own: after a crash or a power cut the script never names a data
    // file that is cut or empty.
    for (const auto& [temp, name] : f->files) {
        if (!SyncFile(temp)) {
            MessageByID(run->db->error_callback, kMsgWriteFailed, name.c_str());
            return false;
        }
    }
    std::vector<std::string> folders, named;  // each folder once, by a file named in it
    // Renamed here, not committed one by one: the files and their folders are synced in batches.
    for (auto& [temp, name] : f->files) {
        if (_posix_rename(temp.c_str(), name.c_str()) != 0) {
            MessageByID(run->db->error_callback, kMsgWriteFailed, name.c_str());
            return false;
        }
        temp.clear();
        const size_t slash = name.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash);
        if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
        folders.push_back(folder);
        named.push_back(name);
    }
    for (const std::string& name : named) {
        if (!SyncFolderOf(name)) {
            MessageByID(run->db->error_callback, kMsgWriteFailed, name.c_str());
            return false;
        }
    }
    return true;
}

void DiscardDataFiles(an_unload_info* run) {
    a_data_files* f = run->data_files;
    if (!f) return;
    for (const auto& entry : f->files)
        if (!entry.first.empty()) _posix_unlink(entry.first.c_str());
    delete f;
    run->data_files = nullptr;
}
