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

# ---- The tools' own files come back whole, in UTF-8 and in windows-1252 --------------------------------
# Each database has its log. A translated log replays through reload onto the database as it was
# (the script says its set and ends with no ROLLBACK of work that was committed); an unload reloads
# into a new database with every value as it was, a string of bits as its bits.
printf -- '-- Character set: UTF-8\nCREATE TABLE d (id INTEGER PRIMARY KEY, t VARCHAR(20), b VARBIT(12), lb LONG VARBIT, bin LONG BINARY)\ngo\n' \
    >"$work/d-table.sql"
cat >"$work/d-rows.sql" <<'EOF'
-- Character set: UTF-8
INSERT INTO d VALUES (1, 'Zürich €', '0101', '0101', 0x0001FF)
go
INSERT INTO d VALUES (2, 'gone', '', '0', NULL)
go
INSERT INTO d VALUES (3, 'it''s', '1', '00110', 0x30313031)
go
UPDATE d SET t = 'Genève', lb = '1111000011110000' WHERE id = 3
go
DELETE FROM d WHERE id = 2
go
EOF
# The table's rows as the engine holds them: the kind of each value and its bytes.
printf 'CREATE TABLE held AS SELECT id, typeof(t) || hex(t) AS t, typeof(b) || hex(b) AS b, typeof(lb) || hex(lb) AS lb, typeof(bin) || hex(bin) AS bin FROM d\ngo\n' \
    >"$work/held.sql"
printf 'DROP TABLE held\ngo\n' >"$work/unheld.sql"
# held DB NAME: the rows of d in DB, into $work/NAME.
held() {
    expect 0 "$2: its rows" utf8 -- reload "$1" "$work/held.sql" --password-env=KXPW
    expect 0 "$2: its rows unloaded" utf8 -- unload "$1" "$work/$2-held" "$work/$2-held.sql" --password-env=KXPW \
        --yes --quiet --table=DBA.held
    expect 0 "$2: its rows dropped" utf8 -- reload "$1" "$work/unheld.sql" --password-env=KXPW
    cat "$work/$2-held"/*.dat >"$work/$2"
}
for set in UTF-8 windows-1252; do
    collation=()
    [ "$set" = windows-1252 ] && collation=(--collation=1252LATIN1)
    for name in src before rebuilt; do
        expect 0 "$set: create $name" utf8 -- create "$work/$set-$name.db" "${collation[@]}" --password-env=KXPW
    done
    for name in src before; do
        expect 0 "$set: the table in $name" utf8 -- reload "$work/$set-$name.db" "$work/d-table.sql" --password-env=KXPW
    done
    expect 0 "$set: the rows" utf8 -- reload "$work/$set-src.db" "$work/d-rows.sql" --password-env=KXPW
    expect 0 "$set: translate" utf8 -- translate "$work/$set-src.log" "$work/$set-tr.sql" --yes
    held "$work/$set-src.db" "$set-src.rows"
    has "'1','text5A" "$work/$set-src.rows" || fail "$set: the rows made: $(cat "$work/$set-src.rows")"
    has "','text30313031'," "$work/$set-src.rows" || fail "$set: the bits made: $(cat "$work/$set-src.rows")"
    has_line "-- Character set: $set" "$work/$set-tr.sql" || fail "$set: translate: the set not said: $(head -2 "$work/$set-tr.sql")"
    has_line "ROLLBACK WORK" "$work/$set-tr.sql" && fail "$set: translate: a ROLLBACK of committed work"
    expect 0 "$set: the translated log replayed" utf8 -- reload "$work/$set-before.db" "$work/$set-tr.sql" \
        --password-env=KXPW
    held "$work/$set-before.db" "$set-replayed.rows"
    cmp -s "$work/$set-src.rows" "$work/$set-replayed.rows" ||
        fail "$set: the replayed rows: $(cat "$work/$set-replayed.rows") for $(cat "$work/$set-src.rows")"

    expect 0 "$set: unload" utf8 -- unload "$work/$set-src.db" "$work/$set-u" "$work/$set-u.sql" --password-env=KXPW --yes
    cat "$work/$set-u"/*.dat | has "'0101','0101'" - || fail "$set: bits unloaded as: $(cat "$work/$set-u"/*.dat)"
    expect 0 "$set: reload of the unload" utf8 -- reload "$work/$set-rebuilt.db" "$work/$set-u.sql" --password-env=KXPW
    held "$work/$set-rebuilt.db" "$set-rebuilt.rows"
    cmp -s "$work/$set-src.rows" "$work/$set-rebuilt.rows" ||
        fail "$set: the reloaded rows: $(cat "$work/$set-rebuilt.rows") for $(cat "$work/$set-src.rows")"
done

[ "$failures" = 0 ] || exit 1
echo "all passed"
