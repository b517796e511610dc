/*
 * Turns the written form of an encryption level into a number, flags and, for TLS, parameters. A
 * list text is cut down to its first element, which goes to set_level(name, parameters); that
 * stores both texts and, for an accepted name, finishes in set_level(number). find_parm parses the
 * stored parameter text when a value is first asked for and keeps the result until set_parms drops
 * it.
 */
#include "security/encrypt_level.h"

#include <pthread.h>
#include <strings.h>

#include <cstring>

#include "security/tyci_options.h"
#include "utils/config/conn_tables.h"
#include "utils/config/cs_list.h"
#include "utils/config/value_parse.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_mutex.h"

namespace {

// Replaces *slot by a copy of text (null empties it); false when memory is short.
bool replace(char** slot, const char* text) {
    // The copy is made before the old text is freed, so a failure leaves the slot as it was and
    // text may even be the slot's own string.
    char* copy = nullptr;
    if (text && !(copy = ut_strdup(text))) return false;
    ut_free(*slot);
    *slot = copy;
    return true;
}

// The parameter text may hold an identity password.
void wipe_free(char* text) {
    if (!text) return;
    // A plain memset just before a free may be optimised away; explicit_bzero is not.
    explicit_bzero(text, std::strlen(text));
    ut_free(text);
}

// The algorithm and FIPS choice of TLS parameters, read as the stream reads them, so that the level
// a connection accepts and the algorithm its stream is asked for never disagree: the tls_type
// (default "rsa") as a new text, or null when memory is short.
char* tls_algorithm(const char* parameters, uint32_t* fips) {
    *fips = 0;
    _a_tyci_user_option* options = nullptr;
    char* error_key = nullptr;
    // The parse result is not looked at, so options taken from a text with errors still count.
    ParseTYCIOptionString(parameters, &options, &error_key);
    ut_free(error_key);
    const char* type = _TYCI_getOption(options, "tls_type");
    if (const char* v = _TYCI_getOption(options, "FIPS")) ParseYesNo(v, fips, 1);
    // Copied before the options are freed, since type may point into them.
    char* result = ut_strdup(type ? type : "rsa");
    FreeTYCIOptions(options);
    return result;
}

}  // namespace

c_encrypt_level::c_encrypt_level(unsigned level, char* parameters) {
    // The lock comes first because set_parms takes it.
    ut_safe_pthread_mutex_init(&lock_, nullptr);
    set_level(level);
    set_parms(parameters);
}

c_encrypt_level::c_encrypt_level(const char* name, const char* parameters) {
    ut_safe_pthread_mutex_init(&lock_, nullptr);
    set_level(name, parameters);
}

c_encrypt_level::c_encrypt_level(const c_encrypt_level& other) : c_utils_link() {
    ut_safe_pthread_mutex_init(&lock_, nullptr);
    // The fields are copied one by one instead of through set_level(number), which would mark an
    // unknown level as known. The parsed form is left out; the copy parses its own text when
    // asked.
    level_ = other.level_;
    known_ = other.known_;
    tls_ = other.tls_;
    fips_ = other.fips_;
    mutual_authentication_ = other.mutual_authentication_;
    replace(&name_, other.name_);
    set_parms(other.parms_text_);
}

c_encrypt_level& c_encrypt_level::operator=(const c_encrypt_level& other) {
    if (this == &other) return *this;
    set_level(other.level_);
    set_parms(other.parms_text_);
    mutual_authentication_ = other.mutual_authentication_;
    return *this;
}

c_encrypt_level::~c_encrypt_level() {
    ut_free(name_);
    ut_free(error_);
    clear_parsed();
    wipe_free(parms_text_);
    ut_safe_pthread_mutex_destroy(&lock_);
}

// Call it with lock_ held, or when no other thread can reach the object, as in the destructor.
void c_encrypt_level::clear_parsed() {
    if (parsed_) FreeStringParms(&tls_parms_);
    tls_parms_ = a_string_parms{};
    parsed_ = 0;
}

void c_encrypt_level::set_level(unsigned level) {
    level_ = level;
    known_ = 1;
    // Levels 2 to 4 count as TLS, and of these 4 alone sets FIPS.
    tls_ = level >= LEVEL_TLS && level <= LEVEL_RSA_TLS_FIPS;
    fips_ = level == LEVEL_RSA_TLS_FIPS;
}

int c_encrypt_level::set_parms(const char* text) {
    UTMutexGuard guard(lock_);
    clear_parsed();
    // Copying before wiping lets text be the object's own parameter text. If the copy fails, the
    // old text stays and find_parm parses it again, as its parsed form is already gone.
    char* copy = nullptr;
    if (text && !(copy = ut_strdup(text))) return 0;
    wipe_free(parms_text_);
    parms_text_ = copy;
    return 1;
}

const char* c_encrypt_level::find_parm(uint16_t index) {
    UTMutexGuard guard(lock_);
    if (!parms_text_ || index >= TLS_ROWS) return nullptr;
    if (!parsed_) {
        // Parsed into a local first, so a failed parse leaves the members untouched.
        a_string_parms parms{};
        if (ParseTLSStringParms(parms_text_, &parms, true) != 0) {
            FreeStringParms(&parms);
            return nullptr;  // tried again at the next call
        }
        tls_parms_ = parms;
        parsed_ = 1;
    }
    // The pointer belongs to this object and ends with the next set_parms, assignment or
    // destruction.
    return tls_parms_.values[index];
}

int c_encrypt_level::set_level(const char* name, const char* parameters) {
    replace(&name_, name);
    // Cleared first, so a return of 0 from the TLS branch leaves the level unknown while level_
    // keeps its old number. After tls(tls_type=ecc;fips=yes) the TLS and FIPS flags are set and
    // the error text is "ecc". An unrecognised word such as "aes" also gives 0 but ends as a known
    // level "none", so callers must look at the result.
    known_ = tls_ = fips_ = 0;
    if (!set_parms(parameters)) return 0;
    if (name && ut_stricmp(name, "none") == 0) {
        set_level(LEVEL_NONE);
        return 1;
    }
    if (name && ut_stricmp(name, "simple") == 0) {
        set_level(LEVEL_SIMPLE);
        return 1;
    }
    if (name && ut_stricmp(name, "tls") == 0) {
        tls_ = 1;
        uint32_t fips = 0;
        char* type = tls_algorithm(parameters, &fips);
        if (!type) return 0;
        fips_ = fips;
        const bool rsa = ut_stricmp(type, "rsa") == 0;
        if (!rsa) _set_error_str(type);
        ut_free(type);
        if (!rsa) return 0;
        set_level(fips_ ? LEVEL_RSA_TLS_FIPS : LEVEL_RSA_TLS);
        return 1;
    }
    _set_error_str(name);
    set_level(LEVEL_NONE);
    return 0;
}

int c_encrypt_level::set_level(const char* text) {
    if (!text) return 1;
    a_cs_list_element_list list;
    int result = 0;
    if (ParseCSListString(text, &list, nullptr) == CSLIST_OK) {
        // Nothing but blanks or commas names no level: not accepted.
        if (a_cs_list_element* first = list.first()) result = set_level(first->name(), first->value());
    }
    // Cleared only after set_level has copied the name and value that belong to the list.
    ClearCSList(&list);
    return result;
}

const char* c_encrypt_level::get_level_name() const {
    if (!known_) return "Unknown";
    switch (level_) {
        case LEVEL_NONE:
            return "none";
        case LEVEL_SIMPLE:
            return "simple";
        case LEVEL_RSA_TLS:
            return "rsa_tls";
        case LEVEL_RSA_TLS_FIPS:
            return "rsa_tls_fips";
        default:
            return nullptr;
    }
}

void c_encrypt_level::_set_error_str(const char* text) {
    replace(&error_, text);
}

char* TYCI_LevelAlgorithmName(const c_encrypt_level& level, uint32_t* fips) {
    if (fips) *fips = 0;
    const char* name = level.name();
    if (!name) return nullptr;
    // Only "tls" reads the parameters: a "simple" level with fips=yes still reports FIPS as 0.
    if (ut_stricmp(name, "tls") != 0) return ut_strdup(name);
    uint32_t f = 0;
    char* result = tls_algorithm(level.parameters(), &f);
    if (fips) *fips = f;
    return result;
}
