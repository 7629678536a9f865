/*
 * Reads wall-clock time as fractional Unix seconds and converts seconds to JSON, giving null for
 * NaN or infinity.
 */
#include "helper/src/clock.hpp"

#include <cmath>
#include <ctime>

namespace lorquin {

double unix_now() {
  timespec ts{};
  // A failed clock read also yields 0.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // For example, 5 s plus 250000000 ns gives 5.25.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

nlohmann::ordered_json secs_json(double secs) {
  return std::isfinite(secs) ? nlohmann::ordered_json(secs) : nlohmann::ordered_json(nullptr);
}

}  // namespace lorquin
