/*
 * Provides the cryptographic primitives used by the relay code, built on OpenSSL: randomness,
 * base64 coding, SHA-256 and HMAC digests, HKDF and PBKDF2 key derivation, AES-256-GCM, Ed25519
 * signatures and X25519 agreement. Sealed texts layer on AES-GCM as base64url(nonce || ciphertext
 * || tag), and JSON sealing layers on those. Stream frames use the same cipher but build their
 * nonce from a sequence number instead of carrying it. Failures caused by the caller's input come
 * back as std::unexpected with fixed messages, while a failing library step goes through require
 * and ends the process. Key material lives in SecretKey and SecretBytes, which wipe their bytes
 * when overwritten or destroyed.
 */
#include "relay/src/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <fmt/format.h>

#include "probes/src/json.hpp"
#include "probes/src/random.hpp"
#include "probes/src/text.hpp"
#include "relay/src/ossl.hpp"

namespace lorquin {
namespace {

// Steps that only fail when the library is out of memory or broken. Out of
// memory is std::bad_alloc, as for any allocation. Broken, there is no sound
// way to go on without them (an unsigned login, an unsealed secret): the
// process ends through std::terminate with the failure as the exception in
// hand, so the program's own handler says what it was (the command line
// through its one door); nothing here writes to a stream.
void require(bool ok, const char* what) {
  // Clearing the OpenSSL error queue, then throwing and catching inside this function, makes the
  // runtime_error the current exception while std::terminate runs, so a terminate handler can
  // rethrow it to read the message.
  if (ok) return;
  clear_openssl_errors();
  try {
    throw std::runtime_error(fmt::format("cryptography failure: {}", what));
  } catch (...) {
    std::terminate();
  }
}

// OpenSSL wants a non-null pointer even for zero bytes in some paths.
const unsigned char* ptr_or_empty(ByteView v) {
  // Only the address of this byte is ever passed; the length given alongside it stays 0, so
  // OpenSSL reads nothing from it.
  static const unsigned char kEmpty[1] = {0};
  return v.empty() ? kEmpty : v.data();
}

// Builds an owned EVP_PKEY of the given type (Ed25519 or X25519) from a raw secret; a refusal ends
// the process instead of returning null.
PkeyPtr raw_private(int type, KeyView secret) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
  require(key != nullptr, "raw private key");
  return key;
}

// The reported length must equal PublicKey's size exactly; a shorter key would otherwise leave
// trailing zeros in the result.
PublicKey raw_public_of(EVP_PKEY* key) {
  PublicKey out{};
  std::size_t len = out.size();
  require(EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size(),
          "raw public key");
  return out;
}

// AES-GCM takes lengths as int; feed longer inputs in slices.
constexpr std::size_t kGcmSlice = std::size_t{1} << 30;

// Feeds the input in slices of at most 2^30 bytes, so the int casts never overflow; 3 GiB goes in
// as three 1 GiB calls. GCM is a stream mode, so each slice must produce exactly as many output
// bytes as it consumed, written at the same offset; any other count counts as failure.
bool gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, ByteView in) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kGcmSlice, in.size() - done);
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &outl, in.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out + done, &outl, in.data() + done, static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(outl) != n) return false;
    done += n;
  }
  return true;
}

// The same slicing, but a null output pointer makes OpenSSL take the bytes as additional
// authenticated data; callers must feed this before any plaintext or ciphertext.
bool gcm_aad(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView aad) {
  std::size_t done = 0;
  while (done < aad.size()) {
    const std::size_t n = std::min(kGcmSlice, aad.size() - done);
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data() + done, static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

// Used only for encoding; decoding goes through b64_value, which serves both alphabets.
constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class B64Alphabet { url,
                         standard };

// Maps one character to its 6-bit value, with 62 and 63 chosen by alphabet: '-' is 62 for url and
// -1 for standard. Padding '=' and any other character give -1.
int b64_value(char c, B64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool url = alphabet == B64Alphabet::url;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Base64 text without its padding; none on a character outside the alphabet,
// a last group of one character or non-zero unused bits.
std::optional<Bytes> b64_decode_unpadded(std::string_view text, B64Alphabet alphabet) {
  // A last group of one character carries only 6 of a byte's 8 bits.
  if (text.size() % 4 == 1) return std::nullopt;
  // Each full group of four characters yields three bytes, and a final partial group yields at
  // most two more.
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  // acc keeps only the bits not yet emitted, always fewer than 8 after each step, so it cannot
  // overflow. For "QQ": Q=16 gives 6 bits; the second Q makes acc 1040 with 12 bits, so
  // (1040>>4)&0xff = 65 is emitted and acc drops to 0. "QR" leaves acc 1 and is refused below.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c, alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits of the last character must be zero, so that every byte
  // string has exactly one text (RFC 4648 section 3.5).
  if (acc != 0) return std::nullopt;
  return out;
}

// Turns a message constant into the std::string that std::unexpected carries.
std::string err(std::string_view text) { return std::string(text); }

}  // namespace

// OPENSSL_cleanse zeroes memory in a way the compiler may not drop as a dead store.
void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The old contents are wiped before being replaced; the self-assignment check keeps the source
// from being wiped before the copy.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

// clear() leaves the source holding no bytes, whatever state the move left it in, so only this
// object owns the secret.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(bytes_); }

// Lengths are compared openly and contents in constant time with CRYPTO_memcmp; two empty values
// are equal without passing possibly null data pointers.
bool SecretBytes::operator==(const SecretBytes& other) const {
  return bytes_.size() == other.bytes_.size() &&
         (bytes_.empty() || CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0);
}

SecretKey::SecretKey(KeyView bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

SecretKey::~SecretKey() { wipe(bytes_); }

// Constant-time comparison of the fixed kKeyLen bytes.
bool SecretKey::operator==(const SecretKey& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kKeyLen) == 0;
}

// Accepts exactly kKeyLen bytes and nothing else; any other length gives nullopt.
std::optional<SecretKey> SecretKey::from(ByteView bytes) {
  if (bytes.size() != kKeyLen) return std::nullopt;
  return SecretKey(KeyView(bytes.data(), kKeyLen));
}

// ---- Randomness

void fill_random(std::span<std::uint8_t> out) {
  // fill_os_random reports how many bytes it wrote; only the unfilled tail, if any, is taken from
  // OpenSSL.
  const std::size_t done = fill_os_random(out);
  if (done == out.size()) return;
  // Kernels without getrandom(2): OpenSSL's generator, seeded from the OS.
  require(RAND_priv_bytes(out.data() + done, static_cast<int>(out.size() - done)) == 1, "random source");
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

// ---- Base64

std::string base64url_encode(ByteView bytes) {
  // Unpadded output: each 3 bytes become 4 characters, and a trailing 1 or 2 bytes become 2 or 3.
  // The single byte 0xff gives v = 0xff0000, indices 63 and 48, and the text "_w".
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += kB64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
  }
  return out;
}

// Lenient about padding: any number of trailing '=' is stripped, so padded and unpadded url texts
// both decode.
std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto out = b64_decode_unpadded(text, B64Alphabet::url);
  if (!out) return std::unexpected(err(kBadBase64));
  return std::move(*out);
}

// Strict: "QQ==" strips two '=' and decodes "QQ" to one byte, while "Q===" strips only two,
// leaving "Q=", whose '=' is refused.
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  // Whole groups of four; the padding, at most two "=", only at the very end.
  if (text.size() % 4 != 0) return std::unexpected(err(kBadBase64));
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  auto out = b64_decode_unpadded(text.substr(0, text.size() - pad), B64Alphabet::standard);
  if (!out) return std::unexpected(err(kBadBase64));
  return std::move(*out);
}

// ---- Digests

Digest sha256(ByteView bytes) {
  // An empty input is hashed through ptr_or_empty's non-null pointer.
  Digest out{};
  unsigned int len = 0;
  require(EVP_Digest(ptr_or_empty(bytes), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
              len == out.size(),
          "sha256");
  return out;
}

std::string sha256_hex(ByteView bytes) { return hex_encode(sha256(bytes)); }

// Sixteen hex characters, the first 8 bytes of the SHA-256 digest.
std::string short_id(ByteView bytes) { return sha256_hex(bytes).substr(0, 16); }

Digest hmac_sha256(ByteView key, ByteView message) {
  Digest out{};
  unsigned int len = 0;
  require(HMAC(EVP_sha256(), ptr_or_empty(key), static_cast<int>(key.size()), ptr_or_empty(message),
               message.size(), out.data(), &len) != nullptr &&
              len == out.size(),
          "hmac-sha256");
  return out;
}

// ---- Key derivation (RFC 5869 section 2)

SecretKey hkdf_extract(ByteView salt, ByteView ikm) {
  // HMAC pads its key with zeros, so an empty salt is the all-zero salt.
  SecretKey prk;
  // The PRK is HMAC-SHA256 keyed by the salt over the input key material, written straight into
  // the SecretKey so it is wiped with it.
  unsigned int len = 0;
  require(HMAC(EVP_sha256(), ptr_or_empty(salt), static_cast<int>(salt.size()), ptr_or_empty(ikm), ikm.size(),
               prk.mut().data(), &len) != nullptr &&
              len == kKeyLen,
          "hkdf extract");
  return prk;
}

// Output is capped at 255 blocks of 32 bytes (8160) because the block counter is a single byte,
// and a longer request ends the process. The first round has prev_len 0, so T(0) is empty. For
// length 40, round 1 gives 32 bytes and round 2 hashes T1 || info || 2, of which 8 bytes are used.
SecretBytes hkdf_expand(KeyView prk, ByteView info, std::size_t length) {
  require(length <= 255 * 32, "hkdf expand length");
  SecretBytes out(length);
  SecretBytes block(32 + info.size() + 1);  // T(i-1) || info || i
  std::size_t done = 0;
  std::size_t prev_len = 0;
  std::array<std::uint8_t, 32> t{};
  for (std::uint8_t counter = 1; done < length; ++counter) {
    std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(prev_len), block.data());
    std::copy(info.begin(), info.end(), block.data() + prev_len);
    block.data()[prev_len + info.size()] = counter;
    unsigned int len = 0;
    require(HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), block.data(),
                 prev_len + info.size() + 1, t.data(), &len) != nullptr &&
                len == t.size(),
            "hkdf expand");
    const std::size_t n = std::min(t.size(), length - done);
    std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), out.data() + done);
    done += n;
    prev_len = t.size();
  }
  // The last block is wiped here; block is a SecretBytes and is wiped when it is destroyed.
  wipe(t);
  return out;
}

// Extract then expand to exactly kKeyLen bytes; the intermediate PRK and output are wiped as they
// go out of scope.
SecretKey hkdf_sha256(ByteView salt, ByteView ikm, ByteView info) {
  const SecretKey prk = hkdf_extract(salt, ikm);
  const SecretBytes okm = hkdf_expand(prk, info, kKeyLen);
  return SecretKey(KeyView(okm.data(), kKeyLen));
}

// An iteration count of 0 or above INT_MAX ends the process rather than returning an error, so
// callers must bound it first.
SecretKey pbkdf2_sha256(ByteView password, ByteView salt, std::uint32_t iterations) {
  require(iterations >= 1 && iterations <= INT_MAX, "pbkdf2 iterations");
  SecretKey out;
  require(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr_or_empty(password)),
                            static_cast<int>(password.size()), ptr_or_empty(salt), static_cast<int>(salt.size()),
                            static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kKeyLen),
                            out.mut().data()) == 1,
          "pbkdf2");
  return out;
}

// ---- AES-256-GCM

Bytes aes256gcm_seal(KeyView key, const GcmNonce& nonce, ByteView plaintext, ByteView aad) {
  // The order is required by GCM: init, then AAD, then plaintext, then final, then reading the
  // tag.
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  require(ctx != nullptr, "cipher context");
  // The default IV length of GCM in OpenSSL is the 12 bytes we use.
  require(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1, "gcm init");
  // The output holds the ciphertext, the same length as the plaintext, followed by the
  // kGcmTagLen-byte tag in its tail.
  Bytes out(plaintext.size() + kGcmTagLen);
  require(gcm_aad(ctx.get(), true, aad), "gcm aad");
  require(gcm_update(ctx.get(), true, out.data(), plaintext), "gcm encrypt");
  int outl = 0;
  // GCM's final step emits no bytes (outl must be 0); the pointer passed is just where the tag is
  // written next.
  require(EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &outl) == 1 && outl == 0, "gcm final");
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen),
                              out.data() + plaintext.size()) == 1,
          "gcm tag");
  return out;
}

std::expected<Bytes, std::string> aes256gcm_open(KeyView key, const GcmNonce& nonce, ByteView sealed,
                                                 ByteView aad) {
  // Too short to hold a tag: refused with the same message as an authentication failure, before
  // OpenSSL is involved.
  if (sealed.size() < kGcmTagLen) return std::unexpected(std::string("decryption failed"));
  const ByteView ciphertext = sealed.first(sealed.size() - kGcmTagLen);
  const ByteView tag = sealed.last(kGcmTagLen);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  require(ctx != nullptr, "cipher context");
  require(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1, "gcm init");
  Bytes out(ciphertext.size());
  bool ok = gcm_aad(ctx.get(), false, aad) && gcm_update(ctx.get(), false, out.data(), ciphertext);
  if (ok) {
    // The tag is copied because the control call takes a non-const pointer.
    std::array<std::uint8_t, kGcmTagLen> tag_copy{};
    std::copy(tag.begin(), tag.end(), tag_copy.begin());
    int outl = 0;
    // The expected tag must be set before DecryptFinal_ex, which is where it is checked.
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen), tag_copy.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out.data() + ciphertext.size(), &outl) == 1;
  }
  if (!ok) {
    // Never hand out plaintext that failed authentication.
    wipe(out);
    clear_openssl_errors();
    return std::unexpected(std::string("decryption failed"));
  }
  return out;
}

// ---- Sealed texts

std::string seal(KeyView key, ByteView plaintext, std::string_view aad) {
  // A fresh random 12-byte nonce is used for every call. A 5-byte plaintext gives 12 + 5 + 16 = 33
  // bytes, so 44 base64url characters.
  GcmNonce nonce{};
  fill_random(nonce);
  const Bytes body = aes256gcm_seal(key, nonce, plaintext, bytes_of(aad));
  Bytes all;
  all.reserve(nonce.size() + body.size());
  all.insert(all.end(), nonce.begin(), nonce.end());
  all.insert(all.end(), body.begin(), body.end());
  return base64url_encode(all);
}

std::expected<Bytes, std::string> open_sealed(KeyView key, std::string_view sealed, std::string_view aad) {
  // Every failure carries one message, so a damaged text and a wrong key look alike.
  auto raw = base64url_decode(sealed);
  // At least a nonce and a tag (kGcmNonceLen + kGcmTagLen bytes) must be present.
  if (!raw || raw->size() < kGcmNonceLen + kGcmTagLen) return std::unexpected(err(kOpenFailed));
  GcmNonce nonce{};
  std::copy_n(raw->begin(), kGcmNonceLen, nonce.begin());
  auto plain = aes256gcm_open(key, nonce, ByteView(*raw).subspan(kGcmNonceLen), bytes_of(aad));
  if (!plain) return std::unexpected(err(kOpenFailed));
  return std::move(*plain);
}

// The serialised JSON is wiped once sealed, so only the sealed text survives.
std::string seal_json(KeyView key, const nlohmann::ordered_json& value, std::string_view aad) {
  std::string text = dump_json(value);
  std::string sealed = seal(key, bytes_of(text), aad);
  wipe(text);
  return sealed;
}

std::expected<nlohmann::ordered_json, std::string> open_sealed_json(KeyView key, std::string_view sealed,
                                                                    std::string_view aad) {
  auto plain = open_sealed(key, sealed, aad);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // The plaintext is wiped after parsing, whether the parse succeeded or failed.
  auto value = parse_json_text(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  wipe(*plain);
  if (!value) return std::unexpected(err(kBadSealedData));
  return std::move(*value);
}

// The nonce is not carried in the blob. It is four zero bytes followed by seq in big-endian order,
// and the AAD binds the frame to its stream id. The blob is therefore ciphertext plus tag, at
// least kGcmTagLen bytes.
std::expected<Bytes, std::string> open_stream_frame(KeyView stream_key, std::uint64_t seq,
                                                    std::string_view stream_id, std::string_view blob) {
  const std::string aad = "sdata|" + std::string(stream_id);
  auto raw = base64url_decode(blob);
  if (!raw || raw->size() < kGcmTagLen) return std::unexpected(err(kStreamFrameRejected));
  GcmNonce nonce{};
  // i = 0 puts the top byte (seq >> 56) in nonce[4], and i = 7 puts the low byte in nonce[11]; seq
  // 1 leaves every byte zero except nonce[11], which is 1.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  auto plain = aes256gcm_open(stream_key, nonce, *raw, bytes_of(aad));
  if (!plain) return std::unexpected(err(kStreamFrameRejected));
  return std::move(*plain);
}

// ---- Ed25519

std::expected<SigningKey, std::string> device_signing_key(ByteView secret) {
  // The secret is the 32-byte Ed25519 seed; any other length gives kBadDeviceKey. The public key
  // is derived from it through OpenSSL.
  auto seed = SecretKey::from(secret);
  if (!seed) return std::unexpected(err(kBadDeviceKey));
  PkeyPtr key = raw_private(EVP_PKEY_ED25519, *seed);
  return SigningKey(*seed, raw_public_of(key.get()));
}

SigningKey new_signing_key() {
  SecretKey seed;
  fill_random(seed.mut());
  PkeyPtr key = raw_private(EVP_PKEY_ED25519, seed);
  return SigningKey(seed, raw_public_of(key.get()));
}

// The EVP_PKEY is rebuilt from the seed on each call. The 64-byte signature comes back as 86
// base64url characters.
std::string sign_bytes(const SigningKey& key, ByteView message) {
  PkeyPtr pkey = raw_private(EVP_PKEY_ED25519, key.seed());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  require(ctx != nullptr, "digest context");
  // Ed25519 hashes internally, so no digest is named (RFC 8032 section 5.1.6).
  require(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1, "sign init");
  std::array<std::uint8_t, kSignatureLen> sig{};
  std::size_t len = sig.size();
  require(EVP_DigestSign(ctx.get(), sig.data(), &len, ptr_or_empty(message), message.size()) == 1 &&
              len == sig.size(),
          "sign");
  return base64url_encode(sig);
}

// Returns false for a wrong key length, undecodable base64, a signature that is not kSignatureLen
// bytes, a key OpenSSL will not load, or a failed check. The OpenSSL error queue is cleared on any
// false.
bool verify_signature(ByteView public_key, std::string_view signature, ByteView message) {
  if (public_key.size() != kKeyLen) return false;
  auto sig = base64url_decode(signature);
  if (!sig || sig->size() != kSignatureLen) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  bool ok = false;
  if (pkey) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    require(ctx != nullptr, "digest context");
    // OpenSSL refuses a non-canonical S and a key that is not a point encoding.
    ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), ptr_or_empty(message), message.size()) == 1;
  }
  if (!ok) clear_openssl_errors();
  return ok;
}

// ---- X25519

PublicKey x25519_public_key(KeyView secret) {
  // The X25519 public key is derived from the 32-byte secret.
  PkeyPtr key = raw_private(EVP_PKEY_X25519, secret);
  return raw_public_of(key.get());
}

// A bad peer key or a failed derivation returns "bad x25519 key", while a refused own secret ends
// the process through raw_private.
std::expected<SecretKey, std::string> x25519(KeyView secret, ByteView peer_public) {
  const auto fail = [] {
    clear_openssl_errors();
    return std::unexpected(std::string("bad x25519 key"));
  };
  if (peer_public.size() != kKeyLen) return fail();
  PkeyPtr mine = raw_private(EVP_PKEY_X25519, secret);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return fail();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  require(ctx != nullptr, "derive context");
  SecretKey shared;
  std::size_t len = kKeyLen;
  // OpenSSL fails the derivation when the result is all zeros.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.mut().data(), &len) != 1 || len != kKeyLen)
    return fail();
  return shared;
}

// ---- Device keys

DeviceKeys device_keys_from(const SigningKey& signing, const SecretKey& x_secret) {
  // The X25519 public half is always derived here from the given secret, so it cannot disagree
  // with it.
  return DeviceKeys{signing, x_secret, x25519_public_key(x_secret)};
}

// Uses the given Ed25519 seed when present (a bad length returns its error) or a new random one.
// The X25519 secret is always fresh random.
std::expected<DeviceKeys, std::string> new_device_keys(std::optional<ByteView> ed_secret) {
  std::optional<SigningKey> signing;
  if (ed_secret) {
    auto key = device_signing_key(*ed_secret);
    if (!key) return std::unexpected(std::move(key.error()));
    signing = std::move(*key);
  } else {
    signing = new_signing_key();
  }
  SecretKey x_secret;
  fill_random(x_secret.mut());
  return device_keys_from(*signing, x_secret);
}

}  // namespace lorquin
