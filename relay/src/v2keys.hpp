#pragma once
// Key material of a relay 2.0 account: member keys, the per-epoch account key
// (its commitment in the log, its HPKE wrap to each member, the data key
// derived from it), the genesis entry, invitation tickets derived from a
// pairing code, recovery codes and fingerprints.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relay/src/crypto.hpp"
#include "relay/src/v2.hpp"

namespace lorquin {

// ---- Epoch keys ----

// The 32-byte account key of one epoch; epochs count from 1.
using TenantKey = SecretKey;

DeviceKeys new_member_keys();
// {"ed": base64url Ed25519 public key, "x": base64url X25519 public key}.
nlohmann::ordered_json member_keys_json(const DeviceKeys& keys);

// sha256_hex of "dunor/epoch-commit/v2|tenant|epoch|" followed by the key bytes.
std::string epoch_commit_hash(std::string_view tenant, std::uint64_t epoch, ByteView key);

// HPKE base mode (RFC 9180) to the recipient's X25519 key with the info
// "dunor/epoch/v2|tenant|epoch|device": base64url(enc || ciphertext || tag).
[[nodiscard]] std::expected<std::string, std::string> wrap_tenant_key(
    std::string_view tenant, std::uint64_t epoch, std::string_view device, ByteView x_public,
    ByteView key);

// Opens this device's copy and accepts it only when it matches the epoch's
// commitment in the verified log (and is 32 bytes long).
[[nodiscard]] std::expected<TenantKey, std::string> unwrap_tenant_key(const MembershipLog& log,
                                                                      std::uint64_t epoch,
                                                                      const DeviceKeys& keys,
                                                                      std::string_view wrapped);

// HKDF-SHA256(salt = tenant id, ikm = key, info = "dunor/data/v2|epoch").
TenantKey epoch_data_key(std::string_view tenant, std::uint64_t epoch, const TenantKey& key);

// The signed first entry of a new account.
LogEntry make_genesis(std::string_view tenant, const DeviceKeys& owner, const DeviceKeys& recovery,
                      const TenantKey& key, const std::optional<std::string>& name,
                      std::int64_t now);

// ---- Invitation tickets ----

struct TicketKeys {
  SigningKey sign;  // its public key is the ticket's "tpub"
  SecretKey seal;   // AES-256-GCM key of the ticket blob
};

// Derived from the pairing code (PBKDF2, then HKDF with the ticket label).
[[nodiscard]] std::expected<TicketKeys, std::string> ticket_keys(std::string_view code);
[[nodiscard]] std::expected<std::string, std::string> seal_ticket_blob(
    std::string_view code, std::string_view lookup, const nlohmann::ordered_json& blob);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> open_ticket_blob(
    std::string_view typed_code, std::string_view sealed);
// The first four characters of a normalised code: the relay's lookup key.
std::string code_lookup(std::string_view code);
// The ticket found in the verified log (null when none), or "ticket not in the log".
[[nodiscard]] std::expected<Ticket, std::string> require_log_ticket(const Ticket* ticket);

// ---- Recovery codes and fingerprints ----

struct RecoveryCode {
  std::string tenant;
  DeviceKeys keys;
};

// "lqr2-{tenant}-{base64url(Ed25519 secret || X25519 secret)}".
std::string recovery_code_v2(std::string_view tenant, const DeviceKeys& recovery);
[[nodiscard]] std::expected<RecoveryCode, std::string> parse_recovery_code_v2(
    std::string_view text);

// The first 24 digest bytes as 12 big-endian 16-bit numbers, five digits each.
std::string format_fingerprint(std::string_view hex_digest);
std::string device_keys_hash(const DeviceKeys& keys);

}  // namespace lorquin
