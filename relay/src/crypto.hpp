#pragma once
// Sealing, signing and hashing primitives of the relay code, on OpenSSL 3.0.
// Pure functions over bytes and texts: no state, no I/O apart from the
// operating system's random source. Byte values travel as URL-safe Base64
// without padding (RFC 4648 section 5); digests as lower-case hexadecimal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lorquin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kKeyLen = 32;  // AES-256, X25519, Ed25519 seeds
inline constexpr std::size_t kGcmNonceLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;
inline constexpr std::size_t kSignatureLen = 64;  // Ed25519 (RFC 8032 section 5.1.6)

using KeyView = std::span<const std::uint8_t, kKeyLen>;
using PublicKey = std::array<std::uint8_t, kKeyLen>;
using Digest = std::array<std::uint8_t, 32>;
using GcmNonce = std::array<std::uint8_t, kGcmNonceLen>;

// The UTF-8 bytes of a text, without copying.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites the buffer with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
inline void wipe(std::string& text) {
  wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

// Secret bytes of any length, wiped when dropped. Its size never changes after
// construction, so no stale copy is left behind by a reallocation.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  ByteView view() const { return bytes_; }
  std::span<std::uint8_t> mut() { return bytes_; }
  // Constant time for equal sizes.
  bool operator==(const SecretBytes& other) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A 32-byte secret key, wiped when dropped; converts to KeyView.
class SecretKey {
 public:
  SecretKey() : bytes_{} {}
  explicit SecretKey(KeyView bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  // Exactly 32 bytes, else none.
  static std::optional<SecretKey> from(ByteView bytes);

  KeyView view() const { return KeyView(bytes_); }
  operator KeyView() const { return view(); }  // NOLINT: keys pass where a view is taken
  std::span<std::uint8_t, kKeyLen> mut() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  bool operator==(const SecretKey& other) const;  // constant time

 private:
  std::array<std::uint8_t, kKeyLen> bytes_;
};

// ---- Randomness (getrandom(2); never fails, aborts if the kernel cannot serve it)
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// ---- Base64, URL-safe alphabet, no padding (RFC 4648 section 5)
std::string base64url_encode(ByteView bytes);
// Trailing "=" are dropped; then any character outside the alphabet, a final
// group of one character or non-zero unused bits give "bad base64".
[[nodiscard]] std::expected<Bytes, std::string> base64url_decode(std::string_view text);
// Base64 with the standard alphabet and its padding (RFC 4648 section 4), as
// PEM files hold it: the text in whole groups of four, at most two "=" and
// only at its end, unused bits zero; else "bad base64". "Zm8=" -> "fo".
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);

// ---- Digests
Digest sha256(ByteView bytes);
std::string sha256_hex(ByteView bytes);
// First 16 hex digits of sha256_hex: a device's id from its Ed25519 public key.
std::string short_id(ByteView bytes);
Digest hmac_sha256(ByteView key, ByteView message);

// ---- Key derivation
// HKDF-SHA256 (RFC 5869): extract with the salt, expand with the info, 32 bytes.
SecretKey hkdf_sha256(ByteView salt, ByteView ikm, ByteView info);
// The two HKDF steps on their own (RFC 5869 section 2.2 and 2.3), for schemes
// built on them such as HPKE (RFC 9180 section 4). An empty salt is the
// all-zero salt of RFC 5869. `length` is at most 255 * 32.
SecretKey hkdf_extract(ByteView salt, ByteView ikm);
SecretBytes hkdf_expand(KeyView prk, ByteView info, std::size_t length);
// PBKDF2 with HMAC-SHA-256 (RFC 8018 section 5.2), one 32-byte block.
SecretKey pbkdf2_sha256(ByteView password, ByteView salt, std::uint32_t iterations);

// ---- AES-256-GCM with a caller-chosen nonce; output is ciphertext || 16-byte tag.
Bytes aes256gcm_seal(KeyView key, const GcmNonce& nonce, ByteView plaintext, ByteView aad);
// Input is ciphertext || tag; fails with "decryption failed".
[[nodiscard]] std::expected<Bytes, std::string> aes256gcm_open(KeyView key, const GcmNonce& nonce,
                                                               ByteView sealed, ByteView aad);

// ---- Sealed texts: base64url(nonce || ciphertext || tag) under a fresh nonce.
inline constexpr std::string_view kOpenFailed = "could not decrypt (wrong key or tampered data)";
inline constexpr std::string_view kBadSealedData = "bad sealed data";
inline constexpr std::string_view kStreamFrameRejected = "stream frame rejected";
inline constexpr std::string_view kBadBase64 = "bad base64";
inline constexpr std::string_view kBadDeviceKey = "bad device key";

std::string seal(KeyView key, ByteView plaintext, std::string_view aad);
[[nodiscard]] std::expected<Bytes, std::string> open_sealed(KeyView key, std::string_view sealed,
                                                            std::string_view aad);
// Seals the value's compact JSON text.
std::string seal_json(KeyView key, const nlohmann::ordered_json& value, std::string_view aad);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> open_sealed_json(
    KeyView key, std::string_view sealed, std::string_view aad);
// A stream frame's blob is base64url(ciphertext || tag); its nonce is 4 zero
// bytes and the big-endian sequence number, its AAD "sdata|" and the stream id.
[[nodiscard]] std::expected<Bytes, std::string> open_stream_frame(KeyView stream_key,
                                                                  std::uint64_t seq,
                                                                  std::string_view stream_id,
                                                                  std::string_view blob);

// ---- Ed25519 (RFC 8032)
class SigningKey {
 public:
  // Use device_signing_key or new_signing_key.
  SigningKey(const SecretKey& seed, const PublicKey& public_key)
      : seed_(seed), public_(public_key) {}
  const SecretKey& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }

 private:
  SecretKey seed_;
  PublicKey public_;
};

// The 32 bytes are the secret seed; other lengths give "bad device key".
[[nodiscard]] std::expected<SigningKey, std::string> device_signing_key(ByteView secret);
SigningKey new_signing_key();
// base64url of the 64-byte signature (86 characters).
std::string sign_bytes(const SigningKey& key, ByteView message);
// The plain RFC 8032 check; false for a key that is not 32 bytes or not a
// point, a signature text that is not 64 bytes of Base64, or a bad signature.
[[nodiscard]] bool verify_signature(ByteView public_key, std::string_view signature, ByteView message);

// ---- X25519 (RFC 7748)
PublicKey x25519_public_key(KeyView secret);
// The shared secret; fails with "bad x25519 key" when the peer key is not
// 32 bytes or the result is all zeros (a small-order peer, RFC 7748 section 6.1).
[[nodiscard]] std::expected<SecretKey, std::string> x25519(KeyView secret, ByteView peer_public);

// ---- A device's keys: Ed25519 for signing, X25519 for receiving wrapped keys.
struct DeviceKeys {
  SigningKey signing;
  SecretKey x_secret;
  PublicKey x_public;  // derived from x_secret

  const PublicKey& ed_public() const { return signing.public_key(); }
  std::string device_id() const { return short_id(signing.public_key()); }
};
// From an Ed25519 secret and an X25519 secret (both 32 bytes).
DeviceKeys device_keys_from(const SigningKey& signing, const SecretKey& x_secret);
// With a secret, the signing key is device_signing_key of it ("bad device
// key"); without, a fresh one. The X25519 secret is always fresh.
[[nodiscard]] std::expected<DeviceKeys, std::string> new_device_keys(
    std::optional<ByteView> ed_secret = std::nullopt);

}  // namespace lorquin
