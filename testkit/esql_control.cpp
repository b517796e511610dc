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
    started_cv_.wait(guard, [&] {
        return static_cast<unsigned>(std::count(started_.begin(), started_.end(), call)) >= n;
    });
}

}  // namespace testkit
