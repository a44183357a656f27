"""Catalyst-assisted quantum annealing on a maximum independent set problem.

The QUBO rewards each chosen vertex with -1 and penalises each chosen edge with
+2, so its minimum is minus the size of a largest independent set. In Ising
form every spin carries a linear field, which a LINEAR catalyst (lambda * M per
Trotter slice) can help or hinder; both catalyst annealers learn lambda from the
sampled covariance of M and the energy and print what they learned.
"""

import itertools
import time

import numpy as np

import _dravena as dv


def independent_set_qubo(n, p, seed):
    rng = np.random.default_rng(seed)
    edges = [(i, j) for i, j in itertools.combinations(range(n), 2) if rng.random() < p]
    entries = {(i, i): -1.0 for i in range(n)}
    for i, j in edges:
        entries[(i, j)] = 2.0
    return dv.QUBO(entries, n), edges


def describe(edges, spins):
    chosen = [i for i, s in enumerate(spins) if s == 1]
    conflicts = sum(1 for i, j in edges if spins[i] == 1 and spins[j] == 1)
    return f"{len(chosen)} vertices, {conflicts} conflicting edges"


def catalyst_demo(n=40, p=0.12, seed=11):
    qubo, edges = independent_set_qubo(n, p, seed)
    ising = qubo.to_ising()
    print(f"\nCatalyst annealing: maximum independent set of a random graph, {n} vertices, {len(edges)} edges")

    points = 10
    schedule = dv.SQASchedule.from_vectors(list(np.linspace(0.3, 4.0, points)), list(np.linspace(3.0, 0.05, points)))
    for kind in ("none", "linear"):
        annealer = dv.SQACatalystAnnealer(ising, schedule, trotter_slices=8, replicas=4, catalyst_type=kind)
        annealer.set_seed(2026)
        start = time.perf_counter()
        r = annealer.run(4, 1, cluster_sweeps=1, opt_iterations=6, samples_per_step=8, learning_rate=0.05)
        elapsed = time.perf_counter() - start
        print(
            f"  SQACatalystAnnealer ({kind:6s}) best QUBO energy {r.best_energy:+.0f} "
            f"({describe(edges, r.best_state.spins)}), per-iteration minima "
            f"{' '.join(f'{e:+.0f}' for e in r.energy_trace)}  ({elapsed:.2f} s)"
        )
        print(f"    learned strengths per schedule point: {' '.join(f'{x:+.3f}' for x in r.catalyst)}")

    betas = list(np.geomspace(0.3, 4.0, 8))
    gammas = list(np.linspace(2.0, 0.1, 8))
    for kind in ("none", "linear"):
        annealer = dv.SQAPTCatalystAnnealer(ising, betas, gammas, trotter_slices=8, catalyst_type=kind)
        annealer.set_seed(2026)
        start = time.perf_counter()
        r = annealer.run(2, 1, 120, swap_interval=1, cluster_sweeps=1, opt_interval=10, learning_rate=0.05)
        elapsed = time.perf_counter() - start
        print(
            f"  SQAPTCatalystAnnealer ({kind:6s}) best QUBO energy {r.best_energy:+.0f} "
            f"({describe(edges, r.best_state.spins)}), mean exchange acceptance "
            f"{np.mean(r.swap_acceptance_trace):.2f}  ({elapsed:.2f} s)"
        )
        print(f"    learned strengths per slot: {' '.join(f'{x:+.3f}' for x in r.catalyst)}")


if __name__ == "__main__":
    catalyst_demo()
