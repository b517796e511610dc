// The server's side of the compression exchange, written from the protocol with zlib called
// directly: it reads a client's START COMPRESS command and compressed upload, and writes the
// answer and a compressed download.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testkit {

struct ZlibUpload {
    bool ok = false;
    std::string error;
    uint16_t handle = 0, command = 0;
    uint32_t upload_bits = 0, download_bits = 0;
    uint16_t upload_mode = 0, download_mode = 0;  // 2 compressed, 1 plain
    std::string payload;                          // the upload, inflated when compressed
};

// Reads what a client sent: the 19-byte command, then the upload.
ZlibUpload zlib_peer_read(const std::string& sent);
// The accepting answer followed by the download, deflated with full flushes when bits > 0.
std::string zlib_peer_accept(uint32_t download_bits, const std::string& download, uint16_t handle = 100,
                             uint16_t answer = 2);
// A refusal with the server's code and an explanation of `extra` bytes.
std::string zlib_peer_refuse(uint32_t code, const std::string& extra);
// Raw zlib data of `data` in one piece (for benchmarks and corrupt-input cases).
std::string zlib_deflate(const std::string& data, int bits = 15);

// A loopback server that takes one connection: it reads the command and `expect` bytes of upload
// (inflated with zlib on its own), answers, and sends `download` compressed. `received` holds the
// upload once the peer is gone or done.
class ZlibLoopbackPeer {
  public:
    ZlibLoopbackPeer(size_t expect, std::string download);
    ~ZlibLoopbackPeer();
    ZlibLoopbackPeer(const ZlibLoopbackPeer&) = delete;
    ZlibLoopbackPeer& operator=(const ZlibLoopbackPeer&) = delete;
    uint16_t port() const { return port_; }
    // Waits for the exchange to end (bounded) and gives the inflated upload.
    std::string received();

  private:
    size_t expect_;
    std::string download_, received_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testkit
