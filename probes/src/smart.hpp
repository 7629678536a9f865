#pragma once
// Drive health: the machine's physical block devices, smartctl's JSON answer
// for each, reduced to one record with warnings and a one-word verdict. An
// answer is reduced while it is read (no document of it is built) and the
// records are written as JSON text, so a drive's answer costs about its own
// size, and nothing it leaves allocates to be dropped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probes/src/json.hpp"

namespace lorquin {

class ChildList;   // probes/src/process.hpp
class RunWatch;    // probes/src/util.hpp
class FileBudget;  // probes/src/filebudget.hpp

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

// One member of a drive's record: a value copied from smartctl's answer (its
// compact JSON text; null where the answer lacks it), or a figure worked out
// here.
struct SmartField {
  bool copied = false;
  JsonLeaf value;    // the copied value's kind, and the leaf it is
  std::string text;  // the copied value as compact JSON
  std::optional<std::uint64_t> figure;
};

// One drive's record, holding only what it copied from the answer.
struct DriveHealth {
  SmartField device, model, serial, passed, hours, temp;
  SmartField wear_pct, spare_pct, media_errors, reallocated, pending, unsafe_shutdowns, written_bytes;
  std::string messages;  // the texts of the error messages as JSON, joined by commas
  std::vector<std::string> warnings;
  std::string_view health;
};

// What the probe needs of one drive's answer: the record, whether the answer
// has a top-level "smart_status", and whether it has no member at all.
struct SmartAnswer {
  DriveHealth record;
  bool smart_status = false;
  bool empty = true;
};

// One drive's smartctl answer reduced to its record while it is read: the
// members the record takes are kept as they are met and every other value is
// skipped, so an answer costs its reading and what its record holds. None
// when the text is not JSON or not an object. With a budget, the read stops
// once what the record keeps passes it: none then, and the budget has
// counted what was kept (more than its bound).
[[nodiscard]] std::optional<SmartAnswer> parse_smart_json(std::string_view answer, FileBudget* budget = nullptr);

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
// record is written, so at most one is held at a time. With a budget, each
// member is counted as it is kept, with the comma (or the brace) before it;
// once they pass its bound, no further drive is asked and the text is
// empty: the budget has passed. Why the drives could not be listed, when
// they could not.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> smart_probe(std::string_view sys_root = kSysRoot,
                                                                                 ChildList* children = nullptr,
                                                                                 RunWatch* watch = nullptr,
                                                                                 FileBudget* budget = nullptr);

}  // namespace lorquin
