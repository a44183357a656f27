"""Shared set-up of the plotting examples: a headless matplotlib, the output
folder, and one frustrated test problem."""

import os
import sys

import numpy as np

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: F401  (re-exported)
except ImportError:
    sys.exit("These examples draw with matplotlib: pip install 'dravena[examples]'")

import dimod

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plots")


def output(name):
    os.makedirs(OUT, exist_ok=True)
    return os.path.join(OUT, name)


def spin_glass(n=64, degree=6, seed=1):
    """A random regular graph with +-1 couplings: a small, frustrated spin glass."""
    rng = np.random.default_rng(seed)
    edges = set()
    while len(edges) < n * degree // 2:
        i, j = rng.choice(n, size=2, replace=False)
        edges.add((min(i, j), max(i, j)))
    J = {(int(i), int(j)): float(rng.choice([-1.0, 1.0])) for i, j in sorted(edges)}
    return dimod.BinaryQuadraticModel({v: 0.0 for v in range(n)}, J, 0.0, "SPIN")
