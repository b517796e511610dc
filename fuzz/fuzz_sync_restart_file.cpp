// A restartable-download file as the next synchronization reads it: the check of its header, then
// the tables, the reconnect id and the queued commands; and its saved size as the end hook is told
// it. Checks: an accepted file never gives more than the queue holds or a longer reconnect id, and
// leaves the file at its first saved byte; a saved size never exceeds the file; an accepted file
// written again by the client's own writer (its header, the saved bytes, the resume position)
// reads back to the same header, table order and saved bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/sync/download/restart_file.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "fuzz_accept.h"
#include "fuzz_download_file.h"
#include "fuzz_file.h"

namespace {

short quiet(const char*) {
    return 1;
}

bool same(const dnldfile::RestartHeader& a, const dnldfile::RestartHeader& b) {
    if (a.reconnect_id != b.reconnect_id ||
        a.next_last_download_time.minutes != b.next_last_download_time.minutes ||
        a.next_last_download_time.subminute != b.next_last_download_time.subminute ||
        a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const dnldfile::RestartEntry &x = a.entries[i], &y = b.entries[i];
        if (x.handle != y.handle || x.command != y.command || x.call_always != y.call_always ||
            x.handler != y.handler || x.sequence != y.sequence || x.offset != y.offset)
            return false;
    }
    return true;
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
            fuzzaccept::take();
            auto tables = meta.order<TableSortDummy>();
            dnldfile::RestartHeader h;
            if (f.ReadRest(path.c_str(), "rem", tables.get(), 0xFFFF, &h)) {
                if (h.entries.size() > dnldfile::RestartFile::kMaxEntries ||
                    h.reconnect_id.size() > dnldfile::RestartFile::kMaxReconnectId)
                    abort();
                if (lseek(f.fd(), 0, SEEK_CUR) != off_t(length) || length > size) abort();
                const std::string saved = fuzz_dnld::rest(f.fd());
                if (dnldfile::RestartFile::SavedSize(path.c_str()) != saved.size()) abort();
                // Written again: the header, the saved bytes, then where the answer resumes.
                h.publications = "p1,p2";
                h.script_version = "v1";
                const dnldfile::RestartEntry* resume = nullptr;
                for (const dnldfile::RestartEntry& e : h.entries)
                    if (e.command == dnldfile::RestartFile::kCommandGenerateDownload) resume = &e;
                dnldfile::RestartFile w;
                std::string again;
                if (w.Create(&again) < 0 || w.WriteHeader(h, tables.get()) != 0 ||
                    write(w.fd(), saved.data(), saved.size()) != ssize_t(saved.size()))
                    abort();
                // A file without a download command has no resume position to record; the writer
                // records the last command's only, the others read back as 0.
                if (resume && !w.Seal(resume->sequence, resume->offset)) abort();
                for (dnldfile::RestartEntry& e : h.entries)
                    if (e.command == dnldfile::RestartFile::kCommandGenerateDownload && &e != resume)
                        e.sequence = e.offset = 0;
                dnldfile::RestartFile back;
                uint64_t back_length = 0;
                auto order = meta.order<TableSortDummy>();
                dnldfile::RestartHeader read;
                const bool accepted = back.Verify(again.c_str(), "rem", "p1,p2", "v1", &back_length) ==
                                          dnldfile::RestartFile::kAccepted &&
                                      back.ReadRest(again.c_str(), "rem", order.get(), 0, &read);
                const std::string saved_again = accepted ? fuzz_dnld::rest(back.fd()) : std::string();
                back.Close();
                w.Close();
                unlink(again.c_str());
                if (!accepted || !same(read, h) ||
                    fuzz_dnld::order_of(order.get()) != fuzz_dnld::order_of(tables.get()) ||
                    saved_again != saved)
                    abort();
            }
        }
    }
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    return 0;
}
