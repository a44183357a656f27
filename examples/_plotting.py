"""Shared set-up of the plotting examples: a headless matplotlib, the output
folder named on the command line, and one frustrated test problem."""

import argparse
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

DEFAULT_FOLDER = "dravena-plots"


def plots_folder(description):
    """The folder named on the command line (default ./dravena-plots), created."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument(
        "folder", nargs="?", default=DEFAULT_FOLDER, help=f"where to write the PNG files (default ./{DEFAULT_FOLDER})"
    )
    folder = parser.parse_args().folder
    os.makedirs(folder, exist_ok=True)
    return folder


def save(fig, folder, name):
    path = os.path.join(folder, name)
    fig.savefig(path, dpi=120)
    print("wrote", path)


def spin_glass(n=64, degree=6, seed=1):
    """A random regular graph with +-1 couplings: a small, frustrated spin glass."""
    rng = np.random.default_rng(seed)
    edges = set()
    while len(edges) < n * degree // 2:
        i, j = rng.choice(n, size=2, replace=False)
        edges.add((min(i, j), max(i, j)))
    J = {(int(i), int(j)): float(rng.choice([-1.0, 1.0])) for i, j in sorted(edges)}
    return dimod.BinaryQuadraticModel({v: 0.0 for v in range(n)}, J, 0.0, "SPIN")
