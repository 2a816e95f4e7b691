# The two front doors of the README: `make run` and `make test`; `make fuzz` runs the fuzzers longer.
BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
TSAN_BUILD_DIR ?= build-tsan
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs under `make fuzz`; `make test` gives each a few on its seeds.
FUZZ_SECONDS ?= 60
TEST_FUZZ_SECONDS ?= 3

.PHONY: run test deps configure program build fuzz-build fuzz tsan-build

deps:
	scripts/install-deps.sh
	scripts/install-ui-deps.sh

# The page's packages come first: the C++ build bundles the page and compiles it in.
configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DMIVRA_SING_BOX_CORE="$$(scripts/install-sing-box.sh --print-path)"

# Only what the program needs: `mivra`, and the core, helper and resources shipped beside it.
program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target mivra_program

# Everything, the tests and benchmarks included.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target all mivra_bench

# The fuzz targets live in their own clang build; only what they link is compiled there.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMIVRA_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target mivra_fuzzers

# The tests whose code runs threads, built again with ThreadSanitizer; any race it reports fails
# the test. Address randomisation is off for them: the sanitizer's fixed memory layout does not
# fit every kernel's randomised one. The cases that kill a forked copy of the program are left to
# the normal build: the sanitizer cannot follow a forked copy that starts threads of its own.
tsan-build: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DMIVRA_TSAN=ON
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target mivra_thread_tests

# Runs every fuzz target for $(1) seconds, then prints how many inputs each one ran.
run_fuzzers = FUZZ_SECONDS=$(1) ctest --test-dir $(FUZZ_BUILD_DIR) -L fuzz -j $(JOBS) \
	--timeout $$(($(1) + 300)) --output-on-failure && cat $(FUZZ_BUILD_DIR)/fuzz-work/*/summary.txt

test: build fuzz-build tsan-build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(TSAN_BUILD_DIR) && setarch $$(uname -m) -R \
		ctest -L threads -E AfterAKillAndTheNextStart --output-on-failure -j $(JOBS)
	MIVRA_PAGE_OUT=$(abspath $(BUILD_DIR))/page npm --prefix ui test
	$(call run_fuzzers,$(TEST_FUZZ_SECONDS))

fuzz: fuzz-build
	$(call run_fuzzers,$(FUZZ_SECONDS))

# Starts the desktop program on the user's display (it says so and fails when there is none).
run: program
	$(BUILD_DIR)/shell/qt/mivra
