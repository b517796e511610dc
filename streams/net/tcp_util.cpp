/*
 * Answers questions about IP addresses: which families the machine supports, which interfaces it
 * has, how text becomes an address and back, and how close two addresses are. Init starts the
 * module and with it the family probe; Fini throws away the interface list and the probe's answer.
 * The list is built from /proc and ioctl at the first request, shared by later callers and
 * refreshed in place by UpdateNIList. Resolving sorts text into IPv4 literal, IPv6 literal or host
 * name before it parses or looks anything up. Code that walks the list fetches it first and locks
 * g_list_lock afterwards, because GetNIList takes that same lock itself.
 */
#include "streams/net/tcp_util.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/os/posix_io.h"
#include "utils/streams/ut_stream.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_mutex.h"

namespace {

// Static locks: they exist before the first Init and after the last Fini, so a late caller
// never meets a destroyed one.
pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
// Serializes the lookups that go through getnameinfo, gethostbyaddr and the IPv4 getaddrinfo call;
// gethostbyaddr in particular returns static storage that another call would overwrite.
pthread_mutex_t g_resolver_lock = PTHREAD_MUTEX_INITIALIZER;

// Owned here and guarded, with its count, by g_list_lock. Callers receive pointers into it, so an
// entry may be deleted only by UpdateNIList or _do_unload.
NetworkInterface_list* g_list = nullptr;
uint32_t g_list_count = 0;

// Longest host text do_resolve accepts, without the terminating zero; its buffer is one byte
// larger.
constexpr size_t kMaxHost = 271;

// Tries a family by opening a TCP socket and closing it at once; nothing is bound or connected. On
// failure errno is saved before another call can change it, and on success *error is left as it
// was.
bool probe_family(int family, int* error) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    close(fd);
    return true;
}

// The machine's IPv4 and IPv6 support: probed by the first start (a machine with neither cannot
// start), kept until the last end. A question asked outside a start probes once and keeps the
// answer until an end.
class NetInterface : public DLLLoadingMonitor {
  public:
    bool supported(int family) {
        UTMutexGuard guard(mutex_);
        probe();
        // A family other than AF_INET6 gets the IPv4 answer.
        return family == AF_INET6 ? ipv6_ : ipv4_;
    }

  protected:
    int _do_load() override {
        probe();
        // Zero, meaning the start failed, comes back only when both probes failed; one working
        // family is enough.
        return ipv4_ || ipv6_ ? 1 : 0;
    }
    // Dropping the flag is enough: probe() overwrites both answers before they are read again.
    void _clear() override { probed_ = false; }

  private:
    // Under the monitor's mutex.
    void probe() {
        if (probed_) return;
        ipv4_ = probe_family(AF_INET, &ipv4_error_);
        ipv6_ = probe_family(AF_INET6, &ipv6_error_);
        probed_ = true;
    }

    bool probed_ = false;
    bool ipv4_ = false;
    bool ipv6_ = false;
    int ipv4_error_ = 0;
    int ipv6_error_ = 0;
};

// Made when the library is loaded, released when it is unloaded.
NetInterface NI;
// Defined after NI, so it is constructed after NI and destroyed before it; its load and unload
// steps call NI.
TcpUtil g_tcp_util;

// Reads a whole string of decimal digits up to 65535. Empty text, a sign, a space or trailing
// characters make it fail, and *port is then untouched. do_resolve also uses it for numeric zone
// indexes.
bool parse_port(const char* p, uint32_t* port) {
    if (!*p) return false;
    uint32_t value = 0;
    for (; *p; ++p) {
        if (!ascii::is_digit(*p)) return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        // Tested after each digit, so value is at most 65535 before the next multiplication and
        // cannot overflow however long the text is.
        if (value > 65535) return false;
    }
    *port = value;
    return true;
}

// Builds an IPv4 address from a number in host order, so 0x7F000001 is 127.0.0.1.
IPAddress v4(uint32_t host_order) {
    return IPAddress(host_order);
}

uint32_t v4_value(const IPAddress& a) {
    return static_cast<uint32_t>(static_cast<int>(a));
}

// Fills request with the interface's name and flags. The name stays in the structure, which lets
// build_list reuse it for the address, netmask and broadcast queries that follow.
bool read_flags(int fd, const char* name, ifreq* request) {
    memset(request, 0, sizeof *request);
    // A cut name could name another interface: one that does not fit is no interface of ours.
    const size_t length = strlen(name);
    // A name of exactly the field's size is refused too, since the zeroed field must keep a
    // terminating zero.
    if (length >= sizeof request->ifr_name) return false;
    memcpy(request->ifr_name, name, length);
    return ioctl(fd, SIOCGIFFLAGS, request) == 0;
}

// Copies the short sockaddr of an ifreq into zeroed full-size storage, which is the form IPAddress
// takes. It is meant for IPv4 answers, hence the sockaddr_in length.
IPAddress from_sockaddr(const sockaddr& s) {
    sockaddr_storage storage{};
    memcpy(&storage, &s, sizeof s);
    return IPAddress(&storage, sizeof(sockaddr_in));
}

// Makes a new list, one entry per address, and passes ownership to the caller. It runs with
// g_list_lock held, so nothing called from here may go through GetNIList: the lock is not
// recursive. IsIPv6Supported and Resolve are fine because they don't touch the list.
NetworkInterface_list* build_list(uint32_t* count) {
    auto* list = new NetworkInterface_list();
    if (!list) return nullptr;
    uint32_t n = 0;
    // This socket carries no traffic; the interface ioctls just need a descriptor to work on.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FILE* dev = _posix_fopen("/proc/net/dev", "r");
    char line[512];
    while (dev && fd >= 0 && fgets(line, sizeof line, dev)) {
        char* colon = strchr(line, ':');
        // The table's two heading lines have no colon and drop out here. In "  eth0: 1234 ..." the
        // text before the colon is the padded name.
        if (!colon) continue;
        *colon = '\0';
        char* name = line;
        while (*name == ' ' || *name == '\t') ++name;
        if (!*name || strlen(name) >= IFNAMSIZ) continue;
        ifreq request;
        if (!read_flags(fd, name, &request)) continue;
        // ifr_flags is a signed short: going through uint16_t keeps a set top bit from spreading
        // into the upper half. The value must be saved now, because the next ioctl writes its
        // answer into the same union.
        uint32_t flags = static_cast<uint16_t>(request.ifr_flags);
        // An interface without an IPv4 address is left out here; its IPv6 addresses can still come
        // from the second table.
        if (ioctl(fd, SIOCGIFADDR, &request) != 0) continue;
        auto* entry = new NetworkInterface();
        if (!entry) break;
        memcpy(entry->name, name, strlen(name) + 1);  // shorter than IFNAMSIZ
        entry->flags = flags;
        entry->is_ipv4 = 1;
        entry->setIPAddress(from_sockaddr(request.ifr_addr));
        entry->index = if_nametoindex(name);
        // Must follow setIPAddress, which sets a netmask guessed from the address class. The
        // kernel's mask replaces that guess, and if the query fails the guess stays.
        if (ioctl(fd, SIOCGIFNETMASK, &request) == 0) entry->setNetMask(from_sockaddr(request.ifr_netmask));
        if ((flags & IFF_BROADCAST) && ioctl(fd, SIOCGIFBRDADDR, &request) == 0)
            entry->broadcast = from_sockaddr(request.ifr_broadaddr);
        else
            entry->broadcast = v4(v4_value(entry->address) | ~v4_value(entry->netmask));
        list->append(entry);
        ++n;
    }
    if (dev) _posix_fclose(dev);
    if (fd >= 0) close(fd);

    if (TcpUtil::IsIPv6Supported()) {
        FILE* f = _posix_fopen("/proc/net/if_inet6", "r");
        char g[8][5], name[32];
        unsigned index, prefix, scope, flags;
        while (f && fgets(line, sizeof line, f)) {
            // The address is 32 hex digits without colons, so eight %4s fields cut it into groups,
            // and "fe80" followed by zeros becomes "fe80:0000:...". Thirteen conversions are eight
            // groups, four hex numbers and the name; a line that yields fewer is skipped.
            if (sscanf(line, "%4s%4s%4s%4s%4s%4s%4s%4s %02x %02x %02x %02x %31s", g[0], g[1], g[2], g[3],
                       g[4], g[5], g[6], g[7], &index, &prefix, &scope, &flags, name) != 13)
                continue;
            char text[48];
            snprintf(text, sizeof text, "%s:%s:%s:%s:%s:%s:%s:%s", g[0], g[1], g[2], g[3], g[4], g[5], g[6],
                     g[7]);
            sockaddr_storage storage{};
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            if (inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) continue;
            // A link-local address means nothing without its interface, so the index is stored as
            // the scope.
            in6->sin6_scope_id = index;
            auto* entry = new NetworkInterface();
            if (!entry) break;
            snprintf(entry->name, sizeof entry->name, "%s", name);
            entry->flags = flags;
            entry->index = index;
            entry->is_ipv6 = 1;
            entry->setIPAddress(IPAddress(&storage, sizeof(sockaddr_in6)));
            list->append(entry);
            ++n;
        }
        if (f) _posix_fclose(f);
    }

    bool has_loopback = false;
    for (NetworkInterface* e = list->first_interface(); e; e = list->next_interface(e))
        has_loopback = has_loopback || e->isLoopback();
    if (!has_loopback) {
        auto* lo = new NetworkInterface();
        if (lo) {
            snprintf(lo->name, sizeof lo->name, "lo0");
            lo->is_ipv4 = 1;
            lo->flags = IFF_UP | IFF_LOOPBACK;
            lo->address = v4(0x7F000001u);
            lo->netmask = v4(0xFF000000u);
            lo->broadcast = v4(0x7FFFFFFFu);
            list->append(lo);
            ++n;
        }
        if (TcpUtil::IsIPv6Supported()) {
            auto* lo6 = new NetworkInterface();
            if (lo6) {
                snprintf(lo6->name, sizeof lo6->name, "lo0");
                lo6->is_ipv6 = 1;
                lo6->flags = IFF_UP | IFF_LOOPBACK;
                IPAddress one;
                TcpUtil::Resolve("::1", &one, TcpUtil::IPV6_ONLY);
                lo6->setIPAddress(one);
                list->append(lo6);
                ++n;
            }
        }
    }
    *count = n;
    return list;
}

// The IPv6 literal's host part: the text without its brackets; the port text after them, if any.
bool split_v6(const char* text, char* host, size_t size, const char** port) {
    *port = nullptr;
    size_t j = 0;
    const char* p = text;
    // Round and square brackets are both accepted, but the closing one must match.
    // "(fe80::1%eth0):80" gives host "fe80::1%eth0" and a port pointer to "80" inside the original
    // text, so text must outlive *port.
    if (*p == '(' || *p == '[') {
        char close = *p == '(' ? ')' : ']';
        const char* end = strchr(p, close);
        if (!end) return false;
        size_t n = static_cast<size_t>(end - p - 1);
        // Leaves room for the terminating zero; a host that does not fit is refused, not cut.
        if (n >= size) return false;
        memcpy(host, p + 1, n);
        host[n] = '\0';
        const char* rest = end + 1;
        while (*rest == ' ') ++rest;
        if (*rest == ':') *port = rest + 1;
        return true;
    }
    // Without brackets the colons all belong to the address, so no port is looked for. The final
    // test fails if the copy stopped before the end of the text.
    for (; *p && j + 1 < size; ++p) host[j++] = *p;
    host[j] = '\0';
    return *p == '\0';
}

// Resolves text into out (the first address) or into list (all of them).
int do_resolve(const char* text, TcpUtil::eAddressType type, IPAddress* out, IPAddress_list* list) {
    if (!text) return 0;
    char host[kMaxHost + 1];
    const char* port_text = nullptr;
    bool v4_literal = TcpUtil::IsIPv4Address(text, true);
    bool v6_literal = !v4_literal && TcpUtil::IsIPv6Address(text, true);
    // A literal of a family the machine lacks is refused before any lookup.
    if (v4_literal && !TcpUtil::IsIPv4Supported()) return 0;
    if (v6_literal && !TcpUtil::IsIPv6Supported()) return 0;
    if (v6_literal) {
        if (!split_v6(text, host, sizeof host, &port_text)) return 0;
    } else {
        // For a name or IPv4 literal the first colon starts the port: "host:8080" splits into
        // "host" and port 8080. "host:" fails, since parse_port rejects empty text.
        const char* colon = strchr(text, ':');
        size_t n = colon ? static_cast<size_t>(colon - text) : strlen(text);
        if (n > kMaxHost) return 0;
        memcpy(host, text, n);
        host[n] = '\0';
        if (colon) port_text = colon + 1;
    }
    uint32_t port = 0;
    if (port_text && !parse_port(port_text, &port)) return 0;

    int found = 0;
    // Shared last step of the branches below: copies the raw address into full-size storage, adds
    // port and scope, and delivers it to list or out.
    auto take = [&](const sockaddr* a, socklen_t n, uint32_t scope) {
        sockaddr_storage storage{};
        memcpy(&storage, a, n);
        IPAddress address(&storage, n);
        address.setPortNumber(static_cast<uint16_t>(port));
        if (address.ipv6() && scope) address.setScopeId(scope);
        if (list) {
            IPAddress* copy = address.clone();
            if (copy) list->append(copy);
        } else if (out) {
            *out = address;
        }
        ++found;
    };

    // The limited broadcast address is built by hand and skips the resolver.
    if (strcmp(host, "255.255.255.255") == 0) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = INADDR_BROADCAST;
        take(reinterpret_cast<sockaddr*>(&b), sizeof b, 0);
        return 1;
    }

    // Main path when IPv6 works: one lookup covers both families and the requested type filters
    // the results. If it finds nothing, the IPv4 code below gets a try, except for IPV6_ONLY.
    if (TcpUtil::IsIPv6Supported()) {
        uint32_t scope = 0;
        char* zone = strchr(host, '%');
        if (zone) {
            *zone++ = '\0';
            // The zone is cut off before the lookup and returns as a scope on the IPv6 results. It
            // may be an interface name, as in "fe80::1%eth0", or an index, as in "fe80::1%2";
            // if_indextoname then confirms that the index exists.
            scope = if_nametoindex(zone);
            if (!scope) {
                uint32_t number = 0;
                char name[IF_NAMESIZE];
                if (!parse_port(zone, &number) || !if_indextoname(number, name)) return 0;
                scope = number;
            }
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo from returning the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // Literals need no name service, and this flag keeps getaddrinfo from asking one.
        if (v4_literal || v6_literal) hints.ai_flags = AI_NUMERICHOST;
        addrinfo* results = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &results) == 0) {
            for (addrinfo* a = results; a; a = a->ai_next) {
                if (a->ai_family == AF_INET && type == TcpUtil::IPV6_ONLY) continue;
                if (a->ai_family == AF_INET6 && type == TcpUtil::IPV4_ONLY) continue;
                if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
                take(a->ai_addr, a->ai_addrlen, a->ai_family == AF_INET6 ? scope : 0);
                // For a single result the loop must stop here, or later addresses would overwrite
                // the first.
                if (!list) break;
            }
            freeaddrinfo(results);
        }
        if (found) return 1;
        if (type == TcpUtil::IPV6_ONLY) return 0;
    }
    if (v6_literal) return 0;
    if (v4_literal) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return 0;
        take(reinterpret_cast<sockaddr*>(&a), sizeof a, 0);
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    {
        // The lock covers just the lookup; results belongs to this call and is walked after
        // release.
        UTMutexGuard guard(&g_resolver_lock);
        if (getaddrinfo(host, nullptr, &hints, &results) != 0) results = nullptr;
    }
    for (addrinfo* a = results; a; a = a->ai_next) {
        take(a->ai_addr, a->ai_addrlen, 0);
        if (!list) break;
    }
    if (results) freeaddrinfo(results);
    return found ? 1 : 0;
}

// Checks the range [p, end), which need not end in a zero, so IsIPv6Address can use it on a dotted
// tail. Four numbers up to 255 are needed, separated by three dots.
bool is_v4_text(const char* p, const char* end, bool port_allowed) {
    int dots = 0;
    bool digits = false;
    uint32_t value = 0;
    for (; p < end; ++p) {
        if (ascii::is_digit(*p)) {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            // Tested per digit, which also keeps value from overflowing on long digit runs.
            if (value > 255) return false;
            digits = true;
        } else if (*p == '.') {
            // A dot must follow a digit, so ".1.2.3" and "1..2.3" fail here.
            if (!digits) return false;
            ++dots;
            value = 0;
            digits = false;
        } else if (*p == ':' && port_allowed) {
            uint32_t port;
            char tail[8];
            size_t n = static_cast<size_t>(end - p - 1);
            // The port is copied to get a terminated string for parse_port; it must have one to
            // seven characters.
            if (n == 0 || n >= sizeof tail) return false;
            memcpy(tail, p + 1, n);
            tail[n] = '\0';
            if (!parse_port(tail, &port)) return false;
            break;
        } else {
            return false;
        }
    }
    // digits still describes the last number, also after leaving through the port branch, so
    // "1.2.3." and "1.2.3:80" are both refused.
    return dots == 3 && digits;
}

}  // namespace

// ---- NetworkInterface ------------------------------------------------------------------------------

NetworkInterface::NetworkInterface() = default;

bool NetworkInterface::isAddressInSameSubnet(const IPAddress& other) const {
    if (address.ipv6() || other.ipv6() || !address.valid() || !other.valid() || !netmask.valid())
        return false;
    uint32_t mask = v4_value(netmask);
    return (v4_value(address) & mask) == (v4_value(other) & mask);
}

// Setting the address also resets netmask and broadcast, so a real netmask has to be set
// afterwards. IPv4 gets values by address class. IPv6 gets an empty netmask and the all-nodes
// multicast address, or the address itself for loopback.
void NetworkInterface::setIPAddress(const IPAddress& a) {
    address = a;
    if (a.ipv6()) {
        netmask = IPAddress();
        broadcast = TcpUtil::GetBroadcastAddressBasedOnClass(a);
        if (a.isLoopback()) broadcast = a;
    } else {
        netmask = TcpUtil::GetSubnetMaskBasedOnClass(a);
        broadcast = TcpUtil::GetBroadcastAddressBasedOnClass(a);
    }
}

// Leaves broadcast alone; a caller that changes the mask has to set a matching broadcast itself.
void NetworkInterface::setNetMask(const IPAddress& mask) {
    netmask = mask;
}

// Copies the data but not the list links, so the target stays in whatever list it is in. A new
// data field must be added here by hand.
void NetworkInterface::cloneTo(NetworkInterface* other) const {
    other->address = address;
    other->netmask = netmask;
    other->broadcast = broadcast;
    memcpy(other->hardware, hardware, sizeof hardware);
    other->index = index;
    memcpy(other->name, name, sizeof name);
    other->flags = flags;
    other->is_ipv4 = is_ipv4;
    other->is_ipv6 = is_ipv6;
    other->seen = seen;
}

// Prints the hardware bytes from last to first, while getMACAddressInTransOrder prints them first
// to last with a chosen separator. The full text needs 18 bytes with its zero; a smaller buffer
// gets a cut string.
char* NetworkInterface::getMACAddress(char* buffer, size_t size) const {
    snprintf(buffer, size, "%02x:%02x:%02x:%02x:%02x:%02x", hardware[5], hardware[4], hardware[3],
             hardware[2], hardware[1], hardware[0]);
    return buffer;
}

char* NetworkInterface::getMACAddressInTransOrder(char* buffer, size_t size, char s) const {
    snprintf(buffer, size, "%02x%c%02x%c%02x%c%02x%c%02x%c%02x", hardware[0], s, hardware[1], s, hardware[2],
             s, hardware[3], s, hardware[4], s, hardware[5]);
    return buffer;
}

// Counts table lines without building or locking the list: devices in the first file, IPv6
// addresses in the second. Two devices with one IPv6 address each give 4, and a device without an
// IPv4 address still counts, so the number can differ from GetNIList's.
int NetworkInterface::getNumNICs() {
    int n = 0;
    char line[512];
    if (FILE* f = _posix_fopen("/proc/net/dev", "r")) {
        while (fgets(line, sizeof line, f))
            if (strchr(line, ':')) ++n;
        _posix_fclose(f);
    }
    if (FILE* f = _posix_fopen("/proc/net/if_inet6", "r")) {
        while (fgets(line, sizeof line, f)) ++n;
        _posix_fclose(f);
    }
    return n;
}

NetworkInterface_list::~NetworkInterface_list() {
    clear();
}

// Ends only because deleting an entry takes it off the list, which makes first() move on. The list
// owns its entries, and each must be a NetworkInterface allocated with new.
void NetworkInterface_list::clear() {
    while (c_utils_link* link = first()) delete static_cast<NetworkInterface*>(link);
}

// ---- TcpUtil ---------------------------------------------------------------------------------------

int TcpUtil::Init() {
    return g_tcp_util.init();
}

void TcpUtil::Fini() {
    g_tcp_util.fini();
}

int TcpUtil::_do_load() {
    return NI.init();
}

void TcpUtil::_do_unload() {
    NetworkInterface_list* old = nullptr;
    {
        UTMutexGuard list_guard(&g_list_lock);
        // The list is detached under the lock and deleted after release, so a concurrent GetNIList
        // sees either the old list or none. Pointers handed out earlier end here.
        old = g_list;
        g_list = nullptr;
        g_list_count = 0;
    }
    delete old;
    NI.fini();
}

bool TcpUtil::IsIPv4Supported() {
    return NI.supported(AF_INET);
}

bool TcpUtil::IsIPv6Supported() {
    return NI.supported(AF_INET6);
}

// Builds the list on the first call and returns the same one until _do_unload. The caller must not
// delete it. count may be null.
NetworkInterface_list* TcpUtil::GetNIList(uint32_t* count) {
    UTMutexGuard guard(&g_list_lock);
    if (!g_list) g_list = build_list(&g_list_count);
    if (count) *count = g_list ? g_list_count : 0;
    return g_list;
}

// Rereads the interfaces and merges them into the shared list instead of replacing it, so entries
// that still exist keep their memory address. Returns 1 if something was added or removed, or if
// there was no list before, and 0 if nothing changed.
int TcpUtil::UpdateNIList() {
    UTMutexGuard guard(&g_list_lock);
    if (!g_list) {
        g_list = build_list(&g_list_count);
        return 1;
    }
    uint32_t count = 0;
    NetworkInterface_list* fresh = build_list(&count);
    if (!fresh) return 1;
    bool changed = false;
    // seen marks what this pass has confirmed: cleared here, set on a match or addition, and used
    // by the last loop to find entries that are gone.
    for (NetworkInterface* e = g_list->first_interface(); e; e = g_list->next_interface(e)) e->seen = 0;
    while (NetworkInterface* n = fresh->first_interface()) {
        NetworkInterface* match = nullptr;
        for (NetworkInterface* e = g_list->first_interface(); e && !match; e = g_list->next_interface(e))
            if (!e->seen && e->address.sameIPAddress(n->address)) match = e;
        // Must come off the fresh list before it is deleted or appended to the other; it is also
        // what moves the loop on to the next entry.
        n->unlink();
        if (match) {
            match->seen = 1;
            delete n;
        } else {
            n->seen = 1;
            g_list->append(n);
            changed = true;
        }
    }
    // Empty by now, so only the container itself goes.
    delete fresh;
    uint32_t kept = 0;
    for (NetworkInterface* e = g_list->first_interface(); e;) {
        // Fetched first, because e may be deleted below.
        NetworkInterface* next = g_list->next_interface(e);
        if (!e->seen) {
            delete e;
            changed = true;
        } else {
            ++kept;
        }
        e = next;
    }
    g_list_count = kept;
    return changed ? 1 : 0;
}

NetworkInterface* TcpUtil::FindInterfaceByIPAddress(const IPAddress& address) {
    // GetNIList locks and releases g_list_lock inside, so the guard has to come after it; the
    // other way round this thread would wait for itself.
    NetworkInterface_list* list = GetNIList(nullptr);
    if (!list) return nullptr;
    UTMutexGuard guard(&g_list_lock);
    for (NetworkInterface* e = list->first_interface(); e; e = list->next_interface(e))
        if (e->address.sameIPAddress(address)) return e;
    return nullptr;
}

NetworkInterface* TcpUtil::_find_interface_by_name(const char* name) {
    NetworkInterface_list* list = GetNIList(nullptr);
    if (!list || !name) return nullptr;
    UTMutexGuard guard(&g_list_lock);
    for (NetworkInterface* e = list->first_interface(); e; e = list->next_interface(e))
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

bool TcpUtil::IsLocalIPAddress(const IPAddress& address) {
    return FindInterfaceByIPAddress(address) != nullptr;
}

bool TcpUtil::IsLocalIPAddress(const sockaddr_storage* storage, uint32_t length) {
    return IsLocalIPAddress(IPAddress(storage, length));
}

// Takes bare literals only: a host name, or an address with a port, is false without any lookup.
// The loopback addresses are recognized by their text, without consulting the interface list.
bool TcpUtil::IsLocalIPAddress(const char* text) {
    if (!text || !IsIPAddress(text, false)) return false;
    IPAddress address;
    if (!Resolve(text, &address, ANY_ADDRESS)) return false;
    char numeric[64];
    AddressToString(address.storage(), address.length(), numeric, sizeof numeric, false, false);
    if (strcmp(numeric, "127.0.0.1") == 0 || strcmp(numeric, "::1") == 0 ||
        strcmp(numeric, "::ffff:127.0.0.1") == 0)
        return true;
    return IsLocalIPAddress(address);
}

int TcpUtil::Resolve(const char* text, IPAddress* out, eAddressType type) {
    return do_resolve(text, type, out, nullptr);
}

int TcpUtil::Resolve(const char* text, uint16_t port, IPAddress* out, eAddressType type) {
    if (!do_resolve(text, type, out, nullptr)) return 0;
    out->setPortNumber(port);
    return 1;
}

int TcpUtil::ResolveAll(const char* text, IPAddress_list* out, eAddressType type) {
    return do_resolve(text, type, nullptr, out);
}

bool TcpUtil::IsIPv4Address(const char* text, bool port_allowed) {
    return text && is_v4_text(text, text + strlen(text), port_allowed);
}

// Checks the shape of an IPv6 literal by counting colons and "::" pairs. A port is accepted only
// after a closing bracket, because in a bare address it would look like one more group.
bool TcpUtil::IsIPv6Address(const char* text, bool port_allowed) {
    if (!text || !strchr(text, ':')) return false;
    const char* begin = text;
    const char* end = text + strlen(text);
    if (*text == '(' || *text == '[') {
        char close = *text == '(' ? ')' : ']';
        const char* c = strchr(text, close);
        if (!c) return false;
        const char* rest = c + 1;
        if (*rest) {
            uint32_t port;
            if (!port_allowed || *rest != ':' || !parse_port(rest + 1, &port)) return false;
        }
        begin = text + 1;
        end = c;
        int colons = 0;
        for (const char* p = begin; p < end; ++p) colons += *p == ':';
        if (colons < 2) return false;
    }
    int colons = 0, doubles = 0, group = 0;
    bool ends_v4 = false;
    for (const char* p = begin; p < end; ++p) {
        char ch = *p;
        if (ch == ':') {
            // The first colon of "::" counts the pair, and the second passes because its
            // predecessor is a colon. ":::" counts two pairs and is refused at the end.
            if (p + 1 < end && p[1] == ':') {
                ++doubles;
            } else if (p == begin || (p[-1] != ':' && p + 1 == end)) {
                return false;  // a single colon at either end
            }
            ++colons;
            group = 0;
        } else if (ascii::is_xdigit(ch) && !ends_v4) {
            if (++group > 4) {
                // Possibly the start of a dotted tail: let the dot decide.
                const char* dot = p;
                while (dot < end && *dot != '.' && *dot != '%') ++dot;
                if (dot == end || *dot != '.') return false;
            }
        } else if (ch == '.') {
            // A dotted IPv4 address ends the text: from the last colon to the zone or end.
            const char* start = p;
            while (start > begin && start[-1] != ':') --start;
            const char* stop = p;
            while (stop < end && *stop != '%') ++stop;
            if (!is_v4_text(start, stop, false)) return false;
            ends_v4 = true;
            // The loop's increment then lands on the zone's percent sign or on the end.
            p = stop - 1;
        } else if (ch == '%') {
            if (p + 1 >= end) return false;
            for (const char* z = p + 1; z < end; ++z)
                if (!ascii::is_alnum(*z)) return false;
            break;
        } else {
            return false;
        }
    }
    if (colons > 7 || doubles > 1) return false;
    // Eight full groups have seven colons, or six when the last two are written as dotted IPv4.
    // Fewer are valid only with one "::": "fe80::1" has two colons and one pair and passes, while
    // "1:2:3" has no pair and fails.
    return colons == 7 || doubles == 1 || (ends_v4 && colons == 6);
}

bool TcpUtil::IsIPAddress(const char* text, bool port_allowed) {
    return IsIPv4Address(text, port_allowed) || IsIPv6Address(text, port_allowed);
}

// Returns 0 both for a missing port and for an invalid one. "(::1):80" and "host:80" give 80;
// "host:70000" gives 0.
uint16_t TcpUtil::GetPortNumber(const char* text) {
    if (!text) return 0;
    const char* p = nullptr;
    if (*text == '(' || *text == '[') {
        const char* c = strchr(text, *text == '(' ? ')' : ']');
        if (!c) return 0;
        p = c + 1;
        while (*p == ' ') ++p;
        if (*p != ':') return 0;
        ++p;
    } else {
        // In a bare IPv6 literal no colon can be told apart as the port's, so it has none.
        if (IsIPv6Address(text, false)) return 0;
        p = strchr(text, ':');
        if (!p) return 0;
        ++p;
    }
    while (*p == ' ') ++p;
    uint32_t port = 0;
    return parse_port(p, &port) ? static_cast<uint16_t>(port) : 0;
}

char* TcpUtil::AddressToString(const sockaddr_storage* storage, uint32_t length, char* buffer, size_t size,
                               bool with_port, bool with_scope) {
    if (!buffer || size == 0) return buffer;
    // Emptied first, so the early returns below leave an empty string.
    buffer[0] = '\0';
    if (!storage) return buffer;
    char text[INET6_ADDRSTRLEN + 16] = "";
    uint16_t port = 0;
    bool v6 = storage->ss_family == AF_INET6;
    if (v6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(storage);
        port = ntohs(in6->sin6_port);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) &&
            getnameinfo(reinterpret_cast<const sockaddr*>(storage), length, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            return buffer;
        char* zone = strchr(text, '%');
        if (zone && !with_scope) *zone = '\0';
        // Adds the scope as a number, like "fe80::1%2", within 1 to 999 and only if the text has
        // no zone yet.
        if (!zone && with_scope && in6->sin6_scope_id >= 1 && in6->sin6_scope_id <= 999) {
            size_t used = strlen(text);
            snprintf(text + used, sizeof text - used, "%%%u", in6->sin6_scope_id);
        }
    } else if (storage->ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(storage);
        port = ntohs(in->sin_port);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return buffer;
    } else {
        return buffer;
    }
    // IPv6 goes in parentheses to keep the port's colon apart, as in "(::1):80", a form that
    // do_resolve and GetPortNumber read back.
    if (with_port)
        snprintf(buffer, size, v6 ? "(%s):%u" : "%s:%u", text, port);
    else
        snprintf(buffer, size, "%s", text);
    return buffer;
}

char* TcpUtil::AddressToString(const char* text, char* buffer, size_t size) {
    if (buffer && size) buffer[0] = '\0';
    IPAddress address;
    if (!Resolve(text, &address, ANY_ADDRESS)) return buffer;
    return AddressToString(address.storage(), address.length(), buffer, size, false, false);
}

IPAddress TcpUtil::GetLoopbackIPAddress(bool ipv6) {
    IPAddress address;
    if (ipv6 && IsIPv6Supported() && Resolve("::1", &address, IPV6_ONLY)) return address;
    return v4(0x7F000001u);
}

IPAddress TcpUtil::GetSubnetMaskBasedOnClass(const IPAddress& address) {
    if (!address.valid() || address.ipv6()) return v4(0xFFFFFFFFu);
    uint32_t a = v4_value(address);
    if ((a & 0x80000000u) == 0) return v4(0xFF000000u);
    if ((a & 0xC0000000u) == 0x80000000u) return v4(0xFFFF0000u);
    if ((a & 0xE0000000u) == 0xC0000000u) return v4(0xFFFFFF00u);
    return v4(0xFFFFFFFFu);
}

IPAddress TcpUtil::GetBroadcastAddressBasedOnClass(const IPAddress& address) {
    if (address.ipv6()) {
        IPAddress all;
        sockaddr_storage storage{};
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        // IPv6 has no broadcast; the link-local all-nodes group stands in for it and keeps the
        // address's scope, which selects the link.
        inet_pton(AF_INET6, "ff02::1", &in6->sin6_addr);
        in6->sin6_scope_id = address.getScopeId();
        all.reset(&storage, sizeof(sockaddr_in6));
        return all;
    }
    uint32_t a = v4_value(address);
    if (a == 0) return v4(0xFFFFFFFFu);
    return v4(a | ~v4_value(GetSubnetMaskBasedOnClass(address)));
}

const char* TcpUtil::GetClass(const sockaddr_storage* storage, uint32_t length) {
    IPAddress address(storage, length);
    if (!address.valid() || address.ipv6()) return "";
    uint32_t a = v4_value(address);
    if ((a & 0x80000000u) == 0) return "A";
    if ((a & 0xC0000000u) == 0x80000000u) return "B";
    if ((a & 0xE0000000u) == 0xC0000000u) return "C";
    return "";
}

// Rates how well a local address suits a remote one. Fixed results run from 0 to 5; two private
// IPv4 addresses with the same first byte score their number of shared leading bits, which is at
// least 8 and so beats them.
int TcpUtil::CalcNetworkMatchScore(const IPAddress& local_in, const IPAddress& remote) {
    if (!local_in.valid()) return 1;
    if (!remote.valid()) return 5;
    if (remote.isLoopback()) return 0;
    if (remote.ipv6()) {
        const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(remote.storage())->sin6_addr.s6_addr;
        if (b[0] == 0xFE && b[1] == 0x80) return 0;
    }
    IPAddress local = local_in;
    int type = local.getIPv6AddressType();
    // These two types are judged by the IPv4 address inside them, so they can be compared with an
    // IPv4 remote.
    if (type == 7 || type == 8) local = local.getIPv4EmbeddedAddress();
    if (local.ipv6() != remote.ipv6()) return 1;
    bool lp = local.isPrivateNet(), rp = remote.isPrivateNet();
    // One side private and the other not: 2 if the remote is the private one, 3 if the local is.
    if (lp != rp) return rp ? 2 : 3;
    if (!lp) return 4;
    if (local.ipv6()) {
        const unsigned char* l = reinterpret_cast<const sockaddr_in6*>(local.storage())->sin6_addr.s6_addr;
        const unsigned char* r = reinterpret_cast<const sockaddr_in6*>(remote.storage())->sin6_addr.s6_addr;
        // Two unique local addresses (first seven bits as in fc00::/7) with the same first 64 bits
        // score 48; other private IPv6 pairs score 2.
        return (l[0] & 0xFE) == 0xFC && memcmp(l, r, 8) == 0 ? 48 : 2;
    }
    uint32_t l = v4_value(local), r = v4_value(remote);
    if ((l >> 24) != (r >> 24)) return 2;
    uint32_t diff = l ^ r;
    return diff == 0 ? 32 : __builtin_clz(diff);
}

int TcpUtil::LookupHostName(const IPAddress& address, char* buffer, size_t size) {
    if (!buffer || size == 0 || !address.valid() || address.ipv6()) return 0;
    char host[NI_MAXHOST];
    UTMutexGuard guard(&g_resolver_lock);
    // NI_NAMEREQD makes an address without a name fail instead of returning its digits as a name.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(address.storage()), sizeof(sockaddr_in), host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return 0;
    snprintf(buffer, size, "%s", host);
    return 1;
}

namespace {
// Appends a copy of the name unless the list holds it already (case ignored); false without memory.
bool add_name(std::vector<char*>* names, const char* name) {
    if (!name || !name[0]) return true;
    for (const char* n : *names)
        if (ascii::compare_nocase(n, name) == 0) return true;
    char* copy = ut_strdup(name);
    if (!copy) return false;
    names->push_back(copy);
    return true;
}

// Takes over the strings whatever happens: they move into the returned array or are freed on
// failure, so the caller must not free them again. An empty list gives null, and the array ends
// with a null pointer for FreeHostNames.
char** to_array(std::vector<char*>* names) {
    if (names->empty()) return nullptr;
    auto** out = static_cast<char**>(ut_alloc((names->size() + 1) * sizeof(char*)));
    if (!out) {
        for (char* n : *names) ut_free(n);
        return nullptr;
    }
    std::copy(names->begin(), names->end(), out);
    out[names->size()] = nullptr;
    return out;
}
}  // namespace

// Returns the official name and the aliases of an IPv4 address without duplicates, or null if
// there are none. The caller releases the result with FreeHostNames.
char** TcpUtil::_LookupHostNames(const IPAddress& address) {
    if (!address.valid() || address.ipv6()) return nullptr;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.storage());
    std::vector<char*> names;
    bool ok = true;
    {
        // The resolver's answer lives in its static storage: copied before the lock is let go.
        UTMutexGuard guard(&g_resolver_lock);
        const hostent* h = gethostbyaddr(&in->sin_addr, sizeof in->sin_addr, AF_INET);
        if (h) {
            ok = add_name(&names, h->h_name);
            for (char** alias = h->h_aliases; ok && alias && *alias; ++alias) ok = add_name(&names, *alias);
        }
    }
    if (!ok) {
        for (char* n : names) ut_free(n);
        return nullptr;
    }
    return to_array(&names);
}

void TcpUtil::FreeHostNames(char** names) {
    if (!names) return;
    for (char** n = names; *n; ++n) ut_free(*n);
    ut_free(names);
}

// Collects the names of the machine's non-loopback IPv4 addresses into one array and returns their
// number. On 0, *out is null; otherwise the caller releases it with FreeHostNames.
int TcpUtil::LookupHostNames(char*** out) {
    if (!out) return 0;
    *out = nullptr;
    NetworkInterface_list* interfaces = GetNIList(nullptr);
    if (!interfaces) return 0;
    std::vector<IPAddress> addresses;
    {
        // Addresses are copied out so the list lock is released before the name lookups, which can
        // be slow and would block other users of the list.
        UTMutexGuard guard(&g_list_lock);
        for (NetworkInterface* e = interfaces->first_interface(); e; e = interfaces->next_interface(e))
            if (!e->isLoopback() && !e->address.ipv6()) addresses.push_back(e->address);
    }
    std::vector<char*> names;
    bool ok = true;
    for (const IPAddress& a : addresses) {
        char** found = _LookupHostNames(a);
        for (char** n = found; ok && n && *n; ++n) ok = add_name(&names, *n);
        // Freed on each round, also after a failure: add_name stored its own copies.
        FreeHostNames(found);
    }
    if (!ok) {
        for (char* n : names) ut_free(n);
        return 0;
    }
    const int count = static_cast<int>(names.size());
    *out = to_array(&names);
    return *out ? count : 0;
}

// Turns a listening address into addresses a client can connect to. A specific address is appended
// as it is; a wildcard becomes the non-loopback interface addresses, each with the listener's
// port.
void TcpUtil::AddListenerClientAddrToList(IPAddress_list* list, const IPAddress& address) {
    if (!list) return;
    if (!address.is_INADDR_ANY_v4() && !address.is_INADDR_ANY_v6()) {
        if (IPAddress* copy = address.clone()) list->append(copy);
        return;
    }
    NetworkInterface_list* interfaces = GetNIList(nullptr);
    if (!interfaces) return;
    UTMutexGuard guard(&g_list_lock);
    for (NetworkInterface* e = interfaces->first_interface(); e; e = interfaces->next_interface(e)) {
        if (e->isLoopback()) continue;
        // The IPv4 wildcard skips IPv6 addresses, while the IPv6 wildcard takes both families.
        if (address.is_INADDR_ANY_v4() && e->address.ipv6()) continue;
        if (IPAddress* copy = e->address.clone()) {
            copy->setPortNumber(address.getPortNumber());
            list->append(copy);
        }
    }
}

void TcpUtil::OutputAddressToUTOStream(UTOStream* out, const IPAddress& address) {
    char text[96];
    AddressToString(address.storage(), address.length(), text, sizeof text, true, false);
    if (out) out->put_all(text, strlen(text));
}

void TcpUtil::ListenerClientAddrToUTOStream(UTOStream* out, const IPAddress& address) {
    IPAddress_list list;
    AddListenerClientAddrToList(&list, address);
    for (IPAddress* a = list.first_address(); a; a = list.next_address(a)) {
        if (a != list.first_address() && out) out->put_all(";", 1);
        OutputAddressToUTOStream(out, *a);
    }
}
