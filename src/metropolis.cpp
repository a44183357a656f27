#include "dravena/metropolis.hpp"

#include <typeinfo>

namespace dravena {

KnownModel known_model(const Backend& backend) {
    KnownModel known;
    const auto* cpu = dynamic_cast<const CPUBackend*>(&backend);
    if (cpu == nullptr || typeid(*cpu) != typeid(CPUBackend)) return known;
    const Hamiltonian& model = cpu->model();
    if (typeid(model) == typeid(DenseIsing)) known.dense = static_cast<const DenseIsing*>(&model);
    else if (typeid(model) == typeid(SparseIsing)) known.sparse = static_cast<const SparseIsing*>(&model);
    return known;
}

}  // namespace dravena
