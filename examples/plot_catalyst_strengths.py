"""Learned catalyst strengths along the schedule, one curve per catalyst kind.

Needs the catalyst annealers in _dravena; without them the script says so and
exits. Writes examples/plots/catalyst_strengths.png.
"""

import sys

import _dravena as dv
import dravena
from _plotting import output, plt, spin_glass

if dravena.CatalystAnnealingSampler not in dravena.available_samplers():
    print("this build of _dravena has no SQACatalystAnnealer; nothing to plot")
    sys.exit(0)

bqm = spin_glass(n=24)
sampler = dravena.CatalystAnnealingSampler()
fig, ax = plt.subplots(figsize=(6, 4))
for k, kind in enumerate(t for t in dv.CATALYST_TYPES if t != "none"):
    sampleset = sampler.sample(
        bqm, num_reads=4, num_sweeps=40, catalyst_type=kind, opt_iterations=8, seed=k, progress=True
    )
    for read, strengths in enumerate(sampleset.info["catalyst"]):
        ax.plot(strengths, color=f"C{k}", lw=1, alpha=0.7, label=f"{kind} (best {sampleset.first.energy:g})" if read == 0 else None)
ax.axhline(0, color="k", lw=0.6)
ax.set_xlabel("schedule point (transverse field falls)")
ax.set_ylabel("learned catalyst strength")
ax.set_title("Catalyst strengths after 8 learning iterations, 4 reads per kind")
ax.legend(fontsize=8)
fig.tight_layout()
fig.savefig(output("catalyst_strengths.png"), dpi=120)
print("wrote", output("catalyst_strengths.png"))
