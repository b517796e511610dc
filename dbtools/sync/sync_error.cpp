/*
 * Turns stream, SQL and general errors into text, writes them to the run's output and then passes
 * them to the bound error hooks. The reporter hangs off the thread's SyncOutput, and the static
 * report functions find it there but do not create it, so GetSyncError has to be called first or
 * reports are dropped. Variable arguments are formatted once into a stack buffer and again on the
 * heap when they do not fit.
 */
#include "dbtools/sync/sync_error.h"

#include <new>

#include "dbtools/sync/sync_output.h"
#include "esqlrt.h"
#include "frame/messages.h"
#include "streams/css_stream.h"
#include "utils/locale/langstring.h"
#include "utils/ut_alloc.h"

namespace {
constexpr size_t kErrorText = 512;
constexpr size_t kMessageFormatSize = 256;

// Formats message `msg_id` with the arguments, whole, into `local` or a heap block (returned in
// *heap for the caller to free).
const char* format_message(unsigned msg_id, va_list args, char* local, char** heap) {
    char format[kMessageFormatSize];
    if (OSLangString.GetString(msg_id, format, sizeof format) == 0) format[0] = 0;
    size_t full = 0;
    va_list copy;
    // Formatting uses up a va_list, so each pass works on its own copy and args stays usable for
    // the second.
    va_copy(copy, args);
    UTLangStringBase::VFormatMiscStrMeasured(local, kErrorText, format, copy, &full);
    va_end(copy);
    // full excludes the terminator: 511 characters still fit the 512 bytes, while 512 need a heap
    // block of 513.
    if (full < kErrorText) return local;
    *heap = static_cast<char*>(ut_alloc(full + 1));
    // Without memory the shortened text is reported rather than none.
    if (!*heap) return local;
    va_copy(copy, args);
    UTLangStringBase::VFormatMiscStrMeasured(*heap, full + 1, format, copy, &full);
    va_end(copy);
    return *heap;
}
}  // namespace

SyncError* SyncError::GetSyncError() {
    SyncOutput* out = SyncOutput::GetOutputObj();
    if (!out) return nullptr;
    SyncError* e = out->run_error.load();
    if (e) return e;
    SyncError* made = new (std::nothrow) SyncError();
    if (!made) return nullptr;
    // If another thread has stored its reporter first, the exchange fails and loads that one into
    // e; ours is deleted and both threads share the stored one.
    if (!out->run_error.compare_exchange_strong(e, made)) {
        delete made;
        return e;
    }
    return made;
}

// The exchange empties the slot before the delete, so two calls cannot free the same object.
// Pointers obtained earlier are no longer valid.
void SyncError::FreeSyncError() {
    SyncOutput* out = SyncOutput::GetOutputObj();
    if (out) delete out->run_error.exchange(nullptr);
}

namespace {
SyncError* existing() {
    SyncOutput* out = SyncOutput::GetOutputObj();
    return out ? out->run_error.load() : nullptr;
}
}  // namespace

void SyncError::report(SyncErrorKind kind, const char* text, unsigned output_number, const a_sqlca* ca,
                       const CSSError* stream_error) {
    SyncOutput::OutputText(DBSYNC_ERROR, output_number, 0, text);
    if (in_hook_ || !hooks_) return;
    in_hook_ = 1;  // errors of the hooks themselves are only shown
    hooks_->RunErrorHooks(kind, text, output_number, ca, stream_error, &user_state_);
    in_hook_ = 0;
}

// A code of 0 means the stream gave no error of its own, so a fixed message is reported instead.
void SyncError::CommErrorMsg(const CSSError& error) {
    SyncError* self = existing();
    if (!self) return;
    char text[kErrorText];
    if (error.code() != 0) {
        error.CreateErrorString(text, sizeof text);
        self->report(SYNC_ERR_COMM, text, 1285, nullptr, &error);
        return;
    }
    if (OSLangString.GetString(14508, text, sizeof text) == 0) text[0] = 0;
    self->report(SYNC_ERR_COMM, text, 1292, nullptr, &error);
}

void SyncError::report_formatted(SyncErrorKind kind, const a_sqlca* ca, unsigned msg_id,
                                 unsigned output_number, va_list args) {
    char local[kErrorText];
    char* heap = nullptr;
    const char* text = format_message(msg_id, args, local, &heap);
    report(kind, text, output_number, ca, nullptr);
    ut_free(heap);
}

void SyncError::SQLErrorMsg(const a_sqlca* ca, unsigned msg_id, unsigned output_number, ...) {
    SyncError* self = existing();
    if (!self) return;
    SetLastMessageId(msg_id);
    va_list args;
    va_start(args, output_number);
    self->report_formatted(SYNC_ERR_SQL, ca, msg_id, output_number, args);
    va_end(args);
}

void SyncError::GeneralErrorMsg(unsigned msg_id, unsigned output_number, ...) {
    SyncError* self = existing();
    if (!self) return;
    va_list args;
    va_start(args, output_number);
    self->report_formatted(SYNC_ERR_GENERAL, nullptr, msg_id, output_number, args);
    va_end(args);
}

// Returns 1 whether or not a reporter exists, so a caller can report and return its failure in one
// statement.
short SyncError::AuthParmErr(const char* text) {
    GeneralErrorMsg(25725, 1438, text);
    return 1;
}
short SyncError::VdataErr(const char* text) {
    GeneralErrorMsg(25719, 1432, text);
    return 1;
}
