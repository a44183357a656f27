"""A dimod sampler that picks the annealing engine from the model."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import dimod

import _dravena

from ._models import SCHEDULE_TYPES
from ._multispin import READS_PER_VISIT, MultiSpinAnnealingSampler
from .samplers import DravenaSampler, SimulatedAnnealingSampler, _arguments

__all__ = ["AutoSampler"]


class AutoSampler(DravenaSampler):
    """Classical simulated annealing by the fastest engine for the call:
    `MultiSpinAnnealingSampler` when every coupling and field is a whole
    multiple of one unit within its limits (+-J spin glasses, unweighted or
    small-integer Max-Cut) and the reads fill enough of its blocks of 256 to
    cost less than as many chains (about 10 reads or more: a read of it costs
    a 28th of a chain), else `SimulatedAnnealingSampler`. Both run the same
    dynamics (sequential Metropolis sweeps over the same schedule), so the
    choice changes the speed, not the law of the samples; a given seed gives
    different samples on the two engines.

    Parameters are those of `SimulatedAnnealingSampler` (num_sweeps,
    num_sweeps_per_beta, beta_range, beta_schedule_type, beta_schedule,
    initial_states, initial_states_generator, return_state and the common
    ones), with its defaults.

    `info["sampler"]` names the sampler that ran and `info["sampler_reason"]`
    says why; the rest of `info` is that sampler's.
    """

    engines = (MultiSpinAnnealingSampler, SimulatedAnnealingSampler)
    annealer = "MultiSpinAnnealer or ReplicaAnnealer"
    cli_name = "auto"
    replica_reads = True
    # Its multi-spin engine's block; a call it gives to simulated annealing
    # anneals lockstep groups of 16 (read_cost says which for a problem).
    block_reads = MultiSpinAnnealingSampler.block_reads
    takes_initial_states = True
    reports_final_states = True
    family_properties = {"beta_schedule_options": (*SCHEDULE_TYPES, "custom")}

    @classmethod
    def annealers(cls) -> tuple[str, ...]:
        return tuple(name for engine in cls.engines for name in engine.annealers())

    def __init__(self):
        super().__init__()
        self._engines = [engine() for engine in self.engines]
        self._properties = {
            "annealers": self.annealers(),
            "engines": tuple(engine.__name__ for engine in self.engines),
            **self.family_properties,
        }

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int | None = None,
        num_sweeps_per_beta: int = 1,
        beta_range: tuple[float, float] | None = None,
        beta_schedule_type: str = "geometric",
        beta_schedule=None,
        initial_states=None,
        initial_states_generator: str = "random",
        return_state: str = "best",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    def choose(self, problem, num_reads: int | None = None) -> tuple[DravenaSampler, str, Any]:
        """(the sampler to run, why, the core model it runs on) for a call of
        num_reads reads of a problem (None: as many as fill whole blocks)."""
        multispin, general = self._engines
        if problem.n == 0:
            return general, "the model has no variables", None
        model = problem.model()
        try:
            # The multi-spin annealer decides what it takes when it is built:
            # a unit that every coefficient is a whole multiple of, within
            # its limits of multiples and of units per spin.
            probe = _dravena.MultiSpinAnnealer(model, _dravena.AnnealSchedule.from_betas([1.0]), 1)
        except ValueError as refusal:
            return general, f"not for the multi-spin annealer: {refusal}", model
        units = f"couplings and fields are whole multiples of {probe.unit:g}"
        if num_reads is not None:
            block = multispin.block_reads
            blocks_cost = -(-num_reads // block) * block / READS_PER_VISIT
            if blocks_cost > num_reads:
                return general, f"{units}, but {num_reads} reads cost less as chains than as a block of {block}", model
        return multispin, units, model

    def _configure(self, problem, **family):
        return self._configure_call(problem, None, family)

    def _configure_call(self, problem, num_reads, family):
        engine, reason, model = self.choose(problem, num_reads)
        config = engine._configure(problem, **family)
        config["runner"] = engine
        config["model"] = model
        config["info"] = {"sampler": type(engine).__name__, "sampler_reason": reason, **config.get("info", {})}
        return config

    def _model(self, problem, config):
        return config["model"]

    def _block_reads(self, config):
        return config["runner"].block_reads

    def _read_seconds(self, problem, config):
        return config["runner"]._read_seconds(problem, config)

    def _work_per_read(self, problem, config):
        return config["runner"]._work_per_read(problem, config)

    # The reads run on the chosen sampler's hooks (see DravenaSampler._sample).
    def _build(self, model, config, replicas):
        return config["runner"]._build(model, config, replicas)

    def _run(self, annealer, config):
        return config["runner"]._run(annealer, config)

    def _completed(self, result, config):
        return config["runner"]._completed(result, config)
