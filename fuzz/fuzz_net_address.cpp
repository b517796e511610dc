// Address texts and stream option texts: any text is a literal or not, gives a port or 0, and a
// literal resolves without a name look-up to an address whose printed text is a literal again and
// resolves to the same address; any option text makes a "tcpip" (and buffered) stack or a
// recorded error, never a crash.
//
// Input: one flag byte (bit 0: also build a stack from the text as options), then the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "streams/factory/css_factory.h"
#include "streams/net/ip_address.h"
#include "streams/net/tcp_util.h"
#include "utils/config/option_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool as_options = data[0] & 1;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* t = text.c_str();

    for (bool port : {false, true}) {
        TcpUtil::IsIPv4Address(t, port);
        TcpUtil::IsIPv6Address(t, port);
    }
    TcpUtil::GetPortNumber(t);
    // Literals only: a host name would ask the resolver.
    if (TcpUtil::IsIPAddress(t, true) && !strchr(t, '%')) {
        for (auto type : {TcpUtil::IPV4_ONLY, TcpUtil::IPV6_ONLY, TcpUtil::ANY_ADDRESS}) {
            IPAddress a;
            if (!TcpUtil::Resolve(t, &a, type)) continue;
            char out[96];
            if (!TcpUtil::AddressToString(a.storage(), a.length(), out, sizeof out, false, false))
                std::abort();
            // Printed without its port: the port is compared apart.
            IPAddress back, plain(a.storage(), a.length());
            plain.setPortNumber(0);
            if (!TcpUtil::IsIPAddress(out, false) || !TcpUtil::Resolve(out, &back, type) ||
                back.length() != plain.length() ||
                std::memcmp(back.storage(), plain.storage(), plain.length()) != 0) {
                std::fprintf(stderr, "%s printed as %s does not read back\n", t, out);
                std::abort();
            }
            TcpUtil::AddressToString(a.storage(), a.length(), out, sizeof out, true, true);
            a.getIPv6AddressType();
            a.isPrivateNet();
            TcpUtil::CalcNetworkMatchScore(a, a);
        }
    }
    char message[64];
    CSSError::CreateErrorString(message, sizeof message, static_cast<uint16_t>(size), 0, t);

    if (as_options) {
        // Memory is short beyond 64 MiB: a buffer size of the input's choosing then takes the
        // out-of-memory path instead of the fuzzer's memory limit.
        CSSCallbacks callbacks;
        callbacks.malloc_fn = [](void*, size_t n) { return n && n <= (64u << 20) ? malloc(n) : nullptr; };
        CSSError error(&callbacks);
        CSSFactory factory;
        CSSRegisterLinkedStreams(&factory);
        OptionList* options = CreateOptionList();
        if (options && options->Parse(t, true) == 0) {
            // "_logfile" would write a file of the input's choosing.
            options->Delete("_logfile");
            ClientUserStreamInstance* h = factory.CreateStream("tcpip", &error, options, &callbacks, nullptr);
            factory.DestroyStream(h);
        }
        if (options) options->Destroy();
    }
    return 0;
}
