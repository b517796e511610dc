#include "frame/messages.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "osthreads.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_errorcode.h"
#include "utils/ut_mutex.h"

namespace {

struct an_err_buffer {
    uint32_t size;
    char* block;
};

an_err_buffer ErrBuffer = {0, nullptr};
a_ut_safe_pthread_mutex_t MessageCriticalSect = nullptr;
std::atomic<uint32_t> allowMsgRecursion{0};
// The holder of the message lock in either mode (0: none): re-entrant delivery asks it, and so
// does the pre-fork handler, which must not wait for a lock the forking thread holds itself.
// Threads are known by pthread_self: neither the threads library (it would register every
// delivering thread) nor thread-local storage (LeakSanitizer fails over a library unloaded with it).
std::atomic<pthread_t> MessageCritSectOwner{0};
uint32_t MessageCritSectLockCnt = 0;
std::atomic<uint32_t> lastMsgId{0};
// The thread whose pre-fork handler took the lock; set and cleared only while holding it.
std::atomic<pthread_t> PreforkLocker{0};

bool held_by(const std::atomic<pthread_t>& slot, pthread_t me) {
    pthread_t holder = slot.load();
    return holder != 0 && pthread_equal(holder, me);
}

void messages_atfork_prefork() {
    if (!MessageCriticalSect) return;
    // fork() from inside a callback: the child carries on in the callback and releases the lock.
    if (held_by(MessageCritSectOwner, pthread_self())) return;
    pthread_mutex_lock(&MessageCriticalSect->mutex);
    PreforkLocker.store(pthread_self());
}
void messages_atfork_postfork() {
    if (!held_by(PreforkLocker, pthread_self())) return;
    PreforkLocker.store(0);
    pthread_mutex_unlock(&MessageCriticalSect->mutex);
}

// Built when the library loads, released when it unloads.
struct MessageGlobals {
    MessageGlobals() {
        ut_safe_pthread_mutex_init(&MessageCriticalSect, nullptr);
        pthread_atfork(messages_atfork_prefork, messages_atfork_postfork, messages_atfork_postfork);
        ErrBuffer.block = static_cast<char*>(ut_calloc(1024));
        ErrBuffer.size = ErrBuffer.block ? 1024 : 0;
    }
    ~MessageGlobals() {
        ut_free(ErrBuffer.block);
        ErrBuffer = {0, nullptr};
        ut_safe_pthread_mutex_destroy(&MessageCriticalSect);
    }
};
MessageGlobals message_globals;

// Holds the message lock for one delivery. The mode is the one the caller read once: reading the
// setting again could pair a re-entrant lock with a plain release when it changes in between. In
// re-entrant mode the holder takes it again without waiting and is then `nested`.
class MessageLock {
  public:
    explicit MessageLock(bool recursive) {
        pthread_t me = pthread_self();
        if (recursive && held_by(MessageCritSectOwner, me)) {
            nested_ = true;
            ++MessageCritSectLockCnt;
            return;
        }
        guard_.lock(MessageCriticalSect);
        MessageCritSectOwner.store(me);
        MessageCritSectLockCnt = 1;
    }
    ~MessageLock() {
        if (nested_) {
            --MessageCritSectLockCnt;
            return;
        }
        MessageCritSectLockCnt = 0;
        MessageCritSectOwner.store(0);
    }  // guard_ releases after the owner is cleared
    MessageLock(const MessageLock&) = delete;
    MessageLock& operator=(const MessageLock&) = delete;
    bool nested() const { return nested_; }

  private:
    UTMutexGuard guard_;
    bool nested_ = false;
};

// Grows the buffer to `size` bytes (zeroed); false when the allocation fails (buffer emptied).
bool grow_buffer(an_err_buffer& buffer, uint64_t size) {
    ut_free(buffer.block);
    buffer.block = nullptr;
    buffer.size = 0;
    if (size > UINT32_MAX) return false;
    buffer.block = static_cast<char*>(ut_calloc(size));
    if (!buffer.block) return false;
    buffer.size = static_cast<uint32_t>(size);
    return true;
}

// Formats into the buffer, growing it to fit; false when it cannot grow.
bool format_into(an_err_buffer& buffer, const char* format, va_list args) {
    if (!buffer.block && !grow_buffer(buffer, uint64_t{buffer.size} + 1024)) return false;
    size_t full = 0;
    va_list copy;
    va_copy(copy, args);
    UTLangStringBase::VFormatMiscStrMeasured(buffer.block, buffer.size, format, copy, &full);
    va_end(copy);
    if (full < uint64_t{buffer.size} - 1) return true;
    uint64_t step = full > 1024 ? full : 1024;
    if (!grow_buffer(buffer, uint64_t{buffer.size} + step)) return false;
    va_copy(copy, args);
    UTLangStringBase::VFormatMiscStrMeasured(buffer.block, buffer.size, format, copy, nullptr);
    va_end(copy);
    return true;
}

// A nested delivery's own buffer, freed however the callback leaves.
struct OwnBuffer {
    an_err_buffer buffer = {0, nullptr};
    ~OwnBuffer() { ut_free(buffer.block); }
};

// `id`, when not kNoId, becomes the last message number once the lock is held, so that a
// delivery waiting for the lock cannot change the number another thread's callback reads.
constexpr uint64_t kNoId = UINT64_MAX;

short deliver(a_message_callback cb, const char* format, va_list args, uint64_t id = kNoId) {
    if (!cb) return 0;
    if (!format) return cb(nullptr);
    MessageLock lock(allowMsgRecursion.load() != 0);
    // A nested delivery formats into a buffer of its own (the outer callback is still reading the
    // shared one) and gives the outer callback its number back.
    uint32_t outer_id = lastMsgId.load();
    OwnBuffer own;
    an_err_buffer& buffer = lock.nested() ? own.buffer : ErrBuffer;
    if (id != kNoId) lastMsgId.store(static_cast<uint32_t>(id));
    short result;
    if (format_into(buffer, format, args)) {
        result = cb(buffer.block);
    } else {
        cb(format);
        result = 0;
    }
    lastMsgId.store(lock.nested() ? outer_id : 0);
    return result;
}

short deliver_id(a_message_callback cb, unsigned id, const char* format, ...) {
    va_list args;
    va_start(args, format);
    short r = deliver(cb, format, args, id);
    va_end(args);
    return r;
}

// Largest length <= n that ends on a character boundary of the character set.
size_t char_boundary(const CharsetInfo* cs, const char* text, size_t n) {
    if (!cs || cs->is_single_byte()) return n;
    if (cs->_unit_width == 2) {
        n &= ~size_t{1};
        if (n >= 2) {
            uint16_t last;
            memcpy(&last, text + n - 2, 2);
            if (cs->id() == CSID_UTF16BE) last = static_cast<uint16_t>((last >> 8) | (last << 8));
            if (last >= 0xD800 && last < 0xDC00) n -= 2;  // half of a pair
        }
        return n;
    }
    if (!cs->_packed_collation) return n;
    const unsigned char* classes = cs->_packed_collation->char_class;
    size_t i = 0;
    while (i < n) {
        size_t len = 1 + (classes[static_cast<unsigned char>(text[i])] & CHARCLASS_TRAIL_MASK);
        if (i + len > n) return i;
        i += len;
    }
    return n;
}

}  // namespace

short Message(a_message_callback cb, const char* format, ...) {
    va_list args;
    va_start(args, format);
    short r = deliver(cb, format, args);
    va_end(args);
    return r;
}

short MessageArgList(a_message_callback cb, const char* format, va_list args) {
    return deliver(cb, format, args, 0);
}

short MessageArgListId(a_message_callback cb, unsigned int id, const char* format, va_list args) {
    return deliver(cb, format, args, id);
}

short MessageByID(a_message_callback cb, unsigned int id, ...) {
    if (!cb) return 0;
    char text[kMessageTextBytes];
    va_list args;
    va_start(args, id);
    size_t n = OSLangString.VFormatMiscLangStr(id, text, sizeof text, args);
    va_end(args);
    if (n >= sizeof text - 2) {  // possibly cut: never inside a character
        size_t keep = char_boundary(OSLangString.client_charset(), text, n);
        memset(text + keep, 0, n - keep + 1);
    }
    // Delivered as it stands: an argument that looks like a placeholder is not expanded again.
    return deliver_id(cb, id, "%1!at!", text);
}

unsigned int GetLastMessageId() {
    return lastMsgId.load();
}

void SetLastMessageId(unsigned int id) {
    lastMsgId.store(id);
}

void SetAllowRecursiveMessages(unsigned int on) {
    allowMsgRecursion.store(on);
}

void FreeMessageMem() {
    MessageLock lock(allowMsgRecursion.load() != 0);
    if (lock.nested()) return;  // an outer callback is still reading the buffer
    ut_free(ErrBuffer.block);
    ErrBuffer.block = nullptr;
    ErrBuffer.size = 0;
}
