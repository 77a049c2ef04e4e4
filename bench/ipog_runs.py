"""Runs of the IPOG command from any source tree, one process per run, for
side-by-side comparisons of suites and times.

A run executes the command as a user would (model file in, CSV suite out,
validation skipped) with the tree's `src` first on the import path; the
clock covers reading the model, building and writing the suite, not the
interpreter's start-up and imports.
"""
import collections
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from benchmark_models import DEFAULT_DIR as DEFAULT_MODELS

ROOT = Path(__file__).resolve().parent.parent

# status: "ok", "timeout" or "error"; suite and log are bytes (None unless
# ok); seconds is the limit for a timeout.
Run = collections.namedtuple("Run", "status seconds suite log")

_TIMED_MAIN = """
import sys, time
from arrion.cli.__main__ import main
sys.argv = ["arrion"] + sys.argv[1:]
start = time.perf_counter()
main()
sys.stderr.write("\\nipog-runs-seconds %.6f\\n" % (time.perf_counter() - start))
"""


def run_ipog(tree, model, strength, ties=False, seed=1, limit=None):
    """Run the IPOG command of `tree` on the model file `model`."""
    with tempfile.TemporaryDirectory() as tmp:
        out_file = Path(tmp) / "suite.csv"
        cmd = [sys.executable, "-c", _TIMED_MAIN, "IPOG", str(model),
               "-t", str(strength), "--seed", str(seed),
               "--skip-validation", "--out-file", str(out_file)]
        if ties:
            cmd += ["-bpt", "-bvt"]
        env = dict(os.environ, PYTHONPATH=str(Path(tree) / "src"))
        try:
            proc = subprocess.run(cmd, env=env, capture_output=True,
                                  timeout=limit)
        except subprocess.TimeoutExpired:
            return Run("timeout", limit, None, None)
        if proc.returncode != 0:
            return Run("error", None, None,
                       proc.stderr.decode(errors="replace")[-2000:])
        seconds = float(proc.stderr.split()[-1])
        return Run("ok", seconds, out_file.read_bytes(), proc.stdout)


def write_uniform_model(folder, n_params, n_values):
    """ACTS file of `n_params` parameters of `n_values` values each, no
    constraints; returns its path."""
    path = Path(folder) / ("%d^%d.acts" % (n_values, n_params))
    values = ", ".join(str(v) for v in range(n_values))
    lines = ["[System]", "Name: uniform", "", "[Parameter]"]
    lines += ["P%d (enum) : %s" % (i, values) for i in range(n_params)]
    path.write_text("\n".join(lines) + "\n")
    return path


def seconds_text(run):
    if run.status == "timeout":
        return "> %.0f" % run.seconds
    if run.status == "error":
        return "error"
    return "%.2f" % run.seconds
