"""The native module fast_pool_mngr, called directly."""
import itertools
import math
import random

import pytest

from arrion.alg.ca.divez import fast_pool_mngr as fm
from support import native_uncovered as uncovered_map, value_tuples

NO_MORE = "c [FastPoolManager] No more unseen tuples\n"


def all_tuples(domains, strength):
    return set(value_tuples(domains, strength))


def test_unbounded_fill_loads_everything_once(capsys):
    h = fm.newFastPoolManager([2, 3, 2], 2)
    assert fm.more_tuples_to_cover(h) is True
    assert fm.fill_pool(h) is None
    assert capsys.readouterr().out == NO_MORE
    fm.fill_pool(h)
    assert capsys.readouterr().out == ""
    assert uncovered_map(h, [2, 3, 2], 2) == all_tuples([2, 3, 2], 2)


def test_progress_line_keeps_its_place_among_python_lines(capsys):
    h = fm.newFastPoolManager([2, 2], 1)
    print("before")
    fm.fill_pool(h)
    print("after")
    assert capsys.readouterr().out == "before\n" + NO_MORE + "after\n"


def test_bounded_fill_resumes_at_first_unloaded_set(capsys):
    # Domains [3, 2, 2, 2]: ranked parameters 0, 1, 2, 3; t-sets in colex
    # order {0,1} (6) {0,2} (6) {1,2} (4) {0,3} (6) {1,3} (4) {2,3} (4).
    d = [3, 2, 2, 2]
    h = fm.newFastPoolManager(d, 2, maxPoolSize=10)
    fm.fill_pool(h)
    # 6 < 10 goes on; 12 >= 10 stops before {1, 2}.
    loaded = {tuple(p for p, _ in t) for t in uncovered_map(h, d, 2)}
    assert loaded == {(0, 1), (0, 2)}
    assert capsys.readouterr().out == ""
    fm.fill_pool(h)  # still at the limit: nothing happens
    assert {tuple(p for p, _ in t) for t in uncovered_map(h, d, 2)} == loaded

    # Covering {0, 1} removes its entry (6 of 12), so the next call loads
    # {1, 2} first and stops at 10 again.
    for x, y in itertools.product(range(3), range(2)):
        fm.add_test_case(h, [x, y, -1, -1])
    fm.fill_pool(h)
    loaded = {tuple(p for p, _ in t) for t in uncovered_map(h, d, 2)}
    assert loaded == {(0, 2), (1, 2)}
    assert fm.more_tuples_to_cover(h) is True


def test_partly_covered_set_counts_with_full_size():
    # {0, 1} has one uncovered tuple left but counts 4 towards the bound,
    # so loading stops right after it.
    d = [2, 2, 2]
    h = fm.newFastPoolManager(d, 2, maxPoolSize=4)
    for test in ([0, 0, -1], [0, 1, -1], [1, 0, -1]):
        fm.add_test_case(h, test)
    fm.fill_pool(h)
    assert uncovered_map(h, d, 2) == {((0, 1), (1, 1))}


def test_single_large_set_overshoots_limit_once():
    d = [4, 4, 4]
    h = fm.newFastPoolManager(d, 2, maxPoolSize=1)
    fm.fill_pool(h)
    assert {tuple(p for p, _ in t) for t in uncovered_map(h, d, 2)} == {(0, 1)}


@pytest.mark.parametrize("limit", [0, -2])
def test_limit_zero_or_below_minus_one_never_loads(limit, capsys):
    h = fm.newFastPoolManager([2, 2], 2, limit)
    fm.fill_pool(h)
    assert capsys.readouterr().out == ""
    assert fm.more_tuples_to_cover(h) is True
    assert fm.next_param_tupl(h) == []


def test_suite_covered_sets_are_not_loaded():
    d = [2, 2, 2]
    h = fm.newFastPoolManager(d, 2)
    for x, y in itertools.product(range(2), range(2)):
        fm.add_test_case(h, [x, y, x])  # covers {0,1} and {1,2}, half of {0,2}
    fm.fill_pool(h)
    assert uncovered_map(h, d, 2) == {((0, 0), (2, 1)), ((0, 1), (2, 0))}
    assert fm.next_param_tupl(h) == [0, 2]
    assert fm.greatest_domain_param_tupl(h) == [0, 2]


def test_add_test_case_counts_and_removes_finished_entries():
    d = [2, 2, 2]
    h = fm.newFastPoolManager(d, 2)
    fm.fill_pool(h)
    assert fm.add_test_case(h, [0, 0, -1]) == 1  # only {0, 1} is touched
    assert fm.add_test_case(h, [0, 0, 0]) == 2
    assert fm.add_test_case(h, [0, 0, 0]) == 0
    assert fm.testSuiteSize(h) == 3
    assert fm.testSuite(h) == [[0, 0, -1], [0, 0, 0], [0, 0, 0]]
    for test in ([0, 1, 1], [1, 0, 1], [1, 1, 0]):
        fm.add_test_case(h, test)
    assert uncovered_map(h, d, 2) == set()
    assert fm.more_tuples_to_cover(h) is False
    assert fm.next_param_tupl(h) == []


def test_fix_tupl_marks_but_keeps_entry_until_a_full_test():
    h = fm.newFastPoolManager([2, 2], 2)
    fm.fill_pool(h)
    for test in ([0, -1], [-1, 0], [1, -1]):
        assert fm.add_test_case(h, test) == 0  # no entry fully assigned
    assert fm.add_test_case(h, [0, 0]) == 1
    fm.fix_tupl(h, [(0, 0), (1, 1)], 0)
    fm.fix_tupl(h, [(0, 1), (1, 0)], 1)
    fm.fix_tupl(h, [(0, 1), (1, 1)], 2)
    assert fm.testSuite(h) == [[0, 1], [1, 0], [1, 1], [0, 0]]
    assert uncovered_map(h, [2, 2], 2) == set()
    # All marked, but the entry stays until a full test reaches it.
    assert fm.more_tuples_to_cover(h) is True
    assert fm.next_param_tupl(h) == [0, 1]
    assert fm.greatest_domain_param_tupl(h) == []
    assert fm.first_valid_tuple(h, [0, 1]) == []
    assert fm.add_test_case(h, [-1, 1]) == 0
    assert fm.more_tuples_to_cover(h) is True
    assert fm.add_test_case(h, [1, 1]) == 0
    assert fm.more_tuples_to_cover(h) is False


def test_fill_drops_fully_marked_entries_so_a_bounded_pool_goes_on():
    # {0, 1} fills the bound; placing all its tuples into existing tests
    # marks them without removing the entry. The next fill drops it and
    # loads {0, 2}, which the suite does not touch.
    d = [2, 2, 2]
    h = fm.newFastPoolManager(d, 2, maxPoolSize=4)
    fm.fill_pool(h)
    for i, (x, y) in enumerate(itertools.product(range(2), range(2))):
        fm.add_test_case(h, [-1, -1, -1])
        fm.fix_tupl(h, [(0, x), (1, y)], i)
    assert uncovered_map(h, d, 2) == set()
    assert fm.next_param_tupl(h) == [0, 1]
    fm.fill_pool(h)
    assert fm.next_param_tupl(h) == [0, 2]
    assert uncovered_map(h, d, 2) == {t for t in all_tuples(d, 2)
                                      if (t[0][0], t[1][0]) == (0, 2)}


def test_set_too_large_to_hold_fails_instead_of_wrapping(capsys):
    # 65536 ** 4 value tuples do not fit a 64-bit count; the load must fail
    # and keep the pool incomplete, not take the set as empty.
    h = fm.newFastPoolManager([65536] * 4, 4)
    for _ in range(2):
        with pytest.raises(Exception) as info:
            fm.fill_pool(h)
        assert type(info.value).__name__ == "MemoryError"
        assert fm.more_tuples_to_cover(h) is True
    assert capsys.readouterr().out == ""


def test_fix_tupl_on_unloaded_set_changes_only_the_test():
    h = fm.newFastPoolManager([2, 2, 2], 2)
    fm.add_test_case(h, [-1, -1, -1])
    fm.fix_tupl(h, [(0, 1), (2, 0)], 0)
    assert fm.testSuite(h) == [[1, -1, 0]]
    fm.fix_tupl(h, [(0, 0), (1, 1)], 0)  # parameter 0 keeps its value
    assert fm.testSuite(h) == [[1, 1, 0]]


def test_forbidden_cores():
    d = [2, 2, 2]
    h = fm.newFastPoolManager(d, 2)
    fm.fill_pool(h)
    fm.add_test_case(h, [0, 0, 0])
    fm.add_forbidden_tuples_from_core(h, [0, 1, 2], [1, 1, 1])  # longer than t
    assert fm.numForbidden(h) == 0
    fm.add_forbidden_tuples_from_core(h, [0, 1], [1, 1])
    assert fm.numForbidden(h) == 1
    fm.add_forbidden_tuples_from_core(h, [0, 1], [1, 1])
    assert fm.numForbidden(h) == 1
    # One pair: every loaded tuple with (2, 0) not yet covered or forbidden;
    # (0,0)(2,0) and (1,0)(2,0) are covered by the test, so 2 remain.
    fm.add_forbidden_tuples_from_core(h, [2], [0])
    assert fm.numForbidden(h) == 3
    left = uncovered_map(h, d, 2)
    assert all((2, 0) not in t for t in left)
    assert ((0, 1), (1, 1)) not in left
    assert len(left) == 12 - 3 - 3


@pytest.mark.parametrize("seed", [21, 22])
def test_forbidden_cores_match_reference(seed):
    # Cores of every length up to t, in any order and with repeated
    # parameters (the first listing gives the value), forbid exactly the
    # uncovered tuples that contain them.
    rng = random.Random(seed)
    d = [3, 2, 2, 3, 2, 1, 2]
    h = fm.newFastPoolManager(d, 3)
    fm.fill_pool(h)
    uncovered = all_tuples(d, 3)
    for _ in range(3):
        test = [rng.randrange(x) for x in d]
        fm.add_test_case(h, test)
        uncovered -= set(itertools.combinations(enumerate(test), 3))
    forbidden = 0
    for _ in range(12):
        params = rng.sample(range(len(d)), rng.randint(1, 3))
        if rng.random() < 0.3:
            params.append(params[0])
        vals = [rng.randrange(d[p]) for p in params]
        first = dict(reversed(list(zip(params, vals))))
        hit = {t for t in uncovered if all(dict(t).get(p) == x for p, x in first.items())}
        if len(params) > 3:
            hit = set()
        fm.add_forbidden_tuples_from_core(h, params, vals)
        uncovered -= hit
        forbidden += len(hit)
        assert fm.numForbidden(h) == forbidden
        assert uncovered_map(h, d, 3) == uncovered


def test_full_core_of_unloaded_set_falls_back_to_entry_walk():
    d = [2, 2, 2]
    h = fm.newFastPoolManager(d, 2)
    fm.fill_pool(h)
    for x, y in itertools.product(range(2), range(2)):
        fm.add_test_case(h, [x, y, -1])  # removes entry {0, 1}
    fm.add_forbidden_tuples_from_core(h, [0, 1], [1, 1])
    assert fm.numForbidden(h) == 0


def test_forbidding_a_whole_entry_removes_it():
    h = fm.newFastPoolManager([2, 2], 2)
    fm.fill_pool(h)
    fm.add_forbidden_tuples_from_core(h, [0], [0])
    fm.add_forbidden_tuples_from_core(h, [0], [1])
    assert fm.numForbidden(h) == 4
    assert fm.more_tuples_to_cover(h) is False


def test_iter_candidate_tests_sees_later_fixes():
    h = fm.newFastPoolManager([2, 2], 2)
    assert list(fm.iter_candidate_tests(h, [(0, 0)])) == []
    for test in ([0, -1], [1, 1], [0, 1]):
        fm.add_test_case(h, test)
    it = fm.iter_candidate_tests(h, [(0, 0), (1, 1)])
    assert iter(it) is it
    assert next(it) == (0, [0, -1], False)
    fm.fix_tupl(h, [(0, 0), (1, 1)], 0)
    fm.add_test_case(h, [0, 1])  # after the walk began: not visited
    assert list(it) == [(2, [0, 1], True)]
    with pytest.raises(StopIteration):
        next(it)
    assert list(fm.iter_candidate_tests(h, [(0, 0), (1, 1)])) == [
        (0, [0, 1], True), (2, [0, 1], True), (3, [0, 1], True)]


def test_iterator_keeps_manager_alive():
    h = fm.newFastPoolManager([2, 2], 2)
    fm.add_test_case(h, [1, 0])
    it = fm.iter_candidate_tests(h, [(0, 1)])
    del h
    assert list(it) == [(0, [1, 0], True)]


def test_get_best_pv_counts():
    d = [2, 2, 3]
    h = fm.newFastPoolManager(d, 2)
    # Empty table: zeros shaped like vals.
    assert fm.get_best_pv(h, [0, -1, -1], [1, 2], [[0, 1], [0, 1, 2]]) == [[0, 0], [0, 0, 0]]
    fm.fill_pool(h)
    # Nothing assigned at t = 2: every count is 0.
    assert fm.get_best_pv(h, [-1, -1, -1], [0, 1], [[0, 1], [1]]) == [[0, 0], [0]]
    assert fm.get_best_pv(h, [0, 1, -1], [2], [[0, 1, 2]]) == [[2, 2, 2]]
    fm.add_test_case(h, [0, 0, 1])
    assert fm.get_best_pv(h, [0, 1, -1], [2], [[0, 1, 2]]) == [[2, 1, 2]]
    assert fm.get_best_pv(h, [0, -1, -1], [2, 1], [[2, 1], [1, 0]]) == [[1, 0], [1, 0]]


def test_get_best_pv_strength_one():
    h = fm.newFastPoolManager([2, 3], 1)
    fm.fill_pool(h)
    fm.add_test_case(h, [-1, 1])
    assert fm.get_best_pv(h, [-1, -1], [1, 0], [[0, 1, 2], [1]]) == [[1, 0, 1], [1]]


def test_get_best_pv_strategy_boundary():
    # Both ways count the same for proper candidates; they differ for a
    # candidate that the partial test already assigns, which shows which
    # one ran: the test-driven way counts it, the pool walk never does.
    d = [2, 2, 2, 2]
    partial = [0, 1, 0, -1]  # 3 assigned: estimate nCr(3, 1) * 1 = 3
    three = fm.newFastPoolManager(d, 2, maxPoolSize=12)
    fm.fill_pool(three)  # {0,1} {0,2} {1,2}: as many entries as the estimate
    assert fm.get_best_pv(three, partial, [1], [[0, 1]]) == [[0, 0]]
    four = fm.newFastPoolManager(d, 2, maxPoolSize=16)
    fm.fill_pool(four)  # one entry more: {0,3}
    assert fm.get_best_pv(four, partial, [1], [[0, 1]]) == [[2, 2]]
    # Proper candidates agree on both sides of the boundary.
    for h in (three, four):
        assert fm.get_best_pv(h, [0, -1, -1, -1], [1, 2, 3], [[0, 1], [1], [0]]) == (
            [[1, 1], [1], [1 if h is four else 0]])


def test_pict_heuristic():
    h = fm.newFastPoolManager([2, 2], 2)
    assert fm.pict_heuristic(h) == []
    fm.add_test_case(h, [-1, -1])
    fm.fill_pool(h)
    assert fm.pict_heuristic(h) == [(0, 0), (1, 0)]
    assert fm.pict_heuristic(h) == [(0, 0), (1, 0)]  # a returned tuple stays unmarked
    # Complete the test behind the pool's back (single pairs are no key):
    # the next call finds the tuple in the suite, marks it and gives up.
    fm.fix_tupl(h, [(0, 0)], 0)
    fm.fix_tupl(h, [(1, 0)], 0)
    assert fm.get_best_pv(h, [0, -1], [1], [[0]]) == [[1]]
    assert fm.pict_heuristic(h) == []
    assert fm.get_best_pv(h, [0, -1], [1], [[0]]) == [[0]]
    assert fm.pict_heuristic(h) == [(0, 0), (1, 1)]


def test_choice_queries_on_entries():
    h = fm.newFastPoolManager([2, 2, 2], 2)
    assert fm.greatest_domain_param_tupl(h) == []
    assert fm.next_param_tupl(h) == []
    fm.fill_pool(h)
    # Equal counts everywhere: the first entry of the table wins.
    first = fm.next_param_tupl(h)
    assert fm.greatest_domain_param_tupl(h) == first
    assert fm.first_valid_tuple(h, [0, 1]) == [0, 0]
    fm.add_test_case(h, [0, 0, 0])
    assert fm.first_valid_tuple(h, [0, 1]) == [0, 1]
    fm.add_test_case(h, [1, 1, -1])
    assert fm.greatest_domain_param_tupl(h) in ([0, 2], [1, 2])
    assert fm.greatest_domain_param_tupl(h) != [0, 1]
    with pytest.raises(Exception) as info:
        fm.first_valid_tuple(h, [1, 0])
    assert type(info.value).__name__ == "KeyError"
    assert not isinstance(info.value, KeyError)
    assert str(info.value) == "Unexpected error encountered: key not found: [1, 0]"


@pytest.mark.parametrize("call, kind, fragment", [
    (lambda h: fm.add_test_case(h, [0, 0]), "ValueError", ""),
    (lambda h: fm.add_test_case(h, [0, 2, 0]), "ValueError", ""),
    (lambda h: fm.fix_tupl(h, [(0, 0), (1, 9)], 0), "ValueError", "value 9 out of range"),
    (lambda h: fm.fix_tupl(h, [(5, 0)], 0), "ValueError", "parameter 5 out of range"),
    (lambda h: fm.fix_tupl(h, [(0, 0)], 1), "IndexError", "test index 1 out of range"),
    (lambda h: fm.add_forbidden_tuples_from_core(h, [], []), "ValueError", "core"),
    (lambda h: fm.add_forbidden_tuples_from_core(h, [0, 1], [0]), "ValueError", "core"),
    (lambda h: fm.add_forbidden_tuples_from_core(h, [0], [-1]), "ValueError", "value -1"),
    (lambda h: fm.get_best_pv(h, [0, -1, -1], [1, 2], [[0]]), "ValueError",
     "vals has 1 lists for 2"),
    (lambda h: fm.get_best_pv(h, [0, -1], [1], [[0]]), "ValueError",
     "partial test has 2 values for 3"),
    (lambda h: fm.newFastPoolManager([2, 2], 3), "ValueError", "strength 3"),
    (lambda h: fm.newFastPoolManager([2, 0], 1), "ValueError", "domain size 0"),
])
def test_bad_writes_fail_and_change_nothing(call, kind, fragment):
    h = fm.newFastPoolManager([2, 2, 2], 2)
    fm.fill_pool(h)
    fm.add_test_case(h, [-1, -1, -1])
    before = uncovered_map(h, [2, 2, 2], 2)
    with pytest.raises(Exception) as info:
        call(h)
    assert type(info.value).__name__ == kind
    assert str(info.value).startswith("Unexpected error encountered: ")
    assert fragment in str(info.value)
    assert fm.testSuite(h) == [[-1, -1, -1]]
    assert fm.numForbidden(h) == 0
    assert uncovered_map(h, [2, 2, 2], 2) == before


@pytest.mark.parametrize("seed, domains, strength", [
    (4, [2, 3, 2, 2, 3], 2),
    (5, [2, 2, 2, 2], 3),
])
def test_get_best_pv_matches_reference_on_both_strategies(seed, domains, strength):
    # The table shrinks as tests are added while partial tests of every
    # density come and go, so the count runs on both sides of the
    # strategy choice (checked at the end).
    rng = random.Random(seed)
    n = len(domains)
    h = fm.newFastPoolManager(domains, strength)
    fm.fill_pool(h)
    uncovered = all_tuples(domains, strength)
    ways = set()
    for _ in range(20):
        add_random_test(h, domains, strength, uncovered, rng)
        for _ in range(5):
            density = rng.random()
            partial = [rng.randrange(d) if rng.random() < density else -1 for d in domains]
            free = [p for p in range(n) if partial[p] == -1]
            if not free:
                continue
            params = free if rng.random() < 0.5 else [rng.choice(free)]
            vals = [rng.sample(range(domains[p]), rng.randint(1, domains[p])) for p in params]
            n_assigned = n - len(free)
            expected = reference_counts(uncovered, partial, params, vals, strength)
            assert fm.get_best_pv(h, partial, params, vals) == expected
            entries = len({tuple(p for p, _ in t) for t in uncovered})
            ways.add(entries > math.comb(n_assigned, strength - 1) * len(params))
    assert ways == {True, False}


def add_random_test(h, domains, strength, uncovered, rng):
    """Add a random test to the pool and drop its tuples from `uncovered`."""
    test = [rng.randrange(d) for d in domains]
    fm.add_test_case(h, test)
    uncovered -= set(itertools.combinations(enumerate(test), strength))


def is_loaded(h, key):
    try:
        fm.first_valid_tuple(h, key)
    except Exception as error:
        if type(error).__name__ != "KeyError":
            raise
        return False
    return True


def reference_counts(uncovered, partial, params, vals, strength, walk=False):
    """Counts by definition: (t-1)-subsets of the assigned pairs that the
    candidate pair completes to an uncovered tuple, for every listed
    candidate (repeats and assigned parameters included). The pool walk
    credits only the first listing of an unassigned parameter."""
    assigned = [(q, x) for q, x in enumerate(partial) if x != -1]
    out = []
    for i, (p, vs) in enumerate(zip(params, vals)):
        if walk and (params.index(p) != i or 0 <= p < len(partial) and partial[p] != -1):
            out.append([0] * len(vs))
            continue
        subsets = [s for s in itertools.combinations(assigned, strength - 1)
                   if all(q != p for q, _ in s)]
        out.append([sum(tuple(sorted(s + ((p, v),))) in uncovered for s in subsets)
                    for v in vs])
    return out


@pytest.mark.parametrize("seed, domains, strength, limit", [
    (11, [3, 2, 4, 2, 3, 2], 3, -1),
    (12, [2, 3, 2, 4, 2, 3, 2], 4, -1),
    (13, [4, 1, 3, 2, 5], 2, -1),
    (14, [3, 2, 4, 2, 3, 2, 2], 3, 60),  # few entries: the walk is cheaper
])
def test_get_best_pv_mixed_domains_and_odd_candidates(seed, domains, strength, limit):
    # Mixed domain sizes put every parameter at every position of a key
    # with its own stride. Key lookups count repeated and assigned
    # candidates as well, the pool walk does not; both ways ignore
    # parameters outside the model.
    rng = random.Random(seed)
    n = len(domains)
    h = fm.newFastPoolManager(domains, strength, maxPoolSize=limit)
    fm.fill_pool(h)
    uncovered = {t for t in all_tuples(domains, strength) if is_loaded(h, [p for p, _ in t])}
    ways = set()
    for _ in range(15):
        add_random_test(h, domains, strength, uncovered, rng)
        for _ in range(6):
            partial = [rng.randrange(d) if rng.random() < 0.6 else -1 for d in domains]
            n_assigned = sum(x != -1 for x in partial)
            entries = len({tuple(p for p, _ in t) for t in uncovered})
            params = [p for p in range(n) if partial[p] == -1] + [-1, n]
            params += [rng.randrange(n), rng.randrange(n)]  # repeats or assigned
            vals = [rng.sample(range(domains[p]), rng.randint(1, domains[p]))
                    if 0 <= p < n else [0] for p in params]
            walk = entries <= math.comb(n_assigned, strength - 1) * len(params)
            ways.add(walk)
            expected = reference_counts(uncovered, partial, params, vals, strength, walk)
            assert fm.get_best_pv(h, partial, params, vals) == expected
    assert ways == ({True, False} if limit == -1 else {True})


def test_get_best_pv_on_a_model_with_millions_of_sets():
    # 300 parameters give 4.5 million triples. The bound loads the triple of
    # the three largest domains and three more; with two pairs assigned and
    # at most three candidates the count runs on key lookups.
    big = (5, 150, 299)
    domains = [3 if p in big else 2 for p in range(300)]
    h = fm.newFastPoolManager(domains, 3, maxPoolSize=27 + 3 * 18)
    fm.fill_pool(h)
    loaded = []
    for pair in itertools.combinations(big, 2):
        for p in range(300):
            key = sorted({*pair, p})
            if len(key) == 3 and key not in loaded and is_loaded(h, key):
                loaded.append(key)
    assert len(loaded) == 4 and list(big) in loaded
    fm.add_test_case(h, [1] * 300)
    uncovered = {t for key in loaded
                 for t in itertools.product(*([(p, v) for v in range(domains[p])] for p in key))
                 } - set(itertools.combinations(enumerate([1] * 300), 3))
    rng = random.Random(7)
    thirds = sorted({p for key in loaded for p in key})
    for _ in range(40):
        partial = [-1] * 300
        for p in rng.sample(big, 2):
            partial[p] = rng.randrange(domains[p])
        free = [p for p in thirds + [0, 151, 298] if partial[p] == -1]
        params = rng.sample(free, 3)
        vals = [list(range(domains[p])) for p in params]
        expected = reference_counts(uncovered, partial, params, vals, 3)
        assert fm.get_best_pv(h, partial, params, vals) == expected


def test_get_best_pv_when_set_ranks_overflow():
    # C(68, 34) needs more than 64 bits, so t-sets are found by their keys.
    n, strength = 68, 34
    h = fm.newFastPoolManager([1] * n, strength, maxPoolSize=2)
    fm.fill_pool(h)
    first = fm.next_param_tupl(h)
    fixed, rest = first[:-1], [p for p in range(n) if p not in first[:-1]]
    partial = [0 if p in fixed else -1 for p in range(n)]
    expected = [[1] if is_loaded(h, sorted(fixed + [p])) else [0] for p in rest]
    assert sum(row[0] for row in expected) >= 1
    assert fm.get_best_pv(h, partial, [rest[0]], [[0]]) == [expected[0]]
    assert fm.get_best_pv(h, partial, rest, [[0]] * len(rest)) == expected
