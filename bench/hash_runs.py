"""Hashes of many seeded runs of every annealer and every sampler of the
package's list, one line per run, for comparing two builds, or two thread
counts, bit for bit:

    PYTHONPATH=<old build> python bench/hash_runs.py > old.txt
    python bench/hash_runs.py > new.txt
    diff old.txt new.txt

`--only KIND` prints just the lines of one kind (the label's first word), as
`--only multispin` for the MultiSpinAnnealer lines (a few seconds): every
decision scheme on the Gset graphs G1 and G43 (read from ../shared/data/gset when
present), a 3-D +-J lattice, a random 3-regular +-J graph, models of several
units per coupling with fields, and read counts that leave the last block of
256 reads partly empty.

`--pinned` prints the selection that tests/test_digests.py pins in
tests/pinned_digests.txt (every kind, without the Gset files). A change of a
seeded stream made on purpose is recorded with `make digests`, which rewrites
that file from this build.

Models: dense and sparse, real (Gaussian) and whole-number couplings, a sparse
model with repeated edges, a dense one with a coupling matrix that is
symmetric only up to rounding, and models on the scale of the benchmark; slice
counts 1, 2, 3, 5, 16, 17; ladders of 2 to 6 rungs from beta near 0 to beta
far in the frozen regime; sweep mixes with cluster and world-line sweeps;
starting states and finer continuous-time paths; two long runs. The
samplers run on small Gaussian and +-1 models, with several blocks of reads,
final states and given starts where they take them.
"""

import functools
import hashlib
import itertools
import math
import struct
import sys
from pathlib import Path

import dimod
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


def pt_run(model, betas, gammas, P, seed, mix):
    a = dv.SQAParallelTemperingAnnealer(model, betas, gammas, P)
    a.set_seed(seed)
    return result_digest(a.run(*mix))


def pt_start_runs(model, betas, gammas, P):
    """The run from given states, then the next run of the same annealer
    (cleared starts, continuous-time slices), which continues its stream."""
    a = dv.SQAParallelTemperingAnnealer(model, betas, gammas, P)
    a.set_seed(77)
    rng = np.random.default_rng(P)
    a.set_initial_states([start(model.size(), rng) for _ in betas])
    first = result_digest(a.run(2, 0, 3, 1, 0))
    a.clear_initial_states()
    return first, result_digest(a.run(1, 1, 2, 1, 1, 2 * P + 1))


def pt_long_run(name, steps):
    a = dv.SQAParallelTemperingAnnealer(MODELS[name], [0.02, 0.05], [0.5, 0.5], 1)
    a.set_seed(5)
    return result_digest(a.run(1, 0, steps))


def ptcat_run(model, kind, P):
    betas, gammas = LADDERS[1]
    a = dv.SQAPTCatalystAnnealer(model, betas, gammas, P, catalyst_type=kind)
    a.set_seed(P * 7 + len(kind))
    return result_digest(a.run(2, 1, 6, 1, 1, 2, 0.1))


def ladder_cases():
    for (name, model), (li, (betas, gammas)), P in itertools.product(
        MODELS.items(), enumerate(LADDERS), [1, 2, 3, 5, 16, 17]
    ):
        for mi, mix in enumerate(MIXES):
            if (li + mi + P) % 2 and P not in (1, 16):
                continue
            for rep in range(3):
                seed = 1000 * li + 10 * mi + P + 100000 * rep
                yield (
                    f"pt {name} ladder{li} P{P} mix{mi} seed{rep}",
                    functools.partial(pt_run, model, betas, gammas, P, seed, mix),
                )
        if li == 1 and P in (3, 16):
            both = functools.partial(pt_start_runs, model, betas, gammas, P)
            yield f"pt-start {name} P{P}", lambda both=both: both()[0]
            yield f"pt-ct {name} P{P}", lambda both=both: both()[1]
    # Runs long enough for the kept fields to be summed afresh (a slice's
    # count of field updates past 2^24).
    for name, steps in (("sk-64", 10000), ("sparse-d8-nofield", 60000)):
        yield f"pt-long {name}", functools.partial(pt_long_run, name, steps)
    for (name, model), kind, P in itertools.product(
        [(k, MODELS[k]) for k in ("dense-g", "sparse-d3", "sparse-int", "dense-int")], dv.CATALYST_TYPES, [1, 4, 5]
    ):
        yield f"ptcat {name} {kind} P{P}", functools.partial(ptcat_run, model, kind, P)


def state_digest(r):
    """Every field of a result record, through its pickled state."""
    return hashlib.sha256(repr(r.__getstate__()).encode()).hexdigest()[:20]


SCHEDULES = [
    ([0.2, 0.6, 1.2, 2.5, 4.0, 6.0, 8.0, 8.0], [3.0, 1.5, 0.6, 0.1, 0.05, 0.02, 0.01, 0.01]),
    (list(np.linspace(0.5, 5, 30)), list(np.linspace(3, 0, 30))),
]


def sqa_run(model, schedule, P, R, seed, mix):
    a = dv.SQAAnnealer(model, dv.SQASchedule.from_vectors(*schedule), P, R)
    a.set_seed(seed)
    return state_digest(a.run(*mix))


def sqa_observed_run(model, schedule, P):
    a = dv.SQAAnnealer(model, dv.SQASchedule.from_vectors(*schedule), P, 3)
    observer = dv.SQAStateTraceObserver()
    a.set_seed(5)
    r = a.run(1, 0, 0, 0, observer)
    return f"{state_digest(r)} {digest(repr(observer.avg_energy_trace), repr(observer.state_trace))}"


def cat_run(model, kind, P):
    a = dv.SQACatalystAnnealer(model, dv.SQASchedule.from_vectors(*SCHEDULES[0]), P, 2, catalyst_type=kind)
    a.set_seed(P + len(kind))
    return state_digest(a.run(1, 1, 1, 3, 4, 0.1))


def replicas_run(model, R):
    a = dv.ReplicaAnnealer(model, dv.AnnealSchedule.linear(0.1, 3.0, 50), R)
    a.set_seed(R)
    return state_digest(a.run(1))


def single_schedule_cases():
    for (name, model), (si, schedule), P, R in itertools.product(
        MODELS.items(), enumerate(SCHEDULES), [1, 2, 3, 16, 17, 32], [1, 3, 4]
    ):
        for mi, mix in enumerate([(1, 0, 0), (4, 0, 0), (1, 1, 1), (2, 0, 1)]):
            if (si + mi + P + R) % 3 and P not in (1, 16):
                continue
            seed = 7 * P + R + 100 * mi + 1000 * si
            yield f"sqa {name} s{si} P{P} R{R} mix{mi}", functools.partial(sqa_run, model, schedule, P, R, seed, mix)
            if mi == 0 and R == 3:
                yield f"sqa-observed {name} s{si} P{P}", functools.partial(sqa_observed_run, model, schedule, P)
    for (name, model), kind, P in itertools.product(
        [(k, MODELS[k]) for k in ("dense-g", "sparse-d3", "sparse-int", "dense-int", "sk-64")],
        dv.CATALYST_TYPES,
        [1, 4, 5, 16],
    ):
        yield f"cat {name} {kind} P{P}", functools.partial(cat_run, model, kind, P)
    for (name, model), R in itertools.product(MODELS.items(), [1, 3, 8, 17]):
        yield f"replicas {name} R{R}", functools.partial(replicas_run, model, R)


def with_beta_range(n, edges):
    """The model and the benchmark's beta range for it (ln 2 over the largest
    flip, ln 100 over twice the smallest coupling)."""
    flip = np.zeros(n)
    for e in edges:
        flip[e.i] += abs(e.value)
        flip[e.j] += abs(e.value)
    smallest = min(abs(e.value) for e in edges)
    # The C library's logarithm: numpy's takes other paths on other processors.
    return dv.SparseIsing(np.zeros(n), edges, n, 0.0), (
        math.log(2.0) / (2 * flip.max()),
        math.log(100.0) / (2 * smallest),
    )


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


def multispin_models(shared_data=True):
    """The multi-spin table's models with their beta ranges; the Gset graphs
    only with shared_data and where the files are present."""
    rng = np.random.default_rng(11)
    models = {
        "lattice-L8": lattice3d(8, 1),
        "regular3-n1024": regular(1024, 3, 2),
        "sparse-int": (MODELS["sparse-int"], (0.05, 2.0)),
        "dense-int": (MODELS["dense-int"], (0.02, 2.0)),
        # Several units per coupling, both signs, with fields: the weighted paths.
        "sparse-int-field": (sparse(60, 12, 12, integer=True), (0.02, 2.0)),
    }
    if not shared_data:
        return models
    for name in ("G1", "G43"):
        model = gset(name)
        if model is not None:
            models[name] = model
    weighted = gset("G43", lambda m: rng.choice([-3.0, -2.0, -1.0, 1.0, 2.0, 3.0], size=m))
    if weighted is not None:
        models["G43-weighted"] = weighted
    return models


def multispin_run(model, lo, hi, decisions, reads, sweeps, betas):
    a = dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas(list(np.linspace(lo, hi, betas))), reads)
    a.decisions = decisions
    a.set_seed(reads + sweeps)
    r = a.run(sweeps)
    return digest(
        np.asarray(r.best_states).tobytes(),
        np.asarray(r.final_states).tobytes(),
        [float(e) for e in r.best_energies],
        [float(e) for e in r.average_energy_trace],
        list(r.global_best_state.spins),
        float(r.global_best_energy),
    )


def multispin_cases(shared_data=True):
    for (name, (model, (lo, hi))), decisions in itertools.product(
        multispin_models(shared_data).items(), ["auto", "levels", "geometric", "powers"]
    ):
        for reads, sweeps, betas in ((1000, 1, 200), (300, 3, 40)):
            yield (
                f"multispin {name} {decisions} R{reads} s{sweeps}",
                functools.partial(multispin_run, model, lo, hi, decisions, reads, sweeps, betas),
            )


# ---------------------------------------------------------------------------
# The single-chain and classical ladder annealers, the continuous-time engine


def chain_run(model, seed, sweeps):
    a = dv.Annealer(model, dv.AnnealSchedule.from_betas(list(np.linspace(0.05, 4.0, 40))))
    a.set_seed(seed)
    return state_digest(a.run(sweeps))


def classical_pt_run(model, betas, seed, mix):
    a = dv.ParallelTemperingAnnealer(model, betas)
    a.set_seed(seed)
    return state_digest(a.run(*mix))


def ctpimc_run(model, qubits, reads, seed):
    # The engine works in units of the largest local field; the small models
    # here have fields of order 1 to 10, so the schedule is given in those units.
    a = dv.CTPIMCAnnealer(
        model, dv.SQASchedule.from_vectors(*SCHEDULES[0]), qubits_per_update=qubits, qubits_per_chain=qubits
    )
    a.set_seed(seed)
    return state_digest(a.run(1, reads=reads))


def ctpimc_lattice_run(L, condition, seed):
    a = dv.CTPIMCAnnealer(L, 2.0, 0.5, initial_condition=condition)
    a.set_seed(seed)
    return state_digest(a.run(3))


def classical_cases():
    for (name, model), sweeps in itertools.product(MODELS.items(), [1, 3]):
        yield f"chain {name} s{sweeps}", functools.partial(chain_run, model, 11 + sweeps, sweeps)
    for (name, model), (li, betas), mi in itertools.product(
        MODELS.items(), enumerate([[0.3, 1.0], [0.1, 0.4, 1.2, 3.0, 6.0]]), range(2)
    ):
        mix = [(1, 20, 1), (2, 7, 3)][mi]
        yield f"classical-pt {name} ladder{li} mix{mi}", functools.partial(classical_pt_run, model, betas, li + mi, mix)
    for name, qubits, reads in itertools.product(("dense-g", "sparse-d3", "sparse-int"), (1, 2), (1, 3)):
        yield (
            f"ctpimc {name} q{qubits} reads{reads}",
            functools.partial(ctpimc_run, MODELS[name], qubits, reads, qubits + 10 * reads),
        )
    for L, condition in ((6, 0), (7, 3)):
        yield f"ctpimc-lattice L{L} c{condition}", functools.partial(ctpimc_lattice_run, L, condition, L)


# ---------------------------------------------------------------------------
# The dimod samplers, every one of the package's list


def plain(value):
    """`value` as plain Python values, so that its repr does not depend on
    numpy's printing."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return plain(value.tolist())
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in sorted(value.items(), key=lambda kv: str(kv[0]))}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def sampleset_digest(sampleset):
    info = {k: v for k, v in sampleset.info.items() if k != "timing"}
    record = sampleset.record
    return digest(
        np.ascontiguousarray(record.sample, dtype=np.int8).tobytes(),
        [float(e) for e in record.energy],
        [int(c) for c in record.num_occurrences],
        repr(plain(info)),
        repr(list(sampleset.variables)),
    )


def sampler_problems():
    """Small binary quadratic models: Gaussian (dense and sparse) and +-1 (a
    ring with chords, and a QUBO of whole numbers)."""
    rng = np.random.default_rng(21)
    dense_g = dimod.BinaryQuadraticModel(
        rng.normal(size=12), {(i, j): rng.normal() for i, j in itertools.combinations(range(12), 2)}, 0.5, "SPIN"
    )
    sparse_g = dimod.BinaryQuadraticModel(
        {v: rng.normal() for v in "abcdefghijklmnopqrst"},
        {(u, v): rng.normal() for u, v in itertools.combinations("abcdefghijklmnopqrst", 2) if rng.random() < 0.15},
        0.0,
        "SPIN",
    )
    n = 40
    ring = {(i, (i + 1) % n): float(rng.choice([-1.0, 1.0])) for i in range(n)}
    ring.update({(i, (i + 7) % n): float(rng.choice([-1.0, 1.0])) for i in range(0, n, 3)})
    pm_j = dimod.BinaryQuadraticModel({}, ring, 0.0, "SPIN")
    whole_qubo = dimod.BinaryQuadraticModel(
        {v: float(rng.integers(-4, 5)) for v in range(16)},
        {(u, v): float(rng.choice([-2.0, 2.0])) for u, v in itertools.combinations(range(16), 2) if rng.random() < 0.3},
        1.0,
        "BINARY",
    )
    return {"dense-g": dense_g, "sparse-g": sparse_g, "pm-j": pm_j, "whole-qubo": whole_qubo}


# Light settings per sampler, so that the table stays quick; a sampler not
# listed runs its defaults with few sweeps.
LIGHT = {
    "ParallelTemperingSampler": dict(num_sweeps=40, num_replicas=4),
    "SimulatedQuantumAnnealingSampler": dict(num_sweeps=30, trotter_slices=4),
    "QuantumParallelTemperingSampler": dict(num_sweeps=20, num_replicas=4, trotter_slices=4),
    "CatalystAnnealingSampler": dict(num_sweeps=10, trotter_slices=4, opt_iterations=2, samples_per_step=4),
    "CatalystParallelTemperingSampler": dict(num_sweeps=20, num_replicas=4, trotter_slices=4),
}


def sampler_run(cls, bqm, variant, seed):
    parameters = dict(LIGHT.get(cls.__name__, dict(num_sweeps=30)))
    # A few blocks of the reads the sampler anneals together, the last one
    # partly empty.
    reads = 5 if cls.block_reads == 1 else 2 * cls.block_reads + 3
    if variant == "final":
        parameters["return_state"] = "final"
    elif variant == "starts":
        starts = np.random.default_rng(seed).integers(0, 2, size=(3, bqm.num_variables))
        if bqm.vartype is dimod.SPIN:
            starts = 2 * starts - 1
        parameters["initial_states"] = (starts, list(bqm.variables))
    return sampleset_digest(cls().sample(bqm, num_reads=reads, seed=seed, **parameters))


def sampler_cases():
    problems = sampler_problems()
    for cls in dv.SAMPLERS:
        variants = ["best"]
        if cls.reports_final_states:
            variants.append("final")
        if cls.takes_initial_states:
            variants.append("starts")
        for (name, bqm), variant in itertools.product(problems.items(), variants):
            if not cls.accepts_any_model and not name.startswith(("pm-j", "whole")):
                continue
            seed = len(name) + 100 * len(variant)
            yield f"sampler {cls.__name__} {name} {variant}", functools.partial(sampler_run, cls, bqm, variant, seed)


def cases(shared_data=True):
    """Every seeded run of the table, in a fixed order, as (label, run):
    run() returns the run's digest."""
    yield from ladder_cases()
    yield from single_schedule_cases()
    yield from multispin_cases(shared_data)
    yield from classical_cases()
    yield from sampler_cases()


def pinned_cases(per_kind=12):
    """The cases the test suite pins: every sampler case and, of each other
    kind (the label's first word), at most per_kind spread evenly over the
    kind's table; none on data files outside the repository."""
    kinds = {}
    for label, run in cases(shared_data=False):
        kinds.setdefault(label.split()[0], []).append((label, run))
    chosen = []
    for kind, table in kinds.items():
        if kind == "sampler":
            chosen += table
            continue
        step = max(1, len(table) / per_kind)
        chosen += [table[int(k * step)] for k in range(min(per_kind, len(table)))]
    return chosen


def main(argv):
    only = None
    if argv[:1] == ["--only"] and len(argv) == 2:
        only = argv[1]
    elif argv == ["--pinned"]:
        table = pinned_cases()
    elif argv:
        sys.exit("usage: hash_runs.py [--only KIND | --pinned]")
    if argv != ["--pinned"]:
        table = [(label, run) for label, run in cases() if only is None or label.split()[0] == only]
    for label, run in table:
        sys.stdout.write(f"{label} {run()}\n")


if __name__ == "__main__":
    main(sys.argv[1:])
