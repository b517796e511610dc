/*
 * Records what the temporary store's code reports and does to files. The callbacks in a
 * TempStoreEnv's VEnvironment take no context argument, so they reach the object through g_current
 * and append to its lists. PageIOFaults works the same way through g_io: its hooks note opens,
 * count positioned transfers, fail those past a set limit and pass the rest to the system. Both
 * pointers are plain globals, so only one object of each type can be live at a time.
 */
#include "testkit/temp_store_env.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "testkit/numbered_messages.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"
#include "utils/ut_exit.h"

namespace testkit {

namespace {
TempStoreEnv* g_current = nullptr;

// The texts hold nothing but their inserts, so a test compares a number and its arguments, not
// wording. The insert must fit the argument's width: !llu! for 64 bits, !u! for 32.
const std::vector<NumberedText> kTexts = {
    {5377, "|%1|%2"},
    {5442, "|%1"},
    {5606, "|%1|%2"},
    {8018, "|%1!u!"},
    {8019, "|%1!u!"},
    {8020, "|%1!u!"},
    {8023, "|%1!u!"},
    {8024, ""},
    {8025, "|%1!u!"},
    {18416, "|%1!u!"},
    {18417, "|%1!u!"},
    {18435, "|%1!u!"},
    {18433, "|%1!u!"},
    {18434, "|%1!u!"},
    {18432, "|%1!u!"},
    {18418, ""},
    {18419, ""},
    {18420, ""},
    {18421, ""},
    {18456, ""},
    {18457, ""},
    {18429, "|%1!llu!"},
    {18423, "|%1!u!"},
    {18454, "|%1!u!"},
    {18455, "|%1!u!"},
    {18425, "|%1!u!"},
    {18424, "|%1!u!"},
    {18426, "|%1!u!|%2!u!"},
    {18427, "|%1!u!|%2!u!"},
    {18428, "|%1!u!|%2!u!"},
    {18430, ""},
    {18451, "|%1!u!"},
    {18452, "|%1!llu!"},
    {18453, "|%1!llu!"},
};

// The member pointer picks the list, so the four text callbacks share this body. Without a live
// environment the text is dropped, and a null text is kept as "(null)".
short record(std::vector<std::string> TempStoreEnv::*list, const char* text) {
    if (g_current) (g_current->*list).push_back(text ? text : "(null)");
    return 0;
}
short on_queue(const char* t) {
    return record(&TempStoreEnv::queue, t);
}
short on_error(const char* t) {
    return record(&TempStoreEnv::errors, t);
}
short on_info(const char* t) {
    return record(&TempStoreEnv::infos, t);
}
short on_limit(const char* t) {
    return record(&TempStoreEnv::limits, t);
}
// The code is stored before suicide is called, since control is not expected back from there.
void on_fatal(int code) {
    if (g_current == nullptr) return;
    g_current->fatals.push_back(code);
    if (g_current->leave) suicide(code);
}
}  // namespace

// Members are destroyed in reverse order, so strings goes before the resources declared ahead of
// it.
struct TempStoreEnv::Impl {
    ScopedResources resources{numbered_messages(kTexts)};
    UTLangString strings{Locale};
};

TempStoreEnv::TempStoreEnv(bool leave_on_fatal) : leave(leave_on_fatal), impl_(new Impl) {
    impl_->strings.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0);
    env = VEnvironment{on_queue, on_error, on_info, on_limit, on_fatal, 0, &impl_->strings};
    g_current = this;
}

TempStoreEnv::~TempStoreEnv() {
    g_current = nullptr;
}

UTLangStringBase& TempStoreEnv::strings() {
    return impl_->strings;
}

void TempStoreEnv::clear() {
    queue.clear();
    errors.clear();
    infos.clear();
    limits.clear();
    fatals.clear();
}

namespace {
PageIOFaults* g_io = nullptr;

int io_open(const char* path, int flags, mode_t mode) {
    if (g_io) {
        g_io->open_paths.push_back(path);
        g_io->open_flags.push_back(flags);
        g_io->open_modes.push_back(mode);
    }
    return ::open(path, flags, mode);
}
// With fail_write_after = 2 the first two writes pass and the third fails. A failed one is not
// counted, so writes stays at 2 and later ones fail too.
ssize_t io_pwrite(int fd, const void* buf, size_t n, off_t offset) {
    if (g_io) {
        if (g_io->fail_write_after >= 0 && g_io->writes >= g_io->fail_write_after) {
            errno = g_io->fail_errno;
            return -1;
        }
        ++g_io->writes;
        g_io->write_offsets.push_back(offset);
        if (g_io->keep_data)
            g_io->written.emplace_back(static_cast<const unsigned char*>(buf),
                                       static_cast<const unsigned char*>(buf) + n);
    }
    return ::pwrite(fd, buf, n, offset);
}
ssize_t io_pread(int fd, void* buf, size_t n, off_t offset) {
    if (g_io) {
        if (g_io->fail_read_after >= 0 && g_io->reads >= g_io->fail_read_after) {
            errno = g_io->fail_errno;
            return -1;
        }
        ++g_io->reads;
    }
    return ::pread(fd, buf, n, offset);
}
const PosixIOCalls kCalls = {io_open, nullptr, nullptr, io_pread, io_pwrite,
                             nullptr, nullptr, nullptr, nullptr};
}  // namespace

// g_io is set before the hooks go in, and the destructor undoes this in reverse.
PageIOFaults::PageIOFaults() {
    g_io = this;
    posix_io_set_calls(&kCalls);
}

PageIOFaults::~PageIOFaults() {
    posix_io_set_calls(nullptr);
    g_io = nullptr;
}

}  // namespace testkit
