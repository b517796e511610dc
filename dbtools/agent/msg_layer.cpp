/*
 * Carries replication messages between the caller and the link libraries. Outgoing operations are
 * gathered in a ZipMessage or Pre60Message; MessageSend completes it with a header, adds a tag for
 * users with a key, passes zip bytes through the link's encoder if it has one, and hands them to
 * the link. MessageReceive takes a message from the first link that has one, MessageContent
 * decodes it on demand, and MessageDelete or MessageRelease ends it. Between MessageContent and
 * MessageUnlock the decoded text stays put; afterwards it waits in a cache that may drop it.
 * link_lock covers link calls, the work buffer, keys and received messages, and cache_lock covers
 * decoded contents.
 */
#include "dbtools/agent/msg_layer.h"

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dbtools/agent/msg_auth.h"
#include "frame/messages.h"
#include "security/sha.h"
#include "utils/locale/langstring.h"
#include "utils/os/dynlib.h"
#include "utils/os/prodfile.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"

namespace {

// Taken when the settings name no encoder and the link does not say that it accepts binary data.
constexpr const char* kDefaultEncoder = "libmsgcodec17_r.so";
// Shared by the name buffers of a_link and a_encoder, so a name read from the settings fits into
// the encoder's copy.
constexpr size_t kLibraryName = 200;

// One loaded encoder library, owned by the layer and shared by the links that name it. A handle
// exists only after EncodeInit succeeded.
struct a_encoder {
    a_ut_library library = nullptr;
    void* handle = nullptr;
    char name[kLibraryName] = {};
    a_encode_init init = nullptr;
    a_encode_fini fini = nullptr;
    a_encode_message encode = nullptr;
    a_decode_message decode = nullptr;
};

// One started link library with its settings and entry points. The required entries are set in
// every link that start_link returns; callers test the optional ones for null.
struct a_link {
    a_ut_library library = nullptr;
    a_profile_rw_access* access = nullptr;
    void* handle = nullptr;
    char type[41] = {};
    char name2[40] = {};
    char encoder_name[kLibraryName] = {};
    // Borrowed from the layer's list, so release_link leaves it alone; null when the link takes
    // the coded bytes directly.
    a_encoder* encoder = nullptr;
    a_msg_fini_link fini = nullptr;
    a_msg_init_link_v3 init = nullptr;
    a_msg_query_value query = nullptr;
    a_msg_verify_setting verify = nullptr;
    a_msg_supported_settings supported = nullptr;
    a_msg_send_v3 send = nullptr;
    a_msg_receive receive = nullptr;
    a_msg_content content = nullptr;
    a_msg_delete remove = nullptr;
    a_msg_pending pending = nullptr;  // optional
    a_msg_release release = nullptr;  // optional
    a_msg_held held = nullptr;        // optional
    a_msg_name name_of = nullptr;     // optional
};

// The decoded header and body of one received message, with what is needed to check its tag later.
struct a_content {
    std::string data;
    // Lets the cache clear the message's pointer when it drops this content.
    a_receive_message* owner = nullptr;
    // True while the content is in the layer's cache and counted in cache_bytes. A content that is
    // not queued is in use, and the cache cannot drop it.
    bool queued = false;
    bool tagged = false;  // the coded bytes came with an authentication tag
    // The digest covers the coded bytes without the tag. It is kept because those bytes are not,
    // and MessageAuthentic runs after decoding.
    uint8_t tag[32] = {}, digest[32] = {};
};

// Refuses null, the empty string and every character but ASCII letters, digits and the underscore.
// Without '/' and '.', a name that is put into a file name cannot turn it into a path.
bool plain_name(const char* s) {
    if (s == nullptr || *s == 0) return false;
    for (; *s; ++s)
        if (!((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') || *s == '_'))
            return false;
    return true;
}

// "lib" + plain name + "17_r.so": a file name only, found where plug-ins are, never a path.
bool encoder_file_name(const char* s) {
    static const char kPrefix[] = "lib", kSuffix[] = "17_r.so";
    // sizeof counts the terminating zero, hence the - 1. For "libmsgcodec17_r.so" n is 18, p 3 and
    // q 7, and the middle is the 8 characters "msgcodec". The length test comes first so that
    // prefix and suffix cannot overlap and the middle is not empty.
    size_t n = strlen(s), p = sizeof kPrefix - 1, q = sizeof kSuffix - 1;
    if (n <= p + q || strncmp(s, kPrefix, p) != 0 || strcmp(s + n - q, kSuffix) != 0) return false;
    std::string middle(s + p, n - p - q);
    return plain_name(middle.c_str());
}

// Works on A to Z whatever the locale, since the result becomes part of a file name.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

}  // namespace

// Exactly one of zip and old is set in a finished object, chosen by pre60; the destructor also
// copes with neither being set, as MessageNew needs when memory runs out.
struct a_send_message {
    bool pre60 = false;
    ZipMessage* zip = nullptr;
    Pre60Message* old = nullptr;
    size_t held = 0;  // the share of the layer's memory counter
    ~a_send_message() {
        delete zip;
        delete old;
    }
    const std::string& sent() const { return pre60 ? old->sent() : zip->sent(); }
    size_t size() const { return pre60 ? old->held() : zip->held(); }
};

// The handle belongs to the link and goes back to it through MessageDelete or MessageRelease.
// content is null before the first MessageContent and again after the cache dropped it.
struct a_receive_message {
    a_link* link = nullptr;
    void* handle = nullptr;
    a_content* content = nullptr;
};

struct a_message_layer {
    std::vector<a_link*> links;
    std::list<a_encoder*> encoders;  // most recently loaded first
    a_message_callback error_cb = nullptr;
    a_message_callback message_cb = nullptr;
    size_t cache_limit = 0;
    size_t max_length = 0;
    // The maximum for new zip messages: max_length, or less when an encoder takes less.
    size_t max_plain = 0;
    bool pre60 = false;
    unsigned pre60_revision = 2;
    int level = 6;
    // Scratch space for what encoders and decoders write. It is shared by all links, so its
    // contents hold good only while link_lock is held.
    std::vector<char> work;
    bool dump = false;
    std::recursive_mutex link_lock;
    // No function here holds this lock and link_lock at the same time, so there is no lock order
    // to keep; nesting them would create one.
    std::recursive_mutex cache_lock;
    std::list<a_content*> cache;
    size_t cache_bytes = 0;
    // Atomic because building and freeing messages change it without a lock.
    std::atomic<size_t> memory{0};
    MsgFail* fail = nullptr;
    std::list<a_receive_message*> received;   // not yet deleted or released; freed at the end
    std::map<std::string, std::string> keys;  // message keys by upper-case user name

    void failed(int side) {
        if (fail != nullptr) fail->SetMSGLinkFail(side);
    }
    // Replaces the message's old share by its present size: with 500 held and 800 now, the counter
    // gains 300. It has to follow each step that may grow or shrink the message, because
    // MessageFree subtracts the share last recorded.
    void account(a_send_message* m) {
        size_t now = m->size();
        memory += now;
        memory -= m->held;
        m->held = now;
    }
};

namespace {

void release_link(a_link* l) {
    // The library's own clean-up runs first, while its code is still loaded and the settings given
    // to it at the start still exist. A link that did not get as far as a handle skips it.
    if (l->handle != nullptr && l->fini != nullptr) l->fini(l->handle);
    ProfileAccessFini(l->access);
    UTUnloadLibrary(l->library);
    delete l;
}

void release_encoder(a_encoder* e) {
    // As for links, the handle is given up before the code that made it is unloaded.
    if (e->handle != nullptr && e->fini != nullptr) e->fini(e->handle);
    UTUnloadLibrary(e->library);
    delete e;
}

// Stores null when the library lacks the entry. Required entries treat false as a failure; for
// optional ones the result is ignored and the null remains.
template <typename F>
bool resolve(a_ut_library lib, const char* name, F* out) {
    *out = UTGetProcAddressAs<F>(lib, name);
    return *out != nullptr;
}

// The encoder of that name, loaded once for every link that names it.
a_encoder* load_encoder(a_message_layer* layer, const char* name, const char* publisher) {
    for (a_encoder* e : layer->encoders)
        if (ut_stricmp(e->name, name) == 0) return e;
    if (!encoder_file_name(name)) {
        MessageByID(layer->error_cb, kMsgLinkNotLoaded, name);
        return nullptr;
    }
    auto* e = new (std::nothrow) a_encoder;
    if (e == nullptr) return nullptr;
    ut_strcpy(e->name, sizeof e->name, name);
    e->library = static_cast<a_ut_library>(UTLoadQualifiedLibrary(name));
    if (e->library == nullptr) {
        MessageByID(layer->error_cb, kMsgLinkNotLoaded, name);
        delete e;
        return nullptr;
    }
    // Starts at the full maximum, so an encoder that leaves it unchanged imposes no limit of its
    // own.
    size_t plain = layer->max_length;
    // EncodeInit is called last in the chain, once all four entries are found. If an earlier step
    // fails the handle is still null, and release_encoder unloads the library without calling its
    // fini.
    if (!resolve(e->library, "EncodeInit", &e->init) || !resolve(e->library, "EncodeFini", &e->fini) ||
        !resolve(e->library, "EncodeMessage", &e->encode) ||
        !resolve(e->library, "DecodeMessage", &e->decode) ||
        (e->handle = e->init(layer->max_length, &plain, layer->message_cb, publisher)) == nullptr) {
        release_encoder(e);
        return nullptr;
    }
    // A message is built before its link is known, so the smallest limit applies to all zip
    // messages: encoders taking 40000 and 37000 bytes leave 37000.
    if (!layer->pre60 && plain < layer->max_plain) layer->max_plain = plain;
    layer->encoders.push_front(e);
    return e;
}

bool read_setting(a_link* l, const char* name, char* buffer, size_t size) {
    return l->access->SettingReadString(l->access->settings, name, buffer, size) != 0;
}

// Reads blanks, then digits up to the first other character: "12 s" gives 12, and "abc" and "-5"
// give 0. The check after each digit keeps the 64-bit value from overflowing and turns
// "5000000000" into 4294967295.
uint32_t number(const char* text) {
    uint64_t v = 0;
    while (*text == ' ') ++text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + uint64_t(*text - '0');
        if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return uint32_t(v);
}

a_link* start_link(a_message_layer* layer, LinkSettingsFactory* factory, const a_link_init& init,
                   const char* publisher, a_http_msg_info* http) {
    // Copied and cut at the last byte, so that a type filling its whole array still ends in a
    // zero.
    char type[sizeof init.type];
    memcpy(type, init.type, sizeof type);
    type[sizeof type - 1] = 0;
    char file[80];
    // The type becomes part of a library file name, so it is checked before that name is built.
    if (!plain_name(type)) {
        MessageByID(layer->error_cb, kMsgLinkNotLoaded, type);
        return nullptr;
    }
    // "libmsglnk" has 9 characters, so lower-casing starts with the type: FILE gives
    // "libmsglnkfile17_r.so".
    int n = ut_snprintf(file, sizeof file, "libmsglnk%s17_r.so", type);
    for (int i = 9; i < n; ++i) file[i] = ascii_lower(file[i]);
    auto* l = new (std::nothrow) a_link;
    if (l == nullptr) return nullptr;
    memcpy(l->type, type, sizeof l->type);
    memcpy(l->name2, init.name2, sizeof l->name2);
    l->name2[sizeof l->name2 - 1] = 0;
    // The settings come before the library because MsgInitLinkV3 receives them.
    l->access = ProfileAccessInit(factory != nullptr ? factory->buildLinkSettings(type) : nullptr);
    if (l->access == nullptr) {
        delete l;
        return nullptr;
    }
    l->library = static_cast<a_ut_library>(UTLoadQualifiedLibrary(file));
    if (l->library == nullptr) {
        MessageByID(layer->error_cb, kMsgLinkNotLoaded, file);
        release_link(l);
        return nullptr;
    }
    if (!resolve(l->library, "MsgFiniLink", &l->fini) || !resolve(l->library, "MsgInitLinkV3", &l->init) ||
        !resolve(l->library, "MsgQueryValue", &l->query) ||
        !resolve(l->library, "MsgVerifySetting", &l->verify) ||
        !resolve(l->library, "MsgSupportedSettings", &l->supported) ||
        !resolve(l->library, "MsgSendV3", &l->send) || !resolve(l->library, "MsgReceive", &l->receive) ||
        !resolve(l->library, "MsgContent", &l->content) || !resolve(l->library, "MsgDelete", &l->remove)) {
        MessageByID(layer->error_cb, kMsgLinkNoEntry, type);
        l->fini = nullptr;
        release_link(l);
        return nullptr;
    }
    // The results are ignored on purpose: an entry not found leaves null, which MessagePending,
    // MessageRelease, MessageHeld and MessageName test for.
    resolve(l->library, "MsgPending", &l->pending);
    resolve(l->library, "MsgRelease", &l->release);
    resolve(l->library, "MsgHeld", &l->held);
    resolve(l->library, "MsgName", &l->name_of);
    l->handle = l->init(init.address != nullptr ? init.address : "", layer->message_cb, l->access, http);
    if (l->handle == nullptr) {
        MessageByID(layer->error_cb, kMsgLinkNoStart, type);
        release_link(l);
        return nullptr;
    }
    // The setting decides first. Without it, the link is asked: any answer but "Yes", or none,
    // brings in the default encoder, and "Yes" leaves the name empty, so the link works without
    // one.
    read_setting(l, "encode_dll", l->encoder_name, sizeof l->encoder_name);
    if (l->encoder_name[0] == 0) {
        const char* answer = l->query(l->handle, "Accepts Binary");
        if (answer == nullptr || ut_stricmp(answer, "Yes") != 0)
            ut_strcpy(l->encoder_name, sizeof l->encoder_name, kDefaultEncoder);
    }
    // From here on the link has a handle, so release_link also runs its clean-up. An encoder
    // loaded for it stays in the layer's list until MessageFini.
    if (l->encoder_name[0] != 0 &&
        (l->encoder = load_encoder(layer, l->encoder_name, publisher)) == nullptr) {
        release_link(l);
        return nullptr;
    }
    char value[32];
    // A value already in the settings is left as it is.
    if (!read_setting(l, "suppress_dialogs", value, sizeof value))
        l->access->SettingWriteVolatileString(l->access->settings, "suppress_dialogs", "On");
    // The pause counts only together with max_retries. All links share one fail object, so the
    // last link that sets max_retries decides.
    if (layer->fail != nullptr && read_setting(l, "max_retries", value, sizeof value)) {
        layer->fail->SetRetries(number(value));
        if (read_setting(l, "pause_after_failure", value, sizeof value)) layer->fail->SetDelay(number(value));
    }
    return l;
}

// Call it with cache_lock held. It takes a queued content out of the cache and its count, but
// clearing the owner's pointer is up to the caller.
void free_content(a_message_layer* layer, a_content* c) {
    if (c->queued) {
        layer->cache.remove(c);
        layer->cache_bytes -= c->data.size();
    }
    delete c;
}

}  // namespace

a_message_layer* MessageInit(a_message_callback error_cb, a_message_callback message_cb,
                             LinkSettingsFactory* factory, const a_link_init* links, unsigned link_count,
                             MsgFail* fail, size_t max_length, size_t cache_limit, const char* publisher,
                             int compression, int dump, int, a_http_msg_info* http) {
    // A negative value selects pre60 and 0 to 9 is the zip level; anything above is refused before
    // memory is taken.
    if (compression > 9) {
        MessageByID(error_cb, kMsgLayerCompression);
        return nullptr;
    }
    auto* layer = new (std::nothrow) a_message_layer;
    if (layer == nullptr) return nullptr;
    try {
        layer->error_cb = error_cb;
        layer->message_cb = message_cb;
        layer->cache_limit = cache_limit;
        layer->max_length = layer->max_plain = max_length;
        layer->pre60 = compression < 0;
        layer->level = compression < 0 ? 0 : compression;
        layer->dump = dump != 0;
        layer->fail = fail;
        // At least one byte, so that the encoders get a real address even when the maximum is 0.
        layer->work.resize(max_length > 0 ? max_length : 1);
        for (unsigned i = 0; i < link_count; ++i) {
            a_link* l = start_link(layer, factory, links[i], publisher, http);
            if (l == nullptr) {
                // The link that failed has released itself; this gives back the links and encoders
                // started before it.
                MessageFini(layer);
                return nullptr;
            }
            layer->links.push_back(l);
        }
    } catch (const std::bad_alloc&) {
        MessageFini(layer);
        return nullptr;
    }
    return layer;
}

// Takes no lock, so no other thread may still be using the layer. Send messages are not tracked
// here: free them first, because MessageFree still changes the layer's counter.
void MessageFini(a_message_layer* layer) {
    if (layer == nullptr) return;
    // Contents are deleted through their messages and not through the cache, since a queued
    // content is also its owner's and would be deleted twice.
    for (a_receive_message* r : layer->received) {
        if (r->content != nullptr) delete r->content;
        delete r;
    }
    for (a_link* l : layer->links) release_link(l);
    for (a_encoder* e : layer->encoders) release_encoder(e);
    // A plain memset just before the memory is freed may be optimised away; explicit_bzero is not.
    for (auto& [user, key] : layer->keys) explicit_bzero(&key[0], key.size());
    delete layer;
}

namespace {

// Makes user names match without regard to ASCII case; a null name counts as the empty one.
std::string upper(const char* name) {
    std::string u = name != nullptr ? name : "";
    for (char& c : u) c = ascii::to_upper(c);
    return u;
}

// The user's message key; null when it has none.
const std::string* user_key(a_message_layer* layer, const char* user) {
    std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
    if (layer->keys.empty()) return nullptr;
    auto k = layer->keys.find(upper(user));
    // The pointer leads into the map and holds good until the user's key is changed or removed.
    return k != layer->keys.end() ? &k->second : nullptr;
}

}  // namespace

bool MessageSetUserKey(a_message_layer* layer, const char* user, const char* key) {
    std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
    try {
        std::string& k = layer->keys[upper(user)];
        // The old key is wiped before the assignment, which may move the string to new memory and
        // free the old bytes as they are.
        explicit_bzero(&k[0], k.size());
        k = key != nullptr ? key : "";
        // A null or empty key removes the entry, and the user then counts as having none.
        if (k.empty()) layer->keys.erase(upper(user));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// True for a user without a key, since no tag is expected from that user. With a key, the content
// must be in memory, so call it between MessageContent and MessageUnlock: once the cache has
// dropped the content, the answer is false.
bool MessageAuthentic(a_message_layer* layer, const a_receive_message* received, const char* user) {
    const std::string* key = user_key(layer, user);
    if (key == nullptr) return true;
    std::lock_guard<std::recursive_mutex> guard(layer->cache_lock);
    const a_content* c = received->content;
    if (c == nullptr || !c->tagged) return false;
    uint8_t tag[32];
    // The tag is computed afresh from the key and the stored digest, then compared with the one
    // that came with the message.
    msg_auth_tag(*key, c->digest, tag);
    return msg_auth_equal(tag, c->tag);
}

void MessageSetSendOld(a_message_layer* layer, bool on) {
    // Read when a message is created, so messages already begun keep their revision.
    layer->pre60_revision = on ? 1 : 2;
}

unsigned short MessageNew(a_message_layer* layer, int compression, a_send_message** message) {
    *message = nullptr;
    auto* m = new (std::nothrow) a_send_message;
    if (m != nullptr) {
        m->pre60 = layer->pre60;
        // A zip message uses the caller's compression when it is 0 to 9 and the layer's level
        // otherwise. Its limit is what the encoders can take; a pre60 message does not pass
        // through an encoder and gets the full maximum.
        if (m->pre60)
            m->old = new (std::nothrow) Pre60Message(layer->max_length, layer->pre60_revision);
        else
            m->zip = new (std::nothrow)
                ZipMessage(layer->max_plain, compression < 0 || compression > 9 ? layer->level : compression);
    }
    if (m == nullptr || (m->old == nullptr && m->zip == nullptr)) {
        delete m;
        layer->failed(MsgFail::kSend);
        return kMsgNoMemory;
    }
    layer->account(m);
    *message = m;
    return kMsgOk;
}

unsigned short MessageDuplicate(a_message_layer* layer, const a_send_message* message,
                                a_send_message** copy) {
    *copy = nullptr;
    try {
        auto* m = new a_send_message;
        m->pre60 = message->pre60;
        if (m->pre60)
            m->old = new Pre60Message(*message->old);
        else
            m->zip = new ZipMessage(*message->zip);
        // The copy starts with a held share of 0, so its whole size is added to the counter.
        layer->account(m);
        *copy = m;
        return kMsgOk;
    } catch (const std::bad_alloc&) {
        layer->failed(MsgFail::kSend);
        return kMsgNoMemory;
    }
}

unsigned short MessageAppend(a_message_layer* layer, a_send_message** message, char letter, const char* data,
                             size_t length, bool block_end) {
    a_send_message* m = *message;
    if (data == nullptr) length = 0;
    if (data == nullptr) data = "";
    // A text ending inside a comment or quote would take the terminator for its own.
    std::string closed;
    // For an S text "DELETE FROM t -- why" the closer is a line break; without it the '?' that
    // append adds would be read as part of the comment, and the operations after it with it.
    if (const char* closer = sql_text_closer(letter, data, length); *closer != 0) {
        try {
            closed.assign(data, length).append(closer);
        } catch (const std::bad_alloc&) {
            return kMsgNoMemory;
        }
        // data now points into closed, which is declared outside the block so that it lasts until
        // append has copied the text.
        data = closed.data();
        length = closed.size();
    }
    int rc = m->pre60 ? m->old->append(letter, data, length, block_end)
                      : m->zip->append(letter, data, length, block_end);
    layer->account(m);
    // kMsgFull is the ordinary answer to an operation that no longer fits, so it is not counted as
    // a link failure.
    if (rc != kMsgOk && rc != kMsgFull) layer->failed(MsgFail::kSend);
    return static_cast<unsigned short>(rc);
}

unsigned short MessageGetPartialBlockLen(a_message_layer*, const a_send_message* message, size_t* length) {
    *length = message->pre60 ? message->old->partial_block_length() : message->zip->partial_block_length();
    return kMsgOk;
}

unsigned short MessageTransferPartialBlock(a_message_layer* layer, a_send_message* to, a_send_message* from) {
    int rc;
    // Operations are held differently in the two codings, so a block cannot move between them; the
    // destination is treated like one that takes no more.
    if (to->pre60 != from->pre60)
        rc = kMsgCompleted;
    else
        rc = to->pre60 ? from->old->transfer_partial_block(to->old)
                       : from->zip->transfer_partial_block(to->zip);
    // Both shares are brought up to date, since a move changes the memory of either message.
    layer->account(to);
    layer->account(from);
    if (rc != kMsgOk) layer->failed(MsgFail::kSend);
    return static_cast<unsigned short>(rc);
}

namespace {

// Lines of at most 80 printable characters; everything else is left out.
void dump_message(a_message_layer* layer, const std::string& bytes) {
    Message(layer->message_cb, "\nMessage (%1!lu! bytes)", static_cast<unsigned long>(bytes.size()));
    std::string line;
    for (char c : bytes) {
        // The cast keeps bytes above 0x7F from comparing as negative where char is signed. Blanks
        // and line breaks come before '!' and drop out too.
        if (static_cast<unsigned char>(c) < '!' || static_cast<unsigned char>(c) > 0x7F) continue;
        line.push_back(c);
        if (line.size() == 80) {
            // The line is passed as an argument because a '%' in it would otherwise be taken as a
            // format insert.
            Message(layer->message_cb, "%1!s!", line.c_str());
            line.clear();
        }
    }
    if (!line.empty()) Message(layer->message_cb, "%1!s!", line.c_str());
    Message(layer->message_cb, "");
}

}  // namespace

unsigned short MessageSend(a_message_layer* layer, const char* user, const char* link_type,
                           const char* address, const a_msg_header& header, a_send_message* message,
                           uint32_t send_count) {
    // done puts this recipient's header in front, so one message can be sent to several users in
    // turn, each with its own header.
    int rc = message->pre60 ? message->old->done(header) : message->zip->done(header);
    layer->account(message);
    if (rc != kMsgOk) {
        layer->failed(MsgFail::kSend);
        return static_cast<unsigned short>(rc);
    }
    const std::string& coded = message->sent();
    try {
        // The dump is a diagnostic aid: running out of memory for it must not stop the send.
        if (layer->dump) dump_message(layer, coded);
    } catch (const std::bad_alloc&) {
    }
    std::string tagged;
    if (const std::string* key = user_key(layer, user)) {
        try {
            // The tag goes on a copy, so the message's own bytes stay untagged for the next
            // recipient and for MessageSentBytes. It is added before the encoder runs, and decode
            // therefore looks for it after the decoder.
            tagged = coded + msg_auth_trailer(*key, coded.data(), coded.size());
        } catch (const std::bad_alloc&) {
            layer->failed(MsgFail::kSend);
            return kMsgNoMemory;
        }
    }
    const std::string& bytes = tagged.empty() ? coded : tagged;
    a_link* link = nullptr;
    // The search does not stop at a match: of two links of the same type the last one is used.
    for (a_link* l : layer->links)
        if (link_type != nullptr && ut_stricmp(l->type, link_type) == 0) link = l;
    // A user whose link type was not started gets nothing: that is a failure to send, never a send.
    if (link == nullptr) return kMsgNothing;
    unsigned short sent;
    {
        // Held until the link has taken the data, which may lie in layer->work; another send or a
        // decode would overwrite it there.
        std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
        const void* data = bytes.data();
        size_t length = bytes.size();
        // Pre60 text is printable already and goes out without the encoder.
        if (!layer->pre60 && link->encoder != nullptr) {
            size_t out = 0;
            // The length reported by the encoder is checked as well as its return code, since it
            // sets how many bytes are read from work.
            if (link->encoder->encode(link->encoder->handle, user, bytes.data(), bytes.size(),
                                      layer->work.data(), layer->work.size(), &out) != 0 ||
                out > layer->work.size()) {
                MessageByID(layer->error_cb, kMsgLayerEncodeFailed);
                layer->failed(MsgFail::kSend);
                return kMsgNothing;
            }
            data = layer->work.data();
            length = out;
        }
        sent = link->send(link->handle, user, address, data, length, send_count, 0);
    }
    if (sent != 0) layer->failed(MsgFail::kSend);
    return sent;
}

void MessageFree(a_message_layer* layer, a_send_message* message) {
    if (message == nullptr) return;
    // Subtracts the share that account recorded last; the message must not be used afterwards.
    layer->memory -= message->held;
    delete message;
}

const std::string* MessageSentBytes(const a_send_message* message) {
    // The coded bytes before tag and encoder. The pointer is good until the message is freed, and
    // done may change what it points to.
    return &message->sent();
}

// 1 when a link has something pending, -1 when none says so but at least one cannot tell, and 0
// when all links say no. The loop goes on after a -1 because a later link may still answer 1.
int MessagePending(a_message_layer* layer) {
    std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
    int result = 0;
    for (a_link* l : layer->links) {
        if (l->pending == nullptr) {
            result = -1;
        } else if (l->pending(l->handle) != 0) {
            return 1;
        }
    }
    return result;
}

unsigned short MessageReceive(a_message_layer* layer, a_receive_message** received) {
    *received = nullptr;
    if (layer->links.empty()) return kMsgNothing;
    std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
    // Links are asked in order, so a later one gets its turn only when those before it have
    // nothing. An error ends the call at once.
    for (a_link* l : layer->links) {
        void* handle = nullptr;
        unsigned short rc = l->receive(l->handle, &handle);
        if (rc == kMsgNoMessage) continue;
        if (rc != 0) {
            layer->failed(MsgFail::kReceive);
            return rc;
        }
        try {
            auto* r = new a_receive_message;
            r->link = l;
            // Just the link and its handle are kept; fetching and decoding wait for
            // MessageContent.
            r->handle = handle;
            layer->received.push_back(r);
            *received = r;
        } catch (const std::bad_alloc&) {
            layer->failed(MsgFail::kReceive);
            return kMsgNoMemory;
        }
        return kMsgOk;
    }
    return kMsgNoMessage;
}

namespace {

// The decoded message: zip first (after the encoder when the link has one), then pre60.
// Takes a trailing authentication tag off the coded bytes, keeping it and their digest.
void untag(a_content* c, const void* bytes, size_t* length) {
    c->tagged = msg_auth_split(bytes, length, c->tag);
    // Hashed after the split has shortened *length, so the tag itself is not covered by the
    // digest.
    if (c->tagged) UT_SHA256_Hash(c->digest, bytes, *length);
}

// Call it with link_lock held, for the shared work buffer and the encoder's handle.
int decode(a_message_layer* layer, a_link* link, const void* raw, size_t length, a_content* c) {
    std::string header, body;
    int rc = kMsgCorrupt;
    if (link->encoder != nullptr) {
        size_t n = 0;
        if (link->encoder->decode(link->encoder->handle, raw, length, layer->work.data(), layer->work.size(),
                                  &n) == 0 &&
            n <= layer->work.size()) {
            untag(c, layer->work.data(), &n);
            rc = zip_decode(reinterpret_cast<const unsigned char*>(layer->work.data()), n, layer->max_length,
                            &header, &body);
        }
    } else {
        untag(c, raw, &length);
        rc = zip_decode(static_cast<const unsigned char*>(raw), length, layer->max_length, &header, &body);
    }
    // Only a corrupt result leads to the pre60 attempt; running out of memory is returned as it
    // is. Pre60 text arrives without the encoder, so with an encoder the raw bytes need a split of
    // their own, replacing what the first attempt stored. Without one, length has been shortened
    // already and must not be split twice.
    if (rc == kMsgCorrupt) {
        if (link->encoder != nullptr) untag(c, raw, &length);
        rc = pre60_decode(static_cast<const char*>(raw), length, layer->max_length, &header, &body);
    }
    if (rc != kMsgOk) return rc;
    try {
        c->data.reserve(header.size() + body.size());
        c->data = header;
        c->data += body;
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    return kMsgOk;
}

}  // namespace

unsigned short MessageContent(a_message_layer* layer, a_receive_message* received, const char** data,
                              size_t* length) {
    {
        std::lock_guard<std::recursive_mutex> guard(layer->cache_lock);
        if (a_content* c = received->content) {
            // Taking the content out of the cache keeps it from being dropped while the caller
            // reads it; MessageUnlock puts it back.
            if (c->queued) {
                layer->cache.remove(c);
                layer->cache_bytes -= c->data.size();
                c->queued = false;
            }
            *data = c->data.data();
            *length = c->data.size();
            return kMsgOk;
        }
    }
    auto* c = new (std::nothrow) a_content;
    if (c == nullptr) {
        layer->failed(MsgFail::kReceive);
        return kMsgNoMemory;
    }
    int rc;
    {
        std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
        const void* raw = nullptr;
        size_t n = 0;
        a_link* l = received->link;
        rc = l->content(l->handle, received->handle, &raw, &n);
        // decode copies what it needs into c->data while the lock is held, so the link's buffer is
        // no longer needed afterwards.
        if (rc == 0) rc = raw == nullptr && n != 0 ? kMsgCorrupt : decode(layer, l, raw, n, c);
    }
    if (rc != kMsgOk) {
        delete c;
        layer->failed(MsgFail::kReceive);
        return static_cast<unsigned short>(rc);
    }
    std::lock_guard<std::recursive_mutex> guard(layer->cache_lock);
    // The content is attached once it is complete. After a failure the pointer stays null, and the
    // next call fetches and decodes again.
    c->owner = received;
    received->content = c;
    *data = c->data.data();
    *length = c->data.size();
    return kMsgOk;
}

// Ends the caller's use of the pointer from MessageContent. Does nothing for a message without
// content or one already unlocked.
void MessageUnlock(a_message_layer* layer, a_receive_message* received) {
    std::lock_guard<std::recursive_mutex> guard(layer->cache_lock);
    a_content* c = received->content;
    if (c == nullptr || c->queued) return;
    try {
        layer->cache.push_back(c);
    } catch (const std::bad_alloc&) {
        // Without memory for the list entry the content is given up; a later MessageContent
        // decodes it again.
        received->content = nullptr;
        delete c;
        return;
    }
    c->queued = true;
    layer->cache_bytes += c->data.size();
    // At most one content is dropped per call, the one queued longest. That can be the content
    // just added when it is alone in the cache and larger than the limit.
    if (layer->cache_bytes > layer->cache_limit) {
        a_content* oldest = layer->cache.front();
        oldest->owner->content = nullptr;
        free_content(layer, oldest);
    }
}

// Ends a received message without asking the link to delete it; MessageDelete does ask. In both
// cases the pointer is invalid afterwards.
void MessageRelease(a_message_layer* layer, a_receive_message* received) {
    {
        std::lock_guard<std::recursive_mutex> guard(layer->cache_lock);
        if (received->content != nullptr) free_content(layer, received->content);
        received->content = nullptr;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
        if (received->link->release != nullptr)
            received->link->release(received->link->handle, received->handle);
        layer->received.remove(received);
    }
    delete received;
}

// Counts messages handed out and not yet deleted or released, plus what each link that can tell
// reports as held.
size_t MessageHeld(a_message_layer* layer) {
    std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
    size_t n = layer->received.size();
    for (a_link* l : layer->links)
        if (l->held != nullptr) n += l->held(l->handle);
    return n;
}

std::string MessageName(a_message_layer* layer, const a_receive_message* received) {
    std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
    const a_link* l = received ? received->link : nullptr;
    const char* name = l && l->name_of ? l->name_of(l->handle, received->handle) : nullptr;
    // The string is copied before the lock is let go, so the link's own text may change later. It
    // is empty for a null message, a link without MsgName or a null answer.
    return name ? name : "";
}

unsigned short MessageDelete(a_message_layer* layer, a_receive_message* received) {
    {
        std::lock_guard<std::recursive_mutex> guard(layer->cache_lock);
        if (received->content != nullptr) free_content(layer, received->content);
        received->content = nullptr;
    }
    unsigned short rc;
    {
        std::lock_guard<std::recursive_mutex> guard(layer->link_lock);
        // The message is forgotten here even when the link reports an error, so the caller cannot
        // repeat the deletion with the same pointer.
        rc = received->link->remove(received->link->handle, received->handle);
        layer->received.remove(received);
    }
    delete received;
    if (rc != 0) layer->failed(MsgFail::kReceive);
    return rc;
}

void MessageErrString(a_message_callback cb, unsigned message_number, unsigned code) {
    // Codes above 9 produce no output. Codes 0 and 1 give the message text alone, and 2 to 9 add
    // their own: code 8 takes text kMsgLayerCodeText + 6.
    if (code > 9) return;
    char text[256];
    text[0] = 0;
    OSLangString.GetString(message_number, text, sizeof text);
    if (code >= 2) {
        char extra[256];
        extra[0] = 0;
        OSLangString.GetString(kMsgLayerCodeText + code - 2, extra, sizeof extra);
        ut_strcat(text, sizeof text, " - ");
        ut_strcat(text, sizeof text, extra);
    }
    Message(cb, "%1!s!", text);
}

size_t MessageMemory(const a_message_layer* layer) {
    // Covers the capacity of the send messages alone; received contents are counted apart in
    // cache_bytes while queued.
    return layer->memory.load();
}
