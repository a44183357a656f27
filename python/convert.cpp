#include "convert.hpp"

#include "guards.hpp"

#include <cstdint>
#include <stdexcept>

namespace dravena::python {

std::vector<double> to_vector_1d(const FloatArray& array) {
    if (array.ndim() != 1) throw std::invalid_argument("Expected 1D array.");
    const double* data = array.data();
    return std::vector<double>(data, data + array.shape(0));
}

std::pair<std::vector<double>, std::size_t> to_square_matrix(const FloatArray& array) {
    if (array.ndim() != 2) throw std::invalid_argument("Expected 2D array.");
    if (array.shape(0) != array.shape(1)) throw std::invalid_argument("Expected square matrix.");
    const auto n = static_cast<std::size_t>(array.shape(0));
    const double* data = array.data();
    return {std::vector<double>(data, data + n * n), n};
}

std::vector<spin_t> to_spins(const py::sequence& spins) {
    std::vector<spin_t> out;
    out.reserve(spins.size());
    for (const py::object item : spins) {  // an owning reference: items may be fresh objects
        const auto value = item.cast<std::int32_t>();
        out.push_back(static_cast<spin_t>(static_cast<std::uint8_t>(value)));
    }
    return out;
}

std::shared_ptr<Backend> backend_for(const std::string& name, std::shared_ptr<const Hamiltonian> model) {
    // None is refused by the argument's none(false); an empty pointer here is
    // a model made by __new__ alone (models unpickle, so __new__ is allowed).
    if (!model) raise_uninitialised();
    return make_backend(backend_kind_from_name(name), std::move(model));
}

}  // namespace dravena::python
