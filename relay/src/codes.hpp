#pragma once
// Pairing codes (typed by a person to add a machine to an account), the key
// derived from them, the relay 1.1 invitation sealed under that key, and the
// relay 1.1 recovery code.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "relay/src/crypto.hpp"

namespace lorquin {

// Digits and upper-case letters without I, L, O and U (Crockford's Base32).
inline constexpr std::string_view kPairingAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kPairingCodeLen = 16;
inline constexpr std::size_t kPairingLookupLen = 4;  // the only part the relay sees
inline constexpr std::string_view kBadPairingCode =
    "A pairing code has 16 letters and digits, like ABCD-EFGH-JKMN-PQRS.";
// PBKDF2 salt prefix; every device must use this very text.
inline constexpr std::string_view kPairingSaltLabel = "dunor-pair/v1|";
static_assert(kPairingSaltLabel.size() == 14);
inline constexpr std::uint32_t kPairingIterations = 300000;

inline constexpr std::string_view kNotRecoveryCode = "That is not a Lorquin recovery code.";
inline constexpr std::string_view kCodeWrongOrExpired = "That code is wrong or has expired.";
inline constexpr std::string_view kBadPairingData = "bad pairing data";

// 16 characters of the alphabet, each from one random byte (256 is a multiple
// of 32, so every character is equally likely).
std::string new_pairing_code();
// Upper-cases (full Unicode case mapping), drops "-" and U+0020, reads O as 0
// and I, L as 1; the result must be 16 characters of the alphabet.
[[nodiscard]] std::expected<std::string, std::string> normalize_pairing_code(std::string_view typed);
// The normalised code as "ABCD-EFGH-JKMN-PQRS".
[[nodiscard]] std::expected<std::string, std::string> format_pairing_code(std::string_view typed);
// PBKDF2-HMAC-SHA256 of characters 5 to 16, salted with the label and the lookup.
[[nodiscard]] std::expected<SecretKey, std::string> key_from_code(std::string_view typed);

// What the inviting machine gives the relay (lookup, blob, token hash) and
// keeps (token).
struct PairingBlob {
  std::string lookup;
  std::string blob;
  std::string token;
  std::string token_hash;
};
[[nodiscard]] std::expected<PairingBlob, std::string> make_pairing_blob(KeyView account_key,
                                                                        std::string_view account_id,
                                                                        std::string_view code);

// What the joining machine learns from an opened blob.
struct PairingInvite {
  std::string account_id;
  SecretBytes account_key;
  std::string token;
};
[[nodiscard]] std::expected<PairingInvite, std::string> open_pairing_blob(std::string_view code,
                                                                          std::string_view blob);

// "lqr1-{account id}-{base64url of the account key}".
std::string recovery_code_v1(std::string_view account_id, ByteView account_key);
struct RecoveryCodeV1 {
  std::string account_id;
  SecretKey account_key;
};
[[nodiscard]] std::expected<RecoveryCodeV1, std::string> parse_recovery_code_v1(std::string_view typed);

}  // namespace lorquin
