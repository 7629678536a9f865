/*
 * Turns what `ip -j addr` prints into sorted interface records. ip_addr_json runs `ip` through the
 * given runner and turns a run that gave no answer, or output that is not a JSON array, into an
 * error text; parse_ip_addr caps the size and nesting and repairs bytes that are not UTF-8 before
 * parsing. build_interfaces maps each element to a fixed set of fields, classifies it with
 * iface_kind from its name and its /sys/class/net entries, and orders the results by IfaceSortKey.
 * list_interfaces chains the two steps and passes either error through unchanged.
 */
#include "probes/src/netmap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "probes/src/json.hpp"
#include "probes/src/text.hpp"

namespace lorquin {
namespace {

using json = nlohmann::ordered_json;

// Only a "flags" array holding the exact string "UP" gives true; a missing flags member, one that
// is not an array, or entries of other types give false.
bool has_up_flag(const json& element) {
  auto flags = element.find("flags");
  if (flags == element.end() || !flags->is_array()) return false;
  return std::any_of(flags->begin(), flags->end(),
                     [](const json& f) { return f.is_string() && f.get_ref<const std::string&>() == "UP"; });
}

// Whether /sys/class/net/<name>/<entry> exists (links followed); with
// `want_dir`, whether it is a directory. A name that could leave the
// interface's own directory is never looked up.
bool sys_entry(std::string_view sys_root, std::string_view name, std::string_view entry,
               bool want_dir) {
  // Empty, ".", ".." and names holding '/' or NUL are refused so that the path stays one level
  // under class/net; the view has length 2 so that NUL is searched for too.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return false;
  }
  std::string path(sys_root);
  path += "/class/net/";
  path += name;
  path += '/';
  path += entry;
  struct stat st {};
  // stat follows links, so an entry that is a link to a missing target counts as absent.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !want_dir || S_ISDIR(st.st_mode);
}

bool starts_with_any(std::string_view name, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// Plain byte prefixes tested with starts_with, so "tunnel0" is a vpn and "bond0" is virtual.
constexpr std::array<std::string_view, 12> kVpnPrefixes = {
    "tun", "tap", "wg", "ppp", "tailscale", "zt", "nordlynx", "proton", "cscotun", "ipsec", "vti", "gpd"};
constexpr std::array<std::string_view, 15> kVirtualPrefixes = {
    "docker", "br-", "veth", "virbr", "vnet", "lxc", "lxd", "cni", "flannel", "kube", "vmnet", "vboxnet",
    "ifb", "dummy", "bond"};
constexpr std::array<std::string_view, 4> kMobilePrefixes = {"wwan", "wwp", "usb", "rmnet"};

}  // namespace

std::optional<std::vector<json>> parse_ip_addr(std::string_view output) {
  // The size is checked first, so an oversized output is never copied or parsed.
  if (output.size() > kMaxIpOutputBytes) return std::nullopt;
  // ip prints interface names as raw bytes; a name that is not UTF-8 keeps
  // its interface, shown with replacement characters.
  std::string text = is_valid_utf8(output) ? std::string(output) : lossy_utf8(output);
  std::optional<json> doc = parse_json_text(text, kMaxIpJsonDepth);
  if (!doc || !doc->is_array()) return std::nullopt;
  return std::vector<json>(std::make_move_iterator(doc->begin()), std::make_move_iterator(doc->end()));
}

CommandOutput run_ip(std::string_view program, const std::vector<std::string>& args, std::chrono::nanoseconds limit) {
  return run_with_timeout(program, args, limit);
}

std::expected<std::vector<json>, std::string> ip_addr_json(const IpRunner& run) {
  const CommandOutput out = run("ip", {"-j", "addr"}, kIpAddrTimeout);
  if (auto answered = run_answered("ip", out); !answered) return std::unexpected(std::move(answered.error()));
  // The bytes as printed: an interface name that is not UTF-8 keeps its interface.
  auto elements = parse_ip_addr(out.out ? std::string_view(*out.out) : std::string_view());
  if (!elements) return std::unexpected(std::string("ip printed what is not its JSON"));
  return std::move(*elements);
}

std::vector<NetAddress> map_addrs(const json* entries) {
  std::vector<NetAddress> addrs;
  if (entries == nullptr || !entries->is_array()) return addrs;
  for (const json& entry : *entries) {
    // An entry without "local" has no address to report and is dropped; the other fields become
    // null when absent.
    if (!entry.is_object() || !entry.contains("local")) continue;
    NetAddress addr = json::object();
    addr["family"] = member_or_null(entry, "family");
    addr["addr"] = entry.at("local");
    addr["prefixlen"] = member_or_null(entry, "prefixlen");
    addr["scope"] = member_or_null(entry, "scope");
    // "dynamic" is true whenever the key is present, whatever its value; "temporary" copies its
    // value when present and is false otherwise.
    addr["dynamic"] = entry.contains("dynamic");
    auto temporary = entry.find("temporary");
    addr["temporary"] = temporary == entry.end() ? json(false) : *temporary;
    addrs.push_back(std::move(addr));
  }
  return addrs;
}

// The order of the tests decides the kind: a wireless or phy80211 entry wins over any prefix, and
// the vpn and virtual prefixes win over a "device" entry. So "wwan0" with no device entry is
// "virtual", and "eth0" is "wired" with a device entry and "virtual" without one.
std::string iface_kind(std::string_view name, std::string_view sys_root) {
  if (name == "lo") return "loopback";
  if (sys_entry(sys_root, name, "wireless", true)) return "wifi";
  if (sys_entry(sys_root, name, "phy80211", false)) return "wifi";
  if (starts_with_any(name, kVpnPrefixes)) return "vpn";
  if (starts_with_any(name, kVirtualPrefixes)) return "virtual";
  if (!sys_entry(sys_root, name, "device", false)) return "virtual";
  if (starts_with_any(name, kMobilePrefixes)) return "mobile";
  return "wired";
}

// The rank is the position in kOrder; any other kind, the empty one included, gets 5, the same as
// IfaceSortKey's default.
int kind_rank(std::string_view kind) {
  constexpr std::array<std::string_view, 5> kOrder = {"wifi", "wired", "mobile", "vpn", "virtual"};
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (kind == kOrder[i]) return static_cast<int>(i);
  }
  return static_cast<int>(kOrder.size());
}

// A record that is not an object keeps the defaults (not up, rank 5, empty name), so it sorts
// after every interface that is up.
IfaceSortKey iface_sort_key(const NetInterface& iface) {
  IfaceSortKey key;
  if (!iface.is_object()) return key;
  // Anything but JSON true for "up", a missing member included, counts as not up.
  key.not_up = !json_is_true(member_or_null(iface, "up"));
  auto kind = iface.find("kind");
  key.kind_rank = kind != iface.end() && kind->is_string()
                      ? kind_rank(kind->get_ref<const std::string&>())
                      : kind_rank("");
  auto name = iface.find("name");
  if (name != iface.end() && name->is_string()) key.name = name->get<std::string>();
  return key;
}

std::vector<NetInterface> build_interfaces(const std::vector<json>& elements, std::string_view sys_root) {
  std::vector<std::pair<IfaceSortKey, NetInterface>> keyed;
  for (const json& element : elements) {
    if (!element.is_object()) continue;
    auto ifname = element.find("ifname");
    if (ifname == element.end() || !ifname->is_string()) continue;
    const std::string& name = ifname->get_ref<const std::string&>();
    // "lo" is left out here, so iface_kind's "loopback" never reaches the result.
    if (name == "lo") continue;
    NetInterface iface = json::object();
    iface["name"] = name;
    iface["kind"] = iface_kind(name, sys_root);
    iface["mac"] = member_or_null(element, "address");
    iface["mtu"] = member_or_null(element, "mtu");
    iface["state"] = member_or_null(element, "operstate");
    iface["up"] = has_up_flag(element);
    auto addr_info = element.find("addr_info");
    iface["addrs"] = map_addrs(addr_info != element.end() && addr_info->is_array() ? &*addr_info : nullptr);
    iface["link_type"] = member_or_null(element, "link_type");
    // The key is taken from the finished record, so the sort uses exactly the fields that are
    // reported.
    IfaceSortKey key = iface_sort_key(iface);
    keyed.emplace_back(std::move(key), std::move(iface));
  }
  // not_up is compared first: an up wired {false,1,"eth0"} comes before a down wifi
  // {true,0,"wlan0"}. The stable sort keeps ip's order among equal keys.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetInterface> out;
  out.reserve(keyed.size());
  for (auto& [key, iface] : keyed) out.push_back(std::move(iface));
  return out;
}

std::expected<std::vector<NetInterface>, std::string> list_interfaces(std::string_view sys_root, const IpRunner& run) {
  auto elements = ip_addr_json(run);
  if (!elements) return std::unexpected(std::move(elements.error()));
  return build_interfaces(*elements, sys_root);
}

}  // namespace lorquin
