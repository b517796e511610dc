#include "utils/codec/uuid.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

#include "utils/codec/hex.h"
#include "utils/codec/md5.h"
#include "utils/time/jdate.h"
#include "utils/time/timestamp.h"
#include "utils/time/ut_clock.h"

ol_mutex_t g_uuid_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// One millisecond of the fast time of day in 100 ns units: the most UUIDs one clock value can
// carry before the next value's own times begin.
constexpr int kPerClockValue = 10000;

constexpr int64_t kZoneUnset = INT64_MIN;
std::atomic<int64_t> g_zone_adjustment{kZoneUnset};

// The processor time of the calling thread: a standing clock is judged by the time spent waiting
// for it, so a caller that was merely not run for a while (a loaded machine) does not give up on
// a clock that moves.
std::chrono::nanoseconds thread_busy_time() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Generator state; UUIDGen's callers serialise access (ty_uuid_generate_r).
bool g_started = false;
uint64_t g_last_time = 0;
int g_count = 0;
bool g_have_node = false;
unsigned char g_node[6];
bool g_have_saved = false;
uint64_t g_saved_time = 0;
unsigned char g_saved_node[6];
uint16_t g_saved_seq = 0;
bool g_have_seed = false;
int32_t g_seed = 0;

const a_timestamp& gregorian_base() {
    static const a_timestamp base = [] {
        datetime dt = {};
        dt.year = 1582;
        dt.month = 9;  // October
        dt.day = 15;
        a_timestamp ts;
        timetotimestamp(&dt, &ts);
        return ts;
    }();
    return base;
}

void make_node() {
    uint64_t t;
    get_system_time(&t);
    md5_state_s md5;
    md5_init(&md5);
    md5_append(&md5, reinterpret_cast<const unsigned char*>(&t), sizeof t);
    char host[64];
    if (gethostname(host, sizeof host) == 0)
        md5_append(&md5, reinterpret_cast<const unsigned char*>(host),
                   static_cast<int>(strnlen(host, sizeof host)));
    unsigned char digest[16];
    md5_finish(&md5, digest);
    memcpy(g_node, digest, sizeof g_node);
    g_node[0] |= 0x80;  // a multicast address: can never be a real network card's
    g_have_node = true;
}

char* put_hex(const unsigned char* in, int n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
        *out++ = digits[in[i] >> 4];
        *out++ = digits[in[i] & 15];
    }
    return out;
}

}  // namespace

void get_system_time(uint64_t* t) {
    const a_timestamp& base = gregorian_base();
    int64_t adjustment = g_zone_adjustment.load(std::memory_order_relaxed);
    if (adjustment == kZoneUnset) {
        adjustment = GetCurrentTimeZoneAdjustment();
        g_zone_adjustment.store(adjustment, std::memory_order_relaxed);
    }
    a_fast_tod tod;
    fast_tod(&tod);
    a_timestamp ts;
    fast_tod_to_timestamp(tod, &ts);
    // The fast time of day is local time; UUID times are universal.
    timestamp_DATEADD(TS_SECOND, static_cast<int32_t>(-adjustment), &ts);
    datetime dt;
    timestamptotime(&ts, &dt);
    int64_t days = timestamp_DATEDIFF(TS_DAY, &base, &ts);
    uint64_t fraction = (dt.fraction & DATETIME_FRACTION7) ? static_cast<uint32_t>(dt.fraction & INT32_MAX)
                                                           : static_cast<uint64_t>(dt.fraction) * 10;
    *t = static_cast<uint64_t>(days) * 864000000000u +
         static_cast<uint64_t>((dt.hour * 60 + dt.minute) * 60 + dt.second) * 10000000u + fraction;
}

uint16_t uuid_clock_seq_random(int32_t* seed) {
    const int32_t mask = 0x75bd924;
    // Park-Miller minimal standard with Schrage's decomposition; 64-bit arithmetic keeps the
    // negative seeds defined.
    int64_t v = *seed ^ mask;
    int64_t k = v / 127773;
    v = 16807 * (v - k * 127773) - 2836 * k;
    if (v < 0) v += 2147483647;
    *seed = static_cast<int32_t>(v) ^ mask;
    double x = static_cast<double>(v) * (1.0 / 2147483647.0);
    if (x < 1.2e-7) return 0;
    if (x > 0.99999988) return 0xFFFE;
    return static_cast<uint16_t>(x * 65535.0);
}

int UUIDGen(unsigned char* out) {
    uint64_t now;
    if (!g_started) {
        get_system_time(&g_last_time);
        g_count = kPerClockValue;
        g_started = true;
    }
    uint64_t uuid_time;
    std::chrono::nanoseconds waited_from{-1};  // taken when the wait begins
    unsigned turns = 0;
    for (;;) {
        get_system_time(&now);
        if (now != g_last_time) {
            g_count = 0;
            uuid_time = now;
            break;
        }
        // Offsets 0 to 9999: offset 10000 would be the next clock value's first time.
        if (g_count < kPerClockValue - 1) {
            ++g_count;
            uuid_time = now + static_cast<uint64_t>(g_count);
            break;
        }
        // A clock that stands still (stopped, or set by hand) must not hold the caller for ever:
        // the times start again from its value under the next clock sequence (raised below, as
        // for a clock set back), which keeps every UUID distinct.
        // The thread's processor time is a system call: asked every 64 turns, so that the wait
        // itself is not what uses up the allowance.
        if ((turns++ & 63) != 0) continue;
        if (waited_from.count() < 0) {
            waited_from = thread_busy_time();
        } else if (thread_busy_time() - waited_from > std::chrono::milliseconds(50)) {
            g_count = 0;
            uuid_time = now;
            if (g_have_saved && uuid_time >= g_saved_time) g_saved_time = uuid_time + 1;
            break;
        }
    }
    g_last_time = now;

    if (!g_have_node) make_node();

    uint16_t seq;
    if (!g_have_saved) {
        seq = 0;
    } else if (memcmp(g_saved_node, g_node, sizeof g_node) != 0) {
        if (!g_have_seed) {
            g_seed = static_cast<int32_t>(unix_clock());
            g_have_seed = true;
        }
        seq = uuid_clock_seq_random(&g_seed);
    } else {
        seq = g_saved_seq;
        if (uuid_time < g_saved_time) ++seq;  // the clock went back
    }
    g_saved_time = uuid_time;
    memcpy(g_saved_node, g_node, sizeof g_node);
    g_saved_seq = seq;
    g_have_saved = true;

    a_uuid u;
    for (int i = 0; i < 4; ++i) u.time_low[i] = static_cast<unsigned char>(uuid_time >> (24 - 8 * i));
    u.time_mid[0] = static_cast<unsigned char>(uuid_time >> 40);
    u.time_mid[1] = static_cast<unsigned char>(uuid_time >> 32);
    u.time_hi_and_version[0] = static_cast<unsigned char>(((uuid_time >> 56) & 0x0F) | 0x10);
    u.time_hi_and_version[1] = static_cast<unsigned char>(uuid_time >> 48);
    u.clock_seq_hi_and_reserved = static_cast<unsigned char>(((seq >> 8) & 0x3F) | 0x80);
    u.clock_seq_low = static_cast<unsigned char>(seq);
    memcpy(u.node, g_node, sizeof g_node);
    SerializeUUID(&u, out);
    return 1;
}

bool ty_uuid_generate_init() {
    return true;
}

void ty_uuid_generate_fini() {}

bool ty_uuid_generate_r(unsigned char* out) {
    if (!ty_uuid_generate_init()) return false;
    ol_mutex_lock(&g_uuid_mutex);
    int made = UUIDGen(out);
    ol_mutex_unlock(&g_uuid_mutex);
    ty_uuid_generate_fini();
    return made != 0;
}

void ty_uuid_reset_state() {
    ol_mutex_lock(&g_uuid_mutex);
    g_zone_adjustment.store(kZoneUnset);
    g_started = false;
    g_last_time = 0;
    g_count = 0;
    g_have_node = false;
    g_have_saved = false;
    g_saved_time = 0;
    g_saved_seq = 0;
    g_have_seed = false;
    g_seed = 0;
    ol_mutex_unlock(&g_uuid_mutex);
}

int UUIDToString(const unsigned char* uuid, char* out) {
    static const int groups[] = {4, 2, 2, 2, 6};
    for (int g : groups) {
        out = put_hex(uuid, g, out);
        uuid += g;
        *out++ = '-';
    }
    out[-1] = '\0';
    return 36;
}

int UUIDToStringCompact(const unsigned char* uuid, char* out) {
    put_hex(uuid, 16, out)[0] = '\0';
    return 32;
}

bool StringToUUID(const char* text, unsigned char* out) {
    if (!text || !out || strnlen(text, 37) != 36) return false;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    static const int groups[] = {4, 2, 2, 2, 6};
    for (int g : groups) {
        if (!hextobinary(text, out, static_cast<unsigned long>(g) * 2)) return false;
        text += g * 2 + 1;
        out += g;
    }
    return true;
}

int SerializeUUID(const a_uuid* uuid, unsigned char* out) {
    memcpy(out, uuid, sizeof *uuid);
    return 16;
}

void DeserializeUUID(a_uuid* uuid, const unsigned char* in) {
    memcpy(uuid, in, sizeof *uuid);
}
