#!/usr/bin/env bash
# The front end as an administrator uses it: bad arguments refused before anything is made, every
# command on a database it created (with a name the connect string must quote), a stop of a live
# backup, and messages on standard error in the order of the steps.
#   kxfront_test.sh path/to/kxfront
set -uo pipefail
front=$1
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
expect 1 "sync without a synchronization driver" -- "$front" sync -c "uid=dba;pwd=$KXPW" -vo -mp hush -n pub
grep -q "hush\|pass word" "$work/err" "$work/out" && fail "sync showed a secret"
grep -q "Argument 5: \*\*\*" "$work/err" || fail "sync: the echo of its arguments is missing"

# No password source and no terminal: said, nothing created.
expect 65 "no password" -- setsid "$front" create "$db" </dev/null
[ -e "$db" ] && fail "create without a password made the file"
grep -q "no terminal" "$work/err" || fail "no password: reason not said"

# Every command on a database whose name holds a blank, a ";" and an apostrophe.
expect 0 "create" -- "$front" create "$db" --password-env=KXPW
[ -f "$db" ] && [ -f "$work/a b;c'd.log" ] || fail "create: the database or its log is missing"
expect 3 "create over an existing file" -- "$front" create "$db" --password-env=KXPW
expect 0 "created-version" -- "$front" created-version "$db"
[ "$(cat "$work/out")" = 17 ] || fail "created-version: printed \"$(cat "$work/out")\""
printf '%s\n' "$KXPW" >"$work/pw"
printf 'not the password\n' >"$work/wrong"
conn="UID=DBA;PWD='pass word;1';DBF='$(printf '%s' "$db" | sed "s/'/''/g")'"
cases <<EOF
information|0|info "$db" --password-env=KXPW --page-usage
information from a password file|0|info "$db" --password-file="$work/pw"
information by connect string|0|info --connect="$conn"
wrong password|9|info "$db" --password-file="$work/wrong"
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
[ -s "$work/collation.txt" ] || fail "collation: no file written"

# An encrypted database: its key from a variable, needed to connect and to erase.
export KXKEY="key; with 'quotes'"
enc="$work/secret.db"
cases <<EOF
encrypted: create|0|create "$enc" --encrypt --key-env=KXKEY --password-env=KXPW
encrypted: information with the key|0|info "$enc" --password-env=KXPW --key-env=KXKEY
encrypted: validation without the key|12|validate "$enc" --password-env=KXPW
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

erase_db() { "$front" erase "$db" --yes >/dev/null 2>&1; }
erase_db
[ -e "$db" ] && fail "erase left the database"
[ "$failures" = 0 ] && echo "all front-end cases passed"
exit $((failures > 0))
