# Shared by the source checks: the tracked files under the given folders (all files when the
# tree is not a git checkout).
kx_sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- "$@"
    else
        find "$@" -type f 2>/dev/null | sort
    fi
}
