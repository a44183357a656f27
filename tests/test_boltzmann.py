"""Chains held at a fixed beta must sample the Boltzmann distribution.

On models small enough to enumerate, sampled thermal averages are compared with the
exact ones. Tolerances come from the measured spread (independent replicas or runs,
or batch means of one long chain), and every run is seeded, so these tests are
deterministic yet fail on a wrong acceptance rule, temperature scaling, sweep order
or exchange rule.
"""

import numpy as np
import pytest

import _dravena as dv
from conftest import all_states, exact_thermal, make_problem

Z = 5.0  # allowed deviation in standard errors

CASES = [
    ("dense", 7, 101, 0.6),
    ("dense", 9, 102, 1.0),
    ("sparse", 8, 103, 0.8),
    ("sparse", 10, 104, 1.0),
    ("dense-int", 8, 105, 0.4),
    ("sparse-int", 9, 106, 0.5),
]
case_ids = [f"{k}-n{n}-beta{b}" for k, n, _, b in CASES]


def assert_matches(samples, exact, what, power_against=None):
    """Mean of independent samples agrees with exact within Z standard errors.

    power_against: an exact value the estimate must be able to tell apart, so the
    comparison is not vacuous.
    """
    samples = np.asarray(samples, dtype=float)
    est = samples.mean()
    err = samples.std(ddof=1) / np.sqrt(len(samples))
    assert err > 0, what
    assert abs(est - exact) < Z * err, f"{what}: sampled {est:.5f} +- {err:.5f}, exact {exact:.5f}"
    if power_against is not None:
        assert abs(power_against - exact) > 2 * Z * err, f"{what}: too noisy to be a test"


def batch_means(trace, burn_in, batches):
    x = np.asarray(trace[burn_in:], dtype=float)
    size = len(x) // batches
    return x[: size * batches].reshape(batches, size).mean(axis=1)


@pytest.mark.parametrize("kind, n, seed, beta", CASES, ids=case_ids)
def test_replicas_at_fixed_beta(kind, n, seed, beta):
    p = make_problem(kind, n, seed)
    steps, burn_in = 300, 100
    a = dv.ReplicaAnnealer(p.model, dv.AnnealSchedule.from_betas([beta] * steps), 128)
    a.set_seed(seed)
    r = a.run(1)
    e_exact, m_exact = exact_thermal(p, beta)
    e_hotter, _ = exact_thermal(p, 0.75 * beta)
    reps = r.replicas
    assert_matches([np.mean(x.energy_trace[burn_in:]) for x in reps], e_exact, "energy", power_against=e_hotter)
    assert_matches([np.mean(x.magnetization_trace[burn_in:]) for x in reps], m_exact, "magnetisation")
    # The replica averages are the same samples seen the other way round.
    assert np.mean(r.average_energy_trace[burn_in:]) == pytest.approx(
        np.mean([np.mean(x.energy_trace[burn_in:]) for x in reps]), rel=1e-12, abs=1e-12
    )


@pytest.mark.parametrize("kind, n, seed, beta", CASES, ids=case_ids)
def test_single_chain_at_fixed_beta(kind, n, seed, beta):
    p = make_problem(kind, n, seed)
    steps, burn_in = 20000, 500
    a = dv.Annealer(p.model, dv.AnnealSchedule.from_betas([beta] * steps))
    a.set_seed(seed)
    metrics = dv.MetricsObserver()
    r = a.run(1, metrics)
    e_exact, m_exact = exact_thermal(p, beta)
    e_hotter, _ = exact_thermal(p, 0.75 * beta)
    assert_matches(batch_means(r.energy_trace, burn_in, 25), e_exact, "energy", power_against=e_hotter)
    assert_matches(batch_means(metrics.magnetization_trace, burn_in, 25), m_exact, "magnetisation")


PT_CASES = [("dense", 8, 201), ("sparse", 9, 202)]
PT_LADDER = [0.25, 0.6, 1.2, 2.2]


@pytest.mark.parametrize("kind, n, seed", PT_CASES, ids=[f"{k}-n{n}" for k, n, _ in PT_CASES])
def test_parallel_tempering_rungs_at_their_beta(kind, n, seed):
    # Every rung must hold its own Boltzmann distribution: a wrong exchange rule moves
    # hot configurations onto cold rungs and biases these means.
    p = make_problem(kind, n, seed)
    pa = dv.ParallelTemperingAnnealer(p.model, PT_LADDER)
    pa.set_seed(seed)
    finals = np.array([pa.run(1, 40, 1).final_energies for _ in range(400)])
    for k, beta in enumerate(PT_LADDER):
        exact, _ = exact_thermal(p, beta)
        assert_matches(finals[:, k], exact, f"rung {k} (beta {beta})")


@pytest.mark.parametrize("kind, n, seed", PT_CASES, ids=[f"{k}-n{n}" for k, n, _ in PT_CASES])
def test_parallel_tempering_ladder_average(kind, n, seed):
    p = make_problem(kind, n, seed)
    ladder = PT_LADDER + [3.0]
    exact = np.mean([exact_thermal(p, b)[0] for b in ladder])
    hotter = np.mean([exact_thermal(p, 0.75 * b)[0] for b in ladder])
    pa = dv.ParallelTemperingAnnealer(p.model, ladder)
    pa.set_seed(seed)
    burn_in = 40
    runs = [np.mean(pa.run(1, 240, 2).average_energy_trace[burn_in:]) for _ in range(40)]
    assert_matches(runs, exact, "ladder mean energy", power_against=hotter)


def test_exact_helper_limits():
    # Guards the oracle itself: beta = 0 averages uniformly, large beta picks the ground state.
    p = make_problem("dense", 6, seed=5)

    energies = [p.model.energy(list(s)) for s in all_states(6)]
    assert exact_thermal(p, 0.0)[0] == pytest.approx(np.mean(energies))
    assert exact_thermal(p, 200.0)[0] == pytest.approx(min(energies))
