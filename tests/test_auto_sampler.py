"""AutoSampler: which engine it picks for which model, and that a call is
exactly the chosen sampler's call (same samples, same info, plus the choice
and its reason)."""

import itertools

import dimod
import numpy as np
import pytest

import dravena

MULTISPIN, GENERAL = dravena.MultiSpinAnnealingSampler, dravena.SimulatedAnnealingSampler


def ring(n, values, seed=0, vartype=dimod.SPIN, fields=()):
    """A ring with chords, couplings drawn from `values`, fields from `fields`."""
    rng = np.random.default_rng(seed)
    pairs = [(i, (i + 1) % n) for i in range(n)] + [(i, (i + 3) % n) for i in range(0, n, 2)]
    quadratic = {p: float(rng.choice(values)) for p in pairs}
    linear = {i: float(rng.choice(fields)) if fields else 0.0 for i in range(n)}
    return dimod.BinaryQuadraticModel(linear, quadratic, 0.25, vartype)


def gaussian(n, seed=0):
    rng = np.random.default_rng(seed)
    return dimod.BinaryQuadraticModel(
        rng.normal(size=n), {(i, j): rng.normal() for i, j in itertools.combinations(range(n), 2)}, 0.0, "SPIN"
    )


def qubo_of_whole_numbers():
    # x_i x_j with weight 2 is J = 1/2 in spin form, the fields whole and half
    # units: the unit is 1/2.
    return dimod.BinaryQuadraticModel({0: -1.0, 1: 3.0, 2: -2.0}, {(0, 1): 2.0, (1, 2): -2.0}, 0.0, "BINARY")


CHOICES = [
    ("pm-J ring", ring(12, [-1.0, 1.0]), 20, MULTISPIN, "whole multiples of 1"),
    ("scaled units with fields", ring(12, [-0.75, 0.25, 1.5], fields=[0.25, -0.5]), 20, MULTISPIN, "of 0.25"),
    ("QUBO of whole numbers", qubo_of_whole_numbers(), 10, MULTISPIN, "of 0.5"),
    # A block of 256 multi-spin reads costs about 9 chains.
    ("pm-J ring, few reads", ring(12, [-1.0, 1.0]), 9, GENERAL, "9 reads cost less as chains than as a block of 256"),
    ("Gaussian", gaussian(6), 20, GENERAL, "not for the multi-spin annealer"),
    ("multiples past 15", ring(12, [1.0, 16.0]), 20, GENERAL, "not for the multi-spin annealer"),
    ("no variables", dimod.BinaryQuadraticModel("SPIN"), 20, GENERAL, "no variables"),
]


@pytest.mark.parametrize("name, bqm, reads, engine, reason", CHOICES, ids=[c[0] for c in CHOICES])
def test_the_engine_follows_the_model_and_the_reads(name, bqm, reads, engine, reason):
    sampleset = dravena.AutoSampler().sample(bqm, num_reads=reads, num_sweeps=20, seed=1)
    assert sampleset.info["sampler"] == engine.__name__
    assert reason in sampleset.info["sampler_reason"]
    assert len(sampleset) == reads
    dimod.testing.assert_sampleset_energies(sampleset, bqm)
    # The cost a distributed call sizes its chunks by is that of the engine
    # for whole blocks of reads.
    whole_blocks = MULTISPIN if engine is MULTISPIN or "cost less as chains" in reason else GENERAL
    if bqm.num_variables:
        assert dravena.AutoSampler().read_cost(bqm) == whole_blocks().read_cost(bqm)


@pytest.mark.parametrize(
    "bqm, parameters",
    [
        (ring(30, [-1.0, 1.0], seed=2), dict(num_reads=300)),
        (ring(30, [-2.0, 1.0, 3.0], seed=3, vartype=dimod.BINARY), dict(num_reads=20, return_state="final")),
        (gaussian(12, seed=4), dict(num_reads=20, beta_range=(0.1, 3.0), beta_schedule_type="linear")),
        (gaussian(12, seed=5), dict(num_reads=3, return_state="final")),
        (ring(10, [-1.0, 1.0], seed=6), dict(initial_states=np.ones((4, 10), dtype=int), num_reads=6)),
    ],
    ids=["pm-J", "weighted-binary-final", "gaussian", "gaussian-final", "pm-J-starts"],
)
def test_a_call_is_the_chosen_samplers_call(bqm, parameters):
    parameters = dict(parameters, num_sweeps=10, seed=7)
    auto = dravena.AutoSampler().sample(bqm, **parameters)
    engine = getattr(dravena, auto.info["sampler"])
    alone = engine().sample(bqm, **parameters)
    assert np.array_equal(auto.record.sample, alone.record.sample)
    assert np.array_equal(auto.record.energy, alone.record.energy)
    mine = {k: v for k, v in auto.info.items() if k != "timing"}
    theirs = {k: v for k, v in alone.info.items() if k != "timing"}
    assert mine == {"sampler": engine.__name__, "sampler_reason": auto.info["sampler_reason"], **theirs}


def pairs(fields):
    """Ferromagnetic pairs (0, 1), (2, 3), ... with small fields: every state
    whose pairs are aligned is a strict single-flip local minimum."""
    n = len(fields)
    return dimod.BinaryQuadraticModel(dict(enumerate(fields)), {(i, i + 1): -1.0 for i in range(0, n, 2)}, 0.0, "SPIN")


@pytest.mark.parametrize(
    "bqm, engine",
    [(pairs([0.25, -0.5] * 4), MULTISPIN), (pairs([0.1, -0.37] * 4), GENERAL)],
    ids=["whole-units", "any"],
)
def test_initial_states_reach_either_engine(bqm, engine):
    # Frozen: no flip out of a strict local minimum is taken, so every read
    # ends, and is best, where it started.
    rng = np.random.default_rng(1)
    starts = np.repeat(rng.choice([-1, 1], size=(300, 4)), 2, axis=1)
    for return_state in ("best", "final"):
        sampleset = dravena.AutoSampler().sample(
            bqm,
            initial_states=(starts, list(bqm.variables)),
            beta_schedule_type="custom",
            beta_schedule=[1e6] * 3,
            return_state=return_state,
            seed=3,
        )
        assert sampleset.info["sampler"] == engine.__name__
        assert np.array_equal(sampleset.record.sample, starts)


def test_the_choice_is_said_in_the_properties():
    sampler = dravena.AutoSampler()
    assert sampler.properties["engines"] == (MULTISPIN.__name__, GENERAL.__name__)
    assert set(sampler.properties["annealers"]) == {"MultiSpinAnnealer", "ReplicaAnnealer"}
    assert set(sampler.parameters) == set(GENERAL().parameters)
