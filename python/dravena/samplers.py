"""dimod samplers over the dravena annealers.

Every sampler takes a dimod binary quadratic model (SPIN or BINARY, any
hashable labels, each interaction given once per pair), turns it into a dense
or sparse core Ising model by its density, runs the annealer and returns a
`dimod.SampleSet` whose energies are those dimod computes from the model (for
a model whose energies are exact floats, an annealer that already computed
them passes its own, which are the same floats). A read is one independent
anneal and its sample is the lowest-energy state that the anneal
found (or, with return_state="final", the state it ended in): for annealers
with independent replicas a read is one replica, for the others it is one run.

Parameters common to all samplers:

num_reads (int, optional)
    Number of reads (samples); by default the number of initial states, or 1.
seed (int from 0 to 2**64 - 1, optional)
    Fixes every random choice of the call: the same model, parameters and seed
    give the same samples, whatever the number of threads. Without a seed one
    is drawn and reported in `info["seed"]`.
time_limit (float, optional)
    Seconds the call may take. The call first times a short run on the model
    and fits the reads to the budget so that they finish their schedules. A
    given num_sweeps is kept if it fits and shortened if not. When neither
    num_reads nor initial states are given, the budget buys reads of the
    default (or given) length, up to 1024 of them, and any time left lengthens
    them; when num_reads is given without num_sweeps, the schedule takes the
    budget. A fitted schedule is at most 100 times the default length.
    `info["time_budget"]` reports what was fitted. No read starts that would
    not finish by the limit, as far as the reads before it tell. Only as a last
    resort do reads in progress end with the best state found so far (within
    a sweep, even inside a long beta, schedule point or exchange interval; the
    spin-glass samplers' at their next step). `info["finished"]` flags, per
    returned read, whether it ran to the end, and `info["num_finished"]`
    counts them.
interrupt_function (callable, optional)
    Called without arguments from the calling thread, about every 0.1 s
    while reads run and after every finished read (or block of replica
    reads); when it returns True the call ends as at a time limit.
progress (bool or callable, default False)
    True draws a progress bar on stderr; a callable is called with (finished
    reads, total reads) as reads finish.

Samplers whose annealer can start from given states also take
initial_states (samples-like, in the model's variable type) and
initial_states_generator ("random" (default), "tile" or "none"), as dimod
defines them; those that report final states take return_state ("best" or
"final"). Ctrl-C stops every read in flight within a fraction of a second and
raises KeyboardInterrupt (keeping partial results is what time_limit and
interrupt_function are for); the sampler stays usable.

`info` holds `timing` (preprocessing, sampling and postprocessing times in
nanoseconds), `seed`, `model_form` ("dense" or "sparse") and the schedule the
call used, plus per-read details where the annealer reports them.
"""

from __future__ import annotations

import abc
import inspect
import os
import queue
import secrets
import threading
import time
import warnings
from collections.abc import Callable
from typing import Any, ClassVar, NamedTuple

import dimod
import numpy as np

import _dravena

from ._models import (
    SCHEDULE_TYPES,
    IsingProblem,
    check_count,
    check_fits,
    check_positive,
    check_range,
    default_beta_range,
    default_num_replicas,
    default_quantum_schedule,
    interpolate,
)
from ._progress import Progress

__all__ = [
    "DravenaSampler",
    "CostWarning",
    "SimulatedAnnealingSampler",
    "ParallelTemperingSampler",
    "SimulatedQuantumAnnealingSampler",
    "QuantumParallelTemperingSampler",
    "CatalystAnnealingSampler",
    "CatalystParallelTemperingSampler",
    "ContinuousTimeAnnealingSampler",
]

# Replica annealers run their reads in calls of at most this many replicas, so
# that a progress report can follow a long call. The split depends only on the
# number of reads, never on whether progress is shown.
READS_PER_CALL = 64
# Bytes a read costs in the returned sample set beyond its spins (energy,
# occurrence count, bookkeeping), for the check that num_reads fits in memory.
BYTES_PER_READ = 32
# Bytes a schedule point costs while the schedule is built.
BYTES_PER_POINT = 64

# Parameter names of the peers' samplers, with the dravena parameter that does
# that job: a ported script that passes one is told which name to use.
PEER_NAMES = {
    "trotter": "trotter_slices",
    "gamma": "gamma_range",
    "schedule": "beta_schedule (classical) or gamma_range with num_sweeps (quantum)",
    "initial_state": "initial_states",
    "beta_min": "beta_range",
    "beta_max": "beta_range",
    "num_sweeps_per_beta": "num_sweeps_per_beta (classical) or sweeps_per_beta (quantum)",
    "reinitialize_state": "initial_states with initial_states_generator",
    "sparse": "nothing (the model form is chosen by density)",
}

RETURN_STATES = ("best", "final")

# The parameters every sampler's `sample` takes besides its family's own.
COMMON_PARAMETERS = (
    "num_reads",
    "seed",
    "progress",
    "time_limit",
    "interrupt_function",
    "initial_states",
    "initial_states_generator",
    "return_state",
)

# Rough cost of a read, in seconds of one core per unit of work, where a unit
# is one Metropolis pass over the problem (variables + 2 couplings) in one
# sweep of one configuration (chain, slice or rung). Only the order of
# magnitude matters: it sizes the chunks of dravena.distributed.
SECONDS_PER_VISIT = 1.5e-9


class ReadCost(NamedTuple):
    """What one read of a problem costs a sampler: estimated seconds of one
    core, and the reads it anneals together (a call of fewer pays for the
    whole block)."""

    seconds: float
    block_reads: int


class CostWarning(UserWarning):
    """A call whose estimated work is far beyond what the defaults would do."""


def read_seeds(seed: int, count: int) -> list[int]:
    """`count` independent 64-bit seeds derived from one seed."""
    return [int(s) for s in np.random.SeedSequence(seed).generate_state(count, dtype=np.uint64)]


def thread_budget() -> int:
    """Threads a call may use: OMP_NUM_THREADS when set, else the usable cores."""
    text = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if text.isdigit() and int(text) > 0:
        return int(text)
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def _arguments(frame_locals: dict) -> dict:
    """The keyword arguments of a sampler's `sample`, from its locals()."""
    given = {k: v for k, v in frame_locals.items() if k not in ("self", "bqm", "kwargs", "__class__")}
    given["unknown"] = frame_locals.get("kwargs", {})
    return given


class DravenaSampler(dimod.Sampler, dimod.Initialized, abc.ABC):
    """Shared base of the dravena samplers (abstract).

    A family names its annealer class (`annealer`), writes its `sample` with
    every parameter in the signature (passing `_arguments(locals())` on to
    `_sample`), and implements `_configure` (check the family's parameters,
    derive defaults from the problem, build the schedule), `_build` (one
    annealer), `_run` (one call of its `run`), `_completed` (whether a result
    covers the whole schedule) and, when reads are replicas, `_replica_states`.
    """

    annealer: ClassVar[str]
    replica_reads: ClassVar[bool] = False
    # Replica families run their reads in calls of at most this many replicas.
    reads_per_call: ClassVar[int] = READS_PER_CALL
    # The name the command line's --sampler gives it.
    cli_name: ClassVar[str]
    # Whether the annealer can start from given states / report final states.
    takes_initial_states: ClassVar[bool] = False
    reports_final_states: ClassVar[bool] = False
    # Reads annealed together (lockstep groups, words of a multi-spin block):
    # a call of a multiple of it wastes no lanes, and a chunk of fewer reads
    # pays for a whole block.
    block_reads: ClassVar[int] = 1
    # False for a family that refuses some models (the multi-spin annealer
    # takes only couplings in whole units).
    accepts_any_model: ClassVar[bool] = True
    # Whether a time budget may choose the number of reads (reads are
    # independent anneals); False where the reads are one ensemble.
    budget_buys_reads: ClassVar[bool] = True
    family_properties: ClassVar[dict[str, Any]] = {}
    # Parameters whose valid values a property lists.
    _PARAMETER_PROPERTIES: ClassVar[dict[str, list]] = {
        "beta_schedule_type": ["beta_schedule_options"],
        "gamma_schedule_type": ["gamma_schedule_options"],
        "catalyst_type": ["catalyst_types"],
    }

    def __init_subclass__(cls, **kwargs):
        # A family whose annealer the module lacks fails when it is defined,
        # so that a build missing one cannot pass for a smaller package.
        super().__init_subclass__(**kwargs)
        for name in cls.annealers():
            if not hasattr(_dravena, name):
                raise RuntimeError(f"{cls.__name__} runs {name}, which this build of _dravena lacks")

    def __init__(self):
        self._parameters = {name: list(self._PARAMETER_PROPERTIES.get(name, [])) for name in self._parameter_names()}
        self._properties = {"annealer": self.annealer, **self.family_properties}

    @classmethod
    def annealers(cls) -> tuple[str, ...]:
        """The classes of _dravena that this sampler runs."""
        return (cls.annealer,)

    def read_cost(self, bqm: dimod.BinaryQuadraticModel, **parameters) -> ReadCost:
        """The estimated cost of one read of `bqm` with these `sample`
        parameters (the defaults for those not given), from the problem's
        size and the configuration a call would run; parameters that are
        not the family's own are ignored."""
        problem = IsingProblem.from_bqm(bqm)
        own = {k: v for k, v in parameters.items() if k in self.parameters and k not in COMMON_PARAMETERS}
        config = self._configure(problem, **own)
        return ReadCost(self._read_seconds(problem, config), self._block_reads(config))

    def _read_seconds(self, problem: IsingProblem, config: dict) -> float:
        """Seconds of one core for one read: every single-spin update of the
        read visits its variable's couplings."""
        visits = (problem.n + 2 * len(problem.couplings)) / max(problem.n, 1)
        return SECONDS_PER_VISIT * visits * self._work_per_read(problem, config)

    def _block_reads(self, config: dict) -> int:
        return self.block_reads

    @classmethod
    def _parameter_names(cls) -> list[str]:
        # The nearest `sample` that lists its parameters (a subclass may wrap
        # it with **kwargs only).
        for klass in cls.__mro__:
            method = klass.__dict__.get("sample")
            if method is None:
                continue
            names = [p.name for p in inspect.signature(method).parameters.values() if p.kind is p.KEYWORD_ONLY]
            if names:
                return names
        return []

    @property
    def parameters(self) -> dict[str, list]:
        return self._parameters

    @property
    def properties(self) -> dict[str, Any]:
        return self._properties

    # -- family hooks ------------------------------------------------------

    @abc.abstractmethod
    def _configure(self, problem: IsingProblem, **kwargs) -> dict:
        """The run configuration of a call; config["steps"] is the length of a
        complete run's trace."""

    @abc.abstractmethod
    def _build(self, model, config: dict, replicas: int):
        """One annealer for `replicas` reads (replica families) or one read."""

    @abc.abstractmethod
    def _run(self, annealer, config: dict):
        """One call of the annealer's run."""

    @abc.abstractmethod
    def _completed(self, result, config: dict) -> bool:
        """Whether the run went through its whole schedule."""

    def _configure_call(self, problem: IsingProblem, num_reads: int, family: dict) -> dict:
        """The configuration of a call of num_reads reads (a sampler whose
        choice depends on the reads overrides this)."""
        return self._configure(problem, **family)

    def _model(self, problem: IsingProblem, config: dict):
        return problem.model()

    def _replica_states(self, result, return_state: str) -> list:
        raise NotImplementedError

    def _replica_energies(self, result, return_state: str):
        """The energies of the states `_replica_states` returns, when the
        annealer computed them for the model itself (None: dimod computes
        them). Used only for models whose energies are exact floats."""
        return None

    def _run_state(self, result, return_state: str):
        return result.best_state.spins

    def _set_starts(self, annealer, starts: np.ndarray) -> None:
        annealer.set_initial_states([_state(row) for row in starts])

    def _read_info(self, result) -> dict:
        """Per-read details for `info` (each key becomes a list over reads)."""
        return {}

    def _block_info(self, annealer) -> dict:
        """Details for `info` from an annealer of replica reads."""
        return {}

    def _reads_run_in_threads(self, config: dict) -> bool:
        """Whether independent runs may share the cores: true unless a run
        already spreads its own work over OpenMP threads."""
        return True

    def _work_per_read(self, problem: IsingProblem, config: dict) -> float:
        """Estimated single-spin updates of one read (for the cost warning)."""
        return 0.0

    # -- sampling ----------------------------------------------------------

    def _sample(
        self,
        bqm,
        *,
        unknown: dict,
        num_reads=None,
        seed=None,
        progress=False,
        time_limit=None,
        interrupt_function=None,
        initial_states=None,
        initial_states_generator="random",
        return_state="best",
        **family,
    ) -> dimod.SampleSet:
        t0 = time.perf_counter_ns()
        self._warn_unknown(unknown)
        problem = IsingProblem.from_bqm(bqm)
        problem.check_coefficients()
        if seed is None:
            seed = secrets.randbits(64)
        elif isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or not 0 <= seed < 2**64:
            raise ValueError(f"seed must be an integer from 0 to 2**64 - 1, got {seed!r}")
        seed = int(seed)
        if time_limit is not None:
            time_limit = check_positive(time_limit, "time_limit", allow_zero=True)
        if interrupt_function is not None and not callable(interrupt_function):
            raise ValueError(f"interrupt_function must be callable, got {interrupt_function!r}")
        if return_state not in RETURN_STATES:
            raise ValueError(f"return_state must be one of {RETURN_STATES}, got {return_state!r}")
        if return_state == "final" and not self.reports_final_states:
            raise ValueError(f"return_state 'final' is not available: {self.annealer} reports no final states")

        starts = None
        if initial_states is not None:
            num_reads, starts = self._initial_states(
                bqm, problem, initial_states, initial_states_generator, num_reads, seed
            )
        elif initial_states_generator not in ("none", "tile", "random"):
            raise ValueError(
                f"initial_states_generator must be 'none', 'tile' or 'random', got {initial_states_generator!r}"
            )
        elif initial_states_generator == "none" and self.takes_initial_states:
            # 'none' makes no start state: every read needs a given one.
            raise ValueError(
                "insufficient number of initial states given: none, and initial_states_generator='none' makes no others"
            )
        num_reads_given = num_reads is not None
        num_reads = 1 if num_reads is None else check_count(num_reads, "num_reads")
        check_fits(num_reads, problem.n + BYTES_PER_READ, "num_reads")

        fitted = block = None
        if time_limit is not None and problem.n > 0:
            choose_reads = not num_reads_given and starts is None and self.budget_buys_reads
            num_reads, family, fitted, block = self._fit_budget(
                problem, family, time_limit, num_reads, choose_reads, seed, t0
            )
            time_limit = max(0.0, time_limit - (time.perf_counter_ns() - t0) * 1e-9)
        config = self._configure_call(problem, num_reads, family)
        if time_limit is None:
            self._warn_cost(problem, config)
        info: dict[str, Any] = {"seed": seed, **config.get("info", {})}
        if fitted is not None:
            info["time_budget"] = fitted
        reporter = Progress(progress, num_reads, type(self).__name__)

        if problem.n == 0:
            t1 = time.perf_counter_ns()
            states = np.empty((num_reads, 0), dtype=np.int8)
            info.update(finished=[True] * num_reads, num_finished=num_reads)
            reporter.advance(num_reads)
        else:
            model = self._model(problem, config)
            info["model_form"] = "dense" if isinstance(model, _dravena.DenseIsing) else "sparse"
            t1 = time.perf_counter_ns()
            # A sampler that picks another family's sampler for the problem
            # names it in the configuration; that family runs the reads.
            runner = config.get("runner", self)
            run = _Call(runner, model, config, starts, return_state, time_limit, interrupt_function, reporter, block)
            try:
                if runner.replica_reads:
                    states, details = run.replicas(num_reads, seed)
                else:
                    states, details = run.runs(num_reads, seed)
            finally:
                reporter.close()  # a call cut short leaves the bar below its total
            info.update(details)
        t2 = time.perf_counter_ns()
        samples = (problem.to_vartype(states, bqm.vartype), problem.labels)
        known = None if problem.n == 0 else run.energies
        if known is not None and problem.energies_exact():
            # The very floats dimod would compute, without a second pass over
            # every read (as long as the sampling itself on a large Max-Cut).
            sampleset = dimod.SampleSet.from_samples(samples, bqm.vartype, known, info=info)
        else:
            sampleset = dimod.SampleSet.from_samples_bqm(samples, bqm, info=info)
        sampleset.info["timing"] = {
            "preprocessing_ns": t1 - t0,
            "sampling_ns": t2 - t1,
            "postprocessing_ns": time.perf_counter_ns() - t2,
        }
        return sampleset

    # -- time budgets ------------------------------------------------------

    # Share of the remaining budget that the fitted reads are planned to take:
    # the rest absorbs the model's set-up, the samples' energies and a
    # measurement that a busy machine made too low.
    BUDGET_SHARE = 0.7
    # A probe is timed until it takes this long (or the schedule's length).
    PROBE_SECONDS = 0.003
    # A fitted schedule is at most this many times the default length: beyond
    # it, more reads do better than longer ones on the bench's problems.
    LONGEST_FIT = 100
    # Reads a budget adds before it lengthens them instead.
    MOST_FITTED_READS = 1024

    def _fit_budget(self, problem, family, time_limit, num_reads, choose_reads, seed, t0):
        """Fits the reads to a time budget so that they finish their schedules:
        times a short run of this model, then chooses the schedule length
        (num_sweeps) and, when choose_reads (num_reads and initial states not
        given), the number of reads of the default length. A num_sweeps the
        caller chose is kept when it fits and shortened only when it does not.
        Returns (num_reads, family parameters, details for info["time_budget"]),
        or the call's own values for families without num_sweeps or with a
        custom schedule."""
        if "num_sweeps" not in self._parameter_names() or family.get("beta_schedule") is not None:
            return num_reads, family, None, None
        default = inspect.signature(self.sample).parameters["num_sweeps"].default
        given = family.get("num_sweeps")
        if given is not None and given == default:
            given = None
        default_sweeps = 1000 if default is None else int(default)
        step = int(family.get("num_sweeps_per_beta") or family.get("sweeps_per_swap") or 1)
        # A family whose annealer takes many reads at once anneals them in
        # blocks (multi-spin words): a probe times one block.
        unit = self.block_reads if self.reads_per_call > READS_PER_CALL else 1
        # Probes are timed in processor seconds, which a busy machine does not
        # inflate the way it inflates wall time by descheduling a few
        # milliseconds; the wall time they took over their processor time
        # (the share of a core this call gets, or the cores a read spreads
        # over) turns the fit back into wall time.
        sweeps, before, wall_total, cpu_total = step, None, 0.0, 0.0
        probing_ends = time.perf_counter() + 0.1 * time_limit
        while True:
            config = self._configure(problem, **{**family, "num_sweeps": sweeps})
            annealer = self._build(self._model(problem, config), config, unit)
            annealer.set_seed(seed ^ 0x9E3779B97F4A7C15)
            start, start_cpu = time.perf_counter(), time.process_time()
            with _dravena.RunControl(max(0.0, time_limit - (time.perf_counter_ns() - t0) * 1e-9)):
                self._run(annealer, config)
            cpu = max(time.process_time() - start_cpu, 1e-9)
            wall_total += time.perf_counter() - start
            cpu_total += cpu
            # Until the sweeps, not the block's set-up, make most of a probe
            # (it took twice the one before), or the schedule's length, or a
            # tenth of the budget.
            swept = before is not None and cpu >= self.PROBE_SECONDS and cpu >= 2 * before[1]
            if swept or sweeps >= default_sweeps or time.perf_counter() > probing_ends:
                break
            before = (sweeps, cpu)
            sweeps *= 4
        # A block of reads costs set_up + per_sweep * sweeps: the slope between
        # the last two probes (at least 1/16 of the plain ratio, against noise),
        # and what is left of the last probe, so that neither a block's set-up
        # nor its result passes for sweeps.
        per_sweep = cpu / sweeps
        if before is not None:
            per_sweep = min(per_sweep, max(per_sweep / 16, (cpu - before[1]) / (sweeps - before[0])))
        set_up = cpu - per_sweep * sweeps
        to_wall = wall_total / cpu_total
        per_sweep, set_up = per_sweep * to_wall, set_up * to_wall
        usable = max(0.0, self.BUDGET_SHARE * (time_limit - (time.perf_counter_ns() - t0) * 1e-9))
        lanes = thread_budget() if (self.replica_reads or self._reads_run_in_threads(config)) else 1

        def longest(reads):  # the schedule that `reads` reads finish within the budget
            blocks = -(-reads // unit)
            per_block = usable * min(lanes, blocks) / blocks - set_up
            return int(max(0.0, per_block) / per_sweep) // step * step

        if choose_reads:
            sweeps = given or default_sweeps
            blocks = int(usable * lanes / (set_up + per_sweep * sweeps))
            if blocks < 1:
                num_reads, sweeps = unit, longest(unit)
            else:
                num_reads = min(blocks * unit, max(unit, self.MOST_FITTED_READS))
                if not given and blocks * unit > num_reads:  # budget to spare: longer reads
                    sweeps = min(max(sweeps, longest(num_reads)), default_sweeps * self.LONGEST_FIT)
        else:
            sweeps = (
                min(given, longest(num_reads)) if given else min(longest(num_reads), default_sweeps * self.LONGEST_FIT)
            )
        sweeps = max(step, sweeps)
        # Blocks of at most a quarter of the reads (whole blocks of the unit,
        # one per thread at least): a machine slower than the probes said then
        # stops the call between blocks instead of cutting every read.
        block = max(unit * lanes, -(-num_reads // (4 * unit)) * unit) if self.budget_buys_reads else None
        details = {
            "num_reads": num_reads,
            "num_sweeps": sweeps,
            "sweep_seconds": per_sweep / unit,
            "read_set_up_seconds": set_up / unit,
        }
        return num_reads, {**family, "num_sweeps": sweeps}, details, block

    def _warn_unknown(self, unknown: dict) -> None:
        for name in unknown:
            hint = PEER_NAMES.get(name)
            ours = f"; dravena's parameter for that is {hint}" if hint else ""
            warnings.warn(
                f"Ignoring unknown kwarg: {name!r}{ours}", dimod.exceptions.SamplerUnknownArgWarning, stacklevel=4
            )

    def _initial_states(self, bqm, problem, initial_states, generator, num_reads, seed):
        """The start of every read as +-1 spins in the problem's variable order."""
        if not self.takes_initial_states:
            raise ValueError(f"initial_states are not available: {self.annealer} cannot start from given states")
        if initial_states is not None:
            values, _ = dimod.as_samples(initial_states)
            allowed = (-1, 1) if bqm.vartype is dimod.SPIN else (0, 1)
            if values.size and not np.isin(values, allowed).all():
                raise ValueError(
                    f"initial_states must hold only {allowed[0]} and {allowed[1]} for a {bqm.vartype.name} model"
                )
        if num_reads is not None:
            num_reads = check_count(num_reads, "num_reads")
        parsed = self.parse_initial_states(
            bqm,
            initial_states=initial_states,
            initial_states_generator=generator,
            num_reads=num_reads,
            seed=seed % 2**32,
        )
        given = parsed.initial_states
        order = [given.variables.index(v) for v in problem.labels]
        spins = np.asarray(given.record.sample, dtype=np.int8)[:, order]
        if bqm.vartype is dimod.BINARY:
            spins = (2 * spins - 1).astype(np.int8)
        return parsed.num_reads, spins

    def _warn_cost(self, problem: IsingProblem, config: dict) -> None:
        # About 10 ns per single-spin update: warn when a read would take
        # minutes and a hundred times what the defaults would do (the
        # defaults are configured only for a read that long).
        work = self._work_per_read(problem, config)
        if work * 1e-8 <= 60:
            return
        baseline = self._work_per_read(problem, self._configure(problem))
        if work > 100 * baseline:
            warnings.warn(
                f"{type(self).__name__}: one read of these parameters is estimated at {work * 1e-8:.3g} s, "
                f"{work / max(baseline, 1):.3g} times the defaults' work",
                CostWarning,
                stacklevel=4,
            )


def _state(spins) -> _dravena.State:
    state = _dravena.State(len(spins))
    state.spins = [int(s) for s in spins]
    return state


class _Call:
    """The reads of one sampler call: run in order (replica blocks, or runs
    that spread their own work over the cores) or a few at a time in threads,
    all under one RunControl, so that a time limit, an interrupt function or
    Ctrl-C reaches every read in flight."""

    def __init__(
        self, sampler, model, config, starts, return_state, time_limit, interrupt_function, reporter, block=None
    ):
        self.sampler = sampler
        # Replica reads per call: the sampler's, or fewer for a time budget.
        self.per_call = sampler.reads_per_call if block is None else min(sampler.reads_per_call, block)
        self.model = model
        self.config = config
        self.starts = starts
        self.return_state = return_state
        self.control = _dravena.RunControl(time_limit)
        self.deadline = None if time_limit is None else time.perf_counter() + time_limit
        # The longest a block of reads (or one read) has taken so far.
        self.longest_block = 0.0
        self.interrupt_function = interrupt_function
        self.reporter = reporter
        # The energies of the replica reads, when the annealer gave them.
        self.energies = None

    def _more_wanted(self) -> bool:
        if self.control.finished:
            return False
        if self.deadline is not None and time.perf_counter() + self.longest_block > self.deadline:
            # Another block like the ones before would be cut by the time
            # limit: its reads would come back unfinished.
            return False
        if self.interrupt_function is not None and self.interrupt_function():
            self.control.finish()
            return False
        return True

    def _finished(self, result) -> bool:
        """Whether a run that just returned went through its whole schedule.
        A finish may cut the last step of a schedule short (the classical
        annealers look for it before every sweep), which the traces do not
        show: a run that returns once the call is finishing counts as cut."""
        return self.sampler._completed(result, self.config) and not self.control.finished

    def _watched(self, body):
        """body() (a run under self.control), with the interrupt function
        consulted from this thread every _INTERRUPT_INTERVAL seconds while it
        runs: the run goes to a thread of its own, and a True answer finishes
        it (it returns what it found). Without an interrupt function the run
        stays on this thread."""
        if self.interrupt_function is None:
            return body()
        outcome: list = []

        def work():
            try:
                outcome.append((body(), None))
            except BaseException as error:  # noqa: BLE001 - handed to the caller's thread
                outcome.append((None, error))

        thread = threading.Thread(target=work, name="dravena-run")
        try:
            thread.start()
            while thread.is_alive():
                thread.join(_INTERRUPT_INTERVAL)
                if thread.is_alive() and not self.control.finished and self.interrupt_function():
                    self.control.finish()
        except BaseException:
            # Ctrl-C, or the interrupt function raised: the run stops within
            # a few milliseconds.
            self.control.stop()
            _join_once_started(thread)
            raise
        result, error = outcome[0]
        if error is not None:
            raise error
        return result

    def _annealer(self, first: int, count: int, seed: int):
        annealer = self.sampler._build(self.model, self.config, count)
        annealer.set_seed(seed)
        if self.starts is not None:
            self.sampler._set_starts(annealer, self.starts[first : first + count])
        return annealer

    def replicas(self, num_reads: int, seed: int):
        """Reads as the replicas of blocks of at most `reads_per_call`."""
        per_call = self.per_call
        sizes = [min(per_call, num_reads - start) for start in range(0, num_reads, per_call)]
        states, finished = [], []
        energies: list | None = []
        first = 0
        for size, block_seed in zip(sizes, read_seeds(seed, len(sizes))):
            started = time.perf_counter()
            annealer = self._annealer(first, size, block_seed)

            def block(annealer=annealer):
                with self.control:
                    return self.sampler._run(annealer, self.config)

            result = self._watched(block)
            self.longest_block = max(self.longest_block, time.perf_counter() - started)
            states += self.sampler._replica_states(result, self.return_state)
            known = self.sampler._replica_energies(result, self.return_state)
            if known is None:
                energies = None
            elif energies is not None:
                energies.append(known)
            finished += [self._finished(result)] * size
            first += size
            self.reporter.advance(size)
            if first < num_reads and not self._more_wanted():
                break
        details = {"finished": finished, "num_finished": sum(finished), **self.sampler._block_info(annealer)}
        self.energies = None if energies is None else np.concatenate(energies)
        return np.asarray(states, dtype=np.int8), details

    def _one_run(self, read: int, seed: int, watched: bool = True):
        started = time.perf_counter()
        annealer = self._annealer(read, 1, seed)

        def run():
            with self.control:
                return self.sampler._run(annealer, self.config)

        result = self._watched(run) if watched else run()
        # Threads may race here; any of their durations serves as a bound.
        self.longest_block = max(self.longest_block, time.perf_counter() - started)
        return (
            self.sampler._run_state(result, self.return_state),
            self._finished(result),
            self.sampler._read_info(result),
        )

    def runs(self, num_reads: int, seed: int):
        """Reads as whole runs, a few at a time in threads when a run does
        not spread its own work."""
        seeds = read_seeds(seed, num_reads)
        outcomes: list = []
        workers = min(num_reads, thread_budget()) if self.sampler._reads_run_in_threads(self.config) else 1
        if workers <= 1:
            for read in range(num_reads):
                outcomes.append(self._one_run(read, seeds[read]))
                self.reporter.advance(1)
                if read + 1 < num_reads and not self._more_wanted():
                    break
        else:
            outcomes = self._runs_in_threads(num_reads, seeds, workers)
        states = np.asarray([spins for spins, _, _ in outcomes], dtype=np.int8)
        finished = [done for _, done, _ in outcomes]
        details: dict[str, Any] = {"finished": finished, "num_finished": sum(finished)}
        for _, _, read_info in outcomes:
            for key, value in read_info.items():
                details.setdefault(key, []).append(value)
        return states, details

    def _runs_in_threads(self, num_reads, seeds, workers):
        # Reads are handed out one at a time as threads free up, so that a
        # stop leaves no queue behind; results are kept by read index, and the
        # reads that finished form a prefix of the reads in index order. The
        # interrupt function and the progress bar are called from this thread
        # only.
        results: dict[int, tuple] = {}
        handed: queue.SimpleQueue = queue.SimpleQueue()
        done: queue.SimpleQueue = queue.SimpleQueue()

        def work():
            while (read := handed.get()) is not None:
                try:
                    done.put((read, self._one_run(read, seeds[read], watched=False), None))
                except BaseException as error:  # noqa: BLE001 - handed to the caller's thread
                    done.put((read, None, error))

        threads = [threading.Thread(target=work, name=f"dravena-read-{k}") for k in range(workers)]
        started: list[threading.Thread] = []
        try:
            for thread in threads:
                started.append(thread)
                thread.start()
            next_read = in_flight = 0
            while next_read < min(workers, num_reads):
                handed.put(next_read)
                next_read += 1
                in_flight += 1
            while in_flight:
                try:
                    read, outcome, error = done.get(timeout=_INTERRUPT_INTERVAL)
                except queue.Empty:
                    # The interrupt function, from this thread, while reads run.
                    if self.interrupt_function is not None and not self.control.finished and self.interrupt_function():
                        self.control.finish()
                    continue
                in_flight -= 1
                if error is not None:
                    raise error
                results[read] = outcome
                self.reporter.advance(1)
                if next_read < num_reads and self._more_wanted():
                    handed.put(next_read)
                    next_read += 1
                    in_flight += 1
        except BaseException:
            # Ctrl-C (or an error in one read): every read in flight stops
            # within a few milliseconds, and a read still queued starts
            # stopped.
            self.control.stop()
            raise
        finally:
            for _ in started:
                handed.put(None)
            for thread in started:
                _join_once_started(thread)
        return [results[read] for read in sorted(results)]


# Seconds between calls of a sampler's interrupt function while a run is in
# progress (it is also called between reads and blocks).
_INTERRUPT_INTERVAL = 0.1


def _join_once_started(thread: threading.Thread, patience: float = 5.0) -> None:
    """Join a thread whose start() may have been cut short by Ctrl-C.

    Such a thread runs anyway, but join() refuses it until it has signalled
    its start; one whose start was cut before it existed never runs.
    """
    deadline = time.monotonic() + patience
    while True:
        try:
            thread.join()
            return
        except RuntimeError:
            if thread.ident is None and time.monotonic() > deadline:
                return
            time.sleep(0.001)


# ---------------------------------------------------------------------------
# Shared parameter handling


def _has_ring(problem: IsingProblem) -> bool:
    """Whether a connected part of the model is a ring: spins each coupled to
    exactly two others, around a cycle.

    There a domain wall is a single bond. With spins visited in index order
    and every zero-change flip taken, all walls move one site per sweep
    together and never meet, so no anneal removes them; open chains lose
    theirs at the ends, and lattices by curvature. The classical samplers take
    zero-change flips on a coin (the annealers' tie_rule "coin") for such
    models only: on spin glasses and Max-Cut graphs the coin halves the moves
    on the plateaus of equal energy and the reads reached the target less
    often (bench/bench_ties.py)."""
    nonzero = problem.couplings != 0
    rows, cols = problem.rows[nonzero], problem.cols[nonzero]
    degree = np.bincount(rows, minlength=problem.n) + np.bincount(cols, minlength=problem.n)
    inner = (degree[rows] == 2) & (degree[cols] == 2)
    if np.count_nonzero(inner) < 3:
        return False
    # Spins of two bonds, joined by their bonds: a part with as many bonds as
    # spins is a cycle, and as none has a bond outside, a ring of the model.
    parent: dict[int, int] = {}

    def root(x: int) -> int:
        parent.setdefault(x, x)
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for a, b in zip(rows[inner].tolist(), cols[inner].tolist()):
        parent[root(a)] = root(b)
    spins: dict[int, int] = {}
    bonds: dict[int, int] = {}
    for x in list(parent):
        spins[root(x)] = spins.get(root(x), 0) + 1
    for a in rows[inner].tolist():
        bonds[root(a)] = bonds.get(root(a), 0) + 1
    return any(bonds.get(r, 0) == count for r, count in spins.items())


def _tie_rule(problem: IsingProblem) -> str:
    return "coin" if _has_ring(problem) else "always"


def _classical_betas(problem, num_sweeps, num_sweeps_per_beta, beta_range, beta_schedule_type, beta_schedule):
    """The beta schedule of a classical anneal and how many sweeps each beta gets."""
    num_sweeps_per_beta = check_count(num_sweeps_per_beta, "num_sweeps_per_beta")
    if beta_schedule_type == "custom":
        if beta_schedule is None:
            raise ValueError("beta_schedule_type 'custom' needs a beta_schedule")
        for name, value in (("num_sweeps", num_sweeps), ("beta_range", beta_range)):
            if value is not None:
                raise ValueError(f"{name} is not used with beta_schedule_type 'custom' (the schedule fixes the sweeps)")
        schedule = np.asarray(beta_schedule)
        if np.iscomplexobj(schedule) or schedule.dtype.kind not in "iuf":
            raise ValueError(f"beta_schedule must hold real numbers, got an array of {schedule.dtype}")
        if schedule.ndim != 1:
            raise ValueError(f"beta_schedule must be one-dimensional, got shape {schedule.shape}")
        betas = schedule.astype(np.float64)
        if not betas.size or not (np.isfinite(betas) & (betas >= 0)).all():
            raise ValueError("beta_schedule must hold at least one beta, each finite and non-negative")
        check_fits(len(betas) * num_sweeps_per_beta, 0, "num_sweeps")
        return betas, num_sweeps_per_beta, {"beta_schedule_type": "custom"}
    if beta_schedule is not None:
        raise ValueError("beta_schedule is used only with beta_schedule_type 'custom'")
    num_sweeps = check_count(1000 if num_sweeps is None else num_sweeps, "num_sweeps")
    if num_sweeps % num_sweeps_per_beta:
        raise ValueError("num_sweeps must be a multiple of num_sweeps_per_beta")
    check_fits(num_sweeps // num_sweeps_per_beta, BYTES_PER_POINT, "num_sweeps")
    beta_range = default_beta_range(problem) if beta_range is None else check_range(beta_range, "beta_range", True)
    betas = interpolate(*beta_range, num_sweeps // num_sweeps_per_beta, beta_schedule_type, "beta")
    return betas, num_sweeps_per_beta, {"beta_range": beta_range, "beta_schedule_type": beta_schedule_type}


def _quantum_schedule(problem, points, beta, gamma_range, gamma_schedule_type):
    """beta (one value) and the transverse fields of a quantum anneal or ladder."""
    points = check_count(points, "num_sweeps")
    check_fits(points, BYTES_PER_POINT, "num_sweeps")
    if gamma_range is not None:
        gamma_range = check_range(gamma_range, "gamma_range", True)
    default_beta, gamma_range = default_quantum_schedule(problem, gamma_range)
    beta = default_beta if beta is None else check_positive(beta, "beta")
    gammas = interpolate(*gamma_range, points, gamma_schedule_type, "gamma")
    info = {"beta": beta, "gamma_range": gamma_range, "gamma_schedule_type": gamma_schedule_type}
    return beta, gammas, info


def _steps(num_sweeps) -> int:
    """The steps of a ladder run (each keeps two trace entries)."""
    steps = check_count(num_sweeps, "num_sweeps")
    check_fits(steps, BYTES_PER_POINT, "num_sweeps")
    return steps


def _sweep_counts(**counts):
    checked = {name: check_count(value, name, minimum=0) for name, value in counts.items()}
    if not any(checked.values()):
        raise ValueError(f"at least one of {', '.join(counts)} must be > 0")
    return checked


def _catalyst_types():
    return tuple(_dravena.CATALYST_TYPES)


def _check_catalyst_type(catalyst_type) -> str:
    if not isinstance(catalyst_type, str) or catalyst_type not in _catalyst_types():
        raise ValueError(
            f"Unknown catalyst type: catalyst_type must be one of {_catalyst_types()}, got {catalyst_type!r}"
        )
    return catalyst_type


def _learning_rate(value) -> float:
    return check_positive(value, "learning_rate", allow_zero=True)


def _slice_work(problem, slices, points, sweeps) -> float:
    return float(problem.n) * slices * points * sweeps


# ---------------------------------------------------------------------------
# Classical families


class SimulatedAnnealingSampler(DravenaSampler):
    """Classical simulated annealing (`ReplicaAnnealer`): each read is one
    replica, the independent replicas of a call run in parallel.

    Parameters besides the common ones (num_reads, seed, time_limit,
    interrupt_function, progress, initial_states, initial_states_generator):

    num_sweeps (int, default 1000)
        Sweeps per read (one sweep proposes a flip of every spin once).
    num_sweeps_per_beta (int, default 1)
        Sweeps at each beta; num_sweeps must be a multiple of it.
    beta_range (pair of float, optional)
        (hot, cold) inverse temperatures; by default fitted to the model's
        single-flip energy changes (see `dravena.default_beta_range`).
    beta_schedule_type ("geometric" (default), "linear" or "custom")
        Spacing of the betas between the ends of beta_range, or "custom" to
        give them in beta_schedule.
    beta_schedule (sequence of float, optional)
        The betas of a "custom" schedule; each gets num_sweeps_per_beta sweeps
        (num_sweeps and beta_range are then not given).
    return_state ("best" (default) or "final")
        The lowest-energy state of each read, or the state it ended in (a
        Boltzmann sample at the last beta).
    """

    annealer = "ReplicaAnnealer"
    cli_name = "sa"
    replica_reads = True
    # Replicas are swept in lockstep groups of up to 16, as SIMD lanes sharing
    # each row of the model.
    block_reads = 16
    takes_initial_states = True
    reports_final_states = True
    family_properties = {"beta_schedule_options": (*SCHEDULE_TYPES, "custom")}

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int | None = None,
        num_sweeps_per_beta: int = 1,
        beta_range: tuple[float, float] | None = None,
        beta_schedule_type: str = "geometric",
        beta_schedule=None,
        initial_states=None,
        initial_states_generator: str = "random",
        return_state: str = "best",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    def _configure(
        self,
        problem,
        num_sweeps=None,
        num_sweeps_per_beta=1,
        beta_range=None,
        beta_schedule_type="geometric",
        beta_schedule=None,
    ):
        betas, per_beta, info = _classical_betas(
            problem, num_sweeps, num_sweeps_per_beta, beta_range, beta_schedule_type, beta_schedule
        )
        return {
            "schedule": _dravena.AnnealSchedule.from_betas(betas),
            "sweeps_per_beta": per_beta,
            "steps": len(betas),
            "info": info,
            "tie_rule": _tie_rule(problem),
        }

    def _build(self, model, config, replicas):
        annealer = _dravena.ReplicaAnnealer(model, config["schedule"], replicas)
        # Zero-change flips on a coin where the model has a ring (see _has_ring).
        annealer.tie_rule = config["tie_rule"]
        return annealer

    def _run(self, annealer, config):
        return annealer.run(config["sweeps_per_beta"])

    def _completed(self, result, config):
        return len(result.average_energy_trace) == config["steps"]

    def _replica_states(self, result, return_state):
        if return_state == "final":
            return [replica.final_state.spins for replica in result.replicas]
        return [replica.best_state.spins for replica in result.replicas]

    def _work_per_read(self, problem, config):
        return float(problem.n) * config["steps"] * config["sweeps_per_beta"]


class ParallelTemperingSampler(DravenaSampler):
    """Classical replica exchange (`ParallelTemperingAnnealer`) on a fixed
    ladder of inverse temperatures; each read is one run of the whole ladder
    and its sample the lowest-energy state any rung visited (or, with
    return_state="final", the coldest rung's final state).

    Parameters besides the common ones:

    num_sweeps (int, default 1000)
        Sweeps of every rung per read.
    num_replicas (int >= 2, optional)
        Rungs of the ladder; by default growing with the model and the
        beta range (see `dravena.default_num_replicas`).
    beta_range (pair of float, optional)
        (hot, cold) ends of the ladder; by default fitted to the model's
        single-flip energy changes (see `dravena.default_beta_range`).
    beta_schedule_type ("geometric" (default) or "linear")
        Spacing of the rungs.
    sweeps_per_swap (int, default 1)
        Sweeps between exchange attempts; num_sweeps must be a multiple of it.
    initial_states, initial_states_generator
        A read's start state is that of every rung.

    `info["swap_acceptance"]` holds, per read, the mean fraction of accepted
    exchanges over the run.
    """

    annealer = "ParallelTemperingAnnealer"
    cli_name = "pt"
    takes_initial_states = True
    reports_final_states = True
    family_properties = {"beta_schedule_options": SCHEDULE_TYPES}

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int = 1000,
        num_replicas: int | None = None,
        beta_range: tuple[float, float] | None = None,
        beta_schedule_type: str = "geometric",
        sweeps_per_swap: int = 1,
        initial_states=None,
        initial_states_generator: str = "random",
        return_state: str = "best",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    def _configure(
        self,
        problem,
        num_sweeps=1000,
        num_replicas=None,
        beta_range=None,
        beta_schedule_type="geometric",
        sweeps_per_swap=1,
    ):
        num_sweeps = check_count(num_sweeps, "num_sweeps")
        beta_range = default_beta_range(problem) if beta_range is None else check_range(beta_range, "beta_range", True)
        if num_replicas is None:
            num_replicas = default_num_replicas(problem, beta_range)
        num_replicas = check_count(num_replicas, "num_replicas", minimum=2)
        check_fits(num_replicas, problem.n * 16 + BYTES_PER_POINT, "num_replicas")
        sweeps_per_swap = check_count(sweeps_per_swap, "sweeps_per_swap")
        if num_sweeps % sweeps_per_swap:
            raise ValueError("num_sweeps must be a multiple of sweeps_per_swap")
        check_fits(num_sweeps // sweeps_per_swap, BYTES_PER_POINT, "num_sweeps")
        ladder = interpolate(*beta_range, num_replicas, beta_schedule_type, "beta")
        info = {"beta_range": beta_range, "beta_schedule_type": beta_schedule_type, "betas": ladder.tolist()}
        return {
            "betas": ladder,
            "sweeps_per_step": sweeps_per_swap,
            "steps": num_sweeps // sweeps_per_swap,
            "info": info,
            "tie_rule": _tie_rule(problem),
        }

    def _build(self, model, config, replicas):
        annealer = _dravena.ParallelTemperingAnnealer(model, config["betas"])
        # Zero-change flips on a coin where the model has a ring (see _has_ring).
        annealer.tie_rule = config["tie_rule"]
        return annealer

    def _run(self, annealer, config):
        return annealer.run(config["sweeps_per_step"], config["steps"], 1)

    def _completed(self, result, config):
        return len(result.average_energy_trace) == config["steps"]

    def _run_state(self, result, return_state):
        # The ladder runs from hot to cold: the last rung is the coldest.
        return (result.final_states[-1] if return_state == "final" else result.best_state).spins

    def _read_info(self, result):
        return {
            "swap_acceptance": float(np.mean(result.swap_acceptance_trace)) if result.swap_acceptance_trace else 0.0
        }

    def _work_per_read(self, problem, config):
        return float(problem.n) * len(config["betas"]) * config["steps"] * config["sweeps_per_step"]


# ---------------------------------------------------------------------------
# Path-integral families


class SimulatedQuantumAnnealingSampler(DravenaSampler):
    """Simulated quantum annealing (`SQAAnnealer`): the transverse field falls
    from gamma_range[0] to gamma_range[1] at the fixed inverse temperature
    beta; each read is one run and its sample the lowest-energy Trotter slice
    seen (or, with return_state="final", the lowest slice at the end).

    Parameters besides the common ones:

    num_sweeps (int, default 250)
        Schedule points (values of the field) per read. 250 gave the lowest
        time to solution of 100 to 1000 on +-J lattices, sparse +-1 and
        Gaussian graphs and dense Gaussian models (1000 took 2 to 5 times
        longer to the same probability of the ground state).
    beta (float, optional)
        Inverse temperature; by default from `dravena.default_quantum_schedule`
        (the cold end of `dravena.default_beta_range`, lowered where needed so
        that beta times the starting field is at most 16).
    gamma_range (pair of float, optional)
        (start, end) transverse field; by default from
        `dravena.default_quantum_schedule` (from the largest root-mean-square
        local field down to a hundredth of the smallest coefficient).
    gamma_schedule_type ("linear" (default) or "geometric")
    trotter_slices (int, default 8)
    sweeps_per_beta, worldline_sweeps, cluster_sweeps (int, defaults 1, 1, 0)
        Slice, world-line and imaginary-time cluster sweeps at every point.
    initial_states, initial_states_generator
        A read's start state is that of every Trotter slice.
    engine ("lanes" or "exact", optional)
        "lanes" (the default without cluster sweeps): `SQALanesAnnealer`, the
        same moves and Trotter action with each read's slices swept side by
        side in vector lanes, on its own random stream. "exact" (the default
        with cluster_sweeps > 0, which only it has): `SQAAnnealer` and its
        seeded stream.
    """

    annealer = "SQAAnnealer"
    cli_name = "sqa"
    takes_initial_states = True
    reports_final_states = True
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES}

    @classmethod
    def annealers(cls) -> tuple[str, ...]:
        # The lanes engine by default, the exact one on request or for cluster sweeps.
        return ("SQALanesAnnealer", "SQAAnnealer")

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int = 250,
        beta: float | None = None,
        gamma_range: tuple[float, float] | None = None,
        gamma_schedule_type: str = "linear",
        trotter_slices: int = 8,
        sweeps_per_beta: int = 1,
        worldline_sweeps: int = 1,
        cluster_sweeps: int = 0,
        engine: str | None = None,
        initial_states=None,
        initial_states_generator: str = "random",
        return_state: str = "best",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    def _configure(
        self,
        problem,
        num_sweeps=250,
        beta=None,
        gamma_range=None,
        gamma_schedule_type="linear",
        trotter_slices=8,
        sweeps_per_beta=1,
        worldline_sweeps=1,
        cluster_sweeps=0,
        engine=None,
    ):
        beta, gammas, info = _quantum_schedule(problem, num_sweeps, beta, gamma_range, gamma_schedule_type)
        trotter_slices = check_count(trotter_slices, "trotter_slices")
        check_fits(trotter_slices, problem.n * 16, "trotter_slices")
        sweeps = _sweep_counts(
            sweeps_per_beta=sweeps_per_beta, worldline_sweeps=worldline_sweeps, cluster_sweeps=cluster_sweeps
        )
        if engine is None:
            engine = "exact" if sweeps["cluster_sweeps"] else "lanes"
        if engine not in ("lanes", "exact"):
            raise ValueError(f"engine must be 'lanes' or 'exact', got {engine!r}")
        if engine == "lanes" and sweeps["cluster_sweeps"]:
            raise ValueError("cluster_sweeps need engine='exact': the lanes engine has no cluster moves")
        return {
            "schedule": _dravena.SQASchedule.from_vectors(np.full(len(gammas), beta), gammas),
            "trotter_slices": trotter_slices,
            "sweeps": sweeps,
            "engine": engine,
            "steps": len(gammas),
            "info": {**info, "engine": engine},
        }

    def _build(self, model, config, replicas):
        kind = _dravena.SQALanesAnnealer if config["engine"] == "lanes" else _dravena.SQAAnnealer
        return kind(model, config["schedule"], config["trotter_slices"], replicas=1)

    def _run(self, annealer, config):
        if config["engine"] == "lanes":
            sweeps = config["sweeps"]
            return annealer.run(sweeps["sweeps_per_beta"], sweeps["worldline_sweeps"])
        return annealer.run(**config["sweeps"])

    def _completed(self, result, config):
        return len(result.energy_trace) == config["steps"]

    def _run_state(self, result, return_state):
        return (result.final_states[0] if return_state == "final" else result.best_state).spins

    def _work_per_read(self, problem, config):
        return _slice_work(problem, config["trotter_slices"], config["steps"], sum(config["sweeps"].values()))


class QuantumParallelTemperingSampler(DravenaSampler):
    """Replica exchange of path-integral configurations
    (`SQAParallelTemperingAnnealer`) over a ladder of transverse fields at the
    inverse temperature beta; each read is one run and its sample the
    lowest-energy slice seen (or, with return_state="final", the lowest slice
    of the weakest-field rung at the end).

    Parameters besides the common ones:

    num_sweeps (int, default 500)
        Steps per read (each step sweeps every rung, then may exchange); 500
        had a lower time to solution than 1000 on every family measured.
    num_replicas (int >= 2, optional)
        Rungs of the ladder; by default growing with the model and the
        beta range (see `dravena.default_num_replicas`).
    beta, gamma_range, gamma_schedule_type ("geometric" by default)
        As for `SimulatedQuantumAnnealingSampler`; the rungs hold fields from
        gamma_range[0] to gamma_range[1].
    trotter_slices (int, default 8)
    sweeps_per_step, worldline_sweeps, cluster_sweeps (int, defaults 1, 1, 0)
    swap_interval (int, default 1)
        Steps between exchange passes.
    initial_states, initial_states_generator
        A read's start state is that of every slice of every rung.

    `info["swap_acceptance"]` holds, per read, the mean exchange acceptance.
    """

    annealer = "SQAParallelTemperingAnnealer"
    cli_name = "qpt"
    takes_initial_states = True
    reports_final_states = True
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES}

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int = 500,
        num_replicas: int = 8,
        beta: float | None = None,
        gamma_range: tuple[float, float] | None = None,
        gamma_schedule_type: str = "geometric",
        trotter_slices: int = 8,
        sweeps_per_step: int = 1,
        worldline_sweeps: int = 1,
        cluster_sweeps: int = 0,
        swap_interval: int = 1,
        initial_states=None,
        initial_states_generator: str = "random",
        return_state: str = "best",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    def _configure(
        self,
        problem,
        num_sweeps=500,
        num_replicas=8,
        beta=None,
        gamma_range=None,
        gamma_schedule_type="geometric",
        trotter_slices=8,
        sweeps_per_step=1,
        worldline_sweeps=1,
        cluster_sweeps=0,
        swap_interval=1,
    ):
        num_replicas = check_count(num_replicas, "num_replicas", minimum=2)
        trotter_slices = check_count(trotter_slices, "trotter_slices")
        check_fits(num_replicas * trotter_slices, problem.n * 16, "num_replicas x trotter_slices")
        beta, gammas, info = _quantum_schedule(problem, num_replicas, beta, gamma_range, gamma_schedule_type)
        info["gammas"] = gammas.tolist()
        return {
            "betas": [beta] * num_replicas,
            "gammas": gammas,
            "trotter_slices": trotter_slices,
            "steps": _steps(num_sweeps),
            "swap_interval": check_count(swap_interval, "swap_interval"),
            "sweeps": _sweep_counts(
                sweeps_per_step=sweeps_per_step, worldline_sweeps=worldline_sweeps, cluster_sweeps=cluster_sweeps
            ),
            "info": info,
        }

    def _build(self, model, config, replicas):
        return _dravena.SQAParallelTemperingAnnealer(model, config["betas"], config["gammas"], config["trotter_slices"])

    def _run(self, annealer, config):
        s = config["sweeps"]
        return annealer.run(
            s["sweeps_per_step"], s["worldline_sweeps"], config["steps"], config["swap_interval"], s["cluster_sweeps"]
        )

    def _completed(self, result, config):
        return len(result.average_energy_trace) == config["steps"]

    def _run_state(self, result, return_state):
        # The rungs run from the strongest field to the weakest: the last one
        # is closest to the classical problem.
        return (result.final_states[-1] if return_state == "final" else result.best_state).spins

    def _read_info(self, result):
        return {
            "swap_acceptance": float(np.mean(result.swap_acceptance_trace)) if result.swap_acceptance_trace else 0.0
        }

    def _reads_run_in_threads(self, config):
        return False  # the rungs of one run already share the cores

    def _work_per_read(self, problem, config):
        return _slice_work(
            problem, config["trotter_slices"] * len(config["gammas"]), config["steps"], sum(config["sweeps"].values())
        )


class CatalystAnnealingSampler(DravenaSampler):
    """Quantum annealing with a learned catalyst term (`SQACatalystAnnealer`):
    each read is one run of opt_iterations anneals, between which the catalyst
    strength of every schedule point is learned; the sample is the
    lowest-energy slice seen in the run.

    Parameters besides the common ones:

    num_sweeps (int, default 100)
        Schedule points per anneal.
    beta, gamma_range, gamma_schedule_type ("linear" by default)
        As for `SimulatedQuantumAnnealingSampler`.
    trotter_slices (int, default 8)
    replicas (int, default 1)
        Replicas of one run; their samples all feed the learning.
    catalyst_type (str, default "linear")
        One of `_dravena.CATALYST_TYPES`.
    sweeps_per_beta, worldline_sweeps, cluster_sweeps (int, defaults 1, 1, 0)
    opt_iterations (int, default 8), samples_per_step (int, default 16),
    learning_rate (float, default 0.1)
    initial_states, initial_states_generator
        A read's start state is that of every slice of every replica, at the
        start of every optimisation iteration.

    `info["catalyst"]` holds, per read, the learned strength of every point.
    """

    annealer = "SQACatalystAnnealer"
    cli_name = "catalyst"
    takes_initial_states = True
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES, "catalyst_types": _catalyst_types()}

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int = 100,
        beta: float | None = None,
        gamma_range: tuple[float, float] | None = None,
        gamma_schedule_type: str = "linear",
        trotter_slices: int = 8,
        replicas: int = 1,
        catalyst_type: str = "linear",
        sweeps_per_beta: int = 1,
        worldline_sweeps: int = 1,
        cluster_sweeps: int = 0,
        opt_iterations: int = 8,
        samples_per_step: int = 16,
        learning_rate: float = 0.1,
        initial_states=None,
        initial_states_generator: str = "random",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    def _configure(
        self,
        problem,
        num_sweeps=100,
        beta=None,
        gamma_range=None,
        gamma_schedule_type="linear",
        trotter_slices=8,
        replicas=1,
        catalyst_type="linear",
        sweeps_per_beta=1,
        worldline_sweeps=1,
        cluster_sweeps=0,
        opt_iterations=8,
        samples_per_step=16,
        learning_rate=0.1,
    ):
        catalyst_type = _check_catalyst_type(catalyst_type)
        beta, gammas, info = _quantum_schedule(problem, num_sweeps, beta, gamma_range, gamma_schedule_type)
        info["catalyst_type"] = catalyst_type
        trotter_slices = check_count(trotter_slices, "trotter_slices")
        replicas = check_count(replicas, "replicas")
        check_fits(replicas * trotter_slices, problem.n * 16, "replicas x trotter_slices")
        opt_iterations = check_count(opt_iterations, "opt_iterations")
        return {
            "schedule": _dravena.SQASchedule.from_vectors(np.full(len(gammas), beta), gammas),
            "trotter_slices": trotter_slices,
            "replicas": replicas,
            "catalyst_type": catalyst_type,
            "run": dict(
                _sweep_counts(
                    sweeps_per_beta=sweeps_per_beta, worldline_sweeps=worldline_sweeps, cluster_sweeps=cluster_sweeps
                ),
                opt_iterations=opt_iterations,
                samples_per_step=check_count(samples_per_step, "samples_per_step"),
                learning_rate=_learning_rate(learning_rate),
            ),
            "steps": opt_iterations,
            "info": info,
        }

    def _build(self, model, config, replicas):
        return _dravena.SQACatalystAnnealer(
            model,
            config["schedule"],
            config["trotter_slices"],
            replicas=config["replicas"],
            catalyst_type=config["catalyst_type"],
        )

    def _run(self, annealer, config):
        return annealer.run(**config["run"])

    def _completed(self, result, config):
        return len(result.energy_trace) == config["steps"]

    def _read_info(self, result):
        return {"catalyst": list(result.catalyst)}

    def _reads_run_in_threads(self, config):
        return config["replicas"] == 1

    def _work_per_read(self, problem, config):
        run = config["run"]
        sweeps = run["sweeps_per_beta"] + run["worldline_sweeps"] + run["cluster_sweeps"]
        points = len(config["schedule"].betas) * run["opt_iterations"] * (1 + run["samples_per_step"])
        return _slice_work(problem, config["trotter_slices"] * config["replicas"], points, sweeps)


class CatalystParallelTemperingSampler(DravenaSampler):
    """Replica exchange of path-integral configurations with a catalyst
    strength learned per rung (`SQAPTCatalystAnnealer`); each read is one run
    and its sample the lowest-energy slice seen (or, with
    return_state="final", the lowest slice of the weakest-field rung at the
    end).

    Parameters besides the common ones: those of
    `QuantumParallelTemperingSampler`, and

    catalyst_type (str, default "linear")
        One of `_dravena.CATALYST_TYPES`.
    opt_interval (int, default 4)
        Steps between updates of the strengths.
    learning_rate (float, default 0.1)

    `info["swap_acceptance"]` and `info["catalyst"]` hold, per read, the mean
    exchange acceptance and the learned strength of every rung.
    """

    annealer = "SQAPTCatalystAnnealer"
    cli_name = "catalyst-pt"
    takes_initial_states = True
    reports_final_states = True
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES, "catalyst_types": _catalyst_types()}

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int = 500,
        num_replicas: int = 8,
        beta: float | None = None,
        gamma_range: tuple[float, float] | None = None,
        gamma_schedule_type: str = "geometric",
        trotter_slices: int = 8,
        sweeps_per_step: int = 1,
        worldline_sweeps: int = 1,
        cluster_sweeps: int = 0,
        swap_interval: int = 1,
        catalyst_type: str = "linear",
        opt_interval: int = 4,
        learning_rate: float = 0.1,
        initial_states=None,
        initial_states_generator: str = "random",
        return_state: str = "best",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    def _configure(self, problem, catalyst_type="linear", opt_interval=4, learning_rate=0.1, **kwargs):
        catalyst_type = _check_catalyst_type(catalyst_type)
        config = QuantumParallelTemperingSampler._configure(self, problem, **kwargs)
        config["catalyst_type"] = catalyst_type
        config["opt_interval"] = check_count(opt_interval, "opt_interval", minimum=0)
        config["learning_rate"] = _learning_rate(learning_rate)
        config["info"]["catalyst_type"] = catalyst_type
        return config

    def _build(self, model, config, replicas):
        return _dravena.SQAPTCatalystAnnealer(
            model, config["betas"], config["gammas"], config["trotter_slices"], catalyst_type=config["catalyst_type"]
        )

    def _run(self, annealer, config):
        s = config["sweeps"]
        return annealer.run(
            s["sweeps_per_step"],
            s["worldline_sweeps"],
            config["steps"],
            config["swap_interval"],
            s["cluster_sweeps"],
            config["opt_interval"],
            config["learning_rate"],
        )

    _completed = QuantumParallelTemperingSampler._completed
    _run_state = QuantumParallelTemperingSampler._run_state
    _work_per_read = QuantumParallelTemperingSampler._work_per_read

    def _read_info(self, result):
        return {
            **QuantumParallelTemperingSampler._read_info(self, result),
            "catalyst": list(result.catalyst),
        }

    def _reads_run_in_threads(self, config):
        return False


# The engine's floor on the transverse field, in units of the largest local field.
CT_FIELD_FLOOR = 1e-9
# Seconds of one core per unit of a continuous-time read (see _read_seconds).
CT_SECONDS_PER_UNIT = 5e-6


class ContinuousTimeAnnealingSampler(DravenaSampler):
    """Continuous-time path-integral annealing (`CTPIMCAnnealer`): the
    transverse field falls from gamma_range[0] to gamma_range[1] at the fixed
    inverse temperature beta; each read is one run and its sample the
    lowest-energy imaginary-time-zero configuration measured.

    The model is handed to the engine scaled to a largest local field of 1
    (beta and the fields scaled inversely), so the sampler behaves the same at
    any scale of the coefficients.

    Parameters besides the common ones:

    num_sweeps (int, default 100)
        Schedule points per read.
    beta, gamma_range (optional)
        As for `SimulatedQuantumAnnealingSampler` (`dravena.default_quantum_schedule`:
        beta times the starting field at most 16 bounds the cuts per world
        line, so the cost of a sweep). The engine's floor on the
        field (1e-9 of the largest local field) applies, and
        `info["gamma_range"]` reports the fields actually used.
    gamma_schedule_type ("linear" by default)
    sweeps_per_beta (int, default 1)
        Engine sweeps at every point.
    qubits_per_update, qubits_per_chain (int, default 1)
        Single-qubit updates (1) or updates of blocks of qubits_per_chain
        consecutive variables.
    initial_states, initial_states_generator
        Start state of each read; without them each read starts from random
        spins.
    """

    annealer = "CTPIMCAnnealer"
    cli_name = "ct"
    takes_initial_states = True
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES}

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int = 100,
        beta: float | None = None,
        gamma_range: tuple[float, float] | None = None,
        gamma_schedule_type: str = "linear",
        sweeps_per_beta: int = 1,
        qubits_per_update: int = 1,
        qubits_per_chain: int = 1,
        initial_states=None,
        initial_states_generator: str = "random",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    @staticmethod
    def _unit(problem) -> float:
        largest = float(problem.flip_bounds().max()) / 2.0 if problem.n else 0.0
        return largest if largest > 0.0 else 1.0

    def _configure(
        self,
        problem,
        num_sweeps=100,
        beta=None,
        gamma_range=None,
        gamma_schedule_type="linear",
        sweeps_per_beta=1,
        qubits_per_update=1,
        qubits_per_chain=1,
    ):
        beta, gammas, info = _quantum_schedule(problem, num_sweeps, beta, gamma_range, gamma_schedule_type)
        unit = self._unit(problem)
        unit_gammas = np.maximum(gammas / unit, CT_FIELD_FLOOR)
        info["gamma_range"] = tuple(max(g / unit, CT_FIELD_FLOOR) * unit for g in info["gamma_range"])
        return {
            "unit": unit,
            "schedule": _dravena.SQASchedule.from_vectors(np.full(len(gammas), beta * unit), unit_gammas),
            "sweeps_per_beta": check_count(sweeps_per_beta, "sweeps_per_beta"),
            "qubits_per_update": check_count(qubits_per_update, "qubits_per_update"),
            "qubits_per_chain": check_count(qubits_per_chain, "qubits_per_chain"),
            "steps": len(gammas),
            "beta_gamma": beta * float(max(gammas[0], gammas[-1])),
            "info": info,
        }

    def _model(self, problem, config):
        return problem.scaled(1.0 / config["unit"]).model()

    def _build(self, model, config, replicas):
        annealer = _dravena.CTPIMCAnnealer(
            model,
            config["schedule"],
            qubits_per_update=config["qubits_per_update"],
            qubits_per_chain=config["qubits_per_chain"],
        )
        return annealer

    def _set_starts(self, annealer, starts):
        annealer.set_initial_state(_state(starts[0]))

    def _run(self, annealer, config):
        return annealer.run(config["sweeps_per_beta"], reads=1)

    def _completed(self, result, config):
        return len(result.energy_trace) == config["steps"]

    def _work_per_read(self, problem, config):
        return float(problem.n) * config["steps"] * config["sweeps_per_beta"] * (1.0 + config["beta_gamma"])

    def _read_seconds(self, problem, config):
        # World lines cost far more per sweep than a slice, and grow with the
        # problem: per unit of (variables + 2 couplings) * (n / 100).
        units = problem.n + 2 * len(problem.couplings)
        return CT_SECONDS_PER_UNIT * units * max(1.0, problem.n / 100) * config["steps"] * config["sweeps_per_beta"]
