"""Hashes of many seeded runs of the path-integral annealers (SQAAnnealer with and
without observers, SQACatalystAnnealer, the ladders SQAParallelTemperingAnnealer and
SQAPTCatalystAnnealer) and of ReplicaAnnealer, one line per run, for comparing two
builds, or two thread counts, bit for bit:

    PYTHONPATH=<old build> python bench/hash_runs.py > old.txt
    python bench/hash_runs.py > new.txt
    diff old.txt new.txt

`--only multispin` prints just the MultiSpinAnnealer lines (a few seconds): every
decision scheme on the Gset graphs G1 and G43 (read from ../shared/data/gset when
present), a 3-D +-J lattice, a random 3-regular +-J graph, models of several
units per coupling with fields, and read counts that leave the last block of
256 reads partly empty.

Models: dense and sparse, real (Gaussian) and whole-number couplings, a sparse
model with repeated edges, a dense one with a coupling matrix that is
symmetric only up to rounding, and models on the scale of the benchmark; slice
counts 1, 2, 3, 5, 16, 17; ladders of 2 to 6 rungs from beta near 0 to beta
far in the frozen regime; sweep mixes with cluster and world-line sweeps;
starting states and finer continuous-time paths; two long runs.
"""

import hashlib
import itertools
import struct
import sys
from pathlib import Path

import numpy as np

import dravena as dv
from problems import regular_problem


def dense(n, seed, integer=False, asymmetric=False, scale=1.0):
    rng = np.random.default_rng(seed)
    draw = (
        (lambda size: rng.integers(-3, 4, size=size).astype(float)) if integer else (lambda size: rng.normal(size=size))
    )
    h = draw(n) * scale
    upper = np.triu(draw((n, n)), 1) * scale
    J = upper + upper.T
    if asymmetric:
        J = J + np.triu(rng.normal(size=(n, n)), 1) * 1e-14
    return dv.DenseIsing(h, J, 0.125)


def sparse(n, degree, seed, integer=False, repeats=False, field=True):
    rng = np.random.default_rng(seed)
    draw = (lambda: float(rng.integers(-2, 3))) if integer else (lambda: float(rng.normal()))
    edges = []
    for i, j in itertools.combinations(range(n), 2):
        if j == i + 1 or rng.random() < degree / n:
            edges.append(dv.SparseEdge(i, j, draw()))
            if repeats and rng.random() < 0.2:
                edges.append(dv.SparseEdge(j, i, draw()))
    h = np.array([draw() for _ in range(n)]) if field else np.zeros(n)
    return dv.SparseIsing(h, edges, n, -0.5)


MODELS = {
    "dense-g": dense(23, 1),
    "dense-int": dense(19, 2, integer=True),
    "dense-asym": dense(17, 3, asymmetric=True),
    "dense-small-scale": dense(21, 4, scale=1e-3),
    "sk-64": dense(64, 5, scale=64**-0.5),
    "sparse-d3": sparse(40, 3, 6),
    "sparse-d8-nofield": sparse(37, 8, 7, field=False),
    "sparse-int": sparse(31, 4, 8, integer=True),
    "sparse-repeats": sparse(29, 5, 9, repeats=True),
    "sparse-d20": sparse(120, 20, 10),
}

LADDERS = [
    ([0.5, 2.0], [3.0, 0.3]),
    ([0.05, 0.4, 1.2], [2.5, 1.0, 0.2]),
    ([1.0] * 4, [3.0, 2.0, 1.0, 0.1]),
    ([0.2, 0.6, 0.6, 1.5, 4.0, 12.0], [2.0, 1.0, 1.0, 0.3, 0.05, 0.0]),
]

# (slice sweeps, world-line sweeps, steps, swap interval, cluster sweeps)
MIXES = [(1, 0, 5, 1, 0), (4, 0, 3, 2, 0), (2, 1, 3, 1, 1), (0, 1, 3, 1, 0), (0, 0, 3, 1, 1), (1, 1, 4, 3, 0)]


def start(n, rng):
    s = dv.State(n)
    s.spins = [int(x) for x in rng.choice([-1, 1], n)]
    return s


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        if isinstance(part, float):
            h.update(struct.pack("<d", part))
        elif isinstance(part, (list, tuple)):
            h.update(b"[")
            for x in part:
                h.update(digest(x).encode())
            h.update(b"]")
        else:
            h.update(repr(part).encode())
    return h.hexdigest()[:20]


def result_digest(r):
    return digest(
        [list(s.spins) for s in r.final_states],
        [float(e) for e in r.final_energies],
        list(r.best_state.spins),
        float(r.best_energy),
        [float(x) for x in r.average_energy_trace],
        [float(x) for x in r.swap_acceptance_trace],
    )


def main():
    lines = []
    for (name, model), (li, (betas, gammas)), P in itertools.product(
        MODELS.items(), enumerate(LADDERS), [1, 2, 3, 5, 16, 17]
    ):
        for mi, mix in enumerate(MIXES):
            if (li + mi + P) % 2 and P not in (1, 16):
                continue
            a = dv.SQAParallelTemperingAnnealer(model, betas, gammas, P)
            for rep in range(3):
                a.set_seed(1000 * li + 10 * mi + P + 100000 * rep)
                lines.append(f"pt {name} ladder{li} P{P} mix{mi} seed{rep} {result_digest(a.run(*mix))}")
        if li == 1 and P in (3, 16):
            a = dv.SQAParallelTemperingAnnealer(model, betas, gammas, P)
            a.set_seed(77)
            rng = np.random.default_rng(P)
            a.set_initial_states([start(model.size(), rng) for _ in betas])
            lines.append(f"pt-start {name} P{P} {result_digest(a.run(2, 0, 3, 1, 0))}")
            a.clear_initial_states()
            lines.append(f"pt-ct {name} P{P} {result_digest(a.run(1, 1, 2, 1, 1, 2 * P + 1))}")
    # Runs long enough for the kept fields to be summed afresh (a slice's
    # count of field updates past 2^24).
    for name, steps in (("sk-64", 10000), ("sparse-d8-nofield", 60000)):
        a = dv.SQAParallelTemperingAnnealer(MODELS[name], [0.02, 0.05], [0.5, 0.5], 1)
        a.set_seed(5)
        lines.append(f"pt-long {name} {result_digest(a.run(1, 0, steps))}")
    for (name, model), kind, P in itertools.product(
        [(k, MODELS[k]) for k in ("dense-g", "sparse-d3", "sparse-int", "dense-int")], dv.CATALYST_TYPES, [1, 4, 5]
    ):
        betas, gammas = LADDERS[1]
        a = dv.SQAPTCatalystAnnealer(model, betas, gammas, P, catalyst_type=kind)
        a.set_seed(P * 7 + len(kind))
        r = a.run(2, 1, 6, 1, 1, 2, 0.1)
        lines.append(f"ptcat {name} {kind} P{P} {result_digest(r)}")
    lines += single_schedule_lines()
    lines += multispin_lines()
    sys.stdout.write("\n".join(lines) + "\n")


def state_digest(r):
    """Every field of a result record, through its pickled state."""
    return hashlib.sha256(repr(r.__getstate__()).encode()).hexdigest()[:20]


SCHEDULES = [
    ([0.2, 0.6, 1.2, 2.5, 4.0, 6.0, 8.0, 8.0], [3.0, 1.5, 0.6, 0.1, 0.05, 0.02, 0.01, 0.01]),
    (list(np.linspace(0.5, 5, 30)), list(np.linspace(3, 0, 30))),
]


def single_schedule_lines():
    lines = []
    for (name, model), (si, (b, g)), P, R in itertools.product(
        MODELS.items(), enumerate(SCHEDULES), [1, 2, 3, 16, 17, 32], [1, 3, 4]
    ):
        schedule = dv.SQASchedule.from_vectors(b, g)
        for mi, mix in enumerate([(1, 0, 0), (4, 0, 0), (1, 1, 1), (2, 0, 1)]):
            if (si + mi + P + R) % 3 and P not in (1, 16):
                continue
            a = dv.SQAAnnealer(model, schedule, P, R)
            a.set_seed(7 * P + R + 100 * mi + 1000 * si)
            lines.append(f"sqa {name} s{si} P{P} R{R} mix{mi} {state_digest(a.run(*mix))}")
            if mi == 0 and R == 3:
                observer = dv.SQAStateTraceObserver()
                a.set_seed(5)
                r = a.run(1, 0, 0, 0, observer)
                seen = digest(repr(observer.avg_energy_trace), repr(observer.state_trace))
                lines.append(f"sqa-observed {name} s{si} P{P} {state_digest(r)} {seen}")
    for (name, model), kind, P in itertools.product(
        [(k, MODELS[k]) for k in ("dense-g", "sparse-d3", "sparse-int", "dense-int", "sk-64")],
        dv.CATALYST_TYPES,
        [1, 4, 5, 16],
    ):
        b, g = SCHEDULES[0]
        a = dv.SQACatalystAnnealer(model, dv.SQASchedule.from_vectors(b, g), P, 2, catalyst_type=kind)
        a.set_seed(P + len(kind))
        lines.append(f"cat {name} {kind} P{P} {state_digest(a.run(1, 1, 1, 3, 4, 0.1))}")
    for (name, model), R in itertools.product(MODELS.items(), [1, 3, 8, 17]):
        a = dv.ReplicaAnnealer(model, dv.AnnealSchedule.linear(0.1, 3.0, 50), R)
        a.set_seed(R)
        lines.append(f"replicas {name} R{R} {state_digest(a.run(1))}")
    return lines


def with_beta_range(n, edges):
    """The model and the benchmark's beta range for it (ln 2 over the largest
    flip, ln 100 over twice the smallest coupling)."""
    flip = np.zeros(n)
    for e in edges:
        flip[e.i] += abs(e.value)
        flip[e.j] += abs(e.value)
    smallest = min(abs(e.value) for e in edges)
    return dv.SparseIsing(np.zeros(n), edges, n, 0.0), (np.log(2.0) / (2 * flip.max()), np.log(100.0) / (2 * smallest))


def lattice3d(L, seed):
    rng = np.random.default_rng(seed)
    index = np.arange(L**3).reshape(L, L, L)
    edges = []
    for axis in range(3):
        for i, j in zip(index.ravel(), np.roll(index, -1, axis=axis).ravel()):
            edges.append(dv.SparseEdge(int(i), int(j), float(rng.choice([-1.0, 1.0]))))
    return with_beta_range(L**3, edges)


def regular(n, degree, seed):
    edges = regular_problem(n, degree, seed)["edges"]
    return with_beta_range(n, [dv.SparseEdge(i, j, w) for i, j, w in edges])


def gset(name, weights=None):
    path = Path(__file__).resolve().parent.parent / ".." / "shared" / "data" / "gset" / f"{name}.txt"
    if not path.exists():
        return None
    with open(path) as f:
        n, _ = (int(v) for v in f.readline().split())
        rows = [line.split() for line in f if len(line.split()) >= 3]
    values = [float(r[2]) for r in rows] if weights is None else list(weights(len(rows)))
    return with_beta_range(n, [dv.SparseEdge(int(r[0]) - 1, int(r[1]) - 1, v) for r, v in zip(rows, values)])


def multispin_models():
    rng = np.random.default_rng(11)
    models = {
        "lattice-L8": lattice3d(8, 1),
        "regular3-n1024": regular(1024, 3, 2),
        "sparse-int": (MODELS["sparse-int"], (0.05, 2.0)),
        "dense-int": (MODELS["dense-int"], (0.02, 2.0)),
        # Several units per coupling, both signs, with fields: the weighted paths.
        "sparse-int-field": (sparse(60, 12, 12, integer=True), (0.02, 2.0)),
    }
    for name in ("G1", "G43"):
        model = gset(name)
        if model is not None:
            models[name] = model
    weighted = gset("G43", lambda m: rng.choice([-3.0, -2.0, -1.0, 1.0, 2.0, 3.0], size=m))
    if weighted is not None:
        models["G43-weighted"] = weighted
    return models


def multispin_lines():
    lines = []
    for (name, (model, (lo, hi))), decisions in itertools.product(
        multispin_models().items(), ["auto", "levels", "geometric", "powers"]
    ):
        for reads, sweeps, betas in ((1000, 1, 200), (300, 3, 40)):
            a = dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas(list(np.linspace(lo, hi, betas))), reads)
            a.decisions = decisions
            a.set_seed(reads + sweeps)
            r = a.run(sweeps)
            seen = digest(
                np.asarray(r.best_states).tobytes(),
                np.asarray(r.final_states).tobytes(),
                [float(e) for e in r.best_energies],
                [float(e) for e in r.average_energy_trace],
                list(r.global_best_state.spins),
                float(r.global_best_energy),
            )
            lines.append(f"multispin {name} {decisions} R{reads} s{sweeps} {seen}")
    return lines


if __name__ == "__main__":
    if sys.argv[1:] == ["--only", "multispin"]:
        sys.stdout.write("\n".join(multispin_lines()) + "\n")
    else:
        main()
