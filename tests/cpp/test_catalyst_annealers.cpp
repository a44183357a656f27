// Catalyst annealers and the pieces Python cannot reach: the catalyst source
// reducing to the plain moves, the catalyst part of the exchange action, and
// the PRODUCT check on a model without linear terms.

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/catalyst.hpp"
#include "dravena/pathint/catalyst_source.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/sqa_catalyst_annealer.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/sqa_pt_catalyst_annealer.hpp"
#include "dravena/sqa_state.hpp"
#include "harness.hpp"
#include "test_support.hpp"

using namespace dravena;
using namespace dravena::test;

namespace {

// Sweeps one replica with the given source construction; returns the spins.
template <class MakeSource>
std::vector<spin_t> sweep_with(const Backend& backend, MakeSource&& make_source, std::size_t P) {
    const std::size_t N = backend.size();
    // Two replicas are allocated but only replica 1 is swept, so every access below has to carry
    // the replica offset. Replica 0 keeps its random start.
    SQAState state(2, P, N);
    // The fixed seed gives each call the same start and the same random stream. That is what lets
    // the callers compare runs spin by spin, with no tolerance.
    Rng rng(31);
    random_start(state, rng);
    std::vector<double> fields = slice_fields(backend, state);
    std::vector<double> magnetization(P);
    // This holds replica 1 only, P entries indexed by slice, while fields covers both replicas.
    // Hence the P * N offset is applied to the fields pointer below and not to this one.
    for (std::size_t k = 0; k < P; ++k) magnetization[k] = slice_magnetization(state.slice_data(1, k), N);
    ReplicaScratch scratch(N, P);
    ExpCache exp_of;
    const TrotterPoint point = trotter_point(1.7, 0.6, P);
    // The caller builds its source on its own stack and passes it back through the callback, so
    // the source and any inner source it wraps stay alive for all 20 rounds. The generic lambda is
    // instantiated once for each source type.
    make_source(state, fields.data() + P * N, magnetization.data(), [&](auto& source) {
        for (int w = 0; w < 20; ++w)
            shuffled_sweeps(source, point, SweepCounts{.slice = 1, .worldline = 1, .cluster = 1}, scratch, rng, exp_of);
    });
    // Both replicas are returned, so a stray write into replica 0 would also show up in the
    // comparisons.
    return state.data;
}

}  // namespace

TEST_CASE("without a catalyst, or at strength 0, the augmented moves are the plain moves") {
    const DenseIsing model = random_dense(9, 2);
    auto backend = make_backend(BackendKind::CPU, model);
    const ModelKernel<DenseIsing> kernel{&model};
    const std::size_t P = 6;
    // First of two baselines, here with a plain source that works on the maintained fields. The
    // two baselines are not compared with each other; each augmented run is checked against the
    // plain source it wraps.
    const std::vector<spin_t> plain_fields = sweep_with(
        *backend,
        [&](SQAState& s, double* f, double*, auto run) {
            FieldSource<ModelKernel<DenseIsing>> source(kernel, s, 1, f);
            run(source);
        },
        P);
    const std::vector<spin_t> plain_direct = sweep_with(
        *backend,
        [&](SQAState& s, double*, double*, auto run) {
            DirectSource<ModelKernel<DenseIsing>> source(kernel, s, 1);
            run(source);
        },
        P);
    for (CatalystType kind : {CatalystType::NONE, CatalystType::LINEAR, CatalystType::STAGGERED, CatalystType::PRODUCT,
                              CatalystType::MEAN_FIELD}) {
        const Catalyst catalyst = make_catalyst(*backend, kind);
        // The other kinds run at exactly 0.0, so whatever their U contributes has to drop out of
        // every decision.
        const double lambda = kind == CatalystType::NONE ? 0.8 : 0.0;  // NONE ignores any strength
        // This turns the runtime kind into a type: k carries the value in decltype(k)::value,
        // which can then be used as a template argument for CatalystSource.
        with_catalyst_kind(kind, [&](auto k) {
            constexpr CatalystType Kind = decltype(k)::value;
            const std::vector<spin_t> by_fields = sweep_with(
                *backend,
                [&](SQAState& s, double* f, double* m, auto run) {
                    FieldSource<ModelKernel<DenseIsing>> inner(kernel, s, 1, f);
                    // The wrapper sits on top of the same plain source as the baseline and
                    // additionally takes the slice magnetisations. This branch uses the
                    // ROUNDED_PRODUCT bracket and the direct branch below uses FUSED, so both are
                    // held to the equality.
                    CatalystSource<decltype(inner), Kind, CatalystBracket::ROUNDED_PRODUCT> source(inner, catalyst,
                                                                                                   lambda, m);
                    run(source);
                },
                P);
            const std::vector<spin_t> direct = sweep_with(
                *backend,
                [&](SQAState& s, double*, double* m, auto run) {
                    DirectSource<ModelKernel<DenseIsing>> inner(kernel, s, 1);
                    CatalystSource<decltype(inner), Kind, CatalystBracket::FUSED> source(inner, catalyst, lambda, m);
                    run(source);
                },
                P);
            // Equality of the spins after 20 rounds is strict: a move decided differently, or one
            // extra random draw, would shift everything that follows.
            CHECK(by_fields == plain_fields);
            CHECK(direct == plain_direct);
        });
    }
    // A nonzero strength does change the run.
    const Catalyst linear = make_catalyst(*backend, CatalystType::LINEAR);
    const std::vector<spin_t> pushed = sweep_with(
        *backend,
        [&](SQAState& s, double* f, double* m, auto run) {
            FieldSource<ModelKernel<DenseIsing>> inner(kernel, s, 1, f);
            CatalystSource<decltype(inner), CatalystType::LINEAR, CatalystBracket::ROUNDED_PRODUCT> source(
                inner, linear, 3.0, m);
            run(source);
        },
        P);
    // Without this check the equalities above could pass simply because the strength was ignored.
    CHECK(pushed != plain_fields);
}

TEST_CASE("the exchange action carries the catalyst of each slot") {
    const DenseIsing model = random_dense(7, 5);
    auto backend = make_backend(BackendKind::CPU, model);
    const std::size_t P = 5, N = 7;
    Rng rng(8);
    SQAState xa(1, P, N), xb(1, P, N);
    random_start(xa, rng);
    random_start(xb, rng);
    auto magnetizations = [&](const SQAState& x) {
        std::vector<double> m(P);
        for (std::size_t k = 0; k < P; ++k) m[k] = slice_magnetization(x.slice_data(0, k), N);
        return m;
    };
    // The configurations do not change during the test, so their magnetisations are computed once
    // and reused for every kind and slot.
    const std::vector<double> ma = magnetizations(xa), mb = magnetizations(xb);
    // Work space for the fields of one slice, shared by action and u_sum. u_sum refills it for
    // each slice before reading it, so nothing has to survive between calls.
    std::vector<double> fields(N);
    // Index 0 or 1 is the slot. The strengths have opposite signs, so mixing up the slots changes
    // the result clearly.
    const double beta[2] = {0.7, 1.9}, gamma[2] = {1.4, 0.3}, lambda[2] = {0.35, -1.2};

    for (CatalystType kind :
         {CatalystType::LINEAR, CatalystType::STAGGERED, CatalystType::PRODUCT, CatalystType::MEAN_FIELD}) {
        const Catalyst catalyst = make_catalyst(*backend, kind);
        const Catalyst none = make_catalyst(*backend, CatalystType::NONE);
        // Action of configuration x placed in the given slot: beta and gamma come from the slot,
        // while the strength l is passed separately so that the checks can vary it.
        auto action = [&](const Catalyst& c, const SQAState& x, const std::vector<double>& m, int slot, double l) {
            return catalyst_path_action(*backend, c, x, m.data(), beta[slot], gamma[slot], l, fields.data());
        };
        // Change of the total action when the two configurations trade places: x_a moves from slot
        // 0 to slot 1 and x_b the other way. The strengths l0 and l1 stay with their slots, not
        // with the configurations.
        auto delta = [&](const Catalyst& c, double l0, double l1) {
            return (action(c, xa, ma, 1, l1) + action(c, xb, mb, 0, l0)) -
                   (action(c, xa, ma, 0, l0) + action(c, xb, mb, 1, l1));
        };
        // Sum of U over the slices of a configuration, from scratch.
        auto u_sum = [&](const SQAState& x) {
            double u = 0.0;
            for (std::size_t k = 0; k < P; ++k) {
                // The fields have to belong to this slice before catalyst_energy reads them, so
                // they are recomputed here and not carried over from the previous slice.
                backend->compute_local_fields(x.slice_data(0, k), N, fields.data());
                u += catalyst_energy(catalyst, x.slice_data(0, k), slice_magnetization(x.slice_data(0, k), N),
                                     fields.data());
            }
            return u;
        };
        // The exchange difference without a catalyst is the reference that is subtracted below,
        // which leaves only the catalyst part.
        const double plain = delta(none, lambda[0], lambda[1]);
        // At strength 0 the kind does not matter; NONE ignores the strength.
        CHECK(delta(catalyst, 0.0, 0.0) == plain);
        // The catalyst adds (sigma_1 lambda_1 - sigma_0 lambda_0) (U(x_a) - U(x_b)).
        const double s0 = beta[0] / P, s1 = beta[1] / P;
        // With P = 5, s0 is 0.7 / 5 = 0.14 and s1 is 1.9 / 5 = 0.38. The factor is then 0.38 *
        // -1.2 - 0.14 * 0.35 = -0.456 - 0.049 = -0.505. It multiplies U(x_a) with a plus sign and
        // U(x_b) with a minus sign, because the two move in opposite directions.
        const double expected = (s1 * lambda[1] - s0 * lambda[0]) * (u_sum(xa) - u_sum(xb));
        // If both sums were equal, expected would be 0 and the next check would pass even with the
        // catalyst left out of the action.
        CHECK(std::fabs(u_sum(xa) - u_sum(xb)) > 1e-6);
        CHECK_CLOSE(delta(catalyst, lambda[0], lambda[1]) - plain, expected, 1e-9);
        // Equal sigma * lambda in both slots: the catalyst part vanishes.
        const double equal_l1 = s0 * lambda[0] / s1;
        // Here equal_l1 is 0.049 / 0.38, about 0.129. The contributions cancel only up to
        // rounding, so this needs a tolerance, unlike the strength 0 case.
        CHECK_CLOSE(delta(catalyst, lambda[0], equal_l1), plain, 1e-9);
    }
}

TEST_CASE("a product catalyst needs linear terms, checked by run after its own arguments") {
    const DenseIsing model = random_dense(4, 9);
    const ModelView hidden(model);
    const std::string message =
        "Product catalyst requires the Hamiltonian's linear terms (h); this Hamiltonian does not expose them.";
    // Construction succeeds although the kind is PRODUCT and the model hides its linear terms; the
    // refusal comes from run.
    SQACatalystAnnealer single(hidden, SQASchedule{{0.5, 1.0, 2.0}, {1.0, 0.5, 0.1}}, 4, 2, CatalystType::PRODUCT);
    REQUIRE_THROWS_MSG(single.run(0, 0, 0, 1, 1, 0.1, 0), std::invalid_argument,
                       "At least one of sweeps_per_beta, worldline_sweeps, or cluster_sweeps must be > 0.");
    REQUIRE_THROWS_MSG(single.run(1, 0, 0, 1, 0, 0.1, 0), std::invalid_argument, "samples_per_step must be > 0.");
    // The same call with valid arguments finally reaches the check on the linear terms. The two
    // calls before it show that argument errors are reported first.
    REQUIRE_THROWS_MSG(single.run(1, 0, 0, 1, 1, 0.1, 0), std::invalid_argument, message);
    SQAPTCatalystAnnealer ladder(hidden, {0.5, 1.0, 2.0}, {1.0, 0.5, 0.1}, 4, CatalystType::PRODUCT);
    REQUIRE_THROWS_MSG(ladder.run(1, 0, 3, 0, 0, 1, 0.1, 0), std::invalid_argument, "swap_interval must be > 0.");
    REQUIRE_THROWS_MSG(ladder.run(1, 0, 3, 1, 0, 1, 0.1, 0), std::invalid_argument, message);
    // The other kinds run on such a model, through the general backend path.
    SQAPTCatalystAnnealer linear(hidden, {0.5, 1.0, 2.0}, {1.0, 0.5, 0.1}, 4, CatalystType::LINEAR);
    linear.set_seed(1);
    // One strength is expected for each of the three beta values.
    CHECK(linear.run(1, 1, 4, 1, 1, 2, 0.1, 0).catalyst.size() == 3);
    SQACatalystAnnealer staggered(hidden, SQASchedule{{0.5, 1.0, 2.0}, {1.0, 0.5, 0.1}}, 4, 2, CatalystType::STAGGERED);
    staggered.set_seed(1);
    CHECK(staggered.run(1, 1, 1, 2, 2, 0.1, 0).energy_trace.size() == 2);
}

namespace {

void check_catalyst_drivers_agree(const Hamiltonian& model) {
    // The backends do not own the model, so it must outlive them. A temporary passed as the
    // argument is fine, since it lives until the whole call expression ends.
    auto known = std::make_shared<CPUBackend>(non_owning(model));
    auto opaque = std::make_shared<OpaqueBackend>(non_owning(model));
    const SQASchedule schedule{{0.2, 0.6, 1.2, 2.5}, {3.0, 1.5, 0.6, 0.1}};
    for (CatalystType kind : {CatalystType::NONE, CatalystType::LINEAR, CatalystType::STAGGERED, CatalystType::PRODUCT,
                              CatalystType::MEAN_FIELD}) {
        // Both annealers differ only in the backend. With equal seeds, any difference in the
        // results comes from the path taken through the model.
        SQACatalystAnnealer fast(known, schedule, 3, 3, kind), slow(opaque, schedule, 3, 3, kind);
        fast.set_seed(4);
        slow.set_seed(4);
        const SQACatalystResult a = fast.run(2, 1, 1, 2, 3, 0.2, 0), b = slow.run(2, 1, 1, 2, 3, 0.2, 0);
        // Energies are compared with == on purpose: the specialised path has to reproduce the
        // general one to the last bit, not just within rounding.
        CHECK(a.best_energy == b.best_energy && a.best_state.spins == b.best_state.spins);
        CHECK(a.energy_trace == b.energy_trace && a.catalyst == b.catalyst);

        // The two middle slots share beta 0.8 and differ only in gamma, so the ladder also covers
        // an exchange between equal temperatures.
        const std::vector<double> betas{0.3, 0.8, 0.8, 2.0}, gammas{2.0, 1.0, 0.5, 0.2};
        SQAPTCatalystAnnealer pf(known, betas, gammas, 3, kind), ps(opaque, betas, gammas, 3, kind);
        pf.set_seed(8);
        ps.set_seed(8);
        const SQAPTCatalystResult c = pf.run(2, 1, 9, 1, 1, 2, 0.2, 0), d = ps.run(2, 1, 9, 1, 1, 2, 0.2, 0);
        CHECK(c.best_energy == d.best_energy && c.best_state.spins == d.best_state.spins);
        CHECK(c.final_energies == d.final_energies && c.average_energy_trace == d.average_energy_trace);
        CHECK(c.swap_acceptance_trace == d.swap_acceptance_trace && c.catalyst == d.catalyst);
        for (std::size_t m = 0; m < c.final_states.size(); ++m)
            CHECK(c.final_states[m].spins == d.final_states[m].spins);
    }
}

}  // namespace

TEST_CASE("catalyst drivers: specialised model paths reproduce the general backend path") {
    check_catalyst_drivers_agree(random_dense(9, 41));
    // Integer couplings: the ladder keeps fields instead of summing them.
    const DenseIsing integer({1, -2, 0, 1, 2},
                             {0, 1, -1, 2, 0, 1, 0, 1, 0, -2, -1, 1, 0, 1, 1, 2, 0, 1, 0, -1, 0, -2, 1, -1, 0}, 5, 0.0);
    // This guards the premise of the case: if the model did not report exact fields, the next call
    // would no longer exercise the kept fields.
    CHECK(integer.has_exact_fields());
    check_catalyst_drivers_agree(integer);
    std::mt19937 g(42);
    std::normal_distribution<double> normal;
    const std::size_t n = 12;
    std::vector<double> h(n);
    for (auto& x : h) x = normal(g);
    std::vector<SparseEdge> edges;
    // Each pair i < j is visited once and kept with probability 1/4, so about 16 of the 66
    // possible edges remain. The values come from the same generator, so the order of the draws is
    // part of the model.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (g() % 4 == 0) edges.push_back({i, j, normal(g)});
    check_catalyst_drivers_agree(SparseIsing(h, edges, n, 0.0));
}

TEST_CASE("catalyst drivers: constructor checks in order") {
    const DenseIsing model({0.0, 1.0}, {0, 1, 1, 0}, 2, 0.0);
    // The schedule, slices and replicas are invalid too, so the message shows that the backend is
    // checked first.
    REQUIRE_THROWS_MSG(SQACatalystAnnealer(nullptr, SQASchedule{}, 0, 0, CatalystType::NONE), std::invalid_argument,
                       "SQACatalystAnnealer requires a backend.");
    REQUIRE_THROWS_MSG(SQAPTCatalystAnnealer(nullptr, {}, {}, 0, CatalystType::NONE), std::invalid_argument,
                       "SQAPTCatalystAnnealer requires a backend.");
    REQUIRE_THROWS_MSG(SQACatalystAnnealer(model, SQASchedule{{1.0}, {1.0}}, 1, 0, CatalystType::LINEAR),
                       std::invalid_argument, "replicas must be > 0.");
    SQAPTCatalystAnnealer ladder(model, {1.0, 2.0}, {1.0, 0.5}, 2, CatalystType::LINEAR);
    // The member has to return exactly what the free function gives for beta 2, gamma 1 and 4
    // slices.
    CHECK(ladder.trotter_coupling(2, 1, 4) == trotter_coupling(2, 1, 4));
    // An empty problem fails when the run creates its state.
    struct Empty : Hamiltonian {
        double energy(const spin_t*, std::size_t) const override { return 0.0; }
        double delta_energy(const spin_t*, std::size_t, std::size_t) const override { return 0.0; }
        std::size_t size() const override { return 0; }
    } empty;
    // Construction accepts a problem of size 0; only run, which allocates the state, refuses it.
    SQAPTCatalystAnnealer none(empty, {1.0, 2.0}, {1.0, 0.5}, 2, CatalystType::MEAN_FIELD);
    REQUIRE_THROWS_MSG(none.run(1, 0, 1, 1, 0, 1, 0.1, 0), std::invalid_argument, "SQAState dimensions must be > 0.");
    SQACatalystAnnealer single(empty, SQASchedule{{1.0}, {1.0}}, 2, 1, CatalystType::STAGGERED);
    REQUIRE_THROWS_MSG(single.run(1, 0, 0, 1, 1, 0.1, 0), std::invalid_argument, "SQAState dimensions must be > 0.");
}

TEST_CASE("learning rates that are not finite, and strengths that run away, are refused; the annealers stay usable") {
    const DenseIsing model = random_dense(6, 17);
    const SQASchedule schedule{{0.5, 1.0, 2.0, 4.0}, {2.0, 1.0, 0.5, 0.1}};
    const char* runaway =
        "A learned catalyst strength is not finite or exceeds 1e150 in magnitude: learning_rate is too large for "
        "this problem.";
    for (const CatalystType kind : {CatalystType::NONE, CatalystType::LINEAR, CatalystType::PRODUCT}) {
        // Both annealers are reused on purpose through all the refused runs below, so that
        // anything left behind would show in the final comparison.
        SQACatalystAnnealer single(model, schedule, 4, 2, kind);
        SQAPTCatalystAnnealer pt(model, schedule.betas, schedule.gammas, 4, kind);
        // NaN and both infinities are refused for NONE as well, although that kind learns nothing
        // from the rate.
        for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
            REQUIRE_THROWS_MSG(single.run(1, 1, 0, 2, 2, bad, 0), std::invalid_argument,
                               "learning_rate must be finite.");
            REQUIRE_THROWS_MSG(pt.run(1, 1, 4, 1, 0, 1, bad, 0), std::invalid_argument,
                               "learning_rate must be finite.");
        }
        // The argument checks fixed before it still come first.
        REQUIRE_THROWS_MSG(single.run(1, 1, 0, 0, 2, std::nan(""), 0), std::invalid_argument,
                           "opt_iterations must be > 0.");
        // Both steps and the rate are invalid here, and the message has to name steps.
        REQUIRE_THROWS_MSG(pt.run(1, 1, 0, 1, 0, 1, std::nan(""), 0), std::invalid_argument, "steps must be > 0.");
        if (kind != CatalystType::NONE) {
            // A strength of about 1e300 after the first update.
            single.set_seed(3);
            REQUIRE_THROWS_MSG(single.run(1, 1, 0, 3, 4, 1e300, 0), std::invalid_argument, runaway);
            // A negative rate drives the strength to the other side; the bound applies to the
            // magnitude.
            REQUIRE_THROWS_MSG(single.run(1, 1, 0, 3, 4, -1e300, 0), std::invalid_argument, runaway);
            pt.set_seed(3);
            REQUIRE_THROWS_MSG(pt.run(1, 1, 8, 1, 0, 2, 1e300, 0), std::invalid_argument, runaway);
        } else {
            // Nothing is learned: a huge rate changes nothing.
            CHECK(single.run(1, 1, 0, 2, 2, 1e300, 0).catalyst == std::vector<double>(4, 0.0));
            CHECK(pt.run(1, 1, 4, 1, 0, 1, 1e300, 0).catalyst == std::vector<double>(4, 0.0));
        }
        // After a refusal the next run is the run of a fresh annealer.
        SQACatalystAnnealer fresh(model, schedule, 4, 2, kind);
        SQAPTCatalystAnnealer fresh_pt(model, schedule.betas, schedule.gammas, 4, kind);
        // Reseeding is needed because earlier runs may have advanced the generator of the reused
        // annealer, while the fresh one has not drawn yet.
        for (auto* a : {&single, &fresh}) a->set_seed(9);
        for (auto* a : {&pt, &fresh_pt}) a->set_seed(9);
        const SQACatalystResult r = single.run(1, 1, 0, 3, 4, 0.5, 0);
        const SQAPTCatalystResult q = pt.run(1, 1, 8, 1, 0, 2, 0.5, 0);
        CHECK(r.catalyst == fresh.run(1, 1, 0, 3, 4, 0.5, 0).catalyst);
        CHECK(q.catalyst == fresh_pt.run(1, 1, 8, 1, 0, 2, 0.5, 0).catalyst);
        // A nonzero strength proves that learning took place, so the equalities above do not
        // merely compare untouched zeros.
        if (kind != CatalystType::NONE) CHECK(r.catalyst[1] != 0.0 && q.catalyst[1] != 0.0);
        // A NaN would fail here too, since any comparison with it is false.
        for (const double v : r.catalyst) CHECK(std::fabs(v) < 1e3);
    }
}

TEST_CASE("a learned strength is refused beyond the bound, and kept up to it") {
    CatalystSamples samples;
    samples.add(1.0, 1.0);
    samples.add(-1.0, -1.0);  // covariance 1
    // The update is scale * rate * covariance, here 1 * 1e150 * 1 added to 0, which lands exactly
    // on the bound. The bound itself is still allowed, on both sides.
    CHECK(checked_learned_strength(0.0, samples, 1.0, kMaxCatalystStrength) == kMaxCatalystStrength);
    CHECK(checked_learned_strength(0.0, samples, 1.0, -kMaxCatalystStrength) == -kMaxCatalystStrength);
    // Scale 2 gives 2e150, which is finite but beyond the bound, so the refusal does not depend on
    // an overflow.
    REQUIRE_THROWS_MSG(checked_learned_strength(0.0, samples, 2.0, kMaxCatalystStrength), std::invalid_argument,
                       "A learned catalyst strength is not finite or exceeds 1e150 in magnitude: learning_rate is "
                       "too large for this problem.");
    // Covariances that overflowed reach the strength as infinities or NaN.
    CatalystSamples huge;
    // The products of these samples have magnitude 1e600, far above the largest double of about
    // 1.8e308, even though the second value is constant and the true covariance is 0.
    huge.add(1e300, 1e300);
    huge.add(-1e300, 1e300);
    // The tiny rate cannot rescue the result: infinity or NaN times 1e-300 is still infinity or
    // NaN.
    REQUIRE_THROWS_MSG(checked_learned_strength(0.0, huge, 1.0, 1e-300), std::invalid_argument,
                       "A learned catalyst strength is not finite or exceeds 1e150 in magnitude: learning_rate is "
                       "too large for this problem.");
}
