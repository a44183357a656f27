"""Continuous-time path-integral annealing: a frustrated model through a
transverse-field schedule, and the triangular lattice of ferromagnetic chains."""

import itertools

import numpy as np

import _dravena as dv


def demo_ctpimc():
    # 1. Quantum annealing of a 12-spin frustrated ring with chords and fields:
    #    H(s) = s E - (1 - s) Gamma sum sigma^x at beta = 4, s from 0 to 1,
    #    written as the (beta, Gamma) pairs (4 s, (1 - s) / s).
    n = 12
    rng = np.random.default_rng(11)
    edges = [(i, (i + 1) % n) for i in range(n)] + [(i, (i + 5) % n) for i in range(0, n, 3)]
    model = dv.SparseIsing(
        rng.normal(scale=0.3, size=n), [dv.SparseEdge(i, j, float(rng.choice([-1.0, 1.0]))) for i, j in edges], n
    )
    ground = min(model.energy(list(s)) for s in itertools.product((-1, 1), repeat=n))
    s = np.arange(1, 101) / 100
    schedule = dv.SQASchedule.from_vectors(list(4.0 * s), list((1.0 - s) / s))
    print(f"\nContinuous-time quantum annealing, {n}-spin frustrated ring (ground energy {ground:+.4f})")
    for qpu, qpc, label in ((1, 1, "single-qubit updates"), (2, 3, "blocks of 3 qubits  ")):
        annealer = dv.CTPIMCAnnealer(model, schedule, qubits_per_update=qpu, qubits_per_chain=qpc)
        annealer.set_seed(5)
        result = annealer.run(sweeps_per_beta=2, reads=16)
        print(
            f"  {label}: best energy {result.best_energy:+.4f}, mean final energy "
            f"{result.energy_trace[-1]:+.4f} over 16 reads"
        )

    # 2. The lattice: L = 6 periodic rows of 6 chains of 2 qubits, at beta = 2, Gamma = 0.5.
    # The two update schemes sample the same model but report different
    # energies: with single-qubit updates the chains' -1.8 couplings are explicit
    # bonds and count in the energy; chain updates carry them in the cluster
    # bonds instead, so their energy holds the lattice bonds alone. Splitting
    # the single-qubit energy into its lattice and chain parts shows that the
    # two agree (both runs are in equilibrium after some 50 sweeps).
    reads, sweeps = 40, 200
    print(
        f"\nTriangular lattice of ferromagnetic chains, L = 6, Q = 2, beta = 2, Gamma = 0.5 "
        f"({reads} reads of {sweeps} sweeps)"
    )
    for qpu, label in ((1, "single-qubit updates"), (2, "chain updates       ")):
        lattice = dv.CTPIMCAnnealer(6, 2.0, 0.5, initial_condition=1, qubits_per_update=qpu, qubits_per_chain=2)
        lattice.set_seed(7)
        energies, chain_energies, correlations = [], [], []
        for _ in range(reads):  # one read per run, to see each read's state
            result = lattice.run(sweeps_per_beta=sweeps, reads=1)
            pairs = np.array(result.best_state.spins).reshape(-1, 2)
            correlation = pairs[:, 0] * pairs[:, 1]
            energies.append(result.energy_trace[0])
            chain_energies.append(-1.8 * correlation.sum() if qpu == 1 else 0.0)
            correlations.append(correlation.mean())
        bonds = np.array(energies) - np.array(chain_energies)
        error = bonds.std(ddof=1) / np.sqrt(reads)
        chain_part = f" + chain bonds {np.mean(chain_energies):+.1f}" if qpu == 1 else " (chain bonds not counted)"
        print(
            f"  {label}: energy {np.mean(energies):+.1f} = lattice bonds {bonds.mean():+.1f} +- {error:.1f}"
            f"{chain_part}; chain correlation {np.mean(correlations):.3f}"
        )


if __name__ == "__main__":
    demo_ctpimc()
