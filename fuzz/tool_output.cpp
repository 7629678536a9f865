// The helper's readers of outside programs' output: nethogs trace lines,
// smartctl's JSON answer, vtysh's BGP and OSPF answers and birdc's table.
// What each writes must read back as the records it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/src/nethogs.hpp"
#include "probes/src/json.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"

namespace {

constexpr std::size_t kSmartRecordKeys = 16;

// Written records as the array the file holds; a text that does not read as
// JSON ends the run.
nlohmann::ordered_json array_of(const std::string& records) {
  return nlohmann::ordered_json::parse("[" + records + "]");
}

void check_records(const nlohmann::ordered_json& records, std::string_view proto) {
  for (const auto& record : records) {
    if (!record.is_object() || !record["peer"].is_string()) std::abort();
    if (!proto.empty() && record["proto"] != proto) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto row = lorquin::parse_nethogs_line(text)) {
    if (row->program.find('\t') != std::string::npos) std::abort();
  }
  if (const auto answer = lorquin::parse_smart_json(text)) {
    std::string written;
    lorquin::append_drive_health(written, answer->record);
    const auto record = nlohmann::ordered_json::parse(written);
    if (record.size() != kSmartRecordKeys || !record["warnings"].is_array()) std::abort();
  }
  check_records(array_of(lorquin::parse_bgp_summary(text)), "BGP");
  check_records(array_of(lorquin::parse_ospf_neighbors(text)), "OSPF");
  const auto bird = array_of(lorquin::parse_bird_protocols(text));
  check_records(bird, "");
  for (const auto& record : bird)
    if (record["info"].get_ref<const std::string&>().size() > 4 * lorquin::kMaxBirdInfoChars) std::abort();
  return 0;
}
