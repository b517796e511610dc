// A download of a million upsert rows received from the server and cut short, kept for a restart
// as a synchronization with KeepPartialDownload keeps it: the restartable-download file made and its
// header written when the answer starts, every byte received stored straight into it, and at the cut
// the resume position written and the file synced with its folder; against the same download
// received into the run's temporary store and cut without keeping it. The ratio is what keeping
// costs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_ratio.h"
#include "bench_sync_rows.h"
#include "dbtools/log/vfile.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/download/restart_file.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/wire/protocol_ids.h"
#include "dbtools/sync/wire/protocol_seams.h"
#include "dbtools/sync/wire/response_reader.h"
#include "streams/stream_test_util.h"
#include "testkit/resfile_writer.h"
#include "testkit/sync_peer_codec.h"

namespace {

namespace sp = testkit::sync;

using benchsync::Rows;

// The download's bytes and the server's answer: the download framed in chunks of 16000 bytes.
struct Answer {
    size_t download = 0;
    std::string framed;
};
const Answer& answer_of() {
    static const Answer answer = [] {
        std::vector<sp::Column> columns(3);
        columns[0] = {"id", 2, 0x40, 4};
        columns[1] = {"a", 2, 0x80, 4};
        columns[2] = {"b", 9, 0x80, 60};
        std::string out;
        for (int i = 1; i <= Rows(); ++i) {
            std::vector<sp::Value> v(3);
            v[0].number = i;
            v[1].number = i * 7;
            v[2].bytes = "row " + std::to_string(i) + " of the download";
            out += sp::encode_download_row(1, columns, v, 1);
        }
        out.push_back('\0');
        return Answer{out.size(), sp::frame_message(5, VZRESP_ROWPACK_DOWNLOAD, out, 16000, false)};
    }();
    return answer;
}

class QuietRun : public VZProtocolRun {
  public:
    bool TraceProtocol() override { return false; }
    void TraceLine(const char*) override {}
    void ReportUploadCommError() override {}
    void LogIOError() override {}
    void ProtocolError(unsigned, unsigned, std::initializer_list<int64_t>) override {}
};

// Receives the answer into the store, cut 100 bytes before its end; with keep, saves it.
void Receive(benchmark::State& state, bool keep) {
    const std::string& answer = answer_of().framed;
    testkit::TempDir dir;
    testkit::ScopedEnv temp("KXTMP17", dir.path().c_str());
    const uint32_t cut = uint32_t(answer_of().download - 100);
    const dnldfile::RestartHeader header{"p", "v1", "0123456789abcdef", {}, {{5, 21, 1, 3, 0, 0}}};
    for (auto _ : state) {
        state.PauseTiming();
        CSSCallbacks callbacks;
        CSSError error(&callbacks);
        MemoryStream* stream = css_new<MemoryStream>(&callbacks, &error, &callbacks, nullptr, nullptr);
        stream->input = answer;
        VZPlainStreamAccess access(stream);
        QuietRun run;
        VZResponseReader reader(&access, &run);
        VEnvironment env{};
        VFileManager store;
        bool ok = store.init(&env, 8192 * 4, nullptr, nullptr) == 1 && reader.ReadResponse(true) != 0;
        std::string path;
        state.ResumeTiming();

        BufferedSyncStream s(&reader, &store, 32767, cut, nullptr);
        dnldfile::RestartFile f;
        if (ok && keep) {
            TableSortDummy tables(1, 1);
            ok = f.Create(&path) >= 0 && f.WriteHeader(header, &tables) == 0;
            s.KeepInFile(f.fd(), f.header_length(), path);
        }
        ok = ok && s.Init() == 0 && s.incomplete();
        if (ok && keep) ok = f.Seal(7, 100) == 1 && s.GetStreamLen() == cut;
        f.Close();
        state.PauseTiming();
        if (!path.empty()) unlink(path.c_str());
        stream->Destroy();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.size()));
}

void Ours(benchmark::State& state) {
    Receive(state, true);
}
void Ref(benchmark::State& state) {
    Receive(state, false);
}

}  // namespace

BENCHMARK(Ours)->Name("sync_download_kept_for_restart/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Ref)->Name("sync_download_kept_for_restart/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
