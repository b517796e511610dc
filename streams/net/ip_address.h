// One IPv4 or IPv6 socket address (port and address in network byte order), kept in intrusive
// lists. Texts are resolved through TcpUtil (either family).
// Thread-compatible.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "utils/containers/list_base.h"

class Socket;

class IPAddress : public c_utils_link {
  public:
    IPAddress();
    explicit IPAddress(uint32_t host_order);
    IPAddress(const IPAddress& other);
    IPAddress(const sockaddr_storage* storage, uint32_t length);
    explicit IPAddress(const char* text);
    explicit IPAddress(const Socket& socket);
    ~IPAddress() override = default;

    IPAddress& operator=(const IPAddress& other);
    IPAddress& operator=(uint32_t host_order);
    void reset(const sockaddr_storage* storage, uint32_t length);
    void reset(const char* text);

    // 0.0.0.0, or with the flag the resolution of "::" (invalid where IPv6 is missing).
    void use_INADDR_ANY(bool ipv6);
    void setPortNumber(uint16_t port);
    uint16_t getPortNumber() const;
    void setValid(bool valid);
    uint32_t getScopeId() const;
    void setScopeId(uint32_t scope);
    // 1 other, 2 reserved, 3 global unicast, 4 link-local, 5 site-local, 6 multicast,
    // 7 IPv4-mapped, 8 IPv4-compatible; 0 for IPv4 or invalid.
    int getIPv6AddressType() const;
    IPAddress getIPv4EmbeddedAddress() const;
    bool sameIPAddress(const IPAddress& other) const;
    bool is_INADDR_ANY_v4() const;
    bool is_INADDR_ANY_v6() const;
    bool isPrivateNet() const;
    bool isLoopback() const;
    // Host-order IPv4 address; -1 for IPv6 or invalid.
    operator int() const;
    bool operator==(uint32_t host_order) const;
    bool operator!=(uint32_t host_order) const { return !(*this == host_order); }
    // The address text (with ":port" when asked); with look_up, the host name found for it.
    char* toString(char* buffer, size_t size, bool with_port, bool look_up) const;
    IPAddress* clone() const;

    const sockaddr_storage* storage() const { return &storage_; }
    sockaddr_storage* storage() { return &storage_; }
    uint32_t length() const { return length_; }
    void set_length(uint32_t length) { length_ = length; }
    bool valid() const { return valid_ != 0; }
    bool ipv6() const { return ipv6_ != 0; }

  private:
    sockaddr_storage storage_;
    uint32_t length_;
    uint32_t valid_;
    uint32_t ipv6_;
};

class IPAddress_list : public c_utils_list_base {
  public:
    ~IPAddress_list() override;
    // Deletes every address.
    void clear();
    IPAddress* first_address() const { return static_cast<IPAddress*>(first()); }
    IPAddress* next_address(const IPAddress* a) const { return static_cast<IPAddress*>(next(a)); }
};
