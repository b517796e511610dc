#include "dbtools/sync/remote_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/ut_alloc.h"

namespace {

const unsigned char kBegin[8] = {0xDA, 0x7A, 0xBA, 0x5E, 'R', 'I', 'D', '='};
const unsigned char kEnd[8] = {'=', 'D', 'I', 'R', 0x5E, 0xBA, 0x7A, 0xDA};

const char* const kExtStateSpecifiers[] = {"df", "di"};

bool write_all(int fd, const void* data, size_t n) {
    return n == 0 || _posix_write(fd, data, n) == static_cast<int32_t>(n);
}

// Whether path is a plain file of this user's, 0600, holding exactly bytes (never through a link).
bool holds(const char* path, const std::string& bytes) {
    const int fd = _posix_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return false;
    a_posix_statbuf st;
    bool same = _posix_fstat(fd, &st) == 0 && S_ISREG(st.mode) && (st.mode & 0777) == 0600 &&
                st.uid == geteuid() && st.size == static_cast<int64_t>(bytes.size()) &&
                bytes.size() <= kRemoteIdFileMax;
    if (same) {
        char data[kRemoteIdFileMax];
        same = _posix_read(fd, data, sizeof data) == static_cast<int32_t>(bytes.size()) &&
               memcmp(data, bytes.data(), bytes.size()) == 0;
    }
    _posix_close(fd);
    return same;
}

}  // namespace

int createRidFile(const char* path, const char* comment, const char* id) {
    if (!id) return RID_NO_ID;
    const size_t id_length = strlen(id);
    if (id_length > kRemoteIdMax) return RID_ID_TOO_LONG;
    const size_t comment_length = comment ? strlen(comment) : 0;
    if (comment && comment_length + id_length + 16 > kRemoteIdFileMax) return RID_TOO_LONG;
    if (!path) return RID_CANNOT_CREATE;

    std::string bytes;
    if (comment) bytes.append(comment, comment_length).push_back('\n');
    bytes.append(reinterpret_cast<const char*>(kBegin), sizeof kBegin).append(id, id_length);
    bytes.append(reinterpret_cast<const char*>(kEnd), sizeof kEnd);
    // Each load writes the file: one that already holds these bytes, as its owner's alone, stays.
    if (holds(path, bytes)) return RID_OK;

    // The reader of the file is its owner: 0600, written whole and renamed into place, so an
    // interrupted write leaves the earlier file and a link at the name is replaced, not followed.
    std::string temp;
    const int fd = OpenTempBeside(path, &temp);
    if (fd < 0) return RID_CANNOT_CREATE;
    const bool ok = write_all(fd, bytes.data(), bytes.size()) && CommitTempFile(fd, temp, path) == 0;
    _posix_close(fd);
    if (!ok) {
        _posix_unlink(temp.c_str());
        return RID_WRITE_FAILED;
    }
    return RID_OK;
}

int extractRidFromBytes(const unsigned char* data, size_t length, char* id) {
    id[0] = '\0';
    // Room for both markers: an empty id, as the writer may write it, is 16 bytes.
    const size_t markers = sizeof kBegin + sizeof kEnd;
    if (length < markers) return RID_NOT_A_RID_FILE;
    size_t begin = 0;
    bool found = false;
    for (; begin + markers <= length; ++begin)
        if (memcmp(data + begin, kBegin, sizeof kBegin) == 0) {
            found = true;
            break;
        }
    if (!found) return RID_NOT_A_RID_FILE;
    const size_t start = begin + sizeof kBegin;
    for (size_t end = start; end + sizeof kEnd <= length; ++end) {
        if (memcmp(data + end, kEnd, sizeof kEnd) != 0) continue;
        const size_t n = end - start;
        if (n > kRemoteIdMax) return RID_ID_TOO_LONG;
        memcpy(id, data + start, n);
        id[n] = '\0';
        return RID_OK;
    }
    return RID_NO_END;
}

int extractRid(const char* path, char* id) {
    id[0] = '\0';
    if (!path) return RID_CANNOT_OPEN;
    const int fd = _posix_open(path, O_RDONLY, 0);
    if (fd < 0) return RID_CANNOT_OPEN;
    unsigned char data[kRemoteIdFileMax];
    const int32_t n = _posix_read(fd, data, sizeof data);
    _posix_close(fd);
    if (n < 0) return RID_READ_FAILED;
    return extractRidFromBytes(data, static_cast<size_t>(n), id);
}

bool RemoteIdFileName(const char* database_file, char* out, size_t size) {
    if (!database_file || size == 0) return false;
    std::string name(database_file);
    size_t stem = name.size();
    for (size_t i = name.size(); i > 0; --i) {
        const char c = name[i - 1];
        if (c == '/') break;
        if (c == '.') {
            stem = i - 1;
            break;
        }
    }
    name.resize(stem);
    name += ".rid";
    if (name.size() + 1 > size) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

// ---- Extended state ------------------------------------------------------------------------------

bool ExtendedStateParser::SetParseStr(const char* text) {
    const size_t n = text ? strlen(text) : 0;
    if (n >= kCapacity) {
        text_[0] = '\0';
        length_ = 0;
        return false;
    }
    if (n) memcpy(text_, text, n);
    text_[n] = '\0';
    length_ = n;
    return true;
}

bool ExtendedStateParser::find(ExtendedStateOp op, size_t* entry, size_t* value, size_t* value_end) const {
    if (op > EXTSTATE_DI) return false;
    const char* key = kExtStateSpecifiers[op];
    const size_t key_length = strlen(key);
    size_t pos = 0;
    while (pos < length_) {
        const char* eq = static_cast<const char*>(memchr(text_ + pos, '=', length_ - pos));
        if (!eq) return false;
        const size_t eq_at = static_cast<size_t>(eq - text_);
        const char* semi = static_cast<const char*>(memchr(eq, ';', length_ - eq_at));
        const size_t end = semi ? static_cast<size_t>(semi - text_) : length_;
        if (eq_at - pos == key_length && memcmp(text_ + pos, key, key_length) == 0) {
            *entry = pos;
            *value = eq_at + 1;
            *value_end = end;
            return true;
        }
        if (end >= length_ || end + 1 == length_) return false;
        pos = end + 1;
    }
    return false;
}

int ExtendedStateParser::AddStrValue(ExtendedStateOp op, const char* value) {
    if (op > EXTSTATE_DI) return 0;
    const char* key = kExtStateSpecifiers[op];
    const size_t key_length = strlen(key);
    const size_t value_length = value ? strlen(value) : 0;
    if (length_ + key_length + 2 + value_length > kMaxText) return 0;
    if (length_) text_[length_++] = ';';
    memcpy(text_ + length_, key, key_length);
    length_ += key_length;
    text_[length_++] = '=';
    if (value_length) memcpy(text_ + length_, value, value_length);
    length_ += value_length;
    text_[length_] = '\0';
    return 1;
}

int ExtendedStateParser::AddUIntValue(ExtendedStateOp op, uint64_t number) {
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRIX64, number);
    return AddStrValue(op, digits);
}

int ExtendedStateParser::DropValue(ExtendedStateOp op) {
    size_t entry, value, end;
    if (!find(op, &entry, &value, &end)) return 0;
    size_t from = entry, to = end;
    if (end < length_)
        to = end + 1;  // with the ';' after it
    else if (entry > 0)
        from = entry - 1;  // the last entry goes with the ';' before it
    memmove(text_ + from, text_ + to, length_ - to + 1);
    length_ -= to - from;
    return 1;
}

int ExtendedStateParser::GetStrValue(ExtendedStateOp op, char** out) const {
    *out = nullptr;
    size_t entry, value, end;
    if (!find(op, &entry, &value, &end) || end == value) return 0;
    char* copy = static_cast<char*>(ut_alloc(end - value + 1));
    if (!copy) return 0;
    memcpy(copy, text_ + value, end - value);
    copy[end - value] = '\0';
    *out = copy;
    return 1;
}

int ExtendedStateParser::GetUIntValue(ExtendedStateOp op, uint64_t* number) const {
    size_t entry, value, end;
    if (!find(op, &entry, &value, &end) || end == value || end - value > 16) return 0;
    uint64_t n = 0;
    for (size_t i = value; i < end; ++i) {
        const char c = text_[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return 0;
        n = n * 16 + d;
    }
    *number = n;
    return 1;
}

void ExtendedStateParser::FreeStrValue(char* value) {
    ut_free(value);
}
