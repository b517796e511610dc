#!/usr/bin/env bash
# Library code must not depend on the host's C locale (a front end may have set any): ASCII
# helpers of utils/text/ascii.h instead of strcasecmp and <cctype>.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/check/lib.sh
# Builds the table of the host's own character set: the host locale is what it asks for.
allowed='^utils/locale/os_chartable\.cpp$'
pattern='\b(strn?casecmp|strn?casecmp_l|is(alpha|alnum|digit|xdigit|space|blank|upper|lower|punct|print|graph|cntrl)|to(upper|lower)|strto[fd]|strtold|atof)[[:space:]]*\(|#[[:space:]]*include[[:space:]]*<(cctype|ctype\.h)>'
# One grep over every file: a process per file made this check one of the slowest of the suite.
# Comments, members (a.tolower(), X::isdigit()) and declarations of members are not calls.
found=$(kx_library_code "$allowed" | xargs -0 -r grep -nHE "$pattern" \
    | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' | grep -vE '(ascii::|\.|->|::)(is|to)[a-z_]+\(' \
    | grep -vE '^[^:]+:[0-9]+:[[:space:]]*(virtual[[:space:]]+)?(void|bool|int|char|unsigned)[[:space:]]+(is|to)[a-z]+\(' \
    || true)
if [ -n "$found" ]; then
    echo "$found"
    echo; echo "locale-dependent calls in library code (use utils/text/ascii.h)" >&2
    exit 1
fi
echo "no locale-dependent calls"
