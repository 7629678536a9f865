#pragma once
// The link's time limits in tests: every test of a program that includes
// this header starts from limits far beyond anything it waits for, and
// shortens only the limit that is its subject, so that no other limit races
// a loaded machine.
#include <chrono>

#include <gtest/gtest.h>

#include "relay/src/conn.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin::testing {

// Link time limits for one scope; the ones before come back after it.
class ScopedLinkLimits {
 public:
  explicit ScopedLinkLimits(const LinkLimits& limits) : before_(link_limits()) { set_link_limits(limits); }
  ~ScopedLinkLimits() { set_link_limits(before_); }
  ScopedLinkLimits(const ScopedLinkLimits&) = delete;
  ScopedLinkLimits& operator=(const ScopedLinkLimits&) = delete;

 private:
  LinkLimits before_;
};

// Every link limit far beyond what a test waits for (no keep-alive ping
// either): a test starts from these and shortens only the limit that is its
// subject, so that no other limit races a loaded machine.
inline LinkLimits patient_limits() {
  LinkLimits limits;
  for (auto* limit : {&limits.connect, &limits.login_frame, &limits.idle, &limits.keep_alive, &limits.write,
                      &limits.request, &limits.epoch_request, &limits.epoch_put, &limits.log_append,
                      &limits.ticket_put, &limits.own_epoch_put, &limits.name, &limits.pair_create, &limits.revoke,
                      &limits.viewer_fresh, &limits.viewer_ping, &limits.viewer_ping_bridge,
                      &limits.viewer_connect_bridge})
    *limit = testing_support::kUnhurried;
  return limits;
}
static_assert(sizeof(LinkLimits) == 18 * sizeof(std::chrono::milliseconds), "a new link limit: make it patient above");

// patient_limits with one limit set: `patient_with(&LinkLimits::idle, 2s)`.
inline LinkLimits patient_with(std::chrono::milliseconds LinkLimits::*limit, std::chrono::milliseconds value) {
  LinkLimits limits = patient_limits();
  limits.*limit = value;
  return limits;
}

// Set before the first test of the program (a test of the protocol's own
// limits sets LinkLimits{}).
class PatientLinks final : public ::testing::Environment {
 public:
  void SetUp() override { set_link_limits(patient_limits()); }
};
inline ::testing::Environment* const patient_links = ::testing::AddGlobalTestEnvironment(new PatientLinks);

}  // namespace lorquin::testing
