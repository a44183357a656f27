/*
 * Path-integral Monte Carlo for spins in a transverse field, with imaginary time as a circle of
 * timeResolution integer ticks. A qubit's world line is its spin at time zero plus an ordered list
 * of kink times at which the spin flips. An update proposes extra breaks, merges them with the old
 * kinks into a cut list, integrates the field over each segment between cuts, redraws the segment
 * spins by heat bath and writes the surviving kinks back. Single-qubit updates do this for one
 * world line; chain updates may first bond segments of neighbouring qubits into clusters that
 * share one spin. Scratch vectors are members reused by each update, so updates of one object
 * cannot overlap.
 */
#include "dravena/localPIMC.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "dravena/core/random.hpp"

namespace dravena {

// For L = 7 both column counts are 6; for L = 8 they would be 7 and 6, and the bond lists and
// start spins would differ in size.
void check_lattice_size(int L) {
    // The bonds span floor(L/2) + 3 columns and the start patterns
    // 3 * floor(L/6) + 3; the two agree, and the six start bands are non-empty,
    // only for these L (L = 1 would also bond every row to itself).
    if (L < 6 || (L % 6 != 0 && L % 6 != 1))
        throw std::invalid_argument("Lperiodic must be at least 6 and 0 or 1 modulo 6.");
}

}  // namespace dravena

// Takes a ready graph whose couplings and fields are already scaled. Members are initialised in
// the order the class declares them, so numQubits must be declared before neighbors, which empties
// neighbors_, and before worldLines, which is sized by it. All world lines start without kinks.
localPIMC::localPIMC(double breakRate_, double chainCoupling_, int qubitsPerUpdate_, int qubitsPerChain_,
                     std::vector<std::vector<int>> neighbors_, std::vector<std::vector<double>> couplings_,
                     std::vector<double> fields_, std::vector<int> timeZeroSpins_, std::uint32_t seed)
    : qubitsPerChain(qubitsPerChain_),
      numQubits(static_cast<int>(neighbors_.size())),
      neighbors(std::move(neighbors_)),
      couplings(std::move(couplings_)),
      fields(std::move(fields_)),
      breakRate(breakRate_),
      chainCoupling(chainCoupling_),
      qubitsPerUpdate(qubitsPerUpdate_),
      worldLines(static_cast<std::size_t>(numQubits)),
      timeZeroSpins(std::move(timeZeroSpins_)) {
    initPRNG(seed);
}

localPIMC::localPIMC(int L, double beta, double G, int initialCondition, int qubitsPerUpdate_, int qubitsPerChain_,
                     std::uint32_t seed)
    : qubitsPerChain(qubitsPerChain_),
      breakRate(G * beta),
      chainCoupling(-1.8 * beta),
      qubitsPerUpdate(qubitsPerUpdate_) {
    dravena::check_lattice_size(L);
    if (qubitsPerChain < 1) throw std::invalid_argument("qubits_per_update and qubits_per_chain must be > 0.");
    // This reads qubitsPerUpdate and chainCoupling, so both have to be set by now. It multiplies
    // the unit lattice bonds by beta.
    constructCouplingMatrix(L, beta);
    initializeWorldLines(initialCondition, L, qubitsPerChain);
    fields.assign(static_cast<std::size_t>(numQubits), 0.0);
    initPRNG(seed);
}

void localPIMC::initPRNG(std::uint32_t seed) {
    // Seed 0 asks for a seed from the system, so such runs do not repeat; any other value gives a
    // reproducible sequence.
    if (seed != 0) {
        rng.seed(seed);
        return;
    }
    std::random_device device("default");
    std::uint32_t words[8];
    for (std::uint32_t& w : words) w = device();
    std::seed_seq sequence(words, words + 8);
    rng.seed(sequence);
}

// The neighbour lists stay as they are, so couplings_ must match them entry for entry. In
// single-qubit mode the bonds inside a chain are ordinary entries of couplings; a new
// chainCoupling does not change them. A NaN chainCoupling_ keeps the old value.
void localPIMC::set_scaled_params(const std::vector<std::vector<double>>& couplings_,
                                  const std::vector<double>& fields_, double breakRate_, double chainCoupling_) {
    couplings = couplings_;
    fields = fields_;
    breakRate = breakRate_;
    if (!std::isnan(chainCoupling_)) chainCoupling = chainCoupling_;
}

// A shorter last chain counts as one: 10 qubits with 4 per chain make 3 chains.
int localPIMC::numChains() const {
    if (numQubits <= 0 || qubitsPerChain <= 0) return 0;
    return numQubits / qubitsPerChain + (numQubits % qubitsPerChain != 0 ? 1 : 0);
}

void localPIMC::run(int sweeps) {
    if (sweeps <= 0) return;
    if (qubitsPerUpdate == 1) {
        if (numQubits <= 0) return;
        // The product needs 64 bits: 100000 sweeps of 100000 qubits are 10^10 updates. Targets are
        // drawn with replacement, so a sweep is as many updates as there are targets and can miss
        // some of them.
        const std::int64_t updates = std::int64_t{sweeps} * numQubits;
        const auto range = static_cast<std::uint32_t>(numQubits);
        for (std::int64_t u = 0; u < updates; ++u) qubitUpdate(static_cast<int>(uniformIndex(range)));
    } else {
        const int chains = numChains();
        if (chains <= 0) return;
        const std::int64_t updates = std::int64_t{sweeps} * chains;
        const auto range = static_cast<std::uint32_t>(chains);
        for (std::int64_t u = 0; u < updates; ++u) chainUpdate(static_cast<int>(uniformIndex(range)));
    }
}

double localPIMC::scaled_energy(const std::vector<int>& spins) const {
    if (numQubits < 1) return 0.0;
    double linear = 0.0;
    double pairs = 0.0;
    for (int i = 0; i < numQubits; ++i) {
        const double si = spins[i];
        linear += fields[i] * si;
        const std::vector<int>& nb = neighbors[i];
        const std::vector<double>& cp = couplings[i];
        for (std::size_t k = 0; k < nb.size(); ++k) pairs += cp[k] * si * spins[nb[k]];
    }
    // Each bond is listed at both of its ends, hence the half. Only bonds held in couplings count,
    // so a chain coupling carried by the bond probability is not included.
    return linear + 0.5 * pairs;
}

// ---------------------------------------------------------------------------
// Draws

// The uniform of the library's draws (uniform_of) of the 64-bit word whose low
// half is the first output and whose high half the second.
double localPIMC::uniform() {
    for (;;) {
        // Two statements fix which output becomes the low half; inside one expression the order of
        // the calls would be unspecified.
        const std::uint64_t low = rng();
        const std::uint64_t high = rng();
        const double u = dravena::uniform_of(high << 32 | low);
        if (u < 1.0) return u;
    }
}

// Multiplies a 32-bit draw by range and keeps the high half, which lies in 0 .. range - 1. Some
// results would come up slightly too often, so draws whose low half is below 2^32 mod range are
// rejected; for range = 6 that is below 4. The division is needed only when the low half is less
// than range.
std::uint32_t localPIMC::uniformIndex(std::uint32_t range) {
    std::uint64_t product = std::uint64_t{rng()} * range;
    auto low = static_cast<std::uint32_t>(product);
    if (low < range) {
        const std::uint32_t threshold = (0u - range) % range;
        while (low < threshold) {
            product = std::uint64_t{rng()} * range;
            low = static_cast<std::uint32_t>(product);
        }
    }
    return static_cast<std::uint32_t>(product >> 32);
}

void localPIMC::makeBreakProposals(std::vector<int>& proposals) {
    proposals.clear();
    const double M = timeResolution;
    // A non-positive (or NaN) rate proposes nothing; it still spends the one
    // draw that a vanishing rate would.
    if (!(breakRate > 0.0)) {
        (void)uniform();
        return;
    }
    // Waiting times between proposals are exponential with mean M / breakRate;
    // the +1 keeps proposals strictly increasing on the integer clock.
    const double mean_gap = M / breakRate;
    double e = -mean_gap * std::log(uniform());
    // The bound is tested before the cast, so t is a tick in 0 .. M - 1 even when a small rate
    // makes the gap huge. With M = 100 and rate 4 the mean gap is 25: e = 30.4 gives tick 30, and
    // a next draw with -log(u) = 0.2 gives 30 + 1 + 5 = 36.
    while (e < M) {
        const int t = static_cast<int>(e);
        proposals.push_back(t);
        e = static_cast<double>(t) + 1.0 + mean_gap * -std::log(uniform());
    }
}

// Returns -1 with probability (1 + tanh x) / 2, the heat bath for the weight exp(-x * s). A
// positive field therefore favours -1: x = 1 gives -1 in about 88% of draws, x = 0 in half of
// them.
int localPIMC::GibbsSamplePM1(double x) {
    const double u = uniform();
    return std::tanh(x) > 2.0 * u - 1.0 ? -1 : 1;
}

// Probability that two aligned segments overlapping for length ticks stay unbonded. It falls with
// length when chainCoupling is negative: -1.8 over half the circle gives exp(-1.8), about 0.165.
// At zero or positive coupling it is at least 1, and no bond forms.
double localPIMC::pNotJoin(int length) const {
    return std::exp(2.0 * chainCoupling * static_cast<double>(length) / static_cast<double>(timeResolution));
}

// ---------------------------------------------------------------------------
// Cut lists and effective fields

int localPIMC::makeCutList(int k, const std::vector<int>& proposals, std::vector<int>& cuts) const {
    // Cuts are coded as time * 2, plus 1 for an old kink, so one integer carries both and sorts by
    // time. Segment 0 wraps around time zero from the last cut to the first; segment s > 0 runs
    // from cut s - 1 to cut s.
    const std::vector<int>& kinks = worldLines[k];
    const std::size_t np = proposals.size();
    const std::size_t nk = kinks.size();
    // Kinks come in even numbers, so this means no kink and at most one proposal. One cut does not
    // divide a circle, and the line is redrawn as a whole.
    if (np + nk < 2) {
        cuts.push_back(wholeCircle());
        return 1;
    }
    const std::size_t start = cuts.size();
    // Appends after what cuts already holds, because a chain update stores the lists of all its
    // qubits in one vector. The resize can move the data, so pointers into cuts are to be taken
    // only after the last list is built.
    cuts.resize(start + np + nk);
    int* out = cuts.data() + start;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < np && j < nk) {
        const int p = proposals[i] << 1;
        const int q = (kinks[j] << 1) | 1;
        // At equal times the proposal sorts first and a segment of length zero lies between the
        // two. Proposal 5 with kinks 5 and 9 gives 10, 11, 19.
        if (p < q) {
            *out++ = p;
            ++i;
        } else {
            *out++ = q;
            ++j;
        }
    }
    for (; i < np; ++i) *out++ = proposals[i] << 1;
    for (; j < nk; ++j) *out++ = (kinks[j] << 1) | 1;
    return static_cast<int>(np + nk);
}

template <class Slot>
void localPIMC::addH(double* F, const int* cuts, int m, double x, Slot slot) const {
    const double per_tick = x / static_cast<double>(timeResolution);
    const int first = cuts[0] >> 1;
    const int last = cuts[m - 1] >> 1;
    // The wrapped segment. With 100 ticks and cuts at 20 and 60 it is 100 + 20 - 60 = 60 ticks
    // long and segment 1 has 40. For a whole circle first equals last, so it gets all of x.
    F[slot(0)] += per_tick * static_cast<double>(timeResolution + first - last);
    for (int s = 1; s < m; ++s) F[slot(s)] += per_tick * static_cast<double>((cuts[s] >> 1) - (cuts[s - 1] >> 1));
}

// Adds the field of neighbour j to each segment of the cut list. The caller puts the neighbour's
// time-zero spin into x, so sign starts at +1 and flips at each kink. With 100 ticks, cuts at 20
// and 60 and neighbour kinks at 30 and 50, segment 0 collects 20 before the first cut and 40 after
// the last, and segment 1 collects 10 - 20 + 10 = 0.
template <class Slot>
void localPIMC::addJ(double* F, const int* cuts, int m, int j, double x, Slot slot) const {
    const double per_tick = x / static_cast<double>(timeResolution);
    const std::vector<int>& kinks = worldLines[j];
    const int* w = kinks.data();
    const int nw = static_cast<int>(kinks.size());
    // Integer integral of the neighbour's relative spin over the current
    // segment, flushed into F whenever a cut ends the segment.
    int pos = 0;
    int sign = 1;
    int acc = 0;
    int seg = 0;
    int wi = 0;
    for (int ti = 0; ti < m; ++ti) {
        const int t = cuts[ti] >> 1;
        for (; wi < nw && w[wi] <= t; ++wi) {
            acc += sign * (w[wi] - pos);
            pos = w[wi];
            sign = -sign;
        }
        acc += sign * (t - pos);
        pos = t;
        F[slot(seg)] += per_tick * static_cast<double>(acc);
        acc = 0;
        // After the last cut the walk is back in segment 0, which also takes the ticks up to the
        // end of the circle.
        seg = seg + 1 == m ? 0 : seg + 1;
    }
    for (; wi < nw; ++wi) {
        acc += sign * (w[wi] - pos);
        pos = w[wi];
        sign = -sign;
    }
    acc += sign * (timeResolution - pos);
    F[slot(0)] += per_tick * static_cast<double>(acc);
}

namespace {
struct Direct {
    int operator()(int s) const { return s; }
};
struct Mapped {
    const int* map;
    int operator()(int s) const { return map[s]; }
};
}  // namespace

void localPIMC::addHToEffectiveField(double* F, const int* cuts, int m, double x) const {
    addH(F, cuts, m, x, Direct{});
}
void localPIMC::addHToEffectiveField(double* F, const int* cuts, int m, double x, const int* slot) const {
    addH(F, cuts, m, x, Mapped{slot});
}
void localPIMC::addJToEffectiveField(double* F, const int* cuts, int m, int j, double x) const {
    addJ(F, cuts, m, j, x, Direct{});
}
void localPIMC::addJToEffectiveField(double* F, const int* cuts, int m, int j, double x, const int* slot) const {
    addJ(F, cuts, m, j, x, Mapped{slot});
}

// ---------------------------------------------------------------------------
// Moves

template <class SpinOf>
void localPIMC::rewriteWorldLine(int k, const int* cuts, int m, SpinOf spin_of) {
    std::vector<int>& kinks = worldLines[k];
    kinks.clear();
    int c = spin_of(0);
    timeZeroSpins[k] = c;
    for (int s = 1; s < m; ++s) {
        const int d = spin_of(s);
        if (d != c) {
            c = d;
            kinks.push_back(cuts[s - 1] >> 1);
        }
    }
    // Back to the wrap-around spin at the last cut: the count of kinks stays even.
    if (c != timeZeroSpins[k]) kinks.push_back(cuts[m - 1] >> 1);
}

// Redraws all segments of one qubit from the present world lines of its neighbours. The segments
// can be drawn independently because a cut at either end separates them and the qubit's field does
// not depend on its own spin.
void localPIMC::resampleQubit(int k, const int* cuts, int m) {
    field_.assign(static_cast<std::size_t>(m), 0.0);
    double* F = field_.data();
    addHToEffectiveField(F, cuts, m, fields[k]);
    const std::vector<int>& nb = neighbors[k];
    const std::vector<double>& cp = couplings[k];
    for (std::size_t i = 0; i < nb.size(); ++i)
        addJToEffectiveField(F, cuts, m, nb[i], static_cast<double>(timeZeroSpins[nb[i]]) * cp[i]);
    segSpin_.resize(static_cast<std::size_t>(m));
    for (int s = 0; s < m; ++s) segSpin_[s] = GibbsSamplePM1(F[s]);
    const int* spins = segSpin_.data();
    rewriteWorldLine(k, cuts, m, [spins](int s) { return spins[s]; });
}

void localPIMC::qubitUpdate(int k) {
    makeBreakProposals(proposals_);
    cuts_.clear();
    const int m = makeCutList(k, proposals_, cuts_);
    resampleQubit(k, cuts_.data(), m);
}

void localPIMC::chainUpdate(int c) {
    const int first = c * qubitsPerChain;
    // The last chain may be short: with 10 qubits and 4 per chain, chain 2 starts at qubit 8 and
    // has 2.
    const int count = std::min(qubitsPerChain, numQubits - first);
    if (count <= 0) return;

    cuts_.clear();
    cutStart_.resize(static_cast<std::size_t>(count) + 1);
    segCount_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        makeBreakProposals(proposals_);
        // Segment s of the chain's qubit i is graph node cutStart_[i] + s; bonds, labels and the
        // slot maps below all use this numbering.
        cutStart_[i] = static_cast<int>(cuts_.size());
        segCount_[i] = makeCutList(first + i, proposals_, cuts_);
    }
    const int nodes = static_cast<int>(cuts_.size());
    cutStart_[count] = nodes;

    bonds_.clear();
    for (int i = 0; i + 1 < count; ++i)
        makeDomainGraph(first + i, cuts_.data() + cutStart_[i], segCount_[i], cutStart_[i], first + i + 1,
                        cuts_.data() + cutStart_[i + 1], segCount_[i + 1], cutStart_[i + 1], bonds_);

    if (bonds_.empty()) {
        // Every segment is a cluster of its own. Qubits of one chain may be
        // coupled to each other (general graphs), and heat-bath draws of coupled
        // variables taken side by side from the old configuration do not
        // sample their joint distribution; so the qubits are redrawn one after
        // another, each in fields that already see the earlier ones rewritten.
        // The draws come in the same order as for a chain of separate clusters.
        for (int i = 0; i < count; ++i) resampleQubit(first + i, cuts_.data() + cutStart_[i], segCount_[i]);
        return;
    }

    // Bonds join qubits of the chain. Chains that are bonded carry no explicit
    // couplings between their own qubits, so every cluster field depends only
    // on other chains and all clusters are drawn at once.
    const int clusters = depthFirstDomainAssignment(nodes, bonds_, labels_);
    field_.assign(static_cast<std::size_t>(clusters), 0.0);
    double* F = field_.data();
    const int* label = labels_.data();
    for (int i = 0; i < count; ++i) {
        const int q = first + i;
        const int* cuts = cuts_.data() + cutStart_[i];
        const int m = segCount_[i];
        // Maps a segment to its cluster, so the fields of all segments in a cluster add up in one
        // entry of F.
        const int* slot = label + cutStart_[i];
        addHToEffectiveField(F, cuts, m, fields[q], slot);
        const std::vector<int>& nb = neighbors[q];
        const std::vector<double>& cp = couplings[q];
        for (std::size_t k = 0; k < nb.size(); ++k)
            addJToEffectiveField(F, cuts, m, nb[k], static_cast<double>(timeZeroSpins[nb[k]]) * cp[k], slot);
    }
    clusterSpin_.resize(static_cast<std::size_t>(clusters));
    // All spins are drawn before the first world line is rewritten, and all fields were summed
    // from the old configuration.
    for (int d = 0; d < clusters; ++d) clusterSpin_[d] = GibbsSamplePM1(F[d]);
    const int* spin = clusterSpin_.data();
    for (int i = 0; i < count; ++i) {
        const int* slot = label + cutStart_[i];
        rewriteWorldLine(first + i, cuts_.data() + cutStart_[i], segCount_[i],
                         [spin, slot](int s) { return spin[slot[s]]; });
    }
}

// Walks the cut lists of two neighbouring chain qubits together and tries one bond for each
// stretch of time in which a segment of a overlaps a segment of b. p is the product of the two
// spins on the present stretch; only a kink of either line flips it, a proposed break does not.
// Only aligned stretches spend a random draw.
void localPIMC::makeDomainGraph(int a, const int* ca, int ma, int baseA, int b, const int* cb, int mb, int baseB,
                                std::vector<int>& bonds) {
    const int M = timeResolution;
    int p = timeZeroSpins[a] * timeZeroSpins[b];
    auto test = [&](int length, int nodeA, int nodeB) {
        if (p != 1) return;
        const double u = uniform();
        if (pNotJoin(length) < u) {
            bonds.push_back(nodeA);
            bonds.push_back(nodeB);
        }
    };
    // A whole-circle list has no cut inside the period.
    const int na = (ma == 1 && ca[0] == wholeCircle()) ? 0 : ma;
    const int nb = (mb == 1 && cb[0] == wholeCircle()) ? 0 : mb;
    if (na == 0 && nb == 0) {
        test(M, baseA, baseB);
        return;
    }
    // M and 0 stand in for a list without cuts, so they never win against a real cut of the other
    // list.
    const int firstTime = std::min(na ? ca[0] >> 1 : M, nb ? cb[0] >> 1 : M);
    const int lastTime = std::max(na ? ca[na - 1] >> 1 : 0, nb ? cb[nb - 1] >> 1 : 0);
    // The stretch through time zero, between segment 0 of both. With 100 ticks, kinks of a at 20
    // and 60 and no cut in b, its length is 60; if the spins agree there, the 40 ticks between the
    // kinks are opposed and get no test.
    test(M + firstTime - lastTime, baseA, baseB);

    int ia = 0;
    int ib = 0;
    int segA = 0;
    int segB = 0;
    // On equal times a's cut is passed first.
    auto a_next = [&] { return ia < na && (ib >= nb || (ca[ia] >> 1) <= (cb[ib] >> 1)); };
    while (ia < na || ib < nb) {
        int t;
        if (a_next()) {
            t = ca[ia] >> 1;
            if (ca[ia] & 1) p = -p;
            segA = segA + 1 == ma ? 0 : segA + 1;
            ++ia;
        } else {
            t = cb[ib] >> 1;
            if (cb[ib] & 1) p = -p;
            segB = segB + 1 == mb ? 0 : segB + 1;
            ++ib;
        }
        // Past the last cut begins the stretch through time zero, which has already had its test.
        if (ia < na || ib < nb) {
            const int next = a_next() ? ca[ia] >> 1 : cb[ib] >> 1;
            test(next - t, baseA + segA, baseB + segB);
        }
    }
}

// Numbers the connected components of the bond graph from 0 in order of their lowest node and
// returns how many there are. Four nodes with the single bond 0-2 get the labels 0, 1, 0, 2 and
// the count 3. Nodes without bonds form clusters of their own, and a repeated bond does no harm.
int localPIMC::depthFirstDomainAssignment(int nodes, const std::vector<int>& bonds, std::vector<int>& labels) {
    // Bond graph in compressed rows, each bond in both nodes' rows in bond order.
    adjStart_.assign(static_cast<std::size_t>(nodes) + 1, 0);
    const std::size_t pairs = bonds.size() / 2;
    for (std::size_t e = 0; e < pairs; ++e) {
        // Counts go one place to the right, so that the running sum turns them into the start of
        // each row.
        ++adjStart_[bonds[2 * e] + 1];
        ++adjStart_[bonds[2 * e + 1] + 1];
    }
    for (int v = 0; v < nodes; ++v) adjStart_[v + 1] += adjStart_[v];
    adjacency_.resize(2 * pairs);
    // stack_ serves here as a write position per row, which leaves adjStart_ intact for the
    // search; it is cleared before it becomes the search stack.
    stack_.assign(adjStart_.begin(), adjStart_.end() - 1);  // fill cursors
    for (std::size_t e = 0; e < pairs; ++e) {
        const int u = bonds[2 * e];
        const int v = bonds[2 * e + 1];
        adjacency_[stack_[u]++] = v;
        adjacency_[stack_[v]++] = u;
    }

    labels.assign(static_cast<std::size_t>(nodes), -1);
    stack_.clear();
    int clusters = 0;
    for (int start = 0; start < nodes; ++start) {
        if (labels[start] != -1) continue;
        labels[start] = clusters;
        stack_.push_back(start);
        while (!stack_.empty()) {
            const int v = stack_.back();
            stack_.pop_back();
            for (int e = adjStart_[v]; e < adjStart_[v + 1]; ++e) {
                const int w = adjacency_[e];
                if (labels[w] == -1) {
                    // Labelling on push, not on pop, keeps a node from entering the stack twice.
                    labels[w] = clusters;
                    stack_.push_back(w);
                }
            }
        }
        ++clusters;
    }
    return clusters;
}

// ---------------------------------------------------------------------------
// Lattice

void localPIMC::constructCouplingMatrix(int L, double J) {
    const int W = latticeColumns(L);
    const int Q = qubitsPerChain;
    numQubits = L * W * Q;
    neighbors.assign(static_cast<std::size_t>(numQubits), {});
    couplings.assign(static_cast<std::size_t>(numQubits), {});
    struct Direction {
        int dr, dc, here, there;
    };
    // Row and column step, then the qubit used in the chain at this end and at the other. For Q =
    // 4 the three bonds leave from qubits 2, 3 and 3 and arrive at 0, 1 and 0; for Q = 1 all of
    // them use qubit 0.
    const Direction directions[3] = {
        {0, 1, std::max(Q, 2) - 2, 0},
        {1, 0, Q - 1, Q > 1 ? 1 : 0},
        {1, 1, Q - 1, 0},
    };
    for (int r = 0; r < L; ++r) {
        for (int c = 0; c < W; ++c) {
            const int site = r * W + c;
            for (const Direction& d : directions) {
                const int nc = c + d.dc;
                if (nc >= W) continue;
                const int nr = (r + d.dr) % L;
                const int other = nr * W + nc;
                // The first and last columns are edges of the open direction:
                // their vertical bonds count half.
                const double value = (c % (W - 1) == 0 && nc % (W - 1) == 0) ? 0.5 * J : J;
                const int o = site * Q + d.here;
                const int t = other * Q + d.there;
                neighbors[t].push_back(o);
                neighbors[o].push_back(t);
                couplings[t].push_back(value);
                couplings[o].push_back(value);
            }
        }
    }
    // Single-qubit updates see the chains' ferromagnetic coupling as explicit
    // bonds; chain updates carry it in the bond probability instead.
    if (qubitsPerUpdate == 1 && Q > 1) {
        const int sites = L * W;
        for (int s = 0; s < sites; ++s) {
            for (int p = 0; p + 1 < Q; ++p) {
                const int lo = s * Q + p;
                const int hi = lo + 1;
                neighbors[lo].push_back(hi);
                neighbors[hi].push_back(lo);
                couplings[lo].push_back(chainCoupling);
                couplings[hi].push_back(chainCoupling);
            }
        }
    }
}

std::vector<int> localPIMC::makeTripartiteClassification(int L) {
    const int W = 3 * (L / 6) + 3;
    std::vector<int> sublattice(static_cast<std::size_t>(L) * W);
    // A step along any of the three bond directions changes (r + c) % 3, so bonded sites lie on
    // different sublattices; across the periodic row edge this holds when L is a multiple of 6.
    for (int r = 0; r < L; ++r)
        for (int c = 0; c < W; ++c) sublattice[static_cast<std::size_t>(r) * W + c] = (r + c) % 3;
    return sublattice;
}

void localPIMC::initializeWorldLines(int initialCondition, int L, int Q) {
    // Spins of the three sublattices. Each pattern differs from the next, and the last from the
    // first, in one sublattice.
    static constexpr int patterns[6][3] = {{1, 1, -1}, {-1, 1, -1}, {-1, 1, 1}, {-1, -1, 1}, {1, -1, 1}, {1, -1, -1}};
    const std::vector<int> sublattice = makeTripartiteClassification(L);
    const int S = static_cast<int>(sublattice.size());
    numQubits = S * Q;
    const int K = S / 6;
    // Band step as a remainder in 0 .. 5, so that any int is safe.
    const int step = ((initialCondition % 6) + 6) % 6;
    timeZeroSpins.assign(static_cast<std::size_t>(numQubits), 1);
    worldLines.assign(static_cast<std::size_t>(numQubits), {});
    int g = 0;
    for (int i = 0; i < S; ++i) {
        for (int p = 0; p < Q; ++p) timeZeroSpins[i * Q + p] = patterns[g][sublattice[i]];
        // Moves to the next pattern after every K sites. If S is not a multiple of 6, the sites
        // left over form one more band: L = 13 has 117 sites and K = 19, and after 114 sites g is
        // back at 0 for the last 3.
        if (i % K == K - 1) g = (g + step) % 6;
    }
}
