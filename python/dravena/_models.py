"""From a dimod binary quadratic model to a dravena Ising model, and back."""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Mapping, Set
from dataclasses import dataclass, replace

import dimod
import numpy as np

import _dravena

# Fraction of all variable pairs above which a problem is held as a dense
# matrix. A dense sweep reads a whole contiguous row per proposal; a sparse one
# reads only the neighbours, so the sparse form pays off once most pairs are
# uncoupled.
DENSE_DENSITY = 0.25

FORMS = ("auto", "dense", "sparse")


@dataclass
class IsingProblem:
    """A binary quadratic model in spin form, indexed 0..n-1.

    `h` and the coupling lists (`rows`, `cols`, `couplings`) hold each
    interaction once, for the pair (rows[k], cols[k]); `labels[i]` is the
    variable of index i.
    """

    labels: list
    h: np.ndarray
    rows: np.ndarray
    cols: np.ndarray
    couplings: np.ndarray
    offset: float

    @classmethod
    def from_bqm(cls, bqm: dimod.BinaryQuadraticModel) -> IsingProblem:
        if not isinstance(bqm, dimod.BinaryQuadraticModel):
            raise TypeError(not_a_bqm_message(bqm))
        labels = list(bqm.variables)
        spin = bqm if bqm.vartype is dimod.SPIN else bqm.change_vartype(dimod.SPIN, inplace=False)
        h, (rows, cols, couplings), offset = spin.to_numpy_vectors(variable_order=labels)
        return cls(
            labels=labels,
            h=np.asarray(h, dtype=np.float64),
            rows=np.asarray(rows, dtype=np.int64),
            cols=np.asarray(cols, dtype=np.int64),
            couplings=np.asarray(couplings, dtype=np.float64),
            offset=float(offset),
        )

    @property
    def n(self) -> int:
        return len(self.labels)

    def scaled(self, factor: float) -> IsingProblem:
        """The same problem with every coefficient (and the offset) times `factor`."""
        return replace(self, h=self.h * factor, couplings=self.couplings * factor, offset=self.offset * factor)

    def check_coefficients(self) -> None:
        """Refuses coefficients that the samplers' arithmetic cannot carry:
        non-finite ones, and ranges whose schedules (inverse temperatures of
        the order of 1 / smallest, energy changes of the order of the largest
        local field) would overflow or lose every digit."""
        for name, values in (("linear", self.h), ("quadratic", self.couplings)):
            bad = np.flatnonzero(~np.isfinite(values))
            if bad.size:
                k = int(bad[0])
                where = (
                    f"of variable {self.labels[k]!r}"
                    if name == "linear"
                    else f"of ({self.labels[self.rows[k]]!r}, {self.labels[self.cols[k]]!r})"
                )
                raise ValueError(f"bqm has a non-finite {name} coefficient {where}: {values[k]}")
        if not math.isfinite(self.offset):
            raise ValueError(f"bqm has a non-finite offset: {self.offset}")
        smallest = self.smallest_coefficient()
        if smallest == 0.0:
            return
        largest = float(self.flip_bounds().max()) / 2.0
        if smallest < SMALLEST_COEFFICIENT or not largest <= LARGEST_FIELD:
            raise ValueError(
                f"bqm coefficients must lie within [{SMALLEST_COEFFICIENT:g}, {LARGEST_FIELD:g}] in magnitude "
                f"(smallest nonzero |coefficient| {smallest:g}, largest local field {largest:g}); rescale the model"
            )
        if largest / smallest > LARGEST_SPREAD:
            raise ValueError(
                f"bqm coefficients span more than {LARGEST_SPREAD:g} (smallest nonzero |coefficient| {smallest:g}, "
                f"largest local field {largest:g}): the schedule's temperatures cannot cover both"
            )

    @property
    def density(self) -> float:
        pairs = self.n * (self.n - 1) / 2
        return len(self.couplings) / pairs if pairs else 0.0

    def flip_bounds(self) -> np.ndarray:
        """For each spin, the largest energy change one flip of it can cause:
        2 (|h_i| + sum_j |J_ij|)."""
        bound = np.abs(self.h)
        with np.errstate(over="ignore"):  # an overflow shows as inf, which callers refuse
            np.add.at(bound, self.rows, np.abs(self.couplings))
            np.add.at(bound, self.cols, np.abs(self.couplings))
            return 2.0 * bound

    def typical_field_bound(self) -> float:
        """The largest root-mean-square local field, max_i sqrt(h_i^2 + sum_j J_ij^2):
        what a spin feels when its neighbours' signs are random, far below the
        worst case of frustrated and dense models."""
        squares = self.h**2
        with np.errstate(over="ignore"):
            np.add.at(squares, self.rows, self.couplings**2)
            np.add.at(squares, self.cols, self.couplings**2)
        return float(np.sqrt(squares).max()) if self.n else 0.0

    def smallest_coefficient(self) -> float:
        """Smallest nonzero |h_i| or |J_ij|, or 0 when every coefficient is zero."""
        values = np.abs(np.concatenate([self.h, self.couplings]))
        values = values[values > 0]
        return float(values.min()) if values.size else 0.0

    def energies_exact(self) -> bool:
        """Whether every energy of the model is an exact float in either
        vartype, whatever the order of its sum: every coefficient (and the
        offset) a multiple of 1/4 and their magnitudes summing to at most
        2^44 quarters. dimod's change of vartype then multiplies by at most 4
        and adds terms into sums below 2^50 quarters, exactly, so the energy
        an engine computed for a state is the very float dimod computes."""
        values = (self.h, self.couplings, np.array([self.offset]))
        total = 0.0
        for v in values:
            quarters = 4.0 * v
            if not np.array_equal(quarters, np.floor(quarters)):
                return False
            total += float(np.abs(quarters).sum())
        return total <= 2.0**44 * 4.0

    def model(self, form: str = "auto"):
        """The problem as a `DenseIsing` or `SparseIsing` (couplings given once
        per pair in the dimod model become the symmetric matrix, or one edge,
        that the core models expect)."""
        if form not in FORMS:
            raise ValueError(f"form must be one of {FORMS}, got {form!r}")
        if form == "auto":
            form = "dense" if self.density >= DENSE_DENSITY else "sparse"
        if form == "dense":
            # Each pair is listed once, so plain assignment places every
            # coupling; adding 0.0 stores -0.0 as 0.0, as summing into zeros does.
            J = np.zeros((self.n, self.n))
            values = self.couplings + 0.0
            J[self.rows, self.cols] = values
            J[self.cols, self.rows] = values
            return _dravena.DenseIsing(self.h, J, self.offset)
        return _dravena.SparseIsing._from_arrays(self.h, self.rows, self.cols, self.couplings, self.n, self.offset)

    def to_vartype(self, spins: np.ndarray, vartype: dimod.Vartype) -> np.ndarray:
        """Samples of +-1 spins in the variable type of the original model."""
        spins = np.asarray(spins, dtype=np.int8)
        return spins if vartype is dimod.SPIN else ((spins + 1) // 2).astype(np.int8)


def ising_model(bqm: dimod.BinaryQuadraticModel, form: str = "auto"):
    """Convert a dimod model (SPIN or BINARY, any hashable labels) into a core
    Ising model with the same energy for every assignment.

    Returns `(model, labels)`: spin i of the model is the variable `labels[i]`,
    and a BINARY variable x corresponds to the spin s = 2x - 1. `form` is
    "dense", "sparse" or "auto" (dense when at least a quarter of all variable
    pairs interact).
    """
    problem = IsingProblem.from_bqm(bqm)
    if problem.n == 0:
        raise ValueError("the model has no variables")
    return problem.model(form), problem.labels


# ---------------------------------------------------------------------------
# Default temperature and transverse-field ranges

# Bounds on the coefficients a sampler accepts. Default schedules take
# inverse temperatures of about 1 / smallest and multiply them by energy
# changes of up to twice the largest local field: these bounds keep every such
# product, and the sums behind the fields, finite and normal in double
# precision with room to spare.
SMALLEST_COEFFICIENT = 1e-250
LARGEST_FIELD = 1e250
LARGEST_SPREAD = 1e250

# A model without nonzero coefficients has one energy level; any range samples it.
_FLAT_BETA_RANGE = (0.1, 1.0)
_FLAT_GAMMA_RANGE = (1.0, 0.01)


# The default ranges come from the energy changes of single flips on the model
# itself, not from its extreme coefficients: one tiny coefficient among many
# (a dense Gaussian model) or one spin of high degree (a power-law graph) says
# nothing about the moves an anneal actually makes.
#
# Hot end: at random spins (where an anneal starts) the typical uphill move,
# the median nonzero change, is accepted with probability 1/2, so that the
# first sweeps mix without wasting many sweeps at infinite temperature.
# Cold end: at quenched spins (local minima, where an anneal ends) the small
# uphill moves, the lowest percentile of the positive changes, are accepted
# with probability 1/10000: a read then freezes into one minimum before its
# schedule ends. The quench is a short, deterministic run of the classical
# annealer far below the hot end, so the rule needs no seed and repeats.
HOT_ACCEPTANCE = 0.5
COLD_ACCEPTANCE = 1e-4
COLD_QUANTILE = 0.01
# Random states and quenched replicas measured: enough flips for the
# percentile on small models, few sweeps next to any anneal's.
FLIP_SAMPLES = 4096
QUENCH_REPLICAS = 2
QUENCH_SWEEPS = 8
QUENCH_BETA = 30.0  # in units of 1 / (median change at random spins)
_RULE_SEED = 0x5EED


@dataclass(frozen=True)
class FlipScales:
    """Energy changes of single flips that set the default ranges: `typical`,
    the median nonzero change at random spins, and `small`, the lowest
    percentile of the positive changes at quenched spins (both 0 for a model
    without nonzero coefficients)."""

    typical: float
    small: float


def _local_fields(problem: IsingProblem, spins: np.ndarray) -> np.ndarray:
    n = problem.n
    fields = problem.h.copy()
    fields += np.bincount(problem.rows, problem.couplings * spins[problem.cols], n)
    fields += np.bincount(problem.cols, problem.couplings * spins[problem.rows], n)
    return fields


def flip_scales(bqm_or_problem) -> FlipScales:
    """The single-flip energy changes the default ranges are made from (see
    `default_beta_range`)."""
    problem = _as_problem(bqm_or_problem)
    # Kept on the problem: a sampler asks for its ranges more than once.
    cached = problem.__dict__.get("_flip_scales")
    if cached is None:
        cached = problem.__dict__["_flip_scales"] = _measure_flip_scales(problem)
    return cached


def _measure_flip_scales(problem: IsingProblem) -> FlipScales:
    if problem.n == 0 or problem.smallest_coefficient() == 0.0:
        return FlipScales(0.0, 0.0)
    rng = np.random.default_rng(_RULE_SEED)
    samples = [
        2.0 * np.abs(_local_fields(problem, rng.choice((-1.0, 1.0), problem.n)))
        for _ in range(max(1, -(-FLIP_SAMPLES // problem.n)))
    ]
    changes = np.concatenate(samples)
    # Changes below this are rounding of sums that cancel, not moves.
    noise = 1e-12 * float(np.max(changes))
    nonzero = changes[changes > noise]
    if nonzero.size == 0:  # every spin balanced at random spins: take the coefficients
        return FlipScales(2.0 * problem.smallest_coefficient(), 2.0 * problem.smallest_coefficient())
    typical = float(np.median(nonzero))
    schedule = _dravena.AnnealSchedule.from_betas(np.full(QUENCH_SWEEPS, QUENCH_BETA / typical))
    quench = _dravena.ReplicaAnnealer(problem.model(), schedule, QUENCH_REPLICAS)
    quench.set_seed(_RULE_SEED)
    quenched = []
    for replica in quench.run(1).replicas:
        spins = np.asarray(replica.final_state.spins, dtype=np.float64)
        quenched.append(-2.0 * spins * _local_fields(problem, spins))
    uphill = np.concatenate(quenched)
    uphill = uphill[uphill > noise]
    small = float(np.quantile(uphill, COLD_QUANTILE)) if uphill.size else float(np.min(nonzero))
    return FlipScales(typical, small)


def default_beta_range(bqm_or_problem) -> tuple[float, float]:
    """Inverse temperatures (hot, cold) for annealing a model, from its single-flip energy changes.

    Hot end: the median nonzero change at random spins is accepted with
    probability 1/2. Cold end: the lowest percentile of the positive changes
    at quenched spins (a short deterministic anneal far below the hot end) is
    accepted with probability 1/10000. See `flip_scales`.
    """
    scales = flip_scales(bqm_or_problem)
    if scales.typical == 0.0:
        return _FLAT_BETA_RANGE
    return -math.log(HOT_ACCEPTANCE) / scales.typical, -math.log(COLD_ACCEPTANCE) / scales.small


def default_gamma_range(bqm_or_problem) -> tuple[float, float]:
    """Transverse fields (start, end) for quantum annealing.

    Start: the largest local field a spin can feel, max_i (|h_i| + sum_j |J_ij|),
    so that the transverse field dominates every spin at first. End: one
    hundredth of the small field that sets the cold end of
    `default_beta_range` (half the small energy change of `flip_scales`), so
    that the field is a small perturbation of the moves that matter at the end.
    """
    problem = _as_problem(bqm_or_problem)
    largest = float(problem.flip_bounds().max()) / 2.0 if problem.n else 0.0
    small = flip_scales(problem).small / 2.0
    if largest == 0.0 or small == 0.0:
        return _FLAT_GAMMA_RANGE
    return largest, small / 100.0


# Replica exchange between neighbouring rungs of a geometric ladder succeeds
# when their energy distributions overlap: the widths grow as sqrt(n) while
# the means part in proportion to n log(beta ratio), so the ratio between
# neighbours must shrink as 1 / sqrt(n). This many rungs per unit of
# sqrt(n) log(cold / hot) keeps exchange rates of about a quarter on the
# bench's glasses and Max-Cut graphs; never fewer than MIN_RUNGS.
RUNGS_PER_LOG_SQRT_N = 1.0 / 3.0
MIN_RUNGS = 8


def default_num_replicas(bqm_or_problem, beta_range) -> int:
    """Rungs of a replica-exchange ladder over beta_range (hot, cold), growing
    with the model: max(8, ceil(sqrt(n) log(cold / hot) / 3))."""
    problem = _as_problem(bqm_or_problem)
    hot, cold = (float(b) for b in beta_range)
    if not (hot > 0 and cold > hot):
        return MIN_RUNGS
    return max(MIN_RUNGS, math.ceil(math.sqrt(problem.n) * math.log(cold / hot) * RUNGS_PER_LOG_SQRT_N))


# Path-integral samplers at a fixed beta: beta times the starting field sets
# how many cuts a continuous-time world line carries (its cost per sweep) and
# how loosely the Trotter slices are bound at the start; the default beta keeps
# that product at most this.
MAX_BETA_GAMMA = 16.0


def default_quantum_schedule(bqm_or_problem, gamma_range=None) -> tuple[float, tuple[float, float]]:
    """beta and (start, end) transverse fields for the path-integral samplers.

    Start of the field: the largest root-mean-square local field,
    max_i sqrt(h_i^2 + sum_j J_ij^2), what a spin feels when its neighbours'
    signs are random (the worst case of `default_gamma_range` is far above it
    on dense and frustrated models). End: as `default_gamma_range`. beta: the
    cold end of `default_beta_range`, lowered where needed so that beta times
    the starting field is at most 16. A given gamma_range replaces the fields
    and still bounds beta.
    """
    problem = _as_problem(bqm_or_problem)
    if gamma_range is None:
        start = problem.typical_field_bound()
        gamma_range = (start, default_gamma_range(problem)[1]) if start > 0 else _FLAT_GAMMA_RANGE
    beta = default_beta_range(problem)[1]
    if gamma_range[0] > 0:
        beta = min(beta, MAX_BETA_GAMMA / gamma_range[0])
    return beta, (float(gamma_range[0]), float(gamma_range[1]))


def _as_problem(bqm_or_problem) -> IsingProblem:
    if isinstance(bqm_or_problem, IsingProblem):
        return bqm_or_problem
    return IsingProblem.from_bqm(bqm_or_problem)


# ---------------------------------------------------------------------------
# Schedules

SCHEDULE_TYPES = ("linear", "geometric")


def interpolate(start: float, end: float, count: int, kind: str, what: str) -> np.ndarray:
    """`count` values from start to end, evenly spaced ("linear") or with a
    constant ratio ("geometric"), as a float64 array: schedules of millions of
    points are built without a Python loop."""
    if kind not in SCHEDULE_TYPES:
        raise ValueError(f"{what} schedule type must be one of {SCHEDULE_TYPES}, got {kind!r}")
    if count == 1:
        return np.array([float(end)])
    if kind == "linear":
        return np.linspace(start, end, count)
    if not (start > 0 and end > 0):
        raise ValueError(f"a geometric {what} schedule needs positive end points, got {start} and {end}")
    return _geometric(float(start), float(end), count)


# Points of a geometric schedule formed from one anchor each.
_GEOMETRIC_BLOCK = 1024


def _geometric(start: float, end: float, count: int) -> np.ndarray:
    """start * r**k for k < count, r = (end / start)**(1 / (count - 1)), the last
    point end itself. After the one scalar power (the C library's, as the
    annealers' own acceptance tables use) only products are formed, which
    round the same on every processor: numpy's exp, log and power take other
    code paths where AVX-512 is present and differ in the last bits, which
    would make a seeded run's schedule, so its samples, depend on the
    machine. Products of at most a block of factors, from anchors that are
    products themselves, keep every point within 1e-10 of its exact value
    (1e-13 up to a thousand points)."""
    ratio = (end / start) ** (1.0 / (count - 1))
    block = min(count, _GEOMETRIC_BLOCK)
    powers = np.multiply.accumulate(np.concatenate(([1.0], np.full(block - 1, ratio))))
    anchors = np.multiply.accumulate(np.concatenate(([start], np.full(-(-count // block) - 1, powers[-1] * ratio))))
    points = (anchors[:, None] * powers[None, :]).ravel()[:count]
    points[-1] = end
    return points


def is_real(value) -> bool:
    """A real number given as a number (not a bool, a string or a complex)."""
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def check_range(value, what: str, allow_zero: bool) -> tuple[float, float]:
    """A pair of finite, non-negative (or positive) numbers, else ValueError."""
    if isinstance(value, (Set, Mapping)):
        # Iterated in hash order: (5, 0.1) could come out as (0.1, 5), a
        # heating schedule for a cooling one, without a word.
        raise ValueError(f"{what} must be an ordered pair (a tuple or a list); a {type(value).__name__} has no order")
    try:
        low, high = value
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a pair of numbers, got {value!r}") from None
    if not (is_real(low) and is_real(high)):
        raise ValueError(f"{what} must be a pair of numbers, got {value!r}")
    low, high = float(low), float(high)
    for v in (low, high):
        if not math.isfinite(v) or v < 0 or (v == 0 and not allow_zero):
            raise ValueError(
                f"{what} must hold finite {'non-negative' if allow_zero else 'positive'} numbers, got {value!r}"
            )
    return low, high


# Counts are unsigned 64-bit in the core; anything beyond this bound could not
# be allocated anyway.
LARGEST_COUNT = 2**63 - 1


def check_count(value, what: str, minimum: int = 1, maximum: int = LARGEST_COUNT) -> int:
    """An integer from `minimum` to `maximum` (bool excluded), else ValueError."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not minimum <= value <= maximum:
        bound = f"from {minimum} to {maximum}" if maximum < LARGEST_COUNT else f">= {minimum}"
        raise ValueError(f"{what} must be an integer {bound}, got {value!r}")
    return int(value)


def check_positive(value, what: str, allow_zero: bool = False) -> float:
    """A finite positive (or non-negative) number, else ValueError."""
    if not is_real(value):
        raise ValueError(f"{what} must be a number, got {value!r}")
    v = float(value)
    if not math.isfinite(v) or v < 0 or (v == 0 and not allow_zero):
        raise ValueError(
            f"{what} must be a finite {'non-negative' if allow_zero else 'positive'} number, got {value!r}"
        )
    return v


def memory_bytes() -> int:
    """Physical memory of the machine, the bound on what one call may allocate."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return 2**40


def check_fits(count: int, bytes_each: int, what: str) -> None:
    """Refuses a count whose arrays (`bytes_each` per item) could not fit in memory."""
    need = count * bytes_each
    if need > memory_bytes():
        raise ValueError(
            f"{what}={count} would need {need / 2**30:.3g} GiB, more than this machine's "
            f"{memory_bytes() / 2**30:.3g} GiB"
        )


def not_a_bqm_message(value) -> str:
    kind = type(value).__name__
    hint = {
        "QuadraticModel": "dimod.BinaryQuadraticModel.from_qm() converts one whose variables are all SPIN or BINARY",
        "ConstrainedQuadraticModel": "constraints need a penalty form first (e.g. dimod.cqm_to_bqm())",
        "BinaryPolynomial": "higher-order terms need reducing first (dimod.make_quadratic())",
        "ndarray": "sample_qubo() or dimod.BinaryQuadraticModel(matrix, 'BINARY') builds one from a matrix",
    }.get(kind, "sample_ising() and sample_qubo() build one from h, J or Q")
    return f"bqm must be a dimod.BinaryQuadraticModel, got {kind}: {hint}"
