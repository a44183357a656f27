"""Time to target: how long each solver needs, with one thread, to reach a good answer.

    .venv/bin/python bench/bench_tts.py [--quick] [--no-peers] [--only NAME,...] [--solvers LABEL,...]
                                        [--gset DIR] [--bqp DIR] [--max-run SECONDS]

For every problem and solver the script runs a few read lengths (sweeps per read) and reports
TTT99 = t_read * ln(0.01) / ln(1 - p): the processor time after which independent reads of that
length find the target with probability 0.99, where t_read is the processor time of one read
(the whole sampling call, model conversion included, over its reads) and p the fraction of
reads at or below the target energy. Each solver is shown at its best read length.

Problems (data is read from the given folders, never bundled):
  Gset G1, G11, G22, G43, G55  Max-Cut as J_ij = w_ij; target: the best-known cut of the
                               folder's README (G55: within 0.1% of it)
  OR-Library bqp              QUBO maximisation; target: the best-known objective
  2-D +-J glass, open L x L   target: the exact ground state by minimum-weight perfect matching
                              of the frustrated plaquettes (pymatching), checked against
                              enumeration on a 4 x 4 lattice before use
  3-D +-J glass, periodic L^3 target: the lowest energy of long reference runs (and of any run)
  dense Gaussian QUBO         target: as the 3-D glass
  one-hot assignment QUBO     n x n assignment with integer costs and a one-hot penalty;
                              target: the optimal assignment (scipy's linear_sum_assignment)

Solvers: ours in this process with OMP_NUM_THREADS=1; the peers (dwave-neal 0.5, OpenJij
SASampler and SQASampler) in one long-lived worker in bench/.venv-peers (bench/setup_peers.sh),
OpenJij through its dict-based sample_ising/sample_qubo (its sample(bqm) builds a dense graph).
"defaults" rows give only num_reads and num_sweeps; "tuned" rows are listed in SOLVERS with
their settings. To add a solver, add an entry to SOLVERS (ours) or PEER_SOLVERS (peers).
A seeded OpenJij call repeats one sample in every read, so OpenJij runs unseeded (each read
draws its own seed); ours and neal run seeded, with a new seed per call.
"""

import argparse
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
PEER_PYTHON = HERE / ".venv-peers" / "bin" / "python"
# The shared data sits next to the checkout (or next to the folder of worktrees).
DATA = next((d / "shared" / "data" for d in HERE.parents if (d / "shared" / "data").is_dir()), Path("shared/data"))
DEFAULT_GSET = DATA / "gset"
DEFAULT_BQP = DATA / "bqp"


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


# ---------------------------------------------------------------------------
# Problems, as plain arrays so that both interpreters build the same model:
# {"name", "family", "vartype", "n", "h", "rows", "cols", "vals", "offset", "target"}


def problem(name, family, vartype, n, h, rows, cols, vals, offset=0.0, target=None, integer=False, note=""):
    return {
        "name": name,
        "family": family,
        "vartype": vartype,
        "n": int(n),
        "h": np.asarray(h, dtype=float),
        "rows": np.asarray(rows, dtype=np.int64),
        "cols": np.asarray(cols, dtype=np.int64),
        "vals": np.asarray(vals, dtype=float),
        "offset": float(offset),
        "target": target,
        "integer": integer,
        "note": note,
    }


def best_known(readme, name):
    for line in Path(readme).read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells and cells[0] in (name, f"{name}.qubo"):
            digits = "".join(ch for ch in cells[-1].split()[0] if ch.isdigit())
            return int(digits)
    raise ValueError(f"{readme}: no best-known value for {name}")


def gset_problem(folder, name, slack=0.0):
    path = Path(folder) / f"{name}.txt"
    data = np.loadtxt(path, skiprows=1, ndmin=2)
    rows, cols, w = data[:, 0].astype(np.int64) - 1, data[:, 1].astype(np.int64) - 1, data[:, 2]
    n = int(path.read_text().split()[0])
    cut = best_known(Path(folder) / "README.md", name)
    goal = math.ceil(cut * (1 - slack))
    # cut = (W - E) / 2 for E = sum w_ij s_i s_j
    note = f"cut >= {goal}" + (f" ({100 * (1 - slack):g}% of {cut})" if slack else " (best known)")
    return problem(name, "Gset", "SPIN", n, np.zeros(n), rows, cols, w, 0.0, float(w.sum() - 2 * goal), True, note)


def bqp_problem(folder, name):
    path = Path(folder) / f"{name}.qubo"
    entries = []
    n = None
    for line in path.read_text().splitlines():
        if line.startswith("c") or not line.strip():
            continue
        if line.startswith("p"):
            n = int(line.split()[3])
            continue
        i, j, q = line.split()
        entries.append((int(i), int(j), float(q)))
    e = np.array(entries)
    diag = e[:, 0] == e[:, 1]
    h = np.zeros(n)
    h[e[diag, 0].astype(int)] = -e[diag, 2]  # maximisation -> minimum of -objective
    off = e[~diag]
    best = best_known(Path(folder) / "README.md", name)
    return problem(
        name,
        "OR-Library bqp",
        "BINARY",
        n,
        h,
        off[:, 0],
        off[:, 1],
        -off[:, 2],
        0.0,
        -float(best),
        False,
        f"objective {best} (best known)",
    )


def lattice2d_edges(L, rng):
    rows, cols, vals = [], [], []
    for x in range(L):
        for y in range(L):
            i = x * L + y
            if x + 1 < L:
                rows.append(i), cols.append(i + L), vals.append(rng.choice([-1.0, 1.0]))
            if y + 1 < L:
                rows.append(i), cols.append(i + 1), vals.append(rng.choice([-1.0, 1.0]))
    return np.array(rows), np.array(cols), np.array(vals)


def planar_ground_energy(L, rows, cols, vals):
    """Exact ground energy of an open L x L lattice (no fields) by minimum-weight perfect
    matching: an unsatisfied bond set is a set of dual paths pairing up the frustrated
    plaquettes (or leading them to the outer face), and E = -sum |J| + 2 * its weight."""
    import pymatching

    def face(x, y):  # plaquette with top-left site (x, y); outside the lattice -> boundary
        return x * (L - 1) + y if 0 <= x < L - 1 and 0 <= y < L - 1 else None

    m = pymatching.Matching()
    frustration = np.zeros((L - 1) * (L - 1), dtype=np.uint8)
    for i, j, w in zip(rows, cols, vals):
        x, y = divmod(int(i), L)
        faces = [face(x, y), face(x, y - 1)] if int(j) == i + L else [face(x, y), face(x - 1, y)]
        inner = [f for f in faces if f is not None]
        if w > 0:  # with E = sum J s s a positive bond wants opposite signs: odd counts frustrate
            for f in inner:
                frustration[f] ^= 1
        if len(inner) == 2:
            m.add_edge(inner[0], inner[1], weight=abs(w), merge_strategy="smallest-weight")
        elif len(inner) == 1:
            m.add_boundary_edge(inner[0], weight=abs(w), merge_strategy="smallest-weight")
    _, weight = m.decode(frustration, return_weight=True)
    return -float(np.abs(vals).sum()) + 2.0 * float(weight)


def check_planar_rule():
    import itertools

    rng = np.random.default_rng(5)
    for _ in range(3):
        rows, cols, vals = lattice2d_edges(4, rng)
        best = math.inf
        for bits in itertools.product((-1, 1), repeat=15):
            s = np.array((1,) + bits)
            best = min(best, float((vals * s[rows] * s[cols]).sum()))
        got = planar_ground_energy(4, rows, cols, vals)
        if abs(got - best) > 1e-9:
            raise SystemExit(f"matching ground energy {got} differs from enumeration {best}")


def glass2d_problem(L, seed):
    rng = np.random.default_rng(seed)
    rows, cols, vals = lattice2d_edges(L, rng)
    e0 = planar_ground_energy(L, rows, cols, vals)
    return problem(
        f"2-D {L}x{L}", "2-D +-J", "SPIN", L * L, np.zeros(L * L), rows, cols, vals, 0.0, e0, True, "exact (matching)"
    )


def glass3d_problem(L, seed):
    rng = np.random.default_rng(seed)
    idx = np.arange(L**3).reshape(L, L, L)
    rows, cols = [], []
    for axis in range(3):
        rows.append(idx.ravel())
        cols.append(np.roll(idx, -1, axis=axis).ravel())
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    vals = rng.choice([-1.0, 1.0], size=len(rows))
    lo, hi = np.minimum(rows, cols), np.maximum(rows, cols)
    return problem(f"3-D {L}^3", "3-D +-J", "SPIN", L**3, np.zeros(L**3), lo, hi, vals, 0.0, None, True, "best of runs")


def gaussian_qubo_problem(n, seed):
    rng = np.random.default_rng(seed)
    Q = rng.normal(size=(n, n))
    r, c = np.triu_indices(n, 1)
    return problem(
        f"Gauss QUBO {n}",
        "dense Gaussian QUBO",
        "BINARY",
        n,
        np.diag(Q),
        r,
        c,
        Q[r, c],
        0.0,
        None,
        False,
        "best of runs",
    )


def assignment_problem(k, seed, penalty=100.0):
    """x_{a,t} = 1 when agent a takes task t; energy sum c x + penalty * (every row and column
    sum - 1)^2, so a feasible assignment's energy is its cost."""
    from scipy.optimize import linear_sum_assignment

    rng = np.random.default_rng(seed)
    cost = rng.integers(1, 21, size=(k, k)).astype(float)
    n = k * k
    h = cost.ravel() - 2 * penalty  # each variable sits in one row and one column: (x - 1)^2 -> -x twice
    rows, cols, vals = [], [], []
    var = np.arange(n).reshape(k, k)
    for line in list(var) + list(var.T):
        for a in range(k):
            for b in range(a + 1, k):
                rows.append(line[a]), cols.append(line[b]), vals.append(2 * penalty)
    r, c = linear_sum_assignment(cost)
    return problem(
        f"assign {k}x{k}",
        "one-hot assignment",
        "BINARY",
        n,
        h,
        rows,
        cols,
        vals,
        2 * k * penalty,
        float(cost[r, c].sum()),
        True,
        f"optimal cost {cost[r, c].sum():g}, penalty {penalty:g}",
    )


def save_problem(p, folder):
    path = Path(folder) / f"{abs(hash(p['name']))}.npz"
    np.savez(path, h=p["h"], rows=p["rows"], cols=p["cols"], vals=p["vals"])
    return {"name": p["name"], "vartype": p["vartype"], "n": p["n"], "offset": p["offset"], "file": str(path)}


def to_bqm(dimod, vartype, n, h, rows, cols, vals, offset):
    return dimod.BinaryQuadraticModel.from_numpy_vectors(h, (rows, cols, vals), offset, vartype)


# ---------------------------------------------------------------------------
# Solvers. Each entry: label -> (kind, settings); "applies" limits it to some problems.

SOLVERS = {
    "SA defaults": ("SimulatedAnnealingSampler", {}),
    "MultiSpin defaults": ("MultiSpinAnnealingSampler", {"_integer_only": True, "_reads": 256}),
    "PT defaults": ("ParallelTemperingSampler", {}),
    "SQA defaults": ("SimulatedQuantumAnnealingSampler", {}),
}
# Optional: present on some branches only.
OPTIONAL_SOLVERS = {"Auto defaults": ("AutoSampler", {})}
# With --before: the ranges of earlier releases, from the extreme coefficients
# (hot end: the largest possible flip change accepted with probability 1/2;
# cold end: twice the smallest coefficient accepted with probability 1/100),
# and 8 rungs, for the before/after table in one interleaved run.
BEFORE_SOLVERS = {
    "SA coefficient range": ("SimulatedAnnealingSampler", {"_coefficient_range": True}),
    "PT coefficient range (8 rungs)": ("ParallelTemperingSampler", {"_coefficient_range": True, "num_replicas": 8}),
}

PEER_SOLVERS = {
    "neal defaults": ("neal", {}),
    "OpenJij SA defaults": ("openjij-sa", {}),
    "OpenJij SQA defaults": ("openjij-sqa", {}),
    # Tuned as their documentation invites: the beta range given, here the one
    # our rule fits to the model (the same physics as "SA defaults").
    "neal fitted range": ("neal", {"_fitted_range": "beta_range"}),
    "OpenJij SA fitted range": ("openjij-sa", {"_fitted_range": "beta_min_max"}),
}


def our_runner(kind, settings):
    import dimod

    import dravena

    sampler = getattr(dravena, kind)()

    def run(p, sweeps, reads, seed):
        if "_bqm" not in p:
            p["_bqm"] = to_bqm(dimod, p["vartype"], p["n"], p["h"], p["rows"], p["cols"], p["vals"], p["offset"])
        kwargs = {k: v for k, v in settings.items() if not k.startswith("_")}
        if settings.get("_coefficient_range"):
            kwargs["beta_range"] = coefficient_range(p)
        c = cpu_seconds()
        ss = sampler.sample(p["_bqm"], num_reads=reads, num_sweeps=sweeps, seed=seed, **kwargs)
        cpu = cpu_seconds() - c
        info = {k: ss.info[k] for k in ("beta_range", "gamma_range", "beta", "betas") if k in ss.info}
        if "betas" in info:
            info["rungs"] = len(info.pop("betas"))
        return cpu, ss.record.energy.tolist(), info

    return run


def coefficient_range(p):
    from dravena._models import IsingProblem

    problem = IsingProblem.from_bqm(p["_bqm"])
    largest = float(problem.flip_bounds().max())
    return math.log(2.0) / largest, math.log(100.0) / (2.0 * problem.smallest_coefficient())


def peer_worker():
    """Runs in bench/.venv-peers: one JSON job per input line, one JSON answer per output line."""
    import dimod

    models = {}
    samplers = {}
    for line in sys.stdin:
        job = json.loads(line)
        spec = job["problem"]
        if spec["name"] not in models:
            z = np.load(spec["file"])
            bqm = to_bqm(dimod, spec["vartype"], spec["n"], z["h"], z["rows"], z["cols"], z["vals"], spec["offset"])
            models[spec["name"]] = bqm
        bqm = models[spec["name"]]
        kind = job["kind"]
        settings = job["settings"]
        if kind not in samplers:
            if kind == "neal":
                import neal

                samplers[kind] = neal.SimulatedAnnealingSampler()
            else:
                import openjij

                samplers[kind] = openjij.SASampler() if kind == "openjij-sa" else openjij.SQASampler()
        sampler = samplers[kind]
        c = cpu_seconds()
        if kind == "neal":
            ss = sampler.sample(bqm, num_reads=job["reads"], num_sweeps=job["sweeps"], seed=job["seed"], **settings)
        else:
            # The dict path: OpenJij's sample(bqm) builds a dense graph whatever the model.
            if bqm.vartype is dimod.SPIN:
                ss = sampler.sample_ising(
                    dict(bqm.linear), dict(bqm.quadratic), num_reads=job["reads"], num_sweeps=job["sweeps"], **settings
                )
            else:
                ss = sampler.sample_qubo(
                    {**{(v, v): b for v, b in bqm.linear.items()}, **dict(bqm.quadratic)},
                    num_reads=job["reads"],
                    num_sweeps=job["sweeps"],
                    **settings,
                )
        cpu = cpu_seconds() - c
        energies = bqm.energies((ss.record.sample, ss.variables)).tolist()
        print(json.dumps({"cpu": cpu, "energies": energies}), flush=True)


class Peers:
    def __init__(self, folder):
        self.folder = folder
        self.proc = subprocess.Popen(
            [str(PEER_PYTHON), str(Path(__file__).resolve()), "--peer-worker"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=dict(os.environ, OMP_NUM_THREADS="1"),
        )
        self.specs = {}
        version = subprocess.run(
            [
                str(PEER_PYTHON),
                "-c",
                "from importlib.metadata import version as v; print('dwave-neal', v('dwave-neal'), 'openjij', v('openjij'))",
            ],
            capture_output=True,
            text=True,
        )
        self.versions = version.stdout.strip()

    def runner(self, kind, settings):
        def run(p, sweeps, reads, seed):
            if p["name"] not in self.specs:
                self.specs[p["name"]] = save_problem(p, self.folder)
            given = {k: v for k, v in settings.items() if not k.startswith("_")}
            if "_fitted_range" in settings:
                import dimod

                import dravena

                bqm = to_bqm(dimod, p["vartype"], p["n"], p["h"], p["rows"], p["cols"], p["vals"], p["offset"])
                hot, cold = dravena.default_beta_range(bqm)
                if settings["_fitted_range"] == "beta_range":
                    given["beta_range"] = [hot, cold]
                else:
                    given.update(beta_min=hot, beta_max=cold)
            job = {"problem": self.specs[p["name"]], "kind": kind, "settings": given}
            job.update(sweeps=sweeps, reads=reads, seed=seed)
            self.proc.stdin.write(json.dumps(job) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the peer worker stopped")
            out = json.loads(line)
            return out["cpu"], out["energies"], {k: v for k, v in given.items() if k.startswith("beta")}

        return run

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---------------------------------------------------------------------------


def ttt99(cpu, energies, target):
    hits = sum(e <= target + 1e-6 * max(1.0, abs(target)) for e in energies)
    p = hits / len(energies)
    t_read = cpu / len(energies)
    if hits == 0:
        return None, hits
    if p >= 1.0:
        return t_read, hits
    return t_read * math.log(0.01) / math.log(1.0 - p), hits


def problems_for(args):
    quick = args.quick
    out = []
    only = set(args.only.split(",")) if args.only else None

    def want(name):
        return only is None or name in only

    # (problem maker, ladder of sweeps per read)
    gset = ["G1", "G11", "G43"] if quick else ["G1", "G11", "G22", "G43", "G55"]
    for g in gset:
        if want(g) and (Path(args.gset) / f"{g}.txt").exists():
            slack = 0.001 if g == "G55" else 0.0
            ladder = {"G1": [300, 1000, 3000], "G11": [1000, 3000, 10000], "G22": [3000, 10000, 30000]}.get(
                g, [1000, 3000, 10000]
            )
            out.append((lambda g=g, s=slack: gset_problem(args.gset, g, s), ladder))
    for b in ["bqp250_1"] if quick else ["bqp250_1", "bqp500_1", "bqp1000_1"]:
        if want(b) and (Path(args.bqp) / f"{b}.qubo").exists():
            out.append((lambda b=b: bqp_problem(args.bqp, b), [100, 300, 1000]))
    L2 = 16 if quick else 32
    if want("2d"):
        out.append((lambda: glass2d_problem(L2, 7), [300, 1000, 3000] if quick else [1000, 3000, 10000]))
    L3 = 6 if quick else 8
    if want("3d"):
        out.append((lambda: glass3d_problem(L3, 11), [300, 1000, 3000] if quick else [1000, 3000, 10000]))
    if want("gauss"):
        out.append((lambda: gaussian_qubo_problem(150, 3), [100, 300, 1000]))
    if want("assign"):
        out.append((lambda: assignment_problem(8 if quick else 12, 13), [300, 1000, 3000]))
    return out


def table(headers, rows):
    widths = [max(len(str(r[k])) for r in [headers, *rows]) for k in range(len(headers))]
    line = lambda r: "| " + " | ".join(str(v).ljust(w) for v, w in zip(r, widths)) + " |"  # noqa: E731
    return "\n".join([line(headers), "|" + "|".join("-" * (w + 2) for w in widths) + "|", *map(line, rows)])


def fmt(t):
    if t is None:
        return "-"
    return f"{t * 1000:.3g} ms" if t < 1 else f"{t:.3g} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small problems and few reads (a few minutes)")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--only", help="problem names, comma-separated (G1, bqp250_1, 2d, 3d, gauss, assign)")
    ap.add_argument("--solvers", help="solver labels to run, comma-separated")
    ap.add_argument("--gset", default=str(DEFAULT_GSET))
    ap.add_argument("--bqp", default=str(DEFAULT_BQP))
    ap.add_argument("--reads", type=int, help="reads per run (default 16, quick 8)")
    ap.add_argument("--max-run", type=float, help="processor seconds after which longer read lengths are skipped")
    ap.add_argument("--before", action="store_true", help="add our samplers with the coefficient-based ranges")
    ap.add_argument("--peer-worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peer_worker:
        peer_worker()
        return

    import dravena

    reads = args.reads or (8 if args.quick else 16)
    max_run = args.max_run or (3.0 if args.quick else 30.0)
    load_start = os.getloadavg()
    started = time.time()
    tmp = tempfile.TemporaryDirectory()

    solvers = dict(SOLVERS)
    for label, (kind, settings) in OPTIONAL_SOLVERS.items():
        if hasattr(dravena, kind):
            solvers[label] = (kind, settings)
    if args.before:
        solvers.update(BEFORE_SOLVERS)
    runners = {label: our_runner(kind, s) for label, (kind, s) in solvers.items()}
    settings_of = {label: s for label, (_, s) in solvers.items()}
    peers = None
    peer_labels = set()
    if not args.no_peers and PEER_PYTHON.exists():
        peers = Peers(tmp.name)
        for label, (kind, s) in PEER_SOLVERS.items():
            runners[label] = peers.runner(kind, s)
            settings_of[label] = s
            peer_labels.add(label)
    if args.solvers:
        keep = set(args.solvers.split(","))
        runners = {k: v for k, v in runners.items() if k in keep}

    print(f"dravena {dravena.__version__}; peers: {peers.versions if peers else 'not run'}")
    print(f"processor: {processor()}; one thread; load average at start {load_start[0]:.2f}")
    check_planar_rule()

    summary = []
    seed = 1000
    for make, ladder in problems_for(args):
        p = make()
        runs = {label: [] for label in runners}
        # Interleave: every solver at one read length before any goes longer.
        stopped = set()
        for sweeps in ladder:
            for label, run in runners.items():
                settings = settings_of[label]
                if label in stopped or (settings.get("_integer_only") and not p["integer"]):
                    continue
                n_reads = settings.get("_reads", reads)
                seed += 1
                try:
                    cpu, energies, info = run(p, sweeps, n_reads, seed)
                except ValueError as refused:  # a sampler made for some models only
                    print(f"  {label} refused {p['name']}: {refused}", flush=True)
                    stopped.add(label)
                    continue
                runs[label].append((sweeps, cpu, energies, info))
                if cpu > max_run:
                    stopped.add(label)
        if p["target"] is None:  # best of every run (the longest runs of every solver included)
            p["target"] = min(min(e) for r in runs.values() for _, _, e, _ in r)
            p["note"] += f" {p['target']:g}"
        print(f"\n## {p['name']} ({p['family']}, n = {p['n']}): target energy {p['target']:g}, {p['note']}")
        rows = []
        best = {}
        for label, r in runs.items():
            if not r:
                continue
            cells = []
            for sweeps, cpu, energies, _info in r:
                t, hits = ttt99(cpu, energies, p["target"])
                cells.append(f"{sweeps}: {hits}/{len(energies)} {fmt(t)}")
                if t is not None and (label not in best or t < best[label][0]):
                    best[label] = (t, sweeps)
            settings = ", ".join(f"{k}={v:.3g}" if isinstance(v, float) else f"{k}={v}" for k, v in flat(r[0][3]))
            rows.append([label, fmt(best.get(label, (None,))[0]), "; ".join(cells), settings])
        peer_best = min((best[k][0] for k in best if k in peer_labels), default=None)
        for row in rows:
            t = best.get(row[0], (None,))[0]
            row.insert(2, f"{t / peer_best:.2f}" if t is not None and peer_best else "-")
        print(table(["solver", "TTT99", "/ best peer", "sweeps: hits, TTT99", "fitted settings"], rows))
        summary.append((p["name"], {k: v[0] for k, v in best.items()}, peer_best))

    labels = list(runners)
    print("\n## Summary: best TTT99 per problem (processor time, one thread)")
    print(table(["problem", *labels], [[name, *(fmt(b.get(k)) for k in labels)] for name, b, _ in summary]))
    if peers:
        peers.close()
    load_end = os.getloadavg()
    print(
        f"\nload average at end {load_end[0]:.2f} (1 min), {load_end[1]:.2f} (5 min); "
        f"{time.time() - started:.0f} s wall; reads per run {reads} (multi-spin 256)"
    )


def flat(info):
    for k, v in info.items():
        if isinstance(v, (list, tuple)):
            yield k, "(" + ", ".join(f"{x:.3g}" for x in v) + ")"
        else:
            yield k, v


def processor():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                name = line.split(":", 1)[1].strip()
                flags = Path("/proc/cpuinfo").read_text()
                return name + (" (AVX-512)" if "avx512f" in flags else "")
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()
