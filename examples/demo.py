"""Solve a real problem end to end: a small Max-Cut instance and a QUBO.

Max-Cut as an Ising problem: with spins s_i = +-1 for the two sides,
cut(s) = (W - E(s)) / 2 where E(s) = sum over edges of w_ij s_i s_j and W is the
total edge weight; maximising the cut is minimising E.
"""

import itertools
import os
import sys
import time

import numpy as np

import _dravena as dv
import dravena


def petersen_edges():
    outer = [(i, (i + 1) % 5) for i in range(5)]
    spokes = [(i, i + 5) for i in range(5)]
    inner = [(5 + i, 5 + (i + 2) % 5) for i in range(5)]
    return outer + spokes + inner


def random_maxcut_graph(n, p, seed):
    rng = np.random.default_rng(seed)
    return [(i, j) for i, j in itertools.combinations(range(n), 2) if rng.random() < p]


def exact_ground_energy(model, n):
    return min(model.energy(list(s)) for s in itertools.product((-1, 1), repeat=n))


def cut_of(edges, spins):
    return sum(1 for i, j in edges if spins[i] != spins[j])


def solve_gset(path):
    """G43 of the Gset benchmark (best-known cut 6660), when the data is at hand."""
    bqm = dravena.read_rudy(path)
    model, _ = dravena.ising_model(bqm)
    n, edges = bqm.num_variables, bqm.num_interactions
    W = sum(bqm.quadratic.values())
    print(f"\nGset {os.path.basename(path)}: {n} vertices, {edges} edges")
    annealer = dv.ReplicaAnnealer(model, dv.AnnealSchedule.linear(0.1, 3.0, 1000), 16)
    annealer.set_seed(43)
    start = time.perf_counter()
    result = annealer.run(2)
    elapsed = time.perf_counter() - start
    cuts = sorted(((W - rep.best_energy) / 2 for rep in result.replicas), reverse=True)
    print(
        f"  ReplicaAnnealer (16 x 2000 sweeps)  best cut {(W - result.global_best_energy) / 2:.0f}"
        f"  (replica cuts {cuts[0]:.0f} .. {cuts[-1]:.0f}, {elapsed:.2f} s)"
    )


def main():
    print(f"dravena {dv.version_string()}")

    # 1. Max-Cut of the Petersen graph (best cut 12), dense and sparse forms.
    edges = petersen_edges()
    n = 10
    J = np.zeros((n, n))
    for i, j in edges:
        J[i, j] = J[j, i] = 1.0
    dense = dv.DenseIsing(np.zeros(n), J)
    sparse = dv.SparseIsing(np.zeros(n), [dv.SparseEdge(i, j, 1.0) for i, j in edges], n)
    print(
        f"\nPetersen graph Max-Cut: {n} vertices, {len(edges)} edges, exact ground energy "
        f"{exact_ground_energy(dense, n):+.1f}"
    )
    schedule = dv.AnnealSchedule.linear(0.1, 3.0, 50)
    for name, model in (("dense", dense), ("sparse", sparse)):
        annealer = dv.Annealer(model, schedule)
        annealer.set_seed(2026)
        result = annealer.run(10)
        print(
            f"  Annealer ({name:6s}) best energy {result.best_energy:+.1f}, "
            f"cut {cut_of(edges, result.best_state.spins)}"
        )

    # 2. A larger random graph with all three classical annealers.
    n = 200
    edges = random_maxcut_graph(n, 0.05, seed=7)
    sparse = dv.SparseIsing(np.zeros(n), [dv.SparseEdge(i, j, 1.0) for i, j in edges], n)
    W = len(edges)
    print(f"\nRandom graph Max-Cut: {n} vertices, {W} edges")
    schedule = dv.AnnealSchedule.linear(0.05, 3.0, 100)

    start = time.perf_counter()
    single = dv.Annealer(sparse, schedule)
    single.set_seed(1)
    r1 = single.run(20)
    t1 = time.perf_counter() - start
    print(
        f"  Annealer                  best energy {r1.best_energy:+.1f}  cut {(W - r1.best_energy) / 2:.0f}"
        f"  ({t1 * 1e3:.1f} ms)"
    )

    start = time.perf_counter()
    replicas = dv.ReplicaAnnealer(sparse, schedule, 16)
    replicas.set_seed(1)
    r2 = replicas.run(20)
    t2 = time.perf_counter() - start
    hits = sum(1 for rep in r2.replicas if rep.best_energy == r2.global_best_energy)
    print(
        f"  ReplicaAnnealer (16)      best energy {r2.global_best_energy:+.1f}  "
        f"cut {(W - r2.global_best_energy) / 2:.0f}  ({hits}/16 replicas reach it, {t2 * 1e3:.1f} ms)"
    )

    start = time.perf_counter()
    ladder = list(np.geomspace(0.1, 3.0, 12))
    pt = dv.ParallelTemperingAnnealer(sparse, ladder)
    pt.set_seed(1)
    r3 = pt.run(sweeps_per_step=5, steps=200, swap_interval=1)
    t3 = time.perf_counter() - start
    print(
        f"  ParallelTempering (12)    best energy {r3.best_energy:+.1f}  cut {(W - r3.best_energy) / 2:.0f}"
        f"  (mean exchange acceptance {np.mean(r3.swap_acceptance_trace):.2f}, {t3 * 1e3:.1f} ms)"
    )

    # 3. A QUBO: choose a maximum independent set of the Petersen graph
    #    (reward -1 per chosen vertex, penalty +2 per chosen edge; optimum -4).
    entries = {(i, i): -1.0 for i in range(10)}
    for i, j in petersen_edges():
        entries[(i, j)] = 2.0
    qubo = dv.QUBO(entries, 10)
    ising = qubo.to_ising()
    annealer = dv.Annealer(ising, dv.AnnealSchedule.linear(0.1, 5.0, 60))
    annealer.set_seed(3)
    res = annealer.run(10)
    chosen = [i for i, s in enumerate(res.best_state.spins) if s == 1]
    print(f"\nQUBO (max independent set of the Petersen graph) as Ising: {ising.size()} spins")
    print(f"  best QUBO energy {res.best_energy:+.1f}, chosen vertices {chosen}")

    __import__("demo_ctpimc").demo_ctpimc()

    # 4. A public benchmark graph, read from its path (pass another as the first argument).
    here = os.path.dirname(os.path.abspath(__file__))
    gset = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "shared", "data", "gset", "G43.txt")
    if os.path.exists(gset):
        solve_gset(gset)
    else:
        print(f"\n(no Gset graph at {gset}; pass a rudy-format file to solve one)")

    __import__("demo_sqa").demo_sqa()
    __import__("demo_catalyst").catalyst_demo()


if __name__ == "__main__":
    main()
