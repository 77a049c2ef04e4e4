#!/usr/bin/env python3
"""IPOG suite size, wall time and peak resident memory.

Every case runs twice: with the tie breaks off (as the IPOG command runs it)
and with the constructor's defaults (seeded random tie breaks, seed 1).
Each run happens in a fresh interpreter so that its peak memory is its own;
the suite is validated after the clock and the memory reading have stopped.
Usage: PYTHONPATH=src python3 bench/bench_ipog.py [case ...]
"""
import io
import json
import os
import random
import resource
import subprocess
import sys
import time

# name -> (domains, strength, number of forbidden combinations)
CASES = {
    "3^13 t=2": ([3] * 13, 2, 0),
    "4^15 t=2": ([4] * 15, 2, 0),
    "5^10 t=2": ([5] * 10, 2, 0),
    "2^10 t=3": ([2] * 10, 3, 0),
    "3^6 t=3": ([3] * 6, 3, 0),
    "4^6 t=3": ([4] * 6, 3, 0),
    "5^8 t=3": ([5] * 8, 3, 0),
    "constrained 30 params t=2": (None, 2, 20),
    "constrained 15 params t=3": (None, 3, 10),
    # Larger cases, to show how time and memory grow.
    "10^30 t=2": ([10] * 30, 2, 0),
    "5^20 t=3": ([5] * 20, 3, 0),
    "4^12 t=4": ([4] * 12, 4, 0),
}


def constrained_domains(name):
    n_params = 30 if "30" in name else 15
    rng = random.Random(n_params)
    return [rng.randint(2, 6) for _ in range(n_params)]


def acts_text(domains, n_forbidden, seed):
    """ACTS model text with `n_forbidden` random forbidden pairs and
    triples of values (each written as a clause of '!=' literals)."""
    rng = random.Random(seed)
    lines = ["[Parameter]"]
    lines += ["P%d (enum): %s" % (i, ", ".join(str(v) for v in range(d)))
              for i, d in enumerate(domains)]
    if n_forbidden:
        lines.append("[Constraint]")
        for _ in range(n_forbidden):
            params = rng.sample(range(len(domains)), rng.choice([2, 3]))
            lines.append(" || ".join(
                "P%d != %d" % (p, rng.randrange(domains[p])) for p in params))
    return "\n".join(lines) + "\n"


def run_case(name, break_ties):
    from arrion.sut import ActsParser
    from arrion.alg.ca.ipog.ipog import IPOG
    from arrion.val import validate_test_suite

    domains, strength, n_forbidden = CASES[name]
    if domains is None:
        domains = constrained_domains(name)
    model = ActsParser().parse_file(
        io.StringIO(acts_text(domains, n_forbidden, seed=len(domains))))
    start = time.perf_counter()
    suite = IPOG(model, strength, break_param_ties=break_ties,
                 break_val_ties=break_ties, verbose=False).run()
    elapsed = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    validate_test_suite(model, [list(t) for t in suite], strength)
    return {"size": len(suite), "seconds": elapsed,
            "peak_mib": peak_kib / 1024}


def run_in_child(name, break_ties):
    out = subprocess.run(
        [sys.executable, __file__, "--one", name, str(int(break_ties))],
        check=True, capture_output=True, text=True, env=os.environ).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(names):
    print("%-28s | %-27s | %-27s" % ("", "tie breaks off",
                                      "tie breaks on (seed 1)"))
    print("%-28s | %5s %9s %11s | %5s %9s %11s" % (
        "case", "size", "time [s]", "peak [MiB]",
        "size", "time [s]", "peak [MiB]"))
    for name in names:
        row = []
        for break_ties in (False, True):
            res = run_in_child(name, break_ties)
            row += [res["size"], res["seconds"], res["peak_mib"]]
        print("%-28s | %5d %9.3f %11.1f | %5d %9.3f %11.1f"
              % tuple([name] + row), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        print(json.dumps(run_case(sys.argv[2], bool(int(sys.argv[3])))))
    else:
        main(sys.argv[1:] or list(CASES))
