"""SQA chains held at a fixed (beta, Gamma) sample the transverse-field thermal state.

For H = H_z - Gamma * sum_i sigma_x_i on 3-4 spins, the mean classical energy
<H_z> = Tr(H_z e^{-beta H}) / Z is known exactly (numpy diagonalisation), and so is its
P-slice Trotter approximation, which is what the path-integral chains sample exactly:
Tr(E (D T)^P) / Tr((D T)^P) with D = exp(-beta/P * E) and T the product over spins of
[[cosh a, sinh a], [sinh a, cosh a]], a = beta*Gamma/P. Sampled means are compared with
the Trotter value within the measured error (the spread of independent runs held at
the point, fixed seeds), the Trotter value with the quantum one within its known
O(1/P^2) bias, and each check must be able to tell a wrong Gamma apart.
"""

import itertools

import numpy as np
import pytest

import _dravena as dv
from conftest import all_states

Z = 5.0


def classical_energies(h, J):
    s = all_states(len(h)).astype(float)
    return s @ h + 0.5 * np.einsum("ki,ij,kj->k", s, J, s)


def exact_quantum(h, J, beta, gamma):
    n = len(h)
    sx, eye = np.array([[0.0, 1.0], [1.0, 0.0]]), np.eye(2)
    # all_states puts bit i of the basis index on spin i: spin 0 is the fastest index,
    # i.e. the last factor of the Kronecker product.
    H = np.diag(classical_energies(h, J))
    for i in range(n):
        op = np.array([[1.0]])
        for j in reversed(range(n)):
            op = np.kron(op, sx if j == i else eye)
        H -= gamma * op
    w, v = np.linalg.eigh(H)
    rho = (v * np.exp(-beta * (w - w.min()))) @ v.T
    return float(np.trace(np.diag(np.diag(H)) @ rho) / np.trace(rho))


def exact_trotter(h, J, beta, gamma, P):
    n, E = len(h), classical_energies(h, J)
    a = beta * gamma / P
    t1 = np.array([[np.cosh(a), np.sinh(a)], [np.sinh(a), np.cosh(a)]])
    T = np.array([[1.0]])
    for _ in range(n):
        T = np.kron(T, t1)  # a flip of any spin costs sinh: symmetric in the order of factors
    d = np.exp(-0.5 * beta / P * (E - E.min()))
    M = d[:, None] * T * d[None, :]
    w, v = np.linalg.eigh(M)
    MP = (v * w**P) @ v.T
    return float(np.diag(MP) @ E / np.trace(MP))


def dense_triangle():
    J = np.array([[0, 1.0, 0.4], [1.0, 0, -0.7], [0.4, -0.7, 0]])
    h = np.array([0.3, -0.5, 0.2])
    return dv.DenseIsing(h, J), h, J


def sparse_square():
    h = np.array([0.25, 0.0, -0.5, 0.5])
    edges = [(0, 1, 1.0), (1, 2, -0.5), (2, 3, 1.0), (3, 0, 0.75), (0, 2, 0.5)]
    J = np.zeros((4, 4))
    for i, j, v in edges:
        J[i, j] = J[j, i] = v
    return dv.SparseIsing(h, [dv.SparseEdge(i, j, v) for i, j, v in edges], 4), h, J


MODELS = {"dense3": dense_triangle, "sparse4": sparse_square}
MIXES = {"slice": (1, 0, 0), "slice+cluster": (1, 0, 1), "slice+worldline": (1, 1, 0), "cluster": (0, 0, 1)}
POINTS = [(1.0, 1.0), (2.0, 0.6)]
P = 8


def independent_means(model, schedule, slices, sweeps, runs, burn_in, seed):
    """Time averages of the slice-averaged energy of independent single-replica runs:
    independent samples, so their spread gives an honest error however slowly a
    move mixes (batch means of one run underestimate it when it mixes slowly)."""
    out = []
    for r in range(runs):
        a = dv.SQAAnnealer(model, schedule, slices, 1)
        a.set_seed(seed + r)
        out.append(np.mean(a.run(*sweeps).energy_trace[burn_in:]))
    return np.asarray(out)


@pytest.mark.slow
@pytest.mark.parametrize("point", POINTS, ids=[f"beta{b}-gamma{g}" for b, g in POINTS])
@pytest.mark.parametrize("mix", MIXES, ids=list(MIXES))
@pytest.mark.parametrize("name", MODELS)
def test_fixed_point_samples_the_thermal_classical_energy(name, mix, point):
    model, h, J = MODELS[name]()
    beta, gamma = point
    # Points of several sweeps each; the first fifth is burn-in.
    steps, burn_in, rounds, runs = 500, 100, 3, 48
    schedule = dv.SQASchedule.from_vectors([beta] * steps, [gamma] * steps)
    sweeps = [rounds * k for k in MIXES[mix]]
    seed = 1000 * list(MODELS).index(name) + 100 * list(MIXES).index(mix) + 10 * POINTS.index(point)
    samples = independent_means(model, schedule, P, sweeps, runs, burn_in, seed)
    est, err = samples.mean(), samples.std(ddof=1) / np.sqrt(runs)
    trotter = exact_trotter(h, J, beta, gamma, P)
    quantum = exact_quantum(h, J, beta, gamma)
    wrong = exact_trotter(h, J, beta, 1.25 * gamma, P)
    assert abs(est - trotter) < Z * err, f"sampled {est:.5f} +- {err:.5f}, exact at P={P} {trotter:.5f}"
    # And so the quantum value, within the error plus the Trotter bias at this P.
    assert abs(est - quantum) < Z * err + abs(trotter - quantum)
    assert abs(wrong - trotter) > 2 * Z * err, "too noisy to tell a wrong field"
    print(
        f"{name} {mix} beta={beta} gamma={gamma} P={P}: sampled {est:.5f} +- {err:.5f}, "
        f"Trotter {trotter:.5f}, quantum {quantum:.5f}, wrong-gamma {wrong:.5f}"
    )


def test_trotter_value_converges_to_the_quantum_one():
    _, h, J = dense_triangle()
    exact = exact_quantum(h, J, 1.0, 1.0)
    errors = [abs(exact_trotter(h, J, 1.0, 1.0, p) - exact) for p in (4, 8, 16, 32)]
    # Second order in 1/P: halving the step quarters the error.
    for coarse, fine in itertools.pairwise(errors):
        assert fine == pytest.approx(coarse / 4, rel=0.1)


def test_one_slice_samples_the_classical_boltzmann_weight():
    # With one slice the imaginary-time bond joins a spin to itself and never
    # changes: slice moves are plain Metropolis at beta, whatever Gamma is. Charging
    # that bond (4J on every flip, about 5 here) would make both directions of a
    # flip uphill and sample near 2 beta.
    from conftest import exact_thermal, make_problem

    p = make_problem("sparse", 8, seed=104)
    beta = 0.8
    schedule = dv.SQASchedule.from_vectors([beta] * 500, [0.1] * 500)
    samples = independent_means(p.model, schedule, 1, (3, 0), 48, 100, 12)
    est, err = samples.mean(), samples.std(ddof=1) / np.sqrt(len(samples))
    exact, _ = exact_thermal(p, beta)
    colder, _ = exact_thermal(p, 2 * beta)
    assert abs(est - exact) < Z * err, f"sampled {est:.5f} +- {err:.5f}, exact {exact:.5f}"
    assert abs(colder - exact) > 2 * Z * err
