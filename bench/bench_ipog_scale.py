#!/usr/bin/env python3
"""IPOG wall times at scale: many parameters at t=2, strength 3 on large
uniform models, gcc at t=3 with and without random tie breaks, and the CASA
models at t=2 (summed).

Each run is one IPOG command in a process of its own (see ipog_runs.py),
stopped after --limit seconds. With --baseline TREE every case also runs
the command of that source tree, right before this tree's run, and the
table shows both times and their ratio; the suites of two finished runs
are compared byte for byte.

Usage: bench/bench_ipog_scale.py [--baseline TREE]
           [--limit SECONDS] [--models DIR] [case ...]
"""
import argparse
import sys
import tempfile
from pathlib import Path

from ipog_runs import (DEFAULT_MODELS, ROOT, Run, run_ipog, seconds_text,
                       write_uniform_model)

# name -> (model: a model name of the models' folder, "*" (all of them) or
#          (parameters, values),
#          strength, tie breaks)
CASES = {
    "3^1000 t=2": ((1000, 3), 2, False),
    "3^5000 t=2": ((5000, 3), 2, False),
    "10^20 t=3": ((20, 10), 3, False),
    "10^100 t=3": ((100, 10), 3, False),
    "gcc t=3": ("gcc", 3, False),
    "gcc t=3 -bpt -bvt": ("gcc", 3, True),
    "CASA t=2 (sum of 35)": ("*", 2, False),
}


def model_files(model, models_dir, tmp):
    if isinstance(model, tuple):
        return [write_uniform_model(tmp, *model)]
    if model == "*":
        return sorted(Path(models_dir).glob("*.acts"))
    return [Path(models_dir, model + ".acts")]


def run_all(tree, files, strength, ties, limit):
    """One run per file; the times add up, the first failure ends it."""
    total, suites = 0.0, []
    for path in files:
        run = run_ipog(tree, path, strength, ties, limit=limit)
        if run.status != "ok":
            return run
        total += run.seconds
        suites.append(run.suite)
    return Run("ok", total, b"\0".join(suites), None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cases", nargs="*", default=list(CASES),
                        help="cases to run (default: all)")
    parser.add_argument("--baseline", help="source tree to compare with")
    parser.add_argument("--limit", type=float, default=900,
                        help="seconds before a run is stopped")
    parser.add_argument("--models", default=str(DEFAULT_MODELS),
                        help="folder that holds the benchmark models "
                             "(*.acts; default: bench/models/casa)")
    args = parser.parse_args()
    unknown = [name for name in args.cases if name not in CASES]
    if unknown:
        sys.exit("unknown cases: " + ", ".join(unknown))

    failed = False
    print("%-22s | %10s %10s %8s | %s" % ("case", "before [s]", "after [s]",
                                          "speed-up", "suite"))
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.cases:
            model, strength, ties = CASES[name]
            files = model_files(model, args.models, tmp)
            before = (run_all(args.baseline, files, strength, ties,
                              args.limit) if args.baseline else None)
            after = run_all(ROOT, files, strength, ties, args.limit)
            failed = failed or after.status == "error"
            speed_up = same = ""
            if before is not None:
                if after.status == "ok" and before.status != "error":
                    speed_up = ("%.1fx" % (before.seconds / after.seconds)
                                if before.status == "ok"
                                else "> %.1fx" % (before.seconds
                                                  / after.seconds))
                if before.status == after.status == "ok":
                    same = ("same" if before.suite == after.suite
                            else "DIFFERENT")
                    failed = failed or same != "same"
            print("%-22s | %10s %10s %8s | %s" % (
                name, seconds_text(before) if before else "-",
                seconds_text(after), speed_up, same), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
