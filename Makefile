# Two commands: `make run` builds the server and runs it on the shipped list
# (port 7002, or PORT=...); `make test` builds everything and runs every test.
# ./run-server and ./run-tests at the top of the tree install what is missing,
# make included, and run them. `make help` lists the rest.
BUILD    ?= build
TYPE     ?= RelWithDebInfo
CXX      ?= g++
SANITIZE ?=
PORT     ?= 7002
JOBS     ?= $(shell nproc)
WINBUILD ?= build-windows
RUNBUILD ?= build-run
PREFIX   ?= /usr/local
DESTDIR  ?=

# The project's own builds treat warnings as errors; a distribution's need not.
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) \
            -DCMAKE_CXX_COMPILER=$(CXX) -DTARNIK_SANITIZE=$(SANITIZE) -DTARNIK_WERROR=ON
# `make run` and `make install` build the library and the programs alone, in
# a folder of their own, so that they need no test tools.
CONFIGURE_RUN = cmake -S . -B $(RUNBUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) \
            -DCMAKE_CXX_COMPILER=$(CXX) -DTARNIK_WERROR=ON -DTARNIK_BUILD_TESTS=OFF \
            -DTARNIK_BUILD_EXAMPLES=OFF -DTARNIK_BUILD_BENCHMARKS=OFF -DTARNIK_BUILD_FUZZERS=OFF
# CMake reads a toolchain file on the first configure of a folder only (and
# warns of one given again), so it is named only then.
CONFIGURE_WINDOWS = cmake -S . -B $(WINBUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) \
            $(if $(wildcard $(WINBUILD)/CMakeCache.txt),,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake) \
            -DTARNIK_BUILD_TESTS=ON -DTARNIK_WERROR=ON

.PHONY: help run test setup setup-run build install format clean windows test-windows setup-windows

help:
	@echo "make run            build the server and run it on data/WOEIDLIST.csv (PORT=7002)"
	@echo "make test           build everything and run every test (BUILD, CXX, TYPE, SANITIZE, JOBS)"
	@echo "make build          build everything without running the tests"
	@echo "make install        build and install into DESTDIR PREFIX (default /usr/local)"
	@echo "make windows        cross build for Windows with mingw-w64 (WINBUILD=build-windows)"
	@echo "make test-windows   run the Windows build's tests under Wine"
	@echo "make format         format the sources with clang-format"
	@echo "make clean          remove the build folders"

setup-run:
	@tools/setup run

setup:
	@tools/setup test

build: setup
	@$(CONFIGURE) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

install: setup-run
	@$(CONFIGURE_RUN) -DCMAKE_INSTALL_PREFIX=$(PREFIX) > /dev/null
	@cmake --build $(RUNBUILD) -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install $(RUNBUILD)

run: setup-run
	@$(CONFIGURE_RUN) > /dev/null
	@cmake --build $(RUNBUILD) --target woeid-server -j $(JOBS)
	cd data && exec ../$(RUNBUILD)/woeid-server $(PORT)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

setup-windows:
	@tools/setup windows

windows: setup-windows
	@$(CONFIGURE_WINDOWS) > /dev/null
	@cmake --build $(WINBUILD) -j $(JOBS)

# One Wine server for the whole run: each test process then starts in a
# fraction of a second instead of paying Wine's start-up every time.
test-windows: windows
	@tools/wine-ctest $(WINBUILD) -j $(JOBS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RUNBUILD) $(WINBUILD)
