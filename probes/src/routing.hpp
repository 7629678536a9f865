#pragma once
// Routing and network-service daemons recognised by their process names, and
// the peers of the routing suites the helper can ask: BGP and OSPF of the
// FRR suite through vtysh, protocol instances of BIRD through birdc. A JSON
// answer is reduced while it is read (no document of it is built): each
// record is a small fixed struct pointing into one text of the values it
// copies, and every value no record takes is skipped. The records are
// written as JSON text, so nothing a daemon answers leaves a tree that
// allocates to be dropped.
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "probes/src/procs.hpp"

namespace lorquin {

class ChildList;   // probes/src/process.hpp
class RunWatch;    // probes/src/util.hpp
class FileBudget;  // probes/src/filebudget.hpp

struct KnownDaemon {
  std::string_view name;  // as /proc/<pid>/comm reads
  std::string_view label;
};

inline constexpr std::array<KnownDaemon, 25> kKnownDaemons = {{
    {"zebra", "FRR"},
    {"bgpd", "BGP"},
    {"ospfd", "OSPF"},
    {"ospf6d", "OSPFv3"},
    {"isisd", "IS-IS"},
    {"ripd", "RIP"},
    {"ripngd", "RIPng"},
    {"bfdd", "BFD"},
    {"pimd", "PIM"},
    {"ldpd", "LDP"},
    {"babeld", "Babel"},
    {"bird", "BIRD"},
    {"bird6", "BIRD"},
    {"keepalived", "VRRP"},
    {"quagga", "Quagga"},
    {"gobgpd", "BGP"},
    {"exabgp", "BGP"},
    {"olsrd", "OLSR"},
    {"batmand", "B.A.T.M.A.N."},
    {"radvd", "IPv6 RA"},
    {"dnsmasq", "DHCP/DNS"},
    {"dhcpd", "DHCP server"},
    {"kea-dhcp4", "DHCP server"},
    {"lldpd", "LLDP"},
    {"snmpd", "SNMP"},
}};

// The second word of a birdc table row that marks it as a protocol instance.
inline constexpr std::array<std::string_view, 11> kBirdProtocolKinds = {
    "Device", "Direct", "Kernel", "Static", "BGP", "OSPF", "RIP", "Babel", "BFD", "RAdv", "Pipe"};

// vtysh and birdc answer from a local socket; one that hangs is not waited for.
inline constexpr std::chrono::seconds kRoutingCommandLimit{5};
// Longest "info" of a BIRD record, in characters.
inline constexpr std::size_t kMaxBirdInfoChars = 80;

// The known daemons that run, each once, in the order their first process
// is listed: rows of kKnownDaemons; why not, when /proc could not be listed
// or a read could not look (ProcDir::looked).
[[nodiscard]] std::expected<std::vector<KnownDaemon>, std::string> find_routing_daemons(
    std::string_view proc_root = kProcRoot);
// {"<comm>": "<label>", ...}
[[nodiscard]] std::string daemons_json(const std::vector<KnownDaemon>& daemons);

// Peer records are written as compact JSON objects joined by commas: the
// members of routing.json's "peers" array, without its brackets. Held as
// text, a list of any length is dropped without allocating.
//
// With a budget, each record is counted as it is kept, with the comma (or
// the bracket) before it, and the answer is read no further once the
// records pass the budget's bound: the list is then empty, and the budget
// has counted what was kept up to there (more than its bound). Otherwise
// the budget counts the list as it is written, with the byte before it.

// vtysh's "show bgp summary json": one record per peer of every address
// family, {"proto": "BGP", "peer", "family", "asn", "state", "up", "prefixes"}.
[[nodiscard]] std::string parse_bgp_summary(std::string_view text, FileBudget* budget = nullptr);

// vtysh's "show ip ospf neighbor json": one record per neighbour entry,
// {"proto": "OSPF", "peer", "state", "addr", "iface"}.
[[nodiscard]] std::string parse_ospf_neighbors(std::string_view text, FileBudget* budget = nullptr);

// One row of birdc's "show protocols":
//   "bgp1 BGP master4 up 2024-01-01 Established" ->
//   {"proto":"BGP","peer":"bgp1","state":"up","info":"Established"}
// None for the greeting, the heading and anything whose second word is not
// one of `kinds`.
[[nodiscard]] std::optional<std::string> parse_bird_line(std::string_view line, std::span<const std::string_view> kinds);
[[nodiscard]] std::string parse_bird_protocols(std::string_view text, FileBudget* budget = nullptr);

// routing.json as compact JSON, {"ts", "daemons", "peers"}: the daemons that
// run and the peers of those whose suite's client is installed; "ts" is
// `now()` once the commands ran. Each client is kept on `children` (when
// given) while it runs, and shown on `watch` (when given). With a budget,
// the file is counted as its records are kept (all but the value of "ts");
// once they pass its bound, no further client is asked, and the text is
// empty: the budget has passed. Why not, when the daemons could not be
// looked for.
[[nodiscard]] std::expected<std::string, std::string> routing_probe(const std::function<double()>& now,
                                                                    std::string_view proc_root = kProcRoot,
                                                                    ChildList* children = nullptr,
                                                                    RunWatch* watch = nullptr,
                                                                    FileBudget* budget = nullptr);

}  // namespace lorquin
