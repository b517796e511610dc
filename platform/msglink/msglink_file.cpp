// The file message link. An address names a directory (below the setting "directory" when it is
// set, else absolute); a message sent to an address is one file in it, written under a temporary
// name and linked to its final name, so a reader never sees half a message. Names sort in the
// order messages arrived; each receive hands out the next message this link has not handed out.
// What the link keeps does not grow with the messages left in the inbox: a watch on the inbox
// names what arrives after one listing, so a message handed out and then deleted or released is
// forgotten (where no watch can be had, the names handed out are remembered instead; where the
// watch lost events, the inbox is listed again and its messages are handed out again, which the
// receiving database's own record of what it applied makes harmless).
// Inboxes are made 0700 and messages 0600: they may hold a database's data. The setting
// "accepts_binary" ("yes") lets the layer send bytes without the text encoder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "msglink.h"

namespace {

// The link's own codes.
enum : unsigned short { kOk = 0, kNoMessage = 3, kBadAddress = 10, kIoError = 11, kNoMemory = 12 };

struct FileMessage {
    std::string name;
    std::string path;  // in the inbox
    std::string data;
    bool loaded = false;
};

struct FileLink {
    std::mutex lock;
    std::string root;  // empty: addresses are absolute
    std::string inbox;
    bool binary = false;
    std::set<FileMessage*> live;       // handed out, not yet deleted or released
    std::set<std::string> waiting;     // in the inbox, not handed out yet
    std::set<std::string> handed_out;  // only without a watch
    // Watches the inbox for names that arrive: -1 not yet made, -2 none to be had (the folder is
    // listed each time instead). `listed` holds once the inbox was listed under the watch.
    int watch = -1;
    bool listed = false;
    ~FileLink() {
        if (watch >= 0) close(watch);
    }
};

bool is_live(const FileLink& link, const std::string& name) {
    for (const FileMessage* m : link.live)
        if (m->name == name) return true;
    return false;
}

// Every message name in the inbox; false when it cannot be listed.
bool list_inbox(const FileLink& link, std::vector<std::string>* names) {
    DIR* d = opendir(link.inbox.c_str());
    if (d == nullptr) return false;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names->push_back(e->d_name);
    closedir(d);
    return true;
}

void start_watch(FileLink& link) {
    link.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (link.watch >= 0 &&
        inotify_add_watch(link.watch, link.inbox.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        close(link.watch);
        link.watch = -2;
    }
    if (link.watch < 0) link.watch = -2;
}

// Takes the names the watch saw arrive into `waiting`; false when it lost some (the queue ran over).
bool read_watch(FileLink& link) {
    alignas(inotify_event) char events[4096];
    bool whole = true;
    for (;;) {
        const ssize_t n = read(link.watch, events, sizeof events);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->mask & IN_Q_OVERFLOW) whole = false;
            if (e->len > 0 && e->name[0] != '.' && !(e->mask & IN_ISDIR) && !is_live(link, e->name))
                link.waiting.insert(e->name);
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return whole;
}

// Brings `waiting` up to date with the inbox; false when the inbox cannot be listed.
bool refresh(FileLink& link) {
    if (link.watch == -1) start_watch(link);
    if (link.watch >= 0) {
        if (!read_watch(link)) link.listed = false;
        if (link.listed) return true;
        std::vector<std::string> names;
        if (!list_inbox(link, &names)) return false;
        for (const std::string& n : names)
            if (!is_live(link, n)) link.waiting.insert(n);
        // Names that arrived while the inbox was listed are in it already, or in the watch.
        read_watch(link);
        link.listed = true;
        return true;
    }
    std::vector<std::string> names;
    if (!list_inbox(link, &names)) return false;
    link.waiting.clear();
    for (const std::string& n : names)
        if (!link.handed_out.count(n)) link.waiting.insert(n);
    return true;
}

std::atomic<unsigned> g_counter{0};

bool ascii_iequal(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? char(*a + 32) : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? char(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// An address becomes a directory only as a path of plain names: ".." and empty parts are refused,
// so that an address cannot leave the root.
bool resolve(const FileLink& link, const char* address, std::string* out) {
    if (address == nullptr || *address == 0) return false;
    std::string a(address);
    bool absolute = a[0] == '/';
    if (absolute != link.root.empty()) return false;
    size_t start = absolute ? 1 : 0;
    while (start <= a.size()) {
        size_t end = a.find('/', start);
        if (end == std::string::npos) end = a.size();
        std::string part = a.substr(start, end - start);
        // A trailing "/" is allowed; other empty parts, "." and ".." are not.
        if ((part.empty() && end != a.size()) || part == "." || part == "..") return false;
        start = end + 1;
    }
    *out = absolute ? a : link.root + "/" + a;
    while (out->size() > 1 && out->back() == '/') out->pop_back();
    return true;
}

// Makes the directory and its missing parents, each 0700; false with errno set.
bool make_dirs(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) return false;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

// Says why the link does not start, through the caller's message callback.
void tell(a_message_callback cb, const std::string& text) {
    if (cb != nullptr) cb(text.c_str());
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_file(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        out->append(buf, size_t(r));
    }
    close(fd);
    return ok;
}

std::string read_setting(a_profile_rw_access* access, const char* name) {
    char value[4096];
    value[0] = 0;
    if (access != nullptr && access->SettingReadString != nullptr)
        access->SettingReadString(access->settings, name, value, sizeof value);
    return value;
}

const char* const kSettings[] = {"directory", "accepts_binary", nullptr};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* MsgInitLinkV3(const char* address, a_message_callback cb,
                                                           a_profile_rw_access* settings, a_http_msg_info*) {
    try {
        std::unique_ptr<FileLink> link(new FileLink);
        const std::string where = address != nullptr ? address : "";
        link->root = read_setting(settings, "directory");
        while (link->root.size() > 1 && link->root.back() == '/') link->root.pop_back();
        if (!link->root.empty() && link->root[0] != '/') {
            tell(cb, "The file link's folder (its option \"directory\") \"" + link->root +
                         "\" is not an absolute path.");
            return nullptr;
        }
        link->binary = ascii_iequal(read_setting(settings, "accepts_binary").c_str(), "yes");
        if (!resolve(*link, address, &link->inbox)) {
            if (link->root.empty() && !where.empty() && where[0] != '/')
                tell(cb, "The file link has no folder for the address \"" + where +
                             "\": set its option \"directory\" to an absolute path, or give an absolute "
                             "address.");
            else if (!link->root.empty() && !where.empty() && where[0] == '/')
                tell(cb, "The file link's address \"" + where + "\" must be a path below its folder \"" +
                             link->root + "\", not an absolute one.");
            else
                tell(cb, "The file link's address \"" + where +
                             "\" is no path of plain names (no empty part, \".\" or \"..\").");
            return nullptr;
        }
        if (!make_dirs(link->inbox)) {
            const int error = errno;
            tell(cb, "The file link cannot use the folder \"" + link->inbox + "\": " + strerror(error) +
                         " (errno " + std::to_string(error) + ").");
            return nullptr;
        }
        return link.release();
    } catch (...) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) void MsgFiniLink(void* handle) {
    auto* link = static_cast<FileLink*>(handle);
    if (link == nullptr) return;
    for (FileMessage* m : link->live) delete m;
    delete link;
}

__attribute__((visibility("default"))) const char* MsgQueryValue(void* handle, const char* name) {
    auto* link = static_cast<FileLink*>(handle);
    if (name != nullptr && ascii_iequal(name, "Accepts Binary"))
        return link != nullptr && link->binary ? "Yes" : "No";
    return "";
}

__attribute__((visibility("default"))) int MsgVerifySetting(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return 0;
    if (ascii_iequal(name, "directory")) return *value == 0 || *value == '/';
    if (ascii_iequal(name, "accepts_binary"))
        return *value == 0 || ascii_iequal(value, "yes") || ascii_iequal(value, "no");
    return 0;
}

__attribute__((visibility("default"))) const char* const* MsgSupportedSettings(void) {
    return kSettings;
}

__attribute__((visibility("default"))) unsigned short MsgSendV3(void* handle, const char*,
                                                                const char* address, const void* data,
                                                                size_t length, uint32_t, int) {
    auto* link = static_cast<FileLink*>(handle);
    if (link == nullptr || (data == nullptr && length != 0)) return kIoError;
    try {
        std::string dir;
        if (!resolve(*link, address, &dir)) return kBadAddress;
        if (!make_dirs(dir)) return kIoError;
        unsigned n = g_counter.fetch_add(1);
        char tmp_name[64];
        snprintf(tmp_name, sizeof tmp_name, "/.tmp-%08x-%08x", unsigned(getpid()), n);
        std::string tmp = dir + tmp_name;
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return kIoError;
        bool ok = write_all(fd, static_cast<const char*>(data), length) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        // The final name sorts by arrival; link() never replaces a message already there.
        for (int attempt = 0; ok && attempt < 1000; ++attempt) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            char final_name[80];
            snprintf(final_name, sizeof final_name, "/%016llx-%08x-%08x",
                     (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec,
                     unsigned(getpid()), g_counter.fetch_add(1));
            if (::link(tmp.c_str(), (dir + final_name).c_str()) == 0) {
                unlink(tmp.c_str());
                return kOk;
            }
            if (errno != EEXIST) break;
        }
        unlink(tmp.c_str());
        return kIoError;
    } catch (...) {
        return kNoMemory;
    }
}

__attribute__((visibility("default"))) unsigned short MsgReceive(void* handle, void** message) {
    auto* link = static_cast<FileLink*>(handle);
    if (link == nullptr || message == nullptr) return kIoError;
    *message = nullptr;
    try {
        std::lock_guard<std::mutex> guard(link->lock);
        if (!refresh(*link)) return kIoError;
        while (!link->waiting.empty()) {
            const std::string name = *link->waiting.begin();
            link->waiting.erase(link->waiting.begin());
            // Gone since it arrived (deleted by someone else): nothing to hand out.
            struct stat st;
            if (lstat((link->inbox + "/" + name).c_str(), &st) != 0 && errno == ENOENT) continue;
            auto* m = new FileMessage;
            m->name = name;
            m->path = link->inbox + "/" + name;
            if (link->watch < 0) link->handed_out.insert(name);
            link->live.insert(m);
            *message = m;
            return kOk;
        }
        return kNoMessage;
    } catch (...) {
        return kNoMemory;
    }
}

__attribute__((visibility("default"))) int MsgPending(void* handle) {
    auto* link = static_cast<FileLink*>(handle);
    if (link == nullptr) return 0;
    try {
        std::lock_guard<std::mutex> guard(link->lock);
        if (!refresh(*link)) return 0;  // a receive reports the failure
        return link->waiting.empty() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

__attribute__((visibility("default"))) void MsgRelease(void* handle, void* message) {
    auto* link = static_cast<FileLink*>(handle);
    auto* m = static_cast<FileMessage*>(message);
    if (link == nullptr || m == nullptr) return;
    std::lock_guard<std::mutex> guard(link->lock);
    if (link->live.erase(m)) delete m;
}

__attribute__((visibility("default"))) const char* MsgName(void* handle, void* message) {
    auto* link = static_cast<FileLink*>(handle);
    auto* m = static_cast<FileMessage*>(message);
    if (link == nullptr || m == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(link->lock);
    return link->live.count(m) ? m->path.c_str() : nullptr;
}

__attribute__((visibility("default"))) size_t MsgHeld(void* handle) {
    auto* link = static_cast<FileLink*>(handle);
    if (link == nullptr) return 0;
    std::lock_guard<std::mutex> guard(link->lock);
    return link->live.size() + link->handed_out.size();
}

__attribute__((visibility("default"))) unsigned short MsgContent(void* handle, void* message,
                                                                 const void** data, size_t* length) {
    auto* link = static_cast<FileLink*>(handle);
    auto* m = static_cast<FileMessage*>(message);
    if (link == nullptr || m == nullptr || data == nullptr || length == nullptr) return kIoError;
    try {
        std::lock_guard<std::mutex> guard(link->lock);
        if (!link->live.count(m)) return kIoError;
        if (!m->loaded) {
            if (!read_file(link->inbox + "/" + m->name, &m->data)) return kIoError;
            m->loaded = true;
        }
        *data = m->data.data();
        *length = m->data.size();
        return kOk;
    } catch (...) {
        return kNoMemory;
    }
}

__attribute__((visibility("default"))) unsigned short MsgDelete(void* handle, void* message) {
    auto* link = static_cast<FileLink*>(handle);
    auto* m = static_cast<FileMessage*>(message);
    if (link == nullptr || m == nullptr) return kIoError;
    std::lock_guard<std::mutex> guard(link->lock);
    if (!link->live.erase(m)) return kIoError;
    bool ok = unlink((link->inbox + "/" + m->name).c_str()) == 0 || errno == ENOENT;
    if (ok) link->handed_out.erase(m->name);
    delete m;
    return ok ? kOk : kIoError;
}

}  // extern "C"
