#pragma once
// TLS pieces shared by the HTTPS client and the relay link: PEM certificates,
// the built-in public roots, and binding a handshake to the host it is for.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace lorquin {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate in a PEM text, in order; sections that are not
// certificates or do not decode are skipped.
std::vector<X509Ptr> parse_pem_certificates(std::string_view pem);

// The public roots built into the program, parsed once for the process.
const std::vector<X509Ptr>& builtin_roots();

// How many times this process has made trusted roots ready for a
// connection: the TLS settings of an https request, those of a link over
// TLS. A connection over plain http never does (the roots cost thousands of
// allocations and, for a link, reading the system's bundles), which a test
// sees in this count.
std::uint64_t trusted_roots_taken() noexcept;
void note_trusted_roots_taken() noexcept;

// Adds each to the context's store. A certificate the store holds already is
// no failure; a refusal (no memory, no certificate) is, with OpenSSL's reason,
// and leaves OpenSSL's error queue empty:
// "a trusted root certificate could not be added (malloc failure)".
[[nodiscard]] std::expected<void, std::string> add_trusted_roots(SSL_CTX* ctx, const std::vector<X509Ptr>& certs);

// Binds the handshake to `host`: SNI for names (RFC 6066 section 3 forbids
// it for addresses), and the certificate must name the host, or for an
// address literal carry that address (RFC 6125 section 6, RFC 2818 section 3.1).
// False when OpenSSL refuses the name.
[[nodiscard]] bool bind_tls_peer_name(SSL* ssl_handle, const std::string& host, bool ip_literal);

}  // namespace lorquin
