#!/usr/bin/env python3
"""Suite sizes and wall times of IPOG and DIVEZ-its on the CASA models.

Strength 2 runs every model with IPOG (tie breaks off, as the IPOG command
runs it, and on with seed 1) and DIVEZ-its (`RAZOVude` with the fast pool
and with the Python pool, default heuristic, no refinement). Strength 3 runs
IPOG and DIVEZ-its with the fast pool on the five real systems and a few
small synthetic models. Each run has a process of its own and is stopped
after RUN_LIMIT_S seconds. Each suite is validated after its clock stopped;
a suite that fails validation is flagged with "!", left out of the best
sizes, and makes the script end with status 1. The best-known sizes are
those of bench/models/best_sizes.csv.

Usage: bench/bench_casa.py [--quick] [--benchmarks DIR]
"""
import argparse
import collections
import contextlib
import io
import multiprocessing
import resource
import sys
import time

from arrion.sut import ActsParser
from arrion.alg.ca.ipog.ipog import IPOG
from arrion.alg.ca.divez import RAZOVude
from arrion.val import validate_test_suite, TestSuiteValidationError
import benchmark_models

REAL_SYSTEMS = ["spins", "spinv", "gcc", "apache", "bugzilla"]
SMALL_SYNTHETIC_T3 = ["Syn_3", "Syn_7", "Syn_23", "Syn_4", "Syn_9"]
QUICK_T2 = ["spins", "bugzilla", "spinv", "gcc", "Syn_3", "Syn_7", "Syn_23"]
QUICK_T3 = ["spins", "bugzilla", "Syn_7", "Syn_23"]

# Wall-clock cap of one generator run, so that the whole script ends in
# about ten minutes; DIVEZ-its at strength 3 on the largest models needs
# far longer and is reported as stopped.
RUN_LIMIT_S = 120

# Runs are forked from this process, which has already imported everything.
_FORK = multiprocessing.get_context("fork")

RunResult = collections.namedtuple("RunResult",
                                   "size seconds status peak_kib")

# The value the DIVEZ-its command passes for its --max-window-size default.
COMMAND_WINDOW_LITS = 7500000


def run_ipog(model, strength, break_ties):
    generator = IPOG(model, strength=strength, seed=1,
                     break_param_ties=break_ties, break_val_ties=break_ties,
                     verbose=False)
    return generator.run()


def run_divez(model, strength, pool_impl):
    driver = RAZOVude(model, strength=strength, pool_impl=pool_impl,
                      pv_heuristic="exact", seed=1)
    return driver.run(max_pool_size=None, maxsat_timeout=None,
                      intermediate_maxsat_timeout=None,
                      maxsat_lits_threshold=COMMAND_WINDOW_LITS,
                      refine_min_free_tests=10, verbose=False,
                      time_limit=None, complete_tests=True)


# column label -> generator call (model, strength) -> suite
GENERATORS = {
    "IPOG": lambda m, t: run_ipog(m, t, break_ties=False),
    "IPOG-ties": lambda m, t: run_ipog(m, t, break_ties=True),
    "DIVEZ-fast": lambda m, t: run_divez(m, t, "fast"),
    "DIVEZ-py": lambda m, t: run_divez(m, t, "py"),
}
T2_COLUMNS = ["IPOG", "IPOG-ties", "DIVEZ-fast", "DIVEZ-py"]
T3_COLUMNS = ["IPOG", "IPOG-ties", "DIVEZ-fast"]


def _run_child(conn, generate, model, strength):
    """Body of one run's process: build, time, validate, report."""
    start = time.perf_counter()
    # The native pool manager reports the end of its tuples on stdout.
    with contextlib.redirect_stdout(io.StringIO()):
        suite = generate(model, strength)
    elapsed = time.perf_counter() - start
    problem = None
    try:
        validate_test_suite(model, [list(test) for test in suite], strength)
    except TestSuiteValidationError as err:
        problem = str(err)[:100]
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    conn.send((len(suite), elapsed, problem, peak_kib))
    conn.close()


def _peak_kib_of(pid):
    """Peak resident memory of a live process, 0 where Linux's proc files
    are not there to tell it."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def run_one(generate, model, strength, limit):
    """Build one suite in a forked process, stopped after `limit` seconds.

    Returns a RunResult; size is None when the run was stopped or failed.
    A process per run lets a run that would take hours be cut off cleanly.
    """
    receiver, sender = _FORK.Pipe(duplex=False)
    child = _FORK.Process(target=_run_child,
                          args=(sender, generate, model, strength))
    start = time.perf_counter()
    child.start()
    sender.close()
    answer = None
    if receiver.poll(limit):
        try:
            answer = receiver.recv()
        except EOFError:  # the child died without an answer
            pass
    elapsed = time.perf_counter() - start
    stopped_peak_kib = 0
    if child.is_alive():
        stopped_peak_kib = _peak_kib_of(child.pid)
        child.terminate()
    child.join()
    receiver.close()
    if answer is None:
        status = "timeout" if elapsed >= limit else "failed"
        return RunResult(None, elapsed, status, stopped_peak_kib)
    size, seconds, problem, peak_kib = answer
    if problem is not None:
        print("  INVALID suite: " + problem, flush=True)
        return RunResult(size, seconds, "invalid", peak_kib)
    return RunResult(size, seconds, "ok", peak_kib)


def print_header(strength, columns):
    names = " ".join("%10s" % c for c in columns)
    print("\nStrength %d: suite sizes | best known | best of ours / known "
          "| wall time [s]" % strength)
    print("%-10s %s | %5s | %6s | %s"
          % ("model", names, "known", "ratio", names), flush=True)


def format_size(result):
    if result.size is None:
        return "%10s" % result.status
    return "%10s" % (str(result.size) + ("!" if result.status == "invalid"
                                         else ""))


def format_time(result):
    if result.status == "timeout":
        return "%10s" % (">%d" % result.seconds)
    return "%10.2f" % result.seconds


def run_table(models_dir, strength, names, columns, best_known, limit):
    """Run every model of `names` with every column; return the results."""
    print_header(strength, columns)
    results = {}
    for name in names:
        # A parser object reads one model only.
        model = ActsParser().parse_file(str(models_dir / (name + ".acts")))
        row = {c: run_one(GENERATORS[c], model, strength, limit)
               for c in columns}
        results[name] = row
        sizes = [r.size for r in row.values() if r.status == "ok"]
        known = best_known.get(name, {}).get(strength)
        ratio = ("%6.2f" % (min(sizes) / known) if known and sizes
                 else "%6s" % "-")
        print("%-10s %s | %5s | %s | %s" % (
            name, " ".join(format_size(r) for r in row.values()),
            known if known else "-", ratio,
            " ".join(format_time(r) for r in row.values())), flush=True)
    print_totals(strength, results, columns, best_known)
    return results


def print_totals(strength, results, columns, best_known):
    """Sums over the models every column finished, so they compare."""
    complete = [n for n, row in results.items()
                if all(r.status == "ok" for r in row.values())]
    size_sums = [sum(results[n][c].size for n in complete) for c in columns]
    time_sums = [sum(results[n][c].seconds for n in complete)
                 for c in columns]
    with_known = [n for n in complete if strength in best_known.get(n, {})]
    known_sum = sum(best_known[n][strength] for n in with_known)
    best_sum = sum(min(r.size for r in results[n].values())
                   for n in with_known)
    ratio = "%6.2f" % (best_sum / known_sum) if known_sum else "%6s" % "-"
    print("%-10s %s | %5s | %s | %s" % (
        "total", " ".join("%10d" % s for s in size_sums),
        known_sum if with_known else "-", ratio,
        " ".join("%10.2f" % t for t in time_sums)))
    print("totals over the %d of %d models that every generator finished"
          % (len(complete), len(results)))
    for name, row in results.items():
        for column, r in row.items():
            if r.status == "ok":
                continue
            memory = ("" if not r.peak_kib else
                      " (peak resident memory %.1f MiB)" % (r.peak_kib / 1024))
            print("  %s %s: %s after %.1f s%s"
                  % (name, column, r.status, r.seconds, memory))
    sys.stdout.flush()


def model_names(models_dir):
    """The real systems first, then the synthetic models in number order."""
    names = {p.stem for p in models_dir.glob("*.acts")}
    synthetic = sorted((n for n in names if n not in REAL_SYSTEMS),
                       key=lambda n: (len(n), n))
    return [n for n in REAL_SYSTEMS if n in names] + synthetic


def main(argv=None):
    cli = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    cli.add_argument("--quick", action="store_true",
                     help="a handful of small models only (under a minute)")
    benchmark_models.add_option(cli)
    args = cli.parse_args(argv)
    models_dir = args.benchmarks
    best_known = benchmark_models.best_sizes()
    if args.quick:
        t2_names, t3_names = QUICK_T2, QUICK_T3
    else:
        t2_names = model_names(models_dir)
        t3_names = REAL_SYSTEMS + SMALL_SYNTHETIC_T3

    start = time.perf_counter()
    results = [run_table(models_dir, 2, t2_names, T2_COLUMNS, best_known,
                         RUN_LIMIT_S),
               run_table(models_dir, 3, t3_names, T3_COLUMNS, best_known,
                         RUN_LIMIT_S)]
    runs = [r for table in results for row in table.values()
            for r in row.values()]
    own_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    run_mib = max(r.peak_kib for r in runs) / 1024
    print("\nwall time %.1f s; peak resident memory: %.1f MiB in the largest "
          "run (its own process), %.1f MiB in this process"
          % (time.perf_counter() - start, run_mib, own_mib), flush=True)
    return 1 if any(r.status in ("invalid", "failed") for r in runs) else 0


if __name__ == "__main__":
    sys.exit(main())
