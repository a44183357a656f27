"""Property-based probes of the whole Python surface, each run by test_fuzz.py
in a child interpreter so that a crash fails a test instead of killing pytest.

Every probe throws arbitrary arguments (shapes, dtypes, undefined and huge
values, empty and huge sizes, wrong types) at constructors and runs, and
checks that the call either works or raises one of the exceptions the module
documents, and that the objects involved remain usable afterwards.
"""

import math
import warnings

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _dravena as dv
from conftest import SANITIZED

ALLOWED = (ValueError, TypeError, RuntimeError, MemoryError)
SETTINGS = settings(
    max_examples=200,
    deadline=None,
    derandomize=True,  # the same cases on every run, so the suite cannot flake
    suppress_health_check=list(HealthCheck),
    database=None,
)
CASES = {"count": 0}
warnings.simplefilter("ignore")  # numpy notes lossy casts of the generated arrays

# Sizes that are small, or so large that no allocation can succeed (never in
# between: a size that fits in virtual memory but not in RAM could succeed
# and then be touched).
# Under the sanitizer only sizes beyond any vector's max_size (refused before
# allocating): it aborts on an impossible allocation instead of throwing.
HUGE = st.sampled_from([2**63, 2**64 - 1] if SANITIZED else [2**40, 2**50, 2**62, 2**63, 2**64 - 1])
SIZE = st.one_of(st.integers(0, 6), HUGE)
BAD_INT = st.one_of(st.integers(-(2**70), -1), st.integers(2**64, 2**70), st.floats(), st.none(), st.text(max_size=2))
FLOATS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 1e308, -1e308, 5e-324, math.nan, math.inf, -math.inf]),
)
DTYPES = st.sampled_from(
    [np.float64, np.float32, np.float16, np.int64, np.int8, np.uint64, np.bool_, np.complex128, object]
)


@st.composite
def arrays(draw, ndim=None):
    dims = draw(st.integers(0, 3)) if ndim is None else ndim
    side = draw(st.integers(0, 5))
    shape = tuple(side if draw(st.booleans()) else draw(st.integers(0, 5)) for _ in range(dims))
    dtype = draw(DTYPES)
    if dtype is object:
        values = draw(st.lists(st.one_of(FLOATS, st.none(), st.integers(-3, 3)), min_size=int(np.prod(shape)),
                               max_size=int(np.prod(shape))))
        a = np.empty(shape, dtype=object)
        a.reshape(-1)[:] = values
        return a
    elements = FLOATS if np.dtype(dtype).kind in "fc" else None
    return draw(hnp.arrays(dtype, shape, elements=elements))


ARRAY_LIKE = st.one_of(
    arrays(),
    arrays(1),
    arrays(2),
    st.lists(FLOATS, max_size=6),
    st.lists(st.lists(FLOATS, max_size=4), max_size=4),
    st.none(),
    st.text(max_size=3),
    st.integers(),
    st.dictionaries(st.integers(0, 3), FLOATS, max_size=3),
)


def attempt(call, *args, also=()):
    """Call; an allowed exception is an answer, anything else fails the probe.
    `also`: exceptions that an argument object itself raises when read, which
    pass through unchanged."""
    CASES["count"] += 1
    try:
        return call(*args)
    except ALLOWED + tuple(also):
        return None


def working_model():
    return dv.DenseIsing(np.array([0.5, -0.5, 0.0]), np.array([[0, 1, -1], [1, 0, 2], [-1, 2, 0]], dtype=float))


def assert_model_usable(m):
    n = m.size()
    assert m.energy([1] * n) == m.energy([1] * n)
    a = dv.Annealer(m, dv.AnnealSchedule.from_betas([0.5, 1.0]))
    a.set_seed(1)
    r = a.run(1)
    assert math.isfinite(r.best_energy) and len(r.best_state.spins) == n


@SETTINGS
@given(h=ARRAY_LIKE, J=ARRAY_LIKE, c=st.one_of(FLOATS, st.none(), st.text(max_size=2)))
def probe_dense(h, J, c):
    m = attempt(dv.DenseIsing, h, J, c)
    if m is not None:
        assert_model_usable(m)


EDGES = st.lists(
    st.one_of(
        st.builds(lambda i, j, v: dv.SparseEdge(i, j, v), st.integers(0, 6), st.integers(0, 6), FLOATS),
        st.builds(lambda i, v: dv.SparseEdge(i, i, v), HUGE, FLOATS),
        st.none(),
        st.tuples(st.integers(0, 3), st.integers(0, 3), FLOATS),
    ),
    max_size=6,
)


@SETTINGS
@given(h=ARRAY_LIKE, edges=st.one_of(EDGES, st.none(), st.text(max_size=2)), n=st.one_of(SIZE, BAD_INT), c=FLOATS)
def probe_sparse(h, edges, n, c):
    m = attempt(dv.SparseIsing, h, edges, n, c)
    if m is not None:
        assert_model_usable(m)


ENTRIES = st.lists(st.tuples(st.one_of(st.integers(0, 5), HUGE), st.one_of(st.integers(0, 5), HUGE), FLOATS),
                   max_size=6)


class FakeBQM:
    def __init__(self, variables, linear, quadratic, vartype="BINARY"):
        self.variables, self.linear, self.quadratic, self.vartype = variables, linear, quadratic, vartype


BQMS = st.builds(
    FakeBQM,
    st.one_of(st.lists(st.sampled_from("abc"), max_size=4, unique=True), st.none(), st.integers()),
    st.one_of(st.dictionaries(st.sampled_from("abcd"), FLOATS, max_size=4), st.none(), st.lists(FLOATS, max_size=2)),
    st.one_of(st.dictionaries(st.tuples(st.sampled_from("abcd"), st.sampled_from("abcd")), FLOATS, max_size=4),
              st.none()),
    st.sampled_from(["BINARY", "SPIN", "Vartype.BINARY", 3]),
)


@SETTINGS
@given(
    source=st.one_of(ARRAY_LIKE, BQMS),
    entries=st.one_of(ENTRIES, st.dictionaries(st.tuples(st.integers(0, 5), st.integers(0, 5)), FLOATS, max_size=5),
                      st.dictionaries(st.one_of(st.integers(), st.tuples(st.integers(0, 2))), FLOATS, max_size=2)),
    n=st.one_of(SIZE, BAD_INT),
)
def probe_qubo(source, entries, n):
    # A malformed model object raises its own errors when read (a label missing
    # from `variables`, `linear` without items()).
    for q in (attempt(dv.QUBO, source, also=(LookupError, AttributeError)), attempt(dv.QUBO, entries, n)):
        if q is not None:
            m = attempt(q.to_ising)
            if m is not None:
                assert_model_usable(m)


BETAS = st.lists(FLOATS, max_size=5)


def schedules():
    return st.one_of(
        st.builds(lambda b: attempt(dv.AnnealSchedule.from_betas, b), st.one_of(BETAS, st.none(), st.text(max_size=2))),
        st.builds(lambda a, b, s: attempt(dv.AnnealSchedule.linear, a, b, s), FLOATS, FLOATS,
                  st.one_of(st.integers(0, 5), HUGE, BAD_INT)),
        st.just(dv.AnnealSchedule()),
        st.none(),
    )


# Sweep counts stay small (a huge one is a run that never ends; stopping those
# is tested elsewhere); a huge step count fails when its trace is reserved.
RUN_ARG = st.one_of(st.integers(0, 3), BAD_INT)
REPLICAS = st.one_of(st.integers(0, 5), HUGE, BAD_INT)


def check_run(ann, run, args, again):
    """A failed run leaves the annealer usable: a seeded run still repeats."""
    if ann is None:
        return
    if args is not None:
        attempt(run, *args)
    ann.set_seed(3)
    first = again()
    ann.set_seed(3)
    assert again() == first


@SETTINGS
@given(schedule=schedules(), replicas=REPLICAS, run_args=st.tuples(RUN_ARG), backend=st.sampled_from(["cpu", "CPU", "cuda", "x"]))
def probe_schedule_annealers(schedule, replicas, run_args, backend):
    m = working_model()
    single = attempt(dv.Annealer, m, schedule, backend)
    check_run(single, lambda *a: single.run(*a), run_args, lambda: single.run(1).energy_trace)
    observed = attempt(dv.Annealer, m, schedule)
    if observed is not None:
        obs = dv.StateTraceObserver()
        obs.stride = 2
        attempt(observed.run, run_args[0], obs)
        assert len(obs.energy_trace) == len(obs.state_trace) == len(obs.step_trace)
    many = attempt(dv.ReplicaAnnealer, m, schedule, replicas, backend)
    # A huge replica count fails in run, when the replicas are allocated.
    check_run(many, lambda *a: many.run(*a), run_args, lambda: getattr(attempt(many.run, 1), "average_energy_trace", None))


@SETTINGS
@given(
    betas=st.one_of(BETAS, st.none(), arrays(1), st.text(max_size=2)),
    run_args=st.tuples(RUN_ARG, st.one_of(RUN_ARG, HUGE), RUN_ARG),
)
def probe_parallel_tempering(betas, run_args):
    pt = attempt(dv.ParallelTemperingAnnealer, working_model(), betas)
    check_run(pt, lambda *a: pt.run(*a), run_args, lambda: pt.run(1, 2).average_energy_trace)


SPINS = st.one_of(
    st.lists(st.one_of(st.integers(-300, 300), st.sampled_from([1, -1])), max_size=6),
    st.lists(st.sampled_from([1, -1]), min_size=3, max_size=3),
    arrays(1),
    st.text(max_size=3),
    st.none(),
    st.lists(FLOATS, max_size=3),
)


@SETTINGS
@given(spins=SPINS, other=SPINS, index=st.one_of(st.integers(0, 4), HUGE, BAD_INT), n=st.one_of(SIZE, BAD_INT))
def probe_spins_and_states(spins, other, index, n):
    m = working_model()
    sparse = dv.SparseIsing([0.0, 1.0, 0.0], [dv.SparseEdge(0, 1, 1.0), dv.SparseEdge(1, 2, -2.0)], 3)
    for model in (m, sparse):
        attempt(model.energy, spins)
        attempt(model.delta_energy, spins, index)
    attempt(dv.magnetization, spins)
    attempt(dv.overlap, spins, other)
    state = attempt(dv.State, n)
    if state is not None:
        attempt(setattr, state, "spins", spins)
        assert len(state.spins) == state.size()
    assert_model_usable(m)
    assert_model_usable(sparse)


PROBES = [
    probe_dense,
    probe_sparse,
    probe_qubo,
    probe_schedule_annealers,
    probe_parallel_tempering,
    probe_spins_and_states,
]
