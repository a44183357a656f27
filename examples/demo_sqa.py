"""Simulated quantum annealing on Max-Cut problems with a known optimum.

The transverse field Gamma lets each spin tunnel between its two values; the
path-integral form holds P coupled copies (Trotter slices) of the configuration.
Annealing lowers Gamma while raising beta, and the best slice seen is the answer.
"""

import itertools
import os
import time

import numpy as np

import _dravena as dv


def maxcut_model(n, edges):
    return dv.SparseIsing(np.zeros(n), [dv.SparseEdge(i, j, w) for i, j, w in edges], n)


def exact_min_energy(n, edges):
    """Brute force over all 2^n cuts, vectorised (n up to about 22)."""
    bits = (np.arange(2**n)[:, None] >> np.arange(n)[None, :]) & 1
    s = 1 - 2 * bits.astype(np.int8)
    e = np.zeros(2**n)
    for i, j, w in edges:
        e += w * s[:, i] * s[:, j]
    return float(e.min())


def quantum_schedule(points, beta=3.0, gamma=2.0):
    """beta rises and Gamma falls along s in (0, 1]: the path-integral weight of
    s*H - gamma*(1 - s)*sum sigma_x at inverse temperature beta."""
    s = np.linspace(0.02, 1.0, points)
    return dv.SQASchedule.from_vectors(list(beta * s), list(gamma * (1 - s) / s))


def read_rudy(path):
    with open(path) as f:
        n, _ = map(int, f.readline().split())
        edges = [(int(i) - 1, int(j) - 1, float(w)) for i, j, w in (line.split() for line in f if line.strip())]
    return n, edges


def demo_sqa(gset_dir=None):
    print("\nSimulated quantum annealing")

    # A random 3-regular-like graph small enough to know its maximum cut exactly.
    n = 20
    rng = np.random.default_rng(5)
    edges = [(i, j, 1.0) for i, j in itertools.combinations(range(n), 2) if rng.random() < 0.16]
    model, W = maxcut_model(n, edges), len(edges)
    best_cut = (W - exact_min_energy(n, edges)) / 2
    print(f"  random graph: {n} vertices, {W} edges, maximum cut {best_cut:.0f} (brute force)")

    sqa = dv.SQAAnnealer(model, quantum_schedule(200), trotter_slices=16, replicas=8)
    sqa.set_seed(7)
    t = time.perf_counter()
    r = sqa.run(sweeps_per_beta=1, worldline_sweeps=0, cluster_sweeps=1)
    print(
        f"  SQAAnnealer (8 replicas x 16 slices)      cut {(W - r.best_energy) / 2:.0f}"
        f"  ({(time.perf_counter() - t) * 1e3:.1f} ms)"
    )

    ladder_betas = list(np.geomspace(0.3, 3.0, 8))
    ladder_gammas = list(np.geomspace(2.0, 0.1, 8))
    pt = dv.SQAParallelTemperingAnnealer(model, ladder_betas, ladder_gammas, trotter_slices=8)
    pt.set_seed(7)
    t = time.perf_counter()
    p = pt.run(sweeps_per_step=1, worldline_sweeps=0, steps=300, swap_interval=1, cluster_sweeps=1)
    print(
        f"  SQAParallelTempering (8 rungs x 8 slices) cut {(W - p.best_energy) / 2:.0f}"
        f"  (mean exchange acceptance {np.mean(p.swap_acceptance_trace):.2f},"
        f" {(time.perf_counter() - t) * 1e3:.1f} ms)"
    )

    # Gset G11: an 800-vertex toroidal grid with +-1 weights, best-known cut 564.
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(gset_dir or os.path.join(here, "..", "..", "shared", "data", "gset"), "G11.txt")
    if not os.path.exists(path):
        print(f"  (no Gset graph at {path})")
        return
    n, edges = read_rudy(path)
    model, W = maxcut_model(n, edges), sum(w for _, _, w in edges)
    sqa = dv.SQAAnnealer(model, quantum_schedule(400), trotter_slices=16, replicas=4)
    sqa.set_seed(11)
    t = time.perf_counter()
    r = sqa.run(1, 0, 1)
    print(
        f"  Gset G11 ({n} vertices, best-known cut 564): SQAAnnealer cut {(W - r.best_energy) / 2:.0f}"
        f"  ({time.perf_counter() - t:.2f} s)"
    )


if __name__ == "__main__":
    demo_sqa()
