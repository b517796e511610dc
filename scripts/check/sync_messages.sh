#!/usr/bin/env bash
# Every message number the synchronization client can issue has a text in resources/en.msg: a
# number without one shows as an empty line ("(1065) "). The numbers are read from the client's
# code: its message constants (kMsg... = N) and the numbers it passes where the reporting calls
# take a message number.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/check/lib.sh
files=()
while IFS= read -r f; do
    case "$f" in *_test.cpp | *test_util.h) continue ;; esac
    files+=("$f")
done < <(kx_sources dbtools/sync | grep -E '\.(cpp|h)$')
# Comments are no calls.
code=$(printf '%s\0' "${files[@]}" | xargs -0 -r cat | sed -E 's#//.*$##')
type='(DBSYNC_[A-Z_]+|DbsyncMsgType\([0-9]+\)|[A-Za-z_]+)'
numbers=$(
    {
        # Message constants.
        grep -oE '\bkMsg[A-Za-z0-9_]*[[:space:]]*=[[:space:]]*[0-9]+' <<<"$code" | grep -oE '[0-9]+$'
        # Calls that take (type, output number, message number, ...); the message number may be a
        # choice (a ? 11218 : 8963).
        grep -oE "\b(OutputMsgByID|say|say_u)\($type,[^,]+,[^,)]+" <<<"$code" | sed -E 's/.*,//' \
            | grep -oE '\b[0-9]+\b' || true
        # Calls that take (output number, message number, ...).
        grep -oE '\b(ProtocolError|reportSubscriptions|show_text)\([0-9]+,[[:space:]]*[0-9]+' <<<"$code" | grep -oE '[0-9]+$'
        # Calls that take the message number first.
        grep -oE '\b(GeneralErrorMsg|FormatMiscLangStr|GetString|fail)\([0-9]{4,5}\b' <<<"$code" \
            | grep -oE '[0-9]+$'
    } | sort -u
)
[ -n "$numbers" ] || { echo "no message numbers found in the synchronization client" >&2; exit 1; }
texts=$(grep -oE '^[0-9]+ \([^)]*\) .*[^[:space:]]' resources/en.msg | grep -oE "^[0-9]+" | sort -u)
missing=$(comm -23 <(echo "$numbers") <(echo "$texts"))
if [ -n "$missing" ]; then
    echo "$missing"
    echo; echo "message numbers of the synchronization client without a text in resources/en.msg" >&2
    exit 1
fi
echo "$(wc -l <<<"$numbers") message numbers of the synchronization client have texts"
