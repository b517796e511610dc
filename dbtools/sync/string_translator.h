// Conversion of texts read from a database into the operating system's character set, as the
// synchronization client provides it once it knows the database's set. Until then the translator
// is the identity: texts are shown as they are. The process-wide translator is replaced only
// while no tool runs; its use is thread-safe.
#pragma once

class SyncStringTranslator {
  public:
    virtual ~SyncStringTranslator() = default;
    // The process-wide translator (never null: the identity until one is installed).
    static SyncStringTranslator* GetTranslator();
    // Installs a translator (null restores the identity); the caller keeps it alive meanwhile.
    static void SetTranslator(SyncStringTranslator* translator);
    // 1 when the database's and the operating system's character sets differ.
    virtual unsigned int NeedsTranslation() const { return 0; }
    // A new copy (ut_alloc) of text converted from the database's set; null when memory is short.
    virtual char* DBToOSCharsetAlloc(const char* text, unsigned int flags);
};

// A text and its converted copy; the copy is freed with the object when it is not the text.
class TransString {
  public:
    TransString(const char* text, bool translate);
    ~TransString();
    TransString(const TransString&) = delete;
    TransString& operator=(const TransString&) = delete;
    const char* str() const { return converted_ ? converted_ : text_; }

  private:
    const char* text_;
    char* converted_ = nullptr;
};
