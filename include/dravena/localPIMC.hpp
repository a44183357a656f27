#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace dravena {
// The sizes L of the built-in periodic triangular lattice: at least 6 and 0 or
// 1 modulo 6 (else "Lperiodic must be at least 6 and 0 or 1 modulo 6.").
void check_lattice_size(int L);
}  // namespace dravena

// Path-integral Monte Carlo for the transverse-field Ising model
//   H = sum_i h_i s_i + sum_<ij> J_ij s_i s_j - Gamma sum_i sigma^x_i
// in continuous imaginary time, discretised to timeResolution ticks per period.
//
// Each qubit carries a world line on the periodic imaginary-time circle: its
// spin on the wrap-around segment and the sorted times at which it flips
// (kinks). The transverse field enters only as a Poisson process of proposed
// cut times of rate breakRate = beta * Gamma per period; the classical terms
// enter as effective fields integrated over the segments between cuts, and
// each segment (or cluster of segments) is redrawn by heat bath. Every
// classical parameter arrives already multiplied by beta, so the engine has no
// temperature of its own. Times are integers, so every comparison is exact.
//
// The engine knows nothing of models or schedules: it takes neighbour lists.
// Qubit k's neighbours are neighbors[k] with couplings[k] (each bond listed in
// both endpoints' lists). Chains are the consecutive index blocks
// c*qubitsPerChain .. c*qubitsPerChain + qubitsPerChain - 1; the last one is
// shorter when the chain length does not divide the qubit count.
class localPIMC {
public:
    int timeResolution = 65536;  // ticks per period of imaginary time
    std::mt19937 rng;            // every random draw of the engine
    int qubitsPerChain = 1;
    int numQubits = 0;
    std::vector<std::vector<int>> neighbors;
    std::vector<std::vector<double>> couplings;  // parallel to neighbors, times beta
    std::vector<double> fields;                  // linear terms, times beta
    double breakRate = 0.0;                      // beta * Gamma: expected proposed cuts per qubit per period
    double chainCoupling = 0.0;                  // beta * intra-chain coupling, negative = ferromagnetic
    int qubitsPerUpdate = 1;                     // 1: single-qubit updates, otherwise chain updates
    std::vector<std::vector<int>> worldLines;    // kink times per qubit, ascending, even in number
    // Spin of each qubit on its wrap-around segment; the spin at time t is this
    // times (-1)^(number of kinks at times <= t).
    std::vector<int> timeZeroSpins;

    // General graph. Nothing is validated: fields and timeZeroSpins must hold
    // one entry per neighbour list. Seed 0 draws a seed from the platform.
    localPIMC(double breakRate, double chainCoupling, int qubitsPerUpdate, int qubitsPerChain,
              std::vector<std::vector<int>> neighbors, std::vector<std::vector<double>> couplings,
              std::vector<double> fields, std::vector<int> timeZeroSpins, std::uint32_t seed);

    // Triangular lattice of L periodic rows and floor(L/2) + 3 open columns,
    // each site a ferromagnetic chain of qubitsPerChain qubits, neighbouring
    // chains coupled antiferromagnetically with unit strength; started from a
    // three-sublattice pattern chosen by initialCondition. The lattice is
    // consistent only for L >= 6 with L mod 6 in {0, 1}; other L are refused.
    localPIMC(int L, double beta, double G, int initialCondition, int qubitsPerUpdate, int qubitsPerChain,
              std::uint32_t seed);

    void initPRNG(std::uint32_t seed);
    void set_seed(std::uint32_t seed) { initPRNG(seed); }

    // New couplings and fields (the neighbour lists stay) and break rate; a
    // NaN chainCoupling keeps the current one.
    void set_scaled_params(const std::vector<std::vector<double>>& couplings, const std::vector<double>& fields,
                           double breakRate, double chainCoupling);

    // sweeps * numQubits single-qubit updates, or sweeps * numChains() chain
    // updates, each on a uniformly drawn target.
    void run(int sweeps);

    // sum_i fields_i s_i + (1/2) sum_i sum_k couplings[i][k] s_i s_neighbors[i][k]:
    // beta times the classical energy of a configuration, each bond once.
    double scaled_energy(const std::vector<int>& spins) const;

    // Number of chains, the last one possibly shorter.
    int numChains() const;

    // Moves.
    void qubitUpdate(int k);
    void chainUpdate(int c);

    // Draws.
    double uniform();                                 // [0, 1) from two 32-bit outputs
    std::uint32_t uniformIndex(std::uint32_t range);  // [0, range) by multiply and reject
    // Ascending proposed cut times, a Poisson process of rate breakRate per
    // period; empty when breakRate is not positive.
    void makeBreakProposals(std::vector<int>& proposals);
    // -1 with probability e^x / (e^x + e^-x), else +1: the heat bath of a spin in
    // the dimensionless field x (weight e^{-s x}).
    int GibbsSamplePM1(double x);
    // Probability that two parallel segments overlapping for `length` ticks stay
    // unbonded: exp(2 chainCoupling length / M), 1 without chain coupling.
    double pNotJoin(int length) const;

    // A cut list is an ascending array of cuts, each a time shifted left by one
    // bit with the low bit set for a kink and clear for a proposal, so that on
    // equal times a proposal sorts before a kink. Segment 0 wraps from the last
    // cut through the period's end to the first; segment s >= 1 runs from cut
    // s-1 to cut s. The single cut wholeCircle() stands for one segment
    // covering the whole circle.
    int wholeCircle() const { return timeResolution << 1; }
    // Merges proposals and worldLines[k] into cuts; returns the segment count.
    int makeCutList(int k, const std::vector<int>& proposals, std::vector<int>& cuts) const;

    // Effective fields: each adds its term's integral over every segment,
    // divided by the period, into F[slot(s)]. The first overloads address
    // segments directly; the second ones go through a slot map (the cluster of
    // each segment).
    void addHToEffectiveField(double* F, const int* cuts, int m, double x) const;
    void addHToEffectiveField(double* F, const int* cuts, int m, double x, const int* slot) const;
    // Neighbour j's spin, relative to its wrap-around value, integrated over each
    // segment in one merged pass over the cuts and j's kinks; x is
    // timeZeroSpins[j] times the coupling.
    void addJToEffectiveField(double* F, const int* cuts, int m, int j, double x) const;
    void addJToEffectiveField(double* F, const int* cuts, int m, int j, double x, const int* slot) const;

    // Swendsen-Wang bonds between the segments of chain neighbours a and b
    // (cut lists ca, cb with ma, mb segments, whose segment s is node baseA + s,
    // baseB + s), appended to bonds as node pairs.
    void makeDomainGraph(int a, const int* ca, int ma, int baseA, int b, const int* cb, int mb, int baseB,
                         std::vector<int>& bonds);
    // Connected components of the bond graph over `nodes` nodes, numbered in
    // the order of their lowest node. Iterative, so clusters of any size are
    // safe. Returns the number of clusters.
    int depthFirstDomainAssignment(int nodes, const std::vector<int>& bonds, std::vector<int>& labels);

    // Lattice construction.
    static int latticeColumns(int L) { return L / 2 + 3; }
    void constructCouplingMatrix(int L, double J);
    void initializeWorldLines(int initialCondition, int L, int Q);
    // Sublattice (r + c) mod 3 of each site of an L x (3 * floor(L/6) + 3) grid.
    static std::vector<int> makeTripartiteClassification(int L);

private:
    template <class Slot>
    void addH(double* F, const int* cuts, int m, double x, Slot slot) const;
    template <class Slot>
    void addJ(double* F, const int* cuts, int m, int j, double x, Slot slot) const;
    // Heat bath of qubit k over the segments of its cut list, in fields read
    // from the current world lines, then its world line rewritten.
    void resampleQubit(int k, const int* cuts, int m);
    // Rewrites qubit k's world line from one spin per segment.
    template <class SpinOf>
    void rewriteWorldLine(int k, const int* cuts, int m, SpinOf spin_of);

    // Scratch reused by every update: the moves allocate only while these and
    // the world lines grow to their working size.
    std::vector<int> proposals_;
    std::vector<int> cuts_;      // cut lists of the qubits of one update, back to back
    std::vector<int> cutStart_;  // offset of each qubit's cut list in cuts_ (also its first node)
    std::vector<int> segCount_;
    std::vector<double> field_;  // per segment or per cluster
    std::vector<int> segSpin_;
    std::vector<int> bonds_;     // node pairs
    std::vector<int> adjStart_;  // bond graph in compressed rows
    std::vector<int> adjacency_;
    std::vector<int> labels_;
    std::vector<int> stack_;
    std::vector<int> clusterSpin_;
};
