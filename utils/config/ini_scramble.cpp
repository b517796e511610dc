/*
 * Turns configuration files and short texts into scrambled forms and back. A file goes through
 * encryptIniFile, which appends the requested ids and a zero byte to the data, has CCBERT wrap and
 * scramble that payload in place, and puts a clear header in front when ids were added.
 * decryptIniFile undoes these steps and gives out text only when tag, length and ids agree. Short
 * texts use a chained XOR or the same container, written as hex digits. The keys are a
 * process-wide pointer looked up at each use, so writer and reader must run under the same ones.
 */
#include "utils/config/ini_scramble.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "utils/os/posix_io.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

// The built-in keys; how they were drawn is recorded in docs/formats.md.
const an_ini_scramble_keys kDefaultKeys = {
    {0x01, 0x46, 0x85, 0x75, 0xeb, 0x92, 0x30, 0xaf, 0x67, 0x17, 0x6a, 0xe9, 0xaa, 0x58, 0x90, 0x4c,
     0xee, 0xb5, 0xf9, 0x5e, 0xa5, 0x65, 0x47, 0xef, 0xad, 0xd7, 0xa6, 0xda, 0xf3, 0x07, 0x9f, 0x05,
     0x15, 0xcc, 0x7f, 0x3a, 0xa7, 0x21, 0x03, 0xc5, 0xfd, 0xce, 0xd6, 0x77, 0x09, 0x3d, 0x99, 0xab,
     0xc1, 0x23, 0x83, 0x9d, 0x71, 0x66, 0xb9, 0x56, 0x55, 0x6c, 0x93, 0x9c, 0xec, 0xae, 0x50, 0xb0,
     0xf6, 0x39, 0xe4, 0xb8, 0xed, 0xff, 0xc2, 0xf2, 0xcd, 0x31, 0x87, 0x98, 0x9a, 0x8b, 0xc4, 0xb3,
     0xdf, 0x3f, 0x00, 0x54, 0x1c, 0xe2, 0x1a, 0x74, 0x04, 0x34, 0x94, 0x1b, 0xf5, 0xd4, 0xd2, 0x0e,
     0x81, 0xc3, 0x42, 0x80, 0x49, 0xc7, 0xbd, 0x29, 0xf7, 0x6d, 0xf4, 0x4b, 0x35, 0x43, 0x52, 0xac,
     0x0f, 0x59, 0x95, 0x13, 0x08, 0x02, 0x33, 0x7e, 0xea, 0xa8, 0x27, 0x1f, 0x96, 0xa3, 0x4e, 0x3c,
     0xc8, 0x7d, 0xe6, 0xb6, 0xa1, 0x91, 0xba, 0xf1, 0x73, 0xca, 0xdb, 0xf8, 0x2d, 0x7c, 0xe7, 0x0c,
     0x63, 0x11, 0xa2, 0xd3, 0x4d, 0x72, 0x06, 0xf0, 0x8d, 0xd5, 0x22, 0xa9, 0x89, 0xa4, 0x8e, 0x6e,
     0x3b, 0xdc, 0xa0, 0x2a, 0xc6, 0xbb, 0x9b, 0x6b, 0x18, 0xe1, 0xd8, 0x12, 0x51, 0xc0, 0x1d, 0x24,
     0x69, 0xb4, 0x5d, 0x0b, 0x38, 0x68, 0x48, 0x8a, 0xd9, 0xbf, 0x53, 0x79, 0xdd, 0x44, 0xd0, 0xbc,
     0x45, 0x82, 0x10, 0x0a, 0x1e, 0xd1, 0xe0, 0x61, 0x62, 0xe8, 0x7a, 0x84, 0x4a, 0xe5, 0x8f, 0x6f,
     0x57, 0xde, 0xcf, 0x36, 0x16, 0x4f, 0x86, 0x28, 0x26, 0x5b, 0x37, 0x2f, 0x32, 0x60, 0x5a, 0x2e,
     0x20, 0xfc, 0xb7, 0x9e, 0x14, 0x64, 0x5f, 0xfb, 0x3e, 0xb2, 0x19, 0x97, 0x0d, 0xe3, 0xfe, 0xc9,
     0x25, 0x78, 0xb1, 0x8c, 0x88, 0xbe, 0x2b, 0xfa, 0x76, 0x40, 0xcb, 0x7b, 0x70, 0x5c, 0x41, 0x2c},
    {0xe5, 0x02, 0x2b, 0x6b, 0x21, 0x96, 0xf1, 0xa2, 0x12, 0xeb, 0x76, 0xbb, 0x7c, 0x23},
    0x1d,
    {0x1d, 0x5f, 0xf1, 0x72},
    {0x20, 0x8f, 0x5f, 0xcc},
};

// Null stands for the built-in keys. The release store pairs with the acquire load, so a thread
// that sees a new record also sees the bytes filled in before it was set.
std::atomic<const an_ini_scramble_keys*> g_keys{nullptr};
std::atomic<const an_ini_identity*> g_identity{nullptr};

// Bytes 1 to 7 of a binding header; byte 0 holds the flags, which makes up the 8 bytes of
// kBindingHeader.
const uint8_t kSignature[7] = {0xA1, 0x77, 0x31, 0xBC, 0xA9, 0x2F, 0x97};
constexpr uint8_t kShortMarker = 0;
constexpr uint8_t kLongMarker = 250;
constexpr uint64_t kShortLimit = 65526;  // largest payload of a short container
constexpr size_t kBindingHeader = 8;
constexpr uint8_t kWipeByte = 222;

int64_t host_id() {
    const an_ini_identity* id = g_identity.load(std::memory_order_acquire);
    if (id && id->host_id) return id->host_id();
    return static_cast<int64_t>(gethostid());
}

uint32_t user_id() {
    const an_ini_identity* id = g_identity.load(std::memory_order_acquire);
    if (id && id->user_id) return id->user_id();
    return static_cast<uint32_t>(geteuid());
}

void put_le(uint8_t* p, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

uint64_t get_le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(p[k]) << (8 * k);
    return v;
}

// The first four bytes of a tag scrambled from the starting state.
void scrambled_tag(const uint8_t tag[4], uint8_t out[4]) {
    // A scrambled byte depends only on the start table and the bytes up to it, so under one key
    // set all containers with this tag begin with the same four bytes until the marker goes in.
    a_scramble_state st;
    MLBPRT10(&st);
    std::memcpy(out, tag, 4);
    MLBERT10(out, 4, &st);
    explicit_bzero(&st, sizeof st);
}

bool has_binding_header(const uint8_t* d, size_t n) {
    return n > kBindingHeader && (d[0] & 6) != 0 && std::memcmp(d + 1, kSignature, sizeof kSignature) == 0;
}

// Bytes the binding adds to the payload.
size_t binding_size(uint8_t flags) {
    // Flags 3 give 8 bytes, 5 give 4 and 7 give 12; writer and reader share this sum.
    return ((flags & 2) ? 8 : 0) + ((flags & 4) ? 4 : 0);
}

}  // namespace

const an_ini_scramble_keys& IniScrambleDefaultKeys() {
    return kDefaultKeys;
}

void IniScrambleSetKeys(const an_ini_scramble_keys* keys) {
    g_keys.store(keys, std::memory_order_release);
}

const an_ini_scramble_keys& IniScrambleKeys() {
    // The pointer is loaded anew on each call, and building one container calls this for the tags
    // and again for the start table. Keys changed in between would mix two sets in it.
    const an_ini_scramble_keys* k = g_keys.load(std::memory_order_acquire);
    return k ? *k : kDefaultKeys;
}

void IniScrambleSetIdentity(const an_ini_identity* identity) {
    g_identity.store(identity, std::memory_order_release);
}

// ---- Stream scrambler -------------------------------------------------------------------------

void MLBPRT10(a_scramble_state* state) {
    std::memcpy(state->s, IniScrambleKeys().start_state, sizeof state->s);
    state->i = 0;
    state->j = 0;
}

namespace {

// Both directions: the same key stream, and the plain byte (the input when scrambling, the
// output when unscrambling) feeds back into it.
void scramble(void* buffer, uint64_t length, a_scramble_state* state, bool unscramble) {
    uint8_t* b = static_cast<uint8_t*>(buffer);
    uint8_t* s = state->s;
    // Table and indices are carried in the state, so several calls in a row equal one call over
    // the joined data.
    uint8_t i = state->i, j = state->j;
    for (uint64_t k = 0; k < length; ++k) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        const uint8_t in = b[k];
        // For the first byte of "kxtool" under the built-in keys, i is 1 and j is 0x46; the swap
        // puts 0xc2 at 1 and 0x46 at 0x46, their sum 0x108 wraps to 8, and table byte 8 is 0x67,
        // so 0x6b becomes 0x0c.
        const uint8_t out = static_cast<uint8_t>(in ^ s[static_cast<uint8_t>(s[i] + s[j])]);
        b[k] = out;
        // Both directions must add the plain byte, or their tables drift apart from the next byte
        // on.
        j = static_cast<uint8_t>(j + (unscramble ? out : in));
    }
    state->i = i;
    state->j = j;
}

}  // namespace

void MLBERT10(void* buffer, uint64_t length, a_scramble_state* state) {
    scramble(buffer, length, state, false);
}

void MLBDRT10(void* buffer, uint64_t length, a_scramble_state* state) {
    scramble(buffer, length, state, true);
}

// ---- Containers ---------------------------------------------------------------------------------

uint64_t CCBBRT(uint64_t n) {
    return n <= kShortLimit ? n + 6 : n + 16;
}

int CCBERT(void* buffer, uint64_t size, uint64_t n) {
    // The bound on n is tested first so that the sum in CCBBRT cannot wrap and match a small size.
    if (n > UINT64_MAX - 16 || size != CCBBRT(n)) return 1;
    uint8_t* b = static_cast<uint8_t*>(buffer);
    const an_ini_scramble_keys& keys = IniScrambleKeys();
    bool is_short = n <= kShortLimit;
    size_t header = is_short ? 6 : 16;
    // The payload must move up before the header is written, as both start at the same address;
    // the ranges can overlap.
    std::memmove(b + header, b, n);
    if (is_short) {
        std::memcpy(b, keys.short_tag, 4);
        put_le(b + 4, n, 2);
    } else {
        std::memcpy(b, keys.long_tag, 4);
        put_le(b + 4, 0, 4);
        put_le(b + 8, n, 8);
    }
    a_scramble_state st;
    MLBPRT10(&st);
    MLBERT10(b, size, &st);
    explicit_bzero(&st, sizeof st);
    // The marker has to go in after scrambling. The byte it overwrites is the first scrambled tag
    // byte, which CCBDRT can compute again.
    b[0] = is_short ? kShortMarker : kLongMarker;
    return 0;
}

int CCBDRT(void* buffer, uint64_t length, uint64_t* n) {
    uint8_t* b = static_cast<uint8_t*>(buffer);
    // An empty payload makes 6 bytes and is refused here; encryptIniFile adds a zero byte, so its
    // containers have at least 7.
    if (length < 7) return 1;
    if (b[0] != kShortMarker && b[0] != kLongMarker) return 2;
    const an_ini_scramble_keys& keys = IniScrambleKeys();
    uint8_t tag[4];
    scrambled_tag(b[0] == kShortMarker ? keys.short_tag : keys.long_tag, tag);
    // The scrambled byte must be back before the stream runs: its plain value feeds into j, so a
    // marker left here would spoil the bytes after it too.
    b[0] = tag[0];
    a_scramble_state st;
    MLBPRT10(&st);
    MLBDRT10(b, length, &st);
    explicit_bzero(&st, sizeof st);

    uint64_t payload = 0, at = 0;
    if (std::memcmp(b, keys.short_tag, 4) == 0 && get_le(b + 4, 2) == length - 6) {
        payload = length - 6;
        at = 6;
    } else if (length >= 16 && std::memcmp(b, keys.long_tag, 4) == 0 && get_le(b + 8, 8) == length - 16) {
        payload = length - 16;
        at = 16;
    } else {
        // Unlike at the earlier returns, the buffer has been changed by now, so the caller has to
        // discard it; decryptIniFile wipes it.
        return 2;
    }
    std::memmove(b, b + at, payload);
    if (n) *n = payload;
    return 0;
}

int CCBIRT(const void* buffer, uint64_t length) {
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    if (length < 7) return 1;
    const an_ini_scramble_keys& keys = IniScrambleKeys();
    uint8_t tag[4];
    if (b[0] == kShortMarker) {
        scrambled_tag(keys.short_tag, tag);
    } else if (b[0] == kLongMarker) {
        scrambled_tag(keys.long_tag, tag);
    } else {
        return 2;
    }
    // Only the marker and three tag bytes are compared, so the first 7 bytes of a file are enough,
    // and a container that was cut short still passes; CCBDRT is what checks the length.
    return std::memcmp(b + 1, tag + 1, 3) == 0 ? 0 : 2;
}

// ---- Files --------------------------------------------------------------------------------------

int encryptIniFile(const void* data, size_t n, void* out, size_t* size, uint8_t flags) {
    if (!(flags & 1)) return 0;
    // A user-only binding carries just the user id: the reader removes exactly what the
    // flags announce, so the host id must not be written for it.
    size_t bind = binding_size(flags);
    // At most 37 bytes are added (1 zero, 12 of ids, headers of 16 and 8), so this bound keeps the
    // sums below from wrapping.
    if (n > SIZE_MAX - 64) {
        *size = 0;
        return 0;
    }
    // Ten bytes with flags 7 give 10 + 1 + 12 = 23, a container of 29 and, with the header, 37 in
    // all.
    uint64_t m = n + 1 + bind;
    bool bound = (flags & 6) != 0;
    size_t needed = static_cast<size_t>(CCBBRT(m)) + (bound ? kBindingHeader : 0);
    size_t given = *size;
    *size = needed;
    if (!out || given == 0) return 0;
    if (given < needed) {
        *size = 0;
        return 0;
    }
    uint8_t* o = static_cast<uint8_t*>(out);
    uint8_t* container = bound ? o + kBindingHeader : o;
    // The data is moved before anything else is written to out, so the two may overlap.
    if (n) std::memmove(container, data, n);
    uint8_t* tail = container + n;
    if (flags & 2) {
        put_le(tail, static_cast<uint64_t>(host_id()), 8);
        tail += 8;
    }
    if (flags & 4) {
        put_le(tail, user_id(), 4);
        tail += 4;
    }
    *tail = 0;
    if (CCBERT(container, CCBBRT(m), m) != 0) {
        *size = 0;
        return 0;
    }
    if (bound) {
        // The header stays in the clear, because the reader needs the flags to know which ids end
        // the payload.
        o[0] = flags;
        std::memcpy(o + 1, kSignature, sizeof kSignature);
    }
    return 1;
}

int decryptIniFile(const void* data, size_t n, void* out, size_t* size, an_ini_file_encrypted_flag* state) {
    const uint8_t* d = static_cast<const uint8_t*>(data);
    if (!d || *size < n) {
        *state = INI_FILE_REJECTED;
        return 0;
    }
    *state = INI_FILE_PLAIN;
    uint8_t flags = 0;
    bool header = has_binding_header(d, n);
    if (header) {
        flags = d[0];
        if (!(flags & 1)) {
            *state = INI_FILE_REJECTED;
            return 0;
        }
        d += kBindingHeader;
        n -= kBindingHeader;
    }
    if (CCBIRT(d, n) != 0) {
        // Without a header this is ordinary text, and out and *size stay untouched. With one, the
        // input claimed a binding and is refused.
        if (!header) return 1;
        *state = INI_FILE_REJECTED;
        return 0;
    }
    uint8_t* o = static_cast<uint8_t*>(out);
    std::memmove(o, d, n);
    uint64_t m = 0;
    size_t bind = binding_size(flags);
    // The payload must hold at least the zero byte and the ids, or the subtraction below would
    // wrap.
    if (CCBDRT(o, n, &m) != 0 || m < 1 + bind) {
        cfg_wipe(o, n);
        *state = INI_FILE_REJECTED;
        return 0;
    }
    size_t plain = static_cast<size_t>(m) - 1 - bind;
    bool accepted = true;
    const uint8_t* tail = o + plain;
    if (flags & 2) {
        if (static_cast<int64_t>(get_le(tail, 8)) != host_id()) accepted = false;
        tail += 8;
    }
    if ((flags & 4) && static_cast<uint32_t>(get_le(tail, 4)) != user_id()) accepted = false;
    if (!accepted) {
        // The text already stands readable in the caller's buffer, so a failed id check has to
        // erase it.
        cfg_wipe(o, n);
        *state = INI_FILE_REJECTED;
        return 0;
    }
    // Past the text: the binding, and the copy of the container's last bytes that unscrambling
    // in place leaves behind the payload.
    cfg_wipe(o + plain, n - plain);
    o[plain] = 0;
    *size = plain;
    *state = INI_FILE_ENCRYPTED;
    return 1;
}

int IsIniDataEncrypted(const void* data, size_t n) {
    if (!data) return 0;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    if (n > kBindingHeader && std::memcmp(d + 1, kSignature, sizeof kSignature) == 0 && (d[0] & 6) != 0 &&
        d[0] < 8) {
        d += kBindingHeader;
        n -= kBindingHeader;
    }
    return CCBIRT(d, n) == 0 ? 1 : 2;
}

bool IniDataReadsAsPlain(const void* data, size_t n) {
    const uint8_t* d = static_cast<const uint8_t*>(data);
    // A header with no container behind it gives false here, though IsIniDataEncrypted gives 2 for
    // it: this test follows the path on which decryptIniFile reports plain input.
    return d && !has_binding_header(d, n) && CCBIRT(d, n) != 0;
}

int IsIniFileEncrypted(const char* path) {
    if (!path) return 0;
    int fd = _posix_open(path, O_RDONLY, 0);
    if (fd < 0) return 0;
    // The answer depends only on the first 15 bytes (an optional 8-byte header and the
    // 7 bytes a container check reads).
    uint8_t head[15];
    int32_t got = _posix_read(fd, head, sizeof head);
    _posix_close(fd);
    if (got < 0) return 0;
    return IsIniDataEncrypted(head, static_cast<size_t>(got));
}

// ---- Values -------------------------------------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

void release_scrambled(uint8_t* bytes, size_t n) {
    if (!bytes) return;
    std::memset(bytes, kWipeByte, n);
    ut_free(bytes);
}

}  // namespace

char* IniEncryptBlock(const char* text, unsigned mode) {
    if (!text) return nullptr;
    size_t length = std::strlen(text) + 1;
    uint8_t flags = static_cast<uint8_t>(mode & 0xff);
    uint8_t* bytes = nullptr;
    size_t count = 0;
    if (flags == 0) {
        const an_ini_scramble_keys& keys = IniScrambleKeys();
        bytes = static_cast<uint8_t*>(ut_alloc(length));
        if (!bytes) return nullptr;
        const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
        // Each byte is chained to the scrambled one before it. For "secret", 0x73 ^ 0x1d = 0x6e,
        // then 0x6e ^ 0x65 ^ 0x02 = 0x09. The first byte takes the mask, so value_key[0] first
        // comes in at index 14.
        bytes[0] = static_cast<uint8_t>(t[0] ^ keys.value_mask);
        for (size_t i = 1; i < length; ++i)
            bytes[i] = static_cast<uint8_t>(bytes[i - 1] ^ t[i] ^ keys.value_key[i % 14]);
        count = length;
    } else {
        size_t size = 0;
        encryptIniFile(text, length, nullptr, &size, flags);
        if (size == 0) return nullptr;
        bytes = static_cast<uint8_t*>(ut_alloc(size));
        if (!bytes) return nullptr;
        if (!encryptIniFile(text, length, bytes, &size, flags)) {
            release_scrambled(bytes, size);
            return nullptr;
        }
        count = size;
    }
    char* hex = static_cast<char*>(ut_alloc(count * 2 + 1));
    if (hex) {
        for (size_t i = 0; i < count; ++i) {
            hex[2 * i] = kHex[bytes[i] >> 4];
            hex[2 * i + 1] = kHex[bytes[i] & 15];
        }
        hex[count * 2] = '\0';
    }
    release_scrambled(bytes, count);
    return hex;
}

char* IniDecryptBlock(const char* hex) {
    if (!hex) return nullptr;
    size_t digits = std::strlen(hex);
    if (digits % 2) return nullptr;
    size_t n = digits / 2;
    uint8_t* bytes = static_cast<uint8_t*>(ut_alloc(n + 1));
    if (!bytes) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        // Each pair reads as strtoul with base 16 reads it: as far as it has digits.
        char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        bytes[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
    }
    bytes[n] = 0;
    // The form is recognised from the bytes, so the caller need not say which mode wrote the text.
    if (IsIniDataEncrypted(bytes, n) == 1) {
        size_t size = n + 1;
        char* plain = static_cast<char*>(ut_alloc(size));
        an_ini_file_encrypted_flag state = INI_FILE_REJECTED;
        int ok = plain ? decryptIniFile(bytes, n, plain, &size, &state) : 0;
        release_scrambled(bytes, n + 1);
        if (!ok || state != INI_FILE_ENCRYPTED) {
            ut_free(plain);
            return nullptr;
        }
        return plain;
    }
    if (n > 0) {
        const an_ini_scramble_keys& keys = IniScrambleKeys();
        uint8_t previous = bytes[0];
        bytes[0] = static_cast<uint8_t>(bytes[0] ^ keys.value_mask);
        for (size_t i = 1; i < n; ++i) {
            // The chain runs over scrambled bytes, and bytes[i - 1] already holds plain text, so
            // the old value is carried along.
            uint8_t scrambled = bytes[i];
            bytes[i] = static_cast<uint8_t>(keys.value_key[i % 14] ^ scrambled ^ previous);
            previous = scrambled;
        }
    }
    // This form has no tag or length to check: other keys or stray digits give a wrong text, not
    // null.
    return reinterpret_cast<char*>(bytes);
}
