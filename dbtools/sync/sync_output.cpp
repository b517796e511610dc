#include "dbtools/sync/sync_output.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "dbtools/sync/sync_error.h"
#include "utils/locale/langstring.h"
#include "utils/ut_alloc.h"

namespace {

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
      numbered_(numbered) {}

SyncOutput::~SyncOutput() {
    delete run_error.exchange(nullptr);
}

SyncOutput* SyncOutput::AllocOutputObj(a_message_callback error, a_message_callback warning,
                                       a_message_callback log, a_message_callback message,
                                       a_message_callback title, a_message_callback progress_text,
                                       a_sync_progress_callback progress, unsigned numbered) {
    FreeOutputObj();
    void* block = ut_alloc(sizeof(SyncOutput));
    t_output = block ? new (block)
                           SyncOutput(error, warning, log, message, title, progress_text, progress, numbered)
                     : nullptr;
    return t_output;
}

void SyncOutput::FreeOutputObj() {
    if (!t_output) return;
    t_output->~SyncOutput();
    ut_free(t_output);
    t_output = nullptr;
}

SyncOutput* SyncOutput::GetOutputObj() {
    return t_output;
}

SyncOutput* SyncOutput::BindToThread(SyncOutput* output) {
    SyncOutput* previous = t_output;
    t_output = output;
    return previous;
}

// Texts from the server mode's channel threads walk the list under the output lock.
void SyncOutput::AddListener(ListenerItem* item) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    item->link = listeners_;
    listeners_ = item;
}

void SyncOutput::RemoveListener(ListenerItem* item) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (ListenerItem** p = &listeners_; *p; p = &(*p)->link) {
        if (*p == item) {
            *p = item->link;
            item->link = nullptr;
            return;
        }
    }
}

void SyncOutput::deliver(DbsyncMsgType kind, const char* text, unsigned output_number, unsigned flags) {
    for (ListenerItem* l = listeners_; l; l = l->link) {
        switch (kind) {
            case DBSYNC_ERROR:
                if (l->errors) l->HandleError(text, output_number, flags);
                break;
            case DBSYNC_WARNING:
                if (l->warnings) l->HandleWarning(text, output_number, flags);
                break;
            case DBSYNC_MESSAGE:
                if (l->messages) l->HandleMsg(text, output_number, flags);
                break;
            case DBSYNC_LOG:
                if (l->logs) l->HandleLog(text, output_number, flags);
                break;
        }
    }
    a_message_callback cb = kind == DBSYNC_ERROR     ? error_
                            : kind == DBSYNC_WARNING ? warning_
                            : kind == DBSYNC_MESSAGE ? message_
                                                     : log_;
    if (cb) cb(text);
}

void SyncOutput::vformat_and_deliver(DbsyncMsgType kind, unsigned output_number, unsigned flags,
                                     const char* format, va_list args) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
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
        va_copy(copy, args);
        UTLangStringBase::VFormatMiscStrMeasured(buf + prefix, size - prefix, format ? format : "", copy,
                                                 &full);
        va_end(copy);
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
    OutputMsgWithFlags(kind, output_number, flags, "%1!s!", text ? text : "");
}

short SyncOutput::SetTitle(const char* text) {
    SyncOutput* out = t_output;
    if (!out) return 1;
    for (ListenerItem* l = out->listeners_; l; l = l->link)
        if (l->title) l->SetTitle(text);
    if (out->title_) out->title_(text);
    return 1;
}

short SyncOutput::SetProgressMsg(const char* text) {
    SyncOutput* out = t_output;
    if (!out) return 1;
    for (ListenerItem* l = out->listeners_; l; l = l->link)
        if (l->progress_text) l->SetProgressMsg(text);
    if (out->progress_text_) out->progress_text_(text);
    return 1;
}

short SyncOutput::SetProgress(unsigned a, unsigned b) {
    SyncOutput* out = t_output;
    if (!out) return 1;
    for (ListenerItem* l = out->listeners_; l; l = l->link)
        if (l->progress) l->SetProgress(a, b);
    if (out->progress_) out->progress_(a, b);
    return 1;
}

void SyncOutput::StartOfSync() {
    for (ListenerItem* l = listeners_; l; l = l->link)
        if (l->start_end) l->SyncStart();
}
void SyncOutput::EndOfSync(int16_t code) {
    if (event_logging_failed_) {
        event_logging_failed_ = 0;
        code = code == 0 ? 245 : 244;
    }
    for (ListenerItem* l = listeners_; l; l = l->link)
        if (l->start_end) l->SyncEnd(code);
}
void SyncOutput::VZConnect(const char* address, const char* comm_type) {
    for (ListenerItem* l = listeners_; l; l = l->link)
        if (l->events) l->VZConnect(address, comm_type);
}
void SyncOutput::UploadStart() {
    for (ListenerItem* l = listeners_; l; l = l->link)
        if (l->events) l->UploadStart();
}
void SyncOutput::UploadSent(unsigned a, unsigned b, unsigned c) {
    for (ListenerItem* l = listeners_; l; l = l->link)
        if (l->events) l->UploadSent(a, b, c);
}
void SyncOutput::UploadCommitted() {
    for (ListenerItem* l = listeners_; l; l = l->link)
        if (l->events) l->UploadCommitted();
}
void SyncOutput::DownloadStart() {
    for (ListenerItem* l = listeners_; l; l = l->link)
        if (l->events) l->DownloadStart();
}
void SyncOutput::DownloadCommitted(unsigned a, unsigned b) {
    for (ListenerItem* l = listeners_; l; l = l->link)
        if (l->events) l->DownloadCommitted(a, b);
}

short SyncOutput::HookMsg(const char* text) {
    OutputMsgByID(DBSYNC_MESSAGE, 1431, 25718, text);
    return 1;
}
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
