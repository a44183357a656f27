"""What a sampler call does with careless or hostile input, and the ways to
bound or stop one: refusals before any work, time limits, interrupt
functions, Ctrl-C with reads in flight, and the continuous-time sampler's
independence of the coefficients' scale."""

import math
import time

import dimod
import numpy as np
import pytest

import dravena
from conftest import run_child
from test_samplers import FAST, each_sampler, random_bqm


def chain(n, scale=1.0, vartype="SPIN"):
    return dimod.BinaryQuadraticModel({}, {(i, i + 1): -scale for i in range(n - 1)}, 0.0, vartype)


# ---------------------------------------------------------------------------
# Refusals, before any work


def _cqm():
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(dimod.Binary("x"))
    return cqm


NOT_BQMS = [
    pytest.param(lambda: dimod.BinaryPolynomial({("a", "b", "c"): 1.0}, "SPIN"), "make_quadratic", id="polynomial"),
    pytest.param(lambda: np.eye(3), "sample_qubo", id="array"),
    pytest.param(lambda: dimod.QuadraticModel({"x": 1.0}, {}, 0.0, {"x": "INTEGER"}), "from_qm", id="qm"),
    pytest.param(_cqm, "penalty", id="cqm"),
    pytest.param(lambda: {("a", "b"): 1.0}, "sample_ising", id="dict"),
]


@each_sampler()
@pytest.mark.parametrize("make, hint", NOT_BQMS)
def test_only_binary_quadratic_models_are_sampled(cls, make, hint):
    with pytest.raises(TypeError, match=f"bqm must be a dimod.BinaryQuadraticModel.*{hint}"):
        cls().sample(make(), **FAST[cls])


def _with(linear=None, quadratic=None, offset=0.0):
    return dimod.BinaryQuadraticModel(linear or {"a": 1.0, "b": -1.0}, quadratic or {("a", "b"): 0.5}, offset, "SPIN")


BAD_COEFFICIENTS = [
    (_with(quadratic={("a", "b"): math.inf}), r"non-finite quadratic coefficient of \('[ab]', '[ab]'\)"),
    (_with(linear={"a": math.nan, "b": 1.0}), "non-finite linear coefficient of variable 'a'"),
    (_with(offset=-math.inf), "non-finite offset"),
    (_with(linear={"a": 1e-310, "b": 1e-310}, quadratic={("a", "b"): 1e-310}), "must lie within"),
    (_with(linear={"a": 1.7e308, "b": 1.7e308}, quadratic={("a", "b"): 1.7e308}), "must lie within"),
    (_with(linear={"a": 1e-200, "b": 1e100}), "span more than"),
]


@each_sampler()
@pytest.mark.parametrize("bqm, message", BAD_COEFFICIENTS, ids=["inf", "nan", "offset", "tiny", "huge", "spread"])
def test_coefficients_the_arithmetic_cannot_carry_are_refused(cls, bqm, message):
    with pytest.raises(ValueError, match=message):
        cls().sample(bqm, **FAST[cls])


@each_sampler()
@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(num_reads=2**64), "num_reads must be an integer"),
        (dict(num_reads=2**45), "num_reads=35184372088832 would need"),
        (dict(num_reads=True), "num_reads"),
        (dict(seed=2**64), "seed"),
        (dict(time_limit=-1.0), "time_limit"),
        (dict(time_limit="1"), "time_limit"),
        (dict(time_limit=math.nan), "time_limit"),
        (dict(interrupt_function=3), "interrupt_function"),
        (dict(num_sweeps=2**64), "num_sweeps must be an integer"),
        (dict(num_sweeps=2**50), "num_sweeps=.* would need"),
    ],
)
def test_common_parameter_refusals(cls, kwargs, message):
    with pytest.raises(ValueError, match=message):
        cls().sample(random_bqm(3, seed=0), **{**FAST[cls], **kwargs})


@pytest.mark.parametrize(
    "cls, kwargs, message",
    [
        (
            dravena.SimulatedAnnealingSampler,
            dict(num_sweeps=None, beta_schedule_type="custom", beta_schedule=[0.1 + 1j, 1.0]),
            "real numbers",
        ),
        (
            dravena.SimulatedAnnealingSampler,
            dict(num_sweeps=None, beta_schedule_type="custom", beta_schedule=[[0.1, 1.0]]),
            "one-dimensional",
        ),
        (
            dravena.SimulatedAnnealingSampler,
            dict(num_sweeps=None, beta_schedule_type="custom", beta_schedule=["a"]),
            "real numbers",
        ),
        (
            dravena.SimulatedAnnealingSampler,
            dict(num_sweeps=None, beta_schedule_type="custom", beta_schedule=[1.0, -1.0]),
            "non-negative",
        ),
        (
            dravena.SimulatedAnnealingSampler,
            dict(beta_schedule_type="custom", beta_schedule=[1.0], num_sweeps=10),
            "num_sweeps is not used",
        ),
        (
            dravena.SimulatedAnnealingSampler,
            dict(num_sweeps=None, beta_schedule_type="custom", beta_schedule=[1.0], beta_range=(0.1, 1)),
            "beta_range is not used",
        ),
        (dravena.SimulatedAnnealingSampler, dict(beta_range=("0.1", "1")), "beta_range must be a pair of numbers"),
        # Unordered: iterated in hash order, they could swap the ends of a range silently.
        (dravena.SimulatedAnnealingSampler, dict(beta_range={5.0, 0.1}), "beta_range must be an ordered pair"),
        (dravena.ParallelTemperingSampler, dict(beta_range={0.1: 0, 5.0: 1}), "a dict has no order"),
        (dravena.SimulatedQuantumAnnealingSampler, dict(gamma_range=frozenset({3.0, 0.1})), "a frozenset has no order"),
        (dravena.SimulatedQuantumAnnealingSampler, dict(beta="2.0"), "beta must be a number"),
        (dravena.SimulatedQuantumAnnealingSampler, dict(beta=True), "beta must be a number"),
        (dravena.SimulatedQuantumAnnealingSampler, dict(trotter_slices=2**64), "trotter_slices"),
        (dravena.CatalystAnnealingSampler, dict(catalyst_type=None), "catalyst_type must be one of"),
        (dravena.CatalystParallelTemperingSampler, dict(catalyst_type=3), "catalyst_type must be one of"),
        (dravena.CatalystAnnealingSampler, dict(learning_rate=math.nan), "learning_rate"),
        (dravena.CatalystParallelTemperingSampler, dict(learning_rate=math.inf), "learning_rate"),
        (dravena.ContinuousTimeAnnealingSampler, dict(gamma_range=(1.0, math.inf)), "gamma_range"),
        (dravena.SimulatedAnnealingSampler, dict(return_state="middle"), "return_state must be one of"),
    ],
)
def test_family_parameter_refusals(cls, kwargs, message):
    with pytest.raises(ValueError, match=message):
        cls().sample(random_bqm(3, seed=0), **{**FAST[cls], **kwargs})


def test_the_base_sampler_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        dravena.DravenaSampler()


@each_sampler([c for c in dravena.SAMPLERS if not c.reports_final_states])
def test_final_states_are_not_claimed_where_the_annealer_reports_none(cls):
    assert "return_state" not in cls().parameters
    with pytest.warns(dimod.exceptions.SamplerUnknownArgWarning, match="return_state"):
        cls().sample(random_bqm(3, seed=0), return_state="final", **FAST[cls])


@each_sampler([c for c in dravena.SAMPLERS if c().parameters.get("initial_states") is not None])
@pytest.mark.parametrize(
    "vartype, starts, message",
    [
        ("SPIN", ([[0, 1, 1]], ["a", "b", "c"]), "only -1 and 1 for a SPIN model"),
        ("BINARY", ([[-1, 1, 1]], ["a", "b", "c"]), "only 0 and 1 for a BINARY model"),
        ("SPIN", ([[1, 1]], ["a", "b"]), "mismatch between variables"),
        ("SPIN", ([[1, 1, 1]], ["a", "b", "z"]), "mismatch between variables"),
    ],
)
def test_initial_states_of_the_wrong_kind_are_refused(cls, vartype, starts, message):
    bqm = random_bqm(3, seed=0, vartype=vartype, labels=["a", "b", "c"])
    with pytest.raises(ValueError, match=message):
        cls().sample(bqm, initial_states=starts, **FAST[cls])


# ---------------------------------------------------------------------------
# Bounding a call: time limits and interrupt functions

LONG = {
    dravena.SimulatedAnnealingSampler: dict(num_sweeps=10**7),
    dravena.ParallelTemperingSampler: dict(num_sweeps=10**7, num_replicas=4),
    dravena.SimulatedQuantumAnnealingSampler: dict(num_sweeps=10**7, trotter_slices=4),
    dravena.QuantumParallelTemperingSampler: dict(num_sweeps=10**7, num_replicas=4, trotter_slices=4),
    dravena.CatalystAnnealingSampler: dict(num_sweeps=10**5, trotter_slices=4, opt_iterations=100),
    dravena.CatalystParallelTemperingSampler: dict(num_sweeps=10**7, num_replicas=4, trotter_slices=4),
    dravena.ContinuousTimeAnnealingSampler: dict(num_sweeps=10**7),
    dravena.ClusterTemperingSampler: dict(num_sweeps=10**7, num_replicas=4),
    dravena.AutoSampler: dict(num_sweeps=10**7),
}


@each_sampler()
def test_a_time_limit_shortens_a_schedule_it_cannot_hold(cls):
    bqm = random_bqm(30, seed=4, density=0.2)
    t0 = time.process_time()
    sampleset = cls().sample(bqm, num_reads=3, seed=1, time_limit=0.2, **LONG[cls])
    # Generous: the limit plus the set-up of the probes (the whole run would
    # take minutes). Counted in processor time of every thread, which a
    # machine whose cores other suites share does not stretch.
    assert time.process_time() - t0 < 30.0
    info = sampleset.info
    assert 1 <= len(sampleset) <= 3
    # The reads were planned to finish: their schedule was fitted to the
    # budget instead of running hot until the limit cut them.
    assert 1 <= info["time_budget"]["num_sweeps"] < LONG[cls]["num_sweeps"] // 10
    assert info["time_budget"]["num_reads"] == 3
    dimod.testing.assert_sampleset_energies(sampleset, bqm)


@pytest.mark.parametrize(
    "cls",
    [dravena.SimulatedAnnealingSampler, dravena.ParallelTemperingSampler, dravena.SimulatedQuantumAnnealingSampler],
)
def test_a_budget_beyond_the_default_call_does_at_least_as_well(cls):
    # A frustrated model that one default read does not always solve.
    bqm = random_bqm(48, seed=21, density=0.15)
    plain = cls().sample(bqm, seed=3)
    budget = cls().sample(bqm, seed=3, time_limit=0.5)
    fitted = budget.info["time_budget"]
    # The budget bought more reads of the default length (or longer ones),
    # and they were planned to end within it.
    assert fitted["num_reads"] > 1 or fitted["num_sweeps"] > plain.info.get("num_sweeps", 0)
    # A busy machine may leave time for fewer of them; those that ran finished.
    assert 1 <= len(budget) <= fitted["num_reads"]
    assert budget.info["num_finished"] == len(budget)
    assert budget.first.energy <= plain.first.energy
    dimod.testing.assert_sampleset_energies(budget, bqm)


@each_sampler()
def test_a_generous_time_limit_changes_nothing(cls):
    bqm = random_bqm(6, seed=5)
    plain = cls().sample(bqm, num_reads=3, seed=2, **FAST[cls])
    limited = cls().sample(bqm, num_reads=3, seed=2, time_limit=3600.0, **FAST[cls])
    assert np.array_equal(plain.record.sample, limited.record.sample)
    assert limited.info["finished"] == [True] * 3 and limited.info["num_finished"] == 3


@each_sampler()
def test_an_interrupt_function_ends_the_call_after_a_read(cls):
    bqm = random_bqm(6, seed=6)
    calls = []

    def enough():
        calls.append(1)
        return True

    # More reads than the call runs at once, so that some are still to start.
    num_reads = 2 * _dravena_reads_per_call(cls) * dravena.samplers.thread_budget() + 1
    sampleset = cls().sample(bqm, num_reads=num_reads, seed=3, interrupt_function=enough, **FAST[cls])
    assert 1 <= len(sampleset) < num_reads and len(calls) >= 1
    dimod.testing.assert_sampleset_energies(sampleset, bqm)
    # The reads that ran to the end are those of an uninterrupted call (one
    # still running beside them when the function said stop was cut short).
    finished = np.array(sampleset.info["finished"])
    assert finished.any()
    plain = cls().sample(bqm, num_reads=num_reads, seed=3, **FAST[cls])
    assert np.array_equal(sampleset.record.sample[finished], plain.record.sample[: len(sampleset)][finished])


def _dravena_reads_per_call(cls):
    return dravena.samplers.READS_PER_CALL if cls.replica_reads else 1


# One read that would take hours: the interrupt function must be asked while
# it runs, not only between reads. The classical samplers' read is a single
# step (one beta, one exchange interval) of 10^9 sweeps; the others' steps
# are many and short (a schedule of 10^6 points is quick to set up).
WITHIN_A_READ = {
    dravena.SimulatedAnnealingSampler: dict(num_sweeps=10**9, num_sweeps_per_beta=10**9),
    dravena.ParallelTemperingSampler: dict(num_sweeps=10**9, sweeps_per_swap=10**9, num_replicas=2),
    dravena.MultiSpinAnnealingSampler: dict(num_sweeps=10**9, num_sweeps_per_beta=10**9),
    dravena.SimulatedQuantumAnnealingSampler: dict(num_sweeps=10**6, trotter_slices=4),
    dravena.QuantumParallelTemperingSampler: dict(num_sweeps=10**6, num_replicas=4, trotter_slices=4),
    dravena.CatalystAnnealingSampler: dict(num_sweeps=10**5, trotter_slices=4, opt_iterations=100),
    dravena.CatalystParallelTemperingSampler: dict(num_sweeps=10**6, num_replicas=4, trotter_slices=4),
    dravena.ContinuousTimeAnnealingSampler: dict(num_sweeps=10**6),
}


@each_sampler(list(WITHIN_A_READ))
def test_an_interrupt_function_is_asked_while_a_read_runs(cls):
    bqm = dimod.BinaryQuadraticModel({}, {(i, (i + 1) % 40): -1.0 for i in range(40)}, 0.0, "SPIN")
    calls = []

    def stop():
        calls.append(1)
        return True

    sampleset = cls().sample(bqm, num_reads=1, seed=1, interrupt_function=stop, **WITHIN_A_READ[cls])
    # The whole read would take minutes or hours: returning at all shows the
    # function was heard inside it.
    assert len(calls) >= 1
    assert sampleset.info["finished"] == [False]
    dimod.testing.assert_sampleset_energies(sampleset, bqm)


# A single step (one beta, schedule point or exchange interval) of many sweeps
# on a model of some size: the time limit must cut it within a sweep, not at
# its end. The path-integral samplers' steps sweep every slice of every
# replica or rung; both engines of the path-integral sampler are cut.
ONE_LONG_STEP = [
    (dravena.SimulatedAnnealingSampler, dict(num_sweeps=10**6, num_sweeps_per_beta=10**6)),
    (dravena.ParallelTemperingSampler, dict(num_sweeps=10**6, sweeps_per_swap=10**6, num_replicas=2)),
    (dravena.MultiSpinAnnealingSampler, dict(num_sweeps=10**6, num_sweeps_per_beta=10**6)),
    (dravena.SimulatedQuantumAnnealingSampler, dict(num_sweeps=2, sweeps_per_beta=10**6, trotter_slices=4)),
    (
        dravena.SimulatedQuantumAnnealingSampler,
        dict(num_sweeps=2, sweeps_per_beta=10**6, trotter_slices=4, engine="exact"),
    ),
    (
        dravena.QuantumParallelTemperingSampler,
        dict(num_sweeps=1, sweeps_per_step=10**6, num_replicas=2, trotter_slices=4),
    ),
    (
        dravena.CatalystAnnealingSampler,
        dict(num_sweeps=2, sweeps_per_beta=10**6, trotter_slices=4, opt_iterations=1),
    ),
    (
        dravena.CatalystParallelTemperingSampler,
        dict(num_sweeps=1, sweeps_per_step=10**6, num_replicas=2, trotter_slices=4),
    ),
    (dravena.ContinuousTimeAnnealingSampler, dict(num_sweeps=2, sweeps_per_beta=10**6)),
]


@pytest.mark.parametrize(
    "cls, params",
    ONE_LONG_STEP,
    ids=[c.__name__ + ("-" + p["engine"] if "engine" in p else "") for c, p in ONE_LONG_STEP],
)
def test_a_time_limit_cuts_a_long_step(cls, params):
    bqm = dimod.generators.ran_r(1, 300, seed=1)
    # Processor time of the call against the same call's work if it ran: a
    # read of 10^6 sweeps of 300 spins is minutes of work; the limit plus a
    # sweep is a fraction of a second. The bound leaves room for a loaded
    # machine and the threads' set-up.
    t0 = time.process_time()
    sampleset = cls().sample(bqm, num_reads=2, seed=1, time_limit=0.2, **params)
    assert time.process_time() - t0 < 10.0
    assert sampleset.info["num_finished"] == 0
    dimod.testing.assert_sampleset_energies(sampleset, bqm)


# ---------------------------------------------------------------------------
# Ctrl-C with reads in flight

_CTRL_C = r"""
import os, signal, sys, threading, time
import dimod, dravena

signal.signal(signal.SIGINT, signal.default_int_handler)
cls = getattr(dravena, sys.argv[1])
long = eval(sys.argv[2])
bqm = dimod.generators.ran_r(1, 120, seed=1)
sampler = cls()
sent = []

def fire():
    time.sleep(0.5)
    sent.append((time.perf_counter(), time.process_time()))
    os.kill(os.getpid(), signal.SIGINT)

firing = threading.Thread(target=fire)
firing.start()
try:
    sampler.sample(bqm, num_reads=4, seed=1, **long)
    print("not interrupted")
except KeyboardInterrupt:
    print("delay", time.perf_counter() - sent[0][0])
    print("cpu", time.process_time() - sent[0][1])
firing.join()  # the signal's own thread may not have returned yet
print("threads", threading.active_count())
print("usable", len(sampler.sample(dimod.generators.ran_r(1, 8, seed=2), num_reads=2, seed=1)))
"""


@each_sampler()
def test_ctrl_c_stops_every_read_in_flight(cls):
    proc = run_child(_CTRL_C, timeout=120, omp_threads=2, args=(cls.__name__, repr(LONG[cls])))
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert "delay" in lines, proc.stdout
    # Measured at 0.01-0.3 s on idle cores and up to 4 s beside a dozen busy
    # processes; the whole call would take minutes. The bound is on the
    # processor time of every thread after the signal, which a busy machine
    # does not stretch.
    assert float(lines["cpu"]) < 8.0, lines["delay"]
    assert lines["threads"] == "1"  # no read left running behind the prompt
    assert lines["usable"] == "2"


# ---------------------------------------------------------------------------
# The continuous-time sampler at any scale


@pytest.mark.parametrize("scale", [2.0**-40, 2.0**-80, 2.0**60])
def test_continuous_time_samples_do_not_depend_on_the_scale(scale):
    sampler = dravena.ContinuousTimeAnnealingSampler()
    unit = sampler.sample(chain(12), num_reads=3, seed=4, num_sweeps=30)
    scaled = sampler.sample(chain(12, scale), num_reads=3, seed=4, num_sweeps=30)
    # A power of two scales every coefficient exactly, so the runs are the same.
    assert np.array_equal(unit.record.sample, scaled.record.sample)
    assert scaled.info["beta"] == pytest.approx(unit.info["beta"] / scale)
    assert np.allclose(scaled.info["gamma_range"], np.multiply(unit.info["gamma_range"], scale))


def test_continuous_time_reports_the_field_it_used():
    # The engine floors the field at 1e-9 of the largest local field (2 here).
    info = (
        dravena.ContinuousTimeAnnealingSampler()
        .sample(chain(5), num_sweeps=3, gamma_range=(1.0, 0.0), gamma_schedule_type="linear", seed=1)
        .info
    )
    assert info["gamma_range"] == (1.0, pytest.approx(2e-9))


def test_continuous_time_on_a_tiny_scale_finds_what_unit_scale_finds():
    sampler = dravena.ContinuousTimeAnnealingSampler()
    unit = sampler.sample(chain(20), num_reads=4, seed=6, num_sweeps=50)
    tiny = sampler.sample(chain(20, 1e-12), num_reads=4, seed=6, num_sweeps=50)
    assert tiny.first.energy / 1e-12 == pytest.approx(unit.first.energy, rel=1e-9)


def test_continuous_time_default_beta_bounds_the_work_per_point():
    # A dense QUBO whose coefficients spread over four decades: beta from the
    # smallest coefficient alone would cut every world line thousands of
    # times per sweep.
    rng = np.random.default_rng(3)
    Q = {(i, j): float(rng.choice([-1, 1]) * 10 ** rng.uniform(-2, 2)) for i in range(40) for j in range(i, 40)}
    bqm = dimod.BinaryQuadraticModel.from_qubo(Q)
    info = dravena.ContinuousTimeAnnealingSampler().sample(bqm, num_sweeps=5, seed=1).info
    assert info["beta"] * info["gamma_range"][0] <= 16.0 * (1 + 1e-12)
    assert info["beta"] < dravena.default_beta_range(bqm)[1]


# ---------------------------------------------------------------------------
# Starting states and final states

FROZEN = {
    dravena.SimulatedAnnealingSampler: dict(num_sweeps=5, beta_range=(1e6, 1e6)),
    dravena.ParallelTemperingSampler: dict(num_sweeps=5, num_replicas=2, beta_range=(1e6, 1e6)),
    dravena.SimulatedQuantumAnnealingSampler: dict(num_sweeps=5, beta=1e6, gamma_range=(1e-3, 1e-3), trotter_slices=4),
    dravena.QuantumParallelTemperingSampler: dict(
        num_sweeps=5, num_replicas=2, beta=1e6, gamma_range=(1e-3, 1e-3), trotter_slices=4
    ),
    dravena.CatalystAnnealingSampler: dict(
        num_sweeps=4, beta=1e6, gamma_range=(1e-3, 1e-3), trotter_slices=4, opt_iterations=2, samples_per_step=2
    ),
    dravena.CatalystParallelTemperingSampler: dict(
        num_sweeps=5, num_replicas=2, beta=1e6, gamma_range=(1e-3, 1e-3), trotter_slices=4
    ),
    dravena.ContinuousTimeAnnealingSampler: dict(num_sweeps=5, beta=1e6, gamma_range=(1e-3, 1e-3)),
    dravena.ClusterTemperingSampler: dict(num_sweeps=5, num_replicas=2, beta_range=(1e6, 1e6)),
    dravena.MultiSpinAnnealingSampler: dict(num_sweeps=5, beta_range=(1e6, 1e6)),
    dravena.AutoSampler: dict(num_sweeps=5, beta_range=(1e6, 1e6)),
}


def pairs(vartype):
    """Independent ferromagnetic pairs: every aligned configuration is a
    ground state, and at beta = 1e6 no move leaves one."""
    labels = ["p0", "q0", "p1", "q1", "p2", "q2"]
    bqm = dimod.BinaryQuadraticModel({}, {(f"p{k}", f"q{k}"): -1.0 for k in range(3)}, 0.0, "SPIN")
    return bqm.change_vartype(vartype, inplace=False), labels


@each_sampler([c for c in dravena.SAMPLERS if c.takes_initial_states])
@pytest.mark.parametrize("vartype", ["SPIN", "BINARY"])
def test_frozen_reads_return_their_initial_states(cls, vartype):
    bqm, labels = pairs(vartype)
    low = -1 if vartype == "SPIN" else 0
    # Given in another variable order than the model's.
    order = ["q2", "p0", "q1", "p2", "q0", "p1"]
    rows = [[1, 1, low, 1, 1, low], [low, low, 1, low, low, 1], [1, low, low, 1, low, low]]
    return_states = ["best", "final"] if cls.reports_final_states else ["best"]
    for return_state in return_states:
        extra = {"return_state": return_state} if cls.reports_final_states else {}
        sampleset = cls().sample(bqm, initial_states=(rows, order), seed=2, **FROZEN[cls], **extra)
        assert len(sampleset) == 3  # num_reads defaults to the number of initial states
        got = [[int(sample[v]) for v in order] for sample in sampleset.samples()]
        assert got == rows, return_state


@each_sampler([c for c in dravena.SAMPLERS if c.takes_initial_states])
def test_initial_states_generators_fill_the_reads(cls):
    bqm, labels = pairs("SPIN")
    rows = ([[1] * 6], labels)
    tiled = cls().sample(bqm, initial_states=rows, initial_states_generator="tile", num_reads=3, seed=1, **FROZEN[cls])
    assert tiled.record.sample.tolist() == [[1] * 6] * 3
    filled = cls().sample(bqm, initial_states=rows, num_reads=3, seed=1, **FROZEN[cls])
    assert len(filled) == 3 and filled.record.sample[0].tolist() == [1] * 6
    with pytest.raises(ValueError):
        cls().sample(bqm, initial_states=rows, initial_states_generator="none", num_reads=3, **FROZEN[cls])
    # 'none' makes no start state: without given ones, no read can start.
    for reads in ({"num_reads": 3}, {}):
        with pytest.raises(ValueError, match="insufficient number of initial states"):
            cls().sample(bqm, initial_states_generator="none", **reads, **FROZEN[cls])
    with pytest.raises(ValueError, match="initial_states_generator"):
        cls().sample(bqm, initial_states_generator="sideways", **FROZEN[cls])


@each_sampler()
def test_seeded_calls_with_initial_states_repeat(cls):
    bqm = random_bqm(12, seed=8, density=0.5)
    starts = (np.where(np.random.default_rng(1).random((3, 12)) < 0.5, -1, 1), list(range(12)))
    first = cls().sample(bqm, initial_states=starts, seed=5, **FAST[cls])
    again = cls().sample(bqm, initial_states=starts, seed=5, **FAST[cls])
    assert np.array_equal(first.record.sample, again.record.sample)
    dimod.testing.assert_sampleset_energies(first, bqm)


def test_multispin_reads_honour_time_limits_and_final_states():
    sampler = dravena.MultiSpinAnnealingSampler()
    bqm = dimod.generators.ran_r(1, 200, seed=3)
    t0 = time.process_time()
    cut = sampler.sample(bqm, num_reads=512, num_sweeps=10**6, time_limit=0.3, seed=1)
    assert time.process_time() - t0 < 30.0  # processor time: a busy machine does not stretch it
    # The schedule is fitted to the budget (two blocks of 256 reads).
    assert cut.info["time_budget"]["num_sweeps"] < 10**5 and len(cut) == 512
    dimod.testing.assert_sampleset_energies(cut, bqm)
    best = sampler.sample(bqm, num_reads=64, num_sweeps=50, beta_range=(0.05, 0.2), seed=2)
    final = sampler.sample(bqm, num_reads=64, num_sweeps=50, beta_range=(0.05, 0.2), seed=2, return_state="final")
    assert (final.record.energy >= best.record.energy).all() and (final.record.energy > best.record.energy).any()
    assert best.info["unit"] == 1.0
