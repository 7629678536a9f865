#pragma once
// Read-only sharing on the local network: the agent serves this machine's
// data over HTTPS when config.json says so; this module switches it, keeps its
// self-signed certificate (made by the openssl program) and access key, and
// reports the links that other devices open.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/src/netmap.hpp"

namespace lorquin {

// {"enabled", "port", "running", "links": [{"iface", "url"}], "fingerprint",
//  "qr", "metrics": [url]}
using ShareStatus = nlohmann::ordered_json;

inline constexpr std::int64_t kDefaultSharePort = 8765;
inline constexpr std::int64_t kMinSharePort = 1024;
inline constexpr std::int64_t kMaxSharePort = 65535;
inline constexpr std::string_view kShareCertFile = "share-cert.pem";
inline constexpr std::string_view kShareKeyFile = "share-key.pem";
// The agent reports its server at least this often while it runs.
inline constexpr double kShareRunningMaxAge = 60;
// Time the agent is given to pick up changed settings before the status is read.
inline constexpr std::chrono::seconds kShareSettleTime{6};
inline constexpr std::chrono::seconds kOpensslCheckLimit{10};
inline constexpr std::chrono::seconds kOpensslCreateLimit{30};
// Longest lifetime clients accept for a server certificate: under 826 days.
inline constexpr std::int64_t kMaxCertLifetimeSecs = 71366399;
// A certificate is replaced once fewer than 7 days are left.
inline constexpr std::int64_t kCertRenewBeforeSecs = 604800;
// A PEM certificate of a few kilobytes; anything far larger is not ours.
inline constexpr std::size_t kMaxCertFileBytes = 1u << 20;
// The QR image is drawn to about this many pixels square.
inline constexpr int kQrTargetPixels = 180;
inline constexpr int kQrQuietModules = 4;
// The most a QR code holds (version 40, numeric mode at level L); longer
// texts are refused before any encoding work.
inline constexpr std::size_t kMaxQrTextBytes = 7089;

// How the wait after a change is spent: a real sleep in the program.
using SharePause = void (*)(std::chrono::seconds);
void pause_uninterrupted(std::chrono::seconds length);

// Carries out {"action": "enable"|"disable"|"new_key", "port": text|number|null}:
// the ShareStatus with "ok": true appended, or {"ok": false, "message"}. The
// settings file changes only on success, after which the status is read once
// `pause` has let the agent react.
nlohmann::ordered_json share_action(const nlohmann::ordered_json& request,
                                    SharePause pause = pause_uninterrupted);

// Never fails: what cannot be read counts as off, absent or not running.
ShareStatus share_status();

// The status, and why it lists no address when `ip` gave no answer (it could
// not be started, or ran past its limit): the links are then missing, not
// absent.
struct ShareReport {
  ShareStatus status;
  std::optional<std::string> addresses_unknown;
};
[[nodiscard]] ShareReport share_report();

// Keeps a usable certificate pair, else makes a new one with openssl. The new
// pair is written under temporary names and moved into place only when
// openssl succeeded, so a failure leaves the old pair as it was.
[[nodiscard]] std::expected<void, std::string> ensure_share_certificate();

// Whether the output of "openssl x509 -noout -text -dates" (with its exit
// code) shows a certificate that can stay in use at `now`: made for TLS
// servers, at most 825 days long, and more than 7 days from its end.
[[nodiscard]] bool share_certificate_usable(int code, std::string_view output, double now);

// "Mar  4 12:00:00 2024 GMT" -> Unix seconds (UTC).
[[nodiscard]] std::optional<std::int64_t> parse_cert_date(std::string_view text);

// SHA-256 of the DER certificate in share-cert.pem as 32 upper-case hex pairs
// joined by ":"; none when the file cannot be read or decoded.
[[nodiscard]] std::optional<std::string> share_fingerprint();
[[nodiscard]] std::optional<std::string> pem_certificate_fingerprint(std::string_view pem);

struct LanAddress {
  std::string iface;
  std::string addr;
  bool operator==(const LanAddress&) const = default;
};

// The IPv4 addresses (but link-local 169.254.x.y) of the interfaces that are
// neither virtual nor loopback, in interface order; why there is no list
// when `ip` gave no answer (list_interfaces).
[[nodiscard]] std::expected<std::vector<LanAddress>, std::string> lan_addresses();
[[nodiscard]] std::vector<LanAddress> lan_addresses_of(const std::vector<NetInterface>& interfaces);

// The text as a QR code (error correction M, smallest version) drawn as an SVG
// document; none when the text is too long for any version.
[[nodiscard]] std::optional<std::string> qr_svg(std::string_view text);

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
[[nodiscard]] std::string new_share_key();

}  // namespace lorquin
