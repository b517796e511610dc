// ICUCollation: the Unicode collation algorithm with tailoring, through an ICU collator the
// shim opens for the tailoring's ICU locale. Single-byte text reaches ICU with its 256-unit map
// to UTF-16, any other text as UTF-8. The collator sees at most the first 1024 bytes of a value
// (cut back to a character boundary); longer values equal there are ordered by their bytes.
// Without the shim (or with a locale ICU cannot open) every collator call fails and values
// order by that byte tie-break alone.
#pragma once
#include "utils/etc/collation_base.h"
#include "utils/locale/conv/icu_shim.h"

class ICUCollation;

// A value being compared, handed to an ICU iterator piece by piece.
class ICUFragmentedString {
  public:
    static constexpr uint64_t kUnknown = UINT64_MAX;
    static constexpr size_t kLimit = 1024;  // the collator sees at most this many bytes

    // Over a stream (buffered or not) of unknown length.
    ICUFragmentedString(ICUCollation* collation, UTIStream& stream);
    // Over a buffered stream whose value has `total` bytes (kUnknown when not known).
    ICUFragmentedString(ICUCollation* collation, UTBufferedIStream& stream, uint64_t total);

    void InitializeICUIterator(kxicu::UCharIterator* iterator);
    // The shim's fill function: the context is the fragmented string.
    static const char* fill(void* context, int32_t needed, int32_t* length);

    const unsigned char* _data = nullptr;
    ICUCollation* _collation;
    size_t _usable = 0;
    size_t _held = 0;
    uint64_t _total = kUnknown;
    uint32_t _complete = 0;
    bool _buffered_fill = false;
    UTIStream* _stream;
    unsigned char _buffer[kLimit + 1];

  private:
    void init_buffered(UTBufferedIStream& stream, uint64_t total);
    void init_unbuffered();
    const unsigned char* unbuffered_fill(size_t needed, size_t* length);
    const unsigned char* buffered_fill(size_t needed, size_t* length);
    friend class ICUCollation;
};

class ICUCollation : public UTCollationImplementationBase {
  public:
    // *result: 1, or 0 when the tailoring had to be changed to be honoured.
    ICUCollation(UTLocale* locale, const CollationInfo* row, const CharsetInfo* charset,
                 const UTCollationTailoring& tailoring, int* result);

    // Sets the collator's attributes from the tailoring: 1, or 0 when it had to change it.
    static int apply_tailoring(const UTICU* icu, kxicu::UCollator* collator, UTCollationTailoring& tailoring);

    void close() override;
    bool do_is_alpha(const void* ch, size_t available) override;
    bool do_is_num(const void* ch, size_t available) override;
    bool do_is_alphanum(const void* ch, size_t available) override;
    bool do_is_space(const void* ch, size_t available) override;

    int trancmp(const char* a, const char* b) override;
    int trancmp(UTIStream& a, UTIStream& b) override;
    int trancmp(UTBufferedIStream& a, uint64_t la, UTBufferedIStream& b, uint64_t lb) override;
    int trancmp(const void* a, size_t la, const void* b, size_t lb) override;
    int tranncmp(const char* a, const char* b, size_t n) override;

    size_t char_tolower(void* out, size_t size, const void* ch, size_t available) override;
    size_t char_toupper(void* out, size_t size, const void* ch, size_t available) override;
    size_t str_tolower(void* out, size_t size, const void* text, size_t length) override;
    size_t str_toupper(void* out, size_t size, const void* text, size_t length) override;
    uint64_t str_tolower(UTOStream& out, UTIStream& in) override;
    uint64_t str_toupper(UTOStream& out, UTIStream& in) override;

    int compare_character(const unsigned char* a, const unsigned char* a_end, const unsigned char** a_next,
                          const unsigned char* b, const unsigned char* b_end,
                          const unsigned char** b_next) override;
    bool is_prefix(const unsigned char* p, const unsigned char* p_end, const unsigned char* s,
                   const unsigned char* s_end, const unsigned char** matched_end) override;
    bool case_translation_preserves_sort_order() override { return false; }

    double hist_hash(const void* text, size_t length, unsigned unused, unsigned width) override;
    void hist_unhash(double v, void* out, size_t unused1, size_t unused2, unsigned width) override;
    uint32_t id_hash(const void* text, size_t length) override;

    size_t suggested_sortkey_length(size_t length) override { return 2 * length; }
    size_t sortkey_prefix(void* out, size_t size, const void* text, size_t length) override;
    size_t sortkey_prefix(void* out, size_t size, UTIStream& in) override;
    size_t sortkey_prefix(void* out, size_t size, UTBufferedIStream& in, uint64_t length) override;
    size_t sortkey_prefix_vestrel(void* out, size_t size, UTIStream& in) override {
        return sortkey_prefix(out, size, in);
    }
    size_t sortkey_prefix_vestrel(void* out, size_t size, UTBufferedIStream& in, uint64_t length) override {
        return sortkey_prefix(out, size, in, length);
    }
    size_t sortkey_bound(a_sortkey_bound_type type, void* out, size_t size, const void* key,
                         size_t key_length) override;
    bool from_default() override { return _from_default != 0; }

    // The value's length cut to what the collator may see, at a character boundary.
    size_t trimmed_prefix_len(const unsigned char* text, size_t length) const;
    // Each byte b <= 252 as b + 2, others as 255 and b; stops when the output is full.
    static size_t binary_encode(unsigned char* out, size_t size, const unsigned char* in, size_t length);

    const UTICU* _icu;
    kxicu::UCollator* _collator = nullptr;
    const uint16_t* _map = nullptr;  // byte to UTF-16, or null for UTF-8 text
    uint32_t _from_default = 0;

  private:
    friend class ICUFragmentedString;
    kxicu::UChar32 code_point(const void* ch, size_t available) const;
    int buffered_compare(UTBufferedIStream& a, uint64_t la, UTBufferedIStream& b, uint64_t lb);
    int contiguous_compare(const unsigned char* a, size_t la, const unsigned char* b, size_t lb);
    int utf8_compare(const unsigned char* a, size_t la, const unsigned char* b, size_t lb);
    int Compare(ICUFragmentedString& a, ICUFragmentedString& b);
    int fragmented_binary_compare(ICUFragmentedString& a, ICUFragmentedString& b);
    size_t do_sortkey_prefix(unsigned char* out, size_t size, const unsigned char* text, size_t length,
                             bool complete, bool* incomplete);
    size_t case_text(bool upper, void* out, size_t size, const void* text, size_t length);
    uint64_t convert_stream_case(UTOStream& out, UTIStream& in, bool upper);
};
