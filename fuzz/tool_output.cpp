// The helper's readers of outside programs' output: nethogs trace lines,
// smartctl's JSON answer, vtysh's BGP and OSPF answers and birdc's table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/src/nethogs.hpp"
#include "probes/src/json.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"

namespace {

constexpr std::size_t kSmartRecordKeys = 16;

void check_records(const nlohmann::ordered_json& records, std::string_view proto) {
  if (!records.is_array()) std::abort();
  for (const auto& record : records) {
    if (!record.is_object() || record["peer"].is_null()) std::abort();
    if (!proto.empty() && record["proto"] != proto) std::abort();
    (void)lorquin::dump_json(record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto row = lorquin::parse_nethogs_line(text)) {
    if (row->program.find('\t') != std::string::npos) std::abort();
  }
  if (const auto answer = lorquin::parse_json_text(text)) {
    const auto record = lorquin::parse_smart_json(*answer);
    if (record.size() != kSmartRecordKeys || !record["warnings"].is_array()) std::abort();
    (void)lorquin::dump_json(record);
  }
  check_records(lorquin::parse_bgp_summary(text), "BGP");
  check_records(lorquin::parse_ospf_neighbors(text), "OSPF");
  const auto bird = lorquin::parse_bird_protocols(text);
  check_records(bird, "");
  for (const auto& record : bird)
    if (record["info"].get_ref<const std::string&>().size() > 4 * lorquin::kMaxBirdInfoChars) std::abort();
  return 0;
}
