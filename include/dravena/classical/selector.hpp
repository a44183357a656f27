#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "dravena/backend.hpp"
#include "dravena/classical/backend_source.hpp"
#include "dravena/classical/certified_field_source.hpp"
#include "dravena/classical/cost_source.hpp"
#include "dravena/classical/dense_row_source.hpp"
#include "dravena/classical/field_grid.hpp"
#include "dravena/classical/integer_field_source.hpp"
#include "dravena/classical/maintained_field_source.hpp"
#include "dravena/classical/packed_neighbors.hpp"
#include "dravena/classical/sparse_memo_source.hpp"
#include "dravena/classical/sweeps.hpp"
#include "dravena/core/tie_rule.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"

namespace dravena {

// Dense chains that keep their fields go in the same lockstep groups. A chain
// left outside them keeps its fields: a proposal then reads one field instead
// of a row. Four such chains beat a group of four on large models and lose to
// it on small ones, with the crossover near 256 spins; groups of 8 and 16,
// which share each row among more chains, pay at every size.
inline constexpr std::size_t kDenseGroupsOfFourBelow = 256;  // spins

// A source's per-chain memo for n spins.
template <ClassicalCostSource Source>
typename Source::Memo make_memo(const Source& source, std::size_t n) {
    if constexpr (MakesItsMemo<Source>)
        return source.memo(n);
    else
        return typename Source::Memo(n);
}

// Calls f with the fastest exact cost source for the backend. This is the one
// place where a run's path is chosen; the moves are then compiled for it.
// lockstep_groups: the driver advances many chains of one model side by side;
// dense models then share each row among a lockstep group, which beats keeping
// each chain's fields (a chain outside the groups keeps its fields).
// f is called as f(source, ties), ties the tie rule as a compile-time
// constant (std::integral_constant of TieRule). The coin of TieRule::Coin
// needs each accepted proposal's exact change at once, which rules out the
// dense kept fields that settle their changes in batches: their rows are
// summed instead.
template <class F>
decltype(auto) with_cost_source(const Backend& backend, TieRule ties, F&& f_of_ties, bool lockstep_groups = false) {
    const bool changes_on_accept = ties == TieRule::Coin;
    auto f = [&](auto&& source) -> decltype(auto) {
        using Source = std::decay_t<decltype(source)>;
        if constexpr (!SettlesInBatches<Source>)
            if (ties == TieRule::Coin)
                return f_of_ties(std::forward<decltype(source)>(source),
                                 std::integral_constant<TieRule, TieRule::Coin>{});
        return f_of_ties(std::forward<decltype(source)>(source), std::integral_constant<TieRule, TieRule::Always>{});
    };
    const KnownModel known = known_model(backend);
    if (known.dense != nullptr) {
        // A chain that keeps its fields, alone or beside lockstep groups.
        auto keeping = [&](auto alone) -> decltype(auto) {
            using Alone = decltype(alone);
            if (lockstep_groups) return f(DenseLockstep<Alone, kDenseGroupsOfFourBelow>{std::move(alone)});
            return f(std::move(alone));
        };
        if (known.dense->has_exact_fields())
            return keeping(MaintainedFieldSource<DenseIsing>{{known.dense, field_grid(*known.dense)}});
        if (known.dense->is_symmetric() && !changes_on_accept) {
            CertifiedFieldSource<DenseIsing> source = certified_source(*known.dense, nullptr);
            if (source.bounded()) return keeping(std::move(source));
        }
        return f(DenseRowSource{{known.dense}});
    }
    if (known.sparse != nullptr && PackedNeighbors::fits(*known.sparse)) {
        const bool exact = known.sparse->has_exact_fields();
        FieldGrid grid;
        if (exact) {
            {
                PackedNeighbors packed;
                IntegerFieldSource source{};
                if (whole_number_integer_source(*known.sparse, packed, source) &&
                    IntegerFieldSource::pays(source.grid, known.sparse->n))
                    return f(source);
            }
            grid = field_grid(*known.sparse);
            if (IntegerFieldSource::fits(grid) && IntegerFieldSource::pays(grid, known.sparse->n)) {
                // Integer couplings only: at 10^6 spins the doubles would be
                // most of the run's set-up.
                const PackedNeighbors packed(*known.sparse, /*with_values=*/false);
                return f(integer_field_source(*known.sparse, packed, grid));
            }
        }
        const PackedNeighbors packed(*known.sparse);
        CertifiedFieldSource<SparseIsing> source = certified_source(*known.sparse, &packed);
        if (source.bounded()) {
            if (lockstep_groups && SparseLockstepSource::pays(packed))
                return f(sparse_lockstep_source(std::move(source)));
            // Where sums never round (beyond the integer grid), kept fields
            // beat exact fields only by deciding runs in vector lanes, as
            // their flips also sum in order.
            if (!exact || source.sweeps_in_runs()) return f(std::move(source));
        }
        if (exact) return f(MaintainedFieldSource<SparseIsing>{{known.sparse, grid}, &packed});
        return f(SparseMemoSource{known.sparse, &packed});
    }
    return f(BackendSource{&backend, backend.size()});
}

}  // namespace dravena
