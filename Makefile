# Front door: `make run` and `make test` do all the set-up on a fresh machine.
SHELL := /bin/bash
PRESET := $(if $(filter true,$(CI)),ci,default)
BUILD_DIR := build

.PHONY: all deps page build run test test-native test-page test-cloud test-e2e bench check-sanitizers fuzz clean package lint

all: build

deps:
	@tools/deps.sh

page:
	npm run --silent build:page

build: page
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

run: deps build
	@tools/run.sh

test: deps build
	@tools/run-tests.sh

# The Debian package: build/package/quarlo_<version>_<arch>.deb
package: deps build
	rm -f $(BUILD_DIR)/package/quarlo_*.deb
	cd $(BUILD_DIR) && cpack --config CPackConfig.cmake

bench: deps build
	@bench/run.sh

check-sanitizers: deps page
	cmake --preset asan >/dev/null && cmake --build --preset asan && ctest --preset asan
	cmake --preset tsan >/dev/null && cmake --build --preset tsan && ctest --preset tsan

# clang-tidy and clang-format over the C++ code; takes minutes, so not in CI.
lint: deps page
	cmake --preset $(PRESET) >/dev/null
	@tools/lint.sh

fuzz: deps
	cmake --preset fuzz >/dev/null && cmake --build --preset fuzz
	@tools/fuzz.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-debug page/dist
