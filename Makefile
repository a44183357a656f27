# Set-up and everyday commands. Everything lives in .venv at the repository
# root, built with CPython 3.13.
#
#   make demo    build and install the package, then run examples/demo.py
#   make digests rewrite the pinned digests of seeded runs (tests/test_digests.py)
#                from this build, after a change of a stream made on purpose
#   make test    build, then run the C++ core tests and the Python test suite,
#                and both again against a sanitized build (make test-sanitize),
#                the two halves side by side
#   make test-quick  the core tests and the Python suite without the slow
#                statistical validations (pytest -m "not slow")
#   make bench   speed and quality benchmarks (see bench/README.md)
#   make lint    check the code style (ruff, clang-format) and the types (mypy);
#                make format applies the style
#   make stubs   regenerate the type stubs python/_dravena.pyi from the built module
#   make examples  draw the example plots (PNG) with matplotlib into build/plots
#   make install-check  install a clean copy from PyPI's dependencies into fresh
#                venvs, one per CPython 3.10 to 3.13 found, and run it

VENV    := .venv
VPY     := $(VENV)/bin/python
STAMP   := $(VENV)/.deps-installed
CPPTEST := build/cpp-tests
SANBUILD := build/sanitize

# python3.13 from PATH when it really runs (a pyenv shim may refuse), else a
# pyenv-installed 3.13.
PYTHON313 ?= $(shell for p in python3.13 $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.13*/bin/python3.13 $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null) /usr/local/bin/python3.13 /usr/bin/python3.13; do \
	"$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1 && { echo "$$p"; break; }; done)

# Python requirements as declared in pyproject.toml: the build requirements,
# the runtime dependencies and the named extras.
REQUIREMENTS = $(VPY) -c 'import sys, tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	print("\n".join(p["build-system"]["requires"] + p["project"]["dependencies"] \
	+ [r for x in sys.argv[1:] for r in p["project"]["optional-dependencies"][x]]))'

.PHONY: all venv build build-with-tests demo digests test test-plain test-cpp test-quick sanitize-build lint format test-portable test-python test-sanitize bench stubs examples install-check clean

all: build

$(STAMP): pyproject.toml
	@test -n "$(PYTHON313)" || { echo "CPython 3.13 not found: put python3.13 on PATH or install it with pyenv" >&2; exit 1; }
	"$(PYTHON313)" -m venv $(VENV)
	$(VPY) -m pip install --upgrade pip
	$(REQUIREMENTS) test distributed > $(VENV)/requirements.txt
	$(VPY) -m pip install "cmake>=3.24" ninja -r $(VENV)/requirements.txt
	touch $@

venv: $(STAMP)

# Reinstalls on every call; the fixed CMake build folder keeps rebuilds incremental.
build: $(STAMP)
	$(VPY) -m pip install --no-build-isolation --no-deps --quiet .

# The same build with the C++ test binary in the same CMake tree, so that the
# core compiles once for the module and its tests. The tree is the one
# scikit-build-core names after the wheel tag (CPython 3.13 here).
build-with-tests: $(STAMP)
	$(VPY) -m pip install --no-build-isolation --no-deps --quiet -C cmake.define.DRAVENA_BUILD_TESTS=ON .

demo: build
	$(VPY) examples/demo.py

# Rewrites the digests of seeded runs that tests/test_digests.py pins, from
# this build: for a commit that changes a stream on purpose.
digests: build
	OMP_NUM_THREADS=1 $(VPY) bench/hash_runs.py --pinned > tests/pinned_digests.txt

# CPP_TESTS narrows the run to the cases whose "group/name" contains one of
# its words (`make test-cpp CPP_TESTS=random/`); `dravena_core_tests --list`
# prints the names, and `ctest --test-dir build/cp313-*` runs one entry per file.
test-cpp: build-with-tests
	build/cp313-*/dravena_core_tests $(CPP_TESTS)

# The core tests built with only the portable forms of the x86-64 code.
test-portable: $(STAMP)
	$(VENV)/bin/cmake -S . -B $(CPPTEST)-portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVENA_BUILD_PYTHON=OFF -DDRAVENA_BUILD_TESTS=ON -DDRAVENA_PORTABLE=ON >/dev/null
	$(VENV)/bin/cmake --build $(CPPTEST)-portable
	$(CPPTEST)-portable/dravena_core_tests

# pytest-xdist spreads the suite over worker processes: many tests wait on
# child interpreters, time limits or signals, so two cores keep more than two
# workers busy.
PYTEST_WORKERS ?= 3
PYTEST := -m pytest -q -p no:cacheprovider -n $(PYTEST_WORKERS)

test-python: build-with-tests
	$(VPY) $(PYTEST)

# A quick local cycle: the core tests and the Python suite without the slow
# statistical validations (marked `slow`), which `make test` still runs.
test-quick: test-cpp
	$(VPY) $(PYTEST) -m "not slow"

# The core tests and the Python suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails. CPython itself is not built
# with ASan, so its runtime is preloaded, and leak detection is off (the
# interpreter keeps objects alive until exit by design). Child interpreters
# started by the tests inherit the settings and import the same module.
# libstdc++ is preloaded too: ASan finds the C++ throw it intercepts only in
# libraries present when it starts, and the interpreter does not link it.
SANFLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1
SANENV = ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	PYTHONPATH="$(CURDIR)/$(SANBUILD)" DRAVENA_SANITIZED=1

# At -O1, with line tables only and without link-time optimisation: the
# sanitizers' own advice, and a third of the compile time of -O3 -g, which
# made this build the longest step of make test.
sanitize-build: $(STAMP)
	$(VENV)/bin/cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
		-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
		-DCMAKE_CXX_FLAGS="$(SANFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANFLAGS)" \
		-DCMAKE_MODULE_LINKER_FLAGS="$(SANFLAGS)" -DDRAVENA_BUILD_PYTHON=ON -DDRAVENA_BUILD_TESTS=ON \
		-DPython_EXECUTABLE="$(CURDIR)/$(VPY)" -Dpybind11_DIR="$$($(VPY) -m pybind11 --cmakedir)" >/dev/null
	$(VENV)/bin/cmake --build $(SANBUILD) -j2

# The sanitized suite imports the installed package with the sanitized module
# put first on the path, so it waits for the plain install too.
test-sanitize: sanitize-build build-with-tests
	ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(SANBUILD)/dravena_core_tests
	$(SANENV) $(VPY) -c "import _dravena, sys; sys.exit(not _dravena.__file__.startswith('$(CURDIR)/$(SANBUILD)/'))"
	$(SANENV) $(VPY) $(PYTEST)

# The plain and the sanitized halves share the cores: each waits on its own
# compiles and child processes while the other computes. Output is kept per
# target so the two logs do not interleave.
test: $(STAMP)
	$(MAKE) --no-print-directory -j3 --output-sync=target lint test-plain test-sanitize

test-plain: test-cpp test-python

# The committed style: ruff for Python (rules and format), clang-format for C++
# (.clang-format). `make lint` checks it, `make format` applies it. `make lint`
# also type-checks the package with mypy (configured in pyproject.toml).
CXX_FILES = $(shell git ls-files '*.cpp' '*.hpp' 2>/dev/null || find include src python tests -name '*.[ch]pp')

lint: $(STAMP)
	$(VENV)/bin/ruff check --quiet .
	$(VENV)/bin/ruff format --check --quiet .
	@echo "clang-format --dry-run --Werror ($(words $(CXX_FILES)) C++ files)"
	@$(VENV)/bin/clang-format --dry-run --Werror $(CXX_FILES)
	$(VENV)/bin/mypy

format: $(STAMP)
	$(VENV)/bin/ruff check --fix --quiet .
	$(VENV)/bin/ruff format --quiet .
	@echo "clang-format -i ($(words $(CXX_FILES)) C++ files)"
	@$(VENV)/bin/clang-format -i $(CXX_FILES)

bench: build
	$(VPY) bench/bench_classical.py
	$(VPY) bench/bench_ctpimc.py
	$(VPY) bench/bench_quality.py
	$(VPY) bench/bench_sqa.py
	$(VPY) bench/bench_threads.py
	$(VPY) bench/bench_catalyst.py
	$(VPY) bench/bench_distributed.py
	$(VPY) bench/bench_multispin.py

stubs: build
	$(VPY) -m pybind11_stubgen _dravena --numpy-array-remove-parameters --exit-code -o build/stubs
	cp build/stubs/_dravena.pyi python/_dravena.pyi

examples: build
	$(REQUIREMENTS) examples > $(VENV)/requirements-examples.txt
	$(VPY) -m pip install --quiet -r $(VENV)/requirements-examples.txt
	$(VPY) examples/plot_energy_traces.py build/plots
	$(VPY) examples/plot_exchange_acceptance.py build/plots
	$(VPY) examples/plot_catalyst_strengths.py build/plots

# `pip install .` of a clean copy of the committed sources into a fresh virtual
# environment (build isolation, dependencies from PyPI), then a sampler call
# and the command-line solver, once for every CPython from 3.10 to 3.13 found
# on PATH or through pyenv (each in its own venv under build/install-check/).
# Versions the machine lacks are skipped; any failure fails the target.
CHECKDIR := build/install-check
CHECK_VERSIONS := 3.10 3.11 3.12 3.13
install-check:
	rm -rf $(CHECKDIR) && mkdir -p $(CHECKDIR)/src
	git archive HEAD | tar -x -C $(CHECKDIR)/src
	@printf '%s\n' '6 6' '1 2 1' '2 3 1' '3 4 1' '4 5 1' '5 6 1' '6 1 1' > $(CHECKDIR)/ring.txt
	@tested=""; failed=""; \
	for v in $(CHECK_VERSIONS); do \
	  py=""; \
	  for p in python$$v $$(ls -d $$(pyenv root 2>/dev/null)/versions/$$v.*/bin/python$$v $${PYENV_ROOT:-$$HOME/.pyenv}/versions/$$v.*/bin/python$$v 2>/dev/null | sort -V -r); do \
	    "$$p" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$$v'.split('.'))))" >/dev/null 2>&1 && { py=$$p; break; }; \
	  done; \
	  if [ -z "$$py" ]; then echo "install-check: no CPython $$v on this machine, skipped"; continue; fi; \
	  echo "install-check: CPython $$v ($$py)"; tested="$$tested $$v"; \
	  if "$$py" -m venv $(CHECKDIR)/$$v \
	    && $(CHECKDIR)/$$v/bin/python -m pip install --quiet $(CHECKDIR)/src \
	    && (cd $(CHECKDIR) && $$v/bin/python -c 'import dimod, dravena, sys; \
	      s = dravena.SimulatedAnnealingSampler().sample(dimod.generators.ran_r(1, 12, seed=1), num_reads=4, seed=1); \
	      print("dravena", dravena.__version__, "on Python", sys.version.split()[0], "installed; best energy", s.first.energy)') \
	    && (cd $(CHECKDIR) && $$v/bin/dravena ring.txt --seed 1 --num-reads 4); \
	  then :; else failed="$$failed $$v"; fi; \
	done; \
	test -n "$$tested" || { echo "install-check: no CPython from 3.10 to 3.13 found" >&2; exit 1; }; \
	if [ -n "$$failed" ]; then echo "install-check: FAILED on$$failed (passed: $$(echo $$tested))" >&2; exit 1; fi; \
	echo "install-check: passed on$$tested"

clean:
	rm -rf build $(VENV)
