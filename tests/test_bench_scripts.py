"""The benchmark scripts run as the README shows them, and find the
benchmark models that ship with the project."""
import csv
import os
import subprocess

import pytest

from outside import PROJECT_ROOT
from support import CASA_MODELS, child_env

BENCH = PROJECT_ROOT / "bench"
SCRIPTS = (sorted(BENCH.glob("bench_*.py"))
           + sorted(BENCH.glob("compare_*.py")) + [BENCH / "run_all.py"])
# The scripts that read the benchmark models, and the option naming them.
MODEL_OPTIONS = {
    "bench_casa.py": "--benchmarks DIR",
    "bench_checker.py": "--benchmarks DIR",
    "bench_divez_its.py": "--benchmarks DIR",
    "bench_divez_orig.py": "--benchmarks DIR",
    "bench_divez_refine.py": "--benchmarks DIR",
    "bench_fast_pool_mngr.py": "--benchmarks DIR",
    "bench_sat_generators.py": "--benchmarks DIR",
    "bench_vuruzi_vs_ipog.py": "--benchmarks DIR",
    "compare_divez_refine.py": "--benchmarks DIR",
    "bench_divez_compare.py": "--models MODELS",
    "bench_divez_pool_memory.py": "--models MODELS",
    "compare_ipog.py": "--models MODELS",
    "bench_ipog_scale.py": "--models MODELS",
}


def test_scripts_are_executable():
    for script in SCRIPTS:
        assert os.access(script, os.X_OK), script.name
        assert script.read_text().startswith("#!/usr/bin/env python3\n"), \
            script.name


@pytest.mark.parametrize("name", sorted(MODEL_OPTIONS))
def test_help_names_the_models_folder(name):
    run = subprocess.run([str(BENCH / name), "-h"], env=child_env(),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert MODEL_OPTIONS[name] in run.stdout
    assert "bench/models/casa" in " ".join(run.stdout.split())


def test_every_model_has_its_best_sizes():
    with open(BENCH / "models" / "best_sizes.csv", newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert sorted(row["model"] for row in rows) == \
        sorted(path.stem for path in CASA_MODELS.glob("*.acts"))
    assert len(rows) == 35
    assert all(int(row["best_t2"]) <= int(row["best_t3"]) for row in rows)
