// Test doubles shared by the stream tests: a log that keeps its lines, and a bottom stream in
// memory whose steps can be short, empty or failing.
#pragma once
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "streams/css_stream.h"
#include "testkit/numbered_messages.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/os/portab_io.h"

// A test hands the capturing log and the in-memory stream to the code under test, then reads their
// public fields to see what arrived. The stream uses up its scripted results first and only then
// moves real bytes, so one test can place a failure or an empty step at an exact call. Everything
// received is kept until the object dies; nothing is trimmed or reset between steps. The message
// fixture works on the process-wide OSLangString, so it has to outlive whatever needs its texts.
class CaptureLog : public UTLog {
  public:
    // Context texts come first, each followed by a space: contexts "a" and "b" with message "x"
    // give "a b x". The message part is cut at 1023 characters, and the level is dropped, so a
    // test cannot check it.
    int WriteLineVA(unsigned, const char* format, va_list args, _utlog_context_info* context,
                    uint32_t) override {
        std::string line;
        for (_utlog_context_info* c = context; c; c = c->next) line += std::string(c->text) + " ";
        char text[1024];
        vsnprintf(text, sizeof text, format, args);
        lines.push_back(line + text);
        return 1;
    }
    // Keeps only the size, so a 16-byte dump becomes "<dump 16>"; a test can prove that a dump
    // happened or did not.
    int WriteHex(unsigned, const void*, size_t length, _utlog_context_info*, uint32_t) override {
        lines.push_back("<dump " + std::to_string(length) + ">");
        return 1;
    }
    // The piece must lie within one stored line; text that spans two lines is not found.
    bool contains(const std::string& piece) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(piece) != std::string::npos; });
    }
    std::string all() const {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        return text;
    }
    std::vector<std::string> lines;
};

// The bottom of a test stack: writes land in `written`, reads come from `input`. Each step moves
// at most `step` bytes; `write_results` / `read_results` force the result of the next steps
// (0 or -1) before the normal behaviour resumes.
class MemoryStream : public ClientSyncStreamBase {
  public:
    // A lower stream makes it a stand-in for a middle layer (destroyed with it).
    MemoryStream(CSSError* error, const CSSCallbacks* callbacks, UTLog* log = nullptr,
                 ClientSyncStream* lower = nullptr)
        : ClientSyncStreamBase(lower, error, callbacks, log) {}

    // Counts the call even when init_result makes it fail, and does not pass Init on to a lower
    // stream.
    bool Init(OptionList*) override {
        ++inits;
        return init_result;
    }
    bool Fini() override {
        ++finis;
        return true;
    }
    bool OpenConnection() override { return true; }
    bool CloseConnection() override { return true; }
    int64_t WriteImmediate(const void* data, size_t length) override {
        ++write_calls;
        // A forced result is used once and stores no data, whatever its value; the call is still
        // counted.
        if (!write_results.empty()) {
            int64_t r = write_results.front();
            write_results.erase(write_results.begin());
            return r;
        }
        // With step 3, writing 8 bytes takes calls that return 3, 3 and 2. A step of 0 makes each
        // unforced write return 0.
        size_t n = std::min(length, step);
        written.append(static_cast<const char*>(data), n);
        return static_cast<int64_t>(n);
    }
    int64_t ReadImmediate(void* buffer, size_t length) override {
        ++read_calls;
        // A forced result leaves the buffer and read_at alone, so the next normal read continues
        // at the same byte.
        if (!read_results.empty()) {
            int64_t r = read_results.front();
            read_results.erase(read_results.begin());
            return r;
        }
        // read_at never passes the end of input here, so the subtraction cannot wrap. Once input
        // is used up the result is 0, until a test appends more.
        size_t n = std::min({length, step, input.size() - read_at});
        input.copy(static_cast<char*>(buffer), n, read_at);
        read_at += n;
        return static_cast<int64_t>(n);
    }
    bool Flush(bool) override {
        ++flushes;
        return !error_->pending();
    }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return false; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return false; }

    // The largest size_t means no limit unless a test sets one.
    size_t step = static_cast<size_t>(-1);
    std::string written, input;
    size_t read_at = 0;
    std::vector<int64_t> write_results, read_results;
    int write_calls = 0, read_calls = 0, flushes = 0, inits = 0, finis = 0;
    bool init_result = true;
};

// Message texts that name their number: "#4008|<first>" and so on.
class StreamMessages {
  public:
    StreamMessages()
        : res_(testkit::numbered_messages({{4002, "|%1"},
                                           {4008, "|%1"},
                                           {4059, ""},
                                           {4065, ""},
                                           {4073, "|%1"},
                                           {4091, "|%1"},
                                           {4108, ""},
                                           {4116, "|%1"},
                                           {4138, "|%1|%2|%3|%4"},
                                           {9952, "|%1"},
                                           {10008, "|%1!d!"},
                                           {29920, ""},  // ECONNRESET's text
                                           {29922, ""},  // ECONNREFUSED's text
                                           {29925, "|%1!d!|%3"}})) {
        // Ends whatever an earlier user left loaded before starting again; res_ is already built
        // at this point, because members are initialised before the constructor body.
        OSLangString.Fini();
        ok_ = OSLangString.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0) == LS_INIT_SUCCESS;
    }
    // The body runs before res_ is destroyed, so the strings are ended while their resources still
    // exist.
    ~StreamMessages() { OSLangString.Fini(); }
    bool ok() const { return ok_; }

  private:
    testkit::ScopedResources res_;
    bool ok_ = false;
};

// Resume-data records land in a string.
class StringOutStream : public ol_outstream {
  public:
    // Appends by length, so zero bytes inside a record are kept.
    void writeb(const void* data, size_t length) override {
        text.append(static_cast<const char*>(data), length);
    }
    void vwritef(const char* format, va_list args) override {
        char buffer[1024];
        vsnprintf(buffer, sizeof buffer, format, args);
        text += buffer;
    }
    void flush() override {}
    std::string text;
};

inline std::string error_text(const CSSError& e) {
    // The starting text shows up in a comparison if CreateErrorString leaves the buffer untouched.
    char buffer[256] = "junk";
    e.CreateErrorString(buffer, sizeof buffer);
    return buffer;
}
