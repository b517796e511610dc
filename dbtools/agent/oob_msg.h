// Out-of-band messages: a remote site sends the tail of the agent's output log to its consolidated
// database, which writes it to a file of its own or, in the middle of a hierarchy, passes it on.
// Each message carries the path of databases it went through (the first sender last). Entries
// of a received body are length-prefixed; every length is checked against the body before use.
// The sender and the receiver are used by the agent's loop thread only.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbtools/agent/link_settings.h"
#include "dbtools/agent/msg_layer.h"
#include "kxtool.h"

enum : unsigned {
    kMsgOobSendOnError = 10617,   // ()
    kMsgOobBadLimit = 10618,      // (s) the setting's value
    kMsgOobSent = 10619,          // (s) the size sent ("512b", "5k")
    kMsgOobSendFailed = 10620,    // ()
    kMsgOobRelayed = 10621,       // ()
    kMsgOobRelayFailed = 10622,   // ()
    kMsgOobFileFailed = 10623,    // (s) the file
    kMsgOobReceived = 10624,      // (s) the first sender
    kMsgOobSenderHeading = 10625  // (s) the first sender: the line before its log
};

struct a_putoob_state;
struct a_getoob_state;

// format below 0: the pre60 coding. errors() returns the count of errors and warnings reported
// since its last call and resets it. 1 with *out set, or 0 with it null (reported).
int PutOOBInit(a_putoob_state** out, a_message_callback error_cb, a_message_callback info_cb,
               a_message_layer* layer, size_t max_length, int format, LinkSettingsFactory* factory,
               const char* log_file, const char* publisher, const char* consolidated_user,
               const char* link_type, const char* address, unsigned (*errors)());
// Sends the log's tail when it is due. 1 when nothing was due or a send was tried (a failed send
// is reported), 0 when the message could not be built.
int PutOOBPoll(a_putoob_state* state);
// Passes a received out-of-band body on to the consolidated database with this database in front
// of its path. 1, or 0 after message 10622.
int PutOOBRelayMsg(a_putoob_state* state, const char* body, size_t length);
void PutOOBFini(a_putoob_state* state);

// With truncate the file is started anew by the first message (or emptied by GetOOBFini when none
// came): an interrupted run leaves the earlier file. A file that is a pipe has its reader waited for
// (said through info_cb) until stop is raised. 1 with *out set; 0 only without memory.
int GetOOBInit(a_getoob_state** out, unsigned truncate, const char* file, a_message_callback error_cb,
               a_message_callback info_cb, const std::atomic<bool>* stop = nullptr);
// Appends the received log, headed by its first sender, to the file, whole or not at all. 1, or 0
// after message 10623.
int GetOOBMsg(a_getoob_state* state, const char* body, size_t length);
void GetOOBFini(a_getoob_state* state);

// The first sender named by the body's path, cut to size - 1 bytes; "" when the body has none.
void OOBGetSender(const char* body, size_t length, char* name, size_t size);

// One entry of an out-of-band body at *body: letter, 8 hexadecimal digits giving the data's
// length, the data, one terminator byte. True with the entry and *body, *left past it; false when
// nothing is left or the entry does not fit the body.
bool OOBNextEntry(const char** body, size_t* left, char* letter, const char** data, size_t* length);
