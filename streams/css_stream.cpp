/*
 * Holds the parts that client sync streams share: default memory callbacks, the error object, the
 * base stream, and writers for resume records and hex text. A stream reads its options through the
 * getValue overloads, which log what they find and turn a failed conversion into an error plus
 * option_error_. Its Write and Read loop over the virtual WriteImmediate and ReadImmediate, which
 * the concrete layer supplies. Failures along the way go to one CSSError, where the first code set
 * stays until Clear. That code is turned into text by choosing a message number and filling in the
 * stored parameters.
 */
#include "streams/css_stream.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/config/option_list.h"
#include "utils/locale/langstring.h"
#include "utils/os/portab_io.h"
#include "utils/text/ascii.h"
#include "utils/text/secret_text.h"

namespace {

// Codes without a message of their own share this one, and format then puts the code itself into
// the text.
constexpr unsigned kGenericMessage = 9952;
constexpr unsigned kSystemErrorMessage = 10008;
constexpr unsigned kSystemErrorTextMessage = 29925;  // (d,u,s) the number twice, the system's text

void* system_malloc(void*, size_t size) {
    // A request for zero bytes yields null here on all platforms, where plain malloc may return
    // either null or a unique pointer.
    return size ? malloc(size) : nullptr;
}
void* system_realloc(void*, void* memory, size_t size) {
    return realloc(memory, size);
}
void system_free(void*, void* memory) {
    free(memory);
}

// Text shorter than the prefix fails at its terminator, so the loop never reads past its end.
bool ascii_prefix_nocase(const char* text, const char* prefix) {
    for (; *prefix; ++prefix, ++text)
        if (!*text || ascii::to_lower(*text) != ascii::to_lower(*prefix)) return false;
    return true;
}

}  // namespace

// ---- Callbacks ------------------------------------------------------------------------------------

CSSCallbacks::CSSCallbacks()
    : malloc_fn(system_malloc),
      realloc_fn(system_realloc),
      free_fn(system_free),
      continue_fn(nullptr),
      malloc_context(nullptr),
      realloc_context(nullptr),
      free_context(nullptr),
      continue_context(nullptr) {}

// The copy comes from Alloc and must be released with Free of the same callbacks. The result is
// null both for null text and for a failed allocation.
char* CSSCallbacks::Strdup(const char* text) const {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(Alloc(n));
    if (copy) memcpy(copy, text, n);
    return copy;
}

// ---- Errors ---------------------------------------------------------------------------------------

CSSError::CSSError(const CSSCallbacks* callbacks) : callbacks_(callbacks) {}

CSSError::~CSSError() {
    Clear();
}

// The first error wins: a later Set is ignored until Clear, so follow-on failures in other layers
// do not hide the cause.
void CSSError::Set(uint16_t code, int32_t system) {
    if (code_) return;
    code_ = code;
    system_ = system;
}

void CSSError::Set(uint16_t code, int32_t system, const char* text) {
    if (code_) return;
    // The parameter is stored before the code, because the call below returns at once when a code
    // is already present. The check above keeps a second error from overwriting, and so leaking,
    // the earlier copy.
    parms_[0] = callbacks_->Strdup(text ? text : "");
    Set(code, system);
}

void CSSError::Set(uint16_t code, int32_t system, const char* first, const char* second) {
    if (code_) return;
    // Slot 1 is filled here and slot 0 by the overload called next. If the copy for slot 0 fails,
    // readers stop at that null and do not show slot 1, but Clear still frees it.
    parms_[1] = callbacks_->Strdup(second ? second : "");
    Set(code, system, first);
}

void CSSError::Set(uint16_t code, int32_t system, int64_t number) {
    // The longest value, -9223372036854775808, needs 20 characters and a terminator, so 24 bytes
    // are enough.
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, number);
    Set(code, system, text);
}

void CSSError::Set(uint16_t code, int32_t system, int a, int b, int c, int d) {
    if (code_) return;
    int values[] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        char text[16];
        snprintf(text, sizeof text, "%d", values[i]);
        parms_[i] = callbacks_->Strdup(text);
        // Readers stop at the first null slot, so parameters after a failed copy would not be
        // seen. The code is still set below.
        if (!parms_[i]) break;
    }
    Set(code, system);
}

void CSSError::Clear() {
    code_ = 0;
    system_ = 0;
    // Goes through all slots instead of stopping at the first null, since a failed copy can leave
    // a gap with a used slot after it.
    for (char*& p : parms_) {
        callbacks_->Free(p);
        p = nullptr;
    }
}

// Maps an error code to its message number. The generic cases must be tested first, because some
// lie inside the later ranges: 239 would otherwise become 3890 + 239 = 4129. Code 227 falls
// through to the 200-266 range and gives 4117.
unsigned CSSError::MessageOf(uint16_t c) {
    auto in = [c](unsigned low, unsigned high) { return c >= low && c <= high; };
    if (c > 320) return kGenericMessage;
    if (in(22, 23) || in(27, 32) || in(45, 47) || in(55, 56) || in(90, 199) || c == 239 || in(246, 247) ||
        c == 262 || in(267, 276))
        return kGenericMessage;
    // Codes 57 to 75 fill 4057 to 4075 without a gap but not in order: 57 gives 4057, 72 gives
    // 4058, 71 gives 4059, 58-70 give 4060-4072, 74 gives 4073 and 73 gives 4074. A change to one
    // of these lines can make two codes share a message.
    if (in(58, 70)) return 4002 + c;
    if (c == 71) return 4059;
    if (c == 72) return 4058;
    if (c == 73) return 4074;
    if (c == 74) return 4073;
    if (in(200, 266)) return 3890 + c;
    if (in(277, 311)) return 3880 + c;
    if (in(312, 320)) return 3974 + c;
    return 4000 + c;  // 0-21, 24-26, 33-44, 48-54, 57, 75-89
}

// Builds the text in two steps: the message for the code, then, for a nonzero system number, a
// second message appended in the space that is left. The parms array may be null; otherwise it is
// read up to its first null entry.
void CSSError::format(char* buffer, size_t size, uint16_t code, int32_t system, const char* const* parms) {
    if (!buffer || size == 0) return;
    buffer[0] = '\0';
    unsigned id = MessageOf(code);
    if (id == kGenericMessage) {
        // The generic message names only the code: a reason that came with it follows.
        char number[256];
        // For example, code 400 with the parameter "no route" gives "400: no route" as the one
        // insert. An empty parameter leaves the bare number.
        if (parms && parms[0] && parms[0][0])
            snprintf(number, sizeof number, "%u: %s", code, parms[0]);
        else
            snprintf(number, sizeof number, "%u", code);
        // Unused inserts are empty strings, not null, so the formatter has a string for each of
        // the five places.
        const char* args[] = {number, "", "", "", ""};
        OSLangString.ArrayFormatMiscLangStr(id, buffer, size, args);
    } else {
        // The fifth parameter is never shown.
        const char* args[] = {"", "", "", "", ""};
        for (int i = 0; i < 4 && parms && parms[i]; ++i) args[i] = parms[i];
        OSLangString.ArrayFormatMiscLangStr(id, buffer, size, args);
    }
    // strnlen keeps the count within the buffer. The system text is added just when at least one
    // character fits besides the terminator.
    size_t used = strnlen(buffer, size);
    if (system != 0 && used + 1 < size) {
        // The system's own words for the number where the library has them ("Connection refused").
        const int err = static_cast<int>(system);
        if (UTLangStringBase::HasStrerrorText(err)) {
            char reason[128];
            OSLangString.Strerror(err, reason, sizeof reason);
            OSLangString.FormatMiscLangStr(kSystemErrorTextMessage, buffer + used, size - used, err,
                                           static_cast<unsigned>(system), reason);
        } else {
            OSLangString.FormatMiscLangStr(kSystemErrorMessage, buffer + used, size - used, err,
                                           static_cast<unsigned>(system));
        }
    }
}

void CSSError::CreateErrorString(char* buffer, size_t size) const {
    // One entry more than the slots, all null at first, so the list ends in a null even when every
    // slot is used.
    const char* parms[kMaxParms + 1] = {};
    for (int i = 0; i < kMaxParms && parms_[i]; ++i) parms[i] = parms_[i];
    format(buffer, size, code_, system_, parms);
}

void CSSError::CreateErrorString(char* buffer, size_t size, uint16_t code, int32_t system,
                                 const char* parameters) {
    if (!buffer || size == 0) return;
    if (!parameters) {
        format(buffer, size, code, system, nullptr);
        return;
    }
    // Cut a private copy at its first four commas: at most five parameters.
    size_t n = strlen(parameters) + 1;
    // Parameter text of up to 511 characters is cut up on the stack; longer text needs the heap.
    // If that allocation fails, the message is still produced, without its parameters.
    char local[512];
    char* copy = n <= sizeof local ? local : static_cast<char*>(malloc(n));
    if (!copy) {
        format(buffer, size, code, system, nullptr);
        return;
    }
    memcpy(copy, parameters, n);
    // The text before the first comma is parameter 0, so "a,,b" gives "a", "" and "b". Once the
    // slots are used up, the remaining commas stay inside the last parameter.
    const char* parms[kMaxParms + 1] = {copy};
    char* p = copy;
    for (int i = 1; i < kMaxParms; ++i) {
        char* comma = strchr(p, ',');
        if (!comma) break;
        *comma = '\0';
        p = comma + 1;
        parms[i] = p;
    }
    format(buffer, size, code, system, parms);
    // The parameters point into the copy, so it can be released only after format has used them.
    if (copy != local) free(copy);
}

// Joins the stored parameters with commas, in the form the static CreateErrorString cuts apart
// again. A comma inside a parameter is not escaped and would count as a separator there.
void CSSError::GetParms(char* buffer, size_t size, bool) const {
    if (!buffer || size == 0) return;
    size_t used = 0;
    buffer[0] = '\0';
    for (int i = 0; i < kMaxParms && parms_[i]; ++i) {
        int n = snprintf(buffer + used, size - used, i ? ",%s" : "%s", parms_[i]);
        // snprintf returns the length it wanted to write, so a value that reaches the space left
        // means the text was cut. The shortened text is kept, with its terminator.
        if (n < 0 || used + static_cast<size_t>(n) >= size) {
            buffer[size - 1] = '\0';
            return;
        }
        used += static_cast<size_t>(n);
    }
}

// ---- Base ------------------------------------------------------------------------------------------

ClientSyncStreamBase::ClientSyncStreamBase(ClientSyncStream* lower, CSSError* error,
                                           const CSSCallbacks* callbacks, UTLog* log)
    : lower_(lower),
      error_(error),
      callbacks_(callbacks),
      log_(log),
      log_context_(log, nullptr, 0xFFFFFFFFu) {}

ClientSyncStreamBase::~ClientSyncStreamBase() = default;

// Takes down the whole stack from here: the lower stream goes first, then this one. The object
// must have been allocated through callbacks_, and neither it nor the lower stream may be used
// afterwards.
bool ClientSyncStreamBase::Destroy() {
    if (lower_) lower_->Destroy();
    lower_ = nullptr;
    cleanupLog();
    // The pointer is copied out because the member no longer exists once the destructor has run,
    // and Free is still needed.
    const CSSCallbacks* callbacks = callbacks_;
    this->~ClientSyncStreamBase();
    callbacks->Free(this);
    return true;
}

void ClientSyncStreamBase::cleanupLog() {
    log_context_.SetContextString(nullptr);
}

bool ClientSyncStreamBase::WriteLine(unsigned level, const char* format, ...) {
    // Having no log counts as success, so callers can log without a check.
    if (!log_) return true;
    va_list args;
    va_start(args, format);
    int rc = log_context_.WriteLineVA(level, format, args, nullptr, 0);
    va_end(args);
    return rc != 0;
}

// Repeats WriteImmediate until all is taken. A layer that takes 3 of 10 bytes is offered the other
// 7 next; a 0 ends the loop with a short count, so callers must compare the result with length.
int64_t ClientSyncStreamBase::Write(const void* data, size_t length) {
    WriteLine(CSS_LOG_DETAIL, "Write: writing %ld %s", static_cast<long>(length), css_bytes(length));
    int64_t total = 0;
    const char* p = static_cast<const char*>(data);
    while (static_cast<size_t>(total) < length) {
        size_t rest = length - static_cast<size_t>(total);
        int64_t n = WriteImmediate(p + total, rest);
        // An error gives -1 even if earlier rounds passed some bytes on; how many is not reported.
        if (n < 0) return -1;
        if (n == 0) break;
        total += n;
    }
    WriteLine(CSS_LOG_DETAIL, "Write: wrote %ld %s", static_cast<long>(total), css_bytes(total));
    return total;
}

// Fills the buffer by repeated ReadImmediate calls. A 0 ends it with the count so far, which is 0
// if nothing came. After a -1 the buffer may hold bytes from earlier rounds, but their count is
// lost.
int64_t ClientSyncStreamBase::Read(void* buffer, size_t length) {
    WriteLine(CSS_LOG_DETAIL, "Read: request for %ld %s", static_cast<long>(length), css_bytes(length));
    int64_t total = 0;
    char* p = static_cast<char*>(buffer);
    while (static_cast<size_t>(total) < length) {
        int64_t n = ReadImmediate(p + total, length - static_cast<size_t>(total));
        if (n < 0) return -1;
        if (n == 0) break;
        total += n;
    }
    WriteLine(CSS_LOG_DETAIL, "Read: read %ld (of %ld) %s", static_cast<long>(total),
              static_cast<long>(length), css_bytes(length));
    return total;
}

// Hands out the option's text and logs it, with the value masked when the name is that of a
// secret. On any result but OPTION_OK it returns before looking at the text.
int ClientSyncStreamBase::getValue(OptionList* options, const char** out, const char* name) {
    int rc = options->GetValue(out, name, OPTION_MARK_USED);
    if (rc != OPTION_OK) {
        if (rc == OPTION_NOT_FOUND) WriteLine(CSS_LOG_NOT_FOUND, "getOptions: %s not found", name);
        return rc;
    }
    if (SecretIsName(name))
        WriteLine(CSS_LOG_DETAIL, "getOptions: %s = ********", name);
    else
        WriteLine(CSS_LOG_DETAIL, "getOptions: %s = %s", name, *out ? *out : "");
    if (*out && (ascii::equal_nocase(name, "host") || ascii::equal_nocase(name, "proxy_host"))) {
        if (ascii_prefix_nocase(*out, "http://"))
            *out += 7;
        else if (ascii_prefix_nocase(*out, "https://"))
            *out += 8;
    }
    return rc;
}

// Stores the number only when it converts, so a default the caller put in *out survives a missing
// or bad option. A missing option is no error; a bad one sets the error and option_error_.
int ClientSyncStreamBase::getValue(OptionList* options, uint32_t* out, const char* name, bool suffixes) {
    unsigned value = 0;
    int rc = options->GetValue(&value, name, suffixes, OPTION_MARK_USED);
    if (rc == OPTION_OK) {
        *out = value;
        WriteLine(CSS_LOG_DETAIL, "getOptions: %s = %ld", name, static_cast<long>(value));
    } else if (rc == OPTION_NOT_FOUND) {
        WriteLine(CSS_LOG_NOT_FOUND, "getOptions: %s not found", name);
    } else {
        // The option is fetched again as text so that the error can quote what was given; if that
        // fails too, the quote is empty.
        const char* raw = nullptr;
        options->GetValue(&raw, name, 0);
        error_->Set(CSS_ERR_NOT_A_NUMBER, 0, raw ? raw : "");
        option_error_ = true;
        WriteLine(CSS_LOG_ERROR, "getOptions: conversion error %s = %s", name, raw ? raw : "");
    }
    return rc;
}

// Follows the same rules as the number overload: *out changes on success alone, and text that is
// no boolean sets the error and option_error_.
int ClientSyncStreamBase::getValue(OptionList* options, bool* out, const char* name) {
    bool value = false;
    int rc = options->GetValue(&value, name, OPTION_MARK_USED);
    if (rc == OPTION_OK) {
        *out = value;
        WriteLine(CSS_LOG_DETAIL, "getOptions: %s = %s", name, value ? "<true>" : "<false>");
    } else if (rc == OPTION_NOT_FOUND) {
        WriteLine(CSS_LOG_NOT_FOUND, "getOptions: %s not found", name);
    } else {
        const char* raw = nullptr;
        options->GetValue(&raw, name, 0);
        error_->Set(CSS_ERR_NOT_A_BOOL, 0, raw ? raw : "");
        option_error_ = true;
        WriteLine(CSS_LOG_ERROR, "getOptions: conversion error %s = %s", name, raw ? raw : "");
    }
    return rc;
}

// Both ends are written together or not at all, so a failed conversion never leaves a new low
// beside an old high.
int ClientSyncStreamBase::getValue(OptionList* options, uint32_t* low, uint32_t* high, const char* name) {
    unsigned lo = 0, hi = 0;
    int rc = options->GetValue(&lo, &hi, name, OPTION_MARK_USED);
    if (rc == OPTION_OK) {
        *low = lo;
        *high = hi;
        WriteLine(CSS_LOG_DETAIL, "getOptions: %s = %ld - %ld", name, static_cast<long>(lo),
                  static_cast<long>(hi));
    } else if (rc == OPTION_NOT_FOUND) {
        WriteLine(CSS_LOG_NOT_FOUND, "getOptions: %s not found", name);
    } else {
        const char* raw = nullptr;
        options->GetValue(&raw, name, 0);
        error_->Set(CSS_ERR_NOT_A_RANGE, 0, raw ? raw : "");
        option_error_ = true;
        WriteLine(CSS_LOG_ERROR, "getOptions: conversion error %s = %s", name, raw ? raw : "");
    }
    return rc;
}

// Sets this stream's log prefix and filter. The stream's own option comes first; if it gives no
// usable level, "_log_all" decides, and if that gives none either, the filter becomes 0. Returns
// false only when there is no log.
bool ClientSyncStreamBase::getLoggingOption(OptionList* options, const char* option_name,
                                            const char* stream_name) {
    if (!log_) return false;
    char context[64];
    snprintf(context, sizeof context, "[%s]", stream_name);
    log_context_.SetContextString(context);
    unsigned level = 0;
    int rc = options->GetValue(&level, option_name, false, OPTION_MARK_USED);
    if (rc != OPTION_OK) rc = options->GetValue(&level, "_log_all", false, OPTION_MARK_USED);
    if (rc == OPTION_OK) {
        log_context_.SetFilter(UTLogContext::GetDefaultFilterFromLevel(level));
        WriteLine(CSS_LOG_PROGRESS, "Logging enabled (level %ld)", static_cast<long>(level));
    } else {
        log_context_.SetFilter(0);
        WriteLine(CSS_LOG_PROGRESS, "Logging disabled");
    }
    return true;
}

void ClientSyncStreamBase::WriteDump(const void* data, int64_t n) {
    if (log_ && n > 0) log_context_.WriteHex(CSS_LOG_DUMP, data, static_cast<size_t>(n), nullptr, 0);
}

void ClientSyncStreamBase::WriteWritingBytes(const char* tag, const void* data, int64_t n) {
    if (!log_) return;
    // The lock is held over both calls so that another thread's lines cannot come between the
    // heading and its dump.
    log_->AcquireLock();
    WriteLine(CSS_LOG_DETAIL, "%s: writing %ld (0x%lx) %s", tag, static_cast<long>(n),
              static_cast<unsigned long>(n), css_bytes(n));
    WriteDump(data, n);
    log_->ReleaseLock();
}

void ClientSyncStreamBase::WriteWroteBytes(const char* tag, const void*, int64_t n) {
    if (n == 0)
        WriteLine(CSS_LOG_DETAIL, "%s: error - write returned %ld", tag, static_cast<long>(n));
    else
        WriteLine(CSS_LOG_DETAIL, "%s: wrote %ld (0x%lx) %s", tag, static_cast<long>(n),
                  static_cast<unsigned long>(n), css_bytes(n));
}

void ClientSyncStreamBase::WriteRequestingBytes(const char* tag, const void*, int64_t n) {
    WriteLine(CSS_LOG_DETAIL, "%s: request for %ld (0x%lx) %s", tag, static_cast<long>(n),
              static_cast<unsigned long>(n), css_bytes(n));
}

void ClientSyncStreamBase::WriteReadBytes(const char* tag, const void* buffer, int64_t n, int64_t requested) {
    if (!log_) return;
    // Held for the same reason as in WriteWritingBytes: the count and the bytes belong together in
    // the log.
    log_->AcquireLock();
    if (n == 0 || n == -1)
        WriteLine(CSS_LOG_DETAIL, "%s: error - read returned %ld", tag, static_cast<long>(n));
    else if (requested)
        WriteLine(CSS_LOG_DETAIL, "%s: read %ld (0x%lx) %s (of %ld)", tag, static_cast<long>(n),
                  static_cast<unsigned long>(n), css_bytes(n), static_cast<long>(requested));
    else
        WriteLine(CSS_LOG_DETAIL, "%s: read %ld (0x%lx) %s", tag, static_cast<long>(n),
                  static_cast<unsigned long>(n), css_bytes(n));
    if (n > 0) WriteDump(buffer, n);
    log_->ReleaseLock();
}

// Layers return this directly when they are called while their own call to the layer below is
// still running. The -1 fits both reads and writes, and an error that was already set is kept.
int64_t ClientSyncStreamBase::Reentered(const char* what) {
    WriteLine(CSS_LOG_ERROR, "%s", what);
    error_->Set(CSS_ERR_INTERNAL, 0, static_cast<int64_t>(CSS_INTERNAL_REENTERED));
    return -1;
}

// ---- Resume records and converters -----------------------------------------------------------------

namespace {
// ASCII's unit and record separators: the first stands between the fields of a record, the second
// ends it. Values are written unescaped, so they must not contain either byte.
const char kUnit = 0x1F;
const char kRecord = 0x1E;
void put(ol_outstream* out, const char* text) {
    out->writeb(text, strlen(text));
}
}  // namespace

// Writes name, value1 and value2 with separators between them. A null value1 drops value2 as well,
// since a second field without the first would be read in the wrong place.
void CSSOutRecord(ol_outstream* out, const char* name, const char* value1, const char* value2) {
    put(out, name);
    if (value1) {
        out->writeb(&kUnit, 1);
        put(out, value1);
        if (value2) {
            out->writeb(&kUnit, 1);
            put(out, value2);
        }
    }
    out->writeb(&kRecord, 1);
}

// Unlike a null value in the middle of a list, a null here leaves no empty field: the number
// follows the name directly, so the reader must know which form a record has.
void CSSOutRecord(ol_outstream* out, const char* name, const char* value, uint32_t number) {
    put(out, name);
    if (value) {
        out->writeb(&kUnit, 1);
        put(out, value);
    }
    char digits[16];
    snprintf(digits, sizeof digits, "%u", number);
    out->writeb(&kUnit, 1);
    put(out, digits);
    out->writeb(&kRecord, 1);
}

// Leaves the record open after a trailing unit separator; the caller writes the last field and the
// record separator.
void CSSOutBeginRecord(ol_outstream* out, const char* name, const char* value) {
    put(out, name);
    out->writeb(&kUnit, 1);
    if (value) {
        put(out, value);
        out->writeb(&kUnit, 1);
    }
}

// Reads leading digits only: "12ab" gives 12, while null, "" and "-5" give 0. There is no overflow
// check, so values wrap at 32 bits and "4294967296" gives 0.
uint32_t SSConvertAzToUL(const char* text) {
    uint32_t value = 0;
    for (; text && *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    return value;
}

// The buffer needs width + 1 bytes after width is brought into 1 to 8, so even width 0 writes two.
// Higher digits that do not fit are dropped: 0x2a at width 4 gives "002a", and 0x1234 at width 2
// gives "34".
void SSConvertUint32ToZeroPaddedHexString(char* buffer, unsigned width, uint32_t value) {
    static const char kDigits[] = "0123456789abcdef";
    if (width < 1) width = 1;
    if (width > 8) width = 8;
    // Digits are taken from the low end and placed from the right, which pads with zeros on its
    // own.
    for (unsigned i = 0; i < width; ++i) buffer[width - 1 - i] = kDigits[(value >> (4 * i)) & 0xF];
    buffer[width] = '\0';
}

// Needs 2 * n + 1 bytes in the buffer, which must not overlap the input. With n of 0 just the
// terminator is written.
void SSConvertBytesToHexString(char* buffer, const void* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first, so 0x4f becomes "4f".
        buffer[2 * i] = kDigits[b[i] >> 4];
        buffer[2 * i + 1] = kDigits[b[i] & 0xF];
    }
    buffer[2 * n] = '\0';
}
