// Fuzzes the reading and replay of relay 2.0 membership logs: entry_from_json,
// the list readers, canonical_json and verify_membership_log over arbitrary
// JSON. The first byte picks the mode: "s" re-chains and re-signs each entry
// with the fixed key its "key" field names (and a ticket proof with "tkey"),
// so that the rules behind the signature checks are reached; any other byte
// takes the rest as a relay page as it stands. Seeds: fuzz/v2log_seeds.py.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/src/json.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/v2.hpp"

namespace {

using lorquin::LogEntry;
using Json = nlohmann::ordered_json;

constexpr int kKeys = 5;

const std::vector<lorquin::SigningKey>& keys() {
  static const std::vector<lorquin::SigningKey> all = [] {
    std::vector<lorquin::SigningKey> out;
    for (int i = 0; i < kKeys; ++i) {
      const std::vector<std::uint8_t> seed(32, static_cast<std::uint8_t>(i + 1));
      out.push_back(*lorquin::device_signing_key(seed));
    }
    return out;
  }();
  return all;
}

const lorquin::SigningKey* key_named(const Json& value, const char* field) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(field);
  if (it == value.end() || !it->is_number_unsigned()) return nullptr;
  const auto i = it->get<std::uint64_t>();
  return i < kKeys ? &keys()[i] : nullptr;
}

// Writing an entry and reading it back keeps every signed byte, and the
// canonical form is a fixed point of parsing.
void check_round_trip(const LogEntry& e) {
  auto back = lorquin::entry_from_json(lorquin::entry_to_json(e));
  if (!back) __builtin_trap();
  if (lorquin::entry_signing_text(*back, "t") != lorquin::entry_signing_text(e, "t")) __builtin_trap();
  if (back->tsig != e.tsig || back->sig != e.sig || back->signer != e.signer) __builtin_trap();
  const std::string canonical = lorquin::canonical_json(e.body);
  const Json reparsed = Json::parse(canonical, nullptr, false);
  if (reparsed.is_discarded() || lorquin::canonical_json(reparsed) != canonical) __builtin_trap();
}

void resign(std::vector<LogEntry>& entries, const std::vector<const Json*>& sources) {
  const std::string tenant =
      entries.empty() ? "" : lorquin::json_get_str(entries[0].body, "tenant").value_or("");
  std::string head;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    LogEntry& e = entries[i];
    e.seq = i;
    e.prev = head;
    const std::string text = lorquin::entry_signing_text(e, tenant);
    if (const auto* k = key_named(*sources[i], "key")) {
      e.signer = lorquin::short_id(k->public_key());
      e.sig = lorquin::sign_bytes(*k, lorquin::bytes_of(text));
    }
    if (const auto* k = key_named(*sources[i], "tkey")) e.tsig = lorquin::sign_bytes(*k, lorquin::bytes_of(text));
    head = lorquin::entry_hash(e, tenant);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool resigned = data[0] == 's';
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto values = lorquin::parse_json_array(text);
  if (!values) {
    const Json one = Json::parse(text, nullptr, false);
    if (!one.is_discarded()) {
      if (auto e = lorquin::entry_from_json(one)) check_round_trip(*e);
    }
    return 0;
  }

  std::vector<LogEntry> entries;
  // Pointers, not copies: a copy of a deep value recurses.
  std::vector<const Json*> sources;
  for (const auto& v : *values) {
    if (auto e = lorquin::entry_from_json(v)) {
      check_round_trip(*e);
      entries.push_back(std::move(*e));
      sources.push_back(&v);
    }
  }
  if (lorquin::entries_from_json_list(*values).size() != entries.size()) __builtin_trap();
  auto strict = lorquin::entries_from_json_strict(*values);
  if (strict.has_value() != (entries.size() == values->size())) __builtin_trap();
  if (resigned) resign(entries, sources);

  auto log = lorquin::verify_membership_log(entries);
  if (!log) {
    if (log.error().empty()) __builtin_trap();
    return 0;
  }
  if (log->count != entries.size()) __builtin_trap();
  if (!entries.empty() && log->head != lorquin::entry_hash(entries.back(), log->tenant)) __builtin_trap();
  // The kept owner-device count agrees with a count of the members.
  std::uint64_t owners = 0;
  for (const auto& [id, m] : log->members) owners += m.role == lorquin::Role::owner && !m.recovery;
  if (lorquin::owner_device_count(*log) != owners) __builtin_trap();
  const Json members = lorquin::members_json(*log);
  if (members.size() != log->members.size()) __builtin_trap();
  return 0;
}
