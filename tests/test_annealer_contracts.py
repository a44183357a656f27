"""Contracts every annealer keeps, checked on one table of annealers.

Each entry builds an annealer on a dense or a sparse model, runs it and reduces the
result to a uniform view, so reproducibility, thread independence, trace shapes,
best-energy bookkeeping and release of the interpreter lock are tested once for all.
"""

import math
import threading
import time
from dataclasses import dataclass, field

import pytest

import _dravena as dv
from conftest import make_problem, run_python

N_SPINS = 12
SCHEDULE = [0.1, 0.3, 0.6, 1.0, 1.5, 2.0]
REPLICAS = 7  # odd and above the thread count, so a static split gives unequal blocks
PT_BETAS = [0.2, 0.5, 1.0, 2.0]
PT_STEPS = 6
CT_GAMMAS = [2.0, 1.5, 1.0, 0.6, 0.3, 0.1]  # transverse field of each SCHEDULE step
CT_READS = 3
SQA_GAMMAS = [3.0, 2.0, 1.2, 0.6, 0.3, 0.05]
SQA_SLICES = 4
SQA_PT_GAMMAS = [2.0, 1.0, 0.5, 0.25]


@dataclass
class View:
    # (label, spins, energy) for every best state the result reports
    bests: list
    # named traces, each expected to have `trace_len` entries
    traces: dict
    trace_len: int
    # (label, best energy, trace names it must not exceed)
    bounds: list
    # (label, spins, energy) of states whose energy is a current (not best) energy
    currents: list = field(default_factory=list)
    # other outputs of the run, compared only for exact repetition
    extras: dict = field(default_factory=dict)

    def key(self):
        """Everything the run produced, as plain Python values for exact comparison."""
        return (
            [(lbl, list(s), e) for lbl, s, e in self.bests],
            sorted(self.traces.items()),
            [(lbl, list(s), e) for lbl, s, e in self.currents],
            sorted(self.extras.items()),
        )


def view_annealer(r):
    return View(
        bests=[("best", r.best_state.spins, r.best_energy)],
        traces={"energy_trace": r.energy_trace},
        trace_len=len(SCHEDULE),
        bounds=[("best", r.best_energy, ["energy_trace"])],
    )


def view_replica(r):
    reps = r.replicas
    bests = [("global", r.global_best_state.spins, r.global_best_energy)]
    traces = {
        "average_energy_trace": r.average_energy_trace,
        "average_magnetization_trace": r.average_magnetization_trace,
    }
    bounds = [("global", r.global_best_energy, ["average_energy_trace"])]
    for k, rep in enumerate(reps):
        bests.append((f"replica{k}", rep.best_state.spins, rep.best_energy))
        traces[f"energy_trace{k}"] = rep.energy_trace
        traces[f"magnetization_trace{k}"] = rep.magnetization_trace
        bounds.append((f"replica{k}", rep.best_energy, [f"energy_trace{k}"]))
        bounds.append(("global", r.global_best_energy, [f"energy_trace{k}"]))
    currents = [(f"final{k}", rep.final_state.spins, rep.final_energy) for k, rep in enumerate(reps)]
    return View(bests=bests, traces=traces, trace_len=len(SCHEDULE), bounds=bounds, currents=currents)


def view_sqa(r):
    v = view_annealer(r)
    v.currents = [(f"final{k}", st.spins, e) for k, (st, e) in enumerate(zip(r.final_states, r.final_energies))]
    return v


def view_pt(r):
    currents = [(f"rung{k}", st.spins, e) for k, (st, e) in enumerate(zip(r.final_states, r.final_energies))]
    return View(
        bests=[("best", r.best_state.spins, r.best_energy)],
        traces={"average_energy_trace": r.average_energy_trace, "swap_acceptance_trace": r.swap_acceptance_trace},
        trace_len=PT_STEPS,
        bounds=[("best", r.best_energy, ["average_energy_trace"])],
        currents=currents,
    )


def view_ctpimc(r):
    return View(
        bests=[("best", r.best_state.spins, r.best_energy)],
        traces={"energy_trace": r.energy_trace},
        trace_len=len(SCHEDULE),
        bounds=[("best", r.best_energy, ["energy_trace"])],
    )


def view_multispin(r):
    # Reads are rows of arrays; each read's best bounds nothing traced per read.
    bests = [("global", r.global_best_state.spins, r.global_best_energy)]
    bests += [(f"read{k}", list(s), e) for k, (s, e) in enumerate(zip(r.best_states, r.best_energies))]
    return View(
        bests=bests,
        traces={"average_energy_trace": r.average_energy_trace},
        trace_len=len(SCHEDULE),
        bounds=[("global", r.global_best_energy, ["average_energy_trace"])],
        extras={"final_states": r.final_states.tobytes()},
    )


CATALYST_ITERATIONS = 2


def view_sqa_catalyst(r):
    # One energy_trace entry per optimisation iteration; one strength per schedule point.
    v = view_annealer(r)
    v.trace_len = CATALYST_ITERATIONS
    v.extras["catalyst"] = r.catalyst
    return v


def view_pt_catalyst(r):
    v = view_pt(r)
    v.extras["catalyst"] = r.catalyst
    return v


# Each model kind exercises a different catalyst kind.
CATALYST_OF = {"dense": "product", "sparse": "staggered", "dense-int": "mean_field", "sparse-int": "linear"}


def run_sqa_with_sweep_observer(a, scale=1):
    observer = dv.SQAStateTraceObserver()
    observer.stride = 2
    return a.run(2 * scale, 1, 1, observer=observer)


@dataclass
class Entry:
    name: str
    kind: str
    build: object  # model -> annealer
    run: object  # (annealer, scale) -> result; scale multiplies the work
    view: object  # result -> View

    @property
    def id(self):
        return f"{self.name}-{self.kind}"

    def problem(self):
        return make_problem(self.kind, N_SPINS, seed=2024)

    def annealer(self):
        p = self.problem()
        return p, self.build(p.model)


def _entries():
    out = []
    for kind in ("dense", "sparse", "dense-int", "sparse-int"):
        out += [
            Entry(
                "Annealer",
                kind,
                lambda m: dv.Annealer(m, dv.AnnealSchedule.from_betas(SCHEDULE)),
                lambda a, scale=1: a.run(3 * scale),
                view_annealer,
            ),
            Entry(
                "ReplicaAnnealer",
                kind,
                lambda m: dv.ReplicaAnnealer(m, dv.AnnealSchedule.from_betas(SCHEDULE), REPLICAS),
                lambda a, scale=1: a.run(3 * scale),
                view_replica,
            ),
            Entry(
                "ParallelTemperingAnnealer",
                kind,
                lambda m: dv.ParallelTemperingAnnealer(m, PT_BETAS),
                lambda a, scale=1: a.run(2 * scale, PT_STEPS, 2),
                view_pt,
            ),
            Entry(
                "SQAAnnealer",
                kind,
                lambda m: dv.SQAAnnealer(m, dv.SQASchedule.from_vectors(SCHEDULE, SQA_GAMMAS), SQA_SLICES, REPLICAS),
                lambda a, scale=1: a.run(2 * scale, 1, 1),
                view_sqa,
            ),
            Entry(
                "SQALanesAnnealer",
                kind,
                lambda m: dv.SQALanesAnnealer(
                    m, dv.SQASchedule.from_vectors(SCHEDULE, SQA_GAMMAS), SQA_SLICES, REPLICAS
                ),
                lambda a, scale=1: a.run(2 * scale, 1),
                view_sqa,
            ),
            Entry(
                # Eight lanes of two slices: every slice's ring neighbours across a lane boundary.
                "SQALanesAnnealer-16-slices",
                kind,
                lambda m: dv.SQALanesAnnealer(m, dv.SQASchedule.from_vectors(SCHEDULE, SQA_GAMMAS), 16, 3),
                lambda a, scale=1: a.run(2 * scale, 1),
                view_sqa,
            ),
            Entry(
                "SQAAnnealer+sweep-observer",
                kind,
                lambda m: dv.SQAAnnealer(m, dv.SQASchedule.from_vectors(SCHEDULE, SQA_GAMMAS), SQA_SLICES, REPLICAS),
                run_sqa_with_sweep_observer,
                view_sqa,
            ),
            Entry(
                "SQAParallelTemperingAnnealer",
                kind,
                lambda m: dv.SQAParallelTemperingAnnealer(m, PT_BETAS, SQA_PT_GAMMAS, SQA_SLICES),
                lambda a, scale=1: a.run(scale, 1, PT_STEPS, 2, 1),
                view_pt,
            ),
            Entry(
                "SQACatalystAnnealer",
                kind,
                lambda m, c=CATALYST_OF[kind]: dv.SQACatalystAnnealer(
                    m, dv.SQASchedule.from_vectors(SCHEDULE, SQA_GAMMAS), SQA_SLICES, REPLICAS, catalyst_type=c
                ),
                # Few parallel regions per run, and the work grows with scale inside them.
                lambda a, scale=1: a.run(
                    4 * scale, scale, scale, opt_iterations=CATALYST_ITERATIONS, samples_per_step=2
                ),
                view_sqa_catalyst,
            ),
            Entry(
                "SQAPTCatalystAnnealer",
                kind,
                lambda m, c=CATALYST_OF[kind]: dv.SQAPTCatalystAnnealer(
                    m, PT_BETAS, SQA_PT_GAMMAS, SQA_SLICES, catalyst_type=c
                ),
                lambda a, scale=1: a.run(2 * scale, scale, PT_STEPS, 2, scale, opt_interval=2),
                view_pt_catalyst,
            ),
        ]
        if kind.endswith("-int"):
            # Small integer couplings and fields: the class multi-spin coding takes.
            out.append(
                Entry(
                    "MultiSpinAnnealer",
                    kind,
                    lambda m: dv.MultiSpinAnnealer(m, dv.AnnealSchedule.from_betas(SCHEDULE), REPLICAS),
                    lambda a, scale=1: a.run(3 * scale),
                    view_multispin,
                )
            )
        for qpu, qpc in ((1, 1), (2, 5)):
            out.append(
                Entry(
                    f"CTPIMCAnnealer-q{qpu}x{qpc}",
                    kind,
                    lambda m, qpu=qpu, qpc=qpc: dv.CTPIMCAnnealer(
                        m, dv.SQASchedule.from_vectors(SCHEDULE, CT_GAMMAS), qpu, qpc
                    ),
                    lambda a, scale=1: a.run(2 * scale, CT_READS),
                    view_ctpimc,
                )
            )
    return out


ENTRIES = _entries()
BY_ID = {e.id: e for e in ENTRIES}
entries = pytest.mark.parametrize("entry", ENTRIES, ids=[e.id for e in ENTRIES])


def seeded_key(entry_id, seed):
    """Run a freshly built annealer after set_seed; usable in a subprocess too."""
    entry = BY_ID[entry_id]
    _, ann = entry.annealer()
    ann.set_seed(seed)
    return entry.view(entry.run(ann)).key()


@entries
def test_same_seed_repeats_exactly(entry):
    _, ann = entry.annealer()
    ann.set_seed(77)
    first = entry.view(entry.run(ann)).key()
    ann.set_seed(77)
    again = entry.view(entry.run(ann)).key()
    assert again == first
    # A second annealer seeded alike follows the same stream.
    assert seeded_key(entry.id, 77) == first


@entries
def test_consecutive_runs_continue_the_stream(entry):
    _, ann = entry.annealer()
    ann.set_seed(5)
    first = entry.view(entry.run(ann)).key()
    second = entry.view(entry.run(ann)).key()
    assert first != second
    ann.set_seed(6)
    assert entry.view(entry.run(ann)).key() != first


@entries
def test_result_does_not_depend_on_thread_count(entry):
    code = f"from test_annealer_contracts import seeded_key\nprint(repr(seeded_key({entry.id!r}, 4242)))\n"
    one = run_python(code, 1)
    two = run_python(code, 2)
    assert one == two
    assert one.strip() == repr(seeded_key(entry.id, 4242))


@entries
def test_trace_lengths(entry):
    _, ann = entry.annealer()
    ann.set_seed(1)
    v = entry.view(entry.run(ann))
    for name, trace in v.traces.items():
        assert len(trace) == v.trace_len, name
    for _, spins, _ in v.bests + v.currents:
        assert len(spins) == N_SPINS


@entries
def test_reported_energies_match_the_model(entry):
    p, ann = entry.annealer()
    ann.set_seed(2)
    v = entry.view(entry.run(ann))
    for label, spins, energy in v.bests + v.currents:
        assert set(spins) <= {-1, 1}, label
        # The annealers accumulate energy changes, so allow rounding drift only.
        assert energy == pytest.approx(p.model.energy(spins), abs=1e-9), label
        assert energy == pytest.approx(p.energy(spins), abs=1e-9), label


@entries
def test_best_energy_bounds_traces(entry):
    _, ann = entry.annealer()
    for seed in range(3):
        ann.set_seed(seed)
        v = entry.view(entry.run(ann))
        assert all(math.isfinite(e) for _, _, e in v.bests)
        for label, best, names in v.bounds:
            for name in names:
                assert all(best <= e for e in v.traces[name]), (label, name)
        for _, _, e in v.currents:
            assert v.bests[0][2] <= e


@entries
def test_other_threads_run_during_run(entry):
    _, ann = entry.annealer()
    ann.set_seed(3)
    # Size the run to take a noticeable time on this machine (about 0.3 s); the
    # duration only sets how many ticks to expect, it is never asserted on.
    scale, elapsed = 1, 0.0
    # Long enough that a one-off delay (starting the thread pool) does not dominate.
    while elapsed < 0.1 and scale < 1 << 16:
        scale *= 2
        t0 = time.perf_counter()
        entry.run(ann, scale)
        elapsed = time.perf_counter() - t0
    scale = max(1, int(scale * 0.3 / max(elapsed, 1e-6)))

    ticks = 0
    stop = threading.Event()

    def counter():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    worker = threading.Thread(target=counter)
    worker.start()
    try:
        while ticks == 0:
            time.sleep(0.001)
        # A run that held the interpreter lock throughout would let the counter
        # tick at most at its two edges, however long it took. On a loaded
        # machine a released run may still see few ticks when the scheduler
        # starves the counter, so a short count is retried on a longer run
        # before it counts as a failure.
        for _ in range(4):
            before = ticks
            entry.run(ann, scale)
            during = ticks - before
            if during > 5:
                break
            scale *= 3
    finally:
        stop.set()
        worker.join()
    assert during > 5


@entries
@pytest.mark.parametrize(
    "time_limit, scale",
    [(0.0, 1), (0.02, 2**30)],
    ids=["finished-before-the-run", "finished-inside-an-endless-step"],
)
def test_a_finished_run_keeps_its_first_step(entry, time_limit, scale):
    # A finish cuts the run within a sweep, also inside a step far too long to
    # end (every entry's steps grow with the scale): the run returns with the
    # steps it reached, the one in progress recorded where it stopped, so the
    # traces hold at most the first step. Every best bounds them and every
    # reported state has the reported energy.
    p, ann = entry.annealer()
    ann.set_seed(11)
    with dv.RunControl(time_limit=time_limit) as control:
        cut = entry.view(entry.run(ann, scale))
    assert control.finished and control.remaining == 0.0
    for name, trace in cut.traces.items():
        assert len(trace) <= 1 < cut.trace_len or len(trace) == 0, name
        assert all(math.isfinite(e) for e in trace), name
    for label, best, names in cut.bounds:
        for name in names:
            assert all(best <= e for e in cut.traces[name]), (label, name)
    for label, spins, energy in cut.bests + cut.currents:
        assert energy == pytest.approx(p.model.energy(spins), abs=1e-9), label


@pytest.mark.parametrize("entry", [e for e in ENTRIES if e.kind == "dense"], ids=lambda e: e.id)
def test_a_finish_inside_a_later_step_keeps_the_steps_before_it(entry):
    # Steps of many sweeps, a run sized to take about 0.1 s, and a finish at
    # about half of it: the steps before the one it cut are those of the whole
    # run, bit for bit; the cut one is measured where it stopped. Where a busy
    # machine moves the finish to the first step or past the end, the same
    # holds of what the run reached.
    p, ann = entry.annealer()
    scale, elapsed = 1, 0.0
    while elapsed < 0.1 and scale < 1 << 20:
        scale *= 2
        ann.set_seed(13)
        t0 = time.perf_counter()
        whole = entry.view(entry.run(ann, scale))
        elapsed = time.perf_counter() - t0
    ann.set_seed(13)
    with dv.RunControl(time_limit=elapsed / 2):
        cut = entry.view(entry.run(ann, scale))
    for name, trace in cut.traces.items():
        assert 0 <= len(trace) <= len(whole.traces[name]), name
        assert list(trace[:-1]) == list(whole.traces[name][: max(len(trace) - 1, 0)]), name
    for label, best, names in cut.bounds:
        for name in names:
            assert all(best <= e for e in cut.traces[name]), (label, name)
    for label, spins, energy in cut.bests + cut.currents:
        assert energy == pytest.approx(p.model.energy(spins), abs=1e-9), label


@entries
def test_a_stopped_run_raises_and_the_annealer_stays_exact(entry):
    _, ann = entry.annealer()
    control = dv.RunControl()
    control.stop()
    with control, pytest.raises(KeyboardInterrupt):
        entry.run(ann, 2**30)  # far too long to finish
    ann.set_seed(7)
    assert entry.view(entry.run(ann)).key() == seeded_key(entry.id, 7)
