# The two front doors of the README: `make run` and `make test`; `make fuzz` runs the fuzzers longer.
BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs under `make fuzz`; `make test` gives each a few on its seeds.
FUZZ_SECONDS ?= 60
TEST_FUZZ_SECONDS ?= 3

.PHONY: run test deps configure program build fuzz-build fuzz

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

# Runs every fuzz target for $(1) seconds, then prints how many inputs each one ran.
run_fuzzers = FUZZ_SECONDS=$(1) ctest --test-dir $(FUZZ_BUILD_DIR) -L fuzz -j $(JOBS) \
	--timeout $$(($(1) + 300)) --output-on-failure && cat $(FUZZ_BUILD_DIR)/fuzz-work/*/summary.txt

test: build fuzz-build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	MIVRA_PAGE_OUT=$(abspath $(BUILD_DIR))/page npm --prefix ui test
	$(call run_fuzzers,$(TEST_FUZZ_SECONDS))

fuzz: fuzz-build
	$(call run_fuzzers,$(FUZZ_SECONDS))

# Starts the desktop program on the user's display (it says so and fails when there is none).
run: program
	$(BUILD_DIR)/shell/qt/mivra
