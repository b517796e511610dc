// Network utilities shared by the socket layer: start and end of the network layer (counted),
// the machine's IPv4 and IPv6 support, its interface list, whether an address is local, address
// literals, name resolution and address texts.
// - The interface list is built on first use from "/proc/net/dev" and "/proc/net/if_inet6" and
//   always holds a loopback entry; it is kept until the last Fini.
// - Every function may run in any thread; the list, the use count and the resolver calls that
//   are not thread-safe are each serialised by a lock of their own.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "streams/net/ip_address.h"
#include "utils/containers/list_base.h"
#include "utils/os/dynlib.h"

class UTOStream;

class NetworkInterface : public c_utils_link {
  public:
    NetworkInterface();
    ~NetworkInterface() override = default;

    bool isUp() const { return (flags & 1u) != 0; }
    bool hasBroadcast() const { return (flags & 2u) != 0; }
    bool isLoopback() const { return (flags & 8u) != 0 || address.isLoopback(); }
    bool isAddressInSameSubnet(const IPAddress& other) const;
    // Sets the address and, for IPv4, the class mask and broadcast; for IPv6 the all-nodes group.
    void setIPAddress(const IPAddress& a);
    void setNetMask(const IPAddress& mask);
    void cloneTo(NetworkInterface* other) const;
    // Six "%02x" pairs joined by ":", last byte first.
    char* getMACAddress(char* buffer, size_t size) const;
    // First byte first, joined by the separator.
    char* getMACAddressInTransOrder(char* buffer, size_t size, char separator) const;
    static int getNumNICs();

    IPAddress address;
    IPAddress netmask;
    IPAddress broadcast;
    unsigned char hardware[6] = {};
    uint32_t index = 0;
    char name[256] = {};
    uint32_t flags = 0;
    uint32_t is_ipv4 = 0;
    uint32_t is_ipv6 = 0;
    uint32_t seen = 0;
};

class NetworkInterface_list : public c_utils_list_base {
  public:
    ~NetworkInterface_list() override;
    void clear();
    NetworkInterface* first_interface() const { return static_cast<NetworkInterface*>(first()); }
    NetworkInterface* next_interface(const NetworkInterface* n) const {
        return static_cast<NetworkInterface*>(next(n));
    }
};

// The layer is one process-wide load monitor: its first start probes the machine's IPv4 and IPv6
// support (a second monitor), its last end frees the interface list and forgets the probes.
class TcpUtil : public DLLLoadingMonitor {
  public:
    enum eAddressType { IPV4_ONLY = 0, IPV6_ONLY = 1, ANY_ADDRESS = 2 };

    // Counted start and end; nonzero on success (a start that failed is not counted and is tried
    // again by the next Init). A Fini without a matching Init does nothing.
    static int Init();
    static void Fini();
    static bool IsIPv4Supported();
    static bool IsIPv6Supported();

    // Built on the first call; null when it cannot be built.
    static NetworkInterface_list* GetNIList(uint32_t* count);
    static int UpdateNIList();
    static NetworkInterface* FindInterfaceByIPAddress(const IPAddress& address);
    static NetworkInterface* _find_interface_by_name(const char* name);
    static bool IsLocalIPAddress(const IPAddress& address);
    static bool IsLocalIPAddress(const sockaddr_storage* storage, uint32_t length);
    static bool IsLocalIPAddress(const char* text);

    // 1 when an address was found.
    static int Resolve(const char* text, IPAddress* out, eAddressType type);
    static int Resolve(const char* text, uint16_t port, IPAddress* out, eAddressType type);
    static int ResolveAll(const char* text, IPAddress_list* out, eAddressType type);

    static bool IsIPv4Address(const char* text, bool port_allowed);
    static bool IsIPv6Address(const char* text, bool port_allowed);
    static bool IsIPAddress(const char* text, bool port_allowed);
    static uint16_t GetPortNumber(const char* text);

    // Numeric text; an IPv6 text is put in parentheses when the port follows.
    static char* AddressToString(const sockaddr_storage* storage, uint32_t length, char* buffer, size_t size,
                                 bool with_port, bool with_scope);
    static char* AddressToString(const char* text, char* buffer, size_t size);
    static IPAddress GetLoopbackIPAddress(bool ipv6);

    static IPAddress GetSubnetMaskBasedOnClass(const IPAddress& address);
    static IPAddress GetBroadcastAddressBasedOnClass(const IPAddress& address);
    static const char* GetClass(const sockaddr_storage* storage, uint32_t length);
    static int CalcNetworkMatchScore(const IPAddress& local, const IPAddress& remote);

    // The name of an IPv4 address by reverse lookup; 1 when found.
    static int LookupHostName(const IPAddress& address, char* buffer, size_t size);
    // The name and aliases of an IPv4 address by reverse lookup: a null-terminated array of
    // library strings (FreeHostNames), or null when none is known.
    static char** _LookupHostNames(const IPAddress& address);
    static void FreeHostNames(char** names);
    // The distinct names of this machine's non-loopback interfaces (case ignored) into *names
    // (FreeHostNames; null when there are none); their count.
    static int LookupHostNames(char*** names);
    // Adds the address, or for an any-address every non-loopback interface address with its port.
    static void AddListenerClientAddrToList(IPAddress_list* list, const IPAddress& address);
    // The address text with its port; the addresses a listener on `address` serves, joined by ";".
    static void OutputAddressToUTOStream(UTOStream* out, const IPAddress& address);
    static void ListenerClientAddrToUTOStream(UTOStream* out, const IPAddress& address);

  protected:
    int _do_load() override;
    void _do_unload() override;
};
