// National values where the database keeps them in another set than its character values (UTF-8
// beside a set of one byte a character): the engine holds both as text. Resolution gives each
// expression its set; where a national value meets a character value (a comparison, a set
// operation, a character column) the character value is converted, or the national one for a
// character column; what reads a value's set as it runs (kx_nchar, kx_chars, LENGTH, LIKE, the
// concatenation) is handed national values marked (kx_national, the engine's subtype of a value).
#include "parts.h"
#include "printer_class.h"

namespace esqlrt {
namespace sql {

bool national_type(const std::string& type) {
    std::string base;
    for (char c : type.substr(0, type.find('('))) base += c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    while (!base.empty() && base.back() == ' ') base.pop_back();
    return base == "nchar" || base == "nvarchar" || base == "long nvarchar";
}

namespace printing {

bool Printer::as_national(const Node& e) {
    if (national(e)) return operand(e);
    // kx_nchar leaves a value that is no text as it is.
    put("kx_nchar(");
    if (!expr(e)) return false;
    put(", 0)");
    return true;
}

bool Printer::national_marked(const Node& e, bool as_operand) {
    // A national literal and a concatenation with a national operand mark themselves.
    if (!national(e) || e.kind == Kind::Literal || e.kind == Kind::Concat)
        return as_operand ? operand(e) : expr(e);
    put("kx_national(");
    if (!expr(e)) return false;
    put(")");
    return true;
}

const char* Printer::national_collation() const {
    const char* collation = text_collation();
    if (!collation) return nullptr;
    const std::string c = collation;
    if (c == "kx_nocase") return "kx_nnocase";
    if (c == "kx_padded") return "kx_npadded";
    if (c == "kx_nocase_padded") return "kx_nnocase_padded";
    return "kx_ntext";
}

bool Printer::national_left(const Node& e) {
    if (!as_national(e)) return false;
    // A national column compares by its own collation, and so does a value the statement collates.
    if ((e.kind == Kind::Name && national(e)) || e.kind == Kind::Collate) return true;
    if (const char* c = national_collation()) {
        put(" COLLATE ");
        put(c);
    }
    return true;
}

bool Printer::national_comparison(const Node& a, const Node& b, const char* op, bool* done) {
    *done = national(a) || national(b);
    if (!*done) return true;
    if (!national_left(a)) return false;
    put(op);
    return as_national(b);
}

void Printer::note_host_set(const Node& n) {
    PrintedHosts* hosts = context_.hosts;
    if (!hosts || hosts->markers.empty()) return;
    const TextSet s = resolved_.set_of(n);
    if (s == TextSet::National) hosts->national.push_back(hosts->markers.size() - 1);
    if (s == TextSet::Character) hosts->character.push_back(hosts->markers.size() - 1);
}

}  // namespace printing
}  // namespace sql
}  // namespace esqlrt
