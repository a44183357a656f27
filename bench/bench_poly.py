"""Higher-order and one-hot models: flip rate and time to target.

Run with the project's interpreter after `pip install openjij` into it (the
peer is used as a black box through its public samplers):

    .venv/bin/python bench/bench_poly.py            # every table
    .venv/bin/python bench/bench_poly.py --only poly|discrete

Every figure is per thread: the process runs with OMP_NUM_THREADS=1 and times
are process CPU seconds, so other users of the machine inflate them little.

Tables:
1. Single-flip rate (proposals per second) on random 3-body and 4-body spin
   glasses on 3-regular hypergraphs (+-1 and Gaussian couplings): ours
   (PolyReplicaAnnealer) against OpenJij's SASampler.sample_hubo at its own
   fastest settings (its defaults: Metropolis, xorshift, one thread). Each
   rate is the difference of two calls (many sweeps, few sweeps), so the
   per-call set-up is not counted for either.
2. Time to target (TTT99: the time of one read times the reads needed for a
   99% chance of one hit, at the best sweep count of a grid) on a 3-body
   glass and a random 3-SAT-like HUBO: PolyAnnealingSampler, OpenJij's
   sample_hubo (one call per read, seeded seed + read: a single seeded call
   repeats one sample) and our SimulatedAnnealingSampler on
   dimod.make_quadratic of the same model (strength: twice the largest
   coefficient of the spin form; hits are judged on the polynomial's own
   energy of the original variables, so a broken reduction cannot count).
   The target is within 2% of the lowest energy of a reference run (16 reads
   of 30,000 sweeps of ours) for the glasses, and no violated clause for SAT.
3. One-hot problems, time to the feasible optimum: assignment (n x n, costs
   1..100; exact optimum from scipy's linear_sum_assignment), graph
   colouring (planted k-colouring, 0 conflicts). Ours: sample_dqm with a
   variable per row / node; the assignment's columns, and nothing else, stay
   penalties (2P per pair of rows on one column, P = 100), crossed by
   exchanges of two rows' columns (swap_fraction 0.5); on assignment both of
   our samplers anneal over betas 0.01..1 (the costs' scale), OpenJij at its
   defaults. Against: our
   SimulatedAnnealingSampler and OpenJij's SASampler.sample_qubo on the full
   penalty form (every row and column, or node, a one-hot penalty P).
"""

import argparse
import math
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import dimod  # noqa: E402
import numpy as np  # noqa: E402

import _dravena  # noqa: E402
import dravena  # noqa: E402
from dravena.poly import PolyAnnealingSampler  # noqa: E402

try:
    import openjij
except ImportError:  # the tables print without the peer's columns
    openjij = None


def cpu(call):
    start = time.process_time()
    out = call()
    return time.process_time() - start, out


def hypergraph(n, k, gaussian, seed):
    """A 3-regular k-uniform hypergraph: three random partitions of the spins
    into groups of k, one term per group."""
    rng = np.random.default_rng(seed)
    terms = {}
    for _ in range(3):
        perm = rng.permutation(n)
        for t in range(n // k):
            key = tuple(sorted(int(v) for v in perm[t * k : (t + 1) * k]))
            terms[key] = terms.get(key, 0.0) + (float(rng.normal()) if gaussian else float(rng.choice([-1.0, 1.0])))
    return terms


def sat_hubo(n, clauses, seed):
    """Random 3-SAT as a HUBO: each clause adds prod(literal is false), so the
    energy counts the violated clauses."""
    rng = np.random.default_rng(seed)
    poly = dimod.BinaryPolynomial({}, "BINARY")
    for _ in range(clauses):
        vs = rng.choice(n, 3, replace=False)
        signs = rng.choice([True, False], 3)
        # literal false: x = 0 for a positive literal (1 - x), x = 1 for a negated one (x)
        factors = [((), 1.0, (int(v),), -1.0) if pos else ((int(v),), 1.0, None, 0.0) for v, pos in zip(vs, signs)]
        expansion = {(): 1.0}
        for a_vars, a_c, b_vars, b_c in factors:
            nxt = {}
            for term, c in expansion.items():
                nxt[tuple(sorted(set(term + a_vars)))] = nxt.get(tuple(sorted(set(term + a_vars))), 0.0) + c * a_c
                if b_vars is not None:
                    key = tuple(sorted(set(term + b_vars)))
                    nxt[key] = nxt.get(key, 0.0) + c * b_c
            expansion = nxt
        for term, c in expansion.items():
            if c:
                poly[frozenset(term)] = poly.get(frozenset(term), 0.0) + c
    return poly


# ---------------------------------------------------------------------------
# 1. Flip rate


def our_rate(terms, n, sweeps):
    model = _dravena.PolyIsing(n, list(terms.items()))

    def run(s):
        a = _dravena.PolyReplicaAnnealer(model, list(np.geomspace(0.05, 3.0, s)), 1)
        a.set_seed(1)
        return a.run(1)

    t_long, _ = cpu(lambda: run(sweeps))
    t_short, _ = cpu(lambda: run(sweeps // 10))
    return n * (sweeps - sweeps // 10) / (t_long - t_short)


def openjij_rate(terms, n, sweeps):
    sampler = openjij.SASampler()

    def run(s):
        return sampler.sample_hubo(terms, "SPIN", num_sweeps=s, num_reads=1, beta_min=0.05, beta_max=3.0, seed=1)

    t_long, _ = cpu(lambda: run(sweeps))
    t_short, _ = cpu(lambda: run(sweeps // 10))
    return n * (sweeps - sweeps // 10) / (t_long - t_short)


def table_rates():
    print("\n1. Single-flip proposals per second, one thread (millions)")
    print(f"{'model':<26}{'n':>6}{'ours':>9}{'OpenJij':>9}{'ratio':>8}")
    for k in (3, 4):
        for gaussian in (False, True):
            for n in (200, 2000):
                terms = hypergraph(n, k, gaussian, seed=n + k)
                sweeps = 4000 if n == 200 else 1000
                ours = our_rate(terms, n, sweeps)
                theirs = openjij_rate(terms, n, sweeps) if openjij else float("nan")
                name = f"{k}-body {'Gaussian' if gaussian else '+-1'}"
                print(f"{name:<26}{n:>6}{ours / 1e6:>9.1f}{theirs / 1e6:>9.2f}{ours / theirs:>8.1f}")


# ---------------------------------------------------------------------------
# 2. Time to target


def ttt99(seconds_per_read, hits, reads):
    p = hits / reads
    if p == 0:
        return math.inf
    if p == 1:
        return seconds_per_read
    return seconds_per_read * max(1.0, math.log(0.01) / math.log(1 - p))


def best_ttt(trial, grid, reads, target):
    """min over the sweep grid of TTT99; trial(sweeps, reads) -> (cpu seconds, energies)."""
    best = (math.inf, None, 0)
    for sweeps in grid:
        seconds, energies = trial(sweeps, reads)
        hits = int(np.sum(np.asarray(energies) <= target + 1e-9))
        t = ttt99(seconds / reads, hits, reads)
        if t < best[0]:
            best = (t, sweeps, hits)
    return best


def poly_trials(poly, beta_range):
    spin = poly if poly.vartype is dimod.SPIN else poly.to_spin()
    strength = 2.0 * max(abs(c) for c in spin.values())

    def ours(sweeps, reads):
        seconds, ss = cpu(
            lambda: PolyAnnealingSampler().sample_poly(
                poly, num_reads=reads, num_sweeps=sweeps, seed=7, beta_range=beta_range
            )
        )
        return seconds, ss.record.energy

    def jij(sweeps, reads):
        sampler = openjij.SASampler()
        terms = {tuple(k): v for k, v in poly.items() if k}
        labels = list(poly.variables)
        energies, seconds = [], 0.0
        for r in range(reads):
            t, res = cpu(
                lambda: sampler.sample_hubo(terms, poly.vartype.name, num_sweeps=sweeps, num_reads=1, seed=100 + r)
            )
            seconds += t
            sample = res.first.sample
            energies.append(float(poly.energies(([[sample[v] for v in labels]], labels))[0]))
        return seconds, energies

    bqm = dimod.make_quadratic(poly, strength, poly.vartype)
    labels = list(poly.variables)
    quad_range = dravena.default_beta_range(bqm)

    def quadratic(sweeps, reads):
        seconds, ss = cpu(
            lambda: dravena.SimulatedAnnealingSampler().sample(
                bqm, num_reads=reads, num_sweeps=sweeps, seed=7, beta_range=quad_range
            )
        )
        states = ss.record.sample[:, [ss.variables.index(v) for v in labels]]
        return seconds, poly.energies((states, labels))

    return ours, jij, quadratic, len(bqm.variables)


def table_ttt():
    print("\n2. Time to target, TTT99 in ms of one thread's CPU time (best sweep count in brackets)")
    problems = [
        ("3-body +-1 glass", dimod.BinaryPolynomial(hypergraph(200, 3, False, 5), "SPIN"), None),
        ("3-body Gaussian glass", dimod.BinaryPolynomial(hypergraph(200, 3, True, 6), "SPIN"), None),
        ("4-body +-1 glass", dimod.BinaryPolynomial(hypergraph(200, 4, False, 8), "SPIN"), None),
        ("3-SAT HUBO n=100 m=400", sat_hubo(100, 400, 3), None),
    ]
    grid = (100, 300, 1000, 3000)
    reads = 32
    print(f"{'model':<24}{'vars':>6}{'target':>10}{'ours':>16}{'OpenJij hubo':>18}{'make_quadratic':>22}{'q/ours':>8}")
    for name, poly, beta_range in problems:
        ours, jij, quadratic, quad_vars = poly_trials(poly, beta_range)
        # the reference: a long run of ours
        _, ref = ours(30000, 16)
        best = float(np.min(ref))
        # glasses: within 2% of the reference's lowest energy; SAT: every clause satisfied
        target = best if name.startswith("3-SAT") else best + 0.02 * abs(best)
        o = best_ttt(ours, grid, reads, target)
        j = best_ttt(jij, grid, reads, target) if openjij else (math.nan, None, 0)
        q = best_ttt(quadratic, grid[1:] + (10000,), reads, target)

        def show(r):
            return f"{r[0] * 1e3:.2f} ({r[1]})" if math.isfinite(r[0]) else "not reached"

        ratio = q[0] / o[0] if math.isfinite(q[0]) else math.inf
        print(
            f"{name:<24}{len(poly.variables):>6}{target:>10.3f}{show(o):>16}{show(j):>18}"
            f"{show(q) + f' [{quad_vars}]':>22}{ratio:>8.1f}"
        )


# ---------------------------------------------------------------------------
# 3. One-hot problems


def assignment(n, seed, penalty=100.0):
    from scipy.optimize import linear_sum_assignment

    rng = np.random.default_rng(seed)
    cost = rng.integers(1, 101, size=(n, n)).astype(float)
    rows, cols = linear_sum_assignment(cost)
    optimum = float(cost[rows, cols].sum())
    dqm = dimod.DiscreteQuadraticModel()
    for i in range(n):
        dqm.add_variable(n, i)
        dqm.set_linear(i, cost[i])
    for i in range(n):
        for j in range(i + 1, n):
            dqm.set_quadratic(i, j, {(c, c): 2.0 * penalty for c in range(n)})
    bqm = dimod.BinaryQuadraticModel("BINARY")
    for i in range(n):
        for c in range(n):
            bqm.add_linear((i, c), cost[i, c])
    for i in range(n):  # every row and every column one-hot
        bqm.add_linear_equality_constraint([((i, c), 1.0) for c in range(n)], penalty, -1.0)
        bqm.add_linear_equality_constraint([((r, i), 1.0) for r in range(n)], penalty, -1.0)
    return dqm, bqm, optimum


def colouring(nodes, colours, degree, seed, penalty=2.0):
    """A planted colouring: edges only between nodes of different hidden colours."""
    rng = np.random.default_rng(seed)
    hidden = rng.integers(0, colours, nodes)
    edges = set()
    while len(edges) < nodes * degree // 2:
        u, v = (int(x) for x in rng.integers(0, nodes, 2))
        if hidden[u] != hidden[v]:
            edges.add((min(u, v), max(u, v)))
    dqm = dimod.DiscreteQuadraticModel()
    for v in range(nodes):
        dqm.add_variable(colours, v)
    for u, v in edges:
        dqm.set_quadratic(u, v, {(c, c): 1.0 for c in range(colours)})
    bqm = dimod.BinaryQuadraticModel("BINARY")
    for v in range(nodes):
        bqm.add_linear_equality_constraint([((v, c), 1.0) for c in range(colours)], penalty, -1.0)
    for u, v in edges:
        for c in range(colours):
            bqm.add_quadratic((u, c), (v, c), 1.0)
    return dqm, bqm, 0.0


def feasible_energy(bqm, states, labels, one_hot_groups):
    """Objective energies of penalty-form samples; infeasible ones are +inf."""
    energies = bqm.energies((states, labels))
    index = {v: i for i, v in enumerate(labels)}
    ok = np.ones(len(states), dtype=bool)
    for group in one_hot_groups:
        ok &= states[:, [index[v] for v in group]].sum(axis=1) == 1
    return np.where(ok, energies, np.inf)


def table_discrete():
    print("\n3. One-hot problems: TTT99 to the feasible optimum in ms of one thread's CPU time")
    problems = [
        ("assignment 12x12", *assignment(12, 1), 12, "assignment"),
        ("assignment 30x30", *assignment(30, 2), 30, "assignment"),
        ("colouring 300 nodes, 4", *colouring(300, 4, 6, 3), None, "colouring"),
        ("colouring 200 nodes, 5", *colouring(200, 5, 8, 4), None, "colouring"),
    ]
    reads = 16
    print(
        f"{'problem':<24}{'optimum':>9}{'ours (one-hot)':>18}{'ours, penalty':>18}{'OpenJij, penalty':>18}{'ratio':>8}"
    )
    for name, dqm, bqm, optimum, n, kind in problems:
        if kind == "assignment":
            groups = [[(i, c) for c in range(n)] for i in range(n)] + [[(r, c) for r in range(n)] for c in range(n)]
        else:
            colours = dqm.num_cases(0)
            groups = [[(v, c) for c in range(colours)] for v in dqm.variables]
        labels = list(bqm.variables)
        # the penalty form's constant makes a feasible state's energy its objective
        target = optimum

        # assignment: half the proposals exchange two rows' columns, and both
        # of our samplers get the range of betas of the costs (1..100), rather
        # than the defaults, whose hot end is set by the penalties (the 30x30
        # instance was not solved at the defaults)
        swaps = 0.5 if kind == "assignment" else 0.0
        betas = {"beta_range": (0.01, 1.0)} if kind == "assignment" else {}

        def ours(sweeps, reads):
            seconds, ss = cpu(
                lambda: PolyAnnealingSampler().sample_dqm(
                    dqm, num_reads=reads, num_sweeps=sweeps, seed=5, swap_fraction=swaps, **betas
                )
            )
            return seconds, ss.record.energy

        def binary(sweeps, reads):
            seconds, ss = cpu(
                lambda: dravena.SimulatedAnnealingSampler().sample(
                    bqm, num_reads=reads, num_sweeps=sweeps, seed=5, **betas
                )
            )
            states = ss.record.sample[:, [ss.variables.index(v) for v in labels]]
            return seconds, feasible_energy(bqm, states, labels, groups)

        Q = {(u, u): b for u, b in bqm.linear.items()} | {k: b for k, b in bqm.quadratic.items()}

        def jij(sweeps, reads):
            sampler = openjij.SASampler()
            seconds, states = 0.0, []
            for r in range(reads):
                t, res = cpu(lambda: sampler.sample_qubo(Q, num_sweeps=sweeps, num_reads=1, seed=200 + r))
                seconds += t
                states.append([res.first.sample[v] for v in labels])
            return seconds, feasible_energy(bqm, np.array(states), labels, groups)

        grid = (100, 300, 1000, 3000, 10000)
        o = best_ttt(ours, grid, reads, target)
        b = best_ttt(binary, grid, reads, target)
        # one call per read makes the peer's grid the costliest part of the run
        j = best_ttt(jij, grid[1:4], reads, target) if openjij else (math.nan, None, 0)

        def show(r):
            return f"{r[0] * 1e3:.1f} ({r[1]})" if math.isfinite(r[0]) else "not reached"

        ratio = b[0] / o[0] if math.isfinite(b[0]) else math.inf
        print(f"{name:<24}{optimum:>9.0f}{show(o):>18}{show(b):>18}{show(j):>18}{ratio:>8.1f}")
    print("(not reached: no read of the grid hit the target; ratio: ours on the penalty form / ours one-hot)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", choices=("poly", "discrete"))
    args = parser.parse_args()
    print(
        f"openjij: {'present' if openjij else 'absent (pip install openjij)'}; OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}"
    )
    if args.only in (None, "poly"):
        table_rates()
        table_ttt()
    if args.only in (None, "discrete"):
        table_discrete()


if __name__ == "__main__":
    main()
