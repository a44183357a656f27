"""Samplers for higher-order binary models and for discrete (one-hot) variables.

`PolyAnnealingSampler` (independent annealing chains) and
`PolyTemperingSampler` (ladders of replica exchange) anneal:

- a `dimod.BinaryPolynomial` of any order, SPIN or BINARY, through dimod's
  polynomial interface (`sample_poly`, `sample_hising`, `sample_hubo`, or
  `sample` of the polynomial): single spin flips whose cost reads only the
  terms that hold the spin, with no auxiliary variables;
- a `dimod.DiscreteQuadraticModel` (`sample_dqm`), one case per variable;
- a `dimod.ConstrainedQuadraticModel` whose constraints are all one-hot groups
  of binary variables (`sample_cqm`): each group is a discrete variable, moves
  carry its hot variable to another of its cases, so every state visited and
  returned satisfies every constraint.

Returned sample sets carry the energies dimod computes for the model.
"""

from __future__ import annotations

import math
import random
from typing import Any

import dimod
import numpy as np

import _dravena

__all__ = ["PolyAnnealingSampler", "PolyTemperingSampler", "poly_model", "discrete_model", "cqm_groups"]

SCHEDULE_TYPES = ("geometric", "linear")


# ---------------------------------------------------------------------------
# Models


def poly_model(polynomial: dimod.BinaryPolynomial):
    """The core `PolyIsing` of a polynomial and its variable labels (the core's order)."""
    labels = list(polynomial.variables)
    index = {v: i for i, v in enumerate(labels)}
    terms = [(tuple(index[v] for v in term), float(bias)) for term, bias in polynomial.items()]
    if polynomial.vartype is dimod.BINARY:
        return _dravena.PolyIsing.from_binary(len(labels), terms), labels
    return _dravena.PolyIsing(len(labels), terms), labels


def _as_polynomial(model) -> dimod.BinaryPolynomial:
    if isinstance(model, dimod.BinaryPolynomial):
        return model
    if isinstance(model, dimod.BinaryQuadraticModel):
        terms: dict[tuple, float] = {(v,): b for v, b in model.linear.items()}
        terms.update({(u, v): b for (u, v), b in model.quadratic.items()})
        terms[()] = model.offset
        poly = dimod.BinaryPolynomial(terms, model.vartype)
        for v in model.variables:  # keep variables without biases
            if (v,) not in poly:
                poly[(v,)] = 0.0
        return poly
    raise TypeError(f"expected a dimod.BinaryPolynomial or BinaryQuadraticModel, got {type(model).__name__}")


def discrete_model(dqm: dimod.DiscreteQuadraticModel):
    """The core `DiscreteModel` of a discrete quadratic model and its variable labels."""
    vectors = dqm.to_numpy_vectors(return_offset=True)
    labels = list(vectors.labels)
    starts = np.asarray(vectors.case_starts, dtype=np.int64)
    total = len(vectors.linear_biases)
    sizes = np.diff(np.append(starts, total)).astype(np.uint32)
    quadratic = vectors.quadratic
    model = _dravena.DiscreteModel(
        sizes.tolist(),
        np.asarray(vectors.linear_biases, dtype=np.float64).tolist(),
        np.asarray(quadratic.row_indices, dtype=np.uint32).tolist(),
        np.asarray(quadratic.col_indices, dtype=np.uint32).tolist(),
        np.asarray(quadratic.biases, dtype=np.float64).tolist(),
        float(vectors.offset),
    )
    return model, labels


def _one_hot_members(label, comparison, cqm) -> list:
    """The variables of a constraint sum(x) == 1 over binary variables, or a ValueError."""
    lhs = comparison.lhs
    refuse = ValueError(
        f"constraint {label!r} is not a one-hot group (sum of binary variables == 1); this sampler takes only "
        "constraints that are one-hot groups: convert the model with dimod.cqm_to_bqm to sample it with penalties"
    )
    if comparison.sense is not dimod.sym.Sense.Eq:
        raise refuse
    if getattr(lhs, "num_interactions", 0) or lhs.offset != 0:
        raise refuse
    biases = {v: b for v, b in lhs.linear.items() if b != 0}
    if not biases:
        raise refuse
    coefficient = next(iter(biases.values()))
    if any(b != coefficient for b in biases.values()) or comparison.rhs != coefficient:
        raise refuse
    if any(cqm.vartype(v) is not dimod.BINARY for v in biases):
        raise refuse
    return list(biases)


def cqm_groups(cqm: dimod.ConstrainedQuadraticModel):
    """The one-hot groups of a constrained model, and its free binary variables.

    Every constraint must be a one-hot group and the groups disjoint; every
    variable binary. Anything else raises ValueError naming dimod.cqm_to_bqm.
    """
    groups: list = []
    owner: dict = {}
    for label, comparison in cqm.constraints.items():
        members = _one_hot_members(label, comparison, cqm)
        for v in members:
            if v in owner:
                raise ValueError(
                    f"variable {v!r} is in two one-hot groups ({owner[v]!r} and {label!r}); this sampler moves within "
                    "disjoint groups only: convert the model with dimod.cqm_to_bqm to sample it with penalties"
                )
            owner[v] = label
        groups.append(members)
    for v in cqm.variables:
        if cqm.vartype(v) is not dimod.BINARY:
            raise ValueError(
                f"variable {v!r} is {cqm.vartype(v).name}; this sampler takes binary variables in one-hot groups: "
                "convert the model with dimod.cqm_to_bqm to sample it with penalties"
            )
    free = [v for v in cqm.variables if v not in owner]
    return groups, free


def _cqm_model(cqm: dimod.ConstrainedQuadraticModel):
    """The core DiscreteModel of a one-hot constrained model, and how to read its cases back.

    A group of k binary variables is a variable of k cases (case c: its c-th
    variable is 1); a free binary variable is a variable of two cases (0: it is
    0, 1: it is 1).
    """
    groups, free = cqm_groups(cqm)
    case_of = {}  # binary variable -> flat case index whose choice sets it to 1
    sizes, members, total = [], [], 0
    for group in groups:
        for c, v in enumerate(group):
            case_of[v] = total + c
        sizes.append(len(group))
        members.append(group)
        total += len(group)
    for v in free:
        case_of[v] = total + 1
        sizes.append(2)
        members.append([None, v])
        total += 2
    objective = cqm.objective
    linear = np.zeros(sum(sizes))
    for v, b in objective.linear.items():
        linear[case_of[v]] += b
    rows, cols, biases = [], [], []
    for (u, v), b in objective.quadratic.items():
        rows.append(case_of[u])
        cols.append(case_of[v])
        biases.append(float(b))
    model = _dravena.DiscreteModel(sizes, linear.tolist(), rows, cols, biases, float(objective.offset))
    return model, members


# ---------------------------------------------------------------------------
# Schedules


def _beta_range_of(largest: float, smallest: float) -> tuple[float, float]:
    """Hot end: the largest change accepted with probability 1/2; cold end: the smallest with 1/100."""
    if largest <= 0.0 or smallest <= 0.0:
        return 0.1, 1.0
    return math.log(2.0) / largest, math.log(100.0) / smallest


def default_poly_beta_range(model) -> tuple[float, float]:
    """(hot, cold) inverse temperatures for a core PolyIsing or DiscreteModel.

    Hot: the largest single-move change is accepted with probability 1/2.
    Cold: twice the median |coefficient| of a polynomial, or the smallest
    nonzero bias of a discrete model, is accepted with probability 1/100.
    """
    if isinstance(model, _dravena.PolyIsing):
        bounds = model.flip_bounds
        largest = float(np.max(bounds)) if len(bounds) else 0.0
        # The cold end from the typical term (the median |c|), not the smallest:
        # Gaussian couplings have terms near zero that would put the cold end
        # in the hundreds, where most of a geometric schedule is frozen.
        coefficients = [abs(c) for _, c in model.terms]
        typical = 2.0 * float(np.median(coefficients)) if coefficients else 0.0
        return _beta_range_of(largest, typical)
    return _beta_range_of(model.largest_change, model.smallest_coefficient)


def _betas(beta_range, count: int, kind: str) -> np.ndarray:
    hot, cold = (float(b) for b in beta_range)
    if not (math.isfinite(hot) and math.isfinite(cold) and hot >= 0 and cold >= 0):
        raise ValueError("beta_range must hold two finite non-negative betas")
    if kind == "linear":
        return np.linspace(hot, cold, count)
    if kind == "geometric":
        if hot == 0 or cold == 0:
            raise ValueError("a geometric beta schedule needs positive betas")
        return np.geomspace(hot, cold, count)
    raise ValueError(f"beta_schedule_type must be one of {SCHEDULE_TYPES}, got {kind!r}")


def _count(value, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    return int(value)


# ---------------------------------------------------------------------------
# Samplers


class _PolyFamily(dimod.PolySampler):
    """What both samplers share: the models, starts, seeds and sample sets."""

    @property
    def properties(self) -> dict[str, Any]:
        return {"beta_schedule_options": SCHEDULE_TYPES}

    @property
    def parameters(self) -> dict[str, list]:
        return {name: [] for name in self._parameter_names}

    # -- entry points ------------------------------------------------------

    def sample(self, model, **kwargs) -> dimod.SampleSet:
        """Sample a BinaryPolynomial, a BinaryQuadraticModel (as a polynomial), a
        DiscreteQuadraticModel or a one-hot ConstrainedQuadraticModel."""
        if isinstance(model, dimod.DiscreteQuadraticModel):
            return self.sample_dqm(model, **kwargs)
        if isinstance(model, dimod.ConstrainedQuadraticModel):
            return self.sample_cqm(model, **kwargs)
        return self.sample_poly(_as_polynomial(model), **kwargs)

    def sample_poly(self, polynomial: dimod.BinaryPolynomial, **kwargs) -> dimod.SampleSet:
        """Sample a polynomial of any order (SPIN or BINARY); see the class documentation."""
        polynomial = _as_polynomial(polynomial)
        model, labels = poly_model(polynomial)
        starts = kwargs.pop("initial_states", None)
        if starts is not None:
            starts = self._label_rows(starts, labels, "initial_states")
            if polynomial.vartype is dimod.BINARY:
                starts = 2 * starts - 1
            starts = starts.astype(np.int8)
        states, info = self._anneal(model, starts, **kwargs)
        if polynomial.vartype is dimod.BINARY:
            states = (states + 1) // 2
        states = states.astype(np.int8)
        if labels:
            energies = polynomial.energies((states, labels))
        else:
            energies = np.full(len(states), float(polynomial.get(frozenset(), 0.0)))
        return dimod.SampleSet.from_samples((states, labels), polynomial.vartype, energy=energies, info=info)

    def sample_dqm(self, dqm: dimod.DiscreteQuadraticModel, **kwargs) -> dimod.SampleSet:
        """Sample a discrete quadratic model: one case per variable in every sample."""
        model, labels = discrete_model(dqm)
        starts = kwargs.pop("initial_states", None)
        if starts is not None:
            starts = self._label_rows(starts, labels, "initial_states").astype(np.int32)
        states, info = self._anneal(model, starts, **kwargs)
        energies = dqm.energies((states, labels)) if labels else np.full(len(states), dqm.offset)
        return dimod.SampleSet.from_samples((states, labels), "DISCRETE", energy=energies, info=info)

    def sample_cqm(self, cqm: dimod.ConstrainedQuadraticModel, **kwargs) -> dimod.SampleSet:
        """Sample a constrained model whose constraints are one-hot groups; every sample is feasible."""
        model, members = _cqm_model(cqm)
        labels = list(cqm.variables)
        column = {v: i for i, v in enumerate(labels)}
        starts = kwargs.pop("initial_states", None)
        if starts is not None:
            binary = self._label_rows(starts, labels, "initial_states")
            starts = np.zeros((len(binary), len(members)), dtype=np.int32)
            for g, group in enumerate(members):
                for row in range(len(binary)):
                    ones = [c for c, v in enumerate(group) if v is not None and binary[row, column[v]] == 1]
                    if group[0] is None:
                        ones = ones or [0]
                    if len(ones) != 1:
                        raise ValueError("initial_states must satisfy every one-hot constraint")
                    starts[row, g] = ones[0]
        cases, info = self._anneal(model, starts, **kwargs)
        samples = np.zeros((len(cases), len(labels)), dtype=np.int8)
        for g, group in enumerate(members):
            for c, v in enumerate(group):
                if v is not None:
                    samples[:, column[v]] = cases[:, g] == c
        return dimod.SampleSet.from_samples_cqm((samples, labels), cqm, info=info)

    # -- shared machinery --------------------------------------------------

    @staticmethod
    def _label_rows(states, labels, name) -> np.ndarray:
        """Rows of values in the order of `labels`, from a SampleSet, samples-like or array."""
        if isinstance(states, dimod.SampleSet):
            array = states.record.sample[:, [states.variables.index(v) for v in labels]]
        elif isinstance(states, tuple) and len(states) == 2 and not np.isscalar(states[1]):
            array, given = np.atleast_2d(np.asarray(states[0])), list(states[1])
            array = array[:, [given.index(v) for v in labels]]
        elif isinstance(states, dict) or (isinstance(states, list) and states and isinstance(states[0], dict)):
            rows = [states] if isinstance(states, dict) else states
            array = np.array([[row[v] for v in labels] for row in rows])
        else:
            array = np.atleast_2d(np.asarray(states))
        if array.ndim != 2 or array.shape[1] != len(labels):
            raise ValueError(f"{name} must give a value for every variable of the model")
        return np.asarray(array)

    @staticmethod
    def _run_controlled(runner, time_limit):
        if time_limit is None:
            return runner()
        if not (isinstance(time_limit, (int, float)) and time_limit > 0):
            raise ValueError(f"time_limit must be a positive number of seconds, got {time_limit!r}")
        with _dravena.RunControl(float(time_limit)):
            return runner()

    @staticmethod
    def _seed(annealer, seed):
        if seed is None:
            seed = random.SystemRandom().getrandbits(64)
        if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or not 0 <= seed < 2**64:
            raise ValueError(f"seed must be an integer in [0, 2**64), got {seed!r}")
        annealer.set_seed(int(seed))
        return int(seed)

    @staticmethod
    def _set_swaps(annealer, swap_fraction):
        if not swap_fraction:
            return
        if not hasattr(annealer, "set_swap_fraction"):
            raise ValueError("swap_fraction applies to discrete models (sample_dqm, sample_cqm) only")
        annealer.set_swap_fraction(float(swap_fraction))

    @staticmethod
    def _pick(result, return_state):
        if return_state == "final":
            return result.final_states, result.final_energies
        if return_state == "best":
            return result.best_states, result.best_energies
        raise ValueError(f"return_state must be 'best' or 'final', got {return_state!r}")

    @staticmethod
    def _check_unknown(kwargs):
        if kwargs:
            raise ValueError(f"unknown parameters: {', '.join(sorted(kwargs))}")


class PolyAnnealingSampler(_PolyFamily):
    """Simulated annealing of polynomial and discrete models: every read is an
    independent chain (`PolyReplicaAnnealer`, `DiscreteReplicaAnnealer`), the
    reads of a call spread over the threads; a seed fixes the result whatever
    the thread count.

    Parameters:

    num_reads (int, default 10)
        Independent chains.
    seed (int, optional)
        Fixes the run bit for bit.
    num_sweeps (int, default 1000)
        Sweeps per read; a sweep proposes one move per variable.
    num_sweeps_per_beta (int, default 1)
        Sweeps at each beta; num_sweeps must be a multiple of it.
    beta_range (pair of float, optional)
        (hot, cold); by default `default_poly_beta_range` of the model.
    beta_schedule_type ("geometric" (default) or "linear")
    initial_states (optional)
        Start states (a SampleSet, samples-like, or an array in the model's
        variable order): one for every read or one per read. Discrete models
        take case indices; one-hot constrained models take binary samples that
        satisfy every constraint. By default a uniform random spin, or case
        per discrete variable.
    return_state ("best" (default) or "final")
    time_limit (float, optional)
        Seconds after which the run ends at its next beta and returns what it has.
    swap_fraction (float in [0, 1], default 0)
        Discrete models: the share of proposals that exchange the cases of two
        variables instead of moving one. Exchanges keep how often each case is
        taken, so a permutation stays one: for assignment problems (a variable
        per row, its case the column) they cross, in one move, the column
        penalty that single moves must climb over.
    """

    cli_name = "poly"

    _parameter_names = (
        "num_reads",
        "seed",
        "num_sweeps",
        "num_sweeps_per_beta",
        "beta_range",
        "beta_schedule_type",
        "initial_states",
        "return_state",
        "time_limit",
        "swap_fraction",
    )

    def _anneal(
        self,
        model,
        starts,
        *,
        num_reads=10,
        seed=None,
        num_sweeps=1000,
        num_sweeps_per_beta=1,
        beta_range=None,
        beta_schedule_type="geometric",
        return_state="best",
        time_limit=None,
        swap_fraction=0.0,
        **kwargs,
    ):
        self._check_unknown(kwargs)
        num_reads = _count(num_reads, "num_reads")
        num_sweeps = _count(num_sweeps, "num_sweeps")
        per_beta = _count(num_sweeps_per_beta, "num_sweeps_per_beta")
        if num_sweeps % per_beta:
            raise ValueError("num_sweeps must be a multiple of num_sweeps_per_beta")
        beta_range = default_poly_beta_range(model) if beta_range is None else tuple(beta_range)
        betas = _betas(beta_range, num_sweeps // per_beta, beta_schedule_type)
        cls = (
            _dravena.PolyReplicaAnnealer if isinstance(model, _dravena.PolyIsing) else _dravena.DiscreteReplicaAnnealer
        )
        annealer = cls(model, betas.tolist(), num_reads)
        seed = self._seed(annealer, seed)
        self._set_swaps(annealer, swap_fraction)
        if starts is not None:
            annealer.set_initial_states(starts)
        result = self._run_controlled(lambda: annealer.run(per_beta), time_limit)
        states, _ = self._pick(result, return_state)
        info = {
            "seed": seed,
            "beta_range": tuple(float(b) for b in beta_range),
            "beta_schedule_type": beta_schedule_type,
            "steps_completed": len(result.average_energy_trace),
        }
        return states, info


class PolyTemperingSampler(_PolyFamily):
    """Replica exchange on polynomial and discrete models: every read is a
    ladder of num_replicas rungs at fixed betas (`PolyParallelTemperingAnnealer`,
    `DiscreteParallelTemperingAnnealer`), the ladders of a call spread over the
    threads.

    Parameters: num_reads (ladders, default 10), seed, num_sweeps (exchange
    steps, default 1000), num_sweeps_per_step (sweeps per rung between
    exchanges, default 1), num_replicas (rungs, default 8), beta_range (the
    ladder's (hot, cold) ends, geometric; default as PolyAnnealingSampler's),
    initial_states, return_state ("best" (default): the lowest state the
    ladder met; "final": its coldest rung's state at the end, a sample at the
    cold beta), time_limit, swap_fraction (as PolyAnnealingSampler's).
    """

    cli_name = "poly-pt"

    _parameter_names = (
        "num_reads",
        "seed",
        "num_sweeps",
        "num_sweeps_per_step",
        "num_replicas",
        "beta_range",
        "initial_states",
        "return_state",
        "time_limit",
        "swap_fraction",
    )

    def _anneal(
        self,
        model,
        starts,
        *,
        num_reads=10,
        seed=None,
        num_sweeps=1000,
        num_sweeps_per_step=1,
        num_replicas=8,
        beta_range=None,
        return_state="best",
        time_limit=None,
        swap_fraction=0.0,
        **kwargs,
    ):
        self._check_unknown(kwargs)
        num_reads = _count(num_reads, "num_reads")
        steps = _count(num_sweeps, "num_sweeps")
        per_step = _count(num_sweeps_per_step, "num_sweeps_per_step")
        rungs = _count(num_replicas, "num_replicas")
        if rungs < 2:
            raise ValueError("num_replicas must be at least 2")
        beta_range = default_poly_beta_range(model) if beta_range is None else tuple(beta_range)
        betas = _betas(beta_range, rungs, "geometric")
        cls = (
            _dravena.PolyParallelTemperingAnnealer
            if isinstance(model, _dravena.PolyIsing)
            else _dravena.DiscreteParallelTemperingAnnealer
        )
        annealer = cls(model, betas.tolist(), num_reads)
        seed = self._seed(annealer, seed)
        self._set_swaps(annealer, swap_fraction)
        if starts is not None:
            annealer.set_initial_states(starts)
        result = self._run_controlled(lambda: annealer.run(per_step, steps), time_limit)
        states, _ = self._pick(result, return_state)
        info = {
            "seed": seed,
            "beta_range": tuple(float(b) for b in beta_range),
            "swap_acceptance": result.swap_acceptance.tolist(),
            "steps_completed": len(result.average_energy_trace),
        }
        return states, info
