"""Polynomial and discrete (one-hot) models: Boltzmann sampling against exact
enumeration, replay and thread independence, and the dimod samplers."""

import itertools
import json

import dimod
import numpy as np
import pytest

import _dravena
import dravena
import dravena.io
from conftest import run_python
from dravena import cli
from dravena.poly import PolyAnnealingSampler, PolyTemperingSampler

# ---------------------------------------------------------------------------
# Tiny models and their exact distributions


def random_poly(n, max_degree, seed):
    """Terms of every degree up to max_degree (each degree present), Gaussian coefficients."""
    rng = np.random.default_rng(seed)
    terms = []
    for degree in range(1, max_degree + 1):
        for _ in range(3):
            terms.append((tuple(int(v) for v in rng.choice(n, degree, replace=False)), float(rng.normal())))
    return terms


def poly_distribution(model, n, beta):
    states = np.array(list(itertools.product([-1, 1], repeat=n)), dtype=np.int8)
    energies = np.array([model.energy(s) for s in states])
    w = np.exp(-beta * (energies - energies.min()))
    return states, energies, w / w.sum()


def random_discrete(sizes, seed):
    rng = np.random.default_rng(seed)
    total = sum(sizes)
    rows, cols = np.nonzero(rng.random((total, total)) < 0.4)
    biases = rng.normal(size=len(rows))
    return _dravena.DiscreteModel(
        list(sizes), rng.normal(size=total).tolist(), rows.tolist(), cols.tolist(), biases.tolist(), 0.3
    )


def discrete_distribution(model, sizes, beta):
    states = np.array(list(itertools.product(*[range(k) for k in sizes])), dtype=np.int32)
    energies = np.array([model.energy(s) for s in states])
    w = np.exp(-beta * (energies - energies.min()))
    return states, energies, w / w.sum()


def worst_deviation(samples, states, p):
    """The largest |frequency - p| over the states in units of its binomial error."""
    index = {tuple(s): k for k, s in enumerate(states)}
    counts = np.zeros(len(states))
    for row in samples:
        counts[index[tuple(row)]] += 1
    n = len(samples)
    sigma = np.sqrt(np.maximum(p * (1 - p), 1.0 / n) / n)
    return float(np.max(np.abs(counts / n - p) / sigma))


READS = 3000
# Enough sweeps for single moves to cross between the deep minima of these
# Gaussian models (40 sweeps left a measurable memory of the random start).
SWEEPS = 400
BETA = 0.8
# Each state's frequency within 4.5 binomial errors of its exact probability
# (over a few dozen states the largest of independent errors rarely passes
# 3.5); the same samples judged against the distribution at a beta 50% off
# must fail, so the check has the power to see a wrong temperature.
LIMIT = 4.5


def check_boltzmann(samples, distribution, beta):
    states, _, p = distribution(beta)
    assert worst_deviation(samples, states, p) < LIMIT
    _, _, p_off = distribution(beta * 1.5)
    assert worst_deviation(samples, states, p_off) > LIMIT


@pytest.mark.parametrize("degree", [1, 2, 3, 4])
@pytest.mark.parametrize("driver", ["replicas", "ladders", "ladders-reversed"])
def test_poly_chains_sample_the_boltzmann_distribution(degree, driver):
    n = 5
    model = _dravena.PolyIsing(n, random_poly(n, degree, seed=degree), 0.5)
    if driver == "replicas":
        annealer = _dravena.PolyReplicaAnnealer(model, [BETA] * SWEEPS, READS)
        annealer.set_seed(degree)
        samples = annealer.run(1).final_states
    else:
        ladder = [0.1, 0.4, BETA]
        annealer = _dravena.PolyParallelTemperingAnnealer(
            model, ladder[::-1] if driver == "ladders-reversed" else ladder, READS
        )
        annealer.set_seed(degree)
        samples = annealer.run(1, SWEEPS // 2).final_states
    check_boltzmann(samples, lambda b: poly_distribution(model, n, b), BETA)


@pytest.mark.parametrize("sizes", [(2, 2, 2, 2), (3, 4, 5), (5, 2, 4, 3)])
@pytest.mark.parametrize("driver", ["replicas", "ladders", "replicas with exchanges", "ladders with exchanges"])
def test_discrete_chains_sample_the_boltzmann_distribution(sizes, driver):
    model = random_discrete(sizes, seed=len(sizes) + sum(sizes))
    if driver.startswith("replicas"):
        annealer = _dravena.DiscreteReplicaAnnealer(model, [BETA] * SWEEPS, READS)
    else:
        annealer = _dravena.DiscreteParallelTemperingAnnealer(model, [0.1, 0.4, BETA], READS)
    annealer.set_seed(sum(sizes))
    if driver.endswith("exchanges"):
        # exchanges alone keep the cases' counts; with single moves the chain reaches every state
        annealer.set_swap_fraction(0.5)
    if driver.startswith("replicas"):
        samples = annealer.run(1).final_states
    else:
        samples = annealer.run(1, SWEEPS // 2).final_states
    check_boltzmann(samples, lambda b: discrete_distribution(model, sizes, b), BETA)


def test_binary_form_is_the_same_polynomial():
    terms = random_poly(5, 4, seed=9)
    binary = _dravena.PolyIsing.from_binary(5, terms, 1.0)
    summed = {(): 1.0}
    for t, c in terms:
        summed[frozenset(t)] = summed.get(frozenset(t), 0.0) + c
    poly = dimod.BinaryPolynomial(summed, "BINARY")
    for s in itertools.product([-1, 1], repeat=5):
        x = {i: (v + 1) // 2 for i, v in enumerate(s)}
        assert binary.energy(np.array(s, dtype=np.int8)) == pytest.approx(poly.energy(x), abs=1e-12)


# ---------------------------------------------------------------------------
# Replay, threads, starts, errors

REPLAY = """
import hashlib, numpy as np, _dravena
from test_poly import random_poly, random_discrete
p = _dravena.PolyIsing(30, random_poly(30, 4, seed=1))
d = random_discrete((3, 5, 2, 4, 4, 3), seed=2)
h = hashlib.sha256()
for cls, model in ((_dravena.PolyReplicaAnnealer, p), (_dravena.DiscreteReplicaAnnealer, d)):
    a = cls(model, list(np.geomspace(0.1, 3, 20)), 7)
    a.set_seed(5)
    r = a.run(2)
    h.update(r.final_states.tobytes()); h.update(r.best_energies.tobytes()); h.update(r.average_energy_trace.tobytes())
for cls, model in ((_dravena.PolyParallelTemperingAnnealer, p), (_dravena.DiscreteParallelTemperingAnnealer, d)):
    a = cls(model, [0.2, 0.6, 2.0], 5)
    a.set_seed(6)
    r = a.run(2, 15, 2)
    h.update(r.final_states.tobytes()); h.update(r.best_states.tobytes()); h.update(r.swap_acceptance.tobytes())
print(h.hexdigest())
"""


def test_seeded_runs_repeat_whatever_the_thread_count(capsys):
    exec(REPLAY, {})  # this process's threads (two on the test machines)
    here = capsys.readouterr().out
    exec(REPLAY, {})
    assert capsys.readouterr().out == here
    assert run_python(REPLAY, 1) == here


@pytest.mark.parametrize("kind", ["poly", "discrete"])
def test_initial_states_are_where_chains_start(kind):
    """At a huge beta nothing uphill is accepted: a chain started in a local
    minimum stays there, and a start row is used for its own replica."""
    if kind == "poly":
        model = _dravena.PolyIsing(3, [((0, 1, 2), -1.0)])  # minima: even number of -1
        starts = np.array([[1, 1, 1], [-1, -1, 1]], dtype=np.int8)
        cls = _dravena.PolyReplicaAnnealer
    else:
        model = _dravena.DiscreteModel(
            [3, 3], [0.0] * 6, [0, 1, 2], [3, 4, 5], [-1.0, -1.0, -1.0]
        )  # minima: equal cases
        starts = np.array([[0, 0], [2, 2]], dtype=np.int32)
        cls = _dravena.DiscreteReplicaAnnealer
    annealer = cls(model, [1e6] * 5, 2)
    annealer.set_initial_states(starts)
    result = annealer.run()
    np.testing.assert_array_equal(result.final_states, starts)
    with pytest.raises(ValueError):
        annealer.set_initial_states(np.array([[5, 5]] if kind == "discrete" else [[2, 1, 1]], dtype=starts.dtype))


def test_exchanges_alone_keep_a_permutation_and_track_its_energy():
    n = 7
    rng = np.random.default_rng(8)
    cost = rng.integers(1, 50, size=(n, n)).astype(float)
    rows = [i * n + c for i in range(n) for j in range(i + 1, n) for c in range(n)]
    cols = [j * n + c for i in range(n) for j in range(i + 1, n) for c in range(n)]
    model = _dravena.DiscreteModel([n] * n, cost.ravel().tolist(), rows, cols, [200.0] * len(rows))
    annealer = _dravena.DiscreteReplicaAnnealer(model, list(np.geomspace(0.01, 2.0, 50)), 20)
    annealer.set_swap_fraction(1.0)
    annealer.set_initial_states(np.arange(n, dtype=np.int32))
    annealer.set_seed(3)
    result = annealer.run(2)
    for states in (result.final_states, result.best_states):
        assert all(sorted(row) == list(range(n)) for row in states)
    # the chains' running energies (the trace) against the exact energies of where they ended
    assert result.average_energy_trace[-1] == pytest.approx(result.final_energies.mean(), abs=1e-9)
    with pytest.raises(ValueError, match="in \\[0, 1\\]"):
        annealer.set_swap_fraction(1.5)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: _dravena.PolyIsing(2, [((0, 3), 1.0)]), "variable out of range"),
        (lambda: _dravena.PolyIsing(2, [((0, 1), float("inf"))]), "must be finite"),
        (lambda: _dravena.DiscreteModel([2, 0], [0.0, 0.0], [], [], []), "at least one case"),
        (lambda: _dravena.DiscreteModel([2], [0.0], [], [], []), "one value per case"),
        (lambda: _dravena.PolyReplicaAnnealer(_dravena.PolyIsing(1, []), [], 1), "at least one beta"),
        (lambda: _dravena.PolyParallelTemperingAnnealer(_dravena.PolyIsing(1, []), [1.0], 1), "two betas"),
    ],
)
def test_model_and_annealer_errors(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_a_time_limit_finishes_a_run_early_with_what_it_has():
    model = _dravena.PolyIsing(200, random_poly(200, 3, seed=3))
    annealer = _dravena.PolyReplicaAnnealer(model, [1.0] * 200000, 2)
    with _dravena.RunControl(0.05):
        result = annealer.run()
    assert 0 < len(result.average_energy_trace) < 200000
    for row, energy in zip(result.final_states, result.final_energies):
        assert model.energy(row) == energy


# ---------------------------------------------------------------------------
# dimod samplers

SAMPLERS = [
    (PolyAnnealingSampler, {"num_sweeps": 200}),
    (PolyTemperingSampler, {"num_sweeps": 100, "num_replicas": 4}),
]


@pytest.fixture
def hubo():
    return dimod.BinaryPolynomial(
        {("a", "b", "c"): -3.0, ("a", "d"): 1.5, ("b", "c", "d", "e"): 2.0, ("e",): -0.5, ("c",): 0.25, (): 1.0},
        "BINARY",
    )


@pytest.mark.parametrize("sampler, params", SAMPLERS)
def test_polynomial_entry_points_find_the_ground_state(sampler, params, hubo):
    exact = dimod.ExactPolySolver().sample_poly(hubo).first.energy
    spin = hubo.to_spin()
    constant = spin.get(frozenset(), 0.0)
    h = {next(iter(v)): b for v, b in spin.items() if len(v) == 1}
    J = {tuple(v): b for v, b in spin.items() if len(v) > 1}
    calls = [  # (sample set, its polynomial, what the exact ground energy is shifted by)
        (sampler().sample_hubo(dict(hubo.items()), num_reads=4, seed=1, **params), hubo, 0.0),
        (sampler().sample_poly(hubo, num_reads=4, seed=1, **params), hubo, 0.0),
        (sampler().sample(hubo, num_reads=4, seed=1, **params), hubo, 0.0),
        (sampler().sample_poly(spin, num_reads=4, seed=1, **params), spin, 0.0),
        # h and J carry no constant
        (sampler().sample_hising(h, J, num_reads=4, seed=1, **params), spin, -constant),
    ]
    for sampleset, poly, shift in calls:
        assert sampleset.vartype is poly.vartype
        np.testing.assert_allclose(sampleset.record.energy, poly.energies(sampleset) + shift)
        assert sampleset.first.energy == pytest.approx(exact + shift)


def test_a_quadratic_model_is_sampled_as_a_polynomial():
    bqm = dimod.BinaryQuadraticModel({"x": 1.0, "y": -1.0, "z": 0.0}, {("x", "y"): -2.0}, 0.5, "SPIN")
    sampleset = PolyAnnealingSampler().sample(bqm, num_reads=3, seed=2, num_sweeps=100)
    assert set(sampleset.variables) == {"x", "y", "z"}
    dimod.testing.assert_sampleset_energies(sampleset, bqm)
    assert sampleset.first.energy == pytest.approx(dimod.ExactSolver().sample(bqm).first.energy)


@pytest.fixture
def dqm():
    rng = np.random.default_rng(4)
    dqm = dimod.DiscreteQuadraticModel()
    for name, k in zip("pqrs", (2, 3, 4, 5)):
        dqm.add_variable(k, name)
        dqm.set_linear(name, rng.normal(size=k))
    for u, v in (("p", "q"), ("q", "r"), ("r", "s"), ("p", "s")):
        dqm.set_quadratic(
            u, v, {(a, b): rng.normal() for a in range(dqm.num_cases(u)) for b in range(dqm.num_cases(v))}
        )
    dqm.offset = 2.0
    return dqm


@pytest.mark.parametrize("sampler, params", SAMPLERS)
def test_sample_dqm_returns_one_case_per_variable_and_the_optimum(sampler, params, dqm):
    sampleset = sampler().sample_dqm(dqm, num_reads=5, seed=3, **params)
    dimod.testing.assert_sampleset_energies_dqm(sampleset, dqm)
    for v in dqm.variables:
        assert set(sampleset.record.sample[:, sampleset.variables.index(v)]) <= set(range(dqm.num_cases(v)))
    exact = min(
        dqm.energies(
            (np.array(list(itertools.product(*[range(dqm.num_cases(v)) for v in dqm.variables]))), list(dqm.variables))
        )
    )
    assert sampleset.first.energy == pytest.approx(exact)


def one_hot_cqm(groups=((3, "a"), (4, "b"), (2, "c")), free=("f",), seed=5):
    rng = np.random.default_rng(seed)
    cqm = dimod.ConstrainedQuadraticModel()
    names = [f"{g}{k}" for size, g in groups for k in range(size)] + list(free)
    objective = dimod.BinaryQuadraticModel({v: rng.normal() for v in names}, {}, 0.0, "BINARY")
    for u, v in itertools.combinations(names, 2):
        if rng.random() < 0.5:
            objective.add_quadratic(u, v, rng.normal())
    cqm.set_objective(objective)
    for size, g in groups:
        cqm.add_discrete([f"{g}{k}" for k in range(size)], label=g)
    return cqm


@pytest.mark.parametrize("sampler, params", SAMPLERS)
def test_sample_cqm_keeps_every_sample_feasible_and_finds_the_optimum(sampler, params):
    cqm = one_hot_cqm()
    sampleset = sampler().sample_cqm(cqm, num_reads=6, seed=4, return_state="final", **params)
    assert sampleset.record.is_feasible.all()
    dimod.testing.assert_sampleset_energies_cqm(sampleset, cqm)
    exact = dimod.ExactCQMSolver().sample_cqm(cqm).filter(lambda d: d.is_feasible).first.energy
    best = sampler().sample_cqm(cqm, num_reads=6, seed=4, **params)
    assert best.first.energy == pytest.approx(exact)


def test_sample_cqm_starts_from_feasible_user_states():
    cqm = one_hot_cqm()
    start = {v: 0 for v in cqm.variables} | {"a2": 1, "b1": 1, "c0": 1, "f": 1}
    sampleset = PolyAnnealingSampler().sample_cqm(
        cqm, num_reads=1, initial_states=start, beta_range=(1e6, 1e6), num_sweeps=1, return_state="final", seed=0
    )
    # at an enormous beta only downhill moves happen, so the state moved at most downhill from the start
    assert sampleset.first.energy <= cqm.objective.energy(start) + 1e-12
    with pytest.raises(ValueError, match="one-hot"):
        PolyAnnealingSampler().sample_cqm(cqm, initial_states=start | {"a0": 1}, num_reads=1)


def _with(cqm, build):
    build(cqm)
    return cqm


@pytest.mark.parametrize(
    "cqm, message",
    [
        (_with(one_hot_cqm(), lambda c: c.add_constraint([("a0", 1), ("b0", 1)], "<=", 1, label="le")), "'le'"),
        (_with(one_hot_cqm(), lambda c: c.add_constraint([("a0", 2), ("b0", 1)], "==", 1, label="w")), "'w'"),
        (_with(one_hot_cqm(), lambda c: c.add_constraint([("a0", 1), ("b0", 1)], "==", 1, label="x")), "two one-hot"),
        (_with(one_hot_cqm(), lambda c: c.add_variable("INTEGER", "i")), "INTEGER"),
    ],
)
def test_sample_cqm_refuses_other_constraints_naming_the_penalty_route(cqm, message):
    with pytest.raises(ValueError, match=message) as info:
        PolyAnnealingSampler().sample_cqm(cqm, num_reads=1)
    assert "dimod.cqm_to_bqm" in str(info.value)


def test_sampler_reads_do_not_depend_on_threads_and_unknown_parameters_are_refused(hubo):
    a = PolyAnnealingSampler().sample_poly(hubo, num_reads=6, seed=11, num_sweeps=50, return_state="final")
    b = PolyAnnealingSampler().sample_poly(hubo, num_reads=6, seed=11, num_sweeps=50, return_state="final")
    np.testing.assert_array_equal(a.record.sample, b.record.sample)
    with pytest.raises(ValueError, match="unknown parameters: sweeps"):
        PolyAnnealingSampler().sample_poly(hubo, sweeps=10)
    assert isinstance(dravena.PolyAnnealingSampler(), dimod.PolySampler)


# ---------------------------------------------------------------------------
# Command line and files


@pytest.fixture
def poly_files(tmp_path, hubo):
    term_list = tmp_path / "h.poly"
    term_list.write_text(
        "# vartype=BINARY\n# a comment\n-3 a b c\n1.5 a d\n2 b c d e\n-0.5 e\n0.25 c\n1\n",
        encoding="utf-8",
    )
    document = tmp_path / "h.json"
    document.write_text(json.dumps([dravena.io.polynomial_document(hubo)]), encoding="utf-8")
    return {"poly": term_list, "json": document}


@pytest.mark.parametrize("kind", ["poly", "json"])
def test_polynomial_files_read_back_and_solve_from_the_command_line(poly_files, hubo, kind, capsys):
    fmt, models = dravena.read_problems(poly_files[kind])
    assert fmt == kind and models == [hubo]
    assert cli.main([str(poly_files[kind]), "--seed", "2", "--num-reads", "4", "--json"]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert doc["sampler"] == "poly"
    assert doc["problems"][0]["best_energy"] == pytest.approx(dimod.ExactPolySolver().sample_poly(hubo).first.energy)
    assert doc["problems"][0]["seed"] == 2


@pytest.mark.parametrize(
    "text, args, words",
    [
        ("-3 a b c\n", [], "vartype"),
        ("# vartype=SPIN\n1 a a b\n", [], "repeated"),
        ("# vartype=SPIN\nx a b\n", [], "line 2"),
        ("# vartype=SPIN\n1 a b c\n", ["--sampler", "sa"], "--sampler poly or poly-pt"),
    ],
)
def test_polynomial_file_and_sampler_errors(tmp_path, capsys, text, args, words):
    path = tmp_path / "bad.poly"
    path.write_text(text, encoding="utf-8")
    assert cli.main([str(path), *args]) == 2
    assert words in capsys.readouterr().err
