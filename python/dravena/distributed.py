"""Sampling on a Dask cluster: many reads of one problem, many problems, or
many parameter points, with any of the package's samplers.

    from dask.distributed import Client, LocalCluster
    import dravena
    import dravena.distributed as dd

    client = Client(LocalCluster(n_workers=2, threads_per_worker=1))
    sampleset = dd.sample(dravena.SimulatedAnnealingSampler, bqm, num_reads=1000, seed=7, client=client)

This module needs the optional dependency `dask[distributed]`
(`pip install "dravena[distributed]"`); importing `dravena` alone never
imports Dask.

Chunks. The reads of a problem are split into chunks of `chunk_reads` reads
(the last one may be shorter). A chunk is one task: one call
`Sampler().sample(bqm, num_reads=<chunk's reads>, seed=<chunk's seed>, **parameters)`
on a worker, whose samples come back as an int8 array in the problem's
variable order together with the energies and the per-read details; the
client stacks the chunks, in chunk order, into one `dimod.SampleSet`, whose
per-read `info` entries (`finished`, ...) are stacked and whose counts
(`num_finished`) are added up over the chunks. Given `initial_states`, chunk k
starts from the rows of its own reads.

Seeds. A call's master seed (drawn when not given) fixes every chunk's seed:
chunk k gets word k of `numpy.random.SeedSequence(master).generate_state(
n_chunks, dtype=numpy.uint64)`. Those words do not depend on how many are
drawn, so chunk k's seed depends on (master, k) alone, and the samples depend
on (seed, chunk_reads, num_reads, parameters) only: never on the number of
workers, their threads, which worker ran a chunk, or the order in which chunks
finished. The same call with `client=None` runs the same chunks one after the
other in this process and gives the same samples bit for bit. `info` records
`seed` (the master seed), `chunk_reads` and `chunk_seeds`. In a batch, problem
i's master seed is word i of `SeedSequence(seed).generate_state(...)` in the
same way, and is its SampleSet's `info["seed"]`: `sample(sampler, bqm_i,
seed=that, ...)` repeats it alone.

Default chunk size. `default_chunk_reads` takes a read's cost from the
sampler (`read_cost`: the problem's variables plus twice its couplings, the
sweeps and the Trotter slices or rungs of the configuration a call would run,
with the sampler's own defaults), and picks chunks of roughly 50 ms to 2 s of
work (a task costs Dask about a millisecond), aiming at 64 chunks per problem
so that many workers share a call; chunks are whole blocks of the reads a
sampler anneals together (16 for SimulatedAnnealingSampler's lockstep groups,
256 for MultiSpinAnnealingSampler). It depends on the problem, the read count
and the parameters only, never on the cluster, so that a default call gives
the same samples on any cluster.

Data movement. Each distinct problem of a call is sent to the cluster once,
not once per chunk, as numpy vectors: it is the result of one task that the
chunk tasks depend on, so workers fetch it from each other, and a lost copy is
made again (data scattered with `Client.scatter` would be lost with its worker
and fail every chunk). Chunks return compact arrays that are released from the
workers as soon as the client has them.

Faults. A chunk whose worker dies is run again elsewhere by Dask with the same
seed, so the result equals the fault-free one. In a batch, a problem whose
chunk raises (bad input, bad parameters) stops only its own chunks: its entry
of the result holds the exception, the other problems complete. Ctrl-C on the
client cancels every outstanding task of the call and raises
KeyboardInterrupt.

Workers, threads and OpenMP. The runs release the interpreter lock, so a
worker's threads each run a chunk on their own core. Dask's nanny starts
worker processes with OMP_NUM_THREADS=1 (its `distributed.nanny.pre-spawn-
environ` setting), so each chunk then runs on one core: give a machine as many
worker threads (or single-thread worker processes) as it has cores. Processes
isolate crashes and memory; threads share one copy of each problem. To run
fewer, multi-threaded chunks instead (useful when a read is long and reads are
few), start workers with OMP_NUM_THREADS=k and cores/k threads each.
"""

from __future__ import annotations

import math
import secrets
import uuid
import warnings
from collections.abc import Iterator, Mapping, Sequence
from concurrent.futures import CancelledError
from typing import Any

import dimod
import numpy as np

try:
    import distributed
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError(
        'dravena.distributed needs Dask: pip install "dravena[distributed]" (or "dask[distributed]")'
    ) from exc

from ._progress import Progress
from .samplers import DravenaSampler, read_seeds

__all__ = ["sample", "sample_batch", "as_completed", "default_chunk_reads"]

# Tasks shorter than this cost Dask a noticeable share of their time; longer
# than the upper bound, a lost worker or Ctrl-C throws away much work and
# progress moves in coarse steps.
MIN_TASK_SECONDS = 0.05
MAX_TASK_SECONDS = 2.0
# Chunks per problem the default aims at, so that a call of many reads keeps
# many workers busy.
TARGET_CHUNKS = 64

# Info entries that hold one value per read: stacked over the chunks.
PER_READ_INFO = ("finished", "swap_acceptance", "catalyst")
# Info entries that count reads: added up over the chunks.
COUNT_INFO = ("num_finished",)


def default_chunk_reads(sampler, bqm: dimod.BinaryQuadraticModel, num_reads: int, **parameters) -> int:
    """Reads per chunk for `num_reads` reads of `bqm` with these parameters:
    about TARGET_CHUNKS chunks, each of at least MIN_TASK_SECONDS and at most
    MAX_TASK_SECONDS of estimated work (the bounds win), never more than
    num_reads; a multiple of the reads the sampler anneals together (its
    `read_cost`'s block_reads) where the reads allow. Parameters a sampler
    refuses raise here, before any task."""
    sampler_cls = _sampler_class(sampler)
    num_reads = _count(num_reads, "num_reads")
    seconds, block = sampler_cls().read_cost(bqm, **parameters)
    shortest = math.ceil(MIN_TASK_SECONDS / seconds)
    longest = max(1, math.floor(MAX_TASK_SECONDS / seconds))
    spread = math.ceil(num_reads / TARGET_CHUNKS)
    chunk = max(1, min(num_reads, max(shortest, min(spread, longest))))
    if block > 1 and chunk < num_reads:
        chunk = min(num_reads, math.ceil(chunk / block) * block)
    return chunk


# ---------------------------------------------------------------------------
# Checks


def _sampler_class(sampler) -> type[DravenaSampler]:
    cls = sampler if isinstance(sampler, type) else type(sampler)
    if not issubclass(cls, DravenaSampler):
        raise TypeError(f"sampler must be a dravena sampler class or instance, got {sampler!r}")
    return cls


def _count(value, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    return int(value)


def _seed(value) -> int:
    if value is None:
        return secrets.randbits(64)
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise ValueError(f"seed must be a non-negative integer, got {value!r}")
    return int(value)


# ---------------------------------------------------------------------------
# One chunk (runs on a worker, or here when client is None)


class _Problem:
    """A binary quadratic model as it travels: numpy vectors in the client's
    variable order. A pickled dimod model comes back with its variables in
    another order, and a sampler's samples depend on that order."""

    def __init__(self, bqm: dimod.BinaryQuadraticModel):
        self.labels = list(bqm.variables)
        self.vartype = bqm.vartype
        linear, (rows, cols, quadratic), self.offset = bqm.to_numpy_vectors(variable_order=self.labels)
        self.linear = np.asarray(linear, dtype=np.float64)
        index = np.int32 if len(self.labels) < 2**31 else np.int64
        self.rows = np.asarray(rows, dtype=index)
        self.cols = np.asarray(cols, dtype=index)
        self.quadratic = np.asarray(quadratic, dtype=np.float64)

    def bqm(self) -> dimod.BinaryQuadraticModel:
        return dimod.BinaryQuadraticModel.from_numpy_vectors(
            self.linear,
            (self.rows, self.cols, self.quadratic),
            self.offset,
            self.vartype,
            variable_order=self.labels,
        )


def _problem(problem: _Problem) -> _Problem:
    return problem


def _run_chunk(sampler_cls: type, problem: _Problem, num_reads: int, seed: int, parameters: dict) -> dict:
    """One sampler call, its SampleSet reduced to arrays in the problem's
    variable order."""
    bqm = problem.bqm()
    sampleset = sampler_cls().sample(bqm, num_reads=num_reads, seed=seed, **parameters)
    labels = problem.labels
    columns = [sampleset.variables.index(v) for v in labels]
    record = sampleset.record
    info = dict(sampleset.info)
    info.pop("seed", None)
    return {
        "samples": np.ascontiguousarray(record.sample[:, columns], dtype=np.int8),
        "energy": np.asarray(record.energy, dtype=np.float64),
        "num_occurrences": np.asarray(record.num_occurrences, dtype=np.int64),
        "info": info,
    }


# ---------------------------------------------------------------------------
# The problems of a call


class _Job:
    """One problem of a call: its chunks, their seeds and their results."""

    def __init__(self, index, sampler_cls, bqm, parameters, num_reads, seed, chunk_reads):
        self.index = index
        self.sampler_cls = sampler_cls
        self.bqm = bqm
        self.error: BaseException | None = None
        self.parts: list = []
        self.futures: list = []
        try:
            if not isinstance(parameters, Mapping):
                raise TypeError(f"each entry of parameters must be a dict, got {type(parameters).__name__}")
            parameters = dict(parameters)
            parameters.pop("progress", None)
            self.starts, self.generator = _starts(parameters)
            num_reads = parameters.pop("num_reads", num_reads)
            if num_reads is None:  # as the samplers count: one read per initial state, else one
                num_reads = 1 if self.starts is None else len(self.starts[0])
            self.num_reads = _count(num_reads, "num_reads")
            given = 0 if self.starts is None else len(self.starts[0])
            if self.generator == "none" and given < self.num_reads:
                raise ValueError(
                    f"insufficient number of initial states given: {given} for {self.num_reads} reads, and "
                    "initial_states_generator='none' makes no others"
                )
            self.seed = _seed(parameters.pop("seed", seed))
            if not isinstance(bqm, dimod.BinaryQuadraticModel):
                raise TypeError(f"expected a dimod.BinaryQuadraticModel, got {type(bqm).__name__}")
            self.parameters = parameters
            self.problem = _Problem(bqm)
            self.labels = self.problem.labels
            self.vartype = bqm.vartype
            if chunk_reads is None:
                chunk_reads = default_chunk_reads(sampler_cls, bqm, self.num_reads, **parameters)
            self.chunk_reads = _count(chunk_reads, "chunk_reads")
        except Exception as exc:  # a bad entry fails alone
            self.error = exc
            self.num_reads = 0
            self.sizes, self.seeds = [], []
            return
        self.sizes = [min(self.chunk_reads, self.num_reads - s) for s in range(0, self.num_reads, self.chunk_reads)]
        self.seeds = read_seeds(self.seed, len(self.sizes))
        self.parts = [None] * len(self.sizes)
        self.pending = len(self.sizes)

    def chunk_parameters(self, k: int) -> dict:
        """The parameters of chunk k: the call's, with the chunk's own rows of
        the initial states (reads k * chunk_reads onwards), so that read r of
        the call starts where read r of one sampler call would."""
        if self.starts is None:
            return self.parameters
        values, labels = self.starts
        first, size = k * self.chunk_reads, self.sizes[k]
        if self.generator == "tile":
            rows = (first + np.arange(size)) % len(values)
        else:  # "none" has a row for every read; "random" draws the reads beyond the rows
            rows = np.arange(first, min(first + size, len(values)))
        if len(rows) == 0:
            return self.parameters
        return {**self.parameters, "initial_states": (values[rows], labels), "initial_states_generator": self.generator}

    def run_here(self, reporter: Progress) -> None:
        for k, (size, seed) in enumerate(zip(self.sizes, self.seeds)):
            self.parts[k] = _run_chunk(self.sampler_cls, self.problem, size, seed, self.chunk_parameters(k))
            reporter.advance(size)

    def merge(self) -> dimod.SampleSet:
        parts = self.parts
        info: dict[str, Any] = {}
        for key, value in parts[0]["info"].items():
            if key == "timing":
                continue
            if key in COUNT_INFO:
                info[key] = sum(p["info"].get(key, 0) for p in parts)
                continue
            per_read = all(_is_per_read(p["info"].get(key), size) for p, size in zip(parts, self.sizes)) and (
                key in PER_READ_INFO or any(not _same(p["info"].get(key), value) for p in parts[1:])
            )
            info[key] = [x for p in parts for x in p["info"][key]] if per_read else value
        info["seed"] = self.seed
        info["chunk_reads"] = self.chunk_reads
        info["chunk_seeds"] = list(self.seeds)
        info["timing"] = {
            "sampling_ns": sum(p["info"].get("timing", {}).get("sampling_ns", 0) for p in parts),
            "chunks": len(parts),
        }
        return dimod.SampleSet.from_samples(
            (np.concatenate([p["samples"] for p in parts]), self.labels),
            self.vartype,
            np.concatenate([p["energy"] for p in parts]),
            info=info,
            num_occurrences=np.concatenate([p["num_occurrences"] for p in parts]),
        )


def _starts(parameters: dict):
    """((rows, labels) or None, generator): the initial states taken out of
    `parameters`, to be handed out to the chunks by rows."""
    generator = parameters.pop("initial_states_generator", "random")
    states = parameters.pop("initial_states", None)
    if generator not in ("none", "tile", "random"):
        raise ValueError(f"initial_states_generator must be 'none', 'tile' or 'random', got {generator!r}")
    if states is None:
        return None, generator
    values, labels = dimod.as_samples(states)
    if len(values) == 0:
        return None, generator
    return (values, list(labels)), generator


def _unpicklable(parameters: Mapping[str, Any]) -> BaseException | None:
    """A TypeError naming the first parameter that cannot travel to a worker."""
    import cloudpickle  # Dask's own serialiser of task arguments

    for name, value in parameters.items():
        try:
            cloudpickle.dumps(value)
        except Exception as exc:
            return TypeError(
                f"the parameter {name}={value!r} cannot be sent to the workers ({type(exc).__name__}: {exc}); "
                "a cluster's tasks take only values that can be pickled"
            )
    return None


def _is_per_read(value, reads: int) -> bool:
    return isinstance(value, (list, tuple, np.ndarray)) and len(value) == reads


def _same(a, b) -> bool:
    try:
        return bool(np.array_equal(np.asarray(a, dtype=object), np.asarray(b, dtype=object)))
    except Exception:
        return a == b


def _jobs(sampler, bqms, parameters, num_reads, seed, chunk_reads, common) -> list[_Job]:
    """The problems of a batch, each with its master seed."""
    sampler_cls = _sampler_class(sampler)
    if chunk_reads is not None:
        chunk_reads = _count(chunk_reads, "chunk_reads")
    single_bqm = isinstance(bqms, dimod.BinaryQuadraticModel)
    if not single_bqm:
        # Any iterable of problems (a generator too), taken once.
        try:
            bqms = list(bqms)
        except TypeError:
            raise TypeError(
                f"bqms must be a dimod.BinaryQuadraticModel or an iterable of them, got {type(bqms).__name__}"
            ) from None
    if parameters is None:
        if single_bqm:
            raise ValueError("a batch needs a list of problems, a list of parameter dicts, or both")
        parameters = [{}] * len(bqms)
    elif isinstance(parameters, Mapping):
        raise TypeError("parameters must be a list of dicts, one per problem")
    try:
        parameters = list(parameters)
    except TypeError:
        raise TypeError(
            f"parameters must be an iterable of dicts, one per problem, got {type(parameters).__name__}"
        ) from None
    bqms = [bqms] * len(parameters) if single_bqm else list(bqms)
    if len(bqms) != len(parameters):
        raise ValueError(f"{len(bqms)} problems but {len(parameters)} parameter dicts")
    seeds = read_seeds(_seed(seed), len(bqms)) if bqms else []
    return [
        _Job(i, sampler_cls, bqm, {**common, **p} if isinstance(p, Mapping) else p, num_reads, s, chunk_reads)
        for i, (bqm, p, s) in enumerate(zip(bqms, parameters, seeds))
    ]


# ---------------------------------------------------------------------------
# Running the jobs


def _submit(client, jobs: list[_Job], owner: dict) -> None:
    """Every chunk of every runnable job as a task, recorded in owner as
    future -> (job, chunk) as it goes (so that an interruption half-way
    cancels what was queued); each distinct problem is sent once."""
    runnable = [job for job in jobs if job.error is None]
    call = uuid.uuid4().hex[:12]
    # Each distinct problem becomes one task that returns it, rather than
    # scattered data: the client sends it once, workers fetch it from each
    # other, and should the worker holding it die, the scheduler makes it
    # again from the task instead of failing every chunk that needs it.
    shipped: dict[int, Any] = {}
    for job in runnable:
        if id(job.bqm) not in shipped:
            with warnings.catch_warnings():
                # Dask warns of a large graph when a problem is large; it is
                # sent this once, as intended.
                warnings.filterwarnings("ignore", message="Sending large graph", category=UserWarning)
                shipped[id(job.bqm)] = client.submit(
                    _problem, job.problem, key=f"dravena-problem-{call}-{len(shipped)}", pure=False
                )
    for job in runnable:
        problem = shipped[id(job.bqm)]
        for k, (size, seed) in enumerate(zip(job.sizes, job.seeds)):
            future = client.submit(
                _run_chunk,
                job.sampler_cls,
                problem,
                size,
                seed,
                job.chunk_parameters(k),
                key=f"dravena-chunk-{call}-{job.index}-{k}",
                pure=False,
            )
            job.futures.append(future)
            owner[future] = (job, k)


def _drive(jobs: list[_Job], client, reporter: Progress) -> Iterator[tuple[int, Any]]:
    """(index, SampleSet or exception) for every job, as jobs finish."""
    if client is not None:
        # Found here, the fault names its parameter; found by Dask, only a type.
        for job in jobs:
            if job.error is None:
                job.error = _unpicklable(job.parameters)
    for job in jobs:
        if job.error is not None:
            yield job.index, job.error
    if client is None:
        for job in jobs:
            if job.error is not None:
                continue
            try:
                job.run_here(reporter)
            except Exception as exc:
                yield job.index, exc
                continue
            yield job.index, job.merge()
        return

    owner: dict = {}  # the futures not yet taken care of
    try:
        _submit(client, jobs, owner)
        finished = distributed.as_completed(list(owner))
        for future in finished:
            if future not in owner:
                continue  # cancelled here after its problem failed
            job, k = owner[future]
            if future.status == "lost":
                # Its worker died after the chunk finished and before its
                # result was fetched: the scheduler runs it again.
                finished.add(future)
                continue
            del owner[future]
            if job.error is not None:
                continue
            if future.status != "finished":
                # An error of the chunk, or a cancellation from outside this
                # call (another client, a restart): the problem fails alone.
                job.error = (
                    future.exception()
                    if future.status == "error"
                    else CancelledError(f"chunk {k} of problem {job.index} was cancelled ({future.status})")
                )
                others = [f for f in job.futures if f in owner]
                for f in others:
                    del owner[f]
                if others:
                    client.cancel(others)
                job.futures = []
                yield job.index, job.error
                continue
            job.parts[k] = future.result()
            future.release()  # the chunk's arrays leave the worker now
            reporter.advance(job.sizes[k])
            job.pending -= 1
            if job.pending == 0:
                job.futures = []
                yield job.index, job.merge()
    finally:
        if owner:
            client.cancel(list(owner))


def _reporter(progress, jobs: list[_Job], label: str) -> Progress:
    return Progress(progress, sum(job.num_reads for job in jobs), label)


# ---------------------------------------------------------------------------
# Public calls


def sample(
    sampler,
    bqm: dimod.BinaryQuadraticModel,
    *,
    client=None,
    num_reads: int | None = None,
    seed: int | None = None,
    chunk_reads: int | None = None,
    progress=False,
    **parameters,
) -> dimod.SampleSet:
    """`num_reads` reads of one problem, split into chunks of `chunk_reads`
    reads (default: `default_chunk_reads`), each chunk one task on `client`
    (a `dask.distributed.Client`; None runs the same chunks here, one after
    the other). `sampler` is a dravena sampler class or instance; the other
    keyword arguments are its parameters, passed to every chunk unchanged but
    `initial_states`, whose rows go to the chunks in read order (chunk k gets
    those of its own reads, as `initial_states_generator` fills or tiles
    them). `num_reads` defaults, as in the samplers, to the number of initial
    states, else 1. `seed` is the master seed of the chunks' seeds. `progress` is False, True
    (a bar on stderr) or a callable receiving (finished reads, total reads).
    Raises the first error of a chunk, after cancelling the others."""
    sampler_cls = _sampler_class(sampler)
    if chunk_reads is not None:
        chunk_reads = _count(chunk_reads, "chunk_reads")
    job = _Job(0, sampler_cls, bqm, parameters, num_reads, _seed(seed), chunk_reads)
    if job.error is not None:
        raise job.error
    for _, outcome in _drive([job], client, _reporter(progress, [job], sampler_cls.__name__)):
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome
    raise AssertionError("every job yields once")  # pragma: no cover


def as_completed(
    sampler,
    bqms,
    parameters: Sequence[Mapping] | None = None,
    *,
    client=None,
    num_reads: int | None = None,
    seed: int | None = None,
    chunk_reads: int | None = None,
    progress=False,
    **common,
) -> Iterator[tuple[int, dimod.SampleSet | BaseException]]:
    """Yield (index, SampleSet) for the problems of a batch as each finishes
    (see `sample_batch` for the arguments). A problem that failed yields
    (index, the exception) instead. Closing the generator early, or Ctrl-C
    while it waits, cancels the tasks still outstanding. The arguments are
    checked, and the tasks queued, at the first next()."""
    jobs = _jobs(sampler, bqms, parameters, num_reads, seed, chunk_reads, common)
    yield from _drive(jobs, client, _reporter(progress, jobs, _sampler_class(sampler).__name__))


def sample_batch(
    sampler,
    bqms,
    parameters: Sequence[Mapping] | None = None,
    *,
    client=None,
    num_reads: int | None = None,
    seed: int | None = None,
    chunk_reads: int | None = None,
    progress=False,
    **common,
) -> list[dimod.SampleSet | BaseException]:
    """One SampleSet per problem, in input order.

    The problems are a list of BQMs (`parameters` None: the sampler's defaults
    for each), one BQM and a list of parameter dicts (a parameter sweep), or a
    list of BQMs and a list of dicts of the same length (zipped). Keyword
    arguments beyond the named ones are sampler parameters for every problem,
    under those of the dicts. A dict may also hold `num_reads` or `seed` for
    its own problem. `seed` is the batch's
    master seed, from which each problem's is derived. Each problem is split
    into chunks as in `sample`; every chunk of every problem is queued at
    once. An entry whose problem failed (bad input or parameters) holds the
    exception instead of a SampleSet; the other entries complete. `progress`
    counts reads over the whole batch."""
    jobs = _jobs(sampler, bqms, parameters, num_reads, seed, chunk_reads, common)
    results: list = [None] * len(jobs)
    for index, outcome in _drive(jobs, client, _reporter(progress, jobs, _sampler_class(sampler).__name__)):
        results[index] = outcome
    return results
