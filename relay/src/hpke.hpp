#pragma once
// Hybrid public-key encryption (RFC 9180), base mode only, with the KEM
// DHKEM(X25519, HKDF-SHA256) and the KDF HKDF-SHA256. OpenSSL 3.0 has no HPKE,
// so the KEM and the key schedule are built here from the X25519 and HKDF
// primitives. The AEAD is AES-GCM with a 128- or 256-bit key.
#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "relay/src/crypto.hpp"

namespace lorquin {

// RFC 9180 section 7.3 identifiers of the two AEADs offered.
enum class HpkeAead : std::uint16_t { aes_128_gcm = 0x0001,
                                      aes_256_gcm = 0x0002 };

inline constexpr std::size_t kHpkeEncLen = 32;    // Nenc of DHKEM(X25519, HKDF-SHA256)
inline constexpr std::size_t kHpkeNonceLen = 12;  // Nn of both AES-GCM suites
inline constexpr std::size_t kHpkeTagLen = 16;    // Nt of both AES-GCM suites

struct HpkeKeyPair {
  SecretKey sk;  // X25519 secret as serialized (not clamped)
  PublicKey pk;
};

// The state of one HPKE context (RFC 9180 section 5.1).
struct HpkeContext {
  HpkeAead aead = HpkeAead::aes_256_gcm;
  SecretBytes key;  // Nk bytes: 16 or 32
  std::array<std::uint8_t, kHpkeNonceLen> base_nonce{};
  SecretKey exporter_secret;
  std::uint64_t seq = 0;
};

struct HpkeSenderSetup {
  PublicKey enc;            // the encapsulated key (ephemeral public key)
  SecretKey shared_secret;  // kept for the published test vectors
  HpkeContext ctx;
};

// RFC 9180 section 7.1.3: DeriveKeyPair for X25519.
HpkeKeyPair hpke_derive_key_pair(ByteView ikm);

// key_schedule_context = mode || psk_id_hash || info_hash of base mode (section 5.1).
Bytes hpke_key_schedule_context(HpkeAead aead, ByteView info);

// SetupBaseS (section 5.1.1) with the ephemeral key pair derived from `ikm_e`;
// a caller passes 32 fresh random bytes, the test vectors their ikmE. Fails
// for a recipient key that is not 32 bytes or gives an all-zero DH output.
[[nodiscard]] std::expected<HpkeSenderSetup, std::string> hpke_setup_base_sender(
    HpkeAead aead, ByteView pk_r, ByteView info, ByteView ikm_e);

// SetupBaseR (section 5.1.1).
[[nodiscard]] std::expected<HpkeContext, std::string> hpke_setup_base_receiver(
    HpkeAead aead, ByteView enc, KeyView sk_r, ByteView info);

// ContextS.Seal and ContextR.Open (section 5.2): the nonce is base_nonce XOR
// the sequence number, which rises by one after each successful call.
// Seal gives ciphertext || tag.
[[nodiscard]] std::expected<Bytes, std::string> hpke_seal(HpkeContext& ctx, ByteView aad,
                                                          ByteView pt);
[[nodiscard]] std::expected<SecretBytes, std::string> hpke_open(HpkeContext& ctx, ByteView aad,
                                                                ByteView ct);

// ComputeNonce for the context's present sequence number.
std::array<std::uint8_t, kHpkeNonceLen> hpke_nonce(const HpkeContext& ctx);

}  // namespace lorquin
