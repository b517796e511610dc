#include "dbtools/unload/script_statements.h"

#include <cstring>
#include <string>

#include "dbtools/unload/reload.h"
#include "dbtools/unload/splitter.h"
#include "dbtools/unload/unload_info.h"
#include "frame/frame.h"
#include "utils/containers/dynbuf.h"
#include "utils/text/ascii.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Where the statement's text starts past blank lines and whole comment lines ("--", "//", "%"),
// with the number of lines passed over.
const char* past_comment_lines(const char* text, unsigned long* lines) {
    const char* line = text;
    for (;;) {
        const char* p = line;
        while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
        const bool comment = (p[0] == '-' && p[1] == '-') || (p[0] == '/' && p[1] == '/') || p[0] == '%';
        if (*p != '\n' && !comment) return line;
        p += strcspn(p, "\n");
        if (!*p) return p;
        line = p + 1;
        ++*lines;
    }
}

// Whether anything but blanks and comments is left to run.
bool has_code(const char* text) {
    unsigned long ignored = 0;
    for (const char* p = past_comment_lines(text, &ignored); *p;) {
        if (blank(*p)) {
            ++p;
        } else if ((p[0] == '-' && p[1] == '-') || (p[0] == '/' && p[1] == '/')) {
            p += strcspn(p, "\n");
        } else if (p[0] == '/' && p[1] == '*') {
            int depth = 1;
            for (p += 2; *p && depth > 0; ++p) {
                if (p[0] == '/' && p[1] == '*')
                    ++depth, ++p;
                else if (p[0] == '*' && p[1] == '/')
                    --depth, ++p;
            }
        } else {
            return true;
        }
    }
    return false;
}

// "PARAMETERS name, ...;" as the whole line at text: its length without the line end, else 0.
size_t parameters_line(const char* text) {
    static const char kWord[] = "PARAMETERS";
    const size_t n = sizeof kWord - 1;
    size_t length = strcspn(text, "\n");
    while (length > 0 && blank(text[length - 1])) --length;
    if (length <= n || ascii::ncompare_nocase(text, kWord, n) != 0 || !blank(text[n]) ||
        text[length - 1] != ';')
        return 0;
    return length;
}

class Reader {
  public:
    explicit Reader(a_script_statements* r) : r_(r) {}

    // Gives one statement of the scanner, split where a PARAMETERS line comes first: false when
    // the callback stopped the reading.
    bool give(const char* text, unsigned long line) {
        unsigned long skipped = 0;
        const char* start = past_comment_lines(text, &skipped);
        line += skipped;
        if (const size_t length = parameters_line(start)) {
            const std::string parameters(start, length);
            if (r_->statement(r_->context, parameters.c_str(), line) != 0) return false;
            start += strcspn(start, "\n");
            if (!*start) return true;
            return give(start + 1, line + 1);
        }
        if (!has_code(start)) return true;
        return r_->statement(r_->context, start, line) == 0;
    }

  private:
    a_script_statements* r_;
};

}  // namespace

int ReloadScriptStatements(a_script_statements* read) {
    if (read == nullptr) return 1;
    if (ToolsVersionRefused(read->version, read->errorrtn)) return 1;
    an_unload_db db{};
    db.version = read->version;
    db.error_callback = read->errorrtn;
    an_unload_info run{};
    run.db = &db;
    const char* script = read->script_file ? read->script_file : "";
    // The whole script in UTF-8 first: a script that is refused gives no statement.
    std::string text;
    struct Wipe {
        std::string* text;
        ~Wipe() { explicit_bzero(text->data(), text->size()); }
    } wipe{&text};
    if (read->statement == nullptr) return 1;
    const ScriptRead done = ReadScriptUTF8(
        &run, script, [](const char*, size_t) { return false; },
        [&text](const char*, size_t, const std::string& utf8, int) {
            // Grown by hand: the text may hold a password, and no copy of it is left unwiped.
            if (text.size() + utf8.size() > text.capacity()) {
                std::string larger;
                larger.reserve(2 * (text.size() + utf8.size()));
                larger = text;
                explicit_bzero(text.data(), text.size());
                text.swap(larger);
            }
            text += utf8;
            return true;
        });
    if (done != ScriptRead::ok) return 1;
    FileScan scan(&run, script, text.data(), text.size());
    Reader reader(read);
    a_dynb statement{};
    int result = 0;
    while (result == 0 && scan.GetCommand(&statement))
        if (!reader.give(statement.data, scan.start_line())) result = 2;
    if (statement.data) explicit_bzero(statement.data, statement.capacity);
    dynb_fini(&statement);
    if (result == 0 && scan.failed()) result = 1;
    return result;
}
