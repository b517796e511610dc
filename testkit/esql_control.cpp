/*
 * Hands scripted answers to the runtime, logs the calls it traces, and turns a query's result into
 * text rows. The runtime calls the static trace with the recorder's own pointer; trace sorts
 * events into starts and ends under lock_, which the readers and wait_started take too. esql_rows
 * stands apart from the recorder and drives one cursor from prepare to drop through the caller's
 * area.
 */
#include "testkit/esql_control.h"

#include <algorithm>

namespace testkit {

int esql_script_error(const char* pattern, unsigned nth, int32_t sqlcode, const char* message, int phase) {
    return esqlrt_control_script(pattern, nth, phase, sqlcode, message, nullptr);
}

int esql_script_rows(const char* pattern, unsigned nth, const char* replacement_sql) {
    return esqlrt_control_script(pattern, nth, ESQLRT_AT_PREPARE, 0, nullptr, replacement_sql);
}

EsqlRecorder::EsqlRecorder() {
    // The runtime gets this object's raw address, so the recorder must stay in place until its
    // destructor clears the hook.
    esqlrt_control_trace(&EsqlRecorder::trace, this);
}

EsqlRecorder::~EsqlRecorder() {
    esqlrt_control_trace(nullptr, nullptr);
}

void EsqlRecorder::trace(void* self, int phase, const char* call, const _sqlca* area, const char* text,
                         int32_t code) {
    auto* r = static_cast<EsqlRecorder*>(self);
    std::lock_guard<std::mutex> guard(r->lock_);
    if (phase == 0) {
        r->started_.push_back(call);
        r->started_cv_.notify_all();
        return;
    }
    // A null text is stored as an empty string. The area is kept as a pointer only, so its
    // contents may have changed by the time an entry is read.
    r->entries_.push_back(Entry{call, text ? text : "", code, area});
}

std::vector<EsqlRecorder::Entry> EsqlRecorder::entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

std::vector<std::string> EsqlRecorder::texts(const std::string& call) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const Entry& e : entries_)
        if (e.call == call) out.push_back(e.text);
    return out;
}

void EsqlRecorder::wait_started(const std::string& call, unsigned n) {
    std::unique_lock<std::mutex> guard(lock_);
    // Starts are counted from construction on, so one that came before this wait is not missed.
    started_cv_.wait(guard, [&] {
        return static_cast<unsigned>(std::count(started_.begin(), started_.end(), call)) >= n;
    });
}

std::vector<std::string> esql_rows(_sqlca* ca, const std::string& sql, int32_t* code) {
    std::vector<std::string> out;
    *code = 0;
    unsigned short n = 0;
    sqlda* d = alloc_sqlda(32);
    if (d == nullptr) {
        *code = SQLE_NO_MEMORY;
        return out;
    }
    // Keeps the first negative SQLCODE in *code, because later calls reuse the same area.
    auto failed = [&] {
        if (ca->sqlcode >= 0) return false;
        if (*code == 0) *code = ca->sqlcode;
        return true;
    };
    dbpp_prepare_describe_16(ca, "rows", &n, sql.c_str(), d, nullptr, DB_DESCRIBE_OUTPUT);
    if (failed()) {
        free_sqlda(d);
        return out;
    }
    dbpp_declare(ca, "ROWS", "rows", &n, 0);
    dbpp_open(ca, "ROWS", nullptr, 0, 0);
    // A CALL's columns are known once it has run: described after the open.
    if (!failed()) dbpp_describe(ca, nullptr, &n, d, DB_DESCRIBE_OUTPUT);
    // Both vectors are sized once and then left alone, since the descriptor points into them
    // during the fetches.
    std::vector<std::vector<char>> bufs(d->sqld, std::vector<char>(520));
    std::vector<int16_t> inds(d->sqld);
    for (int i = 0; i < d->sqld; ++i) {
        d->sqlvar[i].sqltype = ESQL_TYPE_STRING | 1;
        d->sqlvar[i].sqllen = 512;
        d->sqlvar[i].sqldata = bufs[i].data();
        d->sqlvar[i].sqlind = &inds[i];
    }
    for (int guard = 0; !failed() && guard < 10000; ++guard) {
        dbpp_fetch(ca, "ROWS", DB_FETCH_RELATIVE, 1, d, 1, 0);
        // End of data is tested by itself: failed() reacts to negative codes only.
        if (ca->sqlcode == SQLE_NOTFOUND || failed()) break;
        std::string row;
        // A row of 7 and NULL becomes "7|-".
        for (int i = 0; i < d->sqld; ++i)
            row += (i ? "|" : "") + (inds[i] < 0 ? "-" : std::string(bufs[i].data()));
        out.push_back(row);
    }
    dbpp_close(ca, "ROWS");
    dbpp_dropstmt(ca, nullptr, &n);
    free_sqlda(d);
    return out;
}

}  // namespace testkit
