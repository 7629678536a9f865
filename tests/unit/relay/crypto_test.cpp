/*
 * Checks the relay's cryptographic helpers, first against published vectors for SHA-256, HMAC,
 * HKDF, PBKDF2, AES-256-GCM, Ed25519, X25519 and URL-safe Base64, then against the rules the
 * relay's own formats add on top. Helpers turn hex text into Bytes and back, and build keys with
 * fixed contents, so expected values can be written as lower-case hex. Sealed texts are checked as
 * base64url of nonce, ciphertext and tag, with the label as AAD. Stream frames are checked as
 * AES-GCM with a nonce built from the sequence number and the stream id in the AAD. Failures are
 * checked for their exact error text, and several kinds of damage must share one message.
 */
#include "relay/src/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace lorquin {
namespace {

using nlohmann::ordered_json;

// Reads two hex digits per byte, so a trailing odd digit is ignored. std::stoi throws on text that
// is not hex, which makes a typo in a vector fail the test loudly.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Always writes lower case, two digits per byte, to match the form of the published vectors.
std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Dereferences the result of SecretKey::from without a check, so it is only used on hex the test
// knows has the right length.
SecretKey key_of(std::string_view hex_text) { return *SecretKey::from(hex(hex_text)); }

// Sets every byte of the key to `fill`, giving distinct, repeatable keys such as fixed_key(1) and
// fixed_key(2) for the damage tests.
SecretKey fixed_key(std::uint8_t fill) {
  SecretKey k;
  for (auto& b : k.mut()) b = fill;
  return k;
}

std::string text_of(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

// ---- Published vectors, each once.

TEST(Vectors, Sha256Fips180Abc) {
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // short_id is the first 16 hex digits of the SHA-256 hex digest.
  EXPECT_EQ(short_id(bytes_of("abc")), "ba7816bf8f01cfea");
}

TEST(Vectors, HmacSha256Rfc4231Case2) {
  EXPECT_EQ(to_hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Vectors, HkdfRfc5869) {
  const Bytes ikm(22, 0x0b);
  // Test case 1: salt and info present, 42 bytes of output.
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  const SecretKey prk = hkdf_extract(salt, ikm);
  EXPECT_EQ(to_hex(prk.view()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const std::string okm = "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  EXPECT_EQ(to_hex(hkdf_expand(prk, info, 42).view()), okm);
  // hkdf_sha256 yields a 32-byte key, so it must equal the first 64 hex digits of the 42-byte
  // expansion from the same PRK and info.
  EXPECT_EQ(to_hex(hkdf_sha256(salt, ikm, info).view()), okm.substr(0, 64));
  // Test case 3: empty salt and info (the form HPKE's first extract takes).
  EXPECT_EQ(to_hex(hkdf_extract({}, ikm).view()),
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(to_hex(hkdf_sha256({}, ikm, {}).view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(Vectors, Pbkdf2HmacSha256Rfc7914) {
  // The first 32 bytes of the 64-byte answer: block 1 does not depend on dkLen.
  EXPECT_EQ(to_hex(pbkdf2_sha256(bytes_of("Password"), bytes_of("NaCl"), 80000).view()),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

TEST(Vectors, Aes256GcmTestCase16WithAad) {
  const SecretKey key = key_of("fef312da011a298e5a9f32d53636861ad4669669c93304e5672b857861f61647");
  // The 12-byte IV fills the whole GcmNonce.
  GcmNonce nonce{};
  const Bytes iv = hex("cafebabefacedbaddecaf888");
  std::copy(iv.begin(), iv.end(), nonce.begin());
  const Bytes plain = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The expected text is ciphertext followed by the 16-byte tag, with no nonce in front, so
  // aes256gcm_seal returns ciphertext || tag.
  const std::string want =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  const Bytes sealed = aes256gcm_seal(key, nonce, plain, aad);
  EXPECT_EQ(to_hex(sealed), want);
  auto opened = aes256gcm_open(key, nonce, sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  Bytes other_aad = aad;
  // Flipping the lowest bit of one AAD byte must be enough to make open fail.
  other_aad.back() ^= 1;
  EXPECT_FALSE(aes256gcm_open(key, nonce, sealed, other_aad));
}

TEST(Vectors, Ed25519Rfc8032Tests1To3) {
  struct Case {
    const char *secret, *public_key, *message, *signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
       "27beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    // device_signing_key takes the 32-byte RFC 8032 secret as a seed and derives the public key
    // from it.
    auto key = device_signing_key(hex(c.secret));
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(key->public_key()), c.public_key);
    const Bytes message = hex(c.message);
    const std::string sig = sign_bytes(*key, message);
    // A 64-byte signature in unpadded base64url is (64 * 4 + 2) / 3 = 86 characters.
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(sig, base64url_encode(hex(c.signature)));
    // verify_signature takes the raw public key bytes but the signature as base64url text.
    EXPECT_TRUE(verify_signature(hex(c.public_key), sig, message));
  }
}

TEST(Vectors, X25519Rfc7748) {
  // Section 5.2: scalar multiplication of arbitrary inputs.
  auto out1 = x25519(key_of("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out1);
  EXPECT_EQ(to_hex(out1->view()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  auto out2 = x25519(key_of("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                     hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"));
  ASSERT_TRUE(out2);
  EXPECT_EQ(to_hex(out2->view()), "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
  // Section 6.1: the Diffie-Hellman exchange.
  const SecretKey alice = key_of("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const SecretKey bob = key_of("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const PublicKey alice_pub = x25519_public_key(alice);
  const PublicKey bob_pub = x25519_public_key(bob);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // The result is dereferenced without a check because this pair is known to produce a valid
  // shared secret.
  EXPECT_EQ(to_hex(x25519(alice, bob_pub)->view()), shared);
  EXPECT_EQ(to_hex(x25519(bob, alice_pub)->view()), shared);
}

TEST(Vectors, Base64Rfc4648Section10UrlSafe) {
  const std::pair<const char*, const char*> cases[] = {
      // clang-format off
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      // clang-format on
  };
  // Each expected encoding is unpadded, and decoding it must give back the plain text exactly.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64url_encode(bytes_of(plain)), encoded);
    auto back = base64url_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(text_of(*back), plain);
  }
  // The two characters where the URL-safe alphabet differs (RFC 4648 section 5).
  EXPECT_EQ(base64url_encode(hex("fbff")), "-_8");
}

// ---- Base64 strictness

TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* hex_bytes;
    // When set, the case goes to base64_decode instead of base64url_decode, so one table covers
    // both alphabets.
    bool standard = false;  // the standard alphabet with its padding, as in PEM bodies
  };
  const Case cases[] = {
      {"Zg==", true, "66"},     // trailing "=" is dropped, any number of them
      {"Zg=", true, "66"},      //
      {"Zg=====", true, "66"},  //
      {"Zm9v=", true, "666f6f"},
      {"=", true, ""},  // only padding: nothing left
      {"-_8", true, "fbff"},
      {"Z=g", false, ""},  // "=" inside is not padding
      {"Z", false, ""},    // one character of a last group
      {"Zm9vY", false, ""},
      {"Zh", false, ""},  // unused bits not zero
      {"Zm9", false, ""},
      {"+/8", false, ""},  // standard alphabet
      {"Zm 9v", false, ""},
      {"Zm9v\n", false, ""},
      {"Zm9\xc3\xa9", false, ""},
      {"", true, "", true},
      {"Zg==", true, "66", true},
      {"Zm8=", true, "666f", true},
      {"Zm9v", true, "666f6f", true},
      {"+/8=", true, "fbff", true},
      {"Zg", false, "", true},        // padding missing
      {"Zm8", false, "", true},       //
      {"Zg=", false, "", true},       // not a whole group
      {"Zg===", false, "", true},     //
      {"Z===", false, "", true},      // three "=" never stand in a group
      {"====", false, "", true},      //
      {"Zg==Zg==", false, "", true},  // "=" only at the very end
      {"Z=g=", false, "", true},      //
      {"Zh==", false, "", true},      // unused bits not zero
      {"Zm9=", false, "", true},      //
      {"-_8=", false, "", true},      // URL-safe alphabet
      {"Zm9v\n", false, "", true},
      {"Zm 9", false, "", true},
  };
  // Every rejection, whatever the cause, must report the single message "bad base64".
  for (const auto& c : cases) {
    auto got = c.standard ? base64_decode(c.text) : base64url_decode(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(to_hex(*got), c.hex_bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "bad base64") << c.text;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes data;
  // Covers lengths 0 to 69, so each remainder of length modulo 3 occurs many times.
  for (int n = 0; n < 70; ++n) {
    auto text = base64url_encode(data);
    // Unpadded length: 1 byte gives 2 characters, 2 bytes give 3, 3 bytes give 4.
    EXPECT_EQ(text.size(), (data.size() * 4 + 2) / 3);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    // The byte values wrap modulo 256, so the data is not a simple counting pattern.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
}

// ---- Sealed texts

TEST(Seal, EmptyPlaintextLayout) {
  const SecretKey key = fixed_key(7);
  // The label string is passed as AAD, so open_sealed must be given the same label.
  const std::string sealed = seal(key, {}, "pair|ABCD");
  // 12 bytes of nonce plus 16 of tag make 28 bytes, which encode to (28 * 4 + 2) / 3 = 38
  // characters.
  EXPECT_EQ(sealed.size(), 38u);
  EXPECT_EQ(base64url_decode(sealed)->size(), 28u);
  auto opened = open_sealed(key, sealed, "pair|ABCD");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Seal, NonceComesFirstAndIsFresh) {
  const SecretKey key = fixed_key(9);
  const std::string a = seal(key, bytes_of("hello"), "x");
  const std::string b = seal(key, bytes_of("hello"), "x");
  // Two seals of the same text under the same key differ, so each seal picks its own nonce.
  EXPECT_NE(a, b);
  // A peer opens nonce || ciphertext || tag with the label as AAD.
  const Bytes raw = *base64url_decode(a);
  // Layout: 12 nonce bytes, 5 ciphertext bytes for "hello", 16 tag bytes.
  ASSERT_EQ(raw.size(), 12u + 5 + 16);
  GcmNonce nonce{};
  std::copy_n(raw.begin(), 12, nonce.begin());
  // Opening with the library primitive shows the format needs nothing beyond AES-GCM and the raw
  // label bytes as AAD.
  auto plain = aes256gcm_open(key, nonce, ByteView(raw).subspan(12), bytes_of("x"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(text_of(*plain), "hello");
}

TEST(Seal, EveryDamageGivesTheOneMessage) {
  const SecretKey key = fixed_key(1);
  const std::string sealed = seal(key, bytes_of("a secret value"), "name|acct|dev");
  std::string changed = sealed;
  // Swaps between 'A' and 'B' so the character is always changed, whatever it was.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  const Bytes raw = *base64url_decode(sealed);
  // 27 bytes is one short of the 28-byte minimum of nonce plus tag.
  const std::string cut27 = base64url_encode(ByteView(raw).first(27));
  std::string plus = sealed;
  // '+' belongs to the standard alphabet only, so this text fails at decoding, not at decryption.
  plus[5] = '+';
  struct Case {
    const char* what;
    SecretKey key;
    std::string text;
    std::string aad;
  };
  const Case cases[] = {
      {"other key", fixed_key(2), sealed, "name|acct|dev"},
      {"other aad", key, sealed, "name|acct|dew"},
      {"changed character", key, changed, "name|acct|dev"},
      {"cut to 27 bytes", key, cut27, "name|acct|dev"},
      {"standard alphabet", key, plus, "name|acct|dev"},
      {"empty", key, "", "name|acct|dev"},
  };
  // Decode errors, short input and authentication failures all surface as the same decryption
  // message.
  for (const auto& c : cases) {
    auto got = open_sealed(c.key, c.text, c.aad);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), "could not decrypt (wrong key or tampered data)") << c.what;
  }
  // Trailing '=' is accepted because the URL-safe decoder drops any number of them.
  auto padded = open_sealed(key, sealed + "==", "name|acct|dev");
  ASSERT_TRUE(padded);
  EXPECT_EQ(text_of(*padded), "a secret value");
}

TEST(Seal, JsonRoundTripKeepsKeyOrderAndCompactText) {
  const SecretKey key = fixed_key(3);
  // ordered_json keeps insertion order, so "zeta" stays before "alpha".
  const ordered_json value = {{"zeta", 1}, {"alpha", {true, nullptr, "é"}}, {"k", "v"}};
  const std::string sealed = seal_json(key, value, "lbl");
  // The sealed plaintext is compact JSON text with no spaces, keys in insertion order and "é" kept
  // as raw UTF-8.
  EXPECT_EQ(text_of(*open_sealed(key, sealed, "lbl")), "{\"zeta\":1,\"alpha\":[true,null,\"é\"],\"k\":\"v\"}");
  auto back = open_sealed_json(key, sealed, "lbl");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  // A bare scalar is accepted as sealed JSON, not only objects and arrays.
  auto scalar = open_sealed_json(key, seal_json(key, 42, "lbl"), "lbl");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, 42);
}

TEST(Seal, JsonFailures) {
  const SecretKey key = fixed_key(4);
  // Cases: not JSON, unclosed object, invalid UTF-8 in a string, empty text, and two values in a
  // row.
  for (const char* plain : {"not json", "{\"a\":1", "\"\xff\"", "", "1 2"}) {
    auto got = open_sealed_json(key, seal(key, bytes_of(plain), "l"), "l");
    ASSERT_FALSE(got) << plain;
    EXPECT_EQ(got.error(), "bad sealed data") << plain;
  }
  // Nesting beyond the reader's limit and a raw NUL byte are not JSON either.
  for (const std::string& plain : {std::string(300, '[') + std::string(300, ']'), std::string("{}\0", 3)}) {
    auto got = open_sealed_json(key, seal(key, bytes_of(plain), "l"), "l");
    ASSERT_FALSE(got) << plain.substr(0, 20);
    EXPECT_EQ(got.error(), "bad sealed data");
  }
  // A decryption failure keeps its own message, separate from "bad sealed data", which is only for
  // text that decrypted but did not parse.
  auto wrong = open_sealed_json(fixed_key(5), seal_json(key, {{"a", 1}}, "l"), "l");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "could not decrypt (wrong key or tampered data)");
}

// ---- Stream frames

std::string stream_blob(KeyView key, std::uint64_t seq, std::string_view sid, std::string_view plain) {
  GcmNonce nonce{};
  // Nonce bytes 0 to 3 stay zero and bytes 4 to 11 hold seq big-endian, so seq 0x0102030405060708
  // gives nonce 00 00 00 00 01 02 03 04 05 06 07 08.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  // The AAD is "sdata|" followed by the stream id, which binds a frame to its stream.
  return base64url_encode(aes256gcm_seal(key, nonce, bytes_of(plain), bytes_of("sdata|" + std::string(sid))));
}

TEST(StreamFrame, OpensOnlyWithItsSequenceAndStream) {
  const SecretKey key = fixed_key(6);
  const std::uint64_t seq = 0x0102030405060708;
  const std::string blob = stream_blob(key, seq, "s1", "\x01hello");
  auto ok = open_stream_frame(key, seq, "s1", blob);
  ASSERT_TRUE(ok);
  EXPECT_EQ(text_of(*ok), "\x01hello");
  auto empty = open_stream_frame(key, 0, "s1", stream_blob(key, 0, "s1", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // 15 bytes is shorter than the 16-byte tag alone.
  const std::string short_blob = base64url_encode(Bytes(15, 0));
  struct Case {
    const char* what;
    std::uint64_t seq;
    std::string sid, blob;
    SecretKey key;
  };
  const Case cases[] = {
      {"next sequence", seq + 1, "s1", blob, key},
      {"other stream", seq, "s2", blob, key},
      {"other key", seq, "s1", blob, fixed_key(8)},
      {"15 bytes", seq, "s1", short_blob, key},
      {"bad base64", seq, "s1", blob + "*", key},
  };
  // Every kind of rejection reports the one message "stream frame rejected".
  for (const auto& c : cases) {
    auto got = open_stream_frame(c.key, c.seq, c.sid, c.blob);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), "stream frame rejected") << c.what;
  }
}

// ---- Ed25519 keys and signatures

TEST(Signing, DeviceKeyLength) {
  // Only a 32-byte seed is accepted; 64 is refused too.
  for (std::size_t n : {0, 31, 33, 64}) {
    auto got = device_signing_key(Bytes(n, 1));
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error(), "bad device key");
  }
}

TEST(Signing, FreshKeysSignAndVerify) {
  const SigningKey a = new_signing_key();
  const SigningKey b = new_signing_key();
  // Two fresh keys differ, so new_signing_key draws a new seed each time.
  EXPECT_NE(a.public_key(), b.public_key());
  const std::string sig = sign_bytes(a, bytes_of("dunor-auth/v1|acct|dev|viewer|nonce"));
  EXPECT_TRUE(verify_signature(a.public_key(), sig, bytes_of("dunor-auth/v1|acct|dev|viewer|nonce")));
  EXPECT_FALSE(verify_signature(b.public_key(), sig, bytes_of("dunor-auth/v1|acct|dev|viewer|nonce")));
  // Dropping one character of the message must break verification.
  EXPECT_FALSE(verify_signature(a.public_key(), sig, bytes_of("dunor-auth/v1|acct|dev|viewer|nonc")));
  // The same seed gives the same key.
  EXPECT_EQ(device_signing_key(a.seed().view())->public_key(), a.public_key());
}

TEST(Signing, VerifyRefusals) {
  const Bytes pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655"
      "141438e7a100b");
  const std::string good = base64url_encode(sig);
  // The good signature over the empty message is checked first, so each refusal below is caused by
  // its one change.
  ASSERT_TRUE(verify_signature(pub, good, {}));
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  // S + L: the same point equation holds, but S is not canonical (RFC 8032 section 5.1.7).
  const Bytes s_plus_l = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655"
      "141438e7a101b");
  struct Case {
    const char* what;
    Bytes key;
    std::string signature;
  };
  const Case cases[] = {
      {"31-byte key", Bytes(pub.begin(), pub.end() - 1), good},
      {"33-byte key", [&] { Bytes k = pub; k.push_back(0); return k; }(), good},
      {"63-byte signature", pub, base64url_encode(ByteView(sig).first(63))},
      {"signature not base64", pub, good.substr(0, 85) + "+"},
      {"key not a point", not_a_point, good},
      {"non-canonical S", pub, base64url_encode(s_plus_l)},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_signature(c.key, c.signature, {})) << c.what;
}

// ---- X25519 and device keys

TEST(KeyAgreement, RefusesBadPeerKeys) {
  const SecretKey mine = fixed_key(0x42);
  // One 32-byte value and two values of the wrong length, all refused with the same message.
  for (const Bytes& peer : {Bytes(32, 0), Bytes(31, 9), Bytes(33, 9)}) {
    auto got = x25519(mine, peer);
    ASSERT_FALSE(got) << peer.size();
    EXPECT_EQ(got.error(), "bad x25519 key");
  }
}

TEST(DeviceKeys, FromSecretOrFresh) {
  const Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The same seed is used twice to show which parts repeat and which do not.
  auto a = new_device_keys(ByteView(seed));
  auto b = new_device_keys(ByteView(seed));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(to_hex(a->ed_public()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // device_id is the first 16 hex digits of the SHA-256 of the Ed25519 public key.
  EXPECT_EQ(a->device_id(), "21fe31dfa154a261");
  EXPECT_EQ(a->device_id(), sha256_hex(a->ed_public()).substr(0, 16));
  EXPECT_FALSE(a->x_secret == b->x_secret);  // the X25519 secret is always new
  // x_public is derived from x_secret.
  EXPECT_EQ(a->x_public, x25519_public_key(a->x_secret));
  auto fresh = new_device_keys();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ed_public(), a->ed_public());
  // A seed one byte short is refused with the same message as device_signing_key uses.
  auto bad = new_device_keys(ByteView(seed).first(31));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad device key");
}

}  // namespace
}  // namespace lorquin
