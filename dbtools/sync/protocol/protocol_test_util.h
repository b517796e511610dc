// Test doubles of the protocol layer: a run that keeps its trace lines and reports.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbtools/sync/wire/protocol_seams.h"
#include "streams/stream_test_util.h"
#include "testkit/sync_peer_codec.h"

class RecordingRun : public VZProtocolRun {
  public:
    bool TraceProtocol() override { return trace; }
    void TraceLine(const char* text) override { lines.push_back(text); }
    void ReportUploadCommError() override { ++comm_errors; }
    void LogIOError() override { ++io_errors; }
    void ProtocolError(unsigned output_number, unsigned message,
                       std::initializer_list<int64_t> arguments) override {
        std::string e = std::to_string(message) + "/" + std::to_string(output_number);
        for (int64_t a : arguments) e += " " + std::to_string(a);
        errors.push_back(e);
    }
    bool traced(const std::string& piece) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(piece) != std::string::npos; });
    }

    bool trace = false;
    std::vector<std::string> lines, errors;
    int comm_errors = 0, io_errors = 0;
};

// A memory stream behind the protocol's locks, with a recording run.
struct Wire {
    CSSCallbacks callbacks;
    CSSError error{&callbacks};
    MemoryStream* stream = css_new<MemoryStream>(&callbacks, &error, &callbacks, nullptr, nullptr);
    VZPlainStreamAccess access{stream};
    RecordingRun run;
    ~Wire() { stream->Destroy(); }
};

// The chunks of what the client wrote; a failure for bytes that are no whole chunk.
inline std::vector<testkit::sync::Chunk> chunks_of(const std::string& wire) {
    std::vector<testkit::sync::Chunk> out;
    size_t at = 0;
    while (at < wire.size()) {
        testkit::sync::Chunk c;
        size_t used = 0;
        bool bad = false;
        if (!testkit::sync::decode_chunk(wire.substr(at), &used, &c, &bad)) {
            ADD_FAILURE() << "undecodable chunk at " << at;
            break;
        }
        out.push_back(c);
        at += used;
    }
    return out;
}
