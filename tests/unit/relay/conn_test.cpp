// The relay link against the fake relay (tests/fakes/relay_v1.py): opening
// and login, requests matched by "rid", incoming frames, streams, peer
// requests, keep-alive and the time limits.
#include "relay/src/conn.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/src/async.hpp"
#include "relay/src/tls.hpp"
#include "tests/unit/relay/link_support.hpp"

namespace lorquin {
namespace {

using namespace std::chrono_literals;
using lorquin::testing::connect;
using lorquin::testing::error_of;
using lorquin::testing::eventually;
using lorquin::testing::FakeRelay;
using lorquin::testing::quick_limits;
using lorquin::testing::received;
using lorquin::testing::request;
using lorquin::testing::ScopedLinkLimits;
using lorquin::testing::TestSession;
using lorquin::testing::unused_port;
using nlohmann::json;

std::shared_ptr<TestSession> session_for(const FakeRelay& relay, bool v2 = false) {
  auto session = std::make_shared<TestSession>(relay.url(), v2);
  session->register_with(relay);
  return session;
}

// The frames of type `type` that the fake relay received after the login.
std::vector<json> sent_of_type(const FakeRelay& relay, std::string_view type) {
  std::vector<json> out;
  for (auto& entry : received(relay))
    if (entry["frame"].is_object() && entry["frame"].value("type", "") == type) out.push_back(entry["frame"]);
  return out;
}

// The same, as the texts received.
std::vector<std::string> raw_of_type(const FakeRelay& relay, std::string_view type) {
  std::vector<std::string> out;
  for (auto& entry : received(relay))
    if (entry["frame"].is_object() && entry["frame"].value("type", "") == type) out.push_back(entry["raw"]);
  return out;
}

// ---- URLs and TLS configuration ---------------------------------------------------------

TEST(LinkUrl, SchemeTrailingSlashesAndPath) {
  struct Case {
    std::string relay;
    std::string label;
    std::string want;
  };
  const Case cases[] = {
      {"https://relay.example///", "dunor-stream/v2", "wss://relay.example/v2/ws"},
      {"https://relay.example///", "dunor-stream/v1", "wss://relay.example/v1/ws"},
      {"http://127.0.0.1:8080/", "dunor-stream/v1", "ws://127.0.0.1:8080/v1/ws"},
      {"HTTPS://relay.example", "dunor-stream/v1", "HTTPS://relay.example/v1/ws"},
      {"relay.example", "dunor-stream/v2", "relay.example/v2/ws"},
      {"https://relay.example/v1/ws/x", "dunor-stream/v2", "wss://relay.example/v2/ws/x/v2/ws"},
      {"https://relay.example", "2", "wss://relay.example/v1/ws"},
      {"https://relay.example", "dunor-stream/V2", "wss://relay.example/v1/ws"},
      {"https://relay.example", "v2", "wss://relay.example/v2/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_url(c.relay, c.label), c.want) << c.relay << " " << c.label;
  EXPECT_EQ(websocket_url("https://relay.example//"), "wss://relay.example/v1/ws");
}

TEST(LinkTls, BundleFilesOrElseTheBuiltInRoots) {
  auto dir = lorquin::testing::make_temp_dir("bundles-");
  ASSERT_EQ(std::system(("cd " + dir.string() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -keyout k.pem -out one.pem -days 2 -subj /CN=one >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string cert = lorquin::testing::read_file(dir / "one.pem");
  lorquin::testing::write_file(dir / "mixed.pem",
                               "junk\n-----BEGIN CERTIFICATE-----\nnot base64!\n"
                               "-----END CERTIFICATE-----\n" +
                                   lorquin::testing::read_file(dir / "k.pem") + cert);
  lorquin::testing::write_file(dir / "empty.pem", "no certificates here\n");
  const std::string missing = (dir / "missing.pem").string();
  const std::size_t builtin = builtin_roots().size();
  ASSERT_GT(builtin, 100u);
  struct Case {
    std::vector<std::string> files;
    std::size_t want;
  };
  const Case cases[] = {
      {{missing, missing}, builtin},
      {{(dir / "empty.pem").string(), missing}, builtin},
      {{missing, (dir / "one.pem").string()}, 1},
      {{(dir / "mixed.pem").string()}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_trust_anchor_count(*build_tls_client_config(c.files)), c.want);
  std::filesystem::remove_all(dir);
}

// ---- Opening and login -----------------------------------------------------------------------

TEST(LinkLogin, LogsInOnThePathOfTheSessionsGeneration) {
  FakeRelay relay;
  for (bool v2 : {false, true}) {
    auto session = session_for(relay, v2);
    relay.ws({{"welcome", {{"verified", true}, {"len", 3}}}});
    const auto before = unix_time_ms();
    auto link = connect(session);
    ASSERT_TRUE(link) << link.error();
    EXPECT_FALSE((*link)->closed());
    EXPECT_TRUE((*link)->pending_replies.empty());
    EXPECT_TRUE((*link)->streams.empty());
    EXPECT_GE((*link)->last_seen_ms.load() + 1000, before);
    EXPECT_LE((*link)->last_seen_ms.load(), unix_time_ms());
    EXPECT_EQ((*link)->link_kind, "viewer");
    ASSERT_EQ(session->welcomes().size(), 1u);
    EXPECT_EQ(session->welcomes()[0]["verified"], true);
    EXPECT_EQ(session->welcomes()[0]["len"], 3);
    // The welcome may write a file: it is handled off the two worker threads
    // (on the blocking pool, also a relay thread).
    EXPECT_TRUE(session->welcome_on_relay_thread());
    auto log = received(relay);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["path"], v2 ? "/v2/ws" : "/v1/ws");
    EXPECT_EQ(log.back()["frame"][v2 ? "kind" : "role"], "viewer");
  }
  // The upgrade request carries no extra headers of ours.
  for (const auto& r : relay.requests()) EXPECT_EQ(FakeRelay::header(r, "User-Agent"), "");
}

TEST(LinkLogin, FailuresGiveTheirTexts) {
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  auto session = session_for(relay);
  struct Case {
    json behaviour;
    std::string want;
  };
  const Case cases[] = {
      {{{"handshake", "silent"}}, "relay not reachable (timed out)"},
      {{{"greeting", "silent"}}, "relay not reachable (timed out)"},
      {{{"before_greeting", {{{"half", true}}}}}, "relay not reachable (timed out)"},
      {{{"answer", "silent"}}, "relay not reachable (timed out)"},
      {{{"before_greeting", {{{"close", true}}}}}, "login refused"},
      {{{"before_greeting", {{{"drop", true}}}}}, "login refused"},
      {{{"greeting", {{"type", "hello"}, {"nonce", "n"}}}, {"answer", {{"type", "error"}, {"error", "go away"}}}},
       "go away"},
      {{{"answer", {{"type", "nope"}}}}, "login refused"},
      {{{"answer", {{"type", "error"}, {"error", 5}}}}, "login refused"},
      {{{"answer", json::array({"welcome"})}}, "login refused"},
      {{{"answer", "welcome"}}, "login refused"},
      {{{"before_greeting", {{{"text", "not json"}}}}}, "bad answer from the relay"},
      // RFC 6455 section 8.1: text that is not UTF-8 fails the connection.
      {{{"before_greeting", {{{"hex", "22fffe22"}}}}}, "relay not reachable (The WebSocket frame payload was not valid utf8)"},
      {{{"before_greeting", {{{"big", kMaxLinkMessage + 1}}}}}, "relay not reachable (The WebSocket message exceeded the locally configured limit)"},
  };
  for (const auto& c : cases) {
    relay.ws(c.behaviour);
    auto link = connect(session);
    EXPECT_EQ(link ? "<linked>" : link.error(), c.want) << c.behaviour.dump().substr(0, 200);
  }
  // The relay checks the signature: an unknown device is refused with its text.
  relay.ws(json::object());
  auto stranger = std::make_shared<TestSession>(relay.url(), false);
  auto refused = connect(stranger);
  EXPECT_EQ(refused ? "<linked>" : refused.error(), "unknown device");
}

TEST(LinkLogin, UnreachableRelaysAndBadUrls) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(unused_port()), "relay not reachable (Connection refused)"},
      {"HTTP://127.0.0.1:1", "relay not reachable (unsupported URL scheme)"},
      {"relay.example", "relay not reachable (unsupported URL scheme)"},
      {"http://127.0.0.1:99999", "relay not reachable (bad URL)"},
  };
  for (const auto& c : cases) {
    auto link = connect(std::make_shared<TestSession>(c.url, false));
    EXPECT_EQ(link ? "<linked>" : link.error(), c.want) << c.url;
  }
}

TEST(LinkLogin, GreetingsWithoutNonceAndControlFramesBeforeThem) {
  FakeRelay relay;
  auto session = session_for(relay);
  const json behaviours[] = {
      {{"greeting", json::object()}},
      {{"greeting", {{"type", "hello"}, {"nonce", 5}}}},
      {{"greeting", json::array()}},
      {{"before_greeting", {{{"ping", true}}, {{"pong", true}}, {{"binary", "b"}}}}},
  };
  // The fake verifies the signature over the nonce it sent, or the empty text.
  for (const auto& b : behaviours) {
    relay.ws(b);
    auto link = connect(session);
    EXPECT_TRUE(link) << b.dump() << " " << (link ? "" : link.error());
  }
}

TEST(LinkLogin, ControlFramesRestartTheWaitForTheGreeting) {
  LinkLimits limits = quick_limits();
  limits.login_frame = 1000ms;
  ScopedLinkLimits scoped(limits);
  FakeRelay relay;
  auto session = session_for(relay);
  // Four pings 600 ms apart: 2.4 s in all, more than the limit, less than it each.
  json pings = json::array();
  for (int i = 0; i < 4; ++i) pings.push_back({{"delay", 0.6}, {"ping", true}});
  relay.ws({{"before_greeting", pings}});
  auto link = connect(session);
  EXPECT_TRUE(link) << (link ? "" : link.error());
}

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
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  auto session = session_for(relay);
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  struct Case {
    json on;  // the fake's answer to a "q" request
    std::string want;
  };
  const Case cases[] = {
      {{{{"send", {{"type", "error"}, {"rid", "$rid"}, {"error", "no such thing"}}}}}, "no such thing"},
      {{{{"send", {{"type", "error"}, {"rid", "$rid"}}}}}, "error"},
      {{{{"send", {{"type", "error"}, {"rid", "$rid"}, {"error", 3}}}}}, "error"},
      {{{{"send", {{"type", "answer"}, {"rid", "$rid"}, {"x", 1}}}}}, "<ok {\"rid\":\"$rid\",\"type\":\"answer\",\"x\":1}>"},
      // Not replies: a numeric rid, a stream frame with the rid, then nothing.
      {{{{"send", {{"type", "answer"}, {"rid", 1}}}}, {{"send", {{"type", "stream_x"}, {"rid", "$rid"}}}}}, "timed out"},
  };
  for (const auto& c : cases) {
    relay.ws({{"on", {{"q", c.on}}}});
    auto reply = request(*link, {{"type", "q"}}, 1000ms);
    std::string want = c.want;
    if (auto at = want.find("$rid"); at != std::string::npos) want.replace(at, 4, sent_of_type(relay, "q").back()["rid"]);
    EXPECT_EQ(error_of(reply), want) << c.on.dump();
  }
  EXPECT_FALSE((*link)->closed());
  EXPECT_TRUE((*link)->pending_replies.empty());
}

TEST(LinkRequests, LateReplyBecomesAPush) {
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"on", {{"devices", {{{"later", 1.0}, {"actions", {{{"send", {{"type", "devices"}, {"rid", "$rid"}}}}}}}}}}}});
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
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
  auto devices = run_on_relay_runtime<Json>(relay_list_devices(*link), 10s);
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(dump_json(*devices),
            R"([{"id":"aaaa","name":"laptop","online":true},{"id":"bbbb","name":null},)"
            R"({"id":"cccc","kind":"linux","name":null},{"id":"dddd","name":null},{"id":5,"name":null},"not an object"])");
  EXPECT_EQ(sent_of_type(relay, "devices").back().size(), 2u);

  // No "devices" in the reply: an empty list, not an error.
  relay.ws({{"on", {{"devices", {{{"send", {{"type", "devices"}, {"rid", "$rid"}}}}}}}}});
  devices = run_on_relay_runtime<Json>(relay_list_devices(*link), 10s);
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, Json::array());
}

TEST(LinkRequests, TenantStateRefresh) {
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  auto v1 = session_for(relay);
  auto link = connect(v1);
  ASSERT_TRUE(link);
  ASSERT_TRUE(run_on_relay_runtime<void>(refresh_tenant_state(*link), 10s));
  EXPECT_TRUE(sent_of_type(relay, "log_get").empty());

  // Three missing epochs, the second unanswered: the other two are stored.
  auto v2 = std::make_shared<TestSession>(relay.url(), true);
  v2->missing = {3, 2, 1};
  v2->register_with(relay);
  relay.ws({{"log", {{"len", 4}, {"head", "h"}}}, {"epochs", {{"3", "k3"}, {"2", "silent"}, {"1", "k1"}}}});
  link = connect(v2);
  ASSERT_TRUE(link);
  ASSERT_TRUE(run_on_relay_runtime<void>(refresh_tenant_state(*link), 10s));
  ASSERT_EQ(v2->pages().size(), 1u);
  EXPECT_EQ(v2->pages()[0]["len"], 4);
  EXPECT_EQ(sent_of_type(relay, "log_get").back()["since"], 0);
  using Stored = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(v2->stored(), (Stored{{3, "k3"}, {1, "k1"}}));

  // A key that does not store ends the refresh with its error.
  relay.ws({{"epochs", {{"3", "bad"}, {"2", "k2"}}}});
  auto failed = run_on_relay_runtime<void>(refresh_tenant_state(*link), 10s);
  EXPECT_EQ(failed ? "<ok>" : failed.error(), "could not open the tenant key");
  EXPECT_EQ(v2->stored().back(), (std::pair<std::uint64_t, std::string>{3, "bad"}));

  // A failed log page fails the refresh.
  relay.ws({{"on", {{"log_get", {{{"send", {{"type", "error"}, {"rid", "$rid"}, {"error", "log gone"}}}}}}}}});
  failed = run_on_relay_runtime<void>(refresh_tenant_state(*link), 10s);
  EXPECT_EQ(failed ? "<ok>" : failed.error(), "log gone");
}

// ---- Incoming frames ----------------------------------------------------------------------------

TEST(LinkFrames, OddFramesNeitherKillTheReaderNorMatchRequests) {
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"after_login",
             {{{"text", "not json"}},
              {{"text", "[1,2]"}},
              {{"text", "42"}},
              {{"text", std::string(300, '[')}},
              {{"send", {{"type", 7}, {"rid", json::array()}}}},
              {{"send", {{"type", "res"}, {"id", json::object()}}}},
              {{"send", {{"type", "stream_data"}, {"sid", json::array({1})}, {"seq", -1}}}},
              {{"send", {{"type", "req"}, {"from", 1}}}},
              {{"send", {{"type", "log_changed"}}}},
              {{"binary", "bin"}}}}});
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  auto reply = request(*link, {{"type", "ping"}});
  ASSERT_TRUE(reply) << reply.error();
  // Pushes reach the session: the JSON ones that are not stream frames or "req".
  auto events = session->events();
  ASSERT_EQ(events.size(), 5u) << dump_json(Json(events));
  EXPECT_EQ(dump_json(events[0]), "[1,2]");
  EXPECT_EQ(dump_json(events[1]), "42");
  EXPECT_EQ(events[4]["type"], "log_changed");
  EXPECT_FALSE((*link)->closed());
}

TEST(LinkFrames, OversizedMessageClosesTheLink) {
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"on", {{"q", {{{"big", kMaxLinkMessage + 1}}}}}}});
  auto link = connect(session);
  ASSERT_TRUE(link);
  EXPECT_EQ(error_of(request(*link, {{"type", "q"}}, 20s)), "connection closed");
  EXPECT_TRUE((*link)->closed());
  EXPECT_EQ(error_of(request(*link, {{"type", "ping"}})), "connection closed");
}

TEST(LinkFrames, ReaderEndFailsWaitingRequestsAtOnce) {
  FakeRelay relay;
  auto session = session_for(relay);
  // Hang-up, close message, half a frame, and text that is not UTF-8
  // (RFC 6455 section 8.1 fails the connection).
  const json endings[] = {{{"drop", true}}, {{"close", true}}, {{"half", true}}, {{"hex", "22c32822"}}};
  LinkLimits limits;  // the real limits: the request would wait 20 s
  limits.idle = 2s;
  ScopedLinkLimits scoped(limits);
  for (const auto& ending : endings) {
    relay.ws({{"on", {{"q", {ending}}}}});
    auto link = connect(session);
    ASSERT_TRUE(link);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(request(*link, {{"type", "q"}}, 20s)), "connection closed") << ending.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE((*link)->closed());
    auto sent = link_send(**link, {{"type", "x"}});
    EXPECT_EQ(sent ? "<sent>" : sent.error(), "connection closed");
  }
}

// ---- Keep-alive and idle close --------------------------------------------------------------------

TEST(LinkKeepAlive, PingsKeepAQuietLinkOpen) {
  ScopedLinkLimits limits(quick_limits());  // ping every 0.3 s, idle limit 1.5 s
  FakeRelay relay;
  auto session = session_for(relay);
  auto link = connect(session);
  ASSERT_TRUE(link);
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE((*link)->closed());
  EXPECT_GE(received(relay, "ping").size(), 3u);
  EXPECT_TRUE(request(*link, {{"type", "ping"}}));
}

TEST(LinkKeepAlive, UnansweredPingsCloseTheLinkAndFailWaiters) {
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"no_pong", true}, {"on", {{"q", json::array()}}}});
  auto link = connect(session);
  ASSERT_TRUE(link);
  // Nothing comes back, so the 1.5 s idle limit ends the link before the
  // request's own 10 s.
  EXPECT_EQ(error_of(request(*link, {{"type", "q"}}, 10s)), "connection closed");
  EXPECT_TRUE((*link)->closed());
}

TEST(LinkKeepAlive, ClosingTheLinkSendsACloseMessage) {
  FakeRelay relay;
  auto session = session_for(relay);
  auto link = connect(session);
  ASSERT_TRUE(link);
  fail_pending_requests(**link);
  EXPECT_TRUE((*link)->closed());
  // A close message without a status code: an empty payload.
  ASSERT_TRUE(eventually([&] { return !received(relay, "close").empty(); }, 10s));
  EXPECT_EQ(received(relay, "close")[0]["frame"], "");
}

TEST(LinkKeepAlive, IncomingPingsAndPongsRefreshLastSeen) {
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"no_pong", true}, {"after_login", {{{"later", 1.0}, {"actions", {{{"pong", true}}}}}}}});
  auto link = connect(session);
  ASSERT_TRUE(link);
  const auto at_login = (*link)->last_seen_ms.load();
  ASSERT_TRUE(eventually([&] { return (*link)->last_seen_ms.load() >= at_login + 900; }, 5s));
}

// The real limits: 15 s pings and 40 s without anything before the link is
// given up. Slow by nature.
TEST(LinkKeepAliveSlow, RealLimits) {
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"no_pong", true}});
  auto link = connect(session);
  ASSERT_TRUE(link);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !received(relay, "ping").empty(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);  // not at once
  EXPECT_FALSE((*link)->closed());
  ASSERT_TRUE(eventually([&] { return (*link)->closed(); }, 90s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
}

// ---- Streams -----------------------------------------------------------------------------------------

struct StreamRecord {
  std::mutex mutex;
  std::vector<std::pair<int, Bytes>> data;
  std::vector<std::string> closes;
};

std::shared_ptr<LinkStream> register_stream(const SharedRelayLink& link, const std::string& sid, const SecretKey& key,
                                            std::shared_ptr<StreamRecord> record) {
  auto stream = std::make_shared<LinkStream>(sid, link, key);
  stream->on_data = std::make_shared<const StreamDataHandler>([record](LinkStream&, std::uint8_t first, ByteView rest) {
    std::lock_guard lock(record->mutex);
    record->data.emplace_back(first, Bytes(rest.begin(), rest.end()));
  });
  stream->on_close = [record](LinkStream&, const std::string& reason) {
    std::lock_guard lock(record->mutex);
    record->closes.push_back(reason);
  };
  std::lock_guard lock(link->streams_mutex);
  link->streams[sid] = stream;
  return stream;
}

TEST(LinkStreams, DataOrderAndClose) {
  FakeRelay relay;
  auto session = session_for(relay);
  auto link = connect(session);
  ASSERT_TRUE(link);
  SecretKey key;
  fill_random(key.mut());
  const std::string b64key = base64url_encode(key.view());
  auto record = std::make_shared<StreamRecord>();
  auto s1 = register_stream(*link, "s1", key, record);
  auto s2 = register_stream(*link, "s2", key, record);
  auto s3 = register_stream(*link, "s3", key, record);
  auto data = [&](const std::string& sid, int seq, const std::string& plain) {
    return json{{"stream_data", {{"sid", sid}, {"seq", seq}, {"key", b64key}, {"plain", plain}}}};
  };
  relay.ws({{"on",
             {{"go",
               // clang-format off
               {data("s1", 0, "02"), data("s1", 1, ""), data("s1", 2, "41626364"), data("s2", 1, "00"),
                data("s2", 0, "00"), {{"send", {{"type", "stream_close"}, {"sid", "s3"}}}},
                {{"send", {{"type", "stream_close"}, {"sid", "s3"}, {"reason", "again"}}}},
                {{"send", {{"type", "stream_open"}, {"sid", "n1"}}}}, {{"send", {{"type", "stream_open"}}}},
                {{"send", {{"type", "stream_data"}, {"sid", "s1"}, {"seq", 3}, {"blob", "AAAA"}}}},
                {{"send", {{"type", "done"}, {"rid", "$rid"}}}}}}}}});
  // clang-format on
  ASSERT_TRUE(request(*link, {{"type", "go"}}));
  {
    std::lock_guard lock(record->mutex);
    ASSERT_EQ(record->data.size(), 2u);
    EXPECT_EQ(record->data[0].first, 2);
    EXPECT_TRUE(record->data[0].second.empty());
    EXPECT_EQ(record->data[1].first, 'A');
    EXPECT_EQ(record->data[1].second, (Bytes{'b', 'c', 'd'}));
    EXPECT_EQ(record->closes, (std::vector<std::string>{"frame out of order", "closed", "stream frame rejected"}));
  }
  EXPECT_EQ(*s2->close_reason, "frame out of order");
  EXPECT_TRUE((*link)->streams.empty());
  // Refusals and failures were told to the relay, in order.
  ASSERT_TRUE(eventually([&] { return sent_of_type(relay, "stream_close").size() >= 4; }));
  auto closes = raw_of_type(relay, "stream_close");
  ASSERT_EQ(closes.size(), 4u);
  EXPECT_EQ(closes[0], R"({"type":"stream_close","sid":"s2","reason":"frame out of order"})");
  EXPECT_EQ(closes[1], R"({"type":"stream_close","sid":"n1","reason":"not accepted here"})");
  EXPECT_EQ(closes[2], R"({"type":"stream_close","sid":"null","reason":"not accepted here"})");
  EXPECT_EQ(closes[3], R"({"type":"stream_close","sid":"s1","reason":"stream frame rejected"})");

  // Closing the link closes the streams still open, without telling the relay.
  auto s4 = register_stream(*link, "s4", key, record);
  fail_pending_requests(**link);
  fail_pending_requests(**link);
  EXPECT_EQ(*s4->close_reason, "relay connection lost");
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->closes.back(), "relay connection lost");
  EXPECT_EQ(record->closes.size(), 4u);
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
  ASSERT_TRUE(request(*with, {{"type", "ping"}}));
  ASSERT_TRUE(request(*without, {{"type", "ping"}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sent_of_type(relay, "res").empty());
  EXPECT_TRUE(session->events().empty());  // "req" is never a push
}

// ---- TLS ---------------------------------------------------------------------------------------------

TEST(LinkTls, VerifiesChainAndHostName) {
  auto dir = lorquin::testing::make_temp_dir("link-tls-");
  const std::string d = dir.string();
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ASSERT_EQ(std::system(("set -e; cd " + d + "; { openssl req -x509 " + key +
                         " -keyout ca.key -out ca.pem -days 2 -subj '/CN=link test CA'"
                         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign;"
                         " printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ip.ext;"
                         " openssl req -new " +
                         key + " -keyout ip.key -out ip.csr -subj /CN=ip;"
                               " openssl x509 -req -in ip.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                               " -extfile ip.ext -out ip.pem; } >/dev/null 2>&1")
                            .c_str()),
            0);
  FakeRelay relay({d + "/ip.pem", d + "/ip.key"});
  auto session = session_for(relay);
  auto untrusted = connect(session);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("relay not reachable (")) << untrusted.error();

  trust_extra_roots(lorquin::testing::read_file(dir / "ca.pem"));
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(request(*link, {{"type", "ping"}}));

  // Trusted chain, but asked for by a name the certificate does not carry.
  auto misnamed = std::make_shared<TestSession>("https://localhost:" + std::to_string(relay.port()), false);
  misnamed->register_with(relay);
  auto refused = connect(misnamed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("relay not reachable (")) << refused.error();
  EXPECT_EQ(received(relay, "open").size(), 1u);  // only the good link got past TLS
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lorquin
