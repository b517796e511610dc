/*
 * Turns sync notifications into two-letter events for the request given to Prepare. The handlers
 * lead to event, which takes the lock and runs begin, parameter once per text, then end. begin
 * chooses the destinations in mode_, and parameter and end follow that choice. Socket output
 * gathers in a fixed buffer that flush sends; database output becomes rows, or waits in pending_
 * until a later event finds the connection open. Prepare has to come first, because event drops
 * everything while no request is set.
 */
#include "dbtools/sync/driver/server_listener.h"

#include <cstring>

#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/server_schedule.h"
#include "dbtools/sync/server/server_comm.h"
#include "dbtools/sync/server/server_protocol.h"
#include "dbtools/sync/sync_cmd.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_info.h"
#include "utils/text/numtext.h"

namespace {
// Bits of mode_, so one event can have both destinations: 1 is the socket alone, 2 the database
// alone, 3 both.
constexpr uint32_t kSocket = 1, kDatabase = 2;
}

ServerListener::ServerListener(DbsyncMain* driver) : driver_(driver) {
    events = 1;
}

ServerListener::~ServerListener() = default;

// A cleared start_sent_ lets the new request have its own start event, and a cleared write_failed_
// lets its socket be tried again. pending_ is left alone, so kept events outlive the request that
// caused them.
void ServerListener::Prepare(SyncServerRequest* request) {
    std::lock_guard<std::recursive_mutex> g(event_lock_);
    request_ = request;
    start_sent_ = 0;
    const uint32_t m = request->event_mask;
    // A mask of 129 (128 + 1) turns on errors and events and nothing else. Messages and logs share
    // bit 2, as both go out under the code MG.
    errors = m & 1;
    warnings = (m >> 1) & 1;
    messages = logs = (m >> 2) & 1;
    progress = (m >> 3) & 1;
    progress_text = (m >> 4) & 1;
    title = (m >> 5) & 1;
    start_end = (m >> 6) & 1;
    events = (m >> 7) & 1;
    write_failed_ = 0;
}

// An empty buffer counts as success. A missing socket or a short send counts as failure:
// write_failed_ then stops put and keeps later events off the socket until the next Prepare.
bool ServerListener::flush() {
    if (!fill_) return true;
    SyncServerSocket* s = request_->socket;
    const uint32_t asked = fill_;
    fill_ = 0;
    if (s && s->send(buffer_, asked) == static_cast<int>(asked)) return true;
    write_failed_ = 1;
    if (s) s->ShutDownBoth();
    // This report can come back into the listener on the same thread. The recursive lock lets it
    // in and in_event_, still set here, makes event drop it.
    SyncOutput::OutputMsgByIDWithFlags(DBSYNC_ERROR, 1452, 1, 17954, asked, request_->connection_number);
    return false;
}

// Sends as soon as the buffer is full, so each round has room for at least one byte. With an empty
// buffer, 600 bytes become one send of 512 and 88 left for later.
void ServerListener::put(const char* bytes, size_t length) {
    while (length && !write_failed_) {
        size_t n = sizeof buffer_ - fill_;
        if (n > length) n = length;
        memcpy(buffer_ + fill_, bytes, n);
        fill_ += static_cast<uint32_t>(n);
        bytes += n;
        length -= n;
        if (fill_ == sizeof buffer_) flush();
    }
}

// The caller must have found the database open. Each kept event is tried once, oldest first, and
// the list is emptied whatever the outcome.
void ServerListener::write_pending() {
    SyncDB* db = driver_->GetSyncDB();
    for (Pending& p : pending_) {
        const char* name = nullptr;
        CharToOpcode(p.code[0], p.code[1], &name);
        uint64_t row = 0;
        if (db->AddSyncEvent(name, p.db_connection_id, &row)) {
            for (uint32_t i = 0; i < p.texts.size(); ++i)
                if (!db->AddSyncEventParm(row, i, p.texts[i].c_str())) break;
        }
    }
    pending_.clear();
}

void ServerListener::begin(const char* code, size_t parameter_count) {
    in_event_ = 1;
    parameter_index_ = 0;
    fill_ = 0;
    const bool ends = code[0] == 'S' && (code[1] == 'S' || code[1] == 'D');
    // With a database connection id, SS and SD give 3 and other codes give 2. Without one the
    // result is 1 for every code.
    mode_ = request_->db_connection_id ? (ends ? kSocket | kDatabase : kDatabase) : kSocket;
    if ((mode_ & kSocket) && !write_failed_) {
        if (trace) SyncServerComm::LogResp(request_->connection_number, request_->tag, code);
        if (request_->socket) {
            // Held until end, because a long event may need several sends.
            request_->socket->LockForWrite();
            write_lock_held_ = 1;
        }
        put(code, 2);
        // A tag that fills all four bytes needs no terminator. Code PI, tag 0007 and parameter 250
        // go out as PI0007250 and a line break.
        put(request_->tag, strnlen(request_->tag, 4));
    }
    if (mode_ & kDatabase) {
        SyncDB* db = driver_->GetSyncDB();
        db_connected_ = db && db->connected();
        if (db_connected_) {
            // Kept events are written before the new one, so the rows keep the order in which
            // things happened.
            write_pending();
            const char* name = nullptr;
            CharToOpcode(code[0], code[1], &name);
            db->AddSyncEvent(name, request_->db_connection_id, &event_row_);
        } else {
            Pending p{};
            memcpy(p.code, code, 2);
            p.db_connection_id = request_->db_connection_id;
            p.texts.reserve(parameter_count);
            pending_.push_back(std::move(p));
        }
    }
}

void ServerListener::parameter(const char* text) {
    if (!text) text = "";
    if (mode_ & kDatabase) {
        // Uses the answer begin stored instead of asking again, so all parameters of an event go
        // to the same place as its code.
        if (db_connected_)
            driver_->GetSyncDB()->AddSyncEventParm(event_row_, parameter_index_, text);
        else
            pending_.back().texts.emplace_back(text);
    }
    if ((mode_ & kSocket) && !write_failed_) {
        if (trace) SyncServerComm::LogRespParm(text);
        // A line break would end the parameter early and let the rest read as an event of its own.
        for (const char* p = text; *p && !write_failed_;) {
            // Each break byte becomes one space: a, CR, LF, b is sent as a, two spaces, b.
            const size_t run = strcspn(p, "\r\n");
            put(p, run);
            p += run;
            if (*p) {
                put(" ", 1);
                ++p;
            }
        }
        put("\r\n", 2);
    }
    ++parameter_index_;
}

void ServerListener::end() {
    if ((mode_ & kSocket) && !write_failed_) flush();
    fill_ = 0;
    in_event_ = 0;
    if (write_lock_held_) {
        request_->socket->UnlockForWrite();
        write_lock_held_ = 0;
    }
    // Only SyncEnd sets commit_after_, and it does so before calling event because the flag is
    // read here.
    if (commit_after_ && (mode_ & kDatabase) && db_connected_) driver_->GetSyncDB()->Commit();
    commit_after_ = false;
}

void ServerListener::event(const char* code, std::initializer_list<const char*> parameters) {
    std::lock_guard<std::recursive_mutex> g(event_lock_);
    // A report made while an event is written (its own failed send) is not an event of its own.
    if (!request_ || in_event_) return;
    begin(code, parameters.size());
    for (const char* p : parameters) parameter(p);
    end();
}

void ServerListener::text_event(const char* code, const char* text, unsigned output_number, unsigned flags) {
    if (flags & 1) return;
    char number[16];
    u32toa(output_number, number, 10);
    event(code, {text, number});
}

void ServerListener::HandleError(const char* text, unsigned output_number, unsigned flags) {
    text_event("ER", text, output_number, flags);
}
void ServerListener::HandleWarning(const char* text, unsigned output_number, unsigned flags) {
    text_event("WA", text, output_number, flags);
}
void ServerListener::HandleMsg(const char* text, unsigned output_number, unsigned flags) {
    text_event("MG", text, output_number, flags);
}
void ServerListener::HandleLog(const char* text, unsigned output_number, unsigned flags) {
    text_event("MG", text, output_number, flags);
}
void ServerListener::SetTitle(const char* text) {
    event("TI", {text});
}
void ServerListener::SetProgressMsg(const char* text) {
    event("PT", {text});
}

void ServerListener::SetProgress(unsigned position, unsigned range) {
    std::lock_guard<std::recursive_mutex> g(event_lock_);
    // A zero range means the last known one still applies.
    if (range) progress_range_ = range;
    // Before any range is known the position says nothing: it is shown as the start.
    uint64_t thousandths = progress_range_ ? static_cast<uint64_t>(position) * 1000 / progress_range_ : 0;
    // The product is formed in 64 bits: position 5000000 of 20000000 passes through 5000000000 and
    // gives 250. A position beyond the range, such as 30 of 20, would give 1500 and is held at
    // 1000.
    if (thousandths > 1000) thousandths = 1000;
    char number[16];
    u32toa(static_cast<uint32_t>(thousandths), number, 10);
    event("PI", {number});
}

void ServerListener::SyncStart() {
    std::lock_guard<std::recursive_mutex> g(event_lock_);
    // The lock covers both this test and the flag set below, so two threads cannot each send a
    // start. event then takes the same lock again.
    if (start_sent_) return;
    event("SS", {});
    start_sent_ = 1;
}

void ServerListener::SyncEnd(int16_t code) {
    std::lock_guard<std::recursive_mutex> g(event_lock_);
    // An end is sent only when this request's start was.
    if (!start_sent_) return;
    char number[16];
    i32toa(code, number, 10);
    commit_after_ = true;
    event("SD", {number});
}

void ServerListener::VZConnect(const char* address, const char* comm_type) {
    // The communication type is the first parameter and the address the second, the reverse of the
    // arguments.
    event("MC", {comm_type ? comm_type : "", address ? address : ""});
}
void ServerListener::UploadCommitted() {
    event("UC", {});
}
void ServerListener::DownloadCommitted(unsigned a, unsigned b) {
    char x[16], y[16];
    // Counts are written as signed numbers, so 4294967295 appears as -1.
    i32toa(static_cast<int32_t>(a), x, 10);
    i32toa(static_cast<int32_t>(b), y, 10);
    event("DC", {x, y});
}
void ServerListener::DownloadStart() {
    event("DS", {});
}
void ServerListener::UploadStart() {
    event("UT", {});
}
void ServerListener::UploadSent(unsigned a, unsigned b, unsigned c) {
    char x[16], y[16], z[16];
    i32toa(static_cast<int32_t>(a), x, 10);
    i32toa(static_cast<int32_t>(b), y, 10);
    i32toa(static_cast<int32_t>(c), z, 10);
    event("US", {x, y, z});
}
