#!/usr/bin/env bash
# The README's synchronization walk-through as it stands: its sh block under "Synchronization with a
# server" runs with kxfront and kxsyncserver on the PATH; then both sides must hold the same rows,
# each with the other's change, and the server must have ended when it was stopped. With "nchar" the
# table's name column is NCHAR(10) instead (a national fixed type), and the same must hold.
#   readme_sync_test.sh README.md path/to/kxfront path/to/kxsyncserver [nchar]
set -uo pipefail
readme=$1
export WORK
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/bin"
ln -s "$(realpath "$2")" "$WORK/bin/kxfront"
ln -s "$(realpath "$3")" "$WORK/bin/kxsyncserver"
export PATH="$WORK/bin:$PATH"
bash "$(dirname "$0")/readme_block.sh" "$readme" "### Synchronization with a server" >"$WORK/walk.sh"
[ -s "$WORK/walk.sh" ] || { echo "FAIL: no sh block in the README's synchronization section"; exit 1; }
if [ "${4:-}" = nchar ]; then
    grep -q 'name VARCHAR(40)' "$WORK/walk.sh" || { echo "FAIL: the walk-through's table has no name VARCHAR(40)"; exit 1; }
    sed -i 's/name VARCHAR(40)/name NCHAR(10)/' "$WORK/walk.sh"
    # One more synchronization before both sides are read, as verbose as the client goes, each
    # message with its number: none of them may be without its text.
    grep -q '^# Both sides now' "$WORK/walk.sh" || { echo "FAIL: the walk-through's last step moved"; exit 1; }
    sed -i '/^# Both sides now/i kxfront sync "$WORK/shop.db" --publication=pub --password-env=KXPW --server-password-env=KXSYNCPW --verbose --verbosity=BASIC,HIGH,DOWNLOAD,SERVER,ROW_CNT,OPTIONS,ROW_DATA,HOOK,UPLOAD,MSGID >"$WORK/verbose.txt" 2>\&1' "$WORK/walk.sh"
fi
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# The block runs in a process group of its own: one that stops half-way, or hangs, does not leave
# its server behind.
setsid bash -e "$WORK/walk.sh" >"$WORK/out" 2>"$WORK/err" </dev/null &
walk=$!
trap 'kill -TERM -- -$walk 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 1 3000); do
    kill -0 $walk 2>/dev/null || break
    sleep 0.1
done
kill -TERM -- -$walk 2>/dev/null
wait $walk
code=$?
if [ $code != 0 ]; then
    fail "the walk-through stopped (exit $code)"
    sed 's/^/    /' "$WORK/err" >&2
fi
# The server's rows (its "rows" command), then the shop's (unload's data file).
want_server=$(printf "places:\n1,'Zürich',9\n2,'Ōsaka',20\n3,'Basel',5")
want_shop=$(printf "'1','Zürich','9'\n'2','Ōsaka','20'\n'3','Basel','5'")
[ "$(head -4 "$WORK/out")" = "$want_server" ] || fail "the server holds \"$(head -4 "$WORK/out")\""
[ "$(tail -n +5 "$WORK/out" | sort)" = "$want_shop" ] || fail "the shop holds \"$(tail -n +5 "$WORK/out")\""
[ "$(cat "$WORK/shop-rows/"*.dat 2>/dev/null | sort)" = "$want_shop" ] || fail "the shop's data file differs"
# Each synchronization ended well, and the server was stopped as asked.
[ "$(grep -c "^== done" "$WORK/err")" -ge 2 ] || fail "fewer synchronizations done than run"
grep -q "kxsyncserver: stopped" "$WORK/err" "$WORK/server.txt" 2>/dev/null || fail "the server did not end as asked"
# A synchronization that goes well says each of its steps once, in words a user can act on: no line
# twice, none that only starts another (one step said twice), and none of the client's own details
# (its commits, its connections closed, log offsets, an authentication value the server never gave).
twice=$(awk '
    /^== synchronization client/ { sync = ++syncs; n = 0; next }
    /^== / { sync = 0; next }
    sync && /[A-Za-z]/ {
        line = tolower($0)
        for (i = 1; i <= n; i++)
            if (seen[i] == line || index(seen[i], line " ") == 1 || index(line, seen[i] " ") == 1)
                print "synchronization " sync ": \"" $0 "\" after \"" shown[i] "\""
        seen[++n] = line
        shown[n] = $0
    }' "$WORK/err")
[ -z "$twice" ] || fail "said twice: $twice"
details=$(grep -nE "error connection|work was committed|^Disconnected from|scanned up to offset|^Authentication (value: 0|information: ?)$" "$WORK/err" || true)
[ -z "$details" ] || fail "details a user cannot act on: $details"
[ -e "$WORK/server/port" ] && fail "the stopped server left its port file"
# A change whose transaction the shop's log cannot take fails and leaves the log at its last whole
# transaction; the next change follows it and goes up with the next synchronization (the server
# started again on its port).
eval "$(grep "^export KX" "$WORK/walk.sh")"
source "$(dirname "$0")/failed_log_write.sh"
failed_log_write "$WORK/shop.db" "$WORK/shop.log"
printf "UPDATE places SET stock = 19 WHERE id = 2\ngo\n" >"$WORK/after.sql"
kxfront reload "$WORK/shop.db" "$WORK/after.sql" --password-env=KXPW --quiet >/dev/null 2>"$WORK/after.txt" ||
    fail "the change after the failed one: $(cat "$WORK/after.txt")"
port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$WORK/shop.sql" | head -1)
kxsyncserver serve "$WORK/server" --port="$port" --user=shop --password-env=KXSYNCPW 2>"$WORK/server-again.txt" &
server=$!
for _ in $(seq 100); do [ -s "$WORK/server/port" ] && break; sleep 0.1; done
kxfront sync "$WORK/shop.db" --publication=pub --password-env=KXPW --server-password-env=KXSYNCPW \
    >"$WORK/sync-after.txt" 2>&1 || fail "the synchronization after the failed change: $(cat "$WORK/sync-after.txt")"
kxsyncserver rows "$WORK/server" | grep -q "^2,'Ōsaka',19$" ||
    fail "the change after the failed one did not reach the server: $(kxsyncserver rows "$WORK/server")"
kill "$server" 2>/dev/null
wait "$server"
if [ "${4:-}" = nchar ]; then
    [ -s "$WORK/verbose.txt" ] || fail "the verbose synchronization showed nothing"
    empty=$(grep -nE '\([0-9]+\)[[:space:]]*$' "$WORK/verbose.txt" || true)
    [ -z "$empty" ] || fail "messages without text: $empty"
fi
[ "$failures" = 0 ] && echo "the README's synchronization walk-through passed"
exit $((failures > 0))
