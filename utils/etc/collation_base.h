// The interface every collation implementation offers: comparing, casing, hashing and sort
// keys of text in one character set under one collation. LegacyCollation (byte tables) and
// ICUCollation (an ICU collator through the shim) implement it; UTCollation (collation.h)
// holds one of them in place.
//
// "Text" is a byte range in the collation's charset. Comparisons return negative, zero or
// positive. A character's length is 1 + (char_class[first byte] & 3) everywhere.
// An implementation is thread-compatible: it belongs to one caller at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/catalogue/collation_tailoring.h"

class UTIStream;
class UTOStream;
class UTBufferedIStream;

typedef uint32_t a_sortkey_bound_type;  // 1 upper bound, anything else lower bound
constexpr a_sortkey_bound_type SORTKEY_BOUND_UPPER = 1;

class UTCollationImplementationBase {
  public:
    // The class table is copied from `char_class` (256 bytes) or, when null, from the charset's
    // own packed order.
    UTCollationImplementationBase(UTLocale* locale, const CollationInfo* row, const CharsetInfo* charset,
                                  const unsigned char* char_class, const UTCollationTailoring& tailoring);
    virtual ~UTCollationImplementationBase() {}
    UTCollationImplementationBase(const UTCollationImplementationBase&) = delete;
    UTCollationImplementationBase& operator=(const UTCollationImplementationBase&) = delete;

    // Releases what the implementation holds; called before it is replaced or destroyed.
    virtual void close() = 0;

    virtual bool do_is_alpha(const void* ch, size_t available) = 0;
    virtual bool do_is_num(const void* ch, size_t available) = 0;
    virtual bool do_is_alphanum(const void* ch, size_t available) = 0;
    virtual bool do_is_space(const void* ch, size_t available) = 0;
    // Start of the character before pos (pos itself at or before start).
    virtual const unsigned char* prev_character(const unsigned char* start, const unsigned char* pos) const;

    virtual int trancmp(const char* a, const char* b) = 0;
    // The remaining contents of both streams, read to their ends.
    virtual int trancmp(UTIStream& a, UTIStream& b) = 0;
    // Two values whose remaining bytes are in buffered streams, with their lengths.
    virtual int trancmp(UTBufferedIStream& a, uint64_t la, UTBufferedIStream& b, uint64_t lb) = 0;
    virtual int trancmp(const void* a, size_t la, const void* b, size_t lb) = 0;
    // At most n bytes of each (a text also ends at its terminator).
    virtual int tranncmp(const char* a, const char* b, size_t n) = 0;

    // Case forms of the one character at ch; bytes written.
    virtual size_t char_tolower(void* out, size_t size, const void* ch, size_t available) = 0;
    virtual size_t char_toupper(void* out, size_t size, const void* ch, size_t available) = 0;
    // Case forms of a text; a terminator follows when there is room. Bytes of the result.
    virtual size_t str_tolower(void* out, size_t size, const void* text, size_t length) = 0;
    virtual size_t str_toupper(void* out, size_t size, const void* text, size_t length) = 0;
    // Of a whole stream; bytes the output took.
    virtual uint64_t str_tolower(UTOStream& out, UTIStream& in) = 0;
    virtual uint64_t str_toupper(UTOStream& out, UTIStream& in) = 0;

    // Order of the single characters at a and b; the next positions (each may be null)
    // receive the ends of the two characters.
    virtual int compare_character(const unsigned char* a, const unsigned char* a_end,
                                  const unsigned char** a_next, const unsigned char* b,
                                  const unsigned char* b_end, const unsigned char** b_next) = 0;
    // Whether s starts with a string equal to p; *matched_end (when true) is where it ends in s.
    virtual bool is_prefix(const unsigned char* p, const unsigned char* p_end, const unsigned char* s,
                           const unsigned char* s_end, const unsigned char** matched_end) = 0;
    virtual bool case_translation_preserves_sort_order() = 0;

    // A number that grows with the collation order of the first `width` characters.
    virtual double hist_hash(const void* text, size_t length, unsigned unused, unsigned width) = 0;
    // A text of width bytes (out holds width + 1) hashing back to about v.
    virtual void hist_unhash(double v, void* out, size_t unused1, size_t unused2, unsigned width) = 0;
    // Equal under the collation: equal hash.
    virtual uint32_t id_hash(const void* text, size_t length) = 0;

    virtual size_t suggested_sortkey_length(size_t length) = 0;
    // Sort keys: byte-wise comparison of keys is the collation order. The count includes the
    // terminating 0 when it fitted.
    virtual size_t sortkey_prefix(void* out, size_t size, const void* text, size_t length) = 0;
    virtual size_t sortkey_prefix(void* out, size_t size, UTIStream& in) = 0;
    virtual size_t sortkey_prefix(void* out, size_t size, UTBufferedIStream& in, uint64_t length) = 0;
    // The older key format.
    virtual size_t sortkey_prefix_vestrel(void* out, size_t size, UTIStream& in) = 0;
    virtual size_t sortkey_prefix_vestrel(void* out, size_t size, UTBufferedIStream& in, uint64_t length) = 0;
    virtual size_t sortkey_bound(a_sortkey_bound_type type, void* out, size_t size, const void* key,
                                 size_t key_length) = 0;
    // An ICU collation that fell back to the default collator.
    virtual bool from_default() = 0;

    // Characters in the range; the last one may run past its end and still counts.
    size_t num_characters(const void* text, size_t length) const;
    // The character at pos, cut to the output size and to end; bytes copied.
    size_t copy_character(void* out, size_t size, const unsigned char* pos, const unsigned char* end) const;
    unsigned char_length(unsigned char lead) const { return 1u + (_char_class[lead] & CHARCLASS_TRAIL_MASK); }
    // The bytes of the character at pos that stand before end (0 at the end).
    size_t char_span(const unsigned char* pos, const unsigned char* end) const {
        if (pos >= end) return 0;
        const size_t n = char_length(*pos);
        return n > static_cast<size_t>(end - pos) ? static_cast<size_t>(end - pos) : n;
    }

    const CharsetInfo* charset() const { return _charset; }
    const CollationInfo* collation() const { return _collation; }
    bool multibyte() const { return _multibyte != 0; }
    const unsigned char* char_class() const { return _char_class; }

    const CharsetInfo* _charset;
    const CollationInfo* _collation;
    UTLocale* _locale;
    uint32_t _multibyte;
    unsigned char _char_class[256];
    a_case_sensitivity _case;
    an_accent_sensitivity _accent;
    a_punctuation_sensitivity _punct;
    a_sort_type _sort;
};

// One character of a multi-byte set as the byte streams read it (UTIStream::do_get_mbcs).
struct an_mbcs_character {
    UTCollationImplementationBase* collation = nullptr;
    unsigned char bytes[4] = {};
    uint8_t count = 0;
    uint8_t state[2] = {};  // reading state of the stream that fills it

    // Case-map the character through its collation; unchanged without one.
    void tolower();
    void toupper();
};
