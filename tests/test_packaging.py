"""The distribution's metadata version is read from the package itself."""
import tomllib
from pathlib import Path

import pytest

import arrion

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def test_build_reads_the_package_version(monkeypatch):
    regex = pytest.importorskip("scikit_build_core.metadata.regex")
    config = tomllib.loads(PYPROJECT.read_text())
    assert "version" in config["project"]["dynamic"]
    settings = dict(config["tool"]["scikit-build"]["metadata"]["version"])
    del settings["provider"]
    monkeypatch.chdir(PYPROJECT.parent)
    assert regex.dynamic_metadata("version", settings) == arrion.__version__
