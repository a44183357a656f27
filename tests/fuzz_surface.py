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
        values = draw(
            st.lists(
                st.one_of(FLOATS, st.none(), st.integers(-3, 3)),
                min_size=int(np.prod(shape)),
                max_size=int(np.prod(shape)),
            )
        )
        a = np.empty(shape, dtype=object)
        a.reshape(-1)[:] = values
        return a
    if np.dtype(dtype).kind in "fc":
        # Any double, narrowed by numpy's own cast as a caller's array would be:
        # the narrow dtypes then hold the overflows, roundings and flushed
        # subnormals that a direct draw of their elements cannot give.
        return draw(hnp.arrays(np.float64, shape, elements=FLOATS)).astype(dtype)
    return draw(hnp.arrays(dtype, shape))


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


def working_sparse():
    return dv.SparseIsing([0.0, 1.0, 0.0], [dv.SparseEdge(0, 1, 1.0), dv.SparseEdge(1, 2, -2.0)], 3)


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


ENTRIES = st.lists(
    st.tuples(st.one_of(st.integers(0, 5), HUGE), st.one_of(st.integers(0, 5), HUGE), FLOATS), max_size=6
)


class FakeBQM:
    def __init__(self, variables, linear, quadratic, vartype="BINARY"):
        self.variables, self.linear, self.quadratic, self.vartype = variables, linear, quadratic, vartype


BQMS = st.builds(
    FakeBQM,
    st.one_of(st.lists(st.sampled_from("abc"), max_size=4, unique=True), st.none(), st.integers()),
    st.one_of(st.dictionaries(st.sampled_from("abcd"), FLOATS, max_size=4), st.none(), st.lists(FLOATS, max_size=2)),
    st.one_of(
        st.dictionaries(st.tuples(st.sampled_from("abcd"), st.sampled_from("abcd")), FLOATS, max_size=4), st.none()
    ),
    st.sampled_from(["BINARY", "SPIN", "Vartype.BINARY", 3]),
)


@SETTINGS
@given(
    source=st.one_of(ARRAY_LIKE, BQMS),
    entries=st.one_of(
        ENTRIES,
        st.dictionaries(st.tuples(st.integers(0, 5), st.integers(0, 5)), FLOATS, max_size=5),
        st.dictionaries(st.one_of(st.integers(), st.tuples(st.integers(0, 2))), FLOATS, max_size=2),
    ),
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
        st.builds(
            lambda a, b, s: attempt(dv.AnnealSchedule.linear, a, b, s),
            FLOATS,
            FLOATS,
            st.one_of(st.integers(0, 5), HUGE, BAD_INT),
        ),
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
    # By repr, where NaN equals NaN (a learned strength at an infinite beta
    # and a zero field is one).
    assert repr(again()) == repr(first)


@SETTINGS
@given(
    schedule=schedules(),
    replicas=REPLICAS,
    run_args=st.tuples(RUN_ARG),
    backend=st.sampled_from(["cpu", "CPU", "cuda", "x"]),
)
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
    check_run(
        many, lambda *a: many.run(*a), run_args, lambda: getattr(attempt(many.run, 1), "average_energy_trace", None)
    )


@SETTINGS
@given(
    betas=st.one_of(BETAS, st.none(), arrays(1), st.text(max_size=2)),
    run_args=st.tuples(RUN_ARG, st.one_of(RUN_ARG, HUGE), RUN_ARG),
)
def probe_parallel_tempering(betas, run_args):
    pt = attempt(dv.ParallelTemperingAnnealer, working_model(), betas)
    check_run(pt, lambda *a: pt.run(*a), run_args, lambda: pt.run(1, 2).average_energy_trace)


GAMMAS = st.lists(FLOATS, max_size=4)
SEQUENCES = st.one_of(GAMMAS, st.none(), arrays(1), st.text(max_size=2))


# Most draws of each argument are usable values, so that whole
# constructions and runs happen often enough to be probed.
def usable_or(usable, other):
    # Mapped, so that a one_of in `other` is not flattened into this one.
    return st.one_of(usable, usable, usable, other.map(lambda x: x))


def paired(values):
    return st.integers(1, 3).flatmap(
        lambda k: st.tuples(st.lists(values, min_size=k, max_size=k), st.lists(values, min_size=k, max_size=k))
    )


PLAIN = st.floats(0.0, 4.0)
PAIRED = usable_or(paired(PLAIN), paired(st.one_of(PLAIN, FLOATS)))


def sqa_schedules():
    return st.one_of(
        st.builds(lambda bg: attempt(dv.SQASchedule.from_vectors, *bg), PAIRED),
        st.builds(lambda bg: attempt(dv.SQASchedule.from_vectors, *bg), PAIRED),
        st.one_of(
            st.builds(lambda b, g: attempt(dv.SQASchedule.from_vectors, b, g), SEQUENCES, SEQUENCES),
            st.just(dv.SQASchedule()),
            st.none(),
            st.integers(),
        ),
    )


SLICES = usable_or(st.integers(1, 3), st.one_of(st.just(0), HUGE, BAD_INT))
SMALL_REPLICAS = usable_or(st.integers(1, 3), st.one_of(st.just(0), HUGE, BAD_INT))
# Sweep counts stay small, as for the classical runs.
SWEEPS = usable_or(st.integers(1, 2), st.one_of(st.just(0), BAD_INT))


@SETTINGS
@given(
    schedule=sqa_schedules(),
    slices=SLICES,
    replicas=SMALL_REPLICAS,
    run_args=st.tuples(SWEEPS, SWEEPS, SWEEPS, st.one_of(st.integers(0, 5), BAD_INT)),
    catalyst=st.sampled_from(["linear", "product", "none", "bogus", 3]),
    observed=st.booleans(),
)
def probe_sqa_annealers(schedule, slices, replicas, run_args, catalyst, observed):
    m = working_model()
    # The drawn sizes, then small usable ones with the drawn schedule.
    for sqa in (attempt(dv.SQAAnnealer, m, schedule, slices, replicas), attempt(dv.SQAAnnealer, m, schedule, 2, 2)):
        if sqa is None:
            continue
        obs = dv.SQAStateTraceObserver() if observed else dv.SQAMetricsObserver()
        attempt(lambda *a: sqa.run(*a, observer=obs), *run_args)
        # A huge replica count fails in run, when the replicas are allocated.
        check_run(sqa, None, None, lambda: getattr(attempt(sqa.run, 1, 1), "energy_trace", None))
    for cat in (
        attempt(dv.SQACatalystAnnealer, m, schedule, slices, replicas, "cpu", catalyst),
        attempt(dv.SQACatalystAnnealer, m, schedule, 2, 2),
    ):
        if cat is None:
            continue
        attempt(lambda *a: cat.run(*a[:3], opt_iterations=1, samples_per_step=a[3]), *run_args)
        check_run(cat, None, None, lambda: getattr(attempt(cat.run, 1, 0, 0, 1, 1), "catalyst", None))
    for sparse in (False, True):
        model = working_sparse() if sparse else m
        for ct in (
            attempt(dv.CTPIMCAnnealer, model, schedule, replicas, slices),
            attempt(dv.CTPIMCAnnealer, model, schedule),
        ):
            if ct is None:
                continue
                attempt(ct.run, run_args[0], run_args[3])
                check_run(ct, None, None, lambda: getattr(attempt(ct.run, 1, 2), "energy_trace", None))


@SETTINGS
@given(
    ladder=st.one_of(PAIRED, st.tuples(SEQUENCES, SEQUENCES)),
    slices=SLICES,
    run_args=st.tuples(
        SWEEPS,
        SWEEPS,
        usable_or(st.integers(1, 3), st.one_of(RUN_ARG, HUGE)),
        usable_or(st.integers(1, 2), RUN_ARG),
        SWEEPS,
    ),
    catalyst=st.sampled_from(["staggered", "mean_field", "x", None]),
)
def probe_sqa_ladders(ladder, slices, run_args, catalyst):
    m = working_model()
    betas, gammas = ladder
    # A huge slice count fails in run, when the slices are allocated.
    pt = attempt(dv.SQAParallelTemperingAnnealer, m, betas, gammas, slices)
    check_run(
        pt, lambda *a: pt.run(*a), run_args, lambda: getattr(attempt(pt.run, 1, 0, 2), "average_energy_trace", None)
    )
    ptc = attempt(dv.SQAPTCatalystAnnealer, m, betas, gammas, slices, "cpu", catalyst)
    check_run(ptc, lambda *a: ptc.run(*a), run_args, lambda: getattr(attempt(ptc.run, 1, 0, 2), "catalyst", None))


@SETTINGS
@given(
    L=usable_or(st.sampled_from([6, 7, 12]), st.one_of(st.integers(-3, 14), BAD_INT)),
    beta=usable_or(st.floats(0.1, 3.0), FLOATS),
    gamma=usable_or(st.floats(0.1, 3.0), FLOATS),
    start=usable_or(st.integers(0, 5), st.one_of(st.integers(-2, 8), BAD_INT)),
    counts=usable_or(
        st.sampled_from([(1, 1), (1, 3), (2, 2), (2, 4)]),
        st.tuples(st.one_of(st.integers(0, 4), HUGE, BAD_INT), st.one_of(st.integers(0, 4), HUGE, BAD_INT)),
    ),
    run_args=st.tuples(SWEEPS, usable_or(st.integers(1, 2), st.one_of(st.just(0), BAD_INT))),
)
def probe_ctpimc_lattice(L, beta, gamma, start, counts, run_args):
    def again(ct):
        return lambda: (ct.run(1, 1).best_energy, ct.run(1).energy_trace)

    ct = attempt(dv.CTPIMCAnnealer, L, beta, gamma, start, *counts)
    check_run(ct, lambda *a: ct.run(*a), run_args, again(ct) if ct is not None else None)
    # The drawn field and temperature on the smallest lattice; runs only where
    # they are short (the work grows with beta * gamma, the cuts per qubit).
    ct = attempt(dv.CTPIMCAnnealer, 6, beta, gamma)
    if ct is not None and beta * gamma < 1e3:
        check_run(ct, lambda *a: ct.run(*a), run_args, again(ct))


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
    probe_sqa_annealers,
    probe_sqa_ladders,
    probe_ctpimc_lattice,
    probe_spins_and_states,
]
