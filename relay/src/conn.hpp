#pragma once
// The relay link: one WebSocket (over TLS for an https relay) that logs in
// with the device key and then carries JSON text frames both ways. This is
// the link's header for its users. Opening and login are here (conn.cpp): the
// TLS trust, the link URL, the WebSocket limits, the time limits of the whole
// link, and connect_relay. The link record with its reader and writer tasks
// and the dispatch of incoming frames is link_tasks.hpp; the requests that
// wait for a reply matched by "rid", and the answers to peer requests, are
// link_requests.hpp. Both come with this header.
//
// The asynchronous operations are tasks on the relay runtime (lib.hpp);
// synchronous code reaches them through run_on_relay_runtime.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/src/lib.hpp"
#include "relay/src/link_requests.hpp"
#include "relay/src/link_tasks.hpp"

namespace lorquin {

// Largest incoming WebSocket message and frame; a larger one ends the link
// before it is buffered, let alone parsed.
inline constexpr std::size_t kMaxLinkMessage = 12 * 1024 * 1024;
// Outgoing bytes collected before a write; every frame is flushed all the same.
inline constexpr std::size_t kLinkWriteBuffer = 128 * 1024;
// Bytes one link may hold on the relay's say: the frames queued to send and
// the peer requests being answered. Incoming frames make this machine send
// (a refused "stream_open" echoes its "sid", an answer the request's "id"),
// so a relay that sends faster than it reads would grow the queue without
// end. Room for one frame of the largest size and more; a link that would
// hold more is dropped with kLinkQueueFull.
inline constexpr std::size_t kMaxLinkQueue = 16 * 1024 * 1024;
inline constexpr std::string_view kLinkQueueFull = "relay not reading (send queue full)";

inline constexpr std::string_view kLoginRefused = "login refused";
inline constexpr std::string_view kBadRelayAnswer = "bad answer from the relay";
inline constexpr std::string_view kLinkPathV1 = "/v1/ws";
inline constexpr std::string_view kLinkPathV2 = "/v2/ws";

// Time limits of the link and of the requests on it. The defaults are the
// protocol's; tests change them with set_link_limits, which affects links and
// requests started later.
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
  // The relay 2.0 requests that store: a new epoch's wrapped keys
  // ("epoch_put"), log entries ("log_append"), a ticket ("ticket_put"), the
  // joining device's own wrapped key, and its sealed name ("rename").
  std::chrono::milliseconds epoch_put{30000};
  std::chrono::milliseconds log_append{30000};
  std::chrono::milliseconds ticket_put{20000};
  std::chrono::milliseconds own_epoch_put{20000};
  std::chrono::milliseconds name{20000};
  // The relay 1.1 requests of the pair and revoke actions.
  std::chrono::milliseconds pair_create{30000};
  std::chrono::milliseconds revoke{30000};
  // A cached viewer link that received a frame this recently is handed out
  // without a ping.
  std::chrono::milliseconds viewer_fresh{20000};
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
// Bytes read of one bundle file; only regular files are read (through the
// bounded reader, probes/src/files.hpp).
inline constexpr std::size_t kMaxCaBundle = 16 * 1024 * 1024;

// Built on the first call, which only a link to an https relay makes (it
// reads the system bundles: call it from a blocking-pool thread or outside
// the runtime). Fails only when OpenSSL
// refuses a root (out of memory): the links fail with its reason.
[[nodiscard]] std::expected<std::shared_ptr<TlsClientConfig>, std::string> tls_client_config();
// The certificates of the bundle files, pooled; the built-in roots only when
// no file gave any.
[[nodiscard]] std::expected<std::shared_ptr<TlsClientConfig>, std::string> build_tls_client_config(
    const std::vector<std::string>& bundle_paths);
std::size_t tls_trust_anchor_count(const TlsClientConfig& config);
// Adds the certificates of a PEM text to the shared configuration's roots;
// the only way a test makes a link trust a certificate it made itself.
[[nodiscard]] std::expected<void, std::string> trust_extra_roots(std::string_view pem);

// ---- URLs -------------------------------------------------------------------

// Trailing "/" removed, "https://" becomes "wss://", "http://" "ws://", then "/v1/ws".
std::string websocket_url(std::string_view relay_url);
// "/v2/ws" when the label ends in "v2", else "/v1/ws".
std::string_view link_path(std::string_view stream_label);
// websocket_url with every "/v1/ws" replaced by the label's path.
std::string link_url(std::string_view relay_url, std::string_view stream_label);

// ---- Opening a link ----------------------------------------------------------------

// Opens, logs in and starts the link's two tasks. Errors: "relay not
// reachable (...)", "login refused", "bad answer from the relay" or the
// relay's own "error" text.
[[nodiscard]] RelayTask<SharedRelayLink> connect_relay(SharedRelaySession session, std::string link_kind,
                                                       SharedPeerHandler peer_handler = nullptr,
                                                       LinkEvents events = nullptr, PeerFailures peer_failures = nullptr);
extern template std::expected<SharedRelayLink, std::string> run_on_relay_runtime<SharedRelayLink>(
    RelayTask<SharedRelayLink>, std::chrono::milliseconds);

}  // namespace lorquin
