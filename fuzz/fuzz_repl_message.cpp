// Replication messages from a link: arbitrary bytes through both decoders and the operation
// parser. Every input ends with a code (never a read past the end); a message either decoder
// accepts has a header of 64 hexadecimal digits; a pre60 body is coded again and must read back
// the same (a zip body has no coding of its own to repeat: its operations go to the parser).
//
// Input: a control byte (bit 0: pre60 instead of zip; bit 1: parse the bytes as a body as
// they stand), then the message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbtools/agent/msg_format.h"

namespace {

constexpr size_t kMax = 1 << 20;

short quiet(const char*) {
    return 0;
}

void parse_body(const std::string& body) {
    an_op_info* op = OpInfoInit();
    if (op == nullptr) return;
    const char* p = body.data();
    size_t left = body.size();
    char letter;
    while (left > 0) {
        const char* before = p;
        if (next_operation(quiet, &p, &left, &letter, op) != 1) break;
        if (p <= before || size_t(p - body.data()) + left != body.size()) abort();
        if (op->text.used >= op->text.capacity || op->text.data[op->text.used] != 0) abort();
    }
    OpInfoFini(op);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const char* msg = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    if (control & 2) {
        parse_body(std::string(msg, n));
        return 0;
    }
    std::string header, body;
    if (control & 1) {
        if (pre60_decode(msg, n, kMax, &header, &body) != kMsgOk) return 0;
        if (header.size() != kMsgHeaderLength || header.size() + body.size() > kMax) abort();
        a_msg_header h;
        if (!parse_header(header.data(), header.size(), &h)) abort();  // the decoder found 64 digits
        // The decoded body coded again as one operation's bytes reads back unchanged.
        std::string coded, back;
        encrypt_text(body.data(), body.size(), &coded);
        if (!decrypt_text(coded.data(), coded.size(), &back) || back != body) abort();
    } else {
        if (zip_decode(data + 1, n, kMax, &header, &body) != kMsgOk) return 0;
        if (header.size() != kMsgHeaderLength || body.size() > (1u << 20)) abort();
        a_msg_header h;
        if (!parse_header(header.data(), header.size(), &h)) abort();
    }
    parse_body(body);
    return 0;
}
