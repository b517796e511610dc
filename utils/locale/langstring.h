// The message source: message numbers turned into formatted text in the caller's character set.
//
// UTLangStringBase asks up to four language resource files in turn, converts the text found from
// the file's character set into the client character set, and formats it with numbered, typed
// placeholders. UTLangString owns its four files and opens them for a language; OSLangString is
// the process-wide source every tool uses (started by UTLangString::Init, ended by Fini).
//
// Placeholders: "%1" or "%1!s!" the first argument as text, "%2!d!" the second as a signed
// 32-bit number; also !c! (a byte), !u!, !ld!, !lu! (32-bit), !lld!, !llu! (64-bit), !2x!, !4x!,
// !8x! (low bits of a 32-bit value as 2, 4 or 8 hexadecimal digits), !16x! (64-bit), !at! (text,
// never converted). "%%" is "%". Numbers are one digit, 1 to 9; a number the template does not use
// still takes its argument. Output is cut to the buffer (always terminated when size >= 1) and
// the formatting calls return the length written.
//
// Texts may be fetched and formatted from any thread: files are read-only mappings and every
// conversion runs under the source's mutex. Init, Fini, SetResFiles, AppendResFile and reset
// take no lock: they run while the library starts and ends.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "osthreads.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/langres.h"
#include "utils/ut_errorcode.h"

struct CharsetInfo;
struct LanguageInfo;
class UTLocale;

// Results of UTLangString::Init (Init itself returns 1, 2, 3 or 5).
enum ls_init_return {
    LS_INIT_LOAD_ERROR = 0,
    LS_INIT_VERSION_MISMATCH = 1,
    LS_INIT_SUCCESS = 2,
    LS_INIT_NOT_FOUND = 3,
    LS_INIT_SQLLOCALE_PARSE_ERROR = 4,
    LS_INIT_PRODUCT_NOT_FOUND = 5,
    LS_INIT_PRODUCT_LOAD_ERROR = 6,
};

class UTLangStringBase {
  public:
    explicit UTLangStringBase(UTLocale& locale);
    virtual ~UTLangStringBase();
    UTLangStringBase(const UTLangStringBase&) = delete;
    UTLangStringBase& operator=(const UTLangStringBase&) = delete;

    // Lists the first min(count, 4) files (none for count <= 0), then reset().
    void SetResFiles(UTResFile** files, int count);
    // 1 and reset() while fewer than four files are listed; else 0.
    int AppendResFile(UTResFile* file);
    // Recomputes the character sets and converters from the listed files and the client set.
    void reset();

    // The text of the number in the client character set; its length in bytes, 0 when no listed
    // file holds it (the buffer is then emptied when the text would have been converted).
    size_t GetString(unsigned id, char* buffer, size_t size);
    // The text of the number formatted with the arguments; a missing number empties the buffer
    // (two zero bytes when size allows, for two-byte clients) and gives 0.
    size_t VFormatMiscLangStr(unsigned id, char* buffer, size_t size, va_list args);
    size_t FormatMiscLangStr(unsigned id, char* buffer, size_t size, ...);
    // Text arguments from an array (number k takes args[k - 1]) or from a packed run of
    // terminated texts (an SQL error's parameters).
    size_t ArrayFormatMiscLangStr(unsigned id, char* buffer, size_t size, const char* const* args);
    size_t SQLFormatMiscLangStr(unsigned id, char* buffer, size_t size, const char* packed, size_t length);

    // Message number of an operating-system error number (5039 for the unlisted ones).
    static unsigned GetStrerrorStringID(int err);
    // True when the number has a text of its own (not the unlisted ones' "Operating system error N").
    static bool HasStrerrorText(int err);
    // The text of the error number, formatted with it; returns buffer.
    char* Strerror(int err, char* buffer, size_t size);
    // Kind 0: the errno text; kind 1: the message of the database-file open error formatted
    // with the remaining arguments (the errno form of the code when it has none); other kinds
    // empty the buffer and give 0.
    size_t VFormatErrorMessage(const UTErrorCode& e, char* buffer, size_t size, va_list args);
    size_t FormatErrorMessage(const UTErrorCode& e, char* buffer, size_t size, ...);
    // The text of a conversion result code (1 to 6), formatted with the code.
    size_t GetOTYConvRetString(int code, char* buffer, size_t size);
    // The path of the first open listed file's language (base file name); 1, else 0.
    int GetResourcePath(char* buffer, size_t size);
    // English text of a failed Init with the names of the files looked for; returns buffer.
    static char* GetInitErrorStr(ls_init_return code, char* buffer, size_t size, const char* language,
                                 unsigned flags);

    // ---- Formatter (no state; the table of one call lives on its stack) ----
    // Narrow form. A text argument is converted when a converter that is not an identity is
    // given, under the lock when one is given.
    static size_t VFormatMiscStr(char* buffer, size_t size, const char* format, va_list args,
                                 CharsetConverter* converter, a_ut_safe_pthread_mutex_t* lock);
    static size_t FormatMiscStr(char* buffer, size_t size, const char* format, ...);
    // Every used placeholder takes the text of its entry (null array or entry: "???").
    static size_t ArrayFormatMiscStr(char* buffer, size_t size, const char* format, const char* const* args,
                                     CharsetConverter* converter, a_ut_safe_pthread_mutex_t* lock);
    // The packed run is cut into at most ten texts; placeholders without one get "???".
    static size_t SQLFormatMiscStr(char* buffer, size_t size, const char* format, const char* packed,
                                   size_t length, CharsetConverter* converter,
                                   a_ut_safe_pthread_mutex_t* lock);
    // Wide form over 16-bit units (native order); size in bytes. Text arguments without a
    // converting converter are read as UTF-8 where they are valid UTF-8, else byte by byte.
    static size_t VFormatMiscStr(uint16_t* buffer, size_t size, const uint16_t* format, va_list args,
                                 CharsetConverter* converter, a_ut_safe_pthread_mutex_t* lock);
    // Narrow form that also tells the length the whole result needs (without terminator), for
    // callers that grow their buffer until it fits. No converter.
    static size_t VFormatMiscStrMeasured(char* buffer, size_t size, const char* format, va_list args,
                                         size_t* full_length);

    const CharsetInfo* resource_charset() const { return _resource_charset; }
    const CharsetInfo* client_charset() const { return _client_charset; }
    const LanguageInfo* language() const { return _language; }
    int file_count() const { return _count; }

  protected:
    size_t do_get_string(unsigned id, char* buffer, size_t size);

    UTLocale& _locale;
    CharsetConverter _message_converter;   // resource set -> client set
    CharsetConverter _argument_converter;  // argument set -> client set
    int _count = 0;
    UTResFile* _files[4] = {};
    const CharsetInfo* _resource_charset = nullptr;
    const CharsetInfo* _client_charset = nullptr;
    const CharsetInfo* _argument_charset = nullptr;  // nothing sets it: arguments placed as they are
    const LanguageInfo* _language = nullptr;
    a_ut_safe_pthread_mutex_t _mutex = nullptr;  // guards both converters

  private:
    // The text of message `id` into format[format_size]: false, with the caller's buffer emptied,
    // when there is no buffer or no such message.
    bool format_text(unsigned id, char* buffer, size_t size, char* format, size_t format_size);
    CharsetConverter* argument_converter() { return _argument_charset ? &_argument_converter : nullptr; }
};

class UTLangString : public UTLangStringBase {
  public:
    explicit UTLangString(UTLocale& locale);
    ~UTLangString() override;

    // Opens the resource files: the language's and English's product files (with flags), then
    // their base files. Returns an ls_init_return; 2 also when already initialised (no change).
    // A null language keeps the one recorded, else the operating system's; a null client set
    // means the operating system's.
    int Init(const char* language, const CharsetInfo* client, unsigned flags);
    void Fini();
    bool initialised() const { return _initialised != 0; }

    // True for versions 1 to 169.
    static bool version_mismatch(unsigned version);
    // 2 when the file opened with an accepted version; 1 for a refused version (file closed);
    // 5 (flags set) or 3 when it could not be opened.
    static int OpenAndCheck(UTResFile& file, const LanguageInfo* lang, unsigned flags);
    int do_open(UTResFile& file, const LanguageInfo* lang, unsigned flags);

  private:
    uint32_t _initialised = 0;
    UTTYResFile _base_lang;
    UTTYResFile _base_english;
    UTTYResFile _product_lang;
    UTTYResFile _product_english;
};

// The process-wide message source.
extern UTLangString OSLangString;
