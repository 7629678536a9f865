/*
 * Builds RFC 9180 base-mode HPKE from the X25519, HKDF and AES-GCM primitives. labeled_extract and
 * labeled_expand put "HPKE-v1" and a suite id in front of every HKDF input. extract_and_expand
 * turns a DH output into the KEM's shared secret, and key_schedule expands that into an AEAD key,
 * a base nonce and an exporter secret. The sender works from an ephemeral pair derived from ikm_e
 * and the receiver from enc and its own secret, so both reach equal contexts. hpke_seal and
 * hpke_open share gcm, whose nonce depends on the context's seq; each success raises seq, so both
 * sides must handle messages in the same order.
 */
#include "relay/src/hpke.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string_view>

#include "relay/src/ossl.hpp"

namespace lorquin {
namespace {

constexpr std::uint16_t kKemId = 0x0020;  // DHKEM(X25519, HKDF-SHA256)
constexpr std::uint16_t kKdfId = 0x0001;  // HKDF-SHA256
constexpr std::size_t kHashLen = 32;      // Nh of HKDF-SHA256, Nsecret of the KEM
// The first byte of the key schedule context; psk_id_hash and info_hash follow it.
constexpr std::uint8_t kModeBase = 0x00;

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
// Big-endian, as RFC 9180's I2OSP(v, 2): 0x0020 gives 0x00 then 0x20.
void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// suite_id of the KEM (section 4.1) and of the whole suite (section 5.1).
Bytes kem_suite_id() {
  Bytes id;
  append(id, bytes_of("KEM"));
  append_u16(id, kKemId);
  return id;
}
Bytes hpke_suite_id(HpkeAead aead) {
  Bytes id;
  append(id, bytes_of("HPKE"));
  append_u16(id, kKemId);
  append_u16(id, kKdfId);
  append_u16(id, static_cast<std::uint16_t>(aead));
  return id;
}

std::size_t aead_key_len(HpkeAead aead) { return aead == HpkeAead::aes_128_gcm ? 16 : 32; }
const EVP_CIPHER* aead_cipher(HpkeAead aead) {
  return aead == HpkeAead::aes_128_gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

// LabeledExtract and LabeledExpand (section 4).
SecretKey labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  // Held in SecretBytes because ikm is a DH output or key material, and the copy is wiped when
  // dropped. For eae_prk the size is 7 + 5 ("KEM" and two id bytes) + 7 + 32 = 51.
  SecretBytes labeled(7 + suite_id.size() + label.size() + ikm.size());
  auto* p = labeled.data();
  p = std::copy_n(reinterpret_cast<const std::uint8_t*>("HPKE-v1"), 7, p);
  p = std::copy(suite_id.begin(), suite_id.end(), p);
  p = std::copy(label.begin(), label.end(), p);
  std::copy(ikm.begin(), ikm.end(), p);
  return hkdf_extract(salt, labeled.view());
}

SecretBytes labeled_expand(ByteView suite_id, KeyView prk, std::string_view label, ByteView info,
                           std::size_t len) {
  Bytes labeled;
  // The output length goes first as two bytes; the lengths asked for here are 12, 16 and 32.
  append_u16(labeled, static_cast<std::uint16_t>(len));
  append(labeled, bytes_of("HPKE-v1"));
  append(labeled, suite_id);
  append(labeled, bytes_of(label));
  append(labeled, info);
  return hkdf_expand(prk, labeled, len);
}

// Reads only the first 32 bytes; every caller expands exactly 32 (kHashLen or kKeyLen).
SecretKey to_key(const SecretBytes& b) { return SecretKey(KeyView(b.data(), kKeyLen)); }

// ExtractAndExpand of DHKEM (section 4.1); kem_context = enc || pkRm.
SecretKey extract_and_expand(KeyView dh, ByteView enc, ByteView pk_r) {
  const Bytes sid = kem_suite_id();
  Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, pk_r);
  // The empty salt stands for RFC 5869's all-zero salt.
  const SecretKey eae_prk = labeled_extract(sid, {}, "eae_prk", dh);
  return to_key(labeled_expand(sid, eae_prk, "shared_secret", kem_context, kHashLen));
}

Bytes schedule_context(ByteView suite_id, ByteView info) {
  // mode || psk_id_hash || info_hash, 1 + 32 + 32 = 65 bytes; psk_id is empty in base mode.
  Bytes context{kModeBase};
  append(context, labeled_extract(suite_id, {}, "psk_id_hash", {}).view());
  append(context, labeled_extract(suite_id, {}, "info_hash", info).view());
  return context;
}

// KeySchedule of base mode (section 5.1): psk and psk_id are empty.
HpkeContext key_schedule(HpkeAead aead, KeyView shared_secret, ByteView info) {
  const Bytes sid = hpke_suite_id(aead);
  const Bytes context = schedule_context(sid, info);
  // The shared secret serves as the salt and the empty psk as the input keying material.
  const SecretKey secret = labeled_extract(sid, shared_secret, "secret", {});
  HpkeContext ctx;
  ctx.aead = aead;
  ctx.key = labeled_expand(sid, secret, "key", context, aead_key_len(aead));
  const SecretBytes nonce = labeled_expand(sid, secret, "base_nonce", context, kHpkeNonceLen);
  std::copy_n(nonce.data(), kHpkeNonceLen, ctx.base_nonce.begin());
  ctx.exporter_secret = to_key(labeled_expand(sid, secret, "exp", context, kHashLen));
  return ctx;
}

// One AES-GCM operation with the context's key and present nonce; `in` is the
// plaintext (seal) or ciphertext without the tag (open).
bool gcm(const HpkeContext& ctx, bool encrypt, ByteView aad, ByteView in, std::uint8_t* out,
         std::uint8_t* tag) {
  // Refuses a key whose length does not match the chosen cipher. OpenSSL takes int lengths, hence
  // the INT_MAX bounds.
  if (ctx.key.size() != aead_key_len(ctx.aead) || in.size() > INT_MAX || aad.size() > INT_MAX)
    return false;
  const auto nonce = hpke_nonce(ctx);
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  // The IV length is set after the cipher is chosen and before the key and nonce are loaded.
  if (!c || EVP_CipherInit_ex(c.get(), aead_cipher(ctx.aead), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kHpkeNonceLen, nullptr) != 1 ||
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, ctx.key.data(), nonce.data(),
                        encrypt ? 1 : 0) != 1)
    return false;
  int len = 0;
  // AAD is fed with a null output buffer before any data; it is authenticated but produces no
  // bytes.
  if (!aad.empty() &&
      EVP_CipherUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  int done = 0;
  if (!in.empty()) {
    if (EVP_CipherUpdate(c.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1)
      return false;
    done = len;
  }
  // When opening, the expected tag must be set before the final step, which then fails on a
  // mismatch.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kHpkeTagLen, tag) != 1)
    return false;
  // GCM writes nothing here, but the offset keeps `out` correct after the bytes already written.
  if (EVP_CipherFinal_ex(c.get(), out + done, &len) != 1) return false;
  // When sealing, the tag exists only after the final step.
  return !encrypt || EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kHpkeTagLen, tag) == 1;
}

}  // namespace

HpkeKeyPair hpke_derive_key_pair(ByteView ikm) {
  const Bytes sid = kem_suite_id();
  const SecretKey dkp_prk = labeled_extract(sid, {}, "dkp_prk", ikm);
  SecretKey sk = to_key(labeled_expand(sid, dkp_prk, "sk", {}, kKeyLen));
  const PublicKey pk = x25519_public_key(sk);
  return HpkeKeyPair{std::move(sk), pk};
}

Bytes hpke_key_schedule_context(HpkeAead aead, ByteView info) {
  return schedule_context(hpke_suite_id(aead), info);
}

std::expected<HpkeSenderSetup, std::string> hpke_setup_base_sender(HpkeAead aead, ByteView pk_r,
                                                                   ByteView info, ByteView ikm_e) {
  // Derived from ikm_e, so the same ikm_e gives the same enc (how the test vectors get repeated).
  const HpkeKeyPair eph = hpke_derive_key_pair(ikm_e);
  // x25519 refuses a key that is not 32 bytes and an all-zero output (section 7.1.4).
  auto dh = x25519(eph.sk, pk_r);
  if (!dh) return std::unexpected(dh.error());
  SecretKey shared = extract_and_expand(*dh, eph.pk, pk_r);
  HpkeContext ctx = key_schedule(aead, shared, info);
  return HpkeSenderSetup{eph.pk, std::move(shared), std::move(ctx)};
}

std::expected<HpkeContext, std::string> hpke_setup_base_receiver(HpkeAead aead, ByteView enc,
                                                                 KeyView sk_r, ByteView info) {
  if (enc.size() != kHpkeEncLen) return std::unexpected("bad encapsulated key");
  auto dh = x25519(sk_r, enc);
  if (!dh) return std::unexpected(dh.error());
  // The receiver rebuilds pkRm from its secret, so its kem_context equals the sender's enc ||
  // pk_r.
  const PublicKey pk_r = x25519_public_key(sk_r);
  const SecretKey shared = extract_and_expand(*dh, enc, pk_r);
  return key_schedule(aead, shared, info);
}

std::array<std::uint8_t, kHpkeNonceLen> hpke_nonce(const HpkeContext& ctx) {
  auto nonce = ctx.base_nonce;
  // XORs seq, big-endian, into the last 8 bytes. For example, seq = 0x0102 flips 0x01 into byte 10
  // and 0x02 into byte 11, and seq = 0 leaves base_nonce unchanged.
  for (std::size_t i = 0; i < 8; ++i)
    nonce[kHpkeNonceLen - 1 - i] ^= static_cast<std::uint8_t>(ctx.seq >> (8 * i));
  return nonce;
}

std::expected<Bytes, std::string> hpke_seal(HpkeContext& ctx, ByteView aad, ByteView pt) {
  // Section 5.2: the sequence number must not wrap.
  if (ctx.seq == UINT64_MAX) return std::unexpected("message limit reached");
  // The tag goes straight after the ciphertext, at offset pt.size().
  Bytes out(pt.size() + kHpkeTagLen);
  if (!gcm(ctx, true, aad, pt, out.data(), out.data() + pt.size())) {
    clear_openssl_errors();
    return std::unexpected("seal failed");
  }
  ++ctx.seq;
  return out;
}

std::expected<SecretBytes, std::string> hpke_open(HpkeContext& ctx, ByteView aad, ByteView ct) {
  if (ctx.seq == UINT64_MAX) return std::unexpected("message limit reached");
  // Fewer than 16 bytes cannot hold the tag.
  if (ct.size() < kHpkeTagLen) return std::unexpected("open failed");
  const std::size_t body = ct.size() - kHpkeTagLen;
  std::array<std::uint8_t, kHpkeTagLen> tag{};
  std::copy_n(ct.data() + body, kHpkeTagLen, tag.begin());
  // The plaintext lands in SecretBytes, so it is wiped when dropped, including when the tag check
  // fails.
  SecretBytes out(body);
  if (!gcm(ctx, false, aad, ct.first(body), out.data(), tag.data())) {
    clear_openssl_errors();
    return std::unexpected("open failed");
  }
  // A failed open leaves seq as it was, so the same message can be retried under the same nonce.
  ++ctx.seq;
  return out;
}

}  // namespace lorquin
