"""MultiSpinAnnealer and its sampler: the supported class, the independence of
the reads packed in one word (statistical tests against exact enumeration and
against independent ReplicaAnnealer chains), and exact, reproducible results."""

import hashlib
import itertools
import math

import dimod
import numpy as np
import pytest

import _dravena as dv
import dravena
from conftest import all_states, run_python


def chi2_bound(df, z=3.719):
    """Upper quantile of the chi-squared distribution (Wilson-Hilferty); z = 3.719
    is the standard normal quantile of 1 - 1e-4."""
    a = 2.0 / (9.0 * df)
    return df * (1.0 - a + z * math.sqrt(a)) ** 3


def chi2_against(counts, probabilities, min_expected=5.0):
    """Pearson statistic of observed counts against probabilities, cells with few
    expected counts pooled; returns (statistic, degrees of freedom)."""
    counts = np.asarray(counts, dtype=float)
    expected = np.asarray(probabilities, dtype=float) * counts.sum()
    order = np.argsort(expected)
    obs, exp, pooled_o, pooled_e = [], [], 0.0, 0.0
    for k in order:
        pooled_o += counts[k]
        pooled_e += expected[k]
        if pooled_e >= min_expected:
            obs.append(pooled_o)
            exp.append(pooled_e)
            pooled_o = pooled_e = 0.0
    if pooled_e > 0:
        obs[-1] += pooled_o
        exp[-1] += pooled_e
    obs, exp = np.array(obs), np.array(exp)
    return float(((obs - exp) ** 2 / exp).sum()), len(obs) - 1


def pm_one_model(n, seed, density=0.6, field=True, largest=1):
    """A sparse spin glass with couplings +-1, ..., +-largest and fields in
    {-1, 0, 1}, and its dense twin."""
    rng = np.random.default_rng(seed)
    J = np.zeros((n, n))
    for i, j in itertools.combinations(range(n), 2):
        if j == i + 1 or rng.random() < density:
            J[i, j] = J[j, i] = rng.choice([-1.0, 1.0]) * rng.integers(1, largest + 1)
    h = rng.integers(-1, 2, n).astype(float) if field else np.zeros(n)
    edges = [dv.SparseEdge(i, j, J[i, j]) for i, j in itertools.combinations(range(n), 2) if J[i, j]]
    return dv.SparseIsing(h, edges, n, 0.0), dv.DenseIsing(h, J, 0.0), h, J


def energies_of(states, h, J):
    s = np.asarray(states, dtype=float)
    return s @ h + 0.5 * np.einsum("ki,ij,kj->k", s, J, s)


def boltzmann(h, J, beta):
    states = all_states(len(h))
    e = energies_of(states, h, J)
    w = np.exp(-beta * (e - e.min()))
    return states, e, w / w.sum()


def state_index(states):
    """Index of each +-1 row in all_states order (bit k set when spin k is -1)."""
    bits = (np.asarray(states) < 0).astype(np.int64)
    return bits @ (1 << np.arange(bits.shape[1]))


# Both ways of deciding uphill moves must give the same law; every
# statistical test runs on each.
DECISIONS = ["levels", "geometric", "powers"]


def fixed_beta_run(model, beta, reads, sweeps, seed, decisions="auto"):
    ann = dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas([beta]), reads)
    ann.decisions = decisions
    ann.set_seed(seed)
    return ann.run(sweeps)


# ---------------------------------------------------------------------------
# Independence of the reads


@pytest.mark.parametrize("decisions", DECISIONS)
@pytest.mark.parametrize("form", ["sparse", "dense", "weighted"])
@pytest.mark.parametrize("beta", [0.3, 0.9])
def test_fixed_beta_states_follow_boltzmann(form, beta, decisions):
    # "weighted": couplings up to 5 units, so that a spin has up to 20 units
    # and many uphill levels (several geometric digits).
    sparse, dense, h, J = pm_one_model(5, seed=3, largest=5 if form == "weighted" else 1)
    if form == "weighted":
        beta /= 9
    r = fixed_beta_run(
        dense if form == "dense" else sparse, beta, reads=256 * 24, sweeps=40, seed=11, decisions=decisions
    )
    _, _, p = boltzmann(h, J, beta)
    counts = np.bincount(state_index(r.final_states), minlength=len(p))
    stat, df = chi2_against(counts, p)
    assert stat < chi2_bound(df), (stat, df)


@pytest.mark.parametrize("decisions", DECISIONS)
def test_neighbouring_bits_are_uncorrelated(decisions):
    # Reads 2k and 2k+1 sit in neighbouring bits of one word. At equilibrium
    # their overlap must follow the law of two independent Boltzmann samples.
    sparse, _, h, J = pm_one_model(5, seed=5)
    beta = 0.8
    r = fixed_beta_run(sparse, beta, reads=256 * 24, sweeps=40, seed=12, decisions=decisions)
    s = np.asarray(r.final_states, dtype=np.int64)
    overlap = (s[0::2] * s[1::2]).sum(axis=1)  # n * q, in -5, -3, ..., 5
    states, _, p = boltzmann(h, J, beta)
    pair_overlap = states @ states.T
    values = np.arange(-5, 6, 2)
    exact = np.array([(p[:, None] * p[None, :])[pair_overlap == v].sum() for v in values])
    counts = np.array([(overlap == v).sum() for v in values])
    stat, df = chi2_against(counts, exact)
    assert stat < chi2_bound(df), (stat, df)
    # And their energies do not move together.
    e = energies_of(s, h, J)
    corr = np.corrcoef(e[0::2], e[1::2])[0, 1]
    assert abs(corr) < 4.0 / math.sqrt(len(e) // 2)


@pytest.mark.slow
@pytest.mark.parametrize("decisions", DECISIONS)
@pytest.mark.parametrize(
    "n,density",
    [
        (14, 0.3),
        # Spins of 8 to 20 unit terms: the sweep counts them eight at a time,
        # and the energy count takes the terms 32 at a time.
        (22, 0.7),
    ],
)
def test_annealed_energies_match_independent_chains(decisions, n, density):
    # The same schedule and sweeps as ReplicaAnnealer's chains: the law of the
    # final energies must be the same (two-sample chi-squared on the energy levels).
    sparse, _, h, J = pm_one_model(n, seed=9, density=density)
    schedule = dv.AnnealSchedule.from_betas(list(np.geomspace(0.1, 1.5, 6)))
    reads = 256 * 16
    ms = dv.MultiSpinAnnealer(sparse, schedule, reads)
    ms.decisions = decisions
    ms.set_seed(21)
    e_ms = energies_of(ms.run(1).final_states, h, J)
    ra = dv.ReplicaAnnealer(sparse, schedule, reads)
    ra.set_seed(21)
    e_ra = np.array([rep.energy_trace[-1] for rep in ra.run(1).replicas])
    levels = np.union1d(e_ms, e_ra)
    a = np.array([(e_ms == v).sum() for v in levels], dtype=float)
    b = np.array([(e_ra == v).sum() for v in levels], dtype=float)
    # Pool the sparse low-count levels from both ends inwards.
    stat, df = chi2_against(a, (a + b) / (a + b).sum())
    stat_b, _ = chi2_against(b, (a + b) / (a + b).sum())
    # Each sample against the pooled law: together a two-sample homogeneity test.
    assert stat + stat_b < chi2_bound(df), (stat + stat_b, df)
    assert abs(e_ms.mean() - e_ra.mean()) < 4 * math.sqrt((e_ms.var() + e_ra.var()) / reads)
    assert abs(e_ms.std() - e_ra.std()) < 0.1 * e_ra.std()


# ---------------------------------------------------------------------------
# Exact and reproducible results


@pytest.mark.parametrize("n,density", [(20, 0.2), (22, 0.7)])
def test_best_states_and_energies_are_exact(n, density):
    # The best energies come from the exact unsatisfied counts: a count taken
    # wrong (here also through the energy count's 32-term adders) would show as
    # an energy that is not the model's energy of the reported state.
    sparse, _, h, J = pm_one_model(n, seed=2, density=density)
    ann = dv.MultiSpinAnnealer(sparse, dv.AnnealSchedule.from_betas(list(np.linspace(0.2, 2.0, 10))), 300)
    ann.set_seed(4)
    r = ann.run(2)
    best = np.asarray(r.best_states)
    assert best.shape == (300, n) and best.dtype == np.int8 and set(np.unique(best)) <= {-1, 1}
    assert np.asarray(r.best_energies).dtype == np.float64
    assert [sparse.energy(list(s)) for s in best] == list(r.best_energies)
    final_e = energies_of(r.final_states, h, J)
    assert np.all(np.asarray(r.best_energies) <= final_e)
    k = int(np.argmin(r.best_energies))
    assert r.global_best_energy == r.best_energies[k] == min(r.best_energies)
    assert list(r.global_best_state.spins) == list(best[k])
    assert len(r.average_energy_trace) == 10
    assert r.average_energy_trace[-1] == pytest.approx(final_e.mean())
    with pytest.raises(ValueError):
        np.asarray(r.best_states)[0, 0] = 1  # read-only views


@pytest.mark.parametrize(
    "scale,constant",
    [
        (1.0, 0.0),
        (0.5, 1.5),  # a power-of-two unit and a constant that is a multiple of it
        (1.0, 0.3),  # a constant off the unit's grid
        (0.75, 3.0),  # a unit that is not a power of two
        (2.0**-40, 2.0**13),  # far apart in magnitude: sums round unless kept in units
    ],
)
def test_best_energies_equal_the_models_energy_for_any_unit_and_constant(scale, constant):
    _, _, h, J = pm_one_model(24, seed=7, density=0.25)
    edges = [dv.SparseEdge(i, j, J[i, j] * scale) for i, j in itertools.combinations(range(24), 2) if J[i, j]]
    model = dv.SparseIsing(h * scale, edges, 24, constant)
    ann = dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas(list(np.linspace(0.1, 2.0, 8) / scale)), 130)
    ann.set_seed(3)
    r = ann.run(2)
    assert [model.energy(list(s)) for s in r.best_states] == list(r.best_energies)
    assert r.global_best_energy == min(r.best_energies)


def test_trimmed_reads_are_the_first_reads_of_a_larger_run():
    sparse, _, _, _ = pm_one_model(12, seed=1)
    schedule = dv.AnnealSchedule.from_betas([0.5, 1.0, 2.0])
    runs = {}
    for reads in (100, 256, 300):
        ann = dv.MultiSpinAnnealer(sparse, schedule, reads)
        ann.set_seed(8)
        runs[reads] = np.asarray(ann.run(2).final_states)
    assert (runs[100] == runs[256][:100]).all()
    assert (runs[256] == runs[300][:256]).all()


def seeded_digest(reads, seed, decisions="auto", starts=False):
    """A digest of a seeded run over several blocks, from random starts or
    from a given state per read; usable in a subprocess."""
    sparse, _, _, _ = pm_one_model(30, seed=6, density=0.15, largest=3)
    ann = dv.MultiSpinAnnealer(sparse, dv.AnnealSchedule.from_betas([0.3, 0.8, 1.5]), reads)
    ann.decisions = decisions
    if starts:
        rows = np.random.default_rng(seed).choice([-1, 1], size=(reads, 30))
        ann.set_initial_states([state_of(row) for row in rows])
    ann.set_seed(seed)
    r = ann.run(3)
    digest = hashlib.sha256(np.asarray(r.best_states).tobytes() + np.asarray(r.final_states).tobytes()).hexdigest()
    return (digest, tuple(r.best_energies[:5]), tuple(r.average_energy_trace))


@pytest.mark.parametrize("starts", [False, True], ids=["random-starts", "given-starts"])
@pytest.mark.parametrize("decisions", DECISIONS)
def test_many_blocks_do_not_depend_on_thread_count(decisions, starts):
    args = f"256 * 5 + 17, 99, {decisions!r}, {starts}"
    code = f"from test_multispin import seeded_digest\nprint(repr(seeded_digest({args})))\n"
    one = run_python(code, 1)
    assert one == run_python(code, 2)
    assert one.strip() == repr(seeded_digest(256 * 5 + 17, 99, decisions, starts))
    assert seeded_digest(256 * 5 + 17, 98, decisions, starts) != seeded_digest(256 * 5 + 17, 99, decisions, starts)


def test_decisions_are_chosen_and_checked():
    sparse, _, _, _ = pm_one_model(30, seed=6, density=0.15, largest=3)
    ann = dv.MultiSpinAnnealer(sparse, dv.AnnealSchedule.from_betas([1.0]), 8)
    assert ann.decisions == "auto"
    with pytest.raises(ValueError, match="^decisions must be 'auto', 'levels', 'geometric' or 'powers'.$"):
        ann.decisions = "fast"
    assert ann.decisions == "auto"
    # The schemes draw different random bits from one seed.
    digests = {seeded_digest(300, 5, d) for d in DECISIONS}
    assert len(digests) == len(DECISIONS)


@pytest.mark.parametrize(
    "h,couplings,unit",
    [
        ([0, 0, 0], {(0, 1): 1.0, (1, 2): -1.0}, 1.0),
        ([0.5, 0, 0], {(0, 1): 1.0, (1, 2): -1.5}, 0.5),
        ([0, 0, 0], {(0, 1): 2.0, (1, 2): -3.0}, 1.0),
        ([0, 0, 0.75], {(0, 1): 0.25, (0, 2): -3.5}, 0.25),
        ([0, 0, 0], {}, 1.0),  # no terms: every flip is free
    ],
)
def test_unit_is_the_largest_common_divisor(h, couplings, unit):
    edges = [dv.SparseEdge(i, j, v) for (i, j), v in couplings.items()]
    ann = dv.MultiSpinAnnealer(
        dv.SparseIsing(np.array(h, dtype=float), edges, 3, 0.0), dv.AnnealSchedule.from_betas([1.0]), 5
    )
    assert ann.unit == unit
    ann.set_seed(1)
    r = ann.run(1)
    assert np.isfinite(r.best_energies).all()


def _dense(J, h=None):
    J = np.asarray(J, dtype=float)
    return dv.DenseIsing(np.zeros(len(J)) if h is None else np.asarray(h, dtype=float), J, 0.0)


def _star(weight, leaves):
    J = np.zeros((leaves + 1, leaves + 1))
    J[0, 1:] = J[1:, 0] = weight
    J[1, 2] = J[2, 1] = 1.0  # keeps the unit at 1
    return _dense(J)


MULTIPLES = (
    "Multi-spin annealing needs couplings and fields that are integer multiples of one unit, at most 15 units each."
)
REFUSED = [
    (lambda: _dense([[0, 0.37], [0.37, 0]], h=[0.1, 0]), 3, MULTIPLES),
    (lambda: _dense([[0, 1.0], [1.0, 0]], h=[16.0, 0]), 3, MULTIPLES),
    (lambda: _dense([[0, 1.0, 0.5], [1.0, 0, 0.7], [0.5, 0.7, 0]]), 3, MULTIPLES),
    # One ulp from symmetric: a dense model takes it, the bit logic cannot.
    (lambda: _dense([[0, 1.0], [1.0 + 2.0**-52, 0]]), 3, "Multi-spin annealing needs a symmetric coupling matrix."),
    (lambda: _star(15.0, 280), 3, "Multi-spin annealing supports at most 4095 units of coupling and field per spin."),
    (lambda: _dense([[0, 1.0], [1.0, 0]]), 0, "reads must be > 0."),
]


@pytest.mark.parametrize("build,reads,message", REFUSED, ids=[f"case{k}" for k in range(len(REFUSED))])
def test_models_outside_the_class_are_refused(build, reads, message):
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        dv.MultiSpinAnnealer(build(), dv.AnnealSchedule.from_betas([1.0]), reads)


def test_schedule_and_run_arguments_are_checked_in_order():
    model = _dense([[0, 1.0], [1.0, 0]], h=[0.37, 0])  # outside the class, but the schedule is checked first
    with pytest.raises(ValueError, match="^Schedule betas must not be NaN.$"):
        dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas([1.0, math.nan]), 0)
    ann = dv.MultiSpinAnnealer(_dense([[0, 1.0], [1.0, 0]]), dv.AnnealSchedule.from_betas([1.0]), 4)
    with pytest.raises(ValueError, match="^sweeps_per_beta must be > 0.$"):
        ann.run(0)


@pytest.mark.parametrize("decisions", DECISIONS)
@pytest.mark.parametrize("beta", [0.0, -1.0, math.inf, -math.inf])
def test_extreme_betas(beta, decisions):
    # beta <= 0 takes every flip; +inf takes downhill and level flips only.
    sparse, _, h, J = pm_one_model(8, seed=4)
    r = fixed_beta_run(sparse, beta, reads=64, sweeps=3, seed=2, decisions=decisions)
    assert [sparse.energy(list(s)) for s in r.best_states] == list(r.best_energies)
    if beta <= 0:
        ann = dv.MultiSpinAnnealer(sparse, dv.AnnealSchedule.from_betas([beta]), 64)
        ann.decisions = decisions
        ann.set_seed(2)
        # Every spin flips at every step: each sweep negates the whole state.
        first = np.asarray(ann.run(1).final_states)
        ann.set_seed(2)
        second = np.asarray(ann.run(2).final_states)
        assert (first == -second).all()


# ---------------------------------------------------------------------------
# Given starting states


def state_of(spins):
    s = dv.State(len(spins))
    s.spins = [int(x) for x in spins]
    return s


def pairs_model():
    """Ferromagnetic pairs (2k, 2k + 1) with fields of one or two quarter
    units: a state whose pairs are aligned is a strict single-flip local
    minimum (a flip costs at least 1)."""
    n = 8
    h = np.array([0.25, 0.5] * 4)
    J = np.zeros((n, n))
    for i in range(0, n, 2):
        J[i, i + 1] = J[i + 1, i] = -1.0
    return dv.SparseIsing(h, [dv.SparseEdge(i, i + 1, -1.0) for i in range(0, n, 2)], n), h, J


@pytest.mark.parametrize(
    "reads, per_read", [(300, True), (300, False), (64, True)], ids=["each", "one-for-all", "word"]
)
def test_a_frozen_run_returns_its_starts(reads, per_read):
    model, h, J = pairs_model()
    rng = np.random.default_rng(reads)
    rows = np.repeat(rng.choice([-1, 1], size=(reads if per_read else 1, 4)), 2, axis=1)
    ann = dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas([1e6] * 3), reads)
    ann.set_initial_states([state_of(row) for row in rows])
    ann.set_seed(1)
    expected = rows if per_read else np.repeat(rows, reads, axis=0)
    for _ in range(2):  # the states stay set for every later run
        r = ann.run(2)
        assert np.array_equal(r.final_states, expected)
        assert np.array_equal(r.best_states, expected)
        np.testing.assert_allclose(r.best_energies, energies_of(expected, h, J), atol=1e-12)


def test_a_start_in_the_ground_state_is_each_reads_best():
    # Warm enough that few reads are in the ground state at the end, which is
    # still every read's best: counted from the start, as a random start is.
    model, h, J = pairs_model()
    ground = [-1] * 8
    ann = dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas([0.4] * 5), 500)
    ann.set_initial_states([state_of(ground)])
    ann.set_seed(2)
    r = ann.run(1)
    assert (np.asarray(r.best_states) == ground).all()
    assert (np.asarray(r.final_states) != ground).any(axis=1).mean() > 0.5


@pytest.mark.parametrize("decisions", DECISIONS)
def test_reads_from_one_start_follow_boltzmann(decisions):
    # Every read starts from the same state: only their own random bits set
    # them apart, so reads that shared bits would not spread over the states.
    sparse, _, h, J = pm_one_model(5, seed=3)
    beta = 0.6
    ann = dv.MultiSpinAnnealer(sparse, dv.AnnealSchedule.from_betas([beta]), 256 * 24)
    ann.decisions = decisions
    ann.set_initial_states([state_of([1, -1, 1, 1, -1])])
    ann.set_seed(12)
    r = ann.run(40)
    _, _, p = boltzmann(h, J, beta)
    counts = np.bincount(state_index(r.final_states), minlength=len(p))
    stat, df = chi2_against(counts, p)
    assert stat < chi2_bound(df), (stat, df)


def test_cleared_starts_run_as_a_fresh_annealer():
    sparse, _, _, _ = pm_one_model(12, seed=1)
    schedule = dv.AnnealSchedule.from_betas([0.5, 1.0])
    ann = dv.MultiSpinAnnealer(sparse, schedule, 300)
    ann.set_initial_states([state_of([1] * 12)])
    ann.set_seed(4)
    given = np.asarray(ann.run(1).final_states).copy()
    ann.clear_initial_states()
    ann.set_seed(4)
    cleared = np.asarray(ann.run(1).final_states)
    fresh = dv.MultiSpinAnnealer(sparse, schedule, 300)
    fresh.set_seed(4)
    assert np.array_equal(cleared, fresh.run(1).final_states)
    assert not np.array_equal(cleared, given)


@pytest.mark.parametrize(
    "rows, message",
    [
        ([[1] * 8] * 2, "Initial states must be one state or one per read."),
        ([[1] * 8] * 4, "Initial states must be one state or one per read."),
        ([[1] * 7], "Initial state size mismatch."),
        ([[0] * 8], "Initial state spins must be -1 or +1."),
    ],
    ids=["two", "too-many", "short", "zeros"],
)
def test_wrong_starts_are_refused_when_set(rows, message):
    model, _, _ = pairs_model()
    ann = dv.MultiSpinAnnealer(model, dv.AnnealSchedule.from_betas([1e6]), 3)
    ann.set_initial_states([state_of([-1] * 8)])
    bad = []
    for row in rows:
        s = dv.State(len(row))
        s.spins = row
        bad.append(s)
    with pytest.raises(ValueError) as err:
        ann.set_initial_states(bad)
    assert str(err.value) == message
    # The refused call left the states set before in place.
    assert (np.asarray(ann.run(1).final_states) == -1).all()


# ---------------------------------------------------------------------------
# The sampler


def pm_bqm(n, seed, vartype=dimod.SPIN):
    rng = np.random.default_rng(seed)
    quadratic = {
        (i, j): float(rng.choice([-1, 1])) for i, j in itertools.combinations(range(n), 2) if rng.random() < 0.4
    }
    linear = {i: float(rng.integers(-1, 2)) for i in range(n)}
    return dimod.BinaryQuadraticModel(linear, quadratic, 0.5, vartype)


def test_sampler_api_and_reads():
    sampler = dravena.MultiSpinAnnealingSampler()
    dimod.testing.assert_sampler_api(sampler)
    assert dravena.MultiSpinAnnealingSampler in dravena.SAMPLERS
    bqm = pm_bqm(10, seed=1)
    ss = sampler.sample(bqm, num_reads=300, num_sweeps=200, seed=5)
    assert len(ss) == 300
    dimod.testing.assert_sampleset_energies(ss, bqm)
    assert ss.first.energy == pytest.approx(dimod.ExactSolver().sample(bqm).first.energy)
    again = sampler.sample(bqm, num_reads=300, num_sweeps=200, seed=5)
    assert (ss.record.sample == again.record.sample).all()
    assert ss.info["beta_schedule_type"] == "geometric" and ss.info["unit"] == 1.0


@pytest.mark.parametrize("vartype", [dimod.SPIN, dimod.BINARY])
def test_sampler_on_unweighted_max_cut_and_binary_models(vartype):
    bqm = pm_bqm(12, seed=3, vartype=vartype)
    ss = dravena.MultiSpinAnnealingSampler().sample(
        bqm, num_reads=5000, num_sweeps=100, seed=2, beta_schedule_type="linear"
    )
    assert len(ss) == 5000  # more than one call of the annealer
    dimod.testing.assert_sampleset_energies(ss, bqm)
    assert ss.first.energy == pytest.approx(dimod.ExactSolver().sample(bqm).first.energy)


def scaled_bqm(scale, offset, vartype=dimod.SPIN, n=14, seed=4):
    """A ring with chords, couplings of -3, -1 or 2 units and fields of -1 to 1
    unit of `scale`."""
    rng = np.random.default_rng(seed)
    pairs = [(i, (i + 1) % n) for i in range(n)] + [(i, (i + 5) % n) for i in range(0, n, 3)]
    quadratic = {pair: scale * float(rng.choice([-3, -1, 2])) for pair in pairs}
    linear = {i: scale * float(rng.integers(-1, 2)) for i in range(n)}
    return dimod.BinaryQuadraticModel(linear, quadratic, offset, vartype)


@pytest.mark.parametrize("return_state", ["best", "final"])
@pytest.mark.parametrize(
    "bqm",
    [
        pm_bqm(12, seed=3),
        pm_bqm(12, seed=3, vartype=dimod.BINARY),
        scaled_bqm(0.25, 0.75),
        scaled_bqm(0.5, -1.25, dimod.BINARY),
        scaled_bqm(0.3, 0.1),  # energies rounded: dimod's
        scaled_bqm(2.0**40, 3.0),  # sums too large to be exact
    ],
    ids=["pm-spin", "pm-binary", "quarters", "halves-binary", "tenths", "huge"],
)
def test_sampler_energies_are_the_floats_dimod_computes(bqm, return_state):
    ss = dravena.MultiSpinAnnealingSampler().sample(
        bqm, num_reads=600, num_sweeps=30, seed=9, return_state=return_state
    )
    samples = dimod.as_samples(ss)
    assert np.array_equal(ss.record.energy, bqm.energies(samples))


def test_sampler_refuses_models_outside_the_class():
    bqm = dimod.BinaryQuadraticModel({0: 0.3}, {(0, 1): 1.0}, 0.0, dimod.SPIN)
    with pytest.raises(ValueError, match="integer multiples of one unit"):
        dravena.MultiSpinAnnealingSampler().sample(bqm, num_reads=2)


def _heavy_star():
    quadratic = {(0, k): 15.0 for k in range(1, 300)}
    quadratic[(1, 2)] = 1.0  # keeps the unit at 1: the centre carries 4485 units
    return dimod.BinaryQuadraticModel({}, quadratic, 0.0, dimod.SPIN)


@pytest.mark.parametrize(
    "bqm, words",
    [
        (
            dimod.BinaryQuadraticModel({0: 0.3}, {(0, 1): 1.0}, 0.0, dimod.SPIN),
            "Measured on the model's spin form: its fields and couplings run from 0.3 to 1 in magnitude",
        ),
        # Integer QUBO coefficients of at most 15, but its spin form holds h_1 = 4, J_01 = 0.25: 16 units.
        (
            dimod.BinaryQuadraticModel.from_qubo({(0, 1): 1, (1, 2): 15}),
            "Measured on the model's spin form (x = (1 + s) / 2): its fields and couplings run from 0.25 to 4 "
            "in magnitude, 16 times the smallest.",
        ),
        (_heavy_star(), "variable 0 carries |h| + sum |J| = 4485"),
    ],
    ids=["not-multiples", "binary-spin-form", "units-per-spin"],
)
def test_sampler_refusals_say_what_is_measured_on_which_form(bqm, words):
    with pytest.raises(ValueError, match="^Multi-spin annealing") as caught:
        dravena.MultiSpinAnnealingSampler().sample(bqm, num_reads=2)
    assert words in str(caught.value)
