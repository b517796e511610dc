/* Embedded-SQL runtime: communication areas, connections, statements, cursors, descriptor areas.
 *
 * Every call takes the caller's communication area and leaves its outcome there: SQLCODE 0 success,
 * 100 no (more) rows, other positive values warnings, negative values errors; sqlerror_message gives
 * the text. A prepared statement is known by the 16-bit number the runtime gave it (the statement
 * name is kept only for the caller's records); a cursor by its name within the connection.
 * An area belongs to one thread; only db_cancel_request may be called from another. Nothing here
 * throws. Memory the runtime hands over comes from DBAlloc and goes back with DBFree. */
#ifndef ESQLRT_H
#define ESQLRT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Communication area ------------------------------------------------------------------ */

typedef struct a_sqlca {
    char sqlcaid[8];   /* "SQLCA   " once db_init has run */
    int32_t sqlcabc;   /* sizeof(_sqlca) */
    int32_t sqlcode;   /* outcome of the last call */
    int16_t sqlerrml;  /* bytes used in sqlerrmc */
    char sqlerrmc[70]; /* start of the error text's argument (not terminated when full) */
    char sqlerrp[8];
    int32_t sqlerrd[6]; /* [1] error offset in the statement text, [2] row count (see below) */
    char sqlwarn[8];    /* [0] 'W' with any warning, [1] 'W' a value was truncated */
    char sqlstate[6];   /* five characters and a terminator */
} _sqlca;

/* sqlerrd[2]: rows of a cursor's result after an open that asked for them (DB_OPEN_COUNT; exact for
 * queries, 0 when it cannot be told or was not asked),
 * rows fetched by a wide fetch, rows put by an array put, rows changed by an insert, update or delete. */
#define SQLCA_ROW_COUNT 2

/* SQLCODE values. */
enum {
    SQLE_NOERROR = 0,
    SQLE_NOTFOUND = 100,           /* no (more) rows; an update or delete that changed none */
    SQLE_TRUNCATED = 101,          /* a fetched value was cut to its buffer: the indicator tells */
    SQLE_PROCEDURE_COMPLETE = 105, /* a procedure's cursor has no further result set */
    SQLE_NOTHING_TO_DO = 120,      /* a request that did nothing (a cancel with none running) */
    SQLE_CONNECT_STRING = -95,     /* the connect string cannot be parsed */
    SQLE_DATABASE_NOT_FOUND = -83, /* DBF names no file, or one that is not a database */
    SQLE_NO_DATABASE_FILE = -82,   /* no DBF in the connect string */
    SQLE_NOT_INITIALIZED = -102,   /* db_init was not called for this area */
    SQLE_NOT_CONNECTED = -101,
    SQLE_NO_PRIMARY_KEY = -118, /* the table has no primary key (INSERT ... ON EXISTING goes by it) */
    SQLE_INVALID_LOGON = -103,  /* no such user, or the wrong password */
    SQLE_NO_MEMORY = -78,
    SQLE_INVALID_STATEMENT = -130, /* no prepared statement with that number */
    SQLE_SYNTAX_ERROR = -131,
    SQLE_UNKNOWN_USER = -140, /* GRANT or REVOKE names no user of the database */
    SQLE_TABLE_NOT_FOUND = -141,
    SQLE_NO_JOIN = -146,        /* KEY JOIN: no foreign key joins the tables */
    SQLE_AMBIGUOUS_JOIN = -147, /* KEY JOIN: more than one foreign key joins them */
    SQLE_COLUMN_NOT_FOUND = -143,
    SQLE_CONVERSION_ERROR = -157, /* a value cannot be given the host type asked for */
    SQLE_OVERFLOW_ERROR = -158,   /* a number does not fit the host type */
    SQLE_CURSOR_NOT_DECLARED = -170,
    SQLE_CURSOR_NOT_OPEN = -180,
    SQLE_NO_INDICATOR = -181,   /* a null value for a host variable without an indicator */
    SQLE_BAD_DESCRIPTOR = -182, /* a descriptor that does not fit the statement or the call */
    SQLE_PRIMARY_KEY_NOT_UNIQUE = -193,
    SQLE_FOREIGN_KEY = -194,
    SQLE_COLUMN_CANNOT_BE_NULL = -195,
    SQLE_INDEX_NOT_UNIQUE = -196,
    SQLE_INVALID_OPTION = -200,
    SQLE_INVALID_OPTION_VALUE = -201,
    SQLE_CHECK_CONSTRAINT = -209,
    SQLE_LOCKED = -210,                  /* another connection holds the rows or the file */
    SQLE_DOWNLOAD_CONFLICT = -828,       /* a row another connection committed while commits were recorded */
    SQLE_INTERRUPTED = -299,             /* cancelled through db_cancel_request */
    SQLE_CONNECTION_INTERRUPTED = -1344, /* ended by the server: it blocked others too long */
    SQLE_USER_EXCEPTION = -297,          /* a procedure signalled an exception of its own (SQLSTATE tells) */
    SQLE_ERROR = -300,                   /* any other failure of the server; the text tells */
    SQLE_DEVICE_ERROR = -305,            /* the file cannot be read or written */
    SQLE_DATABASE_CORRUPT = -1306,       /* a damaged page or file (-306 means a deadlock to the tools) */
    SQLE_BAD_ENCRYPTION_KEY = -840,      /* an encrypted database with a missing or wrong DBKEY */
    SQLE_READ_ONLY = -1307, /* the file was opened read-only (-307 means a deadlock to the tools) */
    SQLE_DISK_FULL = -604,
    SQLE_NOT_SUPPORTED = -134,     /* a feature the server does not offer */
    SQLE_PERMISSION_DENIED = -121, /* a statement reaching beyond the database (attaching files) */
    SQLE_VARIABLE_NOT_FOUND = -260,
    SQLE_VARIABLE_EXISTS = -261,
    SQLE_PROCEDURE_NOT_FOUND = -265,
    SQLE_TRIGGER_NOT_FOUND = -268,
    SQLE_TRIGGER_EXISTS = -271, /* a trigger of that name is on the table already */
    SQLE_RAISERROR = -631,      /* RAISERROR ran (in a procedure): its text is the message given */
    SQLE_DIVISION_BY_ZERO = -628,
    SQLE_RIGHT_TRUNCATION = -638, /* a text longer than its column (the string_rtruncation option) */
    SQLE_ROLLBACK_REFUSED = -267, /* a ROLLBACK statement where the option allow_rollback is Off */
};

/* Starts the runtime for an area (fills sqlcaid and sqlcabc). 0 on failure, else nonzero. Calling it
 * again for a started area is harmless. */
unsigned short db_init(_sqlca* area);
/* Ends every connection of the area (uncommitted work is rolled back) and forgets it. Nonzero. */
unsigned short db_fini(_sqlca* area);
/* The runtime's version check for callers built against this interface: nonzero when it matches. */
unsigned short db_verify_version_17(void);

/* Interface options, set before connecting. */
enum {
    DB_OPTION_CLIENT_ID = 254 /* the tool's client id (an integer) */
};
void db_interface_option(_sqlca* area, unsigned int option, long value);

/* Connect strings: keyword=value pairs separated by ";", keywords ignoring case, values in single
 * or double quotes when they hold ";". DBF (DatabaseFile) names the database file, UID (UserID)
 * and PWD (Password) the user, whom the database must know (SQLE_INVALID_LOGON otherwise),
 * CON (ConnectionName) the connection, CS (CharSet) the client's
 * character set, ENG (ServerName) and DBN (DatabaseName) the server and database names. Other
 * known keywords are accepted and ignored; unknown ones fail. A connection made last is the
 * area's current one; the calls below act on it. */
unsigned short db_string_connect(_sqlca* area, const char* text);
/* Ends the connection named by CON in the text, else the current one; "ALL" ends every one. */
unsigned short db_string_disconnect(_sqlca* area, const char* text);
/* Ends the named connection (null or "" the current one, "ALL" every one). */
void dbpp_disconnect(_sqlca* area, const char* name);

/* Engine calls. The server runs inside the process: start checks that the database (DBF) can be
 * opened (nonzero when it can); stopping has nothing to end and succeeds. */
unsigned int db_start_database(_sqlca* area, const char* parms);
unsigned int db_stop_database(_sqlca* area, const char* parms);
unsigned int db_stop_engine(_sqlca* area, const char* parms);
/* Removes a database file through the server; 0 on failure (SQLCODE tells). */
unsigned int db_delete_file(_sqlca* area, const char* file_name);

/* Cancels the request running on the area's current connection (a procedure too), from any thread. 1 when a
 * request was running (it ends with SQLE_INTERRUPTED), else 0. */
int db_cancel_request(_sqlca* area);

/* Callbacks. Kind 7 receives the server's messages (MESSAGE ... TO CLIENT and others) in the thread
 * of the request that produced them; a null callback stops it. */
enum { DB_CALLBACK_MESSAGE = 7 };
enum { MESSAGE_TYPE_INFO = 0, MESSAGE_TYPE_WARNING = 1, MESSAGE_TYPE_ACTION = 2, MESSAGE_TYPE_STATUS = 3 };
typedef void (*a_db_message_callback)(_sqlca* area, unsigned char type, int32_t code, unsigned short length,
                                      const char* text);
typedef void (*a_db_callback)(void);
void db_register_a_callback(_sqlca* area, int kind, a_db_callback callback);

/* Runtime properties of the current connection, as text into buffer (terminated, cut to size).
 * Nonzero when the property is known. */
enum {
    DB_PROP_SERVER_NAME = 1,
    DB_PROP_CLIENT_CHARSET = 2, /* the character set of the client's texts: CS, else the database's */
    DB_PROP_DATABASE_FILE = 3,
    DB_PROP_CONNECTION_NAME = 4
};
/* The backup interface the server offers, as a decimal number. */
#define DB_PROP_BACKUP_CAPABILITY ((unsigned int)-98)
unsigned short db_get_property(_sqlca* area, unsigned int property, char* buffer, int size);
/* Switch the character set of the connection's texts. Nonzero on success. The server keeps its
 * texts in UTF-8; the names are recorded and reported, texts are not converted. */
unsigned short db_change_char_charset(_sqlca* area, const char* charset);
unsigned short db_change_nchar_charset(_sqlca* area, const char* charset);

/* The text of the area's last outcome into buffer (terminated, cut to size); "" after success.
 * Returns buffer. */
char* sqlerror_message(const _sqlca* area, char* buffer, int size);

/* ---- Descriptor areas ---------------------------------------------------------------------- */

/* Host types. A value one higher marks a nullable column (described) or a variable with an
 * indicator (host). */
enum {
    ESQL_TYPE_DATE = 384,        /* text */
    ESQL_TYPE_TIME = 388,        /* text */
    ESQL_TYPE_TIMESTAMP = 392,   /* text */
    ESQL_TYPE_VARCHAR = 448,     /* u16 length, then the bytes */
    ESQL_TYPE_FIXCHAR = 452,     /* sqllen bytes, blank padded */
    ESQL_TYPE_LONGVARCHAR = 456, /* long header, then the bytes */
    ESQL_TYPE_STRING = 460,      /* zero-terminated */
    ESQL_TYPE_DOUBLE = 480,
    ESQL_TYPE_FLOAT = 482,
    ESQL_TYPE_DECIMAL = 484,     /* described only; fetched as text */
    ESQL_TYPE_INT = 496,         /* i32 */
    ESQL_TYPE_SMALLINT = 500,    /* i16 */
    ESQL_TYPE_BINARY = 524,      /* u16 length, then the bytes */
    ESQL_TYPE_LONGBINARY = 528,  /* long header, then the bytes */
    ESQL_TYPE_VARIABLE = 600,    /* input: sqldata names a connection variable (host values only) */
    ESQL_TYPE_TINYINT = 604,     /* u8 */
    ESQL_TYPE_BIGINT = 608,      /* i64 */
    ESQL_TYPE_UNSINT = 612,      /* u32 */
    ESQL_TYPE_UNSSMALLINT = 616, /* u16 */
    ESQL_TYPE_UNSBIGINT = 620,   /* u64 */
    ESQL_TYPE_BIT = 624,         /* u8, 0 or 1 */
    ESQL_TYPE_NFIXCHAR = 628,    /* national forms of 452, 460, 448, 456 */
    ESQL_TYPE_NSTRING = 632,
    ESQL_TYPE_NVARCHAR = 636,
    ESQL_TYPE_LONGNVARCHAR = 640
};
#define ESQL_TYPE_BASE(t) ((t) & ~1)
#define ESQL_TYPE_NULLABLE(t) (((t)&1) != 0)

/* Long types (456, 528, 640): sqldata points at this header followed by array_len bytes; sqllen is
 * unused. The runtime sets stored_len (bytes placed) and untrunc_len (the whole value's length). */
typedef struct a_long_value_header {
    uint32_t array_len;
    uint32_t stored_len;
    uint32_t untrunc_len;
} a_long_value_header;

/* Buffer lengths (sqllen). A fetch buffer's sqllen is its whole size in bytes: for 448, 524 and 636
 * the u16 length prefix included (room for sqllen - 2 bytes), for 460 and 632 the terminator
 * included, for the numbers their width. A value that does not fit is cut, SQLCODE becomes 101 and
 * the indicator (when there is one) is set to the sqllen that would have held the whole value, at
 * most 32767. A described sqllen is the column's declared length in characters or bytes; fill_sqlda
 * turns it into a buffer size. Indicators: negative for null, 0 for a whole value. */
typedef struct a_sqlname {
    int16_t length;
    char data[30];
} a_sqlname;

typedef struct a_sqlvar {
    int16_t sqltype;
    int16_t sqllen;
    void* sqldata;
    int16_t* sqlind;
    a_sqlname sqlname; /* column name (or user type name when described for user types) */
} a_sqlvar;

typedef struct sqlda {
    char sqldaid[8]; /* "SQLDA   " */
    int32_t sqldabc; /* 16 + 56 per allocated variable */
    int16_t sqln;    /* variables allocated */
    int16_t sqld;    /* variables used (after a describe: the statement's column count) */
    a_sqlvar sqlvar[1];
} sqlda;

#define SQLDA_HEADER_SIZE 16
#define SQLDA_VAR_SIZE 56

/* A descriptor of count variables, zeroed (count may be 0). Null when memory is short. */
sqlda* alloc_sqlda(unsigned int count);
/* Buffers and indicators for the first sqld variables (DBAlloc). Varying and string types get
 * their prefix or terminator added to sqllen; long types get a header and sqllen bytes (32767 when
 * sqllen is 0). Null when memory is short (nothing left allocated); else the descriptor. */
sqlda* fill_sqlda(sqlda* descriptor);
/* Frees what fill_sqlda allocated, then the descriptor. */
void free_filled_sqlda(sqlda* descriptor);
void free_sqlda(sqlda* descriptor);
/* Characters the variable's value needs as text (no terminator counted). */
unsigned long sqlda_string_length(const sqlda* descriptor, int varno);

/* Named descriptors: a handle over a descriptor area that a describe fills. */
typedef struct a_sql_descriptor* a_sql_descriptor_handle;
a_sql_descriptor_handle alloc_descriptor(_sqlca* area, unsigned int count);
/* Columns the last describe found (may exceed the count allocated). */
unsigned int get_descriptor_count(_sqlca* area, a_sql_descriptor_handle handle);
sqlda* get_descriptor_sqlda(a_sql_descriptor_handle handle);
void dealloc_descriptor(_sqlca* area, a_sql_descriptor_handle handle);

/* ---- Statements and cursors ---------------------------------------------------------------- */

/* Describe options. */
enum {
    DB_DESCRIBE_INPUT = 1,      /* the statement's host values instead of its result columns */
    DB_DESCRIBE_OUTPUT = 2,     /* the result columns: types, lengths, names */
    DB_DESCRIBE_USER_TYPES = 8, /* sqlname holds the column's declared type name */
    DB_DESCRIBE_LONG = 4096     /* long columns as 456, 528, 640 (else as 448, 524, 636 of 32767) */
};

/* Fetch positions. */
enum { DB_FETCH_ABSOLUTE = 1, DB_FETCH_RELATIVE = 2 };
/* Open options. DB_OPEN_COUNT asks for the rows of the result in sqlerrd[2] after the open: the
 * server then runs the query once more to count them, so only an open that needs the count asks. */
enum { DB_OPEN_BLOCK = 64, DB_OPEN_COUNT = 128 };

/* Prepares text and stores its number in *statement; describes its result columns into output
 * (when given) and its host values into input (when given) with the options. */
void dbpp_prepare_describe_16(_sqlca* area, const char* name, unsigned short* statement, const char* text,
                              sqlda* output, sqlda* input, unsigned int options);
void dbpp_describe(_sqlca* area, const char* name, unsigned short* statement, sqlda* descriptor,
                   unsigned int options);
void dbpp_describe_descriptor(_sqlca* area, const char* name, unsigned short* statement,
                              a_sql_descriptor_handle descriptor, unsigned int options);
/* Runs a statement once; its first row (if any) goes to output. */
void dbpp_prepare_exec_drop(_sqlca* area, const char* text, sqlda* input, sqlda* output);
void dbpp_execute_imm(_sqlca* area, const char* text, unsigned int options);
void dbpp_execute_into(_sqlca* area, const char* name, unsigned short* statement, sqlda* input,
                       sqlda* output);
/* Runs a prepared statement rows times, row i taking the input variables i*n to i*n + n - 1 where n
 * is sqld / rows; sqlerrd[2] counts the rows done. */
void dbpp_execute_array(_sqlca* area, const char* name, unsigned short* statement, sqlda* input,
                        unsigned short rows);
void dbpp_dropstmt(_sqlca* area, const char* name, unsigned short* statement);

/* A cursor named cursor over a prepared statement. Declaring a name again replaces the cursor. */
void dbpp_declare(_sqlca* area, const char* cursor, const char* name, unsigned short* statement,
                  unsigned int options);
void dbpp_open(_sqlca* area, const char* cursor, sqlda* input, unsigned short block, unsigned int options);
/* Moves to a row (relative 1 is the next, relative 0 the current again, absolute 1 the first) and
 * reads it into output when given. 100 past either end. */
void dbpp_fetch(_sqlca* area, const char* cursor, unsigned int position, int offset, sqlda* output,
                unsigned short block, unsigned int options);
/* Reads up to rows rows, each into the next sqld / rows variables of output; sqlerrd[2] tells how
 * many (0 with SQLCODE 100 when none). */
void dbpp_fetch_array(_sqlca* area, const char* cursor, unsigned int position, int offset, sqlda* output,
                      unsigned short rows, unsigned int options);
/* Reads the piece of column (from 1) of the current row that starts at byte offset into the one
 * variable of output. 100 when offset is at or past the end (nothing placed); 101 when the rest
 * did not fit, the indicator telling the sqllen that would hold it, as for a fetch. */
void dbpp_get_data(_sqlca* area, const char* cursor, unsigned short column, unsigned long offset,
                   sqlda* output, unsigned int options);
/* Insert cursors (declared over an INSERT with host values): one row, or rows rows at once. */
void dbpp_put_into(_sqlca* area, const char* cursor, sqlda* input, sqlda* output);
void dbpp_put_array(_sqlca* area, const char* cursor, sqlda* input, unsigned short rows);
/* Updates the cursor's current row in its table: the variables of input give the new values of
 * the cursor's first sqld columns. The columns must come from one table and include its primary key
 * (or, without one, all its columns); else SQLE_NOT_SUPPORTED. 100 when the row is gone. */
void dbpp_update(_sqlca* area, const char* cursor, sqlda* input);
void dbpp_close(_sqlca* area, const char* cursor);
/* A cursor over a CALL reads the procedure's first result set; this moves it to the next one (its
 * columns described anew), or gives SQLE_PROCEDURE_COMPLETE when there is none. */
void dbpp_resume(_sqlca* area, const char* cursor);

void dbpp_commit(_sqlca* area, unsigned int options);
void dbpp_rollback(_sqlca* area, unsigned int options);

/* Database options: the connection's temporary setting, else the user's, else PUBLIC's. An option
 * with no PUBLIC setting does not exist (SQLE_INVALID_OPTION). The value travels in the one
 * variable of the descriptor. */
void dbpp_setoption(_sqlca* area, unsigned int temporary, const char* user, const char* option, sqlda* value);
void dbpp_getoption(_sqlca* area, const char* option, sqlda* value);

/* Backup operations of the server. Every call passes (int file, unsigned page, sqlda* data) after the
 * operation. 1 start (file: non-zero renames the log once read; sqlerrd[2] the page size),
 * 2 open a file (0 the database file, -2 the log; 100 when there is none; the name in the text,
 * 101 when cut; sqlerrd[2] the page count, sqlerrd[3] the file's time), 3 read a page into data
 * (type 528: u32 capacity, u32 length, 4 bytes, the bytes; the indicator turns positive at the
 * last page; 100 past the end), 4 close a file, 5 end, 6 read the log, renaming it after its last
 * page (the renamed log's name in the text). Parallel: 7 start (as 1; page: pages per block, 0 for
 * 128), 8 read the next block of the open files into data (files 0 to 12, then the log; as many
 * whole pages as the block and the capacity allow; sqlerrd[2] its first page, sqlerrd[3] its file;
 * length 0 when all is read; the indicator turns positive with the last data; the log is renamed
 * after its last block when asked), 9 an option (file 1: checkpoint-log choice 0 to 3 in page;
 * file 2: wait after the end). Others: SQLE_NOT_SUPPORTED. */
void db_backup(_sqlca* area, int operation, ...);

/* ---- Runtime memory ------------------------------------------------------------------------ */

void* DBAlloc(size_t size);
void* DBRealloc(void* block, size_t size);
void DBFree(void* block);

#ifdef __cplusplus
}
#endif
#endif
