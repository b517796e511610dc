/*
 * Exercises the scrambler through its public functions, from the byte stream up to files on disk.
 * Fixed vectors pin the output byte for byte, round trips check that each form reads back, and
 * damaged, foreign or wrongly bound input must not give out text. The helpers encrypt and decrypt
 * wrap the size query and the state reporting, so the tests can work on whole byte vectors. Keys
 * and identity are process-wide, so a test that replaces them has to put the defaults back before
 * it ends, or later tests would run under its settings.
 */
#include "utils/config/ini_scramble.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/heap_fault.h"
#include "utils/ut_alloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The identity record holds plain function pointers that take no argument, so the chosen ids reach
// them through globals.
int64_t g_host = -2;
uint32_t g_user = 0;
int64_t fake_host() {
    return g_host;
}
uint32_t fake_user() {
    return g_user;
}
const an_ini_identity kFakeIdentity = {fake_host, fake_user};

// Records bindings under a chosen machine and user.
struct Identity {
    Identity(int64_t host, uint32_t user) {
        g_host = host;
        g_user = user;
        IniScrambleSetIdentity(&kFakeIdentity);
    }
    // Goes back to the system's ids rather than to an earlier record, so two of these must not be
    // nested.
    ~Identity() { IniScrambleSetIdentity(nullptr); }
};

Bytes encrypt(const Bytes& data, uint8_t flags) {
    size_t size = 0;
    // The size query answers 0 although it succeeds; only a filled buffer gives 1. Flags without
    // bit 0 leave size at 0 and fail the second call.
    EXPECT_EQ(encryptIniFile(data.data(), data.size(), nullptr, &size, flags), 0);
    Bytes out(size);
    EXPECT_EQ(encryptIniFile(data.data(), data.size(), out.data(), &size, flags), 1);
    EXPECT_EQ(size, out.size());
    return out;
}

struct Decrypted {
    int result;
    an_ini_file_encrypted_flag state;
    std::string plain;
};

Decrypted decrypt(const Bytes& file) {
    // The fill and the odd state value below make it visible if decryptIniFile leaves the
    // terminator or the state unset; 9 is none of the named states.
    Bytes out(file.size() + 1, 0xEE);
    size_t size = out.size();
    Decrypted d{};
    d.state = static_cast<an_ini_file_encrypted_flag>(9);
    d.result = decryptIniFile(file.data(), file.size(), out.data(), &size, &d.state);
    // For the other states plain stays empty, so comparing it with a text also checks that the
    // file was accepted.
    if (d.state == INI_FILE_ENCRYPTED) {
        EXPECT_EQ(out[size], 0);  // terminated
        d.plain.assign(reinterpret_cast<char*>(out.data()), size);
    }
    return d;
}

// Vectors from docs/formats.md; ini_scramble_reference_test.cpp derives them from the description.
TEST(IniScramble, GoldenVectors) {
    Bytes b = bytes_of("kxtool");
    a_scramble_state st;
    MLBPRT10(&st);
    MLBERT10(b.data(), b.size(), &st);
    EXPECT_EQ(hex(b), "0c2850b1a248");
    // The first pass moved the table and both indices on, so the state is prepared again;
    // otherwise the key stream would continue instead of starting over.
    MLBPRT10(&st);
    MLBDRT10(b.data(), b.size(), &st);
    EXPECT_EQ(b, bytes_of("kxtool"));

    char* v = IniEncryptBlock("secret", 0);
    EXPECT_STREQ(v, "6e0941581cfe0f");
    ut_free(v);
    v = IniEncryptBlock("", 0);
    EXPECT_STREQ(v, "1d");
    ut_free(v);
    v = IniEncryptBlock("pw", 1);
    EXPECT_STREQ(v, "0055f198def1e70a7799");
    ut_free(v);

    {
        Identity id(-2, 0);
        EXPECT_EQ(hex(encrypt(bytes_of("[s]\nk=v\n"), 3)),
                  "03a17731bca92f970055f198cb636904f31d93589b02a8f391acc89dd7cc28");
    }
    {
        Identity id(0x0123456789abcdef, 1000);
        EXPECT_EQ(hex(encrypt(bytes_of("x"), 7)), "07a17731bca92f970055f198d429d03da08a6b492a3277adc28cf60f");
        EXPECT_EQ(hex(encrypt(bytes_of("x"), 5)), "05a17731bca92f970055f198dc2c716d22383f82");
    }

    // Largest short and smallest long container.
    for (size_t n : {size_t{65525}, size_t{65527}}) {
        SCOPED_TRACE(n);
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>((i * 7) % 251);
        Bytes file = encrypt(data, 1);
        Bytes head(file.begin(), file.begin() + (n == 65525 ? 12 : 24));
        Bytes tail(file.end() - 8, file.end());
        if (n == 65525) {
            EXPECT_EQ(file.size(), 65532u);
            EXPECT_EQ(hex(head), "0055f1982c09d00b41d56dc6");
            EXPECT_EQ(hex(tail), "9f142d4b696dfbb6");
        } else {
            EXPECT_EQ(file.size(), 65544u);
            EXPECT_EQ(hex(head), "fa7c0fb8e611b730965eebaac4fbb06059c8c9731110ec3a");
            EXPECT_EQ(hex(tail), "2746d213a6ee6521");
        }
        EXPECT_EQ(decrypt(file).plain, std::string(data.begin(), data.end()));
    }
}

TEST(IniScramble, ContainerForms) {
    const struct {
        uint64_t payload;
        uint64_t length;
    } forms[] = {{0, 6}, {1, 7}, {65526, 65532}, {65527, 65543}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.payload);
        EXPECT_EQ(CCBBRT(f.payload), f.length);
        Bytes buf(f.length, 0);
        for (uint64_t i = 0; i < f.payload; ++i) buf[i] = static_cast<uint8_t>(i);
        Bytes before = buf;
        // A length that does not belong to the payload changes nothing.
        EXPECT_EQ(CCBERT(buf.data(), f.length + 1, f.payload), 1);
        EXPECT_EQ(buf, before);
        ASSERT_EQ(CCBERT(buf.data(), f.length, f.payload), 0);
        EXPECT_EQ(buf[0], f.payload <= 65526 ? 0 : 250);
        // The empty payload can be built but not read back: its 6 bytes are below the 7 that
        // CCBIRT and CCBDRT ask for.
        if (f.length >= 7) {
            EXPECT_EQ(CCBIRT(buf.data(), f.length), 0);
        }
        uint64_t n = 99;
        ASSERT_EQ(CCBDRT(buf.data(), f.length, &n), f.length >= 7 ? 0 : 1);
        if (f.length >= 7) {
            EXPECT_EQ(n, f.payload);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(f.payload), before.begin()));
        }
    }
}

TEST(IniScramble, DamagedContainersAreRefused) {
    Bytes good(16, 'a');
    good.resize(CCBBRT(16));
    ASSERT_EQ(CCBERT(good.data(), good.size(), 16), 0);
    const struct {
        const char* what;
        size_t cut;  // bytes kept
        int flip;    // byte flipped, -1 none
        int result;
    } cases[] = {
        {"too short", 6, -1, 1}, {"truncated", 20, -1, 2}, {"marker", 22, 0, 2},
        {"tag", 22, 2, 2},       {"length", 22, 4, 2},     {"extra byte", 23, -1, 2},
    };
    // Cut to 20 bytes, the stored length 16 no longer equals 20 - 6 = 14; with the extra byte it
    // would have to be 17. The flips of bytes 0, 2 and 4 hit the marker, the tag and the length.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b(good.begin(), good.begin() + static_cast<long>(std::min(c.cut, good.size())));
        if (c.cut > good.size()) b.push_back(0);
        if (c.flip >= 0) b[c.flip] ^= 0x40;
        EXPECT_EQ(CCBDRT(b.data(), b.size(), nullptr), c.result);
        Decrypted d = decrypt(b);
        EXPECT_EQ(d.plain, "");
        EXPECT_NE(d.state, INI_FILE_ENCRYPTED);
    }
}

TEST(IniScramble, SizesAndQueries) {
    const Bytes data = bytes_of("0123456789");
    const struct {
        uint8_t flags;
        size_t needed;  // 0: refused, size untouched
    } cases[] = {{0, 0}, {2, 0}, {1, 17}, {3, 33}, {7, 37}, {5, 29}};
    // For the 10 bytes, flags 1 need 10 + 1 + 6 = 17; flags 3 add 8 for the host id and 8 for the
    // header, 33; flags 7 add 4 more for the user, 37. Refused flags must leave the 12345 in
    // place.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        size_t size = 12345;
        EXPECT_EQ(encryptIniFile(data.data(), data.size(), nullptr, &size, c.flags), 0);
        EXPECT_EQ(size, c.needed ? c.needed : 12345u);
        if (!c.needed) continue;
        Bytes out(c.needed);
        size = 0;  // a zero size is a query too
        EXPECT_EQ(encryptIniFile(data.data(), data.size(), out.data(), &size, c.flags), 0);
        EXPECT_EQ(size, c.needed);
        size = c.needed - 1;
        EXPECT_EQ(encryptIniFile(data.data(), data.size(), out.data(), &size, c.flags), 0);
        EXPECT_EQ(size, 0u);
    }
    // The reader needs room for the whole input.
    Bytes file = encrypt(data, 1);
    Bytes out(file.size());
    // The 10 bytes of text would fit, but the container is unscrambled in the output buffer
    // itself, so one byte less than the input is refused.
    size_t size = file.size() - 1;
    an_ini_file_encrypted_flag state = INI_FILE_ENCRYPTED;
    EXPECT_EQ(decryptIniFile(file.data(), file.size(), out.data(), &size, &state), 0);
    EXPECT_EQ(state, INI_FILE_REJECTED);
}

TEST(IniScramble, BindingsReadBackOnlyWhereWritten) {
    const std::string text = "[odbc]\nPWD=secret\n";
    const struct {
        uint8_t flags;
        int64_t reader_host;
        uint32_t reader_user;
        bool readable;
    } cases[] = {
        {1, 99, 99, true}, {3, 42, 7, true}, {3, 43, 7, false}, {7, 42, 7, true},  {7, 42, 8, false},
        {7, 41, 7, false}, {5, 42, 7, true}, {5, 1, 7, true},   {5, 42, 8, false},
    };
    // Flags 5 store no host id, so that file also reads on host 1, and flags 1 store no id at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        Bytes file;
        {
            Identity writer(42, 7);
            file = encrypt(bytes_of(text), c.flags);
        }
        EXPECT_EQ(IsIniDataEncrypted(file.data(), file.size()), 1);
        Identity reader(c.reader_host, c.reader_user);
        Decrypted d = decrypt(file);
        if (c.readable) {
            EXPECT_EQ(d.result, 1);
            EXPECT_EQ(d.state, INI_FILE_ENCRYPTED);
            // Exactly the data written: no binding bytes left over.
            EXPECT_EQ(d.plain, text);
        } else {
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(d.state, INI_FILE_REJECTED);
        }
    }
}

// The reader unscrambles in the caller's buffer: past the returned text nothing of the
// secret (its tail, the binding) may be left there in the clear.
TEST(IniScramble, NothingClearLeftPastTheText) {
    const struct {
        uint8_t flags;
        size_t length;  // of the text; above 65526 bytes the long container is used
    } cases[] = {{1, 18}, {3, 18}, {7, 40}, {5, 1}, {1, 70000}, {7, 70000}};
    Identity identity(42, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.length));
        std::string text(c.length, 's');
        // Letters only, so a leftover byte of the text can be neither 0 nor 0xEE.
        for (size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
        Bytes file = encrypt(bytes_of(text), c.flags);
        // Exactly the input's size, the least decryptIniFile accepts. With a binding header only
        // the bytes after it are copied, so the last 8 bytes keep the fill.
        Bytes out(file.size(), 0xEE);
        size_t size = out.size();
        an_ini_file_encrypted_flag state = INI_FILE_REJECTED;
        ASSERT_EQ(decryptIniFile(file.data(), file.size(), out.data(), &size, &state), 1);
        ASSERT_EQ(state, INI_FILE_ENCRYPTED);
        ASSERT_EQ(size, c.length);
        EXPECT_EQ(std::memcmp(out.data(), text.data(), size), 0);
        // Zeroed, or never written (the fill).
        for (size_t i = size; i < out.size(); ++i)
            ASSERT_TRUE(out[i] == 0 || out[i] == 0xEE) << "byte " << i << ": " << int(out[i]);
    }
}

TEST(IniScramble, PlainAndForeignInput) {
    const std::string plain = "[section]\nkey=value\n";
    Decrypted d = decrypt(bytes_of(plain));
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.state, INI_FILE_PLAIN);
    EXPECT_EQ(IsIniDataEncrypted(plain.data(), plain.size()), 2);
    EXPECT_EQ(IsIniDataEncrypted(nullptr, 5), 0);

    // A binding header in front of something that is no container is refused.
    Bytes fake = {0x03, 0xA1, 0x77, 0x31, 0xBC, 0xA9, 0x2F, 0x97, 'h', 'e', 'l', 'l', 'o', '!', '!'};
    // The 7 bytes after the header are enough for the length check, so the refusal comes from the
    // first one not being a marker. Without the header the same bytes would count as plain.
    d = decrypt(fake);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.state, INI_FILE_REJECTED);
    // A header whose bit 0 is clear is refused as well.
    Bytes file = encrypt(bytes_of("x"), 3);
    // Bit 1 keeps the header recognisable; the clear bit 0 alone causes the refusal.
    file[0] = 2;
    EXPECT_EQ(decrypt(file).state, INI_FILE_REJECTED);
}

TEST(IniScramble, ValueForm) {
    const char* texts[] = {"", "a", "sql", "pass word;with=odd'chars\"", "\xc3\xa9t\xc3\xa9"};
    // Only the low byte of the mode counts, so 0x103 acts as 3. Modes with ids use the real host
    // and user, which are the same for both calls.
    for (unsigned mode : {0u, 1u, 3u, 5u, 7u, 0x103u}) {
        for (const char* t : texts) {
            SCOPED_TRACE(std::to_string(mode) + ":" + t);
            char* h = IniEncryptBlock(t, mode);
            ASSERT_NE(h, nullptr);
            for (const char* p = h; *p; ++p) EXPECT_TRUE(std::strchr("0123456789abcdef", *p));
            char* back = IniDecryptBlock(h);
            ASSERT_NE(back, nullptr);
            EXPECT_STREQ(back, t);
            ut_free(back);
            ut_free(h);
        }
    }
    EXPECT_EQ(IniEncryptBlock("x", 2), nullptr);  // bit 0 clear
    EXPECT_EQ(IniEncryptBlock(nullptr, 0), nullptr);
    EXPECT_EQ(IniDecryptBlock(nullptr), nullptr);
    EXPECT_EQ(IniDecryptBlock("abc"), nullptr);
    char* empty = IniDecryptBlock("");
    EXPECT_STREQ(empty, "");
    ut_free(empty);
    // Pairs that are not hexadecimal digits convert as far as they go.
    char* odd = IniDecryptBlock("1g");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(static_cast<uint8_t>(odd[0]), 0x01 ^ 0x1d);
    ut_free(odd);
}

TEST(IniScramble, KeysAreASetting) {
    an_ini_scramble_keys other = IniScrambleDefaultKeys();
    std::swap(other.start_state[0], other.start_state[1]);
    other.value_key[3] ^= 0x55;
    other.short_tag[1] ^= 1;

    Bytes file = encrypt(bytes_of("data"), 1);
    char* value = IniEncryptBlock("secret", 0);
    IniScrambleSetKeys(&other);
    // Flags 1 write no header, so a container whose tag does not match cannot be told from plain
    // text and is not rejected.
    EXPECT_EQ(decrypt(file).state, INI_FILE_PLAIN);  // no container under these keys
    // The changed value_key[3] alters only the fourth character, since the chain runs over the
    // scrambled bytes: 0x72 ^ 0x55 = 0x27 gives sec'et.
    char* wrong = IniDecryptBlock(value);
    EXPECT_STRNE(wrong, "secret");
    ut_free(wrong);
    Bytes mine = encrypt(bytes_of("data"), 1);
    EXPECT_EQ(decrypt(mine).plain, "data");
    // The record is a local that was kept by pointer, so the defaults must be back before the test
    // returns.
    IniScrambleSetKeys(nullptr);
    EXPECT_NE(decrypt(mine).state, INI_FILE_ENCRYPTED);
    EXPECT_EQ(decrypt(file).plain, "data");
    ut_free(value);
}

TEST(IniScramble, FilesOnDisk) {
    char path[] = "/tmp/kx_scramble_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Flags 3 put the header in front, so the file check has to look past its 8 bytes to find the
    // container.
    Bytes file = encrypt(bytes_of("[a]\nb=c\n"), 3);
    ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    EXPECT_EQ(IsIniFileEncrypted(path), 1);
    FILE* f = fopen(path, "w");
    fputs("[a]\nb=c\n", f);
    fclose(f);
    EXPECT_EQ(IsIniFileEncrypted(path), 2);
    unlink(path);
    EXPECT_EQ(IsIniFileEncrypted(path), 0);
}

TEST(IniScramble, OutOfMemory) {
    testkit::FatalCapture quiet;
    char* valid = IniEncryptBlock("abc", 1);
    ASSERT_NE(valid, nullptr);
    for (int64_t skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE(skip);
        char* h;
        char* back;
        {
            testkit::HeapFault fault(skip, 1);
            // Each of the two calls makes two allocations when none fails, a working buffer and
            // then the result. The mode alternates, so skip 1 takes the container form and 0 and 2
            // the value form.
            h = IniEncryptBlock("abc", skip % 2);
            back = IniDecryptBlock(valid);
        }
        // Either call may give null, but a text that does come back must be complete.
        if (h) {
            char* again = IniDecryptBlock(h);
            EXPECT_STREQ(again, "abc");
            ut_free(again);
        }
        if (back) {
            EXPECT_STREQ(back, "abc");
        }
        ut_free(back);
        ut_free(h);
    }
    ut_free(valid);
}

}  // namespace
