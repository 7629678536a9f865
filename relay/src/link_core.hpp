#pragma once
// The Asio side of the relay link, shared by the three files that make it:
// conn.cpp opens the WebSocket and logs in, link_tasks.cpp runs the reader
// and writer and dispatches incoming frames, link_requests.cpp waits for
// replies. Only those .cpp files include it: Asio and Beast are heavy to
// compile.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "probes/src/result.hpp"
#include "relay/src/async.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/http.hpp"
#include "relay/src/link_tasks.hpp"

namespace lorquin {

// The connection and both tasks of a link run on one strand of their own.
using LinkStrand = asio::strand<asio::io_context::executor_type>;

// ---- The WebSocket connection (conn.cpp) -------------------------------------

struct ReadResult {
  boost::system::error_code ec;
  bool timed_out = false;
  bool binary = false;
  std::string data;
};

// A deadline that closes the socket when it passes, so that every wait on
// the network ends: a relay that goes silent, or stops in the middle of a
// frame, cannot hold a task. Moving the deadline only changes a number: the
// timer is re-armed when it fires early or must fire sooner, so a busy link
// does not touch the kernel's timer for every message.
struct Watchdog {
  explicit Watchdog(const LinkStrand& strand) : timer(strand) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t wait_id = 0;  // the wait whose handler counts
  bool waiting = false;
  bool active = false;
  bool fired = false;
};

// One WebSocket over TCP, with or without TLS. Every member runs on the
// link's strand.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  explicit WsConn(LinkStrand strand);
  virtual ~WsConn() = default;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  const LinkStrand& strand() const { return strand_; }

  // Resolve, connect, TLS and WebSocket handshakes under one deadline; the
  // error's text, or "timed out".
  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> open(const Url& url, std::chrono::milliseconds limit);
  // The next data message, under a deadline that any control frame restarts.
  asio::awaitable<ReadResult> read_message(std::chrono::milliseconds limit);
  asio::awaitable<boost::system::error_code> write_text(std::string_view text, std::chrono::milliseconds limit);
  asio::awaitable<boost::system::error_code> ping(std::chrono::milliseconds limit);
  // A close message without a status code; errors are of no interest.
  asio::awaitable<void> close(std::chrono::milliseconds limit);
  // Ends every pending operation on the connection.
  void abort();

  bool write_timed_out() const { return write_dog_.fired; }

  // Told of every ping, pong and close frame that arrives.
  void on_control(std::function<void()> hook) { control_hook_ = std::move(hook); }

 protected:
  virtual asio::ip::tcp::socket& socket() = 0;
  virtual asio::awaitable<boost::system::error_code> handshake(const Url& url) = 0;
  virtual asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> do_read(
      boost::beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  virtual asio::awaitable<boost::system::error_code> do_write(std::string_view text) = 0;
  virtual asio::awaitable<boost::system::error_code> do_ping() = 0;
  virtual asio::awaitable<boost::system::error_code> do_close() = 0;

  // Called by the WebSocket layer inside a read.
  void control_frame_arrived();

 private:
  void arm(Watchdog& dog, std::chrono::milliseconds limit);
  static void disarm(Watchdog& dog) { dog.active = false; }
  void wait(Watchdog& dog);
  // Stops the watchdogs' waits, which hold the connection.
  void stop_watchdogs();

  LinkStrand strand_;
  Watchdog read_dog_;
  Watchdog write_dog_;
  std::chrono::milliseconds read_limit_{0};
  std::function<void()> control_hook_;
};

// ---- The link record's shared parts (link_tasks.cpp) -----------------------------

struct ReplySlot {
  explicit ReplySlot(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Json)> channel;
  std::atomic<bool> sent{false};
};

// What the record shares with its two tasks: the socket, the outgoing queue
// and the `closed` flag. The writer holds this, never the record itself.
struct LinkCore {
  LinkCore(std::shared_ptr<WsConn> connection, const LinkLimits& limits_)
      : conn(std::move(connection)), limits(limits_), wake(conn->strand(), 1), ticker(conn->strand()) {}

  std::shared_ptr<WsConn> conn;
  const LinkLimits limits;
  std::mutex outgoing_mutex;
  std::deque<std::string> outgoing;
  bool record_gone = false;  // the queue's sending end, and the flag's setter
  bool writer_gone = false;  // the queue's receiving end
  // What the link holds on the relay's say, together at most kMaxLinkQueue:
  // the bytes in `outgoing` and those of the peer requests being answered.
  std::size_t queued_bytes = 0;
  std::size_t serving_bytes = 0;
  std::size_t held_peak = 0;  // the most ever held, for tests
  // Why the bound dropped the link; empty while it has not.
  std::string drop_reason;
  std::atomic<bool> closed{false};
  // The writer sleeps on `wake`; a pending wake-up is one value in it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // The keep-alive period; strand only.
  asio::steady_timer ticker;
  std::atomic<bool> tick_due{false};

  // Wakes the writer to look at the queue and the flags again.
  void notify() { ignore_result(wake.try_send(boost::system::error_code{}), "a wake-up already pending is enough"); }
};

// The two tasks of a logged-in link, started by connect_relay on the link's
// strand.
asio::awaitable<void> link_writer_task(std::shared_ptr<LinkCore> core);
asio::awaitable<void> link_reader_task(std::shared_ptr<LinkCore> core, std::weak_ptr<RelayLink> weak);

// Takes the reply slot of `key` out of the table; completed by the caller
// after the lock is gone, since completing may resume the waiter at once.
std::optional<ReplySender> take_pending(RelayLink& link, const std::string& key);

// Why the link is closed: the bound's reason when it dropped the link, else
// "connection closed".
std::string link_closed_text(const RelayLink& link);

// The bytes of a peer request, counted against kMaxLinkQueue from its
// arrival until its answer is queued. Holding none means the bound was
// passed and the link dropped.
class ServingBytes {
 public:
  ServingBytes(RelayLink& link, std::size_t bytes);
  ~ServingBytes();
  ServingBytes(const ServingBytes&) = delete;
  ServingBytes& operator=(const ServingBytes&) = delete;
  bool held() const { return core_ != nullptr; }

 private:
  std::shared_ptr<LinkCore> core_;
  std::size_t bytes_ = 0;
};

// ---- Reading frames ---------------------------------------------------------------

}  // namespace lorquin
