// Which major release created a database file, from its header page alone.
#include "dbtools/admin/created_version.h"

#include <fcntl.h>

#include "dbfile/dbfile_access.h"
#include "dbfile/store_iface.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/ut_alloc.h"

namespace {
constexpr unsigned kMsgNotDatabase = 5449;  // (s) the file
}  // namespace

unsigned char ReleaseOfStoreVersion(int store_version) {
    static const unsigned char kRelease[] = {9, 9, 9, 10, 11, 12, 16, 17, 17};
    if (store_version < 0 || store_version >= static_cast<int>(sizeof kRelease)) return 0;
    return kRelease[store_version];
}

int CreatedVersion(a_created_version_parms* parms) {
    if (parms == nullptr) return 1;
    if (ToolsVersionRefused(parms->version, parms->errorrtn)) return 1;
    parms->created_version = 0;
    a_dbtools_vars vars;
    a_db_store_version found = -1;
    uint32_t size = MaxDefPageSize();
    void* page = ut_malloc(size);
    if (page == nullptr) {
        NoMemory(size, parms->errorrtn);
        return 4;
    }
    UTErrorCode err;
    if (!OpenAndReadDefPage(parms->dbname, O_RDONLY | O_CLOEXEC, &vars, false, false, parms->errorrtn, page,
                            &err, nullptr)) {
        ut_free(page);
        return 3;
    }
    int exp = 0;
    int32_t code = OpenStoreInterfaceForDB(page, static_cast<int>(size), &vars, &exp, 0, &found);
    parms->created_version = ReleaseOfStoreVersion(found);
    // A header of no known layout is no database; one of a layout this library cannot attach is
    // known by its release (the caller reads it) without a store.
    if (found < 0) MessageByID(parms->errorrtn, kMsgNotDatabase, parms->dbname);
    CloseDB(&vars);
    ut_free(page);
    return code != 0 ? 2 : 0;
}
