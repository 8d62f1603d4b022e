#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what was installed, then
# builds and runs a small program on the installed library twice: through
# find_package(tarnik CONFIG) and through pkg-config.
# Arguments: cmake, build tree, source tree, consumer sources, C++ compiler,
# build type, generator, extra compile and link flags (may be empty).
set -euo pipefail
cmake_command=$1 build=$2 source=$3 consumer=$4 cxx=$5 type=${6:-RelWithDebInfo}
generator=${7:-Ninja} flags=${8:-}

work=$(mktemp -d /tmp/tarnik-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "install test: $*" >&2
    exit 1
}

run_logged() {
    local log=$1
    shift
    if ! "$@" > "$log" 2>&1; then
        cat "$log" >&2
        fail "failed: $*"
    fi
}

echo "install test: installing $build into $prefix"
run_logged "$work/install.log" "$cmake_command" --install "$build" --prefix "$prefix"

# The layout users rely on.
for f in include/tarnik/tarnik.h include/tarnik/net/socket_base.h include/tarnik/net/tcp_client.h \
         include/tarnik/net/tcp_server.h include/tarnik/net/iovec.h \
         include/tarnik/net/transfer_statistics.h include/tarnik/runtime/runtime.h \
         include/tarnik/runtime/clock.h include/tarnik/runtime/thread.h include/tarnik/runtime/log.h \
         include/tarnik/platform/winsock.h include/tarnik/platform/win32.h bin/woeid-server; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
[ ! -e "$prefix/include/tarnik/platform/heap.h" ] || fail "the library's heap seam was installed"
[ -x "$prefix/bin/woeid-server" ] || fail "bin/woeid-server is not executable"
library=$(find "$prefix" -name libtarnik.a | head -n 1)
[ -n "$library" ] || fail "no libtarnik.a"
package=$(find "$prefix" -name tarnikConfig.cmake | head -n 1)
[ -n "$package" ] || fail "no tarnikConfig.cmake"
[ -e "$(dirname "$package")/tarnikConfigVersion.cmake" ] || fail "no tarnikConfigVersion.cmake"
pc=$(find "$prefix" -name tarnik.pc | head -n 1)
[ -n "$pc" ] || fail "no tarnik.pc"
for page in woeid-server woeid-query; do
    if [ -e "$prefix/bin/$page" ] && [ -e "$source/man/$page.1" ]; then
        [ -e "$prefix/share/man/man1/$page.1" ] || fail "missing share/man/man1/$page.1"
    fi
done

expected="tarnik consumer: 127.0.0.1, 12 bytes listed"
check_run() {
    local program=$1 output
    output=$("$program") || fail "$program exited with status $?"
    [ "$output" = "$expected" ] || fail "$program printed '$output', expected '$expected'"
    echo "install test: $program: $output"
}

# 1. find_package(tarnik CONFIG) through CMAKE_PREFIX_PATH.
run_logged "$work/cmake-configure.log" "$cmake_command" -S "$consumer" -B "$work/cmake-build" \
    -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
run_logged "$work/cmake-build.log" "$cmake_command" --build "$work/cmake-build"
check_run "$work/cmake-build/tarnik_consumer"

# 2. pkg-config through PKG_CONFIG_PATH.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
command -v pkg-config > /dev/null || fail "pkg-config is not installed"
[ "$(pkg-config --modversion tarnik)" = "$(sed -n 's/^Version: //p' "$pc")" ] ||
    fail "pkg-config does not read tarnik.pc"
# shellcheck disable=SC2046,SC2086
run_logged "$work/pkg-config-build.log" "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $flags \
    $(pkg-config --cflags tarnik) "$consumer/main.cpp" "$consumer/second.cpp" \
    -o "$work/pkg-config-consumer" $(pkg-config --libs tarnik)
check_run "$work/pkg-config-consumer"

# Every installed header compiles on its own with the flags pkg-config gives.
while IFS= read -r header; do
    relative=${header#"$prefix/include/"}
    # shellcheck disable=SC2046,SC2086
    printf '#include <%s>\n' "$relative" |
        "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags tarnik) \
            -fsyntax-only -x c++ - || fail "$relative does not compile on its own"
done < <(find "$prefix/include/tarnik" -name '*.h' | sort)

echo "install test: passed"
