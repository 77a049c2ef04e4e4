"""Seeded mutants of ACTS, `.arrion` and warm-start CSV files: each ends in
a suite that passes validation and a brute-force check, or in an exit whose
message names the file; none ends by a signal, runs out of its time or
memory, or passes validation with a wrong suite.

ARRION_MUTANTS sets how many mutants run (default 500), ARRION_MUTANT_SEED
which ones.  A reported mutant is rebuilt by `reader_mutants.py` from the
seed and its index.
"""
import json
import os
import resource
import subprocess
import sys
from pathlib import Path

from support import child_env

HARNESS = Path(__file__).parent / "reader_mutants.py"
N_MUTANTS = int(os.environ.get("ARRION_MUTANTS", "500"))
SEED = int(os.environ.get("ARRION_MUTANT_SEED", "1"))
MEMORY_BYTES = 3 * 1024 ** 3


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))


def test_mutated_files_give_a_valid_suite_or_a_named_error(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    results = tmp_path / "results.jsonl"
    env = child_env()
    env["PYTHONPATH"] += os.pathsep + str(HARNESS.parent)
    try:
        child = subprocess.run(
            [sys.executable, str(HARNESS), str(SEED), str(N_MUTANTS),
             str(work), str(results)],
            env=env, preexec_fn=limit_memory, capture_output=True,
            text=True, timeout=120 + 2 * N_MUTANTS)
        ended = "with status " + str(child.returncode) + ": " \
            + child.stderr[-500:]
    except subprocess.TimeoutExpired:
        child = None
        ended = "by the time limit"
    records = [json.loads(line)
               for line in results.read_text().splitlines()]
    started = [r["start"] for r in records if "start" in r]
    outcomes = [r for r in records if "outcome" in r]
    assert child is not None and child.returncode == 0, \
        "mutant " + str(started[-1:]) + " (seed " + str(SEED) \
        + ") ended the run " + ended
    faults = [r for r in outcomes if r["fault"] is not None]
    assert not faults, "seed " + str(SEED) + ": " + json.dumps(faults[:5])
    assert len(outcomes) == N_MUTANTS
    # Both ends are exercised: mutants that still make a model, and
    # mutants that are refused.
    statuses = [r["status"] for r in outcomes]
    assert statuses.count(0) > N_MUTANTS // 20
    assert statuses.count(1) > N_MUTANTS // 20
