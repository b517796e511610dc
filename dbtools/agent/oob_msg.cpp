#include "dbtools/agent/oob_msg.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "dbtools/agent/msg_format.h"
#include "dbtools/support/output_rule.h"
#include "frame/messages.h"
#include "utils/config/value_parse.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/text/ascii.h"

namespace {

constexpr size_t kDefaultLimit = 5120;
constexpr size_t kMinLimit = 50;
constexpr size_t kCutStep = 500;
constexpr size_t kMaxName = 128;

std::string hex8(size_t n) {
    char t[9];
    snprintf(t, sizeof t, "%08lX", static_cast<unsigned long>(n));
    return t;
}

// The text without its first line, when the line ends within the text: a cut made mid-line
// leaves no fragment in front.
void drop_first_line(std::string* text) {
    if (text->size() <= 2) return;
    size_t lf = text->find('\n');
    if (lf != std::string::npos && lf < text->size() - 2) text->erase(0, lf + 1);
}

}  // namespace

bool OOBNextEntry(const char** body, size_t* left, char* letter, const char** data, size_t* length) {
    if (*left < 10) return false;
    uint64_t n = 0;
    if (!HexField(*body + 1, 8, &n) || n > *left - 10) return false;
    *letter = (*body)[0];
    *data = *body + 9;
    *length = size_t(n);
    *body += size_t(n) + 10;
    *left -= size_t(n) + 10;
    return true;
}

namespace {

// The entries of a user path (4 digits of length, then the name), newest first.
template <typename F>
bool walk_path(const char* path, size_t length, F each) {
    while (length > 0) {
        uint64_t n = 0;
        if (length < 4 || !HexField(path, 4, &n) || n > length - 4) return false;
        each(path + 4, size_t(n));
        path += 4 + n;
        length -= 4 + size_t(n);
    }
    return true;
}

// The user path of a body (its A entry's data); false without one.
bool body_path(const char* body, size_t length, const char** path, size_t* path_length) {
    char letter = 0;
    while (OOBNextEntry(&body, &length, &letter, path, path_length))
        if (letter == 'A') return true;
    return false;
}

}  // namespace

void OOBGetSender(const char* body, size_t length, char* name, size_t size) {
    if (size == 0) return;
    name[0] = 0;
    const char* path = nullptr;
    size_t path_length = 0;
    if (!body_path(body, length, &path, &path_length)) return;
    const char* last = nullptr;
    size_t last_length = 0;
    if (!walk_path(path, path_length, [&](const char* n, size_t l) {
            last = n;
            last_length = l;
        }))
        return;
    size_t k = std::min(last_length, size - 1);
    if (last != nullptr) memcpy(name, last, k);
    name[last_length > 0 ? k : 0] = 0;
}

struct a_putoob_state {
    a_message_callback error_cb = nullptr, info_cb = nullptr;
    a_message_layer* layer = nullptr;
    size_t max_length = 0;
    int format = 0;
    std::string log_file, publisher, user, type, address;
    size_t limit = kDefaultLimit;
    bool send_on_error = false;
    unsigned (*errors)() = nullptr;
    std::unique_ptr<LinkSettings> settings;
};

namespace {

// A message being built, freed on every way out.
struct OwnedMessage {
    explicit OwnedMessage(a_putoob_state* s) : layer(s->layer) {
        if (MessageNew(layer, s->format, &m) != kMsgOk) m = nullptr;
    }
    ~OwnedMessage() { MessageFree(layer, m); }
    a_message_layer* layer;
    a_send_message* m = nullptr;
};

// Appends the path with `name` in front of the entries of `path` (P bytes). 1, or 0.
int StuffMsgWithUserPath(a_putoob_state* s, a_send_message** m, const char* path, size_t path_length,
                         const std::string& name) {
    char n[5];
    snprintf(n, sizeof n, "%04X", unsigned(name.size()));
    std::string data;
    try {
        data = hex8(path_length + 4 + name.size()) + n + name;
        data.append(path, path_length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return MessageAppend(s->layer, m, 'A', data.data(), data.size(), true) == kMsgOk ? 1 : 0;
}

// Appends the log text as an L entry, cutting from its front (to line starts) until it fits.
// The length appended; 0 when no useful part fits; -1 on any other failure.
long FitMaxMemLogToMsg(a_putoob_state* s, a_send_message** m, std::string text, bool cut) {
    if (cut) drop_first_line(&text);
    for (;;) {
        std::string data = hex8(text.size()) + text;
        unsigned short rc = MessageAppend(s->layer, m, 'L', data.data(), data.size(), true);
        if (rc == kMsgOk) return long(text.size());
        if (rc != kMsgFull) return -1;
        if (text.size() <= kCutStep) return 0;
        text.erase(0, kCutStep);
        drop_first_line(&text);
    }
}

std::string size_text(size_t n) {
    char t[32];
    if (n <= 1000)
        snprintf(t, sizeof t, "%db", int(n));
    else
        snprintf(t, sizeof t, "%dk", int(n / 1000));
    return t;
}

unsigned short send_to_consolidated(a_putoob_state* s, a_send_message* m) {
    a_msg_header h;
    h.revision = s->format < 0 ? 2 : 10;
    h.type = kMsgOobMsg;
    return MessageSend(s->layer, s->user.c_str(), s->type.c_str(), s->address.c_str(), h, m, 0);
}

// The last `limit` bytes of the file; false when it cannot be opened or read. *cut tells whether
// the start of the file was left out.
bool read_tail(const std::string& file, size_t limit, std::string* out, bool* cut) {
    int fd = _posix_open(file.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    int64_t size = _posix_filelength(fd);
    bool ok = size >= 0;
    if (ok) {
        size_t take = size_t(size) > limit ? limit : size_t(size);
        *cut = take < size_t(size);
        try {
            out->assign(take, '\0');
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        ok = ok && _posix_pread(fd, &(*out)[0], take, size - int64_t(take)) == int32_t(take);
    }
    _posix_close(fd);
    return ok;
}

bool yes(LinkSettings* settings, const char* name) {
    char v[10];
    settings->readSetting(name, v, sizeof v);
    return ascii::equal_nocase(v, "YES");
}

}  // namespace

int PutOOBInit(a_putoob_state** out, a_message_callback error_cb, a_message_callback info_cb,
               a_message_layer* layer, size_t max_length, int format, LinkSettingsFactory* factory,
               const char* log_file, const char* publisher, const char* consolidated_user,
               const char* link_type, const char* address, unsigned (*errors)()) {
    *out = nullptr;
    std::unique_ptr<a_putoob_state> s(new (std::nothrow) a_putoob_state);
    if (s == nullptr) return 0;
    try {
        s->error_cb = error_cb;
        s->info_cb = info_cb;
        s->layer = layer;
        s->max_length = max_length;
        s->format = format;
        s->log_file = log_file != nullptr ? log_file : "";
        s->publisher = publisher != nullptr ? publisher : "";
        s->user = consolidated_user != nullptr ? consolidated_user : "";
        s->type = link_type != nullptr ? link_type : "";
        s->address = address != nullptr ? address : "";
    } catch (const std::bad_alloc&) {
        return 0;
    }
    s->errors = errors;
    s->settings.reset(factory != nullptr ? factory->buildLinkSettings(s->type.c_str()) : nullptr);
    if (s->settings == nullptr) return 0;
    factory->initOverlaySettings(s->settings.get());
    if (yes(s->settings.get(), "output_log_send_on_error")) {
        s->send_on_error = true;
        MessageByID(info_cb, kMsgOobSendOnError);
    }
    char v[50];
    s->settings->readSetting("output_log_send_limit", v, sizeof v);
    uint32_t limit = 0;
    if (v[0] != 0 && ParseMemoryValue(v, &limit)) {
        if (limit < kMinLimit) {
            MessageByID(error_cb, kMsgOobBadLimit, v);
            return 0;
        }
        s->limit = limit;
    }
    if (s->limit > max_length) s->limit = max_length;
    if (PutOOBPoll(s.get()) == 0) return 0;
    *out = s.release();
    return 1;
}

int PutOOBPoll(a_putoob_state* s) {
    const bool now = yes(s->settings.get(), "output_log_send_now");
    const unsigned reported = s->errors != nullptr ? s->errors() : 0;
    if (reported > 0 && s->send_on_error) {
        if (!now) s->settings->writeSetting("output_log_send_now", "YES");
    } else if (!now) {
        return 1;
    }
    if (s->log_file.empty()) return 0;
    OwnedMessage m(s);
    if (m.m == nullptr || StuffMsgWithUserPath(s, &m.m, "", 0, s->publisher) == 0) return 0;
    std::string text;
    bool cut = false;
    if (!read_tail(s->log_file, s->limit, &text, &cut)) return 0;
    long fitted = FitMaxMemLogToMsg(s, &m.m, std::move(text), cut);
    if (fitted < 0) return 0;
    MessageByID(s->info_cb, kMsgOobSent, size_text(size_t(fitted)).c_str());
    if (send_to_consolidated(s, m.m) == 0) {
        s->settings->writeSetting("output_log_send_now", "NO");
        if (s->errors != nullptr) s->errors();
    } else {
        MessageByID(s->error_cb, kMsgOobSendFailed);
    }
    return 1;
}

int PutOOBRelayMsg(a_putoob_state* s, const char* body, size_t length) {
    OwnedMessage m(s);
    bool ok = m.m != nullptr;
    char letter = 0;
    const char* data = nullptr;
    size_t n = 0;
    while (ok && OOBNextEntry(&body, &length, &letter, &data, &n)) {
        if (letter == 'A') {
            ok = StuffMsgWithUserPath(s, &m.m, data, n, s->publisher) == 1;
        } else if (letter == 'L') {
            try {
                ok = FitMaxMemLogToMsg(s, &m.m, std::string(data, n), false) >= 0;
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
    }
    if (ok) {
        MessageByID(s->info_cb, kMsgOobRelayed);
        ok = send_to_consolidated(s, m.m) == 0;
    }
    if (!ok) MessageByID(s->error_cb, kMsgOobRelayFailed);
    return ok ? 1 : 0;
}

void PutOOBFini(a_putoob_state* s) {
    delete s;
}

struct a_getoob_state {
    std::string file;
    a_message_callback error_cb = nullptr, info_cb = nullptr;
    bool fresh = false;  // the file is still to be started anew
    const std::atomic<bool>* stop = nullptr;
};

namespace {

// The output holds what other sites' agents printed: only its owner reads it. Text goes in whole or
// not at all: a new file takes the name when complete (an earlier one stays until then), an append
// that fails part-way is cut off again.
bool stop_raised(void* stop) {
    return stop != nullptr && static_cast<const std::atomic<bool>*>(stop)->load();
}

bool write_output(a_getoob_state* s, const std::string& text) {
    std::string target;
    const int kind = OutputTarget(s->file, &target);
    if (kind < 0) return false;
    if (kind == 1 && s->fresh) {
        std::string temp;
        const int fd = OpenTempBeside(target, &temp);
        if (fd < 0) return false;
        bool ok = text.empty() || _posix_write(fd, text.data(), text.size()) == int32_t(text.size());
        ok = _posix_close(fd) == 0 && ok;
        if (ok && CommitTempFile(-1, temp, target) == 0) {
            s->fresh = false;
            return true;
        }
        _posix_unlink(temp.c_str());
        return false;
    }
    // A device or pipe is written where it is (a pipe's reader waited for until the agent stops); a
    // file is appended to.
    const ReaderWait wait(s->info_cb, s->stop ? stop_raised : nullptr,
                          const_cast<std::atomic<bool>*>(s->stop));
    const int fd = kind == 0 ? OpenOutputInPlace(target, wait.wait())
                             : _posix_open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const int64_t end = _posix_filelength(fd);
    bool ok = text.empty() || _posix_write(fd, text.data(), text.size()) == int32_t(text.size());
    // An append counts once it lasts; a pipe or a device cannot be synced (EINVAL) and need not be.
    if (ok && _posix_fsync(fd) != 0 && errno != EINVAL) ok = false;
    if (!ok && end >= 0 && !s->fresh) _posix_ftruncate(fd, end);
    ok = _posix_close(fd) == 0 && ok;
    if (ok) s->fresh = false;
    return ok;
}

}  // namespace

int GetOOBInit(a_getoob_state** out, unsigned truncate, const char* file, a_message_callback error_cb,
               a_message_callback info_cb, const std::atomic<bool>* stop) {
    *out = nullptr;
    a_getoob_state* s = new (std::nothrow) a_getoob_state;
    if (s == nullptr) return 0;
    try {
        s->file = file != nullptr ? file : "";
    } catch (const std::bad_alloc&) {
        delete s;
        return 0;
    }
    s->error_cb = error_cb;
    s->info_cb = info_cb;
    s->fresh = truncate != 0;
    s->stop = stop;
    *out = s;
    return 1;
}

int GetOOBMsg(a_getoob_state* s, const char* body, size_t length) {
    std::string text;
    char letter = 0;
    const char* data = nullptr;
    size_t n = 0;
    while (OOBNextEntry(&body, &length, &letter, &data, &n)) {
        if (letter == 'A') {
            std::string first;
            walk_path(data, n,
                      [&](const char* name, size_t l) { first.assign(name, std::min(l, kMaxName)); });
            char line[257];
            size_t k =
                OSLangString.FormatMiscLangStr(kMsgOobSenderHeading, line, sizeof line - 1, first.c_str());
            k = std::min(k, sizeof line - 2);
            line[k] = '\n';
            text.append(line, k + 1);
        } else if (letter == 'L') {
            text.append(data, n);
            if (n > 0 && data[n - 1] != '\n') text += '\n';
        }
    }
    if (write_output(s, text)) return 1;
    MessageByID(s->error_cb, kMsgOobFileFailed, s->file.c_str());
    return 0;
}

void GetOOBFini(a_getoob_state* s) {
    // Asked to start the file anew and nothing came: it is emptied now, at the end of the run.
    if (s != nullptr && s->fresh && !s->file.empty() && !write_output(s, std::string()))
        MessageByID(s->error_cb, kMsgOobFileFailed, s->file.c_str());
    delete s;
}
