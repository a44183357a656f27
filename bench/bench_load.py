"""Calls on a machine that is doing something else: each case is timed idle,
then with one other process keeping a core busy, and the ratio printed.

A call should slow down at most in proportion to the share of the cores it
gets: with one busy process beside it on two cores, about 1.5x, and no case
should pass 3x. Figures are the best of a few repetitions.

    .venv/bin/python bench/bench_load.py [--repeat 3] [--busy 1]
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import time

import dimod
import numpy as np

import _dravena as dv
import dravena


def spin_forever():
    x = 0
    while True:
        x += 1


def quick_start_model():
    return dv.DenseIsing(np.array([0.1, 0.0, -0.2]), np.array([[0, 1, 1], [1, 0, -1], [1, -1, 0]], float), c=0.5)


def sparse_model(n, seed=1):
    rng = np.random.default_rng(seed)
    edges = {}
    for i in range(n):
        for j in rng.choice(n, 3, replace=False):
            if i != j:
                edges[(min(i, j), max(i, j))] = float(rng.normal())
    return dravena.ising_model(dimod.BinaryQuadraticModel({}, edges, 0.0, "SPIN"), form="sparse")[0]


def cases():
    tiny = quick_start_model()
    tiny_schedule = dv.SQASchedule.from_vectors([5.0] * 100, list(np.linspace(3.0, 0.01, 100)))
    mid = sparse_model(256)
    mid_schedule = dv.SQASchedule.from_vectors([5.0] * 300, list(np.linspace(3.0, 0.01, 300)))
    ladder = list(np.geomspace(3.0, 0.05, 8))
    small_bqm = dimod.generators.ran_r(1, 20, seed=2)

    def seeded(annealer):
        annealer.set_seed(1)
        return annealer

    return {
        "quick start SQAAnnealer (3 spins)": lambda: seeded(dv.SQAAnnealer(tiny, tiny_schedule, 8, replicas=4)).run(
            1, 1, 1
        ),
        "quick start SQACatalystAnnealer (3 spins)": lambda: seeded(
            dv.SQACatalystAnnealer(tiny, tiny_schedule, 8, replicas=4, catalyst_type="linear")
        ).run(1, 1, opt_iterations=8),
        "quick start SQAPTCatalystAnnealer (3 spins)": lambda: seeded(
            dv.SQAPTCatalystAnnealer(tiny, [5.0] * 8, ladder, 8, catalyst_type="mean_field")
        ).run(1, 1, steps=200),
        "SQAAnnealer 256 spins, 16 slices, 4 replicas": lambda: seeded(
            dv.SQAAnnealer(mid, mid_schedule, 16, replicas=4)
        ).run(1, 1, 0),
        "SQAParallelTemperingAnnealer 256 spins, 8 rungs": lambda: seeded(
            dv.SQAParallelTemperingAnnealer(mid, [5.0] * 8, ladder, 16)
        ).run(1, 1, 300),
        "SQACatalystAnnealer 256 spins, 4 replicas": lambda: seeded(
            dv.SQACatalystAnnealer(mid, mid_schedule, 16, replicas=4, catalyst_type="linear")
        ).run(1, 1, opt_iterations=1, samples_per_step=2),
        "ReplicaAnnealer 256 spins, 4 replicas": lambda: seeded(
            dv.ReplicaAnnealer(mid, dv.AnnealSchedule.linear(0.1, 3, 3000), replicas=4)
        ).run(1),
        "CTPIMCAnnealer 256 spins, 4 reads": lambda: seeded(dv.CTPIMCAnnealer(mid, mid_schedule)).run(1, reads=4),
        "QuantumParallelTemperingSampler 1000 reads (20 spins)": lambda: (
            dravena.QuantumParallelTemperingSampler().sample(small_bqm, num_reads=1000, num_sweeps=20, seed=1)
        ),
        "CatalystParallelTemperingSampler 1000 reads (20 spins)": lambda: (
            dravena.CatalystParallelTemperingSampler().sample(small_bqm, num_reads=1000, num_sweeps=20, seed=1)
        ),
        "SimulatedQuantumAnnealingSampler 8 reads (64 spins)": lambda: (
            dravena.SimulatedQuantumAnnealingSampler().sample(
                dimod.generators.ran_r(1, 64, seed=3), num_reads=8, num_sweeps=300, seed=1
            )
        ),
    }


def best_time(call, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--busy", type=int, default=1, help="busy processes beside the calls (default 1)")
    args = parser.parse_args()
    table = cases()
    idle = {name: best_time(call, args.repeat) for name, call in table.items()}
    busy = [multiprocessing.Process(target=spin_forever, daemon=True) for _ in range(args.busy)]
    for process in busy:
        process.start()
    try:
        time.sleep(0.2)
        loaded = {name: best_time(call, args.repeat) for name, call in table.items()}
    finally:
        for process in busy:
            process.terminate()
            process.join()
    print(f"{'case':58s} {'idle s':>9s} {'loaded s':>9s} {'ratio':>6s}")
    for name in table:
        print(f"{name:58s} {idle[name]:9.4f} {loaded[name]:9.4f} {loaded[name] / idle[name]:6.2f}")
    print(f"(cores: {len(os.sched_getaffinity(0))}, {args.busy} busy process(es) while loaded)")


if __name__ == "__main__":
    main()
