/*
 * Finds out which hook procedures a database offers a tool and prepares the calls to them. Nothing
 * here runs SQL: the methods return statement text, and the caller executes it and hands the rows
 * back. A probe creates and fills a temporary table, reads it, and passes each row to the hook
 * list, which keeps the procedures named in the static table. A call object then takes input
 * values, yields the inserts and the execute statement, and takes back the results. Each object
 * builds its SQL in one buffer, so a statement must be used before the next is requested.
 */
#include "dbtools/support/hooks.h"

#include <atomic>
#include <cstring>

#include "dbtools/support/sql_text.h"
#include "frame/messages.h"
#include "utils/text/ut_str.h"

// An entry without a default. The arguments run name, flags, default, while the initialiser places
// the default before the flags.
#define E(n, f) \
    { n, nullptr, f }
// An entry whose default text is stored as soon as a call object is built, so it has a value even
// if the caller sets none.
#define D(n, f, d) \
    { n, d, f }
#define PUB E("publication", 13), E("subscription", 13)

// Searched by procedure name alone, first match winning, so a name may appear only once whatever
// its tool. The row with a null tool ends the search and has to stay last.
const a_tool_hook tool_hooks[] = {
    {"dbcarve", "sp_hook_dbcarve_begin", {E("extracted_db_global_id", 3)}},
    {"dbquillan", "sp_hook_dbquillan_begin", {E("send", 1), E("receive", 1)}},
    {"dbquillan", "sp_hook_dbquillan_end", {E("send", 1), E("receive", 1), E("exit code", 1)}},
    {"dbquillan", "sp_hook_dbquillan_shutdown", {E("send", 1), E("receive", 1), D("shutdown", 2, "FALSE")}},
    {"dbquillan", "sp_hook_dbquillan_receive_begin", {}},
    {"dbquillan", "sp_hook_dbquillan_receive_end", {}},
    {"dbquillan", "sp_hook_dbquillan_send_begin", {}},
    {"dbquillan", "sp_hook_dbquillan_send_end", {}},
    {"dbquillan", "sp_hook_dbquillan_message_sent", {E("remote user", 1)}},
    {"dbquillan", "sp_hook_dbquillan_message_missing", {E("remote user", 1)}},
    {"dbquillan", "sp_hook_dbquillan_message_apply_begin", {E("remote user", 1)}},
    {"dbquillan", "sp_hook_dbquillan_message_apply_end", {E("remote user", 1)}},
    {"dbvzsync", "sp_hook_dbvzsync_begin", {PUB, E("Ferrant user", 1), E("script version", 9)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_delay",
     {PUB, E("Ferrant user", 1), D("delay duration", 2, "0"), D("maximum accumulated delay", 2, "4294967296"),
      E("script version", 9)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_abort",
     {PUB, E("Ferrant user", 1), D("abort synchronization", 2, "FALSE"), E("exit code", 11),
      E("script version", 9)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_end",
     {PUB, E("Ferrant user", 1), E("exit code", 1), D("restart", 2, "NONE"), E("script version", 9),
      E("upload status", 1), E("restartable download", 1), E("restartable download size", 1),
      E("error hook user state", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_logscan_begin",
     {PUB, E("Ferrant user", 1), E("starting log offset", 13), E("log scan retry", 1),
      E("script version", 9)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_logscan_end",
     {PUB, E("Ferrant user", 1), E("starting log offset", 13), E("ending log offset", 1),
      E("log scan retry", 1), E("script version", 9)}},
    {"dbvzsync", "sp_hook_dbvzsync_upload_begin", {PUB, E("Ferrant user", 1), E("script version", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_upload_end",
     {PUB, E("Ferrant user", 1), E("upload status", 1), E("failure cause", 1), E("authentication value", 1),
      E("authentication info", 1), E("script version", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_upload_almost_all_sent",
     {PUB, E("Ferrant user", 1), E("script version", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_download_log_ri_violation",
     {PUB, E("Ferrant user", 1), E("Foreign key table", 1), E("Primary key table", 1), E("Role name", 1),
      E("script version", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_download_ri_violation",
     {PUB, E("Ferrant user", 1), E("Foreign key table", 1), E("Primary key table", 1), E("Role name", 1),
      E("script version", 1)}},
    {"dbvzsync", "sp_hook_dbvzsync_download_begin", {PUB, E("Ferrant user", 1), E("script version", 1)}},
    {"dbvzsync", "sp_hook_dbvzsync_download_end", {PUB, E("Ferrant user", 1), E("script version", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_download_table_begin",
     {PUB, E("Ferrant user", 1), E("table name", 1), E("script version", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_download_table_end",
     {PUB, E("Ferrant user", 1), E("table name", 1), E("upsert count", 1), E("delete count", 1),
      E("script version", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_log_rescan",
     {PUB, E("Ferrant user", 1), E("discarded storage", 1), D("rescan", 2, "FALSE"), E("script version", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_process_exit_code",
     {PUB, D("Ferrant user", 1, ""), E("fatal error", 1), E("aborted synchronization", 1), E("exit code", 1),
      E("last exit code", 1), E("new exit code", 3), D("script version", 1, "")}},
    {"dbvzsync",
     "sp_hook_dbvzsync_validate_download_file",
     {PUB, E("Ferrant user", 1), E("file last download time", 1), E("file next last download time", 1),
      E("file creation time", 1), E("user data", 1), E("file generation number", 13),
      D("apply file", 3, "TRUE"), D("check generation number", 3, "TRUE"),
      E("setting generation number", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_schema_upgrade",
     {PUB, E("Ferrant user", 1), E("script version", 1), D("drop hook", 3, "NEVER")}},
    {"dbvzsync",
     "sp_hook_dbvzsync_set_extended_options",
     {PUB, E("Ferrant user", 1), E("extended options", 2)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_all_error",
     {PUB, D("Ferrant user", 9, ""), D("script version", 9, ""), E("error message", 1), E("error id", 1),
      E("error hook user state", 3)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_communication_error",
     {PUB, D("Ferrant user", 9, ""), D("script version", 9, ""), E("error message", 1), E("error id", 1),
      E("error hook user state", 3), E("stream error code", 1), E("system error code", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_sql_error",
     {PUB, D("Ferrant user", 9, ""), D("script version", 9, ""), E("error message", 1), E("error id", 1),
      E("error hook user state", 3), E("SQL code", 1), E("SQL state", 1)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_misc_error",
     {PUB, D("Ferrant user", 9, ""), D("script version", 9, ""), E("error message", 1), E("error id", 1),
      E("error hook user state", 3)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_vz_connect_failed",
     {PUB, E("Ferrant user", 1), E("script version", 1), E("connection address", 3), E("connection type", 3),
      E("user data", 3), D("allow remote ahead", 3, "FALSE"), D("allow remote behind", 3, "FALSE"),
      D("retry", 3, "FALSE")}},
    {"dbvzsync",
     "sp_hook_dbvzsync_set_vz_connect_info",
     {PUB, E("Ferrant user", 1), E("script version", 1), E("connection address", 3),
      E("connection type", 3)}},
    {"dbvzsync",
     "sp_hook_dbvzsync_set_upload_end_progress",
     {PUB, E("Ferrant user", 1), E("script version", 1), E("end progress", 11),
      D("end progress is bigint", 3, "FALSE"), D("generating download exclusion list", 1, "FALSE"),
      E("start progress as bigint", 15), E("start progress as timestamp", 15)}},
    {nullptr, nullptr, {}},
};

#undef E
#undef D
#undef PUB

namespace {

bool iequal(const char* a, const char* b) {
    return ut_stricmp(a, b) == 0;
}

// Shared by all hook lists. The release store pairs with the acquire load, so a thread that sees
// the converter also sees what was written before it was installed. Null means that texts are
// shown as they are.
std::atomic<a_hook_text_converter> g_text_converter{nullptr};

// A database text as it is shown: converted when the list translates and a conversion is installed.
std::string shown_text(const char* text, unsigned int translate) {
    // A std::string can't be built from a null pointer, and this way a converter is not handed one
    // either.
    if (!text) text = "";
    a_hook_text_converter convert = translate ? g_text_converter.load(std::memory_order_acquire) : nullptr;
    return convert ? convert(text) : std::string(text);
}

// Shows a text with the message number the callback may ask for.
void show(a_message_callback cb, unsigned int id, const std::string& text) {
    // Set before the message goes out, so that a callback asking for the number while it handles
    // the text gets this one. The text is passed as an argument, not as the format, so percent
    // signs in SQL are not read as inserts.
    SetLastMessageId(id);
    Message(cb, "%1!s!", text.c_str());
}

}  // namespace

void SetHookTextConverter(a_hook_text_converter converter) {
    g_text_converter.store(converter, std::memory_order_release);
}

// ---- ToolHookList -----------------------------------------------------------------------------

ToolHookList::ToolHookList(a_message_callback message_cb, unsigned int verbose, unsigned int translate,
                           const char* tool)
    : msgrtn_(message_cb), verbose_(verbose), translate_(translate), tool_(tool ? tool : "") {}

ToolHookList::~ToolHookList() {
    dynb_fini(&sql_);
}

// Resets the length and reuses the buffer, so the pointer returned by an earlier builder call no
// longer holds its statement. Null means the text could not be appended.
const char* ToolHookList::set_text(const std::string& text) {
    sql_.length = 0;
    if (!dynb_appstr(&sql_, text.c_str())) return nullptr;
    return sql_.data;
}

// First statement of the probe. The rows are preserved on commit, so a commit between filling and
// reading the table does not lose them.
const char* ToolHookList::initHookProbeSqlTmpTable() {
    return set_text(
        "CREATE LOCAL TEMPORARY TABLE tmpSyncHooks ( user_name CHAR(128), user_type SMALLINT, proc_name "
        "CHAR(128) ) "
        "IN SYSTEM ON COMMIT PRESERVE ROWS ; ");
}

// For the tool "dbvzsync" the pattern is 'sp_hook_dbvzsync%'. Only the procedure name is
// lowercased, so the tool's name is expected in lower case. The pattern accepts any ending, and an
// underscore in LIKE stands for any one character, so names outside the hook table can come back;
// addProbedHook sorts those out.
const char* ToolHookList::initHookProbeSql() {
    return set_text(
        "INSERT INTO tmpSyncHooks SELECT su.user_name, su.user_type, sp.proc_name  FROM SYS.SYSPROCEDURE sp "
        "JOIN "
        "SYS.SYSUSER su ON sp.creator = su.user_id WHERE lcase( sp.proc_name ) LIKE " +
        SqlQuotedLiteral(("sp_hook_" + tool_ + "%").c_str()) + "; ");
}

// Keeps a procedure only if its owner is of one of the listed user types and holds MANAGE
// REPLICATION by a grant that is more than ADMIN ONLY. If either condition fails, the IF does not
// yield 1 and the row drops out. The two columns come in the order of addProbedHook's parameters.
const char* ToolHookList::getHookProbeSql() {
    return set_text(
        "SELECT sh.user_name, sh.proc_name FROM tmpSyncHooks sh WHERE  1 = ( IF sh.user_type in (5,12,13,14) "
        "THEN IF "
        "EXISTS( SELECT * FROM sp_displayroles( sh.user_name, 'expand_down') WHERE role_name = 'MANAGE "
        "REPLICATION' "
        "AND grant_type != 'ADMIN ONLY') THEN 1 ENDIF ENDIF);");
}

const char* ToolHookList::finiHookProbeSql() {
    return set_text("DROP TABLE tmpSyncHooks; ");
}

// Records one row of the probe. The stored pointer refers to the static table and stays valid.
// Procedures of the same name under two owners are both kept, and the lookups below take the
// first, so the order of the rows decides whose is called.
unsigned int ToolHookList::addProbedHook(const char* owner, const char* proc) {
    for (const a_tool_hook* h = tool_hooks; h->tool; ++h) {
        if (iequal(h->proc, proc ? proc : "")) {
            found_.push_back(ProcInDB{h, owner ? owner : ""});
            return 1;
        }
    }
    // An unknown name is only mentioned, and the result is still 1, so one stray procedure does
    // not end the probe.
    MessageByID(msgrtn_, 9181, shown_text(proc, translate_).c_str());
    return 1;
}

unsigned int ToolHookList::finiHookProbe() {
    if (!verbose_) return 1;
    for (size_t i = 0; i < found_.size(); ++i) {
        // The heading goes out with the first hook, so an empty list prints nothing.
        if (i == 0) MessageByID(msgrtn_, 9182);
        show(msgrtn_, 13963, found_[i].hook->proc);
    }
    return 1;
}

unsigned int ToolHookList::hookExists(const char* proc) const {
    for (const ProcInDB& p : found_)
        if (iequal(p.hook->proc, proc ? proc : "")) return 1;
    return 0;
}

// The caller owns the returned object and must delete it. Null means either that the database has
// no such hook or that memory ran out; hookExists tells the two apart.
HookCall* ToolHookList::initHookCall(const char* proc) {
    for (const ProcInDB& p : found_)
        if (iequal(p.hook->proc, proc ? proc : ""))
            return new (std::nothrow) HookCall(msgrtn_, verbose_, translate_, p);
    return nullptr;
}

// ---- HookCall ---------------------------------------------------------------------------------

HookCall::HookCall(a_message_callback message_cb, unsigned int verbose, unsigned int translate,
                   const ProcInDB& proc)
    : msgrtn_(message_cb), verbose_(verbose), translate_(translate), proc_(proc) {
    // Builds a fresh set of entries from the table row, so values from one call do not carry over
    // to another. A null name marks the end of the row's entries.
    for (const a_hook_entry_def& d : proc.hook->entries) {
        if (!d.name) break;
        Entry e;
        e.name = d.name;
        e.flags = d.flags;
        if (d.default_value) store(e, d.default_value);
        entries_.push_back(std::move(e));
    }
}

HookCall::~HookCall() {
    dynb_fini(&sql_);
}

// Values longer than kMaxValue bytes are cut without notice. An empty string counts as a value:
// the entry is no longer null afterwards.
void HookCall::store(Entry& e, const char* value) {
    size_t n = strnlen(value, kMaxValue);
    e.value.assign(value, n);
    e.is_null = false;
}

// Looks for an exact name first and only then for a template whose name is a prefix: with a
// template "item", the name "item_1" matches it, while "item" itself is an exact match and leaves
// template_match false. Unlike the procedure names, entry names are compared byte for byte.
int HookCall::find(const char* name, bool* template_match) const {
    *template_match = false;
    if (!name) return -1;
    // Exact matches come first so that setting a member a second time updates it instead of adding
    // another.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].name == name) return static_cast<int>(i);
    int found = -1;
    const size_t len = strlen(name);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        // Members are left out because they carry their template's flags and would otherwise act
        // as templates themselves. The length test keeps compare from reading past the end of a
        // shorter name. The loop doesn't stop at a hit, so the last matching template wins.
        if ((e.flags & HOOK_TEMPLATE) && !e.member && e.name.size() <= len &&
            e.name.compare(0, e.name.size(), name, e.name.size()) == 0)
            found = static_cast<int>(i);
    }
    if (found >= 0) *template_match = true;
    return found;
}

unsigned int HookCall::setInputDictEntry(const char* name, const char* value) {
    bool from_template = false;
    int i = find(name, &from_template);
    if (i < 0) return 0;
    // A null value leaves the entry as it was, with its default if it has one, and still succeeds
    // because the name is known.
    if (!value) return 1;
    // The template stays as it is, and a new entry under the full name joins the list with the
    // template's flags, so the rule on changes applies to it too.
    if (from_template) {
        Entry member;
        member.name.assign(name, strnlen(name, 128));
        member.member = true;
        member.flags = entries_[static_cast<size_t>(i)].flags;
        store(member, value);
        entries_.push_back(std::move(member));
        return 1;
    }
    store(entries_[static_cast<size_t>(i)], value);
    return 1;
}

// Joins one INSERT per listed entry into a single batch, which needs #hook_dict to exist when it
// runs. An entry "send" with the value "TRUE" becomes a row of those two texts, and a null entry
// is sent as an empty string. Null is returned when no entry is listed as well as when an append
// fails.
const char* HookCall::getFillDictEntrySql() {
    sql_.length = 0;
    bool any = false;
    for (const Entry& e : entries_) {
        if (!listed(e)) continue;
        std::string stmt = "INSERT INTO #hook_dict VALUES( " + SqlQuotedLiteral(e.name.c_str()) + ", " +
                           SqlQuotedLiteral(e.is_null ? "" : e.value.c_str()) + " ); ";
        if (!dynb_appstr(&sql_, stmt.c_str())) return nullptr;
        any = true;
        if (verbose_) {
            show(msgrtn_, 13960, shown_text(stmt.c_str(), translate_));
        }
    }
    return any ? sql_.data : nullptr;
}

// The owner comes from the database and is quoted as a name; the procedure name is the table's own
// spelling and goes in as it is. This overwrites the text from getFillDictEntrySql, so the inserts
// must have been used by now.
const char* HookCall::getCallSql() {
    sql_.length = 0;
    std::string stmt = "execute " + SqlQuotedName(proc_.owner.c_str()) + "." + proc_.hook->proc;
    if (!dynb_appstr(&sql_, stmt.c_str())) return nullptr;
    if (verbose_) show(msgrtn_, 13961, stmt);
    return sql_.data;
}

// Takes back one row after the hook has run. Results can't create entries: a name that matches
// only through a template is treated like an unknown one.
unsigned int HookCall::setResultDictEntry(const char* name, const char* value) {
    bool from_template = false;
    int i = find(name, &from_template);
    if (i < 0 || from_template) {
        // Passed over and the call goes on: a notice, as for a changed entry, not a failure.
        MessageByID(msgrtn_, 9179, shown_text(name, translate_).c_str());
        return 0;
    }
    Entry& e = entries_[static_cast<size_t>(i)];
    const char* v = value ? value : "";
    // A change to an entry without HOOK_MAY_CHANGE draws a notice, but the new value is stored all
    // the same. A null entry went out as an empty string, so an empty string coming back is no
    // change. The returned text is cut to kMaxValue first because the stored one was; otherwise a
    // long value could look changed.
    if (!(e.flags & HOOK_MAY_CHANGE) &&
        (e.is_null ? *v != '\0' : e.value != std::string(v, strnlen(v, kMaxValue))))
        MessageByID(msgrtn_, 9180, name);
    store(e, v);
    return 1;
}

unsigned int HookCall::doneResults() {
    if (!verbose_) return 1;
    for (const Entry& e : entries_) {
        // A template only stands for its members, so it is not shown itself.
        if ((e.flags & HOOK_TEMPLATE) && !e.member) continue;
        show(msgrtn_, 13962, e.name + " = '" + e.value + "'");
    }
    return 1;
}

// Null means that the name is unknown or matches only a template; an entry without a value gives
// an empty string. The pointer refers to the entry's own text, so it must not be kept across a
// call that sets or adds entries.
const char* HookCall::getResultDictEntry(const char* name) const {
    bool from_template = false;
    int i = find(name, &from_template);
    if (i < 0 || from_template) return nullptr;
    const Entry& e = entries_[static_cast<size_t>(i)];
    return e.is_null ? "" : e.value.c_str();
}

unsigned int HookCall::getFirstNameValuePair(const char** name, const char** value, unsigned int* pos) const {
    *pos = 0;
    return getNextNameValuePair(name, value, pos);
}

// The position is advanced past each entry as it is read, so the next call resumes behind the pair
// just returned. Entries that are not listed are skipped. At the end the result is 0 and name and
// value are left untouched.
unsigned int HookCall::getNextNameValuePair(const char** name, const char** value, unsigned int* pos) const {
    while (*pos < entries_.size()) {
        const Entry& e = entries_[(*pos)++];
        if (!listed(e)) continue;
        *name = e.name.c_str();
        *value = e.is_null ? "" : e.value.c_str();
        return 1;
    }
    return 0;
}
