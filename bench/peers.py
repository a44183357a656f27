"""Runs one peer sampler on one Ising problem and reports energies and timings.

Run with the interpreter of bench/.venv-peers (see setup_peers.sh); the peers
are used only through their public sampler interfaces. Reads one JSON job on
standard input and prints one JSON object on standard output.

Job fields:
  solver       "neal", "openjij", "openjij-sqa" (OpenJij's SQASampler) or
               "openjij-csqa" (its continuous-time quantum sampler CSQASampler)
  model        {"n": n, "edges": [[i, j, w], ...]}  (0-based, each pair once)
               or {"n": n, "dense_file": "J.npy"}   (symmetric n x n, diagonal ignored)
  beta_range   [beta_start, beta_end]; the schedule is linear in beta, one sweep per beta
  sweeps       number of sweeps (= number of betas) per read
  reads        number of independent reads
  seed         int or null
  repeats      time the sampling call this many times and keep every timing (default 1)
  setup_probe  also time a call with one sweep and one read, to estimate the
               per-call cost that does not scale with sweeps (default false)
  gamma        openjij-csqa only: transverse field; the sampler anneals
               s = 0 -> 1 over the sweeps in H(s) = s E - (1 - s) gamma sum sigma^x
               at the inverse temperature beta_range[1]
  per_read_seeds
               OpenJij only: run one call per read, seeded seed, seed+1, ...
               A single seeded OpenJij call returns the same sample for every
               read, so this is the way to get independent reproducible reads.

  sqa          openjij-sqa only: {"beta": b, "gamma": g, "s_range": [s0, s1],
               "points": T, "trotter": P}. The quantum schedule has T points of
               H(s) = s*H_p - g*(1 - s)*sum sigma_x at inverse temperature b, s linear
               from s0 to s1, one Monte Carlo step per point; "sweeps" is ignored.

Energies are E(s) = sum_{i<j} J_ij s_i s_j (no fields) of the sample each read
returns, which for both peers is the state at the end of the schedule.
"""

import json
import resource
import sys
import time

import numpy as np


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def build_bqm(model):
    import dimod

    n = int(model["n"])
    if "dense_file" in model:
        J = np.load(model["dense_file"])
        return dimod.BinaryQuadraticModel(np.zeros(n), np.triu(J, 1), 0.0, dimod.SPIN)
    edges = np.asarray(model["edges"], dtype=float).reshape(-1, 3)
    rows = edges[:, 0].astype(np.int64)
    cols = edges[:, 1].astype(np.int64)
    return dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(n), (rows, cols, edges[:, 2]), 0.0, dimod.SPIN)


def ordered_energies(sampleset):
    return [float(e) for e in sampleset.record.energy]


def make_runner(job, bqm):
    dense = "dense_file" in job["model"]
    b0, b1 = (float(b) for b in job.get("beta_range", (0.0, 0.0)))

    if job["solver"] == "neal":
        import neal

        sampler = neal.SimulatedAnnealingSampler()

        def run(sweeps, reads, seed):
            ss = sampler.sample(
                bqm,
                beta_range=(b0, b1),
                num_sweeps=sweeps,
                num_reads=reads,
                beta_schedule_type="linear",
                seed=seed,
            )
            return ordered_energies(ss)

        return run

    if job["solver"] == "openjij":
        import openjij

        sampler = openjij.SASampler()
        per_read = bool(job.get("per_read_seeds", False))

        def call(sweeps, reads, seed):
            # An explicit (beta, 1) list gives the same linear schedule, one sweep
            # per beta, as the other solvers; beta_min/beta_max alone would not.
            schedule = [(float(b), 1) for b in np.linspace(b0, b1, sweeps)] if sweeps > 1 else [(b1, 1)]
            ss = sampler.sample(bqm, schedule=schedule, num_reads=reads, seed=seed, sparse=not dense)
            return ordered_energies(ss)

        def run(sweeps, reads, seed):
            if per_read and seed is not None:
                out = []
                for k in range(reads):
                    out += call(sweeps, 1, seed + k)
                return out
            return call(sweeps, reads, seed)

        return run

    if job["solver"] == "openjij-csqa":
        import openjij

        sampler = openjij.CSQASampler()
        gamma = float(job["gamma"])
        # This sampler takes its problem through sample_ising (its sample() refuses these keywords).
        linear, quadratic = dict(bqm.linear), dict(bqm.quadratic)

        def run(sweeps, reads, seed):
            ss = sampler.sample_ising(
                linear, quadratic, beta=b1, gamma=gamma, num_sweeps=sweeps, num_reads=reads, seed=seed
            )
            return ordered_energies(ss)

        return run

    if job["solver"] == "openjij-sqa":
        import openjij

        sampler = openjij.SQASampler()
        q = job["sqa"]
        per_read = bool(job.get("per_read_seeds", False))
        schedule = [(float(s), float(q["beta"]), 1) for s in np.linspace(*q["s_range"], int(q["points"]))]

        # Its fastest public path: dict sample_ising (sample(bqm) builds a
        # dense graph whatever `sparse` says).
        linear, quadratic = dict(bqm.linear), dict(bqm.quadratic)

        def call(reads, seed):
            ss = sampler.sample_ising(
                linear,
                quadratic,
                schedule=schedule,
                gamma=float(q["gamma"]),
                trotter=int(q["trotter"]),
                num_reads=reads,
                seed=seed,
            )
            return ordered_energies(ss)

        def run(sweeps, reads, seed):
            if per_read and seed is not None:
                out = []
                for k in range(reads):
                    out += call(1, seed + k)
                return out
            return call(reads, seed)

        return run

    raise SystemExit(f"unknown solver {job['solver']!r}")


def main():
    job = json.load(sys.stdin)
    t0 = time.perf_counter()
    bqm = build_bqm(job["model"])
    build_seconds = time.perf_counter() - t0
    run = make_runner(job, bqm)

    sweeps = int(job["sweeps"])
    reads = int(job["reads"])
    seed = job.get("seed")
    out = {
        "solver": job["solver"],
        "n": int(job["model"]["n"]),
        "sweeps": sweeps,
        "reads": reads,
        "build_seconds": build_seconds,
        "wall": [],
        "cpu": [],
    }

    if job.get("setup_probe"):
        probes = []
        for k in range(max(1, int(job.get("repeats", 1)))):
            t = time.perf_counter()
            run(1, 1, None if seed is None else seed + 7919 * (k + 1))
            probes.append(time.perf_counter() - t)
        out["setup_wall"] = min(probes)

    energies = None
    for k in range(max(1, int(job.get("repeats", 1)))):
        s = None if seed is None else seed + 104729 * k
        c = cpu_seconds()
        t = time.perf_counter()
        result = run(sweeps, reads, s)
        out["wall"].append(time.perf_counter() - t)
        out["cpu"].append(cpu_seconds() - c)
        if energies is None:
            energies = result
    out["energies"] = energies

    from importlib.metadata import version

    out["version"] = version("dwave-neal" if job["solver"] == "neal" else "openjij")
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
