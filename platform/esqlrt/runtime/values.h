// Values between the engine and host variables of descriptor areas. Thread-compatible.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/sql/printer.h"

namespace esqlrt {

struct Value;
struct ValueView;
class Charset;

// The sets host texts convert between (runtime/charsets.h): character values of the client and of
// the database, national character values of the client and of the database. A pair of the same set
// converts nothing.
struct HostTexts {
    const Charset* client = nullptr;
    const Charset* db = nullptr;
    const Charset* nchar_client = nullptr;
    const Charset* nchar_db = nullptr;
};
// Whether a host type holds national character values.
bool national_host_type(int sqltype);
// A value read from a host variable of sqltype, as the database holds it (texts, null: as it is).
void text_to_database(const HostTexts* texts, int sqltype, Value* value);
void text_to_database(const HostTexts* texts, int sqltype, std::string* text);
// A text of the server (a message, a name as the database holds it) as the client reads it: the text
// itself, or its converted form kept in scratch.
std::string_view server_text_to_client(const HostTexts& texts, std::string_view text, std::string* scratch);
// A value of the database (of a national character column: national) as a host variable of sqltype
// takes it; the converted text goes to scratch, which the view then looks at.
void text_to_client(const HostTexts* texts, int sqltype, bool national, ValueView* value,
                    std::string* scratch);

struct Value {
    enum Kind { Null, Integer, Real, Text, Blob } kind = Null;
    int64_t i = 0;
    double d = 0;
    std::string bytes;  // Text (in its set: the database's, or the client's at the edge) or Blob

    static Value from_column(sqlite3_stmt* stmt, int column);
    // An argument the engine passes to a function or a table of ours.
    static Value from_engine(sqlite3_value* value);
    // Takes the column's value, keeping the buffer this value already has.
    void read_column(sqlite3_stmt* stmt, int column);
    // A copy of what v looks at, into the buffer this value already has.
    void take(const ValueView& v);
    static Value text(std::string s) {
        Value v;
        v.kind = Text;
        v.bytes = std::move(s);
        return v;
    }
    static Value integer(int64_t n) {
        Value v;
        v.kind = Integer;
        v.i = n;
        return v;
    }
    // The value's text form (numbers in the engine's own text, blobs as their bytes).
    std::string as_text() const;
};

// A value where it stands: texts and bytes are not copied. Valid while what it looks at stands (a
// Value, a host variable, the engine's current row until the statement moves).
struct ValueView {
    Value::Kind kind = Value::Null;
    int64_t i = 0;
    double d = 0;
    std::string_view bytes;
};

ValueView view_of(const Value& v);
// An engine value, valid until the engine changes or frees it (inline: read per column of a row).
inline ValueView engine_view(sqlite3_value* v) {
    ValueView out;
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            out.kind = Value::Integer;
            out.i = sqlite3_value_int64(v);
            break;
        case SQLITE_FLOAT:
            out.kind = Value::Real;
            out.d = sqlite3_value_double(v);
            break;
        case SQLITE_TEXT: {
            out.kind = Value::Text;
            // The pointer first: the length is of the text as it was read.
            const char* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
            if (t) out.bytes = std::string_view(t, size_t(sqlite3_value_bytes(v)));
            break;
        }
        case SQLITE_BLOB: {
            out.kind = Value::Blob;
            const void* b = sqlite3_value_blob(v);
            const int n = sqlite3_value_bytes(v);
            if (b && n > 0) out.bytes = std::string_view(static_cast<const char*>(b), size_t(n));
            break;
        }
        default:
            break;
    }
    return out;
}

// The statement's column of its current row.
inline ValueView column_view(sqlite3_stmt* stmt, int column) {
    // One look-up of the column; the value's own accessors take no lock.
    return engine_view(sqlite3_column_value(stmt, column));
}

// The value as the result of a function or a column of a table of ours.
void result_value(sqlite3_context* ctx, const Value& value);

// Room for the text form of a number or of an identifier.
constexpr size_t kTextScratch = 48;

// The shortest text that reads back as the same double (at most 17 significant digits), with ".0"
// after a whole number as the engine writes reals; its length. out holds at least kTextScratch.
size_t real_text(double d, char* out);
// A number's text read as the nearest double (the engine's own reading is off in the last place
// for some texts); false when the text is not wholly a number.
bool read_real(std::string_view text, double* d);

// The text form of a value without a copy: texts and bytes where they are, numbers (and, with
// uuid, an identifier of 16 bytes in its 8-4-4-4-12 hexadecimal form) written into scratch.
std::string_view text_form(const ValueView& value, bool uuid, char (&scratch)[kTextScratch]);
// An identifier's 16 bytes from its 8-4-4-4-12 hexadecimal form (either case); false for any other text.
bool uuid_from_text(std::string_view text, unsigned char (&out)[16]);

// Writes value into the host variable, starting at byte offset of its text or bytes (for pieces of
// long values). Sets *truncated and the indicator as esqlrt.h describes. Returns 0 or an SQLCODE
// error (conversion, overflow, a variable the runtime cannot fill). hint_uuid: the column holds
// identifiers, whose text form is the 8-4-4-4-12 hexadecimal one.
int32_t store_value(const Value& value, a_sqlvar* var, size_t offset, bool hint_uuid, bool* truncated);

// store_value for variables of one host type: chosen once, called per row.
typedef int32_t (*a_store_function)(const ValueView& value, a_sqlvar* var, size_t offset, bool hint_uuid,
                                    bool* truncated);
a_store_function store_function(int sqltype);

// Reads a host variable as a value (type 600 is not taken here). 0 or an SQLCODE error.
int32_t load_value(const a_sqlvar* var, Value* value);

// The value of a connection variable named by a host variable of type 600; null when none.
typedef std::function<const Value*(const std::string& name)> a_variable_lookup;

// What a host value must be to go into its column as it is, without the engine's fitting of it
// (exec/decimals.cpp): an integer within the column's range, a text of no more bytes than the
// column has characters; a null where the column takes one as it is.
struct HostCheck {
    enum Form : unsigned char { Any, Integer, Chars } form = Any;
    bool null_ok = true;
    int64_t lowest = 0, highest = 0;
};

// Binds the host variables first..first+count-1 to the statement's parameters 1..count, then the
// values lifted out of its text (lifted, when given) to the parameters after them. borrow: texts
// and bytes stay where they are (the host's buffers, the variables); the caller runs the statement
// within the call and clears its bindings after. Otherwise the engine keeps copies. Lifted values
// stay where they are: they live as long as the statement.
// checks (one per host variable, given with fits): the binding stops, 0 returned and *fits false,
// at the first value its check refuses; otherwise *fits is true.
// texts (when given): host texts convert to the database's sets before they are checked and bound;
// sets (by parameter, from 1 at [0]): those the statement takes as national values convert to the
// national set, those it takes as the database's characters to the database's, whatever their host
// type.
int32_t bind_values(sqlite3_stmt* stmt, const sqlda* input, int first, int count,
                    const a_variable_lookup* lookup = nullptr, bool borrow = false,
                    const std::vector<Value>* lifted = nullptr, const HostCheck* checks = nullptr,
                    bool* fits = nullptr, const HostTexts* texts = nullptr,
                    const std::vector<sql::HostSet>* sets = nullptr);

// Binds one value (the engine keeps a copy). An engine result code.
int bind_value(sqlite3_stmt* stmt, int index, const Value& value);

// Length of the text form of a host type (sqlda_string_length).
unsigned long string_length_of(int type, int len);

}  // namespace esqlrt
