// Replication messages for tests, written from the format (docs/formats.md, "Replication
// messages") without the library: the header text, operations, and the zip coding's frame
// around a body, with a length field that may lie.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct ReplHeader {
    unsigned revision = 10, type = 1;
    uint64_t confirm = 0, prev = 0, last = 0;
    unsigned serial = 0;
    uint32_t resend = 0;
};

// The 64 header characters.
std::string repl_header(const ReplHeader& h);
// Operations as written on the wire: letter, text, '?' each.
std::string repl_ops(const std::vector<std::pair<char, std::string>>& ops);
// A zip-coded message; stored_length ~0 stands for the true one (64 plus the body's length).
std::string repl_zip(const std::string& header, const std::string& body, int level = 6,
                     uint32_t stored_length = ~uint32_t(0));

}  // namespace testkit
