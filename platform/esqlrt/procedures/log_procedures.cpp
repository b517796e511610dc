// The server's file functions, through which a log tool on another machine reaches the old logs
// on the server's: a directory listing, a piece of a file, a deletion. They reach beyond the
// database, so only a user with DBA authority may call them (their registry entries say so).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {
namespace {

// Lists directories, reads pieces of files and deletes files on the server's machine for SQL
// callers, through one static table of procedure entries. Each entry pairs a parameter list with a
// handler, and the handler takes its arguments from call.in in the order listed there. The listing
// goes back as a result set, while the other two write their single value to call.out.back().
// Failures to read or delete become a device error whose text names the path or the argument at
// fault.
Outcome device_error(const std::string& text) {
    Outcome o;
    o.sqlcode = SQLE_DEVICE_ERROR;
    o.text = text;
    return o;
}

// A number argument; null, or text that is not a number, gives fallback.
int64_t number(const Value& v, int64_t fallback) {
    if (v.kind == Value::Integer) return v.i;
    if (v.kind == Value::Null) return fallback;
    const std::string t = v.as_text();
    char* end = nullptr;
    errno = 0;
    // Leading digits are enough: "12abc" gives 12. errno is cleared first so that an overflow
    // reported by strtoll is told apart from an older error.
    long long n = strtoll(t.c_str(), &end, 10);
    return end == t.c_str() || errno ? fallback : n;
}

Value integer(int64_t i) {
    Value v;
    v.kind = Value::Integer;
    v.i = i;
    return v;
}

// The server's local time of a file time, as its TIMESTAMP values read.
Value stamp(const struct timespec& t) {
    struct tm tm;
    time_t secs = t.tv_sec;
    if (!localtime_r(&secs, &tm)) return Value();
    char text[80];
    // Nanoseconds are cut, not rounded, to six digits: 123456789 becomes .123456.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(t.tv_nsec / 1000));
    return Value::text(text);
}

// Adds a directory's row before the rows of its contents. A directory that cannot be opened adds
// nothing and raises no error, so the rest of the listing goes on.
void list(const std::string& dir, int depth, ResultSet* set) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + e->d_name;
        struct stat st;
        // Links are listed as what they are, never followed.
        if (lstat(path.c_str(), &st) != 0) continue;
        const char* type = S_ISREG(st.st_mode) ? "F" : S_ISDIR(st.st_mode) ? "D" : "O";
        // The values stand in the order of set.names in list_directory; the owner column gets an
        // empty Value.
        set->rows.push_back({Value::text(path), Value::text(type), integer(st.st_size), Value(),
                             stamp(st.st_ctim), stamp(st.st_mtim), stamp(st.st_atim)});
        // With depth 1 only the directory's own entries are listed. Each level keeps its DIR open
        // while it descends, so depth also bounds the descriptors in use.
        if (S_ISDIR(st.st_mode) && depth > 1) list(path, depth - 1, set);
    }
    closedir(d);
}

// A null path still returns the result set, with its columns and no rows. Names and types here
// must agree with the RESULT clause in the registry entry.
Outcome list_directory(ServerCall& call) {
    ResultSet set;
    set.names = {"file_path",        "file_type",          "file_size",       "owner",
                 "create_date_time", "modified_date_time", "access_date_time"};
    set.types = {"LONG VARCHAR", "VARCHAR(1)", "UNSIGNED BIGINT", "VARCHAR(128)",
                 "TIMESTAMP",    "TIMESTAMP",  "TIMESTAMP"};
    if (call.in[0].kind != Value::Null) {
        const int64_t depth = number(call.in[1], 1);
        // The depth is clamped to 1..64 before the cast to int: 0 gives 1, 1000 gives 64.
        list(call.in[0].as_text(), depth < 1 ? 1 : static_cast<int>(depth > 64 ? 64 : depth), &set);
    }
    call.add_result(std::move(set));
    return Outcome();
}

// The bytes of a file from a 1-based start, at most length of them (0 or null: to the end).
Outcome read_server_file(ServerCall& call) {
    Value& result = call.out.back();
    if (call.in[0].kind == Value::Null) return Outcome();
    const std::string path = call.in[0].as_text();
    const int64_t start = number(call.in[1], 1);
    const int64_t length = number(call.in[2], 0);
    if (start < 1 || length < 0) return device_error("read_server_file: a start from 1 and a length from 0");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // The check uses the opened descriptor, so it holds for the very file that is read below, even
    // if the path is replaced meanwhile.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return device_error("cannot read " + path);
    }
    const int64_t from = start - 1;
    // For a 10-byte file, start 9 and length 100 give from 8 and n 2; start 11 gives n 0, an empty
    // value and not an error.
    int64_t n = st.st_size > from ? st.st_size - from : 0;
    if (length > 0 && length < n) n = length;
    result.kind = Value::Blob;
    result.bytes.resize(static_cast<size_t>(n));
    int64_t got = 0;
    while (got < n) {
        ssize_t k = ::pread(fd, &result.bytes[size_t(got)], size_t(n - got), off_t(from + got));
        if (k < 0 && errno == EINTR) continue;
        // End of file can come before n bytes when the file shrinks after fstat; the resize below
        // then drops the unfilled tail.
        if (k <= 0) break;
        got += k;
    }
    ::close(fd);
    result.bytes.resize(static_cast<size_t>(got));
    return Outcome();
}

Outcome delete_file(ServerCall& call) {
    if (call.in[0].kind == Value::Null) return device_error("sp_delete_file: no file named");
    const std::string path = call.in[0].as_text();
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is refused, as a directory is.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return device_error("cannot delete " + path);
    if (::unlink(path.c_str()) != 0) return device_error("cannot delete " + path + ": " + strerror(errno));
    call.out.back() = integer(1);
    return Outcome();
}

}  // namespace

// Handlers index call.in by these positions and take the last out value as their result, so
// reordering parameters here means changing the handler too.
const std::vector<ServerProcedure>& log_procedures() {
    using sql::ParamMode::In;
    using sql::ParamMode::Out;
    static const std::vector<ServerProcedure> procedures = {
        {"sp_list_directory",
         {{In, "root_path LONG VARCHAR"}, {In, "max_depth INTEGER"}},
         "RESULT (file_path LONG VARCHAR, file_type VARCHAR(1), file_size UNSIGNED BIGINT, owner "
         "VARCHAR(128), "
         "create_date_time TIMESTAMP, modified_date_time TIMESTAMP, access_date_time TIMESTAMP)",
         list_directory,
         false,
         CallRight::Dba},
        {"read_server_file",
         {{In, "filename LONG VARCHAR"},
          {In, "start_pos INTEGER"},
          {In, "read_length INTEGER"},
          {Out, "contents LONG BINARY"}},
         "",
         read_server_file,
         true,
         CallRight::Dba},
        {"sp_delete_file",
         {{In, "filename LONG VARCHAR"}, {Out, "deleted INTEGER"}},
         "",
         delete_file,
         true,
         CallRight::Dba},
    };
    return procedures;
}

}  // namespace esqlrt
