# Entry points: `make test` sets up, builds and runs every test; `make tsan` runs the threaded suites under ThreadSanitizer.
BUILD ?= build
JOBS ?= $(shell nproc)
# Extra CMake settings for a new build folder, e.g. CMAKE_ARGS=-DQUORVEL_UNITY_BUILD=OFF
CMAKE_ARGS ?=

.PHONY: all build test tsan debug check-unity build-time bench clean bootstrap fuzz-toml fuzz-repair

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: | bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: bootstrap $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# TSAN_SUITES changes the run, e.g. TSAN_SUITES="base async plexus kernel harness capabilities".
TSAN_SUITES ?= base async plexus kernel harness
# The coding suite is too large to run whole under the sanitizer; its threaded cases run by name.
TSAN_CODING_FILTER ?= EpochState.*
tsan_empty :=
tsan_space := $(tsan_empty) $(tsan_empty)
tsan: bootstrap
	@cmake -S . -B build-tsan -G Ninja -DQUORVEL_TSAN=ON -DQUORVEL_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(foreach s,$(TSAN_SUITES),quorvel_$(s)_tests) \
		$(if $(TSAN_CODING_FILTER),quorvel_coding_tests)
	@cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp $(TSAN_OPTIONS)" \
		ctest --output-on-failure -R '^quorvel_($(subst $(tsan_space),|,$(strip $(TSAN_SUITES))))_tests$$'
	$(if $(TSAN_CODING_FILTER),@cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp $(TSAN_OPTIONS)" \
		./tests/quorvel_coding_tests --gtest_filter='$(TSAN_CODING_FILTER)')

# Unoptimised, with full debug information, for a debugger.
debug: bootstrap
	@cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_DEBUG_INFO=full $(CMAKE_ARGS) >/dev/null
	@cmake --build build-debug -j $(JOBS)

# Compiles every target as one unity file, so any two sources of a target that would clash in
# a unity batch clash here, whatever batches the default build happens to form.
check-unity: bootstrap
	@cmake -S . -B build-unity-check -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_UNITY_BUILD=ON \
		-DQUORVEL_UNITY_BATCH=0 -DQUORVEL_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cd build-unity-check && ninja -j $(JOBS) \
		$$(ninja -t targets all | awk -F': ' '$$2 ~ /_COMPILER__/ { print $$1 }')

# Times a cold `make test` of this checkout on two cores (a measurement, not a test).
build-time:
	@scripts/build-time

bench: build
	@scripts/bootstrap bench
	@for b in $(BUILD)/bench/*_bench; do $$b; done

# Fuzzes the TOML document layer for FUZZ_SECONDS (not part of `make test`; installs clang first).
FUZZ_SECONDS ?= 60
TOML_SEEDS ?= $(wildcard ../shared/toml-test/valid)
fuzz-toml:
	@scripts/bootstrap fuzz
	@mkdir -p build-fuzz/toml-corpus
	@clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc src/base/toml/*.cpp src/base/error.cpp src/base/debug_quote.cpp src/base/utf8.cpp \
		tests/fuzz/toml_fuzz.cpp -o build-fuzz/toml_fuzz
	@build-fuzz/toml_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=65536 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
		build-fuzz/toml-corpus $(TOML_SEEDS)

# Fuzzes tool-call argument repair for FUZZ_SECONDS: the result is the input or valid JSON.
fuzz-repair:
	@scripts/bootstrap fuzz
	@mkdir -p build-fuzz/repair-corpus
	@clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc src/capabilities/tools/repair.cpp \
		src/base/json.cpp src/base/json_events.cpp src/base/text.cpp src/base/utf8.cpp src/base/error.cpp src/base/debug_quote.cpp \
		tests/fuzz/repair_fuzz.cpp -licuuc -o build-fuzz/repair_fuzz
	@build-fuzz/repair_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=65536 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
		build-fuzz/repair-corpus tests/fuzz/repair-seeds

clean:
	rm -rf $(BUILD) build-tsan build-debug build-unity-check build-fuzz
