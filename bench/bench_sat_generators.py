#!/usr/bin/env python3
"""Suite sizes and wall times of VAZOV, vuruzi-rev and zedado-ruze.

Each SAT generator starts from the size of the IPOG suite of the same model
as its upper bound (VAZOV, zedado-ruze with the built-in linear MaxSAT
solver); every suite is validated after the clock has stopped.
Usage: bench/bench_sat_generators.py [--benchmarks DIR] [timeout]
"""
import argparse
import contextlib
import io
import sys
import time

from clausio.solvers.sat import Glucose41
from arrion.sut import ActsParser
from arrion.val import validate_test_suite
from arrion.alg.ca import run_vazov, run_maxsat_its, run_maxsat_mcac
from arrion.alg.ca.ipog import IPOG
import benchmark_models


def uniform_model(domains):
    lines = ["[Parameter]"]
    lines += ["P%d (enum): %s" % (i, ", ".join(str(v) for v in range(d)))
              for i, d in enumerate(domains)]
    return ActsParser().parse_file(io.StringIO("\n".join(lines) + "\n"))


def cases(casa):
    yield "3^4 t=2", uniform_model([3] * 4), 2
    yield "2^6 t=3", uniform_model([2] * 6), 3
    yield "3^6 t=2", uniform_model([3] * 6), 2
    yield "Syn_7 t=2", ActsParser().parse_file(str(casa / "Syn_7.acts")), 2


def timed(generate):
    """Run quietly; return (suite, seconds)."""
    out = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(out):
        suite = generate()
    seconds = time.perf_counter() - start
    return suite, seconds


def verdict(model, suite, strength):
    if not suite:
        return "none found"
    try:
        validate_test_suite(model, suite, strength)
        return "valid"
    except Exception as err:  # report, never hide, a broken suite
        return "INVALID: " + str(err)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchmark_models.add_option(parser)
    parser.add_argument("timeout", nargs="?", type=int, default=10,
                        help="seconds per run of VAZOV and zedado-ruze")
    args = parser.parse_args(argv)
    casa, timeout = args.benchmarks, args.timeout
    print("timeout per run: %ds (VAZOV, zedado-ruze); vuruzi-rev: 10s "
          "intermediate limit per MaxSAT call" % timeout)
    print("%-10s %-12s %6s %9s  %s" % ("model", "generator", "size",
                                       "seconds", "check"))
    for name, model, strength in cases(casa):
        ipog, ipog_s = timed(lambda: IPOG(model, strength, verbose=False)
                             .run())
        ub = len(ipog)
        runs = [
            ("IPOG", lambda: ipog, ipog_s),
            ("VAZOV", lambda: run_vazov(model, strength, ub, timeout,
                                        Glucose41), None),
            ("vuruzi-rev", lambda: run_maxsat_its(model, strength), None),
            ("zedado-ruze", lambda: run_maxsat_mcac(model, strength, ub,
                                                    timeout), None),
        ]
        for label, generate, seconds in runs:
            if seconds is None:
                suite, seconds = timed(generate)
            else:
                suite = generate()
            print("%-10s %-12s %6d %9.2f  %s"
                  % (name, label, len(suite), seconds,
                     verdict(model, suite, strength)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
