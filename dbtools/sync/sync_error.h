// SyncError: the synchronization client's one error reporter. A report emits its text through
// the run's SyncOutput as an error, then (when hooks are bound and no error hook is running
// already) lets the database owner's error hooks see it. One object per run, bound to the run's
// threads like the output sink; reports do nothing while the thread has none.
#pragma once
#include <cstdarg>
#include <cstdint>

class CSSError;
struct a_sqlca;

enum SyncErrorKind : unsigned { SYNC_ERR_COMM = 0, SYNC_ERR_SQL = 1, SYNC_ERR_GENERAL = 2 };

// Runs the error hooks of one report; bound once the hooks have been probed. The text is in the
// operating system's character set; `state` is the error hook user state, updated in place.
class SyncErrorHooks {
  public:
    virtual ~SyncErrorHooks() = default;
    virtual void RunErrorHooks(SyncErrorKind kind, const char* text, unsigned output_number,
                               const a_sqlca* ca, const CSSError* stream_error, int32_t* state) = 0;
};

class SyncError {
  public:
    // The calling thread's run's reporter, made when the run has none.
    static SyncError* GetSyncError();
    static void FreeSyncError();

    static void CommErrorMsg(const CSSError& error);
    static void SQLErrorMsg(const a_sqlca* ca, unsigned msg_id, unsigned output_number, ...);
    static void GeneralErrorMsg(unsigned msg_id, unsigned output_number, ...);

    static short AuthParmErr(const char* text);
    static short VdataErr(const char* text);

    void BindHooks(SyncErrorHooks* hooks) { hooks_ = hooks; }
    int32_t user_state() const { return user_state_; }
    void set_user_state(int32_t state) { user_state_ = state; }

  private:
    void report(SyncErrorKind kind, const char* text, unsigned output_number, const a_sqlca* ca,
                const CSSError* stream_error);
    void report_formatted(SyncErrorKind kind, const a_sqlca* ca, unsigned msg_id, unsigned output_number,
                          va_list args);
    int32_t user_state_ = 0;
    SyncErrorHooks* hooks_ = nullptr;
    unsigned in_hook_ = 0;
};
