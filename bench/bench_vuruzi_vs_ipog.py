#!/usr/bin/env python3
"""Suite sizes and wall times of the `vuruzi-rev` and `IPOG` commands.

Each command runs as a user runs it (`python3 -m arrion.cli`, default
options, seed 1) in a child process of its own, bounded in wall time and
address space; the suite goes to a file and is validated afterwards, outside
the timed run. At most `--jobs` runs go at once.
Usage: bench/bench_vuruzi_vs_ipog.py
           [--benchmarks DIR] [--limit SECONDS] [--memory-gb G] [--jobs N]
           [-t T] [MODEL...]
MODEL is the name of a model of the benchmark folder (default: a set of
small and medium CASA models) or "webshop" for the bundled example.
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from arrion.sut import ActsParser
from arrion.val import validate_test_suite
import benchmark_models

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_MODELS = ["webshop", "spins", "Syn_3", "bugzilla", "Syn_2",
                  "apache", "gcc"]


def model_path(name, models):
    if name == "webshop":
        return ROOT / "examples" / "webshop.acts"
    return models / (name + ".acts")


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p)
                                        for p in sys.path if p)
    return env


def bounded(memory_limit):
    """For the child: its own process group (so a time-out ends all of it)
    and an address-space cap."""
    def setup():
        os.setpgrp()
        resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
    return setup


def run_command(command, model, strength, limit, memory_limit, out_file):
    """(status text, seconds) of one command run."""
    argv = [sys.executable, "-m", "arrion.cli", command, str(model),
            "-t", str(strength), "--skip-validation", "--out-file",
            str(out_file)]
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=child_env(),
                             preexec_fn=bounded(memory_limit),
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    try:
        _, err = child.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        return "time-out", time.perf_counter() - start
    seconds = time.perf_counter() - start
    if child.returncode != 0:
        last = err.strip().splitlines()[-1:] or ["(no message)"]
        return "status %d: %s" % (child.returncode, last[0]), seconds
    return "ok", seconds


def measure(command, name, path, strength, limit, memory_limit, folder):
    out_file = Path(folder) / ("%s-%s.csv" % (name, command))
    status, seconds = run_command(command, path, strength, limit,
                                  memory_limit, out_file)
    size, check = "-", status
    if status == "ok":
        model = ActsParser().parse_file(str(path))
        suite = model.load_test_suites([str(out_file)])
        size = str(len(suite))
        try:
            validate_test_suite(model, suite, strength=strength)
            check = "valid"
        except Exception as err:  # report, never hide, a broken suite
            check = "INVALID: %s" % err
    return name, command, size, seconds, check


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="*", default=DEFAULT_MODELS,
                        metavar="MODEL",
                        help="model names (default: %(default)s)")
    benchmark_models.add_option(parser)
    parser.add_argument("--limit", type=float, default=600,
                        help="wall-time limit of each run in seconds")
    parser.add_argument("--memory-gb", type=float, default=4,
                        help="address-space limit of each run in GiB")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("-t", type=int, default=2)
    args = parser.parse_args(argv)
    runs = []
    for name in args.models:
        path = model_path(name, args.benchmarks)
        if not path.is_file():
            parser.error("no model '%s' in %s" % (name, args.benchmarks))
        runs += [(command, name, path) for command in ("IPOG", "vuruzi-rev")]
    print("t=%d, seed 1, default options; limits %gs and %g GiB per run"
          % (args.t, args.limit, args.memory_gb), flush=True)
    print("%-10s %-11s %6s %9s  %s" % ("model", "command", "size",
                                       "seconds", "check"), flush=True)
    with tempfile.TemporaryDirectory() as folder, \
            ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(measure, command, name, path, args.t,
                               args.limit, int(args.memory_gb * 2**30),
                               folder)
                   for command, name, path in runs]
        for future in futures:
            print("%-10s %-11s %6s %9.1f  %s" % future.result(), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
