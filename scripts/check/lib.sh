# Shared by the source checks: the tracked files under the given folders (all files when the
# tree is not a git checkout).
kx_sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- "$@"
    else
        find "$@" -type f 2>/dev/null | sort
    fi
}

# The library's own code (tests and their helpers left out) under its folders, zero-terminated,
# without the files whose path matches the extended regular expression given.
kx_library_code() {
    local allowed=$1 f
    kx_sources utils security frame dbfile dbtools streams db | grep -E '\.(c|cc|cpp|h|inc)$' |
        while IFS= read -r f; do
            case "$f" in *_test.cpp | *_test_util.h) continue ;; esac
            [[ "$f" =~ $allowed ]] && continue
            printf '%s\0' "$f"
        done
}

# awk functions the layer checks share (prepend to a program: awk "$kx_layers_awk"'...').
#  read_layers(file): rank[] of every name in cmake/layers.txt (lowest first), label[] of each rank.
#  layer_of(path): the rank of the path itself when listed, else of its nearest listed folder; -1.
#  folder_cycles(what): prints each set of folders that reach one another through fedge[a, b] (a
#    witness of a -> b, "" for none), with a witness of every edge inside it; 1 when there is one.
kx_layers_awk='
function read_layers(file,   line, names, i, n) {
    n = 0
    while ((getline line < file) > 0) {
        sub(/#.*/, "", line)
        if (line ~ /^[ \t]*$/) continue
        split(line, names, /[ \t]+/)
        for (i in names) if (names[i] != "") { rank[names[i]] = n; label[n] = label[n] " " names[i] }
        n++
    }
    close(file)
    return n
}
function layer_of(path,   d) {
    for (d = path; d != ""; d = (d ~ /\//) ? substr(d, 1, match(d, /\/[^\/]*$/) - 1) : "")
        if (d in rank) return rank[d]
    return -1
}
function dirname(p) { return (p ~ /\//) ? substr(p, 1, match(p, /\/[^\/]*$/) - 1) : "" }
function folder_cycles(what,   k, p, n, i, j, m, id, node, reach, scc, members, bad) {
    n = 0
    for (k in fedge) {
        split(k, p, SUBSEP)
        for (i = 1; i <= 2; i++) if (!(p[i] in id)) { id[p[i]] = ++n; node[n] = p[i] }
        reach[id[p[1]], id[p[2]]] = 1
    }
    for (m = 1; m <= n; m++)
        for (i = 1; i <= n; i++)
            if ((i, m) in reach)
                for (j = 1; j <= n; j++)
                    if ((m, j) in reach) reach[i, j] = 1
    bad = 0
    for (i = 1; i <= n; i++) {
        if ((i in scc) || !((i, i) in reach)) continue
        members = ""
        for (j = 1; j <= n; j++)
            if (((i, j) in reach) && ((j, i) in reach)) { scc[j] = i; members = members " " node[j] }
        printf "folders in a cycle of %s:%s\n", what, members
        for (k in fedge) {
            split(k, p, SUBSEP)
            if ((id[p[1]] in scc) && (id[p[2]] in scc) && scc[id[p[1]]] == i && scc[id[p[2]]] == i) printf "  %s -> %s: %s\n", p[1], p[2], fedge[k]
        }
        bad = 1
    }
    return bad
}
'
