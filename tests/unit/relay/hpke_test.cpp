#include "relay/src/hpke.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lorquin {
namespace {

Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

SecretKey key32(std::string_view h) {
  const Bytes b = unhex(h);
  return SecretKey(KeyView(b.data(), kKeyLen));
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// RFC 9180 Appendix A.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
// A.1.1 base setup information.
constexpr std::string_view kInfo = "4f6465206f6e2061204772656369616e2055726e";
constexpr std::string_view kIkmE = "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234";
constexpr std::string_view kPkEm = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
constexpr std::string_view kSkEm = "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
constexpr std::string_view kIkmR = "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037";
constexpr std::string_view kPkRm = "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
constexpr std::string_view kSkRm = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
constexpr std::string_view kSharedSecret =
    "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc";
constexpr std::string_view kKeyScheduleContext =
    "00725611c9d98c07c03f60095cd32d400d8347d45ed67097bbad50fc56da742d07"
    "cb6cffde367bb0565ba28bb02c90744a20f5ef37f30523526106f637abb05449";
constexpr std::string_view kKey = "4531685d41d65f03dc48f6b8302c05b0";
constexpr std::string_view kBaseNonce = "56d890e5accaaf011cff4b7d";
constexpr std::string_view kExporterSecret =
    "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8";
constexpr std::string_view kPlaintext =
    "4265617574792069732074727574682c20747275746820626561757479";

// A.1.1.1 encryptions: sequence number, aad, nonce, ciphertext.
struct Encryption {
  std::uint64_t seq;
  std::string_view aad, nonce, ct;
};
constexpr Encryption kEncryptions[] = {
    {0, "436f756e742d30", "56d890e5accaaf011cff4b7d",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
    {1, "436f756e742d31", "56d890e5accaaf011cff4b7c",
     "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
    {2, "436f756e742d32", "56d890e5accaaf011cff4b7f",
     "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
    {4, "436f756e742d34", "56d890e5accaaf011cff4b79",
     "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
    {255, "436f756e742d323535", "56d890e5accaaf011cff4b82",
     "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
    {256, "436f756e742d323536", "56d890e5accaaf011cff4a7d",
     "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"},
};

TEST(Rfc9180A1, DeriveKeyPair) {
  const auto e = hpke_derive_key_pair(unhex(kIkmE));
  EXPECT_EQ(hex(e.sk.view()), kSkEm);
  EXPECT_EQ(hex(e.pk), kPkEm);
  const auto r = hpke_derive_key_pair(unhex(kIkmR));
  EXPECT_EQ(hex(r.sk.view()), kSkRm);
  EXPECT_EQ(hex(r.pk), kPkRm);
}

TEST(Rfc9180A1, BaseSetupBothSides) {
  EXPECT_EQ(hex(hpke_key_schedule_context(HpkeAead::aes_128_gcm, unhex(kInfo))),
            kKeyScheduleContext);

  auto s = hpke_setup_base_sender(HpkeAead::aes_128_gcm, unhex(kPkRm), unhex(kInfo), unhex(kIkmE));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(hex(s->enc), kPkEm);
  EXPECT_EQ(hex(s->shared_secret.view()), kSharedSecret);
  EXPECT_EQ(hex(s->ctx.key.view()), kKey);
  EXPECT_EQ(hex(s->ctx.base_nonce), kBaseNonce);
  EXPECT_EQ(hex(s->ctx.exporter_secret.view()), kExporterSecret);

  auto r = hpke_setup_base_receiver(HpkeAead::aes_128_gcm, s->enc, key32(kSkRm), unhex(kInfo));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(hex(r->key.view()), kKey);
  EXPECT_EQ(hex(r->base_nonce), kBaseNonce);
  EXPECT_EQ(hex(r->exporter_secret.view()), kExporterSecret);
}

TEST(Rfc9180A1, Encryptions) {
  auto s = hpke_setup_base_sender(HpkeAead::aes_128_gcm, unhex(kPkRm), unhex(kInfo), unhex(kIkmE));
  auto r = hpke_setup_base_receiver(HpkeAead::aes_128_gcm, unhex(kPkEm), key32(kSkRm), unhex(kInfo));
  ASSERT_TRUE(s && r);
  for (const auto& e : kEncryptions) {
    s->ctx.seq = e.seq;
    r->seq = e.seq;
    EXPECT_EQ(hex(hpke_nonce(s->ctx)), e.nonce) << e.seq;
    auto ct = hpke_seal(s->ctx, unhex(e.aad), unhex(kPlaintext));
    ASSERT_TRUE(ct);
    EXPECT_EQ(hex(*ct), e.ct) << e.seq;
    EXPECT_EQ(s->ctx.seq, e.seq + 1);
    auto pt = hpke_open(*r, unhex(e.aad), *ct);
    ASSERT_TRUE(pt) << e.seq;
    EXPECT_EQ(hex(pt->view()), kPlaintext);
  }
}

TEST(Hpke, Aes256RoundTripAndRefusals) {
  const auto recipient = hpke_derive_key_pair(unhex(kIkmR));
  const Bytes info{'i', 'n', 'f', 'o'}, key(32, 0x42);
  auto s = hpke_setup_base_sender(HpkeAead::aes_256_gcm, recipient.pk, info, unhex(kIkmE));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ctx.key.size(), 32u);
  auto ct = hpke_seal(s->ctx, {}, key);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 48u);

  auto open_with = [&](KeyView sk, const Bytes& inf, const Bytes& c) -> bool {
    auto r = hpke_setup_base_receiver(HpkeAead::aes_256_gcm, s->enc, sk, inf);
    return r && hpke_open(*r, {}, c).has_value();
  };
  EXPECT_TRUE(open_with(recipient.sk, info, *ct));
  auto other = hpke_derive_key_pair(unhex(kIkmE));
  EXPECT_FALSE(open_with(other.sk, info, *ct));
  EXPECT_FALSE(open_with(recipient.sk, Bytes{'x'}, *ct));
  Bytes bad = *ct;
  bad[5] ^= 1;
  EXPECT_FALSE(open_with(recipient.sk, info, bad));
  // The AES-128 context of the same setup must not open it either.
  auto r128 = hpke_setup_base_receiver(HpkeAead::aes_128_gcm, s->enc, recipient.sk, info);
  ASSERT_TRUE(r128);
  EXPECT_FALSE(hpke_open(*r128, {}, *ct));
}

TEST(Hpke, SmallOrderPointRefused) {
  // A public key of order dividing 8 gives an all-zero X25519 output (RFC 7748 section 6.1).
  const Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  for (const auto& pk : {zero, one})
    EXPECT_FALSE(hpke_setup_base_sender(HpkeAead::aes_256_gcm, pk, {}, unhex(kIkmE)));
  const auto recipient = hpke_derive_key_pair(unhex(kIkmR));
  EXPECT_FALSE(hpke_setup_base_receiver(HpkeAead::aes_256_gcm, zero, recipient.sk, {}));
  EXPECT_FALSE(hpke_setup_base_sender(HpkeAead::aes_256_gcm, Bytes(31, 9), {}, unhex(kIkmE)));
}

}  // namespace
}  // namespace lorquin
