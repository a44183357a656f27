"""The dimod samplers of the dravena package: dimod's own conformance checks,
the conversion of dimod models, default ranges, reproducibility and the
per-family parameters.

The contract tables run every sampler of the package's list; a family that
takes only some models (`accepts_any_model` false) runs them on models of
whole-number coefficients.
"""

import itertools
import unittest

import dimod
import dimod.testing
import numpy as np
import pytest

import _dravena
import dravena
from conftest import run_python
from dravena import samplers as smp

# Small but sufficient effort per family, so every test stays well under a second.
FAST = {
    dravena.SimulatedAnnealingSampler: dict(num_sweeps=100),
    dravena.ParallelTemperingSampler: dict(num_sweeps=100, num_replicas=4),
    dravena.SimulatedQuantumAnnealingSampler: dict(num_sweeps=50, trotter_slices=4),
    dravena.QuantumParallelTemperingSampler: dict(num_sweeps=50, num_replicas=4, trotter_slices=4),
    dravena.CatalystAnnealingSampler: dict(num_sweeps=20, trotter_slices=4, opt_iterations=2, samples_per_step=4),
    dravena.CatalystParallelTemperingSampler: dict(num_sweeps=50, num_replicas=4, trotter_slices=4),
    dravena.ContinuousTimeAnnealingSampler: dict(num_sweeps=50),
    dravena.ClusterTemperingSampler: dict(num_sweeps=50, num_replicas=4),
    dravena.PopulationAnnealingSampler: dict(population=32, num_sweeps=20, num_sweeps_per_beta=2),
    dravena.MultiSpinAnnealingSampler: dict(num_sweeps=100),
    dravena.AutoSampler: dict(num_sweeps=100),
}

# The samplers that take any model, with independent reads (a population
# annealing call is one population, tested in test_glass.py).
GENERAL_SAMPLERS = tuple(
    c for c in dravena.SAMPLERS if c.accepts_any_model and c is not dravena.PopulationAnnealingSampler
)


def each_sampler(classes=GENERAL_SAMPLERS):
    return pytest.mark.parametrize("cls", [pytest.param(c, id=c.__name__) for c in classes])


every_sampler = each_sampler(dravena.SAMPLERS)


def bqm_for(cls, n, seed, **kwargs):
    """A random model the sampler takes: Gaussian coefficients, or whole
    numbers for a family that takes only those."""
    return random_bqm(n, seed, integer=not cls.accepts_any_model, **kwargs)


def random_bqm(n, seed, vartype=dimod.SPIN, labels=None, density=1.0, integer=False):
    rng = np.random.default_rng(seed)
    labels = list(range(n)) if labels is None else labels

    def draw():
        return float(rng.integers(-3, 4)) if integer else float(rng.normal())

    linear = {v: draw() for v in labels}
    quadratic = {(u, v): draw() for u, v in itertools.combinations(labels, 2) if rng.random() < density}
    return dimod.BinaryQuadraticModel(linear, quadratic, float(rng.normal()), vartype)


def short(cls):
    """Parameters of a run too short to settle, so different seeds show."""
    return dict(FAST[cls], num_sweeps=3)


def exact_ground_energy(bqm):
    return dimod.ExactSolver().sample(bqm).first.energy


# ---------------------------------------------------------------------------
# dimod's conformance checks, once per sampler family


@every_sampler
def test_sampler_api(cls):
    sampler = cls()
    dimod.testing.assert_sampler_api(sampler)
    assert set(FAST[cls]) <= set(sampler.parameters)
    for name in ("num_reads", "seed", "progress"):
        assert name in sampler.parameters
    assert all(hasattr(_dravena, name) for name in cls.annealers())
    assert sampler.properties.get("annealer", cls.annealer) == cls.annealer
    # What the class says it takes is what its signature takes.
    assert cls.takes_initial_states == ("initial_states" in sampler.parameters)
    assert cls.reports_final_states == ("return_state" in sampler.parameters)


def _conformance_case(cls):
    """A unittest case filled by dimod's generated BQM tests (empty, one
    variable, paths; SPIN and BINARY; every BQM class; odd labels)."""

    class Case(unittest.TestCase):
        pass

    Case.__name__ = Case.__qualname__ = f"TestDimodConformance{cls.__name__}"

    class Quick(cls):
        # dimod's generated tests call sample() without parameters; keep
        # them to the small effort of FAST (the defaults are tested apart).
        def sample(self, bqm, **kwargs):
            return super().sample(bqm, **{**FAST[cls], **kwargs})

    Quick.__name__ = cls.__name__
    Case = dimod.testing.load_sampler_bqm_tests(Quick)(Case)
    if not cls.accepts_any_model:
        # Some of dimod's models (paths of real coefficients) are outside
        # such a family: it must pass dimod's checks on the others and refuse
        # those with its own ValueError, whatever kind of model dimod built.
        for name in [n for n in dir(Case) if n.startswith("test_")]:
            setattr(Case, name, _passes_or_refuses(getattr(Case, name)))
    return Case


def _passes_or_refuses(test):
    def passes_or_refuses(self):
        try:
            test(self)
        except ValueError as refusal:
            assert "integer multiples of one unit" in str(refusal)

    return passes_or_refuses


for _cls in dravena.SAMPLERS:
    globals()[f"TestDimodConformance{_cls.__name__}"] = _conformance_case(_cls)
del _cls


@every_sampler
def test_default_parameters(cls):
    bqm = bqm_for(cls, 5, seed=8)
    sampleset = cls().sample(bqm)
    assert len(sampleset) == 1
    dimod.testing.assert_sampleset_energies(sampleset, bqm)


@every_sampler
@pytest.mark.parametrize("vartype", [dimod.SPIN, dimod.BINARY])
def test_energies_labels_and_vartype(cls, vartype):
    labels = ["a", (1, 2), 7, frozenset({3}), ("x",)]
    bqm = bqm_for(cls, 5, seed=4, vartype=vartype, labels=labels)
    sampleset = cls().sample(bqm, num_reads=3, seed=1, **FAST[cls])
    assert list(sampleset.variables) == labels
    assert sampleset.vartype is vartype
    assert len(sampleset) == 3
    dimod.testing.assert_sampleset_energies(sampleset, bqm)
    values = {-1, 1} if vartype is dimod.SPIN else {0, 1}
    assert set(np.unique(sampleset.record.sample)) <= values
    assert set(sampleset.info["timing"]) == {"preprocessing_ns", "sampling_ns", "postprocessing_ns"}
    assert sampleset.info["seed"] == 1


# ---------------------------------------------------------------------------
# Conversion of dimod models


@pytest.mark.parametrize("form", ["dense", "sparse", "auto"])
@pytest.mark.parametrize("vartype", [dimod.SPIN, dimod.BINARY])
def test_converted_model_has_the_energy_of_the_bqm(form, vartype):
    # Couplings come once per pair, here from an upper-triangular matrix: the
    # most common way to write them, which the dense core model would read
    # wrongly if handed over as it stands.
    rng = np.random.default_rng(3)
    n = 6
    upper = np.triu(rng.normal(size=(n, n)), 1)
    upper[1, 4] = 0.0
    bqm = dimod.BinaryQuadraticModel(rng.normal(size=n), upper, 0.75, vartype)
    model, labels = dravena.ising_model(bqm, form)
    assert labels == list(range(n))
    if form != "auto":
        assert isinstance(model, dravena.DenseIsing if form == "dense" else dravena.SparseIsing)
    spins = 1 - 2 * ((np.arange(2**n)[:, None] >> np.arange(n)) & 1)
    assignments = spins if vartype is dimod.SPIN else (spins + 1) // 2
    expected = bqm.energies((assignments, labels))
    got = [model.energy(list(s)) for s in spins]
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12)
    # Single-flip changes agree with the energies as well (the dense model
    # reads whole rows there, so a one-sided matrix would show up).
    for s in spins[:8]:
        for i in range(n):
            t = s.copy()
            t[i] = -t[i]
            assert model.delta_energy(list(s), i) == pytest.approx(model.energy(list(t)) - model.energy(list(s)))


@pytest.mark.parametrize("density, form", [(1.0, "dense"), (0.3, "dense"), (0.2, "sparse"), (0.0, "sparse")])
def test_form_is_chosen_by_density(density, form):
    n = 40
    pairs = list(itertools.combinations(range(n), 2))
    count = int(round(density * len(pairs)))
    bqm = dimod.BinaryQuadraticModel({v: 0.0 for v in range(n)}, {p: 1.0 for p in pairs[:count]}, 0.0, "SPIN")
    model, _ = dravena.ising_model(bqm)
    assert isinstance(model, dravena.DenseIsing if form == "dense" else dravena.SparseIsing)
    info = dravena.SimulatedAnnealingSampler().sample(bqm, num_sweeps=2, seed=0).info
    assert info["model_form"] == form


@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_conversion_builds_the_model_the_public_constructors_build(form):
    # The package builds its models from arrays; the reference is the model
    # built edge by edge (or summed into zeros), whose runs must be repeated
    # bit for bit.
    bqm = random_bqm(30, seed=8, density=0.4)
    problem = dravena._models.IsingProblem.from_bqm(bqm)
    if form == "sparse":
        edges = [
            dravena.SparseEdge(int(i), int(j), float(v))
            for i, j, v in zip(problem.rows, problem.cols, problem.couplings)
        ]
        reference = dravena.SparseIsing(problem.h, edges, problem.n, problem.offset)
    else:
        J = np.zeros((problem.n, problem.n))
        np.add.at(J, (problem.rows, problem.cols), problem.couplings)
        np.add.at(J, (problem.cols, problem.rows), problem.couplings)
        reference = dravena.DenseIsing(problem.h, J, problem.offset)
    model = problem.model(form)
    assert type(model) is type(reference)
    states = np.random.default_rng(0).choice([-1, 1], size=(20, problem.n))
    for s in states:
        assert model.energy(list(s)) == reference.energy(list(s))
        assert [model.delta_energy(list(s), k) for k in range(problem.n)] == [
            reference.delta_energy(list(s), k) for k in range(problem.n)
        ]
    results = []
    for m in (model, reference):
        annealer = dravena.Annealer(m, dravena.AnnealSchedule.linear(0.1, 3.0, 50))
        annealer.set_seed(5)
        r = annealer.run(1)
        results.append((r.best_energy, list(r.best_state.spins), list(r.energy_trace)))
    assert results[0] == results[1]


@pytest.mark.parametrize(
    "i, j, values, n, error, message",
    [
        ([0, 1], [1], [1.0, 2.0], 3, ValueError, "edge arrays must be one-dimensional and of one length."),
        ([0], [1], [1.0, 2.0], 3, ValueError, "edge arrays must be one-dimensional and of one length."),
        ([[0]], [[1]], [1.0], 3, ValueError, "edge arrays must be one-dimensional and of one length."),
        ([-1], [1], [1.0], 3, ValueError, "SparseIsing edge index out of range."),
        ([0], [3], [1.0], 3, ValueError, "SparseIsing edge index out of range."),
        ([2], [2], [1.0], 3, ValueError, "SparseIsing self-edge not allowed."),
        ([0], [1], [1.0], 2, ValueError, "h vector length mismatch."),
        ([0.0], [1.0], [1.0], 3, TypeError, None),
    ],
)
def test_array_built_sparse_model_refusals(i, j, values, n, error, message):
    i = np.array(i)
    j = np.array(j)
    with pytest.raises(error) as caught:
        _dravena.SparseIsing._from_arrays(np.zeros(3), i, j, np.array(values), n)
    if message is not None:
        assert str(caught.value) == message


def test_conversion_refusals():
    with pytest.raises(ValueError, match="no variables"):
        dravena.ising_model(dimod.BinaryQuadraticModel("SPIN"))
    with pytest.raises(ValueError, match="form must be one of"):
        dravena.ising_model(random_bqm(2, 0), "upper")


# ---------------------------------------------------------------------------
# Default ranges


def ring(n, coupling=-1.0, fields=None):
    return dimod.BinaryQuadraticModel(fields or {}, {(i, (i + 1) % n): coupling for i in range(n)}, 0.0, "SPIN")


@pytest.mark.parametrize(
    "bqm, typical, small",
    [
        # Free spins: a flip of spin i always changes the energy by 2 |h_i|,
        # at random spins and at the ground state alike.
        (dimod.BinaryQuadraticModel({"a": 1.0, "b": 2.0, "c": 4.0}, {}, 0.0, "SPIN"), 4.0, 2.0),
        # A ferromagnetic ring: a flip costs 0 or 4 at random spins and 4 at
        # any quenched state (a spin beside a domain wall costs 0).
        (ring(6), 4.0, 4.0),
        # Antiferromagnetic: the same changes.
        (ring(6, coupling=3.0), 12.0, 12.0),
    ],
    ids=["free spins", "ferromagnetic ring", "antiferromagnetic ring"],
)
def test_default_ranges_follow_the_flip_changes(bqm, typical, small):
    assert dravena.flip_scales(bqm) == dravena.flip_scales(bqm.change_vartype("BINARY", inplace=False))
    scales = dravena.flip_scales(bqm)
    assert (scales.typical, scales.small) == pytest.approx((typical, small))
    hot, cold = dravena.default_beta_range(bqm)
    # The typical move at random spins is accepted half the time; the small
    # move at quenched spins once in 10000.
    assert np.exp(-hot * typical) == pytest.approx(0.5)
    assert np.exp(-cold * small) == pytest.approx(1e-4)
    assert dravena.default_gamma_range(bqm)[1] == pytest.approx(small / 200)
    # A BINARY model is ranged by its spin form.
    assert dravena.default_beta_range(bqm.change_vartype("BINARY", inplace=False)) == pytest.approx((hot, cold))


def test_default_range_ignores_a_lone_tiny_coefficient():
    # One field of 1e-9 on a ring of unit couplings once set the cold end
    # to about 1e9; the moves an anneal makes cost 4.
    bqm = ring(64, fields={0: 1e-9})
    hot, cold = dravena.default_beta_range(bqm)
    assert hot == pytest.approx(np.log(2) / 4, rel=1e-6)
    assert cold < 10.0


def test_default_ladder_grows_with_the_model():
    small, large = ring(16), ring(400)
    assert dravena.default_num_replicas(small, dravena.default_beta_range(small)) == 8
    # sqrt(400) * log(ln(1e4) / ln(2)) / 3 = 17.2 -> 18 rungs.
    sampleset = dravena.ParallelTemperingSampler().sample(large, num_sweeps=2, seed=1)
    assert len(sampleset.info["betas"]) == 18
    assert sampleset.info["betas"][0] == pytest.approx(np.log(2) / 4)
    # A given ladder size is kept.
    assert (
        len(dravena.ParallelTemperingSampler().sample(large, num_sweeps=2, num_replicas=3, seed=1).info["betas"]) == 3
    )


def test_default_ranges_of_a_model_without_coefficients():
    bqm = dimod.BinaryQuadraticModel({"a": 0.0, "b": 0.0}, {("a", "b"): 0.0}, 1.0, "SPIN")
    assert dravena.default_beta_range(bqm) == (0.1, 1.0)
    assert dravena.default_gamma_range(bqm) == (1.0, 0.01)
    sampleset = dravena.SimulatedAnnealingSampler().sample(bqm, num_reads=2, num_sweeps=5, seed=1)
    assert list(sampleset.record.energy) == [1.0, 1.0]


def test_default_quantum_schedule_follows_the_documented_rule():
    # Two spins coupled by 3 with fields 4 and 0: root-mean-square fields 5 and 3.
    bqm = dimod.BinaryQuadraticModel({"a": 4.0, "b": 0.0}, {("a", "b"): 3.0}, 0.0, "SPIN")
    beta, gammas = dravena.default_quantum_schedule(bqm)
    assert gammas == pytest.approx((5.0, 0.03))
    assert beta == pytest.approx(min(dravena.default_beta_range(bqm)[1], 16.0 / 5.0))
    # A given range replaces the fields and still bounds beta.
    assert dravena.default_quantum_schedule(bqm, (100.0, 1.0)) == (pytest.approx(0.16), (100.0, 1.0))
    # A dense model of +-1 couplings: the field a spin feels is about sqrt(n), not n.
    ran = dimod.generators.ran_r(1, 101, seed=1)
    assert dravena.default_quantum_schedule(ran)[1][0] == pytest.approx(10.0)


@pytest.mark.parametrize("start, end, count", [(0.1, 3.0, 4), (2.0, 0.5, 7), (0.023, 2.3, 3000), (1.0, 1.0, 5)])
def test_geometric_schedules_hit_their_ends_and_ratio(start, end, count):
    points = dravena._models.interpolate(start, end, count, "geometric", "beta")
    assert (points[0], points[-1], len(points)) == (start, end, count)
    exact = start * (end / start) ** (np.arange(count) / (count - 1))
    np.testing.assert_allclose(points, exact, rtol=1e-12, atol=0)


def test_defaults_scale_with_the_problem():
    bqm = random_bqm(6, seed=2)
    scaled = bqm.copy()
    scaled.scale(10.0)
    assert dravena.default_beta_range(scaled) == pytest.approx(np.array(dravena.default_beta_range(bqm)) / 10)
    assert dravena.default_gamma_range(scaled) == pytest.approx(np.array(dravena.default_gamma_range(bqm)) * 10)


# ---------------------------------------------------------------------------
# Quality and the read contract


@every_sampler
@pytest.mark.parametrize("vartype", [dimod.SPIN, dimod.BINARY])
def test_reaches_the_ground_state_of_a_small_problem(cls, vartype):
    bqm = bqm_for(cls, 8, seed=11, vartype=vartype)
    sampleset = cls().sample(bqm, num_reads=8, seed=5, **FAST[cls])
    assert sampleset.first.energy == pytest.approx(exact_ground_energy(bqm), abs=1e-9)


@pytest.mark.parametrize("return_state", ["best", "final"])
def test_simulated_annealing_sample_is_each_replicas_best_or_final(return_state):
    bqm = random_bqm(10, seed=9, labels=list("abcdefghij"))
    sampleset = dravena.SimulatedAnnealingSampler().sample(
        bqm,
        num_reads=5,
        seed=21,
        num_sweeps=30,
        beta_schedule_type="linear",
        beta_range=(0.05, 0.3),
        return_state=return_state,
    )
    model, labels = dravena.ising_model(bqm)
    annealer = dravena.ReplicaAnnealer(model, dravena.AnnealSchedule.from_betas(np.linspace(0.05, 0.3, 30)), 5)
    annealer.set_seed(smp.read_seeds(21, 1)[0])
    result = annealer.run(1)
    kept = [
        (r.best_state, r.best_energy) if return_state == "best" else (r.final_state, r.final_energy)
        for r in result.replicas
    ]
    assert sampleset.record.sample.tolist() == [state.spins for state, _ in kept]
    # Samples stay in read order: the energies are each replica's best (or final).
    np.testing.assert_allclose(sampleset.record.energy, [energy for _, energy in kept], atol=1e-9)
    if return_state == "final":
        # A warm anneal ends above its best in some replica.
        assert any(r.final_energy > r.best_energy for r in result.replicas)


@pytest.mark.parametrize("return_state", ["best", "final"])
def test_parallel_tempering_sample_is_the_runs_best_or_coldest_final(return_state):
    bqm = random_bqm(10, seed=9)
    sampleset = dravena.ParallelTemperingSampler().sample(
        bqm,
        num_reads=3,
        seed=8,
        num_sweeps=40,
        num_replicas=3,
        beta_range=(0.2, 2.0),
        sweeps_per_swap=2,
        return_state=return_state,
    )
    model, _ = dravena.ising_model(bqm)
    betas = list(np.geomspace(0.2, 2.0, 3))
    assert sampleset.info["betas"] == pytest.approx(betas)
    for read, seed in enumerate(smp.read_seeds(8, 3)):
        annealer = dravena.ParallelTemperingAnnealer(model, sampleset.info["betas"])
        annealer.set_seed(seed)
        result = annealer.run(2, 20, 1)
        kept = result.best_state if return_state == "best" else result.final_states[-1]
        assert sampleset.record.sample[read].tolist() == kept.spins
        assert sampleset.info["swap_acceptance"][read] == pytest.approx(np.mean(result.swap_acceptance_trace))


# ---------------------------------------------------------------------------
# Reproducibility


@every_sampler
def test_same_seed_same_samples(cls):
    # Large and frustrated enough that short runs from different seeds do not
    # all settle in the same configuration.
    bqm = bqm_for(cls, 48, seed=6, density=0.3)
    first = cls().sample(bqm, num_reads=4, seed=99, **short(cls))
    again = cls().sample(bqm, num_reads=4, seed=99, **short(cls))
    other = cls().sample(bqm, num_reads=4, seed=100, **short(cls))
    assert np.array_equal(first.record.sample, again.record.sample)
    assert not np.array_equal(first.record.sample, other.record.sample)
    # An unseeded call draws a seed and reports it, so it can be repeated.
    unseeded = cls().sample(bqm, num_reads=4, **short(cls))
    repeat = cls().sample(bqm, num_reads=4, seed=unseeded.info["seed"], **short(cls))
    assert np.array_equal(unseeded.record.sample, repeat.record.sample)


def sampler_fingerprint(name, integer):
    cls = getattr(dravena, name)
    bqm = random_bqm(16, seed=12, integer=integer)
    # Reads of several blocks of the reads annealed together, the last one
    # partly filled.
    num_reads = 5 if cls.block_reads == 1 else 2 * cls.block_reads + 3
    sampleset = cls().sample(bqm, num_reads=num_reads, seed=4242, **short(cls))
    return sampleset.record.sample.tolist()


@every_sampler
def test_samples_do_not_depend_on_thread_count(cls):
    # The automatic sampler on both of its engines.
    if not cls.accepts_any_model:
        variants = [True]
    else:
        variants = [False, True] if cls is dravena.AutoSampler else [False]
    for integer in variants:
        code = (
            f"from test_samplers import sampler_fingerprint\nprint(sampler_fingerprint({cls.__name__!r}, {integer}))\n"
        )
        assert run_python(code, 1) == run_python(code, 2)


def test_progress_reports_without_changing_samples(capsys):
    bqm = random_bqm(6, seed=1)
    sampler = dravena.SimulatedAnnealingSampler()
    reads = smp.READS_PER_CALL * 2 + 3
    quiet = sampler.sample(bqm, num_reads=reads, seed=3, num_sweeps=5)
    calls = []
    followed = sampler.sample(bqm, num_reads=reads, seed=3, num_sweeps=5, progress=lambda d, t: calls.append((d, t)))
    assert np.array_equal(quiet.record.sample, followed.record.sample)
    assert len(followed) == reads
    assert calls == [(smp.READS_PER_CALL, reads), (2 * smp.READS_PER_CALL, reads), (reads, reads)]

    capsys.readouterr()
    drawn = dravena.ParallelTemperingSampler().sample(bqm, num_reads=3, seed=3, num_sweeps=5, progress=True)
    err = capsys.readouterr().err
    assert "3/3 reads" in err and err.endswith("\n")
    assert len(drawn) == 3
    with pytest.raises(ValueError, match="progress"):
        sampler.sample(bqm, progress="yes")


# ---------------------------------------------------------------------------
# Parameters


def test_unknown_parameters_warn_and_are_ignored():
    bqm = random_bqm(3, seed=0)
    with pytest.warns(dimod.exceptions.SamplerUnknownArgWarning):
        sampleset = dravena.SimulatedAnnealingSampler().sample(bqm, num_sweeps=5, trotter_slices=3, seed=1)
    assert len(sampleset) == 1
    # A parameter an annealer cannot honour is not claimed.
    assert "return_state" not in dravena.ContinuousTimeAnnealingSampler().parameters


@pytest.mark.parametrize(
    "cls, peer, ours",
    [
        (dravena.SimulatedQuantumAnnealingSampler, "trotter", "trotter_slices"),
        (dravena.SimulatedQuantumAnnealingSampler, "gamma", "gamma_range"),
        (dravena.ContinuousTimeAnnealingSampler, "initial_state", "initial_states"),
        (dravena.SimulatedAnnealingSampler, "beta_min", "beta_range"),
    ],
)
def test_peer_parameter_names_are_pointed_to_ours(cls, peer, ours):
    with pytest.warns(dimod.exceptions.SamplerUnknownArgWarning, match=f"{peer!r}.*{ours}"):
        cls().sample(random_bqm(3, seed=0), **dict(FAST[cls], **{peer: 4}))


@every_sampler
def test_sample_signature_lists_every_parameter(cls):
    import inspect

    signature = inspect.signature(cls.sample)
    keywords = [p.name for p in signature.parameters.values() if p.kind is p.KEYWORD_ONLY]
    assert keywords == list(cls().parameters)
    assert set(FAST[cls]) <= set(keywords)
    for common in ("num_reads", "seed", "time_limit", "interrupt_function", "progress"):
        assert common in keywords


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(num_reads=0), "num_reads"),
        (dict(num_reads=2.0), "num_reads"),
        (dict(num_sweeps=0), "num_sweeps"),
        (dict(seed=-1), "seed"),
        (dict(seed=1.5), "seed"),
        (dict(num_sweeps=10, num_sweeps_per_beta=3), "multiple"),
        (dict(beta_schedule_type="cubic"), "schedule type"),
        (dict(beta_schedule_type="geometric", beta_range=(0.0, 1.0)), "positive end points"),
        (dict(beta_range=(1.0,)), "beta_range"),
        (dict(beta_range=(-1.0, 1.0)), "beta_range"),
        (dict(beta_range=(0.1, float("inf"))), "beta_range"),
        (dict(beta_schedule_type="custom"), "beta_schedule"),
        (dict(beta_schedule=[0.1, 1.0]), "custom"),
        (dict(beta_schedule_type="custom", beta_schedule=[]), "beta_schedule"),
    ],
)
def test_simulated_annealing_parameter_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        dravena.SimulatedAnnealingSampler().sample(random_bqm(3, seed=0), **kwargs)


def test_schedules_of_simulated_annealing():
    bqm = random_bqm(5, seed=0)
    sampler = dravena.SimulatedAnnealingSampler()
    # A linear schedule from 0 is allowed; the ends are reported.
    info = sampler.sample(bqm, num_sweeps=6, beta_schedule_type="linear", beta_range=(0.0, 1.0), seed=1).info
    assert info["beta_range"] == (0.0, 1.0) and info["beta_schedule_type"] == "linear"
    # A custom schedule with several sweeps per beta gives the same run as the
    # explicit geometric one it spells out.
    betas = list(dravena._models.interpolate(0.1, 3.0, 4, "geometric", "beta"))
    custom = sampler.sample(
        bqm, beta_schedule_type="custom", beta_schedule=betas, num_sweeps_per_beta=3, num_reads=4, seed=2
    )
    geometric = sampler.sample(bqm, beta_range=(0.1, 3.0), num_sweeps=12, num_sweeps_per_beta=3, num_reads=4, seed=2)
    assert np.array_equal(custom.record.sample, geometric.record.sample)
    assert sampler.properties["beta_schedule_options"] == ("linear", "geometric", "custom")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(num_replicas=1), "num_replicas"),
        (dict(num_sweeps=10, sweeps_per_swap=4), "multiple"),
        (dict(beta_schedule_type="custom"), "schedule type"),
    ],
)
def test_parallel_tempering_parameter_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        dravena.ParallelTemperingSampler().sample(random_bqm(3, seed=0), **kwargs)


def test_parallel_tempering_ladder():
    bqm = random_bqm(4, seed=0)
    info = (
        dravena.ParallelTemperingSampler()
        .sample(
            bqm, num_replicas=5, beta_range=(0.5, 2.0), beta_schedule_type="linear", num_sweeps=4, num_reads=2, seed=0
        )
        .info
    )
    assert info["betas"] == pytest.approx([0.5, 0.875, 1.25, 1.625, 2.0])
    assert len(info["swap_acceptance"]) == 2
    assert all(0.0 <= a <= 1.0 for a in info["swap_acceptance"])


def test_a_family_whose_annealer_is_missing_fails_when_defined():
    with pytest.raises(RuntimeError, match="Future runs NoSuchAnnealer, which this build of _dravena lacks"):

        class Future(dravena.SimulatedAnnealingSampler):
            annealer = "NoSuchAnnealer"

    assert dravena.available_samplers() == dravena.SAMPLERS


# ---------------------------------------------------------------------------
# Path-integral families: their own parameters


QUANTUM = [
    dravena.SimulatedQuantumAnnealingSampler,
    dravena.QuantumParallelTemperingSampler,
    dravena.CatalystAnnealingSampler,
    dravena.CatalystParallelTemperingSampler,
    dravena.ContinuousTimeAnnealingSampler,
]


@each_sampler(QUANTUM)
def test_quantum_schedule_reported(cls):
    bqm = random_bqm(4, seed=1)
    info = cls().sample(bqm, num_reads=2, seed=1, **FAST[cls]).info
    beta, gammas = dravena.default_quantum_schedule(bqm)
    assert info["beta"] == pytest.approx(beta) and info["gamma_range"] == pytest.approx(gammas)
    explicit = cls().sample(bqm, num_reads=1, seed=1, beta=2.0, gamma_range=(3.0, 0.5), **FAST[cls]).info
    assert explicit["beta"] == 2.0 and explicit["gamma_range"] == (3.0, 0.5)


@each_sampler(QUANTUM)
@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(beta=0.0), "beta"),
        (dict(gamma_range=(1.0, -1.0)), "gamma_range"),
        (dict(gamma_schedule_type="cubic"), "schedule type"),
    ],
)
def test_quantum_parameter_errors(cls, kwargs, message):
    with pytest.raises(ValueError, match=message):
        cls().sample(random_bqm(3, seed=0), **dict(FAST[cls], **kwargs))


@each_sampler(
    [
        dravena.SimulatedQuantumAnnealingSampler,
        dravena.QuantumParallelTemperingSampler,
        dravena.CatalystAnnealingSampler,
        dravena.CatalystParallelTemperingSampler,
    ]
)
def test_quantum_sweeps_must_do_something(cls):
    first = "sweeps_per_beta" if "sweeps_per_beta" in cls().parameters else "sweeps_per_step"
    with pytest.raises(ValueError, match="at least one of"):
        cls().sample(random_bqm(3, seed=0), **dict(FAST[cls], **{first: 0, "worldline_sweeps": 0}))


@pytest.mark.parametrize(
    "kwargs, engine, annealer",
    [
        ({}, "lanes", "SQALanesAnnealer"),
        (dict(engine="exact"), "exact", "SQAAnnealer"),
        (dict(cluster_sweeps=1), "exact", "SQAAnnealer"),
        (dict(engine="lanes", worldline_sweeps=0), "lanes", "SQALanesAnnealer"),
    ],
)
def test_quantum_annealing_engines(kwargs, engine, annealer):
    # Each engine's reads are its annealer's seeded runs, read by read.
    bqm = random_bqm(6, seed=4)
    sampler = dravena.SimulatedQuantumAnnealingSampler()
    args = dict(FAST[type(sampler)], **kwargs)
    ss = sampler.sample(bqm, num_reads=3, seed=21, **args)
    assert ss.info["engine"] == engine
    again = sampler.sample(bqm, num_reads=3, seed=21, **args)
    assert np.array_equal(ss.record.sample, again.record.sample)
    problem = smp.IsingProblem.from_bqm(bqm)
    config = sampler._configure(problem, **{k: v for k, v in args.items() if k != "num_sweeps"}, num_sweeps=50)
    seeds = smp.read_seeds(21, 3)
    for read, seed in enumerate(seeds):
        a = getattr(_dravena, annealer)(sampler._model(problem, config), config["schedule"], args["trotter_slices"], 1)
        a.set_seed(seed)
        spins = sampler._run_state(sampler._run(a, config), "best")
        assert np.array_equal(
            problem.to_vartype(np.asarray([spins], dtype=np.int8), bqm.vartype)[0], ss.record.sample[read]
        )


@pytest.mark.parametrize(
    "kwargs, message",
    [(dict(engine="fast"), "engine must be"), (dict(engine="lanes", cluster_sweeps=1), "engine='exact'")],
)
def test_quantum_annealing_engine_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        dravena.SimulatedQuantumAnnealingSampler().sample(random_bqm(3, seed=0), **kwargs)


@each_sampler([dravena.QuantumParallelTemperingSampler, dravena.CatalystParallelTemperingSampler])
def test_quantum_ladder_reports(cls):
    info = cls().sample(random_bqm(4, seed=2), num_reads=3, seed=2, **FAST[cls]).info
    assert len(info["gammas"]) == FAST[cls]["num_replicas"]
    assert info["gammas"][0] > info["gammas"][-1]
    assert len(info["swap_acceptance"]) == 3


@each_sampler([dravena.CatalystAnnealingSampler, dravena.CatalystParallelTemperingSampler])
def test_learned_catalyst_reported_per_read(cls):
    sampler = cls()
    assert set(sampler.properties["catalyst_types"]) == set(_dravena.CATALYST_TYPES)
    info = sampler.sample(random_bqm(4, seed=2), num_reads=2, seed=2, **FAST[cls]).info
    length = FAST[cls].get("num_replicas", FAST[cls]["num_sweeps"])
    assert [len(c) for c in info["catalyst"]] == [length, length]
    assert all(c[0] == 0.0 and c[-1] == 0.0 for c in info["catalyst"])
    with pytest.raises(ValueError, match="Unknown catalyst type"):
        sampler.sample(random_bqm(3, seed=0), catalyst_type="cubic", **FAST[cls])


@pytest.mark.parametrize("vartype", [dimod.SPIN, dimod.BINARY])
def test_continuous_time_initial_states(vartype):
    sampler = dravena.ContinuousTimeAnnealingSampler()
    assert {"initial_states", "initial_states_generator"} <= set(sampler.parameters)
    # A ferromagnetic chain in a strong field; with an essentially classical
    # schedule and a single point the measured state is the ground state
    # whatever the start, but the starts must be accepted in the model's
    # variable type and any label order.
    labels = ["p", "q", "r"]
    bqm = dimod.BinaryQuadraticModel({v: -1.0 for v in labels}, {("p", "q"): -1.0, ("q", "r"): -1.0}, 0.0, "SPIN")
    bqm.change_vartype(vartype)
    low = -1 if vartype is dimod.SPIN else 0
    starts = ([[low, 1, low], [1, 1, 1]], ["r", "q", "p"])
    sampleset = sampler.sample(bqm, initial_states=starts, seed=3, num_sweeps=20, gamma_range=(0.5, 0.01))
    assert len(sampleset) == 2
    dimod.testing.assert_sampleset_energies(sampleset, bqm)
    filled = sampler.sample(bqm, initial_states=starts, num_reads=5, seed=3, num_sweeps=5)
    assert len(filled) == 5
    with pytest.raises(ValueError):
        sampler.sample(bqm, initial_states=starts, num_reads=5, initial_states_generator="none", num_sweeps=5)
    with pytest.raises(ValueError):
        sampler.sample(bqm, initial_states=([[1, 1]], ["p", "q"]), num_sweeps=5)
