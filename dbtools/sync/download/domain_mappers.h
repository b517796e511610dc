// Decoders of one downloaded row into the value array a row operator bound to its statement:
// RPDomainMapper reads the row's values from the download stream (and asks whether the row has
// an upload pending), BlobDomainMapper moves the long values that follow the row into their
// connection variables piece by piece, SkipBlobDomainMapper reads past them.
//
// Every value is checked against its element before it is written: a string longer than its
// buffer, a decimal its column cannot hold, a time no clock shows or a row that ends early marks
// the stream damaged and the mapper fails; nothing is written past a buffer. A national value
// must be UTF-8 (the national set): one that is not fails the mapper, which names its element. Built on the
// stack for one row; thread-compatible.
#pragma once
#include <cstdint>

#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/download/variant_data.h"

struct Article;
struct Column;
class SyncInfo;
struct a_sqlca;
class SyncDB;

// The key prefix of a table's rows in the upload's merge table.
struct DnLdPKInfo {
    uint32_t key_columns = 0;
    uint32_t key_bits = 0;
    uint32_t bitmap_bytes = 0;
    uint32_t id_length = 0;
    uint8_t table_id[8] = {};  // the table id as one row-pack long value
};
void createDnLdPkInfo(const Article* article, DnLdPKInfo* out);

// Whether a downloaded row's key has an operation in the pending upload; served by the upload's
// merge table.
class PendingUploadRows {
  public:
    virtual ~PendingUploadRows() = default;
    virtual bool RowExists(const DnLdPKInfo* info, const uint8_t* key, uint32_t length) = 0;
};

// The column of a table that element k of a row stands for: the key columns in the table's order,
// then the others. Null past the last.
const Column* KeyFirstColumn(const Article* article, uint32_t k);

// Checks UTF-8 that comes in pieces: a character may be cut between two.
class Utf8Check {
  public:
    // False at the first byte that cannot belong to well-formed UTF-8.
    bool add(const uint8_t* bytes, size_t n);
    // True when the last character was whole.
    bool complete() const { return held_ == 0; }

  private:
    uint8_t held_bytes_[4] = {};
    size_t held_ = 0;
};

class DomainMapper {
  public:
    explicit DomainMapper(VariantDataArray* values) : values_(values) {}
    virtual ~DomainMapper() = default;
    // 1 on success, 0 on failure.
    virtual int populate() = 0;
    // The element of the row whose national value was no UTF-8 (the failure), or -1.
    int bad_national() const { return bad_national_; }

  protected:
    VariantDataArray* values_;
    int bad_national_ = -1;
};

class RPDomainMapper : public DomainMapper {
  public:
    RPDomainMapper(VariantDataArray* values, RPInputSyncStream* stream)
        : DomainMapper(values), stream_(stream) {}
    // With both set, the row is checked against the pending upload.
    void SetConflictCheck(const DnLdPKInfo* info, PendingUploadRows* rows) {
        key_info_ = info;
        pending_ = rows;
    }
    int populate() override;
    uint32_t conflict() const { return conflict_; }
    uint32_t long_columns() const { return long_columns_; }

  private:
    bool value(VariantData* e);

    RPInputSyncStream* stream_;
    const DnLdPKInfo* key_info_ = nullptr;
    PendingUploadRows* pending_ = nullptr;
    uint32_t conflict_ = 0;
    uint32_t long_columns_ = 0;
};

// One entry per long column of the row: the value's length and its first bytes.
struct BlobPrintInfo {
    uint64_t length;
    uint8_t first[32];
};

class BlobDomainMapper : public DomainMapper {
  public:
    static constexpr uint32_t kPiece = 32767;
    BlobDomainMapper(VariantDataArray* values, RPInputSyncStream* stream, SyncDB* db, BlobPrintInfo* print);
    ~BlobDomainMapper() override;
    int populate() override;

  private:
    bool readBlob(VariantData* e, BlobPrintInfo* entry);
    bool prepare(const char* sql);
    bool send(uint16_t n);
    void drop();

    RPInputSyncStream* stream_;
    SyncDB* db_;
    a_sqlca* ca_;
    struct sqlda* descriptor_ = nullptr;
    unsigned short statement_ = 0;
    bool prepared_ = false;
    int16_t indicator_ = 0;
    uint8_t* piece_ = nullptr;  // u16 length and the bytes
    BlobPrintInfo* print_;
};

// Writes the current row to the log, one line per column ("name = value"), for row-value
// verbosity; long columns show their length and first bytes from the print info.
class PrintDomainMapper : public DomainMapper {
  public:
    PrintDomainMapper(VariantDataArray* values, SyncInfo* info, Article* article, BlobPrintInfo* print)
        : DomainMapper(values), info_(info), article_(article), print_(print) {}
    int populate() override;

  private:
    SyncInfo* info_;
    Article* article_;
    BlobPrintInfo* print_;
};

class SkipBlobDomainMapper : public DomainMapper {
  public:
    SkipBlobDomainMapper(VariantDataArray* values, RPInputSyncStream* stream)
        : DomainMapper(values), stream_(stream) {}
    int populate() override;

  private:
    RPInputSyncStream* stream_;
};
