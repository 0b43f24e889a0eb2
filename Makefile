# The two commands: `make run` prints a savings report, `make test` builds
# everything and runs every test. Both install what they need first, and
# rebuild only what changed since the last run.
SHELL := bash
.SHELLFLAGS := -o pipefail -ec

PYTHON ?= python3
PY_TAG := $(shell $(PYTHON) -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
PYENV_ROOT ?= $(HOME)/.pyenv
export CMAKE_BUILD_PARALLEL_LEVEL ?= 2

# One venv per build configuration, each with its own CMake build directory
# build/<interpreter>-<configuration>.
VENV := .venv
ASAN_VENV := .venv-asan
FUZZ_VENV := .venv-fuzz
NOFAST_VENV := .venv-nofast
LINT_VENV := .venv-lint
DEV_EXTRAS := [test,bench,wheels,postgres]
CORE_BUILD := build/core
DIST := dist

# Everything a build reads: a change to any of it reinstalls, nothing else does.
BUILD_INPUTS := CMakeLists.txt pyproject.toml $(shell find tarnwick src -type f -not -name '*.pyc')
FORMAT_SOURCES := $(shell find tarnwick tests/core -type f -regex '.*\.\(c\|h\|cpp\|hpp\)$$' | sort)
CLANG_FORMAT := clang-format-14

# Warnings fail the build wherever the project's own commands compile it.
STRICT := -Ccmake.define.TARNWICK_WERROR=ON
# libstdc++ is preloaded too, so that the sanitizer finds the real __cxa_throw
# when it intercepts the module's C++ exceptions.
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
# libFuzzer's coverage instrumentation is clang's.
FUZZ_CC := clang-14
FUZZ_CXX := clang++-14
# The short fuzzing run is the same every time: a fixed seed and input count,
# starting from the kept corpus. `make fuzz` searches at random for longer.
FUZZ_SEED := 1
FUZZ_RUNS := 200000
FUZZ_CORPUS := tests/fuzz/corpus
# The quick loop leaves out the property tests, which take most of the time.
CHECK_ARGS ?= -x -q --ignore=tests/python/extension/test_properties.py

# Run against the wheel in Debian's interpreter, another 3.11 patch release:
# the attribute fast path relies on that minor version's object layout.
DEBIAN_PYTHON := /usr/bin/python3.11
OTHER_PATCH_TESTS := $(addprefix tests/python/extension/,test_tracker.py test_report.py test_estimate.py)

.PHONY: run test check system-deps venv lint lint-frameworks format format-check layer-check core-test fuzz-test fuzz \
	python-test asan-test nofast-test wheels wheel-tests debian-test integration-test bench bench-times bench-records \
	integration-venv bench-runs docs-screenshot postgres-deps store-test

run: $(VENV)/.installed
	$(VENV)/bin/tarnwick estimate 60 38 10 --gpu "RTX A6000" --gpus 4

# Cheap checks first; the last stage is a pytest run.
test: lint format-check layer-check core-test fuzz-test asan-test nofast-test debian-test lint-frameworks \
	store-test integration-test wheel-tests

# The quick loop: rebuild the default install and run the fast tests.
check: $(VENV)/.installed
	$(VENV)/bin/python -m pytest -p no:cacheprovider $(CHECK_ARGS)

venv: $(VENV)/.installed

# GoogleTest, clang and the formatter come from Debian; nothing is downloaded
# at build time.
system-deps:
	@if [ ! -f /usr/include/gtest/gtest.h ] || ! command -v $(FUZZ_CXX) >/dev/null \
		|| ! command -v $(CLANG_FORMAT) >/dev/null || ! command -v chromium >/dev/null; then \
		SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
		$$SUDO apt-get update -qq && \
		$$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev g++ cmake \
			clang-14 clang-format-14 chromium; \
	fi

# pip shows the build only with -v, which is mostly pip's own chatter: show the
# build's steps, ninja's progress and every diagnostic; the whole log stays in
# build/logs/.
BUILD_PROGRESS := ^(Collecting|Successfully installed)|^ *(\*\*\*|\[[0-9]+/[0-9]+\]|FAILED)|error|warning:
# $(1): the venv's python, $(2): the log's name, $(3): pip's subcommand and
# arguments, $(4): environment
pip_build = mkdir -p build/logs && $(4) $(1) -m pip $(3) -v 2>&1 | tee build/logs/$(2).log \
	| grep -E --line-buffered '$(BUILD_PROGRESS)' || { echo "build failed: see build/logs/$(2).log"; exit 1; }

# The build requirements are installed in the venv itself (no build isolation),
# so that CMake sees the same paths on every build and reuses its directory.
READ_BUILD_REQUIRES := import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")
ASK_BACKEND := from scikit_build_core.build import get_requires_for_build_wheel as r; print(*r(), sep="\n")
install_build_requires = $(1) -c '$(READ_BUILD_REQUIRES)' | $(1) -m pip install -q -r /dev/stdin && \
	$(1) -c '$(ASK_BACKEND)' | $(1) -m pip install -q -r /dev/stdin

# $(1): venv, $(2): interpreter
define venv_rule
$(1)/bin/python:
	$(2) -m venv $(1)
	$(1)/bin/python -m pip install -q --upgrade pip
endef

# An installed build: $(1): venv, $(2): configuration, $(3): extras,
# $(4): CMake definitions, $(5): environment
define installed_build
$(call venv_rule,$(1),$(PYTHON))
$(1)/.installed: $(BUILD_INPUTS) | $(1)/bin/python
	$$(call install_build_requires,$(1)/bin/python)
	$(call pip_build,$(1)/bin/python,$(PY_TAG)-$(2),install --no-build-isolation $(STRICT) \
		-Cbuild-dir=build/$(PY_TAG)-$(2) $(4) ".$(3)",$(5))
	touch $$@
endef

$(eval $(call installed_build,$(VENV),default,$(DEV_EXTRAS)))
$(eval $(call installed_build,$(ASAN_VENV),asan,[test],-Ccmake.define.TARNWICK_SANITIZE=ON))
$(eval $(call installed_build,$(FUZZ_VENV),fuzz,[fuzz],-Ccmake.define.TARNWICK_FUZZ=ON,CC=$(FUZZ_CC) CXX=$(FUZZ_CXX)))
$(eval $(call installed_build,$(NOFAST_VENV),nofast,[test],-Ccmake.define.TARNWICK_FAST_PATHS=OFF))

$(FUZZ_VENV)/.installed: | system-deps

# The linter and the type checker need no build: their venv holds the lint
# extra alone, and mypy reads the package from src/.
READ_LINT_EXTRA := import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["lint"], sep="\n")
$(eval $(call venv_rule,$(LINT_VENV),$(PYTHON)))
$(LINT_VENV)/.installed: pyproject.toml | $(LINT_VENV)/bin/python
	$(LINT_VENV)/bin/python -c '$(READ_LINT_EXTRA)' | $(LINT_VENV)/bin/python -m pip install -q -r /dev/stdin
	touch $@

# Rules and mode are in pyproject.toml. Here no framework is installed, so
# their imports are Any; lint-frameworks checks against their types.
lint: $(LINT_VENV)/.installed
	$(LINT_VENV)/bin/ruff check --cache-dir build/ruff-cache src tests
	$(LINT_VENV)/bin/mypy --cache-dir build/mypy-lint

# The same mypy run where torch, Lightning, the Trainer and matplotlib are
# installed, so that the callbacks are checked against the frameworks' types.
lint-frameworks: integration-venv
	$(INTEGRATION_VENV)/bin/python -m mypy --cache-dir build/mypy-frameworks

format: system-deps
	$(CLANG_FORMAT) -i $(FORMAT_SOURCES)

# One finding per file is enough to say which files `make format` would change.
format-check: system-deps
	@echo "$(CLANG_FORMAT) --dry-run: $(words $(FORMAT_SOURCES)) files"
	@$(CLANG_FORMAT) --dry-run -Werror --ferror-limit=1 $(FORMAT_SOURCES) || { echo "run make format"; exit 1; }

# The shared layer (binding/) includes no feature's header; the features
# reach the shortcuts of binding/accel/ only through binding/'s helpers; the
# composition root imports nothing itself. Then each rule is shown a planted
# fault of its kind. The Python package's imports form no circle and never
# reach up a layer.
layer-check:
	$(PYTHON) tests/layers/binding_includes.py
	$(PYTHON) tests/layers/accel_seam.py
	$(PYTHON) tests/layers/root_imports.py
	$(PYTHON) tests/layers/planted_faults.py
	$(PYTHON) tests/layers/python_imports.py

core-test: system-deps
	cmake -S . -B $(CORE_BUILD) -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=ON
	cmake --build $(CORE_BUILD) -j2
	ctest --test-dir $(CORE_BUILD) --output-on-failure

# The PostgreSQL store against a real server: Debian's, installed when it is
# missing; each run starts its own on a free port (tests/store/pg_server.py).
postgres-deps:
	@ls /usr/lib/postgresql/*/bin/pg_ctl >/dev/null 2>&1 || { \
		SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
		$$SUDO apt-get update -qq && \
		$$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql; }

store-test: $(VENV)/.installed postgres-deps
	$(VENV)/bin/python -m pytest -p no:cacheprovider tests/store

python-test: $(VENV)/.installed
	$(VENV)/bin/python -m pytest

# The same tests against a build with AddressSanitizer and UBSan, loaded into
# the uninstrumented interpreter.
asan-test: $(ASAN_VENV)/.installed
	LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
		$(ASAN_VENV)/bin/python -m pytest -p no:cacheprovider

# Every speed-only shortcut compiled to decline: the module must behave the same.
nofast-test: $(NOFAST_VENV)/.installed
	$(NOFAST_VENV)/bin/python -m pytest -p no:cacheprovider

# A build whose own code guides the fuzzer (coverage counters, clang). New
# inputs go to a corpus under build/, never to the kept one.
FUZZ := $(FUZZ_VENV)/bin/python tests/fuzz/fuzz_callables.py -artifact_prefix=build/fuzz/
# The comparison hooks hand pointer values to the mutator: with string hashes
# fixed and addresses not randomised, short runs try the same inputs for most
# of their length, though two of them can still part late in the run.
FUZZ_REPEATABLE := PYTHONHASHSEED=0 setarch $(shell uname -m) --addr-no-randomize

fuzz-test: $(FUZZ_VENV)/.installed
	rm -rf build/fuzz/short && mkdir -p build/fuzz/short
	$(FUZZ_REPEATABLE) $(FUZZ) -seed=$(FUZZ_SEED) -runs=$(FUZZ_RUNS) build/fuzz/short $(FUZZ_CORPUS) \
		>build/fuzz/short.log 2>&1 || { tail -n 40 build/fuzz/short.log; exit 1; }
	grep DONE build/fuzz/short.log

# A longer, random run; its corpus is kept between runs under build/.
fuzz: $(FUZZ_VENV)/.installed
	mkdir -p build/fuzz/long
	$(FUZZ) -max_total_time=600 build/fuzz/long $(FUZZ_CORPUS)

# Instructions per call on every interpreter found, beside plain Python, its
# mypyc build and the floors (benchmarks/floors.c), all built here.
bench: $(VENV)/.installed
	$(VENV)/bin/python benchmarks/callgrind.py

# The same operations timed by pyperf, in the default interpreter.
bench-times: $(VENV)/.installed
	$(VENV)/bin/python benchmarks/bench.py

# Reading back a results file of a million lines: time and memory.
bench-records: $(VENV)/.installed
	$(VENV)/bin/python benchmarks/read_records.py

# `tarnwick runs` on a million-line results file: seconds and peak memory.
bench-runs: $(VENV)/.installed
	$(VENV)/bin/python benchmarks/runs_summary.py

# Wheels: one per interpreter found, repaired to a manylinux tag in dist/ and
# checked (manylinux_2_28 or older, the entry point the only export), each
# tested in a fresh venv of its own interpreter. The default interpreter's
# wheel is packed from the default build; the others have a build venv and
# directory of their own.
WHEEL_VERSIONS := 3.11 3.12 3.13
find_python = $(or $(lastword $(sort $(wildcard $(PYENV_ROOT)/versions/$(1).*/bin/python$(1)))),$(shell command -v python$(1)))
wheel_tag = cp$(subst .,,$(1))
wheel_glob = $(DIST)/tarnwick_cost_attribution-*-$(1)-$(1)-*.whl
is_default = $(filter $(1),$(PY_TAG))
wheel_builder = $(if $(call is_default,$(1)),$(VENV),.venv-$(1))
wheel_build_dir = build/$(1)$(if $(call is_default,$(1)),-default)

# $(1): version, $(2): tag, $(3): interpreter
define wheel_rules
ifeq ($(3),)
wheel-$(2) wheel-test-$(2):
	@echo "skipped: python$(1) not found"
else
ifeq ($(call is_default,$(2)),)
$(call venv_rule,.venv-$(2),$(3))
.venv-$(2)/.build-requires: pyproject.toml | .venv-$(2)/bin/python
	$$(call install_build_requires,.venv-$(2)/bin/python)
	touch $$@
wheel-$(2): .venv-$(2)/.build-requires
endif
wheel-$(2): $(VENV)/.installed
	$(call pip_build,$(call wheel_builder,$(2))/bin/python,$(2)-wheel,wheel --no-deps --no-build-isolation \
		$(STRICT) -Cbuild-dir=$(call wheel_build_dir,$(2)) -w build/wheelhouse/$(2) .)
	$$(call repair_and_check,$(2))

wheel-test-$(2): wheel-$(2)
	$$(call fresh_venv_with_wheel,$(3),build/test-$(2),$(2))
	build/test-$(2)/bin/python -m pytest -p no:cacheprovider
endif
.PHONY: wheel-$(2) wheel-test-$(2)
endef

# $(1): tag. The wheel just built into build/wheelhouse/$(1), repaired into
# dist/, checked, and its type stub found in it.
repair_and_check = rm -f $(call wheel_glob,$(1)) && \
	PATH=$(VENV)/bin:$$PATH $(VENV)/bin/auditwheel repair -w $(DIST) build/wheelhouse/$(1)/*.whl && \
	rm -rf build/wheelhouse/$(1) && \
	PATH=$(VENV)/bin:$$PATH $(VENV)/bin/python tests/packaging/check_wheel.py $(call wheel_glob,$(1)) && \
	$(VENV)/bin/python -m zipfile -l $(call wheel_glob,$(1)) | grep -E 'tarnwick/(cost_attribution\.pyi|py\.typed)'

# $(1): interpreter, $(2): venv, $(3): wheel tag
fresh_venv_with_wheel = rm -rf $(2) && $(1) -m venv $(2) && \
	$(2)/bin/python -m pip install -q "$$(echo $(call wheel_glob,$(3)))[test]"

$(foreach v,$(WHEEL_VERSIONS),$(eval $(call wheel_rules,$(v),$(call wheel_tag,$(v)),$(call find_python,$(v)))))

# CPython 3.14 and 3.15 come from a root of Debian's unstable suite, made
# once per machine with debootstrap under the name below. Their wheels are
# compiled here, by this machine's toolchain, against the root's headers alone
# (Debian's python3.x-dev): built inside the root they would need its newer
# glibc and C++ runtime. Each is then tested inside the root, as is a build of
# each with every speed-only shortcut switched off.
ROOT_VERSIONS := 3.14 3.15
UNSTABLE_ROOT := $(HOME)/.cache/tarnwick/unstable-root
ROOT_PACKAGES := $(foreach v,$(ROOT_VERSIONS),python$(v)-dev python$(v)-venv) g++ cmake make git ca-certificates valgrind
MULTIARCH := $(shell g++ -print-multiarch)
IN_ROOT := tests/packaging/in_root.sh $(UNSTABLE_ROOT)
comma := ,
empty :=
space := $(empty) $(empty)
# The machine's first Debian mirror other than the security one: from the
# deb822 sources, else from the one-line form.
APT_MIRROR := { cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true; } | awk ' \
	$$1 == "URIs:" && $$2 !~ /security/ && !deb822 { deb822 = $$2 } \
	$$1 == "deb" { sub(/\[[^]]*\]/, ""); if ($$2 !~ /security/ && !line) line = $$2 } \
	END { print deb822 ? deb822 : line }'

# debootstrap writes under a temporary name, renamed once it is complete: a
# killed run leaves nothing that looks like a root, and the next starts it
# again. The lock keeps two checkouts from building it at once.
$(UNSTABLE_ROOT):
	mkdir -p $(@D)
	exec 9>$@.lock && flock 9 && if [ ! -d $@ ]; then \
		command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap; }; \
		mirror=$$($(APT_MIRROR)); [ -n "$$mirror" ] || { echo "no Debian mirror in /etc/apt/sources.list*"; exit 1; }; \
		rm -rf $@.tmp; \
		debootstrap --variant=minbase --include=$(subst $(space),$(comma),$(ROOT_PACKAGES)) \
			unstable $@.tmp "$$mirror" >$@.log 2>&1 || { tail -n 20 $@.log; exit 1; }; \
		mv $@.tmp $@; \
	fi

# $(1): version, $(2): tag. Compiles for the root's CPython $(1) from its
# headers, which give its version; the module's file name and the wheel's tag
# are given, since no interpreter of that version runs the build.
root_target = -Ccmake.define.Python_INCLUDE_DIR=$(UNSTABLE_ROOT)/usr/include/python$(1) \
	-Ccmake.define.TARNWICK_PYCONFIG_DIR=$(UNSTABLE_ROOT)/usr/include/$(MULTIARCH)/python$(1) \
	-Ccmake.define.Python_SOABI=cpython-$(subst .,,$(1))-$(MULTIARCH) -Cwheel.tags=$(2)-$(2)-linux_$(shell uname -m)

# $(1): version, $(2): tag
define root_rules
wheel-$(2): $(VENV)/.installed | $(UNSTABLE_ROOT)
	$(call pip_build,$(VENV)/bin/python,$(2)-wheel,wheel --no-deps --no-build-isolation $(STRICT) \
		$(call root_target,$(1),$(2)) -Cbuild-dir=build/$(2) -w build/wheelhouse/$(2) .)
	$$(call repair_and_check,$(2))

wheel-test-$(2): wheel-$(2)
	$(IN_ROOT) bash -ec '$$(call fresh_venv_with_wheel,python$(1),build/test-$(2),$(2)) && \
		build/test-$(2)/bin/python -m pytest -p no:cacheprovider'

# Its venv is kept, as .venv-nofast is; the build is reinstalled each time.
# The extension's own tests: the package above it is plain Python, run
# without shortcuts on 3.11 and with them on every version.
nofast-test-$(2): $(VENV)/.installed | $(UNSTABLE_ROOT)
	rm -rf build/wheelhouse/$(2)-nofast
	$(call pip_build,$(VENV)/bin/python,$(2)-nofast,wheel --no-deps --no-build-isolation $(STRICT) \
		-Ccmake.define.TARNWICK_FAST_PATHS=OFF $(call root_target,$(1),$(2)) -Cbuild-dir=build/$(2)-nofast \
		-w build/wheelhouse/$(2)-nofast .)
	$(IN_ROOT) bash -ec '[ -x build/nofast-$(2)/bin/python ] || python$(1) -m venv build/nofast-$(2); \
		wheel=$$$$(echo build/wheelhouse/$(2)-nofast/*.whl); \
		build/nofast-$(2)/bin/python -m pip install -q --force-reinstall --no-deps "$$$$wheel"; \
		build/nofast-$(2)/bin/python -m pip install -q "$$$$wheel[test]"; \
		build/nofast-$(2)/bin/python -m pytest -p no:cacheprovider tests/python/extension'
.PHONY: wheel-$(2) wheel-test-$(2) nofast-test-$(2)
endef

$(foreach v,$(ROOT_VERSIONS),$(eval $(call root_rules,$(v),$(call wheel_tag,$(v)))))

nofast-test: $(foreach v,$(ROOT_VERSIONS),nofast-test-$(call wheel_tag,$(v)))

ALL_VERSIONS := $(WHEEL_VERSIONS) $(ROOT_VERSIONS)
wheels: $(foreach v,$(ALL_VERSIONS),wheel-$(call wheel_tag,$(v)))
wheel-tests: $(foreach v,$(ALL_VERSIONS),wheel-test-$(call wheel_tag,$(v)))

debian-test: wheel-cp311
ifeq ($(wildcard $(DEBIAN_PYTHON)),)
	@echo "skipped: $(DEBIAN_PYTHON) not found"
else
	$(call fresh_venv_with_wheel,$(DEBIAN_PYTHON),build/test-debian,cp311)
	build/test-debian/bin/python -m pytest -q -p no:cacheprovider $(OTHER_PATCH_TESTS)
endif

# The tests that run real torch.distributed, Lightning, the Trainer, matplotlib
# and a browser, against the 3.11 wheel. The venv is kept between runs, so
# torch and the frameworks are installed once; the wheel is reinstalled each time.
INTEGRATION_VENV := build/test-integration
integration-venv: wheel-cp311 system-deps
	[ -x $(INTEGRATION_VENV)/bin/python ] || $(PYTHON) -m venv $(INTEGRATION_VENV)
	$(INTEGRATION_VENV)/bin/python -m pip install -q --force-reinstall --no-deps $(call wheel_glob,cp311)
	# torch first and pinned, on its own: the CPU build on disk, before any
	# framework's requirement could reach for another.
	$(INTEGRATION_VENV)/bin/python -m pip install -q torch==2.13.0
	$(INTEGRATION_VENV)/bin/python -m pip install -q "$$(echo $(call wheel_glob,cp311))[test,integration,lint]"

integration-test: integration-venv postgres-deps
	$(INTEGRATION_VENV)/bin/python -m pytest -p no:cacheprovider tests/integration

# The README's picture of the runs report: the tests' own sample results file,
# its page drawn with matplotlib and photographed by headless Chromium.
DOCS_BUILD := build/docs
docs-screenshot: integration-venv
	mkdir -p $(DOCS_BUILD) docs
	$(INTEGRATION_VENV)/bin/python tests/python/runs_sample.py $(DOCS_BUILD)/runs.jsonl
	$(INTEGRATION_VENV)/bin/python -m tarnwick runs $(DOCS_BUILD)/runs.jsonl \
		--html $(DOCS_BUILD)/runs-report.html >/dev/null
	$(INTEGRATION_VENV)/bin/python tests/integration/browser.py \
		$(DOCS_BUILD)/runs-report.html docs/runs-report.png 1100
