#include "probes/src/routing.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/lanproto.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// The first of the keys whose value is present and not null.
ordered_json first_present(const ordered_json& object, std::string_view key, std::string_view fallback) {
  ordered_json value = member_or_null(object, key);
  return value.is_null() ? member_or_null(object, fallback) : value;
}

ordered_json ospf_record(const std::string& peer, const ordered_json& entry) {
  ordered_json record = ordered_json::object();
  record["proto"] = "OSPF";
  record["peer"] = peer;
  record["state"] = first_present(entry, "nbrState", "state");
  record["addr"] = first_present(entry, "ifaceAddress", "address");
  record["iface"] = member_or_null(entry, "ifaceName");
  return record;
}

// Standard output of a routing client; empty when it is missing, cannot be
// started or outlives its limit.
std::string client_output(ChildList* children, std::string_view program, const std::vector<std::string>& args) {
  const CommandOutput run = run_with_timeout(program, args, kRoutingCommandLimit, {.children = children});
  return run.ended() ? std::string(run.stdout_text()) : std::string();
}

void append_all(ordered_json& peers, ordered_json records) {
  for (auto& record : records) peers.push_back(std::move(record));
}

}  // namespace

std::expected<ordered_json, std::string> find_routing_daemons(std::string_view proc_root) {
  ordered_json daemons = ordered_json::object();
  const auto pids = list_pids(proc_root);
  if (!pids) return std::unexpected(pids.error());
  // Every comm file of the machine twice a minute: read relative to one open
  // /proc, in one read each, as the cycle reads its per-process files.
  ProcDir proc{std::string(proc_root)};
  for (const std::int32_t pid : *pids) {
    const auto text = proc.read_record(pid, "comm");
    if (!text) continue;
    const std::string_view comm = trim_unicode_space(*text);
    const auto known = std::ranges::find(kKnownDaemons, comm, &KnownDaemon::name);
    if (known == kKnownDaemons.end() || daemons.contains(known->name)) continue;
    daemons[std::string(known->name)] = known->label;
  }
  if (auto looked = proc.looked(); !looked) return std::unexpected(std::move(looked.error()));
  return daemons;
}

ordered_json parse_bgp_summary(std::string_view text) {
  ordered_json records = ordered_json::array();
  const auto parsed = parse_json_doc(text);
  if (!parsed || !(*parsed)->is_object()) return records;
  for (const auto& [family, body] : (*parsed)->items()) {
    if (!body.is_object()) continue;
    const auto peers = body.find("peers");
    if (peers == body.end() || !peers->is_object()) continue;
    for (const auto& [peer, fields] : peers->items()) {
      ordered_json record = ordered_json::object();
      record["proto"] = "BGP";
      record["peer"] = peer;
      record["family"] = family;
      record["asn"] = member_or_null(fields, "remoteAs");
      record["state"] = member_or_null(fields, "state");
      record["up"] = member_or_null(fields, "peerUptime");
      record["prefixes"] = member_or_null(fields, "pfxRcd");
      records.push_back(std::move(record));
    }
  }
  return records;
}

ordered_json parse_ospf_neighbors(std::string_view text) {
  ordered_json records = ordered_json::array();
  const auto parsed = parse_json_doc(text);
  if (!parsed) return records;
  const ordered_json& doc = **parsed;
  if (!doc.is_object()) return records;
  const auto neighbors = doc.find("neighbors");
  if (neighbors == doc.end() || !neighbors->is_object()) return records;
  for (const auto& [peer, value] : neighbors->items()) {
    // A neighbour seen on several interfaces is an array of entries.
    if (value.is_array()) {
      for (const auto& entry : value) records.push_back(ospf_record(peer, entry));
    } else {
      records.push_back(ospf_record(peer, value));
    }
  }
  return records;
}

std::optional<ordered_json> parse_bird_line(std::string_view line, std::span<const std::string_view> kinds) {
  const std::vector<std::string> words = split_words(line);
  if (words.size() < 4 || std::ranges::find(kinds, words[1]) == kinds.end()) return std::nullopt;
  std::string info;
  for (std::size_t i = 5; i < words.size(); ++i) {
    if (!info.empty()) info += ' ';
    info += words[i];
  }
  ordered_json record = ordered_json::object();
  record["proto"] = words[1];
  record["peer"] = words[0];
  record["state"] = words[3];
  record["info"] = first_chars(std::move(info), kMaxBirdInfoChars);
  return record;
}

ordered_json parse_bird_protocols(std::string_view text) {
  ordered_json records = ordered_json::array();
  for_each_line(text, [&](std::string_view line) {
    if (auto record = parse_bird_line(line, kBirdProtocolKinds)) records.push_back(std::move(*record));
  });
  return records;
}

std::expected<ordered_json, std::string> routing_probe(const std::function<double()>& now,
                                                       std::string_view proc_root, ChildList* children) {
  auto found = find_routing_daemons(proc_root);
  if (!found) return std::unexpected(std::move(found.error()));
  ordered_json daemons = std::move(*found);
  ordered_json peers = ordered_json::array();
  const bool bgp = daemons.contains("bgpd"), ospf = daemons.contains("ospfd");
  if ((bgp || ospf || daemons.contains("zebra")) && find_tool("vtysh")) {
    if (bgp) append_all(peers, parse_bgp_summary(client_output(children, "vtysh", {"-c", "show bgp summary json"})));
    if (ospf) append_all(peers, parse_ospf_neighbors(client_output(children, "vtysh", {"-c", "show ip ospf neighbor json"})));
  }
  if ((daemons.contains("bird") || daemons.contains("bird6")) && find_tool("birdc"))
    append_all(peers, parse_bird_protocols(client_output(children, "birdc", {"show", "protocols"})));

  const double ts = now();
  ordered_json file = ordered_json::object();
  file["ts"] = std::isfinite(ts) ? ordered_json(ts) : ordered_json(nullptr);
  file["daemons"] = std::move(daemons);
  file["peers"] = std::move(peers);
  return file;
}

}  // namespace lorquin
