"""The lanes engine (SQALanesAnnealer): SQAAnnealer's moves and Trotter action with
each replica's ring of slices cut into up to eight lanes of consecutive slices swept
side by side.

It draws its own stream, so it is held to the physics rather than to SQAAnnealer's
bits: chains at a fixed (beta, Gamma) against the exact P-slice Trotter value (with the
lanes laid out every way: eight lanes of two slices, three of two, one of five, the
double bond of two slices), slices without bonds against the Boltzmann weight at
beta/P and against each other (lanes that drew alike would correlate them), and the
portable form against the AVX-512 form bit for bit. Replay, stream continuation,
thread independence, stops and reported energies are held by the annealer contracts
(tests/test_annealer_contracts.py).
"""

import numpy as np
import pytest

import _dravena as dv
from conftest import all_states, make_problem
from test_sqa_physics import MODELS, POINTS, Z, exact_quantum, exact_trotter

# slices: the lanes they fill and the slices per lane.
LAYOUTS = {16: (8, 2), 6: (3, 2), 5: (1, 5), 2: (1, 2)}
MIXES = {"slice": (1, 0), "slice+worldline": (1, 1)}


def lane_means(model, schedule, slices, sweeps, runs, burn_in, seed):
    """Time averages of the slice-averaged energy of independent single-replica runs."""
    out = []
    for r in range(runs):
        a = dv.SQALanesAnnealer(model, schedule, slices, 1)
        a.set_seed(seed + r)
        out.append(np.mean(a.run(*sweeps).energy_trace[burn_in:]))
    return np.asarray(out)


def test_layouts():
    for slices, (live, _) in LAYOUTS.items():
        assert dv.SQALanesAnnealer.live_lanes(slices) == live
    assert [dv.SQALanesAnnealer.live_lanes(p) for p in (1, 3, 4, 8, 24, 32)] == [1, 1, 2, 4, 8, 8]


@pytest.mark.parametrize("slices", LAYOUTS)
@pytest.mark.parametrize("point", POINTS, ids=[f"beta{b}-gamma{g}" for b, g in POINTS])
@pytest.mark.parametrize("mix", MIXES)
@pytest.mark.parametrize("name", MODELS)
def test_fixed_point_samples_the_trotter_energy(name, mix, point, slices):
    model, h, J = MODELS[name]()
    beta, gamma = point
    # Single-slice moves against 2J bonds mix slowly at 16 slices: more sweeps per point there.
    steps, burn_in, rounds, runs = 500, 100, 3 * (1 + slices // 8), 64
    schedule = dv.SQASchedule.from_vectors([beta] * steps, [gamma] * steps)
    sweeps = [rounds * k for k in MIXES[mix]]
    seed = 1000 * list(MODELS).index(name) + 100 * list(MIXES).index(mix) + 10 * POINTS.index(point) + slices
    samples = lane_means(model, schedule, slices, sweeps, runs, burn_in, seed)
    est, err = samples.mean(), samples.std(ddof=1) / np.sqrt(runs)
    trotter = exact_trotter(h, J, beta, gamma, slices)
    wrong = exact_trotter(h, J, beta, 1.25 * gamma, slices)
    assert abs(est - trotter) < Z * err, f"sampled {est:.5f} +- {err:.5f}, exact at P={slices} {trotter:.5f}"
    assert abs(est - exact_quantum(h, J, beta, gamma)) < Z * err + abs(trotter - exact_quantum(h, J, beta, gamma))
    assert abs(wrong - trotter) > 2 * Z * err, "too noisy to tell a wrong field"


def boltzmann_moments(p, beta):
    s = all_states(p.n).astype(float)
    e = p.c + s @ p.h + 0.5 * np.einsum("ki,ij,kj->k", s, p.J, s)
    w = np.exp(-beta * (e - e.min()))
    w /= w.sum()
    mean = float(w @ e)
    return mean, float(w @ (e - mean) ** 2)


def batch_error(x, batches=30):
    means = np.asarray([b.mean() for b in np.array_split(x, batches)])
    return means.std(ddof=1) / np.sqrt(batches)


@pytest.mark.parametrize("slices, replicas", [(16, 2), (32, 1), (6, 3)])
def test_slices_without_bonds_are_independent_boltzmann_samples(slices, replicas):
    # A field so strong that the Trotter coupling is 0: every slice is a classical
    # system at beta/P of its own. The mean of all R*P slice energies (the trace)
    # then has the Boltzmann mean at beta/P and a variance R*P times smaller than
    # one slice's; slices that drew alike in different lanes would correlate and
    # inflate it (up to 8 times).
    p = make_problem("sparse", 6, seed=31)
    beta, steps, burn_in = 0.5 * slices, 3000, 100
    schedule = dv.SQASchedule.from_vectors([beta] * steps, [1e4] * steps)
    a = dv.SQALanesAnnealer(p.model, schedule, slices, replicas)
    a.set_seed(11 + slices)
    trace = np.asarray(a.run(2, 0).energy_trace[burn_in:])
    mean, variance = boltzmann_moments(p, 0.5)
    assert abs(trace.mean() - mean) < Z * batch_error(trace)
    assert trace.var() == pytest.approx(variance / (slices * replicas), rel=0.2)


def test_one_slice_samples_the_classical_boltzmann_weight():
    # One slice fills one lane; its bond joins a spin to itself and never changes.
    p = make_problem("sparse", 8, seed=104)
    beta = 0.8
    schedule = dv.SQASchedule.from_vectors([beta] * 500, [0.1] * 500)
    samples = lane_means(p.model, schedule, 1, (3, 0), 48, 100, 12)
    est, err = samples.mean(), samples.std(ddof=1) / np.sqrt(len(samples))
    exact, _ = boltzmann_moments(p, beta)
    colder, _ = boltzmann_moments(p, 2 * beta)
    assert abs(est - exact) < Z * err, f"sampled {est:.5f} +- {err:.5f}, exact {exact:.5f}"
    assert abs(colder - exact) > 2 * Z * err


def result_key(r):
    return (
        r.best_energy,
        tuple(r.best_state.spins),
        tuple(r.energy_trace),
        tuple(tuple(s.spins) for s in r.final_states),
        tuple(r.final_energies),
    )


@pytest.mark.skipif(not dv.SQALanesAnnealer.vector_form_available(), reason="no AVX-512 form here")
@pytest.mark.parametrize("kind", ["dense", "sparse", "sparse-int"])
@pytest.mark.parametrize("slices, replicas", [(16, 1), (32, 3), (8, 2), (5, 2)])
def test_portable_form_gives_the_vector_forms_bits(kind, slices, replicas):
    p = make_problem(kind, 40, seed=7)
    steps = 70  # past a refresh of the kept fields and energies
    schedule = dv.SQASchedule.from_vectors([3.0] * steps, list(np.linspace(2.0, 0.01, steps)))
    keys = {}
    for form in ("portable", "avx512", "auto"):
        a = dv.SQALanesAnnealer(p.model, schedule, slices, replicas)
        a.form = form
        a.set_seed(99)
        keys[form] = result_key(a.run(2, 1))
    assert keys["portable"] == keys["avx512"] == keys["auto"]


def test_kept_energies_stay_the_models():
    # The trace is the mean of the energies kept by the moves' changes; on a model
    # whose sums round they must stay within rounding of the slices' own energies.
    p = make_problem("dense", 30, seed=5)
    steps = 200
    schedule = dv.SQASchedule.from_vectors([2.0] * steps, [0.5] * steps)
    a = dv.SQALanesAnnealer(p.model, schedule, 16, 1)
    a.set_seed(3)
    r = a.run(1, 1)
    assert r.best_energy == pytest.approx(p.model.energy(list(r.best_state.spins)), abs=1e-12)
    for s, e in zip(r.final_states, r.final_energies):
        assert e == p.model.energy(list(s.spins))
    assert min(r.energy_trace) >= r.best_energy - 1e-9


def test_errors():
    p = make_problem("sparse", 6, seed=1)
    schedule = dv.SQASchedule.from_vectors([1.0, 2.0], [1.0, 0.5])
    a = dv.SQALanesAnnealer(p.model, schedule, 4, 2)
    with pytest.raises(ValueError, match="At least one"):
        a.run(0, 0)
    a.form = "simd"
    with pytest.raises(ValueError, match="form must be"):
        a.run(1)
    with pytest.raises(ValueError, match="replicas"):
        dv.SQALanesAnnealer(p.model, schedule, 4, 0)
    with pytest.raises(ValueError):
        dv.SQALanesAnnealer(p.model, schedule, 0, 1)
