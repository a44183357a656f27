# Set-up and everyday commands. Everything lives in .venv at the repository
# root, built with CPython 3.13.
#
#   make demo    build and install the package, then run examples/demo.py
#   make test    build, then run the C++ core tests and the Python test suite,
#                then both again against a sanitized build (make test-sanitize)
#   make bench   speed and quality benchmarks (see bench/README.md)

VENV    := .venv
VPY     := $(VENV)/bin/python
STAMP   := $(VENV)/.deps-installed
CPPTEST := build/cpp-tests
SANBUILD := build/sanitize

# python3.13 from PATH when it really runs (a pyenv shim may refuse), else a
# pyenv-installed 3.13.
PYTHON313 ?= $(shell for p in python3.13 $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null) /usr/local/bin/python3.13 /usr/bin/python3.13; do \
	"$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1 && { echo "$$p"; break; }; done)

.PHONY: all venv build demo test test-cpp test-python test-sanitize bench clean

all: build

$(STAMP): pyproject.toml
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 not found: put python3.13 on PATH or install it with pyenv" >&2; exit 1; }
	"$(PYTHON313)" -m venv $(VENV)
	$(VPY) -m pip install --upgrade pip
	$(VPY) -m pip install "scikit-build-core>=0.10" "pybind11>=3.0,<4" "cmake>=3.24" ninja "numpy>=1.26" "pytest>=8" "dimod>=0.12" "hypothesis>=6"
	touch $@

venv: $(STAMP)

# Reinstalls on every call; the fixed CMake build folder keeps rebuilds incremental.
build: $(STAMP)
	$(VPY) -m pip install --no-build-isolation --no-deps --quiet .

demo: build
	$(VPY) examples/demo.py

test-cpp: $(STAMP)
	$(VENV)/bin/cmake -S . -B $(CPPTEST) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVENA_BUILD_PYTHON=OFF -DDRAVENA_BUILD_TESTS=ON >/dev/null
	$(VENV)/bin/cmake --build $(CPPTEST)
	$(CPPTEST)/dravena_core_tests

test-python: build
	$(VPY) -m pytest -q

# The core tests and the Python suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails. CPython itself is not built
# with ASan, so its runtime is preloaded, and leak detection is off (the
# interpreter keeps objects alive until exit by design). Child interpreters
# started by the tests inherit the settings and import the same module.
# libstdc++ is preloaded too: ASan finds the C++ throw it intercepts only in
# libraries present when it starts, and the interpreter does not link it.
SANFLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g
SANENV = ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	PYTHONPATH="$(CURDIR)/$(SANBUILD)" DRAVENA_SANITIZED=1

test-sanitize: $(STAMP)
	$(VENV)/bin/cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS="$(SANFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANFLAGS)" \
		-DCMAKE_MODULE_LINKER_FLAGS="$(SANFLAGS)" -DDRAVENA_BUILD_PYTHON=ON -DDRAVENA_BUILD_TESTS=ON \
		-DPython_EXECUTABLE="$(CURDIR)/$(VPY)" -Dpybind11_DIR="$$($(VPY) -m pybind11 --cmakedir)" >/dev/null
	$(VENV)/bin/cmake --build $(SANBUILD) -j2
	ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(SANBUILD)/dravena_core_tests
	$(SANENV) $(VPY) -c "import _dravena, sys; sys.exit(not _dravena.__file__.startswith('$(CURDIR)/$(SANBUILD)/'))"
	$(SANENV) $(VPY) -m pytest -q -p no:cacheprovider

test: test-cpp test-python test-sanitize

bench: build
	$(VPY) bench/bench_classical.py

clean:
	rm -rf build $(VENV)
