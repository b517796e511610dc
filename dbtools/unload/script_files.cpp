#include "dbtools/unload/script_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/support/cursor_state.h"
#include "dbtools/support/output_rule.h"
#include "dbtools/unload/data_unload.h"
#include "dbtools/unload/reload.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "kxversion.h"
#include "utils/codec/temp_name.h"
#include "utils/config/conn_tables.h"
#include "utils/locale/banner.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/streams/posix_stream.h"
#include "utils/streams/ut_memstream.h"

namespace {

constexpr size_t kMaxPath = 4096;
constexpr size_t kStreamBuffer = 16384;
constexpr size_t kCopyBuffer = 16384;
constexpr unsigned kMsgStopped = 8602;

bool has_file(a_file_num n) {
    return n != FILE_DATA && n >= FILE_MAIN && n < FILE_COUNT;
}

// Puts a descriptor behind the stream of entry n.
bool attach(a_file_info& f, int fd) {
    f.file = new PosixOStream(fd, true);
    f.bytes = static_cast<unsigned char*>(malloc(kStreamBuffer));
    if (!f.bytes) {
        delete f.file;
        f.file = nullptr;
        return false;
    }
    f.stream = new UTOStreamBuffer(f.file, f.bytes, kStreamBuffer);
    return true;
}

// False when a byte written to the stream did not reach its file.
bool detach(a_file_info& f) {
    bool ok = true;
    if (f.stream) {
        ok = f.stream->flush() && !f.stream->failed();
        delete f.stream;
        f.stream = nullptr;
    }
    free(f.bytes);
    f.bytes = nullptr;
    if (f.file) {
        ok = f.file->eof == 0 && f.file->close() && ok;
        delete f.file;
        f.file = nullptr;
    }
    return ok;
}

void remove_temporaries(a_file_info* files) {
    for (int n = 0; n < FILE_COUNT; ++n) {
        a_file_info& f = files[n];
        detach(f);
        if (f.name) {
            _posix_unlink(f.name);
            free(f.name);
            f.name = nullptr;
        }
    }
}

void trim_blanks(std::string* s) {
    size_t b = s->find_first_not_of(' ');
    size_t e = s->find_last_not_of(' ');
    *s = b == std::string::npos ? std::string() : s->substr(b, e - b + 1);
}

bool write_text(UTOStream* out, const std::string& text) {
    return out->put_all(text.data(), text.size()) == text.size();
}

bool write_header(an_unload_info* run, UTOStream* out) {
    an_unload_db* db = run->db;
    char buffer[257];
    std::string h = "--\n";
    buffer[0] = '\0';
    OSLangString.FormatMiscLangStr(10943, buffer, sizeof buffer, db->extracting ? "dbcarve" : "kxunload");
    // Every line of the header is a comment of the script, whatever the message's text.
    if (strncmp(buffer, "--", 2) != 0) h += "-- ";
    h += buffer;
    h += "\n--\n-- (";
    buffer[0] = '\0';
    OSLangString.GetString(9408, buffer, sizeof buffer);
    std::string version = buffer;
    trim_blanks(&version);
    h += version + ":  ";
    char banner[BANNER_SIZE];
    banner[0] = '\0';
    if (GetBanner_ver(&OSLangString, KX_VERSION_TEXT, 0, 0, banner) && banner[0]) h += banner;
    h += ")\n";
    // The statements are in the set of the connection that fetched them: said, so that a reload
    // elsewhere (another terminal's set) reads their bytes as they were written.
    char charset[64];
    if (run->old_conn && GetConnCharset(run->old_conn, charset, sizeof charset) && charset[0])
        h += std::string("-- Character set: ") + charset + "\n";
    h += "--\n\n";
    // A script over files encrypted with a key takes the key as a parameter, never in its text.
    if (db->encryption_key && !db->reload_database_file && !db->rebuild_in_place)
        h += "PARAMETERS encryption_key;\n";
    return write_text(out, h);
}

}  // namespace

int OpenOneFile(an_unload_info* run, a_file_num n, unsigned int exclusive) {
    a_file_info& f = run->files[n];
    detach(f);
    // The streams may hold passwords and keys: private to the user.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    int fd = f.name ? _posix_open(f.name, flags, 0600) : -1;
    if (fd < 0 || !attach(f, fd)) {
        if (fd >= 0) _posix_close(fd);
        CantOpen(f.name ? f.name : "", 0, run->db->error_callback, OSLangString);
        return 0;
    }
    return 1;
}

int OpenFiles(an_unload_info* run) {
    for (int n = 0; n < FILE_COUNT; ++n) {
        a_file_info& f = run->files[n];
        detach(f);
        free(f.name);
        f.name = nullptr;
    }
    char prefix[32];
    snprintf(prefix, sizeof prefix, "_T%d_", static_cast<int>(getpid()));
    for (int n = 0; n < FILE_COUNT; ++n) {
        if (!has_file(static_cast<a_file_num>(n))) continue;
        a_file_info& f = run->files[n];
        char name[kMaxPath];
        // Made afresh with O_EXCL under a name no other file had.
        int fd = OpenTempFile(name, sizeof name, prefix, 10);
        if (fd >= 0) f.name = strdup(name);
        if (fd < 0 || !f.name || !attach(f, fd)) {
            if (fd >= 0) {
                _posix_close(fd);
                _posix_unlink(name);
            }
            if (!f.name && fd >= 0) {
                NoMemory(0, run->db->error_callback);
            } else {
                CantOpen(fd >= 0 ? name : prefix, 3, run->db->error_callback, OSLangString);
            }
            return 0;
        }
    }
    return 1;
}

void CloseOneFile(a_file_info* files, a_file_num n) {
    detach(files[n]);
}

void CloseFiles(a_file_info* files) {
    for (int n = 0; n < FILE_COUNT; ++n) detach(files[n]);
}

void CleanUpFiles(a_file_info* files) {
    remove_temporaries(files);
}

UTOStream* GetFileStream(a_file_info* files, a_file_num n) {
    return has_file(n) ? files[n].stream : nullptr;
}

void OutputStr(a_file_info* files, a_file_num n, const char* text) {
    UTOStream* out = GetFileStream(files, n);
    if (out && text) out->put_all(text, strlen(text));
}

void Output(a_file_info* files, a_file_num n, const char* format, ...) {
    UTOStream* out = GetFileStream(files, n);
    if (!out) return;
    char small[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof small) {
        out->put_all(small, static_cast<uint64_t>(length));
        return;
    }
    size_t size = 2048;
    while (size <= static_cast<size_t>(length)) size *= 2;
    char* big = static_cast<char*>(malloc(size));
    if (!big) return;
    va_start(args, format);
    vsnprintf(big, size, format, args);
    va_end(args);
    out->put_all(big, static_cast<uint64_t>(length));
    free(big);
}

int TruncateOneFile(an_unload_info* run, a_file_num n) {
    if (!has_file(n)) return 1;
    return OpenOneFile(run, n, 0);
}

int MergeOneFile(an_unload_info* run, a_file_num n, UTOStream* out) {
    if (!has_file(n)) return 1;
    a_file_info& f = run->files[n];
    size_t size = kCopyBuffer;
    unsigned char* buffer = nullptr;
    while (size >= 64 && !(buffer = static_cast<unsigned char*>(malloc(size)))) size /= 2;
    if (!buffer) {
        NoMemory(kCopyBuffer, run->db->error_callback);
        return 0;
    }
    int fd = f.name ? _posix_open(f.name, O_RDONLY | O_CLOEXEC, 0) : -1;
    if (fd < 0) {
        free(buffer);
        CantOpen(f.name ? f.name : "", 0, run->db->error_callback, OSLangString);
        return 0;
    }
    int result = 1;
    for (;;) {
        const int32_t got = _posix_read(fd, buffer, size);
        if (got < 0) {
            MessageByID(run->db->error_callback, 5548, f.name);
            result = 0;
            break;
        }
        if (got == 0) break;
        if (out->put_all(buffer, static_cast<uint64_t>(got)) != static_cast<uint64_t>(got)) {
            MessageByID(run->db->error_callback, 5603, f.name);
            result = 0;
            break;
        }
    }
    _posix_close(fd);
    free(buffer);
    return result;
}

namespace {

const char* script_name(const an_unload_db* db) {
    return db->reload_script_file ? db->reload_script_file : "reload.sql";
}

// Writes the header and the streams' files into fd: 1, or 0 after reporting why.
int write_script(an_unload_info* run, int fd, const char* script) {
    PosixOStream file(fd, false);
    unsigned char bytes[kStreamBuffer];
    int result = 1;
    UTOStreamBuffer out(&file, bytes, sizeof bytes);
    if (!write_header(run, &out)) result = 0;
    for (int n = 0; n < FILE_COUNT && result; ++n)
        result = MergeOneFile(run, static_cast<a_file_num>(n), &out);
    if (!out.flush() || out.failed()) {
        if (result) MessageByID(run->db->error_callback, 5603, script);
        result = 0;
    }
    return result;
}

// The caller's stop, asked while a pipe's reader is waited for.
bool cancel_asked(void* arg) {
    const an_unload_info* run = static_cast<const an_unload_info*>(arg);
    return run->cancel && *run->cancel == 1;
}

}  // namespace

struct a_script_output {
    UserOutput output;
    int fd = -1;  // the temporary beside a file; a device or pipe is opened once the script is whole
};

bool UnloadInputs(an_unload_info* run, const char* output, std::vector<std::string>* inputs) {
    an_unload_db* db = run->db;
    if (!ConnectedDatabaseFiles(GetCursorSQLCA(run->old_conn), inputs)) {
        MessageByID(db->error_callback, kMsgFilesUnknown, output);
        return false;
    }
    if (db->reload_database_file) AddFileWithSides(inputs, db->reload_database_file);
    const char* target = ParmValue(&run->reload_parms, ESQLRT_DatabaseFile);
    if (target) AddFileWithSides(inputs, target);
    return true;
}

int PrepareScript(an_unload_info* run) {
    an_unload_db* db = run->db;
    const char* script = script_name(db);
    a_message_callback err = db->error_callback;
    std::vector<std::string> inputs;
    if (!UnloadInputs(run, script, &inputs) || OutputIsInput(script, inputs, err) ||
        (db->data_directory && OutputIsInput(db->data_directory, inputs, err)))
        return 0;
    a_posix_statbuf st;
    if (_posix_lstat(script, &st) == 0 && !db->replace_script_without_asking &&
        MessageByID(db->confirm_callback, 5534, script) == 0)
        return 0;
    DropScript(run);
    auto* s = new a_script_output;
    run->script = s;
    // The script may carry generated passwords: private. A file is made beside its name (a trusted
    // link's file's) now, so that a folder it cannot be made in fails the run before any row.
    const int kind = OutputTarget(script, &s->output.target);
    if (kind == 0 && _posix_access(s->output.target.c_str(), W_OK) == 0) return 1;
    if (kind == 1) s->fd = OpenUserOutput(script, &s->output);
    if (s->fd >= 0) return 1;
    CantOpen(script, 2, err, OSLangString);
    return 0;
}

void DropScript(an_unload_info* run) {
    a_script_output* s = run->script;
    if (!s) return;
    if (s->fd >= 0) _posix_close(s->fd);
    DropUserOutput(&s->output);
    delete s;
    run->script = nullptr;
}

int MergeFiles(an_unload_info* run) {
    an_unload_db* db = run->db;
    CloseFiles(run->files);
    const char* script = script_name(db);
    a_script_output* s = run->script;
    int result = s != nullptr;
    // The script takes its name after the data files, only when the unload is complete: an earlier
    // script never points at data files of this run's that are not all there, and a stop that comes
    // before leaves the earlier script and none of this run's files.
    const bool in_place = result && s->output.temp.empty();
    if (result && !in_place) {
        result = write_script(run, s->fd, script);
        if (result && _posix_fsync(s->fd) != 0) {
            MessageByID(db->error_callback, 5603, script);
            result = 0;
        }
        if (_posix_close(s->fd) != 0 && result) {
            MessageByID(db->error_callback, 5603, script);
            result = 0;
        }
        s->fd = -1;
    }
    if (result && run->cancel && *run->cancel == 1) {
        run->code = 5;
        result = 0;
    }
    if (result) run->script_committed = true;
    if (result && !CommitDataFiles(run)) result = 0;
    if (result && in_place) {
        // A device or pipe is written as the script is joined, once the data files it names are there;
        // a pipe's reader is waited for until a stop.
        const ReaderWait wait(db->message_callback, cancel_asked, run);
        s->fd = OpenOutputInPlace(s->output.target, wait.wait());
        if (s->fd < 0 && errno == EINTR) {
            MessageByID(db->message_callback, kMsgStopped);
            run->code = 5;
            result = 0;
        } else if (s->fd < 0) {
            CantOpen(script, 2, db->error_callback, OSLangString);
            result = 0;
        } else {
            result = write_script(run, s->fd, script);
            if (_posix_close(s->fd) != 0 && result) {
                MessageByID(db->error_callback, 5603, script);
                result = 0;
            }
            s->fd = -1;
        }
    }
    if (result && !in_place && CommitUserOutput(-1, &s->output) != 0) {
        MessageByID(db->error_callback, 5603, script);
        result = 0;
    }
    remove_temporaries(run->files);
    DropScript(run);
    return result;
}
