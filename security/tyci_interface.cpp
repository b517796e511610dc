/*
 * Picks a crypto provider and fills the function tables of a DBTYCIInterface from it. Load prefers
 * a custom library, otherwise goes by the requested type, and records the library and its name
 * before binding. Binding takes the tables from the built-in provider or from the getters a
 * library exports, and sets bound last. Library handles are kept in static members of
 * DBTYCIEnvironment and reused by later loads, so an interface merely points to them. When Load
 * returns 0, the reason is in the error object.
 */
#include "security/tyci_interface.h"

#include <cstring>

#include "security/tyci_builtin.h"
#include "security/tyci_dll.h"
#include "security/tyci_env.h"
#include "security/tyci_error.h"
#include "utils/os/prodfile.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_cas.h"

const char* const kTYCIRSALibrary = "libcryptrsa17_r.so";
const char* const kTYCIRSACommonLibrary = "libvorncrypto.so";
const char* const kTYCIFIPSLibrary = "libcryptfips17_r.so";
// The order matters to Load, which treats index 2 as the checksum file and the two before it as
// libraries.
const char* const kTYCIFIPSCompanions[3] = {"libvorncryptofips.so", "libvorncryptokernel.so",
                                            "libvorncryptokernel.so.sha256"};

namespace {

// Accepts any file (the kernel's checksum file is no library).
int emptyCallback(unsigned, const char*) {
    return 1;
}

bool find_library(const char* name, char* path, size_t size, a_qualify_cb accept = defaultQualifyCB) {
    return QualifyPlugInLibrary(name, path, size, accept) != 0;
}

// A getter the library does not export counts as success and leaves the table as it was, with
// present false. The result is false only when the getter exists and returns nonzero.
template <typename Table>
bool call_getter(void* library, const char* name, Table* table, bool* present) {
    auto getter = reinterpret_cast<a_tyci_get_iface_fn>(tyci_library_symbol(library, name));
    *present = getter != nullptr;
    return !getter || getter(table) == 0;
}

}  // namespace

void c_utils_refobj::AddRef() {
    // The first guess is read atomically too: another thread may be counting at the same moment.
    uint32_t e = __atomic_load_n(&refs_, __ATOMIC_RELAXED);
    // The loop does not read refs_ again, so it relies on CSwap storing the current count in e
    // when the swap fails.
    while (!CSwap(&refs_, &e, e + 1)) {
    }
}

// Returns true if this call destroyed the object, which the caller must then not touch. The caller
// must own a reference.
bool c_utils_refobj::Release() {
    uint32_t e = __atomic_load_n(&refs_, __ATOMIC_RELAXED);
    while (!CSwap(&refs_, &e, e - 1)) {
    }
    // e is the count before the decrement. If two threads release from 2, one swaps 2 to 1, the
    // other retries with 1, reaches 0 and deletes.
    if (e != 1) return false;
    delete this;
    return true;
}

DBTYCIInterface::DBTYCIInterface(uint32_t t) : type(t) {
    _clear();
}

DBTYCIInterface::~DBTYCIInterface() {
    // The provider environment outlives the environment's Fini while objects made in it exist:
    // their destroy calls still reach it.
    if (provider_env && env_iface.destroy) env_iface.destroy(provider_env);
    // Just the name is freed here; the library stays open, as its handle is not closed by this
    // object.
    ut_free(library_name);
}

// Empty tables have null function pointers, which is how the destructor can tell that there is no
// destroy to call.
void DBTYCIInterface::_clear() {
    env_iface = {};
    error_iface = {};
    stream_iface = {};
    stream_conn_iface = {};
    password_hasher_iface = {};
    block_hasher_iface = {};
    block_encrypter_iface = {};
    certificate_handler_iface = {};
    pki_iface = {};
}

// Forgets the library without closing it, since the handle may serve other interfaces. The tables
// and the library name are left as they are.
int DBTYCIInterface::Unload() {
    library = nullptr;
    bound = 0;
    return 1;
}

void DBTYCIInterface::set_library_name(const char* path) {
    ut_free(library_name);
    library_name = ut_strdup(path);
}

int DBTYCIInterface::bind_builtin() {
    using namespace tyci_builtin;
    version = TYCIGetVersion();
    // The built-in provider fills four tables; clearing first makes sure that stream, connection,
    // block hasher, certificate and PKI entries are null.
    _clear();
    TYCIGetEnvIface(&env_iface);
    TYCIGetErrorIface(&error_iface);
    TYCIGetPasswordHasherIface(&password_hasher_iface);
    TYCIGetBlockEncrypterIface(&block_encrypter_iface);
    bound = 1;
    return 1;
}

// Expects library and library_name to be set already, since both the symbol lookups and the error
// texts use them.
int DBTYCIInterface::bind_library(DBTYCIError* error) {
    const unsigned failure = type == TYCI_DLL_FIPS ? TYCI_ERR_FIPS_DLL : TYCI_ERR_DLL;
    auto get_version =
        reinterpret_cast<a_tyci_get_version_fn>(tyci_library_symbol(library, "TYCIGetVersion"));
    bool env_present = false, error_present = false;
    // The environment and error getters are checked up front because call_getter would let a
    // missing one pass. The other interfaces are optional.
    void* env_getter = tyci_library_symbol(library, "TYCIGetEnvIface");
    void* error_getter = tyci_library_symbol(library, "TYCIGetErrorIface");
    if (!get_version || !env_getter || !error_getter) {
        error->Set(failure, library_name);
        Unload();
        return 0;
    }
    // For example 0x00020000000D0001 passes: the low half is 0x000D0001, the next 16 bits are 0
    // and the top 16 are 2. With 1 at the top it is refused.
    version = get_version();
    // Accepted: 1, 13, 0 and at least 2 as four u16 from the low end.
    if ((version & 0xFFFFFFFFull) != 0x000D0001ull || ((version >> 32) & 0xFFFF) != 0 ||
        (version >> 48) < 2) {
        error->Set(TYCI_ERR_VERSION, library_name);
        Unload();
        return 0;
    }
    _clear();
    bool present = false;
    // The chain stops at the first getter that reports failure, which may leave earlier tables
    // filled.
    bool ok = call_getter(library, "TYCIGetEnvIface", &env_iface, &env_present) &&
              call_getter(library, "TYCIGetErrorIface", &error_iface, &error_present) &&
              call_getter(library, "TYCIGetStreamIface", &stream_iface, &present) &&
              call_getter(library, "TYCIGetStreamConnIface", &stream_conn_iface, &present) &&
              call_getter(library, "TYCIGetPasswordHasherIface", &password_hasher_iface, &present) &&
              call_getter(library, "TYCIGetBlockHasherIface", &block_hasher_iface, &present) &&
              call_getter(library, "TYCIGetBlockEncrypterIface", &block_encrypter_iface, &present) &&
              call_getter(library, "TYCIGetCertificateHandlerIface", &certificate_handler_iface, &present) &&
              call_getter(library, "TYCIGetPKIIface", &pki_iface, &present);
    if (!ok) {
        _clear();  // a refused library leaves no half-filled table behind
        error->Set(failure, library_name);
        Unload();
        return 0;
    }
    bound = 1;
    return 1;
}

int DBTYCIInterface::Load(a_tyci_dll_type t, DBTYCIError* error, unsigned builtin_allowed) {
    // A custom library skips the search and the companion checks; the type then only decides which
    // way to bind.
    if (DBTYCIEnvironment::_custom_dll) {
        library = DBTYCIEnvironment::_custom_dll;
        set_library_name(DBTYCIEnvironment::_custom_dll_filename);
        tried = 1;
        if (t == TYCI_DLL_BUILTIN) return bind_builtin();
        return bind_library(error);
    }
    char path[4096];
    switch (t) {
        case TYCI_DLL_FIPS: {
            // The library and its three companions must all be found before anything is opened,
            // and the error names the first one missing.
            if (!find_library(kTYCIFIPSLibrary, path, sizeof path)) {
                error->Set(TYCI_ERR_FIPS_DLL, kTYCIFIPSLibrary);
                return 0;
            }
            char companion[4096];
            for (int i = 0; i < 3; ++i) {
                if (!find_library(kTYCIFIPSCompanions[i], companion, sizeof companion,
                                  i == 2 ? emptyCallback : defaultQualifyCB)) {
                    error->Set(TYCI_ERR_FIPS_COMPANION, kTYCIFIPSCompanions[i]);
                    return 0;
                }
            }
            // A FIPS library that is already open replaces the path found above, but only after
            // the companion checks have passed.
            if (DBTYCIEnvironment::_fips_dll) {
                library = DBTYCIEnvironment::_fips_dll;
                set_library_name(DBTYCIEnvironment::_fips_dll_filename);
                tried = 1;
                return bind_library(error);
            }
            break;
        }
        case TYCI_DLL_BUILTIN:
            tried = 1;
            return bind_builtin();
        case TYCI_DLL_RSA:
            if (!find_library(kTYCIRSALibrary, path, sizeof path)) {
                if (!builtin_allowed) {
                    error->Set(TYCI_ERR_DLL, kTYCIRSALibrary);
                    return 0;
                }
                // The fallback covers just a library that was not found. One that is found but
                // fails to open or bind is reported as an error.
                fallback = 1;
                tried = 1;
                return bind_builtin();
            }
            break;
        default:
            error->Set(TYCI_ERR_BAD_DLL_TYPE);
            return 0;
    }
    // Only the FIPS and RSA types get this far, so t is a valid table index here. The reference
    // lets the handle opened below be stored for later loads.
    void*& slot = DBTYCIEnvironment::_dll_handles[t];
    if (!slot) slot = tyci_open_library(path, false);
    if (!slot) {
        error->Set(t == TYCI_DLL_FIPS ? TYCI_ERR_FIPS_DLL : TYCI_ERR_DLL, path);
        return 0;
    }
    library = slot;
    set_library_name(path);
    // Set before binding, so it stays 1 even if bind_library then refuses the library.
    tried = 1;
    return bind_library(error);
}
