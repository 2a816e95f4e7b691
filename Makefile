# The two front doors of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build

deps:
	scripts/install-deps.sh
	scripts/install-ui-deps.sh

# The page's packages come first: the C++ build bundles the page and compiles it in.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	npm --prefix ui test

# Starts the desktop program on the user's display (it says so and fails when there is none).
run: build
	$(BUILD_DIR)/shell/qt/mivra
