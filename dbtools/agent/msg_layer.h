// The agent's message layer: one link library per link type, an encoder library for links that
// carry text only, and the transport coding of the messages it builds. Above it the send side
// builds messages operation by operation and sends each to an address; the receive side polls the
// links, reads decoded content and deletes (or releases) what it has applied. Link failures are
// marked in the failure policy. Thread-safe: one lock serialises the calls into link libraries and
// the shared work buffer, another guards the content cache.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbtools/agent/link_settings.h"
#include "dbtools/agent/msg_fail.h"
#include "dbtools/agent/msg_format.h"
#include "kxtool.h"
#include "msglink.h"

// Message numbers of the layer.
enum : unsigned {
    kMsgLayerCodeText = 6647,      // 6647 + code - 2: the texts of codes 2 to 9
    kMsgLinkNotLoaded = 6658,      // (s) the library's file name
    kMsgLinkNoEntry = 6659,        // (s) the link type
    kMsgLinkNoStart = 6660,        // (s) the link type
    kMsgLayerCompression = 6731,   // () a compression above 9
    kMsgLayerEncodeFailed = 6732,  // ()
};

// Codes beyond those of the codings.
enum : unsigned short { kMsgNothing = 1, kMsgNoMessage = 3 };

struct a_link_init {
    char type[41];        // "file"
    char name2[40];       // kept with the link, not used here
    const char* address;  // the publisher's own address on this link type
};

struct a_message_layer;
struct a_send_message;
struct a_receive_message;

// compression: below 0 the pre60 coding, 0 to 9 zip at that level, above 9 refused (6731).
// A link type is a plain name ([A-Za-z0-9_]+); an "encode_dll" setting a bare file name
// "lib...17_r.so". Both are loaded by absolute path through the plug-in search. Null when
// anything fails; what was made is released.
a_message_layer* MessageInit(a_message_callback error_cb, a_message_callback message_cb,
                             LinkSettingsFactory* factory, const a_link_init* links, unsigned link_count,
                             MsgFail* fail, size_t max_length, size_t cache_limit, const char* publisher,
                             int compression, int dump, int ignored, a_http_msg_info* http);
void MessageFini(a_message_layer* layer);
// A pre60 layer writes revision 1 instead of 2 (old sites).
void MessageSetSendOld(a_message_layer* layer, bool on);

unsigned short MessageNew(a_message_layer* layer, int compression, a_send_message** message);
unsigned short MessageDuplicate(a_message_layer* layer, const a_send_message* message, a_send_message** copy);
unsigned short MessageAppend(a_message_layer* layer, a_send_message** message, char letter, const char* data,
                             size_t length, bool block_end);
unsigned short MessageGetPartialBlockLen(a_message_layer* layer, const a_send_message* message,
                                         size_t* length);
unsigned short MessageTransferPartialBlock(a_message_layer* layer, a_send_message* to, a_send_message* from);
// Completes the message with the header and sends it through the link of that type (case does not
// matter). No link of that type: 1, nothing sent.
unsigned short MessageSend(a_message_layer* layer, const char* user, const char* link_type,
                           const char* address, const a_msg_header& header, a_send_message* message,
                           uint32_t send_count);
void MessageFree(a_message_layer* layer, a_send_message* message);
// The message as the last MessageSend completed it (before any encoding).
const std::string* MessageSentBytes(const a_send_message* message);

// 0 with the next message of the first link that has one, 3 when none has, 1 without links.
unsigned short MessageReceive(a_message_layer* layer, a_receive_message** received);
// 1 when a link says a message may be waiting, 0 when every link says none is, -1 when a link
// cannot tell (only a receive would); thread-safe beside the other calls.
int MessagePending(a_message_layer* layer);
// The decoded message (64 header characters, then the operations), whichever coding it came in;
// valid until MessageUnlock or MessageDelete.
unsigned short MessageContent(a_message_layer* layer, a_receive_message* received, const char** data,
                              size_t* length);
// The content may be evicted from the cache; the message stays at its link.
void MessageUnlock(a_message_layer* layer, a_receive_message* received);
// Deletes the message at its link and frees `received`.
unsigned short MessageDelete(a_message_layer* layer, a_receive_message* received);
// Done with the message without deleting it: it stays at its link, which is not asked for it again
// (a link that cannot be told keeps it until the layer ends), and `received` is freed.
void MessageRelease(a_message_layer* layer, a_receive_message* received);
// How many received messages the layer and its links keep something of.
size_t MessageHeld(a_message_layer* layer);
// Where the message lies at its link (a file link's file), empty when the link cannot tell.
std::string MessageName(a_message_layer* layer, const a_receive_message* received);

// The user's message key (see msg_auth.h); an empty or null key removes it. False without memory.
bool MessageSetUserKey(a_message_layer* layer, const char* user, const char* key);
// True when the user has no key, or the message (its content read) came with the right tag.
bool MessageAuthentic(a_message_layer* layer, const a_receive_message* received, const char* user);

void MessageErrString(a_message_callback cb, unsigned message_number, unsigned code);
size_t MessageMemory(const a_message_layer* layer);
