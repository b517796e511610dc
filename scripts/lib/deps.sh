# Debian packages the build needs; installed only when one is missing.
KX_PACKAGES="cmake ninja-build g++ zlib1g-dev libicu-dev libsqlite3-dev libssl-dev libgtest-dev libgmock-dev lemon
libbenchmark-dev libgmp-dev libmsgpack-dev ccache openssl locales clang-format pkg-config
curl libcurl4-openssl-dev sqlite3 lld libboost-graph-dev"
# Only scripts/fuzz needs these (clang with its libFuzzer runtime).
KX_FUZZ_PACKAGES="clang libclang-rt-14-dev"

kx_install_deps() {
    local missing=()
    local p
    for p in $KX_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
