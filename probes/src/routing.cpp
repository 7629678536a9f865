#include "probes/src/routing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/lanproto.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

namespace {

void append_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

void append_text_member(std::string& record, std::string_view key, std::string_view text) {
  record += ',';
  append_key(record, key);
  append_json_string(record, text);
}

// Starts the next record of a list: a comma after the one before.
void next_record(std::string& records) {
  if (!records.empty()) records += ',';
}

// A peer record while an answer is read: where its texts lie in the reader's
// one text (each as compact JSON; an absent one is written null). A record is
// this small fixed struct and its texts, never a tree.
template <std::size_t N>
struct PeerTexts {
  std::size_t at = 0;  // where the record's texts begin
  std::array<std::uint32_t, N> offset{};
  std::array<std::uint32_t, N> length{};  // 0: absent
};

// The members of an answer's object that give records, by place: each with
// its name as JSON and the records its last value gave.
struct RecordGroup {
  std::size_t name_at = 0;
  std::size_t name_length = 0;
  std::size_t first = 0, last = 0;  // records [first, last)
};

// Texts and records of one answer; every text of a record lies after the
// record's `at`.
template <std::size_t N>
class PeerStore {
 public:
  std::string texts;
  std::vector<RecordGroup> groups;
  std::vector<PeerTexts<N>> records;

  // The group at `place` of its object, made when its name is new; its
  // records start again (a repeated name's last value counts).
  void enter_group(std::string_view name, std::size_t place, bool repeated) {
    if (!repeated) {
      RecordGroup& group = groups.emplace_back();
      group.name_at = texts.size();
      append_json_string(texts, name);
      group.name_length = texts.size() - group.name_at;
    }
    group_ = place;
    restart_group();
  }
  void restart_group() { groups[group_].first = groups[group_].last = records.size(); }
  // A new record of the current group, or the one at `index` made again.
  void begin_record(std::size_t index) {
    if (index == records.size()) records.emplace_back();
    records[index] = {};
    records[index].at = texts.size();
    record_ = index;
    groups[group_].last = records.size();
  }
  // The text from `from` to the end is text `n` of the current record.
  void set_text(std::size_t n, std::size_t from) {
    PeerTexts<N>& record = records[record_];
    record.offset[n] = narrow(from - record.at);
    record.length[n] = narrow(texts.size() - from);
  }
  void forget_text(std::size_t n) { records[record_].length[n] = 0; }

  // The size of the records written with `room` bytes each beside their
  // texts (a text once, the group's name each time): what their list is
  // given at once, so that a list as large as an answer is never held twice.
  std::size_t written_size(std::size_t room) const {
    std::size_t size = 0;
    for (const RecordGroup& group : groups) {
      for (std::size_t i = group.first; i < group.last; ++i) {
        size += room + group.name_length;
        for (const std::uint32_t length : records[i].length) size += length;
      }
    }
    return size;
  }
  std::string_view group_name(const RecordGroup& group) const {
    return std::string_view(texts).substr(group.name_at, group.name_length);
  }
  std::string_view text(const PeerTexts<N>& record, std::size_t n) const {
    return std::string_view(texts).substr(record.at + record.offset[n], record.length[n]);
  }
  // Text `n` of the record, or null.
  void append_text(std::string& out, const PeerTexts<N>& record, std::size_t n) const {
    if (record.length[n] == 0) out += "null";
    else out += text(record, n);
  }

 private:
  static std::uint32_t narrow(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("peer record beyond 4 GiB");
    return static_cast<std::uint32_t>(size);
  }

  std::size_t group_ = 0, record_ = 0;
};

// Each record's keys, its kind, its separator and a null for every absent
// text (an OSPF record may hold its fallbacks' texts instead of nulls).
constexpr std::size_t kBgpRecordRoom = 96;
constexpr std::size_t kOspfRecordRoom = 80;

// vtysh's BGP summary while it is read: families, their peers and the four
// values each record copies; every other value is skipped.
class BgpReader final : public JsonWalker {
 public:
  // Texts of a record: the peer's name, then the copied values.
  static constexpr std::size_t kName = 0;
  static constexpr std::array<std::string_view, 4> kCopied = {"remoteAs", "state", "peerUptime", "pfxRcd"};
  PeerStore<1 + kCopied.size()> store;

 private:
  enum Node : int { kSummary = kRoot,
                    kFamily,
                    kPeers,
                    kPeer,
                    kFirstCopied };

  int member(int object, std::string_view name, std::size_t place, bool repeated) override {
    switch (object) {
      case kSummary:
        store.enter_group(name, place, repeated);
        return kFamily;
      case kFamily:
        if (name != "peers") return kSkip;
        store.restart_group();
        return kPeers;
      case kPeers:
        store.begin_record(peers_from_ + place);
        append_json_string(store.texts, name);
        store.set_text(kName, store.records[peers_from_ + place].at);
        return kPeer;
      case kPeer:
        for (std::size_t i = 0; i < kCopied.size(); ++i) {
          if (name != kCopied[i]) continue;
          store.forget_text(1 + i);
          return kFirstCopied + static_cast<int>(i);
        }
        return kSkip;
      default:
        return kSkip;
    }
  }
  Take take(int node, JsonKind kind) override {
    if (node >= kFirstCopied) return Take::copy;
    if (kind != JsonKind::object) return Take::skip;
    if (node == kPeers) peers_from_ = store.records.size();
    return Take::walk;
  }
  std::string& copy_into(int /*node*/) override { return store.texts; }
  void copied(int node, const JsonLeaf& /*value*/, std::size_t from) override {
    store.set_text(1 + static_cast<std::size_t>(node - kFirstCopied), from);
  }

  std::size_t peers_from_ = 0;  // the record of the first peer of the object being read
};

// vtysh's OSPF neighbours while they are read: each neighbour's entries and
// the five values a record is made from; every other value is skipped.
class OspfReader final : public JsonWalker {
 public:
  static constexpr std::array<std::string_view, 5> kCopied = {"nbrState", "state", "ifaceAddress", "address",
                                                              "ifaceName"};
  PeerStore<kCopied.size()> store;

 private:
  enum Node : int { kAnswer = kRoot,
                    kNeighbors,
                    kNeighbor,
                    kEntry,
                    kFirstCopied };

  int member(int object, std::string_view name, std::size_t place, bool repeated) override {
    switch (object) {
      case kAnswer:
        if (name != "neighbors") return kSkip;
        // Every record comes from the last "neighbors".
        store = {};
        return kNeighbors;
      case kNeighbors:
        store.enter_group(name, place, repeated);
        return kNeighbor;
      case kNeighbor:
      case kEntry:
        for (std::size_t i = 0; i < kCopied.size(); ++i) {
          if (name != kCopied[i]) continue;
          store.forget_text(i);
          return kFirstCopied + static_cast<int>(i);
        }
        return kSkip;
      default:
        return kSkip;
    }
  }
  int element(int array) override { return array == kNeighbor ? kEntry : kSkip; }
  Take take(int node, JsonKind kind) override {
    if (node >= kFirstCopied) return Take::copy;
    const bool object = kind == JsonKind::object;
    switch (node) {
      case kAnswer:
      case kNeighbors:
        return object ? Take::walk : Take::skip;
      case kNeighbor:
        // A neighbour seen on several interfaces is an array of entries.
        if (kind == JsonKind::array) return Take::walk;
        [[fallthrough]];
      default:
        store.begin_record(store.records.size());
        return object ? Take::walk : Take::skip;
    }
  }
  std::string& copy_into(int /*node*/) override { return store.texts; }
  void copied(int node, const JsonLeaf& /*value*/, std::size_t from) override {
    store.set_text(static_cast<std::size_t>(node - kFirstCopied), from);
  }
};

// Text `n` of an OSPF record, or text `fallback` when the first is absent or
// null.
void append_first_present(std::string& out, const PeerStore<OspfReader::kCopied.size()>& store,
                          const PeerTexts<OspfReader::kCopied.size()>& record, std::size_t n, std::size_t fallback) {
  const bool present = record.length[n] != 0 && store.text(record, n) != "null";
  store.append_text(out, record, present ? n : fallback);
}

// Standard output of a routing client; empty when it is missing, cannot be
// started, outlives its limit or is ended by a signal.
std::string client_output(ChildList* children, RunWatch* watch, std::string_view program,
                          const std::vector<std::string>& args) {
  const CommandOutput run =
      run_with_timeout(program, args, kRoutingCommandLimit, {.children = children, .watch = watch});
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
  BgpReader reader;
  if (!read_json_events(text, reader)) return records;
  const auto& store = reader.store;
  records.reserve(store.written_size(kBgpRecordRoom));
  for (const RecordGroup& family : store.groups) {
    for (std::size_t i = family.first; i < family.last; ++i) {
      const auto& peer = store.records[i];
      next_record(records);
      records += R"({"proto":"BGP","peer":)";
      records += store.text(peer, BgpReader::kName);
      records += R"(,"family":)";
      records += store.group_name(family);
      constexpr std::array<std::string_view, 4> kKeys = {"asn", "state", "up", "prefixes"};
      for (std::size_t n = 0; n < kKeys.size(); ++n) {
        records += ',';
        append_key(records, kKeys[n]);
        store.append_text(records, peer, 1 + n);
      }
      records += '}';
    }
  }
  return records;
}

std::string parse_ospf_neighbors(std::string_view text) {
  std::string records;
  OspfReader reader;
  if (!read_json_events(text, reader)) return records;
  const auto& store = reader.store;
  records.reserve(store.written_size(kOspfRecordRoom));
  for (const RecordGroup& neighbor : store.groups) {
    for (std::size_t i = neighbor.first; i < neighbor.last; ++i) {
      const auto& entry = store.records[i];
      next_record(records);
      records += R"({"proto":"OSPF","peer":)";
      records += store.group_name(neighbor);
      records += R"(,"state":)";
      append_first_present(records, store, entry, 0, 1);
      records += R"(,"addr":)";
      append_first_present(records, store, entry, 2, 3);
      records += R"(,"iface":)";
      store.append_text(records, entry, 4);
      records += '}';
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
                                                      ChildList* children, RunWatch* watch) {
  const auto found = find_routing_daemons(proc_root);
  if (!found) return std::unexpected(found.error());
  const std::vector<KnownDaemon>& daemons = *found;
  std::string peers;
  const bool bgp = has(daemons, "bgpd"), ospf = has(daemons, "ospfd");
  if ((bgp || ospf || has(daemons, "zebra")) && find_tool("vtysh")) {
    if (bgp) append_records(peers, parse_bgp_summary(client_output(children, watch, "vtysh", {"-c", "show bgp summary json"})));
    if (ospf)
      append_records(peers,
                     parse_ospf_neighbors(client_output(children, watch, "vtysh", {"-c", "show ip ospf neighbor json"})));
  }
  if ((has(daemons, "bird") || has(daemons, "bird6")) && find_tool("birdc"))
    append_records(peers, parse_bird_protocols(client_output(children, watch, "birdc", {"show", "protocols"})));

  std::string file = R"({"ts":)";
  file += dump_json(finite_or_null(now()));
  file += R"(,"daemons":)";
  file += daemons_json(daemons);
  file += R"(,"peers":[)";
  // Room for all of it at once: the records may be as large as an answer.
  file.reserve(file.size() + peers.size() + 2);
  file += peers;
  file += "]}";
  return file;
}

}  // namespace lorquin
