// Test side of the runtime stand-in's controls: scripted answers, a record of the calls, injected
// server messages (see platform/esqlrt/include/esqlrt_control.h). Thread-safe.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "esqlrt_control.h"

namespace testkit {

// Forgets every script and queued message when made and when it ends.
class EsqlControlScope {
  public:
    EsqlControlScope() { esqlrt_control_reset(); }
    ~EsqlControlScope() { esqlrt_control_reset(); }
    EsqlControlScope(const EsqlControlScope&) = delete;
    EsqlControlScope& operator=(const EsqlControlScope&) = delete;
};

// Answers statements (esqlrt_control_script); returns the rule id.
int esql_script_error(const char* pattern, unsigned nth, int32_t sqlcode, const char* message,
                      int phase = ESQLRT_AT_EXECUTE);
int esql_script_rows(const char* pattern, unsigned nth, const char* replacement_sql);

// Every row of a query run in the area's current connection, its columns as text joined by '|'
// (NULL as "-", at most 511 bytes each); *code the SQLCODE of the first failure, 0 when none.
std::vector<std::string> esql_rows(_sqlca* ca, const std::string& sql, int32_t* code);

// Records every call that ends while it lives (one recorder at a time).
class EsqlRecorder {
  public:
    struct Entry {
        std::string call;
        std::string text;
        int32_t sqlcode;
        const _sqlca* area;
    };
    EsqlRecorder();
    ~EsqlRecorder();
    EsqlRecorder(const EsqlRecorder&) = delete;
    EsqlRecorder& operator=(const EsqlRecorder&) = delete;

    std::vector<Entry> entries() const;
    // Texts of the ended calls of one kind, in order.
    std::vector<std::string> texts(const std::string& call) const;
    // Blocks until a call of that kind has started (count of starts so far >= n).
    void wait_started(const std::string& call, unsigned n = 1);

  private:
    static void trace(void* self, int phase, const char* call, const _sqlca* area, const char* text,
                      int32_t code);
    mutable std::mutex lock_;
    std::condition_variable started_cv_;
    std::vector<Entry> entries_;
    std::vector<std::string> started_;
};

}  // namespace testkit
