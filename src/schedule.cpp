/*
 * Builds annealing schedules as plain vectors of points, throwing on empty or mismatched input
 * before a schedule is returned. The factories that take vectors move them in and check only
 * emptiness and length, not the values.
 */
#include "dravena/schedule.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace dravena {

bool contains_nan(const std::vector<double>& values) noexcept {
    for (const double v : values)
        if (std::isnan(v)) return true;
    return false;
}

AnnealSchedule AnnealSchedule::linear(double beta_start, double beta_end, std::size_t steps) {
    if (steps == 0) throw std::invalid_argument("Schedule steps must be > 0.");
    AnnealSchedule s;
    // A single step would make the divisor below zero, so the one point is beta_end and beta_start
    // goes unused.
    if (steps == 1) {
        s.betas.push_back(beta_end);
        return s;
    }
    // One step size, then i*delta + start: beta_0 is exactly beta_start.
    const double delta = (beta_end - beta_start) / static_cast<double>(steps - 1);
    s.betas.reserve(steps);
    // linear(1.0, 3.0, 5) has delta 0.5 and gives 1.0, 1.5, 2.0, 2.5, 3.0. With other inputs
    // rounding may leave the last point slightly off beta_end.
    for (std::size_t i = 0; i < steps; ++i) s.betas.push_back(static_cast<double>(i) * delta + beta_start);
    return s;
}

AnnealSchedule AnnealSchedule::from_betas(std::vector<double> betas) {
    if (betas.empty()) throw std::invalid_argument("Schedule must contain betas.");
    AnnealSchedule s;
    s.betas = std::move(betas);
    return s;
}

SQASchedule SQASchedule::from_vectors(std::vector<double> betas, std::vector<double> gammas) {
    if (betas.empty()) throw std::invalid_argument("SQA schedule must contain betas.");
    if (betas.size() != gammas.size()) throw std::invalid_argument("SQA schedule betas/gammas length mismatch.");
    SQASchedule s;
    s.betas = std::move(betas);
    s.gammas = std::move(gammas);
    return s;
}

}  // namespace dravena
