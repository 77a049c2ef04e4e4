"""Random calls into every native module, and into clausio's solvers and
formulas, must never end the process: bad arguments raise, whatever they
are, and no call returns a result with an error set (SystemError). Each
module runs seeded call sequences in child processes; ARRION_RANDOM_CALLS
sets the calls per module (a few thousand by default;
bench/bench_native_random_calls.py runs 100,000+). clausio also runs under
a small address-space limit, where memory really runs out."""
import collections
import json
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


def run_module(module, calls, seeds, first_seed=0, options=(), timeout=600):
    """Starts one child per seed, `calls` calls split among them. Returns
    the (seed, status, end of its error output) of every child that did
    not end normally (negative status: the signal that killed it; 1: a
    SystemError or a sanitizer report), and the exceptions the calls
    raised, by kind, over all children."""
    per_child = max(1, calls // seeds)
    children = [(seed, subprocess.Popen(
        # -X dev: Python's debug allocator makes a read of a freed object fail.
        [sys.executable, "-X", "dev", str(SCRIPT), module, str(seed), str(per_child)]
        + list(options),
        env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        for seed in range(first_seed, first_seed + seeds)]
    deaths = []
    raised = collections.Counter()
    for seed, child in children:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            deaths.append((seed, "timed out", err.decode(errors="replace")[-300:]))
            continue
        if child.returncode != 0:
            deaths.append((seed, child.returncode, err.decode(errors="replace")[-300:]))
        else:
            raised.update(json.loads(out.decode().splitlines()[-1])["raised"])
    return deaths, raised


@pytest.mark.parametrize("module", MODULES)
def test_random_calls_never_kill_the_process(module):
    calls = int(os.environ.get("ARRION_RANDOM_CALLS", "8000"))
    deaths, _ = run_module(module, calls, SEEDS)
    assert not deaths, (
        "replay with: python3 tests/native_random_calls.py %s <seed> %d --trace\n%r"
        % (module, calls // SEEDS, deaths))


# Small enough that two children at once stay well inside the machine.
MEMORY_LIMIT_MB = 2048


@pytest.mark.parametrize("options", [(), ("--no-self-changing",)])
def test_clausio_random_calls_survive_memory_running_out(options):
    options = ("--address-space", str(MEMORY_LIMIT_MB)) + options
    calls = int(os.environ.get("ARRION_RANDOM_CALLS", "8000"))
    deaths, raised = run_module("clausio", calls, 2, first_seed=100, options=options)
    assert not deaths, (
        "replay with: python3 tests/native_random_calls.py clausio <seed> %d --trace %s\n%r"
        % (calls // 2, " ".join(options), deaths))
    # Memory did run out, inside the engine and before it.
    assert raised["MemoryError (native allocation)"] and raised["MemoryError (refused up front)"]
