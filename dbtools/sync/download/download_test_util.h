// Test support of the download: a download stream over bytes in memory, the peer's rows of a
// table, and a client database whose published table the operators write.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/download/domain_mappers.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/download/row_operators.h"
#include "dbtools/sync/protocol/protocol_test_util.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/wire/response_reader.h"
#include "streams/stream_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/sync_peer_codec.h"
#include "utils/decimal/ap.h"
#include "utils/time/timestamp.h"

namespace dltest {

namespace sp = testkit::sync;

// The bytes of a download, handed out as the response reader would: as many as asked while they
// last.
class DownloadBytes : public RPInputSyncStream {
  public:
    explicit DownloadBytes(std::string bytes) : bytes_(std::move(bytes)) {}
    uint32_t readData(uint8_t* buffer, uint32_t n) override {
        const size_t k = bytes_.size() - at_ < n ? bytes_.size() - at_ : n;
        memcpy(buffer, bytes_.data() + at_, k);
        at_ += k;
        if (k < n) set_flags(FLAG_EXHAUSTED);
        return uint32_t(k);
    }

  private:
    std::string bytes_;
    size_t at_ = 0;
};

// The download response as the test peer frames it (chunks of 4000 bytes with keep-alive answers
// between them), read by the client's response reader.
struct Response {
    // cut: the server's stream ends after that many bytes of the framed response.
    explicit Response(const std::string& download, size_t cut = std::string::npos) {
        stream->input = sp::frame_message(5, VZRESP_ROWPACK_DOWNLOAD, download, 4000, true).substr(0, cut);
        ok = reader.ReadResponse(true) != 0;
    }
    ~Response() { stream->Destroy(); }
    CSSCallbacks callbacks;
    CSSError error{&callbacks};
    MemoryStream* stream = css_new<MemoryStream>(&callbacks, &error, &callbacks, nullptr, nullptr);
    VZPlainStreamAccess access{stream};
    RecordingRun run;
    VZResponseReader reader{&access, &run};
    bool ok = false;
};

inline a_timestamp stamp(int year, int month, int day, int hour, int minute, int second, int micro) {
    datetime dt{};
    dt.year = uint16_t(year);
    dt.month = uint8_t(month - 1);
    dt.day = uint8_t(day);
    dt.hour = uint8_t(hour);
    dt.minute = uint8_t(minute);
    dt.second = uint8_t(second);
    dt.fraction = micro;
    a_timestamp ts;
    timetotimestamp(&dt, &ts);
    return ts;
}

inline sp::Value number(int64_t v) {
    sp::Value x;
    x.number = v;
    return x;
}
inline sp::Value real(double v) {
    sp::Value x;
    x.real = v;
    return x;
}
inline sp::Value bytes(std::string v) {
    sp::Value x;
    x.bytes = std::move(v);
    return x;
}
inline sp::Value time_value(const a_timestamp& ts) {
    sp::Value x;
    x.minutes = ts.minutes;
    x.micro = ts.subminute;
    return x;
}
inline sp::Value null_value() {
    sp::Value x;
    x.null = true;
    return x;
}
// A decimal as the client's record lies.
inline sp::Value decimal(const char* text) {
    uint8_t record[AP_MAX_BYTES];
    s_to_num(text, strlen(text), record, AP_MAX_DIGITS, nullptr);
    return bytes(std::string(reinterpret_cast<char*>(record), record[0] + 2u));
}

// The peer's columns of a table as the client's metadata has them, key columns first.
inline std::vector<sp::Column> peer_columns(const Article* a, bool keys_only) {
    std::vector<sp::Column> out;
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < a->column_count; ++i) {
            const Column& c = a->columns[i];
            const bool key = (c.flags & Column::PRIMARY_KEY) != 0;
            if (key != (pass == 0) || (keys_only && !key)) continue;
            sp::Column p;
            p.name = c.name;
            p.domain = uint8_t(c.domain);
            p.flags = uint8_t(((c.flags & Column::NULLABLE) ? 0x80 : 0) | (key ? 0x40 : 0));
            p.size = uint16_t(c.width);
            out.push_back(p);
        }
    return out;
}

// A client database with published tables, its metadata loaded over the client's connection.
class DownloadFixture : public synctest::ClientDatabaseFixture {
  protected:
    void load(const std::vector<std::string>& schema) {
        ASSERT_NO_FATAL_FAILURE(make_database("client.db"));
        ASSERT_EQ(admin_.connect(connect_string()), 0);
        for (const std::string& sql : schema)
            ASSERT_EQ(admin_.run(sql), 0) << sql << ": " << testkit::esql_message(&admin_.ca);
        admin_.run("COMMIT");
        info_ = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(info_->Initialize(connect_string().c_str()), 1);
        ASSERT_EQ(info_->LoadSyncInfo(), 1) << testing::PrintToString(errors());
    }
    void TearDown() override {
        info_.reset();
        ClientFixture::TearDown();
    }
    Article* article(const char* name) {
        for (size_t i = 0; i < info_->article_count(); ++i)
            if (std::string(info_->article_at(i)->table_name) == name) return info_->article_at(i);
        return nullptr;
    }
    SyncDB* db() { return info_->db(); }
    std::string text(const std::string& sql) {
        admin_.run("COMMIT");  // a fresh view of what the client committed
        return testkit::esql_text(&admin_.ca, sql.c_str());
    }

    // One table's part of a download, applied as the apply does: the upsert, delete and delete-all
    // operators, rows decoded into them, "ok" at the table's end or what stopped it.
    std::string apply_table(RPInputSyncStream* s, Article* a) {
        std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), a, 10, 0)),
            remove(DeleteRowOperator(db(), a, 0));
        unsigned removed = 0;
        std::unique_ptr<RowOperator> all(DeleteAllRowOperator(db(), a, 0, &removed));
        if (!insert || !remove || !all || !s->Reinit(a->bitmap_bytes)) return "operators";
        insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
        remove->setInputColumnOrdering(ORDER_KEY);
        for (uint8_t op = 0;;) {
            if (!s->ReadByte(&op)) return s->failed() ? "stream failed" : "ended early";
            if (op == 0) return insert->fini() ? "ok" : "fini";
            if (op == 4) {
                if (s->ReadChunk(nullptr, 4) != 4) return "skip";
            } else if (op == 1) {
                if (!decode(s, insert.get(), db()) || !insert->execute()) return "upsert";
            } else if (op == 2) {
                if (!s->ReadRowHeader(0)) return "delete";
                RPDomainMapper keys(remove->inputColumns(), s);
                if (!keys.populate()) return "delete";
                s->EndRow();
                SkipBlobDomainMapper skip(remove->inputColumns(), s);
                if (!skip.populate() || !remove->execute()) return "delete";
            } else if (op == 10) {
                if (!all->execute()) return "delete all";
            } else {
                return "operation " + std::to_string(op);
            }
        }
    }

    // Decodes one row of the stream into the operator's input and its long values.
    static bool decode(RPInputSyncStream* s, RowOperator* op, SyncDB* db) {
        if (!s->ReadRowHeader(0)) return false;
        RPDomainMapper values(op->inputColumns(), s);
        if (!values.populate()) return false;
        s->EndRow();
        BlobDomainMapper blobs(op->inputColumns(), s, db, nullptr);
        return blobs.populate() != 0;
    }

    VerbosityInfo verbosity_ = 0;
    testkit::EsqlConnection admin_;
    std::unique_ptr<SyncInfo> info_;
};

// Tables published to one subscription: their CREATE statements and the publication's list
// ("TABLE DBA.a, TABLE DBA.b").
inline std::vector<std::string> published(std::vector<std::string> tables, const std::string& list) {
    tables.push_back("CREATE PUBLICATION DBA.p (" + list + ")");
    tables.push_back("CREATE SYNCHRONIZATION USER rem1");
    tables.push_back("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p FOR rem1 TYPE tcpip ADDRESS 'host=h1'");
    return tables;
}

}  // namespace dltest
