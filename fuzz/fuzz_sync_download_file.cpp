// A download file as the client reads it before applying the file: the publication list, then the
// rest checked against a database of two tables, then whether the subscriptions may take it.
// Checks: nothing is read outside a buffer, lengths from the file size nothing before the bytes are
// there, and an accepted header holds one generation number per publication; an accepted header
// written again by the client's own writer (with the stream after it) reads back to the same
// header, the same table order and the same stream bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "fuzz_accept.h"
#include "fuzz_download_file.h"
#include "fuzz_file.h"

namespace {

short quiet(const char*) {
    return 1;
}

bool same(const DnldFileInfo& a, const DnldFileInfo& b) {
    auto eq = [](const a_timestamp& x, const a_timestamp& y) {
        return x.minutes == y.minutes && x.subminute == y.subminute;
    };
    return a.version == b.version && a.publications == b.publications && a.user_data == b.user_data &&
           a.sets_generation_numbers == b.sets_generation_numbers &&
           a.generation_numbers == b.generation_numbers && eq(a.last_download_time, b.last_download_time) &&
           eq(a.next_last_download_time, b.next_last_download_time) && eq(a.creation_time, b.creation_time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzfile::make("dnldfile");
    static const std::string again_path = fuzzfile::make("dnldfile_again");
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
            fuzzaccept::take();
            if (f.info().publications.size() > size) abort();
            if (f.VerifyHeader(meta.run, tables.get()) == 0) {
                if (f.info().generation_numbers.size() != meta.run.subscriptions.size()) abort();
                if (f.info().user_data.size() > size) abort();
                f.IsOkToApply(meta.run);
                const std::string stream = fuzz_dnld::rest(f.fd());
                const std::vector<uint32_t> order = fuzz_dnld::order_of(tables.get());
                // The client's writer writes its own version and the run's publications, and takes
                // the user data as a text: it ends at a zero byte.
                DnldFileInfo written = f.info();
                written.version = dnldfile::kVersion;
                written.publications = dnldfile::PublicationList(meta.run.subscriptions);
                written.user_data = written.user_data.substr(0, written.user_data.find('\0'));
                const int fd = open(again_path.c_str(), O_WRONLY | O_TRUNC);
                if (fd < 0) abort();
                dnldfile::DownloadFile w;
                if (w.WriteHeader(fd, meta.run, tables.get(), written.user_data.c_str(), written) != 0 ||
                    write(fd, stream.data(), stream.size()) != ssize_t(stream.size()))
                    abort();
                close(fd);
                dnldfile::DownloadFile back;
                auto again = meta.order<TableSortDummy>();
                if (back.ReadPubs(again_path.c_str()) != 0 || back.VerifyHeader(meta.run, again.get()) != 0)
                    abort();
                if (!same(back.info(), written) || fuzz_dnld::order_of(again.get()) != order ||
                    fuzz_dnld::rest(back.fd()) != stream)
                    abort();
            }
        }
    }
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    return 0;
}
