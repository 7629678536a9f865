// The viewer link's cache against the fake relay: reuse, ping, reconnect.
#include "relay/src/viewer.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/relay/link_support.hpp"

namespace lorquin {
namespace {

using namespace std::chrono_literals;
using lorquin::testing::FakeRelay;
using lorquin::testing::quick_limits;
using lorquin::testing::received;
using lorquin::testing::ScopedLinkLimits;
using lorquin::testing::TestSession;
using nlohmann::json;

// A holder whose factory counts its calls and gives a session registered
// with the fake relay (none while `absent`).
struct Viewer {
  explicit Viewer(const FakeRelay& relay)
      : session(std::make_shared<TestSession>(relay.url(), false)),
        holder([this]() -> SharedRelaySession {
          ++factory_calls;
          return absent ? nullptr : session;
        }) {
    session->register_with(relay);
  }
  std::shared_ptr<TestSession> session;
  std::atomic<int> factory_calls{0};
  std::atomic<bool> absent{false};
  LinkHolder holder;
};

std::size_t links_opened(const FakeRelay& relay) { return received(relay, "open").size(); }
std::size_t pings_sent(const FakeRelay& relay) {
  std::size_t n = 0;
  for (auto& entry : received(relay))
    if (entry["frame"].is_object() && entry["frame"].value("type", "") == "ping") ++n;
  return n;
}

TEST(ViewerLink, FreshLinkIsReusedAndAQuietOneIsPingedFirst) {
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  Viewer viewer(relay);
  auto first = viewer_link(viewer.holder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(viewer.holder.cached_link, *first);
  auto again = viewer_link(viewer.holder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(pings_sent(relay), 0u);

  // Seen 19.9 s ago: handed out unchecked.
  (*first)->last_seen_ms = unix_time_ms() - 19900;
  EXPECT_EQ(*viewer_link(viewer.holder), *first);
  EXPECT_EQ(pings_sent(relay), 0u);
  // 20 s ago: pinged, and kept when the relay answers.
  (*first)->last_seen_ms = unix_time_ms() - 20000;
  EXPECT_EQ(*viewer_link(viewer.holder), *first);
  EXPECT_EQ(pings_sent(relay), 1u);
  EXPECT_EQ(links_opened(relay), 1u);
  EXPECT_EQ(viewer.factory_calls, 1);
}

TEST(ViewerLink, UnansweredPingReplacesTheLinkInTheSameCall) {
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  Viewer viewer(relay);
  auto first = viewer_link(viewer.holder);
  ASSERT_TRUE(first);
  relay.ws({{"on", {{"ping", json::array()}}}});
  (*first)->last_seen_ms = unix_time_ms() - 60000;
  auto second = viewer_link(viewer.holder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_TRUE((*first)->closed());
  EXPECT_EQ(viewer.holder.cached_link, *second);
  EXPECT_EQ(links_opened(relay), 2u);
}

TEST(ViewerLink, ClosedLinkIsReplacedWithoutAPing) {
  FakeRelay relay;
  Viewer viewer(relay);
  auto first = viewer_link(viewer.holder);
  ASSERT_TRUE(first);
  fail_pending_requests(**first);
  auto second = viewer_link(viewer.holder);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(pings_sent(relay), 0u);
}

TEST(ViewerLink, NoIdentityAndFailedConnectsLeaveTheHolderAsItWas) {
  ScopedLinkLimits limits(quick_limits());
  FakeRelay relay;
  Viewer viewer(relay);
  viewer.absent = true;
  for (int i = 1; i <= 2; ++i) {
    auto link = viewer_link(viewer.holder);
    EXPECT_EQ(link ? "<linked>" : link.error(), "This machine is not connected to a relay.");
    EXPECT_EQ(viewer.factory_calls, i);
  }
  viewer.absent = false;
  relay.ws({{"answer", {{"type", "error"}, {"error", "relay closed for the night"}}}});
  auto refused = viewer_link(viewer.holder);
  EXPECT_EQ(refused ? "<linked>" : refused.error(), "relay closed for the night");
  EXPECT_EQ(viewer.holder.cached_link, nullptr);
  relay.ws(json::object());
  EXPECT_TRUE(viewer_link(viewer.holder));
}

TEST(ViewerLink, ConnectThatOutlastsItsLimitTimesOut) {
  LinkLimits limits = quick_limits();
  limits.login_frame = 20s;
  limits.viewer_connect_bridge = 5s;
  ScopedLinkLimits scoped(limits);
  FakeRelay relay;
  Viewer viewer(relay);
  relay.ws({{"greeting", "silent"}});
  // The first connect of a process builds the TLS configuration, which takes
  // seconds on a loaded machine: built beforehand, the time-out comes while
  // the connect waits for the greeting, whatever the load.
  ASSERT_NE(tls_client_config(), nullptr);
  auto start = std::chrono::steady_clock::now();
  auto link = viewer_link(viewer.holder);
  EXPECT_EQ(link ? "<linked>" : link.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The cancelled connect drops its half-open connection.
  EXPECT_TRUE(lorquin::testing::eventually([&] { return !received(relay, "end").empty(); }));
}

TEST(ViewerLink, TwoCallersOnAnEmptyHolderShareOneNewLink) {
  FakeRelay relay;
  Viewer viewer(relay);
  std::expected<SharedRelayLink, std::string> a, b;
  std::thread ta([&] { a = viewer_link(viewer.holder); });
  std::thread tb([&] { b = viewer_link(viewer.holder); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(links_opened(relay), 1u);
  EXPECT_EQ(viewer.factory_calls, 1);
}

TEST(ViewerLink, DisconnectClosesAndForgets) {
  FakeRelay relay;
  Viewer viewer(relay);
  viewer_disconnect(viewer.holder);  // empty: nothing happens
  auto first = viewer_link(viewer.holder);
  ASSERT_TRUE(first);
  viewer_disconnect(viewer.holder);
  EXPECT_TRUE((*first)->closed());
  EXPECT_EQ(viewer.holder.cached_link, nullptr);
  auto second = viewer_link(viewer.holder);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(links_opened(relay), 2u);
}

}  // namespace
}  // namespace lorquin
