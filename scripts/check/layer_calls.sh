#!/usr/bin/env bash
# The layer order of cmake/layers.txt where calls are made: no object of the library refers to a
# symbol that an object of a higher layer defines. layers.sh sees includes only; a function declared
# in a low header but defined in a higher folder passes it and is caught here.
#   layer_calls.sh OBJECTS           OBJECTS: the library's objects, one path a line (the build
#                                    writes kxcore_objects.txt)
#   layer_calls.sh --plant OBJECTS   the same objects and one more in the lowest folder referring
#                                    to a symbol of the highest: the check must refuse it.
# An object's folder is its source's: build/CMakeFiles/<target>.dir/<folder>/<name>.cpp.o, or for a
# batch of the unity build the one folder of the sources its unity file includes (the build batches
# the library folder by folder; a batch across folders fails the check, which could not tell them
# apart). Only strong definitions count: an inline function or a template's instance is defined
# weakly wherever it is used, and its header's include is layers.sh's to judge.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/check/lib.sh
plant=0
if [ "${1:-}" = --plant ]; then plant=1; shift; fi
list=${1:?usage: layer_calls.sh [--plant] OBJECTS}
if [ ! -s "$list" ]; then
    echo "$list: no list of the library's objects (build the library first)" >&2
    exit 1
fi
while IFS= read -r o; do
    [ -f "$o" ] || { echo "$o: missing (build the library first)" >&2; exit 1; }
done <"$list"
sources=$(pwd -P)

check() {  # the list of objects to read; the report on stdout, its status
    xargs nm -A -P -g <"$1" | awk -v list="$1" -v layers=cmake/layers.txt -v src="$sources/" "$kx_layers_awk"'
# The folder of the source an object was compiled from, "" when that cannot be told.
function folder_of(obj,   rel, unity, line, inc, f, d) {
    if (obj !~ /\/Unity\/unity_[^\/]*\.o$/) {
        rel = obj; sub(/^.*\/CMakeFiles\/[^\/]*\.dir\//, "", rel)
        if (rel == obj) return ""
        while (sub(/^\.\//, "", rel) || sub(/\/\.\//, "/", rel)) {}
        return dirname(rel)
    }
    unity = obj; sub(/\.o$/, "", unity); f = ""
    while ((getline line < unity) > 0) {
        if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
        inc = line; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
        if (index(inc, src) != 1) { f = ""; break }
        inc = substr(inc, length(src) + 1)
        while (sub(/^\.\//, "", inc) || sub(/\/\.\//, "/", inc)) {}
        d = dirname(inc)
        if (f == "") f = d
        else if (d != f) { printf "%s: its batch holds files of %s and of %s\n", obj, f, d; bad = 1; f = ""; break }
    }
    close(unity)
    return f
}
BEGIN {
    read_layers(layers)
    bad = 0
    while ((getline obj < list) > 0) {
        f = folder_of(obj)
        if (f == "") { printf "%s: the folder of its source is unknown\n", obj; bad = 1; continue }
        if (layer_of(f) < 0) { printf "%s: its folder %s has no layer in %s\n", obj, f, layers; bad = 1; continue }
        folder[obj] = f
    }
    close(list)
}
{
    obj = $1; sub(/:$/, "", obj)
    if (!(obj in folder)) next
    if ($3 == "U") refs[obj, $2] = 1
    else if ($3 ~ /^[TDBRGSi]$/) def[$2] = obj
}
END {
    for (k in refs) {
        split(k, p, SUBSEP)
        if (!(p[2] in def)) continue
        from = folder[p[1]]; to = folder[def[p[2]]]
        if (from == to || layer_of(from) >= layer_of(to) || ((p[1], def[p[2]]) in told)) continue
        told[p[1], def[p[2]]] = 1
        printf "%s: refers to %s, defined in %s, a layer above its own\n", p[1], p[2], def[p[2]]
        bad = 1
    }
    exit bad
}' | c++filt
}

if [ $plant = 1 ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    # A function the highest layer defines, referred to from an object of the lowest.
    read -r low high sym < <(xargs nm -A -P -g --defined-only <"$list" | awk -v layers=cmake/layers.txt \
        "$kx_layers_awk"'BEGIN { read_layers(layers); lo = 1e9; hi = -1 }
        $3 == "T" { f = $1; sub(/:$/, "", f); sub(/^.*\/CMakeFiles\/[^\/]*\.dir\//, "", f)
                    while (sub(/^\.\//, "", f) || sub(/\/\.\//, "/", f)) {}
                    if (f ~ /^Unity\//) next
                    l = layer_of(f); if (l < lo) { lo = l; low = dirname(f) } if (l > hi) { hi = l; high = dirname(f); sym = $2 } }
        END { print low, high, sym }')
    [ -n "${sym:-}" ] || { echo "no object compiled alone to plant beside" >&2; exit 1; }
    planted="$tmp/CMakeFiles/kxcore.dir/$low/planted_call.cpp.o"
    mkdir -p "$(dirname "$planted")"
    printf '\t.data\n\t.quad %s\n' "$sym" | as -o "$planted"
    { cat "$list"; echo "$planted"; } >"$tmp/objects.txt"
    rc=0
    out=$(check "$tmp/objects.txt") || rc=$?
    echo "$out"
    grep -qF "$planted: refers to" <<<"$out" && [ $rc != 0 ] \
        || { echo "a reference from $low to a symbol of $high passed" >&2; exit 1; }
    echo "the planted reference from $low to $high was refused"
    exit 0
fi
check "$list"
echo "calls follow the layers"
