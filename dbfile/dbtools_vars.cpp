/*
 * Checks the header page of a database or transaction-log file, copies its fields into the
 * per-file record, and reads or edits the log names kept on a page. The record starts from
 * ClearDBToolsVars; DoGetDbAttributes then fills it through CopyCommonHeaderInfo and hands it to
 * InitEncrypter. VerifyLogPage relies on the stamp stored by that earlier fill, so the database
 * header has to be read first. The log-name functions edit page buffers in place and take the page
 * size from the record or the caller.
 */
#include "dbfile/dbtools_vars.h"

#include <cstring>

#include "dbfile/dbfile_layout.h"
#include "dbfile/key_setup.h"

using namespace dbpage;

a_dbtools_vars::a_dbtools_vars() {
    ClearDBToolsVars(this);
}

void ClearDBToolsVars(a_dbtools_vars* vars) {
    // Pointers are zeroed without being freed, so whatever the record still owns must be released
    // before this call.
    std::memset(static_cast<void*>(vars), 0, sizeof(*vars));
    vars->checksum_size = CHECKSUM_SIZE;
    vars->kdf_scheme = 1;
    // Zero is a valid descriptor, so a cleared record needs -1 to mean that no file is open.
    vars->fd = -1;
}

UTErrorCode MakeDBError(int32_t code) {
    UTErrorCode e;
    e.kind = UT_ERROR_KIND_DBINIT;
    e.code = code;
    return e;
}

namespace {

bool caps_present(const void* page) {
    return (get32(page, FLAG_WORD) & FW_CAPS_PRESENT) != 0;
}

void read_caps(const void* page, uint32_t caps[4]) {
    // The 128-bit set is four little-endian words at 220, 224, 228 and 232; capability 64 is bit 0
    // of the third word.
    for (unsigned i = 0; i < 4; ++i) caps[i] = get32(page, CAPS + 4 * i);
}

// Capability 16 or 64 in a header that has its capability words.
bool has_needed_caps(const void* page) {
    if (!caps_present(page)) return false;
    uint32_t caps[4];
    read_caps(page, caps);
    return has_cap(caps, CAP_16) || has_cap(caps, CAP_TRAILER);
}

bool store_version_ok(const void* page) {
    uint32_t v, other;
    if (GetInternalStoreVersion(page, &v, &other)) return true;
    return v >= 67;
}

int32_t older_or_not_header(const void* page) {
    // MAGIC is at offset 20, but a known magic found 4 bytes later, at 24, marks an older layout
    // and yields "too old" instead of "not a header".
    uint32_t at24 = get32(page, STORE_VERSION);
    return (at24 == MAGIC_DB || at24 == MAGIC_ALT) ? DBERR_TOO_OLD : DBERR_NOT_HEADER;
}

}  // namespace

bool GetInternalStoreVersion(const void* page, uint32_t* version, uint32_t* other) {
    *version = get16(page, STORE_VERSION);
    *other = 201;
    return *version == 200 || *version == 201;
}

int32_t CopyCommonHeaderInfo(a_dbtools_vars* vars, const void* page) {
    unsigned exp = get16(page, PAGE_SIZE_EXP);
    // Checked before anything is written, so a bad exponent leaves the record untouched and the
    // shift below stays in range. Later failures leave it partly filled.
    if (!valid_page_exp(exp)) return DBERR_NOT_HEADER;
    vars->db_stamp = get32(page, DB_STAMP);
    vars->page_size = 1u << exp;
    vars->usable_page_size = vars->page_size - HEAD_SIZE;
    vars->header_format = 41;
    vars->word_a = 0;
    vars->word_b = get16(page, WORD_B);
    vars->offset_172 = get64(page, OFFSET_172);
    vars->offset_192 = get64(page, OFFSET_192);
    vars->log_start_offset = get64(page, LOG_START);
    vars->offset_212 = get64(page, OFFSET_212);
    vars->flag_word = get32(page, FLAG_WORD);
    // Cleared before the presence check, so a header without capability words cannot leave an
    // earlier page's set behind.
    std::memset(vars->caps, 0, sizeof vars->caps);
    if (!caps_present(page)) return DBERR_TOO_OLD;
    read_caps(page, vars->caps);
    if (!vars->cap(CAP_16) && !vars->cap(CAP_TRAILER)) return DBERR_TOO_OLD;
    vars->checksum_size = CHECKSUM_SIZE;
    if (vars->cap(CAP_CHECKSUMS)) vars->SetHasChecksums();
    // With exponent 12 the page has 4096 bytes, of which 4096 - 20 - 4 = 4072 remain usable.
    vars->usable_page_size -= vars->checksum_size;
    if (vars->cap(CAP_CREATED)) {
        vars->created.minutes = get32(page, CREATED);
        vars->created.subminute = get32(page, CREATED + 4);
    } else {
        // Older headers keep only the stamp, which is a local minute count.
        a_timestamp local{vars->db_stamp, 0};
        timestamp_local_to_utc(&local, &vars->created);
    }
    const uint8_t* b = bytes(page);
    // These fields adjoin one another from 716 up to 804, where the key-derivation fields begin.
    // Without the capability the record keeps its former values.
    if (vars->cap(CAP_40)) {
        std::memcpy(vars->block_716, b + 716, 16);
        vars->field_732 = get64(page, 732);
        std::memcpy(vars->block_740, b + 740, 16);
        vars->field_756 = get64(page, 756);
        vars->field_764 = get64(page, 764);
        std::memcpy(vars->block_772, b + 772, 16);
        std::memcpy(vars->block_788, b + 788, 16);
    }
    if (vars->cap(CAP_IV_FORM)) std::memcpy(vars->iv_base, b + IV_BASE, 16);
    return 0;
}

UTErrorCode DoGetDbAttributes(a_dbtools_vars* vars, const void* page, const char* key, a_cipher_error* err,
                              uint32_t instance, bool backup) {
    // Refused before the record is touched.
    if (get16(page, FILE_NO) == FILE_REFUSED) return MakeDBError(DBERR_REFUSED);
    int32_t code = CopyCommonHeaderInfo(vars, page);
    if (code != 0) return MakeDBError(code);
    // An encrypter error does not stop the copy: the offsets below are still filled, and the error
    // is returned at the end.
    UTErrorCode e = InitEncrypter(vars, page, key, err, instance, backup);
    vars->offset_204 = get64(page, OFFSET_204);
    vars->offset_336 = get64(page, OFFSET_336);
    vars->offset_344 = get64(page, OFFSET_344);
    vars->offset_352 = get64(page, OFFSET_352);
    return e;
}

UTErrorCode DoVerifyDefPage(a_dbtools_vars* vars, const void* page, a_page_id expected, bool alternate,
                            bool admit_third) {
    uint32_t magic = get32(page, MAGIC);
    // With alternate set, only MAGIC_ALT passes and admit_third has no effect.
    bool ok = alternate ? magic == MAGIC_ALT : (magic == MAGIC_DB || (admit_third && magic == MAGIC_THIRD));
    if (!ok) return MakeDBError(older_or_not_header(page));
    if (!has_needed_caps(page) || !store_version_ok(page)) return MakeDBError(DBERR_TOO_OLD);
    uint16_t file = get16(page, FILE_NO);
    if (file == FILE_REFUSED || file != expected.file || get32(page, PAGE_NO) != expected.page)
        return MakeDBError(DBERR_NOT_HEADER);
    return CheckEncryption(vars, page);
}

UTErrorCode VerifyLogPage(a_dbtools_vars* vars, const void* page) {
    if (get32(page, MAGIC) != MAGIC_DB) return MakeDBError(older_or_not_header(page));
    if (!has_needed_caps(page) || !store_version_ok(page)) return MakeDBError(DBERR_TOO_OLD);
    if (get16(page, FILE_NO) != FILE_LOG) return MakeDBError(DBERR_NOT_HEADER);
    // This must precede CopyCommonHeaderInfo, which overwrites db_stamp with the page's own value
    // and would make the comparison always succeed.
    if (get32(page, DB_STAMP) != vars->db_stamp) return MakeDBError(DBERR_OTHER_DB);
    int32_t code = CopyCommonHeaderInfo(vars, page);
    if (code != 0) return MakeDBError(code);
    return CheckEncryption(vars, page);
}

// ---- Log names ------------------------------------------------------------------------------

namespace {

// The names area of a log-names page: from the end of the page head to 4 bytes before the end.
struct names_area {
    char* begin;
    char* end;
    char* log_end;     // terminator of the log name
    char* mirror_end;  // terminator of the mirror name
};

// Fails unless both names are terminated inside the area, which for a 4096-byte page runs from 20
// up to 4092. An empty name still needs its zero byte.
bool find_names(void* page, uint32_t page_size, names_area* a) {
    if (page_size < HEAD_SIZE + CHECKSUM_SIZE) return false;
    char* p = static_cast<char*>(page);
    a->begin = p + HEAD_SIZE;
    a->end = p + page_size - CHECKSUM_SIZE;
    a->log_end = static_cast<char*>(std::memchr(a->begin, 0, a->end - a->begin));
    if (a->log_end == nullptr) return false;
    a->mirror_end = static_cast<char*>(std::memchr(a->log_end + 1, 0, a->end - (a->log_end + 1)));
    return a->mirror_end != nullptr;
}

// End of the bytes in use: past the mirror name's terminator and any further text.
char* used_end(const names_area& a) {
    // Trailing zeros count as free space, but the mirror name's terminator is kept even when
    // nothing follows it.
    char* e = a.end;
    while (e > a.mirror_end + 1 && e[-1] == 0) --e;
    return e;
}

}  // namespace

// Replaces one string inside packed text, where limit ends the bytes in use and end ends the
// space. The replacement must lie outside this buffer, since the tail moves before it is copied.
int32_t DoChangeString(char* text, const char* replacement, char* limit, char* end) {
    if (text == nullptr || text >= limit || limit > end) return DBERR_LOG_NAME_FIT;
    char* old_end = static_cast<char*>(std::memchr(text, 0, limit - text));
    if (old_end == nullptr) return DBERR_LOG_NAME_FIT;
    size_t old_len = static_cast<size_t>(old_end - text);
    size_t new_len = std::strlen(replacement);
    char* tail = old_end + 1;  // what follows the old text and its terminator
    size_t tail_len = static_cast<size_t>(limit - tail);
    if (new_len > old_len) {
        size_t growth = new_len - old_len;
        // Tested before any byte moves, so a name that does not fit leaves the text unchanged.
        if (growth > static_cast<size_t>(end - limit)) return DBERR_LOG_NAME_FIT;
        // Replacing "ab" with "abcd" gives a growth of 2, so the tail moves 2 bytes up; memmove is
        // needed because the ranges can overlap.
        std::memmove(tail + growth, tail, tail_len);
    } else if (new_len < old_len) {
        size_t shrink = old_len - new_len;
        std::memmove(tail - shrink, tail, tail_len);
        // Zeroing the vacated bytes lets used_end count them as free next time.
        std::memset(limit - shrink, 0, shrink);
    }
    std::memcpy(text, replacement, new_len + 1);
    return 0;
}

int32_t DoGetLogNamesFromPage(void* page, char** log, char** mirror, char** rest,
                              const a_dbtools_vars* vars) {
    names_area a;
    // Outputs are cleared first, so a failure leaves them null. On success they point into the
    // page itself and last only as long as that buffer.
    if (log) *log = nullptr;
    if (mirror) *mirror = nullptr;
    if (rest) *rest = nullptr;
    if (!find_names(page, vars->page_size, &a)) return DBERR_NO_LOG_NAMES;
    if (log) *log = a.begin;
    if (mirror) *mirror = a.log_end + 1;
    if (rest) *rest = a.mirror_end + 1 < a.end ? a.mirror_end + 1 : nullptr;
    return 0;
}

// Zero in which selects the log name, any other value the mirror name. Text after the chosen name
// shifts with it.
int32_t DoGetAndChangeLogName(void* page, const char* name, uint32_t page_size, int which) {
    names_area a;
    if (!find_names(page, page_size, &a)) return DBERR_NO_LOG_NAMES;
    char* text = which == 0 ? a.begin : a.log_end + 1;
    return DoChangeString(text, name, used_end(a), a.end);
}

int32_t DoSetLogNames(void* header, a_dbtools_vars* vars, const char* log, const char* mirror,
                      void* names_page) {
    if (!(get32(header, FLAG_WORD) & FW_LOG_NAMES_PAGE)) {
        if (log == nullptr) return 0;
        size_t n = std::strlen(log);
        // The field holds 40 bytes, so 39 characters plus the terminator is the longest name.
        if (n >= LOG_NAME_SIZE) return DBERR_LOG_NAME_FIT;
        char* field = reinterpret_cast<char*>(bytes(header) + LOG_NAME);
        std::memset(field, 0, LOG_NAME_SIZE);
        std::memcpy(field, log, n);
        return 0;
    }
    if (names_page == nullptr) return DBERR_NO_LOG_NAMES;
    if (log) {
        int32_t code = DoGetAndChangeLogName(names_page, log, vars->page_size, 0);
        if (code != 0) return code;
    }
    // The mirror name is located afresh here, because changing the log name may have shifted it.
    if (mirror) return DoGetAndChangeLogName(names_page, mirror, vars->page_size, 1);
    return 0;
}
