// The helper's readers of kernel text: rows of /proc/net/{tcp,udp}[6], their
// hexadecimal endpoints, fdinfo key/value lines and "key: number" lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/src/gpu.hpp"
#include "helper/src/procstext.hpp"
#include "probes/src/conns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each input row is tried under both protocols, since the fuzzer gives no table name.
  for (const std::string_view proto : {"tcp", "udp"}) {
    if (const auto entry = lorquin::parse_proc_net_line(text, proto)) {
      // A parsed row has a local port exactly when it has a local address, and a port that is
      // present is never zero.
      if (entry->local_port.has_value() != entry->local_addr.has_value()) std::abort();
      if (entry->local_port == 0 || entry->remote_port == 0) std::abort();
      (void)lorquin::conn_rows_text({*entry});
    }
  }
  if (const auto endpoint = lorquin::parse_hex_endpoint(text)) {
    // Any endpoint that parses carries a non-empty address.
    if (endpoint->addr.empty()) std::abort();
  }
  (void)lorquin::tcp_state_name(text);
  for (const auto& [key, value] : lorquin::fdinfo_pairs(text)) {
    // An fdinfo key never holds the colon that ends it or a line break.
    if (key.find(':') != std::string_view::npos || key.find('\n') != std::string_view::npos) std::abort();
    (void)value;
  }
  (void)lorquin::io_counters(text);
  return 0;
}
