#include "dbtools/agent/msg_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbtools/agent/link_settings.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/agent/msg_layer.h"
#include "dbtools/agent/oob_msg.h"
#include "dbtools/log/redo_pos.h"
#include "frame/messages.h"
#include "osthreads.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"

namespace {

constexpr size_t kDumpLimit = 10485760;
// The dump only reads; the name it gives itself never reaches a site.
constexpr const char* kDumpPublisher = "msgdmp";
enum : unsigned {
    kMsgCannotCreateOutput = 5526,  // (s,s) the dump, the system's reason
    kMsgNotDumped = 29965,          // (s) where the message lies at its link (or its number)
    kMsgNoDumps = 29966,            // (d,d) the messages that cannot be read, of all
};

std::string position(uint64_t pos) {
    char text[23];
    RedoPosToString(pos, text, sizeof text);
    return text;
}

void heading(FILE* f, const char* name) {
    fprintf(f, "***%s\n%s\n", name, std::string(strlen(name) + 3, '=').c_str());
}

void write_header(FILE* f, const a_msg_header& h) {
    fprintf(f, "MSG HEADER\n==========\n");
    fprintf(f, "revision: %d\n", int(h.revision));
    fprintf(f, "msg type: %s\n", message_type_name(h.type));
    fprintf(f, "resend val: %d\n", int(h.resend));
    fprintf(f, "confirm val: %s\n", position(h.confirm).c_str());
    fprintf(f, "prev val: %s\n", position(h.prev).c_str());
    fprintf(f, "last val: %s\n", position(h.last).c_str());
    fprintf(f, "serial val: %d\n", int(h.serial));
    fprintf(f, "END HEADER\n==========\n");
}

void write_operations(FILE* f, a_message_callback cb, const char* body, size_t left) {
    an_op_info* op = OpInfoInit();
    if (op == nullptr) {
        MessageByID(cb, kMsgAgentOpNoMemory);
        return;
    }
    while (left > 0) {
        char letter = 0;
        if (next_operation(cb, &body, &left, &letter, op) != 1) break;
        const char* text = op->text.data;
        const char* name = op_code_name(letter, false);
        heading(f, name != nullptr ? name : "OP_CODE_UNKNOWN");
        switch (letter) {
            case 'E':
            case 'N':
            case 'V':
            case 'O':
            case 'P':
            case 'S':
            case 'U':
                fprintf(f, "%s\n", text);
                break;
            case 'R': {
                uint64_t pos = 0;
                RedoPosValue(&pos, op->text.used >= 16 ? text : "0000000000000000");
                fprintf(f, "%s\n", position(pos).c_str());
                break;
            }
            case 'T': {
                uint64_t count = 0, pos = 0;
                if (op->text.used >= 24) {
                    count = HexValue(text, 8);
                    RedoPosValue(&pos, text + 8);
                }
                fprintf(f, "count: %d\n", int(count));
                fprintf(f, "offset: %s\n", position(pos).c_str());
                break;
            }
            default:
                break;
        }
    }
    OpInfoFini(op);
}

// Out-of-band entries: letter, 8 length digits, the data, one terminator byte.
void write_out_of_band(FILE* f, const char* body, size_t left) {
    char letter = 0;
    const char* data = nullptr;
    size_t n = 0;
    while (OOBNextEntry(&body, &left, &letter, &data, &n)) {
        const char* name = letter == 'A' ? "OP_CODE_USER_PATH" : letter == 'L' ? "OP_CODE_ERR_LOG" : nullptr;
        if (name == nullptr) continue;
        heading(f, name);
        // The length digits stand in front of the data.
        fwrite(data - 8, 1, n + 8, f);
        fputc('\n', f);
    }
}

// "%d.dmp" in the current directory, written beside its name; the dumps of a run are put in place
// together once every waiting message was dumped (an earlier dump of a number stays until then),
// never through a link someone left there. A run that could not dump them all leaves none.
struct Dump {
    FILE* f = nullptr;
    std::string name, temp;
};

void report(a_message_callback cb, const std::string& name, int err) {
    char reason[256];
    OSLangString.Strerror(err, reason, sizeof reason);
    MessageByID(cb, kMsgCannotCreateOutput, name.c_str(), reason);
}

// The run's dumps, closed and still under their temporary names: removed unless committed.
class Dumps {
  public:
    explicit Dumps(a_message_callback cb) : cb_(cb) {}
    ~Dumps() {
        for (const Dump& d : done_) _posix_unlink(d.temp.c_str());
    }
    bool create(int number, Dump* d) {
        d->name = std::to_string(number) + ".dmp";
        d->f = OpenTempStream(d->name, &d->temp);
        if (d->f == nullptr) report(cb_, d->name, errno);
        return d->f != nullptr;
    }
    bool finish(Dump* d) {
        const int err = CloseStream(d->f);
        d->f = nullptr;
        if (err == 0) {
            done_.push_back(*d);
            return true;
        }
        _posix_unlink(d->temp.c_str());
        report(cb_, d->name, err);
        return false;
    }
    // Every dump takes its name: false, said, when one cannot (those that could not are removed).
    bool commit() {
        while (!done_.empty()) {
            const Dump& d = done_.front();
            if (CommitTempFile(-1, d.temp, d.name) != 0) {
                report(cb_, d.name, errno);
                return false;
            }
            done_.erase(done_.begin());
        }
        return true;
    }

  private:
    a_message_callback cb_;
    std::vector<Dump> done_;
};

struct Layer {
    a_message_layer* layer = nullptr;
    ~Layer() { MessageFini(layer); }
};

struct Threads {
    Threads() { OS_Init(); }
    ~Threads() { OS_Fini(); }
};

// False when the link did not start, a message could not be read (each is named, and the others
// are still looked at) or a dump could not be written (the dump stops at the first: the next would
// fail alike). Only a run that dumped every waiting message leaves its dumps.
bool dump_all(a_msg_dump_parms* parms) {
    a_message_callback cb = parms->msgrtn;
    RegistrySettingsFactory factory;
    Threads threads;
    a_link_init link = {"file", "", parms->address};
    Layer owner;
    owner.layer = MessageInit(cb, cb, &factory, &link, 1, nullptr, kDumpLimit, kDumpLimit, kDumpPublisher, 6,
                              0, 0, nullptr);
    a_message_layer* layer = owner.layer;
    if (layer == nullptr) return false;
    Dumps dumps(cb);
    int number = 0, damaged = 0;
    a_receive_message* r = nullptr;
    unsigned short received;
    while ((received = MessageReceive(layer, &r)) == kMsgOk) {
        const char* data = nullptr;
        size_t length = 0;
        unsigned short rc = MessageContent(layer, r, &data, &length);
        a_msg_header h;
        if (rc == kMsgOk && !parse_header(data, length, &h)) rc = kMsgCorrupt;
        // A message that cannot be read is named and keeps its number: file n is message n.
        if (rc != kMsgOk) {
            MessageByID(cb, rc >= 2 && rc <= 9 ? kMsgLayerCodeText + rc - 2 : kMsgLayerCodeText + 2);
            const std::string where = MessageName(layer, r);
            MessageByID(cb, kMsgNotDumped, where.empty() ? std::to_string(number).c_str() : where.c_str());
            ++damaged;
        } else if (Dump d; dumps.create(number, &d)) {
            write_header(d.f, h);
            if (h.type == kMsgOobMsg)
                write_out_of_band(d.f, data + kMsgHeaderLength, length - kMsgHeaderLength);
            else
                write_operations(d.f, cb, data + kMsgHeaderLength, length - kMsgHeaderLength);
            if (!dumps.finish(&d)) {
                MessageRelease(layer, r);
                return false;
            }
        } else {
            MessageRelease(layer, r);
            return false;
        }
        MessageRelease(layer, r);
        ++number;
    }
    // The end of the waiting messages, or a link that could not be read.
    if (received != kMsgNoMessage && received != kMsgNothing) {
        MessageByID(
            cb, received >= 2 && received <= 9 ? kMsgLayerCodeText + received - 2 : kMsgLayerCodeText + 2);
        return false;
    }
    if (damaged > 0) {
        MessageByID(cb, kMsgNoDumps, damaged, number);
        return false;
    }
    return dumps.commit();
}

}  // namespace

int MsgDump(a_msg_dump_parms* parms) {
    if (parms == nullptr) return 0;
    if (parms->version >= 2) Message(parms->msgrtn, "dbtools is too old for you msgdmp exe");
    if (parms->version == 0) Message(parms->msgrtn, "dbtools is too new for you msgdmp exe");
    try {
        return dump_all(parms) ? 0 : 1;
    } catch (const std::bad_alloc&) {
        MessageByID(parms->msgrtn, kMsgAgentOpNoMemory);
        return 1;
    }
}
