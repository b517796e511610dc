# Sourced by the walk-through tests: a change whose transaction the database's log cannot take.
#   failed_log_write DB LOG
# Changes made in place first grow the log past the database, so that a file-size limit just past the
# log's end (ulimit -f, in a subshell) holds back the log's write alone; the change then fails saying
# so, and the log is left byte for byte as it was. Uses kxfront on the PATH, KXPW and the caller's
# fail function; the table "notes" it makes belongs to no publication.
failed_log_write() {
    local db=$1 log=$2 dir
    dir=$(dirname "$db")
    printf "CREATE TABLE notes (id INTEGER PRIMARY KEY, body LONG VARCHAR)\ngo\nINSERT INTO notes VALUES (1, '')\ngo\n" \
        >"$dir/notes.sql"
    kxfront reload "$db" "$dir/notes.sql" --password-env=KXPW --quiet >/dev/null 2>&1 || fail "the table notes in $db"
    : >"$dir/grow.sql"
    for i in $(seq 1 30); do
        printf "UPDATE notes SET body = printf('%%.30000c', '%s') WHERE id = 1\ngo\n" $((i % 10)) >>"$dir/grow.sql"
    done
    local rounds=0
    while [ "$(stat -c %s "$log")" -le $(($(stat -c %s "$db") + 65536)) ] && [ $rounds -lt 20 ]; do
        kxfront reload "$db" "$dir/grow.sql" --password-env=KXPW --quiet >/dev/null 2>&1 || fail "growing $log"
        rounds=$((rounds + 1))
    done
    printf "UPDATE notes SET body = printf('%%.60000c', 'y') WHERE id = 1\ngo\n" >"$dir/big.sql"
    local limit before
    limit=$(($(stat -c %s "$log") / 1024 + 8))
    before=$(cksum <"$log")
    (
        ulimit -f "$limit"
        kxfront reload "$db" "$dir/big.sql" --password-env=KXPW --quiet
    ) >/dev/null 2>"$dir/big.txt" && fail "a change past the file-size limit succeeded"
    grep -q "cannot write the transaction log .*: the file would pass the file-size limit" "$dir/big.txt" ||
        fail "the change past the file-size limit did not say why: $(cat "$dir/big.txt")"
    [ "$(cksum <"$log")" = "$before" ] || fail "the failed change left part of its transaction in $log"
}
