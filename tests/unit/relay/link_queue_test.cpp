// What one link may hold on the relay's say: a relay that makes this machine
// send (refused stream opens, peer requests to answer) while it reads nothing
// has the link dropped at the bound, and the queue never grows past it.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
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
using lorquin::testing::request;
using lorquin::testing::TestSession;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// An in-process relay on 127.0.0.1: once started it greets, welcomes any
// login, reads the first frame after it (the test's request) and from then
// on only writes `count` frames made by `frame(i)`, holding the connection
// open without reading anything again.
class SilentReader {
 public:
  SilentReader() : acceptor_(io_) {
    const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), 0};
    acceptor_.open(at.protocol());
    // A small receive buffer of a fixed size (the accepted connection has it
    // too): the flood that sits unread in this side's buffer is work the link
    // does before it reaches the bound, which a loaded machine takes long over.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    acceptor_.bind(at);
    acceptor_.listen();
  }
  // Everything the relay waits on ends, so that its thread runs out of work.
  ~SilentReader() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      beast::get_lowest_layer(ws_).close(ignored);
      hold_.cancel();
    });
    if (thread_.joinable()) thread_.join();
  }
  void start(std::function<std::string(int)> frame, int count) {
    frame_ = std::move(frame);
    count_ = count;
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  SilentReader(const SilentReader&) = delete;
  SilentReader& operator=(const SilentReader&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  int sent() const { return sent_.load(); }

 private:
  asio::awaitable<void> serve() {
    try {
      auto& ws = ws_;
      co_await acceptor_.async_accept(beast::get_lowest_layer(ws), asio::use_awaitable);
      co_await ws.async_accept(asio::use_awaitable);
      ws.text(true);
      beast::flat_buffer buffer;
      co_await ws.async_write(asio::buffer(std::string(R"({"type":"hello","nonce":"n"})")), asio::use_awaitable);
      co_await ws.async_read(buffer, asio::use_awaitable);
      co_await ws.async_write(asio::buffer(std::string(R"({"type":"welcome"})")), asio::use_awaitable);
      co_await ws.async_read(buffer, asio::use_awaitable);
      for (int i = 0; i < count_; ++i) {
        co_await ws.async_write(asio::buffer(frame_(i)), asio::use_awaitable);
        ++sent_;
      }
      hold_.expires_after(std::chrono::hours(1));
      co_await hold_.async_wait(asio::use_awaitable);
    } catch (...) {
      // The link hung up: the relay is done.
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  websocket::stream<tcp::socket> ws_{io_};
  asio::steady_timer hold_{io_};
  std::function<std::string(int)> frame_;
  int count_ = 0;
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// What the link has held at most, from its core's own count.
std::size_t held_peak(const SharedRelayLink& link) {
  std::lock_guard lock(link->core->outgoing_mutex);
  return link->core->held_peak;
}

constexpr std::size_t kBigId = 1024 * 1024;
// Well past the bound with the sockets' own buffers on top.
constexpr int kFloodFrames = 80;

TEST(LinkQueue, StreamOpensFromARelayThatDoesNotReadDropTheLinkAtTheBound) {
  // Every refusal echoes the "sid" back: 1 MiB a frame.
  SilentReader relay;
  relay.start(
      [](int i) { return fmt::format(R"({{"type":"stream_open","sid":"{}{}"}})", std::string(kBigId, 's'), i); },
      kFloodFrames);
  auto session = std::make_shared<TestSession>(relay.url(), false);
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  // The request waits, for as long as a loaded machine takes to reach the
  // bound; the relay floods instead of answering it.
  EXPECT_EQ(error_of(request(*link, {{"type", "q"}}, testing_support::kUnhurried)), kLinkQueueFull);
  EXPECT_TRUE((*link)->closed());
  EXPECT_LE(held_peak(*link), kMaxLinkQueue);
  EXPECT_GT(held_peak(*link), kMaxLinkQueue - 2 * kBigId);
  EXPECT_LT(relay.sent(), kFloodFrames);
  auto sent = link_send(**link, {{"type", "x"}});
  EXPECT_EQ(sent ? "<sent>" : sent.error(), kLinkQueueFull);
}

TEST(LinkQueue, PeerRequestsBeingAnsweredCountAgainstTheBound) {
  // The handler holds every request until the test lets go, so that only
  // what the requests themselves hold can reach the bound.
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  auto handler = std::make_shared<const PeerHandler>([&](const Json&) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return go; });
    return PeerReply{200, "text/plain", {}};
  });
  SilentReader relay;
  auto session = std::make_shared<TestSession>(relay.url(), false);
  relay.start(
      [session](int i) {
        const std::string id = fmt::format("{}{}", std::string(kBigId, 'i'), i);
        Json plain = Json::object();
        plain["path"] = "/";
        const std::string label =
            fmt::format("req|{}|{}|{}|{}", session->account_id(), "fedcba9876543210", session->device_id(), id);
        return dump_json(Json{{"type", "req"}, {"from", "fedcba9876543210"}, {"id", id}, {"conn", i}, {"blob", *session->seal(label, plain)}});
      },
      kFloodFrames);
  auto link = connect(session, "viewer", handler);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(error_of(request(*link, {{"type", "q"}}, testing_support::kUnhurried)), kLinkQueueFull);
  EXPECT_TRUE((*link)->closed());
  EXPECT_LE(held_peak(*link), kMaxLinkQueue);
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  released.notify_all();
  // Each request lets go of what it held once it is done.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock((*link)->core->outgoing_mutex);
    return (*link)->core->serving_bytes == 0;
  }));
}

// The bound is on bytes: a frame of exactly what the link may hold still
// goes, one byte more drops the link.
TEST(LinkQueue, OneFrameOfTheWholeBoundFitsOneByteMoreDoesNot) {
  // {"type":"x","pad":"..."} around the padding.
  constexpr std::size_t kFrameOverhead = 21;
  struct Case {
    std::size_t size;
    std::string want;
  };
  const Case cases[] = {
      {kMaxLinkQueue, "<sent>"},
      {kMaxLinkQueue + 1, std::string(kLinkQueueFull)},
  };
  for (const auto& c : cases) {
    SilentReader relay;
    relay.start([](int) { return std::string(); }, 0);
    auto session = std::make_shared<TestSession>(relay.url(), false);
    auto link = connect(session);
    ASSERT_TRUE(link) << link.error();
    // The relay reads this one, then nothing more.
    ASSERT_TRUE(link_send(**link, {{"type", "first"}}));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock((*link)->core->outgoing_mutex);
      return (*link)->core->outgoing.empty();
    }));
    Json frame = {{"type", "x"}, {"pad", std::string(c.size - kFrameOverhead, 'p')}};
    ASSERT_EQ(dump_json(frame).size(), c.size);
    auto sent = link_send(**link, frame);
    EXPECT_EQ(sent ? "<sent>" : sent.error(), c.want) << c.size;
    EXPECT_EQ((*link)->closed(), !sent) << c.size;
  }
}

}  // namespace
}  // namespace lorquin
