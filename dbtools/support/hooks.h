// Hook procedures: stored procedures named "sp_hook_<tool>_<event>" that a database owner writes
// to customise a tool. The table of every known hook and its dictionary entries, the list of
// hooks found in a database, and one call's dictionary with the SQL texts that fill it, call the
// procedure and read the results. The classes build texts and keep values; the tool runs the
// texts on its own connection. Values travel as literals written by the one quoting routine and
// names as quoted identifiers. A list and its calls belong to the tool's thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kxtool.h"
#include "utils/containers/dynbuf.h"

enum : uint32_t {
    HOOK_TOOL_SUPPLIES = 1,
    HOOK_MAY_CHANGE = 2,
    HOOK_TEMPLATE = 4,   // a prefix: longer names that start with it become members
    HOOK_SKIP_NULL = 8,  // left out of the dictionary while null
};

struct a_hook_entry_def {
    const char* name;
    const char* default_value;  // null: starts null
    uint32_t flags;
};

struct a_tool_hook {
    const char* tool;
    const char* proc;
    a_hook_entry_def entries[12];  // ended by an entry without a name
};

// Every known hook, ended by a row without a tool name.
extern const a_tool_hook tool_hooks[];

// The conversion behind a list's translate flag: a text read from the database, in the operating
// system's character set. The synchronization client installs its string translator's when it makes
// its hook list; until one is installed texts are shown as they are.
typedef std::string (*a_hook_text_converter)(const char* db_text);
void SetHookTextConverter(a_hook_text_converter converter);

struct ProcInDB {
    const a_tool_hook* hook;
    std::string owner;
};

class HookCall;

class ToolHookList {
  public:
    ToolHookList(a_message_callback message_cb, unsigned int verbose, unsigned int translate,
                 const char* tool);
    ~ToolHookList();
    ToolHookList(const ToolHookList&) = delete;
    ToolHookList& operator=(const ToolHookList&) = delete;

    const char* initHookProbeSqlTmpTable();
    const char* initHookProbeSql();
    const char* getHookProbeSql();
    const char* finiHookProbeSql();
    unsigned int addProbedHook(const char* owner, const char* proc);
    unsigned int finiHookProbe();
    unsigned int hookExists(const char* proc) const;
    HookCall* initHookCall(const char* proc);
    unsigned int hookCount() const { return static_cast<unsigned>(found_.size()); }

  private:
    const char* set_text(const std::string& text);

    a_message_callback msgrtn_;
    unsigned int verbose_;
    unsigned int translate_;
    std::string tool_;
    a_dynb sql_{};
    std::vector<ProcInDB> found_;
};

class HookCall {
  public:
    // A call reports only notices (an entry it passes over, a changed read-only entry): it never fails.
    HookCall(a_message_callback message_cb, unsigned int verbose, unsigned int translate,
             const ProcInDB& proc);
    ~HookCall();
    HookCall(const HookCall&) = delete;
    HookCall& operator=(const HookCall&) = delete;

    unsigned int setInputDictEntry(const char* name, const char* value);
    // Null when no entry is written.
    const char* getFillDictEntrySql();
    const char* getCallSql();
    unsigned int setResultDictEntry(const char* name, const char* value);
    unsigned int doneResults();
    const char* getResultDictEntry(const char* name) const;
    unsigned int getFirstNameValuePair(const char** name, const char** value, unsigned int* pos) const;
    unsigned int getNextNameValuePair(const char** name, const char** value, unsigned int* pos) const;
    const char* getHookName() const { return proc_.hook->proc; }
    const char* getHookOwner() const { return proc_.owner.c_str(); }

    // Values longer than this are cut.
    static constexpr size_t kMaxValue = 10240;

  private:
    struct Entry {
        std::string name;
        std::string value;
        bool is_null = true;
        bool member = false;
        uint32_t flags = 0;
    };
    // The entry of exactly that name, else the last template that prefixes it.
    int find(const char* name, bool* template_match) const;
    void store(Entry& e, const char* value);
    bool listed(const Entry& e) const { return !(e.is_null && (e.flags & HOOK_SKIP_NULL)); }

    a_message_callback msgrtn_;
    unsigned int verbose_;
    unsigned int translate_;
    ProcInDB proc_;
    a_dynb sql_{};
    std::vector<Entry> entries_;
};
