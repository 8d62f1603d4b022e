# Two commands: `make run` builds the server and runs it on the shipped list
# (port 7002, or PORT=...); `make test` builds everything and runs every test.
# `make windows` cross builds the same for Windows; `make test-windows` runs
# its tests under Wine.
BUILD    ?= build
TYPE     ?= RelWithDebInfo
CXX      ?= g++
SANITIZE ?=
PORT     ?= 7002
JOBS     ?= $(shell nproc)
WINBUILD ?= build-windows

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) \
            -DCMAKE_CXX_COMPILER=$(CXX) -DTARNIK_SANITIZE=$(SANITIZE)
CONFIGURE_WINDOWS = cmake -S . -B $(WINBUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) \
            -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTARNIK_BUILD_TESTS=ON

.PHONY: run test setup build format clean windows test-windows setup-windows

setup:
	@tools/setup

build: setup
	@$(CONFIGURE) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: setup
	@$(CONFIGURE) > /dev/null
	@cmake --build $(BUILD) --target woeid-server -j $(JOBS)
	cd data && exec ../$(BUILD)/woeid-server $(PORT)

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
	rm -rf $(BUILD) $(WINBUILD)
