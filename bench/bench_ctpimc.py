"""Continuous-time path-integral benchmark: update rates, thread scaling and
time to solution against a peer quantum sampler.

    .venv/bin/python bench/bench_ctpimc.py [--quick] [--no-peers]

(a) Qubit updates per second of CTPIMCAnnealer in the general mode (sparse
    periodic 32 x 32 +-1 lattice, n = 1024, fixed beta and Gamma) and in the
    lattice mode (L = 12, Q = 4, single-qubit and chain updates). A chain update
    of Q qubits counts as Q qubit updates.
(b) Read scaling of the general mode from 1 to 2 OpenMP threads (reads run in a
    dynamic loop; target >= 1.8x).
(c) Time to solution on a 20-spin Sherrington-Kirkpatrick instance whose ground
    state is found by enumeration: the fraction of reads whose final state is a
    ground state, ours and OpenJij's CSQASampler (black box through
    bench/peers.py), both annealing H(s) = s E - (1 - s) Gamma sum sigma^x at
    fixed beta, s from 0 to 1 over the sweeps. Ours runs with as many sweeps as
    fit into the peer's wall time, so the fractions compare at equal time.
    Further quantum annealers plug in through QUANTUM_SOLVERS.
(d) Every family of the discrete-time benchmark (random graphs of degree 3 and
    20 with Gaussian and +-1 couplings, 2-D and 3-D +-1 lattices, a dense
    Gaussian model): ours against CSQASampler at equal sweeps and reads, the
    rate per qubit update (a sweep = n qubit updates for both) and the time to
    solution to the lowest final energy either found (--families-only: this
    part alone).

Every solver runs in its own subprocess (this file's --worker mode for ours, so
that OMP_NUM_THREADS can differ per run). The machine is shared: timings are
noisy, repeat a run before trusting a ratio.
"""

import argparse
import itertools
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from problems import random_graph_problem as random_graph

HERE = Path(__file__).resolve().parent
PEER_PYTHON = HERE / ".venv-peers" / "bin" / "python"


# ---------------------------------------------------------------------------
# Worker: one of our runs per process (JSON job on stdin, JSON on stdout).


def annealing_schedule(beta, gamma, sweeps):
    """H(s) = s E - (1 - s) gamma sum sigma^x at inverse temperature beta, as the
    (beta, Gamma) pairs of H = E - Gamma sum sigma^x: beta s and (1 - s) gamma / s."""
    s = (np.arange(sweeps) + 1.0) / sweeps
    return list(beta * s), list((1.0 - s) * gamma / s)


def build_model(dv, model):
    n = int(model["n"])
    return dv.SparseIsing(np.zeros(n), [dv.SparseEdge(int(i), int(j), float(w)) for i, j, w in model["edges"]], n)


def worker():
    import _dravena as dv

    job = json.load(sys.stdin)
    out = {"threads": os.environ.get("OMP_NUM_THREADS")}
    kind = job["kind"]
    if kind == "general-rate":
        model = build_model(dv, job["model"])
        steps = int(job["steps"])
        sched = dv.SQASchedule.from_vectors([job["beta"]] * steps, [job["gamma"]] * steps)
        a = dv.CTPIMCAnnealer(model, sched, job.get("qpu", 1), job.get("qpc", 1))
        a.set_seed(1)
        t, c = time.perf_counter(), time.process_time()
        r = a.run(int(job["sweeps"]), int(job["reads"]))
        out["wall"] = time.perf_counter() - t
        out["cpu"] = time.process_time() - c
        out["updates"] = steps * int(job["sweeps"]) * int(job["reads"]) * int(job["model"]["n"])
        out["mean_energy"] = float(np.mean(r.energy_trace))
    elif kind == "lattice-rate":
        L, Q = int(job["L"]), int(job["Q"])
        a = dv.CTPIMCAnnealer(L, job["beta"], job["gamma"], 0, int(job["qpu"]), Q)
        a.set_seed(1)
        t, c = time.perf_counter(), time.process_time()
        r = a.run(int(job["sweeps"]), int(job["reads"]))
        out["wall"] = time.perf_counter() - t
        out["cpu"] = time.process_time() - c
        out["updates"] = int(job["sweeps"]) * int(job["reads"]) * L * (L // 2 + 3) * Q
        out["mean_energy"] = r.energy_trace[0]
    elif kind == "tts":
        model = build_model(dv, job["model"])
        betas, gammas = annealing_schedule(job["beta"], job["gamma"], int(job["sweeps"]))
        a = dv.CTPIMCAnnealer(model, dv.SQASchedule.from_vectors(betas, gammas))
        a.set_seed(int(job["seed"]))
        finals = []
        t = time.perf_counter()
        for _ in range(int(job["reads"])):  # one read per run: its trace ends at its final energy
            finals.append(a.run(1, 1).energy_trace[-1])
        out["wall"] = time.perf_counter() - t
        out["energies"] = finals
    elif kind == "tts-sqa":
        # The discrete-time annealer on the same path: P Trotter slices, one
        # slice sweep and one imaginary-time cluster sweep per point, one
        # replica per read; a read's energy is the best slice it saw.
        model = build_model(dv, job["model"])
        betas, gammas = annealing_schedule(job["beta"], job["gamma"], int(job["sweeps"]))
        a = dv.SQAAnnealer(model, dv.SQASchedule.from_vectors(betas, gammas), int(job["trotter"]), 1)
        a.set_seed(int(job["seed"]))
        best = []
        t = time.perf_counter()
        for _ in range(int(job["reads"])):
            best.append(a.run(1, 0, 1).best_energy)
        out["wall"] = time.perf_counter() - t
        out["energies"] = best
    json.dump(out, sys.stdout)


def run_ours(job, threads=1):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    p = subprocess.run(
        [sys.executable, __file__, "--worker"], input=json.dumps(job), capture_output=True, text=True, env=env
    )
    if p.returncode != 0:
        raise SystemExit(p.stderr)
    return json.loads(p.stdout)


def run_peer(job):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    p = subprocess.run(
        [str(PEER_PYTHON), str(HERE / "peers.py")], input=json.dumps(job), capture_output=True, text=True, env=env
    )
    if p.returncode != 0:
        return None, p.stderr.strip().splitlines()[-1] if p.stderr.strip() else f"exit {p.returncode}"
    return json.loads(p.stdout), None


# ---------------------------------------------------------------------------
# Problems


def square_lattice(L, seed):
    rng = np.random.default_rng(seed)
    edges = []
    for r, c in itertools.product(range(L), range(L)):
        i = r * L + c
        for j in (r * L + (c + 1) % L, ((r + 1) % L) * L + c):
            edges.append([i, j, float(rng.choice([-1.0, 1.0]))])
    return {"n": L * L, "edges": edges}


def sk_instance(n, seed):
    rng = np.random.default_rng(seed)
    J = np.triu(rng.normal(size=(n, n)), 1)
    edges = [[i, j, float(J[i, j])] for i in range(n) for j in range(i + 1, n)]
    # Ground energy by enumeration, in blocks of configurations.
    best = np.inf
    full = J + J.T
    for start in range(0, 2**n, 1 << 16):
        idx = np.arange(start, min(start + (1 << 16), 2**n))
        s = 1.0 - 2.0 * ((idx[:, None] >> np.arange(n)[None, :]) & 1)
        best = min(best, float((0.5 * np.einsum("ki,ij,kj->k", s, full, s)).min()))
    return {"n": n, "edges": edges}, best


def cubic_lattice(L, seed):
    rng = np.random.default_rng(seed)
    edges = []
    for x, y, z in itertools.product(range(L), range(L), range(L)):
        i = (x * L + y) * L + z
        for j in ((((x + 1) % L) * L + y) * L + z, (x * L + (y + 1) % L) * L + z, (x * L + y) * L + (z + 1) % L):
            edges.append([i, j, float(rng.choice([-1.0, 1.0]))])
    return {"n": L**3, "edges": edges}


def dense_gaussian(n, seed):
    rng = np.random.default_rng(seed)
    J = rng.normal(size=(n, n))
    return {"n": n, "edges": [[i, j, float(J[i, j])] for i in range(n) for j in range(i + 1, n)]}


def families(quick):
    """(name, model, beta): the families of the discrete-time benchmark, sized for reads of a few ms."""
    n = 64 if quick else 128
    return [
        (f"random degree 3, J ~ N(0,1), n = {n}", random_graph(n, 3, 31, True), 5.0),
        (f"random degree 3, J = +-1, n = {n}", random_graph(n, 3, 32, False), 5.0),
        (f"random degree 20, J ~ N(0,1), n = {n}", random_graph(n, 20, 33, True), 5.0 / np.sqrt(20 / 3)),
        (f"random degree 20, J = +-1, n = {n}", random_graph(n, 20, 34, False), 5.0 / np.sqrt(20 / 3)),
        ("2-D periodic lattice 12 x 12, J = +-1", square_lattice(12, 35), 3.0),
        ("3-D periodic lattice 5^3, J = +-1", cubic_lattice(5, 36), 3.0),
        ("dense, J ~ N(0,1), n = 64", dense_gaussian(64, 37), 5.0 / 8.0),
    ]


def families_section(quick, use_peers):
    """Rate per qubit update and time to solution of ours and CSQASampler on every family, one thread each."""
    sweeps = 100 if quick else 400
    reads = 10 if quick else 40
    gamma = 1.0
    print(
        f"\n(d) every family: rate per qubit update (sweeps x n x reads / sampling time; the peer's "
        f"set-up, a two-sweep one-read call, subtracted) and TTS99 to the lowest energy either found; "
        f"H(s) = s E - (1 - s) Gamma sum sigma^x, Gamma = {gamma}, {sweeps} sweeps, {reads} reads, one thread "
        f"each; ours one read per call (each call's set-up counted)"
    )
    rows = []
    for name, model, beta in families(quick):
        print(f"  {name} ...", flush=True)
        n = model["n"]
        ours = run_ours(
            {
                "kind": "tts",
                "model": model,
                "beta": float(beta),
                "gamma": gamma,
                "sweeps": sweeps,
                "reads": reads,
                "seed": 11,
            },
            1,
        )
        peer = err = None
        if use_peers:
            pj = {
                "solver": "openjij-csqa",
                "model": model,
                "beta_range": [float(beta)] * 2,
                "gamma": gamma,
                "sweeps": sweeps,
                "reads": reads,
                "seed": None,
            }
            peer, err = run_peer(pj)
            # Its set-up: a call of two sweeps and one read (one sweep is refused).
            setup, _ = run_peer(dict(pj, sweeps=2, reads=1)) if peer else (None, None)
            if setup:
                peer["setup_wall"] = setup["wall"][0]
        work = sweeps * n * reads
        our_rate = work / ours["wall"] / 1e6
        target = min(ours["energies"] + (peer["energies"] if peer else []))

        def tts(energies, wall):
            p = sum(1 for e in energies if e <= target + 1e-9) / len(energies)
            per_read = wall / len(energies)
            if p == 0:
                return None, p
            return (per_read if p >= 1 else per_read * np.log(0.01) / np.log(1 - p)), p

        our_tts, our_p = tts(ours["energies"], ours["wall"])
        row = [
            name,
            f"{our_rate:.2f}",
            f"{our_p:.0%}",
            "-" if our_tts is None else f"{our_tts * 1e3:.1f}",
            f"{np.mean(ours['energies']):.2f}",
        ]
        if peer:
            net = peer["wall"][0] - peer.get("setup_wall", 0.0)
            net = net if net > 0.2 * peer["wall"][0] else peer["wall"][0]
            peer_rate = work / net / 1e6
            peer_tts, peer_p = tts(peer["energies"], peer["wall"][0])
            row += [
                f"{peer_rate:.2f}",
                f"{peer_p:.0%}",
                "-" if peer_tts is None else f"{peer_tts * 1e3:.1f}",
                f"{np.mean(peer['energies']):.2f}",
                f"{our_rate / peer_rate:.2f}",
                "-" if our_tts is None or peer_tts is None else f"{peer_tts / our_tts:.2f}" if our_tts else "-",
            ]
            if peer_tts is None and our_tts is not None:
                row[-1] = "peer never"
        else:
            row += ["-"] * 6 if err is None else [f"failed: {err}"[:40]] + ["-"] * 5
        rows.append(row)
    heads = [
        "family",
        "ours M/s",
        "ours hits",
        "ours TTS99 ms",
        "ours mean E",
        "peer M/s",
        "peer hits",
        "peer TTS99 ms",
        "peer mean E",
        "rate ours/peer",
        "TTS peer/ours",
    ]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(heads)]
    fmt = "  ".join(f"{{:{'<' if i == 0 else '>'}{w}}}" for i, w in enumerate(widths))
    print(fmt.format(*heads))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(fmt.format(*r))
    print(
        "  (TTS99 = time per read x ln(0.01) / ln(1 - hits), target the lowest final energy of either solver; "
        "ratios above 1 favour ours)"
    )


# ---------------------------------------------------------------------------
# Hook for further quantum annealers (for instance the discrete-time SQA
# annealer): name -> function(job) returning {"wall": seconds, "energies": [...]}
# for the time-to-solution problem of part (c).
def sqa_solver(job):
    return run_ours(dict(job, kind="tts-sqa", trotter=16, seed=6), 1)


QUANTUM_SOLVERS = {"SQAAnnealer, P = 16, slice + cluster sweeps, best slice seen": sqa_solver}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", action="store_true")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--families-only", action="store_true", help="only part (d), every family against the peer")
    args = ap.parse_args()
    if args.worker:
        worker()
        return

    quick = args.quick
    print("continuous-time path-integral benchmark (2-core shared machine: timings are noisy)")
    use_peers = not args.no_peers and PEER_PYTHON.exists()
    if args.families_only:
        families_section(quick, use_peers)
        return

    # (a) + (b) general mode: sparse 32 x 32 lattice.
    model = square_lattice(32, seed=1)
    job = {
        "kind": "general-rate",
        "model": model,
        "beta": 2.0,
        "gamma": 1.0,
        "steps": 4,
        "sweeps": 5 if quick else 40,
        "reads": 4 if quick else 16,
    }
    print("\n(a) qubit updates per second, beta = 2, Gamma = 1 (per wall second / per CPU second)")

    def rate(r):
        return f"{r['updates'] / r['wall'] / 1e6:5.2f} / {r['updates'] / r['cpu'] / 1e6:5.2f} M/s"

    one = run_ours(job, 1)
    two = run_ours(job, 2)
    print(
        f"  general, sparse 32x32 (n = 1024), single-qubit, 1 thread : {rate(one)}"
        f"  ({one['updates']:,} updates in {one['wall']:.2f} s)"
    )
    job_chain = dict(job, qpu=2, qpc=4)
    chain = run_ours(job_chain, 1)
    print(f"  general, sparse 32x32, blocks of 4 (chain updates), 1 thread: {rate(chain)}")
    for qpu in (1, 4):
        lj = {
            "kind": "lattice-rate",
            "L": 12,
            "Q": 4,
            "qpu": qpu,
            "beta": 2.0,
            "gamma": 1.0,
            "sweeps": 20 if quick else 100,
            "reads": 2 if quick else 4,
        }
        lr = run_ours(lj, 1)
        label = "single-qubit" if qpu == 1 else "chain updates"
        print(
            f"  lattice L = 12, Q = 4 ({lr['updates'] // (int(lj['sweeps']) * int(lj['reads']))} qubits), "
            f"{label:13s}: {rate(lr)}"
        )
    # Long world lines: strong transverse field at low temperature.
    strong = dict(job, beta=8.0, gamma=4.0, sweeps=1 if quick else 2)
    sr = run_ours(strong, 1)
    print(f"  general, beta = 8, Gamma = 4 (about {8 * 4} cuts per qubit): {rate(sr)}")

    print(
        f"\n(b) read scaling of the general mode ({job['reads']} reads): 1 thread {one['wall']:.2f} s, "
        f"2 threads {two['wall']:.2f} s, speed-up {one['wall'] / two['wall']:.2f}x (target >= 1.8x)"
    )
    # CPU seconds summed over threads: equal totals mean the second thread adds
    # no work, so a shortfall in the speed-up is time the cores were not ours.
    print(
        f"  CPU seconds: 1 thread {one['cpu']:.2f}, 2 threads {two['cpu']:.2f} "
        f"(ratio {two['cpu'] / one['cpu']:.2f}); load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
    )

    # (c) time to solution.
    n = 20
    sk, ground = sk_instance(n, seed=5)
    beta, gamma = 5.0, 1.0
    peer_sweeps = 100 if quick else 1000
    reads = 30 if quick else 100
    print(
        f"\n(c) time to solution, SK n = {n} (ground energy {ground:.4f} by enumeration), beta = {beta}, "
        f"Gamma = {gamma}, {reads} reads, 1 thread each"
    )

    def hits(energies):
        return sum(1 for e in energies if e <= ground + 1e-9) / len(energies)

    peer_wall = None
    if args.no_peers or not PEER_PYTHON.exists():
        print("  OpenJij CSQASampler: skipped (--no-peers, or run bash bench/setup_peers.sh)")
    else:
        pj = {
            "solver": "openjij-csqa",
            "model": sk,
            "beta_range": [beta, beta],
            "gamma": gamma,
            "sweeps": peer_sweeps,
            "reads": reads,
            "seed": None,
        }
        out, err = run_peer(pj)
        if out is None:
            print(f"  OpenJij CSQASampler: failed ({err})")
        else:
            peer_wall = out["wall"][0]
            print(
                f"  OpenJij {out['version']} CSQASampler, {peer_sweeps} sweeps: ground state in "
                f"{hits(out['energies']):.0%} of reads, {peer_wall:.2f} s"
            )
    # Ours: calibrate the time per sweep, then fill the peer's wall time.
    probe = run_ours(
        {"kind": "tts", "model": sk, "beta": beta, "gamma": gamma, "sweeps": peer_sweeps, "reads": reads, "seed": 3}, 1
    )
    print(
        f"  CTPIMCAnnealer, {peer_sweeps} sweeps: ground state in {hits(probe['energies']):.0%} of reads, "
        f"{probe['wall']:.2f} s"
    )
    if peer_wall is not None:
        equal = max(1, int(peer_sweeps * peer_wall / probe["wall"]))
        eq = run_ours(
            {"kind": "tts", "model": sk, "beta": beta, "gamma": gamma, "sweeps": equal, "reads": reads, "seed": 4}, 1
        )
        print(
            f"  CTPIMCAnnealer at the peer's time, {equal} sweeps: ground state in {hits(eq['energies']):.0%} "
            f"of reads, {eq['wall']:.2f} s"
        )
    for name, solve in QUANTUM_SOLVERS.items():
        out = solve({"model": sk, "beta": beta, "gamma": gamma, "sweeps": peer_sweeps, "reads": reads})
        print(
            f"  {name}, {peer_sweeps} points: ground state in {hits(out['energies']):.0%} of reads, {out['wall']:.2f} s"
        )

    families_section(quick, use_peers)


if __name__ == "__main__":
    main()
