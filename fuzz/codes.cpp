// Typed and received texts: base64url, pairing codes, recovery codes and
// sealed texts. Checks round trips as well as the absence of crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/src/codes.hpp"
#include "relay/src/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = lorquin::base64url_decode(text)) {
    std::string_view canonical = text;
    while (!canonical.empty() && canonical.back() == '=') canonical.remove_suffix(1);
    if (lorquin::base64url_encode(*bytes) != canonical) std::abort();
  }
  if (auto code = lorquin::normalize_pairing_code(text)) {
    // A normalised code is its own normal form.
    auto again = lorquin::normalize_pairing_code(*code);
    if (!again || *again != *code) std::abort();
  }
  (void)lorquin::parse_recovery_code_v1(text);

  static const std::uint8_t key_bytes[32] = {7};
  (void)lorquin::open_sealed(lorquin::KeyView(key_bytes), text, "fuzz");
  return 0;
}
