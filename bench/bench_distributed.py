"""The cost of sampling through Dask: reads per second on a LocalCluster of 2
single-thread worker processes against one local sampler call with 2 threads,
at one read per chunk, at the default chunk size and at large chunks, on a
small and a large problem; then a batch of 50 Gset-sized problems.

    .venv/bin/python bench/bench_distributed.py [--quick]

Each figure is the best of a few runs (the machine may be shared). The ratio
column is cluster reads/s over local reads/s: the share of the local speed
that the engine keeps.
"""

from __future__ import annotations

import argparse
import time

import dimod
import numpy as np
from dask.distributed import Client, LocalCluster

import dravena
import dravena.distributed as dd

SA = dravena.SimulatedAnnealingSampler


def gset_like(n: int, edges: int, seed: int) -> dimod.BinaryQuadraticModel:
    """A random graph with +-1 couplings, of the size of the G-set instances
    (G1: 800 vertices, 19176 edges)."""
    rng = np.random.default_rng(seed)
    pairs = set()
    while len(pairs) < edges:
        a, b = rng.integers(0, n, size=2)
        if a != b:
            pairs.add((min(a, b), max(a, b)))
    quadratic = {(int(a), int(b)): float(rng.choice([-1.0, 1.0])) for a, b in sorted(pairs)}
    return dimod.BinaryQuadraticModel({v: 0.0 for v in range(n)}, quadratic, 0.0, "SPIN")


def best_of(repeats: int, run) -> float:
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        run()
        times.append(time.perf_counter() - t)
    return min(times)


def overhead_table(client, repeats: int, quick: bool) -> list[tuple]:
    sqa = dravena.SimulatedQuantumAnnealingSampler
    problems = {
        "SA small (n=100 dense)": (SA, dimod.generators.ran_r(1, 100, seed=1), dict(num_sweeps=1000), 256),
        "SA large (n=1000 dense)": (SA, dimod.generators.ran_r(1, 1000, seed=2), dict(num_sweeps=1000), 32),
        "SQA (n=100 dense, 8 slices)": (sqa, dimod.generators.ran_r(1, 100, seed=3), dict(num_sweeps=1000), 32),
    }
    rows = []
    for name, (sampler, bqm, parameters, reads) in problems.items():
        if quick:
            reads //= 4
        local = best_of(repeats, lambda: sampler().sample(bqm, num_reads=reads, seed=1, **parameters))
        default = dd.default_chunk_reads(sampler, bqm, reads, **parameters)
        for label, chunk in (("1 read", 1), (f"default ({default})", default), (f"{reads // 2} reads", reads // 2)):
            there = best_of(
                repeats,
                lambda: dd.sample(
                    sampler, bqm, client=client, num_reads=reads, seed=1, chunk_reads=chunk, **parameters
                ),
            )
            rows.append((name, label, 2e3 * local / reads, reads / local, reads / there, local / there))
    return rows


def batch_table(client, repeats: int, quick: bool) -> list[tuple]:
    count = 10 if quick else 50
    problems = [gset_like(800, 19176, seed) for seed in range(count)]
    parameters = dict(num_sweeps=500)
    reads = 16

    def local_loop():
        for bqm in problems:
            SA().sample(bqm, num_reads=reads, seed=1, **parameters)

    local = best_of(repeats, local_loop)
    there = best_of(
        repeats, lambda: dd.sample_batch(SA, problems, [parameters] * count, client=client, num_reads=reads, seed=1)
    )
    default = dd.default_chunk_reads(SA, problems[0], reads, **parameters)
    return [(f"{count} problems x {reads} reads, chunk {default}", count / local, count / there, local / there)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer reads and problems, one run each")
    args = parser.parse_args()
    repeats = 1 if args.quick else 3

    t = time.perf_counter()
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        ) as cluster,
        Client(cluster) as client,
    ):
        print(f"LocalCluster of 2 single-thread worker processes up in {time.perf_counter() - t:.1f} s")
        client.run(lambda: SA().sample(dimod.generators.ran_r(1, 8, seed=0), num_reads=1))  # warm imports
        print(f"\nReads per second, one local call with 2 threads against the cluster (best of {repeats}):\n")
        print("(ms/read: a read's time on one of the local call's two threads)\n")
        print(f"{'problem':28s} {'chunk':14s} {'ms/read':>8s} {'local/s':>9s} {'cluster/s':>10s} {'ratio':>6s}")
        for name, label, ms, local, there, ratio in overhead_table(client, repeats, args.quick):
            print(f"{name:28s} {label:14s} {ms:8.1f} {local:9.1f} {there:10.1f} {ratio:6.2f}")
        print("\nBatch of Gset-sized problems (800 variables, 19176 +-1 couplings, 500 sweeps), problems per second:\n")
        print(f"{'batch':40s} {'local/s':>9s} {'cluster/s':>10s} {'ratio':>6s}")
        for label, local, there, ratio in batch_table(client, repeats, args.quick):
            print(f"{label:40s} {local:9.2f} {there:10.2f} {ratio:6.2f}")


if __name__ == "__main__":
    main()
