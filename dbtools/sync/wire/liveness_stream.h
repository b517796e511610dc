// The top of every stream stack to the synchronization server. It passes all traffic to the stack
// below, serialises the stack between the worker and its own "liveness" thread (the access lock,
// held around every chunk written, every read and every flush), and that thread keeps an idle
// connection alive: by the stack's own keep-alive when it has one (HTTP), else by a NOOP command
// whose answer it reads itself once the worker has finished reading answers (the pending flag,
// under the response lock).
// - The thread acts every half time-out (the run's, read under its mutex), checked every 750 ms.
// - A worker blocked in a read hands the access lock to a liveness thread that waits for it
//   (`HandOff`, from the stream callbacks' blocking callback), never during a write.
// - Close ends the thread at once (it sleeps on a condition the close signals; a wait for the
//   access lock is abandoned too) and joins it, so a thread that ended on its own is simply
//   joined: no wake-up can be lost.
// Created, opened, closed and deleted by the worker; the stack below belongs to the caller.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "dbtools/sync/wire/protocol_seams.h"
#include "osthreads.h"
#include "streams/css_stream.h"

// A lock that its holder may take again, and that a waiter may give up when told to.
class VZReentrantLock {
  public:
    void lock() { lock_unless(nullptr); }
    // False (not taken) when *quit was set while waiting; `Wake` makes waiters look again.
    bool lock_unless(const std::atomic<bool>* quit);
    void unlock();
    bool held() const;
    // Gives up every hold of the calling thread; the depth to give back to `restore`.
    unsigned release_all();
    void restore(unsigned depth);
    void Wake();

  private:
    mutable std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

// A run that reports nothing: the liveness thread's (a failed keep-alive ends it silently and the
// worker meets the broken stream on its next use; the run's output is bound to the worker anyway).
class VZQuietRun : public VZProtocolRun {
  public:
    bool TraceProtocol() override { return false; }
    void TraceLine(const char*) override {}
    void ReportUploadCommError() override {}
    void LogIOError() override {}
    void ProtocolError(unsigned, unsigned, std::initializer_list<int64_t>) override {}
};

class ClientSyncStreamPassThrough : public ClientSyncStream {
  public:
    explicit ClientSyncStreamPassThrough(ClientSyncStream* lower) : lower_(lower) {}
    // The stack below belongs to whoever made it (the factory destroys it), so the owner of this
    // object deletes it rather than calling Destroy.
    bool Destroy() override { return lower_->Destroy(); }
    bool Init(OptionList* options) override { return lower_->Init(options); }
    bool Fini() override { return lower_->Fini(); }
    bool OpenConnection() override { return lower_->OpenConnection(); }
    bool CloseConnection() override { return lower_->CloseConnection(); }
    int64_t Write(const void* data, size_t n) override { return lower_->Write(data, n); }
    int64_t WriteImmediate(const void* data, size_t n) override { return lower_->WriteImmediate(data, n); }
    int64_t Read(void* buffer, size_t n) override { return lower_->Read(buffer, n); }
    int64_t ReadImmediate(void* buffer, size_t n) override { return lower_->ReadImmediate(buffer, n); }
    bool Flush(bool final) override { return lower_->Flush(final); }
    bool SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) override {
        return lower_->SetOption(id, option, value, size);
    }
    intptr_t GetProperty(css_internal_stream_id id, CSSProperty property, void* argument) override {
        return lower_->GetProperty(id, property, argument);
    }
    bool DoLiveness() override { return lower_->DoLiveness(); }

  protected:
    ClientSyncStream* lower_;
};

class LivenessSyncStream : public ClientSyncStreamPassThrough, public VZStreamAccess {
  public:
    static constexpr int kTickMs = 750;

    // timeout: the run's time-out in seconds, read under the run's mutex (from the liveness
    // thread); tick_ms: how often the thread looks (tests shorten it).
    LivenessSyncStream(ClientSyncStream* lower, std::function<uint16_t()> timeout, int tick_ms = kTickMs);
    ~LivenessSyncStream() override;
    LivenessSyncStream(const LivenessSyncStream&) = delete;
    LivenessSyncStream& operator=(const LivenessSyncStream&) = delete;

    // Opens the stack and starts the thread; false when the stack did not open. A thread that
    // cannot start leaves the connection open without keep-alives (thread_started() false).
    bool OpenConnection() override;
    // Ends the thread, then closes the stack, on the calling thread.
    bool CloseConnection() override;
    int64_t Write(const void* data, size_t n) override;
    int64_t WriteImmediate(const void* data, size_t n) override;
    int64_t Read(void* buffer, size_t n) override;
    int64_t ReadImmediate(void* buffer, size_t n) override;
    bool Flush(bool final) override;

    // VZStreamAccess.
    ClientSyncStream* Stream() override { return this; }
    void LockAccess() override { access_.lock(); }
    void UnlockAccess() override { access_.unlock(); }
    void LockResponse() override { response_.lock(); }
    void UnlockResponse() override { response_.unlock(); }

    // From the blocking callback of the stack. On the worker: when the liveness thread waits for
    // the access lock and no write is under way, lets it have the lock and takes it back once the
    // thread has had its turn. On the liveness thread: false once the stream is being closed (the
    // wait is cancelled).
    bool HandOff();
    bool OnLivenessThread() const;

    // Set (under the response lock) once the worker has read every answer it waits for: NOOP
    // answers are then the liveness thread's to read. Cleared by a new command sequence.
    void SetPending(uint32_t pending) override;
    // For a connection about to be reused: clears the pending flag and tells whether the last
    // keep-alive worked.
    bool ClearPendingAndCheckAlive();
    // GOODBYE or ABORT was sent: the thread ends at its next turn without writing.
    void SetEnding() override { ending_ = true; }

    bool alive() const { return alive_.load(); }
    bool thread_started() const { return thread_ != nullptr; }
    bool self_liveness() const { return self_liveness_; }
    int keepalives() const { return keepalives_.load(); }
    // Last activity of the worker: 1 read, 2 write, 0 flush.
    uint32_t last_activity() const { return last_activity_.load(); }

  private:
    static void threadEntry(void* self);
    void livenessThread();
    // One keep-alive under the access lock; the new alive flag.
    bool keepAlive();
    bool readNoopAnswer(uint16_t handle);
    void stopThread();

    std::function<uint16_t()> timeout_;
    int tick_ms_;
    VZReentrantLock access_, response_;
    std::atomic<uint32_t> last_activity_{0};
    std::atomic<bool> pending_{false}, alive_{false}, stop_{false}, ending_{false}, writing_{false};
    bool self_liveness_ = false;
    std::atomic<int> keepalives_{0};
    an_os_thread thread_ = nullptr;
    std::atomic<std::thread::id> thread_id_{};
    // The waiting flag and the stop request, with the condition both threads wait on.
    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    bool waiting_ = false;
};
