// A server's download answer into a real apply on a stand-in database: read by the response reader,
// buffered in the run's temporary store or in a restartable-download file as it arrives, taken up
// again after a cut (the cut stream written into a restartable-download file, the file checked and
// read back, the answer resumed where it says), or read straight from the answer; then applied to the
// published tables of fuzz_client_db.h in one transaction.
// Checks: a download taken up again after the cut is, byte for byte, the download read whole (when the
// answer was whole); an apply that fails leaves every table of the database as it was, one that
// commits changes nothing but the published tables; nothing is read or written outside a buffer.
//
// Input: a mode byte (bits 0-1 the apply's stream: the temporary store, a restartable-download file
// kept as it arrives, taken up after the cut, straight from the answer; bit 2 rows checked against a
// pending upload; bit 3 rows shown; bits 4-5 the read size; bit 6 a stop request during the apply;
// bit 7 receives of at most 7 bytes), three bytes of the cut (little-endian: where the first
// connection ends, in bytes of the download; 0 none), then the server's answer to the download
// command (its u32 next last download time, two unused fields, then the download).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/log/vstore.h"
#include "dbtools/sync/download/download_apply.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/download/restart_file.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/wire/liveness_stream.h"
#include "dbtools/sync/wire/response_reader.h"
#include "fuzz_client_db.h"
#include "fuzz_framing.h"
#include "fuzz_wire.h"
#include "testkit/quiet_apply_run.h"

namespace {

short quiet(const char*) {
    return 1;
}
short quiet_env(const char*) {
    return 0;
}
void no_exit(int) {}

// One connection's answer: the reader positioned after the download answer's fixed fields.
struct Answer {
    Answer(const uint8_t* data, size_t size, size_t step) : wire(&error, &callbacks, data, size, step) {}
    bool open() {
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        return reader.ReadResponse(true) && reader.GetCmdHdl(&handle) && reader.GetResponseId(&id) &&
               reader.ReadUint32(&u32) && reader.ReadUint32(&u32) && reader.ReadUint32(&u32) &&
               reader.ReadUint64(&u64);
    }
    CSSCallbacks callbacks;
    CSSError error{&callbacks};
    FuzzWireStream wire;
    VZPlainStreamAccess access{&wire};
    VZQuietRun run;
    VZResponseReader reader{&access, &run};
    uint16_t handle = 0;
    uint32_t id = 0;
};

// Rows whose key bytes sum to an odd number have an upload pending.
class Pending : public PendingUploadRows {
  public:
    bool RowExists(const DnLdPKInfo*, const uint8_t* key, uint32_t length) override {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < length; ++i) sum += key[i];
        return (sum & 1) != 0;
    }
};

// Every byte a stream hands out, read as the apply reads operation bytes.
std::string drain(RPInputSyncStream* s) {
    std::string out;
    uint8_t b = 0;
    while (s->ReadByte(&b)) out += char(b);
    return out;
}

bool whole(RPInputSyncStream* s) {
    return !s->failed() && !s->incomplete();
}

const char* const kUser = "rem1";
const char* const kPublications = "p";

// The download's first connection cut after `cut` bytes, kept in a new restartable-download file:
// its path, or "" when the download arrived whole or could not be kept.
std::string keep_cut(const std::vector<uint8_t>& wire, size_t step, uint32_t cut, uint32_t read_size,
                     VFileManager* store, TableSortBase* order) {
    if (cut == 0) return "";  // no cut: the answer arrives whole
    Answer a(wire.data(), wire.size(), step);
    if (!a.open()) return "";
    BufferedSyncStream s(&a.reader, store, read_size, cut, nullptr);
    if (s.Init() != 0 || !s.incomplete()) return "";
    dnldfile::RestartFile f;
    std::string path;
    if (f.Create(&path) < 0) std::abort();
    dnldfile::RestartHeader h;
    h.publications = kPublications;
    h.reconnect_id = "rid";
    h.entries = {
        dnldfile::RestartEntry{a.handle, dnldfile::RestartFile::kCommandGenerateDownload, 0, 3, 0, 0}};
    if (f.WriteHeader(h, order) != 0) std::abort();
    // A stream that failed keeps nothing; the file, never sealed, goes.
    if (!f.Update(&s, a.reader.RestartSequence(), a.reader.RestartOffset())) return "";
    return path;
}

// The rest of the answer as the server sends it again: from the chunk the file names.
struct Resumed {
    std::unique_ptr<Answer> answer;
    dnldfile::RestartFile file;
    std::unique_ptr<RestartedSyncStream> stream;
};

bool resume(const std::string& path, const std::vector<uint8_t>& wire, size_t step, uint16_t handle,
            uint32_t id, uint32_t read_size, VFileManager* store, TableSortDummy* order, Resumed* r) {
    uint64_t length = 0;
    if (r->file.Verify(path.c_str(), kUser, kPublications, "", &length) != dnldfile::RestartFile::kAccepted)
        std::abort();  // the file this run wrote
    dnldfile::RestartHeader h;
    if (!r->file.ReadRest(path.c_str(), kUser, order, 0, &h) || h.entries.size() != 1) std::abort();
    const dnldfile::RestartEntry& e = h.entries[0];
    // Where the chunk the answer resumes in starts.
    size_t from = wire.size();
    for (const fuzzframe::Chunk& c : fuzzframe::chunks(wire.data(), wire.size()))
        if (c.handle == handle && c.sequence == e.sequence) {
            from = c.start;
            break;
        }
    r->answer = std::make_unique<Answer>(wire.data() + from, wire.size() - from, step);
    if (!r->answer->reader.RestartResponse(handle, id, e.sequence, e.offset)) return false;
    r->stream =
        std::make_unique<RestartedSyncStream>(r->file.fd(), &r->answer->reader, store, read_size, 0, nullptr);
    return r->stream->Init() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return fuzzclient::start();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t mode = data[0];
    const uint32_t cut = uint32_t(data[1] | data[2] << 8 | data[3] << 16);
    const std::vector<uint8_t> wire(data + 4, data + size);
    const size_t step = (mode & 0x80) ? 7 : 0;
    static const uint32_t kReadSizes[] = {32767, 512, 7, 1000};
    const uint32_t read_size = kReadSizes[(mode >> 4) & 3];

    const fuzzclient::Site& site = fuzzclient::site();
    fuzzclient::reset(site);
    static const std::vector<std::string> all_tables = fuzzclient::tables(site.db);
    SyncOutput* out = SyncOutput::AllocOutputObj(quiet, quiet, quiet, quiet, nullptr, nullptr, nullptr, 0);
    if (!out) return 0;
    SyncError::GetSyncError();
    {
        VerbosityInfo verbosity = (mode & 8) ? 7 : 0;
        SyncInfo info(&verbosity, SyncError::GetSyncError(), nullptr);
        if (info.Initialize(site.connect.c_str()) != 1 || info.LoadSyncInfo() != 1) std::abort();
        std::vector<Article*> tables;
        TableSortDummy order(1, 4);
        for (const char* name : {"parent", "child"})
            for (size_t i = 0; i < info.article_count(); ++i)
                if (strcmp(info.article_at(i)->table_name, name) == 0) {
                    tables.push_back(info.article_at(i));
                    bool is_new = false;
                    TableSort_Table* t = order.AddTable(info.article_at(i), &is_new);
                    order.AddMembership(t->slot, 0);
                }
        if (tables.size() != 2) std::abort();
        order.Sort(nullptr);

        VEnvironment env = {quiet_env, quiet_env, quiet_env, quiet_env, no_exit, 0, nullptr};
        VAdmin admin;
        if (!admin.init(&env, nullptr, 0, 0, nullptr)) std::abort();
        VFileManager* store = admin.manager();

        // The download read whole, and taken up again after the cut.
        Answer whole_answer(wire.data(), wire.size(), step);
        std::string whole_bytes;
        bool arrived_whole = false;
        if (whole_answer.open()) {
            BufferedSyncStream s(&whole_answer.reader, store, read_size, 0, nullptr);
            if (s.Init() == 0) {
                whole_bytes = drain(&s);
                arrived_whole = whole(&s);
            }
        }
        const std::string kept =
            whole_answer.handle ? keep_cut(wire, step, cut, read_size, store, &order) : std::string();
        if (!kept.empty()) {
            Resumed r;
            const bool resumed =
                resume(kept, wire, step, whole_answer.handle, whole_answer.id, read_size, store, &order, &r);
            if (arrived_whole) {
                // The server's answer was whole: so is what the two connections give.
                if (!resumed || drain(r.stream.get()) != whole_bytes || !whole(r.stream.get())) std::abort();
            } else if (resumed) {
                drain(r.stream.get());
            }
        }

        // The apply, through the stream the mode names.
        Answer answer(wire.data(), wire.size(), step);
        Resumed resumed;
        std::unique_ptr<RPInputSyncStream> stream;
        int keep_fd = -1;
        const std::string keep_path = site.dir + "/kept";
        bool ready = false;
        if (answer.open()) {
            const unsigned kind = (mode & 3) == 2 && kept.empty() ? 0 : mode & 3;
            if (kind == 2) {
                ready =
                    resume(kept, wire, step, answer.handle, answer.id, read_size, store, &order, &resumed);
            } else {
                if (kind == 3) {
                    stream = std::make_unique<DirectReadSyncStream>(&answer.reader);
                } else {
                    auto b =
                        std::make_unique<BufferedSyncStream>(&answer.reader, store, read_size, 0, nullptr);
                    if (kind == 1) {
                        keep_fd = open(keep_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                        if (keep_fd < 0) std::abort();
                        b->KeepInFile(keep_fd, 17, keep_path);
                    }
                    stream = std::move(b);
                }
                ready = stream->Init() == 0;
            }
        }
        RPInputSyncStream* s = resumed.stream ? resumed.stream.get() : stream.get();
        // As the driver does: a download that did not arrive whole is never applied.
        if (ready && !s->incomplete()) {
            testkit::QuietApplyRun run;
            run.stop_at = (mode & 0x40) ? 1 + int(cut % 7) : -1;
            Pending pending;
            DownloadApplyOptions options;
            if (mode & 4) options.pending = &pending;
            SyncDBIntegrity integrity(info.db());
            DownloadApply apply(&info, &verbosity, &run, &integrity, options);
            const std::vector<std::string> before = fuzzclient::dump(site.db, all_tables);
            const int code = apply.Apply(tables, s);
            const std::vector<std::string> after = fuzzclient::dump(site.db, all_tables);
            for (size_t t = 0; t < all_tables.size(); ++t) {
                const bool published = all_tables[t] == "parent" || all_tables[t] == "child";
                if (after[t] != before[t] && (code != DownloadApply::kOk || !published)) {
                    std::fprintf(stderr, "the apply (%d) changed %s\n", code, all_tables[t].c_str());
                    std::abort();
                }
            }
        }
        stream.reset();
        resumed.stream.reset();
        if (keep_fd >= 0) close(keep_fd);
        unlink(keep_path.c_str());
        if (!kept.empty()) unlink(kept.c_str());
        admin.fini();
    }
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    return 0;
}
