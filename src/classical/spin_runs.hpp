// Runs of consecutive spins that the integer and certified sources decide
// together (not part of the installed headers).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace dravena {

// Per spin k of the lists begin/index over n spins: the length of the run of
// spins from k on, at most `longest`, in which no spin is coupled to a later
// one less than `nearest` places after it (1: none at all; 2: all but its
// successor). Backwards: the run from k is k followed by the run from k + 1,
// cut before the first such spin coupled to k. (Lists name a coupling from both
// ends, so k's own list shows every later spin it is coupled to.)
template <class Run>
void index_runs_into(const std::uint32_t* begin, const std::uint32_t* index, std::size_t n, std::size_t longest,
                     std::size_t nearest, Run& run) {
    run.resize(n);
    for (std::size_t k = n; k-- > 0;) {
        std::size_t length = k + 1 < n ? std::min(static_cast<std::size_t>(run[k + 1]) + 1, longest) : 1;
        // The nearest coupled spin at least `nearest` places after k, as an
        // unsigned minimum: the offsets of earlier spins wrap to huge values.
        // (A branch per term would be mispredicted at every other term; four
        // minima keep four chains of compares in flight.)
        std::uint64_t beyond[4] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
        const std::uint32_t end = begin[k + 1];
        std::uint32_t p = begin[k];
        for (; p + 4 <= end; p += 4)
            for (std::uint32_t l = 0; l < 4; ++l)
                beyond[l] = std::min<std::uint64_t>(beyond[l], std::uint64_t{index[p + l]} - k - nearest);
        for (; p < end; ++p) beyond[0] = std::min<std::uint64_t>(beyond[0], std::uint64_t{index[p]} - k - nearest);
        const std::uint64_t nearest_beyond = std::min(std::min(beyond[0], beyond[1]), std::min(beyond[2], beyond[3]));
        if (nearest_beyond < longest) length = std::min<std::size_t>(length, nearest_beyond + nearest);
        run[k] = static_cast<std::uint8_t>(length);
    }
}

// Whether the runs of a table of index_runs_into average at least `shortest` spins.
template <class Run>
bool runs_average_at_least(const Run& run, std::size_t shortest) {
    std::size_t runs = 0;
    for (std::size_t k = 0; k < run.size(); k += run[k]) ++runs;
    return run.size() >= shortest * runs;
}

}  // namespace dravena
