/*
 * Builds argument vectors from text in two ways. FilenameExpandForTool copies its words and
 * replaces each word "@name" with the words of an environment variable or, failing that, of a
 * file; a file is read, unscrambled, filtered by tool_scan and split by split_words, and its words
 * go through expand again, so references nest. StringToArgvForTool uses the same splitter but
 * follows no references. expand_argv and make_argv instead cut the caller's line in place and
 * store pointers into it. The first kind of vector owns its texts and goes to FilenameContract;
 * the second owns only the array and goes to unmake_argv.
 */
#include "utils/config/argv_expand.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/config/ini_scramble.h"
#include "utils/os/posix_io.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ascii.h"
#include "utils/text/os_text.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

// Fan-out guard: "@" references resolved in one expansion. A file that names another twice,
// which names another twice, and so on, is no loop but grows exponentially.
constexpr int kMaxReferences = 4096;
// Largest "@" file read.
constexpr size_t kMaxFileSize = size_t{1} << 30;

using ascii::is_space;
using os_text::char_len;

// A growable vector of owned texts, kept null-terminated.
struct a_word_vector {
    char** items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    // Takes ownership of text whatever the result: on failure the text is already freed, so the
    // caller must not free it. A null text counts as failure, which lets callers pass the result
    // of a duplication directly.
    bool push(char* text) {
        if (!text) return false;
        // Room is needed for the new text and the terminator after it: with capacity 8 the eighth
        // push (count 7) already grows the array to 16.
        if (count + 2 > capacity) {
            size_t grown = capacity ? capacity * 2 : 8;
            char** bigger = static_cast<char**>(ut_realloc(items, grown * sizeof(char*)));
            if (!bigger) {
                cfg_free_text(text);
                return false;
            }
            items = bigger;
            capacity = grown;
        }
        items[count++] = text;
        items[count] = nullptr;
        return true;
    }
    // There is no destructor, so a vector that is not handed over by take() must be released on
    // each way out. The fields are reset, so a second call does nothing.
    void release() {
        for (size_t i = 0; i < count; ++i) cfg_free_text(items[i]);
        ut_free(items);
        items = nullptr;
        count = capacity = 0;
    }
    // Hands the array over (an empty vector still yields a terminated array).
    char** take() {
        if (!items && !push_terminator()) return nullptr;
        char** out = items;
        items = nullptr;
        count = capacity = 0;
        return out;
    }
    bool push_terminator() {
        items = static_cast<char**>(ut_calloc(sizeof(char*)));
        if (!items) return false;
        capacity = 1;
        return true;
    }
};

// Splits text into words (blanks separate; "..." quotes with \\ and \" escapes; a blank, "&"
// and a line end continue an unquoted word). False on a missing closing quote (EINVAL) or no
// memory (ENOMEM); words already pushed stay in the vector.
bool split_words(const char* text, a_word_vector* words) {
    size_t length = std::strlen(text);
    // No word can be longer than the text it comes from, so one block of this size serves every
    // word without further bounds checks.
    char* scratch = static_cast<char*>(ut_alloc(length + 1));
    if (!scratch) {
        errno = ENOMEM;
        return false;
    }
    bool ok = true;
    const char* p = text;
    for (;;) {
        while (is_space(*p)) ++p;
        if (*p == '\0') break;
        size_t n = 0;
        // Quotes count only at the start of a word; inside an unquoted word they are ordinary
        // characters. The closing quote ends the word even without a blank after it, and "" gives
        // an empty word.
        if (*p == '"') {
            ++p;
            while (*p && *p != '"') {
                if (*p == '\\' && (p[1] == '\\' || p[1] == '"')) {
                    scratch[n++] = p[1];
                    p += 2;
                } else {
                    scratch[n++] = *p++;
                }
            }
            if (*p != '"') {
                errno = EINVAL;
                ok = false;
                break;
            }
            ++p;
        } else {
            // Each round takes a run of non-blank characters, then looks for a continuation. For
            // "ab &", a line end and "  cd", the first round stores ab, p moves to c, and the
            // second round completes the single word abcd.
            for (;;) {
                while (*p && !is_space(*p)) scratch[n++] = *p++;
                const char* q = p;
                while (*q == ' ' || *q == '\t') ++q;
                // The "&" must have a blank before it; in "ab&" it was already copied as part of
                // the word.
                if (q == p || *q != '&') break;
                const char* r = q + 1;
                bool line_end = false;
                while (is_space(*r)) {
                    if (*r == '\n' || *r == '\r') line_end = true;
                    ++r;
                }
                // Without a line end after it the "&" is ordinary text. p still stands before the
                // blanks, so the word ends here and "&" begins the next one.
                if (!line_end) break;
                p = r;  // the word goes on with the next non-white character
                if (*p == '\0') break;
            }
        }
        scratch[n] = '\0';
        if (!words->push(ut_strndup(scratch, n))) {
            errno = ENOMEM;
            ok = false;
            break;
        }
    }
    // The text may come from an unscrambled file, so the scratch copy is wiped before it is freed.
    cfg_wipe(scratch, length + 1);
    ut_free(scratch);
    return ok;
}

// ---- Tool blocks -----------------------------------------------------------------------------

struct a_block {
    bool taken;       // a branch of this block has been copied
    bool copying;     // the current branch is copied
    bool skip_whole;  // the block lies in a part that is not copied
};

enum a_directive { DIR_NONE, DIR_IF, DIR_ELIF, DIR_ELSE, DIR_ENDIF, DIR_COMMENT };

// Matches by prefix and ignores case; *after is set only when a directive word is found. What
// follows the word is not checked here: "#ifx" gives DIR_IF, and condition() then refuses it for
// want of a blank. Any other line starting with "#" is a comment.
a_directive directive_of(const char* s, const char* end, const char** after) {
    static const struct {
        const char* word;
        a_directive kind;
    } kWords[] = {{"#endif", DIR_ENDIF}, {"#elif", DIR_ELIF}, {"#else", DIR_ELSE}, {"#if", DIR_IF}};
    if (s >= end || *s != '#') return DIR_NONE;
    for (const auto& w : kWords) {
        size_t n = std::strlen(w.word);
        if (static_cast<size_t>(end - s) >= n && ascii::ncompare_nocase(s, w.word, n) == 0) {
            *after = s + n;
            return w.kind;
        }
    }
    return DIR_COMMENT;
}

// An empty name matches nothing, not even an empty tool, so a caller without a tool name gets only
// the #else branches.
bool name_is(const char* name, size_t n, const char* tool) {
    return n > 0 && std::strlen(tool) == n && ascii::ncompare_nocase(name, tool, n) == 0;
}

// Evaluates the condition after #if/#elif in [p, end). -1 on error, else 0 or 1.
int condition(const char* p, const char* end, const char* tool) {
    // Two forms are accepted: "tool=a,b,c" and a single bare name. The line is not null-terminated
    // at end, so each look ahead is checked against end first.
    if (p >= end || (*p != ' ' && *p != '\t')) return -1;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p >= end) return -1;
    if (end - p >= 4 && ascii::ncompare_nocase(p, "tool", 4) == 0) {
        // A bare name that begins with "tool" is therefore an error, not a name.
        if (end - p < 5 || p[4] != '=') return -1;
        const char* list = p + 5;
        const char* list_end = list;
        while (list_end < end && *list_end != ' ' && *list_end != '\t') ++list_end;
        if (list_end < end) {
            // Only a trailing comment (or trailing blanks) may follow the list.
            const char* c = list_end;
            while (c < end && (*c == ' ' || *c == '\t')) ++c;
            // So "tool=exp # note" is accepted and "tool=exp imp" is an error.
            if (c < end && (*c != '#' || c - list < 2)) return -1;
        }
        // The list is checked before any name is compared, so a malformed list fails even when its
        // first name would match.
        if (list_end == list || *list == ',' || list_end[-1] == ',') return -1;
        for (const char* name = list; name < list_end;) {
            const char* stop = name;
            while (stop < list_end && *stop != ',') ++stop;
            if (name_is(name, static_cast<size_t>(stop - name), tool)) return 1;
            name = stop + 1;
        }
        return 0;
    }
    const char* stop = p;
    while (stop < end && *stop != ' ' && *stop != '\t') {
        // A list of names is allowed only after "tool=". Whatever follows the blank after a bare
        // name is ignored.
        if (*stop == ',') return -1;
        ++stop;
    }
    return name_is(p, static_cast<size_t>(stop - p), tool) ? 1 : 0;
}

struct a_scan_output {
    char* out;
    size_t size;
    size_t used = 0;
    bool full = false;

    void put(const char* s, size_t n) {
        if (full) return;
        // Keeps used at most size - 1, so the terminator always fits. With size 4, used 2 and n 3,
        // one character is copied and full is set; later calls then add nothing, and tool_scan
        // reports failure.
        if (used + n + 1 > size) {
            n = size - 1 - used;
            full = true;
        }
        std::memcpy(out + used, s, n);
        used += n;
        out[used] = '\0';
    }
};

// State of one expansion: the words so far and the chain of references being expanded.
struct an_expansion {
    a_word_vector out;
    char* last_name;
    size_t last_name_size;
    const char* tool;
    bool scrambled = false;
    int references = 0;
    // Names of the references now open, outermost first. They point into the word arrays of the
    // callers up the recursion, which stay alive until the inner expand returns.
    const char* chain[ARGV_EXPAND_MAX_DEPTH];
};

// Reads a whole file through the file layer into a terminated block; *n its length.
char* read_whole_file(const char* path, size_t* n) {
    int fd = _posix_open(path, O_RDONLY, 0);
    if (fd < 0) return nullptr;
    size_t size = 0, capacity = 4096;
    char* data = static_cast<char*>(ut_malloc(capacity + 1));
    for (;;) {
        if (!data) {
            errno = ENOMEM;
            break;
        }
        // Growing before the read keeps the requested length above zero, so a result of 0 can only
        // mean the end of the file.
        if (size == capacity) {
            if (capacity >= kMaxFileSize) {
                errno = EFBIG;
                cfg_wipe(data, size);
                ut_free(data);
                data = nullptr;
                break;
            }
            // A new block is used instead of ut_realloc, which could move the data and leave an
            // unwiped copy behind. If the allocation fails, data becomes null and the top of the
            // loop reports ENOMEM.
            char* bigger = static_cast<char*>(ut_malloc(capacity * 2 + 1));
            if (bigger) std::memcpy(bigger, data, size);
            cfg_wipe(data, size);
            ut_free(data);
            data = bigger;
            capacity *= 2;
            continue;
        }
        int32_t got = _posix_read(fd, data + size, capacity - size);
        if (got < 0) {
            int saved = errno;
            cfg_wipe(data, size);
            ut_free(data);
            data = nullptr;
            errno = saved;
            break;
        }
        if (got == 0) break;
        size += static_cast<size_t>(got);
    }
    int saved = errno;
    _posix_close(fd);
    errno = saved;
    if (data) {
        data[size] = '\0';
        *n = size;
    }
    return data;
}

// The words of an "@" file: unscrambled, tool blocks applied, split.
bool file_words(const char* path, const char* tool, a_word_vector* words, bool* scrambled) {
    size_t n = 0;
    char* data = read_whole_file(path, &n);
    if (!data) return false;
    bool ok = false;
    char* plain = static_cast<char*>(ut_alloc(n + 1));
    char* scanned = nullptr;
    if (plain) {
        size_t size = n + 1;
        // Starts as rejected, so the file is refused unless the call says otherwise.
        an_ini_file_encrypted_flag state = INI_FILE_REJECTED;
        decryptIniFile(data, n, plain, &size, &state);
        const char* text = state == INI_FILE_ENCRYPTED ? plain : data;
        size_t text_length = state == INI_FILE_ENCRYPTED ? size : n;
        *scrambled = state == INI_FILE_ENCRYPTED;
        // The scan buffer needs two bytes beyond the text: tool_scan ends each copied line with a
        // line end, even a last line that had none, and adds a terminator. A one-character file
        // "a" becomes "a", a line end and the terminator, three bytes.
        if (state == INI_FILE_REJECTED) {
            errno = EACCES;
        } else if (!(scanned = static_cast<char*>(ut_alloc(text_length + 2)))) {
            errno = ENOMEM;
        } else if (!tool_scan(scanned, text_length + 2, text, tool, 1)) {
            errno = EINVAL;
        } else {
            // The scan kept the line ends (its last argument is 1) because split_words recognises
            // a "&" continuation only by the line end after it.
            ok = split_words(scanned, words);
        }
    } else {
        errno = ENOMEM;
    }
    int saved = errno;
    if (scanned) cfg_free_text(scanned);
    if (plain) {
        cfg_wipe(plain, n + 1);
        ut_free(plain);
    }
    cfg_wipe(data, n);
    ut_free(data);
    errno = saved;
    return ok;
}

void note_name(an_expansion* x, const char* text) {
    if (x->last_name && x->last_name_size) ut_strcpy(x->last_name, x->last_name_size, text);
}

// Appends the expansion of words to x->out in order, depth first: a reference is replaced at its
// own position before the next word is handled. On failure errno is set and x->out keeps what was
// added so far, for the outermost caller to release.
bool expand(an_expansion* x, const char* const* words, size_t n, int depth) {
    for (size_t i = 0; i < n; ++i) {
        const char* word = words[i];
        if (word[0] != '@') {
            char* copy = ut_strdup(word);
            if (!copy || !x->out.push(copy)) {
                errno = ENOMEM;
                return false;
            }
            continue;
        }
        const char* name = word + 1;
        // Testing the depth first also keeps the write to chain[depth] below inside the array.
        // Names are compared as written, so a file that refers to itself under another spelling is
        // stopped by the depth limit, also with ELOOP.
        bool looping = depth >= ARGV_EXPAND_MAX_DEPTH;
        for (int d = 0; d < depth && !looping; ++d) looping = std::strcmp(x->chain[d], name) == 0;
        if (looping || ++x->references > kMaxReferences) {
            note_name(x, name);
            errno = looping ? ELOOP : E2BIG;
            return false;
        }
        a_word_vector inner;
        bool ok;
        // A variable takes precedence over a file of the same name. In that case the name reported
        // to the caller is the variable's value.
        if (const char* value = ut_getenv2(name)) {
            note_name(x, value);
            ok = split_words(value, &inner);
            if (!ok && errno != ENOMEM) errno = EINVAL;
        } else {
            note_name(x, name);
            bool scrambled = false;
            ok = file_words(name, x->tool, &inner, &scrambled);
            // Only files named directly by the arguments set this flag, not those nested inside
            // them; when there are several, the last one decides.
            if (ok && depth == 0) x->scrambled = scrambled;
        }
        if (ok) {
            x->chain[depth] = name;
            ok = expand(x, inner.items, inner.count, depth + 1);
        }
        // Releasing the words may change errno, which carries the reason for the failure up to the
        // caller.
        int saved = errno;
        inner.release();
        errno = saved;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Returns 0 with errno set on failure, 1 on success and 2 when the scrambled flag is set. *argc
// and *argv are filled only on success, so after a failure there is nothing to free. A null args
// gives an empty, terminated vector.
int FilenameExpandForTool(const char* const* args, int* argc, char*** argv, char* last_name,
                          size_t last_name_size, const char* tool) {
    *argc = 0;
    *argv = nullptr;
    an_expansion x;
    x.last_name = last_name;
    x.last_name_size = last_name_size;
    x.tool = tool ? tool : "";
    if (last_name && last_name_size) last_name[0] = '\0';
    size_t n = 0;
    if (args)
        while (args[n]) ++n;
    if (!expand(&x, args, n, 0) || x.out.count > INT32_MAX) {
        int saved = errno;
        x.out.release();
        errno = saved;
        return 0;
    }
    int count = static_cast<int>(x.out.count);
    char** vector = x.out.take();
    if (!vector) {
        errno = ENOMEM;
        return 0;
    }
    *argc = count;
    *argv = vector;
    return x.scrambled ? 2 : 1;
}

int FilenameExpand(const char* const* args, int* argc, char*** argv, char* last_name, size_t last_name_size) {
    return FilenameExpandForTool(args, argc, argv, last_name, last_name_size, nullptr);
}

// Walks to the null terminator, so it needs no count. Not for vectors from make_argv, whose
// entries point into the caller's line.
void FilenameContract(char** argv) {
    if (!argv) return;
    for (char** p = argv; *p; ++p) cfg_free_text(*p);
    ut_free(argv);
}

// The program name becomes entry 0 and is counted in *argc. Since the vector is never empty,
// take() at the end has nothing to allocate and cannot fail.
int StringToArgvForTool(const char* text, int* argc, char*** argv, const char* program) {
    *argc = 0;
    *argv = nullptr;
    a_word_vector words;
    if (!words.push(ut_strdup(program ? program : ""))) return 0;
    if (!split_words(text ? text : "", &words) || words.count > INT32_MAX) {
        words.release();
        return 0;
    }
    *argc = static_cast<int>(words.count);
    *argv = words.take();
    return 1;
}

// Copies the lines of text that apply to tool, dropping directives and comment lines, and ends
// each with a line end or, without keep_newlines, a blank. Returns 0 for a malformed condition,
// unbalanced blocks, lack of memory or an output that does not fit; out may then hold a partial
// result.
int tool_scan(char* out, size_t out_size, const char* text, const char* tool, int keep_newlines) {
    if (!out || !text || !tool || out_size == 0) return 0;
    a_scan_output o{out, out_size};
    out[0] = '\0';
    a_block* blocks = nullptr;
    size_t depth = 0, capacity = 0;
    bool ok = true;
    const char line_end = keep_newlines ? '\n' : ' ';
    for (const char* p = text; *p && ok;) {
        const char* end = p;
        while (*end && *end != '\n' && *end != '\r') ++end;
        const char* next = end;
        if (*next == '\r' && next[1] == '\n')
            next += 2;
        else if (*next)
            ++next;

        const char* s = p;
        while (s < end && (*s == ' ' || *s == '\t')) ++s;
        // Looking at the innermost block is enough: a block opened inside an uncopied part is
        // marked skip_whole, and no later branch can turn its copying on.
        bool copying = depth == 0 || blocks[depth - 1].copying;
        const char* after = nullptr;
        switch (directive_of(s, end, &after)) {
            case DIR_IF: {
                if (depth == capacity) {
                    size_t grown = capacity ? capacity * 2 : 8;
                    a_block* bigger = static_cast<a_block*>(ut_realloc(blocks, grown * sizeof(a_block)));
                    if (!bigger) {
                        ok = false;
                        break;
                    }
                    blocks = bigger;
                    capacity = grown;
                }
                // The condition is not evaluated here, so a malformed one in a skipped part is no
                // error. The block is still pushed so that its #endif closes it and not the outer
                // block.
                if (!copying) {
                    blocks[depth++] = {true, false, true};
                    break;
                }
                int c = condition(after, end, tool);
                if (c < 0)
                    ok = false;
                else
                    blocks[depth++] = {c == 1, c == 1, false};
                break;
            }
            case DIR_ELIF: {
                if (depth == 0) {
                    ok = false;
                    break;
                }
                a_block& b = blocks[depth - 1];
                if (b.skip_whole) break;
                // Once a branch was copied, later conditions are not evaluated. For tool b, "#if
                // a", "#elif b", "#else" gives taken = false, then true with copying on, then
                // copying off.
                if (b.taken) {
                    b.copying = false;
                    break;
                }
                int c = condition(after, end, tool);
                if (c < 0)
                    ok = false;
                else
                    b.copying = b.taken = c == 1;
                break;
            }
            case DIR_ELSE: {
                if (depth == 0) {
                    ok = false;
                    break;
                }
                a_block& b = blocks[depth - 1];
                if (b.skip_whole) break;
                b.copying = !b.taken;
                // Marks the block as used up, so any #elif or #else after this one copies nothing.
                b.taken = true;
                break;
            }
            case DIR_ENDIF:
                if (depth == 0)
                    ok = false;
                else
                    --depth;
                break;
            case DIR_COMMENT:
                break;
            case DIR_NONE:
                if (!copying) break;
                if (s == end)
                    o.put(&line_end, 1);  // only blanks: an empty line
                else {
                    // Copies from p, not s, so leading blanks are kept.
                    o.put(p, static_cast<size_t>(end - p));
                    o.put(&line_end, 1);
                }
                break;
        }
        p = next;
    }
    ut_free(blocks);
    // A block without its #endif makes the whole scan fail.
    if (depth > 0) ok = false;
    return ok && !o.full ? 1 : 0;
}

// ---- Splitting a command line in place ------------------------------------------------------

namespace {

// A tab does not separate words here.
bool is_separator(char c) {
    return c == ' ' || c == '\n' || c == '\r';
}

// A quoted network path (\\server\share): its backslash pairs are kept as written.
bool network_path(const char* q) {
    // q points just after the opening quote. The path counts only if it starts with exactly two
    // backslashes and has another one later. A further pair is allowed only right before a quote;
    // elsewhere it shows that the text is escaped, so \\server\share qualifies and \\server\\share
    // does not.
    if (q[0] != '\\' || q[1] != '\\' || q[2] == '\0' || q[2] == '\\' || q[2] == '"') return false;
    bool more = false;
    for (const char* p = q + 2; *p && *p != '"';) {
        if (*p == '\\') {
            more = true;
            if (p[1] == '\\') {
                if (p[2] != '"') return false;
                p += 2;
                continue;
            }
        }
        p += char_len(p);
    }
    return more;
}

// Copies one whole character from *r to *w.
void copy_char(char** w, const char** r) {
    size_t n = char_len(*r);
    // Source and destination lie in the same line and may overlap, or even coincide, so memcpy
    // would not do.
    std::memmove(*w, *r, n);
    *w += n;
    *r += n;
}

// Calls push with each word, terminated inside line itself. This works because w never passes r:
// dropping quotes and escapes only shortens a word. A missing closing quote is no error; the word
// then runs to the end of the line. Stops with false as soon as push does.
template <typename Push>
bool split_in_place(char* line, Push push) {
    char* p = line;
    while (*p) {
        while (is_separator(*p)) ++p;
        if (*p == '\0') break;
        char* start = p;
        char* w;
        const char* r;
        if (p[0] == '@' && p[1] == '"') {
            // Writing starts over the opening quote, so the "@" stays joined to the name: @"my
            // file" becomes the word @my file.
            w = p + 1;
            r = p + 2;
            while (*r && *r != '"') {
                if (r[0] == '\\' && r[1] == '"') {
                    *w++ = '"';
                    r += 2;
                } else {
                    copy_char(&w, &r);
                }
            }
        } else if (*p == '"') {
            w = p;
            r = p + 1;
            bool keep_pairs = network_path(r);
            while (*r && *r != '"') {
                if (r[0] == '\\' && r[1] == '"') {
                    *w++ = '"';
                    r += 2;
                } else if (r[0] == '\\' && r[1] == '\\') {
                    *w++ = '\\';
                    if (keep_pairs) *w++ = '\\';
                    r += 2;
                } else {
                    copy_char(&w, &r);
                }
            }
        } else {
            w = p;
            r = p;
            while (*r && !is_separator(*r)) {
                if (r[0] == '\\' && r[1] == '"') {
                    *w++ = '"';
                    r += 2;
                } else {
                    copy_char(&w, &r);
                }
            }
        }
        // Must be found before the terminator is written: in an unquoted word without escapes w
        // equals r, and the terminator replaces the separator. For "a b", reading *r afterwards
        // would find the end of the line and lose b.
        char* next = const_cast<char*>(*r ? r + 1 : r);
        *w = '\0';
        if (!push(start)) return false;
        p = next;
    }
    return true;
}

// Doubles from 8 until needed fits. On failure *argv and *capacity are unchanged and the old array
// is still valid.
bool grow_argv(char*** argv, size_t* capacity, size_t needed) {
    if (needed <= *capacity) return true;
    size_t grown = *capacity ? *capacity : 8;
    while (grown < needed) grown *= 2;
    char** bigger = static_cast<char**>(ut_realloc(*argv, grown * sizeof(char*)));
    if (!bigger) return false;
    *argv = bigger;
    *capacity = grown;
    return true;
}

}  // namespace

// Appends the words of line to the count entries already in *argv. The array is resized with
// ut_realloc, so it must come from the ut_ allocator, and it may move. The new entries point into
// line, which must outlive them. On failure the result is 0 and *argv still belongs to the caller.
int expand_argv(char* line, char*** argv, int count) {
    if (count < 0) return 0;
    size_t n = static_cast<size_t>(count);
    size_t capacity = 0;
    // The caller's array holds count entries (and possibly its terminator); make it ours.
    if (!grow_argv(argv, &capacity, n + 1)) return 0;
    (*argv)[n] = nullptr;
    if (!line) return count;
    bool ok = split_in_place(line, [&](char* word) {
        // As in a_word_vector, one slot is for the word and one for the terminator, which is
        // rewritten after each word.
        if (n + 2 > capacity && !grow_argv(argv, &capacity, n + 2)) return false;
        if (n >= INT32_MAX - 1) return false;
        (*argv)[n++] = word;
        (*argv)[n] = nullptr;
        return true;
    });
    return ok ? static_cast<int>(n) : 0;
}

// program is stored without a copy, so it must live as long as the vector. A null or empty line
// gives just that one entry.
int make_argv(char* line, const char* program, char*** argv) {
    *argv = static_cast<char**>(ut_alloc(2 * sizeof(char*)));
    if (!*argv) return 0;
    (*argv)[0] = const_cast<char*>(program);
    (*argv)[1] = nullptr;
    if (!line || !*line) return 1;
    int count = expand_argv(line, argv, 1);
    // One entry was there already, so 0 can only mean failure.
    if (count == 0) {
        ut_free(*argv);
        *argv = nullptr;
    }
    return count;
}

// Frees the array alone; its entries belong to the line and to the program name.
void unmake_argv(int argc, char** argv) {
    (void)argc;
    ut_free(argv);
}
