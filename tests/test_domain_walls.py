"""Zero-change flips and domain walls.

With spins visited in a fixed order and every flip of zero change taken, a
domain wall on a chain moves one site per sweep, all walls together, so two
walls never meet: rings, cycles and periodic lattices keep their walls however
long the anneal. The annealers' tie_rule "coin" takes such a flip with
probability 1/2; walls then wander and annihilate. The classical samplers use
it for models with a ring; the core annealers keep "always" (their seeded
results) unless asked.
"""

import dimod
import numpy as np
import pytest

import _dravena as dv
import dravena
from conftest import all_states, run_python
from test_boltzmann import assert_matches


def ring(n, j=-1.0):
    return dimod.BinaryQuadraticModel({}, {(i, (i + 1) % n): j for i in range(n)}, 0.0, "SPIN")


def chain(n, j=-1.0):
    return dimod.BinaryQuadraticModel({}, {(i, i + 1): j for i in range(n - 1)}, 0.0, "SPIN")


def torus(side, j=-1.0):
    def at(r, c):
        return (r % side) * side + c % side

    quadratic = {}
    for r in range(side):
        for c in range(side):
            quadratic[(at(r, c), at(r, c + 1))] = j
            quadratic[(at(r, c), at(r + 1, c))] = j
    return dimod.BinaryQuadraticModel({}, quadratic, 0.0, "SPIN")


def signed_ring(n, seed):
    # Random signs with an even number of antiferromagnetic bonds: unfrustrated, ground energy -n.
    signs = np.random.default_rng(seed).choice([-1.0, 1.0], size=n)
    if np.prod(signs) < 0:
        signs[0] = -signs[0]
    return dimod.BinaryQuadraticModel({}, {(i, (i + 1) % n): -s for i, s in enumerate(signs)}, 0.0, "SPIN")


# (name, model, ground energy)
SOLVED = [
    ("ring-10", ring(10), -10.0),
    ("ring-10-weighted", ring(10, -0.7), -7.0),
    ("maxcut-cycle-100", ring(100, 1.0), -100.0),
    ("open-chain-50", chain(50), -49.0),
    ("signed-ring-64", signed_ring(64, 5), -64.0),
    ("torus-8x8", torus(8), -128.0),
]
# Two walls on a ring of L sites meet after some L^2 sweeps of their random
# walks: 20,000 sweeps for the 100-cycle (at 2,000, 45% of the annealing reads
# still held two walls); exchanges with hotter rungs speed that up tenfold.
SAMPLERS = [
    ("sa", dravena.SimulatedAnnealingSampler, {"num_sweeps": 20000}),
    ("pt", dravena.ParallelTemperingSampler, {"num_sweeps": 2000}),
    ("multispin", dravena.MultiSpinAnnealingSampler, {"num_sweeps": 20000}),
]


@pytest.mark.parametrize("name, bqm, ground", SOLVED, ids=[s[0] for s in SOLVED])
@pytest.mark.parametrize("sampler, params", [s[1:] for s in SAMPLERS], ids=[s[0] for s in SAMPLERS])
def test_samplers_remove_every_domain_wall(name, bqm, ground, sampler, params):
    result = sampler().sample(bqm, num_reads=20, seed=11, **params)
    energies = result.record.energy
    assert energies.min() == pytest.approx(ground)
    # Every read, not just the best one: a wall left behind is a read lost.
    assert np.mean(np.isclose(energies, ground)) >= 0.95, sorted(energies)


def two(*parts):
    out = dimod.BinaryQuadraticModel("SPIN")
    for k, part in enumerate(parts):
        out.update(part.relabel_variables({v: (k, v) for v in part.variables}, inplace=False))
    return out


def with_pendant(bqm):
    out = bqm.copy()
    out.add_quadratic(0, "pendant", -1.0)
    return out


def with_zero_bond(bqm):
    out = bqm.copy()
    out.set_quadratic(0, 1, 0.0)
    return out


RINGS = [
    ("ring", ring(10), True),
    ("triangle", ring(3), True),
    ("open chain", chain(10), False),
    ("ring with a pendant spin", with_pendant(ring(10)), False),
    ("ring with a zero bond", with_zero_bond(ring(10)), False),
    ("torus", torus(4), False),
    ("torus beside a ring", two(torus(4), ring(5)), True),
    ("two chains", two(chain(4), chain(6)), False),
]


@pytest.mark.parametrize("bqm, expected", [r[1:] for r in RINGS], ids=[r[0] for r in RINGS])
def test_samplers_take_the_coin_only_for_models_with_a_ring(bqm, expected):
    from dravena._models import IsingProblem
    from dravena.samplers import _has_ring

    assert _has_ring(IsingProblem.from_bqm(bqm)) is expected


@pytest.mark.parametrize(
    "sampler", [dravena.SimulatedAnnealingSampler, dravena.MultiSpinAnnealingSampler], ids=["sa", "multispin"]
)
def test_energy_falls_with_sweeps_on_a_ring(sampler):
    # The reproduction: with walls riding along, the mean stayed near -1.6 at any length.
    bqm = ring(10)
    means = [sampler().sample(bqm, num_reads=64, num_sweeps=s, seed=11).record.energy.mean() for s in (10, 3000)]
    assert means[1] < means[0]
    assert means[1] == pytest.approx(-10.0)


def test_the_rule_is_a_property_that_defaults_to_always():
    model = dv.SparseIsing([0.0] * 4, [dv.SparseEdge(i, (i + 1) % 4, -1.0) for i in range(4)], 4, 0.0)
    schedule = dv.AnnealSchedule.from_betas([1.0])
    for annealer in (
        dv.Annealer(model, schedule),
        dv.ReplicaAnnealer(model, schedule, 3),
        dv.ParallelTemperingAnnealer(model, [0.5, 1.0]),
        dv.MultiSpinAnnealer(model, schedule, 3),
    ):
        assert annealer.tie_rule == "always"
        annealer.tie_rule = "coin"
        assert annealer.tie_rule == "coin"
        with pytest.raises(ValueError, match="'always' or 'coin'"):
            annealer.tie_rule = "half"
        assert annealer.tie_rule == "coin"


def tie_models():
    """Small models whose proposals are often of exactly zero change, in both
    storages: integer rings (integer fields; kept fields on dense rows) and a
    ring of equal pairs of real couplings (kept fields with bounds on sparse
    lists, whose accepted flip is taken back when the coin refuses; summed rows
    on dense ones)."""
    n = 8
    integer = {(i, (i + 1) % n): -1.0 for i in range(n)}
    integer[(0, 4)] = 1.0
    pairs = [0.7, 0.7, np.sqrt(0.3), np.sqrt(0.3), np.pi / 5, np.pi / 5, 0.45, 0.45]
    real = {(i, (i + 1) % n): -pairs[i] for i in range(n)}
    out = []
    for name, quadratic in (("integer", integer), ("real", real)):
        J = np.zeros((n, n))
        for (i, j), v in quadratic.items():
            J[i, j] = J[j, i] = v
        sparse = dv.SparseIsing([0.0] * n, [dv.SparseEdge(i, j, v) for (i, j), v in quadratic.items()], n, 0.0)
        dense = dv.DenseIsing(np.zeros(n), J, 0.0)
        out.append((name, sparse, dense, J))
    return out


TIE_MODELS = tie_models()


@pytest.mark.parametrize("name, sparse, dense, J", TIE_MODELS, ids=[m[0] for m in TIE_MODELS])
@pytest.mark.parametrize("storage", ["sparse", "dense"])
def test_coin_keeps_the_boltzmann_law(name, sparse, dense, J, storage):
    beta, steps, burn_in = 0.8, 300, 100
    model = sparse if storage == "sparse" else dense
    annealer = dv.ReplicaAnnealer(model, dv.AnnealSchedule.from_betas([beta] * steps), 128)
    annealer.tie_rule = "coin"
    annealer.set_seed(21)
    result = annealer.run(1)

    states = all_states(J.shape[0])
    energies = 0.5 * np.einsum("si,ij,sj->s", states, J, states)

    def mean_energy(b):
        w = np.exp(-b * (energies - energies.min()))
        return float(w @ energies / w.sum())

    assert_matches(
        [np.mean(r.energy_trace[burn_in:]) for r in result.replicas],
        mean_energy(beta),
        "energy",
        power_against=mean_energy(0.75 * beta),
    )


SAME_BITS = """
import numpy as np
import _dravena as dv
from test_domain_walls import TIE_MODELS
out = []
for name, sparse, dense, J in TIE_MODELS:
    for model in (sparse, dense):
        for cls, size in ((dv.ReplicaAnnealer, 29), (dv.MultiSpinAnnealer, 70)):
            if cls is dv.MultiSpinAnnealer and name == "real":
                continue
            a = cls(model, dv.AnnealSchedule.linear(0.1, 3.0, 40), size)
            a.tie_rule = "coin"
            a.set_seed(5)
            r = a.run(2)
            if cls is dv.MultiSpinAnnealer:
                out.append((name, np.asarray(r.best_energies).tolist(), np.asarray(r.final_states).tolist()))
            else:
                out.append((name, [(x.best_energy, np.asarray(x.final_state.spins).tolist(), x.energy_trace) for x in r.replicas]))
    p = dv.ParallelTemperingAnnealer(sparse, [0.3, 1.0, 2.0])
    p.tie_rule = "coin"
    p.set_seed(5)
    r = p.run(2, 50)
    out.append((name, r.best_energy, [np.asarray(s.spins).tolist() for s in r.final_states], r.average_energy_trace))
print(repr(out))
"""


def test_coin_runs_repeat_whatever_the_threads():
    # 29 replicas: one thread sweeps lockstep groups of 16 + 8 + 4 and one chain alone, two
    # threads 8 + 4 + 3 and 8 + 4 + 2; every way must take the same coins.
    one = run_python(SAME_BITS, 1)
    assert one == run_python(SAME_BITS, 2)
    assert one == run_python(SAME_BITS, 1)


def test_coin_takes_the_same_flips_on_every_storage():
    # A sparse and a dense copy of one model: other cost sources, the same changes and
    # draws, so the same states (the energies they carry may round differently, as the
    # storages add the same terms in other orders).
    def run(model):
        a = dv.ReplicaAnnealer(model, dv.AnnealSchedule.linear(0.1, 3.0, 40), 29)
        a.tie_rule = "coin"
        a.set_seed(8)
        r = a.run(2)
        return [(list(x.best_state.spins), list(x.final_state.spins)) for x in r.replicas]

    for _, sparse, dense, _ in TIE_MODELS:
        assert run(sparse) == run(dense)


def test_coin_and_always_differ_only_where_ties_arise():
    # Without exact ties (Gaussian couplings) the coin is never drawn: the same bits.
    rng = np.random.default_rng(4)
    n = 12
    upper = np.triu(rng.normal(size=(n, n)), 1)
    model = dv.DenseIsing(rng.normal(size=n), upper + upper.T, 0.0)

    def run(rule):
        a = dv.ReplicaAnnealer(model, dv.AnnealSchedule.linear(0.1, 3.0, 30), 21)
        a.tie_rule = rule
        a.set_seed(3)
        return [(x.best_energy, list(x.final_state.spins)) for x in a.run(1).replicas]

    assert run("coin") == run("always")
