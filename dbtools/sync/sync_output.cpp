/*
 * Reports the texts, titles, progress and events of a synchronization run to the registered
 * listeners and to the caller's callbacks. A static text call finds the run's object through a
 * thread-local pointer, fetches or takes a format, expands it in vformat_and_deliver and passes
 * the result to deliver. Titles and progress skip the formatting and the number prefix, and run
 * events go to listeners only. These paths meet in each, which picks listeners under the lock and
 * calls them after releasing it. A thread must be bound to the object before it reports, because
 * the static calls return quietly without one.
 */
#include "dbtools/sync/sync_output.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_error.h"
#include "utils/locale/langstring.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// One pointer per thread, not an owner by itself: BindToThread can point several threads at the
// same object.
thread_local SyncOutput* t_output = nullptr;

constexpr size_t kPrefixLength = 7;  // "(nnnn) ": output numbers have four digits
constexpr size_t kMessageFormatSize = 256;

}  // namespace

SyncOutput::SyncOutput(a_message_callback error, a_message_callback warning, a_message_callback log,
                       a_message_callback message, a_message_callback title, a_message_callback progress_text,
                       a_sync_progress_callback progress, unsigned numbered)
    : error_(error),
      warning_(warning),
      log_(log),
      message_(message),
      title_(title),
      progress_text_(progress_text),
      progress_(progress),
      numbered_(numbered),
      translator_(new SyncStringTranslator()) {}

// The exchange empties run_error before the reporter's destructor runs. The translator is a
// member, so it is destroyed only after this body and still exists while the reporter goes.
SyncOutput::~SyncOutput() {
    delete run_error.exchange(nullptr);
}

SyncOutput* SyncOutput::AllocOutputObj(a_message_callback error, a_message_callback warning,
                                       a_message_callback log, a_message_callback message,
                                       a_message_callback title, a_message_callback progress_text,
                                       a_sync_progress_callback progress, unsigned numbered) {
    // The old object goes first, so when the allocation fails the thread is left with no object
    // rather than with the earlier one.
    FreeOutputObj();
    void* block = ut_alloc(sizeof(SyncOutput));
    t_output = block ? new (block)
                           SyncOutput(error, warning, log, message, title, progress_text, progress, numbered)
                     : nullptr;
    return t_output;
}

// Undoes AllocOutputObj by hand: the object was built by placement new in a ut_alloc block, so the
// destructor call and ut_free stand in for delete. Only the calling thread's pointer is cleared,
// so other threads bound to the same object must be unbound before this runs.
void SyncOutput::FreeOutputObj() {
    if (!t_output) return;
    t_output->~SyncOutput();
    ut_free(t_output);
    t_output = nullptr;
}

SyncOutput* SyncOutput::GetOutputObj() {
    return t_output;
}

// Neither creates nor destroys anything. The caller keeps the returned pointer to restore the
// earlier binding when its work on this thread is done.
SyncOutput* SyncOutput::BindToThread(SyncOutput* output) {
    SyncOutput* previous = t_output;
    t_output = output;
    return previous;
}

// Puts the item at the head of the chain, which is what makes delivery run newest first. The chain
// runs through the item's own link, so an item can be in one chain only, and only once.
void SyncOutput::AddListener(ListenerItem* item) {
    std::lock_guard<std::mutex> guard(lock_);
    item->link = listeners_;
    listeners_ = item;
}

// Unlinks first, so no later pass can pick the item, then waits for passes that picked it earlier.
// A handler that removed its own item would wait for its own delivery to end and never return.
void SyncOutput::RemoveListener(ListenerItem* item) {
    std::unique_lock<std::mutex> guard(lock_);
    for (ListenerItem** p = &listeners_; *p; p = &(*p)->link) {
        if (*p == item) {
            *p = item->link;
            item->link = nullptr;
            break;
        }
    }
    // The caller may destroy or prepare it again once no other thread is in its handlers.
    idle_.wait(guard, [item] { return item->deliveries_ == 0; });
}

template <typename Wanted, typename Call>
void SyncOutput::each(Wanted wanted, Call call) {
    ListenerItem* local[8];
    std::vector<ListenerItem*> more;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (ListenerItem* l = listeners_; l; l = l->link) {
            if (!wanted(l)) continue;
            // Counted in the same locked pass that reads the chain, so RemoveListener either
            // unlinks the item before it is seen here or finds the count above zero and waits.
            ++l->deliveries_;
            // Eight pointers fit without a heap allocation. With ten matches, eight go into the
            // array and two into the vector, and the order of the chain is kept.
            if (n < sizeof local / sizeof local[0])
                local[n++] = l;
            else
                more.push_back(l);
        }
    }
    // The vector fills only after the array is full, so an empty array means that nothing matched.
    if (!n) return;
    for (size_t i = 0; i < n; ++i) call(local[i]);
    for (ListenerItem* l : more) call(l);
    std::lock_guard<std::mutex> guard(lock_);
    bool idle = false;
    for (size_t i = 0; i < n; ++i) idle |= --local[i]->deliveries_ == 0;
    for (ListenerItem* l : more) idle |= --l->deliveries_ == 0;
    // Several threads may be waiting for different listeners on the one condition, so all are
    // woken and each checks its own item's count.
    if (idle) idle_.notify_all();
}

// The enable flag for the kind decides which listeners get the text. They also receive the output
// number and flags, while the callback that follows gets the text alone.
void SyncOutput::deliver(DbsyncMsgType kind, const char* text, unsigned output_number, unsigned flags) {
    switch (kind) {
        case DBSYNC_ERROR:
            each([](ListenerItem* l) { return l->errors != 0; },
                 [&](ListenerItem* l) { l->HandleError(text, output_number, flags); });
            break;
        case DBSYNC_WARNING:
            each([](ListenerItem* l) { return l->warnings != 0; },
                 [&](ListenerItem* l) { l->HandleWarning(text, output_number, flags); });
            break;
        case DBSYNC_MESSAGE:
            each([](ListenerItem* l) { return l->messages != 0; },
                 [&](ListenerItem* l) { l->HandleMsg(text, output_number, flags); });
            break;
        case DBSYNC_LOG:
            each([](ListenerItem* l) { return l->logs != 0; },
                 [&](ListenerItem* l) { l->HandleLog(text, output_number, flags); });
            break;
    }
    a_message_callback cb = kind == DBSYNC_ERROR     ? error_
                            : kind == DBSYNC_WARNING ? warning_
                            : kind == DBSYNC_MESSAGE ? message_
                                                     : log_;
    if (cb) cb(text);
}

// Formats into the stack buffer first and measures the full length. If that was too short, one
// more pass writes into a heap block of the exact size. With the prefix "(1432) " of 7 characters
// and a text of 1500, 1507 does not fit in 1024, so the second pass gets 1508 bytes, terminator
// included.
void SyncOutput::vformat_and_deliver(DbsyncMsgType kind, unsigned output_number, unsigned flags,
                                     const char* format, va_list args) {
    char local[1024];
    char* buf = local;
    size_t size = sizeof local;
    char* heap = nullptr;
    for (;;) {
        size_t prefix = 0;
        if (numbered_) {
            snprintf(buf, size, "(%u) ", output_number);
            prefix = strlen(buf);
        }
        size_t full = 0;
        va_list copy;
        // Each pass reads a copy, since a va_list that has been read through cannot be used again
        // for the second pass.
        va_copy(copy, args);
        UTLangStringBase::VFormatMiscStrMeasured(buf + prefix, size - prefix, format ? format : "", copy,
                                                 &full);
        va_end(copy);
        // The comparison is strict to leave room for the terminator. The heap test ends the loop
        // after the second pass whatever length it measured.
        if (prefix + full < size || heap) break;
        // Too long for the local buffer: format again, from the start of the arguments, into one that fits.
        size = prefix + full + 1;
        heap = static_cast<char*>(ut_alloc(size));
        if (!heap) break;  // the local text, cut, is still better than none
        buf = heap;
    }
    if (!heap) buf = local;
    deliver(kind, buf, output_number, flags);
    ut_free(heap);
}

namespace {
// The message's format text (empty when the resource lacks the number).
void message_format(unsigned msg_id, char* format) {
    format[0] = 0;
    if (OSLangString.GetString(msg_id, format, kMessageFormatSize) == 0) format[0] = 0;
}
}  // namespace

// The format is read into a buffer of this call, so threads reporting at once do not share it. A
// number the resource lacks still produces a delivery, with an empty text after any prefix.
void SyncOutput::OutputMsgByID(DbsyncMsgType kind, unsigned output_number, unsigned msg_id, ...) {
    SyncOutput* out = t_output;
    if (!out) return;
    char format[kMessageFormatSize];
    message_format(msg_id, format);
    va_list args;
    va_start(args, msg_id);
    out->vformat_and_deliver(kind, output_number, 0, format, args);
    va_end(args);
}

void SyncOutput::OutputMsgByIDWithFlags(DbsyncMsgType kind, unsigned output_number, unsigned flags,
                                        unsigned msg_id, ...) {
    SyncOutput* out = t_output;
    if (!out) return;
    char format[kMessageFormatSize];
    message_format(msg_id, format);
    va_list args;
    va_start(args, msg_id);
    out->vformat_and_deliver(kind, output_number, flags, format, args);
    va_end(args);
}

void SyncOutput::OutputMsg(DbsyncMsgType kind, unsigned output_number, const char* format, ...) {
    SyncOutput* out = t_output;
    if (!out) return;
    va_list args;
    va_start(args, format);
    out->vformat_and_deliver(kind, output_number, 0, format, args);
    va_end(args);
}

void SyncOutput::OutputMsgWithFlags(DbsyncMsgType kind, unsigned output_number, unsigned flags,
                                    const char* format, ...) {
    SyncOutput* out = t_output;
    if (!out) return;
    va_list args;
    va_start(args, format);
    out->vformat_and_deliver(kind, output_number, flags, format, args);
    va_end(args);
}

void SyncOutput::OutputText(DbsyncMsgType kind, unsigned output_number, unsigned flags, const char* text) {
    // The text goes in as an argument, not as the format, so placeholder characters inside it are
    // passed on as they are. Null becomes an empty text.
    OutputMsgWithFlags(kind, output_number, flags, "%1!s!", text ? text : "");
}

// Returns 1 with or without an object, so the result does not tell whether anybody received the
// title.
short SyncOutput::SetTitle(const char* text) {
    SyncOutput* out = t_output;
    if (!out) return 1;
    out->each([](ListenerItem* l) { return l->title != 0; }, [&](ListenerItem* l) { l->SetTitle(text); });
    if (out->title_) out->title_(text);
    return 1;
}

short SyncOutput::SetProgressMsg(const char* text) {
    SyncOutput* out = t_output;
    if (!out) return 1;
    out->each([](ListenerItem* l) { return l->progress_text != 0; },
              [&](ListenerItem* l) { l->SetProgressMsg(text); });
    if (out->progress_text_) out->progress_text_(text);
    return 1;
}

short SyncOutput::SetProgress(unsigned a, unsigned b) {
    SyncOutput* out = t_output;
    if (!out) return 1;
    out->each([](ListenerItem* l) { return l->progress != 0; },
              [&](ListenerItem* l) { l->SetProgress(a, b); });
    if (out->progress_) out->progress_(a, b);
    return 1;
}

namespace {
bool takes_start_end(ListenerItem* l) {
    return l->start_end != 0;
}
bool takes_events(ListenerItem* l) {
    return l->events != 0;
}
}  // namespace

void SyncOutput::StartOfSync() {
    each(takes_start_end, [](ListenerItem* l) { l->SyncStart(); });
}
void SyncOutput::EndOfSync(int16_t code) {
    // A failure noted by SetEventLoggingFailed replaces the final code: 0 becomes 245, and any
    // other code becomes 244. The note is cleared, so it affects one end of run only.
    if (event_logging_failed_) {
        event_logging_failed_ = 0;
        code = code == 0 ? 245 : 244;
    }
    each(takes_start_end, [&](ListenerItem* l) { l->SyncEnd(code); });
}
void SyncOutput::VZConnect(const char* address, const char* comm_type) {
    each(takes_events, [&](ListenerItem* l) { l->VZConnect(address, comm_type); });
}
void SyncOutput::UploadStart() {
    each(takes_events, [](ListenerItem* l) { l->UploadStart(); });
}
void SyncOutput::UploadSent(unsigned a, unsigned b, unsigned c) {
    each(takes_events, [&](ListenerItem* l) { l->UploadSent(a, b, c); });
}
void SyncOutput::UploadCommitted() {
    each(takes_events, [](ListenerItem* l) { l->UploadCommitted(); });
}
void SyncOutput::DownloadStart() {
    each(takes_events, [](ListenerItem* l) { l->DownloadStart(); });
}
void SyncOutput::DownloadCommitted(unsigned a, unsigned b) {
    each(takes_events, [&](ListenerItem* l) { l->DownloadCommitted(a, b); });
}

// The callback signature carries no context, so this and the adapters below find the output
// through the calling thread, which must be bound to it.
short SyncOutput::HookMsg(const char* text) {
    OutputMsgByID(DBSYNC_MESSAGE, 1431, 25718, text);
    return 1;
}
// The three Vdata adapters share one output number and message, and differ only in the kind that
// selects the receivers.
short SyncOutput::VdataMsg(const char* text) {
    OutputMsgByID(DBSYNC_MESSAGE, 1432, 25719, text);
    return 1;
}
short SyncOutput::VdataLog(const char* text) {
    OutputMsgByID(DBSYNC_LOG, 1432, 25719, text);
    return 1;
}
short SyncOutput::VdataWarn(const char* text) {
    OutputMsgByID(DBSYNC_WARNING, 1432, 25719, text);
    return 1;
}
// The four LogScan adapters likewise share number and message and differ in kind.
short SyncOutput::LogScanMsg(const char* text) {
    OutputMsgByID(DBSYNC_MESSAGE, 1412, 25726, text);
    return 1;
}
short SyncOutput::LogScanLog(const char* text) {
    OutputMsgByID(DBSYNC_LOG, 1412, 25726, text);
    return 1;
}
short SyncOutput::LogScanErr(const char* text) {
    OutputMsgByID(DBSYNC_ERROR, 1412, 25726, text);
    return 1;
}
short SyncOutput::LogScanWarn(const char* text) {
    OutputMsgByID(DBSYNC_WARNING, 1412, 25726, text);
    return 1;
}
