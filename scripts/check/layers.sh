#!/usr/bin/env bash
# Dependencies run one way: no file includes a header from a layer written after its own in
# cmake/layers.txt (lowest first). A lower layer that needs a higher one's service asks through a
# seam the higher one installs (utils/text/ut_mbcs.h, utils/text/ut_msgsource.h).
# Every quoted include must resolve: to a tracked file, a header beside the including file, a
# platform interface (platform/*/include) or a header the build generates (cmake/<name>.in, or a
# parser's header from the grammar <name>.y beside the includer). An
# include nothing resolves fails the check instead of slipping past it. Tests and their helpers
# (name_test.cpp, name_test_util.h) may reach any layer.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/check/lib.sh
platform_includes=$(ls -d platform/*/include 2>/dev/null | tr '\n' ' ')
kx_sources utils security frame dbfile dbtools streams db include platform testkit \
    | grep -E '\.(c|cc|cpp|h|inc)$' | grep -vE '_test(_util\.h|\.cpp)$' \
    | awk -v layers=cmake/layers.txt -v platform_includes="$platform_includes" '
function exists(path,   t, r) {
    r = (getline t < path); close(path); return r >= 0
}
# The layer of a file: the one of the path itself when listed, else of its nearest listed folder.
function layer_of(path,   d) {
    for (d = path; d != ""; d = (d ~ /\//) ? substr(d, 1, match(d, /\/[^\/]*$/) - 1) : "")
        if (d in rank) return rank[d]
    return -1
}
function dirname(p) { return (p ~ /\//) ? substr(p, 1, match(p, /\/[^\/]*$/) - 1) : "" }
function resolve(inc, from,   i, g) {
    if (exists(inc)) return inc
    if (exists("include/" inc)) return "include/" inc
    if (exists(dirname(from) "/" inc)) return dirname(from) "/" inc
    for (i = 1; i <= nplat; i++)
        if (exists(plat[i] "/" inc)) return plat[i] "/" inc
    if (exists("cmake/" inc ".in")) return "cmake/" inc ".in"
    # a header generated from the grammar beside the includer
    g = inc; sub(/\.h$/, ".y", g)
    if (g != inc && exists(dirname(from) "/" g)) return dirname(from) "/" g
    return ""
}
BEGIN {
    n = 0
    while ((getline line < layers) > 0) {
        sub(/#.*/, "", line)
        if (line ~ /^[ \t]*$/) continue
        split(line, names, /[ \t]+/)
        for (i in names) if (names[i] != "") { rank[names[i]] = n; label[n] = label[n] " " names[i] }
        n++
    }
    nplat = split(platform_includes, plat, / +/)
    if (plat[nplat] == "") nplat--
    bad = 0
}
{
    file = $0; own = layer_of(file)
    if (own < 0) { print file ": its folder has no layer in " layers; bad = 1; next }
    ln = 0
    while ((getline text < file) > 0) {
        ln++
        if (text !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
        inc = text; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
        target = resolve(inc, file)
        if (target == "") { printf "%s:%d: includes %s, which resolves to no file\n", file, ln, inc; bad = 1; continue }
        t = layer_of(target)
        if (t < 0) { printf "%s:%d: includes %s, which has no layer in %s\n", file, ln, target, layers; bad = 1; continue }
        if (t > own) { printf "%s:%d: includes %s, a layer above its own\n", file, ln, target; bad = 1 }
    }
    close(file)
}
END { exit bad }'
echo "layers hold"
