// Crypto option lists, the lock objects over the caller's callbacks, and the helpers a provider
// inside the library uses to reach its caller's allocation and log callbacks.
//
// Option lists are not locked (their users read them under their own lock or within one call).
// A DBTYCIMutex only forwards to the callbacks it was made from.
#pragma once
#include <cstdarg>
#include <cstddef>

#include "security/tyci_types.h"

// Parses name=value (or name#value) pairs separated by ";" into a new list in text order.
// 0, or the key-value parser's nonzero code with the list emptied. *error_key receives a copy
// (release with ut_free) of the key at which parsing stopped, or null when there was none.
int ParseTYCIOptionString(const char* text, _a_tyci_user_option** list, char** error_key);
// Frees the nodes of a list made by ParseTYCIOptionString with their names and values.
void FreeTYCIOptions(_a_tyci_user_option* list);

// The value of the first node named name (ASCII case ignored), whose used flag is then set.
const char* _TYCI_getOption(_a_tyci_user_option* list, const char* name);
// The first value found for the names of a null-terminated array, tried in order.
const char* _TYCI_getOption(_a_tyci_user_option* list, const char** names);
int _TYCI_IsNameInList(const char* name, const char* const* names);

class DBTYCIBaseMutex {
  public:
    DBTYCIBaseMutex() = default;
    virtual ~DBTYCIBaseMutex() = default;
    DBTYCIBaseMutex(const DBTYCIBaseMutex&) = delete;
    DBTYCIBaseMutex& operator=(const DBTYCIBaseMutex&) = delete;
    virtual void get() {}
    virtual void give() {}
};

class DBTYCIMutex : public DBTYCIBaseMutex {
  public:
    DBTYCIMutex(const a_tyci_callbacks* callbacks, void* context);
    ~DBTYCIMutex() override;
    void get() override;
    void give() override;

  private:
    void* handle_ = nullptr;
    const a_tyci_callbacks* callbacks_;
    void* context_;
};

// Holds a lock object for a scope.
class DBTYCILockGuard {
  public:
    explicit DBTYCILockGuard(DBTYCIBaseMutex* mutex) : mutex_(mutex) {
        if (mutex_) mutex_->get();
    }
    ~DBTYCILockGuard() {
        if (mutex_) mutex_->give();
    }
    DBTYCILockGuard(const DBTYCILockGuard&) = delete;
    DBTYCILockGuard& operator=(const DBTYCILockGuard&) = delete;

  private:
    DBTYCIBaseMutex* mutex_;
};

// The library's own callbacks: the memory layer and a log call that does nothing; no mutexes.
extern const a_tyci_callbacks tyci_callbacks;

// Provider helpers: each reads only the callbacks and context at the head of the environment.
const a_tyci_callbacks* _TYCIEnv_getCallbacks(TYCIEnvironment* env);
void* _TYCIEnv_getContext(TYCIEnvironment* env);
void* _TYCI_Alloc(TYCIEnvironment* env, size_t size);
void* _TYCI_Realloc(TYCIEnvironment* env, void* block, size_t size);
void _TYCI_Free(TYCIEnvironment* env, void* block);
char* _TYCI_Strdup(TYCIEnvironment* env, const char* text);
void _TYCI_Log_Text(TYCIEnvironment* env, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void _TYCI_Log_Data(TYCIEnvironment* env, const void* data, size_t length);
// Internal trace: bit 31 added to the level.
void _TYCI_Int_Log_Text(TYCIEnvironment* env, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void _TYCI_Int_Log_Data(TYCIEnvironment* env, const void* data, size_t length);
