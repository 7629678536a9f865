// What the black-box tests cannot reach without sending traffic off the
// machine: the account service's address when nothing names a loopback one.
#include "api/src/account.hpp"

#include <gtest/gtest.h>

#include "api/src/relay.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using testing_support::ScopedEnv;
using testing_support::spit;
using testing_support::TempDir;

TEST(AccountBaseUrl, FallsBackToTheRelayStateThenTheDefault) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", tmp.path());
  struct Case {
    const char* variable;  // nullptr: unset
    const char* expected;  // nullptr: the default address
  };
  const Case cases[] = {
      {nullptr, nullptr},
      // Not UTF-8: as if unset.
      {"https://a\xff/", nullptr},
      {"", ""},
      {"https://acct.example//", "https://acct.example"},
  };
  for (const auto& c : cases) {
    ScopedEnv variable(kAccountUrlVariable, c.variable);
    EXPECT_EQ(account_base_url(), c.expected ? c.expected : default_relay2_url()) << (c.variable ? c.variable : "");
  }
  // An unusable relay 2.0 identity is no state.
  spit(tmp.path() / "lorquin" / "relay2-identity.json", R"({"url":"https://r.example/"})");
  ScopedEnv unset(kAccountUrlVariable, nullptr);
  EXPECT_EQ(account_base_url(), default_relay2_url());
  EXPECT_TRUE(default_relay2_url().starts_with("https://"));
  EXPECT_FALSE(default_relay2_url().ends_with("/"));
}

}  // namespace
}  // namespace lorquin
