#pragma once

#include <cstddef>
#include <vector>

namespace dravena {

// True when any value is NaN. Annealers refuse such schedules at construction:
// a NaN beta would make every uphill move fail silently. Infinite betas (zero
// temperature) are meaningful and allowed.
bool contains_nan(const std::vector<double>& values) noexcept;

// Inverse temperatures visited in order by the classical annealers. The
// factories refuse an empty schedule (and a linear one of no steps); what the
// values may be (NaN, sign) is each annealer's to check.
struct AnnealSchedule {
    std::vector<double> betas;

    // steps values from beta_start to beta_end; a single step is [beta_end].
    static AnnealSchedule linear(double beta_start, double beta_end, std::size_t steps);
    static AnnealSchedule from_betas(std::vector<double> betas);
};

// Parallel lists of inverse temperature and transverse field for the quantum
// annealers, paired by index.
struct SQASchedule {
    std::vector<double> betas;
    std::vector<double> gammas;

    static SQASchedule from_vectors(std::vector<double> betas, std::vector<double> gammas);
};

}  // namespace dravena
