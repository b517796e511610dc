/*
 * Stands in for the log scanner so that translation can be tested without a log file. OpDriver
 * owns an operation and its blob stores and calls a handler table's slots in scan order: open,
 * then positions, rows and commits, then close. FakeScan installs four scan entry points: init
 * builds a driver, poll runs the test's body on it, and fini closes it. Those entry points are
 * plain functions and reach the test through g_fake, so one FakeScan is active at a time.
 */
#include "testkit/log_translate.h"

#include <cstring>

#include "dbtools/logtools/translate_log.h"
#include "utils/ut_exit.h"

namespace testkit {

OpDriver::OpDriver(bool drop_trigger_ops) {
    admin.init(env.strings(), env.env.queue_cb, env.env.error_cb, env.env.info_cb, env.env.limit_cb,
               env.env.fatal, nullptr, 0, drop_trigger_ops ? 1 : 0, 0, 1 << 16, nullptr);
    op = LogOpInit(nullptr);
}

OpDriver::~OpDriver() {
    // Comes first so that the table's ScanStop and Fini slots run while the stores and the
    // operation still exist.
    close();
    for (VStore* s : stores_) admin.destroy(s);
    admin.destroyAllBlobs();
    admin.fini();
    LogOpFini(op);
}

bool OpDriver::open(a_logop_interface* t, a_scan_log* request) {
    table = t;
    state = t->Init(request, op, 0, nullptr);
    // A refused Init leaves state null, so ScanStart is not called and a later close does nothing.
    if (state == nullptr) return false;
    t->ScanStart(state, 0);
    // Enters connection 1 at once, so rows can be sent without choosing a connection.
    connection(1);
    return true;
}

void OpDriver::close() {
    // Makes a second call harmless: fake_fini closes the driver, and its destructor then calls
    // close again.
    if (state == nullptr) return;
    table->ScanStop(state, pos_, 1, 0);
    table->Fini(state);
    state = nullptr;
}

a_log_table* OpDriver::define(uint32_t id, const std::string& owner, const std::string& name,
                              const std::vector<ColumnSpec>& cols, bool primary_key,
                              const std::vector<uint8_t>& name_flags) {
    a_log_value n, o;
    LogOpValueInitRef(&n, const_cast<char*>(name.c_str()), name.size());
    LogOpValueInitRef(&o, const_cast<char*>(owner.c_str()), owner.size());
    a_log_table* t = LogOpAddTable(op, id, &n, &o, primary_key, 0, uint32_t(cols.size()), 0, nullptr);
    for (uint32_t i = 0; i < cols.size(); ++i) {
        a_log_value cn;
        LogOpValueInitRef(&cn, const_cast<char*>(cols[i].name.c_str()), cols[i].name.size());
        // name_flags may be shorter than cols; the remaining columns keep the flags their value
        // was initialized with.
        if (i < name_flags.size()) cn.flags = name_flags[i];
        LogOpAddColumn(op, t, i, &cn, a_domain_def{cols[i].binary ? 11u : 2u, {0, 0}}, cols[i].width,
                       cols[i].key, cols[i].binary, nullptr, 0, 0, 0, 1, 0, 0);
    }
    return t;
}

void OpDriver::connection(uint16_t conn) {
    // As the scanner does: the table's state of the connection left is kept and given back.
    if (current_ != nullptr) saved_[conn_] = table->GetConnection(state);
    // Changed only after the old connection's state was saved, because conn_ is the index it is
    // saved under. On the first entry current_ is null and nothing is saved.
    conn_ = conn;
    // Grows to the highest number used: entering 5 first makes six entries, and the other stores
    // stay null until their connection is entered.
    if (conn >= stores_.size()) {
        stores_.resize(conn + 1u, nullptr);
        saved_.resize(conn + 1u, 0);
    }
    // A store is made on the first entry and reused on each return, so it lives until the
    // destructor.
    if (stores_[conn] == nullptr) stores_[conn] = admin.create(TC_PAGE_STORE);
    current_ = stores_[conn];
    table->SetConnection(state, conn, current_, reinterpret_cast<void*>(saved_[conn]));
}

void OpDriver::at(uint64_t position) {
    pos_ = position;
    table->SetOperationPos(state, position);
}

void OpDriver::values(a_val_list* list, a_log_table* t, const std::vector<std::pair<uint32_t, Val>>& vals,
                      a_val_id image) {
    for (const auto& [col, v] : vals) {
        // lv refers to the bytes instead of holding them, so the text is copied into keep_, which
        // outlasts this loop and the slot call that follows.
        keep_.push_back(v.text);
        a_log_value lv;
        LogOpValueInitRef(&lv, const_cast<char*>(keep_.back().data()), keep_.back().size());
        if (v.quoted) lv.flags |= LOGVAL_NEEDS_QUOTES;
        if (t->columns[col].flags & LOGCOL_BINARY) lv.flags |= LOGVAL_BINARY;
        // Stays all ones for a value without pieces.
        uint32_t variable = ~0u;
        if (!v.pieces.empty()) {
            // createBlob needs the full size up front. Pieces of 3 and 4 bytes make a blob of 7,
            // then written with two opInit and write pairs, so the blob is built in the pieces the
            // test gave.
            uint32_t total = 0;
            for (const std::string& p : v.pieces) total += uint32_t(p.size());
            VStore* blob = admin.createBlob(total, (t->columns[col].flags & LOGCOL_BINARY) ? 1 : 0);
            for (const std::string& p : v.pieces) {
                blob->opInit(0, 0, 0);
                blob->write(p.data(), int(p.size()));
            }
            variable = blob->storeToAddress();
        }
        LogOpAddValue(op, list, t, col, &lv, image, variable, v.null, !v.pieces.empty());
    }
}

// Empties the three lists after each row, whichever were filled; otherwise the next row would
// carry this one's values.
void OpDriver::clear() {
    LogOpRemoveValues(op, &op->new_values);
    LogOpRemoveValues(op, &op->old_values);
    LogOpRemoveValues(op, &op->verify_values);
}

// The table and values are staged in op before the slot runs, since the slot reads them from
// there. The end offset is the position plus one: a row at 100 ends at 101.
void OpDriver::insert(a_log_table* t, const std::vector<std::pair<uint32_t, Val>>& row) {
    op->current_table = t;
    values(&op->new_values, t, row, VAL_NEW);
    table->Insert(state, 1, pos_ + 1);
    clear();
}

// Fills the new and old lists and leaves the verify list empty.
void OpDriver::update(a_log_table* t, const std::vector<std::pair<uint32_t, Val>>& new_values,
                      const std::vector<std::pair<uint32_t, Val>>& old_values) {
    op->current_table = t;
    values(&op->new_values, t, new_values, VAL_NEW);
    values(&op->old_values, t, old_values, VAL_OLD);
    table->Update(state, 0, 0, 1, pos_ + 1);
    clear();
}

void OpDriver::remove(a_log_table* t, const std::vector<std::pair<uint32_t, Val>>& old_values) {
    op->current_table = t;
    values(&op->old_values, t, old_values, VAL_OLD);
    table->Delete(state, 1, pos_ + 1);
    clear();
}

void OpDriver::commit() {
    table->Commit(state, pos_, pos_, nullptr, nullptr, conn_);
    table->EndTransaction(state, 2, pos_, 0);
    // Done last, because a table may still read blobs while it handles the commit or the end of
    // the transaction.
    admin.destroyAllBlobs();
}

void OpDriver::checkpoint(uint32_t date, const std::string& text) {
    keep_.push_back(text);
    table->Checkpoint(state, const_cast<char*>(keep_.back().c_str()), date, pos_, 0, 0);
}

// ---- The scan entry points ----------------------------------------------------------------------

namespace {

struct Fake {
    FakeScan* owner;
    std::function<int(OpDriver&)> body;
};
Fake* g_fake = nullptr;

struct Handle {
    OpDriver driver;
    a_scan_log* request;
};

void* fake_init(a_scan_log* request, int* code) {
    g_fake->owner->request = *request;
    g_fake->owner->started = true;
    // The strings are copied separately, since the pointers inside the copied request may not
    // outlive the scan.
    g_fake->owner->output_directory = request->output_directory ? request->output_directory : "";
    g_fake->owner->application_name = request->application_name ? request->application_name : "";
    auto* h = new Handle;
    h->request = request;
    *code = 0;
    // code stays 0 here, so a refusal by the table shows only as the null handle.
    if (!h->driver.open(request->handlers, request)) {
        delete h;
        return nullptr;
    }
    return h;
}
int fake_set_start(void*, uint64_t*) {
    return 0;
}
// Carries the handle in and the body's result out through spawnp's single pointer.
struct a_poll {
    Handle* handle;
    int result;
};
// The body's own result goes into the struct and 0 is returned, so a nonzero value from spawnp
// means an exit was taken.
int run_body(void* arg) {
    auto* p = static_cast<a_poll*>(arg);
    p->result = g_fake->body(p->handle->driver);
    return 0;
}
// As the scanner's poll: an exit taken below it (a consumer's failure) ends the poll with its code.
int fake_poll(void* handle, uint32_t, uint64_t* start, uint64_t* stop) {
    // Both pointers are read unconditionally, so the caller must supply them.
    g_fake->owner->start = *start;
    g_fake->owner->stop = *stop;
    a_poll p{static_cast<Handle*>(handle), 0};
    const int left = spawnp(run_body, &p);
    // An exit with code 3 gives 3 and the stored result is ignored; a body that returns 5 normally
    // gives 5.
    return left != 0 ? left : p.result;
}
int fake_fini(void* handle, int result, uint32_t) {
    auto* h = static_cast<Handle*>(handle);
    h->driver.close();
    delete h;
    return result;
}

}  // namespace

FakeScan::FakeScan(std::function<int(OpDriver&)> body) {
    memset(&request, 0, sizeof request);
    g_fake = new Fake{this, std::move(body)};
    fake_ = g_fake;
    a_scan_entry_points p{fake_init, fake_set_start, fake_poll, fake_fini};
    TranslateSetScanEntryPoints(&p);
}

FakeScan::~FakeScan() {
    // A newer FakeScan may have taken over. If A is made, then B, destroying A must leave B's
    // entry points and g_fake in place, so A frees only its own Fake.
    if (g_fake == fake_) {
        TranslateSetScanEntryPoints(nullptr);
        g_fake = nullptr;
    }
    delete static_cast<Fake*>(fake_);
}

}  // namespace testkit
