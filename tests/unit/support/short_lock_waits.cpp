// Lock waits of seconds rather than minutes, for a test build of lorquin: a
// black-box test sees a wait given up, and counts the waits of a command,
// without holding the run for minutes. Never linked into a shipped program.
#include <chrono>

#include "probes/src/files.hpp"

namespace {

using std::chrono::milliseconds;

// Set before main, so every wait of the program has these bounds.
[[maybe_unused]] const bool short_waits = [] {
  lorquin::set_lock_wait_bounds(lorquin::LockWait{milliseconds(1000), milliseconds(4000)});
  return true;
}();

}  // namespace
