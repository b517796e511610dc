// Copying a file through the buffered file streams against plain read/write with the same
// 64 KiB buffer. The file size is the benchmark's argument (1 GiB unless
// KX_BENCH_FILECOPY_BYTES says otherwise); the files live in a temporary directory that is
// removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "utils/streams/posix_stream.h"
#include "utils/streams/ut_memstream.h"

namespace {

constexpr size_t kBuffer = 64 * 1024;

int64_t file_size() {
    const char* env = std::getenv("KX_BENCH_FILECOPY_BYTES");
    if (env && *env) return std::strtoll(env, nullptr, 10);
    return int64_t{1} << 30;
}

// The source file, written once per size and shared by both sides; the directory goes when
// the program ends.
class Files {
  public:
    ~Files() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool prepare(int64_t size) {
        if (dir_.empty()) {
            const char* base = std::getenv("TMPDIR");
            std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bench_streams.XXXXXX";
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            if (!mkdtemp(buf.data())) return false;
            dir_ = buf.data();
        }
        if (size == size_) return true;
        int fd = ::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<unsigned char> block(kBuffer);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int64_t done = 0; done < size;) {
            for (auto& b : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                b = static_cast<unsigned char>(x);
            }
            size_t n = static_cast<size_t>(std::min<int64_t>(size - done, kBuffer));
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
                ::close(fd);
                return false;
            }
            done += static_cast<int64_t>(n);
        }
        // Settle the write-back now, so that it does not land on whichever side runs first.
        ::fsync(fd);
        ::close(fd);
        // One copy that nobody times: the first one pays for warming the page cache.
        int in = ::open(source().c_str(), O_RDONLY | O_CLOEXEC);
        int out = ::open(target().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ssize_t n = 0;
        while (in >= 0 && out >= 0 && (n = ::read(in, block.data(), block.size())) > 0)
            if (::write(out, block.data(), static_cast<size_t>(n)) != n) break;
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        size_ = size;
        return true;
    }
    // Each copy writes a new file: overwriting the last one would make its size and age
    // (dirty pages, write-back started at close) part of the measurement.
    void fresh_target(benchmark::State& state) {
        state.PauseTiming();
        ::unlink(target().c_str());
        state.ResumeTiming();
    }
    std::string source() const { return dir_ + "/source"; }
    std::string target() const { return dir_ + "/target"; }

  private:
    std::string dir_;
    int64_t size_ = -1;
};

Files files;

void FileCopy_ours(benchmark::State& state) {
    if (!files.prepare(state.range(0))) return state.SkipWithError("cannot write the source file");
    static unsigned char buffer[kBuffer];
    for (auto _ : state) {
        files.fresh_target(state);
        PosixIStream in;
        PosixOStream out;
        if (!in.open(files.source().c_str(), O_RDONLY, 0) ||
            !out.open(files.target().c_str(), POSIX_OSTREAM_FLAGS, 0600))
            return state.SkipWithError("cannot open the files");
        UTOStreamBuffer buffered(&out, buffer, sizeof buffer);
        uint64_t copied = in.safe_append_to(buffered);
        if (!buffered.flush() || !out.close() || copied != static_cast<uint64_t>(state.range(0)))
            return state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void FileCopy_ref(benchmark::State& state) {
    if (!files.prepare(state.range(0))) return state.SkipWithError("cannot write the source file");
    static unsigned char buffer[kBuffer];
    for (auto _ : state) {
        files.fresh_target(state);
        int in = ::open(files.source().c_str(), O_RDONLY | O_CLOEXEC);
        int out = ::open(files.target().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0) return state.SkipWithError("cannot open the files");
        int64_t copied = 0;
        ssize_t n;
        while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
            if (::write(out, buffer, static_cast<size_t>(n)) != n) return state.SkipWithError("write failed");
            copied += n;
        }
        ::close(in);
        if (::close(out) != 0 || n < 0 || copied != state.range(0)) return state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(FileCopy_ours)
    ->Name("filecopy/ours")
    ->Arg(file_size())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(FileCopy_ref)
    ->Name("filecopy/ref")
    ->Arg(file_size())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
