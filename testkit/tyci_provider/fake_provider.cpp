/*
 * Implements a small crypto provider behind TYCI function tables, with arithmetic simple enough
 * for a test to predict. Each exported getter fills the caller's table with functions from the
 * unnamed namespace; the caller then creates an environment and hands it to the other create
 * calls. Objects keep a pointer to that environment and are allocated and freed through its
 * callbacks, so it has to outlive them. The counters and recorded requests sit in one static
 * g_control shared by the whole library.
 */
#include "testkit/tyci_provider/fake_provider.h"

#include <cstdlib>
#include <cstring>

#include "security/tyci_types.h"

// C linkage keeps the symbol names unmangled and default visibility keeps them exported, so a
// lookup by plain name in the opened library finds them.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

fake_tyci_control g_control;

// The public head is the first member, so a pointer to it is also the address of the allocation,
// which env_destroy relies on when it frees.
struct Env {
    TYCIEnvironment head;
};

// One layout stands behind every stream, hasher and encrypter handle, which are just casts of it.
// Encrypters use key, block hashers use sum, and the other kinds leave both at zero.
struct Object {
    TYCIEnvironment* env;
    unsigned id;
    uint8_t key;
    uint32_t sum;
    a_tyci_error err;
};

// Compares names without regard to case and stops at the first match. A matching option whose
// value is null fills node but returns null, which callers treat the same as an absent option.
const char* option(_a_tyci_user_option* list, const char* name, _a_tyci_user_option** node = nullptr) {
    for (; list; list = list->next)
        if (list->name && strcasecmp(list->name, name) == 0) {
            if (node) *node = list;
            return list->value;
        }
    return nullptr;
}

// The size includes the terminator, so "fake" asks the callback for 5 bytes. The copy belongs to
// whoever destroys the error.
char* dup(TYCIEnvironment* env, const char* text) {
    size_t n = strlen(text) + 1;
    auto* p = static_cast<char*>(env->callbacks->alloc(env->context, n));
    memcpy(p, text, n);
    return p;
}

// Builds parms as a null-terminated array, since error_destroy walks it to the null entry to free
// each string. All pieces come from the environment's allocator and must go back to the same one.
void set_error(TYCIEnvironment* env, a_tyci_error* err, unsigned code) {
    err->code = code;
    err->system_code = 7;
    err->parms = static_cast<char**>(env->callbacks->alloc(env->context, 3 * sizeof(char*)));
    err->parms[0] = dup(env, "fake");
    err->parms[1] = dup(env, "second");
    err->parms[2] = nullptr;
}

// Writes into the caller's own option list, which is how the caller learns that the option was
// honoured.
void mark_fips(_a_tyci_user_option* options) {
    _a_tyci_user_option* node = nullptr;
    if (g_control.honour_fips && option(options, "FIPS", &node)) node->used = 1;
}

// Zeroing the memory gives key, sum and the embedded error record their starting values.
// Environments are not counted in live_objects, only objects made here.
Object* new_object(TYCIEnvironment* env, unsigned id) {
    auto* o = static_cast<Object*>(env->callbacks->alloc(env->context, sizeof(Object)));
    memset(o, 0, sizeof *o);
    o->env = env;
    o->id = id;
    ++g_control.live_objects;
    return o;
}

// Accepts null without touching the counter. The environment is read from the object, so it must
// not have been destroyed yet.
template <typename T>
void destroy_object(T* handle) {
    auto* o = reinterpret_cast<Object*>(handle);
    if (!o) return;
    --g_control.live_objects;
    o->env->callbacks->free(o->env->context, o);
}

template <typename T>
a_tyci_error* no_record(T*) {
    return nullptr;
}

template <typename T>
int algorithm(T* handle) {
    return static_cast<int>(reinterpret_cast<Object*>(handle)->id);
}

// ---- Env ----------------------------------------------------------------------------------------

TYCIEnvironment* env_create(const a_tyci_callbacks* cb, void* context, _a_tyci_user_option* options,
                            const char* app, a_tyci_error* err) {
    // A temporary environment on the stack lets set_error reach the callbacks before anything is
    // allocated, so a forced failure leaves no environment behind and env_created unchanged.
    Env probe{{cb, context}};
    if (const char* fail = option(options, "fake_fail")) {
        set_error(&probe.head, err, static_cast<unsigned>(atoi(fail)));
        return nullptr;
    }
    mark_fips(options);
    auto* env = static_cast<Env*>(cb->alloc(context, sizeof(Env)));
    env->head = probe.head;
    ++g_control.env_created;
    // At most 63 characters are copied, leaving the last byte at its static zero as terminator;
    // strncpy pads the rest, so a shorter name fully replaces a longer one.
    strncpy(g_control.last_app_name, app ? app : "", sizeof g_control.last_app_name - 1);
    return &env->head;
}

void env_destroy(TYCIEnvironment* env) {
    ++g_control.env_destroyed;
    env->callbacks->free(env->context, env);
}

// Reports any name as supported unless it is null or starts with "nope" in either case, giving
// tests a way to ask for an unsupported algorithm; yes_id does the same with id 99.
int yes_name(TYCIEnvironment*, const char* name) {
    return name && strncasecmp(name, "nope", 4) != 0;
}
int yes_id(TYCIEnvironment*, unsigned id) {
    return id != 99;
}
int stream_yes(TYCIEnvironment*, const char* name) {
    return name != nullptr;
}

// Frees the strings before the array that holds them. Clearing parms means a second call frees
// nothing, though the counter still rises on each call.
[[maybe_unused]] void error_destroy(TYCIEnvironment* env, a_tyci_error* err) {
    ++g_control.errors_destroyed;
    if (!err->parms) return;
    for (char** p = err->parms; *p; ++p) env->callbacks->free(env->context, *p);
    env->callbacks->free(env->context, err->parms);
    err->parms = nullptr;
}

// ---- Stream -------------------------------------------------------------------------------------

TYCIStream* stream_create(TYCIEnvironment* env, const a_tyci_stream_callbacks*, void*, const char*,
                          a_tyci_error*) {
    return reinterpret_cast<TYCIStream*>(new_object(env, 3));
}
// The requested id is stored unchecked and comes back from algorithm_id; stream_create ignores the
// name and stores 3.
TYCIStream* stream_create_id(TYCIEnvironment* env, const a_tyci_stream_callbacks*, void*, uint8_t id,
                             a_tyci_error*) {
    return reinterpret_cast<TYCIStream*>(new_object(env, id));
}
int stream_init(TYCIStream*, int, _a_tyci_user_option*) {
    return 0;
}
void stream_fini(TYCIStream*) {}

// ---- Password hasher: no hash call ------------------------------------------------------------------

TYCIPasswordHasher* ph_create(TYCIEnvironment* env, a_tyci_error*) {
    return reinterpret_cast<TYCIPasswordHasher*>(new_object(env, 1));
}
TYCIPasswordHasher* ph_create_id(TYCIEnvironment* env, unsigned id, a_tyci_error*) {
    return reinterpret_cast<TYCIPasswordHasher*>(new_object(env, id));
}
unsigned size32(TYCIPasswordHasher*) {
    return 32;
}

// ---- Block hasher: a byte sum ------------------------------------------------------------------------

TYCIBlockHasher* bh_create(TYCIEnvironment* env, const char*, a_tyci_error*) {
    return reinterpret_cast<TYCIBlockHasher*>(new_object(env, 1));
}
TYCIBlockHasher* bh_create_id(TYCIEnvironment* env, unsigned id, a_tyci_error*) {
    return reinterpret_cast<TYCIBlockHasher*>(new_object(env, id));
}
unsigned bh_size(TYCIBlockHasher*) {
    return 4;
}
int bh_begin(TYCIBlockHasher* h, const uint8_t*, size_t) {
    ++g_control.plain_begins;
    reinterpret_cast<Object*>(h)->sum = 0;
    return 0;
}
// The first key byte seeds the sum, so a key starting with 5 over the bytes 1, 2, 3 gives 11 where
// bh_begin gives 6. With length 0 the key is not read.
int bh_begin_key(TYCIBlockHasher* h, const uint8_t* key, size_t length) {
    ++g_control.keyed_begins;
    reinterpret_cast<Object*>(h)->sum = length ? key[0] : 0;
    return 0;
}
int bh_add(TYCIBlockHasher* h, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) reinterpret_cast<Object*>(h)->sum += data[i];
    return 0;
}
// Copies the 32-bit sum in the machine's byte order. A buffer under 4 bytes is refused with 1 and
// left untouched.
int bh_end(TYCIBlockHasher* h, uint8_t* out, size_t size) {
    if (size < 4) return 1;
    memcpy(out, &reinterpret_cast<Object*>(h)->sum, 4);
    return 0;
}

// ---- Block encrypter: XOR -----------------------------------------------------------------------------

TYCIBlockEncrypter* be_create_id(TYCIEnvironment* env, unsigned id, const uint8_t* key, size_t length,
                                 _a_tyci_user_option* options, a_tyci_error* err) {
    // Cleared first so that only the latest request is recorded; since this precedes the fake_fail
    // check, refused requests are recorded too.
    g_control.last_options[0] = '\0';
    for (_a_tyci_user_option* o = options; o; o = o->next) {
        if (o != options) strncat(g_control.last_options, ",", sizeof g_control.last_options - 1);
        strncat(g_control.last_options, o->name,
                sizeof g_control.last_options - strlen(g_control.last_options) - 1);
    }
    if (const char* fail = option(options, "fake_fail")) {
        set_error(env, err, static_cast<unsigned>(atoi(fail)));
        return nullptr;
    }
    mark_fips(options);
    Object* o = new_object(env, id);
    o->key = length && key ? key[0] : 0;
    return reinterpret_cast<TYCIBlockEncrypter*>(o);
}
// Only the text "256" in the name matters: with it the id is 4, otherwise, or for a null name, 2.
TYCIBlockEncrypter* be_create(TYCIEnvironment* env, const char* name, const uint8_t* key, size_t length,
                              _a_tyci_user_option* options, a_tyci_error* err) {
    unsigned id = name && strstr(name, "256") ? 4 : 2;
    return be_create_id(env, id, key, length, options, err);
}
// The sum wraps to one byte: key 0xF0 with sector 0x120 gives 0x210, so each byte is XORed with
// 0x10. XOR undoes itself, which is why the table uses this function for both directions.
int be_crypt(TYCIBlockEncrypter* e, uint8_t* data, size_t length, unsigned sector) {
    uint8_t k = static_cast<uint8_t>(reinterpret_cast<Object*>(e)->key + sector);
    for (size_t i = 0; i < length; ++i) data[i] ^= k;
    return 0;
}
// The first byte of the vector takes the sector's place, and an empty vector counts as sector 0.
int be_crypt_iv(TYCIBlockEncrypter* e, uint8_t* data, size_t length, const uint8_t* iv, size_t iv_length) {
    return be_crypt(e, data, length, iv_length ? iv[0] : 0);
}
// The low 16 bits are 0x0010, a block of 16 bytes; the bit above them shows whether a caller masks
// the value.
unsigned be_block(TYCIBlockEncrypter*) {
    return 0x10010;  // the frame reads the low 16 bits
}
// Points into the encrypter itself, so the record is valid only until the encrypter is destroyed.
// The other object kinds return null through no_record.
a_tyci_error* be_error(TYCIBlockEncrypter* e) {
    return &reinterpret_cast<Object*>(e)->err;
}

}  // namespace

EXPORT fake_tyci_control* fake_tyci_control() {
    return &g_control;
}

EXPORT uint64_t TYCIGetVersion() {
#ifdef FAKE_OLD_VERSION
    // The top 16 bits are 1 here and 3 in the other branch.
    return 0x00010000000D0001ull;
#else
    return 0x00030000000D0001ull;  // a later interface that keeps the 1.13 contract
#endif
}

EXPORT int TYCIGetEnvIface(void* table) {
    auto* t = static_cast<a_tyci_env_iface*>(table);
    t->create = env_create;
    t->destroy = env_destroy;
    t->stream_supported = stream_yes;
    t->encrypter_supported = yes_name;
    t->encrypter_id_supported = yes_id;
    t->hasher_supported = yes_name;
    t->hasher_id_supported = yes_id;
    return 0;
}

#ifndef FAKE_NO_ERROR_IFACE
// Leaving the function out of the build removes the symbol itself, so a lookup fails instead of a
// call returning an error.
EXPORT int TYCIGetErrorIface(void* table) {
    static_cast<a_tyci_error_iface*>(table)->destroy = error_destroy;
    return 0;
}
#endif

EXPORT int TYCIGetStreamIface(void* table) {
    auto* t = static_cast<a_tyci_stream_iface*>(table);
    t->create = stream_create;
    t->create_with_id = stream_create_id;
    t->init = stream_init;
    t->algorithm_id = algorithm<TYCIStream>;
    t->fini = stream_fini;
    t->last_error = no_record<TYCIStream>;
    t->destroy = destroy_object<TYCIStream>;
    return 0;
}

EXPORT int TYCIGetPasswordHasherIface(void* table) {
    auto* t = static_cast<a_tyci_password_hasher_iface*>(table);
    t->create = ph_create;
    t->create_with_id = ph_create_id;
    t->algorithm_id = algorithm<TYCIPasswordHasher>;
    t->max_hash_size = size32;
    t->last_error = no_record<TYCIPasswordHasher>;
    t->destroy = destroy_object<TYCIPasswordHasher>;
    return 0;
}

EXPORT int TYCIGetBlockHasherIface(void* table) {
    auto* t = static_cast<a_tyci_block_hasher_iface*>(table);
    t->create = bh_create;
    t->create_with_id = bh_create_id;
    t->algorithm_id = algorithm<TYCIBlockHasher>;
    t->max_hash_size = bh_size;
    t->block_size = bh_size;
    t->begin = bh_begin;
    t->begin_with_key = bh_begin_key;
    t->add_data = bh_add;
    t->end = bh_end;
    t->last_error = no_record<TYCIBlockHasher>;
    t->destroy = destroy_object<TYCIBlockHasher>;
    return 0;
}

EXPORT int TYCIGetBlockEncrypterIface(void* table) {
    auto* t = static_cast<a_tyci_block_encrypter_iface*>(table);
    t->create = be_create;
    t->create_with_id = be_create_id;
    t->algorithm_id = algorithm<TYCIBlockEncrypter>;
    t->encrypt = be_crypt;
    t->decrypt = be_crypt;
    t->encrypt_with_iv = be_crypt_iv;
    t->decrypt_with_iv = be_crypt_iv;
    t->block_size = be_block;
    t->last_error = be_error;
    t->destroy = destroy_object<TYCIBlockEncrypter>;
    return 0;
}

// The table is left untouched in both variants; only the return code differs, with 0 meaning
// success as in the other getters.
EXPORT int TYCIGetPKIIface(void*) {
#ifdef FAKE_PKI_FAILS
    return 1;
#else
    return 0;
#endif
}
