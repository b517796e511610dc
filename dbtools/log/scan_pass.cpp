/*
 * Turns what a log scan sees into text: the listing line of an entry, a message that carries one
 * or two log positions, and a dump of captured entry bytes. Each function takes the position
 * format, the callbacks and the quiet flag from the caller's a_readlog_info and builds its text in
 * a local buffer or string, so nothing is kept here between calls. The listing line goes back to
 * the caller's buffer, while the other two hand their text to a message callback. log_show_pos
 * also sets the last message number as a side effect.
 */
#include "dbtools/log/scan_pass.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dbtools/log/log_messages.h"
#include "dbtools/log/redo_pos.h"
#include "frame/messages.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_string.h"

// The index is the operation number, so a name may be neither moved nor dropped. "Text" stands at
// both 4 and 13 because two numbers share that name.
const char* const Operation_Array[62] = {
    "Define_Table",
    "Insert",
    "Update",
    "Delete",
    "Text",
    "Undo",
    "Commit",
    "Rollback",
    "Connect",
    "Release",
    "Startup",
    "Shutdown",
    "Checkpoint",
    "Text",
    "Update_All_Cols",
    "Trigger_Begin",
    "Trigger_End",
    "Adjust_Undo",
    "Filter_User",
    "Call_Begin",
    "Call_End",
    "Begin_Transaction",
    "Marker",
    "Replicate_Table",
    "Define_Proc",
    "Subscription",
    "Pass_Sub",
    "Conflict",
    "Unfiltered_Update",
    "Resolve_Begin",
    "Resolve_End",
    "Remote",
    "Move",
    "Commit_With_KX",
    "Ext_DDL_Begin",
    "Ext_DDL_End",
    "Ext_Text_DDL",
    "Define_Class",
    "Install_Class",
    "NOP",
    "Replay",
    "Audit",
    "Synchronization",
    "MTS_Prepare",
    "MTS_Forget",
    "Generic_OP",
    "MTS_Begin_Transaction",
    "User",
    "Startup_After_Rn",
    "Cont_Trans",
    "Start_Checkpoint",
    "Finish_Checkpoint",
    "Begin_Load_Table",
    "End_Load_Table",
    "Begin_Refresh_Matview",
    "End_Refresh_Matview",
    "Sync_script_vers",
    "Set_Seq_Val",
    "Update_WideTable",
    "Unfiltered_Update_WideTable",
    "Upgrade_Database",
    "Autocommit_DDL",
};

namespace {

void position_text(const a_readlog_info* info, uint64_t pos, char* out, size_t size) {
    if (pos == ~0ull) {
        if (OSLangString.GetString(kMsgLogNoPosition, out, size) == 0) out[0] = 0;
        return;
    }
    RedoPosCustomString(pos, out, size, &info->pos_format);
}

// Delivers the text with the message's number as the last message number.
// The argument is the text itself.
void show_numbered(a_message_callback cb, unsigned id, ...) {
    // The text is the argument of a fixed pattern, so a percent sign inside it is not read as a
    // placeholder.
    va_list args;
    va_start(args, id);
    MessageArgListId(cb, id, "%1!s!", args);
    va_end(args);
}

}  // namespace

size_t LogListingLine(const a_readlog_info* info, uint64_t start, uint32_t op, uint32_t length,
                      int32_t connection, uint32_t table, char* line, size_t size) {
    char offset[23];
    RedoPosCustomString(start, offset, sizeof offset, &info->pos_format);
    const char* name = op < 62 ? Operation_Array[op] : "?";
    size_t width = strlen(offset) + strlen(name);
    // Tabs keep the length column in place for short names; long ones push it out with blanks.
    char s1 = ' ', s2 = ' ';
    // With a 10-character offset, "Text" gives 14 and gets two tabs, "Insert" gives 16 and gets a
    // blank and a tab, "Autocommit_DDL" gives 24 and gets two blanks. A third separator, a tab,
    // follows in each case.
    if (width <= 14)
        s1 = s2 = '\t';
    else if (width <= 21)
        s2 = '\t';
    char text[200];
    int n = snprintf(text, sizeof text, "%s %s%c%c%c%4u %3d %3u", offset, name, s1, s2, '\t', length,
                     connection, table);
    if (n < 0) n = 0;
    if (size == 0) return 0;
    // snprintf returns the length the full text would have had, so it is cut first to what the
    // buffer holds and then to the caller's size less the terminator.
    size_t copy = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    if (copy >= size) copy = size - 1;
    memcpy(line, text, copy);
    line[copy] = 0;
    return copy;
}

void log_show_pos(a_readlog_info* info, uint32_t to_error, uint32_t message, uint64_t a, uint64_t b) {
    char ta[51], tb[51];
    position_text(info, a, ta, sizeof ta);
    char text[200];
    if (b == ~0ull) {
        OSLangString.FormatMiscLangStr(message, text, sizeof text, ta);
    } else {
        // The text of b goes in before the text of a, so the message's first placeholder shows b.
        position_text(info, b, tb, sizeof tb);
        OSLangString.FormatMiscLangStr(message, text, sizeof text, tb, ta);
    }
    SetLastMessageId(message);
    if (to_error)
        show_numbered(info->errorrtn, message, text);
    else if (!info->quiet)
        show_numbered(info->msgrtn, message, text);
}

void log_dump_bytes(a_readlog_info* info, const uint8_t* bytes, uint32_t count, uint32_t dump_length,
                    uint64_t entry_length, uint32_t hex) {
    if (count == 0 || info->quiet) return;
    if (count > dump_length) count = dump_length;
    UTString text(hex ? "Hex:  " : "Char: ");
    static const char digits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        // The cell starts as " . ", which is what a byte that is no letter keeps in the letter
        // form.
        char cell[4] = {' ', '.', ' ', 0};
        if (hex) {
            cell[0] = digits[b >> 4], cell[1] = digits[b & 15], cell[2] = ' ';
        } else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            cell[1] = static_cast<char>(b);
        }
        text += cell;
    }
    // An entry exactly dump_length bytes long gets the dots too, since the test is not a strict
    // one.
    if (entry_length >= dump_length) text += " ...";
    Message(info->msgrtn, "%1!s!", text.text());
}
