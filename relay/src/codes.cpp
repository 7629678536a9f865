#include "relay/src/codes.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace lorquin {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t len;
};

// One well-formed UTF-8 sequence at `pos` (RFC 3629 section 4): no overlong
// forms, no surrogates, nothing above U+10FFFF.
std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return CodePoint{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  return CodePoint{cp, len};
}

// The characters outside ASCII whose full upper case (UnicodeData plus the
// unconditional SpecialCasing rules) is made of ASCII letters only. Every other
// non-ASCII character upper-cases to something outside ASCII, which is never in
// the alphabet, so it can only make the code invalid.
struct AsciiUpper {
  char32_t from;
  std::string_view to;
};
constexpr std::array<AsciiUpper, 10> kAsciiUpper = {{
    {0x00DF, "SS"},   // sharp s
    {0x0131, "I"},    // dotless i
    {0x017F, "S"},    // long s
    {0xFB00, "FF"},   // ligatures
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
}};

// Unicode White_Space (PropList.txt).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto cp = decode_utf8(s, pos);
    const std::size_t len = cp ? cp->len : 1;
    if (!cp || !is_white_space(cp->value)) {
      if (begin == s.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string pairing_aad(std::string_view lookup) { return "pair|" + std::string(lookup); }

std::unexpected<std::string> bad_code() { return std::unexpected(std::string(kBadPairingCode)); }

// Derives from a code that is already normalised.
SecretKey derive_code_key(std::string_view code) {
  const std::string salt = std::string(kPairingSaltLabel) + std::string(code.substr(0, kPairingLookupLen));
  return pbkdf2_sha256(bytes_of(code.substr(kPairingLookupLen)), bytes_of(salt), kPairingIterations);
}

}  // namespace

std::string new_pairing_code() {
  std::array<std::uint8_t, kPairingCodeLen> raw{};
  fill_random(raw);
  std::string code;
  for (std::uint8_t b : raw) code += kPairingAlphabet[b & 31];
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
    return out.size() <= kPairingCodeLen;  // longer can never become valid
  };
  for (std::size_t pos = 0; pos < typed.size();) {
    const auto cp = decode_utf8(typed, pos);
    if (!cp) return bad_code();
    pos += cp->len;
    if (cp->value < 0x80) {
      char c = static_cast<char>(cp->value);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!keep(c)) return bad_code();
      continue;
    }
    const AsciiUpper* hit = nullptr;
    for (const auto& m : kAsciiUpper)
      if (m.from == cp->value) hit = &m;
    if (!hit) return bad_code();
    for (char c : hit->to)
      if (!keep(c)) return bad_code();
  }
  if (out.size() != kPairingCodeLen) return bad_code();
  return out;
}

std::expected<std::string, std::string> format_pairing_code(std::string_view typed) {
  auto code = normalize_pairing_code(typed);
  if (!code) return code;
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
  out.lookup = normal->substr(0, kPairingLookupLen);
  std::array<std::uint8_t, 24> token_raw{};
  fill_random(token_raw);
  out.token = base64url_encode(token_raw);
  wipe(token_raw);
  const SecretKey code_key = derive_code_key(*normal);
  nlohmann::ordered_json invite = {
      {"account", std::string(account_id)}, {"k", base64url_encode(account_key)}, {"token", out.token}};
  out.blob = seal_json(code_key, invite, pairing_aad(out.lookup));
  wipe(invite["k"].get_ref<std::string&>());
  out.token_hash = sha256_hex(bytes_of(out.token));
  return out;
}

std::expected<PairingInvite, std::string> open_pairing_blob(std::string_view code, std::string_view blob) {
  auto normal = normalize_pairing_code(code);
  if (!normal) return std::unexpected(std::move(normal.error()));
  const SecretKey code_key = derive_code_key(*normal);
  auto opened = open_sealed_json(code_key, blob, pairing_aad(normal->substr(0, kPairingLookupLen)));
  if (!opened) return std::unexpected(std::string(kCodeWrongOrExpired));
  const auto text_at = [&](const char* key) -> const std::string* {
    if (!opened->is_object()) return nullptr;
    auto it = opened->find(key);
    return it != opened->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  PairingInvite out;
  const std::string* account = text_at("account");
  if (!account) return std::unexpected(std::string(kBadPairingData));
  const std::string* k = text_at("k");
  if (!k) return std::unexpected(std::string(kBadPairingData));
  auto key = base64url_decode(*k);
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
  return "lqr1-" + std::string(account_id) + "-" + base64url_encode(account_key);
}

std::expected<RecoveryCodeV1, std::string> parse_recovery_code_v1(std::string_view typed) {
  const std::string_view text = trim_white_space(typed);
  const auto fail = [] { return std::unexpected(std::string(kNotRecoveryCode)); };
  const std::size_t dash1 = text.find('-');
  if (dash1 == std::string_view::npos || text.substr(0, dash1) != "lqr1") return fail();
  const std::string_view rest = text.substr(dash1 + 1);
  const std::size_t dash2 = rest.find('-');
  if (dash2 == std::string_view::npos) return fail();
  auto secret = base64url_decode(rest.substr(dash2 + 1));
  if (!secret) return fail();
  auto key = SecretKey::from(*secret);
  wipe(*secret);
  if (!key) return fail();
  return RecoveryCodeV1{std::string(rest.substr(0, dash2)), *key};
}

}  // namespace lorquin
