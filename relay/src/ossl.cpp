#include "relay/src/ossl.hpp"

#include <openssl/evp.h>

namespace lorquin {

void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void PkeyCtxFree::operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
void CipherCtxFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void MdCtxFree::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }

}  // namespace lorquin
