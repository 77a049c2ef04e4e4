#!/usr/bin/env python3
"""Long random-call run over the five native modules and clausio's solvers
and formulas (100,000 calls each by default): reports any child process
that did not end normally.

    PYTHONPATH=src python3 bench/bench_native_random_calls.py [calls per module]
"""
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from test_native_random_calls import MODULES, run_module  # noqa: E402


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    failed = False
    for module in MODULES:
        start = time.perf_counter()
        deaths = run_module(module, calls, seeds=8)
        print("%-22s %7d calls  %5.1f s  %s" % (
            module, calls, time.perf_counter() - start,
            "ok" if not deaths else "DIED: %r" % deaths))
        failed = failed or bool(deaths)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
