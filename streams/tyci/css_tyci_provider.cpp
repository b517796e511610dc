/*
 * Loads a crypto provider into a use object, creates one environment from it and hands out its
 * tables. A load by name asks the crypto environment for an interface, wraps it in a loader table
 * and passes that to the table form of Load, which checks the version and collects the tables.
 * Init needs the environment table from such a load. Once it has succeeded, further Load and Init
 * calls leave the use as it is until Fini. The manager keeps one use per provider type and passes
 * callbacks and shutdown on to them.
 */
#include "streams/tyci/css_tyci_provider.h"

#include <cstdlib>
#include <cstring>

#include "security/tyci_env.h"
#include "streams/tyci/css_tyci_opts.h"
#include "utils/config/option_list.h"

namespace {

void* sys_alloc(void*, size_t size) {
    return malloc(size);
}
void* sys_realloc(void*, void* block, size_t size) {
    return realloc(block, size);
}
void sys_free(void*, void* block) {
    free(block);
}
// In force until SetCallbacks supplies others. These three functions ignore the context, and the
// seven entries after them are null.
const a_tyci_callbacks kSystemCallbacks = {sys_alloc, sys_realloc, sys_free, nullptr, nullptr,
                                           nullptr,   nullptr,     nullptr,  nullptr, nullptr};

// The tables of the environment's provider handed out as entry points: a loader has no context,
// so the one being bound is named here for the length of the call (under the factory's mutex).
thread_local DBTYCIInterface* t_bound = nullptr;

uint64_t bound_version() {
    return t_bound->version;
}
// Copies one table by value out of t_bound. The member is a template argument because an entry
// point receives only the destination, so each table needs a function of its own.
template <typename Table, Table DBTYCIInterface::*member>
int bound_table(void* table) {
    *static_cast<Table*>(table) = t_bound->*member;
    return 0;
}

}  // namespace

const char* GetProviderLibName(uint32_t type) {
    switch (type) {
        case VZC_TYCI_PROVIDER_RSA:
            return "libstrmrsa17_r.so";
        case VZC_TYCI_PROVIDER_FIPS:
            return "libstrmrsafips17_r.so";
        case VZC_TYCI_PROVIDER_CUSTOM:
            return "";
        default:
            return nullptr;
    }
}

VZCTyciProviderUse::VZCTyciProviderUse(DBTYCIEnvironment* environment)
    : crypto_(environment ? environment : &TYCIEnv), callbacks_(&kSystemCallbacks) {}

// The environment goes first: its destroy function may come from the bound interface's table, so
// the interface is released only afterwards.
VZCTyciProviderUse::~VZCTyciProviderUse() {
    Fini();
    if (bound_) bound_->Release();
}

// Counts for environments created later, since Init hands the callbacks over at creation. A null
// table brings back the system allocator.
void VZCTyciProviderUse::SetCallbacks(const a_tyci_callbacks* callbacks, void* context) {
    callbacks_ = callbacks ? callbacks : &kSystemCallbacks;
    context_ = context;
}

int VZCTyciProviderUse::Load(const char* library) {
    if (IsInitialized()) return VZC_TYCI_OK;
    if (!library || !*library) return VZC_TYCI_STATIC_ONLY;
    uint32_t index;
    if (strcmp(library, GetProviderLibName(VZC_TYCI_PROVIDER_RSA)) == 0) {
        index = TYCI_IFACE_RSA;
    } else if (strcmp(library, GetProviderLibName(VZC_TYCI_PROVIDER_FIPS)) == 0) {
        index = TYCI_IFACE_FIPS;
    } else {
        return VZC_TYCI_NO_LIBRARY;  // no other library is loaded by name
    }
    DBTYCIError error;
    if (!crypto_->_loadInterface(index, &error, 0)) return VZC_TYCI_NO_LIBRARY;
    DBTYCIInterface* iface = crypto_->_getInterface(index);
    if (!iface) return VZC_TYCI_NO_LIBRARY;
    // The environment's provider table has no encrypter sessions; the streams need neither, so
    // neither is handed on.
    tyci_loader_iface loader = {
        bound_version,
        iface->env_iface.create ? bound_table<a_tyci_env_iface, &DBTYCIInterface::env_iface> : nullptr,
        iface->error_iface.destroy ? bound_table<a_tyci_error_iface, &DBTYCIInterface::error_iface> : nullptr,
        iface->stream_iface.create ? bound_table<a_tyci_stream_iface, &DBTYCIInterface::stream_iface>
                                   : nullptr,
        iface->stream_conn_iface.create
            ? bound_table<a_tyci_stream_conn_iface, &DBTYCIInterface::stream_conn_iface>
            : nullptr,
        iface->password_hasher_iface.create
            ? bound_table<a_tyci_password_hasher_iface, &DBTYCIInterface::password_hasher_iface>
            : nullptr,
        nullptr,
        nullptr,
        nullptr};
    // Set just around the call, because the entry points above read it while Load collects the
    // tables. Once it is null again they must not be called.
    t_bound = iface;
    int result = Load(&loader);
    t_bound = nullptr;
    // The first successful binding keeps its interface for the destructor to release. A refused
    // load, or a later one when bound_ is already set, gives its interface back here.
    if (result == VZC_TYCI_OK && !bound_) {
        bound_ = iface;
    } else {
        iface->Release();
    }
    return result;
}

int VZCTyciProviderUse::Load(const tyci_loader_iface* loader) {
    // Checked before loader is touched, so an initialised use accepts even a null loader.
    if (IsInitialized()) return VZC_TYCI_OK;
    if (!loader->get_version) return VZC_TYCI_NO_VERSION;
    version_ = static_cast<uint32_t>(loader->get_version());
    // The whole value must match: minor 12 gives 0xC0001 against the required 0xD0001 and is
    // refused, and a newer minor is refused just the same.
    if (version_ != kVZCTyciVersion) return VZC_TYCI_BAD_VERSION;
    if (!loader->get_env_iface) return VZC_TYCI_NO_ENV;
    // Filled before the remaining checks, so a load that fails further down still leaves IsLoaded
    // true.
    loader->get_env_iface(&env_iface_);
    if (!loader->get_error_iface) return VZC_TYCI_NO_ERROR;
    loader->get_error_iface(&error_iface_);
    // Stream and connection tables come as a pair or not at all, and a lone one is refused before
    // either is filled.
    if (loader->get_stream_iface && !loader->get_stream_conn_iface) return VZC_TYCI_NO_STREAM_CONN;
    if (!loader->get_stream_iface && loader->get_stream_conn_iface) return VZC_TYCI_NO_STREAM;
    if (loader->get_stream_iface) {
        loader->get_stream_iface(&stream_iface_);
        loader->get_stream_conn_iface(&stream_conn_iface_);
    }
    if (loader->get_password_hasher_iface) loader->get_password_hasher_iface(&password_hasher_iface_);
    if (loader->get_block_encrypter_iface && !loader->get_block_encrypter_session_iface)
        return VZC_TYCI_NO_ENCRYPTER_SESSION;
    if (!loader->get_block_encrypter_iface && loader->get_block_encrypter_session_iface)
        return VZC_TYCI_NO_ENCRYPTER;
    if (loader->get_block_encrypter_iface) {
        loader->get_block_encrypter_iface(&encrypter_iface_);
        // The array itself is passed, so the entry point writes straight into its five pointers.
        loader->get_block_encrypter_session_iface(encrypter_session_iface_);
    }
    return VZC_TYCI_OK;
}

bool VZCTyciProviderUse::IsLoaded() {
    return env_iface_.create != nullptr;
}

// Parses and converts the text, then delegates to the list form. The nodes point into the
// OptionList, so it is destroyed only after they are freed.
int VZCTyciProviderUse::Init(const char* options, a_tyci_error* error) {
    if (!options) return Init(static_cast<_a_tyci_user_option*>(nullptr), error);
    OptionList* list = CreateOptionList();
    if (!list) return VZC_TYCI_FAILED;
    _a_tyci_user_option* converted = nullptr;
    int result = VZC_TYCI_FAILED;
    if (list->Parse(options, true) == 0 && TYCIConvertOptList(list, &converted, callbacks_, context_) == 0) {
        result = Init(converted, error);
        TYCIFreeOptList(&converted, callbacks_, context_);
    }
    list->Destroy();
    return result;
}

int VZCTyciProviderUse::Init(_a_tyci_user_option* options, a_tyci_error* error) {
    if (IsInitialized()) return VZC_TYCI_OK;
    if (!env_iface_.create) return VZC_TYCI_NO_ENV;
    // A failed creation leaves environment_ null, so Init can be tried again with the tables still
    // in place.
    environment_ = env_iface_.create(callbacks_, context_, options, nullptr, error);
    return environment_ ? VZC_TYCI_OK : VZC_TYCI_FAILED;
}

int VZCTyciProviderUse::Init(a_tyci_error* error) {
    return Init(static_cast<_a_tyci_user_option*>(nullptr), error);
}

// The tables and bound_ stay, so Init can create a new environment without another Load.
void VZCTyciProviderUse::Fini() {
    if (!environment_) return;
    if (env_iface_.destroy) env_iface_.destroy(environment_);
    environment_ = nullptr;
}

bool VZCTyciProviderUse::IsInitialized() {
    return environment_ != nullptr;
}
TYCIEnvironment* VZCTyciProviderUse::GetEnvironment() {
    return environment_;
}
const a_tyci_env_iface* VZCTyciProviderUse::GetEnvIface() {
    return &env_iface_;
}
const a_tyci_error_iface* VZCTyciProviderUse::GetErrorIface() {
    return &error_iface_;
}
const a_tyci_block_encrypter_iface* VZCTyciProviderUse::GetBlockEncrypterIface() {
    return &encrypter_iface_;
}
void* const* VZCTyciProviderUse::GetBlockEncrypterSessionIface() {
    return encrypter_session_iface_;
}
const a_tyci_password_hasher_iface* VZCTyciProviderUse::GetPasswordHasherIface() {
    return &password_hasher_iface_;
}
const a_tyci_stream_iface* VZCTyciProviderUse::GetStreamIface() {
    return &stream_iface_;
}
const a_tyci_stream_conn_iface* VZCTyciProviderUse::GetStreamConnIface() {
    return &stream_conn_iface_;
}

VZCTyciProviderManager::VZCTyciProviderManager() = default;
VZCTyciProviderManager::~VZCTyciProviderManager() = default;

void VZCTyciProviderManager::SetCallbacks(const a_tyci_callbacks* callbacks, void* context) {
    for (VZCTyciProviderUse& use : uses_) use.SetCallbacks(callbacks, context);
}

void VZCTyciProviderManager::FiniAll() {
    for (VZCTyciProviderUse& use : uses_) use.Fini();
}

VZCTyciProviderUse* VZCTyciProviderManager::GetProvider(uint32_t type) {
    // type is unsigned, so one comparison bounds it; 2, the custom type, is the last index.
    return type < 3 ? &uses_[type] : nullptr;
}
