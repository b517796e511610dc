// Fuzz targets over the OpenSSL crypto provider: an installation root of the process's own that
// holds the build's provider under its product name (the provider search finds it there, as in
// an installation), one started environment kept to the end, and a CA with its files for the
// certificates the targets issue (testkit's writer).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "security/tyci_env.h"
#include "security/tyci_interface.h"
#include "testkit/tls_peer.h"

namespace fuzztls {

// The root, made once: the provider is the one built beside the target (build/<x>/fuzz/<target>
// and build/<x>/platform/crypto).
inline const std::string& root() {
    static const std::string dir = [] {
        const std::string made = fuzzfile::make_folder("tls");
        static const struct Remover {
            std::string dir;
            ~Remover() {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        } remover{made};
        const std::filesystem::path built = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                            "../platform/crypto" / kTYCIRSALibrary;
        std::error_code error;
        std::filesystem::copy_file(built, std::filesystem::path(made) / kTYCIRSALibrary, error);
        if (error) std::abort();
        setenv("KXDIR17", made.c_str(), 1);
        // No system trust store: the provider's trust check of every certificate described would
        // read the whole store each time; with none, every certificate is untrusted.
        setenv("SSL_CERT_FILE", (made + "/no_system_certificates.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", (made + "/no_system_certificates").c_str(), 1);
        unsetenv("KX_ENCRYPTION_LIBRARY");
        return made;
    }();
    return dir;
}

inline DBTYCIEnvironment& environment() {
    static DBTYCIEnvironment* env = [] {
        root();
        auto* e = new DBTYCIEnvironment(&tyci_callbacks, nullptr);
        DBTYCIError error;
        if (e->Init(0, "fuzz", nullptr, &error) != 0) std::abort();
        return e;
    }();
    return *env;
}

// The CA ("kx test CA") whose files are in the root; its certificate is in ca_file().
inline testkit::TlsCertificates& authority() {
    static testkit::TlsCertificates* ca = new testkit::TlsCertificates(root());
    return *ca;
}

// A server identity for "localhost" and 127.0.0.1, issued once (a PEM file with key).
inline const std::string& server_identity() {
    static const std::string identity = [] {
        testkit::TlsSubject subject;
        subject.common_name = "localhost";
        subject.dns_names = {"localhost"};
        subject.addresses = {"127.0.0.1"};
        return authority().issue("server", subject);
    }();
    return identity;
}

// Edits of a byte stream at offsets of the stream as written: a byte changed (xor; 0 counts as 1),
// a byte inserted before it, the byte removed, or the stream cut there. Several edits may fall on
// one offset; they apply in the input's order.
class Editor {
  public:
    // 4 bytes an edit: a 2-byte offset, the operation, the value.
    void parse(const uint8_t* data, size_t size) {
        for (size_t at = 0; at + 4 <= size; at += 4)
            edits_.push_back({static_cast<size_t>(data[at] | data[at + 1] << 8), data[at + 2], data[at + 3]});
        std::stable_sort(edits_.begin(), edits_.end(),
                         [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    }
    // Appends the bytes, edited, to out; nothing more once the stream is cut.
    void feed(const uint8_t* data, size_t length, std::string* out) {
        for (size_t i = 0; i < length && !cut_; ++i, ++written_) {
            uint8_t byte = data[i];
            bool keep = true;
            for (; next_ < edits_.size() && edits_[next_].offset == written_ && !cut_; ++next_) {
                const Edit& e = edits_[next_];
                if (!edited_) first_edit_ = written_;
                edited_ = true;
                switch (e.op % 4) {
                    case 0:
                        byte ^= e.value ? e.value : 1;
                        break;
                    case 1:
                        *out += static_cast<char>(e.value);
                        break;
                    case 2:
                        keep = false;
                        break;
                    default:
                        cut_ = true;
                        break;
                }
            }
            if (!cut_ && keep) *out += static_cast<char>(byte);
        }
    }
    bool cut() const { return cut_; }
    bool edited() const { return edited_; }
    // The stream's offset of the first edit applied (the bytes before it went out as written).
    size_t first_edit() const { return first_edit_; }
    size_t written() const { return written_; }

  private:
    struct Edit {
        size_t offset;
        uint8_t op, value;
    };
    std::vector<Edit> edits_;
    size_t next_ = 0, written_ = 0, first_edit_ = 0;
    bool cut_ = false, edited_ = false;
};

}  // namespace fuzztls
