#include "dbtools/logtools/log_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "dbfile/store_iface.h"
#include "dbtools/log/offline_log.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/log/timeline_info.h"
#include "dbtools/support/output_rule.h"
#include "dbtools/support/toolsupport.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/locale/langstring.h"
#include "utils/os/db_path.h"
#include "utils/os/posix_io.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/time/date_parse.h"
#include "utils/time/timestamp.h"
#include "utils/ut_alloc.h"

using namespace dbpage;

namespace {

enum : unsigned {
    kMsgUnsupported = 5312,    // (s) file
    kMsgNoLogEnd = 5404,       // the end of the log cannot be found
    kMsgUnknownCap = 9722,     // (s) bit
    kMsgLogFile = 8551,        // (s) file
    kMsgLogVersion = 8552,     // (d) format version
    kMsgLogStart = 8553,       // (s) start offset
    kMsgLogEnd = 8554,         // (s) end offset
    kMsgLogPages = 8555,       // (u,u) pages, page size
    kMsgLogUsage = 8580,       // (s,s,s,s) used, used share, free, free share
    kMsgIsLogFile = 8581,      // (s) file
    kMsgNoNames = 5476,        //
    kMsgCurrentLog = 5474,     // (s,s) file, log
    kMsgNoCurrentLog = 5475,   // (s) file
    kMsgNoLog = 5484,          // (s) file
    kMsgCurrentMirror = 5468,  // (s,s) file, mirror
    kMsgNoCurrentMirror = 5469,
    kMsgBlocked = 14126,           // (s) client
    kMsgBlockedOption = 14127,     // (s) option
    kMsgKxStore = 11260,           //
    kMsgKeepLog = 11120,           //
    kMsgOldLog = 5478,             // (s,s) file, log
    kMsgOldNoLog = 5479,           // (s) file
    kMsgSameLog = 5570,            //
    kMsgMirrorNeedsLog = 5486,     //
    kMsgOldMirror = 5470,          // (s,s) file, mirror
    kMsgOldNoMirror = 5471,        // (s) file
    kMsgSameMirror = 5566,         //
    kMsgNoDirectory = 10014,       // (s) directory
    kMsgNameTooLong = 5477,        //
    kMsgMirrorTooLong = 5485,      //
    kMsgNewLog = 5472,             // (s,s) file, log
    kMsgNewNoLog = 5473,           // (s) file
    kMsgNewMirror = 5466,          // (s,s) file, mirror
    kMsgNewNoMirror = 5467,        // (s) file
    kMsgStartOffset = 5581,        // (s)
    kMsgGeneration = 5578,         // (u)
    kMsgLtmOffset = 5579,          // (s)
    kMsgSentPosition = 10259,      // (s)
    kMsgReplicationOffset = 5580,  // (s)
    kMsgSyncOffset = 5583,         // (s)
    kMsgCurrentPosition = 5582,    // (s)
    kMsgGeneration65535 = 29606,   //
    kMsgBadStartOffset = 29791,    // (s) the text given
    kMsgBadPosition = 29792,       // (s,s) the text given, the largest position
    kMsgBadTimeline = 29793,       // (s) the text given
    kMsgNamesOnHeader = 29794,     // (s) file
    kMsgNotItsLog = 29963,         // (s) the name given
    kMsgNoRoomForMirror = 29964,   // (s) file
};

constexpr int32_t kNameTooLong = -29962;
constexpr unsigned kLogFlags = 240;  // the log format flags (KX store 0x100, keep the log 0x200)

std::string pos_text(uint64_t pos) {
    char t[23];
    RedoPosToString(pos, t, sizeof t);
    return t;
}

// The header's first unknown capability bit, or -1.
int unknown_capability(const a_dbtools_vars& vars) {
    for (unsigned b = 0; b < 128; ++b)
        if (vars.cap(b) && !LogCapabilityKnown(b)) return static_cast<int>(b);
    return -1;
}

void copy_out(char* out, unsigned long long size, const char* text) {
    if (out == nullptr || size == 0) return;
    const size_t n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<size_t>(size);
    ut_strcpy(out, n, text);
}

// An open database or log file with its header page; closed when it goes.
struct OpenFile {
    a_dbtools_vars vars;
    std::vector<uint8_t> header;
    bool open = false;
    UTErrorCode err{};  // why the last open failed
    ~OpenFile() { close(); }
    void close() {
        if (open) CloseDB(&vars);
        open = false;
    }
    bool open_file(const char* name, const char* key, a_message_callback cb, bool quiet, int flags) {
        close();
        header.assign(MaxDefPageSize(), 0);
        ClearDBToolsVars(&vars);
        err.clear();
        open = OpenDB(name, key, 0, header.data(), &err, &vars, quiet ? nullptr : cb, quiet, flags, 3) != 0;
        if (open) header.resize(vars.page_size);
        return open;
    }
};

// The result for a file that did not open: 4 when its key is missing or wrong, 3 when it is no
// database or log file of this system (or missing), else 1.
int open_failure(const UTErrorCode& err) {
    if (err.kind == UT_ERROR_KIND_DBINIT && (err.code == DBERR_NO_KEY || err.code == DBERR_WRONG_KEY))
        return 4;
    if ((err.kind == UT_ERROR_KIND_DBINIT && err.code == DBERR_NOT_HEADER) ||
        (err.kind == UT_ERROR_KIND_ERRNO && err.code == ENOENT))
        return 3;
    return 1;
}

// A format or capability this release does not read (as opposed to a key or a file that is none).
bool unsupported(const UTErrorCode& err) {
    return err.kind == UT_ERROR_KIND_DBINIT &&
           (err.code == DBERR_TOO_OLD || err.code == DBERR_REFUSED || err.code == DBERR_NO_PLUGIN ||
            err.code == DBERR_NO_NEWTS || err.code == DBERR_UNSUPPORTED_ENC);
}

}  // namespace

std::string LogTimelineText(const char* name, const char* key) {
    OpenFile f;
    if (!f.open_file(name, key, nullptr, true, O_RDONLY) || !f.vars.cap(dbpage::CAP_40)) return "";
    a_timeline_id timeline{};
    std::memcpy(timeline.id, f.vars.block_716, sizeof timeline.id);
    timeline.created.minutes = static_cast<uint32_t>(f.vars.field_732);
    timeline.created.subminute = static_cast<uint32_t>(f.vars.field_732 >> 32);
    char text[128];
    TimelineToString(timeline, text, sizeof text);
    // A creation time that is no date (a zero or damaged field) gives no timeline to carry on: its
    // text would be refused where it is handed back.
    uint8_t id[16];
    a_timestamp created;
    return ParseLogTimeline(text, id, &created) ? text : "";
}

// A timeline text: 36 characters of a UUID, one blank, a date and time.
bool ParseLogTimeline(const char* text, uint8_t id[16], a_timestamp* created) {
    if (text == nullptr || std::strlen(text) < 38 || text[36] != ' ') return false;
    static const int dashes[] = {8, 13, 18, 23};
    int k = 0;
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == dashes[0] || i == dashes[1] || i == dashes[2] || i == dashes[3];
        if (dash) {
            if (text[i] != '-') return false;
            continue;
        }
        const int hi = ascii::hex_value(text[i]);
        if (hi < 0) return false;
        if (k % 2 == 0)
            id[k / 2] = static_cast<uint8_t>(hi << 4);
        else
            id[k / 2] |= static_cast<uint8_t>(hi);
        ++k;
    }
    datetime dt{};
    uint16_t zone = DATE_ZONE_NONE;
    if (!strtotime_with_century_ex(text + 37, &dt, 1, nullptr, 50, nullptr, &zone, 0)) return false;
    timetotimestamp(&dt, created);
    // The creation time is kept in UTC: a text that names its zone is taken back to it.
    if (zone != DATE_ZONE_NONE) {
        const int64_t minutes = int64_t{created->minutes} - static_cast<int16_t>(zone);
        if (minutes < 0 || minutes > int64_t{UINT32_MAX}) return false;
        created->minutes = static_cast<uint32_t>(minutes);
    }
    return true;
}

// ---- DBLogFileInfo ------------------------------------------------------------------------------

int LogFileInfo(a_log_file_info_parms* p) {
    if (p == nullptr) return 1;
    if (ToolsVersionRefused(p->version, p->errorrtn)) return 1;
    if (p->dbname == nullptr) return 1;
    a_log_file_extra_info* extra =
        p->extra && p->extra->marker == LOG_FILE_EXTRA_MARKER && p->extra->version <= 2 ? p->extra : nullptr;
    OpenFile f;
    // The names are read from the file itself, never through the caller's text.
    if (!f.open_file(p->dbname, p->encryption_key, p->errorrtn, extra != nullptr, O_RDONLY)) {
        if (extra == nullptr) return open_failure(f.err);
        // The quiet open of an extra record: opened again to say why.
        if (!f.open_file(p->dbname, p->encryption_key, p->errorrtn, false, O_RDONLY)) {
            if (unsupported(f.err)) MessageByID(p->errorrtn, kMsgUnsupported, p->dbname);
            return open_failure(f.err);
        }
    }
    const bool is_log = DBIsDBLog(&f.vars, f.header.data());
    char log[4096] = "", mirror[4096] = "";
    if (is_log) {
        ut_strcpy(log, sizeof log, p->dbname);
    } else {
        if (f.vars.header_page != 0 || f.vars.header_file != 0) {
            NotADatabase(p->dbname, p->errorrtn);
            return 3;
        }
        const char* l = nullptr;
        const char* m = nullptr;
        void* names_page = nullptr;
        int32_t code = f.vars.support->GetLogNames(f.header.data(), &f.vars, &l, &m, &names_page);
        if (code == 0 || l != nullptr) {
            if (l && *l) MakeDBFullPath(log, sizeof log, l, p->dbname, nullptr);
            if (m && *m) MakeDBFullPath(mirror, sizeof mirror, m, p->dbname, nullptr);
        }
        if (names_page) f.vars.tools->Unfix_ptr(names_page);
    }
    const int bit = unknown_capability(f.vars);
    if (bit >= 0) {
        char t[12];
        std::snprintf(t, sizeof t, "%d", bit);
        MessageByID(p->errorrtn, kMsgUnknownCap, t);
        return 1;
    }
    copy_out(p->logname, p->logname_size, log);
    if (!is_log) copy_out(p->mirrorname, p->mirrorname_size, mirror);
    if (extra) {
        extra->log_active = f.vars.support->GetActiveBit(f.header.data(), FILE_LOG) ? 1 : 0;
        extra->page_size = f.vars.page_size;
        if (extra->capabilities && extra->capabilities_size >= 16)
            std::memcpy(extra->capabilities, f.vars.caps, 16);
        if (extra->version == 2) {
            const a_dbtools_vars& v = f.vars;
            extra->format_level = v.cap(81) || v.cap(82)   ? 16
                                  : v.cap(70) || v.cap(71) ? 12
                                  : v.cap(64) || v.cap(65) ? 11
                                                           : 10;
            extra->reserved = 0;
        }
    }
    return 0;
}

// ---- DisplayOffsetInfo --------------------------------------------------------------------------

void DisplayOffsetInfo(an_info* info) {
    a_change_log_parms* p = info->parms;
    if (p->flags & CHANGE_LOG_QUIET) return;
    const uint8_t* h = info->header;
    const a_message_callback cb = p->msgrtn;
    MessageByID(cb, kMsgStartOffset, pos_text(get64(h, LOG_START)).c_str());
    const uint64_t ltm = get64(h, OFFSET_172);
    const uint16_t generation = get16(h, WORD_B);
    if (ltm != REDO_POS_NONE || generation != 0) {
        MessageByID(cb, kMsgGeneration, static_cast<unsigned>(generation));
        if (ltm != REDO_POS_NONE) MessageByID(cb, kMsgLtmOffset, pos_text(ltm).c_str());
    }
    if (get64(h, OFFSET_352) != REDO_POS_NONE)
        MessageByID(cb, kMsgSentPosition, pos_text(get64(h, OFFSET_352)).c_str());
    if (get64(h, OFFSET_192) != REDO_POS_NONE)
        MessageByID(cb, kMsgReplicationOffset, pos_text(get64(h, OFFSET_192)).c_str());
    if (get64(h, OFFSET_212) != REDO_POS_NONE)
        MessageByID(cb, kMsgSyncOffset, pos_text(get64(h, OFFSET_212)).c_str());
    const uint64_t current =
        (uint64_t(info->vars->support->redo_page_id(h).page) << info->vars->page_size_exp) +
        info->vars->support->redo_offset(h);
    MessageByID(cb, kMsgCurrentPosition, pos_text(current).c_str());
}

// ---- DBChangeLogName ----------------------------------------------------------------------------

namespace {

struct Change {
    a_change_log_parms* p;
    const char* file;
    bool quiet, show_only;
    unsigned short saved_mode = 0;
    bool mode_changed = false;
    ~Change() {
        // Whatever way the change ends, the file keeps the permissions it had.
        if (mode_changed) ::chmod(file, saved_mode);
    }
};

int show_log_file(a_change_log_parms* p, OpenFile& f) {
    const a_message_callback cb = p->msgrtn;
    const bool quiet = p->flags & CHANGE_LOG_QUIET;
    a_log_header h{};
    ReadLogHeader(f.header.data(), &h);
    if (p->version >= 17000) p->start_offset_out = h.start;
    if (!quiet) {
        MessageByID(cb, kMsgLogFile, p->dbname);
        MessageByID(cb, kMsgLogVersion, static_cast<int>(h.version));
        MessageByID(cb, kMsgLogStart, pos_text(h.start).c_str());
    }
    uint64_t end = 0;
    uint32_t pages = 0, last = 0, last_free = 0;
    if (!GetLogFileInfo(&f.vars, &end, &pages, &last, &last_free)) {
        MessageByID(p->errorrtn, kMsgNoLogEnd);
    } else {
        if (p->version >= 17000) p->log_end_out = end;
        if (!quiet) {
            MessageByID(cb, kMsgLogEnd, pos_text(end).c_str());
            MessageByID(cb, kMsgLogPages, pages, f.vars.page_size);
            // Byte counts of large logs pass 4 GiB: 64-bit throughout.
            const uint64_t used = uint64_t(f.vars.page_size) * last + last_free;
            const uint64_t total = uint64_t(pages) * f.vars.page_size;
            const uint64_t unused = total > used ? total - used : 0;
            char a[24], b[24], c[24], d[24];
            std::snprintf(a, sizeof a, "%llu", static_cast<unsigned long long>(used));
            std::snprintf(b, sizeof b, "%.2f%%", total ? 100.0 * double(used) / double(total) : 0.0);
            std::snprintf(c, sizeof c, "%llu", static_cast<unsigned long long>(unused));
            std::snprintf(d, sizeof d, "%.2f%%", total ? 100.0 * double(unused) / double(total) : 0.0);
            MessageByID(cb, kMsgLogUsage, a, b, c, d);
        }
    }
    if (!quiet && f.vars.cap(CAP_CREATED)) DisplayTimelineInfo(cb, f.vars);
    return 0;
}

// Whether name can be this database's log (or mirror) beside other, the other log name it will have:
// none of the run's own files (the database, its side files, the other log and its side files, by
// the outputs' rule), and where a file is there already, a log of this database only (one moved there
// by hand); never another database or log, a folder or another file, which the server would then
// take for a damaged log. A relative name is the server's: beside the database file. Refused, said.
bool may_be_its_log(const a_change_log_parms* p, const char* name, const char* other) {
    char full[4096], other_full[4096] = "";
    if (!MakeDBFullPath(full, sizeof full, name, p->dbname, nullptr)) {
        MessageByID(p->errorrtn, kMsgNameTooLong);
        return false;
    }
    std::vector<std::string> inputs;
    AddFileWithSides(&inputs, p->dbname);
    if (other && *other && MakeDBFullPath(other_full, sizeof other_full, other, p->dbname, nullptr))
        AddFileWithSides(&inputs, other_full);
    std::string input;
    const unsigned refusal = JudgeOutput(full, inputs, &input);
    if (refusal == kMsgOutputIsInput) {
        MessageByID(p->errorrtn, refusal, name, input.c_str());
        return false;
    }
    a_posix_statbuf st;
    if (_posix_lstat(full, &st) != 0) return true;
    a_db_identity its, database;
    if (ReadDBIdentity(full, p->encryption_key, &its) &&
        ReadDBIdentity(p->dbname, p->encryption_key, &database) && IsLogOfDatabase(its, database))
        return true;
    MessageByID(p->errorrtn, kMsgNotItsLog, name);
    return false;
}

}  // namespace

int ChangeLogName(a_change_log_parms* p) {
    if (p == nullptr) return 1;
    if (ToolsVersionRefused(p->version, p->errorrtn)) return 1;
    if (p->version >= 17000) p->start_offset_out = p->current_position_out = p->log_end_out = 0;
    if (p->dbname == nullptr) return 3;
    const a_message_callback err = p->errorrtn, msg = p->msgrtn;
    const bool quiet = p->flags & CHANGE_LOG_QUIET;
    const bool show_only = p->flags & CHANGE_LOG_SHOW_ONLY;
    const bool change_log = !show_only && (p->flags & CHANGE_LOG_LOG);
    const bool change_mirror = !show_only && (p->flags & CHANGE_LOG_MIRROR);
    const char* new_log = p->logname ? p->logname : "";
    const char* new_mirror = p->mirrorname ? p->mirrorname : "";
    // Names are only read while a server runs on the file: a change would be lost or half seen.
    if (!show_only && DBIsActive(p->dbname, err)) return 1;
    // A generation of all ones cannot be stored: it would land in the start offset's field.
    if (!show_only && (p->flags & CHANGE_LOG_GENERATION) && p->generation == 0xFFFF) {
        MessageByID(err, kMsgGeneration65535);
        return 1;
    }
    // Each value is read whole before anything is written: a text that only begins with digits, or
    // a timeline that does not parse, would otherwise store something else than was asked.
    const bool position_set = !show_only && p->current_position && *p->current_position;
    const bool start_set = !show_only && p->start_offset && *p->start_offset;
    const bool timeline_set = !show_only && p->timeline && *p->timeline;
    uint64_t position = 0, start = 0;
    uint8_t id[16];
    a_timestamp created{};
    if (start_set && !ParseRedoPos(p->start_offset, &start)) {
        MessageByID(err, kMsgBadStartOffset, p->start_offset);
        return 1;
    }
    if (position_set && !ParseRedoPos(p->current_position, &position)) {
        MessageByID(err, kMsgBadPosition, p->current_position, pos_text(REDO_POS_NONE - 1).c_str());
        return 1;
    }
    if (timeline_set && !ParseLogTimeline(p->timeline, id, &created)) {
        MessageByID(err, kMsgBadTimeline, p->timeline);
        return 1;
    }

    OpenFile f;
    if (!f.open_file(p->dbname, p->encryption_key, err, false, O_RDONLY)) return 3;
    if (DBIsDBLog(&f.vars, f.header.data())) {
        if (!show_only) {
            MessageByID(err, kMsgIsLogFile, p->dbname);
            return 1;
        }
        return show_log_file(p, f);
    }
    if (f.vars.header_page != 0 || f.vars.header_file != 0) {
        NotADatabase(p->dbname, err);
        return 2;
    }
    // Names kept "on page 0" would be written over the header itself.
    if ((get32(f.header.data(), FLAG_WORD) & FW_LOG_NAMES_PAGE) &&
        (get32(f.header.data(), LOG_NAME) & 0x0FFFFFFFu) == 0) {
        MessageByID(err, kMsgNamesOnHeader, p->dbname);
        return 3;
    }
    // The position is kept as a page number and an offset in it: the page must fit its field.
    if (position_set) {
        const uint64_t pages = f.vars.cap(64) ? uint64_t{1} << 32 : uint64_t{1} << 28;
        const uint64_t largest = (pages << f.vars.page_size_exp) - 1;
        if (position > largest) {
            MessageByID(err, kMsgBadPosition, p->current_position, pos_text(largest).c_str());
            return 1;
        }
    }
    const bool has_log_flag = f.vars.support->Options(f.header.data(), 0x40) != 0;
    std::string current_log, current_mirror;
    {
        const char* l = nullptr;
        const char* m = nullptr;
        void* names_page = nullptr;
        int32_t code = f.vars.support->GetLogNames(f.header.data(), &f.vars, &l, &m, &names_page);
        if (code != 0 && l == nullptr && has_log_flag) {
            // The reason of a failure: through the error callback, as every other refusal here.
            MessageByID(err, kMsgNoNames);
            if (names_page) f.vars.tools->Unfix_ptr(names_page);
            return 3;
        }
        if (l) current_log = l;
        if (m) current_mirror = m;
        if (names_page) f.vars.tools->Unfix_ptr(names_page);
    }
    // A file that records a log name has a log, whether or not its flag word says so.
    const bool has_log = has_log_flag || !current_log.empty();
    if (change_log && *new_log &&
        !may_be_its_log(p, new_log, change_mirror ? new_mirror : current_mirror.c_str()))
        return 1;
    if (change_mirror && *new_mirror &&
        !may_be_its_log(p, new_mirror, change_log ? new_log : current_log.c_str()))
        return 1;
    an_info info{&f.vars, p, f.header.data(), nullptr, 0};
    auto fill_outputs = [&] {
        if (p->version < 17000) return;
        p->start_offset_out = get64(f.header.data(), LOG_START);
        p->current_position_out =
            (uint64_t(f.vars.support->redo_page_id(f.header.data()).page) << f.vars.page_size_exp) +
            f.vars.support->redo_offset(f.header.data());
    };

    if (show_only) {
        if (!quiet) {
            if (!current_log.empty())
                MessageByID(msg, kMsgCurrentLog, p->dbname, current_log.c_str());
            else
                MessageByID(msg, kMsgNoCurrentLog, p->dbname);
        }
        if (!has_log) {
            MessageByID(msg, kMsgNoLog, p->dbname);
        } else if (!quiet) {
            if (!current_mirror.empty())
                MessageByID(msg, kMsgCurrentMirror, p->dbname, current_mirror.c_str());
            else
                MessageByID(msg, kMsgNoCurrentMirror, p->dbname);
        }
        if (!current_log.empty()) DisplayOffsetInfo(&info);
        fill_outputs();
        if (!quiet && f.vars.cap(CAP_CREATED)) DisplayTimelineInfo(msg, f.vars);
        return 0;
    }

    const uint8_t* h = f.header.data();
    if (change_log && !*new_log) {
        struct Blocker {
            unsigned field;
            unsigned flag;
            const char* client;
            const char* option;
        } blockers[] = {{OFFSET_172, CHANGE_LOG_CLEAR_LTM, "DXK", "-il"},
                        {OFFSET_192, CHANGE_LOG_CLEAR_REPLICATION, "SQL Quillan", "-ir"},
                        {OFFSET_212, CHANGE_LOG_CLEAR_SYNC, "DBVZSync", "-is"}};
        for (const Blocker& b : blockers)
            if (!(p->flags & b.flag) && get64(h, b.field) != REDO_POS_NONE) {
                MessageByID(err, kMsgBlocked, b.client);
                MessageByID(err, kMsgBlockedOption, b.option);
                return 15;
            }
        if (get32(h, kLogFlags) & 0x100) {
            MessageByID(err, kMsgKxStore);
            return 1;
        }
        if (get32(h, kLogFlags) & 0x200) {
            MessageByID(err, kMsgKeepLog);
            return 1;
        }
        if (DBHasRollback(&f.vars, h, msg)) return 1;
    }
    bool set_log = change_log, set_mirror = change_mirror;
    // Removing the log removes its mirror with it.
    if (change_log && !*new_log) {
        set_mirror = true;
        new_mirror = "";
    }
    if (change_log) {
        if (!quiet) {
            if (!current_log.empty())
                MessageByID(msg, kMsgOldLog, p->dbname, current_log.c_str());
            else
                MessageByID(msg, kMsgOldNoLog, p->dbname);
        }
        if (*new_log && ascii::equal_nocase(new_log, current_log.c_str())) {
            if (!quiet) MessageByID(msg, kMsgSameLog);
            set_log = false;
        }
    } else if (!quiet) {
        if (!current_log.empty())
            MessageByID(msg, kMsgCurrentLog, p->dbname, current_log.c_str());
        else
            MessageByID(msg, kMsgNoCurrentLog, p->dbname);
    }
    if (change_mirror && !(change_log && !*new_log)) {
        if (!change_log && current_log.empty()) {
            MessageByID(err, kMsgMirrorNeedsLog);
            return 1;
        }
        if (!has_log) {
            if (*new_mirror) {
                MessageByID(err, kMsgNoLog, p->dbname);
                return 1;
            }
            set_mirror = false;
        }
        // A header that keeps the log's name itself has no room for a mirror's: the name would be said
        // set and never be recorded.
        if (set_mirror && *new_mirror && !(get32(h, FLAG_WORD) & FW_LOG_NAMES_PAGE)) {
            MessageByID(err, kMsgNoRoomForMirror, p->dbname);
            return 1;
        }
        if (!quiet) {
            if (!current_mirror.empty())
                MessageByID(msg, kMsgOldMirror, p->dbname, current_mirror.c_str());
            else
                MessageByID(msg, kMsgOldNoMirror, p->dbname);
        }
        if (set_mirror && ascii::equal_nocase(new_mirror, current_mirror.c_str())) {
            if (!quiet) MessageByID(msg, kMsgSameMirror);
            set_mirror = false;
        }
    } else if (!change_mirror && !quiet) {
        if (!current_mirror.empty())
            MessageByID(msg, kMsgCurrentMirror, p->dbname, current_mirror.c_str());
        else
            MessageByID(msg, kMsgNoCurrentMirror, p->dbname);
    }

    // What the header will say; nothing is written until all of it is known to be sound.
    std::vector<uint8_t> header = f.header;
    uint8_t* nh = header.data();
    bool header_changed = false;
    // The store writes the position with the header values it read from the file: first, so that
    // the values changed below stand.
    if (position_set) {
        const a_page_id pid{static_cast<uint32_t>(position >> f.vars.page_size_exp), FILE_LOG};
        const uint16_t offset = static_cast<uint16_t>(position & (f.vars.page_size - 1));
        if (f.vars.cap(64))
            f.vars.support->SetLogPositionWithPageId(&f.vars, nh, pid, offset);
        else
            f.vars.support->SetLogPosition(&f.vars, nh, PackPageId(pid), offset);
    }
    if (p->flags & CHANGE_LOG_CLEAR_LTM) {
        put64(nh, OFFSET_172, REDO_POS_NONE);
        put64(nh, OFFSET_352, REDO_POS_NONE);
    }
    if (p->flags & CHANGE_LOG_CLEAR_REPLICATION) put64(nh, OFFSET_192, REDO_POS_NONE);
    if (p->flags & CHANGE_LOG_CLEAR_SYNC) put64(nh, OFFSET_212, REDO_POS_NONE);
    if (p->flags & CHANGE_LOG_GENERATION) put16(nh, WORD_B, p->generation);
    if (start_set) {
        put64(nh, LOG_START, start);
        put32(nh, LOG_START_LOW, static_cast<uint32_t>(start));
    }
    if (timeline_set) {
        std::memcpy(nh + 716, id, 16);
        put32(nh, 732, created.minutes);
        put32(nh, 736, created.subminute);
    }
    header_changed = header != f.header || position_set;

    // Writing: the file made owner read-write for the change, its permissions back on every exit.
    Change change{p, p->dbname, quiet, show_only};
    // A file that cannot be made writable (a read-only mount, another owner's) is said with the
    // system's reason.
    if (!GetFilePerms(p->dbname, &change.saved_mode)) {
        CantOpen(p->dbname, 1, err, OSLangString);
        return 3;
    }
    if (set_log || set_mirror || header_changed) {
        if (::chmod(p->dbname, S_IRUSR | S_IWUSR) != 0) {
            CantOpen(p->dbname, 1, err, OSLangString);
            return 3;
        }
        change.mode_changed = true;
    }
    if (!f.open_file(p->dbname, p->encryption_key, err, true, O_RDWR)) return 3;
    std::vector<uint8_t> names_before;  // the names page as it was, put back when the header cannot follow
    uint32_t names_page_no = 0;
    if (set_log || set_mirror) {
        const char* l = nullptr;
        const char* m = nullptr;
        void* names_page = nullptr;
        f.vars.support->GetLogNames(f.header.data(), &f.vars, &l, &m, &names_page);
        for (const char* name : {set_log ? new_log : "", set_mirror ? new_mirror : ""}) {
            if (!*name) continue;
            const std::string dir = std::string(name).substr(0, std::string(name).find_last_of('/') + 1);
            if (dir.empty()) continue;
            const int status = DirStatus(dir.c_str());
            // A folder that cannot be looked at is there all the same: the reason is said.
            if (status == 0 && errno != ENOENT)
                CantOpen(dir.c_str(), 0, msg, OSLangString);
            else if (status != 1)
                MessageByID(msg, kMsgNoDirectory, dir.c_str());
        }
        std::vector<uint8_t> names_copy;
        const bool names_on_page = names_page != nullptr;
        if (names_on_page) {
            names_before.assign(static_cast<uint8_t*>(names_page),
                                static_cast<uint8_t*>(names_page) + f.vars.page_size);
            names_copy.assign(static_cast<uint8_t*>(names_page),
                              static_cast<uint8_t*>(names_page) + f.vars.page_size);
            f.vars.tools->Unfix_ptr(names_page);
        }
        const int32_t code = f.vars.support->SetLogNames(nh, &f.vars, set_log ? new_log : nullptr,
                                                         set_mirror ? new_mirror : nullptr,
                                                         names_on_page ? names_copy.data() : nullptr);
        if (code != 0) {
            MessageByID(err,
                        code == kNameTooLong ? (set_log ? kMsgNameTooLong : kMsgMirrorTooLong) : kMsgNoNames);
            return 1;
        }
        if (names_on_page) {
            names_page_no = get32(nh, LOG_NAME) & 0x0FFFFFFF;
            if (!WriteDBPage(&f.vars, names_copy.data(), names_page_no, err, true)) {
                WriteDBPage(&f.vars, names_before.data(), names_page_no, nullptr, true);
                return 3;
            }
        } else {
            header_changed = true;
        }
    }
    if (header_changed) {
        if (!WriteDBHeaderPage(&f.vars, p->dbname, nh, err, true)) {
            // The new header may have reached its side copy, which the server would read: the
            // old one goes back the same way, as the names page does.
            WriteDBHeaderPage(&f.vars, p->dbname, f.header.data(), nullptr, true);
            if (!names_before.empty())
                WriteDBPage(&f.vars, names_before.data(), names_page_no, nullptr, true);
            return 3;
        }
    }
    // The new names are said once the file holds them, never before a write that may fail.
    if (!quiet) {
        if (set_log) {
            if (*new_log)
                MessageByID(msg, kMsgNewLog, p->dbname, new_log);
            else
                MessageByID(msg, kMsgNewNoLog, p->dbname);
        }
        if (set_mirror) {
            if (*new_mirror)
                MessageByID(msg, kMsgNewMirror, p->dbname, new_mirror);
            else
                MessageByID(msg, kMsgNewNoMirror, p->dbname);
        }
    }
    info.header = nh;
    DisplayOffsetInfo(&info);
    f.header = header;
    fill_outputs();
    return 0;
}
