#!/usr/bin/env bash
# The tracked C and C++ sources are as clang-format (the root .clang-format) writes them. To fix:
#   git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/check/lib.sh
formatter=${KX_CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
    echo "clang-format is missing (Debian package clang-format; scripts/lib/deps.sh installs it)" >&2
    exit 1
fi
kx_sources . | grep -E '\.(cpp|h|c)$' | xargs -r -n 50 -P "$(nproc)" "$formatter" --dry-run --Werror
echo "formatting holds"
