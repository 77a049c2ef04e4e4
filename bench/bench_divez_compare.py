#!/usr/bin/env python3
"""DIVEZ-its against another source tree: same suites, and the time of each.

Runs the DIVEZ-its command of this tree and of a second tree (a build of
the previous main, say) on the same models, seeds and options, one after
the other for each case, and prints both wall times and peak memory side by
side. The suites (every "c T: " line) must be the same byte for byte; a
case whose suites differ is marked "DIFF" and makes the script end with
status 1.

Usage:
  bench/bench_divez_compare.py --baseline /path/to/other/tree
      [--models DIR] [--quick] [--case NAME ...]

Both trees must have their native modules built in place.

Recorded against the previous main (whole process, median of runs of the
two trees taken in turn, same suites; 8-core machine shared with others):

  case                  this tree          previous main      speed-up
  2^100 t=3 py (3 runs) 26.5 s, 588 MiB    56.2 s, 863 MiB    2.10
  spinv t=3 py (3 runs) 10.8 s, 220 MiB    20.0 s, 327 MiB    1.74
  Syn_28 t=2 fast (5)    1.99 s, 39 MiB     2.85 s, 77 MiB    1.49

In the 2^100 run the cyclic collector took 9.4 s before its passes were
kept off the pooled tuples, and 0.02 s after.
"""
import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import benchmark_models
from bench_divez_pool_memory import binary_model

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_MODELS = benchmark_models.DEFAULT_DIR

# name: (model, extra command-line options)
CASES = {
    "spins-t2-py": ("spins", ["-t", "2"]),
    "spins-t2-fast": ("spins", ["-t", "2", "--pool-impl", "fast"]),
    "apache-t2-py": ("apache", ["-t", "2"]),
    "apache-t2-fast": ("apache", ["-t", "2", "--pool-impl", "fast"]),
    "apache-t2-py-max7": ("apache", ["-t", "2", "--max-pool-size", "7"]),
    "apache-t2-fast-max7": ("apache", ["-t", "2", "--pool-impl", "fast",
                                       "--max-pool-size", "7"]),
    "Syn_1-t2-py-max50": ("Syn_1", ["-t", "2", "--max-pool-size", "50"]),
    "Syn_1-t2-fast-max50": ("Syn_1", ["-t", "2", "--pool-impl", "fast",
                                      "--max-pool-size", "50"]),
    "Syn_28-t2-fast": ("Syn_28", ["-t", "2", "--pool-impl", "fast"]),
    "Syn_28-t2-fast-ipog": ("Syn_28", ["-t", "2", "--pool-impl", "fast",
                                       "--pv-heuristic", "ipog"]),
    "Syn_28-t2-py": ("Syn_28", ["-t", "2"]),
    "gcc-t2-py-approx": ("gcc", ["-t", "2", "--pv-heuristic", "approx"]),
    "bugzilla-t2-py-ipog": ("bugzilla", ["-t", "2", "--pv-heuristic",
                                         "ipog"]),
    "Syn_7-t2-py-refine": ("Syn_7", ["-t", "2", "--maxsat-timeout", "5",
                                     "--max-window-size", "2000",
                                     "--min-free-tests", "2"]),
    "Syn_3-t2-py-refine-max30": ("Syn_3", ["-t", "2", "--maxsat-timeout",
                                           "5", "--max-window-size", "3000",
                                           "--min-free-tests", "2",
                                           "--max-pool-size", "30"]),
    "spins-t3-py": ("spins", ["-t", "3"]),
    "spins-t3-fast": ("spins", ["-t", "3", "--pool-impl", "fast"]),
    "Syn_7-t3-py-max500": ("Syn_7", ["-t", "3", "--max-pool-size", "500"]),
    "spinv-t3-py": ("spinv", ["-t", "3"]),
    "2^100-t3-py": ("2^100", ["-t", "3"]),
}
# Models written for the run: name -> number of binary parameters.
GENERATED = {"2^100": 100}
QUICK = ["spins-t2-py", "spins-t2-fast", "apache-t2-py-max7",
         "Syn_1-t2-fast-max50", "Syn_28-t2-fast", "Syn_7-t2-py-refine",
         "spins-t3-py"]


def run(tree, model_path, options):
    """(suite lines, wall seconds, peak MiB) of one command run."""
    env = dict(os.environ, PYTHONPATH=str(Path(tree) / "src"))
    cmd = [sys.executable, "-m", "arrion.cli", "DIVEZ-its", *options,
           "--skip-validation", str(model_path)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, capture_output=True, text=True,
                          check=True)
    wall = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    # ru_maxrss of the children is their largest; a smaller run shows 0.
    peak_mib = peak / 1024 if peak > before else float("nan")
    suite = [line for line in done.stdout.splitlines()
             if line.startswith("c T: ")]
    return suite, wall, peak_mib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", required=True, type=Path,
                        help="source tree to compare with")
    parser.add_argument("--models", type=Path, default=DEFAULT_MODELS,
                        help="folder of the benchmark models (*.acts; default: "
                             "bench/models/casa)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    args = parser.parse_args()
    names = args.case or (QUICK if args.quick else list(CASES))
    print(f"{'case':28s} {'tests':>6s} {'this s':>8s} {'base s':>8s} "
          f"{'speed-up':>8s}  suites", flush=True)
    failed = False
    generated = {}
    try:
        for name in names:
            model, options = CASES[name]
            if model in GENERATED:
                if model not in generated:
                    generated[model] = binary_model(GENERATED[model])
                path = generated[model]
            else:
                path = args.models / (model + ".acts")
            new, new_s, _ = run(ROOT, path, options)
            old, old_s, _ = run(args.baseline, path, options)
            same = new == old
            failed |= not same
            print(f"{name:28s} {len(new):6d} {new_s:8.2f} {old_s:8.2f} "
                  f"{old_s / new_s:8.2f}  {'same' if same else 'DIFF'}",
                  flush=True)
    finally:
        for path in generated.values():
            path.unlink()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
