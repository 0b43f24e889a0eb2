# The two commands: `make run` prints a savings report, `make test` builds
# everything and runs every test. Both install what they need first.
PYTHON ?= python3
VENV := .venv
ASAN_VENV := .venv-asan
DIST := build/dist
CORE_BUILD := build/core
DEBIAN_PYTHON := /usr/bin/python3.11
# Run against the wheel in Debian's interpreter, another 3.11 patch release:
# the attribute fast path relies on that minor version's object layout.
OTHER_PATCH_TESTS := tests/python/test_tracker.py tests/python/test_report.py tests/python/test_estimate.py
# Warnings fail the build wherever the project's own commands compile it.
STRICT := --config-settings=cmake.define.TARNWICK_WERROR=ON
# libstdc++ is preloaded too, so that the sanitizer finds the real __cxa_throw
# when it intercepts the module's C++ exceptions.
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)

FUZZ_VENV := .venv-fuzz
# libFuzzer's coverage instrumentation is clang's.
FUZZ_CC := clang-14
FUZZ_CXX := clang++-14

.PHONY: run test system-deps venv core-test wheel-check fuzz-venv fuzz-test python-test asan-test bench fuzz

run: venv
	$(VENV)/bin/python -m tarnwick estimate 60 38 10 --gpu "RTX A6000" --gpus 4

test: core-test wheel-check fuzz-test python-test asan-test

# GoogleTest and clang come from Debian; nothing is downloaded at build time.
system-deps:
	@if [ ! -f /usr/include/gtest/gtest.h ] || ! command -v $(FUZZ_CXX) >/dev/null; then \
		SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
		$$SUDO apt-get update -qq && $$SUDO apt-get install -y -qq libgtest-dev g++ cmake clang-14; \
	fi

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install -q --upgrade pip

venv: $(VENV)/bin/python
	$(VENV)/bin/python -m pip install -q $(STRICT) ".[test,bench]"

core-test: system-deps
	cmake -S . -B $(CORE_BUILD) -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=ON
	cmake --build $(CORE_BUILD) -j2
	ctest --test-dir $(CORE_BUILD) --output-on-failure

# The wheel installs and imports in interpreters other than the one that built it.
wheel-check: venv
	rm -rf $(DIST) build/wheel-venv build/debian-venv
	$(VENV)/bin/python -m pip wheel -q --no-deps $(STRICT) -w $(DIST) .
	$(VENV)/bin/python -m zipfile -l $(DIST)/*.whl | grep -E 'tarnwick/(cost_attribution\.pyi|py\.typed)'
	$(PYTHON) -m venv build/wheel-venv
	build/wheel-venv/bin/python -m pip install -q $(DIST)/*.whl
	cd build && wheel-venv/bin/python -c 'from tarnwick import cost_attribution as m; print("fresh venv:", m.estimate_savings(60.0, 38.0, 10.0).cost_savings_usd)'
	@if [ -x $(DEBIAN_PYTHON) ]; then \
		$(DEBIAN_PYTHON) -m venv build/debian-venv && \
		build/debian-venv/bin/python -m pip install -q $(DIST)/*.whl && \
		build/debian-venv/bin/python -c 'import sys; from tarnwick import cost_attribution as m; print("Debian", sys.version.split()[0] + ":", m.estimate_savings(60.0, 38.0, 10.0).cost_savings_usd)' && \
		build/debian-venv/bin/python -m pip install -q pytest && \
		build/debian-venv/bin/python -m pytest -q -p no:cacheprovider $(OTHER_PATCH_TESTS); \
	fi

# A build whose own code guides the fuzzer (coverage counters, clang).
fuzz-venv: system-deps $(VENV)/bin/python
	[ -x $(FUZZ_VENV)/bin/python ] || $(PYTHON) -m venv $(FUZZ_VENV)
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) $(FUZZ_VENV)/bin/python -m pip install -q $(STRICT) \
		--config-settings=cmake.define.TARNWICK_FUZZ=ON . atheris

# A short fuzzing run; findings are written to build/fuzz/.
fuzz-test: fuzz-venv
	mkdir -p build/fuzz
	$(FUZZ_VENV)/bin/python tests/fuzz/fuzz_callables.py -max_total_time=20 -artifact_prefix=build/fuzz/ \
		>build/fuzz/fuzz.log 2>&1 || { tail -n 40 build/fuzz/fuzz.log; exit 1; }
	grep DONE build/fuzz/fuzz.log

python-test: venv
	$(VENV)/bin/python -m pytest

# The same tests against a build with AddressSanitizer and UBSan, loaded into
# the uninstrumented interpreter.
asan-test: $(VENV)/bin/python
	[ -x $(ASAN_VENV)/bin/python ] || $(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_VENV)/bin/python -m pip install -q $(STRICT) --config-settings=cmake.define.TARNWICK_SANITIZE=ON ".[test]"
	LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
		$(ASAN_VENV)/bin/python -m pytest -p no:cacheprovider

# A longer fuzzing run than the one the tests make.
fuzz: fuzz-venv
	mkdir -p build/fuzz
	$(FUZZ_VENV)/bin/python tests/fuzz/fuzz_callables.py -max_total_time=600 -artifact_prefix=build/fuzz/

bench: venv
	$(VENV)/bin/python benchmarks/bench.py
