"""Multi-spin-coded annealing benchmark: MultiSpinAnnealer against dwave-neal 0.5
and our ReplicaAnnealer, all from one run.

    .venv/bin/python bench/bench_multispin.py [--quick] [--no-peers] [--gset DIR] [--decisions SCHEME]

(a) Speed: reads x sweeps per second (and spin-flip attempts per nanosecond) on
    3-D +-J lattices (L = 16, 24), a random 3-regular +-J graph and unweighted
    Gset graphs, with the same linear beta schedule and one sweep per beta for
    every solver, one thread each, timed in processor seconds of the process
    (on a shared machine the wall clock also counts other tenants' turns); and
    MultiSpinAnnealer's wall-clock speed-up from one to two OpenMP threads
    (one- and two-thread processes in turn, --repeat rounds, the fastest kept).
(b) Time to target on Gset graphs (G43, G22 and the others present): the
    expected processor time for one thread to reach the target cut with 99%
    probability,
    t_read * ln(0.01) / ln(1 - p), p the fraction of reads that reach it; targets
    the best-known cut and the best cut that every solver reached in this run.
(c) Quality against independent chains: mean and spread of the final energies
    of MultiSpinAnnealer's reads and of ReplicaAnnealer's chains on one schedule.

Ours run in subprocesses of this file (--worker), so that OMP_NUM_THREADS can
differ per run; neal through bench/peers.py in the interpreter that
bench/setup_peers.sh builds. The graphs are read from ../shared/data/gset
(relative to the repository root) and never copied.
"""

import argparse
import importlib.util
import json
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parent
DEFAULT_GSET = Path("..") / "shared" / "data" / "gset"

# The problem builders, Gset reader, peer runner and table formatting of the
# classical benchmark, shared rather than written twice.
_spec = importlib.util.spec_from_file_location("bench_classical", HERE / "bench_classical.py")
bc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bc)
from problems import regular_problem  # noqa: E402

# ---------------------------------------------------------------------------
# Worker: one of our annealers on one job (JSON on stdin, JSON on stdout).


def worker():
    import _dravena as dv

    job = json.load(sys.stdin)
    m = job["model"]
    n = int(m["n"])
    edges = np.asarray(m["edges"], dtype=float).reshape(-1, 3)
    model = (
        dv.SparseIsing._from_arrays(
            np.zeros(n), edges[:, 0].astype(np.int64), edges[:, 1].astype(np.int64), edges[:, 2], n, 0.0
        )
        if hasattr(dv.SparseIsing, "_from_arrays")
        else dv.SparseIsing(np.zeros(n), [dv.SparseEdge(int(i), int(j), float(w)) for i, j, w in edges], n, 0.0)
    )
    b0, b1 = job["beta_range"]
    schedule = dv.AnnealSchedule.from_betas(list(np.linspace(b0, b1, int(job["sweeps"]))))
    reads = int(job["reads"])
    walls, cpus = [], []
    for _ in range(int(job.get("repeats", 1))):
        if job["solver"] == "multispin":
            ann = dv.MultiSpinAnnealer(model, schedule, reads)
            ann.decisions = job.get("decisions", "auto")
        else:
            ann = dv.ReplicaAnnealer(model, schedule, reads)
        ann.set_seed(int(job["seed"]))
        c, t = time.process_time(), time.perf_counter()
        r = ann.run(1)
        walls.append(time.perf_counter() - t)
        cpus.append(time.process_time() - c)
    if job["solver"] == "multispin":
        best = [float(e) for e in r.best_energies]
        s = np.asarray(r.final_states, dtype=float)
        rows, cols, w = edges[:, 0].astype(np.int64), edges[:, 1].astype(np.int64), edges[:, 2]
        final = [float(e) for e in (s[:, rows] * s[:, cols] * w).sum(axis=1)]
    else:
        best = [rep.best_energy for rep in r.replicas]
        final = [rep.energy_trace[-1] for rep in r.replicas]
    json.dump({"wall": min(walls), "cpu": min(cpus), "best": best, "final": final}, sys.stdout)


class Runner(bc.Runner):
    decisions = "auto"

    def run_one(self, solver, model, beta_range, sweeps, reads, seed, threads=1, repeats=1):
        job = {
            "model": model,
            "beta_range": list(beta_range),
            "sweeps": sweeps,
            "reads": reads,
            "seed": seed,
            "repeats": repeats,
            "decisions": self.decisions,
        }
        if solver == "neal":
            out = self.peer(dict(job, solver="neal"))
            return {"wall": min(out["wall"]), "cpu": min(out["cpu"]), "best": out["energies"], "final": out["energies"]}
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), **bc.NO_BLAS_THREADS)
        cmd = [sys.executable, str(Path(__file__).resolve()), "--worker"]
        return self.run_many([(cmd, env, dict(job, solver=solver))])[0]


def beta_range_of(model):
    """dravena's default (hot, cold) range for the model, used by every solver."""
    import dimod

    import dravena

    edges = np.asarray(model["edges"], dtype=float).reshape(-1, 3)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(model["n"]), (edges[:, 0].astype(int), edges[:, 1].astype(int), edges[:, 2]), 0.0, dimod.SPIN
    )
    return tuple(dravena.MultiSpinAnnealingSampler().sample(bqm, num_reads=1, num_sweeps=1).info["beta_range"])


def tts(wall_per_read, p):
    if p <= 0:
        return math.inf
    if p >= 1:
        return wall_per_read
    return wall_per_read * math.log(0.01) / math.log(1 - p)


def fmt_s(x):
    return "not reached" if not math.isfinite(x) else (f"{x:.3g} s" if x >= 0.01 else f"{x * 1e3:.3g} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    ap.add_argument("--no-peers", action="store_true", help="skip dwave-neal")
    ap.add_argument("--gset", default=None, help="folder of the Gset files (default ../shared/data/gset)")
    ap.add_argument("--parts", default="abc", help="which tables to print (default abc)")
    ap.add_argument("--repeat", type=int, default=3, help="rounds of one- and two-thread runs in turn (best kept)")
    ap.add_argument(
        "--decisions",
        default="auto",
        choices=["auto", "levels", "geometric", "powers"],
        help="MultiSpinAnnealer's scheme for uphill moves (default auto)",
    )
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker()

    quick = args.quick
    runner = Runner(not args.no_peers)
    runner.decisions = args.decisions
    bc.ensure_peers(runner)
    gset_dir = Path(args.gset) if args.gset else (REPO_ROOT / DEFAULT_GSET).resolve()
    print(
        f"bench_multispin  {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}  cores={os.cpu_count()}  "
        f"load={os.getloadavg()[0]:.1f}  decisions={args.decisions}  "
        f"{runner.peer_note or 'peers: dwave-neal'}\n"
    )

    # (a) speed ---------------------------------------------------------------
    sweeps = 20 if quick else 100
    ms_reads, other_reads = (256, 16) if quick else (1024, 64)
    problems = [(f"3-D +-J L={8 if quick else 16}", bc.lattice3d_problem(8 if quick else 16, 1))]
    if not quick:
        problems.append(("3-D +-J L=24", bc.lattice3d_problem(24, 2)))
    problems.append(("random 3-regular +-J", regular_problem(512 if quick else 4096, 3, 3)))
    gsets = {}
    for name in ("G1", "G2", "G3", "G43", "G22"):
        path = gset_dir / f"{name}.txt"
        if path.exists():
            gsets[name] = bc.load_gset(path)
    missing = [f"G{k}" for k in range(1, 11) if not (gset_dir / f"G{k}.txt").exists()]
    for name in ("G1", "G2", "G3", "G43"):
        if name in gsets and not quick:
            problems.append((f"Gset {name}", gsets[name]))
    rows = []
    for title, model in problems if "a" in args.parts else ():
        br = beta_range_of(model)
        n = model["n"]
        res = {}
        # One- and two-thread processes in turn, --repeat rounds of two calls
        # each, the fastest of each kept: a slow spell of the host then falls
        # on both rather than on one side of the ratio.
        rounds = [
            [runner.run_one("multispin", model, br, sweeps, ms_reads, 1, threads=t, repeats=2) for t in (1, 2)]
            for _ in range(args.repeat)
        ]
        for key, side in (("ms1", 0), ("ms2", 1)):
            runs = [r[side] for r in rounds]
            res[key] = {"wall": min(r["wall"] for r in runs), "cpu": min(r["cpu"] for r in runs)}
        res["rep"] = runner.run_one("replica", model, br, sweeps, other_reads, 1, threads=1)
        if runner.peers:
            res["neal"] = runner.run_one("neal", model, br, sweeps, other_reads, 1)
        rate = {k: (ms_reads if k.startswith("ms") else other_reads) * sweeps / v["cpu"] for k, v in res.items()}
        neal = rate.get("neal")
        rows.append(
            [
                title,
                n,
                f"{rate['ms1']:.3g}",
                f"{rate['ms1'] * n / 1e9:.2f}",
                f"{rate['rep']:.3g}",
                f"{rate['rep'] * n / 1e9:.3f}",
                f"{rate['ms1'] / rate['rep']:.1f}",
                "-" if neal is None else f"{neal:.3g}",
                "-" if neal is None else f"{rate['ms1'] / neal:.1f}",
                f"{res['ms1']['wall'] / res['ms2']['wall']:.2f}",
                f"{res['ms2']['cpu'] / res['ms1']['cpu']:.2f}",
            ]
        )
        print(f"  speed: {title} done", file=sys.stderr, flush=True)
    if rows:
        print(
            f"(a) Reads x sweeps per processor second, one thread ({sweeps} sweeps, linear beta, one sweep per "
            f"beta; MultiSpinAnnealer {ms_reads} reads, the others {other_reads}); last columns: MultiSpinAnnealer's "
            f"wall-clock speed-up from 1 to 2 threads and the processor seconds of the 2-thread run over those of "
            f"the 1-thread run (1.00: the split adds no work), best of {args.repeat} rounds in turn\n"
        )
        print(
            bc.table(
                [
                    "problem",
                    "n",
                    "multispin",
                    "flips/ns",
                    "ReplicaAnnealer",
                    "flips/ns",
                    "ms / rep",
                    "neal 0.5",
                    "ms / neal",
                    "2 thr / 1",
                    "cpu 2 / 1",
                ],
                rows,
            )
        )
        if missing:
            print(f"\nNot in {gset_dir}: {', '.join(missing)}.")
        print()

    # (b) time to target ---------------------------------------------------------
    known = bc.best_known_cuts(gset_dir)
    tt_sweeps = 200 if quick else 2000
    tt_ms_reads, tt_other_reads = (256, 16) if quick else (1024, 64)
    rows = []
    for name in ("G43", "G22", "G1", "G2", "G3") if "b" in args.parts else ():
        if name not in gsets or (quick and name not in ("G43",)):
            continue
        model = gsets[name]
        W = sum(w for _, _, w in model["edges"])
        br = beta_range_of(model)
        res = {
            "MultiSpinAnnealer": runner.run_one("multispin", model, br, tt_sweeps, tt_ms_reads, 5),
            "ReplicaAnnealer": runner.run_one("replica", model, br, tt_sweeps, tt_other_reads, 5),
        }
        if runner.peers:
            res["neal 0.5"] = runner.run_one("neal", model, br, tt_sweeps, tt_other_reads, 5)
        cuts = {k: np.round((W - np.asarray(v["best"])) / 2).astype(int) for k, v in res.items()}
        common = min(int(c.max()) for c in cuts.values())
        for solver, v in res.items():
            c = cuts[solver]
            per_read = v["cpu"] / len(c)
            p_known = float((c >= known.get(name, 10**9)).mean())
            p_common = float((c >= common).mean())
            rows.append(
                [
                    name,
                    solver,
                    len(c),
                    f"{v['cpu']:.2f}",
                    int(c.max()),
                    f"{c.mean():.1f}",
                    f"{known.get(name, '?')}",
                    f"{p_known:.3f}",
                    fmt_s(tts(per_read, p_known)),
                    common,
                    f"{p_common:.3f}",
                    fmt_s(tts(per_read, p_common)),
                ]
            )
        print(f"  time to target: {name} done", file=sys.stderr, flush=True)
    if rows:
        print(
            f"(b) Time to target on Gset, one thread ({tt_sweeps} sweeps per read; TTT = processor time for 99% "
            f"probability)\n"
        )
        print(
            bc.table(
                [
                    "graph",
                    "solver",
                    "reads",
                    "cpu s",
                    "best cut",
                    "mean cut",
                    "best-known",
                    "p",
                    "TTT",
                    "common target",
                    "p",
                    "TTT",
                ],
                rows,
            )
        )
        print()

    # (c) quality against independent chains ---------------------------------------
    rows = []
    q_reads = 256 if quick else 2048
    for title, model, q_sweeps in (
        (
            ("3-D +-J L=8", bc.lattice3d_problem(8, 7), 200),
            ("random 3-regular +-J n=1024", regular_problem(1024, 3, 8), 500),
        )
        if "c" in args.parts
        else ()
    ):
        br = beta_range_of(model)
        n = model["n"]
        ms = runner.run_one("multispin", model, br, q_sweeps, q_reads, 9, threads=2)
        rep = runner.run_one("replica", model, br, q_sweeps, q_reads, 9, threads=2)
        for solver, v in (("MultiSpinAnnealer", ms), ("ReplicaAnnealer", rep)):
            f = np.asarray(v["final"]) / n
            b = np.asarray(v["best"]) / n
            rows.append(
                [
                    title,
                    solver,
                    len(f),
                    f"{f.mean():.5f}",
                    f"{f.std():.5f}",
                    f"{f.std() / math.sqrt(len(f)):.5f}",
                    f"{b.mean():.5f}",
                    f"{b.min():.5f}",
                ]
            )
    if rows:
        print(
            f"(c) Final energy per spin, MultiSpinAnnealer reads against ReplicaAnnealer chains (same schedule, "
            f"{q_reads} reads each)\n"
        )
        print(
            bc.table(["problem", "solver", "reads", "final mean", "final std", "std err", "best mean", "lowest"], rows)
        )
    print("\nThe machine may be shared with other work: timings are noisy.")


if __name__ == "__main__":
    main()
