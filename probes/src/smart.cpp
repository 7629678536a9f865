#include "probes/src/smart.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

namespace bj = boost::json;

namespace {

// Virtual and removable devices that have no SMART data of their own.
constexpr std::array<std::string_view, 8> kSkippedPrefixes = {"loop", "zram", "ram", "dm-",
                                                              "md", "sr", "fd", "nbd"};
// One NVMe data unit is 1000 blocks of 512 bytes; an ATA LBA is 512 bytes.
constexpr std::uint64_t kNvmeDataUnitBytes = 512000;
constexpr std::uint64_t kLbaBytes = 512;
constexpr std::uint64_t kNewDriveValue = 100;  // normalised attribute value of a new drive
constexpr double kWearWarnPct = 90;
constexpr double kSpareLowPct = 10;
// smartctl's exit status bit: the drive is in a low-power mode and was not woken.
constexpr std::int32_t kStandbyBit = 2;

// The value at a path of object members, or nothing.
const bj::value* at_path(const bj::value& doc, std::initializer_list<std::string_view> keys) {
  const bj::value* at = &doc;
  for (const std::string_view key : keys)
    if (at = doc_member(*at, key); at == nullptr) return nullptr;
  return at;
}

// 100 - value, never below 0; a value that is not an integer gives 0.
std::uint64_t wear_from_value(const bj::value& value) {
  if (const std::uint64_t* u = value.if_uint64()) return *u >= kNewDriveValue ? 0 : kNewDriveValue - *u;
  const std::int64_t* i = value.if_int64();
  if (i == nullptr) return 0;
  const std::int64_t v = *i;
  if (v >= static_cast<std::int64_t>(kNewDriveValue)) return 0;
  if (v >= 0) return kNewDriveValue - static_cast<std::uint64_t>(v);
  // -v computed without overflow for the most negative value.
  return kNewDriveValue + (static_cast<std::uint64_t>(-(v + 1)) + 1);
}

SmartField copied(const bj::value* value) { return {.copied = value, .figure = std::nullopt}; }
SmartField figure(std::uint64_t value) { return {.copied = nullptr, .figure = value}; }

bool is_null(const SmartField& field) { return !field.figure && (field.copied == nullptr || field.copied->is_null()); }

std::optional<double> number_of(const SmartField& field) {
  if (field.figure) return static_cast<double>(*field.figure);
  return field.copied != nullptr ? doc_number(*field.copied) : std::nullopt;
}

void append_field(std::string& out, const SmartField& field) {
  if (field.figure) append_json_uint(out, *field.figure);
  else append_json_value(out, field.copied);
}

std::string field_text(const SmartField& field) {
  std::string text;
  append_field(text, field);
  return text;
}

void apply_nvme_log(DriveHealth& record, const bj::value& log) {
  record.wear_pct = copied(doc_member(log, "percentage_used"));
  record.spare_pct = copied(doc_member(log, "available_spare"));
  record.media_errors = copied(doc_member(log, "media_errors"));
  record.unsafe_shutdowns = copied(doc_member(log, "unsafe_shutdowns"));
  const bj::value* units_value = doc_member(log, "data_units_written");
  const auto units = units_value != nullptr ? doc_uint64(*units_value) : std::nullopt;
  // A drive that has written more than 2^64 bytes is reported at the maximum
  // rather than as a small wrapped figure.
  record.written_bytes = figure(units ? saturating_mul(*units, kNvmeDataUnitBytes) : 0);
}

void apply_ata_table(DriveHealth& record, const bj::array& table) {
  for (const bj::value& attr : table) {
    const bj::value* raw = at_path(attr, {"raw", "value"});
    const bj::value* id_value = doc_member(attr, "id");
    const auto id = id_value != nullptr ? doc_int64(*id_value) : std::nullopt;
    if (!id) continue;
    switch (*id) {
      case 5:
        record.reallocated = copied(raw);
        break;
      case 197:
        record.pending = copied(raw);
        break;
      case 177:  // wear levelling count
      case 231:  // life left
      case 233:  // media wearout indicator
        if (is_null(record.wear_pct)) {
          const bj::value* value = doc_member(attr, "value");
          if (value != nullptr && value->is_number()) record.wear_pct = figure(wear_from_value(*value));
        }
        break;
      case 241:  // total LBAs written
        if (const auto lbas = raw != nullptr ? doc_uint64(*raw) : std::nullopt; lbas && *lbas != 0)
          record.written_bytes = figure(saturating_mul(*lbas, kLbaBytes));
        break;
      default:
        break;
    }
  }
}

bool is_false(const SmartField& field) {
  return field.copied != nullptr && field.copied->is_bool() && !field.copied->get_bool();
}

std::vector<std::string> warnings_of(const DriveHealth& record) {
  std::vector<std::string> out;
  const auto wear = number_of(record.wear_pct);
  const auto spare = number_of(record.spare_pct);
  const auto media = number_of(record.media_errors);
  const auto realloc = number_of(record.reallocated);
  const auto pending = number_of(record.pending);
  if (is_false(record.passed)) out.emplace_back("SMART self-assessment FAILED");
  if (wear && *wear >= kWearWarnPct) out.push_back(fmt::format("{}% of rated wear used", field_text(record.wear_pct)));
  if (spare && *spare < kSpareLowPct) out.push_back(fmt::format("spare blocks low ({}%)", field_text(record.spare_pct)));
  if (media && *media != 0) out.push_back(fmt::format("{} media errors", field_text(record.media_errors)));
  if (realloc && *realloc != 0) out.push_back(fmt::format("{} reallocated sectors", field_text(record.reallocated)));
  if (pending && *pending != 0) out.push_back(fmt::format("{} sectors pending reallocation", field_text(record.pending)));
  return out;
}

std::string_view health_of(const DriveHealth& record) {
  if (is_false(record.passed)) return "failing";
  if (!record.warnings.empty()) return "warning";
  if (record.passed.copied != nullptr && record.passed.copied->is_bool()) return "good";
  return "unknown";
}

// The record's members before its lists, in the file's order.
constexpr std::array<std::pair<std::string_view, SmartField DriveHealth::*>, 13> kRecordFields = {{
    {"device", &DriveHealth::device},
    {"model", &DriveHealth::model},
    {"serial", &DriveHealth::serial},
    {"passed", &DriveHealth::passed},
    {"hours", &DriveHealth::hours},
    {"temp", &DriveHealth::temp},
    {"wear_pct", &DriveHealth::wear_pct},
    {"spare_pct", &DriveHealth::spare_pct},
    {"media_errors", &DriveHealth::media_errors},
    {"reallocated", &DriveHealth::reallocated},
    {"pending", &DriveHealth::pending},
    {"unsafe_shutdowns", &DriveHealth::unsafe_shutdowns},
    {"written_bytes", &DriveHealth::written_bytes},
}};

void append_member(std::string& out, std::string_view key, const SmartField& field) {
  append_json_string(out, key);
  out += ':';
  append_field(out, field);
  out += ',';
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, texts[i]);
  }
  out += ']';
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

std::vector<const bj::value*> smartctl_error_texts(const bj::value& messages) {
  std::vector<const bj::value*> out;
  const bj::array* list = messages.if_array();
  if (list == nullptr) return out;
  for (const bj::value& message : *list) {
    const bj::value* severity = doc_member(message, "severity");
    if (severity == nullptr || !severity->is_string() || severity->get_string() != "error") continue;
    out.push_back(doc_member(message, "string"));
  }
  return out;
}

DriveHealth parse_smart_json(const bj::value& answer) {
  DriveHealth record;
  record.device = copied(at_path(answer, {"device", "name"}));
  record.model = copied(at_path(answer, {"model_name"}));
  record.serial = copied(at_path(answer, {"serial_number"}));
  record.passed = copied(at_path(answer, {"smart_status", "passed"}));
  record.hours = copied(at_path(answer, {"power_on_time", "hours"}));
  record.temp = copied(at_path(answer, {"temperature", "current"}));
  if (const bj::value* messages = at_path(answer, {"smartctl", "messages"}))
    record.messages = smartctl_error_texts(*messages);
  if (const bj::value* log = doc_member(answer, "nvme_smart_health_information_log"); log && log->is_object())
    apply_nvme_log(record, *log);
  if (const bj::value* table = at_path(answer, {"ata_smart_attributes", "table"}); table && table->is_array())
    apply_ata_table(record, table->get_array());
  record.warnings = warnings_of(record);
  record.health = health_of(record);
  return record;
}

void append_drive_health(std::string& out, const DriveHealth& record) {
  out += '{';
  for (const auto& [key, field] : kRecordFields) append_member(out, key, record.*field);
  out += "\"messages\":[";
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    if (i != 0) out += ',';
    append_json_value(out, record.messages[i]);
  }
  out += "],\"warnings\":";
  append_texts(out, record.warnings);
  out += ",\"health\":";
  append_json_string(out, record.health);
  out += '}';
}

void append_standby_record(std::string& out, std::string_view name) {
  out += "{\"device\":";
  append_json_string(out, fmt::format("/dev/{}", name));
  out += R"(,"health":"unknown","warnings":[],"standby":true})";
}

std::expected<std::optional<std::string>, std::string> smart_probe(std::string_view sys_root, ChildList* children) {
  const auto tool = find_tool("smartctl");
  if (!tool || !is_valid_utf8(*tool)) return std::nullopt;
  const auto names = list_block_devices(sys_root);
  if (!names) return std::unexpected(names.error());
  std::string disks = "{";
  for (const std::string& name : *names) {
    const CommandOutput run = run_with_timeout(*tool, {"-j", "-a", "-n", "standby", fmt::format("/dev/{}", name)},
                                               kSmartctlLimit, {.children = children});
    // Its status is a set of findings; a smartctl that was killed said nothing whole.
    if (!run_answered(*tool, run, Statuses::any)) continue;
    const auto answer = parse_json_doc(run.stdout_text());
    if (!answer) continue;
    const bj::object* doc = (*answer)->if_object();
    if (doc == nullptr || doc->empty()) continue;
    if (disks.size() > 1) disks += ',';
    append_json_string(disks, name);
    disks += ':';
    if (run.code >= 0 && (run.code & kStandbyBit) != 0 && !doc->contains("smart_status"))
      append_standby_record(disks, name);
    else
      append_drive_health(disks, parse_smart_json(**answer));
  }
  disks += '}';
  return std::optional<std::string>(std::move(disks));
}

}  // namespace lorquin
