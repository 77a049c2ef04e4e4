#!/usr/bin/env python3
"""Memory per pooled tuple of the DIVEZ-its Python pool, this tree against
another: the resident memory that one unbounded fill adds, divided by the
number of tuples it pooled. Each figure comes from a fresh process.

Usage:
  bench/bench_divez_pool_memory.py --baseline /path/to/other/tree
      [--models DIR]

Both trees must have their native modules built in place.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import benchmark_models

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_MODELS = benchmark_models.DEFAULT_DIR

PROBE = """
import gc, os, sys
import psutil
from arrion.sut import ActsParser
from arrion.alg.ca.divez.pool_manager import PoolManager
sut = ActsParser().parse_file(sys.argv[1])
mngr = PoolManager(sut, int(sys.argv[2]), 1, verbose=False)
proc = psutil.Process(os.getpid())
gc.collect()
before = proc.memory_info().rss
mngr.fill_pool()
gc.collect()
print(mngr.pool_size, (proc.memory_info().rss - before) / mngr.pool_size)
"""


def binary_model(n_params):
    lines = ["[System]", "Name: binary", "", "[Parameter]"]
    lines += [f"P{i} (enum) : 0, 1" for i in range(n_params)]
    handle = tempfile.NamedTemporaryFile("w", suffix=".acts", delete=False)
    handle.write("\n".join(lines) + "\n")
    handle.close()
    return Path(handle.name)


def per_tuple(tree, model, strength):
    env = dict(os.environ, PYTHONPATH=str(Path(tree) / "src"))
    out = subprocess.run([sys.executable, "-c", PROBE, str(model),
                          str(strength)], env=env, capture_output=True,
                         text=True, check=True).stdout.split()
    return int(out[0]), float(out[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", required=True, type=Path)
    parser.add_argument("--models", type=Path, default=DEFAULT_MODELS,
                        help="folder of the benchmark models (*.acts; "
                             "default: bench/models/casa)")
    args = parser.parse_args()
    two100 = binary_model(100)
    cases = [("2^100", two100, 3), ("spinv", args.models / "spinv.acts", 3),
             ("gcc", args.models / "gcc.acts", 2)]
    print(f"{'model':8s} {'t':>2s} {'tuples':>9s} {'this B':>8s} "
          f"{'base B':>8s} {'ratio':>6s}", flush=True)
    try:
        for name, model, strength in cases:
            n, new = per_tuple(ROOT, model, strength)
            _, old = per_tuple(args.baseline, model, strength)
            print(f"{name:8s} {strength:2d} {n:9d} {new:8.1f} {old:8.1f} "
                  f"{new / old:6.2f}", flush=True)
    finally:
        two100.unlink()


if __name__ == "__main__":
    main()
