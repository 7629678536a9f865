#pragma once
// Pairing codes (typed by a person to add a machine to an account), the key
// derived from them, the relay 1.1 invitation sealed under that key, the
// relay 1.1 recovery code, and the place where the recovery code of an
// account being created waits for its owner.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// Room for every recovery code this program makes: "lqr2-", a 16-digit
// account id, "-" and 86 characters of Base64 (108 in all).
inline constexpr std::size_t kMaxRecoveryCode = 128;

// Where the recovery code of an account being created waits for its owner.
// The code is made and put here before the relay is asked to register the
// account, and is there for the owner from the moment the request may reach
// the relay: `maybe` while it is under way (a process that dies then still
// shows it), `yes` once the relay has answered that it holds the account,
// `no` again once it has refused. Neither putting, marking nor reading the
// code allocates, so none of it can fail for want of memory, and a thread
// that ends the process can read it. Shared by the flow and the caller that
// waits for it.
class RecoverySlot {
 public:
  enum class Registered { no,
                          maybe,
                          yes };

  RecoverySlot() = default;
  ~RecoverySlot();
  RecoverySlot(const RecoverySlot&) = delete;
  RecoverySlot& operator=(const RecoverySlot&) = delete;

  // Holds `code`; false when it is longer than kMaxRecoveryCode. Before the
  // registration only.
  bool prepare(std::string_view code) noexcept;
  // What is known of the registration; nothing changes without a code.
  void mark(Registered registered) noexcept;
  Registered registered() const noexcept { return registered_.load(std::memory_order_acquire); }
  // The code while the relay holds the account or may, else none. Valid
  // while the slot lives.
  std::optional<std::string_view> code() const noexcept;

 private:
  std::array<char, kMaxRecoveryCode> text_{};
  std::size_t size_ = 0;
  std::atomic<Registered> registered_{Registered::no};
};
using SharedRecoverySlot = std::shared_ptr<RecoverySlot>;

}  // namespace lorquin
