/*
 * Turns a typed pairing code into one canonical 16-character form, derives a PBKDF2 key from it,
 * and uses that key to seal and open the invitation that carries the account id, account key and
 * token. Every function taking a typed code first passes it through normalize_pairing_code, so
 * different spellings of one code derive the same key. The first kPairingLookupLen characters
 * serve as the salt's tail and also sit in the seal's associated data, while only the rest is the
 * password. The file also writes and reads the version-1 recovery code and holds, without
 * allocating, the recovery code of an account being created.
 */
#include "relay/src/codes.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "probes/src/json.hpp"
#include "probes/src/text.hpp"

namespace lorquin {
namespace {

// The characters outside ASCII whose full upper case (UnicodeData plus the
// unconditional SpecialCasing rules) is made of ASCII letters only. Every other
// non-ASCII character upper-cases to something outside ASCII, which is never in
// the alphabet, so it can only make the code invalid.
struct AsciiUpper {
  char32_t from;
  std::string_view to;
};
// Searched linearly for each non-ASCII code point. Its replacement letters then go through keep
// like typed ones, so U+0131 becomes "I" and then '1', and U+FB01 becomes 'F' then '1'.
constexpr std::array<AsciiUpper, 10> kAsciiUpper = {{
    {0x00DF, "SS"},  // sharp s
    {0x0131, "I"},   // dotless i
    {0x017F, "S"},   // long s
    {0xFB00, "FF"},  // ligatures
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
}};

// Binds a blob to its lookup: opening it with the associated data of another lookup fails.
std::string pairing_aad(std::string_view lookup) { return "pair|" + std::string(lookup); }

std::unexpected<std::string> bad_code() { return std::unexpected(std::string(kBadPairingCode)); }

// Derives from a code that is already normalised.
SecretKey derive_code_key(std::string_view code) {
  // The code must already be normalised to 16 characters. For "ABCDEFGHJKMNPQRS" the salt is the
  // label followed by "ABCD", and the password is "EFGHJKMNPQRS".
  const std::string salt = std::string(kPairingSaltLabel) + std::string(code.substr(0, kPairingLookupLen));
  return pbkdf2_sha256(bytes_of(code.substr(kPairingLookupLen)), bytes_of(salt), kPairingIterations);
}

}  // namespace

std::string new_pairing_code() {
  std::array<std::uint8_t, kPairingCodeLen> raw{};
  fill_random(raw);
  std::string code;
  // The mask keeps five bits, giving an index from 0 to 31 into the 32-character alphabet. For
  // example, byte 229 & 31 = 5, which is the character '5'.
  for (std::uint8_t b : raw) code += kPairingAlphabet[b & 31];
  // The random bytes are the code in another form, so they are wiped once it is built.
  wipe(raw);
  return code;
}

std::expected<std::string, std::string> normalize_pairing_code(std::string_view typed) {
  std::string out;
  const auto keep = [&](char c) {
    if (c == '-' || c == ' ') return true;  // dropped; other white space is not
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    if (kPairingAlphabet.find(c) == std::string_view::npos) return false;
    out += c;
    // Stops as soon as a 17th character is kept, so an overlong input fails without being scanned
    // to its end.
    return out.size() <= kPairingCodeLen;  // longer can never become valid
  };
  for (std::size_t pos = 0; pos < typed.size();) {
    // Malformed UTF-8 rejects the code outright.
    const auto cp = decode_utf8(typed, pos);
    if (!cp) return bad_code();
    pos += cp->len;
    if (cp->value < 0x80) {
      char c = static_cast<char>(cp->value);
      // ASCII lower case is folded here by hand. Non-ASCII input goes through the table below.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!keep(c)) return bad_code();
      continue;
    }
    const AsciiUpper* hit = nullptr;
    for (const auto& m : kAsciiUpper)
      if (m.from == cp->value) hit = &m;
    // Any non-ASCII character outside the table rejects the code.
    if (!hit) return bad_code();
    for (char c : hit->to)
      if (!keep(c)) return bad_code();
  }
  // Separators are already gone at this point, so "abcd-efgh-jkmn-pqrs" arrives as
  // "ABCDEFGHJKMNPQRS", 16 characters, and passes.
  if (out.size() != kPairingCodeLen) return bad_code();
  return out;
}

std::expected<std::string, std::string> format_pairing_code(std::string_view typed) {
  auto code = normalize_pairing_code(typed);
  if (!code) return code;
  // Four groups of four, cut from the 16 characters the normalisation guarantees.
  return code->substr(0, 4) + "-" + code->substr(4, 4) + "-" + code->substr(8, 4) + "-" + code->substr(12, 4);
}

std::expected<SecretKey, std::string> key_from_code(std::string_view typed) {
  auto code = normalize_pairing_code(typed);
  if (!code) return std::unexpected(std::move(code.error()));
  return derive_code_key(*code);
}

std::expected<PairingBlob, std::string> make_pairing_blob(KeyView account_key, std::string_view account_id,
                                                          std::string_view code) {
  auto normal = normalize_pairing_code(code);
  if (!normal) return std::unexpected(std::move(normal.error()));
  PairingBlob out;
  // Only this prefix reaches the relay in clear. The other 12 characters stay the secret.
  out.lookup = normal->substr(0, kPairingLookupLen);
  // The token is 24 random bytes in base64url. The inviter keeps it, while the relay is given its
  // hex SHA-256.
  std::array<std::uint8_t, 24> token_raw{};
  fill_random(token_raw);
  out.token = base64url_encode(token_raw);
  wipe(token_raw);
  const SecretKey code_key = derive_code_key(*normal);
  nlohmann::ordered_json invite = {
      {"account", std::string(account_id)}, {"k", base64url_encode(account_key)}, {"token", out.token}};
  out.blob = seal_json(code_key, invite, pairing_aad(out.lookup));
  // After sealing, the base64 copy of the account key inside the JSON is wiped, since the JSON
  // outlives the seal until return.
  wipe(invite["k"].get_ref<std::string&>());
  out.token_hash = sha256_hex(bytes_of(out.token));
  return out;
}

std::expected<PairingInvite, std::string> open_pairing_blob(std::string_view code, std::string_view blob) {
  auto normal = normalize_pairing_code(code);
  if (!normal) return std::unexpected(std::move(normal.error()));
  const SecretKey code_key = derive_code_key(*normal);
  // The associated data is rebuilt from the typed code's own lookup. A wrong code, a wrong lookup
  // or an altered blob all fail here alike and are reported as one message.
  auto opened = open_sealed_json(code_key, blob, pairing_aad(normal->substr(0, kPairingLookupLen)));
  if (!opened) return std::unexpected(std::string(kCodeWrongOrExpired));
  const auto text_at = [&](const char* key) { return json_member_string(*opened, key); };
  PairingInvite out;
  const std::string* account = text_at("account");
  if (!account) return std::unexpected(std::string(kBadPairingData));
  const std::string* k = text_at("k");
  if (!k) return std::unexpected(std::string(kBadPairingData));
  auto key = base64url_decode(*k);
  // The base64 of the key is wiped before the decode result is checked, so it is wiped even when
  // the decode failed.
  wipe((*opened)["k"].get_ref<std::string&>());
  if (!key) return std::unexpected(std::move(key.error()));
  out.account_key = SecretBytes(*key);
  wipe(*key);
  const std::string* token = text_at("token");
  if (!token) return std::unexpected(std::string(kBadPairingData));
  out.account_id = *account;
  out.token = *token;
  return out;
}

std::string recovery_code_v1(std::string_view account_id, ByteView account_key) {
  // For example, account "42" yields "lqr1-42-" followed by the key in base64url.
  return "lqr1-" + std::string(account_id) + "-" + base64url_encode(account_key);
}

std::expected<RecoveryCodeV1, std::string> parse_recovery_code_v1(std::string_view typed) {
  const std::string_view text = trim_unicode_space(typed);
  const auto fail = [] { return std::unexpected(std::string(kNotRecoveryCode)); };
  // The id runs from the first dash to the second. Everything after the second dash is the key, so
  // a '-' inside the base64url key stays whole: "lqr1-42-ab-c" gives id "42" and key text "ab-c".
  const std::size_t dash1 = text.find('-');
  if (dash1 == std::string_view::npos || text.substr(0, dash1) != "lqr1") return fail();
  const std::string_view rest = text.substr(dash1 + 1);
  const std::size_t dash2 = rest.find('-');
  if (dash2 == std::string_view::npos) return fail();
  auto secret = base64url_decode(rest.substr(dash2 + 1));
  if (!secret) return fail();
  // The decoded bytes are wiped whether or not SecretKey::from accepts them.
  auto key = SecretKey::from(*secret);
  wipe(*secret);
  if (!key) return fail();
  return RecoveryCodeV1{std::string(rest.substr(0, dash2)), *key};
}

// ---- The recovery code of an account being created ----

RecoverySlot::~RecoverySlot() { wipe({reinterpret_cast<std::uint8_t*>(text_.data()), text_.size()}); }

bool RecoverySlot::prepare(std::string_view code) noexcept {
  // This copies into the fixed array, so it cannot fail for want of memory. Only the length can
  // refuse.
  if (code.size() > text_.size()) return false;
  std::copy(code.begin(), code.end(), text_.begin());
  size_ = code.size();
  return true;
}

void RecoverySlot::mark(Registered registered) noexcept {
  // With no code prepared (size_ 0), marks are ignored and the state stays `no`. The release store
  // pairs with the acquire load in registered(), so a reader that sees maybe or yes also sees the
  // text that prepare wrote.
  if (size_ != 0) registered_.store(registered, std::memory_order_release);
}

std::optional<std::string_view> RecoverySlot::code() const noexcept {
  // Returns the text for both `maybe` and `yes`.
  if (registered() == Registered::no) return std::nullopt;
  return std::string_view(text_.data(), size_);
}

}  // namespace lorquin
