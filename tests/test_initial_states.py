"""Starting states and final states of the annealers that take them.

One table of annealers; each test runs every entry on the same small model of
independent ferromagnetic pairs with small fields, whose aligned-pair
configurations are strict single-flip local minima: at a huge beta nothing
moves, so a run must hand back exactly the states it was started from.
"""

from dataclasses import dataclass

import numpy as np
import pytest

import _dravena as dv
from conftest import run_python

N = 8
CHAINS = 3  # replicas, rungs or slots
SLICES = 4
FIELDS = [0.1, 0.1, 0.2, 0.2, 0.3, 0.3, 0.4, 0.4]
A = [1, 1, -1, -1, 1, 1, -1, -1]
GROUND = [-1] * N  # the only ground state: every pair aligned against its field
UP = [1] * N
WARM = [0.2, 0.5, 1.0, 2.0]  # moves plenty: for replay and thread tests
# Leaves any start soon. (Not beta -> 0: there Metropolis accepts every flip
# and a sweep merely negates the state.)
HOT = [0.3] * 4
FROZEN = [1e6] * 4  # every single flip costs at least 1.2: never accepted
GAMMAS = [2.0, 1.0, 0.5, 0.05]


def pairs_model(kind):
    h = np.array(FIELDS)
    if kind == "dense":
        J = np.zeros((N, N))
        for i in range(0, N, 2):
            J[i, i + 1] = J[i + 1, i] = -1.0
        return dv.DenseIsing(h, J)
    return dv.SparseIsing(h, [dv.SparseEdge(i, i + 1, -1.0) for i in range(0, N, 2)], N)


def energy(spins):
    s = np.asarray(spins, dtype=float)
    return float(np.dot(FIELDS, s) - sum(s[i] * s[i + 1] for i in range(0, N, 2)))


def state(spins):
    s = dv.State(N)
    s.spins = list(spins)
    return s


@dataclass
class Entry:
    name: str
    chain: str  # what one starting state starts, as the count error names it
    build: object  # (model, betas) -> annealer
    run: object  # (annealer, exchanges: bool) -> result
    best: object  # result -> (spins, energy)
    finals: object  # result -> [(spins, energy)] per chain, or None
    counts_start: bool  # whether the best already holds the start before the first step


def sqa_schedule(betas):
    return dv.SQASchedule.from_vectors(betas, [GAMMAS[k % len(GAMMAS)] for k in range(len(betas))])


def ladder(betas):
    return betas[:CHAINS]


def best_of(r):
    return list(r.best_state.spins), r.best_energy


def finals_of(states, energies):
    return [(list(s.spins), e) for s, e in zip(states, energies)]


ENTRIES = [
    Entry(
        "ReplicaAnnealer",
        "replica",
        lambda m, b: dv.ReplicaAnnealer(m, dv.AnnealSchedule.from_betas(b), CHAINS),
        lambda a, x: a.run(3),
        lambda r: (list(r.global_best_state.spins), r.global_best_energy),
        lambda r: [(list(rep.final_state.spins), rep.final_energy) for rep in r.replicas],
        True,
    ),
    Entry(
        "ParallelTemperingAnnealer",
        "rung",
        lambda m, b: dv.ParallelTemperingAnnealer(m, ladder(b)),
        lambda a, x: a.run(2, 4, 1 if x else 100),
        best_of,
        lambda r: finals_of(r.final_states, r.final_energies),
        False,
    ),
    Entry(
        "SQAAnnealer",
        "replica",
        lambda m, b: dv.SQAAnnealer(m, sqa_schedule(b), SLICES, CHAINS),
        lambda a, x: a.run(2, 1, 1),
        best_of,
        lambda r: finals_of(r.final_states, r.final_energies),
        False,
    ),
    Entry(
        # A sweep observer takes the run replica by replica on the calling thread.
        "SQAAnnealer+sweep-observer",
        "replica",
        lambda m, b: dv.SQAAnnealer(m, sqa_schedule(b), SLICES, CHAINS),
        lambda a, x: a.run(2, 1, 1, observer=dv.SQAStateTraceObserver()),
        best_of,
        lambda r: finals_of(r.final_states, r.final_energies),
        False,
    ),
    Entry(
        "SQAParallelTemperingAnnealer",
        "rung",
        lambda m, b: dv.SQAParallelTemperingAnnealer(m, ladder(b), ladder(GAMMAS), SLICES),
        lambda a, x: a.run(1, 1, 4, 1 if x else 100, 1),
        best_of,
        lambda r: finals_of(r.final_states, r.final_energies),
        True,
    ),
    Entry(
        "SQACatalystAnnealer",
        "replica",
        lambda m, b: dv.SQACatalystAnnealer(m, sqa_schedule(b), SLICES, CHAINS, catalyst_type="linear"),
        lambda a, x: a.run(2, 1, 1, opt_iterations=2, samples_per_step=2),
        best_of,
        lambda r: None,
        False,
    ),
    Entry(
        "SQAPTCatalystAnnealer",
        "slot",
        lambda m, b: dv.SQAPTCatalystAnnealer(m, ladder(b), ladder(GAMMAS), SLICES, catalyst_type="linear"),
        lambda a, x: a.run(1, 1, 4, 1 if x else 100, 1, opt_interval=2),
        best_of,
        lambda r: finals_of(r.final_states, r.final_energies),
        True,
    ),
]
BY_NAME = {e.name: e for e in ENTRIES}
entries = pytest.mark.parametrize("entry", ENTRIES, ids=[e.name for e in ENTRIES])
kinds = pytest.mark.parametrize("kind", ["dense", "sparse"])


def result_key(value):
    """Everything a result holds, as plain values for exact comparison."""
    if isinstance(value, dv.State):
        return tuple(value.spins)
    if isinstance(value, (list, tuple)):
        return tuple(result_key(v) for v in value)
    if isinstance(value, (int, float, str)):
        return value
    return tuple((name, result_key(getattr(value, name))) for name in dir(value) if not name.startswith("_"))


def starts_key(name, kind, seed):
    """A seeded warm run from one start per chain; usable in a subprocess too."""
    entry = BY_NAME[name]
    ann = entry.build(pairs_model(kind), WARM)
    ann.set_initial_states([state(A), state(GROUND), state(UP)])
    ann.set_seed(seed)
    return result_key(entry.run(ann, True))


COUNT_ERROR = "Initial states must be one state or one per {}."


@entries
@pytest.mark.parametrize(
    "states, message",
    [
        ([], COUNT_ERROR),
        ([A, UP], COUNT_ERROR),
        ([A] * (CHAINS + 1), COUNT_ERROR),
        ([A[:-1]], "Initial state size mismatch."),
        ([A, UP, A + [1]], "Initial state size mismatch."),
        ([[0] * N], "Initial state spins must be -1 or +1."),
        ([A, UP, [2] + A[1:]], "Initial state spins must be -1 or +1."),
    ],
    ids=["none", "two", "too-many", "short", "one-long", "zeros", "a-two"],
)
def test_wrong_starting_states_are_refused_when_set(entry, states, message):
    ann = entry.build(pairs_model("dense"), FROZEN)
    ann.set_initial_states([state(GROUND)])
    bad = []
    for spins in states:
        s = dv.State(len(spins))
        s.spins = spins
        bad.append(s)
    with pytest.raises(ValueError) as err:
        ann.set_initial_states(bad)
    assert str(err.value) == message.format(entry.chain)
    # The refused call left the states set before in place.
    best_spins, best_energy = entry.best(entry.run(ann, False))
    assert (best_spins, best_energy) == (GROUND, energy(GROUND))


@entries
@kinds
@pytest.mark.parametrize("per_chain", [False, True], ids=["one-for-all", "one-each"])
def test_frozen_run_returns_its_starts_as_best_and_final(entry, kind, per_chain):
    starts = [A, GROUND, UP] if per_chain else [A]
    ann = entry.build(pairs_model(kind), FROZEN)
    ann.set_initial_states([state(s) for s in starts])
    ann.set_seed(3)
    for _ in range(2):  # the states stay set for every later run
        r = entry.run(ann, False)
        expected = starts if per_chain else starts * CHAINS
        finals = entry.finals(r)
        if finals is not None:
            assert [spins for spins, _ in finals] == expected
            assert [e for _, e in finals] == [energy(s) for s in expected]
        lowest = min(expected, key=energy)
        assert entry.best(r) == (lowest, energy(lowest))


@pytest.mark.parametrize("entry", [e for e in ENTRIES if e.counts_start], ids=lambda e: e.name)
@kinds
def test_a_start_holding_the_ground_energy_is_the_best(entry, kind):
    # Too hot for the chains to sit in the ground state at the end of every
    # run: the best is the start, not a return to it.
    hits = 0
    for seed in range(5):
        ann = entry.build(pairs_model(kind), HOT)
        ann.set_initial_states([state(A), state(GROUND), state(UP)])
        ann.set_seed(seed)
        r = entry.run(ann, True)
        # Same state; the energy may differ in its last bit when the chain
        # came back to the ground state with accumulated rounding.
        best_spins, best_energy = entry.best(r)
        assert best_spins == GROUND
        assert best_energy == pytest.approx(energy(GROUND), abs=1e-12)
        finals = entry.finals(r)
        hits += any(spins == GROUND for spins, _ in finals)
    assert hits < 5
    if entry.name == "ReplicaAnnealer":
        assert list(r.replicas[1].best_state.spins) == GROUND


@entries
@kinds
def test_seeded_run_from_starts_repeats_and_does_not_depend_on_threads(entry, kind):
    here = starts_key(entry.name, kind, 11)
    assert starts_key(entry.name, kind, 11) == here
    code = f"from test_initial_states import starts_key\nprint(repr(starts_key({entry.name!r}, {kind!r}, 11)))\n"
    assert run_python(code, 1) == run_python(code, 2)
    assert run_python(code, 1).strip() == repr(here)
    # The starts are used: the same seed from random starts runs otherwise.
    ann = entry.build(pairs_model(kind), WARM)
    ann.set_seed(11)
    assert result_key(entry.run(ann, True)) != here


@entries
@kinds
def test_after_clearing_a_run_equals_a_fresh_annealers(entry, kind):
    ann = entry.build(pairs_model(kind), WARM)
    ann.set_initial_states([state(A)])
    ann.set_seed(21)
    with_starts = result_key(entry.run(ann, True))
    ann.clear_initial_states()
    ann.set_seed(21)
    cleared = result_key(entry.run(ann, True))
    fresh = entry.build(pairs_model(kind), WARM)
    fresh.set_seed(21)
    assert cleared == result_key(entry.run(fresh, True))
    assert cleared != with_starts


@pytest.mark.parametrize("name", ["ReplicaAnnealer", "SQAAnnealer"])
@kinds
def test_final_states_hold_their_energies(name, kind):
    entry = BY_NAME[name]
    ann = entry.build(pairs_model(kind), WARM)
    for seed in range(3):
        ann.set_seed(seed)
        r = entry.run(ann, True)
        finals = entry.finals(r)
        assert len(finals) == CHAINS
        for spins, e in finals:
            assert set(spins) <= {-1, 1}
            assert e == pytest.approx(energy(spins), abs=1e-12)
            assert entry.best(r)[1] <= e
    if name == "ReplicaAnnealer":
        for rep in r.replicas:
            # The last trace entries describe the same final state.
            assert rep.final_energy == rep.energy_trace[-1]
            assert rep.magnetization_trace[-1] == pytest.approx(np.mean(rep.final_state.spins))


@pytest.mark.parametrize("name", ["ReplicaAnnealer", "SQAAnnealer"])
def test_final_state_views_keep_their_result_alive(name):
    entry = BY_NAME[name]
    ann = entry.build(pairs_model("dense"), WARM)
    ann.set_seed(4)
    r = entry.run(ann, True)
    expected = entry.finals(r)
    views = [rep.final_state for rep in r.replicas] if name == "ReplicaAnnealer" else r.final_states
    del r
    assert [list(v.spins) for v in views] == [spins for spins, _ in expected]


LONG = 200_000  # schedule points: far more than a run gets through before its finish is noticed


@pytest.mark.parametrize("name", ["ReplicaAnnealer", "SQAAnnealer"])
@kinds
@pytest.mark.parametrize("betas", [FROZEN[:1], WARM[-1:]], ids=["frozen", "warm"])
def test_a_run_asked_to_finish_returns_where_it_stopped(name, kind, betas):
    entry = BY_NAME[name]
    frozen = betas == FROZEN[:1]
    ann = entry.build(pairs_model(kind), betas * LONG)
    ann.set_initial_states([state(A), state(GROUND), state(UP)])
    ann.set_seed(8)
    with dv.RunControl(0.0):
        r = entry.run(ann, True)
    trace = r.average_energy_trace if name == "ReplicaAnnealer" else r.energy_trace
    assert len(trace) < LONG
    finals = entry.finals(r)
    for spins, e in finals:
        assert e == pytest.approx(energy(spins), abs=1e-9)
    if frozen:
        assert finals == [(s, energy(s)) for s in (A, GROUND, UP)]


def test_a_lone_replica_asked_to_finish_ends_its_trace_on_its_final_state():
    ann = dv.ReplicaAnnealer(pairs_model("dense"), dv.AnnealSchedule.from_betas(WARM[-1:] * LONG), 1)
    ann.set_seed(2)
    with dv.RunControl(0.0):
        rep = ann.run(3).replicas[0]
    assert 0 < len(rep.energy_trace) < LONG  # a finished run still completes its first step
    assert rep.final_energy == rep.energy_trace[-1]
    assert rep.magnetization_trace[-1] == pytest.approx(np.mean(rep.final_state.spins))
