"""Spin state, spin-vector functions and the Ising models, checked against a
direct evaluation of E(s) = c + sum_i h_i s_i + sum_{i<j} J_ij s_i s_j."""

import itertools
import re

import numpy as np
import pytest

import _dravena as dv

TOL = dict(rel=1e-12, abs=1e-12)


def configurations(n):
    return [list(s) for s in itertools.product((1, -1), repeat=n)]


def flipped(s, k):
    t = list(s)
    t[k] = -t[k]
    return t


def raises_exactly(exc, message):
    return pytest.raises(exc, match="^" + re.escape(message) + "$")


# Reference models in plain Python --------------------------------------------


def dense_energy(h, J, c, s):
    n = len(h)
    e = c + sum(s[i] * h[i] for i in range(n))
    return e + sum(s[i] * J[i][j] * s[j] for i in range(n) for j in range(i + 1, n))


def dense_delta(h, J, s, k):
    # The whole row k, diagonal excluded.
    x = h[k] + sum(s[j] * J[k][j] for j in range(len(h)) if j != k)
    return -2 * s[k] * x


def sparse_energy(h, edges, c, s):
    return c + sum(s[i] * h[i] for i in range(len(h))) + sum(v * s[i] * s[j] for i, j, v in edges)


def sparse_delta(h, edges, s, k):
    x = h[k]
    for i, j, v in edges:
        if i == k:
            x += s[j] * v
        if j == k:
            x += s[i] * v
    return -2 * s[k] * x


def random_dense(rng, n, integer=False):
    if integer:
        h = rng.integers(-5, 6, size=n).astype(float)
        A = rng.integers(-4, 5, size=(n, n)).astype(float)
        J = A + A.T
        c = float(rng.integers(-3, 4))
    else:
        h = rng.normal(size=n)
        A = rng.normal(size=(n, n))
        J = (A + A.T) / 2
        c = float(rng.normal())
    # The diagonal carries no energy; give it junk to show it is ignored.
    np.fill_diagonal(J, rng.normal(size=n) * 10)
    return h, J, c


def random_edges(rng, n, count, integer=False):
    edges = []
    for _ in range(count):
        i, j = rng.choice(n, size=2, replace=False)
        v = float(rng.integers(-4, 5)) if integer else float(rng.normal())
        edges.append((int(i), int(j), v))
    if count and n >= 2:
        # A repeated edge and its reversed twin are separate terms.
        edges.append(edges[0])
        i, j, v = edges[0]
        edges.append((j, i, v * 0.5 if not integer else v + 1))
    return edges


def sparse_model(h, edges, n, c=0.0):
    return dv.SparseIsing(h, [dv.SparseEdge(i, j, v) for i, j, v in edges], n, c)


# State -------------------------------------------------------------------------


def test_state_construction():
    s = dv.State(3)
    assert s.spins == [1, 1, 1]
    assert s.size() == 3
    empty = dv.State(0)
    assert empty.spins == []
    assert empty.size() == 0


def test_state_spins_assignment():
    s = dv.State(2)
    s.spins = [1, 0, 7]  # no +-1 check on assignment
    assert s.spins == [1, 0, 7]
    assert s.size() == 3
    s.spins = (-128, 127)
    assert s.spins == [-128, 127]
    s.spins = []
    assert s.size() == 0


@pytest.mark.parametrize("values", [[1, 200], [128], [-129], [1.0], ["a"], [None]])
def test_state_spins_assignment_refused(values):
    s = dv.State(2)
    with pytest.raises(TypeError):
        s.spins = values
    assert s.spins == [1, 1]


def test_state_spins_reads_are_copies():
    s = dv.State(2)
    copy = s.spins
    copy[0] = -1
    copy.append(1)
    assert s.spins == [1, 1]
    assert s.spins is not s.spins


def test_state_constructor_signature():
    with pytest.raises(TypeError):
        dv.State()
    with pytest.raises(TypeError):
        dv.State(n=2)
    with pytest.raises(TypeError):
        dv.State(-1)
    with pytest.raises(TypeError):
        dv.State(2.0)


# magnetization and overlap ------------------------------------------------------


@pytest.mark.parametrize(
    "spins, expected",
    [
        ([1, -1, 1, 1], 0.5),
        ([], 0.0),
        ([1], 1.0),
        ([-1, -1, -1], -1.0),
        ([255], -1.0),
        ([3, 5], 4.0),  # values are used as they are
        ([0, 0, 1], 1 / 3),
    ],
)
def test_magnetization(spins, expected):
    assert dv.magnetization(spins) == expected


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1, -1], [1, 1], 0.0),
        ([1, 1], [1, 1], 1.0),
        ([], [], 0.0),
        ([1, -1, -1], [-1, 1, -1], -1 / 3),
        ([2, 3], [4, -1], 2.5),
        ([255, 1], [-1, 1], 1.0),
    ],
)
def test_overlap(a, b, expected):
    assert dv.overlap(a, b) == expected
    assert dv.overlap(b, a) == expected


@pytest.mark.parametrize("a, b", [([1], [1, 1]), ([], [1]), ([1, -1, 1], [])])
def test_overlap_length_mismatch(a, b):
    with raises_exactly(ValueError, "Spin vectors must be same length."):
        dv.overlap(a, b)


def test_spin_functions_on_random_vectors():
    rng = np.random.default_rng(3)
    for n in (1, 2, 7, 64, 1000):
        a = [int(x) for x in rng.choice((-1, 1), size=n)]
        b = [int(x) for x in rng.choice((-1, 1), size=n)]
        assert dv.magnetization(a) == pytest.approx(sum(a) / n, **TOL)
        assert dv.overlap(a, b) == pytest.approx(sum(x * y for x, y in zip(a, b)) / n, **TOL)
        assert dv.overlap(a, a) == 1.0


@pytest.mark.parametrize("n", [15, 16, 17, 31, 33, 1000])
def test_magnetization_counts_every_byte_as_itself(n):
    # Long vectors are summed sixteen bytes at a step, and their tails one by one.
    values = np.random.default_rng(n).integers(-128, 128, size=n)
    assert dv.magnetization([int(v) for v in values]) == int(values.sum()) / n


def test_spin_functions_are_positional():
    with pytest.raises(TypeError):
        dv.magnetization(spins=[1])
    with pytest.raises(TypeError):
        dv.overlap([1], b=[1])
    with pytest.raises(TypeError):
        dv.overlap([1])


# DenseIsing ----------------------------------------------------------------------

EXAMPLE_H = [1.0, -2.0]
EXAMPLE_J = [[0.0, 0.5], [0.5, 0.0]]


@pytest.mark.parametrize("J", [EXAMPLE_J, [[7.0, 0.5], [0.5, 9.0]]], ids=["zero-diagonal", "junk-diagonal"])
def test_dense_worked_example(J):
    m = dv.DenseIsing(EXAMPLE_H, J, 3.0)
    assert m.size() == 2
    assert m.energy([1, 1]) == 2.5
    assert m.energy([-1, 1]) == -0.5
    assert m.energy([1, -1]) == 3 + 1 + 2 - 0.5
    assert m.energy([-1, -1]) == 3 - 1 + 2 + 0.5
    assert m.delta_energy([1, 1], 0) == -3.0
    assert m.delta_energy([1, 1], 0) == m.energy([-1, 1]) - m.energy([1, 1])
    assert m.delta_energy([1, 1], 1) == m.energy([1, -1]) - m.energy([1, 1])


def test_dense_default_offset_is_zero():
    m = dv.DenseIsing(EXAMPLE_H, EXAMPLE_J)
    assert m.energy([1, 1]) == -0.5
    assert dv.DenseIsing(h=EXAMPLE_H, J=EXAMPLE_J, c=1.5).energy([1, 1]) == 1.0


ASYMMETRIC = (
    "DenseIsing J must be symmetric: J[i][j] and J[j][i] differ by more than 1e-10 of the largest "
    "off-diagonal |J| for some i != j."
)


def nudged(J, i, j, relative):
    """J with entry (i, j) moved by `relative` times the largest off-diagonal |J|."""
    J = np.array(J, dtype=float)
    off = np.abs(J - np.diag(np.diag(J)))
    J[i, j] += relative * off.max()
    return J


SYMMETRIC3 = [[0.0, 1e6, -2.0], [1e6, 5.0, 3.0], [-2.0, 3.0, 0.0]]


@pytest.mark.parametrize(
    "J, message",
    [
        # Written as an upper triangle: the energy would read the 1, the flips
        # of spin 1 a zero row, and an annealer report energies no state has.
        ([[0.0, 1.0], [0.0, 0.0]], ASYMMETRIC),
        ([[0.0, 0.0], [1.0, 0.0]], ASYMMETRIC),
        (np.random.default_rng(42).normal(size=(4, 4)), ASYMMETRIC),
        # The tolerance is relative to the largest coupling: 3 against 3.001
        # is refused next to a coupling of 1e6 (1e-9 of it) ...
        (nudged(SYMMETRIC3, 2, 1, 1e-9), ASYMMETRIC),
        (nudged(SYMMETRIC3, 0, 1, -2e-10), ASYMMETRIC),
        # ... while rounding of the largest ones is forgiven (below).
        # The finiteness and size checks run first and win.
        ([[0.0, np.nan], [1.0, 0.0]], "DenseIsing J must be finite."),
        ([[0.0, np.inf], [0.0, 0.0]], "DenseIsing J must be finite."),
        ([[0.0, 1e308], [-1e308, 0.0]], "DenseIsing coefficients are too large."),
    ],
)
def test_dense_refuses_asymmetric_coupling(J, message):
    with raises_exactly(ValueError, message):
        dv.DenseIsing(np.zeros(len(J)), J)


@pytest.mark.parametrize(
    "J",
    [
        nudged(SYMMETRIC3, 0, 1, 5e-11),  # 5e-5 on a coupling of 1e6: rounding
        nudged(SYMMETRIC3, 2, 1, -0.99e-10),  # just inside the tolerance
        [[7.0, 0.5], [0.5, -9.0]],  # the diagonal is never read, nor compared
        np.zeros((3, 3)),
        [[0.0, 5e-324], [5e-324, 0.0]],
    ],
)
def test_dense_accepts_coupling_symmetric_up_to_rounding(J):
    J = np.asarray(J, dtype=float)
    n = len(J)
    m = dv.DenseIsing(np.zeros(n), J)
    # Flips and energy differences agree to the rounding that was forgiven.
    scale = np.abs(J).sum() + 1.0
    for s in configurations(n):
        for k in range(n):
            assert m.delta_energy(s, k) == pytest.approx(m.energy(flipped(s, k)) - m.energy(s), abs=1e-9 * scale)


def test_dense_accepts_matrices_computed_in_another_order():
    # A product that is symmetric in exact arithmetic, rounded differently on
    # each side of the diagonal.
    rng = np.random.default_rng(3)
    A = rng.normal(size=(40, 300))
    D = np.diag(rng.normal(size=300))
    J = (A @ D) @ A.T
    np.fill_diagonal(J, 0.0)
    assert not np.array_equal(J, J.T)
    dv.DenseIsing(np.zeros(40), J)


@pytest.mark.parametrize("n", range(1, 9))
def test_dense_against_brute_force(n):
    rng = np.random.default_rng(100 + n)
    h, J, c = random_dense(rng, n)
    m = dv.DenseIsing(h, J, c)
    hl, Jl = h.tolist(), J.tolist()
    assert m.size() == n
    for s in configurations(n):
        e = m.energy(s)
        assert e == pytest.approx(dense_energy(hl, Jl, c, s), **TOL)
        for k in range(n):
            d = m.delta_energy(s, k)
            assert d == pytest.approx(dense_delta(hl, Jl, s, k), **TOL)
            assert d == pytest.approx(m.energy(flipped(s, k)) - e, **TOL)


@pytest.mark.parametrize("n", [1, 3, 6])
def test_dense_integer_model_is_exact(n):
    rng = np.random.default_rng(7 + n)
    h, J, c = random_dense(rng, n, integer=True)
    np.fill_diagonal(J, 0.0)
    m = dv.DenseIsing(h, J, c)
    hl, Jl = h.tolist(), J.tolist()
    for s in configurations(n):
        assert m.energy(s) == dense_energy(hl, Jl, c, s)
        for k in range(n):
            assert m.delta_energy(s, k) == m.energy(flipped(s, k)) - m.energy(s)


def test_dense_copies_its_input():
    h = np.array([1.0, -2.0])
    J = np.array(EXAMPLE_J)
    m = dv.DenseIsing(h, J, 3.0)
    h[:] = 100.0
    J[:] = 100.0
    assert m.energy([1, 1]) == 2.5


def test_dense_spin_values_checked_by_energy_only():
    m = dv.DenseIsing(EXAMPLE_H, EXAMPLE_J, 3.0)
    for bad in ([0, 1], [1, 0], [2, 1], [1, -2], [0, 0]):
        with raises_exactly(ValueError, "State spins must be -1 or +1."):
            m.energy(bad)
    # The flip cost uses the values as they are.
    assert m.delta_energy([0, 1], 0) == 0.0
    assert m.delta_energy([1, 0], 0) == -2.0 * 1.0
    assert m.delta_energy([7, 1], 0) == -14.0 * (1.0 + 0.5)
    assert m.delta_energy([1, 3], 0) == -2.0 * (1.0 + 1.5)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.energy([1, 1, 1]), "State size mismatch."),
        (lambda m: m.energy([1]), "State size mismatch."),
        (lambda m: m.energy([]), "State size mismatch."),
        # Length is checked before the values.
        (lambda m: m.energy([0, 0, 0]), "State size mismatch."),
        (lambda m: m.delta_energy([1, 1], 2), "Flip index out of range."),
        (lambda m: m.delta_energy([1, 1], 2**63), "Flip index out of range."),
        # Length is checked before the index.
        (lambda m: m.delta_energy([1, 1, 1], 5), "State size mismatch."),
        (lambda m: m.delta_energy([1], 0), "State size mismatch."),
    ],
)
def test_dense_call_errors(call, message):
    m = dv.DenseIsing(EXAMPLE_H, EXAMPLE_J, 3.0)
    with raises_exactly(ValueError, message):
        call(m)


@pytest.mark.parametrize(
    "h, J, message",
    [
        ([1.0, 2.0], np.zeros((3, 3)), "h vector length mismatch."),
        ([1.0, 2.0, 3.0], np.zeros((2, 2)), "h vector length mismatch."),
        ([], np.zeros((1, 1)), "h vector length mismatch."),
        ([], np.zeros((0, 0)), "DenseIsing size must be > 0."),
        (np.zeros((2, 2)), np.zeros((2, 2)), "Expected 1D array."),
        ([1.0, 2.0], np.zeros((2, 3)), "Expected square matrix."),
        ([1.0, 2.0], [1.0, 2.0], "Expected 2D array."),
    ],
)
def test_dense_construction_errors(h, J, message):
    with raises_exactly(ValueError, message):
        dv.DenseIsing(h, J)


def test_dense_accepts_integer_arrays():
    m = dv.DenseIsing(np.array([1, -2], dtype=np.int64), np.array([[0, 1], [1, 0]], dtype=np.int64), 3)
    assert m.energy([1, 1]) == 3.0
    assert m.energy([-1, 1]) == 3 - 1 - 2 - 1


# SparseIsing ----------------------------------------------------------------------


def test_sparse_edge_record():
    e = dv.SparseEdge(0, 2, -1)
    assert (e.i, e.j, e.value) == (0, 2, -1.0)
    assert isinstance(e.value, float)
    e.i, e.j, e.value = 5, 6, 2.5
    assert (e.i, e.j, e.value) == (5, 6, 2.5)
    with pytest.raises(TypeError):
        e.i = -1
    with pytest.raises(TypeError):
        dv.SparseEdge(0, 1)


def test_sparse_worked_example():
    m = sparse_model([0.5, 0.0, 0.0], [(0, 1, 1.0), (1, 2, -2.0)], 3)
    assert m.size() == 3
    assert m.energy([1, 1, 1]) == -0.5
    assert m.energy([1, -1, 1]) == 1.5
    assert m.delta_energy([1, 1, 1], 1) == 2.0
    assert m.delta_energy([1, 1, 1], 1) == m.energy([1, -1, 1]) - m.energy([1, 1, 1])


@pytest.mark.parametrize("n", range(1, 9))
def test_sparse_against_brute_force(n):
    rng = np.random.default_rng(200 + n)
    h = rng.normal(size=n)
    edges = random_edges(rng, n, count=min(2 * n, n * (n - 1) // 2))
    c = float(rng.normal())
    m = sparse_model(h, edges, n, c)
    hl = h.tolist()
    for s in configurations(n):
        e = m.energy(s)
        assert e == pytest.approx(sparse_energy(hl, edges, c, s), **TOL)
        for k in range(n):
            d = m.delta_energy(s, k)
            assert d == pytest.approx(sparse_delta(hl, edges, s, k), **TOL)
            assert d == pytest.approx(m.energy(flipped(s, k)) - e, **TOL)


def test_sparse_matches_dense_with_integer_weights():
    rng = np.random.default_rng(5)
    n = 6
    h = rng.integers(-3, 4, size=n).astype(float)
    edges = random_edges(rng, n, count=8, integer=True)
    J = np.zeros((n, n))
    for i, j, v in edges:
        J[i, j] += v
        J[j, i] += v
    sparse = sparse_model(h, edges, n, 2.0)
    dense = dv.DenseIsing(h, J, 2.0)
    for s in configurations(n):
        assert sparse.energy(s) == dense.energy(s)
        for k in range(n):
            assert sparse.delta_energy(s, k) == dense.delta_energy(s, k)


def test_sparse_duplicate_and_reversed_edges_add_up():
    # Dyadic values keep every sum exact, whatever the order of the terms.
    h = [0.25, -0.5, 0.75]
    single = sparse_model(h, [(0, 1, 2.0), (1, 2, 1.0)], 3)
    doubled = sparse_model(h, [(0, 1, 1.0), (1, 2, 1.0), (0, 1, 1.0)], 3)
    reversed_pair = sparse_model(h, [(0, 1, 1.0), (1, 2, 1.0), (1, 0, 1.0)], 3)
    for s in configurations(3):
        for other in (doubled, reversed_pair):
            assert other.energy(s) == single.energy(s)
            for k in range(3):
                assert other.delta_energy(s, k) == single.delta_energy(s, k)


def test_sparse_without_edges():
    h = [0.5, -1.5, 2.0]
    m = dv.SparseIsing(h, [], 3, -0.25)
    for s in configurations(3):
        assert m.energy(s) == pytest.approx(-0.25 + sum(a * b for a, b in zip(s, h)), **TOL)
        for k in range(3):
            # The local field is h itself.
            assert m.delta_energy(s, k) == -2 * s[k] * h[k]


def test_sparse_copies_edges_and_h():
    edge = dv.SparseEdge(0, 1, 1.0)
    h = np.array([0.0, 0.0])
    m = dv.SparseIsing(h, [edge], 2)
    edge.value = 50.0
    edge.j = 0
    h[:] = 9.0
    assert m.energy([1, 1]) == 1.0
    assert m.energy([1, -1]) == -1.0


def test_sparse_edge_list_forms():
    edges = (dv.SparseEdge(0, 1, 1.0),)
    assert dv.SparseIsing([0.0, 0.0], edges, 2).energy([1, 1]) == 1.0
    assert dv.SparseIsing(h=[0.0, 0.0], edges=list(edges), n=2, c=1.0).energy([1, 1]) == 2.0
    for bad in ([(0, 1, 1.0)], [None], [dv.SparseEdge(0, 1, 1.0), (1, 0, 1.0)], "ab"):
        with pytest.raises(TypeError):
            dv.SparseIsing([0.0, 0.0], bad, 2)


def test_sparse_spin_values_checked_by_energy_only():
    m = sparse_model([0.5, 0.0, 0.0], [(0, 1, 1.0), (1, 2, -2.0)], 3)
    with raises_exactly(ValueError, "State spins must be -1 or +1."):
        m.energy([1, 2, 1])
    with raises_exactly(ValueError, "State spins must be -1 or +1."):
        m.energy([1, 1, 0])
    assert m.delta_energy([1, 0, 1], 1) == 0.0
    assert m.delta_energy([1, 1, 3], 1) == -2.0 * (1.0 - 6.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.energy([1, 1]), "State size mismatch."),
        (lambda m: m.energy([2, 2, 2, 2]), "State size mismatch."),
        (lambda m: m.delta_energy([1, 1, 1], 3), "Flip index out of range."),
        (lambda m: m.delta_energy([1, 1], 7), "State size mismatch."),
    ],
)
def test_sparse_call_errors(call, message):
    m = sparse_model([0.5, 0.0, 0.0], [(0, 1, 1.0), (1, 2, -2.0)], 3)
    with raises_exactly(ValueError, message):
        call(m)


@pytest.mark.parametrize(
    "h, edges, n, message",
    [
        ([0.0, 0.0, 0.0], [(2, 2, 1.0)], 3, "SparseIsing self-edge not allowed."),
        ([0.0, 0.0, 0.0], [(0, 3, 1.0)], 3, "SparseIsing edge index out of range."),
        ([0.0, 0.0, 0.0], [(3, 0, 1.0)], 3, "SparseIsing edge index out of range."),
        # The range test comes first for each edge, and the edges are visited in order.
        ([0.0, 0.0, 0.0], [(3, 3, 1.0)], 3, "SparseIsing edge index out of range."),
        ([0.0, 0.0, 0.0], [(0, 5, 1.0), (1, 1, 1.0)], 3, "SparseIsing edge index out of range."),
        ([0.0, 0.0, 0.0], [(0, 1, 1.0), (1, 1, 1.0), (0, 5, 1.0)], 3, "SparseIsing self-edge not allowed."),
        ([], [], 0, "SparseIsing size must be > 0."),
        ([], [(0, 0, 1.0)], 0, "SparseIsing size must be > 0."),
        # The binding compares len(h) with n before the model checks anything.
        ([0.0], [], 0, "h vector length mismatch."),
        ([0.0, 0.0], [(0, 0, 1.0)], 3, "h vector length mismatch."),
        ([0.0, 0.0, 0.0], [], 2, "h vector length mismatch."),
    ],
)
def test_sparse_construction_errors(h, edges, n, message):
    with raises_exactly(ValueError, message):
        sparse_model(h, edges, n)


def test_sparse_h_conversion_errors():
    with raises_exactly(ValueError, "Expected 1D array."):
        dv.SparseIsing(np.zeros((2, 1)), [], 2)
    with raises_exactly(ValueError, "Expected 1D array."):
        dv.SparseIsing(np.array(0.0), [], 1)
    assert dv.SparseIsing(np.array([1, 2], dtype=np.int32), [], 2).energy([1, -1]) == -1.0
