/*
 * Compares, keys, classifies, converts and hashes text through an ICU collator. The collator sees
 * at most the first kLimit bytes of a value; longer values that tie there are settled by their
 * bytes, and sort keys are built on the same division so that both give one order. Text in memory
 * goes to ICU directly, while streams pass through ICUFragmentedString, which hands over more
 * bytes as the iterator asks for them. The constructor opens and tailors the collator, and when
 * none could be opened the byte rules alone remain.
 */
#include "utils/etc/icu_collation.h"

#include <cstring>

#include "utils/etc/legacy_collation.h"
#include "utils/locale/conv/csconv_stream.h"
#include "utils/locale/conv/locale.h"
#include "utils/streams/ut_memstream.h"

using namespace kxicu;

namespace {

// Comparison and sort keys have to share this limit: with two different ones, a long value could
// sort one way by trancmp and another by key.
constexpr size_t kLimit = ICUFragmentedString::kLimit;

// Refills only an empty window, so bytes not yet consumed stay where they are. False means the
// stream has no more to give.
bool fill_window(UTBufferedIStream& in) {
    if (in.cursor != in.end) return true;
    if (in.eof) return false;
    in.refill();
    return in.cursor != in.end;
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

// Values up to the limit are equal here (the collator has judged them); a longer one follows a
// shorter one; two longer ones by their bytes.
int binary_compare(const unsigned char* a, size_t la, const unsigned char* b, size_t lb) {
    // Two values within the limit give 0 even if their bytes differ, so 'a' and 'A' stay equal
    // under a collation that ignores case.
    if (la <= kLimit) return lb <= kLimit ? 0 : -1;
    if (lb <= kLimit) return 1;
    int d = memcmp(a, b, la < lb ? la : lb);
    if (d != 0) return sign(d);
    return la == lb ? 0 : la < lb ? -1 : 1;
}

int32_t stream_input_function(void* buffer, int32_t size, void* context) {
    // A negative size would turn into a huge unsigned count in the cast below.
    if (size <= 0) return 0;
    return static_cast<int32_t>(static_cast<UTIStream*>(context)->get(buffer, static_cast<uint64_t>(size)));
}

int32_t stream_output_function(const void* bytes, int32_t count, void* context) {
    if (count <= 0) return 0;
    return static_cast<int32_t>(
        static_cast<UTOStream*>(context)->put_all(bytes, static_cast<uint64_t>(count)));
}

// The context of an iterator begins with a pointer to its release function, which is copied out
// bytewise. A null context means that the iterator was never set up.
void release_iterator(UCharIterator& it) {
    if (it.context == nullptr) return;
    an_icu_iterator_release release;
    memcpy(&release, it.context, sizeof release);
    if (release != nullptr) release(&it);
}

}  // namespace

// ---- Fragmented strings -----------------------------------------------------------------------------

ICUFragmentedString::ICUFragmentedString(ICUCollation* collation, UTIStream& stream)
    : _collation(collation), _stream(&stream) {
    // The flag vouches for the cast: a stream that sets it is a UTBufferedIStream. No length is
    // known here, so the end has to be found by reading.
    if (stream.buffered)
        init_buffered(static_cast<UTBufferedIStream&>(stream), kUnknown);
    else
        init_unbuffered();
}

// The caller knows the length, so a value that lies whole in the window can be recognised without
// another read.
ICUFragmentedString::ICUFragmentedString(ICUCollation* collation, UTBufferedIStream& stream, uint64_t total)
    : _collation(collation), _stream(&stream) {
    init_buffered(stream, total);
}

void ICUFragmentedString::init_buffered(UTBufferedIStream& stream, uint64_t total) {
    _total = total;
    _buffered_fill = true;
    fill_window(stream);
    // The window is used in place, without a copy. The stream must therefore not be refilled while
    // _data points into it.
    _held = stream.available();
    _data = _held > 0 ? stream.cursor : nullptr;
    if (_held > kLimit) {
        // Here the value is known to be longer than the limit, and kLimit + 1 says as much as the
        // true length would. The collator's share may end a little earlier so as not to split a
        // character.
        _usable = _collation->trimmed_prefix_len(_data, kLimit + 1);
        // Complete means that no more bytes are needed for the collator, not that the stream is at
        // its end.
        _complete = 1;
    } else if (_held == total) {
        _usable = _held;
        _complete = 1;
    } else {
        _usable = _held;
    }
}

void ICUFragmentedString::init_unbuffered() {
    _buffered_fill = false;
    _data = _buffer;
    // A first read of 8 bytes is enough for many comparisons to be decided. Fewer than 8 means
    // that the value has ended.
    _held = _usable = static_cast<size_t>(_stream->get_all(_buffer, 8));
    _complete = _held < 8 ? 1 : 0;
}

const unsigned char* ICUFragmentedString::unbuffered_fill(size_t needed, size_t* length) {
    // More is read only when what is held doesn't reach past needed; otherwise the bytes at hand
    // are returned again.
    if (_complete == 0 && _held <= needed) {
        // Reads go in steps of at least 32 bytes to spare calls. With 8 held and 8 needed, 32 are
        // asked for and 40 are then held.
        size_t want = needed - _held > 32 ? needed - _held : 32;
        // The cap stops at one byte over the limit. That extra byte is what tells a value of
        // exactly kLimit bytes from a longer one.
        size_t k = want < kLimit + 1 - _held ? want : kLimit + 1 - _held;
        size_t got = static_cast<size_t>(_stream->get_all(_buffer + _held, k));
        if (got == 0) {
            _complete = 1;
        } else {
            _held += got;
            if (_held > kLimit) {
                _usable = _collation->trimmed_prefix_len(_buffer, _held);
                _complete = 1;
            } else {
                _usable = _held;
                // A short read marks the end, which saves a further call that would return
                // nothing.
                if (got < k) _complete = 1;
            }
        }
    }
    *length = _usable;
    return _buffer;
}

const unsigned char* ICUFragmentedString::buffered_fill(size_t needed, size_t* length) {
    if (_complete == 0 && _held <= needed) {
        // The stream's window is not enough: go on from a private copy.
        if (_held > 0) memcpy(_buffer, _data, _held);
        // The skip must follow the copy, since it gives up the window that _data points into. It
        // leaves the stream at the first byte not yet held, where unbuffered_fill reads on.
        _stream->skip(_held);
        _data = _buffer;
        _buffered_fill = false;
        return unbuffered_fill(needed, length);
    }
    *length = _usable;
    return _data;
}

// The callback through which the iterator asks for more text. The returned address can differ from
// the last one, because a value may move from the stream's window into the private buffer.
const char* ICUFragmentedString::fill(void* context, int32_t needed, int32_t* length) {
    auto* self = static_cast<ICUFragmentedString*>(context);
    size_t n = 0;
    size_t want = needed > 0 ? static_cast<size_t>(needed) : 0;
    const unsigned char* data =
        self->_buffered_fill ? self->buffered_fill(want, &n) : self->unbuffered_fill(want, &n);
    if (length != nullptr) *length = static_cast<int32_t>(n);
    return reinterpret_cast<const char*>(data);
}

void ICUFragmentedString::InitializeICUIterator(UCharIterator* iterator) {
    // The length told to the iterator stays within kLimit. A value already known to be longer
    // gives its trimmed length; otherwise a known total counts, cut to the limit.
    uint64_t total = _held <= kLimit ? (_total < kLimit ? _total : kLimit) : _usable;
    const UTICU* icu = _collation->_icu;
    const char* data = reinterpret_cast<const char*>(_data);
    // A charset map means one byte per character, translated through the map; without one the text
    // is read as UTF-8.
    if (_collation->_map != nullptr)
        icu->uiter_setFragmentedSBCS(iterator, data, static_cast<int32_t>(_usable),
                                     static_cast<int32_t>(total), fill, this, _collation->_map);
    else
        icu->uiter_setFragmentedUTF8Simple(iterator, data, static_cast<int32_t>(_usable),
                                           static_cast<int32_t>(total), fill, this);
}

// ---- Construction and tailoring -------------------------------------------------------------------

ICUCollation::ICUCollation(UTLocale* locale, const CollationInfo* row, const CharsetInfo* charset,
                           const UTCollationTailoring& tailoring, int* result)
    // Text of a row without a charset ("UCA") is read as UTF-8.
    : UTCollationImplementationBase(locale, row,
                                    charset != nullptr ? charset : UTLocale::GetCharsetInfoFromID(CSID_UTF8),
                                    nullptr, tailoring),
      _icu(locale != nullptr && locale->icu() != nullptr ? locale->icu() : UTICU::none()) {
    int r = 1;
    // Worked on as a copy because apply_tailoring may replace values that don't go together; _case
    // and _accent below record what is really in force.
    UTCollationTailoring t(tailoring);
    UErrorCode first = U_ZERO_ERROR, second = U_ZERO_ERROR;
    _collator = _icu->OTY_ucol_open(t.GetICULocale(), &first, &second);
    // ICU reports a locale it lacks as a warning and opens a more general one. The flag remembers
    // this so that a caller can tell.
    _from_default = (first == U_USING_FALLBACK_WARNING || first == U_USING_DEFAULT_WARNING ||
                     second == U_USING_DEFAULT_WARNING)
                        ? 1
                        : 0;
    if (_collator != nullptr)
        r = apply_tailoring(_icu, _collator, t);
    else if (t._punct == 'q' && (t._case == 'n' || t._accent == 'n'))
        r = 0;
    _case = t._case;
    _accent = t._accent;
    _multibyte = _charset != nullptr && !_charset->is_single_byte() ? 1 : 0;
    // The map decides the path of nearly everything below: with it text is handled as single
    // bytes, and without it as UTF-8.
    _map = locale != nullptr && _charset != nullptr ? locale->FindOrLoadSBCSToUTF16(_charset) : nullptr;
    if (result != nullptr) *result = r;
}

// Turns the case, accent and punctuation values into ICU attributes and a strength. Returns 0 when
// a value had to be replaced, in which case the collator is still tailored with the replacements.
int ICUCollation::apply_tailoring(const UTICU* icu, UCollator* collator, UTCollationTailoring& t) {
    int result = 1;
    auto set = [&](int32_t attribute, int32_t value) {
        UErrorCode status = U_ZERO_ERROR;
        icu->ucol_setAttribute(collator, attribute, value, &status);
    };
    if (t._punct == 'q') {
        // Punctuation 'q' works at the fourth level, which can't leave out the accent and case
        // levels below it. Ignoring either is therefore changed to a value that counts: 'A' for
        // case, 'y' for accents.
        if (t._case == 'n') {
            t.SetCaseSensitivity('A');
            result = 0;
        }
        if (t._accent == 'n') {
            t.SetAccentSensitivity('y');
            result = 0;
        }
        set(UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED);
        icu->ucol_setStrength(collator, UCOL_QUATERNARY);
    } else {
        if (t._punct == 'p') set(UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE);
        if (t._punct == 'i') set(UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED);
        // Primary strength compares base letters only. The return skips the French and case-first
        // settings, which act on levels that are not compared here.
        if (t._accent == 'n' && t._case == 'n') {
            icu->ucol_setStrength(collator, UCOL_PRIMARY);
            return result;
        }
        // Case counts but accents don't. Strength alone can't say this, because accents rank above
        // case, so primary strength is joined by the separate case level.
        if (t._accent == 'n') {
            icu->ucol_setStrength(collator, UCOL_PRIMARY);
            set(UCOL_CASE_LEVEL, UCOL_ON);
        } else {
            // The second level takes in accents and the third takes in case, so ignoring case
            // means stopping at the second.
            icu->ucol_setStrength(collator, t._case == 'n' ? UCOL_SECONDARY : UCOL_TERTIARY);
        }
    }
    if (t._accent == 'f') set(UCOL_FRENCH_COLLATION, UCOL_ON);
    if (t._case == 'A') set(UCOL_CASE_FIRST, UCOL_UPPER_FIRST);
    if (t._case == 'a') set(UCOL_CASE_FIRST, UCOL_LOWER_FIRST);
    return result;
}

void ICUCollation::close() {
    if (_collator != nullptr) _icu->ucol_close(_collator);
    // Clearing the pointer makes a second close do nothing, and the methods that test _collator
    // then go without it.
    _collator = nullptr;
}

// ---- Character classes ----------------------------------------------------------------------------

UChar32 ICUCollation::code_point(const void* ch, size_t available) const {
    const auto* p = static_cast<const unsigned char*>(ch);
    // The result -1 means no character, and the class tests below turn it into false.
    if (available == 0) return -1;
    if (p[0] < 0x80) return p[0];
    if (_map != nullptr) return _map[p[0]];
    size_t n;
    UChar32 c;
    // The lead byte gives the length and the top bits. Bytes 0x80 to 0xC1 can't begin a
    // well-formed character and fall through to -1.
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        n = 2;
        c = p[0] & 0x1F;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        n = 3;
        c = p[0] & 0x0F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF7) {
        n = 4;
        c = p[0] & 0x07;
    } else {
        return -1;
    }
    if (available < n) return -1;
    // Each further byte adds six bits: E3 81 82 gives 3, then 0xC1, then 0x3042.
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

bool ICUCollation::do_is_alpha(const void* ch, size_t available) {
    UChar32 c = code_point(ch, available);
    return c >= 0 && _icu->u_isUAlphabetic(c) != 0;
}

bool ICUCollation::do_is_num(const void* ch, size_t available) {
    UChar32 c = code_point(ch, available);
    // Only decimal digits count; a superscript two has a numeric value but another numeric type,
    // so it is no digit here.
    return c >= 0 && _icu->u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_DECIMAL;
}

bool ICUCollation::do_is_alphanum(const void* ch, size_t available) {
    UChar32 c = code_point(ch, available);
    return c >= 0 && (_icu->u_isUAlphabetic(c) != 0 ||
                      _icu->u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_DECIMAL);
}

bool ICUCollation::do_is_space(const void* ch, size_t available) {
    UChar32 c = code_point(ch, available);
    return c >= 0 && _icu->u_isUWhiteSpace(c) != 0;
}

// ---- Comparison -----------------------------------------------------------------------------------

size_t ICUCollation::trimmed_prefix_len(const unsigned char* text, size_t length) const {
    if (length <= kLimit) return length;
    // Single bytes can be cut anywhere.
    if (_charset == nullptr || _charset->is_single_byte()) return kLimit;
    // If the last byte kept is ASCII, no character runs over the limit, which spares the walk
    // back.
    if (_charset->id() == CSID_UTF8 && text[kLimit - 1] < 0x80) return kLimit;
    const unsigned char* p = prev_character(text, text + kLimit);
    // p is the start of the last character that begins before the limit. If a three-byte character
    // starts at kLimit - 1, it would run over, and the cut goes back to kLimit - 1.
    if (p + char_length(*p) <= text + kLimit) return kLimit;
    return static_cast<size_t>(p - text);
}

int ICUCollation::trancmp(const char* a, const char* b) {
    return trancmp(a, strlen(a), b, strlen(b));
}

int ICUCollation::tranncmp(const char* a, const char* b, size_t n) {
    // strnlen stops at n, so neither text has to be terminated within its first n bytes.
    return trancmp(a, strnlen(a, n), b, strnlen(b, n));
}

int ICUCollation::trancmp(const void* a, size_t la, const void* b, size_t lb) {
    // Values in memory lie whole in their "buffers": the contiguous single-byte comparison
    // straight away, without the streams around them.
    if (_map != nullptr)
        return contiguous_compare(static_cast<const unsigned char*>(a), la,
                                  static_cast<const unsigned char*>(b), lb);
    // A shim that lacks a call has left a stand-in that sets up no iterator.
    if (!_icu->version_mismatch())
        return utf8_compare(static_cast<const unsigned char*>(a), la, static_cast<const unsigned char*>(b),
                            lb);
    // This path lets Compare do the work, through an iterator for each value.
    UTBufIStream sa(a, la), sb(b, lb);
    return buffered_compare(sa, la, sb, lb);
}

// UTF-8 in memory goes to the collator as it stands, on ICU's own UTF-8 iterators: no state to
// make, nothing converted here (the shim hands such a pair to ICU's UTF-8 comparison).
int ICUCollation::utf8_compare(const unsigned char* a, size_t la, const unsigned char* b, size_t lb) {
    int r = 0;
    UErrorCode status = U_ZERO_ERROR;
    if (_collator != nullptr) {
        UCharIterator ia, ib;  // ICU's UTF-8 iterators hold no state to release
        _icu->uiter_setUTF8(&ia, reinterpret_cast<const char*>(a),
                            static_cast<int32_t>(trimmed_prefix_len(a, la)));
        _icu->uiter_setUTF8(&ib, reinterpret_cast<const char*>(b),
                            static_cast<int32_t>(trimmed_prefix_len(b, lb)));
        r = _icu->ucol_strcollIter(_collator, &ia, &ib, &status);
    }
    // A failed call is treated like a tie, so its r is not used. The byte comparison takes the
    // full lengths, not the trimmed ones, to tell long values apart past the limit.
    return icu_failure(status) || r == 0 ? binary_compare(a, la, b, lb) : r;
}

int ICUCollation::contiguous_compare(const unsigned char* a, size_t la, const unsigned char* b, size_t lb) {
    int r = 0;
    if (_collator != nullptr)
        r = _icu->ucol_strcoll_sbcs(_collator, _map, reinterpret_cast<const char*>(a),
                                    static_cast<int32_t>(trimmed_prefix_len(a, la)),
                                    reinterpret_cast<const char*>(b),
                                    static_cast<int32_t>(trimmed_prefix_len(b, lb)));
    return r != 0 ? r : binary_compare(a, la, b, lb);
}

int ICUCollation::trancmp(UTBufferedIStream& a, uint64_t la, UTBufferedIStream& b, uint64_t lb) {
    return buffered_compare(a, la, b, lb);
}

// Nothing is known of the lengths here, so each value is read only as far as the collator or the
// tie-break asks.
int ICUCollation::trancmp(UTIStream& a, UTIStream& b) {
    ICUFragmentedString fa(this, a), fb(this, b);
    return Compare(fa, fb);
}

int ICUCollation::buffered_compare(UTBufferedIStream& a, uint64_t la, UTBufferedIStream& b, uint64_t lb) {
    if (_map != nullptr) {
        fill_window(a);
        fill_window(b);
        // When both values lie whole in their windows, they can be compared in one call without
        // setting up iterators. The windows are not consumed by this.
        if (a.available() == la && b.available() == lb) return contiguous_compare(a.cursor, la, b.cursor, lb);
    }
    ICUFragmentedString fa(this, a, la), fb(this, b, lb);
    return Compare(fa, fb);
}

int ICUCollation::Compare(ICUFragmentedString& a, ICUFragmentedString& b) {
    int r = 0;
    UErrorCode status = U_ZERO_ERROR;
    UCharIterator ia, ib;  // only the context is read before the shim has set them up
    ia.context = ib.context = nullptr;
    // Without a collator there is nothing to ask: the byte tie-break alone decides.
    if (_collator != nullptr) {
        a.InitializeICUIterator(&ia);
        // The iterators call back into a and b for more text, so both have to live until the
        // comparison is over.
        b.InitializeICUIterator(&ib);
        r = _icu->ucol_strcollIter(_collator, &ia, &ib, &status);
    }
    // The iterators may have stopped early, so the tie-break first reads on until it knows whether
    // each value is longer than the limit.
    if (icu_failure(status) || r == 0) r = fragmented_binary_compare(a, b);
    release_iterator(ia);
    release_iterator(ib);
    return r;
}

// The stream form of binary_compare, with the same result for the same bytes. It uses up both
// streams as far as it has to read.
int ICUCollation::fragmented_binary_compare(ICUFragmentedString& a, ICUFragmentedString& b) {
    size_t ignored;
    // After this loop _held above kLimit means a long value. Asking for kLimit bytes makes each
    // pass read, since an incomplete value holds no more than that.
    while (a._complete == 0)
        a._buffered_fill ? a.buffered_fill(kLimit, &ignored) : a.unbuffered_fill(kLimit, &ignored);
    while (b._complete == 0)
        b._buffered_fill ? b.buffered_fill(kLimit, &ignored) : b.unbuffered_fill(kLimit, &ignored);
    if (a._held <= kLimit) return b._held <= kLimit ? 0 : -1;
    if (b._held <= kLimit) return 1;
    // A private copy of a long value holds exactly kLimit + 1 bytes, the least either side can
    // hold. So n covers such a copy whole, and its stream already stands at byte n.
    size_t n = a._held < b._held ? a._held : b._held;
    int d = memcmp(a._data, b._data, n);
    if (d != 0) return sign(d);
    // Bytes compared from a stream's own window are still in the stream.
    if (a._buffered_fill) a._stream->skip(n);
    if (b._buffered_fill) b._stream->skip(n);
    unsigned char pa[kLimit], pb[kLimit];
    for (;;) {
        size_t ga = static_cast<size_t>(a._stream->get_all(pa, sizeof pa));
        size_t gb = static_cast<size_t>(b._stream->get_all(pb, sizeof pb));
        d = memcmp(pa, pb, ga < gb ? ga : gb);
        if (d != 0) return sign(d);
        // get_all comes back short only at the end of a stream, so unequal counts mean that one
        // value has ended and is the shorter. Both at 0 means that they are equal.
        if (ga != gb) return ga < gb ? -1 : 1;
        if (ga == 0) return 0;
    }
}

int ICUCollation::compare_character(const unsigned char* a, const unsigned char* a_end,
                                    const unsigned char** a_next, const unsigned char* b,
                                    const unsigned char* b_end, const unsigned char** b_next) {
    const size_t la = char_span(a, a_end), lb = char_span(b, b_end);
    // The next positions are set whatever the comparison gives, so a caller can step on after a
    // difference too.
    if (a_next != nullptr) *a_next = a + la;
    if (b_next != nullptr) *b_next = b + lb;
    return trancmp(a, la, b, lb);
}

// Goes character by character, so the matched part of s may have another length in bytes than p.
// An empty p matches and ends at s; after a failure matched_end is s as well.
bool ICUCollation::is_prefix(const unsigned char* p, const unsigned char* p_end, const unsigned char* s,
                             const unsigned char* s_end, const unsigned char** matched_end) {
    if (matched_end != nullptr) *matched_end = s;
    while (p < p_end) {
        if (s >= s_end) return false;
        const unsigned char *pn, *sn;
        if (compare_character(p, p_end, &pn, s, s_end, &sn) != 0) return false;
        p = pn;
        s = sn;
    }
    if (matched_end != nullptr) *matched_end = s;
    return true;
}

// ---- Case -----------------------------------------------------------------------------------------

uint64_t ICUCollation::convert_stream_case(UTOStream& out, UTIStream& in, bool upper) {
    // ICU's case functions work on UTF-16, so the text is converted from the charset on the way in
    // and back to it on the way out. The work runs through callbacks, which spares holding the
    // whole text in memory.
    UTLocale* locale = _locale != nullptr ? _locale : &Locale;
    const CharsetInfo* utf16 = UTLocale::GetCharsetInfoFromID(CSID_UTF16LE);
    CharsetConverter to16(locale, utf16, _charset);
    CharsetConverter from16(locale, _charset, utf16);
    CSConvIStream input(to16, in);
    CSConvOStream output(from16, out);
    UErrorCode status = U_ZERO_ERROR;
    if (upper)
        _icu->OTY_strToUpper(stream_output_function, &output, stream_input_function, &input, "", &status);
    else
        _icu->OTY_strToLower(stream_output_function, &output, stream_input_function, &input, "", &status);
    // The flush must come before produced() is asked, as the converter may still hold the last
    // characters.
    output.flush(1);
    return output.produced();
}

uint64_t ICUCollation::str_tolower(UTOStream& out, UTIStream& in) {
    return convert_stream_case(out, in, false);
}

uint64_t ICUCollation::str_toupper(UTOStream& out, UTIStream& in) {
    return convert_stream_case(out, in, true);
}

size_t ICUCollation::case_text(bool upper, void* out, size_t size, const void* text, size_t length) {
    if (out == nullptr) return 0;
    UTBufIStream in(text, length);
    UTBufOStream o(out, size);
    size_t n = static_cast<size_t>(convert_stream_case(o, in, upper));
    // The zero is added only if there is room and isn't counted in the result, so text that fills
    // out exactly has no terminator.
    if (n < size) static_cast<unsigned char*>(out)[n] = 0;
    return n;
}

size_t ICUCollation::str_tolower(void* out, size_t size, const void* text, size_t length) {
    return case_text(false, out, size, text, length);
}

size_t ICUCollation::str_toupper(void* out, size_t size, const void* text, size_t length) {
    return case_text(true, out, size, text, length);
}

size_t ICUCollation::char_tolower(void* out, size_t size, const void* ch, size_t available) {
    // A character cut short gives 0 and no output. available is tested first because the length
    // comes from reading the lead byte.
    if (available == 0 || available < char_length(*static_cast<const unsigned char*>(ch))) return 0;
    return case_text(false, out, size, ch, char_length(*static_cast<const unsigned char*>(ch)));
}

size_t ICUCollation::char_toupper(void* out, size_t size, const void* ch, size_t available) {
    if (available == 0 || available < char_length(*static_cast<const unsigned char*>(ch))) return 0;
    return case_text(true, out, size, ch, char_length(*static_cast<const unsigned char*>(ch)));
}

// ---- Hashes ---------------------------------------------------------------------------------------

double ICUCollation::hist_hash(const void* text, size_t length, unsigned, unsigned width) {
    if (length == 0) return 0.0;
    unsigned char key[8];
    size_t n = sortkey_prefix(key, sizeof key, text, length);
    // Key bytes beyond the requested width don't enter the value.
    if (n > width) n = width;
    double v = 0;
    // The key is read as a number in base 256, so numbers sort as keys do. Key bytes 2A 10 00 with
    // width 4 give 0x2A100000: three digits, then one place filled with zero below.
    for (size_t i = 0; i < n; ++i) v = v * 256 + key[i];
    for (size_t i = n; i < width; ++i) v *= 256;
    return v;
}

// A sort key can't be turned back into text, so the answer is the empty string.
void ICUCollation::hist_unhash(double, void* out, size_t, size_t, unsigned) {
    if (out != nullptr) *static_cast<unsigned char*>(out) = 0;
}

uint32_t ICUCollation::id_hash(const void* text, size_t length) {
    unsigned char key[128];
    // The hash starts from the sort key instead of the text, so differences that the collation
    // ignores, such as case, don't reach it.
    size_t n = sortkey_prefix(key, sizeof key, text, length);
    uint32_t h = static_cast<uint32_t>(n);
    size_t m = (n + 1) / 2;
    size_t k = m < 64 ? m : 64;
    for (size_t i = 0; i < k; ++i) h = (((h * 31) ^ key[i]) * 31) ^ key[k - i];
    return h;
}

// ---- Sort keys ------------------------------------------------------------------------------------

size_t ICUCollation::binary_encode(unsigned char* out, size_t size, const unsigned char* in, size_t length) {
    size_t n = 0;
    for (size_t i = 0; i < length && n < size; ++i) {
        unsigned char b = in[i];
        // Keeps 0 and 1 out of the encoded text, where they serve as end and mark, without
        // changing the order. Bytes 0 to 252 become 2 to 254; 253 to 255 become 255 followed by
        // the byte itself.
        if (b <= 252) {
            out[n++] = static_cast<unsigned char>(b + 2);
        } else {
            out[n++] = 255;
            // The pair may be cut when the key is full, which is allowed since the result is only
            // a prefix.
            if (n < size) out[n++] = b;
        }
    }
    return n;
}

// Writes the collator's key and, for a long value, the mark 1 and the encoded bytes. The closing
// zero is left to the callers, since only they know whether more text follows. Pass complete as
// false when the text may be cut short, and then look at incomplete.
size_t ICUCollation::do_sortkey_prefix(unsigned char* out, size_t size, const unsigned char* text,
                                       size_t length, bool complete, bool* incomplete) {
    *incomplete = false;
    int32_t r = 0;
    if (_collator != nullptr && size > 0) {
        UErrorCode status = U_ZERO_ERROR;
        const char* t = reinterpret_cast<const char*>(text);
        int32_t n = static_cast<int32_t>(trimmed_prefix_len(text, length));
        int32_t cap = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
        r = _map != nullptr
                ? _icu->ucol_getSortKeyPrefixSBCS(_collator, t, n, out, cap, _map, complete ? 1 : 0, &status)
                : _icu->ucol_getSortKeyPrefixUTF8(_collator, t, n, out, cap, complete ? 1 : 0, &status);
        // The text given was not enough to make the key. Nothing counts as written, and the caller
        // must start again with more text.
        if (status == U_INDEX_OUTOFBOUNDS_ERROR) {
            *incomplete = true;
            return 0;
        }
        if (r < 0) r = 0;
        // ICU can report the length that the full key would need; only what fits in out was
        // written.
        if (static_cast<size_t>(r) > size) r = cap;
    }
    size_t written = static_cast<size_t>(r);
    if (length > kLimit && written < size) {
        // A short value with the same collator key continues with 0 and a long one with 1, so the
        // short one sorts first, as in binary_compare. The bytes then start from the beginning of
        // the text, not from the limit.
        out[written++] = 1;
        written += binary_encode(out + written, size - written, text, length);
    }
    return written;
}

size_t ICUCollation::sortkey_prefix(void* out, size_t size, const void* text, size_t length) {
    // Without a buffer the size becomes 0, so none of the writes below can happen.
    if (out == nullptr) size = 0;
    auto* o = static_cast<unsigned char*>(out);
    bool incomplete;
    size_t n = do_sortkey_prefix(o, size, static_cast<const unsigned char*>(text), length, true, &incomplete);
    if (n < size) o[n++] = 0;
    return n;
}

size_t ICUCollation::sortkey_prefix(void* out, size_t size, UTIStream& in) {
    if (out == nullptr) size = 0;
    auto* o = static_cast<unsigned char*>(out);
    // One byte over the limit shows whether the value is long, and makes do_sortkey_prefix add the
    // mark and the first bytes itself.
    unsigned char piece[kLimit + 1];
    size_t got = static_cast<size_t>(in.get_all(piece, sizeof piece));
    bool incomplete;
    size_t n = do_sortkey_prefix(o, size, piece, got, true, &incomplete);
    if (got < sizeof piece) {
        if (n < size) o[n++] = 0;
        return n;
    }
    while (n < size) {
        got = static_cast<size_t>(in.get_all(piece, sizeof piece));
        if (got == 0) {
            o[n++] = 0;
            return n;
        }
        // Later pieces simply continue the encoded bytes; the mark stands once, before the first
        // of them.
        n += binary_encode(o + n, size - n, piece, got);
    }
    return n;
}

size_t ICUCollation::sortkey_prefix(void* out, size_t size, UTBufferedIStream& in, uint64_t length) {
    if (out == nullptr) size = 0;
    auto* o = static_cast<unsigned char*>(out);
    fill_window(in);
    size_t held = static_cast<size_t>(in.available());
    // A long value whose window holds no more than the collator's share would be keyed without
    // the mark between the collator's key and the bytes: key it from the stream instead.
    if (length > kLimit && held <= kLimit) return sortkey_prefix(out, size, static_cast<UTIStream&>(in));
    bool incomplete;
    // The window is enough if it holds the collator's full share or the whole value. Otherwise the
    // call may find that it needs more.
    size_t n = do_sortkey_prefix(o, size, in.cursor, held, held >= kLimit || length <= held, &incomplete);
    // Nothing has been taken from the window yet, so the stream form still sees the value from its
    // first byte.
    if (incomplete) return sortkey_prefix(out, size, static_cast<UTIStream&>(in));
    if (length <= kLimit) {
        if (n < size) o[n++] = 0;
        return n;
    }
    // The whole window went into the key above, so it is consumed before the next refill.
    in.cursor = in.end;
    while (n < size) {
        if (!fill_window(in)) {
            o[n++] = 0;
            return n;
        }
        n += binary_encode(o + n, size - n, in.cursor, static_cast<size_t>(in.available()));
        in.cursor = in.end;
    }
    return n;
}

size_t ICUCollation::sortkey_bound(a_sortkey_bound_type type, void* out, size_t size, const void* key,
                                   size_t key_length) {
    const auto* k = static_cast<const unsigned char*>(key);
    // The closing zero is no part of the weights. Left in, it would sort below any continuation of
    // the key.
    size_t len = key_length > 0 && k[key_length - 1] == 0 ? key_length - 1 : key_length;
    size_t bound = size < len ? size : len;
    size_t p = bound;
    // ICU puts a byte 1 between the levels of a key, so the first one ends the primary weights.
    // For the key 2A 10 01 05 00 with enough room, len is 4 and p is 2; without a 1, p stays at
    // bound.
    for (size_t i = 0; i < bound; ++i)
        if (k[i] == 1) {
            p = i;
            break;
        }
    return collation_sortkey_bound(type, static_cast<unsigned char*>(out), size, k, key_length, p);
}
