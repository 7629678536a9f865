#pragma once
// Drive health: the machine's physical block devices, smartctl's JSON answer
// for each, reduced to one record with warnings and a one-word verdict. An
// answer is read into a document freed whole and the records are written as
// JSON text, so nothing a drive answers leaves a tree that allocates to be
// dropped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}  // namespace boost::json

namespace lorquin {

class ChildList;  // probes/src/process.hpp
class RunWatch;   // probes/src/util.hpp

inline constexpr std::string_view kSysRoot = "/sys";
// smartctl may spin up a slow drive's controller; one drive gets this long.
inline constexpr std::chrono::seconds kSmartctlLimit{20};

// Names under <sys_root>/block that are physical drives, in byte order:
// no loop, zram, ram, dm-, md, sr, fd or nbd device, and only names with a
// "device" entry (links followed).  {"sdb", "loop0", "nvme0n1"} -> {"nvme0n1", "sdb"}
// When the directory cannot be listed, why: "/sys/block: Permission denied
// (os error 13)".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_block_devices(
    std::string_view sys_root = kSysRoot);

// One member of a drive's record: a value copied from smartctl's answer
// (null where the answer lacks it), or a figure worked out here.
struct SmartField {
  const boost::json::value* copied = nullptr;  // points into the answer
  std::optional<std::uint64_t> figure;
};

// One drive's record. Its copied members point into the answer it was made
// from, which must outlive it; dropping one frees its lists and nothing more.
struct DriveHealth {
  SmartField device, model, serial, passed, hours, temp;
  SmartField wear_pct, spare_pct, media_errors, reallocated, pending, unsafe_shutdowns, written_bytes;
  std::vector<const boost::json::value*> messages;  // null for a message without text
  std::vector<std::string> warnings;
  std::string_view health;
};

// The "string" of every message object whose "severity" is exactly "error";
// nothing when `messages` is not an array.
[[nodiscard]] std::vector<const boost::json::value*> smartctl_error_texts(const boost::json::value& messages);

// One drive's smartctl answer reduced to its record.
[[nodiscard]] DriveHealth parse_smart_json(const boost::json::value& answer);

// The record as compact JSON, its members in this order: "device", "model",
// "serial", "passed", "hours", "temp", "wear_pct", "spare_pct",
// "media_errors", "reallocated", "pending", "unsafe_shutdowns",
// "written_bytes", "messages", "warnings", "health".
void append_drive_health(std::string& out, const DriveHealth& record);

// The record of a drive smartctl left asleep:
// {"device": "/dev/<name>", "health": "unknown", "warnings": [], "standby": true}
void append_standby_record(std::string& out, std::string_view name);

// {"<name>": record, ...} as compact JSON for every listed drive that
// answered; none when smartctl is not installed. Runs smartctl once per
// drive, one after another, each kept on `children` (when given) while it
// runs, and shown on `watch` (when given). Each answer is dropped once its
// record is written, so at most one is held at a time. Why the drives could
// not be listed, when they could not.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> smart_probe(std::string_view sys_root = kSysRoot,
                                                                                 ChildList* children = nullptr,
                                                                                 RunWatch* watch = nullptr);

}  // namespace lorquin
