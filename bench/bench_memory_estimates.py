#!/usr/bin/env python3
"""Memory estimates against measured peaks, over a table of model shapes.

Each run is one command of this tree in a fresh process with the memory
check off: the check's estimate is recorded where the refusal would be
made, with the process's resident size and address space at that moment,
and the run goes on. At its end (or after `--seconds`, when the peak of
the step has long been reached) the process's peak resident size and peak
address space are read. The table gives, per shape and command:

- estimate: the central estimate of the step (what the refusal line shows);
- low: its lower side, the figure that the refusal compares with what the
  process can get;
- resident and address space: the peak less the size at the check, the
  memory the step and the rest of the run took on top;
- ratio: estimate / resident growth;
- run: "ended" when the command ended by itself, "stopped" when it was
  stopped after `--seconds` (its pool or encoding built by then).

A run that fits is never refused as long as the lower side stays below what
it really takes: the last column says whether it does ("ok": low <= the
smaller of the two measured growths).

Usage: bench/bench_memory_estimates.py [--seconds S] [--only NAME...]
       [--markdown]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CASA = ROOT / "bench" / "models" / "casa"

# Runs the command in this process with the check off; writes the record.
CHILD = r"""
import json, os, sys, threading
sys.argv = ["arrion"] + sys.argv[2:]
record = {"checks": []}
OUT = os.environ["MEMORY_BENCH_OUT"]
SECONDS = float(os.environ["MEMORY_BENCH_SECONDS"])

def status():
    fields = {}
    with open("/proc/self/status") as fh:
        for line in fh:
            key, _, value = line.partition(":")
            if key in ("VmPeak", "VmSize", "VmHWM", "VmRSS"):
                fields[key] = int(value.split()[0]) * 1024
    return fields

def finish(how):
    record["end"] = status()
    record["how"] = how
    with open(OUT, "w") as fh:
        json.dump(record, fh)
    os._exit(0)

import arrion.cli.__main__ as entry
from arrion.memory import fit as memory_fit

def recorded(need, step, advice):
    record["checks"].append({"step": step, "need": need,
                             "low": memory_fit.lower_side(need),
                             "at": status()})

memory_fit.refuse_unless_fits = recorded
# Every estimate taken at its most precise (the run counts the allowed
# combinations only when all of them would not fit).
memory_fit.fits = lambda need: False

timer = threading.Timer(SECONDS, finish, args=("stopped",))
timer.daemon = True
timer.start()
try:
    entry.main()
except SystemExit:
    pass
finish("ended")
"""


def acts(path, params, constraints=()):
    lines = ["[System]", "Name: " + path.stem, "", "[Parameter]"]
    lines += [name + " (enum) : " + ", ".join(str(v) for v in range(size))
              for name, size in params]
    if constraints:
        lines += ["", "[Constraint]"] + list(constraints)
    path.write_text("\n".join(lines) + "\n")
    return path


def uniform(path, n_params, size, constraints=()):
    return acts(path, [("P" + str(i), size) for i in range(n_params)],
                constraints)


def narrowed(path):
    """One parameter of 2,000 values narrowed to 2 by a constraint, and 12
    binary parameters."""
    return acts(path, [("W", 2000)] + [("B" + str(i), 2) for i in range(12)],
                ["W == 0 || W == 1"])


def auxiliary_clauses(path, n_params=10, n_aux=1000, n_clauses=100_000):
    """`n_params` binary parameters and `n_clauses` constraint clauses over
    auxiliary variables, all satisfied with the auxiliary ones false."""
    rng = random.Random(1)
    lines = ["c P%d: %d, -%d" % (i, i + 1, i + 1) for i in range(n_params)]
    n_vars = n_params + n_aux
    lines.append("p cnf %d %d" % (n_vars, n_clauses))
    for _ in range(n_clauses):
        a = rng.randint(n_params + 1, n_vars)
        b = rng.randint(n_params + 1, n_vars)
        x = rng.randint(1, n_params) * rng.choice((1, -1))
        lines.append("%d %d %d 0" % (-a, b, x))
    path.write_text("\n".join(lines) + "\n")
    return path


def shapes(folder):
    """(name, model, command arguments) of every run of the table."""
    f = Path(folder)
    m = {
        "binary-3000": uniform(f / "binary3000.acts", 3000, 2),
        "binary-600": uniform(f / "binary600.acts", 600, 2),
        "binary-30": uniform(f / "binary30.acts", 30, 2),
        "wide-40x50": uniform(f / "wide40x50.acts", 40, 50),
        "wide-10x40": uniform(f / "wide10x40.acts", 10, 40),
        "wide-10x20": uniform(f / "wide10x20.acts", 10, 20),
        "wide-8x10": uniform(f / "wide8x10.acts", 8, 10),
        # Constraints that forbid pairs, no single value.
        "pairs-8x10": uniform(f / "pairs8x10.acts", 8, 10, [
            "P0 != %d || P%d == %d" % (v, p, v)
            for p in range(1, 8) for v in range(10)]),
        "ternary-14": uniform(f / "ternary14.acts", 14, 3),
        "ternary-16": uniform(f / "ternary16.acts", 16, 3),
        "narrowed": narrowed(f / "narrowed.acts"),
        "aux-clauses": auxiliary_clauses(f / "aux.arrion"),
        "Syn_21": CASA / "Syn_21.acts",
        "spinv": CASA / "spinv.acts",
        "apache": CASA / "apache.acts",
        "gcc": CASA / "gcc.acts",
        "webshop": ROOT / "examples" / "webshop.acts",
    }
    divez = ["DIVEZ-its", "--time-limit", "5"]
    runs = [
        ("binary-3000", divez + ["-t", "2", "--pool-impl", "fast"]),
        ("binary-600", divez + ["-t", "2", "--pool-impl", "fast"]),
        ("binary-600", divez + ["-t", "2"]),
        ("wide-40x50", divez + ["-t", "2", "--pool-impl", "fast"]),
        ("wide-40x50", divez + ["-t", "2"]),
        ("wide-10x40", divez + ["-t", "3", "--pool-impl", "fast"]),
        ("wide-10x20", divez + ["-t", "3"]),
        ("ternary-14", divez + ["-t", "4"]),
        ("ternary-14", divez + ["-t", "4", "--pool-impl", "fast"]),
        ("ternary-16", divez + ["-t", "5"]),
        ("ternary-16", divez + ["-t", "5", "--pool-impl", "fast"]),
        ("ternary-14", divez + ["-t", "6"]),
        ("ternary-14", divez + ["-t", "6", "--pool-impl", "fast"]),
        ("narrowed", divez + ["-t", "2"]),
        ("Syn_21", divez + ["-t", "3"]),
        ("spinv", divez + ["-t", "3"]),
        ("apache", divez + ["-t", "3"]),
        ("apache", divez + ["-t", "3", "--pool-impl", "fast"]),
        ("narrowed", ["VAZOV", "-t", "2", "--ub", "20"]),
        ("narrowed", ["zedado-ruze", "-t", "2", "--ub", "20"]),
        ("narrowed", ["vuruzi-rev", "-t", "2", "--filter-allowed"]),
        ("aux-clauses", ["VAZOV", "-t", "2", "--ub", "10"]),
        ("aux-clauses", ["zedado-ruze", "-t", "2", "--ub", "10"]),
        ("binary-30", ["VAZOV", "-t", "2", "--ub", "12"]),
        ("binary-30", ["VAZOV", "-t", "3", "--ub", "30"]),
        ("binary-30", ["zedado-ruze", "-t", "2", "--ub", "12"]),
        ("binary-30", ["vuruzi-rev", "-t", "3"]),
        ("wide-8x10", ["VAZOV", "-t", "2", "--ub", "130"]),
        ("wide-8x10", ["vuruzi-rev", "-t", "2"]),
        ("pairs-8x10", ["VAZOV", "-t", "2", "--ub", "400"]),
        ("webshop", ["vuruzi-rev", "-t", "2"]),
        ("spinv", ["VAZOV", "-t", "2", "--ub", "40"]),
    ]
    return [(name + " " + " ".join(args[:1] + args[3:] if args[1:3]
                                   == ["--time-limit", "5"] else args),
             m[name], args) for name, args in runs]


def measure(model, args, seconds, folder):
    out = Path(folder) / "record.json"
    # The package as installed in this interpreter (its native modules are
    # built there, not in the source tree).
    env = dict(os.environ, MEMORY_BENCH_OUT=str(out),
               MEMORY_BENCH_SECONDS=str(seconds))
    command = [sys.executable, "-c", CHILD, "x", args[0], str(model)]
    command += args[1:] + ["--out-file", str(Path(folder) / "suite.csv")]
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=seconds + 600)
    return json.loads(out.read_text())


def mib(n):
    return format(n / 1024 ** 2, ".1f")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--only", nargs="*", default=None)
    args = parser.parse_args()
    header = ("| shape and command | step | estimate MiB | low MiB | "
              "resident MiB | address space MiB | estimate / resident | "
              "low below both | run |")
    print(header)
    print("|" + "---|" * 9, flush=True)
    with tempfile.TemporaryDirectory() as folder:
        for name, model, run_args in shapes(folder):
            if args.only and not any(o in name for o in args.only):
                continue
            record = measure(model, run_args, args.seconds, folder)
            end = record["end"]
            for check in record["checks"] or [None]:
                if check is None:
                    print("| " + name + " | (no check) | | | | | | | "
                          + record["how"] + " |")
                    continue
                at = check["at"]
                resident = end["VmHWM"] - at["VmRSS"]
                address = end["VmPeak"] - at["VmSize"]
                ok = check["low"] <= min(resident, address)
                print("| " + " | ".join([
                    name, check["step"][:48], mib(check["need"]),
                    mib(check["low"]), mib(resident), mib(address),
                    format(check["need"] / max(resident, 1), ".2f"),
                    "ok" if ok else "NO", record["how"]]) + " |", flush=True)


if __name__ == "__main__":
    main()
