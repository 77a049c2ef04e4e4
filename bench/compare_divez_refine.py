#!/usr/bin/env python3
"""Checks that DIVEZ-its refinement builds the same suites as another
source tree.

Every case runs the DIVEZ-its command of both trees on the same model,
strength, seed and options, and compares the written suites and the progress
output (memory readings, the command line and the parsed options left out)
byte for byte. A search cut short by its time limit ("s UNKNOWN") depends on
the machine's speed, so a case where either run has one is marked "timed":
its suites may differ without a fault. The script ends with status 1 if a
case that no time limit cut short differs, or if a run fails.

Usage: bench/compare_divez_refine.py --baseline TREE
           [--models NAME ...] [-t T ...] [--window N] [--maxsat-timeout S]
           [--min-free-tests N] [--seed S] [--jobs N] [--benchmarks DIR]
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import benchmark_models
from run_groups import end_runs_on_interrupt, started

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_MODELS = ["spins", "bugzilla", "Syn_3", "Syn_7", "Syn_9", "Syn_23",
                  "Syn_30", "apache"]
VARYING = (b"c Memory consumption", b"c CMD:", b"c Namespace(")


def run_divez(tree, model, strength, options):
    """(status, suite bytes, progress bytes) of one run of `tree`."""
    with tempfile.TemporaryDirectory() as tmp:
        out_file = Path(tmp) / "suite.csv"
        cmd = [sys.executable, "-m", "arrion.cli", "DIVEZ-its", str(model),
               "-t", str(strength), "--skip-validation",
               "--out-file", str(out_file)] + options
        env = dict(os.environ, PYTHONPATH=str(Path(tree) / "src"))
        with started(cmd, env=env, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE) as proc:
            stdout, stderr = proc.communicate()
        if proc.returncode != 0:
            return "error", None, stderr[-2000:]
        log = b"\n".join(line for line in stdout.splitlines()
                         if not line.startswith(VARYING))
        return "ok", out_file.read_bytes(), log


def compare(baseline, case):
    _, path, strength, options = case
    before = run_divez(baseline, path, strength, options)
    after = run_divez(ROOT, path, strength, options)
    ok = before[0] == after[0] == "ok"
    same = ok and before[1:] == after[1:]
    timed = ok and any(b"s UNKNOWN" in run[2] for run in (before, after))
    size = after[1].count(b"\n") - 1 if after[0] == "ok" else -1
    return before, after, same, timed, size


def main():
    end_runs_on_interrupt()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True,
                        help="root of the source tree to compare with")
    parser.add_argument("--models", nargs="+", default=DEFAULT_MODELS)
    parser.add_argument("-t", "--strengths", type=int, nargs="+",
                        default=[2])
    parser.add_argument("--window", type=int, nargs="+", default=[None],
                        help="--max-window-size values (default: the "
                             "command's default)")
    parser.add_argument("--maxsat-timeout", type=int, default=600)
    parser.add_argument("--min-free-tests", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=1)
    benchmark_models.add_option(parser)
    args = parser.parse_args()
    casa = args.benchmarks
    if not Path(args.baseline, "src", "arrion").is_dir():
        sys.exit("no arrion sources under " + args.baseline)

    cases = []
    for strength in args.strengths:
        for window in args.window:
            for name in args.models:
                options = ["--maxsat-timeout", str(args.maxsat_timeout),
                           "--min-free-tests", str(args.min_free_tests),
                           "--seed", str(args.seed)]
                if window is not None:
                    options += ["--max-window-size", str(window)]
                cases.append((name, casa / (name + ".acts"), strength,
                              options))
    n_bad = 0
    print("%-9s %2s %9s %5s | %s" % ("model", "t", "window", "size",
                                     "suite and progress"))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = pool.map(lambda case: compare(args.baseline, case), cases)
        for case, (before, after, same, timed, size) in zip(cases, results):
            name, _, strength, options = case
            window = (options[options.index("--max-window-size") + 1]
                      if "--max-window-size" in options else "default")
            if not same and not timed:
                n_bad += 1
            verdict = "same" if same else "DIFFERENT"
            print("%-9s %2d %9s %5d | %s%s" % (
                name, strength, window, size, verdict,
                " (timed)" if timed else ""), flush=True)
            for run in (before, after):
                if run[0] == "error":
                    lines = run[2].decode(errors="replace").splitlines()
                    print("\n".join(lines[-3:]), file=sys.stderr)
    print("%d of %d cases differ without a time limit to explain it"
          % (n_bad, len(cases)))
    sys.exit(1 if n_bad else 0)


if __name__ == "__main__":
    main()
