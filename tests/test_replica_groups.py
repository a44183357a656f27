"""Dense replicas are swept in groups whose sizes depend on how the replicas are
split among threads (groups of 16, 8, 4, then one at a time). Each replica's
result must be the same whichever grouping it fell into."""

import pytest

from conftest import run_python

CODE = """
import numpy as np
import _dravena as dv
rng = np.random.default_rng(3)
n = 23
J = rng.normal(size=(n, n)); J = (J + J.T) / 2
model = dv.DenseIsing(rng.normal(size=n), J, 0.25)
annealer = dv.ReplicaAnnealer(model, dv.AnnealSchedule.linear(0.05, 2.5, 12), {replicas})
annealer.set_seed(77)
r = annealer.run(2)
print(repr([(x.best_energy, x.best_state.spins, x.energy_trace, x.magnetization_trace) for x in r.replicas]))
print(repr((r.global_best_energy, r.global_best_state.spins, r.average_energy_trace)))
"""


@pytest.mark.parametrize("replicas", [29, 16, 13])
def test_grouping_does_not_change_any_replica(replicas):
    # 29 replicas: one thread sweeps 16 + 8 + 4 + 1, two threads 8 + 4 + 3 and 8 + 4 + 2.
    code = CODE.format(replicas=replicas)
    assert run_python(code, 1) == run_python(code, 2)
