// Whole runs of the synchronization client through its entry point on the database of
// fuzz_client_db.h (its log, which the upload scans, holds rows to upload and may be damaged by the
// input), against a server whose answers are the input's bytes (fuzz_client_run.h): a
// synchronization (upload, download buffered, kept in a restartable-download file when cut), a
// download file applied offline, or a saved download taken up again from its restartable-download
// file and the rest the server sends.
// Checks: a run that succeeds reported no error; a download is applied whole or not at all: the
// published tables change only together with the subscription's last download time (one
// transaction); a saved download names a file that is there; nothing is read or written outside a
// buffer, and the run ends (no hang).
//
// Input: a mode byte (bits 0-1: 0 a synchronization, 1 a download file applied, 2 a saved download
// taken up, 3 a download-only synchronization; bit 2 the compression layer; bit 3 a download kept
// when cut; bits 4-5 the download's read size; bit 6 the download cut after a number of bytes),
// three bytes (little-endian) of the file's length, the file (the download file, the
// restartable-download file, or for a synchronization changes to the database's log: a
// little-endian u24 offset and a byte to XOR there, each), then the server's answers.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "fuzz_client_run.h"
#include "fuzz_framing.h"
#include "testkit/sync_peer_codec.h"

namespace {

class Answers : public fuzzclient::Server {
  public:
    Answers(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void take(const void* bytes, size_t n) override { sent.append(static_cast<const char*>(bytes), n); }
    std::string sent;  // what the client sent, over every connection of the run
    size_t give(void* buffer, size_t n) override {
        const size_t k = std::min(n, size_ - at_);
        memcpy(buffer, data_ + at_, k);
        at_ += k;
        return k;
    }
    bool done() override { return at_ == size_; }

  private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

// The subscription's last download time and the published tables' rows, read from the file.
struct Published {
    std::string last_download_time;
    std::vector<std::string> rows;
};
Published published(const std::string& db) {
    Published p;
    p.rows = fuzzclient::dump(db, {"parent", "child"});
    sqlite3* raw = fuzzclient::open_file(db, true);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT last_download_time FROM SYSSYNC WHERE publication_id IS NOT NULL", -1,
                           &st, nullptr) != SQLITE_OK)
        std::abort();
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        p.last_download_time += t ? reinterpret_cast<const char*>(t) : "-";
        p.last_download_time += ";";
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return p;
}

void empty_folder(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            unlink((folder + "/" + e->d_name).c_str());
    closedir(d);
}

// What the client sent, against a model of how commands must go out, read by the test peer's codec:
// whole chunks; each command's first chunk under a command handle higher than the one before (every
// command a handle of its own), its later chunks numbered 1, 2, ... in order before the next
// command starts; keep-alives under keep-alive handles. Only a failed run may end inside a chunk. A
// run that succeeded said goodbye last.
void check_sent(const std::string& sent, bool succeeded) {
    namespace sp = testkit::sync;
    size_t at = 0;
    uint16_t last_handle = 0, open_handle = 0, last_id = 0;
    uint32_t next_sequence = 0;
    while (at < sent.size()) {
        size_t used = 0;
        sp::Chunk c;
        bool bad = false;
        if (!sp::decode_chunk(sent.substr(at), &used, &c, &bad)) {
            if (bad || succeeded) {
                std::fprintf(stderr, "the client sent %s at %zu\n",
                             bad ? "a chunk too short for its head" : "a cut chunk", at);
                std::abort();
            }
            return;
        }
        at += used;
        if (c.handle > fuzzframe::kLastCommandHandle) continue;  // a keep-alive
        if (c.flags & 1) {
            if (c.handle <= last_handle) {
                std::fprintf(stderr, "command handle %u after %u\n", c.handle, last_handle);
                std::abort();
            }
            last_handle = open_handle = c.handle;
            last_id = c.id;
            next_sequence = 1;
        } else if (c.handle != open_handle || c.sequence != next_sequence++) {
            std::fprintf(stderr, "chunk %u of handle %u out of place\n", c.sequence, c.handle);
            std::abort();
        }
    }
    if (fuzzclient::show_run())
        std::fprintf(stderr, "sent %zu bytes, last command %u (handle %u)\n", sent.size(), last_id,
                     last_handle);
    if (succeeded && last_handle != 0 && last_id != VZCMD_GOODBYE) {
        std::fprintf(stderr, "a run that succeeded ended with command %u\n", last_id);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzclient::start();
    fuzzclient::saved_download_image();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t mode = data[0];
    const size_t file_length = std::min<size_t>(size - 4, size_t(data[1] | data[2] << 8 | data[3] << 16));
    const uint8_t* file = data + 4;
    const uint8_t* answers = file + file_length;
    const size_t answers_size = size - 4 - file_length;

    const fuzzclient::Site& site = fuzzclient::site();
    fuzzclient::reset(site);
    empty_folder(fuzzclient::temp_folder());
    fuzzclient::RunSpec spec;
    const unsigned kind = mode & 3;
    static const uint32_t kReadSizes[] = {0, 512, 7, 4000};
    spec.compress = mode & 4;
    spec.keep_partial = mode & 8;
    spec.download_read_size = kReadSizes[(mode >> 4) & 3];
    if (mode & 0x40) spec.dnld_fail_len = 1 + uint32_t(file_length % 4096);
    if (kind == 1) {
        spec.apply_file = site.dir + "/download.file";
        fuzzfile::write(spec.apply_file, file, file_length);
    } else if (kind == 2) {
        const std::vector<char>& image = fuzzclient::saved_download_image();
        fuzzfile::write(site.db, image.data(), image.size());
        fuzzfile::write(fuzzclient::temp_folder() + "/VZSYRfuzz", file, file_length);
        spec.continue_download = true;
    } else {
        spec.download_only = kind == 3;
        std::vector<char> log = site.log_bytes;
        for (size_t at = 0; at + 4 <= file_length && !log.empty(); at += 4)
            log[size_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16) % log.size()] ^= char(file[at + 3]);
        fuzzfile::write(site.log, log.data(), log.size());
    }
    const Published before = published(site.db);
    Answers server(answers, answers_size);
    const int code = fuzzclient::run(site, spec, &server);
    const Published after = published(site.db);
    if (code == 0 && fuzzclient::errors() != 0) std::abort();
    // The compression layer's stream is zlib's after its first command.
    if (!spec.compress) check_sent(server.sent, code == 0);
    if (after.rows != before.rows && after.last_download_time == before.last_download_time) {
        std::fprintf(stderr, "the published tables changed without the last download time\n");
        std::abort();
    }
    const std::string saved = fuzzclient::saved_download_name(site.db);
    struct stat st {};
    if (!saved.empty() && saved.find('/') == std::string::npos &&
        stat((fuzzclient::temp_folder() + "/" + saved).c_str(), &st) != 0) {
        std::fprintf(stderr, "the saved download %s is not there\n", saved.c_str());
        std::abort();
    }
    if (kind == 1) unlink(spec.apply_file.c_str());
    return 0;
}
