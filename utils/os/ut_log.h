// Logging: an abstract log, a file sink that writes dated lines and dumps, and a decorator that
// adds a context text and filters by level. Levels are single bits (1, 2, 4, 8, 16); a message
// passes a context when its level bit is in the context's filter.
//
// Secrets never reach a log file in the clear: every line and dump is passed through the
// sink's redactor before it is written (by default UTLogRedactSecrets: the values of secret
// options, switches and statements and of authentication headers are overwritten with '*').
//
// UTLogFile takes no lock (its lock operations do nothing): callers that share one log among
// threads serialise around it. A context chain lives on the caller's stack for one call.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct _utlog_context_info {
    const char* text;
    _utlog_context_info* next;
};

// Overwrites the secrets inside data[length] in place, keeping its length.
typedef void (*a_log_redactor)(char* data, size_t length);
// The built-in redactor: utils/text/secret_text.h's masking of a log line.
void UTLogRedactSecrets(char* data, size_t length);

class UTLog {
  public:
    explicit UTLog(UTLog* target = nullptr) : target_(target) {}
    virtual ~UTLog() = default;
    UTLog(const UTLog&) = delete;
    UTLog& operator=(const UTLog&) = delete;

    // The base forwards to its target (0 without one).
    virtual int WriteLineVA(unsigned level, const char* format, va_list args, _utlog_context_info* context,
                            uint32_t time);
    virtual int WriteLineWithPrefix(const char* prefix, unsigned level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    virtual int WriteLineVAWithPrefix(const char* prefix, unsigned level, const char* format, va_list args);
    virtual int WriteHex(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                         uint32_t time);
    virtual int WriteASCII(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                           uint32_t time);
    virtual int AcquireLock();
    virtual int ReleaseLock();

    int WriteLine(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // "<major>.<minor>.<patch>.<build> Linux x64", after the prefix and a blank when given.
    int WriteLogHeader(const char* prefix, unsigned level);
    static uint32_t getCurrentTime();

  protected:
    UTLog* target_;
};

class UTLogContext : public UTLog {
  public:
    UTLogContext(UTLog* target, const char* text, uint32_t filter);
    ~UTLogContext() override;
    void SetContextString(const char* text);  // copy; null clears
    const char* context_string() const { return text_; }
    void SetFilter(uint32_t filter);
    uint32_t filter() const { return filter_; }

    int WriteLineVA(unsigned level, const char* format, va_list args, _utlog_context_info* context,
                    uint32_t time) override;
    int WriteHex(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                 uint32_t time) override;
    int WriteASCII(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                   uint32_t time) override;

    static uint32_t GetDefaultFilterFromLevel(unsigned n);     // 0, 1, 3, 7, 15, 31, then 63
    static unsigned GetDefaultLevelFromFilter(uint32_t mask);  // highest of the six low bits, 1-6

  private:
    template <typename Write>
    int forward(unsigned level, _utlog_context_info* context, Write write);

    char* text_ = nullptr;
    uint32_t filter_;
};

class UTLogFile : public UTLog {
  public:
    enum option { date_time_prefix = 0, reserved_option = 1 };
    UTLogFile();
    ~UTLogFile() override;

    int WriteLineVA(unsigned level, const char* format, va_list args, _utlog_context_info* context,
                    uint32_t time) override;
    int WriteHex(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                 uint32_t time) override;
    int WriteASCII(unsigned level, const void* data, size_t length, _utlog_context_info* context,
                   uint32_t time) override;
    int AcquireLock() override { return 1; }
    int ReleaseLock() override { return 1; }

    // 1 at once when open; a new file is created 0600.
    virtual int Open(const char* path, int append);
    virtual int Close();
    virtual int SetOption(int option, uint32_t value);
    virtual int SetBoolOption(int option, bool flag);
    virtual uint32_t GetOption(int option);
    virtual bool GetBoolOption(int option);

    // Replaces the redactor (null: the built-in one). Set before writing starts.
    void SetRedactor(a_log_redactor redactor);
    bool healthy() const { return healthy_ != 0; }

  private:
    template <typename Rows>
    int dump(const void* data, size_t length, Rows rows);
    int raw_write(const char* bytes, size_t n);
    int end_line();

    FILE* stream_ = nullptr;
    uint32_t options_[2] = {1, 0};
    uint32_t healthy_ = 1;
    a_log_redactor redactor_;
};
