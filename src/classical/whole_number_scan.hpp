// The scan of the term grid for models whose terms are all whole numbers,
// shared by field_grid and the integer source that builds its lists in the
// same pass (not part of the installed headers).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "dravena/classical/field_grid.hpp"

namespace dravena {

// GridScan (field_grid.cpp) for models whose terms are all whole numbers
// (Max-Cut graphs, +-1 lattices), without a branch per term: the finest binary
// place is the lowest set bit of all magnitudes together. Fields are fed term
// by term in list order, as the general scan adds them.
struct WholeNumberScan {
    std::uint64_t bits = 0;
    bool whole = true;  // false once a term is not a whole number below 2^52
    double largest = 0.0;
    double current = 0.0;

    void begin_field() {
        largest = std::max(largest, current);
        current = 0.0;
    }
    // The term's value as a whole number (meaningless once whole is false).
    std::int64_t take(double value) {
        const double magnitude = std::fabs(value);
        const auto part = static_cast<std::int64_t>(magnitude < 0x1p52 ? value : 0.0);
        whole = whole & (magnitude < 0x1p52) & (static_cast<double>(part) == value);
        bits |= static_cast<std::uint64_t>(part < 0 ? -part : part);
        current += magnitude;
        return part;
    }
    FieldGrid grid() {
        begin_field();
        FieldGrid grid;
        if (bits != 0) {
            const int finest = std::countr_zero(bits);
            grid.unit = std::ldexp(1.0, finest);
            grid.span = std::ldexp(largest, -finest);
        }
        return grid;
    }
};

}  // namespace dravena
