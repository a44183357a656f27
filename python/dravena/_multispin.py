"""dimod sampler over the multi-spin-coded annealer."""

from __future__ import annotations

import numpy as np

import _dravena

from ._models import SCHEDULE_TYPES
from .samplers import DravenaSampler, SimulatedAnnealingSampler, read_seeds

__all__ = ["MultiSpinAnnealingSampler"]

# Reads per call of the annealer: whole blocks of 256 reads (four 64-bit
# words), enough blocks to keep every thread busy, few enough calls that a
# progress report follows a long sampling. Depends only on num_reads.
READS_PER_CALL = 256 * 16


class MultiSpinAnnealingSampler(DravenaSampler):
    """Classical simulated annealing of many reads at once by multi-spin
    coding (`MultiSpinAnnealer`): each read is one bit of a machine word, and
    every read is an independent anneal with its own random numbers. Only for
    models whose couplings and fields are integer multiples (at most 15) of one
    unit, with at most 4095 units per spin (+-J spin glasses, unweighted
    Max-Cut); any other model is refused with ValueError. Reads are run in
    blocks of 256 and the extra ones discarded, so many reads cost little more
    than a few.

    Parameters are those of `SimulatedAnnealingSampler` (num_reads, seed,
    progress, num_sweeps, num_sweeps_per_beta, beta_range, beta_schedule_type,
    beta_schedule), with the same defaults. The dynamics are those of its
    chains (sequential Metropolis sweeps from random states); a read's sample is
    the lowest-energy state among its start state and its states after each
    beta's sweeps.
    """

    annealer = "MultiSpinAnnealer"
    replica_reads = True
    family_parameters = dict(SimulatedAnnealingSampler.family_parameters)
    family_properties = {"beta_schedule_options": (*SCHEDULE_TYPES, "custom")}

    def _configure(self, problem, **kwargs):
        return SimulatedAnnealingSampler._configure(self, problem, **kwargs)

    def _build(self, model, config, replicas):
        return _dravena.MultiSpinAnnealer(model, config["schedule"], replicas)

    def _run(self, annealer, config):
        return annealer.run(config["sweeps_per_beta"])

    def _replica_states(self, result):
        return result.best_states

    def _sample_replicas(self, model, config, num_reads, seed, reporter):
        sizes = [min(READS_PER_CALL, num_reads - start) for start in range(0, num_reads, READS_PER_CALL)]
        states = []
        for size, chunk_seed in zip(sizes, read_seeds(seed, len(sizes))):
            annealer = self._build(model, config, size)
            annealer.set_seed(chunk_seed)
            states.append(np.array(self._replica_states(self._run(annealer, config)), dtype=np.int8))
            reporter.advance(size)
        return np.concatenate(states), {"unit": annealer.unit}
