/*
 * Keeps the SQL printed from a statement tree on the tree itself and hands it out again while it
 * still holds. print_cached replays the questions recorded in the tree's memo against the caller's
 * context; when each gets its recorded answer, text and hosts are copied out without running the
 * printer. Otherwise the context's callbacks are wrapped so that a new print records its
 * questions, and a print that succeeds replaces the memo. Threads share the memo through a pointer
 * guarded by the tree's lock, and a memo is no longer changed once it is stored there.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "printer.h"
#include "printer_class.h"

namespace esqlrt {
namespace sql {

using printing::print_secret;

// A print with a context, kept with what the printer asked of the context and the answers. The text
// follows from the tree and those answers alone: the same questions answered the same print it again.
struct PrintMemo {
    // One record serves all five kinds of question. Fields a kind does not use keep their defaults
    // on both sides, so they compare equal: a NameTerm leaves code at 0 and why empty.
    struct Ask {
        enum What : unsigned char { NameTerm, KeyJoin, Table, TableCall, TableColumns } what = NameTerm;
        std::string owner, name;
        bool creating = false;
        std::vector<TableName> left, right;
        // The out values as the printer passed them in, and as the context left them.
        std::string out_in, why_in, out, why;
        std::vector<TableColumn> columns_in, columns;  // a table's columns, as given and as answered
        int32_t code_in = 0, code = 0;
        bool answer = false;
    };
    unsigned shape = 0;
    std::vector<Ask> asks;
    std::string text;
    PrintedHosts hosts;
};

namespace {

// Which questions the context answers, and how it prints SELECT ... INTO.
unsigned context_shape(const PrintContext& c) {
    // Each callback or flag has a bit of its own, and text_case takes bits 6 and 7, so its values
    // must stay below 4: a 4 would read as blank_padding (256). With name_term and table set and a
    // text_case of 1, the shape is 1 + 4 + 64 = 69.
    return (c.name_term ? 1u : 0u) | (c.key_join ? 2u : 0u) | (c.table ? 4u : 0u) | (c.table_call ? 8u : 0u) |
           (c.select_into ? 16u : 0u) | (c.table_columns ? 32u : 0u) | (unsigned(c.text_case) << 6) |
           (c.blank_padding ? 256u : 0u) | (c.national_apart ? 512u : 0u);
}

// Order and length count too: the four-iterator std::equal is false for lists of different
// lengths. A field of TableColumn that the printed text depends on must be compared here, or a
// changed table would still get the old text.
bool same_columns(const std::vector<TableColumn>& a, const std::vector<TableColumn>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TableColumn& x, const TableColumn& y) {
        return x.name == y.name && x.key == y.key && x.precision == y.precision && x.scale == y.scale &&
               x.form == y.form && x.lowest == y.lowest && x.highest == y.highest &&
               x.needs_value == y.needs_value && x.default_value == y.default_value &&
               x.national == y.national && x.character == y.character;
    });
}

bool asked(const PrintMemo::Ask& a, const PrintContext& c) {
    // The replay starts from the values the printer passed in, because a callback may leave an out
    // value untouched and the result then depends on what was there before.
    std::string out = a.out_in, why = a.why_in;
    int32_t code = a.code_in;
    bool answer = false;
    switch (a.what) {
        case PrintMemo::Ask::NameTerm:
            answer = c.name_term(a.name, &out);
            break;
        case PrintMemo::Ask::KeyJoin:
            answer = c.key_join(a.left, a.right, &out, &code, &why);
            break;
        case PrintMemo::Ask::Table:
            answer = c.table(a.owner, a.name, a.creating, &out, &code, &why);
            break;
        case PrintMemo::Ask::TableCall:
            answer = c.table_call(a.owner, a.name, &out, &code, &why);
            break;
        case PrintMemo::Ask::TableColumns: {
            std::vector<TableColumn> columns = a.columns_in;
            answer = c.table_columns(a.name, a.creating, &columns, &code, &why);
            // Columns are compared here because the common return below knows only the text, code
            // and reason.
            if (!same_columns(columns, a.columns)) return false;
            break;
        }
    }
    return answer == a.answer && out == a.out && code == a.code && why == a.why;
}

// The context with each answer noted in memo as it is given.
PrintContext noting(const PrintContext& c, PrintMemo* memo) {
    using Ask = PrintMemo::Ask;
    // Callbacks the context lacks stay empty in the copy, so the printer still sees them as
    // missing. The wrappers hold c by reference and memo by pointer: both must outlive the
    // returned context.
    PrintContext n = c;
    auto note = [memo](Ask a) -> bool {
        memo->asks.push_back(std::move(a));
        return memo->asks.back().answer;
    };
    if (c.name_term)
        n.name_term = [&c, note](const std::string& name, std::string* term) {
            Ask a;
            a.what = Ask::NameTerm;
            a.name = name;
            a.out_in = *term;
            a.answer = c.name_term(name, term);
            a.out = *term;
            return note(std::move(a));
        };
    // A question answered with a text, a code and a reason: all three noted as they were and as they came
    // back.
    auto note_outcome = [note](Ask a, std::string* out, int32_t* code, std::string* why, const auto& ask) {
        // The values going in are copied before ask() runs, since the callback writes through
        // these same pointers.
        a.out_in = *out;
        a.code_in = *code;
        a.why_in = *why;
        a.answer = ask();
        a.out = *out;
        a.code = *code;
        a.why = *why;
        return note(std::move(a));
    };
    if (c.key_join)
        n.key_join = [&c, note_outcome](const std::vector<TableName>& left,
                                        const std::vector<TableName>& right, std::string* on, int32_t* code,
                                        std::string* why) {
            Ask a;
            a.what = Ask::KeyJoin;
            a.left = left;
            a.right = right;
            return note_outcome(std::move(a), on, code, why,
                                [&] { return c.key_join(left, right, on, code, why); });
        };
    if (c.table)
        n.table = [&c, note_outcome](const std::string& owner, const std::string& name, bool creating,
                                     std::string* stored, int32_t* code, std::string* why) {
            Ask a;
            a.what = Ask::Table;
            a.owner = owner;
            a.name = name;
            a.creating = creating;
            return note_outcome(std::move(a), stored, code, why,
                                [&] { return c.table(owner, name, creating, stored, code, why); });
        };
    if (c.table_call)
        n.table_call = [&c, note_outcome](const std::string& owner, const std::string& name,
                                          std::string* function, int32_t* code, std::string* why) {
            Ask a;
            a.what = Ask::TableCall;
            a.owner = owner;
            a.name = name;
            return note_outcome(std::move(a), function, code, why,
                                [&] { return c.table_call(owner, name, function, code, why); });
        };
    if (c.table_columns)
        n.table_columns = [&c, note](const std::string& stored, bool in_schema,
                                     std::vector<TableColumn>* columns, int32_t* code, std::string* why) {
            Ask a;
            a.what = Ask::TableColumns;
            // For this question name holds the stored name and creating holds in_schema, as
            // asked() passes them back.
            a.name = stored;
            a.creating = in_schema;
            a.columns_in = *columns;
            a.code_in = *code;
            a.why_in = *why;
            a.answer = c.table_columns(stored, in_schema, columns, code, why);
            a.columns = *columns;
            a.code = *code;
            a.why = *why;
            return note(std::move(a));
        };
    return n;
}

}  // namespace

bool print_cached(const Tree& tree, const PrintContext& context, std::string* sql, PrintError* error) {
    // A statement that may hold a secret keeps no copy of it.
    if (!tree.root || tree.secret) return print_secret(tree, context, sql, error);
    const unsigned shape = context_shape(context);
    std::shared_ptr<const PrintMemo> memo;
    {
        // The lock covers only the copy of the pointer, so callbacks run without it. The
        // shared_ptr keeps this memo alive if another thread replaces it meanwhile.
        std::lock_guard<std::mutex> guard(tree.print_memo_lock);
        memo = tree.print_memo;
    }
    // The shape must be compared first: asked() calls the callbacks without testing them, and an
    // equal shape means those recorded are present. The replay stops at the first answer that
    // differs.
    if (memo && memo->shape == shape &&
        std::all_of(memo->asks.begin(), memo->asks.end(),
                    [&context](const PrintMemo::Ask& a) { return asked(a, context); })) {
        *sql = memo->text;
        if (context.hosts) *context.hosts = memo->hosts;
        return true;
    }
    auto fresh = std::make_shared<PrintMemo>();
    fresh->shape = shape;
    PrintContext noted = noting(context, fresh.get());
    // Hosts are gathered even if this caller wants none, as a later caller served from the memo
    // may.
    noted.hosts = &fresh->hosts;
    // A failed print stores nothing and leaves the caller's hosts and the earlier memo as they
    // were.
    if (!print(*tree.root, noted, sql, error)) return false;
    if (context.hosts) *context.hosts = fresh->hosts;
    fresh->text = *sql;
    std::lock_guard<std::mutex> guard(tree.print_memo_lock);
    // A tree holds one memo, so two contexts with different answers used in turn print anew each
    // time.
    tree.print_memo = std::move(fresh);
    return true;
}

}  // namespace sql
}  // namespace esqlrt
