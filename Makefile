# Entry points: `make demo` and `make test` work on a fresh machine.
PYTHON ?= python3
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)

# `pip install .` builds the module and the libraries it links in
# $(BUILD_DIR), with whatever else a target turns on; settings stay in the
# build folder's cache, so a later target adds to what is there. JOBS bounds
# the compilers it runs at once, as it does for the other builds.
PIP_INSTALL = CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	--disable-pip-version-check . -Cbuild-dir=$(BUILD_DIR)
WITH = -Ccmake.define.YORV_BUILD_$(1)=ON
# The C++ tests start their servers with the same Python that has the
# test dependencies (PYTHON may be a virtual environment's).
PYTHON_FOR_CMAKE = -DPython_EXECUTABLE=$(shell $(PYTHON) -c 'import sys; print(sys.executable)')

.PHONY: deps build build-tests build-bench lint test unit-test py-test demo bench asan \
	tsan fuzz clean

deps:
	@scripts/install-deps

# The module alone (a fresh build folder builds no examples either).
build: deps
	$(PIP_INSTALL) $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-Ccmake.define.YORV_BUILD_EXAMPLES=OFF)

build-tests: deps
	$(PIP_INSTALL) $(call WITH,TESTS)

build-bench: deps
	$(PIP_INSTALL) $(call WITH,BENCH)

# Source checks that catch what the compiler lets through.
lint:
	scripts/check-coawait-temporaries

unit-test:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

py-test:
	$(PYTHON) -m pytest -q tests/python

# UNIT=asan builds and runs the C++ unit tests under the sanitizers instead
# of in the release build (what CI does: one C++ build, not two).
UNIT ?= release
test: lint $(if $(filter asan,$(UNIT)),asan build,build-tests unit-test) py-test

# Builds and installs the module, then runs the Python quickstart.
demo: build
	@PYTHON=$(PYTHON) scripts/demo

# The figures also go to $(BUILD_DIR)/bench-figures.txt, and the peer
# comparison is drawn from them into $(BUILD_DIR)/bench-peers.png.
bench: build-bench
	@PYTHON=$(PYTHON) scripts/install-bench-deps
	@bash -o pipefail -c 'PYTHON=$(PYTHON) scripts/run-bench $(BUILD_DIR) | tee $(BUILD_DIR)/bench-figures.txt'
	@$(PYTHON) bench/chart.py $(BUILD_DIR)/bench-figures.txt $(BUILD_DIR)/bench-peers.png
	@echo "chart: $(BUILD_DIR)/bench-peers.png" >&2

# The C++ unit tests built with AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer, and run; the examples and benchmarks are built too (on
# the libraries this build makes anyway), so that CI sees them compile.
asan: deps
	cmake --preset asan $(PYTHON_FOR_CMAKE)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The C++ unit tests built with ThreadSanitizer, and run. TSAN_BUILD_DIR
# moves the build folder (the preset's is build/tsan).
TSAN_BUILD_DIR ?=
tsan: deps
	cmake --preset tsan $(PYTHON_FOR_CMAKE) $(if $(TSAN_BUILD_DIR),-B $(TSAN_BUILD_DIR))
	cmake --build $(or $(TSAN_BUILD_DIR),build/tsan) -j $(JOBS)
	ctest --preset tsan $(if $(TSAN_BUILD_DIR),--test-dir $(TSAN_BUILD_DIR)) -j $(JOBS)

# Every fuzz harness for FUZZ_SECONDS (default 60) each, with ASan and
# UBSan; needs clang 16 (scripts/install-fuzz-deps). Not part of CI.
fuzz: deps
	@scripts/install-fuzz-deps
	@JOBS=$(JOBS) scripts/run-fuzz

clean:
	rm -rf build
