# shellcheck shell=bash
# What the front end's test scripts share, sourced first: the command under test, a work folder
# removed at the end, and the helpers of the checks.
#   . front_test_lib.sh path/to/kxfront
set -uo pipefail
# shellcheck disable=SC2034  # used by the scripts that source this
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

# finished PID WHAT: waits (30 s at most) for the process to end and kills it when it does not;
# its exit status goes into $code.
finished() {
    local pid=$1 what=$2
    for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "$what: it did not end when it was stopped"
    fi
    wait "$pid"
    code=$?
}

# background PATTERN -- command...: starts the command (standard output and error into $work/out and
# $work/err, its process in $pid) and waits (60 s at most) for PATTERN on its standard error.
background() {
    local pattern=$1
    shift 2
    "$@" >"$work/out" 2>"$work/err" </dev/null &
    pid=$!
    for _ in $(seq 1 600); do
        grep -q "$pattern" "$work/err" && break
        sleep 0.1
    done
}

# in_use DB FOLDER WHAT: a live backup of DB into FOLDER keeps the database in use (its process in
# $pid) until it is stopped; waits (30 s at most) for it to start.
in_use() {
    "$front" backup "$1" "$2" --password-env=KXPW --mode=live --live-log=follow.log --yes >/dev/null 2>"$2.err" &
    pid=$!
    for _ in $(seq 1 300); do
        [ -s "$2/follow.log" ] && break
        sleep 0.1
    done
    [ -s "$2/follow.log" ] || fail "the live backup beside $3 did not start"
}

# typed PATTERN KEYS WHAT -- command...: runs the command on a terminal of its own (its output in
# $work/tty) and types KEYS there once PATTERN shows; the command must then end promptly ($code).
typed() {
    local pattern=$1 keys=$2 what=$3 pid
    shift 4
    rm -f "$work/keys" "$work/tty"
    mkfifo "$work/keys"
    script -qec "$(printf '%q ' "$@")" /dev/null <"$work/keys" >"$work/tty" 2>&1 &
    pid=$!
    exec 7>"$work/keys"
    for _ in $(seq 1 300); do
        grep -q "$pattern" "$work/tty" 2>/dev/null && break
        sleep 0.1
    done
    printf '%s' "$keys" >&7
    finished "$pid" "$what"
    exec 7>&-
}

# typed_stop PATTERN WHAT -- command...: the same, Ctrl-C typed.
typed_stop() {
    local pattern=$1 what=$2
    shift 3
    typed "$pattern" $'\003' "$what" -- "$@"
}

# sync_server SERVER: starts the synchronization server command SERVER with its rows in
# $work/server, for the user shop (its password in KXSYNCPW); its process in $server and the port
# it listens on in $port (empty, and said, when it did not start).
sync_server() {
    "$1" serve "$work/server" --user=shop --password-env=KXSYNCPW 2>"$work/server.txt" &
    server=$!
    for _ in $(seq 1 100); do
        [ -s "$work/server/port" ] && break
        sleep 0.1
    done
    port=$(cat "$work/server/port" 2>/dev/null)
    [ -n "$port" ] || fail "the synchronization server did not start: $(cat "$work/server.txt")"
}

# sync_script FILE: the reload script of a shop that synchronizes its table places (one row) with
# the server on $port: the publication pub, the synchronization user shop and its subscription.
sync_script() {
    cat >"$1" <<EOS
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
EOS
}

# replication_script FILE: the reload script of a database that replicates its table places by
# messages in files under $work/messages: publisher hq, remote user shop subscribed to pub.
replication_script() {
    cat >"$1" <<EOS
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
EOS
}
