import importlib

import pytest


@pytest.mark.parametrize("name", [
    "arrion.sut.fast_tupls",
    "arrion.sut.fast_ts",
    "arrion.alg.ca.ipog.fast_pool",
    "arrion.alg.ca.divez.fast_pool_mngr",
    "arrion.alg.ca.divez.fast_pool_mngr_naive",
    "clausio.solvers._cadical",
])
def test_native_module_imports(name):
    assert importlib.import_module(name) is not None
