#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses only what was installed: a C program built
# against it through pkg-config and through CMake's package, run with no environment at all, and
# the installed front end on a database it creates. Nothing installed may name the build folder.
#   install_test.sh BUILD_DIR linked_front.c [COMPILER_FLAGS [C_COMPILER]]  (as the build used them)
set -euo pipefail
build=$(cd "$1" && pwd)
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
read -r -a flags <<<"${3:-}"
compiler=${4:-cc}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
lib=$(find "$prefix" -name 'libkxtool17_r.so.*.*' -type f)
libdir=$(dirname "$lib")

# The layout: the library under its versioned name, plug-ins and stand-ins beside it.
for f in libkxtool17_r.so libesqlrt17_r.so libosthreads17_r.so libcryptrsa17_r.so libicushim17_r.so \
    libtsplugold_r.so libvornvks.so pkgconfig/kxtool17_r.pc cmake/kxtool/kxtoolConfig.cmake; do
    [ -e "$libdir/$f" ] || { echo "not installed: $libdir/$f"; exit 1; }
done
[ "$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = libkxtool17_r.so.17 ] ||
    { echo "the library's shared-object name is not versioned"; exit 1; }
[ -e "$prefix/include/kxtool.h" ] && [ -x "$prefix/bin/kxfront" ] && [ -x "$prefix/bin/kxsyncserver" ] ||
    { echo "header, front end or synchronization server missing"; exit 1; }
find "$prefix" -name dbrqen17.res | grep -q . || { echo "no language resources installed"; exit 1; }
# Run paths are relative to the installed files, never the build.
for f in "$prefix"/bin/* "$libdir"/*.so*; do
    paths=$(readelf -d "$f" | sed -n 's/.*\(RUNPATH\|RPATH\).*\[\(.*\)\]/\2/p')
    case "$paths" in *"$build"*) echo "$f: run path into the build: $paths"; exit 1 ;; esac
    case "$paths" in "" | '$ORIGIN'*) ;; *) echo "$f: run path not relative: $paths"; exit 1 ;; esac
done

export PW=secret7
mkdir "$work/pc" "$work/cm" "$work/front"
# 1. pkg-config
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
"$compiler" "${flags[@]}" -o "$work/pc/linked" "$program" $(pkg-config --cflags --libs kxtool17_r) -Wl,-rpath,"$libdir"
unset PKG_CONFIG_PATH
env -i PW=$PW "$work/pc/linked" "$work/pc" PW
# 2. CMake's package
mkdir "$work/cm/src"
cp "$program" "$work/cm/src/linked.c"
cat >"$work/cm/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(linked C)
find_package(kxtool 17 REQUIRED)
add_executable(linked linked.c)
target_link_libraries(linked PRIVATE kxtool::kxtool17_r)
CMAKE
cmake -S "$work/cm/src" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$compiler" \
    -DCMAKE_C_FLAGS="${flags[*]}" \
    >"$work/cm/configure.log"
cmake --build "$work/cm/build" >"$work/cm/build.log"
env -i PW=$PW "$work/cm/build/linked" "$work/cm" PW
# 3. The installed front end, each command on a database it created earlier.
front=$prefix/bin/kxfront
db="$work/front/my db;1.db"
run() { env -i PW=$PW "$front" "$@"; }
run create "$db" --password-env=PW
for cmd in "created-version" "info --password-env=PW" "validate --password-env=PW" \
    "upgrade --password-env=PW"; do
    # shellcheck disable=SC2086
    run $cmd "$db"
done
run backup "$db" "$work/front/copy" --password-env=PW --yes
run collation "$db" "$work/front/collation.txt" --password-env=PW --yes
run erase "$work/front/copy/my db;1.db" --yes
run erase "$db" --yes
echo "installed files work alone"
