// Optional authentication of replication messages per remote user. A user with a key (the remote
// option "message_key" of that user, the same at both sites) sends each message with a tag
// after its coded bytes: HMAC-SHA-256 under the key of the SHA-256 of those bytes, as the line
// "\nKXMAC1 <64 hex digits>\n". The receiving site takes a message from a user that has a key only
// when the tag is there and right, so a message written into an inbox by someone without the key
// is refused. Users without a key send and take messages as before. Thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kMsgAuthTrailer = 73;

// The trailer for coded bytes under the key.
std::string msg_auth_trailer(const std::string& key, const void* coded, size_t length);
// When the bytes end with a well-formed trailer: true, *length shortened to the coded bytes and the
// 32 tag bytes in tag.
bool msg_auth_split(const void* bytes, size_t* length, uint8_t tag[32]);
// The tag of coded bytes whose digest is given, under the key.
void msg_auth_tag(const std::string& key, const uint8_t digest[32], uint8_t tag[32]);
// Compares in time independent of where the tags differ.
bool msg_auth_equal(const uint8_t a[32], const uint8_t b[32]);
