#!/usr/bin/env python3
"""DIVEZ-its with MaxSAT refinement on the benchmark models: size, size/best,
time and peak memory per model.

Each run is the command as a user gives it (`arrion DIVEZ-its MODEL -t T
--maxsat-timeout S --min-free-tests F`, py pool, other options at their
defaults unless given), alone in its own process and process group, under a
memory cap and a time limit. The cap is on resident memory: a watchdog polls
the run's RSS and ends it once it passes the cap, and the peak is the
kernel's own maximum RSS of the run, so a peak above the cap shows as
"memory" even when it came between two polls. `--as-limit` adds a hard
address-space limit instead (much larger than RSS for a threaded process, so
it fails runs that fit the RSS cap). The suite is written without the
command's own validation and then checked in a separate process, so that
neither its time nor its memory counts for the run.

Best sizes are the published ones of bench/models/best_sizes.csv. Results
go to standard output as a table and, with --json FILE, one JSON object per
run, which `--compare FILE` sets beside the runs of an earlier benchmark.

Usage: bench/bench_divez_refine.py -t 2 3
    [--models NAME ...] [--jobs N] [--timeout S] [--mem-cap-gb G]
    [--maxsat-timeout S] [--min-free-tests N] [--max-window-size N]
    [--seed S] [--extra "OPTIONS"] [--tree DIR] [--keep-suites DIR]
    [--json FILE] [--compare FILE] [--benchmarks DIR]
"""
import argparse
import concurrent.futures
import json
import os
import resource
import shlex
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import psutil

import benchmark_models
from run_groups import end_runs_on_interrupt, kill_group, started

ROOT = Path(__file__).resolve().parent.parent
# t=2 and t=3 settings of the refinement the README recommends.
DEFAULT_MAXSAT_TIMEOUT = {2: 10, 3: 30}
POLL_SECONDS = 0.1

_VALIDATE = """
import sys
from arrion.sut import ActsParser
from arrion.val import validate_test_suite
model = ActsParser().parse_file(sys.argv[1])
suite = model.load_test_suites([sys.argv[2]])
validate_test_suite(model, suite, int(sys.argv[3]))
print(len(suite))
"""


def _tree_env(tree):
    return dict(os.environ, PYTHONPATH=str(Path(tree) / "src"))


def _group_rss(proc):
    """Resident memory of the run's process and its children, in bytes."""
    try:
        parent = psutil.Process(proc.pid)
        procs = [parent] + parent.children(recursive=True)
        return sum(p.memory_info().rss for p in procs)
    except psutil.Error:
        return 0


def _watch(proc, done, cap_bytes, deadline, verdict):
    """Ends the run when it passes the RSS cap or the deadline."""
    # Never reaps the run (no poll()): wait4 must get its resource usage.
    while not done.is_set():
        if cap_bytes and _group_rss(proc) > cap_bytes:
            verdict.append("memory")
            kill_group(proc)
            return
        if time.monotonic() > deadline:
            verdict.append("timeout")
            kill_group(proc)
            return
        time.sleep(POLL_SECONDS)


def _wait_rusage(proc):
    """Wait for the run; its exit status and peak RSS in bytes."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    # Linux gives ru_maxrss in KiB.
    return proc.returncode, usage.ru_maxrss * 1024


def run_refinement(tree, model, strength, options, timeout, cap_bytes,
                   as_limit_bytes, keep_dir=None):
    """One refinement run; a dict of its figures."""
    result = {"model": model.stem, "t": strength}
    with tempfile.TemporaryDirectory() as tmp:
        suite_file = Path(keep_dir or tmp) / (
            "%s-t%d.csv" % (model.stem, strength))
        cmd = [sys.executable, "-m", "arrion.cli", "DIVEZ-its", str(model),
               "-t", str(strength), "--skip-validation",
               "--out-file", str(suite_file)] + options

        def limit_address_space():
            if as_limit_bytes:
                resource.setrlimit(resource.RLIMIT_AS,
                                   (as_limit_bytes, as_limit_bytes))

        start = time.monotonic()
        log_path = Path(tmp) / "log"
        with open(log_path, "wb") as log:
            with started(cmd, env=_tree_env(tree), stdout=log,
                         stderr=subprocess.STDOUT,
                         preexec_fn=limit_address_space) as proc:
                verdict = []
                done = threading.Event()
                watchdog = threading.Thread(
                    target=_watch, args=(proc, done, cap_bytes,
                                         start + timeout, verdict),
                    daemon=True)
                watchdog.start()
                try:
                    code, peak = _wait_rusage(proc)
                finally:
                    done.set()
                    # Whatever happens here, nothing the run started
                    # outlives the benchmark.
                    kill_group(proc)
                    watchdog.join()
        result["seconds"] = round(time.monotonic() - start, 2)
        result["peak_mb"] = round(peak / 2 ** 20)
        tail = log_path.read_bytes()[-600:].decode(errors="replace")
        if verdict:
            result["status"] = verdict[0]
        elif cap_bytes and peak > cap_bytes:
            result["status"] = "memory"
        elif code != 0:
            result["status"] = "error"
            result["error"] = tail.strip().splitlines()[-1:] or [""]
        else:
            result.update(_validated_size(tree, model, strength, suite_file))
    return result


def _validated_size(tree, model, strength, suite_file):
    proc = subprocess.run(
        [sys.executable, "-c", _VALIDATE, str(model), str(suite_file),
         str(strength)], env=_tree_env(tree), capture_output=True, text=True)
    if proc.returncode != 0:
        return {"status": "INVALID",
                "error": proc.stderr.strip().splitlines()[-1:]}
    return {"status": "ok", "size": int(proc.stdout.split()[-1])}


def refinement_options(args, strength):
    maxsat_timeout = (args.maxsat_timeout if args.maxsat_timeout is not None
                      else DEFAULT_MAXSAT_TIMEOUT.get(strength, 30))
    options = ["--maxsat-timeout", str(maxsat_timeout),
               "--min-free-tests", str(args.min_free_tests),
               "--seed", str(args.seed)]
    if args.max_window_size is not None:
        options += ["--max-window-size", str(args.max_window_size)]
    return options + shlex.split(args.extra)


def _ratio_text(result, best):
    if result.get("status") != "ok" or not best:
        return "-"
    return "%.2f" % (result["size"] / best)


def print_row(result, best, earlier):
    size = result.get("size", "-")
    line = "%-9s %2d %-7s %5s %5s %6s %9.1f %8d" % (
        result["model"], result["t"], result["status"], size, best or "-",
        _ratio_text(result, best), result["seconds"], result["peak_mb"])
    if earlier is not None:
        line += "   | %-7s %5s %8d" % (earlier["status"],
                                       earlier.get("size", "-"),
                                       earlier["peak_mb"])
    if result.get("error"):
        line += "   " + " ".join(result["error"])[-200:]
    print(line, flush=True)


def print_summary(results, best):
    for strength in sorted({r["t"] for r in results}):
        runs = [r for r in results if r["t"] == strength]
        done = [r for r in runs if r["status"] == "ok"]
        ratios = [r["size"] / best[r["model"]][strength] for r in done
                  if r["model"] in best]
        at_best = sum(1 for r in done if r["model"] in best
                      and r["size"] <= best[r["model"]][strength])
        peaks = [r["peak_mb"] for r in runs]
        print("t=%d: %d of %d finished; total size %d; at best %d; "
              "size/best median %s max %s; peak MB median %d max %d"
              % (strength, len(done), len(runs),
                 sum(r["size"] for r in done), at_best,
                 "%.3f" % statistics.median(ratios) if ratios else "-",
                 "%.2f" % max(ratios) if ratios else "-",
                 statistics.median(peaks) if peaks else 0,
                 max(peaks) if peaks else 0), flush=True)


def main():
    end_runs_on_interrupt()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-t", "--strengths", type=int, nargs="+",
                        default=[2])
    parser.add_argument("--models", nargs="+", default=None,
                        help="model names (default: every model of the "
                             "benchmark folder)")
    parser.add_argument("--jobs", type=int, default=1,
                        help="runs at once (each still has its own cap)")
    parser.add_argument("--timeout", type=float, default=3600,
                        help="seconds a run may take")
    parser.add_argument("--mem-cap-gb", type=float, default=3.0,
                        help="resident memory a run may use (0: no cap)")
    parser.add_argument("--as-limit-gb", type=float, default=0,
                        help="hard address-space limit of a run (0: none)")
    parser.add_argument("--maxsat-timeout", type=int, default=None,
                        help="default: 10 at t=2, 30 at t=3")
    parser.add_argument("--min-free-tests", type=int, default=3)
    parser.add_argument("--max-window-size", type=int, default=None,
                        help="default: the command's default")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--extra", default="",
                        help="further command options, shell-quoted "
                             "(e.g. \"--max-mem-GB 1\")")
    parser.add_argument("--tree", default=str(ROOT),
                        help="source tree to run (default: this one)")
    parser.add_argument("--keep-suites", default=None,
                        help="folder to keep the written suites in")
    parser.add_argument("--json", default=None,
                        help="file to append one JSON line per run to")
    parser.add_argument("--compare", default=None,
                        help="JSON lines of an earlier benchmark to show "
                             "beside each run")
    benchmark_models.add_option(parser)
    args = parser.parse_args()

    casa = args.benchmarks
    best = benchmark_models.best_sizes()
    names = args.models or sorted(p.stem for p in casa.glob("*.acts"))
    earlier = {}
    if args.compare:
        for line in Path(args.compare).read_text().splitlines():
            run = json.loads(line)
            earlier[(run["model"], run["t"])] = run
    if args.keep_suites:
        Path(args.keep_suites).mkdir(parents=True, exist_ok=True)
    cap = int(args.mem_cap_gb * 2 ** 30)
    as_limit = int(args.as_limit_gb * 2 ** 30)
    cases = [(casa / (name + ".acts"), t)
             for t in args.strengths for name in names]
    missing = [str(path) for path, _ in cases if not path.is_file()]
    if missing:
        sys.exit("no such model: " + ", ".join(missing))

    print("%-9s %2s %-7s %5s %5s %6s %9s %8s" % (
        "model", "t", "status", "size", "best", "ratio", "time [s]",
        "peak MB"), flush=True)
    results = []
    lock = threading.Lock()

    def one(case):
        path, strength = case
        result = run_refinement(args.tree, path, strength,
                                refinement_options(args, strength),
                                args.timeout, cap, as_limit,
                                args.keep_suites)
        with lock:
            results.append(result)
            print_row(result, best.get(path.stem, {}).get(strength),
                      earlier.get((path.stem, strength)))
            if args.json:
                with open(args.json, "a") as out:
                    out.write(json.dumps(result) + "\n")

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(one, cases))
    print_summary(results, best)
    if any(r["status"] in ("error", "INVALID") for r in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
