"""Learned catalyst strengths along the schedule, one panel per catalyst kind.

Each panel shows the mean strength over the reads at every schedule point and
the band between the lowest and highest read, so that the shape the learning
finds (and how much it varies between reads) can be read at a glance. Needs
the catalyst annealers in _dravena; without them the script says so and exits.

    python examples/plot_catalyst_strengths.py [FOLDER]   # default ./dravena-plots
"""

import sys

import numpy as np

import _dravena as dv
import dravena
from _plotting import plots_folder, plt, save, spin_glass

folder = plots_folder(__doc__.splitlines()[0])
if dravena.CatalystAnnealingSampler not in dravena.available_samplers():
    print("this build of _dravena has no SQACatalystAnnealer; nothing to plot")
    sys.exit(0)

READS = 8
bqm = spin_glass(n=24)
sampler = dravena.CatalystAnnealingSampler()
kinds = [t for t in dv.CATALYST_TYPES if t != "none"]
fig, axes = plt.subplots(2, (len(kinds) + 1) // 2, figsize=(9, 6), sharex=True, sharey=True, squeeze=False)
for k, (kind, ax) in enumerate(zip(kinds, axes.flat)):
    sampleset = sampler.sample(
        bqm, num_reads=READS, num_sweeps=40, catalyst_type=kind, opt_iterations=8, seed=k, progress=True
    )
    strengths = np.asarray(sampleset.info["catalyst"])
    points = np.arange(strengths.shape[1])
    ax.fill_between(
        points,
        strengths.min(axis=0),
        strengths.max(axis=0),
        color=f"C{k}",
        alpha=0.25,
        lw=0,
        label=f"range over {READS} reads",
    )
    ax.plot(points, strengths.mean(axis=0), color=f"C{k}", lw=2, label="mean")
    ax.axhline(0, color="k", lw=0.6)
    ax.set_title(f"{kind}: best energy {sampleset.first.energy:g}", fontsize=10)
    ax.legend(fontsize=8, loc="upper right")
    ax.grid(alpha=0.3)
for ax in axes[-1]:
    ax.set_xlabel("schedule point (transverse field falls to its end value)")
for ax in axes[:, 0]:
    ax.set_ylabel("learned catalyst strength")
for ax in axes.flat[len(kinds) :]:
    ax.set_visible(False)
fig.suptitle(f"Catalyst strengths after 8 learning iterations, 24-spin spin glass, {READS} reads per kind")
fig.tight_layout()
save(fig, folder, "catalyst_strengths.png")
