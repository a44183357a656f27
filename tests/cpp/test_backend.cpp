// Backends: both forms of make_backend, ownership, and the annealers' backend
// constructors (not reachable from Python).

#include <memory>
#include <stdexcept>
#include <vector>

#include "dravena/annealer.hpp"
#include "dravena/backend.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/parallel_tempering.hpp"
#include "dravena/replica_annealer.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {

// Counts its own destruction so ownership can be observed.
class CountedModel : public DenseIsing {
public:
    explicit CountedModel(int* destroyed) : DenseIsing({1.0, -1.0}, {0, 0.5, 0.5, 0}, 2, 0.0), destroyed_(destroyed) {}
    ~CountedModel() override { ++*destroyed_; }

private:
    // Points at a counter in the test's own frame, which has to outlive the model because the
    // destructor writes to it.
    int* destroyed_;
};

}  // namespace

TEST_CASE("backend names map to kinds; other spellings are refused") {
    CHECK(backend_kind_from_name("cpu") == BackendKind::CPU);
    CHECK(backend_kind_from_name("CPU") == BackendKind::CPU);
    CHECK(backend_kind_from_name("cuda") == BackendKind::CUDA);
    CHECK(backend_kind_from_name("CUDA") == BackendKind::CUDA);
    // Matching is not case-insensitive: the two spellings above pass, a mixed one does not.
    REQUIRE_THROWS_MSG(backend_kind_from_name("Cpu"), std::invalid_argument, "Unknown backend: Cpu");
    REQUIRE_THROWS_MSG(backend_kind_from_name(""), std::invalid_argument, "Unknown backend: ");
}

TEST_CASE("CUDA is refused by both factory forms") {
    // The model itself is valid, so the backend kind is what causes the refusal.
    DenseIsing model({1.0}, {0.0}, 1, 0.0);
    REQUIRE_THROWS_MSG(make_backend(BackendKind::CUDA, model), std::runtime_error,
                       "CUDA backend not enabled at build time.");
    REQUIRE_THROWS_MSG(make_backend(BackendKind::CUDA, std::make_shared<DenseIsing>(model)), std::runtime_error,
                       "CUDA backend not enabled at build time.");
    // The typed empty pointer selects the shared-ownership overload, which must reject null even
    // for a supported kind.
    REQUIRE_THROWS_MSG(make_backend(BackendKind::CPU, std::shared_ptr<const Hamiltonian>()), std::invalid_argument,
                       "CPUBackend requires a Hamiltonian.");
}

TEST_CASE("non-owning backend never deletes the model") {
    int destroyed = 0;
    {
        CountedModel model(&destroyed);
        {
            // The inner block ends the backend and the annealer while the model still lives, so a
            // deletion by either would show in the counter at once.
            auto backend = make_backend(BackendKind::CPU, model);
            Annealer annealer(model, AnnealSchedule::linear(0.1, 1.0, 3));
            annealer.set_seed(1);
            annealer.run(2);
            CHECK(backend->kind() == BackendKind::CPU);
            CHECK(backend->size() == 2);
        }
        CHECK(destroyed == 0);
    }
    // Exactly one destruction, made by the model's own scope; a second would mean that something
    // else had deleted a stack object.
    CHECK(destroyed == 1);
}

TEST_CASE("shared backend keeps the model alive") {
    int destroyed = 0;
    std::shared_ptr<Backend> backend;
    {
        auto model = std::make_shared<CountedModel>(&destroyed);
        // After this block the backend's handle is the last one, so the counter must stay at 0
        // until reset.
        backend = make_backend(BackendKind::CPU, model);
    }
    CHECK(destroyed == 0);
    std::vector<spin_t> s = {1, -1};
    // Fields give 1*1 + (-1)*(-1) = 2 and the pair adds 0.5*1*(-1) = -0.5, counted once although
    // the matrix holds it twice: 1.5 in total.
    CHECK_CLOSE(backend->energy(s.data(), 2), 1.0 + 1.0 - 0.5, 1e-15);
    backend.reset();
    CHECK(destroyed == 1);
}

TEST_CASE("CPU backend forwards every operation unchanged") {
    DenseIsing model({1.0, -2.0}, {7, 0.5, 0.5, 9}, 2, 3.0);
    auto backend = make_backend(BackendKind::CPU, model);
    std::vector<spin_t> s = {-1, 1};
    // Compared with == and no tolerance, because forwarding must return the model's own numbers
    // without any recomputation.
    CHECK(backend->energy(s.data(), 2) == model.energy(s.data(), 2));
    CHECK(backend->delta_energy(s.data(), 2, 1) == model.delta_energy(s.data(), 2, 1));
    CHECK(backend->linear_terms() == model.linear_terms());
    std::vector<double> a(2), b(2);
    backend->compute_local_fields(s.data(), 2, a.data());
    model.compute_local_fields(s.data(), 2, b.data());
    CHECK(a == b);
    // The spin is flipped before the fields are updated, and the call is given the old value, -1.
    // Both sides start from equal fields, so they must also end equal.
    s[0] = 1;
    backend->update_local_fields_after_flip(a.data(), s.data(), 2, 0, -1);
    model.update_local_fields_after_flip(b.data(), s.data(), 2, 0, -1);
    CHECK(a == b);
    // With two spins, index 2 is the first one out of range.
    REQUIRE_THROWS_MSG(backend->delta_energy(s.data(), 2, 2), std::invalid_argument, "Flip index out of range.");
}

TEST_CASE("annealer backend constructors refuse an empty handle") {
    // The schedule is shared by the first two constructors; the typed null handles pick the
    // backend overloads rather than those taking a model.
    const auto schedule = AnnealSchedule::linear(0.1, 1.0, 2);
    REQUIRE_THROWS_MSG(Annealer(std::shared_ptr<Backend>(), schedule), std::invalid_argument,
                       "Annealer requires a backend.");
    REQUIRE_THROWS_MSG(ReplicaAnnealer(std::shared_ptr<Backend>(), schedule, 2), std::invalid_argument,
                       "ReplicaAnnealer requires a backend.");
    REQUIRE_THROWS_MSG(ParallelTemperingAnnealer(std::shared_ptr<Backend>(), {1.0, 2.0}), std::invalid_argument,
                       "ParallelTemperingAnnealer requires a backend.");
}
