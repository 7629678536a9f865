#include "probes/src/smart.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "probes/src/filebudget.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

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
// A record's keys, figures and verdict, and a warning's quotes and escapes,
// beside the values it copies.
constexpr std::size_t kRecordRoom = 512;
constexpr std::size_t kWarningRoom = 16;
// smartctl's exit status bit: the drive is in a low-power mode and was not woken.
constexpr std::int32_t kStandbyBit = 2;

// 100 - value, never below 0; a value that is not an integer gives 0.
std::uint64_t wear_from_value(const JsonLeaf& value) {
  if (value.kind == JsonKind::uint64) return value.uint64 >= kNewDriveValue ? 0 : kNewDriveValue - value.uint64;
  if (value.kind != JsonKind::int64) return 0;
  const std::int64_t v = value.int64;
  if (v >= static_cast<std::int64_t>(kNewDriveValue)) return 0;
  if (v >= 0) return kNewDriveValue - static_cast<std::uint64_t>(v);
  // -v computed without overflow for the most negative value.
  return kNewDriveValue + (static_cast<std::uint64_t>(-(v + 1)) + 1);
}

SmartField figure(std::uint64_t value) { return {.copied = false, .value = {}, .text = {}, .figure = value}; }

bool is_null(const SmartField& field) {
  return !field.figure && (!field.copied || field.value.kind == JsonKind::null);
}

std::optional<double> number_of(const SmartField& field) {
  if (field.figure) return static_cast<double>(*field.figure);
  return field.copied ? leaf_number(field.value) : std::nullopt;
}

bool is_string(const SmartField& field, std::string_view text) {
  // A string's compact JSON is its text quoted, escaped only where needed:
  // one text has one form.
  return field.copied && field.value.kind == JsonKind::string && field.text.size() == text.size() + 2 &&
         std::string_view(field.text).substr(1, text.size()) == text;
}

void append_field(std::string& out, const SmartField& field) {
  if (field.figure) append_json_uint(out, *field.figure);
  else if (field.copied) out += field.text;
  else out += "null";
}

std::string field_text(const SmartField& field) {
  std::string text;
  append_field(text, field);
  return text;
}

// The places of a smartctl answer that a record takes.
enum SmartNode : int {
  kAnswer = JsonWalker::kRoot,
  kDevice,
  kDeviceName,
  kModel,
  kSerial,
  kStatus,
  kPassed,
  kPowerOn,
  kHours,
  kTemperature,
  kTemperatureNow,
  kSmartctl,
  kMessages,
  kMessage,
  kSeverity,
  kMessageText,
  kNvmeLog,
  kPercentageUsed,
  kAvailableSpare,
  kMediaErrors,
  kUnsafeShutdowns,
  kUnitsWritten,
  kAtaAttributes,
  kAtaTable,
  kAttribute,
  kAttributeId,
  kAttributeValue,
  kAttributeRaw,
  kRawValue,
};

// A member of an object at a place, by its name.
struct NamedNode {
  SmartNode object;
  std::string_view name;
  SmartNode node;
};

constexpr std::array<NamedNode, 26> kSmartMembers = {{
    {kAnswer, "device", kDevice},
    {kDevice, "name", kDeviceName},
    {kAnswer, "model_name", kModel},
    {kAnswer, "serial_number", kSerial},
    {kAnswer, "smart_status", kStatus},
    {kStatus, "passed", kPassed},
    {kAnswer, "power_on_time", kPowerOn},
    {kPowerOn, "hours", kHours},
    {kAnswer, "temperature", kTemperature},
    {kTemperature, "current", kTemperatureNow},
    {kAnswer, "smartctl", kSmartctl},
    {kSmartctl, "messages", kMessages},
    {kMessage, "severity", kSeverity},
    {kMessage, "string", kMessageText},
    {kAnswer, "nvme_smart_health_information_log", kNvmeLog},
    {kNvmeLog, "percentage_used", kPercentageUsed},
    {kNvmeLog, "available_spare", kAvailableSpare},
    {kNvmeLog, "media_errors", kMediaErrors},
    {kNvmeLog, "unsafe_shutdowns", kUnsafeShutdowns},
    {kNvmeLog, "data_units_written", kUnitsWritten},
    {kAnswer, "ata_smart_attributes", kAtaAttributes},
    {kAtaAttributes, "table", kAtaTable},
    {kAttribute, "id", kAttributeId},
    {kAttribute, "value", kAttributeValue},
    {kAttribute, "raw", kAttributeRaw},
    {kAttributeRaw, "value", kRawValue},
}};

// Reduces an answer while it is read. Each member the record takes is kept
// as it is met; a repeated name empties what its earlier value gave, so the
// last value counts, as in a document of the answer. The ATA table is reduced
// attribute by attribute, keeping only what decides the record.
class SmartReader final : public JsonWalker {
 public:
  explicit SmartReader(const FileBudget* budget) : budget_(budget) {}
  [[nodiscard]] std::optional<SmartAnswer> result() &&;
  // The bytes of the values kept so far that the record writes as they are:
  // the least the record will take in the file.
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] bool stopped() const override { return stopped_; }

 private:
  int member(int object, std::string_view name, std::size_t place, bool repeated) override;
  int element(int array) override;
  Take take(int node, JsonKind kind) override;
  std::string& copy_into(int node) override { return field_of(node).text; }
  void copied(int node, const JsonLeaf& value, std::size_t from) override;
  void closed(int node) override;

  SmartField& field_of(int node);
  void forget(int node);
  // Stops the read once what the record keeps passes the budget.
  void count_kept();

  const FileBudget* budget_;
  bool stopped_ = false;
  bool object_ = false, members_ = false, smart_status_ = false;
  SmartField device_, model_, serial_, passed_, hours_, temp_;
  bool nvme_ = false;
  SmartField wear_, spare_, media_, unsafe_, units_;
  // The ATA table so far: the last raw values of attributes 5 and 197, the
  // wear of the first wear attribute with a number, the last non-zero 241.
  SmartField reallocated_, pending_;
  std::optional<std::uint64_t> ata_wear_, ata_written_;
  SmartField id_, value_, raw_;  // of the attribute being read
  std::string messages_;
  SmartField severity_, text_;  // of the message being read
  SmartField unused_;
};

SmartField& SmartReader::field_of(int node) {
  switch (node) {
    case kDeviceName: return device_;
    case kModel: return model_;
    case kSerial: return serial_;
    case kPassed: return passed_;
    case kHours: return hours_;
    case kTemperatureNow: return temp_;
    case kSeverity: return severity_;
    case kMessageText: return text_;
    case kPercentageUsed: return wear_;
    case kAvailableSpare: return spare_;
    case kMediaErrors: return media_;
    case kUnsafeShutdowns: return unsafe_;
    case kUnitsWritten: return units_;
    case kAttributeId: return id_;
    case kAttributeValue: return value_;
    case kRawValue: return raw_;
    default: return unused_;
  }
}

// What the value at `node` gave is gone: a later value with its name stands
// in its place.
void SmartReader::forget(int node) {
  switch (node) {
    case kDevice: forget(kDeviceName); break;
    case kStatus: forget(kPassed); break;
    case kPowerOn: forget(kHours); break;
    case kTemperature: forget(kTemperatureNow); break;
    case kSmartctl:
    case kMessages: messages_.clear(); break;
    case kNvmeLog:
      nvme_ = false;
      for (const int each : {kPercentageUsed, kAvailableSpare, kMediaErrors, kUnsafeShutdowns, kUnitsWritten})
        forget(each);
      break;
    case kAtaAttributes:
    case kAtaTable:
      reallocated_ = {};
      pending_ = {};
      ata_wear_.reset();
      ata_written_.reset();
      break;
    case kAttributeRaw: forget(kRawValue); break;
    default: field_of(node) = {}; break;
  }
}

int SmartReader::member(int object, std::string_view name, std::size_t /*place*/, bool /*repeated*/) {
  if (object == kAnswer) {
    members_ = true;
    if (name == "smart_status") smart_status_ = true;
  }
  int node = kSkip;
  for (const NamedNode& named : kSmartMembers)
    if (named.object == object && named.name == name) node = named.node;
  if (node != kSkip) forget(node);
  return node;
}

int SmartReader::element(int array) {
  if (array == kMessages) return kMessage;
  if (array == kAtaTable) return kAttribute;
  return kSkip;
}

JsonWalker::Take SmartReader::take(int node, JsonKind kind) {
  const bool object = kind == JsonKind::object, leaf = object || kind == JsonKind::array ? false : true;
  switch (node) {
    case kAnswer:
      object_ = object;
      return object ? Take::walk : Take::skip;
    case kMessages:
    case kAtaTable:
      return kind == JsonKind::array ? Take::walk : Take::skip;
    case kNvmeLog:
      nvme_ = object;
      return object ? Take::walk : Take::skip;
    case kMessage:
      forget(kSeverity);
      forget(kMessageText);
      return object ? Take::walk : Take::skip;
    case kAttribute:
      for (const int each : {kAttributeId, kAttributeValue, kRawValue}) forget(each);
      return object ? Take::walk : Take::skip;
    case kDevice:
    case kStatus:
    case kPowerOn:
    case kTemperature:
    case kSmartctl:
    case kAtaAttributes:
    case kAttributeRaw:
      return object ? Take::walk : Take::skip;
    // Read for what they are, never written: a container is only not a leaf.
    case kSeverity:
    case kUnitsWritten:
    case kAttributeId:
    case kAttributeValue:
      return leaf ? Take::copy : Take::skip;
    default:
      return Take::copy;
  }
}

void SmartReader::copied(int node, const JsonLeaf& value, std::size_t /*from*/) {
  SmartField& field = field_of(node);
  field.copied = true;
  field.value = value;
  count_kept();
}

std::size_t SmartReader::held() const {
  std::size_t size = messages_.size();
  for (const SmartField* field : {&device_, &model_, &serial_, &passed_, &hours_, &temp_, &reallocated_, &pending_})
    size += field->text.size();
  if (nvme_)
    for (const SmartField* field : {&wear_, &spare_, &media_, &unsafe_}) size += field->text.size();
  return size;
}

void SmartReader::count_kept() {
  if (budget_ != nullptr && budget_->passes(held())) stopped_ = true;
}

void SmartReader::closed(int node) {
  if (node == kMessage) {
    if (!is_string(severity_, "error")) return;
    if (!messages_.empty()) messages_ += ',';
    append_field(messages_, text_);
    count_kept();
    return;
  }
  if (node != kAttribute) return;
  const auto id = id_.copied ? leaf_int64(id_.value) : std::nullopt;
  if (!id) return;
  switch (*id) {
    case 5:
      reallocated_ = std::move(raw_);
      break;
    case 197:
      pending_ = std::move(raw_);
      break;
    case 177:  // wear levelling count
    case 231:  // life left
    case 233:  // media wearout indicator
      if (!ata_wear_ && value_.copied && leaf_number(value_.value)) ata_wear_ = wear_from_value(value_.value);
      break;
    case 241:  // total LBAs written
      if (const auto lbas = raw_.copied ? leaf_uint64(raw_.value) : std::nullopt; lbas && *lbas != 0)
        ata_written_ = saturating_mul(*lbas, kLbaBytes);
      break;
    default:
      break;
  }
}

bool is_false(const SmartField& field) {
  return field.copied && field.value.kind == JsonKind::boolean && !field.value.boolean;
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
  if (record.passed.copied && record.passed.value.kind == JsonKind::boolean) return "good";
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

std::optional<SmartAnswer> SmartReader::result() && {
  if (!object_) return std::nullopt;
  SmartAnswer answer;
  answer.smart_status = smart_status_;
  answer.empty = !members_;
  DriveHealth& record = answer.record;
  record.device = std::move(device_);
  record.model = std::move(model_);
  record.serial = std::move(serial_);
  record.passed = std::move(passed_);
  record.hours = std::move(hours_);
  record.temp = std::move(temp_);
  record.messages = std::move(messages_);
  // The NVMe log first, then the ATA table, whichever the answer wrote first.
  if (nvme_) {
    record.wear_pct = std::move(wear_);
    record.spare_pct = std::move(spare_);
    record.media_errors = std::move(media_);
    record.unsafe_shutdowns = std::move(unsafe_);
    const auto units = units_.copied ? leaf_uint64(units_.value) : std::nullopt;
    // A drive that has written more than 2^64 bytes is reported at the
    // maximum rather than as a small wrapped figure.
    record.written_bytes = figure(units ? saturating_mul(*units, kNvmeDataUnitBytes) : 0);
  }
  record.reallocated = std::move(reallocated_);
  record.pending = std::move(pending_);
  if (ata_wear_ && is_null(record.wear_pct)) record.wear_pct = figure(*ata_wear_);
  if (ata_written_) record.written_bytes = figure(*ata_written_);
  record.warnings = warnings_of(record);
  record.health = health_of(record);
  return answer;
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

std::optional<SmartAnswer> parse_smart_json(std::string_view answer, FileBudget* budget) {
  SmartReader reader(budget);
  const auto read = read_json_events(answer, reader);
  if (reader.stopped()) {
    budget->take(reader.held());
    return std::nullopt;
  }
  if (!read) return std::nullopt;
  return std::move(reader).result();
}

void append_drive_health(std::string& out, const DriveHealth& record) {
  // Room for the whole record at once: a large copied value would otherwise
  // double the text's room, holding the old and the new room a moment.
  std::size_t size = out.size() + record.messages.size() + kRecordRoom;
  for (const auto& [key, field] : kRecordFields) size += (record.*field).text.size();
  for (const std::string& warning : record.warnings) size += warning.size() + kWarningRoom;
  out.reserve(size);
  out += '{';
  for (const auto& [key, field] : kRecordFields) append_member(out, key, record.*field);
  out += "\"messages\":[";
  out += record.messages;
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

std::expected<std::optional<std::string>, std::string> smart_probe(std::string_view sys_root, ChildList* children,
                                                                   RunWatch* watch, FileBudget* budget) {
  const auto tool = find_tool("smartctl");
  if (!tool || !is_valid_utf8(*tool)) return std::nullopt;
  const auto names = list_block_devices(sys_root);
  if (!names) return std::unexpected(names.error());
  std::string disks = "{";
  for (const std::string& name : *names) {
    // Past the bound, nothing more is kept or asked: the budget tells how
    // far the answers went.
    if (budget != nullptr && budget->passed()) return std::optional<std::string>(std::string());
    const CommandOutput run = run_with_timeout(*tool, {"-j", "-a", "-n", "standby", fmt::format("/dev/{}", name)},
                                               kSmartctlLimit, {.children = children, .watch = watch});
    // Its status is a set of findings; a smartctl that was killed said nothing whole.
    if (!run_answered(*tool, run, Statuses::any)) continue;
    const auto answer = parse_smart_json(run.stdout_text(), budget);
    if (!answer || answer->empty) continue;
    const std::size_t before = disks.size();
    if (disks.size() > 1) disks += ',';
    append_json_string(disks, name);
    disks += ':';
    if (run.code >= 0 && (run.code & kStandbyBit) != 0 && !answer->smart_status)
      append_standby_record(disks, name);
    else
      append_drive_health(disks, answer->record);
    // The first member's byte before it is the brace.
    if (budget != nullptr) budget->take(disks.size() - before + (before == 1 ? 1 : 0));
  }
  if (budget != nullptr && budget->passed()) return std::optional<std::string>(std::string());
  disks += '}';
  return std::optional<std::string>(std::move(disks));
}

}  // namespace lorquin
