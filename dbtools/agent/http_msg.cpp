/*
 * Runs a link's message operations as calls of database procedures and offers them to link
 * libraries as a table of functions. A table function goes through guarded to its SQL_HTTPServer
 * function, which binds values with Binds, executes through run or the list cursor, and turns
 * conn->ca into a result code. The table's data buffer is shared: it carries message bytes in and
 * out and also receives the error text of a failed call. HttpConnect opens the connection, so it
 * has to come before the other operations; a list is opened, fetched row by row and then closed.
 */
#include "dbtools/agent/http_msg.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbtools/agent/msg_format.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/text/ut_str.h"

namespace {

constexpr size_t kStatementSize = 10001;
constexpr size_t kLongHeader = sizeof(a_long_value_header);
const char kListCursor[] = "CUR_READ_LIST";

// Host values of one call: texts (null for NULL), integers and one long-binary variable.
class Binds {
  public:
    // ind_ and ints_ get their full size here and never grow, because the descriptor keeps
    // pointers into them. Callers bind at most n values, in the order of the statement's question
    // marks or the cursor's columns.
    explicit Binds(unsigned n) : da_(alloc_sqlda(n)), ind_(n, 0), ints_(n, 0) {}
    ~Binds() { free_sqlda(da_); }
    bool ok() const { return da_ != nullptr; }
    sqlda* get() { return da_; }
    // The descriptor borrows the pointer, so the text has to outlive the call. The length includes
    // the terminator, so "abc" gives 4, and it is capped at 32767 to fit an int16_t.
    void text(const char* value) {
        a_sqlvar& v = next();
        v.sqltype = ESQL_TYPE_STRING + 1;
        v.sqldata = const_cast<char*>(value != nullptr ? value : "");
        v.sqllen = int16_t(value != nullptr ? (strlen(value) + 1 > 32767 ? 32767 : strlen(value) + 1) : 1);
        // next() has already moved at_ past this place, hence the - 1. A negative indicator sends
        // NULL; the empty text then merely gives sqldata somewhere to point.
        ind_[at_ - 1] = value != nullptr ? 0 : -1;
    }
    void integer(int value) {
        a_sqlvar& v = next();
        ints_[at_ - 1] = value;
        v.sqltype = ESQL_TYPE_INT + 1;
        v.sqllen = 4;
        v.sqldata = &ints_[at_ - 1];
    }
    // A long binary over buffer: capacity, stored length, 0, then the bytes.
    void long_binary(char* buffer, size_t capacity, size_t stored) {
        a_sqlvar& v = next();
        a_long_value_header h = {uint32_t(capacity), uint32_t(stored), 0};
        memcpy(buffer, &h, kLongHeader);
        v.sqltype = ESQL_TYPE_LONGBINARY + 1;
        // The lengths travel in the header inside buffer, so this one stays 0. An input passes its
        // byte count as stored; an output passes 0 and its caller reads the header back after the
        // call.
        v.sqllen = 0;
        v.sqldata = buffer;
    }
    // A text output of room bytes (u16 length first).
    void varchar(char* buffer, size_t room) {
        a_sqlvar& v = next();
        v.sqltype = ESQL_TYPE_VARCHAR + 1;
        // Two more bytes hold the length prefix, so buffer needs room + 2 bytes: 256 characters
        // take the 258 bytes of n in SQL_HTTPServerReadListGetNext.
        v.sqllen = int16_t(room + 2);
        v.sqldata = buffer;
    }
    int16_t indicator(unsigned i) const { return ind_[i]; }

  private:
    // Takes the next free place and raises sqld with it, so the descriptor counts just the values
    // bound so far. It dereferences da_, so ok() has to be tested before anything is bound.
    a_sqlvar& next() {
        a_sqlvar& v = da_->sqlvar[at_];
        v.sqlind = &ind_[at_];
        ++at_;
        da_->sqld = int16_t(at_);
        return v;
    }
    sqlda* da_;
    std::vector<int16_t> ind_;
    std::vector<int32_t> ints_;
    unsigned at_ = 0;
};

// The length prefix is capped at room before it is used. Trailing blanks go: a length of 4 over
// "ab  " gives "ab".
std::string varchar_text(const char* buffer, size_t room) {
    uint16_t n;
    memcpy(&n, buffer, 2);
    if (n > room) n = uint16_t(room);
    std::string s(buffer + 2, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The procedures signal an error of their own with -297; its text comes from qn_getlasterr.
int http_error_with_call(a_sql_connect* conn, char* error, size_t error_size) {
    // Copied first, because the call of qn_getlasterr below overwrites conn->ca.
    int32_t code = conn->ca.sqlcode;
    // Warnings count as success here, the not-found code among them, so callers that care about it
    // test conn->ca.sqlcode themselves.
    if (code >= 0 || code == -288) return 0;
    if (code != -297) {
        MessageByID(conn->info->errorrtn, kMsgAgentSqlError, int(code), RuntimeErrorText(&conn->ca).c_str());
        return 1;
    }
    // Without room for the header and at least one byte of text, the failure is returned with no
    // message.
    if (error == nullptr || error_size < kLongHeader + 2) return 1;
    size_t capacity = error_size - kLongHeader - 1;
    char state[102] = {};
    Binds out(2);
    if (!out.ok()) return 1;
    out.varchar(state, 100);
    out.long_binary(error, capacity, 0);
    // This writes a header and the text into error. Where that is the shared data buffer, the
    // message bytes it held are gone after a failure.
    dbpp_prepare_exec_drop(&conn->ca, "call qn_getlasterr(?, ?)", nullptr, out.get());
    if (conn->ca.sqlcode < 0) {
        // If the connection turns out to be gone while the text is fetched, the caller gets that
        // result instead of a plain failure.
        return conn->ca.sqlcode == SQLE_NOT_CONNECTED || conn->ca.sqlcode == -308 ? kSqlConnectionLost : 1;
    }
    a_long_value_header h;
    memcpy(&h, error, kLongHeader);
    size_t n = h.stored_len < capacity ? h.stored_len : capacity;
    std::string text(error + kLongHeader, n);
    // The text is passed as an argument, not as the format, so percent signs in it are not taken
    // as directives.
    Message(conn->info->errorrtn, "%1!s!", text.c_str());
    return 1;
}

int run(a_sql_connect* conn, const char* statement, Binds* in, Binds* out, char* error, size_t error_size) {
    // Failed descriptor allocations are reported here, which lets callers skip the binding when
    // ok() is false and still call run. A null Binds means that the statement has no values in
    // that direction.
    if ((in != nullptr && !in->ok()) || (out != nullptr && !out->ok())) {
        MessageByID(conn->info->errorrtn, kMsgAgentOpNoMemory);
        return 1;
    }
    dbpp_prepare_exec_drop(&conn->ca, statement, in != nullptr ? in->get() : nullptr,
                           out != nullptr ? out->get() : nullptr);
    return http_error_with_call(conn, error, error_size);
}

// Narrows results to the codes that link libraries get: 0, 2 and 4 pass and the rest become 1, so
// a lost connection (8) reaches them as an ordinary failure.
unsigned short map_code(int rc) {
    switch (rc) {
        case 0:
            return 0;
        case 2:
            return 2;
        case 4:
            return 4;
        default:
            return 1;
    }
}

}  // namespace

int SQL_HTTPServerConnect(a_sql_connect* conn, const char* text1, const char* text2, int number,
                          const char* text3, const char* text4, const char* text5, char* error,
                          size_t error_size) {
    Binds in(6);
    if (in.ok()) {
        in.text(text1);
        in.text(text2);
        in.integer(number);
        in.text(text3);
        in.text(text4);
        in.text(text5);
    }
    return run(conn, "CALL qn_connect( ?, ?, ?, ?, ?, ? )", &in, nullptr, error, error_size);
}

int SQL_HTTPServerDisconnect(a_sql_connect* conn, char* error, size_t error_size) {
    return run(conn, "CALL qn_disconnect()", nullptr, nullptr, error, error_size);
}

int SQL_HTTPServerReadListOpen(a_sql_connect* conn, char* error, size_t error_size) {
    static const char kList[] = "CALL qn_readmsglist()";
    unsigned short* stmt = &conn->list_statement;
    // Prepare, declare and open follow one another, each only if the one before succeeded. The
    // handle is kept in conn because the statement stays in use until SQL_HTTPServerReadListClose
    // drops it.
    dbpp_prepare_describe_16(&conn->ca, nullptr, stmt, kList, nullptr, nullptr, 0);
    int rc = http_error_with_call(conn, error, error_size);
    if (rc == 0) {
        dbpp_declare(&conn->ca, kListCursor, nullptr, stmt, 1);
        rc = http_error_with_call(conn, error, error_size);
    }
    if (rc == 0) {
        dbpp_open(&conn->ca, kListCursor, nullptr, 0, 0);
        rc = http_error_with_call(conn, error, error_size);
    }
    // After a failed step the prepared statement is dropped here, and the zeroed handle keeps a
    // later close from dropping it again.
    if (rc != 0 && *stmt != 0) {
        dbpp_dropstmt(&conn->ca, nullptr, stmt);
        *stmt = 0;
    }
    return rc;
}

int SQL_HTTPServerReadListGetNext(a_sql_connect* conn, char* name, size_t name_size, int* length, char* text2,
                                  size_t text2_size, char* text3, size_t text3_size, char* error,
                                  size_t error_size) {
    char n[258], t2[102], t3[102];
    Binds out(4);
    if (!out.ok()) return 1;
    out.varchar(n, 256);
    out.integer(0);
    out.varchar(t2, 100);
    out.varchar(t3, 100);
    dbpp_fetch(&conn->ca, kListCursor, DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
    // Tested ahead of http_error_with_call, which would take a positive code for success. The end
    // of the list gives 4; another warning fails the row.
    if (conn->ca.sqlcode == SQLE_NOTFOUND) return 4;
    if (conn->ca.sqlcode > 0) return 1;
    int rc = http_error_with_call(conn, error, error_size);
    if (rc != 0) return rc;
    int32_t len;
    memcpy(&len, out.get()->sqlvar[1].sqldata, 4);
    // A NULL length becomes 0 and NULL texts become empty. Outputs for which the caller passed a
    // null pointer are skipped.
    if (length != nullptr) *length = out.indicator(1) < 0 ? 0 : len;
    if (name != nullptr) ut_strcpy(name, name_size, out.indicator(0) < 0 ? "" : varchar_text(n, 256).c_str());
    if (text2 != nullptr)
        ut_strcpy(text2, text2_size, out.indicator(2) < 0 ? "" : varchar_text(t2, 100).c_str());
    if (text3 != nullptr)
        ut_strcpy(text3, text3_size, out.indicator(3) < 0 ? "" : varchar_text(t3, 100).c_str());
    return 0;
}

int SQL_HTTPServerReadListClose(a_sql_connect* conn, char* error, size_t error_size) {
    dbpp_close(&conn->ca, kListCursor);
    // The result of the close is taken before the drop, which works on the same conn->ca. The drop
    // then happens whether or not the close succeeded.
    int rc = http_error_with_call(conn, error, error_size);
    if (conn->list_statement != 0) {
        dbpp_dropstmt(&conn->ca, nullptr, &conn->list_statement);
        conn->list_statement = 0;
    }
    return rc;
}

int SQL_HTTPServerReadMsg(a_sql_connect* conn, const char* name, size_t size, void* out, char* data,
                          size_t error_size) {
    Binds in(1), result(1);
    if (in.ok()) in.text(name);
    // data serves twice: as the output variable and, if the call fails, as the buffer for the
    // error text. Hence out is filled only after success.
    if (result.ok()) result.long_binary(data, size, 0);
    int rc = run(conn, "CALL qn_readmsg( ?, ? )", &in, &result, data, error_size);
    if (rc != 0) return rc;
    // run lets the not-found code pass as success, but here it means that no message was read.
    if (conn->ca.sqlcode == SQLE_NOTFOUND) return 1;
    a_long_value_header h;
    memcpy(&h, data, kLongHeader);
    size_t n = h.stored_len < size ? h.stored_len : size;
    memcpy(out, data + kLongHeader, n);
    // Clears the rest of out and one byte beyond size: with size 100 and 40 bytes stored, bytes 40
    // to 100 become zero, 61 in all.
    memset(static_cast<char*>(out) + n, 0, size - n + 1);
    return 0;
}

int SQL_HTTPServerWriteMsg(a_sql_connect* conn, const char* text1, const char* text2, size_t length,
                           const void* message, char* data, size_t error_size) {
    Binds in(3);
    if (in.ok()) {
        in.text(text1);
        in.text(text2);
        // The message goes behind the space for the header, which long_binary then writes in front
        // of it. With a length of 0, message is not touched.
        if (length != 0) memcpy(data + kLongHeader, message, length);
        in.long_binary(data, length, length);
    }
    return run(conn, "CALL qn_writemsg( ?, ?, ? )", &in, nullptr, data, error_size);
}

int SQL_HTTPServerDeleteMsg(a_sql_connect* conn, const char* name, char* error, size_t error_size) {
    Binds in(1);
    if (in.ok()) in.text(name);
    return run(conn, "CALL qn_deletemsg( ? )", &in, nullptr, error, error_size);
}

namespace {

a_sql_connect* conn_of(a_http_msg_info* t) {
    return static_cast<a_sql_connect*>(t->connection);
}

// data_size counts message bytes alone; the 17 more make room for the long-binary header. The
// buffer never shrinks, and after a failed realloc the old one stays valid with its old size.
// Growing may move t->data, so callers read that pointer afterwards.
bool grow(a_http_msg_info* t, size_t size) {
    if (size <= t->data_size) return true;
    void* p = realloc(t->data, size + 17);
    if (p == nullptr) {
        MessageByID(t->errorrtn, kMsgAgentOpNoMemory);
        return false;
    }
    t->data = static_cast<char*>(p);
    t->data_size = size;
    return true;
}

// Calls arrive from link libraries: nothing may escape.
template <typename F>
unsigned short guarded(F f) {
    try {
        return map_code(f());
    } catch (...) {
        return 1;
    }
}

unsigned short HttpConnect(a_http_msg_info* t, const char* text1, const char* text2, const char* text3,
                           const char* text4, const char* text5, int number) {
    return guarded([&] {
        if (t->connection == nullptr) {
            // Opened on first use and kept through HttpDisconnect, so a later connect reuses it
            // until FiniHttpMsgLink closes it.
            t->connection =
                SQL_Connect(static_cast<a_sql_info*>(t->sql_info), kConnHttp, "http_msg", nullptr);
            if (t->connection == nullptr) {
                MessageByID(t->errorrtn, kMsgAgentNoErrorConn);
                return 1;
            }
        }
        // The table's function takes number last, while the procedure takes it third.
        return SQL_HTTPServerConnect(conn_of(t), text1, text2, number, text3, text4, text5, t->data,
                                     t->data_size + 17);
    });
}

unsigned short HttpDisconnect(a_http_msg_info* t) {
    return guarded(
        [&] { return t->connection ? SQL_HTTPServerDisconnect(conn_of(t), t->data, t->data_size + 17) : 1; });
}
unsigned short HttpReadListOpen(a_http_msg_info* t) {
    return guarded([&] {
        return t->connection ? SQL_HTTPServerReadListOpen(conn_of(t), t->data, t->data_size + 17) : 1;
    });
}
unsigned short HttpReadListClose(a_http_msg_info* t) {
    return guarded([&] {
        return t->connection ? SQL_HTTPServerReadListClose(conn_of(t), t->data, t->data_size + 17) : 1;
    });
}
unsigned short HttpReadListGetNext(a_http_msg_info* t, char* name, size_t name_size, int* length, char* text2,
                                   size_t text2_size, char* text3, size_t text3_size) {
    return guarded([&] {
        return t->connection
                   ? SQL_HTTPServerReadListGetNext(conn_of(t), name, name_size, length, text2, text2_size,
                                                   text3, text3_size, t->data, t->data_size + 17)
                   : 1;
    });
}
unsigned short HttpReadMsg(a_http_msg_info* t, const char* name, size_t size, void* out) {
    return guarded([&] {
        if (t->connection == nullptr || !grow(t, size)) return 1;
        return SQL_HTTPServerReadMsg(conn_of(t), name, size, out, t->data, t->data_size + 17);
    });
}
unsigned short HttpWriteMsg(a_http_msg_info* t, const char* text1, const char* text2, size_t size,
                            const void* data) {
    return guarded([&] {
        if (t->connection == nullptr || !grow(t, size)) return 1;
        return SQL_HTTPServerWriteMsg(conn_of(t), text1, text2, size, data, t->data, t->data_size + 17);
    });
}
unsigned short HttpDeleteMsg(a_http_msg_info* t, const char* name) {
    return guarded([&] {
        return t->connection ? SQL_HTTPServerDeleteMsg(conn_of(t), name, t->data, t->data_size + 17) : 1;
    });
}

}  // namespace

a_http_msg_info* InitHttpMsgLink(a_sql_info* info, a_message_callback errorrtn, const char* publisher,
                                 size_t size) {
    // The zeroed memory leaves connection null, which is what HttpConnect tests before it opens
    // one.
    auto* t = static_cast<a_http_msg_info*>(calloc(1, sizeof(a_http_msg_info)));
    if (t != nullptr) {
        t->statement = static_cast<char*>(calloc(1, kStatementSize));
        t->data = static_cast<char*>(calloc(1, size + 17));
    }
    if (t == nullptr || t->statement == nullptr || t->data == nullptr) {
        // free accepts null, so one path covers each mix of failed allocations.
        if (t != nullptr) {
            free(t->statement);
            free(t->data);
            free(t);
        }
        MessageByID(errorrtn, kMsgAgentOpNoMemory);
        return nullptr;
    }
    t->version = 1;
    // info and publisher are kept as pointers, not copied, so they have to outlive the table.
    t->sql_info = info;
    t->publisher = publisher;
    t->data_size = size;
    t->errorrtn = errorrtn;
    t->HttpConnect = HttpConnect;
    t->HttpDisconnect = HttpDisconnect;
    t->HttpReadListOpen = HttpReadListOpen;
    t->HttpReadListClose = HttpReadListClose;
    t->HttpReadListGetNext = HttpReadListGetNext;
    t->HttpReadMsg = HttpReadMsg;
    t->HttpWriteMsg = HttpWriteMsg;
    t->HttpDeleteMsg = HttpDeleteMsg;
    return t;
}

void FiniHttpMsgLink(a_http_msg_info* t) {
    if (t == nullptr) return;
    // The connection belongs to the table and goes with it; sql_info and publisher stay with the
    // caller.
    if (t->connection != nullptr) SQL_Disconnect(conn_of(t));
    free(t->statement);
    free(t->data);
    free(t);
}
