/*
 * Tests provider loading, option list translation and the TLS stream layer, from faked parts up to
 * whole stacks. The first tests feed faked loader tables to a provider use and to the factory. The
 * ScriptedTls fixture then puts the layer between a memory stream and a scripted provider, so that
 * failures can be staged without a network. The RealTls fixture issues certificates, binds the
 * OpenSSL provider through a crypto environment and runs factory-made stacks against local peers,
 * often through a relay that ends the TLS session in front of a plain peer.
 */
#include "streams/tyci/css_tyci.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "security/tyci_env.h"
#include "streams/factory/css_factory.h"
#include "streams/stream_test_util.h"
#include "streams/tyci/css_tyci_opts.h"
#include "streams/tyci/css_tyci_provider.h"
#include "streams/tyci/tyci_test_util.h"
#include "testkit/crypto_root.h"
#include "testkit/http_peer.h"
#include "testkit/loopback_peer.h"
#include "testkit/numbered_messages.h"
#include "testkit/tls_peer.h"
#include "testkit/watchdog.h"
#include "testkit/zlib_peer.h"
#include "utils/config/option_list.h"

namespace {

using testkit::TlsCertificates;
using testkit::TlsRelay;
using testkit::TlsSubject;

// Repeatable pseudo-random bytes: the same length and seed give the same data, so a test can
// rebuild what it expects. Each byte is the top one of a 32-bit state that wraps on overflow; seed
// 3 steps to 3310558080, whose top byte is 0xC5.
std::string pattern(size_t n, uint32_t seed) {
    std::string data(n, '\0');
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return data;
}

// ---- The provider's loading results ------------------------------------------------------------

TEST(TyciProvider, LoaderTablesGiveTheirResults) {
    using L = tyci_loader_iface;
    // Each row damages one entry of an otherwise whole loader, so the result can only come from
    // that entry. The lambdas capture nothing, which lets them convert to plain function pointers.
    const struct {
        const char* what;
        void (*defect)(L&);
        int result;
    } cases[] = {
        {"whole", [](L&) {}, VZC_TYCI_OK},
        {"no version entry", [](L& l) { l.get_version = nullptr; }, VZC_TYCI_NO_VERSION},
        {"version 1.12", [](L& l) { l.get_version = fake_tyci::old_version; }, VZC_TYCI_BAD_VERSION},
        {"no environment entry", [](L& l) { l.get_env_iface = nullptr; }, VZC_TYCI_NO_ENV},
        {"no error entry", [](L& l) { l.get_error_iface = nullptr; }, VZC_TYCI_NO_ERROR},
        {"stream without connection", [](L& l) { l.get_stream_conn_iface = nullptr; },
         VZC_TYCI_NO_STREAM_CONN},
        {"connection without stream", [](L& l) { l.get_stream_iface = nullptr; }, VZC_TYCI_NO_STREAM},
        {"encrypter without session", [](L& l) { l.get_block_encrypter_iface = fake_tyci::any_table; },
         VZC_TYCI_NO_ENCRYPTER_SESSION},
        {"session without encrypter",
         [](L& l) { l.get_block_encrypter_session_iface = fake_tyci::any_table; }, VZC_TYCI_NO_ENCRYPTER},
    };
    for (const auto& c : cases) {
        L loader = fake_tyci::loader();
        c.defect(loader);
        VZCTyciProviderUse use;
        EXPECT_EQ(use.Load(&loader), c.result) << c.what;
        // Failure codes fall in the order of the checks. The environment table is filled once its
        // own check (-13) has passed, so -14 and below leave the use loaded, while -11, -12 and
        // -13 do not.
        EXPECT_EQ(use.IsLoaded(), c.result == VZC_TYCI_OK || c.result < VZC_TYCI_NO_ENV) << c.what;
        if (c.result != VZC_TYCI_OK) continue;
        a_tyci_error record{};
        EXPECT_EQ(use.Init("a=1;b=2", &record), 0);
        EXPECT_TRUE(use.IsInitialized());
        // The loader would be dereferenced if the initialised check did not come first. The cast
        // picks the table overload, as a bare null would fit the library name too.
        EXPECT_EQ(use.Load(static_cast<const L*>(nullptr)), 0) << "an initialised provider loads nothing";
        use.Fini();
        EXPECT_FALSE(use.IsInitialized());
    }
    EXPECT_STREQ(GetProviderLibName(VZC_TYCI_PROVIDER_RSA), "libstrmrsa17_r.so");
    EXPECT_STREQ(GetProviderLibName(VZC_TYCI_PROVIDER_FIPS), "libstrmrsafips17_r.so");
    EXPECT_STREQ(GetProviderLibName(VZC_TYCI_PROVIDER_CUSTOM), "");
    EXPECT_EQ(GetProviderLibName(3), nullptr);
}

TEST(TyciProvider, FactoryReportsLoadingFailures) {
    StreamMessages messages;
    ASSERT_TRUE(messages.ok());
    // A row uses either defect or library and leaves the other null. parms lists the error's
    // parameters in order; for the version row these are the required 1.13 followed by the
    // reported 1.12.
    const struct {
        const char* what;
        void (*defect)(tyci_loader_iface&);
        const char* library;  // by name instead of a table
        uint16_t code;
        std::vector<std::string> parms;
    } cases[] = {
        {"version 1.12",
         [](tyci_loader_iface& l) { l.get_version = fake_tyci::old_version; },
         nullptr,
         CSS_ERR_TYCI_VERSION,
         {"1", "13", "1", "12"}},
        {"no connection entry",
         [](tyci_loader_iface& l) { l.get_stream_conn_iface = nullptr; },
         nullptr,
         CSS_ERR_ENTRY_POINT,
         {"TYCIGetStreamConnIface"}},
        {"no version entry",
         [](tyci_loader_iface& l) { l.get_version = nullptr; },
         nullptr,
         CSS_ERR_ENTRY_POINT,
         {"TYCIGetVersion"}},
        {"a library the environment does not serve",
         nullptr,
         "libother17_r.so",
         CSS_ERR_LOAD_LIBRARY,
         {"libother17_r.so"}},
        {"custom, no library", nullptr, "", CSS_ERR_NOT_LINKED, {"RSA"}},
    };
    for (const auto& c : cases) {
        // A new factory and error per row, so nothing loaded or recorded by one row reaches the
        // next.
        CSSFactory factory;
        CSSCallbacks cb;
        CSSError error(&cb);
        bool ok;
        if (c.library) {
            ok = factory.SetTyciLibrary(VZC_TYCI_PROVIDER_RSA, c.library, &error);
        } else {
            tyci_loader_iface loader = fake_tyci::loader();
            c.defect(loader);
            ok = factory.SetTyciIface(VZC_TYCI_PROVIDER_RSA, &loader, &error);
        }
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(error.code(), c.code) << c.what;
        for (size_t i = 0; i < c.parms.size(); ++i)
            EXPECT_STREQ(error.parm(static_cast<int>(i)), c.parms[i].c_str());
    }
    // The same version failure once more, now checked as rendered text: the message number, then
    // the parameters separated by bars. The return value is ignored because the rows above cover
    // it.
    CSSFactory factory;
    CSSCallbacks cb;
    CSSError error(&cb);
    tyci_loader_iface old = fake_tyci::loader();
    old.get_version = fake_tyci::old_version;
    factory.SetTyciIface(VZC_TYCI_PROVIDER_RSA, &old, &error);
    EXPECT_EQ(error_text(error), "#4138|1|13|1|12");
}

TEST(TyciProvider, OptionListsTranslateBothWays) {
    OptionList* options = CreateOptionList();
    ASSERT_EQ(options->Parse("host=h;trusted_certificates=ca.pem;port=1", true), 0);
    CSSCallbacks cb;
    a_tyci_callbacks callbacks{};
    callbacks.alloc = [](void*, size_t n) { return malloc(n); };
    callbacks.free = [](void*, void* p) { free(p); };
    _a_tyci_user_option* list = nullptr;
    ASSERT_EQ(TYCIConvertOptList(options, &list, &callbacks, nullptr), 0);
    std::string seen;
    for (_a_tyci_user_option* o = list; o; o = o->next) seen += std::string(o->name) + "=" + o->value + ";";
    EXPECT_EQ(seen, "host=h;trusted_certificates=ca.pem;port=1;");
    // Plays the provider's part by marking the second node, trusted_certificates, as used. The
    // mark must travel back to that option alone, so host has to keep its unused flag.
    list->next->used = 1;
    TYCIMarkUsedOpts(options, list);
    EXPECT_EQ(options->FindFirst("trusted_certificates", 0)->flags() & OPTION_UNUSED, 0);
    EXPECT_NE(options->FindFirst("host", 0)->flags() & OPTION_UNUSED, 0);
    TYCIFreeOptList(&list, &callbacks, nullptr);
    EXPECT_EQ(list, nullptr);
    // An allocation that fails leaves nothing and no list.
    a_tyci_callbacks failing = callbacks;
    // Fails on every third call. With three options the first two nodes are made and the third is
    // refused, so the conversion has a partial list to release.
    failing.alloc = [](void*, size_t n) {
        static int calls = 0;
        return ++calls % 3 == 0 ? nullptr : malloc(n);
    };
    // Starts as a non-null address that is never dereferenced, so the null seen afterwards must
    // have been written by the conversion.
    _a_tyci_user_option* partial = reinterpret_cast<_a_tyci_user_option*>(&cb);
    EXPECT_EQ(TYCIConvertOptList(options, &partial, &failing, nullptr), 1);
    EXPECT_EQ(partial, nullptr);
    options->Destroy();
}

// ---- The layer over a scripted provider ------------------------------------------------------------

// A transport whose writes can fail the way the TCP/IP layer's do: with the reason recorded.
class RecordingStream : public MemoryStream {
  public:
    RecordingStream(CSSError* error, const CSSCallbacks* callbacks) : MemoryStream(error, callbacks) {}
    // On failure the reason goes into error_, the same object SetUp gives to the TLS layer. The
    // layer therefore finds an error already recorded when the write returns -1.
    int64_t WriteImmediate(const void* data, size_t length) override {
        if (!fail_writes) return MemoryStream::WriteImmediate(data, length);
        error_->Set(CSS_ERR_WRITE, 32, static_cast<int64_t>(length));
        return -1;
    }
    bool fail_writes = false;
};

// The layer over a memory stream, with the scripted provider's tables set as the factory sets them.
class ScriptedTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script is shared by all tests of this process, so settings left by an earlier one
        // are wiped before the layer is built.
        fake_tyci::script() = fake_tyci::Script{};
        error_.Clear();
        fake_tyci::stream_table(&stream_);
        fake_tyci::conn_table(&conn_);
        fake_tyci::error_table(&errors_);
        // Kept so that tests can feed input and inspect output below the TLS layer. TearDown calls
        // nothing on it and destroys tls_ only.
        bottom_ = css_new<RecordingStream>(&cb_, &error_, &cb_);
        tls_ = CreateTyciStream(bottom_, &error_, &cb_, nullptr);
        // The tables are passed by address and are members of the fixture, so they outlive tls_,
        // which TearDown destroys. They are set here because each test calls init() itself with
        // its own option text.
        tls_->SetOption(CSS_STREAM_TYCI, CSS_OPT_TYCI_ENV, fake_tyci::env(), 0);
        tls_->SetOption(CSS_STREAM_TYCI, CSS_OPT_TYCI_STREAM_IFACE, &stream_, 0);
        tls_->SetOption(CSS_STREAM_TYCI, CSS_OPT_TYCI_STREAM_CONN_IFACE, &conn_, 0);
        tls_->SetOption(CSS_STREAM_TYCI, CSS_OPT_TYCI_ERROR_IFACE, &errors_, 0);
        options_ = CreateOptionList();
    }
    // The options go last, after the layer that was initialised from them.
    void TearDown() override {
        tls_->Fini();
        tls_->Destroy();
        options_->Destroy();
    }
    // Joins two conventions: Parse reports success as 0, Init as true.
    bool init(const char* text) { return options_->Parse(text, true) == 0 && tls_->Init(options_); }
    // The scripted provider's cipher. XOR with a fixed byte undoes itself, so the same function
    // gives the expected output of a write and the input to feed a read: '0' (0x30) becomes 'j'
    // (0x6A), and 'j' becomes '0' again.
    static std::string flip(std::string s) {
        for (char& c : s) c = static_cast<char>(c ^ 0x5A);
        return s;
    }

    CSSCallbacks cb_;
    CSSError error_{&cb_};
    a_tyci_stream_iface stream_{};
    a_tyci_stream_conn_iface conn_{};
    a_tyci_error_iface errors_{};
    RecordingStream* bottom_ = nullptr;
    ClientSyncStream* tls_ = nullptr;
    OptionList* options_ = nullptr;
};

TEST_F(ScriptedTls, BytesGoThroughTheProviderUnlessSwitchedOff) {
    ASSERT_TRUE(init("host=h"));
    ASSERT_TRUE(tls_->OpenConnection());
    EXPECT_EQ(tls_->Write("0123456789", 10), 10);
    EXPECT_EQ(bottom_->written, flip("0123456789"));
    // Off: ten bytes arrive unchanged at the layer below, and reads pass through too.
    ASSERT_TRUE(tls_->SetOption(CSS_STREAM_HTTP, CSS_OPT_ENCRYPTION, nullptr, 0));
    // Without this the flipped bytes of the first write would stand in front of the plain ones in
    // the comparison.
    bottom_->written.clear();
    EXPECT_EQ(tls_->Write("abcdefghij", 10), 10);
    EXPECT_EQ(bottom_->written, "abcdefghij");
    // Five plain bytes, then six flipped ones. The first read takes exactly five while encryption
    // is off, which leaves the flipped part for the read after it is on again.
    bottom_->input = "clear" + flip("secret");
    char buffer[16] = {};
    EXPECT_EQ(tls_->Read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "clear");
    // The option's value is the pointer itself: null switched encryption off above, and a non-null
    // one switches it on.
    ASSERT_TRUE(tls_->SetOption(CSS_STREAM_HTTP, CSS_OPT_ENCRYPTION, reinterpret_cast<void*>(1), 0));
    EXPECT_EQ(tls_->Read(buffer, 6), 6);
    EXPECT_EQ(std::string(buffer, 6), "secret");
    EXPECT_FALSE(error_.pending());
}

TEST_F(ScriptedTls, ShortWritesAndWouldBlockReads) {
    ASSERT_TRUE(init("host=h"));
    ASSERT_TRUE(tls_->OpenConnection());
    // The layer below takes three bytes at a time: every byte still goes out.
    bottom_->step = 3;
    const std::string data = pattern(1000, 3);
    // At three bytes a call, 1000 bytes need at least 334 writes below (333 of three and one of
    // one), yet the caller sees a single complete write.
    EXPECT_EQ(tls_->Write(data.data(), data.size()), 1000);
    EXPECT_EQ(bottom_->written, flip(data));
    // A provider that answers "would block" three times and then has data gives the data.
    bottom_->step = static_cast<size_t>(-1);
    // Well inside the layer's retry limit, so the blocked answers stay hidden from the caller.
    fake_tyci::script().would_block = 3;
    bottom_->input = flip("late");
    char buffer[4];
    EXPECT_EQ(tls_->ReadImmediate(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
    // One that never stops blocking fails the read instead of spinning for ever.
    fake_tyci::script().would_block = TyciClientSyncStream::kMaxWouldBlock + 5;
    // Five blocked answers more than the limit allows, so the retries run out before the script
    // does, and the read fails with an error of its own.
    EXPECT_EQ(tls_->ReadImmediate(buffer, 4), -1);
    EXPECT_EQ(error_.code(), CSS_ERR_READ);
}

TEST_F(ScriptedTls, FailuresCarryTheProvidersCodes) {
    // The peer closing the link: a read of 0 with code 8.
    ASSERT_TRUE(init("host=h"));
    ASSERT_TRUE(tls_->OpenConnection());
    char buffer[4];
    // No input was given to bottom_, so the read ends with 0 bytes. It also records an error,
    // which tells a closed link from a read that merely had nothing to deliver.
    EXPECT_EQ(tls_->ReadImmediate(buffer, 4), 0);
    EXPECT_EQ(error_.code(), CSS_ERR_READ);
    // Needed before the next part, because a standing error makes the following calls refuse and
    // would hide the write's own code.
    error_.Clear();
    // A failing transport: the provider's code 16, then every call refuses while it stands.
    bottom_->write_results = {-1};
    EXPECT_EQ(tls_->WriteImmediate("x", 1), -1);
    EXPECT_EQ(error_.code(), 16);
    EXPECT_EQ(tls_->ReadImmediate(buffer, 4), -1);
    EXPECT_FALSE(tls_->Flush(true));
}

TEST_F(ScriptedTls, HealthyCloseDropsTheProvidersCloseError) {
    ASSERT_TRUE(init("host=h"));
    ASSERT_TRUE(tls_->OpenConnection());
    // The close note cannot go out, and the layer below records why.
    bottom_->fail_writes = true;
    // fail_writes makes the layer below record a write error during the close. With no error
    // standing beforehand, the close still succeeds and leaves error_ clear.
    EXPECT_TRUE(tls_->CloseConnection());
    EXPECT_FALSE(error_.pending());
    // An error that stood before the close stays, and the close reports it.
    bottom_->fail_writes = false;
    ASSERT_TRUE(tls_->OpenConnection());
    // Set by hand after the reopening and before the close, so the close finds it already there.
    // Writes work again by now, so the false result can only come from this older error.
    error_.Set(CSS_ERR_READ, 0);
    EXPECT_FALSE(tls_->CloseConnection());
    EXPECT_EQ(error_.code(), CSS_ERR_READ);
}

TEST_F(ScriptedTls, InitFailuresNameTheirCause) {
    // read_names is the option the scripted provider claims to have read, and init_code with parm
    // is the failure it reports. In the company row the provider reports none, so error 39 comes
    // from the layer finding that option unread.
    const struct {
        const char* what;
        const char* options;
        const char* read_names;
        unsigned init_code;
        uint16_t code;
        const char* parm;
    } cases[] = {
        {"provider refuses an option value", "min_tls_version=1.0", "min_tls_version", 39, 39,
         "min_tls_version"},
        {"provider leaves a certificate option unread", "host=h;company=Acme", "", 0, 39, "company"},
        {"a short name read", "host=h;skip_cert_name_check=yes", "skip_cert_name_check", 0, 0, nullptr},
        {"options of other layers may stay unread", "host=h;url_suffix=x", "", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the fixture's layer for each row. Tearing down first keeps the calls balanced:
        // the test starts with one set up, and the last row's is left for the closing TearDown.
        TearDown();
        SetUp();
        // Must follow SetUp, which resets the script.
        fake_tyci::script().read_names = c.read_names;
        fake_tyci::script().init_code = c.init_code;
        fake_tyci::script().init_parm = c.parm;
        EXPECT_EQ(init(c.options), c.code == 0);
        EXPECT_EQ(error_.code(), c.code);
        if (c.parm) {
            EXPECT_STREQ(error_.parm(0), c.parm);
        }
        if (c.code == 0) {
            // What the provider read is no longer an unrecognised option.
            for (const OptionListNode* o = options_->first(); o; o = o->next()) {
                // Only the option named by the row is looked at. Others, such as host or
                // url_suffix, may keep their unused flag.
                if (std::string(c.read_names) == o->name()) {
                    EXPECT_EQ(o->flags() & OPTION_UNUSED, 0);
                }
            }
        }
    }
}

// ---- TLS with the OpenSSL provider --------------------------------------------------------------

// The crypto environment with the OpenSSL provider, certificates made for the test, and a factory
// whose TLS stacks bind through that environment.
class RealTls : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install_provider();
        crypto_ = &root_.env();
        certs_ = std::make_unique<TlsCertificates>(root_.dir().path());
        TlsSubject good;
        good.common_name = "localhost";
        good.dns_names = {"localhost"};
        good.addresses = {"127.0.0.1"};
        good.organisation = "Kx Test";
        good.unit = "Sync";
        good_ = certs_->issue("good", good);
        TlsSubject other = good;
        other.dns_names = {"other.example"};
        other.addresses = {};
        other.common_name = "other.example";
        wrong_host_ = certs_->issue("wronghost", other);
        TlsSubject old = good;
        // Valid from 60 to 30 days ago, so it has expired whatever day the test runs.
        old.not_before_days = -60;
        old.not_after_days = -30;
        expired_ = certs_->issue("expired", old);
        stranger_ca_ = std::make_unique<TlsCertificates>(root_.dir().path() + "/..", "stranger CA");
        // This authority works in the directory above the test's own, so the process id in the
        // name keeps test processes running side by side apart.
        untrusted_ = stranger_ca_->issue("kx_untrusted_" + std::to_string(getpid()), good);
        // Another key that signs under the trusted CA's own name, its files apart from the CA's.
        impostor_ca_ = std::make_unique<TlsCertificates>(impostor_dir_.path());
        impostor_ = impostor_ca_->issue("impostor", good);
        CSSRegisterLinkedStreams(&factory_);
        factory_.SetCryptoEnvironment(crypto_);
    }
    // This certificate lies outside the test's own directory, so it is removed by hand.
    void TearDown() { std::remove(untrusted_.c_str()); }

    // A factory-made stack with its own options, callbacks and error, taken apart at the end of
    // the scope. When parsing or creation fails, handle_ stays null and top() returns null, so
    // tests must check top() before using it.
    struct Stack {
        // extra: one more option, appended (a value the text form cannot carry).
        Stack(CSSFactory& factory, const std::string& protocol, const std::string& text,
              const std::pair<std::string, std::string>& extra = {})
            : factory_(factory) {
            options_ = CreateOptionList();
            if (!extra.first.empty()) options_->Append(extra.first.c_str(), extra.second.c_str(), true);
            if (options_->Parse(text.c_str(), true) == 0)
                handle_ = factory.CreateStream(protocol.c_str(), &error_, options_, &callbacks_, nullptr);
        }
        // The stream goes before the options it was created from.
        ~Stack() {
            factory_.DestroyStream(handle_);
            options_->Destroy();
        }
        ClientSyncStream* top() { return handle_ ? handle_->top : nullptr; }
        // Opens, sends everything, flushes, then reads exactly n bytes. A failure is returned as
        // text starting with '<' that names the step, so a test can recognise it by its first
        // character; a short read of 3 bytes gives "<read 3>".
        std::string exchange(const std::string& upload, size_t n) {
            ClientSyncStream* s = top();
            if (!s) return "<no stack>";
            if (!s->OpenConnection()) return "<open failed>";
            if (s->Write(upload.data(), upload.size()) != static_cast<int64_t>(upload.size()))
                return "<write failed>";
            if (!s->Flush(true)) return "<flush failed>";
            std::string got(n, '\0');
            // With n of 0 there is nothing to wait for, so the read is left out.
            int64_t r = n ? s->Read(&got[0], n) : 0;
            if (r != static_cast<int64_t>(n)) return "<read " + std::to_string(r) + ">";
            return got;
        }
        CSSFactory& factory_;
        CSSCallbacks callbacks_;
        CSSError error_{&callbacks_};
        OptionList* options_ = nullptr;
        ClientUserStreamInstance* handle_ = nullptr;
    };

    // Trusts only the authority of certs_, so certificates from stranger_ca_ and impostor_ca_ must
    // be refused. extra follows after a semicolon and may hold several options.
    std::string tls_options(uint16_t port, const std::string& extra) const {
        return "host=127.0.0.1;port=" + std::to_string(port) +
               ";timeout=10;trusted_certificates=" + certs_->ca_file() + (extra.empty() ? "" : ";" + extra);
    }

    // Members are destroyed in reverse order, so factory_, which was given crypto_, goes before
    // root_, which supplies that environment.
    testkit::CryptoRoot root_;
    testkit::TempDir impostor_dir_;
    DBTYCIEnvironment* crypto_ = nullptr;
    std::unique_ptr<TlsCertificates> certs_, stranger_ca_, impostor_ca_;
    std::string good_, wrong_host_, expired_, untrusted_, impostor_;
    CSSFactory factory_;
};

TEST_F(RealTls, CertificatesAreCheckedAndRefusedWithTheirMessages) {
    testkit::Watchdog dog("tls certificate checks");
    testkit::ScopedResources messages(testkit::numbered_messages(
        {{4016, ""}, {4039, "|%1"}, {4042, ""}, {4043, "|%1"}, {4053, "|%1"}, {4008, "|%1"}, {9952, "|%1"}}));
    // Ended and started again once the numbered messages are in place. The Fini at the end of the
    // test keeps this setup from reaching later tests.
    OSLangString.Fini();
    ASSERT_EQ(OSLangString.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0), LS_INIT_SUCCESS);
    const std::string ca_text = certs_->ca_pem();
    // identity is the certificate the relay presents, and options is added to the usual client
    // text. Where a row fails, message is the start of the expected error text.
    const struct {
        const char* what;
        const std::string* identity;
        std::string options;
        const char* message;  // null: the exchange works
        bool trusted_text = false;
    } cases[] = {
        {"good, by address", &good_, "", nullptr},
        {"good, by certificate name", &good_, "certificate_name=localhost", nullptr},
        {"good, short names and trusted text", &good_, "", nullptr, true},
        {"company and unit", &good_, "company=Kx Test;certificate_unit=Sync", nullptr},
        {"wrong host", &wrong_host_, "", "#4053|127.0.0.1"},
        {"wrong host by certificate name", &good_, "name=other.example", "#4053|other.example"},
        {"wrong host skipped on request", &wrong_host_, "skip_cert_name_check=yes", nullptr},
        {"expired", &expired_, "", "#4042"},
        {"expired allowed on request", &expired_, "allow_expired_certs=yes", nullptr},
        {"untrusted", &untrusted_, "", "#9952|45: unable to get local issuer certificate"},
        {"signed by another key under the CA's name", &impostor_, "",
         "#9952|45: certificate signature failure"},
        {"another company", &good_, "certificate_company=Someone Else", "#4043|certificate_company"},
        {"an option not served", &good_, "direct=yes", "#4039|direct"},
    };
    testkit::LoopbackPeer echo(testkit::LoopbackPeer::echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The relay ends TLS with the row's certificate and passes the plain bytes to the one echo
        // peer that all rows share.
        TlsRelay relay(*c.identity, echo.port());
        ASSERT_NE(relay.port(), 0);
        std::string text = tls_options(relay.port(), c.options);
        std::pair<std::string, std::string> extra;
        if (c.trusted_text) {
            // The certificates themselves rather than a file, and options by their short names.
            text = "host=127.0.0.1;port=" + std::to_string(relay.port()) + ";timeout=10;min_tls_vers=1.2";
            extra = {"certs", ca_text};
        }
        Stack stack(factory_, "tls", text, extra);
        if (!c.message) {
            ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
            EXPECT_EQ(stack.exchange("hello over tls", 14), "hello over tls") << error_text(stack.error_);
            EXPECT_FALSE(stack.error_.pending()) << error_text(stack.error_);
            continue;
        }
        // A row may fail while the stack is created or only during the exchange. Both give text
        // starting with '<', so the check below covers either.
        std::string got = stack.top() ? stack.exchange("hello", 5) : "<no stack>";
        EXPECT_EQ(got.substr(0, 1), "<") << "the exchange must fail";
        // Compares just as many characters as the row gives, so further text after them does not
        // matter.
        EXPECT_EQ(error_text(stack.error_).substr(0, std::strlen(c.message)), c.message);
        EXPECT_EQ(stack.error_.system(), 0) << "a crypto library code is no errno";
    }
    OSLangString.Fini();
}

TEST_F(RealTls, ServerNameIsSentAndTheHandshakeWaitsForTheConnection) {
    testkit::Watchdog dog("tls server name");
    testkit::LoopbackPeer echo(testkit::LoopbackPeer::echo);
    TlsRelay relay(good_, echo.port());
    Stack stack(factory_, "tls", tls_options(relay.port(), "certificate_name=localhost"));
    ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
    EXPECT_EQ(relay.handshakes(), 0) << "nothing is sent before the connection opens";
    EXPECT_EQ(stack.exchange("sni", 3), "sni");
    EXPECT_EQ(relay.handshakes(), 1);
    EXPECT_EQ(relay.last_server_name(), "localhost");
}

TEST_F(RealTls, AgainstTheOpensslServer) {
    testkit::Watchdog dog("tls against s_server");
    if (!testkit::HaveOpenSSLTool()) GTEST_SKIP() << "no openssl tool";
    testkit::OpensslServer server(certs_->cert_file("good"), certs_->key_file("good"), root_.dir().path());
    ASSERT_NE(server.port(), 0) << "s_server did not come up";
    {
        // Has a scope of its own so that its connection is closed before the next one opens, as
        // s_server handles one client at a time. The server sends each line back reversed with the
        // newline still at the end, so "abc" returns as "cba".
        Stack stack(factory_, "tls", tls_options(server.port(), ""));
        ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
        EXPECT_EQ(stack.exchange("abc\n", 4), "cba\n") << error_text(stack.error_);
    }
    // Creating the stack succeeds because the name is checked only against the certificate
    // received in the handshake, so the refusal shows in the exchange.
    Stack refused(factory_, "tls", tls_options(server.port(), "certificate_name=other.example"));
    ASSERT_NE(refused.top(), nullptr);
    EXPECT_EQ(refused.exchange("abc\n", 4).substr(0, 1), "<");
    // The plain code of the name mismatch that the certificate test sees as #4053.
    EXPECT_EQ(refused.error_.code(), 53);
}

// ---- One payload over every stack ----------------------------------------------------------------

TEST_F(RealTls, PayloadOverHttpWithDigestCookiesAndACutResumed) {
    testkit::Watchdog dog("http with a cut");
    testkit::HttpPeerConfig config;
    // Seed 4 here and seed 5 for the upload, so data sent back by mistake could not pass for the
    // download.
    config.download = pattern(120000, 4);
    config.auth = "digest";
    config.user = "ann";
    config.password = "s3cret";
    config.set_cookie = "sid=plain1; path=/";
    config.reply_piece = 50000;
    config.cuts = {{3, 700}, {5, 90}};  // a reply cut inside its body, a later one inside its headers
    testkit::HttpPeer peer(config);
    Stack stack(factory_, "http",
                "host=127.0.0.1;port=" + std::to_string(peer.port()) +
                    ";timeout=10;http_userid=ann;http_password=s3cret;url_suffix=sync");
    ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
    const std::string up = pattern(150000, 5);
    // Asks for the whole download in one read, so both cuts have to be bridged inside the stack
    // without the caller noticing.
    std::string got = stack.exchange(up, config.download.size());
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print 120000 bytes. The
    // first 40 characters are enough to show a "<read ...>" text.
    EXPECT_TRUE(got == config.download) << got.substr(0, 40) << " " << error_text(stack.error_);
    EXPECT_TRUE(peer.upload() == up);
    EXPECT_EQ(peer.cookie_misses(), 0);
    // The first connection and one more for each of the two cuts make three; additional ones are
    // allowed.
    EXPECT_GE(peer.connections(), 3) << "each cut closes the connection";
}

TEST_F(RealTls, PayloadOverHttpsThroughAConnectProxy) {
    testkit::Watchdog dog("https through a proxy");
    // The cut server closes its TLS session properly, or just drops the link.
    for (bool abrupt : {false, true}) {
        SCOPED_TRACE(abrupt ? "abrupt close" : "TLS close");
        testkit::HttpPeerConfig config;
        config.download = pattern(120000, 4);
        config.auth = "digest";
        config.user = "ann";
        config.password = "s3cret";
        config.set_cookie = "sid=tls1; path=/";
        config.reply_piece = 50000;
        config.cuts = {{4, 900}};  // a download cut inside the tunnel is resumed over a new one
        testkit::HttpPeer peer(config);
        // Ends TLS in front of the plain HTTP peer. The stack's target is the relay's port, and it
        // gets there through the proxy.
        TlsRelay relay(good_, peer.port());
        relay.set_abrupt_close(abrupt);
        // The proxy asks for its own credentials before it opens the tunnel.
        testkit::ConnectProxy proxy({"digest", "pat", "pr0xy"});
        Stack stack(
            factory_, "https",
            tls_options(relay.port(), "proxy_host=127.0.0.1;proxy_port=" + std::to_string(proxy.port()) +
                                          ";http_userid=ann;http_password=s3cret;url_suffix=sync;"
                                          "http_proxy_userid=pat;http_proxy_password=pr0xy"));
        ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
        const std::string up = pattern(150000, 5);
        std::string got = stack.exchange(up, config.download.size());
        EXPECT_TRUE(got == config.download) << got.substr(0, 40) << " " << error_text(stack.error_);
        EXPECT_TRUE(peer.upload() == up);
        EXPECT_EQ(peer.cookie_misses(), 0);
        auto lines = proxy.request_lines();
        ASSERT_FALSE(lines.empty());
        // The tunnel is requested to the relay, the target the stack knows, and not to the HTTP
        // peer behind it.
        EXPECT_EQ(lines[0], "CONNECT 127.0.0.1:" + std::to_string(relay.port()));
        // The cut forces a second tunnel, yet only one challenge is counted, so the later CONNECT
        // must already carry accepted credentials.
        EXPECT_EQ(proxy.challenges(), 1);
        // The CONNECT resent after the challenge, on a new link, goes in the clear.
        EXPECT_EQ(proxy.unreadable(), 0);
        // One for the first tunnel and one for the tunnel opened after the cut.
        EXPECT_GE(relay.handshakes(), 2);
    }
}

TEST_F(RealTls, PayloadOverTlsWithCompression) {
    testkit::Watchdog dog("tls with zlib");
    // The download starts with 80000 equal bytes, which shrink to very little, and ends with 20000
    // that hardly compress. The upload is of the second kind throughout, so both extremes pass
    // through the compressor.
    const std::string up = pattern(100000, 6), down = std::string(80000, 'z') + pattern(20000, 7);
    testkit::ZlibLoopbackPeer peer(up.size(), down);
    // The relay removes TLS and the peer behind it handles zlib, so the exchange works only if the
    // stack compresses before it encrypts and reverses that order when reading.
    TlsRelay relay(good_, peer.port());
    Stack stack(factory_, "tls", tls_options(relay.port(), "compression=zlib"));
    ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
    EXPECT_TRUE(stack.exchange(up, down.size()) == down) << error_text(stack.error_);
    // The peer's view of the upload, which shows that the sending direction survived compression
    // as well.
    EXPECT_TRUE(peer.received() == up);
}

}  // namespace
