#include "dravena/classical/integer_field_source.hpp"

#include <cstdint>
#include <vector>

#include "classical/spin_runs.hpp"
#include "classical/whole_number_scan.hpp"

namespace dravena {

namespace {

// The couplings and linear terms in grid units, in the order of the packed lists.
void fill_units(const SparseIsing& model, const FieldGrid& grid, IntegerFieldSource::unit_t* units,
                IntegerFieldSource::unit_t* linear_units) {
    for (std::size_t k = 0; k < model.n; ++k) {
        linear_units[k] = static_cast<IntegerFieldSource::unit_t>(model.h[k] / grid.unit);
        for (const SparseIsing::Neighbor& nb : model.adjacency[k])
            *units++ = static_cast<IntegerFieldSource::unit_t>(nb.value / grid.unit);
    }
}

}  // namespace

std::uint64_t IntegerFieldSource::first_output_not_below(double factor) {
    bool found = false;
    const std::uint64_t x = first_output_reaching(factor, found);
    if (!found || x > kOutputsBelowOne) return kOutputsBelowOne;
    return x;
}

IntegerFieldSource integer_field_source(const SparseIsing& model, const PackedNeighbors& packed,
                                        const FieldGrid& grid) {
    IntegerFieldSource source{&model, grid, packed.begin.data(), packed.index.data(), {}, {}, {}, {}};
    source.units.resize(packed.index.size());
    source.linear_units.resize(model.n);
    fill_units(model, grid, source.units.data(), source.linear_units.data());
    source.index_runs();
    return source;
}

void IntegerFieldSource::index_runs() {
    const std::size_t n = model->n;
    index_runs_into(begin, index, n, kLongestRun, 2, run);
    if (!runs_average_at_least(run, kShortestMeanRun)) {
        run = {};
        return;
    }
    next_units.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::int32_t to_next = 0;
        for (std::uint32_t p = begin[k]; p < begin[k + 1]; ++p)
            if (index[p] == k + 1) to_next += units[p];
        next_units[k] = static_cast<unit_t>(to_next);
    }
}

bool whole_number_integer_source(const SparseIsing& model, PackedNeighbors& packed, IntegerFieldSource& source) {
    using unit_t = IntegerFieldSource::unit_t;
    const std::size_t n = model.n;
    if (!PackedNeighbors::fits(model)) return false;
    // Every edge lies in two lists; the count is confirmed below.
    packed.begin.resize(n + 1);
    packed.index.resize(2 * model.edges.size());
    source.units.resize(packed.index.size());
    source.linear_units.resize(n);
    std::uint32_t* to = packed.index.data();
    unit_t* units = source.units.data();
    // The grid scan of field_grid, with the lists and the terms written as
    // whole numbers on the way; they are scaled once the grid is known.
    WholeNumberScan whole;
    std::size_t p = 0;
    for (std::size_t k = 0; k < n && whole.whole; ++k) {
        packed.begin[k] = static_cast<std::uint32_t>(p);
        whole.begin_field();
        source.linear_units[k] = static_cast<unit_t>(whole.take(model.h[k]));
        const std::vector<SparseIsing::Neighbor>& list = model.adjacency[k];
        if (p + list.size() > packed.index.size()) return false;
        for (const SparseIsing::Neighbor& nb : list) {
            units[p] = static_cast<unit_t>(whole.take(nb.value));
            to[p++] = static_cast<std::uint32_t>(nb.index);
        }
    }
    if (!whole.whole || p != packed.index.size()) return false;
    packed.begin[n] = static_cast<std::uint32_t>(p);
    const FieldGrid grid = whole.grid();
    if (!IntegerFieldSource::fits(grid)) return false;
    // Terms coarser than 1 were written unscaled (and may have wrapped in 16
    // bits): take them again from the model in grid units.
    if (grid.unit != 1.0) fill_units(model, grid, units, source.linear_units.data());
    source.model = &model;
    source.grid = grid;
    source.begin = packed.begin.data();
    source.index = packed.index.data();
    source.index_runs();
    return true;
}

}  // namespace dravena
