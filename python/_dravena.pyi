"""
dravena core bindings
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['AnnealResult', 'AnnealSchedule', 'Annealer', 'DenseIsing', 'Hamiltonian', 'MetricsObserver', 'MultiAnnealResult', 'Observer', 'ParallelTemperingAnnealer', 'ParallelTemperingResult', 'QUBO', 'ReplicaAnnealer', 'ReplicaResult', 'SQASchedule', 'SparseEdge', 'SparseIsing', 'State', 'StateTraceObserver', 'magnetization', 'overlap', 'version_major', 'version_minor', 'version_patch', 'version_string']
class State:
    """
    A spin configuration: one +1/-1 value per variable.
    """
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        State(n): n spins, all +1.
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
    
    J is a full n x n matrix, expected symmetric (not checked): energy reads its strict upper triangle, single-flip changes read whole rows, and the diagonal is never used.
    """
    def __init__(self, h: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], J: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], c: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Build from a length-n vector h, an n x n matrix J (any array-like, converted to float64) and an offset c.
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
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, arg2: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        SparseEdge(i, j, value)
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
    def __init__(self, h: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], edges: collections.abc.Sequence[SparseEdge], n: typing.SupportsInt | typing.SupportsIndex, c: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Build from a length-n vector h, a list of SparseEdge objects, the spin count n and an offset c.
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
    
    Build it from a C-contiguous float64 square matrix, from a binary quadratic model (read by its attributes variables, linear, quadratic and vartype; a non-BINARY model is converted with to_binary(); the model's offset is not carried over), from a list of (i, j, value) triples with n, or from a dict {(i, j): value} with n. Entries given more than once add up.
    """
    @typing.overload
    def __init__(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> None:
        """
        QUBO(matrix): from an n x n float64 array in C order.
        """
    @typing.overload
    def __init__(self, arg0: typing.Any) -> None:
        """
        QUBO(bqm): from a binary quadratic model such as a dimod BinaryQuadraticModel.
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
    Inverse temperatures (betas) that a classical annealer visits in order. The schedule checks nothing itself; annealers refuse an empty one.
    """
    @staticmethod
    def from_betas(arg0: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> AnnealSchedule:
        """
        A schedule of the given betas, in order.
        """
    @staticmethod
    def linear(beta_start: typing.SupportsFloat | typing.SupportsIndex, beta_end: typing.SupportsFloat | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex) -> AnnealSchedule:
        """
        steps betas evenly spaced from beta_start to beta_end (a single step gives [beta_end]).
        """
    def __init__(self) -> None:
        """
        An empty schedule.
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
    def stride(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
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
        Anneal once (without the interpreter lock). observer: a MetricsObserver or StateTraceObserver.
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the generator: the next run repeats exactly.
        """
class ReplicaResult:
    """
    One replica's part of a MultiAnnealResult.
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
    def magnetization_trace(self) -> list[float]:
        """
        Signed mean spin after each beta.
        """
class MultiAnnealResult:
    """
    Outcome of ReplicaAnnealer.run.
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
    def run(self, sweeps_per_beta: typing.SupportsInt | typing.SupportsIndex) -> MultiAnnealResult:
        """
        Anneal every replica once (without the interpreter lock).
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the master generator.
        """
class ParallelTemperingResult:
    """
    Outcome of ParallelTemperingAnnealer.run.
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
    def run(self, sweeps_per_step: typing.SupportsInt | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex, swap_interval: typing.SupportsInt | typing.SupportsIndex = 1) -> ParallelTemperingResult:
        """
        Run steps rounds of sweeps_per_step sweeps per rung (without the interpreter lock).
        """
    def set_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Reseed the generator.
        """
class SQASchedule:
    """
    Paired inverse temperatures (betas) and transverse fields (gammas) for the quantum annealers. Lengths are checked by the annealer that receives the schedule.
    """
    @staticmethod
    def from_vectors(betas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], gammas: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> SQASchedule:
        """
        A schedule from two lists of equal, non-zero length.
        """
    def __init__(self) -> None:
        """
        An empty schedule.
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
version_major: int = 0
version_minor: int = 3
version_patch: int = 0
