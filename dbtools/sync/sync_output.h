// SyncOutput: the one place through which the synchronization client reports. A text goes to
// every registered listener that takes its kind (newest first), then to the caller's callback for
// that kind; with numbering on it begins with "(<output number>) ". Texts are formatted here from
// message numbers or formats with numbered placeholders; they are never cut.
//
// The object belongs to one run: DBSynchronizeLog makes it and binds it to each thread of the
// run, so two runs in one process never report through each other's routines (nor translate
// with each other's character sets: the run's translator lives here too).
// Nothing is delivered under the output lock: it guards the listener chain only, so a slow
// listener or caller's routine holds up the thread that reports, never another thread's output.
// The caller's routines may therefore be called from several threads of a run at once, each
// call with one whole text. A listener is removed only once no thread delivers to it any more,
// and never from inside its own handler. Listeners are added and events sent by the worker.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kxtool.h"

class SyncError;
class SyncStringTranslator;

enum DbsyncMsgType : unsigned { DBSYNC_ERROR = 0, DBSYNC_WARNING = 1, DBSYNC_MESSAGE = 2, DBSYNC_LOG = 3 };

class ListenerItem {
  public:
    virtual ~ListenerItem() = default;
    virtual void HandleError(const char* text, unsigned output_number, unsigned flags) = 0;
    virtual void HandleWarning(const char* text, unsigned output_number, unsigned flags) = 0;
    virtual void HandleMsg(const char* text, unsigned output_number, unsigned flags) = 0;
    virtual void HandleLog(const char* text, unsigned output_number, unsigned flags) = 0;
    virtual void SetTitle(const char* text) = 0;
    virtual void SetProgressMsg(const char* text) = 0;
    virtual void SetProgress(unsigned a, unsigned b) = 0;
    virtual void SyncStart() = 0;
    virtual void SyncEnd(int16_t code) = 0;
    virtual void VZConnect(const char* address, const char* comm_type) = 0;
    virtual void UploadCommitted() = 0;
    virtual void DownloadCommitted(unsigned a, unsigned b) = 0;
    virtual void DownloadStart() = 0;
    virtual void UploadStart() = 0;
    virtual void UploadSent(unsigned a, unsigned b, unsigned c) = 0;

    // Enable flags, one per kind of notification.
    unsigned errors = 0, warnings = 0, messages = 0, logs = 0, title = 0, progress_text = 0, progress = 0,
             start_end = 0, events = 0;
    ListenerItem* link = nullptr;

  private:
    friend class SyncOutput;
    unsigned deliveries_ = 0;  // threads in its handlers (under the sink's lock)
};

class SyncOutput {
  public:
    SyncOutput(a_message_callback error, a_message_callback warning, a_message_callback log,
               a_message_callback message, a_message_callback title, a_message_callback progress_text,
               a_sync_progress_callback progress, unsigned numbered);
    ~SyncOutput();  // also frees the run's error reporter
    SyncOutput(const SyncOutput&) = delete;
    SyncOutput& operator=(const SyncOutput&) = delete;

    // Replaces the calling thread's object (destroying it) with a new one and returns it (null
    // when memory is short).
    static SyncOutput* AllocOutputObj(a_message_callback error, a_message_callback warning,
                                      a_message_callback log, a_message_callback message,
                                      a_message_callback title, a_message_callback progress_text,
                                      a_sync_progress_callback progress, unsigned numbered);
    static void FreeOutputObj();
    // The calling thread's object, or null.
    static SyncOutput* GetOutputObj();
    // Makes `output` the calling thread's object (null: none); returns the previous one.
    static SyncOutput* BindToThread(SyncOutput* output);

    void AddListener(ListenerItem* item);
    void RemoveListener(ListenerItem* item);

    // Texts: nothing happens when the thread has no object.
    static void OutputMsgByID(DbsyncMsgType kind, unsigned output_number, unsigned msg_id, ...);
    static void OutputMsgByIDWithFlags(DbsyncMsgType kind, unsigned output_number, unsigned flags,
                                       unsigned msg_id, ...);
    static void OutputMsg(DbsyncMsgType kind, unsigned output_number, const char* format, ...);
    static void OutputMsgWithFlags(DbsyncMsgType kind, unsigned output_number, unsigned flags,
                                   const char* format, ...);
    // A finished text, not formatted again (the prefix is added when numbering is on).
    static void OutputText(DbsyncMsgType kind, unsigned output_number, unsigned flags, const char* text);

    static short SetTitle(const char* text);
    static short SetProgressMsg(const char* text);
    static short SetProgress(unsigned a, unsigned b);

    void StartOfSync();
    void VZConnect(const char* address, const char* comm_type);
    void UploadStart();
    void UploadSent(unsigned a, unsigned b, unsigned c);
    void UploadCommitted();
    void DownloadStart();
    void DownloadCommitted(unsigned a, unsigned b);
    void EndOfSync(int16_t code);
    void SetEventLoggingFailed() { event_logging_failed_ = 1; }

    // The run's error reporter (SyncError::GetSyncError makes it on first use).
    std::atomic<SyncError*> run_error{nullptr};
    // The run's character-set translator (SyncStringTranslator::GetTranslator).
    SyncStringTranslator& translator() { return *translator_; }

    // Adapters with the signature of a message callback, for code that takes one.
    static short HookMsg(const char* text);
    static short VdataMsg(const char* text);
    static short VdataLog(const char* text);
    static short VdataWarn(const char* text);
    static short LogScanMsg(const char* text);
    static short LogScanLog(const char* text);
    static short LogScanErr(const char* text);
    static short LogScanWarn(const char* text);

  private:
    void vformat_and_deliver(DbsyncMsgType kind, unsigned output_number, unsigned flags, const char* format,
                             va_list args);
    void deliver(DbsyncMsgType kind, const char* text, unsigned output_number, unsigned flags);
    // Calls `call` on every listener `wanted` picks, the chain read under the lock and the
    // handlers run outside it.
    template <typename Wanted, typename Call>
    void each(Wanted wanted, Call call);

    a_message_callback error_, warning_, log_, message_, title_, progress_text_;
    a_sync_progress_callback progress_;
    unsigned numbered_;
    ListenerItem* listeners_ = nullptr;
    uint8_t event_logging_failed_ = 0;
    std::mutex lock_;
    std::condition_variable idle_;  // a listener's last delivery ended
    std::unique_ptr<SyncStringTranslator> translator_;
};
