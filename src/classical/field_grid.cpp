/*
 * Finds the coarsest power of two of which every linear term and coupling is a whole multiple, and
 * the largest sum of magnitudes in one field, counted in that unit. Fields can then be held as
 * integers no larger than the span. The sparse overload first tries a scan for whole numbers and
 * falls back to the general one.
 */
#include "dravena/classical/field_grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "classical/whole_number_scan.hpp"

namespace dravena {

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
        // Zero is a multiple of any unit and has no lowest set bit to count.
        if (value == 0.0) return;
        const double magnitude = std::fabs(value);
        int lowest;
        // The range test comes first, so the cast to a 64-bit integer cannot overflow.
        if (magnitude < 0x1p52 && magnitude == static_cast<double>(static_cast<std::int64_t>(magnitude))) {
            lowest = std::countr_zero(static_cast<std::uint64_t>(magnitude));  // whole numbers, the common case
        } else {
            int exponent = 0;
            const double mantissa = std::frexp(value, &exponent);
            auto m = static_cast<std::uint64_t>(std::fabs(std::ldexp(mantissa, 53)));
            // For 0.75 the exponent is 0 and m is 3 * 2^51, so lowest is 0 - 53 + 51 = -2, a unit
            // of 0.25.
            lowest = exponent - 53 + std::countr_zero(m);
        }
        finest_ = std::min(finest_, lowest);
        // Magnitudes are added, so the sum bounds the field for every choice of spins.
        current_ += magnitude;
    }
    FieldGrid finish() {
        close_field();
        FieldGrid grid;
        // Without a nonzero term there is no finest place, and the grid keeps its defaults.
        if (finest_ != std::numeric_limits<int>::max()) {
            grid.unit = std::ldexp(1.0, finest_);
            // Terms 0.5, 1.5 and -2 give unit 0.5 and a sum of 4, hence span 8.
            grid.span = std::ldexp(largest_, -finest_);
        }
        return grid;
    }

private:
    void close_field() {
        largest_ = std::max(largest_, current_);
        current_ = 0.0;
    }
    int finest_ = std::numeric_limits<int>::max();
    double current_ = 0.0;
    double largest_ = 0.0;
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
    {
        WholeNumberScan whole;
        for (std::size_t k = 0; k < model.n && whole.whole; ++k) {
            whole.begin_field();
            whole.take(model.h[k]);
            for (const SparseIsing::Neighbor& nb : model.adjacency[k]) whole.take(nb.value);
        }
        // A term that is not whole ends this scan early, and its partial result is dropped.
        if (whole.whole) return whole.grid();
    }
    GridScan scan;
    for (std::size_t k = 0; k < model.n; ++k) {
        scan.begin_field(model.h[k]);
        for (const SparseIsing::Neighbor& nb : model.adjacency[k]) scan.add(nb.value);
    }
    return scan.finish();
}

}  // namespace dravena
