#include "relay/src/hpke.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace lorquin {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

using Span = std::span<const std::uint8_t>;

constexpr std::uint16_t kKemId = 0x0020;  // DHKEM(X25519, HKDF-SHA256)
constexpr std::uint16_t kKdfId = 0x0001;  // HKDF-SHA256
constexpr std::size_t kHashLen = 32;      // Nh of HKDF-SHA256
constexpr std::uint8_t kModeBase = 0x00;

Span text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append(HpkeBytes& out, Span b) { out.insert(out.end(), b.begin(), b.end()); }
void append_u16(HpkeBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// suite_id of the KEM (section 4.1) and of the whole suite (section 5.1).
HpkeBytes kem_suite_id() {
  HpkeBytes id;
  append(id, text_bytes("KEM"));
  append_u16(id, kKemId);
  return id;
}
HpkeBytes hpke_suite_id(HpkeAead aead) {
  HpkeBytes id;
  append(id, text_bytes("HPKE"));
  append_u16(id, kKemId);
  append_u16(id, kKdfId);
  append_u16(id, static_cast<std::uint16_t>(aead));
  return id;
}

std::size_t aead_key_len(HpkeAead aead) { return aead == HpkeAead::aes_128_gcm ? 16 : 32; }
const EVP_CIPHER* aead_cipher(HpkeAead aead) {
  return aead == HpkeAead::aes_128_gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

// One HKDF step (RFC 5869) in OpenSSL's extract-only or expand-only mode.
std::expected<HpkeSecret, std::string> hkdf_step(int mode, Span key, Span salt, Span info,
                                                 std::size_t out_len) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected("hkdf unavailable");
  KdfCtx kctx(EVP_KDF_CTX_new(kdf.get()));
  if (!kctx) return std::unexpected("hkdf unavailable");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // OpenSSL refuses an absent key; an empty one is passed as a zero-length buffer.
  static std::uint8_t empty = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, key.empty() ? &empty : const_cast<std::uint8_t*>(key.data()),
      key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, salt.empty() ? &empty : const_cast<std::uint8_t*>(salt.data()),
        salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, info.empty() ? &empty : const_cast<std::uint8_t*>(info.data()),
        info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  HpkeSecret out(out_len);
  if (EVP_KDF_derive(kctx.get(), out.data(), out.size(), params) != 1)
    return std::unexpected("hkdf failed");
  return out;
}

// LabeledExtract and LabeledExpand (section 4).
std::expected<HpkeSecret, std::string> labeled_extract(Span suite_id, Span salt,
                                                       std::string_view label, Span ikm) {
  HpkeSecret labeled;
  HpkeBytes buf;
  append(buf, text_bytes("HPKE-v1"));
  append(buf, suite_id);
  append(buf, text_bytes(label));
  append(buf, ikm);
  labeled = HpkeSecret(buf);
  OPENSSL_cleanse(buf.data(), buf.size());
  return hkdf_step(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, labeled.span(), salt, {}, kHashLen);
}

std::expected<HpkeSecret, std::string> labeled_expand(Span suite_id, Span prk,
                                                      std::string_view label, Span info,
                                                      std::size_t len) {
  HpkeBytes buf;
  append_u16(buf, static_cast<std::uint16_t>(len));
  append(buf, text_bytes("HPKE-v1"));
  append(buf, suite_id);
  append(buf, text_bytes(label));
  append(buf, info);
  return hkdf_step(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, buf, len);
}

std::expected<Pkey, std::string> x25519_private(Span sk) {
  if (sk.size() != kHpkeKemLen) return std::unexpected("bad x25519 secret");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()));
  if (!key) return std::unexpected("bad x25519 secret");
  return key;
}

// DH (section 4.1 and 7.1.4): the all-zero output of a small-order peer key is refused.
std::expected<HpkeSecret, std::string> x25519_dh(Span sk, Span pk) {
  if (pk.size() != kHpkeKemLen) return std::unexpected("bad x25519 public key");
  auto own = x25519_private(sk);
  if (!own) return std::unexpected(own.error());
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk.data(), pk.size()));
  if (!peer) return std::unexpected("bad x25519 public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::unexpected("x25519 failed");
  HpkeSecret out(kHpkeKemLen);
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kHpkeKemLen)
    return std::unexpected("x25519 failed");
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < out.size(); ++i) acc |= out.data()[i];
  if (acc == 0) return std::unexpected("x25519 failed");
  return out;
}

// ExtractAndExpand of DHKEM (section 4.1).
std::expected<HpkeSecret, std::string> extract_and_expand(Span dh, Span kem_context) {
  const HpkeBytes sid = kem_suite_id();
  auto eae_prk = labeled_extract(sid, {}, "eae_prk", dh);
  if (!eae_prk) return eae_prk;
  return labeled_expand(sid, eae_prk->span(), "shared_secret", kem_context, kHpkeKemLen);
}

// key_schedule_context for base mode (section 5.1): no PSK, so psk_id is empty.
std::expected<HpkeBytes, std::string> schedule_context(Span suite_id, Span info) {
  auto psk_id_hash = labeled_extract(suite_id, {}, "psk_id_hash", {});
  auto info_hash = labeled_extract(suite_id, {}, "info_hash", info);
  if (!psk_id_hash || !info_hash) return std::unexpected("hkdf failed");
  HpkeBytes context{kModeBase};
  append(context, psk_id_hash->span());
  append(context, info_hash->span());
  return context;
}

// KeySchedule for base mode (section 5.1): the psk is empty too.
std::expected<HpkeContext, std::string> key_schedule(HpkeAead aead, Span shared_secret,
                                                     Span info) {
  const HpkeBytes sid = hpke_suite_id(aead);
  auto context = schedule_context(sid, info);
  if (!context) return std::unexpected(context.error());
  auto secret = labeled_extract(sid, shared_secret, "secret", {});
  if (!secret) return std::unexpected(secret.error());
  HpkeContext ctx;
  ctx.aead = aead;
  auto key = labeled_expand(sid, secret->span(), "key", *context, aead_key_len(aead));
  auto nonce = labeled_expand(sid, secret->span(), "base_nonce", *context, kHpkeNonceLen);
  auto exp = labeled_expand(sid, secret->span(), "exp", *context, kHashLen);
  if (!key || !nonce || !exp) return std::unexpected("hkdf failed");
  ctx.key = std::move(*key);
  std::copy_n(nonce->data(), kHpkeNonceLen, ctx.base_nonce.begin());
  ctx.exporter_secret = std::move(*exp);
  return ctx;
}

}  // namespace

HpkeSecret& HpkeSecret::operator=(const HpkeSecret& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

HpkeSecret& HpkeSecret::operator=(HpkeSecret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

HpkeSecret::~HpkeSecret() { wipe(); }

void HpkeSecret::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::expected<HpkeBytes, std::string> x25519_public_key(Span sk) {
  auto key = x25519_private(sk);
  if (!key) return std::unexpected(key.error());
  HpkeBytes pk(kHpkeKemLen);
  std::size_t len = pk.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), pk.data(), &len) != 1 || len != kHpkeKemLen)
    return std::unexpected("bad x25519 secret");
  return pk;
}

std::expected<HpkeKeyPair, std::string> hpke_derive_key_pair(Span ikm) {
  const HpkeBytes sid = kem_suite_id();
  auto dkp_prk = labeled_extract(sid, {}, "dkp_prk", ikm);
  if (!dkp_prk) return std::unexpected(dkp_prk.error());
  auto sk = labeled_expand(sid, dkp_prk->span(), "sk", {}, kHpkeKemLen);
  if (!sk) return std::unexpected(sk.error());
  auto pk = x25519_public_key(sk->span());
  if (!pk) return std::unexpected(pk.error());
  return HpkeKeyPair{std::move(*sk), std::move(*pk)};
}

HpkeBytes hpke_key_schedule_context(HpkeAead aead, Span info) {
  auto context = schedule_context(hpke_suite_id(aead), info);
  return context ? std::move(*context) : HpkeBytes{};
}

std::expected<HpkeSenderSetup, std::string> hpke_setup_base_sender(HpkeAead aead, Span pk_r,
                                                                   Span info, Span ikm_e) {
  if (pk_r.size() != kHpkeKemLen) return std::unexpected("bad x25519 public key");
  auto eph = hpke_derive_key_pair(ikm_e);
  if (!eph) return std::unexpected(eph.error());
  auto dh = x25519_dh(eph->sk.span(), pk_r);
  if (!dh) return std::unexpected(dh.error());
  HpkeBytes kem_context = eph->pk;
  append(kem_context, pk_r);
  auto shared = extract_and_expand(dh->span(), kem_context);
  if (!shared) return std::unexpected(shared.error());
  auto ctx = key_schedule(aead, shared->span(), info);
  if (!ctx) return std::unexpected(ctx.error());
  return HpkeSenderSetup{eph->pk, std::move(*shared), std::move(*ctx)};
}

std::expected<HpkeContext, std::string> hpke_setup_base_receiver(HpkeAead aead, Span enc,
                                                                 Span sk_r, Span info) {
  if (enc.size() != kHpkeKemLen) return std::unexpected("bad encapsulated key");
  auto dh = x25519_dh(sk_r, enc);
  if (!dh) return std::unexpected(dh.error());
  auto pk_r = x25519_public_key(sk_r);
  if (!pk_r) return std::unexpected(pk_r.error());
  HpkeBytes kem_context(enc.begin(), enc.end());
  append(kem_context, *pk_r);
  auto shared = extract_and_expand(dh->span(), kem_context);
  if (!shared) return std::unexpected(shared.error());
  return key_schedule(aead, shared->span(), info);
}

std::array<std::uint8_t, kHpkeNonceLen> hpke_nonce(const HpkeContext& ctx) {
  auto nonce = ctx.base_nonce;
  for (std::size_t i = 0; i < 8; ++i)
    nonce[kHpkeNonceLen - 1 - i] ^= static_cast<std::uint8_t>(ctx.seq >> (8 * i));
  return nonce;
}

std::expected<HpkeBytes, std::string> hpke_seal(HpkeContext& ctx, Span aad, Span pt) {
  if (ctx.seq == UINT64_MAX) return std::unexpected("message limit reached");
  if (ctx.key.size() != aead_key_len(ctx.aead)) return std::unexpected("bad context");
  const auto nonce = hpke_nonce(ctx);
  CipherCtx c(EVP_CIPHER_CTX_new());
  HpkeBytes out(pt.size() + kHpkeTagLen);
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), aead_cipher(ctx.aead), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kHpkeNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, ctx.key.data(), nonce.data()) != 1)
    return std::unexpected("seal failed");
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected("seal failed");
  int total = 0;
  if (!pt.empty()) {
    if (EVP_EncryptUpdate(c.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())) != 1)
      return std::unexpected("seal failed");
    total = len;
  }
  if (EVP_EncryptFinal_ex(c.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kHpkeTagLen, out.data() + pt.size()) != 1)
    return std::unexpected("seal failed");
  ++ctx.seq;
  return out;
}

std::expected<HpkeBytes, std::string> hpke_open(HpkeContext& ctx, Span aad, Span ct) {
  if (ctx.seq == UINT64_MAX) return std::unexpected("message limit reached");
  if (ct.size() < kHpkeTagLen || ctx.key.size() != aead_key_len(ctx.aead))
    return std::unexpected("open failed");
  const auto nonce = hpke_nonce(ctx);
  const std::size_t body = ct.size() - kHpkeTagLen;
  std::array<std::uint8_t, kHpkeTagLen> tag{};
  std::copy_n(ct.data() + body, kHpkeTagLen, tag.begin());
  CipherCtx c(EVP_CIPHER_CTX_new());
  HpkeBytes out(body);
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), aead_cipher(ctx.aead), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kHpkeNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, ctx.key.data(), nonce.data()) != 1)
    return std::unexpected("open failed");
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected("open failed");
  int total = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(c.get(), out.data(), &len, ct.data(), static_cast<int>(body)) != 1)
      return std::unexpected("open failed");
    total = len;
  }
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kHpkeTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + total, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected("open failed");
  }
  ++ctx.seq;
  return out;
}

}  // namespace lorquin
