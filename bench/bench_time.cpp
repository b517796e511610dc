// Timestamp formatting against strftime printing the same fields.
// Arg 0: numeric "YYYY-MM-DD HH:NN:SS"; arg 1: with names and 12-hour clock "Mmm dd yyyy hh:nnAA".
#include <cstring>
#include <ctime>

#include "bench_ratio.h"
#include "utils/time/date_format.h"

namespace {

const char* const kOurs[] = {"YYYY-MM-DD HH:NN:SS", "Mmm dd yyyy hh:nnAA"};
const char* const kRef[] = {"%Y-%m-%d %H:%M:%S", "%b %d %Y %I:%M%p"};

// A spread of instants so that neither side formats one value over and over.
struct Sample {
    datetime dt[64];
    struct tm tm[64];
    Sample() {
        for (int i = 0; i < 64; ++i) {
            jdatetotime(jday(1 + i % 12, 1 + i % 28, 1990 + i) + static_cast<a_jdate>(i * 97 % 1440), &dt[i]);
            dt[i].second = static_cast<uint8_t>(i % 60);
            memset(&tm[i], 0, sizeof tm[i]);
            tm[i].tm_year = dt[i].year - 1900;
            tm[i].tm_mon = dt[i].month;
            tm[i].tm_mday = dt[i].day;
            tm[i].tm_hour = dt[i].hour;
            tm[i].tm_min = dt[i].minute;
            tm[i].tm_sec = dt[i].second;
            tm[i].tm_wday = dt[i].weekday;
            tm[i].tm_yday = dt[i].yday;
        }
    }
};
const Sample sample;

void Format_ours(benchmark::State& state) {
    const char* format = kOurs[state.range(0)];
    char buf[64];
    size_t i = 0;
    for (auto _ : state) {
        size_t n = timetostring_nullterm_ex(&sample.dt[i++ & 63], buf, sizeof buf, format, nullptr, nullptr);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
void Format_ref(benchmark::State& state) {
    const char* format = kRef[state.range(0)];
    char buf[64];
    size_t i = 0;
    for (auto _ : state) {
        size_t n = strftime(buf, sizeof buf, format, &sample.tm[i++ & 63]);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}

}  // namespace

BENCHMARK(Format_ours)->Name("format/ours")->Arg(0)->Arg(1);
BENCHMARK(Format_ref)->Name("format/ref")->Arg(0)->Arg(1);
