/*
 * Drives the stream factory through CreateStream and checks what it leaves behind: the layers
 * made, the options added, the error code and parameter, the plug-in reference counts and the log
 * text. The first fixture replaces the layers with creators that note their id in g_made, so stack
 * order can be tested without real connections. The plug-in fixture points the product root at a
 * prepared folder and lets the factory load real libraries. The remaining tests build their own
 * factory. In each test the factory must outlive the stacks it hands out, and every successful
 * CreateStream is paired with DestroyStream.
 */
#include "streams/factory/css_factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "streams/css_buffer.h"
#include "streams/css_tcpip.h"
#include "streams/stream_test_util.h"
#include "streams/tyci/css_tyci.h"
#include "streams/tyci/tyci_test_util.h"
#include "testkit/resfile_writer.h"
#include "utils/config/option_list.h"
#include "utils/os/dynlib.h"

using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

// Creators that record the order in which a stack was made, bottom first.
std::vector<uint32_t> g_made;
// The id is a template argument, not a captured value, so each instantiation is an ordinary
// function that can be registered as a creator. It notes the id before allocating, so g_made shows
// the order of the calls even if a stream could not be made.
template <uint32_t Id>
ClientSyncStream* recording_creator(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                    UTLog* log) {
    g_made.push_back(Id);
    return css_new<MemoryStream>(callbacks, error, callbacks, log, lower);
}

// Factory whose usable layers are the recording creators set below. An id left without one makes
// creation fail, which the _source_file case relies on.
class Factory : public ::testing::Test {
  protected:
    void SetUp() override {
        g_made.clear();
        // Starts at 1 because the factory refuses id 0.
        for (uint32_t id = 1; id <= CSS_MAX_INTERNAL_ID; ++id)
            factory_.SetInternalStreamCreateFunc(id, nullptr);
        factory_.SetInternalStreamCreateFunc(CSS_STREAM_TCPIP, recording_creator<CSS_STREAM_TCPIP>);
        factory_.SetInternalStreamCreateFunc(CSS_STREAM_HTTP, recording_creator<CSS_STREAM_HTTP>);
        factory_.SetInternalStreamCreateFunc(CSS_STREAM_BUFFER, recording_creator<CSS_STREAM_BUFFER>);
        factory_.SetInternalStreamCreateFunc(CSS_STREAM_ZLIB, recording_creator<CSS_STREAM_ZLIB>);
        factory_.SetInternalStreamCreateFunc(CSS_STREAM_TYCI, recording_creator<CSS_STREAM_TYCI>);
        factory_.SetInternalStreamCreateFunc(CSS_STREAM_RSA_E2EE, recording_creator<CSS_STREAM_RSA_E2EE>);
        factory_.SetInternalStreamCreateFunc(CSS_STREAM_RSA_FIPS_E2EE,
                                             recording_creator<CSS_STREAM_RSA_FIPS_E2EE>);
        // The TLS stacks get an in-process provider.
        tyci_loader_iface loader = fake_tyci::loader();
        CSSError error(&cb_);
        // Gives the RSA provider its functions directly, so the tls and https cases need no
        // provider library on disk.
        ASSERT_TRUE(factory_.SetTyciIface(VZC_TYCI_PROVIDER_RSA, &loader, &error));
    }

    CSSCallbacks cb_;
    CSSFactory factory_;
};

// Each row gives a protocol, its options and the expected ids, bottom first, or the expected
// error. For example, https with zlib compression and a write buffer gives 1, 7, 2, 6, 5: tcpip,
// TLS, http, zlib, and the buffer on top. _buffer_before=HTTP moves the buffer under http, giving
// 1, 5, 2. Naming the bottom layer, or one that is not in the stack, makes creation fail.
TEST_F(Factory, StacksFromProtocolAndOptions) {
    const struct {
        const char* protocol;
        const char* options;
        std::vector<uint32_t> stack;
        uint16_t code;
        const char* parm;
    } cases[] = {
        {"tcpip", "", {1}, 0, nullptr},
        {"TLS", "", {1, 7}, 0, nullptr},
        {"Http", "", {1, 2}, 0, nullptr},
        {"https", "compression=zlib;_write_buffer_size=4096", {1, 7, 2, 6, 5}, 0, nullptr},
        {"http", "_read_buffer_size=1;_buffer_before=HTTP", {1, 5, 2}, 0, nullptr},
        {"http", "_write_buffer_size=1;_buffer_before=zlib;compression=zlib", {1, 2, 5, 6}, 0, nullptr},
        {"http", "_write_buffer_size=1;_buffer_before=tcpip", {}, CSS_ERR_NO_MEMORY, nullptr},
        {"http", "_default_compression=zlib", {1, 2, 6}, 0, nullptr},
        {"http", "compression=none;_default_compression=zlib", {1, 2}, 0, nullptr},
        {"tcpip", "e2ee_public_key=k.pem", {1, 8}, 0, nullptr},
        {"tcpip", "e2ee_public_key=k.pem;fips=yes;e2ee_type=RSA", {1, 10}, 0, nullptr},
        {"http", "_write_buffer_size=1;_buffer_before=zlib", {}, CSS_ERR_NO_MEMORY, nullptr},
        {"http", "_write_buffer_size=1;_buffer_before=nosuch", {}, CSS_ERR_NO_MEMORY, nullptr},
        {"ftp", "", {}, CSS_ERR_PROTOCOL, "ftp"},
        {"tls", "tls_type=ecc", {}, CSS_ERR_PROTOCOL, "ecc"},
        {"tcpip", "e2ee_public_key=k;e2ee_type=ecc", {}, CSS_ERR_PROTOCOL, "ecc"},
        {"http", "compression=lz4", {}, CSS_ERR_COMPRESSION, "lz4"},
        {"tcpip", "fips=perhaps", {}, CSS_ERR_NOT_A_BOOL, "perhaps"},
        {"tcpip", "_source_file=x.dat", {}, CSS_ERR_NOT_LINKED, "file"},
    };
    for (const auto& c : cases) {
        // The vector is shared by all rows, so ids from the previous row would otherwise be
        // counted in this one.
        g_made.clear();
        CSSError error(&cb_);
        OptionList* options = CreateOptionList();
        ASSERT_EQ(options->Parse(c.options, true), 0);
        ClientUserStreamInstance* h = factory_.CreateStream(c.protocol, &error, options, &cb_, nullptr);
        EXPECT_EQ(error.code(), c.code) << c.protocol << " " << c.options;
        if (c.parm) {
            EXPECT_STREQ(error.parm(0), c.parm) << c.protocol << " " << c.options;
        }
        EXPECT_EQ(h != nullptr, c.code == 0) << c.protocol << " " << c.options;
        // Failing rows expect an empty list: the factory must reject them before it calls a
        // recording creator.
        EXPECT_EQ(g_made, c.stack) << c.protocol << " " << c.options;
        if (h) {
            for (size_t i = 0; i < c.stack.size(); ++i) EXPECT_EQ(h->description[i], c.stack[i]);
            // The id after the last layer must be 0, as that is how a reader of the description
            // finds its end. The longest row has five layers, so index 5 still lies within
            // CSS_MAX_STACK.
            EXPECT_EQ(h->description[c.stack.size()], 0u);
            factory_.DestroyStream(h);
        }
        options->Destroy();
    }
}

// CreateStream adds its defaults to the caller's own list, so they can be read back from it here.
// A null in a row means the option must stay absent. https with proxy_port=1 gets port 443, proxy
// port 8081 and _using_https true, while values the caller gave, such as _default_port=99 or
// _using_https=no, are kept. tcpip gets no default proxy port even with a proxy host.
TEST_F(Factory, DefaultOptionsForTheLayers) {
    const struct {
        const char* protocol;
        const char* options;
        const char* port;
        const char* proxy_port;
        const char* https;
    } cases[] = {
        {"http", "proxy_host=p", "80", "8080", nullptr},
        {"https", "proxy_port=1", "443", "8081", "true"},
        {"https", "_using_https=no", "443", nullptr, "no"},
        {"tcpip", "proxy_host=p", "2439", nullptr, nullptr},
        {"tls", "_default_port=99", "99", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        CSSError error(&cb_);
        OptionList* options = CreateOptionList();
        ASSERT_EQ(options->Parse(c.options, true), 0);
        ClientUserStreamInstance* h = factory_.CreateStream(c.protocol, &error, options, &cb_, nullptr);
        ASSERT_NE(h, nullptr) << c.protocol;
        const char* value = nullptr;
        EXPECT_EQ(options->GetValue(&value, "_default_port", 0), 0) << c.protocol;
        EXPECT_STREQ(value, c.port) << c.protocol;
        // Reset before each lookup, so that a missing option reads as null and not as the value
        // found before it. EXPECT_STREQ takes two null pointers as equal.
        value = nullptr;
        options->GetValue(&value, "_default_proxy_port", 0);
        EXPECT_STREQ(value, c.proxy_port) << c.protocol;
        value = nullptr;
        options->GetValue(&value, "_using_https", 0);
        EXPECT_STREQ(value, c.https) << c.protocol;
        factory_.DestroyStream(h);
        options->Destroy();
    }
}

// Protocols and layers have separate numberings: zlib is a layer but no protocol, so
// StreamNameToId gives 0 for it. Lookups ignore case, and an unknown id yields the text "<null>",
// not a null pointer.
TEST(StreamFactory, NamesAndIds) {
    EXPECT_EQ(CSSFactory::StreamNameToId("HTTPS"), 3u);
    EXPECT_EQ(CSSFactory::StreamNameToId("zlib"), 0u);
    EXPECT_STREQ(CSSFactory::StreamIdToName(4), "tls");
    EXPECT_STREQ(CSSFactory::StreamIdToName(5), "<null>");
    EXPECT_EQ(CSSFactory::InternalStreamNameToId("Rsa_Fips_E2ee"), 10u);
    EXPECT_EQ(CSSFactory::InternalStreamNameToId("unknown"), 0u);
    EXPECT_STREQ(CSSFactory::InternalStreamIdToName(5), "buffer");
    EXPECT_STREQ(CSSFactory::InternalStreamIdToName(14), "<null>");
    CSSFactory f;
    // 0 means no layer and 14 is one past CSS_MAX_INTERNAL_ID, where the factory's per-layer
    // arrays end. Both must be refused.
    EXPECT_FALSE(f.SetInternalStreamCreateFunc(0, CreateTcpipStream));
    EXPECT_FALSE(f.SetInternalStreamCreateFunc(14, CreateTcpipStream));
}

TEST(StreamFactory, LayersWithoutACreatorFailWithTheirName) {
    CSSCallbacks cb;
    CSSFactory f;
    CSSRegisterLinkedStreams(&f);
    // Without its creator the TLS layer is named; with it, but with no provider library to bind,
    // the provider's file is.
    for (bool linked : {false, true}) {
        // The first round takes away the creator registered above, the second puts it back, so the
        // same factory shows both failures.
        f.SetInternalStreamCreateFunc(CSS_STREAM_TYCI, linked ? CreateTyciStream : nullptr);
        for (const char* protocol : {"tls", "https"}) {
            CSSError error(&cb);
            OptionList* options = CreateOptionList();
            EXPECT_EQ(f.CreateStream(protocol, &error, options, &cb, nullptr), nullptr);
            EXPECT_EQ(error.code(), linked ? CSS_ERR_LOAD_LIBRARY : CSS_ERR_NOT_LINKED) << protocol;
            EXPECT_STREQ(error.parm(0), linked ? "libstrmrsa17_r.so" : "tyci") << protocol;
            options->Destroy();
        }
        CSSError error(&cb);
        // Availability depends only on the layer's creator. In the second round it is true
        // although no TLS stack can be created for want of a provider library.
        EXPECT_EQ(f.IsStreamAvailable(CSS_STREAM_TYCI, &error), linked);
    }
    CSSError error(&cb);
    EXPECT_TRUE(f.IsStreamAvailable(CSS_STREAM_BUFFER, &error));
    EXPECT_TRUE(f.IsStreamAvailable(CSS_STREAM_HTTP, &error));
}

TEST(StreamFactory, AFailedInitReleasesEverything) {
    // Static, so that the lambdas below can count without capturing anything.
    static int frees = 0, allocs = 0;
    CSSCallbacks cb;
    cb.malloc_fn = [](void*, size_t n) {
        ++allocs;
        return malloc(n);
    };
    cb.free_fn = [](void*, void* m) {
        ++frees;
        free(m);
    };
    CSSFactory f;
    CSSRegisterLinkedStreams(&f);
    // A bottom layer whose Init fails without saying why.
    f.SetInternalStreamCreateFunc(
        CSS_STREAM_TCPIP,
        [](ClientSyncStream*, CSSError* e, const CSSCallbacks* c, UTLog* l) -> ClientSyncStream* {
            auto* s = css_new<MemoryStream>(c, e, c, l);
            // The stream is allocated but its Init will fail without recording an error, which
            // leaves the factory to supply a code.
            if (s) s->init_result = false;
            return s;
        });
    CSSError error(&cb);
    OptionList* options = CreateOptionList();
    // Puts a buffer layer above the failing one, so the stack being built has more than one layer.
    ASSERT_EQ(options->Parse("_write_buffer_size=64", true), 0);
    // Cleared last, so that only the memory CreateStream itself takes and returns is counted.
    allocs = frees = 0;
    EXPECT_EQ(f.CreateStream("tcpip", &error, options, &cb, nullptr), nullptr);
    EXPECT_EQ(error.code(), CSS_ERR_NO_MEMORY);  // nobody said why: the factory says something
    // Without this check, a call that never used the callbacks would pass the balance test below
    // with 0 equal to 0.
    EXPECT_GT(allocs, 0);
    EXPECT_EQ(allocs, frees);
    options->Destroy();
}

// ---- Plug-ins ---------------------------------------------------------------------------------------

class Plugins : public ::testing::Test {
  protected:
    // tcpip comes from the linked-in layers, while zlib and the e2ee layers have to be found as
    // libraries under the root set by root_.
    void SetUp() override {
        CSSRegisterLinkedStreams(&factory_);
        // zlib is linked in; without its creator the factory looks for the plug-in library.
        factory_.SetInternalStreamCreateFunc(CSS_STREAM_ZLIB, nullptr);
    }
    // The list is stored before it is parsed, so TearDown destroys it whichever way this returns.
    // A parse failure also returns null but leaves the error untouched, which is why callers check
    // the code as well.
    ClientUserStreamInstance* create(const char* text, CSSError* error) {
        OptionList* options = CreateOptionList();
        options_.push_back(options);
        if (options->Parse(text, true) != 0) return nullptr;
        return factory_.CreateStream("tcpip", error, options, &cb_, nullptr);
    }
    void TearDown() override {
        for (OptionList* o : options_) o->Destroy();
    }
    // Asks the plug-in how many of its streams exist. This relies on the dynamic loader returning
    // the already loaded image for the same file, so the counter read is the one the factory's
    // streams change. The load is paired with an unload so that the check does not hold the
    // library itself. -1 means the function was not found and matches no expected count.
    int live() {
        a_ut_library lib = UTLoadLibrary(KX_FAKE_STREAM_ROOT "/lib64/libstrmzlib17_r.so");
        auto count = UTGetProcAddressAs<int (*)()>(lib, "FakeStreamLiveCount");
        int n = count ? count() : -1;
        UTUnloadLibrary(lib);
        return n;
    }

    // Declared before factory_, so the variable is set before the factory is constructed and stays
    // set until after it is destroyed.
    ScopedEnv root_{"KXDIR17", KX_FAKE_STREAM_ROOT};
    CSSCallbacks cb_;
    CSSFactory factory_;
    std::vector<OptionList*> options_;
};

// The count goes 1, 2, 1, 0 as two stacks come and go, and the library must stay loaded until it
// reaches 0. The second stack spells the name in capitals and must still share the first one's
// library.
TEST_F(Plugins, LoadedOnceAndUnloadedWithTheLastStack) {
    CSSError e1(&cb_), e2(&cb_);
    ClientUserStreamInstance* a = create("compression=zlib", &e1);
    ASSERT_NE(a, nullptr) << e1.code() << " " << (e1.parm(0) ? e1.parm(0) : "");
    EXPECT_TRUE(factory_.plugin_loaded(CSS_STREAM_ZLIB));
    EXPECT_EQ(factory_.ref_count(CSS_STREAM_ZLIB), 1u);
    ClientUserStreamInstance* b = create("compression=ZLIB", &e2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(factory_.ref_count(CSS_STREAM_ZLIB), 2u);
    EXPECT_EQ(live(), 2);
    factory_.DestroyStream(a);
    EXPECT_TRUE(factory_.plugin_loaded(CSS_STREAM_ZLIB));
    EXPECT_EQ(live(), 1);
    factory_.DestroyStream(b);
    EXPECT_FALSE(factory_.plugin_loaded(CSS_STREAM_ZLIB));
    EXPECT_EQ(factory_.ref_count(CSS_STREAM_ZLIB), 0u);
}

// A missing library is reported by its file name, a library lacking the creator by the function's
// name. The last row asks for two plug-ins of which only zlib can be loaded, so the failure of the
// other must also leave zlib unloaded.
TEST_F(Plugins, MissingLibrariesAndEntryPoints) {
    const struct {
        const char* options;
        uint16_t code;
        const char* parm;
    } cases[] = {
        {"e2ee_public_key=k", CSS_ERR_LOAD_LIBRARY, "libstrmrsa17_r.so"},
        {"e2ee_public_key=k;fips=1", CSS_ERR_ENTRY_POINT, "CreateRsaFipsE2eeStream"},
        {"e2ee_public_key=k;compression=zlib", CSS_ERR_LOAD_LIBRARY, "libstrmrsa17_r.so"},
    };
    for (const auto& c : cases) {
        CSSError e(&cb_);
        EXPECT_EQ(create(c.options, &e), nullptr) << c.options;
        EXPECT_EQ(e.code(), c.code) << c.options;
        EXPECT_STREQ(e.parm(0), c.parm) << c.options;
        EXPECT_FALSE(factory_.plugin_loaded(CSS_STREAM_ZLIB)) << c.options;  // nothing kept
    }
}

TEST_F(Plugins, NeverFromTheCurrentFolder) {
    TempDir cwd;
    ScopedEnv no_root("KXDIR17", nullptr);
    // Copies the working plug-in under its exact name, so a failed load cannot be blamed on a bad
    // or misnamed file, only on the search not looking there.
    std::ifstream in(KX_FAKE_STREAM_ROOT "/lib64/libstrmzlib17_r.so", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string data = bytes.str();
    cwd.write("libstrmzlib17_r.so", std::vector<unsigned char>(data.begin(), data.end()));
    char old[4096];
    // The current folder belongs to the whole process, so it is saved here and restored at the
    // end. The checks in between use EXPECT because a failed ASSERT would return early and leave
    // later tests in the temporary folder.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    CSSError e(&cb_);
    EXPECT_EQ(create("compression=zlib", &e), nullptr);
    EXPECT_EQ(e.code(), CSS_ERR_LOAD_LIBRARY);
    ASSERT_EQ(chdir(old), 0);
}

// ---- Logging ----------------------------------------------------------------------------------------

TEST(StreamFactory, LogsToTheCallersTargetOrToItsOwnFile) {
    // One factory serves all three blocks, and its instance numbers run on whatever the log
    // target: the first stack is <1>, the second <2>.
    CSSCallbacks cb;
    CSSFactory f;
    CSSRegisterLinkedStreams(&f);
    {
        CaptureLog log;
        CSSError e(&cb);
        OptionList* options = CreateOptionList();
        ASSERT_EQ(options->Parse("_log_all=2", true), 0);
        ClientUserStreamInstance* h = f.CreateStream("tcpip", &e, options, &cb, &log);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->name, "<1>");
        EXPECT_TRUE(log.contains("<1> [factory] Ferrant Client ")) << log.all();
        EXPECT_TRUE(log.contains("<1> [factory] created tcpip stream instance"));
        EXPECT_TRUE(log.contains("<1> [tcpip] Logging enabled (level 2)"));
        f.DestroyStream(h);
        options->Destroy();
    }
    TempDir dir;
    std::string path = dir.file("streams.log");
    {
        CSSError e(&cb);
        OptionList* options = CreateOptionList();
        ASSERT_EQ(options->Parse(("_logfile=" + path).c_str(), true), 0);
        ClientUserStreamInstance* h = f.CreateStream("tcpip", &e, options, &cb, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->name, "<2>");
        f.DestroyStream(h);
        options->Destroy();
        // Read only after the stack has been destroyed, so the check does not depend on log output
        // still pending while it was in use.
        std::ifstream in(path);
        std::string first;
        std::getline(in, first);
        EXPECT_NE(first.find("Ferrant Client"), std::string::npos) << first;
    }
    {
        CSSError e(&cb);
        OptionList* options = CreateOptionList();
        // The folder "missing" is never created, so the log file cannot be opened. That must fail
        // the whole creation and not yield a stack that runs without its log.
        ASSERT_EQ(options->Parse(("_logfile=" + dir.path() + "/missing/x.log").c_str(), true), 0);
        EXPECT_EQ(f.CreateStream("tcpip", &e, options, &cb, nullptr), nullptr);
        EXPECT_EQ(e.code(), CSS_ERR_LOG_FILE);
        options->Destroy();
    }
}

}  // namespace
