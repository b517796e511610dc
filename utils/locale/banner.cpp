/*
 * Builds a one-line banner by appending pieces to the caller's buffer, which is also the only
 * state: the public functions empty it first, and the helpers find its end by its terminating
 * zero. A piece brings its own blank, and only when text already precedes it, so absent pieces
 * leave no double blanks.
 */
#include "utils/locale/banner.h"

#include <cstring>

#include "utils/locale/langstring.h"
#include "utils/text/ut_str.h"

namespace {

void separate(char* buf) {
    if (buf[0]) ut_strcat(buf, BANNER_SIZE, " ");
}

void append_message(UTLangStringBase* lang, unsigned id, char* buf) {
    // Without a message source the messages are skipped, while plain text such as the version is
    // still added.
    if (!lang) return;
    separate(buf);
    size_t n = strlen(buf);
    // At n = 255 only the terminator's byte is left, so nothing is formatted.
    if (n + 1 >= BANNER_SIZE) return;
    lang->FormatMiscLangStr(id, buf + n, BANNER_SIZE - n);
    if (!buf[n] && n > 0 && buf[n - 1] == ' ') buf[n - 1] = '\0';  // a missing text adds nothing
}

void append_text(const char* text, char* buf) {
    if (!text || !*text) return;
    separate(buf);
    ut_strcat(buf, BANNER_SIZE, text);
}

// The text for flag1 comes first whichever flags are set.
void append_flags(UTLangStringBase* lang, int flag1, int flag2, char* buf) {
    if (flag1) append_message(lang, 9407, buf);
    if (flag2) append_message(lang, 9406, buf);
}

}  // namespace

char* GetBanner_str(UTLangStringBase* lang, unsigned id, char* buf) {
    buf[0] = '\0';
    append_message(lang, id, buf);
    return buf;
}

char* GetBanner(UTLangStringBase* lang, unsigned id, const char* version, int flag1, int flag2, char* buf) {
    buf[0] = '\0';
    append_message(lang, id, buf);
    append_message(lang, 9408, buf);
    append_text(version, buf);
    append_flags(lang, flag1, flag2, buf);
    return buf;
}

char* GetBanner_p(UTLangStringBase* lang, unsigned id1, unsigned id2, const char* version, int flag1,
                  int flag2, char* buf) {
    buf[0] = '\0';
    append_message(lang, id1, buf);
    append_message(lang, id2, buf);
    append_message(lang, 9408, buf);
    append_text(version, buf);
    append_flags(lang, flag1, flag2, buf);
    return buf;
}

char* GetBanner_ver(UTLangStringBase* lang, const char* text, int flag1, int flag2, char* buf) {
    buf[0] = '\0';
    append_text(text, buf);
    append_flags(lang, flag1, flag2, buf);
    return buf;
}
