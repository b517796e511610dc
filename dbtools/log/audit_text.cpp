/*
 * Turns one audit record of a log into a line of text made of a time, an optional bracketed prefix
 * and a message. LogAuditText reads and checks the fixed fields, then lets the subtype decide
 * which fields follow, what goes into the prefix and how the record is numbered. Numbers come from
 * take_number, whose state is shared by the process and lasts until LogAuditResetNumbering clears
 * it.
 */
#include "dbtools/log/audit_text.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_messages.h"
#include "frame/messages.h"
#include "utils/containers/expand_array.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_string.h"
#include "utils/time/date_format.h"
#include "utils/time/jdate.h"

namespace {

// Numbers tie the records of one statement or connection together across every scan of the
// process; scans in several threads share them, so they are kept under a lock.
struct AuditNumbering {
    std::mutex lock;
    // The number handed out most recently. The first one is 1, as it is incremented before use.
    uint64_t last = 0;
    bool after_failed_connection = false;
    // Numbers of records still waiting for their closing record, innermost on top. Created by the
    // first Push.
    ExpandingStack* open = nullptr;
};

// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
AuditNumbering& numbering() {
    static AuditNumbering n;
    return n;
}

// Push takes a new number and keeps it, and Pop gives back the one kept last. If a statement gets
// 7 and a nested one 8, the first closing record gets 8 and the next gets 7.
enum class Number { New, Previous, Push, Pop };

uint64_t take_number(Number how, bool failed_connection) {
    AuditNumbering& n = numbering();
    std::lock_guard<std::mutex> hold(n.lock);
    uint64_t number = 0;
    switch (how) {
        case Number::Previous:
            // A text record right after a failed connection shares its number: after failure 12 it
            // is also 12, otherwise 13.
            number = n.after_failed_connection ? n.last : ++n.last;
            break;
        case Number::New:
            number = ++n.last;
            break;
        case Number::Push:
            number = ++n.last;
            if (n.open == nullptr) n.open = new (std::nothrow) ExpandingStack(5);
            // A number that cannot be kept only leaves its closing record unnumbered.
            if (n.open != nullptr) n.open->push(reinterpret_cast<void*>(static_cast<uintptr_t>(number)));
            break;
        case Number::Pop:
            // The number stays 0 when no stack exists.
            if (n.open != nullptr) number = reinterpret_cast<uintptr_t>(n.open->pop());
            break;
    }
    // Overwritten on every call, so a failed connection affects just the next numbered record.
    n.after_failed_connection = failed_connection;
    return number;
}

// A text field: a 2-byte length and that many bytes.
UTString read_text(a_readlog_info* info) {
    uint16_t length = RL_ReadShort(info);
    UTString text;
    if (length == 0) {
        text = "";
        return text;
    }
    if (!text.resize(length, 0)) _log_suicide(LOG_EXIT_NO_MEMORY);
    // The bytes go straight into the string's own buffer, so the resize must come first.
    RL_Read(info, const_cast<char*>(text.text()), length);
    return text;
}

// Gives the formatter a usable string when text() is null. The pointer is good only as long as the
// string it came from.
const char* cs(const UTString& s) {
    return s.text() ? s.text() : "";
}

// The arguments are variadic, so strings must be passed as char pointers, through cs. The
// formatter is told of 256 bytes of room; the texts of subtypes 0 and 3 go through append_lines
// instead, which has no such bound.
UTString message(unsigned id, ...) {
    char buffer[256];
    va_list args;
    va_start(args, id);
    OSLangString.VFormatMiscLangStr(id, buffer, sizeof buffer, args);
    va_end(args);
    return UTString(buffer);
}

// Every line feed of a text is followed by the comment lead of the lines that follow.
void append_lines(UTString& out, const UTString& text) {
    const char* p = cs(text);
    // Runs by length, not to a terminating zero. "a\nb" becomes "a\n--  b"; the first line gets no
    // lead here.
    for (uint64_t i = 0; i < text.length(); ++i) {
        out += p[i];
        if (p[i] == '\n') out += "--  ";
    }
}

void bad_record(a_readlog_info* info) {
    MessageByID(info->errorrtn, kMsgLogPageId);
    _log_suicide(LOG_EXIT_CORRUPT);
}

}  // namespace

// Each read moves the reader on, so the order of the reads is the record layout and must not
// change. The output is assigned at the very end, and a rejected record leaves it untouched.
void LogAuditText(a_readlog_info* info, UTString* out) {
    datetime when = {};
    when.year = RL_ReadShort(info);
    uint8_t month = RL_ReadChar(info);
    when.day = RL_ReadChar(info);
    when.hour = RL_ReadChar(info);
    when.minute = RL_ReadChar(info);
    when.second = RL_ReadChar(info);
    // Clearing the top bit keeps the signed value from being negative.
    when.fraction = static_cast<int32_t>(RL_ReadLong(info) & 0x7FFFFFFF);
    uint16_t subtype = RL_ReadShort(info);
    // The record counts months from 1 and datetime from 0, so 12 becomes 11. A stored 0 would wrap
    // to 255, which is why the check below also tests the raw month.
    when.month = static_cast<uint8_t>(month - 1);
    // The time format may name the month, so a month outside the year is damage, not a name.
    if (month < 1 || month > 12 || validDatetime(&when, 0) == 0 || subtype > 11 ||
        (subtype == 11 && !(info->active->flags & LOGHDR_NEW_CHECKPOINTS))) {
        bad_record(info);
        return;
    }

    Number how = Number::New;
    bool failed_connection = false;
    // Subtype 7 fills all four places, so a case that needs a fifth must enlarge the array.
    UTString extra[4];
    unsigned extras = 0;
    UTString body;
    const auto flag_char = [](uint8_t f) { return f ? "1" : "0"; };

    switch (subtype) {
        case 0: {
            UTString text = read_text(info);
            how = Number::Previous;
            append_lines(body, text);
            break;
        }
        case 1: {
            uint8_t f = RL_ReadChar(info);
            extra[extras++] = flag_char(f);
            body = message(f ? kMsgAuditOn : kMsgAuditOff);
            break;
        }
        case 2:
        case 8: {
            UTString text = read_text(info);
            // The number is kept for the record that later closes this one.
            how = Number::Push;
            extra[extras++] = text;
            body = message(subtype == 2 ? kMsgAuditStatement : kMsgAuditCall, cs(text));
            break;
        }
        case 3: {
            UTString text = read_text(info);
            how = Number::Push;
            body = message(kMsgAuditStatementText);
            // The text starts on a line of its own, whose lead must be added here because
            // append_lines leads only the lines after a line feed.
            body += "\n--  ";
            append_lines(body, text);
            break;
        }
        case 4: {
            uint8_t f = RL_ReadChar(info);
            // Closes whichever record was opened last; the record itself carries no reference to
            // it.
            how = Number::Pop;
            extra[extras++] = flag_char(f);
            body = message(f ? kMsgAuditDone : kMsgAuditFailed);
            break;
        }
        case 5: {
            uint8_t f = RL_ReadChar(info);
            // Declarators in one declaration are initialized from left to right, so the texts are
            // read in stored order. Arguments of a single function call would not have that
            // guarantee.
            UTString t1 = read_text(info), t2 = read_text(info), t3 = read_text(info);
            UTString result = message(f ? kMsgAuditGranted : kMsgAuditDenied);
            extra[extras++] = t1;
            if (t2.length() && t3.length()) {
                // With t2 "a" and t3 "b" the prefix shows a.b, and with t2 alone it shows a. A t3
                // without t2 is left out of both prefix and message.
                extra[extras++] = t2 + "." + t3;
                body = message(kMsgAuditObject3, cs(t1), cs(t2), cs(t3), cs(result));
            } else if (t2.length()) {
                extra[extras++] = t2;
                body = message(kMsgAuditObject2, cs(t1), cs(t2), cs(result));
            } else {
                // An empty place holder keeps the flag in third position for all three forms.
                extra[extras++] = "";
                body = message(kMsgAuditObject1, cs(t1), cs(result));
            }
            extra[extras++] = flag_char(f);
            break;
        }
        case 6: {
            uint8_t f = RL_ReadChar(info);
            UTString text = read_text(info);
            UTString result = message(f ? kMsgAuditYes : kMsgAuditNo);
            extra[extras++] = text;
            extra[extras++] = flag_char(f);
            body = message(kMsgAuditAuthority, cs(text), cs(result));
            break;
        }
        case 7: {
            uint8_t f = RL_ReadChar(info);
            UTString t1 = read_text(info), t2 = read_text(info), t3 = read_text(info);
            // Replaced before use, so the prefix and the message show the same substitutes.
            if (t3.length() == 0) t3 = "unknown";
            if (t2.length() == 0) t2 = message(kMsgAuditNoUser);
            extra[extras++] = f ? t1 : UTString("");
            extra[extras++] = t3;
            extra[extras++] = t2;
            extra[extras++] = flag_char(f);
            if (f) {
                body = message(kMsgAuditConnect, cs(t1), cs(t2), cs(t3));
            } else {
                body = message(kMsgAuditConnectFailed, cs(t2), cs(t3));
                // Lets a text record that comes next take this record's number.
                failed_connection = true;
            }
            break;
        }
        case 9: {
            uint8_t f = RL_ReadChar(info);
            UTString text = read_text(info);
            // One subtype serves both ends, and the flag decides whether a number is kept or taken
            // back.
            how = f ? Number::Push : Number::Pop;
            extra[extras++] = text;
            // The prefix marks a beginning with 0 and an end with 1.
            extra[extras++] = f ? "0" : "1";
            body = message(f ? kMsgAuditBegin : kMsgAuditEnd, cs(text));
            break;
        }
        case 10: {
            UTString text = read_text(info);
            extra[extras++] = text;
            body = message(kMsgAuditNote, cs(text));
            break;
        }
        // Only 11 arrives here, since larger subtypes were rejected above.
        default: {  // 11
            UTString t1 = read_text(info), t2 = read_text(info);
            how = Number::Push;
            extra[extras++] = t1;
            extra[extras++] = t2;
            body = message(kMsgAuditEvent, cs(t1), cs(t2));
            break;
        }
    }

    char format[256];
    if (OSLangString.GetString(kMsgAuditTimeFormat, format, sizeof format) == 0) format[0] = 0;
    char time[255];
    // One byte is held back so that the terminator written at time[n] has room.
    size_t n = timetostring_ex(&when, time, sizeof time - 1, format, nullptr, nullptr, 0);
    time[n] = 0;

    UTString line(time);
    line += ' ';
    if (info->flags & SCAN_NUMBER_AUDIT) {
        // Taken only when the scan asks for numbers, so other scans leave the shared sequence
        // alone. A granted subtype 5 record numbered 9 with texts S, a and b gives "[9,5,S,a.b,1]
        // ".
        uint64_t number = take_number(how, failed_connection);
        line += '[';
        line += number;
        line += ',';
        line += static_cast<uint32_t>(subtype);
        for (unsigned i = 0; i < extras; ++i) {
            line += ',';
            line += extra[i];
        }
        line += "] ";
    }
    line += body;
    *out = line;
}

// The next number is 1 again. Records still open are forgotten, so a closing record gets 0 until
// something new is pushed.
void LogAuditResetNumbering() {
    AuditNumbering& n = numbering();
    std::lock_guard<std::mutex> hold(n.lock);
    n.last = 0;
    n.after_failed_connection = false;
    delete n.open;
    // take_number creates a stack only when this is null, so it must not keep the deleted one.
    n.open = nullptr;
}
