/*
 * Puts a Hamiltonian behind the Backend interface: CPUBackend forwards each query to the model it
 * holds. The make_backend overloads differ in who owns that model, and known_model lets callers
 * get past the virtual interface to a concrete dense or sparse model. CUDA is a kind that can be
 * named but not built here.
 */
#include "dravena/backend.hpp"

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"

namespace dravena {

Backend::~Backend() = default;

CPUBackend::CPUBackend(std::shared_ptr<const Hamiltonian> hamiltonian) : hamiltonian_(std::move(hamiltonian)) {}

CPUBackend::~CPUBackend() = default;

// Fills in at most one pointer, borrowed from the backend. Any other backend or model gets the
// default result, which leaves the caller to work through the virtual calls.
KnownModel known_model(const Backend& backend) {
    KnownModel known;
    const auto* cpu = dynamic_cast<const CPUBackend*>(&backend);
    // The exact type is required, not just a successful cast: a class derived from CPUBackend may
    // override the energy methods, and reading its model directly would bypass them. The model
    // tests below are exact for the same reason.
    if (cpu == nullptr || typeid(*cpu) != typeid(CPUBackend)) return known;
    const Hamiltonian& model = cpu->model();
    if (typeid(model) == typeid(DenseIsing))
        known.dense = static_cast<const DenseIsing*>(&model);
    else if (typeid(model) == typeid(SparseIsing))
        known.sparse = static_cast<const SparseIsing*>(&model);
    return known;
}

std::size_t CPUBackend::size() const { return hamiltonian_->size(); }

double CPUBackend::energy(const spin_t* spins, std::size_t n) const { return hamiltonian_->energy(spins, n); }

double CPUBackend::delta_energy(const spin_t* spins, std::size_t n, std::size_t i) const {
    return hamiltonian_->delta_energy(spins, n, i);
}

void CPUBackend::compute_local_fields(const spin_t* spins, std::size_t n, double* fields) const {
    hamiltonian_->compute_local_fields(spins, n, fields);
}

void CPUBackend::update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t n, std::size_t i,
                                                spin_t old_spin) const {
    hamiltonian_->update_local_fields_after_flip(fields, spins, n, i, old_spin);
}

std::vector<double> CPUBackend::linear_terms() const { return hamiltonian_->linear_terms(); }

namespace {
[[noreturn]] void refuse_cuda() { throw std::runtime_error("CUDA backend not enabled at build time."); }
}  // namespace

// The reference overload shares no ownership, so the Hamiltonian must outlive the returned backend
// and all its copies.
std::shared_ptr<Backend> make_backend(BackendKind kind, const Hamiltonian& hamiltonian) {
    if (kind == BackendKind::CUDA) refuse_cuda();
    // The no-op deleter leaves the model to its owner.
    return std::make_shared<CPUBackend>(std::shared_ptr<const Hamiltonian>(&hamiltonian, [](const Hamiltonian*) {}));
}

// Here the backend keeps the model alive itself. The kind is tested first, so a null model with
// CUDA reports the missing backend, not the null.
std::shared_ptr<Backend> make_backend(BackendKind kind, std::shared_ptr<const Hamiltonian> hamiltonian) {
    if (kind == BackendKind::CUDA) refuse_cuda();
    if (!hamiltonian) throw std::invalid_argument("CPUBackend requires a Hamiltonian.");
    return std::make_shared<CPUBackend>(std::move(hamiltonian));
}

// Only all-lower and all-upper spellings match; "Cpu" throws. "cuda" parses, and the refusal comes
// later from make_backend.
BackendKind backend_kind_from_name(const std::string& name) {
    if (name == "cpu" || name == "CPU") return BackendKind::CPU;
    if (name == "cuda" || name == "CUDA") return BackendKind::CUDA;
    throw std::invalid_argument("Unknown backend: " + name);
}

}  // namespace dravena
