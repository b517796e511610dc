/* Reload scripts: reading, parameters. See reload_script.h. */
#define _GNU_SOURCE /* explicit_bzero, getline */
#include "reload_script.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static void wipe_free(char* text) {
    if (!text) return;
    explicit_bzero(text, strlen(text));
    free(text);
}

/* A buffer of `size` bytes that may hold a secret: wiped whole (its text may end early). */
static void wipe_free_n(char* buffer, size_t size) {
    if (!buffer) return;
    explicit_bzero(buffer, size);
    free(buffer);
}

void script_free(a_script* sc) {
    int i;
    for (i = 0; i < sc->count; ++i) wipe_free(sc->statements[i]);
    for (i = 0; i < sc->parameter_count; ++i) free(sc->parameters[i]);
    free(sc->statements);
    free(sc->lines);
    free(sc->parameters);
    free(sc->charset);
    memset(sc, 0, sizeof *sc);
}

static int ascii_iequal_n(const char* a, const char* b, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? (char)(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? (char)(b[i] + 32) : b[i];
        if (x != y) return 0;
    }
    return 1;
}

/* Only blank lines and comment lines: nothing to run. */
static int only_comments(const char* text) {
    while (*text) {
        while (*text == ' ' || *text == '\t' || *text == '\r') ++text;
        if (*text == '\n') {
            ++text;
            continue;
        }
        if (!*text) break;
        if (text[0] != '-' || text[1] != '-') return 0;
        text += strcspn(text, "\n");
    }
    return 1;
}

/* Takes the text (freed here when nothing to run or on failure). */
static int add_statement(a_script* sc, char* text, int line) {
    char** s;
    int* l;
    if (only_comments(text)) {
        wipe_free(text);
        return 1;
    }
    s = realloc(sc->statements, (size_t)(sc->count + 1) * sizeof *s);
    if (!s) {
        wipe_free(text);
        return 0;
    }
    sc->statements = s;
    l = realloc(sc->lines, (size_t)(sc->count + 1) * sizeof *l);
    if (!l) {
        wipe_free(text);
        return 0;
    }
    sc->lines = l;
    sc->statements[sc->count] = text;
    sc->lines[sc->count++] = line;
    return 1;
}

/* "PARAMETERS a, b;": the names. */
static int add_parameters(a_script* sc, const char* line, size_t length) {
    const char* p = line + 10;
    const char* end = line + length;
    while (p < end && *p != ';') {
        size_t n = 0;
        char** grown;
        while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
        while (p + n < end && p[n] != ' ' && p[n] != '\t' && p[n] != ',' && p[n] != ';') ++n;
        if (n == 0) break;
        grown = realloc(sc->parameters, (size_t)(sc->parameter_count + 1) * sizeof *grown);
        if (!grown) return 0;
        sc->parameters = grown;
        sc->parameters[sc->parameter_count] = malloc(n + 1);
        if (!sc->parameters[sc->parameter_count]) return 0;
        memcpy(sc->parameters[sc->parameter_count], p, n);
        sc->parameters[sc->parameter_count++][n] = 0;
        p += n;
    }
    return 1;
}

/* "-- Character set: NAME" (the words in any case): the name, or null. */
static char* stated_charset(const char* line, size_t length) {
    static const char words[] = "character set:";
    const char* p = line + 2;
    const char* end = line + length;
    size_t n = 0;
    char* name;
    if (length < 2 || line[0] != '-' || line[1] != '-') return NULL;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if ((size_t)(end - p) < sizeof words - 1 || !ascii_iequal_n(p, words, sizeof words - 1)) return NULL;
    p += sizeof words - 1;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    while (p + n < end && p[n] != ' ' && p[n] != '\t') ++n;
    if (n == 0 || n > 63) return NULL;
    name = malloc(n + 1);
    if (!name) return NULL;
    memcpy(name, p, n);
    name[n] = 0;
    return name;
}

int script_read(FILE* file, a_script* sc, char* why, size_t why_size) {
    char* line = NULL;
    size_t size = 0;
    ssize_t n;
    char* current = NULL;
    size_t current_length = 0;
    int number = 0, start = 1, ok = 1;
    memset(sc, 0, sizeof *sc);
    why[0] = 0;
    while (ok && (n = getline(&line, &size, file)) >= 0) {
        const char* t = line;
        size_t tl;
        ++number;
        if (memchr(line, 0, (size_t)n)) {
            snprintf(why, why_size, "line %d holds a zero byte: not a script", number);
            ok = 0;
            break;
        }
        while (*t == ' ' || *t == '\t') ++t;
        tl = strcspn(t, "\r\n");
        while (tl > 0 && (t[tl - 1] == ' ' || t[tl - 1] == '\t')) --tl;
        if (tl == 2 && ascii_iequal_n(t, "go", 2)) {
            if (current) ok = add_statement(sc, current, start);
            current = NULL;
            current_length = 0;
            continue;
        }
        if (tl > 10 && ascii_iequal_n(t, "PARAMETERS", 10) && (t[10] == ' ' || t[10] == '\t') &&
            (!current || only_comments(current))) {
            ok = add_parameters(sc, t, tl);
            continue;
        }
        /* The set the script is written in is said among its opening comments, once. */
        if (!sc->charset && sc->count == 0 && (!current || only_comments(current)))
            sc->charset = stated_charset(t, tl);
        if (!current) start = number;
        {
            char* grown = malloc(current_length + (size_t)n + 1);
            if (!grown) {
                ok = 0;
                break;
            }
            /* A new block rather than realloc: no copy of a statement is left behind unwiped. */
            if (current) memcpy(grown, current, current_length);
            memcpy(grown + current_length, line, (size_t)n + 1);
            wipe_free(current);
            current = grown;
            current_length += (size_t)n;
        }
    }
    if (ok && ferror(file)) {
        snprintf(why, why_size, "%s", strerror(errno));
        ok = 0;
    } else if (!ok && !why[0]) {
        snprintf(why, why_size, "out of memory");
    }
    if (ok && current) {
        ok = add_statement(sc, current, start);
        current = NULL;
        if (!ok) snprintf(why, why_size, "out of memory");
    }
    wipe_free(current);
    if (line) explicit_bzero(line, size);
    free(line);
    if (!ok) script_free(sc);
    return ok;
}

/* Where the first byte of text that begins no well-formed UTF-8 character stands (no overlong form,
 * no surrogate, nothing above U+10FFFF), else its length. */
static size_t utf8_bad_at(const char* text, size_t length) {
    const unsigned char* p = (const unsigned char*)text;
    size_t i = 0;
    while (i < length) {
        const unsigned c = p[i];
        const size_t n = c < 0x80                 ? 1
                         : c >= 0xC2 && c <= 0xDF ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
        unsigned v = n == 1 ? c : c & (0x7Fu >> n);
        size_t k;
        if (n == 0 || n > length - i) return i;
        for (k = 1; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            v = (v << 6) | (p[i + k] & 0x3Fu);
        }
        if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v < 0xE000))) ||
            (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
            return i;
        i += n;
    }
    return length;
}

/* The statement's text in UTF-8 into *out (allocated); 0 with where the first byte that is no text
 * of the set stands in *bad. UTF-8 itself is checked here: iconv lets a lead byte beyond the code
 * space through. */
static int statement_to_utf8(iconv_t cd, int from_utf8, const char* text, char** out, size_t* bad) {
    size_t length = strlen(text), room = length * 4 + 16;
    if (from_utf8) {
        *bad = utf8_bad_at(text, length);
        if (*bad < length) return 0;
        *out = strdup(text);
        return *out ? 1 : -1;
    }
    for (;;) {
        char* in = (char*)text;
        size_t in_left = length, out_left = room - 1;
        char* buffer = malloc(room);
        char* o = buffer;
        if (!buffer) return -1;
        iconv(cd, NULL, NULL, NULL, NULL);
        if (iconv(cd, &in, &in_left, &o, &out_left) != (size_t)-1 &&
            iconv(cd, NULL, NULL, &o, &out_left) != (size_t)-1) {
            *o = 0;
            /* What a converter gave that is no UTF-8 is taken as the statement's own fault. */
            if (utf8_bad_at(buffer, (size_t)(o - buffer)) == (size_t)(o - buffer)) {
                *out = buffer;
                return 1;
            }
            in = (char*)text;
            errno = EILSEQ;
        }
        wipe_free_n(buffer, room);
        if (errno != E2BIG) {
            *bad = (size_t)(in - text);
            return 0;
        }
        room *= 2;
    }
}

int script_to_utf8(a_script* sc, const char* charset, char* why, size_t why_size) {
    iconv_t cd = iconv_open("UTF-8", charset);
    const int from_utf8 = ascii_iequal_n(charset, "UTF-8", 6) || ascii_iequal_n(charset, "UTF8", 5);
    char** converted;
    int i, ok = 1;
    why[0] = 0;
    if (cd == (iconv_t)-1) {
        snprintf(why, why_size, "the character set %s cannot be read here", charset);
        return 0;
    }
    converted = calloc((size_t)sc->count + 1, sizeof *converted);
    for (i = 0; ok && converted && i < sc->count; ++i) {
        size_t bad = 0;
        const int r = statement_to_utf8(cd, from_utf8, sc->statements[i], &converted[i], &bad);
        if (r == 0) {
            const char* text = sc->statements[i];
            const size_t left = strlen(text + bad);
            int line = sc->lines[i];
            size_t k;
            char shown[16] = "";
            for (k = 0; k < bad; ++k)
                if (text[k] == '\n') ++line;
            for (k = 0; k < left && k < 4; ++k) {
                const size_t at = strlen(shown);
                snprintf(shown + at, sizeof shown - at, "%s%02X", k ? " " : "", (unsigned char)text[bad + k]);
            }
            snprintf(why, why_size, "line %d holds bytes that are no %s text (%s)", line, charset, shown);
        }
        if (r != 1) ok = 0;
    }
    iconv_close(cd);
    if (!converted || !ok) {
        if (!why[0]) snprintf(why, why_size, "out of memory");
        if (converted)
            for (i = 0; i < sc->count; ++i) wipe_free(converted[i]);
        free(converted);
        return 0;
    }
    for (i = 0; i < sc->count; ++i) {
        wipe_free(sc->statements[i]);
        sc->statements[i] = converted[i];
    }
    free(converted);
    return 1;
}

int script_substitute(char** statement, const char* name, const char* value, char* why, size_t why_size) {
    size_t plen = strlen(name) + 2, vlen = strlen(value), extra = 0, i;
    char* pattern = malloc(plen + 1);
    char* at;
    size_t from = 0;
    if (!pattern) {
        snprintf(why, why_size, "out of memory");
        return 0;
    }
    snprintf(pattern, plen + 1, "{%s}", name);
    for (i = 0; i < vlen; ++i)
        if (value[i] == '\'' || value[i] == '\\') ++extra;
    while ((at = strstr(*statement + from, pattern)) != NULL) {
        const char* p;
        int quoted = 0, escaped = 0;
        size_t before = (size_t)(at - *statement), o;
        char* out;
        /* Whether the place lies inside a quoted text: apostrophes from the start, a backslash in a
         * text taking the character after it, a doubled apostrophe closing and opening again. A
         * backslash right before the place would take the value's first character. */
        for (p = *statement; p < at; ++p) {
            if (*p == '\\' && quoted) {
                if (p + 1 == at) escaped = 1;
                ++p;
            } else if (*p == '\'') {
                quoted = !quoted;
            }
        }
        if (!quoted || escaped) {
            snprintf(why, why_size, "the parameter %s stands %s: it is not put there", name,
                     quoted ? "after an escape character" : "outside a quoted text");
            free(pattern);
            return 0;
        }
        out = malloc(strlen(*statement) - plen + vlen + extra + 1);
        if (!out) {
            snprintf(why, why_size, "out of memory");
            free(pattern);
            return 0;
        }
        memcpy(out, *statement, before);
        o = before;
        for (i = 0; i < vlen; ++i) {
            if (value[i] == '\'' || value[i] == '\\') out[o++] = value[i];
            out[o++] = value[i];
        }
        strcpy(out + o, at + plen);
        wipe_free(*statement);
        *statement = out;
        from = o; /* past the value: a value holding {name} is not filled again */
    }
    free(pattern);
    return 1;
}

/* The next word outside quoted texts and comments from *at on, which moves past it. */
static const char* next_word(const char** at, size_t* length) {
    const char* p = *at;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n') ++p;
            continue;
        }
        break;
    }
    *at = p;
    while (**at && **at != ' ' && **at != '\t' && **at != '\n' && **at != '\r' && **at != '\'') ++*at;
    *length = (size_t)(*at - p);
    return p;
}

static int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

int script_load_file(const char* statement, char* file, size_t file_size) {
    const char* p = statement;
    size_t n, o = 0;
    const char* w = next_word(&p, &n);
    if (n != 4 || !ascii_iequal_n(w, "LOAD", 4)) return 0;
    w = next_word(&p, &n);
    if (n != 5 || !ascii_iequal_n(w, "TABLE", 5)) return 0;
    /* The table's name, then FROM (a name in quotes holds no apostrophe outside them). */
    for (;;) {
        w = next_word(&p, &n);
        if (n == 0) return 0;
        if (n == 4 && ascii_iequal_n(w, "FROM", 4)) break;
    }
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p++ != '\'') return 0;
    for (;;) {
        char c = *p++;
        if (c == '\0') return 0;
        if (c == '\'') {
            if (*p != '\'') break;
            ++p;
        } else if (c == '\\') {
            c = *p++;
            if (c == '\0') return 0;
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
            else if (c == 'r')
                c = '\r';
            else if (c == 'x' && hex_digit(p[0]) >= 0 && hex_digit(p[1]) >= 0) {
                c = (char)(hex_digit(p[0]) * 16 + hex_digit(p[1]));
                p += 2;
            }
        }
        if (o + 1 >= file_size) return 0;
        file[o++] = c;
    }
    file[o] = '\0';
    return 1;
}
