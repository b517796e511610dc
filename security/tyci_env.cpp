/*
 * Sends each request for a hasher, encrypter, stream, certificate handler or key object to one of
 * four provider interfaces, chosen by the FIPS setting, the request's options and the algorithm
 * tables; an open custom library overrides that choice. Init comes first: it creates the
 * interfaces and binds one, and _loadInterface binds others on demand. A factory takes a
 * reference, checks the FIPS declaration and the provider's table, calls the provider and lets
 * finish wrap the object and drop the reference. Support queries bind in the same way but discard
 * the error. Custom and FIPS library handles are static, shared by all environments.
 */
#include "security/tyci_env.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "security/tyci_dll.h"
#include "utils/config/value_parse.h"
#include "utils/os/prodfile.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_mutex.h"

// Shared by the whole process: the first constructor that finds a custom library sets the handle
// and the name, and later constructors leave them alone.
void* DBTYCIEnvironment::_custom_dll = nullptr;
char DBTYCIEnvironment::_custom_dll_filename[4097] = {};
void* DBTYCIEnvironment::_fips_dll = nullptr;
char DBTYCIEnvironment::_fips_dll_filename[4097] = {};
void* DBTYCIEnvironment::_dll_handles[4] = {};

// Constructed at start-up, so KX_ENCRYPTION_LIBRARY has to be set before the process starts for
// this constructor to see it. The static members above are constant-initialized and therefore
// already zero when it runs.
DBTYCIEnvironment TYCIEnv(&tyci_callbacks, nullptr);

namespace {

// names is a list ended by null, and iface is the index into ifaces_ that serves the algorithm
// when FIPS was not requested. A row with id 255 ends each table, so 255 cannot be a real id.
struct a_tyci_algorithm {
    uint8_t id;
    const char* const* names;
    uint32_t iface;
};

const char* const kAES128[] = {"AES", "AES128", "AES-128", "AES_128", nullptr};
const char* const kAES256[] = {"AES256", "AES-256", "AES_256", nullptr};
const char* const kAES128Fips[] = {"AES_FIPS", "AES128_FIPS", "AES-128_FIPS", "AES_128_FIPS", nullptr};
const char* const kAES256Fips[] = {"AES256_FIPS", "AES-256_FIPS", "AES_256_FIPS", nullptr};
const char* const kSHA256[] = {"SHA256", "SHA-256", "SHA_256", nullptr};
const char* const kSHA1[] = {"SHA1", "SHA-1", "SHA_1", nullptr};
const char* const kMD5[] = {"MD5", nullptr};
const char* const kCRC[] = {"CRC32", "CRC", nullptr};
const char* const kHMACMD5[] = {"HMAC_MD5", nullptr};
const char* const kSHA256Fips[] = {"SHA256_FIPS", "SHA-256_FIPS", "SHA_256_FIPS", nullptr};
const char* const kSHA1Fips[] = {"SHA1_FIPS", "SHA-1_FIPS", "SHA_1_FIPS", nullptr};
const char* const kRSA[] = {"rsa", "rsa_tls", nullptr};
const char* const kRSAFips[] = {"rsa_tls_fips", nullptr};

// The first row is also the default: CreateBlockEncrypter takes it when no name is given. Ids 3
// and 5 lead to interface 1, the FIPS one, even when the environment is not in FIPS mode.
const a_tyci_algorithm EncAlgorithms[] = {
    {2, kAES128, 0}, {4, kAES256, 0}, {3, kAES128Fips, 1}, {5, kAES256Fips, 1}, {255, nullptr, 0}};
// Id 6, the checksum, is written as a literal in hasher_index, so the two places have to change
// together.
const a_tyci_algorithm HashAlgorithms[] = {{1, kSHA256, 0},   {3, kSHA1, 0},    {5, kMD5, 0},
                                           {6, kCRC, 0},      {7, kHMACMD5, 0}, {2, kSHA256Fips, 1},
                                           {4, kSHA1Fips, 1}, {255, nullptr, 0}};
// Ids have a meaning only within their own table: 3 is rsa here, SHA-1 among the hashers and
// AES_FIPS among the encrypters.
const a_tyci_algorithm StreamAlgorithms[] = {{3, kRSA, 0}, {4, kRSAFips, 1}, {255, nullptr, 0}};

// A null name finds no row, so a caller that accepts a missing name has to deal with it first.
const a_tyci_algorithm* row_by_name(const a_tyci_algorithm* table, const char* name) {
    if (!name) return nullptr;
    for (; table->id != 255; ++table)
        if (_TYCI_IsNameInList(name, table->names)) return table;
    return nullptr;
}

// The loop stops before comparing the end row, so asking for 255 gives null and not the row with
// null names.
const a_tyci_algorithm* row_by_id(const a_tyci_algorithm* table, unsigned id) {
    for (; table->id != 255; ++table)
        if (table->id == id) return table;
    return nullptr;
}

// The interface a request goes to: the FIPS provider's under FIPS, else that of the algorithm's
// row, looked up only then; false, with `code` set, for an algorithm not in the table.
template <class Find>
bool route(bool fips, unsigned code, DBTYCIError* error, uint32_t& index, Find find) {
    // Under FIPS the table is not consulted, and an unknown name or id passes here and is left to
    // the later checks. Otherwise encrypter id 4 gives index 0, id 5 gives index 1, and id 9 sets
    // `code` and returns false.
    index = TYCI_IFACE_FIPS;
    if (fips) return true;
    const a_tyci_algorithm* row = find();
    if (!row) {
        error->Set(code);
        return false;
    }
    index = row->iface;
    return true;
}

// Restores the caller's option list behind the FIPS node on every path.
class FipsLink {
  public:
    // The node belongs to the environment and the list behind it to the caller. Were the link left
    // in place, FreeTYCIOptions in the environment's destructor would be handed a list that runs
    // on into the caller's nodes.
    FipsLink(_a_tyci_user_option* node, _a_tyci_user_option* options) : node_(node) {
        if (node_) node_->next = options;
    }
    ~FipsLink() {
        if (node_) node_->next = nullptr;
    }
    // A copy's destructor would cut the link while the first object still needs it.
    FipsLink(const FipsLink&) = delete;
    FipsLink& operator=(const FipsLink&) = delete;

  private:
    _a_tyci_user_option* node_;
};

template <typename Arg>
bool supported(int (*query)(TYCIEnvironment*, Arg), TYCIEnvironment* env, Arg arg) {
    // A missing query counts as no. Only the low byte of the answer is looked at: 1 and 0x101 mean
    // yes, 0x100 means no.
    return query && (query(env, arg) & 0xff) != 0;
}

bool find_file(const char* name, a_qualify_cb accept) {
    // The path found is thrown away; callers want to know only whether the lookup succeeds with
    // the given callback.
    char path[4096];
    return QualifyPlugInLibrary(name, path, sizeof path, accept) != 0;
}

// Accepts whatever it is asked about. It is used for the third FIPS companion, index 2, in place
// of defaultQualifyCB.
int any_file(unsigned, const char*) {
    return 1;
}

// The texts go first and the array that lists them last, since the loop reads the array up to its
// null end. The pointer is then cleared, so a second call does nothing.
void free_provider_parms(const a_tyci_callbacks* callbacks, void* context, a_tyci_error* err) {
    if (!err->parms || !callbacks || !callbacks->free) return;
    for (char** p = err->parms; *p; ++p) callbacks->free(context, *p);
    callbacks->free(context, err->parms);
    err->parms = nullptr;
}

}  // namespace

// ---- Life cycle --------------------------------------------------------------------------------------

DBTYCIEnvironment::DBTYCIEnvironment(const a_tyci_callbacks* callbacks, void* context)
    : callbacks_(callbacks), context_(context) {
    ut_safe_pthread_mutex_init(&load_lock_, nullptr);
    mutex_ = createMutex();
    if (_custom_dll || _custom_dll_filename[0]) return;
    // Only an absolute path that fits whole is taken: a relative name would be searched for, and a
    // cut one could name another file.
    const char* value = ut_getenv2("KX_ENCRYPTION_LIBRARY");
    if (!value || value[0] != '/' || std::strlen(value) >= 150) return;
    char path[4097];
    if (!QualifyPlugInLibrary(value, path, sizeof path, defaultQualifyCB)) return;
    // Stored before the open, so the name remains even when the library does not open. Later
    // constructors then make no second attempt, and with the handle null, requests are routed as
    // if there were no custom library.
    ut_strcpy(_custom_dll_filename, sizeof _custom_dll_filename, path);
    _custom_dll = tyci_open_library(path, true);
}

// The interfaces are not released here, so Fini has to run first. The FIPS option node does go
// here and not in Fini: it survives a Fini, and a following Init finds it and builds no second
// one.
DBTYCIEnvironment::~DBTYCIEnvironment() {
    delete mutex_;
    ut_free(app_name_);
    FreeTYCIOptions(fips_option_);
    ut_safe_pthread_mutex_destroy(&load_lock_);
}

// Clears the shared handles and names without closing anything, so that the next environment
// constructed reads KX_ENCRYPTION_LIBRARY again. Interfaces that are already bound are not
// touched.
void DBTYCIEnvironment::_forgetProvidersForTests() {
    _custom_dll = nullptr;
    _custom_dll_filename[0] = '\0';
    _fips_dll = nullptr;
    _fips_dll_filename[0] = '\0';
    for (void*& h : _dll_handles) h = nullptr;
}

DBTYCIBaseMutex* DBTYCIEnvironment::createMutex() {
    return new (std::nothrow) DBTYCIMutex(callbacks_, context_);
}

// Returns 0 on success and 1 on failure. The options are kept as a pointer and linked again at
// each _loadInterface call, so the caller's list has to stay valid as long as the environment is
// in use. A null error is replaced by a local record so that the steps below can write to it
// unconditionally.
int DBTYCIEnvironment::Init(unsigned fips, const char* application_name, _a_tyci_user_option* options,
                            DBTYCIError* error) {
    DBTYCIError local;
    if (!error) error = &local;
    fips_ = fips;
    ut_free(app_name_);
    app_name_ = nullptr;
    if (application_name && !(app_name_ = ut_strdup(application_name))) return 1;
    options_ = options;
    // Non-zero makes _loadInterface ask for the interface's own library type even where the
    // built-in provider is allowed; zero picks the built-in provider at once.
    if (const char* v = _TYCI_getOption(options, "LOAD_RSA")) ParseYesNo(v, &load_rsa_, 1);
    uint32_t fips_option = 0;
    if (const char* v = _TYCI_getOption(options, "FIPS")) ParseYesNo(v, &fips_option, 1);
    // The option alone does not set fips_, so requests are still routed by the tables. It does
    // create the node that heads the option list given to every provider environment, and
    // providers answer by marking it.
    if ((fips || fips_option) && !fips_option_) {
        _a_tyci_user_option list = {const_cast<char*>("FIPS"), const_cast<char*>("YES"), 0, nullptr};
        // Copied into a list of its own so the destructor frees it like any parsed list.
        fips_option_ = static_cast<_a_tyci_user_option*>(ut_calloc(sizeof(_a_tyci_user_option)));
        if (fips_option_) {
            fips_option_->name = ut_strdup(list.name);
            fips_option_->value = ut_strdup(list.value);
            fips_option_->used = 1;
        }
        if (!fips_option_ || !fips_option_->name || !fips_option_->value) {
            FreeTYCIOptions(fips_option_);
            fips_option_ = nullptr;
            error->Set(TYCI_ERR_NO_MEMORY);
            return 1;
        }
    }
    // Slots filled by an earlier Init are kept, so a second Init without Fini creates only what is
    // missing.
    for (uint32_t i = 0; i < 4; ++i) {
        if (ifaces_[i]) continue;
        ifaces_[i] = new (std::nothrow) DBTYCIInterface(i);
        if (!ifaces_[i]) {
            error->Set(TYCI_ERR_NO_MEMORY);
            return 1;
        }
    }
    // Binding one interface here lets Init report a provider that cannot serve, instead of leaving
    // it to the first request. On failure the slots are emptied, and later _loadInterface calls
    // answer "not available".
    if (_loadInterface(fips ? TYCI_IFACE_FIPS : TYCI_IFACE_RSA, error, 1)) return 0;
    release_interfaces();
    return 1;
}

void DBTYCIEnvironment::release_interfaces() {
    // The loop variable is a reference to the slot, so setting it to null empties the array
    // itself. A second call then finds nothing to release, and _getInterface returns null until
    // Init fills the slots again.
    for (DBTYCIInterface*& iface : ifaces_) {
        if (!iface) continue;
        iface->Unload();
        iface->Release();  // the provider environment goes with the last reference
        iface = nullptr;
    }
}

void DBTYCIEnvironment::Fini() {
    release_interfaces();
    ut_free(app_name_);
    app_name_ = nullptr;
}

// ---- Random numbers ---------------------------------------------------------------------------------

int DBTYCIEnvironment::RandInit() {
    // The acquire load pairs with the release store in ForceRandInit, so a thread that reads 1
    // also sees the effects of the seeding call. The second load, under the mutex, keeps two
    // threads that both read 0 from seeding one after the other.
    if (__atomic_load_n(&seeded_, __ATOMIC_ACQUIRE)) return 0;
    // Held while ForceRandInit loads an interface, which takes load_lock_. The order is mutex_
    // first, then load_lock_; code that took them the other way round could deadlock.
    DBTYCILockGuard guard(mutex_);
    if (!__atomic_load_n(&seeded_, __ATOMIC_ACQUIRE)) ForceRandInit();
    return 0;
}

// Takes no lock of its own; RandInit calls it with mutex_ held.
void DBTYCIEnvironment::ForceRandInit() {
    SetRandomSeed(nullptr, 0);
    __atomic_store_n(&seeded_, 1, __ATOMIC_RELEASE);
}

namespace {

// The random source of the provider library serving the environment (never the built-in
// provider): the call's result, or 1 when there is none.
template <typename Call>
int with_random_source(DBTYCIEnvironment* env, uint32_t index, Call call) {
    DBTYCIError error;
    if (!env->_loadInterface(index, &error, 0)) return 1;
    DBTYCIInterface* iface = env->_getInterface(index);
    if (!iface) return 1;
    int result = call(iface);
    iface->Release();
    return result;
}

}  // namespace

int DBTYCIEnvironment::SetRandomSeed(const char* seed, size_t length) {
    return with_random_source(this, fips_ ? TYCI_IFACE_FIPS : TYCI_IFACE_RSA, [&](DBTYCIInterface* iface) {
        // The table entry may be null, and the answer is then 1, the same as when no provider
        // library is bound.
        auto call = iface->env_iface.random_seed;
        return call ? call(iface->provider_env, reinterpret_cast<const uint8_t*>(seed), length) : 1;
    });
}

// Seeds on first use, then asks the provider. Zero means success, as rand takes it; after any
// other result the buffer must not be taken for random data.
int DBTYCIEnvironment::GetRandomBytes(char* buffer, size_t length) {
    RandInit();
    return with_random_source(this, fips_ ? TYCI_IFACE_FIPS : TYCI_IFACE_RSA, [&](DBTYCIInterface* iface) {
        auto call = iface->env_iface.random_bytes;
        return call ? call(iface->provider_env, reinterpret_cast<uint8_t*>(buffer), length) : 1;
    });
}

int DBTYCIEnvironment::rand() {
    uint16_t value = 0;
    if (GetRandomBytes(reinterpret_cast<char*>(&value), sizeof value) != 0) return -1;
    // Clearing the top bit keeps the result between 0 and 32767, so that -1 can only mean failure:
    // 0xFFFF becomes 32767 and 0x8001 becomes 1.
    return value & 0x7fff;
}

// ---- Binding providers -----------------------------------------------------------------------------

int DBTYCIEnvironment::_loadInterface(uint32_t index, DBTYCIError* error, unsigned builtin_allowed) {
    UTMutexGuard guard(load_lock_);
    FipsLink link(fips_option_, options_);
    _a_tyci_user_option* options = fips_option_ ? fips_option_ : options_;
    if (_custom_dll) {
        // Replaces whatever was asked for, even an index above 3. Without a custom library such an
        // index is reported as an unknown algorithm.
        index = TYCI_IFACE_CUSTOM;
    } else if (index > 3) {
        error->Set(TYCI_ERR_ENC_ALGORITHM);
        return 0;
    }
    DBTYCIInterface* iface = ifaces_[index];
    if (!iface) {
        error->Set(TYCI_ERR_NOT_AVAILABLE);
        return 0;
    }
    a_tyci_dll_type type;
    // The FIPS interface is kept out of this branch, so it is asked for by its own type even when
    // load_rsa_ is 0 and the caller would accept the built-in provider.
    if (builtin_allowed && !load_rsa_ && index != TYCI_IFACE_FIPS) {
        // An interface marked as tried is not loaded again; the earlier outcome, kept in bound,
        // decides.
        if (iface->tried) {
            if (iface->bound) return 1;
            error->Set(TYCI_ERR_NOT_AVAILABLE);
            return 0;
        }
        type = TYCI_DLL_BUILTIN;
    } else {
        if (index == TYCI_IFACE_FIPS && fips_disabled_) {
            error->Set(TYCI_ERR_FIPS_DISABLED);
            return 0;
        }
        // The cast relies on the library types having the same numbers as the interface indexes.
        type = static_cast<a_tyci_dll_type>(index);
        if (iface->tried) {
            if (!iface->bound) {
                error->Set(TYCI_ERR_NOT_AVAILABLE);
                return 0;
            }
            // The interface may have been bound to the built-in provider by an earlier caller that
            // allowed it. One that passes 0 needs a real library, so the call fails here and the
            // error names the file that was not found.
            if (!builtin_allowed && iface->fallback) {
                char missing[4097];
                GetMissingDLLName(missing, sizeof missing);
                error->Set(TYCI_ERR_DLL, missing);
                return 0;
            }
            return 1;
        }
    }
    if (!iface->Load(type, error, builtin_allowed)) return 0;
    // Factories pass the provider environment to every call, so a table that cannot create one is
    // of no use and the load is undone.
    if (!iface->env_iface.create) {
        error->Set(TYCI_ERR_NOT_AVAILABLE);
        iface->Unload();
        return 0;
    }
    a_tyci_error provider_error{};
    // A provider other than the FIPS provider declares that it serves FIPS by marking the option.
    if (fips_option_) fips_option_->used = 0;
    TYCIEnvironment* env = iface->env_iface.create(callbacks_, context_, options, app_name_, &provider_error);
    if (fips_option_) {
        // The mark was cleared just before create, so finding it set means that this provider set
        // it. It then goes back to 1, its value since Init, whatever the provider did.
        iface->fips_declared = fips_option_->used != 0;
        fips_option_->used = 1;
    }
    if (env) {
        iface->provider_env = env;
        // A provider may leave texts in the record even when it succeeds, so they are freed on
        // this path too.
        free_provider_parms(callbacks_, context_, &provider_error);
        return 1;
    }
    // The record has to be read before free_provider_parms below frees its texts.
    error->_CloneFrom(&provider_error, 1);
    if (provider_error.code == TYCI_ERR_VERSION) error->AddParm(iface->library_name);
    // No provider environment exists to hand the record back to; its texts came from our callbacks.
    free_provider_parms(callbacks_, context_, &provider_error);
    iface->Unload();
    return 0;
}

// Hands out a counted reference, which the caller has to Release; null for an index above 3 or an
// empty slot. It applies the same custom override as _loadInterface, so both calls agree on the
// interface, but it binds nothing itself.
DBTYCIInterface* DBTYCIEnvironment::_getInterface(uint32_t index) {
    if (_custom_dll) index = TYCI_IFACE_CUSTOM;
    if (index > 3 || !ifaces_[index]) return nullptr;
    ifaces_[index]->AddRef();
    return ifaces_[index];
}

// ---- Factories -----------------------------------------------------------------------------------

namespace {

// Loads the interface and takes a reference on it; null with the error set.
DBTYCIInterface* acquire(DBTYCIEnvironment* env, uint32_t index, DBTYCIError* error,
                         unsigned builtin_allowed) {
    // Hashers and encrypters pass 1 for builtin_allowed; streams, certificate handlers and keys
    // pass 0 and need a provider library.
    if (!env->_loadInterface(index, error, builtin_allowed)) return nullptr;
    DBTYCIInterface* iface = env->_getInterface(index);
    if (!iface) error->Set(TYCI_ERR_NOT_AVAILABLE);
    return iface;
}

// Wraps the provider's object, or reports the provider's error and hands its record back.
// Drops the factory's reference either way.
template <typename Wrapper, typename Handle, typename... Extra>
Wrapper* finish(DBTYCIEnvironment* env, DBTYCIInterface* iface, Handle* object, a_tyci_error* provider_error,
                DBTYCIError* error, void (*destroy)(Handle*), Extra... extra) {
    // The extra arguments go on to the wrapper's constructor: the interface index for encrypters,
    // the message strings for certificate handlers and the options for keys.
    Wrapper* wrapper = nullptr;
    if (object) {
        wrapper = new (std::nothrow) Wrapper(env, iface, object, extra...);
        // Nothing else holds the provider's object when the wrapper cannot be allocated, so it is
        // destroyed here and the result is null.
        if (!wrapper && destroy) destroy(object);
    } else {
        // Read first, then destroyed. A provider environment exists at this point, so the record
        // goes back to the provider's own destroy, unlike in _loadInterface, where creating the
        // environment failed.
        error->_CloneFrom(provider_error, 1);
        if (iface->error_iface.destroy) iface->error_iface.destroy(iface->provider_env, provider_error);
    }
    iface->Release();
    return wrapper;
}

template <typename T>
T* fail(DBTYCIInterface* iface, DBTYCIError* error, unsigned code, const char* parameter = nullptr) {
    // Comes before Release because the parameter may be the interface's own library_name, and
    // Release may drop the last reference.
    error->Set(code, parameter);
    iface->Release();
    return nullptr;
}

// A FIPS request (one that chose the FIPS interface) that reaches a provider other than the FIPS
// provider, a custom one, is served only by a provider that declared FIPS: when its environment
// was created (marking the environment's "FIPS" option used) or, for a request that carries a
// "FIPS" option of its own, while it creates the object (see CallFips).
bool undeclared_fips(uint32_t index, const DBTYCIInterface* iface, bool call_option) {
    // index is what the request asked for, before any custom library took its place, while iface
    // is what it got. A request for the RSA index is never refused here.
    return index == TYCI_IFACE_FIPS && iface->type != TYCI_DLL_FIPS && !iface->fips_declared && !call_option;
}

_a_tyci_user_option* option_node(_a_tyci_user_option* list, const char* name) {
    // Gives the node and not its value, because CallFips has to read and write the used mark. Case
    // is ignored and the first match wins.
    for (; list; list = list->next)
        if (list->name && stricmp(list->name, name) == 0) return list;
    return nullptr;
}

// The same for a FIPS request made by the call's own "FIPS" option: the provider declares it by
// marking that option used while it creates the object. Refused objects are destroyed.
template <typename Handle>
struct CallFips {
    _a_tyci_user_option* node = nullptr;
    CallFips(uint32_t index, const DBTYCIInterface* iface, _a_tyci_user_option* options) {
        // The node is looked up only while a declaration is still missing. Clearing its mark
        // before the object is created means that a mark found afterwards was made during this
        // call.
        if (index == TYCI_IFACE_FIPS && iface->type != TYCI_DLL_FIPS && !iface->fips_declared)
            node = option_node(options, "FIPS");
        if (node) node->used = 0;
    }
    bool present() const { return node != nullptr; }
    // True when the object must be refused (it was destroyed).
    bool refuse(Handle* object, void (*destroy)(Handle*)) {
        // Nothing is refused without a node, when the provider marked it, or without an object; in
        // that last case finish reports the provider's error.
        if (!node || !object || node->used) return false;
        node->used = 1;
        if (destroy) destroy(object);
        return true;
    }
};

}  // namespace

// No algorithm is named, so there is neither a table lookup nor a support query, and the provider
// picks its default; for the built-in provider that is id 1.
DBTYCIPasswordHasher* DBTYCIEnvironment::CreatePasswordHasher(DBTYCIError* error) {
    error->Clear();
    uint32_t index = fips_ ? TYCI_IFACE_FIPS : TYCI_IFACE_RSA;
    DBTYCIInterface* iface = acquire(this, index, error, 1);
    if (!iface) return nullptr;
    if (undeclared_fips(index, iface, false))
        return fail<DBTYCIPasswordHasher>(iface, error, TYCI_ERR_FIPS_DLL, iface->library_name);
    auto& t = iface->password_hasher_iface;
    if (!t.create) return fail<DBTYCIPasswordHasher>(iface, error, TYCI_ERR_NOT_AVAILABLE);
    a_tyci_error perr{};
    TYCIPasswordHasher* object = t.create(iface->provider_env, &perr);
    return finish<DBTYCIPasswordHasher>(this, iface, object, &perr, error, t.destroy);
}

DBTYCIPasswordHasher* DBTYCIEnvironment::CreatePasswordHasherWithID(uint8_t id, DBTYCIError* error) {
    error->Clear();
    uint32_t index;
    // Makes no support query later on: an id that is in the table but unknown to the provider,
    // such as 7 with the built-in one, comes back as the provider's own error. Under FIPS every id
    // goes to the FIPS interface.
    if (!route(fips_, TYCI_ERR_HASH_ALGORITHM, error, index, [&] { return row_by_id(HashAlgorithms, id); }))
        return nullptr;
    DBTYCIInterface* iface = acquire(this, index, error, 1);
    if (!iface) return nullptr;
    if (undeclared_fips(index, iface, false))
        return fail<DBTYCIPasswordHasher>(iface, error, TYCI_ERR_FIPS_DLL, iface->library_name);
    auto& t = iface->password_hasher_iface;
    if (!t.create_with_id) return fail<DBTYCIPasswordHasher>(iface, error, TYCI_ERR_NOT_AVAILABLE);
    a_tyci_error perr{};
    TYCIPasswordHasher* object = t.create_with_id(iface->provider_env, id, &perr);
    return finish<DBTYCIPasswordHasher>(this, iface, object, &perr, error, t.destroy);
}

namespace {

// The steps after the choice of interface, by name (by_id false) or by id.
DBTYCIBlockHasher* make_hasher(DBTYCIEnvironment* env, uint32_t index, bool by_id, const char* name,
                               uint8_t id, DBTYCIError* error) {
    DBTYCIInterface* iface = acquire(env, index, error, 1);
    if (!iface) return nullptr;
    if (undeclared_fips(index, iface, false))
        return fail<DBTYCIBlockHasher>(iface, error, TYCI_ERR_FIPS_DLL, iface->library_name);
    TYCIEnvironment* penv = iface->provider_env;
    // unsigned{id} is needed for the template: the query's parameter and the argument must give
    // the same Arg, and a plain uint8_t would not match. Asking first gives one error code
    // whichever provider is bound.
    if (!(by_id ? supported(iface->env_iface.hasher_id_supported, penv, unsigned{id})
                : supported(iface->env_iface.hasher_supported, penv, name)))
        return fail<DBTYCIBlockHasher>(iface, error, TYCI_ERR_HASH_ALGORITHM);
    auto& t = iface->block_hasher_iface;
    // The two entries have different function types, so !! turns each into a bool to give the
    // conditional a single type.
    if (!(by_id ? !!t.create_with_id : !!t.create))
        return fail<DBTYCIBlockHasher>(iface, error, TYCI_ERR_NOT_AVAILABLE);
    a_tyci_error perr{};
    TYCIBlockHasher* object = by_id ? t.create_with_id(penv, id, &perr) : t.create(penv, name, &perr);
    return finish<DBTYCIBlockHasher>(env, iface, object, &perr, error, t.destroy);
}

}  // namespace

// Exactly one of name and id counts: a non-null name wins, and callers with a name pass -1 as the
// id. Returns false when the table has no such algorithm, which can happen only outside FIPS.
bool DBTYCIEnvironment::hasher_index(const char* name, int id, uint32_t* index) const {
    if (fips_) {
        // Under FIPS the checksum stays with the RSA interface.
        bool crc = name ? _TYCI_IsNameInList(name, kCRC) != 0 : id == 6;
        *index = crc ? TYCI_IFACE_RSA : TYCI_IFACE_FIPS;
        return true;
    }
    // A null name with id -1 looks for 4294967295 once converted to unsigned, which no row has, so
    // CreateBlockHasher without a name is refused here.
    const a_tyci_algorithm* row = name ? row_by_name(HashAlgorithms, name) : row_by_id(HashAlgorithms, id);
    if (!row) return false;
    *index = row->iface;
    return true;
}

DBTYCIBlockHasher* DBTYCIEnvironment::CreateBlockHasher(const char* name, DBTYCIError* error) {
    error->Clear();
    uint32_t index;
    if (!hasher_index(name, -1, &index)) {
        error->Set(TYCI_ERR_HASH_ALGORITHM);
        return nullptr;
    }
    return make_hasher(this, index, false, name, 0, error);
}

DBTYCIBlockHasher* DBTYCIEnvironment::CreateBlockHasherWithID(uint8_t id, DBTYCIError* error) {
    error->Clear();
    uint32_t index;
    if (!hasher_index(nullptr, id, &index)) {
        error->Set(TYCI_ERR_HASH_ALGORITHM);
        return nullptr;
    }
    return make_hasher(this, index, true, nullptr, id, error);
}

namespace {

// The flag stays 0 when the option is absent, so a request without it follows the algorithm's row.
bool fips_option(_a_tyci_user_option* options) {
    uint32_t flag = 0;
    if (const char* v = _TYCI_getOption(options, "FIPS")) ParseYesNo(v, &flag, 1);
    return flag != 0;
}

// The steps after the choice of interface, by name (by_id false) or by id. check: ask the
// provider's support query first.
DBTYCIBlockEncrypter* make_encrypter(DBTYCIEnvironment* env, uint32_t index, bool by_id, const char* name,
                                     uint8_t id, bool check, const uint8_t* key, size_t key_length,
                                     _a_tyci_user_option* options, DBTYCIError* error) {
    DBTYCIInterface* iface = acquire(env, index, error, 1);
    if (!iface) return nullptr;
    // Has to be built before the creation call, since it clears the mark, and before the check
    // below, which lets the request go on when its own option can still earn the declaration.
    CallFips<TYCIBlockEncrypter> call_fips(index, iface, options);
    if (undeclared_fips(index, iface, call_fips.present()))
        return fail<DBTYCIBlockEncrypter>(iface, error, TYCI_ERR_FIPS_DLL, iface->library_name);
    TYCIEnvironment* penv = iface->provider_env;
    if (check && !(by_id ? supported(iface->env_iface.encrypter_id_supported, penv, unsigned{id})
                         : supported(iface->env_iface.encrypter_supported, penv, name)))
        return fail<DBTYCIBlockEncrypter>(iface, error, TYCI_ERR_ENC_ALGORITHM);
    auto& t = iface->block_encrypter_iface;
    if (!(by_id ? !!t.create_with_id : !!t.create))
        return fail<DBTYCIBlockEncrypter>(iface, error, TYCI_ERR_NOT_AVAILABLE);
    a_tyci_error perr{};
    TYCIBlockEncrypter* object = by_id ? t.create_with_id(penv, id, key, key_length, options, &perr)
                                       : t.create(penv, name, key, key_length, options, &perr);
    // Comes before finish, which would wrap the object. After a refusal the object is already
    // destroyed, so the only step left is fail.
    if (call_fips.refuse(object, t.destroy))
        return fail<DBTYCIBlockEncrypter>(iface, error, TYCI_ERR_FIPS_DLL, iface->library_name);
    return finish<DBTYCIBlockEncrypter>(env, iface, object, &perr, error, t.destroy, index);
}

}  // namespace

DBTYCIBlockEncrypter* DBTYCIEnvironment::CreateBlockEncrypter(const char* name, const uint8_t* key,
                                                              size_t key_length, _a_tyci_user_option* options,
                                                              DBTYCIError* error) {
    error->Clear();
    uint32_t index;
    // Without a name the first row applies, AES with id 2, but the provider still receives the
    // null name and picks its own default.
    if (!route(fips_ || fips_option(options), TYCI_ERR_ENC_ALGORITHM, error, index,
               [&] { return name ? row_by_name(EncAlgorithms, name) : &EncAlgorithms[0]; }))
        return nullptr;
    // A request without a name skips the support query.
    return make_encrypter(this, index, false, name, 0, name != nullptr, key, key_length, options, error);
}

DBTYCIBlockEncrypter* DBTYCIEnvironment::CreateBlockEncrypterWithID(uint8_t id, const uint8_t* key,
                                                                    size_t key_length,
                                                                    _a_tyci_user_option* options,
                                                                    DBTYCIError* error) {
    error->Clear();
    uint32_t index;
    // An id such as 3 reaches the FIPS interface through its row alone. With a custom library it
    // then needs the same FIPS declaration as an explicit FIPS request.
    if (!route(fips_ || fips_option(options), TYCI_ERR_ENC_ALGORITHM, error, index,
               [&] { return row_by_id(EncAlgorithms, id); }))
        return nullptr;
    return make_encrypter(this, index, true, nullptr, id, true, key, key_length, options, error);
}

namespace {

// Three nodes in front of the caller's list that own nothing: iterations, saltlen, salt.
struct SaltOptions {
    // Both buffers hold the largest value with room to spare: a 32-bit unsigned prints as at most
    // 10 digits, 4294967295, and a 64-bit size_t as at most 20, plus the terminator.
    char iterations[16];
    char salt_length[24];
    _a_tyci_user_option nodes[3];

    // The nodes point at each other, at the two buffers and at the caller's salt, so the object
    // must stay where it was built until the creation call returns, and a copy would still point
    // into the first one. The salt is raw bytes with no promised terminator, which is why its
    // length travels as an option.
    SaltOptions(const uint8_t* salt, size_t length, unsigned count, _a_tyci_user_option* rest) {
        std::snprintf(iterations, sizeof iterations, "%u", count);
        std::snprintf(salt_length, sizeof salt_length, "%zu", length);
        nodes[0] = {const_cast<char*>("iterations"), iterations, 0, &nodes[1]};
        nodes[1] = {const_cast<char*>("saltlen"), salt_length, 0, &nodes[2]};
        nodes[2] = {const_cast<char*>("salt"), reinterpret_cast<char*>(const_cast<uint8_t*>(salt)), 0, rest};
    }
};

}  // namespace

DBTYCIBlockEncrypter* DBTYCIEnvironment::CreateBlockEncrypter(const char* name, const uint8_t* key,
                                                              size_t key_length, const uint8_t* salt,
                                                              size_t salt_length, unsigned iterations,
                                                              _a_tyci_user_option* options,
                                                              DBTYCIError* error) {
    // The salt nodes come before the caller's options, so a search from the front meets them
    // first. The built-in provider refuses the options "salt" and "iterations", so a salted
    // encrypter needs a provider library.
    SaltOptions salted(salt, salt_length, iterations, options);
    return CreateBlockEncrypter(name, key, key_length, salted.nodes, error);
}

DBTYCIBlockEncrypter* DBTYCIEnvironment::CreateBlockEncrypterWithID(uint8_t id, const uint8_t* key,
                                                                    size_t key_length, const uint8_t* salt,
                                                                    size_t salt_length, unsigned iterations,
                                                                    _a_tyci_user_option* options,
                                                                    DBTYCIError* error) {
    SaltOptions salted(salt, salt_length, iterations, options);
    return CreateBlockEncrypterWithID(id, key, key_length, salted.nodes, error);
}

DBTYCIStream* DBTYCIEnvironment::stream(uint32_t index, DBTYCIError* error, const char* name, int id,
                                        const a_tyci_stream_callbacks* callbacks, void* context) {
    DBTYCIInterface* iface = acquire(this, index, error, 0);
    if (!iface) return nullptr;
    // Stream creation takes no options, so only the provider environment can declare FIPS.
    if (undeclared_fips(index, iface, false))
        return fail<DBTYCIStream>(iface, error, TYCI_ERR_FIPS_DLL, iface->library_name);
    auto& t = iface->stream_iface;
    // The entries differ in type, so they are cast to void* merely to test the chosen one for
    // null; the call below goes through the typed entries.
    auto create = name ? reinterpret_cast<void*>(t.create) : reinterpret_cast<void*>(t.create_with_id);
    if (!create) return fail<DBTYCIStream>(iface, error, TYCI_ERR_NOT_AVAILABLE);
    a_tyci_error perr{};
    TYCIStream* object =
        name ? t.create(iface->provider_env, callbacks, context, name, &perr)
             : t.create_with_id(iface->provider_env, callbacks, context, static_cast<uint8_t>(id), &perr);
    return finish<DBTYCIStream>(this, iface, object, &perr, error, t.destroy);
}

DBTYCIStream* DBTYCIEnvironment::CreateStream(const a_tyci_stream_callbacks* callbacks, void* context,
                                              const char* name, DBTYCIError* error,
                                              _a_tyci_user_option* options) {
    error->Clear();
    RandInit();
    uint32_t index;
    if (!route(fips_ || fips_option(options), TYCI_ERR_ENC_ALGORITHM, error, index,
               [&] { return row_by_name(StreamAlgorithms, name); }))
        return nullptr;
    // Outside FIPS, route has already refused a null name because it matches no row. Under FIPS
    // route lets it pass, and stream would then take it for a request by id.
    if (!name) {
        error->Set(TYCI_ERR_ENC_ALGORITHM);
        return nullptr;
    }
    return stream(index, error, name, 0, callbacks, context);
}

DBTYCIStream* DBTYCIEnvironment::CreateStreamWithID(const a_tyci_stream_callbacks* callbacks, void* context,
                                                    uint8_t id, DBTYCIError* error,
                                                    _a_tyci_user_option* options) {
    error->Clear();
    RandInit();
    uint32_t index;
    if (!route(fips_ || fips_option(options), TYCI_ERR_ENC_ALGORITHM, error, index,
               [&] { return row_by_id(StreamAlgorithms, id); }))
        return nullptr;
    return stream(index, error, nullptr, id, callbacks, context);
}

DBTYCIStream* DBTYCIEnvironment::CreateStream(const a_tyci_stream_callbacks* callbacks, void* context,
                                              const c_encrypt_level& level, DBTYCIError* error,
                                              _a_tyci_user_option* options) {
    error->Clear();
    RandInit();
    uint32_t level_fips = 0;
    char* name = TYCI_LevelAlgorithmName(level, &level_fips);
    if (!name) {
        // A null result has two causes, told apart by the level: if the level has a name the text
        // could not be allocated, otherwise there is no algorithm to look for.
        error->Set(level.name() ? TYCI_ERR_NO_MEMORY : TYCI_ERR_ENC_ALGORITHM);
        return nullptr;
    }
    uint32_t index = TYCI_IFACE_FIPS;
    const a_tyci_algorithm* row = row_by_name(StreamAlgorithms, name);
    // FIPS can be asked for by the environment, by the options or by the level itself. When none
    // of them does, the name must be in the table, and its row chooses the interface.
    if (!fips_ && !fips_option(options) && !level_fips) {
        if (!row) {
            ut_free(name);
            error->Set(TYCI_ERR_ENC_ALGORITHM);
            return nullptr;
        }
        index = row->iface;
    }
    DBTYCIStream* s = stream(index, error, name, 0, callbacks, context);
    // Freed only after stream has passed it to the provider; the earlier return above frees it for
    // itself.
    ut_free(name);
    if (s) s->setMutualAuthentication(static_cast<uint8_t>(level.mutual_authentication()));
    return s;
}

// ---- Certificates and public keys ------------------------------------------------------------------

DBTYCICertificateHandler* DBTYCIEnvironment::CreateCertificateHandler(const uint8_t* data, size_t length,
                                                                      UTLangStringBase* messages,
                                                                      DBTYCIError* error) {
    error->Clear();
    // There is no option list here, so only the environment's setting can choose the FIPS
    // interface.
    uint32_t index = fips_ ? TYCI_IFACE_FIPS : TYCI_IFACE_RSA;
    DBTYCIInterface* iface = acquire(this, index, error, 0);
    if (!iface) return nullptr;
    if (undeclared_fips(index, iface, false))
        return fail<DBTYCICertificateHandler>(iface, error, TYCI_ERR_FIPS_DLL, iface->library_name);
    auto& t = iface->certificate_handler_iface;
    if (!t.create) return fail<DBTYCICertificateHandler>(iface, error, TYCI_ERR_NOT_AVAILABLE);
    a_tyci_error perr{};
    TYCICertificateHandler* object = t.create(iface->provider_env, data, length, &perr);
    return finish<DBTYCICertificateHandler>(this, iface, object, &perr, error, t.destroy, messages);
}

DBTYCIPKI* DBTYCIEnvironment::CreatePKI(const uint8_t* key, size_t length, _a_tyci_user_option* options,
                                        DBTYCIError* error) {
    error->Clear();
    RandInit();
    uint32_t index = fips_ || fips_option(options) ? TYCI_IFACE_FIPS : TYCI_IFACE_RSA;
    DBTYCIInterface* iface = acquire(this, index, error, 0);
    if (!iface) return nullptr;
    // Passing false means that a custom provider must have declared FIPS when its environment was
    // created; a mark on this call's own option does not count, unlike for encrypters.
    if (undeclared_fips(index, iface, false))
        return fail<DBTYCIPKI>(iface, error, TYCI_ERR_FIPS_DLL, iface->library_name);
    auto& t = iface->pki_iface;
    if (!t.create) return fail<DBTYCIPKI>(iface, error, TYCI_ERR_NOT_AVAILABLE);
    a_tyci_error perr{};
    TYCIPKI* object = t.create(iface->provider_env, key, length, options, &perr);
    return finish<DBTYCIPKI>(this, iface, object, &perr, error, t.destroy, options);
}

// ---- Support queries -------------------------------------------------------------------------------

int DBTYCIEnvironment::supported_query(uint32_t index, a_query_kind kind, const char* name, unsigned id) {
    if (_custom_dll) index = TYCI_IFACE_CUSTOM;
    // Before Init, or after Fini, the slots are empty and every query answers 0 without loading
    // anything.
    if (index > 3 || !ifaces_[index]) return 0;
    DBTYCIError discarded;
    // A query may bind a provider as a side effect. Streams are asked with the built-in provider
    // ruled out, because it serves none.
    if (!_loadInterface(index, &discarded, kind != QUERY_STREAM)) return 0;
    DBTYCIInterface* iface = _getInterface(index);
    if (!iface) return 0;
    int answer = 0;
    if (iface->bound) {
        const a_tyci_env_iface& t = iface->env_iface;
        TYCIEnvironment* penv = iface->provider_env;
        switch (kind) {
            case QUERY_STREAM:
                // The casts fix the template argument: the stream query takes its id as uint8_t,
                // while the hasher and encrypter queries take unsigned.
                answer = name ? supported(t.stream_supported, penv, name)
                              : supported(t.stream_id_supported, penv, static_cast<uint8_t>(id));
                break;
            case QUERY_HASHER:
                answer = name ? supported(t.hasher_supported, penv, name)
                              : supported(t.hasher_id_supported, penv, id);
                break;
            case QUERY_ENCRYPTER:
                answer = name ? supported(t.encrypter_supported, penv, name)
                              : supported(t.encrypter_id_supported, penv, id);
                break;
        }
    }
    iface->Release();
    return answer;
}

int DBTYCIEnvironment::IsStreamAlgorithmSupported(const char* name) {
    // The table is consulted even under FIPS, unlike at creation, so an unknown name gives 0
    // without binding a provider.
    const a_tyci_algorithm* row = row_by_name(StreamAlgorithms, name);
    if (!row) return 0;
    return supported_query(fips_ ? TYCI_IFACE_FIPS : row->iface, QUERY_STREAM, name, 0);
}

int DBTYCIEnvironment::IsStreamAlgorithmSupported(uint8_t id) {
    const a_tyci_algorithm* row = row_by_id(StreamAlgorithms, id);
    if (!row) return 0;
    return supported_query(fips_ ? TYCI_IFACE_FIPS : row->iface, QUERY_STREAM, nullptr, id);
}

int DBTYCIEnvironment::IsBlockHasherAlgorithmSupported(const char* name) {
    uint32_t index;
    // The null test is needed under FIPS, where hasher_index would accept a missing name and the
    // query would then ask about id 0.
    if (!name || !hasher_index(name, -1, &index)) return 0;
    return supported_query(index, QUERY_HASHER, name, 0);
}

int DBTYCIEnvironment::IsBlockHasherAlgorithmSupported(uint8_t id) {
    uint32_t index;
    if (!hasher_index(nullptr, id, &index)) return 0;
    return supported_query(index, QUERY_HASHER, nullptr, id);
}

int DBTYCIEnvironment::IsBlockEncrypterAlgorithmSupported(const char* name) {
    const a_tyci_algorithm* row = row_by_name(EncAlgorithms, name);
    if (!row) return 0;
    return supported_query(fips_ ? TYCI_IFACE_FIPS : row->iface, QUERY_ENCRYPTER, name, 0);
}

int DBTYCIEnvironment::IsBlockEncrypterAlgorithmSupported(uint8_t id) {
    const a_tyci_algorithm* row = row_by_id(EncAlgorithms, id);
    if (!row) return 0;
    return supported_query(fips_ ? TYCI_IFACE_FIPS : row->iface, QUERY_ENCRYPTER, nullptr, id);
}

int DBTYCIEnvironment::ValidateStreamEncryption(c_encrypt_level& level, DBTYCIError* error) {
    error->Clear();
    uint32_t level_fips = 0;
    char* name = TYCI_LevelAlgorithmName(level, &level_fips);
    if (!name) {
        error->Set(level.name() ? TYCI_ERR_NO_MEMORY : TYCI_ERR_ENC_ALGORITHM);
        return 0;
    }
    const a_tyci_algorithm* row = row_by_name(StreamAlgorithms, name);
    if (!row) {
        ut_free(name);
        error->Set(TYCI_ERR_ENC_ALGORITHM);
        return 0;
    }
    // index is the interface to load and type decides the level set at the end. They differ only
    // with a custom library, which serves the request while the level still comes out as RSA or
    // FIPS.
    uint32_t index = row->iface;
    uint32_t type = row->iface;
    if (fips_ || level_fips) {
        char missing[4096];
        unsigned code;
        // The files are looked for before anything is loaded, so the error can name the one that
        // is missing. With a custom library GetMissingFIPSDLLName always returns an error code,
        // and a FIPS level is refused.
        if (fips_disabled_) {
            error->Set(TYCI_ERR_FIPS_DISABLED);
        } else if ((code = GetMissingFIPSDLLName(missing, sizeof missing)) != 0) {
            error->Set(code, missing);
        }
        if (error->code()) {
            ut_free(name);
            return 0;
        }
        index = type = TYCI_IFACE_FIPS;
    }
    if (_custom_dll) index = TYCI_IFACE_CUSTOM;
    // A level is accepted only when a provider library can serve it: the built-in provider that
    // stands in for a missing RSA provider serves no stream.
    if (!_loadInterface(index, error, 0)) {
        ut_free(name);
        return 0;
    }
    DBTYCIInterface* iface = _getInterface(index);
    int result = 1;
    // A provider without a stream query is not asked: the result stays 1 and the level is left as
    // it came.
    if (iface && iface->bound && iface->env_iface.stream_supported) {
        // name is a char*, and without the cast the template would see two different types for
        // Arg.
        if (!supported(iface->env_iface.stream_supported, iface->provider_env,
                       static_cast<const char*>(name))) {
            result = 0;
        } else if (type == TYCI_IFACE_RSA) {
            level.set_level(c_encrypt_level::LEVEL_RSA_TLS);
        } else if (type == TYCI_IFACE_FIPS) {
            level.set_level(c_encrypt_level::LEVEL_RSA_TLS_FIPS);
        } else {
            result = 0;
        }
    }
    if (iface) iface->Release();
    ut_free(name);
    return result;
}

// ---- Provider files ----------------------------------------------------------------------------

int DBTYCIEnvironment::IsRSAAvailable() {
    // Looks only for the file and opens nothing, so 1 does not promise that the library loads.
    return _custom_dll || find_file(kTYCIRSALibrary, defaultQualifyCB) ? 1 : 0;
}

int DBTYCIEnvironment::IsFIPSAvailable() {
    if (_custom_dll) return 0;
    char missing[4096];
    return GetMissingFIPSDLLName(missing, sizeof missing) == 0 ? 1 : 0;
}

int DBTYCIEnvironment::IsAESNIAvailable() {
    return IsAESNISupported() ? 1 : 0;
}

const char* DBTYCIEnvironment::GetRSADLLName() {
    return _custom_dll ? _custom_dll_filename : kTYCIRSALibrary;
}

// Returns 0 when nothing is missing, else an error code with the file name in the buffer; with a
// custom library the buffer stays empty. The main library is checked before its three companions,
// and the first one missing ends the search.
unsigned DBTYCIEnvironment::GetMissingFIPSDLLName(char* buffer, size_t size) {
    if (buffer && size) buffer[0] = '\0';
    if (_custom_dll) return TYCI_ERR_FIPS_DLL;
    if (!find_file(kTYCIFIPSLibrary, defaultQualifyCB)) {
        ut_strcpy(buffer, size, kTYCIFIPSLibrary);
        return TYCI_ERR_FIPS_DLL;
    }
    for (int i = 0; i < 3; ++i) {
        if (!find_file(kTYCIFIPSCompanions[i], i == 2 ? any_file : defaultQualifyCB)) {
            ut_strcpy(buffer, size, kTYCIFIPSCompanions[i]);
            return TYCI_ERR_FIPS_COMPANION;
        }
    }
    return 0;
}

// Reports one file, the first missing in the order RSA library, RSA common library, FIPS files.
// The buffer is left empty when all of them are found.
void DBTYCIEnvironment::GetMissingDLLName(char* buffer, size_t size) {
    if (buffer && size) buffer[0] = '\0';
    if (_custom_dll) {
        ut_strcpy(buffer, size, _custom_dll_filename);
    } else if (!find_file(kTYCIRSALibrary, defaultQualifyCB)) {
        ut_strcpy(buffer, size, kTYCIRSALibrary);
    } else if (!find_file(kTYCIRSACommonLibrary, defaultQualifyCB)) {
        ut_strcpy(buffer, size, kTYCIRSACommonLibrary);
    } else {
        GetMissingFIPSDLLName(buffer, size);
    }
}

int DBTYCIEnvironment::preloadFIPS(DBTYCIError* error) {
    // Either handle is enough to return at once; _fips_dll is static, so one successful preload
    // serves every environment.
    if (_custom_dll || _fips_dll) return 1;
    error->Clear();
    char path[4096];
    if (!QualifyPlugInLibrary(kTYCIFIPSLibrary, path, sizeof path, defaultQualifyCB)) {
        error->Set(TYCI_ERR_DLL, kTYCIFIPSLibrary);
        return 0;
    }
    // The companions are checked before the library is opened, so a missing one is reported by
    // name and not merely as a failed open.
    for (int i = 0; i < 3; ++i) {
        if (!find_file(kTYCIFIPSCompanions[i], i == 2 ? any_file : defaultQualifyCB)) {
            error->Set(TYCI_ERR_FIPS_COMPANION, kTYCIFIPSCompanions[i]);
            return 0;
        }
    }
    ut_strcpy(_fips_dll_filename, sizeof _fips_dll_filename, path);
    _fips_dll = tyci_open_library(path, false);
    return _fips_dll != nullptr;
}
