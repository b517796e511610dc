/*
 * Pins the masking of secrets with tables of inputs and expected outputs. One test asks which
 * names and switches count as secret, one sends option texts and log lines through both the
 * copying and the in-place masker, and one reads statements with SECRET_SQL. The expected texts
 * also fix what must survive the masking: the name, its separator, blanks around the value, the
 * quotes of a quoted value and the text after it.
 */
#include "utils/text/secret_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Runs of stars as one.
std::string squeeze(const std::string& text) {
    // A star is dropped only when the output already ends in one, so "a***b*" becomes "a*b*" and
    // other characters pass unchanged.
    std::string out;
    for (char c : text)
        if (c != '*' || out.empty() || out.back() != '*') out += c;
    return out;
}

TEST(SecretText, NamesAndSwitches) {
    for (const char* name : {"PWD",
                             "password",
                             "passwd",
                             "NewPwd",
                             "EncodedPassword",
                             "ENP",
                             "DBKEY",
                             "DatabaseKey",
                             "encryption_key",
                             "http_password",
                             "Http_Proxy_Password",
                             "identity_password",
                             "trusted_certificates_password",
                             "poll_track_pwd",
                             "poll_key",
                             "SecurityToken",
                             "_auth_content",
                             "custom_header",
                             "set_cookie",
                             "cookies",
                             "FerrantPwd",
                             "newferrantpwd",
                             "mp",
                             "MN",
                             "ap",
                             "AuthParms",
                             "reload_dba_password"})
        EXPECT_TRUE(SecretIsName(name)) << name;
    // "password_hint", "pwds" and "keys" contain a secret word but do not end in it, and "mpx"
    // merely begins with a short name. Empty and null names must answer false. The list type is
    // spelled out because string literals and nullptr would not deduce to one element type.
    for (const char* name : std::initializer_list<const char*>{"host", "password_hint", "http_user", "pwds",
                                                               "keys", "m", "mpx", "", nullptr})
        EXPECT_FALSE(SecretIsName(name)) << (name ? name : "(null)");
    // A switch counts with or without its dash, and in either case.
    for (const char* sw : {"su", "-ek", "mp", "-MN", "mv"}) EXPECT_TRUE(SecretIsSwitch(sw)) << sw;
    for (const char* sw : std::initializer_list<const char*>{"c", "-e", "m", "mpx", "", nullptr})
        EXPECT_FALSE(SecretIsSwitch(sw));
}

// Each key in each spelling the parsers take: the value is gone wherever the option parser would
// end it, and what follows the value is kept.
TEST(SecretText, OptionTextsAreMaskedWhereTheParserEndsTheValue) {
    // The value becomes eight stars whatever its length. In "FerrantPwd=s3(cr;SECRET);x=1" the
    // first ";" lies inside a bracket, so the value runs to the second one; with the bracket or a
    // quote left open, everything to the end of the text is hidden. In "FerrantPwd#=x;y=1" the "#"
    // already ends the name, so "=x" is the value and the "=" is masked too.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"publication=p;FerrantPwd=s3cret;Ping=on", "publication=p;FerrantPwd=********;Ping=on"},
        {"mp=Bravo222;uo=on", "mp=********;uo=on"},
        {"mn=n3w;ap=a,b,c", "mn=********;ap=********"},
        {"NewFerrantPwd = 'q;uoted' ;x=1", "NewFerrantPwd = '********' ;x=1"},
        // The parser reads past ")" and keeps a bracket's inside whole.
        {"FerrantPwd=ab)SECRET", "FerrantPwd=********"},
        {"FerrantPwd=s3(cr;SECRET);x=1", "FerrantPwd=********;x=1"},
        {"FerrantPwd=s3(cr;SECRET", "FerrantPwd=********"},
        {"FerrantPwd='unclosed;x=1", "FerrantPwd=********"},
        // "#" separates like "=", and blanks and line breaks may stand around either.
        {"FerrantPwd#=x;y=1", "FerrantPwd#********;y=1"},
        {"FerrantPwd\n=x;y=1", "FerrantPwd\n=********;y=1"},
        {"http_password=a b c;http_user=u", "http_password=********;http_user=u"},
        {"e=(http_proxy_password=hp;host=h)", "e=(http_proxy_password=********;host=h)"},
        // Text after a closing quote makes the quote ordinary: the value runs on.
        {"pwd='a'b;c=1", "pwd=********;c=1"},
        {"pwds=2;host=h", "pwds=2;host=h"},
        // Log lines: headers, switches, a statement's IDENTIFIED BY and a key's literal.
        {"Authorization: Basic dXNl\r\nHost: h", "Authorization: ********\r\nHost: h"},
        {"start -su s3cr3t -ek 'k' x.db", "start -su ******** -ek '********' x.db"},
        {"GRANT CONNECT TO u IDENTIFIED BY 'pw'", "GRANT CONNECT TO u IDENTIFIED BY '********'"},
        {"grant connect to u identified by pw2", "grant connect to u identified by ********"},
        {"START DATABASE 'a.db' KEY 'k3y'", "START DATABASE 'a.db' KEY '********'"},
        {"primary key violation", "primary key violation"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecretMasked(c.in), c.out) << c.in;
        // In place the length is kept and every masked byte is a star.
        std::string in_place = c.in;
        // The masker gets a pointer and a length, so it works on a writable copy of the row's
        // text.
        SecretMaskInPlace(&in_place[0], in_place.size());
        EXPECT_EQ(in_place.size(), strlen(c.in));
        // The two maskers write different numbers of stars, one per byte against one per secret,
        // so runs are squeezed before comparing. "pwds=2;host=h" has to come through both
        // untouched.
        EXPECT_EQ(squeeze(in_place), squeeze(SecretMasked(c.in, SECRET_TEXT, "*"))) << c.in;
    }
}

// A literal is scanned as an option text of its own, and masking must stop before its closing
// quote: 'FerrantPwd=ab)SECRET' keeps both quotes. The literal 'mp' stays readable because a
// secret's name without a separator and value hides nothing.
TEST(SecretText, StatementsMaskValuesAndTheInsidesOfLiterals) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"CREATE SYNCHRONIZATION USER u ADDRESS 'host=h;http_password=hp;port=1'",
         "CREATE SYNCHRONIZATION USER u ADDRESS 'host=h;http_password=***;port=1'"},
        {"CREATE SYNCHRONIZATION PROFILE p 'publication=p;FerrantPwd=fp;mp=mp1'",
         "CREATE SYNCHRONIZATION PROFILE p 'publication=p;FerrantPwd=***;mp=***'"},
        {"ALTER SYNCHRONIZATION PROFILE p 'FerrantPwd=ab)SECRET'",
         "ALTER SYNCHRONIZATION PROFILE p 'FerrantPwd=***'"},
        {"CREATE USER u IDENTIFIED BY secret", "CREATE USER u IDENTIFIED BY ***"},
        {"SELECT 'mp' AS x", "SELECT 'mp' AS x"},
    };
    // Passing three stars shows that the replacement comes from the argument and not from the
    // default of eight.
    for (const auto& c : cases) EXPECT_EQ(SecretMasked(c.in, SECRET_SQL, "***"), c.out) << c.in;
}

}  // namespace
