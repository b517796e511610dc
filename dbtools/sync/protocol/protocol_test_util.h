// Test doubles of the protocol layer: a run that keeps its trace lines and reports.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "dbtools/sync/protocol/protocol_seams.h"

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
