# `make test` and `make bench` do every set-up step on a fresh machine.
VENV      := .venv
PY        := $(VENV)/bin/python
DEBS      := libgtest-dev
SOURCES   := $(shell find src python -type f 2>/dev/null) CMakeLists.txt pyproject.toml
CPP_BUILD := build/cpp
BUILD_DIR ?= build/dev
PYTEST_ARGS ?=

.PHONY: test build cpp-test py-test dev-test bench system-deps clean

test: cpp-test py-test

build: $(VENV)/.installed

system-deps: build/.debs
build/.debs:
	@missing=""; for p in $(DEBS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then echo "error: Debian packages missing:$$missing (run as root, or install them)"; exit 1; fi; \
	  echo "Installing Debian packages:$$missing (apt-get)"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@mkdir -p build && touch $@

$(VENV)/.deps: requirements-dev.txt
	@if [ ! -x $(PY) ]; then py=$$(tools/find-python313) || exit 1; \
	  echo "Creating $(VENV) with $$py"; "$$py" -m venv $(VENV); fi
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
	@touch $@

cpp-test: system-deps $(VENV)/.deps
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(CPP_BUILD) -G Ninja \
	  -DQUORVELIN_EXTENSION=OFF -DQUORVELIN_CPP_TESTS=ON >/dev/null
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(CPP_BUILD)
	$(CPP_BUILD)/tests/cpp/quorvelin_cpp_tests --gtest_brief=1

py-test: build
	$(PY) -m pytest -q $(PYTEST_ARGS)

# Developer loop: build the extension into BUILD_DIR and test it from there,
# without touching the installed copy (several builds can run side by side).
dev-test: $(VENV)/.deps
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(BUILD_DIR)
	PYTHONPATH=$(BUILD_DIR):python $(PY) -m pytest -q $(PYTEST_ARGS)

bench: build
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-bench.txt
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)/.installed
