import itertools
import re

import pytest

from arrion.alg.ca.ipog import fast_pool as fp


@pytest.fixture
def pool232():
    """Domains [2, 3, 2], strength 2, parameters 0 and 1 placed, 2 added."""
    return fp.newTuplesPool([2, 3, 2], 2, [0, 1], 2)


def test_fresh_pool_counts(pool232):
    assert fp.numTuples(pool232) == 10
    assert fp.numCovered(pool232) == 0
    assert fp.isEmpty(pool232) is False


def test_select_remove_and_print(pool232, capfd):
    h = pool232
    assert fp.selectBestValue(h, [1, 2, -1], [0, 1]) == [2, 2]
    assert fp.removeTuples(h, [1, 2, -1], 0) == 2
    assert fp.removeTuples(h, [1, 2, -1], 0) == 0
    assert fp.numCovered(h) == 2
    assert fp.checkCoverage(h, [1, 2, -1], 1) == 2
    assert fp.numCovered(h) == 2  # checkCoverage marks nothing
    assert fp.printCovMap(h) is None
    assert capfd.readouterr().out == "@[@[1, 1, 0, 1], @[1, 1, 1, 1, 0, 1]]\n"

    assert fp.selectBestValue(h, [1, 2, -1], [0, 1]) == [0, 2]
    # Block [0] is passed over when parameter 0 has no value.
    assert fp.selectBestValue(h, [-1, 2, -1], [0, 1]) == [0, 1]
    # Empty and repeated candidate lists.
    assert fp.selectBestValue(h, [1, 2, -1], []) == []
    assert fp.selectBestValue(h, [1, 2, -1], [1, 1, 0]) == [2, 2, 0]
    # A test without values for the placed parameters covers nothing.
    assert fp.removeTuples(h, [-1, -1, -1], 1) == 0

    items = list(fp.iterTuples(h))
    assert items[:3] == [([0, 2], [0, 0]), ([0, 2], [0, 1]), ([0, 2], [1, 1])]
    assert len(items) == 8
    assert ([1, 2], [2, 0]) not in items and ([1, 2], [2, 1]) in items


def test_iter_tuples_order_and_decoding():
    # Within a block the new parameter's value changes fastest, then the
    # sub-tuple's last parameter.
    h = fp.newTuplesPool([2, 3, 2], 2, [0, 1], 2)
    assert list(fp.iterTuples(h)) == (
        [([0, 2], [x, w]) for x in range(2) for w in range(2)]
        + [([1, 2], [x, w]) for x in range(3) for w in range(2)])


def test_block_order_is_colex_of_positions():
    h = fp.newTuplesPool([2] * 10, 3, [5, 3, 8, 1], 0)
    blocks = []
    for params, _ in fp.iterTuples(h):
        if params[:2] not in blocks:
            blocks.append(params[:2])
    assert blocks == [[5, 3], [5, 8], [3, 8], [5, 1], [3, 1], [8, 1]]
    assert fp.numTuples(h) == 6 * 8


def parse_cov_map(line):
    inner = line.strip()[len("@[@["):-len("]]")]
    return [[int(x) for x in block.split(", ")] for block in inner.split("], @[")]


def test_entry_layout_matches_printed_map(capfd):
    # One test per block: each covered entry sits at
    # ((x0 * d(q1)) + x1) * pDom + w of its block.
    h = fp.newTuplesPool([2, 3, 2, 2], 3, [0, 1, 3], 2)
    assert fp.removeTuples(h, [1, 2, -1, 1], 1) == 3
    fp.printCovMap(h)
    blocks = parse_cov_map(capfd.readouterr().out)
    # blocks [0, 1], [0, 3], [1, 3]
    assert [len(b) for b in blocks] == [12, 8, 12]
    assert [b.index(0) for b in blocks] == [(1 * 3 + 2) * 2 + 1, (1 * 2 + 1) * 2 + 1,
                                           (2 * 2 + 1) * 2 + 1]
    assert sum(b.count(0) for b in blocks) == 3


def test_strength_one_has_single_block():
    h = fp.newTuplesPool([3, 4], 1, [0], 1)
    assert fp.numTuples(h) == 4
    assert fp.selectBestValue(h, [-1, -1], [0, 3]) == [1, 1]
    assert fp.removeTuples(h, [-1, -1], 3) == 1
    assert fp.selectBestValue(h, [2, 0], [0, 3]) == [1, 0]
    assert list(fp.iterTuples(h)) == [([1], [0]), ([1], [1]), ([1], [2])]


def test_covering_everything_empties_the_pool():
    doms = [2, 3, 2, 3]
    h = fp.newTuplesPool(doms, 3, [0, 1, 2], 3)
    removed = 0
    for x in itertools.product(*(range(d) for d in doms[:3])):
        for w in range(doms[3]):
            removed += fp.removeTuples(h, list(x) + [-1], w)
    assert removed == fp.numTuples(h) == 18 + 12 + 18
    assert fp.isEmpty(h) is True
    assert fp.numCovered(h) == fp.numTuples(h)
    assert list(fp.iterTuples(h)) == []
    assert fp.selectBestValue(h, [0, 0, 0, -1], [0, 1, 2]) == [0, 0, 0]


def test_iterator_reads_pool_live_and_outlives_handle(pool232):
    it = fp.iterTuples(pool232)
    assert iter(it) is it
    assert next(it) == ([0, 2], [0, 0])
    # Covered before the walk reaches it: not yielded.
    fp.removeTuples(pool232, [0, 0, -1], 1)
    # Whole block [1] covered: skipped.
    for x in range(3):
        for w in range(2):
            fp.removeTuples(pool232, [0, x, -1], w)
    del pool232
    assert list(it) == [([0, 2], [1, 0]), ([0, 2], [1, 1])]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


@pytest.mark.parametrize("call, fragment", [
    (lambda h: fp.removeTuples(h, [0, 0, -1], 2), "value 2 out of range"),
    (lambda h: fp.removeTuples(h, [0, 0, -1], -1), "value -1 out of range"),
    (lambda h: fp.removeTuples(h, [0, 3, -1], 0), "value 3 out of range"),
    (lambda h: fp.removeTuples(h, [0], 0), "no value for parameter 1"),
    (lambda h: fp.newTuplesPool([2, 3, 2], 2, [0, 1], 3), "parameter 3 out of range"),
    (lambda h: fp.newTuplesPool([2, 3, 2], 3, [0], 2), "fewer than strength - 1"),
    (lambda h: fp.newTuplesPool([2, 3, 2], 0, [0, 1], 2), "strength must be at least 1"),
    (lambda h: fp.newTuplesPool([2, 3, 2], 2, [0, 2], 2), "already in prevParams"),
    # A strength above the parameters, refused before it sizes anything.
    (lambda h: fp.newTuplesPool([2, 3, 2], 2 ** 40, [0, 1], 2), "fewer than strength - 1"),
    (lambda h: fp.newTuplesPool([2, 3, 2], 4, [0, 1, 0], 2), "parameter 0 is repeated"),
    (lambda h: fp.newTuplesPool([2, -3, 2], 2, [0, 1], 2), "domain size -3"),
    # Reads are checked too.
    (lambda h: fp.selectBestValue(h, [0], [0]), "no value for parameter 1"),
    (lambda h: fp.selectBestValue(h, [0, 0, -1], [0, 5]), "value 5 out of range"),
    (lambda h: fp.checkCoverage(h, [0, 4, -1], 0), "value 4 out of range"),
    # The extension steps check tests, values, statuses and callback results.
    (lambda h: fp.horizontalExtension(h, [[0, 3, -1]], [0], None, None),
     "value 3 out of range"),
    (lambda h: fp.horizontalExtension(h, [[0, 0, -1]], [2], None, None),
     "value 2 out of range"),
    (lambda h: fp.horizontalExtension(h, [[0, 0, -1]], [], lambda i: [0, 7], None),
     "value 7 out of range"),
    (lambda h: fp.horizontalExtension(h, [[0, 0, -1]], [0, 1], None, lambda xs: xs.append(5)),
     "permutation"),
    (lambda h: fp.verticalGrowth(h, [[0, 0]], STATUS_232, *NO_HOOKS), "has 2 entries for 3"),
    (lambda h: fp.verticalGrowth(h, [[0, 0, 2]], STATUS_232, *NO_HOOKS), "value 2 out of range"),
    (lambda h: fp.verticalGrowth(h, [], STATUS_232[:2], *NO_HOOKS), "status has 2 entries"),
    (lambda h: fp.verticalGrowth(h, [], [[1, 1], [1, 1, 1], [1]], *NO_HOOKS),
     "one entry per value"),
    (lambda h: fp.verticalGrowth(h, [], [[1, 1], [1, 1, 1], [1, 2]], *NO_HOOKS),
     "pair status 2"),
])
def test_bad_arguments_fail_without_touching_the_pool(pool232, call, fragment):
    with pytest.raises(Exception) as info:
        call(pool232)
    assert not isinstance(info.value, TypeError)
    assert str(info.value).startswith("Unexpected error encountered: ")
    assert fragment in str(info.value)
    assert fp.numCovered(pool232) == 0


# --- extension steps

STATUS_232 = [[1, 1], [1, 1, 1], [1, 1]]
NO_HOOKS = (lambda *a: True, lambda *a: True, lambda *a: None)


def test_callback_result_of_wrong_type_raises_type_error(pool232):
    with pytest.raises(TypeError, match=re.escape("Cannot convert python object to seq[int]")):
        fp.horizontalExtension(pool232, [[0, 0, -1]], [0], lambda i: {0}, None)
    assert fp.numCovered(pool232) == 0


def test_callback_errors_pass_through(pool232):
    def fail(*args):
        raise ZeroDivisionError("from the callback")

    class BadTruth:
        def __bool__(self):
            raise ZeroDivisionError("from the answer")

    with pytest.raises(ZeroDivisionError, match="from the callback"):
        fp.horizontalExtension(pool232, [[0, 0, -1]], [0, 1], fail, None)
    tied = [[-1, -1], [1, 1, 1], [1, 1]]
    for hooks in [(fail, *NO_HOOKS[1:]), (NO_HOOKS[0], fail, NO_HOOKS[2]),
                  (*NO_HOOKS[:2], fail), (lambda *a: BadTruth(), *NO_HOOKS[1:]),
                  (NO_HOOKS[0], lambda *a: BadTruth(), NO_HOOKS[2])]:
        with pytest.raises(ZeroDivisionError):
            fp.verticalGrowth(pool232, [[-1, 0, -1]], tied, *hooks)
    assert fp.numCovered(pool232) == 0


def test_horizontal_extension_ranks_values_and_stops_when_covered(pool232):
    # Without tie breaks the first of the best values in candidate order.
    fresh = fp.newTuplesPool([2, 3, 2], 2, [0, 1], 2)
    assert fp.horizontalExtension(fresh, [[0, 0, -1]], [1, 0], None, None) \
        == (2, [1])
    tests = [[0, 0, -1], [0, 1, -1], [1, 0, -1], [1, 1, -1], [0, 2, -1],
             [1, 2, -1], [0, 0, -1], [1, 1, -1]]
    asked, shuffled = [], []

    def allowed_values(i):
        asked.append(i)
        return [0, 1] if i != 2 else []

    def reverse(positions):
        shuffled.append(list(positions))
        positions.reverse()

    covered, vals = fp.horizontalExtension(pool232, tests, [],
                                           allowed_values, reverse)
    # Tests (0, 0) and (0, 2) tie and take the first of the reversed group;
    # (1, 0) has no allowed value; the second (0, 0) covers the last tuple
    # and the test after it is not visited.
    assert vals == [1, 0, None, 1, 1, 0, 0]
    assert covered == fp.numTuples(pool232) == fp.numCovered(pool232)
    assert asked == list(range(7))
    assert shuffled == [[0, 1], [0, 1]]


def test_vertical_growth_asks_only_what_statuses_leave_open():
    # Domains [2, 2, 2], parameter 2 added; parameters 0 and 1 share the
    # constraint "not both 1", parameter 2 is independent.
    h = fp.newTuplesPool([2, 2, 2], 2, [0, 1], 2)
    for w in range(2):
        fp.removeTuples(h, [0, -1, -1], w)
    rows = [[-1, 1, -1]]
    tuple_questions, union_questions, placed = [], [], []

    def allowed(values):
        return not (values[0] == 1 and values[1] == 1)

    def tuple_allowed(params, vals):
        tuple_questions.append((params, vals))
        return True

    def union_allowed(i, params, vals):
        union_questions.append((i, params, vals))
        row = list(rows[i])
        for q, v in zip(params, vals):
            row[q] = v
        return allowed(row)

    def place(i, params, vals):
        placed.append((i, params, vals))
        if i == len(rows):
            rows.append([-1, -1, -1])
        for q, v in zip(params, vals):
            rows[i][q] = v

    counts = fp.verticalGrowth(h, [list(r) for r in rows],
                               [[-1, -1], [-1, -1], [1, 1]],
                               tuple_allowed, union_allowed, place)
    assert counts == (3, 1, 2, 0)
    assert len(tuple_questions) == 6
    # P0 = 1 is found forbidden with test 0 once; the next tuple holding it
    # is not asked about test 0 again. The tuple (P1 = 1, P2 = 0) joins
    # test 0 without a question: P2 is independent.
    assert union_questions == [(0, [0, 2], [1, 0]), (1, [1, 2], [0, 0]),
                               (2, [1, 2], [0, 1])]
    assert placed == [(1, [0, 2], [1, 0]), (2, [0, 2], [1, 1]),
                      (1, [1, 2], [0, 0]), (2, [1, 2], [0, 1]),
                      (0, [1, 2], [1, 0]), (3, [1, 2], [1, 1])]
    assert rows == [[-1, 1, 0], [1, 0, 0], [1, 0, 1], [-1, 1, 1]]
