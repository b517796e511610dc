// Answers of a synchronization server: chunk headers, continuations, NOOP answers and resumption,
// read by the response reader under a program of reads taken from the front of the input.
// Nothing is read outside the buffers; every failure ends in a report, never a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbtools/sync/protocol/response_reader.h"
#include "fuzz_wire.h"

namespace {

class QuietRun : public VZProtocolRun {
  public:
    bool TraceProtocol() override { return trace; }
    void TraceLine(const char*) override {}
    void ReportUploadCommError() override {}
    void LogIOError() override {}
    void ProtocolError(unsigned, unsigned, std::initializer_list<int64_t>) override {}
    bool trace = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t program = std::min<size_t>(data[0] % 32, size - 1);
    std::vector<uint8_t> ops(data + 1, data + 1 + program);
    std::string wire(reinterpret_cast<const char*>(data) + 1 + program, size - 1 - program);
    CSSCallbacks callbacks;
    CSSError error(&callbacks);
    FuzzWireStream stream(&error, &callbacks, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    VZPlainStreamAccess access(&stream);
    QuietRun run;
    run.trace = !ops.empty() && (ops[0] & 0x80);
    VZResponseReader reader(&access, &run);
    std::vector<uint8_t> buffer(70000);
    for (uint8_t op : ops) {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        switch (op % 11) {
            case 0:
                reader.ReadResponse(true);
                break;
            case 1:
                reader.ReadResponse(false);
                break;
            case 2:
                reader.ReadUint8(&u8);
                break;
            case 3:
                reader.ReadUint16(&u16);
                break;
            case 4:
                reader.ReadUint32(&u32);
                break;
            case 5:
                reader.ReadUint64(&u64);
                break;
            case 6:
                if (reader.ReadData(buffer.data(), uint32_t(op) * 271u) > int64_t(op) * 271) abort();
                break;
            case 7:
                if (reader.ReadSmallStrLen(&u16)) reader.ReadSmallStr(buffer.data(), u16, 64);
                break;
            case 8:
                if (reader.ReadStringLen(&u32))
                    reader.ReadStringPiece(buffer.data(), std::min<uint32_t>(u32, 4096));
                break;
            case 9:
                reader.ReadPastResponse();
                break;
            case 10:
                reader.RestartResponse(uint16_t(op * 7), VZRESP_ROWPACK_DOWNLOAD, op % 3, uint16_t(op * 3));
                break;
        }
    }
    return 0;
}
