"""Focused behaviour of Annealer, ReplicaAnnealer, ParallelTemperingAnnealer and the classical observers."""

import gc
import math

import numpy as np
import pytest

import _dravena as dv
from conftest import make_problem

SCHED = dv.AnnealSchedule.from_betas


def raises_exactly(exc_type, message, fn):
    with pytest.raises(exc_type) as info:
        fn()
    assert str(info.value) == message


def mean(values):
    return sum(values) / len(values)


def seq_mean(values):
    # Left-to-right accumulation, the order the annealers use for their averages.
    total = 0.0
    for v in values:
        total += v
    return total / len(values)


@pytest.fixture
def model():
    return make_problem("dense", 6, seed=3).model


# ---------------------------------------------------------------------------
# Validation


SCHEDULE_MSG = "Schedule must contain at least one beta."
SWEEPS_MSG = "sweeps_per_beta must be > 0."
CUDA_MSG = "CUDA backend not enabled at build time."
PT_BETAS_MSG = "Parallel tempering requires at least two betas."

VALIDATION = [
    # Constructors: the backend is built before the annealer checks its own arguments.
    ("annealer-empty-schedule", lambda m: dv.Annealer(m, dv.AnnealSchedule()), ValueError, SCHEDULE_MSG),
    (
        "annealer-unknown-backend",
        lambda m: dv.Annealer(m, SCHED([1.0]), backend="gpu"),
        ValueError,
        "Unknown backend: gpu",
    ),
    (
        "annealer-mixed-case-backend",
        lambda m: dv.Annealer(m, SCHED([1.0]), backend="Cpu"),
        ValueError,
        "Unknown backend: Cpu",
    ),
    (
        "annealer-empty-backend-name",
        lambda m: dv.Annealer(m, SCHED([1.0]), backend=""),
        ValueError,
        "Unknown backend: ",
    ),
    (
        "annealer-backend-before-schedule",
        lambda m: dv.Annealer(m, dv.AnnealSchedule(), backend="x"),
        ValueError,
        "Unknown backend: x",
    ),
    ("annealer-cuda", lambda m: dv.Annealer(m, dv.AnnealSchedule(), backend="cuda"), RuntimeError, CUDA_MSG),
    ("annealer-run-0", lambda m: dv.Annealer(m, SCHED([1.0])).run(0), ValueError, SWEEPS_MSG),
    (
        "annealer-run-0-with-observer",
        lambda m: dv.Annealer(m, SCHED([1.0])).run(0, dv.MetricsObserver()),
        ValueError,
        SWEEPS_MSG,
    ),
    (
        "replica-empty-schedule-before-replicas",
        lambda m: dv.ReplicaAnnealer(m, dv.AnnealSchedule(), 0),
        ValueError,
        SCHEDULE_MSG,
    ),
    ("replica-zero-replicas", lambda m: dv.ReplicaAnnealer(m, SCHED([1.0]), 0), ValueError, "replicas must be > 0."),
    (
        "replica-backend-first",
        lambda m: dv.ReplicaAnnealer(m, dv.AnnealSchedule(), 0, backend="CUDA"),
        RuntimeError,
        CUDA_MSG,
    ),
    (
        "replica-unknown-backend",
        lambda m: dv.ReplicaAnnealer(m, SCHED([1.0]), 2, backend="opencl"),
        ValueError,
        "Unknown backend: opencl",
    ),
    ("replica-run-0", lambda m: dv.ReplicaAnnealer(m, SCHED([1.0]), 3).run(0), ValueError, SWEEPS_MSG),
    ("pt-no-betas", lambda m: dv.ParallelTemperingAnnealer(m, []), ValueError, PT_BETAS_MSG),
    ("pt-one-beta", lambda m: dv.ParallelTemperingAnnealer(m, [1.0]), ValueError, PT_BETAS_MSG),
    ("pt-backend-first", lambda m: dv.ParallelTemperingAnnealer(m, [1.0], backend="cuda"), RuntimeError, CUDA_MSG),
    (
        "pt-unknown-backend",
        lambda m: dv.ParallelTemperingAnnealer(m, [1.0, 2.0], backend="CPU "),
        ValueError,
        "Unknown backend: CPU ",
    ),
    (
        "pt-all-zero",
        lambda m: dv.ParallelTemperingAnnealer(m, [1.0, 2.0]).run(0, 0, 0),
        ValueError,
        "sweeps_per_step must be > 0.",
    ),
    (
        "pt-steps-before-interval",
        lambda m: dv.ParallelTemperingAnnealer(m, [1.0, 2.0]).run(1, 0, 0),
        ValueError,
        "steps must be > 0.",
    ),
    (
        "pt-interval",
        lambda m: dv.ParallelTemperingAnnealer(m, [1.0, 2.0]).run(1, 1, 0),
        ValueError,
        "swap_interval must be > 0.",
    ),
]


@pytest.mark.parametrize("call, exc_type, message", [v[1:] for v in VALIDATION], ids=[v[0] for v in VALIDATION])
def test_validation_messages_and_order(model, call, exc_type, message):
    raises_exactly(exc_type, message, lambda: call(model))


BAD_TYPES = [
    ("annealer-negative-sweeps", lambda m: dv.Annealer(m, SCHED([1.0])).run(-1)),
    ("annealer-float-sweeps", lambda m: dv.Annealer(m, SCHED([1.0])).run(1.0)),
    ("annealer-negative-seed", lambda m: dv.Annealer(m, SCHED([1.0])).set_seed(-1)),
    ("annealer-seed-too-large", lambda m: dv.Annealer(m, SCHED([1.0])).set_seed(2**64)),
    ("annealer-seed-keyword", lambda m: dv.Annealer(m, SCHED([1.0])).set_seed(seed=1)),
    ("annealer-bad-observer", lambda m: dv.Annealer(m, SCHED([1.0])).run(1, observer=3)),
    ("annealer-none-model", lambda m: dv.Annealer(None, SCHED([1.0]))),
    ("annealer-list-schedule", lambda m: dv.Annealer(m, [1.0])),
    ("replica-negative-replicas", lambda m: dv.ReplicaAnnealer(m, SCHED([1.0]), -2)),
    ("replica-run-without-sweeps", lambda m: dv.ReplicaAnnealer(m, SCHED([1.0]), 2).run()),
    ("pt-negative-steps", lambda m: dv.ParallelTemperingAnnealer(m, [1.0, 2.0]).run(1, -1)),
]


@pytest.mark.parametrize("call", [b[1] for b in BAD_TYPES], ids=[b[0] for b in BAD_TYPES])
def test_argument_type_errors(model, call):
    with pytest.raises(TypeError):
        call(model)


def test_accepted_argument_edges(model):
    a = dv.Annealer(model, SCHED([1.0]), backend="CPU")
    a.set_seed(2**64 - 1)
    a.set_seed(0)
    assert len(a.run(sweeps_per_beta=1, observer=None).energy_trace) == 1
    # Descending and repeated ladders are allowed.
    r = dv.ParallelTemperingAnnealer(model, [3.0, 1.0, 1.0], backend="CPU").run(sweeps_per_step=1, steps=2)
    assert len(r.final_states) == 3


FAILED_RUNS = [
    ("annealer", lambda m: dv.Annealer(m, SCHED([0.5, 1.0])), [lambda a: a.run(0)], lambda a: a.run(2)),
    ("replica", lambda m: dv.ReplicaAnnealer(m, SCHED([0.5, 1.0]), 3), [lambda a: a.run(0)], lambda a: a.run(2)),
    (
        "pt",
        lambda m: dv.ParallelTemperingAnnealer(m, [0.5, 1.0, 2.0]),
        [lambda a: a.run(0, 2, 1), lambda a: a.run(1, 0, 1), lambda a: a.run(1, 2, 0)],
        lambda a: a.run(2, 3, 1),
    ),
]


def snapshot(result):
    out = {}
    for name in dir(result):
        if name.startswith("_"):
            continue
        value = getattr(result, name)
        if isinstance(value, dv.State):
            value = value.spins
        elif name == "replicas":
            value = [(x.best_state.spins, x.best_energy, x.energy_trace, x.magnetization_trace) for x in value]
        elif name == "final_states":
            value = [x.spins for x in value]
        out[name] = value
    return out


@pytest.mark.parametrize("build, failing, good", [f[1:] for f in FAILED_RUNS], ids=[f[0] for f in FAILED_RUNS])
def test_failed_run_leaves_generator_untouched(model, build, failing, good):
    a = build(model)
    a.set_seed(99)
    for call in failing:
        with pytest.raises(ValueError):
            call(a)
    after_failures = snapshot(good(a))
    b = build(model)
    b.set_seed(99)
    assert snapshot(good(b)) == after_failures


def test_deleted_model_stays_alive_through_annealers():
    p = make_problem("sparse", 5, seed=8)
    annealers = [
        (dv.Annealer(p.model, SCHED([1.0])), lambda a: a.run(1), "best_state", "best_energy"),
        (dv.ReplicaAnnealer(p.model, SCHED([1.0]), 2), lambda a: a.run(1), "global_best_state", "global_best_energy"),
        (dv.ParallelTemperingAnnealer(p.model, [0.5, 1.0]), lambda a: a.run(1, 1), "best_state", "best_energy"),
    ]
    twin = make_problem("sparse", 5, seed=8)
    del p
    gc.collect()
    for a, run, state, energy in annealers:
        r = run(a)
        assert getattr(r, energy) == pytest.approx(twin.energy(getattr(r, state).spins), abs=1e-9)


# ---------------------------------------------------------------------------
# Degenerate models


ONE_SPIN_MODELS = [
    ("dense", lambda c: dv.DenseIsing(np.array([1.0]), np.zeros((1, 1)), c)),
    ("sparse", lambda c: dv.SparseIsing(np.array([1.0]), [], 1, c)),
]
ONE_SPIN_SCHEDULES = [[0.0], [1.0, 0.5], [1e300, 1e300, 1e300], list(np.linspace(0.1, 5.0, 7))]


@pytest.mark.parametrize("make", [m[1] for m in ONE_SPIN_MODELS], ids=[m[0] for m in ONE_SPIN_MODELS])
@pytest.mark.parametrize("betas", ONE_SPIN_SCHEDULES)
@pytest.mark.parametrize("sweeps", [1, 3])
def test_one_spin_model_always_finds_its_minimum(make, betas, sweeps):
    c = 2.5
    m = make(c)
    frozen = min(betas) >= 1e300  # from -1 the flip costs +2 and is then never accepted
    for seed in range(4):
        a = dv.Annealer(m, SCHED(betas))
        a.set_seed(seed)
        r = a.run(sweeps)
        assert (r.best_state.spins, r.best_energy) == ([-1], c - 1)
        assert len(r.energy_trace) == len(betas)
        if frozen:
            assert r.energy_trace == [c - 1] * len(betas)

        ra = dv.ReplicaAnnealer(m, SCHED(betas), 5)
        ra.set_seed(seed)
        rr = ra.run(sweeps)
        assert (rr.global_best_state.spins, rr.global_best_energy) == ([-1], c - 1)
        for rep in rr.replicas:
            assert (rep.best_state.spins, rep.best_energy) == ([-1], c - 1)
            if frozen:
                assert rep.energy_trace == [c - 1] * len(betas)
                assert rep.magnetization_trace == [-1.0] * len(betas)

        if len(betas) >= 2:
            pa = dv.ParallelTemperingAnnealer(m, betas)
            pa.set_seed(seed)
            pr = pa.run(sweeps, 3)
            assert (pr.best_state.spins, pr.best_energy) == ([-1], c - 1)
            if frozen:
                assert [s.spins for s in pr.final_states] == [[-1]] * len(betas)
                assert pr.final_energies == [c - 1] * len(betas)


def test_beta_zero_flips_every_spin_every_sweep(model):
    a = dv.Annealer(model, SCHED([0.0, 0.0, 0.0]))
    a.set_seed(4)
    obs = dv.StateTraceObserver()
    r = a.run(3, obs)
    states = obs.state_trace
    assert len(states) == 9
    for prev, cur in zip(states, states[1:]):
        assert cur == [-x for x in prev]
    for s, e in zip(states, obs.energy_trace):
        assert e == pytest.approx(model.energy(s), abs=1e-9)
    assert r.energy_trace == obs.energy_trace[2::3]


def test_beta_zero_replicas_alternate_magnetisation(model):
    a = dv.ReplicaAnnealer(model, SCHED([0.0] * 5), 4)
    a.set_seed(5)
    r = a.run(1)
    for rep in r.replicas:
        m = rep.magnetization_trace
        assert m[1:] == [-x for x in m[:-1]]
        # Each state alternates with its negation, so the energies repeat with period 2.
        assert rep.energy_trace[2:] == pytest.approx(rep.energy_trace[:-2], abs=1e-9)


def test_beta_zero_rungs_negate_between_sweeps(model):
    # Reseeding repeats the start and the first sweep; the second sweep negates every spin.
    pa = dv.ParallelTemperingAnnealer(model, [0.0, 0.0, 0.0])
    pa.set_seed(6)
    once = pa.run(1, 1, 5)
    pa.set_seed(6)
    twice = pa.run(2, 1, 5)
    assert [s.spins for s in twice.final_states] == [[-x for x in s.spins] for s in once.final_states]


def test_models_with_undefined_energies_are_refused():
    # A NaN field would make every energy change undefined: the model is
    # refused when built, so no annealer ever reports NaN energies. (The
    # acceptance rule for an undefined change is checked in the core tests.)
    with pytest.raises(ValueError, match="DenseIsing h must be finite."):
        dv.DenseIsing(np.full(7, math.nan), np.zeros((7, 7)))


def test_huge_beta_is_greedy_descent():
    p = make_problem("sparse", 10, seed=21)
    a = dv.Annealer(p.model, SCHED([1e300] * 3))
    a.set_seed(8)
    obs = dv.StateTraceObserver()
    r = a.run(4, obs)
    e = obs.energy_trace
    assert all(x >= y for x, y in zip(e, e[1:]))
    assert r.best_energy == r.energy_trace[-1]
    assert all(p.model.delta_energy(r.best_state.spins, i) >= 0 for i in range(10))

    ra = dv.ReplicaAnnealer(p.model, SCHED([1e300] * 4), 6)
    ra.set_seed(8)
    rr = ra.run(3)
    for rep in rr.replicas:
        assert all(x >= y for x, y in zip(rep.energy_trace, rep.energy_trace[1:]))
        assert rep.best_energy == rep.energy_trace[-1]
        assert all(p.model.delta_energy(rep.best_state.spins, i) >= 0 for i in range(10))

    pa = dv.ParallelTemperingAnnealer(p.model, [1e300, 1e300])
    pa.set_seed(8)
    pr = pa.run(4, 3, 10)
    assert pr.best_energy == min(pr.final_energies)
    for s in pr.final_states:
        assert all(p.model.delta_energy(s.spins, i) >= 0 for i in range(10))


# ---------------------------------------------------------------------------
# Observers


def seeded_run(model, betas, sweeps, observer=None, seed=31):
    a = dv.Annealer(model, SCHED(betas))
    a.set_seed(seed)
    return a.run(sweeps, observer)


def test_observers_do_not_change_the_run(model):
    betas = [0.2, 0.9, 1.7]
    plain = seeded_run(model, betas, 4)
    metrics = dv.MetricsObserver()
    with_metrics = seeded_run(model, betas, 4, metrics)
    trace = dv.StateTraceObserver()
    with_trace = seeded_run(model, betas, 4, trace)
    for r in (with_metrics, with_trace):
        assert (r.best_state.spins, r.best_energy, r.energy_trace) == (
            plain.best_state.spins,
            plain.best_energy,
            plain.energy_trace,
        )

    assert metrics.energy_trace == plain.energy_trace
    assert metrics.energy_trace[-1] == plain.energy_trace[-1]
    last_sweep_states = trace.state_trace[3::4]
    assert metrics.magnetization_trace == [mean(s) for s in last_sweep_states]
    assert trace.energy_trace[3::4] == plain.energy_trace
    assert all(-1.0 <= x <= 1.0 for x in metrics.magnetization_trace)


@pytest.mark.parametrize(
    "stride, sweeps_kept",
    [(1, [0, 1, 2, 3]), (0, [0, 1, 2, 3]), (3, [0, 3]), (2, [0, 2]), (4, [0]), (9, [0])],
)
def test_state_trace_stride(model, stride, sweeps_kept):
    betas = [0.3, 1.1, 2.0]
    obs = dv.StateTraceObserver()
    assert obs.stride == 1
    obs.stride = stride
    assert obs.stride == stride
    seeded_run(model, betas, 4, obs)
    k = len(sweeps_kept)
    assert obs.step_trace == [s for s in range(3) for _ in range(k)]
    assert obs.sweep_trace == sweeps_kept * 3
    assert obs.beta_trace == [b for b in betas for _ in range(k)]
    lengths = {len(obs.energy_trace), len(obs.state_trace), len(obs.step_trace), len(obs.beta_trace)}
    assert lengths == {3 * k}
    for s, e in zip(obs.state_trace, obs.energy_trace):
        assert len(s) == model.size() and set(s) <= {-1, 1}
        assert e == pytest.approx(model.energy(s), abs=1e-9)
    # Thinning selects sweeps; the kept entries are those of an unthinned run.
    full = dv.StateTraceObserver()
    seeded_run(model, betas, 4, full)
    keep = [i for i, t in enumerate(full.sweep_trace) if t in sweeps_kept]
    assert obs.state_trace == [full.state_trace[i] for i in keep]
    assert obs.energy_trace == [full.energy_trace[i] for i in keep]


def test_observer_traces_accumulate_and_clear(model):
    a = dv.Annealer(model, SCHED([0.5, 1.0, 1.5]))
    metrics, trace = dv.MetricsObserver(), dv.StateTraceObserver()
    trace.stride = 2
    a.set_seed(12)
    r1 = a.run(3, metrics)
    r2 = a.run(3, metrics)
    assert metrics.energy_trace == r1.energy_trace + r2.energy_trace
    assert len(metrics.magnetization_trace) == 6

    a.set_seed(12)
    a.run(3, trace)
    first = (trace.step_trace, trace.sweep_trace, trace.state_trace)
    a.run(3, trace)
    assert trace.step_trace == first[0] * 2
    assert trace.sweep_trace == first[1] * 2
    assert trace.state_trace[: len(first[2])] == first[2]
    assert trace.energy_trace[-1] == r2.energy_trace[-1]

    metrics.clear()
    trace.clear()
    assert (metrics.energy_trace, metrics.magnetization_trace) == ([], [])
    assert (trace.step_trace, trace.sweep_trace, trace.beta_trace, trace.energy_trace, trace.state_trace) == (
        [],
        [],
        [],
        [],
        [],
    )
    assert trace.stride == 2


def test_observer_lists_are_copies(model):
    metrics, trace = dv.MetricsObserver(), dv.StateTraceObserver()
    seeded_run(model, [1.0], 2, metrics)
    seeded_run(model, [1.0], 2, trace)
    metrics.energy_trace.append(1.0)
    trace.state_trace[0][0] = 5
    trace.sweep_trace.clear()
    assert len(metrics.energy_trace) == 1
    assert set(trace.state_trace[0]) <= {-1, 1}
    assert trace.sweep_trace == [0, 1]


def test_metrics_of_all_up_state():
    n = 5
    m = dv.DenseIsing(-np.ones(n), np.zeros((n, n)))
    metrics = dv.MetricsObserver()
    seeded_run(m, [1e300, 1e300], 1, metrics)
    assert metrics.magnetization_trace == [1.0, 1.0]
    assert metrics.energy_trace == [-5.0, -5.0]


def test_stride_rejects_negative():
    obs = dv.StateTraceObserver()
    with pytest.raises(TypeError):
        obs.stride = -1
    assert obs.stride == 1


# ---------------------------------------------------------------------------
# ReplicaAnnealer


def test_single_replica_is_its_own_average(model):
    a = dv.ReplicaAnnealer(model, SCHED([0.2, 0.8, 1.6, 3.0]), 1)
    a.set_seed(14)
    r = a.run(3)
    (rep,) = r.replicas
    assert (r.global_best_state.spins, r.global_best_energy) == (rep.best_state.spins, rep.best_energy)
    assert r.average_energy_trace == rep.energy_trace
    assert r.average_magnetization_trace == rep.magnetization_trace


def test_replica_averages_and_global_best(problem):
    n = problem.n
    a = dv.ReplicaAnnealer(problem.model, SCHED([0.3, 0.7, 1.2, 2.0, 3.0]), 9)
    a.set_seed(15)
    r = a.run(2)
    reps = r.replicas
    assert len(reps) == 9
    for k in range(5):
        assert r.average_energy_trace[k] == seq_mean([x.energy_trace[k] for x in reps])
        assert r.average_magnetization_trace[k] == seq_mean([x.magnetization_trace[k] for x in reps])
    for rep in reps:
        # A signed mean of n spins.
        for m in rep.magnetization_trace:
            assert -1.0 <= m <= 1.0 and (m * n) == pytest.approx(round(m * n), abs=1e-12)
        assert rep.best_energy <= min(rep.energy_trace)
    assert r.global_best_energy == min(x.best_energy for x in reps)
    assert problem.energy(r.global_best_state.spins) == pytest.approx(r.global_best_energy, abs=1e-9)
    # Replicas are independent chains with their own generators.
    assert len({tuple(x.energy_trace) for x in reps}) > 1


def test_global_best_tie_keeps_lowest_replica_of_start():
    # Every configuration has the same energy, so the first replica's start is never beaten.
    n = 10
    m = dv.DenseIsing(np.zeros(n), np.zeros((n, n)), 1.25)
    a = dv.ReplicaAnnealer(m, SCHED([0.5, 2.0]), 7)
    a.set_seed(16)
    r = a.run(3)
    reps = r.replicas
    assert r.global_best_energy == 1.25
    assert all(x.best_energy == 1.25 for x in reps)
    assert any(x.best_state.spins != reps[0].best_state.spins for x in reps[1:])
    assert r.global_best_state.spins == reps[0].best_state.spins


def test_global_best_tie_keeps_lowest_replica_of_step():
    # A ferromagnet has two ground states; greedy sweeps bring every replica to one of them
    # within the first beta, so the lowest index wins the tie.
    n = 9
    J = -(np.ones((n, n)) - np.eye(n))
    m = dv.DenseIsing(np.zeros(n), J)
    ground = -n * (n - 1) / 2
    a = dv.ReplicaAnnealer(m, SCHED([1e300, 1e300]), 7)
    a.set_seed(17)
    r = a.run(3)
    reps = r.replicas
    assert all(x.energy_trace[0] == ground for x in reps)
    assert all(x.best_energy == ground for x in reps)
    finals = {tuple(x.best_state.spins) for x in reps}
    assert finals == {(1,) * n, (-1,) * n}
    assert r.global_best_energy == ground
    assert r.global_best_state.spins == reps[0].best_state.spins


def test_result_views_keep_the_result_alive(model):
    a = dv.ReplicaAnnealer(model, SCHED([0.5, 1.5]), 4)
    a.set_seed(18)
    r = a.run(2)
    expected = [(x.best_state.spins, x.best_energy, x.energy_trace, x.magnetization_trace) for x in r.replicas]
    assert r.replicas is not r.replicas
    reps = r.replicas
    state = r.replicas[2].best_state
    gbest = r.global_best_state
    gspins = gbest.spins
    del r
    gc.collect()
    assert [(x.best_state.spins, x.best_energy, x.energy_trace, x.magnetization_trace) for x in reps] == expected
    assert state.spins == expected[2][0]
    assert gbest.spins == gspins
    del reps
    gc.collect()
    assert state.spins == expected[2][0]

    pa = dv.ParallelTemperingAnnealer(model, [0.5, 1.0, 2.0])
    pa.set_seed(18)
    pr = pa.run(1, 2)
    finals = [s.spins for s in pr.final_states]
    states = pr.final_states
    best = pr.best_state
    best_spins = best.spins
    del pr
    gc.collect()
    assert [s.spins for s in states] == finals
    assert best.spins == best_spins


# ---------------------------------------------------------------------------
# ParallelTemperingAnnealer


def test_swap_only_on_multiples_of_interval(problem):
    betas = [0.2, 0.5, 1.0, 2.0]
    pa = dv.ParallelTemperingAnnealer(problem.model, betas)
    for seed in range(5):
        pa.set_seed(seed)
        t = pa.run(1, 3, 2).swap_acceptance_trace
        assert t[0] == 0 and t[2] == 0
        assert 0 <= t[1] <= 1 and (t[1] * 3) == pytest.approx(round(t[1] * 3), abs=1e-12)
    pa.set_seed(0)
    assert pa.run(2, 5, 6).swap_acceptance_trace == [0.0] * 5
    pa.set_seed(0)
    t = pa.run(1, 7, 3).swap_acceptance_trace
    assert [t[i] for i in (0, 1, 3, 4, 6)] == [0.0] * 5


def test_two_rung_ladder_accepts_zero_or_one(problem):
    pa = dv.ParallelTemperingAnnealer(problem.model, [0.3, 2.5])
    pa.set_seed(20)
    t = pa.run(1, 40).swap_acceptance_trace
    assert set(t) <= {0.0, 1.0}
    assert set(t) == {0.0, 1.0}


@pytest.mark.parametrize("betas", [[0.7, 0.7], [1.3, 1.3, 1.3, 1.3]])
def test_equal_betas_always_exchange(problem, betas):
    pa = dv.ParallelTemperingAnnealer(problem.model, betas)
    pa.set_seed(21)
    assert pa.run(1, 6).swap_acceptance_trace == [1.0] * 6


def test_equal_energies_always_exchange():
    n = 4
    m = dv.DenseIsing(np.zeros(n), np.zeros((n, n)), -3.0)
    pa = dv.ParallelTemperingAnnealer(m, [0.1, 1.0, 5.0])
    pa.set_seed(22)
    r = pa.run(1, 4)
    assert r.swap_acceptance_trace == [1.0] * 4
    assert r.best_energy == -3.0


def pre_and_post_exchange(model, betas, seed, sweeps=2):
    # With one step the stream up to the exchange phase is the same whether or not it happens.
    pa = dv.ParallelTemperingAnnealer(model, betas)
    pa.set_seed(seed)
    before = pa.run(sweeps, 1, 2)
    pa.set_seed(seed)
    after = pa.run(sweeps, 1, 1)
    return before, after


def test_exchange_cascades_upwards(problem):
    before, after = pre_and_post_exchange(problem.model, [0.9, 0.9, 0.9], seed=23)
    assert before.swap_acceptance_trace == [0.0]
    assert after.swap_acceptance_trace == [1.0]
    c = [s.spins for s in before.final_states]
    e = before.final_energies
    # (0,1) swap then (1,2) swap with the already exchanged configuration.
    assert [s.spins for s in after.final_states] == [c[1], c[2], c[0]]
    assert after.final_energies == [e[1], e[2], e[0]]
    assert after.best_energy == before.best_energy == min(e)


def test_exchange_follows_the_acceptance_rule(problem):
    betas = [0.1, 3.0]
    outcomes = set()
    for seed in range(30):
        before, after = pre_and_post_exchange(problem.model, betas, seed, sweeps=1)
        c = [s.spins for s in before.final_states]
        e0, e1 = before.final_energies
        delta = (betas[0] - betas[1]) * (e1 - e0)
        accepted = after.swap_acceptance_trace == [1.0]
        if delta <= 0:
            assert accepted, seed
        if accepted:
            assert [s.spins for s in after.final_states] == [c[1], c[0]]
            assert after.final_energies == [e1, e0]
        else:
            assert after.swap_acceptance_trace == [0.0]
            assert [s.spins for s in after.final_states] == c
        outcomes.add((delta <= 0, accepted))
    # The seeds cover forced exchanges and both outcomes of a drawn one.
    assert outcomes == {(True, True), (False, True), (False, False)}


def test_pt_best_is_taken_after_each_rung(problem):
    pa = dv.ParallelTemperingAnnealer(problem.model, [0.2, 0.6, 1.5])
    for seed in range(4):
        pa.set_seed(seed)
        r = pa.run(3, 1)
        # One step: the best is the lowest rung energy after its sweeps, whatever the exchanges did.
        assert r.best_energy == min(r.final_energies)
        k = r.final_energies.index(r.best_energy)
        assert r.best_state.spins == r.final_states[k].spins


def test_pt_final_states_and_average_trace(problem):
    betas = [0.1, 0.4, 0.9, 1.8, 3.0]
    pa = dv.ParallelTemperingAnnealer(problem.model, betas)
    pa.set_seed(24)
    r = pa.run(2, 8, 1)
    assert len(r.final_states) == len(r.final_energies) == 5
    for s, e in zip(r.final_states, r.final_energies):
        assert e == pytest.approx(problem.energy(s.spins), abs=1e-9)
        assert e == pytest.approx(problem.model.energy(s.spins), abs=1e-9)
    assert r.average_energy_trace[-1] == seq_mean(r.final_energies)
    assert r.best_energy <= min(r.final_energies)
    assert math.isfinite(r.best_energy)


# ---------------------------------------------------------------------------
# Reference stream: the documented draws replayed in Python must give identical results.


class MT19937_64:
    """The standard 64-bit Mersenne Twister, for replaying the annealers' random stream."""

    N, M = 312, 156
    MASK = (1 << 64) - 1

    def __init__(self, seed):
        mt = [seed & self.MASK]
        for i in range(1, self.N):
            prev = mt[-1]
            mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & self.MASK)
        self.mt, self.index = mt, self.N

    def _twist(self):
        mt = self.mt
        for i in range(self.N):
            x = (mt[i] & 0xFFFFFFFF80000000) | (mt[(i + 1) % self.N] & 0x7FFFFFFF)
            xa = (x >> 1) ^ (0xB5026F5AA96619E9 if x & 1 else 0)
            mt[i] = mt[(i + self.M) % self.N] ^ xa
        self.index = 0

    def __call__(self):
        if self.index >= self.N:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y

    def spin(self):
        return 1 if self() >> 63 else -1

    def uniform(self):
        while True:
            u = float(self()) * 2.0**-64
            if u < 1.0:
                return u


def test_reference_generator_is_the_standard_one():
    g = MT19937_64(5489)
    for _ in range(9999):
        g()
    assert g() == 9981545732273789042


def metropolis_sweeps(model, s, energy, beta, sweeps, rng, on_accept=None):
    for _ in range(sweeps):
        for i in range(len(s)):
            d = model.delta_energy(s, i)
            if d <= 0 or math.exp(-beta * d) > rng.uniform():
                s[i] = -s[i]
                energy = d + energy
                if on_accept:
                    on_accept(s, energy)
    return energy


def reference_annealer(model, betas, sweeps, seed):
    rng = MT19937_64(seed)
    s = [rng.spin() for _ in range(model.size())]
    e = model.energy(s)
    best = [list(s), e]
    trace = []

    def keep(state, energy):
        if energy < best[1]:
            best[:] = [list(state), energy]

    for beta in betas:
        e = metropolis_sweeps(model, s, e, beta, sweeps, rng, keep)
        trace.append(e)
    return best[0], best[1], trace


def reference_replicas(model, betas, sweeps, replicas, seed):
    rng = MT19937_64(seed)
    n = model.size()
    states = [[rng.spin() for _ in range(n)] for _ in range(replicas)]
    energies = [model.energy(s) for s in states]
    engines = [MT19937_64(rng()) for _ in range(replicas)]
    bests = [[list(s), e] for s, e in zip(states, energies)]
    traces = [([], []) for _ in range(replicas)]
    glob = [None, math.inf]
    for s, e in zip(states, energies):
        if e < glob[1]:
            glob = [list(s), e]
    avg_e, avg_m = [], []
    for beta in betas:
        for r in range(replicas):

            def keep(state, energy, best=bests[r]):
                if energy < best[1]:
                    best[:] = [list(state), energy]

            energies[r] = metropolis_sweeps(model, states[r], energies[r], beta, sweeps, engines[r], keep)
        for best in bests:
            if best[1] < glob[1]:
                glob = list(best)
        se = sm = 0.0
        for r in range(replicas):
            m = sum(states[r]) / n
            traces[r][0].append(energies[r])
            traces[r][1].append(m)
            se += energies[r]
            sm += m
        avg_e.append(se / replicas)
        avg_m.append(sm / replicas)
    reps = [(b[0], b[1], t[0], t[1]) for b, t in zip(bests, traces)]
    return reps, glob[0], glob[1], avg_e, avg_m


def reference_pt(model, betas, sweeps, steps, interval, seed):
    rng = MT19937_64(seed)
    n, B = model.size(), len(betas)
    states = [[rng.spin() for _ in range(n)] for _ in range(B)]
    energies = [model.energy(s) for s in states]
    best = [None, math.inf]
    avg, acc_trace = [], []
    for j in range(1, steps + 1):
        for k in range(B):
            energies[k] = metropolis_sweeps(model, states[k], energies[k], betas[k], sweeps, rng)
            if energies[k] < best[1]:
                best = [list(states[k]), energies[k]]
        accepted = attempts = 0
        if j % interval == 0:
            for upper in range(1, B):
                delta = (betas[upper - 1] - betas[upper]) * (energies[upper] - energies[upper - 1])
                attempts += 1
                if delta <= 0 or math.exp(-delta) > rng.uniform():
                    accepted += 1
                    states[upper - 1], states[upper] = states[upper], states[upper - 1]
                    energies[upper - 1], energies[upper] = energies[upper], energies[upper - 1]
        total = 0.0
        for e in energies:
            total += e
        avg.append(total / B)
        acc_trace.append(accepted / attempts if attempts else 0.0)
    return states, energies, best[0], best[1], avg, acc_trace


REFERENCE_BETAS = [0.0, 0.3, 0.8, 1.5, 1e300]


@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_annealer_replays_the_documented_stream(any_problem, seed):
    a = dv.Annealer(any_problem.model, SCHED(REFERENCE_BETAS))
    a.set_seed(seed)
    r = a.run(3)
    assert (r.best_state.spins, r.best_energy, r.energy_trace) == reference_annealer(
        any_problem.model, REFERENCE_BETAS, 3, seed
    )


def replica_run_as_reference(model, replicas, seed):
    """A seeded ReplicaAnnealer run (two sweeps per beta) in the shape of reference_replicas."""
    a = dv.ReplicaAnnealer(model, SCHED(REFERENCE_BETAS), replicas)
    a.set_seed(seed)
    r = a.run(2)
    return (
        [(x.best_state.spins, x.best_energy, x.energy_trace, x.magnetization_trace) for x in r.replicas],
        r.global_best_state.spins,
        r.global_best_energy,
        r.average_energy_trace,
        r.average_magnetization_trace,
    )


@pytest.mark.parametrize("seed", [1, 2**40 + 3])
def test_replica_annealer_replays_the_documented_stream(any_problem, seed):
    got = replica_run_as_reference(any_problem.model, 5, seed)
    assert got == reference_replicas(any_problem.model, REFERENCE_BETAS, 2, 5, seed)


def test_replicas_taking_turns_replay_the_documented_stream(any_problem):
    # Replicas outside lockstep groups take turns through stretches of some
    # 2^16 proposals, each moving its generator, fields and best out and back
    # in between: at 1024 sweeps per beta of 8 spins a stretch is 8 betas, so
    # these 12 betas take two turns each. Five replicas: dense models also
    # form a group of four beside the one left alone.
    betas = [0.0, 0.2, 0.4, 0.7, 1.0, 1.3, 0.5, 1.8, 2.5, 3.0, 1e300, 4.0]
    a = dv.ReplicaAnnealer(any_problem.model, SCHED(betas), 5)
    a.set_seed(17)
    r = a.run(1024)
    got = (
        [(x.best_state.spins, x.best_energy, x.energy_trace, x.magnetization_trace) for x in r.replicas],
        r.global_best_state.spins,
        r.global_best_energy,
        r.average_energy_trace,
        r.average_magnetization_trace,
    )
    assert got == reference_replicas(any_problem.model, betas, 1024, 5, 17)
    assert [x.final_energy for x in r.replicas] == [x.energy_trace[-1] for x in r.replicas]


def test_long_list_replicas_replay_the_documented_stream():
    # A sparse Gaussian model whose lists are long enough (mean degree about
    # 38) for replica groups to sum them in lockstep, several spins in a row
    # where no two of them are coupled; 37 replicas give each of two threads a
    # group of 16 and smaller ones.
    rng = np.random.default_rng(21)
    n = 48
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n) if rng.random() < 0.8]
    model = dv.SparseIsing(rng.normal(size=n), [dv.SparseEdge(i, j, float(rng.normal())) for i, j in pairs], n)
    assert sum(j == i + 1 for i, j in pairs) < n - 5  # room for runs of uncoupled spins
    assert replica_run_as_reference(model, 37, 11) == reference_replicas(model, REFERENCE_BETAS, 2, 37, 11)


@pytest.mark.parametrize("n, edge_count", [(300, 450), (500, 4000)])
def test_runs_of_uncoupled_spins_replay_the_documented_stream(n, edge_count):
    # Sparse Gaussian graphs of mean degree 3 and 16: most stretches of eight
    # consecutive spins share no coupling, and such runs are decided together
    # where the processor allows (short lists in slots; long ones walked two
    # flips of a run side by side). A few zero and -0.0 terms, and spins with
    # more neighbours than a short list holds.
    rng = np.random.default_rng(8)
    pairs = rng.integers(0, n, size=(edge_count, 2))
    edges = [dv.SparseEdge(int(i), int(j), float(rng.normal())) for i, j in pairs if i != j]
    edges += [dv.SparseEdge(7, 8, 0.0), dv.SparseEdge(40, 41, -0.0)]
    edges += [dv.SparseEdge(100, int(j), float(rng.normal())) for j in range(150, 162)]
    h = [float(x) for x in 0.5 * rng.normal(size=n)]
    h[3], h[40] = -0.0, 0.0
    model = dv.SparseIsing(h, edges, n)
    a = dv.Annealer(model, SCHED(REFERENCE_BETAS))
    a.set_seed(12)
    r = a.run(3)
    assert (r.best_state.spins, r.best_energy, r.energy_trace) == reference_annealer(model, REFERENCE_BETAS, 3, 12)
    assert replica_run_as_reference(model, 3, 13) == reference_replicas(model, REFERENCE_BETAS, 2, 3, 13)


def test_lattice_rows_replay_the_documented_stream():
    # A periodic +-1 lattice whose rows are long enough for sweeps to go a row
    # at a time, with linear terms and a few couplings of 2.
    rng = np.random.default_rng(5)
    L = 36
    edges = []
    for i in range(L * L):
        for j in ((i // L) * L + (i + 1) % L, (i + L) % (L * L)):
            edges.append(dv.SparseEdge(i, j, float(rng.choice([-2, -1, 1, 1, 2]))))
    model = dv.SparseIsing([float(x) for x in rng.integers(-1, 2, size=L * L)], edges, L * L)
    a = dv.Annealer(model, SCHED(REFERENCE_BETAS))
    a.set_seed(3)
    r = a.run(3)
    assert (r.best_state.spins, r.best_energy, r.energy_trace) == reference_annealer(model, REFERENCE_BETAS, 3, 3)
    assert replica_run_as_reference(model, 3, 4) == reference_replicas(model, REFERENCE_BETAS, 2, 3, 4)


@pytest.mark.parametrize("seed, interval", [(2, 1), (3, 2), (4, 9)])
def test_parallel_tempering_replays_the_documented_stream(any_problem, seed, interval):
    betas = [0.1, 0.5, 0.5, 1.4, 3.0]
    pa = dv.ParallelTemperingAnnealer(any_problem.model, betas)
    pa.set_seed(seed)
    r = pa.run(2, 5, interval)
    got = (
        [s.spins for s in r.final_states],
        r.final_energies,
        r.best_state.spins,
        r.best_energy,
        r.average_energy_trace,
        r.swap_acceptance_trace,
    )
    assert got == reference_pt(any_problem.model, betas, 2, 5, interval, seed)
