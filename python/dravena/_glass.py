"""dimod samplers for sparse spin glasses: replica exchange with cluster
moves, and population annealing."""

from __future__ import annotations

import math
import threading
from collections.abc import Callable
from typing import Any

import dimod
import numpy as np

import _dravena

from ._models import (
    SCHEDULE_TYPES,
    check_count,
    check_fits,
    check_positive,
    check_range,
    default_beta_range,
    interpolate,
)
from .samplers import BYTES_PER_POINT, DravenaSampler, _arguments

__all__ = ["ClusterTemperingSampler", "PopulationAnnealingSampler"]


def _target(target_energy) -> float:
    if target_energy is None:
        return -math.inf
    if isinstance(target_energy, bool) or not isinstance(target_energy, (int, float, np.number)):
        raise ValueError(f"target_energy must be a number, got {target_energy!r}")
    if math.isnan(target_energy):
        raise ValueError("target_energy must not be NaN")
    return float(target_energy)


class ClusterTemperingSampler(DravenaSampler):
    """Replica exchange with isoenergetic cluster moves
    (`ClusterTemperingAnnealer`), for sparse spin glasses (2-D and 3-D
    lattices, sparse random graphs): `replicas_per_rung` replicas at each beta
    of a fixed ladder; every sweep is followed by cluster moves between pairs
    of replicas of a rung (the connected cluster of the sites where the two
    differ, grown over the couplings from a random such site, is flipped in
    both, which leaves the pair's energy unchanged) and by exchanges of
    neighbouring rungs. Each read is one run of the whole ladder and its sample
    the lowest-energy state any replica held after a step (or, with
    return_state="final", the final state of the coldest rung's first
    replica). The rungs of a read are spread over the OpenMP threads.

    Parameters besides the common ones:

    num_sweeps (int, default 1000)
        Sweeps of every replica per read.
    num_replicas (int >= 1, default 16)
        Rungs of the ladder.
    replicas_per_rung (int >= 2, default 2)
        Replicas at each beta; with more than two, the pairs of the cluster
        moves are drawn afresh at each move.
    beta_range (pair of float, optional)
        (hot, cold) ends of the ladder; by default derived from the
        coefficients (see `dravena.default_beta_range`).
    beta_schedule_type ("geometric" (default) or "linear")
        Spacing of the rungs.
    cluster_beta (float, default 0)
        Rungs with beta >= cluster_beta make cluster moves (0: all of them).
    cluster_moves (int >= 0, default 1)
        Cluster moves per pair of replicas after every sweep.
    target_energy (float, optional)
        A read ends after the sweep at which it found a state of at most this
        energy (for time-to-target measurements).
    initial_states, initial_states_generator
        A read's start state is that of every replica.

    `info["swap_acceptance"]` holds, per read, the acceptance of exchanges
    per neighbouring pair of rungs, `info["cluster_fraction"]` the mean
    cluster size per rung as a fraction of the spins, and `info["sweeps"]`
    the sweeps made.
    """

    annealer = "ClusterTemperingAnnealer"
    cli_name = "cluster-pt"
    takes_initial_states = True
    reports_final_states = True
    family_properties = {"beta_schedule_options": SCHEDULE_TYPES}

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        num_sweeps: int = 1000,
        num_replicas: int = 16,
        replicas_per_rung: int = 2,
        beta_range: tuple[float, float] | None = None,
        beta_schedule_type: str = "geometric",
        cluster_beta: float = 0.0,
        cluster_moves: int = 1,
        target_energy: float | None = None,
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

    def _configure(
        self,
        problem,
        num_sweeps=1000,
        num_replicas=16,
        replicas_per_rung=2,
        beta_range=None,
        beta_schedule_type="geometric",
        cluster_beta=0.0,
        cluster_moves=1,
        target_energy=None,
    ):
        num_sweeps = check_count(num_sweeps, "num_sweeps")
        num_replicas = check_count(num_replicas, "num_replicas")
        replicas_per_rung = check_count(replicas_per_rung, "replicas_per_rung", minimum=2)
        check_fits(num_replicas * replicas_per_rung, problem.n * 16 + BYTES_PER_POINT, "num_replicas")
        check_fits(num_sweeps, 8, "num_sweeps")
        cluster_beta = check_positive(cluster_beta, "cluster_beta", allow_zero=True)
        cluster_moves = check_count(cluster_moves, "cluster_moves", minimum=0)
        beta_range = default_beta_range(problem) if beta_range is None else check_range(beta_range, "beta_range", True)
        ladder = interpolate(*beta_range, num_replicas, beta_schedule_type, "beta")
        info = {"beta_range": beta_range, "beta_schedule_type": beta_schedule_type, "betas": ladder.tolist()}
        return {
            "betas": ladder,
            "replicas_per_rung": replicas_per_rung,
            "cluster_beta": cluster_beta,
            "cluster_moves": cluster_moves,
            "target_energy": _target(target_energy),
            "steps": num_sweeps,
            "info": info,
        }

    def _model(self, problem, config):
        return problem.model("sparse")

    def _build(self, model, config, replicas):
        annealer = _dravena.ClusterTemperingAnnealer(model, config["betas"], config["replicas_per_rung"])
        annealer.cluster_beta = config["cluster_beta"]
        annealer.cluster_moves = config["cluster_moves"]
        annealer.target_energy = config["target_energy"]
        return annealer

    def _run(self, annealer, config):
        return annealer.run(1, config["steps"])

    def _completed(self, result, config):
        return result.steps_done == config["steps"] or result.target_step > 0

    def _run_state(self, result, return_state):
        if return_state == "final":
            # The ladder runs from hot to cold: the last rung is the coldest.
            per_rung = len(result.final_states) // len(result.cluster_fraction)
            return result.final_states[-per_rung].spins
        return result.best_state.spins

    def _read_info(self, result):
        return {
            "swap_acceptance": list(result.swap_acceptance),
            "cluster_fraction": list(result.cluster_fraction),
            "sweeps": result.steps_done,
        }

    def _reads_run_in_threads(self, config):
        return False

    def _work_per_read(self, problem, config):
        return float(problem.n) * len(config["betas"]) * config["replicas_per_rung"] * config["steps"]


class PopulationAnnealingSampler(DravenaSampler):
    """Population annealing (`PopulationAnnealer`): a population of replicas
    carried up a ladder of betas from beta = 0, reweighted by their Boltzmann
    factors and resampled at every beta, with Metropolis sweeps in between.
    One call anneals one population (spread over the OpenMP threads) and
    returns its num_reads lowest-energy replicas at the end (the whole
    population when num_reads equals it), or with return_state="best" the
    lowest states any replica held, the best first.

    Parameters besides the common ones:

    population (int, default 1000)
        Replicas in the population (at least num_reads: a larger num_reads
        enlarges it).
    num_sweeps (int, default 1000)
        Sweeps of every replica over the whole anneal.
    num_sweeps_per_beta (int, default 10)
        Sweeps of every replica at each beta; num_sweeps // num_sweeps_per_beta
        (at least 2) betas make the ladder, the first 0.
    beta_range (pair of float, optional)
        (first positive, cold) betas; by default derived from the coefficients
        (see `dravena.default_beta_range`). The ladder is 0 followed by
        the other betas spaced by beta_schedule_type over this range.
    beta_schedule_type ("geometric" (default) or "linear")
    target_energy (float, optional)
        The anneal ends after the beta at which a replica reached this energy.

    `info` holds `log_partition` (the estimate of ln Z at the coldest beta
    reached, from ln Z(0) = n ln 2 - c), `free_energy` (-ln Z / beta there),
    `log_partition_error` (sqrt(rho_t / population), the error estimate of
    ln Z that the family statistics give), `rho_t` (population times the
    sum of squared family fractions: small next to the population means the
    run was well equilibrated), `families` (surviving families),
    `mean_energy` (the population's mean energy at each beta), `betas` and
    `beta_reached`.
    """

    annealer = "PopulationAnnealer"
    cli_name = "population"
    # The reads are members of one population, whose size the caller sets.
    budget_buys_reads = False
    replica_reads = True
    reads_per_call = 2**62
    reports_final_states = True
    family_properties = {"beta_schedule_options": SCHEDULE_TYPES}

    def __init__(self):
        super().__init__()
        self._results = threading.local()

    def sample(
        self,
        bqm: dimod.BinaryQuadraticModel,
        *,
        num_reads: int | None = None,
        seed: int | None = None,
        population: int = 1000,
        num_sweeps: int = 1000,
        num_sweeps_per_beta: int = 10,
        beta_range: tuple[float, float] | None = None,
        beta_schedule_type: str = "geometric",
        target_energy: float | None = None,
        return_state: str = "final",
        time_limit: float | None = None,
        interrupt_function: Callable[[], bool] | None = None,
        progress: bool | Callable[[int, int], Any] = False,
        **kwargs,
    ) -> dimod.SampleSet:
        """Sample from a binary quadratic model; see the class documentation."""
        return self._sample(bqm, **_arguments(locals()))

    def _configure(
        self,
        problem,
        population=1000,
        num_sweeps=1000,
        num_sweeps_per_beta=10,
        beta_range=None,
        beta_schedule_type="geometric",
        target_energy=None,
    ):
        population = check_count(population, "population")
        check_fits(population, problem.n * 20 + BYTES_PER_POINT, "population")
        num_sweeps = check_count(num_sweeps, "num_sweeps")
        sweeps = check_count(num_sweeps_per_beta, "num_sweeps_per_beta")
        num_betas = max(2, num_sweeps // sweeps)
        check_fits(num_betas, BYTES_PER_POINT, "num_sweeps")
        beta_range = default_beta_range(problem) if beta_range is None else check_range(beta_range, "beta_range", False)
        ladder = np.concatenate(([0.0], interpolate(*beta_range, num_betas - 1, beta_schedule_type, "beta")))
        info = {"beta_range": beta_range, "beta_schedule_type": beta_schedule_type, "betas": ladder.tolist()}
        return {
            "betas": ladder,
            "population": population,
            "sweeps_per_beta": sweeps,
            "target_energy": _target(target_energy),
            "steps": num_betas,
            "info": info,
        }

    def _model(self, problem, config):
        return problem.model("sparse")

    def _build(self, model, config, replicas):
        population = max(config["population"], replicas)
        annealer = _dravena.PopulationAnnealer(model, config["betas"], population)
        annealer.target_energy = config["target_energy"]
        return annealer

    def _run(self, annealer, config):
        result = annealer.run(config["sweeps_per_beta"])
        self._results.last = (annealer, result)
        return result

    def _completed(self, result, config):
        return result.steps_done == config["steps"] or result.target_step > 0

    def _replica_states(self, result, return_state):
        reads = self._results.reads
        energies = np.asarray(result.final_energies)
        order = np.argsort(energies, kind="stable")[:reads]
        states = [result.final_states[k].spins for k in order]
        if return_state == "best" and result.best_energy < energies[order[0]]:
            # A state seen at an earlier beta and lost since.
            states[0] = result.best_state.spins
        return states

    def _block_info(self, annealer):
        _, result = self._results.last
        betas = annealer.betas
        reached = result.steps_done
        beta = betas[reached - 1]
        log_z = result.log_partition[-1]
        rho = result.rho_t[-1]
        return {
            "log_partition": log_z,
            "free_energy": -log_z / beta if beta > 0 else math.nan,
            "log_partition_error": math.sqrt(rho / annealer.population),
            "rho_t": rho,
            "families": len(set(result.families)),
            "mean_energy": list(result.mean_energy),
            "beta_reached": beta,
            "population": annealer.population,
        }

    def _sample(self, bqm, **arguments):
        reads = arguments.get("num_reads")
        self._results.reads = 1 if reads is None else reads
        return super()._sample(bqm, **arguments)

    def _work_per_read(self, problem, config):
        return float(problem.n) * config["steps"] * config["sweeps_per_beta"] * config["population"]
