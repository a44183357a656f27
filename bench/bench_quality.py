"""Quality per time: residual energy after a fixed wall time, quantum-inspired
samplers against the classical baseline.

    .venv/bin/python bench/bench_quality.py [--quick] [--no-peers] [--budget S] [--gset DIR]

Every solver gets the same wall-time budget on one thread and spends it on
repeated reads of a fixed length (our solvers: one read per call until the
budget is spent; the peers: one call whose number of reads is sized from a
probe call to take the budget). Reported per solver: the reads done, the time
taken, and the best and mean residual energy of the reads, against the lowest
energy any solver of the run found (sparse Gaussian graph) or against the
best-known cut (Gset G11, residual = 2 x the missing cut).

Solvers: SQAAnnealer with slice sweeps only, and with slice, cluster and
world-line sweeps; CTPIMCAnnealer; OpenJij's SQASampler and CSQASampler
(black boxes through bench/peers.py); ReplicaAnnealer, the classical baseline
that a quantum-inspired method must beat to be worth its time.

The quantum solvers all follow H(s) = s E - g (1 - s) sum sigma^x at a fixed
inverse temperature b, s linear up to 1 (in SQAAnnealer's and CTPIMCAnnealer's
terms the points beta = b s, Gamma = g (1 - s) / s). Every solver runs in its
own subprocess (this file's --worker mode for ours, with OMP_NUM_THREADS=1).
"""

import argparse
import json
import os
import subprocess
import sys
import time
from datetime import datetime
from pathlib import Path

import numpy as np

from problems import random_graph_problem as random_graph

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parent
PEER_PYTHON = HERE / ".venv-peers" / "bin" / "python"
DEFAULT_GSET = Path("..") / "shared" / "data" / "gset"
ONE_THREAD = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}


# ---------------------------------------------------------------------------
# Worker: one of our solvers, reads until the budget is spent.


def quantum_points(b, g, s0, points):
    s = np.linspace(s0, 1.0, points)
    return [float(b * x) for x in s], [float(g * (1.0 - x) / x) for x in s]


def worker():
    import _dravena as dv

    job = json.load(sys.stdin)
    n = int(job["model"]["n"])
    model = dv.SparseIsing(
        np.zeros(n), [dv.SparseEdge(int(i), int(j), float(w)) for i, j, w in job["model"]["edges"]], n
    )
    solver, q = job["solver"], job["quantum"]
    betas, gammas = quantum_points(q["beta"], q["gamma"], q["s0"], q["points"])
    schedule = dv.SQASchedule.from_vectors(betas, gammas)
    seed = int(job["seed"])
    if solver.startswith("sqa"):
        annealer = dv.SQAAnnealer(model, schedule, int(q["trotter"]), 1)
        # Slice sweeps only, or one cluster and one world-line sweep after each slice sweep.
        extra = (0, 0) if solver == "sqa-slice" else (1, 1)

        def read():
            return [annealer.run(1, extra[1], extra[0]).best_energy]
    elif solver == "ctpimc":
        # Its points run from 1/points on, as the peer's own path does.
        s = (np.arange(q["points"]) + 1.0) / q["points"]
        annealer = dv.CTPIMCAnnealer(
            model,
            dv.SQASchedule.from_vectors(
                [float(q["beta"] * x) for x in s], [float(q["gamma"] * (1.0 - x) / x) for x in s]
            ),
        )

        def read():
            return [annealer.run(1, 1).energy_trace[-1]]
    elif solver == "replica":
        c = job["classical"]
        annealer = dv.ReplicaAnnealer(
            model, dv.AnnealSchedule.linear(c["beta0"], c["beta1"], c["sweeps"]), c["replicas"]
        )

        def read():
            return [x.final_energy for x in annealer.run(1).replicas]
    else:
        raise SystemExit(f"unknown solver {solver!r}")
    annealer.set_seed(seed)
    energies, spent = [], 0.0
    budget = float(job["budget"])
    while spent < budget:
        t = time.perf_counter()
        energies += read()
        spent += time.perf_counter() - t
    json.dump({"energies": energies, "wall": spent}, sys.stdout)


# ---------------------------------------------------------------------------
# Driver


def run_json(cmd, env, job):
    p = subprocess.run(cmd, input=json.dumps(job), capture_output=True, text=True, env=env)
    if p.returncode != 0:
        return None, (p.stderr.strip().splitlines() or [f"exit {p.returncode}"])[-1]
    return json.loads(p.stdout), None


def run_ours(job):
    return run_json([sys.executable, str(Path(__file__).resolve()), "--worker"], dict(os.environ, **ONE_THREAD), job)


def run_peer(job):
    return run_json([str(PEER_PYTHON), str(HERE / "peers.py")], dict(os.environ, **ONE_THREAD), job)


def peer_job(solver, model, q, reads):
    if solver == "openjij-sqa":
        return {
            "solver": solver,
            "model": model,
            "sweeps": 1,
            "reads": reads,
            "seed": None,
            "sqa": {
                "beta": q["beta"],
                "gamma": q["gamma"],
                "s_range": [q["s0"], 1.0],
                "points": q["points"],
                "trotter": q["trotter"],
            },
        }
    return {
        "solver": solver,
        "model": model,
        "beta_range": [q["beta"], q["beta"]],
        "gamma": q["gamma"],
        "sweeps": q["points"],
        "reads": reads,
        "seed": None,
    }


def run_peer_budget(solver, model, q, budget):
    """One probe call, then one call with as many reads as fill the budget."""
    probe_reads = 2
    out, err = run_peer(peer_job(solver, model, q, probe_reads))
    if out is None:
        return None, err
    per_read = out["wall"][0] / probe_reads
    reads = max(1, int(budget / max(per_read, 1e-6)))
    out, err = run_peer(peer_job(solver, model, q, reads))
    if out is None:
        return None, err
    return {"energies": out["energies"], "wall": out["wall"][0], "version": out.get("version")}, None


def gset_model(path):
    from dravena.io import read_rudy

    bqm = read_rudy(path)
    index = {v: k for k, v in enumerate(bqm.variables)}
    edges = [[index[u], index[v], float(w)] for (u, v), w in bqm.quadratic.items()]
    return {"n": len(index), "edges": edges}


def best_known_cut(folder, name, fallback):
    readme = Path(folder) / "README.md"
    if readme.exists():
        for line in readme.read_text().splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 5 and cells[0] == name and cells[4].split()[0].isdigit():
                return int(cells[4].split()[0])
    return fallback


def table(headers, rows):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(headers)]
    fmt = "  ".join(f"{{:{'<' if i == 0 else '>'}{w}}}" for i, w in enumerate(widths))
    lines = [fmt.format(*headers), "  ".join("-" * w for w in widths)]
    lines += [fmt.format(*(str(c) for c in r)) for r in rows]
    return "\n".join(line.rstrip() for line in lines)


def problem_section(title, model, q, classical, budget, use_peers, reference=None, total_weight=None):
    ours = [
        ("SQAAnnealer, slice sweeps", "sqa-slice"),
        ("SQAAnnealer, slice + cluster + world-line", "sqa-full"),
        ("CTPIMCAnnealer", "ctpimc"),
        (f"ReplicaAnnealer ({classical['replicas']} replicas, classical)", "replica"),
    ]
    peers = [("OpenJij SQASampler", "openjij-sqa"), ("OpenJij CSQASampler", "openjij-csqa")]
    results, notes = [], []
    for label, solver in ours:
        print(f"  {label} ...", flush=True)
        out, err = run_ours(
            {"solver": solver, "model": model, "quantum": q, "classical": classical, "budget": budget, "seed": 7}
        )
        results.append((label, out, err))
    if use_peers:
        for label, solver in peers:
            print(f"  {label} ...", flush=True)
            out, err = run_peer_budget(solver, model, q, budget)
            if out and out.get("version"):
                notes.append(f"OpenJij {out['version']}")
            results.append((label, out, err))
    found = min(min(o["energies"]) for _, o, _ in results if o)
    ref = found if reference is None else min(reference, found)
    rows = []
    for label, out, err in results:
        if out is None:
            rows.append([label, "-", "-", "-", "-", f"failed: {err}"[:60]])
            continue
        res = np.array(out["energies"]) - ref
        row = [label, len(res), f"{out['wall']:.2f}", f"{res.min():.2f}", f"{res.mean():.2f}"]
        if total_weight is not None:
            cuts = (total_weight - np.array(out["energies"])) / 2
            row.append(f"cut best {cuts.max():.0f}, mean {cuts.mean():.1f}")
        else:
            row.append("")
        rows.append(row)
    head = (
        f"\n[{title}] budget {budget:g} s per solver, one thread; reference energy {ref:.4f} "
        f"({'best-known cut' if reference is not None and ref == reference else 'lowest found in this run'}); "
        f"quantum path b = {q['beta']}, g = {q['gamma']}, {q['points']} points (sweeps), P = {q['trotter']} "
        f"for the discrete-time solvers; classical: linear beta {classical['beta0']} -> {classical['beta1']}, "
        f"{classical['sweeps']} sweeps"
    )
    return head + "\n" + table(["solver", "reads", "wall s", "best residual", "mean residual", "notes"], rows), notes


def main():
    if "--worker" in sys.argv[1:]:
        worker()
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="a smoke run: 0.3 s budgets, short reads")
    ap.add_argument("--no-peers", action="store_true", help="our solvers only")
    ap.add_argument("--budget", type=float, default=None, help="wall seconds per solver and problem (default 3)")
    ap.add_argument(
        "--gset",
        default=str(DEFAULT_GSET),
        help=f"folder of Gset files, relative to the repository root unless absolute (default {DEFAULT_GSET})",
    )
    args = ap.parse_args()
    budget = args.budget if args.budget is not None else (0.3 if args.quick else 3.0)
    points = 50 if args.quick else 200
    gset_dir = Path(args.gset)
    if not gset_dir.is_absolute():
        gset_dir = REPO_ROOT / gset_dir
    use_peers = not args.no_peers
    if use_peers:
        probe = (
            subprocess.run([str(PEER_PYTHON), "-c", "import openjij"], capture_output=True, text=True)
            if PEER_PYTHON.exists()
            else None
        )
        if probe is None or probe.returncode != 0:
            print("peers unavailable (run bash bench/setup_peers.sh): our solvers only")
            use_peers = False

    t0 = time.perf_counter()
    print(
        f"quality per time, {datetime.now():%Y-%m-%d %H:%M}, {os.cpu_count()} cores, load average "
        f"{os.getloadavg()[0]:.2f}{' (quick)' if args.quick else ''}; the machine is shared, times are noisy",
        flush=True,
    )
    sections, notes = [], []

    n = 200 if args.quick else 500
    print(f"sparse Gaussian graph, n = {n} ...", flush=True)
    text, more = problem_section(
        f"sparse Gaussian: n = {n}, random graph of degree 3, J ~ N(0,1)",
        random_graph(n, 3, 21),
        {"beta": 5.0, "gamma": 1.0, "s0": 0.02, "points": points, "trotter": 16},
        {"beta0": 0.1, "beta1": 5.0, "sweeps": 5 * points, "replicas": 4},
        budget,
        use_peers,
    )
    sections.append(text)
    notes += more

    path = gset_dir / "G11.txt"
    if path.exists():
        print("Gset G11 ...", flush=True)
        model = gset_model(path)
        W = sum(w for _, _, w in model["edges"])
        cut = best_known_cut(gset_dir, "G11", 564)
        text, more = problem_section(
            f"Gset G11: n = {model['n']}, {len(model['edges'])} edges, toroidal +-1, best-known cut {cut}",
            model,
            {"beta": 2.0, "gamma": 1.0, "s0": 0.02, "points": points, "trotter": 16},
            {"beta0": 0.1, "beta1": 3.0, "sweeps": 5 * points, "replicas": 4},
            budget,
            use_peers,
            reference=W - 2 * cut,
            total_weight=W,
        )
        sections.append(text)
        notes += more
    else:
        sections.append(f"\n[G11] skipped: {path} not found")

    print("\n".join(sections))
    print("\nNotes:")
    if notes:
        print(f"- peers: {sorted(set(notes))[0]}")
    print(
        "- a read's energy: the state it ends in for the peers, CTPIMCAnnealer and ReplicaAnnealer; the best "
        "slice seen for SQAAnnealer (its result record keeps the best, not the last slices)"
    )
    print(
        "- reads: ours repeat one-read calls until the budget is spent (each call's set-up counted); the peers "
        "make one call sized from a two-read probe (model conversion counted, process start not)"
    )
    print(f"- load average {os.getloadavg()[0]:.2f} at the end; total {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
