#!/usr/bin/env bash
# Character sets at the front end's edges, under a Latin-1 locale and under C: a script says the set it
# is written in and is read in it (else in the terminal's), a byte that is no text of that set is
# refused before anything runs, a path is shown as the file's name, and under C the messages, the
# answers and the scripts are in one set (UTF-8). Also: create refuses a collation it does not know.
#   kxfront_charsets_test.sh path/to/kxfront
. "$(dirname "$0")/front_test_lib.sh" "$1"
export KXPW='pass word;1'
unset KXCHARSET LC_ALL LC_CTYPE LC_MESSAGES
latin1_env=(LANG=de_DE.ISO-8859-1)
# The Latin-1 locale itself when the machine lacks it and can make it (the front end reads a locale it
# lacks from its name all the same).
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.iso88591$' && command -v localedef >/dev/null &&
    [ -r /usr/share/i18n/locales/de_DE ]; then
    mkdir -p "$work/locales"
    localedef -c -i de_DE -f ISO-8859-1 "$work/locales/de_DE.ISO-8859-1" >/dev/null 2>&1
    [ -d "$work/locales/de_DE.ISO-8859-1" ] && latin1_env+=(LOCPATH="$work/locales")
fi
# run SET OUT -- arguments: the front end under LANG=SET (latin1, C or utf8), standard error into OUT.err
# and standard output into OUT.out; the exit status in $code.
run() {
    local set=$1 out=$2
    shift 3
    case $set in
    latin1) env "${latin1_env[@]}" "$front" "$@" >"$out.out" 2>"$out.err" ;;
    C) env LANG=C "$front" "$@" >"$out.out" 2>"$out.err" ;;
    utf8) env LANG=C.UTF-8 "$front" "$@" >"$out.out" 2>"$out.err" ;;
    esac
    code=$?
}
# expect CODE WHAT SET -- arguments
expect() {
    local want=$1 what=$2 set=$3
    shift 4
    run "$set" "$work/last" -- "$@"
    if [ "$code" != "$want" ]; then
        fail "$what: exit $code, expected $want"
        sed 's/^/    /' "$work/last.err" >&2
    fi
}
has() { LC_ALL=C grep -qa -- "$1" "$2"; }
has_line() { LC_ALL=C grep -qaxF -- "$1" "$2"; }

# ---- create: a collation the catalogue does not know --------------------------------------------
expect 3 "create with an unknown collation" utf8 -- create "$work/nosuch.db" --collation=NOSUCH --password-env=KXPW
has 'collation "NOSUCH" is not known' "$work/last.err" || fail "create: the label not named: $(cat "$work/last.err")"
[ -e "$work/nosuch.db" ] || [ -e "$work/nosuch.log" ] && fail "create: a file was made for an unknown collation"

# ---- A database with a name beyond ASCII, named in UTF-8 -----------------------------------------
db="$work/z"$'\xc3\xbc'"rich.db"
expect 0 "create" utf8 -- create "$db" --password-env=KXPW
printf 'CREATE TABLE "Z\303\274rich" (id INTEGER PRIMARY KEY, v VARCHAR(20))\ngo\nINSERT INTO "Z\303\274rich" VALUES (1, \047gr\303\274\303\237\047)\ngo\n' \
    >"$work/utf8.sql"
expect 0 "reload of a UTF-8 script under UTF-8" utf8 -- reload "$db" "$work/utf8.sql" --password-env=KXPW

# info: the path is the file's name, its bytes as they are, under any terminal's set.
for set in latin1 C utf8; do
    expect 0 "info under $set" "$set" -- info "$db" --password-env=KXPW
    has_line "Database file: $db" "$work/last.out" ||
        fail "info under $set: not the file's name: $(grep -a 'Database file' "$work/last.out" | od -c | head -3)"
done

# ---- Unload under Latin-1, reload under UTF-8 ----------------------------------------------------
expect 0 "unload under Latin-1" latin1 -- unload "$db" "$work/l1" "$work/l1.sql" --password-env=KXPW --yes
has $'^-- Character set: ISO-8859-1$' "$work/l1.sql" || fail "unload under Latin-1: the script names no set"
has $'"Z\xfcrich"' "$work/l1.sql" || fail "unload under Latin-1: the script is not in Latin-1"
copy="$work/copy.db"
expect 0 "create the copy" utf8 -- create "$copy" --password-env=KXPW
expect 0 "reload of the Latin-1 script under UTF-8" utf8 -- reload "$copy" "$work/l1.sql" --password-env=KXPW
expect 0 "unload of the copy" utf8 -- unload "$copy" "$work/u8" "$work/u8.sql" --password-env=KXPW --yes
has $'^-- Character set: UTF-8$' "$work/u8.sql" || fail "unload under UTF-8: the script names no set"
has $'"Z\xc3\xbcrich"' "$work/u8.sql" || fail "the copy's table: $(grep -a 'CREATE TABLE' "$work/u8.sql")"
cat "$work/u8"/*.dat | has $'gr\xc3\xbc\xc3\x9f' - || fail "the copy's row: $(cat "$work/u8"/*.dat)"

# ---- Bytes that are no text of the script's set: refused, nothing run -------------------------------
# The first statement would make a table; the second holds the byte 0xFC (Latin-1's ü, no UTF-8).
bad_body='CREATE TABLE made_first (id INTEGER, v VARCHAR(20))\ngo\nINSERT INTO made_first VALUES (1, \047Z\374rich\047)\ngo\n'
printf "$bad_body" >"$work/bare.sql"
printf -- "-- Character set: UTF-8\n$bad_body" >"$work/says-utf8.sql"
printf -- "-- character set: ISO-8859-1\n$bad_body" >"$work/says-latin1.sql"
printf 'SELECT id FROM made_first\ngo\n' >"$work/probe.sql"
printf 'DROP TABLE made_first\ngo\n' >"$work/drop.sql"
while IFS='|' read -r what set script want line; do
    expect "$want" "$what" "$set" -- reload "$copy" "$work/$script" --password-env=KXPW
    if [ "$want" = 1 ]; then
        has "on line $line that are no" "$work/last.err" || fail "$what: not said: $(cat "$work/last.err")"
        expect 1 "$what: nothing was run" utf8 -- reload "$copy" "$work/probe.sql" --password-env=KXPW
    else
        # Read in Latin-1, the row holds ü in the database's set (UTF-8).
        expect 0 "$what: unloaded" utf8 -- unload "$copy" "$work/check" "$work/check.sql" --password-env=KXPW --yes
        cat "$work/check"/*.dat | has "'Z"$'\xc3\xbc'"rich'" - || fail "$what: the row: $(cat "$work/check"/*.dat)"
        expect 0 "$what: dropped again" utf8 -- reload "$copy" "$work/drop.sql" --password-env=KXPW
    fi
done <<EOF
a script that says nothing, under UTF-8|utf8|bare.sql|1|3
a script that says nothing, under C|C|bare.sql|1|3
a script that says UTF-8, under Latin-1|latin1|says-utf8.sql|1|4
a script that says nothing, under Latin-1|latin1|bare.sql|0|
a script that says Latin-1, under C|C|says-latin1.sql|0|
EOF

# ---- Under C: the messages, the answers and the scripts in one set ----------------------------------
expect 0 "validation under C" C -- validate "$copy" --password-env=KXPW
has $'"Z\xc3\xbcrich"' "$work/last.err" || fail "validation under C: $(grep -a 'rich' "$work/last.err" | od -c | head -3)"
expect 0 "unload under C" C -- unload "$copy" "$work/c" "$work/c.sql" --password-env=KXPW --yes
has $'Z\xc3\xbcrich' "$work/last.err" || fail "unload under C: its messages: $(grep -a 'rich' "$work/last.err" | od -c | head -3)"
has $'^-- Character set: UTF-8$' "$work/c.sql" || fail "unload under C: the script's set"
has $'"Z\xc3\xbcrich"' "$work/c.sql" || fail "unload under C: the script's names"

[ "$failures" = 0 ] || exit 1
echo "all passed"
