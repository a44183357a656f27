"""QUBO construction (matrix, entry list, dict, binary quadratic model) and its
Ising form: the Ising energy at s must equal x^T Q x at x = (1 + s) / 2."""

import itertools
import re
import subprocess
import sys

import dimod
import numpy as np
import pytest

import _dravena as dv

NOT_A_MODEL = "QUBO expects a dimod BinaryQuadraticModel-like object."
NOT_BINARY = "QUBO expects a BINARY dimod BQM or a BQM with to_binary()."
NO_VARIABLES = "QUBO BQM must have at least one variable."
TOL = dict(rel=1e-12, abs=1e-12)


def raises_exactly(exc, message):
    return pytest.raises(exc, match="^" + re.escape(message) + "$")


def spin_configurations(n):
    return [list(s) for s in itertools.product((1, -1), repeat=n)]


def qubo_energy(Q, x):
    n = len(x)
    return sum(Q[i][j] * x[i] * x[j] for i in range(n) for j in range(n))


def to_binary(s):
    return [(1 + v) // 2 for v in s]


def assert_matches_qubo(qubo, Q):
    """Every spin configuration: Ising energy equals the QUBO energy, and the
    single-flip changes agree with the energies (a symmetric coupling)."""
    n = len(Q)
    assert qubo.size() == n
    ising = qubo.to_ising()
    assert isinstance(ising, dv.DenseIsing)
    assert ising.size() == n
    for s in spin_configurations(n):
        e = ising.energy(s)
        assert e == pytest.approx(qubo_energy(Q, to_binary(s)), **TOL)
        for k in range(n):
            t = list(s)
            t[k] = -t[k]
            assert ising.delta_energy(s, k) == pytest.approx(ising.energy(t) - e, **TOL)


def ising_coefficients(model, n):
    """Constant, linear and off-diagonal couplings recovered from the energies
    (Walsh expansion over all 2^n configurations)."""
    configs = spin_configurations(n)
    energies = [model.energy(s) for s in configs]
    m = len(configs)
    c = sum(energies) / m
    h = [sum(e * s[i] for e, s in zip(energies, configs)) / m for i in range(n)]
    J = {(i, j): sum(e * s[i] * s[j] for e, s in zip(energies, configs)) / m for i in range(n) for j in range(i + 1, n)}
    return c, h, J


class DuckBQM:
    """Only the attributes the reader is allowed to rely on."""

    def __init__(self, variables, linear, quadratic, vartype=None, offset=0.0):
        self.variables = variables
        self.linear = linear
        self.quadratic = quadratic
        self.offset = offset
        if vartype is not None:
            self.vartype = vartype


class DuckSpinBQM(DuckBQM):
    def __init__(self, binary_result, **kw):
        super().__init__(["s"], {"s": 1.0}, {}, vartype="Vartype.SPIN", **kw)
        self._binary_result = binary_result
        self.calls = 0

    def to_binary(self):
        self.calls += 1
        return self._binary_result


def reference_from_bqm(labels, linear, quadratic):
    index = {label: k for k, label in enumerate(labels)}
    n = len(labels)
    Q = [[0.0] * n for _ in range(n)]
    for v, b in linear.items():
        Q[index[v]][index[v]] += b
    for (u, v), b in quadratic.items():
        Q[index[u]][index[v]] += b * 0.5
        Q[index[v]][index[u]] += b * 0.5
    return Q


# Worked examples ------------------------------------------------------------------


def test_worked_example():
    q = dv.QUBO(np.array([[1.0, 2.0], [0.0, 3.0]]))
    ising = q.to_ising()
    expected = {(1, 1): 6.0, (-1, -1): 0.0, (1, -1): 1.0, (-1, 1): 3.0}
    for s, e in expected.items():
        assert ising.energy(list(s)) == e
    c, h, J = ising_coefficients(ising, 2)
    assert c == 2.5
    assert h == [1.0, 2.0]
    assert J == {(0, 1): 0.5}
    # The flip cost reads the symmetrised row.
    assert ising.delta_energy([1, 1], 0) == 3.0 - 6.0
    assert ising.delta_energy([1, 1], 1) == 1.0 - 6.0


@pytest.mark.parametrize("q", [2.0, -3.5, 0.0, 1e-3])
def test_single_variable(q):
    ising = dv.QUBO(np.array([[q]])).to_ising()
    assert ising.size() == 1
    assert ising.energy([1]) == pytest.approx(q, **TOL)
    assert ising.energy([-1]) == pytest.approx(0.0, **TOL)
    assert ising.delta_energy([1], 0) == pytest.approx(-q, **TOL)


def test_entry_list_accumulates_cells():
    q = dv.QUBO([(0, 1, 2.0), (1, 0, 2.0), (0, 1, 1.0)], 2)
    assert_matches_qubo(q, [[0.0, 3.0], [2.0, 0.0]])
    c, h, J = ising_coefficients(q.to_ising(), 2)
    assert J[(0, 1)] == pytest.approx(1.25, **TOL)
    assert h == pytest.approx([1.25, 1.25], **TOL)
    assert c == pytest.approx(1.25, **TOL)


@pytest.mark.parametrize("make", [lambda: dv.QUBO([], 3), lambda: dv.QUBO({}, 3)], ids=["list", "dict"])
def test_empty_entries_give_zero_model(make):
    q = make()
    assert q.size() == 3
    ising = q.to_ising()
    assert all(ising.energy(s) == 0.0 for s in spin_configurations(3))
    assert all(ising.delta_energy([1, -1, 1], k) == 0.0 for k in range(3))


def test_quadratic_bias_is_split_over_both_cells():
    b = 3.0
    q = dv.QUBO(DuckBQM(["u", "v"], {}, {("u", "v"): b}))
    assert_matches_qubo(q, [[0.0, b / 2], [b / 2, 0.0]])
    _, _, J = ising_coefficients(q.to_ising(), 2)
    assert J[(0, 1)] == pytest.approx(b / 4, **TOL)


def test_to_ising_leaves_qubo_unchanged_and_returns_new_models():
    Q = [[1.0, -2.0], [0.5, 3.0]]
    q = dv.QUBO(np.array(Q))
    first = q.to_ising()
    second = q.to_ising()
    assert first is not second
    assert_matches_qubo(q, Q)
    del q
    assert first.energy([1, -1]) == second.energy([1, -1]) == pytest.approx(qubo_energy(Q, [1, 0]), **TOL)


# All four constructors on random instances ------------------------------------------


@pytest.mark.parametrize("n", range(1, 7))
def test_matrix_constructor(n):
    rng = np.random.default_rng(n)
    Q = rng.normal(size=(n, n))  # neither symmetric nor triangular
    q = dv.QUBO(Q)
    assert_matches_qubo(q, Q.tolist())
    Q[:] = 0.0  # the QUBO keeps its own copy
    assert q.to_ising().energy([1] * n) != 0.0


@pytest.mark.parametrize("n", range(1, 7))
def test_entry_list_constructor(n):
    rng = np.random.default_rng(10 + n)
    Q = [[0.0] * n for _ in range(n)]
    entries = []
    for _ in range(3 * n):
        i, j = (int(x) for x in rng.integers(0, n, size=2))
        v = float(rng.normal())
        entries.append((i, j, v))
        Q[i][j] += v
    i, j, v = entries[0]
    entries.append((i, j, 0.5))  # a repeated cell adds up
    Q[i][j] += 0.5
    assert_matches_qubo(dv.QUBO(entries, n), Q)
    assert_matches_qubo(dv.QUBO(entries=tuple(entries), n=n), Q)


@pytest.mark.parametrize("n", range(1, 7))
def test_dict_constructor(n):
    rng = np.random.default_rng(20 + n)
    Q = [[0.0] * n for _ in range(n)]
    entries = {}
    for i in range(n):
        for j in range(n):
            if rng.random() < 0.6:
                v = float(rng.normal())
                entries[(i, j)] = v
                Q[i][j] += v
    assert_matches_qubo(dv.QUBO(entries, n), Q)
    assert_matches_qubo(dv.QUBO(entries=entries, n=n), Q)


@pytest.mark.parametrize("n", range(1, 7))
def test_model_constructor(n):
    rng = np.random.default_rng(30 + n)
    labels = [f"x{k}" for k in rng.permutation(n)]
    linear = {v: float(rng.normal()) for v in labels if rng.random() < 0.8}
    quadratic = {}
    for a, b in itertools.combinations(labels, 2):
        if rng.random() < 0.7:
            quadratic[(a, b)] = float(rng.normal())
    Q = reference_from_bqm(labels, linear, quadratic)
    assert_matches_qubo(dv.QUBO(DuckBQM(labels, linear, quadratic, offset=5.0)), Q)
    assert_matches_qubo(dv.QUBO(DuckBQM(labels, linear, quadratic, vartype="Vartype.BINARY")), Q)


def test_constructors_agree():
    rng = np.random.default_rng(99)
    n = 4
    Q = rng.normal(size=(n, n))
    entries = [(i, j, float(Q[i, j])) for i in range(n) for j in range(n)]
    models = [
        dv.QUBO(Q),
        dv.QUBO(entries, n),
        dv.QUBO({(i, j): v for i, j, v in entries}, n),
    ]
    for s in spin_configurations(n):
        energies = [m.to_ising().energy(s) for m in models]
        assert energies[1] == energies[0]
        assert energies[2] == energies[0]


# Matrix form --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "matrix, message",
    [
        (np.zeros((3, 2)), "Expected square matrix."),
        (np.zeros(3), "Expected 2D array."),
        (np.zeros((2, 2, 2)), "Expected 2D array."),
        (np.zeros((0, 0)), "QUBO size must be > 0."),
        # Array-likes of other types and layouts reach the same checks.
        ([[1.0, 0.0]], "Expected square matrix."),
        ([1.0, 2.0], "Expected 2D array."),
        ((), "Expected 2D array."),
        ([[]], "Expected square matrix."),
        (np.zeros((3, 2), dtype=np.int8), "Expected square matrix."),
        (np.zeros((2, 2), dtype=np.float32)[:, :1], "Expected square matrix."),
        ([[np.nan, 0.0], [0.0, 1.0]], "QUBO matrix must be finite."),
        (np.array([[1.0, np.inf], [0.0, 1.0]], order="F"), "QUBO matrix must be finite."),
        # What is neither a matrix nor a model is reported as no model.
        ([[1.0, 2.0], [3.0]], NOT_A_MODEL),
        ([["a", "b"], ["c", "d"]], NOT_A_MODEL),
        (None, NOT_A_MODEL),
        (5, NOT_A_MODEL),
        ("variables", NOT_A_MODEL),
        ({(0, 0): 1.0}, NOT_A_MODEL),
    ],
)
def test_single_argument_errors(matrix, message):
    with raises_exactly(ValueError, message):
        dv.QUBO(matrix)


class ArrayLike:
    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.values, dtype=dtype)


def layouts_and_dtypes(Q):
    """The matrix Q in every form DenseIsing reads a coupling matrix from."""
    wide = np.full((len(Q), 2 * len(Q)), 99.0)
    wide[:, ::2] = Q
    return {
        "float64 C": np.ascontiguousarray(Q, dtype=np.float64),
        "float64 F": np.asfortranarray(Q, dtype=np.float64),
        "transposed view": np.ascontiguousarray(Q.T).T,
        "strided view": wide[:, ::2],
        "reversed view": np.ascontiguousarray(Q[::-1, ::-1])[::-1, ::-1],
        "float32": Q.astype(np.float32),
        "float16": Q.astype(np.float16),
        "int64": Q.astype(np.int64),
        "int8 F": np.asfortranarray(Q.astype(np.int8)),
        "nested list": Q.tolist(),
        "nested list of ints": [[int(v) for v in row] for row in Q.tolist()],
        "tuple of tuples": tuple(tuple(row) for row in Q.tolist()),
        "list of arrays": [row for row in Q],
        "numpy scalars": [[np.int32(v) for v in row] for row in Q],
        "object with __array__": ArrayLike(Q),
    }


@pytest.mark.parametrize("form", list(layouts_and_dtypes(np.zeros((2, 2)))))
def test_matrix_of_any_layout_or_dtype_gives_the_same_model(form):
    # Small integers, exact in every dtype listed, neither symmetric nor triangular.
    Q = np.array([[3.0, -2.0, 0.0, 5.0], [1.0, -4.0, 7.0, 0.0], [0.0, 2.0, 1.0, -6.0], [4.0, 0.0, -1.0, 2.0]])
    matrix = layouts_and_dtypes(Q)[form]
    reference = dv.QUBO(np.ascontiguousarray(Q)).to_ising()
    model = dv.QUBO(matrix).to_ising()
    assert [model.energy(s) for s in spin_configurations(4)] == [reference.energy(s) for s in spin_configurations(4)]
    assert_matches_qubo(dv.QUBO(matrix), Q.tolist())


def test_boolean_matrix_is_a_zero_one_matrix():
    Q = np.array([[True, False], [True, True]])
    assert_matches_qubo(dv.QUBO(Q), [[1.0, 0.0], [1.0, 1.0]])


def test_model_like_objects_keep_the_model_reader():
    # A list subclass that also has the model attributes is read as a model.
    class ListBQM(list):
        variables = ["a", "b"]
        linear = {"a": 1.0, "b": -2.0}
        quadratic = {("a", "b"): 3.0}

    assert_matches_qubo(dv.QUBO(ListBQM([[9.0, 9.0], [9.0, 9.0]])), [[1.0, 1.5], [1.5, -2.0]])


def test_matrix_form_is_positional():
    with pytest.raises(TypeError):
        dv.QUBO(matrix=np.eye(2))
    with pytest.raises(TypeError):
        dv.QUBO()


# Entry list and dict ----------------------------------------------------------------


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: dv.QUBO([(2, 0, 1.0)], 2), "QUBO entry index out of range."),
        (lambda: dv.QUBO([(0, 2, 1.0)], 2), "QUBO entry index out of range."),
        (lambda: dv.QUBO([(0, 0, 1.0), (1, 5, 1.0)], 2), "QUBO entry index out of range."),
        (lambda: dv.QUBO([(2, 0, 1.0)], 0), "QUBO size must be > 0."),
        (lambda: dv.QUBO([], 0), "QUBO size must be > 0."),
        (lambda: dv.QUBO({(2, 0): 1.0}, 2), "QUBO entry index out of range."),
        (lambda: dv.QUBO({(0, 0): 1.0, (0, 7): 1.0}, 2), "QUBO entry index out of range."),
        (lambda: dv.QUBO({(2, 0): 1.0}, 0), "QUBO size must be > 0."),
        (lambda: dv.QUBO({}, 0), "QUBO size must be > 0."),
        (lambda: dv.QUBO({(0, 1, 2): 1.0}, 3), "QUBO dict keys must be (i, j) tuples."),
        (lambda: dv.QUBO({(0,): 1.0}, 3), "QUBO dict keys must be (i, j) tuples."),
        (lambda: dv.QUBO({(): 1.0}, 3), "QUBO dict keys must be (i, j) tuples."),
        (lambda: dv.QUBO({"abc": 1.0}, 3), "QUBO dict keys must be (i, j) tuples."),
        # Every key is read before any index is compared with n, and before n itself.
        (lambda: dv.QUBO({(5, 5): 1.0, (0, 1, 2): 1.0}, 2), "QUBO dict keys must be (i, j) tuples."),
        (lambda: dv.QUBO({(0, 1, 2): 1.0}, 0), "QUBO dict keys must be (i, j) tuples."),
    ],
)
def test_entry_errors(make, message):
    with raises_exactly(ValueError, message):
        make()


@pytest.mark.parametrize(
    "entries, message",
    [
        ({(-1, 0): 1.0}, "QUBO dict key (-1, 0) has a negative index: -1."),
        ({(0, 1): 1.0, (1, np.int64(-3)): 1.0}, "QUBO dict key (1, np.int64(-3)) has a negative index: np.int64(-3)."),
        ({"ab": 1.0}, "QUBO dict key ('a', 'b') has an index that is not an integer: 'a'."),
        ({(0, "1"): 1.0}, "QUBO dict key (0, '1') has an index that is not an integer: '1'."),
        ({(0, 0.5): 1.0}, "QUBO dict key (0, 0.5) has an index that is not an integer: 0.5."),
        ({(0, 1.0): 1.0}, "QUBO dict key (0, 1.0) has an index that is not an integer: 1.0."),
        ({(0, None): 1.0}, "QUBO dict key (0, None) has an index that is not an integer: None."),
        ({(0, 0): "x"}, "QUBO dict value for key (0, 0) is not a number: 'x'."),
        ({(0, 0): None}, "QUBO dict value for key (0, 0) is not a number: None."),
        # Beyond every size: the range check of the entries.
        ({(0, 2**64): 1.0}, "QUBO entry index out of range."),
        ({(0, 2**200): 1.0}, "QUBO entry index out of range."),
    ],
)
def test_dict_conversion_errors(entries, message):
    with raises_exactly(ValueError, message):
        dv.QUBO(entries, 2)


def test_dict_key_not_iterable():
    with pytest.raises(TypeError):
        dv.QUBO({5: 1.0}, 3)


def test_dict_key_forms():
    # Any iterable key is turned into a tuple; numpy integers are integers.
    q = dv.QUBO({(np.int64(0), np.int64(1)): np.float64(2.0), range(1, 3): 1.0}, 3)
    assert_matches_qubo(q, [[0.0, 2.0, 0.0], [0.0, 0.0, 1.0], [0.0, 0.0, 0.0]])
    q = dv.QUBO({(0, 0): 1, (1, 1): True}, 2)
    assert_matches_qubo(q, [[1.0, 0.0], [0.0, 1.0]])


@pytest.mark.parametrize(
    "entries, n",
    [
        ([(0, 0)], 2),
        ([(0, 0, 1.0, 4)], 2),
        ([(-1, 0, 1.0)], 2),
        ([(0, 0, "x")], 2),
        ([[0, 0, 1.0], None], 2),
        ([(0, 0, 1.0)], -1),
        ([(0, 0, 1.0)], 1.0),
        ({(0, 0): 1.0}, -2),
        ({(0, 0): 1.0}, None),
    ],
)
def test_list_and_dict_argument_mismatch(entries, n):
    with pytest.raises(TypeError):
        dv.QUBO(entries, n)


def test_huge_size_fails_cleanly():
    for make in (lambda: dv.QUBO([], 2**40), lambda: dv.QUBO({}, 2**40), lambda: dv.QUBO([(0, 0, 1.0)], 2**63)):
        with pytest.raises((ValueError, MemoryError)) as info:
            make()
        if info.type is ValueError:
            assert str(info.value) == "cannot create std::vector larger than max_size()"


_WRAPPING_SIZES = r"""
import _dravena as dv
# n * n wraps around 2^64 for these sizes; the index test alone would then
# let entries write far outside the matrix.
for n, entries in [(2**32, [(5, 5, 1.0)]), (2**32 + 1, [(2**32, 2**32, 1.0)]), (2**63, [(7, 7, 1.0)])]:
    for make in (lambda: dv.QUBO(entries, n), lambda: dv.QUBO({e[:2]: e[2] for e in entries}, n)):
        try:
            make()
            print("built")
        except (ValueError, MemoryError) as exc:
            print(type(exc).__name__, exc)
"""


def test_sizes_whose_square_wraps_fail_cleanly():
    proc = subprocess.run([sys.executable, "-c", _WRAPPING_SIZES], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-400:]
    lines = proc.stdout.splitlines()
    assert len(lines) == 6
    assert all(
        line == "ValueError cannot create std::vector larger than max_size()" or line.startswith("MemoryError")
        for line in lines
    ), lines


# Binary quadratic models read by attribute ------------------------------------------


def test_model_without_vartype_is_binary():
    q = dv.QUBO(DuckBQM(("a", "b"), {"a": 1.0, "b": -2.0}, {("a", "b"): 4.0}))
    assert_matches_qubo(q, [[1.0, 2.0], [2.0, -2.0]])


@pytest.mark.parametrize("vartype", ["Vartype.SPIN", "SPIN", "binary", "Binary", ""])
def test_non_binary_without_to_binary(vartype):
    with raises_exactly(ValueError, NOT_BINARY):
        dv.QUBO(DuckBQM(["a"], {"a": 1.0}, {}, vartype=vartype))


@pytest.mark.parametrize("vartype", ["BINARY", "Vartype.BINARY", "XBINARYX"])
def test_binary_vartype_text(vartype):
    class Vartype:
        def __str__(self):
            return vartype

    q = dv.QUBO(DuckBQM(["a"], {"a": 2.0}, {}, vartype=Vartype()))
    assert_matches_qubo(q, [[2.0]])


@pytest.mark.parametrize(
    "model",
    [
        object(),
        DuckBQM.__new__(DuckBQM),
        type("NoQuadratic", (), {"variables": ["a"], "linear": {"a": 1.0}})(),
        type("NoLinear", (), {"variables": ["a"], "quadratic": {}})(),
        type("NoVariables", (), {"linear": {"a": 1.0}, "quadratic": {}})(),
    ],
)
def test_missing_model_attributes(model):
    with raises_exactly(ValueError, NOT_A_MODEL):
        dv.QUBO(model)


def test_model_without_variables():
    with raises_exactly(ValueError, NO_VARIABLES):
        dv.QUBO(DuckBQM([], {}, {}))
    with raises_exactly(ValueError, NO_VARIABLES):
        dv.QUBO(dimod.BinaryQuadraticModel({}, {}, 3.0, dimod.BINARY))


def test_to_binary_result_replaces_model():
    binary = DuckBQM(["p", "q"], {"p": 1.0}, {("p", "q"): -2.0}, vartype="BINARY")
    spin = DuckSpinBQM(binary)
    assert_matches_qubo(dv.QUBO(spin), [[1.0, -1.0], [-1.0, 0.0]])
    assert spin.calls == 1
    # A tuple result stands for its first item.
    spin = DuckSpinBQM((binary, {"unused": 0}))
    assert_matches_qubo(dv.QUBO(spin), [[1.0, -1.0], [-1.0, 0.0]])
    # The replacement is read as it is, whatever its own vartype says.
    spin = DuckSpinBQM(DuckBQM(["z"], {"z": 4.0}, {}, vartype="SPIN"))
    assert_matches_qubo(dv.QUBO(spin), [[4.0]])


def test_to_binary_not_called_for_binary_models():
    class Binary(DuckBQM):
        def to_binary(self):
            raise AssertionError("must not be called")

    assert_matches_qubo(dv.QUBO(Binary(["a"], {"a": 1.0}, {}, vartype="BINARY")), [[1.0]])


def test_to_binary_errors_propagate():
    class Broken(DuckBQM):
        def to_binary(self):
            raise ZeroDivisionError("nope")

    with pytest.raises(ZeroDivisionError):
        dv.QUBO(Broken(["a"], {"a": 1.0}, {}, vartype="SPIN"))


def test_variables_are_listed_from_any_iterable():
    linear = {"a": 1.0, "b": 2.0}
    Q = [[1.0, 0.0], [0.0, 2.0]]
    for variables in (("a", "b"), iter(["a", "b"]), {"a": 0, "b": 1}.keys(), (v for v in "ab")):
        assert_matches_qubo(dv.QUBO(DuckBQM(variables, linear, {})), Q)


def test_repeated_label_keeps_last_position():
    q = dv.QUBO(DuckBQM(["a", "b", "a"], {"a": 1.0, "b": 2.0}, {("a", "b"): 4.0}))
    # Variable 0 is an orphan copy of "a"; "a" lives at index 2.
    assert_matches_qubo(q, [[0.0, 0.0, 0.0], [0.0, 2.0, 2.0], [0.0, 2.0, 1.0]])


def test_self_pair_lands_on_diagonal():
    q = dv.QUBO(DuckBQM(["a", "b"], {"a": 1.0}, {("a", "a"): 3.0, ("b", "a"): 2.0}))
    assert_matches_qubo(q, [[4.0, 1.0], [1.0, 0.0]])


def test_repeated_items_accumulate():
    class Items:
        def __init__(self, items):
            self._items = items

        def items(self):
            return list(self._items)

    q = dv.QUBO(DuckBQM(["a", "b"], Items([("a", 1.0), ("a", 2.0)]), Items([(("a", "b"), 1.0), (("b", "a"), 1.0)])))
    assert_matches_qubo(q, [[3.0, 1.0], [1.0, 0.0]])


@pytest.mark.parametrize(
    "linear, quadratic",
    [
        ({"a": 1.0, "missing": 1.0}, {}),
        ({"a": 1.0}, {("a", "missing"): 1.0}),
        ({"a": 1.0}, {("missing", "a"): 1.0}),
    ],
)
def test_missing_label(linear, quadratic):
    with pytest.raises(KeyError):
        dv.QUBO(DuckBQM(["a", "b"], linear, quadratic))


def test_unusable_attributes_propagate_python_errors():
    with pytest.raises(AttributeError):
        dv.QUBO(DuckBQM(["a"], [("a", 1.0)], {}))  # a list has no items()
    with pytest.raises(TypeError):
        dv.QUBO(DuckBQM(["a"], {"a": object()}, {}))
    with pytest.raises(TypeError):
        dv.QUBO(DuckBQM(5, {}, {}))


def test_offset_is_dropped():
    q = dv.QUBO(DuckBQM(["a"], {"a": 1.0}, {}, offset=7.0))
    ising = q.to_ising()
    assert ising.energy([1]) == 1.0
    assert ising.energy([-1]) == 0.0


# Real dimod models -------------------------------------------------------------------


def assert_matches_dimod(bqm):
    labels = list(bqm.variables)
    n = len(labels)
    ising = dv.QUBO(bqm).to_ising()
    assert ising.size() == n
    spins = np.array(spin_configurations(n))
    reference = bqm.energies(((1 + spins) // 2, labels)) - bqm.offset
    for s, e in zip(spins.tolist(), reference):
        assert ising.energy(s) == pytest.approx(float(e), **TOL)


def random_binary_bqm(rng, labels, offset):
    linear = {v: float(rng.normal()) for v in labels}
    quadratic = {(u, v): float(rng.normal()) for u, v in itertools.combinations(labels, 2) if rng.random() < 0.7}
    return dimod.BinaryQuadraticModel(linear, quadratic, offset, dimod.BINARY)


@pytest.mark.parametrize("n", range(1, 7))
def test_dimod_string_labels(n):
    rng = np.random.default_rng(40 + n)
    labels = [f"v{k}" for k in rng.permutation(n)]
    assert_matches_dimod(random_binary_bqm(rng, labels, offset=7.0))


@pytest.mark.parametrize("n", range(1, 7))
def test_dimod_integer_labels(n):
    rng = np.random.default_rng(50 + n)
    labels = [int(k) * 3 + 10 for k in rng.permutation(n)]
    assert_matches_dimod(random_binary_bqm(rng, labels, offset=-2.5))


def test_dimod_mixed_labels_and_offset_only_in_dimod():
    bqm = dimod.BinaryQuadraticModel(
        {"a": 1.0, 3: -2.0, ("t", 1): 0.5}, {("a", 3): 2.0, (3, ("t", 1)): -1.0}, 7.0, dimod.BINARY
    )
    assert_matches_dimod(bqm)
    ising = dv.QUBO(bqm).to_ising()
    c, _, _ = ising_coefficients(ising, 3)
    unshifted = dimod.BinaryQuadraticModel(bqm.linear, bqm.quadratic, 0.0, dimod.BINARY)
    c0, _, _ = ising_coefficients(dv.QUBO(unshifted).to_ising(), 3)
    assert c == pytest.approx(c0, **TOL)


def test_dimod_spin_model_refused():
    spin = dimod.BinaryQuadraticModel({"a": 1.0}, {("a", "b"): -1.0}, 0.0, dimod.SPIN)
    assert not hasattr(spin, "to_binary")
    with raises_exactly(ValueError, NOT_BINARY):
        dv.QUBO(spin)


@pytest.mark.parametrize("as_tuple", [False, True])
def test_duck_spin_model_with_to_binary(as_tuple):
    rng = np.random.default_rng(7)
    labels = ["a", "b", "c", "d"]
    spin = dimod.BinaryQuadraticModel(
        {v: float(rng.normal()) for v in labels},
        {(u, v): float(rng.normal()) for u, v in itertools.combinations(labels, 2)},
        1.5,
        dimod.SPIN,
    )
    binary = spin.change_vartype(dimod.BINARY, inplace=False)

    class SpinWithToBinary:
        vartype = spin.vartype
        variables = spin.variables
        linear = spin.linear
        quadratic = spin.quadratic

        def to_binary(self):
            return (binary, None) if as_tuple else binary

    ising = dv.QUBO(SpinWithToBinary()).to_ising()
    order = list(binary.variables)
    for s in spin_configurations(len(order)):
        sample = dict(zip(order, s))
        # Same spin model as the original, up to the dropped binary offset.
        assert ising.energy(s) == pytest.approx(spin.energy(sample) - binary.offset, **TOL)
