#!/usr/bin/env bash
# No output is a file the run reads: every command that writes a file refuses an OUTPUT that is the
# database, its log, a link to either or the same file under another spelling or a hard link, and
# leaves both as they were. The synchronization client's own outputs follow the library's rule (a
# pipe, a device or a link written where they are, an existing file replaced only with --yes, a full
# disk a failure); so does the agent's output log.
#   kxfront_outputs_test.sh path/to/kxfront path/to/kxsyncserver
set -uo pipefail
front=$(realpath "$1")
syncserver=$(realpath "$2")
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
export KXPW='pass word;1' KXSYNCPW="the shop's password"

# A shop database with a synchronization subscription to a server on the loopback.
"$syncserver" serve "$work/server" --user=shop --password-env=KXSYNCPW 2>"$work/server.txt" &
server=$!
for _ in $(seq 1 100); do
    [ -s "$work/server/port" ] && break
    sleep 0.1
done
port=$(cat "$work/server/port" 2>/dev/null)
[ -n "$port" ] || fail "the synchronization server did not start: $(cat "$work/server.txt")"
db="$work/src.db"
log="$work/src.log"
"$front" create "$db" --password-env=KXPW >/dev/null 2>&1 || fail "create $db"
cat >"$work/setup.sql" <<EOF
CREATE TABLE places (id INTEGER PRIMARY KEY, name VARCHAR(40))
go
CREATE PUBLICATION pub (TABLE places)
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

echo "earlier line" >"$work/agent-linked"
ln -s agent-linked "$work/agent-link"
"$front" agent "$db" --once --output-log="$work/agent-link" --password-env=KXPW >/dev/null 2>"$work/err"
[ -L "$work/agent-link" ] || fail "agent's output log through a link: the link was replaced"
[ "$(wc -l <"$work/agent-linked")" -gt 1 ] && grep -q "earlier line" "$work/agent-linked" ||
    fail "agent's output log through a link: not appended to the file it leads to"
if [ -w /dev/full ]; then
    "$front" agent "$db" --once --output-log=/dev/full --password-env=KXPW >/dev/null 2>"$work/err"
    code=$?
    [ "$code" = 1 ] || fail "agent's output log on a full device: exit $code, expected 1"
    grep -q "could not be written whole" "$work/err" || fail "agent's output log on a full device: not said"
fi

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

[ "$failures" = 0 ] && echo "all cases of outputs that are inputs passed"
exit $((failures > 0))
