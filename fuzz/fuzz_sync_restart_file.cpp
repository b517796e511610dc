// A restartable-download file as the next synchronization reads it: the check of its header, then
// the tables, the reconnect id and the queued commands; and its saved size as the end hook is told
// it. Checks: an accepted file never gives more than the queue holds or a longer reconnect id, and
// leaves the file at its first saved byte; a saved size never exceeds the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "dbtools/sync/download/restart_file.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "fuzz_download_file.h"
#include "fuzz_file.h"

namespace {

short quiet(const char*) {
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzfile::make("restart");
    fuzzfile::write(path, data, size);
    if (dnldfile::RestartFile::SavedSize(path.c_str()) > size) abort();
    SyncOutput* out = SyncOutput::AllocOutputObj(quiet, quiet, quiet, quiet, nullptr, nullptr, nullptr, 0);
    if (!out) return 0;
    SyncError::GetSyncError();
    {
        fuzz_dnld::Metadata meta;
        dnldfile::RestartFile f;
        uint64_t length = 0;
        if (f.Verify(path.c_str(), "rem", "p1,p2", "v1", &length) == dnldfile::RestartFile::kAccepted) {
            auto tables = meta.order<TableSortDummy>();
            dnldfile::RestartHeader h;
            if (f.ReadRest(path.c_str(), "rem", tables.get(), 0xFFFF, &h)) {
                if (h.entries.size() > dnldfile::RestartFile::kMaxEntries ||
                    h.reconnect_id.size() > dnldfile::RestartFile::kMaxReconnectId)
                    abort();
                if (lseek(f.fd(), 0, SEEK_CUR) != off_t(length) || length > size) abort();
            }
        }
    }
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    return 0;
}
