#pragma once
// The helper's one notion of time: wall-clock Unix seconds as a double.
#include <nlohmann/json.hpp>

namespace lorquin {

// CLOCK_REALTIME as seconds + nanoseconds / 1e9; 0 when it reads before 1970.
double unix_now();

// A time for a run-directory file: the number, or null when it is not finite.
nlohmann::ordered_json secs_json(double secs);

}  // namespace lorquin
