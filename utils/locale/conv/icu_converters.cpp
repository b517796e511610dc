/*
 * Wraps ICU converters as the two halves of a conversion that pivots on UTF-16, and uses
 * short-lived ICU converters to fill tables for the bytes 0x80 to 0xFF. A build function
 * constructs a converter in the caller's storage; its constructor opens the ICU handle, allows
 * fallbacks and installs an error callback whose context is the converter itself. Each conversion
 * step hands the caller's pointers to ICU, writes them back and turns the ICU status into a CONV_
 * result. The callbacks run inside that ICU call, record events and either leave the error
 * standing or pass it to the action ICU had before. Steps need an open handle, so none may follow
 * close().
 */
#include "utils/locale/conv/icu_converters.h"

#include <new>

#include "utils/locale/locale.h"

using namespace kxicu;

namespace {

// A converter step's result for an ICU status.
int step_result(UErrorCode status) {
    if (!icu_failure(status)) return CONV_DONE;
    switch (status) {
        case U_INVALID_CHAR_FOUND:
            return CONV_UNMAPPABLE;
        case U_TRUNCATED_CHAR_FOUND:
            return CONV_TRUNCATED;
        case U_ILLEGAL_CHAR_FOUND:
            return CONV_INVALID;
        // ICU reports a full output as an error, but the pointers have advanced and its state is
        // kept, so the caller goes on with more room.
        case U_BUFFER_OVERFLOW_ERROR:
            return CONV_MORE;
        default:
            return CONV_STEP_FAILED;
    }
}

// Converters made without a locale reach the shim through the process's.
const UTICU* icu_of(UTLocale* locale) {
    // The result may still be null, which both constructors check before they open anything.
    return locale != nullptr ? locale->icu() : Locale.icu();
}

// Records the event; true when the converter is to stop there (ICU's error stays in place).
bool stops(CharsetConverterBase& c, int32_t reason) {
    if (reason == UCNV_UNASSIGNED) {
        c._events |= CONV_EVENT_UNMAPPABLE;
        if ((c._report_mask & CONV_EVENT_UNMAPPABLE) != 0) return true;
        // The change of reason makes an unassigned character run through the next test too. With
        // only CONV_EVENT_INVALID in the mask it sets both event bits and stops there, and the
        // step still returns CONV_UNMAPPABLE because ICU's status is unchanged.
        reason = UCNV_ILLEGAL;  // otherwise treated as illegal input
    }
    if (reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR) {
        c._events |= CONV_EVENT_INVALID;
        if ((c._report_mask & CONV_EVENT_INVALID) != 0) return true;
    }
    // ICU also calls the callbacks on reset and close, with reasons that are not errors; these
    // leave no event and go on to the earlier action.
    return false;
}

// Returning without touching status keeps ICU's error, which ends the running ucnv_toUnicode call.
// Otherwise the saved action decides; ICU's default one writes a substitute and clears the error.
void to_on_error(const void* context, void* args, const char* units, int32_t length, int32_t reason,
                 UErrorCode* status) {
    auto* self = static_cast<ToUTF16ICUCharsetConverter*>(const_cast<void*>(context));
    if (stops(*self, reason)) return;
    if (self->_old_action != nullptr)
        self->_old_action(self->_old_context, args, units, length, reason, status);
}

// Counterpart for ucnv_fromUnicode, where the offending text arrives as UTF-16 units and as a code
// point.
void from_on_error(const void* context, void* args, const UChar* units, int32_t length, UChar32 code_point,
                   int32_t reason, UErrorCode* status) {
    auto* self = static_cast<FromUTF16ICUCharsetConverter*>(const_cast<void*>(context));
    if (stops(*self, reason)) return;
    if (self->_old_action != nullptr)
        self->_old_action(self->_old_context, args, units, length, code_point, reason, status);
}

// On failure the explicit destructor call closes a handle the constructor may have opened before
// it found the status unacceptable. Nothing is deleted, since the storage belongs to the caller.
template <class T>
bool build(void* storage, UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source) {
    static_assert(sizeof(T) <= kConverterStageStorage, "an ICU converter outgrew its stage");
    T* c = new (storage) T(locale, target, source);
    if (c->valid()) return true;
    c->~T();
    return false;
}

}  // namespace

// A null set and a set without an ICU label both give null, so callers need only test the name.
const char* icu_charset_name(const CharsetInfo* cs) {
    return cs != nullptr && cs->_preferred_icu != nullptr ? cs->_preferred_icu->label : nullptr;
}

// ---- To UTF-16 -------------------------------------------------------------------------------------

ToUTF16ICUCharsetConverter::ToUTF16ICUCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                       const CharsetInfo* source)
    : ToUTF16CharsetConverterBase(locale, target, source), _icu(icu_of(locale)) {
    // Cleared first, so that every early return below leaves the converter invalid.
    _valid = 0;
    const char* name = icu_charset_name(source);
    // ICU writes UChar units in the machine's byte order, which matches UTF-16LE on a
    // little-endian machine; other targets are declined.
    if (_icu == nullptr || name == nullptr || target == nullptr || target->id() != CSID_UTF16LE) return;
    UErrorCode status = U_ZERO_ERROR;
    _cnv = _icu->ucnv_open(name, &status);
    if (_cnv == nullptr) return;
    _icu->ucnv_setFallback(_cnv, 1);
    // ICU keeps this pointer as the callback context, so the object must stay at its address while
    // the handle is open.
    _icu->ucnv_setToUCallBack(_cnv, to_on_error, this, &_old_action, &_old_context, &status);
    // A warning (an ambiguous alias, say) is not the converter asked for either.
    _valid = status == U_ZERO_ERROR ? 1 : 0;
}

// ICU may call the callback while closing, which works because the members still exist in the
// destructor body.
ToUTF16ICUCharsetConverter::~ToUTF16ICUCharsetConverter() {
    close();
}

void ToUTF16ICUCharsetConverter::Reset() {
    ToUTF16CharsetConverterBase::Reset();
    if (_cnv != nullptr) _icu->ucnv_resetToUnicode(_cnv);
}

// Clearing the handle makes a second call harmless, such as the destructor's after an explicit
// close.
void ToUTF16ICUCharsetConverter::close() {
    if (_cnv != nullptr) _icu->ucnv_close(_cnv);
    _cnv = nullptr;
    _valid = 0;
}

int ToUTF16ICUCharsetConverter::to_utf16_aligned(unsigned char** out, const unsigned char* out_end,
                                                 const unsigned char** in, const unsigned char* in_end,
                                                 unsigned flags) {
    UErrorCode status = U_ZERO_ERROR;
    UChar* target = reinterpret_cast<UChar*>(*out);
    const char* source = reinterpret_cast<const char*>(*in);
    // Nonzero flags tell ICU the text ends here, so an incomplete character becomes an error. With
    // 0, a lead byte at the end of the input counts as consumed and waits inside the ICU converter
    // for the next call.
    _icu->ucnv_toUnicode(_cnv, &target, reinterpret_cast<const UChar*>(out_end), &source,
                         reinterpret_cast<const char*>(in_end), nullptr, flags != 0 ? 1 : 0, &status);
    *out = reinterpret_cast<unsigned char*>(target);
    *in = reinterpret_cast<const unsigned char*>(source);
    return step_result(status);
}

// ---- From UTF-16 -----------------------------------------------------------------------------------

FromUTF16ICUCharsetConverter::FromUTF16ICUCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                           const CharsetInfo* source)
    : FromUTF16CharsetConverterBase(locale, target, source), _icu(icu_of(locale)) {
    _valid = 0;
    const char* name = icu_charset_name(target);
    // The roles are swapped here: the target names the ICU set and the source must be UTF-16LE.
    if (_icu == nullptr || name == nullptr || source == nullptr || source->id() != CSID_UTF16LE) return;
    UErrorCode status = U_ZERO_ERROR;
    _cnv = _icu->ucnv_open(name, &status);
    if (_cnv == nullptr) return;
    _icu->ucnv_setFallback(_cnv, 1);
    _icu->ucnv_setFromUCallBack(_cnv, from_on_error, this, &_old_action, &_old_context, &status);
    _valid = status == U_ZERO_ERROR ? 1 : 0;
}

FromUTF16ICUCharsetConverter::~FromUTF16ICUCharsetConverter() {
    close();
}

void FromUTF16ICUCharsetConverter::Reset() {
    FromUTF16CharsetConverterBase::Reset();
    // Drops a surrogate ICU may hold from an earlier step, so it cannot join the next text.
    if (_cnv != nullptr) _icu->ucnv_resetFromUnicode(_cnv);
}

void FromUTF16ICUCharsetConverter::close() {
    if (_cnv != nullptr) _icu->ucnv_close(_cnv);
    _cnv = nullptr;
    _valid = 0;
}

int FromUTF16ICUCharsetConverter::from_utf16_aligned(unsigned char** out, const unsigned char* out_end,
                                                     const unsigned char** in, const unsigned char* in_end,
                                                     unsigned flags) {
    UErrorCode status = U_ZERO_ERROR;
    char* target = reinterpret_cast<char*>(*out);
    const UChar* source = reinterpret_cast<const UChar*>(*in);
    // With flags 0, a high surrogate at the end of the input is held until the next call brings
    // its partner.
    _icu->ucnv_fromUnicode(_cnv, &target, reinterpret_cast<const char*>(out_end), &source,
                           reinterpret_cast<const UChar*>(in_end), nullptr, flags != 0 ? 1 : 0, &status);
    *out = reinterpret_cast<unsigned char*>(target);
    *in = reinterpret_cast<const unsigned char*>(source);
    return step_result(status);
}

bool build_icu_to_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                  const CharsetInfo* source) {
    return build<ToUTF16ICUCharsetConverter>(storage, locale, target, source);
}

bool build_icu_from_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                    const CharsetInfo* source) {
    return build<FromUTF16ICUCharsetConverter>(storage, locale, target, source);
}

// ---- Tables ----------------------------------------------------------------------------------------

bool icu_generate_upper128(const UTICU* icu, unsigned char* out, const CharsetInfo* target,
                           const CharsetInfo* source) {
    // Goes through UTF-16 in two passes. From KOI8-R to windows-1251, byte 0xC1 becomes U+0430 and
    // then 0xE0, so out[0x41] is 0xE0.
    const char* source_name = icu_charset_name(source);
    const char* target_name = icu_charset_name(target);
    if (icu == nullptr || out == nullptr || source_name == nullptr || target_name == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* from = icu->ucnv_open(source_name, &status);
    if (from == nullptr || icu_failure(status)) {
        if (from != nullptr) icu->ucnv_close(from);
        return false;
    }
    UConverter* to = icu->ucnv_open(target_name, &status);
    if (to == nullptr || icu_failure(status)) {
        if (to != nullptr) icu->ucnv_close(to);
        // The source converter is already open on this path and must be released too.
        icu->ucnv_close(from);
        return false;
    }
    icu->ucnv_setFallback(from, 1);
    icu->ucnv_setFallback(to, 1);
    char bytes[128];
    for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(0x80 + i);
    UChar units[128];
    UChar* u = units;
    const char* b = bytes;
    icu->ucnv_toUnicode(from, &u, units + 128, &b, bytes + 128, nullptr, 1, &status);
    // A multibyte set joins several bytes into one character and so yields fewer than 128 units,
    // which this count rejects.
    bool ok = !icu_failure(status) && b == bytes + 128 && u == units + 128;
    if (ok) {
        const UChar* us = units;
        char* o = reinterpret_cast<char*>(out);
        // Limiting the output to 128 bytes makes a target that needs more fail with an overflow.
        // out may then be partly written although the result is false.
        icu->ucnv_fromUnicode(to, &o, reinterpret_cast<char*>(out) + 128, &us, units + 128, nullptr, 1,
                              &status);
        ok = !icu_failure(status) && us == units + 128 && o == reinterpret_cast<char*>(out) + 128;
    }
    icu->ucnv_close(from);
    icu->ucnv_close(to);
    return ok;
}

// Needs one pass only, straight into out: for windows-1252, byte 0x80 gives out[0] = 0x20AC. As
// above, exactly 128 bytes must yield exactly 128 units.
bool icu_generate_unicode_map_upper128(const UTICU* icu, uint16_t* out, const CharsetInfo* cs) {
    const char* name = icu_charset_name(cs);
    if (icu == nullptr || out == nullptr || name == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = icu->ucnv_open(name, &status);
    if (cnv == nullptr) return false;
    icu->ucnv_setFallback(cnv, 1);
    char bytes[128];
    for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(0x80 + i);
    UChar* u = out;
    const char* b = bytes;
    icu->ucnv_toUnicode(cnv, &u, out + 128, &b, bytes + 128, nullptr, 1, &status);
    icu->ucnv_close(cnv);
    return !icu_failure(status) && u == out + 128 && b == bytes + 128;
}
