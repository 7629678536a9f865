// The built-in relay 2.0 address replaced, for a test build of lorquin:
// LORQUIN_TEST_DEFAULT_RELAY2_URL names a fake service on loopback, so that
// a black-box test sees what a command sends to the default where no state
// names a service (a missing or unusable relay 2.0 record). Never linked
// into a shipped program.
#include <cstdlib>

#include "api/src/relay.hpp"

namespace {

// Set before main, so every use of the default sees it.
[[maybe_unused]] const bool local_default = [] {
  if (const char* url = std::getenv("LORQUIN_TEST_DEFAULT_RELAY2_URL")) lorquin::set_default_relay2_url(url);
  return true;
}();

}  // namespace
