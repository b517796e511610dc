#!/usr/bin/env bash
# A connect string may name a data source instead of the database: a section of the user's ODBC ini
# file (DSN, the file named by ODBCINI) or a file data source of its own (FILEDSN, by its path or in
# ODBCHOME); SQLCONNECT adds its parameters to every connect string. Every command connects so; the
# connect string wins over SQLCONNECT, which wins over the data source. A data source or file that
# is not there is named, and the password a data source holds is never shown.
#   kxfront_data_sources_test.sh path/to/kxfront path/to/kxsyncserver
set -uo pipefail
# shellcheck source=front_test_lib.sh
. "$(dirname "$0")/front_test_lib.sh" "$1"
syncserver=$(realpath "$2")
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
# A password the connect string must quote, and a word that shows it wherever it is echoed.
export KXPW="pass; word 'dsn-secret'" KXSYNCPW="the shop's password"
# Nothing of the user's own: no ini file of theirs, no SQLCONNECT of theirs.
mkdir "$work/home" "$work/odbchome"
export HOME="$work/home"
unset ODBCINI ODBC_INI ODBCHOME SQLCONNECT
# Every command's output is kept: the data source's password must show in none of it.
shown() { cat "$work/out" "$work/err" >>"$work/shown"; }

sync_server "$syncserver"

# The shop synchronizes with the server; a second database replicates by messages (the agent).
db="$work/shop.db"
adb="$work/agent.db"
"$front" create "$db" --password-env=KXPW >/dev/null 2>&1 || fail "create $db"
"$front" create "$adb" --password-env=KXPW >/dev/null 2>&1 || fail "create $adb"
sync_script "$work/shop.sql"
replication_script "$work/agent.sql"
"$front" reload "$adb" "$work/agent.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $adb"
printf 'INSERT INTO places VALUES (2, %s)\ngo\n' "'two'" >"$work/two.sql"

# The data sources: the values as the ini file holds them (the rest of the line, blanks too).
cat >"$work/odbc.ini" <<EOF
[shop]
UID=DBA
PWD=$KXPW
DatabaseFile=$db

[agent]
uid=DBA
Password=$KXPW
DBF=$adb

[someone]
UID=nobody
EOF
printf '[ODBC]\nUID=DBA\nPWD=%s\nDBF=%s\n' "$KXPW" "$db" >"$work/shop.dsn"
cp "$work/shop.dsn" "$work/odbchome/near.dsn"

# Every command through a DSN (the setup through reload first, the synchronization before the
# commands that read what it leaves).
while IFS='|' read -r what args; do
    eval "set -- $args"
    expect 0 "$what through a DSN" -- env ODBCINI="$work/odbc.ini" "$front" "$@"
    shown
done <<EOF
reload|reload --connect="DSN=shop" "$work/shop.sql"
sync|sync --connect="DSN=shop" --publication=pub --server-password-env=KXSYNCPW
info|info --connect="DSN=shop"
validate|validate --connect="DSN=shop"
collations|collations --connect="DSN=shop"
collation|collation --connect="DSN=shop" "$work/collation.txt"
backup|backup --connect="DSN=shop" "$work/copy"
truncate-log|truncate-log --connect="DSN=shop"
transfer|transfer --connect="DSN=shop" "$work/transfer.sql"
unload|unload --connect="DSN=shop" "$work/rows" "$work/rows.sql"
upgrade|upgrade --connect="DSN=shop"
agent|agent --connect="DSN=agent" --once
EOF
[ "$("$syncserver" rows "$work/server" 2>/dev/null)" = "$(printf "places:\n1,'one'")" ] ||
    fail "the synchronization through a DSN did not reach the server: $("$syncserver" rows "$work/server")"
grep -q "'1','one'" "$work/rows/"*.dat 2>/dev/null || fail "unload through a DSN: the row not written"
grep -q "^Sending a message to shop" "$work/err" || fail "agent through a DSN: no message sent"

# The other ways to a data source, and what wins: the connect string over SQLCONNECT, SQLCONNECT over
# the data source (a user the data source names would be refused).
while IFS='|' read -r what env args; do
    eval "set -- $args"
    expect 0 "$what: info" -- env $env "$front" info "$@"
    shown
    expect 0 "$what: reload" -- env $env "$front" reload "$@" "$work/two.sql"
    shown
    printf 'DELETE FROM places WHERE id = 2\ngo\n' >"$work/undo.sql"
    "$front" reload "$db" "$work/undo.sql" --password-env=KXPW >/dev/null 2>&1 || fail "$what: undo"
done <<EOF
a file data source by its path||--connect="FILEDSN=$work/shop.dsn"
a file data source in ODBCHOME, ODBCINI set|ODBCHOME=$work/odbchome ODBCINI=$work/odbc.ini|--connect="FILEDSN=near.dsn"
a DSN in SQLCONNECT|ODBCINI=$work/odbc.ini SQLCONNECT=DSN=shop;UID=nobody|--connect="UID=DBA"
SQLCONNECT's user over the data source's|ODBCINI=$work/odbc.ini SQLCONNECT=UID=DBA|--connect="DSN=someone;PWD='$(printf %s "$KXPW" | sed "s/'/''/g")';DBF=$db"
SQLCONNECT alone|SQLCONNECT=UID=DBA;DBF=$db|--connect="PWD='$(printf %s "$KXPW" | sed "s/'/''/g")'"
EOF

# A data source that is not there is named with the reason; nothing else is tried.
while IFS='|' read -r what env pattern args; do
    eval "set -- $args"
    expect 1 "$what" -- env $env "$front" "$@"
    shown
    grep -qF "$pattern" "$work/err" || fail "$what: \"$pattern\" not said: $(cat "$work/err")"
done <<EOF
info, a DSN not in the file|ODBCINI=$work/odbc.ini|Data source 'nosuch' was not found|info --connect="DSN=nosuch"
validate, a DSN not in the file|ODBCINI=$work/odbc.ini|Data source 'nosuch' was not found|validate --connect="DSN=nosuch"
unload, a DSN not in the file|ODBCINI=$work/odbc.ini|Data source 'nosuch' was not found|unload --connect="DSN=nosuch" "$work/none" "$work/none.sql"
backup, no ODBC ini file|ODBCINI=$work/none.ini|Data source file not found: 'shop'|backup --connect="DSN=shop" "$work/none"
info, a file data source that is not there|ODBCINI=$work/odbc.ini|Data source file not found: '$work/none.dsn'|info --connect="FILEDSN=$work/none.dsn"
sync, a DSN in SQLCONNECT not in the file|ODBCINI=$work/odbc.ini SQLCONNECT=DSN=nosuch|Data source 'nosuch' was not found|sync --connect="UID=DBA" --publication=pub --server-password-env=KXSYNCPW
EOF
[ -e "$work/none" ] && fail "a refused backup made its folder"

# The data source's password was never shown, nor written where a connect string could be.
grep -lF "dsn-secret" "$work/shown" "$work/rows.sql" "$work/transfer.sql" && fail "the data source's password was shown"

kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
server=
exit $((failures > 0))
