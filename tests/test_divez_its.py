"""The DIVEZ-its driver: construction, checks, one test, run and time limit."""
import threading
import time
from pathlib import Path

import pytest

from arrion.sut import ArrionParser, ParamVal as PV
from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.val import validate_test_suite, TupleNotFoundError
from arrion.alg.ca.divez.divez_its import RAZOVude
from arrion.alg.ca.divez.pool_manager import FastPoolManager, PoolManager
from arrion.alg.ca.divez.test_case import TestCase as DivezTestCase
from support import acts_model


UNCONSTRAINED = ([3, 2, 2, 3, 2], ())
CONSTRAINED = ([3, 2, 3, 2, 3],
               ("P0 != 2 || P1 == 0",
                "P2 != 1 || P3 != 1",
                "P0 != 0 || P4 != 2 || P2 == 0"))


NOTICE = "c Time limit reached. Print current test suite and exit."


def quiet_run(driver, **kwargs):
    kwargs.setdefault("verbose", False)
    return driver.run(**kwargs)


def allowed(model, pairs):
    return SatForbiddenTuplChecker(model).is_allowed(
        frozenset(PV(p, v) for p, v in pairs))


def printed_tests(out):
    """Rows that a suite printer wrote (header excluded) per printed block."""
    return [line[len("c T: "):].split(",")
            for line in out.splitlines() if line.startswith("c T: ")][1:]


# --- construction --------------------------------------------------------

@pytest.mark.parametrize("pool_impl, heuristic, pool_cls, stored", [
    ("PY", "Exact", PoolManager, "exact"),
    ("Fast", "IPOG", FastPoolManager, "ipog"),
    ("py", "approx", PoolManager, "approx"),
])
def test_options_are_case_insensitive(pool_impl, heuristic, pool_cls, stored):
    driver = RAZOVude(acts_model([2, 2]), 2, pool_impl=pool_impl,
                      pv_heuristic=heuristic)
    assert driver.pool_impl == pool_impl.lower()
    assert driver.pv_heuristic == stored
    assert driver.PoolClss is pool_cls
    assert driver.pool_mngr is None


@pytest.mark.parametrize("kwargs, message", [
    ({"pool_impl": "Rust"},
     "Unknown pool implementation type: Rust. Valid values are 'py' or "
     "'fast'"),
    ({"pv_heuristic": "Greedy"},
     "Unknown pv_heuristic 'greedy'. Valid heuristics are 'exact', "
     "'approx' and 'ipog'"),
    # The pool implementation is checked first.
    ({"pool_impl": "C", "pv_heuristic": "x"},
     "Unknown pool implementation type: C. Valid values are 'py' or 'fast'"),
])
def test_rejected_options(kwargs, message):
    with pytest.raises(ValueError) as err:
        RAZOVude(acts_model([2, 2]), 2, **kwargs)
    assert str(err.value) == message


def test_literal_map_covers_both_signs_of_two_valued_parameters():
    model = acts_model([3, 2])
    driver = RAZOVude(model, 2)
    x = model.x
    assert driver._x2pv == {x(0, 0, 0): (0, 0), x(0, 0, 1): (0, 1),
                            x(0, 0, 2): (0, 2), 4: (1, 0), -4: (1, 1)}
    assert all(lit > 0 for lit in list(driver._x2pv)[:3])
    # Literals of no value (auxiliary or negated one-per-value) are dropped.
    assert driver.core2pvs([-4, 99, -1, 2]) == [(1, 1), (0, 1)]


# --- checks and unsat-core feedback ---------------------------------------

def started(model, strength=2, **kwargs):
    """A driver whose pool manager exists, as during a run."""
    driver = RAZOVude(model, strength, **kwargs)
    driver.pool_mngr = driver.PoolClss(model, strength=strength, seed=1,
                                       verbose=False)
    driver.pool_mngr.fill_pool()
    return driver


def test_full_check_of_an_allowed_partial_test_returns_a_whole_test():
    model = acts_model(*CONSTRAINED)
    driver = started(model)
    status, payload = driver.consistent([])
    assert status is True
    assert [pv.p for pv in payload] == list(range(model.n_params))
    # The assumptions are kept, and element p is parameter p.
    status, payload = driver.consistent([PV(3, 1), PV(0, 2)])
    assert status is True
    assert payload[0] == (0, 2) and payload[3] == (3, 1)
    assert payload[1] == (1, 0) and payload[2] != (2, 1)
    assert allowed(model, payload)


@pytest.mark.parametrize("use_maybe", [False, True])
def test_forbidden_pairs_leave_the_pool(use_maybe):
    model = acts_model(*CONSTRAINED)
    driver = started(model)
    pool = driver.pool_mngr
    forbidden = frozenset({PV(0, 2), PV(1, 1)})
    assert forbidden in pool.pv_tupls_dict[PV(0, 2)]
    status, core = driver.consistent([PV(0, 2), PV(1, 1)], use_maybe)
    # A two-valued parameter at value 1 comes back from its negative literal.
    assert (status, core) == (False, frozenset({(0, 2), (1, 1)}))
    assert forbidden not in pool.pv_tupls_dict[PV(0, 2)]
    assert pool.num_forbidden == 1


def test_budgeted_check_without_conflict_has_no_payload():
    driver = started(acts_model(*CONSTRAINED))
    assert driver.consistent([PV(0, 1), PV(4, 0)], use_maybe=True) \
        == (True, [])


@pytest.mark.parametrize("constraints, fix_order, removed", [
    (("P0 != 0 || P2 != 1",), [(0, 0), (1, 0), (2, 1), (3, 1)], [(2, 1)]),
    # Of the clashing pair, the one fixed later goes.
    (("P0 != 0 || P2 != 1",), [(2, 1), (1, 0), (0, 0), (3, 1)], [(0, 0)]),
    # One parameter per failed pass, in removal order.
    (("P0 != 0 || P1 != 0", "P0 != 0 || P2 != 1"),
     [(0, 0), (1, 0), (2, 1), (3, 1)], [(1, 0), (2, 1)]),
])
def test_amendment_removes_the_latest_conflicting_parameter_first(
        constraints, fix_order, removed):
    model = acts_model([2, 2, 2, 2], constraints)
    driver = started(model)
    test = DivezTestCase(model)
    for p, v in fix_order:
        test.fix_param(p, v)
    conflicts = driver.amend_test_case(test, complete_test=False)
    assert conflicts == removed
    assert all(isinstance(pv, PV) for pv in conflicts)
    assert sorted(test.pv_set) == sorted(set(fix_order) - set(removed))
    assert driver.consistent(test.iterate())[0] is True


def test_amendment_completes_from_the_model_only_when_asked():
    model = acts_model(*CONSTRAINED)
    driver = started(model)
    test = DivezTestCase(model)
    test.fix_param(0, 2)
    assert driver.amend_test_case(test, use_maybe=True) == []
    assert test.get_unfixed_params() == [1, 2, 3, 4]
    assert driver.amend_test_case(test) == []
    assert test.get_unfixed_params() == []
    assert test.test_case[0] == 2 and test.test_case[1] == 0
    assert allowed(model, enumerate(test.test_case))


def test_constraints_without_any_allowed_test_are_reported():
    model = acts_model([2, 2], ("P0 == 0", "P0 == 1"))
    driver = RAZOVude(model, 2)
    with pytest.raises(ValueError, match="admit no test"):
        quiet_run(driver)


# --- one test ----------------------------------------------------------

def test_can_cover_on_an_empty_suite_asks_no_solver():
    driver = started(acts_model([2, 2, 2]))

    def no_solve(*args):
        raise AssertionError("solver called")
    driver.solver = type("NoSolver", (), {"solve": no_solve})()
    assert driver.can_cover(frozenset({PV(0, 0), PV(1, 0)})) is False


def test_seed_that_fits_an_existing_test_costs_no_new_test():
    model = acts_model([2, 2, 2])
    driver = started(model)
    pool = driver.pool_mngr
    first = DivezTestCase(model)
    first.fix_tuple({PV(0, 0), PV(1, 0)})
    pool.add_test_case(first)
    seed = frozenset({PV(0, 0), PV(2, 1)})
    assert driver.can_cover(seed) is True
    assert pool.test_suite == [(0, 0, 1)]
    assert seed not in pool.pv_tupls_dict[PV(2, 1)]


def test_test_is_built_from_the_first_seed_and_stays_consistent():
    model = acts_model(*CONSTRAINED)
    driver = started(model)
    seed = driver.pool_mngr.pict_heuristic()[1]
    test = driver.bot_algorithm()
    assert seed <= set(test.pv_set)
    assert driver.consistent(test.iterate())[0] is True


@pytest.mark.parametrize("pool_impl", ["py", "fast"])
def test_exhausted_pool_gives_an_empty_test(pool_impl):
    model = acts_model([2, 2])
    driver = RAZOVude(model, 2, pool_impl=pool_impl)
    quiet_run(driver)
    assert len(driver.bot_algorithm()) == 0


# --- whole runs ----------------------------------------------------------

@pytest.mark.parametrize("model_args", [UNCONSTRAINED, CONSTRAINED],
                         ids=["unconstrained", "constrained"])
@pytest.mark.parametrize("strength", [2, 3])
@pytest.mark.parametrize("pool_impl", ["py", "fast"])
def test_every_suite_validates(model_args, strength, pool_impl):
    model = acts_model(*model_args)
    suite = quiet_run(RAZOVude(model, strength, pool_impl=pool_impl))
    assert all(-1 not in test for test in suite)
    assert validate_test_suite(model, list(suite), strength)


@pytest.mark.parametrize("kwargs, run_kwargs", [
    ({"pv_heuristic": "approx", "seed": 7}, {}),
    ({"pv_heuristic": "ipog"}, {}),
    # A bounded native pool whose tuples all get placed into earlier tests
    # must still load the rest of the tuple space.
    ({"pool_impl": "fast", "pv_heuristic": "ipog"}, {"max_pool_size": 3}),
    ({"pool_impl": "fast"}, {"max_pool_size": 1}),
    ({}, {"max_pool_size": 2}),
    # Refinement on: a tiny window threshold re-solves again and again.
    ({}, {"maxsat_timeout": 10, "maxsat_lits_threshold": 40,
          "refine_min_free_tests": 1}),
])
def test_suites_validate_with_other_heuristics_pools_and_refinement(
        kwargs, run_kwargs):
    model = acts_model(*CONSTRAINED)
    suite = quiet_run(RAZOVude(model, 2, **kwargs), **run_kwargs)
    assert validate_test_suite(model, list(suite), 2)


def test_model_with_auxiliary_variables():
    model = ArrionParser().parse_file(
        str(Path(__file__).parent / "fixtures" / "sut" / "aux_var.arrion"))
    suite = quiet_run(RAZOVude(model, 2))
    assert validate_test_suite(model, list(suite), 2)


def test_runs_are_reproducible_by_seed():
    model = acts_model(*CONSTRAINED)
    first = quiet_run(RAZOVude(model, 3, seed=5))
    assert quiet_run(RAZOVude(model, 3, seed=5)) == first


def test_without_completion_unset_values_stay_minus_one():
    model = acts_model([2, 2, 2, 2, 2])
    driver = RAZOVude(model, 2)
    raw = quiet_run(driver, complete_tests=False)
    assert raw == driver.pool_mngr.test_suite
    assert any(-1 in test for test in raw)
    completed = quiet_run(RAZOVude(model, 2))
    assert all(-1 not in test for test in completed)
    # Completion fills only the unset values.
    for open_test, full_test in zip(raw, completed):
        assert all(v == -1 or v == w for v, w in zip(open_test, full_test))


def test_warm_start_tests_are_kept_out_of_the_result():
    model = acts_model(*CONSTRAINED)
    full = quiet_run(RAZOVude(model, 2))
    warm = [list(test) for test in full[:4]]
    driver = RAZOVude(model, 2, ws_test_suite=warm)
    suite = quiet_run(driver)
    assert driver.pool_mngr._test_suite.test_suite()[:4] == \
        [tuple(t) for t in warm]
    assert validate_test_suite(model, warm + list(suite), 2)
    with pytest.raises(TupleNotFoundError):
        validate_test_suite(model, list(suite), 2)


def test_progress_lines(capsys):
    model = acts_model([2, 2, 2])
    driver = RAZOVude(model, 2)
    suite = driver.run()
    lines = [line for line in capsys.readouterr().out.splitlines()
             if not line.startswith("c Memory consumption (MB): ")]
    assert lines[0] == "c Finish TuplsMngr initialization"
    assert "c [PoolManager] No more unseen tuples" in lines
    progress = [line for line in lines
                if line.startswith(("o ", "c Num forbidden:"))]
    acc = 0
    for i in range(len(suite)):
        cov_line, forbidden_line = progress[2 * i:2 * i + 2]
        prefix = "o T:" + str(i + 1) + ";TCov:"
        assert cov_line.startswith(prefix)
        tcov, acc_part = cov_line[len(prefix):].split(";AccCov:")
        acc += int(tcov)
        assert int(acc_part) == acc
        assert forbidden_line == "c Num forbidden: 0"
    assert acc == 12
    assert len(progress) == 2 * len(suite)


def test_refinement_that_saves_tests(capsys):
    model = acts_model([3, 3, 3, 3, 3, 2, 2])
    suite = RAZOVude(model, 2).run(maxsat_timeout=10,
                                   maxsat_lits_threshold=400,
                                   refine_min_free_tests=2)
    lines = capsys.readouterr().out.splitlines()
    assert any(line.startswith("c [REFINE] Improved UB") for line in lines)
    assert validate_test_suite(model, list(suite), 2)
    coverage = [line for line in lines if line.startswith("o T:")]
    # The final refinement's line counts the tests that are left, and its
    # AccCov adds its own TCov to that of the last test's line.
    last_acc = int(coverage[-2].split(";AccCov:")[1])
    size, rest = coverage[-1][len("o T:"):].split(";TCov:")
    tcov, acc = rest.split(";AccCov:")
    assert int(size) == len(suite)
    assert int(acc) == last_acc + int(tcov) == 154



def test_refinement_frees_each_search_solver(monkeypatch):
    # The run freezes the collector's generations after each fill, so a
    # solver that only the cyclic collector could free would stay alive.
    import gc
    import weakref
    import arrion.alg.ca.divez.pool_manager as pool_manager

    solvers = []

    class TrackedSolver(pool_manager.Glucose41):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            solvers.append(weakref.ref(self))

    monkeypatch.setattr(pool_manager, "Glucose41", TrackedSolver)
    model = acts_model([3, 3, 3, 3, 3, 2, 2])
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        quiet_run(RAZOVude(model, 2), maxsat_timeout=10,
                  intermediate_maxsat_timeout=10,
                  maxsat_lits_threshold=400, refine_min_free_tests=2)
        assert solvers
        assert [ref for ref in solvers if ref() is not None] == []
    finally:
        if was_enabled:
            gc.enable()

def test_quiet_run_prints_nothing(capsys):
    quiet_run(RAZOVude(acts_model(*CONSTRAINED), 2))
    assert capsys.readouterr().out == ""


def test_nothing_to_cover_still_refines_once(capsys):
    model = acts_model([2, 2, 2])
    full = quiet_run(RAZOVude(model, 2))
    driver = RAZOVude(model, 2, ws_test_suite=[list(t) for t in full])
    assert driver.run(maxsat_timeout=5) == []
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line.startswith("o ")] == \
        ["o T:0;TCov:0;AccCov:0"]
    assert lines[-1] == "c Num forbidden: 0"


def test_fast_pool_rejects_ranges_before_printing(capsys):
    driver = RAZOVude(acts_model([2, 2]), 2, pool_impl="fast",
                      start_tupl=frozenset({(0, 0), (1, 0)}))
    with pytest.raises(NotImplementedError,
                       match="Start tupl and end tupl not implemented yet"):
        driver.run(time_limit=0)
    assert capsys.readouterr().out == ""


# --- time limit ----------------------------------------------------------

class SlowDriver(RAZOVude):
    """Takes `delay` seconds per test, so a time limit expires mid-run."""

    delay = 0.0

    def bot_algorithm(self):
        time.sleep(self.delay)
        return super().bot_algorithm()


def time_limited(model, delay, time_limit, capsys):
    driver = SlowDriver(model, 2)
    driver.delay = delay
    suite = quiet_run(driver, time_limit=time_limit, complete_tests=False)
    return driver, suite, capsys.readouterr().out


def test_time_limit_zero_prints_an_empty_suite_and_the_run_goes_on(capsys):
    model = acts_model(*CONSTRAINED)
    driver, suite, out = time_limited(model, 0.2, 0, capsys)
    assert out.splitlines() == [NOTICE, "c T: P0,P1,P2,P3,P4"]
    assert suite == quiet_run(RAZOVude(model, 2), complete_tests=False)


def test_time_limit_prints_the_suite_built_so_far_once(capsys):
    model = acts_model(*CONSTRAINED)
    driver, suite, out = time_limited(model, 0.1, 1, capsys)
    lines = out.splitlines()
    assert lines[0] == NOTICE
    assert lines[1] == "c T: P0,P1,P2,P3,P4"
    assert all(line.startswith("c T: ") for line in lines[2:])
    printed = printed_tests(out)
    assert 0 < len(printed) < len(suite)
    # Each printed test was whole; later placements only fill its "*"s.
    for row, test in zip(printed, suite):
        assert all(cell == "*" or int(cell) == v for cell, v in zip(row, test))
    assert suite == quiet_run(RAZOVude(model, 2), complete_tests=False)


def test_time_limit_print_waits_for_a_suite_change_under_way(capsys):
    model = acts_model([2, 2, 2])
    driver = started(model)
    test = DivezTestCase(model)
    test.fix_tuple({PV(0, 0), PV(1, 0), PV(2, 0)})
    with driver._suite_lock:  # as the driver holds it while adding a test
        printer = threading.Thread(target=driver.print_test_suite_and_exit)
        printer.start()
        printer.join(0.2)
        assert printer.is_alive()
        driver.pool_mngr.add_test_case(test)
    printer.join()
    assert capsys.readouterr().out.splitlines() == [
        NOTICE, "c T: P0,P1,P2", "c T: 0,0,0"]


def test_time_limit_block_is_one_write(monkeypatch):
    # Pool lines printed outside the driver's lock (the native fill's
    # end-of-tuples line) must not be able to land inside the block.
    model = acts_model([2, 2, 2])
    driver = started(model)
    test = DivezTestCase(model)
    test.fix_tuple({PV(0, 1), PV(1, 0), PV(2, 1)})
    driver.pool_mngr.add_test_case(test)

    class Recorder:
        def __init__(self):
            self.writes = []

        def write(self, text):
            self.writes.append(text)

        def flush(self):
            pass
    out = Recorder()
    monkeypatch.setattr("sys.stdout", out)
    driver.print_test_suite_and_exit()
    assert [w for w in out.writes if w] == [
        NOTICE + "\nc T: P0,P1,P2\nc T: 1,0,1\n"]


def test_time_limit_is_cancelled_when_the_run_ends_first(capsys):
    driver, suite, out = time_limited(acts_model([2, 2]), 0, 3, capsys)
    assert out == "" and suite


def test_failed_run_does_not_leave_the_timer_armed():
    model = acts_model([2, 2, 2])

    class Broken(RAZOVude):
        def bot_algorithm(self):
            raise RuntimeError("boom")
    with pytest.raises(RuntimeError, match="boom"):
        quiet_run(Broken(model, 2), time_limit=30)
    # Otherwise the process could not end before the limit expired.
    assert not [thread for thread in threading.enumerate()
                if isinstance(thread, threading.Timer)]
