import itertools
import random
import re

import pytest

from arrion.alg.ca.divez import fast_pool_mngr as fm
from arrion.alg.ca.divez import fast_pool_mngr_naive as fn
from support import native_uncovered as fast_uncovered

NO_MORE = "c [FastPoolManager] No more unseen tuples\n"


def naive_uncovered(obj, domains, strength):
    """Pool tuples of the naive manager, read with get_best_pv: with the
    first t-1 pairs fixed, a pair is counted only by the tuple it completes."""
    found = set()
    for params in itertools.combinations(range(len(domains)), strength):
        *fixed, p = params
        for vals in itertools.product(*(range(domains[q]) for q in fixed)):
            partial = list(zip(fixed, vals))
            counts = dict(obj.get_best_pv(partial, [(p, v) for v in range(domains[p])]))
            for v in range(domains[p]):
                if counts.get((p, v)):
                    found.add(tuple(partial) + ((p, v),))
    return found


@pytest.fixture
def pool222():
    obj = fn.newFastPoolManagerNaive([2, 2, 2], 2, -1)
    obj.fill_pool()
    return obj


def test_new_object_is_empty():
    obj = fn.newFastPoolManagerNaive([2, 2, 2], 2)
    assert type(obj).__name__ == "FastPoolManagerNaive"
    assert obj.more_tuples_to_cover() is True
    assert obj.get_best_pv([(0, 0)], [(1, 0)]) == []
    assert obj.greatest_domain_param_tupl() == []
    with pytest.raises(Exception) as info:
        obj.first_valid_tuple([1, 0], [])
    assert type(info.value).__name__ == "KeyError"
    assert str(info.value) == "Unexpected error encountered: key not found: {0, 1}"
    assert obj.add_test_case([0, 0, 0]) == 0
    assert obj.testSuiteSize() == 1


def test_fill_and_cover(capsys):
    obj = fn.newFastPoolManagerNaive([2, 2, 2], 2, -1)
    obj.fill_pool()
    assert capsys.readouterr().out == NO_MORE
    obj.fill_pool()
    assert capsys.readouterr().out == ""
    assert len(naive_uncovered(obj, [2, 2, 2], 2)) == 12
    assert obj.add_test_case([0, 0, 0]) == 3
    assert obj.add_test_case([0, 0, 0]) == 0
    assert obj.add_test_case([1, -1, 1]) == 1  # only {0, 2} is assigned
    assert obj.testSuite() == [[0, 0, 0], [0, 0, 0], [1, -1, 1]]
    assert obj.numForbidden() == 0


def test_get_best_pv_counts_completions(pool222):
    result = pool222.get_best_pv([(0, 0)], [(0, 0)])
    assert sorted(result) == [((1, 0), 1), ((1, 1), 1), ((2, 0), 1), ((2, 1), 1)]
    assert pool222.get_best_pv([(0, 0)], []) == []
    pool222.add_test_case([0, 1, -1])
    assert sorted(pool222.get_best_pv([(0, 0)], [(1, 1), (1, 0)])) == [((1, 0), 1)]


@pytest.mark.parametrize("limit, loads", [(-1, True), (1, True), (0, False), (-2, False)])
def test_pool_bound_only_gates_the_single_pass(limit, loads, capsys):
    obj = fn.newFastPoolManagerNaive([2, 3, 2], 2, limit)
    obj.fill_pool()
    assert capsys.readouterr().out == (NO_MORE if loads else "")
    assert len(naive_uncovered(obj, [2, 3, 2], 2)) == (16 if loads else 0)
    assert obj.more_tuples_to_cover() is True


def test_emptied_set_leaves_the_table(pool222):
    for x, y in itertools.product(range(2), range(2)):
        pool222.add_test_case([x, y, -1])
    assert pool222.greatest_domain_param_tupl() in ([0, 2], [1, 2])
    assert pool222.greatest_domain_param_tupl([0, 1]) == []
    with pytest.raises(Exception, match=re.escape("key not found: {0, 1}")):
        pool222.first_valid_tuple([0, 1], [])


def test_choice_queries(pool222):
    pool222.add_test_case([0, 0, -1])
    assert pool222.greatest_domain_param_tupl([2, 0]) == [0, 2]
    assert pool222.greatest_domain_param_tupl([0, 1, 2]) == [0, 2]  # first of the ties
    assert pool222.greatest_domain_param_tupl([0]) == []
    assert pool222.greatest_domain_param_tupl([1, 1]) == []
    assert pool222.first_valid_tuple([1, 0], [(0, 0), (1, 1)]) == [(0, 1), (1, 0)]
    assert pool222.first_valid_tuple([0, 1], [(0, 1), (1, 1)]) == []


def test_forbidden_cores(pool222):
    pool222.add_forbidden_tuples_from_core([0, 1, 2], [0, 0, 0])  # longer than t
    assert pool222.numForbidden() == 0
    pool222.add_forbidden_tuples_from_core([0, 1], [1, 1])
    assert pool222.numForbidden() == 1
    pool222.add_forbidden_tuples_from_core([0, 1], [1, 1])
    assert pool222.numForbidden() == 1
    pool222.add_forbidden_tuples_from_core([2], [0])
    assert pool222.numForbidden() == 5
    assert all((2, 0) not in t for t in naive_uncovered(pool222, [2, 2, 2], 2))
    pool222.add_forbidden_tuples_from_core([2], [1])
    pool222.add_forbidden_tuples_from_core([0], [0])
    assert pool222.add_test_case([1, 0, -1]) == 1
    assert pool222.numForbidden() == 11
    assert pool222.more_tuples_to_cover() is False


@pytest.mark.parametrize("call, fragment", [
    (lambda o: o.add_test_case([0, 0]), ""),
    (lambda o: o.add_test_case([0, 2, 0]), ""),
    (lambda o: o.add_forbidden_tuples_from_core([], []), "core"),
    (lambda o: o.add_forbidden_tuples_from_core([0, 1], [0]), "core"),
    (lambda o: o.add_forbidden_tuples_from_core([3], [0]), "parameter 3 out of range"),
    (lambda o: o.get_best_pv([], [(0, 5)]), "value 5 out of range"),
    (lambda o: fn.newFastPoolManagerNaive([2, 2], 0), "strength 0"),
])
def test_bad_calls_fail_and_change_nothing(pool222, call, fragment):
    with pytest.raises(Exception) as info:
        call(pool222)
    assert type(info.value).__name__ == "ValueError"
    assert str(info.value).startswith("Unexpected error encountered: ")
    assert fragment in str(info.value)
    assert pool222.testSuiteSize() == 0
    assert len(naive_uncovered(pool222, [2, 2, 2], 2)) == 12


@pytest.mark.parametrize("seed, domains, strength", [
    (1, [2, 3, 2, 4], 2),
    (2, [3, 2, 2, 3, 2], 3),
    (3, [2, 2, 3, 2, 2], 2),
])
def test_both_managers_leave_the_same_tuples(seed, domains, strength):
    rng = random.Random(seed)
    fast = fm.newFastPoolManager(domains, strength)
    naive = fn.newFastPoolManagerNaive(domains, strength)
    fm.fill_pool(fast)
    naive.fill_pool()
    expected = {tuple(zip(ps, vs))
                for ps in itertools.combinations(range(len(domains)), strength)
                for vs in itertools.product(*(range(domains[p]) for p in ps))}
    forbidden = 0
    for step in range(12):
        test = [rng.randrange(d) if rng.random() < 0.8 else -1 for d in domains]
        removed = fm.add_test_case(fast, test)
        assert naive.add_test_case(test) == removed
        assigned = [(p, v) for p, v in enumerate(test) if v != -1]
        covered = expected & set(itertools.combinations(assigned, strength))
        assert removed == len(covered)
        expected -= covered
        if step % 4 == 3:
            # A random core of one to t pairs, parameters ascending.
            params = sorted(rng.sample(range(len(domains)), rng.randint(1, strength)))
            vals = [rng.randrange(domains[p]) for p in params]
            fm.add_forbidden_tuples_from_core(fast, params, vals)
            naive.add_forbidden_tuples_from_core(params, vals)
            gone = {t for t in expected if set(zip(params, vals)) <= set(t)}
            forbidden += len(gone)
            expected -= gone
        assert fast_uncovered(fast, domains, strength) == expected
        assert naive_uncovered(naive, domains, strength) == expected
    assert fm.numForbidden(fast) == naive.numForbidden() == forbidden
    assert fm.testSuite(fast) == naive.testSuite()


@pytest.mark.parametrize("replacement", [5, int, None])
def test_rebound_names_do_not_change_what_the_module_builds(monkeypatch, replacement):
    made_by = fn.FastPoolManagerNaive
    monkeypatch.setattr(fn, "FastPoolManagerNaive", replacement)
    monkeypatch.setattr(fn, "NativeError", replacement)
    obj = fn.newFastPoolManagerNaive([2, 3], 2)
    assert type(obj) is made_by and obj.testSuiteSize() == 0
    with pytest.raises(RuntimeError, match="3 values for 2 parameters"):
        obj.add_test_case([0, 0, 0])
