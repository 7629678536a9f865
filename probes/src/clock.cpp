/*
 * Reads CLOCK_REALTIME as fractional Unix seconds, giving 0 on failure or a pre-1970 reading.
 */
#include "probes/src/clock.hpp"

#include <ctime>

namespace lorquin {

double unix_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace lorquin
