// Output of `ip -j addr` in any shape: parsing, classification and sorting
// must neither crash nor throw, and the result must always dump.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "probes/src/netmap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = lorquin::build_interfaces(lorquin::parse_ip_addr(text).value_or(std::vector<nlohmann::ordered_json>()), "/nonexistent");
  nlohmann::ordered_json(list).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
