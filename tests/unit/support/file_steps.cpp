// lorquin that stops, or is killed, at one moment of its file module that a
// black-box test names (FileStep), so that what would be a race between two
// commands, or an end at the worst moment, happens in a fixed order. Read
// from the environment before main; a test build only, never installed:
//   LORQUIN_TEST_STEP         "fresh_lock_made", "lock_claimed", "read_done" or "temp_cleared"
//   LORQUIN_TEST_STEP_PATH    acts only where the step's path ends with this
//   LORQUIN_TEST_STEP_NTH     acts at the nth such moment (1 when not set)
//   LORQUIN_TEST_STEP_ACTION  "kill": SIGKILL there; "pause": writes
//                             <LORQUIN_TEST_STEP_DIR>/<LORQUIN_TEST_STEP_NAME>.at
//                             and waits (at most kPauseLimit) until
//                             <LORQUIN_TEST_STEP_DIR>/<LORQUIN_TEST_STEP_NAME>.go exists
//   LORQUIN_TEST_LOCK_GIVE_UP_MS  lock waits given up after this long
// Only one moment acts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "probes/src/files.hpp"

namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds kPauseLimit{300};

struct Plan {
  lorquin::FileStep step{};
  std::string path_end;
  int nth = 1;
  bool kill = false;
  std::string at, go;
};
Plan plan;
std::atomic<int> seen{0};

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void act(lorquin::FileStep step, const std::string& path) {
  if (step != plan.step || !path.ends_with(plan.path_end) || ++seen != plan.nth) return;
  if (plan.kill) ::raise(SIGKILL);
  std::ofstream(plan.at) << ::getpid() << "\n";
  const auto until = std::chrono::steady_clock::now() + kPauseLimit;
  struct stat st {};
  while (::stat(plan.go.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
}

[[maybe_unused]] const bool planned = [] {
  if (const long give_up = std::atol(env("LORQUIN_TEST_LOCK_GIVE_UP_MS")); give_up > 0)
    lorquin::set_lock_wait_bounds(lorquin::LockWait{milliseconds(1000), milliseconds(give_up)});
  const std::string_view step = env("LORQUIN_TEST_STEP");
  using lorquin::FileStep;
  if (step == "fresh_lock_made") plan.step = FileStep::fresh_lock_made;
  else if (step == "lock_claimed") plan.step = FileStep::lock_claimed;
  else if (step == "read_done") plan.step = FileStep::read_done;
  else if (step == "temp_cleared") plan.step = FileStep::temp_cleared;
  else return false;
  plan.path_end = env("LORQUIN_TEST_STEP_PATH");
  if (const int nth = std::atoi(env("LORQUIN_TEST_STEP_NTH")); nth > 0) plan.nth = nth;
  plan.kill = std::string_view(env("LORQUIN_TEST_STEP_ACTION")) == "kill";
  const std::string dir = env("LORQUIN_TEST_STEP_DIR");
  const std::string name = *env("LORQUIN_TEST_STEP_NAME") ? env("LORQUIN_TEST_STEP_NAME") : "run";
  plan.at = dir + "/" + name + ".at";
  plan.go = dir + "/" + name + ".go";
  lorquin::set_file_step_hook(act);
  return true;
}();

}  // namespace
