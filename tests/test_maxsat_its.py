"""VurUZI-rev: one MaxSAT call per test, covered tuples blocked by
assumptions."""
import re

import pytest

import arrion.alg.ca.maxsat_its as maxsat_its
from arrion.val import validate_test_suite
from arrion.alg.ca import run_maxsat_its
from support import acts_model

TEST_LINE = re.compile(r"o T:(\d+);TCov:(\d+);AccCov:(\d+)$")
ZERO_LINE = "c Found test with 0 coverage. Exiting."
STATUS_LINES = ("s OPTIMUM FOUND", "s UNSATISFIABLE", "s UNKNOWN")


def own_lines(out):
    """The generator's lines, without the MaxSAT solver's own output."""
    return [line for line in out.splitlines()
            if line.startswith("c ") or TEST_LINE.match(line)]


def check_progress(lines, suite):
    """The "o T:" lines count tests and sum up the newly covered tuples."""
    total = 0
    counts = [tuple(map(int, TEST_LINE.match(line).groups()))
              for line in lines if TEST_LINE.match(line)]
    for number, (a, b, c) in enumerate(counts, 1):
        total += b
        assert (a, c) == (number, total) and b >= 1
    assert len(suite) == len(counts)
    return total


def test_single_possible_test(capsys):
    suite = run_maxsat_its(acts_model([1, 1, 1]), 2)
    out = capsys.readouterr().out
    assert own_lines(out) == ["c To be covered: 3 tuples",
                              "o T:1;TCov:3;AccCov:3"]
    assert out.splitlines()[1] in STATUS_LINES
    assert suite == [[0, 0, 0]]


# P0=1 forbids P1=1: one forbidden pair among 12.
CONSTRAINED = ([2, 2, 2], ["P0 != 1 || P1 != 1"])


@pytest.mark.parametrize("model_args, kwargs, encoded, zero_stop", [
    (([2, 2, 2],), {}, 12, False),
    (([2, 2, 2],), {"soft_param_tupls": True}, 12, False),
    (CONSTRAINED, {"filter_allowed": False}, 12, True),
    (CONSTRAINED, {"filter_allowed": True}, 11, False),
    (CONSTRAINED, {"filter_allowed": False, "soft_param_tupls": True},
     12, True),
    (([3, 2, 3, 2], ["P0 != 2 || P1 == 0", "P2 != 0 || P3 != 1"]),
     {"seed": 9, "timeout": 30, "intermediate_timeout": 0}, 37 - 2, False),
])
def test_runs_cover_every_allowed_tuple(capsys, model_args, kwargs, encoded,
                                        zero_stop):
    model = acts_model(*model_args)
    suite = run_maxsat_its(model, 2, **kwargs)
    out = capsys.readouterr().out
    lines = own_lines(out)
    assert lines[0] == "c To be covered: %d tuples" % encoded
    assert (lines[-1] == ZERO_LINE) == zero_stop
    assert lines.count(ZERO_LINE) == int(zero_stop)
    covered = check_progress(lines, suite)
    # Forbidden tuples, encoded or not, are never covered.
    assert covered == encoded - int(zero_stop)
    # One status line of the MaxSAT solver per call.
    calls = len(suite) + int(zero_stop)
    assert sum(line in STATUS_LINES for line in out.splitlines()) == calls
    validate_test_suite(model, suite, 2)


def test_strength_3_with_constraints(capsys):
    model = acts_model([2, 3, 2, 2, 2], ["P1 != 2 || P4 == 0"])
    suite = run_maxsat_its(model, 3, seed=4)
    check_progress(own_lines(capsys.readouterr().out), suite)
    validate_test_suite(model, suite, 3)


def test_nothing_to_cover_makes_no_call(capsys):
    suite = run_maxsat_its(acts_model([2, 2]), 3)
    assert capsys.readouterr().out == "c To be covered: 0 tuples\n"
    assert suite == []


REAL_SOLVER = maxsat_its.IncrementalLinearMaxSat


class NoModelAfter:
    """The real solver, except that calls from the second on find no model,
    as when a time limit stops a call before its first model."""

    def __init__(self, *args, **kwargs):
        self.inner = REAL_SOLVER(*args, **kwargs)
        self.calls = 0

    def solve(self, **kwargs):
        self.calls += 1
        return self.inner.solve(**kwargs) if self.calls == 1 else None

    def get_model(self):
        return self.inner.get_model()


def test_call_without_model_keeps_suite_built_so_far(capsys, monkeypatch):
    monkeypatch.setattr(maxsat_its, "IncrementalLinearMaxSat", NoModelAfter)
    suite = run_maxsat_its(acts_model([2, 2, 2]), 2)
    lines = own_lines(capsys.readouterr().out)
    assert lines[-1] == "c No test found. Exiting."
    assert ZERO_LINE not in lines
    assert check_progress(lines, suite) == 3 and len(suite) == 1
