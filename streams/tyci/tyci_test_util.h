// A scripted crypto provider in process, for the tests of the TLS layer and the factory: its
// "encryption" flips every byte (0x5A) so that a test sees what went through the provider, and a
// script decides its answers. One test uses it at a time.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/tyci_types.h"
#include "streams/tyci/css_tyci_provider.h"

namespace fake_tyci {

// Every function below reads its orders from the single shared instance. Settings stay as a test
// left them; would_block is counted down by conn_read and connections is counted up by
// conn_create, so the next test has to put both back itself.
struct Script {
    int would_block = 0;       // reads that answer "would block" before the data
    bool close_fails = false;  // destroying a connection writes through a failing transport
    unsigned init_code = 0;    // the stream's init fails with this code
    // Null gives an error without parameters; otherwise set_error copies the text, so the pointer
    // need only be valid during stream_init.
    const char* init_parm = nullptr;
    std::string read_names;  // the options the stream's init marks used, ";"-separated
    std::string close_note = "bye";
    int connections = 0;
};

// A static inside an inline function is one object for the whole program, so a test and the
// provider see the same script even from different source files.
inline Script& script() {
    static Script s;
    return s;
}

inline TYCIEnvironment* env() {
    static TYCIEnvironment e{};
    return &e;
}

// The transport callbacks and their context are borrowed and must outlive the connection, since
// conn_destroy still sends through them. The error's strings belong to the connection.
struct Conn {
    const a_tyci_conn_callbacks* io;
    void* context;
    a_tyci_error err;
};
struct Stream {
    a_tyci_error err;
};

// Overwrites the old error without freeing it, so a caller whose error may hold parameters runs
// error_destroy first, as stream_init does.
inline void set_error(a_tyci_error* err, unsigned code, const char* parm) {
    *err = a_tyci_error{};
    err->code = code;
    if (parm) {
        // Two zeroed slots: one for the string, one left null as the end mark that error_destroy
        // looks for.
        err->parms = static_cast<char**>(calloc(2, sizeof(char*)));
        err->parms[0] = strdup(parm);
    }
}
// Leaves the error empty, so a second call finds nothing to free. The environment is ignored,
// which is why callers here can pass null.
inline void error_destroy(TYCIEnvironment*, a_tyci_error* err) {
    if (err->parms) {
        for (char** p = err->parms; *p; ++p) free(*p);
        free(static_cast<void*>(err->parms));
    }
    *err = a_tyci_error{};
}

inline TYCIEnvironment* env_create(const a_tyci_callbacks*, void*, _a_tyci_user_option*, const char*,
                                   a_tyci_error*) {
    return env();
}
inline void env_destroy(TYCIEnvironment*) {}

inline TYCIStream* stream_create(TYCIEnvironment*, const a_tyci_stream_callbacks*, void*, const char*,
                                 a_tyci_error*) {
    return reinterpret_cast<TYCIStream*>(new Stream{});
}
// Options are marked used before the scripted failure is looked at, so a failing init marks them
// too.
inline int stream_init(TYCIStream* s, int, _a_tyci_user_option* options) {
    // Semicolons on both ends make the search match whole names: with "ab;cd" the text is
    // ";ab;cd;", which contains ";cd;" but not ";c;".
    std::string names = ";" + script().read_names + ";";
    for (_a_tyci_user_option* o = options; o; o = o->next)
        if (names.find(";" + std::string(o->name) + ";") != std::string::npos) o->used = 1;
    if (!script().init_code) return 0;
    error_destroy(nullptr, &reinterpret_cast<Stream*>(s)->err);
    set_error(&reinterpret_cast<Stream*>(s)->err, script().init_code, script().init_parm);
    return 1;
}
inline void stream_fini(TYCIStream*) {}
inline a_tyci_error* stream_last_error(TYCIStream* s) {
    return &reinterpret_cast<Stream*>(s)->err;
}
inline void stream_destroy(TYCIStream* s) {
    error_destroy(nullptr, &reinterpret_cast<Stream*>(s)->err);
    delete reinterpret_cast<Stream*>(s);
}

inline TYCIStreamConn* conn_create(TYCIStream*, const a_tyci_conn_callbacks* io, void* context,
                                   _a_tyci_user_option*, a_tyci_error*) {
    ++script().connections;
    return reinterpret_cast<TYCIStreamConn*>(new Conn{io, context, {}});
}
// Returns 0 for success, 1 for an error kept in the connection and 2 for "would block", which
// leaves *got untouched. A 3 from the transport becomes a successful read of zero bytes.
inline int conn_read(TYCIStreamConn* handle, uint8_t* buffer, size_t size, size_t* got) {
    auto* c = reinterpret_cast<Conn*>(handle);
    if (script().would_block > 0) {
        --script().would_block;
        return 2;
    }
    int r = c->io->recv(c->context, buffer, size, got);
    if (r == 3) {
        *got = 0;
        return 0;
    }
    if (r != 0) {
        set_error(&c->err, 16, nullptr);
        return 1;
    }
    // XOR with the same byte undoes itself: 0x41 becomes 0x1B, and 0x1B becomes 0x41 again.
    for (size_t i = 0; i < *got; ++i) buffer[i] ^= 0x5A;
    return 0;
}
// Flips a copy because the caller's data is const. The write is all or nothing: no count is
// reported.
inline int conn_write(TYCIStreamConn* handle, const uint8_t* data, size_t length) {
    auto* c = reinterpret_cast<Conn*>(handle);
    std::string flipped(reinterpret_cast<const char*>(data), length);
    for (char& ch : flipped) ch = static_cast<char>(ch ^ 0x5A);
    if (c->io->send(c->context, reinterpret_cast<const uint8_t*>(flipped.data()), length) != 0) {
        set_error(&c->err, 16, nullptr);
        return 1;
    }
    return 0;
}
inline int conn_flush(TYCIStreamConn*) {
    return 0;
}
inline a_tyci_error* conn_last_error(TYCIStreamConn* handle) {
    return &reinterpret_cast<Conn*>(handle)->err;
}
// The note goes out unflipped and the result of the send is ignored, so a failing transport does
// not stop the cleanup.
inline void conn_destroy(TYCIStreamConn* handle) {
    auto* c = reinterpret_cast<Conn*>(handle);
    // A close note, as a TLS close would send.
    c->io->send(c->context, reinterpret_cast<const uint8_t*>(script().close_note.data()),
                script().close_note.size());
    error_destroy(nullptr, &c->err);
    delete c;
}

inline uint64_t version() {
    return kVZCTyciVersion;
}
inline uint64_t old_version() {
    return 0xC0001;  // 1.12
}
// Clears the table first, so entries not set here are null.
inline int env_table(void* t) {
    auto* e = static_cast<a_tyci_env_iface*>(t);
    *e = a_tyci_env_iface{};
    e->create = env_create;
    e->destroy = env_destroy;
    return 0;
}
// Sets one entry and leaves the others as the caller had them.
inline int error_table(void* t) {
    static_cast<a_tyci_error_iface*>(t)->destroy = error_destroy;
    return 0;
}
inline int stream_table(void* t) {
    *static_cast<a_tyci_stream_iface*>(t) = {stream_create, nullptr,           stream_init,    nullptr,
                                             stream_fini,   stream_last_error, stream_destroy, nullptr};
    return 0;
}
inline int conn_table(void* t) {
    *static_cast<a_tyci_stream_conn_iface*>(t) = {conn_create, conn_read,       conn_write,
                                                  conn_flush,  conn_last_error, conn_destroy};
    return 0;
}
inline int any_table(void*) {
    return 0;
}

// The whole provider; tests clear entries to make defective ones.
inline tyci_loader_iface loader() {
    // The entries are positional and must follow the field order of tyci_loader_iface; the last
    // four are null.
    return {version, env_table, error_table, stream_table, conn_table, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace fake_tyci
