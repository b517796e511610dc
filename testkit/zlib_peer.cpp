/*
 * Plays the server in a compression handshake, both as plain functions over byte strings and as a
 * live loopback socket. zlib_peer_read parses and inflates what a client sent; the accept and
 * refuse functions build the replies. ZlibLoopbackPeer joins them on a background thread, and its
 * result is read only after that thread has been joined.
 */
#include "testkit/zlib_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace testkit {
namespace {

// Little-endian: the bytes 11 00 (hex) give 17. The casts stop bytes above 0x7F from
// sign-extending. The caller must ensure that at + 1 lies within the string.
uint16_t u16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                                 (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t u32(const std::string& s, size_t at) {
    return u16(s, at) | (static_cast<uint32_t>(u16(s, at + 2)) << 16);
}
void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v));
    put16(s, static_cast<uint16_t>(v >> 16));
}

// Does all the work in one deflate call and trims the buffer to total_out. Z_FULL_FLUSH leaves the
// stream open without an end marker, while Z_FINISH closes it.
std::string deflate_all(const std::string& data, int bits, int flush) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

ZlibUpload zlib_peer_read(const std::string& sent) {
    ZlibUpload u;
    if (sent.size() < 19) {
        u.error = "short command";
        return u;
    }
    // The length field does not count its own two bytes, so the 19-byte command carries 17.
    if (u16(sent, 0) != 17 || sent[4] != 3) {
        u.error = "bad command frame";
        return u;
    }
    u.handle = u16(sent, 2);
    u.command = u16(sent, 5);
    u.upload_mode = u16(sent, 7);
    u.upload_bits = u32(sent, 9);
    u.download_mode = u16(sent, 13);
    u.download_bits = u32(sent, 15);
    std::string rest = sent.substr(19);
    if (u.upload_mode != 2) {
        u.payload = rest;
        u.ok = true;
        return u;
    }
    z_stream z{};
    // The client's own window bits choose the format; the cast turns a negative count, sent as
    // 0xFFFFFFF1, back into -15.
    inflateInit2(&z, static_cast<int>(u.upload_bits));
    z.next_in = reinterpret_cast<Bytef*>(&rest[0]);
    z.avail_in = static_cast<uInt>(rest.size());
    char buffer[4096];
    int rc = Z_OK;
    while (z.avail_in > 0 && rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_SYNC_FLUSH);
        u.payload.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    // Z_BUF_ERROR only means that zlib could make no progress, so an upload cut off midway still
    // yields the part decoded so far.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        u.error = "inflate failed";
        return u;
    }
    u.ok = true;
    return u;
}

std::string zlib_peer_accept(uint32_t download_bits, const std::string& download, uint16_t handle,
                             uint16_t answer) {
    std::string out;
    // Five bytes follow the length: two of handle, one of type and two of answer. The download
    // comes after the frame and is not counted.
    put16(out, 5);
    put16(out, handle);
    out += '\x03';
    put16(out, answer);
    out += download_bits ? deflate_all(download, static_cast<int>(download_bits), Z_FULL_FLUSH) : download;
    return out;
}

std::string zlib_peer_refuse(uint32_t code, const std::string& extra) {
    std::string out;
    // The 11 is handle 2, type 1, answer 2, code 4 and text length 2; a 10-byte explanation makes
    // it 21.
    put16(out, static_cast<uint16_t>(11 + extra.size()));
    put16(out, 100);
    out += '\x03';
    put16(out, 1);
    put32(out, code);
    put16(out, static_cast<uint16_t>(extra.size()));
    return out + extra;
}

std::string zlib_deflate(const std::string& data, int bits) {
    return deflate_all(data, bits, Z_FINISH);
}

ZlibLoopbackPeer::ZlibLoopbackPeer(size_t expect, std::string download)
    : expect_(expect), download_(std::move(download)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port is left at zero in the bind, so the system picks a free one and getsockname reads
    // it back. On failure port() stays 0, no thread starts and received() returns an empty string.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        // Polls in 50 ms slices so that a stop request is noticed quickly; 200 slices make the 10
        // s limit, which starts afresh for each wait.
        auto wait = [this](int fd) {
            for (int i = 0; i < 200 && !stop_.load(); ++i) {  // 10 s at most
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) return true;
            }
            return false;
        };
        if (!wait(listener_)) return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string sent;
        ZlibUpload u;
        char buffer[16384];
        bool answered = false;
        while (wait(fd)) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            sent.append(buffer, static_cast<size_t>(got));
            if (sent.size() < 19) continue;
            // Parses everything from the first byte each time, since no inflate state is kept
            // between receives. The answer goes out as soon as the command is readable, before the
            // upload is complete.
            u = zlib_peer_read(sent);
            if (!answered && u.ok) {
                std::string answer = zlib_peer_accept(u.download_bits, download_);
                send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                answered = true;
            }
            if (u.ok && u.payload.size() >= expect_) break;
        }
        received_ = u.payload;
        close(fd);
    });
}

// The thread is joined before the listener is closed, because it may still be polling that
// descriptor.
ZlibLoopbackPeer::~ZlibLoopbackPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

// Joining first makes the thread's write to received_ visible here; later calls skip the join and
// return the same text.
std::string ZlibLoopbackPeer::received() {
    if (thread_.joinable()) thread_.join();
    return received_;
}

}  // namespace testkit
