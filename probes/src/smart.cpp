#include "probes/src/smart.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// Virtual and removable devices that have no SMART data of their own.
constexpr std::array<std::string_view, 8> kSkippedPrefixes = {"loop", "zram", "ram", "dm-",
                                                              "md", "sr", "fd", "nbd"};
// One NVMe data unit is 1000 blocks of 512 bytes; an ATA LBA is 512 bytes.
constexpr std::uint64_t kNvmeDataUnitBytes = 512000;
constexpr std::uint64_t kLbaBytes = 512;
constexpr std::int64_t kNewDriveValue = 100;  // normalised attribute value of a new drive
constexpr double kWearWarnPct = 90;
constexpr double kSpareLowPct = 10;
// smartctl's exit status bit: the drive is in a low-power mode and was not woken.
constexpr std::int32_t kStandbyBit = 2;

ordered_json at_pointer(const ordered_json& doc, const char* pointer) {
  const ordered_json::json_pointer where(pointer);
  return doc.contains(where) ? doc.at(where) : ordered_json(nullptr);
}

// 100 - value, never below 0; a value that is not an integer gives 0.
std::uint64_t wear_from_value(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v >= kNewDriveValue ? 0 : static_cast<std::uint64_t>(kNewDriveValue) - v;
  }
  if (!value.is_number_integer()) return 0;
  const auto v = value.get<std::int64_t>();
  if (v >= kNewDriveValue) return 0;
  if (v >= 0) return static_cast<std::uint64_t>(kNewDriveValue - v);
  // -v computed without overflow for the most negative value.
  return static_cast<std::uint64_t>(kNewDriveValue) + (static_cast<std::uint64_t>(-(v + 1)) + 1);
}

void apply_nvme_log(ordered_json& record, const ordered_json& log) {
  record["wear_pct"] = member_or_null(log, "percentage_used");
  record["spare_pct"] = member_or_null(log, "available_spare");
  record["media_errors"] = member_or_null(log, "media_errors");
  record["unsafe_shutdowns"] = member_or_null(log, "unsafe_shutdowns");
  const auto units = json_uint64(member_or_null(log, "data_units_written"));
  // A drive that has written more than 2^64 bytes is reported at the maximum
  // rather than as a small wrapped figure.
  record["written_bytes"] = units ? saturating_mul(*units, kNvmeDataUnitBytes) : 0;
}

void apply_ata_table(ordered_json& record, const ordered_json& table) {
  for (const auto& attr : table) {
    const ordered_json raw = attr.is_object() ? at_pointer(attr, "/raw/value") : ordered_json(nullptr);
    const auto id = json_int64(member_or_null(attr, "id"));
    if (!id) continue;
    switch (*id) {
      case 5:
        record["reallocated"] = raw;
        break;
      case 197:
        record["pending"] = raw;
        break;
      case 177:  // wear levelling count
      case 231:  // life left
      case 233:  // media wearout indicator
        if (record["wear_pct"].is_null()) {
          const ordered_json value = member_or_null(attr, "value");
          if (value.is_number()) record["wear_pct"] = wear_from_value(value);
        }
        break;
      case 241:  // total LBAs written
        if (const auto lbas = json_uint64(raw); lbas && *lbas != 0)
          record["written_bytes"] = saturating_mul(*lbas, kLbaBytes);
        break;
      default:
        break;
    }
  }
}

bool is_num(const ordered_json& value) { return value.is_number(); }
double num(const ordered_json& value) { return value.get<double>(); }

ordered_json warnings_of(const ordered_json& record) {
  ordered_json out = ordered_json::array();
  const auto& passed = record["passed"];
  const auto& wear = record["wear_pct"];
  const auto& spare = record["spare_pct"];
  const auto& media = record["media_errors"];
  const auto& realloc = record["reallocated"];
  const auto& pending = record["pending"];
  if (passed.is_boolean() && !passed.get<bool>()) out.push_back("SMART self-assessment FAILED");
  if (is_num(wear) && num(wear) >= kWearWarnPct) out.push_back(fmt::format("{}% of rated wear used", dump_json(wear)));
  if (is_num(spare) && num(spare) < kSpareLowPct) out.push_back(fmt::format("spare blocks low ({}%)", dump_json(spare)));
  if (is_num(media) && num(media) != 0) out.push_back(fmt::format("{} media errors", dump_json(media)));
  if (is_num(realloc) && num(realloc) != 0) out.push_back(fmt::format("{} reallocated sectors", dump_json(realloc)));
  if (is_num(pending) && num(pending) != 0)
    out.push_back(fmt::format("{} sectors pending reallocation", dump_json(pending)));
  return out;
}

std::string_view health_of(const ordered_json& passed, const ordered_json& warnings) {
  if (passed.is_boolean() && !passed.get<bool>()) return "failing";
  if (!warnings.empty()) return "warning";
  if (passed.is_boolean()) return "good";
  return "unknown";
}

bool exists_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_block_devices(std::string_view sys_root) {
  std::vector<std::string> names;
  const std::string block = join_path(sys_root, "block");
  const auto listed = for_each_dir_entry(block, [&](std::string_view name) {
    if (!is_valid_utf8(name)) return;
    if (std::ranges::any_of(kSkippedPrefixes, [&](std::string_view p) { return name.starts_with(p); })) return;
    if (!exists_followed(fmt::format("{}/{}/device", block, name))) return;
    names.emplace_back(name);
  });
  if (!listed) return std::unexpected(path_error_text(block, listed.error()));
  std::ranges::sort(names);
  return names;
}

ordered_json smartctl_error_texts(const ordered_json& messages) {
  ordered_json out = ordered_json::array();
  if (!messages.is_array()) return out;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    const auto severity = message.find("severity");
    if (severity == message.end() || *severity != "error") continue;
    out.push_back(member_or_null(message, "string"));
  }
  return out;
}

ordered_json parse_smart_json(const ordered_json& answer) {
  ordered_json record = ordered_json::object();
  record["device"] = at_pointer(answer, "/device/name");
  record["model"] = at_pointer(answer, "/model_name");
  record["serial"] = at_pointer(answer, "/serial_number");
  record["passed"] = at_pointer(answer, "/smart_status/passed");
  record["hours"] = at_pointer(answer, "/power_on_time/hours");
  record["temp"] = at_pointer(answer, "/temperature/current");
  for (const char* key : {"wear_pct", "spare_pct", "media_errors", "reallocated", "pending", "unsafe_shutdowns",
                          "written_bytes"})
    record[key] = nullptr;
  record["messages"] = smartctl_error_texts(at_pointer(answer, "/smartctl/messages"));

  if (const auto log = member_or_null(answer, "nvme_smart_health_information_log"); log.is_object())
    apply_nvme_log(record, log);
  if (const auto table = at_pointer(answer, "/ata_smart_attributes/table"); table.is_array())
    apply_ata_table(record, table);

  ordered_json warnings = warnings_of(record);
  const std::string_view health = health_of(record["passed"], warnings);
  record["warnings"] = std::move(warnings);
  record["health"] = health;
  return record;
}

ordered_json standby_record(std::string_view name) {
  ordered_json record = ordered_json::object();
  record["device"] = fmt::format("/dev/{}", name);
  record["health"] = "unknown";
  record["warnings"] = ordered_json::array();
  record["standby"] = true;
  return record;
}

std::expected<std::optional<ordered_json>, std::string> smart_probe(std::string_view sys_root,
                                                                    ChildList* children) {
  const auto tool = find_tool("smartctl");
  if (!tool || !is_valid_utf8(*tool)) return std::nullopt;
  const auto names = list_block_devices(sys_root);
  if (!names) return std::unexpected(names.error());
  ordered_json disks = ordered_json::object();
  for (const std::string& name : *names) {
    const CommandOutput run = run_with_timeout(*tool, {"-j", "-a", "-n", "standby", fmt::format("/dev/{}", name)},
                                               kSmartctlLimit, {.children = children});
    if (!run.ended()) continue;
    const auto answer = parse_json_doc(run.stdout_text());
    if (!answer) continue;
    const ordered_json& doc = **answer;
    if (!doc.is_object() || doc.empty()) continue;
    if (run.code >= 0 && (run.code & kStandbyBit) != 0 && !doc.contains("smart_status"))
      disks[name] = standby_record(name);
    else
      disks[name] = parse_smart_json(doc);
  }
  return disks;
}

}  // namespace lorquin
