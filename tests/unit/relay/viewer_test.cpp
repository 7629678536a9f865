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
  // The protocol's window is 20 s; a window of ten minutes here, so that a
  // loaded machine cannot age a link past it between two lines of the test.
  EXPECT_EQ(LinkLimits{}.viewer_fresh, 20s);
  const LinkLimits limits = lorquin::testing::patient_limits();
  ScopedLinkLimits scoped(limits);
  const auto fresh = static_cast<std::uint64_t>(limits.viewer_fresh.count());
  FakeRelay relay;
  Viewer viewer(relay);
  auto first = viewer_link(viewer.holder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(viewer.holder.cached_link, *first);
  auto again = viewer_link(viewer.holder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(pings_sent(relay), 0u);

  // Seen a minute short of the window: handed out unchecked.
  (*first)->last_seen_ms = unix_time_ms() - (fresh - 60000);
  EXPECT_EQ(*viewer_link(viewer.holder), *first);
  EXPECT_EQ(pings_sent(relay), 0u);
  // The whole window ago: pinged, and kept when the relay answers.
  (*first)->last_seen_ms = unix_time_ms() - fresh;
  EXPECT_EQ(*viewer_link(viewer.holder), *first);
  EXPECT_EQ(pings_sent(relay), 1u);
  EXPECT_EQ(links_opened(relay), 1u);
  EXPECT_EQ(viewer.factory_calls, 1);
}

TEST(ViewerLink, UnansweredPingReplacesTheLinkInTheSameCall) {
  // The ping's own limit ends it; the connects around it take what they need.
  LinkLimits limits = lorquin::testing::patient_limits();
  limits.viewer_fresh = 20s;
  limits.viewer_ping = 1s;
  ScopedLinkLimits scoped(limits);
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
  // The bridge's limit ends the connect; the greeting's own would wait ten
  // minutes.
  ScopedLinkLimits scoped(lorquin::testing::patient_with(&LinkLimits::viewer_connect_bridge, 5s));
  FakeRelay relay;
  Viewer viewer(relay);
  relay.ws({{"greeting", "silent"}});
  // The first connect of a process builds the TLS configuration, which takes
  // seconds on a loaded machine: built beforehand, the time-out comes while
  // the connect waits for the greeting, whatever the load.
  ASSERT_TRUE(tls_client_config());
  auto start = std::chrono::steady_clock::now();
  auto link = viewer_link(viewer.holder);
  EXPECT_EQ(link ? "<linked>" : link.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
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
