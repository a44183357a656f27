"""Classical annealing benchmark: speed and Gset Max-Cut quality, against two peers.

    .venv/bin/python bench/bench_classical.py [--quick] [--no-peers] [--gset DIR] [--skip-gset]

(a) Speed: spin-flip attempts per second of Annealer and ReplicaAnnealer on a
    dense all-to-all Gaussian model and on a sparse 2-D +-1 lattice, ReplicaAnnealer
    on 1 and 2 OpenMP threads, and the peers (dwave-neal 0.5.x, OpenJij) on the same
    problem with the same linear beta schedule, sweeps and reads.
(b) Quality: best cut and fraction of reads reaching the best-known cut on Gset
    G43 and G22 for ReplicaAnnealer, ParallelTemperingAnnealer and the peers, all
    with the same number of spin-flip attempts.

Every solver runs in its own subprocess: ours through this file's --worker mode
(so that OMP_NUM_THREADS can differ per run), the peers through bench/peers.py in
the separate interpreter that bench/setup_peers.sh builds.
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

import numpy as np

from problems import random_graph_problem

HERE = Path(__file__).resolve().parent
PEER_VENV = HERE / ".venv-peers"
PEER_PYTHON = PEER_VENV / "bin" / "python"
PEER_STAMP = PEER_VENV / ".peers-installed"
# Relative to the repository root, so that a checkout next to the shared data finds it.
REPO_ROOT = HERE.parent
DEFAULT_GSET = Path("..") / "shared" / "data" / "gset"

# Fallback when the folder's README has no table row for a graph.
BEST_KNOWN = {"G43": 6660, "G22": 13359}


# ---------------------------------------------------------------------------
# Worker: runs one of our annealers on one job (JSON on stdin, JSON on stdout).
# ---------------------------------------------------------------------------


def build_model(dv, model):
    n = int(model["n"])
    if "dense_file" in model:
        return dv.DenseIsing(np.zeros(n), np.load(model["dense_file"]))
    edges = [dv.SparseEdge(int(i), int(j), float(w)) for i, j, w in model["edges"]]
    return dv.SparseIsing(np.zeros(n), edges, n)


def worker():
    import _dravena as dv

    job = json.load(sys.stdin)
    model = build_model(dv, job["model"])
    out = {"solver": job["solver"], "wall": [], "cpu": [], "threads": os.environ.get("OMP_NUM_THREADS")}
    seed = int(job.get("seed", 1))

    if job["solver"] == "pt":
        best, acceptance = [], []
        c, t = time.process_time(), time.perf_counter()
        for s in job["seeds"]:
            pt = dv.ParallelTemperingAnnealer(model, [float(b) for b in job["betas"]])
            pt.set_seed(int(s))
            r = pt.run(int(job["sweeps_per_step"]), int(job["steps"]), int(job.get("swap_interval", 1)))
            best.append(r.best_energy)
            trace = r.swap_acceptance_trace
            acceptance.append(float(np.mean(trace[len(trace) // 2 :])))
        out["wall"].append(time.perf_counter() - t)
        out["cpu"].append(time.process_time() - c)
        out["energies"] = best
        out["swap_acceptance"] = acceptance
        json.dump(out, sys.stdout)
        return

    b0, b1 = (float(b) for b in job["beta_range"])
    spb = int(job.get("sweeps_per_beta", 1))
    steps = int(job["sweeps"]) // spb
    schedule = dv.AnnealSchedule.linear(b0, b1, steps)
    reads = int(job["reads"])
    for k in range(max(1, int(job.get("repeats", 1)))):
        s = seed + 104729 * k
        # Only the run calls are timed, not the reading of their results.
        wall = cpu = 0.0
        if job["solver"] == "annealer":
            best, final = [], []
            for r_ in range(reads):
                a = dv.Annealer(model, schedule)
                a.set_seed(s + r_)
                c, t = time.process_time(), time.perf_counter()
                r = a.run(spb)
                wall += time.perf_counter() - t
                cpu += time.process_time() - c
                best.append(r.best_energy)
                final.append(r.energy_trace[-1])
        else:
            a = dv.ReplicaAnnealer(model, schedule, reads)
            a.set_seed(s)
            c, t = time.process_time(), time.perf_counter()
            r = a.run(spb)
            wall, cpu = time.perf_counter() - t, time.process_time() - c
            replicas = r.replicas
            best = [x.best_energy for x in replicas]
            final = [x.energy_trace[-1] for x in replicas]
        out["wall"].append(wall)
        out["cpu"].append(cpu)
        if k == 0:
            out["energies"], out["final_energies"] = best, final
    json.dump(out, sys.stdout)


# ---------------------------------------------------------------------------
# Driver side
# ---------------------------------------------------------------------------

# numpy's OpenBLAS starts a thread per core whose idle spinning takes cycles
# from the samplers; no solver here samples through BLAS, so every worker
# process (ours and the peers') runs it on one thread.
NO_BLAS_THREADS = {"OPENBLAS_NUM_THREADS": "1"}


class Runner:
    def __init__(self, use_peers):
        self.peers = use_peers
        self.peer_note = None
        self.versions = {}

    def ours_cmd(self, threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), **NO_BLAS_THREADS)
        return [sys.executable, str(Path(__file__).resolve()), "--worker"], env

    def peer_cmd(self):
        # The peers are timed as shipped: no thread cap is imposed on them.
        env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
        env.update(NO_BLAS_THREADS)
        return [str(PEER_PYTHON), str(HERE / "peers.py")], env

    def run_many(self, launches):
        """launches: list of (cmd, env, job), all run at once; returns their JSON outputs."""
        procs = []
        for cmd, env, job in launches:
            p = subprocess.Popen(
                cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
            )
            procs.append((p, json.dumps(job)))
        outs = []
        # Feed every process before waiting on any, so they really overlap.
        for p, payload in procs:
            p.stdin.write(payload)
            p.stdin.close()
        for p, _ in procs:
            stdout = p.stdout.read()
            stderr = p.stderr.read()
            p.wait()
            if p.returncode != 0:
                raise RuntimeError(f"{' '.join(p.args)} failed:\n{stderr.strip()[-2000:]}")
            outs.append(json.loads(stdout))
        return outs

    def ours(self, job, threads=1):
        cmd, env = self.ours_cmd(threads)
        return self.run_many([(cmd, env, job)])[0]

    def peer(self, job):
        cmd, env = self.peer_cmd()
        out = self.run_many([(cmd, env, job)])[0]
        self.versions[job["solver"]] = out.get("version")
        return out


def ensure_peers(runner):
    if not runner.peers:
        runner.peer_note = "peers skipped (--no-peers)"
        return
    if not (PEER_STAMP.exists() and PEER_PYTHON.exists()):
        print("setting up the peer environment (bench/setup_peers.sh) ...", flush=True)
        p = subprocess.run(["bash", str(HERE / "setup_peers.sh")], capture_output=True, text=True)
        if p.returncode != 0:
            runner.peers = False
            why = " ".join(line.removeprefix("setup_peers: ") for line in p.stderr.strip().splitlines()[-3:])
            why = why or f"exit status {p.returncode}"
            runner.peer_note = f"peers unavailable: setup_peers.sh failed ({why})"
            return
    probe = subprocess.run([str(PEER_PYTHON), "-c", "import neal, openjij"], capture_output=True, text=True)
    if probe.returncode != 0:
        runner.peers = False
        runner.peer_note = "peers unavailable: bench/.venv-peers does not import neal and openjij"


# Problems ------------------------------------------------------------------


def dense_problem(n, seed, tmpdir):
    rng = np.random.default_rng(seed)
    J = np.triu(rng.normal(size=(n, n)), 1)
    J = J + J.T
    path = Path(tmpdir) / f"dense{n}.npy"
    np.save(path, J)
    return {"n": n, "dense_file": str(path)}


def lattice_problem(L, seed):
    # Periodic L x L square lattice: every site couples to its right and lower
    # neighbour with wrap-around, so each spin has exactly 4 bonds.
    rng = np.random.default_rng(seed)
    signs = rng.choice([-1.0, 1.0], size=(L, L, 2))
    edges = []
    for x in range(L):
        for y in range(L):
            i = x * L + y
            edges.append([i, ((x + 1) % L) * L + y, signs[x, y, 0]])
            edges.append([i, x * L + (y + 1) % L, signs[x, y, 1]])
    return {"n": L * L, "edges": edges}


def lattice3d_problem(L, seed):
    # Periodic L x L x L cubic lattice, 6 bonds per spin, J = +-1.
    rng = np.random.default_rng(seed)
    signs = rng.choice([-1.0, 1.0], size=(L, L, L, 3))
    edges = []
    for x in range(L):
        for y in range(L):
            for z in range(L):
                i = (x * L + y) * L + z
                edges.append([i, (((x + 1) % L) * L + y) * L + z, signs[x, y, z, 0]])
                edges.append([i, (x * L + (y + 1) % L) * L + z, signs[x, y, z, 1]])
                edges.append([i, (x * L + y) * L + (z + 1) % L, signs[x, y, z, 2]])
    return {"n": L**3, "edges": edges}


def load_gset(path):
    with open(path) as f:
        n, m = (int(v) for v in f.readline().split())
        edges = []
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                edges.append([int(parts[0]) - 1, int(parts[1]) - 1, float(parts[2])])
    if len(edges) != m:
        raise ValueError(f"{path}: header says {m} edges, found {len(edges)}")
    return {"n": n, "edges": edges}


def best_known_cuts(folder):
    known = dict(BEST_KNOWN)
    readme = Path(folder) / "README.md"
    if readme.exists():
        for line in readme.read_text().splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 5 and re.fullmatch(r"G\d+", cells[0]):
                m = re.match(r"\d+", cells[4])
                if m:
                    known[cells[0]] = int(m.group())
    return known


# Formatting ----------------------------------------------------------------


def table(headers, rows, aligns=None):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(headers)]
    aligns = aligns or ["<"] + [">"] * (len(headers) - 1)
    fmt = "  ".join(f"{{:{a}{w}}}" for a, w in zip(aligns, widths))
    lines = [fmt.format(*headers), "  ".join("-" * w for w in widths)]
    lines += [fmt.format(*(str(c) for c in r)) for r in rows]
    return "\n".join(line.rstrip() for line in lines)


def mflips(attempts, seconds):
    return attempts / seconds / 1e6 if seconds > 0 else float("nan")


def fmt_ratio(x):
    return "-" if x is None or not math.isfinite(x) else f"{x:.2f}"


# (a) speed -------------------------------------------------------------------


def speed_problems(cfg, tmpdir, gset_dir):
    """(key, title, model, beta range, sweeps, reads) for every family in cfg['families']."""
    out = []
    for key in cfg["families"]:
        if key == "dense":
            n = cfg["dense_n"]
            # J ~ N(0,1) has its spin-glass transition near beta = 1/sqrt(n): anneal
            # from ten times hotter to three times colder than that.
            out.append(
                (
                    key,
                    f"DenseIsing n={n}, all-to-all J_ij ~ N(0,1)",
                    dense_problem(n, 11, tmpdir),
                    (0.1 / math.sqrt(n), 3.0 / math.sqrt(n)),
                    cfg["dense_sweeps"],
                    cfg["dense_reads"],
                )
            )
        elif key == "lattice2d":
            L = cfg["L"]
            out.append(
                (
                    key,
                    f"SparseIsing {L}x{L} periodic square lattice, J_ij = +-1",
                    lattice_problem(L, 12),
                    (0.1, 3.0),
                    cfg["lattice_sweeps"],
                    cfg["lattice_reads"],
                )
            )
        elif key == "lattice3d":
            L = cfg["L3"]
            out.append(
                (
                    key,
                    f"SparseIsing {L}^3 periodic cubic lattice, J_ij = +-1",
                    lattice3d_problem(L, 13),
                    (0.1, 3.0),
                    cfg["lattice3d_sweeps"],
                    cfg["lattice_reads"],
                )
            )
        elif key == "gauss-low":
            n, d = cfg["gauss_low"]
            out.append(
                (
                    key,
                    f"SparseIsing n={n}, random graph of degree {d}, J_ij ~ N(0,1)",
                    random_graph_problem(n, d, 14),
                    (0.1, 3.0),
                    cfg["gauss_low_sweeps"],
                    cfg["lattice_reads"],
                )
            )
        elif key == "gauss-high":
            n, d = cfg["gauss_high"]
            out.append(
                (
                    key,
                    f"SparseIsing n={n}, random graph of degree {d}, J_ij ~ N(0,1)",
                    random_graph_problem(n, d, 15),
                    (0.1 / math.sqrt(d), 3.0 / math.sqrt(d)),
                    cfg["gauss_high_sweeps"],
                    cfg["gauss_high_reads"],
                )
            )
        elif key == "maxcut":
            path = Path(gset_dir) / "G43.txt"
            if path.exists():
                model, title = load_gset(path), "Gset G43 as SparseIsing (n=1000, 9990 edges, J = +1)"
            else:
                model, title = (
                    random_graph_problem(1000, 20, 16, gaussian=False),
                    "SparseIsing n=1000, random graph of degree 20, J = +-1 (G43 not found)",
                )
            out.append((key, title, model, (0.1, 3.0), cfg["maxcut_sweeps"], cfg["lattice_reads"]))
    return out


def speed_section(runner, cfg, tmpdir, gset_dir):
    problems = speed_problems(cfg, tmpdir, gset_dir)
    summary = []
    reps = cfg["repeats"]
    lines = []
    for key, title, model, brange, sweeps, reads in problems:
        n = model["n"]
        print(f"  speed: {key} ...", flush=True)
        base = {"model": model, "beta_range": list(brange), "sweeps": sweeps, "seed": 5}
        # (key, label, threads column, sweeps per beta, reads, how to run one timing)
        launches = [
            ("A", "Annealer", 1, 1, 1, lambda s: runner.ours(dict(base, solver="annealer", reads=1, seed=s), 1)),
            (
                "R1",
                "ReplicaAnnealer",
                1,
                1,
                reads,
                lambda s: runner.ours(dict(base, solver="replica", reads=reads, seed=s), 1),
            ),
            (
                "R2",
                "ReplicaAnnealer",
                2,
                1,
                reads,
                lambda s: runner.ours(dict(base, solver="replica", reads=reads, seed=s), 2),
            ),
            (
                "R2x10",
                "ReplicaAnnealer",
                2,
                10,
                reads,
                lambda s: runner.ours(dict(base, solver="replica", reads=reads, seed=s, sweeps_per_beta=10), 2),
            ),
        ]
        peers = []
        if runner.peers:
            for solver, label in (("neal", "neal"), ("openjij", "OpenJij")):
                launches.append(
                    (
                        label,
                        label,
                        "as shipped",
                        1,
                        reads,
                        lambda s, solver=solver: runner.peer(
                            dict(base, solver=solver, reads=reads, seed=None, setup_probe=True)
                        ),
                    )
                )
                peers.append(label)

        # Rounds over all solvers rather than back-to-back repeats: the cores are
        # shared, and the fastest of several spread-out timings is the one least
        # disturbed by other work on the machine.
        timings = {k: [] for k, *_ in launches}
        for rnd in range(reps):
            for k, _, _, _, _, run in launches:
                out = run(5 + rnd)
                timings[k].append((out["wall"][0], out["cpu"][0], out.get("setup_wall")))

        rows, rates = [], {}
        for k, label, threads, spb, nreads, _ in launches:
            att = sweeps * n * nreads
            wall, cpu, _ = min(timings[k])
            setups = [t[2] for t in timings[k] if t[2] is not None]
            setup = min(setups) if setups else None
            rate = mflips(att, wall)
            # A net rate only means something when the sampling dominates the call.
            net = mflips(att, wall - setup) if setup is not None and wall - setup > 0.2 * wall else None
            rates[k] = (rate, net if net is not None else float("nan"))
            rows.append(
                [
                    label,
                    threads,
                    spb,
                    f"{sweeps}x{nreads}",
                    f"{att / 1e6:.1f}",
                    f"{wall:.3f}",
                    "-" if setup is None else f"{setup:.3f}",
                    f"{cpu / wall:.2f}",
                    f"{rate:.2f}",
                    "-" if net is None else f"{net:.2f}",
                ]
            )

        scaling = min(timings["R1"])[0] / min(timings["R2"])[0]
        if peers:
            # Per thread: our one-thread rates against the better peer, with its
            # model conversion left out where that can be measured. Also per
            # CPU second (the fastest round's CPU time, conversion subtracted
            # as measured in wall time), which a loaded machine disturbs less
            # than wall time: a process that waits for a core uses no CPU.
            def cpu_rate(k, nreads, subtract_setup):
                wall, cpu, setup = min(timings[k], key=lambda t: t[1])
                if subtract_setup and setup is not None and cpu - setup > 0.2 * cpu:
                    cpu -= setup
                return mflips(sweeps * n * nreads, cpu)

            best_peer = max((rates[p][1] if math.isfinite(rates[p][1]) else rates[p][0]) for p in peers)
            best_peer_cpu = max(cpu_rate(p, reads, True) for p in peers)
            a_cpu, r1_cpu = cpu_rate("A", 1, False), cpu_rate("R1", reads, False)
            summary.append(
                [
                    key,
                    fmt_ratio(rates["A"][0] / rates["neal"][0]) if "neal" in rates else "-",
                    fmt_ratio(rates["A"][0] / best_peer),
                    fmt_ratio(rates["R1"][0] / best_peer),
                    fmt_ratio(a_cpu / cpu_rate("neal", reads, True)) if "neal" in rates else "-",
                    fmt_ratio(a_cpu / best_peer_cpu),
                    fmt_ratio(r1_cpu / best_peer_cpu),
                    f"x{scaling:.2f}",
                ]
            )
        lines.append(
            f"\n[{key}] {title}; linear beta {brange[0]:.4g} -> {brange[1]:.4g}, "
            f"{sweeps} sweeps, {reads} reads/replicas; fastest of {reps} rounds"
        )
        lines.append(
            table(
                [
                    "solver",
                    "threads",
                    "sweeps/beta",
                    "sweeps x reads",
                    "Mattempts",
                    "wall s",
                    "setup s",
                    "cpu/wall",
                    "Mflips/s",
                    "net Mflips/s",
                ],
                rows,
            )
        )
        lines.append(f"ReplicaAnnealer thread scaling, OMP_NUM_THREADS=1 -> 2 (1 sweep/beta): x{scaling:.2f}")
        if peers:
            ratio_rows = []
            for k, label in (
                ("A", "Annealer (1 thr)"),
                ("R1", "ReplicaAnnealer (1 thr)"),
                ("R2", "ReplicaAnnealer (2 thr)"),
                ("R2x10", "ReplicaAnnealer (2 thr, 10 sweeps/beta)"),
            ):
                row = [label]
                for p in peers:
                    row += [fmt_ratio(rates[k][0] / rates[p][0]), fmt_ratio(rates[k][0] / rates[p][1])]
                ratio_rows.append(row)
            heads = ["ours / peer (Mflips/s ratio)"]
            for p in peers:
                heads += [f"{p} wall", f"{p} net"]
            lines.append(table(heads, ratio_rows))
    if summary:
        lines.append("\nSummary, one thread each (better peer = the faster of neal and OpenJij, net of its setup):")
        lines.append(
            table(
                [
                    "family",
                    "A / neal",
                    "A / better",
                    "R1 / better",
                    "A / neal (cpu)",
                    "A / better (cpu)",
                    "R1 / better (cpu)",
                    "R 1->2 thr",
                ],
                summary,
            )
        )
        lines.append(
            "A = Annealer, R1 = ReplicaAnnealer on 1 thread (per replica), better = the faster peer; "
            "(cpu) = attempts per CPU second instead of per wall second"
        )
    return "\n".join(lines)


# (a2) rate against problem size ---------------------------------------------------


def size_section(runner, cfg):
    """Annealer (one chain) and neal on periodic +-1 square lattices of growing size."""
    rows, base_rate, marginal_rate = [], {}, {}
    for L in cfg["size_L"]:
        n = L * L
        print(f"  size: {n} spins ...", flush=True)
        sweeps = max(10, int(cfg["size_attempts"] // n))
        model = lattice_problem(L, 17)
        job = {"model": model, "beta_range": [0.1, 3.0], "sweeps": sweeps, "seed": 5, "reads": 1}
        # Fastest of three runs in one process (each a fresh annealer with its
        # own set-up), as the short runs vary most on shared cores.
        ours = min(runner.ours(dict(job, solver="annealer", repeats=3), 1)["wall"])
        rate = mflips(sweeps * n, ours)
        # The cost of one more attempt, set-up aside: runs with three times the
        # sweeps, and the extra time over the extra attempts.
        longer = min(runner.ours(dict(job, solver="annealer", sweeps=3 * sweeps, repeats=3), 1)["wall"])
        marginal = mflips(2 * sweeps * n, max(longer - ours, 1e-9))
        marginal_rate[n] = marginal
        row = [f"{n}", f"{sweeps}", f"{rate:.1f}", f"{marginal:.1f}"]
        if runner.peers:
            out = runner.peer(dict(job, solver="neal", seed=None))
            prate = mflips(sweeps * n, out["wall"][0])
            row += [f"{prate:.1f}", fmt_ratio(rate / prate)]
        else:
            row += ["-", "-"]
        base_rate[n] = rate
        rows.append(row)
    ref, marginal_ref = base_rate.get(10000), marginal_rate.get(10000)
    for row in rows:
        row.append(fmt_ratio(base_rate[int(row[0])] / ref) if ref else "-")
        row.append(fmt_ratio(marginal_rate[int(row[0])] / marginal_ref) if marginal_ref else "-")
    return (
        "\n[size] Annealer on periodic +-1 square lattices, linear beta 0.1 -> 3, one read, about "
        f"{cfg['size_attempts'] / 1e6:.0f}M attempts each (setup included; ours the fastest of 3 runs in one "
        "process, neal one call); 'per attempt' = the extra attempts of a run with 3x the sweeps over its "
        "extra time (setup excluded)\n"
        + table(
            [
                "spins",
                "sweeps",
                "ours Mflips/s",
                "per attempt Mflips/s",
                "neal Mflips/s",
                "ours / neal",
                "ours / ours at 10^4",
                "per attempt / at 10^4",
            ],
            rows,
        )
    )


def replica_count_section(runner, cfg, tmpdir):
    """ReplicaAnnealer on one thread against Annealer's one chain, dense model, by replica count."""
    n, sweeps = cfg["dense_n"], cfg["replica_count_sweeps"]
    print("  replica counts: dense ...", flush=True)
    model = dense_problem(n, 11, tmpdir)
    sd = math.sqrt(n)
    job = {"model": model, "beta_range": [0.1 / sd, 3.0 / sd], "sweeps": sweeps, "seed": 5}
    single = min(runner.ours(dict(job, solver="annealer", reads=1, repeats=5), 1)["wall"])
    single_rate = mflips(sweeps * n, single)
    rows = [["Annealer", "1", f"{single_rate:.2f}", "1.00"]]
    for reads in cfg["replica_counts"]:
        wall = min(runner.ours(dict(job, solver="replica", reads=reads, repeats=5), 1)["wall"])
        rate = mflips(sweeps * n * reads, wall)
        rows.append(["ReplicaAnnealer", f"{reads}", f"{rate:.2f}", fmt_ratio(rate / single_rate)])
    return (
        f"\n[replica counts] DenseIsing n={n}, {sweeps} sweeps, one thread, fastest of 5 runs in one process; "
        "replicas go in lockstep groups of 16 and 8 (and 4 below 256 spins), the rest alone\n"
        + table(["solver", "replicas", "Mflips/s (all replicas)", "ours / Annealer"], rows)
    )


def chain_count_section(runner, cfg):
    """ReplicaAnnealer's rate per replica against a lone Annealer, one sweep per beta, one thread, by replica
    count, on an integer lattice and on a real-valued sparse graph; neal per read on the same reads."""
    L, betas, counts = cfg["chain_count_L"], cfg["chain_count_betas"], cfg["chain_counts"]
    families = [
        (
            "16^3 +-J" if L == 16 else f"{L}^3 +-J",
            f"SparseIsing {L}^3 periodic cubic lattice, J = +-1",
            lattice3d_problem(L, 13),
        ),
        (
            "degree 3 Gauss",
            f"SparseIsing n={L**3}, random graph of degree 3, J ~ N(0,1)",
            random_graph_problem(L**3, 3, 18),
        ),
    ]
    rounds = cfg["chain_count_rounds"]
    lines = [
        f"\n[replica counts, one sweep per beta] linear beta 0.1 -> 3, {betas} betas, one thread; per-replica "
        f"rate = betas x n x replicas / time; fastest of {rounds} rounds (rounds go over every row, so "
        "that other work on the machine spreads over all of them); wall and CPU seconds"
    ]
    for short, title, model in families:
        print(f"  replica counts: {short} ...", flush=True)
        n = model["n"]
        job = {"model": model, "beta_range": [0.1, 3.0], "sweeps": betas, "seed": 5}
        runs = [("A", lambda: runner.ours(dict(job, solver="annealer", reads=1), 1), 1)]
        for R in counts:
            runs.append((f"R{R}", lambda R=R: runner.ours(dict(job, solver="replica", reads=R), 1), R))
        if runner.peers:
            for R in counts:
                runs.append((f"N{R}", lambda R=R: runner.peer(dict(job, solver="neal", reads=R, seed=None)), R))
        best = {}
        for _ in range(rounds):
            for key, run, _R in runs:
                out = run()
                w, c = out["wall"][0], out["cpu"][0]
                old = best.get(key, (math.inf, math.inf))
                best[key] = (min(old[0], w), min(old[1], c))
        rate = {key: (mflips(betas * n * R, best[key][0]), mflips(betas * n * R, best[key][1])) for key, _, R in runs}
        rows = [["Annealer", "1", f"{rate['A'][0]:.1f}", f"{rate['A'][1]:.1f}", "1.00", "1.00", "-", "-"]]
        for R in counts:
            r = rate[f"R{R}"]
            nl = rate.get(f"N{R}")
            rows.append(
                [
                    "ReplicaAnnealer",
                    f"{R}",
                    f"{r[0]:.1f}",
                    f"{r[1]:.1f}",
                    fmt_ratio(r[0] / rate["A"][0]),
                    fmt_ratio(r[1] / rate["A"][1]),
                    f"{nl[0]:.1f}" if nl else "-",
                    fmt_ratio(r[0] / nl[0]) if nl else "-",
                ]
            )
        lines.append(f"\n{title}")
        lines.append(
            table(
                [
                    "solver",
                    "replicas",
                    "M/s per replica",
                    "per CPU s",
                    "/ Annealer",
                    "/ Annealer (cpu)",
                    "neal M/s per read",
                    "ours / neal",
                ],
                rows,
            )
        )
    return "\n".join(lines)


# (b) quality -----------------------------------------------------------------


def split_counts(total, parts):
    return [total // parts + (1 if k < total % parts else 0) for k in range(parts)]


def quality_section(runner, cfg, gset_dir):
    known = best_known_cuts(gset_dir)
    lines = []
    for name, reads, sweeps, rungs in cfg["gset"]:
        path = Path(gset_dir) / f"{name}.txt"
        if not path.exists():
            lines.append(f"\n[{name}] {path} not found: skipped")
            continue
        print(f"  quality: {name} ...", flush=True)
        model = load_gset(path)
        n = model["n"]
        W = sum(w for _, _, w in model["edges"])
        target = known.get(name)
        budget = reads * sweeps * n
        brange = (0.1, 3.0)
        base = {"model": model, "beta_range": list(brange), "sweeps": sweeps}

        def cut(e):
            return int(round((W - e) / 2))

        rows = []

        def add(label, energies, wall, cpu, extra="", finals=None):
            cuts = [cut(e) for e in energies]
            hits = sum(c >= target for c in cuts) if target else 0
            row = [label, f"{max(cuts)}", f"{np.mean(cuts):.1f}", f"{hits}/{len(cuts)}"]
            if finals is not None:
                fh = sum(cut(e) >= target for e in finals) if target else 0
                row.append(f"{fh}/{len(finals)}")
            else:
                row.append("-")
            row += [f"{wall:.1f}", f"{cpu / wall:.2f}", extra]
            rows.append(row)

        out = runner.ours(dict(base, solver="replica", reads=reads, seed=21), 2)
        add("ReplicaAnnealer (2 thr)", out["energies"], out["wall"][0], out["cpu"][0], finals=out["final_energies"])

        # Independent PT runs split over two single-threaded processes; the
        # per-rung sweep count makes the total attempts equal the budget.
        runs = cfg["pt_runs"]
        betas = list(np.geomspace(cfg["pt_beta_min"], brange[1], rungs))
        steps = max(1, budget // (runs * rungs * n))
        seeds = list(range(100, 100 + runs))
        parts = split_counts(runs, 2)
        launches, k = [], 0
        cmd, env = runner.ours_cmd(1)
        for p in parts:
            if p:
                launches.append(
                    (
                        cmd,
                        env,
                        {
                            "model": model,
                            "solver": "pt",
                            "betas": betas,
                            "steps": steps,
                            "sweeps_per_step": 1,
                            "swap_interval": 1,
                            "seeds": seeds[k : k + p],
                        },
                    )
                )
            k += p
        outs = runner.run_many(launches)
        wall = max(o["wall"][0] for o in outs)
        energies = [e for o in outs for e in o["energies"]]
        acc = np.mean([a for o in outs for a in o["swap_acceptance"]])
        add(
            "ParallelTempering (2 procs)",
            energies,
            wall,
            sum(o["cpu"][0] for o in outs),
            extra=f"{runs} runs x {rungs} rungs x {steps} sweeps, swap acc {acc:.2f}",
        )

        if runner.peers:
            for solver, label in (("neal", "neal (2 procs)"), ("openjij", "OpenJij (2 procs)")):
                cmd, env = runner.peer_cmd()
                launches, seed = [], 31
                for p in split_counts(reads, 2):
                    if p:
                        launches.append((cmd, env, dict(base, solver=solver, reads=p, seed=seed, per_read_seeds=True)))
                    seed += 1000
                outs = runner.run_many(launches)
                wall = max(o["wall"][0] for o in outs)
                runner.versions[solver] = outs[0].get("version")
                energies = [e for o in outs for e in o["energies"]]
                add(label, energies, wall, sum(o["cpu"][0] for o in outs), extra="final state of each read")

        lines.append(
            f"\n[{name}] n={n}, {len(model['edges'])} edges, best-known cut {target}; budget "
            f"{reads} reads x {sweeps} sweeps = {budget / 1e6:.0f}M spin-flip attempts per solver; "
            f"linear beta {brange[0]} -> {brange[1]}, 1 sweep/beta"
        )
        lines.append(
            table(
                ["solver", "best cut", "mean cut", "hits (best seen)", "hits (final)", "wall s", "cpu/wall", "notes"],
                rows,
                ["<", ">", ">", ">", ">", ">", ">", "<"],
            )
        )
    return "\n".join(lines)


def time_to_target_section(runner, cfg, gset_dir):
    """Best cut against wall time: every solver on a ladder of sweep budgets, reads split over 2 cores."""
    known = best_known_cuts(gset_dir)
    lines = []
    for name, reads, ladder in cfg["ttt"]:
        path = Path(gset_dir) / f"{name}.txt"
        if not path.exists():
            lines.append(f"\n[{name} time to target] {path} not found: skipped")
            continue
        print(f"  time to target: {name} ...", flush=True)
        model = load_gset(path)
        W = sum(w for _, _, w in model["edges"])
        target = known.get(name)
        rows, first_hit, tts, by_time = [], {}, {}, {}
        for sweeps in ladder:
            base = {"model": model, "beta_range": [0.1, 3.0], "sweeps": sweeps}
            results = []
            out = runner.ours(dict(base, solver="replica", reads=reads, seed=41), 2)
            results.append(("ReplicaAnnealer (2 thr)", out["final_energies"], out["wall"][0]))
            if runner.peers:
                for solver, label in (("neal", "neal (2 procs)"), ("openjij", "OpenJij (2 procs)")):
                    cmd, env = runner.peer_cmd()
                    launches, seed = [], 51
                    for p in split_counts(reads, 2):
                        if p:
                            launches.append(
                                (cmd, env, dict(base, solver=solver, reads=p, seed=seed, per_read_seeds=True))
                            )
                        seed += 1000
                    outs = runner.run_many(launches)
                    results.append((label, [e for o in outs for e in o["energies"]], max(o["wall"][0] for o in outs)))
            for label, energies, wall in results:
                cuts = [int(round((W - e) / 2)) for e in energies]
                hits = sum(c >= target for c in cuts) if target else 0
                if hits and label not in first_hit:
                    first_hit[label] = wall
                # Expected wall time to reach the target with 99% confidence by
                # repeating reads of this budget: the wall time per read (all
                # solvers spread their reads over the same two cores) times
                # ln(0.01) / ln(1 - hit fraction).
                p_hit = hits / len(cuts)
                per_read = wall / len(cuts)
                tts99 = (per_read if p_hit >= 1 else per_read * math.log(0.01) / math.log(1 - p_hit)) if hits else None
                if tts99 is not None:
                    tts[label] = min(tts.get(label, math.inf), tts99)
                by_time.setdefault(label, []).append((wall, max(cuts)))
                rows.append(
                    [
                        label,
                        f"{sweeps}",
                        f"{wall:.2f}",
                        f"{max(cuts)}",
                        f"{np.mean(cuts):.1f}",
                        f"{hits}/{len(cuts)}",
                        f"{tts99:.2f}" if tts99 is not None else "-",
                    ]
                )
        lines.append(
            f"\n[{name} time to target] best-known cut {target}; {reads} reads per run, final states, "
            "linear beta 0.1 -> 3.0, 1 sweep/beta, a ladder of sweep budgets; TTS99 = wall time per "
            "read x ln(0.01) / ln(1 - hits/reads)"
        )
        lines.append(table(["solver", "sweeps", "wall s", "best cut", "mean cut", "hits", "TTS99 s"], rows))
        if first_hit:
            lines.append(
                "time of the first budget that reaches the best-known cut: "
                + ", ".join(f"{k} {v:.2f} s" for k, v in first_hit.items())
            )
        if tts:
            lines.append(
                "lowest TTS99 over the ladder: "
                + ", ".join(f"{k} {v:.2f} s" for k, v in sorted(tts.items(), key=lambda kv: kv[1]))
            )
        limits = cfg.get("ttt_limits", {}).get(name, [])
        for limit in limits:
            best_within = {k: max((c for w, c in v if w <= limit), default=None) for k, v in by_time.items()}
            lines.append(
                f"best cut of a run finished within {limit:g} s: "
                + ", ".join(f"{k} {c if c is not None else '-'}" for k, c in best_within.items())
            )
    return "\n".join(lines)


# ---------------------------------------------------------------------------

FULL = {
    # 16 replicas: the dense replica sweeps share each coupling row among
    # groups of replicas, so each of two threads should get a full group of 8.
    "dense_n": 1000,
    "dense_sweeps": 400,
    "dense_reads": 16,
    "L": 100,
    "lattice_sweeps": 1000,
    "lattice_reads": 8,
    "L3": 22,
    "lattice3d_sweeps": 1000,
    "gauss_low": (10000, 4),
    "gauss_low_sweeps": 500,
    # Degree 64 goes the same way as dense (replicas summed in lockstep groups
    # of 8), so it too has 16 replicas. 1000 sweeps: at 200, OpenJij's model
    # conversion (0.6 s) left its net rate the difference of two close times.
    "gauss_high": (2000, 64),
    "gauss_high_sweeps": 1000,
    "gauss_high_reads": 16,
    "maxcut_sweeps": 2000,
    "families": ["dense", "lattice2d", "lattice3d", "gauss-low", "gauss-high", "maxcut"],
    "size_L": [32, 100, 316, 1000],
    "size_attempts": 3e7,
    "replica_counts": [1, 2, 3, 4, 5, 7, 8, 11, 16],
    "replica_count_sweeps": 200,
    "chain_count_L": 16,
    "chain_count_betas": 1500,
    "chain_counts": [1, 2, 4, 8, 16],
    "chain_count_rounds": 3,
    "ttt": [("G43", 32, [500, 1000, 2000, 5000]), ("G22", 16, [2000, 5000, 10000, 30000])],
    "ttt_limits": {"G43": [0.25, 0.5, 1.0], "G22": [0.5, 1.0, 2.5]},
    "repeats": 5,
    # (graph, reads, sweeps per read, PT rungs)
    "gset": [("G43", 32, 20000, 32), ("G22", 16, 30000, 44)],
    "pt_runs": 8,
    "pt_beta_min": 0.15,
}
QUICK = {
    "dense_n": 200,
    "dense_sweeps": 100,
    "dense_reads": 4,
    "L": 20,
    "lattice_sweeps": 200,
    "lattice_reads": 4,
    "L3": 8,
    "lattice3d_sweeps": 200,
    "gauss_low": (2000, 4),
    "gauss_low_sweeps": 100,
    "gauss_high": (500, 32),
    "gauss_high_sweeps": 50,
    "gauss_high_reads": 4,
    "maxcut_sweeps": 100,
    "families": ["dense", "lattice2d", "lattice3d", "gauss-low", "gauss-high", "maxcut"],
    "size_L": [32, 100],
    "size_attempts": 2e6,
    "replica_counts": [1, 3, 4],
    "replica_count_sweeps": 50,
    "chain_count_L": 8,
    "chain_count_betas": 100,
    "chain_counts": [1, 4],
    "chain_count_rounds": 1,
    "ttt": [("G43", 4, [200, 500])],
    "repeats": 1,
    "gset": [("G43", 4, 500, 16), ("G22", 4, 500, 16)],
    "pt_runs": 2,
    "pt_beta_min": 0.15,
}


def main():
    if "--worker" in sys.argv[1:]:
        worker()
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, a smoke run of well under a minute")
    ap.add_argument("--no-peers", action="store_true", help="do not run (or install) the peer samplers")
    ap.add_argument(
        "--gset",
        default=str(DEFAULT_GSET),
        help=f"folder of Gset files, relative to the repository root unless absolute (default {DEFAULT_GSET})",
    )
    ap.add_argument("--skip-gset", action="store_true", help="skip the Gset quality part")
    ap.add_argument("--skip-size", action="store_true", help="skip the rate-against-size sweep")
    ap.add_argument(
        "--skip-chain-counts",
        action="store_true",
        help="skip the per-replica rate by replica count (lattice and degree-3 Gaussian graph)",
    )
    ap.add_argument("--only-chain-counts", action="store_true", help="only the per-replica rate by replica count")
    ap.add_argument(
        "--families",
        default=None,
        help="comma-separated speed families (default: all of " + ",".join(FULL["families"]) + ")",
    )
    args = ap.parse_args()
    cfg = dict(QUICK if args.quick else FULL)
    if args.families:
        cfg["families"] = [f.strip() for f in args.families.split(",") if f.strip()]
    gset_dir = Path(args.gset)
    if not gset_dir.is_absolute():
        gset_dir = REPO_ROOT / gset_dir

    import _dravena as dv

    t0 = time.perf_counter()
    runner = Runner(use_peers=not args.no_peers)
    ensure_peers(runner)

    print(
        f"dravena {dv.version_string()} classical benchmark, {datetime.now():%Y-%m-%d %H:%M}, "
        f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}{' (quick)' if args.quick else ''}",
        flush=True,
    )
    if args.only_chain_counts:
        print("\n(a) spin-flip attempts per second (attempts = sweeps x n x reads)")
        print(chain_count_section(runner, cfg))
        print(f"\n- the cores are shared with other work: load average {os.getloadavg()[0]:.2f} at the end")
        return
    with tempfile.TemporaryDirectory() as tmpdir:
        speed = speed_section(runner, cfg, tmpdir, gset_dir)
        if cfg.get("size_L") and not args.skip_size:
            speed += "\n" + size_section(runner, cfg)
        if cfg.get("replica_counts") and "dense" in cfg["families"]:
            speed += "\n" + replica_count_section(runner, cfg, tmpdir)
        if cfg.get("chain_counts") and not args.skip_chain_counts:
            speed += "\n" + chain_count_section(runner, cfg)
    quality = (
        "" if args.skip_gset else quality_section(runner, cfg, gset_dir) + time_to_target_section(runner, cfg, gset_dir)
    )

    print("\n(a) spin-flip attempts per second (attempts = sweeps x n x reads)")
    print(speed)
    if quality:
        print("\n(b) Gset Max-Cut quality at equal spin-flip budget (cut = (W - E) / 2)")
        print(quality)
    print("\nNotes:")
    if runner.peer_note:
        print(f"- {runner.peer_note}")
    if runner.versions:
        print(
            "- peers: "
            + ", ".join(f"{'dwave-neal' if k == 'neal' else 'OpenJij'} {v}" for k, v in sorted(runner.versions.items()))
        )
    print(
        "- a sweep is n single-spin Metropolis proposals in index order for every solver; neal takes one sweep "
        "per beta of its linear beta_range schedule, OpenJij is given the same betas as an explicit "
        "(beta, 1 sweep) list, ours AnnealSchedule.linear with sweeps_per_beta=1 unless stated"
    )
    print(
        "- wall = the sampling call only (model construction and process start excluded; for work split over "
        "two processes running at once, the slower one); setup = a peer's 1-sweep, 1-read call (its own model "
        "conversion), which 'net' subtracts; cpu/wall shows how many cores were really busy"
    )
    print(
        "- ours report the best energy each replica saw ('hits (best seen)') and its energy at the end "
        "('hits (final)'); the peers return only the end state of each read"
    )
    print(
        f"- the cores are shared with other work: load average {os.getloadavg()[0]:.2f} at the end; "
        "total benchmark time {:.0f} s".format(time.perf_counter() - t0)
    )


if __name__ == "__main__":
    main()
