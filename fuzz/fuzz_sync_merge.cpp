// Row records merged per row: operations (u8 operation code, u8 length, that many bytes of row
// records) of one table (id INT key, val VARCHAR NULL, doc LONG VARCHAR NULL) go into a merge table
// with a blob store; the pending rows are read back and dropped. Records that do not hold
// together are refused; nothing is read outside them, and blob positions that name nothing
// change nothing.
#include <cstdint>
#include <cstdlib>

#include "dbtools/log/vstore.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/update_merger.h"

namespace {

short quiet(const char*) {
    return 0;
}
void no_exit(int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Column columns[3];
    columns[0].name = "id";
    columns[0].domain = 2;
    columns[0].flags = Column::PRIMARY_KEY;
    columns[1].name = "val";
    columns[1].domain = 7;
    columns[1].flags = Column::NULLABLE;
    columns[2].name = "doc";
    columns[2].domain = 16;
    columns[2].flags = Column::NULLABLE;
    Article article;
    article.table_id = 700;
    article.columns = columns;
    article.column_count = 3;

    VEnvironment env = {quiet, quiet, quiet, quiet, no_exit, 0, nullptr};
    VAdmin admin;
    if (!admin.init(&env, nullptr, 0, 0, nullptr)) return 0;
    VStore* store = admin.create(TC_PAGE_STORE);
    AccountManager accounts;
    accounts.init(nullptr);
    accounts.create(700, store);
    {
        SyncBlobMgrLite blobs(admin.manager(), 0);
        // A few real blobs, so that some positions in the input may name one.
        for (int i = 0; i < 3; ++i) {
            blobs.CreateBlob();
            blobs.AddToBlob("long value", 10);
            uint32_t n;
            blobs.CloseBlob(&n);
        }
        UpdateMerger merger(admin.manager(), &blobs, 0);
        for (size_t at = 0; at + 2 <= size;) {
            const uint8_t code = data[at];
            const size_t length = data[at + 1];
            at += 2;
            if (length > size - at) break;
            BlobRefCnt counters;
            if (merger.AddUpdate(store, data + at, code, uint32_t(length), &article, &counters, code & 0x80))
                UpdateMerger::RefBlobs(&blobs, data + at, uint32_t(length), counters.first - 1,
                                       counters.second - 1);
            at += length;
        }
        merger.forEach([&](uint8_t, a_v_entry_hdl h, const uint8_t*, uint32_t) {
            const uint8_t* bytes;
            uint32_t n;
            merger.ReadRow(store, h, &bytes, &n);
        });
        merger.RemoveUploadedOps(&accounts);
    }
    admin.destroy(store);
    admin.fini();
    return 0;
}
