# Both targets set up a fresh machine by themselves (Debian packages, the
# project's virtual environment in .venv, build and install) before they run.
# They run from that environment, its bin/ first on PATH, so that tests which
# start `arrion` find this build.
VENV := $(CURDIR)/.venv
PYTHON := $(VENV)/bin/python
export PATH := $(VENV)/bin:$(PATH)

.PHONY: setup test cpp-test cpp-core-test sanitized-random-calls demo bench

setup:
	@bash scripts/setup.sh

test: setup
	$(PYTHON) -m pytest -q

# C++ tests of the native core, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (no interpreter involved), then a short
# random-call run against the native modules built with them.
CPP_TEST_BUILD ?= build/cpp-test
cpp-test: cpp-core-test sanitized-random-calls

cpp-core-test:
	cmake -S . -B $(CPP_TEST_BUILD) -DARRION_TESTS=ON -DARRION_PYTHON_MODULES=OFF \
		-DARRION_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(CPP_TEST_BUILD) --target arrion_core_tests -j 4
	cd $(CPP_TEST_BUILD) && ctest --output-on-failure

# The sanitized modules go into a copy of the package tree, never into
# src/. The interpreter itself is not sanitized, so the sanitizer runtime
# is preloaded, with the C++ runtime whose exceptions it intercepts; a
# sanitizer report ends a run with a non-zero status. Python objects come
# from malloc, so that the sanitizer also sees them freed.
SANITIZED_BUILD ?= build/sanitized-modules
SANITIZED_CALLS ?= 1000
RANDOM_CALL_MODULES = fast_tupls fast_ts fast_pool fast_pool_mngr fast_pool_mngr_naive clausio
sanitized-random-calls:
	cmake -S . -B $(SANITIZED_BUILD) -DARRION_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(SANITIZED_BUILD) -j 4
	rm -rf $(SANITIZED_BUILD)/tree && mkdir -p $(SANITIZED_BUILD)/tree
	cp -a src/. $(SANITIZED_BUILD)/tree/
	cmake --install $(SANITIZED_BUILD) --prefix $(SANITIZED_BUILD)/tree >/dev/null
	cxx=$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(SANITIZED_BUILD)/CMakeCache.txt); \
	preload="$$($$cxx -print-file-name=libasan.so) $$($$cxx -print-file-name=libstdc++.so.6)"; \
	for module in $(RANDOM_CALL_MODULES); do \
		for seed in 0 1; do \
			echo "sanitized random calls: $$module seed $$seed, $(SANITIZED_CALLS) calls"; \
			LD_PRELOAD="$$preload" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
			UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
			PYTHONPATH=$(SANITIZED_BUILD)/tree $(PYTHON) tests/native_random_calls.py \
				$$module $$seed $(SANITIZED_CALLS) >/dev/null || exit 1; \
		done; \
	done

demo: setup
	$(VENV)/bin/arrion IPOG examples/webshop.acts -t 2

bench: setup
	$(PYTHON) bench/run_all.py
