// The TLS part of the network benchmarks' worlds, made once before any clock runs: the test crypto
// provider installed, a certificate authority with a server identity for 127.0.0.1, and a TLS relay
// in front of a plain loopback peer of the benchmark's own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "testkit/crypto_root.h"
#include "testkit/tls_peer.h"

struct BenchTlsWorld {
    BenchTlsWorld() {
        root.install_provider();
        crypto = &root.env();
        certs = std::make_unique<testkit::TlsCertificates>(root.dir().path());
        testkit::TlsSubject subject;
        subject.common_name = "localhost";
        subject.addresses = {"127.0.0.1"};
        identity = certs->issue("server", subject);
    }
    // The relay stops before the peer behind it goes.
    ~BenchTlsWorld() { relay.reset(); }
    BenchTlsWorld(const BenchTlsWorld&) = delete;
    BenchTlsWorld& operator=(const BenchTlsWorld&) = delete;

    // The relay to the plain peer listening at `backend`, offering only `suites` when given.
    void relay_to(uint16_t backend, const std::string& suites = "") {
        relay = std::make_unique<testkit::TlsRelay>(identity, backend, suites);
    }
    // The address options of our "tls" and "https" streams to the relay, the chain checked.
    std::string stream_options() const {
        return "host=127.0.0.1;port=" + std::to_string(relay->port()) +
               ";timeout=30;trusted_certificates=" + certs->ca_file();
    }

    testkit::CryptoRoot root;
    DBTYCIEnvironment* crypto = nullptr;
    std::unique_ptr<testkit::TlsCertificates> certs;
    std::string identity;
    std::unique_ptr<testkit::TlsRelay> relay;
};
