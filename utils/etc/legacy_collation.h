// LegacyCollation: the table-driven collation of a 1280-byte packed order. Comparison, case
// mapping, hashing and sort keys are byte-table lookups; in a multibyte set a character weighs
// by its first byte, its trailing bytes count as they are.
//
// The library's built-in legacy orders (CollationInfo::dbinit__get_packed_legacy_collation) are
// kept as one zlib block, made by tools/legacy_collations.
#pragma once
#include "utils/etc/collation_base.h"

class LegacyCollation : public UTCollationImplementationBase {
  public:
    // The maps of `order` and its weights for the tailoring's case ('n': case ignored).
    LegacyCollation(UTLocale* locale, const CollationInfo* row, const a_packed_collation_order* order,
                    const UTCollationTailoring& tailoring, unsigned unused = 0);

    void reset();

    void close() override {}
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
    bool case_translation_preserves_sort_order() override { return _case_translation != 0; }

    double hist_hash(const void* text, size_t length, unsigned unused, unsigned width) override;
    void hist_unhash(double v, void* out, size_t unused1, size_t unused2, unsigned width) override;
    uint32_t id_hash(const void* text, size_t length) override;

    size_t suggested_sortkey_length(size_t length) override { return length; }
    size_t sortkey_prefix(void* out, size_t size, const void* text, size_t length) override;
    size_t sortkey_prefix(void* out, size_t size, UTIStream& in) override;
    size_t sortkey_prefix(void* out, size_t size, UTBufferedIStream& in, uint64_t length) override;
    size_t sortkey_prefix_vestrel(void* out, size_t size, UTIStream& in) override;
    size_t sortkey_prefix_vestrel(void* out, size_t size, UTBufferedIStream& in, uint64_t length) override;
    size_t sortkey_bound(a_sortkey_bound_type type, void* out, size_t size, const void* key,
                         size_t key_length) override;
    bool from_default() override { return false; }

    const unsigned char* weights() const { return _weights; }

    unsigned char _upper[256];
    unsigned char _lower[256];
    unsigned char _weights[256];
    uint32_t _case_translation;

  private:
    size_t map_text(const unsigned char* map, unsigned char* out, size_t size, const unsigned char* in,
                    size_t length) const;
    uint64_t zap_stream(const unsigned char* map, UTOStream& out, UTIStream& in) const;
    size_t case_char(const unsigned char* map, void* out, size_t size, const void* ch,
                     size_t available) const;
};

// The shared lower or upper bound of a sort key, cut at `bound` key bytes for the upper bound.
size_t collation_sortkey_bound(a_sortkey_bound_type type, unsigned char* out, size_t size,
                               const unsigned char* key, size_t key_length, size_t upper_cut);
