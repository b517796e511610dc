#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "streams/net/ip_address.h"
#include "streams/net/socket.h"
#include "streams/net/tcp_util.h"
#include "testkit/watchdog.h"
#include "utils/streams/ut_stream.h"

namespace {

IPAddress v4(const char* text, uint16_t port = 0) {
    IPAddress a;
    // A text that does not resolve is reported here with its name, but the helper still returns,
    // so the calling test goes on with whatever address it got.
    EXPECT_EQ(TcpUtil::Resolve(text, port, &a, TcpUtil::IPV4_ONLY), 1) << text;
    return a;
}

// An IPv6 address built without the resolver, so that it exists where IPv6 does not.
IPAddress v6(const char* text, uint16_t port = 0, uint32_t scope = 0) {
    // The zeroed storage leaves the flow information at 0, and the family must be set by hand
    // because IPAddress derives its validity from it.
    sockaddr_storage s{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    in6->sin6_port = htons(port);
    in6->sin6_scope_id = scope;
    return IPAddress(&s, sizeof(sockaddr_in6));
}

// A TCP listener on 127.0.0.1 and a port of the system's choosing, which `bound` receives.
bool listen_on_loopback(Socket& listener, IPAddress& bound) {
    // The order matters: each step needs the one before it, and getsockname comes last because the
    // port is known only after bind. The first failure ends the chain and gives false.
    return listener.init(Socket::SOCKET_TCP, false) == 1 &&
           listener.bind(TcpUtil::GetLoopbackIPAddress(false)) == 0 && listener.listen(4) == 0 &&
           listener.getsockname(bound) == 0;
}

TEST(TcpUtil, AddressLiterals) {
    const struct {
        const char* text;
        bool port_allowed, v4, v6;
    } cases[] = {
        {"10.1.2.3", false, true, false},
        {"10.1.2.3:2439", true, true, false},
        {"10.1.2.3:2439", false, false, false},
        {"10.1.2.3:70000", true, false, false},
        {"10.1.2", false, false, false},
        {"256.1.2.3", false, false, false},
        {"1..2.3", false, false, false},
        {"1.2.3.4.5", false, false, false},
        {"::", false, false, true},
        {"::1", false, false, true},
        {"fe80::1%eth0", false, false, true},
        {"[::1]:80", true, false, true},
        {"[::1]:80", false, false, false},
        {"(::1):2439", true, false, true},
        {"[::1", true, false, false},
        {"[1:2]", false, false, false},
        {"1:2:3:4:5:6:7:8", false, false, true},
        {"1:2:3:4:5:6:7:8:9", false, false, false},
        {"1:2:3:4:5:6:7", false, false, false},
        {"1::2::3", false, false, false},
        {"12345::1", false, false, false},
        {"::ffff:10.1.2.3", false, false, true},
        {"1:2:3:4:5:6:10.1.2.3", false, false, true},
        {"::ffff:300.1.2.3", false, false, false},
        {":1:2:3:4:5:6:7", false, false, false},
        {"1:2:3:4:5:6:7:", false, false, false},
        {"fe80::1%", false, false, false},
        {"fe80::1%eth-0", false, false, false},
        {"host.example", true, false, false},
        {"", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TcpUtil::IsIPv4Address(c.text, c.port_allowed), c.v4) << c.text;
        EXPECT_EQ(TcpUtil::IsIPv6Address(c.text, c.port_allowed), c.v6) << c.text;
        EXPECT_EQ(TcpUtil::IsIPAddress(c.text, c.port_allowed), c.v4 || c.v6) << c.text;
    }
    // A missing or non-numeric port reads as 0. The colons of a bare "::1" are part of the address
    // and must not be taken for a port separator, while blanks around the separator are accepted,
    // as in "[::1] : 80".
    const struct {
        const char* text;
        uint16_t port;
    } ports[] = {{"10.1.2.3:2439", 2439}, {"[::1] : 80", 80}, {"(::1):7", 7}, {"::1", 0},
                 {"host:99", 99},         {"host", 0},        {"host:x", 0}};
    for (const auto& p : ports) EXPECT_EQ(TcpUtil::GetPortNumber(p.text), p.port) << p.text;
}

TEST(TcpUtil, ResolvingTexts) {
    IPAddress a;
    EXPECT_EQ(TcpUtil::Resolve("255.255.255.255", &a, TcpUtil::ANY_ADDRESS), 1);
    // The comparison goes through operator== on purpose of the value: converted to int, this
    // address is -1, the same as an invalid one.
    EXPECT_TRUE(a == 0xFFFFFFFFu);
    EXPECT_EQ(TcpUtil::Resolve("10.1.2.3:2439", &a, TcpUtil::ANY_ADDRESS), 1);
    EXPECT_EQ(a.getPortNumber(), 2439);
    EXPECT_TRUE(a == 0x0A010203u);
    EXPECT_EQ(TcpUtil::Resolve("10.1.2.3:99999", &a, TcpUtil::ANY_ADDRESS), 0);
    EXPECT_EQ(TcpUtil::Resolve("10.1.2.3", &a, TcpUtil::IPV6_ONLY), 0);
    // A name of 300 characters is longer than DNS permits, so it has to be refused, as the null
    // text below is, with 0.
    std::string long_name(300, 'a');
    EXPECT_EQ(TcpUtil::Resolve(long_name.c_str(), &a, TcpUtil::ANY_ADDRESS), 0);
    EXPECT_EQ(TcpUtil::Resolve(nullptr, &a, TcpUtil::ANY_ADDRESS), 0);
    IPAddress_list all;
    EXPECT_EQ(TcpUtil::ResolveAll("127.0.0.1:5", &all, TcpUtil::ANY_ADDRESS), 1);
    ASSERT_NE(all.first_address(), nullptr);
    EXPECT_EQ(all.first_address()->getPortNumber(), 5);

    IPAddress any;
    any.use_INADDR_ANY(false);
    // The port is set after use_INADDR_ANY, which overwrites the whole storage and would clear it.
    any.setPortNumber(2439);
    EXPECT_TRUE(any.is_INADDR_ANY_v4());
    EXPECT_EQ(any.length(), sizeof(sockaddr_in));
    EXPECT_EQ(any.getPortNumber(), 2439);
    IPAddress any6;
    any6.use_INADDR_ANY(true);
    // use_INADDR_ANY returns nothing, so the valid flag is the only sign of whether "::" could be
    // resolved.
    EXPECT_EQ(any6.valid(), TcpUtil::IsIPv6Supported());
    if (TcpUtil::IsIPv6Supported()) {
        EXPECT_TRUE(any6.is_INADDR_ANY_v6());
        // The number after the percent sign becomes the scope id, inside the brackets and apart
        // from the port. A scope that names no interface makes the whole text fail.
        EXPECT_EQ(TcpUtil::Resolve("[fe80::1%1]:80", &a, TcpUtil::IPV6_ONLY), 1);
        EXPECT_EQ(a.getScopeId(), 1u);
        EXPECT_EQ(a.getPortNumber(), 80);
        EXPECT_EQ(TcpUtil::Resolve("fe80::1%no_such_if", &a, TcpUtil::ANY_ADDRESS), 0);
    }
}

TEST(IPAddress, ComparisonsTypesAndClasses) {
    // Both orders are tried because sameIPAddress has to find out which side is the IPv6 one
    // before it extracts the embedded address. Ports never take part, as the pair with 80 and 81
    // shows, and two invalid addresses are not the same.
    EXPECT_TRUE(v6("::ffff:10.1.2.3").sameIPAddress(v4("10.1.2.3")));
    EXPECT_TRUE(v4("10.1.2.3").sameIPAddress(v6("::ffff:10.1.2.3")));
    EXPECT_TRUE(v4("10.1.2.3", 80).sameIPAddress(v4("10.1.2.3", 81)));
    EXPECT_FALSE(v4("10.1.2.3").sameIPAddress(v4("10.1.2.4")));
    EXPECT_TRUE(v6("fe80::1", 0, 2).sameIPAddress(v6("fe80::1", 9, 0)));  // one scope only
    EXPECT_FALSE(v6("fe80::1", 0, 2).sameIPAddress(v6("fe80::1", 0, 3)));
    EXPECT_FALSE(v6("2001:db8::1").sameIPAddress(v4("10.1.2.3")));
    EXPECT_FALSE(IPAddress().sameIPAddress(IPAddress()));

    const struct {
        const char* text;
        int type;
        bool is_private;
    } types[] = {{"::", 1, false},        {"::1", 8, false},         {"::ffff:10.0.0.1", 7, true},
                 {"::10.0.0.1", 8, true}, {"2001:db8::1", 3, false}, {"fe80::1", 4, false},
                 {"fec0::1", 5, false},   {"ff02::1", 6, false},     {"fd00::1", 2, true},
                 {"100::1", 2, false},    {"fe00::1", 2, false},     {"e000::1", 2, false},
                 {"fc00::1", 2, true},    {"fe::1", 1, false}};
    for (const auto& t : types) {
        EXPECT_EQ(v6(t.text).getIPv6AddressType(), t.type) << t.text;
        EXPECT_EQ(v6(t.text).isPrivateNet(), t.is_private) << t.text;
    }
    EXPECT_EQ(v4("10.0.0.1").getIPv6AddressType(), 0);
    for (const char* p : {"10.9.9.9", "172.16.0.1", "172.31.255.255", "192.168.1.1"})
        EXPECT_TRUE(v4(p).isPrivateNet()) << p;
    for (const char* p : {"172.32.0.1", "11.0.0.1", "192.169.0.1"}) EXPECT_FALSE(v4(p).isPrivateNet()) << p;
    EXPECT_TRUE(v4("127.0.0.1").isLoopback());
    EXPECT_TRUE(v6("::1").isLoopback());
    EXPECT_EQ(static_cast<int>(v6("::1")), -1);
    EXPECT_EQ(v6("::ffff:1.2.3.4").getIPv4EmbeddedAddress(), 0x01020304u);

    const struct {
        const char* address;
        const char* klass;
        const char* mask;
        const char* broadcast;
    } classes[] = {{"10.1.2.3", "A", "255.0.0.0", "10.255.255.255"},
                   {"172.16.1.2", "B", "255.255.0.0", "172.16.255.255"},
                   {"192.168.1.2", "C", "255.255.255.0", "192.168.1.255"},
                   {"224.0.0.1", "", "255.255.255.255", "224.0.0.1"},
                   {"0.0.0.0", "A", "255.0.0.0", "255.255.255.255"}};
    for (const auto& c : classes) {
        IPAddress a = v4(c.address);
        char text[64];
        EXPECT_STREQ(TcpUtil::GetClass(a.storage(), a.length()), c.klass) << c.address;
        IPAddress m = TcpUtil::GetSubnetMaskBasedOnClass(a);
        EXPECT_STREQ(m.toString(text, sizeof text, false, false), c.mask) << c.address;
        IPAddress b = TcpUtil::GetBroadcastAddressBasedOnClass(a);
        EXPECT_STREQ(b.toString(text, sizeof text, false, false), c.broadcast) << c.address;
    }
    char text[64];
    // IPv6 has no broadcast, so the link-local all-nodes multicast address stands in for it. The
    // scope 3 of the given address must be kept, since ff02::1 means something only on a
    // particular link.
    IPAddress all_nodes = TcpUtil::GetBroadcastAddressBasedOnClass(v6("fe80::1", 0, 3));
    EXPECT_STREQ(
        TcpUtil::AddressToString(all_nodes.storage(), all_nodes.length(), text, sizeof text, false, true),
        "ff02::1%3");
}

TEST(TcpUtil, AddressTexts) {
    char text[80];
    IPAddress a = v6("2001:db8::5", 2439);
    // With a port, the IPv6 address is put in parentheses, because its own colons would otherwise
    // run into the port separator. The last argument asks for the scope, which is printed for 4
    // but left out for 1000 below.
    EXPECT_STREQ(TcpUtil::AddressToString(a.storage(), a.length(), text, sizeof text, true, false),
                 "(2001:db8::5):2439");
    IPAddress b = v4("10.1.2.3", 80);
    EXPECT_STREQ(b.toString(text, sizeof text, true, false), "10.1.2.3:80");
    IPAddress scoped = v6("fe80::1", 0, 4);
    EXPECT_STREQ(TcpUtil::AddressToString(scoped.storage(), scoped.length(), text, sizeof text, false, false),
                 "fe80::1");
    EXPECT_STREQ(TcpUtil::AddressToString(scoped.storage(), scoped.length(), text, sizeof text, false, true),
                 "fe80::1%4");
    IPAddress far_scope = v6("fe80::1", 0, 1000);
    EXPECT_STREQ(
        TcpUtil::AddressToString(far_scope.storage(), far_scope.length(), text, sizeof text, false, true),
        "fe80::1");
    char small[4] = "xyz";
    TcpUtil::AddressToString(b.storage(), b.length(), small, sizeof small, true, false);
    EXPECT_STREQ(small, "10.");  // cut, terminated
}

TEST(TcpUtil, NetworkMatchScores) {
    const struct {
        IPAddress local, remote;
        int score;
    } cases[] = {
        {IPAddress(), v4("10.0.0.1"), 1},
        {v4("10.0.0.1"), IPAddress(), 5},
        {v4("10.0.0.1"), v4("127.0.0.1"), 0},
        {v4("10.0.0.1"), v6("fe80::1"), 0},
        {v4("10.0.0.1"), v6("2001:db8::1"), 1},
        {v4("10.0.0.1"), v4("8.8.8.8"), 3},
        {v4("8.8.4.4"), v4("10.0.0.1"), 2},
        {v4("8.8.4.4"), v4("9.9.9.9"), 4},
        {v4("10.1.2.3"), v4("10.1.2.3"), 32},
        {v4("10.1.0.0"), v4("10.1.128.0"), 16},
        {v4("10.0.0.1"), v4("192.168.0.1"), 2},
        {v6("::ffff:10.1.2.3"), v4("10.1.2.3"), 32},
        {v6("fd00:1:2:3::1"), v6("fd00:1:2:3::2"), 48},
        {v6("fd00:1:2:3::1"), v6("fd00:1:2:4::2"), 2},
    };
    int i = 0;
    for (const auto& c : cases) EXPECT_EQ(TcpUtil::CalcNetworkMatchScore(c.local, c.remote), c.score) << i++;
}

TEST(TcpUtil, InitAndFiniAreCounted) {
    // Two starts need two ends, so the list must survive the first Fini. The third Fini has no
    // start to undo and must not push the count below zero.
    EXPECT_EQ(TcpUtil::Init(), 1);
    EXPECT_EQ(TcpUtil::Init(), 1);
    uint32_t count = 0;
    ASSERT_NE(TcpUtil::GetNIList(&count), nullptr);
    EXPECT_GT(count, 0u);
    TcpUtil::Fini();
    EXPECT_NE(TcpUtil::GetNIList(&count), nullptr);  // still started, the list kept
    TcpUtil::Fini();
    TcpUtil::Fini();  // no matching Init: nothing
    EXPECT_TRUE(TcpUtil::IsIPv4Supported());
}

// Users starting and ending the layer on many threads at once: the interface list one user took
// stays whole while it holds the layer, and only the last end frees it.
TEST(TcpUtil, ConcurrentUsersShareOneStart) {
    // This outer start keeps the count at one or more while the threads run, so none of their Fini
    // calls is the last and the held pointer must stay usable.
    ASSERT_EQ(TcpUtil::Init(), 1);
    uint32_t count = 0;
    NetworkInterface_list* held = TcpUtil::GetNIList(&count);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> churning{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 6; ++t) {
        users.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                // The threads add to an atomic counter, which the main thread checks once after
                // they have all been joined.
                if (TcpUtil::Init() != 1 || !TcpUtil::IsLocalIPAddress("127.0.0.1")) ++failures;
                uint32_t n = 0;
                if (TcpUtil::GetNIList(&n) == nullptr || n == 0) ++failures;
                TcpUtil::Fini();
            }
        });
    }
    std::thread reader([&] {
        while (churning.load()) {
            uint32_t seen = 0;
            // Reading the first character of every name touches every entry, so a list that was
            // freed or rebuilt under the reader would tend to show up as a wrong count or a crash.
            for (NetworkInterface* e = held->first_interface(); e; e = held->next_interface(e))
                seen += e->name[0] != 0;
            if (seen != count) ++failures;
        }
    });
    // The users are joined before the flag is cleared, so that the reader keeps walking the list
    // for as long as starts and ends are going on.
    for (auto& u : users) u.join();
    churning = false;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(TcpUtil::GetNIList(nullptr), held);
    EXPECT_EQ(TcpUtil::UpdateNIList(), 0);  // kept: nothing changed
    TcpUtil::Fini();
    EXPECT_EQ(TcpUtil::UpdateNIList(), 1);  // the last end freed it: built anew
    // UpdateNIList built a list while nobody held the layer. This last pair takes the count up and
    // back to zero, which releases that list.
    TcpUtil::Init();
    TcpUtil::Fini();
}

TEST(TcpUtil, LocalAddresses) {
    TcpUtil::Init();
    EXPECT_TRUE(TcpUtil::IsLocalIPAddress("127.0.0.1"));
    EXPECT_TRUE(TcpUtil::IsLocalIPAddress(v4("127.0.0.1")));
    EXPECT_FALSE(TcpUtil::IsLocalIPAddress("192.0.2.77"));
    EXPECT_FALSE(TcpUtil::IsLocalIPAddress("localhost"));  // not an address literal
    EXPECT_FALSE(TcpUtil::IsLocalIPAddress(static_cast<const char*>(nullptr)));
    uint32_t count = 0;
    NetworkInterface_list* list = TcpUtil::GetNIList(&count);
    ASSERT_NE(list, nullptr);
    // Each entry of the list must be consistent with the lookups: its address counts as local and
    // its name leads back to an interface.
    for (NetworkInterface* e = list->first_interface(); e; e = list->next_interface(e)) {
        EXPECT_TRUE(TcpUtil::IsLocalIPAddress(e->address)) << e->name;
        EXPECT_EQ(TcpUtil::_find_interface_by_name(e->name) != nullptr, true) << e->name;
    }
    if (TcpUtil::IsIPv6Supported()) {
        EXPECT_TRUE(TcpUtil::IsLocalIPAddress("::1"));
    }
    EXPECT_EQ(TcpUtil::UpdateNIList(), 0);  // nothing changed
    TcpUtil::Fini();
}

// The names of an address as the resolver knows them, the first being the one a single lookup
// gives; this machine's names, each once, each the name of one of its interfaces.
TEST(TcpUtil, HostNamesOfAddressesAndOfThisMachine) {
    TcpUtil::Init();
    char single[NI_MAXHOST] = {};
    char** names = TcpUtil::_LookupHostNames(v4("127.0.0.1"));
    if (TcpUtil::LookupHostName(v4("127.0.0.1"), single, sizeof single)) {
        ASSERT_NE(names, nullptr);
        EXPECT_STREQ(names[0], single);
    }
    for (char** n = names; n && *n; ++n) EXPECT_NE(**n, '\0');
    TcpUtil::FreeHostNames(names);
    TcpUtil::FreeHostNames(nullptr);
    EXPECT_EQ(TcpUtil::_LookupHostNames(IPAddress()), nullptr);
    if (TcpUtil::IsIPv6Supported()) {
        IPAddress six;
        ASSERT_EQ(TcpUtil::Resolve("::1", &six, TcpUtil::IPV6_ONLY), 1);
        EXPECT_EQ(TcpUtil::_LookupHostNames(six), nullptr);  // reverse lookup is IPv4's
    }

    char** mine = nullptr;
    const int count = TcpUtil::LookupHostNames(&mine);
    // The array pointer is null exactly when the count is 0, so a caller may test either one.
    EXPECT_EQ(count == 0, mine == nullptr);
    std::vector<std::string> seen;
    for (int i = 0; i < count; ++i) {
        ASSERT_NE(mine[i], nullptr);
        // Host names ignore case, so two spellings that differ only in case would count as a
        // duplicate.
        for (const std::string& s : seen) EXPECT_NE(strcasecmp(s.c_str(), mine[i]), 0) << s;
        seen.push_back(mine[i]);
        // Every reported name must come from a reverse lookup of at least one interface address.
        // Loopback and IPv6 entries are passed over, and the names of each interface are freed
        // before the next one is tried.
        bool of_an_interface = false;
        uint32_t n = 0;
        NetworkInterface_list* list = TcpUtil::GetNIList(&n);
        for (NetworkInterface* e = list->first_interface(); e && !of_an_interface;
             e = list->next_interface(e)) {
            if (e->isLoopback() || e->address.ipv6()) continue;
            char** its = TcpUtil::_LookupHostNames(e->address);
            for (char** x = its; x && *x; ++x) of_an_interface = of_an_interface || strcmp(*x, mine[i]) == 0;
            TcpUtil::FreeHostNames(its);
        }
        EXPECT_TRUE(of_an_interface) << mine[i];
    }
    if (count) {
        EXPECT_EQ(mine[count], nullptr);
    }
    TcpUtil::FreeHostNames(mine);
    TcpUtil::Fini();
}

// In a network namespace of its own (a child process), with a veth pair: the interface list
// sees the new address as local and its peer's not. Skipped where namespaces are refused.
TEST(TcpUtil, InterfacesOfAFreshNamespace) {
    testkit::Watchdog dog("namespace child", std::chrono::seconds(60));
    // The work is done in a child so that the new namespace and its interfaces vanish when it
    // exits, and the test process keeps its own network. The child leaves through _exit, which
    // skips the exit handlers it inherited from the test program.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A network namespace alone needs privileges; together with a user namespace it may be
        // granted to an ordinary user. Status 77 tells the parent to skip, both here and when the
        // interface setup fails.
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
        if (system("ip link add kxv0 type veth peer name kxv1 >/dev/null 2>&1 && "
                   "ip addr add 10.213.7.1/24 dev kxv0 && ip link set kxv0 up && ip link set lo up") != 0)
            _exit(77);
        // The list may have been built before the fork, from the parent's interfaces, so it has to
        // be refreshed before the lookups.
        TcpUtil::UpdateNIList();
        int rc = 0;
        if (!TcpUtil::IsLocalIPAddress("10.213.7.1")) rc |= 1;
        if (TcpUtil::IsLocalIPAddress("10.213.7.2")) rc |= 2;
        NetworkInterface* e = TcpUtil::_find_interface_by_name("kxv0");
        if (!e || !e->isUp() || !e->hasBroadcast() || !e->isAddressInSameSubnet(IPAddress(0x0AD507FEu)))
            rc |= 4;
        if (e && e->isAddressInSameSubnet(IPAddress(0x0AD50801u))) rc |= 8;
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "network namespaces are refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Sockets ----------------------------------------------------------------------------------------

TEST(Socket, ListenAcceptSendReceiveOnLoopback) {
    testkit::Watchdog dog("socket loopback");
    Socket listener;
    ASSERT_EQ(listener.init(Socket::SOCKET_TCP, false), 1);
    EXPECT_EQ(listener.type(), Socket::SOCKET_TCP);
    int on = 1;
    EXPECT_EQ(listener.setsockopt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    IPAddress local = TcpUtil::GetLoopbackIPAddress(false);
    ASSERT_EQ(listener.bind(local), 0);
    ASSERT_EQ(listener.listen(4), 0);
    IPAddress bound;
    ASSERT_EQ(listener.getsockname(bound), 0);
    EXPECT_STREQ(listener.get_class(), "A");

    Socket client;
    ASSERT_EQ(client.init(Socket::SOCKET_TCP, false), 1);
    // Connecting before accept works on a single thread because the kernel finishes the handshake
    // and queues the connection in the listener's backlog.
    ASSERT_EQ(client.connect(bound), 0);
    EXPECT_EQ(client.set_Nagle_algorithm(true), 0);
    IPAddress peer;
    Socket served;
    ASSERT_EQ(listener.accept(peer, served), 0);
    EXPECT_TRUE(peer.valid());
    EXPECT_TRUE(peer.isLoopback());
    EXPECT_FALSE(served.closed());

    std::string big(1 << 20, 'q');
    // One mebibyte can exceed what the socket buffers hold, so send may block until somebody
    // reads. Without this second thread the test could wait on itself for good. The loop gathers
    // partial reads and stops early on an error or the end of the stream.
    std::thread reader([&] {
        std::string got;
        char buffer[65536];
        while (got.size() < big.size()) {
            int n = served.recv(buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(got.size(), big.size());
    });
    EXPECT_EQ(client.send(big.data(), big.size()), static_cast<int>(big.size()));
    reader.join();

    // Shut the sending side: the peer reads the end of the stream.
    EXPECT_EQ(client.shutdown(Socket::SHUTDOWN_SEND), 0);
    char c;
    EXPECT_EQ(served.recv(&c, 1), 0);
    EXPECT_EQ(client.close(), 0);
    EXPECT_EQ(client.close(), 0);  // once only
    EXPECT_TRUE(client.closed());
    served.close();

    listener.close();
    Socket untouched;
    // Accepting on a closed listener fails and must leave the target socket without a descriptor.
    EXPECT_EQ(listener.accept(peer, untouched), -1);
    EXPECT_EQ(untouched.descriptor(), -1);
    EXPECT_TRUE(untouched.closed());
}

TEST(Socket, InitForms) {
    Socket s;
    // 9 is no socket type, so init reports 0 and opens nothing. The same object is then closed and
    // initialised again with other types, which shows that it can be reused.
    EXPECT_EQ(s.init(static_cast<Socket::a_socket_type>(9), false), 0);
    EXPECT_EQ(s.descriptor(), -1);
    EXPECT_EQ(s.init(Socket::SOCKET_TCP, true), TcpUtil::IsIPv6Supported() ? 1 : 0);
    s.close();
    ASSERT_EQ(s.init(Socket::SOCKET_UDP, false), 1);
    EXPECT_EQ(s.type(), Socket::SOCKET_UDP);
    Socket copy;
    copy = s;
    // Assignment makes both objects refer to one socket, and shared() and operator== are expected
    // to show it.
    EXPECT_TRUE(copy.shared());
    EXPECT_TRUE(copy == s);
    EXPECT_EQ(s.set_blocking_state(false), 0);
    EXPECT_FALSE(s.blocking());
    EXPECT_EQ(s.allow_broadcast(), 0);
    s.close();
    Socket local;
    ASSERT_EQ(local.init(Socket::SOCKET_LOCAL, false), 1);
    EXPECT_EQ(local.type(), Socket::SOCKET_LOCAL);
    local.close();
    EXPECT_EQ(local.connect(IPAddress()), -1);  // an invalid address
}

TEST(Socket, ADatagramReceiveEndsWhenAnotherThreadCloses) {
    testkit::Watchdog dog("datagram close");
    Socket s;
    ASSERT_EQ(s.init(Socket::SOCKET_UDP, false), 1);
    IPAddress local = TcpUtil::GetLoopbackIPAddress(false);
    ASSERT_EQ(s.bind(local), 0);
    std::thread closer([&] {
        // The pause gives the main thread time to block in recv. The shutdown comes before close
        // because on Linux closing a descriptor does not by itself wake a thread already waiting
        // on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s.shutdown(Socket::SHUTDOWN_BOTH);
        s.close();
    });
    char buffer[16];
    IPAddress from;
    EXPECT_EQ(s.recv(buffer, sizeof buffer, from), -1);
    closer.join();
}

TEST(TimedSocket, TimeLimitsAndSavedErrors) {
    testkit::Watchdog dog("timed socket");
    Socket listener;
    IPAddress bound;
    ASSERT_TRUE(listen_on_loopback(listener, bound));

    TimedSocket client(300);
    ASSERT_EQ(client.init(Socket::SOCKET_TCP, false), 1);
    EXPECT_FALSE(client.blocking());
    // The call reports success yet the descriptor remains non-blocking, because a blocking one
    // could hold a call past the time limit.
    EXPECT_EQ(client.set_blocking_state(true), 0);
    EXPECT_FALSE(client.blocking());  // stays non-blocking
    ASSERT_EQ(client.connect(bound), 0);
    IPAddress peer;
    Socket served;
    ASSERT_EQ(listener.accept(peer, served), 0);

    char c = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.recv(&c, 1), -1);  // the peer is silent
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(client.timed_out());
    // Reading the last error also clears it, so a second call no longer gives ETIMEDOUT. The
    // timed_out() flag is separate and is cleared by the next successful receive.
    EXPECT_EQ(client.getLastError().error, ETIMEDOUT);
    EXPECT_NE(client.getLastError().error, ETIMEDOUT);  // given once

    EXPECT_EQ(served.send("z", 1), 1);
    EXPECT_EQ(client.recv(&c, 1), 1);
    EXPECT_FALSE(client.timed_out());
    EXPECT_EQ(c, 'z');
    client.close();
    served.close();
    listener.close();

    // A refused connect saves the refusal.
    TimedSocket refused(2000);
    ASSERT_EQ(refused.init(Socket::SOCKET_TCP, false), 1);
    IPAddress closed = TcpUtil::GetLoopbackIPAddress(false);
    // With nobody listening on that port any more, the kernel refuses at once, so the saved error
    // is ECONNREFUSED and not a timeout.
    closed.setPortNumber(bound.getPortNumber());  // the listener is gone
    EXPECT_EQ(refused.connect(closed), -1);
    EXPECT_EQ(refused.getLastError().error, ECONNREFUSED);
    refused.close();
}

// Collects everything written to the stream in text. It appends, since one output may arrive in
// several pieces, and returns n to say that all bytes were taken.
class StringSink : public UTOStream {
  public:
    uint64_t do_put(const unsigned char* bytes, uint64_t n) override {
        text.append(reinterpret_cast<const char*>(bytes), n);
        return n;
    }
    std::string text;
};

TEST(TcpUtil, AddressesAListenerServes) {
    IPAddress one = v4("10.1.2.3", 2439);
    IPAddress_list list;
    TcpUtil::AddListenerClientAddrToList(&list, one);
    ASSERT_NE(list.first_address(), nullptr);
    EXPECT_TRUE(list.first_address()->sameIPAddress(one));
    EXPECT_EQ(list.next_address(list.first_address()), nullptr);

    StringSink out;
    TcpUtil::OutputAddressToUTOStream(&out, one);
    EXPECT_EQ(out.text, "10.1.2.3:2439");
    StringSink listed;
    TcpUtil::ListenerClientAddrToUTOStream(&listed, one);
    EXPECT_EQ(listed.text, "10.1.2.3:2439");

    // An any-address stands for every interface address that is not a loopback one.
    IPAddress any;
    any.use_INADDR_ANY(false);
    any.setPortNumber(7);
    IPAddress_list all;
    TcpUtil::AddListenerClientAddrToList(&all, any);
    // On a machine with only a loopback interface the list may be empty and the loop checks
    // nothing. Otherwise each entry must carry the listener's port 7 and not the 0 an interface
    // address would have.
    for (IPAddress* a = all.first_address(); a; a = all.next_address(a)) {
        EXPECT_FALSE(a->isLoopback());
        EXPECT_FALSE(a->ipv6());
        EXPECT_EQ(a->getPortNumber(), 7);
        EXPECT_TRUE(TcpUtil::IsLocalIPAddress(*a));
    }
}

TEST(SelectList, ReadyNotReadyAndErrors) {
    testkit::Watchdog dog("select list");
    Socket listener;
    IPAddress bound;
    ASSERT_TRUE(listen_on_loopback(listener, bound));
    Socket client, served;
    ASSERT_EQ(client.init(Socket::SOCKET_TCP, false), 1);
    ASSERT_EQ(client.connect(bound), 0);
    IPAddress peer;
    ASSERT_EQ(listener.accept(peer, served), 0);

    // The counters are static so that the lambdas can use them without a capture and still convert
    // to plain function pointers. They are reset because statics keep their values if the test is
    // repeated in one process.
    static int idle_calls, not_ready_calls;
    idle_calls = not_ready_calls = 0;
    auto idle = [](void*) { return ++idle_calls < 2 ? 1 : 0; };
    auto not_ready = [](Socket*, void*) { ++not_ready_calls; };
    {
        SelectList list;
        list.addReadSocket(&served);   // nothing to read yet
        list.addWriteSocket(&client);  // room to write
        // Only the client is ready, since its send buffer has room, so the result is 1 and the
        // not-ready routine is called once, for served. The idle routine is not needed here, which
        // the total of 2 further down confirms.
        EXPECT_EQ(list.select_us(2000000, idle, nullptr, not_ready, nullptr), 1);
        EXPECT_EQ(not_ready_calls, 1);
        EXPECT_EQ(list.removeWriteSocket(client.descriptor()), &client);
        EXPECT_EQ(list.removeWriteSocket(client.descriptor()), nullptr);
        // Nothing ready: the idle routine ends the wait after its second call.
        EXPECT_EQ(list.select_us(-1, idle, nullptr), 0);
        EXPECT_EQ(idle_calls, 2);
        // The byte makes served readable, and as the only socket left in the list it gives the
        // result 1.
        EXPECT_EQ(client.send("r", 1), 1);
        EXPECT_EQ(list.select_us(2000000), 1);
    }
    {
        // A descriptor no process can hold is an error condition.
        Socket stale;
        stale.init(1 << 20, Socket::SOCKET_TCP, false);
        SelectList list;
        list.addReadSocket(&stale);
        // The bad descriptor does not count as ready. Its socket is moved from the read list to
        // the error list, where the caller can find it.
        EXPECT_EQ(list.select_us(100000), 0);
        EXPECT_EQ(list.error_list().first_socket(), &stale);
        EXPECT_TRUE(list.read_list().empty());
    }
    UdpSocket udp;
    EXPECT_EQ(udp.get_max_msg_size(), -1);
    client.close();
    served.close();
    listener.close();
}

}  // namespace
