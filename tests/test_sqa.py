"""Simulated quantum annealing: SQAAnnealer, SQAParallelTemperingAnnealer and the SQA observers.

The strongest checks are a pure-Python replay of the documented random stream (draw
order, shuffles, moves, tie rules and traces, bit for bit, on both run paths) and the
physics: chains held at a fixed (beta, Gamma) reproduce the exact thermal mean of the
classical energy of small transverse-field models.
"""

import gc
import math
import threading

import numpy as np
import pytest

import _dravena as dv
from conftest import all_states, make_problem
from test_classical import MT19937_64, raises_exactly

SQA = dv.SQASchedule.from_vectors


def raw_schedule(betas, gammas):
    """A schedule as the annealer receives it, without the factory's own checks."""
    s = dv.SQASchedule()
    s.betas, s.gammas = betas, gammas
    return s


MASK = (1 << 64) - 1


@pytest.fixture
def model():
    return make_problem("dense", 6, seed=3).model


# ---------------------------------------------------------------------------
# Validation

BOTH_ZERO = "At least one of sweeps_per_beta, worldline_sweeps, or cluster_sweeps must be > 0."
PT_ZERO = "At least one of sweeps_per_step/worldline_sweeps/cluster_sweeps must be > 0."
LADDER = "SQA parallel tempering requires >=2 beta/gamma pairs."
CUDA_MSG = "CUDA backend not enabled at build time."

VALIDATION = [
    ("no-betas", lambda m: dv.SQAAnnealer(m, raw_schedule([], []), 4), ValueError, "SQA schedule must contain betas."),
    (
        "no-betas-before-slices",
        lambda m: dv.SQAAnnealer(m, raw_schedule([], [1.0]), 0, 0),
        ValueError,
        "SQA schedule must contain betas.",
    ),
    (
        "length-mismatch",
        lambda m: dv.SQAAnnealer(m, raw_schedule([1.0, 2.0], [1.0]), 0),
        ValueError,
        "SQA schedule betas/gammas length mismatch.",
    ),
    ("zero-slices", lambda m: dv.SQAAnnealer(m, SQA([1.0], [1.0]), 0, 0), ValueError, "trotter_slices must be > 0."),
    ("zero-replicas", lambda m: dv.SQAAnnealer(m, SQA([1.0], [1.0]), 2, 0), ValueError, "replicas must be > 0."),
    ("backend-first", lambda m: dv.SQAAnnealer(m, raw_schedule([], []), 0, backend="cuda"), RuntimeError, CUDA_MSG),
    (
        "unknown-backend",
        lambda m: dv.SQAAnnealer(m, SQA([1.0], [1.0]), 2, backend="gpu"),
        ValueError,
        "Unknown backend: gpu",
    ),
    ("run-all-zero", lambda m: dv.SQAAnnealer(m, SQA([1.0], [1.0]), 2).run(0, 0, 0), ValueError, BOTH_ZERO),
    (
        "run-all-zero-observer",
        lambda m: dv.SQAAnnealer(m, SQA([1.0], [1.0]), 2).run(0, 0, observer=dv.SQAStateTraceObserver()),
        ValueError,
        BOTH_ZERO,
    ),
    ("pt-one-pair", lambda m: dv.SQAParallelTemperingAnnealer(m, [1.0], [1.0], 2), ValueError, LADDER),
    ("pt-mismatch", lambda m: dv.SQAParallelTemperingAnnealer(m, [1.0, 2.0], [1.0], 2), ValueError, LADDER),
    (
        "pt-zero-slices",
        lambda m: dv.SQAParallelTemperingAnnealer(m, [1.0, 2.0], [1.0, 1.0], 0),
        ValueError,
        "trotter_slices must be > 0.",
    ),
    (
        "pt-backend-first",
        lambda m: dv.SQAParallelTemperingAnnealer(m, [1.0], [], 0, backend="CUDA"),
        RuntimeError,
        CUDA_MSG,
    ),
    (
        "pt-steps-first",
        lambda m: dv.SQAParallelTemperingAnnealer(m, [1.0, 2.0], [1.0, 1.0], 2).run(0, 0, 0, 0),
        ValueError,
        "steps must be > 0.",
    ),
    (
        "pt-interval",
        lambda m: dv.SQAParallelTemperingAnnealer(m, [1.0, 2.0], [1.0, 1.0], 2).run(0, 0, 1, 0),
        ValueError,
        "swap_interval must be > 0.",
    ),
    (
        "pt-all-zero",
        lambda m: dv.SQAParallelTemperingAnnealer(m, [1.0, 2.0], [1.0, 1.0], 2).run(0, 0, 1, 1),
        ValueError,
        PT_ZERO,
    ),
]


@pytest.mark.parametrize("call, exc_type, message", [v[1:] for v in VALIDATION], ids=[v[0] for v in VALIDATION])
def test_validation_messages_and_order(model, call, exc_type, message):
    raises_exactly(exc_type, message, lambda: call(model))


BAD_TYPES = [
    ("negative-sweeps", lambda m: dv.SQAAnnealer(m, SQA([1.0], [1.0]), 2).run(-1, 0)),
    ("seed-keyword", lambda m: dv.SQAAnnealer(m, SQA([1.0], [1.0]), 2).set_seed(seed=1)),
    ("classical-observer", lambda m: dv.SQAAnnealer(m, SQA([1.0], [1.0]), 2).run(1, 0, observer=dv.MetricsObserver())),
    ("observer-not-constructible", lambda m: dv.SQAObserver()),
    ("pt-float-steps", lambda m: dv.SQAParallelTemperingAnnealer(m, [1.0, 2.0], [1.0, 1.0], 2).run(1, 0, 2.0)),
]


@pytest.mark.parametrize("call", [b[1] for b in BAD_TYPES], ids=[b[0] for b in BAD_TYPES])
def test_argument_type_errors(model, call):
    with pytest.raises(TypeError):
        call(model)


def test_sweep_phase_enumeration():
    P = dv.SQASweepPhase
    assert [(m.name, int(m)) for m in P.__members__.values()] == [("SLICE", 0), ("WORLDLINE", 1), ("CLUSTER", 2)]
    assert P(2) == P.CLUSTER and str(P.SLICE) == "SQASweepPhase.SLICE"
    assert not hasattr(dv, "SLICE")


# ---------------------------------------------------------------------------
# Runs: shapes, slice counts, paths


def test_trace_lengths_and_slice_override(model):
    a = dv.SQAAnnealer(model, SQA([0.5], [2.0]), 2, 3)
    a.set_seed(1)
    assert len(a.run(0, 0, 1).energy_trace) == 1
    trace = dv.SQAStateTraceObserver()
    a.run(1, 0, continuous_time_slices=1, observer=trace)  # below trotter_slices: keeps 2
    a.run(1, 0, continuous_time_slices=5, observer=trace)  # above: 5 for this run only
    a.run(1, 0, observer=trace)
    assert trace.slices == 2 and {len(s) for s in trace.state_trace} == {3 * 2 * 6, 3 * 5 * 6}
    assert [len(s) for s in trace.state_trace] == [36] * 3 + [90] * 3 + [36] * 3
    p = dv.SQAParallelTemperingAnnealer(model, [1.0, 1.0, 2.0], [1.0, 1.0, 0.5], 2)
    p.set_seed(2)
    r = p.run(1, 0, 7, swap_interval=3, continuous_time_slices=4)
    assert len(r.average_energy_trace) == len(r.swap_acceptance_trace) == 7
    assert len(r.final_states) == len(r.final_energies) == 3
    assert [x for i, x in enumerate(r.swap_acceptance_trace) if (i + 1) % 3] == [0.0] * 5


def test_constant_energy_keeps_the_first_slice():
    flat = dv.DenseIsing(np.zeros(4), np.zeros((4, 4)), 1.5)
    a = dv.SQAAnnealer(flat, SQA([1.0, 2.0], [1.0, 0.5]), 3, 2)
    a.set_seed(9)
    obs = dv.SQAStateTraceObserver()
    r = a.run(1, 0, observer=obs)
    assert r.best_energy == 1.5 and r.energy_trace == [1.5, 1.5]
    # The first point's state: slice (0, 0) is kept on ties.
    end_of_first_point = obs.state_trace[1]  # one slice sweep per replica, two replicas
    assert r.best_state.spins == end_of_first_point[:4]


def test_identical_rungs_always_exchange(model):
    p = dv.SQAParallelTemperingAnnealer(model, [0.7] * 3, [1.3] * 3, 3)
    p.set_seed(4)
    r = p.run(1, 1, 4, swap_interval=2)
    assert r.swap_acceptance_trace == [0.0, 1.0, 0.0, 1.0]
    two = dv.SQAParallelTemperingAnnealer(model, [0.2, 3.0], [2.0, 0.1], 3)
    two.set_seed(5)
    assert set(two.run(1, 0, 20).swap_acceptance_trace) <= {0.0, 1.0}


def test_pt_best_can_come_from_the_random_start():
    # A model whose every state but all-up is high: the start is checked before any sweep.
    p = make_problem("dense", 5, seed=8)
    a = dv.SQAParallelTemperingAnnealer(p.model, [0.01, 0.02], [5.0, 5.0], 8)
    energies = []
    for seed in range(6):
        a.set_seed(seed)
        r = a.run(1, 0, 1)
        energies.append(r.best_energy)
        assert r.best_energy <= min(r.final_energies) and r.best_energy <= r.average_energy_trace[0]
    assert min(energies) == pytest.approx(min(p.energy(s) for s in all_states(5)))


def test_sweep_observer_switches_path_metrics_observer_does_not(model):
    a = dv.SQAAnnealer(model, SQA([0.3, 1.0], [2.0, 0.5]), 3, 4)
    a.set_seed(5)
    plain = a.run(1, 1, 1)
    a.set_seed(5)
    metrics = dv.SQAMetricsObserver()
    with_metrics = a.run(1, 1, 1, observer=metrics)
    assert (with_metrics.energy_trace, with_metrics.best_energy) == (plain.energy_trace, plain.best_energy)
    assert metrics.energy_trace == plain.energy_trace and len(metrics.magnetization_trace) == 2
    a.set_seed(5)
    traced = a.run(1, 1, 1, observer=dv.SQAStateTraceObserver())
    assert traced.energy_trace != plain.energy_trace
    a.set_seed(5)
    assert a.run(1, 1, 1, observer=dv.SQAStateTraceObserver()).energy_trace == traced.energy_trace


def test_deleted_model_stays_alive():
    p = make_problem("sparse", 7, seed=1)
    a = dv.SQAAnnealer(p.model, SQA([1.0], [1.0]), 2)
    b = dv.SQAParallelTemperingAnnealer(p.model, [1.0, 2.0], [1.0, 1.0], 2)
    del p
    gc.collect()
    assert len(a.run(1, 0).best_state.spins) == 7
    r = b.run(1, 0, 2)
    views = r.final_states
    del r
    gc.collect()
    assert all(len(v.spins) == 7 for v in views)


# ---------------------------------------------------------------------------
# Observers


def test_state_trace_records_every_sweep_in_order(model):
    a = dv.SQAAnnealer(model, SQA([0.4, 0.9], [1.5, 0.5]), 3, 2)
    a.set_seed(3)
    obs = dv.SQAStateTraceObserver()
    assert (obs.stride, obs.replicas, obs.slices, obs.spins, obs.step_trace) == (1, 0, 0, 0, [])
    r = a.run(2, 1, 3, observer=obs)
    per = [(0, w) for w in range(2)] + [(2, w) for w in range(3)] + [(1, w) for w in range(1)]
    expect = [(t, rep, w, ph) for t in range(2) for rep in range(2) for ph, w in per]
    assert list(zip(obs.step_trace, obs.replica_trace, obs.sweep_trace, obs.phase_trace)) == expect
    assert (obs.replicas, obs.slices, obs.spins) == (2, 3, 6)
    assert obs.beta_trace == [0.4] * 12 + [0.9] * 12 and obs.gamma_trace == [1.5] * 12 + [0.5] * 12
    e = [
        [model.energy(s[(rr * 3 + k) * 6 : (rr * 3 + k + 1) * 6]) for rr in range(2) for k in range(3)]
        for s in obs.state_trace
    ]
    for energies, reps, avg in zip(e, obs.replica_energy_trace, obs.avg_energy_trace):
        assert reps == [sum(energies[:3]) / 3, sum(energies[3:]) / 3]
        total = 0.0
        for x in energies:
            total += x
        assert avg == total / 6
    # The last record of each point is the state the point ends in.
    assert [obs.avg_energy_trace[11], obs.avg_energy_trace[23]] == r.energy_trace


@pytest.mark.parametrize("stride, kept", [(0, [0, 1, 2, 3, 4]), (1, [0, 1, 2, 3, 4]), (2, [0, 2, 4]), (7, [0])])
def test_state_trace_stride(model, stride, kept):
    a = dv.SQAAnnealer(model, SQA([1.0], [1.0]), 2, 2)
    obs = dv.SQAStateTraceObserver()
    obs.stride = stride
    a.run(5, 0, observer=obs)
    assert obs.sweep_trace == kept * 2 and obs.replica_trace == [0] * len(kept) + [1] * len(kept)


def test_observers_accumulate_and_clear(model):
    a = dv.SQAAnnealer(model, SQA([1.0, 1.0], [1.0, 1.0]), 2)
    metrics, trace = dv.SQAMetricsObserver(), dv.SQAStateTraceObserver()
    trace.stride = 3
    a.run(1, 0, observer=metrics)
    a.run(1, 0, observer=metrics)
    assert len(metrics.energy_trace) == len(metrics.magnetization_trace) == 4
    metrics.clear()
    assert metrics.energy_trace == [] and metrics.magnetization_trace == []
    a.run(1, 1, observer=trace)
    a.run(1, 1, continuous_time_slices=4, observer=trace)
    assert trace.slices == 2 and len(trace.state_trace) == 8  # dimensions of the first record kept
    trace.clear()
    assert (trace.stride, trace.replicas, trace.slices, trace.state_trace, trace.phase_trace) == (3, 0, 0, [], [])
    a.run(1, 0, continuous_time_slices=4, observer=trace)
    assert trace.slices == 4


def test_metrics_magnetisation_is_signed():
    # A strong field pins every spin (+1 for h < 0, -1 for h > 0); with no transverse
    # field each cluster is a whole segment of equal values, so cluster sweeps align
    # every world line.
    for h, m in [(-5.0, 1.0), (5.0, -1.0)]:
        model = dv.DenseIsing(np.full(3, h), np.zeros((3, 3)))
        metrics = dv.SQAMetricsObserver()
        a = dv.SQAAnnealer(model, SQA([10.0] * 30, [0.0] * 30), 2, 2)
        a.set_seed(1)
        a.run(0, 0, 1, observer=metrics)
        assert metrics.magnetization_trace[-1] == m


def test_observers_can_be_read_while_a_run_appends():
    p = make_problem("dense", 64, seed=5)
    points = 300
    a = dv.SQAAnnealer(p.model, SQA([1.0] * points, [1.0] * points), 8, 3)
    trace, metrics = dv.SQAStateTraceObserver(), dv.SQAMetricsObserver()
    done = threading.Event()
    seen = []

    def run():
        try:
            a.run(2, 1, 1, observer=trace)
            a.run(2, 1, 1, observer=metrics)
        finally:
            done.set()

    worker = threading.Thread(target=run)
    worker.start()
    try:
        reads = 0
        while not done.is_set():
            seen.append(len(trace.sweep_trace))
            if reads % 20 == 0:
                assert all(len(s) == 3 * 8 * 64 for s in trace.state_trace)
                assert all(len(e) == 3 for e in trace.replica_energy_trace)
            _ = metrics.energy_trace, metrics.magnetization_trace, trace.stride
            reads += 1
    finally:
        worker.join()
    assert len(trace.state_trace) == points * 3 * 4 and len(metrics.energy_trace) == points
    assert len(set(seen)) > 2  # the reads really overlapped the run


# ---------------------------------------------------------------------------
# Reference stream: the documented draws replayed in Python, bit for bit


def draw_index(rng, n):
    product = rng() * n
    if product & MASK < n:
        threshold = (2**64 - n) % n
        while product & MASK < threshold:
            product = rng() * n
    return product >> 64


def shuffle(a, rng):
    n = len(a)
    if n <= 1:
        return
    i = 1
    if n % 2 == 0:
        j = draw_index(rng, 2)
        a[1], a[j] = a[j], a[1]
        i = 2
    while i < n:
        span = i + 2
        x = draw_index(rng, (i + 1) * span)
        a[i], a[x // span] = a[x // span], a[i]
        a[i + 1], a[x % span] = a[x % span], a[i + 1]
        i += 2


def accept(delta, rng):
    return delta <= 0 or math.exp(-delta) > rng.uniform()


def trotter(beta, gamma, P):
    x = beta * gamma / P
    if x < 1e-12:
        x = 1e-12
    J = 0.5 * math.log(1.0 / math.tanh(x))
    return J, beta / P, 1.0 - math.exp(-2.0 * J)


class Replica:
    """One replica's P slices, with the classical cost from the model (integer
    models make maintained fields and direct evaluation the same bits)."""

    def __init__(self, model, slices):
        self.m, self.x = model, slices
        self.P, self.N = len(slices), len(slices[0])

    def cost(self, k, i):
        return self.m.delta_energy(self.x[k], i)

    def slice_sweep(self, pt, order, rng):
        J, sigma, _ = pt
        x, P = self.x, self.P
        for k in range(P):
            prev, nxt = (k - 1) % P, (k + 1) % P
            for i in order:
                s = x[k][i]
                nb = x[prev][i] + x[nxt][i] if P > 1 else 0
                if accept(sigma * self.cost(k, i) + float(nb) * ((J + J) * s), rng):
                    x[k][i] = -s

    def cluster_sweep(self, pt, order, rng):
        _, sigma, p_add = pt
        x, P = self.x, self.P
        for i in order:
            k0 = draw_index(rng, P)
            visited, stack, s0 = [False] * P, [k0], x[k0][i]
            visited[k0] = True
            while stack:
                k = stack.pop()
                for nb in ((k - 1) % P, (k + 1) % P):
                    if not visited[nb] and x[nb][i] == s0 and rng.uniform() < p_add:
                        visited[nb] = True
                        stack.append(nb)
            C = 0.0
            for k in range(P):
                if visited[k]:
                    C += self.cost(k, i)
            if accept(sigma * C, rng):
                for k in range(P):
                    if visited[k]:
                        x[k][i] = -x[k][i]

    def worldline_sweep(self, pt, order, rng):
        _, sigma, _ = pt
        for i in order:
            C = 0.0
            for k in range(self.P):
                C += self.cost(k, i)
            if accept(sigma * C, rng):
                for k in range(self.P):
                    self.x[k][i] = -self.x[k][i]


def reference_sqa(model, betas, gammas, P, R, sweeps, world, cluster, seed, trace=None):
    rng = MT19937_64(seed)
    N = model.size()
    reps = [Replica(model, [[rng.spin() for _ in range(N)] for _ in range(P)]) for _ in range(R)]
    gens = [MT19937_64(rng()) for _ in range(R)]
    orders = [list(range(N)) for _ in range(R)]
    best, best_e, energy_trace = [], math.inf, []

    def summary():
        total, per = 0.0, []
        for rep in reps:
            s = 0.0
            for k in range(P):
                e = model.energy(rep.x[k])
                s += e
                total += e
            per.append(s / P)
        return per, total / (R * P)

    for t, (beta, gamma) in enumerate(zip(betas, gammas)):
        pt = trotter(beta, gamma, P)
        for r, rep in enumerate(reps):
            phases = [(0, sweeps, rep.slice_sweep), (2, cluster, rep.cluster_sweep), (1, world, rep.worldline_sweep)]
            for phase, count, move in phases:
                for w in range(count):
                    if trace is None:
                        shuffle(orders[r], gens[r])
                        move(pt, orders[r], gens[r])
                    else:
                        move(pt, range(N), rng)
                        per, mean = summary()
                        flat = [v for rr in reps for sl in rr.x for v in sl]
                        trace.append((t, r, w, phase, per, mean, flat))
        total = 0.0
        for rep in reps:
            for k in range(P):
                e = model.energy(rep.x[k])
                if e < best_e:
                    best, best_e = list(rep.x[k]), e
                total += e
        energy_trace.append(total / (R * P))
    return best, best_e, energy_trace


REF_BETAS, REF_GAMMAS = [0.1, 0.7, 2.0, 1e300], [3.0, 1.0, 0.2, 0.0]


@pytest.mark.parametrize(
    "kind, P, R, seed",
    [("dense-int", 3, 3, 0), ("sparse-int", 4, 2, 2**64 - 1), ("dense-int", 1, 2, 5), ("sparse-int", 2, 5, 11)],
)
def test_annealer_replays_the_documented_stream(kind, P, R, seed):
    p = make_problem(kind, 5, seed=21)
    a = dv.SQAAnnealer(p.model, SQA(REF_BETAS, REF_GAMMAS), P, R)
    a.set_seed(seed)
    r = a.run(2, 1, 2)
    assert (r.best_state.spins, r.best_energy, r.energy_trace) == reference_sqa(
        p.model, REF_BETAS, REF_GAMMAS, P, R, 2, 1, 2, seed
    )


@pytest.mark.parametrize("kind, P, seed", [("dense", 3, 1), ("sparse", 2, 8), ("dense-int", 1, 3)])
def test_observer_path_replays_the_documented_stream(kind, P, seed):
    p = make_problem(kind, 5, seed=22)
    a = dv.SQAAnnealer(p.model, SQA(REF_BETAS, REF_GAMMAS), P, 2)
    a.set_seed(seed)
    obs = dv.SQAStateTraceObserver()
    r = a.run(2, 1, 1, observer=obs)
    records = []
    expect = reference_sqa(p.model, REF_BETAS, REF_GAMMAS, P, 2, 2, 1, 1, seed, trace=records)
    assert (r.best_state.spins, r.best_energy, r.energy_trace) == expect
    got = list(
        zip(
            obs.step_trace,
            obs.replica_trace,
            obs.sweep_trace,
            obs.phase_trace,
            obs.replica_energy_trace,
            obs.avg_energy_trace,
            obs.state_trace,
        )
    )
    assert got == records


def reference_pt(model, betas, gammas, P, sweeps, world, steps, interval, cluster, seed):
    rng = MT19937_64(seed)
    N, K = model.size(), len(betas)
    rungs = [Replica(model, [[rng.spin() for _ in range(N)] for _ in range(P)]) for _ in range(K)]
    gens = [MT19937_64(rng()) for _ in range(K)]
    orders = [list(range(N)) for _ in range(K)]
    pts = [trotter(b, g, P) for b, g in zip(betas, gammas)]
    best, best_e, avg, acc = [], math.inf, [], []

    def lowest(rep):
        es = [model.energy(sl) for sl in rep.x]
        k = es.index(min(es))
        return es[k], rep.x[k]

    def scan():
        nonlocal best, best_e
        out = []
        for rep in rungs:
            e, s = lowest(rep)
            out.append(e)
            if e < best_e:
                best, best_e = list(s), e
        return out

    def action(rep, pt):
        J, sigma, _ = pt
        e = 0.0
        for sl in rep.x:
            e += model.energy(sl)
        bonds = sum(rep.x[k][i] * rep.x[(k + 1) % P][i] for k in range(P) for i in range(N))
        return sigma * e - J * float(bonds)

    energies = scan()
    for step in range(1, steps + 1):
        for m, rep in enumerate(rungs):
            for count, move in [(sweeps, rep.slice_sweep), (cluster, rep.cluster_sweep), (world, rep.worldline_sweep)]:
                for _ in range(count):
                    shuffle(orders[m], gens[m])
                    move(pts[m], orders[m], gens[m])
        energies = scan()
        tried = took = 0
        if step % interval == 0:
            for c in range(1, K):
                a, b = rungs[c - 1], rungs[c]
                s1, s2 = action(a, pts[c - 1]), action(b, pts[c])
                s3, s4 = action(b, pts[c - 1]), action(a, pts[c])
                tried += 1
                if accept((s4 + s3) - (s1 + s2), rng):
                    took += 1
                    rungs[c - 1], rungs[c] = b, a
                    energies[c - 1], energies[c] = energies[c], energies[c - 1]
        total = 0.0
        for e in energies:
            total += e
        avg.append(total / K)
        acc.append(took / tried if tried else 0.0)
    finals = [lowest(rep) for rep in rungs]
    return [list(s) for _, s in finals], [e for e, _ in finals], best, best_e, avg, acc


@pytest.mark.parametrize(
    "kind, P, interval, seed",
    [
        ("dense-int", 3, 1, 4),
        ("sparse-int", 2, 2, 9),
        ("dense", 4, 1, 6),
        ("sparse", 1, 3, 7),
        # Real couplings at many slices: the lowest slices of all rungs summed side by side.
        ("dense", 16, 1, 3),
        ("sparse", 17, 2, 5),
    ],
)
def test_parallel_tempering_replays_the_documented_stream(kind, P, interval, seed):
    p = make_problem(kind, 5, seed=23)
    betas, gammas = [0.2, 0.6, 0.6, 1.5], [2.0, 1.0, 1.0, 0.3]
    a = dv.SQAParallelTemperingAnnealer(p.model, betas, gammas, P)
    a.set_seed(seed)
    r = a.run(2, 1, 6, interval, 1)
    got = (
        [s.spins for s in r.final_states],
        r.final_energies,
        r.best_state.spins,
        r.best_energy,
        r.average_energy_trace,
        r.swap_acceptance_trace,
    )
    assert got == reference_pt(p.model, betas, gammas, P, 2, 1, 6, interval, 1, seed)
