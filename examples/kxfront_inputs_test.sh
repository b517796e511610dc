#!/usr/bin/env bash
# What the administrator gives the front end is taken as given: log-name's values read whole before
# anything is written, the key of an encrypted database's log read offline, a folder of logs that
# holds other files, what erase leaves (a folder, a link, a database in use), a path too long for the
# server or the file system refused whole with its reason, a long path every tool names whole, and a
# stop (Ctrl-C at a question, TERM while a password is read from a pipe) that ends the command with
# the status that says so.
#   kxfront_inputs_test.sh path/to/kxfront
# shellcheck source=front_test_lib.sh
. "$(dirname "$0")/front_test_lib.sh" "$1"
export KXPW='pass word;1' KXKEY="a key; with 'quotes'" KXBADKEY="not the key"

db="$work/values.db"
"$front" create "$db" --password-env=KXPW >/dev/null 2>&1 || fail "create $db"
printf 'CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20))\ngo\nINSERT INTO items VALUES (1, '"'one'"')\ngo\n' \
    >"$work/items.sql"
"$front" reload "$db" "$work/items.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $db"

# ---- log-name: every value whole, else 64 and the file as it was --------------------------------

uuid=0102030a-0b0c-0d0e-0f10-111213141516
sum=$(cksum <"$db")
while IFS='|' read -r what value; do
    expect 64 "log-name, $what" -- "$front" log-name "$db" "$value"
    grep -q "kxfront: log-name: " "$work/err" || fail "log-name, $what: no reason given"
    [ "$sum" = "$(cksum <"$db")" ] || fail "log-name, $what: the file changed"
done <<EOF
a position that only begins with digits|--current-position=12abc
a signed position|--current-position=-5
a position of 21 digits|--current-position=123456789012345678901
a position with a blank|--current-position= 7
a start offset of letters|--start-offset=abc
the start offset that means none|--start-offset=18446744073709551615
a timeline that is no timeline|--timeline=nonsense
a timeline on a day that is none|--timeline=$uuid 2023-02-29 10:11
a timeline with text after its time|--timeline=$uuid 2024-02-29 10:11 later
a timeline without its blank|--timeline=${uuid}2024-02-29 10:11
an empty log name|--log=
an empty mirror name|--mirror=
a generation with a sign|--generation=+5
EOF

# Sound values given together all stand (the position is not written over the others), a zone taken
# back to UTC.
expect 0 "log-name, values together" -- "$front" log-name "$db" --start-offset=5000 --current-position=100 \
    --generation=7 "--timeline=$uuid 2024-02-29 10:11:12.5+02:00"
expect 0 "log-name, the values shown" -- "$front" log-name "$db" --show
for line in "Log start offset: 0000005000" "Log generation: 7" "Current log position: 0000000100" \
    "Timeline: $uuid" "Timeline created: 2024-02-29 08:11:12.500000+00:00"; do
    grep -qxF "$line" "$work/out" || fail "log-name: \"$line\" not shown: $(cat "$work/out")"
done

# ---- transfer --log: the log of an encrypted database opens with its key -------------------------

enc="$work/enc.db"
"$front" create "$enc" --encrypt --key-env=KXKEY --password-env=KXPW >/dev/null 2>&1 || fail "create $enc"
"$front" reload "$enc" "$work/items.sql" --password-env=KXPW --key-env=KXKEY >/dev/null 2>&1 || fail "reload $enc"
expect 0 "transfer of an encrypted log with its key" -- "$front" transfer --log="$work/enc.log" "$work/enc.txt" \
    --key-env=KXKEY
grep -q "written to" "$work/err" || fail "transfer with the key: the end not said"
expect 4 "transfer of an encrypted log without its key" -- "$front" transfer --log="$work/enc.log" \
    "$work/enc2.txt"
expect 4 "transfer of an encrypted log with a wrong key" -- "$front" transfer --log="$work/enc.log" \
    "$work/enc2.txt" --key-env=KXBADKEY
[ -e "$work/enc2.txt" ] && fail "a refused transfer left its output"

# ---- Log ranges, and the end of a log -----------------------------------------------------------

# A range that holds no operation (its start not before its stop, or at the largest offset) is
# refused as a range that is no pair of offsets is: 64, said, nothing written; by translate and
# transfer alike.
while IFS='|' read -r what pattern args; do
    eval "set -- $args"
    expect 64 "$what" -- "$front" "$@"
    grep -q -- "$pattern" "$work/err" || fail "$what: the range's fault not said"
    [ -e "$work/ranged.out" ] && fail "$what: an output was left"
    rm -f "$work/ranged.out"
done <<EOF
translate of a range that starts after it stops|starts after it stops|translate "$work/values.log" "$work/ranged.out" --range=5000,10
translate of a range that starts where it stops|starts after it stops|translate "$work/values.log" "$work/ranged.out" --range=10,10
transfer of a range that is no pair of offsets|not a start and a stop|transfer --log="$work/values.log" "$work/ranged.out" --range=abc
transfer of a range that starts after it stops|starts after it stops|transfer --log="$work/values.log" "$work/ranged.out" --range=5000,10
translate of a range that stops at 0 from the log's beginning|starts after it stops|translate "$work/values.log" "$work/ranged.out" --range=,0
translate of a range that starts at the largest offset|starts at the last offset|translate "$work/values.log" "$work/ranged.out" --range=18446744073709551615
transfer of a range that starts at the largest offset|starts at the last offset|transfer --log="$work/values.log" "$work/ranged.out" --range=18446744073709551615,10
EOF

# A connection still open where an offline log ends is rolled back at an offset the log has: the end
# said, never the page the reader would have read next; from a file and from a folder alike.
mkdir "$work/open-logs"
cp "$work/values.log" "$work/open-logs/"
for source in "$work/values.log" "--log-dir=$work/open-logs"; do
    expect 0 "translate of a log that ends with a connection open ($source)" -- "$front" translate "$source" \
        "$work/open.sql" --yes
    end=$(sed -n 's/^The end of the transaction log file was reached at offset \([0-9]*\)\.$/\1/p' "$work/err")
    closing=$(sed -n 's/^--ROLLBACK-[0-9]*-\([0-9]*\)$/\1/p' "$work/open.sql" | tail -1)
    if [ -z "$end" ] || [ -z "$closing" ] || [ "$closing" != "$end" ]; then
        fail "translate ($source): the closing rollback at \"$closing\", the log's end at \"$end\""
    fi
done

# ---- translate --log-dir: what is no log, or a log that cannot be read, is passed over and named

mkdir "$work/logs"
cp "$db" "$work/logs/copy.db"
cp "$work/values.log" "$work/logs/values.log"
printf -- '-- notes\n' >"$work/logs/notes.sql"
: >"$work/logs/empty"
expect 0 "translate of a folder with other files" -- "$front" translate --log-dir="$work/logs" \
    "$work/logs/out.sql"
for f in copy.db notes.sql empty; do
    grep -qF "\"$work/logs/$f\" is not a transaction log: it is passed over" "$work/err" ||
        fail "translate --log-dir: $f not named as passed over"
done
grep -q "^error:" "$work/err" && fail "translate --log-dir: an error for a file passed over: $(grep "^error:" "$work/err")"
grep -q "INSERT INTO DBA.items" "$work/logs/out.sql" || fail "translate --log-dir: the log's work not translated"
# Again over the script it wrote there: passed over as well.
expect 0 "translate of the folder again, over its script" -- "$front" translate --log-dir="$work/logs" \
    "$work/logs/out.sql" --yes
grep -qF "\"$work/logs/out.sql\" is not a transaction log" "$work/err" || fail "translate --log-dir: the script not named"
head -c 100 "$work/values.log" >"$work/logs/cut.log"
expect 0 "translate of a folder with a log cut short" -- "$front" translate --log-dir="$work/logs" \
    "$work/logs/out.sql" --yes
grep -qF "\"$work/logs/cut.log\" cannot be read: it is passed over" "$work/err" ||
    fail "translate --log-dir: the log cut short not named"
grep -q "^error:" "$work/err" && fail "translate --log-dir: an error for a log passed over: $(grep "^error:" "$work/err")"
# A folder without a log to read is a failure, said as one.
mkdir "$work/no-logs"
printf -- '-- notes\n' >"$work/no-logs/notes.sql"
expect 1 "translate of a folder without a log" -- "$front" translate --log-dir="$work/no-logs" "$work/none.sql"
grep -qF "\"$work/no-logs\" holds no transaction log to read" "$work/err" || fail "translate --log-dir: no log not said"
[ -e "$work/none.sql" ] && fail "a failed translation of a folder left its script"

# ---- erase: what is no database file of its own is left, with its reason -----------------------

mkdir "$work/folder.db"
ln -s "$db" "$work/link.db"
while IFS='|' read -r what status name reason; do
    expect "$status" "erase of $what" -- "$front" erase "$name" --yes
    grep -qF "$reason" "$work/err" || fail "erase of $what: \"$reason\" not said: $(grep error: "$work/err")"
    [ -e "$name" ] || fail "erase of $what: it was removed"
done <<EOF
a folder|3|$work/folder.db|"$work/folder.db" is a folder, not a database file
a link to a database|1|$work/link.db|"$work/link.db" is a symbolic link to "$db"
EOF
[ -e "$db" ] && [ -e "$work/values.log" ] || fail "erase of a link: the database it leads to was erased"

# A database a live backup has open: in use, and left.
"$front" create "$work/used.db" --password-env=KXPW >/dev/null 2>&1 || fail "create $work/used.db"
in_use "$work/used.db" "$work/live" erase
expect 1 "erase of a database in use" -- "$front" erase "$work/used.db" --yes
grep -qF "The database $work/used.db is in use" "$work/err" || fail "erase in use: the reason not said: $(cat "$work/err")"
[ -e "$work/used.db" ] || fail "erase in use: the database was removed"
kill -TERM "$pid"
finished "$pid" "live backup beside erase"

# ---- Long paths: taken as the file system takes them, else refused whole with the reason ------

# 600 bytes and more in nested folders, beyond what the server's files can be named with (shorter
# than what the file system takes): refused whole with that limit, never cut, never "not found",
# nothing made. A component of 300 bytes is over what the file system takes: the system's reason.
deep="$work"
for _ in 1 2 3 4 5 6; do deep="$deep/$(printf 'd%.0s' $(seq 1 100))"; done
mkdir -p "$deep"
long="$deep/long.db"
expect 1 "create of a path of ${#long} bytes" -- "$front" create "$long" --password-env=KXPW
grep -qF "$long: the path is longer than the 511 bytes" "$work/err" || fail "create of a long path: the reason or the whole name not said: $(cat "$work/err")"
[ -e "$long" ] && fail "create of a long path: a file was made"
# There by another way: read, or refused for its length.
cp "$db" "$long"
expect 1 "info of a path of ${#long} bytes" -- "$front" info "$long" --password-env=KXPW
grep -qF "$long: the path is longer than the 511 bytes" "$work/err" || fail "info of a long path: the reason or the whole name not said: $(cat "$work/err")"
wide="$work/$(printf 'w%.0s' $(seq 1 300)).db"
while IFS='|' read -r what status command; do
    expect "$status" "$what" -- "$front" "$command" "$wide" --password-env=KXPW
    grep -qF "$wide: File name too long" "$work/err" || fail "$what: the reason or the whole name not said: $(cat "$work/err")"
    [ -e "$wide" ] && fail "$what: a file was made"
done <<EOF
create of a name of 300 bytes|1|create
info of a name of 300 bytes|1|info
EOF
# A path under the server's limit but longer than a line of text (over 450 bytes): the server's
# reason names it whole in every tool's report, never cut mid-name.
near="$work"
for _ in 1 2 3 4; do near="$near/$(printf 'n%.0s' $(seq 1 110))"; done
mkdir -p "$near"
missing="$near/missing.db"
while IFS='|' read -r what status command arguments; do
    # shellcheck disable=SC2086  # the arguments are words
    expect "$status" "$what of a missing database at ${#missing} bytes" -- "$front" "$command" "$missing" $arguments --password-env=KXPW
    grep -qF "database file not found: $missing" "$work/err" || fail "$what: the path not said whole: $(cat "$work/err")"
done <<EOF
backup|3|backup|$work/near-copy
unload|3|unload|$work/near-unload $work/near-unload/reload.sql
synchronization|3|sync|
validation|3|validate|
EOF
# A reload statement that names a file at such a path: the server's reason with the whole name.
"$front" create "$work/near.db" --password-env=KXPW >/dev/null 2>&1 || fail "create $work/near.db"
rows="$near/rows-to-load-from-a-file-that-is-not-there.dat"
printf "CREATE TABLE near (a INTEGER)\ngo\nLOAD TABLE near FROM '%s'\ngo\n" "$rows" >"$work/near.sql"
expect 1 "reload naming a file at ${#rows} bytes" -- "$front" reload "$work/near.db" "$work/near.sql" --password-env=KXPW
grep -qF "Cannot open the file '$rows': No such file or directory" "$work/err" || fail "reload: the path not said whole: $(cat "$work/err")"

# ---- Stops: at a question, and while a password is read from a pipe -------------------------------

# Ctrl-C typed at erase's question: nothing is erased, and the status says the run was stopped.
cp "$db" "$work/erased.db"
"$front" log-name "$work/erased.db" --log="$work/erased.log" >/dev/null 2>&1 || fail "log-name of the copy"
cp "$work/values.log" "$work/erased.log"
typed_stop "\[y/N\]" "erase stopped at its question" -- "$front" erase "$work/erased.db"
[ "$code" = 5 ] || { fail "erase stopped at its question: exit $code, expected 5"; sed 's/^/    /' "$work/tty" >&2; }
grep -q "nothing was erased" "$work/tty" || fail "erase stopped at its question: not said that nothing was erased"
if [ ! -e "$work/erased.db" ] || [ ! -e "$work/erased.log" ]; then
    fail "erase stopped at its question erased a file"
fi

# TERM while the password is read from a pipe no one writes: the command ends at once, stopped.
mkfifo "$work/password"
"$front" info "$db" --password-file="$work/password" >"$work/out" 2>"$work/err" &
pid=$!
# Once it has the pipe open (its stops are caught by then), or after 5 s.
for _ in $(seq 1 50); do
    for fd in "/proc/$pid/fd/"*; do
        [ "$(readlink "$fd")" = "$work/password" ] && break 2
    done
    sleep 0.1
done
kill -TERM "$pid"
finished "$pid" "TERM while the password is read from a pipe"
[ "$code" = 5 ] || { fail "TERM at the password pipe: exit $code, expected 5"; sed 's/^/    /' "$work/err" >&2; }
grep -q "stopped by TERM while reading" "$work/err" || fail "TERM at the password pipe: the stop not said"
# The pipe's writer still gives the password.
(printf '%s\n' "$KXPW" >"$work/password") &
expect 0 "the password from a pipe" -- "$front" info "$db" --password-file="$work/password"

[ "$failures" = 0 ] && echo "all input cases passed"
exit $((failures > 0))
