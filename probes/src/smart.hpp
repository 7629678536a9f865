#pragma once
// Drive health: the machine's physical block devices, smartctl's JSON answer
// for each, reduced to one record with warnings and a one-word verdict.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorquin {

class ChildList;  // probes/src/process.hpp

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

// The "string" of every message object whose "severity" is exactly "error".
[[nodiscard]] nlohmann::ordered_json smartctl_error_texts(const nlohmann::ordered_json& messages);

// One drive's smartctl answer reduced to its record: "device", "model",
// "serial", "passed", "hours", "temp", "wear_pct", "spare_pct",
// "media_errors", "reallocated", "pending", "unsafe_shutdowns",
// "written_bytes", "messages", "warnings", "health".
[[nodiscard]] nlohmann::ordered_json parse_smart_json(const nlohmann::ordered_json& answer);

// The record of a drive smartctl left asleep:
// {"device": "/dev/<name>", "health": "unknown", "warnings": [], "standby": true}
[[nodiscard]] nlohmann::ordered_json standby_record(std::string_view name);

// {"<name>": record, ...} for every listed drive that answered; none when
// smartctl is not installed. Runs smartctl once per drive, one after another,
// each kept on `children` (when given) while it runs. Why the drives could
// not be listed, when they could not.
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, std::string> smart_probe(
    std::string_view sys_root = kSysRoot, ChildList* children = nullptr);

}  // namespace lorquin
