// A download apply's run that shows nothing, calls no hook and keeps no time: what an apply sees
// without a driver behind it. A stop is asked at the stop_at-th poll (never while it is negative).
#pragma once
#include <cstdint>
#include <initializer_list>

#include "dbtools/sync/download/download_apply.h"

namespace testkit {

class QuietApplyRun : public DownloadApplyRun {
  public:
    bool StopRequested() override { return ++polls == stop_at; }
    void ShowTableCount(unsigned) override {}
    void ShowTablesDone(unsigned) override {}
    void ShowTableProgress(const char*, unsigned) override {}
    bool CallHook(const DownloadHook&, std::initializer_list<HookArg>) override { return true; }
    void DownloadStarted() override {}
    void DownloadEnded(uint32_t, uint32_t) override {}
    void SetDownloadConflict(bool) override {}
    void StopRecordingCommits() override {}
    bool SetLastDownloadTime() override { return true; }
    void LogIOError() override {}

    int polls = 0;
    int stop_at = -1;
};

}  // namespace testkit
