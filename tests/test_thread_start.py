"""Timer threads that fail to start: a bounded wait, then one line.

The fault is the one a full address space causes: the new thread raises
MemoryError before it says that it runs, and the interpreter's own
`Thread.start` would wait for it for ever.
"""
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from clausio.thread_start import ThreadNotStarted, Timer
from support import child_env, suite_rows

CLI_FIXTURES = Path(__file__).parent / "fixtures" / "cli"
SMALL_ACTS = CLI_FIXTURES / "small.acts"
PLANTED_CNF = Path(__file__).parent / "fixtures" / "gen" / "planted_3sat_60.cnf"

NO_MEMORY_FOR_THREADS = """\
import threading


def _no_memory(self):
    raise MemoryError


threading.Thread._bootstrap = _no_memory
"""

OUT_OF_MEMORY_LINE = ("Out of memory while running the command: a timer "
                      "thread could not be started")


def test_timer_that_starts_fires():
    fired = threading.Event()
    timer = Timer(0.01, fired.set)
    timer.start()
    assert fired.wait(30)
    timer.join()


def test_timer_that_starts_too_late_is_cancelled(monkeypatch):
    """Its start gives up after the bound; when the thread runs after all,
    the action does not run."""
    bootstrap = threading.Thread._bootstrap
    late, ran = threading.Event(), threading.Event()

    def slow_bootstrap(thread):
        late.wait(30)
        bootstrap(thread)
        ran.set()

    monkeypatch.setattr(threading.Thread, "_bootstrap", slow_bootstrap)
    fired = []
    timer = Timer(0, fired.append, [True], start_seconds=0.2)
    with pytest.raises(ThreadNotStarted) as raised:
        timer.start()
    # The interpreter's words, which the command's entry turns into a line.
    assert str(raised.value) == "can't start new thread"
    late.set()
    assert ran.wait(30)
    assert fired == []


@pytest.mark.parametrize("command", [
    ["VAZOV", SMALL_ACTS, "--ub", "11", "--timeout", "60"],
    ["zedado-ruze", SMALL_ACTS, "--ub", "11", "--timeout", "60"],
    ["vuruzi-rev", SMALL_ACTS],
    ["DIVEZ-its", SMALL_ACTS, "--time-limit", "600"],
    ["ZOR-E", PLANTED_CNF, "--min-confl", "0", "--n-params", "6"],
], ids=lambda command: command[0])
def test_command_whose_timer_cannot_start_ends_in_one_line(tmp_path,
                                                           command):
    fault = tmp_path / "fault"
    fault.mkdir()
    (fault / "sitecustomize.py").write_text(NO_MEMORY_FOR_THREADS)
    env = child_env()
    env["PYTHONPATH"] = str(fault) + ":" + env["PYTHONPATH"]
    out = tmp_path / "out.arrion"
    args = [str(a) for a in command]
    args += ["--out", str(out)] if command[0] == "ZOR-E" else []
    # A start that waits for ever shows as the timeout here.
    result = subprocess.run([sys.executable, "-m", "arrion.cli"] + args,
                            env=env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert lines[-1].startswith(OUT_OF_MEMORY_LINE), result.stderr
    assert [line for line in lines if line.startswith("Out of memory")] \
        == lines[-1:]
    assert suite_rows(result.stdout) == []
    assert not out.exists()
