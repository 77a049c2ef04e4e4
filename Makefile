# Both targets set up a fresh machine by themselves (Debian packages, Python
# dependencies, build and install) before they run.
PYTHON ?= python3

.PHONY: setup test demo bench

setup:
	bash scripts/setup.sh

test: setup
	$(PYTHON) -m pytest -q

demo: setup
	arrion IPOG examples/webshop.acts -t 2

bench: setup
	$(PYTHON) bench/run_all.py
