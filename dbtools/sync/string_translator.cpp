/*
 * Turns texts between the database's character set and the operating system's, into a caller's
 * buffer, a new copy or a TransString pair. The buffer and copy calls end in convert, which picks
 * one of two one-way converters under lock_ and makes a plain copy when that converter is absent,
 * invalid or an identity. SetCharsets installs or removes both converters together. TransString
 * asks the translator current for its thread for the missing form, and borrows the source pointer
 * when no copy is made.
 */
#include "dbtools/sync/string_translator.h"

#include <atomic>
#include <cstring>
#include <new>

#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {
SyncStringTranslator g_translator;
// While non-null this wins over the run's translator and the process-wide one. The pointer is
// borrowed, so its owner must reset it before the object dies.
std::atomic<SyncStringTranslator*> g_replacement{nullptr};
const char kFailed[] = "<failed translation - unknown value>";
constexpr size_t kLocalBuffer = 1024;

SyncStringTranslator& current() {
    if (SyncStringTranslator* t = g_replacement.load()) return *t;
    if (SyncOutput* run = SyncOutput::GetOutputObj()) return run->translator();
    return g_translator;
}
}  // namespace

SyncStringTranslator::~SyncStringTranslator() {
    delete to_db_;
    delete to_os_;
}

SyncStringTranslator* SyncStringTranslator::GetTranslator() {
    return &current();
}

void SyncStringTranslator::SetTranslator(SyncStringTranslator* translator) {
    g_replacement.store(translator);
}

int SyncStringTranslator::SetDBCharset(const CharsetInfo* db_charset) {
    return current().SetCharsets(db_charset, Locale.os_charset());
}

int SyncStringTranslator::SetCharsets(const CharsetInfo* db_charset, const CharsetInfo* os_charset) {
    CharsetConverter* to_db = nullptr;
    CharsetConverter* to_os = nullptr;
    // With either set null no converter is made, yet the swap below still takes the old ones out,
    // so the translator goes back to plain copies and the result is 0.
    if (db_charset && os_charset) {
        to_db = new (std::nothrow) CharsetConverter(&Locale, db_charset, os_charset);
        to_os = new (std::nothrow) CharsetConverter(&Locale, os_charset, db_charset);
    }
    {
        // A conversion in progress finishes with the old converters before they go.
        std::lock_guard<std::mutex> guard(lock_);
        // The swap leaves the old converters in the locals, to be deleted after the lock is
        // released.
        std::swap(to_db_, to_db);
        std::swap(to_os_, to_os);
        db_charset_ = db_charset;
        os_charset_ = os_charset;
    }
    delete to_db;
    delete to_os;
    // The first guard ended with its block, so locking again cannot deadlock. An identity
    // converter may be valid too, so two equal sets can return 1 while nothing needs converting.
    std::lock_guard<std::mutex> guard(lock_);
    return to_db_ && to_os_ && to_db_->valid() && to_os_->valid() ? 1 : 0;
}

// For a member converter the caller holds lock_, or SetCharsets could delete it during the test.
bool SyncStringTranslator::converts(const CharsetConverter* c) {
    return c && c->valid() && !c->is_identity();
}

bool SyncStringTranslator::converts_now(bool to_db) {
    std::lock_guard<std::mutex> guard(lock_);
    return converts(to_db ? to_db_ : to_os_);
}

unsigned int SyncStringTranslator::NeedsTranslation() const {
    std::lock_guard<std::mutex> guard(lock_);
    return converts(to_db_) || converts(to_os_) ? 1 : 0;
}

int SyncStringTranslator::convert(bool to_db, char* buffer, size_t size, const char* text, size_t* length) {
    size_t ignored;
    size_t& written = length ? *length : ignored;
    written = 0;
    // A null text counts as success and gives an empty string with length 0.
    if (!text) {
        if (size) buffer[0] = 0;
        return 1;
    }
    const size_t text_length = strlen(text);
    const CharsetInfo* from = nullptr;
    const CharsetInfo* to = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        CharsetConverter* c = to_db ? to_db_ : to_os_;
        if (converts(c)) {
            const int status = c->ConvertNullTerm(reinterpret_cast<unsigned char*>(buffer), size, &written,
                                                  reinterpret_cast<const unsigned char*>(text), text_length);
            if (status < CONV_STEP_FAILED) return 1;
            // Both sets are read under the lock that guards their replacement, so the report names
            // the pair that really failed.
            from = to_db ? os_charset_.load() : db_charset_.load();
            to = to_db ? db_charset_.load() : os_charset_.load();
        } else {
            if (size) {
                // A text too long is cut to fit, so the length is measured from the buffer and not
                // taken from the source.
                ut_strncpy(buffer, size, text, text_length);
                written = strlen(buffer);
            }
            return 1;
        }
    }
    if (size) {
        ut_strncpy(buffer, size, kFailed, sizeof kFailed - 1);
        written = strlen(buffer);
    }
    SyncError::GeneralErrorMsg(29104, 1452, text, from ? from->primary_label() : "",
                               to ? to->primary_label() : "");
    return 0;
}

int SyncStringTranslator::OSToDBCharset(char* buffer, size_t size, const char* text) {
    return convert(true, buffer, size, text);
}

int SyncStringTranslator::DBToOSCharset(char* buffer, size_t size, const char* text) {
    return convert(false, buffer, size, text);
}

// Converts into work space sized for the worst case, then copies just the bytes used. The result
// of convert is not tested, so a failed conversion still returns a copy.
char* SyncStringTranslator::convert_alloc(const char* text, unsigned flags, bool to_db) {
    if (!text) return nullptr;
    const CharsetInfo* target = to_db ? db_charset_.load() : os_charset_.load();
    size_t per_char = converts_now(to_db) && target ? target->_max_bytes : 1;
    // Every source byte is counted as one character of the target's greatest width. For 400 bytes
    // and a width of 3 this gives 1201, more than the local buffer, so a heap block is used.
    size_t needed = strlen(text) * (per_char ? per_char : 1) + 1;
    char local[kLocalBuffer];
    char* work = needed <= sizeof local ? local : static_cast<char*>(ut_alloc(needed));
    if (!work) return nullptr;
    size_t length = 0;
    convert(to_db, work, needed, text, &length);
    // Counts the terminator, so memcpy carries it and an empty text still gets a one-byte block.
    ++length;
    char* copy = flags ? new (std::nothrow) char[length] : static_cast<char*>(ut_alloc(length));
    if (copy) memcpy(copy, work, length);
    if (work != local) ut_free(work);
    return copy;
}

char* SyncStringTranslator::OSToDBCharsetAlloc(const char* text, unsigned int flags) {
    return convert_alloc(text, flags, true);
}

char* SyncStringTranslator::DBToOSCharsetAlloc(const char* text, unsigned int flags) {
    return convert_alloc(text, flags, false);
}

void SyncStringTranslator::TranslateAString(char** db_form, char** os_form) {
    // The two null tests are equal when both forms are present or both are absent; either way
    // nothing is made or overwritten.
    if (!db_form || !os_form || (*db_form != nullptr) == (*os_form != nullptr)) return;
    if (*db_form)
        *os_form = DBToOSCharsetAlloc(*db_form, 0);
    else
        *db_form = OSToDBCharsetAlloc(*os_form, 0);
}

const char* SyncStringTranslator::DBToOSNoCopy(char* buffer, size_t size, const char* text) {
    if (!converts_now(false)) return text;
    DBToOSCharset(buffer, size, text);
    return buffer;
}

// os_ starts as the same pointer as db_, which the destructor reads as nothing made. The caller's
// text is not copied and must outlive the object.
TransString::TransString(const char* text, bool translate) : db_(text ? text : ""), os_(db_), direction_(1) {
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    if (translate && t->NeedsTranslation()) {
        char* made = t->DBToOSCharsetAlloc(db_, 0);
        if (made) os_ = made;
    }
}

TransString TransString::FromOS(const char* text) {
    TransString s;
    s.direction_ = 0;
    s.os_ = text ? text : "";
    s.db_ = s.os_;
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    if (t->NeedsTranslation()) {
        char* made = t->OSToDBCharsetAlloc(s.os_, 0);
        // When memory is short db_ stays on the source text, so neither form is null.
        if (made) s.db_ = made;
    }
    return s;
}

TransString::TransString(TransString&& other) noexcept
    : db_(other.db_), os_(other.os_), direction_(other.direction_) {
    // Without this both objects would free the same made copy.
    other.db_ = other.os_ = nullptr;
}

TransString::~TransString() {
    // Only the made form is ours.
    const char* made = direction_ ? os_ : db_;
    const char* source = direction_ ? db_ : os_;
    if (made && made != source) ut_free(const_cast<char*>(made));
}
