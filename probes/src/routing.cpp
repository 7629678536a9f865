#include "probes/src/routing.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json/value.hpp>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/lanproto.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

namespace bj = boost::json;

namespace {

void append_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

// `,"<key>":<value>` after the members of a record written so far.
void append_member(std::string& record, std::string_view key, const bj::value* value) {
  record += ',';
  append_key(record, key);
  append_json_value(record, value);
}

void append_text_member(std::string& record, std::string_view key, std::string_view text) {
  record += ',';
  append_key(record, key);
  append_json_string(record, text);
}

// The member `key` copied, or the member `fallback` when the first is absent
// or null.
const bj::value* first_present(const bj::value& object, std::string_view key, std::string_view fallback) {
  const bj::value* value = doc_member(object, key);
  return value == nullptr || value->is_null() ? doc_member(object, fallback) : value;
}

// Starts the next record of a list: a comma after the one before.
void next_record(std::string& records) {
  if (!records.empty()) records += ',';
}

void append_ospf_record(std::string& records, std::string_view peer, const bj::value& entry) {
  next_record(records);
  records += R"({"proto":"OSPF","peer":)";
  append_json_string(records, peer);
  append_member(records, "state", first_present(entry, "nbrState", "state"));
  append_member(records, "addr", first_present(entry, "ifaceAddress", "address"));
  append_member(records, "iface", doc_member(entry, "ifaceName"));
  records += '}';
}

// Standard output of a routing client; empty when it is missing, cannot be
// started, outlives its limit or is ended by a signal.
std::string client_output(ChildList* children, std::string_view program, const std::vector<std::string>& args) {
  const CommandOutput run = run_with_timeout(program, args, kRoutingCommandLimit, {.children = children});
  return run_answered(program, run, Statuses::any) ? std::string(run.stdout_text()) : std::string();
}

void append_records(std::string& peers, std::string records) {
  if (peers.empty()) {
    peers = std::move(records);
  } else if (!records.empty()) {
    peers += ',';
    peers += records;
  }
}

bool has(const std::vector<KnownDaemon>& daemons, std::string_view name) {
  return std::ranges::find(daemons, name, &KnownDaemon::name) != daemons.end();
}

std::string_view key_of(const bj::key_value_pair& member) { return {member.key().data(), member.key().size()}; }

}  // namespace

std::expected<std::vector<KnownDaemon>, std::string> find_routing_daemons(std::string_view proc_root) {
  std::vector<KnownDaemon> daemons;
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
    if (known == kKnownDaemons.end() || has(daemons, known->name)) continue;
    daemons.push_back(*known);
  }
  if (auto looked = proc.looked(); !looked) return std::unexpected(std::move(looked.error()));
  return daemons;
}

std::string daemons_json(const std::vector<KnownDaemon>& daemons) {
  std::string out = "{";
  for (const KnownDaemon& daemon : daemons) {
    if (out.size() > 1) out += ',';
    append_key(out, daemon.name);
    append_json_string(out, daemon.label);
  }
  out += '}';
  return out;
}

std::string parse_bgp_summary(std::string_view text) {
  std::string records;
  const auto parsed = parse_json_doc(text);
  if (!parsed || !(*parsed)->is_object()) return records;
  for (const bj::key_value_pair& family : (*parsed)->get_object()) {
    const bj::value* peers = doc_member(family.value(), "peers");
    if (peers == nullptr || !peers->is_object()) continue;
    for (const bj::key_value_pair& peer : peers->get_object()) {
      const bj::value& fields = peer.value();
      next_record(records);
      records += R"({"proto":"BGP","peer":)";
      append_json_string(records, key_of(peer));
      append_text_member(records, "family", key_of(family));
      append_member(records, "asn", doc_member(fields, "remoteAs"));
      append_member(records, "state", doc_member(fields, "state"));
      append_member(records, "up", doc_member(fields, "peerUptime"));
      append_member(records, "prefixes", doc_member(fields, "pfxRcd"));
      records += '}';
    }
  }
  return records;
}

std::string parse_ospf_neighbors(std::string_view text) {
  std::string records;
  const auto parsed = parse_json_doc(text);
  if (!parsed) return records;
  const bj::value* neighbors = doc_member(**parsed, "neighbors");
  if (neighbors == nullptr || !neighbors->is_object()) return records;
  for (const bj::key_value_pair& neighbor : neighbors->get_object()) {
    // A neighbour seen on several interfaces is an array of entries.
    if (const bj::array* entries = neighbor.value().if_array()) {
      for (const bj::value& entry : *entries) append_ospf_record(records, key_of(neighbor), entry);
    } else {
      append_ospf_record(records, key_of(neighbor), neighbor.value());
    }
  }
  return records;
}

std::optional<std::string> parse_bird_line(std::string_view line, std::span<const std::string_view> kinds) {
  const std::vector<std::string> words = split_words(line);
  if (words.size() < 4 || std::ranges::find(kinds, words[1]) == kinds.end()) return std::nullopt;
  std::string info;
  for (std::size_t i = 5; i < words.size(); ++i) {
    if (!info.empty()) info += ' ';
    info += words[i];
  }
  std::string record = R"({"proto":)";
  append_json_string(record, words[1]);
  append_text_member(record, "peer", words[0]);
  append_text_member(record, "state", words[3]);
  append_text_member(record, "info", first_chars(std::move(info), kMaxBirdInfoChars));
  record += '}';
  return record;
}

std::string parse_bird_protocols(std::string_view text) {
  std::string records;
  for_each_line(text, [&](std::string_view line) {
    if (auto record = parse_bird_line(line, kBirdProtocolKinds)) {
      next_record(records);
      records += *record;
    }
  });
  return records;
}

std::expected<std::string, std::string> routing_probe(const std::function<double()>& now, std::string_view proc_root,
                                                      ChildList* children) {
  const auto found = find_routing_daemons(proc_root);
  if (!found) return std::unexpected(found.error());
  const std::vector<KnownDaemon>& daemons = *found;
  std::string peers;
  const bool bgp = has(daemons, "bgpd"), ospf = has(daemons, "ospfd");
  if ((bgp || ospf || has(daemons, "zebra")) && find_tool("vtysh")) {
    if (bgp) append_records(peers, parse_bgp_summary(client_output(children, "vtysh", {"-c", "show bgp summary json"})));
    if (ospf)
      append_records(peers,
                     parse_ospf_neighbors(client_output(children, "vtysh", {"-c", "show ip ospf neighbor json"})));
  }
  if ((has(daemons, "bird") || has(daemons, "bird6")) && find_tool("birdc"))
    append_records(peers, parse_bird_protocols(client_output(children, "birdc", {"show", "protocols"})));

  std::string file = R"({"ts":)";
  file += dump_json(finite_or_null(now()));
  file += R"(,"daemons":)";
  file += daemons_json(daemons);
  file += R"(,"peers":[)";
  file += peers;
  file += "]}";
  return file;
}

}  // namespace lorquin
