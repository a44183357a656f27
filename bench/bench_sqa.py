"""Simulated quantum annealing benchmark: speed and time to solution, against OpenJij's SQASampler.

    .venv/bin/python bench/bench_sqa.py [--quick] [--family NAME ...] [--speed-only] [--repeats K]
                                        [--no-peers] [--gset DIR]

(a) Speed per family: slice updates per processor second (points x sweeps x
    slices x spins x replicas / processor time of the sampling call) of
    SQAAnnealer, SQALanesAnnealer (where the module has it) and
    SQAParallelTemperingAnnealer against OpenJij's SQASampler on the same model,
    slices, reads (= our replicas or rungs) and Monte Carlo steps per point, on
    one thread, and our rate on two threads over one. The peer runs on its
    fastest public path, dict sample_ising (its sample(bqm) builds a dense
    graph whatever `sparse` says), unseeded so that its reads differ (one seed
    gives every read of a call the same run), at the same beta*E and
    beta*Gamma per point. Families: random graphs of degree 3 and 20 with
    Gaussian and +-1 couplings, a periodic 2-D and 3-D +-1 lattice, and a dense
    Gaussian (SK) model; 16 and 32 slices; 1, 4 and 16 replicas; 1 and 4 sweeps
    per point (--quick: 16 slices, 4 replicas, 1 sweep). Slice sweeps only;
    Gamma falls from 3 to 0 at beta = 5 (on the SK model beta = 5 / sqrt(n)).
    Each solver runs all cases of a family in one process; every solver's fixed
    cost per call (model conversion, set-up of its reads: a one-point call with
    as many reads) is measured, printed in its own column and subtracted.
(b) Time to solution on a planted-solution instance (frustrated loops on a periodic
    L x L lattice, ground energy known by construction) and quality on Gset G11
    (800 spins, toroidal +-1 grid, best-known cut 564): fraction of reads that reach
    the known optimum, time per read, and the time to reach it with 99 %
    probability, both solvers on the same schedule.

The schedule of (b) is OpenJij's: T points of H(s) = s*H_p - g*(1 - s)*sum sigma_x at
a fixed inverse temperature b, s linear from s0 to 1. The same path-integral weight
at each point is beta = b*s, Gamma = g*(1 - s)/s in SQAAnnealer's terms; in (a) the
peer gets the s of each point from Gamma = g*(1 - s)/s with g = 3 ... 0.

Each solver runs in its own subprocess (ours through this file's --worker mode so
OMP_NUM_THREADS can differ per run, the peer through --peer-worker in the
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


FAMILIES = {
    # name: (title, builder(quick) -> model dict, beta of the schedule)
    "d3g": ("random graph, degree 3, Gaussian J, n=300", lambda: bc.random_graph_problem(300, 3, 31), 5.0),
    "d3pm": ("random graph, degree 3, J=+-1, n=300", lambda: bc.random_graph_problem(300, 3, 32, gaussian=False), 5.0),
    "d20g": ("random graph, degree 20, Gaussian J, n=300", lambda: bc.random_graph_problem(300, 20, 33), 5.0),
    "d20pm": (
        "random graph, degree 20, J=+-1, n=300",
        lambda: bc.random_graph_problem(300, 20, 34, gaussian=False),
        5.0,
    ),
    "2d": ("periodic 24x24 lattice, J=+-1", lambda: bc.lattice_problem(24, 35), 5.0),
    "3d": ("periodic 8x8x8 lattice, J=+-1", lambda: bc.lattice3d_problem(8, 36), 5.0),
    "sk": ("dense Gaussian (SK), n=128", None, 5.0 / math.sqrt(128)),
}


def family_model(name, tmpdir):
    if name == "sk":
        return bc.dense_problem(128, 37, tmpdir)
    return FAMILIES[name][1]()


def speed_cases(cfg, n):
    """(slices, replicas, sweeps per point, points): points chosen for about
    cfg['updates'] slice updates per case."""
    cases = []
    for P in cfg["slices"]:
        for R in cfg["replicas"]:
            for sw in cfg["sweeps"]:
                points = max(4, round(cfg["updates"] / (P * n * R * sw)))
                cases.append((P, R, sw, points))
    return cases


def gamma_points(points):
    if points == 1:
        return [3.0]
    return [3.0 * (1.0 - t / (points - 1)) for t in range(points)]


def speed_worker():
    """Ours: every case of one family in this process; prints processor and
    wall times, each less the fixed cost of a one-point call of as many replicas."""
    import _dravena as dv

    job = json.load(sys.stdin)
    model = bc.build_model(dv, job["model"])
    beta = float(job["beta"])

    def call(what, P, R, sw, points, seed):
        gammas = gamma_points(points)
        if what == "pt":
            # R rungs at the schedule's beta, Gamma spread from 3 to 0.1;
            # one exchange pass per step.
            ladder = [float(g) for g in np.linspace(3.0, 0.1, max(R, 2))]
            a = dv.SQAParallelTemperingAnnealer(model, [beta] * len(ladder), ladder, P)
        else:
            kind = dv.SQALanesAnnealer if what == "lanes" else dv.SQAAnnealer
            a = kind(model, dv.SQASchedule.from_vectors([beta] * points, gammas), P, R)
        a.set_seed(seed)
        c, t = time.process_time(), time.perf_counter()
        r = a.run(sw, 0, points) if what == "pt" else a.run(sw, 0) if what == "lanes" else a.run(sw, 0, 0)
        timing = (time.perf_counter() - t, time.process_time() - c)
        energy = r.best_energy if what == "pt" else float(np.mean(r.final_energies))
        return timing, energy

    out = {"cases": []}
    for P, R, sw, points, what in job["cases"]:
        # What a call costs besides its sweeps: a one-point call of as many replicas.
        fixed = min(call(what, P, R, 1, 1, 99)[0] for _ in range(3))
        best = None
        for rep in range(int(job["repeats"])):
            timing, energy = call(what, P, R, sw, points, 5 + rep)
            best = timing if best is None else min(best, timing)
        out["cases"].append(
            {
                "wall": max(best[0] - fixed[0], 1e-9),
                "cpu": max(best[1] - fixed[1], 1e-9),
                "fixed": fixed[1],
                "rungs": R,
                "energy": energy,
            }
        )
    json.dump(out, sys.stdout)


def peer_speed_worker():
    """OpenJij's SQASampler on every case of one family, in the peers' interpreter,
    on its fastest public path: dict sample_ising (its sample(bqm) converts the
    model into a dense graph whatever `sparse` says, and every accepted flip
    then updates a whole column). No seed: with one seed every read of a call
    repeats the same run, so each call draws its reads' seeds itself. Only its
    public sampler interface is used."""
    import openjij

    job = json.load(sys.stdin)
    model = job["model"]
    n = int(model["n"])
    h = {i: 0.0 for i in range(n)}
    if "dense_file" in model:
        W = np.load(model["dense_file"])
        J = {(i, j): float(W[i, j]) for i in range(n) for j in range(i + 1, n) if W[i, j] != 0.0}
    else:
        J = {}
        for i, j, w in model["edges"]:
            key = (min(int(i), int(j)), max(int(i), int(j)))
            J[key] = J.get(key, 0.0) + float(w)
    sampler = openjij.SQASampler()
    beta = float(job["beta"])

    def call(P, reads, sw, points):
        # The peer's point (s, b) weighs the classical energy by b*s and the
        # transverse field by b*3*(1 - s): b = beta*(3 + Gamma)/3 and
        # s = 3/(3 + Gamma) give our beta*E and beta*Gamma.
        gs = gamma_points(points)
        schedule = [(3.0 / (3.0 + g), beta * (3.0 + g) / 3.0, sw) for g in gs]
        c, t = time.process_time(), time.perf_counter()
        ss = sampler.sample_ising(h, J, schedule=schedule, gamma=3.0, trotter=P, num_reads=reads)
        return (time.perf_counter() - t, time.process_time() - c), ss.record.energy

    from importlib.metadata import version

    out = {"cases": [], "version": version("openjij")}
    for P, R, sw, points, _ in job["cases"]:
        # What a call costs besides its sweeps (model conversion, set-up of
        # every read): a one-point call with as many reads.
        fixed = min(call(P, R, 1, 1)[0] for _ in range(3))
        best = None
        for _ in range(int(job["repeats"])):
            timing, energies = call(P, R, sw, points)
            best = timing if best is None else min(best, timing)
        out["cases"].append(
            {
                "wall": max(best[0] - fixed[0], 1e-9),
                "cpu": max(best[1] - fixed[1], 1e-9),
                "fixed": fixed[1],
                "energy": float(np.mean(energies)),
                "distinct": len({e.tobytes() for e in np.asarray(energies)}),
            }
        )
    json.dump(out, sys.stdout)


def has_lanes():
    import _dravena as dv

    return hasattr(dv, "SQALanesAnnealer")


def speed_section(runner, cfg, tmpdir, families):
    lines = []
    lanes = has_lanes()
    kinds = ["sqa", "lanes"] if lanes else ["sqa"]
    for name in families:
        title, _, beta = FAMILIES[name]
        model = family_model(name, tmpdir)
        n = model["n"]
        cases = speed_cases(cfg, n)
        print(f"  speed: {name} ({len(cases)} cases) ...", flush=True)
        job_cases = [[P, R, sw, T, what] for what in kinds for P, R, sw, T in cases]
        job_cases += [[P, R, sw, T, "pt"] for P, R, sw, T in cases if R > 1]
        job = {"model": model, "beta": beta, "repeats": cfg["repeats"], "cases": job_cases}
        cmd, env = runner.ours_cmd(1)
        one = runner.run_many([(cmd[:-1] + ["--speed-worker"], env, job)])[0]["cases"]
        ours = {tuple(c): r for c, r in zip(job_cases, one)}
        # Two threads where a call has replicas to share.
        two_cases = [c for c in job_cases if c[4] != "pt" and (c[1] > 1)]
        two = {}
        if two_cases and cfg.get("two_threads", True):
            cmd2, env2 = runner.ours_cmd(2)
            out2 = runner.run_many([(cmd2[:-1] + ["--speed-worker"], env2, dict(job, cases=two_cases))])[0]["cases"]
            two = {tuple(c): r for c, r in zip(two_cases, out2)}
        peer = None
        if runner.peers:
            pcmd, penv = runner.peer_cmd()
            # One thread, as ours: the comparison is per thread.
            penv = dict(penv, OMP_NUM_THREADS="1")
            peer_cases = [[P, R, sw, T, "peer"] for P, R, sw, T in cases]
            out = runner.run_many(
                [([pcmd[0], str(Path(__file__).resolve()), "--peer-worker"], penv, dict(job, cases=peer_cases))]
            )[0]
            runner.versions["openjij"] = out.get("version")
            peer = out["cases"]
        rows = []
        for idx, (P, R, sw, T) in enumerate(cases):
            updates = T * sw * P * n * R
            ex = ours[(P, R, sw, T, "sqa")]
            rate = updates / ex["cpu"] / 1e6
            row = [P, R, sw, T, f"{rate:.1f}"]
            ln = ours.get((P, R, sw, T, "lanes"))
            lane_rate = None if ln is None else updates / ln["cpu"] / 1e6
            if lanes:
                row.append(f"{lane_rate:.1f}")
            pt = ours.get((P, R, sw, T, "pt"))
            row.append("-" if pt is None else f"{T * sw * P * n * pt['rungs'] / pt['cpu'] / 1e6:.1f}")
            if peer is not None:
                p_rate = updates / peer[idx]["cpu"] / 1e6
                row += [f"{p_rate:.1f}", f"x{rate / p_rate:.2f}"]
                if lanes:
                    row.append(f"x{lane_rate / p_rate:.2f}")
            fixed = [ex["fixed"]] + ([ln["fixed"]] if lanes else []) + ([peer[idx]["fixed"]] if peer else [])
            row.append(" / ".join(f"{1e3 * f:.1f}" for f in fixed))
            energies = [ex["energy"]] + ([ln["energy"]] if lanes else []) + ([peer[idx]["energy"]] if peer else [])
            row.append(" / ".join(f"{e:.1f}" for e in energies))
            for what in kinds:
                tw = two.get((P, R, sw, T, what))
                row.append("-" if tw is None else f"x{ours[(P, R, sw, T, what)]['wall'] / tw['wall']:.2f}")
            rows.append(row)
        who = "exact" + (" / lanes" if lanes else "") + (" / OJ" if peer is not None else "")
        head = ["P", "R", "sweeps", "points", "exact M/s"] + (["lanes M/s"] if lanes else []) + ["PT M/s"]
        if peer is not None:
            head += ["OJ M/s", "exact/OJ"] + (["lanes/OJ"] if lanes else [])
        head += [f"fixed ms {who}", f"mean E {who}"] + [f"2 thr/1 {k}" for k in kinds]
        lines.append(
            f"\n[{name}] {title}; slice sweeps only, Gamma 3 -> 0 at beta {beta:.3g}; "
            f"one thread unless noted; fastest of {cfg['repeats']}"
        )
        lines.append(bc.table(head, rows))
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
    runs = [
        ("SQAAnnealer (slice sweeps)", runner.ours(dict(base, seed=3, per_read=True), 1)),
        ("SQAAnnealer (slice + cluster)", runner.ours(dict(base, seed=3, per_read=True, cluster=1), 1)),
    ]
    if runner.peers:
        runs.append(("OpenJij SQASampler", runner.peer(dict(base, solver="openjij-sqa", seed=3, per_read_seeds=True))))
    rows = []
    for label, out in runs:
        e = np.asarray(out["energies"])
        score = energy_to_score(e)
        p = float(np.mean(e <= target + 1e-9))
        per_read = out["wall"][0] / len(e)
        tts = per_read * math.log(0.01) / math.log(1 - p) if 0 < p < 1 else (per_read if p == 1 else float("inf"))
        rows.append(
            [
                label,
                len(e),
                f"{score.max():.0f}",
                f"{score.mean():.1f}",
                f"{p:.2f}",
                f"{per_read:.3f}",
                "-" if not math.isfinite(tts) else f"{tts:.3f}",
            ]
        )
    return rows


def tts_section(runner, cfg, gset_dir):
    P, reads = cfg["tts_trotter"], cfg["tts_reads"]
    model, e_min = planted_problem(cfg["planted_L"], cfg["planted_loops"], 17)
    q = {"beta": cfg["tts_beta"], "gamma": 1.0, "s_range": [0.02, 1.0], "points": cfg["planted_points"], "trotter": P}
    print("  time to solution: planted ...", flush=True)
    rows = tts_rows(runner, model, e_min, q, reads, lambda e: -e)
    lines = [
        f"\n[tts] planted frustrated loops, {cfg['planted_L']}x{cfg['planted_L']} periodic lattice, "
        f"{len(model['edges'])} bonds, ground energy {e_min:.0f}; {q['points']} points, P={P}, "
        f"b={q['beta']}, g=1, one thread, {reads} reads each (score = -energy)"
    ]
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
    lines += [
        f"\n[G11] Gset G11 (n=800, best-known cut {best_cut}); {cfg['tts_points']} points, P={P}, "
        f"b={cfg['tts_beta']}, g=1, one thread, {reads} reads each"
    ]
    lines.append(bc.table(["solver", "reads", "best cut", "mean cut", "P(best)", "s/read", "TTS99 s"], rows))
    lines.append(
        "SQAAnnealer reports the best slice seen at the end of any point; OpenJij its returned sample. "
        "TTS99 = time per read x ln(0.01) / ln(1 - P)."
    )
    return lines


def main():
    if "--worker" in sys.argv:
        worker()
        return
    if "--speed-worker" in sys.argv:
        speed_worker()
        return
    if "--peer-worker" in sys.argv:
        peer_speed_worker()
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--speed-only", action="store_true")
    ap.add_argument("--family", action="append", choices=sorted(FAMILIES))
    ap.add_argument("--repeats", type=int, help="rounds per speed case (default 2, --quick 1)")
    ap.add_argument(
        "--updates",
        type=float,
        help="slice updates per speed case (default 1e7: the peer's sweeps well above its set-up)",
    )
    ap.add_argument("--gset", default=str(bc.DEFAULT_GSET))
    args = ap.parse_args()
    cfg = dict(
        slices=[16, 32],
        replicas=[1, 4, 16],
        sweeps=[1, 4],
        updates=1e7,
        repeats=2,
        tts_trotter=16,
        tts_points=300,
        tts_beta=2.0,
        tts_reads=16,
        planted_L=16,
        planted_loops=200,
        planted_points=1000,
    )
    if args.quick:
        cfg.update(
            slices=[16],
            replicas=[4],
            sweeps=[1],
            updates=2e6,
            repeats=1,
            tts_points=30,
            tts_reads=4,
            planted_L=8,
            planted_loops=40,
            planted_points=50,
        )
    if args.repeats:
        cfg["repeats"] = args.repeats
    if args.updates:
        cfg["updates"] = args.updates
    runner = Runner(not args.no_peers)
    bc.ensure_peers(runner)
    print("SQA benchmark", time.strftime("%Y-%m-%d %H:%M:%S"), flush=True)
    with tempfile.TemporaryDirectory() as tmpdir:
        lines = speed_section(runner, cfg, tmpdir, args.family or list(FAMILIES))
    if not args.speed_only:
        lines += tts_section(runner, cfg, args.gset)
    if runner.peer_note:
        lines.append("\nnote: " + runner.peer_note)
    if runner.versions:
        lines.append("peer versions: " + ", ".join(f"{k} {v}" for k, v in runner.versions.items()))
    lines.append(
        "Rates in million slice updates per processor second (sweeps x points x slices x spins x replicas / "
        "processor time of the sampling call less that of a one-point call of the same solver with as many "
        "replicas or reads, shown in its own 'fixed ms' column), every solver on one thread. exact: SQAAnnealer; lanes: "
        "SQALanesAnnealer (vector lanes, its own stream); PT: SQAParallelTemperingAnnealer with as many rungs "
        "as replicas, one exchange pass per step; OJ: OpenJij's SQASampler through dict sample_ising, its "
        "reads seeded apart, at the same beta*E and beta*Gamma per point. '2 thr/1': wall time on one thread over two. "
        "The 2 cores are shared with other work; figures are noisy, and the two-thread ratio "
        "measures only what the machine left free."
    )
    print("\n".join(lines))


if __name__ == "__main__":
    main()
