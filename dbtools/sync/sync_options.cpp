/*
 * Gathers option texts from several sources, merges them into one key=value string, parses that
 * into a table of row values and turns the table, together with the command's switches, into
 * settings. ParseDbsyncOptions comes first and fills the a_string_parms; SetDbsyncOptions then
 * reads it by row number. The password settings are borrowed pointers into the parsed values or
 * the command, so both must outlive the settings. Texts stay in the database's character set until
 * they are shown or used as a directory, when they are translated.
 */
#include "dbtools/sync/sync_options.h"

#include <cstring>

#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/value_parse.h"
#include "utils/os/ut_log.h"
#include "utils/text/option_words.h"
#include "utils/text/secret_text.h"
#include "utils/ut_alloc.h"

namespace {

// The note after each number lists the arguments passed with that message, so a number and the
// arguments at its call must change together.
enum : unsigned {
    kMsgShowPubOptions = 9849,       // (s) publication
    kMsgShowUserOptions = 9850,      // (s) remote user
    kMsgShowSubOptions = 19887,      // (s) subscription
    kMsgOptionText = 25720,          // (s) a piece of text
    kMsgNoMemory = 25732,            // (u) bytes
    kMsgBadOptionValue = 25735,      // (s) value
    kMsgBadOptions = 8977,           // ()
    kMsgMemoryOption = 18431,        // (s,s,s) switches
    kMsgBadLockMode = 13742,         // (s) value
    kMsgSiteScriptName = 11344,      // ()
    kMsgDownloadBufferSize = 18685,  // (s,s,s)
    kMsgContinueUploadOnly = 13849,  // ()
    kMsgContinueAck = 14132,         // ()
    kMsgReadSizeCut = 13845,         // (u) the size used
};

// An absent row reads as no, so a setting that is on by default must test value() first. The row
// is not checked against the count here or in value(); the caller must pass a table with enough
// rows.
bool yes(const a_string_parms* ext, unsigned row) {
    return ProcessYesOrNo(ext->values[row]) == 1;
}
const char* value(const a_string_parms* ext, unsigned row) {
    return ext->values[row];
}

// A metadata text, shown in the operating system's set in pieces after its heading.
void show_text(unsigned heading_number, unsigned heading_msg, const char* name, unsigned piece_number,
               const char* text) {
    // An absent or empty text prints nothing at all, not even its heading.
    if (!text || !*text) return;
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    char* os_name = t->DBToOSCharsetAlloc(name ? name : "", 0);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, heading_number, heading_msg, os_name ? os_name : "");
    ut_free(os_name);
    char* os_text = t->DBToOSCharsetAlloc(text, 0);
    if (!os_text) return;
    // Passwords among the options are never shown.
    SecretMaskInPlace(os_text, strlen(os_text));
    // Measured again after masking, so the pieces follow the masked text. With the eight leading
    // spaces a full line holds 255 characters; a text of 303 gives pieces of 247 and 56.
    const size_t n = strlen(os_text);
    constexpr size_t kPiece = 247;
    for (size_t at = 0; at < n; at += kPiece) {
        std::string line(8, ' ');
        line.append(os_text + at, n - at < kPiece ? n - at : kPiece);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, piece_number, kMsgOptionText, line.c_str());
    }
    ut_free(os_text);
}

// An absent or empty text adds nothing, so no stray semicolon appears. A text that already ends
// with one does not get a second.
void add_text(std::string& out, const char* text, bool terminate) {
    if (!text || !*text) return;
    out += text;
    if (terminate && out.back() != ';') out += ';';
}

// key='value'; with quotes doubled, so a value cannot end its item early.
void add_item(std::string& out, const char* key, const char* value) {
    out += key;
    out += "='";
    // The value must not be null, which add_server_info checks before calling. For ADR the value
    // a'b gives ADR='a''b'; in the merged text.
    for (const char* p = value; *p; ++p) {
        if (*p == '\'') out += '\'';
        out += *p;
    }
    out += "';";
}

// Called once per level, just before the text of the same source, so the address and the type can
// land in different places. An item of level 0 matches no call and is left out.
void add_server_info(std::string& out, uint32_t level, const ServerConnectInfo& info) {
    if (info.address && info.address_level == level) add_item(out, "ADR", info.address);
    if (info.type && info.type_level == level) add_item(out, "CTP", info.type);
}

// Falls back to the untranslated text when the translator returns null. The text itself must not
// be null, because the fallback builds a string from it.
std::string to_os(const char* text) {
    char* made = SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(text, 0);
    std::string out = made ? made : text;
    ut_free(made);
    return out;
}

// A size or count: the fallback when absent; false, said when asked, when it is no such value.
bool memory_value(const a_string_parms* ext, unsigned row, uint32_t fallback, uint32_t* out, bool say) {
    const char* v = value(ext, row);
    if (!v) {
        *out = fallback;
        return true;
    }
    if (ParseMemoryValue(v, out)) return true;
    if (say) SyncError::GeneralErrorMsg(kMsgBadOptionValue, 1421, to_os(v).c_str());
    return false;
}

// Can only add a bit: a "no" in the options does not clear what the command's switches have set.
void set_flag_if_yes(const a_string_parms* ext, unsigned row, VerbosityInfo bit, VerbosityInfo* verbosity) {
    if (!(*verbosity & bit) && yes(ext, row)) *verbosity |= bit;
}

}  // namespace

VerbosityInfo ComputeVerbosity(const DbsyncSyncCmd* c) {
    VerbosityInfo v = 0;
    if (c->verbose_all) {
        v = VERB_BASIC | VERB_ROW_COUNTS | VERB_ROW_VALUES | VERB_HOOKS | VERB_OPTIONS | VERB_UPLOAD |
            VERB_DOWNLOAD;
    } else {
        if (c->verbose) v |= VERB_BASIC;
        if (c->verbose_row_cnt) v |= VERB_ROW_COUNTS;
        if (c->verbose_row_data) v |= VERB_ROW_VALUES;
        if (c->verbose_hooks) v |= VERB_HOOKS;
        if (c->verbose_options) v |= VERB_OPTIONS;
        if (c->verbose_upload) v |= VERB_UPLOAD;
        if (c->verbose_download) v |= VERB_DOWNLOAD;
    }
    // These three lie outside verbose_all, which covers bits 0 to 6, so they have to be asked for
    // by name even then.
    if (c->verbose_protocol) v |= VERB_PROTOCOL;
    if (c->verbose_server) v |= VERB_SERVER;
    if (c->verbose_msgid) v |= VERB_MSGID;
    return v;
}

std::string MergeDbsyncOptionTexts(const DbsyncOptionSources& s) {
    std::string out;
    // The calls go by precedence, not by level number: 2 is the publication, 3 the remote user, 1
    // the subscription.
    add_server_info(out, 2, s.server);
    add_text(out, s.publication_options, true);
    add_server_info(out, 3, s.server);
    add_text(out, s.user_options, true);
    add_server_info(out, 1, s.server);
    add_text(out, s.subscription_options, true);
    add_text(out, s.sync_text, true);
    // The schedule's text is closed too, or the hook's first item would run into its last value.
    add_text(out, s.schedule_text, true);
    add_text(out, s.hook_text, false);
    // Drops the closing semicolon left by whichever source came last, so "DBG=yes" and "DBG=yes;"
    // merge to the same text.
    if (!out.empty() && out.back() == ';') out.pop_back();
    return out;
}

int ParseDbsyncOptions(const DbsyncOptionSources& s, VerbosityInfo verbosity, a_string_parms* out) {
    // Runs on whatever out holds, so the caller must pass a zeroed or an earlier parsed struct,
    // never an uninitialized one.
    FreeStringParms(out);
    *out = a_string_parms{};
    // Shown before the parse, so the texts are visible even when they turn out to be wrong.
    if (verbosity & VERB_OPTIONS) {
        show_text(1056, kMsgShowPubOptions, s.publication_name, 1413, s.publication_options);
        show_text(1057, kMsgShowUserOptions, s.user_name, 1415, s.user_options);
        show_text(1058, kMsgShowSubOptions, s.subscription_name, 1414, s.subscription_options);
    }
    const std::string text = MergeDbsyncOptionTexts(s);
    // Success with out still zeroed; SetDbsyncOptions recognizes the null values and substitutes a
    // table of absent rows.
    if (text.empty()) return 1;
    const int rc = ParseDBTStringParms(text.c_str(), out);
    if (rc == PARSE_OK) return 1;
    if (rc == PARSE_NO_MEMORY) {
        SyncError::GeneralErrorMsg(kMsgNoMemory, 1418, static_cast<unsigned>(text.size() + 5));
        return 0;
    }
    if (rc == PARSE_BAD_VALUE) {
        // The error text is read from out, so out must not be freed before this. It is masked
        // because the refused value may contain a password.
        std::string shown = to_os(StringParmsErrorText(out));
        SecretMaskInPlace(shown.data(), shown.size());
        SyncError::GeneralErrorMsg(kMsgBadOptionValue, 1421, shown.c_str());
    } else {
        SyncError::GeneralErrorMsg(kMsgBadOptions, 1084);
    }
    return 0;
}

// Translation has to come first: a command password given only in the operating system's set has
// no database half until then, and the options' value would be taken instead.
void ReadVZPasswordOptions(const a_string_parms* ext, DbsyncSyncCmd* cmd, DbsyncOptionSettings* s) {
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    t->TranslateAString(&cmd->password.db, &cmd->password.os);
    t->TranslateAString(&cmd->new_password.db, &cmd->new_password.os);
    s->password = cmd->password.db ? cmd->password.db : value(ext, EXTOPT_FERRANT_PWD);
    s->new_password = cmd->new_password.db ? cmd->new_password.db : value(ext, EXTOPT_NEW_FERRANT_PWD);
}

// Refusals come in two kinds. Some return 1 at once and leave the later settings as they were;
// others only set result, so the remaining rows are still applied and further refusals still
// reported. The order of the blocks therefore decides what a caller finds after a failure.
int SetDbsyncOptions(a_string_parms* ext, DbsyncSyncCmd* cmd, const DbsyncStartupCmd* startup,
                     DbsyncOptionSettings* s, OptionReports reports) {
    const bool say_refusal = reports != OptionReports::kNone;
    const bool say_notes = reports == OptionReports::kAll;
    // An empty parse (no source gave anything) reads as every row absent.
    a_string_parms empty{};
    // A table shorter than DBT_ROWS is replaced as well, since the code below indexes rows without
    // checking them.
    if (!ext->values || ext->count < DBT_ROWS) {
        if (!InitSizedStringParms(&empty, DBT_ROWS)) return 1;
        ext = &empty;
    }
    // Frees the substitute table on every return below; when it was not needed, it is still
    // zeroed.
    struct Release {
        a_string_parms* p;
        ~Release() { FreeStringParms(p); }
    } release{&empty};

    int result = 0;
    VerbosityInfo v = ComputeVerbosity(cmd);
    // V=yes gives bits 1 to 6 here, and the rule for VERB_BASIC below adds bit 0, making 0x7F.
    if (yes(ext, EXTOPT_VERBOSE))
        v |= VERB_ROW_COUNTS | VERB_ROW_VALUES | VERB_HOOKS | VERB_OPTIONS | VERB_UPLOAD | VERB_DOWNLOAD;
    set_flag_if_yes(ext, EXTOPT_VERBOSE_ROW_COUNTS, VERB_ROW_COUNTS, &v);
    set_flag_if_yes(ext, EXTOPT_VERBOSE_ROW_VALUES, VERB_ROW_VALUES, &v);
    set_flag_if_yes(ext, EXTOPT_VERBOSE_HOOKS, VERB_HOOKS, &v);
    set_flag_if_yes(ext, EXTOPT_VERBOSE_OPTIONS, VERB_OPTIONS, &v);
    set_flag_if_yes(ext, EXTOPT_VERBOSE_UPLOAD, VERB_UPLOAD, &v);
    set_flag_if_yes(ext, EXTOPT_VERBOSE_DOWNLOAD, VERB_DOWNLOAD, &v);
    // Applies to bits from the command too: verbose_hooks alone leaves ComputeVerbosity without
    // VERB_BASIC and gets it here.
    if (yes(ext, EXTOPT_VERBOSE_MIN) ||
        (v & (VERB_ROW_COUNTS | VERB_ROW_VALUES | VERB_HOOKS | VERB_OPTIONS | VERB_UPLOAD)))
        v |= VERB_BASIC;
    s->verbosity = v;

    s->transactional_upload = cmd->transactional_upload;
    // The startup directory wins and is copied as it stands; the option's value is translated
    // first.
    if (startup && startup->log_directory)
        s->offline_directory = startup->log_directory;
    else if (value(ext, EXTOPT_OFFLINE_DIRECTORY))
        s->offline_directory = to_os(value(ext, EXTOPT_OFFLINE_DIRECTORY));
    else
        s->offline_directory.clear();

    // Keeps an absent version apart from an empty one, as script_version is "" in both cases.
    s->script_version_given = value(ext, EXTOPT_SCRIPT_VERSION) != nullptr;
    s->script_version = s->script_version_given ? value(ext, EXTOPT_SCRIPT_VERSION) : "";

    if (const char* lt = value(ext, EXTOPT_LOCK_TABLES)) {
        const int mode = ParseLockTableMode(lt);
        // For a given word 3 means it was not recognized, while in lock_mode the same 3 is the
        // setting for an absent row. Without the refusal a mistyped word would pass as the
        // default.
        if (mode == 3) {
            if (say_refusal) SyncError::GeneralErrorMsg(kMsgBadLockMode, 1115, to_os(lt).c_str());
            return 1;
        }
        s->lock_mode = mode;
    } else {
        s->lock_mode = 3;
    }

    // Minus one marks "not given", which keeps it distinct from an explicit CR=0.
    s->conflict_retries = -1;
    if (value(ext, EXTOPT_CONFLICT_RETRIES)) {
        uint32_t n;
        if (!memory_value(ext, EXTOPT_CONFLICT_RETRIES, 0, &n, say_refusal)) return 1;
        s->conflict_retries = static_cast<int32_t>(n);
    }

    // The startup flag can only switch this on; with it set, DBG=no has no effect.
    s->scan_debug = startup && startup->scan_debug ? 1 : yes(ext, EXTOPT_DEBUG);
    s->send_triggers = yes(ext, EXTOPT_SEND_TRIGGERS);
    s->fire_triggers = value(ext, EXTOPT_FIRE_TRIGGERS) ? yes(ext, EXTOPT_FIRE_TRIGGERS) : 1;

    // Refused whatever its value, and at once, so none of the settings below are assigned.
    if (value(ext, EXTOPT_MEMORY)) {
        if (say_refusal) SyncError::GeneralErrorMsg(kMsgMemoryOption, 1168, "cl", "ci", "cm");
        return 1;
    }
    if (!memory_value(ext, EXTOPT_INCREMENT, 0, &s->increment, say_refusal)) return 1;
    s->send_download_ack = yes(ext, EXTOPT_SEND_DOWNLOAD_ACK);
    if (!memory_value(ext, EXTOPT_ERROR_LOG_SEND_LIMIT, 32768, &s->error_log_send_limit, say_refusal))
        return 1;
    if (value(ext, EXTOPT_DOWNLOAD_BUFFER_SIZE)) {
        if (say_refusal) SyncError::GeneralErrorMsg(kMsgDownloadBufferSize, 1134, "cl", "ci", "cm");
        // Unlike the Memory row, this one lets the rest be applied and checked before 1 is
        // returned.
        result = 1;
    }
    s->buffer_download = value(ext, EXTOPT_BUFFER_DOWNLOAD) ? yes(ext, EXTOPT_BUFFER_DOWNLOAD) : 1;
    s->communication_type =
        value(ext, EXTOPT_COMMUNICATION_TYPE) ? value(ext, EXTOPT_COMMUNICATION_TYPE) : "";
    s->communication_address =
        value(ext, EXTOPT_COMMUNICATION_ADDRESS) ? value(ext, EXTOPT_COMMUNICATION_ADDRESS) : "";
    if (!memory_value(ext, EXTOPT_HOVER_RESCAN_THRESHOLD, 1048576, &s->hover_rescan_threshold, say_refusal))
        return 1;

    s->upload_only = cmd->upload_only ? 1 : yes(ext, EXTOPT_UPLOAD_ONLY);
    s->download_only = cmd->download_only ? 1 : yes(ext, EXTOPT_DOWNLOAD_ONLY);
    if (value(ext, EXTOPT_SITE_SCRIPT_NAME)) {
        if (say_refusal) SyncError::GeneralErrorMsg(kMsgSiteScriptName, 1114);
        result = 1;
    }
    s->continue_download = cmd->continue_download ? 1 : yes(ext, EXTOPT_CONTINUE_DOWNLOAD);
    // Both from the switches: the check of the command line names them (13846) and ends the run.
    if (s->continue_download && s->upload_only && !(cmd->continue_download && cmd->upload_only)) {
        if (say_refusal) SyncError::GeneralErrorMsg(kMsgContinueUploadOnly, 1137);
        result = 1;
    }
    // No exception for the switches is needed, because the acknowledgement is read from the
    // options only.
    if (s->continue_download && s->send_download_ack) {
        if (say_refusal) SyncError::GeneralErrorMsg(kMsgContinueAck, 1135);
        result = 1;
    }

    // Zero means the switch was not given, and only then is the row read: with a switch of 200,
    // DRS=100 is ignored.
    uint32_t size = cmd->download_read_size;
    if (!size && !memory_value(ext, EXTOPT_DOWNLOAD_READ_SIZE, 32767, &size, say_refusal)) return 1;
    // The cut covers the switch's size as well as the option's. DRS=64k is 65536 and becomes 32767
    // with a note, and the result stays 0.
    if (size >= 32768) {
        size = 32767;
        if (say_notes) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1130, kMsgReadSizeCut, size);
    }
    s->download_read_size = size;

    s->mirror_log_directory =
        value(ext, EXTOPT_MIRROR_LOG_DIRECTORY) ? to_os(value(ext, EXTOPT_MIRROR_LOG_DIRECTORY)) : "";
    s->table_order = value(ext, EXTOPT_TABLE_ORDER) ? value(ext, EXTOPT_TABLE_ORDER) : "";
    s->table_order_checking =
        value(ext, EXTOPT_TABLE_ORDER_CHECKING) ? yes(ext, EXTOPT_TABLE_ORDER_CHECKING) : 1;
    // Comes last, so an early return above leaves both password pointers as they were.
    ReadVZPasswordOptions(ext, cmd, s);
    return result;
}
