#include "testkit/log_scan.h"

#include <algorithm>

#include "utils/ut_exit.h"

namespace testkit {

LogScan::LogScan(const std::string& file, const std::string& directory, uint32_t client_kind)
    : file_(file), directory_(directory) {
    request.client_kind = client_kind;
    request.source_mode = 1;
    request.errorrtn = request.msgrtn = request.logrtn = request.warningrtn = MessageCapture::callback();
    request.log_file_name = file_.empty() ? nullptr : &file_[0];
    request.log_directory = directory_.empty() ? nullptr : &directory_[0];
    request.inline_limit = 256;
    ReadLogInfoFromRequest(&info, &request);
}

LogScan::~LogScan() {
    if (opened_) RL_Fini(&info);
}

int LogScan::open() {
    ReadLogInfoFromRequest(&info, &request);
    int code = RL_Init(&info);
    opened_ = code == 0;
    return code;
}

int LogScan::run(const std::function<void()>& fn) {
    struct Call {
        const std::function<void()>* fn;
    } call{&fn};
    return spawnp(
        [](void* arg) -> int {
            (*static_cast<Call*>(arg)->fn)();
            return 0;
        },
        &call);
}

std::vector<unsigned> LogScan::ids() const {
    std::vector<unsigned> out;
    for (const CapturedMessage& m : messages.messages()) out.push_back(m.id);
    return out;
}

bool LogScan::saw(unsigned id) const {
    std::vector<unsigned> all = ids();
    return std::find(all.begin(), all.end(), id) != all.end();
}

}  // namespace testkit
