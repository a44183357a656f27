"""Spin glasses: time to the ground state per thread, and thermalisation with
and without cluster moves.

    .venv/bin/python bench/bench_glass.py [--quick] [--no-peers]

Instances: 2-D +-J and Gaussian lattices with open boundaries, whose exact
ground states come from a minimum-weight perfect matching of the frustrated
plaquettes (pymatching, installed in the project's .venv for this bench only);
3-D +-J lattices with open boundaries and a random 6-regular +-J graph, whose
targets are the best energy of every run of every solver here (marked "best
seen"). Everything runs on one thread (OMP_NUM_THREADS=1) and is timed in
processor seconds.

Time to target (TTT): for the replica-exchange annealers (with cluster moves,
"ct"; the same engine without them, "pt"), runs that stop at the target, capped;
TTT = processor time of all runs / runs that reached it. For the annealers with
a fixed schedule (population annealing "pa", our SimulatedAnnealingSampler "sa"
and MultiSpinAnnealingSampler "ms", dwave-neal 0.5 and OpenJij's SASampler,
both linear in beta, one sweep per beta, from bench/peers.py in
bench/.venv-peers): the expected time of restarts until one read reaches it,
(time per read) / (fraction of reads that reached it); "-" when none did.

Thermalisation: 2-D Gaussian lattices at T = 0.3 (beta 3.33); runs of 2^k
sweeps from random states; the mean over instances of q^2 between the two
replicas of the coldest rung (four replicas per rung, all six pairs); a run
length is thermalised when that mean is within 0.03 of the longest cluster-move
runs' value and stays so.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

os.environ["OMP_NUM_THREADS"] = "1"

import dimod  # noqa: E402
import numpy as np  # noqa: E402

import _dravena  # noqa: E402
import dravena  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from problems import regular_problem  # noqa: E402

# Energies within this of the target count as reaching it (Gaussian sums are
# rounded in different orders by different solvers).
TOLERANCE = 1e-6
PEERS_PYTHON = os.path.join(HERE, ".venv-peers", "bin", "python")


def cpu():
    return time.process_time()


def lattice(L, dims, seed, gaussian=False):
    """Open L^dims lattice: {"n", "edges"} with +-1 or N(0, 1) couplings."""
    rng = np.random.default_rng(seed)
    n = L**dims
    strides = [L**d for d in range(dims)]
    edges = []
    for i in range(n):
        for s in strides:
            if (i // s) % L + 1 < L:
                edges.append((i, i + s))
    values = rng.normal(size=len(edges)) if gaussian else rng.choice([-1.0, 1.0], size=len(edges))
    return {"n": n, "edges": [[i, j, float(v)] for (i, j), v in zip(edges, values)], "L": L}


def planar_ground_energy(problem):
    """Exact ground energy of an open 2-D lattice without fields: the
    unsatisfied bonds of a ground state are the minimum-weight set of dual
    edges pairing the frustrated plaquettes (or joining them to the border)."""
    import pymatching

    L, edges = problem["L"], problem["edges"]
    P = (L - 1) * (L - 1)  # plaquette (x, y) for x, y < L - 1 is x * (L - 1) + y; P is the border

    def plaquettes(i, j):
        x, y = divmod(i, L)
        if j == i + 1:  # horizontal bond (x, y)-(x, y+1): plaquettes above and below
            sides = [(x - 1, y), (x, y)]
        else:  # vertical bond (x, y)-(x+1, y)
            sides = [(x, y - 1), (x, y)]
        return [a * (L - 1) + b if 0 <= a < L - 1 and 0 <= b < L - 1 else P for a, b in sides]

    matching = pymatching.Matching()
    frustration = np.zeros(P + 1, dtype=np.uint8)
    total = 0.0
    for k, (i, j, v) in enumerate(edges):
        u, w = plaquettes(i, j)
        total += abs(v)
        if u == P and w == P:
            continue
        if w == P:
            matching.add_boundary_edge(u, fault_ids={k}, weight=abs(v), merge_strategy="smallest-weight")
        elif u == P:
            matching.add_boundary_edge(w, fault_ids={k}, weight=abs(v), merge_strategy="smallest-weight")
        else:
            matching.add_edge(u, w, fault_ids={k}, weight=abs(v))
        # E = sum J s_i s_j: a bond is satisfied when J s_i s_j = -|J|; a plaquette is
        # frustrated when the product of its -sign(J) is negative.
        if v > 0:
            for p in (u, w):
                if p < P:
                    frustration[p] ^= 1
    syndrome = frustration[:P]
    if not syndrome.any():
        return -total
    flipped = matching.decode(syndrome)
    broken = sum(abs(edges[k][2]) for k in np.flatnonzero(flipped))
    return -total + 2.0 * broken


def sparse_model(problem):
    n = problem["n"]
    return _dravena.SparseIsing(np.zeros(n), [_dravena.SparseEdge(i, j, v) for i, j, v in problem["edges"]], n, 0.0)


def bqm_of(problem):
    e = np.asarray(problem["edges"], dtype=float)
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(problem["n"]), (e[:, 0].astype(int), e[:, 1].astype(int), e[:, 2]), 0.0, "SPIN"
    )


def ladder(kind, n):
    """The rungs: geometric in beta over (hot, cold); about 0.65 sqrt(n) rungs
    keep the exchange acceptance of a 2-D lattice above about 0.2."""
    hot, cold = (0.3, 3.0) if kind == "2d" else (0.4, 3.0)
    return list(np.geomspace(hot, cold, max(8, int(round(0.65 * math.sqrt(n))))))


def exchange_runs(problem, kind, target, seeds, cap, cluster_moves):
    """TTT of target runs of the replica-exchange engine."""
    model = sparse_model(problem)
    spent, hits, best, accept, fraction = 0.0, 0, math.inf, [], []
    for seed in seeds:
        annealer = _dravena.ClusterTemperingAnnealer(model, ladder(kind, problem["n"]))
        annealer.cluster_moves = cluster_moves
        annealer.target_energy = target + TOLERANCE
        annealer.set_seed(seed)
        t = cpu()
        with _dravena.RunControl(cap):
            r = annealer.run(1, 10**9)
        best = min(best, r.best_energy)
        hits += r.target_step > 0
        spent += cpu() - t
        accept.append(min(r.swap_acceptance) if r.swap_acceptance else 1.0)
        fraction.append(max(r.cluster_fraction) if r.cluster_fraction else 0.0)
    return {
        "ttt": spent / hits if hits else None,
        "hits": hits,
        "runs": len(seeds),
        "spent": spent,
        "best": best,
        "min_accept": float(np.mean(accept)),
        "max_cluster": float(np.mean(fraction)),
    }


def population_runs(problem, target, seeds, population, sweeps_per_beta, betas):
    model = sparse_model(problem)
    spent, hits, best = 0.0, 0, math.inf
    for seed in seeds:
        annealer = _dravena.PopulationAnnealer(model, betas, population)
        annealer.set_seed(seed)
        t = cpu()
        r = annealer.run(sweeps_per_beta)
        spent += cpu() - t
        best = min(best, r.best_energy)
        hits += r.best_energy <= target + TOLERANCE
    return {"ttt": spent / hits if hits else None, "hits": hits, "runs": len(seeds), "spent": spent, "best": best}


def fixed_schedule(sampler, bqm, target, reads, **options):
    t = cpu()
    ss = sampler.sample(bqm, num_reads=reads, seed=11, **options)
    spent = cpu() - t
    e = ss.record.energy
    hits = int((e <= target + TOLERANCE).sum())
    per_read = spent / reads
    return {
        "ttt": per_read * reads / hits if hits else None,
        "hits": hits,
        "runs": reads,
        "spent": spent,
        "best": float(e.min()),
    }


def peer(solver, problem, target, reads, sweeps, beta_range):
    job = {
        "solver": solver,
        "model": {"n": problem["n"], "edges": problem["edges"]},
        "beta_range": beta_range,
        "sweeps": sweeps,
        "reads": reads,
        "seed": 5,
        "per_read_seeds": True,
    }
    out = subprocess.run(
        [PEERS_PYTHON, os.path.join(HERE, "peers.py")],
        input=json.dumps(job),
        text=True,
        capture_output=True,
        check=True,
    )
    res = json.loads(out.stdout)
    e = np.asarray(res["energies"])
    spent = res["cpu"][0]
    hits = int((e <= target + TOLERANCE).sum())
    return {"ttt": spent / hits if hits else None, "hits": hits, "runs": reads, "spent": spent, "best": float(e.min())}


def show(name, row):
    ttt = f"{row['ttt']:8.2f}" if row["ttt"] is not None else "       -"
    extra = ""
    if "min_accept" in row:
        extra = f"  mean lowest exchange acceptance {row['min_accept']:.2f}, largest cluster fraction {row['max_cluster']:.2f}"
    print(
        f"  {name:6s} TTT {ttt} s  reached {row['hits']}/{row['runs']}  cpu {row['spent']:7.1f} s  best {row['best']:.4f}{extra}",
        flush=True,
    )


def time_to_target(quick, peers):
    cases = [("2d", "+-J", 32), ("2d", "gauss", 32), ("2d", "+-J", 48), ("3d", "+-J", 8), ("rr6", "+-J", 512)]
    if not quick:
        cases += [("2d", "gauss", 48), ("2d", "+-J", 64), ("3d", "+-J", 10), ("3d", "+-J", 12), ("rr6", "+-J", 1000)]
    seeds = range(3) if quick else range(5)
    for kind, couplings, size in cases:
        if kind == "2d":
            problem = lattice(size, 2, seed=size, gaussian=couplings == "gauss")
        elif kind == "3d":
            problem = lattice(size, 3, seed=size)
        else:
            problem = regular_problem(size, 6, seed=size)
        n = problem["n"]
        cap = (10.0 if quick else 60.0) * (n / 1000) ** 0.5
        exact = kind == "2d"
        rows = {}
        if exact:
            target = planar_ground_energy(problem)
        else:
            # The best seen: long cluster runs first, then every solver's best.
            target = exchange_runs(problem, kind, -math.inf, [99], cap, 1)["best"]
        label = f"{kind} {couplings} {'L=' + str(size) if kind != 'rr6' else 'n=' + str(size)} (n={n}), target {target:.4f} ({'exact' if exact else 'best seen'})"
        print(label, flush=True)
        rows["ct"] = exchange_runs(problem, kind, target, seeds, cap, 1)
        show("ct", rows["ct"])
        rows["pt"] = exchange_runs(problem, kind, target, seeds, cap, 0)
        show("pt", rows["pt"])
        betas = [0.0] + list(np.geomspace(0.1, 3.0, 99 if quick else 199))
        rows["pa"] = population_runs(
            problem, target, range(2 if quick else 3), 200 if quick else 1000, 5 if quick else 10, betas
        )
        show("pa", rows["pa"])
        bqm = bqm_of(problem)
        sweeps = 10000 if quick else 30000
        rows["sa"] = fixed_schedule(
            dravena.SimulatedAnnealingSampler(), bqm, target, 8, num_sweeps=sweeps, beta_range=(0.1, 3.0)
        )
        show("sa", rows["sa"])
        if couplings == "+-J":
            rows["ms"] = fixed_schedule(
                dravena.MultiSpinAnnealingSampler(), bqm, target, 256, num_sweeps=sweeps, beta_range=(0.1, 3.0)
            )
            show("ms", rows["ms"])
        if peers and os.path.exists(PEERS_PYTHON):
            for solver in ("neal", "openjij"):
                rows[solver] = peer(solver, problem, target, 8, sweeps, [0.1, 3.0])
                show(solver, rows[solver])
        best = min(r["best"] for r in rows.values())
        if best < target - TOLERANCE:
            print(f"  (a solver went below the target: {best:.4f})")


def thermalisation(quick):
    L = 12 if quick else 16
    instances = 6 if quick else 16
    kmax = 11 if quick else 13
    betas = list(np.geomspace(0.5, 1 / 0.3, 12))
    q2 = {True: [], False: []}
    cost = {True: [], False: []}
    for with_moves in (True, False):
        for k in range(4, kmax + 1):
            values, spent = [], 0.0
            for inst in range(instances):
                model = sparse_model(lattice(L, 2, seed=1000 + inst, gaussian=True))
                for seed in range(2):
                    a = _dravena.ClusterTemperingAnnealer(model, betas, 4)
                    a.cluster_moves = 1 if with_moves else 0
                    a.set_seed(seed)
                    t = cpu()
                    r = a.run(1, 2**k)
                    spent += cpu() - t
                    # Every pair of the coldest rung's four replicas.
                    s = np.asarray([x.spins for x in r.final_states[-4:]], dtype=float)
                    q = s @ s.T / L**2
                    values += [float(q[i, j] ** 2) for i in range(4) for j in range(i + 1, 4)]
            q2[with_moves].append(float(np.mean(values)))
            cost[with_moves].append(spent / (2 * instances))
    reference = q2[True][-1]
    print(
        f"Thermalisation, 2-D Gaussian L={L}, T=0.3, {instances} instances x 2 seeds; reference <q^2> {reference:.3f}"
    )
    print("  sweeps  " + "".join(f"{2**k:>8d}" for k in range(4, kmax + 1)))
    settled = {}
    for with_moves in (True, False):
        name = "ct" if with_moves else "pt"
        print(f"  {name} q^2 " + "".join(f"{v:8.3f}" for v in q2[with_moves]))
        ok = [abs(v - reference) <= 0.03 for v in q2[with_moves]]
        first = next((i for i in range(len(ok)) if all(ok[i:])), None)
        settled[name] = first
    for name in ("ct", "pt"):
        i = settled[name]
        with_moves = name == "ct"
        if i is None:
            print(f"  {name}: not thermalised within {2**kmax} sweeps")
        else:
            print(f"  {name}: thermalised from {2 ** (4 + i)} sweeps, {cost[with_moves][i]:.3f} cpu s per run")
    if settled["ct"] is not None and settled["pt"] is not None:
        print(f"  ratio pt / ct in processor time: {cost[False][settled['pt']] / cost[True][settled['ct']]:.1f}")
    elif settled["ct"] is not None:
        print(f"  ratio pt / ct in processor time: > {cost[False][-1] / cost[True][settled['ct']]:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--only", choices=("ttt", "thermal"))
    args = parser.parse_args()
    with open("/proc/cpuinfo") as f:
        cpuinfo = f.read()
    print(f"processor: {cpuinfo.split('model name')[1].split(':')[1].splitlines()[0].strip()}")
    if args.only != "ttt":
        thermalisation(args.quick)
    if args.only != "thermal":
        time_to_target(args.quick, not args.no_peers)


if __name__ == "__main__":
    main()
