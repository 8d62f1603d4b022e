#!/usr/bin/env bash
# Installs a build (static or shared) into a temporary prefix, checks what
# was installed, then builds and runs a small program on the installed
# library twice: through find_package(tarnik CONFIG) and through pkg-config,
# and checks that the installed service unit starts the installed server
# (also in a staged /usr install).
# Then the same for a build of the library alone of the other kind, so that
# both kinds are installed and used whichever this build is; the program
# once more in a project that adds the source tree with add_subdirectory;
# and a plugin on the static library in a project without a build type.
# Arguments: cmake, build tree, source tree, consumer sources, C++ compiler,
# build type, generator, extra compile and link flags (may be empty).
set -euo pipefail
cmake_command=$1 build=$2 source=$3 consumer=$4 cxx=$5 type=${6:-RelWithDebInfo}
generator=${7:-Ninja} flags=${8:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/tarnik-install-XXXXXX)
trap 'rm -rf "$work"' EXIT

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

version=$(sed -n 's/^#define TARNIK_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/tarnik/version.h")
[ -n "$version" ] || fail "no version in $build/include/tarnik/version.h"
major=${version%%.*}
expected="tarnik consumer $version: 127.0.0.1, 12 bytes listed"
check_run() {
    local program=$1 output
    output=$("$program") || fail "$program exited with status $?"
    [ "$output" = "$expected" ] || fail "$program printed '$output', expected '$expected'"
    echo "install test: $program: $output"
}

# Configures the consumer project in folder $1 with CMake into build folder
# $work/$2, with the further CMake arguments after those, builds it and
# runs the consumer.
build_consumer_with_cmake() {
    local source=$1 name=$2
    shift 2
    run_logged "$work/$name-configure.log" "$cmake_command" -S "$source" -B "$work/$name" \
        -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" "$@"
    run_logged "$work/$name.log" "$cmake_command" --build "$work/$name"
    check_run "$work/$name/tarnik_consumer"
}

# Installs build tree $1 into prefix $2, checks the layout and the library
# kind $3 (static or shared), and builds and runs the consumer on it both ways.
check_install() {
    local tree=$1 prefix=$2 kind=$3 library package pc name
    echo "install test: installing $tree ($kind) into $prefix"
    run_logged "$work/install-$kind.log" "$cmake_command" --install "$tree" --prefix "$prefix"

    # The layout users rely on: one include directory.
    for f in include/tarnik/tarnik.h include/tarnik/version.h include/tarnik/export.h \
             include/tarnik/net/socket_base.h include/tarnik/net/tcp_client.h \
             include/tarnik/net/tcp_server.h include/tarnik/net/iovec.h \
             include/tarnik/net/transfer_statistics.h include/tarnik/runtime/runtime.h \
             include/tarnik/runtime/clock.h include/tarnik/runtime/thread.h \
             include/tarnik/runtime/log.h include/tarnik/net/socket_types.h; do
        [ -e "$prefix/$f" ] || fail "missing $f"
    done
    # The platform surface and seams are the library's own.
    [ ! -e "$prefix/include/tarnik/platform" ] ||
        fail "the library's private platform headers were installed"
    if [ "$kind" = static ]; then
        library=$(find "$prefix" -name libtarnik.a | head -n 1)
        [ -n "$library" ] || fail "no libtarnik.a"
    else
        library=$(find "$prefix" -name "libtarnik.so.$version" | head -n 1)
        [ -n "$library" ] || fail "no libtarnik.so.$version"
        name=$(objdump -p "$library" | sed -n 's/^ *SONAME *//p')
        [ "$name" = "libtarnik.so.$major" ] || fail "SONAME is '$name', expected libtarnik.so.$major"
        [ "$(readlink "$(dirname "$library")/libtarnik.so.$major")" = "libtarnik.so.$version" ] ||
            fail "libtarnik.so.$major does not name libtarnik.so.$version"
        [ "$(readlink "$(dirname "$library")/libtarnik.so")" = "libtarnik.so.$major" ] ||
            fail "libtarnik.so does not name libtarnik.so.$major"
        # Exactly the API of the installed headers is exported.
        python3 "$here/exported_symbols.py" "$library" "$prefix/include" ||
            fail "the shared library's exports are not its API"
    fi
    package=$(find "$prefix" -name tarnikConfig.cmake | head -n 1)
    [ -n "$package" ] || fail "no tarnikConfig.cmake"
    [ -e "$(dirname "$package")/tarnikConfigVersion.cmake" ] || fail "no tarnikConfigVersion.cmake"
    pc=$(find "$prefix" -name tarnik.pc | head -n 1)
    [ -n "$pc" ] || fail "no tarnik.pc"

    # 1. find_package(tarnik CONFIG) through CMAKE_PREFIX_PATH.
    build_consumer_with_cmake "$consumer" "cmake-build-$kind" -DCMAKE_PREFIX_PATH="$prefix"
    if [ "$kind" = shared ]; then
        grep -q "libtarnik.so.$major => $prefix" <<< "$(ldd "$work/cmake-build-$kind/tarnik_consumer")" ||
            fail "the consumer does not run on the installed libtarnik.so.$major"
    fi

    # 2. pkg-config through PKG_CONFIG_PATH.
    command -v pkg-config > /dev/null || fail "pkg-config is not installed"
    [ "$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --modversion tarnik)" = "$version" ] ||
        fail "pkg-config does not give version $version"
    local cflags libs
    cflags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags tarnik)
    libs=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --libs tarnik)
    # shellcheck disable=SC2086
    run_logged "$work/pkg-config-build-$kind.log" "$cxx" -std=c++17 -Wall -Wextra -Wpedantic \
        -Werror $flags $cflags "$consumer/main.cpp" "$consumer/second.cpp" \
        -o "$work/pkg-config-consumer-$kind" $libs
    LD_LIBRARY_PATH=$(dirname "$library") check_run "$work/pkg-config-consumer-$kind"

    # Every installed header compiles on its own with the flags pkg-config gives.
    while IFS= read -r header; do
        relative=${header#"$prefix/include/"}
        # shellcheck disable=SC2086
        printf '#include <%s>\n' "$relative" |
            "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $cflags \
                -fsyntax-only -x c++ - || fail "$relative does not compile on its own"
    done < <(find "$prefix/include/tarnik" -name '*.h' | sort)
}

# The run paths of a program: where it looks for shared libraries.
run_paths() {
    objdump -p "$1" | sed -n 's/^ *\(RPATH\|RUNPATH\) *//p'
}

# This build, of whichever kind it is, with its programs.
if grep -q '^BUILD_SHARED_LIBS:BOOL=ON$' "$build/CMakeCache.txt"; then
    kind=shared other=static other_flag=OFF
else
    kind=static other=shared other_flag=ON
fi
check_install "$build" "$work/prefix" "$kind"
[ -x "$work/prefix/bin/woeid-server" ] || fail "bin/woeid-server is not installed"
[ -x "$work/prefix/bin/woeid-query" ] || fail "bin/woeid-query is not installed"
for page in woeid-server woeid-query; do
    [ -e "$work/prefix/share/man/man1/$page.1" ] || fail "missing share/man/man1/$page.1"
done
# An installed program looks for nothing in the build tree.
for program in woeid-server woeid-query; do
    ! grep -q "$build" <<< "$(run_paths "$work/prefix/bin/$program")" ||
        fail "the installed $program has a run path into the build tree"
done
if [ "$kind" = shared ]; then
    # The programs built on the library's public surface alone (the server,
    # the query client and the examples) run on the shared library of the
    # build tree. Each tool's output is read whole before it is searched:
    # under pipefail a grep -q that stops at its match can leave the tool
    # writing to a closed pipe, and the check then fails on a busy machine.
    for program in "$build/woeid-server" "$build/woeid-query" "$build"/examples/*; do
        [ -f "$program" ] && [ -x "$program" ] || continue
        grep -q "NEEDED *libtarnik.so.$major$" <<< "$(objdump -p "$program")" ||
            fail "$program does not use libtarnik.so.$major"
        grep -q "$build" <<< "$(run_paths "$program")" ||
            fail "$program has no run path to the build tree's library"
        grep -q "libtarnik.so.$major => $build/" <<< "$(ldd "$program")" ||
            fail "$program does not find the build tree's libtarnik.so.$major"
        echo "install test: $program runs on the build tree's libtarnik.so.$major"
    done
    # Installed, they need the library a distribution's package depends on,
    # and find it where the system looks: they carry no run path at all.
    libdir=$(dirname "$(find "$work/prefix" -name "libtarnik.so.$major" | head -n 1)")
    for program in woeid-server woeid-query; do
        installed=$work/prefix/bin/$program
        grep -q "NEEDED *libtarnik.so.$major$" <<< "$(objdump -p "$installed")" ||
            fail "the installed $program does not use libtarnik.so.$major"
        [ -z "$(run_paths "$installed")" ] ||
            fail "the installed $program has a run path: $(run_paths "$installed")"
        grep -q "libtarnik.so.$major => $libdir/" <<< "$(LD_LIBRARY_PATH=$libdir ldd "$installed")" ||
            fail "the installed $program does not run on the installed libtarnik.so.$major"
        echo "install test: the installed $program needs libtarnik.so.$major and has no run path"
    done
fi

# The installed unit starts the installed server: unit file $1 of an install
# whose server stands at $2, staged under $3 (empty when not staged).
check_unit() {
    local unit=$1 program=$2 stage=$3 command
    [ -e "$unit" ] || fail "no $unit"
    command=$(sed -n 's/^ExecStart=\([^ ]*\).*$/\1/p' "$unit")
    [ "$command" = "$program" ] || fail "$unit starts '$command', not $program"
    [ -x "$stage$program" ] || fail "$unit starts $program, which is not installed"
    grep -q '^DynamicUser=yes$' "$unit" || fail "$unit does not run the server as a user of its own"
    ! grep -q '@TARNIK_' "$unit" || fail "$unit keeps a placeholder of its template"
    echo "install test: $unit starts $program"
}
for unit in woeid-server.service woeid-server@.service; do
    check_unit "$work/prefix/lib/systemd/system/$unit" "$work/prefix/bin/woeid-server" ""
done
[ -e "$work/prefix/lib/systemd/system/woeid-server.socket" ] || fail "no woeid-server.socket"
# A package's build: prefix /usr, staged with DESTDIR; the unit names the
# final place, not the stage.
echo "install test: installing $build with prefix /usr into a stage"
DESTDIR="$work/stage" run_logged "$work/install-stage.log" "$cmake_command" --install "$build" \
    --prefix /usr
for unit in woeid-server.service woeid-server@.service; do
    check_unit "$work/stage/usr/lib/systemd/system/$unit" /usr/bin/woeid-server "$work/stage"
done

# The library alone, of the other kind: a shared one is what a distribution
# packages as libtarnik.
library_only=(-DTARNIK_BUILD_PROGRAMS=OFF -DTARNIK_BUILD_EXAMPLES=OFF -DTARNIK_BUILD_TESTS=OFF
              -DTARNIK_BUILD_BENCHMARKS=OFF -DTARNIK_BUILD_FUZZERS=OFF)
run_logged "$work/$other-configure.log" "$cmake_command" -S "$source" -B "$work/$other-build" \
    -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" \
    -DBUILD_SHARED_LIBS=$other_flag -DTARNIK_WERROR=ON "${library_only[@]}" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
run_logged "$work/$other-build.log" "$cmake_command" --build "$work/$other-build"
check_install "$work/$other-build" "$work/$other-prefix" "$other"
[ ! -e "$work/$other-prefix/bin/woeid-server" ] || fail "a library-only build installed the server"

# In another project's tree: the library and nothing else of ours is built
# or installed.
echo "install test: the source tree added to a project with add_subdirectory"
build_consumer_with_cmake "$consumer/../subdirectory" subdirectory-build \
    -DTARNIK_SOURCE_DIR="$source"
built=$(find "$work/subdirectory-build/tarnik" -type f -perm -u+x ! -name '*.so*' | head -n 5)
[ -z "$built" ] || fail "the subproject built programs of ours: $built"
[ -z "$(find "$work/subdirectory-build/tarnik" -name CTestTestfile.cmake)" ] ||
    fail "the subproject registered tests of ours"
run_logged "$work/subdirectory-install.log" "$cmake_command" --install "$work/subdirectory-build" \
    --prefix "$work/subdirectory-prefix"
[ ! -e "$work/subdirectory-prefix" ] || fail "the subproject installed files of ours"

# A plugin on the static library: the parent asks for position-independent
# code and sets no build type, so the library's units are compiled with
# -fPIC and without the flags of any build type.
echo "install test: a plugin on the static library, in a project without a build type"
run_logged "$work/plugin-configure.log" "$cmake_command" -S "$here/plugin" -B "$work/plugin-build" \
    -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DTARNIK_SOURCE_DIR="$source" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags"
run_logged "$work/plugin-build.log" "$cmake_command" --build "$work/plugin-build"
python3 - "$work/plugin-build/compile_commands.json" "$source" <<'CHECK' ||
import json, sys
commands, source = sys.argv[1], sys.argv[2]
ours = [entry for entry in json.load(open(commands))
        if entry["file"].startswith(source + "/") and "/tests/install/" not in entry["file"]]
if not ours:
    sys.exit("no unit of the library in " + commands)
for entry in ours:
    words = entry["command"].split()
    forced = [word for word in words if word in ("-O1", "-O2", "-O3", "-Os", "-DNDEBUG")]
    if forced or "-fPIC" not in words:
        sys.exit("%s: %s" % (entry["file"], " ".join(forced) or "no -fPIC"))
CHECK
    fail "the parent's library was not compiled as it asked"
# Under the leak checker, thread-local storage is not searched for pointers:
# the checker of this system's compilers misreads the thread-local block of
# a module opened at run time (where it lands depends on the module's path)
# and ends the program at exit. The plugin's thread-local objects free what
# they hold before the check runs.
output=$(LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}use_tls=0 \
    "$work/plugin-build/tarnik_plugin_loader") || fail "the plugin failed: $output"
grep -qx "tarnik plugin: 16 bytes came through" <<< "$output" ||
    fail "the plugin printed '$output'"
echo "install test: the plugin ran"

echo "install test: passed"
