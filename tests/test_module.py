"""Module frame of _dravena: identity, registration, argument conversion,
ownership across the boundary, the backend keyword, and robustness against
malformed input."""

import gc
import itertools
import json
import os
import re
import subprocess
import sys
import tomllib
import weakref

import numpy as np
import pytest

import _dravena as dv
from conftest import SANITIZED, TESTS_DIR

CAST_ERROR = "Unable to cast Python instance of type "

# Every name the module body registers, in registration order: all present,
# in this order, and nothing else.
REGISTRATION_ORDER = [
    "version_string",
    "version_major",
    "version_minor",
    "version_patch",
    "State",
    "Hamiltonian",
    "DenseIsing",
    "SparseEdge",
    "SparseIsing",
    "QUBO",
    "AnnealSchedule",
    "Observer",
    "MetricsObserver",
    "StateTraceObserver",
    "AnnealResult",
    "Annealer",
    "ReplicaResult",
    "MultiAnnealResult",
    "ReplicaAnnealer",
    "ParallelTemperingResult",
    "ParallelTemperingAnnealer",
    "SQAParallelTemperingResult",
    "SQAParallelTemperingAnnealer",
    "SQASchedule",
    "SQAObserver",
    "SQASweepPhase",
    "SQAMetricsObserver",
    "SQAStateTraceObserver",
    "SQAResult",
    "SQAAnnealer",
    "SQALanesAnnealer",
    "SQACatalystResult",
    "SQACatalystAnnealer",
    "SQAPTCatalystResult",
    "SQAPTCatalystAnnealer",
    "CTPIMCResult",
    "CTPIMCAnnealer",
    "MultiSpinResult",
    "MultiSpinAnnealer",
    "PolyIsing",
    "DiscreteModel",
    "PolyRunResult",
    "DiscreteRunResult",
    "PolyReplicaAnnealer",
    "PolyParallelTemperingAnnealer",
    "DiscreteReplicaAnnealer",
    "DiscreteParallelTemperingAnnealer",
    "ClusterTemperingResult",
    "ClusterTemperingAnnealer",
    "PopulationAnnealingResult",
    "PopulationAnnealer",
    "CATALYST_TYPES",
    "magnetization",
    "overlap",
    # Beyond the specified surface, registered after it.
    "RunControl",
]


def small_model():
    # Frustrated triangle with fields: several distinct energy levels, so a
    # changed run shows up in the trace.
    h = [0.1, -0.2, 0.3]
    J = [[0.0, 1.0, -1.0], [1.0, 0.0, 0.5], [-1.0, 0.5, 0.0]]
    return dv.DenseIsing(h, J, 0.25)


def schedule():
    return dv.AnnealSchedule.linear(0.1, 3.0, 6)


def run_seeded(annealer, seed=11, sweeps=3):
    annealer.set_seed(seed)
    r = annealer.run(sweeps)
    return r.best_state.spins, r.best_energy, r.energy_trace


# ---------------------------------------------------------------------------
# Identity and registration


def test_docstring_and_version():
    # The version is written once, in pyproject.toml; the build compiles it in.
    with open(os.path.join(os.path.dirname(TESTS_DIR), "pyproject.toml"), "rb") as f:
        declared = tomllib.load(f)["project"]["version"]
    assert dv.__doc__ == "dravena core bindings"
    assert (dv.version_major, dv.version_minor, dv.version_patch) == tuple(int(p) for p in declared.split("."))
    assert all(type(v) is int for v in (dv.version_major, dv.version_minor, dv.version_patch))
    assert dv.version_string() == declared
    assert dv.version_string() == f"{dv.version_major}.{dv.version_minor}.{dv.version_patch}"
    with pytest.raises(TypeError):
        dv.version_string(1)


def test_registration_order():
    names = [n for n in dv.__dict__ if not n.startswith("__")]
    assert names == REGISTRATION_ORDER


@pytest.mark.parametrize(
    "derived, base",
    [
        ("DenseIsing", "Hamiltonian"),
        ("SparseIsing", "Hamiltonian"),
        ("MetricsObserver", "Observer"),
        ("StateTraceObserver", "Observer"),
    ],
)
def test_python_bases(derived, base):
    assert issubclass(getattr(dv, derived), getattr(dv, base))


def test_unrelated_classes_do_not_share_model_base():
    assert not issubclass(dv.QUBO, dv.Hamiltonian)
    assert not issubclass(dv.SparseEdge, dv.Hamiltonian)


@pytest.mark.parametrize(
    "name",
    [
        "Hamiltonian",
        "Observer",
        "SQAObserver",
        "AnnealResult",
        "ReplicaResult",
        "MultiAnnealResult",
        "ParallelTemperingResult",
    ],
)
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(dv, name)()


@pytest.mark.parametrize("name", ["Hamiltonian", "Observer", "SQAObserver"])
def test_abstract_bases_cannot_be_instantiated_through_a_subclass(name):
    # A Python subclass reaches the base's missing constructor too: there is
    # no model or observer behind it for an annealer to call.
    Sub = type("Sub", (getattr(dv, name),), {"__init__": lambda self: getattr(dv, name).__init__(self)})
    with pytest.raises(TypeError):
        Sub()


def _user_text(doc):
    """Docstring text beyond the signature lines the binding layer adds."""
    if not doc:
        return ""
    kept = []
    for line in doc.splitlines():
        s = line.strip()
        if s == "Overloaded function.":
            continue
        if re.match(r"^(\d+\. )?[A-Za-z_][\w.]*\(.*\)( -> .*)?$", s):
            continue
        kept.append(s)
    return " ".join(kept).strip()


def _public_members():
    for name, obj in vars(dv).items():
        if name.startswith("_") or isinstance(obj, int):
            continue
        yield name, obj
        if isinstance(obj, type):
            for member in vars(obj):
                if member.startswith("_"):
                    continue
                raw = vars(obj)[member]
                doc = raw.__doc__ if isinstance(raw, property) else getattr(obj, member).__doc__
                yield f"{name}.{member}", doc


def test_every_public_name_has_a_docstring():
    undocumented = []
    for qualname, obj in _public_members():
        doc = obj if isinstance(obj, (str, type(None))) else obj.__doc__
        if not _user_text(doc):
            undocumented.append(qualname)
    assert undocumented == []


# ---------------------------------------------------------------------------
# Array conversions (seen through DenseIsing)


@pytest.mark.parametrize(
    "h, J, message",
    [
        (np.zeros((2, 1)), np.zeros((2, 2)), "Expected 1D array."),
        (np.array(1.0), np.zeros((1, 1)), "Expected 1D array."),
        (np.zeros(2), np.zeros(2), "Expected 2D array."),
        (np.zeros(2), np.zeros((2, 2, 1)), "Expected 2D array."),
        (np.zeros(2), np.zeros((2, 3)), "Expected square matrix."),
        (np.zeros(3), np.zeros((3, 2)), "Expected square matrix."),
        # h is converted first, then J.
        (np.zeros((1, 1)), np.zeros(1), "Expected 1D array."),
        (np.zeros((1, 1)), np.zeros((2, 3)), "Expected 1D array."),
        (np.zeros(3), np.zeros(3), "Expected 2D array."),
        (np.zeros(2), np.zeros((3, 3)), "h vector length mismatch."),
        (np.zeros(0), np.zeros((0, 0)), "DenseIsing size must be > 0."),
    ],
)
def test_array_conversion_errors(h, J, message):
    with pytest.raises(ValueError, match=re.escape(message)) as info:
        dv.DenseIsing(h, J)
    assert str(info.value) == message


def test_array_inputs_of_other_types_and_layouts_are_converted():
    J = np.array([[0.0, 1.0, -3.0], [1.0, 0.0, 4.0], [-3.0, 4.0, 0.0]])
    h = [1.0, -2.0, 5.0]
    reference = dv.DenseIsing(h, J, 0.5)
    spins = [list(s) for s in itertools.product((1, -1), repeat=3)]
    expected = [reference.energy(s) for s in spins]
    wide = np.zeros((3, 6))
    wide[:, ::2] = J
    wide[:, 1::2] = 7.0  # read only through a wrong stride
    variants = [
        dv.DenseIsing(np.array(h, dtype=np.int64), J.astype(np.int32), 0.5),
        dv.DenseIsing(tuple(h), J.tolist(), 0.5),
        dv.DenseIsing(np.array(h, dtype=np.float32), np.asfortranarray(J), 0.5),
        dv.DenseIsing(np.array([9.0, 1.0, 9.0, -2.0, 9.0, 5.0])[1::2], np.ascontiguousarray(J.T).T, 0.5),
        dv.DenseIsing(np.array(h), wide[:, ::2], 0.5),
    ]
    for model in variants:
        assert [model.energy(s) for s in spins] == expected
    assert reference.energy([1, 1, 1]) == 0.5 + 1.0 - 2.0 + 5.0 + 1.0 - 3.0 + 4.0


def test_float_params_accept_int():
    assert dv.DenseIsing([0.0], [[0.0]], 3).energy([1]) == 3.0


# ---------------------------------------------------------------------------
# Spin sequences


@pytest.mark.parametrize(
    "values, expected",
    [
        ([255], -1.0),
        ([-1], -1.0),
        ([1, 255, -1, 1], 0.0),
        ([128], -128.0),
        ([-129], 127.0),
        ([256], 0.0),
        ([257], 1.0),
        ([2**31 - 1], -1.0),
        ([-(2**31)], 0.0),
        ((1, 1, 1, -1), 0.5),
        (range(3), 1.0),
    ],
)
def test_spin_conversion_keeps_low_byte(values, expected):
    assert dv.magnetization(values) == expected


def test_truncated_spins_pass_the_pm1_check():
    model = dv.DenseIsing([0.5, -1.0], [[0.0, 2.0], [2.0, 0.0]])
    assert model.energy([1, 255]) == model.energy([1, -1])
    assert model.energy([257, -1]) == model.energy([1, -1])
    assert model.delta_energy([1, 255], 0) == model.delta_energy([1, -1], 0)
    assert dv.overlap([255, 1], [-1, 257]) == 1.0


@pytest.mark.parametrize(
    "values",
    [[1.0], [1, -1.0], [2**31], [-(2**31) - 1], [2**70], [None], ["1"], [object()]],
    ids=["float", "float-late", "2^31", "-2^31-1", "2^70", "None", "str", "object"],
)
def test_spin_conversion_refusals(values):
    model = dv.DenseIsing([0.0] * len(values), np.zeros((len(values), len(values))))
    calls = [
        lambda: dv.magnetization(values),
        lambda: dv.overlap(values, values),
        lambda: model.energy(values),
        lambda: model.delta_energy(values, 0),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).startswith(CAST_ERROR)


def test_spin_sequence_must_be_a_sequence():
    with pytest.raises(TypeError):
        dv.magnetization({1, -1})
    with pytest.raises(TypeError):
        dv.magnetization(iter([1, -1]))
    with pytest.raises(TypeError):
        dv.magnetization(1)


# ---------------------------------------------------------------------------
# Backend keyword


@pytest.mark.parametrize("name", ["cpu", "CPU"])
def test_cpu_backend_names(name):
    default = run_seeded(dv.Annealer(small_model(), schedule()))
    named = run_seeded(dv.Annealer(small_model(), schedule(), backend=name))
    assert named == default
    assert run_seeded(dv.Annealer(hamiltonian=small_model(), schedule=schedule(), backend=name)) == default


@pytest.mark.parametrize("name", ["cuda", "CUDA"])
def test_cuda_backend_refused(name):
    with pytest.raises(RuntimeError) as info:
        dv.Annealer(small_model(), schedule(), backend=name)
    assert str(info.value) == "CUDA backend not enabled at build time."
    # The backend is resolved before the annealer validates its schedule.
    with pytest.raises(RuntimeError) as info:
        dv.Annealer(small_model(), dv.AnnealSchedule(), backend=name)
    assert str(info.value) == "CUDA backend not enabled at build time."


@pytest.mark.parametrize("name", ["gpu", "Cpu", "cuda ", "", "Cuda", "opencl"])
def test_unknown_backend(name):
    with pytest.raises(ValueError) as info:
        dv.Annealer(small_model(), schedule(), backend=name)
    assert str(info.value) == f"Unknown backend: {name}"
    with pytest.raises(ValueError) as info:
        dv.Annealer(small_model(), dv.AnnealSchedule(), backend=name)
    assert str(info.value) == f"Unknown backend: {name}"


def test_backend_must_be_str():
    with pytest.raises(TypeError):
        dv.Annealer(small_model(), schedule(), backend=0)
    with pytest.raises(TypeError):
        dv.Annealer(small_model(), schedule(), backend=None)


# ---------------------------------------------------------------------------
# Ownership


def test_annealer_keeps_model_alive():
    model = small_model()
    alive = weakref.ref(model)
    annealer = dv.Annealer(model, schedule())
    expected = run_seeded(dv.Annealer(small_model(), schedule()))
    del model
    gc.collect()
    assert alive() is not None
    # Unrelated allocations must not reuse the model's storage.
    junk = [dv.DenseIsing(np.full(3, 9.0), np.full((3, 3), 9.0)) for _ in range(50)]
    assert run_seeded(annealer) == expected
    del junk


def test_sparse_model_lifetime():
    model = dv.SparseIsing([0.1, -0.2, 0.3], [dv.SparseEdge(0, 1, 1.0), dv.SparseEdge(1, 2, -1.0)], 3)
    annealer = dv.Annealer(model, schedule())
    del model
    gc.collect()
    spins, energy, trace = run_seeded(annealer)
    reference = dv.SparseIsing([0.1, -0.2, 0.3], [dv.SparseEdge(0, 1, 1.0), dv.SparseEdge(1, 2, -1.0)], 3)
    assert reference.energy(spins) == pytest.approx(energy, abs=1e-12)
    assert len(trace) == 6


def test_schedule_is_copied_into_annealer():
    sched = schedule()
    annealer = dv.Annealer(small_model(), sched)
    expected = run_seeded(dv.Annealer(small_model(), schedule()))
    sched.betas = [50.0]
    assert run_seeded(annealer) == expected


def test_best_state_shares_and_outlives_result():
    annealer = dv.Annealer(small_model(), schedule())
    annealer.set_seed(5)
    result = annealer.run(2)
    state = result.best_state
    spins = state.spins
    energy = result.best_energy
    assert small_model().energy(spins) == pytest.approx(energy, abs=1e-12)

    # A view, not a copy: a change through one access is seen by the next.
    flipped = [-s for s in spins]
    state.spins = flipped
    assert result.best_state.spins == flipped
    state.spins = spins

    del result
    gc.collect()
    junk = [annealer.run(1) for _ in range(20)]
    assert state.spins == spins
    assert state.size() == 3
    del junk


def test_list_properties_are_copies():
    annealer = dv.Annealer(small_model(), schedule())
    result = annealer.run(1)
    trace = result.energy_trace
    trace.append(123.0)
    assert len(result.energy_trace) == 6
    spins = result.best_state.spins
    spins[0] = 99
    assert result.best_state.spins[0] in (1, -1)


# ---------------------------------------------------------------------------
# Integer parameters


def _annealer():
    return dv.Annealer(small_model(), schedule())


class Index:
    """An int-like object usable wherever an integer index is expected."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "call",
    [
        lambda: dv.State(-1),
        lambda: dv.State(1.0),
        lambda: dv.State(2**64),
        lambda: dv.State("3"),
        lambda: dv.SparseEdge(-1, 0, 1.0),
        lambda: dv.SparseEdge(0, -1, 1.0),
        lambda: dv.SparseEdge(0.0, 1, 1.0),
        lambda: dv.SparseIsing([0.0], [], -1),
        lambda: dv.SparseIsing([0.0], [], 1.0),
        lambda: dv.AnnealSchedule.linear(0.0, 1.0, -1),
        lambda: dv.AnnealSchedule.linear(0.0, 1.0, 3.0),
        lambda: small_model().delta_energy([1, 1, 1], -1),
        lambda: small_model().delta_energy([1, 1, 1], 0.0),
        lambda: dv.QUBO([], -1),
        lambda: dv.QUBO({}, -1),
        lambda: dv.QUBO([], 2.0),
        lambda: dv.QUBO([(-1, 0, 1.0)], 2),
        lambda: dv.QUBO([(0.0, 0, 1.0)], 2),
        lambda: _annealer().run(-1),
        lambda: _annealer().run(2.0),
        lambda: _annealer().set_seed(-1),
        lambda: _annealer().set_seed(1.5),
        lambda: _annealer().set_seed(2**64),
    ],
)
def test_bad_integer_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_integer_arguments_accept_index_objects_and_full_range():
    assert dv.State(Index(2)).spins == [1, 1]
    assert dv.State(np.int64(3)).size() == 3
    assert dv.AnnealSchedule.linear(0.0, 1.0, Index(3)).betas == [0.0, 0.5, 1.0]
    annealer = _annealer()
    annealer.set_seed(2**64 - 1)
    annealer.set_seed(0)
    assert small_model().delta_energy([1, 1, 1], Index(1)) == small_model().delta_energy([1, 1, 1], 1)
    edge = dv.SparseEdge(2**64 - 1, 0, 1)
    assert edge.i == 2**64 - 1
    assert edge.value == 1.0


def test_missing_and_keyword_only_misuse_raise_type_error():
    with pytest.raises(TypeError):
        dv.State(n=3)  # positional only
    with pytest.raises(TypeError):
        dv.SparseEdge(i=0, j=1, value=1.0)
    with pytest.raises(TypeError):
        dv.DenseIsing([0.0])
    with pytest.raises(TypeError):
        dv.Annealer(None, schedule())
    with pytest.raises(TypeError):
        dv.Annealer(small_model(), None)
    with pytest.raises(TypeError):
        dv.Annealer(dv.QUBO(np.eye(2)), schedule())


# ---------------------------------------------------------------------------
# Malformed input must fail cleanly, never crash the interpreter. Every case
# runs in a child interpreter so that a crash is reported as a failure of that
# case alone.

_CHILD = r"""
import json, sys
import numpy as np
import _dravena as dv

class FreshItems:
    # A sequence whose items are created on each access and referenced nowhere
    # else, like the elements of a numpy array.
    def __init__(self, items): self.items = items
    def __len__(self): return len(self.items)
    def __getitem__(self, k):
        if k >= len(self.items): raise IndexError(k)
        return self.items[k] * 3**50

class FreshInts(FreshItems):
    def __getitem__(self, k):
        if k >= len(self.items): raise IndexError(k)
        return (self.items[k] * 3**50) // 3**50

cases = json.loads(sys.argv[1])
for key, expr in cases:
    try:
        value = eval(expr)
        record = [key, "ok", repr(value)]
    except BaseException as exc:
        record = [key, "raised", type(exc).__name__, str(exc)]
    print(json.dumps(record), flush=True)
"""

# id: (expression, expected). expected is ("ok", repr of the value),
# ("raises", exception names, exact message or None), or
# ("prefix", exception name, message prefix).
ODD_INPUTS = {
    "dense-empty": (
        "dv.DenseIsing(np.zeros(0), np.zeros((0, 0)))",
        ("raises", "ValueError", "DenseIsing size must be > 0."),
    ),
    "dense-0d-h": ("dv.DenseIsing(np.array(2.0), np.zeros((1, 1)))", ("raises", "ValueError", "Expected 1D array.")),
    "dense-0d-J": ("dv.DenseIsing(np.zeros(1), np.array(2.0))", ("raises", "ValueError", "Expected 2D array.")),
    "dense-empty-rows": (
        "dv.DenseIsing(np.zeros(0), np.zeros((0, 3)))",
        ("raises", "ValueError", "Expected square matrix."),
    ),
    "dense-object-array": ("dv.DenseIsing(np.array([object()]), np.zeros((1, 1)))", ("raises", "TypeError", None)),
    "dense-object-floats": (
        "dv.DenseIsing(np.array([1.5], dtype=object), np.zeros((1, 1))).energy([1])",
        ("ok", "1.5"),
    ),
    "dense-ragged": ("dv.DenseIsing([1.0, 2.0], [[0.0, 1.0], [1.0]])", ("raises", "TypeError", None)),
    "dense-str": ("dv.DenseIsing('ab', [[0.0]])", ("raises", "TypeError", None)),
    "dense-none": ("dv.DenseIsing(None, None)", ("raises", "ValueError", "Expected 1D array.")),
    "energy-empty": ("dv.DenseIsing([0.0], [[0.0]]).energy([])", ("raises", "ValueError", "State size mismatch.")),
    "delta-empty": (
        "dv.DenseIsing([0.0], [[0.0]]).delta_energy([], 0)",
        ("raises", "ValueError", "State size mismatch."),
    ),
    "delta-huge-index": (
        "dv.DenseIsing([0.0], [[0.0]]).delta_energy([1], 2**64 - 1)",
        ("raises", "ValueError", "Flip index out of range."),
    ),
    "sparse-huge-edge": (
        "dv.SparseIsing([0.0], [dv.SparseEdge(2**64 - 1, 0, 1.0)], 1)",
        ("raises", "ValueError", "SparseIsing edge index out of range."),
    ),
    "sparse-huge-n": ("dv.SparseIsing([0.0], [], 2**64 - 1)", ("raises", "ValueError", "h vector length mismatch.")),
    "sparse-huge-delta": (
        "dv.SparseIsing([0.0], [], 1).delta_energy([1], 2**64 - 1)",
        ("raises", "ValueError", "Flip index out of range."),
    ),
    "state-huge": ("dv.State(2**62)", ("raises", ("MemoryError", "ValueError"), None)),
    "state-max": ("dv.State(2**64 - 1)", ("raises", ("MemoryError", "ValueError"), None)),
    "linear-huge": ("dv.AnnealSchedule.linear(0.0, 1.0, 2**62)", ("raises", ("MemoryError", "ValueError"), None)),
    "qubo-huge-list": ("dv.QUBO([], 2**40)", ("raises", ("MemoryError", "ValueError"), None)),
    "qubo-huge-dict": ("dv.QUBO({}, 2**32)", ("raises", ("MemoryError", "ValueError"), None)),
    "qubo-big-dict": ("dv.QUBO({(0, 0): 1.0}, 2**26)", ("raises", ("MemoryError", "ValueError"), None)),
    "qubo-0d": ("dv.QUBO(np.array(1.0))", ("raises", "ValueError", "Expected 2D array.")),
    "qubo-empty": ("dv.QUBO(np.zeros((0, 0)))", ("raises", "ValueError", "QUBO size must be > 0.")),
    # Read as DenseIsing reads an object array: numpy converts its numbers.
    "qubo-object": ("dv.QUBO(np.full((2, 2), 1, dtype=object)).to_ising().energy([1, 1])", ("ok", "4.0")),
    "qubo-object-none": (
        "dv.QUBO(np.full((2, 2), None, dtype=object))",
        ("raises", "ValueError", "QUBO matrix must be finite."),
    ),  # None is NaN to numpy
    "qubo-object-text": (
        "dv.QUBO(np.full((2, 2), 'x', dtype=object))",
        ("raises", "ValueError", "QUBO expects a dimod BinaryQuadraticModel-like object."),
    ),
    "spins-0d": ("dv.magnetization(np.array(1))", ("raises", "TypeError", None)),
    "spins-1d-int": ("dv.magnetization(np.array([1, -1, 1, 1] * 64))", ("ok", "0.5")),
    "spins-1d-int8": (
        "dv.DenseIsing([1.0, 0.0], [[0.0, 2.0], [2.0, 0.0]]).energy(np.array([1, -1], dtype=np.int8))",
        ("ok", "-1.0"),
    ),
    "spins-1d-float": (
        "dv.magnetization(np.array([1.0, -1.0]))",
        ("prefix", "RuntimeError", "Unable to cast Python instance of type "),
    ),
    "spins-empty-array": ("dv.overlap(np.zeros(0, dtype=int), [])", ("ok", "0.0")),
    "spins-object-array": (
        "dv.magnetization(np.array([object(), object()]))",
        ("prefix", "RuntimeError", "Unable to cast Python instance of type "),
    ),
    "spins-2d-float": (
        "dv.magnetization(np.ones((2, 2)))",
        ("prefix", "RuntimeError", "Unable to cast Python instance of type "),
    ),
    "spins-2d-int": (
        "dv.magnetization(np.ones((3, 1), dtype=np.int64))",
        ("prefix", "RuntimeError", "Unable to cast Python instance of type "),
    ),
    "energy-2d": (
        "dv.DenseIsing([0.0, 0.0], np.zeros((2, 2))).energy(np.ones((2, 2), dtype=int))",
        ("prefix", "RuntimeError", "Unable to cast Python instance of type "),
    ),
    "spins-fresh-bad": (
        "dv.magnetization(FreshItems([1, 2, 3]))",
        ("prefix", "RuntimeError", "Unable to cast Python instance of type "),
    ),
    "spins-fresh-ok": ("dv.overlap(FreshInts([1, -1, 1, 1]), [1, 1, 1, 1])", ("ok", "0.5")),
    "spins-nested-list": (
        "dv.magnetization([[1], [1]])",
        ("prefix", "RuntimeError", "Unable to cast Python instance of type "),
    ),
}


def _run_cases(cases):
    results = {}
    remaining = list(cases)
    while remaining:
        proc = subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", _CHILD, json.dumps([[k, cases[k][0]] for k in remaining])],
            capture_output=True,
            text=True,
            timeout=120,
        )
        done = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]
        for record in done:
            results[record[0]] = record
        if proc.returncode == 0:
            break
        crashed = remaining[len(done)]
        results[crashed] = [crashed, "crashed", proc.returncode, proc.stderr[-400:]]
        remaining = remaining[len(done) + 1 :]
    return results


@pytest.fixture(scope="module")
def odd_results():
    return _run_cases(ODD_INPUTS)


@pytest.mark.parametrize("key", list(ODD_INPUTS))
def test_odd_inputs_fail_cleanly(odd_results, key):
    record = odd_results[key]
    kind, *want = ODD_INPUTS[key][1]
    if SANITIZED and kind == "raises" and "MemoryError" in want[0]:
        pytest.skip("the sanitizer aborts on impossible allocations instead of throwing")
    assert record[1] != "crashed", f"interpreter died (exit {record[2]}): {record[3]}"
    if kind == "ok":
        assert record[1:] == ["ok", want[0]]
        return
    assert record[1] == "raised", record
    names = want[0] if isinstance(want[0], tuple) else (want[0],)
    assert record[2] in names, record
    if kind == "raises" and want[1] is not None:
        assert record[3] == want[1]
    if kind == "prefix":
        assert record[3].startswith(want[1]), record
