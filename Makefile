# make run   - set up, build and open Korvantel
# make test  - set up, build and run every test (also a sanitizer build of the unit tests)
# make bench - build and run the benchmarks
JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan

.PHONY: all setup build run test check test-unit test-asan test-ui test-e2e bench clean

all: build

setup:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/app/shell/korvantel

test-unit: build
	scripts/test-unit $(BUILD) $(JOBS)

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BUILD_SHELL=OFF -DKV_BUILD_BENCH=OFF

test-asan: setup $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 scripts/test-unit $(ASAN) $(JOBS)

# The code's own rules (formatting, and the layers' include rules where scripts/check-layers exists).
check: setup
	@scripts/check-format
	@if [ -f scripts/check-layers ]; then scripts/check-layers; fi

test: check test-unit test-asan
	@if [ -f ui/package.json ]; then $(MAKE) --no-print-directory test-ui; fi

test-ui: build
	@if [ -f scripts/test-ui ]; then scripts/test-ui; fi

bench: build
	@if [ -f bench/run ]; then bench/run; fi

clean:
	rm -rf $(BUILD) $(ASAN)
