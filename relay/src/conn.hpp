#pragma once
// The relay link: one WebSocket (over TLS for an https relay) that logs in
// with the device key and then carries JSON text frames both ways. Opening
// and login, the link record with its reader and writer tasks, the dispatch
// of incoming frames (replies, peer requests, streams, pushes), and the
// requests that wait for a reply matched by "rid".
//
// The asynchronous operations are tasks on the relay runtime (lib.hpp);
// synchronous code reaches them through run_on_relay_runtime.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/src/crypto.hpp"
#include "relay/src/lib.hpp"

namespace lorquin {

// Largest incoming WebSocket message and frame; a larger one ends the link
// before it is buffered, let alone parsed.
inline constexpr std::size_t kMaxLinkMessage = 12 * 1024 * 1024;
// Outgoing bytes collected before a write; every frame is flushed all the same.
inline constexpr std::size_t kLinkWriteBuffer = 128 * 1024;

inline constexpr std::string_view kConnectionClosed = "connection closed";
inline constexpr std::string_view kLoginRefused = "login refused";
inline constexpr std::string_view kBadRelayAnswer = "bad answer from the relay";
inline constexpr std::string_view kLinkPathV1 = "/v1/ws";
inline constexpr std::string_view kLinkPathV2 = "/v2/ws";

// Time limits of the link. The defaults are the protocol's; tests shorten
// them with set_link_limits, which affects links and requests started later.
struct LinkLimits {
  // Resolve, TCP, TLS and the WebSocket handshake together.
  std::chrono::milliseconds connect{8000};
  // Each frame of the login (greeting, answer); restarted by any frame.
  std::chrono::milliseconds login_frame{8000};
  // A logged-in link that receives nothing for this long is given up.
  std::chrono::milliseconds idle{40000};
  // WebSocket ping period of the writer.
  std::chrono::milliseconds keep_alive{15000};
  // One write to the socket (a frame, a ping or the close message); a relay
  // that stops reading cannot hold the writer for longer.
  std::chrono::milliseconds write{40000};
  // The device list and the log page ("devices", "log_get").
  std::chrono::milliseconds request{30000};
  // One epoch key ("epoch_get").
  std::chrono::milliseconds epoch_request{20000};
  // The viewer's ping request, and the bridge limits of ping and connect.
  std::chrono::milliseconds viewer_ping{4000};
  std::chrono::milliseconds viewer_ping_bridge{5000};
  std::chrono::milliseconds viewer_connect_bridge{30000};
};
LinkLimits link_limits();
void set_link_limits(const LinkLimits& limits);

// Unix time in milliseconds from the wall clock; 0 before the epoch.
std::uint64_t unix_time_ms();

// ---- TLS --------------------------------------------------------------------

// The TLS client configuration shared by every link: TLS 1.2 and 1.3, the
// peer's chain and host name always verified.
class TlsClientConfig;
inline constexpr const char* kSystemCaBundles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                                   "/etc/pki/tls/certs/ca-bundle.crt"};
// Largest bundle file read.
inline constexpr std::size_t kMaxCaBundle = 16 * 1024 * 1024;

// Built on the first call (it reads the system bundles: call it from a
// blocking-pool thread or outside the runtime).
std::shared_ptr<TlsClientConfig> tls_client_config();
// The certificates of the bundle files, pooled; the built-in roots only when
// no file gave any.
std::shared_ptr<TlsClientConfig> build_tls_client_config(const std::vector<std::string>& bundle_paths);
std::size_t tls_trust_anchor_count(const TlsClientConfig& config);
// Adds the certificates of a PEM text to the shared configuration's roots;
// the only way a test makes a link trust a certificate it made itself.
void trust_extra_roots(std::string_view pem);

// ---- URLs -------------------------------------------------------------------

// Trailing "/" removed, "https://" becomes "wss://", "http://" "ws://", then "/v1/ws".
std::string websocket_url(std::string_view relay_url);
// "/v2/ws" when the label ends in "v2", else "/v1/ws".
std::string_view link_path(std::string_view stream_label);
// websocket_url with every "/v1/ws" replaced by the label's path.
std::string link_url(std::string_view relay_url, std::string_view stream_label);

// ---- The link record -----------------------------------------------------------

// What a peer-request handler answers: an HTTP-like status, content type, body.
struct PeerReply {
  std::uint16_t status = 200;
  std::string content_type;
  Bytes body;
};
// Takes the opened request (with "from" set to the sender); may block: it is
// always run on the blocking pool.
using PeerHandler = std::function<PeerReply(const Json& request)>;
using SharedPeerHandler = std::shared_ptr<const PeerHandler>;
// Receives the frames the link does not consume itself.
using LinkEvents = std::shared_ptr<const std::function<void(const Json& frame)>>;

struct ReplySlot;
struct LinkCore;
struct RelayLink;

// The sending end of a one-shot reply slot. Dropping it without a frame tells
// the waiter that the link went away ("connection closed").
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot);
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  // Completes the slot; a waiter that has gone simply never sees the frame.
  void send(Json frame);

 private:
  void drop();
  std::shared_ptr<ReplySlot> slot_;
};

class LinkStream;
using StreamDataHandler = std::function<void(LinkStream& stream, std::uint8_t first, ByteView rest)>;
using StreamCloseHandler = std::function<void(LinkStream& stream, const std::string& reason)>;

// One open stream of a link. The code that opens streams registers it in
// the link's `streams` under its `sid`.
class LinkStream {
 public:
  LinkStream(std::string sid, std::weak_ptr<RelayLink> owner_link, SecretKey recv_key, std::uint64_t first_seq = 0);

  const std::string sid;
  const std::weak_ptr<RelayLink> owner_link;
  const SecretKey recv_key;

  std::mutex recv_seq_mutex;
  std::uint64_t recv_seq;
  std::mutex on_data_mutex;
  std::shared_ptr<const StreamDataHandler> on_data;
  std::mutex on_close_mutex;
  std::optional<StreamCloseHandler> on_close;
  std::mutex close_reason_mutex;
  std::optional<std::string> close_reason;
  std::atomic<bool> is_closed{false};
};

// One logged-in link, shared by counted references; its reader holds only a
// weak one and its writer none, so the link ends when its last holder lets go.
struct RelayLink {
  RelayLink() = default;
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;
  ~RelayLink();

  std::string link_kind;
  SharedRelaySession relay_session;
  // The outgoing queue, the `closed` flag and the socket, shared with the tasks.
  std::shared_ptr<LinkCore> core;
  std::mutex pending_mutex;
  std::map<std::string, ReplySender> pending_replies;
  std::mutex streams_mutex;
  std::map<std::string, std::shared_ptr<LinkStream>> streams;
  std::atomic<std::uint64_t> last_seen_ms{0};
  SharedPeerHandler peer_handler;
  LinkEvents events;

  // The `closed` flag: true once fail_pending_requests ran; never false again.
  bool closed() const;
};
using SharedRelayLink = std::shared_ptr<RelayLink>;

// ---- Opening a link ----------------------------------------------------------------

// Opens, logs in and starts the link's two tasks. Errors: "relay not
// reachable (...)", "login refused", "bad answer from the relay" or the
// relay's own "error" text.
RelayTask<SharedRelayLink> connect_relay(SharedRelaySession session, std::string link_kind,
                                         SharedPeerHandler peer_handler = nullptr,
                                         LinkEvents events = nullptr);
extern template std::expected<SharedRelayLink, std::string> run_on_relay_runtime<SharedRelayLink>(
    RelayTask<SharedRelayLink>, std::chrono::milliseconds);

// ---- Using a link ---------------------------------------------------------------------

// Queues the frame's compact JSON text; "connection closed" once the link is
// closed or its writer has ended. Never waits.
[[nodiscard]] std::expected<void, std::string> link_send(const RelayLink& link, const Json& frame);
// Dispatches one incoming frame (called by the reader, one frame at a time).
void handle_link_frame(const SharedRelayLink& link, Json frame);
// Closes the link: `closed` set, streams closed locally, waiting requests
// failed with "connection closed". Safe to repeat, from any thread.
void fail_pending_requests(RelayLink& link);
// Closes a stream locally, once.
void close_stream(LinkStream& stream, std::string_view reason);
// Tells the relay with "stream_close", then close_stream.
void fail_stream(LinkStream& stream, std::string_view reason);

// 12 lower-case hexadecimal digits from 6 random bytes.
std::string new_request_id();
// Sends the frame with a fresh "rid" and waits for the reply with that
// "rid": the reply, "timed out", "connection closed", or the "error" text of
// a reply of type "error" ("error" when it has none).
RelayTask<Json> relay_request(SharedRelayLink link, Json frame, std::chrono::milliseconds timeout);
// The "devices" list with each device's sealed "name" opened (null when it
// cannot be).
RelayTask<Json> relay_list_devices(SharedRelayLink link);
// Fetches the missing membership-log page and epoch keys (nothing for a
// session without a log).
RelayTask<void> refresh_tenant_state(SharedRelayLink link);
// Answers one incoming "req" frame, sealed for the sender.
boost::asio::awaitable<void, boost::asio::any_io_executor> serve_peer_request(Json frame, SharedRelayLink link,
                                                                              SharedPeerHandler handler);
// Sets the request's "from" to the sender and calls the handler.
PeerReply run_peer_handler(const std::string& from, Json request, const PeerHandler& handler);

}  // namespace lorquin
