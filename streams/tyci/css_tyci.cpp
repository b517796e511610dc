/*
 * Places a TLS provider between the stream above and the lower stream. The provider's tables must
 * arrive through SetOption before Init, which creates the provider's stream object, gives it the
 * converted options and then initialises the lower stream; OpenConnection creates a connection on
 * that object. Data written from above goes into the provider's connection, which reaches the
 * lower stream through writeCB, and reads come back through readCB; with encryption off both
 * bypass the provider. Failures meet in the shared error_, and while it is pending, opening,
 * reading, writing and flushing refuse at once.
 */
#include "streams/tyci/css_tyci.h"

#include <sched.h>

#include "streams/tyci/css_tyci_opts.h"
#include "utils/config/option_list.h"
#include "utils/text/ascii.h"

namespace {

// The secure-stream options under all their names: one the provider leaves unread fails the
// stack rather than leaving a check undone. The factory reads "tls_type" and "fips".
const char* const kTlsOptions[] = {"trusted_certificates",
                                   "trusted_certificate",
                                   "trusted_root",
                                   "trusted_roots",
                                   "certificate",
                                   "certificates",
                                   "cert",
                                   "certs",
                                   "trusted_root_file",
                                   "trusted_root_files",
                                   "certificate_company",
                                   "company",
                                   "certificate_name",
                                   "name",
                                   "certificate_unit",
                                   "unit",
                                   "identity",
                                   "identity_password",
                                   "skip_certificate_name_check",
                                   "skip_cert_name_check",
                                   "allow_expired_certificates",
                                   "allow_expired_certs",
                                   "min_tls_version",
                                   "min_tls_vers",
                                   "sni_hostname",
                                   "direct"};

// Compares without regard to case. The name must not be null; Init tests that before calling.
bool is_tls_option(const char* name) {
    for (const char* known : kTlsOptions)
        if (ascii::equal_nocase(name, known)) return true;
    return false;
}

// Provider results of the connection's read.
enum : int { kTyciOk = 0, kTyciFailed = 1, kTyciWouldBlock = 2, kTyciClosed = 3 };

// A code for the provider's unread option; the provider's own codes say the same.
constexpr uint16_t kUnreadOption = 39;

}  // namespace

TyciClientSyncStream::TyciClientSyncStream(ClientSyncStream* lower, CSSError* error,
                                           const CSSCallbacks* callbacks, UTLog* log)
    : ClientSyncStreamBase(lower, error, callbacks, log) {
    tyci_callbacks_.alloc = allocCB;
    tyci_callbacks_.free = freeCB;
    // The order is fixed: the stream object gets this table from its start and a connection gets
    // it from the read entry on, so logCB stands at both ends to give each view a log function.
    io_ = {logCB, readCB, writeCB, logCB};
}

ClientSyncStream* CreateTyciStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                   UTLog* log) {
    return css_new<TyciClientSyncStream>(callbacks, lower, error, callbacks, log);
}

// The option list is built and freed through this function and freeCB with the same context, so
// each block returns to the allocator it came from.
void* TyciClientSyncStream::allocCB(void* context, size_t size) {
    return static_cast<TyciClientSyncStream*>(context)->callbacks_->Alloc(size);
}

void TyciClientSyncStream::freeCB(void* context, void* block) {
    static_cast<TyciClientSyncStream*>(context)->callbacks_->Free(block);
}

void TyciClientSyncStream::logCB(void* context, int level, const char* text) {
    // The provider's text is passed as an argument and not as the format, so a percent sign in it
    // is printed as it stands.
    if (text && *text)
        static_cast<TyciClientSyncStream*>(context)->WriteLine(static_cast<unsigned>(level), "%s", text);
}

int TyciClientSyncStream::readCB(void* context, uint8_t* buffer, size_t length, size_t* count) {
    auto* self = static_cast<TyciClientSyncStream*>(context);
    self->WriteLine(CSS_LOG_DETAIL, "readCB: requesting %ld %s", static_cast<long>(length),
                    css_bytes(length));
    int64_t n = self->lower_->ReadImmediate(buffer, length);
    *count = n > 0 ? static_cast<size_t>(n) : 0;
    self->WriteLine(CSS_LOG_DETAIL, "readCB: read %ld %s", static_cast<long>(n), css_bytes(n));
    // The lower stream's single number is split into a result and a count: 5 gives success with
    // count 5, 0 gives closed, and a negative number gives failure, the last two with count 0.
    if (n == 0) return kTyciClosed;
    return n < 0 ? kTyciFailed : kTyciOk;
}

// Every byte the provider hands over is written: the lower stream may take a part at a time.
int TyciClientSyncStream::writeCB(void* context, const uint8_t* data, size_t length) {
    auto* self = static_cast<TyciClientSyncStream*>(context);
    self->WriteLine(CSS_LOG_DETAIL, "writeCB: writing %ld %s", static_cast<long>(length), css_bytes(length));
    int idle = 0;
    // If the lower stream takes 4 bytes at a time, 10 bytes go out as 4, 4 and 2. The provider
    // sees only complete success or failure, never a partial count.
    while (length) {
        int64_t n = self->lower_->WriteImmediate(data, length);
        if (n < 0) return kTyciFailed;
        if (n == 0) {
            // Sixteen empty writes in a row end the loop, which could otherwise spin for ever.
            // Progress sets the count back to zero, and the error carries the bytes still unsent,
            // not the original length.
            if (++idle >= 16) {
                self->error_->Set(CSS_ERR_WRITE, 0, static_cast<int64_t>(length));
                return kTyciFailed;
            }
            continue;
        }
        idle = 0;
        // Limits the step to what is left, so a count above length cannot wrap the subtraction or
        // move data past its end.
        size_t moved = static_cast<size_t>(n) < length ? static_cast<size_t>(n) : length;
        data += moved;
        length -= moved;
    }
    self->WriteLine(CSS_LOG_DETAIL, "writeCB: wrote all");
    return kTyciOk;
}

void TyciClientSyncStream::setTyciError(const a_tyci_error* record) {
    if (!record) return;
    auto code = static_cast<uint16_t>(record->code);
    // The provider's system code is its crypto library's error code, not an errno: it goes to
    // the log, and the recorded error carries no system error.
    if (record->system_code)
        WriteLine(CSS_LOG_ERROR, "TLS provider error %u (crypto library error 0x%llx)",
                  static_cast<unsigned>(record->code), static_cast<unsigned long long>(record->system_code));
    const int32_t system = 0;
    // The parameters form an array ended by a null pointer, and a missing array counts as empty.
    // Of three or more, only the first two reach the stream error.
    int n = 0;
    while (record->parms && record->parms[n]) ++n;
    if (n == 0) {
        error_->Set(code, system);
    } else if (n == 1) {
        error_->Set(code, system, record->parms[0]);
    } else {
        error_->Set(code, system, record->parms[0], record->parms[1]);
    }
}

void TyciClientSyncStream::releaseCreationError() {
    // A record with neither code nor parameters has nothing to hand back. Clearing it below makes
    // a second call harmless and leaves it empty for the next create call.
    if (creation_error_.code == 0 && !creation_error_.parms) return;
    if (error_iface_ && error_iface_->destroy) error_iface_->destroy(env_, &creation_error_);
    creation_error_ = a_tyci_error{};
}

bool TyciClientSyncStream::SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) {
    switch (option) {
        case CSS_OPT_ENCRYPTION:
            // The pointer itself is the switch: any non-null value turns encryption on, and it is
            // never dereferenced.
            encrypt_ = value != nullptr;
            WriteLine(CSS_LOG_DETAIL,
                      encrypt_ ? "SetOption: enabling encryption" : "SetOption: disabling encryption");
            return true;
        case CSS_OPT_TYCI_ENV:
            // This and the three tables below are stored as bare pointers, so the caller must keep
            // them valid for as long as this stream uses them.
            env_ = static_cast<TYCIEnvironment*>(value);
            return true;
        case CSS_OPT_TYCI_STREAM_IFACE:
            stream_iface_ = static_cast<const a_tyci_stream_iface*>(value);
            return true;
        case CSS_OPT_TYCI_STREAM_CONN_IFACE:
            conn_iface_ = static_cast<const a_tyci_stream_conn_iface*>(value);
            return true;
        case CSS_OPT_TYCI_ERROR_IFACE:
            error_iface_ = static_cast<const a_tyci_error_iface*>(value);
            return true;
        default:
            // Only options this layer does not know travel down; the ones above stop here.
            return lower_->SetOption(id, option, value, size);
    }
}

bool TyciClientSyncStream::Init(OptionList* options) {
    getLoggingOption(options, "_log_tyci", "tyci");
    WriteLine(CSS_LOG_DETAIL, "Init");
    // Only the two create entries are checked here. The destroy, fini and last_error entries may
    // be null, while init, read, write and flush are called directly and must be filled in.
    if (!stream_iface_ || !stream_iface_->create || !conn_iface_ || !conn_iface_->create) {
        error_->Set(CSS_ERR_NOT_LINKED, 0, "tyci");
        // Fini skips whatever was not created yet, so each failure path can use it. It also ends
        // the lower stream, even one whose Init has not run, which lower streams have to accept.
        Fini();
        return false;
    }
    releaseCreationError();
    stream_ = stream_iface_->create(env_, reinterpret_cast<const a_tyci_stream_callbacks*>(&io_), this,
                                    nullptr, &creation_error_);
    if (!stream_) {
        setTyciError(&creation_error_);
        Fini();
        return false;
    }
    if (TYCIConvertOptList(options, &crypto_options_, &tyci_callbacks_, this) != 0) {
        Fini();
        return false;
    }
    if (stream_iface_->init(stream_, TYCI_SIDE_CLIENT, crypto_options_) != 0) {
        setTyciError(stream_iface_->last_error ? stream_iface_->last_error(stream_) : nullptr);
        // The provider may have no error function or no record to give; this fallback makes sure
        // that a refused init still leaves an error pending.
        if (!error_->pending()) error_->Set(CSS_ERR_INTERNAL, 0);
        Fini();
        return false;
    }
    // Has to follow the provider's init, because the used marks tell which options it read.
    TYCIMarkUsedOpts(options, crypto_options_);
    for (_a_tyci_user_option* o = crypto_options_; o; o = o->next) {
        // An unread "sni_hostname" stops Init with that name in the error, while an unread option
        // outside the table passes.
        if (!o->used && o->name && is_tls_option(o->name)) {
            WriteLine(CSS_LOG_ERROR, "Init: the crypto provider did not read %s", o->name);
            error_->Set(kUnreadOption, 0, o->name);
            Fini();
            return false;
        }
    }
    // Comes last, so a bad TLS setup is reported before the lower stream is initialised.
    if (!lower_->Init(options)) {
        Fini();
        return false;
    }
    return true;
}

// May be called at any time and repeatedly: a null conn_ is skipped, and clearing it keeps the
// provider's destroy from running twice on one connection.
void TyciClientSyncStream::destroyConnection() {
    if (conn_ && conn_iface_->destroy) conn_iface_->destroy(conn_);
    conn_ = nullptr;
}

bool TyciClientSyncStream::OpenConnection() {
    WriteLine(CSS_LOG_DETAIL, "OpenConnection");
    if (error_->pending()) return false;
    // stream_ is null before a successful create and again after Fini, so Init has to come first.
    if (!stream_) {
        error_->Set(CSS_ERR_INTERNAL, 0);
        return false;
    }
    // Opening again replaces an earlier connection, so no TLS state from it reaches the new one;
    // the stream object and its options are reused.
    destroyConnection();
    releaseCreationError();
    conn_ = conn_iface_->create(stream_, reinterpret_cast<const a_tyci_conn_callbacks*>(&io_.read), this,
                                nullptr, &creation_error_);
    if (!conn_) {
        setTyciError(&creation_error_);
        return false;
    }
    if (!lower_->OpenConnection()) {
        // conn_ outlives this method only when both layers opened, so a later encrypted write or
        // read fails on the null conn_ instead of using a half-open stack.
        destroyConnection();
        return false;
    }
    return true;
}

bool TyciClientSyncStream::CloseConnection() {
    WriteLine(CSS_LOG_DETAIL, "CloseConnection");
    // Remembers whether the error is older than this close: an old one is kept and makes the
    // result false, a new one is cleared below.
    bool before = error_->pending();
    // The provider's connection goes first, so anything it still sends through writeCB finds the
    // lower stream open.
    destroyConnection();
    lower_->CloseConnection();
    if (!error_->pending()) return true;
    if (before) return false;
    // A failure while closing a healthy connection changes nothing for the caller.
    error_->Clear();
    return true;
}

int64_t TyciClientSyncStream::WriteImmediate(const void* data, size_t length) {
    if (error_->pending()) return -1;
    auto n = static_cast<int64_t>(length);
    // The lower stream's result is returned as it is, so a write in the clear may be partial. An
    // encrypted write returns the full length or -1.
    if (!encrypt_) {
        WriteLine(CSS_LOG_DETAIL, "WriteImmediate: forwarding %ld %s without encrypting",
                  static_cast<long>(n), css_bytes(n));
        int64_t r = lower_->WriteImmediate(data, length);
        WriteLine(CSS_LOG_DETAIL, "WriteImmediate: forwarded %ld %s without encrypting", static_cast<long>(r),
                  css_bytes(r));
        return r;
    }
    // With encryption on and no connection the write fails; the data is never passed down
    // unencrypted instead.
    if (!conn_) {
        error_->Set(CSS_ERR_WRITE, 0, n);
        return -1;
    }
    WriteLine(CSS_LOG_DETAIL, "WriteImmediate: writing %ld %s", static_cast<long>(n), css_bytes(n));
    if (conn_iface_->write(conn_, static_cast<const uint8_t*>(data), length) != kTyciOk) {
        setTyciError(conn_iface_->last_error ? conn_iface_->last_error(conn_) : nullptr);
        if (!error_->pending()) error_->Set(CSS_ERR_WRITE, 0, n);
        WriteLine(CSS_LOG_ERROR, "WriteImmediate: tyci write failed");
        return -1;
    }
    WriteLine(CSS_LOG_DETAIL, "WriteImmediate: wrote %ld %s", static_cast<long>(n), css_bytes(n));
    return n;
}

int64_t TyciClientSyncStream::ReadImmediate(void* buffer, size_t length) {
    if (error_->pending()) return -1;
    auto n = static_cast<int64_t>(length);
    if (!encrypt_) {
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: requesting %ld %s without decrypting", static_cast<long>(n),
                  css_bytes(n));
        int64_t r = lower_->ReadImmediate(buffer, length);
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: requested %ld %s without decrypting", static_cast<long>(r),
                  css_bytes(r));
        return r;
    }
    if (!conn_) {
        error_->Set(CSS_ERR_READ, 0, n);
        return -1;
    }
    WriteLine(CSS_LOG_DETAIL, "ReadImmediate: requesting %ld %s", static_cast<long>(n), css_bytes(n));
    size_t count = 0;
    int r = kTyciWouldBlock;
    // Stops at the first answer other than "would block". Between tries the thread only yields and
    // does not sleep, so the limit counts attempts, not time.
    for (int tries = 0; tries < kMaxWouldBlock; ++tries) {
        // Reset for each try, so a count left by an answer that would block is not taken for data.
        count = 0;
        r = conn_iface_->read(conn_, static_cast<uint8_t*>(buffer), length, &count);
        if (r != kTyciWouldBlock) break;
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: tyci read would block -- try again");
        // This lets a caller cancel a waiting read; without the callback the loop runs on to its
        // limit.
        if (callbacks_->continue_fn && !callbacks_->continue_fn(callbacks_->continue_context)) {
            error_->Set(CSS_ERR_CANCELLED, 0);
            return -1;
        }
        sched_yield();
    }
    // Success without data means the peer is done. The caller gets 0 once, and the error set here
    // makes the next read return -1.
    if (r == kTyciOk && count == 0) {
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: connection was closed");
        error_->Set(CSS_ERR_READ, 0, static_cast<int64_t>(0));
        return 0;
    }
    // For a request of 100 bytes, a count of 40 is returned as 40, while 101 falls through to the
    // failure below.
    if (r == kTyciOk && count <= length) {
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: read %ld %s", static_cast<long>(count), css_bytes(count));
        return static_cast<int64_t>(count);
    }
    if (r == kTyciOk || r == kTyciWouldBlock) {
        // More than was asked for, or no end to the waiting: the provider is not to be trusted.
        error_->Set(CSS_ERR_READ, 0, n);
    } else {
        // A "closed" result from the provider also lands here and gives -1, unlike the empty
        // success above, which gives 0.
        setTyciError(conn_iface_->last_error ? conn_iface_->last_error(conn_) : nullptr);
        if (!error_->pending()) error_->Set(CSS_ERR_READ, 0, n);
    }
    WriteLine(CSS_LOG_ERROR, "ReadImmediate: tyci read failed");
    return -1;
}

bool TyciClientSyncStream::Flush(bool final) {
    WriteLine(CSS_LOG_DETAIL, "Flush");
    if (error_->pending()) return false;
    // In the clear (a proxy's CONNECT) a flush must not start the handshake.
    if (encrypt_ && conn_ && conn_iface_->flush(conn_) != kTyciOk) {
        setTyciError(conn_iface_->last_error ? conn_iface_->last_error(conn_) : nullptr);
        if (!error_->pending()) error_->Set(CSS_ERR_WRITE, 0, static_cast<int64_t>(0));
        return false;
    }
    // Runs after the provider's flush, so the bytes it pushed through writeCB are already in the
    // lower stream and go out with this call.
    return lower_->Flush(final);
}

bool TyciClientSyncStream::Fini() {
    WriteLine(CSS_LOG_DETAIL, "Fini");
    // The order reverses creation: the connection was made from the stream object, and the stream
    // object was given the options, so each goes before what it was built on. Null checks make a
    // second Fini harmless for this layer.
    destroyConnection();
    if (stream_) {
        if (stream_iface_->fini) stream_iface_->fini(stream_);
        if (stream_iface_->destroy) stream_iface_->destroy(stream_);
        stream_ = nullptr;
    }
    TYCIFreeOptList(&crypto_options_, &tyci_callbacks_, this);
    // The result is the lower stream's alone. The creation record stays until the next create call
    // or Destroy.
    return lower_->Fini();
}

bool TyciClientSyncStream::Destroy() {
    destroyConnection();
    // Uses env_ and the error table, so it has to run before the base class destroys the object.
    releaseCreationError();
    return ClientSyncStreamBase::Destroy();
}

intptr_t TyciClientSyncStream::GetProperty(css_internal_stream_id id, CSSProperty property, void* argument) {
    return lower_->GetProperty(id, property, argument);
}

bool TyciClientSyncStream::DoLiveness() {
    // Asks the layer below directly; the provider takes no part, so this cannot start a handshake
    // here.
    return lower_->DoLiveness();
}
