// The encryption level of a connection as a user writes it: "none", "simple", or "tls" with TLS
// parameters, e.g. tls(tls_type=rsa;fips=yes). It gives the level number and its name, keeps the
// TLS parameters for the stream that serves the connection, and records the word it did not
// accept.
//
// Only the parameter text and its parsed form are locked (find_parm may run in several
// threads); everything else belongs to the thread that owns the level.
#pragma once
#include <cstdint>

#include "osthreads.h"
#include "utils/config/connect_string.h"
#include "utils/containers/list_base.h"

class c_encrypt_level : public c_utils_link {
  public:
    enum : uint32_t {
        LEVEL_NONE = 0,
        LEVEL_SIMPLE = 1,
        LEVEL_TLS = 2,
        LEVEL_RSA_TLS = 3,
        LEVEL_RSA_TLS_FIPS = 4
    };

    // A known level without a name.
    c_encrypt_level(unsigned level, char* parameters);
    // set_level(name, parameters).
    c_encrypt_level(const char* name, const char* parameters);
    // Level, flags and name; its own copy of the parameter text; no error text.
    c_encrypt_level(const c_encrypt_level& other);
    // Level, parameters and mutual authentication; name and error text stay.
    c_encrypt_level& operator=(const c_encrypt_level& other);
    ~c_encrypt_level() override;

    void set_level(unsigned level);
    // 1 when the level was accepted, else 0 (the rejected word in the error text).
    int set_level(const char* name, const char* parameters);
    // The first element of a comma-separated list, e.g. tls(tls_type=rsa),simple. A null text
    // changes nothing and gives 1; a text without any element gives 0.
    int set_level(const char* text);
    // Replaces the parameter text (and forgets its parsed form); 0 when memory is short.
    int set_parms(const char* text);
    // The value of a TLS parameter by its row (utils/config/conn_tables.h), or null.
    const char* find_parm(uint16_t index);
    // "Unknown", "none", "simple", "rsa_tls", "rsa_tls_fips", or null (level 2).
    const char* get_level_name() const;
    void _set_error_str(const char* text);

    uint32_t level() const { return level_; }
    bool known() const { return known_ != 0; }
    bool is_tls() const { return tls_ != 0; }
    bool is_fips() const { return fips_ != 0; }
    const char* name() const { return name_; }
    const char* parameters() const { return parms_text_; }
    const char* error_text() const { return error_; }
    uint32_t mutual_authentication() const { return mutual_authentication_; }
    void set_mutual_authentication(uint32_t on) { mutual_authentication_ = on; }

  private:
    void clear_parsed();

    uint32_t level_ = 0;
    uint32_t known_ = 0;
    uint32_t tls_ = 0;
    uint32_t fips_ = 0;
    uint32_t mutual_authentication_ = 0;
    uint32_t parsed_ = 0;
    char* name_ = nullptr;
    char* parms_text_ = nullptr;
    char* error_ = nullptr;
    a_string_parms tls_parms_{};
    a_ut_safe_pthread_mutex_t lock_ = nullptr;
};

// The algorithm name a level asks a stream for, and whether it asks for FIPS: for "tls" the
// parameters' tls_type (default "rsa") and FIPS option; otherwise the level's name. A new text
// (ut_free), or null for a level without a name or when memory is short.
char* TYCI_LevelAlgorithmName(const c_encrypt_level& level, uint32_t* fips);
