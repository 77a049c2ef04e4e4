"""Random calls into every native module, and into clausio's solvers and
formulas, must never end the process: bad arguments raise, whatever they
are. Each module runs seeded call sequences in child processes;
ARRION_RANDOM_CALLS sets the calls per module (a few thousand by default;
bench/bench_native_random_calls.py runs 100,000+)."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import child_env

SCRIPT = Path(__file__).with_name("native_random_calls.py")
MODULES = ["fast_tupls", "fast_ts", "fast_pool", "fast_pool_mngr", "fast_pool_mngr_naive",
           "clausio"]
SEEDS = 4


def run_module(module, calls, seeds):
    """Starts one child per seed, `calls` calls split among them; returns
    the (seed, status, end of its error output) of every child that did
    not end normally (negative status: the signal that killed it)."""
    per_child = max(1, calls // seeds)
    children = [(seed, subprocess.Popen(
        # -X dev: Python's debug allocator makes a read of a freed object fail.
        [sys.executable, "-X", "dev", str(SCRIPT), module, str(seed), str(per_child)],
        env=child_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        for seed in range(seeds)]
    deaths = []
    for seed, child in children:
        _, err = child.communicate(timeout=600)
        # A sanitizer report ends the child with status 1, not a signal.
        if child.returncode != 0:
            deaths.append((seed, child.returncode, err.decode(errors="replace")[-300:]))
    return deaths


@pytest.mark.parametrize("module", MODULES)
def test_random_calls_never_kill_the_process(module):
    calls = int(os.environ.get("ARRION_RANDOM_CALLS", "8000"))
    deaths = run_module(module, calls, SEEDS)
    assert not deaths, (
        "replay with: python3 tests/native_random_calls.py %s <seed> %d --trace\n%r"
        % (module, calls // SEEDS, deaths))
