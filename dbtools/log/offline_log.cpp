#include "dbtools/log/offline_log.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "dbfile/store_iface.h"
#include "dbfile/tool_support.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/timeline_info.h"
#include "frame/backoff.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/os/posix_io.h"
#include "utils/ut_alloc.h"

namespace {

bool known_bit(unsigned b) {
    return b <= 4 || (b >= 6 && b <= 24) || (b >= 26 && b <= 37) || (b >= 40 && b <= 42) ||
           (b >= 48 && b <= 51) || (b >= 64 && b <= 71) || (b >= 75 && b <= 78) || (b >= 81 && b <= 93) ||
           b == 98 || b == 99 || (b >= 102 && b <= 124);
}

an_offline_file* new_state() {
    void* raw = ut_calloc(sizeof(an_offline_file));
    if (raw == nullptr) return nullptr;
    an_offline_file* f = static_cast<an_offline_file*>(raw);
    new (&f->vars) a_dbtools_vars();
    return f;
}

void free_state(an_offline_file* f) {
    if (f == nullptr) return;
    CloseDB(&f->vars);
    ut_free(f->window);
    ut_free(f);
}

constexpr uint32_t kWindowBytes = 256 * 1024;

// Fills the window from page `first` on: as many whole pages as the file holds up to the window's
// size. False when not even the first page could be read whole.
bool fill_window(an_offline_file* f, uint32_t first, uint32_t ps) {
    const uint32_t capacity = kWindowBytes / ps ? kWindowBytes / ps : 1;
    if (f->window == nullptr) {
        f->window = static_cast<uint8_t*>(ut_malloc(uint64_t(capacity) * ps));
        if (f->window == nullptr) return false;
    }
    const uint32_t want = std::min(capacity, f->page_limit - first);
    f->window_pages = 0;
    const int32_t got = _posix_pread(f->vars.fd, f->window, size_t(want) * ps, int64_t(first) * ps);
    if (got < static_cast<int32_t>(ps)) return false;
    f->window_first = f->window_next = first;
    f->window_pages = static_cast<uint32_t>(got) / ps;
    return true;
}

// A log file may be written while it is read: its writer rewrites the last page as it fills and
// appends pages after it, and a page read in the middle of such a write reads as neither version.
// The end found at the open bounds the scan, the last page taken as it was then (a later version
// only adds bytes after those); a page caught in a write is read again; and a file that grows past
// that end tells an entry cut off there by a writer at work from one cut off by damage.

// How long a write in progress is waited for: a writer appends each transaction in one go.
constexpr int64_t kWriteWaitMs = 5000;

int64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether raw page n reads whole: its checks pass, it is page n of a log, and its used length is
// in bounds and at least min_used.
bool whole_page(a_dbtools_vars* vars, const void* raw, uint32_t n, uint32_t min_used) {
    std::vector<uint8_t> p(static_cast<const uint8_t*>(raw),
                           static_cast<const uint8_t*>(raw) + vars->page_size);
    if (vars->support->Decrypt(vars, p.data(), n, true).second != 0) return false;
    const a_page_id id = GetPageId(vars, p.data());
    const uint32_t used = vars->support->GetFree(p.data());
    const uint32_t empty = vars->support->GetLogFreeForEmptyPage();
    return id.file == dbpage::FILE_LOG && id.page == n && used >= std::max(empty, min_used) &&
           used <= empty + vars->usable_page_size;
}

// The file's size and its last page as they are now.
std::vector<uint8_t> tail_of(an_offline_file* f) {
    const int64_t size = _posix_filelength(f->vars.fd);
    const uint32_t ps = f->vars.page_size;
    std::vector<uint8_t> out(sizeof size + ps, 0);
    std::memcpy(out.data(), &size, sizeof size);
    if (size >= int64_t(ps) && ps)
        ReadPage(&f->vars, out.data() + sizeof size, uint32_t(size / ps - 1), nullptr);
    return out;
}

// The end of the log in the file, found again while the page there reads differently each time
// (a write in progress), until the wait runs out; false as GetLogFileInfo is.
bool find_end(an_offline_file* f, uint32_t* pages, uint32_t* last_page, uint32_t* last_free) {
    Backoff pause(1, 64);
    const int64_t until = now_ms() + kWriteWaitMs;
    std::vector<uint8_t> was;
    for (;;) {
        if (GetLogFileInfo(&f->vars, &f->end_offset, pages, last_page, last_free)) return true;
        std::vector<uint8_t> now = tail_of(f);
        if (now == was || now_ms() > until || !DBFileHeldByServer(f->vars.fd)) return false;
        was.swap(now);
        pause.pause();
    }
}

// The last page as read, read again while it is caught in a write: until it reads whole, or the
// same twice (damage, which the reader reports), or the wait runs out.
void settle_last_page(an_offline_file* f, void* page, uint32_t n) {
    const uint32_t ps = f->vars.page_size;
    if (whole_page(&f->vars, page, n, f->last_used) || !DBFileHeldByServer(f->vars.fd)) return;
    std::vector<uint8_t> was(static_cast<uint8_t*>(page), static_cast<uint8_t*>(page) + ps);
    Backoff pause(1, 64);
    const int64_t until = now_ms() + kWriteWaitMs;
    while (now_ms() < until) {
        pause.pause();
        if (!ReadPage(&f->vars, page, n, nullptr) || whole_page(&f->vars, page, n, f->last_used) ||
            std::memcmp(page, was.data(), ps) == 0)
            return;
        std::memcpy(was.data(), page, ps);
    }
}

}  // namespace

bool LogCapabilityKnown(unsigned bit) {
    return bit < 128 && known_bit(bit);
}

unsigned CheckLogHeader(const a_log_header& h, bool kx_store_check, unsigned* bit) {
    if (kx_store_check && (h.flags & LOGHDR_KX_STORE)) return kMsgLogKxStore;
    if (h.flags & LOGHDR_CAPS_PRESENT) {
        for (unsigned b = 0; b < 128; ++b)
            if (h.cap(b) && !known_bit(b)) {
                *bit = b;
                return kMsgLogCapability;
            }
        return 0;
    }
    if ((h.version >= 10 && h.version <= 41) || h.version == 1007) return 0;
    return kMsgLogVersion;
}

an_offline_file* OpenLogFile(const char* name, const char* key, a_message_callback cb, bool quiet,
                             bool kx_store_check, bool checks) {
    an_offline_file* f = new_state();
    if (f == nullptr) {
        if (!quiet) NoMemory(sizeof(an_offline_file), cb);
        return nullptr;
    }
    const uint32_t size = MaxDefPageSize();
    void* buffer = ut_malloc(size);
    if (buffer == nullptr) {
        if (!quiet) NoMemory(size, cb);
        free_state(f);
        return nullptr;
    }
    UTErrorCode err{};
    uint32_t got = 0;
    // The log tools' own checks run on the raw header first: the store refuses a file with an
    // unknown capability or an old format without saying why.
    bool ok = OpenAndReadDefPage(name, O_RDONLY, &f->vars, quiet, true, quiet ? nullptr : cb, buffer, &err,
                                 &got) != 0;
    if (ok && got >= dbpage::DEF_PAGE_BYTES && dbpage::get16(buffer, dbpage::FILE_NO) == dbpage::FILE_LOG &&
        (dbpage::get32(buffer, dbpage::MAGIC) == dbpage::MAGIC_DB ||
         dbpage::get32(buffer, dbpage::MAGIC) == dbpage::MAGIC_ALT)) {
        ReadLogHeader(buffer, &f->header);
        unsigned bit = 0;
        unsigned msg = checks ? CheckLogHeader(f->header, kx_store_check, &bit) : 0;
        if (msg != 0) {
            if (!quiet) {
                if (msg == kMsgLogCapability) {
                    char text[12];
                    std::snprintf(text, sizeof text, "%u", bit);
                    MessageByID(cb, msg, text);
                } else {
                    MessageByID(cb, msg);
                }
            }
            ok = false;
        }
    } else if (ok) {
        ClearDBToolsVars(&f->vars);
        ok = OpenDB(name, key, 0, buffer, &err, &f->vars, quiet ? nullptr : cb, quiet, O_RDONLY, 3) != 0;
        if (ok && !quiet && checks) MessageByID(cb, kMsgLogNotLog, name);
        ok = false;
    }
    if (ok) {
        ClearDBToolsVars(&f->vars);
        ok = OpenDB(name, key, 0, buffer, &err, &f->vars, quiet ? nullptr : cb, quiet, O_RDONLY, 3) != 0;
        if (ok && !DBIsDBLog(&f->vars, buffer)) {
            if (!quiet && checks) MessageByID(cb, kMsgLogNotLog, name);
            ok = false;
        }
    }
    if (ok) {
        ReadLogHeader(buffer, &f->header);
        f->header.vars = &f->vars;
    }
    ut_free(buffer);
    if (!ok) {
        free_state(f);
        return nullptr;
    }
    return f;
}

void CloseLogFile(an_offline_file* f) {
    free_state(f);
}

bool LooksLikeLogFile(const char* name) {
    // Without blocking: a folder may hold a pipe or a device under any name.
    const int fd = _posix_open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return false;
    uint8_t head[dbpage::MAGIC + 4] = {};
    const bool read = _posix_pread(fd, head, sizeof head, 0) == static_cast<int32_t>(sizeof head);
    _posix_close(fd);
    const uint32_t magic = dbpage::get32(head, dbpage::MAGIC);
    return read && (magic == dbpage::MAGIC_DB || magic == dbpage::MAGIC_ALT) &&
           dbpage::get16(head, dbpage::FILE_NO) == dbpage::FILE_LOG;
}

int Offline_Init(a_readlog_info* info) {
    an_offline_file* f = OpenLogFile(info->log_file_name, info->encryption_key, info->errorrtn, false,
                                     info->kx_store_check != 0);
    if (f == nullptr) return 1;
    if (!info->quiet) {
        char pos[23];
        a_redo_pos_format fmt = info->pos_format;
        fmt.page_size = f->header.page_size;
        RedoPosCustomString(f->header.start, pos, sizeof pos, &fmt);
        MessageByID(info->logrtn, kMsgLogOpened, info->log_file_name, pos);
        if (f->vars.cap(dbpage::CAP_CREATED)) DisplayTimelineInfo(info->logrtn, f->vars);
    }
    uint32_t pages = 0, last_page = 0, last_free = 0;
    if (find_end(f, &pages, &last_page, &last_free)) {
        f->page_limit = last_page + 1;
        f->last_used = last_free;
    } else {
        f->page_limit = pages;
        if (pages == 0) {
            free_state(f);
            return 1;
        }
    }
    info->offline = f;
    return 0;
}

int Offline_ReadPage(a_readlog_info* info, void* page, a_page_id id, unsigned) {
    an_offline_file* f = info->offline;
    if (f == nullptr || id.page >= f->page_limit) return 0;
    const uint32_t ps = f->vars.page_size;
    if (ps == 0) return ReadPage(&f->vars, page, id.page, nullptr) ? 1 : 0;
    const bool held = id.page >= f->window_next && id.page - f->window_first < f->window_pages;
    if (!held && !fill_window(f, id.page, ps)) {
        if (!ReadPage(&f->vars, page, id.page, nullptr)) return 0;
    } else {
        std::memcpy(page, f->window + size_t(id.page - f->window_first) * ps, ps);
        f->window_next = id.page + 1;
    }
    if (id.page + 1 == f->page_limit && f->last_used) settle_last_page(f, page, id.page);
    return 1;
}

uint32_t Offline_UsedLimit(a_readlog_info* info, uint32_t page) {
    const an_offline_file* f = info->offline;
    return f && f->last_used && page + 1 == f->page_limit ? f->last_used : ~0u;
}

bool Offline_BeingWritten(a_readlog_info* info) {
    an_offline_file* f = info->offline;
    const uint32_t ps = f ? f->vars.page_size : 0;
    if (!ps || !f->last_used || !DBFileHeldByServer(f->vars.fd)) return false;
    std::vector<uint8_t> page(ps);
    Backoff pause(1, 64);
    const int64_t until = now_ms() + kWriteWaitMs;
    for (;;) {
        if (_posix_filelength(f->vars.fd) > int64_t(f->page_limit) * ps) return true;
        if (ReadPage(&f->vars, page.data(), f->page_limit - 1, nullptr) &&
            whole_page(&f->vars, page.data(), f->page_limit - 1, f->last_used + 1))
            return true;
        if (now_ms() > until) return false;
        pause.pause();
    }
}

int Offline_Fini(a_readlog_info* info) {
    free_state(info->offline);
    info->offline = nullptr;
    return 1;
}

a_log_header* Offline_Active_hdinfo(a_readlog_info* info) {
    return info->offline ? &info->offline->header : nullptr;
}

uint64_t Offline_GetEndPos(a_readlog_info* info) {
    return info->offline ? info->offline->end_offset : REDO_POS_NONE;
}

void Offline_SetTruncationPos(a_readlog_info*, uint64_t) {}
