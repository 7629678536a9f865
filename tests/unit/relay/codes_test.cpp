#include "relay/src/codes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "probes/src/text.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kBad = "A pairing code has 16 letters and digits, like ABCD-EFGH-JKMN-PQRS.";

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// ---- Pairing codes

TEST(PairingCode, NewCodesUseTheAlphabet) {
  std::string seen;
  for (int i = 0; i < 64; ++i) {
    const std::string code = new_pairing_code();
    ASSERT_EQ(code.size(), 16u);
    EXPECT_EQ(normalize_pairing_code(code).value_or(""), code);
    seen += code;
  }
  EXPECT_NE(new_pairing_code(), new_pairing_code());
  // 1024 draws miss one of 32 characters with probability below 1e-12.
  for (char c : kPairingAlphabet) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST(PairingCode, NormaliseTable) {
  struct Case {
    std::string typed;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"ABCDEFGHJKMNPQRS", "ABCDEFGHJKMNPQRS"},
      {"abcd-efgh-jkmn-pqrs", "ABCDEFGHJKMNPQRS"},
      {"abcd efgh  jkmn pqrs", "ABCDEFGHJKMNPQRS"},
      {" -abcd--efgh-jkmn-pqrs- ", "ABCDEFGHJKMNPQRS"},
      {"oOiIlL0123456789", "0011110123456789"},
      {"ABCDEFGHJKMNPQRU", nullptr},    // U has no reading
      {"ABCDEFGHJKMNPQR", nullptr},     // 15
      {"ABCDEFGHJKMNPQRST", nullptr},   // 17
      {"ABCD\tEFGHJKMNPQRS", nullptr},  // only "-" and U+0020 are dropped
      {"ABCDEFGHJKMNPQRS\n", nullptr},
      {"", nullptr},
      {"ABCD_EFGHJKMNPQRS", nullptr},
      // Full Unicode upper-casing: characters whose upper case is ASCII.
      {"ABCDEFGHJKMNPQ\xc3\x9f", "ABCDEFGHJKMNPQSS"},      // sharp s: two characters
      {"ABCDEFGHJKMNPQR\xc4\xb1", "ABCDEFGHJKMNPQR1"},     // dotless i reads as I, then 1
      {"ABCDEFGHJKMNPQR\xc5\xbf", "ABCDEFGHJKMNPQRS"},     // long s
      {"ABCDEFGHJKMNPQ\xef\xac\x81", "ABCDEFGHJKMNPQF1"},  // fi ligature
      {"ABCDEFGHJKMNP\xef\xac\x84", "ABCDEFGHJKMNPFF1"},   // ffl ligature
      {"ABCDEFGHJKMNPQR\xc4\xb0", nullptr},                // capital I with dot stays non-ASCII
      {"ABCDEFGHJKMNPQR\xef\xbd\x81", nullptr},            // fullwidth a upper-cases to fullwidth A
      {"ABCDEFGHJKMNPQR\xe2\x84\xaa", nullptr},            // Kelvin sign is upper case already
      {"ABCD\xc2\xa0"
       "EFGHJKMNPQRS",
       nullptr},                                 // no-break space is not dropped
      {"ABCDEFGHJKMNPQR\xc1\xa1", nullptr},      // overlong "a" is not "a"
      {"ABCDEFGHJKMNPQR\xc3", nullptr},          // cut sequence
      {"ABCDEFGHJKMNPQR\xed\xa0\x80", nullptr},  // surrogate
  };
  for (const auto& c : cases) {
    auto got = normalize_pairing_code(c.typed);
    if (c.want) {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, c.want) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error(), kBad);
    }
  }
}

// Every code point beyond ASCII, after 15, 14 or 13 valid characters: exactly
// the characters whose full upper case is ASCII (Unicode 14 UnicodeData and
// SpecialCasing) complete a code, each to its own letters.
TEST(PairingCode, UpperCasingBeyondAsciiIsExact) {
  const std::map<char32_t, std::string> want = {
      // clang-format off
      {0x00DF, "SS"}, {0x0131, "1"},   {0x017F, "S"},   {0xFB00, "FF"}, {0xFB01, "F1"},
      {0xFB02, "F1"}, {0xFB03, "FF1"}, {0xFB04, "FF1"}, {0xFB05, "ST"}, {0xFB06, "ST"},
      // clang-format on
  };
  const std::string filler = "0123456789ABCDEF";
  std::map<char32_t, std::string> got;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string ch = utf8(c);
    for (std::size_t n = 1; n <= 3; ++n) {
      auto code = normalize_pairing_code(filler.substr(0, 16 - n) + ch);
      if (code) got[c] = code->substr(16 - n);
    }
  }
  EXPECT_EQ(got, want);
}

TEST(PairingCode, Format) {
  EXPECT_EQ(format_pairing_code("abcdefghjkmnpqrs").value_or(""), "ABCD-EFGH-JKMN-PQRS");
  EXPECT_EQ(format_pairing_code("ABCD-EFGH-JKMN-PQRS").value_or(""), "ABCD-EFGH-JKMN-PQRS");
  auto bad = format_pairing_code("ABCD-EFGH");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kBad);
}

// ---- Code key and pairing blob. Each derivation costs 300000 HMAC rounds,
// so the cases share keys where they can.

constexpr std::string_view kCode = "ABCDEFGHJKMNPQRS";
// PBKDF2-HMAC-SHA256("EFGHJKMNPQRS", "dunor-pair/v1|ABCD", 300000, 32): every
// device must derive this same key from this code.
constexpr std::string_view kCodeKeyHex = "c6aea54dc8f08f278c59efaf4a77188eb3ea23923321e8b8676a43abe725b4e5";

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes from_hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

SecretKey account_key_fixture() {
  SecretKey k;
  for (std::size_t i = 0; i < kKeyLen; ++i) k.mut()[i] = static_cast<std::uint8_t>(0xf8);
  return k;
}

TEST(CodeKey, GoldenValueAndTypedForms) {
  auto key = key_from_code(kCode);
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->view()), kCodeKeyHex);
  auto typed = key_from_code("abcd-efgh-jkmn-pqrs");
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, *key);
  auto bad = key_from_code("abcd-efgh-jkmn-pqr");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kBad);
}

TEST(PairingBlob, MadeAndOpened) {
  const SecretKey account_key = account_key_fixture();
  auto made = make_pairing_blob(account_key, "acct0123456789ab", "abcd efgh jkmn pqrs");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->lookup, "ABCD");
  EXPECT_EQ(made->token.size(), 32u);
  EXPECT_EQ(base64url_decode(made->token)->size(), 24u);
  EXPECT_EQ(made->token_hash, sha256_hex(bytes_of(made->token)));

  // What a peer reads: the compact object sealed under the code key with "pair|" and the lookup.
  const SecretKey code_key = *SecretKey::from(from_hex(kCodeKeyHex));
  auto plain = open_sealed(code_key, made->blob, "pair|ABCD");
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()),
            "{\"account\":\"acct0123456789ab\",\"k\":\"" + base64url_encode(account_key.view()) +
                "\",\"token\":\"" + made->token + "\"}");

  auto opened = open_pairing_blob("ABCD-EFGH-JKMN-PQRS", made->blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->account_id, "acct0123456789ab");
  EXPECT_EQ(to_hex(opened->account_key.view()), to_hex(account_key.view()));
  EXPECT_EQ(opened->token, made->token);

  auto bad_code = make_pairing_blob(account_key, "acct", "ABCD");
  ASSERT_FALSE(bad_code);
  EXPECT_EQ(bad_code.error(), kBad);
}

TEST(PairingBlob, OtherCodesDoNotOpen) {
  auto made = make_pairing_blob(account_key_fixture(), "acct", kCode);
  ASSERT_TRUE(made);
  // The last character, and the lookup (which changes the AAD and the salt).
  for (const char* other : {"ABCDEFGHJKMNPQRT", "BBCDEFGHJKMNPQRS"}) {
    auto got = open_pairing_blob(other, made->blob);
    ASSERT_FALSE(got) << other;
    EXPECT_EQ(got.error(), "That code is wrong or has expired.");
  }
  auto malformed = open_pairing_blob("ABCDEFGHJKMNPQRU", made->blob);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), kBad);
}

TEST(PairingBlob, OpenedObjectChecks) {
  auto key = key_from_code(kCode);
  ASSERT_TRUE(key);
  const std::string k = base64url_encode(account_key_fixture().view());
  struct Case {
    std::string sealed;
    const char* error;
  };
  const Case cases[] = {
      {seal_json(*key, {{"k", k}, {"token", "t"}}, "pair|ABCD"), "bad pairing data"},
      {seal_json(*key, {{"account", 5}, {"k", k}, {"token", "t"}}, "pair|ABCD"), "bad pairing data"},
      {seal_json(*key, {{"account", "a"}, {"k", nullptr}, {"token", "t"}}, "pair|ABCD"), "bad pairing data"},
      {seal_json(*key, {{"account", "a"}, {"k", "k+"}, {"token", "t"}}, "pair|ABCD"), "bad base64"},
      {seal_json(*key, {{"account", "a"}, {"k", k}}, "pair|ABCD"), "bad pairing data"},
      {seal_json(*key, ordered_json::array({"account", "k", "token"}), "pair|ABCD"), "bad pairing data"},
      {seal(*key, bytes_of("not json"), "pair|ABCD"), "That code is wrong or has expired."},
      {seal_json(*key, {{"account", "a"}, {"k", k}, {"token", "t"}}, "pair|ABCE"),
       "That code is wrong or has expired."},
  };
  // One derivation per case; the cases above are cheap to seal.
  for (const auto& c : cases) {
    auto got = open_pairing_blob(kCode, c.sealed);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

// ---- Relay 1.1 recovery codes

TEST(RecoveryCodeV1, RoundTrip) {
  const SecretKey key = account_key_fixture();  // its Base64 contains "-"
  const std::string code = recovery_code_v1("acct0123456789ab", key.view());
  EXPECT_EQ(code, "lqr1-acct0123456789ab-" + base64url_encode(key.view()));
  EXPECT_EQ(code.size(), 65u);
  auto parsed = parse_recovery_code_v1(code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->account_id, "acct0123456789ab");
  EXPECT_EQ(parsed->account_key, key);
}

TEST(RecoveryCodeV1, ParseTable) {
  const std::string secret = base64url_encode(account_key_fixture().view());  // "-Pj4...-Pg"
  struct Case {
    std::string typed;
    const char* account;  // nullptr: refused
  };
  const Case cases[] = {
      {"  lqr1-acct-" + secret + "  ", "acct"},
      {"\tlqr1-acct-" + secret + "\r\n", "acct"},
      {"\xc2\xa0lqr1-acct-" + secret + "\xe3\x80\x80", "acct"},  // Unicode white space
      {"lqr1--" + secret, ""},
      {"lqr1-acct-" + secret + "=", "acct"},
      {"LQR1-acct-" + secret, nullptr},
      {"lqr2-acct-" + secret, nullptr},
      {"lqr1-acct-" + secret + "A", nullptr},
      {"lqr1-acct-" + secret.substr(0, 42), nullptr},  // 31 bytes
      {"lqr1-acct-" + base64url_encode(Bytes(31, 1)), nullptr},
      {"lqr1-acct", nullptr},
      {"lqr1", nullptr},
      {"lqr1acct-" + secret, nullptr},
      {"", nullptr},
      {"lqr1-ac ct-" + secret + " x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_recovery_code_v1(c.typed);
    if (c.account) {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(got->account_id, c.account);
      EXPECT_EQ(got->account_key, account_key_fixture());
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error(), "That is not a Lorquin recovery code.");
    }
  }
}

}  // namespace
}  // namespace lorquin
