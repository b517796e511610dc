// Replication messages: the 64-character hexadecimal header, the one-letter operations of the
// body, and the two transport codings (zip: zlib with an Adler-32 over the header; pre60:
// printable text with a 16-bit sum). Every field read from a message is checked before use; a
// damaged message is refused with a code, never read past its end. Thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "kxtool.h"

// Message numbers of the operation parser.
enum : unsigned {
    kMsgAgentOpTruncated = 6653,  // the body ends before an operation's terminator
    kMsgAgentOpNoMemory = 6661,   // no memory for an operation's text
};

// Layer codes shared by both codings.
enum : int {
    kMsgOk = 0,
    kMsgCompleted = 1,  // the message is complete and takes no more operations
    kMsgNoMemory = 2,
    kMsgCorrupt = 8,
    kMsgFull = 9,
};

enum : unsigned {
    kMsgBadType = 0,
    kMsgOperationsWithCommit = 1,
    kMsgOperationsWithNoCommit = 2,
    kMsgOobMsg = 3,
};

// Display name of a message type; "UNKNOWN_TYPE" outside 0 to 3.
const char* message_type_name(unsigned type);
// Display name of an operation letter ("OP_CODE_SQL"); null for a letter that names none.
const char* op_code_name(char letter, bool out_of_band);

constexpr size_t kMsgHeaderLength = 64;

struct a_msg_header {
    unsigned revision = 0;  // 8 bits
    unsigned type = 0;      // 8 bits
    uint64_t confirm = 0;
    uint64_t prev = 0;
    uint64_t last = 0;
    unsigned serial = 0;  // 16 bits
    uint32_t resend = 0;
};

// Writes the 64 upper-case digits and a terminating zero into `out` (65 bytes).
void format_header(const a_msg_header& h, char* out);
// The out-of-band form: revision and type, then 60 zeros.
void format_oob_header(unsigned revision, char* out);
// False unless `length` >= 64 and the first 64 characters are hexadecimal digits.
bool parse_header(const char* text, size_t length, a_msg_header* out);

// The value of n (at most 16) hexadecimal characters; 0 when one is not a digit.
uint64_t HexValue(const char* text, size_t n);
// As HexValue, false when a character is not a hexadecimal digit or n passes 16.
bool HexField(const char* text, size_t n, uint64_t* out);
// 16 characters as two 8-digit halves, high half first; false when one is not a digit.
bool RedoPosValue(uint64_t* out, const char* text);

// A growable byte buffer whose first member is its append function.
struct a_buf_interface {
    bool (*append)(a_buf_interface* self, char c);
};
struct a_mem_buffer {
    a_buf_interface iface;
    uint32_t capacity;
    uint32_t used;
    char* data;
};
bool SqlBufferInit(a_mem_buffer* b, uint32_t capacity);
void SqlBufferFini(a_mem_buffer* b);
void SqlBufferClear(a_mem_buffer* b);
// Makes room for `need` bytes: 1.4 times the capacity, or 1.4 times the need when that is
// still too small. False when the buffer has no data or the memory cannot be had.
bool SqlBufferCheckLen(a_mem_buffer* b, uint32_t need);
// length -1: the string length.
bool SqlBufferAppendMem(a_mem_buffer* b, const char* data, int64_t length);
bool BufferAppendChar(a_buf_interface* b, char c);

struct an_op_info {
    a_mem_buffer text;
};
an_op_info* OpInfoInit();  // null when no memory
void OpInfoFini(an_op_info* op);
void OpInfoClear(an_op_info* op);

// Parses one operation at *body. 1: *letter set, the text zero-terminated in op, *body past the
// terminator, *remaining less every character consumed. 0: message 6653 (the body ends before
// the terminator) or 6661 (no memory) went to cb, and *body and *remaining are as they were.
int next_operation(a_message_callback cb, const char** body, size_t* remaining, char* letter, an_op_info* op);
// What an O or S text needs after it for the reader to see its terminator: a line break after a
// line comment, the end of a block comment, the closing quote; "" when it ends outside all of them
// and for every other letter.
const char* sql_text_closer(char letter, const char* text, size_t length);

// The text with every '?' doubled into *buffer (grown as needed, *capacity its size), zero
// terminated; *out_length its length. Without a '?' and without `force`, *out_length is 0 and
// the caller sends the data as it stands. False when no memory.
bool escape_text(const char* data, size_t length, char** buffer, size_t* capacity, size_t* out_length,
                 bool force);

// A message being built and sent in the zip coding.
class ZipMessage {
  public:
    ZipMessage(size_t max_length, int level);
    // Appends letter, text and '?'; end_of_block marks a block boundary after it.
    int append(char letter, const char* text, size_t length, bool end_of_block);
    // Compresses (the first time) and writes the header in front: the message as sent.
    int done(const a_msg_header& header);
    const std::string& sent() const { return sent_; }
    // The bytes after the last block boundary (none once complete).
    size_t partial_block_length() const;
    // Moves the partial block to the end of `to`.
    int transfer_partial_block(ZipMessage* to);
    // Bytes held, for the layer's memory counter.
    size_t held() const { return body_.capacity() + sent_.capacity(); }

  private:
    size_t limit() const;
    size_t max_length_;
    int level_;
    std::string body_;  // the operations
    size_t boundary_ = 0;
    bool completed_ = false;
    std::string sent_;
};
// Checks and expands a zip message: the header and the body.
int zip_decode(const unsigned char* data, size_t length, size_t max_length, std::string* header,
               std::string* body);

// The printable re-coding of bytes and its inverse. decode_text skips characters the coding never
// writes (line breaks, blanks, control bytes); false when the text is damaged.
void encrypt_text(const char* data, size_t length, std::string* out);
// False also when the decoded text would pass `limit` bytes (runs expand up to 64 times).
bool decrypt_text(const char* data, size_t length, std::string* out, size_t limit = SIZE_MAX);

// A message being built and sent in the pre60 coding.
class Pre60Message {
  public:
    // revision 1 when the database sends to old sites, else 2.
    Pre60Message(size_t max_length, unsigned revision);
    int append(char letter, const char* text, size_t length, bool end_of_block);
    int done(a_msg_header header);  // the revision is the message's own
    unsigned revision() const { return revision_; }
    const std::string& sent() const { return sent_; }
    size_t partial_block_length() const { return encoded_.size() - boundary_; }
    int transfer_partial_block(Pre60Message* to);
    size_t held() const { return encoded_.capacity() + sent_.capacity(); }

  private:
    size_t max_length_;
    unsigned revision_;
    std::string encoded_;  // the re-coded operations
    size_t boundary_ = 0;
    size_t plain_length_ = kMsgHeaderLength;
    size_t partial_plain_ = 0;
    uint32_t sum_ = 0;  // plain bytes up to the boundary
    uint32_t partial_sum_ = 0;
    unsigned partial_revision_ = 0;  // what the partial block's operations need
    std::string sent_;
};
// Decodes a pre60 message: the header and body (checksum dropped). A message that decodes to more
// than max_length bytes is corrupt, as a zip message is whose stored length passes it.
int pre60_decode(const char* data, size_t length, size_t max_length, std::string* header, std::string* body);
