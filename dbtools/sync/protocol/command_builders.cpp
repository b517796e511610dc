// The commands the client sends, each with its exact body (docs/formats.md), and the run's view
// that the command writer and the response reader report through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbtools/sync/protocol/sync_session.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_exit_codes.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/sync_records.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/wire/command_writer.h"
#include "utils/locale/catalogue/catalogue.h"

namespace {

// The output number in each remark is passed separately at the call that shows the message. The
// three texts without a remark all go out under 1025, in sendUserInfo.
enum : unsigned {
    kMsgRowpackFormat = 9370,  // output 1026
    kMsgTable = 8926,          // output 1031: table name
    kMsgColumn = 17064,        // output 1033: domain, column, size, nullability, key
    kMsgTableList = 11206,     // output 1032: the tables joined by commas
    kMsgTableData = 8928,      // output 1034
    kMsgUserName = 9910,
    kMsgScriptVersion = 9077,
    kMsgRemoteId = 15042,
    kMsgHelloBits = 26718,  // output 1445
    kMsgUploadComm = 8953,  // output 1054
    kMsgQueueFull = 25739,  // output 1299: the queue's capacity
};

// Null stands for the empty string, so a missing name still gives the writers and the log a string
// they can read.
const char* or_empty(const char* text) {
    return text ? text : "";
}

// Names of the domains in the schema trace.
const char* domain_name(uint16_t domain) {
    // Serves the trace only: the wire carries the domain's number, so a number not listed here is
    // still sent and merely shown as unknown. Several numbers share a name, such as 12 and 16, or
    // 33 and 34, so the name cannot be mapped back.
    switch (domain) {
        case 1:
            return "smallint";
        case 2:
            return "integer";
        case 3:
            return "numeric";
        case 4:
            return "float";
        case 5:
            return "double";
        case 6:
            return "date";
        case 7:
            return "char";
        case 8:
            return "varchar";
        case 9:
            return "longvarchar";
        case 10:
            return "long varchar";
        case 11:
            return "binary";
        case 12:
            return "long binary";
        case 13:
            return "timestamp";
        case 14:
            return "time";
        case 16:
            return "long binary";
        case 19:
            return "tinyint";
        case 20:
            return "bigint";
        case 21:
            return "unsigned int";
        case 22:
            return "unsigned smallint";
        case 23:
            return "unsigned bigint";
        case 24:
            return "bit";
        case 26:
            return "timestamp tz";
        case 27:
            return "decimal";
        case 28:
            return "varbinary";
        case 29:
            return "uniqueidentifier";
        case 30:
            return "varbit";
        case 31:
            return "long varbit";
        case 32:
            return "xml";
        case 33:
        case 34:
            return "nchar";
        case 35:
            return "nvarchar";
        case 36:
            return "long nvarchar";
        default:
            return "unknown";
    }
}

// Gives the 16-bit size that follows a column's flags on the wire. Its meaning depends on the
// domain: packed digits, a count of characters, the width, or 0 where no size applies.
uint16_t column_size(const Column& c) {
    switch (c.domain) {
        case 3:
        case 27:
            // The scale goes in the high byte and the low 8 bits of the width in the low byte:
            // width 10 with scale 2 gives 0x020A.
            return uint16_t((c.scale << 8) | (c.width & 0xFF));
        case 7:
        case 8:
        case 9:
        case 33:
        case 34:
        case 35:
            if (c.flags & Column::CHAR_LENGTH_SEMANTICS) return c.char_length;
            // Without the cap the cast would wrap: a width of 65536 would be sent as 0, where it
            // now goes out as 65535.
            return uint16_t(c.width > 0xFFFF ? 0xFFFF : c.width);
        case 11:
        case 28:
        case 30:
            return uint16_t(c.width > 0xFFFF ? 0xFFFF : c.width);
        default:
            // The trace in doSendTables reads 0 as "no size" and prints no parentheses.
            return 0;
    }
}

// Translates the Column flags into the bits of the wire, which must not be replaced by the stored
// flags themselves. A key column that is not nullable and is measured in characters gives 0x40 |
// 0x10 = 0x50.
uint8_t column_flags(const Column& c) {
    uint8_t f = 0;
    if (c.flags & Column::NULLABLE) f |= 0x80;
    if (c.flags & Column::PRIMARY_KEY) f |= 0x40;
    if (c.flags & Column::CHAR_LENGTH_SEMANTICS) f |= 0x10;
    return f;
}

}  // namespace

// ---- The run as the protocol layer sees it ---------------------------------------------------------

bool SyncSession::TraceProtocol() {
    return verbose(VERB_PROTOCOL);
}

void SyncSession::TraceLine(const char* text) {
    // The text goes in as an argument, not as the format, so a percent sign in it is not taken for
    // an insert.
    SyncOutput::OutputMsg(DBSYNC_LOG, 9999, "%1!s!", text);
}

void SyncSession::ReportUploadCommError() {
    // The failure is marked before anything is shown. The general message comes first, then
    // LogIOError adds the stream's own reason if one is pending.
    comm_failed_ = 1;
    SyncError::GeneralErrorMsg(kMsgUploadComm, 1054);
    LogIOError();
}

void SyncSession::LogIOError() {
    // The stream's error object is preferred; stream_error_ takes its place when there is no
    // stream or the stream has no such object.
    CSSError* e =
        protocol.stream && protocol.stream->StreamError() ? protocol.stream->StreamError() : &stream_error_;
    if (!e->pending()) return;
    SyncError::CommErrorMsg(*e);
    // Clearing the error after the report keeps the next call from showing the same failure again.
    e->Clear();
}

void SyncSession::ProtocolError(unsigned output_number, unsigned message,
                                std::initializer_list<int64_t> args) {
    // Missing arguments stay 0 and those past the sixth are dropped. Each value is narrowed to
    // int, so a 64-bit number does not survive whole.
    int a[6] = {};
    size_t n = 0;
    for (int64_t v : args)
        if (n < 6) a[n++] = int(v);
    // Each message takes exactly its own arguments; the unused ones are never read.
    SyncError::GeneralErrorMsg(message, output_number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// ---- Sending and queuing ---------------------------------------------------------------------------

int SyncSession::queueCommand(uint32_t id, uint16_t handle, ResponseQueueItem** item) {
    // When Append yields null, the caller's item becomes null as well and the result is 0.
    ResponseQueueItem* entry = protocol.queue.Append(id, handle);
    if (item) *item = entry;
    return entry != nullptr;
}

// The common path of nearly all commands: build, fill in the body, send, then queue an entry for
// the response. The result is 1 only when all of these succeed. An empty function means a command
// without a body, and a body that returns false stops the command before Send.
int SyncSession::sendCommand(uint32_t id, ResponseQueueItem** item,
                             const std::function<bool(VZProtocolCommand*)>& fields) {
    // Cleared first, so each early return below leaves the caller with null and not with an entry
    // from an earlier command.
    if (item) *item = nullptr;
    if (!protocol.stream) return 0;
    // A full queue is never written past: the command is not sent (no sequence comes near it).
    if (protocol.queue.write_position() >= ResponseQueue::kCapacity) {
        SyncError::GeneralErrorMsg(kMsgQueueFull, 1299, static_cast<unsigned>(ResponseQueue::kCapacity));
        return 0;
    }
    // The last argument is true only in sendSchemaDigest, where the command is filled for its hash
    // and is not sent.
    VZProtocolCommand c(protocol.stream, this, opt_.upload_output_fd, false);
    c.SetCmd(id);
    if (fields && !fields(&c)) return 0;
    if (!c.Send()) return 0;
    // The entry is queued after a successful send, under the handle the command carries, so a
    // command that failed to go out leaves no entry waiting.
    return queueCommand(id, c.GetCmdHdl(), item);
}

// True when no uploaded row shows earlier progress. A row counts as new if its progress is ~0 or
// still equals its creation value: created 100 with progress 500 makes the answer false. An empty
// list gives true.
bool SyncSession::firstSync() const {
    for (const SyssyncRow* r : protocol.uploaded)
        if (r->progress != ~0ull && r->progress != r->created) return false;
    return true;
}

// ---- The builders ----------------------------------------------------------------------------------

int SyncSession::sendHello(ResponseQueueItem** item, int negotiating) {
    const uint64_t supported = ctx_.features[0];
    uint64_t bits = supported;
    // While negotiating, all supported bits are offered. Otherwise the bits come from
    // GetProtocolBits for the user and are masked with the supported ones: 1101 stored and 0111
    // supported gives 0101. Without run information or a user the result is 0.
    if (!negotiating) {
        const char* user = opt_.item ? opt_.item->GetVZUserDB() : nullptr;
        bits = (ctx_.info && user ? ctx_.info->GetProtocolBits(user) : 0) & supported;
    }
    // Must be set before sendCommand, because the body below writes this field and not the local
    // value.
    protocol.bits_asked = bits;
    if (TraceProtocol()) {
        char hex[24];
        snprintf(hex, sizeof hex, "%" PRIX64, bits);
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1445, kMsgHelloBits, hex);
    }
    return sendCommand(VZCMD_HELLO3, item, [&](VZProtocolCommand* c) -> bool {
        // The database's character set wins when it is known; the translator's stands in for it,
        // and an empty label is sent if neither has one.
        const CharsetInfo* cs = ctx_.db && ctx_.db->db_charset()
                                    ? ctx_.db->db_charset()
                                    : SyncStringTranslator::GetTranslator()->db_charset();
        uint32_t capabilities = 0x0011;
        // proto_hpssb sets both extra bits, giving 0x3011 in all, while proto_hpssx alone gives
        // 0x1011.
        if (ctx_.startup && (ctx_.startup->proto_hpssx || ctx_.startup->proto_hpssb)) capabilities |= 0x1000;
        if (ctx_.startup && ctx_.startup->proto_hpssb) capabilities |= 0x2000;
        // The chain runs from left to right, so its order is the order of the fields on the wire,
        // and the first write that fails ends it.
        return c->WriteUint64(protocol.bits_asked) && c->WriteUint8(2) &&
               c->WriteUint8(VZ_HELLO_VERSION_MAJOR) && c->WriteUint8(VZ_HELLO_VERSION_MINOR) &&
               c->WriteUint8(VZ_HELLO_VERSION_PATCH) && c->WriteUint16(VZ_HELLO_BUILD) &&
               c->WriteVSmallStr(cs ? cs->primary_label() : "") && c->WriteUint32(capabilities) &&
               c->WriteUint8(negotiating ? 10 : 1);
    });
}

int SyncSession::sendSubs(ResponseQueueItem** item) {
    return sendCommand(VZCMD_SUBS, item, [&](VZProtocolCommand* c) -> bool {
        // The count has 16 bits: 65536 rows would be announced as 0.
        if (protocol.uploaded.size() > 0xFFFF) return false;
        if (!c->WriteUint16(uint16_t(protocol.uploaded.size()))) return false;
        // The uploaded rows come first, then the check_subs rows, which the count above does not
        // include. sendSubsProgress sends its values without ids in this same order, so both must
        // change together.
        for (const auto* list : {&protocol.uploaded, &protocol.check_subs})
            for (const SyssyncRow* r : *list)
                if (!c->WriteUint32(r->sync_id) ||
                    !c->WriteSmallStr(r->subscription_name ? or_empty(r->subscription_name->db()) : ""))
                    return false;
        return true;
    });
}

// A result of 1 does not mean the command went out: both early returns below succeed with a null
// item, which the caller has to expect.
int SyncSession::sendSubsProgress(ResponseQueueItem** item) {
    if (item) *item = nullptr;
    // Stored in the protocol state because the body below reads it twice: for the flag bit and to
    // decide whether the uploaded rows' values are written.
    protocol.progress_known = firstSync() ? 0 : 1;
    // Nothing to reconcile, or no direction the server could correct: not sent.
    if (!protocol.progress_known && protocol.check_subs.empty()) return 1;
    if (protocol.remote_ahead && protocol.remote_behind) return 1;
    return sendCommand(VZCMD_SUBS_PROGRESS, item, [&](VZProtocolCommand* c) -> bool {
        const DbsyncProtocol& p = protocol;
        // Known progress with the remote behind gives 1 | 4 = 5. Bits 2 and 4 cannot both be set
        // here, since that case has returned already.
        uint8_t flags =
            uint8_t((p.progress_known ? 1 : 0) | (p.remote_ahead ? 2 : 0) | (p.remote_behind ? 4 : 0));
        if (!c->WriteFlags8(flags)) return false;
        // On a first synchronization these values are left out and bit 1 is clear, which is how a
        // reader can tell that the check_subs values start at once.
        if (p.progress_known)
            for (const SyssyncRow* r : p.uploaded)
                if (!c->WriteUint64(r->progress)) return false;
        for (const SyssyncRow* r : p.check_subs)
            if (!c->WriteUint64(r->progress)) return false;
        return true;
    });
}

// Sends two 32-bit numbers for each uploaded row, with neither count nor id. They are matched by
// position, so the rows must stand in the order sendSubs used.
int SyncSession::sendExplicitSubsLDT(ResponseQueueItem** item) {
    return sendCommand(VZCMD_EXPLICIT_SUBS_LDT, item, [&](VZProtocolCommand* c) -> bool {
        for (const SyssyncRow* r : protocol.uploaded) {
            uint32_t minutes = 0, micro = 0;
            VZTimestampFromText(r->last_download_time.c_str(), &minutes, &micro);
            if (!c->WriteUint32(minutes) || !c->WriteUint32(micro)) return false;
        }
        return true;
    });
}

int SyncSession::sendUserInfo(ResponseQueueItem** item) {
    const char* script = or_empty(GetScriptVer());
    const char* remote = ctx_.info ? or_empty(ctx_.info->remote_id()) : "";
    // The log gets the user name from GetVZUserOS, while the command carries the one from
    // GetVZUserDB. The password is not among the lines shown.
    if (verbose(VERB_OPTIONS)) {
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1025, kMsgUserName,
                                  opt_.item ? or_empty(opt_.item->GetVZUserOS()) : "");
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1025, kMsgScriptVersion, script);
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1025, kMsgRemoteId, remote);
    }
    return sendCommand(VZCMD_USER_INFO, item, [&](VZProtocolCommand* c) -> bool {
        const char* user = opt_.item ? or_empty(opt_.item->GetVZUserDB()) : "";
        const char* remote = ctx_.info ? or_empty(ctx_.info->remote_id()) : "";
        return c->WriteSmallStr(user) && c->WriteSmallStr(or_empty(GetScriptVer())) &&
               c->WriteSmallStr(remote) && c->WritePassword(or_empty(settings().password));
    });
}

int SyncSession::sendChangePassword(ResponseQueueItem** item) {
    // Having no new password is a success with a null item, not an entry to wait for.
    if (item) *item = nullptr;
    if (!settings().new_password || !*settings().new_password) return 1;  // nothing to change
    return sendCommand(VZCMD_CHANGE_PASS, item, [&](VZProtocolCommand* c) -> bool {
        return c->WritePassword(settings().new_password) != 0;
    });
}

int SyncSession::sendSetAuthParms(ResponseQueueItem** item) {
    return sendCommand(VZCMD_SET_AUTH_PARMS, item, [&](VZProtocolCommand* c) -> bool {
        // The parameters go out in list order without a count, each through WritePassword as the
        // passwords are. An empty list gives an empty body.
        for (p_name n = opt_.auth_parms; n; n = n->next)
            if (!c->WritePassword(n->name)) return false;
        return true;
    });
}

int SyncSession::sendSetTimeOut(ResponseQueueItem** item) {
    return sendCommand(VZCMD_SET_TIMEOUT, item, [&](VZProtocolCommand* c) -> bool {
        return c->WriteUint16(protocol.timeout_asked) != 0;
    });
}

int SyncSession::sendRowpackFormat(ResponseQueueItem** item) {
    if (verbose(VERB_UPLOAD)) SyncOutput::OutputMsgByID(DBSYNC_LOG, 1026, kMsgRowpackFormat);
    return sendCommand(VZCMD_ROWPACK_FORMAT, item, [&](VZProtocolCommand* c) -> bool {
        // Without run information a timestamp precision of 6 is sent.
        return c->WriteUint8(2) && c->WriteUint16(ctx_.info ? ctx_.info->timestamp_precision() : 6);
    });
}

// Writes the body of the tables command. sendTables and sendSchemaDigest both use it, so the
// digest covers the same fields in the same order. Only sendTables asks for the trace; the digest
// passes false and shows nothing.
int SyncSession::doSendTables(VZProtocolCommand* c, bool show) {
    TableSortBase* order = protocol.tables;
    if (!order) return 1;  // no tables
    const size_t subs = protocol.uploaded.size();
    // WriteBitSet takes the number of subscriptions as 16 bits, so a larger number fails here and
    // is not cut.
    if (subs > 0xFFFF) return 0;
    // One bit for each subscription, rounded up to whole bytes: 9 subscriptions need 2. This
    // all-zero set is written for a table that has no membership bits of its own.
    const std::vector<uint8_t> none((subs + 7) / 8, 0);
    std::string list;
    // The sorter keeps the position of this walk, so nothing inside the loop may start another
    // walk over the same sorter.
    for (TableSort_Table* t = order->GetFirstTable(); t; t = order->GetNextTable()) {
        const Article* a = t->article;
        // An entry without an article is left out of both the body and the list of names.
        if (!a) continue;
        const uint8_t* bits = order->GetMembershipBits(t->slot);
        if (!c->WriteSmallStr(a->table_name) || !c->WriteBitSet(uint16_t(subs), bits ? bits : none.data()) ||
            a->column_count > 0xFFFF || !c->WriteUint16(uint16_t(a->column_count)))
            return 0;
        if (show) SyncOutput::OutputMsgByID(DBSYNC_LOG, 1031, kMsgTable, a->table_name);
        for (uint32_t k = 0; k < a->column_count; ++k) {
            const Column& col = a->columns[k];
            if (!c->WriteSmallStr(or_empty(col.name)) || !c->WriteUint8(uint8_t(col.domain)) ||
                !c->WriteFlags8(column_flags(col)) || !c->WriteUint16(column_size(col)))
                return 0;
            if (!show) continue;
            char domain[24], size[40] = "";
            // Pads the name to 16 places so the trace lines up. The longest name, "unsigned
            // smallint", has 17 characters and still fits the buffer with its end mark.
            snprintf(domain, sizeof domain, "%-16s", domain_name(col.domain));
            if (col.domain == 3 || col.domain == 27)
                snprintf(size, sizeof size, "(%u,%u)", unsigned(col.width), unsigned(col.scale));
            else if (col.flags & Column::CHAR_LENGTH_SEMANTICS)
                snprintf(size, sizeof size, "(%u char)", unsigned(col.char_length));
            else if (column_size(col))
                snprintf(size, sizeof size, "(%u)", unsigned(column_size(col)));
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1033, kMsgColumn, domain, or_empty(col.name), size,
                                      (col.flags & Column::NULLABLE) ? " NULL" : " NOT NULL",
                                      (col.flags & Column::PRIMARY_KEY) ? " PRIMARY KEY" : "");
        }
        if (!list.empty()) list += ",";
        list += a->table_name;
    }
    if (show) SyncOutput::OutputMsgByID(DBSYNC_LOG, 1032, kMsgTableList, list.c_str());
    return 1;
}

int SyncSession::sendTables(ResponseQueueItem** item) {
    return sendCommand(VZCMD_TABLES, item, [&](VZProtocolCommand* c) -> bool {
        return doSendTables(c, verbose(VERB_UPLOAD)) != 0;
    });
}

int SyncSession::sendSchemaDigest(ResponseQueueItem** item) {
    return sendCommand(VZCMD_SCHEMA_DIGEST, item, [&](VZProtocolCommand* c) -> bool {
        // This second command only collects the table body for its hash: it has no output
        // descriptor (-1) and Send is not called on it.
        VZProtocolCommand digest(protocol.stream, this, -1, true);
        // The same command id as in sendTables, so the hash is taken over the command that would
        // otherwise be sent.
        digest.SetCmd(VZCMD_TABLES);
        uint8_t md5[16];
        // The order matters: the hash is read only after the whole body is in. Its 16 bytes go out
        // raw, without a length before them.
        return doSendTables(&digest, false) && digest.GetHashVal(md5) && c->WriteRawData(md5, sizeof md5);
    });
}

int SyncSession::sendStartTransaction(ResponseQueueItem** item) {
    return sendCommand(VZCMD_START_TRANSACTION, item, nullptr);
}

int SyncSession::startRPTableData() {
    // Table data begun earlier and not finished is dropped here. The session owns the command
    // through table_data_ until doneRPTableData takes it over.
    delete table_data_;
    // Reset at once, so the early return below does not leave a pointer to the deleted command.
    table_data_ = nullptr;
    if (!protocol.stream) return 0;
    table_data_ = new (std::nothrow) VZProtocolCommand(protocol.stream, this, opt_.upload_output_fd, false);
    if (!table_data_) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(VZProtocolCommand)));
        return 0;
    }
    // A part of sending the upload, which is said already (8918): a detail for the log.
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1034, kMsgTableData);
    table_data_->SetCmd(VZCMD_ROWPACK_TABLE_DATA);
    return 1;
}

// Runs the three steps in order: startRPTableData creates the command, WriteUploadRows fills it
// and is handed the three counters, and doneRPTableData sends and queues it.
int SyncSession::sendTableData(ResponseQueueItem** item, uint32_t* inserts, uint32_t* updates,
                               uint32_t* deletes) {
    if (!startRPTableData()) return 0;
    if (!run_->WriteUploadRows(table_data_, protocol.tables, inserts, updates, deletes)) {
        // Table data that is not whole is never sent as if it were.
        delete table_data_;
        // With the pointer null, a later doneRPTableData returns 0 and a later start does not
        // delete the command twice.
        table_data_ = nullptr;
        return 0;
    }
    return doneRPTableData(item);
}

int SyncSession::doneRPTableData(ResponseQueueItem** item) {
    if (item) *item = nullptr;
    if (!table_data_) return 0;
    // Ownership moves to this function, so the command is freed on each way out, including a full
    // queue or a failed send.
    std::unique_ptr<VZProtocolCommand> c(table_data_);
    table_data_ = nullptr;
    // Table data does not pass through sendCommand, so the same check for a full queue has to be
    // made here, before anything is sent.
    if (protocol.queue.write_position() >= ResponseQueue::kCapacity) {
        SyncError::GeneralErrorMsg(kMsgQueueFull, 1299, static_cast<unsigned>(ResponseQueue::kCapacity));
        return 0;
    }
    if (!c->Send()) return 0;
    // A run holds one upload at a time (each synchronization builds its own): no other upload has
    // to take these rows off its merge table.
    return queueCommand(VZCMD_ROWPACK_TABLE_DATA, c->GetCmdHdl(), item);
}

int SyncSession::sendCachedTableData(ResponseQueueItem** item) {
    return sendCommand(VZCMD_CACHED_TABLE_DATA, item, nullptr);
}

int SyncSession::sendEndTransaction(ResponseQueueItem** item) {
    return sendCommand(VZCMD_END_TRANSACTION, item, [&](VZProtocolCommand* c) -> bool {
        // Closes the transaction with the upload's highest log offset, so max_log_offset must be
        // final before this call.
        return c->WriteUint64(protocol.max_log_offset) != 0;
    });
}

int SyncSession::sendStartActions(ResponseQueueItem** item) {
    return sendCommand(VZCMD_START_ACTIONS, item, nullptr);
}

int SyncSession::sendDoApplyUpload(ResponseQueueItem** item) {
    return sendCommand(VZCMD_DO_APPLY_UPLOAD, item, nullptr);
}

int SyncSession::sendReconnectId(ResponseQueueItem** item) {
    return sendCommand(VZCMD_RECONNECT_ID, item, nullptr);
}

int SyncSession::sendDoGenDownload(ResponseQueueItem** item) {
    return sendCommand(VZCMD_DO_GENERATE_DOWNLOAD, item, [&](VZProtocolCommand* c) -> bool {
        return c->WriteUint8(settings().send_download_ack ? 1 : 0) != 0;
    });
}

int SyncSession::sendFlush(ResponseQueueItem** item) {
    return sendCommand(VZCMD_FLUSH, item, nullptr);
}

int SyncSession::sendEndActions(ResponseQueueItem** item) {
    return sendCommand(VZCMD_END_ACTIONS, item, nullptr);
}

int SyncSession::sendAckDownload(ResponseQueueItem** item) {
    return sendCommand(VZCMD_ACK_DOWNLOAD, item, nullptr);
}

int SyncSession::sendNackDownload(ResponseQueueItem** item) {
    return sendCommand(VZCMD_NACK_DOWNLOAD, item, [&](VZProtocolCommand* c) -> bool {
        // Reports the SQL code the database connection holds at this moment, so a statement run
        // between the failure and this call could replace it. Without a database 0 is sent.
        return c->WriteInt32(ctx_.db ? ctx_.db->ca()->sqlcode : 0) != 0;
    });
}

// Sends the part of the output log that starts at output_log_size, or only its tail when that part
// exceeds the limit. No log name or a file that cannot be opened counts as success with nothing
// sent; a file that is opened but unusable gives 0.
int SyncSession::sendUploadErrorLog(ResponseQueueItem** item) {
    if (item) *item = nullptr;
    const char* name = ctx_.startup ? ctx_.startup->output_log_name : nullptr;
    if (!name || !*name) return 1;  // the run writes no output log
    // O_NOFOLLOW makes the open fail if the name itself is a symbolic link, and that ends like a
    // missing log. O_CLOEXEC closes the descriptor in any program the process executes.
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 1;  // nothing to send
    struct stat st {};
    // The check uses the open descriptor and not the name, so the type and size belong to the very
    // file that is read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    const uint64_t length = uint64_t(st.st_size), start = opt_.output_log_size;
    // A log now shorter than its starting offset has to stop here, because the unsigned
    // subtraction below would wrap to a huge length.
    if (length < start) {
        close(fd);
        return 0;
    }
    const uint64_t limit = settings().error_log_send_limit;
    // Keeps the newest bytes. With length 1000 and start 400, a limit of 250 gives from 750 and
    // 250 bytes; a limit of 800 gives from 400 and 600 bytes.
    const uint64_t from = limit < length - start ? length - limit : start;
    const uint64_t n = length - from;
    // The length travels as 32 bits, so a longer part is refused. The seek must succeed, since
    // WriteString gets only the descriptor and a length, not an offset.
    if (n > 0xFFFFFFFFull || lseek(fd, off_t(from), SEEK_SET) != off_t(from)) {
        close(fd);
        return 0;
    }
    int ok = sendCommand(VZCMD_UPLOAD_ERROR_LOG, item, [&](VZProtocolCommand* c) -> bool {
        const CharsetInfo* os = SyncStringTranslator::GetTranslator()->os_charset();
        // The character set's id comes before the text, with 0 when the translator has none. The
        // length is the one measured above, so lines added to the log since then are not counted.
        return c->WriteUint32(os ? uint32_t(os->_norvak_id) : 0) && c->WriteString(fd, uint32_t(n));
    });
    // The body above runs inside sendCommand and reads from this descriptor, so it can be closed
    // only once that call has returned.
    close(fd);
    return ok;
}

int SyncSession::sendGoodbye(ResponseQueueItem** item) {
    // The stream and the session are marked as ending before the command goes out, and they stay
    // marked even if sending it fails.
    if (protocol.stream) protocol.stream->SetEnding();
    protocol.ending = 1;
    return sendCommand(VZCMD_GOODBYE, item, nullptr);
}

int SyncSession::sendAbort(ResponseQueueItem** item) {
    if (protocol.stream) protocol.stream->SetEnding();
    protocol.ending = 1;
    return sendCommand(VZCMD_ABORT, item, [&](VZProtocolCommand* c) -> bool {
        return c->WriteUint32(100) && c->WriteUint16(1) && c->WriteSmallStr("Dbvzsync error");
    });
}

int SyncSession::sendDoGetDnldFileInfo(ResponseQueueItem** item) {
    return sendCommand(VZCMD_DO_GET_DOWNLOAD_FILE_INFO, item, nullptr);
}

int SyncSession::sendCheckSubOffsets(ResponseQueueItem** item) {
    return sendCommand(VZCMD_CHECK_SUB_OFFSETS, item, nullptr);
}

int SyncSession::sendRestartConnection(ResponseQueueItem** item, uint16_t n, const uint8_t* id) {
    // A null id is written with length 0, whatever length the caller passed, so the null pointer
    // is not read for n bytes.
    if (!id) n = 0;
    return sendCommand(VZCMD_RESTART_CONNECTION, item, [&](VZProtocolCommand* c) -> bool {
        // The restart point comes from the front entry of restart_queue; when that queue is empty,
        // a default entry supplies the three values instead.
        const ResponseQueueItem first =
            protocol.restart_queue.empty() ? ResponseQueueItem{} : protocol.restart_queue.front();
        return c->WriteSmallBinary(id, n) && c->WriteUint16(first.handle) &&
               c->WriteUint32(first.restart_sequence) && c->WriteUint16(first.restart_offset);
    });
}
