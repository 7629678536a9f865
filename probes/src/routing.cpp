#include "probes/src/routing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "probes/src/filebudget.hpp"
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

// What a record writes for a value its answer lacks.
constexpr std::string_view kNull = "null";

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
// record's `at`. With a budget, the records are counted as the file will
// hold them while they are kept, and keeping stops once they pass it.
template <std::size_t N>
class PeerStore {
 public:
  // The bytes a record takes in the file, written in its group.
  using RecordSize = std::size_t (*)(const PeerStore&, const RecordGroup&, const PeerTexts<N>&);
  PeerStore(RecordSize size_of, const FileBudget* budget) : size_of_(size_of), budget_(budget) {}

  std::string texts;
  std::vector<RecordGroup> groups;
  std::vector<PeerTexts<N>> records;

  // Empty again, as before the first record; the budget stays.
  void clear() {
    texts = std::string();
    groups = std::vector<RecordGroup>();
    records = std::vector<PeerTexts<N>>();
    written_ = 0;
    open_ = stopped_ = false;
    group_ = record_ = 0;
  }
  // The group at `place` of its object, made when its name is new; its
  // records start again (a repeated name's last value counts).
  void enter_group(std::string_view name, std::size_t place, bool repeated) {
    count_open();
    if (!repeated) {
      RecordGroup& group = groups.emplace_back();
      group.name_at = texts.size();
      append_json_string(texts, name);
      group.name_length = texts.size() - group.name_at;
    }
    group_ = place;
    restart_group();
  }
  void restart_group() {
    count_open();
    groups[group_].first = groups[group_].last = records.size();
  }
  // A new record of the current group, or the one at `index` made again:
  // what it counted is taken back, and it counts again once it is whole.
  void begin_record(std::size_t index) {
    if (open_ && index == record_) open_ = false;  // made again before it was whole
    else if (index < records.size()) written_ -= size_of_(*this, groups[group_], records[index]) + 1;
    count_open();
    if (index == records.size()) records.emplace_back();
    records[index] = {};
    records[index].at = texts.size();
    record_ = index;
    groups[group_].last = records.size();
    open_ = true;
  }
  // The text from `from` to the end is text `n` of the current record.
  void set_text(std::size_t n, std::size_t from) {
    PeerTexts<N>& record = records[record_];
    record.offset[n] = narrow(from - record.at);
    record.length[n] = narrow(texts.size() - from);
  }
  void forget_text(std::size_t n) { records[record_].length[n] = 0; }
  // The answer is read: its last record is whole. (After a stop, the
  // record begun last is none the file would hold.)
  void finish() {
    if (!stopped_) count_open();
  }

  // The bytes of the records kept, as the file will hold them, each with the
  // comma (or the bracket) before it. A record is counted once it is whole:
  // when the next one begins, or at the end. Records of a group whose name
  // came again stay counted, as they stay held.
  [[nodiscard]] std::size_t written() const { return written_; }
  // Whether keeping stopped because the records passed the budget.
  [[nodiscard]] bool stopped() const { return stopped_; }

  std::string_view group_name(const RecordGroup& group) const {
    return std::string_view(texts).substr(group.name_at, group.name_length);
  }
  std::string_view text(const PeerTexts<N>& record, std::size_t n) const {
    return std::string_view(texts).substr(record.at + record.offset[n], record.length[n]);
  }
  // Text `n` of the record, or null.
  void append_text(std::string& out, const PeerTexts<N>& record, std::size_t n) const {
    if (record.length[n] == 0) out += kNull;
    else out += text(record, n);
  }
  // The bytes append_text writes.
  static std::size_t text_size(const PeerTexts<N>& record, std::size_t n) {
    return record.length[n] == 0 ? kNull.size() : record.length[n];
  }

 private:
  static std::uint32_t narrow(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("peer record beyond 4 GiB");
    return static_cast<std::uint32_t>(size);
  }
  void count_open() {
    if (!open_) return;
    open_ = false;
    written_ += size_of_(*this, groups[group_], records[record_]) + 1;
    if (budget_ != nullptr && budget_->passes(written_)) stopped_ = true;
  }

  RecordSize size_of_;
  const FileBudget* budget_;
  std::size_t group_ = 0, record_ = 0;
  std::size_t written_ = 0;
  bool open_ = false;  // the current record is not yet counted
  bool stopped_ = false;
};

// The parts of the records as they are written: what a record will take is
// counted from the very texts that write it.
constexpr std::string_view kBgpOpen = R"({"proto":"BGP","peer":)";
constexpr std::string_view kBgpFamily = R"(,"family":)";
constexpr std::array<std::string_view, 4> kBgpKeys = {R"(,"asn":)", R"(,"state":)", R"(,"up":)", R"(,"prefixes":)"};
constexpr std::string_view kOspfOpen = R"({"proto":"OSPF","peer":)";
constexpr std::string_view kOspfState = R"(,"state":)";
constexpr std::string_view kOspfAddr = R"(,"addr":)";
constexpr std::string_view kOspfIface = R"(,"iface":)";

// vtysh's BGP summary while it is read: families, their peers and the four
// values each record copies; every other value is skipped.
class BgpReader final : public JsonWalker {
 public:
  // Texts of a record: the peer's name, then the copied values.
  static constexpr std::size_t kName = 0;
  static constexpr std::array<std::string_view, 4> kCopied = {"remoteAs", "state", "peerUptime", "pfxRcd"};
  using Store = PeerStore<1 + kCopied.size()>;
  explicit BgpReader(const FileBudget* budget) : store(record_size, budget) {}
  Store store;

  // {"proto":"BGP","peer":P,"family":F,"asn":A,"state":S,"up":U,"prefixes":X}
  static void append_record(std::string& out, const Store& store, const RecordGroup& family,
                            const PeerTexts<1 + kCopied.size()>& peer) {
    out += kBgpOpen;
    out += store.text(peer, kName);
    out += kBgpFamily;
    out += store.group_name(family);
    for (std::size_t n = 0; n < kBgpKeys.size(); ++n) {
      out += kBgpKeys[n];
      store.append_text(out, peer, 1 + n);
    }
    out += '}';
  }
  // The bytes append_record writes.
  static std::size_t record_size(const Store& store, const RecordGroup& family,
                                 const PeerTexts<1 + kCopied.size()>& peer) {
    std::size_t size = kBgpOpen.size() + store.text(peer, kName).size() + kBgpFamily.size() + family.name_length + 1;
    for (std::size_t n = 0; n < kBgpKeys.size(); ++n) size += kBgpKeys[n].size() + Store::text_size(peer, 1 + n);
    return size;
  }

  [[nodiscard]] bool stopped() const override { return store.stopped(); }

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
  using Store = PeerStore<kCopied.size()>;
  using Texts = PeerTexts<kCopied.size()>;
  explicit OspfReader(const FileBudget* budget) : store(record_size, budget) {}
  Store store;

  // {"proto":"OSPF","peer":P,"state":S,"addr":A,"iface":I}, each of state
  // and addr from its fallback when the first is absent or null.
  static void append_record(std::string& out, const Store& store, const RecordGroup& neighbor, const Texts& entry) {
    out += kOspfOpen;
    out += store.group_name(neighbor);
    out += kOspfState;
    store.append_text(out, entry, first_present(store, entry, 0, 1));
    out += kOspfAddr;
    store.append_text(out, entry, first_present(store, entry, 2, 3));
    out += kOspfIface;
    store.append_text(out, entry, 4);
    out += '}';
  }
  // The bytes append_record writes.
  static std::size_t record_size(const Store& store, const RecordGroup& neighbor, const Texts& entry) {
    return kOspfOpen.size() + neighbor.name_length + kOspfState.size() +
           Store::text_size(entry, first_present(store, entry, 0, 1)) + kOspfAddr.size() +
           Store::text_size(entry, first_present(store, entry, 2, 3)) + kOspfIface.size() +
           Store::text_size(entry, 4) + 1;
  }

  [[nodiscard]] bool stopped() const override { return store.stopped(); }

 private:
  // Text `n`, or text `fallback` when the first is absent or null.
  static std::size_t first_present(const Store& store, const Texts& entry, std::size_t n, std::size_t fallback) {
    return entry.length[n] != 0 && store.text(entry, n) != kNull ? n : fallback;
  }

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
        store.clear();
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

// The records of an answer read by `Reader` (BgpReader, OspfReader) as a
// list; with a budget, none once they pass it, which then counts what they
// took up to there.
template <typename Reader>
std::string read_records(std::string_view text, FileBudget* budget) {
  std::string records;
  Reader reader(budget);
  auto& store = reader.store;
  const auto read = read_json_events(text, reader);
  if (!read && !store.stopped()) return records;
  store.finish();
  if (store.stopped()) {
    budget->take(store.written());
    return records;
  }
  // Room for all of it at once, counted as it will be written: a list as
  // large as an answer is never held twice.
  records.reserve(store.written());
  for (const RecordGroup& group : store.groups) {
    for (std::size_t i = group.first; i < group.last; ++i) {
      next_record(records);
      Reader::append_record(records, store, group, store.records[i]);
    }
  }
  if (budget != nullptr && !records.empty()) budget->take(records.size() + 1);
  return records;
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

std::string parse_bgp_summary(std::string_view text, FileBudget* budget) {
  return read_records<BgpReader>(text, budget);
}

std::string parse_ospf_neighbors(std::string_view text, FileBudget* budget) {
  return read_records<OspfReader>(text, budget);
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

std::string parse_bird_protocols(std::string_view text, FileBudget* budget) {
  std::string records;
  // Each record with the comma (or the bracket) before it.
  std::size_t written = 0;
  bool stopped = false;
  for_each_line(text, [&](std::string_view line) {
    auto record = parse_bird_line(line, kBirdProtocolKinds);
    if (!record) return false;
    written += record->size() + 1;
    if (budget != nullptr && budget->passes(written)) return stopped = true;
    next_record(records);
    records += *record;
    return false;
  });
  if (stopped) {
    budget->take(written);
    return std::string();
  }
  if (budget != nullptr && !records.empty()) budget->take(written);
  return records;
}

std::expected<std::string, std::string> routing_probe(const std::function<double()>& now, std::string_view proc_root,
                                                      ChildList* children, RunWatch* watch, FileBudget* budget) {
  const auto found = find_routing_daemons(proc_root);
  if (!found) return std::unexpected(found.error());
  const std::vector<KnownDaemon>& daemons = *found;
  const std::string daemons_text = daemons_json(daemons);
  constexpr std::string_view kOpen = R"({"ts":)", kDaemons = R"(,"daemons":)", kPeers = R"(,"peers":[)",
                             kClose = "]}";
  // All of the file but the value of "ts", known only at the end, and the
  // bracket that opens the peers, counted with the first list of them.
  if (budget != nullptr)
    budget->take(kOpen.size() + kDaemons.size() + daemons_text.size() + kPeers.size() - 1 + kClose.size());
  const auto beyond = [&] { return budget != nullptr && budget->passed(); };
  std::string peers;
  const bool bgp = has(daemons, "bgpd"), ospf = has(daemons, "ospfd");
  if ((bgp || ospf || has(daemons, "zebra")) && find_tool("vtysh")) {
    if (bgp && !beyond())
      append_records(
          peers, parse_bgp_summary(client_output(children, watch, "vtysh", {"-c", "show bgp summary json"}), budget));
    if (ospf && !beyond())
      append_records(peers, parse_ospf_neighbors(
                                client_output(children, watch, "vtysh", {"-c", "show ip ospf neighbor json"}), budget));
  }
  if ((has(daemons, "bird") || has(daemons, "bird6")) && find_tool("birdc") && !beyond())
    append_records(peers, parse_bird_protocols(client_output(children, watch, "birdc", {"show", "protocols"}), budget));
  // Past the bound, nothing more is kept or asked: the budget tells how far
  // the answers went.
  if (beyond()) return std::string();

  std::string file(kOpen);
  file += dump_json(finite_or_null(now()));
  file += kDaemons;
  file += daemons_text;
  file += kPeers;
  // Room for all of it at once: the records may be as large as an answer.
  file.reserve(file.size() + peers.size() + kClose.size());
  file += peers;
  file += kClose;
  return file;
}

}  // namespace lorquin
