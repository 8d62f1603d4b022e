#!/usr/bin/env bash
# The library's Windows package as its users take it: a cross build of the
# library alone (static) with the project's toolchain file, installed into a
# temporary prefix, and the install test's consumer built on it twice: with
# CMake, the same toolchain file and CMAKE_PREFIX_PATH, as docs/install.md
# says, and by hand with the cross compiler and pkg-config. Both consumers
# run under Wine where it is installed. Ends with status 77 (skipped) where
# mingw-w64 is missing.
# Arguments: cmake, source tree, consumer sources, generator.
set -euo pipefail
cmake_command=$1 source=$2 consumer=$3 generator=${4:-Ninja}
cxx=x86_64-w64-mingw32-g++-posix
toolchain=$source/cmake/mingw-w64-x86_64.cmake

fail() {
    echo "windows install test: $*" >&2
    exit 1
}

if ! command -v "$cxx" > /dev/null; then
    echo "windows install test: skipped: $cxx is not installed (Debian's mingw-w64;" \
        "tools/setup windows installs it)"
    exit 77
fi
command -v pkg-config > /dev/null || fail "pkg-config is not installed"

work=$(mktemp -d /tmp/tarnik-windows-install-XXXXXX)
trap 'rm -rf "$work"' EXIT

run_logged() {
    local log=$1
    shift
    if ! "$@" > "$log" 2>&1; then
        cat "$log" >&2
        fail "failed: $*"
    fi
}

# A few compilers at a time: the build runs beside the other tests.
run_logged "$work/library-configure.log" "$cmake_command" -S "$source" -B "$work/library" \
    -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DTARNIK_WERROR=ON -DTARNIK_BUILD_PROGRAMS=OFF -DTARNIK_BUILD_EXAMPLES=OFF \
    -DTARNIK_BUILD_TESTS=OFF -DTARNIK_BUILD_BENCHMARKS=OFF -DTARNIK_BUILD_FUZZERS=OFF
run_logged "$work/library.log" "$cmake_command" --build "$work/library" --parallel 4
prefix=$work/prefix
run_logged "$work/install.log" "$cmake_command" --install "$work/library" --prefix "$prefix"
[ -e "$prefix/lib/libtarnik.a" ] || fail "no lib/libtarnik.a"

version=$(sed -n 's/^#define TARNIK_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/tarnik/version.h")
[ -n "$version" ] || fail "no version in the installed tarnik/version.h"
expected="tarnik consumer $version: 127.0.0.1, 12 bytes listed"

# Runs a consumer under Wine, where Wine is installed.
check_run() {
    local program=$1 output
    if ! command -v wine > /dev/null; then
        echo "windows install test: $program built; not run, Wine is not installed"
        return
    fi
    output=$("$source/tools/wine-run" wine "$program" | tr -d '\r') ||
        fail "$program exited with status $?"
    [ "$output" = "$expected" ] || fail "$program printed '$output', expected '$expected'"
    echo "windows install test: $program: $output"
}

# 1. CMake with the toolchain file, the package found through
# CMAKE_PREFIX_PATH.
run_logged "$work/cmake-consumer-configure.log" "$cmake_command" -S "$consumer" \
    -B "$work/cmake-consumer" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix"
run_logged "$work/cmake-consumer.log" "$cmake_command" --build "$work/cmake-consumer"
check_run "$work/cmake-consumer/tarnik_consumer.exe"

# 2. pkg-config, with the installed package alone on its path: the flags
# must bring every library the static library needs. The run-time libraries
# are linked in, as the toolchain file links them, so that it runs alone.
pkg() { PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config "$@"; }
[ "$(pkg --modversion tarnik)" = "$version" ] || fail "pkg-config does not give version $version"
libs=$(pkg --libs tarnik)
grep -qw -- "-lws2_32" <<< "$libs" || fail "pkg-config --libs gives no socket library: $libs"
# shellcheck disable=SC2046
run_logged "$work/pkg-config-consumer.log" "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror \
    -static $(pkg --cflags tarnik) "$consumer/main.cpp" "$consumer/second.cpp" \
    -o "$work/pkg-config-consumer.exe" $libs
check_run "$work/pkg-config-consumer.exe"

echo "windows install test: passed"
