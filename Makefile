MAKEFLAGS += --no-print-directory
# Entry points. Each sets up what it needs (Debian packages, the pinned
# libarchive) and builds into build/ (or build-asan/ for the sanitizer run).
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)

.PHONY: build demo check check-asan deps clean package fuzz fuzz-smoke fuzz-oss bench bench-quick

deps:
	@bash scripts/deps.sh build test

# The program and its tests (the tests' tools are installed too).
build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TESTS=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The program alone, with only what building and running it need
# (scripts/deps.sh build): no test tool. A build directory made with the tests
# keeps them; a new one is made without.
demo:
	@bash scripts/deps.sh build
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DQUORVANE_TESTS=OFF) >/dev/null
	@cmake --build $(BUILD_DIR) --target quorvane -j $(JOBS)
	@bash scripts/demo.sh $(BUILD_DIR)/quorvane

# The Debian package quorvane_<version>_<arch>.deb, in $(BUILD_DIR)
# (packaging/debian_package.py).
package: build
	@cmake --build $(BUILD_DIR) --target deb

# Everything the tests need besides (scripts/deps.sh test), then the tests.
check: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The same tests against an AddressSanitizer + UndefinedBehaviorSanitizer build.
check-asan: deps
	@cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# libFuzzer targets (clang 14, ASan + UBSan) over an instrumented libarchive
# of their own (and fuzz_commands over one without comparison tracing), in
# build-fuzz/; never part of the release build. fuzz/run.sh has the longer
# runs.
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz:
	@bash scripts/deps.sh build test fuzz
	@prefix=$$(bash fuzz/build-libarchive.sh) && fast=$$(bash fuzz/build-libarchive.sh --no-trace-cmp) && \
	  isal=$$(bash fuzz/build-isal.sh) && \
	  cmake -S fuzz -B $(FUZZ_DIR) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	    -DFUZZ_LIBARCHIVE_PREFIX=$$prefix -DFUZZ_LIBARCHIVE_FAST_PREFIX=$$fast -DFUZZ_ISAL_INSTRUMENTED=$$isal >/dev/null && \
	  cmake --build $(FUZZ_DIR) -j $(JOBS) && \
	  python3 fuzz/make-seeds.py $(FUZZ_DIR)/seeds "$$(cat $$prefix/release-prefix)/src"

# Each target over its kept regression inputs, then fuzzed for FUZZ_SECONDS.
fuzz-smoke: fuzz
	@bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The fuzzing engine's build (.clusterfuzzlite/build.sh) run here as the
# engine runs it, clang 14 and libFuzzer, into $(OSS_DIR); every target, seed
# corpus, dictionary and options file checked, and each target run on its
# kept inputs and for OSS_SECONDS on its seeds (fuzz/check-engine-build.sh).
OSS_DIR        ?= build-oss
OSS_SECONDS    ?= 10
OSS_SANITIZERS ?= address

fuzz-oss:
	@bash scripts/deps.sh build test fuzz
	@bash fuzz/check-engine-build.sh $(OSS_DIR) $(OSS_SECONDS) $(OSS_SANITIZERS)

# quorvane against bsdtar (the same libarchive, unconfined), unzip, 7-Zip and
# unar, and against the machine's limits (bench/bench.py). `bench` takes about
# ten minutes on two cores (most of it in the slowest peers), keeps its 1 GiB
# workloads in ~/.cache/quorvane/bench and writes docs/benchmarks.md;
# `bench-quick` uses small workloads and few runs, only to show that the
# benchmark works, and writes into $(BUILD_DIR)/bench-quick/.
bench: build
	@bash scripts/deps.sh bench
	@cmake -S . -B $(BUILD_DIR)-zlib -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_ZLIB_ONLY=ON \
	  -DQUORVANE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-zlib --target quorvane -j $(JOBS)
	@python3 bench/bench.py --quorvane $(BUILD_DIR)/quorvane --quorvane-zlib $(BUILD_DIR)-zlib/quorvane \
	  --report docs/benchmarks.md

bench-quick: build
	@bash scripts/deps.sh bench
	@cmake -S . -B $(BUILD_DIR)-zlib -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_ZLIB_ONLY=ON \
	  -DQUORVANE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-zlib --target quorvane -j $(JOBS)
	@python3 bench/bench.py --quick --quorvane $(BUILD_DIR)/quorvane --quorvane-zlib $(BUILD_DIR)-zlib/quorvane \
	  --report $(BUILD_DIR)/bench-quick/benchmarks.md

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(OSS_DIR)
