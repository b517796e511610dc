// TLS fixtures for network tests, made with libcrypto and libssl at test time:
// - TlsCertificates: a CA and certificates it issues (host names, addresses, validity shifted
//   into the past, a subject's organisation and unit), as PEM text and files;
// - TlsRelay: an in-process TLS server on 127.0.0.1 that hands each connection's plain bytes to a
//   loopback backend port (the HTTP or compression peer behind it) and back;
// - OpensslServer: `openssl s_server` started on a free loopback port, waited for until it
//   accepts, stopped by its process id.
// Every wait is bounded; the servers stop when the objects go.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace testkit {

struct TlsSubject {
    std::string common_name;
    std::vector<std::string> dns_names;  // subjectAltName entries
    std::vector<std::string> addresses;  // IP subjectAltName entries
    std::string organisation, unit;
    std::string country, state, locality, email;  // further subject fields, left out when empty
    std::string key_usage;  // an end entity's key usage names ("digitalSignature,keyCertSign"); empty: none
    long serial = 0;        // 0: the next of the CA's
    long not_before_days = -1;  // validity, in days from now
    long not_after_days = 30;
};

class TlsCertificates {
  public:
    // A fresh CA ("kx test CA") in dir; its certificate in ca_file().
    explicit TlsCertificates(const std::string& dir, const std::string& ca_name = "kx test CA");
    ~TlsCertificates();
    TlsCertificates(const TlsCertificates&) = delete;
    TlsCertificates& operator=(const TlsCertificates&) = delete;

    // Issues a certificate and key; writes <name>.crt, <name>.key and <name>.pem (both) in dir and
    // returns the .pem path. A field the certificate cannot carry throws std::runtime_error.
    std::string issue(const std::string& name, const TlsSubject& subject);
    const std::string& ca_pem() const { return ca_pem_; }
    const std::string& ca_file() const { return ca_file_; }
    std::string cert_file(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
    std::string key_file(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  private:
    std::string dir_, ca_pem_, ca_file_;
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_cert_ = nullptr;
    long serial_ = 1;
};

class TlsRelay {
  public:
    // identity: a PEM file with certificate and key. backend_port: where plain bytes go.
    // ciphersuites: the TLS 1.3 suites offered (OpenSSL's list syntax); empty: its defaults.
    TlsRelay(const std::string& identity, uint16_t backend_port, const std::string& ciphersuites = "");
    ~TlsRelay();
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;
    uint16_t port() const { return port_; }
    int handshakes() const { return handshakes_.load(); }
    int failed_handshakes() const { return failed_.load(); }
    // The server name the last client sent ("" when none).
    std::string last_server_name() const;
    // Connections the backend ends are closed without TLS's close, as a server that fails does.
    void set_abrupt_close(bool on) { abrupt_ = on; }

  private:
    void run();
    void serve(int fd);
    void* ctx_ = nullptr;
    uint16_t backend_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0}, failed_{0};
    std::atomic<bool> abrupt_{false};
    std::string sni_;
    std::thread thread_;
};

class OpensslServer {
  public:
    // Runs `openssl s_server -rev` (each line sent back reversed) with the certificate and key;
    // port() is 0 when it did not come up.
    OpensslServer(const std::string& cert_file, const std::string& key_file, const std::string& dir);
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testkit
