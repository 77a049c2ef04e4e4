#!/usr/bin/env python3
"""Time of to_pict_format on one parameter of many values named by many
constraints, and how it grows: four times the values and constraints
must cost about four times the time, not sixteen.

Each model has a parameter P of N values (numbers, ASCII text, or text
with letters beyond ASCII, whose case PICT folds one letter at a time)
and a parameter Q of 3 values; each of its N/10 constraints names a
value of P and one of Q. The script ends with status 1 when the time of
16,000 values and 1,600 constraints is more than MAX_GROWTH times that
of 4,000 values and 400 constraints.

Run: PYTHONPATH=src python3 bench/bench_pict_writer.py [--repeat N]
"""
import argparse
import pathlib
import random
import sys
import tempfile
import time

from arrion.sut import ActsParser, SystemUnderTest

# (values, constraints); the first two give the growth.
SIZES = [(4000, 400), (16000, 1600), (10000, 1000)]
VALUES = {
    "numbers": str,
    "ascii text": "size {}".format,
    "non-ASCII text": "Größe {}".format,
}
# Linear is 4; work per value for each literal would give 16.
MAX_GROWTH = 6.0


def model(n_values, n_constraints, value_name):
    rng = random.Random(1)
    values = [value_name(v) for v in range(n_values)]
    sut = SystemUnderTest([n_values, 3], ["P", "Q"],
                          {"P": values, "Q": ["a", "b", "c"]})
    triples = [[(0, rng.randrange(n_values), rng.random() < 0.5),
                (1, rng.randrange(3), True)] for _ in range(n_constraints)]
    sut.set_constraints(ActsParser.sut_constraints2cnf(sut, triples))
    return sut


def best_time(sut, path, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        sut.to_pict_format(path)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5,
                        help="runs of each case; the best counts "
                             "(default: 5)")
    args = parser.parse_args()

    failed = False
    print("%-16s %s %8s" % ("values", " ".join(
        "%15s" % ("%d/%d [s]" % size) for size in SIZES), "growth"))
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "model.pict"
        for kind, value_name in VALUES.items():
            seconds = [best_time(model(*size, value_name), path, args.repeat)
                       for size in SIZES]
            growth = seconds[1] / seconds[0]
            too_much = growth > MAX_GROWTH
            failed = failed or too_much
            print("%-16s %s %7.1fx%s" % (
                kind, " ".join("%15.3f" % s for s in seconds), growth,
                "  (more than %.0fx)" % MAX_GROWTH if too_much else ""),
                flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
