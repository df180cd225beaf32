# Entry points: `make test` sets up, builds and runs every test; `make tsan` runs the threaded suites under ThreadSanitizer.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test tsan bench clean bootstrap

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: | bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: bootstrap $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

tsan: bootstrap
	@cmake -S . -B build-tsan -G Ninja -DQUORVEL_TSAN=ON -DQUORVEL_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target quorvel_base_tests quorvel_async_tests quorvel_plexus_tests
	@cd build-tsan && ctest --output-on-failure -R 'quorvel_(base|async|plexus)_tests'

bench: build
	@for b in $(BUILD)/bench/*_bench; do $$b; done

clean:
	rm -rf $(BUILD) build-tsan
