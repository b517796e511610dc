/* Reload scripts: statements, parameters. See reload_script.h. */
#define _GNU_SOURCE /* explicit_bzero */
#include "reload_script.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Unlike a plain memset just before free, explicit_bzero is not optimised away. The text must end
   in a NUL, since strlen sets how much is wiped. */
static void wipe_free(char* text) {
    if (!text) return;
    explicit_bzero(text, strlen(text));
    free(text);
}

/* Zeroing the struct at the end makes a second call harmless and leaves the script ready for
   script_add again. */
void script_free(a_script* sc) {
    int i;
    for (i = 0; i < sc->count; ++i) wipe_free(sc->statements[i]);
    for (i = 0; i < sc->parameter_count; ++i) free(sc->parameters[i]);
    free(sc->statements);
    free(sc->lines);
    free(sc->parameters);
    memset(sc, 0, sizeof *sc);
}

/* Folds A to Z only, so the locale has no say. It does not stop at a NUL: callers first make sure
   that both texts have n characters. */
static int ascii_iequal_n(const char* a, const char* b, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? (char)(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? (char)(b[i] + 32) : b[i];
        if (x != y) return 0;
    }
    return 1;
}

/* Takes the text (freed here on failure). */
static int add_statement(a_script* sc, char* text, int line) {
    char** s;
    int* l;
    s = realloc(sc->statements, (size_t)(sc->count + 1) * sizeof *s);
    if (!s) {
        wipe_free(text);
        return 0;
    }
    /* Stored at once, because realloc may have freed the old block. If the next realloc fails,
       count is unchanged and the larger array merely has a spare slot. */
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
    /* Steps over the keyword, which script_add has checked. "PARAMETERS a, b;" then yields a,
       stops at the comma, skips the comma and blank, yields b, and ends at the semicolon. */
    const char* p = line + 10;
    const char* end = line + length;
    while (p < end && *p != ';') {
        size_t n = 0;
        char** grown;
        while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
        while (p + n < end && p[n] != ' ' && p[n] != '\t' && p[n] != ',' && p[n] != ';') ++n;
        /* Only blanks or commas were left before the semicolon or the end, as in "a, ;". */
        if (n == 0) break;
        grown = realloc(sc->parameters, (size_t)(sc->parameter_count + 1) * sizeof *grown);
        if (!grown) return 0;
        sc->parameters = grown;
        sc->parameters[sc->parameter_count] = malloc(n + 1);
        if (!sc->parameters[sc->parameter_count]) return 0;
        memcpy(sc->parameters[sc->parameter_count], p, n);
        /* The count rises only here, so script_free never meets an unset slot; names added before
           a failure stay in the script. */
        sc->parameters[sc->parameter_count++][n] = 0;
        p += n;
    }
    return 1;
}

int script_add(a_script* sc, const char* statement, int line) {
    char* copy;
    size_t length = strlen(statement);
    /* More than 11 characters means the keyword, a blank and at least one more. A text holding a
       newline is kept as an ordinary statement. */
    if (length > 11 && ascii_iequal_n(statement, "PARAMETERS", 10) &&
        (statement[10] == ' ' || statement[10] == '\t') && !strchr(statement, '\n'))
        return add_parameters(sc, statement, length);
    copy = malloc(length + 1);
    if (!copy) return 0;
    memcpy(copy, statement, length + 1);
    return add_statement(sc, copy, line);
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
        /* For KEY '{k}' and the value a'b this is 9 - 3 + 3 + 1 + 1 = 11 bytes: the 10 characters
           of KEY 'a''b' and the NUL. */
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
        /* Only now may the old text go, since at points into it and the tail was copied from
           there. It is wiped because it may hold a value put in on an earlier turn. */
        wipe_free(*statement);
        *statement = out;
        from = o; /* past the value: a value holding {name} is not filled again */
    }
    free(pattern);
    return 1;
}

/* The next word outside quoted texts and comments from *at on, which moves past it. */
static const char* next_word(const char** at, size_t* length) {
    /* A word also ends at an apostrophe, so FROM'x' gives FROM. Length 0 means the end of the text
       or an apostrophe, which *at does not pass. */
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

/* Gives -1 for the NUL too, so script_load_file, which tests p[0] before p[1], does not read
   beyond the text's end. */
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
        /* Needed to end the loop: at the NUL or an apostrophe next_word moves no further and would
           give length 0 again and again. */
        if (n == 0) return 0;
        if (n == 4 && ascii_iequal_n(w, "FROM", 4)) break;
    }
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p++ != '\'') return 0;
    for (;;) {
        char c = *p++;
        if (c == '\0') return 0;
        if (c == '\'') {
            /* A doubled apostrophe is stored once, so 'it''s' gives it's; a single one closes the
               text. */
            if (*p != '\'') break;
            ++p;
        } else if (c == '\\') {
            c = *p++;
            if (c == '\0') return 0;
            /* \x41 gives 4 * 16 + 1 = 65, the letter A. A character with no meaning of its own
               here is stored as it is, so a doubled backslash gives one. */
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
        /* Keeps a byte for the NUL: a file_size of 8 takes 7 characters. A refusal leaves file
           without its terminator, so it is to be read only after a 1. */
        if (o + 1 >= file_size) return 0;
        file[o++] = c;
    }
    file[o] = '\0';
    return 1;
}
