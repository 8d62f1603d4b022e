#!/usr/bin/env bash
# Builds the tree as a distribution does: build type None, the distribution's
# compile and link flags, warnings not errors, SOURCE_DATE_EPOCH set. With
# each compiler given, the build must print no warning, the banner must carry
# the epoch's date and time, and a second build from scratch must be byte for
# byte the same.
# Arguments: cmake, source tree, generator, compilers...
set -euo pipefail
cmake_command=$1 source=$2 generator=$3
shift 3

work=$(mktemp -d /tmp/tarnik-distribution-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "distribution build: $*" >&2
    exit 1
}

# The flags Debian's packaging passes, asked from the source tree as a package
# build does (they map its path away); the same set by hand without dpkg.
cd "$source"
if command -v dpkg-buildflags > /dev/null; then
    cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
    ldflags=$(dpkg-buildflags --get LDFLAGS)
else
    cxxflags="-g -O2 -ffile-prefix-map=$source=. -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2"
    ldflags="-Wl,-z,relro"
fi
export SOURCE_DATE_EPOCH=1700000000
stamp_date="Nov 14 2023" stamp_time="22:13:20"

build_once() {
    local cxx=$1 tree=$2
    rm -rf "$tree"
    "$cmake_command" -S "$source" -B "$tree" -G "$generator" -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
        -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
        -DTARNIK_BUILD_TESTS=OFF -DTARNIK_BUILD_BENCHMARKS=OFF -DTARNIK_BUILD_FUZZERS=OFF \
        > "$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "$cxx: configure failed"; }
    "$cmake_command" --build "$tree" > "$work/build.log" 2>&1 ||
        { cat "$work/build.log" >&2; fail "$cxx: build failed"; }
    if grep -i "warning" "$work/build.log" >&2; then
        fail "$cxx: the build printed warnings"
    fi
    (cd "$tree" && sha256sum woeid-server woeid-query libtarnik.a \
        $(find examples -maxdepth 1 -type f -perm -u+x | sort)) > "$3"
}

for cxx in "$@"; do
    command -v "$cxx" > /dev/null || fail "no compiler $cxx"
    build_once "$cxx" "$work/tree" "$work/first.sums"
    texts=$(strings "$work/tree/woeid-server")
    grep -qx "$stamp_date" <<< "$texts" && grep -qx "$stamp_time" <<< "$texts" ||
        fail "$cxx: the banner does not carry SOURCE_DATE_EPOCH's $stamp_date $stamp_time"
    # The same tree built again from scratch, in the same place.
    build_once "$cxx" "$work/tree" "$work/second.sums"
    diff "$work/first.sums" "$work/second.sums" >&2 || fail "$cxx: two builds differ"
    echo "distribution build: $cxx: clean, stamped $stamp_date $stamp_time, reproducible"
done
