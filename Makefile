# The two front doors of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build

deps:
	scripts/install-deps.sh
	scripts/install-ui-deps.sh

# The page's packages come first: the C++ build bundles the page and compiles it in.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DMIVRA_SING_BOX_CORE="$$(scripts/install-sing-box.sh --print-path)"
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	npm --prefix ui test

run: build
	@echo "The desktop program is not built yet; the core library, its tests and the shipped resources ($(BUILD_DIR)/Resources, the sing-box core included) are."
