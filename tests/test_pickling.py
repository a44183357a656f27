"""Pickling of the values that cross process boundaries (models, schedules,
states and result records): every class round-trips to an equal value, under
every pickle protocol, and damaged pickled states are refused."""

import pickle

import numpy as np
import pytest

import _dravena as dv
from conftest import make_problem

DENSE = make_problem("dense", 6, seed=3, c=0.75)
SPARSE = make_problem("sparse", 7, seed=4, c=-0.5)
SQA_SCHEDULE = dv.SQASchedule.from_vectors([2.0] * 6, list(np.linspace(3.0, 0.1, 6)))


def seeded(annealer, seed=11):
    annealer.set_seed(seed)
    return annealer


def spins(state):
    return list(state.spins)


def model_values(model):
    # A model is its energy function: compare energies and single-flip changes
    # on a few configurations (the coefficients are not readable from Python).
    rng = np.random.default_rng(0)
    configs = [list(rng.choice([-1, 1], model.size())) for _ in range(8)]
    return (model.size(), [model.energy(s) for s in configs], [model.delta_energy(s, 1) for s in configs])


def pt_values(r):
    return (
        [spins(s) for s in r.final_states],
        list(r.final_energies),
        spins(r.best_state),
        r.best_energy,
        list(r.average_energy_trace),
        list(r.swap_acceptance_trace),
    )


def replica_values(r):
    return (spins(r.best_state), r.best_energy, list(r.energy_trace), list(r.magnetization_trace))


def plain_result_values(r):
    return (spins(r.best_state), r.best_energy, list(r.energy_trace))


def asymmetric_dense():
    # A diagonal, and the two triangles one ulp apart (within what the model
    # accepts as rounding).
    J = np.arange(16.0).reshape(4, 4) / 10
    J = J + J.T
    J[3, 0] = np.nextafter(J[3, 0], np.inf)
    return dv.DenseIsing([0.5, -1, 0, 2], J, 1.0)


CASES = {
    "State": (lambda: (s := dv.State(5), setattr(s, "spins", [1, -1, -1, 1, -1]), s)[-1], spins),
    "State-empty": (lambda: dv.State(0), spins),
    "DenseIsing": (lambda: DENSE.model, model_values),
    # The diagonal and the last bit of an asymmetry must come back as given, not symmetrised.
    "DenseIsing-asymmetric": (asymmetric_dense, model_values),
    "SparseEdge": (lambda: dv.SparseEdge(3, 1, -2.5), lambda e: (e.i, e.j, e.value)),
    "SparseIsing": (lambda: SPARSE.model, model_values),
    "SparseIsing-duplicate-edges": (
        lambda: dv.SparseIsing([0, 1, 0], [dv.SparseEdge(0, 1, 1.0), dv.SparseEdge(1, 0, 0.5)], 3, 0.0),
        model_values,
    ),
    "QUBO": (lambda: dv.QUBO(np.array([[1.0, -2.0], [0.5, 3.0]])), lambda q: model_values(q.to_ising())),
    "AnnealSchedule": (lambda: dv.AnnealSchedule.from_betas([0.1, 0.5, 2.0]), lambda s: list(s.betas)),
    "AnnealSchedule-empty": (lambda: dv.AnnealSchedule(), lambda s: list(s.betas)),
    "SQASchedule": (lambda: SQA_SCHEDULE, lambda s: (list(s.betas), list(s.gammas))),
    "AnnealResult": (
        lambda: seeded(dv.Annealer(DENSE.model, dv.AnnealSchedule.linear(0.1, 3, 20))).run(2),
        plain_result_values,
    ),
    "ReplicaResult": (
        lambda: seeded(dv.ReplicaAnnealer(DENSE.model, dv.AnnealSchedule.linear(0.1, 3, 20), 3)).run(1).replicas[1],
        replica_values,
    ),
    "MultiAnnealResult": (
        lambda: seeded(dv.ReplicaAnnealer(SPARSE.model, dv.AnnealSchedule.linear(0.1, 3, 20), 3)).run(1),
        lambda r: (
            [replica_values(x) for x in r.replicas],
            spins(r.global_best_state),
            r.global_best_energy,
            list(r.average_energy_trace),
            list(r.average_magnetization_trace),
        ),
    ),
    "ParallelTemperingResult": (
        lambda: seeded(dv.ParallelTemperingAnnealer(DENSE.model, [0.2, 0.7, 2.0])).run(1, 10, 1),
        pt_values,
    ),
    "SQAResult": (lambda: seeded(dv.SQAAnnealer(DENSE.model, SQA_SCHEDULE, 4)).run(1, 1), plain_result_values),
    "SQAParallelTemperingResult": (
        lambda: seeded(dv.SQAParallelTemperingAnnealer(DENSE.model, [2.0] * 3, [2.0, 1.0, 0.2], 4)).run(1, 1, 5),
        pt_values,
    ),
    "SQACatalystResult": (
        lambda: seeded(dv.SQACatalystAnnealer(DENSE.model, SQA_SCHEDULE, 4)).run(1, 1, 0, 2, 4),
        lambda r: (*plain_result_values(r), list(r.catalyst)),
    ),
    "SQAPTCatalystResult": (
        lambda: seeded(dv.SQAPTCatalystAnnealer(DENSE.model, [2.0] * 4, [2.0, 1.0, 0.5, 0.2], 4)).run(1, 1, 6),
        lambda r: (*pt_values(r), list(r.catalyst)),
    ),
    "CTPIMCResult": (
        lambda: seeded(dv.CTPIMCAnnealer(SPARSE.model, SQA_SCHEDULE)).run(2, reads=2),
        plain_result_values,
    ),
}


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_round_trip(case, protocol):
    make, values = CASES[case]
    original = make()
    copy = pickle.loads(pickle.dumps(original, protocol=protocol))
    assert type(copy) is type(original)
    assert values(copy) == values(original)


def test_every_value_class_pickles():
    # The classes that may cross process boundaries; annealers and observers
    # hold runs and locks and are not values.
    names = {case.split("-")[0] for case in CASES}
    assert names == {
        "State",
        "DenseIsing",
        "SparseEdge",
        "SparseIsing",
        "QUBO",
        "AnnealSchedule",
        "SQASchedule",
        "AnnealResult",
        "ReplicaResult",
        "MultiAnnealResult",
        "ParallelTemperingResult",
        "SQAResult",
        "SQAParallelTemperingResult",
        "SQACatalystResult",
        "SQAPTCatalystResult",
        "CTPIMCResult",
    }


def test_unpickled_model_anneals_like_the_original():
    copy = pickle.loads(pickle.dumps(DENSE.model))
    runs = [
        seeded(dv.ReplicaAnnealer(m, dv.AnnealSchedule.linear(0.1, 3, 30), 4), 5).run(1) for m in (DENSE.model, copy)
    ]
    assert [replica_values(r) for r in runs[0].replicas] == [replica_values(r) for r in runs[1].replicas]


def test_unpickled_subclass_keeps_its_class():
    copy = pickle.loads(pickle.dumps(PickledModel([1.0, 0.0], np.zeros((2, 2)))))
    assert type(copy) is PickledModel and copy.energy([1, 1]) == 1.0


class PickledModel(dv.DenseIsing):
    pass


BAD_STATES = [
    (dv.State, ()),
    (dv.State, (np.array([[1, -1]], dtype=np.int8),)),
    (dv.DenseIsing, (np.zeros(2), np.zeros((3, 3)), 0.0)),
    (dv.DenseIsing, (np.zeros(2), np.zeros((2, 2)), np.nan)),
    (dv.SparseIsing, (np.zeros(2), np.array([0], dtype=np.uint64), np.array([5], dtype=np.uint64), np.ones(1), 2, 0.0)),
    (dv.SparseIsing, (np.zeros(2), np.array([0], dtype=np.uint64), np.array([1], dtype=np.uint64), np.ones(2), 2, 0.0)),
    (dv.QUBO, (np.zeros((0, 0)),)),
    (dv.SQASchedule, ([1.0],)),
    (dv.AnnealResult, (np.ones(2, dtype=np.int8), 0.0, np.zeros((2, 2)))),
    (dv.MultiAnnealResult, ([(1, 2)], (np.ones(1, dtype=np.int8), 0.0, [], []))),
]


@pytest.mark.parametrize("cls, state", BAD_STATES, ids=[f"{c.__name__}-{k}" for k, (c, _) in enumerate(BAD_STATES)])
def test_damaged_states_are_refused(cls, state):
    # A pickled state goes through the constructors' checks: a damaged one
    # raises instead of building a model the annealers would read past.
    blank = cls.__new__(cls)
    with pytest.raises((ValueError, TypeError)):
        blank.__setstate__(state)
