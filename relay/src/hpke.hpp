#pragma once
// Hybrid public-key encryption (RFC 9180), base mode only, with the KEM
// DHKEM(X25519, HKDF-SHA256) and the KDF HKDF-SHA256. OpenSSL 3.0 has no HPKE,
// so the KEM and the key schedule are built here from its X25519, HKDF and
// AES-GCM primitives. The AEAD is AES-GCM with a 128- or 256-bit key.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace lorquin {

using HpkeBytes = std::vector<std::uint8_t>;

// RFC 9180 section 7.3 identifiers of the two AEADs offered.
enum class HpkeAead : std::uint16_t { aes_128_gcm = 0x0001, aes_256_gcm = 0x0002 };

inline constexpr std::size_t kHpkeKemLen = 32;    // Nsk = Npk = Nenc = Nsecret (X25519)
inline constexpr std::size_t kHpkeNonceLen = 12;  // Nn of both AES-GCM suites
inline constexpr std::size_t kHpkeTagLen = 16;    // Nt of both AES-GCM suites

// Owns secret bytes and wipes them when dropped.
class HpkeSecret {
 public:
  HpkeSecret() = default;
  explicit HpkeSecret(std::size_t n) : bytes_(n) {}
  explicit HpkeSecret(std::span<const std::uint8_t> b) : bytes_(b.begin(), b.end()) {}
  HpkeSecret(const HpkeSecret&) = default;
  HpkeSecret(HpkeSecret&&) noexcept = default;
  HpkeSecret& operator=(const HpkeSecret& other);
  HpkeSecret& operator=(HpkeSecret&& other) noexcept;
  ~HpkeSecret();
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

struct HpkeKeyPair {
  HpkeSecret sk;  // X25519 secret scalar as serialized (32 bytes, not clamped)
  HpkeBytes pk;   // X25519 public key (32 bytes)
};

// The state of one HPKE context (RFC 9180 section 5.1).
struct HpkeContext {
  HpkeAead aead = HpkeAead::aes_256_gcm;
  HpkeSecret key;
  std::array<std::uint8_t, kHpkeNonceLen> base_nonce{};
  HpkeSecret exporter_secret;
  std::uint64_t seq = 0;
};

struct HpkeSenderSetup {
  HpkeBytes enc;             // the encapsulated key (ephemeral public key)
  HpkeSecret shared_secret;  // kept for the published test vectors
  HpkeContext ctx;
};

// RFC 9180 section 7.1.3: DeriveKeyPair for X25519.
[[nodiscard]] std::expected<HpkeKeyPair, std::string> hpke_derive_key_pair(
    std::span<const std::uint8_t> ikm);

// The public key of an X25519 secret (RFC 7748 with the base point).
[[nodiscard]] std::expected<HpkeBytes, std::string> x25519_public_key(
    std::span<const std::uint8_t> sk);

// key_schedule_context = mode || psk_id_hash || info_hash for base mode
// (section 5.1); empty only when OpenSSL's HKDF is unavailable.
HpkeBytes hpke_key_schedule_context(HpkeAead aead, std::span<const std::uint8_t> info);

// SetupBaseS (section 5.1.1) with the ephemeral key pair derived from `ikm_e`;
// a caller passes 32 fresh random bytes, the test vectors pass their ikmE.
[[nodiscard]] std::expected<HpkeSenderSetup, std::string> hpke_setup_base_sender(
    HpkeAead aead, std::span<const std::uint8_t> pk_r, std::span<const std::uint8_t> info,
    std::span<const std::uint8_t> ikm_e);

// SetupBaseR (section 5.1.1).
[[nodiscard]] std::expected<HpkeContext, std::string> hpke_setup_base_receiver(
    HpkeAead aead, std::span<const std::uint8_t> enc, std::span<const std::uint8_t> sk_r,
    std::span<const std::uint8_t> info);

// ContextS.Seal and ContextR.Open (section 5.2): the nonce is base_nonce XOR
// the sequence number, which rises by one after each successful call.
// Seal gives ciphertext || tag.
[[nodiscard]] std::expected<HpkeBytes, std::string> hpke_seal(
    HpkeContext& ctx, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> pt);
[[nodiscard]] std::expected<HpkeBytes, std::string> hpke_open(
    HpkeContext& ctx, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ct);

// The nonce of the context's present sequence number (ComputeNonce).
std::array<std::uint8_t, kHpkeNonceLen> hpke_nonce(const HpkeContext& ctx);

}  // namespace lorquin
