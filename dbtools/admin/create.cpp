// Creating a database through a private utility server.
#include "dbtools/admin/create.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "dbtools/support/engine.h"
#include "dbtools/support/sql_text.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/config/env_switches.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/os/db_path.h"
#include "utils/wipe.h"

namespace {

constexpr unsigned kMsgUnknownCollation = 5419;  // (s) the collation as given
constexpr unsigned kUnitPages = 1, kUnitBytes = 2, kUnitKB = 3, kUnitMB = 4, kUnitGB = 5, kUnitTB = 6;

// lstat does not follow links, so a dangling symbolic link also counts as an existing file. A null
// or empty name counts as absent.
bool exists(const char* name) {
    struct stat st;
    return name && name[0] && lstat(name, &st) == 0;
}

// Treats null and empty text alike. Some clauses in BuildCreateStatement test only for null
// instead, and there an empty text is still written.
bool given(const char* text) {
    return text && text[0];
}

// Megabytes of a size, saturating rather than wrapping.
uint32_t to_megabytes(uint32_t size, uint32_t unit) {
    // Works in 64 bits so that the largest shift, 20 places on a 32-bit size, cannot lose bits
    // before the limit is applied. 2 GB becomes 2048, and 512 KB becomes 0, which the callers
    // reject as too small.
    uint64_t v = size;
    switch (unit) {
        case kUnitBytes:
            v >>= 20;
            break;
        case kUnitKB:
            v >>= 10;
            break;
        case kUnitGB:
            v <<= 10;
            break;
        case kUnitTB:
            v <<= 20;
            break;
        default:
            break;
    }
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Bytes of a size; false for a unit that is no byte unit.
bool to_bytes(uint32_t size, uint32_t unit, uint32_t* out) {
    // 128 KB becomes 131072 and 1 MB becomes 1048576. 4096 MB is one more than 32 bits hold and
    // ends at 4294967295. For a refused unit the output is left untouched.
    uint64_t v = size;
    if (unit == kUnitKB)
        v <<= 10;
    else if (unit == kUnitMB)
        v <<= 20;
    else if (unit != kUnitBytes)
        return false;
    *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

// A keyword as the store type: letters, digits and underscores, not starting with a digit.
bool plain_identifier(const char* s) {
    // Explicit ASCII ranges keep the answer independent of the locale. Null and empty text are
    // refused here too.
    if (!s || !s[0] || (s[0] >= '0' && s[0] <= '9')) return false;
    for (; *s; ++s)
        if (!((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') || *s == '_'))
            return false;
    return true;
}

// A collation the catalogue knows by its label, the text before any tailoring (the tailoring is the
// server's to read). A label the catalogue lacks names no collation: the server would otherwise
// make a database that names it and sorts by something else.
bool known_collation(const char* collation, a_message_callback err) {
    // Null means that no collation was chosen, and then the statement gets no clause for it. An
    // empty text is not null and is looked up like any other label.
    if (collation == nullptr) return true;
    unsigned found = 0;
    // Only the count of what was found matters here; no tailoring output is asked for.
    UTLocale::GetCollationInfoAndTailoring(collation, nullptr, &found);
    if (found) return true;
    MessageByID(err, kMsgUnknownCollation, collation);
    return false;
}

void text_clause(std::string* sql, const char* head, const char* value) {
    *sql += head;
    // Values are written as quoted literals with quotes and backslashes doubled, so a text such as
    // o'k.log stays inside its literal. The head is added as it stands and must be fixed text.
    SqlAppendQuotedLiteral(sql, value);
    *sql += " \n";
}

void number_clause(std::string* sql, const char* head, unsigned long long n) {
    *sql += head;
    *sql += std::to_string(n);
    *sql += " \n";
}

}  // namespace

bool BuildCreateStatement(const a_create_parms* in, std::string* sql) {
    // This copy is shallow: its kx member still points to the caller's options, so they are copied
    // separately below before any size is converted in place.
    const a_create_parms p = *in;  // a copy: conversions never reach the caller's record
    // Zeroed options stand for a caller without any: every store clause below is skipped when its
    // field is zero or null.
    a_create_kx_parms kx = {};
    if (p.kx) kx = *p.kx;
    a_message_callback err = p.errorrtn;
    const char* file = p.dbname ? p.dbname : "";
    // The statement carries the key and the password: room for all of it first, so that it never
    // moves and leaves a copy behind.
    size_t room = 4096;
    // Each text counts with the room of its literal plus 64 bytes for the words around it.
    for (const char* text :
         {file, p.logname, p.mirrorname, p.collation, p.nchar_collation, p.encoding, p.encryption_key,
          p.encryption_algorithm, p.dba_user, p.dba_password, p.store_type})
        room += SqlLiteralRoom(text) + 64;
    sql->clear();
    sql->reserve(room);
    *sql += "CREATE DATABASE ";
    SqlAppendQuotedLiteral(sql, file);
    *sql += " \n";
    if (!given(p.logname)) {
        *sql += "\tLOG OFF \n";
    } else {
        text_clause(sql, "\tLOG ON ", p.logname);
        // A mirror is written only together with a log; without a log the mirror name is dropped
        // silently.
        if (given(p.mirrorname)) text_clause(sql, "\tMIRROR ", p.mirrorname);
    }
    // CREATE_MORE_NO_CASE leaves the clause out altogether and so overrides
    // CREATE_FLAG_CASE_RESPECT.
    if (!(p.more_flags & CREATE_MORE_NO_CASE))
        *sql += p.flags & CREATE_FLAG_CASE_RESPECT ? "\tCASE RESPECT \n" : "\tCASE IGNORE \n";
    // Zero writes no clause. Any letter other than 'y' and 'f' means IGNORE.
    if (p.accent) {
        *sql += "\tACCENT ";
        *sql += p.accent == 'y' ? "RESPECT \n" : p.accent == 'f' ? "FRENCH \n" : "IGNORE \n";
    }
    number_clause(sql, "\tPAGE SIZE ", p.page_size);
    if (p.collation) text_clause(sql, "\tCOLLATION ", p.collation);
    if (p.nchar_collation) text_clause(sql, "\tNCHAR COLLATION ", p.nchar_collation);
    if (p.encoding) text_clause(sql, "\tENCODING ", p.encoding);
    // Key, algorithm and iterations are written only under this flag. The table encryption flag on
    // its own still gives ENCRYPTED OFF.
    if (p.flags & CREATE_FLAG_ENCRYPTED) {
        *sql += p.flags & CREATE_FLAG_TABLE_ENCRYPTION ? "\tENCRYPTED TABLE ON \n" : "\tENCRYPTED ON \n";
        if (p.encryption_key) text_clause(sql, "\tKEY ", p.encryption_key);
        if (p.encryption_algorithm) text_clause(sql, "\tALGORITHM ", p.encryption_algorithm);
        if (p.version >= 17004 && p.kdf_iterations)
            number_clause(sql, "\tKEY DERIVATION ITERATIONS ", p.kdf_iterations);
    } else {
        *sql += "\tENCRYPTED OFF \n";
    }
    if (given(p.dba_user)) text_clause(sql, "\tDBA USER ", p.dba_user);
    if (given(p.dba_password)) text_clause(sql, "\tDBA PASSWORD ", p.dba_password);
    // A marker value and not zero stands for "not given", so a minimum of 0 is written as a real
    // choice.
    if (p.version >= 17000 && p.min_password_length != CREATE_MIN_PASSWORD_NOT_GIVEN)
        number_clause(sql, "\tMINIMUM PASSWORD LENGTH ", p.min_password_length);
    if (p.db_size) {
        // The units run from 1 to 6 and index this table after subtracting one: 10 with unit 5
        // gives "10 GB". A unit outside that range writes the bare number. Unlike the KX sizes,
        // this one is not converted.
        static const char* const kUnits[] = {" PAGES \n", " BYTES \n", " KB \n",
                                             " MB \n",    " GB \n",    " TB \n"};
        *sql += "\tDATABASE SIZE " + std::to_string(p.db_size);
        *sql +=
            p.db_size_unit >= kUnitPages && p.db_size_unit <= kUnitTB ? kUnits[p.db_size_unit - 1] : " \n";
    }
    // The flag spans more than one bit, so the whole mask is compared; a plain test would take a
    // single bit for padding.
    if ((p.flags & CREATE_FLAG_BLANK_PADDING) == CREATE_FLAG_BLANK_PADDING) *sql += "\tBLANK PADDING ON \n";
    *sql += p.flags & CREATE_FLAG_CHECKSUM ? "\tCHECKSUM ON \n" : "\tCHECKSUM OFF \n";
    *sql += p.flags & CREATE_FLAG_KORBIN ? "\tKORBIN ON \n" : "\tKORBIN OFF \n";
    // Only null skips the clause. An empty store type goes on to the identifier check and is
    // refused.
    if (p.store_type) {
        // Written as a keyword, so only a plain identifier is taken.
        if (!plain_identifier(p.store_type)) {
            MessageByID(err, 5418, file);
            return false;
        }
        *sql += "\tSTORE TYPE " + std::string(p.store_type) + " \n";
    }
    if (p.flags & CREATE_FLAG_ZEB) *sql += "\tZEB COMPATIBLE \n";
    if (p.more_flags & CREATE_MORE_PROC_AS_DEFINER) *sql += "\tSYSTEM PROC AS DEFINER ON \n";
    if (given(kx.kx_path)) text_clause(sql, "\tKX PATH ", kx.kx_path);
    if (kx.kx_size) {
        // A size of 0 as given means no clause, but a size that becomes 0 here was under one
        // megabyte and is rejected: 512 KB shifted down by 10 bits is 0.
        kx.kx_size = to_megabytes(kx.kx_size, kx.kx_size_unit);
        if (!kx.kx_size) return MessageByID(err, 19978, file), false;
        number_clause(sql, "\tKX SIZE ", kx.kx_size);
    }
    if (kx.kx_page_size) {
        // The size goes in by value, so the result may be written over the same field of the local
        // copy. Gigabytes, terabytes and pages are refused here, unlike in the megabyte sizes.
        if (!to_bytes(kx.kx_page_size, kx.kx_page_size_unit, &kx.kx_page_size))
            return MessageByID(err, 19976, file), false;
        number_clause(sql, "\tKX PAGE SIZE ", kx.kx_page_size);
    }
    if (kx.block_size) {
        if (!to_bytes(kx.block_size, kx.block_size_unit, &kx.block_size))
            return MessageByID(err, 19977, file), false;
        number_clause(sql, "\tBLOCK SIZE ", kx.block_size);
    }
    if (kx.kx_reserve) {
        kx.kx_reserve = to_megabytes(kx.kx_reserve, kx.kx_reserve_unit);
        if (!kx.kx_reserve) return MessageByID(err, 19979, file), false;
        number_clause(sql, "\tKX RESERVE ", kx.kx_reserve);
    }
    if (given(kx.message_path)) text_clause(sql, "\tMESSAGE PATH ", kx.message_path);
    if (given(kx.temp_path)) text_clause(sql, "\tTEMPORARY PATH ", kx.temp_path);
    if (kx.temp_size) {
        kx.temp_size = to_megabytes(kx.temp_size, kx.temp_size_unit);
        if (!kx.temp_size) return MessageByID(err, 19980, file), false;
        number_clause(sql, "\tTEMPORARY SIZE ", kx.temp_size);
    }
    if (kx.temp_reserve) {
        kx.temp_reserve = to_megabytes(kx.temp_reserve, kx.temp_reserve_unit);
        if (!kx.temp_reserve) return MessageByID(err, 25796, file), false;
        number_clause(sql, "\tTEMPORARY RESERVE ", kx.temp_reserve);
    }
    return true;
}

// Every check on the record, and the building of the statement, comes before the private server is
// started, so a refused record costs no server start. Rejections go to errorrtn, while notes and
// the success message go to msgrtn.
int CreateDatabase(a_create_parms* parms) {
    if (parms == nullptr) return 1;
    if (ToolsVersionRefused(parms->version, parms->errorrtn)) return 1;
    a_message_callback err = parms->errorrtn;
    const char* file = parms->dbname;
    if (!given(file)) {
        MessageByID(err, 5418, "");
        return 1;
    }
    if (exists(file)) {
        MessageByID(err, 5416, file);
        return 3;
    }
    if (given(parms->logname)) {
        // Log and mirror names are resolved against the database file's name before the check. The
        // buffer is reused for the mirror, which is looked at only when a log is given, just as
        // the statement names it only then.
        char full[4096];
        if (MakeDBFullPath(full, sizeof full, parms->logname, file, nullptr) && exists(full)) {
            MessageByID(err, 5568, parms->logname);
            return 3;
        }
        if (given(parms->mirrorname) && MakeDBFullPath(full, sizeof full, parms->mirrorname, file, nullptr) &&
            exists(full)) {
            MessageByID(err, 5569, parms->mirrorname);
            return 3;
        }
    }
    switch (parms->page_size) {
        // This size is let through with a message, where other unlisted sizes are refused.
        case 2048:
            MessageByID(parms->msgrtn, 29416, 2048, 4096);
            break;
        case 4096:
        case 8192:
        case 16384:
        case 32768:
            break;
        default:
            MessageByID(err, 5627, static_cast<int>(parms->page_size));
            return 1;
    }
    // The server's default administrator stays refused unless the environment opts out.
    if (!given(parms->dba_user)) {
        if (EnvEnforceNoDefaultDBA()) {
            MessageByID(err, 29169);
            return 1;
        }
        MessageByID(parms->msgrtn, 29172);
    }
    if (parms->version >= 17000 && parms->min_password_length != CREATE_MIN_PASSWORD_NOT_GIVEN) {
        if (parms->min_password_length > 255) {
            MessageByID(err, 29170, static_cast<int>(parms->min_password_length));
            return 1;
        }
        // The length is counted in bytes. A missing password is refused even for a minimum of 0,
        // while an empty one passes that minimum.
        if (!parms->dba_password || strlen(parms->dba_password) < parms->min_password_length) {
            MessageByID(err, 29171, static_cast<int>(parms->min_password_length));
            return 1;
        }
    }
    if (!known_collation(parms->collation, err) || !known_collation(parms->nchar_collation, err))
        return DB_TOOLS_NOT_FOUND;
    // Declared before the wiper, so it is destroyed after it: the wipe then runs on a string that
    // still exists.
    std::string sql;
    // Wiped on every way out, also when the statement is refused half built.
    WipeOnExit wipe(&sql);
    if (!BuildCreateStatement(parms, &sql)) return 1;
    an_engine engine(err, parms->verbose ? parms->msgrtn : nullptr);
    char connect[300];
    // The 40 bytes held back are exactly the length of the options appended below, so a generated
    // string that fills its share still leaves room for them.
    bool ok = engine.GenerateConnectString(connect, sizeof connect - 40, "dbinit1710", parms->start_line,
                                           parms->page_size) != 0;
    if (ok) {
        strncat(connect, ";LINKS=SharedMemory;IGNORESQLCONNECT=YES", sizeof connect - strlen(connect) - 1);
        ok = engine.Connect(connect) != 0;
        if (ok) {
            // The connection ends whether or not the statement succeeded, and the private server
            // stops with it.
            ok = engine.SendStmt(sql.c_str(), 1) != 0;
            engine.Disconnect();
        }
    }
    // Clears the buffer on both the failing and the succeeding way out. Unlike a plain memset on a
    // variable about to go out of scope, this call is not optimised away.
    explicit_bzero(connect, sizeof connect);
    if (!ok) {
        MessageByID(err, 5418, file);
        return 1;
    }
    MessageByID(parms->msgrtn, 5415, file);
    return 0;
}
