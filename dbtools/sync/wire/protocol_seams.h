// What the command writer and the response reader need of the rest of the client, as two small
// interfaces: the server stream with its access and response locks (the liveness stream serves
// it; VZPlainStreamAccess, over one stream and two re-entrant locks, serves until then and in
// tests), and the run that owns them (verbosity, trace lines, failure reports; the driver
// implements it).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <mutex>

class ClientSyncStream;
class CSSError;

class VZStreamAccess {
  public:
    virtual ~VZStreamAccess() = default;
    virtual ClientSyncStream* Stream() = 0;
    // Re-entrant for the holder: held around every chunk written, every read and every flush.
    virtual void LockAccess() = 0;
    virtual void UnlockAccess() = 0;
    // Guards the reading of NOOP answers by the liveness thread.
    virtual void LockResponse() = 0;
    virtual void UnlockResponse() = 0;
    // GOODBYE or ABORT is being sent: nothing keeps the connection alive any more.
    virtual void SetEnding() {}
    // Under the response lock: 1 once the worker has read its answers (NOOP answers are then the
    // liveness thread's to read), 0 while it reads them.
    virtual void SetPending(uint32_t pending) { (void)pending; }
    // The error record the stream stack reports into (null: the run's own).
    virtual CSSError* StreamError() { return nullptr; }
};

// Locks are taken through guards only: a tool leaves by an exception that must release them.
class VZAccessGuard {
  public:
    explicit VZAccessGuard(VZStreamAccess* access) : access_(access) { access_->LockAccess(); }
    ~VZAccessGuard() { access_->UnlockAccess(); }
    VZAccessGuard(const VZAccessGuard&) = delete;
    VZAccessGuard& operator=(const VZAccessGuard&) = delete;

  private:
    VZStreamAccess* access_;
};

class VZResponseGuard {
  public:
    explicit VZResponseGuard(VZStreamAccess* access) : access_(access) { access_->LockResponse(); }
    ~VZResponseGuard() { access_->UnlockResponse(); }
    VZResponseGuard(const VZResponseGuard&) = delete;
    VZResponseGuard& operator=(const VZResponseGuard&) = delete;

  private:
    VZStreamAccess* access_;
};

// One stream and two re-entrant locks. Thread-safe as far as the locks go.
class VZPlainStreamAccess : public VZStreamAccess {
  public:
    explicit VZPlainStreamAccess(ClientSyncStream* stream, CSSError* error = nullptr)
        : stream_(stream), error_(error) {}
    ClientSyncStream* Stream() override { return stream_; }
    CSSError* StreamError() override { return error_; }
    void LockAccess() override { access_.lock(); }
    void UnlockAccess() override { access_.unlock(); }
    void LockResponse() override { response_.lock(); }
    void UnlockResponse() override { response_.unlock(); }

  private:
    ClientSyncStream* stream_;
    CSSError* error_;
    std::recursive_mutex access_, response_;
};

// The run, as the protocol layer sees it.
class VZProtocolRun {
  public:
    virtual ~VZProtocolRun() = default;
    // Bit 7 of the first verbosity byte: trace every header and byte.
    virtual bool TraceProtocol() = 0;
    // One trace line to the log (type 3, output number 9999).
    virtual void TraceLine(const char* text) = 0;
    // A write the stream did not take whole: mark the communication failure, report message 8953
    // and the stream's error.
    virtual void ReportUploadCommError() = 0;
    // Report and clear the stream's pending error.
    virtual void LogIOError() = 0;
    // An error of the protocol through the client's error reporting.
    virtual void ProtocolError(unsigned output_number, unsigned message,
                               std::initializer_list<int64_t> arguments) = 0;
    // A write of the upload's copy failed (the system's error): the command stops there.
    virtual void UploadCopyFailed(int) {}
};
