"""Ctrl-C ends a command at any moment with the package's line and the
signal's status, and leaves no temporary file, also after the suite file
has been written (the write steps put back the handlers they found)."""
import os
import signal
import subprocess
import time

import pytest

from support import child_env

INTERRUPTED_LINE = "SIGINT: Interrupted by Ctrl-C."


def model_file(folder, n_params, constraints):
    path = folder / "model.acts"
    lines = ["[Parameter]"]
    lines += ["P%d (enum) : 0, 1, 2, 3" % p for p in range(n_params)]
    lines += ["[Constraint]"] + list(constraints)
    path.write_text("\n".join(lines) + "\n")
    return path


# Each run lasts a second or more in the step where it is interrupted
# (IPOG validates about 270,000 tuples; DIVEZ-its checks tests with its
# SAT solver while it builds them).
COMMANDS = {
    "IPOG": (["IPOG", "-t", "5"], 12,
             ["P0 != 0 || P1 != 0", "P2 != 1 || P3 != 2"]),
    "DIVEZ-its": (["DIVEZ-its", "-t", "4"], 10,
                  ["P%d != 0" % p for p in range(6)]),
}

# The line after which the signal is sent: one printed while the suite is
# built, the size line printed once the file is complete, the line that
# announces validation.
MOMENTS = {
    ("IPOG", "generation"): "c ***** Extending parameter '8'",
    ("DIVEZ-its", "generation"): "o T:2;",
    ("IPOG", "written"): "Test suite size:",
    ("DIVEZ-its", "written"): "Test suite size:",
    ("IPOG", "validation"): "Validating MCAC...",
    ("DIVEZ-its", "validation"): "Validating real test suite",
}


@pytest.mark.parametrize("command, moment", sorted(MOMENTS))
def test_ctrl_c_ends_the_run_at_once(tmp_path, command, moment):
    options, n_params, constraints = COMMANDS[command]
    model = model_file(tmp_path, n_params, constraints)
    out_folder = tmp_path / "out"
    out_folder.mkdir()
    out = out_folder / "suite.csv"
    env = child_env()
    # Lines reach the test as they are printed, flushed or not.
    env["PYTHONUNBUFFERED"] = "1"
    child = subprocess.Popen(
        ["arrion"] + options + [str(model), "--out-file", str(out)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True)
    try:
        for line in child.stdout:
            if line.startswith(MOMENTS[command, moment]):
                break
        else:
            pytest.fail("the run ended before the moment: "
                        + child.stderr.read())
        # As a terminal does: the whole process group.
        os.killpg(child.pid, signal.SIGINT)
        sent = time.monotonic()
        stdout, stderr = child.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    assert child.returncode == -signal.SIGINT, stdout + stderr
    assert stderr.splitlines() == [INTERRUPTED_LINE]
    assert "VALIDATION" not in stdout
    assert elapsed < 1.0
    written = [] if moment == "generation" else ["suite.csv"]
    assert sorted(p.name for p in out_folder.iterdir()) == written
