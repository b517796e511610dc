#!/usr/bin/env bash
# The front end as an administrator uses it: bad arguments refused before anything is made, every
# command on a database it created (with a name the connect string must quote), one exit status per
# meaning whatever the command, progress on and off a terminal, a stop of a live backup, and
# messages on standard error in the order of the steps (standard output empty after a failure).
#   kxfront_test.sh path/to/kxfront
set -uo pipefail
front=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect CODE DESCRIPTION -- command...: runs it (standard error into $work/err) and checks the code.
expect() {
    local code=$1 what=$2
    shift 3
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [ "$got" != "$code" ]; then
        fail "$what: exit $got, expected $code"
        sed 's/^/    /' "$work/err" >&2
    fi
    # An answer on standard output is one only when the command succeeded.
    if [ "$got" != 0 ] && [ -s "$work/out" ]; then
        fail "$what: failed with \"$(head -c 200 "$work/out")\" on standard output"
    fi
}

# cases: runs each line "description|exit code|arguments" of its input.
cases() {
    while IFS='|' read -r what code args; do
        eval "set -- $args"
        expect "$code" "$what" -- "$front" "$@"
    done
}

export KXPW='pass word;1'
db="$work/a b;c'd.db"

# Usage errors: 64, nothing created, the reason said.
while IFS='|' read -r what args; do
    eval "set -- $args"
    expect 64 "$what" -- "$front" "$@"
    grep -q "kxfront: " "$work/err" || fail "$what: no reason given"
done <<EOF
no command|
unknown command|frobnicate
unknown option|create "$db" --colour=red
page size not a number|create "$db" --page-size=4k --password-env=KXPW
page size not a power of two|create "$db" --page-size=3000 --password-env=KXPW
log and no log|create "$db" --log=x.log --no-log --password-env=KXPW
key without encryption|create "$db" --key-env=KXPW --password-env=KXPW
two password sources|create "$db" --password-env=KXPW --password-file=/dev/null
option missing its value|create "$db" --page-size
switch given a value|create "$db" --no-log=yes
too many arguments|create "$db" other.db
no database named|info --password-env=KXPW
file and connect string|info "$db" --connect=DBF=x
password beside a connect string|validate --connect=DBF=x --password-env=KXPW
unknown validation type|validate "$db" --type=thorough --password-env=KXPW
unknown backup mode|backup "$db" "$work/copy" --mode=fast --password-env=KXPW
live mode without the log's name|backup "$db" "$work/copy" --mode=live --password-env=KXPW
backup without a directory|backup --connect=DBF=x
checkpoint outside server mode|backup "$db" "$work/copy" --checkpoint-log=copy --password-env=KXPW
agent that only sends and only receives|agent "$db" --send-only --receive-only --password-env=KXPW
sync with a switch it does not know|sync -c DBF=x -zz
sync with two log directories|sync -n pub logs1 logs2
sync switch missing its value|sync -n pub -c
sync naming no database|sync --publication=pub --password-env=KXPW
sync of two kinds at once|sync "$db" --download-only --ping --password-env=KXPW
sync verbosity that would show a password|sync "$db" --verbosity=HIGH,VZ_PASSWORD --password-env=KXPW
sync verbosity word it does not know|sync "$db" --verbosity=BASIC,LOUD --password-env=KXPW
sync with two server password sources|sync "$db" --server-password-env=A --server-password-file=B --password-env=KXPW
agent every and once|agent "$db" --once --every=5 --password-env=KXPW
agent every not a number|agent "$db" --every=soon --password-env=KXPW
log name with nothing to change|log-name "$db"
log name shown and changed at once|log-name "$db" --show --log=x.log
log name and no log|log-name "$db" --log=x.log --no-log
transfer naming a database and a log file|transfer "$db" "$work/t.txt" --log=x.log
transfer of no log|transfer "$work/t.txt"
truncation in an unknown mode|truncate-log "$db" --mode=fast --password-env=KXPW
reload with two key sources|reload "$db" "$work/s.sql" --password-env=KXPW --data-key-env=A --data-key-file=B
EOF
left=$(ls -A "$work" | grep -v '^out$\|^err$')
[ -z "$left" ] || fail "a usage error left files: $left"

# Help is no command: it creates nothing and exits 0.
for args in "--help" "create --help" "backup --help"; do
    # shellcheck disable=SC2086
    expect 0 "help: $args" -- "$front" $args
    grep -q "^Usage: kxfront" "$work/out" || fail "help: $args: no usage text"
done
[ -z "$(ls -A "$work" | grep -v '^out$\|^err$')" ] || fail "help created files"

# The synchronization client: its own switches, parsed by the library; secrets never echoed.
expect 0 "sync lists its switches" -- "$front" sync -l
expect 1 "sync (the client's switches) of no database" -- "$front" sync -c "uid=dba;pwd=$KXPW" -vo -mp hush -n pub
grep -q "hush\|pass word" "$work/err" "$work/out" && fail "sync showed a secret"
grep -q "Argument 5: \*\*\*" "$work/err" || fail "sync: the echo of its arguments is missing"

# No password source and no terminal: said, nothing created.
expect 65 "no password" -- setsid "$front" create "$db" </dev/null
[ -e "$db" ] && fail "create without a password made the file"
grep -q "no terminal" "$work/err" || fail "no password: reason not said"

# Every command on a database whose name holds a blank, a ";" and an apostrophe.
expect 0 "create" -- "$front" create "$db" --password-env=KXPW
[ -f "$db" ] && [ -f "$work/a b;c'd.log" ] || fail "create: the database or its log is missing"
expect 1 "create over an existing file" -- "$front" create "$db" --password-env=KXPW
expect 0 "created-version" -- "$front" created-version "$db"
[ "$(cat "$work/out")" = 17 ] || fail "created-version: printed \"$(cat "$work/out")\""
printf '%s\n' "$KXPW" >"$work/pw"
printf 'not the password\n' >"$work/wrong"
conn="UID=DBA;PWD='pass word;1';DBF='$(printf '%s' "$db" | sed "s/'/''/g")'"
cases <<EOF
information|0|info "$db" --password-env=KXPW --page-usage
information from a password file|0|info "$db" --password-file="$work/pw"
information by connect string|0|info --connect="$conn"
wrong password|4|info "$db" --password-file="$work/wrong"
empty password file|65|info "$db" --password-file=/dev/null
validation|0|validate "$db" --password-env=KXPW
validation of one table|0|validate "$db" --password-env=KXPW --type=normal --table=SYS.SYSUSER
backup, client side|0|backup "$db" "$work/copy" --password-env=KXPW --yes
backup, pages read one at a time|0|backup "$db" "$work/copy" --password-env=KXPW --yes --block-pages=1
backup, database only|0|backup "$db" "$work/copy2" --password-env=KXPW --yes --only=database
backup, server side|0|backup --connect="$conn" "$work/copy3" --mode=server --yes
collation|0|collation "$db" "$work/collation.txt" --password-env=KXPW --yes
upgrade|0|upgrade "$db" --password-env=KXPW
erase the copy|0|erase "$work/copy/a b;c'd.db" --yes
EOF
[ -e "$work/copy/a b;c'd.db" ] && fail "erase left the copy"
# A relative DIRECTORY is taken from the current folder in server mode too, not from the database's.
mkdir "$work/here"
(cd "$work/here" && "$front" backup "../a b;c'd.db" server-copy --mode=server --password-env=KXPW --yes \
    >"$work/out" 2>"$work/err") || fail "backup, server side into a relative folder: $(tail -2 "$work/err")"
[ -f "$work/here/server-copy/a b;c'd.db" ] || fail "backup, server side: the relative folder not taken from here"
[ -s "$work/collation.txt" ] || fail "collation: no file written"

# An encrypted database: its key from a variable, needed to connect and to erase.
export KXKEY="key; with 'quotes'"
enc="$work/secret.db"
cases <<EOF
encrypted: create|0|create "$enc" --encrypt --key-env=KXKEY --password-env=KXPW
encrypted: information with the key|0|info "$enc" --password-env=KXPW --key-env=KXKEY
encrypted: validation without the key|4|validate "$enc" --password-env=KXPW
encrypted: erase with the key|0|erase "$enc" --key-env=KXKEY --yes
EOF
[ -e "$enc" ] && fail "encrypted: erase left the database"

# Messages in order with their steps: the header first, the library's words after it.
expect 0 "order" -- "$front" validate "$db" --password-env=KXPW
[ "$(head -1 "$work/err")" = "== validate" ] || fail "order: the step's header is not first"
tail -1 "$work/err" | grep -q "^== done" || fail "order: the end is not last"

# A live backup follows the log until Ctrl-C: the stop sets the cancel byte, the result is 5.
"$front" backup "$db" "$work/live" --password-env=KXPW --mode=live --live-log=follow.log --yes \
    >"$work/live.out" 2>"$work/live.err" &
pid=$!
for _ in $(seq 1 300); do
    grep -q "^== live backup" "$work/live.err" 2>/dev/null && [ -e "$work/live/follow.log" ] && break
    sleep 0.1
done
sleep 0.3
kill -INT "$pid"
for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "live backup: Ctrl-C did not stop it"
fi
wait "$pid"
code=$?
[ "$code" = 5 ] || { fail "live backup: exit $code, expected 5"; sed 's/^/    /' "$work/live.err" >&2; }
grep -q "stopped" "$work/live.err" || fail "live backup: the stop was not said"

# The main job, as scripts/demo runs it.
mkdir "$work/demo"
expect 0 "main job" -- "$front" demo "$work/demo" --password-env=KXPW
grep -q "^== done" "$work/err" || fail "main job: not done"

# Paths longer than any fixed buffer of old: the offline commands on a copy deep down.
deep="$work"
while [ ${#deep} -lt 1500 ]; do deep="$deep/a-rather-long-folder-name-for-a-deep-path"; done
mkdir -p "$deep"
cp "$db" "$deep/copy.db"
expect 0 "created-version, deep path" -- "$front" created-version "$deep/copy.db"
[ "$(cat "$work/out")" = 17 ] || fail "created-version, deep path: printed \"$(cat "$work/out")\""
expect 0 "erase, deep path" -- "$front" erase "$deep/copy.db" --yes
[ -e "$deep/copy.db" ] && fail "erase, deep path: the copy is still there"

# Every exit status keeps its meaning across commands: a refused login, a file that is no
# database, damage, a plain failure, a refusal before anything is done.
cp "$db" "$work/damaged.db"
head -c 300 /dev/zero | tr '\0' '\377' |
    dd of="$work/damaged.db" bs=1 seek=$((4096 * 6 + 100)) conv=notrunc status=none
printf 'CREATE TABLE t (id INTEGER PRIMARY KEY)\ngo\n' >"$work/t.sql"
cases <<EOF
wrong password: information|4|info "$db" --password-file="$work/wrong"
wrong password: validation|4|validate "$db" --password-file="$work/wrong"
wrong password: backup|4|backup "$db" "$work/wp" --password-file="$work/wrong" --yes
wrong password: unload|4|unload "$db" "$work/wp" "$work/wp.sql" --password-file="$work/wrong"
wrong password: reload|4|reload "$db" "$work/t.sql" --password-file="$work/wrong"
wrong password: agent|4|agent "$db" --once --password-file="$work/wrong"
wrong password: log truncation|4|truncate-log "$db" --password-file="$work/wrong"
wrong password: collations|4|collations "$db" --password-file="$work/wrong"
wrong user|4|info "$db" --user=nobody --password-env=KXPW
no database there: information|3|info "$work/none.db" --password-env=KXPW
no database there: created version|3|created-version "$work/none.db"
not a database: validation|3|validate "$work/pw" --password-env=KXPW
not a database: created version|3|created-version "$work/pw"
not a database: log names|3|log-info "$work/pw"
not a database: header|3|file-info "$work/pw"
not a database: translation|3|translate "$work/pw" "$work/pw.sql"
not a database: log transfer|3|transfer --log="$work/pw" "$work/pw.txt"
damaged: validation|2|validate "$work/damaged.db" --password-env=KXPW
failed: create over an existing file|1|create "$db" --password-env=KXPW
failed: a statement the server refuses|1|reload "$db" "$work/pw" --password-env=KXPW
EOF
expect 64 "erase without a terminal or --yes" -- setsid "$front" erase "$work/damaged.db" </dev/null
[ -e "$work/damaged.db" ] || fail "erase without a terminal erased the file"
grep -q -- "--yes" "$work/err" || fail "erase without a terminal: --yes not named"
rm -f "$work/damaged.db" "$work/damaged.db-def"

# "--" ends the options: a file whose name starts with "-", before and after the command.
(cd "$work" && cp "$db" ./-dash.db && "$front" created-version -- -dash.db >"$work/out" 2>"$work/err") ||
    fail "-- before a file named -dash.db"
[ "$(cat "$work/out")" = 17 ] || fail "--: printed \"$(cat "$work/out")\""
(cd "$work" && "$front" --quiet -- erase --yes -- -dash.db >/dev/null 2>&1) || fail "erase -- -dash.db"
[ -e "$work/-dash.db" ] && fail "erase -- -dash.db left the file"

# The tools of the logs, on a database of their own: names read and changed offline, the header,
# truncation, log transfer.
ldb="$work/logs.db"
log="$work/logs.log"
"$front" create "$ldb" --password-env=KXPW >/dev/null 2>&1 || fail "create $ldb"
expect 0 "log names" -- "$front" log-info "$ldb"
grep -qxF "log: $log" "$work/out" || fail "log-info: no log line for $log in \"$(cat "$work/out")\""
expect 0 "header of the log" -- "$front" file-info "$log"
grep -qx "kind: transaction log" "$work/out" || fail "file-info: the log not told as one"
expect 0 "header of the database" -- "$front" file-info "$ldb"
grep -qx "kind: database" "$work/out" || fail "file-info: the database not told as one"
expect 0 "log names shown" -- "$front" log-name "$ldb" --show
expect 0 "log renamed" -- "$front" log-name "$ldb" --log="$work/renamed.log"
"$front" log-info "$ldb" 2>/dev/null | grep -qxF "log: $work/renamed.log" || fail "log-name: the new name not kept"
expect 0 "log name back" -- "$front" log-name "$ldb" --log="$log"
cases <<EOF
log truncation|0|truncate-log "$ldb" --password-env=KXPW
collations|0|collations "$ldb" --password-env=KXPW
log transfer of a log file|0|transfer --log="$log" "$work/transfer.txt"
log transfer over an existing output|64|transfer --log="$log" "$work/transfer.txt"
log transfer of the running database|0|transfer "$ldb" "$work/transfer.txt" --password-env=KXPW --yes
EOF
[ -f "$work/transfer.txt" ] || fail "transfer: no output"
ls "$work"/*.part >/dev/null 2>&1 && fail "transfer left a .part file"
"$front" collations "$ldb" --password-env=KXPW 2>/dev/null | grep -q $'\t' || fail "collations: no label and name"
mkdir "$work/dumps"
expect 0 "message dump of an empty link" -- "$front" msg-dump "$work/no-messages" --into="$work/dumps"

# Reload runs a script as unload writes it; an encrypted unload's script takes its key, whose
# quotes and backslashes stay text; names come back in the terminal's set.
cat >"$work/cities.sql" <<'EOF'
CREATE TABLE "Städte" (id INTEGER PRIMARY KEY, name VARCHAR(20))
go
-- two rows
INSERT INTO "Städte" VALUES (1, 'Zürich'), (2, 'it''s')
go
EOF
expect 0 "reload of a script of one's own" -- "$front" reload "$db" "$work/cities.sql" --password-env=KXPW
export KXDATAKEY="key 'with' \\ {encryption_key} quotes"
expect 0 "encrypted unload" -- env LANG=C.UTF-8 "$front" unload "$db" "$work/ünl" "$work/ünl.sql" \
    --password-env=KXPW --data-key-env=KXDATAKEY --yes
grep -q "Städte" "$work/err" || fail "unload: the table's name garbled in \"$(grep Unloading "$work/err")\""
grep -q "ünl/" "$work/err" || fail "unload: the folder's name garbled"
grep -q "^PARAMETERS encryption_key;" "$work/ünl.sql" || fail "unload: no PARAMETERS line"
cat "$work/ünl"/*.dat | grep -q "Zürich" && fail "unload: a data file is not encrypted"
"$front" create "$work/copy.db" --password-env=KXPW >/dev/null 2>&1
cases <<EOF
reload without the data key|64|reload "$work/copy.db" "$work/ünl.sql" --password-env=KXPW
reload with a wrong data key|1|reload "$work/copy.db" "$work/ünl.sql" --password-env=KXPW --data-key-env=KXPW
EOF
"$front" erase "$work/copy.db" --yes >/dev/null 2>&1
"$front" create "$work/copy.db" --password-env=KXPW >/dev/null 2>&1
expect 0 "reload of the encrypted unload" -- "$front" reload "$work/copy.db" "$work/ünl.sql" --password-env=KXPW \
    --data-key-env=KXDATAKEY
"$front" unload "$work/copy.db" "$work/back" "$work/back.sql" --password-env=KXPW --yes --quiet >/dev/null 2>&1
cat "$work/back"/*.dat 2>/dev/null | grep -q "'2','it''s'" || fail "reload: the rows did not come back"
printf "PARAMETERS encryption_key;\nSELECT 1 FROM dummy WHERE 'x' = '{encryption_key}' OR 1 = {encryption_key}\ngo\n" \
    >"$work/param.sql"
expect 1 "a parameter outside a quoted text" -- "$front" reload "$work/copy.db" "$work/param.sql" \
    --password-env=KXPW --data-key-env=KXDATAKEY
grep -q "outside a quoted text" "$work/err" || fail "parameter outside quotes: reason not said"
printf "PARAMETERS encryption_key;\nSELECT 1 FROM dummy WHERE 'x' = 'a\\\\{encryption_key}'\ngo\n" >"$work/param.sql"
expect 1 "a parameter after an escape character" -- "$front" reload "$work/copy.db" "$work/param.sql" \
    --password-env=KXPW --data-key-env=KXDATAKEY
grep -q "after an escape character" "$work/err" || fail "parameter after an escape: reason not said"
"$front" erase "$work/copy.db" --yes >/dev/null 2>&1

# Past the file-size limit a write fails as any other does (not the end of the process by the limit's
# signal): the failure said, an earlier output left as it was, no temporary beside it, and a translation
# asked to keep its partial script keeps it.
fdb="$work/limit.db"
"$front" create "$fdb" --password-env=KXPW >/dev/null 2>&1 || fail "create $fdb"
{
    printf 'CREATE TABLE wide (id INTEGER PRIMARY KEY, v VARCHAR(200))\ngo\n'
    for i in $(seq 1 300); do printf "INSERT INTO wide VALUES (%d, '%0150d')\ngo\n" "$i" "$i"; done
} >"$work/wide.sql"
expect 0 "rows for the limit" -- "$front" reload "$fdb" "$work/wide.sql" --password-env=KXPW --quiet
echo "earlier script" >"$work/limit.sql"
expect 1 "translation past the file-size limit" -- bash -c 'ulimit -f 40; exec "$@"' limit "$front" translate \
    "$work/limit.log" "$work/limit.sql" --keep --yes --quiet
grep -q "limit.sql" "$work/err" || fail "file-size limit: the failed write not said"
[ "$(cat "$work/limit.sql")" = "earlier script" ] || fail "file-size limit: the earlier script was replaced"
[ -s "$work/limit.sql.partial" ] || fail "file-size limit: --keep kept no partial script"
ls "$work"/limit.sql.part[0-9]* >/dev/null 2>&1 && fail "file-size limit: a temporary was left"

# Progress: one line rewritten in place on a terminal, plain lines otherwise, none with --quiet.
for i in $(seq 1 40); do printf 'INSERT INTO t VALUES (%d)\ngo\n' "$i"; done >"$work/many.sql"
printf 'DELETE FROM t\ngo\n' >"$work/empty.sql"
"$front" reload "$db" "$work/t.sql" --password-env=KXPW >/dev/null 2>&1
expect 0 "progress without a terminal" -- "$front" reload "$db" "$work/many.sql" --password-env=KXPW
grep -q $'\r' "$work/err" && fail "progress without a terminal: a carriage return"
[ "$(grep -c "statements (" "$work/err")" -ge 5 ] || fail "progress without a terminal: too few lines"
grep -q "100 percent" "$work/err" || fail "progress without a terminal: no end"
"$front" reload "$db" "$work/empty.sql" --password-env=KXPW >/dev/null 2>&1
script -qec "$(printf '%q ' "$front" reload "$db" "$work/many.sql" --password-env=KXPW)" /dev/null \
    >"$work/tty.txt" 2>&1 </dev/null
grep -q $'\r.*statements (.*percent' "$work/tty.txt" || fail "progress on a terminal: no line rewritten"
tr '\r' '\n' <"$work/tty.txt" | grep -q "statements/s" || fail "progress on a terminal: no rate"
[ "$(grep -c "statements (" "$work/tty.txt")" -le 1 ] || fail "progress on a terminal: more than one line"
"$front" reload "$db" "$work/empty.sql" --password-env=KXPW >/dev/null 2>&1
expect 0 "progress with --quiet" -- "$front" --quiet reload "$db" "$work/many.sql" --password-env=KXPW
grep -q "statements (" "$work/err" && fail "--quiet: progress shown"

# The agent without --once runs until it is stopped, also where the library ends each pass by itself
# (a remote user that sends always): the passes repeat until TERM, and the stop is a success.
adb="$work/agent.db"
"$front" create "$adb" --password-env=KXPW >/dev/null 2>&1 || fail "create $adb"
cat >"$work/agent.sql" <<EOF
CREATE TABLE places (id INTEGER PRIMARY KEY)
go
SET OPTION PUBLIC.External_remote_options = 'Off'
go
GRANT CONNECT TO hq
go
GRANT PUBLISH TO hq
go
CREATE REMOTE MESSAGE TYPE file ADDRESS 'hq'
go
SET REMOTE file OPTION "hq".directory = '$work/messages'
go
CREATE PUBLICATION pub (TABLE places)
go
GRANT CONNECT TO shop
go
GRANT REMOTE TO shop TYPE file ADDRESS 'shop'
go
CREATE SUBSCRIPTION TO pub FOR shop
go
START SUBSCRIPTION TO pub FOR shop
go
EOF
expect 0 "replication set up by reload" -- "$front" reload "$adb" "$work/agent.sql" --password-env=KXPW
"$front" agent "$adb" --password-env=KXPW --every=1 >"$work/agent.out" 2>"$work/agent.err" &
pid=$!
for _ in $(seq 1 100); do
    [ "$(grep -c "^Sending a message to shop" "$work/agent.err")" -ge 2 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null || fail "agent without --once: ended by itself"
grep -q "sends always" "$work/agent.err" || fail "agent: the repeated passes not explained"
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "agent: TERM did not stop it"
fi
wait "$pid"
code=$?
[ "$code" = 0 ] || { fail "agent stopped: exit $code, expected 0"; sed 's/^/    /' "$work/agent.err" >&2; }
# A folder the link cannot make is named with the system's reason.
sed -i "s|'$work/messages'|'$work/pw/messages'|" "$work/agent.sql"
"$front" create "$work/agent2.db" --password-env=KXPW >/dev/null 2>&1
"$front" reload "$work/agent2.db" "$work/agent.sql" --password-env=KXPW >/dev/null 2>&1
expect 1 "agent with a link that cannot start" -- "$front" agent "$work/agent2.db" --once --password-env=KXPW
grep -qF "\"$work/pw/messages/hq\": Not a directory (errno 20)" "$work/err" ||
    fail "agent: the link's folder and reason not said: $(grep -i link "$work/err")"

# Without the folders of its link libraries on the search path (run from the build folder), the
# agent names the library it cannot load, and every error line says something.
expect 1 "agent without its link library" -- env -u LD_LIBRARY_PATH "$front" agent "$adb" --once \
    --password-env=KXPW
grep -q '"libmsglnkfile17_r.so" cannot be loaded' "$work/err" || fail "agent: the library not named"
grep -q "^error: *$" "$work/err" && fail "agent: an empty error line"

erase_db() { "$front" erase "$db" --yes >/dev/null 2>&1; }
erase_db
[ -e "$db" ] && fail "erase left the database"
[ "$failures" = 0 ] && echo "all front-end cases passed"
exit $((failures > 0))
