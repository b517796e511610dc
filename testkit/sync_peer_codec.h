// The synchronization test peer's own codec, written from the protocol description and not from
// the client's code, so that the two cannot share a misreading:
// - chunks (u16 length of what follows, u16 handle, u8 flags 1 first / 2 last, u16 id on a first
//   chunk or u32 sequence number on later ones, data; little-endian);
// - typed fields of the commands the client sends, decoded by command id (password blocks
//   unscrambled with the key the test names);
// - the table list of TABLES and row images of every column domain, both ways.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::sync {

constexpr uint16_t kNoopHandleFirst = 65520;
constexpr uint16_t kCmdNoop = 30001;
constexpr uint16_t kCmdAbort = 30002;
constexpr uint16_t kCmdGoodbye = 24;
constexpr uint16_t kRespOk = 2;

struct Chunk {
    uint16_t handle = 0;
    uint8_t flags = 0;
    uint16_t id = 0;        // first chunks
    uint32_t sequence = 0;  // later chunks
    std::string data;
    uint16_t length = 0;  // as it came (decode) or 0 to compute (encode)
};

// A chunk of data on a handle: id_or_sequence is the id of a first chunk and the sequence number
// of a later one (the flags say which the chunk is).
inline Chunk chunk(uint16_t handle, uint8_t flags, uint32_t id_or_sequence, const std::string& data) {
    Chunk c;
    c.handle = handle;
    c.flags = flags;
    c.id = uint16_t(id_or_sequence);
    c.sequence = id_or_sequence;
    c.data = data;
    return c;
}

// The bytes of one chunk; length taken from the data unless set.
std::string encode_chunk(const Chunk& c);
// One chunk from the front of `in`; false when `in` does not hold a whole one yet. Sets *bad for
// a length shorter than the header.
bool decode_chunk(const std::string& in, size_t* used, Chunk* out, bool* bad);
// A message (command or response) cut into chunks of at most `per_chunk` data bytes; with
// keepalive, a one-chunk OK answer to a NOOP handle goes between every two chunks.
std::string frame_message(uint16_t handle, uint16_t id, const std::string& body, size_t per_chunk,
                          bool keepalive = false);

// Little-endian field builders.
void put_u8(std::string* s, uint8_t v);
void put_u16(std::string* s, uint16_t v);
void put_u32(std::string* s, uint32_t v);
void put_u64(std::string* s, uint64_t v);

// A decoded field of a command body.
struct Field {
    std::string kind;  // "u8", "u16", "u32", "u64", "str8", "str16", "str32", "bin16", "bits",
                       // "password", "md5", "raw"
    uint64_t number = 0;
    std::string bytes;
    bool operator==(const Field& o) const { return kind == o.kind && number == o.number && bytes == o.bytes; }
};
Field num(const char* kind, uint64_t v);
Field text(const char* kind, const std::string& v);
// The bytes of typed fields ("u8" ... "u64", "i32", "str8", "str16", "str32", "bin16", "raw"), as a
// scripted answer's body.
std::string encode_fields(const std::vector<Field>& fields);

// One column of the table list and a table.
struct Column {
    std::string name;
    uint8_t domain = 0;
    uint8_t flags = 0;  // 0x80 nullable, 0x40 primary key, 0x10 character-length semantics
    uint16_t size = 0;
    bool nullable() const { return (flags & 0x80) != 0; }
};
struct Table {
    std::string name;
    uint16_t subscriptions = 0;
    std::string membership;  // (subscriptions + 7) / 8 bytes
    std::vector<Column> columns;
};
// The TABLES body: tables until the end; false for a cut or overlong one.
bool decode_tables(const std::string& body, std::vector<Table>* out);
std::string encode_tables(const std::vector<Table>& tables);

// One value of a row, by the column's domain.
struct Value {
    bool null = false;
    int64_t number = 0;  // integers (unsigned ones as their bits), bit values, offsets
    double real = 0;     // floats
    uint32_t minutes = 0, micro = 0;
    std::string bytes;  // strings, UUIDs, decimals (the record as it lies)
    bool operator==(const Value& o) const;
};
// Bits a column takes in the bitmap.
int column_bits(const Column& c);
// A row image over the bitmap of column_bits; long columns (10, 12, 16, 31, 32, 36) are their null
// bit alone, nullable columns only: their values travel outside the image.
std::string encode_row(const std::vector<Column>& columns, const std::vector<Value>& row);
// One row of a download: the operation byte (1 upsert: every column, key columns first; 2 delete:
// the key columns), the row image over the table's bitmap of `bitmap` bytes in which long columns
// are their null bit alone (nullable columns only), then each non-null long value in chunks of at
// most `chunk` bytes (big-endian u16 length and bytes), ended by a u16 0.
std::string encode_download_row(uint8_t op, const std::vector<Column>& columns, const std::vector<Value>& row,
                                size_t bitmap, size_t chunk = 65535);
// One upload row: the operation byte (1 insert: the new row; 2 delete: the old row, no long
// values; 3 update: the old row, a byte 1, the new row), each image over a bitmap of `bitmap`
// bytes followed by its long values as in a download row.
std::string encode_upload_row(uint8_t op, const std::vector<Column>& columns, const std::vector<Value>& row,
                              size_t bitmap, const std::vector<Value>* new_row = nullptr);
// Bytes of the bitmap of a download or upload row image over these columns.
size_t image_bitmap(const std::vector<Column>& columns);
// An upload or download row after its operation byte, laid out as encode_download_row writes it:
// the image over a bitmap of `bitmap` bytes, then the long values. False for a cut or damaged one.
bool decode_download_row(const std::vector<Column>& columns, std::string_view in, size_t bitmap,
                         std::vector<Value>* row, size_t* used, bool long_values = true);
// The row from the front of `in`; false for a damaged image.
bool decode_row(const std::vector<Column>& columns, std::string_view in, std::vector<Value>* row,
                size_t* used);

// The wire password block: u16 n, the text, zeros to L = 10 * (n / 10) + 12 bytes, XOR with a
// 32-bit running value (key, then key added every four bytes), low byte first.
std::string unscramble_password(const std::string& block, uint32_t key);
std::string scramble_password(const std::string& text, uint32_t key);

// The fields of a command body by command id; ok false when the body does not decode (the raw
// body is then the one field). subscriptions: the count the preceding SUBS sent.
std::vector<Field> decode_command(uint16_t id, const std::string& body, uint32_t key, size_t subscriptions,
                                  bool* ok);

}  // namespace testkit::sync
