#!/usr/bin/env bash
# No output is a file the run reads: every command that writes a file refuses an OUTPUT that is the
# database, its log, a link to either or the same file under another spelling or a hard link, and
# leaves both as they were; so does each data file of an unload, and a new log name. A pipe nobody
# reads is waited for until a stop; a dangling link's file is made where it leads; a message dump
# with a damaged message names it and leaves no dump behind. The synchronization client's own outputs follow the library's rule (a
# pipe, a device or a link written where they are, an existing file replaced only with --yes, a full
# disk a failure); so does the agent's output log. A full disk (a size limit of the run's files, set in
# a child shell) fails each output with its reason and leaves what the user had.
#   kxfront_outputs_test.sh path/to/kxfront path/to/kxsyncserver
set -uo pipefail
# shellcheck source=front_test_lib.sh
. "$(dirname "$0")/front_test_lib.sh" "$1"
syncserver=$(realpath "$2")
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
export KXPW='pass word;1' KXSYNCPW="the shop's password"

# A shop database with a synchronization subscription to a server on the loopback.
sync_server "$syncserver"
db="$work/src.db"
log="$work/src.log"
"$front" create "$db" --password-env=KXPW >/dev/null 2>&1 || fail "create $db"
cat >"$work/setup.sql" <<EOF
CREATE TABLE places (id INTEGER PRIMARY KEY, name VARCHAR(40))
go
CREATE TABLE notes (id INTEGER PRIMARY KEY, body LONG VARCHAR)
go
CREATE PUBLICATION pub (TABLE places, TABLE notes)
go
CREATE SYNCHRONIZATION USER shop TYPE tcpip ADDRESS 'host=127.0.0.1;port=$port'
go
CREATE SYNCHRONIZATION SUBSCRIPTION TO pub FOR shop
go
INSERT INTO places VALUES (1, 'one')
go
EOF
"$front" reload "$db" "$work/setup.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $db"
sync_args=("$db" --publication=pub --password-env=KXPW --server-password-env=KXSYNCPW)
# The first synchronization sets the database's synchronization state up: the cases below compare
# the files from then on.
"$front" sync "${sync_args[@]}" >/dev/null 2>&1 || fail "the first synchronization"

# ---- An output that is a file the run reads ------------------------------------------------------

# Other names of the database and its log: links, spellings through a folder, a hard link.
mkdir "$work/sub"
ln -s src.db "$work/db-link"
ln -s "$log" "$work/log-link"
ln "$log" "$work/log-hard"
commands() {
    cat <<EOF
collation|collation "$db" @ --password-env=KXPW --yes
translation|translate "$log" @ --yes
log transfer|transfer --log="$log" @ --yes
log transfer of the running database|transfer "$db" @ --password-env=KXPW --yes
unload script|unload "$db" "$work/rows" @ --password-env=KXPW --yes
agent's output log|agent "$db" --once --output-log=@ --password-env=KXPW
agent's out-of-band file|agent "$db" --once --oob-file=@ --password-env=KXPW
upload copy|sync ${sync_args[*]@Q} --upload-copy=@ --yes
download file|sync ${sync_args[*]@Q} --create-download-file=@ --yes
EOF
}
while IFS='|' read -r what args; do
    for out in "$db" "$log" "$work/db-link" "$work/log-link" "$work/sub/../src.db" "$work/./src.log" \
        "$work/log-hard"; do
        before=$(cksum <"$db")/$(cksum <"$log")
        eval "set -- ${args//@/\"\$out\"}"
        (cd "$work" && "$front" "$@" >/dev/null 2>"$work/err" </dev/null)
        code=$?
        [ "$code" = 1 ] || { fail "$what into $out: exit $code, expected 1"; sed 's/^/    /' "$work/err" >&2; }
        grep -q "a file this run reads" "$work/err" || fail "$what into $out: the refusal not said"
        [ "$before" = "$(cksum <"$db")/$(cksum <"$log")" ] || fail "$what into $out: the database or its log changed"
        [ -L "$work/db-link" ] && [ -L "$work/log-link" ] || fail "$what into $out: a link was replaced"
    done
done < <(commands)
# The data folder of an unload may not be the database either; a backup may not copy over it.
before=$(cksum <"$db")/$(cksum <"$log")
while IFS='|' read -r what args; do
    eval "set -- $args"
    "$front" "$@" >/dev/null 2>"$work/err" </dev/null && fail "$what: it succeeded"
    [ "$before" = "$(cksum <"$db")/$(cksum <"$log")" ] || fail "$what: the database or its log changed"
done <<EOF
unload into the database as the data folder|unload "$db" "$db" "$work/u.sql" --password-env=KXPW --yes
backup into the database's own folder|backup "$db" "$work" --password-env=KXPW --yes
server-side backup into the database's own folder|backup "$db" "$work/sub/.." --mode=server --password-env=KXPW --yes
a new log name that is the database|log-name "$db" --log="$work/db-link"
EOF
# A new log name is one this database's log can have: never another database, its own side file, a
# folder; a mirror is refused where the header keeps the log's name (no room for a mirror's). Each is
# said and ends 1; the database stays as it was.
"$front" create "$work/other.db" --password-env=KXPW >/dev/null 2>&1 || fail "create $work/other.db"
while IFS='|' read -r what said args; do
    eval "set -- $args"
    "$front" "$@" >/dev/null 2>"$work/err" </dev/null
    code=$?
    [ "$code" = 1 ] || { fail "$what: exit $code, expected 1"; sed 's/^/    /' "$work/err" >&2; }
    grep -q "$said" "$work/err" || { fail "$what: not said"; sed 's/^/    /' "$work/err" >&2; }
    [ "$before" = "$(cksum <"$db")/$(cksum <"$log")" ] || fail "$what: the database or its log changed"
done <<EOF
a new log name that is another database|is no transaction log of this database|log-name "$db" --log="$work/other.db"
a new log name that is the database's side file|a file this run reads|log-name "$db" --log="$db-def"
a new log name that is a folder|is no transaction log of this database|log-name "$db" --log="$work/sub"
a mirror where the header keeps the log's name|no room|log-name "$db" --mirror="$work/src.mlg"
EOF
# A database named like the data file of its own table, unloaded into its own folder: the data file
# is judged before any row, the database is left as it was. The table's id, hence its data file's
# name, comes from a first unload of a database made the same way.
mkdir "$work/ids"
printf 'CREATE TABLE t (id INTEGER PRIMARY KEY)\ngo\nINSERT INTO t VALUES (1)\ngo\n' >"$work/ids/t.sql"
"$front" create "$work/ids/probe.db" --password-env=KXPW >/dev/null 2>&1 &&
    "$front" reload "$work/ids/probe.db" "$work/ids/t.sql" --password-env=KXPW >/dev/null 2>&1 &&
    "$front" unload "$work/ids/probe.db" "$work/ids/dat" "$work/ids/probe.sql" --password-env=KXPW \
        >/dev/null 2>&1 || fail "the unload that names the data file"
named=$(ls "$work/ids/dat")
named_db="$work/ids/$named"
"$front" create "$named_db" --password-env=KXPW >/dev/null 2>&1 &&
    "$front" reload "$named_db" "$work/ids/t.sql" --password-env=KXPW >/dev/null 2>&1 || fail "create $named_db"
before_named=$(cksum <"$named_db")
(cd "$work/ids" && "$front" unload "$named" . s.sql --password-env=KXPW --yes >/dev/null 2>"$work/err" </dev/null)
code=$?
[ "$code" = 1 ] || { fail "unload of $named into its own folder: exit $code, expected 1"; sed 's/^/    /' "$work/err" >&2; }
grep -q "\./$named.*a file this run reads" "$work/err" || fail "unload of $named into its own folder: the refusal not said"
[ "$before_named" = "$(cksum <"$named_db")" ] || fail "unload of $named into its own folder: the database changed"
[ ! -e "$work/ids/s.sql" ] || fail "unload of $named into its own folder: a script was left"

# ---- The synchronization client's outputs ------------------------------------------------------------

# A link: the file it leads to takes the copy, the link stays.
echo before >"$work/linked"
ln -s linked "$work/copy-link"
"$front" sync "${sync_args[@]}" --upload-copy="$work/copy-link" --yes >/dev/null 2>"$work/err" ||
    fail "upload copy through a link: $(tail -2 "$work/err")"
[ -L "$work/copy-link" ] || fail "upload copy through a link: the link was replaced"
[ -s "$work/linked" ] && ! grep -qx before "$work/linked" || fail "upload copy through a link: its file not written"
# A pipe: its reader gets the copy as it is sent, and the pipe stays a pipe.
mkfifo "$work/pipe"
timeout 60 cat "$work/pipe" >"$work/read" &
reader=$!
timeout 60 "$front" sync "${sync_args[@]}" --upload-copy="$work/pipe" >/dev/null 2>"$work/err" ||
    fail "upload copy into a pipe: $(tail -2 "$work/err")"
wait "$reader"
[ -p "$work/pipe" ] || fail "upload copy into a pipe: the pipe was replaced"
[ -s "$work/read" ] || fail "upload copy into a pipe: the reader got nothing"
# An existing file without --yes: refused, kept.
echo earlier >"$work/copy"
for option in --upload-copy --create-download-file; do
    "$front" sync "${sync_args[@]}" "$option=$work/copy" >/dev/null 2>"$work/err"
    code=$?
    [ "$code" = 64 ] || fail "sync $option onto an existing file without --yes: exit $code, expected 64"
    grep -qx earlier "$work/copy" || fail "sync $option onto an existing file without --yes: it was replaced"
done
# A full device: the run fails and says why.
if [ -w /dev/full ]; then
    "$front" sync "${sync_args[@]}" --upload-copy=/dev/full >/dev/null 2>"$work/err"
    code=$?
    [ "$code" = 1 ] || { fail "upload copy into a full device: exit $code, expected 1"; sed 's/^/    /' "$work/err" >&2; }
    grep -q "could not be written whole" "$work/err" || fail "upload copy into a full device: not said"
fi

# ---- The agent's output log ----------------------------------------------------------------------------

# A database whose pass of the agent succeeds: one remote user over the file link.
adb="$work/agent.db"
"$front" create "$adb" --password-env=KXPW >/dev/null 2>&1 || fail "create $adb"
cat >"$work/agent.sql" <<EOF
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
GRANT CONNECT TO shop
go
GRANT REMOTE TO shop TYPE file ADDRESS 'shop'
go
EOF
mkdir "$work/messages"
"$front" reload "$adb" "$work/agent.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $adb"
echo "earlier line" >"$work/agent-linked"
ln -s agent-linked "$work/agent-link"
"$front" agent "$adb" --once --output-log="$work/agent-link" --password-env=KXPW >/dev/null 2>"$work/err" ||
    fail "agent's output log through a link: $(tail -2 "$work/err")"
[ -L "$work/agent-link" ] || fail "agent's output log through a link: the link was replaced"
[ "$(wc -l <"$work/agent-linked")" -gt 1 ] && grep -q "earlier line" "$work/agent-linked" ||
    fail "agent's output log through a link: not appended to the file it leads to"
if [ -w /dev/full ]; then
    "$front" agent "$adb" --once --output-log=/dev/full --password-env=KXPW >/dev/null 2>"$work/err"
    code=$?
    [ "$code" = 1 ] || fail "agent's output log on a full device: exit $code, expected 1"
    grep -q "could not be written whole" "$work/err" || fail "agent's output log on a full device: not said"
    # An agent that runs until it is stopped says the lost line at once, and its stop then ends it as
    # interrupted, never as a success.
    background "could not be written whole" -- "$front" agent "$adb" --every=1 --output-log=/dev/full \
        --password-env=KXPW
    kill -TERM "$pid"
    wait "$pid"
    code=$?
    [ "$code" = 5 ] || fail "a stopped agent whose output log lost lines: exit $code, expected 5"
fi

# ---- A message dump of a link with a damaged message ------------------------------------------

# The damaged message is named and no dump is left: a partial dump would stand in the way of the next
# run. Once it is taken away, the next run dumps the others.
mkdir "$work/inbox" "$work/dumps"
cp "$work/messages/shop/"* "$work/inbox/" || fail "the agent sent no message to dump"
good=$(ls "$work/inbox" | wc -l)
printf 'damaged' >"$work/inbox/zz-damaged"
"$front" msg-dump "$work/inbox" --into="$work/dumps" >"$work/err" 2>&1 </dev/null
code=$?
[ "$code" = 1 ] || { fail "a dump of a damaged message: exit $code, expected 1"; sed 's/^/    /' "$work/err" >&2; }
grep -q "$work/inbox/zz-damaged" "$work/err" || fail "a dump of a damaged message: the message not named"
[ -z "$(ls "$work/dumps")" ] || fail "a dump of a damaged message: dumps were left: $(ls "$work/dumps")"
rm "$work/inbox/zz-damaged"
"$front" msg-dump "$work/inbox" --into="$work/dumps" >"$work/err" 2>&1 </dev/null ||
    fail "the dump once the damaged message is gone: $(tail -2 "$work/err")"
[ "$(ls "$work/dumps" | wc -l)" = "$good" ] || fail "the dump once the damaged message is gone: not every message dumped"

# ---- Outputs that wait for a pipe's reader ------------------------------------------------------

# A pipe nobody reads: the wait is said, and a stop (Ctrl-C, TERM) ends it as a stopped run (5); the
# pipe stays a pipe and nothing else is left.
rm -f "$work/pipe"
mkfifo "$work/pipe"
while IFS='|' read -r what signal args; do
    eval "set -- $args"
    background "a reader of the pipe" -- "$front" "$@"
    grep -q "a reader of the pipe" "$work/err" || fail "$what into a pipe nobody reads: the wait not said"
    kill -"$signal" "$pid"
    finished "$pid" "$what into a pipe nobody reads"
    [ "$code" = 5 ] || { fail "$what into a pipe nobody reads, stopped by $signal: exit $code, expected 5"; sed 's/^/    /' "$work/err" >&2; }
    [ -p "$work/pipe" ] || fail "$what into a pipe nobody reads: the pipe was replaced"
done <<EOF
translation|INT|translate "$log" "$work/pipe" --yes
unload script|TERM|unload "$db" "$work/rows-waiting" "$work/pipe" --password-env=KXPW --yes
collation|INT|collation "$db" "$work/pipe" --password-env=KXPW --yes
log transfer|TERM|transfer --log="$log" "$work/pipe" --yes
agent's output log|INT|agent "$adb" --once --output-log="$work/pipe" --password-env=KXPW
upload copy|TERM|sync ${sync_args[*]@Q} --upload-copy="$work/pipe" --yes
download file|INT|sync ${sync_args[*]@Q} --create-download-file="$work/pipe" --yes
EOF

# ---- A dangling link ------------------------------------------------------------------------------

# The file a link names is made where it leads, the link kept; a link into a folder that is not there
# is refused and makes nothing.
mkdir "$work/made"
ln -s made/script.sql "$work/dangling"
"$front" translate "$log" "$work/dangling" --yes >/dev/null 2>"$work/err" ||
    fail "translation through a dangling link: $(tail -2 "$work/err")"
[ -L "$work/dangling" ] || fail "translation through a dangling link: the link was replaced"
grep -q "places" "$work/made/script.sql" 2>/dev/null || fail "translation through a dangling link: its file not made"
ln -s missing/script.sql "$work/dangling-nowhere"
"$front" translate "$log" "$work/dangling-nowhere" --yes >/dev/null 2>"$work/err" &&
    fail "translation through a link into a missing folder: it succeeded"
[ ! -e "$work/missing" ] || fail "translation through a link into a missing folder: the folder was made"

# ---- A translation into a pipe is written as it goes -----------------------------------------------

# Nothing is staged in the temporary folder: one that cannot be written to changes nothing.
rm -f "$work/pipe" "$work/read"
mkfifo "$work/pipe"
timeout 60 cat "$work/pipe" >"$work/read" &
reader=$!
TMPDIR="$work/no-such-folder" timeout 60 "$front" translate "$log" "$work/pipe" --yes >/dev/null 2>"$work/err" ||
    fail "translation into a pipe: $(tail -2 "$work/err")"
wait "$reader"
grep -q "places" "$work/read" || fail "translation into a pipe: the reader did not get the script"

# ---- The front end's own temporary ----------------------------------------------------------------------

# A log transfer is written under a name of its own beside OUTPUT: a file of the user's named like
# OUTPUT.part stays as it was, whether the transfer ends well or fails.
echo mine >"$work/commands.txt.part"
"$front" transfer --log="$log" "$work/commands.txt" --yes >/dev/null 2>"$work/err" ||
    fail "log transfer: $(tail -2 "$work/err")"
"$front" transfer --log="$work/no-such.log" "$work/commands.txt" --yes >/dev/null 2>&1 &&
    fail "log transfer of a log that is not there: it succeeded"
grep -qx mine "$work/commands.txt.part" || fail "log transfer: a file of the user's beside the output changed"
! ls "$work" | grep -q '^commands\.txt\.part\.' || fail "log transfer: its temporary was left"
rm "$work/commands.txt.part"

# ---- A download file into a pipe -------------------------------------------------------------------

# Its reader gets the download file as it is received (it starts with the file's magic); the pipe
# stays a pipe.
rm -f "$work/pipe" "$work/read"
mkfifo "$work/pipe"
timeout 60 cat "$work/pipe" >"$work/read" &
reader=$!
timeout 60 "$front" sync "${sync_args[@]}" --create-download-file="$work/pipe" >/dev/null 2>"$work/err" ||
    fail "download file into a pipe: $(tail -2 "$work/err")"
wait "$reader"
[ -p "$work/pipe" ] || fail "download file into a pipe: the pipe was replaced"
[ "$(head -c 4 "$work/read" | od -An -tx1 | tr -d ' \n')" = a5dc0aba ] ||
    fail "download file into a pipe: the reader did not get a download file"

# ---- A download file that cannot be made or read ----------------------------------------------------

# Says the file's name and the system's reason: a folder that is read-only (a bind mount in a mount
# namespace of one's own, left out where there is none), a file to apply that is not there.
mkdir "$work/ro"
read_only() {
    # shellcheck disable=SC2016  # expanded by the inner shell
    unshare -rm sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' "$work/ro" "$@"
}
download_cases() {
    if read_only true 2>/dev/null; then
        echo "a download file in a read-only folder|1|\"$work/ro/download\".*Read-only file system|read_only \"\$front\" sync ${sync_args[*]@Q} --create-download-file=\"$work/ro/download\""
    else
        echo "note: no mount namespace here: a download file in a read-only folder not tried" >&2
    fi
    echo "a download file to apply that is not there|1|\"$work/missing\" does not exist|\"\$front\" sync \"$db\" --password-env=KXPW --apply-download-file=\"$work/missing\""
}
while IFS='|' read -r what expected said args; do
    eval "set -- $args"
    "$@" >/dev/null 2>"$work/err" </dev/null
    code=$?
    [ "$code" = "$expected" ] || fail "$what: exit $code, expected $expected"
    grep -q "$said" "$work/err" || { fail "$what: the name and the reason not said"; sed 's/^/    /' "$work/err" >&2; }
    [ ! -e "$work/ro/download" ] || fail "$what: a file was left"
done < <(download_cases)

# ---- A full disk -----------------------------------------------------------------------------------------

# The run's files may not grow past a limit (ulimit -f, KiB, in a child shell; the front end takes the
# write's EFBIG, not the signal): above what the database and its live log need, below what the output
# needs. Two notes of 120 kB at the shop, two more at the server; a backup renames the log that holds
# the shop's, so the live log the runs append to stays small and the upload is read from the old one
# (the other names of the log made above go first: a scan would meet the old log twice). The library
# says the reason by its own table of the system's errors, the front end by the C library's: the
# same words.
limit=200
note() { head -c 120000 /dev/zero | tr '\0' "$1"; }
rm -f "$work/log-hard" "$work/log-link" "$work/db-link"
{
    printf "INSERT INTO notes VALUES (1, '%s')\ngo\n" "$(note a)"
    printf "INSERT INTO notes VALUES (2, '%s')\ngo\n" "$(note b)"
} >"$work/notes.sql"
"$front" reload "$db" "$work/notes.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload the notes"
"$syncserver" put "$work/server" notes 3 "$(note c)" >/dev/null 2>&1 || fail "the server's first note"
"$syncserver" put "$work/server" notes 4 "$(note d)" >/dev/null 2>&1 || fail "the server's second note"
"$front" backup "$db" "$work/copies" --rename-log --password-env=KXPW --yes >/dev/null 2>&1 ||
    fail "a backup that renames the log"
old_log=$(ls "$work"/*.log | grep -v -e '/src\.log$' -e '/agent\.log$' | head -1)
[ -n "$old_log" ] || fail "the renamed log is not beside the database"
# A file that takes the output only once it is whole keeps "earlier". The agent's output log is
# appended to: its earlier bytes stay; the limit lies a few bytes past them.
head -c $((limit * 1024 - 16)) /dev/zero | tr '\0' x >"$work/agent-full.log"
while IFS='|' read -r what output args; do
    [ "$output" = "$work/agent-full.log" ] || echo earlier >"$output"
    cp "$output" "$work/output.before"
    eval "set -- $args"
    (ulimit -f "$limit" && exec "$front" "$@") >/dev/null 2>"$work/err" </dev/null
    code=$?
    [ "$code" = 1 ] || fail "$what on a full disk: exit $code, expected 1"
    grep -q "$output.*File too large" "$work/err" && ! grep -q "system error 27" "$work/err" || {
        fail "$what on a full disk: the name or the reason not said"
        sed 's/^/    /' "$work/err" >&2
    }
    cmp -s -n $((limit * 1024 - 16)) "$output" "$work/output.before" || fail "$what on a full disk: what was there changed"
    [ "$output" = "$work/agent-full.log" ] || cmp -s "$output" "$work/output.before" ||
        fail "$what on a full disk: the earlier file changed"
    ! ls "$work" | grep -q '\.part' || fail "$what on a full disk: a temporary was left: $(ls "$work" | grep '\.part')"
done <<EOF
translation|$work/script.sql|translate "$old_log" "$work/script.sql" --yes
upload copy|$work/copy|sync ${sync_args[*]@Q} --upload-copy="$work/copy" --yes
download file|$work/download|sync ${sync_args[*]@Q} --create-download-file="$work/download" --yes
agent's output log|$work/agent-full.log|agent "$adb" --once --output-log="$work/agent-full.log" --password-env=KXPW
EOF
# Nothing the failed runs did stops the next ones: the shop's notes go up, the server's come down.
"$front" sync "${sync_args[@]}" >/dev/null 2>"$work/err" || fail "a synchronization after the full disk: $(tail -2 "$work/err")"
[ "$("$syncserver" rows "$work/server" 2>/dev/null | grep -c -e "^1,'a" -e "^2,'b")" = 2 ] || fail "the shop's notes did not reach the server"
"$front" unload "$db" "$work/after" "$work/after.sql" --password-env=KXPW --yes >/dev/null 2>&1 || fail "an unload after the full disk"
[ "$(cat "$work"/after/*.dat | grep -c -e "^'3','c" -e "^'4','d")" = 2 ] || fail "the server's notes did not reach the shop"

[ "$failures" = 0 ] && echo "all cases of outputs that are inputs passed"
exit $((failures > 0))
