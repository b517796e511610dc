/*
 * Passes the worker's traffic down to the sync stream below, while a second thread sends a
 * keep-alive each time half the time-out has gone by. A keep-alive runs under the access lock, the
 * one the worker holds around its chunks, reads and flushes, so their bytes do not mix. waiting_
 * and stop_ are signalled through state_changed_: the first tells a blocked worker to let go in
 * HandOff, the second ends the thread. OpenConnection starts the thread, and CloseConnection joins
 * it before the lower stack closes. A failed keep-alive clears alive_ and ends the thread until
 * the next open.
 */
#include "dbtools/sync/wire/liveness_stream.h"

#include <utility>

#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/response_reader.h"

// ---- The re-entrant lock ------------------------------------------------------------------------

bool VZReentrantLock::lock_unless(const std::atomic<bool>* quit) {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> l(mutex_);
    // A second lock by the holder only deepens the hold, so code that has the lock may call Flush,
    // which takes it again.
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return true;
    }
    // A free lock is taken even when *quit is set, because quit only ends the waiting. That is why
    // keepAlive tests stop_ again once it has the lock.
    free_.wait(l, [&] { return depth_ == 0 || (quit && quit->load()); });
    if (depth_ != 0) return false;
    owner_ = me;
    depth_ = 1;
    return true;
}

// Undoes one hold; the last one frees the lock and wakes the waiters. A call from a thread that is
// not the holder changes nothing.
void VZReentrantLock::unlock() {
    std::lock_guard<std::mutex> l(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        free_.notify_all();
    }
}

bool VZReentrantLock::held() const {
    std::lock_guard<std::mutex> l(mutex_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

// With two holds this returns 2, and restore(2) brings both back, so the guards further up still
// unlock in balance. A thread that is not the holder gets 0.
unsigned VZReentrantLock::release_all() {
    std::lock_guard<std::mutex> l(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
    const unsigned depth = depth_;
    depth_ = 0;
    owner_ = std::thread::id();
    free_.notify_all();
    return depth;
}

// Waits for a free lock with no way to give up, then takes it at its old depth in one step.
void VZReentrantLock::restore(unsigned depth) {
    if (depth == 0) return;
    std::unique_lock<std::mutex> l(mutex_);
    free_.wait(l, [&] { return depth_ == 0; });
    owner_ = std::this_thread::get_id();
    depth_ = depth;
}

// The quit flag lies outside mutex_. Because mutex_ is taken here after the flag is set, a waiter
// has either yet to test the flag or is already asleep and gets the notice.
void VZReentrantLock::Wake() {
    std::lock_guard<std::mutex> l(mutex_);
    free_.notify_all();
}

// ---- The stream ----------------------------------------------------------------------------------

namespace {

// Handles above this are the NOOPs'.
constexpr uint16_t kLastCommandHandle = 65519;

}  // namespace

LivenessSyncStream::LivenessSyncStream(ClientSyncStream* lower, std::function<uint16_t()> timeout,
                                       int tick_ms)
    : ClientSyncStreamPassThrough(lower),
      timeout_(std::move(timeout)),
      tick_ms_(tick_ms > 0 ? tick_ms : kTickMs) {}

LivenessSyncStream::~LivenessSyncStream() {
    stopThread();
}

bool LivenessSyncStream::OpenConnection() {
    if (!lower_->OpenConnection()) return false;
    // What the thread reads is set before it starts; self_liveness_ is a plain bool and relies on
    // that. A reopened stream also sheds the stop and ending marks of its last use.
    alive_ = true;
    stop_ = false;
    ending_ = false;
    pending_ = false;
    self_liveness_ =
        lower_->GetProperty(static_cast<css_internal_stream_id>(0), CSS_PROP_HAS_LIVENESS, nullptr) != 0;
    // The threads library floors the stack at 256 KiB; the thread itself needs little.
    thread_ = OS_Begin_Thread_Attachable(threadEntry, nullptr, 5120, this, "liveness", 0);
    return true;
}

bool LivenessSyncStream::CloseConnection() {
    stopThread();
    return lower_->CloseConnection();
}

void LivenessSyncStream::stopThread() {
    if (!thread_) return;
    {
        // Set under state_mutex_, so the thread cannot find stop_ false and then fall asleep after
        // the notice has gone by.
        std::lock_guard<std::mutex> l(state_mutex_);
        stop_ = true;
        state_changed_.notify_all();
    }
    // The thread may be waiting for the access lock, perhaps held by this very caller; without the
    // wake the join below could wait forever.
    access_.Wake();
    response_.Wake();
    // A thread that ended on its own is joined at once.
    OS_WaitOnThreadTermination(thread_);
    // A null thread_ makes a later call return at once, such as the destructor's after a close.
    // The id is cleared because the system may reuse it, and OnLivenessThread would then take
    // another thread for this one.
    thread_ = nullptr;
    thread_id_ = std::thread::id();
}

int64_t LivenessSyncStream::Write(const void* data, size_t n) {
    last_activity_ = 2;
    // While this is set HandOff keeps the access lock with the worker, so a NOOP cannot land
    // inside a half-written chunk.
    writing_ = true;
    const int64_t r = lower_->Write(data, n);
    writing_ = false;
    return r;
}

int64_t LivenessSyncStream::WriteImmediate(const void* data, size_t n) {
    last_activity_ = 2;
    writing_ = true;
    const int64_t r = lower_->WriteImmediate(data, n);
    writing_ = false;
    return r;
}

int64_t LivenessSyncStream::Read(void* buffer, size_t n) {
    last_activity_ = 1;
    return lower_->Read(buffer, n);
}

int64_t LivenessSyncStream::ReadImmediate(void* buffer, size_t n) {
    last_activity_ = 1;
    return lower_->ReadImmediate(buffer, n);
}

bool LivenessSyncStream::Flush(bool final) {
    VZAccessGuard guard(this);
    last_activity_ = 0;
    writing_ = true;
    const bool r = lower_->Flush(final);
    writing_ = false;
    return r;
}

bool LivenessSyncStream::OnLivenessThread() const {
    return thread_id_.load() == std::this_thread::get_id();
}

bool LivenessSyncStream::HandOff() {
    if (OnLivenessThread()) return !stop_.load();
    {
        std::lock_guard<std::mutex> l(state_mutex_);
        if (!waiting_ || writing_.load()) return true;
    }
    const unsigned depth = access_.release_all();
    if (depth == 0) return true;
    {
        // The thread clears the flag once it holds the lock (or gives up at close).
        std::unique_lock<std::mutex> l(state_mutex_);
        // Without this wait the worker could take the lock back before the thread wakes. Once the
        // flag is down, restore blocks until the keep-alive is over.
        state_changed_.wait(l, [&] { return !waiting_; });
    }
    access_.restore(depth);
    return true;
}

void LivenessSyncStream::SetPending(uint32_t pending) {
    // keepAlive holds the response lock from its test of pending_ to the end of the answer, so the
    // flag cannot change in between.
    VZResponseGuard guard(this);
    pending_.store(pending != 0, std::memory_order_release);
}

bool LivenessSyncStream::ClearPendingAndCheckAlive() {
    VZResponseGuard guard(this);
    pending_ = false;
    return alive_.load();
}

void LivenessSyncStream::threadEntry(void* self) {
    static_cast<LivenessSyncStream*>(self)->livenessThread();
}

void LivenessSyncStream::livenessThread() {
    thread_id_ = std::this_thread::get_id();
    using clock = std::chrono::steady_clock;
    // A monotonic clock: a change of the wall clock neither rushes nor holds back keep-alives.
    clock::time_point last = clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> l(state_mutex_);
            if (state_changed_.wait_for(l, std::chrono::milliseconds(tick_ms_), [&] { return stop_.load(); }))
                return;
        }
        const auto elapsed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - last).count();
        // A time-out of 120 s passes this test at 60000 ms, about the 80th tick of 750 ms. The
        // time-out is asked for at every tick, so a new value counts from the next one, and 0
        // makes every tick act. Worker traffic does not restart the count.
        if (2 * elapsed_ms < int64_t(timeout_()) * 1000) continue;
        if (ending_) return;
        if (!keepAlive()) return;
        last = clock::now();
    }
}

bool LivenessSyncStream::keepAlive() {
    {
        std::lock_guard<std::mutex> l(state_mutex_);
        // Raised before the wait begins, so that a worker blocked in a read learns in HandOff that
        // the lock is wanted.
        waiting_ = true;
    }
    const bool got = access_.lock_unless(&stop_);
    {
        std::lock_guard<std::mutex> l(state_mutex_);
        // Lowered whether or not the lock was had, since a worker in HandOff sleeps until it is
        // down.
        waiting_ = false;
        state_changed_.notify_all();
    }
    if (!got) return false;
    // A GOODBYE or a close may have come during the wait, and nothing may be written after either.
    if (ending_ || stop_) {
        access_.unlock();
        return false;
    }
    bool alive;
    if (self_liveness_) {
        alive = lower_->DoLiveness();
    } else {
        VZQuietRun quiet;
        VZProtocolCommand noop(this, &quiet, -1, false);
        noop.SetCmd(VZCMD_NOOP, true);
        alive = noop.Send() != 0 && Flush(false);
        if (alive) {
            VZResponseGuard guard(this);
            // While pending_ is clear the worker is still reading answers, and this NOOP's answer
            // is left in the stream for its reader to drop.
            if (pending_.load(std::memory_order_acquire)) alive = readNoopAnswer(noop.GetCmdHdl());
        }
    }
    if (alive) ++keepalives_;
    alive_ = alive;
    access_.unlock();
    return alive;
}

// Reads with skip false, because ReadResponse would otherwise drop the very answers sought here.
// An answer under a command's handle, or with an id other than OK, counts as a failed keep-alive.
bool LivenessSyncStream::readNoopAnswer(uint16_t handle) {
    VZQuietRun quiet;
    VZResponseReader reader(this, &quiet);
    for (;;) {
        if (!reader.ReadResponse(false)) return false;
        uint16_t h = 0;
        uint32_t id = 0;
        reader.GetCmdHdl(&h);
        reader.GetResponseId(&id);
        if (id != VZRESP_OK || h <= kLastCommandHandle) return false;
        // Read whole, whatever it carries: the worker's reader starts at the next chunk's head.
        if (h == handle) return reader.ReadPastResponse() != 0;
        // An OK for an older NOOP.
    }
}
