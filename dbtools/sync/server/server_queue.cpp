/*
 * Keeps sync requests in a linked list, in order of arrival, for one worker that calls TakeFirst,
 * runs the request and then calls FinishFirst. The request stays at the head while it runs, so
 * Cancel can tell a waiting request, which it removes, from the running one, for which it raises
 * the caller's stop flag. A recursive lock guards the list, the running marks and the remembered
 * flag.
 */
#include "dbtools/sync/server/server_queue.h"

#include <chrono>
#include <cstring>
#include <new>

#include "dbtools/sync/server/server_comm.h"
#include "utils/wipe.h"

// Takes no lock, so no other thread may still be using the queue.
SyncServerQueue::~SyncServerQueue() {
    while (first_) {
        SyncServerRequest* next = first_->next;
        destroy(first_);
        first_ = next;
    }
    last_ = nullptr;
}

// Expects a request that is no longer reachable from the list. The wipe must come before the
// delete, while the string still exists.
void SyncServerQueue::destroy(SyncServerRequest* r) {
    if (r->socket) r->socket->ReleaseRef();
    if (r->options) cfg_wipe(r->options);
    delete r->profile_name;
    delete r->options;
    delete r;
}

bool SyncServerQueue::Append(const char* tag, SyncServerSocket* socket, uint32_t event_mask,
                             uint32_t connection_number, uint32_t db_connection_id,
                             const std::string* profile, const std::string* options) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* r = new (std::nothrow) SyncServerRequest();
    if (!r) return false;
    if (profile) r->profile_name = new (std::nothrow) std::string(*profile);
    if (options) r->options = new (std::nothrow) std::string(*options);
    if ((profile && !r->profile_name) || (options && !r->options)) {
        destroy(r);
        return false;
    }
    memcpy(r->tag, tag, 4);
    // Set only after the allocations succeeded, so the destroy above never releases a reference
    // that was not taken.
    r->socket = socket;
    if (socket) socket->AddRef();
    r->event_mask = event_mask;
    r->connection_number = connection_number;
    r->db_connection_id = db_connection_id;
    link_last(r);
    return true;
}

// The caller holds lock_, as for unlink and lowerStop.
void SyncServerQueue::link_last(SyncServerRequest* r) {
    if (last_)
        last_->next = r;
    else
        first_ = r;
    last_ = r;
    wake_.notify_all();
}

void SyncServerQueue::AppendShutdownMarker() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* r = new (std::nothrow) SyncServerRequest();
    if (!r) return;
    r->shutdown_marker = 1;
    link_last(r);
}

void SyncServerQueue::Wake() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    wake_.notify_all();
}

// previous must be the direct predecessor, or null for the head; removing the sole request thus
// leaves both ends null.
void SyncServerQueue::unlink(SyncServerRequest* r, SyncServerRequest* previous) {
    if (previous)
        previous->next = r->next;
    else
        first_ = r->next;
    if (last_ == r) last_ = previous;
}

void SyncServerQueue::lowerStop() {
    if (raised_stop_) *raised_stop_ = 0;
    raised_stop_ = nullptr;
}

SyncServerQueue::CancelResult SyncServerQueue::Cancel(uint32_t connection_number, const char* tag,
                                                      std::atomic<uint32_t>* stop) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    SyncServerRequest* previous = nullptr;
    for (SyncServerRequest* r = first_; r; previous = r, r = r->next) {
        if (r->shutdown_marker || r->connection_number != connection_number || memcmp(r->tag, tag, 4) != 0)
            continue;
        if (r->running) break;
        unlink(r, previous);
        destroy(r);
        return CANCEL_REMOVED;
    }
    if (first_ && first_->running && !first_->shutdown_marker &&
        first_->connection_number == connection_number && memcmp(first_->tag, tag, 4) == 0) {
        if (stop) {
            *stop = 1;
            // Remembered so that lowerStop can write 0 to it later; the flag must live until then.
            raised_stop_ = stop;
        }
        return CANCEL_RUNNING;
    }
    return CANCEL_NOT_FOUND;
}

SyncServerRequest* SyncServerQueue::TakeFirst(uint32_t wait_ms) {
    std::unique_lock<std::recursive_mutex> g(lock_);
    // Waits once at most, so a Wake with nothing queued returns null before the time is up.
    if (!first_ && wait_ms) wake_.wait_for(g, std::chrono::milliseconds(wait_ms));
    if (!first_) return nullptr;
    // Asking again before FinishFirst returns the same request and leaves its stop flag raised.
    if (!first_->running) lowerStop();  // a cancel of the one before is not this one's
    first_->running = 1;
    return first_;
}

void SyncServerQueue::FinishFirst() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!first_) return;
    SyncServerRequest* head = first_;
    head->running = 0;
    lowerStop();
    // The marker stays at the head, so each later TakeFirst returns it again and requests behind
    // it are not handed out.
    if (head->shutdown_marker) return;
    SyncServerRequest* previous = nullptr;
    for (SyncServerRequest* r = first_; r; previous = r, r = r->next) {
        if (r->shutdown_marker || r->connection_number != head->connection_number ||
            memcmp(r->tag, head->tag, 4) != 0)
            continue;
        if (r->running) return;
        unlink(r, previous);
        destroy(r);
        return;
    }
}

// Counts the running request and a shutdown marker too.
size_t SyncServerQueue::size() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    size_t n = 0;
    for (SyncServerRequest* r = first_; r; r = r->next) ++n;
    return n;
}
