/*
 * Gives the tools their common file, name, string and connection work. Database files are erased
 * and moved together with their side files, and the name helpers build their result in a string
 * before copying it to the caller's buffer. For an exported call, StartDatabaseWithCAImpl marks in
 * parms->state how far it got, and StopDatabaseImpl undoes what is marked, so it also cleans up
 * after a start that failed halfway. g_wait is a plain global shared by every erase, so it should
 * be set before threads use it.
 */
#include "dbtools/support/toolsupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/header_copy.h"
#include "dbtools/support/sql_text.h"
#include "dbtools/support/sqlhelpers.h"
#include "frame/connect.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/server_messages.h"
#include "frame/std_messages.h"
#include "utils/containers/dynbuf.h"
#include "utils/os/posix_io.h"
#include "utils/os/same_file.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

void sleep_ms(unsigned int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000u);
}
void (*g_wait)(unsigned int) = sleep_ms;

// What the server keeps beside a file goes with it: the side copy of its page 0, and a journal,
// which would otherwise be played back into a new file of that name.
void remove_side_files(const char* file) {
    for (const std::string& side : dbpage::side_files(file)) {
        struct stat st;
        // lstat does not follow links, so a link or a directory under a side file's name is left
        // in place.
        if (lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode)) _posix_unlink(side.c_str());
    }
}

bool separator(char c) {
    return c == '/';
}

// Offset of the extension's dot in the last component, or npos.
size_t extension_at(const std::string& name) {
    size_t slash = name.find_last_of('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.find_last_of('.');
    // The dot must lie inside the last component and not begin it. "a.b/c" and "/x/.rc" have no
    // extension, while "db.tar.gz" gives 6, the last dot.
    if (dot == std::string::npos || dot < start || dot == start) return std::string::npos;
    return dot;
}

int copy_out(char* out, size_t size, const std::string& s) {
    return ut_strcpy(out, size, s.c_str()) ? 1 : 0;
}

std::string with_ext(std::string name, const char* ext) {
    if (!ext) return name;
    // "log" and ".log" give the same result, and a null ext leaves the name alone.
    if (*ext != '.') name += '.';
    return name + ext;
}

std::string dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // The slash is kept: "/a/b" gives "/a/", and a bare name gives an empty string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ut_stricmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

void SetEraseWaitFunction(void (*wait)(unsigned int)) {
    g_wait = wait ? wait : sleep_ms;
}

int EraseFile(const char* file, a_message_callback cb, unsigned short report) {
    // A file that is already gone counts as erased. A failure is said when report is 1, and
    // otherwise shows in the answer alone.
    if (_posix_unlink(file) == 0 || errno == ENOENT) return 1;
    if (report == 1) MessageByID(cb, 5383, file);
    return 0;
}

int EraseDBFile(const char* file, a_message_callback cb, unsigned short tries) {
    if (tries == 0) {
        MessageByID(cb, 5537, file);
        return 0;
    }
    for (unsigned attempt = 1; attempt <= tries; ++attempt) {
        // The pause grows by a second each time: four tries wait 0, 1, 2 and 3 seconds.
        if (attempt > 1) g_wait((attempt - 1) * 1000u);
        const bool last = attempt == tries;
        // A failed chmod uses up a try like a failed unlink does. The last try's message tells
        // them apart: 5537 here, 5383 after the loop.
        if (_posix_chmod(file, 0600) != 0) {
            if (errno == ENOENT) return 1;
            if (last) {
                MessageByID(cb, 5537, file);
                return 0;
            }
            continue;
        }
        if (_posix_unlink(file) == 0 || errno == ENOENT) {
            // Reached once the file itself is gone, so a database that could not be erased keeps
            // its side files.
            remove_side_files(file);
            return 1;
        }
    }
    MessageByID(cb, 5383, file);
    return 0;
}

int MoveDBFile(const char* from, const char* to, int exclusive) {
    if (_posix_move(from, to, exclusive) != 0) return -1;
    // The two lists are matched by index, so side_files must give the same kinds in the same order
    // for both names.
    const std::vector<std::string> sides = dbpage::side_files(from), targets = dbpage::side_files(to);
    for (size_t i = 0; i < sides.size(); ++i) {
        struct stat st;
        // A side file that does not exist is passed over. One that is there replaces what stands
        // at the target, whatever exclusive says about the main file.
        if (lstat(sides[i].c_str(), &st) != 0 || _posix_move(sides[i].c_str(), targets[i].c_str(), 0) == 0)
            continue;
        // Kept because the moves that undo the work can change errno, and the caller needs the
        // first failure's.
        const int err = errno;
        // Starts with the side file before the one that failed: if index 1 failed, index 0 alone
        // goes back. The main file follows last.
        while (i-- > 0)
            if (lstat(targets[i].c_str(), &st) == 0) _posix_move(targets[i].c_str(), sides[i].c_str(), 0);
        _posix_move(to, from, 1);
        errno = err;
        return -1;
    }
    return 0;
}

int AddDefaultExtension(char* out, size_t size, const char* name, const char* ext) {
    std::string n = name ? name : "";
    // "sales" with "db" becomes "sales.db", while "sales.old" stays as it is.
    if (extension_at(n) == std::string::npos) n = with_ext(n, ext);
    copy_out(out, size, n);
    return 1;
}

char* ChangeExtension(char* out, size_t size, const char* name, const char* ext) {
    // The name is copied first, so out may be the same buffer as name.
    std::string n = name ? name : "";
    size_t dot = extension_at(n);
    if (dot != std::string::npos) n.resize(dot);
    copy_out(out, size, with_ext(n, ext));
    return out;
}

char* CopyFNameNewExt(char* out, size_t size, const char* path, const char* ext) {
    std::string p = path ? path : "";
    size_t slash = p.find_last_of('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    // The directory is dropped: "/d/sales.db" with "log" gives "sales.log".
    return ChangeExtension(out, size, last.c_str(), ext);
}

int MakeFNameExt(char* out, size_t size, const char* path, const char* ext) {
    CopyFNameNewExt(out, size, path, ext);
    return 1;
}

int IsSameFilename(const char* a, const char* b) {
    char fa[4096], fb[4096];
    // A null name, or one that cannot be made a full path, is the same as no other. The full paths
    // are then compared without regard to case.
    if (!a || !b || !_fullpath(fa, a, sizeof fa) || !_fullpath(fb, b, sizeof fb)) return 0;
    return ut_stricmp(fa, fb) == 0 ? 1 : 0;
}

int SameFilename(const char* a, const char* b, unsigned int message, a_message_callback cb) {
    // The outputs' one rule (the same file under any name, a link, a hard link), and the name alike.
    if (!a || !b || (!SameFileName(a, b) && !IsSameFilename(a, b))) return 0;
    MessageByID(cb, message, a);
    return 1;
}

int StripSamePath(char* path, const char* reference) {
    std::string p = path ? path : "";
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return 0;
    std::string ref_dir = reference ? dir_of(reference) : std::string();
    // A reference without a directory, or none at all, means the current directory. The slash is
    // added so that it compares with dir, which ends in one.
    if (ref_dir.empty()) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return 0;
        ref_dir = cwd;
        if (ref_dir.empty() || !separator(ref_dir.back())) ref_dir += '/';
    }
    std::string dir = p.substr(0, slash + 1);
    if (!iequal(dir, ref_dir)) return 0;
    // The text moves within its own buffer, hence memmove, and the 1 takes the terminator along.
    // "/data/a.db" beside "/data/b.log" moves 10 - 6 + 1 = 5 bytes and leaves "a.db".
    memmove(path, path + dir.size(), p.size() - dir.size() + 1);
    return 1;
}

int StripCWD(char* path) {
    return StripSamePath(path, nullptr);
}

char* DupString(const char* text, a_message_callback cb) {
    // Null is copied as an empty string, so a null answer means that memory ran out. The copy is
    // released with ut_free.
    const char* t = text ? text : "";
    size_t n = strlen(t) + 1;
    char* copy = static_cast<char*>(ut_alloc(n));
    if (!copy) {
        NoMemory(n, cb);
        return nullptr;
    }
    memcpy(copy, t, n);
    return copy;
}

char* CopyFName(const char* name, a_message_callback cb) {
    return DupString(name ? name : "", cb);
}

char* EscapeFileName(const char* name) {
    std::string out;
    for (const char* p = name ? name : ""; *p; ++p) {
        // Doubles the character without adding quotes around the name: it's becomes it''s.
        if (*p == '\\' || *p == '\'') out += *p;
        out += *p;
    }
    char* copy = static_cast<char*>(ut_alloc(out.size() + 1));
    if (copy) memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

bool DynBAppStrSingleQuoted(a_dynb* buffer, const char* text) {
    std::string q = SqlQuotedLiteral(text);
    return dynb_appstr(buffer, q.c_str());
}

// Splits at commas and trims blanks and tabs around each name. "a, b,,c" gives a, b, an empty name
// and c, and an empty text gives one empty name. Null is answered for a null text, or after a
// failed allocation, when the nodes made so far are freed.
p_name ParseNameList(const char* text, a_message_callback cb) {
    if (!text) return nullptr;
    p_name head = nullptr;
    p_name* tail = &head;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p && *p != ',') ++p;
        const char* end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
        size_t n = static_cast<size_t>(end - start);
        // The 16 bytes beyond the name leave room for the link and the terminator.
        size_t node_size = n + 16;
        p_name node = static_cast<p_name>(ut_alloc(node_size));
        if (!node) {
            NoMemory(node_size, cb);
            FreeNameList(head);
            return nullptr;
        }
        node->next = nullptr;
        memcpy(node->name, start, n);
        node->name[n] = '\0';
        *tail = node;
        // Pointing at the last link keeps the names in the order of the text without walking the
        // list.
        tail = &node->next;
        if (!*p || !p[1]) break;  // a comma at the very end adds nothing
        ++p;
    }
    return head;
}

p_name MergeNameList(p_name a, p_name b) {
    if (!a) return b;
    p_name last = a;
    while (last->next) last = last->next;
    // The nodes of b are joined on, not copied, so the merged list is freed once, through its
    // head.
    last->next = b;
    return a;
}

void FreeNameList(p_name list) {
    while (list) {
        // Read before the node is freed, since the link lies inside it.
        p_name next = list->next;
        ut_free(list);
        list = next;
    }
}

int GetFilePerms(const char* path, unsigned short* mode) {
    struct stat st;
    *mode = 0;
    if (!path || stat(path, &st) != 0) return 0;
    *mode = static_cast<unsigned short>(st.st_mode & 07777);
    return 1;
}

int RestoreFileReadPerms(const char* path, unsigned short mode) {
    // Read bits alone are restored: 0640 gives 0440. A mode of 0, which GetFilePerms leaves when
    // it fails, gives the owner read access.
    mode_t m = mode ? (mode & 0444) : 0400;
    return chmod(path, m) == 0 ? 1 : 0;
}

int DirStatus(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    // 0 means that nothing could be found there, 1 a directory and 2 anything else. stat follows
    // links, so a link to a directory gives 1.
    return S_ISDIR(st.st_mode) ? 1 : 2;
}

namespace {
constexpr unsigned kMsgDatabaseInUse = 29731;  // (s) the database file
}  // namespace

int DBIsActive(const char* file, a_message_callback cb) {
    if (file == nullptr || !DBFileHeldByServer(file)) return 0;
    MessageByID(cb, kMsgDatabaseInUse, file);
    return 1;
}

// ---- Exported start and stop -----------------------------------------------------------------

enum : unsigned char { STATE_CONNECTED = 1, STATE_STARTED = 2 };

int StartDatabaseWithCAImpl(a_start_db_parms* parms, _sqlca* ca, const char* connect, a_message_callback cb) {
    return StartDatabaseWithCAImpl(parms, ca, connect, cb, cb);
}

int StartDatabaseWithCAImpl(a_start_db_parms* parms, _sqlca* ca, const char* connect, a_message_callback cb,
                            a_message_callback notices) {
    parms->msgrtn = cb;
    if (ToolsVersionRefused(parms->version, cb)) return 1;
    parms->sqlca = ca;
    if (!db_init(ca)) {
        MessageByID(cb, 6321);
        return 1;
    }
    db_interface_option(ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    // Marked once db_init has succeeded, so that StopDatabaseImpl pairs it with one db_fini.
    parms->state |= STATE_STARTED;
    parms->connect = DupString(connect, cb);
    if (!parms->connect) {
        StopDatabaseImpl(parms);
        return 1;
    }
    // Set up before connecting, so that what the server says while the database opens is heard.
    ForwardServerMessages(ca, notices);
    if (ToolsStringConnect(ca, parms->connect)) {
        parms->state |= STATE_CONNECTED;
        return 0;
    }
    // The error is said before the stop, which disconnects and finishes the area it is read from.
    SQLErrorMessage(ca, cb);
    StopDatabaseImpl(parms);
    return 9;
}

void DisconnectFromDatabaseImpl(a_start_db_parms* parms) {
    // Comes before the state is checked, because forwarding begins ahead of the connect and must
    // end even when that failed.
    if (parms->sqlca) StopServerMessages(parms->sqlca);
    if (!(parms->state & STATE_CONNECTED)) return;
    ToolsStringDisconnect(parms->sqlca, parms->connect);
    parms->state &= static_cast<unsigned char>(~STATE_CONNECTED);
}

a_collation_name_buffers* CollationNameBuffers(a_start_db_parms* parms, bool make) {
    static_assert(sizeof parms->unused >= sizeof(void*), "room for the buffers' address");
    a_collation_name_buffers* b = nullptr;
    // The address is kept in the bytes of unused, which need not be aligned for a pointer, hence
    // memcpy. They must be zero before the first call, or they would be read as an address.
    memcpy(&b, parms->unused, sizeof b);
    if (b || !make) return b;
    b = static_cast<a_collation_name_buffers*>(ut_calloc(sizeof *b));
    memcpy(parms->unused, &b, sizeof b);
    return b;
}

void FreeCollationNameBuffers(a_start_db_parms* parms) {
    a_collation_name_buffers* b = CollationNameBuffers(parms, false);
    if (!b) return;
    // Cleared along with the buffers, so that neither field can point into freed memory.
    parms->collation_label = nullptr;
    parms->collation_name = nullptr;
    ut_free(b);
    b = nullptr;
    memcpy(parms->unused, &b, sizeof b);
}

void StopDatabaseImpl(a_start_db_parms* parms) {
    FreeCollationNameBuffers(parms);
    // Disconnecting comes before the connect string is wiped, since it takes that string, and
    // before db_fini, since it needs the area. What is released is also cleared, so a second call
    // finds nothing left to undo.
    DisconnectFromDatabaseImpl(parms);
    if (parms->connect) {
        explicit_bzero(parms->connect, strlen(parms->connect));
        ut_free(parms->connect);
        parms->connect = nullptr;
    }
    if (parms->state & STATE_STARTED) {
        db_fini(parms->sqlca);
        parms->state &= static_cast<unsigned char>(~STATE_STARTED);
    }
}
