/*
 * Follows messages from a resource file through formatting and the shared buffer to the callback,
 * and checks text, number, answer and locking along the way. The fixture opens the process-wide
 * source over a small file whose texts show their number and arguments, so an expected string
 * reveals which text was chosen and what was put into it. The buffer, the last message number and
 * the re-entrant switch outlive a test, so tests that turn the switch on turn it off again. Where
 * a locking mistake would hang, a watchdog guards the test.
 */
#include "frame/messages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/std_messages.h"
#include "testkit/heap_fault.h"
#include "testkit/msg_capture.h"
#include "testkit/resfile_writer.h"
#include "testkit/watchdog.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/ut_errorcode.h"

using testkit::MessageCapture;
using testkit::ResFileSpec;
using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

constexpr unsigned kEcho = 9000;  // fixture message "%1"

// The process-wide source over a fixture whose texts name their number and show their arguments.
class Delivery : public ::testing::Test {
  protected:
    // The file must be written and the environment set before Init, because Init is what looks for
    // the resources, and both settings end with this method.
    void SetUp() override {
        ResFileSpec s;
        s.texts[RESFILE_MSG_CHARSET] = testkit::charset_text("utf8", "en");
        s.texts[RESFILE_MSG_VERSION] = "170";
        // These are the reasons for errno values. They are passed as arguments to the texts below,
        // so "#5412|f.db|m5019:13" shows both levels at once.
        for (unsigned id : {5019u, 5031u, 5039u}) s.texts[id] = "m" + std::to_string(id) + ":%1!d!";
        for (unsigned id : {5412u, 5526u, 5377u, 5565u, 5379u})
            s.texts[id] = "#" + std::to_string(id) + "|%1|%2";
        for (unsigned id : {5438u, 5449u, 5300u}) s.texts[id] = "#" + std::to_string(id) + "|%1";
        s.texts[5587] = "#5587";
        s.texts[5524] = "#5524|%1!llu!";
        s.texts[kEcho] = "%1";
        dir_.write("dbrqen17.res", build_resfile(s).bytes);
        ScopedEnv res("VORN_RES_DIR", dir_.path().c_str());
        ScopedEnv root("KXDIR17", nullptr);
        // Closes a source that is still open from before, so that Init opens the fixture's file.
        OSLangString.Fini();
        // The client character set decides where MessageByID may cut a long text; the boundary
        // test depends on it being UTF-8.
        ASSERT_EQ(OSLangString.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0), LS_INIT_SUCCESS);
    }
    void TearDown() override { OSLangString.Fini(); }

    // Destroyed after TearDown, so the directory exists for as long as the source is open.
    TempDir dir_;
};

// The count is in characters, not bytes: three bytes repeated twice give six.
std::string utf8_repeat(const char* character, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += character;
    return s;
}

// Length of the longest prefix made of whole UTF-8 characters.
size_t whole_utf8(const std::string& s) {
    // Works from lead bytes alone, independently of the character classes the library uses. For
    // "p" followed by two bytes of a three-byte character it returns 1, as 1 + 3 exceeds the
    // length of 3. The string has to begin on a character.
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + n > s.size()) break;
        i += n;
    }
    return i;
}

}  // namespace

TEST_F(Delivery, StandardMessagesCarryTheirNumbersAndArguments) {
    MessageCapture cap(7);
    auto cb = MessageCapture::callback();
    struct Expected {
        unsigned id;
        std::string text;
    };
    std::vector<Expected> expected;

    // A size of zero is not reported at all: the answer is 0 although the callback would say 7,
    // and nothing is added to the expected list.
    EXPECT_EQ(NoMemory(0, cb), 0);
    EXPECT_EQ(NoMemory(123456789012UL, cb), 7);
    expected.push_back({5524, "#5524|123456789012"});
    EXPECT_EQ(NotADatabase("x.db", cb), 7);
    expected.push_back({5449, "#5449|x.db"});
    // Only a result of -1 brings errno into the message; the short reads tried next get a plain
    // text without a reason.
    errno = ENOENT;
    EXPECT_EQ(BadReadSize(-1, cb), 7);
    expected.push_back({5438, "#5438|m5031:2"});
    for (int result : {0, 5}) {
        EXPECT_EQ(BadReadSize(result, cb), 7);
        expected.push_back({5587, "#5587"});
    }
    // Kinds 1 to 4 have a text of their own; anything else, below or above, falls back to 5379.
    const struct {
        int kind;
        unsigned id;
    } kinds[] = {{1, 5412}, {2, 5526}, {3, 5377}, {4, 5565}, {0, 5379}, {5, 5379}, {-1, 5379}};
    for (const auto& k : kinds) {
        // Set anew on each pass, since the calls in between are free to change errno.
        errno = EACCES;
        EXPECT_EQ(CantOpen("f.db", k.kind, cb, OSLangString), 7);
        expected.push_back({k.id, "#" + std::to_string(k.id) + "|f.db|m5019:13"});
    }
    // Here the reason comes from the error record and not from errno. The first kind maps -29997
    // to text 5300, the second treats 2 as an errno value.
    EXPECT_EQ(CantOpenUTError("f.db", 1, UTErrorCode{UT_ERROR_KIND_DBINIT, -29997}, cb, OSLangString), 7);
    expected.push_back({5412, "#5412|f.db|#5300|f.db"});
    EXPECT_EQ(CantOpenUTError("g.db", 3, UTErrorCode{UT_ERROR_KIND_ERRNO, 2}, cb, OSLangString), 7);
    expected.push_back({5377, "#5377|g.db|m5031:2"});

    ASSERT_EQ(cap.messages().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FALSE(cap.messages()[i].null_text);
        EXPECT_EQ(cap.messages()[i].id, expected[i].id) << i;
        EXPECT_EQ(cap.messages()[i].text, expected[i].text) << i;
    }
    EXPECT_EQ(GetLastMessageId(), 0u);  // only meaningful inside the callback

    // A null callback is never called.
    EXPECT_EQ(MessageByID(nullptr, 5449, "x"), 0);
    EXPECT_EQ(CantOpen("f", 1, nullptr, OSLangString), 0);
    EXPECT_EQ(Message(nullptr, "x"), 0);
}

TEST_F(Delivery, MissingNumbersNullTextsAndPlaceholdersInArguments) {
    MessageCapture cap;
    auto cb = MessageCapture::callback();
    MessageByID(cb, 4242, "x");
    // The argument looks like placeholders. MessageByID passes its finished text through "%1!at!",
    // so these are never taken for a template.
    MessageByID(cb, 5449, "%1!s! and %2");
    Message(cb, nullptr);
    // Message gives deliver no number of its own, so the 77 stays in place for the callback and is
    // cleared afterwards. MessageArgList passes 0 instead, which replaces the 78 set further down.
    SetLastMessageId(77);
    Message(cb, "%2!d!-%1", "a", 5);
    va_list none{};
    SetLastMessageId(78);
    MessageArgList(cb, "plain", none);
    ASSERT_EQ(cap.messages().size(), 5u);
    EXPECT_FALSE(cap.messages()[0].null_text);  // a number the file lacks: an empty text
    EXPECT_EQ(cap.messages()[0].text, "");
    EXPECT_EQ(cap.messages()[0].id, 4242u);
    EXPECT_EQ(cap.messages()[1].text, "#5449|%1!s! and %2");  // not formatted a second time
    EXPECT_TRUE(cap.messages()[2].null_text);
    EXPECT_EQ(cap.messages()[3].text, "5-a");
    EXPECT_EQ(cap.messages()[3].id, 77u);  // a caller that sets the number first
    EXPECT_EQ(cap.messages()[4].id, 0u);   // the argument-list form clears it
}

TEST_F(Delivery, LongTextsArriveWhole) {
    MessageCapture cap;
    auto cb = MessageCapture::callback();
    // The values surround the growth points. From a 1024-byte buffer 1022 fits, while 1023 grows
    // it to 2048, because format_into wants the length below size - 1; 2047 then fails the same
    // test against 2048. The final 3000 follows a much longer text, so leftovers from that would
    // show.
    const size_t lengths[] = {0, 1022, 1023, 1024, 2047, 5000, 100000, 3000};
    for (size_t n : lengths) {
        std::string text(n, 'a');
        // A distinct last character exposes a lost or misplaced end.
        if (n) text[n - 1] = 'z';
        Message(cb, "%1", text.c_str());
        ASSERT_FALSE(cap.messages().empty());
        EXPECT_EQ(cap.messages().back().text, text) << n;
    }
    // Leaves no buffer behind, so the next delivery has to allocate one first.
    FreeMessageMem();
    Message(cb, "again %1!d!", 1);
    EXPECT_EQ(cap.messages().back().text, "again 1");
    // MessageByID keeps a text that names long paths whole, and at most kMessageTextBytes - 1 bytes.
    MessageByID(cb, kEcho, std::string(600, 'b').c_str());
    EXPECT_EQ(cap.messages().back().text, std::string(600, 'b'));
    // kMessageTextBytes is 8704, so of these 8804 characters 8703 arrive, the last byte being the
    // terminator.
    MessageByID(cb, kEcho, std::string(kMessageTextBytes + 100, 'b').c_str());
    EXPECT_EQ(cap.messages().back().text, std::string(kMessageTextBytes - 1, 'b'));
}

TEST_F(Delivery, WithoutMemoryTheCallbackGetsTheTemplate) {
    MessageCapture cap(9);
    auto cb = MessageCapture::callback();
    // An existing buffer would be large enough for this short text and no allocation would be
    // attempted, so the fault would go unnoticed.
    FreeMessageMem();
    {
        testkit::FatalCapture quiet;
        testkit::HeapFault fail;
        // The callback still runs and answers 9, but deliver returns 0 when the text could not be
        // formatted.
        EXPECT_EQ(Message(cb, "disk %1 full", "C"), 0);
    }
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].text, "disk %1 full");
    // The failure leaves nothing behind: once memory is available the buffer is allocated again
    // and the callback's answer counts.
    EXPECT_EQ(Message(cb, "disk %1 full", "C"), 9);
    EXPECT_EQ(cap.messages().back().text, "disk C full");
}

TEST_F(Delivery, CutTextsEndOnACharacterBoundary) {
    MessageCapture cap;
    auto cb = MessageCapture::callback();
    // One character each of two, three, four and one byte.
    const char* characters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "a"};
    for (const char* c : characters) {
        // Shifting the text by 0 to 3 bytes makes the limit fall at different places inside a
        // character.
        for (size_t prefix = 0; prefix < 4; ++prefix) {
            std::string arg = std::string(prefix, 'p') + utf8_repeat(c, kMessageTextBytes);
            MessageByID(cb, kEcho, arg.c_str());
            const std::string got = cap.messages().back().text;
            EXPECT_LE(got.size(), kMessageTextBytes - 1);
            // At most three bytes of an incomplete character are dropped. Four-byte characters
            // without a prefix reach that: 8703 is 2175 times 4 plus 3, so 8700 bytes remain.
            EXPECT_GE(got.size(), kMessageTextBytes - 4);
            EXPECT_EQ(whole_utf8(got), got.size()) << c << " after " << prefix;
            EXPECT_EQ(arg.compare(0, got.size(), got), 0);
        }
    }
}

TEST_F(Delivery, CallbacksOfDifferentThreadsNeverOverlap) {
    testkit::Watchdog dog("message lock");
    // The callback is a plain function and cannot capture, so the counters are static; they are
    // atomic because overlapping callbacks, the very fault looked for, would change them at once.
    static std::atomic<int> inside{0};
    static std::atomic<int> overlaps{0};
    static std::atomic<int> mismatches{0};
    struct Cb {
        static short run(const char* text) {
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            // The number set for this delivery is the one its text names (0 for Message).
            unsigned expected = text[0] == '0' ? 0 : 9000;
            if (GetLastMessageId() != expected) mismatches.fetch_add(1);
            // Gives the other threads a chance to run while this one is inside, which makes a
            // missing lock far more likely to show.
            std::this_thread::yield();
            inside.fetch_sub(1);
            return 0;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                if (i % 2) {
                    MessageByID(Cb::run, kEcho, "9000");
                } else {
                    // Thread t adds 700 times t characters, so the longer texts force the shared
                    // buffer to grow while other threads are delivering.
                    Message(Cb::run, "%1!d!%2", 0, std::string(t * 700, 'x').c_str());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Delivery, ReentrantModeLetsTheHolderDeliverFromItsCallback) {
    testkit::Watchdog dog("re-entrant delivery");
    static std::vector<std::string> seen;
    struct Cb {
        static short outer(const char* text) {
            seen.push_back(text);
            Message(inner, "inner %1!d!", 2);
            return 5;
        }
        static short inner(const char* text) {
            seen.push_back(text);
            return 6;
        }
    };
    // Without this the inner Message would wait for the lock its own thread holds.
    SetAllowRecursiveMessages(1);
    // The 5 is the outer callback's answer; the 6 of the nested delivery went to the outer
    // callback.
    EXPECT_EQ(Message(Cb::outer, "outer %1!d!", 1), 5);
    SetAllowRecursiveMessages(0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "outer 1");
    EXPECT_EQ(seen[1], "inner 2");
    // The lock is free again: another thread can deliver.
    MessageCapture cap;
    // A new thread cannot pass as the holder, so its delivery succeeds only if the lock was really
    // released.
    std::thread([] { Message(MessageCapture::callback(), "after"); }).join();
    EXPECT_EQ(cap.messages().size(), 1u);
}

TEST_F(Delivery, NestedDeliveryHasItsOwnBufferAndKeepsTheOuterNumber) {
    testkit::Watchdog dog("nested delivery");
    static std::vector<std::string> seen;
    static std::vector<unsigned> ids;
    static const std::string long_text(5000, 'n');  // past the shared buffer: it would grow
    struct Cb {
        static short outer(const char* text) {
            // The copy is compared with the original pointer after the nested calls, which shows
            // whether the shared buffer was overwritten or freed meanwhile.
            std::string before = text;
            Message(inner, "%1", long_text.c_str());
            MessageByID(inner, 5019, 7);
            // Has to do nothing here, since text still points into the shared buffer.
            FreeMessageMem();
            Message(inner, "%1", long_text.c_str());
            seen.push_back(before == text ? "outer intact" : "outer changed");
            ids.push_back(GetLastMessageId());
            return 5;
        }
        static short inner(const char* text) {
            seen.push_back(text);
            ids.push_back(GetLastMessageId());
            return 6;
        }
    };
    SetAllowRecursiveMessages(1);
    EXPECT_EQ(MessageByID(Cb::outer, kEcho, "outer"), 5);
    SetAllowRecursiveMessages(0);
    EXPECT_EQ(seen, (std::vector<std::string>{long_text, "m5019:7", long_text, "outer intact"}));
    // The nested Message calls set no number and so see the outer kEcho; the numbered one sees
    // 5019, and kEcho is back once it returns.
    EXPECT_EQ(ids, (std::vector<unsigned>{kEcho, 5019, kEcho, kEcho}));
    EXPECT_EQ(GetLastMessageId(), 0u);
}

TEST_F(Delivery, ACallbackMayFork) {
    testkit::Watchdog dog("fork inside a message callback");
    static pid_t child = -1;
    struct Cb {
        static short forks(const char*) {
            // The pre-fork handler finds this thread recorded as the holder and skips the lock;
            // taking it would block the thread on itself. The holder is recorded in both modes, so
            // both are tried.
            child = fork();
            return 0;
        }
    };
    for (unsigned recursive : {0u, 1u}) {
        SCOPED_TRACE(recursive);
        SetAllowRecursiveMessages(recursive);
        // A callback that never ran, or a fork that failed, leaves -1 here and is caught by the
        // check on the child's id.
        child = -1;
        Message(Cb::forks, "fork");
        if (child == 0) {
            // The child left the callback, so its copy of the lock is free again.
            MessageCapture cap;
            Message(MessageCapture::callback(), "child");
            // Ends the child at once, so it neither runs the remaining tests nor the exit handlers
            // inherited from the parent; its status carries the result back.
            _exit(cap.messages().size() == 1 ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        MessageCapture cap;
        // The parent's copy of the lock must be free as well, whatever the child did with its own.
        std::thread([] { Message(MessageCapture::callback(), "after"); }).join();
        EXPECT_EQ(cap.messages().size(), 1u);
    }
    SetAllowRecursiveMessages(0);
}
