"""Exchange acceptance of replica-exchange runs against the ladder size.

For classical parallel tempering, and for its path-integral form where this
build has it, the mean fraction of accepted exchanges per run, as the ladder
between the same end points gets more rungs: closer rungs exchange more often.
The reads run through the dimod samplers, with a progress bar.

    python examples/plot_exchange_acceptance.py [FOLDER]   # default ./dravena-plots
"""

import numpy as np

import dravena
from _plotting import plots_folder, plt, save, spin_glass

folder = plots_folder(__doc__.splitlines()[0])

bqm = spin_glass(n=32)
rungs = [2, 4, 6, 8, 12, 16]
families = [(dravena.ParallelTemperingSampler, dict(num_sweeps=400), "classical PT (beta ladder)")]
if dravena.QuantumParallelTemperingSampler in dravena.available_samplers():
    families.append(
        (dravena.QuantumParallelTemperingSampler, dict(num_sweeps=200, trotter_slices=8), "SQA PT (field ladder)")
    )

fig, ax = plt.subplots(figsize=(6, 4))
for k, (cls, params, label) in enumerate(families):
    means, errors = [], []
    sampler = cls()
    for count in rungs:
        print(f"{label}, {count} rungs")
        sampleset = sampler.sample(bqm, num_reads=8, num_replicas=count, seed=count, progress=True, **params)
        acceptance = np.asarray(sampleset.info["swap_acceptance"])
        means.append(acceptance.mean())
        errors.append(acceptance.std(ddof=1) / np.sqrt(len(acceptance)))
    ax.errorbar(rungs, means, yerr=errors, marker="o", capsize=3, color=f"C{k}", label=label)

ax.set_xlabel("rungs in the ladder")
ax.set_ylabel("accepted exchanges / attempts")
ax.set_ylim(0, 1)
ax.set_title("Exchange acceptance, 32-spin spin glass (8 reads each)")
ax.legend()
fig.tight_layout()
save(fig, folder, "exchange_acceptance.png")
