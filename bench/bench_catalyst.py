"""Catalyst annealers: cost of the catalyst against the plain quantum annealers.

    .venv/bin/python bench/bench_catalyst.py [--quick]

Spin updates per second (schedule points or steps x slice sweeps x replicas x
slices x spins / wall time) of SQACatalystAnnealer for every catalyst kind next to
SQAAnnealer doing the same slice sweeps, and of SQAPTCatalystAnnealer next to
SQAParallelTemperingAnnealer, on a dense all-to-all Gaussian model and on a sparse
+-1 lattice. The catalyst annealers also sample (energy and catalyst value after
every sampling sweep) and learn; the ratio shows what that costs. Runs use both
cores; the machine is shared, so each figure is the fastest of a few rounds and
still noisy.
"""

import argparse
import time

import numpy as np

import _dravena as dv


def dense_model(n, seed=1):
    rng = np.random.default_rng(seed)
    upper = np.triu(rng.normal(size=(n, n)), 1)
    return dv.DenseIsing(rng.normal(size=n), upper + upper.T)


def lattice_model(side, seed=2):
    rng = np.random.default_rng(seed)
    n = side * side
    edges = []
    for r in range(side):
        for c in range(side):
            i = r * side + c
            for j in (r * side + (c + 1) % side, ((r + 1) % side) * side + c):
                edges.append(dv.SparseEdge(i, j, float(rng.choice([-1.0, 1.0]))))
    return dv.SparseIsing(np.zeros(n), edges, n)


def fastest(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    rounds = 2 if args.quick else 3
    points, slices, replicas, sweeps, samples = 16, 16, 4, 4, 4
    s = np.linspace(0.05, 1.0, points)
    schedule = dv.SQASchedule.from_vectors(list(3.0 * s), list(2.0 * (1 - s) / s))
    ladder_b, ladder_g = list(np.geomspace(0.3, 3.0, 6)), list(np.linspace(2.0, 0.1, 6))
    steps = 40 if args.quick else 100

    for name, model in (("dense n=128", dense_model(128)), ("lattice n=1024", lattice_model(32))):
        n = model.size()
        print(
            f"\n{name}: {points} points x {slices} slices x {replicas} replicas; "
            f"{sweeps} equilibration + {samples} sampling slice sweeps per point"
        )
        updates = points * (sweeps + samples) * replicas * slices * n

        def plain():
            a = dv.SQAAnnealer(model, schedule, slices, replicas)
            a.set_seed(1)
            a.run(sweeps + samples, 0, 0)

        t_plain = fastest(plain, rounds)
        print(f"  SQAAnnealer                      {updates / t_plain / 1e6:7.1f} M updates/s")
        for kind in dv.CATALYST_TYPES:

            def catalyst():
                a = dv.SQACatalystAnnealer(model, schedule, slices, replicas, catalyst_type=kind)
                a.set_seed(1)
                a.run(sweeps, 0, 0, opt_iterations=1, samples_per_step=samples)

            t = fastest(catalyst, rounds)
            print(
                f"  SQACatalystAnnealer {kind:12s} {updates / t / 1e6:7.1f} M updates/s"
                f"  (time x{t / t_plain:.2f} of SQAAnnealer)"
            )

        rungs = len(ladder_b)
        updates = steps * 2 * rungs * slices * n

        def plain_ladder():
            a = dv.SQAParallelTemperingAnnealer(model, ladder_b, ladder_g, slices)
            a.set_seed(1)
            a.run(2, 0, steps, 1, 0)

        t_plain = fastest(plain_ladder, rounds)
        print(
            f"  SQAParallelTemperingAnnealer     {updates / t_plain / 1e6:7.1f} M updates/s  ({rungs} rungs, "
            f"{steps} steps x 2 slice sweeps)"
        )
        for kind in dv.CATALYST_TYPES:

            def catalyst_ladder():
                a = dv.SQAPTCatalystAnnealer(model, ladder_b, ladder_g, slices, catalyst_type=kind)
                a.set_seed(1)
                a.run(2, 0, steps, 1, 0, opt_interval=4)

            t = fastest(catalyst_ladder, rounds)
            print(
                f"  SQAPTCatalystAnnealer {kind:10s} {updates / t / 1e6:7.1f} M updates/s"
                f"  (time x{t / t_plain:.2f} of SQAParallelTemperingAnnealer)"
            )


if __name__ == "__main__":
    main()
