"""
dravena core bindings
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['AnnealResult', 'AnnealSchedule', 'Annealer', 'CATALYST_TYPES', 'CTPIMCAnnealer', 'CTPIMCResult', 'ClusterTemperingAnnealer', 'ClusterTemperingResult', 'DenseIsing', 'DiscreteModel', 'DiscreteParallelTemperingAnnealer', 'DiscreteReplicaAnnealer', 'DiscreteRunResult', 'Hamiltonian', 'MetricsObserver', 'MultiAnnealResult', 'MultiSpinAnnealer', 'MultiSpinResult', 'Observer', 'ParallelTemperingAnnealer', 'ParallelTemperingResult', 'PolyIsing', 'PolyParallelTemperingAnnealer', 'PolyReplicaAnnealer', 'PolyRunResult', 'PopulationAnnealer', 'PopulationAnnealingResult', 'QUBO', 'ReplicaAnnealer', 'ReplicaResult', 'RunControl', 'SQAAnnealer', 'SQACatalystAnnealer', 'SQACatalystResult', 'SQALanesAnnealer', 'SQAMetricsObserver', 'SQAObserver', 'SQAPTCatalystAnnealer', 'SQAPTCatalystResult', 'SQAParallelTemperingAnnealer', 'SQAParallelTemperingResult', 'SQAResult', 'SQASchedule', 'SQAStateTraceObserver', 'SQASweepPhase', 'SparseEdge', 'SparseIsing', 'State', 'StateTraceObserver', 'magnetization', 'overlap', 'version_major', 'version_minor', 'version_patch', 'version_string']
class State:
    """
    A spin configuration: one +1/-1 value per variable.
    """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        State(n): n spins, all +1.
        """
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    def size(self) -> int:
        """
        Number of spins.
        """
    @property
    def spins(self) -> list[int]:
        """
        The spins as a list of int (a copy). Assigning takes any sequence of ints in -128..127; values other than +-1 are refused later by the operations that need +-1.
        """
    @spins.setter
    def spins(self, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None:
        ...
class Hamiltonian:
    """
    Common base of the problem models; any annealer accepts any Hamiltonian.
    """
class DenseIsing(Hamiltonian):
    """
    All-to-all Ising model E(s) = c + sum_i h_i s_i + sum_{i<j} J_ij s_i s_j over spins +-1.
    
    J is a full n x n matrix, symmetric up to rounding (an entry and its mirror may differ by at most 1e-10 of the largest off-diagonal |J|, else ValueError): energy reads its strict upper triangle, single-flip changes read whole rows, and the diagonal is never used.
    """
    def __getstate__(self) -> tuple[typing.Any, numpy.typing.NDArray[numpy.float64], float]:
        ...
    def __init__(self, h: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], J: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], c: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Build from a length-n vector h, an n x n matrix J (any array-like, converted to float64) and an offset c.
        """
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    def delta_energy(self, arg0: collections.abc.Sequence, arg1: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        E(s with spin i negated) - E(s).
        """
    def energy(self, arg0: collections.abc.Sequence) -> float:
        """
        Energy of a configuration (a sequence of n values, each +1 or -1).
        """
    def size(self) -> int:
        """
        Number of spins n.
        """
class SparseEdge:
    """
    One coupling term value * s_i * s_j of a SparseIsing model.
    """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, arg2: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        SparseEdge(i, j, value)
        """
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def i(self) -> int:
        """
        First spin index.
        """
    @i.setter
    def i(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def j(self) -> int:
        """
        Second spin index.
        """
    @j.setter
    def j(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def value(self) -> float:
        """
        Coupling strength.
        """
    @value.setter
    def value(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class SparseIsing(Hamiltonian):
    """
    Ising model over an edge list: E(s) = c + sum_i h_i s_i + sum over edges (i, j, v) of v s_i s_j.
    
    Every listed edge is its own term (duplicates add up). Single-flip energy changes cost O(degree).
    """
    @staticmethod
    def _from_arrays(h: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], i: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], j: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], n: typing.SupportsInt | typing.SupportsIndex, c: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> SparseIsing:
        """
        The model SparseIsing(h, [SparseEdge(i[e], j[e], values[e]) ...], n, c) from arrays (i and j int64), for the dravena package's conversions.
        """
    def __getstate__(self) -> tuple[typing.Any, numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.float64], int, float]:
        ...
    def __init__(self, h: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], edges: collections.abc.Sequence[SparseEdge], n: typing.SupportsInt | typing.SupportsIndex, c: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Build from a length-n vector h, a list of SparseEdge objects, the spin count n and an offset c.
        """
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    def delta_energy(self, arg0: collections.abc.Sequence, arg1: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        E(s with spin i negated) - E(s).
        """
    def energy(self, arg0: collections.abc.Sequence) -> float:
        """
        Energy of a configuration (a sequence of n values, each +1 or -1).
        """
    def size(self) -> int:
        """
        Number of spins n.
        """
class QUBO:
    """
    Binary problem E(x) = sum_ij Q_ij x_i x_j over x_i in {0, 1}; solve it through to_ising().
    
    Build it from a square matrix (any array-like that numpy turns into float64, as DenseIsing's J), from a binary quadratic model (read by its attributes variables, linear, quadratic and vartype; a non-BINARY model is converted with to_binary(); the model's offset is not carried over), from a list of (i, j, value) triples with n, or from a dict {(i, j): value} with n. Entries given more than once add up.
    """
    def __getstate__(self) -> tuple[numpy.typing.NDArray[numpy.float64]]:
        ...
    @typing.overload
    def __init__(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> None:
        """
        QUBO(matrix): from an n x n float64 array in C order.
        """
    @typing.overload
    def __init__(self, arg0: typing.Any) -> None:
        """
        QUBO(bqm): from a binary quadratic model such as a dimod BinaryQuadraticModel; also QUBO(matrix) for a square matrix of any numeric dtype or layout, or a nested list of numbers.
        """
    @typing.overload
    def __init__(self, entries: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex]], n: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        QUBO(entries, n): from a list of (i, j, value) triples.
        """
    @typing.overload
    def __init__(self, entries: dict, n: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        QUBO(entries, n): from a dict {(i, j): value}.
        """
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    def size(self) -> int:
        """
        Number of binary variables n.
        """
    def to_ising(self) -> DenseIsing:
        """
        The equivalent DenseIsing model: its energy at s equals the QUBO energy at x = (1 + s) / 2.
        """
class AnnealSchedule:
    """
    Inverse temperatures (betas) that a classical annealer visits in order. from_betas and linear refuse an empty schedule; each annealer checks the betas it receives.
    """
    @staticmethod
    @typing.overload
    def from_betas(betas: numpy.typing.NDArray[numpy.float64]) -> AnnealSchedule:
        """
        A schedule of the given betas (a one-dimensional float64 array), in order.
        """
    @staticmethod
    @typing.overload
    def from_betas(betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> AnnealSchedule:
        """
        A schedule of the given betas, in order.
        """
    @staticmethod
    def linear(beta_start: typing.SupportsFloat | typing.SupportsIndex, beta_end: typing.SupportsFloat | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex) -> AnnealSchedule:
        """
        steps betas evenly spaced from beta_start to beta_end (a single step gives [beta_end]).
        """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        """
        An empty schedule.
        """
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def betas(self) -> list[float]:
        """
        The betas as a list of float (a copy).
        """
    @betas.setter
    def betas(self, arg0: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        ...
class Observer:
    """
    Base of the classical observers accepted by Annealer.run.
    """
class MetricsObserver(Observer):
    """
    Records the energy and the mean spin at the end of every schedule step.
    """
    def __init__(self) -> None:
        ...
    def clear(self) -> None:
        """
        Empty both traces.
        """
    @property
    def energy_trace(self) -> list[float]:
        """
        Energy after each step.
        """
    @property
    def magnetization_trace(self) -> list[float]:
        """
        Mean spin after each step.
        """
class StateTraceObserver(Observer):
    """
    Records whole configurations after every stride-th sweep of each step (sweep 0 of every step is always kept; stride 0 or 1 keeps every sweep).
    """
    def __init__(self) -> None:
        ...
    def clear(self) -> None:
        """
        Empty every trace; stride is kept.
        """
    @property
    def beta_trace(self) -> list[float]:
        """
        Beta of each kept sweep.
        """
    @property
    def energy_trace(self) -> list[float]:
        """
        Energy of each kept sweep.
        """
    @property
    def state_trace(self) -> list[list[int]]:
        """
        Spins of each kept sweep, as a list of lists of int.
        """
    @property
    def step_trace(self) -> list[int]:
        """
        Step of each kept sweep.
        """
    @property
    def stride(self) -> int:
        """
        Keep sweeps 0, stride, 2*stride, ... of each step.
        """
    @stride.setter
    def stride(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def sweep_trace(self) -> list[int]:
        """
        Sweep index (within its step) of each kept sweep.
        """
class AnnealResult:
    """
    Outcome of Annealer.run.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def best_energy(self) -> float:
        """
        The lowest energy seen.
        """
    @property
    def best_state(self) -> State:
        """
        A configuration of the lowest energy seen.
        """
    @property
    def energy_trace(self) -> list[float]:
        """
        Current energy at the end of each schedule step.
        """
class Annealer:
    """
    Classical simulated annealing with one chain: a random start, then sweeps_per_beta sequential single-spin Metropolis sweeps at every beta of the schedule.
    """
    def __init__(self, hamiltonian: Hamiltonian, schedule: AnnealSchedule, backend: str = 'cpu') -> None:
        """
        The schedule is copied; the model is shared with the annealer.
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex, observer: Observer = None) -> AnnealResult:
        """
        Anneal once (without the interpreter lock; Ctrl-C stops it). observer: a MetricsObserver or StateTraceObserver.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the generator: the next run repeats exactly.
        """
    @property
    def tie_rule(self) -> str:
        """
        How a flip of exactly zero energy change is decided: 'always' (the default: taken, as the Metropolis rule says; seeded results as in earlier versions) or 'coin' (taken with probability 1/2 on one more draw). With a fixed visiting order, 'always' lets domain walls ride along with the sweep without ever meeting, so rings and periodic chains keep them; 'coin' lets them wander and annihilate.
        """
    @tie_rule.setter
    def tie_rule(self, arg1: str) -> None:
        ...
class ReplicaResult:
    """
    One replica's part of a MultiAnnealResult.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def best_energy(self) -> float:
        """
        The replica's lowest energy.
        """
    @property
    def best_state(self) -> State:
        """
        The replica's lowest-energy configuration.
        """
    @property
    def energy_trace(self) -> list[float]:
        """
        Current energy after each beta.
        """
    @property
    def final_energy(self) -> float:
        """
        Its energy.
        """
    @property
    def final_state(self) -> State:
        """
        The replica's configuration where the run stopped (the end of the schedule, or the step at which a finish request found it).
        """
    @property
    def magnetization_trace(self) -> list[float]:
        """
        Signed mean spin after each beta.
        """
class MultiAnnealResult:
    """
    Outcome of ReplicaAnnealer.run.
    """
    def __getstate__(self) -> tuple[list, tuple]:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def average_energy_trace(self) -> list[float]:
        """
        Replica-averaged energy after each beta.
        """
    @property
    def average_magnetization_trace(self) -> list[float]:
        """
        Replica-averaged signed mean spin after each beta.
        """
    @property
    def global_best_energy(self) -> float:
        """
        Its energy.
        """
    @property
    def global_best_state(self) -> State:
        """
        Lowest-energy configuration over all replicas (ties: lowest replica, earliest step).
        """
    @property
    def replicas(self) -> list:
        """
        Per-replica results, in replica order (a new list of views into this result).
        """
class ReplicaAnnealer:
    """
    Independent simulated-annealing replicas run in parallel over one schedule. A seeded result does not depend on the number of threads.
    """
    def __init__(self, hamiltonian: Hamiltonian, schedule: AnnealSchedule, replicas: typing.SupportsInt | typing.SupportsIndex, backend: str = 'cpu') -> None:
        ...
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex) -> MultiAnnealResult:
        """
        Anneal every replica once (without the interpreter lock; Ctrl-C stops it).
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every replica or one per replica, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Each replica starts from a copy of its State, counted in its best as a random start is. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator.
        """
    @property
    def tie_rule(self) -> str:
        """
        How a flip of exactly zero energy change is decided: 'always' (the default: taken, as the Metropolis rule says; seeded results as in earlier versions) or 'coin' (taken with probability 1/2 on one more draw). With a fixed visiting order, 'always' lets domain walls ride along with the sweep without ever meeting, so rings and periodic chains keep them; 'coin' lets them wander and annihilate.
        """
    @tie_rule.setter
    def tie_rule(self, arg1: str) -> None:
        ...
class ParallelTemperingResult:
    """
    Outcome of ParallelTemperingAnnealer.run.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def average_energy_trace(self) -> list[float]:
        """
        Mean energy over the ladder after each step.
        """
    @property
    def best_energy(self) -> float:
        """
        The lowest energy seen.
        """
    @property
    def best_state(self) -> State:
        """
        Configuration of the lowest energy seen.
        """
    @property
    def final_energies(self) -> list[float]:
        """
        Their energies.
        """
    @property
    def final_states(self) -> list:
        """
        Configuration held by each rung at the end (a new list of views into this result).
        """
    @property
    def swap_acceptance_trace(self) -> list[float]:
        """
        Accepted / attempted exchanges in each step (0 in steps without exchanges).
        """
class ParallelTemperingAnnealer:
    """
    Replica exchange over a fixed ladder of betas: Metropolis sweeps on every rung, then exchanges of neighbouring rungs every swap_interval steps.
    """
    def __init__(self, hamiltonian: Hamiltonian, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], backend: str = 'cpu') -> None:
        ...
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_step: typing.SupportsInt | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex, swap_interval: typing.SupportsInt | typing.SupportsIndex = 1) -> ParallelTemperingResult:
        """
        Run steps rounds of sweeps_per_step sweeps per rung (without the interpreter lock; Ctrl-C stops it).
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every rung or one per rung, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Each rung starts from a copy of its State. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the generator.
        """
    @property
    def tie_rule(self) -> str:
        """
        How a flip of exactly zero energy change is decided: 'always' (the default: taken, as the Metropolis rule says; seeded results as in earlier versions) or 'coin' (taken with probability 1/2 on one more draw). With a fixed visiting order, 'always' lets domain walls ride along with the sweep without ever meeting, so rings and periodic chains keep them; 'coin' lets them wander and annihilate.
        """
    @tie_rule.setter
    def tie_rule(self, arg1: str) -> None:
        ...
class SQAParallelTemperingResult:
    """
    Outcome of SQAParallelTemperingAnnealer.run.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def average_energy_trace(self) -> list[float]:
        """
        Mean over the rungs of each rung's lowest slice energy, after each step.
        """
    @property
    def best_energy(self) -> float:
        """
        Its energy.
        """
    @property
    def best_state(self) -> State:
        """
        Lowest-energy slice seen at any check, the random start included.
        """
    @property
    def final_energies(self) -> list[float]:
        """
        Their energies.
        """
    @property
    def final_states(self) -> list:
        """
        Lowest-energy slice of each rung's final configuration (a new list of views into this result).
        """
    @property
    def swap_acceptance_trace(self) -> list[float]:
        """
        Accepted / attempted exchanges in each step (0 in steps without an exchange pass).
        """
class SQAParallelTemperingAnnealer:
    """
    Path-integral Monte Carlo at a fixed ladder of (beta, gamma) rungs, one configuration of trotter_slices slices per rung, with exchanges of neighbouring rungs by the Metropolis rule on the path-integral action. A seeded result does not depend on the number of threads.
    """
    def __init__(self, hamiltonian: Hamiltonian, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], gammas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], trotter_slices: typing.SupportsInt | typing.SupportsIndex, backend: str = 'cpu') -> None:
        """
        Rung m runs at (betas[m], gammas[m]); the model is shared with the annealer.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_step: typing.SupportsInt | typing.SupportsIndex, worldline_sweeps: typing.SupportsInt | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex, swap_interval: typing.SupportsInt | typing.SupportsIndex = 1, cluster_sweeps: typing.SupportsInt | typing.SupportsIndex = 0, continuous_time_slices: typing.SupportsInt | typing.SupportsIndex = 0) -> SQAParallelTemperingResult:
        """
        Run steps rounds of sweeps on every rung, with an exchange pass every swap_interval steps (without the interpreter lock; Ctrl-C stops it). continuous_time_slices above trotter_slices raises the slice count of this run.
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every rung or one per rung, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Every Trotter slice of a rung starts from a copy of its State, counted in the best as a random start is. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator.
        """
class SQASchedule:
    """
    Paired inverse temperatures (betas) and transverse fields (gammas) for the quantum annealers. Lengths are checked by the annealer that receives the schedule.
    """
    @staticmethod
    @typing.overload
    def from_vectors(betas: numpy.typing.NDArray[numpy.float64], gammas: numpy.typing.NDArray[numpy.float64]) -> SQASchedule:
        """
        A schedule from two one-dimensional float64 arrays of equal, non-zero length.
        """
    @staticmethod
    @typing.overload
    def from_vectors(betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], gammas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> SQASchedule:
        """
        A schedule from two lists of equal, non-zero length.
        """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        """
        An empty schedule.
        """
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def betas(self) -> list[float]:
        """
        Inverse temperatures, one per step (a copy).
        """
    @betas.setter
    def betas(self, arg0: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        ...
    @property
    def gammas(self) -> list[float]:
        """
        Transverse fields, one per step (a copy).
        """
    @gammas.setter
    def gammas(self, arg0: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        ...
class SQAObserver:
    """
    Base of the observers accepted by SQAAnnealer.run.
    """
class SQASweepPhase:
    """
    Kind of sweep reported to a sweep observer.
    
    Members:
    
      SLICE : Single-spin updates inside each slice.
    
      WORLDLINE : A spin negated in every slice at once.
    
      CLUSTER : An imaginary-time cluster of one spin negated.
    """
    CLUSTER: typing.ClassVar[SQASweepPhase]
    SLICE: typing.ClassVar[SQASweepPhase]
    WORLDLINE: typing.ClassVar[SQASweepPhase]
    __members__: typing.ClassVar[dict[str, SQASweepPhase]]
    @typing.overload
    def __eq__(self, other: SQASweepPhase) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: SQASweepPhase) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        """
        The member's name.
        """
    @property
    def value(self) -> int:
        """
        The member's integer value.
        """
class SQAMetricsObserver(SQAObserver):
    """
    Records the mean slice energy and the mean spin value of the whole state after every schedule point. Safe to read from another thread during a run.
    """
    def __init__(self) -> None:
        ...
    def clear(self) -> None:
        """
        Empty both traces.
        """
    @property
    def energy_trace(self) -> list[float]:
        """
        Mean slice energy after each point.
        """
    @property
    def magnetization_trace(self) -> list[float]:
        """
        Signed mean spin value after each point.
        """
class SQAStateTraceObserver(SQAObserver):
    """
    Records position, phase, energies and a full copy of the path-integral state after every stride-th sweep of each phase. Passing it to SQAAnnealer.run makes the run report every sweep (replica by replica, on the calling thread). Safe to read from another thread during a run.
    """
    def __init__(self) -> None:
        ...
    def clear(self) -> None:
        """
        Empty every trace and forget the dimensions; stride is kept.
        """
    @property
    def avg_energy_trace(self) -> list[float]:
        """
        Mean slice energy over all replicas and slices at each record.
        """
    @property
    def beta_trace(self) -> list[float]:
        """
        Beta of each record.
        """
    @property
    def gamma_trace(self) -> list[float]:
        """
        Gamma of each record.
        """
    @property
    def phase_trace(self) -> list[int]:
        """
        Phase of each record as an int: 0 slice, 1 world-line, 2 cluster.
        """
    @property
    def replica_energy_trace(self) -> list[list[float]]:
        """
        Each replica's mean slice energy at each record.
        """
    @property
    def replica_trace(self) -> list[int]:
        """
        Replica of each record.
        """
    @property
    def replicas(self) -> int:
        """
        Replica count of the recorded states (0 before the first record).
        """
    @property
    def slices(self) -> int:
        """
        Slice count of the recorded states (0 before the first record).
        """
    @property
    def spins(self) -> int:
        """
        Spin count of the recorded states (0 before the first record).
        """
    @property
    def state_trace(self) -> list[list[int]]:
        """
        All spins at each record, flat in replica, slice, spin order.
        """
    @property
    def step_trace(self) -> list[int]:
        """
        Schedule point of each record.
        """
    @property
    def stride(self) -> int:
        """
        Keep sweeps 0, stride, 2*stride, ... of each phase (0 or 1: every sweep).
        """
    @stride.setter
    def stride(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def sweep_trace(self) -> list[int]:
        """
        Sweep index within its phase of each record.
        """
class SQAResult:
    """
    Outcome of SQAAnnealer.run.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def best_energy(self) -> float:
        """
        Its energy.
        """
    @property
    def best_state(self) -> State:
        """
        Lowest-energy slice seen at the end of any schedule point.
        """
    @property
    def energy_trace(self) -> list[float]:
        """
        Mean slice energy over all replicas and slices after each schedule point.
        """
    @property
    def final_energies(self) -> list[float]:
        """
        Their energies.
        """
    @property
    def final_states(self) -> list:
        """
        Lowest-energy slice of each replica's configuration where the run stopped (a new list of views into this result).
        """
class SQAAnnealer:
    """
    Simulated quantum annealing on the path-integral form of the transverse-field model: replicas of trotter_slices coupled slices swept through the (beta, gamma) points of an SQASchedule with slice, cluster and world-line sweeps. A seeded result does not depend on the number of threads.
    """
    def __init__(self, hamiltonian: Hamiltonian, schedule: SQASchedule, trotter_slices: typing.SupportsInt | typing.SupportsIndex, replicas: typing.SupportsInt | typing.SupportsIndex = 1, backend: str = 'cpu') -> None:
        """
        The schedule is copied; the model is shared with the annealer.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex, worldline_sweeps: typing.SupportsInt | typing.SupportsIndex, cluster_sweeps: typing.SupportsInt | typing.SupportsIndex = 0, continuous_time_slices: typing.SupportsInt | typing.SupportsIndex = 0, observer: SQAObserver = None) -> SQAResult:
        """
        Anneal once (without the interpreter lock; Ctrl-C stops it): at each point sweeps_per_beta slice sweeps, then cluster_sweeps cluster sweeps, then worldline_sweeps world-line sweeps per replica. continuous_time_slices above trotter_slices raises the slice count of this run. observer: an SQAMetricsObserver or SQAStateTraceObserver.
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every replica or one per replica, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Every Trotter slice of a replica starts from a copy of its State. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
class SQALanesAnnealer:
    """
    Simulated quantum annealing with SQAAnnealer's slice and world-line moves and Trotter action, the slice sweeps run in eight vector lanes: each replica's ring of trotter_slices slices is cut into up to eight runs of consecutive slices swept side by side. It draws its own random stream (seeded results differ from SQAAnnealer's); a seeded result does not depend on the number of threads or on the form that runs it.
    """
    @staticmethod
    def live_lanes(slices: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        How many lanes a replica of this many slices fills (at most eight; each lane holds at least two consecutive slices unless there is only one lane).
        """
    @staticmethod
    def vector_form_available() -> bool:
        """
        Whether this build and processor run the AVX-512 form.
        """
    def __init__(self, hamiltonian: Hamiltonian, schedule: SQASchedule, trotter_slices: typing.SupportsInt | typing.SupportsIndex, replicas: typing.SupportsInt | typing.SupportsIndex = 1, backend: str = 'cpu') -> None:
        """
        The schedule is copied; the model (a DenseIsing or SparseIsing) is shared with the annealer.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex, worldline_sweeps: typing.SupportsInt | typing.SupportsIndex = 0) -> SQAResult:
        """
        Anneal once (without the interpreter lock; Ctrl-C stops it): at each point sweeps_per_beta slice sweeps, then worldline_sweeps world-line sweeps per replica.
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every replica or one per replica, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Every Trotter slice of a replica starts from a copy of its State. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
    @property
    def form(self) -> str:
        """
        Which compiled form sweeps the lanes: 'auto' (AVX-512 where the processor has it, else portable), 'portable' or 'avx512'. Every form gives the same bits.
        """
    @form.setter
    def form(self, arg1: str) -> None:
        ...
class SQACatalystResult:
    """
    Outcome of SQACatalystAnnealer.run.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def best_energy(self) -> float:
        """
        Its problem energy.
        """
    @property
    def best_state(self) -> State:
        """
        The lowest-energy slice seen in any sampling pass.
        """
    @property
    def catalyst(self) -> list[float]:
        """
        Learned catalyst strength of each schedule point (the first and the last are 0).
        """
    @property
    def energy_trace(self) -> list[float]:
        """
        Lowest sampled slice energy of each optimisation iteration.
        """
class SQACatalystAnnealer:
    """
    Simulated quantum annealing with a catalyst term lambda_t * U added to every Trotter slice, its strength at each schedule point learned over opt_iterations complete anneals from the sampled covariance of U and the energy. catalyst_type: none, linear, staggered, product or mean_field.
    """
    def __init__(self, hamiltonian: Hamiltonian, schedule: SQASchedule, trotter_slices: typing.SupportsInt | typing.SupportsIndex, replicas: typing.SupportsInt | typing.SupportsIndex = 1, backend: str = 'cpu', catalyst_type: str = 'linear') -> None:
        """
        The schedule is copied; the model is shared with the annealer.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex, worldline_sweeps: typing.SupportsInt | typing.SupportsIndex, cluster_sweeps: typing.SupportsInt | typing.SupportsIndex = 0, opt_iterations: typing.SupportsInt | typing.SupportsIndex = 8, samples_per_step: typing.SupportsInt | typing.SupportsIndex = 16, learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.1, continuous_time_slices: typing.SupportsInt | typing.SupportsIndex = 0) -> SQACatalystResult:
        """
        Run opt_iterations anneals, learning the strengths (without the interpreter lock; Ctrl-C stops it). continuous_time_slices above trotter_slices raises the slice count for this run. learning_rate must be finite, and a learned strength beyond 1e150 in magnitude (or not finite) stops the run with ValueError.
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every replica or one per replica, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Every Trotter slice of a replica starts from a copy of its State, in every optimisation iteration. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
class SQAPTCatalystResult:
    """
    Outcome of SQAPTCatalystAnnealer.run.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def average_energy_trace(self) -> list[float]:
        """
        Mean over slots of each configuration's lowest slice energy, per step.
        """
    @property
    def best_energy(self) -> float:
        """
        Its energy.
        """
    @property
    def best_state(self) -> State:
        """
        The lowest-energy slice seen.
        """
    @property
    def catalyst(self) -> list[float]:
        """
        Learned catalyst strength of each slot (the first and the last are 0).
        """
    @property
    def final_energies(self) -> list[float]:
        """
        Their energies.
        """
    @property
    def final_states(self) -> list:
        """
        Lowest-energy slice of each slot's configuration at the end (a new list of views into this result).
        """
    @property
    def swap_acceptance_trace(self) -> list[float]:
        """
        Accepted / attempted exchanges in each step (0 in steps without exchanges).
        """
class SQAPTCatalystAnnealer:
    """
    Replica-exchange simulated quantum annealing over a ladder of (beta, gamma) slots with a catalyst term lambda_r * U in every slice; each inner slot learns its strength every opt_interval steps, and exchanges test the full path action, catalyst included. catalyst_type: none, linear, staggered, product or mean_field.
    """
    def __init__(self, hamiltonian: Hamiltonian, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], gammas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], trotter_slices: typing.SupportsInt | typing.SupportsIndex, backend: str = 'cpu', catalyst_type: str = 'linear') -> None:
        """
        betas and gammas are copied; the model is shared with the annealer.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_step: typing.SupportsInt | typing.SupportsIndex, worldline_sweeps: typing.SupportsInt | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex, swap_interval: typing.SupportsInt | typing.SupportsIndex = 1, cluster_sweeps: typing.SupportsInt | typing.SupportsIndex = 0, opt_interval: typing.SupportsInt | typing.SupportsIndex = 4, learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.1, continuous_time_slices: typing.SupportsInt | typing.SupportsIndex = 0) -> SQAPTCatalystResult:
        """
        Run steps rounds of sweeps, samples, strength updates every opt_interval steps and exchanges every swap_interval steps (without the interpreter lock; Ctrl-C stops it). learning_rate must be finite, and a learned strength beyond 1e150 in magnitude (or not finite) stops the run with ValueError.
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every slot or one per slot, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Every Trotter slice of a slot starts from a copy of its State, counted in the best as a random start is. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
class CTPIMCResult:
    """
    Outcome of CTPIMCAnnealer.run.
    """
    def __getstate__(self) -> tuple:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        """
        Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds the value through the same checks as its construction.
        """
    @property
    def best_energy(self) -> float:
        """
        Its classical energy (+inf when nothing was measured).
        """
    @property
    def best_state(self) -> State:
        """
        Imaginary-time-zero configuration of the lowest energy measured over all reads and steps (ties: lowest read, earliest step).
        """
    @property
    def energy_trace(self) -> list[float]:
        """
        Classical energy after each schedule step, averaged over reads (a single entry in the lattice mode).
        """
class CTPIMCAnnealer:
    """
    Continuous-time path-integral Monte Carlo for an Ising model in a transverse field Gamma, H = E(s) - Gamma sum_i sigma^x_i. Each read runs its own world-line engine; the energy measured is the classical energy of the imaginary-time-zero configuration. General mode: a DenseIsing or SparseIsing model annealed through an SQASchedule, reads in parallel. Lattice mode: a periodic triangular lattice of ferromagnetic chains at fixed inverse temperature and field.
    """
    @typing.overload
    def __init__(self, ising: DenseIsing, schedule: SQASchedule, qubits_per_update: typing.SupportsInt | typing.SupportsIndex = 1, qubits_per_chain: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        General mode on a dense model (copied). qubits_per_update = 1 updates single qubits; any other value updates blocks of qubits_per_chain consecutive qubits at once.
        """
    @typing.overload
    def __init__(self, ising: SparseIsing, schedule: SQASchedule, qubits_per_update: typing.SupportsInt | typing.SupportsIndex = 1, qubits_per_chain: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        General mode on a sparse model (copied).
        """
    @typing.overload
    def __init__(self, Lperiodic: typing.SupportsInt | typing.SupportsIndex, inv_temp_over_J: typing.SupportsFloat | typing.SupportsIndex, gamma_over_J: typing.SupportsFloat | typing.SupportsIndex, initial_condition: typing.SupportsInt | typing.SupportsIndex = 0, qubits_per_update: typing.SupportsInt | typing.SupportsIndex = 1, qubits_per_chain: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        Lattice mode: Lperiodic periodic rows (at least 6, and 0 or 1 modulo 6) of floor(Lperiodic/2) + 3 sites, each a chain of qubits_per_chain qubits with coupling -1.8; neighbouring chains coupled with +1; sampled at inverse temperature inv_temp_over_J and field gamma_over_J (both positive and finite), started from the three-sublattice pattern selected by initial_condition (0 .. 5).
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex, reads: typing.SupportsInt | typing.SupportsIndex = 1) -> CTPIMCResult:
        """
        Run reads independent engines for sweeps_per_beta sweeps per schedule step (without the interpreter lock; Ctrl-C stops it).
        """
    def set_initial_state(self, arg0: State) -> None:
        """
        Start every later read of the general mode from a copy of this state (its length must be the model size; run refuses spins other than +-1).
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
class MultiSpinResult:
    """
    Outcome of MultiSpinAnnealer.run.
    """
    @property
    def average_energy_trace(self) -> list[float]:
        """
        Energy averaged over reads after each beta.
        """
    @property
    def best_energies(self) -> numpy.ndarray:
        """
        Energy of every read's best state (the model's energy of it): a read-only float64 array viewing this result.
        """
    @property
    def best_states(self) -> numpy.ndarray:
        """
        Best state of every read: a read-only int8 array of shape (reads, n) with entries +-1, viewing this result.
        """
    @property
    def final_states(self) -> numpy.ndarray:
        """
        State of every read at the end of the run, laid out as best_states.
        """
    @property
    def global_best_energy(self) -> float:
        """
        Its energy.
        """
    @property
    def global_best_state(self) -> State:
        """
        Lowest-energy best state over all reads (ties: lowest read).
        """
class MultiSpinAnnealer:
    """
    Simulated annealing of many independent reads at once by multi-spin coding: bit b of a 64-bit word is read b's spin, and bit logic takes 64 reads through a Metropolis step together, each read with its own random bits. For models whose couplings and fields are integer multiples (at most 15) of one unit, with at most 4095 units per spin (+-J spin glasses, unweighted Max-Cut); others are refused. Sequential sweeps as ReplicaAnnealer's chains; a read's best state is the lowest among its start state and its states after each beta. A seeded result does not depend on the number of threads.
    """
    def __init__(self, hamiltonian: Hamiltonian, schedule: AnnealSchedule, reads: typing.SupportsInt | typing.SupportsIndex, backend: str = 'cpu') -> None:
        ...
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex) -> MultiSpinResult:
        """
        Anneal every read once (without the interpreter lock; Ctrl-C stops it).
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every read or one per read, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Each read starts from its State, counted in its best as a random start is. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator.
        """
    @property
    def decisions(self) -> str:
        """
        How uphill moves are decided: 'levels' (each read's uniform against its level's threshold), 'geometric' (each read's geometric variable G against its level m: accepted iff m <= G), 'powers' (accepted iff the read passes one event of probability q^(2^k) per set bit k of m) or 'auto' (the default: per beta, 'levels' or 'powers', the cheaper for the model). All are exact and give the same law of reads; their random streams differ.
        """
    @decisions.setter
    def decisions(self, arg1: str) -> None:
        ...
    @property
    def tie_rule(self) -> str:
        """
        How a flip of exactly zero energy change is decided: 'always' (the default: taken, as the Metropolis rule says; seeded results as in earlier versions) or 'coin' (taken with probability 1/2 on one more draw). With a fixed visiting order, 'always' lets domain walls ride along with the sweep without ever meeting, so rings and periodic chains keep them; 'coin' lets them wander and annihilate.
        """
    @tie_rule.setter
    def tie_rule(self, arg1: str) -> None:
        ...
    @property
    def unit(self) -> float:
        """
        The unit of which every coupling and field is an integer multiple.
        """
class PolyIsing:
    """
    A polynomial of any order over spins: offset + sum of c * s_i * s_j * ... over its terms. Terms are merged (sorted variables, s*s = 1, equal sets summed).
    """
    @staticmethod
    def from_binary(num_variables: typing.SupportsInt | typing.SupportsIndex, terms: collections.abc.Sequence[tuple[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], typing.SupportsFloat | typing.SupportsIndex]], offset: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> PolyIsing:
        """
        The same polynomial over binary variables x_i = (1 + s_i) / 2, converted exactly (terms of degree at most 20).
        """
    def __init__(self, num_variables: typing.SupportsInt | typing.SupportsIndex, terms: collections.abc.Sequence[tuple[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], typing.SupportsFloat | typing.SupportsIndex]], offset: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        terms: a list of (variable indices, coefficient).
        """
    def energy(self, spins: typing.Annotated[numpy.typing.ArrayLike, numpy.int8]) -> float:
        """
        Exact energy of one configuration of +1/-1 spins.
        """
    @property
    def flip_bounds(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Per spin, the largest energy change a flip of it can make.
        """
    @property
    def max_degree(self) -> int:
        """
        Largest number of spins in one term.
        """
    @property
    def num_variables(self) -> int:
        """
        Number of spins.
        """
    @property
    def offset(self) -> float:
        """
        The constant, merged constant terms included.
        """
    @property
    def term_count(self) -> int:
        """
        Number of merged non-constant terms.
        """
    @property
    def terms(self) -> list:
        """
        The merged terms as (variables, coefficient) pairs.
        """
class DiscreteModel:
    """
    A quadratic model over discrete variables, each in one of its cases (a one-hot group of binary indicators): offset + sum of linear[case] over the chosen cases + sum of quadratic biases over chosen pairs.
    """
    def __init__(self, group_sizes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], linear: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], rows: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], cols: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], biases: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], offset: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Cases are numbered consecutively over the variables; rows, cols, biases: quadratic entries between cases (repeats summed; two cases of one variable never both chosen, so such entries drop out).
        """
    def energy(self, cases: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> float:
        """
        Exact energy of one case per variable.
        """
    @property
    def case_count(self) -> int:
        """
        Number of cases over all variables.
        """
    @property
    def largest_change(self) -> float:
        """
        A bound on the energy change of any move.
        """
    @property
    def num_variables(self) -> int:
        """
        Number of discrete variables.
        """
    @property
    def offset(self) -> float:
        """
        The constant.
        """
    @property
    def smallest_coefficient(self) -> float:
        """
        The smallest nonzero bias or difference of linear biases within a variable.
        """
class PolyRunResult:
    """
    Outcome of a run on a PolyIsing model (states of +1/-1 spins).
    """
    @property
    def average_energy_trace(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Mean current energy over the reads after each step that every read completed.
        """
    @property
    def best_energies(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Exact energies of the best states.
        """
    @property
    def best_states(self) -> numpy.typing.NDArray[numpy.int8]:
        """
        The lowest-energy state each read held at the end of a step.
        """
    @property
    def final_energies(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Exact energies of the final states.
        """
    @property
    def final_states(self) -> numpy.typing.NDArray[numpy.int8]:
        """
        Where each read stopped: an array of shape (reads, variables).
        """
    @property
    def swap_acceptance(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Ladders: accepted over attempted exchanges of each neighbouring pair of rungs (empty otherwise).
        """
class DiscreteRunResult:
    """
    Outcome of a run on a DiscreteModel (states of one case index per variable).
    """
    @property
    def average_energy_trace(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Mean current energy over the reads after each step that every read completed.
        """
    @property
    def best_energies(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Exact energies of the best states.
        """
    @property
    def best_states(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        The lowest-energy state each read held at the end of a step.
        """
    @property
    def final_energies(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Exact energies of the final states.
        """
    @property
    def final_states(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Where each read stopped: an array of shape (reads, variables).
        """
    @property
    def swap_acceptance(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Ladders: accepted over attempted exchanges of each neighbouring pair of rungs (empty otherwise).
        """
class PolyReplicaAnnealer:
    """
    Independent annealing chains over one schedule of betas, spread over the threads; a seeded result does not depend on the thread count. Moves: single spin flips in index order, Metropolis rule.
    """
    def __init__(self, model: PolyIsing, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], replicas: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        betas: the schedule, one beta per step; the model is shared with the annealer.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to starts drawn from the generator.
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex = 1) -> PolyRunResult:
        """
        Anneal every replica once (without the interpreter lock; Ctrl-C stops it, a RunControl finishes it early).
        """
    def set_initial_states(self, states: typing.Annotated[numpy.typing.ArrayLike, numpy.int8]) -> None:
        """
        Start every later run from these states: one row for every replica or one row per replica (checked here; ValueError otherwise).
        """
    def set_seed(self, seed: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
class PolyParallelTemperingAnnealer:
    """
    Replica exchange: independent ladders over one fixed set of betas, spread over the threads. A read is a ladder; its final state is its coldest rung's. Moves: single spin flips in index order, Metropolis rule.
    """
    def __init__(self, model: PolyIsing, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ladders: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        betas: the rungs, neighbours in the given order exchange; the model is shared.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to starts drawn from the generator.
        """
    def run(self, sweeps_per_step: typing.SupportsInt | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex, swap_interval: typing.SupportsInt | typing.SupportsIndex = 1) -> PolyRunResult:
        """
        Run steps rounds of sweeps_per_step sweeps per rung, exchanging every swap_interval steps (without the interpreter lock; Ctrl-C stops it, a RunControl finishes it early).
        """
    def set_initial_states(self, states: typing.Annotated[numpy.typing.ArrayLike, numpy.int8]) -> None:
        """
        Start every later run from these states: one row for every ladder or one row per ladder (checked here; ValueError otherwise).
        """
    def set_seed(self, seed: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
class DiscreteReplicaAnnealer:
    """
    Independent annealing chains over one schedule of betas, spread over the threads; a seeded result does not depend on the thread count. Moves: each variable in turn proposes another of its cases, drawn uniformly, Metropolis rule; every state visited has exactly one case per variable.
    """
    def __init__(self, model: DiscreteModel, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], replicas: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        betas: the schedule, one beta per step; the model is shared with the annealer.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to starts drawn from the generator.
        """
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex = 1) -> DiscreteRunResult:
        """
        Anneal every replica once (without the interpreter lock; Ctrl-C stops it, a RunControl finishes it early).
        """
    def set_initial_states(self, states: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> None:
        """
        Start every later run from these states: one row for every replica or one row per replica (checked here; ValueError otherwise).
        """
    def set_seed(self, seed: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
    def set_swap_fraction(self, fraction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Share of proposals, in [0, 1], that exchange the cases of the variable in turn and of another drawn uniformly (refused when either case does not exist for the other) instead of moving one case. Exchanges keep how often each case is taken: from a permutation, a fraction of 1 visits only permutations (assignment problems). Default 0: single moves only.
        """
    @property
    def swap_fraction(self) -> float:
        """
        See set_swap_fraction.
        """
class DiscreteParallelTemperingAnnealer:
    """
    Replica exchange: independent ladders over one fixed set of betas, spread over the threads. A read is a ladder; its final state is its coldest rung's. Moves: each variable in turn proposes another of its cases, drawn uniformly, Metropolis rule; every state visited has exactly one case per variable.
    """
    def __init__(self, model: DiscreteModel, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ladders: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        betas: the rungs, neighbours in the given order exchange; the model is shared.
        """
    def clear_initial_states(self) -> None:
        """
        Go back to starts drawn from the generator.
        """
    def run(self, sweeps_per_step: typing.SupportsInt | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex, swap_interval: typing.SupportsInt | typing.SupportsIndex = 1) -> DiscreteRunResult:
        """
        Run steps rounds of sweeps_per_step sweeps per rung, exchanging every swap_interval steps (without the interpreter lock; Ctrl-C stops it, a RunControl finishes it early).
        """
    def set_initial_states(self, states: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> None:
        """
        Start every later run from these states: one row for every ladder or one row per ladder (checked here; ValueError otherwise).
        """
    def set_seed(self, seed: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator: the next run repeats exactly.
        """
    def set_swap_fraction(self, fraction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Share of proposals, in [0, 1], that exchange the cases of the variable in turn and of another drawn uniformly (refused when either case does not exist for the other) instead of moving one case. Exchanges keep how often each case is taken: from a permutation, a fraction of 1 visits only permutations (assignment problems). Default 0: single moves only.
        """
    @property
    def swap_fraction(self) -> float:
        """
        See set_swap_fraction.
        """
class ClusterTemperingResult:
    """
    Outcome of ClusterTemperingAnnealer.run.
    """
    @property
    def average_energy_trace(self) -> list[float]:
        """
        Mean energy over every replica after each step.
        """
    @property
    def best_energy(self) -> float:
        """
        Its energy.
        """
    @property
    def best_state(self) -> State:
        """
        Configuration of the lowest energy seen after any step.
        """
    @property
    def cluster_fraction(self) -> list[float]:
        """
        Per rung, the mean size of its clusters as a fraction of the spins (0 without moves).
        """
    @property
    def final_energies(self) -> list[float]:
        """
        Their energies.
        """
    @property
    def final_states(self) -> list:
        """
        Configuration of every replica at the end, replica r of rung k at k * replicas_per_rung + r (a new list of views into this result).
        """
    @property
    def steps_done(self) -> int:
        """
        Steps completed.
        """
    @property
    def swap_acceptance(self) -> list[float]:
        """
        Per neighbouring pair of rungs (k, k+1), the fraction of accepted exchanges.
        """
    @property
    def target_step(self) -> int:
        """
        The step after which the best energy reached target_energy (0: never).
        """
class ClusterTemperingAnnealer:
    """
    Replica exchange with isoenergetic cluster moves for sparse spin glasses: replicas_per_rung replicas at every beta; each step makes Metropolis sweeps of every replica, then at the rungs with beta >= cluster_beta cluster moves between pairs of replicas (the connected cluster of sites where the two differ, grown from a random such site over the couplings, flipped in both: the pair's energy is unchanged), then exchanges of neighbouring rungs. Rungs are spread over the OpenMP threads; a seeded result does not depend on their number.
    """
    def __init__(self, hamiltonian: Hamiltonian, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], replicas_per_rung: typing.SupportsInt | typing.SupportsIndex = 2) -> None:
        ...
    def clear_initial_states(self) -> None:
        """
        Go back to random starts: a seeded run then repeats the run of a fresh annealer with the same seed.
        """
    def run(self, sweeps_per_step: typing.SupportsInt | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex) -> ClusterTemperingResult:
        """
        Run steps rounds of sweeps_per_step sweeps per replica, cluster moves and exchanges (without the interpreter lock; Ctrl-C stops it).
        """
    def set_initial_states(self, states: collections.abc.Sequence[State]) -> None:
        """
        Start every later run from these States until clear_initial_states(): one State for every replica or one per replica, each of the model's size with spins +1 or -1 (checked here; ValueError otherwise). Replica r of rung k starts from state k * replicas_per_rung + r. No start spin is drawn, so a seeded run with starting states takes a stream of its own: it repeats exactly and does not depend on the number of threads, but it does not match the same seed's run from random starts.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator.
        """
    @property
    def betas(self) -> list[float]:
        """
        The ladder.
        """
    @property
    def cluster_beta(self) -> float:
        """
        Rungs with beta >= cluster_beta make cluster moves (default 0: every rung).
        """
    @cluster_beta.setter
    def cluster_beta(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def cluster_moves(self) -> int:
        """
        Cluster moves per pair of replicas per step (default 1).
        """
    @cluster_moves.setter
    def cluster_moves(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def replicas_per_rung(self) -> int:
        """
        Replicas per rung.
        """
    @property
    def target_energy(self) -> float:
        """
        A run ends after the step in which the best energy reaches this (default -inf).
        """
    @target_energy.setter
    def target_energy(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class PopulationAnnealingResult:
    """
    Outcome of PopulationAnnealer.run.
    """
    @property
    def best_energy(self) -> float:
        """
        Its energy.
        """
    @property
    def best_state(self) -> State:
        """
        Configuration of the lowest energy seen after any beta's sweeps.
        """
    @property
    def families(self) -> list[int]:
        """
        Per final replica, the index of the start replica it descends from.
        """
    @property
    def final_energies(self) -> list[float]:
        """
        Their energies.
        """
    @property
    def final_states(self) -> list:
        """
        The population at the last beta reached (a new list of views into this result).
        """
    @property
    def log_partition(self) -> list[float]:
        """
        ln Z at each beta reached, from n ln 2 - betas[0] c at the first (exact when betas[0] is 0).
        """
    @property
    def mean_energy(self) -> list[float]:
        """
        The population's mean energy at each beta reached.
        """
    @property
    def rho_t(self) -> list[float]:
        """
        R times the sum of the squared family fractions at each beta reached (1: every replica its own family; R: one family).
        """
    @property
    def steps_done(self) -> int:
        """
        Betas reached.
        """
    @property
    def target_step(self) -> int:
        """
        The beta count after which the best energy reached target_energy (0: never).
        """
class PopulationAnnealer:
    """
    Population annealing: a population of replicas carried up a non-decreasing ladder of betas; at each new beta the replicas are reweighted by their Boltzmann factor, the mean weight multiplies the partition function, the population is resampled (systematic resampling) and every replica makes Metropolis sweeps. Replicas are spread over the OpenMP threads; a seeded result does not depend on their number.
    """
    def __init__(self, hamiltonian: Hamiltonian, betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], population: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def run(self, sweeps_per_step: typing.SupportsInt | typing.SupportsIndex) -> PopulationAnnealingResult:
        """
        Anneal the population through the ladder with sweeps_per_step sweeps per beta (without the interpreter lock; Ctrl-C stops it).
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator.
        """
    @property
    def betas(self) -> list[float]:
        """
        The ladder.
        """
    @property
    def population(self) -> int:
        """
        Replicas in the population.
        """
    @property
    def target_energy(self) -> float:
        """
        A run ends after the beta at which the best energy reaches this (default -inf).
        """
    @target_energy.setter
    def target_energy(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class RunControl:
    """
    Stops or cuts short runs on any thread. Every annealer run started inside `with control:` on a thread obeys it: after stop() the run raises KeyboardInterrupt within a few milliseconds (plus the sweep in progress); after finish(), or once time_limit seconds have passed since the control was made, the run ends within a sweep, even inside a long step (beta, schedule point or exchange step; the spin-glass annealers at their next step), and returns what it has so far, its traces holding the steps it reached, the one in progress recorded where it stopped (the first sweep always completes). A run never asked returns exactly what it would without a control.
    """
    def __enter__(self) -> RunControl:
        """
        Govern the runs started on this thread until the block ends.
        """
    def __exit__(self, *args) -> bool:
        """
        Stop governing this thread's runs.
        """
    def __init__(self, time_limit: typing.SupportsFloat | typing.SupportsIndex | None = None) -> None:
        """
        time_limit: seconds from now after which the governed runs finish by themselves (None: never).
        """
    def finish(self) -> None:
        """
        Make the governed runs return their results so far, within a sweep.
        """
    def stop(self) -> None:
        """
        Make the governed runs raise KeyboardInterrupt at their next check.
        """
    @property
    def finished(self) -> bool:
        """
        Whether finish() was called or the time limit has passed.
        """
    @property
    def remaining(self) -> float | None:
        """
        Seconds left before the time limit (0 once passed), or None without one.
        """
    @property
    def stopped(self) -> bool:
        """
        Whether stop() was called.
        """
def magnetization(arg0: collections.abc.Sequence) -> float:
    """
    Mean spin of a configuration (0.0 for an empty one).
    """
def overlap(arg0: collections.abc.Sequence, arg1: collections.abc.Sequence) -> float:
    """
    Mean of a_i * b_i over two configurations of the same length.
    """
def version_string() -> str:
    """
    The library version as "major.minor.patch".
    """
CATALYST_TYPES: tuple = ('none', 'linear', 'staggered', 'product', 'mean_field')
version_major: int = 0
version_minor: int = 3
version_patch: int = 0
