#!/usr/bin/env bash
# The README's line for running from the build folder, as written: from a folder whose build/demo is
# this build, the front end finds its resources (created-version of a new database) and the message
# link it loads by name (msg-dump).
#
#   readme_build_line_test.sh README.md BUILD_DIR
set -euo pipefail
readme=$(realpath "$1")
build=$(realpath "$2")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# The line: from "`VORN_RES_DIR=" to the closing "`", over its line break.
line=$(tr '\n' ' ' <"$readme" | grep -o '`VORN_RES_DIR=[^`]*`' | head -1 | tr -d '`')
[ -n "$line" ] || fail "no build-folder line in $readme"
case "$line" in *" --help") ;; *) fail "the line does not end with --help: $line" ;; esac
mkdir -p "$WORK/build"
ln -s "$build" "$WORK/build/demo"
cd "$WORK"
export KXDIR17= KXPW=demo-password
run() { eval "${line% --help} $*"; }
run --help >/dev/null || fail "$line"
run create x.db --password-env=KXPW >out 2>err || fail "create: $(cat err)"
run created-version x.db >out 2>err || fail "created-version: $(cat err)"
grep -q "[0-9]" out || fail "created-version printed no release: $(cat out)"
mkdir addr
run msg-dump "$WORK/addr" >out 2>err || fail "msg-dump of an empty address: $(cat err)"
if grep -q "cannot be loaded" err; then fail "msg-dump did not load its link: $(cat err)"; fi
echo "the README's build-folder line runs as written"
