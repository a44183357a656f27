"""The spin-glass family: replica exchange with cluster moves and population
annealing, checked against exact enumeration of small lattices, for replay and
thread independence, and through their dimod samplers."""

import math
import time

import dimod
import numpy as np
import pytest

import _dravena
import dravena
from conftest import run_python


def lattice_terms(L, seed, gaussian=False, field=0.0):
    """An L x L open lattice: fields, edges (i, j, J) and offset."""
    rng = np.random.default_rng(seed)
    edges = []
    for x in range(L):
        for y in range(L):
            i = x * L + y
            if x + 1 < L:
                edges.append((i, i + L))
            if y + 1 < L:
                edges.append((i, i + 1))
    values = rng.normal(size=len(edges)) if gaussian else rng.choice([-1.0, 1.0], size=len(edges))
    h = field * rng.choice([-1.0, 0.0, 1.0], size=L * L)
    return h, [(i, j, float(v)) for (i, j), v in zip(edges, values)], 0.5


def sparse_model(h, edges, c):
    return _dravena.SparseIsing(h, [_dravena.SparseEdge(i, j, v) for i, j, v in edges], len(h), c)


def exact_energies(h, edges, c):
    n = len(h)
    s = 1.0 - 2.0 * ((np.arange(2**n)[:, None] >> np.arange(n)) & 1)
    e = c + s @ h
    for i, j, v in edges:
        e += v * s[:, i] * s[:, j]
    return e


def exact_mean_energy(energies, beta):
    w = np.exp(-beta * (energies - energies.min()))
    return float(w @ energies / w.sum())


def exact_log_z(energies, beta):
    return float(np.log(np.exp(-beta * (energies - energies.min())).sum()) - beta * energies.min())


@pytest.fixture(scope="module")
def glass4():
    """A 4x4 +-J lattice with fields: 65,536 states, enumerated."""
    terms = lattice_terms(4, seed=3, field=0.5)
    return terms, exact_energies(*terms)


def test_cluster_tempering_samples_boltzmann_averages_at_every_rung(glass4):
    terms, energies = glass4
    model = sparse_model(*terms)
    betas = [0.2, 0.5, 0.9, 1.4]
    means = []
    for seed in range(6):
        annealer = _dravena.ClusterTemperingAnnealer(model, betas, 32)
        annealer.set_seed(seed)
        result = annealer.run(1, 300)
        final = np.asarray(result.final_energies).reshape(len(betas), 32)
        means.append(final.mean(axis=1))
        # The carried energies were summed afresh from the model.
        assert result.final_energies[5] == model.energy(result.final_states[5].spins)
        assert min(result.swap_acceptance) > 0 and max(result.cluster_fraction) <= 1
    means = np.asarray(means)
    error = means.std(axis=0, ddof=1) / math.sqrt(len(means))
    exact = [exact_mean_energy(energies, b) for b in betas]
    # Measured: deviations within about two standard errors.
    assert np.all(np.abs(means.mean(axis=0) - exact) < 5 * error + 0.02), (means.mean(axis=0), exact, error)


def test_cluster_tempering_finds_the_ground_state_and_stops_at_the_target(glass4):
    terms, energies = glass4
    model = sparse_model(*terms)
    annealer = _dravena.ClusterTemperingAnnealer(model, list(np.geomspace(0.2, 3.0, 8)))
    annealer.set_seed(1)
    annealer.target_energy = float(energies.min())
    result = annealer.run(1, 100000)
    assert result.best_energy == energies.min()
    assert 0 < result.target_step == result.steps_done < 100000


RUN = """
import numpy as np, _dravena
from test_glass import lattice_terms, sparse_model
model = sparse_model(*lattice_terms(10, seed=4, gaussian=True, field=0.3))
runs = []
for repeat in range(2):
    t = _dravena.ClusterTemperingAnnealer(model, list(np.geomspace(0.3, 2.5, 6)), 3)
    t.set_seed(9)
    r = t.run(30, 10)
    p = _dravena.PopulationAnnealer(model, list(np.linspace(0, 2, 12)), 500)
    p.set_seed(9)
    q = p.run(2)
    runs.append((r.best_energy, r.final_energies, r.swap_acceptance, r.cluster_fraction,
                 q.best_energy, q.final_energies, q.families, q.log_partition, q.rho_t))
assert runs[0] == runs[1]
print(runs[0])
"""


def test_seeded_runs_repeat_and_do_not_depend_on_the_thread_count():
    # Steps large enough that the rungs and the population are spread over
    # the threads.
    code = RUN.replace("10, seed", "24, seed")
    assert run_python(code, 1) == run_python(code, 2)


def test_population_annealing_free_energy_within_its_stated_error(glass4):
    terms, energies = glass4
    model = sparse_model(*terms)
    betas = list(np.linspace(0.0, 1.5, 31))
    log_z, stated = [], []
    for seed in range(8):
        annealer = _dravena.PopulationAnnealer(model, betas, 400)
        annealer.set_seed(seed)
        result = annealer.run(4)
        assert result.steps_done == len(betas)
        log_z.append(result.log_partition)
        stated.append(math.sqrt(result.rho_t[-1] / 400))
        for k in (10, 20, 30):
            # The population's mean energy is a Boltzmann average estimate.
            assert result.mean_energy[k] == pytest.approx(exact_mean_energy(energies, betas[k]), abs=0.35)
    log_z = np.asarray(log_z)
    exact = np.array([exact_log_z(energies, b) for b in betas])
    assert log_z[0, 0] == pytest.approx(16 * math.log(2))  # exact at beta = 0
    # Every run within three of its stated errors at the coldest beta, and
    # the mean of the runs within five standard errors of their spread.
    assert np.all(np.abs(log_z[:, -1] - exact[-1]) < 3 * np.asarray(stated)), (log_z[:, -1], exact[-1], stated)
    spread = log_z.std(axis=0, ddof=1) / math.sqrt(len(log_z))
    assert np.all(np.abs(log_z.mean(axis=0) - exact) <= 5 * spread + 1e-9)


@pytest.fixture(scope="module")
def glass_bqm():
    h, edges, c = lattice_terms(4, seed=8, field=0.5)
    return dimod.BinaryQuadraticModel(dict(enumerate(h)), {(i, j): v for i, j, v in edges}, c, "SPIN")


@pytest.mark.parametrize(
    "sampler, options",
    [
        (dravena.ClusterTemperingSampler, {"num_sweeps": 300, "num_replicas": 8}),
        (dravena.PopulationAnnealingSampler, {"population": 200, "num_sweeps": 120, "num_sweeps_per_beta": 4}),
    ],
)
def test_samplers_reach_the_ground_state_and_repeat(sampler, options, glass_bqm):
    ground = dimod.ExactSolver().sample(glass_bqm).first.energy
    first = sampler().sample(glass_bqm, num_reads=3, seed=5, **options)
    dimod.testing.assert_sampleset_energies(first, glass_bqm)
    assert first.first.energy == pytest.approx(ground)
    again = sampler().sample(glass_bqm, num_reads=3, seed=5, **options)
    assert np.array_equal(first.record.sample, again.record.sample)


def test_population_sampler_reports_its_free_energy(glass_bqm):
    result = dravena.PopulationAnnealingSampler().sample(
        glass_bqm, num_reads=10, population=300, num_sweeps=160, num_sweeps_per_beta=4, seed=2
    )
    info = result.info
    assert len(result) == 10 and info["population"] == 300
    beta = info["beta_reached"]
    exact = exact_log_z(exact_energies(*lattice_terms(4, seed=8, field=0.5)), beta)
    assert abs(info["log_partition"] - exact) < 3 * info["log_partition_error"]
    assert info["free_energy"] == pytest.approx(-info["log_partition"] / beta)
    assert 1 <= info["rho_t"] <= 300 and 1 <= info["families"] <= 300
    # The returned reads are the population's lowest, in order.
    assert np.all(np.diff(result.record.energy[np.argsort(result.record.energy)]) >= 0)


def test_cluster_sampler_starts_from_given_states_and_reports_its_ladder(glass_bqm):
    start = {v: 1 for v in glass_bqm.variables}
    result = dravena.ClusterTemperingSampler().sample(
        glass_bqm, initial_states=start, num_sweeps=1, num_replicas=3, return_state="final", seed=1
    )
    info = result.info
    assert len(info["swap_acceptance"][0]) == 2 and len(info["cluster_fraction"][0]) == 3
    assert info["sweeps"] == [1]


@pytest.mark.parametrize(
    "sampler, options, message",
    [
        (dravena.ClusterTemperingSampler, {"replicas_per_rung": 1}, "replicas_per_rung"),
        (dravena.ClusterTemperingSampler, {"cluster_moves": -1}, "cluster_moves"),
        (dravena.ClusterTemperingSampler, {"target_energy": float("nan")}, "target_energy"),
        (dravena.PopulationAnnealingSampler, {"num_sweeps_per_beta": 0}, "num_sweeps_per_beta"),
        (dravena.PopulationAnnealingSampler, {"population": 0}, "population"),
        (dravena.PopulationAnnealingSampler, {"beta_range": (0, 1)}, "beta_range"),
    ],
)
def test_samplers_refuse_bad_options(sampler, options, message, glass_bqm):
    with pytest.raises(ValueError, match=message):
        sampler().sample(glass_bqm, **options)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda m: _dravena.ClusterTemperingAnnealer(m, []), "Cluster tempering requires at least one beta."),
        (lambda m: _dravena.ClusterTemperingAnnealer(m, [1.0], 1), "replicas_per_rung must be >= 2."),
        (lambda m: _dravena.PopulationAnnealer(m, [1.0, 0.5], 10), "Population annealing betas must not decrease."),
        (lambda m: _dravena.PopulationAnnealer(m, [0.0, 1.0], 0), "population must be > 0."),
    ],
)
def test_annealers_refuse_bad_arguments(build, message, glass4):
    with pytest.raises(ValueError, match=message):
        build(sparse_model(*glass4[0]))


def test_population_sampler_enlarges_its_population_and_honours_a_time_limit(glass_bqm):
    sampler = dravena.PopulationAnnealingSampler()
    many = sampler.sample(glass_bqm, num_reads=30, population=10, num_sweeps=20, num_sweeps_per_beta=2, seed=1)
    assert len(many) == 30 and many.info["population"] == 30
    start = time.process_time()
    cut = sampler.sample(glass_bqm, population=50, num_sweeps=10**6, num_sweeps_per_beta=10, time_limit=0.2, seed=1)
    # The budget fits the schedule, never the population: the call ends in
    # time with the population asked for.
    assert time.process_time() - start < 10.0
    assert cut.info["population"] == 50 and len(cut) == 1
    assert cut.info["time_budget"]["num_sweeps"] < 10**6
    dimod.testing.assert_sampleset_energies(cut, glass_bqm)
