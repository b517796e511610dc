# What the front end's shell tests share, sourced with the program under test as its argument: the
# program's path ($front), a private folder removed at the end ($work) and a count of failures that
# `fail` says and adds to.
#   . front_test_lib.sh path/to/kxfront
set -uo pipefail
front=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
