# Two commands: `make run` builds the server and runs it on the shipped list
# (port 7002, or PORT=...); `make test` builds everything and runs every test.
BUILD    ?= build
TYPE     ?= RelWithDebInfo
CXX      ?= g++
SANITIZE ?=
PORT     ?= 7002
JOBS     ?= $(shell nproc)

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) \
            -DCMAKE_CXX_COMPILER=$(CXX) -DTARNIK_SANITIZE=$(SANITIZE)

.PHONY: run test setup build format clean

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

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
