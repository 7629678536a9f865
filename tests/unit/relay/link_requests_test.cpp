// Requests over the link against the fake relay: replies matched by "rid",
// their errors and time-outs, the device list, the refresh of the log and
// keys, and the answers to peer requests.
#include "relay/src/link_requests.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "relay/src/async.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/link_core.hpp"
#include "tests/unit/relay/link_support.hpp"

namespace lorquin {
namespace {

using namespace std::chrono_literals;
using lorquin::testing::connect;
using lorquin::testing::error_of;
using lorquin::testing::eventually;
using lorquin::testing::FakeRelay;
using lorquin::testing::received;
using lorquin::testing::request;
using lorquin::testing::ScopedLinkLimits;
using lorquin::testing::sent_of_type;
using lorquin::testing::session_for;
using lorquin::testing::TestSession;
using nlohmann::json;

// ---- Requests -------------------------------------------------------------------------------

TEST(LinkRequests, RidIsFreshHexPutLastOrReplacedInPlace) {
  FakeRelay relay;
  auto session = session_for(relay);
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  auto reply = request(*link, {{"type", "ping"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["type"], "pong");
  Json own = Json::object();
  own["type"] = "ping";
  own["rid"] = "mine";
  own["extra"] = 1;
  ASSERT_TRUE(request(*link, own));
  auto pings = sent_of_type(relay, "ping");
  ASSERT_EQ(pings.size(), 2u);
  for (const auto& p : pings) {
    const std::string rid = p["rid"];
    EXPECT_EQ(rid.size(), 12u);
    EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos) << rid;
  }
  EXPECT_NE(pings[0]["rid"], pings[1]["rid"]);
  auto raw = received(relay);
  EXPECT_EQ(raw[raw.size() - 2]["raw"], R"({"type":"ping","rid":)" + pings[0]["rid"].dump() + "}");
  EXPECT_EQ(raw.back()["raw"], R"({"type":"ping","rid":)" + pings[1]["rid"].dump() + R"(,"extra":1})");
  EXPECT_TRUE((*link)->pending_replies.empty());
}

TEST(LinkRequests, RepliesErrorsAndTimeOuts) {
  FakeRelay relay;
  auto session = session_for(relay);
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  // Answers are waited for as long as a loaded machine needs; only the
  // request that gets none has a short limit.
  struct Case {
    json on;  // the fake's answer to a "q" request
    std::chrono::milliseconds limit;
    std::string want;
  };
  const Case cases[] = {
      {{{{"send", {{"type", "error"}, {"rid", "$rid"}, {"error", "no such thing"}}}}}, testing_support::kPatience, "no such thing"},
      {{{{"send", {{"type", "error"}, {"rid", "$rid"}}}}}, testing_support::kPatience, "error"},
      {{{{"send", {{"type", "error"}, {"rid", "$rid"}, {"error", 3}}}}}, testing_support::kPatience, "error"},
      {{{{"send", {{"type", "answer"}, {"rid", "$rid"}, {"x", 1}}}}}, testing_support::kPatience, "<ok {\"rid\":\"$rid\",\"type\":\"answer\",\"x\":1}>"},
      // Not replies: a numeric rid, a stream frame with the rid, then nothing.
      {{{{"send", {{"type", "answer"}, {"rid", 1}}}}, {{"send", {{"type", "stream_x"}, {"rid", "$rid"}}}}}, 1000ms, "timed out"},
  };
  for (const auto& c : cases) {
    relay.ws({{"on", {{"q", c.on}}}});
    auto reply = request(*link, {{"type", "q"}}, c.limit);
    std::string want = c.want;
    if (auto at = want.find("$rid"); at != std::string::npos) want.replace(at, 4, sent_of_type(relay, "q").back()["rid"]);
    EXPECT_EQ(error_of(reply), want) << c.on.dump();
  }
  EXPECT_FALSE((*link)->closed());
  EXPECT_TRUE((*link)->pending_replies.empty());
}

TEST(LinkRequests, LateReplyBecomesAPush) {
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"on", {{"devices", {{{"later", 1.0}, {"actions", {{{"send", {{"type", "devices"}, {"rid", "$rid"}}}}}}}}}}}});
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  // The reply comes a second after the relay got the request: after the
  // request's 0.3 s, however loaded the machine.
  auto reply = request(*link, {{"type", "devices"}}, 300ms);
  EXPECT_EQ(error_of(reply), "timed out");
  ASSERT_TRUE(eventually([&] { return !session->events().empty(); }));
  EXPECT_EQ(session->events()[0]["type"], "devices");
}

TEST(LinkRequests, DeviceListOpensNames) {
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"devices",
             {{{"id", "aaaa"}, {"name", session->seal_name("laptop", "aaaa")}, {"online", true}},
              {{"id", "bbbb"}, {"name", ""}},
              {{"id", "cccc"}, {"kind", "linux"}},
              {{"id", "dddd"}, {"name", session->seal_name("sealed for another", "eeee")}},
              {{"id", 5}, {"name", 7}},
              "not an object"}}});
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  auto devices = run_on_relay_runtime<Json>(relay_list_devices(*link), testing_support::kPatience);
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(dump_json(*devices),
            R"([{"id":"aaaa","name":"laptop","online":true},{"id":"bbbb","name":null},)"
            R"({"id":"cccc","kind":"linux","name":null},{"id":"dddd","name":null},{"id":5,"name":null},"not an object"])");
  EXPECT_EQ(sent_of_type(relay, "devices").back().size(), 2u);

  // No "devices" in the reply: an empty list, not an error.
  relay.ws({{"on", {{"devices", {{{"send", {{"type", "devices"}, {"rid", "$rid"}}}}}}}}});
  devices = run_on_relay_runtime<Json>(relay_list_devices(*link), testing_support::kPatience);
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, Json::array());
}

TEST(LinkRequests, TenantStateRefresh) {
  // An epoch the relay does not answer is given up after its limit; the
  // relay answers each other one within a fraction of it.
  ScopedLinkLimits limits(lorquin::testing::patient_with(&LinkLimits::epoch_request, 5s));
  constexpr auto kWait = testing_support::kPatience;
  FakeRelay relay;
  auto v1 = session_for(relay);
  auto link = connect(v1);
  ASSERT_TRUE(link);
  ASSERT_TRUE(run_on_relay_runtime<void>(refresh_tenant_state(*link), kWait));
  EXPECT_TRUE(sent_of_type(relay, "log_get").empty());

  // Three missing epochs, the second unanswered: the other two are stored.
  auto v2 = std::make_shared<TestSession>(relay.url(), true);
  v2->missing = {3, 2, 1};
  v2->register_with(relay);
  relay.ws({{"log", {{"len", 4}, {"head", "h"}}}, {"epochs", {{"3", "k3"}, {"2", "silent"}, {"1", "k1"}}}});
  link = connect(v2);
  ASSERT_TRUE(link);
  ASSERT_TRUE(run_on_relay_runtime<void>(refresh_tenant_state(*link), kWait));
  ASSERT_EQ(v2->pages().size(), 1u);
  EXPECT_EQ(v2->pages()[0]["len"], 4);
  EXPECT_EQ(sent_of_type(relay, "log_get").back()["since"], 0);
  using Stored = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(v2->stored(), (Stored{{3, "k3"}, {1, "k1"}}));

  // A key that does not store ends the refresh with its error.
  relay.ws({{"epochs", {{"3", "bad"}, {"2", "k2"}}}});
  auto failed = run_on_relay_runtime<void>(refresh_tenant_state(*link), kWait);
  EXPECT_EQ(failed ? "<ok>" : failed.error(), "could not open the tenant key");
  EXPECT_EQ(v2->stored().back(), (std::pair<std::uint64_t, std::string>{3, "bad"}));

  // A failed log page fails the refresh.
  relay.ws({{"on", {{"log_get", {{{"send", {{"type", "error"}, {"rid", "$rid"}, {"error", "log gone"}}}}}}}}});
  failed = run_on_relay_runtime<void>(refresh_tenant_state(*link), kWait);
  EXPECT_EQ(failed ? "<ok>" : failed.error(), "log gone");
}

// ---- Peer requests ----------------------------------------------------------------------------------

TEST(LinkPeerRequests, AnsweredSealedForTheSender) {
  FakeRelay relay;
  auto session = session_for(relay);
  session->strangers = {"outsider"};
  auto seen = std::make_shared<std::vector<Json>>();
  auto seen_mutex = std::make_shared<std::mutex>();
  auto handler = std::make_shared<const PeerHandler>([seen, seen_mutex](const Json& request) {
    {
      std::lock_guard lock(*seen_mutex);
      seen->push_back(request);
    }
    if (request.value("boom", false)) throw std::runtime_error("boom");
    EXPECT_TRUE(on_relay_thread());
    return PeerReply{201, "text/plain", Bytes{'o', 'k', '?'}};
  });
  auto link = connect(session, "viewer", handler);
  ASSERT_TRUE(link);
  const std::string account = session->account_id();
  const std::string me = session->device_id();
  auto sealed_req = [&](const std::string& from, const std::string& id, const Json& body) {
    return *session->seal(fmt::format("req|{}|{}|{}|{}", account, from, me, id), body);
  };
  json reqs = json::array({
      {{"type", "req"}, {"from", "peer1"}, {"id", "1"}, {"conn", {{"c", 1}}}, {"blob", sealed_req("peer1", "1", {{"from", "spoof"}, {"x", nullptr}})}},
      {{"type", "req"}, {"from", "peer1"}, {"id", "2"}},
      {{"type", "req"}, {"from", "outsider"}, {"id", "3"}, {"blob", sealed_req("outsider", "3", Json::object())}},
      {{"type", "req"}, {"from", "peer1"}, {"id", "4"}, {"blob", sealed_req("peer1", "4", {{"x", {{"h", "forked"}}}})}},
      {{"type", "req"}, {"from", "peer1"}, {"id", "5"}, {"blob", sealed_req("peer1", "5", {{"boom", true}})}},
      // Sealed for another request id: does not open.
      {{"type", "req"}, {"from", "peer1"}, {"id", "6"}, {"blob", sealed_req("peer1", "1", Json::object())}},
  });
  json actions = json::array();
  for (auto& r : reqs) actions.push_back({{"send", r}});
  relay.ws({{"after_login", actions}});
  // A second link of the same session logs in and gets the requests.
  link = connect(session, "viewer", handler);
  ASSERT_TRUE(link);
  ASSERT_TRUE(eventually([&] { return sent_of_type(relay, "res").size() == 6; }));
  std::map<std::string, Json> answers;
  for (auto& res : sent_of_type(relay, "res")) {
    std::string id = res["id"];
    auto payload = session->open(fmt::format("res|{}|{}|{}|{}", account, me, id == "3" ? "outsider" : "peer1", id),
                                 res["blob"].get<std::string>());
    ASSERT_TRUE(payload) << id;
    Json a = *payload;
    a["conn"] = Json::parse(res["conn"].dump());
    answers[id] = a;
  }
  auto body = [](const Json& a) {
    auto bytes = base64url_decode(a["b"].get<std::string>());
    return std::string(bytes->begin(), bytes->end());
  };
  EXPECT_EQ(answers["1"]["s"], 201);
  EXPECT_EQ(answers["1"]["t"], "text/plain");
  EXPECT_EQ(answers["1"]["b"], "b2s_");
  EXPECT_EQ(body(answers["1"]), "ok?");
  EXPECT_EQ(answers["1"]["conn"].dump(), R"({"c":1})");
  EXPECT_EQ(answers["2"]["s"], 400);
  EXPECT_EQ(answers["2"]["conn"], nullptr);
  EXPECT_EQ(body(answers["2"]), R"x({"error":"could not decrypt (wrong key or tampered data)"})x");
  EXPECT_EQ(answers["3"]["s"], 403);
  EXPECT_EQ(body(answers["3"]), R"({"error":"not a member"})");
  EXPECT_EQ(answers["4"]["s"], 403);
  EXPECT_EQ(body(answers["4"]), R"({"error":"membership logs differ"})");
  EXPECT_EQ(answers["5"]["s"], 500);
  EXPECT_EQ(body(answers["5"]), R"({"error":"internal error"})");
  EXPECT_EQ(answers["6"]["s"], 400);
  EXPECT_EQ(body(answers["6"]), R"x({"error":"could not decrypt (wrong key or tampered data)"})x");
  // Each request has a task of its own and they finish in any order, so the
  // handler's calls are compared as a set. The non-member and the forked log
  // never reach it; the sender's "from" replaces the one sealed inside, in
  // place, or comes last.
  std::multiset<std::string> calls;
  {
    std::lock_guard lock(*seen_mutex);
    for (const auto& call : *seen) calls.insert(dump_json(call));
  }
  EXPECT_EQ(calls, (std::multiset<std::string>{R"({"from":"peer1","x":null})", R"({"boom":true,"from":"peer1"})"}));
}

TEST(LinkPeerRequests, IgnoredWithoutHandlerAndUnsentWhenSealingFails) {
  FakeRelay relay;
  auto session = session_for(relay);
  session->seal_fails = true;
  auto handler = std::make_shared<const PeerHandler>([](const Json&) { return PeerReply{200, "x", {}}; });
  relay.ws({{"after_login", {{{"send", {{"type", "req"}, {"from", "p"}, {"id", "1"}}}}}}});
  auto with = connect(session, "viewer", handler);
  auto without = connect(session);
  ASSERT_TRUE(with && without);
  // Each link has read the request before the reply to its ping. The one
  // with a handler serves it in a task of its own: once that task has let go
  // of what it held, whatever it sent went before a second ping.
  ASSERT_TRUE(request(*with, {{"type", "ping"}}));
  ASSERT_TRUE(request(*without, {{"type", "ping"}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock((*with)->core->outgoing_mutex);
    return (*with)->core->serving_bytes == 0;
  }));
  ASSERT_TRUE(request(*with, {{"type", "ping"}}));
  EXPECT_TRUE(sent_of_type(relay, "res").empty());
  EXPECT_TRUE(session->events().empty());  // "req" is never a push
}

}  // namespace
}  // namespace lorquin
