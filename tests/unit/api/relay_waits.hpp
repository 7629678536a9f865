#pragma once
// The relay actions' time limits in tests: every test of a program that
// includes this header starts from waits, and link limits, far beyond
// anything it waits for (a pairing code alone is two PBKDF2 derivations,
// which the sanitizers and a loaded machine stretch to many seconds), and
// shortens only the wait that is its subject.
#include <chrono>

#include <gtest/gtest.h>

#include "api/src/relay.hpp"
#include "tests/unit/relay/link_limits.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin::testing {

// Relay action waits for one scope; the ones before come back after it.
class ScopedRelayWaits {
 public:
  explicit ScopedRelayWaits(const RelayWaits& waits) : before_(relay_waits()) { set_relay_waits(waits); }
  ~ScopedRelayWaits() { set_relay_waits(before_); }
  ScopedRelayWaits(const ScopedRelayWaits&) = delete;
  ScopedRelayWaits& operator=(const ScopedRelayWaits&) = delete;

 private:
  RelayWaits before_;
};

inline RelayWaits patient_relay_waits() {
  const std::chrono::milliseconds never = testing_support::kUnhurried;
  RelayWaits waits;
  for (auto* wait : {&waits.create, &waits.upgrade, &waits.join, &waits.recover, &waits.upgrade_devices, &waits.pair,
                     &waits.grant, &waits.rename, &waits.remove, &waits.revoke_v1, &waits.rotate, &waits.health,
                     &waits.status_list})
    *wait = never;
  return waits;
}
static_assert(sizeof(RelayWaits) == 13 * sizeof(std::chrono::milliseconds), "a new wait: make it patient above");

// Set before the first test of the program.
class PatientRelayWaits final : public ::testing::Environment {
 public:
  void SetUp() override { set_relay_waits(patient_relay_waits()); }
};
inline ::testing::Environment* const patient_relay_waits_env =
    ::testing::AddGlobalTestEnvironment(new PatientRelayWaits);

}  // namespace lorquin::testing
