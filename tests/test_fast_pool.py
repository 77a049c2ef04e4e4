import itertools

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
    (lambda h: fp.newTuplesPool([2, -3, 2], 2, [0, 1], 2), "domain size -3"),
])
def test_bad_writes_fail_without_touching_the_pool(pool232, call, fragment):
    with pytest.raises(Exception) as info:
        call(pool232)
    assert not isinstance(info.value, TypeError)
    assert str(info.value).startswith("Unexpected error encountered: ")
    assert fragment in str(info.value)
    assert fp.numCovered(pool232) == 0
