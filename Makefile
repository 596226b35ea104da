# `make test` and `make bench` do every set-up step on a fresh machine.
VENV      := .venv
PY        := $(VENV)/bin/python
DEBS      := libgtest-dev fuse3
SOURCES   := $(shell find src python -type f 2>/dev/null) CMakeLists.txt pyproject.toml
CPP_BUILD := build/cpp
BUILD_DIR ?= build/dev
PYTEST_ARGS ?=

.PHONY: test layers build cpp-test py-test typing dev-test asan-test tsan-test thread-safety bench \
  system-deps clean wheel wheel-test

test: layers cpp-test py-test typing

# Each folder under src/ includes only itself and the folders below it.
layers:
	@py=$$(command -v python3 || tools/find-python) && "$$py" tools/check-layers

build: $(VENV)/.installed

# $(call install-debs,<packages>): installs those that are missing (as root).
define install-debs
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then echo "error: Debian packages missing:$$missing (run as root, or install them)"; exit 1; fi; \
	  echo "Installing Debian packages:$$missing (apt-get)"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@mkdir -p build && touch $@
endef

system-deps: build/.debs
build/.debs: Makefile
	$(call install-debs,$(DEBS))

# Only `make thread-safety` needs clang; the other builds use the default compiler.
build/.clang: Makefile
	$(call install-debs,clang)

$(VENV)/.deps: requirements-dev.txt
	@if [ ! -x $(PY) ]; then py=$$(tools/find-python 3.13) || exit 1; \
	  echo "Creating $(VENV) with $$py"; "$$py" -m venv $(VENV); fi
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	  -C build-dir=build/{wheel_tag} .
	@touch $@

cpp-test: system-deps $(VENV)/.deps
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(CPP_BUILD) -G Ninja \
	  -DQUORVELIN_EXTENSION=OFF -DQUORVELIN_CPP_TESTS=ON >/dev/null
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(CPP_BUILD)
	$(CPP_BUILD)/tests/cpp/quorvelin_cpp_tests --gtest_brief=1

py-test: build
	$(PY) -m pytest -q $(PYTEST_ARGS)

# The package's types, as a user's checker sees them once installed.
typing: build
	$(PY) -m mypy --strict
	$(VENV)/bin/pyright --pythonpath $(PY) tests/typing

# One wheel for CPython 3.12 and later (the stable ABI, docs/packaging.md), built in
# the tree `make build` uses, checked by abi3audit, and repaired by auditwheel into
# dist/ with the platform tag auditwheel reports for it.
WHEEL_PYTHONS := 3.12 3.13

$(VENV)/.wheel-deps: $(VENV)/.deps requirements-wheel.txt
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-wheel.txt
	@touch $@

wheel: $(VENV)/.wheel-deps
	rm -rf build/wheels dist/quorvelin-*.whl
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m pip wheel -q --disable-pip-version-check \
	  --no-build-isolation --no-deps -C build-dir=build/{wheel_tag} -w build/wheels .
	$(VENV)/bin/abi3audit --strict build/wheels/quorvelin-*-abi3-*.whl
	@export PATH="$(CURDIR)/$(VENV)/bin:$$PATH"; \
	for wheel in build/wheels/quorvelin-*.whl; do \
	  tag=$$($(VENV)/bin/auditwheel show --json "$$wheel" | \
	    $(PY) -c 'import json, sys; print(json.load(sys.stdin)["overall_tag"])') || exit 1; \
	  echo "auditwheel repair --plat $$tag $$wheel"; \
	  $(VENV)/bin/auditwheel repair --plat "$$tag" -w dist "$$wheel" || exit 1; \
	done
	@ls dist/quorvelin-*.whl

# For each Python of WHEEL_PYTHONS, a fresh venv (build/wheel-venv-<version>) gets
# the wheel from dist/ that pip picks for it, and the whole test suite and both
# type checkers run there, from build/, so that nothing of the source tree is imported.
wheel-test: $(WHEEL_PYTHONS:%=wheel-test-%)

wheel-test-%: wheel
	rm -rf build/wheel-venv-$*
	py=$$(tools/find-python $*) && "$$py" -m venv build/wheel-venv-$*
	build/wheel-venv-$*/bin/python -m pip install -q --disable-pip-version-check \
	  -r requirements-dev.txt
	build/wheel-venv-$*/bin/python -m pip install -q --disable-pip-version-check \
	  --no-index --find-links dist quorvelin
	cd build && wheel-venv-$*/bin/python -c 'import sys, _quorvelin, quorvelin; \
	  paths = [_quorvelin.__file__, quorvelin.__file__]; print(*paths); \
	  sys.exit(any(not p.startswith(sys.prefix) for p in paths))'
	cd build && wheel-venv-$*/bin/python -m pytest -q -p no:cacheprovider --rootdir=.. \
	  -c ../pyproject.toml ../tests $(PYTEST_ARGS)
	cd build && wheel-venv-$*/bin/python -m mypy --strict --config-file ../pyproject.toml \
	  ../tests/typing
	cd build && wheel-venv-$*/bin/pyright --pythonpath wheel-venv-$*/bin/python ../tests/typing

# Developer loop: build the extension into BUILD_DIR and test it from there,
# without touching the installed copy (several builds can run side by side).
dev-test: $(VENV)/.deps
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(BUILD_DIR)
	PYTHONPATH=$(BUILD_DIR):python $(PY) -m pytest -q $(PYTEST_ARGS)

# Sanitizer builds (developer commands, not part of `make test`): the C++ tests
# and the extension instrumented in their own tree, the extension tested from
# there by the uninstrumented interpreter with the sanitizer's runtime preloaded.
# SAN_CC/SAN_CXX build them; the runtimes preloaded are that compiler's own.
SAN_CC  ?= gcc
SAN_CXX ?= g++
san_runtime = $(shell $(SAN_CXX) -print-file-name=$(1))
SAN_REPORT := halt_on_error=1:print_stacktrace=1
# The tests make allocations fail on purpose: malloc returns null, as without a sanitizer.
SAN_ALLOC  := allocator_may_return_null=1
# CPython frees little at exit, so leaks are looked for only in the C++ tests.
ASAN_OPTS  := $(SAN_REPORT):$(SAN_ALLOC):check_initialization_order=1:strict_init_order=1:suppressions=$(CURDIR)/tools/asan.supp
UBSAN_OPTS := $(SAN_REPORT):report_error_type=1
TSAN_OPTS  := $(SAN_REPORT):$(SAN_ALLOC):second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp
# The tests where threads meet: the I/O threads, loops in several threads, close,
# cleanup, console events, the process's end and the loops' rings (TSAN_PY_TESTS=tests for all).
TSAN_PY_TESTS := tests/test_file_stress.py tests/test_engine_delivery.py \
  tests/test_engine_lifecycle.py tests/test_file_loops.py tests/test_file_close.py \
  tests/test_cleanup.py tests/test_console_events.py tests/test_file_interrupt.py \
  tests/test_process_exit.py tests/test_ring.py

# $(call sanitized-build,<sanitizer>,<build dir>,<runtimes>): configures and
# builds the C++ tests and the extension in one tree.
define sanitized-build
	@for lib in $(3); do [ -f "$$($(SAN_CXX) -print-file-name=$$lib)" ] || \
	  { echo "error: $(SAN_CXX) has no $$lib (install the compiler's libgcc-*-dev)"; exit 1; }; done
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(2) -G Ninja \
	  -DCMAKE_C_COMPILER=$(SAN_CC) -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DQUORVELIN_SANITIZE=$(1) \
	  -DQUORVELIN_CPP_TESTS=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(2)
endef

asan-test: system-deps $(VENV)/.deps
	$(call sanitized-build,address,build/asan,libasan.so libubsan.so)
	ASAN_OPTIONS=$(ASAN_OPTS):detect_leaks=1 UBSAN_OPTIONS=$(UBSAN_OPTS) \
	  build/asan/tests/cpp/quorvelin_cpp_tests --gtest_brief=1
	QUORVELIN_SANITIZER=address PYTHONPATH=build/asan:python PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=$(ASAN_OPTS):detect_leaks=0 UBSAN_OPTIONS=$(UBSAN_OPTS) \
	  LD_PRELOAD="$(call san_runtime,libasan.so) $(call san_runtime,libubsan.so)" \
	  $(PY) -m pytest -q $(PYTEST_ARGS)

# die_after_fork=0: a C++ test forks and starts threads in the child to watch it exit.
tsan-test: system-deps $(VENV)/.deps
	$(call sanitized-build,thread,build/tsan,libtsan.so)
	TSAN_OPTIONS=$(TSAN_OPTS):die_after_fork=0 build/tsan/tests/cpp/quorvelin_cpp_tests --gtest_brief=1
	QUORVELIN_SANITIZER=thread PYTHONPATH=build/tsan:python TSAN_OPTIONS=$(TSAN_OPTS) \
	  LD_PRELOAD="$(call san_runtime,libtsan.so)" \
	  $(PY) -m pytest -q $(PYTEST_ARGS) $(TSAN_PY_TESTS)

# The lock rules written as annotations (src/platform/thread_annotations.h),
# checked by clang's thread-safety analysis: the native libraries, the extension
# and the C++ tests are built in their own tree, and any warning fails. Then
# clang must draw exactly the diagnostics tests/thread_safety/rejected.cpp
# expects, so annotations that came to mean nothing fail too.
TSA_WARNINGS := -Wthread-safety -Wthread-safety-beta

thread-safety: system-deps build/.clang $(VENV)/.deps
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B build/tsa -G Ninja \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_FLAGS="-Werror" -DCMAKE_CXX_FLAGS="$(TSA_WARNINGS) -Werror" \
	  -DQUORVELIN_CPP_TESTS=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build build/tsa
	clang++ -std=c++20 -fsyntax-only -Isrc $(TSA_WARNINGS) -Xclang -verify \
	  tests/thread_safety/rejected.cpp

bench: build
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-bench.txt
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)/.installed
