// Certificate files and openssl's printout in any shape: the fingerprint
// reader, the date reader and the keep-or-renew check must neither crash nor
// throw, and a fingerprint is always 32 hex pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/src/share.hpp"
#include "cli/src/terminal_safe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto fp = lorquin::pem_certificate_fingerprint(text); fp && fp->size() != 95) std::abort();
  (void)lorquin::parse_cert_date(text);
  (void)lorquin::share_certificate_usable(0, text, 1700000000.0);
  (void)lorquin::terminal_safe(text);
  return 0;
}
