// Translation between the synchronized database's character set and the operating system's.
// Each run has its own translator (it lives with the run's output sink, bound to every thread of
// the run): two runs on databases of different sets never translate with each other's. It is set
// once the client knows the database's set (SetDBCharset, when it connects); until then it
// converts nothing and texts are used as they are. Code outside a run has a process-wide
// translator that converts nothing unless set. Conversions are thread-safe: the converters are
// used and replaced under the translator's lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>

struct CharsetInfo;
class CharsetConverter;

class SyncStringTranslator {
  public:
    SyncStringTranslator() = default;
    virtual ~SyncStringTranslator();
    SyncStringTranslator(const SyncStringTranslator&) = delete;
    SyncStringTranslator& operator=(const SyncStringTranslator&) = delete;

    // The calling thread's run's translator (outside a run, the process-wide one): never null
    // (it converts nothing until its set is known).
    static SyncStringTranslator* GetTranslator();
    // Puts another translator in the place of every other (null restores them); for tests.
    static void SetTranslator(SyncStringTranslator* translator);
    // Records the database's set in the calling thread's translator and makes both converters
    // (releasing earlier ones); 1 when both are usable, else 0.
    static int SetDBCharset(const CharsetInfo* db_charset);
    int SetCharsets(const CharsetInfo* db_charset, const CharsetInfo* os_charset);
    const CharsetInfo* db_charset() const { return db_charset_; }
    const CharsetInfo* os_charset() const { return os_charset_; }

    // 1 when a converter is usable and is not an identity.
    virtual unsigned int NeedsTranslation() const;
    // Into the buffer (always terminated when size > 0); 1, or 0 after reporting a failed
    // conversion (the buffer then holds "<failed translation - unknown value>").
    int OSToDBCharset(char* buffer, size_t size, const char* text);
    int DBToOSCharset(char* buffer, size_t size, const char* text);
    // A new converted copy (null for a null text or when memory is short): from new[] when
    // flags is nonzero, else from ut_alloc.
    char* OSToDBCharsetAlloc(const char* text, unsigned int flags);
    virtual char* DBToOSCharsetAlloc(const char* text, unsigned int flags);
    // Makes the missing form when exactly one is present (a ut_alloc copy).
    void TranslateAString(char** db_form, char** os_form);
    // The converted text in the buffer, or the text itself when nothing needs converting.
    const char* DBToOSNoCopy(char* buffer, size_t size, const char* text);

  private:
    // *length (when given) receives the bytes written, without the terminator.
    int convert(bool to_db, char* buffer, size_t size, const char* text, size_t* length = nullptr);
    char* convert_alloc(const char* text, unsigned flags, bool to_db);
    static bool converts(const CharsetConverter* c);
    bool converts_now(bool to_db);

    std::atomic<const CharsetInfo*> db_charset_{nullptr};
    std::atomic<const CharsetInfo*> os_charset_{nullptr};
    CharsetConverter* to_db_ = nullptr;
    CharsetConverter* to_os_ = nullptr;
    mutable std::mutex lock_;
};

// One text in both forms while a caller uses it. Made from a database text (direction 1) or an
// operating-system text (direction 0); the made form is a copy only when conversion was needed,
// and only the copy is freed with the object.
class TransString {
  public:
    // A database text; translate: make its operating-system form.
    TransString(const char* text, bool translate);
    // An operating-system text and its database form.
    static TransString FromOS(const char* text);
    ~TransString();
    TransString(TransString&& other) noexcept;
    TransString(const TransString&) = delete;
    TransString& operator=(const TransString&) = delete;
    TransString& operator=(TransString&&) = delete;

    const char* str() const { return os_; }  // the operating-system form
    const char* db() const { return db_; }
    const char* os() const { return os_; }
    unsigned direction() const { return direction_; }

  private:
    TransString() = default;
    const char* db_ = nullptr;
    const char* os_ = nullptr;
    unsigned direction_ = 1;
};
