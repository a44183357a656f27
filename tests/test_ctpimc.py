"""Continuous-time path-integral annealer: physics against exact diagonalisation,
the lattice mode, argument checks and the Python surface.

The quantum model is H = E(sigma^z) - Gamma sum_i sigma^x_i with E the classical
Ising energy of the model. Held at fixed (beta, Gamma), every read samples the
quantum thermal state, and the classical energy of its imaginary-time-zero
configuration averages to <E> = Tr(E e^{-beta H}) / Z; continuous imaginary time
has no Trotter error, so the exact value is the target.
"""

import numpy as np
import pytest

import _dravena as dv
from conftest import make_problem


def exact_quantum_energy(h, J, c, beta, gamma):
    """Tr(H_z e^{-beta H}) / Z for H = H_z - gamma sum_i sigma^x_i, by diagonalisation."""
    n = len(h)
    index = np.arange(2**n)
    spins = 1 - 2 * ((index[:, None] >> np.arange(n)[None, :]) & 1)
    ez = c + spins @ h + 0.5 * np.einsum("ki,ij,kj->k", spins, J, spins)
    H = np.diag(ez.astype(float))
    for i in range(n):
        flipped = index ^ (1 << i)
        H[flipped, index] -= gamma
    w, v = np.linalg.eigh(H)
    p = np.exp(-beta * (w - w.min()))
    populations = (v**2) @ p / p.sum()  # diagonal of the density matrix
    return float(populations @ ez)


def fixed_point_run(model, beta, gamma, qpu, qpc, steps, reads, seed, burn=100, batches=20):
    """Mean classical energy of the trace after burn-in and its batch-means error."""
    schedule = dv.SQASchedule.from_vectors([beta] * steps, [gamma] * steps)
    annealer = dv.CTPIMCAnnealer(model, schedule, qpu, qpc)
    annealer.set_seed(seed)
    trace = np.array(annealer.run(1, reads).energy_trace)[burn:]
    usable = len(trace) // batches * batches
    means = trace[:usable].reshape(batches, -1).mean(axis=1)
    return float(trace.mean()), float(means.std(ddof=1) / np.sqrt(batches))


def two_coupled_qubits():
    h = np.array([0.3, -0.2])
    J = np.array([[0.0, -1.2], [-1.2, 0.0]])
    return dv.DenseIsing(h, J), h, J, 0.0


def random_model(kind, n, seed):
    p = make_problem(kind, n, seed=seed, c=0.5)
    return p.model, p.h, p.J, p.c


def fields_only(n, seed):
    # A dense model with only zero couplings: no edges, every qubit in its own field.
    h = np.random.default_rng(seed).normal(size=n)
    J = np.zeros((n, n))
    return dv.DenseIsing(h, J), h, J, 0.0


# (label, model builder, beta, gamma, qubits_per_update, qubits_per_chain)
PHYSICS_CASES = [
    ("pair-single", two_coupled_qubits, 1.5, 0.8, 1, 1),
    # The two coupled qubits form one block: drawn side by side from the old
    # world lines they would average -0.05 instead of -0.83.
    ("pair-block", two_coupled_qubits, 1.5, 0.8, 2, 2),
    ("dense4-single", lambda: random_model("dense", 4, 3), 1.2, 1.1, 1, 1),
    ("dense4-blocks2", lambda: random_model("dense", 4, 3), 1.2, 1.1, 2, 2),
    ("dense4-one-block", lambda: random_model("dense", 4, 3), 1.2, 1.1, 4, 4),
    # 4 = 3 + 1: the last, shorter block must be updated too.
    ("dense4-blocks3", lambda: random_model("dense", 4, 3), 1.2, 1.1, 2, 3),
    ("sparse4-single", lambda: random_model("sparse", 4, 8), 0.9, 0.6, 1, 1),
    ("sparse4-blocks3", lambda: random_model("sparse", 4, 8), 0.9, 0.6, 3, 3),
    ("fields-only", lambda: fields_only(3, 5), 2.0, 0.7, 1, 1),
]


@pytest.mark.slow
@pytest.mark.parametrize("label, build, beta, gamma, qpu, qpc", PHYSICS_CASES, ids=[c[0] for c in PHYSICS_CASES])
def test_samples_the_quantum_thermal_energy(label, build, beta, gamma, qpu, qpc):
    model, h, J, c = build()
    exact = exact_quantum_energy(h, J, c, beta, gamma)
    mean, err = fixed_point_run(model, beta, gamma, qpu, qpc, steps=2100, reads=96, seed=17)
    tolerance = 4.5 * err
    assert abs(mean - exact) < tolerance, (mean, err, exact)
    # The comparison can fail: the exact energy at a field a quarter off, or at
    # twice the temperature, lies far outside the tolerance.
    for b, g in ((beta, 1.25 * gamma), (0.5 * beta, gamma)):
        assert abs(exact_quantum_energy(h, J, c, b, g) - mean) > 2 * tolerance, (b, g)


def test_time_zero_energy_is_the_model_energy():
    p = make_problem("sparse", 9, seed=4, c=-1.5)
    schedule = dv.SQASchedule.from_vectors([0.5, 1.0, 2.0], [2.0, 1.0, 0.1])
    annealer = dv.CTPIMCAnnealer(p.model, schedule)
    annealer.set_seed(3)
    r = annealer.run(2, 5)
    assert r.best_energy == pytest.approx(p.energy(r.best_state.spins), abs=1e-12)
    assert len(r.energy_trace) == 3
    assert r.best_energy <= min(r.energy_trace)


def test_clamped_fields():
    p = make_problem("dense", 6, seed=1)

    def result(gammas):
        a = dv.CTPIMCAnnealer(p.model, dv.SQASchedule.from_vectors([1.0, 2.0, 3.0], gammas), 2, 3)
        a.set_seed(9)
        r = a.run(3, 3)
        return r.best_state.spins, r.best_energy, r.energy_trace

    # Fields of 0 and below run with 1e-9.
    assert result([0.0, -2.0, 0.0]) == result([1e-9, 1e-9, 1e-9])
    # A NaN field is refused when the annealer is built (tests/test_reliability.py).


def test_kept_initial_state_starts_every_read():
    # Two qubits locked together by a strong ferromagnetic coupling at low
    # temperature and vanishing field: each read stays in the aligned pair it
    # starts in, so the start decides the energy of every read.
    h = np.array([0.01, 0.01])
    J = np.array([[0.0, -5.0], [-5.0, 0.0]])
    model = dv.DenseIsing(h, J)
    schedule = dv.SQASchedule.from_vectors([5.0] * 3, [0.0] * 3)
    annealer = dv.CTPIMCAnnealer(model, schedule)
    annealer.set_seed(1)
    for start in ([1, 1], [-1, -1]):
        state = dv.State(2)
        state.spins = start
        annealer.set_initial_state(state)
        r = annealer.run(2, 6)
        expected = model.energy(start)
        assert r.energy_trace == pytest.approx([expected] * 3)
        assert list(r.best_state.spins) == start
    # Without a kept state random starts reach both aligned pairs.
    free = dv.CTPIMCAnnealer(model, schedule)
    free.set_seed(1)
    assert -5.02 < free.run(2, 40).energy_trace[-1] < -4.98


def test_kept_initial_state_reads_still_differ():
    p = make_problem("sparse", 8, seed=2)
    a = dv.CTPIMCAnnealer(p.model, dv.SQASchedule.from_vectors([0.3] * 4, [1.0] * 4))
    state = dv.State(8)
    a.set_initial_state(state)
    a.set_seed(5)
    one_read = [a.run(1, 1).energy_trace for _ in range(6)]
    assert len({tuple(t) for t in one_read}) > 1


# ---------------------------------------------------------------------------
# Lattice mode


def lattice_bonds(L, Q, single_qubit_updates):
    """(qubit a, qubit b, value) for every bond of the chain lattice with unit J."""
    W = L // 2 + 3
    bonds = []
    for r in range(L):
        for c in range(W):
            site = r * W + c
            for dr, dc, here, there in ((0, 1, max(Q, 2) - 2, 0), (1, 0, Q - 1, 1 if Q > 1 else 0), (1, 1, Q - 1, 0)):
                nc = c + dc
                if nc >= W:
                    continue
                other = ((r + dr) % L) * W + nc
                value = 0.5 if c % (W - 1) == 0 and nc % (W - 1) == 0 else 1.0
                bonds.append((site * Q + here, other * Q + there, value))
    if single_qubit_updates and Q > 1:
        for site in range(L * W):
            for p in range(Q - 1):
                bonds.append((site * Q + p, site * Q + p + 1, -1.8))
    return bonds


def lattice_energy(spins, bonds):
    s = np.asarray(spins, dtype=float)
    return float(sum(v * s[a] * s[b] for a, b, v in bonds))


@pytest.mark.parametrize("L, Q, qpu", [(6, 1, 1), (6, 2, 1), (6, 3, 2), (7, 2, 2), (12, 1, 1)])
def test_lattice_energy_counts_every_bond(L, Q, qpu):
    a = dv.CTPIMCAnnealer(L, 0.7, 0.9, 1, qpu, Q)
    a.set_seed(L * 10 + Q)
    r = a.run(3, 2)
    W = L // 2 + 3
    assert len(r.best_state.spins) == L * W * Q
    assert set(r.best_state.spins) <= {-1, 1}
    assert r.best_energy == pytest.approx(lattice_energy(r.best_state.spins, lattice_bonds(L, Q, qpu == 1)), abs=1e-9)
    assert len(r.energy_trace) == 1


def test_lattice_trace_is_the_mean_of_its_reads():
    def annealer():
        a = dv.CTPIMCAnnealer(6, 1.0, 1.0, 2, 1, 2)
        a.set_seed(31)
        return a

    a = annealer()
    singles = [a.run(4, 1) for _ in range(3)]  # consecutive runs continue the seed stream
    together = annealer().run(4, 3)
    energies = [s.energy_trace[0] for s in singles]
    assert together.energy_trace == [((0.0 + energies[0]) + energies[1] + energies[2]) / 3]
    assert together.best_energy == min(energies)
    lowest = singles[int(np.argmin(energies))]
    assert together.best_state.spins == lowest.best_state.spins


def test_lattice_same_seed_repeats():
    a = dv.CTPIMCAnnealer(6, 2.0, 0.5, 3, 2, 4)

    def key():
        a.set_seed(8)
        r = a.run(3, 2)
        return r.best_state.spins, r.best_energy, r.energy_trace

    assert key() == key()


# Reference from a long single-qubit run (2500 independent reads of 200
# sweeps, seed 11) of L = 6, Q = 2 at beta = 1, Gamma = 1: mean energy of the
# lattice bonds (chain bonds excluded) and mean correlation s_0 s_1 of the two
# qubits of a chain, each with its standard error; and the same at Gamma = 1.5
# (1000 reads), to show what the comparison tells apart.
LATTICE_REFERENCE = {"energy": (-31.823, 0.119), "chain": (0.7009, 0.0022)}
LATTICE_REFERENCE_GAMMA_1_5 = {"energy": -28.078, "chain": 0.5801}


def lattice_observables(spins, Q):
    s = np.array(spins).reshape(-1, Q)
    return float(np.mean(s[:, :-1] * s[:, 1:])), -1.8 * float(np.sum(s[:, :-1] * s[:, 1:]))


@pytest.mark.slow
def test_lattice_chain_updates_match_single_qubit_updates():
    # Chain updates carry the chains' coupling only in their cluster bonds, so
    # the correlation along a chain tests the bond probability directly.
    a = dv.CTPIMCAnnealer(6, 1.0, 1.0, 0, 2, 2)
    a.set_seed(2)
    energies, chain = [], []
    for _ in range(200):  # each run is one fresh read; 100 sweeps equilibrate it
        r = a.run(100, 1)
        energies.append(r.energy_trace[0])
        chain.append(lattice_observables(r.best_state.spins, 2)[0])
    for name, values in (("energy", energies), ("chain", chain)):
        values = np.array(values)
        mean, err = values.mean(), values.std(ddof=1) / np.sqrt(len(values))
        ref, ref_err = LATTICE_REFERENCE[name]
        tolerance = 4.5 * np.hypot(err, ref_err)
        assert abs(mean - ref) < tolerance, (name, mean, err, ref, ref_err)
        assert abs(LATTICE_REFERENCE_GAMMA_1_5[name] - mean) > 1.5 * tolerance, name


@pytest.mark.slow
def test_lattice_single_qubit_run_agrees_with_its_reference():
    # A short single-qubit run, so that the reference above stays tied to the code.
    a = dv.CTPIMCAnnealer(6, 1.0, 1.0, 0, 1, 2)
    a.set_seed(3)
    energies, chain = [], []
    for _ in range(200):
        r = a.run(100, 1)
        correlation, chain_energy = lattice_observables(r.best_state.spins, 2)
        energies.append(r.energy_trace[0] - chain_energy)
        chain.append(correlation)
    for name, values in (("energy", energies), ("chain", chain)):
        values = np.array(values)
        mean, err = values.mean(), values.std(ddof=1) / np.sqrt(len(values))
        ref, ref_err = LATTICE_REFERENCE[name]
        assert abs(mean - ref) < 4.5 * np.hypot(err, ref_err), (name, mean, err)


# ---------------------------------------------------------------------------
# Arguments and errors


def dense_model(n=3):
    return make_problem("dense", n, seed=0).model


def schedule(k=3):
    return dv.SQASchedule.from_vectors([1.0] * k, [1.0] * k)


@pytest.mark.parametrize(
    "args, message",
    [
        ((dv.SQASchedule(), 1, 1), "CTPIMC schedule must contain betas."),
        ((dv.SQASchedule(), 0, 0), "CTPIMC schedule must contain betas."),
        ((None, 1, 1), "CTPIMC schedule betas/gammas length mismatch."),
        ((schedule(), 0, 1), "qubits_per_update and qubits_per_chain must be > 0."),
        ((schedule(), 1, 0), "qubits_per_update and qubits_per_chain must be > 0."),
        ((schedule(), 3, 2), "qubits_per_chain must be >= qubits_per_update."),
    ],
)
@pytest.mark.parametrize("kind", ["dense", "sparse"])
def test_general_constructor_errors(kind, args, message):
    sched, qpu, qpc = args
    if sched is None:
        sched = dv.SQASchedule()
        sched.betas = [1.0, 2.0]
        sched.gammas = [1.0]
    model = make_problem(kind, 4, seed=0).model
    with pytest.raises(ValueError) as info:
        dv.CTPIMCAnnealer(model, sched, qpu, qpc)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 1.0, 1.0), "Lperiodic must be > 0."),
        ((-6, 0.0, 0.0), "Lperiodic must be > 0."),
        ((6, 0.0, 1.0), "inv_temp_over_J must be > 0."),
        ((6, -1.0, 0.0), "inv_temp_over_J must be > 0."),
        ((6, float("nan"), 1.0), "inv_temp_over_J must be > 0."),
        ((6, float("inf"), 1.0), "inv_temp_over_J must be finite."),
        ((6, 1.0, 0.0), "gamma_over_J must be > 0."),
        ((6, 1.0, 1.0, 0, 0, 1), "qubits_per_update and qubits_per_chain must be > 0."),
        ((6, 1.0, 1.0, 0, 2, 1), "qubits_per_chain must be >= qubits_per_update."),
        # Too many qubits for the engine's int counters.
        ((6000, 1.0, 1.0, 0, 1, 1000), "Lattice has too many qubits."),
        ((6, 1.0, float("inf")), "gamma_over_J must be finite."),
        ((6, 1.0, float("nan")), "gamma_over_J must be > 0."),
        ((6, 1e10, 1e300), "gamma_over_J * inv_temp_over_J must be finite."),
        # Energies are measured in units of beta: they would lose their
        # precision, or overflow (reported as -inf).
        ((6, 1e-310, 1.0), "inv_temp_over_J is too small: the lattice energies would lose their precision."),
        ((6, 1e308, 1e-300), "inv_temp_over_J is too large: the lattice energies would overflow."),
        ((6, 1.0, 1.0, -1), "initial_condition must be in 0 .. 5."),
        ((6, 1.0, 1.0, 6), "initial_condition must be in 0 .. 5."),
        ((6, 1.0, 1.0, 99), "initial_condition must be in 0 .. 5."),
        ((6, 1.0, 1.0, -(2**31)), "initial_condition must be in 0 .. 5."),
        # The checks that were there first keep their turn.
        ((6, 1.0, float("inf"), 99, 0, 1), "qubits_per_update and qubits_per_chain must be > 0."),
        ((6, 1.0, float("inf"), 99), "gamma_over_J must be finite."),
    ],
)
def test_lattice_constructor_errors(args, message):
    with pytest.raises(ValueError) as info:
        dv.CTPIMCAnnealer(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("L", [1, 2, 3, 4, 5, 8, 9, 10, 11, 14])
def test_inconsistent_lattice_sizes_are_refused(L):
    # Bonds and start patterns disagree on the number of columns unless
    # L mod 6 is 0 or 1, and L = 1 bonds every row to itself.
    with pytest.raises(ValueError) as info:
        dv.CTPIMCAnnealer(L, 1.0, 1.0)
    assert str(info.value) == "Lperiodic must be at least 6 and 0 or 1 modulo 6."


@pytest.mark.parametrize("L", [6, 7, 12, 13])
def test_consistent_lattice_sizes_run(L):
    a = dv.CTPIMCAnnealer(L, 1.0, 1.0, initial_condition=5)
    a.set_seed(1)
    assert len(a.run(1).best_state.spins) == L * (L // 2 + 3)


@pytest.mark.parametrize("lattice", [False, True])
def test_run_errors(lattice):
    a = dv.CTPIMCAnnealer(6, 1.0, 1.0) if lattice else dv.CTPIMCAnnealer(dense_model(), schedule())
    for args, message in (
        ((0, 0), "reads must be > 0."),
        ((1, 0), "reads must be > 0."),
        ((0, 1), "sweeps_per_beta must be > 0."),
    ):
        with pytest.raises(ValueError) as info:
            a.run(*args)
        assert str(info.value) == message


def test_initial_state_size():
    a = dv.CTPIMCAnnealer(dense_model(3), schedule())
    with pytest.raises(ValueError, match=r"^Initial state size mismatch\.$"):
        a.set_initial_state(dv.State(4))
    a.set_initial_state(dv.State(3))
    lattice = dv.CTPIMCAnnealer(6, 1.0, 1.0)
    with pytest.raises(ValueError, match=r"^Initial state size mismatch\.$"):
        lattice.set_initial_state(dv.State(3))
    lattice.set_initial_state(dv.State(0))  # the lattice takes no start state


@pytest.mark.parametrize("bad", [127, 0, 5, -128, 2])
def test_start_spins_other_than_plus_minus_one_are_refused_at_run(bad):
    model = dense_model(4)
    a = dv.CTPIMCAnnealer(model, schedule())
    start = dv.State(4)
    start.spins = [1, -1, bad, 1]
    a.set_initial_state(start)  # accepted here: the run refuses it
    with pytest.raises(ValueError, match=r"^Initial state spins must be -1 or \+1\.$"):
        a.run(1, 2)
    # The annealer stays usable: a valid start runs as on a fresh annealer.
    start.spins = [1, -1, -1, 1]
    fresh = dv.CTPIMCAnnealer(model, schedule())
    for ann in (a, fresh):
        ann.set_initial_state(start)
        ann.set_seed(7)
    r, q = a.run(1, 2), fresh.run(1, 2)
    assert (r.best_state.spins, r.best_energy, r.energy_trace) == (q.best_state.spins, q.best_energy, q.energy_trace)
    assert r.best_energy == pytest.approx(model.energy(r.best_state.spins))


def test_python_surface():
    model = dense_model()
    a = dv.CTPIMCAnnealer(ising=model, schedule=schedule(), qubits_per_update=2, qubits_per_chain=2)
    a.set_seed(1)
    r = a.run(sweeps_per_beta=1, reads=2)
    assert isinstance(r, dv.CTPIMCResult)
    assert isinstance(r.best_state, dv.State)
    assert isinstance(r.energy_trace, list) and isinstance(r.best_energy, float)
    # Positional-only seed and state; negative counts and float counts refused.
    with pytest.raises(TypeError):
        a.set_seed(seed=1)
    with pytest.raises(TypeError):
        a.run(-1)
    with pytest.raises(TypeError):
        a.run(1.0)
    with pytest.raises(TypeError):
        dv.CTPIMCAnnealer(model, schedule(), -1)
    with pytest.raises(TypeError):
        dv.CTPIMCResult()
    lat = dv.CTPIMCAnnealer(
        Lperiodic=6, inv_temp_over_J=1, gamma_over_J=2, initial_condition=3, qubits_per_update=1, qubits_per_chain=1
    )
    lat.set_seed(2)
    assert len(lat.run(1).energy_trace) == 1
    with pytest.raises(TypeError):
        dv.CTPIMCAnnealer(6.0, 1.0, 1.0)


def test_model_is_copied():
    p = make_problem("dense", 5, seed=6)
    a = dv.CTPIMCAnnealer(p.model, schedule())
    del p
    import gc

    gc.collect()
    a.set_seed(1)
    assert len(a.run(1).best_state.spins) == 5


def test_huge_chain_length_is_one_chain():
    # A chain longer than the model is one chain of every qubit, whatever its size.
    p = make_problem("sparse", 6, seed=3)
    results = []
    for qpc in (6, 7, 2**40):
        a = dv.CTPIMCAnnealer(p.model, schedule(), 2, qpc)
        a.set_seed(4)
        r = a.run(2, 2)
        results.append((r.best_state.spins, r.best_energy, r.energy_trace))
    assert results[0] == results[1] == results[2]
