// The ICU shim: a separate library (libicushim17_r.so, or libicushim17.so without the threaded
// runtime) that offers ICU's converter, collator, property and iterator calls under their ICU
// 3.4 names and ten calls of its own. The library never links ICU: UTICU finds the shim through
// the product-file search (never in the current directory), loads it once and resolves every
// entry point; where one is missing a failing replacement stands in, so callers never test
// for absence. The table is filled at construction and only read afterwards (thread-safe to
// read); the shim's calls work on objects that belong to their caller.
#pragma once
#include <cstddef>
#include <cstdint>

// ICU's types as the shim's interface carries them, in a namespace of their own so that code
// which includes ICU's headers as well (benchmarks) sees no clash. Status values are ICU's.
namespace kxicu {

typedef int32_t UErrorCode;
typedef int8_t UBool;
typedef uint16_t UChar;
typedef int32_t UChar32;
struct UConverter;
struct UCollator;

enum : int32_t {
    U_ZERO_ERROR = 0,
    U_ILLEGAL_ARGUMENT_ERROR = 1,
    U_MISSING_RESOURCE_ERROR = 2,
    U_INDEX_OUTOFBOUNDS_ERROR = 8,
    U_INVALID_CHAR_FOUND = 10,
    U_TRUNCATED_CHAR_FOUND = 11,
    U_ILLEGAL_CHAR_FOUND = 12,
    U_INVALID_TABLE_FORMAT = 13,
    U_INVALID_TABLE_FILE = 14,
    U_BUFFER_OVERFLOW_ERROR = 15,
    U_USING_FALLBACK_WARNING = -128,
    U_USING_DEFAULT_WARNING = -127,
};
inline bool icu_failure(UErrorCode e) {
    return e > U_ZERO_ERROR;
}

// Callback reasons of the converters.
enum : int32_t { UCNV_UNASSIGNED = 0, UCNV_ILLEGAL = 1, UCNV_IRREGULAR = 2, UCNV_RESET = 3, UCNV_CLOSE = 4 };

// Collator attributes and values.
enum : int32_t {
    UCOL_FRENCH_COLLATION = 0,
    UCOL_ALTERNATE_HANDLING = 1,
    UCOL_CASE_FIRST = 2,
    UCOL_CASE_LEVEL = 3,
    UCOL_PRIMARY = 0,
    UCOL_SECONDARY = 1,
    UCOL_TERTIARY = 2,
    UCOL_QUATERNARY = 3,
    UCOL_ON = 17,
    UCOL_SHIFTED = 20,
    UCOL_NON_IGNORABLE = 21,
    UCOL_LOWER_FIRST = 24,
    UCOL_UPPER_FIRST = 25,
};
constexpr int32_t UCHAR_NUMERIC_TYPE = 0x1009;
constexpr int32_t U_NT_DECIMAL = 1;

// ICU's character iterator, owned by the caller: ICU's record fits in it, its context first.
// After use the caller calls the release function that starts the object the context points to.
struct alignas(8) UCharIterator {
    const void* context;
    unsigned char rest[184];
};
typedef void (*an_icu_iterator_release)(UCharIterator* iterator);

typedef void (*UConverterToUCallback)(const void* context, void* args, const char* code_units, int32_t length,
                                      int32_t reason, UErrorCode* status);
typedef void (*UConverterFromUCallback)(const void* context, void* args, const UChar* code_units,
                                        int32_t length, UChar32 code_point, int32_t reason,
                                        UErrorCode* status);
// Hands the text's bytes so far (from its start) and how many there are; more with each call.
typedef const char* (*an_icu_fill_fn)(void* context, int32_t needed, int32_t* length);
// The case-mapping streams: bytes delivered into buffer (0 at the end); bytes accepted.
typedef int32_t (*an_icu_input_fn)(void* buffer, int32_t size, void* context);
typedef int32_t (*an_icu_output_fn)(const void* bytes, int32_t count, void* context);

}  // namespace kxicu

class UTICU {
  public:
    // Finds and loads the shim, then resolves every entry point.
    UTICU();
    ~UTICU();
    // A table of failing replacements only, for collations made without a locale.
    static const UTICU* none();
    UTICU(const UTICU&) = delete;
    UTICU& operator=(const UTICU&) = delete;

    bool loaded() const { return _handle != nullptr; }
    // The shim was loaded but lacks an entry point.
    bool version_mismatch() const { return _version_mismatch != 0; }
    // The file name for this process: the threaded one when the threaded runtime is in use.
    static const char* library_name();

    // The entry points, in table order.
    kxicu::UConverter* (*ucnv_open)(const char* name, kxicu::UErrorCode* status);
    void (*ucnv_resetToUnicode)(kxicu::UConverter* cnv);
    void (*ucnv_resetFromUnicode)(kxicu::UConverter* cnv);
    void (*ucnv_close)(kxicu::UConverter* cnv);
    void (*ucnv_toUnicode)(kxicu::UConverter* cnv, kxicu::UChar** target, const kxicu::UChar* target_limit,
                           const char** source, const char* source_limit, int32_t* offsets,
                           kxicu::UBool flush, kxicu::UErrorCode* status);
    void (*ucnv_fromUnicode)(kxicu::UConverter* cnv, char** target, const char* target_limit,
                             const kxicu::UChar** source, const kxicu::UChar* source_limit, int32_t* offsets,
                             kxicu::UBool flush, kxicu::UErrorCode* status);
    void (*ucnv_setFallback)(kxicu::UConverter* cnv, kxicu::UBool on);
    kxicu::UCollator* (*ucol_open)(const char* locale, kxicu::UErrorCode* status);
    void (*ucol_close)(kxicu::UCollator* coll);
    void (*ucol_setAttribute)(kxicu::UCollator* coll, int32_t attribute, int32_t value,
                              kxicu::UErrorCode* status);
    void (*ucol_setStrength)(kxicu::UCollator* coll, int32_t strength);
    int32_t (*ucol_getSortKeyPrefix)(const kxicu::UCollator* coll, const kxicu::UChar* text, int32_t length,
                                     uint8_t* out, int32_t size, kxicu::UBool complete,
                                     kxicu::UErrorCode* status);
    int32_t (*ucol_getSortKeyPrefixSBCS)(const kxicu::UCollator* coll, const char* text, int32_t length,
                                         uint8_t* out, int32_t size, const kxicu::UChar* map,
                                         kxicu::UBool complete, kxicu::UErrorCode* status);
    int32_t (*ucol_getSortKeyPrefixUTF8)(const kxicu::UCollator* coll, const char* text, int32_t length,
                                         uint8_t* out, int32_t size, kxicu::UBool complete,
                                         kxicu::UErrorCode* status);
    kxicu::UBool (*u_isUAlphabetic)(kxicu::UChar32 c);
    int32_t (*u_getIntPropertyValue)(kxicu::UChar32 c, int32_t which);
    kxicu::UBool (*u_isWhitespace)(kxicu::UChar32 c);
    void (*uiter_setUTF8)(kxicu::UCharIterator* iter, const char* text, int32_t length);
    int32_t (*ucol_strcoll)(const kxicu::UCollator* coll, const kxicu::UChar* a, int32_t la,
                            const kxicu::UChar* b, int32_t lb);
    int32_t (*ucol_strcoll_sbcs)(const kxicu::UCollator* coll, const kxicu::UChar* map, const char* a,
                                 int32_t la, const char* b, int32_t lb);
    int32_t (*ucol_strcollIter)(const kxicu::UCollator* coll, kxicu::UCharIterator* a,
                                kxicu::UCharIterator* b, kxicu::UErrorCode* status);
    int32_t (*OTY_strToUpper)(kxicu::an_icu_output_fn out, void* out_context, kxicu::an_icu_input_fn in,
                              void* in_context, const char* locale, kxicu::UErrorCode* status);
    int32_t (*OTY_strToLower)(kxicu::an_icu_output_fn out, void* out_context, kxicu::an_icu_input_fn in,
                              void* in_context, const char* locale, kxicu::UErrorCode* status);
    int32_t (*u_strToLower)(kxicu::UChar* dest, int32_t capacity, const kxicu::UChar* src, int32_t length,
                            const char* locale, kxicu::UErrorCode* status);
    int32_t (*u_strToUpper)(kxicu::UChar* dest, int32_t capacity, const kxicu::UChar* src, int32_t length,
                            const char* locale, kxicu::UErrorCode* status);
    int32_t (*uloc_canonicalize)(const char* locale, char* name, int32_t capacity, kxicu::UErrorCode* status);
    int32_t (*OTYGetICUDataset)();
    void (*ucnv_setFromUCallBack)(kxicu::UConverter* cnv, kxicu::UConverterFromUCallback action,
                                  const void* context, kxicu::UConverterFromUCallback* old_action,
                                  const void** old_context, kxicu::UErrorCode* status);
    void (*ucnv_setToUCallBack)(kxicu::UConverter* cnv, kxicu::UConverterToUCallback action,
                                const void* context, kxicu::UConverterToUCallback* old_action,
                                const void** old_context, kxicu::UErrorCode* status);
    kxicu::UBool (*u_isUWhiteSpace)(kxicu::UChar32 c);
    kxicu::UCollator* (*OTY_ucol_open)(const char* locale, kxicu::UErrorCode* status,
                                       kxicu::UErrorCode* second_status);
    void (*uiter_setFragmentedSBCS)(kxicu::UCharIterator* iter, const char* initial, int32_t initial_length,
                                    int32_t total_length, kxicu::an_icu_fill_fn fill, void* context,
                                    const kxicu::UChar* map);
    void (*uiter_setFragmentedUTF8Simple)(kxicu::UCharIterator* iter, const char* initial,
                                          int32_t initial_length, int32_t total_length,
                                          kxicu::an_icu_fill_fn fill, void* context);

    uint32_t _version_mismatch = 0;
    void* _handle = nullptr;

  private:
    struct NoLibrary {};
    explicit UTICU(NoLibrary);
    void resolve();
    template <class F>
    void load_symbol(F& slot, const char* name, F replacement);
};

// Names of the entry points in table order (33).
extern const char* const kICUShimEntryPoints[];
constexpr size_t kICUShimEntryCount = 33;
