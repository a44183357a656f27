"""dimod samplers over the dravena annealers.

Every sampler takes a dimod binary quadratic model (SPIN or BINARY, any
hashable labels, each interaction given once per pair), turns it into a dense
or sparse core Ising model by its density, runs the annealer and returns a
`dimod.SampleSet` whose energies dimod computes from the model. A read is one
independent anneal and its sample is the lowest-energy state that the anneal
found: for annealers with independent replicas a read is one replica, for the
others it is one run.

Parameters common to all samplers:

num_reads (int, default 1)
    Number of reads (samples).
seed (int >= 0, optional)
    Fixes every random choice of the call: the same model, parameters and seed
    give the same samples, whatever the number of threads. Without a seed one
    is drawn and reported in `info["seed"]`.
progress (bool or callable, default False)
    True draws a progress bar on stderr; a callable is called with (finished
    reads, total reads) as reads finish.

`info` holds `timing` (preprocessing, sampling and postprocessing times in
nanoseconds), `seed`, `model_form` ("dense" or "sparse") and the schedule the
call used, plus per-read details where the annealer reports them.
"""

from __future__ import annotations

import concurrent.futures
import os
import secrets
import time
from typing import Any, ClassVar

import dimod
import numpy as np

import _dravena

from ._models import (
    SCHEDULE_TYPES,
    IsingProblem,
    check_count,
    check_positive,
    check_range,
    default_beta_range,
    default_gamma_range,
    interpolate,
)
from ._progress import Progress

__all__ = [
    "DravenaSampler",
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


def read_seeds(seed: int, count: int) -> list[int]:
    """`count` independent 64-bit seeds derived from one seed."""
    return [int(s) for s in np.random.SeedSequence(seed).generate_state(count, dtype=np.uint64)]


def thread_budget() -> int:
    """Threads a call may use: OMP_NUM_THREADS when set, else the usable cores."""
    text = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if text.isdigit() and int(text) > 0:
        return int(text)
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


class DravenaSampler(dimod.Sampler):
    """Shared base of the dravena samplers.

    A family names its annealer class (`annealer`), lists its parameters, and
    implements `_configure` (check the keyword arguments, derive defaults from
    the problem, build the schedule), `_build` (one annealer) and `_run` (one
    call of its `run`). Families whose annealer reports a best state per
    replica set `replica_reads` and implement `_replica_states`.
    """

    annealer: ClassVar[str]
    replica_reads: ClassVar[bool] = False
    family_parameters: ClassVar[dict[str, list]] = {}
    family_properties: ClassVar[dict[str, Any]] = {}

    def __init__(self):
        if not hasattr(_dravena, self.annealer):
            raise RuntimeError(f"this build of _dravena has no {self.annealer}")
        self._parameters = {"num_reads": [], "seed": [], "progress": [], **self.family_parameters}
        self._properties = {"annealer": self.annealer, **self.family_properties}

    @property
    def parameters(self) -> dict[str, list]:
        return self._parameters

    @property
    def properties(self) -> dict[str, Any]:
        return self._properties

    # -- family hooks ------------------------------------------------------

    def _configure(self, problem: IsingProblem, **kwargs) -> dict:
        raise NotImplementedError

    def _build(self, model, config: dict, replicas: int):
        raise NotImplementedError

    def _run(self, annealer, config: dict):
        raise NotImplementedError

    def _replica_states(self, result) -> list[list[int]]:
        raise NotImplementedError

    def _read_info(self, result) -> dict:
        """Per-read details for `info` (each key becomes a list over reads)."""
        return {}

    def _reads_run_in_threads(self, config: dict) -> bool:
        """Whether independent runs may share the cores: true unless a run
        already spreads its own work over OpenMP threads."""
        return True

    def _parse_reads(self, bqm, problem: IsingProblem, num_reads, seed: int, kwargs: dict) -> tuple[int, dict]:
        return (1 if num_reads is None else check_count(num_reads, "num_reads")), {}

    # -- sampling ----------------------------------------------------------

    def sample(self, bqm: dimod.BinaryQuadraticModel, **kwargs) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation for the parameters."""
        kwargs = self.remove_unknown_kwargs(**kwargs)
        t0 = time.perf_counter_ns()
        num_reads = kwargs.pop("num_reads", None)
        seed = kwargs.pop("seed", None)
        progress = kwargs.pop("progress", False)
        if seed is None:
            seed = secrets.randbits(64)
        elif isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
            raise ValueError(f"seed must be a non-negative integer, got {seed!r}")
        seed = int(seed)

        problem = IsingProblem.from_bqm(bqm)
        num_reads, per_read = self._parse_reads(bqm, problem, num_reads, seed, kwargs)
        config = self._configure(problem, **kwargs)
        config.update(per_read)
        info: dict[str, Any] = {"seed": seed, **config.get("info", {})}
        reporter = Progress(progress, num_reads, type(self).__name__)

        if problem.n == 0:
            t1 = time.perf_counter_ns()
            states = np.empty((num_reads, 0), dtype=np.int8)
            reporter.advance(num_reads)
        else:
            model = problem.model()
            info["model_form"] = "dense" if isinstance(model, _dravena.DenseIsing) else "sparse"
            t1 = time.perf_counter_ns()
            if self.replica_reads:
                states, details = self._sample_replicas(model, config, num_reads, seed, reporter)
            else:
                states, details = self._sample_runs(model, config, num_reads, seed, reporter)
            info.update(details)
        t2 = time.perf_counter_ns()
        sampleset = dimod.SampleSet.from_samples_bqm(
            (problem.to_vartype(states, bqm.vartype), problem.labels), bqm, info=info
        )
        sampleset.info["timing"] = {
            "preprocessing_ns": t1 - t0,
            "sampling_ns": t2 - t1,
            "postprocessing_ns": time.perf_counter_ns() - t2,
        }
        return sampleset

    def _sample_replicas(self, model, config, num_reads, seed, reporter):
        sizes = [min(READS_PER_CALL, num_reads - start) for start in range(0, num_reads, READS_PER_CALL)]
        states = []
        for size, chunk_seed in zip(sizes, read_seeds(seed, len(sizes))):
            annealer = self._build(model, config, size)
            annealer.set_seed(chunk_seed)
            states += self._replica_states(self._run(annealer, config))
            reporter.advance(size)
        return np.asarray(states, dtype=np.int8), {}

    def _sample_runs(self, model, config, num_reads, seed, reporter):
        seeds = read_seeds(seed, num_reads)

        def one_read(r):
            annealer = self._build(model, dict(config, read=r), 1)
            annealer.set_seed(seeds[r])
            result = self._run(annealer, config)
            return result.best_state.spins, self._read_info(result)

        workers = min(num_reads, thread_budget()) if self._reads_run_in_threads(config) else 1
        outcomes = [None] * num_reads
        if workers <= 1:
            for r in range(num_reads):
                outcomes[r] = one_read(r)
                reporter.advance(1)
        else:
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                futures = {pool.submit(one_read, r): r for r in range(num_reads)}
                try:
                    for future in concurrent.futures.as_completed(futures):
                        outcomes[futures[future]] = future.result()
                        reporter.advance(1)
                finally:
                    for future in futures:
                        future.cancel()
        states = np.asarray([spins for spins, _ in outcomes], dtype=np.int8)
        details: dict[str, list] = {}
        for _, read_info in outcomes:
            for key, value in read_info.items():
                details.setdefault(key, []).append(value)
        return states, details


# ---------------------------------------------------------------------------
# Shared parameter handling


def _classical_betas(problem, num_sweeps, num_sweeps_per_beta, beta_range, beta_schedule_type, beta_schedule):
    """The beta schedule of a classical anneal and how many sweeps each beta gets."""
    num_sweeps_per_beta = check_count(num_sweeps_per_beta, "num_sweeps_per_beta")
    if beta_schedule_type == "custom":
        if beta_schedule is None:
            raise ValueError("beta_schedule_type 'custom' needs a beta_schedule")
        betas = [float(b) for b in np.asarray(beta_schedule, dtype=float).ravel()]
        if not betas or not all(np.isfinite(betas)):
            raise ValueError("beta_schedule must hold at least one finite beta")
        return betas, num_sweeps_per_beta, {"beta_schedule_type": "custom"}
    if beta_schedule is not None:
        raise ValueError("beta_schedule is used only with beta_schedule_type 'custom'")
    num_sweeps = check_count(num_sweeps, "num_sweeps")
    if num_sweeps % num_sweeps_per_beta:
        raise ValueError("num_sweeps must be a multiple of num_sweeps_per_beta")
    beta_range = default_beta_range(problem) if beta_range is None else check_range(beta_range, "beta_range", True)
    betas = interpolate(*beta_range, num_sweeps // num_sweeps_per_beta, beta_schedule_type, "beta")
    return betas, num_sweeps_per_beta, {"beta_range": beta_range, "beta_schedule_type": beta_schedule_type}


def _quantum_schedule(problem, points, beta, gamma_range, gamma_schedule_type):
    """beta (one value) and the transverse fields of a quantum anneal or ladder."""
    points = check_count(points, "num_sweeps")
    beta = default_beta_range(problem)[1] if beta is None else check_positive(beta, "beta")
    gamma_range = default_gamma_range(problem) if gamma_range is None else check_range(gamma_range, "gamma_range", True)
    gammas = interpolate(*gamma_range, points, gamma_schedule_type, "gamma")
    info = {"beta": beta, "gamma_range": gamma_range, "gamma_schedule_type": gamma_schedule_type}
    return beta, gammas, info


def _sweep_counts(**counts):
    checked = {name: check_count(value, name, minimum=0) for name, value in counts.items()}
    if not any(checked.values()):
        raise ValueError(f"at least one of {', '.join(counts)} must be > 0")
    return checked


_CLASSICAL_SCHEDULE = {"beta_range": [], "beta_schedule_type": ["beta_schedule_options"]}
_QUANTUM_SCHEDULE = {"beta": [], "gamma_range": [], "gamma_schedule_type": ["gamma_schedule_options"]}
_QUANTUM_MOVES = {"trotter_slices": [], "worldline_sweeps": [], "cluster_sweeps": []}
_CATALYST = {"catalyst_type": ["catalyst_types"], "learning_rate": []}


def _catalyst_types():
    return tuple(getattr(_dravena, "CATALYST_TYPES", ()))


# ---------------------------------------------------------------------------
# Classical families


class SimulatedAnnealingSampler(DravenaSampler):
    """Classical simulated annealing (`ReplicaAnnealer`): each read is one
    replica, the independent replicas of a call run in parallel.

    Parameters besides num_reads, seed and progress:

    num_sweeps (int, default 1000)
        Sweeps per read (one sweep proposes a flip of every spin once).
    num_sweeps_per_beta (int, default 1)
        Sweeps at each beta; num_sweeps must be a multiple of it.
    beta_range (pair of float, optional)
        (hot, cold) inverse temperatures; by default derived from the
        coefficients (see `dravena.default_beta_range`).
    beta_schedule_type ("geometric" (default), "linear" or "custom")
        Spacing of the betas between the ends of beta_range, or "custom" to
        give them in beta_schedule.
    beta_schedule (sequence of float, optional)
        The betas of a "custom" schedule; each gets num_sweeps_per_beta sweeps.
    """

    annealer = "ReplicaAnnealer"
    replica_reads = True
    family_parameters = {
        "num_sweeps": [],
        "num_sweeps_per_beta": [],
        **_CLASSICAL_SCHEDULE,
        "beta_schedule": [],
    }
    family_properties = {"beta_schedule_options": (*SCHEDULE_TYPES, "custom")}

    def _configure(self, problem, num_sweeps=1000, num_sweeps_per_beta=1, beta_range=None,
                   beta_schedule_type="geometric", beta_schedule=None):
        betas, per_beta, info = _classical_betas(
            problem, num_sweeps, num_sweeps_per_beta, beta_range, beta_schedule_type, beta_schedule
        )
        return {"schedule": _dravena.AnnealSchedule.from_betas(betas), "sweeps_per_beta": per_beta, "info": info}

    def _build(self, model, config, replicas):
        return _dravena.ReplicaAnnealer(model, config["schedule"], replicas)

    def _run(self, annealer, config):
        return annealer.run(config["sweeps_per_beta"])

    def _replica_states(self, result):
        return [replica.best_state.spins for replica in result.replicas]


class ParallelTemperingSampler(DravenaSampler):
    """Classical replica exchange (`ParallelTemperingAnnealer`) on a fixed
    ladder of inverse temperatures; each read is one run of the whole ladder
    and its sample the lowest-energy state any rung visited.

    Parameters besides num_reads, seed and progress:

    num_sweeps (int, default 1000)
        Sweeps of every rung per read.
    num_replicas (int >= 2, default 8)
        Rungs of the ladder.
    beta_range (pair of float, optional)
        (hot, cold) ends of the ladder; by default derived from the
        coefficients (see `dravena.default_beta_range`).
    beta_schedule_type ("geometric" (default) or "linear")
        Spacing of the rungs.
    sweeps_per_swap (int, default 1)
        Sweeps between exchange attempts; num_sweeps must be a multiple of it.

    `info["swap_acceptance"]` holds, per read, the mean fraction of accepted
    exchanges over the run.
    """

    annealer = "ParallelTemperingAnnealer"
    family_parameters = {"num_sweeps": [], "num_replicas": [], **_CLASSICAL_SCHEDULE, "sweeps_per_swap": []}
    family_properties = {"beta_schedule_options": SCHEDULE_TYPES}

    def _configure(self, problem, num_sweeps=1000, num_replicas=8, beta_range=None,
                   beta_schedule_type="geometric", sweeps_per_swap=1):
        num_replicas = check_count(num_replicas, "num_replicas", minimum=2)
        num_sweeps = check_count(num_sweeps, "num_sweeps")
        sweeps_per_swap = check_count(sweeps_per_swap, "sweeps_per_swap")
        if num_sweeps % sweeps_per_swap:
            raise ValueError("num_sweeps must be a multiple of sweeps_per_swap")
        beta_range = default_beta_range(problem) if beta_range is None else check_range(beta_range, "beta_range", True)
        ladder = interpolate(*beta_range, num_replicas, beta_schedule_type, "beta")
        info = {"beta_range": beta_range, "beta_schedule_type": beta_schedule_type, "betas": ladder}
        return {"betas": ladder, "sweeps_per_step": sweeps_per_swap, "steps": num_sweeps // sweeps_per_swap, "info": info}

    def _build(self, model, config, replicas):
        return _dravena.ParallelTemperingAnnealer(model, config["betas"])

    def _run(self, annealer, config):
        return annealer.run(config["sweeps_per_step"], config["steps"], 1)

    def _read_info(self, result):
        return {"swap_acceptance": float(np.mean(result.swap_acceptance_trace))}


# ---------------------------------------------------------------------------
# Path-integral families


class SimulatedQuantumAnnealingSampler(DravenaSampler):
    """Simulated quantum annealing (`SQAAnnealer`): the transverse field falls
    from gamma_range[0] to gamma_range[1] at the fixed inverse temperature
    beta; each read is one run and its sample the lowest-energy Trotter slice
    seen.

    Parameters besides num_reads, seed and progress:

    num_sweeps (int, default 1000)
        Schedule points (values of the field) per read.
    beta (float, optional)
        Inverse temperature; by default the cold end of
        `dravena.default_beta_range`.
    gamma_range (pair of float, optional)
        (start, end) transverse field; by default `dravena.default_gamma_range`.
    gamma_schedule_type ("linear" (default) or "geometric")
    trotter_slices (int, default 8)
    sweeps_per_beta, worldline_sweeps, cluster_sweeps (int, defaults 1, 1, 0)
        Slice, world-line and imaginary-time cluster sweeps at every point.
    """

    annealer = "SQAAnnealer"
    family_parameters = {"num_sweeps": [], **_QUANTUM_SCHEDULE, **_QUANTUM_MOVES, "sweeps_per_beta": []}
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES}

    def _configure(self, problem, num_sweeps=1000, beta=None, gamma_range=None, gamma_schedule_type="linear",
                   trotter_slices=8, sweeps_per_beta=1, worldline_sweeps=1, cluster_sweeps=0):
        beta, gammas, info = _quantum_schedule(problem, num_sweeps, beta, gamma_range, gamma_schedule_type)
        return {
            "schedule": _dravena.SQASchedule.from_vectors([beta] * len(gammas), gammas),
            "trotter_slices": check_count(trotter_slices, "trotter_slices"),
            "sweeps": _sweep_counts(
                sweeps_per_beta=sweeps_per_beta, worldline_sweeps=worldline_sweeps, cluster_sweeps=cluster_sweeps
            ),
            "info": info,
        }

    def _build(self, model, config, replicas):
        return _dravena.SQAAnnealer(model, config["schedule"], config["trotter_slices"], replicas=1)

    def _run(self, annealer, config):
        return annealer.run(**config["sweeps"])


class QuantumParallelTemperingSampler(DravenaSampler):
    """Replica exchange of path-integral configurations
    (`SQAParallelTemperingAnnealer`) over a ladder of transverse fields at the
    inverse temperature beta; each read is one run and its sample the
    lowest-energy slice seen.

    Parameters besides num_reads, seed and progress:

    num_sweeps (int, default 1000)
        Steps per read (each step sweeps every rung, then may exchange).
    num_replicas (int >= 2, default 8)
        Rungs of the ladder.
    beta, gamma_range, gamma_schedule_type ("geometric" by default)
        As for `SimulatedQuantumAnnealingSampler`; the rungs hold fields from
        gamma_range[0] to gamma_range[1].
    trotter_slices (int, default 8)
    sweeps_per_step, worldline_sweeps, cluster_sweeps (int, defaults 1, 1, 0)
    swap_interval (int, default 1)
        Steps between exchange passes.

    `info["swap_acceptance"]` holds, per read, the mean exchange acceptance.
    """

    annealer = "SQAParallelTemperingAnnealer"
    family_parameters = {
        "num_sweeps": [], "num_replicas": [], **_QUANTUM_SCHEDULE, **_QUANTUM_MOVES,
        "sweeps_per_step": [], "swap_interval": [],
    }
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES}

    def _configure(self, problem, num_sweeps=1000, num_replicas=8, beta=None, gamma_range=None,
                   gamma_schedule_type="geometric", trotter_slices=8, sweeps_per_step=1, worldline_sweeps=1,
                   cluster_sweeps=0, swap_interval=1):
        num_replicas = check_count(num_replicas, "num_replicas", minimum=2)
        beta, gammas, info = _quantum_schedule(problem, num_replicas, beta, gamma_range, gamma_schedule_type)
        info["gammas"] = gammas
        return {
            "betas": [beta] * num_replicas,
            "gammas": gammas,
            "trotter_slices": check_count(trotter_slices, "trotter_slices"),
            "steps": check_count(num_sweeps, "num_sweeps"),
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

    def _read_info(self, result):
        return {"swap_acceptance": float(np.mean(result.swap_acceptance_trace))}

    def _reads_run_in_threads(self, config):
        return False  # the rungs of one run already share the cores


class CatalystAnnealingSampler(DravenaSampler):
    """Quantum annealing with a learned catalyst term (`SQACatalystAnnealer`):
    each read is one run of opt_iterations anneals, between which the catalyst
    strength of every schedule point is learned; the sample is the
    lowest-energy slice seen in the run.

    Parameters besides num_reads, seed and progress:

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

    `info["catalyst"]` holds, per read, the learned strength of every point.
    """

    annealer = "SQACatalystAnnealer"
    family_parameters = {
        "num_sweeps": [], **_QUANTUM_SCHEDULE, **_QUANTUM_MOVES, "sweeps_per_beta": [], "replicas": [],
        **_CATALYST, "opt_iterations": [], "samples_per_step": [],
    }
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES, "catalyst_types": _catalyst_types()}

    def _configure(self, problem, num_sweeps=100, beta=None, gamma_range=None, gamma_schedule_type="linear",
                   trotter_slices=8, replicas=1, catalyst_type="linear", sweeps_per_beta=1, worldline_sweeps=1,
                   cluster_sweeps=0, opt_iterations=8, samples_per_step=16, learning_rate=0.1):
        beta, gammas, info = _quantum_schedule(problem, num_sweeps, beta, gamma_range, gamma_schedule_type)
        info["catalyst_type"] = catalyst_type
        return {
            "schedule": _dravena.SQASchedule.from_vectors([beta] * len(gammas), gammas),
            "trotter_slices": check_count(trotter_slices, "trotter_slices"),
            "replicas": check_count(replicas, "replicas"),
            "catalyst_type": catalyst_type,
            "run": dict(
                _sweep_counts(
                    sweeps_per_beta=sweeps_per_beta, worldline_sweeps=worldline_sweeps, cluster_sweeps=cluster_sweeps
                ),
                opt_iterations=check_count(opt_iterations, "opt_iterations"),
                samples_per_step=check_count(samples_per_step, "samples_per_step"),
                learning_rate=check_positive(learning_rate, "learning_rate", allow_zero=True),
            ),
            "info": info,
        }

    def _build(self, model, config, replicas):
        return _dravena.SQACatalystAnnealer(
            model, config["schedule"], config["trotter_slices"], replicas=config["replicas"],
            catalyst_type=config["catalyst_type"],
        )

    def _run(self, annealer, config):
        return annealer.run(**config["run"])

    def _read_info(self, result):
        return {"catalyst": list(result.catalyst)}

    def _reads_run_in_threads(self, config):
        return config["replicas"] == 1


class CatalystParallelTemperingSampler(DravenaSampler):
    """Replica exchange of path-integral configurations with a catalyst
    strength learned per rung (`SQAPTCatalystAnnealer`); each read is one run
    and its sample the lowest-energy slice seen.

    Parameters besides num_reads, seed and progress: those of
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
    family_parameters = {
        **QuantumParallelTemperingSampler.family_parameters, **_CATALYST, "opt_interval": [],
    }
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES, "catalyst_types": _catalyst_types()}

    def _configure(self, problem, catalyst_type="linear", opt_interval=4, learning_rate=0.1, **kwargs):
        config = QuantumParallelTemperingSampler._configure(self, problem, **kwargs)
        config["catalyst_type"] = catalyst_type
        config["opt_interval"] = check_count(opt_interval, "opt_interval", minimum=0)
        config["learning_rate"] = check_positive(learning_rate, "learning_rate", allow_zero=True)
        config["info"]["catalyst_type"] = catalyst_type
        return config

    def _build(self, model, config, replicas):
        return _dravena.SQAPTCatalystAnnealer(
            model, config["betas"], config["gammas"], config["trotter_slices"], catalyst_type=config["catalyst_type"]
        )

    def _run(self, annealer, config):
        s = config["sweeps"]
        return annealer.run(
            s["sweeps_per_step"], s["worldline_sweeps"], config["steps"], config["swap_interval"],
            s["cluster_sweeps"], config["opt_interval"], config["learning_rate"],
        )

    def _read_info(self, result):
        return {"swap_acceptance": float(np.mean(result.swap_acceptance_trace)), "catalyst": list(result.catalyst)}

    def _reads_run_in_threads(self, config):
        return False


class ContinuousTimeAnnealingSampler(DravenaSampler, dimod.Initialized):
    """Continuous-time path-integral annealing (`CTPIMCAnnealer`): the
    transverse field falls from gamma_range[0] to gamma_range[1] at the fixed
    inverse temperature beta; each read is one run and its sample the
    lowest-energy imaginary-time-zero configuration measured.

    Parameters besides num_reads, seed and progress:

    num_sweeps (int, default 100)
        Schedule points per read.
    beta, gamma_range, gamma_schedule_type ("linear" by default)
        As for `SimulatedQuantumAnnealingSampler`.
    sweeps_per_beta (int, default 1)
        Engine sweeps at every point.
    qubits_per_update, qubits_per_chain (int, default 1)
        Single-qubit updates (1) or updates of blocks of qubits_per_chain
        consecutive variables.
    initial_states (samples-like, optional)
        Start state of each read, in the variable type of the model; missing
        ones are made by initial_states_generator ("random" (default), "tile"
        or "none"). Without initial_states each read starts from random spins.
    """

    annealer = "CTPIMCAnnealer"
    family_parameters = {
        "num_sweeps": [], **_QUANTUM_SCHEDULE, "sweeps_per_beta": [], "qubits_per_update": [],
        "qubits_per_chain": [], "initial_states": [], "initial_states_generator": [],
    }
    family_properties = {"gamma_schedule_options": SCHEDULE_TYPES}

    def _parse_reads(self, bqm, problem, num_reads, seed, kwargs):
        initial_states = kwargs.pop("initial_states", None)
        generator = kwargs.pop("initial_states_generator", "random")
        if initial_states is None:
            return DravenaSampler._parse_reads(self, bqm, problem, num_reads, seed, kwargs)
        parsed = self.parse_initial_states(
            bqm, initial_states=initial_states, initial_states_generator=generator, num_reads=num_reads,
            seed=seed % 2**32,
        )
        starts = parsed.initial_states
        order = [starts.variables.index(v) for v in problem.labels]
        spins = np.asarray(starts.record.sample, dtype=np.int64)[:, order]
        if bqm.vartype is dimod.BINARY:
            spins = 2 * spins - 1
        return parsed.num_reads, {"initial_states": spins}

    def _configure(self, problem, num_sweeps=100, beta=None, gamma_range=None, gamma_schedule_type="linear",
                   sweeps_per_beta=1, qubits_per_update=1, qubits_per_chain=1):
        beta, gammas, info = _quantum_schedule(problem, num_sweeps, beta, gamma_range, gamma_schedule_type)
        return {
            "schedule": _dravena.SQASchedule.from_vectors([beta] * len(gammas), gammas),
            "sweeps_per_beta": check_count(sweeps_per_beta, "sweeps_per_beta"),
            "qubits_per_update": check_count(qubits_per_update, "qubits_per_update"),
            "qubits_per_chain": check_count(qubits_per_chain, "qubits_per_chain"),
            "info": info,
        }

    def _build(self, model, config, replicas):
        annealer = _dravena.CTPIMCAnnealer(
            model, config["schedule"], qubits_per_update=config["qubits_per_update"],
            qubits_per_chain=config["qubits_per_chain"],
        )
        if "initial_states" in config:
            start = _dravena.State(model.size())
            start.spins = [int(s) for s in config["initial_states"][config["read"]]]
            annealer.set_initial_state(start)
        return annealer

    def _run(self, annealer, config):
        return annealer.run(config["sweeps_per_beta"], reads=1)
