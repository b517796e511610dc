/*
 * Turns a protocol name and an option list into a working stack of stream layers, and takes it
 * down again. Creation writes the layer ids bottom first into a zero-terminated list, adds the
 * optional layers, appends default options, opens the logs, finds a creator for each id, and then
 * builds upwards, handing each new layer the one below it. Creators are either registered by the
 * program or come from plug-in libraries, which are counted so that the last stack using one
 * unloads it. Crypto providers are shared by all stacks of a factory: one per type, loaded and
 * initialised on first need. Failures after the handle exists end in one common release routine.
 */
#include "streams/factory/css_factory.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "streams/css_buffer.h"
#include "streams/css_tcpip.h"
#include "streams/http/css_http.h"
#include "streams/tyci/css_tyci.h"
#include "streams/tyci/css_tyci_opts.h"
#include "streams/zlib/css_zlib.h"
#include "utils/config/option_list.h"
#include "utils/os/dynlib.h"
#include "utils/os/prodfile.h"
#include "utils/text/ascii.h"
#include "utils/ut_alloc.h"
#include "utils/ut_mutex.h"

namespace {

// Layer ids run from the transport upwards, and unused places are 0. "https" fills all three
// places and so has no ending 0; a reader must stop at 3 as well as at 0.
struct a_user_stream {
    const char* name;
    uint32_t stack[3];
};
// The position is the user stream id minus 1. StreamNameToId, StreamIdToName and the default port
// table in CreateStream all depend on this order.
const a_user_stream kUserStreams[] = {
    {"tcpip", {CSS_STREAM_TCPIP}},
    {"http", {CSS_STREAM_TCPIP, CSS_STREAM_HTTP}},
    {"https", {CSS_STREAM_TCPIP, CSS_STREAM_TYCI, CSS_STREAM_HTTP}},
    {"tls", {CSS_STREAM_TCPIP, CSS_STREAM_TYCI}},
};

// Indexed by internal stream id. Place 0 belongs to no layer and is null, so searches start at 1.
// A new id needs its name at the same index.
const char* const kInternalNames[CSS_MAX_INTERNAL_ID + 1] = {
    nullptr, "tcpip",    "http",     "sim_fail",      "stats",  "buffer",      "zlib",
    "tyci",  "rsa_e2ee", "ecc_e2ee", "rsa_fips_e2ee", "mobile", "app_runtime", "file"};

struct a_plugin {
    const char* library;
    const char* entry;
};
// Gives the library and entry point of a layer that can be loaded at run time. A null library
// means that the layer has to be registered by the program. This is asked only when no registered
// creator was found.
a_plugin plugin_of(uint32_t id) {
    switch (id) {
        case CSS_STREAM_ZLIB:
            return {"libstrmzlib17_r.so", "CreateZlibCompressionStream"};
        case CSS_STREAM_RSA_E2EE:
            return {"libstrmrsa17_r.so", "CreateRsaE2eeStream"};
        case CSS_STREAM_ECC_E2EE:
            return {"libstrmecc17_r.so", "CreateEccE2eeStream"};
        case CSS_STREAM_RSA_FIPS_E2EE:
            return {"libstrmrsafips17_r.so", "CreateRsaFipsE2eeStream"};
        default:
            return {nullptr, nullptr};
    }
}

void log_line(UTLog* log, unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_line(UTLog* log, unsigned level, const char* format, ...) {
    // A stack without a log is normal, so the null check sits here and callers pass their log on
    // as it is.
    if (!log) return;
    va_list args;
    va_start(args, format);
    log->WriteLineVA(level, format, args, nullptr, 0);
    va_end(args);
}

bool present(OptionList* options, const char* name) {
    return options->FindFirst(name, 0) != nullptr;
}

// The factory's own allocation for the global crypto option list.
void* factory_alloc(void*, size_t size) {
    return ut_alloc(size);
}
void* factory_realloc(void*, void* block, size_t size) {
    return ut_realloc(block, size);
}
void factory_free(void*, void* block) {
    ut_free(block);
}
// Conversion and release of the global option list must use this same table, since blocks taken
// with its first routine go back through its third. The remaining members are left null.
const a_tyci_callbacks kFactoryCallbacks = {factory_alloc, factory_realloc, factory_free, nullptr, nullptr,
                                            nullptr,       nullptr,         nullptr,      nullptr, nullptr};

// Indexed by provider type, 0 to 2.
const char* const kProviderTypeNames[] = {"RSA", "FIPS", "custom"};

}  // namespace

CSSFactory::CSSFactory() {
    ut_safe_pthread_mutex_init(&mutex_, nullptr);
}

// Destroy the stacks first: a layer from a plug-in runs code in a library that is unloaded here
// whatever its count. The converted option list goes before the source list whose texts it points
// at. Providers handed in by SetTyciProvider are not owned and are left to their owner.
CSSFactory::~CSSFactory() {
    TYCIFreeOptList(&global_tyci_options_, &kFactoryCallbacks, nullptr);
    if (global_tyci_source_) global_tyci_source_->Destroy();
    for (int type = 0; type < 3; ++type) {
        if (!owned_[type]) continue;
        providers_[type]->Fini();
        delete providers_[type];
    }
    for (uint32_t id = 1; id <= CSS_MAX_INTERNAL_ID; ++id)
        if (libraries_[id]) UTUnloadLibrary(libraries_[id]);
    if (mutex_) ut_safe_pthread_mutex_destroy(&mutex_);
}

// Replaces the whole list; null just clears it. A provider takes the list when it is initialised,
// so one that is already initialised keeps what it got, and this should be called before the first
// stack that uses TLS. If a copy or the conversion fails, what was copied so far stays until the
// next call or the destructor.
bool CSSFactory::SetGlobalTyciOpts(OptionList* options) {
    TYCIFreeOptList(&global_tyci_options_, &kFactoryCallbacks, nullptr);
    if (global_tyci_source_) global_tyci_source_->Destroy();
    global_tyci_source_ = nullptr;
    if (!options) return true;
    // A copy of the caller's texts, which the list points at.
    global_tyci_source_ = CreateOptionList();
    if (!global_tyci_source_) return false;
    for (const OptionListNode* o = options->first(); o; o = o->next())
        if (global_tyci_source_->Append(o->name(), o->value(), true) != OPTION_OK) return false;
    return TYCIConvertOptList(global_tyci_source_, &global_tyci_options_, &kFactoryCallbacks, nullptr) == 0;
}

// Returns the provider of this type and creates an empty one on first use, which the factory then
// owns. The callers in this class hold mutex_ and have checked the type, or chosen a valid one.
// Null means no memory, with the error set.
VZCTyciProviderUse* CSSFactory::provider(uint32_t type, CSSError* error) {
    if (!providers_[type]) {
        providers_[type] = new (std::nothrow) VZCTyciProviderUse(crypto_);
        if (!providers_[type]) {
            error->Set(CSS_ERR_NO_MEMORY, 0);
            return nullptr;
        }
        owned_[type] = true;
    }
    return providers_[type];
}

// The caller keeps ownership and must keep the object alive as long as the factory may use it. An
// owned provider in the same slot is shut down and deleted, so no stack may still be working with
// its environment. Null empties the slot, and provider() makes a new object when next asked.
bool CSSFactory::SetTyciProvider(uint32_t type, VZCTyciProviderUse* use) {
    if (type > VZC_TYCI_PROVIDER_CUSTOM) return false;
    UTMutexGuard guard(mutex_);
    if (owned_[type]) {
        providers_[type]->Fini();
        delete providers_[type];
    }
    providers_[type] = use;
    owned_[type] = false;
    return true;
}

bool CSSFactory::SetTyciIface(uint32_t type, const tyci_loader_iface* loader, CSSError* error) {
    if (type > VZC_TYCI_PROVIDER_CUSTOM || !loader) return false;
    UTMutexGuard guard(mutex_);
    VZCTyciProviderUse* use = provider(type, error);
    if (!use) return false;
    // The first successful load wins: a later call also returns true, but its loader is ignored.
    // SetTyciLibrary keeps the same rule.
    if (use->IsLoaded()) return true;
    int result = use->Load(loader);
    return reportTyci(result, type, "", use->version(), error, nullptr);
}

bool CSSFactory::SetTyciLibrary(uint32_t type, const char* library, CSSError* error) {
    if (type > VZC_TYCI_PROVIDER_CUSTOM) return false;
    UTMutexGuard guard(mutex_);
    VZCTyciProviderUse* use = provider(type, error);
    if (!use) return false;
    if (use->IsLoaded()) return true;
    int result = use->Load(library);
    // The library name may be null; the error text then gets an empty name.
    return reportTyci(result, type, library ? library : "", use->version(), error, nullptr);
}

// Turns a load or initialisation result into a log line and an error, and returns true for success
// alone. The setters pass a null log, so there the error is the only report.
bool CSSFactory::reportTyci(int result, uint32_t type, const char* library, uint32_t version, CSSError* error,
                            UTLog* log) {
    switch (result) {
        case VZC_TYCI_OK:
            return true;
        case VZC_TYCI_NO_LIBRARY:
            log_line(log, CSS_LOG_ERROR, "error: failed to load %s", library);
            error->Set(CSS_ERR_LOAD_LIBRARY, 0, library);
            return false;
        case VZC_TYCI_BAD_VERSION: {
            // The version holds the major number in its low 16 bits and the minor in its high 16
            // bits: 0x000D0001 is 1.13, the version expected here.
            int major = static_cast<int>(version & 0xFFFF), minor = static_cast<int>(version >> 16);
            log_line(log, CSS_LOG_ERROR, "error: TYCI version mismatch (found: %d.%d, expected: %d.%d)",
                     major, minor, 1, 13);
            error->Set(CSS_ERR_TYCI_VERSION, 0, 1, 13, major, minor);
            return false;
        }
        case VZC_TYCI_STATIC_ONLY:
            log_line(log, CSS_LOG_ERROR, "Error: %s TYCI implementation must be loaded statically",
                     kProviderTypeNames[type]);
            error->Set(CSS_ERR_NOT_LINKED, 0, kProviderTypeNames[type]);
            return false;
        default:
            break;
    }
    // The results left over mostly mean a missing entry point. They share one message and error
    // code and differ only in the name.
    const char* entry = nullptr;
    switch (result) {
        case VZC_TYCI_NO_VERSION:
            entry = "TYCIGetVersion";
            break;
        case VZC_TYCI_NO_ENV:
            entry = "TYCIGetEnvIface";
            break;
        case VZC_TYCI_NO_ERROR:
            entry = "TYCIGetErrorIface";
            break;
        case VZC_TYCI_NO_STREAM:
            entry = "TYCIGetStreamIface";
            break;
        case VZC_TYCI_NO_STREAM_CONN:
            entry = "TYCIGetStreamConnIface";
            break;
        default:
            return false;  // no code for the others
    }
    log_line(log, CSS_LOG_ERROR, "error: could not find %s method", entry);
    error->Set(CSS_ERR_ENTRY_POINT, 0, entry);
    return false;
}

// Brings a provider to the initialised state in three steps: load, check the tables, initialise.
// Steps already done by an earlier stack or a setter are skipped. The lock is held throughout, so
// two threads creating their first TLS stack cannot both load or initialise the provider.
bool CSSFactory::setupTyci(uint32_t type, CSSError* error, UTLog* log) {
    UTMutexGuard guard(mutex_);
    VZCTyciProviderUse* use = provider(type, error);
    if (!use) return false;
    if (!use->IsLoaded()) {
        const char* library = GetProviderLibName(type);
        log_line(log, CSS_LOG_PROGRESS, "Loading %s TYCI interface from %s", kProviderTypeNames[type],
                 library);
        int result = use->Load(library);
        if (!reportTyci(result, type, library, use->version(), error, log)) return false;
    }
    // A loaded provider can still lack a table, for one handed in ready-made. One routine stands
    // for each table, and the first that is null decides the error.
    int missing = !use->GetEnvIface()->create          ? VZC_TYCI_NO_ENV
                  : !use->GetErrorIface()->destroy     ? VZC_TYCI_NO_ERROR
                  : !use->GetStreamIface()->create     ? VZC_TYCI_NO_STREAM
                  : !use->GetStreamConnIface()->create ? VZC_TYCI_NO_STREAM_CONN
                                                       : VZC_TYCI_OK;
    if (missing != VZC_TYCI_OK) return reportTyci(missing, type, "", use->version(), error, log);
    // The environment is shared, so later stacks take it as the first one set it up.
    if (use->IsInitialized()) return true;
    a_tyci_error record{};
    int result = global_tyci_options_ ? use->Init(global_tyci_options_, &record) : use->Init(&record);
    // The record is given back on success too, through the provider's own routine, and after Init
    // because the call needs the environment.
    if (use->GetErrorIface()->destroy) use->GetErrorIface()->destroy(use->GetEnvironment(), &record);
    return reportTyci(result, type, "", use->version(), error, log);
}

// Call this before creating stacks that need the layer. A null creator clears the entry, and the
// layer is then looked for in its plug-in library, if it has one.
bool CSSFactory::SetInternalStreamCreateFunc(uint32_t id, css_create_func creator) {
    if (id < 1 || id > CSS_MAX_INTERNAL_ID) return false;
    creators_[id] = creator;
    return true;
}

uint32_t CSSFactory::StreamNameToId(const char* name) {
    if (!name) return CSS_USER_NONE;
    // Upper and lower case are alike here. The id is the table index plus 1, which leaves 0 free.
    for (uint32_t i = 0; i < sizeof kUserStreams / sizeof kUserStreams[0]; ++i)
        if (ascii::equal_nocase(name, kUserStreams[i].name)) return i + 1;
    return CSS_USER_NONE;
}

const char* CSSFactory::StreamIdToName(uint32_t id) {
    // The 4 is the number of rows in kUserStreams and has to grow with it. An unknown id gives a
    // printable text rather than null.
    return id >= 1 && id <= 4 ? kUserStreams[id - 1].name : "<null>";
}

uint32_t CSSFactory::InternalStreamNameToId(const char* name) {
    if (!name) return CSS_STREAM_NONE;
    for (uint32_t id = 1; id <= CSS_MAX_INTERNAL_ID; ++id)
        if (ascii::equal_nocase(name, kInternalNames[id])) return id;
    return CSS_STREAM_NONE;
}

const char* CSSFactory::InternalStreamIdToName(uint32_t id) {
    return id >= 1 && id <= CSS_MAX_INTERNAL_ID ? kInternalNames[id] : "<null>";
}

// Puts a layer into the zero-terminated list, on top when no name is given, else just below the
// named layer. With "http" named, tcpip, tyci, http becomes tcpip, tyci, buffer, http: the
// position is 2 and http moves to 3. False means an unknown or absent name, the transport as the
// name, or no room.
bool CSSFactory::insertStream(uint32_t id, uint32_t* stack, const char* after_name) {
    int count = 0;
    while (count < CSS_MAX_STACK && stack[count]) ++count;
    int position = count;
    if (after_name) {
        uint32_t after = InternalStreamNameToId(after_name);
        if (after == CSS_STREAM_NONE) return false;
        // The new layer goes just below the named one, which moves up; nothing goes under the
        // transport at the bottom.
        position = -1;
        for (int i = 0; i < count; ++i)
            if (stack[i] == after) position = i;
        // Catches two cases at once: -1, when the named layer is not in this stack, and 0, when it
        // is the transport.
        if (position < 1) return false;
    }
    // A layer that is already somewhere below the chosen place is not added again, and that counts
    // as success.
    for (int i = 0; i < position; ++i)
        if (stack[i] == id) return true;
    if (count >= CSS_MAX_STACK - 1) return false;  // keep the ending 0
    // Moves from the top down, so that no entry is overwritten before it has been copied. The old
    // ending 0 was at count, and the place after it is 0 already because the list was cleared.
    for (int i = count; i > position; --i) stack[i] = stack[i - 1];
    stack[position] = id;
    return true;
}

// Makes creators_[id] usable. A registered creator needs no further work; a plug-in is loaded on
// first use and counted after that. Each success must be matched by one call of
// unloadInternalStreamCreateFunc, or the library stays loaded.
bool CSSFactory::loadInternalStreamCreateFunc(uint32_t id, CSSError* error, UTLog* log) {
    if (id == CSS_STREAM_NONE || id > CSS_MAX_INTERNAL_ID) return false;
    const char* name = kInternalNames[id];
    // A creator without a library is one the program registered, and such creators are not
    // counted. This pair of fields is the only mark that tells the two kinds apart.
    if (creators_[id] && !libraries_[id]) {
        log_line(log, CSS_LOG_DETAIL, "loadStream: %s statically loaded", name);
        return true;
    }
    UTMutexGuard guard(mutex_);
    a_plugin plugin = plugin_of(id);
    if (!plugin.library) {
        log_line(log, CSS_LOG_ERROR, "loadStream: error - %s must be loaded statically", name);
        error->Set(CSS_ERR_NOT_LINKED, 0, name);
        return false;
    }
    log_line(log, CSS_LOG_PROGRESS, "loadStream: loading %s", name);
    if (libraries_[id]) {
        ++ref_counts_[id];
        log_line(log, CSS_LOG_PROGRESS, "loadStream: %s already loaded (ref_count=%ld)", name,
                 static_cast<long>(ref_counts_[id]));
        return true;
    }
    // The product search gives an absolute path; the current folder is never searched.
    void* library = UTLoadQualifiedLibrary(plugin.library);
    if (!library) {
        log_line(log, CSS_LOG_ERROR, "loadStream: error - failed to load %s", plugin.library);
        error->Set(CSS_ERR_LOAD_LIBRARY, 0, plugin.library);
        return false;
    }
    auto creator = UTGetProcAddressAs<css_create_func>(library, plugin.entry);
    if (!creator) {
        log_line(log, CSS_LOG_ERROR, "loadStream: error - failed to load %s from %s", plugin.entry,
                 plugin.library);
        error->Set(CSS_ERR_ENTRY_POINT, 0, plugin.entry);
        // Nothing has been recorded yet, so the library has to be given back here; no later unload
        // would know of it.
        UTUnloadLibrary(library);
        return false;
    }
    // Library, creator and count are set together, after both lookups have succeeded. A failed
    // attempt thus leaves the slot empty, and the next stack can try again.
    libraries_[id] = library;
    creators_[id] = creator;
    ref_counts_[id] = 1;
    log_line(log, CSS_LOG_PROGRESS, "loadStream: %s loaded (ref_count=1)", name);
    return true;
}

// Takes back one successful load. For a registered creator it only logs, so callers need not know
// which kind they have.
void CSSFactory::unloadInternalStreamCreateFunc(uint32_t id, UTLog* log) {
    if (id == CSS_STREAM_NONE || id > CSS_MAX_INTERNAL_ID) return;
    const char* name = kInternalNames[id];
    UTMutexGuard guard(mutex_);
    if (libraries_[id] && ref_counts_[id] > 0) {
        --ref_counts_[id];
        log_line(log, CSS_LOG_PROGRESS, "unloadStream: %s ref_count=%ld", name,
                 static_cast<long>(ref_counts_[id]));
        // The creator must be cleared along with the library: it points into code that is gone,
        // and left in place it would pass for a registered one at the next load.
        if (ref_counts_[id] == 0) {
            UTUnloadLibrary(libraries_[id]);
            libraries_[id] = nullptr;
            creators_[id] = nullptr;
            log_line(log, CSS_LOG_PROGRESS, "unloadStream: unloaded %s", name);
        }
    } else if (creators_[id] && !libraries_[id]) {
        log_line(log, CSS_LOG_DETAIL, "unloadStream: %s statically loaded", name);
    } else {
        log_line(log, CSS_LOG_ERROR, "unloadStream: error - %s not loaded", name);
    }
}

// Does a real load and takes it back, so a plug-in that no stack uses is loaded and unloaded again
// for the question. When the answer is no, the error tells whether the library or its entry point
// was missing.
bool CSSFactory::IsStreamAvailable(uint32_t id, CSSError* error) {
    if (!loadInternalStreamCreateFunc(id, error, nullptr)) return false;
    unloadInternalStreamCreateFunc(id, nullptr);
    return true;
}

// Undoes a stack in any state of completion: loaded is the number of list entries whose load
// succeeded, and top may be null. The layers go first, as their code may lie in the libraries
// unloaded next; the unload messages still need the factory log, so the logs follow.
void CSSFactory::release(ClientUserStreamInstance* h, int loaded, ClientSyncStream* top) {
    if (top) top->Destroy();
    UTLog* log = h->factory_log;
    for (int i = 0; i < loaded; ++i) unloadInternalStreamCreateFunc(h->description[i], log);
    // The factory log writes through the instance log, and that one through the target, so they
    // are deleted from the outermost inwards. A log passed in by the caller is not touched;
    // log_file is set only when the factory opened the file itself.
    delete h->factory_log;
    delete h->instance_log;
    if (h->log_file) {
        h->log_file->Close();
        delete h->log_file;
    }
    // The id list was read by the loop above and is reached through h, so h itself goes last. Both
    // blocks came from the caller's Alloc and go back to the same callbacks.
    h->callbacks->Free(h->description);
    h->callbacks->Free(h);
}

// Returns a handle for DestroyStream, or null on failure with everything made so far released. The
// callbacks must outlive the handle, which keeps the pointer and frees its memory through it. The
// option list is changed: defaults are appended to it.
ClientUserStreamInstance* CSSFactory::CreateStream(const char* protocol, CSSError* error, OptionList* options,
                                                   const CSSCallbacks* callbacks, UTLog* log) {
    uint32_t user_id = StreamNameToId(protocol);
    if (user_id == CSS_USER_NONE) {
        error->Set(CSS_ERR_PROTOCOL, 0, protocol ? protocol : "");
        return nullptr;
    }
    bool fips = false;
    // A value that is not a boolean stops the creation instead of counting as false. The second
    // call fetches the raw text for the message.
    if (options->GetValue(&fips, "fips", OPTION_MARK_USED) == OPTION_BAD_FORM) {
        const char* raw = nullptr;
        options->GetValue(&raw, "fips", 0);
        error->Set(CSS_ERR_NOT_A_BOOL, 0, raw ? raw : "");
        return nullptr;
    }
    const char* value = nullptr;
    if (options->GetValue(&value, "tls_type", OPTION_MARK_USED) == OPTION_OK && value &&
        !ascii::equal_nocase(value, "rsa")) {
        error->Set(CSS_ERR_PROTOCOL, 0, value);
        return nullptr;
    }
    auto* description = static_cast<uint32_t*>(callbacks->Alloc(CSS_MAX_STACK * sizeof(uint32_t)));
    if (!description) {
        error->Set(CSS_ERR_NO_MEMORY, 0);
        return nullptr;
    }
    // Clearing the list provides its ending 0, on which insertStream and the loops below depend.
    memset(description, 0, CSS_MAX_STACK * sizeof(uint32_t));
    const a_user_stream& user = kUserStreams[user_id - 1];
    // A "_source_file" option replaces the whole stack by the file layer.
    if (present(options, "_source_file")) {
        description[0] = CSS_STREAM_FILE;
    } else {
        for (int i = 0; i < 3 && user.stack[i]; ++i) description[i] = user.stack[i];
    }
    auto* h = static_cast<ClientUserStreamInstance*>(callbacks->Alloc(sizeof(ClientUserStreamInstance)));
    if (!h) {
        callbacks->Free(description);
        error->Set(CSS_ERR_NO_MEMORY, 0);
        return nullptr;
    }
    // Cleared so that release can run from here on: logs and file not yet made are null, and it
    // passes over them.
    memset(h, 0, sizeof *h);
    h->description = description;
    h->callbacks = callbacks;
    // For failures before the first layer exists. The argument says how many loads have to be
    // taken back.
    auto fail = [&](int loaded) {
        release(h, loaded, nullptr);
        return nullptr;
    };

    if (present(options, "e2ee_public_key")) {
        if (options->GetValue(&value, "e2ee_type", OPTION_MARK_USED) == OPTION_OK && value &&
            !ascii::equal_nocase(value, "rsa")) {
            error->Set(CSS_ERR_PROTOCOL, 0, value);
            return fail(0);
        }
        // End-to-end encryption goes in before compression and so ends up below it. Data on its
        // way out is compressed first and then encrypted; the other way round there would be
        // little to compress, as encrypted bytes look random.
        if (!insertStream(fips ? CSS_STREAM_RSA_FIPS_E2EE : CSS_STREAM_RSA_E2EE, description, nullptr)) {
            error->Set(CSS_ERR_NO_MEMORY, 0);
            return fail(0);
        }
    }
    const char* compression = nullptr;
    // An explicit "compression" wins over the default. "none" therefore turns off a default of
    // zlib, and without either option nothing is added.
    if (options->GetValue(&compression, "compression", OPTION_MARK_USED) != OPTION_OK)
        options->GetValue(&compression, "_default_compression", OPTION_MARK_USED);
    if (compression) {
        if (ascii::equal_nocase(compression, "zlib")) {
            if (!insertStream(CSS_STREAM_ZLIB, description, nullptr)) {
                error->Set(CSS_ERR_NO_MEMORY, 0);
                return fail(0);
            }
        } else if (!ascii::equal_nocase(compression, "none")) {
            error->Set(CSS_ERR_COMPRESSION, 0, compression);
            return fail(0);
        }
    }
    // Either size is enough to ask for the buffer layer. It goes on top of all the layers so far
    // unless "_buffer_before" names the one it should sit under.
    if (present(options, "_write_buffer_size") || present(options, "_read_buffer_size")) {
        const char* before = nullptr;
        if (options->GetValue(&before, "_buffer_before", OPTION_MARK_USED) != OPTION_OK) before = nullptr;
        if (!insertStream(CSS_STREAM_BUFFER, description, before)) {
            error->Set(CSS_ERR_NO_MEMORY, 0);
            return fail(0);
        }
    }

    // Defaults the layers read.
    bool appended = true;
    if (present(options, "proxy_host") || present(options, "proxy_port")) {
        if (user_id == CSS_USER_HTTP)
            appended = options->Append("_default_proxy_port", "8080", true) == OPTION_OK;
        if (user_id == CSS_USER_HTTPS)
            appended = options->Append("_default_proxy_port", "8081", true) == OPTION_OK;
    }
    // A default port already in the options is kept. The table is indexed by the user stream id,
    // so its first place is unused: "https", id 3, gets 443.
    if (appended && !present(options, "_default_port")) {
        static const char* const kPorts[] = {nullptr, "2439", "80", "443", "2439"};
        appended = options->Append("_default_port", kPorts[user_id], true) == OPTION_OK;
    }
    if (appended && user_id == CSS_USER_HTTPS && !present(options, "_using_https"))
        appended = options->Append("_using_https", "true", true) == OPTION_OK;
    if (!appended) {
        error->Set(CSS_ERR_NO_MEMORY, 0);
        return fail(0);
    }

    UTLog* target = log;
    // The caller's log comes first; "_logfile" is looked at only without one. With neither, the
    // stack runs with no log at all.
    if (!target) {
        const char* path = nullptr;
        if (options->GetValue(&path, "_logfile", OPTION_MARK_USED) == OPTION_OK && path && *path) {
            h->log_file = new (std::nothrow) UTLogFile();
            // Both failures end here, and log_file tells them apart: null means no memory,
            // otherwise the file did not open. In the second case release closes and deletes the
            // object.
            if (!h->log_file || !h->log_file->Open(path, 1)) {
                error->Set(h->log_file ? CSS_ERR_LOG_FILE : CSS_ERR_NO_MEMORY, 0, path);
                return fail(0);
            }
            target = h->log_file;
        }
    }
    if (target) {
        // The running number keeps the lines of several stacks apart in a shared log: "<1>", "<2>"
        // and so on.
        snprintf(h->name, sizeof h->name, "<%u>", ++counter_);
        h->instance_log = new (std::nothrow) UTLogContext(target, h->name, 0xFFFFFFFFu);
        h->factory_log = h->instance_log ? new (std::nothrow)
                                               UTLogContext(h->instance_log, "[factory]", 0xFFFFFFFFu)
                                         : nullptr;
        // One check covers both objects, since the factory log is not made without the instance
        // log.
        if (!h->factory_log) {
            error->Set(CSS_ERR_NO_MEMORY, 0);
            return fail(0);
        }
        h->factory_log->WriteLogHeader("Ferrant Client", CSS_LOG_PROGRESS);
    }
    UTLog* flog = h->factory_log;

    int loaded = 0;
    for (; loaded < CSS_MAX_STACK && description[loaded]; ++loaded) {
        // When a load fails, loaded still counts only the layers before it, so release does not
        // take back a load that never happened.
        if (!loadInternalStreamCreateFunc(description[loaded], error, flog)) {
            log_line(flog, CSS_LOG_DETAIL, "loadStreams failed");
            return fail(loaded);
        }
    }
    const bool uses_tyci = user_id == CSS_USER_HTTPS || user_id == CSS_USER_TLS;
    VZCTyciProviderUse* tyci = nullptr;
    // A custom provider that can create streams is preferred, even over "fips"; after that the
    // "fips" option decides between the two built-in types.
    if (uses_tyci) {
        VZCTyciProviderUse* custom = providers_[VZC_TYCI_PROVIDER_CUSTOM];
        uint32_t type = custom && custom->GetStreamIface()->create ? VZC_TYCI_PROVIDER_CUSTOM
                        : fips                                     ? VZC_TYCI_PROVIDER_FIPS
                                                                   : VZC_TYCI_PROVIDER_RSA;
        if (!setupTyci(type, error, flog)) return fail(loaded);
        tyci = providers_[type];
    }

    ClientSyncStream* top = nullptr;
    // Built from the transport up: top is the layer below for each creator and then becomes the
    // new one. For "https" the calls get null, the tcpip layer and the tyci layer in turn.
    for (int i = 0; i < loaded; ++i) {
        const char* name = kInternalNames[description[i]];
        log_line(flog, CSS_LOG_PROGRESS, "creating %s stream instance", name);
        ClientSyncStream* made = creators_[description[i]](top, error, callbacks, h->instance_log);
        if (!made) {
            log_line(flog, CSS_LOG_ERROR, "failed to create %s stream", name);
            error->Set(CSS_ERR_NO_MEMORY, 0);
            // Here some layers may exist, so top is passed and release destroys them before the
            // libraries go.
            release(h, loaded, top);
            return nullptr;
        }
        top = made;
        log_line(flog, CSS_LOG_PROGRESS, "created %s stream instance", name);
    }
    if (tyci) {
        // The provider's environment and tables are handed over before Init, so that they are in
        // place when the layers start up. The stream id in each call says which layer the option
        // is for, as it enters at the top.
        top->SetOption(CSS_STREAM_TYCI, CSS_OPT_TYCI_ENV, tyci->GetEnvironment(), 0);
        top->SetOption(CSS_STREAM_TYCI, CSS_OPT_TYCI_STREAM_IFACE,
                       const_cast<a_tyci_stream_iface*>(tyci->GetStreamIface()), 0);
        top->SetOption(CSS_STREAM_TYCI, CSS_OPT_TYCI_STREAM_CONN_IFACE,
                       const_cast<a_tyci_stream_conn_iface*>(tyci->GetStreamConnIface()), 0);
        top->SetOption(CSS_STREAM_TYCI, CSS_OPT_TYCI_ERROR_IFACE,
                       const_cast<a_tyci_error_iface*>(tyci->GetErrorIface()), 0);
    }
    log_line(flog, CSS_LOG_DETAIL, "Initializing streams");
    if (!top->Init(options)) {
        // An error set by a layer says more than the general one, so it is kept.
        if (!error->pending()) error->Set(CSS_ERR_NO_MEMORY, 0);
        release(h, loaded, top);
        return nullptr;
    }
    log_line(flog, CSS_LOG_DETAIL, "Initialized streams");
    // Set only now, when the stack is complete; the failure paths above pass top to release
    // themselves.
    h->top = top;
    return h;
}

bool CSSFactory::DestroyStream(ClientUserStreamInstance* h) {
    if (!h) return true;
    if (h->top) h->top->Fini();
    // In a finished handle each id in the list stands for a successful load, so counting the ids
    // gives the number of loads to take back. Fini comes before that, while layers and logs are
    // still there. A null handle is accepted.
    int loaded = 0;
    while (loaded < CSS_MAX_STACK && h->description[loaded]) ++loaded;
    release(h, loaded, h->top);
    return true;
}

// Call once on a new factory, before the first stack. With zlib registered here, its plug-in
// library is not looked for. The file layer is not registered and has no plug-in, so a stack with
// "_source_file" needs a creator from the program.
void CSSRegisterLinkedStreams(CSSFactory* factory) {
    factory->SetInternalStreamCreateFunc(CSS_STREAM_TCPIP, CreateTcpipStream);
    factory->SetInternalStreamCreateFunc(CSS_STREAM_BUFFER, CreateBufferStream);
    factory->SetInternalStreamCreateFunc(CSS_STREAM_HTTP, CreateHttpStream);
    factory->SetInternalStreamCreateFunc(CSS_STREAM_ZLIB, CreateZlibCompressionStream);
    factory->SetInternalStreamCreateFunc(CSS_STREAM_TYCI, CreateTyciStream);
}
