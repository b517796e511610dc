#!/usr/bin/env bash
# What the user had is kept: outputs that are no plain file (a device, a pipe, a symbolic link) are
# written where they are, never replaced by a file; a reload whose data key is wrong commits nothing;
# a damaged database's bytes stay as they were after the tools that find the damage; a server-side
# backup stopped by Ctrl-C keeps the backup before it; a log truncation its log's folder refuses
# (read-only, full) says why and leaves the log under its one name.
#   kxfront_kept_test.sh path/to/kxfront
# shellcheck source=front_test_lib.sh
. "$(dirname "$0")/front_test_lib.sh" "$1"
export KXPW='pass word;1'

db="$work/kept.db"
"$front" create "$db" --password-env=KXPW >/dev/null 2>&1 || fail "create $db"
printf "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20))\ngo\nINSERT INTO items VALUES (1, 'one')\ngo\n" \
    >"$work/items.sql"
"$front" reload "$db" "$work/items.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $db"

# ---- Outputs that are no plain file --------------------------------------------------------------

# Each command that writes OUTPUT ("@" in its arguments), with a word its output holds (a transfer of
# a log without publications writes no command).
commands() {
    cat <<EOF
translation|items|translate "$work/kept.log" @ --yes
log transfer||transfer --log="$work/kept.log" @ --yes
unload script|LOAD TABLE|unload "$db" "$work/rows-\$n" @ --password-env=KXPW --yes
collation|Collation|collation "$db" @ --password-env=KXPW --yes
EOF
}

# A pipe: its reader gets the whole output, and the pipe stays a pipe.
n=0
while IFS='|' read -r what word args; do
    n=$((n + 1))
    rm -f "$work/pipe" "$work/read"
    mkfifo "$work/pipe"
    # A writer that never opens the pipe would leave its reader waiting.
    timeout 60 cat "$work/pipe" >"$work/read" &
    reader=$!
    eval "set -- ${args//@/\"\$work/pipe\"}"
    timeout 60 "$front" "$@" >/dev/null 2>"$work/err" || fail "$what into a pipe: exit $?: $(tail -2 "$work/err")"
    [ -p "$work/pipe" ] || fail "$what into a pipe: the pipe was replaced"
    wait "$reader"
    if [ -n "$word" ]; then
        grep -q "$word" "$work/read" || fail "$what into a pipe: the reader did not get the output"
    fi
done < <(commands)

# A symbolic link: the file it leads to is replaced, the link stays.
n=10
while IFS='|' read -r what word args; do
    n=$((n + 1))
    rm -f "$work/link" "$work/linked"
    echo "before" >"$work/linked"
    ln -s linked "$work/link"
    eval "set -- ${args//@/\"\$work/link\"}"
    "$front" "$@" >/dev/null 2>"$work/err" || fail "$what through a link: exit $?: $(tail -2 "$work/err")"
    [ -L "$work/link" ] || fail "$what through a link: the link was replaced"
    { [ -z "$word" ] || grep -q "$word" "$work/linked"; } && ! grep -q "^before$" "$work/linked" ||
        fail "$what through a link: the file it leads to not written"
done < <(commands)

# A device: as root, a null device made in a private mount namespace (nothing outside it sees it);
# it stays the device, and its bytes go nowhere.
if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
    mkdir "$work/dev"
    n=20
    while IFS='|' read -r what word args; do
        n=$((n + 1))
        eval "set -- \"\$front\" ${args//@/\"\$work/dev/null\"}"
        # shellcheck disable=SC2016  # expanded by the inner shell
        unshare -m --propagation private bash -c '
            dev=$1; shift
            mount -t tmpfs none "$dev" && mknod -m 666 "$dev/null" c 1 3 || exit 99
            "$@" >/dev/null 2>"$dev/../err" || exit 98
            [ -c "$dev/null" ] || exit 97
            [ "$(ls -A "$dev")" = null ] || exit 96' inner "$work/dev" "$@"
        case $? in
        0) ;;
        96) fail "$what into a device: a file left beside the device" ;;
        97) fail "$what into a device: the device was replaced" ;;
        98) fail "$what into a device: failed: $(tail -2 "$work/err")" ;;
        *) fail "$what into a device: the device could not be made" ;;
        esac
    done < <(commands)
fi

# ---- A reload's data key, checked before anything commits -------------------------------------------

export KXDATAKEY="the data's key" KXWRONGKEY="not the data's key"
"$front" unload "$db" "$work/crypt-rows" "$work/crypt.sql" --password-env=KXPW --data-key-env=KXDATAKEY \
    --yes >/dev/null 2>&1 || fail "encrypted unload"
"$front" create "$work/again.db" --password-env=KXPW >/dev/null 2>&1 || fail "create $work/again.db"
"$front" reload "$work/again.db" "$work/crypt.sql" --password-env=KXPW --data-key-env=KXWRONGKEY \
    >/dev/null 2>"$work/err"
code=$?
[ "$code" = 4 ] || { fail "reload with a wrong data key: exit $code, expected 4"; sed 's/^/    /' "$work/err" >&2; }
grep -q "does not open" "$work/err" || fail "reload with a wrong data key: the key's refusal not said"
"$front" reload "$work/again.db" "$work/crypt.sql" --password-env=KXPW --data-key-env=KXDATAKEY \
    >/dev/null 2>"$work/err" || fail "reload with the right key after a wrong one: $(tail -3 "$work/err")"
"$front" unload "$work/again.db" "$work/again-rows" "$work/again.sql" --password-env=KXPW --yes \
    >/dev/null 2>&1
cat "$work/again-rows"/*.dat 2>/dev/null | grep -q "'one'" || fail "reload with the right key: the rows did not come"

# ---- A tool that only reads leaves the database as it was ----------------------------------------

# A database no tool has unloaded yet, and a copy whose page of rows (the file's last page) has a
# flipped byte. Copies beside it share its log.
base="$work/base.db"
"$front" create "$base" --password-env=KXPW >/dev/null 2>&1 || fail "create $base"
{
    printf 'CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(200))\ngo\n'
    for i in $(seq 1 100); do printf "INSERT INTO t VALUES (%d, '%0150d')\ngo\n" "$i" "$i"; done
} >"$work/rows.sql"
"$front" --quiet reload "$base" "$work/rows.sql" --password-env=KXPW >/dev/null 2>&1 || fail "reload $base"
cp "$base" "$work/flipped.db"
pages=$(($(stat -c %s "$work/flipped.db") / 4096))
offset=$((4096 * (pages - 1) + 100))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/flipped.db")
# shellcheck disable=SC2059  # the format is the byte's octal escape
printf "\\$(printf %o $((byte ^ 255)))" | dd of="$work/flipped.db" bs=1 seek="$offset" conv=notrunc status=none
# A copy whose page 1 (the engine's first page, read as the database opens) has a flipped byte.
cp "$base" "$work/flipped1.db"
byte=$(od -An -tu1 -j 4196 -N1 "$work/flipped1.db")
# shellcheck disable=SC2059
printf "\\$(printf %o $((byte ^ 255)))" | dd of="$work/flipped1.db" bs=1 seek=4196 conv=notrunc status=none
# Each undamaged case reads a fresh copy, so an unload is the database's first.
while IFS='|' read -r what code pattern name args; do
    case "$name" in flipped*) ;; *) cp "$base" "$work/$name.db" ;; esac
    before=$(cksum <"$work/$name.db")/$(cksum <"$work/base.log")
    eval "set -- $args"
    "$front" "$@" >/dev/null 2>"$work/err" </dev/null
    got=$?
    [ "$got" = "$code" ] || { fail "$what: exit $got, expected $code"; sed 's/^/    /' "$work/err" >&2; }
    [ -z "$pattern" ] || grep -q "$pattern" "$work/err" || fail "$what: standard error lacks '$pattern'"
    [ "$before" = "$(cksum <"$work/$name.db")/$(cksum <"$work/base.log")" ] ||
        fail "$what: the database or its log changed"
done <<EOF
unload of a damaged page|2|fails its check|flipped|unload "$work/flipped.db" "$work/f-rows" "$work/f.sql" --password-env=KXPW --yes
backup of a damaged page|2|damaged|flipped|backup "$work/flipped.db" "$work/f-copy" --password-env=KXPW --yes
server-side backup of a damaged page|2|damaged|flipped|backup "$work/flipped.db" "$work/f-server" --mode=server --password-env=KXPW --yes
information with a damaged page 1|2|fails its check|flipped1|info "$work/flipped1.db" --password-env=KXPW
validation with a damaged page 1|2|fails its check|flipped1|validate "$work/flipped1.db" --password-env=KXPW
unload with a damaged page 1|2|fails its check|flipped1|unload "$work/flipped1.db" "$work/f1-rows" "$work/f1.sql" --password-env=KXPW --yes
backup with a damaged page 1|2|fails its check|flipped1|backup "$work/flipped1.db" "$work/f1-copy" --password-env=KXPW --yes
server-side backup with a damaged page 1|2|fails its check|flipped1|backup "$work/flipped1.db" "$work/f1-server" --mode=server --password-env=KXPW --yes
the first unload of a database|0||first|unload "$work/first.db" "$work/u-rows" "$work/u.sql" --password-env=KXPW --yes
backup of a database|0||copied|backup "$work/copied.db" "$work/c-copy" --password-env=KXPW --yes
server-side backup of a database|0||served|backup "$work/served.db" "$work/s-copy" --mode=server --password-env=KXPW --yes
validation of a database|0||checked|validate "$work/checked.db" --password-env=KXPW
information on a database|0||shown|info "$work/shown.db" --password-env=KXPW
EOF

# A log whose header (page 0) or first page of entries (page 1) has bytes overwritten, each beside its
# own copy of the database: a tool that reads the log (the server reads its header for every tool
# that connects; validation checks every page of it) says it is damaged and fails; one that reads
# nothing of the page goes on. Neither file changes.
for page in 0 1; do
    mkdir "$work/log$page"
    cp "$base" "$work/base.log" "$work/log$page/"
    head -c 200 /dev/zero | tr '\0' '\377' |
        dd of="$work/log$page/base.log" bs=1 seek=$((4096 * page + 300)) conv=notrunc status=none
done
while IFS='|' read -r what code pattern page args; do
    before=$(cksum <"$work/log$page/base.db")/$(cksum <"$work/log$page/base.log")
    eval "set -- $args"
    "$front" "$@" >/dev/null 2>"$work/err" </dev/null
    got=$?
    [ "$got" = "$code" ] || { fail "$what: exit $got, expected $code"; sed 's/^/    /' "$work/err" >&2; }
    [ -z "$pattern" ] || grep -q "$pattern" "$work/err" || fail "$what: standard error lacks '$pattern'"
    [ "$before" = "$(cksum <"$work/log$page/base.db")/$(cksum <"$work/log$page/base.log")" ] ||
        fail "$what: the database or its log changed"
done <<EOF
information with a damaged log header|2|base.log is damaged: its header|0|info "$work/log0/base.db" --password-env=KXPW
validation with a damaged log header|2|base.log is damaged: its header|0|validate "$work/log0/base.db" --password-env=KXPW
unload with a damaged log header|2|base.log is damaged: its header|0|unload "$work/log0/base.db" "$work/l0-rows" "$work/l0.sql" --password-env=KXPW --yes
validation with a damaged log page|2|base.log is damaged: page 1 fails|1|validate "$work/log1/base.db" --password-env=KXPW
information with a damaged log page (its header alone is read)|0||1|info "$work/log1/base.db" --password-env=KXPW
EOF

# ---- Damage anywhere ends a tool with its status, never by a signal --------------------------------

# Eight bytes flipped at places of the database (its engine's first pages, a page in the middle, the
# last pages, 200 bytes before its end) or of its log (the header, the first page of entries), each in
# a folder of its own with its log: every tool that reads the files through the front end ends with a
# status, 0 where it read nothing of the damage, else 2 naming the page; never by a signal. (A log
# whose header fails its check is not told from a file that is no log by translate: 3.)
flip8() {
    local file=$1 at=$2 i byte
    for i in 0 1 2 3 4 5 6 7; do
        byte=$(od -An -tu1 -j $((at + i)) -N1 "$file")
        # shellcheck disable=SC2059  # the format is the byte's octal escape
        printf "\\$(printf %o $((byte ^ 255)))" | dd of="$file" bs=1 seek=$((at + i)) conv=notrunc status=none
    done
}
size=$(stat -c %s "$base")
pages=$((size / 4096))
places="db:$((4096 + 300)) db:$((4096 * 2 + 100)) db:$((4096 * 3 + 2000)) db:$((4096 * (pages / 2) + 1000))"
places+=" db:$((4096 * (pages - 2) + 100)) db:$((size - 200)) log:300 log:$((4096 + 100))"
for place in $places; do
    which=${place%%:*} at=${place#*:}
    dir="$work/damaged-$which-$at"
    mkdir "$dir"
    cp "$base" "$dir/base.db"
    cp "$work/base.log" "$dir/base.log"
    flip8 "$dir/base.$which" "$at"
    page=$((at / 4096))
    while IFS='|' read -r tool args; do
        [ "$which" = log ] || [ "$tool" != translate ] || continue
        eval "set -- $args"
        (cd "$dir" && exec "$front" "$@" >/dev/null 2>"$work/err" </dev/null)
        got=$?
        what="$tool with $which bytes $at..$((at + 7)) flipped"
        if [ "$got" -ge 128 ]; then
            fail "$what: ended by signal $((got - 128))"
            sed 's/^/    /' "$work/err" >&2
        elif [ "$got" != 0 ] && [ "$got" != 2 ] && [ "$tool/$got/$at" != translate/3/300 ]; then
            fail "$what: exit $got, expected 0 or 2"
            sed 's/^/    /' "$work/err" >&2
        elif [ "$got" = 2 ] && [ "$which" = db ] && ! grep -qi "page $page\b" "$work/err"; then
            fail "$what: the damaged page $page not named: $(grep -m1 -i damaged "$work/err")"
        fi
    done <<'EOF'
info|info base.db --password-env=KXPW
validate|validate base.db --password-env=KXPW
unload|unload base.db rows rows.sql --password-env=KXPW --yes
schema|unload base.db schema schema.sql --password-env=KXPW --yes --schema-only
backup|backup base.db copy --password-env=KXPW --yes
collations|collations base.db --password-env=KXPW
collation|collation base.db collation.txt --password-env=KXPW --yes
translate|translate base.log translated.sql --yes
EOF
done

# ---- A server-side backup stopped by Ctrl-C ---------------------------------------------------------

# stopped SIGNAL PATTERN WHAT -- command...: at the first line of standard error with PATTERN the
# command is frozen, sent SIGNAL and let go on, so the signal lands in the middle of its run; its
# exit status goes into $code.
stopped() {
    local sig=$1 pattern=$2 what=$3 pid line
    shift 4
    rm -f "$work/errpipe" "$work/err"
    mkfifo "$work/errpipe"
    "$@" >/dev/null 2>"$work/errpipe" </dev/null &
    pid=$!
    exec 8<"$work/errpipe"
    while IFS= read -r line <&8; do
        printf '%s\n' "$line" >>"$work/err"
        if [[ $line == *"$pattern"* ]]; then
            kill -STOP "$pid"
            # What it wrote before it froze: a fast run may have finished the work already.
            : >"$work/early"
            while IFS= read -r -t 0.3 line <&8; do
                printf '%s\n' "$line" >>"$work/err"
                printf '%s\n' "$line" >>"$work/early"
            done
            kill -"$sig" "$pid" && kill -CONT "$pid"
            break
        fi
    done
    cat <&8 >>"$work/err"
    exec 8<&-
    wait "$pid"
    code=$?
}

"$front" backup "$db" "$work/server-copy" --mode=server --password-env=KXPW --yes >/dev/null 2>&1 ||
    fail "the first server-side backup"
# The database is copied first, then its log: the stop comes between the two. A log of some size
# keeps the copy going while the signal comes; a run that had copied the log before the stop landed
# completes, says the stop came too late, and is tried again.
for i in $(seq 1 300); do printf "INSERT INTO items VALUES (%d, '%020d')\ngo\n" $((i + 1000)) "$i"; done >"$work/grow.sql"
"$front" --quiet reload "$db" "$work/grow.sql" --password-env=KXPW >/dev/null 2>&1 || fail "growing the log"
for try in 1 2 3 4 5; do
    sums=$(cd "$work/server-copy" && cksum ./*)
    stopped INT "Backed up kept.db" "server-side backup" -- "$front" backup "$db" "$work/server-copy" \
        --mode=server --password-env=KXPW --yes
    [ "$code" = 0 ] || break
    # Tried again when the log was copied before the stop landed, said or not yet said when it froze.
    grep -q "Backed up kept.log" "$work/early" || grep -q "could no longer be stopped" "$work/err" || break
done
[ "$code" = 5 ] || { fail "server-side backup stopped: exit $code, expected 5"; sed 's/^/    /' "$work/err" >&2; }
grep -qi "stopped" "$work/err" || fail "server-side backup: the stop was not said"
[ "$sums" = "$(cd "$work/server-copy" && cksum ./*)" ] || fail "server-side backup: the earlier backup was not kept"

# ---- A log truncation its log's folder refuses; log names on a full disk ---------------------------

# The log's folder read-only (a bind mount) or full (a small file system), in a mount namespace of
# its own: the reason is said, and the log stays as it was under its one name (no renamed second
# name of it left), so that the truncation runs once the folder takes it. A new log name that the
# full disk refuses is not said to be in use. Each case's failures come back as lines of
# $work/refused.
if unshare -rm true 2>/dev/null; then
    # shellcheck disable=SC2016  # expanded by the inner shell
    unshare -rm bash -c '
        front=$1 work=$2
        no() { echo "$*" >>"$work/refused"; }
        for what in read-only full; do
            folder=$work/trunc-$what
            mkdir -p "$folder" "$work/trunc"
            if [ "$what" = full ]; then
                mount -t tmpfs -o size=256k none "$folder" || exit 99
                "$front" create "$folder/n.db" --password-env=KXPW >/dev/null 2>&1 || no "$what: create n.db"
            fi
            "$front" create "$work/trunc/$what.db" --log="$folder/t.log" --password-env=KXPW >/dev/null 2>&1 ||
                no "$what: create"
            sum=$(cksum <"$folder/t.log")
            if [ "$what" = full ]; then
                dd if=/dev/zero of="$folder/filler" bs=4k 2>/dev/null
                why="the disk is full"
            else
                mount --bind "$folder" "$folder" && mount -o remount,ro,bind "$folder" || exit 99
                why="Read-only file system"
            fi
            "$front" truncate-log "$work/trunc/$what.db" --password-env=KXPW >/dev/null 2>"$work/trunc.err"
            code=$?
            [ "$code" = 1 ] || no "$what: exit $code, expected 1: $(tr "\n" " " <"$work/trunc.err")"
            grep -q "^error: .*t\.log.*: $why" "$work/trunc.err" || no "$what: \"$why\" not said: $(tr "\n" " " <"$work/trunc.err")"
            left=$(cd "$folder" && ls | grep -v "^filler$\|^n\.db$\|^n\.log$" | tr "\n" " ")
            [ "$left" = "t.log " ] || no "$what: the folder holds $left"
            [ "$sum" = "$(cksum <"$folder/t.log")" ] || no "$what: the log changed"
            if [ "$what" = full ]; then
                "$front" log-name "$folder/n.db" --log=x.log >/dev/null 2>"$work/trunc.err"
                code=$?
                [ "$code" = 1 ] || no "log-name on a full disk: exit $code, expected 1: $(tr "\n" " " <"$work/trunc.err")"
                grep -q "now uses" "$work/trunc.err" && no "log-name on a full disk: the new name said to be in use"
                grep -q "^error: .*No space left on device" "$work/trunc.err" ||
                    no "log-name on a full disk: the reason not said: $(tr "\n" " " <"$work/trunc.err")"
                "$front" log-info "$folder/n.db" 2>/dev/null | grep -qx "log: $folder/n.log" || no "log-name on a full disk: the name changed"
                rm "$folder/filler"
            else
                umount "$folder"
            fi
            "$front" truncate-log "$work/trunc/$what.db" --password-env=KXPW >/dev/null 2>"$work/trunc.err" ||
                no "$what: the truncation once the folder takes it: $(tr "\n" " " <"$work/trunc.err")"
        done' inner "$front" "$work" || fail "log truncation on a refusing folder: no mount could be made"
    while IFS= read -r line; do fail "refused by the folder: $line"; done < <(cat "$work/refused" 2>/dev/null)
else
    echo "note: no mount namespace here: log truncation on a read-only or full folder not tried"
fi

[ "$failures" = 0 ] && echo "all cases of kept files passed"
exit $((failures > 0))
