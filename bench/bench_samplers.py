"""Cost of the dimod sampler layer over the annealers it drives.

Prints the time to turn a dimod model into a core model (dense and sparse) and
the time of a SimulatedAnnealingSampler call against the ReplicaAnnealer run
it makes, on the same schedule and seed. Times are wall-clock medians of a few
repeats; on a shared machine they are noisy.
"""

import statistics
import time

import dimod
import numpy as np

import _dravena as dv
import dravena
from dravena import samplers


def median_time(call, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def regular_graph_bqm(n, degree, seed):
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), degree // 2)
    cols = (rows + rng.integers(1, n, size=rows.size)) % n
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(n), (rows, cols, rng.choice([-1.0, 1.0], size=rows.size)), 0.0, "SPIN"
    )


def main():
    print(f"dravena {dravena.__version__} sampler layer")
    print("\nconversion dimod model -> core model")
    cases = [
        ("sparse", regular_graph_bqm(2_000, 6, 1)),
        ("sparse", regular_graph_bqm(20_000, 6, 2)),
        ("dense", dimod.generators.ran_r(1, 500, seed=3)),
        ("dense", dimod.generators.ran_r(1, 1_500, seed=4)),
    ]
    for form, bqm in cases:
        seconds = median_time(lambda: dravena.ising_model(bqm, form))
        print(f"  {form:6s} n={len(bqm):6d} interactions={bqm.num_interactions:8d}  {seconds * 1e3:8.1f} ms")

    print("\nSimulatedAnnealingSampler call against the ReplicaAnnealer run it makes (64 reads, 1000 sweeps)")
    for bqm in (regular_graph_bqm(1_000, 6, 5), dimod.generators.ran_r(1, 300, seed=6)):
        sampler = dravena.SimulatedAnnealingSampler()
        model, _ = dravena.ising_model(bqm)
        beta_range = dravena.default_beta_range(bqm)
        betas = list(np.geomspace(*beta_range, 1000))
        seed = samplers.read_seeds(9, 1)[0]

        def direct():
            annealer = dv.ReplicaAnnealer(model, dv.AnnealSchedule.from_betas(betas), 64)
            annealer.set_seed(seed)
            annealer.run(1)

        t_sampler = median_time(lambda: sampler.sample(bqm, num_reads=64, num_sweeps=1000, seed=9))
        t_direct = median_time(direct)
        form = "dense" if isinstance(model, dv.DenseIsing) else "sparse"
        print(
            f"  {form:6s} n={len(bqm):5d}: sampler {t_sampler:7.3f} s, annealer {t_direct:7.3f} s, "
            f"ratio {t_sampler / t_direct:5.2f}"
        )


if __name__ == "__main__":
    main()
