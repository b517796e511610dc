#include "dbtools/sync/driver/sync_inserver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dbtools/sync/driver/sync_entry.h"
#include "frame/frame.h"
#include "utils/config/argv_expand.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"
#include "utils/text/ut_str.h"

namespace {

constexpr const char* kLogDirectoryVariable = "KX_SYNC_LOG_DIRECTORY";
constexpr unsigned kResultSize = 256;

// One call's log. The client's routines reach it through the caller context, which the run's
// worker takes over; a lock keeps lines whole when both threads report.
struct InServerLog {
    FILE* file = nullptr;
    std::mutex lock;
};

short log_routine(const char* text) {
    auto* log = static_cast<InServerLog*>(DbsyncCallerContext());
    if (!log || !log->file) return 0;
    std::lock_guard<std::mutex> g(log->lock);
    fputs(text ? text : "", log->file);
    fputc('\n', log->file);
    fflush(log->file);
    return 0;
}

// A log name is a plain file name: no folder part, not "." or "..".
bool plain_name(const char* name) {
    return *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Opens name for appending inside the configured folder, never through a link; null with *why.
FILE* open_log(const char* name, std::string* why) {
    const char* dir = getenv(kLogDirectoryVariable);
    if (!dir || !*dir) {
        *why = std::string("no log folder is configured (") + kLogDirectoryVariable + ")";
        return nullptr;
    }
    if (!plain_name(name)) {
        *why = "a log file is named without a folder";
        return nullptr;
    }
    // Through the file layer, whose faults the tests inject; the name is one without a folder.
    const int fd = _posix_open((std::string(dir) + "/" + name).c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = strerror(errno);
        return nullptr;
    }
    FILE* f = _posix_fdopen(fd, "a");
    if (!f) {
        *why = strerror(errno);
        _posix_close(fd);
    }
    return f;
}

void set_result(an_extfn_api* api, void* handle, const std::string& text) {
    an_extfn_value v{};
    v.data = const_cast<char*>(text.c_str());
    v.piece_len = v.total_len = static_cast<unsigned>(text.size());
    v.type = EXTFN_TYPE_CHAR;
    api->set_value(handle, 0, &v, 0);
}

std::string value_text(const an_extfn_value& v) {
    if (!v.data) return std::string();
    return std::string(static_cast<const char*>(v.data), v.piece_len);
}

}  // namespace

// The polling loop asks for a tenth of a second at a time: answering at once would spin the server's
// thread and end a scheduled wait far too early.
unsigned short InServerMsgQueueRtn(unsigned milliseconds) {
    delay(milliseconds);
    return 1;
}

void InternalDBSynchronizeLogImpl(an_extfn_api* api, void* handle) {
    if (!api || !api->get_value || !api->set_value) return;
    an_extfn_value values[5] = {};
    for (unsigned i = 0; i <= 4; ++i) {
        if (!api->get_value(handle, i, &values[i])) {
            set_result(api, handle, "Please provide four parameters with varchar or char type");
            return;
        }
        if (i > 0 && (values[i].type & ~4u) != EXTFN_TYPE_VARCHAR) {
            char text[kResultSize];
            snprintf(text, sizeof text,
                     "Please provide four parameters with varch or char type i = %u and type = %u", i,
                     static_cast<unsigned>(values[i].type));
            set_result(api, handle, text);
            return;
        }
    }
    // The piece the server handed over is the whole value: a longer text is not taken in part.
    for (unsigned i = 1; i <= 4; ++i) {
        if (values[i].data && values[i].piece_len != values[i].total_len) {
            set_result(api, handle, "A parameter was not handed over whole");
            return;
        }
    }
    const std::string connect = value_text(values[1]), publication = value_text(values[2]),
                      extended = value_text(values[3]), log_name = value_text(values[4]);

    InServerLog log;
    if (values[4].data && !log_name.empty()) {
        std::string why;
        log.file = open_log(log_name.c_str(), &why);
        if (!log.file) {
            set_result(api, handle, "The log file " + log_name + " cannot be opened: " + why);
            return;
        }
    }
    void* previous_context = DbsyncCallerContext();
    DbsyncSetCallerContext(&log);

    a_tools_init_parms init = {log_routine};
    std::string result;
    if (ToolsInit(&init) != 0) {
        result = "The tools library could not start";
    } else {
        char line[1024];
        snprintf(line, sizeof line, "-c %s -n %s -%s", connect.c_str(), publication.c_str(),
                 extended.c_str());
        char** argv = nullptr;
        const int argc = make_argv(line, "dbvzsync", &argv);

        std::string connect_copy = connect, extended_copy = extended, pub_copy = publication;
        char title[] = "junk";
        a_sync_upload_def def{};
        def.publication = pub_copy.data();
        a_sync_db r;
        memset(&r, 0, sizeof r);
        r.version = 17008;
        r.errorrtn = log_routine;
        r.msgrtn = log_routine;
        r.logrtn = log_routine;
        r.msgqueuertn = InServerMsgQueueRtn;
        r.argv = argv;
        r.window_title = title;
        r.connect_string = connect_copy.data();
        r.extended_options = extended_copy.data();
        r.upload_defs = r.upload_defs_last = &def;
        r.verbose_all = 1;
        r.hide_connect_string = 1;
        r.hide_passwords = 1;

        const int code = DBSynchronizeLogImpl(&r);
        char text[kResultSize];
        const unsigned id = code == 0 ? 8960 : code == 5 ? 9336 : 8961;
        if (OSLangString.FormatMiscLangStr(id, text, sizeof text) == 0)
            snprintf(text, sizeof text, "%d", code);
        result = text;
        if (argv) unmake_argv(argc, argv);
        ToolsFini(&init);
    }
    set_result(api, handle, result);
    DbsyncSetCallerContext(previous_context);
    if (log.file) fclose(log.file);
}
