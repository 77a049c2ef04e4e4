import gc
import math

import pytest

import arrion.alg.ca.divez as divez
from arrion.alg.ca.divez import utils


@pytest.mark.parametrize("n, r, expected", [
    (4, 2, 6), (5, 0, 1), (5, 5, 1), (0, 0, 1),
    (1000, 6, math.comb(1000, 6)),  # below 2**53: exact
])
def test_nCr_exact_range(n, r, expected):
    assert utils.nCr(n, r) == expected
    assert utils.nCr(n=n, r=r) == expected


def test_nCr_above_double_mantissa_is_the_nearest_double():
    exact = math.comb(2000, 6)
    assert exact > 2 ** 53
    got = utils.nCr(2000, 6)
    assert got == int(float(exact)) != exact
    assert str(got)[-2:] == "92" and str(exact)[-2:] == "00"


@pytest.mark.parametrize("n, r, error", [(1030, 515, OverflowError),
                                         (3, 5, ValueError)])
def test_nCr_failures(n, r, error):
    with pytest.raises(error):
        utils.nCr(n, r)


def test_package_reexports_only_nCr():
    assert divez.nCr is utils.nCr
    assert not hasattr(divez, "TestCase")


@pytest.mark.parametrize("rss, shown", [(45 * 2 ** 20, "45.0"),
                                        (45 * 2 ** 20 + 4096, "45.00390625")])
def test_print_mem_reports_rss_in_mb(monkeypatch, capsys, rss, shown):
    class FakeProcess:
        def __init__(self, pid):
            self.pid = pid

        def memory_info(self):
            return type("Mem", (), {"rss": rss})()

    monkeypatch.setattr(utils.psutil, "Process", FakeProcess)
    assert utils.print_mem() is None
    out = capsys.readouterr().out
    assert out == "c Memory consumption (MB): " + shown + "\n"


def test_sink_swallows_everything(capsys):
    assert utils.sink(1, 2, x=3) is None
    assert utils.sink() is None
    assert capsys.readouterr().out == ""


def test_collector_freeze_freezes_fills_only_within_a_run_and_undoes_it():
    freeze = utils.CollectorFreeze()
    with freeze.filling():  # outside a run: no freeze
        kept = [object()]
    assert gc.get_freeze_count() == 0 and gc.isenabled()
    with freeze:
        with freeze.filling():
            assert not gc.isenabled()
            kept.append([1])
        assert gc.get_freeze_count() > 0 and gc.isenabled()
    assert gc.get_freeze_count() == 0 and not freeze.active


def test_collector_freeze_leaves_an_earlier_freeze_alone():
    gc.freeze()
    try:
        frozen = gc.get_freeze_count()
        with utils.CollectorFreeze() as freeze:
            with freeze.filling():
                assert gc.isenabled()
        assert gc.get_freeze_count() == frozen
    finally:
        gc.unfreeze()
