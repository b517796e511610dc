#!/usr/bin/env bash
# The README's replication walk-through as it stands: its sh block under "Replication between two
# databases" runs with kxfront on the PATH, then both databases must hold the same rows, the first
# copy and the shop's sale among them, and the agent on its schedule must have been stopped by its
# signal.
#   readme_replication_test.sh README.md path/to/kxfront
set -uo pipefail
readme=$1
front=$2
export WORK
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/bin"
ln -s "$front" "$WORK/bin/kxfront"
export PATH="$WORK/bin:$PATH"
bash "$(dirname "$0")/readme_block.sh" "$readme" "### Replication between two databases" >"$WORK/walk.sh"
[ -s "$WORK/walk.sh" ] || { echo "FAIL: no sh block in the README's replication section"; exit 1; }
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
bash -e "$WORK/walk.sh" >"$WORK/out" 2>"$WORK/err" </dev/null || {
    fail "the walk-through stopped (exit $?)"
    sed 's/^/    /' "$WORK/err" >&2
}
want=$(printf "'1','Zürich','9'\n'2','Ōsaka','20'\n'3','Basel','5'")
for site in hq shop; do
    got=$(cat "$WORK/$site-rows/"*.dat 2>/dev/null | sort)
    [ "$got" = "$want" ] || fail "$site holds \"$got\", expected \"$want\""
done
# The agent on its schedule was still running when it was stopped (else the block's kill fails) and
# ended as asked.
grep -q "^== stopped by TERM (exit status 0)" "$WORK/hq-agent.txt" || {
    fail "the scheduled agent did not end as asked"
    sed 's/^/    /' "$WORK/hq-agent.txt" >&2
}
[ "$(sort "$WORK/out")" = "$want" ] || fail "the block's last command showed \"$(cat "$WORK/out")\""

# A change at the head office, then its log truncated (the old log kept beside the databases'
# logs, which share the folder): the agent started there, the database named relative to the
# folder, finds the head office's own old log in the live log's folder and reads it only (the
# shop's log beside them is skipped); named with --log-dir, the same folder again.
eval "$(grep "^export KXPW=" "$WORK/walk.sh")"
cat >"$WORK/change.sql" <<EOF
UPDATE places SET stock = 42 WHERE id = 2
go
EOF
(
    cd "$WORK" || exit 1
    kxfront reload hq.db change.sql --password-env=KXPW --quiet &&
        kxfront truncate-log hq.db --password-env=KXPW --quiet
) >/dev/null 2>"$WORK/truncate.txt" || fail "change and truncation at the head office: $(cat "$WORK/truncate.txt")"
for dir in "" "--log-dir=$WORK"; do
    # shellcheck disable=SC2086
    (cd "$WORK" && kxfront agent hq.db --once --password-env=KXPW $dir) >/dev/null 2>"$WORK/dir.txt" ||
        fail "the agent ${dir:-without --log-dir} failed: $(cat "$WORK/dir.txt")"
    grep -q "shop.log is a transaction log of another database" "$WORK/dir.txt" ||
        fail "the agent ${dir:-without --log-dir} did not say it skipped the shop's log: $(cat "$WORK/dir.txt")"
done
kxfront agent "$WORK/shop.db" --once --password-env=KXPW >/dev/null 2>"$WORK/shop-apply.txt" ||
    fail "the shop's agent failed: $(cat "$WORK/shop-apply.txt")"
grep -q "error" "$WORK/shop-apply.txt" && fail "the shop's agent met an error: $(cat "$WORK/shop-apply.txt")"
want=$(printf "'1','Zürich','9'\n'2','Ōsaka','42'\n'3','Basel','5'")
for site in hq shop; do
    kxfront unload "$WORK/$site.db" "$WORK/$site-after" "$WORK/$site-after.sql" --password-env=KXPW --quiet \
        >/dev/null 2>&1 || fail "unload of $site after the change"
    got=$(cat "$WORK/$site-after/"*.dat 2>/dev/null | sort)
    [ "$got" = "$want" ] || fail "after the truncation $site holds \"$got\", expected \"$want\""
done

# A change whose transaction the head office's log cannot take fails and leaves the log at its last
# whole transaction; the next change follows it, and every reader of the log reads on: the check,
# translation, transfer, and the agents, through which that change reaches the shop.
source "$(dirname "$0")/failed_log_write.sh"
failed_log_write "$WORK/hq.db" "$WORK/hq.log"
printf "UPDATE places SET stock = 41 WHERE id = 2\ngo\n" >"$WORK/after.sql"
kxfront reload "$WORK/hq.db" "$WORK/after.sql" --password-env=KXPW --quiet >/dev/null 2>"$WORK/after.txt" ||
    fail "the change after the failed one: $(cat "$WORK/after.txt")"
kxfront validate "$WORK/hq.db" --password-env=KXPW >"$WORK/validate.txt" 2>&1 ||
    fail "validate after the failed change: $(cat "$WORK/validate.txt")"
kxfront translate "$WORK/hq.log" "$WORK/hq-log.sql" --yes >/dev/null 2>"$WORK/translate.txt" ||
    fail "translate after the failed change: $(cat "$WORK/translate.txt")"
grep -q "stock.*41" "$WORK/hq-log.sql" 2>/dev/null || fail "the translation lacks the change after the failed one"
kxfront transfer --log="$WORK/hq.log" "$WORK/hq-transfer.txt" --yes >/dev/null 2>"$WORK/transfer.txt" ||
    fail "transfer after the failed change: $(cat "$WORK/transfer.txt")"
grep -q "41" "$WORK/hq-transfer.txt" 2>/dev/null || fail "the transfer lacks the change after the failed one"
kxfront agent "$WORK/hq.db" --once --password-env=KXPW --log-dir="$WORK" >/dev/null 2>"$WORK/hq-after.txt" ||
    fail "the head office's agent after the failed change: $(cat "$WORK/hq-after.txt")"
kxfront agent "$WORK/shop.db" --once --password-env=KXPW >/dev/null 2>"$WORK/shop-after.txt" ||
    fail "the shop's agent after the failed change: $(cat "$WORK/shop-after.txt")"
kxfront unload "$WORK/shop.db" "$WORK/shop-last" "$WORK/shop-last.sql" --password-env=KXPW --quiet >/dev/null 2>&1 ||
    fail "unload of the shop after the failed change"
grep -q "'2','Ōsaka','41'" "$WORK/shop-last/"*.dat 2>/dev/null ||
    fail "the change after the failed one did not reach the shop: $(cat "$WORK/shop-last/"*.dat 2>/dev/null)"

[ "$failures" = 0 ] && echo "the README's replication walk-through passed"
exit $((failures > 0))
