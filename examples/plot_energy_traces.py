"""Energy against schedule step for the annealers of one problem.

Simulated annealing (the replica average and a few replicas), parallel
tempering (the mean over its ladder) and, where this build has it, simulated
quantum annealing, on a 64-spin +-1 spin glass. Writes
examples/plots/energy_traces.png.
"""

import numpy as np

import _dravena as dv
import dravena
from _plotting import output, plt, spin_glass

bqm = spin_glass()
model, labels = dravena.ising_model(bqm)
hot, cold = dravena.default_beta_range(bqm)
steps = 200
betas = list(np.geomspace(hot, cold, steps))

fig, ax = plt.subplots(figsize=(7, 4.5))

replicas = dv.ReplicaAnnealer(model, dv.AnnealSchedule.from_betas(betas), 16)
replicas.set_seed(1)
result = replicas.run(5)
for k, replica in enumerate(result.replicas[:4]):
    ax.plot(replica.energy_trace, lw=0.6, alpha=0.5, color="C0", label="SA, single replicas" if k == 0 else None)
ax.plot(result.average_energy_trace, lw=2, color="C0", label="SA, mean of 16 replicas")

pt = dv.ParallelTemperingAnnealer(model, list(np.geomspace(hot, cold, 12)))
pt.set_seed(1)
pt_result = pt.run(5, steps, 1)
ax.plot(pt_result.average_energy_trace, lw=1.5, color="C1", label="PT, mean over 12 rungs")

if hasattr(dv, "SQAAnnealer"):
    gamma_start, gamma_end = dravena.default_gamma_range(bqm)
    schedule = dv.SQASchedule.from_vectors([cold] * steps, list(np.linspace(gamma_start, gamma_end, steps)))
    sqa = dv.SQAAnnealer(model, schedule, 8, replicas=4)
    sqa.set_seed(1)
    sqa_result = sqa.run(2, 1)
    ax.plot(sqa_result.energy_trace, lw=1.5, color="C2", label="SQA, mean over slices and replicas")

ground = min(result.global_best_energy, pt_result.best_energy)
ax.axhline(ground, color="k", lw=0.8, ls="--", label=f"best found {ground:g}")
ax.set_xlabel("schedule step (SA: beta rises geometrically; PT: exchange step)")
ax.set_ylabel("energy")
ax.set_title(f"64-spin spin glass, dravena {dravena.__version__}")
ax.legend(fontsize=8)
fig.tight_layout()
fig.savefig(output("energy_traces.png"), dpi=120)
print("wrote", output("energy_traces.png"))
