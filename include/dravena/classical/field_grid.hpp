#pragma once

#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"

namespace dravena {

// The grid of a model whose local fields never round: every field is an
// integer multiple of `unit` and at most `span` units away from zero.
struct FieldGrid {
    double unit = 1.0;
    double span = 0.0;
};
FieldGrid field_grid(const DenseIsing& model);
FieldGrid field_grid(const SparseIsing& model);

}  // namespace dravena
