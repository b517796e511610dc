/*
 * Turns message numbers into text for a client: a lookup walks the listed resource files in order,
 * the text found is converted from the file's character set to the client's, and the formatter
 * then fills in its placeholders. The base class holds the file list, the two converters and the
 * mutex around them, and reset() derives the converters from the list and the client set.
 * UTLangString owns the files; its Init opens and lists them in order of preference, and Fini
 * closes them and empties the list. Errno and database-open errors are mapped to message numbers
 * and take the same path, while the texts for a failed Init are compiled in because no file may be
 * open then.
 */
#include "utils/locale/langstring.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/os_chartable.h"
#include "utils/text/ut_msgsource.h"
#include "utils/text/ut_str.h"
#include "utils/ut_dbinit_error.h"
#include "utils/ut_mutex.h"

namespace {

// Pairs an operating-system error number with the number of its message in the resource files.
struct a_errno_message {
    int err;
    unsigned id;
};
// Searched from the top with the first match winning, so a number entered twice would keep its
// earlier message. No entry may use 5039, which HasStrerrorText reads as "not listed".
const a_errno_message kErrnoMessages[] = {
    {0, 5017},
    {2, 5031},
    {5, 5026},
    {7, 5018},
    {8, 5032},
    {9, 5020},
    {11, 18086},
    {12, 5033},
    {13, 5019},
    {16, 5021},
    {17, 5024},
    {18, 5038},
    {19, 5030},
    {20, 5035},
    {21, 5027},
    {22, 5025},
    {23, 5029},
    {24, 5028},
    {28, 5034},
    {30, 5037},
    {33, 5023},
    {34, 5036},
    {35, 5022},
    {36, 18185},
    // Texts of their own for the errors files and connections meet beyond the table above.
    {EPERM, 29904},
    {EINTR, 29905},
    {ENXIO, 29906},
    {EFAULT, 29907},
    {ETXTBSY, 29908},
    {EFBIG, 29909},
    {ESPIPE, 29910},
    {EMLINK, 29911},
    {EPIPE, 29912},
    {ENOSYS, 29913},
    {ENOTEMPTY, 29914},
    {ELOOP, 29915},
    {EADDRINUSE, 29916},
    {EADDRNOTAVAIL, 29917},
    {ENETUNREACH, 29918},
    {ECONNABORTED, 29919},
    {ECONNRESET, 29920},
    {ETIMEDOUT, 29921},
    {ECONNREFUSED, 29922},
    {EHOSTUNREACH, 29923},
    {EDQUOT, 29924},
};
constexpr unsigned kUnknownErrnoMessage = 5039;

// Texts of a failed Init, by code; %1 receives the names of the files looked for.
const char* const InitError_EN[] = {
    "An error occurred loading the language resource file (%1).",
    "Language resource file (%1) version mismatch.",
    nullptr,
    "Cannot find the language resource file (%1).",
    "An error occurred parsing the SQLLOCALE environment variable.",
    "Cannot find the language resource file (%1).",
    "An error occurred loading the language resource file (%1).",
};
// Each texts array needs an entry for every code from 0 to 6, since GetInitErrorStr indexes it
// directly; a null entry yields an empty message.
struct an_error_map {
    const char* label;
    const char* const* texts;
};
const an_error_map ErrorMapTableMap[] = {{"en", InitError_EN}};

// Callers compare this pointer with the chosen language to decide whether English needs a second
// file of its own.
const LanguageInfo* english() {
    return UTLocale::GetLanguageInfoFromLabel("en");
}

// Empties a buffer for a client of either unit width.
void empty_buffer(char* buffer, size_t size) {
    if (size > 0) buffer[0] = '\0';
    if (size > 1) buffer[1] = '\0';
}

}  // namespace

// ---- UTLangStringBase ------------------------------------------------------------------------

namespace {

// Plain functions that forward to the members, so that the layers below can call the source
// through a table of function pointers.
size_t seam_get_string(UTLangStringBase& source, unsigned id, char* buffer, size_t size) {
    return source.GetString(id, buffer, size);
}
size_t seam_vformat(UTLangStringBase& source, unsigned id, char* buffer, size_t size, va_list args) {
    return source.VFormatMiscLangStr(id, buffer, size, args);
}
// What dates and configuration reach through utils/text/ut_msgsource.h.
const UTMessageSourceFunctions kMessageSource = {seam_get_string, seam_vformat};

}  // namespace

// The mutex is set up before the source is registered, because a lookup that converts takes it. No
// file is listed yet, so lookups find nothing until some are added.
UTLangStringBase::UTLangStringBase(UTLocale& locale)
    : _locale(locale),
      _message_converter(&locale, nullptr, nullptr),
      _argument_converter(&locale, nullptr, nullptr) {
    ut_safe_pthread_mutex_init(&_mutex, nullptr);
    ut_msgsource_set(&kMessageSource);  // a source exists: the layers below may ask it
}

// Files are left alone here: the base class only points at them and never closes them.
UTLangStringBase::~UTLangStringBase() {
    ut_safe_pthread_mutex_destroy(&_mutex);
    _message_converter.close();
    _argument_converter.close();
}

// A null array counts as no files, and slots past the count are nulled. Null entries within the
// count are kept and skipped by the lookups.
void UTLangStringBase::SetResFiles(UTResFile** files, int count) {
    if (count < 0 || !files) count = 0;
    if (count > 4) count = 4;
    for (int i = 0; i < 4; ++i) _files[i] = i < count ? files[i] : nullptr;
    _count = count;
    reset();
}

// The place in the list is the priority: earlier files answer first, and the first open one sets
// the character set and language for all.
int UTLangStringBase::AppendResFile(UTResFile* file) {
    if (_count >= 4) return 0;
    _files[_count++] = file;
    reset();
    return 1;
}

// Must run after any change to the file list or the client set, or texts would be converted with
// stale settings.
void UTLangStringBase::reset() {
    _argument_converter.SetEncodings(_client_charset, _argument_charset);
    UTResFile* first = nullptr;
    for (int i = 0; i < _count && !first; ++i)
        if (_files[i] && _files[i]->is_open()) first = _files[i];
    if (!first) {
        _resource_charset = nullptr;
        _language = nullptr;
        _message_converter.SetEncodings(_client_charset, nullptr);
        return;
    }
    _resource_charset = first->charset();
    _language = first->language();
    if (first->UTF16Supported()) {
        // When client and file share a character set the bytes can be passed on directly, so the
        // detour through UTF-16 is skipped.
        if (_client_charset == _resource_charset) {
            _message_converter.SetEncodings(_client_charset, _resource_charset);
            return;
        }
        const CharsetInfo* utf16 = _locale.utf16le();
        // The recorded set becomes UTF-16 only once the converter accepts it, because
        // do_get_string picks the read method from that record. On refusal, control falls through
        // to the file's own set.
        if (_message_converter.SetEncodings(_client_charset, utf16)) {
            _resource_charset = utf16;
            return;
        }
    }
    _message_converter.SetEncodings(_client_charset, _resource_charset);
}

// The first file returning a non-zero length wins, so an empty text counts as missing and the next
// file is asked. In UTF-16 mode a 768-byte buffer is offered as 384 units, and a result of 5 units
// is reported as 10 bytes.
size_t UTLangStringBase::do_get_string(unsigned id, char* buffer, size_t size) {
    bool utf16 = _resource_charset && _resource_charset->id() == CSID_UTF16LE;
    for (int i = 0; i < _count; ++i) {
        UTResFile* f = _files[i];
        if (!f || !f->is_open()) continue;
        // The UTF-16 form counts 16-bit units, this buffer bytes.
        size_t n = utf16 ? 2 * f->GetStringUTF16(id, reinterpret_cast<unsigned short*>(buffer), size / 2)
                         : f->GetString(id, buffer, size);
        if (n != 0) return n;
    }
    return 0;
}

size_t UTLangStringBase::GetString(unsigned id, char* buffer, size_t size) {
    if (_message_converter.is_identity()) {
        if (!_client_charset || _client_charset->_unit_width != 2) return do_get_string(id, buffer, size);
        // Bytes passed as they are to a two-byte client (a file naming no character set, or the
        // client's own): the file ends them with one zero byte, the client reads 16-bit units.
        // Three zero bytes end them in a whole unit whatever the length.
        if (size < 3) {
            empty_buffer(buffer, size);
            return 0;
        }
        // Holding back two bytes leaves room for the three zeros: with size 10 the file gets 8
        // bytes, the text takes at most 7, and the zeros land at 7, 8 and 9.
        size_t n = do_get_string(id, buffer, size - 2);
        if (n != 0) memset(buffer + n, 0, 3);
        return n;
    }
    if (size == 0) return 0;
    // Holds the text before conversion, so the file is offered 768 bytes whatever the caller's
    // size. It is aligned because do_get_string may fill it as 16-bit units.
    alignas(uint16_t) char raw[768];
    size_t n = do_get_string(id, raw, sizeof raw);
    unsigned width = _message_converter.target_unit_width();
    if (n == 0) {
        // Emptied in the client's unit width, as far as the buffer holds.
        for (size_t i = 0; i < width && i < size; ++i) buffer[i] = '\0';
        return 0;
    }
    size_t written = 0;
    {
        // Only the conversion is locked; the file was read before this point.
        UTMutexGuard lock(_mutex);
        _message_converter.ConvertNullTerm(reinterpret_cast<unsigned char*>(buffer), size, &written,
                                           reinterpret_cast<const unsigned char*>(raw), n);
    }
    return written;
}

bool UTLangStringBase::format_text(unsigned id, char* buffer, size_t size, char* format, size_t format_size) {
    if (!buffer || size == 0) return false;
    if (GetString(id, format, format_size) != 0) return true;
    empty_buffer(buffer, size);
    return false;
}

// GetString has already converted the template to the client set, so the client's unit width
// decides which formatter runs. The narrow one returns bytes, the wide one units, which are
// doubled here.
size_t UTLangStringBase::VFormatMiscLangStr(unsigned id, char* buffer, size_t size, va_list args) {
    alignas(uint16_t) char format[512];
    if (!format_text(id, buffer, size, format, sizeof format)) return 0;
    CharsetConverter* argconv = argument_converter();
    if (!_client_charset || _client_charset->_unit_width != 2)
        return VFormatMiscStr(buffer, size, format, args, argconv, &_mutex);
    // Two-byte client: the template is UTF-16 text and the length is given in bytes.
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    const uint16_t* wide_format = reinterpret_cast<const uint16_t*>(format);
    if (reinterpret_cast<uintptr_t>(buffer) % alignof(uint16_t) == 0) {
        return 2 *
               VFormatMiscStr(reinterpret_cast<uint16_t*>(buffer), size, wide_format, args, argconv, &_mutex);
    }
    // Caps the result at 2048 bytes, terminator included, even when the caller's buffer is larger.
    uint16_t aligned[1024];  // the caller's buffer is not aligned for 16-bit units
    size_t units = VFormatMiscStr(aligned, size < sizeof aligned ? size : sizeof aligned, wide_format, args,
                                  argconv, &_mutex);
    // The extra unit is the terminator, which the returned length leaves out.
    memcpy(buffer, aligned, (units + 1) * 2);
    return 2 * units;
}

size_t UTLangStringBase::FormatMiscLangStr(unsigned id, char* buffer, size_t size, ...) {
    va_list args;
    va_start(args, size);
    size_t n = VFormatMiscLangStr(id, buffer, size, args);
    va_end(args);
    return n;
}

size_t UTLangStringBase::ArrayFormatMiscLangStr(unsigned id, char* buffer, size_t size,
                                                const char* const* args) {
    char format[256];
    if (!format_text(id, buffer, size, format, sizeof format)) return 0;
    return ArrayFormatMiscStr(buffer, size, format, args, argument_converter(), &_mutex);
}

size_t UTLangStringBase::SQLFormatMiscLangStr(unsigned id, char* buffer, size_t size, const char* packed,
                                              size_t length) {
    char format[256];
    if (!format_text(id, buffer, size, format, sizeof format)) return 0;
    return SQLFormatMiscStr(buffer, size, format, packed, length, argument_converter(), &_mutex);
}

// For example 2 gives 5031, EPIPE gives 29912, and a number outside the table gives 5039.
unsigned UTLangStringBase::GetStrerrorStringID(int err) {
    for (const a_errno_message& m : kErrnoMessages)
        if (m.err == err) return m.id;
    return kUnknownErrnoMessage;
}

bool UTLangStringBase::HasStrerrorText(int err) {
    return GetStrerrorStringID(err) != kUnknownErrnoMessage;
}

char* UTLangStringBase::Strerror(int err, char* buffer, size_t size) {
    FormatMiscLangStr(GetStrerrorStringID(err), buffer, size, err);
    return buffer;
}

// The caller's arguments are used only when a database-open code maps to a message; the errno
// forms are formatted with the code alone.
size_t UTLangStringBase::VFormatErrorMessage(const UTErrorCode& e, char* buffer, size_t size, va_list args) {
    if (e.kind == UT_ERROR_KIND_ERRNO)
        return FormatMiscLangStr(GetStrerrorStringID(e.code), buffer, size, e.code);
    if (e.kind == UT_ERROR_KIND_DBINIT) {
        unsigned id = 0;
        if (MapADBInitError(e.code, id)) return VFormatMiscLangStr(id, buffer, size, args);
        // A database-open code without a message of its own is looked up as if it were an errno
        // number.
        return FormatMiscLangStr(GetStrerrorStringID(e.code), buffer, size, e.code);
    }
    if (buffer && size != 0) buffer[0] = '\0';
    return 0;
}

size_t UTLangStringBase::FormatErrorMessage(const UTErrorCode& e, char* buffer, size_t size, ...) {
    va_list args;
    va_start(args, size);
    size_t n = VFormatErrorMessage(e, buffer, size, args);
    va_end(args);
    return n;
}

size_t UTLangStringBase::GetOTYConvRetString(int code, char* buffer, size_t size) {
    static const unsigned kIds[] = {13990, 13993, 14001, 14001, 13994, 14000};
    // The range test comes before the index: 1 gives 13990, 5 gives 13994, while 0 or 7 falls back
    // to 14001, which codes 3 and 4 also use.
    unsigned id = code >= 1 && code <= 6 ? kIds[code - 1] : 14001;
    return FormatMiscLangStr(id, buffer, size, code);
}

int UTLangStringBase::GetResourcePath(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    for (int i = 0; i < _count; ++i) {
        UTResFile* f = _files[i];
        if (!f || !f->is_open() || !f->language()) continue;
        if (f->find_resource_file(buffer, size, f->language()->_label, 0)) return 1;
    }
    // Cleared again so that failure leaves an empty string whatever the searches wrote.
    buffer[0] = '\0';
    return 0;
}

char* UTLangStringBase::GetInitErrorStr(ls_init_return code, char* buffer, size_t size, const char* language,
                                        unsigned flags) {
    if (!buffer || size == 0) return buffer;
    const LanguageInfo* lang =
        language ? UTLocale::GetLanguageInfoFromLabel(language) : UTLocale::FindOSLanguage(1);
    const LanguageInfo* en = english();
    // An unknown language falls back to English, both for the text and for the file name shown.
    if (!lang) lang = en;
    const char* const* texts = InitError_EN;
    for (const an_error_map& m : ErrorMapTableMap)
        if (strcmp(m.label, lang->_label) == 0) texts = m.texts;
    // The cast turns a negative code into a large number, so one comparison guards both ends of
    // the array. LS_INIT_SUCCESS selects the null entry and gives an empty text.
    const char* text = static_cast<unsigned>(code) <= 6 ? texts[code] : nullptr;
    if (!text) {
        buffer[0] = '\0';
        return buffer;
    }
    // A product failure names the product file even if the caller passed no flags.
    unsigned file_flags =
        (code == LS_INIT_PRODUCT_NOT_FOUND || code == LS_INIT_PRODUCT_LOAD_ERROR) ? 1 : flags;
    // Room for two names of up to 80 bytes each and the ", " between them.
    char names[2 * 80 + 2];
    UTTYResFile::GetResourceFileBaseName(names, 80, lang->_label, file_flags);
    // Init also tries the English file for any other language, so both names are reported.
    if (lang != en) {
        char other[80];
        UTTYResFile::GetResourceFileBaseName(other, sizeof other, en->_label, file_flags);
        ut_strcat(names, sizeof names, ", ");
        ut_strcat(names, sizeof names, other);
    }
    FormatMiscStr(buffer, size, text, names);
    return buffer;
}

// ---- UTLangString ----------------------------------------------------------------------------

UTLangString::UTLangString(UTLocale& locale) : UTLangStringBase(locale) {}

// The file members are destroyed before the base class part, so the list is emptied first to keep
// no pointers to them.
UTLangString::~UTLangString() {
    SetResFiles(nullptr, 0);
}

// Versions 0 and 170 upwards are accepted.
bool UTLangString::version_mismatch(unsigned version) {
    return version >= 1 && version <= 169;
}

int UTLangString::OpenAndCheck(UTResFile& file, const LanguageInfo* lang, unsigned flags) {
    if (!lang || !file.Open(lang->_label, flags))
        return flags ? LS_INIT_PRODUCT_NOT_FOUND : LS_INIT_NOT_FOUND;
    if (version_mismatch(file.GetVersion())) {
        file.Close();
        return LS_INIT_VERSION_MISMATCH;
    }
    return LS_INIT_SUCCESS;
}

// Only a file that opened with an accepted version enters the list, so the order of calls in Init
// becomes the lookup order.
int UTLangString::do_open(UTResFile& file, const LanguageInfo* lang, unsigned flags) {
    int code = OpenAndCheck(file, lang, flags);
    if (code == LS_INIT_SUCCESS) AppendResFile(&file);
    return code;
}

// Lookup order is product file, English product file, base file, English base file, so an English
// product text is preferred to a base text in the chosen language. Of each pair one file is
// enough.
int UTLangString::Init(const char* language, const CharsetInfo* client, unsigned flags) {
    if (_initialised) return LS_INIT_SUCCESS;
    LSCharFunctions.init();
    const LanguageInfo* en = english();
    // Read before any file is opened, since listing a file makes reset() overwrite _language.
    const LanguageInfo* lang = language ? UTLocale::GetLanguageInfoFromLabel(language) : _language;
    if (!lang) lang = _locale.os_language();
    if (!client) client = _locale.os_charset();
    bool is_english = lang == en;

    if (flags) {
        int product = do_open(_product_lang, lang, flags);
        int product_english = is_english ? product : do_open(_product_english, en, flags);
        // The code returned is that of the chosen language's file, even when the English one
        // failed for a different reason.
        if (product != LS_INIT_SUCCESS && (is_english || product_english != LS_INIT_SUCCESS)) {
            Fini();
            return product;
        }
    }
    int base = do_open(_base_lang, lang, 0);
    bool ok = base == LS_INIT_SUCCESS;
    if (!is_english && do_open(_base_english, en, 0) == LS_INIT_SUCCESS) ok = true;
    if (!ok) {
        // Also closes product files that did open, so a failed start leaves nothing listed and
        // Init can be tried again.
        Fini();
        return base;
    }
    // The files were listed while the previous client set was still in place, so the converters
    // must be rebuilt for the new one.
    _client_charset = client;
    reset();
    _initialised = 1;
    return LS_INIT_SUCCESS;
}

// Also called by Init after a failed start, when some of these files were never opened. Emptying
// the list runs reset(), which forgets the language and resource set but keeps the client set.
void UTLangString::Fini() {
    _product_lang.Close();
    _product_english.Close();
    _base_lang.Close();
    _base_english.Close();
    SetResFiles(nullptr, 0);
    _initialised = 0;
}

// Construction registers the message source but opens no files; that waits for Init. It keeps a
// reference to Locale, which must outlive it.
UTLangString OSLangString(Locale);
