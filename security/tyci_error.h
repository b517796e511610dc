// Error records of the crypto interface.
//
// Providers fill the plain a_tyci_error (the _TYCIError_* helpers below serve the built-in
// provider); the frame keeps its copy in a DBTYCIError, which can be locked, copied between
// threads and turned into a message of the language resource file. A DBTYCIError made without an
// environment has a lock that does nothing and belongs to one thread.
#pragma once
#include <cstddef>

#include "security/tyci_options.h"
#include "security/tyci_types.h"
#include "utils/text/ut_string.h"

class DBTYCIEnvironment;
class UTLangStringBase;

class DBTYCIError {
  public:
    DBTYCIError();
    explicit DBTYCIError(DBTYCIEnvironment* environment);
    ~DBTYCIError();
    DBTYCIError(const DBTYCIError&) = delete;
    DBTYCIError& operator=(const DBTYCIError&) = delete;

    // Replaces the lock object by one the environment makes.
    void createMutex(DBTYCIEnvironment* environment);

    void Clear();
    // Appends a copy of the text (null: nothing); the list stays as it was when memory runs out.
    void AddParm(const char* text);
    // The n-th parameter from 0, or null.
    const char* GetParm(int n);

    // Copies a provider record (null: code 58); under the lock only when lock is nonzero.
    void _CloneFrom(const a_tyci_error* source, unsigned lock);
    // Copies another object (null: code 58). Locks this object, then the other.
    void CloneFrom(const DBTYCIError* other);

    // Message number of the code; whether it takes the parameter or the system code.
    unsigned _getTlsErrorId(unsigned* takes_parameter, unsigned* takes_system_code) const;
    // Formats the code's message into buffer[size] (empty for code 0). parameter: the given one,
    // else the record's first, else none.
    void GetString(UTLangStringBase* messages, char* buffer, size_t size, const char* parameter);

    unsigned code() const { return static_cast<unsigned>(record_.code); }
    uint64_t system_code() const { return record_.system_code; }
    // Sets the code alone (no lock), as wrappers do for a missing provider call.
    void set_code(unsigned code) { record_.code = code; }
    // Sets code, system code and an optional parameter, under the lock.
    void Set(unsigned code, const char* parameter = nullptr, uint64_t system_code = 0);
    const a_tyci_error& record() const { return record_; }

    void _freeParms();

  private:
    UTHeap heap_;
    a_tyci_error record_{};
    DBTYCIBaseMutex* mutex_;
};

// Provider-side helpers (allocation through the provider environment's callbacks).
int _TYCIError_Clear(a_tyci_error* err);
void TYCIError_Destroy(TYCIEnvironment* env, a_tyci_error* err);
void _TYCIError_Clone(TYCIEnvironment* env, a_tyci_error* target, const a_tyci_error* source);
void _TYCIError_SetError(a_tyci_error* err, TYCIEnvironment* env, unsigned code, unsigned system_code,
                         const char* text);
void _TYCIError_SetError(a_tyci_error* err, TYCIEnvironment* env, unsigned code, const char* text);
// The same, only while the record holds no error: the first error reported wins.
void _TYCIError_SetErrorIfOK(a_tyci_error* err, TYCIEnvironment* env, unsigned code, unsigned system_code,
                             const char* text);
void _TYCIError_SetErrorIfOK(a_tyci_error* err, TYCIEnvironment* env, unsigned code, const char* text);
