#!/usr/bin/env bash
# kxsyncserver as a user runs it: an option where the folder goes is refused with the usage and
# makes no folder; TERM stops a server that holds a client's connection, and a server started again
# at once on the same port listens (the connection the last one closed still lingers there); put
# writes its text in the character set of the clients' databases (a windows-1252 one here), a national
# column's in UTF-8; a hook the database's administrator owns is called.
#
#   kxsyncserver_test.sh path/to/kxsyncserver path/to/kxfront
set -euo pipefail
server=$(realpath "$1")
front=$(realpath "$2")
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

# A text put under a UTF-8 terminal reaches a windows-1252 database as windows-1252 bytes: the
# server keeps it in the set the client named, and the database holds the text put.
export LC_ALL=C.UTF-8 KXPW=pw
"$front" create shop.db --collation=1252LATIN1 --password-env=KXPW 2>>front.txt || fail "create: $(cat front.txt)"
start ""
cat >shop.sql <<EOF
CREATE TABLE places (id INTEGER PRIMARY KEY, name VARCHAR(40), local NVARCHAR(20))
go
CREATE PUBLICATION pub (TABLE places)
go
CREATE SYNCHRONIZATION USER shop TYPE tcpip ADDRESS 'host=127.0.0.1;port=$port'
go
CREATE SYNCHRONIZATION SUBSCRIPTION TO pub FOR shop
go
CREATE TABLE hook_calls (hook VARCHAR(20))
go
CREATE PROCEDURE sp_hook_dbvzsync_begin() BEGIN INSERT INTO hook_calls VALUES ('begin') END
go
EOF
sync() { "$front" sync shop.db --publication=pub --password-env=KXPW </dev/null 2>>front.txt || fail "sync: $(cat front.txt)"; }
"$front" reload shop.db shop.sql --password-env=KXPW 2>>front.txt || fail "reload: $(cat front.txt)"
sync
"$server" put rows places 1 'Zürich' 'Ünï€' 2>>server.txt || fail "put: $(cat server.txt)"
"$server" rows rows >rows.txt
LC_ALL=C grep -q $'Z\xfcrich' rows.txt || fail "the server keeps \"$(cat rows.txt)\", not windows-1252 bytes"
# A national column's text stays UTF-8, the set every client's national columns hold.
LC_ALL=C grep -q $'\'\xc3\x9cn\xc3\xaf\xe2\x82\xac\'' rows.txt || fail "the server keeps \"$(cat rows.txt)\", not UTF-8 for a national text"
sync
kill -TERM "$pid"
wait "$pid"
pid=
"$front" unload shop.db shop-rows shop-rows.sql --table=places --password-env=KXPW --quiet 2>>front.txt ||
    fail "unload: $(cat front.txt)"
# The database's administrator holds every system role: its hook is called, once a synchronization.
"$front" unload shop.db hook-rows hook-rows.sql --table=hook_calls --password-env=KXPW --quiet 2>>front.txt ||
    fail "unload of the hook's rows: $(cat front.txt)"
[ "$(cat hook-rows/*.dat)" = $'\'begin\'\n\'begin\'' ] || fail "the DBA's begin hook left \"$(cat hook-rows/*.dat)\""
# The data file of a table with a national column is UTF-8: both texts as they were put, neither UTF-8
# taken as windows-1252 nor windows-1252 taken as UTF-8.
[ "$(cat shop-rows/*.dat)" = "'1','Zürich','Ünï€'" ] ||
    fail "the windows-1252 database holds \"$(cat shop-rows/*.dat)\""
echo "kxsyncserver: usage, stop and restart on its port, texts put in the clients' set hold"
