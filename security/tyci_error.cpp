/*
 * Keeps error records, each a code, a system code and a null-terminated array of parameter texts,
 * and turns a code into a numbered message. The DBTYCIError methods own their texts through the
 * ut_ allocator, while the free functions at the end do the same work on a bare record through the
 * provider environment. Both sides share copy_parms, which is handed the matching allocator pair,
 * because a text must be freed by the side that allocated it. For a message, the code is looked up
 * in kMessages, which also tells which argument to format.
 */
#include "security/tyci_error.h"

#include <cstring>

#include "security/tyci_env.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

enum Arg { kNone, kParm, kSystem };

struct a_code_message {
    unsigned code;
    unsigned message;
    Arg arg;
};

// Searched from the front by code, so the order of rows carries no meaning. Codes without a row,
// such as 11 or 58, get kUnknownCodeMessage. Two codes may share a message, as 8 and 10 do.
const a_code_message kMessages[] = {
    {1, 17590, kNone},    {4, 13975, kNone},   {12, 13977, kNone},   {17, 14003, kNone},
    {18, 14215, kNone},   {19, 14216, kNone},  {20, 9123, kNone},    {21, 17440, kNone},
    {22, 17441, kNone},   {29, 17932, kNone},  {30, 17993, kNone},   {31, 18541, kNone},
    {32, 14909, kNone},   {33, 14530, kNone},  {34, 25988, kNone},   {35, 26617, kNone},
    {36, 26618, kNone},   {38, 14915, kNone},  {40, 29146, kNone},   {42, 26858, kNone},
    {44, 29304, kNone},   {45, 29305, kNone},  {46, 29307, kNone},   {47, 29308, kNone},
    {48, 29309, kNone},   {49, 29310, kNone},  {50, 29313, kNone},   {51, 29312, kNone},
    {52, 29314, kNone},   {54, 29496, kNone},  {2, 9845, kParm},     {5, 9118, kParm},
    {6, 14824, kParm},    {13, 13345, kParm},  {14, 13346, kParm},   {15, 13347, kParm},
    {23, 17446, kParm},   {25, 14554, kParm},  {26, 13972, kParm},   {27, 17589, kParm},
    {28, 17921, kParm},   {37, 26871, kParm},  {41, 29152, kParm},   {53, 29495, kParm},
    {56, 29694, kParm},   {57, 29695, kParm},  {3, 13974, kSystem},  {7, 11242, kSystem},
    {8, 11237, kSystem},  {9, 13976, kSystem}, {10, 11237, kSystem}, {16, 13980, kSystem},
    {24, 17591, kSystem},
};

constexpr unsigned kUnknownCodeMessage = 17587;

// Copies a null-terminated text array with the given allocator; entries that cannot be copied
// are left out. Null when nothing could be allocated.
template <typename Alloc, typename Free>
char** copy_parms(char* const* source, Alloc alloc, Free release) {
    size_t n = 0;
    while (source[n]) ++n;
    // One pointer more than there are texts, for the closing null.
    auto** out = static_cast<char**>(alloc((n + 1) * sizeof(char*)));
    if (!out) return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t length = std::strlen(source[i]) + 1;
        auto* text = static_cast<char*>(alloc(length));
        // Copying stops at the first text that gets no memory, so the result is a leading part of
        // the source: if the second of three fails, k stays 1 and the first text alone is kept.
        if (!text) break;
        std::memcpy(text, source[i], length);
        out[k++] = text;
    }
    out[k] = nullptr;
    // An empty source ends here too, so a non-null result holds at least one text.
    if (k == 0) {
        release(out);
        return nullptr;
    }
    return out;
}

}  // namespace

DBTYCIError::DBTYCIError() : mutex_(new DBTYCIBaseMutex) {}

DBTYCIError::DBTYCIError(DBTYCIEnvironment* environment) : mutex_(nullptr) {
    mutex_ = environment ? environment->createMutex() : nullptr;
    // Guarantees a lock object even when the environment is null or makes none.
    if (!mutex_) mutex_ = new DBTYCIBaseMutex;
}

DBTYCIError::~DBTYCIError() {
    _freeParms();
    delete mutex_;
}

// The new lock is made first, so a failure keeps the old one. The old lock is deleted without
// being taken, so no other thread may be using the object during this call.
void DBTYCIError::createMutex(DBTYCIEnvironment* environment) {
    DBTYCIBaseMutex* fresh = environment ? environment->createMutex() : nullptr;
    if (!fresh) return;
    delete mutex_;
    mutex_ = fresh;
}

// Takes no lock: callers hold it or have the object to themselves. Resetting the pointer makes a
// second call harmless.
void DBTYCIError::_freeParms() {
    if (!record_.parms) return;
    for (char** p = record_.parms; *p; ++p) ut_free(*p);
    ut_free(record_.parms);
    record_.parms = nullptr;
}

void DBTYCIError::Clear() {
    DBTYCILockGuard guard(mutex_);
    // Must come before the record is overwritten, or the only pointer to the texts would be lost.
    _freeParms();
    record_ = a_tyci_error{};
}

void DBTYCIError::AddParm(const char* text) {
    if (!text) return;
    DBTYCILockGuard guard(mutex_);
    size_t n = 0;
    if (record_.parms)
        while (record_.parms[n]) ++n;
    // The text is copied before the array grows, so running out of memory here leaves the list
    // untouched.
    char* copy = ut_strdup(text);
    if (!copy) return;
    // Room for the n old texts, the new one and the null: a list holding one text grows to three
    // pointers.
    auto** grown = static_cast<char**>(ut_realloc(record_.parms, (n + 2) * sizeof(char*)));
    if (!grown) {
        ut_free(copy);
        return;
    }
    grown[n] = copy;
    grown[n + 1] = nullptr;
    record_.parms = grown;
}

// The result points into the record and is valid until the parameters are next freed. The loop
// checks the entries before n, so an index far past the end stops at the closing null.
const char* DBTYCIError::GetParm(int n) {
    DBTYCILockGuard guard(mutex_);
    if (!record_.parms || n < 0) return nullptr;
    for (int i = 0; i < n; ++i)
        if (!record_.parms[i]) return nullptr;
    return record_.parms[n];
}

// The inner block drops the lock before AddParm takes it again. The parameter must not be one of
// this record's own texts, which are freed before it is copied.
void DBTYCIError::Set(unsigned code, const char* parameter, uint64_t system_code) {
    {
        DBTYCILockGuard guard(mutex_);
        _freeParms();
        record_ = a_tyci_error{};
        record_.code = code;
        record_.system_code = system_code;
    }
    AddParm(parameter);
}

void DBTYCIError::_CloneFrom(const a_tyci_error* source, unsigned lock) {
    DBTYCILockGuard guard(lock ? mutex_ : nullptr);
    _freeParms();
    if (!source) {
        record_.code = TYCI_ERR_NOT_AVAILABLE;
        record_.system_code = 0;
        return;
    }
    record_.code = static_cast<uint32_t>(source->code);
    record_.system_code = source->system_code;
    // If no text can be copied, parms becomes null, but the code and system code set above stay.
    if (source->parms) record_.parms = copy_parms(source->parms, ut_alloc, ut_free);
}

void DBTYCIError::CloneFrom(const DBTYCIError* other) {
    // Without this test the object would lock itself twice and free the texts it is about to copy.
    if (other == this) return;
    DBTYCILockGuard guard(mutex_);
    _freeParms();
    if (!other) {
        record_.code = TYCI_ERR_NOT_AVAILABLE;
        record_.system_code = 0;
        return;
    }
    DBTYCIError temporary;
    {
        DBTYCILockGuard other_guard(other->mutex_);
        // No lock is asked for because the temporary is local and the other object is already
        // locked by the guard above.
        temporary._CloneFrom(&other->record_, 0);
    }
    record_ = temporary.record_;
    // The struct copy handed the array to this object. Clearing the pointer keeps the temporary's
    // destructor from freeing it.
    temporary.record_.parms = nullptr;
}

unsigned DBTYCIError::_getTlsErrorId(unsigned* takes_parameter, unsigned* takes_system_code) const {
    unsigned code = static_cast<unsigned>(record_.code);
    for (const a_code_message& m : kMessages) {
        if (m.code != code) continue;
        if (takes_parameter) *takes_parameter = m.arg == kParm;
        if (takes_system_code) *takes_system_code = m.arg == kSystem;
        return m.message;
    }
    if (takes_parameter) *takes_parameter = 0;
    if (takes_system_code) *takes_system_code = 1;
    return kUnknownCodeMessage;
}

void DBTYCIError::GetString(UTLangStringBase* messages, char* buffer, size_t size, const char* parameter) {
    if (size == 0 || !messages || !buffer) return;
    buffer[0] = '\0';
    DBTYCILockGuard guard(mutex_);
    if (record_.code == 0) return;
    const char* parm = parameter ? parameter : (record_.parms ? record_.parms[0] : nullptr);
    unsigned takes_parameter = 0, takes_system_code = 0;
    unsigned id = _getTlsErrorId(&takes_parameter, &takes_system_code);
    // Every message gets an argument of its kind, so a text with a placeholder never reads a
    // missing one: the parameter (or ""), or the system code (an error number: 32 bits).
    if (!parm) parm = "";
    // Code 26 maps to 13972 and takes the parameter, while an unlisted 999 maps to 17587 and takes
    // the system code. The companion message alone gets a second argument, the variable's name.
    if (takes_system_code)
        messages->FormatMiscLangStr(id, buffer, size, static_cast<int>(record_.system_code));
    else if (record_.code == TYCI_ERR_FIPS_COMPANION)
        messages->FormatMiscLangStr(id, buffer, size, parm, "LD_LIBRARY_PATH");
    else
        messages->FormatMiscLangStr(id, buffer, size, takes_parameter ? parm : "");
}

// ---- Provider-side helpers ----------------------------------------------------------------------

int _TYCIError_Clear(a_tyci_error* err) {
    *err = a_tyci_error{};
    // The parms pointer is dropped without being freed, so a record that owns texts needs
    // TYCIError_Destroy first.
    return 0;
}

// Frees the texts but leaves code and system code alone; _TYCIError_SetError relies on this, as it
// stores both before calling here.
void TYCIError_Destroy(TYCIEnvironment* env, a_tyci_error* err) {
    if (!err || !err->parms) return;
    for (char** p = err->parms; *p; ++p) _TYCI_Free(env, *p);
    _TYCI_Free(env, err->parms);
    err->parms = nullptr;
}

// The target must be initialised, since its old texts are freed first, and it must not be the
// source itself.
void _TYCIError_Clone(TYCIEnvironment* env, a_tyci_error* target, const a_tyci_error* source) {
    TYCIError_Destroy(env, target);
    target->code = source->code;
    target->system_code = source->system_code;
    if (source->parms)
        target->parms = copy_parms(
            source->parms, [env](size_t n) { return _TYCI_Alloc(env, n); },
            [env](void* p) { _TYCI_Free(env, p); });
}

void _TYCIError_SetError(a_tyci_error* err, TYCIEnvironment* env, unsigned code, unsigned system_code,
                         const char* text) {
    err->code = code;
    err->system_code = system_code;
    TYCIError_Destroy(env, err);
    if (!text) return;
    auto** parms = static_cast<char**>(_TYCI_Alloc(env, 2 * sizeof(char*)));
    if (!parms) return;
    parms[0] = _TYCI_Strdup(env, text);
    parms[1] = nullptr;
    // A one-element list without its text is given up whole; the record then keeps its codes and a
    // null parms.
    if (!parms[0]) {
        _TYCI_Free(env, parms);
        return;
    }
    err->parms = parms;
}

void _TYCIError_SetError(a_tyci_error* err, TYCIEnvironment* env, unsigned code, const char* text) {
    _TYCIError_SetError(err, env, code, 0, text);
}

void _TYCIError_SetErrorIfOK(a_tyci_error* err, TYCIEnvironment* env, unsigned code, unsigned system_code,
                             const char* text) {
    // Code 0 is what marks a record as free, so a later error neither replaces the codes nor
    // allocates a text.
    if (err->code == 0) _TYCIError_SetError(err, env, code, system_code, text);
}

void _TYCIError_SetErrorIfOK(a_tyci_error* err, TYCIEnvironment* env, unsigned code, const char* text) {
    _TYCIError_SetErrorIfOK(err, env, code, 0, text);
}
