#pragma once
// Owners of the OpenSSL objects the relay code creates; each frees its object
// when dropped.
#include <openssl/types.h>

#include <memory>

namespace lorquin {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const;
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const;
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Empties OpenSSL's error queue after a step that failed. A failure that was
// OpenSSL's own allocation is no verdict on the input: it is thrown as
// std::bad_alloc, as operator new would throw it, rather than taken for a
// bad key, a wrong signature or a damaged text.
void clear_openssl_errors();

}  // namespace lorquin
