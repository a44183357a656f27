"""Zero-change flips: the Metropolis rule ("always") against a coin ("coin"),
at equal sweeps, on the annealers the classical samplers use.

For each instance and read length: the fraction p of reads that reach the
target, the processor time of a read (one thread: set OMP_NUM_THREADS=1), and
the time to target TTT99 = t_read * ln(0.01) / ln(1 - p) ("-" when no read
reached it). The two rules run interleaved, read length by read length, with
the samplers' default beta range.

    OMP_NUM_THREADS=1 python bench/bench_ties.py [--quick]

Instances: Gset G1 and G43 (best-known cuts 11624, 6660; from ../shared/data/gset
when present), OR-Library bqp250_1 (best known 45607), a 3-D +-J lattice L=8
(periodic; target: the best energy any run here reached) and rings of 100 and
1000 spins.
"""

import math
import os
import sys
import time
from pathlib import Path

import dimod
import numpy as np

import _dravena as dv
import dravena
from dravena._models import IsingProblem

DATA = Path(__file__).resolve().parent.parent.parent.parent / "shared" / "data"


def gset(name):
    path = DATA / "gset" / f"{name}.txt"
    lines = path.read_text().split("\n")
    n, _ = map(int, lines[0].split())
    quadratic = {}
    for line in lines[1:]:
        if line.strip():
            i, j, w = line.split()
            key = (int(i) - 1, int(j) - 1)
            quadratic[key] = quadratic.get(key, 0.0) + float(w)
    bqm = dimod.BinaryQuadraticModel({k: 0.0 for k in range(n)}, quadratic, 0.0, "SPIN")
    total = sum(quadratic.values())
    return bqm, total


def bqp(name):
    lines = [line for line in (DATA / "bqp" / name).read_text().split("\n") if line and not line.startswith("c")]
    n = int(lines[0].split()[3])
    linear, quadratic = {k: 0.0 for k in range(n)}, {}
    for line in lines[1:]:
        i, j, q = line.split()
        i, j, q = int(i), int(j), -float(q)  # maximisation as a minimum
        if i == j:
            linear[i] += q
        else:
            quadratic[(i, j)] = quadratic.get((i, j), 0.0) + q
    return dimod.BinaryQuadraticModel(linear, quadratic, 0.0, "BINARY")


def lattice3d(side, seed):
    rng = np.random.default_rng(seed)

    def at(x, y, z):
        return ((x % side) * side + y % side) * side + z % side

    quadratic = {}
    for x in range(side):
        for y in range(side):
            for z in range(side):
                for dx, dy, dz in ((1, 0, 0), (0, 1, 0), (0, 0, 1)):
                    quadratic[(at(x, y, z), at(x + dx, y + dy, z + dz))] = float(rng.choice([-1.0, 1.0]))
    return dimod.BinaryQuadraticModel({}, quadratic, 0.0, "SPIN")


def ring(n):
    return dimod.BinaryQuadraticModel({}, {(i, (i + 1) % n): -1.0 for i in range(n)}, 0.0, "SPIN")


def instances(quick):
    out = []
    if (DATA / "gset" / "G1.txt").exists():
        for name, best in (("G1", 11624), ("G43", 6660)):
            bqm, total = gset(name)
            # cut = (total - E) / 2 for the Ising form sum w_ij s_i s_j.
            out.append((name, bqm, total - 2 * best, (300, 1000, 3000)))
    if (DATA / "bqp" / "bqp250_1.qubo").exists():
        out.append(("bqp250_1", bqp("bqp250_1.qubo"), None, (100, 300, 1000)))
    out.append(("3d-pm-J-L8", lattice3d(8, 1), None, (300, 1000, 3000)))
    out.append(("ring-100", ring(100), -100.0, (100, 1000, 10000)))
    out.append(("ring-1000", ring(1000), -1000.0, (1000, 10000)))
    if quick:
        out = [(name, bqm, target, lengths[:2]) for name, bqm, target, lengths in out]
    return out


def run(model, beta_range, sweeps, reads, rule, seed, engine):
    betas = np.geomspace(beta_range[0], beta_range[1], sweeps)
    schedule = dv.AnnealSchedule.from_betas(betas)
    annealer = (
        dv.MultiSpinAnnealer(model, schedule, reads)
        if engine == "multispin"
        else dv.ReplicaAnnealer(model, schedule, reads)
    )
    annealer.tie_rule = rule
    annealer.set_seed(seed)
    start = time.process_time()
    result = annealer.run(1)
    seconds = time.process_time() - start
    if engine == "multispin":
        energies = np.asarray(result.best_energies)
    else:
        energies = np.array([r.best_energy for r in result.replicas])
    return energies, seconds


def main():
    quick = "--quick" in sys.argv
    reads = 32 if quick else 64
    print(f"{reads} reads per cell; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}")
    print(f"{'instance':12} {'engine':9} {'sweeps':>6} | {'rule':6} {'p':>6} {'ms/read':>9} {'TTT99 s':>9}")
    for name, bqm, target, lengths in instances(quick):
        problem = IsingProblem.from_bqm(bqm)
        model = problem.model()
        beta_range = dravena.default_beta_range(problem)
        engines = ["replica"]
        try:
            dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas([1.0]), 1)
            engines.append("multispin")
        except ValueError:
            pass
        cells = []
        for engine in engines:
            for sweeps in lengths:
                for rule in ("always", "coin"):
                    energies, seconds = run(model, beta_range, sweeps, reads, rule, 1000 + sweeps, engine)
                    cells.append((engine, sweeps, rule, energies, seconds))
        goal = target if target is not None else min(float(c[3].min()) for c in cells)
        for engine, sweeps, rule, energies, seconds in cells:
            p = float(np.mean(energies <= goal + 1e-6 * max(1.0, abs(goal))))
            t_read = seconds / reads
            ttt = t_read * math.log(0.01) / math.log(1 - p) if 0 < p < 1 else (t_read if p == 1 else math.inf)
            ttt_text = f"{ttt:9.4f}" if math.isfinite(ttt) else f"{'-':>9}"
            print(f"{name:12} {engine:9} {sweeps:6d} | {rule:6} {p:6.3f} {1e3 * t_read:9.3f} {ttt_text}")
        print(f"{name:12} target energy {goal:g}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
