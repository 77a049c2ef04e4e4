# Both targets set up a fresh machine by themselves (Debian packages, Python
# dependencies, build and install) before they run.
PYTHON ?= python3

.PHONY: setup test cpp-test demo bench

setup:
	bash scripts/setup.sh

test: setup
	$(PYTHON) -m pytest -q

# C++ tests of the native core, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (no interpreter involved).
CPP_TEST_BUILD ?= build/cpp-test
cpp-test:
	cmake -S . -B $(CPP_TEST_BUILD) -DARRION_TESTS=ON -DARRION_PYTHON_MODULES=OFF \
		-DARRION_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(CPP_TEST_BUILD) --target arrion_core_tests -j 4
	cd $(CPP_TEST_BUILD) && ctest --output-on-failure

demo: setup
	arrion IPOG examples/webshop.acts -t 2

bench: setup
	$(PYTHON) bench/run_all.py
