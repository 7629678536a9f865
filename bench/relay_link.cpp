// Round trips over one logged-in relay link, beside the same round trips made
// by a bare Beast WebSocket client (no bridge, no channel, no reply matching),
// both against one in-process echo peer on loopback.
//
// The link is measured two ways: one bridge call per request (what a command
// does), and all requests inside one bridge call (the link alone).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "probes/src/json.hpp"
#include "relay/src/async.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/lib.hpp"

namespace {

using namespace lorquin;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each timed series makes this many requests, and the printed per-request figures divide by it.
constexpr int kRoundTrips = 10000;
// Each series keeps its best (smallest) time over these runs, so a run slowed by other load on the
// machine does not count.
constexpr int kRuns = 5;

// Greets, welcomes any login, then sends every message back as it came.
asio::awaitable<void> echo_session(tcp::socket socket) {
  // Any read or write error, such as a bare client closing its connection, ends the loop and the
  // session returns quietly.
  try {
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string(R"({"type":"hello","nonce":"n"})")), asio::use_awaitable);
    beast::flat_buffer buffer;
    // The client's login is read and thrown away unchecked, so any login gets the welcome.
    co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
    co_await ws.async_write(asio::buffer(std::string(R"({"type":"welcome"})")), asio::use_awaitable);
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      // Replies in the frame type that came in: text stays text, binary stays binary.
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
      // Emptied after each echo so that the next read does not append to the last message and send
      // both back.
      buffer.consume(buffer.size());
    }
  } catch (...) {
  }
}

// Each connection gets its own detached session, so the relay link, which stays connected, and
// each run's new bare client are served side by side.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

// The echo peer never reads the login, so these fixed account, device and key values are not
// checked on the far side.
std::shared_ptr<const RelaySession> bench_session(int port) {
  AccountIdentity identity;
  (void)new_identity_device_key(identity);
  set_identity_field(identity, "url", "http://127.0.0.1:" + std::to_string(port));
  set_identity_field(identity, "account", "0123456789abcdef");
  set_identity_field(identity, "device", "fedcba9876543210");
  set_identity_field(identity, "k", base64url_encode(Bytes(32, 1)));
  return *new_account_session(std::move(identity));
}

Json ping() {
  Json frame = Json::object();
  frame["type"] = "ping";
  return frame;
}

// All requests run inside one coroutine, so one bridge call covers the whole series; the first
// failed reply ends it and passes its error on, else it yields the count.
RelayTask<int> many_requests(SharedRelayLink link) {
  for (int i = 0; i < kRoundTrips; ++i) {
    auto reply = co_await relay_request(link, ping(), std::chrono::seconds(30));
    if (!reply) co_return std::unexpected(reply.error());
  }
  co_return kRoundTrips;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Blocking Beast calls on an io_context of its own: handshake, read the hello, send a login, read
// the welcome, and only then start the clock, so the timing holds round trips alone.
double bare_round_trips(int port) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  ws.handshake("127.0.0.1", "/v1/ws");
  ws.text(true);
  beast::flat_buffer buffer;
  ws.read(buffer);
  buffer.consume(buffer.size());
  ws.write(asio::buffer(std::string(R"({"type":"auth"})")));
  ws.read(buffer);
  buffer.consume(buffer.size());
  // Built once before the clock starts, so the timed loop does no JSON work per request.
  const std::string frame = dump_json(ping()).substr(0, 15) + R"(,"rid":"0123456789ab"})";
  auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    ws.write(asio::buffer(frame));
    ws.read(buffer);
    buffer.consume(buffer.size());
  }
  // Taken before the close, so the closing handshake is not counted.
  double took = seconds_since(start);
  ws.close(websocket::close_code::normal);
  return took;
}

}  // namespace

// The int form of run_on_relay_runtime, used by the one-task series below.
template std::expected<int, std::string> lorquin::run_on_relay_runtime<int>(RelayTask<int>, std::chrono::milliseconds);

int main() {
  asio::io_context server_io;
  // Port 0 lets the system choose a free loopback port; it is read back and given to both clients.
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  asio::co_spawn(server_io, echo_server(acceptor), asio::detached);
  // The peer runs on its own thread, so the blocking client and the relay runtime calls on this
  // thread get answers.
  std::thread server([&] { server_io.run(); });

  // One link, connected once as "viewer", serves every series of every run.
  auto link = run_on_relay_runtime<SharedRelayLink>(connect_relay(bench_session(port), "viewer"), std::chrono::seconds(30));
  if (!link) {
    std::fprintf(stderr, "connect failed: %s\n", link.error().c_str());
    return 1;
  }
  double per_call = 1e9, one_task = 1e9, bare = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      // One run_on_relay_runtime call per request, each with its own 30 second limit: the cost a
      // single command pays.
      if (!run_on_relay_runtime<Json>(relay_request(*link, ping(), std::chrono::seconds(30)), std::chrono::seconds(30))) {
        std::fprintf(stderr, "request failed\n");
        return 1;
      }
    }
    per_call = std::min(per_call, seconds_since(start));
    start = Clock::now();
    // The limit covers all kRoundTrips requests together.
    if (!run_on_relay_runtime<int>(many_requests(*link), std::chrono::seconds(300))) {
      std::fprintf(stderr, "requests failed\n");
      return 1;
    }
    one_task = std::min(one_task, seconds_since(start));
    // Opens a fresh connection each run; its connect and login fall outside the time it returns.
    bare = std::min(bare, bare_round_trips(port));
  }
  // Seconds for a series to microseconds per round trip: 0.5 s over 10000 gives 50 us.
  auto us = [](double s) { return s * 1e6 / kRoundTrips; };
  std::printf("%d round trips, best of %d runs\n", kRoundTrips, kRuns);
  std::printf("relay_request, one bridge call each: %.1f ms (%.1f us each)\n", per_call * 1e3, us(per_call));
  std::printf("relay_request, all in one task:      %.1f ms (%.1f us each)\n", one_task * 1e3, us(one_task));
  std::printf("bare Beast client:                   %.1f ms (%.1f us each)\n", bare * 1e3, us(bare));
  std::printf("ratio one bridge call each / bare: %.2f (no goal: what users see is bench/devices_roundtrips.py)\n",
              per_call / bare);
  std::printf("ratio all in one task / bare:      %.2f\n", one_task / bare);
  // Pending requests on the link are failed first; stopping server_io then makes its run() return,
  // so the join completes.
  fail_pending_requests(**link);
  server_io.stop();
  server.join();
  return 0;
}
