"""dravena: Monte Carlo solvers for Ising and QUBO optimisation.

The package adds, over the low-level extension module `_dravena` (whose
classes it re-exports), dimod samplers for every annealer family and the
conversion of dimod models into core Ising models:

    import dimod
    import dravena

    bqm = dimod.BinaryQuadraticModel({"a": 1.0}, {("a", "b"): -2.0}, 0.0, "SPIN")
    sampleset = dravena.SimulatedAnnealingSampler().sample(bqm, num_reads=10, seed=1)
"""

import _dravena
from _dravena import *  # noqa: F401,F403  (the core classes, as dravena.DenseIsing etc.)

from ._auto import AutoSampler
from ._glass import ClusterTemperingSampler, PopulationAnnealingSampler
from ._models import (
    DENSE_DENSITY,
    default_beta_range,
    default_gamma_range,
    default_num_replicas,
    default_quantum_schedule,
    flip_scales,
    ising_model,
)
from ._multispin import MultiSpinAnnealingSampler
from .io import (
    FORMATS,
    FormatError,
    cut_value,
    guess_format,
    polynomial_document,
    read_bqm_json,
    read_bqp,
    read_coo,
    read_poly,
    read_problems,
    read_qubo,
    read_rudy,
)
from .poly import PolyAnnealingSampler, PolyTemperingSampler
from .samplers import (
    CatalystAnnealingSampler,
    CatalystParallelTemperingSampler,
    ContinuousTimeAnnealingSampler,
    CostWarning,
    DravenaSampler,
    ParallelTemperingSampler,
    QuantumParallelTemperingSampler,
    SimulatedAnnealingSampler,
    SimulatedQuantumAnnealingSampler,
)

__version__ = _dravena.version_string()

#: Every sampler class: the one that picks its engine first, then the
#: annealer families in order. The command line, dravena.distributed, the
#: README's table and the tests read this list; a new family is its module
#: and a line here.
SAMPLERS = (
    AutoSampler,
    SimulatedAnnealingSampler,
    ParallelTemperingSampler,
    SimulatedQuantumAnnealingSampler,
    QuantumParallelTemperingSampler,
    CatalystAnnealingSampler,
    CatalystParallelTemperingSampler,
    ContinuousTimeAnnealingSampler,
    MultiSpinAnnealingSampler,
    ClusterTemperingSampler,
    PopulationAnnealingSampler,
)


def available_samplers():
    """The sampler classes of this package, every one backed by an annealer of `_dravena`."""
    return tuple(SAMPLERS)
