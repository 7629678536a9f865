#pragma once
// The machine's network interfaces as `ip -j addr` reports them, each given a
// kind from its name and /sys/class/net, sorted for the sharing report.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/src/util.hpp"

namespace lorquin {

// {"name", "kind", "mac", "mtu", "state", "up", "addrs", "link_type"}
using NetInterface = nlohmann::ordered_json;
// {"family", "addr", "prefixlen", "scope", "dynamic", "temporary"}
using NetAddress = nlohmann::ordered_json;

inline constexpr std::string_view kSysRoot = "/sys";
inline constexpr std::chrono::seconds kIpAddrTimeout{10};
// Output of `ip` larger than this is not parsed; a machine with thousands of
// interfaces stays far below it.
inline constexpr std::size_t kMaxIpOutputBytes = std::size_t{16} << 20;
// Deepest nesting of arrays and objects accepted in that output (ip itself
// nests three levels).
inline constexpr std::size_t kMaxIpJsonDepth = 32;

// How `ip` is run: `run_with_timeout` in the programs, a fake in tests.
using IpRunner = std::function<CommandOutput(std::string_view program, const std::vector<std::string>& args,
                                             std::chrono::nanoseconds limit)>;

// `ip` as the programs run it: run_with_timeout with no further options.
CommandOutput run_ip(std::string_view program, const std::vector<std::string>& args, std::chrono::nanoseconds limit);

// The elements of the JSON array that `ip -j addr` prints; none when the
// text is not such an array (or too large or too deeply nested). Bytes that
// are not UTF-8 are read as U+FFFD.
[[nodiscard]] std::optional<std::vector<nlohmann::ordered_json>> parse_ip_addr(std::string_view output);

// Runs "ip -j addr" with a 10-second limit and parses what it printed. An
// `ip` that gave no answer (run_answered: it could not be started, timed
// out, was ended by a signal or exited with a status other than 0) or printed
// what is not its JSON array gives why, so that an empty list is never taken
// for a machine without addresses:
//   "ip could not be started: Permission denied (os error 13)", "ip: timed out",
//   "ip was ended by signal 9 (Killed)", "ip exited with status 4",
//   "ip printed what is not its JSON"
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, std::string> ip_addr_json(const IpRunner& run = run_ip);

// `NetAddress` of every entry of "addr_info" that is an object with "local";
// `entries` may be null (absent).
[[nodiscard]] std::vector<NetAddress> map_addrs(const nlohmann::ordered_json* entries);

// "loopback" (only "lo"), "wifi", "vpn", "virtual", "mobile" or "wired".
[[nodiscard]] std::string iface_kind(std::string_view name, std::string_view sys_root = kSysRoot);

// Sort rank of a kind: wifi 0, wired 1, mobile 2, vpn 3, virtual 4, other 5.
[[nodiscard]] int kind_rank(std::string_view kind);

struct IfaceSortKey {
  bool not_up = true;
  int kind_rank = 5;
  std::string name;  // compared byte by byte
  auto operator<=>(const IfaceSortKey&) const = default;
};

[[nodiscard]] IfaceSortKey iface_sort_key(const NetInterface& iface);

// `NetInterface` values of the `ip` elements (all but "lo" and those without
// a string "ifname"), sorted stably: up first, then by kind, then by name.
[[nodiscard]] std::vector<NetInterface> build_interfaces(
    const std::vector<nlohmann::ordered_json>& elements, std::string_view sys_root = kSysRoot);

// build_interfaces of ip_addr_json, or its error.
[[nodiscard]] std::expected<std::vector<NetInterface>, std::string> list_interfaces(std::string_view sys_root = kSysRoot,
                                                                                    const IpRunner& run = run_ip);

}  // namespace lorquin
