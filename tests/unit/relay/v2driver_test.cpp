// A driver of the relay 2.0 state files for the black-box test of commands
// at once (tests/e2e/test_relay_tamper.py), which runs several of these
// processes beside real `lorquin` runs on one configuration directory. Told
// by LORQUIN_STATE_DRIVER:
//   "save <identity path> <rounds> <first epoch>": each round loads the
//   record, gives it a key under the next epoch number and saves it;
//   "load <identity path> <rounds>": each round loads the record.
// Prints one JSON object: the rounds, the saves that failed, the loads that
// found no state, those that found a record without a log or stopped, and
// the epochs whose save succeeded.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "relay/src/v2client.hpp"
#include "relay/src/v2client_access.hpp"

namespace lorquin {
namespace {

TEST(V2StateDriver, SavesOrLoadsAsToldForAnotherProcess) {
  const char* told = std::getenv("LORQUIN_STATE_DRIVER");
  if (told == nullptr) GTEST_SKIP() << "set LORQUIN_STATE_DRIVER to drive the state files from another process";
  std::istringstream words(told);
  std::string what, path;
  int rounds = 0;
  std::uint64_t first = 0;
  words >> what >> path >> rounds >> first;
  int failed_saves = 0, missing = 0, half = 0;
  Json stored = Json::array();
  for (int i = 0; i < rounds; ++i) {
    auto loaded = load_v2_state(path);
    const SharedTenantClient record = loaded ? *loaded : nullptr;
    if (!record) {
      ++missing;
      continue;
    }
    if (record->log_len() == 0 || fork_reason(*record)) ++half;
    if (what != "save") continue;
    const std::uint64_t epoch = first + static_cast<std::uint64_t>(i);
    TenantKey key;
    fill_random(key.mut());
    TenantClientAccess::put_epoch_key(*record, epoch, key);
    if (save_v2_state(*record)) {
      stored.push_back(epoch);
    } else {
      ++failed_saves;
    }
  }
  std::cout << Json{{"rounds", rounds}, {"failed_saves", failed_saves}, {"missing", missing}, {"half", half}, {"stored", stored}}
                   .dump()
            << std::endl;
}

}  // namespace
}  // namespace lorquin
