#!/usr/bin/env bash
# Dependencies run one way: no file includes a header from a layer written after its own in
# cmake/layers.txt (lowest first). A lower layer that needs a higher one's service asks through a
# seam the higher one installs (utils/text/ut_mbcs.h, utils/text/ut_msgsource.h).
# Inside a layer the folders' includes form no cycle either: a base folder does not include the
# folders built on it (the library's code; the stand-ins under platform/ are not held to it).
# Every quoted include must resolve: to a tracked file, a header beside the including file, a
# platform interface (platform/*/include) or a header the build generates (cmake/<name>.in, or a
# parser's header from the grammar <name>.y beside the includer). An
# include nothing resolves fails the check instead of slipping past it. Tests and their helpers
# (name_test.cpp, name_test_util.h) may reach any layer.
#   layers.sh --plant   the check run on a copy of the sources with an upward include and a folder
#                       cycle planted: it must refuse both.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/check/lib.sh
roots=(utils security frame dbfile dbtools streams db include platform testkit)

if [ "${1:-}" = --plant ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    { kx_sources "${roots[@]}" | grep -E '\.(c|cc|cpp|h|inc|y)$'; kx_sources cmake scripts/check; } \
        | tar -cf - -T - | tar -xf - -C "$tmp"
    # utils/text (a low layer) reaching up into the tool frame; the streams base including a stream
    # built on it, which includes the base.
    echo '#include "frame/frame.h"' >>"$tmp/utils/text/ascii.h"
    echo '#include "streams/http/css_http.h"' >>"$tmp/streams/css_stream.h"
    rc=0
    out=$(bash "$tmp/scripts/check/layers.sh" 2>&1) || rc=$?
    echo "$out"
    grep -q '^utils/text/ascii.h:[0-9]*: includes frame/frame.h, a layer above its own$' <<<"$out" \
        || { echo "the planted upward include passed" >&2; exit 1; }
    grep -q '^folders in a cycle of includes: .*streams .*streams/http' <<<"$out" \
        || { echo "the planted folder cycle passed" >&2; exit 1; }
    [ $rc != 0 ] || { echo "the check passed the planted faults" >&2; exit 1; }
    echo "the planted upward include and folder cycle were refused"
    exit 0
fi

platform_includes=$(ls -d platform/*/include 2>/dev/null | tr '\n' ' ')
kx_sources "${roots[@]}" \
    | grep -E '\.(c|cc|cpp|h|inc)$' | grep -vE '_test(_util\.h|\.cpp)$' \
    | awk -v layers=cmake/layers.txt -v platform_includes="$platform_includes" "$kx_layers_awk"'
function exists(path,   t, r) {
    r = (getline t < path); close(path); return r >= 0
}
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
    read_layers(layers)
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
        from = dirname(file); to = dirname(target)
        if (from != to && from !~ /^platform\// && to !~ /^platform\// && !((from, to) in fedge))
            fedge[from, to] = sprintf("%s:%d includes %s", file, ln, target)
    }
    close(file)
}
END { if (folder_cycles("includes")) bad = 1; exit bad }'
echo "layers hold"
