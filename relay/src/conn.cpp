/*
 * Opens and runs the WebSocket link to the relay. connect_relay parses the link URL, fetches the
 * TLS configuration for an https relay (built on the blocking pool the first time), then spawns
 * connect_on_strand on a fresh strand. That coroutine builds a WsConnOver over plain TCP or TLS
 * and opens it: lookup on the blocking pool, then connect, then handshakes. It then reads a
 * greeting carrying a nonce, sends the session's login, reads the welcome and records it on the
 * blocking pool. Only after all of that does it build the RelayLink and spawn its writer and
 * reader tasks on the same strand. Each WsConn operation is bounded by a read or write watchdog
 * timer that aborts the socket once its deadline passes; control frames push the read deadline
 * back.
 */
#include "relay/src/conn.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "relay/src/async.hpp"
#include "relay/src/http.hpp"
#include "relay/src/link_core.hpp"
#include "relay/src/ossl.hpp"
#include "relay/src/sockets.hpp"
#include "relay/src/tls.hpp"

namespace lorquin {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Explicit instantiation: the bridge for SharedRelayLink is compiled in this unit.
template std::expected<SharedRelayLink, std::string> run_on_relay_runtime<SharedRelayLink>(
    RelayTask<SharedRelayLink>, std::chrono::milliseconds);

namespace {

std::mutex limits_mutex;
// Read and written only under limits_mutex. link_limits hands out a copy, and connect_relay takes
// one copy per connect, so a later set_link_limits does not change a connect under way.
LinkLimits current_limits;

// For example, unreachable("bad URL") gives "relay not reachable (bad URL)".
std::string unreachable(std::string_view why) { return fmt::format("relay not reachable ({})", why); }

}  // namespace

LinkLimits link_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

void set_link_limits(const LinkLimits& limits) {
  std::lock_guard lock(limits_mutex);
  current_limits = limits;
}

// Seconds scaled to milliseconds, with the fraction truncated by the cast.
std::uint64_t unix_time_ms() { return static_cast<std::uint64_t>(unix_now() * 1000); }

// ---- TLS --------------------------------------------------------------------

class TlsClientConfig {
 public:
  TlsClientConfig() : context(ssl::context::tls_client) {}
  ssl::context context;
};

// Each bundle file is read up to kMaxCaBundle. Unreadable files are skipped, but a file whose
// certificates cannot be added fails the whole build.
std::expected<std::shared_ptr<TlsClientConfig>, std::string> build_tls_client_config(
    const std::vector<std::string>& bundle_paths) {
  auto config = std::make_shared<TlsClientConfig>();
  SSL_CTX* native = config->context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // Chain and host name are verified on every link (the host name is bound
  // per connection in open_connection).
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  std::size_t found = 0;
  for (const auto& path : bundle_paths) {
    // Past the maximum, the certificates of the file's head are kept.
    auto text = read_regular_file(path, kMaxCaBundle, Overrun::keep_head);
    if (!text) continue;
    const auto certs = parse_pem_certificates(text->bytes);
    if (auto added = add_trusted_roots(native, certs); !added) return std::unexpected(std::move(added.error()));
    found += certs.size();
  }
  // The built-in roots are used only when no bundle file yielded a certificate; they are not added
  // on top of a system bundle.
  if (found == 0) {
    if (auto added = add_trusted_roots(native, builtin_roots()); !added)
      return std::unexpected(std::move(added.error()));
  }
  // Errors left on OpenSSL's queue by the parsing are cleared, so they are not picked up by a
  // later, unrelated TLS call.
  clear_openssl_errors();
  return config;
}

std::size_t tls_trust_anchor_count(const TlsClientConfig& config) {
  // Counts every object in the store, not only certificates. The const_cast is there because
  // native_handle is not const.
  X509_STORE* store = SSL_CTX_get_cert_store(const_cast<ssl::context&>(config.context).native_handle());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  return objects ? static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) : 0;
}

std::expected<std::shared_ptr<TlsClientConfig>, std::string> tls_client_config() {
  note_trusted_roots_taken();
  // Built once for the process. A failed build is kept as well, so every later call returns the
  // same error.
  static const auto config = build_tls_client_config({std::begin(kSystemCaBundles), std::end(kSystemCaBundles)});
  return config;
}

std::expected<void, std::string> trust_extra_roots(std::string_view pem) {
  auto config = tls_client_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // Adds the roots to the shared configuration, so every link opened afterwards trusts them too.
  return add_trusted_roots((*config)->context.native_handle(), parse_pem_certificates(pem));
}

// ---- URLs -------------------------------------------------------------------

std::string websocket_url(std::string_view relay_url) {
  while (relay_url.ends_with('/')) relay_url.remove_suffix(1);
  // Trailing slashes are removed first. Then https becomes wss and http becomes ws, while any
  // other text is kept as it is before the v1 path is appended.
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
  // A label ending in "v2" selects the v2 path. Any other label, including an empty one, selects
  // v1.
  return stream_label.size() >= 2 && stream_label.ends_with("v2") ? kLinkPathV2 : kLinkPathV1;
}

std::string link_url(std::string_view relay_url, std::string_view stream_label) {
  std::string url = websocket_url(relay_url);
  const std::string_view path = link_path(stream_label);
  // Replaces every occurrence of the v1 path, not only the trailing one. The search resumes past
  // the inserted path.
  for (std::size_t at = url.find(kLinkPathV1); at != std::string::npos; at = url.find(kLinkPathV1, at + path.size()))
    url.replace(at, kLinkPathV1.size(), path);
  return url;
}

// ---- The WebSocket connection -------------------------------------------------

WsConn::WsConn(LinkStrand strand) : strand_(strand), read_dog_(strand), write_dog_(strand) {}

namespace {

// The relay's host looked up on the blocking pool: Asio's own asynchronous
// lookup would start a thread of its own, outside the runtime.
struct ResolveJob {
  std::string host;
  std::string port;
  std::pair<tcp::resolver::results_type, error_code> operator()() const {
    // The resolve is synchronous on this pool thread. Its error is returned in the pair rather
    // than thrown, so run_blocking does not rethrow it.
    tcp::resolver resolver(relay_runtime().blocking());
    error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    return {std::move(endpoints), ec};
  }
};

}  // namespace

asio::awaitable<std::expected<void, std::string>> WsConn::open(const Url& url, std::chrono::milliseconds limit) {
  // One read-watchdog deadline covers lookup, connect and both handshakes. After it fires, each
  // later step is skipped, and the result is a timeout rather than the error the abort caused.
  arm(read_dog_, limit);
  ResolveJob resolve{url.host, std::to_string(url.port)};
  auto [endpoints, ec] = co_await run_blocking(std::move(resolve));
  if (!ec && !read_dog_.fired) ec = co_await connect_closed_on_exec(socket(), endpoints);
  if (!ec && !read_dog_.fired) ec = co_await handshake(url);
  disarm(read_dog_);
  if (read_dog_.fired) co_return std::unexpected(std::string(kTimedOut));
  if (ec) {
    ignore_result(note_memory_error(ec), "counted, the failure is said as memory whatever its text");
    co_return std::unexpected(ec.message());
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<ReadResult> WsConn::read_message(std::chrono::milliseconds limit) {
  arm(read_dog_, limit);
  // Kept so that a control frame can push the deadline back by this same amount.
  read_limit_ = limit;
  ReadResult result;
  beast::flat_buffer buffer;
  // The buffer holds what was read; the count says nothing more.
  const error_code ec = std::get<0>(co_await do_read(buffer));
  disarm(read_dog_);
  ignore_result(note_memory_error(ec), "counted, the link's end is said as memory whatever its text");
  result.ec = ec;
  // Checked apart from ec: a watchdog abort also ends the read with an error, and the caller tests
  // timed_out first.
  result.timed_out = read_dog_.fired;
  if (!ec) {
    result.binary = !got_text();
    result.data = beast::buffers_to_string(buffer.data());
  }
  co_return result;
}

asio::awaitable<error_code> WsConn::write_text(std::string_view text, std::chrono::milliseconds limit) {
  arm(write_dog_, limit);
  auto ec = co_await do_write(text);
  disarm(write_dog_);
  ignore_result(note_memory_error(ec), "counted, the link's end is said as memory whatever its text");
  co_return ec;
}

asio::awaitable<error_code> WsConn::ping(std::chrono::milliseconds limit) {
  arm(write_dog_, limit);
  auto ec = co_await do_ping();
  disarm(write_dog_);
  ignore_result(note_memory_error(ec), "counted, the link's end is said as memory whatever its text");
  co_return ec;
}

asio::awaitable<void> WsConn::close(std::chrono::milliseconds limit) {
  arm(write_dog_, limit);
  ignore_result(co_await do_close(), "a link that cannot close cleanly is dropped all the same");
  disarm(write_dog_);
}

void WsConn::abort() {
  // The watchdogs are stopped first, so that a wait already queued does nothing. Closing the
  // socket ends any pending operation with an error.
  stop_watchdogs();
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

void WsConn::control_frame_arrived() {
  // Only the deadline moves. The pending timer, when it expires, finds the later deadline and
  // waits again. With a 30 s limit and a ping at 25 s, the deadline becomes 55 s; the timer wakes
  // at 30 s and re-waits.
  read_dog_.deadline = Clock::now() + read_limit_;
  if (control_hook_) control_hook_();
}

void WsConn::arm(Watchdog& dog, std::chrono::milliseconds limit) {
  dog.deadline = Clock::now() + limit;
  dog.active = true;
  dog.fired = false;
  // The timer is restarted only when no wait is pending or the pending one ends after the new
  // deadline. An earlier pending wait is left alone and will re-wait when it finds the later
  // deadline.
  if (!dog.waiting || dog.timer.expiry() > dog.deadline) wait(dog);
}

void WsConn::wait(Watchdog& dog) {
  // Each wait gets a fresh id. expires_at cancels the previous wait, whose handler then sees a
  // stale id and returns without clearing `waiting`.
  const std::uint64_t id = ++dog.wait_id;
  dog.waiting = true;
  dog.timer.expires_at(dog.deadline);
  // The captured shared pointer keeps the connection, and with it `dog`, alive until the handler
  // runs.
  dog.timer.async_wait([self = shared_from_this(), &dog, id](error_code ec) {
    if (id != dog.wait_id) return;  // replaced by a sooner wait
    dog.waiting = false;
    // ec means the wait was cancelled. !active means the operation finished and disarmed first.
    if (ec || !dog.active) return;
    if (Clock::now() < dog.deadline) {
      self->wait(dog);  // pushed back meanwhile
      return;
    }
    dog.fired = true;
    self->abort();
  });
}

void WsConn::stop_watchdogs() {
  for (Watchdog* dog : {&read_dog_, &write_dog_}) {
    dog->active = false;
    dog->timer.cancel();
  }
}

namespace {

// Next is either a plain tcp::socket or an ssl::stream over one. The TLS handshake is compiled in
// only for the latter.
template <class Next>
class WsConnOver final : public WsConn {
 public:
  template <class... Args>
  explicit WsConnOver(LinkStrand strand, Args&&... args) : WsConn(strand), ws_(strand, std::forward<Args>(args)...) {
    configure(ws_);
  }
  // Resets the control callback, which captured `this`.
  ~WsConnOver() override { ws_.control_callback(); }

 protected:
  // The lowest layer is the TCP socket even under TLS, so connect and abort act on the raw socket.
  tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<error_code> handshake(const Url& url) override {
    error_code ec;
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      // A host that cannot be bound ends with invalid_argument before any TLS handshake starts.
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
    // Every message is sent as a text frame.
    ws_.text(true);
    co_return std::get<0>(co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable)));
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
  template <class Ws>
  void configure(Ws& ws) {
    // auto_fragment is off, so each message goes out as one frame, written through a
    // kLinkWriteBuffer-sized buffer.
    ws.read_message_max(kMaxLinkMessage);
    ws.write_buffer_bytes(kLinkWriteBuffer);
    ws.auto_fragment(false);
    // The handshake request is the URL alone: no agent, no extra headers.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    // Runs for ping, pong and close frames alike.
    ws.control_callback([this](websocket::frame_type, beast::string_view) { control_frame_arrived(); });
  }

  websocket::stream<Next> ws_;
};

// The connection ended (rather than failed) while the login was under way.
bool connection_ended(const error_code& ec) {
  // These mean the relay ended the connection. read_login_answer reports them as a refused login
  // rather than an unreachable relay.
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated;
}

// The next login frame as JSON; ping, pong and binary frames are skipped,
// each restarting the wait.
[[nodiscard]] asio::awaitable<std::expected<Json, std::string>> read_login_answer(WsConn& conn, std::chrono::milliseconds limit) {
  // Each pass re-arms the read limit in full, so every binary frame grants the answer another
  // whole limit. The timeout is tested before ec because a watchdog abort sets both.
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

// ---- Opening a link ---------------------------------------------------------------------

namespace {

// built is set only after the first build returns, even a failed one, because the failure is
// cached too. Calls racing before then also go to the pool, where the function-local static makes
// one of them build and the others wait.
[[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<TlsClientConfig>, std::string>> shared_tls_config() {
  // The first build reads the system bundles: not on a worker thread.
  static std::atomic<bool> built{false};
  if (built.load()) co_return tls_client_config();
  auto build = [] { return tls_client_config(); };
  auto config = co_await run_blocking(std::move(build));
  built = true;
  co_return config;
}

[[nodiscard]] std::expected<Url, std::string> parse_link_url(const std::string& url) {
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

// `tls` is set for an https relay only.
[[nodiscard]] asio::awaitable<std::expected<SharedRelayLink, std::string>> connect_on_strand(
    LinkStrand strand, SharedRelaySession session, std::string link_kind, SharedPeerHandler peer_handler,
    LinkEvents events, PeerFailures peer_failures, Url url, std::shared_ptr<TlsClientConfig> tls,
    LinkLimits limits) {
  std::shared_ptr<WsConn> conn;
  if (tls)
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

  if (auto opened = co_await conn->open(url, limits.connect); !opened)
    co_return std::unexpected(unreachable(opened.error()));

  auto greeting = co_await read_login_answer(*conn, limits.login_frame);
  if (!greeting) co_return std::unexpected(greeting.error());
  // The nonce is passed into the session's login message.
  const std::string nonce = json_member_string_or(*greeting, "nonce");

  // The login frame's send is bounded like its answer: a relay that stops
  // reading cannot hold the login longer than a login frame's limit.
  const Json login = session->login_message(link_kind, nonce);
  if (auto ec = co_await conn->write_text(dump_json(login), limits.login_frame))
    co_return std::unexpected(unreachable(conn->write_timed_out() ? kTimedOut : ec.message()));

  auto answer = co_await read_login_answer(*conn, limits.login_frame);
  if (!answer) co_return std::unexpected(answer.error());
  const std::string* type = json_member_string(*answer, "type");
  // Any frame whose type is not "welcome" counts as refusal. The relay's own "error" text is used
  // when it sent one.
  if (!type || *type != "welcome") {
    const std::string* error = json_member_string(*answer, "error");
    co_return std::unexpected(error ? *error : std::string(kLoginRefused));
  }
  // The relay 2.0 session records the welcome in a file and checks the log
  // it shows; a link whose welcome cannot be recorded is not opened.
  auto record_welcome = [session, welcome = std::move(*answer)] { return session->on_welcome(welcome); };
  // Recording may write a file, so it runs on the blocking pool. If it fails, the dropper aborts
  // the connection.
  auto recorded = co_await run_blocking(std::move(record_welcome));
  if (!recorded) co_return std::unexpected(recorded.error());

  auto link = std::make_shared<RelayLink>();
  link->link_kind = std::move(link_kind);
  link->relay_session = std::move(session);
  link->core = std::make_shared<LinkCore>(conn, limits);
  link->last_seen_ms = unix_time_ms();
  link->peer_handler = std::move(peer_handler);
  link->events = std::move(events);
  link->peer_failures = std::move(peer_failures);
  // The hook holds the link only weakly, so the connection's callback does not keep the link
  // alive.
  conn->on_control([weak = std::weak_ptr<RelayLink>(link)] {
    if (auto alive = weak.lock()) alive->last_seen_ms = unix_time_ms();
  });
  // Both tasks are detached on the link's strand. How they end is not reported to this connect.
  asio::co_spawn(strand, link_writer_task(link->core), asio::detached);
  asio::co_spawn(strand, link_reader_task(link->core, link), asio::detached);
  dropper.keep = true;
  co_return link;
}

}  // namespace

RelayTask<SharedRelayLink> connect_relay(SharedRelaySession session, std::string link_kind,
                                         SharedPeerHandler peer_handler, LinkEvents events,
                                         PeerFailures peer_failures) {
  // The limits are copied once, so every step of this connect uses the same values.
  const LinkLimits limits = link_limits();
  auto url = parse_link_url(link_url(session->relay_url(), session->stream_label()));
  if (!url) co_return std::unexpected(url.error());
  // Only a TLS link needs the roots: a relay on this machine over plain
  // http never pays for reading the bundles (thousands of allocations).
  std::shared_ptr<TlsClientConfig> tls;
  if (url->scheme == "https") {
    auto config = co_await shared_tls_config();
    // A cancellation that came while the configuration was built on the
    // blocking pool reached no pending operation: honour it here, or the
    // connect would go on until its own limits end it.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(std::string(kTimedOut));
    if (!config) co_return std::unexpected(unreachable(config.error()));
    tls = std::move(*config);
  }
  // The connection and both link tasks live on one strand of their own, so
  // that the socket is never used from two threads at once.
  auto strand = asio::make_strand(relay_runtime().workers());
  // The connect runs on the new strand, and its result is awaited here. The link's tasks stay on
  // that strand afterwards.
  co_return co_await asio::co_spawn(strand,
                                    connect_on_strand(strand, std::move(session), std::move(link_kind),
                                                      std::move(peer_handler), std::move(events),
                                                      std::move(peer_failures), std::move(*url), std::move(tls),
                                                      limits),
                                    asio::use_awaitable);
}

}  // namespace lorquin
