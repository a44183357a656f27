#include "dravena/metropolis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

bool PackedNeighbors::fits(const SparseIsing& model) {
    return model.n < std::numeric_limits<std::uint32_t>::max() &&
           2 * model.edges.size() < std::numeric_limits<std::uint32_t>::max();
}

PackedNeighbors::PackedNeighbors(const SparseIsing& model) {
    begin.resize(model.n + 1);
    index.reserve(2 * model.edges.size());
    value.reserve(2 * model.edges.size());
    for (std::size_t k = 0; k < model.n; ++k) {
        begin[k] = static_cast<std::uint32_t>(index.size());
        for (const SparseIsing::Neighbor& nb : model.adjacency[k]) {
            index.push_back(static_cast<std::uint32_t>(nb.index));
            value.push_back(nb.value);
        }
    }
    begin[model.n] = static_cast<std::uint32_t>(index.size());
}

namespace {

// Collects the finest binary place of the terms and the largest field in
// units of it. Only used on models whose fields are known not to round.
class GridScan {
public:
    void begin_field(double linear) {
        close_field();
        add(linear);
    }
    void add(double value) {
        if (value == 0.0) return;
        int exponent = 0;
        const double mantissa = std::frexp(value, &exponent);
        auto m = static_cast<std::uint64_t>(std::fabs(std::ldexp(mantissa, 53)));
        int lowest = exponent - 53;
        for (; (m & 1u) == 0; m >>= 1) ++lowest;
        finest_ = std::min(finest_, lowest);
        current_.push_back(value);
    }
    FieldGrid finish() {
        close_field();
        FieldGrid grid;
        if (finest_ != std::numeric_limits<int>::max()) grid.unit = std::ldexp(1.0, finest_);
        for (const double sum : sums_) grid.span = std::max(grid.span, std::ldexp(sum, -finest_));
        return grid;
    }

private:
    void close_field() {
        double sum = 0.0;
        for (const double v : current_) sum += std::fabs(v);
        if (!current_.empty()) sums_.push_back(sum);
        current_.clear();
    }
    int finest_ = std::numeric_limits<int>::max();
    std::vector<double> current_;
    std::vector<double> sums_;
};

}  // namespace

FieldGrid field_grid(const DenseIsing& model) {
    GridScan scan;
    for (std::size_t k = 0; k < model.n; ++k) {
        scan.begin_field(model.h[k]);
        for (std::size_t j = 0; j < model.n; ++j)
            if (j != k) scan.add(model.J[k * model.n + j]);
    }
    return scan.finish();
}

FieldGrid field_grid(const SparseIsing& model) {
    GridScan scan;
    for (std::size_t k = 0; k < model.n; ++k) {
        scan.begin_field(model.h[k]);
        for (const SparseIsing::Neighbor& nb : model.adjacency[k]) scan.add(nb.value);
    }
    return scan.finish();
}

}  // namespace dravena
