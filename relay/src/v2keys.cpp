/*
 * Makes and checks the keys of an account's membership log. Each epoch's tenant key is sealed to
 * one device's X public key with HPKE (AES-256-GCM), under an info text naming tenant, epoch and
 * device. Unwrapping accepts a key only if it matches the commitment the log holds for that epoch.
 * Ticket keys for signing and sealing follow from a pairing code alone, so the issuer and the
 * joiner derive the same pair. A recovery code carries a member's two secrets in one line of text.
 */
#include "relay/src/v2keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "probes/src/text.hpp"
#include "relay/src/codes.hpp"
#include "relay/src/hpke.hpp"

namespace lorquin {
namespace {

using Json = nlohmann::ordered_json;

// HKDF salt of the ticket keys; every device must use this very text.
constexpr std::string_view kTicketLabel = "dunor-ticket/v2";
// Every device must derive the same ticket keys from a code, so any change to this text splits
// issuers from joiners.
static_assert(kTicketLabel.size() == 15);

// Encapsulated key and tag; anything shorter cannot even be tried.
constexpr std::size_t kWrappedMinLen = kHpkeEncLen + kHpkeTagLen;
static_assert(kWrappedMinLen == 48);
constexpr std::size_t kRecoverySecretLen = 64;
constexpr std::string_view kRecoveryPrefix = "lqr2";
constexpr std::size_t kFingerprintGroups = 12;

// Used by both wrap and unwrap. Unwrap fills `device` with `short_id` of the receiver's ed key, so
// a wrap opens only if its sender passed that same text.
std::string epoch_info(std::string_view tenant, std::uint64_t epoch, std::string_view device) {
  return fmt::format("dunor/epoch/v2|{}|{}|{}", tenant, epoch, device);
}

// Binds a sealed blob to its lookup, so a blob stored under one lookup does not open under
// another.
std::string ticket_aad(std::string_view lookup) { return fmt::format("ticket/v2|{}", lookup); }

}  // namespace

// ---- Epoch keys ----

DeviceKeys new_member_keys() {
  // A fresh signing key paired with a random X secret, each unrelated to any other key.
  SecretKey x;
  fill_random(x.mut());
  return device_keys_from(new_signing_key(), x);
}

Json member_keys_json(const DeviceKeys& keys) {
  Json j = Json::object();
  j["ed"] = base64url_encode(keys.ed_public());
  j["x"] = base64url_encode(keys.x_public);
  return j;
}

// Hashes the prefix text followed by the raw key bytes. The buffer held the key, so it is wiped
// before returning.
std::string epoch_commit_hash(std::string_view tenant, std::uint64_t epoch, ByteView key) {
  Bytes text;
  const std::string head = fmt::format("dunor/epoch-commit/v2|{}|{}|", tenant, epoch);
  text.reserve(head.size() + key.size());
  text.insert(text.end(), head.begin(), head.end());
  text.insert(text.end(), key.begin(), key.end());
  std::string out = sha256_hex(text);
  wipe(text);
  return out;
}

std::expected<std::string, std::string> wrap_tenant_key(std::string_view tenant,
                                                        std::uint64_t epoch,
                                                        std::string_view device,
                                                        ByteView x_public, ByteView key) {
  if (x_public.size() != kKeyLen) return std::unexpected("bad x key");
  const std::string info = epoch_info(tenant, epoch, device);
  // A fresh random input for each call, so two wraps of the same key to the same device never
  // match.
  SecretKey ikm;
  fill_random(ikm.mut());
  auto setup = hpke_setup_base_sender(HpkeAead::aes_256_gcm, x_public, bytes_of(info), ikm.view());
  if (!setup) return std::unexpected("wrap failed");
  auto sealed = hpke_seal(setup->ctx, {}, key);
  if (!sealed) return std::unexpected("wrap failed");
  // The output is the encapsulated key followed by the ciphertext and its tag, then
  // base64url-encoded. `unwrap_tenant_key` splits it at `kHpkeEncLen`.
  Bytes out(setup->enc.begin(), setup->enc.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return base64url_encode(out);
}

std::expected<TenantKey, std::string> unwrap_tenant_key(const MembershipLog& log,
                                                        std::uint64_t epoch,
                                                        const DeviceKeys& keys,
                                                        std::string_view wrapped) {
  auto raw = base64url_decode(wrapped);
  if (!raw) return std::unexpected(raw.error());
  // Too short to hold the encapsulated key and a tag. Such input is refused before any HPKE work.
  if (raw->size() < kWrappedMinLen) return std::unexpected("bad wrapped key");
  const ByteView all(*raw);
  const ByteView enc = all.first(kHpkeEncLen);
  const ByteView ct = all.subspan(kHpkeEncLen);  // ciphertext || tag
  const std::string info = epoch_info(log.tenant, epoch, short_id(keys.ed_public()));
  auto ctx = hpke_setup_base_receiver(HpkeAead::aes_256_gcm, enc, keys.x_secret, bytes_of(info));
  if (!ctx) return std::unexpected("could not open the tenant key");
  auto plain = hpke_open(*ctx, {}, ct);
  if (!plain) return std::unexpected("could not open the tenant key");
  // A key that opens still counts only if its hash equals the log's commitment for this epoch. An
  // epoch the log never committed refuses every key.
  auto commit = log.commits.find(epoch);
  // A key of another length cannot be an account key, whatever was committed.
  if (commit == log.commits.end() ||
      commit->second != epoch_commit_hash(log.tenant, epoch, plain->view()) ||
      plain->size() != kKeyLen)
    return std::unexpected("tenant key does not match the log (refused)");
  return TenantKey(KeyView(plain->data(), kKeyLen));
}

TenantKey epoch_data_key(std::string_view tenant, std::uint64_t epoch, const TenantKey& key) {
  // HKDF-SHA256 mixes in the tenant and the epoch number, so each epoch gets its own data key even
  // when the tenant key is the same.
  return hkdf_sha256(bytes_of(tenant), key.view(), bytes_of(fmt::format("dunor/data/v2|{}", epoch)));
}

LogEntry make_genesis(std::string_view tenant, const DeviceKeys& owner, const DeviceKeys& recovery,
                      const TenantKey& key, const std::optional<std::string>& name,
                      std::int64_t now) {
  Json body = Json::object();
  body["tenant"] = tenant;
  body["owner"] = member_keys_json(owner);
  body["recovery"] = member_keys_json(recovery);
  // The genesis commits the first key as epoch 1, which is the number create_tenant stores it
  // under.
  body["commit"] = epoch_commit_hash(tenant, 1, key.view());
  if (name) body["name"] = *name;
  // The genesis is signed over a log that holds only the tenant name, since no entry precedes it.
  MembershipLog empty;
  empty.tenant = std::string(tenant);
  return new_log_entry(empty, "genesis", body, owner.device_id(), owner.signing, now);
}

// ---- Invitation tickets ----

std::expected<TicketKeys, std::string> ticket_keys(std::string_view code) {
  auto base = key_from_code(code);
  if (!base) return std::unexpected(base.error());
  // One extract step, then two expansions under different labels. The signing seed and the seal
  // key differ, yet both follow from the code alone.
  const SecretKey prk = hkdf_extract(bytes_of(kTicketLabel), base->view());
  const SecretBytes sign_seed = hkdf_expand(prk, bytes_of("sign"), kKeyLen);
  const SecretBytes seal_key = hkdf_expand(prk, bytes_of("seal"), kKeyLen);
  auto sign = device_signing_key(sign_seed.view());
  if (!sign) return std::unexpected(sign.error());
  return TicketKeys{std::move(*sign), SecretKey(KeyView(seal_key.data(), kKeyLen))};
}

std::expected<std::string, std::string> seal_ticket_blob(std::string_view code,
                                                         std::string_view lookup,
                                                         const Json& blob) {
  auto keys = ticket_keys(code);
  if (!keys) return std::unexpected(keys.error());
  return seal_json(keys->seal, blob, ticket_aad(lookup));
}

std::expected<Json, std::string> open_ticket_blob(std::string_view typed_code,
                                                  std::string_view sealed) {
  // Normalized here as well, so a typed code and a normalized one open the same blob.
  auto code = normalize_pairing_code(typed_code);
  if (!code) return std::unexpected(code.error());
  auto keys = ticket_keys(*code);
  if (!keys) return std::unexpected(keys.error());
  auto blob = open_sealed_json(keys->seal, sealed, ticket_aad(code_lookup(*code)));
  // Every failure to open is reported as a wrong or expired code. A wrong code and an altered blob
  // give the same message.
  if (!blob) return std::unexpected(std::string(kCodeWrongOrExpired));
  return std::move(*blob);
}

std::string code_lookup(std::string_view code) {
  // A code shorter than `kPairingLookupLen` gives the whole code as its lookup.
  return std::string(code.substr(0, kPairingLookupLen));
}

std::expected<Ticket, std::string> require_log_ticket(const Ticket* ticket) {
  if (ticket == nullptr) return std::unexpected("ticket not in the log");
  return *ticket;
}

// ---- Recovery codes and fingerprints ----

std::string recovery_code_v2(std::string_view tenant, const DeviceKeys& recovery) {
  // The signing seed fills the first `kKeyLen` bytes and the X secret the next `kKeyLen`.
  // `parse_recovery_code_v2` reads them back in that order.
  SecretBytes secret(kRecoverySecretLen);
  std::copy_n(recovery.signing.seed().data(), kKeyLen, secret.data());
  std::copy_n(recovery.x_secret.data(), kKeyLen, secret.data() + kKeyLen);
  return fmt::format("{}-{}-{}", kRecoveryPrefix, tenant, base64url_encode(secret.view()));
}

std::expected<RecoveryCode, std::string> parse_recovery_code_v2(std::string_view text) {
  const auto refuse = [] { return std::unexpected(std::string(kNotRecoveryCode)); };
  const std::string_view code = trim_unicode_space(text);
  const std::size_t first = code.find('-');
  if (first == std::string_view::npos) return refuse();
  // The base64url alphabet contains '-', so the secret is everything after the second dash. The
  // tenant part is taken as given, and callers check its form.
  const std::size_t second = code.find('-', first + 1);
  if (second == std::string_view::npos) return refuse();
  if (code.substr(0, first) != kRecoveryPrefix) return refuse();
  auto secret = base64url_decode(code.substr(second + 1));
  // The decoded buffer is wiped even when its length is wrong, since it may still hold secret
  // bytes.
  if (!secret || secret->size() != kRecoverySecretLen) {
    if (secret) wipe(*secret);
    return refuse();
  }
  auto signing = device_signing_key(ByteView(*secret).first(kKeyLen));
  const SecretKey x(KeyView(secret->data() + kKeyLen, kKeyLen));
  wipe(*secret);
  if (!signing) return std::unexpected(signing.error());
  return RecoveryCode{std::string(code.substr(first + 1, second - first - 1)),
                      device_keys_from(*signing, x)};
}

std::string format_fingerprint(std::string_view hex_digest) {
  std::string out;
  for (std::size_t g = 0; g < kFingerprintGroups; ++g) {
    unsigned value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t i = g * 4 + k;
      // Each group reads 4 hex digits as one number, from 0 to 65535. A missing digit or a non-hex
      // digit counts as 0.
      value = value * 16 + static_cast<unsigned>(i < hex_digest.size() ? std::max(0, hex_digit_value(hex_digest[i])) : 0);
    }
    if (g > 0) out += ' ';
    // Each group is padded to five decimal digits, for example "00ff" becomes "00255". Twelve
    // groups give 71 characters, spaces included.
    out += fmt::format("{:05}", value);
  }
  return out;
}

std::string device_keys_hash(const DeviceKeys& keys) {
  // The fingerprint covers the ed public key followed by the X public key, so a change to either
  // key changes it.
  Bytes both(keys.ed_public().begin(), keys.ed_public().end());
  both.insert(both.end(), keys.x_public.begin(), keys.x_public.end());
  return format_fingerprint(sha256_hex(both));
}

}  // namespace lorquin
