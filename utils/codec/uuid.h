// Time-based UUIDs (RFC 4122 version 1) made without any system UUID service, their text
// forms, and the 16-byte record moved in and out of byte buffers.
// The generator keeps process-wide state: UUIDGen is not locked, threads call
// ty_uuid_generate_r, which serialises on g_uuid_mutex.
#pragma once
#include <cstdint>

#include "utils/os/portab.h"

// Every multi-byte field is stored most significant byte first, so the record is its own
// 16-byte wire form.
struct a_uuid {
    unsigned char time_low[4];
    unsigned char time_mid[2];
    unsigned char time_hi_and_version[2];
    unsigned char clock_seq_hi_and_reserved;
    unsigned char clock_seq_low;
    unsigned char node[6];
};
static_assert(sizeof(a_uuid) == 16, "a_uuid is a stored layout");

extern ol_mutex_t g_uuid_mutex;

// Makes one UUID into out[16] (the a_uuid layout); returns 1. Waits for the clock to move
// after 10000 UUIDs within one clock value.
int UUIDGen(unsigned char* out);
bool ty_uuid_generate_init();
void ty_uuid_generate_fini();
// UUIDGen under g_uuid_mutex; true when a UUID was made.
bool ty_uuid_generate_r(unsigned char* out);

// 36 lower-case characters 8-4-4-4-12 and a terminator; returns 36.
int UUIDToString(const unsigned char* uuid, char* out);
// 32 lower-case hexadecimal digits and a terminator; returns 32.
int UUIDToStringCompact(const unsigned char* uuid, char* out);
// Exactly 36 characters, dashes at 8, 13, 18 and 23, hexadecimal digits of either case
// elsewhere; false (out unspecified) otherwise.
bool StringToUUID(const char* text, unsigned char* out);

int SerializeUUID(const a_uuid* uuid, unsigned char* out);  // returns 16
void DeserializeUUID(a_uuid* uuid, const unsigned char* in);

// Now, universal time, in 100-nanosecond intervals since 1582-10-15 00:00; the resolution is
// that of the fast time of day (a millisecond).
void get_system_time(uint64_t* t);

// One step of the clock-sequence generator: advances *seed, returns a value below 0xFFFF.
uint16_t uuid_clock_seq_random(int32_t* seed);

// Forgets the generator's state, as in a new process. For tests.
void ty_uuid_reset_state();
