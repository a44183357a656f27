"""Hostile and careless use through the Python surface: runs shared between
threads, objects whose __init__ never ran, undefined coefficients and betas,
Ctrl-C during a run, and runs in a forked child. Anything that could take the
interpreter down runs in a child process."""

import json
import math
import textwrap
import threading
import time

import numpy as np
import pytest

import _dravena as dv
from conftest import make_problem, run_child
from test_annealer_contracts import ENTRIES

ONE_ENTRY_PER_ANNEALER = [e for e in ENTRIES if e.kind == "dense"]
per_annealer = pytest.mark.parametrize("entry", ONE_ENTRY_PER_ANNEALER, ids=[e.name for e in ONE_ENTRY_PER_ANNEALER])


def child_ok(code, timeout=120, omp_threads=None):
    proc = run_child(textwrap.dedent(code), timeout=timeout, omp_threads=omp_threads)
    assert proc.returncode == 0, f"exit {proc.returncode}: {proc.stderr[-2000:]}"
    return proc.stdout


def sized_scale(entry, ann, seconds):
    """A work scale at which entry.run(ann, scale) takes about `seconds` here."""
    scale, elapsed = 1, 0.0
    while elapsed < 0.02 and scale < 1 << 16:
        scale *= 2
        t0 = time.perf_counter()
        entry.run(ann, scale)
        elapsed = time.perf_counter() - t0
    return max(1, int(scale * seconds / max(elapsed, 1e-6)))


# ---------------------------------------------------------------------------
# Threads


def test_observers_read_during_runs_give_consistent_snapshots():
    # Two annealers append to one trace observer (and one of them, in turns, to
    # a metrics observer) while the main thread keeps reading both.
    out = child_ok(
        """
        import threading
        import _dravena as dv
        from conftest import make_problem

        p = make_problem("dense", 24, seed=3)
        sched = dv.AnnealSchedule.linear(0.1, 2.0, 40)
        a, b = dv.Annealer(p.model, sched), dv.Annealer(p.model, sched)
        trace, metrics = dv.StateTraceObserver(), dv.MetricsObserver()

        go = threading.Event()

        def work(ann, obs):
            go.wait()
            for _ in range(3):
                ann.run(50, obs)

        threads = [threading.Thread(target=work, args=args) for args in ((a, trace), (b, trace), (a, metrics))]
        for t in threads:
            t.start()
        snapshots, reads = [], 0
        # The runs start once the reading has begun: they can be over before
        # a busy main thread first looks.
        while any(t.is_alive() for t in threads):
            go.set()
            snapshots.append((trace.energy_trace, trace.step_trace, trace.beta_trace))
            states = trace.state_trace
            assert all(len(s) == 24 and set(s) <= {-1, 1} for s in states)
            e, m = metrics.energy_trace, metrics.magnetization_trace
            assert all(abs(x) <= 1 for x in m)
            trace.stride = 1
            reads += 1
        for t in threads:
            t.join()
        final = (trace.energy_trace, trace.step_trace, trace.beta_trace)
        assert len(final[0]) == 2 * 3 * 40 * 50
        assert len(metrics.energy_trace) == len(metrics.magnetization_trace) == 3 * 40
        # Appends only ever extend a trace: every snapshot is a prefix of the end.
        for snap in snapshots:
            for part, whole in zip(snap, final):
                assert whole[: len(part)] == part
        trace.clear()
        assert trace.energy_trace == trace.state_trace == []
        print("reads", reads)
        """
    )
    assert int(out.split()[-1]) > 0


def test_clearing_an_observer_during_runs_is_safe():
    child_ok(
        """
        import threading
        import _dravena as dv
        from conftest import make_problem

        p = make_problem("sparse", 16, seed=4)
        a = dv.Annealer(p.model, dv.AnnealSchedule.linear(0.1, 2.0, 30))
        trace, metrics = dv.StateTraceObserver(), dv.MetricsObserver()
        t = threading.Thread(target=lambda: [a.run(40, o) for o in (trace, metrics) * 3])
        t.start()
        while t.is_alive():
            trace.clear()
            metrics.clear()
        t.join()
        """
    )


@per_annealer
def test_concurrent_runs_of_one_annealer_take_turns(entry):
    _, ann = entry.annealer()
    scale = sized_scale(entry, ann, 0.1)
    ann.set_seed(5)
    sequential = [entry.view(entry.run(ann, scale)).key() for _ in range(2)]

    ann.set_seed(5)
    results = [None, None]
    start = threading.Barrier(2)

    def one(k):
        start.wait()
        results[k] = entry.view(entry.run(ann, scale)).key()

    threads = [threading.Thread(target=one, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Whichever started first drew the first run of the stream.
    assert results in (sequential, sequential[::-1])


@per_annealer
def test_set_seed_waits_for_the_run_in_progress(entry):
    _, ann = entry.annealer()
    scale = sized_scale(entry, ann, 0.2)
    ann.set_seed(1)
    expected_first = entry.view(entry.run(ann, scale)).key()
    ann.set_seed(2)
    expected_second = entry.view(entry.run(ann, scale)).key()

    ann.set_seed(2)
    expected_after = [expected_second, entry.view(entry.run(ann, scale)).key()]

    ann.set_seed(1)
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("r", entry.view(entry.run(ann, scale)).key()))
    t.start()
    time.sleep(0.05)
    ann.set_seed(2)  # must not move the generator under the running run
    second = entry.view(entry.run(ann, scale)).key()
    t.join()
    # Usually the thread's run has begun and set_seed waits for it; on a busy
    # machine set_seed may come first, and then both runs follow seed 2.
    assert (box["r"], second) == (expected_first, expected_second) or [box["r"], second] in (
        expected_after,
        expected_after[::-1],
    )


# ---------------------------------------------------------------------------
# Instances whose __init__ never ran

_UNINITIALISED = r"""
import json
import numpy as np
import _dravena as dv

class Sub(dv.DenseIsing):
    pass

records = []
classes = [v for k, v in vars(dv).items() if isinstance(v, type) and not k.startswith("_")] + [Sub]
for cls in classes:
    makers = {
        "X.__new__(X)": lambda: cls.__new__(cls),
        "object.__new__(X)": lambda: object.__new__(cls),
        "base.__new__(X)": lambda: cls.__mro__[-2].__new__(cls),
        "X.__base__.__new__(X)": lambda: cls.__base__.__new__(cls),
    }
    for how, make in makers.items():
        try:
            blank = make()
        except TypeError as exc:
            records.append([cls.__name__, how, "TypeError", str(exc)])
            continue
        # Made: every use must still fail cleanly.
        outcome = "made"
        for name in dir(cls):
            if name.startswith("__"):
                continue
            try:
                member = getattr(blank, name)
                if callable(member):
                    member()
            except TypeError:
                pass
            except BaseException as exc:
                outcome = f"{name}: {type(exc).__name__}"
        records.append([cls.__name__, how, outcome, hasattr(cls, "__setstate__")])
print(json.dumps(records))
"""


def test_no_class_makes_an_instance_without_init():
    # An instance whose __init__ never ran has no C++ value behind it; reading
    # it used to crash. No way of calling __new__ alone may make one.
    proc = run_child(_UNINITIALISED, timeout=120)
    assert proc.returncode == 0, f"interpreter died (exit {proc.returncode}): {proc.stderr[-2000:]}"
    records = json.loads(proc.stdout.splitlines()[-1])
    names = {r[0] for r in records}
    assert {"State", "DenseIsing", "SparseIsing", "SparseEdge", "QUBO", "AnnealSchedule", "Annealer"} <= names
    assert {"ReplicaAnnealer", "ParallelTemperingAnnealer", "MetricsObserver", "StateTraceObserver"} <= names
    assert {"AnnealResult", "MultiAnnealResult", "ReplicaResult", "ParallelTemperingResult", "Sub"} <= names
    assert {"SQASchedule", "SQAResult", "SQAParallelTemperingResult", "SQACatalystResult"} <= names
    assert {"SQAPTCatalystResult", "CTPIMCResult"} <= names
    for cls, how, outcome, detail in records:
        if outcome == "made":
            # Only a class that unpickles (an enumeration fills an instance made
            # by __new__ in __setstate__) may make one, and every use of it
            # must then fail with TypeError.
            assert detail is True, (cls, how)
        else:
            assert outcome == "TypeError", (cls, how, outcome)


# Classes that pickle keep pybind11's allocator so that unpickling can make an
# instance by __new__ and fill it through __setstate__; such a blank must still
# raise TypeError wherever it is passed, not only as `self`.
_BLANK_USES = r"""
import json, pickle, sys
import numpy as np
import _dravena as dv

def blank(name):
    cls = getattr(dv, name)
    return cls.__new__(cls)

model = dv.DenseIsing(np.zeros(3), np.ones((3, 3)))
schedule = dv.AnnealSchedule.from_betas([1.0])
sqa = dv.SQASchedule.from_vectors([1.0], [1.0])
uses = {
    "DenseIsing as ReplicaAnnealer model": lambda: dv.ReplicaAnnealer(blank("DenseIsing"), schedule, 1),
    "SparseIsing as Annealer model": lambda: dv.Annealer(blank("SparseIsing"), schedule),
    "DenseIsing as SQAAnnealer model": lambda: dv.SQAAnnealer(blank("DenseIsing"), sqa, 2),
    "SparseIsing as SQAParallelTemperingAnnealer model":
        lambda: dv.SQAParallelTemperingAnnealer(blank("SparseIsing"), [1.0, 1.0], [1.0, 0.5], 2),
    "DenseIsing as ParallelTemperingAnnealer model":
        lambda: dv.ParallelTemperingAnnealer(blank("DenseIsing"), [1.0, 2.0]),
    "DenseIsing as SQACatalystAnnealer model": lambda: dv.SQACatalystAnnealer(blank("DenseIsing"), sqa, 2),
    "DenseIsing as SQAPTCatalystAnnealer model":
        lambda: dv.SQAPTCatalystAnnealer(blank("DenseIsing"), [1.0, 1.0], [1.0, 0.5], 2),
    "DenseIsing as CTPIMCAnnealer model": lambda: dv.CTPIMCAnnealer(blank("DenseIsing"), sqa),
    "SparseIsing as CTPIMCAnnealer model": lambda: dv.CTPIMCAnnealer(blank("SparseIsing"), sqa),
    "AnnealSchedule in Annealer": lambda: dv.Annealer(model, blank("AnnealSchedule")),
    "SQASchedule in SQAAnnealer": lambda: dv.SQAAnnealer(model, blank("SQASchedule"), 2),
    "State as initial state": lambda: dv.CTPIMCAnnealer(model, sqa).set_initial_state(blank("State")),
    "SparseEdge in SparseIsing": lambda: dv.SparseIsing([0.0, 0.0], [blank("SparseEdge")], 2),
    "QUBO.to_ising": lambda: blank("QUBO").to_ising(),
    "State.spins": lambda: blank("State").spins,
    "DenseIsing.energy": lambda: blank("DenseIsing").energy([1, 1, 1]),
}
for name in ["State", "DenseIsing", "SparseEdge", "SparseIsing", "QUBO", "AnnealSchedule", "SQASchedule",
             "AnnealResult", "ReplicaResult", "MultiAnnealResult", "ParallelTemperingResult", "SQAResult",
             "SQAParallelTemperingResult", "SQACatalystResult", "SQAPTCatalystResult", "CTPIMCResult"]:
    uses[f"pickle.dumps({name})"] = lambda name=name: pickle.dumps(blank(name))
    for prop in [a for a, v in vars(getattr(dv, name)).items() if isinstance(v, property)]:
        uses[f"{name}.{prop}"] = lambda name=name, prop=prop: getattr(blank(name), prop)
outcomes = {}
for how, use in uses.items():
    try:
        use()
        outcomes[how] = "no error"
    except BaseException as exc:
        outcomes[how] = type(exc).__name__
print(json.dumps(outcomes))
"""


def test_blank_instances_of_pickling_classes_raise_type_error_wherever_used():
    proc = run_child(_BLANK_USES, timeout=120)
    assert proc.returncode == 0, f"interpreter died (exit {proc.returncode}): {proc.stderr[-2000:]}"
    outcomes = json.loads(proc.stdout.splitlines()[-1])
    assert {how: o for how, o in outcomes.items() if o != "TypeError"} == {}


def test_python_subclasses_still_construct():
    class Model(dv.DenseIsing):
        pass

    class Forgetful(dv.DenseIsing):
        def __init__(self):
            pass

    m = Model(np.zeros(2), np.ones((2, 2)))
    assert m.size() == 2 and isinstance(m, dv.Hamiltonian)
    with pytest.raises(TypeError):
        Forgetful()


# ---------------------------------------------------------------------------
# Undefined coefficients and betas

BAD = [math.nan, math.inf, -math.inf]


class FakeBQM:
    """Shaped like a binary quadratic model, with chosen biases."""

    vartype = "Vartype.BINARY"

    def __init__(self, linear, quadratic):
        self.variables = list(linear)
        self.linear = linear
        self.quadratic = quadratic


def _model_cases():
    cases = []
    for bad in BAD:
        h = np.array([bad, 0.0])
        J = np.array([[0.0, bad], [bad, 0.0]])
        diag = np.array([[bad, 1.0], [1.0, 0.0]])
        cases += [
            (lambda h=h: dv.DenseIsing(h, np.zeros((2, 2))), "DenseIsing h must be finite."),
            (lambda J=J: dv.DenseIsing(np.zeros(2), J), "DenseIsing J must be finite."),
            (lambda d=diag: dv.DenseIsing(np.zeros(2), d), "DenseIsing J must be finite."),
            (lambda b=bad: dv.DenseIsing(np.zeros(2), np.zeros((2, 2)), b), "DenseIsing c must be finite."),
            (lambda h=h: dv.SparseIsing(h, [], 2), "SparseIsing h must be finite."),
            (
                lambda b=bad: dv.SparseIsing([0.0, 0.0], [dv.SparseEdge(0, 1, b)], 2),
                "SparseIsing edge values must be finite.",
            ),
            (lambda b=bad: dv.SparseIsing([0.0, 0.0], [], 2, b), "SparseIsing c must be finite."),
            (lambda J=J: dv.QUBO(J), "QUBO matrix must be finite."),
            (lambda b=bad: dv.QUBO([(0, 1, b)], 2), "QUBO entry values must be finite."),
            (lambda b=bad: dv.QUBO({(1, 1): b}, 2), "QUBO entry values must be finite."),
            (lambda b=bad: dv.QUBO(FakeBQM({"a": b, "b": 0.0}, {})), "QUBO matrix must be finite."),
            (lambda b=bad: dv.QUBO(FakeBQM({"a": 0.0, "b": 0.0}, {("a", "b"): b})), "QUBO matrix must be finite."),
        ]
    cases += [
        # numpy turns None into NaN.
        (lambda: dv.DenseIsing([None, None], np.zeros((2, 2))), "DenseIsing h must be finite."),
        (lambda: dv.SparseIsing([None, 1.0], [], 2), "SparseIsing h must be finite."),
        # Finite values that add up to an infinite cell, or to an infinite Ising form.
        (lambda: dv.QUBO({(0, 1): 1e308, (1, 0): 1e308}, 2).to_ising(), "DenseIsing h must be finite."),
        (lambda: dv.QUBO([(0, 1, 1e308), (0, 1, 1e308)], 2), "QUBO matrix must be finite."),
        # Finite coefficients whose energies could overflow: a run on them
        # reported -inf as the best energy, or an empty best state.
        (lambda: dv.DenseIsing([1e308, 1e308], np.zeros((2, 2))), "DenseIsing coefficients are too large."),
        (
            lambda: dv.DenseIsing([0.0, 0.0], [[0.0, 1e307], [1e307, 0.0]], 1e307),
            "DenseIsing coefficients are too large.",
        ),
        (
            lambda: dv.SparseIsing([0.0, 0.0], [dv.SparseEdge(0, 1, 1e308)] * 2, 2),
            "SparseIsing coefficients are too large.",
        ),
        (lambda: dv.QUBO(np.diag([5e307, 5e307])).to_ising(), "DenseIsing coefficients are too large."),
    ]
    return cases


MODEL_CASES = _model_cases()


@pytest.mark.parametrize("build,message", MODEL_CASES, ids=[f"case{k}" for k in range(len(MODEL_CASES))])
def test_undefined_coefficients_are_refused(build, message):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == message


def test_huge_finite_coefficients_are_kept_and_annealed():
    m = dv.DenseIsing([1e300, 0.0], [[0.0, -1e300], [-1e300, 0.0]], -1e300)
    assert m.energy([1, 1]) == -1e300
    q = dv.QUBO({(0, 1): 1e307}, 2)
    assert q.to_ising().size() == 2
    s = dv.SparseIsing([1e306, -1e306], [dv.SparseEdge(0, 1, 1e306)], 2, 1e306)
    for model in (m, q.to_ising(), s):
        for ann in (
            dv.Annealer(model, dv.AnnealSchedule.from_betas([1.0, 2.0])),
            dv.ReplicaAnnealer(model, dv.AnnealSchedule.from_betas([1.0, 2.0]), 3),
        ):
            ann.set_seed(1)
            r = ann.run(3)
            state, energy = (
                (r.best_state, r.best_energy)
                if hasattr(r, "best_state")
                else (r.global_best_state, r.global_best_energy)
            )
            # Accumulated changes may differ from a fresh sum by rounding only.
            assert energy == pytest.approx(model.energy(state.spins), rel=1e-12, abs=1e-12 * 1e300)
        pt = dv.ParallelTemperingAnnealer(model, [1.0, 2.0])
        pt.set_seed(1)
        r = pt.run(2, 3)
        assert r.best_energy == pytest.approx(model.energy(r.best_state.spins), rel=1e-12, abs=1e-12 * 1e300)


@pytest.mark.parametrize(
    "build",
    [
        lambda m, s: dv.Annealer(m, s),
        lambda m, s: dv.ReplicaAnnealer(m, s, 3),
        lambda m, s: dv.ReplicaAnnealer(m, s, 0),  # the schedule is judged before the replica count
    ],
    ids=["Annealer", "ReplicaAnnealer", "ReplicaAnnealer-no-replicas"],
)
@pytest.mark.parametrize(
    "schedule",
    [
        lambda: dv.AnnealSchedule.linear(math.inf, 1.0, 3),
        lambda: dv.AnnealSchedule.from_betas([0.1, math.nan]),
        lambda: dv.AnnealSchedule.linear(0.0, math.nan, 1),
    ],
    ids=["linear-inf-start", "nan-beta", "single-nan"],
)
def test_nan_betas_are_refused_by_the_annealer(build, schedule):
    m = make_problem("dense", 4, seed=1).model
    with pytest.raises(ValueError, match=r"^Schedule betas must not be NaN\.$"):
        build(m, schedule())


def test_nan_ladder_is_refused_by_parallel_tempering():
    m = make_problem("sparse", 4, seed=1).model
    with pytest.raises(ValueError, match=r"^Parallel tempering betas must not be NaN\.$"):
        dv.ParallelTemperingAnnealer(m, [0.5, math.nan])


def _sqa_schedule(betas, gammas):
    return dv.SQASchedule.from_vectors(betas, gammas)


# (name, build(model, betas, gammas), start of the refusal message)
PATH_INTEGRAL_BUILDS = [
    ("SQAAnnealer", lambda m, b, g: dv.SQAAnnealer(m, _sqa_schedule(b, g), 2, 2), "SQA schedule"),
    (
        "SQACatalystAnnealer",
        lambda m, b, g: dv.SQACatalystAnnealer(m, _sqa_schedule(b, g), 2, 2),
        "SQA catalyst schedule",
    ),
    (
        "SQAParallelTemperingAnnealer",
        lambda m, b, g: dv.SQAParallelTemperingAnnealer(m, b, g, 2),
        "SQA parallel tempering",
    ),
    ("SQAPTCatalystAnnealer", lambda m, b, g: dv.SQAPTCatalystAnnealer(m, b, g, 2), "SQAPT catalyst"),
    ("CTPIMCAnnealer", lambda m, b, g: dv.CTPIMCAnnealer(m, _sqa_schedule(b, g)), "CTPIMC schedule"),
]
path_integral = pytest.mark.parametrize(
    "name,build,prefix", PATH_INTEGRAL_BUILDS, ids=[b[0] for b in PATH_INTEGRAL_BUILDS]
)


@path_integral
@pytest.mark.parametrize(
    "betas,gammas,which",
    [
        ([0.5, math.nan, 2.0], [2.0, 1.0, 0.5], "betas"),
        ([math.nan] * 3, [math.nan] * 3, "betas"),  # the betas are judged first
        ([0.5, 1.0, 2.0], [2.0, 1.0, math.nan], "gammas"),
        ([0.5, math.inf, math.inf], [math.nan, 1.0, 0.5], "gammas"),
    ],
    ids=["nan-beta", "all-nan", "nan-gamma", "nan-gamma-with-inf-betas"],
)
@pytest.mark.parametrize("kind", ["dense", "sparse"])
def test_nan_in_a_path_integral_schedule_is_refused(name, build, prefix, betas, gammas, which, kind):
    m = make_problem(kind, 4, seed=1).model
    with pytest.raises(ValueError) as info:
        build(m, betas, gammas)
    assert str(info.value) == f"{prefix} {which} must not be NaN."


@path_integral
def test_length_checks_come_before_nan_checks(name, build, prefix):
    m = make_problem("dense", 4, seed=1).model
    with pytest.raises(ValueError, match="mismatch|requires"):
        build(m, [math.nan, 1.0], [1.0])


@path_integral
def test_infinite_betas_are_accepted_by_path_integral_annealers(name, build, prefix):
    p = make_problem("dense", 5, seed=4)
    ann = build(p.model, [0.5, 1.0, math.inf], [2.0, 1.0, 0.5])
    ann.set_seed(2)
    if name == "CTPIMCAnnealer":
        r = ann.run(2, 2)
    elif "Tempering" in name or "PT" in name:
        r = ann.run(2, 1, 3)
    else:
        r = ann.run(2, 1, 1)
    assert math.isfinite(r.best_energy) and len(r.best_state.spins) == 5
    assert r.best_energy == pytest.approx(p.energy(r.best_state.spins))


@pytest.mark.parametrize(
    "call",
    [
        "dv.SQAAnnealer(m, s, 2, 2**63).run(1, 1)",
        "dv.SQAAnnealer(m, s, 2, 3).run(1, 1, 0, 2**63)",
        "dv.SQACatalystAnnealer(m, s, 2, 3).run(1, 1, 0, 1, 1, 0.1, 2**63)",
    ],
    ids=["replicas", "slices", "catalyst-slices"],
)
def test_path_integral_state_too_large_to_index_is_refused(call):
    # replicas * slices * spins does not fit in a size_t: a wrapped product
    # would allocate a small state and index far beyond it.
    out = child_ok(
        f"""
        import _dravena as dv
        m = dv.DenseIsing([0.0, 0.5, 0.0], [[0, 1, 0], [1, 0, -1], [0, -1, 0]])
        s = dv.SQASchedule.from_vectors([1.0], [1.0])
        try:
            {call}
        except ValueError as e:
            print(e)
        """
    )
    assert out.strip() in ("SQAState is too large.", "cannot create std::vector larger than max_size()")


def test_infinite_betas_are_zero_temperature():
    p = make_problem("dense", 8, seed=6)
    sched = dv.AnnealSchedule.from_betas([0.5, math.inf, math.inf])
    for ann, best in [
        (dv.Annealer(p.model, sched), lambda r: (r.best_state, r.best_energy)),
        (dv.ReplicaAnnealer(p.model, sched, 3), lambda r: (r.global_best_state, r.global_best_energy)),
        (dv.ParallelTemperingAnnealer(p.model, [0.5, math.inf]), lambda r: (r.best_state, r.best_energy)),
    ]:
        ann.set_seed(3)
        r = ann.run(4) if not isinstance(ann, dv.ParallelTemperingAnnealer) else ann.run(4, 3)
        state, energy = best(r)
        assert math.isfinite(energy) and len(state.spins) == 8
        assert energy == pytest.approx(p.energy(state.spins))


# ---------------------------------------------------------------------------
# Ctrl-C

_INTERRUPT = r"""
import os, signal, sys, threading, time
import _dravena as dv
from test_annealer_contracts import BY_ID, seeded_key

# A shell that starts this in the background may have it ignore SIGINT.
signal.signal(signal.SIGINT, signal.default_int_handler)
entry, observed = BY_ID[sys.argv[1]], sys.argv[2] == "observed"
_, ann = entry.annealer()
sent = []

def fire():
    time.sleep(0.3)
    sent.append((time.perf_counter(), time.process_time()))
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=fire).start()
try:
    if observed:
        ann.run(2**62, dv.StateTraceObserver())
    else:
        entry.run(ann, 2**40)  # sweeps enough for hours
    print("not interrupted")
except KeyboardInterrupt:
    print("delay", time.perf_counter() - sent[0][0])
    print("cpu", time.process_time() - sent[0][1])
# Usable afterwards, and exact: a seeded run equals one of a fresh annealer.
ann.set_seed(7)
print("exact", entry.view(entry.run(ann)).key() == seeded_key(entry.id, 7))
"""

INTERRUPT_CASES = [(e.id, "plain") for e in ENTRIES] + [("Annealer-dense", "observed")]


@pytest.mark.parametrize("entry_id,how", INTERRUPT_CASES, ids=[f"{i}-{h}" for i, h in INTERRUPT_CASES])
def test_ctrl_c_stops_a_run_promptly(entry_id, how):
    proc = run_child(_INTERRUPT, timeout=60, omp_threads=2, args=(entry_id, how))
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert "delay" in lines, proc.stdout
    # Signals are looked at about every 50 ms of the run's work. Counted in
    # processor time (both threads), the bound holds however busy the
    # machine: a run waiting for a core does no work and spends none.
    assert float(lines["cpu"]) < 1.5, lines["delay"]
    assert lines["exact"] == "True"


# Only the calling thread looks at signals and at its control; with more
# threads than reads it may have no read of its own, and then it must go on
# looking while the other threads run theirs.
_FEWER_READS_THAN_THREADS = r"""
import sys, threading, time
import numpy as np
import _dravena as dv
from conftest import make_problem

p = make_problem(sys.argv[1], 8, seed=13)
how = sys.argv[2]
# Points of a millisecond or so, for about a minute and a half.
points = 100_000
schedule = dv.SQASchedule.from_vectors(np.linspace(0.1, 2.0, points), np.linspace(2.0, 0.1, points))
ann = dv.CTPIMCAnnealer(p.model, schedule, 1, 1)
control = dv.RunControl(time_limit=0.3 if how == "finish" else None)
if how == "stop":
    threading.Timer(0.3, control.stop).start()
t0, c0 = time.perf_counter(), time.process_time()
try:
    with control:
        result = ann.run(1000, 3)
    print("returned", time.perf_counter() - t0)
except KeyboardInterrupt:
    print("stopped", time.perf_counter() - t0)
print("cpu", time.process_time() - c0)
"""


@pytest.mark.parametrize("how,outcome", [("stop", "stopped"), ("finish", "returned")])
@pytest.mark.parametrize("kind", ["dense", "sparse"])
def test_a_control_reaches_reads_on_other_threads(kind, how, outcome):
    proc = run_child(_FEWER_READS_THAN_THREADS, timeout=120, omp_threads=8, args=(kind, how))
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert outcome in lines, proc.stdout
    # Processor time of every thread from the start (the limit or the stop
    # comes at 0.3 s of wall time, when at most all cores have worked
    # throughout), not wall time, which a loaded machine stretches.
    assert float(lines["cpu"]) < 8.0, lines[outcome]


_INTERRUPT_LATTICE = r"""
import os, signal, threading, time
import _dravena as dv

signal.signal(signal.SIGINT, signal.default_int_handler)
ann = dv.CTPIMCAnnealer(12, 1.0, 0.5, 0, 2, 4)
sent = []

def fire():
    time.sleep(0.3)
    sent.append((time.perf_counter(), time.process_time()))
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=fire).start()
try:
    ann.run(2**40)
    print("not interrupted")
except KeyboardInterrupt:
    print("delay", time.perf_counter() - sent[0][0])
    print("cpu", time.process_time() - sent[0][1])
ann.set_seed(7)
first = ann.run(3, 2)
fresh = dv.CTPIMCAnnealer(12, 1.0, 0.5, 0, 2, 4)
fresh.set_seed(7)
again = fresh.run(3, 2)
print("exact", (first.best_energy, list(first.best_state.spins), first.energy_trace)
      == (again.best_energy, list(again.best_state.spins), again.energy_trace))
"""


def test_ctrl_c_stops_a_lattice_run_promptly():
    proc = run_child(_INTERRUPT_LATTICE, timeout=60, omp_threads=2)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert "delay" in lines, proc.stdout
    assert float(lines["cpu"]) < 1.5, lines["delay"]  # processor time: see test_ctrl_c_stops_a_run_promptly
    assert lines["exact"] == "True"


_HANDLERS = r"""
import os, signal, threading, time
import _dravena as dv
from conftest import make_problem

p = make_problem("dense", 48, seed=2)
sched = dv.AnnealSchedule.linear(0.1, 2.0, 4)

def fire_soon(sig, delay=0.2):
    threading.Timer(delay, lambda: os.kill(os.getpid(), sig)).start()

def outcome(fn):
    try:
        fn()
        return "returned"
    except BaseException as exc:
        return f"{type(exc).__name__}: {exc}"

# A handler's own exception ends the run and is raised unchanged.
class Custom(Exception):
    pass

def raise_custom(signum, frame):
    raise Custom("from the handler")

signal.signal(signal.SIGINT, raise_custom)
a = dv.ReplicaAnnealer(p.model, sched, 3)
fire_soon(signal.SIGINT)
print("custom |", outcome(lambda: a.run(2**62)))

# A handler that starts a run (or reseeds) of the annealer that is running
# gets an error instead of a deadlock, and that error ends the outer run.
def rerun(signum, frame):
    a.run(1)

signal.signal(signal.SIGINT, rerun)
fire_soon(signal.SIGINT)
print("rerun |", outcome(lambda: a.run(2**62)))

def reseed(signum, frame):
    a.set_seed(1)

signal.signal(signal.SIGINT, reseed)
fire_soon(signal.SIGINT)
print("reseed |", outcome(lambda: a.run(2**62)))

# A handler that returns normally runs during the run and does not disturb it.
handled = []
signal.signal(signal.SIGUSR1, lambda s, f: handled.append(time.perf_counter()))
quiet = dv.Annealer(p.model, sched)
# Sized in processor time: the run then lasts at least 0.5 s of wall time
# however the machine's load changes between this sizing and the run.
scale, took = 64, 0.0
while took < 0.5:
    scale *= 2
    t0 = time.process_time()
    quiet.run(scale)
    took = time.process_time() - t0
quiet.set_seed(4)
expected = quiet.run(scale).energy_trace
quiet.set_seed(4)
fire_soon(signal.SIGUSR1, 0.1)
got = quiet.run(scale).energy_trace
finished = time.perf_counter()
print("quiet |", got == expected, len(handled) == 1 and handled[0] < finished - 0.05)

# Another annealer may run inside a handler.
other = dv.Annealer(p.model, sched)
signal.signal(signal.SIGINT, lambda s, f: other.run(1))
fire_soon(signal.SIGINT, 0.1)
quiet.set_seed(4)
print("other |", quiet.run(scale).energy_trace == expected)
"""


def test_signal_handlers_during_a_run():
    out = child_ok(_HANDLERS, timeout=120, omp_threads=2)
    lines = dict(line.split(" | ", 1) for line in out.splitlines())
    assert lines["custom"] == "Custom: from the handler"
    assert lines["rerun"] == "RuntimeError: This annealer is already running on this thread."
    assert lines["reseed"] == "RuntimeError: This annealer is already running on this thread."
    assert lines["quiet"] == "True True"
    assert lines["other"] == "True"


def test_ctrl_c_while_waiting_for_the_turn():
    # The main thread waits for a long run of the same annealer on another
    # thread: Ctrl-C ends the wait promptly, and the other run is unaffected.
    out = child_ok(
        """
        import os, signal, threading, time
        import _dravena as dv
        from conftest import make_problem

        signal.signal(signal.SIGINT, signal.default_int_handler)
        p = make_problem("sparse", 32, seed=5)
        a = dv.Annealer(p.model, dv.AnnealSchedule.linear(0.1, 2.0, 4))
        t0 = time.process_time()
        a.run(2000)
        # A second of processor time: at least a second of wall time, however
        # busy the machine is now or becomes.
        sweeps = int(2000 * 1.0 / (time.process_time() - t0))
        a.set_seed(3)
        expected = a.run(sweeps).energy_trace
        a.set_seed(3)
        box = {}
        t = threading.Thread(target=lambda: box.setdefault("r", a.run(sweeps).energy_trace))
        t.start()
        time.sleep(0.05)
        for wait in (lambda: a.run(1), lambda: a.set_seed(9)):
            threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            sent = time.perf_counter() + 0.1
            try:
                wait()
                print("not interrupted")
            except KeyboardInterrupt:
                print("delay", time.perf_counter() - sent, t.is_alive())
        t.join()
        print("same", box["r"] == expected)
        """,
        omp_threads=2,
    )
    lines = out.splitlines()
    assert lines[-1] == "same True"
    for line in lines[:2]:
        word, delay, alive = line.split()
        assert word == "delay" and alive == "True"
        assert float(delay) < 1.0


def test_a_run_on_another_thread_is_not_stopped_by_ctrl_c():
    # Only the main thread handles signals: it gets the KeyboardInterrupt and
    # decides; the run elsewhere finishes with its normal result.
    out = child_ok(
        """
        import os, signal, threading, time
        import _dravena as dv
        from conftest import make_problem

        signal.signal(signal.SIGINT, signal.default_int_handler)
        p = make_problem("dense", 32, seed=5)
        a = dv.Annealer(p.model, dv.AnnealSchedule.linear(0.1, 2.0, 4))
        a.set_seed(3)
        t0 = time.process_time()
        expected = a.run(100000).energy_trace
        took = time.process_time() - t0  # the run's wall time is at least this, however busy the machine
        a.set_seed(3)
        box = {}
        t = threading.Thread(target=lambda: box.setdefault("r", a.run(100000).energy_trace))
        t.start()
        try:
            time.sleep(took / 4)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(30)
        except KeyboardInterrupt:
            print("main interrupted", t.is_alive())
        t.join()
        print("same", box["r"] == expected)
        """,
        omp_threads=2,
    )
    assert out.split("\n")[:2] == ["main interrupted True", "same True"]


# ---------------------------------------------------------------------------
# fork


def test_forked_child_runs_every_annealer():
    # The parent's replica runs start the OpenMP thread pool, which a forked
    # child does not inherit; the child's runs must neither hang nor differ.
    out = child_ok(
        """
        import multiprocessing as mp
        import warnings
        from test_annealer_contracts import ENTRIES, seeded_key

        IDS = [e.id for e in ENTRIES if e.kind in ("dense", "sparse-int")]

        def child(queue):
            queue.put([repr(seeded_key(i, 31)) for i in IDS])

        if __name__ == "__main__":
            warnings.simplefilter("ignore", DeprecationWarning)  # fork of a multi-threaded process
            parent = [repr(seeded_key(i, 31)) for i in IDS]
            ctx = mp.get_context("fork")
            queue = ctx.Queue()
            proc = ctx.Process(target=child, args=(queue,))
            proc.start()
            proc.join(30)
            if proc.is_alive():
                proc.kill()
                print("hung")
            else:
                print("exit", proc.exitcode, queue.get(timeout=10) == parent)
        """,
        omp_threads=2,
    )
    assert out.strip() == "exit 0 True"
