/*
 * Formats messages into one shared, growing buffer and hands the text to a caller's callback.
 * Messages pass through deliver, which takes a process-wide lock, formats, runs the callback while
 * still holding the lock, clears the last message number and unlocks. A callback that itself sends
 * a message therefore needs re-entrant locking switched on beforehand. Separately, a static table
 * turns database open errors into message numbers, SQLSTATE numbers and parameter types, and a
 * helper builds database file paths.
 */
#include "dbtools/messages.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "osthreads.h"
#include "utils/locale/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/ut_alloc.h"
#include "utils/ut_errorcode.h"
#include "utils/text/ut_str.h"

namespace {

struct an_err_buffer {
    uint32_t size;
    char* block;
};

// Guarded by MessageCriticalSect. The callback gets block itself, so its text lasts only until the
// callback returns or another message is formatted.
an_err_buffer ErrBuffer = {0, nullptr};
a_ut_safe_pthread_mutex_t MessageCriticalSect = nullptr;
std::atomic<uint32_t> allowMsgRecursion{0};
std::atomic<an_os_thread> MessageCritSectOwner{nullptr};
uint32_t MessageCritSectLockCnt = 0;
std::atomic<uint32_t> lastMsgId{0};

// Holding the lock across fork keeps another thread from being halfway through changing the buffer
// when the child is copied; parent and child then each release their own copy.
void messages_atfork_prefork() {
    if (MessageCriticalSect) pthread_mutex_lock(&MessageCriticalSect->mutex);
}
void messages_atfork_postfork_parent() {
    if (MessageCriticalSect) pthread_mutex_unlock(&MessageCriticalSect->mutex);
}
void messages_atfork_postfork_child() {
    if (MessageCriticalSect) pthread_mutex_unlock(&MessageCriticalSect->mutex);
}

// Built when the library loads, released when it unloads.
struct MessageGlobals {
    MessageGlobals() {
        ut_safe_pthread_mutex_init(&MessageCriticalSect, nullptr);
        pthread_atfork(messages_atfork_prefork, messages_atfork_postfork_parent,
                       messages_atfork_postfork_child);
        ErrBuffer.block = static_cast<char*>(ut_calloc(1024));
        // A failed allocation leaves a null block and size 0, which makes deliver try to allocate
        // again.
        ErrBuffer.size = ErrBuffer.block ? 1024 : 0;
    }
    ~MessageGlobals() {
        ut_free(ErrBuffer.block);
        ErrBuffer = {0, nullptr};
        ut_safe_pthread_mutex_destroy(&MessageCriticalSect);
    }
};
MessageGlobals message_globals;

// Takes the lock in the mode the caller read once and will release it in: reading the setting
// again here could pair a re-entrant lock with a plain release when it changes in between.
void lock_messages(bool recursive) {
    if (!recursive) {
        pthread_mutex_lock(&MessageCriticalSect->mutex);
        return;
    }
    an_os_thread me = OS_Me();
    // Tested without the lock: only this thread stores its own id, so a match means it already
    // holds the mutex and just raises the count.
    if (MessageCritSectOwner.load() != me) {
        pthread_mutex_lock(&MessageCriticalSect->mutex);
        MessageCritSectOwner.store(me);
    }
    ++MessageCritSectLockCnt;
}

// Releases as the matching lock_messages took it: a lock taken in plain mode is released plainly
// even when re-entrant mode was switched on in between.
void unlock_messages(bool recursive) {
    if (!recursive) {
        pthread_mutex_unlock(&MessageCriticalSect->mutex);
        return;
    }
    if (--MessageCritSectLockCnt == 0) {
        // Cleared while the mutex is still held; after the unlock this store could wipe out the id
        // of the next owner.
        MessageCritSectOwner.store(nullptr);
        pthread_mutex_unlock(&MessageCriticalSect->mutex);
    }
}

// Grows the buffer to `size` bytes (zeroed); false when the allocation fails (buffer emptied).
bool grow_buffer(uint64_t size) {
    // The old text is dropped, not copied, so the caller must format again. Sizes arrive as 64-bit
    // sums, which lets the check below catch a total that the 32-bit size field cannot hold.
    ut_free(ErrBuffer.block);
    ErrBuffer.block = nullptr;
    ErrBuffer.size = 0;
    if (size > UINT32_MAX) return false;
    ErrBuffer.block = static_cast<char*>(ut_calloc(size));
    if (!ErrBuffer.block) return false;
    ErrBuffer.size = static_cast<uint32_t>(size);
    return true;
}

// `id`, when not kNoId, becomes the last message number once the lock is held, so that a
// delivery waiting for the lock cannot change the number another thread's callback reads.
constexpr uint64_t kNoId = UINT64_MAX;

// Returns the callback's answer, or 0 when there is no callback or no buffer. The 64-bit id lets
// every 32-bit message number differ from kNoId.
short deliver(a_message_callback cb, const char* format, va_list args, uint64_t id = kNoId) {
    if (!cb) return 0;
    if (!format) return cb(nullptr);
    bool recursive = allowMsgRecursion.load() != 0;
    lock_messages(recursive);
    if (id != kNoId) lastMsgId.store(static_cast<uint32_t>(id));
    short result;
    bool ok = true;
    if (!ErrBuffer.block) ok = grow_buffer(uint64_t{ErrBuffer.size} + 1024);
    if (ok) {
        size_t full = 0;
        // Formatting consumes a va_list and a long message is formatted twice, so each pass works
        // on its own copy.
        va_list copy;
        va_copy(copy, args);
        UTLangStringBase::VFormatMiscStrMeasured(ErrBuffer.block, ErrBuffer.size, format, copy, &full);
        va_end(copy);
        // A reported length that fills the buffer means the text may be cut. With 1024 bytes, a
        // length of 1023 grows it to 2048 and a length of 1500 to 2524, so one retry has room for
        // the whole text.
        if (full >= uint64_t{ErrBuffer.size} - 1) {
            uint64_t step = full > 1024 ? full : 1024;
            ok = grow_buffer(uint64_t{ErrBuffer.size} + step);
            if (ok) {
                va_copy(copy, args);
                UTLangStringBase::VFormatMiscStrMeasured(ErrBuffer.block, ErrBuffer.size, format, copy,
                                                         nullptr);
                va_end(copy);
            }
        }
    }
    if (ok) {
        result = cb(ErrBuffer.block);
    } else {
        // Without a buffer the callback sees the raw format with its placeholders unfilled, and
        // its answer is dropped.
        cb(format);
        result = 0;
    }
    lastMsgId.store(0);
    unlock_messages(recursive);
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
        // Drops an odd trailing byte, so 253 becomes 252, then a leading surrogate whose partner
        // was cut off.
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
    // Walks from the start, because the class of a lead byte gives the number of trail bytes. A
    // three-byte character at offset 252 with n at 254 would end at 255, so 252 is returned.
    size_t i = 0;
    while (i < n) {
        size_t len = 1 + (classes[static_cast<unsigned char>(text[i])] & CHARCLASS_TRAIL_MASK);
        if (i + len > n) return i;
        i += len;
    }
    return n;
}

struct an_error_row {
    int32_t code;
    uint32_t message;
    uint32_t parameter_type;
    uint32_t sqlstate;
};
// Rows with this number have no message of their own: MapADBInitError reports them as unmapped,
// while their SQLSTATE and parameter type still apply.
constexpr uint32_t kNoMessage = 5096;
constexpr int32_t kEndCode = -30001;

// Database-file open errors: code, message number, parameter type, SQLSTATE number.
const an_error_row ErrorTable[] = {
    {0, 5309, 11, 0},         {-30000, 5306, 1, 1017},  {-29999, 5328, 1, 1558},  {-29998, 5312, 1, 1016},
    {-29997, 5300, 1, 1015},  {-29996, 5307, 1, 1569},  {-29995, 5311, 2, 1569},  {-29994, 5313, 1, 1569},
    {-29993, 8823, 5, 1086},  {-29992, 8824, 5, 1009},  {-29991, 5298, 2, 1004},  {-29990, 5304, 2, 1011},
    {-29989, 5301, 2, 1014},  {-29988, 5295, 2, 1005},  {-29987, 5296, 2, 1008},  {-29986, 5297, 2, 1006},
    {-29985, 5091, 2, 1007},  {-29984, 5329, 2, 1007},  {-29983, 14511, 1, 1569}, {-29982, 14512, 1, 1569},
    {-29981, 5302, 3, 1013},  {-29980, 5303, 4, 1012},  {-29979, 5363, 0, 1330},  {-29978, 5364, 0, 1329},
    {-29977, 7823, 0, 1569},  {-29976, 7824, 0, 1275},  {-29975, 9800, 1, 1190},  {-29974, 9311, 1, 1166},
    {-29973, 9312, 1, 1166},  {-29972, 9313, 0, 1010},  {-29971, 13972, 6, 1569}, {-29970, 14909, 0, 1569},
    {-29969, 10081, 0, 1569}, {-29968, 9333, 0, 1569},  {-29967, 5096, 11, 1569}, {-29966, 2031, 1, 1544},
    {-29965, 5096, 11, 1541}, {-29964, 5096, 11, 1569}, {-29963, 5096, 11, 1569}, {-29962, 5096, 11, 1569},
    {-29961, 2463, 0, 1564},  {-29960, 5096, 11, 1569}, {-29959, 5096, 11, 1569}, {-29958, 5096, 11, 1569},
    {-29957, 5096, 11, 1569}, {-29956, 5096, 11, 1569}, {-29955, 2638, 1, 1048},  {-29954, 14938, 1, 967},
    {-29953, 15020, 1, 1569}, {-29952, 15115, 1, 955},  {-29951, 17347, 1, 1142}, {-29950, 17394, 1, 909},
    {-29949, 17739, 1, 893},  {-29948, 17740, 1, 892},  {-29947, 17900, 0, 855},  {-29946, 18004, 1, 1569},
    {-29945, 18218, 1, 1569}, {-29944, 25099, 8, 1569}, {-29943, 18476, 0, 1569}, {-29942, 26745, 0, 1569},
    {-29941, 29142, 0, 1569}, {-29940, 29154, 0, 1569}, {-29939, 5096, 11, 1569}, {-29938, 29258, 1, 225},
    {-29937, 29259, 1, 224},  {-29936, 29260, 1, 223},  {-29935, 29490, 1, 151},  {-29934, 29700, 1, 58},
    {-29933, 29283, 2, 213},  {-29932, 29295, 1, 209},  {-29931, 29294, 1, 210},  {-29930, 29417, 1, 174},
    {-29929, 29302, 1, 200},  {-29928, 29513, 10, 127}, {-29927, 29514, 10, 127}, {-29926, 29516, 10, 127},
    {-29925, 29517, 10, 127}, {-29924, 5096, 10, 1160}, {-29923, 5096, 11, 1569}, {-29922, 29629, 9, 1569},
    {-29921, 29693, 1, 59},   {-29920, 29686, 1, 61},   {-29919, 5096, 11, 1569}, {kEndCode, 5096, 11, 0},
};

const an_error_row* find_error_row(a_db_init_error code) {
    for (const an_error_row& row : ErrorTable) {
        // The closing row only ends the scan; looking up its code finds nothing.
        if (row.code == kEndCode) break;
        if (row.code == code) return &row;
    }
    return nullptr;
}

unsigned cant_open_message(int kind) {
    switch (kind) {
        case 1:
            return 5412;
        case 2:
            return 5526;
        case 3:
            return 5377;
        case 4:
            return 5565;
        default:
            return 5379;
    }
}

}  // namespace

// Leaves the last message number alone, so the callback can read one stored beforehand with
// SetLastMessageId; MessageArgList clears it first instead.
short Message(a_message_callback cb, const char* format, ...) {
    va_list args;
    va_start(args, format);
    short r = deliver(cb, format, args);
    va_end(args);
    return r;
}

short MessageArgList(a_message_callback cb, const char* format, va_list args) {
    lastMsgId.store(0);
    return deliver(cb, format, args);
}

short MessageArgListId(a_message_callback cb, unsigned int id, const char* format, va_list args) {
    return deliver(cb, format, args, id);
}

// Builds the text in a 256-byte local array, so a longer message is cut here even though the
// shared buffer could grow.
short MessageByID(a_message_callback cb, unsigned int id, ...) {
    if (!cb) return 0;
    char text[256];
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

// Any nonzero value turns on re-entrant locking. Each delivery reads it once, so a change affects
// later deliveries only.
void SetAllowRecursiveMessages(unsigned int on) {
    allowMsgRecursion.store(on);
}

// Takes the lock so the buffer is not freed while another thread's callback reads it. Later
// messages still work, since deliver allocates afresh.
void FreeMessageMem() {
    bool recursive = allowMsgRecursion.load() != 0;
    lock_messages(recursive);
    ut_free(ErrBuffer.block);
    ErrBuffer.block = nullptr;
    ErrBuffer.size = 0;
    unlock_messages(recursive);
}

short NoMemory(unsigned long size, a_message_callback cb) {
    if (size == 0) return 0;
    return MessageByID(cb, 5524, static_cast<unsigned long long>(size));
}

short NotADatabase(const char* file, a_message_callback cb) {
    return MessageByID(cb, 5449, file);
}

// A negative result is reported with the system's text for errno; zero or more gets 5587, which is
// sent without arguments.
short BadReadSize(int result, a_message_callback cb) {
    if (result < 0) {
        int err = errno;
        char text[256];
        OSLangString.Strerror(err, text, sizeof text);
        return MessageByID(cb, 5438, text);
    }
    return MessageByID(cb, 5587);
}

// Reads errno first, so call it straight after the failing open. Only the system-error text comes
// from strings; MessageByID takes the surrounding message from OSLangString.
short CantOpen(const char* file, int kind, a_message_callback cb, UTLangStringBase& strings) {
    int err = errno;
    char text[256];
    strings.Strerror(err, text, sizeof text);
    return MessageByID(cb, cant_open_message(kind), file, text);
}

short CantOpenUTError(const char* file, int kind, const UTErrorCode& error, a_message_callback cb,
                      UTLangStringBase& strings) {
    char text[256];
    strings.FormatErrorMessage(error, text, sizeof text, file);
    return MessageByID(cb, cant_open_message(kind), file, text);
}

// Returns 1 with the path in output, or 0. With name b, base /x/a.db and extension .db, the
// directory part /x/ is copied, then b, then .db, giving /x/b.db.
int MakeDBFullPath(char* output, size_t size, const char* name, const char* base, const char* extension) {
    if (!name || !*name) return 0;
    if (!output || size == 0) return 0;
    char* end = output;
    size_t room = size;
    output[0] = '\0';
    bool fits = true;
    const char* base_slash = base ? strrchr(base, '/') : nullptr;
    if (!strchr(name, '/') && base_slash) {
        fits = ut_strncpy(end, room, base, static_cast<size_t>(base_slash - base) + 1, &end, &room);
    }
    if (fits) fits = ut_strcat(end, room, name, &end, &room);
    // The dot is sought after the last slash only, so a directory such as v1.2 does not stop the
    // extension from being added.
    const char* last = strrchr(output, '/');
    last = last ? last + 1 : output;
    if (fits && extension && !strchr(last, '.')) fits = ut_strcat(end, room, extension, &end, &room);
    if (!fits) {
        // A cut name would name another file.
        output[0] = '\0';
        return 0;
    }
    return 1;
}

int MapADBInitError(a_db_init_error code, unsigned int& id) {
    const an_error_row* row = find_error_row(code);
    if (!row || row->message == kNoMessage) {
        id = 0;
        return 0;
    }
    id = row->message;
    return 1;
}

// Unknown codes get 1569, which many rows also carry; -29965 yields 1541 although it has no
// message of its own.
int DBInitErrorSQLSTATE(a_db_init_error code) {
    const an_error_row* row = find_error_row(code);
    return row ? static_cast<int>(row->sqlstate) : 1569;
}

int DBInitErrorParmType(a_db_init_error code) {
    const an_error_row* row = find_error_row(code);
    return row ? static_cast<int>(row->parameter_type) : 12;
}
