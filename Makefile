# Two commands do everything: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build/asan
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 30

.PHONY: all setup build run test unit e2e e2e-tools bench clean
.PHONY: fuzz fuzz-build fuzz-seeds

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVRINEL_TESTS=OFF

# The engine, and nothing else: what `make run` needs.
build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tavrinel

# Debian's own Python holds the speech recogniser's bindings; python3 on PATH may be another one.
WORKER_PYTHON ?= $(or $(TAVRINEL_PYTHON),$(if $(wildcard /usr/bin/python3),/usr/bin/python3,python3))

# Where `make run` keeps its library and which loopback ports it listens on:
# make run DATA_DIR=$HOME/second-library UI_PORT=5242 MCP_PORT=5243
DATA_DIR ?= $(or $(TAVRINEL_DATA_DIR),.data)
UI_PORT ?= 4242
MCP_PORT ?= 4243

run: build
	./$(BUILD)/tavrinel --data-dir "$(DATA_DIR)" --ui-port $(UI_PORT) --mcp-port $(MCP_PORT) --python "$(WORKER_PYTHON)" --worker worker/media_worker.py

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVRINEL_SANITIZE=ON -DTAVRINEL_TESTS=ON

# Unit tests run under AddressSanitizer and UndefinedBehaviorSanitizer.
unit: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# What the end-to-end tests drive besides the engine: the engine with a fault
# probe in its router, and search_bench (its collection filler) and
# search_reference for the start-up test.
e2e-tools: build
	cmake --build $(BUILD) -j $(JOBS) --target tavrinel-fault-probe search_bench search_reference

# Black-box, MCP-peer and browser tests drive the release binary.
e2e: e2e-tools
	node --test --test-concurrency=4 tests/e2e/

# libFuzzer targets (tests/fuzz), built with clang apart from the GCC builds.
$(FUZZ_BUILD)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S tests/fuzz -B $(FUZZ_BUILD)

fuzz-build: $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every target once over its committed seeds: a regression check of seconds.
fuzz-seeds: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

# Every target searching for FUZZ_SECONDS (FUZZ_TARGETS="multipart uuid" picks some).
fuzz:
	@bash scripts/setup.sh --test
	$(MAKE) fuzz-build
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test:
	@bash scripts/setup.sh --test
	$(MAKE) build unit e2e fuzz-seeds

bench: setup
	cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DTAVRINEL_TESTS=OFF -DTAVRINEL_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
