"""Catalyst annealers: names, validation, result shapes, when strengths stay 0,
agreement with the plain quantum annealers, and the direction of learning."""

import gc
import math

import numpy as np
import pytest

import _dravena as dv
from conftest import make_problem

KINDS = ["none", "linear", "staggered", "product", "mean_field"]
BETAS = [0.5, 1.0, 1.5, 2.0, 3.0]
GAMMAS = [2.0, 1.2, 0.6, 0.3, 0.1]


def raises_exactly(exc_type, message, fn):
    with pytest.raises(exc_type) as info:
        fn()
    assert str(info.value) == message


def schedule(betas=BETAS, gammas=GAMMAS):
    s = dv.SQASchedule()  # from_vectors would refuse unequal lengths itself
    s.betas, s.gammas = list(betas), list(gammas)
    return s


def single(model, kind="linear", slices=3, replicas=3, betas=BETAS, gammas=GAMMAS):
    return dv.SQACatalystAnnealer(model, schedule(betas, gammas), slices, replicas, catalyst_type=kind)


def ladder(model, kind="linear", slices=3, betas=BETAS, gammas=GAMMAS):
    return dv.SQAPTCatalystAnnealer(model, list(betas), list(gammas), slices, catalyst_type=kind)


@pytest.fixture
def model():
    return make_problem("dense", 7, seed=5).model


def single_key(r):
    return (list(r.best_state.spins), r.best_energy, r.energy_trace, r.catalyst)


def ladder_key(r):
    return (
        [list(s.spins) for s in r.final_states],
        r.final_energies,
        list(r.best_state.spins),
        r.best_energy,
        r.average_energy_trace,
        r.swap_acceptance_trace,
        r.catalyst,
    )


# ---------------------------------------------------------------------------
# Names and validation


def test_catalyst_types_name_the_kinds_in_order():
    assert dv.CATALYST_TYPES == ("none", "linear", "staggered", "product", "mean_field")
    assert isinstance(dv.CATALYST_TYPES, tuple)


ACCEPTED = [
    "none",
    "None",
    "linear",
    "Linear",
    "staggered",
    "Staggered",
    "product",
    "Product",
    "mean_field",
    "meanfield",
    "MeanField",
]
REFUSED = ["NONE", "LINEAR", "nOne", "Meanfield", "Mean_field", "MEAN_FIELD", "", " linear", "linear ", "prod"]


@pytest.mark.parametrize("build", [single, ladder], ids=["single", "ladder"])
@pytest.mark.parametrize("name", ACCEPTED)
def test_accepted_catalyst_names(model, build, name):
    build(model, name)


@pytest.mark.parametrize("build", [single, ladder], ids=["single", "ladder"])
@pytest.mark.parametrize("name", REFUSED)
def test_refused_catalyst_names_keep_the_name_in_the_message(model, build, name):
    raises_exactly(ValueError, "Unknown catalyst type: " + name, lambda: build(model, name))


def test_default_kind_is_linear_and_default_replicas_one(model):
    # The defaults learn: with a linear catalyst the inner strengths move.
    a = dv.SQACatalystAnnealer(model, schedule(), 3)
    a.set_seed(3)
    assert any(x != 0.0 for x in a.run(1, 1, opt_iterations=2, samples_per_step=2).catalyst)
    b = dv.SQAPTCatalystAnnealer(model, BETAS, GAMMAS, 3)
    b.set_seed(3)
    assert any(x != 0.0 for x in b.run(1, 1, 8).catalyst)


CUDA_MSG = "CUDA backend not enabled at build time."
SINGLE_SWEEPS_MSG = "At least one of sweeps_per_beta, worldline_sweeps, or cluster_sweeps must be > 0."
LADDER_SWEEPS_MSG = "At least one of sweeps_per_step/worldline_sweeps/cluster_sweeps must be > 0."
LADDER_PAIRS_MSG = "SQAPT catalyst requires >=2 beta/gamma pairs."

VALIDATION = [
    # The backend name is judged before the catalyst name, both before the annealer's own checks.
    (
        "single-backend-first",
        lambda m: dv.SQACatalystAnnealer(m, schedule(), 0, 0, backend="gpu", catalyst_type="x"),
        ValueError,
        "Unknown backend: gpu",
    ),
    (
        "single-cuda-first",
        lambda m: dv.SQACatalystAnnealer(m, schedule(), 2, backend="cuda", catalyst_type="x"),
        RuntimeError,
        CUDA_MSG,
    ),
    (
        "single-kind-before-schedule",
        lambda m: dv.SQACatalystAnnealer(m, dv.SQASchedule(), 0, catalyst_type="x"),
        ValueError,
        "Unknown catalyst type: x",
    ),
    (
        "single-no-betas",
        lambda m: dv.SQACatalystAnnealer(m, dv.SQASchedule(), 0),
        ValueError,
        "SQA catalyst schedule must contain betas.",
    ),
    (
        "single-length-mismatch",
        lambda m: dv.SQACatalystAnnealer(m, schedule([1.0, 2.0], [1.0]), 0),
        ValueError,
        "SQA catalyst schedule betas/gammas length mismatch.",
    ),
    (
        "single-no-slices",
        lambda m: dv.SQACatalystAnnealer(m, schedule(), 0, 0),
        ValueError,
        "trotter_slices must be > 0.",
    ),
    ("single-no-replicas", lambda m: dv.SQACatalystAnnealer(m, schedule(), 2, 0), ValueError, "replicas must be > 0."),
    (
        "single-no-sweeps",
        lambda m: single(m).run(0, 0, 0, opt_iterations=0, samples_per_step=0),
        ValueError,
        SINGLE_SWEEPS_MSG,
    ),
    (
        "single-no-iterations",
        lambda m: single(m).run(0, 0, 1, opt_iterations=0, samples_per_step=0),
        ValueError,
        "opt_iterations must be > 0.",
    ),
    (
        "single-no-samples",
        lambda m: single(m).run(0, 1, 0, samples_per_step=0),
        ValueError,
        "samples_per_step must be > 0.",
    ),
    (
        "ladder-backend-first",
        lambda m: dv.SQAPTCatalystAnnealer(m, [1.0], [1.0], 0, backend="x", catalyst_type="y"),
        ValueError,
        "Unknown backend: x",
    ),
    (
        "ladder-kind-before-ladder",
        lambda m: dv.SQAPTCatalystAnnealer(m, [1.0], [1.0], 0, catalyst_type="y"),
        ValueError,
        "Unknown catalyst type: y",
    ),
    ("ladder-one-pair", lambda m: dv.SQAPTCatalystAnnealer(m, [1.0], [1.0], 0), ValueError, LADDER_PAIRS_MSG),
    (
        "ladder-length-mismatch",
        lambda m: dv.SQAPTCatalystAnnealer(m, [1.0, 2.0], [1.0], 2),
        ValueError,
        LADDER_PAIRS_MSG,
    ),
    (
        "ladder-no-slices",
        lambda m: dv.SQAPTCatalystAnnealer(m, [1.0, 2.0], [1.0, 0.5], 0),
        ValueError,
        "trotter_slices must be > 0.",
    ),
    ("ladder-no-steps", lambda m: ladder(m).run(0, 0, 0, swap_interval=0), ValueError, "steps must be > 0."),
    (
        "ladder-no-swap-interval",
        lambda m: ladder(m).run(0, 0, 1, swap_interval=0),
        ValueError,
        "swap_interval must be > 0.",
    ),
    ("ladder-no-sweeps", lambda m: ladder(m).run(0, 0, 1), ValueError, LADDER_SWEEPS_MSG),
]


@pytest.mark.parametrize("case", VALIDATION, ids=[c[0] for c in VALIDATION])
def test_validation_messages_and_order(model, case):
    _, call, exc_type, message = case
    raises_exactly(exc_type, message, lambda: call(model))


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.run(1, 0, -1),
        lambda a: a.run(1.0, 0),
        lambda a: a.run(1, 0, learning_rate="fast"),
    ],
)
def test_argument_types_are_refused_before_running(model, call):
    with pytest.raises(TypeError):
        call(single(model))


RUNAWAY = (
    "A learned catalyst strength is not finite or exceeds 1e150 in magnitude: learning_rate is too large "
    "for this problem."
)


@pytest.mark.parametrize("build", ["single", "ladder"])
@pytest.mark.parametrize(
    "rate, message",
    [
        (float("nan"), "learning_rate must be finite."),
        (float("inf"), "learning_rate must be finite."),
        (-float("inf"), "learning_rate must be finite."),
        # Finite, but the strengths it learns would be about 1e300 (and then overflow).
        (1e300, RUNAWAY),
        (-1e300, RUNAWAY),
    ],
)
def test_learning_rates_that_would_return_nonsense_are_refused(model, build, rate, message):
    def make():
        return single(model) if build == "single" else ladder(model)

    def learn(a, rate):
        if build == "single":
            return a.run(1, 1, opt_iterations=3, samples_per_step=4, learning_rate=rate).catalyst
        return a.run(1, 1, 8, opt_interval=2, learning_rate=rate).catalyst

    a = make()
    a.set_seed(5)
    raises_exactly(ValueError, message, lambda: learn(a, rate))
    # The annealer stays usable, and a large but sound rate is not refused.
    fresh = make()
    a.set_seed(6)
    fresh.set_seed(6)
    learned = learn(a, 50.0)
    assert learned == learn(fresh, 50.0)
    assert all(math.isfinite(v) for v in learned) and any(v != 0.0 for v in learned)


def test_single_sweep_kind_is_enough(model):
    for counts in [(1, 0, 0), (0, 1, 0), (0, 0, 1)]:
        single(model).run(*counts, opt_iterations=1, samples_per_step=1)
        ladder(model).run(counts[0], counts[1], 2, cluster_sweeps=counts[2])


# ---------------------------------------------------------------------------
# Result shapes and bookkeeping


def test_single_result_shapes_and_best(model):
    a = single(model, replicas=2)
    a.set_seed(11)
    r = a.run(2, 1, 1, opt_iterations=5, samples_per_step=3)
    assert len(r.energy_trace) == 5
    assert len(r.catalyst) == len(BETAS)
    assert r.catalyst[0] == 0.0 and r.catalyst[-1] == 0.0
    assert r.best_energy == min(r.energy_trace)
    assert r.best_energy == model.energy(r.best_state.spins)
    assert len(r.best_state.spins) == 7


def test_ladder_result_shapes_and_best(model):
    b = ladder(model)
    b.set_seed(12)
    r = b.run(1, 1, 9, swap_interval=2, cluster_sweeps=1, opt_interval=3)
    R = len(BETAS)
    assert len(r.average_energy_trace) == 9 and len(r.swap_acceptance_trace) == 9
    assert len(r.final_states) == R and len(r.final_energies) == R and len(r.catalyst) == R
    assert r.catalyst[0] == 0.0 and r.catalyst[-1] == 0.0
    assert all(x == 0.0 for x in r.swap_acceptance_trace[0::2])  # odd steps have no exchange pass
    assert all(round(x * (R - 1)) == pytest.approx(x * (R - 1)) for x in r.swap_acceptance_trace)
    for state, energy in zip(r.final_states, r.final_energies):
        assert energy == model.energy(state.spins)
        assert r.best_energy <= energy
    assert r.best_energy == model.energy(r.best_state.spins)
    assert all(r.best_energy <= e for e in r.average_energy_trace)


def test_ladder_swap_interval_beyond_steps_never_exchanges(model):
    b = ladder(model)
    b.set_seed(1)
    assert ladder_key(b.run(1, 0, 4, swap_interval=5))[5] == [0.0] * 4


def test_results_outlive_their_annealer_and_model():
    p = make_problem("sparse", 6, seed=9)
    a, b = single(p.model), ladder(p.model)
    del p
    gc.collect()
    a.set_seed(4)
    b.set_seed(4)
    r, q = a.run(1, 1, opt_iterations=1, samples_per_step=1), b.run(1, 1, 2)
    state, views = r.best_state, q.final_states
    del a, b, r, q
    gc.collect()
    assert len(state.spins) == 6 and all(len(v.spins) == 6 for v in views)


def test_continuous_time_slices_raise_the_slice_count_for_one_run(model):
    # A run with continuous_time_slices = 5 on a 2-slice annealer is the run of a 5-slice annealer.
    def pair(slices, cts):
        a, b = single(model, slices=slices), ladder(model, slices=slices)
        a.set_seed(8)
        b.set_seed(8)
        return (
            single_key(a.run(1, 1, 1, opt_iterations=2, samples_per_step=2, continuous_time_slices=cts)),
            ladder_key(b.run(1, 1, 5, cluster_sweeps=1, opt_interval=2, continuous_time_slices=cts)),
        )

    assert pair(2, 5) == pair(5, 0)
    assert pair(5, 3) == pair(5, 0)  # below trotter_slices it changes nothing
    assert pair(2, 5) != pair(2, 0)


# ---------------------------------------------------------------------------
# When nothing is learned


@pytest.mark.parametrize("kind", KINDS)
def test_without_learning_every_kind_runs_like_no_catalyst(kind):
    # Strength 0 makes the catalyst term vanish from every move and every
    # exchange, so each kind repeats the plain run exactly.
    model = make_problem("sparse", 8, seed=21).model
    a, a0 = single(model, kind), single(model, "none")
    b, b0 = ladder(model, kind), ladder(model, "none")
    for ann in (a, a0, b, b0):
        ann.set_seed(99)
    run_a = dict(sweeps_per_beta=1, worldline_sweeps=1, cluster_sweeps=1, opt_iterations=2, samples_per_step=3)
    r = a.run(**run_a, learning_rate=0.0)
    assert r.catalyst == [0.0] * len(BETAS)
    assert single_key(r) == single_key(a0.run(**run_a))
    run_b = dict(sweeps_per_step=1, worldline_sweeps=1, steps=8, cluster_sweeps=1, opt_interval=2)
    q = b.run(**run_b, learning_rate=0.0)
    assert q.catalyst == [0.0] * len(BETAS)
    assert ladder_key(q) == ladder_key(b0.run(**run_b))
    # opt_interval = 0 switches learning off without an error.
    b.set_seed(99)
    b0.set_seed(99)
    assert ladder_key(b.run(**dict(run_b, opt_interval=0))) == ladder_key(b0.run(**run_b))


@pytest.mark.parametrize("points", [1, 2])
def test_short_schedules_never_learn(model, points):
    a = single(model, betas=BETAS[:points], gammas=GAMMAS[:points])
    a.set_seed(2)
    assert a.run(1, 1, 1, opt_iterations=3, samples_per_step=2, learning_rate=1.0).catalyst == [0.0] * points


def test_a_two_slot_ladder_never_learns(model):
    b = ladder(model, betas=[0.5, 2.0], gammas=[1.0, 0.2])
    b.set_seed(2)
    r = b.run(1, 1, 8, opt_interval=1, learning_rate=1.0)
    assert r.catalyst == [0.0, 0.0]
    assert set(r.swap_acceptance_trace) <= {0.0, 1.0}


def test_equal_slots_always_exchange(model):
    # Identical parameters give an exchange cost of exactly 0 while strengths are equal.
    b = ladder(model, "none", betas=[1.0] * 4, gammas=[0.5] * 4)
    b.set_seed(3)
    assert b.run(1, 1, 5).swap_acceptance_trace == [1.0] * 5


# ---------------------------------------------------------------------------
# Agreement with the plain quantum annealers


def test_ladder_without_catalyst_is_sqa_parallel_tempering():
    # Integer couplings, betas that are multiples of the slice count's inverse
    # power of two: the exchange action sums without rounding, so the catalyst
    # ladder and the plain ladder make the same decisions and end identically.
    model = make_problem("dense-int", 9, seed=4).model
    betas, gammas = [0.25, 0.5, 1.0, 2.0], [2.0, 1.0, 0.5, 0.25]
    plain = dv.SQAParallelTemperingAnnealer(model, betas, gammas, 4)
    for kind in ["none", "linear", "mean_field"]:
        cat = dv.SQAPTCatalystAnnealer(model, betas, gammas, 4, catalyst_type=kind)
        plain.set_seed(17)
        cat.set_seed(17)
        p = plain.run(2, 1, 12, swap_interval=1, cluster_sweeps=1)
        c = cat.run(2, 1, 12, swap_interval=1, cluster_sweeps=1, learning_rate=0.0)
        assert [list(s.spins) for s in c.final_states] == [list(s.spins) for s in p.final_states]
        assert c.final_energies == p.final_energies
        assert c.best_energy == p.best_energy and list(c.best_state.spins) == list(p.best_state.spins)
        assert c.average_energy_trace == p.average_energy_trace
        assert c.swap_acceptance_trace == p.swap_acceptance_trace
        assert 0.0 < sum(p.swap_acceptance_trace) < len(p.swap_acceptance_trace)


def test_single_without_catalyst_samples_what_sqa_samples():
    # One slice, one replica, one schedule point: each optimisation iteration
    # of the catalyst annealer is a fresh random start followed by two rounds of
    # (shuffle, slice sweep, cluster sweep, world-line sweep), and its entry in
    # energy_trace is the energy reached. SQAAnnealer over the point twice does
    # the same per run. Both energy distributions must agree.
    p = make_problem("sparse", 8, seed=30)
    beta, gamma, samples = 0.4, 1.0, 1500
    cat = dv.SQACatalystAnnealer(p.model, schedule([beta], [gamma]), 1, 1, catalyst_type="none")
    cat.set_seed(5)
    x = np.array(cat.run(1, 1, 1, opt_iterations=samples, samples_per_step=1).energy_trace)
    sqa = dv.SQAAnnealer(p.model, schedule([beta, beta], [gamma, gamma]), 1, 1)
    sqa.set_seed(6)
    y = np.array([sqa.run(1, 1, 1).energy_trace[-1] for _ in range(samples)])
    error = math.sqrt(x.var(ddof=1) / samples + y.var(ddof=1) / samples)
    assert abs(x.mean() - y.mean()) < 4.5 * error
    # The comparison can see a different temperature.
    sqa_hot = dv.SQAAnnealer(p.model, schedule([0.1, 0.1], [gamma, gamma]), 1, 1)
    sqa_hot.set_seed(6)
    z = np.array([sqa_hot.run(1, 1, 1).energy_trace[-1] for _ in range(samples)])
    assert abs(x.mean() - z.mean()) > 8 * math.sqrt(x.var(ddof=1) / samples + z.var(ddof=1) / samples)


# ---------------------------------------------------------------------------
# Learning


def field_problem(field):
    """Six spins in a uniform field with weak random couplings. The energy falls
    as the magnetisation moves against the field, so energy and catalyst value
    covary with the sign of the field: a LINEAR catalyst helps when its
    strength takes that sign (lambda * M then pushes M the way the field does)."""
    rng = np.random.default_rng(3)
    n = 6
    upper = np.triu(rng.normal(scale=0.1, size=(n, n)), 1)
    return dv.DenseIsing(np.full(n, field), upper + upper.T)


def staggered_problem(field):
    """Fields alternating in sign along the chain, which a STAGGERED catalyst follows."""
    n = 6
    return dv.DenseIsing(np.array([field * (1 if i % 2 == 0 else -1) for i in range(n)]), np.zeros((n, n)))


LEARNING = [
    ("linear", field_problem),
    ("staggered", staggered_problem),
]


@pytest.mark.parametrize("kind,build", LEARNING, ids=[k for k, _ in LEARNING])
@pytest.mark.parametrize("field", [0.5, -0.5])
def test_learned_strengths_follow_the_sampled_covariance(kind, build, field):
    model = build(field)
    a = dv.SQACatalystAnnealer(model, schedule(), 4, 4, catalyst_type=kind)
    a.set_seed(1)
    inner = a.run(1, 1, 1, opt_iterations=3, samples_per_step=8, learning_rate=0.05).catalyst[1:-1]
    assert all(np.sign(x) == np.sign(field) for x in inner), inner
    b = dv.SQAPTCatalystAnnealer(model, BETAS, GAMMAS, 4, catalyst_type=kind)
    b.set_seed(1)
    inner = b.run(1, 1, 24, cluster_sweeps=1, opt_interval=4, learning_rate=0.05).catalyst[1:-1]
    assert all(np.sign(x) == np.sign(field) for x in inner), inner
    # A negative rate steps the other way.
    a.set_seed(1)
    inner = a.run(1, 1, 1, opt_iterations=1, samples_per_step=8, learning_rate=-0.05).catalyst[1:-1]
    assert all(np.sign(x) == -np.sign(field) for x in inner), inner


def test_ladder_updates_start_at_the_first_opt_interval(model):
    b = ladder(model)
    for steps, learned in [(3, False), (4, True)]:
        b.set_seed(6)
        r = b.run(1, 1, steps, opt_interval=4)
        assert any(x != 0.0 for x in r.catalyst) == learned


# ---------------------------------------------------------------------------
# Reference stream: both annealers replayed in Python, draw by draw and formula
# by formula, bit for bit (the single-schedule annealer on integer models, whose
# maintained fields equal the directly summed ones).

from test_sqa import MT19937_64, Replica, accept, shuffle, trotter  # noqa: E402


def catalyst_value(kind, model, h, x):
    """U of one slice."""
    n = len(x)
    m = float(sum(x))
    if kind == "linear":
        return m
    if kind == "staggered":
        u = 0.0
        for i, s in enumerate(x):
            u += s * (1.0 if i % 2 == 0 else -1.0)
        return u
    if kind == "product":
        u = 0.0
        for i, s in enumerate(x):
            f = model.delta_energy(x, i) * -0.5 / s
            u += s * (f - h[i])
        return 0.5 * u
    if kind == "mean_field":
        return m * m / n
    return 0.0


def catalyst_change(kind, h, x, i, field):
    """Change of U when spin i of slice x is negated."""
    s, m, n = x[i], float(sum(x)), len(x)
    if kind == "linear":
        return -2.0 * s
    if kind == "staggered":
        return -2.0 * (1.0 if i % 2 == 0 else -1.0) * s
    if kind == "product":
        return (field - h[i]) * (-2.0 * s)
    if kind == "mean_field":
        return math.fma(-m, 4.0 * s, 4.0) / n
    return 0.0


class CatalystReplica(Replica):
    def __init__(self, model, slices, kind, h, fused):
        super().__init__(model, slices)
        self.kind, self.h, self.fused, self.lam = kind, h, fused, 0.0

    def cost(self, k, i):
        x = self.x[k]
        c = self.m.delta_energy(x, i)
        d = catalyst_change(self.kind, self.h, x, i, c * -0.5 / x[i])
        return math.fma(d, self.lam, c) if self.fused else c + self.lam * d

    def rounds(self, pt, counts, order, rng):
        for count, move in zip(counts, (self.slice_sweep, self.cluster_sweep, self.worldline_sweep)):
            for _ in range(count):
                shuffle(order, rng)
                move(pt, order, rng)


class Sums:
    def __init__(self):
        self.e = self.c = self.ce = 0.0
        self.m = 0

    def add(self, c, e):
        self.e += e
        self.ce = math.fma(c, e, self.ce)
        self.c += c
        self.m += 1

    def learned(self, lam, sigma, rate):
        a, b, q = self.e / self.m, self.c / self.m, self.ce / self.m
        return math.fma(sigma * rate, math.fma(-a, b, q), lam)


def reference_single(model, h, kind, betas, gammas, P, R, sweeps, world, cluster, iterations, samples, rate, seed):
    rng = MT19937_64(seed)
    N, T = model.size(), len(betas)
    gens = [MT19937_64(rng()) for _ in range(R)]
    orders = [list(range(N)) for _ in range(R)]
    strengths, best, best_e, trace = [0.0] * T, [], math.inf, []
    for _ in range(iterations):
        reps = [
            CatalystReplica(model, [[rng.spin() for _ in range(N)] for _ in range(P)], kind, h, False) for _ in range(R)
        ]
        low = math.inf
        for t in range(T):
            pt = trotter(betas[t], gammas[t], P)
            for rep in reps:
                rep.lam = strengths[t]
            for r, rep in enumerate(reps):
                rep.rounds(pt, (sweeps, cluster, world), orders[r], gens[r])
            sums = Sums()
            for _ in range(samples):
                for r, rep in enumerate(reps):
                    rep.rounds(pt, (1, cluster, world), orders[r], gens[r])
                for rep in reps:
                    e0 = model.energy(rep.x[0])
                    c = 0.0
                    for sl in rep.x:
                        c += catalyst_value(kind, model, h, sl)
                    for sl in rep.x:
                        e = model.energy(sl)
                        if e < best_e:
                            best, best_e = list(sl), e
                        low = min(low, e)
                    sums.add(c, e0)
            if t > 0:
                if t == T - 1:
                    break
                if kind != "none":
                    strengths[t] = sums.learned(strengths[t], pt[1], rate)
        strengths[0] = strengths[-1] = 0.0
        trace.append(low)
    return best, best_e, trace, strengths


def reference_ladder(
    model, h, kind, betas, gammas, P, sweeps, world, steps, interval, cluster, opt_interval, rate, seed
):
    rng = MT19937_64(seed)
    N, R = model.size(), len(betas)
    configs = [
        CatalystReplica(model, [[rng.spin() for _ in range(N)] for _ in range(P)], kind, h, True) for _ in range(R)
    ]
    gens = [MT19937_64(rng()) for _ in range(R)]
    orders = [list(range(N)) for _ in range(R)]
    pts = [trotter(b, g, P) for b, g in zip(betas, gammas)]
    lam, sums = [0.0] * R, [Sums() for _ in range(R)]
    best, best_e, avg, acc = [], math.inf, [], []

    def lowest(rep):
        es = [model.energy(sl) for sl in rep.x]
        k = es.index(min(es))
        return es[k], rep.x[k]

    def scan():
        nonlocal best, best_e
        out = []
        for rep in configs:
            e, s = lowest(rep)
            out.append(e)
            if e < best_e:
                best, best_e = list(s), e
        return out

    def action(rep, r):
        e = 0.0
        for sl in rep.x:
            e += model.energy(sl)
        q = float(sum(rep.x[j - 1][i] * rep.x[j % P][i] for j in range(1, P + 1) for i in range(N)))
        u = 0.0
        if lam[r] != 0.0 and kind != "none":
            for sl in rep.x:
                u += catalyst_value(kind, model, h, sl)
        J, sigma, _ = pts[r]
        return math.fma(sigma, math.fma(u, lam[r], e), -(J * q))

    energies = scan()
    for step in range(1, steps + 1):
        for r, rep in enumerate(configs):
            rep.lam = lam[r]
            rep.rounds(pts[r], (sweeps, cluster, world), orders[r], gens[r])
        if kind != "none":
            for r, rep in enumerate(configs):
                c = 0.0
                for sl in rep.x:
                    c += catalyst_value(kind, model, h, sl)
                sums[r].add(c, model.energy(rep.x[0]))
        if opt_interval > 0 and step % opt_interval == 0:
            if kind != "none":
                for r in range(R):
                    if sums[r].m > 0 and 0 < r < R - 1:
                        lam[r] = sums[r].learned(lam[r], pts[r][1], rate)
                    sums[r] = Sums()
            lam[0] = lam[-1] = 0.0
        energies = scan()
        tried = took = 0
        if step % interval == 0:
            for i in range(1, R):
                a, b = configs[i - 1], configs[i]
                w1, w2, w3, w4 = action(a, i - 1), action(b, i), action(b, i - 1), action(a, i)
                tried += 1
                if accept((w4 + w3) - (w1 + w2), rng):
                    took += 1
                    configs[i - 1], configs[i] = b, a
                    energies[i - 1], energies[i] = energies[i], energies[i - 1]
        total = 0.0
        for e in energies:
            total += e
        avg.append(total / R)
        acc.append(took / tried if tried else 0.0)
    finals = [lowest(rep) for rep in configs]
    return [list(s) for _, s in finals], [e for e, _ in finals], best, best_e, avg, acc, lam


REPLAY_BETAS, REPLAY_GAMMAS = [0.2, 0.7, 1.5, 3.0], [2.5, 1.0, 0.4, 0.05]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("model_kind, P, R, seed", [("dense-int", 3, 2, 1), ("sparse-int", 2, 3, 2**64 - 1)])
def test_single_replays_its_random_stream(kind, model_kind, P, R, seed):
    p = make_problem(model_kind, 5, seed=31)
    a = dv.SQACatalystAnnealer(p.model, schedule(REPLAY_BETAS, REPLAY_GAMMAS), P, R, catalyst_type=kind)
    a.set_seed(seed)
    r = a.run(2, 1, 1, opt_iterations=3, samples_per_step=2, learning_rate=0.3)
    expect = reference_single(p.model, list(p.h), kind, REPLAY_BETAS, REPLAY_GAMMAS, P, R, 2, 1, 1, 3, 2, 0.3, seed)
    assert (r.best_state.spins, r.best_energy, r.energy_trace, r.catalyst) == expect
    assert kind == "none" or any(x != 0.0 for x in r.catalyst)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "model_kind, P, interval, seed", [("dense", 3, 1, 4), ("sparse-int", 2, 2, 9), ("sparse", 1, 1, 7)]
)
def test_ladder_replays_its_random_stream(kind, model_kind, P, interval, seed):
    p = make_problem(model_kind, 5, seed=32)
    betas, gammas = [0.2, 0.6, 0.9, 1.5, 2.5], [2.0, 1.0, 0.7, 0.3, 0.1]
    b = dv.SQAPTCatalystAnnealer(p.model, betas, gammas, P, catalyst_type=kind)
    b.set_seed(seed)
    r = b.run(2, 1, 9, interval, 1, opt_interval=2, learning_rate=0.3)
    got = (
        [s.spins for s in r.final_states],
        r.final_energies,
        r.best_state.spins,
        r.best_energy,
        r.average_energy_trace,
        r.swap_acceptance_trace,
        r.catalyst,
    )
    assert got == reference_ladder(p.model, list(p.h), kind, betas, gammas, P, 2, 1, 9, interval, 1, 2, 0.3, seed)
    assert kind == "none" or any(x != 0.0 for x in r.catalyst)
