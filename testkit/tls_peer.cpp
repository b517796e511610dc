/*
 * Makes certificates and runs TLS servers for network tests. TlsCertificates creates a self-signed
 * CA and signs end entity certificates with it, writing PEM files that the two servers load.
 * TlsRelay accepts on one thread and gives each connection a worker, which does the handshake and
 * then copies bytes between the client and a backend port. OpensslServer runs the openssl program
 * as a child process instead. Both servers report port 0 when they fail to start, so check port()
 * before connecting.
 */
#include "testkit/tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace testkit {
namespace {

// The memory returned by BIO_get_mem_data belongs to the BIO, so the text is copied out before the
// BIO is freed.
std::string pem_of_cert(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

// No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
std::string pem_of_key(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* new_key() {
    return EVP_EC_gen("P-256");
}

// The context supplies the certificates that some values are computed from: "hash" for the subject
// key identifier is taken from cert's public key, which must therefore be set already.
// X509_add_ext stores a copy, so ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Fills and signs cert. A null issuer makes it self-signed: cert stands in as its own signer and
// key signs it. The order matters, because the issuer name is copied from the signer's subject,
// and for a self-signed certificate that subject must be complete by then.
void fill_cert(X509* cert, EVP_PKEY* key, const TlsSubject& subject, long serial, X509* issuer,
               EVP_PKEY* issuer_key, bool ca) {
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Offsets are seconds from now: -30 days becomes -2592000.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert), subject.not_before_days * 86400L) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), subject.not_after_days * 86400L))
        throw std::runtime_error("validity");
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    auto add = [&](const char* field, const std::string& value) {
        if (value.empty()) return;
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            // OpenSSL's error queue belongs to the thread, and an entry left there could confuse a
            // later SSL call.
            ERR_clear_error();
            throw std::runtime_error(std::string("subject field ") + field);
        }
    };
    add("C", subject.country);
    add("ST", subject.state);
    add("L", subject.locality);
    add("O", subject.organisation);
    add("OU", subject.unit);
    add("CN", subject.common_name);
    add("emailAddress", subject.email);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string san;
        for (const auto& d : subject.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
        for (const auto& a : subject.addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
        if (!san.empty()) add_ext(cert, signer, NID_subject_alt_name, san);
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
        if (!subject.key_usage.empty()) add_ext(cert, signer, NID_key_usage, subject.key_usage);
    }
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
}

// Returns a certificate the caller frees; when filling it throws, it is freed here and the
// exception goes on.
X509* new_cert(EVP_PKEY* key, const TlsSubject& subject, long serial, X509* issuer, EVP_PKEY* issuer_key,
               bool ca) {
    X509* cert = X509_new();
    try {
        fill_cert(cert, key, subject, serial, issuer, issuer_key, ca);
    } catch (...) {
        X509_free(cert);
        throw;
    }
    return cert;
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. Returns
// -1 on failure, leaving *port untouched.
int listen_any(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Bounded waits, and no delay of small segments (TLS records in flight would wait for acknowledgements).
void set_timeouts(int fd, int seconds) {
    timeval t{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// send may take only part of the data, so the loop advances by what was taken. MSG_NOSIGNAL turns
// a closed peer into an error instead of SIGPIPE, and a send that times out also ends in false.
bool send_all(int fd, const char* data, size_t n) {
    while (n) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// ---- Certificates --------------------------------------------------------------------------------

TlsCertificates::TlsCertificates(const std::string& dir, const std::string& ca_name) : dir_(dir) {
    ca_key_ = new_key();
    TlsSubject subject;
    subject.common_name = ca_name;
    subject.not_before_days = -30;
    subject.not_after_days = 365;
    ca_cert_ = new_cert(ca_key_, subject, serial_++, nullptr, nullptr, true);
    ca_pem_ = pem_of_cert(ca_cert_);
    ca_file_ = dir_ + "/ca.crt";
    write_text(ca_file_, ca_pem_);
}

TlsCertificates::~TlsCertificates() {
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
}

std::string TlsCertificates::issue(const std::string& name, const TlsSubject& subject) {
    EVP_PKEY* key = new_key();
    X509* cert;
    try {
        // A serial given in the subject is used as it is and does not advance the counter.
        cert = new_cert(key, subject, subject.serial ? subject.serial : serial_++, ca_cert_, ca_key_, false);
    } catch (...) {
        EVP_PKEY_free(key);
        throw;
    }
    std::string cert_pem = pem_of_cert(cert), key_pem = pem_of_key(key);
    write_text(cert_file(name), cert_pem);
    write_text(key_file(name), key_pem);
    std::string pem = dir_ + "/" + name + ".pem";
    // The combined file suits TlsRelay, which loads its certificate and its key from one path.
    write_text(pem, cert_pem + key_pem);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// ---- Relay ------------------------------------------------------------------------------------------

namespace {
// Runs on a worker thread during the handshake, hence the lock, which last_server_name takes too.
// A client that sends no name resets the stored one to "".
int sni_callback(SSL* ssl, int*, void* arg) {
    auto* out = static_cast<std::pair<std::mutex*, std::string*>*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> guard(*out->first);
    *out->second = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
}
std::mutex g_sni_mutex;
}  // namespace

TlsRelay::TlsRelay(const std::string& identity, uint16_t backend_port, const std::string& ciphersuites)
    : backend_(backend_port) {
    // OpenSSL writes to its sockets with write(): a client gone must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    // On failure the object stays inert: ctx_ is null, port_ is 0 and no thread runs, all of which
    // the destructor accepts.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || (!ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, ciphersuites.c_str()) != 1) ||
        SSL_CTX_use_certificate_chain_file(ctx, identity.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, identity.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    // OpenSSL keeps only the address of this pair, so it has to outlive the constructor.
    static std::pair<std::mutex*, std::string*> sni_slot;
    sni_slot = {&g_sni_mutex, &sni_};
    SSL_CTX_set_tlsext_servername_callback(ctx, sni_callback);
    SSL_CTX_set_tlsext_servername_arg(ctx, &sni_slot);
    ctx_ = ctx;
    listener_ = listen_any(&port_);
    // The thread starts last, when the context, listener and port it may use are all set.
    if (listener_ >= 0) thread_ = std::thread([this] { run(); });
}

// run() joins its workers before it returns, so after this join nothing uses the listener or the
// context and both can be released. The join can take as long as a worker's blocked socket call,
// which set_timeouts limits.
TlsRelay::~TlsRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsRelay::last_server_name() const {
    std::lock_guard<std::mutex> guard(g_sni_mutex);
    return sni_;
}

void TlsRelay::run() {
    std::vector<std::thread> workers;
    while (!stop_) {
        // The wait is cut into 100 ms pieces so that stop_ is noticed without a new connection.
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections of the past are over by the time many more come (a handshake benchmark).
        if (workers.size() >= 64) {
            for (auto& w : workers) w.join();
            workers.clear();
        }
        workers.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& w : workers) w.join();
}

// Owns fd and closes it on both ways out. A handshake is counted before the backend is contacted,
// so it counts even when the backend refuses; the loop is then skipped and the TLS connection
// closed.
void TlsRelay::serve(int fd) {
    set_timeouts(fd, 10);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        ++failed_;
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        return;
    }
    ++handshakes_;
    int back = connect_loopback(backend_);
    if (back >= 0) set_timeouts(back, 10);
    char buffer[16384];
    auto idle_since = std::chrono::steady_clock::now();
    while (back >= 0 && !stop_ && std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(20)) {
        pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
        // Bytes already decrypted inside ssl do not make the socket readable, so poll must not be
        // waited on while some are pending. When it is skipped, revents stay 0 and only the
        // client's side is served in that round.
        if (SSL_pending(ssl) == 0 && poll(p, 2, 100) <= 0) continue;
        idle_since = std::chrono::steady_clock::now();
        if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0 || !send_all(back, buffer, static_cast<size_t>(n))) break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(back, buffer, sizeof buffer, 0);
            if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) != n) break;
        }
    }
    // Without SSL_shutdown the client sees the socket end with no close_notify, which is what an
    // abrupt close means here.
    if (!abrupt_) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    if (back >= 0) close(back);
}

// ---- openssl s_server -----------------------------------------------------------------------------

OpensslServer::OpensslServer(const std::string& cert_file, const std::string& key_file,
                             const std::string& dir) {
    uint16_t port = 0;
    // The probe only finds a free port number; it is closed so that the child can bind that port.
    int probe = listen_any(&port);
    if (probe < 0) return;
    close(probe);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert",
                                     cert_file, "-key",     key_file,  "-rev", "-quiet"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = dir + "/s_server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error shares the log. It is opened second and without O_TRUNC, after the first open
    // has emptied the file.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    pid_ = pid;
    // Ready once it accepts a connection; at most ten seconds.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        // The child has ended and been reaped; clearing pid_ keeps the destructor from signalling
        // a process number that may be reused. If the loop runs out instead, pid_ stays set and
        // the destructor ends the child.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            port_ = port;
            return;
        }
        usleep(50000);
    }
}

OpensslServer::~OpensslServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Allows 100 waits of 20 ms, about two seconds, for SIGTERM to work.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) != pid_; ++i) usleep(20000);
    // Once the loop has reaped the child this call returns -1, so 0 means it is still running and
    // needs SIGKILL.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

}  // namespace testkit
