#!/usr/bin/env bash
# Dependencies run one way: no file includes a header from a layer written after its own in
# cmake/layers.txt (lowest first). A lower layer that needs a higher one's service asks through a
# seam the higher one installs (utils/text/ut_mbcs.h, utils/text/ut_msgsource.h).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/check/lib.sh
kx_sources utils security dbfile dbtools streams db include | grep -E '\.(c|cc|cpp|h|inc)$' \
    | grep -v '_test\.cpp$' | awk -v layers=cmake/layers.txt '
function exists(path,   t, r) {
    r = (getline t < path); close(path); return r >= 0
}
function layer_of(dir,   d) {
    for (d = dir; d != ""; d = (d ~ /\//) ? substr(d, 1, match(d, /\/[^\/]*$/) - 1) : "")
        if (d in rank) return rank[d]
    return -1
}
function dirname(p) { return (p ~ /\//) ? substr(p, 1, match(p, /\/[^\/]*$/) - 1) : "" }
BEGIN {
    n = 0
    while ((getline line < layers) > 0) {
        sub(/#.*/, "", line)
        if (line ~ /^[ \t]*$/) continue
        split(line, names, /[ \t]+/)
        for (i in names) if (names[i] != "") { rank[names[i]] = n; label[n] = label[n] " " names[i] }
        n++
    }
    bad = 0
}
{
    file = $0; own = layer_of(dirname(file))
    if (own < 0) { print file ": its folder has no layer in " layers; bad = 1; next }
    ln = 0
    while ((getline text < file) > 0) {
        ln++
        if (text !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
        inc = text; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
        if (exists(inc)) target = inc
        else if (exists("include/" inc)) target = "include/" inc
        else if (exists(dirname(file) "/" inc)) target = dirname(file) "/" inc
        else continue  # a platform header or a generated one
        t = layer_of(dirname(target))
        if (t > own) { printf "%s:%d: includes %s, a layer above its own\n", file, ln, target; bad = 1 }
    }
    close(file)
}
END { exit bad }'
echo "layers hold"
