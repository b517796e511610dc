// What SyncInfo keeps while synchronizations run: each subscription's progress, log-sent offset,
// generation number and upload and download times (stored, then cached), the main transaction's
// end with the download times following it, the restartable download's file name, the protocol bits,
// conflict retries, the digests that tell when definitions changed, and the table order.
#include <cstdio>
#include <cstring>
#include <string>

#include "dbtools/log/log_operation.h"
#include "dbtools/sync/remote_id.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "utils/codec/md5.h"
#include "utils/os/paths.h"
#include "utils/text/ascii.h"

namespace {

enum : unsigned {
    kMsgCommitted = 8907,
    kMsgCommitFailed = 8908,
    kMsgRollingBack = 8905,
    kMsgProtocolNotStored = 26717,
    kMsgBadRestartName = 25736,       // (s,s) name, user
    kMsgGenerationNotStored = 19897,  // output 1209 (s) publication
};

// The prefix of the client's temporary files; a restartable download's file is one of them.
constexpr char kTempPrefix[] = "VZSY";

// A plain file name of the client's temporary folder: the prefix, then no separator, no step up.
bool is_restart_name(const char* name) {
    const size_t n = strlen(name);
    if (n <= sizeof kTempPrefix - 1 || n > 255) return false;
    if (ascii::ncompare_nocase(name, kTempPrefix, sizeof kTempPrefix - 1) != 0) return false;
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative, fall
    // below 0x20 and be refused along with the control characters.
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
    return true;
}

// The digest's input gathered in short runs: the fields of a table are a few bytes each, and the
// hash's own bookkeeping per call would cost more than the bytes.
class Digest {
  public:
    Digest() { md5_init(&md5_); }
    void put(const void* bytes, size_t n) {
        // Whatever is pending is flushed before a run that would overflow the buffer, including
        // one too large to be buffered at all, so the hash sees the bytes in the order they were
        // put. With 500 bytes pending, a run of 20 flushes the 500 and starts the buffer again
        // with 20.
        if (used_ + n > sizeof pending_) flush();
        if (n > sizeof pending_) {
            md5_append(&md5_, static_cast<const unsigned char*>(bytes), static_cast<int>(n));
            return;
        }
        memcpy(pending_ + used_, bytes, n);
        used_ += n;
    }
    // The last run is still in the buffer, so it must be flushed before the hash is closed. The
    // object is not set up for another digest afterwards.
    void finish(unsigned char digest[16]) {
        flush();
        md5_finish(&md5_, digest);
    }

  private:
    void flush() {
        md5_append(&md5_, pending_, static_cast<int>(used_));
        used_ = 0;
    }
    md5_state_s md5_;
    unsigned char pending_[512];
    size_t used_ = 0;
};

// The bytes are laid out lowest first by shifting, so the digest does not depend on the machine's
// byte order: 0x01020304 goes in as 04 03 02 01.
void add_u32(Digest* md5, uint32_t v) {
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    md5->put(b, 4);
}
void add_u16(Digest* md5, uint16_t v) {
    const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    md5->put(b, 2);
}
void add_u8(Digest* md5, uint8_t v) {
    md5->put(&v, 1);
}
// Null counts as an empty text. With the terminator a neighbouring field cannot run into the text:
// "ab" then "c" hashes differently from "a" then "bc".
void add_text(Digest* md5, const char* text, bool terminator) {
    const char* t = text ? text : "";
    md5->put(t, strlen(t) + (terminator ? 1 : 0));
}

// The order and width of every field here are part of the digest. Changing either gives a
// different digest for the same definition, and stored digests would no longer match.
void hash_article(const Article* a, Digest* md5) {
    add_u32(md5, a->table_id);
    add_text(md5, a->table_name, true);
    add_text(md5, a->owner_name, true);
    add_u32(md5, a->column_count);
    for (uint32_t i = 0; i < a->column_count; ++i) {
        const Column& c = a->columns[i];
        add_text(md5, c.name, true);
        add_u16(md5, c.domain);
        add_u8(md5, (c.flags & Column::PRIMARY_KEY) ? 1 : 0);
        add_u8(md5, (c.flags & Column::NULLABLE) ? 1 : 0);
        // Only attributes that matter for the domain are added. These groups are the ones
        // same_column uses, so keep the two in step: an attribute counted in one place only would
        // make the digest and the comparison disagree.
        switch (c.domain) {
            case 3:
            case 27:
                add_u16(md5, c.scale);
                add_u32(md5, c.width);
                break;
            case 7:
            case 8:
            case 9:
            case 33:
            case 34:
            case 35: {
                add_u32(md5, c.width);
                const bool chars = (c.flags & Column::CHAR_LENGTH_SEMANTICS) != 0;
                add_u8(md5, chars ? 1 : 0);
                // The length goes in only when the flag just hashed is set, so a leftover
                // char_length on other columns does not affect the digest.
                if (chars) add_u16(md5, c.char_length);
                break;
            }
            case 11:
            case 28:
            case 30:
                add_u32(md5, c.width);
                break;
            default:
                break;
        }
    }
}

}  // namespace

// ---- Stored, then cached ---------------------------------------------------------------------------------

int SyncInfo::UpdateProgress(SyssyncRow* row, uint64_t progress) {
    if (progress_updates_off_) return 1;
    if (!db_.UpdateProgress(row->publication_id, row->site_name, progress)) return 0;
    row->progress = progress;
    return 1;
}

int SyncInfo::UpdateLogSent(SyssyncRow* row, uint64_t offset) {
    if (progress_updates_off_) return 1;
    if (!db_.UpdateLogSent(row->publication_id, row->site_name, offset)) return 0;
    // Both cached offsets take the stored value, so the effective one does not lag behind or run
    // ahead after an update.
    row->log_sent = row->effective_log_sent = offset;
    return 1;
}

int SyncInfo::UpdateGenNumAndLUT(SyssyncRow* row, int32_t generation, const char* last_upload_time) {
    if (progress_updates_off_) return 1;
    if (!db_.UpdateGenNumAndLUT(row->publication_id, row->site_name, generation, last_upload_time)) {
        // Either the name object or its converted text may be null, and the message then carries
        // an empty name.
        const char* pub = row->publication_name ? row->publication_name->os() : nullptr;
        SyncError::GeneralErrorMsg(kMsgGenerationNotStored, 1209, pub ? pub : "");
        return 0;
    }
    // A null upload time leaves the row's time as it was, while the generation number is still
    // taken.
    if (last_upload_time) row->last_upload_time = last_upload_time;
    row->generation_number = generation;
    return 1;
}

int SyncInfo::UpdateLastDownloadTime(SyssyncRow* row, const char* time) {
    if (progress_updates_off_) return 1;
    if (!db_.UpdateLastDownloadTime(row->publication_id, row->site_name, time)) return 0;
    // The earlier time is kept until the transaction ends: Commit overwrites it with the new one,
    // Rollback puts it back. It has to be saved before the next line replaces it.
    row->last_download_time_saved = row->last_download_time;
    row->last_download_time = time;
    download_time_pending_ = true;
    return 1;
}

// The show argument only controls the log messages; the commit itself happens either way. When it
// fails, the times stay pending, so that a following Rollback can still restore them.
int SyncInfo::Commit(bool show) {
    const int ok = db_.Commit();
    if (ok) {
        if (show) SyncOutput::OutputMsgByID(DBSYNC_LOG, 1010, kMsgCommitted);
        if (download_time_pending_) {
            // All subscriptions are brought level, not just the changed ones. Rollback resets
            // every row from its saved time, which does no harm to an unchanged row only while the
            // two are equal.
            for (size_t i = 0; i < subs_; ++i) {
                SyssyncRow* r = subscription_at(i);
                r->last_download_time_saved = r->last_download_time;
            }
            download_time_pending_ = false;
        }
    } else if (show) {
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1011, kMsgCommitFailed);
    }
    return ok;
}

int SyncInfo::Rollback() {
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1009, kMsgRollingBack);
    const int ok = db_.Rollback();
    // Nothing committed the pending times, whether or not the rollback itself went through (a
    // connection that broke takes its transaction with it).
    if (download_time_pending_) {
        for (size_t i = 0; i < subs_; ++i) {
            SyssyncRow* r = subscription_at(i);
            r->last_download_time = r->last_download_time_saved;
        }
        download_time_pending_ = false;
    }
    return ok;
}

// Gives the lower of the two positions, so neither is passed: 5000 and 4200 give 4200. All bits
// set is the answer when either cannot be read, and callers must treat it as no position, not as a
// very high one.
uint64_t SyncInfo::GetLogConfirmed() {
    uint64_t truncation = ~0ull, confirmed = ~0ull;
    if (!db_.GetTruncationPos(&truncation) || !db_.GetMinConfirmSent(&confirmed)) return ~0ull;
    return truncation < confirmed ? truncation : confirmed;
}

// ---- The restartable download -----------------------------------------------------------------------------

int SyncInfo::GetRestartableDnldState(const char* user, char* buffer, size_t size) {
    SyssyncRow* node = getUser(user);
    if (!node || size == 0) return 0;
    ExtendedStateParser parser;
    if (!parser.SetParseStr(node->extended_state)) return 0;
    char* value = nullptr;
    if (!parser.GetStrValue(EXTSTATE_DOWNLOAD_FILE, &value)) return 0;
    // The name comes from the database: only a plain name of the client's own files is taken, so a
    // stored path cannot make the client read or later remove any other file.
    if (!is_restart_name(value)) {
        // The message uses the value, so it has to be sent before the value is freed.
        SyncError::GeneralErrorMsg(kMsgBadRestartName, 1203, value, user);
        ExtendedStateParser::FreeStrValue(value);
        return 0;
    }
    char path[4096];
    UTGetTempDirOrDefault(path, sizeof path);
    size_t room = 0;
    AppendPathSeparator(nullptr, path, sizeof path, &room);
    const int n = snprintf(buffer, size, "%s%s", path, value);
    ExtendedStateParser::FreeStrValue(value);
    // A path that was cut would name a different file, so it is emptied and reported as failure. A
    // length equal to the size already fails, as the terminator takes one byte.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

// Keeps only the file name, since GetRestartableDnldState puts the folder in front when it reads
// the state back. The name must pass is_restart_name then, or it will be refused.
void SyncInfo::SetRestartableDnldState(const char* user, const char* path) {
    SyssyncRow* node = getUser(user);
    if (!node) return;
    char name[4096];
    if (!GetFilename(nullptr, path, name, sizeof name)) return;
    ExtendedStateParser parser;
    if (!parser.SetParseStr(node->extended_state)) return;
    // Any earlier file name is dropped before the new one is added, so the state holds one at
    // most. EXTSTATE_DI goes with it, as it does in ClearRestartableDnldState.
    parser.DropValue(EXTSTATE_DOWNLOAD_FILE);
    parser.DropValue(EXTSTATE_DI);
    if (!parser.AddStrValue(EXTSTATE_DOWNLOAD_FILE, name)) return;
    node->owned_extended_state = parser.GetParseStr();
    // The pointer is taken again after every assignment, because the string may have moved its
    // characters to another place.
    node->extended_state = node->owned_extended_state.c_str();
    // Commit ends the whole open transaction, so other updates made before this call become
    // permanent with it.
    if (db_.SetUserExtendedState(node->site_name, node->extended_state)) Commit(true);
}

// Returns 1 also when the user is unknown or neither value was present. In these cases nothing is
// written and nothing is committed, so an open transaction stays open.
int SyncInfo::ClearRestartableDnldState(const char* user) {
    SyssyncRow* node = getUser(user);
    if (!node) return 1;
    ExtendedStateParser parser;
    if (!parser.SetParseStr(node->extended_state)) return 0;
    const int dropped = parser.DropValue(EXTSTATE_DOWNLOAD_FILE) + parser.DropValue(EXTSTATE_DI);
    if (!dropped) return 1;
    node->owned_extended_state = parser.GetParseStr();
    node->extended_state = node->owned_extended_state.c_str();
    if (!db_.SetUserExtendedState(node->site_name, node->extended_state)) return 0;
    return Commit(true);
}

// ---- Protocol bits and conflict retries
// ----------------------------------------------------------------------

uint64_t SyncInfo::GetProtocolBits(const char* user) {
    const SyssyncRow* node = getUser(user);
    return node ? node->server_protocol : 0;
}

// The cached bits change first and stay even if storing fails, so the run goes on with them. A
// failed update and a failed commit give the same single warning.
void SyncInfo::SetProtocolBits(const char* user, uint64_t bits) {
    SyssyncRow* node = getUser(user);
    if (!node) return;
    node->server_protocol = bits;
    if (!db_.SetProtocolBits(node->site_name, bits) || !db_.Commit())
        SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1444, kMsgProtocolNotStored);
}

// Answers whether to run again after a conflict, and uses up the detection, so every further retry
// needs a new conflict. A limit of -1 has no end and 0 allows none. With a limit of 3, the first
// call sets the count to 3 and says yes, the next two lower it to 2 and 1 and say yes, and the
// fourth finds 1 and says no.
int SyncInfo::GetShouldDoConflictRetry() {
    if (tables_locked_ || !conflict_detected_) return 0;
    conflict_detected_ = false;
    if (conflict_retry_limit_ == -1) {
        conflict_retrying_ = true;
        return 1;
    }
    if (conflict_retry_limit_ == 0) return 0;
    if (!conflict_retrying_) {
        conflict_retries_left_ = conflict_retry_limit_;
        conflict_retrying_ = true;
        return 1;
    }
    // The first retry was granted without lowering the count, so 1 left means the limit has been
    // reached. Clearing the flag lets a later conflict start with a full count.
    if (conflict_retries_left_ < 2) {
        conflict_retrying_ = false;
        return 0;
    }
    --conflict_retries_left_;
    return 1;
}

// ---- Digests of the definitions
// --------------------------------------------------------------------------------

void SyncInfo::getTableDefHash(unsigned char digest[16]) {
    Digest md5;
    add_u32(&md5, static_cast<uint32_t>(articles_.size()));
    for (const Article& a : articles_) hash_article(&a, &md5);  // loaded in table-id order
    md5.finish(digest);
}

// ---- Table definitions met in the log
// -------------------------------------------------------------------------------------------------

namespace {

// The log's name is a length with bytes, not a terminated string. The lengths are compared first,
// so the bytes are read only up to the length the log gives.
bool name_is(const char* name, const a_log_value& v) {
    const size_t n = strlen(name);
    return n == v.length && ascii::ncompare_nocase(name, v.bytes, n) == 0;
}

bool numeric_kind(uint32_t d) {
    return d == 3 || d == 27;
}
bool character_kind(uint32_t d) {
    return (d >= 7 && d <= 9) || (d >= 33 && d <= 35);
}

// The column as the client keeps it, from the log's column: the same derivation the catalogue's
// columns go through, so that an unchanged definition compares equal.
Column column_of(SyncInfo* info, const a_log_column& c) {
    Column col;
    col.domain = static_cast<uint16_t>(c.domain.domain);
    const bool chars = (c.flags & LOGCOL_CHAR_LENGTH) != 0;
    // For these domains the log packs two values in the domain's width: the first becomes the
    // width, the second the scale. The others take the column's own width, and their scale only
    // repeats the character-length flag.
    if (numeric_kind(c.domain.domain)) {
        col.width = c.domain.width[0];
        col.scale = c.domain.width[1];
    } else {
        col.width = c.width;
        col.scale = chars ? 1 : 0;
    }
    col.flags = static_cast<uint8_t>(((c.flags & LOGCOL_NULLABLE) ? Column::NULLABLE : 0) |
                                     ((c.flags & LOGCOL_PRIMARY_KEY) ? Column::PRIMARY_KEY : 0));
    // This comes after the plain assignment to flags, which would otherwise wipe out any flag the
    // call sets in the column.
    info->SetCharLenSemanticsInfo(col.domain, col.width, chars ? 1 : 0, &col);
    return col;
}

// Compares only what counts for the domain, so a differing width in a domain outside the groups
// below does not make the column different. The character length is compared only when both sides
// carry the flag, as the line before has already required the flags to match.
bool same_column(const Column& a, const Column& log, uint32_t log_domain) {
    const uint8_t kinds = Column::NULLABLE | Column::PRIMARY_KEY;
    if (a.domain != log.domain || (a.flags & kinds) != (log.flags & kinds)) return false;
    if (numeric_kind(log_domain)) return a.width == log.width && a.scale == log.scale;
    if (character_kind(log_domain)) {
        const uint8_t chars = Column::CHAR_LENGTH_SEMANTICS;
        if ((a.flags & chars) != (log.flags & chars)) return false;
        return a.width == log.width && (!(log.flags & chars) || a.char_length == log.char_length);
    }
    if (log_domain == 11 || log_domain == 28 || log_domain == 30) return a.width == log.width;
    return true;
}

}  // namespace

// Columns are matched by name without regard to case, not by position, so a changed column order
// alone still counts as the same definition. Unpublished columns of the log are ignored.
bool Article::IsTableDefTheSame(SyncInfo* info, const a_log_table* table, uint32_t* published) const {
    uint32_t count = 0;
    for (uint32_t i = 0; i < table->column_count; ++i)
        count += (table->columns[i].flags & LOGCOL_PUBLISHED) != 0;
    *published = count;
    if (count != column_count) return false;
    for (uint32_t i = 0; i < table->column_count; ++i) {
        const a_log_column& c = table->columns[i];
        if (!(c.flags & LOGCOL_PUBLISHED)) continue;
        const Column* mine = nullptr;
        for (uint32_t k = 0; k < column_count && !mine; ++k)
            if (name_is(columns[k].name, c.name)) mine = &columns[k];
        if (!mine || !same_column(*mine, column_of(info, c), c.domain.domain)) return false;
    }
    return true;
}

// Replaces the article's columns by the log's published ones and returns 1, or returns 0 and
// changes nothing when the table's name differs or the definition is the same.
int Article::RedefineTable(SyncInfo* info, const a_log_table* table) {
    if (!name_is(table_name, table->name)) return 0;
    uint32_t count = 0;
    if (IsTableDefTheSame(info, table, &count)) return 0;
    size_t name_bytes = 0;
    for (uint32_t i = 0; i < table->column_count; ++i)
        if (table->columns[i].flags & LOGCOL_PUBLISHED) name_bytes += table->columns[i].name.length + 1;
    char* names = nullptr;
    // The comparison above had to come first: after an earlier redefinition the present columns
    // live in the very storage this call resets, so the old ones must not be read from here on.
    Column* cols = info->RedefinedColumns(table_id, count, name_bytes, &names);
    // AddColumnBits is called again for each new column below, so the totals of the old definition
    // are cleared before the loop.
    key_bits = 0;
    key_column_count = 0;
    bit_count = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < table->column_count; ++i) {
        const a_log_column& c = table->columns[i];
        if (!(c.flags & LOGCOL_PUBLISHED)) continue;
        Column& col = cols[n++];
        col = column_of(info, c);
        // Added after the assignment, which replaces the whole column including its flags.
        col.flags |= Column::NAME_OWNED;
        memcpy(names, c.name.bytes, c.name.length);
        names[c.name.length] = '\0';
        col.name = names;
        // Names are packed one after the other with their terminators. For "id" and "name" the sum
        // above is 3 + 5 = 8 bytes, and the second name starts at offset 3.
        names += c.name.length + 1;
        AddColumnBits(col);
    }
    columns = cols;
    column_count = count;
    // Rounds up to whole bytes: 8 bits need 1 byte, 9 bits need 2.
    bitmap_bytes = static_cast<uint16_t>((bit_count + 7) / 8);
    return 1;
}

// The storage belongs to SyncInfo, one entry per table id, and the article only points into it.
// The pointers hold until the same table is redefined again or its entry goes away.
Column* SyncInfo::RedefinedColumns(uint32_t table_id, uint32_t count, size_t name_bytes, char** names) {
    // The earlier columns of the table are no longer the article's once it takes these.
    Redefined& r = redefined_[table_id];
    r.columns.assign(count, Column{});
    // The extra byte keeps the buffer from being empty even when no column is published.
    r.names.assign(name_bytes + 1, '\0');
    *names = r.names.data();
    return r.columns.data();
}

void SyncInfo::RedefineTable(const a_log_table* table) {
    // Without the column details the log cannot say which columns are published: nothing to follow.
    if (!loaded_ || !(table->flags & LOGTAB_COLUMN_DETAIL)) return;
    Article* a = GetArticle(table->table_id);
    // An unknown table or an unchanged definition ends here, which saves hashing all articles
    // again.
    if (!a || !a->RedefineTable(this, table)) return;
    unsigned char digest[16];
    getTableDefHash(digest);
    // The flag is only ever set here, not cleared: a later definition that brings back the old
    // digest leaves it set.
    if (memcmp(digest, table_def_hash_, sizeof digest) != 0) table_defs_changed_ = true;
}

// Covers which subscriptions exist and which tables they hold, by id; column details are the
// matter of getTableDefHash. The order of subscriptions and of their articles is part of the
// result.
void SyncInfo::GetSchemaHash(unsigned char digest[16]) {
    Digest md5;
    add_u32(&md5, static_cast<uint32_t>(subs_));
    for (size_t i = 0; i < subs_; ++i) {
        const SyssyncRow* r = subscription_at(i);
        add_u32(&md5, r->sync_id);
        // The two texts here go in without terminators, unlike those in hash_article. Adding them
        // would change the digest of an unchanged schema.
        add_text(&md5, r->subscription_name ? r->subscription_name->db() : "", false);
        add_u32(&md5, r->publication_id);
        add_text(&md5, r->site_name, false);
        add_u32(&md5, r->sync_type);
        add_u32(&md5, r->article_count);
        for (uint32_t k = 0; k < r->article_count; ++k) add_u32(&md5, r->articles[k]->table_id);
    }
    md5.finish(digest);
}

// ---- The table order
// -------------------------------------------------------------------------------------------------

int SyncInfo::FillTableSorter(TableSortBase* sorter, SyssyncRow* row, uint32_t bit) {
    if (!row) return 0;
    for (uint32_t k = 0; k < row->article_count; ++k) {
        const Article* a = row->articles[k];
        bool is_new = false;
        TableSort_Table* t = sorter->AddTable(a, &is_new);
        if (!t) return 0;
        sorter->AddMembership(t->slot, bit);
        // The foreign keys belong to the table, not to the subscription, so they are entered once,
        // when the table is first met.
        if (is_new)
            for (uint32_t f = 0; f < a->foreign_key_count; ++f)
                sorter->AddForeignKey(t, a->foreign_keys[f].primary_table_id);
    }
    const unsigned sorted = sorter->Sort(this);
    // A cycle among the foreign keys still counts as success; any other outcome than these two
    // gives 0.
    return sorted == TableSortBase::SORT_DONE || sorted == TableSortBase::SORT_CYCLE ? 1 : 0;
}
