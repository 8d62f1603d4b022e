# Cross build for 64-bit Windows with mingw-w64 (Debian's POSIX-threads
# variant), with the run-time libraries linked in, so that the programs run
# alone (under Wine, or copied to a Windows machine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNIK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNIK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNIK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNIK_MINGW_PREFIX}-windres)

# Libraries, headers and packages for Windows come from the cross compiler's
# root alone, never from the host's folders: a Linux package found there
# would not link. The prefixes a build names (CMAKE_PREFIX_PATH, as a
# variable or in the environment: an installed Windows tarnik, say) are
# Windows roots too, so that find_package(tarnik) finds the package there
# as it does in a native build.
set(CMAKE_FIND_ROOT_PATH /usr/${TARNIK_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" tarnik_environment_prefixes "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND CMAKE_FIND_ROOT_PATH ${tarnik_environment_prefixes})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The run-time libraries linked in, so that a program (and a shared
# libtarnik.dll) runs alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# The C99 formatted printing of the mingw-w64 run-time, not the system's older
# one: "%zu" works, and "%f" writes what it writes on Linux.
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")

# The tests run under Wine, through a wrapper that keeps Wine's own
# diagnostics out of test discovery and the tests' output.
find_program(TARNIK_WINE NAMES wine wine64)
if(TARNIK_WINE)
  get_filename_component(TARNIK_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNIK_WINE_RUN} ${TARNIK_WINE})
endif()
