/*
 * Holds one IPv4 or IPv6 socket address in a sockaddr_storage and answers questions about it, such
 * as its class, its scope and whether it is private or loopback. The other constructors delegate
 * to the default one, which leaves the object invalid, and then assign or reset. The family in
 * storage_ decides the valid_ and ipv6_ flags, and the queries test those flags before they cast
 * the storage. An IPv6 address that carries an IPv4 one is judged by that inner address in
 * isPrivateNet and sameIPAddress.
 */
#include "streams/net/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "streams/net/socket.h"
#include "streams/net/tcp_util.h"

namespace {

const unsigned char* v6_bytes(const sockaddr_storage& s) {
    return reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr.s6_addr;
}

}  // namespace

IPAddress::IPAddress() : storage_{}, length_(sizeof(sockaddr_storage)), valid_(0), ipv6_(0) {}

IPAddress::IPAddress(uint32_t host_order) : IPAddress() {
    *this = host_order;
}

IPAddress::IPAddress(const IPAddress& other) : IPAddress() {
    *this = other;
}

IPAddress::IPAddress(const sockaddr_storage* storage, uint32_t length) : IPAddress() {
    reset(storage, length);
}

IPAddress::IPAddress(const char* text) : IPAddress() {
    reset(text);
}

IPAddress::IPAddress(const Socket& socket) : IPAddress() {
    // n starts as the full capacity, as getsockname needs, and comes back as the real length.
    // Without a descriptor, or on failure, reset is not reached and the address stays invalid.
    socklen_t n = sizeof storage_;
    if (socket.descriptor() >= 0 &&
        ::getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&storage_), &n) == 0)
        reset(&storage_, n);
}

// Copies the address fields only. The c_utils_link base is left alone, so assigning to an address
// does not change its place in a list.
IPAddress& IPAddress::operator=(const IPAddress& other) {
    if (this == &other) return *this;
    storage_ = other.storage_;
    length_ = other.length_;
    valid_ = other.valid_;
    ipv6_ = other.ipv6_;
    return *this;
}

IPAddress& IPAddress::operator=(uint32_t host_order) {
    storage_ = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage_);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(host_order);
    length_ = sizeof(sockaddr_in);
    valid_ = 1;
    ipv6_ = 0;
    return *this;
}

void IPAddress::reset(const sockaddr_storage* storage, uint32_t length) {
    if (!storage || length > sizeof storage_) {
        *this = IPAddress();
        return;
    }
    // The source may be storage_ itself, as in the socket constructor, and memcpy must not
    // overlap. The bytes therefore pass through a zeroed local, which also clears everything
    // beyond length.
    sockaddr_storage copy{};
    memcpy(&copy, storage, length);
    storage_ = copy;
    length_ = length;
    int family = storage_.ss_family;
    valid_ = family == AF_INET || family == AF_INET6;
    ipv6_ = family == AF_INET6;
}

void IPAddress::reset(const char* text) {
    *this = IPAddress();
    if (text) TcpUtil::Resolve(text, this, TcpUtil::ANY_ADDRESS);
}

void IPAddress::use_INADDR_ANY(bool ipv6) {
    if (ipv6) {
        *this = IPAddress();
        TcpUtil::Resolve("::", this, TcpUtil::IPV6_ONLY);
        return;
    }
    *this = 0u;
}

void IPAddress::setPortNumber(uint16_t port) {
    // sin_port and sin6_port lie at the same offset, so one cast serves both families.
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
}

uint16_t IPAddress::getPortNumber() const {
    return valid_ ? ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port) : 0;
}

void IPAddress::setValid(bool valid) {
    valid_ = valid;
    if (valid) ipv6_ = storage_.ss_family == AF_INET6;
}

uint32_t IPAddress::getScopeId() const {
    return valid_ && ipv6_ ? reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id : 0;
}

void IPAddress::setScopeId(uint32_t scope) {
    if (ipv6_) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_scope_id = scope;
}

int IPAddress::getIPv6AddressType() const {
    if (!valid_ || !ipv6_) return 0;
    const unsigned char* b = v6_bytes(storage_);
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
    if (zero10 && b[10] == 0xFF && b[11] == 0xFF) return 7;
    if (zero10 && b[10] == 0 && b[11] == 0) {
        if (b[12] | b[13] | b[14] | b[15]) return 8;
        return 1;  // the unspecified address
    }
    unsigned c = b[0];
    if (c == 0xFF) return 6;
    if (c == 0xFE && (b[1] & 0xC0) == 0x80) return 4;
    if (c == 0xFE && (b[1] & 0xC0) == 0xC0) return 5;
    if (c >= 0x20 && c <= 0x3F) return 3;
    if (c == 0x01 || (c >= 0x06 && c <= 0x1F) || (c >= 0x40 && c <= 0xFD) || (c == 0xFE && b[1] < 0x80))
        return 2;
    return 1;
}

// Builds an IPv4 address from the last four bytes for types 7 and 8. For other types the result is
// invalid, though its family and length are already those of IPv4. The port is not carried over.
IPAddress IPAddress::getIPv4EmbeddedAddress() const {
    IPAddress result;
    int type = getIPv6AddressType();
    if (type != 7 && type != 8) {
        auto* in = reinterpret_cast<sockaddr_in*>(&result.storage_);
        in->sin_family = AF_INET;
        result.length_ = sizeof(sockaddr_in);
        return result;
    }
    const unsigned char* b = v6_bytes(storage_);
    result = (static_cast<uint32_t>(b[12]) << 24) | (static_cast<uint32_t>(b[13]) << 16) |
             (static_cast<uint32_t>(b[14]) << 8) | b[15];
    return result;
}

bool IPAddress::sameIPAddress(const IPAddress& other) const {
    if (!valid_ || !other.valid_) return false;
    if (storage_.ss_family == other.storage_.ss_family) {
        sockaddr_storage a = storage_, b = other.storage_;
        if (a.ss_family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            auto* b6 = reinterpret_cast<sockaddr_in6*>(&b);
            a6->sin6_port = b6->sin6_port = 0;
            a6->sin6_flowinfo = b6->sin6_flowinfo = 0;
            // A scope on one side only does not tell them apart.
            if (!(a6->sin6_scope_id && b6->sin6_scope_id)) a6->sin6_scope_id = b6->sin6_scope_id = 0;
            return memcmp(&a6->sin6_addr, &b6->sin6_addr, 16) == 0 && a6->sin6_scope_id == b6->sin6_scope_id;
        }
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        auto* b4 = reinterpret_cast<sockaddr_in*>(&b);
        return a4->sin_addr.s_addr == b4->sin_addr.s_addr;
    }
    // Mixed families match only through an embedded IPv4 address. The recursive call then compares
    // two IPv4 addresses and goes no deeper.
    const IPAddress& v6 = ipv6_ ? *this : other;
    const IPAddress& v4 = ipv6_ ? other : *this;
    int type = v6.getIPv6AddressType();
    if (type != 7 && type != 8) return false;
    return v6.getIPv4EmbeddedAddress().sameIPAddress(v4);
}

bool IPAddress::is_INADDR_ANY_v4() const {
    return valid_ && !ipv6_ && reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr == 0;
}

bool IPAddress::is_INADDR_ANY_v6() const {
    if (!valid_ || !ipv6_) return false;
    const unsigned char* b = v6_bytes(storage_);
    for (int i = 0; i < 16; ++i)
        if (b[i]) return false;
    return true;
}

bool IPAddress::isPrivateNet() const {
    if (!valid_) return false;
    if (ipv6_) {
        int type = getIPv6AddressType();
        if (type == 7 || type == 8) return getIPv4EmbeddedAddress().isPrivateNet();
        return (v6_bytes(storage_)[0] & 0xFE) == 0xFC;
    }
    uint32_t a = static_cast<uint32_t>(static_cast<int>(*this));
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

bool IPAddress::isLoopback() const {
    if (!valid_) return false;
    if (!ipv6_) return *this == 0x7F000001u;
    const unsigned char* b = v6_bytes(storage_);
    for (int i = 0; i < 15; ++i)
        if (b[i]) return false;
    return b[15] == 1;
}

IPAddress::operator int() const {
    if (!valid_ || ipv6_) return -1;
    return static_cast<int>(ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr));
}

bool IPAddress::operator==(uint32_t host_order) const {
    if (!valid_ || ipv6_) return false;
    return ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr) == host_order;
}

char* IPAddress::toString(char* buffer, size_t size, bool with_port, bool look_up) const {
    if (!buffer || size == 0) return buffer;
    buffer[0] = '\0';
    if (look_up && TcpUtil::LookupHostName(*this, buffer, size)) {
        if (with_port) {
            size_t used = strlen(buffer);
            snprintf(buffer + used, size - used, ":%u", getPortNumber());
        }
        return buffer;
    }
    return TcpUtil::AddressToString(&storage_, length_, buffer, size, with_port, false);
}

IPAddress* IPAddress::clone() const {
    IPAddress* copy = new IPAddress();
    if (copy) *copy = *this;
    return copy;
}

IPAddress_list::~IPAddress_list() {
    clear();
}

// The loop relies on a deleted link leaving the list, so that first() moves on. Each entry must be
// an IPAddress made with new.
void IPAddress_list::clear() {
    while (c_utils_link* link = first()) delete static_cast<IPAddress*>(link);
}
