/*
 * Writes, updates and re-reads a restart file: a little-endian header followed by saved bytes. A
 * new file goes through Create, WriteHeader, then Update or Seal; an existing one goes through
 * Verify, ReadRest, BeginAppend, then Update or Seal. These steps share one descriptor with its
 * file position, plus the offsets of the flag, the header length and the resume position, which
 * are patched in place later. Syncs between the patches order them on disk, so an interrupted
 * append leaves the flag set and Verify refuses the file.
 */
#include "dbtools/sync/download/restart_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/download/download_messages.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "utils/codec/temp_name.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"

namespace dnldfile {

// Also run by the destructor, and safe to repeat because fd_ becomes -1. A file still marked
// fresh_ is unlinked, so leaving early on any path before Seal leaves no stray file. path_ and
// header_length_ keep their values.
void RestartFile::Close() {
    if (fd_ >= 0) _posix_close(fd_);
    if (fd_ >= 0 && fresh_) _posix_unlink(path_.c_str());
    fd_ = -1;
    fresh_ = false;
    flag_pos_ = resume_pos_ = length_pos_ = -1;
}

// Closes whatever was open first, which removes an earlier unsealed file. The name is handed back
// even on failure, so callers must test the result and not the path.
int RestartFile::Create(std::string* path) {
    Close();
    char name[4096];
    fd_ = OpenTempFile(name, sizeof name, kRestartPrefix, 10);
    *path = name;
    path_ = name;
    fresh_ = fd_ >= 0;
    if (fd_ < 0) {
        SyncError::GeneralErrorMsg(kMsgRestartCannotCreate, 1138, name);
        return -1;
    }
    return fd_;
}

bool RestartFile::writeAt(int64_t at, const void* bytes, size_t n) {
    // An offset of -1 means the position is not known yet and is refused. A short write counts as
    // a failure.
    return fd_ >= 0 && at >= 0 && _posix_pwrite(fd_, bytes, n, at) == int32_t(n);
}

// Builds the whole header in memory, so that an offset in the buffer is also the offset in the
// file. The member offsets are set only after every write has succeeded; until then Seal and
// BeginAppend refuse to work on a new file.
int RestartFile::WriteHeader(const RestartHeader& header, TableSortBase* tables) {
    if (fd_ < 0 || header.reconnect_id.size() > kMaxReconnectId || header.entries.size() > kMaxEntries)
        return 1;
    std::string bytes;
    FileWriter w(&bytes);
    w.u32(kMagic);
    w.u16(kVersion);
    // Verify reads this field back without checking it. It still has to be written, because
    // SavedSize expects the flag at offset 10 (4 + 2 + 4) and the length at 11.
    w.u32(0);
    const int64_t flag = int64_t(bytes.size());
    w.u8(0);
    const int64_t length = int64_t(bytes.size());
    // Placeholder for the header's total length, which is known only once the entries have been
    // added.
    w.u32(0);
    w.u32(uint32_t(header.publications.size()));
    w.bytes(header.publications.data(), header.publications.size());
    w.u16(uint16_t(header.script_version.size()));
    w.bytes(header.script_version.data(), header.script_version.size());
    WriteTableInfo(&w, tables);
    w.u16(uint16_t(header.reconnect_id.size()));
    w.bytes(header.reconnect_id.data(), header.reconnect_id.size());
    w.stamp(header.next_last_download_time);
    w.u8(uint8_t(header.entries.size()));
    int64_t resume = -1;
    for (const RestartEntry& e : header.entries) {
        w.u16(e.handle);
        w.u16(e.command);
        w.u8(e.call_always);
        w.u8(e.handler);
        // Only this command carries six more bytes, so its entry takes 12 bytes and others take 6.
        // ReadRest must branch on the same command or it would lose its place. Without such an
        // entry resume stays -1 and Seal returns 0.
        if (e.command == kCommandGenerateDownload) {
            resume = int64_t(bytes.size());
            w.u32(0);
            w.u16(0);
        }
    }
    const uint32_t total = uint32_t(bytes.size());
    // Low byte first, as the readers expect: a total of 70000 becomes 70 11 01 00 in hex.
    const uint8_t le[4] = {uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24)};
    // A new file is named nowhere until Update has synced it whole: its header goes out complete.
    if (fresh_) memcpy(&bytes[size_t(length)], le, 4);
    const int64_t start = _posix_lseek(fd_, 0, SEEK_SET);
    if (start != 0 || _posix_write(fd_, bytes.data(), bytes.size()) != int32_t(bytes.size())) return 1;
    // Else the length is written only once the rest is on disk: a header cut short keeps length 0.
    if (!fresh_ && (_posix_fsync(fd_) != 0 || !writeAt(length, le, 4) || _posix_fsync(fd_) != 0)) return 1;
    if (_posix_lseek(fd_, total, SEEK_SET) != int64_t(total)) return 1;
    flag_pos_ = flag;
    length_pos_ = length;
    resume_pos_ = resume;
    header_length_ = total;
    return 0;
}

// The first sync settles what is already in the file, the second puts the raised flag on disk
// before any new byte can follow. The position ends at the end of the file, where the stream's
// bytes are to go.
int RestartFile::BeginAppend() {
    const uint8_t one = 1;
    if (fd_ < 0 || flag_pos_ < 0 || _posix_fsync(fd_) != 0 || !writeAt(flag_pos_, &one, 1) ||
        _posix_fsync(fd_) != 0)
        return 0;
    return _posix_lseek(fd_, 0, SEEK_END) >= 0 ? 1 : 0;
}

// Does not raise the flag itself: on a reopened file BeginAppend must come first, which also moves
// the position past the bytes already saved. If the stream's write fails, Seal is skipped and a
// raised flag stays raised.
int RestartFile::Update(RPInputSyncStream* stream, uint32_t sequence, uint16_t offset) {
    if (fd_ < 0 || !stream->WriteRestartableDnldFile(fd_)) return 0;
    return Seal(sequence, offset);
}

int RestartFile::Seal(uint32_t sequence, uint16_t offset) {
    if (fd_ < 0 || resume_pos_ < 0 || flag_pos_ < 0) return 0;
    // The file is not recorded then, so no later run trusts it; the user is told which and why.
    const auto failed = [this] {
        SayDownloadFileFailure(kMsgRestartNotWritten, 1231, path_, errno ? errno : EIO);
        return 0;
    };
    // Must match the field order ReadRest uses, sequence then offset: 9 and 300 give 09 00 00 00
    // 2C 01 in hex.
    const uint8_t at[6] = {uint8_t(sequence),       uint8_t(sequence >> 8), uint8_t(sequence >> 16),
                           uint8_t(sequence >> 24), uint8_t(offset),        uint8_t(offset >> 8)};
    // Cleared so that an old error is not reported as the reason; a short write may set none, and
    // EIO then stands in.
    errno = 0;
    if (!writeAt(resume_pos_, at, sizeof at) || _posix_fsync(fd_) != 0) return failed();
    // From here on Close keeps the file instead of unlinking it.
    if (fresh_) {
        // Its flag was never raised; the folder's entry must last as the file does.
        fresh_ = false;
        return SyncFolderOf(path_) ? 1 : failed();
    }
    // Lowered only after the resume position is synced. In the other order a crash could leave an
    // accepted file whose position does not match its saved bytes.
    const uint8_t zero = 0;
    return writeAt(flag_pos_, &zero, 1) && _posix_fsync(fd_) == 0 ? 1 : failed();
}

// Reads in the order WriteHeader wrote, and stops before the table list. A short read gives
// kReadFailed, while content that was read but does not fit gives kRejected. resume_pos_ stays -1
// until ReadRest has run, so Seal cannot succeed on a file that was only verified.
int RestartFile::Verify(const char* path, const std::string& user, const std::string& publications,
                        const std::string& script_version, uint64_t* header_length) {
    Close();
    path_ = path;
    // Opened for writing too, since the same descriptor later takes the appended bytes. O_NOFOLLOW
    // makes a symbolic link as the last path component fail to open.
    fd_ = _posix_open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd_ < 0) {
        SyncError::GeneralErrorMsg(kMsgRestartOpen, 1123, path, user.c_str());
        return kRejected;
    }
    const auto reject = [&](unsigned msg, unsigned output) {
        SyncError::GeneralErrorMsg(msg, output, path, user.c_str());
        Close();
        return kRejected;
    };
    const auto read_failed = [&] {
        SyncError::GeneralErrorMsg(kMsgDownloadFileRead, 1233);
        Close();
        return kReadFailed;
    };
    FileReader r(fd_);
    uint32_t magic = 0, reserved = 0, length = 0;
    uint16_t version = 0;
    uint8_t flag = 0;
    if (!r.u32(&magic)) return read_failed();
    if (magic != kMagic) return reject(kMsgRestartNotRestart, 1124);
    if (!r.u16(&version)) return read_failed();
    // Older versions pass and are read with the same layout: 2 is accepted, 4 is refused.
    if (version > kVersion) return reject(kMsgRestartNewer, 1125);
    if (!r.u32(&reserved)) return read_failed();
    const int64_t flag_at = _posix_tell(fd_);
    if (flag_at < 0 || !r.u8(&flag)) return read_failed();
    if (flag != 0) return reject(kMsgRestartUpdating, 1307);
    if (!r.u32(&length)) return read_failed();
    // A header that was never completed has length 0: its saved bytes cannot be found.
    if (length == 0) return reject(kMsgRestartDamaged, 1454);
    std::string list, script;
    const int got = ReadPubList(&r, &list);
    // A negative result means the list itself is malformed, zero that it could not be read; the
    // two lead to different verdicts.
    if (got < 0) return reject(kMsgRestartDamaged, 1454);
    uint16_t script_length = 0;
    if (got == 0 || !r.u16(&script_length) || !r.text(script_length, &script)) return read_failed();
    if (!SamePubList(list, publications)) return reject(kMsgRestartPublications, 1127);
    if (script != script_version) return reject(kMsgRestartScript, 1126);
    flag_pos_ = flag_at;
    // The flag is one byte, so the length field follows it directly.
    length_pos_ = flag_at + 1;
    header_length_ = length;
    if (header_length) *header_length = length;
    return kAccepted;
}

// Continues from the descriptor's position where Verify stopped, so nothing may read or seek in
// between. On failure header may be partly filled and must not be used.
int RestartFile::ReadRest(const char* path, const std::string& user, TableSortDummy* tables,
                          VerbosityInfo verbosity, RestartHeader* header) {
    const auto damaged = [&] {
        SyncError::GeneralErrorMsg(kMsgRestartDamaged, 1454, path, user.c_str());
        Close();
        return 0;
    };
    const auto read_failed = [&] {
        SyncError::GeneralErrorMsg(kMsgDownloadFileRead, 1233);
        Close();
        return 0;
    };
    if (fd_ < 0) return 0;
    FileReader r(fd_);
    if (VerifyTableInfo(&r, tables, verbosity)) {
        Close();
        return 0;
    }
    uint16_t id_length = 0;
    if (!r.u16(&id_length)) return read_failed();
    if (id_length > kMaxReconnectId) return damaged();
    if (!r.text(id_length, &header->reconnect_id) || !r.stamp(&header->next_last_download_time))
        return read_failed();
    uint8_t count = 0;
    if (!r.u8(&count)) return read_failed();
    // The queue that takes the entries holds 32; a file listing more is not one this client wrote.
    if (count > kMaxEntries) return damaged();
    header->entries.clear();
    resume_pos_ = -1;
    for (uint8_t i = 0; i < count; ++i) {
        RestartEntry e;
        if (!r.u16(&e.handle) || !r.u16(&e.command) || !r.u8(&e.call_always) || !r.u8(&e.handler))
            return read_failed();
        if (e.handler > kLastHandlerCode) return damaged();
        if (e.command == kCommandGenerateDownload) {
            // Noted before the two fields are read, so that a later Seal overwrites exactly these
            // six bytes.
            const int64_t at = _posix_tell(fd_);
            if (at < 0 || !r.u32(&e.sequence) || !r.u16(&e.offset)) return read_failed();
            resume_pos_ = at;
        }
        header->entries.push_back(e);
    }
    // The saved bytes begin where the header says; a header that ends elsewhere is damaged.
    if (_posix_tell(fd_) != int64_t(header_length_)) return damaged();
    return 1;
}

// Works on its own descriptor and checks only the fixed first 15 bytes, not the version or the
// lists. A file of 131 bytes whose header length is 120 gives 11.
uint64_t RestartFile::SavedSize(const char* path) {
    const int fd = _posix_open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return 0;
    uint8_t head[15];
    const int64_t size = _posix_filelength(fd);
    const bool read = _posix_pread(fd, head, sizeof head, 0) == int32_t(sizeof head);
    _posix_close(fd);
    if (!read) return 0;
    const auto le = [&](size_t at, size_t n) {
        uint64_t v = 0;
        // Goes from the highest byte down, since the stored order is low byte first.
        for (size_t i = n; i-- > 0;) v = v << 8 | head[at + i];
        return v;
    };
    const uint64_t length = le(11, 4);
    // The size is tested for being negative before the cast, which would turn a failed length
    // query into a huge number. Requiring size >= length keeps the subtraction below from
    // wrapping.
    if (le(0, 4) != kMagic || head[10] != 0 || length == 0 || size < 0 || uint64_t(size) < length) return 0;
    return uint64_t(size) - length;
}

int RemoveRestartState(SyncInfo* info, const std::string& user, VerbosityInfo verbosity) {
    char path[4096];
    if (!info->GetRestartableDnldState(user.c_str(), path, sizeof path)) return 0;
    if (verbosity & 1) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1121, kMsgRestartDeleted, path);
    // The result is ignored, so a file that is already gone does not keep the saved state from
    // being cleared.
    _posix_unlink(path);
    return info->ClearRestartableDnldState(user.c_str());
}

}  // namespace dnldfile
