"""Simulated quantum annealing benchmark: speed and time to solution, against OpenJij's SQASampler.

    .venv/bin/python bench/bench_sqa.py [--quick] [--no-peers] [--gset DIR]

(a) Speed: spin updates per second (points x slices x spins x reads / wall time) of
    SQAAnnealer on a dense all-to-all Gaussian model (n = 256) and on a sparse 2-D
    +-1 lattice (n = 1024), P = 32 slices, one slice sweep per point, on 1 and 2
    OpenMP threads with several replicas, and of OpenJij's SQASampler on the same
    problem, schedule, slices, sweeps and reads.
(b) Time to solution on a planted-solution instance (frustrated loops on a periodic
    L x L lattice, ground energy known by construction) and quality on Gset G11
    (800 spins, toroidal +-1 grid, best-known cut 564): fraction of reads that reach
    the known optimum, time per read, and the time to reach it with 99 %
    probability, both solvers on the same schedule.

The schedule is OpenJij's: T points of H(s) = s*H_p - g*(1 - s)*sum sigma_x at a
fixed inverse temperature b, s linear from s0 to 1. The same path-integral weight at
each point is beta = b*s, Gamma = g*(1 - s)/s in SQAAnnealer's terms.

Each solver runs in its own subprocess (ours through this file's --worker mode so
OMP_NUM_THREADS can differ per run, the peer through bench/peers.py in the
interpreter that bench/setup_peers.sh builds). The machine's 2 cores are shared
with other work: figures are the fastest of a few rounds and still noisy.
"""

import argparse
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_classical as bc  # noqa: E402  (shared problem builders, runner, formatting)


def our_schedule(q):
    s = np.linspace(*q["s_range"], int(q["points"]))
    betas = [float(q["beta"] * x) for x in s]
    gammas = [float(q["gamma"] * (1.0 - x) / x) for x in s]
    return betas, gammas


def worker():
    import _dravena as dv

    job = json.load(sys.stdin)
    model = bc.build_model(dv, job["model"])
    q = job["sqa"]
    betas, gammas = our_schedule(q)
    schedule = dv.SQASchedule.from_vectors(betas, gammas)
    reads, seed = int(job["reads"]), int(job.get("seed", 1))
    out = {"wall": [], "cpu": [], "threads": os.environ.get("OMP_NUM_THREADS")}
    for k in range(max(1, int(job.get("repeats", 1)))):
        c, t = time.process_time(), time.perf_counter()
        if job.get("per_read"):
            # One replica per read, so every read reports its own best.
            energies = []
            for r in range(reads):
                a = dv.SQAAnnealer(model, schedule, int(q["trotter"]), 1)
                a.set_seed(seed + 7919 * k + r)
                energies.append(a.run(1, 0, int(job.get("cluster", 0))).best_energy)
        else:
            a = dv.SQAAnnealer(model, schedule, int(q["trotter"]), reads)
            a.set_seed(seed + 7919 * k)
            energies = [a.run(1, 0, int(job.get("cluster", 0))).best_energy]
        out["wall"].append(time.perf_counter() - t)
        out["cpu"].append(time.process_time() - c)
        out["energies"] = energies
    json.dump(out, sys.stdout)


class Runner(bc.Runner):
    def ours_cmd(self, threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        return [sys.executable, str(Path(__file__).resolve()), "--worker"], env


def speed_section(runner, cfg, tmpdir):
    P = cfg["trotter"]
    problems = [
        ("dense", f"DenseIsing n={cfg['dense_n']}, all-to-all J_ij ~ N(0,1)",
         bc.dense_problem(cfg["dense_n"], 11, tmpdir), 3.0 / math.sqrt(cfg["dense_n"])),
        ("sparse", f"SparseIsing {cfg['L']}x{cfg['L']} periodic square lattice, J_ij = +-1",
         bc.lattice_problem(cfg["L"], 12), 3.0),
    ]
    lines = []
    for key, title, model, beta in problems:
        n = model["n"]
        q = {"beta": beta, "gamma": 1.0, "s_range": [0.02, 1.0], "points": cfg["points"], "trotter": P}
        reads = cfg["reads"]
        print(f"  speed: {key} ...", flush=True)
        base = {"model": model, "sqa": q, "reads": reads, "sweeps": cfg["points"]}
        launches = [
            ("S1", "SQAAnnealer", 1, lambda s: runner.ours(dict(base, seed=s), 1)),
            ("S2", "SQAAnnealer", 2, lambda s: runner.ours(dict(base, seed=s), 2)),
        ]
        if runner.peers:
            launches.append(("OJ", "OpenJij SQASampler", "as shipped",
                             lambda s: runner.peer(dict(base, solver="openjij-sqa", seed=None))))
        timings = {k: [] for k, *_ in launches}
        for rnd in range(cfg["repeats"]):
            for k, _, _, run in launches:
                out = run(5 + rnd)
                timings[k].append((out["wall"][0], out["cpu"][0]))
        updates = cfg["points"] * P * n * reads
        rows, rate = [], {}
        for k, label, threads, _ in launches:
            wall, cpu = min(timings[k])
            rate[k] = updates / wall / 1e6
            rows.append([label, threads, f"{updates / 1e6:.1f}", f"{wall:.3f}", f"{cpu / wall:.2f}",
                         f"{rate[k]:.2f}", f"{updates / cpu / 1e6:.2f}"])
        lines.append(f"\n[{key}] {title}; {cfg['points']} points, P={P}, b={beta:.4g}, g=1, {reads} reads; "
                     f"fastest of {cfg['repeats']} rounds")
        lines.append(bc.table(["solver", "threads", "Mupdates", "wall s", "cpu/wall", "Mupdates/s",
                               "Mupdates/cpu-s"], rows))
        lines.append(f"SQAAnnealer thread scaling 1 -> 2: x{rate['S2'] / rate['S1']:.2f}")
        if "OJ" in rate:
            lines.append(f"SQAAnnealer / OpenJij: 1 thread x{rate['S1'] / rate['OJ']:.2f}, "
                         f"2 threads x{rate['S2'] / rate['OJ']:.2f}")
    return lines


def planted_problem(L, loops, seed):
    """Frustrated loops on a periodic L x L lattice: each loop is the boundary of a
    random rectangle, ferromagnetic (-1) on every edge but one random antiferromagnetic
    (+1) edge. Every configuration leaves at least one bond of a loop unsatisfied and
    all-up leaves exactly one, so all-up minimises every loop and hence their sum:
    E_min = sum over loops of (2 - length). A random gauge hides the solution."""
    rng = np.random.default_rng(seed)
    J = {}
    e_min = 0
    for _ in range(loops):
        x0, y0 = rng.integers(L, size=2)
        a, b = rng.integers(1, 4, size=2)
        sites = [(x0 + dx, y0) for dx in range(a)] + [(x0 + a, y0 + dy) for dy in range(b)]
        sites += [(x0 + a - dx, y0 + b) for dx in range(a)] + [(x0, y0 + b - dy) for dy in range(b)]
        sites = [((x % L) * L + y % L) for x, y in sites]
        edges = [(sites[k], sites[(k + 1) % len(sites)]) for k in range(len(sites))]
        flip = rng.integers(len(edges))
        for k, (i, j) in enumerate(edges):
            key = (min(i, j), max(i, j))
            J[key] = J.get(key, 0.0) + (1.0 if k == flip else -1.0)
        e_min += 2 - len(edges)
    gauge = rng.choice([-1.0, 1.0], size=L * L)
    edges = [[int(i), int(j), float(w * gauge[i] * gauge[j])] for (i, j), w in J.items() if w != 0.0]
    return {"n": L * L, "edges": edges}, float(e_min)


def tts_rows(runner, model, target, q, reads, energy_to_score):
    base = {"model": model, "sqa": q, "reads": reads, "sweeps": q["points"]}
    runs = [("SQAAnnealer (slice sweeps)", runner.ours(dict(base, seed=3, per_read=True), 1)),
            ("SQAAnnealer (slice + cluster)", runner.ours(dict(base, seed=3, per_read=True, cluster=1), 1))]
    if runner.peers:
        runs.append(("OpenJij SQASampler", runner.peer(dict(base, solver="openjij-sqa", seed=3, per_read_seeds=True))))
    rows = []
    for label, out in runs:
        e = np.asarray(out["energies"])
        score = energy_to_score(e)
        p = float(np.mean(e <= target + 1e-9))
        per_read = out["wall"][0] / len(e)
        tts = per_read * math.log(0.01) / math.log(1 - p) if 0 < p < 1 else (per_read if p == 1 else float("inf"))
        rows.append([label, len(e), f"{score.max():.0f}", f"{score.mean():.1f}", f"{p:.2f}", f"{per_read:.3f}",
                     "-" if not math.isfinite(tts) else f"{tts:.3f}"])
    return rows


def tts_section(runner, cfg, gset_dir):
    P, reads = cfg["tts_trotter"], cfg["tts_reads"]
    model, e_min = planted_problem(cfg["planted_L"], cfg["planted_loops"], 17)
    q = {"beta": cfg["tts_beta"], "gamma": 1.0, "s_range": [0.02, 1.0], "points": cfg["planted_points"],
         "trotter": P}
    print("  time to solution: planted ...", flush=True)
    rows = tts_rows(runner, model, e_min, q, reads, lambda e: -e)
    lines = [f"\n[tts] planted frustrated loops, {cfg['planted_L']}x{cfg['planted_L']} periodic lattice, "
             f"{len(model['edges'])} bonds, ground energy {e_min:.0f}; {q['points']} points, P={P}, "
             f"b={q['beta']}, g=1, one thread, {reads} reads each (score = -energy)"]
    lines.append(bc.table(["solver", "reads", "best score", "mean score", "P(ground)", "s/read", "TTS99 s"], rows))

    path = Path(gset_dir) / "G11.txt"
    if not path.exists():
        return lines + [f"\n[G11] skipped: {path} not found"]
    model = bc.load_gset(path)
    best_cut = bc.best_known_cuts(gset_dir).get("G11", 564)
    total = sum(w for _, _, w in model["edges"])
    target = total - 2 * best_cut  # Ising energy sum w_ij s_i s_j of a best cut
    q = dict(q, points=cfg["tts_points"])
    print("  quality: G11 ...", flush=True)
    rows = tts_rows(runner, model, target, q, reads, lambda e: (total - e) / 2)
    lines += [f"\n[G11] Gset G11 (n=800, best-known cut {best_cut}); {cfg['tts_points']} points, P={P}, "
             f"b={cfg['tts_beta']}, g=1, one thread, {reads} reads each"]
    lines.append(bc.table(["solver", "reads", "best cut", "mean cut", "P(best)", "s/read", "TTS99 s"], rows))
    lines.append("SQAAnnealer reports the best slice seen at the end of any point; OpenJij its returned sample. "
                 "TTS99 = time per read x ln(0.01) / ln(1 - P).")
    return lines


def main():
    if "--worker" in sys.argv:
        worker()
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--gset", default=str(bc.DEFAULT_GSET))
    args = ap.parse_args()
    cfg = dict(dense_n=256, L=32, trotter=32, points=100, reads=8, repeats=3,
               tts_trotter=16, tts_points=300, tts_beta=2.0, tts_reads=16,
               planted_L=16, planted_loops=200, planted_points=1000)
    if args.quick:
        cfg.update(dense_n=64, L=12, points=20, reads=4, repeats=1, tts_points=30, tts_reads=4, planted_L=8, planted_loops=40,
                   planted_points=50)
    runner = Runner(not args.no_peers)
    bc.ensure_peers(runner)
    print("SQA benchmark", time.strftime("%Y-%m-%d %H:%M:%S"), flush=True)
    with tempfile.TemporaryDirectory() as tmpdir:
        lines = speed_section(runner, cfg, tmpdir)
    lines += tts_section(runner, cfg, args.gset)
    if runner.peer_note:
        lines.append("\nnote: " + runner.peer_note)
    if runner.versions:
        lines.append("peer versions: " + ", ".join(f"{k} {v}" for k, v in runner.versions.items()))
    lines.append("The 2 cores are shared with other work; figures are noisy. cpu/wall well below the thread "
                 "count means the run was waiting for a core: per-CPU-second rates are then the fairer "
                 "per-thread comparison, and thread scaling is not measurable.")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
