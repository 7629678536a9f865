#include "relay/src/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>

#include <fmt/format.h>
#include "relay/src/ossl.hpp"

namespace lorquin {

// Generated at build time from the Mozilla root certificates (cmake/embed_ca_roots.cmake).
extern const char* const kBuiltinRootCertificates[];
extern const std::size_t kBuiltinRootCertificateCount;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

}  // namespace

std::vector<X509Ptr> parse_pem_certificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const std::size_t before = BIO_ctrl_pending(bio.get());
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // A section that does not decode is skipped; the walk ends at the
      // end of the text (no further section), or if nothing was consumed.
      const bool more = ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE;
      clear_openssl_errors();
      if (more && BIO_ctrl_pending(bio.get()) < before) continue;
      break;
    }
    // Owned from here: memory that runs out below (a failed decode found to
    // be OpenSSL's own allocation, the list growing) leaks none of them.
    const std::unique_ptr<char, OpensslFree> owned_name(name);
    const std::unique_ptr<char, OpensslFree> owned_header(header);
    const std::unique_ptr<unsigned char, OpensslFree> owned_data(data);
    if (std::string_view(name) == "CERTIFICATE" || std::string_view(name) == "TRUSTED CERTIFICATE") {
      const unsigned char* cursor = data;
      X509Ptr cert(std::string_view(name) == "CERTIFICATE" ? d2i_X509(nullptr, &cursor, len)
                                                           : d2i_X509_AUX(nullptr, &cursor, len));
      if (cert)
        out.push_back(std::move(cert));
      else
        clear_openssl_errors();
    }
  }
  clear_openssl_errors();  // the read that ends the loop leaves "no start line" behind
  return out;
}

namespace {

std::atomic<std::uint64_t> roots_taken{0};

}  // namespace

std::uint64_t trusted_roots_taken() noexcept { return roots_taken.load(); }

void note_trusted_roots_taken() noexcept { roots_taken.fetch_add(1); }

const std::vector<X509Ptr>& builtin_roots() {
  static const std::vector<X509Ptr> roots = [] {
    std::vector<X509Ptr> all;
    for (std::size_t i = 0; i < kBuiltinRootCertificateCount; ++i) {
      for (auto& cert : parse_pem_certificates(kBuiltinRootCertificates[i])) all.push_back(std::move(cert));
    }
    return all;
  }();
  return roots;
}

std::expected<void, std::string> add_trusted_roots(SSL_CTX* ctx, const std::vector<X509Ptr>& certs) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : certs) {
    if (!cert) return std::unexpected(std::string("a trusted root certificate could not be added (no certificate)"));
    // A certificate the store holds already counts as added (OpenSSL 1.1.1
    // on); the store refuses one it is given only when its allocations
    // fail, which it reports as such: thrown as std::bad_alloc.
    if (X509_STORE_add_cert(store, cert.get()) == 1) continue;
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    clear_openssl_errors();
    return std::unexpected(
        fmt::format("a trusted root certificate could not be added ({})", reason ? reason : "unknown error"));
  }
  return {};
}

bool bind_tls_peer_name(SSL* ssl_handle, const std::string& host, bool ip_literal) {
  if (ip_literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str()) == 1;
  SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl_handle, host.c_str()) == 1 && SSL_set1_host(ssl_handle, host.c_str()) == 1;
}

}  // namespace lorquin
