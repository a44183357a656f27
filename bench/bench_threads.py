"""Two threads over one for the path-integral annealers at 256 spins and more.

    taskset -c A,B .venv/bin/python bench/bench_threads.py [--family NAME ...] [--repeats K] [--busy]

Each case is timed in a subprocess with OMP_NUM_THREADS=1 and =2 (fastest of
--repeats calls, interleaved), and the ratio of the wall times printed: the
figure `bench_sqa.py`'s last column gives for SQAAnnealer, here also for
SQAParallelTemperingAnnealer, SQACatalystAnnealer and SQAPTCatalystAnnealer,
and for one replica. --busy keeps one process spinning on the last core of the
affinity set for the whole run (the loaded-machine check: the ratio should
not collapse, and not fall much below 1). Each case does about --updates slice
updates; slice sweeps only, Gamma 3 -> 0 at the family's beta.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_classical as bc  # noqa: E402
import bench_sqa as bs  # noqa: E402


def run_case(dv, model, kind, P, R, points, beta):
    gammas = bs.gamma_points(points)
    if kind == "sqa":
        a = dv.SQAAnnealer(model, dv.SQASchedule.from_vectors([beta] * points, gammas), P, R)
        a.set_seed(1)
        return a.run(1, 0).best_energy
    if kind == "cat":
        a = dv.SQACatalystAnnealer(
            model, dv.SQASchedule.from_vectors([beta] * points, gammas), P, R, catalyst_type="linear"
        )
        a.set_seed(1)
        return a.run(1, 0, opt_iterations=1, samples_per_step=1).best_energy
    ladder = list(np.geomspace(3.0, 0.05, R))
    if kind == "pt":
        a = dv.SQAParallelTemperingAnnealer(model, [beta] * R, ladder, P)
        a.set_seed(1)
        return a.run(1, 0, points).best_energy
    a = dv.SQAPTCatalystAnnealer(model, [beta] * R, ladder, P, catalyst_type="linear")
    a.set_seed(1)
    return a.run(1, 0, points).best_energy


# Slice updates per point of each kind (the catalyst run sweeps twice per point).
SWEEPS_PER_POINT = {"sqa": 1, "pt": 1, "cat": 2, "ptcat": 1}


def worker():
    import _dravena as dv

    job = json.load(sys.stdin)
    model = bc.build_model(dv, job["model"])
    out = []
    for kind, P, R, points in job["cases"]:
        run_case(dv, model, kind, P, R, min(points, 8), job["beta"])  # warm the caches and the thread pool
        best = float("inf")
        for _ in range(job["repeats"]):
            t = time.perf_counter()
            run_case(dv, model, kind, P, R, points, job["beta"])
            best = min(best, time.perf_counter() - t)
        out.append(best)
    json.dump(out, sys.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--family", action="append", choices=sorted(bs.FAMILIES))
    parser.add_argument("--kind", action="append", choices=["sqa", "pt", "cat", "ptcat"])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2, help="1/2-thread subprocess pairs, best of all")
    parser.add_argument("--updates", type=float, default=3e6)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        worker()
        return
    families = args.family or ["d20pm", "d20g", "d3g", "d3pm", "2d", "3d", "sk"]
    kinds = args.kind or ["sqa", "pt", "cat", "ptcat"]
    cores = sorted(os.sched_getaffinity(0))
    busy = None
    if args.busy:
        busy = subprocess.Popen(
            ["taskset", "-c", str(cores[-1]), sys.executable, "-c", "while 1: pass"], stdout=subprocess.DEVNULL
        )
        time.sleep(0.2)
    try:
        print(f"cores {cores}, {'one busy process on core ' + str(cores[-1]) if busy else 'quiet'}")
        print(
            f"{'family':6s} {'kind':5s} {'P':>3s} {'R':>3s} {'points':>6s} {'1 thr s':>8s} {'2 thr s':>8s} {'2/1':>6s}"
        )
        with tempfile.TemporaryDirectory() as tmpdir:
            for name in families:
                model = bs.family_model(name, tmpdir)
                n, beta = model["n"], bs.FAMILIES[name][2]
                cases = []
                for kind in kinds:
                    for P in (16, 32):
                        for R in (1, 4, 16) if kind == "sqa" else (4, 16):
                            if kind == "ptcat" and R < 4:
                                continue
                            pts = max(8, round(args.updates / (P * n * R * SWEEPS_PER_POINT[kind])))
                            cases.append([kind, P, R, pts])
                job = {"model": model, "beta": beta, "repeats": args.repeats, "cases": cases}
                best = {1: [math.inf] * len(cases), 2: [math.inf] * len(cases)}
                for _ in range(args.rounds):
                    for threads in (1, 2):
                        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                        res = subprocess.run(
                            [sys.executable, __file__, "--worker"],
                            input=json.dumps(job),
                            capture_output=True,
                            text=True,
                            env=env,
                            check=True,
                        )
                        best[threads] = [min(a, b) for a, b in zip(best[threads], json.loads(res.stdout))]
                for i, (kind, P, R, pts) in enumerate(cases):
                    one, two = best[1][i], best[2][i]
                    print(
                        f"{name:6s} {kind:5s} {P:3d} {R:3d} {pts:6d} {one:8.4f} {two:8.4f} {one / two:6.2f}", flush=True
                    )
    finally:
        if busy is not None:
            busy.kill()
            busy.wait()


if __name__ == "__main__":
    main()
