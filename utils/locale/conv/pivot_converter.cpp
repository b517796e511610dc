/*
 * Converts between two character sets in two stages joined by UTF-16LE: the first writes into a
 * scratch area in the caller's PivotBuffer and the second drains it. The constructor builds the
 * stages inside the object, and _has_first and _has_second tell the other methods which of them
 * exist. ContinueConvert alternates between the stages; undrained units stay in the buffer, so the
 * same buffer has to be passed to the next call of a conversion.
 */
#include "utils/locale/conv/pivot_converter.h"

#include <cstring>

PivotCharsetConverter::PivotCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                             const CharsetInfo* source, unsigned last_resort)
    : CharsetConverterBase(locale, target, source) {
    if (source == nullptr || target == nullptr || source->id() == CSID_UTF16LE ||
        target->id() == CSID_UTF16LE)
        return;
    const CharsetInfo* utf16 = UTLocale::GetCharsetInfoFromID(CSID_UTF16LE);
    if (CharsetConverter::create_to_utf16_converter(locale, _first, utf16, source, last_resort) == 0) return;
    _has_first = true;
    if (CharsetConverter::create_from_utf16_converter(locale, _second, target, utf16, last_resort) == 0) {
        // The first stage is closed but _has_first stays set, so the destructor still destroys it.
        first()->close();
        return;
    }
    _has_second = true;
    _valid = first()->valid() && second()->valid();
}

PivotCharsetConverter::~PivotCharsetConverter() {
    // The stages sit in storage inside the object, so their destructors must be called by hand, in
    // reverse order of construction.
    if (_has_second) second()->~CharsetConverterBase();
    if (_has_first) first()->~CharsetConverterBase();
}

void PivotCharsetConverter::Reset() {
    CharsetConverterBase::Reset();
    if (_has_first) first()->Reset();
    if (_has_second) second()->Reset();
}

unsigned PivotCharsetConverter::support_reporting() const {
    auto* self = const_cast<PivotCharsetConverter*>(this);
    return _has_first && _has_second && self->first()->support_reporting() &&
           self->second()->support_reporting();
}

void PivotCharsetConverter::close() {
    if (_has_first) first()->close();
    if (_has_second) second()->close();
    _valid = 0;
}

int PivotCharsetConverter::ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end,
                                           const void** in, const void* in_end, unsigned flags) {
    CharsetConverterBase* a = first();
    CharsetConverterBase* b = second();
    if (a == nullptr || b == nullptr) return CONV_STEP_FAILED;
    a->_report_mask = _report_mask;
    b->_report_mask = _report_mask;
    unsigned char* const scratch = pivot._buffer;
    int result;
    for (;;) {
        // Fill the scratch area with UTF-16 from the first stage.
        const void* in_before = *in;
        const size_t fill_before = pivot._fill;
        void* fill = scratch + pivot._fill;
        int r1 = a->ContinueConvert(pivot, &fill, scratch + PivotBuffer::kSize, in, in_end, flags);
        pivot._fill = static_cast<size_t>(static_cast<unsigned char*>(fill) - scratch);
        if (r1 > CONV_MORE) {
            result = r1;
            break;
        }
        // With flags set, an empty scratch area does not end the call: the second stage must still
        // be told of the end of input.
        if (flags == 0 && pivot._fill == 0) {  // all input taken (the stage may hold a part)
            result = CONV_DONE;
            break;
        }

        // Drain it through the second stage. The end of input reaches the second stage only
        // once the first has passed on everything: a pair split at the scratch area's end
        // is no truncation.
        const bool first_done = r1 == CONV_DONE && *in == in_end;
        const void* s = scratch;
        void* out_before = *out;
        int r2 = b->ContinueConvert(pivot, out, out_end, &s, scratch + pivot._fill, first_done ? flags : 0);
        const size_t used = static_cast<size_t>(static_cast<const unsigned char*>(s) - scratch);
        pivot._fill -= used;
        // If the stage takes 6 of 10 bytes, the other 4 move to the front and the next fill starts
        // at offset 4. This precedes the check of r2, so an early return leaves the buffer ready
        // to resume.
        if (pivot._fill > 0 && used > 0) std::memmove(scratch, scratch + used, pivot._fill);
        if (r2 != CONV_DONE) {
            result = r2;
            break;
        }
        if (*out == out_before) {
            if (first_done) {
                result = CONV_DONE;
                break;
            }
            // Without this exit a pass that takes no input, fills nothing and drains nothing would
            // repeat forever.
            if (*in == in_before && pivot._fill == fill_before && used == 0) {  // no stage moved
                result = r1;
                break;
            }
        }
    }
    _events = a->_events | b->_events;
    return result;
}
