/*
 * Runs character-level conversion steps over buffers of any size and alignment. Both UTF-16 bases
 * hand their held bytes, a Direction and a step thunk to drive(), which first delivers held
 * output, then loops: pick an input window, pick an output area, call the step, account for what
 * it used and made. Whatever ends inside a character waits in the held input and whatever
 * overflows the caller's room waits in the held output, so one converter must see the pieces of a
 * text in order, with Reset() between texts. The root base and a plain copying converter for equal
 * charsets are also defined here.
 */
#include "utils/locale/conv/converter_bases.h"

#include <cstring>

namespace {

// Must equal the size of the _held_in and _held_out arrays of both bases, since every bound below
// is computed from it and not from the arrays.
constexpr size_t kHeld = 16;
constexpr size_t kInStage = 512;
constexpr size_t kOutStage = 1024;

// What differs between the two drivers.
struct Direction {
    bool from_utf16;             // input is UTF-16: stage odd input positions, hand the step even lengths
    const unsigned char* subst;  // written for input that ends inside a character
    size_t subst_length;
};

typedef int (*a_step_fn)(CharsetConverterBase* conv, unsigned char** out, const unsigned char* out_end,
                         const unsigned char** in, const unsigned char* in_end, unsigned flags);

// The cast is sound because only ToUTF16CharsetConverterBase::ContinueConvert passes this thunk,
// together with its own object; from_step is paired with the other base in the same way.
int to_step(CharsetConverterBase* conv, unsigned char** out, const unsigned char* out_end,
            const unsigned char** in, const unsigned char* in_end, unsigned flags) {
    return static_cast<ToUTF16CharsetConverterBase*>(conv)->to_utf16_aligned(out, out_end, in, in_end, flags);
}
int from_step(CharsetConverterBase* conv, unsigned char** out, const unsigned char* out_end,
              const unsigned char** in, const unsigned char* in_end, unsigned flags) {
    return static_cast<FromUTF16CharsetConverterBase*>(conv)->from_utf16_aligned(out, out_end, in, in_end,
                                                                                 flags);
}

size_t min_size(size_t a, size_t b) {
    return a < b ? a : b;
}

// The shared driver. Held input is always an incomplete character (or a lone odd byte), so
// the staging window of held bytes plus new input is what the step needs to finish it.
int drive(CharsetConverterBase* conv, a_step_fn step, const Direction& dir, uint64_t& held_in_count,
          unsigned char* held_in, uint64_t& held_out_count, unsigned char* held_out, uint8_t& step_full,
          void** outp, const void* out_endp, const void** inp, const void* in_endp, unsigned flags) {
    unsigned char* out = static_cast<unsigned char*>(*outp);
    unsigned char* const out_end = static_cast<unsigned char*>(const_cast<void*>(out_endp));
    const unsigned char* in = static_cast<const unsigned char*>(*inp);
    const unsigned char* const in_end = static_cast<const unsigned char*>(in_endp);
    int result = CONV_DONE;

    // Held output goes first.
    if (held_out_count > 0) {
        // When the held bytes exceed the room, out reaches out_end here, the loop is skipped and
        // the end of the function answers CONV_MORE. So inside the loop the held output is empty
        // at the top of each round and may be overwritten.
        size_t n = min_size(held_out_count, static_cast<size_t>(out_end - out));
        std::memcpy(out, held_out, n);
        out += n;
        held_out_count -= n;
        if (held_out_count > 0) std::memmove(held_out, held_out + n, held_out_count);
    }

    alignas(16) unsigned char in_stage[kInStage];
    alignas(16) unsigned char out_stage[kOutStage];

    // A non-zero flag keeps the loop going without new input, so that held input is finished and a
    // step can hand over output of its own.
    while (out < out_end && (in < in_end || flags != 0)) {
        // Input window.
        const unsigned char* win;
        const unsigned char* win_end;
        unsigned step_flags = flags;
        // UTF-16 input at an odd address is copied to the aligned stage, so the step reads its
        // units from even addresses.
        const bool staged_in =
            held_in_count > 0 || (dir.from_utf16 && (reinterpret_cast<uintptr_t>(in) & 1) != 0);
        if (staged_in) {
            size_t rest = static_cast<size_t>(in_end - in);
            size_t take = min_size(rest, kInStage - held_in_count);
            std::memcpy(in_stage, held_in, held_in_count);
            if (take > 0) std::memcpy(in_stage + held_in_count, in, take);
            win = in_stage;
            win_end = in_stage + held_in_count + take;
            // The stage took only part of the input, so this window's end is not the end of the
            // text, and the step must not treat it as such.
            if (take < rest) step_flags = 0;
        } else {
            win = in;
            win_end = in_end;
        }
        const unsigned char* step_end = win_end;
        // An odd last byte is hidden from the step but still counts in win_end. It is then held
        // for the next call or, at the end of the input, handled as a truncated character.
        if (dir.from_utf16) step_end = win + ((win_end - win) & ~static_cast<ptrdiff_t>(1));

        // Output area: the caller's buffer when there is room enough for any character.
        const size_t room = static_cast<size_t>(out_end - out);
        unsigned char* area;
        size_t area_size;
        bool staged_out;
        // UTF-16 output must start at an even address and have an even length; byte output can go
        // to any address.
        if (room > 7 && (dir.from_utf16 || (reinterpret_cast<uintptr_t>(out) & 1) == 0)) {
            area = out;
            area_size = dir.from_utf16 ? room : (room & ~static_cast<size_t>(1));
            staged_out = false;
        } else {
            area = out_stage;
            // The stage exceeds the room by at most 16 bytes, which is what the held output can
            // take. With room 1 towards UTF-16 it is 17, rounded down to 16: a surrogate pair then
            // gives 1 byte to the caller and leaves 3 held.
            area_size = min_size(room + kHeld, kOutStage);
            if (!dir.from_utf16) area_size &= ~static_cast<size_t>(1);
            staged_out = true;
        }

        const unsigned char* s_in = win;
        unsigned char* s_out = area;
        int r = step(conv, &s_out, area + area_size, &s_in, step_end, step_flags);
        step_full = r == CONV_MORE ? 1 : 0;
        size_t consumed = static_cast<size_t>(s_in - win);
        size_t produced = static_cast<size_t>(s_out - area);

        if (consumed == 0 && produced == 0 && r <= CONV_MORE) {
            // An incomplete character that is not at the end of the input is no error: the code
            // after the loop keeps it.
            if (win == win_end || step_flags == 0) break;
            if (r == CONV_MORE) {  // no room for anything: never with our steps
                result = CONV_MORE;
                goto done;
            }
            // The input ends inside a character.
            conv->_events |= CONV_EVENT_TRUNCATED;
            // A reported truncation leaves before anything is consumed or written; otherwise the
            // whole unfinished window becomes a single substitution character.
            if ((conv->_report_mask & CONV_EVENT_TRUNCATED) != 0) {
                result = CONV_TRUNCATED;
                goto done;
            }
            std::memcpy(area, dir.subst, dir.subst_length);
            produced = dir.subst_length;
            consumed = static_cast<size_t>(win_end - win);
        }

        // Consumption comes out of the held input first.
        if (staged_in) {
            // The window begins with the held bytes, so only consumption beyond them moves the
            // caller's pointer. With F0 9F 98 held and 80 arriving, the step consumes 4 and in
            // advances by 1.
            if (consumed >= held_in_count) {
                in += consumed - held_in_count;
                held_in_count = 0;
            } else {
                // The step stopped within the held bytes: the rest moves to the front, and the
                // next round builds the window again from the unchanged in.
                held_in_count -= consumed;
                std::memmove(held_in, held_in + consumed, held_in_count);
            }
        } else {
            in += consumed;
        }

        // Direct output is already in the caller's buffer; staged output is split between the
        // caller and the held bytes.
        if (!staged_out) {
            out += produced;
        } else {
            size_t n = min_size(produced, room);
            std::memcpy(out, area, n);
            out += n;
            held_out_count = produced - n;  // at most kHeld: the area is at most room + kHeld
            std::memcpy(held_out, area + n, held_out_count);
        }

        // Output made before the event has been delivered and its input accounted for, so the
        // caller can go on from the returned pointers.
        if (r > CONV_MORE) {
            result = r;
            goto done;
        }
        if (flags != 0 && in == in_end && held_in_count == 0) {
            // More than 4 bytes of unused area show that the step did not stop for room. With less
            // left, it may still have output waiting, so a CONV_DONE leads to another round with
            // an empty window, which ends the loop if it yields nothing.
            if (area_size - produced > 4) break;  // the step ran out of input
            if (r != CONV_DONE) {
                result = r;
                goto done;
            }
            continue;
        }
        if (r == CONV_MORE) {
            // If some room is left, the loop goes on instead: fewer than 8 bytes go through the
            // output stage, which fills the caller's buffer to its last byte.
            if (out == out_end) {
                result = CONV_MORE;
                goto done;
            }
            if (in == in_end && flags == 0) {
                result = CONV_DONE;
                goto done;
            }
        }
    }

    if (in < in_end && out < out_end) {
        // An incomplete character ends this call's input: keep it for the next call.
        size_t n = min_size(static_cast<size_t>(in_end - in), kHeld - held_in_count);
        // Appends after bytes already held, because a character may arrive over more than two
        // calls, for example F0, then 9F, then 98 80.
        std::memcpy(held_in + held_in_count, in, n);
        held_in_count += n;
        in += n;
        result = in < in_end ? CONV_MORE : CONV_DONE;
    } else if (out < out_end) {
        result = CONV_DONE;
    } else {
        // A step that filled its room may keep output of its own (the ICU steps do): at the end
        // of the input the caller must come back for it.
        result = (in < in_end || held_in_count > 0 || held_out_count > 0 || (step_full != 0 && flags != 0))
                     ? CONV_MORE
                     : CONV_DONE;
    }

// Every exit stores both pointers, also after a reported event, so the caller sees exactly how far
// input and output got.
done:
    *outp = out;
    *inp = in;
    return result;
}

// U+FFFD with the low byte first, as UTF-16LE text has it.
const unsigned char kUnitFFFD[2] = {0xFD, 0xFF};

}  // namespace

// The held arrays stay uninitialised; the zero counts keep them from being read.
ToUTF16CharsetConverterBase::ToUTF16CharsetConverterBase(UTLocale* locale, const CharsetInfo* target,
                                                         const CharsetInfo* source)
    : CharsetConverterBase(locale, target, source), _held_in_count(0), _held_out_count(0) {}

ToUTF16CharsetConverterBase::~ToUTF16CharsetConverterBase() = default;

// Drops a half-read character and undelivered output. The mask of reported events survives, since
// the root Reset() clears only the recorded events.
void ToUTF16CharsetConverterBase::Reset() {
    CharsetConverterBase::Reset();
    _held_in_count = 0;
    _held_out_count = 0;
    _step_full = 0;
}

// The pivot is ignored because this conversion goes straight to UTF-16; all state between calls
// lives in the object.
int ToUTF16CharsetConverterBase::ContinueConvert(PivotBuffer&, void** out, const void* out_end,
                                                 const void** in, const void* in_end, unsigned flags) {
    const Direction dir = {false, kUnitFFFD, 2};
    return drive(this, to_step, dir, _held_in_count, _held_in, _held_out_count, _held_out, _step_full, out,
                 out_end, in, in_end, flags);
}

FromUTF16CharsetConverterBase::FromUTF16CharsetConverterBase(UTLocale* locale, const CharsetInfo* target,
                                                             const CharsetInfo* source)
    : CharsetConverterBase(locale, target, source), _held_in_count(0), _held_out_count(0) {}

FromUTF16CharsetConverterBase::~FromUTF16CharsetConverterBase() = default;

void FromUTF16CharsetConverterBase::Reset() {
    CharsetConverterBase::Reset();
    _held_in_count = 0;
    _held_out_count = 0;
    _step_full = 0;
}

int FromUTF16CharsetConverterBase::ContinueConvert(PivotBuffer&, void** out, const void* out_end,
                                                   const void** in, const void* in_end, unsigned flags) {
    static const unsigned char kQuestion[1] = {'?'};
    Direction dir = {true, kQuestion, 1};
    // The target's own substitution bytes replace truncated input; a question mark serves for a
    // missing target or one without such bytes.
    if (_target != nullptr && _target->_subst_length > 0) {
        dir.subst = _target->_subst;
        dir.subst_length = _target->_subst_length;
    }
    return drive(this, from_step, dir, _held_in_count, _held_in, _held_out_count, _held_out, _step_full, out,
                 out_end, in, in_end, flags);
}

// ---- The root base and the identity converter (charset_converter.h) ------------------------

CharsetConverterBase::CharsetConverterBase(UTLocale* locale, const CharsetInfo* target,
                                           const CharsetInfo* source)
    : _locale(locale), _source(source), _target(target), _valid(0), _events(0), _report_mask(0) {}

CharsetConverterBase::~CharsetConverterBase() = default;

void CharsetConverterBase::Reset() {
    _events = 0;
}

unsigned CharsetConverterBase::is_identity() const {
    return 0;
}

IdentityCharsetConverter::IdentityCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                   const CharsetInfo* source)
    : CharsetConverterBase(locale, target, source) {
    // Validity compares the CharsetInfo pointers, so two separate descriptions of one charset
    // would not count as equal.
    _valid = source != nullptr && source == target;
}

void IdentityCharsetConverter::Reset() {}

// Copies as much as both sides allow and keeps nothing between calls: 10 bytes into room for 4
// copies 4 and returns CONV_MORE, with both pointers advanced by 4. memmove permits overlapping
// buffers, and the flag has no effect.
int IdentityCharsetConverter::ContinueConvert(PivotBuffer&, void** outp, const void* out_end,
                                              const void** inp, const void* in_end, unsigned) {
    unsigned char* o = static_cast<unsigned char*>(*outp);
    const unsigned char* i = static_cast<const unsigned char*>(*inp);
    const size_t left = static_cast<size_t>(static_cast<const unsigned char*>(in_end) - i);
    size_t n = static_cast<size_t>(static_cast<const unsigned char*>(out_end) - o);
    if (left < n) n = left;
    if (n > 0) std::memmove(o, i, n);
    *outp = o + n;
    *inp = i + n;
    return n < left ? CONV_MORE : CONV_DONE;
}
