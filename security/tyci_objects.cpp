/*
 * Turns C++ calls on streams, connections, hashers and encrypters into calls through a provider's
 * function tables, with a fixed answer where a slot is empty. The base class holds the interface
 * reference and the error record; the derived classes add the provider handle, which the three
 * macros pass as the first argument. A derived destructor ends the handle while the base still
 * holds its reference, so the table is there for that last call. Stream Init, CreateConn and
 * BeginHash also adapt options, errors and keys on the way.
 */
#include "security/tyci_objects.h"

#include <new>

#include "security/tyci_env.h"
#include "security/tyci_interface.h"
#include "utils/text/ut_str.h"

DBTYCIObject::DBTYCIObject(DBTYCIEnvironment* environment, DBTYCIInterface* iface)
    : env_(environment), iface_(iface), error_(environment) {
    // The wrapper takes a reference of its own; the creator keeps the one it had and still has to
    // release it.
    iface_->AddRef();
}

DBTYCIObject::~DBTYCIObject() {
    // Runs after the derived destructor has ended the provider handle. This may be the last
    // reference and delete the interface, so nothing may use iface_ afterwards.
    iface_->Release();
}

uint64_t DBTYCIObject::GetTYCIVersion() const {
    // The bound provider's version, not the number BeginHash tests: that one comes from the
    // environment's interface_version.
    return iface_->version;
}

bool DBTYCIObject::IsFIPS() const {
    return iface_->type == TYCI_DLL_FIPS;
}

DBTYCIError* DBTYCIObject::take_last_error(a_tyci_error* record) {
    // The caller gets the wrapper's own error_, not the provider's record, so the pointer lasts as
    // long as the wrapper and the next recorded error overwrites what it shows.
    error_._CloneFrom(record, 1);
    return &error_;
}

DBTYCIError* DBTYCIObject::missing() {
    error_.set_code(TYCI_ERR_NOT_AVAILABLE);
    return &error_;
}

// Calls the table's slot with the handle and the arguments, or records code 58 and gives `absent`.
#define KX_FORWARD(table, slot, absent, ...) \
    (iface_->table.slot ? iface_->table.slot(handle_, ##__VA_ARGS__) : (missing(), (absent)))
// The same for the handle's end and its last error.
#define KX_DESTROY(table) (iface_->table.destroy ? iface_->table.destroy(handle_) : (void)missing())
// Both branches give the address of error_, so the result is not null. With an empty last_error
// slot, asking for the error is itself what records code 58.
#define KX_LAST_ERROR(table) \
    (iface_->table.last_error ? take_last_error(iface_->table.last_error(handle_)) : missing())

// ---- Stream connection ---------------------------------------------------------------------------

DBTYCIStreamConn::DBTYCIStreamConn(DBTYCIEnvironment* environment, DBTYCIInterface* iface,
                                   TYCIStreamConn* handle)
    : DBTYCIObject(environment, iface), handle_(handle) {}

DBTYCIStreamConn::~DBTYCIStreamConn() {
    // With an empty slot this still writes to error_, which is valid here because the base part is
    // destroyed only after this body.
    KX_DESTROY(stream_conn_iface);
}

// An empty slot answers 1 and leaves buffer and *got unwritten, so a caller has to check the
// result before it uses *got.
int DBTYCIStreamConn::Read(uint8_t* buffer, size_t size, size_t* got) {
    return KX_FORWARD(stream_conn_iface, read, 1, buffer, size, got);
}

int DBTYCIStreamConn::Write(const uint8_t* data, size_t length) {
    return KX_FORWARD(stream_conn_iface, write, 1, data, length);
}

int DBTYCIStreamConn::FlushWrites() {
    return KX_FORWARD(stream_conn_iface, flush, 1);
}

DBTYCIError* DBTYCIStreamConn::GetLastError() {
    return KX_LAST_ERROR(stream_conn_iface);
}

// ---- Stream --------------------------------------------------------------------------------------

DBTYCIStream::DBTYCIStream(DBTYCIEnvironment* environment, DBTYCIInterface* iface, TYCIStream* handle)
    : DBTYCIObject(environment, iface), handle_(handle) {}

DBTYCIStream::~DBTYCIStream() {
    KX_DESTROY(stream_iface);
}

int DBTYCIStream::Init(a_tyci_side side, _a_tyci_user_option* options) {
    // Without a provider handle the code goes into the own error, and GetLastError then returns
    // that record without asking the provider.
    if (!handle_) {
        error_.set_code(TYCI_ERR_NO_MEMORY);
        return 1;
    }
    side_ = side;
    if (side == TYCI_SIDE_SERVER) {
        // Only a server reads this option here. Case is ignored: "debug" gives 3, "error" gives 2,
        // and another text leaves the level as it was.
        const char* level = _TYCI_getOption(options, "trace_level");
        if (level && stricmp(level, "debug") == 0) trace_level_ = 3;
        if (level && stricmp(level, "error") == 0) trace_level_ = 2;
    }
    // A level that asks for mutual authentication makes the server require the client's certificate.
    _a_tyci_user_option mutual{const_cast<char*>("mutual_authentication"), const_cast<char*>("yes"), 0,
                               options};
    // The extra node stands in front of the caller's list. _TYCI_getOption stops at the first
    // match, so its "yes" wins over a "no" further on. The node lives in this stack frame and is
    // valid only during the init call. setMutualAuthentication has to come before Init to have an
    // effect.
    if (mutual_authentication_ && side == TYCI_SIDE_SERVER) options = &mutual;
    return KX_FORWARD(stream_iface, init, 1, static_cast<int>(side), options);
}

int DBTYCIStream::GetAlgorithmID() {
    // Unlike the hashers' version, an empty slot gives 0 here without touching error_.
    return iface_->stream_iface.algorithm_id ? iface_->stream_iface.algorithm_id(handle_) : 0;
}

void DBTYCIStream::Fini() {
    // The handle is kept after this call, because the destructor still passes it to destroy.
    if (!handle_) return;
    if (iface_->stream_iface.fini)
        iface_->stream_iface.fini(handle_);
    else
        missing();
}

DBTYCIError* DBTYCIStream::GetLastError() {
    if (!handle_) return &error_;
    return KX_LAST_ERROR(stream_iface);
}

DBTYCIStreamConn* DBTYCIStream::CreateConn(const a_tyci_conn_callbacks* callbacks,
                                           _a_tyci_user_option* options, void* context, DBTYCIError* error) {
    auto& t = iface_->stream_conn_iface;
    if (!t.create) {
        missing();
        return nullptr;
    }
    a_tyci_error perr{};
    TYCIStreamConn* conn = t.create(handle_, callbacks, context, options, &perr);
    if (!conn) {
        // The copy has to come before the destroy below, which gives the record back to the
        // provider that filled it. A null error skips only the copy.
        if (error) error->_CloneFrom(&perr, 1);
        if (iface_->error_iface.destroy) iface_->error_iface.destroy(iface_->provider_env, &perr);
        return nullptr;
    }
    auto* wrapper = new (std::nothrow) DBTYCIStreamConn(env_, iface_, conn);
    // Without a wrapper nobody would end the connection later, so it is ended here.
    if (!wrapper && t.destroy) t.destroy(conn);
    return wrapper;
}

// ---- Password hasher --------------------------------------------------------------------------------

DBTYCIPasswordHasher::DBTYCIPasswordHasher(DBTYCIEnvironment* environment, DBTYCIInterface* iface,
                                           TYCIPasswordHasher* handle)
    : DBTYCIObject(environment, iface), handle_(handle) {}

DBTYCIPasswordHasher::~DBTYCIPasswordHasher() {
    KX_DESTROY(password_hasher_iface);
}

int DBTYCIPasswordHasher::GetAlgorithmID() {
    return KX_FORWARD(password_hasher_iface, algorithm_id, 0);
}

unsigned DBTYCIPasswordHasher::GetMaxHashSize() {
    return KX_FORWARD(password_hasher_iface, max_hash_size, 0u);
}

int DBTYCIPasswordHasher::Hash(const uint8_t* password, size_t length, uint8_t* out, size_t out_size) {
    return KX_FORWARD(password_hasher_iface, hash, 1, password, length, out, out_size);
}

DBTYCIError* DBTYCIPasswordHasher::GetLastError() {
    return KX_LAST_ERROR(password_hasher_iface);
}

// ---- Block hasher ---------------------------------------------------------------------------------

DBTYCIBlockHasher::DBTYCIBlockHasher(DBTYCIEnvironment* environment, DBTYCIInterface* iface,
                                     TYCIBlockHasher* handle)
    : DBTYCIObject(environment, iface), handle_(handle) {}

DBTYCIBlockHasher::~DBTYCIBlockHasher() {
    KX_DESTROY(block_hasher_iface);
}

int DBTYCIBlockHasher::GetAlgorithmID() {
    return KX_FORWARD(block_hasher_iface, algorithm_id, 0);
}

unsigned DBTYCIBlockHasher::GetMaxHashSize() {
    return KX_FORWARD(block_hasher_iface, max_hash_size, 0u);
}

unsigned DBTYCIBlockHasher::GetBlockSize() {
    return KX_FORWARD(block_hasher_iface, block_size, 0u);
}

int DBTYCIBlockHasher::BeginHash(const uint8_t* key, size_t key_length) {
    auto& t = iface_->block_hasher_iface;
    if (!t.begin) {
        missing();
        return 1;
    }
    // Interfaces older than 1.13 know no keyed begin.
    uint64_t v = env_->interface_version();
    // The major version sits in the low 16 bits and the minor in the next 16. 0x000C0001 is 1.12
    // and gives false; 0x000D0001 (1.13) and 0x00000002 (2.0) give true.
    bool keyed_known = !((v & 0xFFFF) == 1 && ((v >> 16) & 0xFFFF) < 13);
    if (key && key_length && keyed_known) {
        if (!t.begin_with_key) {
            missing();
            return 1;
        }
        return t.begin_with_key(handle_, key, key_length);
    }
    // Reached without a usable key, or with one under an interface older than 1.13. In the second
    // case the plain begin receives the key.
    return t.begin(handle_, key, key_length);
}

int DBTYCIBlockHasher::AddData(const uint8_t* data, size_t length) {
    return KX_FORWARD(block_hasher_iface, add_data, 1, data, length);
}

int DBTYCIBlockHasher::EndHash(uint8_t* out, size_t out_size) {
    return KX_FORWARD(block_hasher_iface, end, 1, out, out_size);
}

DBTYCIError* DBTYCIBlockHasher::GetLastError() {
    return KX_LAST_ERROR(block_hasher_iface);
}

// ---- Block encrypter -------------------------------------------------------------------------------

DBTYCIBlockEncrypter::DBTYCIBlockEncrypter(DBTYCIEnvironment* environment, DBTYCIInterface* iface,
                                           TYCIBlockEncrypter* handle, uint32_t index)
    : DBTYCIObject(environment, iface), handle_(handle), index_(index) {}

DBTYCIBlockEncrypter::~DBTYCIBlockEncrypter() {
    KX_DESTROY(block_encrypter_iface);
}

int DBTYCIBlockEncrypter::GetAlgorithmID() {
    return KX_FORWARD(block_encrypter_iface, algorithm_id, 0);
}

int DBTYCIBlockEncrypter::Encrypt(uint8_t* buffer, size_t length, unsigned sector) {
    // The sector form and the IV form use different slots, so a provider can offer one and have
    // the other answer 1.
    return KX_FORWARD(block_encrypter_iface, encrypt, 1, buffer, length, sector);
}

int DBTYCIBlockEncrypter::Decrypt(uint8_t* buffer, size_t length, unsigned sector) {
    return KX_FORWARD(block_encrypter_iface, decrypt, 1, buffer, length, sector);
}

int DBTYCIBlockEncrypter::Encrypt(uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length) {
    return KX_FORWARD(block_encrypter_iface, encrypt_with_iv, 1, buffer, length, iv, iv_length);
}

int DBTYCIBlockEncrypter::Decrypt(uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length) {
    return KX_FORWARD(block_encrypter_iface, decrypt_with_iv, 1, buffer, length, iv, iv_length);
}

unsigned DBTYCIBlockEncrypter::GetBlockSize() {
    // Keeps the low 16 bits: a provider answer of 0x10010 comes back as 16.
    return KX_FORWARD(block_encrypter_iface, block_size, 0u) & 0xFFFFu;
}

DBTYCIError* DBTYCIBlockEncrypter::GetLastError() {
    return KX_LAST_ERROR(block_encrypter_iface);
}

const char* DBTYCIBlockEncrypter::GetDLLName() const {
    // Goes by the index given at construction, while IsFIPS goes by the interface's type. The text
    // is a shared constant that the caller must not free.
    return index_ == TYCI_IFACE_FIPS ? kTYCIFIPSLibrary : nullptr;
}

#undef KX_FORWARD
#undef KX_DESTROY
#undef KX_LAST_ERROR
