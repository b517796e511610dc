#!/usr/bin/env bash
# kxsyncserver as a user runs it: an option where the folder goes is refused with the usage and
# makes no folder; TERM stops a server that holds a client's connection, and a server started again
# at once on the same port listens (the connection the last one closed still lingers there).
#
#   kxsyncserver_test.sh path/to/kxsyncserver
set -euo pipefail
server=$(realpath "$1")
WORK=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
cd "$WORK"

for option in --help -h --port=4433 -; do
    code=0
    "$server" serve "$option" 2>err || code=$?
    [ "$code" -eq 64 ] || fail "serve $option: status $code, not 64 (usage)"
    grep -q "is an option, not a DIRECTORY" err || fail "serve $option: $(cat err)"
    grep -q "^Usage: kxsyncserver serve DIRECTORY" err || fail "serve $option: no usage"
    [ ! -e "./$option" ] || fail "serve $option made a folder"
done

# Starts a server on the folder (and port, when given) and waits until it listens.
start() {
    rm -f rows/port
    "$server" serve rows ${1:+--port=$1} 2>>server.txt &
    pid=$!
    while [ ! -s rows/port ]; do
        kill -0 "$pid" 2>/dev/null || fail "the server ended before it listened: $(cat server.txt)"
        sleep 0.1
    done
    port=$(cat rows/port)
}
# Stops it with TERM while a client holds a connection, and waits for its end.
stop_while_connected() {
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    kill -TERM "$pid"
    code=0
    wait "$pid" || code=$?
    pid=
    exec 3<&-
    [ "$code" -eq 0 ] || fail "a server stopped by TERM exits $code: $(cat server.txt)"
}

start ""
first=$port
stop_while_connected
start "$first"
[ "$port" = "$first" ] || fail "the server listens on $port, not on $first"
stop_while_connected
start "$first"
kill -TERM "$pid"
wait "$pid"
pid=
[ "$(grep -c 'kxsyncserver: stopped' server.txt)" -eq 3 ] || fail "$(cat server.txt)"
[ ! -e rows/port ] || fail "a stopped server leaves its port file"
echo "kxsyncserver: usage, stop and restart on its port hold"
