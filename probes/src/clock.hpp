#pragma once
// The one wall clock of both programs: Unix seconds as a double.

namespace lorquin {

// CLOCK_REALTIME as seconds + nanoseconds / 1e9; 0 when it reads before 1970.
double unix_now();

}  // namespace lorquin
