"""The black-box runner under the real runsolver and the real unbuffer."""
import sys
import textwrap
import time

import pytest

from clausio.blackbox import SystemBlackBox
from clausio.running import ParsingInfo
from outside import real_program

MAXSAT = ParsingInfo.from_template(output_format="maxsat", model_format="binary")

PROGRAMS = {
    "exit7": """
        print("hello", flush=True)
        sys.stderr.write("trouble\\n")
        sys.exit(7)
        """,
    # Prints its best answer when asked to stop.
    "answers_on_term": """
        import signal, time
        def stop(sig, frame):
            print("o 2"); print("v 10", flush=True); sys.exit(0)
        signal.signal(signal.SIGTERM, stop)
        print("c started", flush=True)
        time.sleep(60)
        """,
    "ignores_term": """
        import signal, time
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        print("o 3"); print("v 1", flush=True)
        time.sleep(60)
        """,
    "busy": """
        print("o 9"); print("v 1", flush=True)
        while True:
            pass
        """,
    # Goes past 300 MiB of address space and keeps it for a while, below
    # the 50 MiB of slack that runsolver gives before its hard limit, so
    # that runsolver's sampling sees it.
    "greedy": """
        import time
        blocks = []
        print("c started", flush=True)
        for _ in range(29):
            blocks.append(bytearray(10 * 1024 * 1024))
        print("c allocated", flush=True)
        time.sleep(60)
        """,
}

# name: (limits, program, time-out, cost, status). A wall-clock limit of
# 2 s leaves a program under unbuffer, which takes 0.3 s to start here,
# room to set its handlers on a busy machine.
CASES = {
    "status": ({}, "exit7", False, None, 7),
    "wall_clock": ({"max_clock_time": 2}, "answers_on_term", True, 2, 0),
    "ignores_term": ({"max_clock_time": 2}, "ignores_term", True, 3, -9),
    "cpu": ({"max_cpu_time": 1}, "busy", True, 9, None),
}


@pytest.fixture(params=["runsolver", "unbuffer", "runsolver+unbuffer"])
def wrapping(request):
    """Runner settings that put the real tools around the program."""
    settings = {}
    if "runsolver" in request.param:
        settings["runsolver"] = real_program("runsolver")
    if "unbuffer" in request.param:
        real_program("unbuffer")
        settings["unbuffer"] = True
    return settings


def program(tmp_path, name):
    path = tmp_path / (name + ".py")
    path.write_text("import sys\n" + textwrap.dedent(PROGRAMS[name]))
    return [sys.executable, str(path), SystemBlackBox.Instance]


@pytest.mark.parametrize("case", sorted(CASES))
def test_status_limits_and_output(tmp_path, wrapping, case):
    limits, name, timed_out, cost, status = CASES[case]
    bb = SystemBlackBox(program(tmp_path, name), parsing_info=MAXSAT,
                        **limits, **wrapping)
    started = time.monotonic()
    bb.run("inst")
    elapsed = time.monotonic() - started
    assert (bb.timed_out, bb.memory_out, bb.cost) == (timed_out, False, cost)
    limit = limits.get("max_clock_time", limits.get("max_cpu_time", 0))
    # The limit, runsolver's or the runner's 2 s between TERM and KILL,
    # and room for a slow, busy machine: a bound against a hang.
    assert elapsed < limit + 30
    if status is not None:
        assert bb.returncode == status
    elif "runsolver" in wrapping:
        assert bb.returncode == -15  # runsolver's SIGTERM at the CPU limit
    if name == "exit7":
        # unbuffer passes the program's error output on as its terminal's.
        both = bb.stdout + bb.stderr
        assert "hello" in bb.stdout and "trouble" in both


def test_memory_limit(tmp_path, wrapping):
    bb = SystemBlackBox(program(tmp_path, "greedy"), memory_limit=300, **wrapping)
    started = time.monotonic()
    bb.run("inst")
    # Well before the program's own sleep of 60 s would end.
    assert time.monotonic() - started < 30
    assert "c started" in bb.stdout and not bb.timed_out
    if "runsolver" in wrapping:
        # runsolver stops the program and says why.
        assert bb.memory_out and bb.returncode == -15
    else:
        # Alone, the allocation just fails inside the program.
        assert "c allocated" not in bb.stdout
        assert bb.returncode == 1 and not bb.memory_out
