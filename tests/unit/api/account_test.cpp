// What the black-box tests cannot reach: the account service's address when
// nothing names a loopback one (it would send traffic off the machine), and
// the actions the command line never sends in these forms (among them the
// browser sign-in for other callers, with its process-wide state).
#include "api/src/account.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/src/relay.hpp"
#include "api/src/signin.hpp"
#include "relay/src/http.hpp"
#include "tests/unit/relay/fake_relay.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

namespace fs = std::filesystem;
using testing::FakeRelay;
using testing_support::ScopedEnv;
using testing_support::spit;
using testing_support::TempDir;
using testing_support::write_script;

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
    EXPECT_EQ(account_service().value().base, c.expected ? c.expected : default_relay2_url())
        << (c.variable ? c.variable : "");
  }
  // An unusable relay 2.0 identity is no state.
  spit(tmp.path() / "lorquin" / "relay2-identity.json", R"({"url":"https://r.example/"})");
  ScopedEnv unset(kAccountUrlVariable, nullptr);
  EXPECT_EQ(account_service().value().base, default_relay2_url());
  EXPECT_TRUE(default_relay2_url().starts_with("https://"));
  EXPECT_FALSE(default_relay2_url().ends_with("/"));
}

// None of these makes a request: the address is a port nothing listens on.
void wait_until(const std::function<bool()>& done) { testing_support::eventually(done); }

// The ids of this process's threads.
std::set<std::string> threads_now() {
  std::set<std::string> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename().string());
  return ids;
}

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
  const auto before = threads_now();
  const auto started = run_account_action({{"action", "oidc_start"}, {"provider", "google"}});
  // The worker may still be ending after it wrote that state; a process that
  // exited under it would take its last allocations for leaks.
  wait_until([&] { return std::ranges::includes(before, threads_now()); });
  EXPECT_TRUE(std::ranges::includes(before, threads_now()));
  EXPECT_EQ(started.dump(), pending_sign_in().dump());
  EXPECT_EQ(started["provider"], "google");
  EXPECT_EQ(started["state"], "error");
  EXPECT_EQ(started["ok"], false);
  EXPECT_TRUE(started["message"].get<std::string>().starts_with("relay not reachable (")) << started.dump();
  set_pending_sign_in({{"provider", "google"}, {"state", "starting"}});
  EXPECT_EQ(run_account_action({{"action", "pending_clear"}}).dump(), R"({"ok":true,"message":""})");
  EXPECT_TRUE(pending_sign_in().is_null());
}

// The actions of other callers, and the completion of a sign-in, send the
// session only to the service that issued it. From another service, each
// action is refused with the sentence before any request, and the file
// keeps the session; a sign-in that completes there (the file changed while
// it waited) keeps the file as it is, and ends only its own new session,
// which that service issued.
TEST(AccountSession, GoesOnlyToTheServiceThatIssuedIt) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", tmp.path());
  write_script(tmp.path() / "xdg-open", "exit 0");
  ScopedEnv path("PATH", tmp.path().string() + ":/usr/bin:/bin");
  FakeRelay other;
  ScopedEnv url(kAccountUrlVariable, other.url());
  const fs::path file = tmp.path() / "lorquin" / "account.json";
  const std::string held = R"({"first_run":1.5,"session":"tok","url":"http://issuer.example/"})";
  const std::string refused =
      "This machine's session was issued by http://issuer.example/, and this command would send it to " + other.url() +
      ": a session goes only to the service that issued it, so nothing was sent (to end it there: "
      "LORQUIN_ACCOUNT_URL=http://issuer.example/ lorquin logout).";
  fs::create_directories(file.parent_path());
  for (const char* request : {R"({"action":"logout"})", R"({"action":"logout","all":true})", R"({"action":"delete"})",
                              R"({"action":"approve","user_code":"X"})",
                              R"({"action":"email_verify","email":"a@x","code":"1"})",
                              R"({"action":"oidc_start","provider":"google"})"}) {
    spit(file, held);
    set_pending_sign_in(nullptr);
    const auto reply = run_account_action(nlohmann::ordered_json::parse(request));
    EXPECT_EQ(reply.dump(), nlohmann::ordered_json({{"ok", false}, {"message", refused}}).dump()) << request;
    EXPECT_EQ(testing_support::slurp(file), held) << request;
    EXPECT_TRUE(pending_sign_in().is_null()) << request;
  }
  EXPECT_EQ(other.requests(), std::vector<nlohmann::json>{});

  spit(file, held);
  const auto reply = complete_sign_in(AccountService{other.url(), nullptr},
                                      {{"session", "new-tok"}, {"email", "a@x"}, {"verified", true}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with(refused + " The sign-in was not kept."))
      << reply.dump();
  EXPECT_EQ(testing_support::slurp(file), held);
  const auto sent = other.requests();
  ASSERT_EQ(sent.size(), 1u) << nlohmann::json(sent).dump();
  EXPECT_EQ(sent[0]["path"], "/v2/account/logout");
  EXPECT_TRUE(std::ranges::any_of(sent[0]["headers"], [](const nlohmann::json& h) {
    return h[0] == "Authorization" && h[1] == "Bearer new-tok";
  })) << sent[0].dump();
}

// How a browser sign-in waiting behind its authorization address ends.
enum class Ending { cancelled,
                    refused };

// Ends the browser sign-in behind `url` as the provider would: the user
// cancels, or the token request is refused.
void end_sign_in(const std::string& url, Ending ending) {
  const std::string query = url.substr(url.find('?') + 1);
  const auto redirect = query_param(query, "redirect_uri");
  const auto state = query_param(query, "state");
  ASSERT_TRUE(redirect && state) << url;
  const std::string answer = ending == Ending::cancelled ? "?error=access_denied" : "?code=c";
  (void)relay_get(*redirect, answer + "&state=" + percent_encode(*state));
}

std::string ending_message(Ending ending) {
  return ending == Ending::cancelled ? "sign-in cancelled (access_denied)"
                                     : "the provider refused the sign-in (HTTP 400): no such code";
}

// Two browser sign-ins overlap. The state shown stays with the newer one:
// the older one's address arrives after the newer start, and its worker
// ends (cancelled or refused) while the newer one waits, in either order of
// the providers.
TEST(BrowserSignInState, AnOlderStartNeverTakesTheStateOfANewerOne) {
  struct Case {
    const char* first;
    const char* second;
    Ending ending;
  };
  const Case cases[] = {
      {"google", "microsoft", Ending::cancelled},
      {"microsoft", "google", Ending::cancelled},
      {"google", "microsoft", Ending::refused},
      {"microsoft", "google", Ending::refused},
      {"google", "google", Ending::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second << " " << static_cast<int>(c.ending));
    TempDir tmp;
    ScopedEnv config("XDG_CONFIG_HOME", tmp.path());
    write_script(tmp.path() / "xdg-open", "exit 0");
    ScopedEnv path("PATH", tmp.path().string() + ":/usr/bin:/bin");
    FakeRelay service;
    ScopedEnv url(kAccountUrlVariable, service.url());
    nlohmann::json providers = nlohmann::json::array();
    for (const char* name : {"google", "microsoft"})
      providers.push_back(
          {{"name", name}, {"auth_url", "https://idp.example/a"}, {"token_url", service.url() + "/token"}});
    const nlohmann::json begun = {{"nonce", "n"}};
    service.behave({{"rules",
                     {{{"path", "/v2/account/providers"}, {"status", 200}, {"json", {{"providers", providers}}}},
                      // The first start's address comes once the second start has asked for its own.
                      {{"path", "/v2/account/oidc/begin"}, {"times", 1}, {"until_seen", 2}, {"status", 200}, {"json", begun}},
                      {{"path", "/v2/account/oidc/begin"}, {"delay", 4}, {"status", 200}, {"json", begun}},
                      {{"path", "/token"}, {"status", 400}, {"body", "no such code"}}}}});
    set_pending_sign_in(nullptr);

    const auto before = threads_now();
    auto first = std::async(std::launch::async,
                            [&] { return run_account_action({{"action", "oidc_start"}, {"provider", c.first}}); });
    wait_until([&] {
      return std::ranges::count_if(service.requests(), [](const auto& r) {
               return r["path"] == "/v2/account/oidc/begin";
             }) == 1;
    });
    // The first start's caller and worker, before anything of the second.
    std::set<std::string> first_start;
    std::ranges::set_difference(threads_now(), before, std::inserter(first_start, first_start.end()));
    const auto second = run_account_action({{"action", "oidc_start"}, {"provider", c.second}});
    const auto first_reply = first.get();
    ASSERT_EQ(second.value("ok", false), true) << second.dump();
    ASSERT_EQ(first_reply.value("ok", false), true) << first_reply.dump();
    const std::string second_url = second["url"];
    EXPECT_NE(first_reply["url"], second_url);
    const auto second_waiting =
        nlohmann::ordered_json({{"provider", c.second}, {"state", "waiting"}, {"url", second_url}}).dump();
    EXPECT_EQ(pending_sign_in().dump(), second_waiting);

    end_sign_in(first_reply["url"], c.ending);
    wait_until([&] {
      const auto now = threads_now();
      return std::ranges::none_of(first_start, [&](const std::string& id) { return now.contains(id); });
    });
    ASSERT_TRUE(std::ranges::none_of(first_start, [](const std::string& id) { return threads_now().contains(id); }))
        << "the first sign-in's worker still runs";
    EXPECT_EQ(pending_sign_in().dump(), second_waiting);

    end_sign_in(second_url, c.ending);
    const auto second_ended = nlohmann::ordered_json(
        {{"provider", c.second}, {"state", "error"}, {"ok", false}, {"message", ending_message(c.ending)}});
    wait_until([&] { return pending_sign_in().dump() == second_ended.dump(); });
    EXPECT_EQ(pending_sign_in().dump(), second_ended.dump());
  }
}

}  // namespace
}  // namespace lorquin
