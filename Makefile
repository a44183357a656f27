# Set-up and everyday commands. Everything lives in .venv at the repository
# root, built with CPython 3.13.
#
#   make demo    build and install the package, then run examples/demo.py
#   make test    build, then run the C++ core tests and the Python test suite
#   make bench   speed and quality benchmarks (see bench/README.md)

VENV    := .venv
VPY     := $(VENV)/bin/python
STAMP   := $(VENV)/.deps-installed
CPPTEST := build/cpp-tests

# python3.13 from PATH when it really runs (a pyenv shim may refuse), else a
# pyenv-installed 3.13.
PYTHON313 ?= $(shell for p in python3.13 $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null) /usr/local/bin/python3.13 /usr/bin/python3.13; do \
	"$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1 && { echo "$$p"; break; }; done)

.PHONY: all venv build demo test test-cpp test-python bench clean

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

test: test-cpp test-python

bench: build
	$(VPY) bench/bench_classical.py

clean:
	rm -rf build $(VENV)
