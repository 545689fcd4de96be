# Entry points: `make demo` and `make test` work on a fresh machine.
PYTHON ?= python3
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)

# One build serves everything: `pip install .` builds the module, the
# libraries, the C++ tests, examples and benchmarks in $(BUILD_DIR).
PIP_INSTALL = $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	--disable-pip-version-check . \
	-Cbuild-dir=$(BUILD_DIR) \
	-Ccmake.define.YORV_BUILD_TESTS=ON \
	-Ccmake.define.YORV_BUILD_BENCH=ON \
	-Ccmake.define.YORV_BUILD_EXAMPLES=ON

.PHONY: deps build lint test unit-test py-test demo bench asan clean

deps:
	@scripts/install-deps

build: deps
	$(PIP_INSTALL)

# Source checks that catch what the compiler lets through.
lint:
	scripts/check-coawait-temporaries

unit-test:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

py-test:
	$(PYTHON) -m pytest -q tests/python

test: lint build unit-test py-test

demo: build
	@scripts/demo $(BUILD_DIR)

bench: build
	@scripts/run-bench $(BUILD_DIR)

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer for the
# C++ unit tests (local runs).
asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan -j $(JOBS)

clean:
	rm -rf build
