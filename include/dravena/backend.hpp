#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dravena/hamiltonian.hpp"

namespace dravena {

enum class BackendKind { CPU = 0, CUDA = 1 };

// The evaluator every annealer holds. Its operations mean exactly what the
// Hamiltonian operations of the same names mean, errors included.
class Backend {
public:
    virtual ~Backend();
    virtual BackendKind kind() const = 0;
    virtual std::size_t size() const = 0;
    virtual double energy(const spin_t* spins, std::size_t n) const = 0;
    virtual double delta_energy(const spin_t* spins, std::size_t n, std::size_t i) const = 0;
    virtual void compute_local_fields(const spin_t* spins, std::size_t n, double* fields) const = 0;
    virtual void update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t n, std::size_t i,
                                                spin_t old_spin) const = 0;
    virtual std::vector<double> linear_terms() const = 0;
};

// Forwards every call to a model on the calling thread. Stateless apart from
// the handle, so one backend serves any number of threads over an immutable model.
class CPUBackend : public Backend {
public:
    explicit CPUBackend(std::shared_ptr<const Hamiltonian> hamiltonian);
    ~CPUBackend() override;

    BackendKind kind() const override { return BackendKind::CPU; }
    std::size_t size() const override;
    double energy(const spin_t* spins, std::size_t n) const override;
    double delta_energy(const spin_t* spins, std::size_t n, std::size_t i) const override;
    void compute_local_fields(const spin_t* spins, std::size_t n, double* fields) const override;
    void update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t n, std::size_t i,
                                        spin_t old_spin) const override;
    std::vector<double> linear_terms() const override;

    // The model evaluated, so that annealers can pick a loop specialised for it.
    const Hamiltonian& model() const { return *hamiltonian_; }

private:
    std::shared_ptr<const Hamiltonian> hamiltonian_;
};

// Non-owning: the caller keeps the model alive for as long as the backend.
std::shared_ptr<Backend> make_backend(BackendKind kind, const Hamiltonian& hamiltonian);
// Shared ownership: the backend keeps the model alive.
std::shared_ptr<Backend> make_backend(BackendKind kind, std::shared_ptr<const Hamiltonian> hamiltonian);

// "cpu"/"CPU" or "cuda"/"CUDA"; anything else is refused.
BackendKind backend_kind_from_name(const std::string& name);

class DenseIsing;
class SparseIsing;

// The concrete model behind a CPU backend when it is exactly one of the
// library's Ising models (a subclass might override delta_energy, so it does
// not count); both null otherwise.
struct KnownModel {
    const DenseIsing* dense = nullptr;
    const SparseIsing* sparse = nullptr;
};
KnownModel known_model(const Backend& backend);

}  // namespace dravena
