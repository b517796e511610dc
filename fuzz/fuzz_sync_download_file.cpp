// A download file's header as the client reads it before applying the file: the publication list,
// then the rest checked against a database of two tables. Checks: nothing is read outside a
// buffer, lengths from the file size nothing before the bytes are there, and an accepted header
// holds one generation number per publication.
#include <cstdint>
#include <cstdlib>

#include "dbtools/sync/download/download_file.h"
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
    static const std::string path = fuzzfile::make("dnldfile");
    fuzzfile::write(path, data, size);
    SyncOutput* out = SyncOutput::AllocOutputObj(quiet, quiet, quiet, quiet, nullptr, nullptr, nullptr, 0);
    if (!out) return 0;
    SyncError::GetSyncError();
    {
        fuzz_dnld::Metadata meta;
        meta.run.verbosity = 0xFFFF;
        dnldfile::DownloadFile f;
        auto tables = meta.order<TableSortDummy>();
        if (f.ReadPubs(path.c_str(), meta.run.verbosity) == 0) {
            if (f.info().publications.size() > size) abort();
            if (f.VerifyHeader(meta.run, tables.get()) == 0) {
                if (f.info().generation_numbers.size() != meta.run.subscriptions.size()) abort();
                if (f.info().user_data.size() > size) abort();
            }
        }
    }
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    return 0;
}
