/*
 * Reads keys, PINs, status texts and version numbers from the secure store through function
 * pointers resolved out of a shared library. A getter checks its arguments, builds a reader on the
 * stack whose constructor fixes record name and destination, and calls read(). That goes through
 * fetch(), which takes a request, finds the directories by virtual calls and passes both to the
 * library; the reader then checks the result and copies it out. The function table, handle and
 * initialised flag are shared by the whole process under one mutex, while a request belongs to one
 * reader and is released by its destructor.
 */
#include "security/vks_access.h"

#include <cstring>
#include <mutex>

#include "utils/os/dynlib.h"
#include "utils/os/prodfile.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ut_str.h"

namespace {

struct vks_table {
    a_vks_shared_lib_init init = nullptr;
    a_vks_set_configuration configure = nullptr;
    a_vks_get_record_api_get request_get = nullptr;
    a_vks_get_record get_record = nullptr;
    a_vks_get_record_api_release request_release = nullptr;
    a_vks_set_trace_callback set_trace = nullptr;
};

vks_table g_vks;
void* g_handle = nullptr;
bool g_initialized = false;  // written and read under VksAccessMutex only
// Not recursive: code holding it must not call another function that takes it. fetch() therefore
// holds nothing while it calls IsInitialized, GetRecordAPIGet and readVKS in turn.
std::mutex VksAccessMutex;

// The directory of the instance's global files: $DIR_INSTANCE/../global/ + tail.
void instance_dir(char* buffer, size_t size, const char* tail) {
    // With DIR_INSTANCE=/srv/inst and the tail osb/security/vks/ the path becomes
    // /srv/inst/../global/osb/security/vks/, so the instance directory itself has to exist for the
    // path to resolve.
    const char* inst = ut_getenv2("DIR_INSTANCE");
    ut_strcpy(buffer, size, inst ? inst : "");
    ut_strcat(buffer, size, "/../global/");
    ut_strcat(buffer, size, tail);
}

// PIN records have data and key directories of their own, so both path methods are overridden; the
// base class would look under osb/security/vks/ with an empty key path.
class SystemPKIPinStoreAccess : public VKSAccess {
  public:
    SystemPKIPinStoreAccess(const char* kind, char* out) {
        ut_strcpy(name_, sizeof name_,
                  kind && ut_stricmp(kind, "PSE") == 0 ? "SYSTEM_PKI/PIN" : "OSB_SERVER/P12PIN");
        out_ = out;
        // Counts characters without the terminator, so out must hold 21 bytes; getSystemPkiPin
        // refuses less.
        size_ = 20;
    }
    void getVKSDataFilePath(char* b, size_t n) override { instance_dir(b, n, "security/rsecvks/data/"); }
    void getVKSKeyFilePath(char* b, size_t n) override { instance_dir(b, n, "security/rsecvks/key/"); }
    bool read() override {
        // fetch() has to come first: only its success guarantees that result is not null.
        if (!fetch() || *request_->result != 0 || request_->is_binary || request_->text_value == nullptr)
            return false;
        // A longer PIN is cut to its first 20 characters, not refused.
        ut_strncpy(static_cast<char*>(out_), size_ + 1, request_->text_value, size_);
        return true;
    }
};

// A 32-byte key record: exactly the expected size, binary.
class KeyAccess : public VKSAccess {
  public:
    KeyAccess(uint8_t* out, size_t size) {
        out_ = out;
        size_ = size;
    }
    bool read() override {
        // The length must match exactly: a 31-byte record for a 32-byte key fails here instead of
        // leaving the last byte of out_ unset.
        if (!fetch() || *request_->result != 0 || !request_->is_binary || request_->binary_value == nullptr ||
            request_->binary_length != size_)
            return false;
        std::memcpy(out_, request_->binary_value, size_);
        return true;
    }
};

// A text record; result 1 (no such record) is a successful read of nothing.
class TextAccess : public VKSAccess {
  public:
    // min_len and max_len bound the text without its terminator, while size is that of the whole
    // buffer. A min_len of 0 also makes a missing record acceptable.
    TextAccess(char* out, size_t size, size_t min_len, size_t max_len) : min_(min_len), max_(max_len) {
        out_ = out;
        size_ = size;
    }
    // 0 for a missing record as well as for an empty text; read_version refuses both.
    size_t copied = 0;
    bool read() override {
        if (!fetch()) return false;
        if (*request_->result == 1 && min_ == 0) return true;
        if (*request_->result != 0 || request_->is_binary || request_->text_value == nullptr) return false;
        size_t n = std::strlen(request_->text_value);
        // n >= size_ keeps room for the terminator, which the copy of n + 1 bytes includes: a
        // 4-byte buffer takes 3 characters.
        if (n < min_ || n > max_ || n >= size_) return false;
        std::memcpy(out_, request_->text_value, n + 1);
        copied = n;
        return true;
    }

  private:
    size_t min_, max_;
};

// An instance or version of 0 means none. For the persistence root key, 7 and 2 give
// OSB_SERVER/7/PERSISTENCE/2, 0 and 3 give OSB_SERVER/PERSISTENCE/ROOTKEY/3, and 0 and 0 give the
// plain name. A null with_both or with_version rules that form out. name must have 50 bytes, the
// size of VKSAccess::name_.
void format_name(char* name, const char* with_both, const char* with_instance, const char* with_version,
                 const char* plain, uint32_t instance, uint32_t version) {
    if (instance && version && with_both)
        ut_snprintf(name, 50, with_both, instance, version);
    else if (instance)
        ut_snprintf(name, 50, with_instance, instance);
    else if (version && with_version)
        ut_snprintf(name, 50, with_version, version);
    else
        ut_strcpy(name, 50, plain);
}

// Takes decimal digits only, no sign or blanks, and leaves *version untouched on failure.
bool parse_version(const char* text, size_t n, uint32_t* version) {
    uint64_t v = 0;
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit value cannot wrap: 4294967295 passes, 4294967296 is refused at its last
        // digit.
        if (v > 0xFFFFFFFFu) return false;
    }
    *version = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

VKSAccess::VKSAccess() {
    // A failure is not reported here: the object is still built and its fetch() returns false.
    // Each new reader tries the load again until one succeeds.
    initializeSecureStore();
}

// The request still points at name_ during the release; members outlive the destructor body, so
// that pointer is valid.
VKSAccess::~VKSAccess() {
    std::lock_guard<std::mutex> lock(VksAccessMutex);
    if (g_initialized && request_ != nullptr) g_vks.request_release(request_);
}

void VKSAccess::getVKSDataFilePath(char* buffer, size_t size) {
    instance_dir(buffer, size, "osb/security/vks/");
}

void VKSAccess::getVKSKeyFilePath(char* buffer, size_t size) {
    if (size) buffer[0] = 0;
}

// Takes no lock itself although it replaces g_handle and g_vks; initializeSecureStore calls it
// with VksAccessMutex held.
bool VKSAccess::getVKSLibrary() {
    a_ut_library h = UTLoadQualifiedLibrary("libvornvks.so");
    if (h == nullptr) return false;
    // Filled locally first, so a library lacking one of the six functions is unloaded without
    // touching g_vks.
    vks_table t;
    t.init = UTGetProcAddressAs<a_vks_shared_lib_init>(h, "RSecVKsSharedLibInit");
    t.configure = UTGetProcAddressAs<a_vks_set_configuration>(h, "RSecVKsSetConfiguration");
    t.request_get = UTGetProcAddressAs<a_vks_get_record_api_get>(h, "RSecVKsGetRecordAPIGet");
    t.get_record = UTGetProcAddressAs<a_vks_get_record>(h, "RSecVKsGetRecord");
    t.request_release = UTGetProcAddressAs<a_vks_get_record_api_release>(h, "RSecVKsGetRecordAPIRelease");
    t.set_trace = UTGetProcAddressAs<a_vks_set_trace_callback>(h, "RSecVKsSetTraceCallback");
    if (!t.init || !t.configure || !t.request_get || !t.get_record || !t.request_release || !t.set_trace) {
        UTUnloadLibrary(h);
        return false;
    }
    // A handle can be left from an earlier call whose init failed. It is unloaded only when it
    // differs from h, whose functions the new table points to.
    if (g_handle != nullptr && g_handle != h) UTUnloadLibrary(g_handle);
    g_handle = h;
    g_vks = t;
    return true;
}

bool VKSAccess::initializeSecureStore() {
    std::lock_guard<std::mutex> lock(VksAccessMutex);
    if (g_initialized) return true;
    if (!getVKSLibrary()) return false;
    if (g_vks.init(235) != 0) return false;
    // Set only after init returned 0, so a failure in either step leaves the next call free to try
    // again. Nothing sets it back to false.
    g_initialized = true;
    return true;
}

bool VKSAccess::IsInitialized() {
    std::lock_guard<std::mutex> lock(VksAccessMutex);
    return g_initialized;
}

RSecVKsGetRecordAPI* VKSAccess::GetRecordAPIGet() {
    std::lock_guard<std::mutex> lock(VksAccessMutex);
    return g_initialized ? g_vks.request_get() : nullptr;
}

bool VKSAccess::readVKS(const char* system_id, const char* data_dir, const char* key_dir,
                        RSecVKsGetRecordAPI* request) {
    // configure names no request, so a configuration made by another thread between the two calls
    // would apply to this read.
    std::lock_guard<std::mutex> lock(VksAccessMutex);
    if (!g_initialized) return false;
    if (g_vks.configure(system_id, data_dir, key_dir) != 0) return false;
    return g_vks.get_record(request) == 0 && request->result != nullptr;
}

void VKSAccess::getOstraSID(char out[4]) {
    const char* v = ut_getenv2("VORNSYSTEMNAME");
    ut_strncpy(out, 4, v ? v : "", 3);
}

void VKSAccess::setVKSTraceCallback(a_vks_trace_callback callback, int level) {
    // Must run before the lock is taken, because it locks the same mutex. If it fails, the
    // callback is dropped, not kept for a later load.
    if (!initializeSecureStore()) return;
    std::lock_guard<std::mutex> lock(VksAccessMutex);
    g_vks.set_trace(callback, level);
}

bool VKSAccess::fetch() {
    if (!IsInitialized()) return false;
    // Kept for the life of the reader: a second read() reuses the request, and the destructor
    // releases it once.
    if (request_ == nullptr) request_ = GetRecordAPIGet();
    if (request_ == nullptr) return false;
    char sid[4], data[4096], key[4096];
    getOstraSID(sid);
    getVKSDataFilePath(data, sizeof data);
    getVKSKeyFilePath(key, sizeof key);
    request_->name = name_;
    return readVKS(sid, data, key, request_);
}

// ---- Reader functions --------------------------------------------------------------------------

namespace {

// The readers of the records the tools use, each with its record name; the rules of reading are
// the two generic readers' (keys, texts).
class PersistenceRootKeyStoreAccess : public KeyAccess {
  public:
    PersistenceRootKeyStoreAccess(uint32_t instance, uint32_t version, uint8_t* out, size_t size)
        : KeyAccess(out, size) {
        format_name(name_, "OSB_SERVER/%u/PERSISTENCE/%u", "OSB_SERVER/%u/PERSISTENCE",
                    "OSB_SERVER/PERSISTENCE/ROOTKEY/%u", "OSB_SERVER/PERSISTENCE/ROOTKEY", instance, version);
    }
};

class BackupEncryptionRootKey : public KeyAccess {
  public:
    BackupEncryptionRootKey(uint32_t instance, uint32_t version, uint8_t* out, size_t size)
        : KeyAccess(out, size) {
        // The empty plain name is not reached through getBackupEncrRootKey, which refuses instance
        // 0.
        format_name(name_, "OSB_SERVER/%u/BACKUP/%u", "OSB_SERVER/%u/BACKUP", nullptr, "", instance, version);
    }
};

class PersistenceEncryptionStatus : public TextAccess {
  public:
    PersistenceEncryptionStatus(uint32_t instance, char* out, size_t size) : TextAccess(out, size, 2, 3) {
        format_name(name_, nullptr, "OSB_SERVER/%u/PERSISTENCE/ENCRYPTION", nullptr,
                    "OSB_SERVER/PERSISTENCE/ENCRYPTION", instance, 0);
    }
};

// Version records: any text (or none, result 1), read back as a decimal number.
constexpr size_t kVersionText = 32;

class PersistenceRootKeyVersion : public TextAccess {
  public:
    PersistenceRootKeyVersion(uint32_t instance, char* out)
        : TextAccess(out, kVersionText, 0, kVersionText - 1) {
        format_name(name_, nullptr, "OSB_SERVER/%u/PERSISTENCE/VERSION", nullptr,
                    "OSB_SERVER/PERSISTENCE/ROOTKEY/VERSION", instance, 0);
    }
};

class BackupEncryptionRootKeyVersion : public TextAccess {
  public:
    BackupEncryptionRootKeyVersion(uint32_t instance, char* out)
        : TextAccess(out, kVersionText, 0, kVersionText - 1) {
        ut_snprintf(name_, sizeof name_, "OSB_SERVER/%u/BACKUP/VERSION", instance);
    }
};

bool read_version(TextAccess& reader, const char* text, uint32_t* version) {
    if (!reader.read() || reader.copied == 0) return false;
    return parse_version(text, reader.copied, version);
}

}  // namespace

bool getPersistenceEncrRootKey(uint32_t instance, uint32_t version, uint8_t* out, size_t size) {
    // Refused before a reader exists, so a bad call does not even load the library.
    if (size != 32 || out == nullptr) return false;
    PersistenceRootKeyStoreAccess r(instance, version, out, size);
    return r.read();
}

// *version is cleared first, so it is 0 after any failure, a missing record included.
bool getLatestPersistenceEncrRootKeyVersion(uint32_t instance, uint32_t* version) {
    *version = 0;
    char text[kVersionText] = {};
    PersistenceRootKeyVersion r(instance, text);
    return read_version(r, text, version);
}

// ON in any case gives 1; any other text of two or three characters gives 0 and still returns
// true. On failure *on keeps its old value.
bool getVksPersistenceEncryptionStatus(uint32_t instance, uint32_t* on) {
    char text[4] = {};
    PersistenceEncryptionStatus r(instance, text, sizeof text);
    if (!r.read()) return false;
    *on = ut_stricmp(text, "ON") == 0 ? 1 : 0;
    return true;
}

bool getBackupEncrRootKey(uint32_t instance, uint32_t version, uint8_t* out, size_t size) {
    if (instance == 0 || size != 32 || out == nullptr) return false;
    BackupEncryptionRootKey r(instance, version, out, size);
    return r.read();
}

bool getLatestBackupEncrRootKeyVersion(uint32_t instance, uint32_t* version) {
    *version = 0;
    if (instance == 0) return false;
    char text[kVersionText] = {};
    BackupEncryptionRootKeyVersion r(instance, text);
    return read_version(r, text, version);
}

bool getSystemPkiPin(const char* kind, char* out, size_t size) {
    if (out == nullptr || size < 21) return false;
    SystemPKIPinStoreAccess r(kind, out);
    return r.read();
}

bool getSystemPkiP12Pin(char* out, size_t size) {
    // A null kind selects the record OSB_SERVER/P12PIN.
    return getSystemPkiPin(nullptr, out, size);
}

void setVKSTraceCallback(a_vks_trace_callback callback, int level) {
    VKSAccess::setVKSTraceCallback(callback, level);
}
