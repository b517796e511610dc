// The operation store driven by random sequences of entries, groups, undos, deletes, reads and
// outputs, checked after every output against a plain list of what it should hold, forward and
// in reverse units, over pages that spill to the files, with write, read and memory failures
// injected: a failure must end the run through the fatal function with its code and a message,
// and everything must still be released.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbtools/log/vstore.h"
#include "testkit/heap_fault.h"
#include "testkit/store_output.h"
#include "testkit/temp_store_env.h"
#include "utils/ut_exit.h"

namespace {

using namespace vstore_test;

struct ModelEntry {
    std::string data;
    uint8_t type;
    uint32_t value;
    uint32_t unit;  // undo units: 1 for a unit's start, more for placeholders
    bool later;     // a later entry of a group: no unit of its own in reverse order
    bool deleted;
    a_v_entry_hdl handle;
    bool entry = true;  // false: placeholder units left after an undo took their entry
};

enum class Fault { none, write, read, memory };

struct ModelRun {
    unsigned seed;
    Fault fault;
    unsigned reverse;
    unsigned cache;
    bool encrypt;
    testkit::TempStoreEnv* env;
    VAdmin* admin;
    VStore* store = nullptr;
    int outputs = 0;
    std::string failure;  // the first mismatch
};

void check(ModelRun& r, bool ok, const std::string& what) {
    if (!ok && r.failure.empty()) r.failure = what;
}

std::vector<Whole> expected(const std::vector<ModelEntry>& m, bool reverse) {
    std::vector<std::vector<const ModelEntry*>> units;
    for (const ModelEntry& e : m) {
        if (!e.later || units.empty()) units.emplace_back();
        units.back().push_back(&e);
    }
    std::vector<Whole> out;
    auto take = [&](const std::vector<const ModelEntry*>& u) {
        for (const ModelEntry* e : u)
            if (!e->deleted && e->entry) out.push_back(Whole{e->data, e->type, e->value});
    };
    if (reverse)
        for (auto u = units.rbegin(); u != units.rend(); ++u) take(*u);
    else
        for (const auto& u : units) take(u);
    return out;
}

int drive(void* arg) {
    ModelRun& r = *static_cast<ModelRun*>(arg);
    testkit::TempStoreEnv& t = *r.env;
    std::mt19937 rng(r.seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    if (!r.admin->init(t.strings(), t.env.queue_cb, t.env.error_cb, t.env.info_cb, t.env.limit_cb,
                       t.env.fatal, nullptr, 0, 0, r.reverse, r.cache, nullptr))
        return 0;
    if (r.encrypt) r.admin->encryptPages();
    r.store = r.admin->create(TC_PAGE_STORE);
    VStore* s = r.store;
    std::vector<ModelEntry> model;
    bool group = false, group_started = false;

    auto add = [&](bool unit) {
        uint32_t size = pick(10) == 0 ? pick(12000) : pick(200);
        std::string data(size, '\0');
        for (char& c : data) c = char('a' + pick(26));
        ModelEntry e{data, uint8_t(1 + pick(30)), uint32_t(rng()), unit, group && group_started, false, {}};
        if (unit) s->mark |= V_MARK_UNDO_UNIT;
        ASSERT_EQ(s->opInit(e.type, e.value, uint16_t(pick(300))), 1);
        if (group) group_started = true;
        e.handle = s->getEntryHdl();
        // The text may come in parts.
        size_t at = 0;
        while (at < data.size()) {
            size_t n = std::min<size_t>(data.size() - at, 1 + pick(5000));
            s->write(data.data() + at, int(n));
            at += n;
        }
        model.push_back(e);
    };

    for (int op = 0; op < 250 && r.failure.empty(); ++op) {
        uint32_t what = pick(100);
        if (what < 50 && pick(8) == 0) {
            // Placeholders, at times as many as a hostile log's undo count asks for.
            const uint32_t k = pick(10) == 0 ? 0x0fffffffu - pick(5) : 1 + pick(5);
            check(r, s->placeholders(k, 27) == 1, "placeholders");
            model.push_back(ModelEntry{"", 27, 0, k, false, false, s->getEntryHdl()});
        } else if (what < 50) {
            add(pick(3) == 0);
        } else if (what < 58) {
            group = true;
            group_started = false;
            s->setGroupStatus(1);
            for (uint32_t k = 1 + pick(4); k > 0; --k) add(false);
            s->setGroupStatus(0);
            group = false;
        } else if (what < 68) {
            uint32_t n = pick(20) == 0 ? 0xfffffff0u - pick(100) : pick(4);
            s->undoOperations(n);
            uint64_t units = 0;
            for (const ModelEntry& e : model) units += e.unit;
            if (n > units) n = uint32_t(units);
            size_t cut = model.size();
            for (uint32_t left = n; left > 0;) {
                ModelEntry& e = model[cut - 1];
                if (e.unit > left) {
                    // The placeholders' entry is on top of their units.
                    e.unit -= left;
                    e.entry = false;
                    break;
                }
                left -= e.unit;
                --cut;
            }
            model.resize(cut);
            uint64_t held = 0;
            for (const ModelEntry& e : model) held += e.unit;
            check(r, s->undoUnits() == held, "undo count");
        } else if (what < 76 && !model.empty()) {
            ModelEntry& e = model[pick(uint32_t(model.size()))];
            if (!e.entry) continue;
            if (e.data.empty() && pick(2))
                s->deleteEntry(&e.handle);
            else
                s->deleteMultiPageEntry(&e.handle, pick(2));
            e.deleted = true;
        } else if (what < 84 && !model.empty()) {
            const ModelEntry& e = model[pick(uint32_t(model.size()))];
            if (!e.entry) continue;
            a_output_data rec = {};
            unsigned deleted = 9;
            bool read = s->readEntry(&e.handle, &deleted, &rec) == 1;
            check(r, read, "read back");
            if (read) {
                std::string got(static_cast<const char*>(rec.data), rec.length);
                check(r,
                      e.data.compare(0, got.size(), got) == 0 && rec.op_type == e.type &&
                          rec.op_value == e.value && deleted == unsigned(e.deleted),
                      "entry read back");
            }
        } else if (what < 94) {
            Sink sink;
            int ok = s->outputStore(uint64_t(op), 1, collect, as_param(&sink), nullptr);
            check(r, ok == 1, "output result");
            std::vector<Whole> got = join(sink.pieces), want = expected(model, r.reverse != 0);
            bool same = got.size() == want.size();
            for (size_t i = 0; same && i < got.size(); ++i)
                same = got[i].data == want[i].data && got[i].type == want[i].type &&
                       got[i].value == want[i].value;
            check(r, same,
                  "output " + std::to_string(r.outputs) + ": " + std::to_string(got.size()) + " entries, " +
                      std::to_string(want.size()) + " expected");
            ++r.outputs;
        } else {
            s->reset();
            model.clear();
        }
    }
    return 0;
}

TEST(StoreModel, RandomSequencesMatchAPlainList) {
    for (unsigned seed = 1; seed <= 48; ++seed) {
        SCOPED_TRACE(seed);
        ModelRun r{};
        r.seed = seed;
        r.fault = Fault(seed % 4 == 0 ? 1 + (seed / 4) % 3 : 0);
        r.reverse = seed % 3 == 0;
        r.cache = seed % 2 || r.fault != Fault::none ? 8192 : 65536;  // one slot: every page goes to the file
        r.encrypt = seed % 5 == 0;
        testkit::TempStoreEnv env(true);
        VAdmin admin;
        r.env = &env;
        r.admin = &admin;
        int code;
        {
            std::unique_ptr<testkit::PageIOFaults> io;
            std::unique_ptr<testkit::HeapFault> heap;
            if (r.fault == Fault::write || r.fault == Fault::read) {
                io.reset(new testkit::PageIOFaults);
                (r.fault == Fault::write ? io->fail_write_after : io->fail_read_after) = seed % 23;
            } else if (r.fault == Fault::memory) {
                heap.reset(new testkit::HeapFault(seed % 7));
            }
            code = spawnp(drive, &r);
        }
        EXPECT_EQ(r.failure, "");
        if (r.fault == Fault::none) {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(env.fatals.empty());
            EXPECT_GT(r.outputs, 0);
        } else if (code != 0) {
            // The run ended at its first failure, with the code of the kind of failure.
            ASSERT_EQ(env.fatals.size(), 1u);
            EXPECT_EQ(env.fatals[0], code);
            if (r.fault == Fault::memory) {
                EXPECT_TRUE(code == 4 || code == 1) << code;
            } else {
                EXPECT_EQ(code, 3);
                ASSERT_EQ(env.errors.size(), 1u);
                EXPECT_EQ(env.errors[0].substr(0, 5), r.fault == Fault::write ? "#5606" : "#5442");
            }
        }
        delete r.store;  // memory only: the run may have ended anywhere
    }
}

}  // namespace
