// The remote-id file and the extended-state text.
//
// The remote id names a synchronizing database to the synchronization server. A copy of it is kept
// in a small file beside the database file so that it can be read without a connection: an optional
// comment line, then the id between an 8-byte begin marker and its reverse (docs/formats.md).
// The file is written whole under a temporary name and renamed into place (0600; an existing link
// at the name is replaced, never followed); a reader gets the id or a code, never more than
// kRemoteIdMax bytes.
//
// ExtendedStateParser edits the key=value;key=value text the client keeps per user. Both are
// thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kRemoteIdMax = 128;       // bytes of an id in the file
constexpr size_t kRemoteIdFileMax = 2048;  // bytes of the whole file

// Results of createRidFile and extractRid.
enum : int {
    RID_OK = 0,
    RID_NO_ID = 1,        // create: no id given
    RID_ID_TOO_LONG = 2,  // create: more than kRemoteIdMax bytes; extract: the same between the markers
    RID_TOO_LONG = 3,     // create: comment + id + 16 above kRemoteIdFileMax
    RID_NO_END = 3,       // extract: no end marker after the begin marker
    RID_CANNOT_CREATE = 4,
    RID_WRITE_FAILED = 5,
    RID_CANNOT_OPEN = 6,
    RID_READ_FAILED = 7,
    RID_NOT_A_RID_FILE = 8,  // fewer than 16 bytes, or no begin marker
};

int createRidFile(const char* path, const char* comment, const char* id);
// id receives the text between the markers, terminated; it has room for kRemoteIdMax + 1 bytes.
int extractRid(const char* path, char* id);
// The same over bytes already read (the file's contents).
int extractRidFromBytes(const unsigned char* data, size_t length, char* id);
// The remote-id file's name for a database file: its extension replaced by "rid" (added when the
// last path element has none). False when the result does not fit in size bytes.
bool RemoteIdFileName(const char* database_file, char* out, size_t size);

enum ExtendedStateOp : unsigned { EXTSTATE_DOWNLOAD_FILE = 0, EXTSTATE_DI = 1 };

class ExtendedStateParser {
  public:
    static constexpr size_t kCapacity = 2048;
    static constexpr size_t kMaxText = 1023;  // the longest text an addition may make

    // Copies the text (null: empty). False, leaving the text empty, when it does not fit.
    bool SetParseStr(const char* text);
    const char* GetParseStr() const { return text_; }
    // 1 when added, 0 when the text would exceed kMaxText. An existing entry of the key stays:
    // callers drop it first.
    int AddStrValue(ExtendedStateOp op, const char* value);
    int AddUIntValue(ExtendedStateOp op, uint64_t number);  // upper-case hexadecimal
    // Removes the first entry of the key with its separator; 0 when there is none.
    int DropValue(ExtendedStateOp op);
    // 1 with a new copy (release with FreeStrValue); 0 for an absent key or an empty value.
    int GetStrValue(ExtendedStateOp op, char** value) const;
    // 1 only when the whole value is hexadecimal digits that fit in 64 bits.
    int GetUIntValue(ExtendedStateOp op, uint64_t* number) const;
    static void FreeStrValue(char* value);

  private:
    // Start of the first entry of the key and the bounds of its value; false when absent.
    bool find(ExtendedStateOp op, size_t* entry, size_t* value, size_t* value_end) const;

    char text_[kCapacity] = {};
    size_t length_ = 0;
};
