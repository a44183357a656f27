"""dimod sampler over the multi-spin-coded annealer."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import dimod
import numpy as np

import _dravena

from ._models import SCHEDULE_TYPES, IsingProblem
from .samplers import DravenaSampler, SimulatedAnnealingSampler, _arguments

__all__ = ["MultiSpinAnnealingSampler"]

# Reads of the multi-spin annealer that cost as much as one chain of
# SimulatedAnnealingSampler, per sweep: 27 on a random +-1 graph of G1's size
# (800 variables, degree 48) and 31 on a +-1 3-regular graph of 1000
# variables, 500 sweeps, one core.
READS_PER_VISIT = 28.0


class MultiSpinAnnealingSampler(DravenaSampler):
    """Classical simulated annealing of many reads at once by multi-spin
    coding (`MultiSpinAnnealer`): each read is one bit of a machine word, and
    every read is an independent anneal with its own random numbers. Only for
    models whose couplings and fields are integer multiples (at most 15) of one
    unit, with at most 4095 units per spin (+-J spin glasses, unweighted
    Max-Cut); any other model is refused with ValueError. Reads are run in
    blocks of 256 and the extra ones discarded, so many reads cost little more
    than a few.

    Parameters are those of `SimulatedAnnealingSampler` (num_sweeps,
    num_sweeps_per_beta, beta_range, beta_schedule_type, beta_schedule,
    initial_states, initial_states_generator, return_state and the common
    ones) with the same defaults. The dynamics are those of its chains
    (sequential Metropolis sweeps); a read's best sample is the lowest-energy
    state among its start state and its states after each beta's sweeps.
    `info["unit"]` is the unit of the model's coefficients.
    """

    annealer = "MultiSpinAnnealer"
    cli_name = "multispin"
    replica_reads = True
    takes_initial_states = True
    reports_final_states = True
    # Whole blocks of 256 reads (four 64-bit words), enough blocks to keep
    # every thread busy, few enough calls that a progress report follows a
    # long sampling. Depends only on num_reads.
    reads_per_call = 256 * 16
    block_reads = 256
    accepts_any_model = False
    family_properties = {"beta_schedule_options": (*SCHEDULE_TYPES, "custom")}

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
        try:
            return self._sample(bqm, **_arguments(locals()))
        except ValueError as exc:
            if not str(exc).startswith("Multi-spin annealing") or not isinstance(bqm, dimod.BinaryQuadraticModel):
                raise
            raise ValueError(f"{exc} {_spin_form_note(bqm, str(exc))}") from None

    _configure = SimulatedAnnealingSampler._configure  # type: ignore[assignment]  # named keywords where the base has **kwargs
    _completed = SimulatedAnnealingSampler._completed
    _work_per_read = SimulatedAnnealingSampler._work_per_read

    def _read_seconds(self, problem, config):
        # A word of bit logic takes 64 reads through a spin's update, four
        # words at a time.
        return super()._read_seconds(problem, config) / READS_PER_VISIT

    def _build(self, model, config, replicas):
        annealer = _dravena.MultiSpinAnnealer(model, config["schedule"], replicas)
        # Zero-change flips on a coin where the model has a ring (see samplers._has_ring).
        annealer.tie_rule = config["tie_rule"]
        return annealer

    def _run(self, annealer, config):
        return annealer.run(config["sweeps_per_beta"])

    def _replica_states(self, result, return_state):
        return list(result.final_states if return_state == "final" else result.best_states)

    def _replica_energies(self, result, return_state):
        return result.best_energies if return_state == "best" else None

    def _block_info(self, annealer) -> dict:
        return {"unit": annealer.unit}


def _spin_form_note(bqm: dimod.BinaryQuadraticModel, message: str) -> str:
    """What the refused model's spin form holds, for the refusal's message: the
    limits are on the spin form, which a BINARY model's coefficients are not."""
    problem = IsingProblem.from_bqm(bqm)
    form = "spin form" if bqm.vartype is dimod.SPIN else "spin form (x = (1 + s) / 2)"
    magnitudes = np.abs(np.concatenate([problem.h, problem.couplings]))
    magnitudes = magnitudes[magnitudes > 0]
    if magnitudes.size == 0:
        return f"Measured on the model's {form}."
    lo, hi = float(magnitudes.min()), float(magnitudes.max())
    if "per spin" in message:
        load = np.abs(problem.h).copy()
        np.add.at(load, problem.rows, np.abs(problem.couplings))
        np.add.at(load, problem.cols, np.abs(problem.couplings))
        i = int(np.argmax(load))
        return (
            f"Measured on the model's {form}: variable {problem.labels[i]!r} carries |h| + sum |J| = "
            f"{load[i]:.6g}, {load[i] / lo:.6g} times the smallest coefficient {lo:.6g} (the unit is at most that)."
        )
    return (
        f"Measured on the model's {form}: its fields and couplings run from {lo:.6g} to {hi:.6g} in magnitude, "
        f"{hi / lo:.6g} times the smallest."
    )
