// The link's tasks against the fake relay: the reader and the dispatch of
// incoming frames, the writer's keep-alive and close, the idle limit, and
// streams.
#include "relay/src/link_tasks.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "relay/src/async.hpp"
#include "relay/src/conn.hpp"
#include "tests/unit/relay/link_support.hpp"

namespace lorquin {
namespace {

using namespace std::chrono_literals;
using lorquin::testing::connect;
using lorquin::testing::error_of;
using lorquin::testing::eventually;
using lorquin::testing::FakeRelay;
using lorquin::testing::raw_of_type;
using lorquin::testing::received;
using lorquin::testing::request;
using lorquin::testing::ScopedLinkLimits;
using lorquin::testing::sent_of_type;
using lorquin::testing::session_for;
using nlohmann::json;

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
  EXPECT_EQ(error_of(request(*link, {{"type", "q"}})), "connection closed");
  EXPECT_TRUE((*link)->closed());
  EXPECT_EQ(error_of(request(*link, {{"type", "ping"}})), "connection closed");
}

TEST(LinkFrames, ReaderEndFailsWaitingRequestsAtOnce) {
  FakeRelay relay;
  auto session = session_for(relay);
  // Hang-up, close message, half a frame, and text that is not UTF-8
  // (RFC 6455 section 8.1 fails the connection).
  const json endings[] = {{{"drop", true}}, {{"close", true}}, {{"half", true}}, {{"hex", "22c32822"}}};
  // Half a frame ends at the idle limit; the request would wait ten minutes.
  ScopedLinkLimits scoped(lorquin::testing::patient_with(&LinkLimits::idle, 2s));
  for (const auto& ending : endings) {
    relay.ws({{"on", {{"q", {ending}}}}});
    auto link = connect(session);
    ASSERT_TRUE(link);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(request(*link, {{"type", "q"}}, testing_support::kUnhurried)), "connection closed") << ending.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
    EXPECT_TRUE((*link)->closed());
    auto sent = link_send(**link, {{"type", "x"}});
    EXPECT_EQ(sent ? "<sent>" : sent.error(), "connection closed");
  }
}

// ---- Keep-alive and idle close --------------------------------------------------------------------

TEST(LinkKeepAlive, PingsKeepAQuietLinkOpen) {
  // A ping every 0.2 s against an idle limit of 3 s: the relay answers each
  // well within it, however loaded the machine.
  LinkLimits limits = lorquin::testing::patient_limits();
  limits.keep_alive = 200ms;
  limits.idle = 3s;
  ScopedLinkLimits scoped(limits);
  FakeRelay relay;
  auto session = session_for(relay);
  auto link = connect(session);
  ASSERT_TRUE(link);
  // Pings go at least 0.2 s apart: 31 of them span twice the idle limit.
  ASSERT_TRUE(eventually([&] { return received(relay, "ping").size() >= 31 || (*link)->closed(); }));
  EXPECT_FALSE((*link)->closed());
  EXPECT_TRUE(request(*link, {{"type", "ping"}}));
}

TEST(LinkKeepAlive, UnansweredPingsCloseTheLinkAndFailWaiters) {
  LinkLimits limits = lorquin::testing::patient_limits();
  limits.keep_alive = 300ms;
  limits.idle = 1500ms;
  ScopedLinkLimits scoped(limits);
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"no_pong", true}, {"on", {{"q", json::array()}}}});
  auto link = connect(session);
  ASSERT_TRUE(link);
  // Nothing comes back, so the 1.5 s idle limit ends the link long before
  // the request's own.
  EXPECT_EQ(error_of(request(*link, {{"type", "q"}})), "connection closed");
  EXPECT_TRUE((*link)->closed());
  EXPECT_FALSE(received(relay, "ping").empty());
}

TEST(LinkKeepAlive, ClosingTheLinkSendsACloseMessage) {
  FakeRelay relay;
  auto session = session_for(relay);
  auto link = connect(session);
  ASSERT_TRUE(link);
  fail_pending_requests(**link);
  EXPECT_TRUE((*link)->closed());
  // A close message without a status code: an empty payload.
  ASSERT_TRUE(eventually([&] { return !received(relay, "close").empty(); }));
  EXPECT_EQ(received(relay, "close")[0]["frame"], "");
}

TEST(LinkKeepAlive, IncomingPingsAndPongsRefreshLastSeen) {
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"no_pong", true}, {"after_login", {{{"later", 1.0}, {"actions", {{{"pong", true}}}}}}}});
  auto link = connect(session);
  ASSERT_TRUE(link);
  const auto at_login = (*link)->last_seen_ms.load();
  ASSERT_TRUE(eventually([&] { return (*link)->last_seen_ms.load() >= at_login + 900; }));
}

// The real limits: 15 s pings and 40 s without anything before the link is
// given up. Slow by nature.
TEST(LinkKeepAliveSlow, RealLimits) {
  ScopedLinkLimits real(LinkLimits{});
  FakeRelay relay;
  auto session = session_for(relay);
  relay.ws({{"no_pong", true}});
  auto link = connect(session);
  ASSERT_TRUE(link);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !received(relay, "ping").empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);  // not at once
  EXPECT_FALSE((*link)->closed());
  ASSERT_TRUE(eventually([&] { return (*link)->closed(); }));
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

}  // namespace
}  // namespace lorquin
