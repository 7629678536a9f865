// What the black-box tests cannot reach: the account service's address when
// nothing names a loopback one (it would send traffic off the machine), and
// the actions the command line never sends in these forms.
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

// None of these makes a request: the address is a port nothing listens on.
TEST(AccountAction, AnsweredWithoutTheService) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", tmp.path());
  ScopedEnv url(kAccountUrlVariable, "http://127.0.0.1:9");
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"action":5})", R"({"ok":false,"message":"Unknown action."})"},
      {R"({"action":"Logout"})", R"({"ok":false,"message":"Unknown action."})"},
      {R"(["logout"])", R"({"ok":false,"message":"Unknown action."})"},
      {R"({"action":"pending_clear"})", R"({"ok":true,"message":""})"},
      {R"({"action":"delete"})", R"({"ok":false,"message":"Not signed in."})"},
      {R"({"action":"approve","user_code":"X"})", R"({"ok":false,"message":"Sign in on this machine first."})"},
      // Only the boolean true signs out everywhere.
      {R"({"action":"logout","all":"yes"})", R"({"ok":true,"message":"Signed out on this machine."})"},
      {R"({"action":"logout","all":true})", R"({"ok":true,"message":"Signed out everywhere."})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_account_action(nlohmann::ordered_json::parse(c.request)).dump(), c.reply) << c.request;
  // The worker fails at once without a service: the reply is its final state.
  const auto started = run_account_action({{"action", "oidc_start"}, {"provider", "google"}});
  EXPECT_EQ(started.dump(), pending_sign_in().dump());
  EXPECT_EQ(started["provider"], "google");
  EXPECT_EQ(started["state"], "error");
  EXPECT_EQ(started["ok"], false);
  EXPECT_TRUE(started["message"].get<std::string>().starts_with("relay not reachable (")) << started.dump();
  set_pending_sign_in({{"provider", "google"}, {"state", "starting"}});
  EXPECT_EQ(run_account_action({{"action", "pending_clear"}}).dump(), R"({"ok":true,"message":""})");
  EXPECT_TRUE(pending_sign_in().is_null());
}

}  // namespace
}  // namespace lorquin
