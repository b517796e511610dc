// The cost of writing SQL over decoding a log: row operations of a generated workload (an insert, an
// update and a delete of a four-column row, a commit every ten operations) turned into script text by the
// SQL handler table and the translation's output callback, against writing the same script bytes to a
// file as cat would. KX_BENCH_SQL_OPS operations (default 300000). Reported in script bytes/s and
// operations/s.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "dbtools/log/sql_table.h"
#include "dbtools/translate_log.h"
#include "testkit/log_translate.h"

namespace {

testkit::Val val(const std::string& text, bool quoted = false) {
    testkit::Val v;
    v.text = text;
    v.quoted = quoted;
    return v;
}

uint64_t ops() {
    const char* n = std::getenv("KX_BENCH_SQL_OPS");
    return n ? std::strtoull(n, nullptr, 10) : 300000;
}

// Runs the workload into path; the script's size.
uint64_t translate(const std::string& path, uint64_t count) {
    a_translate_output out;
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    out.name = path;
    a_scan_log r = {};
    r.output_callback = OutputToFile;
    r.output_param = reinterpret_cast<a_output_param*>(&out);
    r.source_flags = SQL_OWNER_QUALIFIED;
    {
        testkit::OpDriver d;
        d.open(&LogSQL, &r);
        a_log_table* t = d.define(1, "DBA", "orders", {{"id", true}, {"qty"}, {"note"}, {"total"}});
        for (uint64_t i = 0; i < count; ++i) {
            d.at(1000 + i * 40);
            const std::string id = std::to_string(i / 3);
            switch (i % 3) {
                case 0:
                    d.insert(t, {{0, val(id)},
                                 {1, val("17")},
                                 {2, val("a note of some length", true)},
                                 {3, val("51")}});
                    break;
                case 1:
                    d.update(t, {{1, val("18")}, {2, val("it's another note", true)}}, {{0, val(id)}});
                    break;
                default:
                    d.remove(
                        t,
                        {{0, val(id)}, {1, val("18")}, {2, val("it's another note", true)}, {3, val("51")}});
            }
            if (i % 10 == 9) d.commit();
        }
        d.commit();
    }
    off_t size = lseek(out.fd, 0, SEEK_END);
    ::close(out.fd);
    return uint64_t(size);
}

struct Fixture {
    std::string dir = "/tmp";
    std::string script, copy;
    uint64_t bytes = 0;
    std::vector<char> block = std::vector<char>(1 << 16);
    Fixture() {
        char name[] = "/tmp/kx_bench_sql_XXXXXX";
        int fd = mkstemp(name);
        ::close(fd);
        script = name;
        copy = script + ".copy";
        bytes = translate(script, ops());
    }
    ~Fixture() {
        unlink(script.c_str());
        unlink(copy.c_str());
    }
};
Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations() * fixture().bytes));
    state.SetItemsProcessed(int64_t(state.iterations() * ops()));
}

void BM_Script_ours(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(translate(f.copy, ops()));
    report(state);
}

// cat of the finished script into another file.
void BM_Script_ref(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        int in = ::open(f.script.c_str(), O_RDONLY);
        int out = ::open(f.copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (ssize_t n; (n = read(in, f.block.data(), f.block.size())) > 0;)
            benchmark::DoNotOptimize(write(out, f.block.data(), size_t(n)));
        ::close(in);
        ::close(out);
    }
    report(state);
}

}  // namespace

BENCHMARK(BM_Script_ours)->Name("script/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Script_ref)->Name("script/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
