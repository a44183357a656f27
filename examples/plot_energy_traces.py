"""Energy against sweeps for the annealers of one problem.

Simulated annealing (the replica average and a few replicas), parallel
tempering and, where this build has it, simulated quantum annealing, on a
64-spin +-1 spin glass.

Parallel tempering holds every rung at its own fixed temperature, so the mean
over the whole ladder is dominated by the hot rungs and is flat from the
first steps on: the quantity that falls is the energy of the coldest rung. The
annealer reports the rungs' energies only at the end of a run, so the curve
is drawn from runs of increasing length with one seed: a run of t steps is
the first t steps of a longer one.

    python examples/plot_energy_traces.py [FOLDER]   # default ./dravena-plots
"""

import numpy as np

import _dravena as dv
import dravena
from _plotting import plots_folder, plt, save, spin_glass

folder = plots_folder(__doc__.splitlines()[0])
bqm = spin_glass()
model, labels = dravena.ising_model(bqm)
hot, cold = dravena.default_beta_range(bqm)
steps, sweeps = 200, 5
betas = list(np.geomspace(hot, cold, steps))
sweep_axis = sweeps * np.arange(1, steps + 1)

fig, ax = plt.subplots(figsize=(8, 5))

replicas = dv.ReplicaAnnealer(model, dv.AnnealSchedule.from_betas(betas), 16)
replicas.set_seed(1)
result = replicas.run(sweeps)
for k, replica in enumerate(result.replicas[:4]):
    ax.plot(
        sweep_axis, replica.energy_trace, lw=0.6, alpha=0.4, color="C0", label="SA, single replicas" if k == 0 else None
    )
ax.plot(sweep_axis, result.average_energy_trace, lw=2, color="C0", label="SA, mean of 16 replicas")

ladder = list(np.geomspace(hot, cold, 12))


def pt_run(length):
    pt = dv.ParallelTemperingAnnealer(model, ladder)
    pt.set_seed(1)
    return pt.run(sweeps, length, 1)


pt_result = pt_run(steps)
lengths = np.unique(np.linspace(1, steps, 50).astype(int))
prefixes = [pt_run(int(t)) for t in lengths]
# The prefix runs must retrace the long run: their ladder means match its trace.
assert all(np.mean(r.final_energies) == pt_result.average_energy_trace[t - 1] for t, r in zip(lengths, prefixes))
ax.plot(
    sweeps * lengths,
    [r.final_energies[-1] for r in prefixes],
    lw=2,
    color="C1",
    marker=".",
    label="PT, coldest of 12 rungs",
)
ax.plot(
    sweep_axis,
    pt_result.average_energy_trace,
    lw=1,
    ls=":",
    color="C1",
    label="PT, mean over all 12 rungs (hot ones included)",
)

if hasattr(dv, "SQAAnnealer"):
    gamma_start, gamma_end = dravena.default_gamma_range(bqm)
    schedule = dv.SQASchedule.from_vectors([cold] * steps, list(np.linspace(gamma_start, gamma_end, steps)))
    sqa = dv.SQAAnnealer(model, schedule, 8, replicas=4)
    sqa.set_seed(1)
    sqa_result = sqa.run(sweeps, 1)
    ax.plot(
        sweep_axis, sqa_result.energy_trace, lw=2, color="C2", label="SQA, mean over slices and replicas (field falls)"
    )

ground = min(result.global_best_energy, pt_result.best_energy)
ax.axhline(ground, color="k", lw=0.8, ls="--", label=f"best found {ground:g}")
ax.set_xlabel("sweeps (SA: beta rises geometrically; PT: fixed ladder; SQA: field falls)")
ax.set_ylabel("energy")
ax.set_title(f"64-spin spin glass, {steps} schedule points of {sweeps} sweeps, dravena {dravena.__version__}")
ax.grid(alpha=0.3)
ax.legend(fontsize=8, loc="upper right")
fig.tight_layout()
save(fig, folder, "energy_traces.png")
