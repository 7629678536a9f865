/*
 * Frees OpenSSL objects for the owner types, and drains OpenSSL's error queue, raising
 * std::bad_alloc when an entry was an allocation failure.
 */
#include "relay/src/ossl.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <new>

#include "relay/src/lib.hpp"

namespace lorquin {

void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void PkeyCtxFree::operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
void CipherCtxFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void MdCtxFree::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }

void clear_openssl_errors() {
  bool out_of_memory = false;
  for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error())
    if (!ERR_SYSTEM_ERROR(error) && ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE) out_of_memory = true;
  // The queue is emptied first, so a throw leaves no stale entry behind.
  if (!out_of_memory) return;
  note_memory_failure();
  throw std::bad_alloc();
}

}  // namespace lorquin
