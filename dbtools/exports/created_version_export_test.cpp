// DBCreatedVersion as a front end calls it, over files written from the format description.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/dbfile_writer.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

// Checks which release DBCreatedVersion reports for a store file's header, and the codes it
// returns for input it refuses. SetUp looks the entry point up through the product session, and
// the tests then call it through run(), which fills a fresh record and hands back both the return
// code and the release. Error texts gather in Captured, shared between calls, so it is cleared
// before a test relies on it.
class CreatedVersion : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this the
        // lookup would go on in a half-made session.
        if (HasFatalFailure()) return;
        created_ = entry<int (*)(a_created_version_parms*)>("DBCreatedVersion");
        ASSERT_TRUE(created_);
        Captured::clear();
    }
    void TearDown() override { ProductSession::TearDown(); }
    int run(const std::string& file, unsigned char* result,
            unsigned short version = DB_TOOLS_VERSION_NUMBER) {
        a_created_version_parms p = {};
        p.version = version;
        p.errorrtn = Captured::on_error;
        p.dbname = file.c_str();
        // No case expects 0xEE, so a release of 0 afterwards was written by the call, not left
        // over.
        p.created_version = 0xEE;
        int rc = created_(&p);
        *result = p.created_version;
        return rc;
    }
    int (*created_)(a_created_version_parms*) = nullptr;
};

TEST_F(CreatedVersion, ReleaseFollowsTheStoreVersionOfTheHeader) {
    // Stores 7 and 8 share release 17. The last row is the store 4 list plus capability 5: that
    // one addition turns release 11 with code 0 into release 0 with code 2.
    struct Case {
        std::vector<unsigned> caps;
        unsigned char release;
        int rc;
    } cases[] = {
        {{1, 16, 64, 98}, 17, 0},  // store 8
        {{1, 16, 64, 90}, 17, 0},  // store 7
        {{1, 16, 64, 81}, 16, 0},  // store 6
        {{1, 16, 64, 70}, 12, 0},  // store 5
        {{1, 16, 64}, 11, 0},      // store 4
        {{1, 16, 48}, 10, 0},      // store 3
        {{1, 16, 64, 5}, 0, 2},    // a capability unknown here: no store
    };
    int n = 0;
    for (const Case& c : cases) {
        testkit::DbFileSpec spec;
        spec.caps = c.caps;
        std::string path = dir_.file("v" + std::to_string(n++) + ".db");
        testkit::DbFileWriter w(spec);
        w.add_page(w.empty_page(1, 0, 1));
        w.write(path);
        unsigned char release = 0xEE;
        EXPECT_EQ(run(path, &release), c.rc) << path;
        EXPECT_EQ(release, c.release) << path;
    }
}

TEST_F(CreatedVersion, FilesThatAreNoDatabase) {
    // Length decides the code here: 8192 bytes of x give 2, three bytes give 3.
    std::string garbage = dir_.file("garbage.db");
    std::ofstream(garbage, std::ios::binary) << std::string(8192, 'x');
    std::string tiny = dir_.file("tiny.db");
    std::ofstream(tiny, std::ios::binary) << "abc";
    unsigned char release = 0xEE;
    EXPECT_EQ(run(garbage, &release), 2);
    EXPECT_EQ(release, 0);
    EXPECT_EQ(run(tiny, &release), 3);
    EXPECT_EQ(release, 0);
    // Drops what the two calls above reported, so #5417 can only come from the missing file.
    Captured::clear();
    EXPECT_EQ(run(dir_.file("missing.db"), &release), 3);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5417")) << testing::PrintToString(Captured::errors());
}

TEST_F(CreatedVersion, RefusedRecordVersion) {
    unsigned char release = 0;
    // A refused record gives 1, apart from the 2 and 3 that bad files give.
    EXPECT_EQ(run(path_, &release, 15999), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5521"));
}

}  // namespace
