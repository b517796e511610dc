/*
 * Passes printf-style lines and hex or text dumps down a chain of logs to a file sink, which
 * redacts and writes them. The base class hands a call to its target; a context first drops levels
 * outside its filter and links its own text in front of the caller's chain, so the text of the
 * context nearest the sink comes first in the line. The sink must be opened before it can write.
 * It redacts text in its own buffers before the stream sees it, and after one failed write it
 * stays silent for the rest of its life.
 */
#include "utils/os/ut_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "kxversion.h"
#include "utils/os/posix_io.h"
#include "utils/text/ascii.h"
#include "utils/text/secret_text.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

// Two steps are needed: the outer macro lets its argument expand to the number before the inner
// one quotes it. KX_STR2 alone would give the name of the version macro.
#define KX_STR2(x) #x
#define KX_STR(x) KX_STR2(x)

namespace {

// Stack space for one date, context text or message. A longer one is cut to 1023 characters plus
// the null, without an error.
constexpr size_t kPiece = 1024;

}  // namespace

void UTLogRedactSecrets(char* data, size_t length) {
    SecretMaskInPlace(data, length);
}

// ---- UTLog --------------------------------------------------------------------------------------

int UTLog::WriteLineVA(unsigned level, const char* format, va_list args, _utlog_context_info* context,
                       uint32_t time) {
    // 0 means the line was lost for want of a target; a context that filters a line out returns 1.
    return target_ ? target_->WriteLineVA(level, format, args, context, time) : 0;
}

int UTLog::WriteLineWithPrefix(const char* prefix, unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = WriteLineVAWithPrefix(prefix, level, format, args);
    va_end(args);
    return rc;
}

int UTLog::WriteLineVAWithPrefix(const char* prefix, unsigned level, const char* format, va_list args) {
    // Without a prefix no node is made, so the line gets no leading blank.
    if (!prefix) return WriteLineVA(level, format, args, nullptr, 0);
    // The prefix travels as a chain of one node, so the sink redacts it and sets a blank after it
    // just as for a context's text. The node dies with this call.
    _utlog_context_info node{prefix, nullptr};
    return WriteLineVA(level, format, args, &node, 0);
}

int UTLog::WriteHex(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                    uint32_t time) {
    return target_ ? target_->WriteHex(level, data, length, context, time) : 0;
}

int UTLog::WriteASCII(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                      uint32_t time) {
    return target_ ? target_->WriteASCII(level, data, length, context, time) : 0;
}

int UTLog::AcquireLock() {
    return target_ ? target_->AcquireLock() : 0;
}

int UTLog::ReleaseLock() {
    return target_ ? target_->ReleaseLock() : 0;
}

// Not virtual itself, but it goes through the virtual WriteLineVA, so a derived log's filter and
// output still apply.
int UTLog::WriteLine(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = WriteLineVA(level, format, args, nullptr, 0);
    va_end(args);
    return rc;
}

int UTLog::WriteLogHeader(const char* prefix, unsigned level) {
    char version[64];
    snprintf(version, sizeof version, "%s.%s.%s.%s Linux x64", KX_STR(KX_VERSION_MAJOR),
             KX_STR(KX_VERSION_MINOR), KX_STR(KX_VERSION_PATCH), KX_STR(KX_VERSION_BUILD));
    // Prefix and version go in as arguments, never as the format, so a percent sign in the prefix
    // prints as it stands.
    if (prefix) return WriteLine(level, "%s %s", prefix, version);
    return WriteLine(level, "%s", version);
}

uint32_t UTLog::getCurrentTime() {
    return static_cast<uint32_t>(::time(nullptr));
}

// ---- UTLogContext -------------------------------------------------------------------------------

UTLogContext::UTLogContext(UTLog* target, const char* text, uint32_t filter)
    : UTLog(target), filter_(filter) {
    // text_ is already null from its member initialiser when SetContextString releases the old
    // text.
    SetContextString(text);
}

UTLogContext::~UTLogContext() {
    ut_free(text_);
}

void UTLogContext::SetFilter(uint32_t filter) {
    filter_ = filter;
}

// The old copy is released before the new one is made, so text must not be the pointer
// context_string() returned.
void UTLogContext::SetContextString(const char* text) {
    ut_free(text_);
    text_ = text ? ut_strdup(text) : nullptr;
}

// Every form passes on the same way: dropped when filtered out, with this context's text in
// front of the caller's chain when it has one.
template <typename Write>
int UTLogContext::forward(unsigned level, _utlog_context_info* context, Write write) {
    // Tested before the filter: a context without a target returns 0 even for a level it would
    // have dropped.
    if (!target_) return 0;
    // With filter 3 (bits 1 and 2) a level of 4 gives 4 & 3 = 0: nothing is written and the caller
    // sees success.
    if ((level & filter_) == 0) return 1;
    if (!text_) return write(context);
    _utlog_context_info node{text_, context};
    return write(&node);
}

int UTLogContext::WriteLineVA(unsigned level, const char* format, va_list args, _utlog_context_info* context,
                              uint32_t time) {
    return forward(level, context, [&](_utlog_context_info* chain) {
        return target_->WriteLineVA(level, format, args, chain, time);
    });
}

int UTLogContext::WriteHex(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                           uint32_t time) {
    return forward(level, context, [&](_utlog_context_info* chain) {
        return target_->WriteHex(level, data, length, chain, time);
    });
}

int UTLogContext::WriteASCII(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                             uint32_t time) {
    return forward(level, context, [&](_utlog_context_info* chain) {
        return target_->WriteASCII(level, data, length, chain, time);
    });
}

// n = 2 gives (1 << 2) - 1 = 3, which lets levels 1 and 2 through. From 6 on the result stays 63,
// which also keeps the shift within the width of the type.
uint32_t UTLogContext::GetDefaultFilterFromLevel(unsigned n) {
    return n >= 6 ? 63 : (1u << n) - 1;
}

// Undoes GetDefaultFilterFromLevel for 0 to 6. 0x15 has bits 1, 3 and 5 set and gives 5; 0xc0 lies
// wholly above the six bits and gives 0.
unsigned UTLogContext::GetDefaultLevelFromFilter(uint32_t mask) {
    for (unsigned bit = 6; bit > 0; --bit) {
        if (mask & (1u << (bit - 1))) return bit;
    }
    return 0;
}

// ---- UTLogFile ----------------------------------------------------------------------------------

UTLogFile::UTLogFile() : redactor_(UTLogRedactSecrets) {}

UTLogFile::~UTLogFile() {
    Close();
}

// redactor_ is never null, so the writers call it without a test.
void UTLogFile::SetRedactor(a_log_redactor redactor) {
    redactor_ = redactor ? redactor : UTLogRedactSecrets;
}

int UTLogFile::Open(const char* path, int append) {
    // Neither path nor append is looked at while a stream is open; changing files takes a Close
    // first.
    if (stream_) return 1;
    if (!path) return 0;
    // Traffic logs may hold what peers sent: new files are private.
    int fd = _posix_open(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return 0;
    stream_ = fdopen(fd, append ? "a" : "w");
    // A failed fdopen leaves the descriptor with us; after success fclose closes it along with the
    // stream.
    if (!stream_) {
        _posix_close(fd);
        return 0;
    }
    fseek(stream_, 0, SEEK_END);
    return 1;
}

int UTLogFile::Close() {
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
    return 1;
}

// The test keeps the index inside the two elements of options_.
int UTLogFile::SetOption(int option, uint32_t value) {
    if (option != 0 && option != 1) return 0;
    options_[option] = value;
    return 1;
}

int UTLogFile::SetBoolOption(int option, bool flag) {
    return SetOption(option, flag ? 1 : 0);
}

uint32_t UTLogFile::GetOption(int option) {
    return option == 0 || option == 1 ? options_[option] : 0;
}

bool UTLogFile::GetBoolOption(int option) {
    return GetOption(option) != 0;
}

// Failure sticks: once healthy_ is 0 later pieces are skipped, so callers may ignore this result
// and take the one from end_line.
int UTLogFile::raw_write(const char* bytes, size_t n) {
    if (!healthy_ || !stream_) return 0;
    if (n && fwrite(bytes, 1, n, stream_) != n) healthy_ = 0;
    return healthy_;
}

int UTLogFile::end_line() {
    raw_write("\n", 1);
    // Flushing each line brings out errors that buffering hides: on a full device fwrite may
    // succeed and the flush fail.
    if (healthy_ && stream_ && fflush(stream_) != 0) healthy_ = 0;
    return healthy_;
}

int UTLogFile::WriteLineVA(unsigned, const char* format, va_list args, _utlog_context_info* context,
                           uint32_t time) {
    if (!stream_) return 0;
    char piece[kPiece];
    if (options_[0]) {
        // A time of 0 stands for now.
        time_t t = time ? static_cast<time_t>(time) : ::time(nullptr);
        struct tm tm {};
        localtime_r(&t, &tm);
        // tm_mon counts from 0 and tm_year from 1900, so 11 and 126 print as 12 and 2026.
        snprintf(piece, sizeof piece, "%02d/%02d/%04d %02d:%02d:%02d. ", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        raw_write(piece, strlen(piece));
    }
    for (_utlog_context_info* c = context; c; c = c->next) {
        snprintf(piece, sizeof piece, "%s ", c->text ? c->text : "");
        redactor_(piece, strlen(piece));
        raw_write(piece, strlen(piece));
    }
    va_list copy;
    // Formatting uses up a va_list; the copy leaves the caller's own unread.
    va_copy(copy, args);
    vsnprintf(piece, sizeof piece, format ? format : "", copy);
    va_end(copy);
    // strlen counts what fitted, whereas vsnprintf's result would count the cut part too. It stays
    // valid after redaction, which keeps the length.
    size_t n = strlen(piece);
    redactor_(piece, n);
    raw_write(piece, n);
    cfg_wipe(piece, sizeof piece);
    return end_line();
}

// A dump writes a redacted copy of the data: the caller's bytes are never changed.
template <typename Rows>
int UTLogFile::dump(const void* data, size_t length, Rows rows) {
    if (!stream_) return 0;
    if (length == 0 || !data) return healthy_;
    char* copy = static_cast<char*>(ut_malloc(length));
    if (!copy) return 0;
    memcpy(copy, data, length);
    redactor_(copy, length);
    rows(copy);
    cfg_wipe(copy, length);
    ut_free(copy);
    return healthy_;
}

int UTLogFile::WriteHex(unsigned, const void* data, size_t length, _utlog_context_info*, uint32_t) {
    return dump(data, length, [&](const char* copy) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(copy);
        for (size_t row = 0; row < length && healthy_; row += 16) {
            // A full row takes 11 characters of offset, 48 of hex, 1 blank and 16 of text: 76 in
            // all.
            char line[128];
            size_t p = static_cast<size_t>(
                snprintf(line, sizeof line, "    %04x:  ", static_cast<unsigned>(row % 0x10000)));
            for (size_t i = 0; i < 16; ++i) {
                if (row + i < length) {
                    p += static_cast<size_t>(snprintf(line + p, sizeof line - p, "%02x ", bytes[row + i]));
                } else {
                    // Blanks for missing bytes keep the text column in line: a last row of 4 bytes
                    // gets 12 * 3 = 36.
                    memcpy(line + p, "   ", 3);
                    p += 3;
                }
            }
            line[p++] = ' ';
            for (size_t i = 0; i < 16 && row + i < length; ++i) {
                unsigned char b = bytes[row + i];
                line[p++] = b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.';
            }
            raw_write(line, p);
            end_line();
        }
    });
}

int UTLogFile::WriteASCII(unsigned, const void* data, size_t length, _utlog_context_info*, uint32_t) {
    return dump(data, length, [&](const char* copy) {
        size_t start = 0;
        while (start < length && healthy_) {
            size_t stop = start;
            while (stop < length && copy[stop] != '\n' && copy[stop] != '\r') ++stop;
            char head[32];
            snprintf(head, sizeof head, "    %04x:  ", static_cast<unsigned>(start % 0x10000));
            raw_write(head, strlen(head));
            raw_write(copy + start, stop - start);
            end_line();
            // CR LF counts as one break. In "a\r\nb" the first line stops at 1, this moves stop to
            // 2, and the next line starts at 3. A break at the very end adds no empty line.
            if (stop < length && copy[stop] == '\r' && stop + 1 < length && copy[stop + 1] == '\n') ++stop;
            start = stop + 1;
        }
    });
}
