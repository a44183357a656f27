// The catalyst-augmented path-integral moves sample the quantum thermal state
// of H = E(s) + lambda U(s) - Gamma sum_i X_i. On three spins the mean of
// E + lambda U over slices is compared with two exact values: the
// Trotter-discretised path weight at the run's P (which the moves sample
// exactly, so the tolerance is the measured error alone) and the continuum
// (exact diagonalisation; tolerance widened by the Trotter gap). A strength
// perturbed by 0.25 must lie far outside the tolerance, so the test sees a
// wrong lambda.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/catalyst.hpp"
#include "dravena/pathint/catalyst_source.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/sqa_state.hpp"
#include "exact_quantum.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {

constexpr std::size_t kSpins = 3;
constexpr std::size_t kSlices = 8;
constexpr double kBeta = 1.5;
constexpr double kGamma = 1.0;
constexpr double kLambda = 0.6;

const std::vector<double> kH = {0.4, -0.3, 0.15};
// Couplings (0,1), (1,2), (0,2): frustrated, so no kind is trivial.
const std::vector<SparseEdge> kEdges = {{0, 1, 0.7}, {1, 2, 0.5}, {0, 2, 0.45}};

DenseIsing dense_model() {
    std::vector<double> J(kSpins * kSpins, 0.0);
    for (const SparseEdge& e : kEdges) J[e.i * kSpins + e.j] = J[e.j * kSpins + e.i] = e.value;
    return DenseIsing(kH, J, kSpins, 0.1);
}
SparseIsing sparse_model() { return SparseIsing(kH, kEdges, kSpins, 0.1); }

// U for every basis state.
std::vector<double> catalyst_values(const Backend& backend, const Catalyst& catalyst) {
    std::vector<double> out(std::size_t{1} << kSpins);
    for (std::size_t b = 0; b < out.size(); ++b) {
        const std::vector<spin_t> s = exact::basis_spins(b, kSpins);
        std::vector<double> f(kSpins);
        backend.compute_local_fields(s.data(), kSpins, f.data());
        out[b] = catalyst_energy(catalyst, s.data(), slice_magnetization(s.data(), kSpins), f.data());
    }
    return out;
}

// E + lambda U for every basis state.
std::vector<double> augmented_energies(const Backend& backend, const std::vector<double>& u, double lambda) {
    std::vector<double> out(u.size());
    for (std::size_t b = 0; b < out.size(); ++b)
        out[b] = backend.energy(exact::basis_spins(b, kSpins).data(), kSpins) + lambda * u[b];
    return out;
}

std::size_t basis_index(const spin_t* s) {
    std::size_t b = 0;
    for (std::size_t i = 0; i < kSpins; ++i)
        if (s[i] < 0) b |= std::size_t{1} << i;
    return b;
}

struct Estimate {
    double mean;
    double error;  // standard error from batch means
};

Estimate batch_estimate(const std::vector<double>& batch_means) {
    const double B = static_cast<double>(batch_means.size());
    double mean = 0.0;
    for (double m : batch_means) mean += m;
    mean /= B;
    double var = 0.0;
    for (double m : batch_means) var += (m - mean) * (m - mean);
    var /= (B - 1.0);
    return {mean, std::sqrt(var / B)};
}

// Inverse-variance weighted mean of independent estimates of one value.
Estimate pooled(const std::vector<Estimate>& parts) {
    double weight = 0.0, sum = 0.0;
    for (const Estimate& e : parts) {
        const double w = 1.0 / (e.error * e.error);
        weight += w;
        sum += w * e.mean;
    }
    return {sum / weight, std::sqrt(1.0 / weight)};
}

// Slice means of two observables, E + lambda U and U.
struct Estimates {
    Estimate augmented;
    Estimate catalyst;
};

// Samples the slice means of E + lambda U and of U after every round of
// `counts` sweeps at (kBeta, kGamma, kLambda).
template <CatalystType Kind, CatalystBracket Bracket, class MakePlain>
Estimates sample(const Backend& backend, const Catalyst& catalyst, const std::vector<double>& augmented,
                 const std::vector<double>& u, const SweepCounts& counts, MakePlain&& make_plain, unsigned seed) {
    SQAState state(1, kSlices, kSpins);
    Rng rng(seed);
    random_start(state, rng);
    std::vector<double> fields = slice_fields(backend, state);
    std::vector<double> magnetization(kSlices);
    for (std::size_t k = 0; k < kSlices; ++k) magnetization[k] = slice_magnetization(state.slice_data(0, k), kSpins);
    auto plain = make_plain(state, fields.data());
    CatalystSource<decltype(plain), Kind, Bracket> source(plain, catalyst, kLambda, magnetization.data());
    const TrotterPoint point = trotter_point(kBeta, kGamma, kSlices);
    ReplicaScratch scratch(kSpins, kSlices);
    ExpCache exp_of;

    constexpr std::size_t burn_in = 500, batches = 40, per_batch = 1000;
    for (std::size_t w = 0; w < burn_in; ++w) shuffled_sweeps(source, point, counts, scratch, rng, exp_of);
    std::vector<double> augmented_means(batches, 0.0), catalyst_means(batches, 0.0);
    for (std::size_t b = 0; b < batches; ++b) {
        for (std::size_t w = 0; w < per_batch; ++w) {
            shuffled_sweeps(source, point, counts, scratch, rng, exp_of);
            for (std::size_t k = 0; k < kSlices; ++k) {
                const std::size_t at = basis_index(state.slice_data(0, k));
                augmented_means[b] += augmented[at];
                catalyst_means[b] += u[at];
            }
        }
        augmented_means[b] /= static_cast<double>(per_batch * kSlices);
        catalyst_means[b] /= static_cast<double>(per_batch * kSlices);
    }

    // The magnetisations were kept in step with every negation.
    for (std::size_t k = 0; k < kSlices; ++k)
        CHECK(magnetization[k] == slice_magnetization(state.slice_data(0, k), kSpins));
    return {batch_estimate(augmented_means), batch_estimate(catalyst_means)};
}

template <CatalystType Kind>
void check_kind() {
    const DenseIsing dense = dense_model();
    const SparseIsing sparse = sparse_model();
    auto dense_backend = make_backend(BackendKind::CPU, dense);
    auto sparse_backend = make_backend(BackendKind::CPU, sparse);
    const Catalyst catalyst = make_catalyst(*dense_backend, Kind);

    const std::vector<double> u = catalyst_values(*dense_backend, catalyst);
    const std::vector<double> augmented = augmented_energies(*dense_backend, u, kLambda);
    const double coupling = trotter_coupling(kBeta, kGamma, kSlices);
    const double sigma = kBeta / kSlices;
    auto discrete = [&](const std::vector<double>& weight_energy, const std::vector<double>& observable, double beta) {
        return exact::trotter_mean(weight_energy, observable, kSpins, beta / kSlices,
                                   trotter_coupling(beta, kGamma, kSlices), kSlices);
    };
    const double exact_augmented = discrete(augmented, augmented, kBeta);
    const double continuum = exact::continuum_mean(augmented, augmented, kSpins, kBeta, kGamma);
    const double exact_catalyst = discrete(augmented, u, kBeta);
    // What a wrong temperature or a wrong strength would give.
    const double wrong_beta = discrete(augmented, augmented, kBeta + 0.5);
    const double wrong_lambda = discrete(augmented_energies(*dense_backend, u, kLambda + 0.5), u, kBeta);
    (void)coupling, (void)sigma;

    const SweepCounts move_sets[] = {{.slice = 1, .worldline = 0, .cluster = 0},
                                     {.slice = 0, .worldline = 0, .cluster = 1},
                                     {.slice = 1, .worldline = 1, .cluster = 0}};
    const std::string kind(CATALYST_TYPES[static_cast<std::size_t>(Kind)]);
    std::vector<Estimate> augmented_runs, catalyst_runs;
    for (std::size_t m = 0; m < 3; ++m) {
        const unsigned seed = 100 + static_cast<unsigned>(Kind) * 10 + static_cast<unsigned>(m);
        // Maintained fields on the dense model, direct costs on the sparse one.
        const ModelKernel<DenseIsing> dense_kernel{&dense};
        const Estimates by_fields = sample<Kind, CatalystBracket::ROUNDED_PRODUCT>(
            *dense_backend, catalyst, augmented, u, move_sets[m],
            [&](SQAState& state, double* fields) { return FieldSource(dense_kernel, state, 0, fields); }, seed);
        const BackendKernel sparse_kernel{sparse_backend.get()};
        const Estimates direct = sample<Kind, CatalystBracket::FUSED>(
            *sparse_backend, catalyst, augmented, u, move_sets[m],
            [&](SQAState& state, double*) { return DirectSource(sparse_kernel, state, 0); }, seed + 1000);
        for (const Estimates& e : {by_fields, direct}) {
            const Estimate& a = e.augmented;
            CHECK(std::fabs(a.mean - exact_augmented) < 4.5 * a.error);
            CHECK(std::fabs(a.mean - continuum) < 4.5 * a.error + std::fabs(exact_augmented - continuum));
            CHECK(std::fabs(e.catalyst.mean - exact_catalyst) < 4.5 * e.catalyst.error + 1e-12);
            augmented_runs.push_back(a);
            catalyst_runs.push_back(e.catalyst);
        }
    }
    // All six runs together: still on the exact value, and far from what a
    // wrong temperature or a wrong strength would give.
    const Estimate all = pooled(augmented_runs);
    std::printf("  %-10s pooled <E+lU> %.4f +- %.4f (exact %.4f, wrong beta %.1f errors away)\n", kind.c_str(),
                all.mean, all.error, exact_augmented, std::fabs(all.mean - wrong_beta) / all.error);
    CHECK(std::fabs(all.mean - exact_augmented) < 4.5 * all.error);
    CHECK(std::fabs(all.mean - wrong_beta) > 8.0 * all.error);
    if (Kind != CatalystType::NONE) {
        const Estimate u_all = pooled(catalyst_runs);
        std::printf("  %-10s pooled <U> %.4f +- %.4f (exact %.4f, wrong lambda %.1f errors away)\n", kind.c_str(),
                    u_all.mean, u_all.error, exact_catalyst, std::fabs(u_all.mean - wrong_lambda) / u_all.error);
        CHECK(std::fabs(u_all.mean - exact_catalyst) < 4.5 * u_all.error);
        CHECK(std::fabs(u_all.mean - wrong_lambda) > 8.0 * u_all.error);
    }
    // The Trotter gap at P = 16 is small next to the effects tested.
    CHECK(std::fabs(exact_augmented - continuum) < 0.05);
}

}  // namespace

TEST_CASE("catalyst-augmented moves sample the quantum thermal state of the augmented problem") {
    check_kind<CatalystType::NONE>();
    check_kind<CatalystType::LINEAR>();
    check_kind<CatalystType::STAGGERED>();
    check_kind<CatalystType::PRODUCT>();
    check_kind<CatalystType::MEAN_FIELD>();
}

namespace {

// The learning rule's covariance, sampled as the annealers sample it (E of
// slice 0, C the sum of U over all slices), equals -1/sigma times the
// derivative of the mean problem energy with respect to the strength, which
// the transfer matrices give exactly (central difference).
template <CatalystType Kind>
void check_gradient() {
    const DenseIsing dense = dense_model();
    auto backend = make_backend(BackendKind::CPU, dense);
    const Catalyst catalyst = make_catalyst(*backend, Kind);
    const std::vector<double> u = catalyst_values(*backend, catalyst);
    const std::vector<double> energy = augmented_energies(*backend, u, 0.0);
    const double sigma = kBeta / kSlices;
    auto mean_energy = [&](double lambda) {
        return exact::trotter_mean(augmented_energies(*backend, u, lambda), energy, kSpins, sigma,
                                   trotter_coupling(kBeta, kGamma, kSlices), kSlices);
    };
    const double step = 1e-4;
    const double slope = (mean_energy(kLambda + step) - mean_energy(kLambda - step)) / (2.0 * step);

    SQAState state(1, kSlices, kSpins);
    Rng rng(500 + static_cast<unsigned>(Kind));
    random_start(state, rng);
    std::vector<double> fields = slice_fields(*backend, state);
    std::vector<double> magnetization(kSlices);
    for (std::size_t k = 0; k < kSlices; ++k) magnetization[k] = slice_magnetization(state.slice_data(0, k), kSpins);
    FieldSource<ModelKernel<DenseIsing>> plain(ModelKernel<DenseIsing>{&dense}, state, 0, fields.data());
    CatalystSource<decltype(plain), Kind, CatalystBracket::ROUNDED_PRODUCT> source(plain, catalyst, kLambda,
                                                                                   magnetization.data());
    const TrotterPoint point = trotter_point(kBeta, kGamma, kSlices);
    ReplicaScratch scratch(kSpins, kSlices);
    ExpCache exp_of;
    const SweepCounts counts{.slice = 1, .worldline = 1, .cluster = 1};
    for (int w = 0; w < 500; ++w) shuffled_sweeps(source, point, counts, scratch, rng, exp_of);
    constexpr std::size_t batches = 40, per_batch = 1000;
    std::vector<double> covariances(batches);
    for (std::size_t b = 0; b < batches; ++b) {
        CatalystSamples samples;
        for (std::size_t w = 0; w < per_batch; ++w) {
            shuffled_sweeps(source, point, counts, scratch, rng, exp_of);
            double c = 0.0;
            for (std::size_t k = 0; k < kSlices; ++k)
                c += catalyst_energy(catalyst, state.slice_data(0, k), magnetization[k], fields.data() + k * kSpins);
            samples.add(c, backend->energy(state.slice_data(0, 0), kSpins));
        }
        // One step from 0 with unit scale and rate is the covariance itself.
        covariances[b] = learned_strength(0.0, samples, 1.0, 1.0);
    }
    const Estimate g = batch_estimate(covariances);
    std::printf("  %-10s sampled Cov(C, E) %.4f +- %.4f, exact -(d<E>/d lambda)/sigma %.4f\n",
                std::string(CATALYST_TYPES[static_cast<std::size_t>(Kind)]).c_str(), g.mean, g.error, -slope / sigma);
    // Batch covariances carry an O(1/per_batch) bias, far below the error here.
    CHECK(std::fabs(g.mean - (-slope / sigma)) < 4.5 * g.error);
    CHECK(std::fabs(slope) > 8.0 * sigma * g.error);  // a sign error could not hide
}

}  // namespace

TEST_CASE("the sampled covariance of the learning rule is the exact energy gradient") {
    check_gradient<CatalystType::LINEAR>();
    check_gradient<CatalystType::STAGGERED>();
    check_gradient<CatalystType::PRODUCT>();
    check_gradient<CatalystType::MEAN_FIELD>();
}
