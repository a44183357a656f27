"""Sampling on a Dask cluster: a LocalCluster of two single-thread worker
processes (so that every problem and chunk result really crosses a process
boundary) against the same chunks run here with client=None."""

import os
import signal
import threading
import time

import dimod
import numpy as np
import pytest

import dravena
from conftest import run_child

distributed = pytest.importorskip("distributed")
dd = pytest.importorskip("dravena.distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50
    )
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def spin_bqm(n=12, seed=1):
    return dimod.generators.ran_r(1, n, seed=seed)


def binary_bqm(n=10, seed=2):
    rng = np.random.default_rng(seed)
    bqm = dimod.BinaryQuadraticModel("BINARY")
    labels = [f"x{k}" for k in range(n)]  # labels that are not 0..n-1 and not sorted as they come
    for k in rng.permutation(n):
        bqm.add_variable(labels[k], float(rng.normal()))
    for a in range(n):
        for b in range(a + 1, n):
            if rng.random() < 0.4:
                bqm.add_interaction(labels[a], labels[b], float(rng.normal()))
    return bqm


def same_result(a, b):
    """Samples, energies and variables bit for bit, and info apart from timing."""
    assert list(a.variables) == list(b.variables)
    assert a.vartype is b.vartype
    np.testing.assert_array_equal(a.record.sample, b.record.sample)
    np.testing.assert_array_equal(a.record.energy, b.record.energy)
    assert {k: v for k, v in a.info.items() if k != "timing"} == {k: v for k, v in b.info.items() if k != "timing"}


FAMILIES = {
    "SimulatedAnnealing": (dravena.SimulatedAnnealingSampler, dict(num_sweeps=100)),
    "ParallelTempering": (dravena.ParallelTemperingSampler, dict(num_sweeps=50, num_replicas=4)),
    "SimulatedQuantumAnnealing": (dravena.SimulatedQuantumAnnealingSampler, dict(num_sweeps=30, trotter_slices=4)),
    "QuantumParallelTempering": (
        dravena.QuantumParallelTemperingSampler,
        dict(num_sweeps=10, num_replicas=3, trotter_slices=4),
    ),
    "CatalystAnnealing": (
        dravena.CatalystAnnealingSampler,
        dict(num_sweeps=10, trotter_slices=4, opt_iterations=2, samples_per_step=2),
    ),
    "CatalystParallelTempering": (
        dravena.CatalystParallelTemperingSampler,
        dict(num_sweeps=10, num_replicas=3, trotter_slices=4),
    ),
    "ContinuousTimeAnnealing": (dravena.ContinuousTimeAnnealingSampler, dict(num_sweeps=10)),
}


@pytest.mark.parametrize("family", FAMILIES, ids=list(FAMILIES))
def test_cluster_result_equals_the_local_one_bit_for_bit(client, family):
    sampler, parameters = FAMILIES[family]
    for bqm in (spin_bqm(), binary_bqm()):
        there = dd.sample(sampler, bqm, client=client, num_reads=7, seed=11, chunk_reads=3, **parameters)
        here = dd.sample(sampler(), bqm, client=None, num_reads=7, seed=11, chunk_reads=3, **parameters)
        same_result(there, here)
        assert len(there) == 7 and there.info["chunk_reads"] == 3


def test_chunks_are_seeded_sampler_calls():
    # The documented derivation, computed independently: chunk k is the
    # sampler's own call with word k of SeedSequence(seed).generate_state.
    bqm = binary_bqm()
    result = dd.sample(dravena.SimulatedAnnealingSampler, bqm, num_reads=5, seed=2024, chunk_reads=2, num_sweeps=50)
    words = [int(w) for w in np.random.SeedSequence(2024).generate_state(3, dtype=np.uint64)]
    assert result.info["chunk_seeds"] == words and result.info["seed"] == 2024
    rows = []
    for size, seed in zip([2, 2, 1], words):
        alone = dravena.SimulatedAnnealingSampler().sample(bqm, num_reads=size, seed=seed, num_sweeps=50)
        rows.append(alone.record.sample[:, [alone.variables.index(v) for v in bqm.variables]])
    mine = result.record.sample[:, [result.variables.index(v) for v in bqm.variables]]
    np.testing.assert_array_equal(mine, np.concatenate(rows))


def test_result_depends_on_seed_and_chunk_size_only(client):
    bqm = spin_bqm(16)
    kw = dict(num_sweeps=50, chunk_reads=4)
    first = dd.sample(dravena.SimulatedAnnealingSampler, bqm, client=client, num_reads=12, seed=5, **kw)
    again = dd.sample(dravena.SimulatedAnnealingSampler, bqm, client=client, num_reads=12, seed=5, **kw)
    same_result(first, again)
    # More reads at the same chunk size extend the same chunks.
    longer = dd.sample(dravena.SimulatedAnnealingSampler, bqm, client=client, num_reads=20, seed=5, **kw)
    np.testing.assert_array_equal(longer.record.sample[:12], first.record.sample)
    other = dd.sample(dravena.SimulatedAnnealingSampler, bqm, client=client, num_reads=12, seed=6, **kw)
    assert not np.array_equal(other.record.sample, first.record.sample)


def test_per_read_info_is_stacked_over_chunks(client):
    result = dd.sample(
        dravena.ParallelTemperingSampler,
        spin_bqm(),
        client=client,
        num_reads=5,
        seed=3,
        chunk_reads=2,
        num_sweeps=20,
        num_replicas=4,
    )
    assert len(result.info["swap_acceptance"]) == 5
    assert len(result.info["betas"]) == 4  # the ladder is the call's, not per read
    assert result.info["timing"]["chunks"] == 3


def test_read_flags_and_counts_cover_every_chunk():
    result = dd.sample(dravena.SimulatedAnnealingSampler, spin_bqm(), num_reads=7, seed=1, chunk_reads=3, num_sweeps=10)
    assert result.info["finished"] == [True] * 7 and result.info["num_finished"] == 7


# Three independent ferromagnetic pairs at beta = 1e6: every aligned state is
# a ground state that no move leaves, so each read returns its start.
PAIRS = dimod.BinaryQuadraticModel({}, {(f"p{k}", f"q{k}"): -1.0 for k in range(3)}, 0.0, "SPIN")
PAIR_LABELS = ["q2", "p0", "q1", "p2", "q0", "p1"]  # another order than the model's
ALIGNED = [[c, a, b, c, a, b] for a in (1, -1) for b in (1, -1) for c in (1, -1)]  # the 8 states, pair by pair
FROZEN_SA = dict(num_sweeps=3, beta_range=(1e6, 1e6), return_state="final")


@pytest.mark.parametrize(
    "rows, generator, num_reads, expected",
    [
        (8, "none", 8, list(range(8))),
        (8, "random", None, list(range(8))),  # num_reads: one per initial state
        (5, "tile", 8, [0, 1, 2, 3, 4, 0, 1, 2]),
        (5, "random", 8, [0, 1, 2, 3, 4]),  # the other reads start at random
    ],
    ids=["none", "as-many-reads", "tile", "random-fill"],
)
def test_each_chunk_starts_from_its_own_initial_states(client, rows, generator, num_reads, expected):
    starts = (np.array(ALIGNED[:rows]), PAIR_LABELS)
    kw = dict(initial_states=starts, initial_states_generator=generator, num_reads=num_reads, **FROZEN_SA)
    result = dd.sample(dravena.SimulatedAnnealingSampler, PAIRS, client=client, seed=4, chunk_reads=3, **kw)
    got = [[int(sample[v]) for v in PAIR_LABELS] for sample in result.samples(sorted_by=None)]
    assert len(got) == 8 and got[: len(expected)] == [ALIGNED[r] for r in expected]
    if generator != "random" or num_reads is None:
        # Every read starts from a given state: the direct call returns the same.
        direct = dravena.SimulatedAnnealingSampler().sample(PAIRS, seed=4, **kw)
        assert got == [[int(sample[v]) for v in PAIR_LABELS] for sample in direct.samples(sorted_by=None)]


def test_a_problem_is_shipped_once_per_call(client):
    submitted = []

    class Spy:
        def __getattr__(self, name):
            return getattr(client, name)

        def submit(self, fn, *args, **kwargs):
            # Types only, so that no future outlives the test.
            submitted.append((fn.__name__, [type(a) for a in args]))
            return client.submit(fn, *args, **kwargs)

    bqm = spin_bqm(40)
    sweep = [dict(num_sweeps=20, beta_range=(0.1, b)) for b in (1.0, 2.0, 3.0)]
    results = dd.sample_batch(dravena.SimulatedAnnealingSampler, bqm, sweep, client=Spy(), num_reads=6, chunk_reads=2)
    assert all(isinstance(r, dimod.SampleSet) for r in results)
    carrying = [name for name, types in submitted if dimod.BinaryQuadraticModel in types or dd._Problem in types]
    assert carrying == ["_problem"]
    chunks = [types for name, types in submitted if name == "_run_chunk"]
    assert len(chunks) == 9 and all(issubclass(types[1], distributed.Future) for types in chunks)


def test_nothing_stays_on_the_cluster_after_a_call(client):
    dd.sample(dravena.SimulatedAnnealingSampler, spin_bqm(), client=client, num_reads=6, chunk_reads=2, num_sweeps=20)

    def held(dask_scheduler):
        return [str(k) for k in dask_scheduler.tasks]

    deadline = time.monotonic() + 30  # the loop ends as soon as the scheduler has let go; a busy machine delays that
    while client.run_on_scheduler(held) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.run_on_scheduler(held) == []


BATCH = [spin_bqm(10, seed=s) for s in range(4)]


@pytest.mark.parametrize(
    "bqms, parameters",
    [
        (BATCH, None),
        (BATCH[0], [dict(num_sweeps=s) for s in (10, 20, 30)]),
        (BATCH[:3], [dict(num_sweeps=s) for s in (10, 20, 30)]),
    ],
    ids=["problems", "parameter-sweep", "zipped"],
)
def test_batch_entries_are_in_input_order_and_repeat_alone(client, bqms, parameters):
    results = dd.sample_batch(
        dravena.SimulatedAnnealingSampler, bqms, parameters, client=client, num_reads=3, seed=9, chunk_reads=2
    )
    problems = bqms if isinstance(bqms, list) else [bqms] * len(parameters)
    assert len(results) == len(problems)
    for k, result in enumerate(results):
        p = (parameters or [{}] * len(problems))[k]
        alone = dd.sample(
            dravena.SimulatedAnnealingSampler, problems[k], num_reads=3, seed=result.info["seed"], chunk_reads=2, **p
        )
        same_result(result, alone)
    local = dd.sample_batch(dravena.SimulatedAnnealingSampler, bqms, parameters, num_reads=3, seed=9, chunk_reads=2)
    for there, here in zip(results, local):
        same_result(there, here)


def nan_bqm():
    return dimod.BinaryQuadraticModel({0: float("nan"), 1: 1.0}, {(0, 1): 1.0}, 0.0, "SPIN")


def test_a_failing_problem_fails_only_its_own_entry(client):
    bqms = [spin_bqm(8, 1), nan_bqm(), spin_bqm(8, 2), "not a model", spin_bqm(8, 3)]
    parameters = [dict(num_sweeps=10), dict(num_sweeps=10), dict(num_sweeps=0), dict(num_sweeps=10), 7]
    results = dd.sample_batch(
        dravena.SimulatedAnnealingSampler, bqms, parameters, client=client, num_reads=4, chunk_reads=1
    )
    kinds = [type(r).__name__ for r in results]
    assert kinds == ["SampleSet", "ValueError", "ValueError", "TypeError", "TypeError"]
    assert "num_sweeps" in str(results[2])
    yielded = list(
        dd.as_completed(dravena.SimulatedAnnealingSampler, bqms, parameters, client=client, num_reads=4, chunk_reads=1)
    )
    assert sorted(i for i, _ in yielded) == list(range(5))
    assert [type(r).__name__ for _, r in sorted(yielded, key=lambda x: x[0])] == kinds


def test_a_batch_takes_any_iterable_of_problems_and_parameters():
    kw = dict(num_reads=3, seed=9, chunk_reads=2)
    listed = dd.sample_batch(dravena.SimulatedAnnealingSampler, BATCH[:3], [dict(num_sweeps=10)] * 3, **kw)
    generated = dd.sample_batch(
        dravena.SimulatedAnnealingSampler, (b for b in BATCH[:3]), (dict(num_sweeps=10) for _ in range(3)), **kw
    )
    for a, b in zip(listed, generated, strict=True):
        same_result(a, b)
    unparametrised = dd.sample_batch(dravena.SimulatedAnnealingSampler, iter(BATCH[:2]), num_sweeps=10, **kw)
    assert [len(r) for r in unparametrised] == [3, 3]
    with pytest.raises(TypeError, match="bqms must be a dimod.BinaryQuadraticModel or an iterable of them, got int"):
        dd.sample_batch(dravena.SimulatedAnnealingSampler, 7)


def test_a_parameter_that_cannot_reach_the_workers_is_named(client):
    stop = threading.Event().is_set  # holds a lock: it cannot be pickled
    with pytest.raises(TypeError, match="the parameter interrupt_function=.* cannot be sent to the workers"):
        dd.sample(dravena.SimulatedAnnealingSampler, spin_bqm(), client=client, num_reads=2, interrupt_function=stop)
    results = dd.sample_batch(
        dravena.SimulatedAnnealingSampler,
        BATCH[:2],
        [dict(interrupt_function=stop), {}],
        client=client,
        num_reads=2,
        num_sweeps=10,
    )
    assert isinstance(results[0], TypeError) and "interrupt_function" in str(results[0])
    assert len(results[1]) == 2
    # Here, with nothing to send, the same call runs.
    assert len(dd.sample(dravena.SimulatedAnnealingSampler, spin_bqm(), num_reads=2, interrupt_function=stop)) == 2


def test_a_single_call_raises_its_chunks_error(client):
    with pytest.raises(ValueError) as here:
        dravena.SimulatedAnnealingSampler().sample(nan_bqm(), num_reads=1)
    with pytest.raises(ValueError) as there:
        dd.sample(dravena.SimulatedAnnealingSampler, nan_bqm(), client=client, num_reads=4, chunk_reads=1)
    assert str(there.value) == str(here.value)


def test_as_completed_yields_each_problem_once(client):
    seen = dict(
        dd.as_completed(
            dravena.SimulatedAnnealingSampler,
            BATCH,
            [{}, dict(num_sweeps=20), {}, {}],
            client=client,
            num_reads=2,
            seed=1,
            chunk_reads=1,
            num_sweeps=10,
        )
    )
    assert sorted(seen) == [0, 1, 2, 3]
    assert all(len(s) == 2 for s in seen.values())
    # Keyword parameters apply to every problem, under each dict's own.
    alone = dd.sample(
        dravena.SimulatedAnnealingSampler,
        BATCH[1],
        num_reads=2,
        seed=seen[1].info["seed"],
        chunk_reads=1,
        num_sweeps=20,
    )
    same_result(seen[1], alone)


def test_closing_as_completed_early_cancels_the_rest(client):
    stream = dd.as_completed(
        dravena.SimulatedAnnealingSampler, BATCH, [dict(num_sweeps=2000)] * 4, client=client, num_reads=8, chunk_reads=1
    )
    next(stream)
    stream.close()

    def held(dask_scheduler):
        return [str(k) for k, ts in dask_scheduler.tasks.items() if ts.state != "processing"]

    deadline = time.monotonic() + 30  # the loop ends as soon as the scheduler has let go; a busy machine delays that
    while client.run_on_scheduler(held) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.run_on_scheduler(held) == []


def test_progress_counts_reads(client):
    seen = []
    dd.sample_batch(
        dravena.SimulatedAnnealingSampler,
        BATCH[:2],
        [dict(num_sweeps=10)] * 2,
        client=client,
        num_reads=5,
        chunk_reads=2,
        progress=lambda done, total: seen.append((done, total)),
    )
    assert [t for _, t in seen] == [10] * 6
    assert [d for d, _ in seen] == sorted(d for d, _ in seen) and seen[-1][0] == 10


BAD_CALLS = [
    (dict(num_reads=0), ValueError),
    (dict(num_reads=2.0), ValueError),
    (dict(chunk_reads=0), ValueError),
    (dict(seed=-1), ValueError),
    (dict(sampler=dimod.ExactSolver), TypeError),
    (dict(bqm={"a": 1}), TypeError),
    (dict(initial_states_generator="none"), ValueError),
    (dict(initial_states=[[1] * 12], initial_states_generator="none"), ValueError),
]


@pytest.mark.parametrize("change, error", BAD_CALLS, ids=[next(iter(c)) + str(k) for k, (c, _) in enumerate(BAD_CALLS)])
def test_bad_calls_raise_before_any_task(change, error):
    args = dict(sampler=dravena.SimulatedAnnealingSampler, bqm=spin_bqm(), num_reads=2) | change
    with pytest.raises(error):
        dd.sample(args.pop("sampler"), args.pop("bqm"), client=None, **args)


def test_batch_shapes_that_do_not_match_are_refused():
    with pytest.raises(ValueError):
        dd.sample_batch(dravena.SimulatedAnnealingSampler, BATCH[:2], [{}] * 3)
    with pytest.raises(ValueError):
        dd.sample_batch(dravena.SimulatedAnnealingSampler, BATCH[0])
    with pytest.raises(TypeError):
        dd.sample_batch(dravena.SimulatedAnnealingSampler, BATCH, {"num_sweeps": 10})


SA, SQA = dravena.SimulatedAnnealingSampler, dravena.SimulatedQuantumAnnealingSampler
MS, AUTO = dravena.MultiSpinAnnealingSampler, dravena.AutoSampler


@pytest.mark.parametrize(
    "sampler, n, num_reads, parameters, expected",
    [
        (SA, 10, 1000, dict(num_sweeps=100), 1000),  # cheap reads: one chunk, as tasks would be too short
        (SA, 100, 1000, dict(num_sweeps=1000), 16),  # 15 ms reads: 64 chunks of 16 reads
        (SA, 100, 10000, dict(num_sweeps=1000), 144),  # many reads: about 2 s, whole lockstep groups
        (SA, 100, 10, dict(num_sweeps=1000), 10),  # a lockstep group larger than the reads
        (SA, 400, 64, dict(num_sweeps=1000), 16),  # long reads, still a whole group
        (SQA, 100, 64, dict(num_sweeps=1000), 1),  # long reads run alone: one per chunk
        (SQA, 100, 1000, dict(num_sweeps=10), 21),  # short reads: at least 50 ms per chunk
        (SQA, 100, 1000, {}, 16),  # the sampler's own default of 250 points, not 1000
        (MS, 100, 1000, dict(num_sweeps=1000), 256),  # a whole block of 256 reads
        (MS, 100, 100000, dict(num_sweeps=1000), 1792),  # whole blocks, about 64 chunks
        (AUTO, 100, 100000, dict(num_sweeps=1000), 1792),  # +-1 couplings: the multi-spin engine's blocks
    ],
)
def test_default_chunk_size(sampler, n, num_reads, parameters, expected):
    assert dd.default_chunk_reads(sampler, spin_bqm(n), num_reads, **parameters) == expected


def test_default_chunks_of_the_automatic_sampler_follow_its_engine():
    # Real couplings go to simulated annealing: its lockstep groups of 16.
    gaussian = spin_bqm(100)
    for u, v in gaussian.quadratic:
        gaussian.set_quadratic(u, v, gaussian.quadratic[(u, v)] * 1.37)
    gaussian.set_quadratic(0, 1, 0.11)
    assert dd.default_chunk_reads(AUTO, gaussian, 10000, num_sweeps=1000) == 144
    # Parameters that are not the sampler's own do not change the estimate;
    # a refused value raises before any task.
    assert dd.default_chunk_reads(SA, spin_bqm(100), 10000, num_sweeps=1000, return_state="final") == 144
    with pytest.raises(ValueError, match="num_sweeps"):
        dd.default_chunk_reads(SA, spin_bqm(100), 10000, num_sweeps=0)


def test_importing_dravena_does_not_import_dask():
    proc = run_child(
        "import sys, dravena; print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))"
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "[]"


def test_a_worker_killed_mid_call_changes_nothing(client):
    # Reads of about 0.1 s: the victim is killed while it runs a chunk.
    bqm = spin_bqm(100, seed=4)
    kw = dict(num_reads=12, seed=77, chunk_reads=1, num_sweeps=6000)
    expected = dd.sample(dravena.SimulatedAnnealingSampler, bqm, client=None, **kw)
    pids = client.run(os.getpid)
    killed = []

    def kill_once(done, total):
        if done >= 2 and not killed:
            busy = [address for address, keys in client.processing().items() if keys]
            os.kill(pids[busy[0]], signal.SIGKILL)
            killed.append(pids[busy[0]])

    result = dd.sample(dravena.SimulatedAnnealingSampler, bqm, client=client, progress=kill_once, **kw)
    assert killed
    same_result(result, expected)
    client.wait_for_workers(2, timeout=60)
    assert killed[0] not in client.run(os.getpid).values()


def test_ctrl_c_cancels_the_call_within_a_second(client):
    bqm = spin_bqm(100, seed=5)  # reads of about 0.3 s: the call would take 15 s or more
    main = threading.main_thread().ident
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)

    timer = threading.Timer(1.0, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            dd.sample(
                dravena.SimulatedAnnealingSampler, bqm, client=client, num_reads=100, chunk_reads=1, num_sweeps=20000
            )
        returned = time.monotonic()
    finally:
        timer.cancel()
    # The cancellation is one round trip to the scheduler: the bound is a
    # second plus a few round trips timed now, on the machine as loaded as
    # it was for the call.
    trips = []
    for _ in range(3):
        t0 = time.monotonic()
        client.run_on_scheduler(lambda: None)
        trips.append(time.monotonic() - t0)
    assert sent and returned - sent[0] < 1.0 + 5 * max(trips)

    # The scheduler takes the cancellation in its own time; the chunks that
    # were running finish, and nothing queued may start.
    def queued(dask_scheduler):
        return [str(k) for k, ts in dask_scheduler.tasks.items() if ts.state in ("waiting", "queued", "no-worker")]

    deadline = time.monotonic() + 20  # the loop ends as soon as the queue is empty
    while client.run_on_scheduler(queued) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.run_on_scheduler(queued) == []
