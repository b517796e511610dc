/*
 * Turns messages into bytes and back: a fixed header of hex digits, then operations, each a
 * letter, its text and a closing '?'. next_operation walks a body one operation at a time into a
 * reusable an_op_info, while escape_text and sql_text_closer deal with texts whose own '?', quotes
 * or comments would confuse it. ZipMessage gathers operations uncompressed up to a limit, and done
 * packs them behind the header, a length and a checksum. zip_decode checks those in turn and
 * unpacks the body.
 */
#include "dbtools/agent/msg_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "frame/messages.h"
#include "utils/streams/ut_zipstream.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get_le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Asks for two bytes, the character and the terminator behind it: with 998 used of 1000 they go to
// 998 and 999 without growing. The cast holds only while iface is the first member of
// a_mem_buffer.
bool mem_append(a_buf_interface* self, char c) {
    auto* b = reinterpret_cast<a_mem_buffer*>(self);
    if (b->used + 2 > b->capacity && !SqlBufferCheckLen(b, b->used + 2)) return false;
    b->data[b->used++] = c;
    b->data[b->used] = 0;
    return true;
}

}  // namespace

const char* message_type_name(unsigned type) {
    static const char* const names[] = {"BAD_TYPE", "MSG_OPERATIONS_WITH_COMMIT",
                                        "MSG_OPERATIONS_WITH_NO_COMMIT", "MSG_OOB_MSG"};
    return type < 4 ? names[type] : "UNKNOWN_TYPE";
}

const char* op_code_name(char letter, bool out_of_band) {
    if (out_of_band) {
        if (letter == 'A') return "OP_CODE_USER_PATH";
        if (letter == 'L') return "OP_CODE_ERR_LOG";
        return nullptr;
    }
    switch (letter) {
        case 'U':
            return "OP_CODE_USER";
        case 'S':
            return "OP_CODE_SQL";
        case 'O':
            return "OP_CODE_OPEN";
        case 'V':
        case 'E':
        case 'N':
            return "OP_CODE_VALUE";
        case 'P':
            return "OP_CODE_ESCAPED_PIECE";
        case 'D':
            return "OP_CODE_BLOB_DONE";
        case 'C':
            return "OP_CODE_CLOSE";
        case 'R':
            return "OP_CODE_RECEIVED";
        case 'M':
            return "OP_CODE_COMMIT";
        case 'T':
            return "OP_CODE_RESEND";
        default:
            return nullptr;
    }
}

// The fields fill 64 digits: 2 + 2 + three positions of 16 + 4 + 8. The masks keep a large value
// from widening its field and shifting those behind it.
void format_header(const a_msg_header& h, char* out) {
    snprintf(out, kMsgHeaderLength + 1, "%02X%02X%08X%08X%08X%08X%08X%08X%04X%08X", h.revision & 0xFF,
             h.type & 0xFF, unsigned(h.confirm >> 32), unsigned(h.confirm), unsigned(h.prev >> 32),
             unsigned(h.prev), unsigned(h.last >> 32), unsigned(h.last), h.serial & 0xFFFF,
             unsigned(h.resend));
}

// The rest is filled with the digit '0', not zero bytes, so parse_header still accepts it and
// reads zeros.
void format_oob_header(unsigned revision, char* out) {
    snprintf(out, 5, "%02X%02X", revision & 0xFF, unsigned(kMsgOobMsg));
    memset(out + 4, '0', kMsgHeaderLength - 4);
    out[kMsgHeaderLength] = 0;
}

// Takes at most 16 digits, the width of the result, and writes out only when all of them are
// valid. No digits at all give 0 and true.
bool HexField(const char* text, size_t n, uint64_t* out) {
    if (n > 16) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = hex_digit(text[i]);
        if (d < 0) return false;
        v = v << 4 | unsigned(d);
    }
    *out = v;
    return true;
}

uint64_t HexValue(const char* text, size_t n) {
    uint64_t v = 0;
    return HexField(text, n, &v) ? v : 0;
}

bool RedoPosValue(uint64_t* out, const char* text) {
    uint64_t high = 0, low = 0;
    if (!HexField(text, 8, &high) || !HexField(text + 8, 8, &low)) return false;
    *out = high << 32 | low;
    return true;
}

// Fills a local header first, so out is untouched when a field is not hex. The type is not checked
// against the known ones.
bool parse_header(const char* text, size_t length, a_msg_header* out) {
    if (length < kMsgHeaderLength) return false;
    uint64_t rev, type, serial, resend;
    a_msg_header h;
    if (!HexField(text, 2, &rev) || !HexField(text + 2, 2, &type) || !RedoPosValue(&h.confirm, text + 4) ||
        !RedoPosValue(&h.prev, text + 20) || !RedoPosValue(&h.last, text + 36) ||
        !HexField(text + 52, 4, &serial) || !HexField(text + 56, 8, &resend))
        return false;
    h.revision = unsigned(rev);
    h.type = unsigned(type);
    h.serial = unsigned(serial);
    h.resend = uint32_t(resend);
    *out = h;
    return true;
}

bool SqlBufferInit(a_mem_buffer* b, uint32_t capacity) {
    b->iface.append = mem_append;
    b->used = 0;
    b->capacity = capacity;
    b->data = static_cast<char*>(malloc(capacity ? capacity : 1));
    if (b->data == nullptr) {
        b->capacity = 0;
        return false;
    }
    b->data[0] = 0;
    return true;
}

void SqlBufferFini(a_mem_buffer* b) {
    free(b->data);
    b->data = nullptr;
    b->capacity = b->used = 0;
}

void SqlBufferClear(a_mem_buffer* b) {
    b->used = 0;
    if (b->data != nullptr) b->data[0] = 0;
}

// need includes the terminator. Growth is by two fifths: at 1000, a need of 1001 gives 1400 and a
// need of 2000 gives 2800. The sums run in 64 bits and are capped at what the capacity can hold.
// On false the old contents stay valid.
bool SqlBufferCheckLen(a_mem_buffer* b, uint32_t need) {
    if (b->data == nullptr) return false;
    if (need <= b->capacity) return true;
    uint64_t grown = uint64_t(b->capacity) * 14 / 10;
    if (grown < need) grown = uint64_t(need) * 14 / 10;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    if (grown < need) return false;
    void* p = realloc(b->data, grown);
    if (p == nullptr) return false;
    b->data = static_cast<char*>(p);
    b->capacity = uint32_t(grown);
    return true;
}

// A negative length means data ends in a zero byte. data must not point into this buffer, because
// growing may move it before the copy.
bool SqlBufferAppendMem(a_mem_buffer* b, const char* data, int64_t length) {
    size_t n = length < 0 ? strlen(data) : size_t(length);
    if (uint64_t(b->used) + n + 1 > UINT32_MAX) return false;
    if (!SqlBufferCheckLen(b, uint32_t(b->used + n + 1))) return false;
    memcpy(b->data + b->used, data, n);
    b->used += uint32_t(n);
    b->data[b->used] = 0;
    return true;
}

bool BufferAppendChar(a_buf_interface* b, char c) {
    return b->append(b, c);
}

an_op_info* OpInfoInit() {
    auto* op = new (std::nothrow) an_op_info;
    if (op == nullptr) return nullptr;
    if (!SqlBufferInit(&op->text, 1000)) {
        delete op;
        return nullptr;
    }
    return op;
}

void OpInfoFini(an_op_info* op) {
    if (op == nullptr) return;
    SqlBufferFini(&op->text);
    delete op;
}

void OpInfoClear(an_op_info* op) {
    SqlBufferClear(&op->text);
}

namespace {

// The quotes and comments of an O or S text as the reader follows them.
struct SqlShelter {
    char quote = 0;
    bool block = false, line = false;
    char prev = 0;

    bool inside() const { return quote != 0 || block || line; }
    // Takes c; false when c opened or closed a block comment (it then pairs with nothing).
    bool take(char c) {
        const bool in = inside();
        if (c == '"' || c == '\'') {
            if (quote == c)
                quote = 0;
            else if (!in)
                quote = c;
        } else if (c == '*' && prev == '/' && !in) {
            block = true;
            prev = 0;
            return false;
        } else if (c == '/' && prev == '*' && block) {
            block = false;
            prev = 0;
            return false;
        } else if (((c == '-' && prev == '-') || (c == '/' && prev == '/')) && !in) {
            line = true;
        } else if ((c == '\n' || c == '\r') && line) {
            line = false;
        }
        prev = c;
        return true;
    }
};

}  // namespace

// Returns what ends the quote or comment still open after text, so that a '?' put behind it reads
// as the terminator: select 1 -- x needs a newline. Only one of these states can be open at a
// time.
const char* sql_text_closer(char letter, const char* text, size_t length) {
    if (letter != 'O' && letter != 'S') return "";
    SqlShelter s;
    for (size_t i = 0; i < length; ++i) s.take(text[i]);
    if (s.line) return "\n";
    if (s.block) return "*/";
    if (s.quote == '\'') return "'";
    if (s.quote == '"') return "\"";
    return "";
}

// Takes one operation off the front of body: the letter, then the text up to its terminator, which
// lands in op->text and stays there until the next call. On 1, body and remaining stand behind the
// terminator; on 0 they and letter are unchanged and op is empty.
int next_operation(a_message_callback cb, const char** body, size_t* remaining, char* letter,
                   an_op_info* op) {
    OpInfoClear(op);
    if (*remaining == 0) {
        MessageByID(cb, kMsgAgentOpTruncated);
        return 0;
    }
    const char l = **body;
    const char* const end = *body + *remaining;
    // The text is taken a run of characters at a time, up to the terminator: each character of a
    // message passes once.
    const char* run = *body + 1;
    const char* q = run;
    if (l == 'O' || l == 'S') {
        // A '?' in a quote or a comment of the statement is its own.
        SqlShelter shelter;
        for (; q < end; ++q) {
            const bool inside = shelter.inside();
            if (shelter.take(*q) && *q == '?' && !inside) break;
        }
    } else {
        for (;;) {
            q = static_cast<const char*>(memchr(q, '?', size_t(end - q)));
            // The last character always ends the operation.
            if (q == nullptr || q + 1 == end) break;
            if ((l == 'P' || l == 'E') && q[1] == '?') {
                if (!SqlBufferAppendMem(&op->text, run, q + 1 - run)) goto no_memory;
                run = q += 2;
            } else if (l == 'V' && !is_upper(q[1])) {
                // In V a '?' ends the value only before a capital, where the next operation's
                // letter would stand: V1?2?C? gives 1?2.
                ++q;
            } else {
                break;
            }
        }
        if (q == nullptr) q = end;
    }
    if (q == end) {
        MessageByID(cb, kMsgAgentOpTruncated);
        OpInfoClear(op);
        return 0;
    }
    if (!SqlBufferAppendMem(&op->text, run, q - run)) goto no_memory;
    *letter = l;
    *body = q + 1;
    *remaining = size_t(end - q - 1);
    return 1;
no_memory:
    MessageByID(cb, kMsgAgentOpNoMemory);
    OpInfoClear(op);
    return 0;
}

bool escape_text(const char* data, size_t length, char** buffer, size_t* capacity, size_t* out_length,
                 bool force) {
    size_t count = 0;
    for (size_t i = 0; i < length; ++i) count += data[i] == '?';
    if (count == 0 && !force) {
        *out_length = 0;
        return true;
    }
    size_t need = length + count + 1;
    if (*capacity < need) {
        void* p = realloc(*buffer, need);
        if (p == nullptr) return false;
        *buffer = static_cast<char*>(p);
        *capacity = need;
    }
    char* o = *buffer;
    for (size_t i = 0; i < length; ++i) {
        *o++ = data[i];
        if (data[i] == '?') *o++ = '?';
    }
    *o = 0;
    *out_length = length + count;
    return true;
}

// ---- zip coding ---------------------------------------------------------------------------

namespace {
constexpr size_t kZipReserved = 72;  // header, length and checksum in front of the body

// One deflate state per thread, reset for each message: making it anew (a quarter megabyte, its
// tables cleared) costs more than packing a message of a few operations. The bytes are those of
// compress2 at the same level.
class Deflater {
  public:
    // Packs the bytes into out[0..*n) (*n its room on entry); false when zlib fails.
    bool pack(int level, const void* in, size_t length, unsigned char* out, size_t* n) {
        // The level is fixed when the stream is made, so another level needs a new one.
        if (z_ && level != level_) z_.reset();
        if (!z_) {
            z_.reset(new (std::nothrow) ZStrm(UT_ZIP_COMPRESS_ZLIB, level, 15, 8, Z_DEFAULT_STRATEGY));
            if (!z_ || !z_->initialised) {
                z_.reset();
                return false;
            }
            level_ = level;
        } else if (!z_->Reset()) {
            return false;
        }
        uint64_t room = *n;
        if (!z_->DeflateAll(in, length, out, &room)) return false;
        *n = static_cast<size_t>(room);
        return true;
    }

  private:
    std::unique_ptr<ZStrm> z_;
    int level_ = 0;
};

thread_local Deflater t_deflater;

}  // namespace

ZipMessage::ZipMessage(size_t max_length, int level) : max_length_(max_length), level_(level) {}

// A maximum of 50000 gives 49500 - 12 = 49488. A very small one gives 0 instead of wrapping
// around, and append then refuses everything.
size_t ZipMessage::limit() const {
    size_t l = max_length_ * 99 / 100;
    return l > 12 ? l - 12 : 0;
}

// The size is judged before compression, counting the letter and the '?', and nothing is added
// when it would pass the limit. The text goes in as given, so any escaping must come before.
int ZipMessage::append(char letter, const char* text, size_t length, bool end_of_block) {
    if (kZipReserved + body_.size() + length + 2 > limit()) return kMsgFull;
    if (completed_) return kMsgCompleted;
    try {
        body_.push_back(letter);
        body_.append(text, length);
        body_.push_back('?');
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    if (end_of_block) boundary_ = body_.size();
    return kMsgOk;
}

// The body is packed once; a later call rewrites just the header, length and checksum, so new
// header values cost no second compression. Once packed, the message takes no more operations.
int ZipMessage::done(const a_msg_header& header) {
    try {
        if (!completed_) {
            size_t room = ZipCompressBound(body_.size());
            sent_.resize(kZipReserved + room);
            if (!t_deflater.pack(level_, body_.data(), body_.size(),
                                 reinterpret_cast<unsigned char*>(&sent_[kZipReserved]), &room)) {
                sent_.clear();
                return kMsgNoMemory;
            }
            sent_.resize(kZipReserved + room);
            completed_ = true;
            boundary_ = body_.size();
        }
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    auto* p = reinterpret_cast<unsigned char*>(&sent_[0]);
    char text[kMsgHeaderLength + 1];
    format_header(header, text);
    memcpy(p, text, kMsgHeaderLength);
    put_le32(p + 64, uint32_t(kMsgHeaderLength + body_.size()));
    // Comes last because it covers the 68 bytes before it, header and length. The packed body is
    // not part of it.
    put_le32(p + 68, ZipAdler32(1, p, 68));
    return kMsgOk;
}

size_t ZipMessage::partial_block_length() const {
    return completed_ ? 0 : body_.size() - boundary_;
}

// Moves what was appended after the last end of block: with 300 bytes and a boundary at 200, 100
// move. The target's boundary stays, so they are still a partial block there. The source is cut
// only after the copy succeeded.
int ZipMessage::transfer_partial_block(ZipMessage* to) {
    size_t n = partial_block_length();
    if (kZipReserved + to->body_.size() + n > to->limit()) return kMsgFull;
    if (to->completed_) return kMsgCompleted;
    try {
        to->body_.append(body_, boundary_, n);
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    body_.resize(boundary_);
    return kMsgOk;
}

int zip_decode(const unsigned char* data, size_t length, size_t max_length, std::string* header,
               std::string* body) {
    if (length <= kZipReserved) return kMsgCorrupt;
    uint32_t stored = get_le32(data + 64);
    // The stored length is used only once the checksum over it has matched, and it is held to
    // max_length before that much memory is asked for.
    if (get_le32(data + 68) != ZipAdler32(1, data, 68)) return kMsgCorrupt;
    if (stored > max_length || stored < kMsgHeaderLength) return kMsgCorrupt;
    // The header is checked like the pre60 coding's: a body behind a damaged header is no message.
    a_msg_header parsed;
    if (!parse_header(reinterpret_cast<const char*>(data), kMsgHeaderLength, &parsed)) return kMsgCorrupt;
    try {
        header->assign(reinterpret_cast<const char*>(data), kMsgHeaderLength);
        std::string out(stored - kMsgHeaderLength, '\0');
        // zlib refuses a null output even for an empty body.
        unsigned char spare = 0;
        void* dest = out.empty() ? static_cast<void*>(&spare) : static_cast<void*>(&out[0]);
        uint64_t got = out.empty() ? 1 : out.size();
        ZStrm z(UT_ZIP_DECOMPRESS_ZLIB, Z_DEFAULT_COMPRESSION, 15, 8, Z_DEFAULT_STRATEGY);
        const bool whole =
            z.initialised && z.InflateAll(data + kZipReserved, length - kZipReserved, dest, &got);
        // Asked first, so that a shortage of memory is not reported as a damaged message.
        if (z.status == Z_MEM_ERROR) return kMsgNoMemory;
        // A body whose expanded length is not the stored one is damaged too.
        if (!whole || got != out.size()) return kMsgCorrupt;
        // body changes only here, on success, while header may already hold the new text when the
        // call fails.
        body->swap(out);
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    return kMsgOk;
}
