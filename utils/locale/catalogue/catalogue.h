// Catalogue of character sets, languages and collations.
//
// The fixed, built-in rows that the rest of the library names by pointer, never by text, and
// the lookups that turn the many forms of names (environment, database catalogues, resource
// files, conversion-table files) into those rows. Rows are constant; lookups are static,
// take no lock and are safe from any thread (their indexes are built once, on first use).
// Custom collation rows are built at run time and belong to their creator.
#pragma once
#include <cstddef>
#include <cstdint>

// A legacy collation in its 1280-byte packed form (stored in database files and custom
// collation records, so the layout is fixed).
struct a_packed_collation_order {
    unsigned char weight_case[256];    // weight of each byte when case is respected
    unsigned char weight_nocase[256];  // weight of each byte when case is ignored
    unsigned char lower[256];          // lower-case map
    unsigned char upper[256];          // upper-case map
    unsigned char char_class[256];     // CHARCLASS_* bits
};
static_assert(sizeof(a_packed_collation_order) == 1280, "packed collation order is 1280 bytes");

// Bits of a_packed_collation_order::char_class.
enum : unsigned char {
    CHARCLASS_TRAIL_MASK = 0x03,  // number of trailing bytes after a lead byte
    CHARCLASS_ALPHA = 0x20,
    CHARCLASS_DIGIT = 0x40,
    CHARCLASS_SPACE = 0x80,
};

// Label kinds: bits of a label's kind mask. A label may carry several.
enum : unsigned {
    CSLABEL_PRIMARY = 1,  // primary catalogue name
    CSLABEL_IANA = 2,     // IANA registry name or alias
    CSLABEL_MIME = 4,     // MIME preferred name
    CSLABEL_JAVA = 8,
    CSLABEL_WINDOWS = 16,
    CSLABEL_ICU_TABLE = 32,  // ICU canonical table name
    CSLABEL_IBM = 64,        // "ibm-" and a CCSID
    CSLABEL_ICU = 128,       // ICU converter name or alias
    CSLABEL_LEGACY = 256,    // the server's short name (resource-file names, resource charset text)
    CSLABEL_ANY = 0xFFFFFFFFu,
};

// Charset ids that converters and caches test.
enum : uint8_t {
    CSID_US_ASCII = 0,
    CSID_ISO_8859_1 = 1,
    CSID_WINDOWS_31J = 6,
    CSID_SHIFT_JIS = 7,
    CSID_EUC_JP = 8,
    CSID_EUC_TW = 10,
    CSID_GB18030 = 41,
    CSID_GBK = 42,
    CSID_WINDOWS_1252 = 47,
    CSID_UTF8 = 54,
    CSID_UTF16LE = 55,  // the UTF-16 every conversion pivots through
    CSID_UTF16BE = 56,
    CSID_CESU8 = 57,
    CSID_MAX = 57,  // ids run 0..57; 26 is not used
};

struct a_charset_label {
    const char* label;  // null ends a label list
    uint32_t kinds;
};

// One character set. Layout is internal (never filled by callers).
struct CharsetInfo {
    // Preferred labels, each an entry of _cslabels or null.
    const a_charset_label* _primary;
    const a_charset_label* _preferred_iana;    // kind 2
    const a_charset_label* _preferred_mime;    // kind 4
    const a_charset_label* _preferred_icu;     // kind 128
    const a_charset_label* _preferred_java;    // kind 8
    const a_charset_label* _preferred_legacy;  // kind 256
    const a_charset_label* _cslabels;          // ended by an entry without text
    // UTF-16 of bytes 0x80..0xFF; exactly the single-byte sets have one.
    const uint16_t* _to_utf16_upper128;
    int32_t _norvak_id;    // charset id of the synchronization download file
    int32_t _ms_codepage;  // Windows code page, -1 where none
    uint8_t _unit_width;   // 2 for the UTF-16 rows, else 1
    uint8_t _max_bytes;    // maximum bytes per character; 1 marks a single-byte set
    uint8_t _id;           // CSID_*
    uint8_t _subst_length;
    uint8_t _subst[4];  // written for what cannot be converted
    // The set's built-in legacy collation; null for the UTF-16 rows.
    const a_packed_collation_order* _packed_collation;

    unsigned id() const { return _id; }
    bool is_single_byte() const { return _max_bytes == 1; }
    const char* primary_label() const { return _primary->label; }

    // True when the label list holds the text under a kind in the mask (case, blanks, '-'
    // and '_' ignored).
    bool match_label(const char* label, unsigned kinds) const;
    // match_label without the skipping of leading blanks, '-' and '_'.
    bool do_match_label(const char* label, unsigned kinds) const;

    // "unknown" for null; the preferred label of kind 2, 4, 8, 128 or 256 when the row has
    // one; otherwise the primary label.
    static const char* safe_label(const CharsetInfo* cs, unsigned kind);

    // Byte-order mark of UTF-8, UTF-16LE and UTF-16BE; null and 0 for every other set.
    const unsigned char* get_BOM(size_t* length) const;
    // Length of the byte-order mark the buffer starts with (2 or 3), else 0.
    static size_t get_BOM_length(const void* data, size_t length);
    // "UTF16BE", "UTF16LE", "UTF16PE" (platform-endian), "UTF16OE" (opposite-endian).
    static bool is_UTF16_explicit_endian_label(const char* label);
};

// True when two labels are equal after dropping every blank, '-' and '_' and folding ASCII
// letters ("UTF-8" equals "utf8"). False when either is null.
bool equal_charset_labels(const char* a, const char* b);

// A language's catalogue id is its row number; language masks use bit id.
typedef unsigned OTY_LID;
enum : OTY_LID {
    OTY_LID_en = 0,
    OTY_LID_fr = 1,
    OTY_LID_de = 2,
    OTY_LID_es = 3,
    OTY_LID_ja = 4,
    OTY_LID_ko = 5,
    OTY_LID_pt = 6,
    OTY_LID_it = 7,
    OTY_LID_da = 8,
    OTY_LID_no = 9,
    OTY_LID_sv = 10,
    OTY_LID_fi = 11,
    OTY_LID_tw = 12,
    OTY_LID_zh = 13,
    OTY_LID_pl = 14,
    OTY_LID_ru = 15,
    OTY_LID_uk = 16,
    OTY_LID_cs = 17,
    OTY_LID_hu = 18,
    OTY_LID_el = 19,
    OTY_LID_he = 20,
    OTY_LID_ar = 21,
    OTY_LID_tr = 22,
    OTY_LID_nl = 23,
    OTY_LID_lt = 24,
    OTY_LID_th = 25,
};

struct LanguageInfo {
    int32_t _platform_lid;  // -1: none
    const char* _long_name;
    const char* _alt_name;  // may be null
    const char* _label;     // two letters

    OTY_LID id() const;
    uint32_t bit() const { return 1u << id(); }
    // "unknown" for null; kind 4 the two-letter label (the long name when it has none);
    // every other kind the long name.
    static const char* safe_label(const LanguageInfo* lang, unsigned kind);
};

struct a_custom_collation_info;  // utils/locale/catalogue/custom_collation_info.h
class UTLangStringBase;          // utils/locale/langstring.h
class UTCollationTailoring;      // utils/locale/catalogue/collation_tailoring.h

enum : uint8_t {
    COLLATION_KIND_LEGACY = 'L',  // byte-table collation
    COLLATION_KIND_ICU = 'I',
};

// One collation. Catalogue rows own nothing; a custom row owns its texts and packed order.
class CollationInfo {
  public:
    const char* _label;
    const CharsetInfo* _charset;   // null for "UCA" and custom ICU rows
    const char* _cs_sort_order;    // case-sensitive sort order of the companion server
    const char* _ci_sort_order;    // case-insensitive one
    uint32_t _lang_mask;           // languages served
    uint32_t _default_for_mask;    // languages for which it is its charset's default
    uint32_t _description_number;  // message number of the description
    uint8_t _group;                // listing group, 0 or 1
    uint8_t _kind;                 // COLLATION_KIND_*
    uint8_t _custom;
    char* _custom_description;                 // custom rows without a base only
    a_packed_collation_order* _custom_packed;  // custom rows only

    constexpr CollationInfo(const char* label, const CharsetInfo* charset, const char* cs_sort_order,
                            const char* ci_sort_order, uint32_t lang_mask, uint32_t default_for_mask,
                            uint32_t description_number, uint8_t group, uint8_t kind)
        : _label(label),
          _charset(charset),
          _cs_sort_order(cs_sort_order),
          _ci_sort_order(ci_sort_order),
          _lang_mask(lang_mask),
          _default_for_mask(default_for_mask),
          _description_number(description_number),
          _group(group),
          _kind(kind),
          _custom(0),
          _custom_description(nullptr),
          _custom_packed(nullptr) {}

    // A heap row from a custom collation record. Texts are read within their fields only.
    // After a failed allocation the texts or packed order that could not be copied are null.
    explicit CollationInfo(const a_custom_collation_info* info);
    ~CollationInfo();
    CollationInfo(const CollationInfo&) = delete;
    CollationInfo& operator=(const CollationInfo&) = delete;

    bool is_custom() const { return _custom != 0; }
    bool is_icu() const { return _kind == COLLATION_KIND_ICU; }

    // Two-letter labels of the languages in the mask, id 25 down to 0, joined by the
    // separator. 1, or 0 as soon as a piece does not fit (the buffer holds what fitted).
    static int GetLanguagesList(char* buffer, size_t size, const char* separator, unsigned mask);

    // The description: a custom row without a description number copies its own text; every
    // other row gives the text of its description number from the message source. The length.
    size_t get_description(UTLangStringBase& strings, char* buffer, size_t size) const;

    // The owned packed order of a custom row; an assertion (and null) for a catalogue row.
    const a_packed_collation_order* get_packed_collation_for_custom_collation() const;

    // The library's built-in legacy orders (utils/etc/legacy_collation.cpp). By label, ASCII
    // case ignored: true and the order copied, or false with out unchanged.
    static bool dbinit__get_packed_legacy_collation(const char* label, a_packed_collation_order* out);
    // A custom row's own order, else the built-in order of the row's label.
    bool dbinit__get_packed_legacy_collation(a_packed_collation_order* out) const;
    // The order of "10xLegacyNCHAR".
    static bool Get_10x_UTF8_nchar_bug_packed_legacy_collation(a_packed_collation_order* out);
    static size_t compressed_legacy_collations_size();
};

// Orders collation listings (qsort over an array of const CollationInfo*).
class OTYCollationIterator {
  public:
    // ICU before legacy, group 0 before 1; labels starting with a digit first, by their
    // leading number; otherwise case-insensitive label order.
    static int compare_collations(const void* a, const void* b);
};

class UTICU;                                                            // loader of the ICU shim library
typedef struct a_ut_safe_pthread_mutex_rec* a_ut_safe_pthread_mutex_t;  // osthreads.h

// The locale class: the catalogue's tables and lookups (static), the detection of the operating
// system's choices (static, utils/locale/conv/locale.cpp) and the process-wide locale object `Locale`
// (utils/locale/conv/locale.h) with its caches of conversion tables and single-byte maps.
class UTLocale {
  public:
    static constexpr int kNumCharsets = 57;
    static constexpr int kNumLanguages = 26;  // the language table has an end row besides
    static constexpr int kNumCollations = 70;

    static const CharsetInfo _charset_info[kNumCharsets];
    static const LanguageInfo _language_info[kNumLanguages + 1];
    static const CollationInfo _collation_info[kNumCollations];

    // Character sets. Each returns the first matching row in id order, or null.
    static const CharsetInfo* GetCharsetInfoFromLabel(const char* label, unsigned kinds);
    static const CharsetInfo* GetCharsetInfoFromNorvakCID(int id);
    static const CharsetInfo* GetCharsetInfoFromMicrosoftCID(int codepage);
    static const CharsetInfo* GetCharsetInfoFromID(unsigned id);  // CSID_*; null for 26 and above 57
    // Null and "none", "null", "unspecified", "unknown" in any case: names that callers accept
    // although no row has them.
    static bool isAcceptableUnknownCharsetLabel(const char* label);
    static int num_charsets() { return kNumCharsets; }

    // Languages.
    static const LanguageInfo* GetLanguageInfoFromLabel(const char* text);  // long, alternate or label
    static const LanguageInfo* GetLanguageInfoFromOtyLID(OTY_LID id);
    static const LanguageInfo* GetLanguageInfoFromPlatformLID(int id);

    // Collations.
    static const CollationInfo* GetCollationInfoFromLabel(const char* label);  // case ignored
    // The charset's default collation for the language (English when null); GB18030 as GBK.
    static const CollationInfo* GetCollationInfoFromCharsetLang(const CharsetInfo* cs,
                                                                const LanguageInfo* lang);
    static const CollationInfo* GetDefaultCollation();
    static int num_oty_collations() { return kNumCollations; }

    // Collation names: a label, optionally followed by tailoring text in parentheses
    // or braces. GetCollationLabel copies the label part (bounded, always terminated when size
    // allows) and sets *tail, when given, to the opening bracket or null. True when the whole
    // label fitted.
    static bool GetCollationLabel(const char* spec, char* buffer, size_t size, const char** tail);
    // Given the opening bracket, finds the tailoring text: after the bracket up to the matching
    // closing bracket ('}' for '{', else ')'), which must be the last character before trailing
    // blanks. False when it is not. The text is not terminated: *text and *length delimit it.
    static bool GetCollationTailoringText(const char* bracket, const char** text, size_t* length);
    // Tailorings of collation names (utils/etc/collation_label.cpp). The tailoring part alone,
    // parsed with the flags (nonzero: the restricted form): 1, or 0 for a null spec, an empty
    // label or rejected options.
    static int GetCollationTailoring(const char* spec, UTCollationTailoring* t, unsigned flags);
    // The row of the label (*found 1) with its options parsed, restricted for legacy rows;
    // null when there is no such row or the options are rejected.
    static const CollationInfo* GetCollationInfoAndTailoring(const char* spec, UTCollationTailoring* t,
                                                             unsigned* found);
    // The row of the label; an ICU row on a Japanese system sets upper case first and accents.
    static const CollationInfo* GetCollationTailoringDefaults(const char* spec, UTCollationTailoring* t);

    // ---- Detection (utils/locale/conv/locale.cpp) ----------------------------------------------
    // Each reads the environment afresh and always ends in a row.

    // honour_env: KXCHARSET, when set (even empty), names the set. Otherwise the text after the
    // first '.' of the operating-system locale's canonical name (up to an '@' modifier).
    // Default "ISO_8859-1:1987".
    static const CharsetInfo* FindOSCharset(unsigned honour_env);
    // honour_env: KXLANG, when set (even empty), names the language. Otherwise the label made
    // from the canonical locale name. Default "english".
    static const LanguageInfo* FindOSLanguage(unsigned honour_env);
    // The default collation of the set for the language, else for English. Null arguments mean
    // the operating system's set and language (environment honoured).
    static const CollationInfo* FindCollation(const CharsetInfo* cs, const LanguageInfo* lang);
    // FindCollation of the operating system's choices, else of ISO_8859-1:1987; else "1252LATIN1".
    static const CollationInfo* FindOSCollation();

    // ---- The locale object ------------------------------------------------------------------
    // Rows are found once, at construction, and never change. The caches are filled under the
    // object's mutex and what they hand out stays valid, unchanged, until fini().

    UTLocale();
    ~UTLocale();
    UTLocale(const UTLocale&) = delete;
    UTLocale& operator=(const UTLocale&) = delete;

    // init() finds the rows and creates the ICU loader; fini() releases every cached table and
    // map and the loader. The constructor calls init(), the destructor fini(); a later init()
    // follows a fini().
    void init();
    void fini();

    const CharsetInfo* os_charset() const { return _os_charset; }  // KXCHARSET honoured
    const CharsetInfo* os_charset_no_env() const { return _os_charset_no_env; }
    const CharsetInfo* us_ascii() const { return _us_ascii; }
    const CharsetInfo* utf16be() const { return _utf16be; }
    const CharsetInfo* utf16le() const { return _utf16le; }
    const CharsetInfo* utf8() const { return _utf8; }
    const CharsetInfo* cesu8() const { return _cesu8; }
    const LanguageInfo* os_language() const { return _os_language; }  // KXLANG honoured
    const LanguageInfo* english() const { return _english; }
    UTICU* icu() const { return _icu; }  // null when there is none

    // 256-byte table from source to target bytes (bytes below 0x80 map to themselves), built
    // on first use from the conversion-table file (use_file), the operating system (use_os;
    // none here) or ICU. Null unless both sets are single-byte and differ, or when no source
    // has the pair; a pair without a table is remembered too.
    const unsigned char* GetConversionTable(const CharsetInfo* target, const CharsetInfo* source,
                                            unsigned use_file, unsigned use_os);
    static unsigned conversion_table_hash(const CharsetInfo* source, const CharsetInfo* target);
    // The UTF-16 of bytes 0x80..0xFF of a single-byte set: from the row, else from ICU.
    bool GetUnicodeUpper128(uint16_t* out, const CharsetInfo* cs);
    // 256 UTF-16 units for the byte values of a single-byte set (identity below 0x80); null
    // for other sets and for sets whose upper half is unknown (remembered).
    const uint16_t* FindOrLoadSBCSToUTF16(const CharsetInfo* cs);
    // The inverse of that map for UTF-16 to the set: byte 256 * ix + (u & 0xFF), where
    // ix = table[u >> 8], is the set's byte for unit u; ix 0 or a byte of 0 means the set has no
    // byte for u. Units below 0x80 are the bytes themselves and are not looked up. Where two
    // bytes give one unit the lower byte wins; U+FFFD (a byte the set leaves unmapped) never
    // maps back. Null where FindOrLoadSBCSToUTF16 has no map (remembered).
    const unsigned char* FindOrLoadUTF16ToSBCS(const CharsetInfo* cs);

    bool ICUIsSupported() const;
    bool ICUVersionMismatch() const;

    // Sources of upper halves, through UTLocaleSources (utils/locale/conv/locale.h).
    bool read_cvf_conversion_table(unsigned char* upper, const CharsetInfo* target,
                                   const CharsetInfo* source);
    bool icu_generate_upper128(unsigned char* upper, const CharsetInfo* target, const CharsetInfo* source);
    bool icu_generate_unicode_map_upper128(uint16_t* upper, const CharsetInfo* cs);

    static constexpr unsigned kConversionBuckets = 32;

  private:
    struct ConversionTable;

    ConversionTable* find_conversion(const CharsetInfo* target, const CharsetInfo* source) const;

    a_ut_safe_pthread_mutex_t _mutex = nullptr;
    const CharsetInfo* _os_charset = nullptr;
    const CharsetInfo* _os_charset_no_env = nullptr;
    const CharsetInfo* _us_ascii = nullptr;
    const CharsetInfo* _utf16be = nullptr;
    const CharsetInfo* _utf16le = nullptr;
    const CharsetInfo* _utf8 = nullptr;
    const CharsetInfo* _cesu8 = nullptr;
    const LanguageInfo* _os_language = nullptr;
    const LanguageInfo* _english = nullptr;
    ConversionTable* _buckets[kConversionBuckets] = {};
    uint16_t** _sbcs_maps = nullptr;          // CSID_MAX + 1 slots once needed
    unsigned char** _sbcs_reverse = nullptr;  // likewise, the inverse maps
    UTICU* _icu = nullptr;
};

// The process-wide locale object (detection and its life: utils/locale/conv/locale.h).
extern UTLocale Locale;
