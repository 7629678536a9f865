// A pause inside the save of what the relay did, for a test build of
// lorquin: a black-box test sends a signal while the save is under way,
// without a race. The step to pause in is named by LORQUIN_TEST_PAUSE_STEP
// ("join", "create", "append", "new epoch", "offer", "leave"), the folder
// of the handshake by LORQUIN_TEST_PAUSE_DIR: at the step the build writes
// "paused" there (the step's name), then waits while "hold" stands there.
// Never linked into a shipped program.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "probes/src/ending.hpp"

namespace {

// Far longer than any test waits, so that only the test lets a step go; a
// bound all the same, so that a build left paused ends by itself.
constexpr std::chrono::minutes kLongestPause{10};

void pause_at(std::string_view what) {
  const char* step = std::getenv("LORQUIN_TEST_PAUSE_STEP");
  const char* dir = std::getenv("LORQUIN_TEST_PAUSE_DIR");
  if (step == nullptr || dir == nullptr || what != step) return;
  const std::filesystem::path folder(dir);
  {
    std::ofstream paused(folder / "paused.part");
    paused << what;
  }
  std::error_code ignored;
  std::filesystem::rename(folder / "paused.part", folder / "paused", ignored);
  const auto until = std::chrono::steady_clock::now() + kLongestPause;
  while (std::filesystem::exists(folder / "hold", ignored) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Set before main, so every step of the program meets it.
[[maybe_unused]] const bool pauses = [] {
  lorquin::set_unbroken_step_hook(pause_at);
  return true;
}();

}  // namespace
