#pragma once
// What the packet listener has learnt of the local networks: the shared
// LanState, the merge of one decoded frame into it and the content of lan.json.
//
// Senders on the link choose what arrives, so everything here is bounded: at
// most kMaxSenders remembered senders per label and interface, and a table cut
// back by kPruneCount entries whenever it passes kMaxTableEntries.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/src/lanproto.hpp"

namespace lorquin {

inline constexpr size_t kMaxSenders = 2000;
inline constexpr size_t kMaxTableEntries = 1500;
inline constexpr size_t kPruneCount = 300;

// Texts as keys, looked up by std::string_view without a copy.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
// Protocol labels are the decoders' own few texts: a plain hash serves them.
struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// An insertion-ordered table of JSON objects keyed by text. A new key goes at
// the end; storing under an existing key replaces the entry in place; removal
// moves the last entry into the removed one's position.
class LanTable {
 public:
  using Entry = std::pair<std::string, nlohmann::ordered_json>;

  nlohmann::ordered_json* find(std::string_view key);
  void store(std::string_view key, nlohmann::ordered_json value);
  // The entry under key, created from `fresh` at the end when absent.
  nlohmann::ordered_json& find_or_add(std::string_view key, nlohmann::ordered_json fresh);
  bool swap_remove(std::string_view key);
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  nlohmann::ordered_json to_json() const;

 private:
  std::vector<Entry> entries_;
  TextMap<size_t> index_;
};

// The summary of one protocol label on one interface.
struct LanProtocol {
  int64_t count = 0;
  double last = 0;
  int64_t senders = 0;
};

// Everything learnt on one interface.
struct LanIface {
  // Label → summary, in the order the labels were first seen.
  std::vector<std::pair<std::string, LanProtocol>> protocols;
  LanTable lldp, cdp, dhcp, ra, mdns, ssdp, netbios, dhcp_names, arp;
  nlohmann::ordered_json stp;  // null, or the latest spanning-tree fields
  // Label → distinct sender MAC texts (at most kMaxSenders each); not written out.
  std::unordered_map<std::string, TextSet, LabelHash, std::equal_to<>> senders;
};

// Shared by the listener thread and the main thread behind `mutex`.
struct LanState {
  std::mutex mutex;
  std::optional<std::string> error;
  std::map<std::string, LanIface, std::less<>> ifaces;  // byte order of the names
};

// Merges one decoded frame received on `iface`; takes the mutex for its whole
// run. Fields handed over are moved into the tables; borrowed fields (such as
// an event kept by a FrameCache) are copied where a table keeps them.
void merge_lan_event(LanState& state, std::string_view iface, std::string_view label, std::string_view mac,
                     nlohmann::ordered_json&& fields);
void merge_lan_event(LanState& state, std::string_view iface, std::string_view label, std::string_view mac,
                     const nlohmann::ordered_json& fields);
// The same with the time given (the seam the tests use).
void merge_lan_event_at(LanState& state, double now, std::string_view iface, std::string_view label,
                        std::string_view mac, nlohmann::ordered_json&& fields);
void merge_lan_event_at(LanState& state, double now, std::string_view iface, std::string_view label,
                        std::string_view mac, const nlohmann::ordered_json& fields);

// Records why the listener stopped, replacing an earlier reason.
void store_lan_error(LanState& state, std::string error);

// The lan.json object {"ts", "error", "ifaces"}: "ts" is the time given, the
// error is copied under one hold of the mutex and the interfaces under a second.
nlohmann::ordered_json lan_json(LanState& state, double ts);
// The same with "ts" read from the clock as the build begins.
nlohmann::ordered_json lan_json(LanState& state);

}  // namespace lorquin
