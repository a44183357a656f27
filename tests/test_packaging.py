"""The installed package: one version everywhere, type stubs that match the
module, the typing marker, documented public names."""

import importlib.metadata
import inspect
import os
import subprocess
import sys
import tomllib

import pytest

import _dravena
import dravena
from conftest import SANITIZED, TESTS_DIR

ROOT = os.path.dirname(TESTS_DIR)


def declared_version():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]["version"]


def test_one_version_everywhere():
    version = declared_version()
    assert _dravena.version_string() == version
    assert dravena.__version__ == version
    assert importlib.metadata.version("dravena") == version


def generated_stubs(tmp_path):
    pytest.importorskip("pybind11_stubgen")
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pybind11_stubgen",
            "_dravena",
            "--numpy-array-remove-parameters",
            "--exit-code",
            "-o",
            str(tmp_path),
        ],
        check=True,
        capture_output=True,
        text=True,
        timeout=120,
    )
    with open(tmp_path / "_dravena.pyi") as f:
        return f.read()


def test_stubs_match_the_module(tmp_path):
    fresh = generated_stubs(tmp_path)
    with open(os.path.join(ROOT, "python", "_dravena.pyi")) as f:
        committed = f.read()
    assert committed == fresh, "python/_dravena.pyi is out of date: run `make stubs`"
    # The wheel installs them next to the extension (the sanitized build is
    # imported from its build folder, without them).
    if not SANITIZED:
        installed = os.path.join(os.path.dirname(_dravena.__file__), "_dravena.pyi")
        with open(installed) as f:
            assert f.read() == fresh


def test_package_is_typed():
    assert os.path.isfile(os.path.join(os.path.dirname(dravena.__file__), "py.typed"))


def test_package_reexports_the_core():
    for name in ("DenseIsing", "SparseIsing", "QUBO", "ReplicaAnnealer", "AnnealSchedule"):
        assert getattr(dravena, name) is getattr(_dravena, name)


def test_public_package_names_are_documented():
    undocumented = []
    for module in (dravena, dravena.samplers):
        for name, obj in vars(module).items():
            if name.startswith("_") or not (inspect.isfunction(obj) or inspect.isclass(obj)):
                continue
            if not (getattr(obj, "__module__", "") or "").startswith("dravena"):
                continue
            if not inspect.getdoc(obj):
                undocumented.append(name)
    assert undocumented == []
