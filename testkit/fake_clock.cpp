/*
 * Replaces the library's clock source with settable values, and computes or switches the calendar
 * settings that go with them. The time and ticks are file-wide variables without a lock, so all
 * FakeClock objects share them and the last one made resets them.
 */
#include "testkit/fake_clock.h"

#include <cstdlib>
#include <ctime>

#include "utils/time/ut_clock.h"

namespace testkit {
namespace {

int64_t g_now_us = 0;
int64_t g_ticks = 0;

int64_t fake_tod() {
    return g_now_us;
}
int64_t fake_ticks() {
    return g_ticks;
}
int64_t fake_rate() {
    return 100;
}
const UTClockSource fake_source = {fake_tod, fake_ticks, fake_rate};

}  // namespace

FakeClock::FakeClock(int64_t now_us) {
    g_now_us = now_us;
    g_ticks = 0;
    ut_set_clock_source(&fake_source);
    // Reset after the switch, so that new bases come from the fake source.
    ut_clock_reset_state();
}

FakeClock::~FakeClock() {
    ut_set_clock_source(nullptr);
    ut_clock_reset_state();
}

void FakeClock::set_us(int64_t now_us) {
    g_now_us = now_us;
}
void FakeClock::advance_us(int64_t delta_us) {
    // Ticks stay put; they move only through set_ticks.
    g_now_us += delta_us;
}
int64_t FakeClock::now_us() const {
    return g_now_us;
}
void FakeClock::set_ticks(int64_t ticks) {
    g_ticks = ticks;
}

void FakeClock::set_local(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime decide on daylight saving from the current TZ, so a ScopedTZ has to come first.
    t.tm_isdst = -1;
    g_now_us = static_cast<int64_t>(mktime(&t)) * 1000000;
}

int64_t utc_us(int year, int month, int day, int hour, int minute, int second, int micro) {
    // Days from civil (proleptic Gregorian), independent of the library's calendar.
    int64_t y = year - (month <= 2);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Years are counted from March, which puts the leap day last: 1 March is day 0, 1 January day
    // 306.
    int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return ((days * 86400) + hour * 3600 + minute * 60 + second) * 1000000 + micro;
}

ScopedTZ::ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    _had = old != nullptr;
    // Copied before setenv, which may invalidate getenv's pointer.
    if (old) _old = old;
    setenv("TZ", tz, 1);
    tzset();
}

ScopedTZ::~ScopedTZ() {
    if (_had)
        setenv("TZ", _old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace testkit
