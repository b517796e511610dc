#!/usr/bin/env bash
# The front end as an administrator uses it: bad arguments refused before anything is made, every
# command on a database it created (with a name the connect string must quote), each row of the
# exit status table reached by the commands whatever the failure (the input left as it was),
# Ctrl-C and TERM in the middle of each long command, progress on and off a terminal, answers on
# standard output and messages on standard error in the order of the steps (standard output empty
# after a failure), and synchronizations with the server command.
#   kxfront_test.sh path/to/kxfront path/to/kxsyncserver
# shellcheck source=front_test_lib.sh
. "$(dirname "$0")/front_test_lib.sh" "$1"
syncserver=$(realpath "$2")

# cases: runs each line "description|exit code|arguments" of its input.
cases() {
    while IFS='|' read -r what code args; do
        eval "set -- $args"
        expect "$code" "$what" -- "$front" "$@"
    done
}

export KXPW='pass word;1'
db="$work/a b;c'd.db"

# Usage errors: 64, nothing created, the reason said, and the help that explains it named: the
# command's own once there is one.
while IFS='|' read -r what args; do
    eval "set -- $args"
    expect 64 "$what" -- "$front" "$@"
    grep -q "kxfront: " "$work/err" || fail "$what: no reason given"
    case "${1:-}" in "" | frobnicate) help="(kxfront --help)" ;; *) help="(kxfront $1 --help)" ;; esac
    grep -qF "$help" "$work/err" || fail "$what: does not point at $help: $(cat "$work/err")"
done <<EOF
no command|
unknown command|frobnicate
too few arguments|backup "$db"
too few arguments for a script|reload "$db"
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
database-only backup renaming the log here|backup "$db" "$work/copy" --only=database --rename-log
database-only backup renaming a live log|backup "$db" "$work/copy" --only=database --rename-log --mode=live --live-log=l.log
database-only backup truncating the log|backup "$db" "$work/copy" --only=database --truncate-log --mode=server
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

# Help is no command: it creates nothing and exits 0. Its paragraphs are wrapped at the terminal's
# width (COLUMNS here), each option apart from its text; each says what is true of the command.
while IFS='|' read -r args present absent; do
    # shellcheck disable=SC2086
    expect 0 "help: $args" -- env COLUMNS=60 "$front" $args
    grep -q "^Usage: kxfront" "$work/out" || fail "help: $args: no usage text"
    long=$(awk 'length > 60' "$work/out")
    [ -z "$long" ] || fail "help: $args: lines past 60 columns: $long"
    grep -E '^  --[^ ]+ [^ ]' "$work/out" && fail "help: $args: an option runs into its text"
    # The words as read, whatever the lines they were wrapped into.
    text=$(tr -s ' \n' '  ' <"$work/out")
    [ -z "$present" ] || grep -qE "$present" <<<"$text" || fail "help: $args: \"$present\" not said"
    [ -z "$absent" ] || ! grep -qE "$absent" <<<"$text" || fail "help: $args: says \"$absent\""
done <<'EOF'
--help|kxfront is the command line of the database tools|
-h|kxfront is the command line|
create --help|kxfront collations|
info -h|^Usage: kxfront info|running database
backup --help|asked for before it is replaced|make DIRECTORY without asking
log-name --help|offset in decimal digits|
log-name --help|YYYY-MM-DD HH:NN|
EOF
[ -z "$(ls -A "$work" | grep -v '^out$\|^err$')" ] || fail "help created files"
# The version is the library's release, as its banners show it (an unload's script, below).
expect 0 "version" -- "$front" --version
release=$(grep -oE "release [0-9]+(\.[0-9]+){3}" "$work/out" | cut -d' ' -f2)
[ -n "$release" ] || fail "version: no release: $(cat "$work/out")"

# The synchronization client: its own switches, parsed by the library; its secrets from the front
# end's options before them (never the command line), and never echoed.
expect 0 "sync lists its switches" -- "$front" sync -l
grep -q "documentation" "$work/out" && fail "sync -l points at documentation"
grep -q -- "--server-password-env" "$work/out" || fail "sync -l does not say where secrets come from"
export KXHUSH=hush
expect 3 "sync (the client's switches) of no database" -- "$front" sync --password-env=KXPW \
    --server-password-env=KXHUSH -c "uid=dba;dbf=$work/none.db" -vo -n pub
grep -q "hush\|pass word" "$work/err" "$work/out" && fail "sync showed a secret"
grep -q "Argument 2: \*\*\*" "$work/err" || fail "sync: the echo of its arguments is missing"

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

# A live backup follows the log until Ctrl-C, typed on its terminal: the stop is its end, with the
# copy whole up to it (status 0, said as a stop).
typed_stop "pages (" "live backup" -- "$front" backup "$db" "$work/live" --password-env=KXPW --mode=live \
    --live-log=follow.log --yes
[ "$code" = 0 ] || { fail "live backup: exit $code, expected 0"; sed 's/^/    /' "$work/tty" >&2; }
grep -q "stopped by Ctrl-C (exit status 0)" "$work/tty" || fail "live backup: the stop was not said"
[ -s "$work/live/follow.log" ] || fail "live backup: no copy of the log after the stop"

# The main job, as scripts/demo runs it, in a folder it makes; one whose folder is missing is said.
expect 0 "main job" -- "$front" demo "$work/demo" --password-env=KXPW
grep -q "^== done" "$work/err" || fail "main job: not done"
[ -f "$work/demo/demo.db" ] || fail "main job: no database in the folder it made"
expect 1 "main job in a folder whose folder is missing" -- "$front" demo "$work/no-such/demo" --password-env=KXPW
grep -qF "$work/no-such/demo cannot be made: No such file or directory" "$work/err" ||
    fail "main job in a missing folder: not said: $(cat "$work/err")"
# The password asked on the terminal says whose it is.
typed "Password of" "$KXPW"$'\n' "password asked" -- "$front" info "$db"
[ "$code" = 0 ] || { fail "password asked: exit $code"; sed 's/^/    /' "$work/tty" >&2; }
grep -qF "Password of DBA for $db: " "$work/tty" || fail "password asked: whose not said: $(head -3 "$work/tty")"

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
ls "$work"/*.part* >/dev/null 2>&1 && fail "transfer left a .part file"
"$front" collations "$ldb" --password-env=KXPW 2>/dev/null | grep -q $'\t' || fail "collations: no label and name"
mkdir "$work/dumps"
mkdir "$work/no-messages"
expect 0 "message dump of an empty link" -- "$front" msg-dump "$work/no-messages" --into="$work/dumps"

# A log that went missing is started anew by the first connection, and every tool says so: a
# notice, not an error, since nothing failed.
printf 'SELECT 1\ngo\n' >"$work/select.sql"
while IFS='|' read -r what args; do
    rm -f "$log"
    eval "set -- $args"
    expect 0 "missing log: $what" -- "$front" "$@"
    grep -qF "$log was missing: a new one was started" "$work/err" || fail "missing log: $what: not said"
    grep -q "^error: .*was missing" "$work/err" && fail "missing log: $what: said as an error"
done <<EOF
information|info "$ldb" --password-env=KXPW
validation|validate "$ldb" --password-env=KXPW
backup|backup "$ldb" "$work/lcopy" --password-env=KXPW --yes
collations|collations "$ldb" --password-env=KXPW
collation|collation "$ldb" "$work/lcollation.txt" --password-env=KXPW --yes
log truncation|truncate-log "$ldb" --password-env=KXPW
log transfer|transfer "$ldb" "$work/ltransfer.txt" --password-env=KXPW --yes
unload|unload "$ldb" "$work/lunload" "$work/lunload.sql" --password-env=KXPW
upgrade|upgrade "$ldb" --password-env=KXPW
reload|reload "$ldb" "$work/select.sql" --password-env=KXPW
EOF

# The log's name is changed offline only: beside another connection (a live backup's) it is
# refused and stays as it was; shown it may be.
in_use "$ldb" "$work/llive" log-name
expect 1 "log renamed while the database is in use" -- "$front" log-name "$ldb" --log="$work/in-use.log"
grep -q "is in use" "$work/err" || fail "log-name in use: the reason not said"
"$front" log-info "$ldb" 2>/dev/null | grep -qxF "log: $log" || fail "log-name changed a database in use"
expect 0 "log names shown while the database is in use" -- "$front" log-name "$ldb" --show
kill -TERM "$pid"
finished "$pid" "live backup beside log-name"
expect 0 "log renamed once the database is free" -- "$front" log-name "$ldb" --log="$work/renamed.log"
expect 0 "log name back once the database is free" -- "$front" log-name "$ldb" --log="$log"

# A change that cannot be written (the database on a read-only mount) fails with the system's reason,
# the file as it was. The mount needs a namespace of one's own: left out where there is none.
mkdir "$work/ro"
cp "$ldb" "$work/ro/ro.db"
read_only() {
    # shellcheck disable=SC2016  # expanded by the inner shell
    unshare -rm sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' "$work/ro" "$@"
}
if read_only true 2>/dev/null; then
    before=$(cksum <"$work/ro/ro.db")
    expect 1 "log renamed on a read-only mount" -- read_only "$front" log-name "$work/ro/ro.db" \
        --log="$work/ro/new.log"
    grep -q "ro.db\": Read-only file system" "$work/err" || fail "log-name on a read-only mount: the reason not said"
    [ "$before" = "$(cksum <"$work/ro/ro.db")" ] || fail "log-name on a read-only mount changed the file"
else
    echo "the read-only mount case is left out: no mount namespace of its own here"
fi

# A database on a disk of its own (a 4 MB tmpfs in a mount namespace), filled to fewer kilobytes of room
# at each step, one row and its commit a step: a commit the disk refuses, in the log's write or in the
# engine's after it, leaves nothing in the log. Read offline, the log's translation and its transfer
# then hold exactly the rows the database holds, and the database's check passes.
mkdir "$work/small" "$work/small-out"
small_disk() {
    # shellcheck disable=SC2016  # expanded by the inner shell
    unshare -rm sh -c 'mount -t tmpfs -o size=4m tmpfs "$0" && exec "$@"' "$work/small" "$@"
}
if small_disk true 2>/dev/null; then
    cat >"$work/small-out/sweep.sh" <<'EOF'
front=$1 disk=$2 out=$3
cd "$disk" || exit 1
"$front" create x.db --password-env=KXPW >/dev/null 2>&1 || exit 1
printf 'CREATE TABLE t (id INTEGER PRIMARY KEY, v LONG VARCHAR)\ngo\nCREATE PUBLICATION pub (TABLE t)\ngo\n' >t.sql
"$front" reload x.db t.sql --password-env=KXPW >/dev/null 2>&1 || exit 1
: >"$out/committed"
id=0
for room in $(seq 60 -2 2); do
    id=$((id + 1))
    fill=$(($(df --output=avail -B1 . | tail -1) - room * 1024))
    [ "$fill" -le 0 ] || head -c "$fill" /dev/zero >filler 2>/dev/null
    printf "INSERT INTO t VALUES (%d, printf('%%.3000c', 'v'))\ngo\n" "$id" >row.sql
    if "$front" reload x.db row.sql --password-env=KXPW >/dev/null 2>>"$out/refused"; then
        echo "$id" >>"$out/committed"
    fi
    rm -f filler
done
"$front" validate x.db --password-env=KXPW >/dev/null 2>&1 || echo "validation failed" >>"$out/refused"
"$front" unload x.db "$out/rows" "$out/rows.sql" --password-env=KXPW --table=t --yes >/dev/null 2>&1 || exit 1
"$front" translate x.log "$out/log.sql" --yes >/dev/null 2>&1 || exit 1
"$front" transfer --log=x.log "$out/transfer.txt" --yes >/dev/null 2>&1 || exit 1
EOF
    small_disk bash "$work/small-out/sweep.sh" "$front" "$work/small" "$work/small-out" ||
        fail "the small disk's database could not be made or read"
    out=$work/small-out
    held=$(cat "$out"/rows/*.dat 2>/dev/null | cut -d, -f1 | tr -d "'" | sort -n | tr '\n' ' ')
    translated=$(awk '/^VALUES \(/ { sub(/^VALUES \(/, ""); sub(/,.*/, ""); open = open " " $0 }
                      /^COMMIT WORK/ { print open; open = "" } /^ROLLBACK WORK/ { open = "" }' "$out/log.sql" |
        tr ' ' '\n' | grep . | sort -n | tr '\n' ' ')
    transferred=$(grep -o 'cv_insert yielding after @id=[0-9]*' "$out/transfer.txt" | cut -d= -f2 | sort -n |
        tr '\n' ' ')
    [ -n "$held" ] && [ "$held" = "$(sort -n "$out/committed" | tr '\n' ' ')" ] ||
        fail "small disk: the database holds [$held], the commits that succeeded were [$(tr '\n' ' ' <"$out/committed")]"
    [ "$translated" = "$held" ] || fail "small disk: the log's translation commits [$translated], the database holds [$held]"
    [ "$transferred" = "$held" ] || fail "small disk: the log's transfer holds [$transferred], the database holds [$held]"
    grep -q "disk is full" "$out/refused" || fail "small disk: no commit was refused for want of room"
    grep -q "validation failed" "$out/refused" && fail "small disk: the database's check failed"
else
    echo "the small disk case is left out: no mount namespace of its own here"
fi

# An unreadable file is no missing one: "permission denied" and status 1 for a user who may not
# read it; "does not exist" and 3 for a file that is not there. Root reads everything: as root the
# unreadable cases run as nobody.
chmod 711 "$work"
mkdir -m 755 "$work/perm"
cp "$ldb" "$work/perm/root-only.db"
cp "$log" "$work/perm/root-only.log"
chmod 600 "$work/perm/root-only.db" "$work/perm/root-only.log"
mkdir -m 777 "$work/perm/out"
as_other=()
[ "$(id -u)" = 0 ] && as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# nobody must reach the front end and its resources (a build below a folder only root may enter
# cannot be run as nobody): a missing file is then said as missing.
other_runs=1
if [ ${#as_other[@]} -gt 0 ]; then
    "${as_other[@]}" "$front" created-version "$work/perm/none.db" >/dev/null 2>&1
    [ $? = 3 ] || other_runs=0
fi
[ "$other_runs" = 1 ] || echo "the unreadable cases are left out: user nobody cannot run $front here"
while IFS='|' read -r what args; do
    [ "$other_runs" = 1 ] || continue
    eval "set -- $args"
    expect 1 "unreadable: $what" -- "${as_other[@]}" "$front" "$@"
    grep -q "Permission denied" "$work/err" || fail "unreadable: $what: the reason not said"
    grep -q "does not exist" "$work/err" && fail "unreadable: $what: said to be missing"
done <<EOF
translation|translate "$work/perm/root-only.log" "$work/perm/out/t.sql"
created version|created-version "$work/perm/root-only.db"
header|file-info "$work/perm/root-only.db"
log names|log-info "$work/perm/root-only.db"
information|info "$work/perm/root-only.db" --password-env=KXPW
EOF
[ -e "$work/perm/out/t.sql" ] && fail "unreadable: the translation wrote an output"
chmod 700 "$work"
while IFS='|' read -r what args; do
    eval "set -- $args"
    expect 3 "missing: $what" -- "$front" "$@"
    grep -q "does not exist" "$work/err" || fail "missing: $what: not said"
done <<EOF
translation|translate "$work/perm/none.log" "$work/perm/out/t.sql"
created version|created-version "$work/perm/none.db"
EOF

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
# A view whose text holds a line "go" inside a quoted text: its statement is one, in a script of one's
# own and in the script an unload writes of it, which a fresh database reloads whole.
cat >"$work/view.sql" <<'EOF'
CREATE VIEW go_inside AS SELECT id, 'one
go
two' AS words FROM "Städte"
go
EOF
expect 0 "reload of a view with a line go in a text" -- "$front" reload "$db" "$work/view.sql" --password-env=KXPW
grep -q "^1 statements run" "$work/err" || fail "view with a line go: not one statement: $(tail -3 "$work/err")"
expect 0 "unload of the view" -- "$front" unload "$db" "$work/view-rows" "$work/view-unload.sql" \
    --password-env=KXPW --yes --quiet
"$front" create "$work/view-copy.db" --password-env=KXPW >/dev/null 2>&1
expect 0 "reload of the view's unload" -- "$front" reload "$work/view-copy.db" "$work/view-unload.sql" \
    --password-env=KXPW
printf 'CREATE TABLE seen AS SELECT words FROM go_inside\ngo\n' >"$work/seen.sql"
"$front" reload "$work/view-copy.db" "$work/seen.sql" --password-env=KXPW >/dev/null 2>&1
"$front" unload "$work/view-copy.db" "$work/view-back" "$work/view-back.sql" --password-env=KXPW --yes \
    --quiet >/dev/null 2>&1
grep -rqxF "'one\\x0Ago\\x0Atwo'" "$work/view-back" || fail "the view's text did not come back whole: $(cat "$work/view-back"/*)"
"$front" erase "$work/view-copy.db" --yes >/dev/null 2>&1
# A ROLLBACK in a script takes back nothing (each statement is committed as it ends): the script is
# refused before anything runs, whatever form the ROLLBACK takes and wherever the statement holds it
# (the server reads each statement whole); the line named is the ROLLBACK's own.
while IFS='|' read -r what line rollback; do
    printf 'CREATE TABLE undone (i INTEGER)\ngo\n-- take it back\n%b\ngo\n' "$rollback" >"$work/undo.sql"
    expect 1 "$what" -- "$front" reload "$db" "$work/undo.sql" --password-env=KXPW
    grep -qF "undo.sql, line $line: a ROLLBACK takes back nothing" "$work/err" ||
        fail "$what: not said: $(cat "$work/err")"
done <<'EOF'
a ROLLBACK in a script|4|ROLLBACK
a ROLLBACK WORK in a script|4|rollback work
a ROLLBACK TO SAVEPOINT after a comment|4|/* undo */ ROLLBACK TO SAVEPOINT a
a ROLLBACK after an insert in one batch|4|INSERT INTO undone VALUES (7); ROLLBACK
a ROLLBACK in a block|4|BEGIN ROLLBACK END
a ROLLBACK in a branch of a block, on a line of its own|6|BEGIN\n  IF 1 = 1 THEN\n    ROLLBACK TO SAVEPOINT a;\n  END IF;\nEND
EOF
printf 'CREATE TABLE undone (i INTEGER)\ngo\nDROP TABLE undone\ngo\n' >"$work/undo.sql"
expect 0 "nothing of a refused script was run" -- "$front" reload "$db" "$work/undo.sql" --password-env=KXPW
# What only looks like one runs: the word in a text, a COMMIT in a batch, a procedure whose body rolls
# back (made, not run). A call of that procedure is refused as it runs, the statements before it kept.
cat >"$work/kept.sql" <<'EOF'
CREATE TABLE kept (i INTEGER, w VARCHAR(20))
go
INSERT INTO kept VALUES (1, 'ROLLBACK'); COMMIT
go
CREATE PROCEDURE undo_kept() BEGIN DELETE FROM kept; ROLLBACK; END
go
EOF
expect 0 "a ROLLBACK only in a text and in a procedure's body" -- "$front" reload "$db" "$work/kept.sql" \
    --password-env=KXPW
printf 'INSERT INTO kept VALUES (2, NULL)\ngo\nCALL undo_kept()\ngo\n' >"$work/call.sql"
expect 1 "a call of a procedure that rolls back" -- "$front" reload "$db" "$work/call.sql" --password-env=KXPW
grep -qF "call.sql, line 3: A ROLLBACK is refused here" "$work/err" || fail "the call's ROLLBACK not refused: $(cat "$work/err")"
expect 0 "unload of what the call left" -- "$front" unload "$db" "$work/kept-rows" "$work/kept-unload.sql" \
    --password-env=KXPW --yes --quiet --table=DBA.kept
[ "$(cat "$work/kept-rows"/*.dat)" = "$(printf "'1','ROLLBACK'\n'2',")" ] ||
    fail "the call took back rows: $(cat "$work/kept-rows"/*.dat)"
printf 'DROP PROCEDURE undo_kept\ngo\nDROP TABLE kept\ngo\n' >"$work/undo.sql"
expect 0 "the procedure and table dropped" -- "$front" reload "$db" "$work/undo.sql" --password-env=KXPW
# Under a Latin-1 locale the lines that name the database's objects are in Latin-1: validation's,
# and the server's error of a reload.
expect 0 "validation under a Latin-1 locale" -- env LC_ALL=de_DE.ISO-8859-1 "$front" validate "$db" \
    --password-env=KXPW
LC_ALL=C grep -q $'TABLE "DBA"."St\xe4dte"' "$work/err" ||
    fail "validation under Latin-1: not in the terminal's set: $(grep -a "Validating.*St" "$work/err")"
expect 0 "validation of a table named in Latin-1" -- env LC_ALL=de_DE.ISO-8859-1 "$front" validate "$db" \
    --password-env=KXPW --type=normal --table=$'St\xe4dte'
LC_ALL=C grep -q $'TABLE "St\xe4dte"' "$work/err" ||
    fail "validation of a table named in Latin-1: $(grep -a "Validating.*St" "$work/err")"
printf 'INSERT INTO "St\344dte" VALUES (1, \047x\047)\ngo\n' >"$work/latin1.sql"
expect 1 "reload's server error under a Latin-1 locale" -- env LC_ALL=de_DE.ISO-8859-1 "$front" reload "$db" \
    "$work/latin1.sql" --password-env=KXPW
LC_ALL=C grep -q $'St\xe4dte' "$work/err" ||
    fail "reload under Latin-1: the server's error not in the terminal's set: $(grep -a "^error" "$work/err")"
export KXDATAKEY="key 'with' \\ {encryption_key} quotes"
expect 0 "encrypted unload" -- env LANG=C.UTF-8 "$front" unload "$db" "$work/ünl" "$work/ünl.sql" \
    --password-env=KXPW --data-key-env=KXDATAKEY --yes
grep -q "Städte" "$work/err" || fail "unload: the table's name garbled in \"$(grep Unloading "$work/err")\""
grep -q "ünl/" "$work/err" || fail "unload: the folder's name garbled"
grep -q "^PARAMETERS encryption_key;" "$work/ünl.sql" || fail "unload: no PARAMETERS line"
grep -qF "(Version:  $release)" "$work/ünl.sql" || fail "the version's release $release is not the script's banner's"
cat "$work/ünl"/*.dat | grep -q "Zürich" && fail "unload: a data file is not encrypted"
"$front" create "$work/copy.db" --password-env=KXPW >/dev/null 2>&1
cases <<EOF
reload without the data key|64|reload "$work/copy.db" "$work/ünl.sql" --password-env=KXPW
reload with a wrong data key|4|reload "$work/copy.db" "$work/ünl.sql" --password-env=KXPW --data-key-env=KXPW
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
grep -q "limit.sql.*File too large" "$work/err" || fail "file-size limit: the failed write and its reason not said"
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
# A backup's count of pages keeps its total from its first line on, and its last line comes once.
expect 0 "progress of a backup" -- "$front" backup "$db" "$work/copy-progress" --password-env=KXPW --yes
[ "$(grep -oE "of [0-9]+ pages" "$work/err" | sort -u | wc -l)" = 1 ] ||
    fail "progress of a backup: the total changed: $(grep "pages (" "$work/err")"
[ -z "$(grep "pages (" "$work/err" | sed 's/, [0-9]* pages\/s$//' | uniq -d)" ] ||
    fail "progress of a backup: a line said twice: $(grep "pages (" "$work/err")"

# The agent without --once runs until it is stopped, also where the library ends each pass by itself
# (a remote user that sends always): the passes repeat until TERM, and the stop is a success.
adb="$work/agent.db"
"$front" create "$adb" --password-env=KXPW >/dev/null 2>&1 || fail "create $adb"
replication_script "$work/agent.sql"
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
finished "$pid" "agent"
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

# ---- Every row of the exit status table, whatever the command -------------------------------------

# outcomes: runs each line "what|status|standard error (an extended pattern, or empty)|files kept|
# arguments": the status, the pattern, nothing on standard output after a failure, and each file
# kept (a list of words) byte for byte as it was.
checksums() {
    local f
    eval "set -- $1"
    for f in "$@"; do cksum <"$f" 2>/dev/null || echo "missing $f"; done
}
outcomes() {
    local what code pattern kept args before
    while IFS='|' read -r what code pattern kept args; do
        [ -n "$what" ] || continue
        before=$(checksums "$kept")
        eval "set -- $args"
        expect "$code" "$what" -- "$front" "$@" </dev/null
        if [ -n "$pattern" ] && ! grep -Eq -- "$pattern" "$work/err"; then
            fail "$what: standard error lacks /$pattern/"
            sed 's/^/    /' "$work/err" >&2
        fi
        [ "$before" = "$(checksums "$kept")" ] || fail "$what: $kept changed"
    done
}

# The inputs: a folder named as a database, a copy with a damaged data page, an encrypted database
# with its log, a log with a damaged page, a reload script that reads the damaged page.
sdb="$work/status.db"
"$front" create "$sdb" --password-env=KXPW >/dev/null 2>&1 || fail "create $sdb"
{
    printf 'CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(200))\ngo\n'
    for i in $(seq 1 200); do printf "INSERT INTO t VALUES (%d, '%0150d')\ngo\n" "$i" "$i"; done
} >"$work/rows.sql"
"$front" --quiet reload "$sdb" "$work/rows.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $sdb"
mkdir "$work/folder.db"
# Another program's own SQLite file (the example server's rows).
mkdir "$work/app"
"$syncserver" rows "$work/app" >/dev/null 2>&1
[ -s "$work/app/rows.sqlite" ] || fail "no SQLite file of the example server to try"
cp "$sdb" "$work/bad.db"
# A page of the table's rows (the file's last page: the last rows inserted), its bytes overwritten.
pages=$(($(stat -c %s "$sdb") / 4096))
head -c 300 /dev/zero | tr '\0' '\377' |
    dd of="$work/bad.db" bs=1 seek=$((4096 * (pages - 1) + 100)) conv=notrunc status=none
printf 'SELECT count(*) FROM t WHERE v LIKE %s\ngo\n' "'%9%'" >"$work/read.sql"
export KXKEY="key; with 'quotes'" KXBADKEY="not the key"
"$front" create "$work/crypt.db" --encrypt --key-env=KXKEY --password-env=KXPW >/dev/null 2>&1 ||
    fail "create $work/crypt.db"
cp "$work/status.log" "$work/bad.log"
head -c 200 /dev/zero | tr '\0' '\377' | dd of="$work/bad.log" bs=1 seek=$((4096 + 300)) conv=notrunc status=none
# The log cut inside an entry of its third page, as a copy that stopped short leaves it.
head -c 12000 "$work/status.log" >"$work/cut.log"
# A database whose own log lost its end (one byte of its last page): the offsets it committed up to are
# not in the log.
"$front" create "$work/short.db" --password-env=KXPW >/dev/null 2>&1 || fail "create $work/short.db"
"$front" --quiet reload "$work/short.db" "$work/rows.sql" --password-env=KXPW >/dev/null 2>&1 ||
    fail "reload $work/short.db"
truncate -s -1 "$work/short.log"
printf 'a previous script\n' >"$work/kept.sql"
mkdir "$work/fresh-dumps"
printf 'a previous transfer\n' >"$work/kept.txt"
outcomes <<EOF
0, information with page usage|0|== done||info "$sdb" --page-usage --password-env=KXPW
0, translation of an encrypted database's log with its key|0|== done|"$work/crypt.db"|translate "$work/crypt.log" "$work/crypt.sql" --key-env=KXKEY
0, a new backup folder made without a question|0|folder .*was made||backup "$sdb" "$work/fresh-copy" --password-env=KXPW
1, a statement the server refuses|1|line 1:|"$sdb"|reload "$sdb" "$work/pw" --password-env=KXPW
1, a message dump of an address whose folder is missing|1|no message has reached||msg-dump "$work/nothing-here"
1, a message dump of an address that is a file|1|no folder of the file link||msg-dump "$work/pw"
1, a message dump into a folder nobody writes|1|0\\.dmp|"$work/messages/shop/"*|msg-dump "$work/messages/shop" --into=/proc
0, a message dump of an address where nothing waits|0|nothing was dumped||msg-dump "$work/no-messages" --into="$work/dumps"
0, a message dump into an empty folder|0|[0-9]+ messages? dumped into|"$work/messages/shop/"*|msg-dump "$work/messages/shop" --into="$work/fresh-dumps"
64, a message dump over the dumps of an earlier run|64|already holds [0-9]+\\.dmp|"$work/fresh-dumps/"*|msg-dump "$work/messages/shop" --into="$work/fresh-dumps"
2, validation of a damaged page|2|Validation failed|"$work/bad.db"|validate "$work/bad.db" --password-env=KXPW
2, backup of a damaged page|2|damaged|"$work/bad.db"|backup "$work/bad.db" "$work/bad-copy" --password-env=KXPW --yes
2, unload of a damaged page|2|fails its check|"$work/kept.sql"|unload "$work/bad.db" "$work/bad-rows" "$work/kept.sql" --password-env=KXPW --yes
2, a statement reading a damaged page|2|fails its check|"$work/bad.db"|reload "$work/bad.db" "$work/read.sql" --password-env=KXPW
2, information on a database whose log lost its end|2|short\.log ends at offset [0-9]+, before offset [0-9]+|"$work/short.db" "$work/short.log"|info "$work/short.db" --password-env=KXPW
2, validation of a database whose log lost its end|2|the end of the log is lost|"$work/short.db" "$work/short.log"|validate "$work/short.db" --password-env=KXPW
2, a statement on a database whose log lost its end|2|the end of the log is lost|"$work/short.db" "$work/short.log"|reload "$work/short.db" "$work/select.sql" --password-env=KXPW
2, translation of a damaged log|2|damaged|"$work/bad.log" "$work/kept.sql"|translate "$work/bad.log" "$work/kept.sql" --yes
2, transfer of a damaged log|2|damaged|"$work/bad.log" "$work/kept.txt"|transfer --log="$work/bad.log" "$work/kept.txt" --yes
2, translation of a log cut inside an entry|2|damaged|"$work/cut.log" "$work/kept.sql"|translate "$work/cut.log" "$work/kept.sql" --yes
3, information on a folder|3|a directory, not a database||info "$work/folder.db" --password-env=KXPW
3, validation of a folder|3|a directory||validate "$work/folder.db" --password-env=KXPW
3, backup of a folder|3|a directory||backup "$work/folder.db" "$work/f-copy" --password-env=KXPW --yes
3, truncation of a folder's log|3|a directory||truncate-log "$work/folder.db" --password-env=KXPW
3, upgrade of a folder|3|a directory||upgrade "$work/folder.db" --password-env=KXPW
3, collation of a folder|3|a directory||collation "$work/folder.db" "$work/f-collation.txt" --password-env=KXPW --yes
3, collations of a folder|3|a directory||collations "$work/folder.db" --password-env=KXPW
3, transfer of a folder|3|a directory||transfer "$work/folder.db" "$work/f.txt" --password-env=KXPW
3, unload of a folder|3|a directory||unload "$work/folder.db" "$work/f-rows" "$work/f.sql" --password-env=KXPW
3, reload into a folder|3|a directory||reload "$work/folder.db" "$work/t.sql" --password-env=KXPW
3, agent of a folder|3|a directory||agent "$work/folder.db" --once --password-env=KXPW
3, information on another program's SQLite file|3|not a database file|"$work/app/"*|info "$work/app/rows.sqlite" --password-env=KXPW
3, validation of another program's SQLite file|3|not a database file|"$work/app/"*|validate "$work/app/rows.sqlite" --password-env=KXPW
3, unload of another program's SQLite file|3|not a database file|"$work/app/"*|unload "$work/app/rows.sqlite" "$work/a-rows" "$work/a.sql" --password-env=KXPW
3, reload into another program's SQLite file|3|not a database file|"$work/app/"*|reload "$work/app/rows.sqlite" "$work/read.sql" --password-env=KXPW
3, collations of another program's SQLite file|3|not a database file|"$work/app/"*|collations "$work/app/rows.sqlite" --password-env=KXPW
3, backup of another program's SQLite file|3|not a database file|"$work/app/"*|backup "$work/app/rows.sqlite" "$work/a-copy" --password-env=KXPW --yes
3, synchronization of a folder|3|a directory||sync "$work/folder.db" --publication=pub --password-env=KXPW
3, created version of a folder|3|||created-version "$work/folder.db"
3, log names of a folder|3|||log-info "$work/folder.db"
3, created version of a text file|3|"$work/kept.txt" is not a database file||created-version "$work/kept.txt"
3, header of a file that is missing|3|"$work/missing.db" does not exist||file-info "$work/missing.db"
3, validation of a table that does not exist|3|Table 'nosuch' not found||validate "$sdb" --table=nosuch --password-env=KXPW
3, validation of a table that does not exist beside one that passes|3|do not exist: 1||validate "$sdb" --table=t --table=DBA.nosuch --password-env=KXPW
3, unload of a table that does not exist|3|has no table "nosuch"|"$work/kept.sql"|unload "$sdb" "$work/n-rows" "$work/kept.sql" --table=nosuch --password-env=KXPW --yes
3, translation of a table the log does not have|3|has no table "DBA.nosuch"|"$work/kept.sql"|translate "$work/status.log" "$work/kept.sql" --tables=DBA.nosuch --yes
4, log names of an encrypted database without its key|4|key is required|"$work/crypt.db"|log-info "$work/crypt.db"
4, log names with a wrong key|4|not correct|"$work/crypt.db"|log-info "$work/crypt.db" --key-env=KXBADKEY
4, log names shown without the key|4|key is required|"$work/crypt.db"|log-name "$work/crypt.db" --show
4, erase of an encrypted database without its key|4|key is required|"$work/crypt.db"|erase "$work/crypt.db" --yes
4, translation of an encrypted database's log without its key|4|key is required|"$work/crypt.log"|translate "$work/crypt.log" "$work/c.sql"
4, transfer of an encrypted database's log without its key|4|key is required|"$work/crypt.log"|transfer --log="$work/crypt.log" "$work/c.txt"
4, connecting to an encrypted database with a wrong key|4|||info "$work/crypt.db" --password-env=KXPW --key-env=KXBADKEY
64, a message dump of a relative address|64|relative path||msg-dump messages/shop
64, translation with two keys|64|one of --key-file||translate "$work/crypt.log" "$work/c.sql" --key-env=A --ask-key
64, translation with a range that is no pair of offsets|64|abc|"$work/kept.sql"|translate "$work/status.log" "$work/kept.sql" --range=abc --yes
64, sync with the server password on the command line|64|process list||sync -c "UID=DBA;DBF=$sdb" -n pub -mp hush
64, sync with the database's password in its connect string|64|process list||sync -c "UID=DBA;PWD=x;DBF=$sdb" -n pub
64, sync with the database's encoded password in its connect string|64|process list||sync -c "UID=DBA;ENP=x;DBF=$sdb" -n pub
64, sync with the database's key in its connect string|64|process list||sync -c "UID=DBA;DatabaseKey=x;DBF=$sdb" -n pub
64, sync with the encryption key on the command line|64|process list||sync -c "UID=DBA;DBF=$sdb" -ek x -n pub
64, sync with a password among its extended options|64|process list||sync -c "UID=DBA;DBF=$sdb" -n pub -e "http_password=x"
64, sync shown with its passwords|64|never shows||sync --password-env=KXPW -c "UID=DBA;DBF=$sdb" -n pub -vp
64, sync with an option of its own between the switches|64|not accepted||sync -c "UID=DBA;DBF=$sdb" --user=x -n pub
65, an empty password file|65|empty||info "$sdb" --password-file=/dev/null
EOF
[ -e "$work/bad-copy" ] && fail "a failed backup left its folder"
[ -e "$work/bad-rows" ] && fail "a failed unload left its data folder"
[ -e "$work/n-rows" ] && fail "an unload of no table left its data folder"
# A dump that cannot be written (a full disk: the file-size limit) says why, never "No error". The
# limit is the command's alone: its standard error goes through a pipe to a writer without it.
mkdir "$work/full-dumps"
expect 1 "a message dump on a full disk" -- bash -c '(ulimit -f 0 && exec "$@") 2>&1 >/dev/null | cat >&2
    exit "${PIPESTATUS[0]}"' dump "$front" msg-dump "$work/messages/shop" --into="$work/full-dumps"
grep -q "0\.dmp.*File too large" "$work/err" || fail "a message dump on a full disk: the reason not said: $(cat "$work/err")"
[ -e "$work/nothing-here" ] && fail "a message dump made the folder of an address"

# sync takes no secret from its command line, in any spelling the client's parsers read: each line
# "what|arguments" is refused (64) with the reason, before the database is read or anything asked,
# and the secret (Hush1) is said nowhere.
while IFS='|' read -r what args; do
    before=$(cksum <"$sdb")
    eval "set -- $args"
    expect 64 "sync with $what" -- "$front" sync "$@" </dev/null
    grep -q "process list" "$work/err" || fail "sync with $what: the reason not said"
    grep -q "Hush1" "$work/out" "$work/err" && fail "sync with $what: the secret said"
    [ "$before" = "$(cksum <"$sdb")" ] || fail "sync with $what: the database changed"
done <<EOF
the server password by its short name in capitals|-c "UID=DBA;DBF=$sdb" -n pub -e "MP=Hush1"
the server password by its long name|-c "UID=DBA;DBF=$sdb" -n pub -e "sv=v1;FerrantPwd = Hush1"
the new server password by its short name|-c "UID=DBA;DBF=$sdb" -n pub -e "mn=Hush1"
the new server password after "#"|-c "UID=DBA;DBF=$sdb" -n pub -e "NewFerrantPwd#Hush1"
authentication parameters|-c "UID=DBA;DBF=$sdb" -n pub -e "authparms=Hush1"
authentication parameters as a switch|-c "UID=DBA;DBF=$sdb" -n pub -ap Hush1
a quoted option name|-c "UID=DBA;DBF=$sdb" -n pub -e '"FerrantPwd"=Hush1'
a bracket before the option's name|-c "UID=DBA;DBF=$sdb" -n pub -e "(pwd=x)Hush1"
a password inside a bracketed option|-c "UID=DBA;DBF=$sdb" -n pub -e "adr=(host=h;http_password=Hush1)"
the database's password after "#"|-c "UID=DBA;pwd#Hush1;DBF=$sdb" -n pub
the database's password in small letters and blanks|-c "UID=DBA; password = Hush1;DBF=$sdb" -n pub
the key of a server the connection starts|-c "UID=DBA;DBF=$sdb;START='kxsrv17 -ek Hush1'" -n pub
the server password switch in capitals|-c "UID=DBA;DBF=$sdb" -n pub -MP Hush1
the new server password as the value of a switch|--password-env=KXPW -c "UID=DBA;DBF=$sdb" -n pub -mn Hush1
the front end's own form's extended options|"$sdb" --publication=pub --password-env=KXPW --extended-options="mp=Hush1"
the same given apart|"$sdb" --publication=pub --password-env=KXPW --extended-options "AuthParms=Hush1"
EOF

# ---- Answers on standard output, messages on standard error ------------------------------------
expect 0 "information on standard output" -- "$front" info "$sdb" --page-usage --password-env=KXPW
grep -q "^Page size: 4096" "$work/out" || fail "info: no page size on standard output"
grep -q "Page size" "$work/err" && fail "info: its answer on standard error"
grep -Eq "^ +[0-9]+ +[0-9]+ +\( *[0-9]+\).* t$" "$work/out" || fail "info: no page usage of the table t"
grep -q "pages in all" "$work/out" || fail "info: no totals of the page usage"
expect 0 "log names shown on standard output" -- "$front" log-name "$sdb" --show
grep -q "status.log" "$work/out" || fail "log-name --show: the log not on standard output"
grep -q "status.log" "$work/err" && fail "log-name --show: its answer on standard error"
# An answer that cannot be written (a full disk) fails the command.
if [ -w /dev/full ]; then
    while IFS='|' read -r what args; do
        # shellcheck disable=SC2086  # the arguments of one command
        "$front" $args >/dev/full 2>"$work/err"
        got=$?
        [ "$got" = 1 ] || fail "$what to a full disk: exit $got, expected 1"
        grep -q "could not be written to standard output" "$work/err" || fail "$what to a full disk: not said"
    done <<EOF
information|info $sdb --password-env=KXPW
log names|log-name $sdb --show
created version|created-version $sdb
EOF
fi
expect 0 "backup with --quiet" -- "$front" --quiet backup "$sdb" "$work/quiet-copy" --password-env=KXPW --yes
grep -q "percent" "$work/err" && fail "--quiet: the backup's progress shown"
expect 0 "transfer of a log with no published table" -- "$front" transfer --log="$work/status.log" "$work/t2.txt"
grep -q "^0 commands written.*only the changes of published tables" "$work/err" ||
    fail "transfer: no word that only published tables are transferred"
grep -q "failed: failed" "$work/err" "$work/out" && fail "a line says failed twice"
"$front" agent "$adb" --once --password-env=KXPW --output-log="$work/agent-output.txt" >/dev/null 2>&1
grep -q "Sending a message to shop" "$work/agent-output.txt" 2>/dev/null || fail "agent: its --output-log not written"
expect 1 "agent of a database without remote users" -- "$front" agent "$sdb" --once --password-env=KXPW
grep -q "Synchronizes a database" "$work/err" && fail "agent: the synchronization client's banner"
grep -q "^error: *$" "$work/err" && fail "agent: an empty error line"
grep -q "Replication agent" "$work/err" || fail "agent: its own banner missing"

# ---- Ctrl-C and TERM in the middle of each long command --------------------------------------------

# stopped SIGNAL PATTERN WHAT STATUS -- command...: the command's standard error is read line by line
# as it comes; at the first line with PATTERN the command is frozen (STOP), sent SIGNAL and let go on
# (CONT), so that the signal lands in the middle of its run, whatever its speed. It must end promptly
# with STATUS and say that it stopped.
stopped() {
    local sig=$1 pattern=$2 what=$3 want=$4 pid line reader
    shift 5
    rm -f "$work/errpipe" "$work/err"
    mkfifo "$work/errpipe"
    "$@" >"$work/out" 2>"$work/errpipe" </dev/null &
    pid=$!
    {
        while IFS= read -r line; do
            printf '%s\n' "$line" >>"$work/err"
            if [[ $line == *"$pattern"* ]]; then
                kill -STOP "$pid" 2>/dev/null
                kill -"$sig" "$pid" 2>/dev/null
                kill -CONT "$pid" 2>/dev/null
                break
            fi
        done
        cat >>"$work/err"
    } <"$work/errpipe" &
    reader=$!
    finished "$pid" "$what"
    wait "$reader"
    [ "$code" = "$want" ] || { fail "$what: exit $code, expected $want"; sed 's/^/    /' "$work/err" >&2; }
    grep -qi "stopped" "$work/err" || fail "$what: the stop was not said"
}

# A database and log large enough that each command runs a while: 2^17 rows.
big="$work/big.db"
"$front" create "$big" --password-env=KXPW >/dev/null 2>&1 || fail "create $big"
{
    printf 'CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(100))\ngo\n'
    printf "INSERT INTO t VALUES (1, 'a row of a table large enough to take a while')\ngo\n"
    for _ in $(seq 1 17); do printf 'INSERT INTO t SELECT id + (SELECT max(id) FROM t), v FROM t\ngo\n'; done
} >"$work/big.sql"
"$front" --quiet reload "$big" "$work/big.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $big"
"$front" --quiet unload "$big" "$work/big-rows" "$work/big-rows.sql" --password-env=KXPW >/dev/null 2>&1 ||
    fail "unload $big"
"$front" --quiet backup "$big" "$work/big-copy" --password-env=KXPW >/dev/null 2>&1 || fail "backup $big"
printf 'the translation before\n' >"$work/big.sql.out"
kept=("$work/big-rows.sql" "$work"/big-rows/*.dat "$work"/big-copy/* "$work/big.sql.out")
sums=$(cksum "${kept[@]}")
cat >"$work/spin.sql" <<'EOF'
CREATE TABLE IF NOT EXISTS spin (i INTEGER)
go
BEGIN
    DECLARE n INTEGER;
    SET n = 0;
    WHILE n < 2000000000 LOOP
        SET n = n + 1;
    END LOOP;
END
go
INSERT INTO spin VALUES (1)
go
EOF
stopped INT "rows (" "unload inside a table" 5 -- "$front" unload "$big" "$work/big-rows" "$work/big-rows.sql" \
    --password-env=KXPW --yes
stopped TERM "VALIDATE DATABASE" "validation" 5 -- "$front" validate "$big" --password-env=KXPW
stopped INT "% of the log" "translation" 5 -- "$front" translate "$work/big.log" "$work/big.sql.out" --yes
grep -q "at [0-9]*% of the log" "$work/err" || fail "translation: how far it got not said"
stopped INT "log transfer into" "log transfer" 5 -- "$front" transfer --log="$work/big.log" "$work/big.txt"
[ -e "$work/big.txt" ] && fail "log transfer: a stopped transfer left its output"
stopped INT "pages (" "backup" 5 -- "$front" backup "$big" "$work/big-copy" --password-env=KXPW --yes
stopped INT "one pass" "agent, one pass" 5 -- "$front" agent "$adb" --once --password-env=KXPW
[ "$sums" = "$(cksum "${kept[@]}")" ] || fail "a stopped command changed what was there before it"
stopped TERM "1 of 3 statements" "reload inside a statement" 5 -- "$front" reload "$big" "$work/spin.sql" \
    --password-env=KXPW
grep -q "at line 3 (statement 2 of 3)" "$work/err" || fail "reload: the statement it reached not said"
# Ctrl-C typed on the terminal of the same reload, inside its statement that runs until stopped.
typed_stop "1 of 3 statements" "reload stopped on its terminal" -- "$front" reload "$big" "$work/spin.sql" \
    --password-env=KXPW
[ "$code" = 5 ] || { fail "reload on a terminal: exit $code, expected 5"; sed 's/^/    /' "$work/tty" >&2; }
grep -q "Stopped by Ctrl-C at line 3 (statement 2 of 3)" "$work/tty" ||
    fail "reload on a terminal: the stop and the statement it reached not said"
expect 0 "unload of the table the stopped reloads would have filled" -- "$front" --quiet unload "$big" \
    "$work/spun" "$work/spun.sql" --password-env=KXPW --table=spin
spun=("$work/spun/"*.dat)
[ "${#spun[@]}" = 1 ] && [ -f "${spun[0]}" ] || fail "reload: no one data file of the table unloaded"
[ -s "${spun[0]}" ] && fail "reload: the statements after the stop were run"

# Ctrl-C at a password question: nothing is done, and the status says it was stopped.
typed_stop "Password: " "Ctrl-C at the password" -- "$front" info "$sdb"
[ "$code" = 5 ] || { fail "Ctrl-C at the password: exit $code, expected 5"; sed 's/^/    /' "$work/tty" >&2; }
grep -q "stopped by Ctrl-C at the question for the Password" "$work/tty" || fail "Ctrl-C at the password: not said"

# ---- Synchronization with the server command ------------------------------------------------------

export KXSYNCPW="the shop's; password" KXSYNCBAD="not it"
sync_server "$syncserver"
sdb2="$work/sync.db"
"$front" create "$sdb2" --password-env=KXPW >/dev/null 2>&1 || fail "create $sdb2"
sync_script "$work/sync.sql"
"$front" reload "$sdb2" "$work/sync.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $sdb2"
printf '%s\n' "$KXSYNCPW" >"$work/syncpw"
outcomes <<EOF
0, sync with the server's password from a variable|0|== done||sync "$sdb2" --publication=pub --password-env=KXPW --server-password-env=KXSYNCPW
0, sync by the client's switches, the secrets before them from a file|0|== done||sync --password-file="$work/pw" --server-password-file="$work/syncpw" -c "UID=DBA;DBF=$sdb2" -n pub
4, sync with a password the server refuses|4|not valid||sync "$sdb2" --publication=pub --password-env=KXPW --server-password-env=KXSYNCBAD
EOF
# Without an option for it, the password at the server is asked on the terminal as the database's
# is, without echo, and shown nowhere.
typed "Password at the server" "$KXSYNCPW"$'\n' "sync asking for the server's password" -- "$front" sync "$sdb2" \
    --publication=pub --password-env=KXPW
[ "$code" = 0 ] || { fail "sync asking for the server's password: exit $code"; sed 's/^/    /' "$work/tty" >&2; }
grep -qF "$KXSYNCPW" "$work/tty" && fail "sync: the server's password typed was shown"
"$syncserver" rows "$work/server" >"$work/server-rows.txt" 2>&1
grep -qx "1,'one'" "$work/server-rows.txt" || fail "the server does not hold the row: $(cat "$work/server-rows.txt")"
# A scheduled synchronization runs until it is stopped: TERM while it waits for its next one ends it
# (0 after a synchronization that went well, the failure's status after one that failed; a
# failure before that was said when it came); TERM during one still stops it (5).
while IFS='|' read -r what status word password; do
    background "Next synchronization at" -- "$front" sync "$sdb2" --publication=pub --password-env=KXPW \
        --server-password-env="$password" --extended-options="Schedule=EVERY:01:00"
    # The time is written "Mmm dd hh:nn:ss" with a small am or pm.
    grep -Eq "Next synchronization at [A-Z][a-z]+ [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(am|pm)" "$work/err" ||
        fail "scheduled sync, $what: the next time not said as \"Mmm dd hh:nn:ssam\": $(grep Next "$work/err")"
    kill -TERM "$pid"
    finished "$pid" "scheduled sync: $what"
    [ "$code" = "$status" ] || { fail "scheduled sync, $what: exit $code, expected $status"; sed 's/^/    /' "$work/err" >&2; }
    grep -q "== stopped by TERM$word" "$work/err" || { fail "scheduled sync, $what: \"stopped\" not said"; sed 's/^/    /' "$work/err" >&2; }
done <<EOF
stopped while it waits|0| (exit status 0)|KXSYNCPW
stopped while it waits after a failed synchronization|4|; its last synchronization failed|KXSYNCBAD
EOF
# A client in server mode serves its requests until it is stopped: TERM while it waits for the first
# ends it as TERM ends a schedule's wait.
background "Waiting for a synchronization request" -- "$front" sync --password-env=KXPW \
    -c "UID=DBA;DBF=$sdb2" -sm -po $((20000 + $$ % 20000))
grep -q "Waiting for a synchronization request" "$work/err" || fail "server mode: no wait for a request shown"
kill -TERM "$pid"
finished "$pid" "server mode stopped while it waits"
[ "$code" = 0 ] || { fail "server mode stopped: exit $code, expected 0"; sed 's/^/    /' "$work/err" >&2; }
grep -q "^== stopped by TERM (exit status 0)" "$work/err" ||
    { fail "server mode stopped: \"stopped\" not said"; sed 's/^/    /' "$work/err" >&2; }
# A server that keeps silent: the wait is shown as it grows, and Ctrl-C ends it at once.
kill -STOP "$server"
background "still waiting after" -- "$front" sync "$sdb2" --publication=pub --password-env=KXPW \
    --server-password-env=KXSYNCPW
grep -q "still waiting after" "$work/err" || fail "sync: no progress while the server keeps silent"
kill -INT "$pid"
finished "$pid" "sync waiting for a silent server"
[ "$code" = 5 ] || { fail "sync stopped: exit $code, expected 5"; sed 's/^/    /' "$work/err" >&2; }
kill -CONT "$server"
kill -TERM "$server"
wait "$server" || fail "the synchronization server did not end as asked"

erase_db() { "$front" erase "$db" --yes >/dev/null 2>&1; }
erase_db
[ -e "$db" ] && fail "erase left the database"
[ "$failures" = 0 ] && echo "all front-end cases passed"
exit $((failures > 0))
