#include "relay/src/conn.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <fstream>
#include <random>
#include <variant>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "relay/src/async.hpp"
#include "relay/src/http.hpp"
#include "relay/src/tls.hpp"

namespace lorquin {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

template std::expected<SharedRelayLink, std::string> run_on_relay_runtime<SharedRelayLink>(
    RelayTask<SharedRelayLink>, std::chrono::milliseconds);

namespace {

std::mutex limits_mutex;
LinkLimits current_limits;

std::string unreachable(std::string_view why) { return fmt::format("relay not reachable ({})", why); }

// A string member of an object frame, or none (also for frames that are not objects).
const std::string* string_member(const Json& frame, std::string_view key) {
  if (!frame.is_object()) return nullptr;
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string string_or_empty(const Json& frame, std::string_view key) {
  const std::string* value = string_member(frame, key);
  return value ? *value : std::string();
}

}  // namespace

LinkLimits link_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

void set_link_limits(const LinkLimits& limits) {
  std::lock_guard lock(limits_mutex);
  current_limits = limits;
}

std::uint64_t unix_time_ms() { return static_cast<std::uint64_t>(unix_now() * 1000); }

// ---- TLS --------------------------------------------------------------------

class TlsClientConfig {
 public:
  TlsClientConfig() : context(ssl::context::tls_client) {}
  ssl::context context;
};

std::shared_ptr<TlsClientConfig> build_tls_client_config(const std::vector<std::string>& bundle_paths) {
  auto config = std::make_shared<TlsClientConfig>();
  SSL_CTX* native = config->context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // Chain and host name are verified on every link (the host name is bound
  // per connection in open_connection).
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  std::size_t found = 0;
  for (const auto& path : bundle_paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text(kMaxCaBundle, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    for (auto& cert : parse_pem_certificates(text)) {
      add_trusted_root(native, cert.get());
      ++found;
    }
  }
  if (found == 0) {
    for (const auto& cert : builtin_roots()) add_trusted_root(native, cert.get());
  }
  ERR_clear_error();
  return config;
}

std::size_t tls_trust_anchor_count(const TlsClientConfig& config) {
  X509_STORE* store = SSL_CTX_get_cert_store(const_cast<ssl::context&>(config.context).native_handle());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  return objects ? static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) : 0;
}

std::shared_ptr<TlsClientConfig> tls_client_config() {
  static const std::shared_ptr<TlsClientConfig> config =
      build_tls_client_config({std::begin(kSystemCaBundles), std::end(kSystemCaBundles)});
  return config;
}

void trust_extra_roots(std::string_view pem) {
  auto config = tls_client_config();
  for (auto& cert : parse_pem_certificates(pem)) add_trusted_root(config->context.native_handle(), cert.get());
}

// ---- URLs -------------------------------------------------------------------

std::string websocket_url(std::string_view relay_url) {
  while (relay_url.ends_with('/')) relay_url.remove_suffix(1);
  std::string url;
  if (relay_url.starts_with("https://"))
    url = "wss://" + std::string(relay_url.substr(8));
  else if (relay_url.starts_with("http://"))
    url = "ws://" + std::string(relay_url.substr(7));
  else
    url = std::string(relay_url);
  return url + std::string(kLinkPathV1);
}

std::string_view link_path(std::string_view stream_label) {
  return stream_label.size() >= 2 && stream_label.ends_with("v2") ? kLinkPathV2 : kLinkPathV1;
}

std::string link_url(std::string_view relay_url, std::string_view stream_label) {
  std::string url = websocket_url(relay_url);
  const std::string_view path = link_path(stream_label);
  for (std::size_t at = url.find(kLinkPathV1); at != std::string::npos; at = url.find(kLinkPathV1, at + path.size()))
    url.replace(at, kLinkPathV1.size(), path);
  return url;
}

// ---- The WebSocket connection -------------------------------------------------

namespace {

struct ReadResult {
  error_code ec;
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
  explicit Watchdog(const Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  Clock::time_point deadline;
  std::uint64_t wait_id = 0;  // the wait whose handler counts
  bool waiting = false;
  bool active = false;
  bool fired = false;
};

// One WebSocket over TCP, with or without TLS. Every member runs on the
// link's strand.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  explicit WsConn(Strand strand) : strand_(strand), resolver_(strand), read_dog_(strand), write_dog_(strand) {}
  virtual ~WsConn() = default;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  const Strand& strand() const { return strand_; }

  // Resolve, connect, TLS and WebSocket handshakes under one deadline; the
  // error's text, or "timed out".
  asio::awaitable<std::expected<void, std::string>> open(const Url& url, std::chrono::milliseconds limit) {
    arm(read_dog_, limit);
    error_code ec;
    auto endpoints = co_await resolver_.async_resolve(url.host, std::to_string(url.port),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_connect(socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) ec = co_await handshake(url);
    disarm(read_dog_);
    if (read_dog_.fired) co_return std::unexpected(std::string(kTimedOut));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  // The next data message, under a deadline that any control frame restarts.
  asio::awaitable<ReadResult> read_message(std::chrono::milliseconds limit) {
    arm(read_dog_, limit);
    read_limit_ = limit;
    ReadResult result;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await do_read(buffer);
    (void)n;
    disarm(read_dog_);
    result.ec = ec;
    result.timed_out = read_dog_.fired;
    if (!ec) {
      result.binary = !got_text();
      result.data = beast::buffers_to_string(buffer.data());
    }
    co_return result;
  }

  asio::awaitable<error_code> write_text(std::string_view text, std::chrono::milliseconds limit) {
    arm(write_dog_, limit);
    auto ec = co_await do_write(text);
    disarm(write_dog_);
    co_return ec;
  }

  asio::awaitable<error_code> ping(std::chrono::milliseconds limit) {
    arm(write_dog_, limit);
    auto ec = co_await do_ping();
    disarm(write_dog_);
    co_return ec;
  }

  // A close message without a status code; errors are of no interest.
  asio::awaitable<void> close(std::chrono::milliseconds limit) {
    arm(write_dog_, limit);
    (void)co_await do_close();
    disarm(write_dog_);
  }

  // Ends every pending operation on the connection.
  void abort() {
    stop_watchdogs();
    resolver_.cancel();
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  bool write_timed_out() const { return write_dog_.fired; }

  // Told of every ping, pong and close frame that arrives.
  void on_control(std::function<void()> hook) { control_hook_ = std::move(hook); }

 protected:
  virtual tcp::socket& socket() = 0;
  virtual asio::awaitable<error_code> handshake(const Url& url) = 0;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> do_read(beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  virtual asio::awaitable<error_code> do_write(std::string_view text) = 0;
  virtual asio::awaitable<error_code> do_ping() = 0;
  virtual asio::awaitable<error_code> do_close() = 0;

  // Called by the WebSocket layer inside a read.
  void control_frame_arrived() {
    read_dog_.deadline = Clock::now() + read_limit_;
    if (control_hook_) control_hook_();
  }

  template <class Ws>
  void configure(Ws& ws) {
    ws.read_message_max(kMaxLinkMessage);
    ws.write_buffer_bytes(kLinkWriteBuffer);
    ws.auto_fragment(false);
    // The handshake request is the URL alone: no agent, no extra headers.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws.control_callback([this](websocket::frame_type, beast::string_view) { control_frame_arrived(); });
  }

 private:
  void arm(Watchdog& dog, std::chrono::milliseconds limit) {
    dog.deadline = Clock::now() + limit;
    dog.active = true;
    dog.fired = false;
    if (!dog.waiting || dog.timer.expiry() > dog.deadline) wait(dog);
  }
  static void disarm(Watchdog& dog) { dog.active = false; }
  void wait(Watchdog& dog) {
    const std::uint64_t id = ++dog.wait_id;
    dog.waiting = true;
    dog.timer.expires_at(dog.deadline);
    dog.timer.async_wait([self = shared_from_this(), &dog, id](error_code ec) {
      if (id != dog.wait_id) return;  // replaced by a sooner wait
      dog.waiting = false;
      if (ec || !dog.active) return;
      if (Clock::now() < dog.deadline) {
        self->wait(dog);  // pushed back meanwhile
        return;
      }
      dog.fired = true;
      self->abort();
    });
  }
  // Stops the watchdogs' waits, which hold the connection.
  void stop_watchdogs() {
    for (Watchdog* dog : {&read_dog_, &write_dog_}) {
      dog->active = false;
      dog->timer.cancel();
    }
  }

  Strand strand_;
  tcp::resolver resolver_;
  Watchdog read_dog_;
  Watchdog write_dog_;
  std::chrono::milliseconds read_limit_{0};
  std::function<void()> control_hook_;
};

template <class Next>
class WsConnOver final : public WsConn {
 public:
  template <class... Args>
  explicit WsConnOver(Strand strand, Args&&... args) : WsConn(strand), ws_(strand, std::forward<Args>(args)...) {
    configure(ws_);
  }
  ~WsConnOver() override { ws_.control_callback(); }

 protected:
  tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<error_code> handshake(const Url& url) override {
    error_code ec;
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      if (!bind_tls_peer_name(ws_.next_layer().native_handle(), url.host, url.ip_literal))
        co_return make_error_code(boost::system::errc::invalid_argument);
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
    co_await ws_.async_handshake(url.authority(), url.target, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> do_read(beast::flat_buffer& buffer) override {
    co_return co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  }
  bool got_text() const override { return ws_.got_text(); }
  asio::awaitable<error_code> do_write(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> do_ping() override {
    auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> do_close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  websocket::stream<Next> ws_;
};

// The connection ended (rather than failed) while the login was under way.
bool connection_ended(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated;
}

// The next login frame as JSON; ping, pong and binary frames are skipped,
// each restarting the wait.
asio::awaitable<std::expected<Json, std::string>> read_login_answer(WsConn& conn, std::chrono::milliseconds limit) {
  for (;;) {
    ReadResult read = co_await conn.read_message(limit);
    if (read.timed_out) co_return std::unexpected(unreachable(kTimedOut));
    if (read.ec && connection_ended(read.ec)) co_return std::unexpected(std::string(kLoginRefused));
    if (read.ec) co_return std::unexpected(unreachable(read.ec.message()));
    if (read.binary) continue;
    auto value = parse_json_text(read.data);
    if (!value) co_return std::unexpected(std::string(kBadRelayAnswer));
    co_return std::move(*value);
  }
}

}  // namespace

// ---- The link record ------------------------------------------------------------------

struct ReplySlot {
  explicit ReplySlot(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(error_code, Json)> channel;
  std::atomic<bool> sent{false};
};

ReplySender::ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    drop();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { drop(); }

void ReplySender::drop() {
  // Closing also discards a value already in the slot, so only an unused
  // slot is closed.
  if (slot_ && !slot_->sent.load()) slot_->channel.close();
  slot_.reset();
}

void ReplySender::send(Json frame) {
  if (!slot_) return;
  slot_->sent = true;
  (void)slot_->channel.try_send(error_code{}, std::move(frame));
}

LinkStream::LinkStream(std::string sid_, std::weak_ptr<RelayLink> owner, SecretKey key, std::uint64_t first_seq)
    : sid(std::move(sid_)), owner_link(std::move(owner)), recv_key(key), recv_seq(first_seq) {}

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
  std::atomic<bool> closed{false};
  // The writer sleeps on `wake`; a pending wake-up is one value in it.
  asio::experimental::concurrent_channel<void(error_code)> wake;
  // The keep-alive period; strand only.
  asio::steady_timer ticker;
  std::atomic<bool> tick_due{false};

  // Wakes the writer to look at the queue and the flags again.
  void notify() { (void)wake.try_send(error_code{}); }
};

RelayLink::~RelayLink() {
  if (!core) return;
  {
    std::lock_guard lock(core->outgoing_mutex);
    core->record_gone = true;
  }
  core->notify();
}

bool RelayLink::closed() const { return !core || core->closed.load(); }

// ---- Link tasks -------------------------------------------------------------------------

namespace {

// Marks a keep-alive tick due every period, the first one period after the
// start, until the writer cancels it.
void run_ticker(const std::shared_ptr<LinkCore>& core, Clock::time_point next) {
  core->ticker.expires_at(next);
  core->ticker.async_wait([core, next](error_code ec) {
    if (ec) return;
    core->tick_due = true;
    core->notify();
    Clock::time_point after = next + core->limits.keep_alive;
    run_ticker(core, std::max(after, Clock::now()));
  });
}

asio::awaitable<void> link_writer_task(std::shared_ptr<LinkCore> core) {
  run_ticker(core, Clock::now() + core->limits.keep_alive);
  // The three sources are tried from a rotating start, so none has priority.
  std::minstd_rand pick(std::random_device{}());
  try {
    for (bool running = true; running;) {
      std::optional<std::string> frame;
      bool queue_closed = false;
      bool flag_changed = core->closed.load();
      {
        std::lock_guard lock(core->outgoing_mutex);
        if (!core->outgoing.empty()) {
          frame = std::move(core->outgoing.front());
          core->outgoing.pop_front();
        }
        // A link whose last holder has gone still sends what was queued
        // before: link_send said those frames were on their way.
        queue_closed = core->record_gone && !frame;
        flag_changed = flag_changed || queue_closed;
      }
      bool tick = core->tick_due.exchange(false);
      if (!frame && !queue_closed && !tick && !flag_changed) {
        (void)co_await core->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      const unsigned start = pick() % 3;
      for (unsigned i = 0; i < 3; ++i) {
        const unsigned which = (start + i) % 3;
        if (which == 0 && frame) {
          if (co_await core->conn->write_text(*frame, core->limits.write)) running = false;
          frame.reset();
          break;
        }
        if (which == 1 && (queue_closed || flag_changed)) {
          running = false;
          break;
        }
        if (which == 2 && tick) {
          if (co_await core->conn->ping(core->limits.write)) running = false;
          tick = false;
          break;
        }
      }
      // What this pass did not take waits for the next one.
      if (frame) {
        std::lock_guard lock(core->outgoing_mutex);
        core->outgoing.push_front(std::move(*frame));
      }
      if (tick) core->tick_due = true;
    }
    co_await core->conn->close(core->limits.write);
  } catch (...) {
    // Nothing may escape a detached task; the link ends below all the same.
  }
  core->ticker.cancel();
  core->conn->abort();
  std::lock_guard lock(core->outgoing_mutex);
  core->writer_gone = true;
  core->outgoing.clear();
}

asio::awaitable<void> link_reader_task(std::shared_ptr<LinkCore> core, std::weak_ptr<RelayLink> weak) {
  try {
    for (;;) {
      ReadResult read = co_await core->conn->read_message(core->limits.idle);
      if (read.ec) break;
      auto link = weak.lock();
      if (!link) break;
      link->last_seen_ms = unix_time_ms();
      if (link->closed()) break;
      if (read.binary) continue;
      if (auto value = parse_json_text(read.data)) {
        try {
          handle_link_frame(link, std::move(*value));
        } catch (...) {
          // A frame that upsets a handler is dropped; the link stays up.
        }
      }
    }
  } catch (...) {
  }
  if (auto link = weak.lock()) fail_pending_requests(*link);
  core->conn->abort();
}

}  // namespace

// ---- Opening a link ---------------------------------------------------------------------

namespace {

asio::awaitable<std::shared_ptr<TlsClientConfig>> shared_tls_config() {
  // The first build reads the system bundles: not on a worker thread.
  static std::atomic<bool> built{false};
  if (built.load()) co_return tls_client_config();
  auto build = [] { return tls_client_config(); };
  auto config = co_await run_blocking(std::move(build));
  built = true;
  co_return config;
}

std::expected<Url, std::string> parse_link_url(const std::string& url) {
  std::string as_http;
  if (url.starts_with("wss://"))
    as_http = "https://" + url.substr(6);
  else if (url.starts_with("ws://"))
    as_http = "http://" + url.substr(5);
  else
    return std::unexpected(unreachable("unsupported URL scheme"));
  auto parsed = parse_url(as_http);
  if (!parsed) return std::unexpected(unreachable("bad URL"));
  parsed->scheme = url.starts_with("wss://") ? "https" : "http";
  return parsed;
}

asio::awaitable<std::expected<SharedRelayLink, std::string>> connect_on_strand(
    Strand strand, SharedRelaySession session, std::string link_kind, SharedPeerHandler peer_handler,
    LinkEvents events, std::shared_ptr<TlsClientConfig> tls, LinkLimits limits) {
  auto url = parse_link_url(link_url(session->relay_url(), session->stream_label()));
  if (!url) co_return std::unexpected(url.error());

  std::shared_ptr<WsConn> conn;
  if (url->scheme == "https")
    conn = std::make_shared<WsConnOver<ssl::stream<tcp::socket>>>(strand, tls->context);
  else
    conn = std::make_shared<WsConnOver<tcp::socket>>(strand);
  // Any failure from here on drops the connection without a close message.
  struct Dropper {
    std::shared_ptr<WsConn>& conn;
    bool keep = false;
    ~Dropper() {
      if (!keep) conn->abort();
    }
  } dropper{conn};

  if (auto opened = co_await conn->open(*url, limits.connect); !opened)
    co_return std::unexpected(unreachable(opened.error()));

  auto greeting = co_await read_login_answer(*conn, limits.login_frame);
  if (!greeting) co_return std::unexpected(greeting.error());
  const std::string nonce = string_or_empty(*greeting, "nonce");

  // The login frame's send is bounded like its answer: a relay that stops
  // reading cannot hold the login longer than a login frame's limit.
  const Json login = session->login_message(link_kind, nonce);
  if (auto ec = co_await conn->write_text(dump_json(login), limits.login_frame))
    co_return std::unexpected(unreachable(conn->write_timed_out() ? kTimedOut : ec.message()));

  auto answer = co_await read_login_answer(*conn, limits.login_frame);
  if (!answer) co_return std::unexpected(answer.error());
  const std::string* type = string_member(*answer, "type");
  if (!type || *type != "welcome") {
    const std::string* error = string_member(*answer, "error");
    co_return std::unexpected(error ? *error : std::string(kLoginRefused));
  }
  // The relay 2.0 session records the welcome in a file.
  auto record_welcome = [session, welcome = std::move(*answer)] { session->on_welcome(welcome); };
  co_await run_blocking(std::move(record_welcome));

  auto link = std::make_shared<RelayLink>();
  link->link_kind = std::move(link_kind);
  link->relay_session = std::move(session);
  link->core = std::make_shared<LinkCore>(conn, limits);
  link->last_seen_ms = unix_time_ms();
  link->peer_handler = std::move(peer_handler);
  link->events = std::move(events);
  conn->on_control([weak = std::weak_ptr<RelayLink>(link)] {
    if (auto alive = weak.lock()) alive->last_seen_ms = unix_time_ms();
  });
  asio::co_spawn(strand, link_writer_task(link->core), asio::detached);
  asio::co_spawn(strand, link_reader_task(link->core, link), asio::detached);
  dropper.keep = true;
  co_return link;
}

}  // namespace

RelayTask<SharedRelayLink> connect_relay(SharedRelaySession session, std::string link_kind,
                                         SharedPeerHandler peer_handler, LinkEvents events) {
  const LinkLimits limits = link_limits();
  auto tls = co_await shared_tls_config();
  // A cancellation that came while the configuration was built on the
  // blocking pool reached no pending operation: honour it here, or the
  // connect would go on until its own limits end it.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(std::string(kTimedOut));
  // The connection and both link tasks live on one strand of their own, so
  // that the socket is never used from two threads at once.
  auto strand = asio::make_strand(relay_runtime().workers());
  co_return co_await asio::co_spawn(strand,
                                    connect_on_strand(strand, std::move(session), std::move(link_kind),
                                                      std::move(peer_handler), std::move(events), std::move(tls),
                                                      limits),
                                    asio::use_awaitable);
}

// ---- Using a link ---------------------------------------------------------------------------

std::expected<void, std::string> link_send(const RelayLink& link, const Json& frame) {
  if (link.closed()) return std::unexpected(std::string(kConnectionClosed));
  std::string text = dump_json(frame);
  {
    std::lock_guard lock(link.core->outgoing_mutex);
    if (link.core->writer_gone) return std::unexpected(std::string(kConnectionClosed));
    link.core->outgoing.push_back(std::move(text));
  }
  link.core->notify();
  return {};
}

namespace {

// Takes the reply slot of `key` out of the table; completed by the caller
// after the lock is gone, since completing may resume the waiter at once.
std::optional<ReplySender> take_pending(RelayLink& link, const std::string& key) {
  std::lock_guard lock(link.pending_mutex);
  auto it = link.pending_replies.find(key);
  if (it == link.pending_replies.end()) return std::nullopt;
  std::optional<ReplySender> sender(std::move(it->second));
  link.pending_replies.erase(it);
  return sender;
}

void handle_stream_frame(const SharedRelayLink& link, const std::string& type, Json frame) {
  std::string sid;
  if (const std::string* text = string_member(frame, "sid"))
    sid = *text;
  else
    sid = dump_json(frame.is_object() && frame.contains("sid") ? frame["sid"] : Json());

  if (type == "stream_open") {
    if (link->events && link->link_kind == "node") {
      (*link->events)(frame);
      return;
    }
    Json refusal = Json::object();
    refusal["type"] = "stream_close";
    refusal["sid"] = sid;
    refusal["reason"] = "not accepted here";
    (void)link_send(*link, refusal);
    return;
  }
  if (type == "stream_close" || type == "stream_accept" || type == "stream_reject") {
    if (auto sender = take_pending(*link, "sopen:" + sid)) {
      sender->send(std::move(frame));
      return;
    }
  }
  std::shared_ptr<LinkStream> stream;
  {
    std::lock_guard lock(link->streams_mutex);
    auto it = link->streams.find(sid);
    if (it == link->streams.end()) return;
    stream = it->second;
  }
  if (type == "stream_data" && !stream->is_closed.load()) {
    std::expected<Bytes, std::string> plain = std::unexpected(std::string("frame out of order"));
    {
      std::lock_guard lock(stream->recv_seq_mutex);
      auto seq = frame.find("seq");
      if (seq != frame.end() && seq->is_number_unsigned() && seq->get<std::uint64_t>() == stream->recv_seq) {
        plain = open_stream_frame(stream->recv_key, stream->recv_seq, stream->sid, string_or_empty(frame, "blob"));
        if (plain) ++stream->recv_seq;
      }
    }
    if (!plain) {
      fail_stream(*stream, plain.error());
      return;
    }
    if (plain->empty()) return;
    std::shared_ptr<const StreamDataHandler> handler;
    {
      std::lock_guard lock(stream->on_data_mutex);
      handler = stream->on_data;
    }
    if (handler) (*handler)(*stream, (*plain)[0], ByteView(*plain).subspan(1));
    return;
  }
  if (type == "stream_close") {
    const std::string* reason = string_member(frame, "reason");
    close_stream(*stream, reason ? *reason : "closed");
  }
}

}  // namespace

void handle_link_frame(const SharedRelayLink& link, Json frame) {
  const std::string* type_text = string_member(frame, "type");
  const std::string type = type_text ? *type_text : std::string();
  if (type.size() > 6 && type.starts_with("stream_")) {
    handle_stream_frame(link, type, std::move(frame));
    return;
  }
  std::optional<std::string> key;
  if (const std::string* rid = string_member(frame, "rid"))
    key = *rid;
  else if (const std::string* id = string_member(frame, "id"); id && type == "res")
    key = "res:" + *id;
  if (key) {
    if (auto sender = take_pending(*link, *key)) {
      sender->send(std::move(frame));
      return;
    }
  }
  if (type == "req") {
    if (link->peer_handler)
      asio::co_spawn(relay_runtime().workers(), serve_peer_request(std::move(frame), link, link->peer_handler),
                     asio::detached);
    return;
  }
  link->relay_session->on_relay_event(frame);
  if (link->events) (*link->events)(frame);
}

void fail_pending_requests(RelayLink& link) {
  if (link.core) {
    link.core->closed = true;
    link.core->notify();
  }
  std::map<std::string, std::shared_ptr<LinkStream>> streams;
  {
    std::lock_guard lock(link.streams_mutex);
    streams.swap(link.streams);
  }
  for (auto& [sid, stream] : streams) close_stream(*stream, "relay connection lost");
  std::map<std::string, ReplySender> pending;
  {
    std::lock_guard lock(link.pending_mutex);
    pending.swap(link.pending_replies);
  }
  // `pending` goes here, outside the lock: each waiter fails with "connection closed".
}

void close_stream(LinkStream& stream, std::string_view reason) {
  if (stream.is_closed.exchange(true)) return;
  {
    std::lock_guard lock(stream.close_reason_mutex);
    stream.close_reason = std::string(reason);
  }
  if (auto link = stream.owner_link.lock()) {
    std::shared_ptr<LinkStream> removed;  // freed after the lock is gone
    std::lock_guard lock(link->streams_mutex);
    auto it = link->streams.find(stream.sid);
    if (it != link->streams.end()) {
      removed = std::move(it->second);
      link->streams.erase(it);
    }
  }
  {
    std::shared_ptr<const StreamDataHandler> data;
    std::lock_guard lock(stream.on_data_mutex);
    data.swap(stream.on_data);
  }
  std::optional<StreamCloseHandler> on_close;
  {
    std::lock_guard lock(stream.on_close_mutex);
    on_close.swap(stream.on_close);
  }
  if (on_close && *on_close) (*on_close)(stream, std::string(reason));
}

void fail_stream(LinkStream& stream, std::string_view reason) {
  if (stream.is_closed.load()) return;
  if (auto link = stream.owner_link.lock()) {
    Json frame = Json::object();
    frame["type"] = "stream_close";
    frame["sid"] = stream.sid;
    frame["reason"] = std::string(reason);
    (void)link_send(*link, frame);
  }
  close_stream(stream, reason);
}

// ---- Requests ---------------------------------------------------------------------------------

std::string new_request_id() {
  std::array<std::uint8_t, 6> bytes{};
  fill_random(bytes);
  std::string rid;
  for (auto b : bytes) rid += fmt::format("{:02x}", b);
  return rid;
}

RelayTask<Json> relay_request(SharedRelayLink link, Json frame, std::chrono::milliseconds timeout) {
  const std::string rid = new_request_id();
  frame["rid"] = rid;
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>(executor);
  {
    std::optional<ReplySender> replaced;  // fails its waiter once the lock is gone
    std::lock_guard lock(link->pending_mutex);
    auto it = link->pending_replies.find(rid);
    if (it != link->pending_replies.end()) {
      replaced.emplace(std::move(it->second));
      it->second = ReplySender(slot);
    } else {
      link->pending_replies.emplace(rid, ReplySender(slot));
    }
  }
  std::expected<Json, std::string> result = std::unexpected(std::string(kConnectionClosed));
  if (link_send(*link, frame)) {
    // The time-out cancels the wait on the slot; it is a plain callback
    // rather than a second awaited operation, which would cost a parallel
    // group per request.
    asio::steady_timer timer(executor, timeout);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    timer.async_wait([slot, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      slot->channel.cancel();
    });
    auto [ec, reply] = co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (!ec)
      result = std::move(reply);
    else if (timed_out->load())
      result = std::unexpected(std::string(kTimedOut));
  }
  (void)take_pending(*link, rid);
  if (!result) co_return result;
  if (const std::string* type = string_member(*result, "type"); type && *type == "error") {
    const std::string* error = string_member(*result, "error");
    co_return std::unexpected(error ? *error : std::string("error"));
  }
  co_return result;
}

RelayTask<Json> relay_list_devices(SharedRelayLink link) {
  Json request = Json::object();
  request["type"] = "devices";
  auto reply = co_await relay_request(link, std::move(request), link_limits().request);
  if (!reply) co_return std::unexpected(reply.error());
  Json devices = Json::array();
  if (auto it = reply->find("devices"); reply->is_object() && it != reply->end() && it->is_array())
    devices = std::move(*it);
  for (auto& device : devices) {
    if (!device.is_object()) continue;  // the relay sends objects; anything else passes unchanged
    const std::string id = string_or_empty(device, "id");
    const std::string* sealed = string_member(device, "name");
    std::optional<std::string> name;
    if (sealed && !sealed->empty()) name = link->relay_session->open_device_name(*sealed, id);
    device["name"] = name ? Json(*name) : Json();
  }
  co_return devices;
}

RelayTask<void> refresh_tenant_state(SharedRelayLink link) {
  const SharedRelaySession session = link->relay_session;
  const auto length = session->log_len();
  if (!length) co_return std::expected<void, std::string>{};
  const LinkLimits limits = link_limits();
  Json log_get = Json::object();
  log_get["type"] = "log_get";
  log_get["since"] = *length;
  auto page = co_await relay_request(link, std::move(log_get), limits.request);
  if (!page) co_return std::unexpected(page.error());
  // Applying a page and storing a key write the session's state files.
  auto apply = [session, page = std::move(*page)] { return session->apply_log_page(page); };
  auto applied = co_await run_blocking(std::move(apply));
  if (!applied) co_return std::unexpected(applied.error());
  for (std::uint64_t epoch : session->missing_epochs()) {
    Json epoch_get = Json::object();
    epoch_get["type"] = "epoch_get";
    epoch_get["epoch"] = epoch;
    auto reply = co_await relay_request(link, std::move(epoch_get), limits.epoch_request);
    if (!reply) continue;
    auto store = [session, epoch, blob = string_or_empty(*reply, "blob")] {
      return session->store_epoch_key(epoch, blob);
    };
    auto stored = co_await run_blocking(std::move(store));
    if (!stored) co_return std::unexpected(stored.error());
  }
  co_return std::expected<void, std::string>{};
}

// ---- Peer requests ------------------------------------------------------------------------------

PeerReply run_peer_handler(const std::string& from, Json request, const PeerHandler& handler) {
  request["from"] = from;
  return handler(request);
}

namespace {

PeerReply json_reply(std::uint16_t status, std::string_view error) {
  Json body = Json::object();
  body["error"] = std::string(error);
  const std::string text = dump_json(body);
  return {status, "application/json", Bytes(text.begin(), text.end())};
}

}  // namespace

asio::awaitable<void> serve_peer_request(Json frame, SharedRelayLink link, SharedPeerHandler handler) {
  try {
    const SharedRelaySession session = link->relay_session;
    const std::string account = session->account_id();
    const std::string device = session->device_id();
    const std::string from = string_or_empty(frame, "from");
    const std::string id = string_or_empty(frame, "id");
    const std::string label = fmt::format("req|{}|{}|{}|{}", account, from, device, id);
    const std::string blob = string_or_empty(frame, "blob");

    auto opened = session->open(label, blob);
    if ((!opened || !session->require_member(from)) && session->log_len()) {
      // This machine may lack the newest key or member: catch up, then retry.
      (void)co_await refresh_tenant_state(link);
      opened = session->open(label, blob);
    }
    std::optional<PeerReply> answer;
    if (!opened) {
      answer = json_reply(400, opened.error());
    } else {
      auto allowed = session->require_member(from);
      if (allowed) {
        Json view;
        if (opened->is_object() && opened->contains("x")) view = (*opened)["x"];
        allowed = session->check_peer_log(from, view);
      }
      if (!allowed) answer = json_reply(403, allowed.error());
    }
    if (!answer) {
      bool failed = false;
      try {
        auto run = [from, request = std::move(*opened), handler]() mutable {
          return run_peer_handler(from, std::move(request), *handler);
        };
        answer = co_await run_blocking(std::move(run));
      } catch (...) {
        failed = true;
      }
      if (failed) answer = json_reply(500, "internal error");
    }

    Json payload = Json::object();
    payload["s"] = answer->status;
    payload["t"] = answer->content_type;
    payload["b"] = base64url_encode(answer->body);
    auto sealed = session->seal(fmt::format("res|{}|{}|{}|{}", account, device, from, id), payload);
    if (!sealed) co_return;
    Json reply = Json::object();
    reply["type"] = "res";
    reply["conn"] = frame.is_object() && frame.contains("conn") ? frame["conn"] : Json();
    reply["id"] = id;
    reply["blob"] = *sealed;
    (void)link_send(*link, reply);
  } catch (...) {
    // A detached task: nothing may escape it.
  }
}

}  // namespace lorquin
