"""Shared helpers: small reproducible models, exact enumeration, subprocess runs."""

import itertools
import os
import subprocess
import sys
from dataclasses import dataclass

import numpy as np
import pytest

import _dravena as dv

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Set by `make test-sanitize`. AddressSanitizer aborts on an allocation too
# large to succeed instead of throwing std::bad_alloc, so the MemoryError paths
# cannot be exercised under it.
SANITIZED = os.environ.get("DRAVENA_SANITIZED") == "1"


@dataclass
class Problem:
    """A model together with an independent description of its energy.

    J is symmetric with a zero diagonal, so E(s) = c + h.s + sum_{i<j} J_ij s_i s_j
    can be evaluated in numpy without going through the library.
    """

    model: object
    h: np.ndarray
    J: np.ndarray
    c: float

    @property
    def n(self):
        return len(self.h)

    def energy(self, spins):
        s = np.asarray(spins, dtype=float)
        return float(self.c + self.h @ s + 0.5 * s @ self.J @ s)


def make_problem(kind, n, seed, c=0.0, density=0.5):
    """Random fields and couplings; kind is "dense" or "sparse", Gaussian, or with
    an "-int" suffix small integers (whose sums never round, which the annealers
    exploit by keeping local fields up to date)."""
    rng = np.random.default_rng(seed)
    kind, integer = kind.removesuffix("-int"), kind.endswith("-int")

    def draw(size=None):
        return rng.integers(-2, 3, size=size).astype(float) if integer else rng.normal(size=size)

    h = draw(n)
    J = np.zeros((n, n))
    if kind == "dense":
        upper = np.triu(draw((n, n)), 1)
        J = upper + upper.T
        model = dv.DenseIsing(h, J, c)
    elif kind == "sparse":
        edges = []
        for i, j in itertools.combinations(range(n), 2):
            # A ring keeps the graph connected; extra random chords make it frustrated.
            if j == i + 1 or (i == 0 and j == n - 1) or rng.random() < density * 0.5:
                v = float(draw())
                edges.append(dv.SparseEdge(i, j, v))
                J[i, j] += v
                J[j, i] += v
        model = dv.SparseIsing(h, edges, n, c)
    else:
        raise ValueError(kind)
    return Problem(model, h, J, c)


def all_states(n):
    """Every configuration of n spins as rows of a (2^n, n) array of +-1."""
    bits = (np.arange(2**n)[:, None] >> np.arange(n)[None, :]) & 1
    return 1 - 2 * bits


def exact_thermal(problem, beta):
    """Exact Boltzmann means (energy, signed magnetisation) at inverse temperature beta."""
    s = all_states(problem.n).astype(float)
    e = problem.c + s @ problem.h + 0.5 * np.einsum("ki,ij,kj->k", s, problem.J, s)
    w = np.exp(-beta * (e - e.min()))
    w /= w.sum()
    return float(w @ e), float(w @ s.mean(axis=1))


def run_python(code, omp_threads):
    """Run code in a fresh interpreter with OMP_NUM_THREADS set; return its stdout."""
    env = dict(os.environ, OMP_NUM_THREADS=str(omp_threads))
    env["PYTHONPATH"] = TESTS_DIR + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120, cwd=TESTS_DIR
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture(params=["dense", "sparse"])
def problem(request):
    return make_problem(request.param, 8, seed=13)


@pytest.fixture(params=["dense", "sparse", "dense-int", "sparse-int"])
def any_problem(request):
    """Also the integer models, whose chains take the maintained-field path."""
    return make_problem(request.param, 8, seed=13)


def run_child(code, timeout=60, omp_threads=None, args=()):
    """Run code in a fresh interpreter (so that a crash or a hang fails one test,
    not the suite); return the finished process without judging its exit code."""
    env = dict(os.environ)
    if omp_threads is not None:
        env["OMP_NUM_THREADS"] = str(omp_threads)
    env["PYTHONPATH"] = TESTS_DIR + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", code, *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=TESTS_DIR,
    )
