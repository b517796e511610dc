/*
 * Binds the ICU shim library at run time, so that the program can run whether or not the library
 * is there. Constructing a UTICU looks for the library and fills a table of function pointers: a
 * slot first receives a replacement that fails or does nothing, then the library's own entry point
 * if that is found. Callers can therefore call through a slot without testing it, and ask loaded()
 * or version_mismatch() when the difference matters. The name array and resolve() are tied
 * together by index alone.
 */
#include "utils/locale/conv/icu_shim.h"

#include <cstring>

#include "utils/os/dynlib.h"
#include "utils/os/prodfile.h"
#include "utils/os/sysinfo.h"

using namespace kxicu;

namespace {

// Failing replacements: each fails the way its ICU call would.
UConverter* no_ucnv_open(const char*, UErrorCode* s) {
    // The status pointer may be null here; the null result then is the only sign of failure.
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return nullptr;
}
// Shared by the two reset slots and the close slot. With no_ucnv_open in place there is no
// converter to reset or free.
void no_cnv(UConverter*) {}
// Moves neither the source nor the target position, so a caller that loops until the input is used
// up must test the status.
void no_convert_to(UConverter*, UChar**, const UChar*, const char**, const char*, int32_t*, UBool,
                   UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
}
void no_convert_from(UConverter*, char**, const char*, const UChar**, const UChar*, int32_t*, UBool,
                     UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
}
void no_fallback(UConverter*, UBool) {}
UCollator* no_ucol_open(const char*, UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return nullptr;
}
void no_ucol_close(UCollator*) {}
void no_set_attribute(UCollator*, int32_t, int32_t, UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
}
void no_set_strength(UCollator*, int32_t) {}
// Returns length 0 and leaves the key buffer untouched; the status is what tells this from an
// empty key.
int32_t no_key16(const UCollator*, const UChar*, int32_t, uint8_t*, int32_t, UBool, UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return 0;
}
int32_t no_key_sbcs(const UCollator*, const char*, int32_t, uint8_t*, int32_t, const UChar*, UBool,
                    UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return 0;
}
int32_t no_key_utf8(const UCollator*, const char*, int32_t, uint8_t*, int32_t, UBool, UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return 0;
}
// Serves the alphabetic and both whitespace slots. There is no status argument, so a caller cannot
// tell this 0 from a real "no".
UBool no_property(UChar32) {
    return 0;
}
int32_t no_int_property(UChar32, int32_t) {
    return 0;
}
// Leaves the iterator as the caller had it, so its fields hold nothing usable after this call.
void no_iter_utf8(UCharIterator*, const char*, int32_t) {}
// Answers "less" for any pair, equal strings included: a against b and b against a both give -1.
// It reports no status, so a caller that needs a real order has to check for ICU beforehand.
int32_t no_strcoll(const UCollator*, const UChar*, int32_t, const UChar*, int32_t) {
    return -1;
}
int32_t no_strcoll_sbcs(const UCollator*, const UChar*, const char*, int32_t, const char*, int32_t) {
    return -1;
}
int32_t no_strcoll_iter(const UCollator*, UCharIterator*, UCharIterator*, UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return -1;
}
int32_t no_case_stream(an_icu_output_fn, void*, an_icu_input_fn, void*, const char*, UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return 0;
}
int32_t no_str_case(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return 0;
}
int32_t no_canonicalize(const char*, char*, int32_t, UErrorCode* s) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return 0;
}
// UTLocale::ICUIsSupported asks for a dataset above 1, so 0 counts as no usable ICU.
int32_t no_dataset() {
    return 0;
}
// Writes neither the previous callback, nor its context, nor the status; a caller that saves the
// old callback to restore it later must initialise those variables itself.
void no_from_callback(UConverter*, UConverterFromUCallback, const void*, UConverterFromUCallback*,
                      const void**, UErrorCode*) {}
void no_to_callback(UConverter*, UConverterToUCallback, const void*, UConverterToUCallback*, const void**,
                    UErrorCode*) {}
// Sets the first status only; the second stays as the caller left it.
UCollator* no_oty_ucol_open(const char*, UErrorCode* s, UErrorCode*) {
    if (s != nullptr) *s = U_MISSING_RESOURCE_ERROR;
    return nullptr;
}
void no_iter_sbcs(UCharIterator*, const char*, int32_t, int32_t, an_icu_fill_fn, void*, const UChar*) {}
void no_iter_fragmented_utf8(UCharIterator*, const char*, int32_t, int32_t, an_icu_fill_fn, void*) {}

}  // namespace

// The position of a name is its contract with resolve(), which picks names by number. An entry
// inserted in the middle shifts the later indices there too; a name in the wrong place would bind
// a function under another one's signature without any compile error.
const char* const kICUShimEntryPoints[] = {
    "ucnv_open_3_4",
    "ucnv_resetToUnicode_3_4",
    "ucnv_resetFromUnicode_3_4",
    "ucnv_close_3_4",
    "ucnv_toUnicode_3_4",
    "ucnv_fromUnicode_3_4",
    "ucnv_setFallback_3_4",
    "ucol_open_3_4",
    "ucol_close_3_4",
    "ucol_setAttribute_3_4",
    "ucol_setStrength_3_4",
    "ucol_getSortKeyPrefix",
    "ucol_getSortKeyPrefixSBCS",
    "ucol_getSortKeyPrefixUTF8",
    "u_isUAlphabetic_3_4",
    "u_getIntPropertyValue_3_4",
    "u_isWhitespace_3_4",
    "uiter_setUTF8_3_4",
    "ucol_strcoll_3_4",
    "ucol_strcoll_sbcs",
    "ucol_strcollIter_3_4",
    "OTY_strToUpper",
    "OTY_strToLower",
    "u_strToLower_3_4",
    "u_strToUpper_3_4",
    "uloc_canonicalize_3_4",
    "OTYGetICUDataset",
    "ucnv_setFromUCallBack_3_4",
    "ucnv_setToUCallBack_3_4",
    "u_isUWhiteSpace_3_4",
    "OTY_ucol_open",
    "uiter_setFragmentedSBCS",
    "uiter_setFragmentedUTF8Simple",
};
// Catches a name added or dropped without changing the declared count, but not two names that
// changed places.
static_assert(sizeof kICUShimEntryPoints / sizeof kICUShimEntryPoints[0] == kICUShimEntryCount);

const char* UTICU::library_name() {
    return IsThreaded() ? "libicushim17_r.so" : "libicushim17.so";
}

// F is deduced from the slot and from the replacement, so a replacement with another signature
// does not compile. The type of the symbol found in the library rests on its name alone.
template <class F>
void UTICU::load_symbol(F& slot, const char* name, F replacement) {
    // Stored first, so that both early returns below leave a slot that can be called.
    slot = replacement;
    if (_handle == nullptr) return;
    F found = UTGetProcAddressAs<F>(_handle, name);
    if (found == nullptr) {
        // A library that lacks an entry stays in use: the flag is raised and the remaining names
        // are still looked up. With no library at all the flag stays down, because the return
        // above comes first.
        _version_mismatch = 1;
        return;
    }
    slot = found;
}

UTICU::UTICU() {
    // Must come before resolve(), which reads the handle. A null handle is no error here and
    // leaves the replacements in place.
    _handle = UTLoadQualifiedLibrary(library_name());
    resolve();
}

// Builds a table of replacements without searching for a library; resolve() relies on the handle
// being null.
UTICU::UTICU(NoLibrary) {
    resolve();
}

// Built at the first call, once even if several threads arrive together, and shared by its
// callers, who must not delete it.
const UTICU* UTICU::none() {
    static const UTICU table{NoLibrary{}};
    return &table;
}

// The numbers must follow kICUShimEntryPoints. Names 16 and 29 are both whitespace tests with one
// signature and one replacement, so swapping them would compile and pass unnoticed.
void UTICU::resolve() {
    const char* const* n = kICUShimEntryPoints;
    load_symbol(ucnv_open, n[0], no_ucnv_open);
    load_symbol(ucnv_resetToUnicode, n[1], no_cnv);
    load_symbol(ucnv_resetFromUnicode, n[2], no_cnv);
    load_symbol(ucnv_close, n[3], no_cnv);
    load_symbol(ucnv_toUnicode, n[4], no_convert_to);
    load_symbol(ucnv_fromUnicode, n[5], no_convert_from);
    load_symbol(ucnv_setFallback, n[6], no_fallback);
    load_symbol(ucol_open, n[7], no_ucol_open);
    load_symbol(ucol_close, n[8], no_ucol_close);
    load_symbol(ucol_setAttribute, n[9], no_set_attribute);
    load_symbol(ucol_setStrength, n[10], no_set_strength);
    load_symbol(ucol_getSortKeyPrefix, n[11], no_key16);
    load_symbol(ucol_getSortKeyPrefixSBCS, n[12], no_key_sbcs);
    load_symbol(ucol_getSortKeyPrefixUTF8, n[13], no_key_utf8);
    load_symbol(u_isUAlphabetic, n[14], no_property);
    load_symbol(u_getIntPropertyValue, n[15], no_int_property);
    load_symbol(u_isWhitespace, n[16], no_property);
    load_symbol(uiter_setUTF8, n[17], no_iter_utf8);
    load_symbol(ucol_strcoll, n[18], no_strcoll);
    load_symbol(ucol_strcoll_sbcs, n[19], no_strcoll_sbcs);
    load_symbol(ucol_strcollIter, n[20], no_strcoll_iter);
    load_symbol(OTY_strToUpper, n[21], no_case_stream);
    load_symbol(OTY_strToLower, n[22], no_case_stream);
    load_symbol(u_strToLower, n[23], no_str_case);
    load_symbol(u_strToUpper, n[24], no_str_case);
    load_symbol(uloc_canonicalize, n[25], no_canonicalize);
    load_symbol(OTYGetICUDataset, n[26], no_dataset);
    load_symbol(ucnv_setFromUCallBack, n[27], no_from_callback);
    load_symbol(ucnv_setToUCallBack, n[28], no_to_callback);
    load_symbol(u_isUWhiteSpace, n[29], no_property);
    load_symbol(OTY_ucol_open, n[30], no_oty_ucol_open);
    load_symbol(uiter_setFragmentedSBCS, n[31], no_iter_sbcs);
    load_symbol(uiter_setFragmentedUTF8Simple, n[32], no_iter_fragmented_utf8);
}

// After this the slots point into an unloaded library, so objects opened through the table have to
// be closed before it goes.
UTICU::~UTICU() {
    if (_handle != nullptr) UTUnloadLibrary(_handle);
}
