#include "probes/src/lanstate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>
#include <utility>

#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "probes/src/lanproto.hpp"

namespace lorquin {

using nlohmann::ordered_json;

// ---- table ----------------------------------------------------------------

namespace {

// nlohmann's destructor first moves the members of every non-empty container
// onto a heap-allocated stack (so that deep documents cannot overflow the call
// stack). The entries here are two or three levels deep: emptying their
// containers from the leaves up lets each be destroyed without that stack.
void drop_json(ordered_json& j, int depth = 0) {
  constexpr int kMaxDepth = 4;  // deeper documents are left to the library
  if (depth > kMaxDepth) return;
  if (j.is_object()) {
    auto& members = j.get_ref<ordered_json::object_t&>();
    for (auto& m : members) drop_json(m.second, depth + 1);
    members.clear();
  } else if (j.is_array()) {
    auto& elements = j.get_ref<ordered_json::array_t&>();
    for (auto& e : elements) drop_json(e, depth + 1);
    elements.clear();
  }
}

// Drops the held document when the scope ends.
struct DropAtExit {
  ordered_json& j;
  ~DropAtExit() { drop_json(j); }
};

}  // namespace

ordered_json* LanTable::find(std::string_view key) {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void LanTable::store(std::string_view key, ordered_json value) {
  ordered_json& slot = find_or_add(key, nullptr);
  drop_json(slot);
  slot = std::move(value);
}

ordered_json& LanTable::find_or_add(std::string_view key, ordered_json fresh) {
  if (ordered_json* slot = find(key)) return *slot;
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(fresh));
  return entries_.back().second;
}

bool LanTable::swap_remove(std::string_view key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  const size_t pos = it->second;
  index_.erase(it);
  drop_json(entries_[pos].second);
  if (pos + 1 != entries_.size()) {
    entries_[pos] = std::move(entries_.back());
    index_.find(entries_[pos].first)->second = pos;
  }
  entries_.pop_back();
  return true;
}

ordered_json LanTable::to_json() const {
  ordered_json out = ordered_json::object();
  // The keys are unique already, so the entries go straight to the end
  // instead of through a lookup each.
  auto& members = out.get_ref<ordered_json::object_t&>();
  members.reserve(entries_.size());
  for (const auto& [key, value] : entries_) members.emplace_back(key, value);
  return out;
}

// ---- merge ----------------------------------------------------------------

namespace {

// The member under key, or nothing (also when the value is no object).
const ordered_json* member(const ordered_json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  for (const auto& m : fields.get_ref<const ordered_json::object_t&>())
    if (m.first == key) return &m.second;
  return nullptr;
}
ordered_json* member(ordered_json& fields, std::string_view key) {
  return const_cast<ordered_json*>(member(std::as_const(fields), key));
}

// The key's value, or null when the key is missing: moved out of fields the
// merge owns (it drops them afterwards), copied out of fields it borrows.
template <class Fields>
ordered_json take(Fields& fields, std::string_view key) {
  if constexpr (std::is_const_v<Fields>) {
    const ordered_json* v = member(fields, key);
    return v ? *v : ordered_json(nullptr);
  } else {
    ordered_json* v = member(fields, key);
    return v ? std::move(*v) : ordered_json(nullptr);
  }
}

// The whole fields: moved when owned, copied when borrowed.
template <class Fields>
ordered_json whole(Fields& fields) {
  if constexpr (std::is_const_v<Fields>) {
    return fields;
  } else {
    return std::move(fields);
  }
}

const std::string* nonempty_text_of(const ordered_json& fields, std::string_view key) {
  const std::string* s = json_member_string(fields, key);
  return s && !s->empty() ? s : nullptr;
}

// A list of texts that lives on the stack while it is short (a host's lists
// hold at most 12), spilling to the heap past that.
class TextList {
 public:
  void push_back(std::string_view t) {
    if (n_ < inline_.size()) {
      inline_[n_++] = t;
    } else {
      if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
      spill_.push_back(t);
      ++n_;
    }
  }
  std::string_view* begin() { return spill_.empty() ? inline_.data() : spill_.data(); }
  std::string_view* end() { return begin() + n_; }
  size_t size() const { return n_; }
  void resize_down(size_t n) { n_ = std::min(n_, n); }

 private:
  std::array<std::string_view, 32> inline_;
  std::vector<std::string_view> spill_;
  size_t n_ = 0;
};

// The texts among an array's elements (other elements ignored).
void collect_texts(const ordered_json* value, TextList& into) {
  if (!value || !value->is_array()) return;
  for (const auto& e : *value)
    if (e.is_string()) into.push_back(*e.get_ptr<const std::string*>());
}

// The union of the host's list under `key` and the new texts, sorted by byte
// order and cut to `limit`, replacing the list in place. A host that repeats
// itself keeps its list untouched.
void merge_list(ordered_json& host, std::string_view key, const ordered_json* fresh, size_t limit) {
  TextList all;
  ordered_json* old = member(host, key);
  collect_texts(fresh, all);
  collect_texts(old, all);
  std::sort(all.begin(), all.end());
  all.resize_down(static_cast<size_t>(std::unique(all.begin(), all.end()) - all.begin()));
  all.resize_down(limit);
  if (old && old->is_array() && old->size() == all.size() &&
      std::equal(all.begin(), all.end(), old->begin(),
                 [](std::string_view a, const ordered_json& b) { return b.is_string() && *b.get_ptr<const std::string*>() == a; }))
    return;
  ordered_json merged = ordered_json::array();  // built before the old list goes
  merged.get_ref<ordered_json::array_t&>().reserve(all.size());
  for (std::string_view t : all) merged.push_back(std::string(t));
  put(host, key, std::move(merged));
}

bool has_text(const ordered_json* value) {
  if (!value || !value->is_array()) return false;
  return std::any_of(value->begin(), value->end(), [](const ordered_json& e) { return e.is_string(); });
}

// False when the event names neither a host nor a service: it only counts.
bool merge_mdns(LanIface& li, double now, std::string_view mac, const ordered_json& fields) {
  constexpr size_t kHostNames = 5, kHostServices = 12;
  const ordered_json* names = member(fields, "names");
  const ordered_json* services = member(fields, "services");
  if (!has_text(names) && !has_text(services)) return false;
  const std::string* ip = json_member_string(fields, "ip");
  const std::string_view key = ip ? std::string_view(*ip) : std::string_view();
  ordered_json* host = li.mdns.find(key);
  if (!host) {
    ordered_json fresh = new_object(5);
    put_new(fresh, "names", ordered_json::array());
    put_new(fresh, "services", ordered_json::array());
    put_new(fresh, "mac", mac);
    host = &li.mdns.find_or_add(key, std::move(fresh));
  }
  merge_list(*host, "names", names, kHostNames);
  merge_list(*host, "services", services, kHostServices);
  if (const std::string* model = nonempty_text_of(fields, "model")) {
    const std::string* had = json_member_string(*host, "model");
    if (!had || *had != *model) put(*host, "model", *model);
  }
  put(*host, "last", finite_or_null(now));
  return true;
}

// Cuts a table that has passed the limit by its oldest entries; among equal
// times the table order decides (a stable sort by "last").
void prune(LanTable& table) {
  struct Aged {
    double last;
    size_t pos;
  };
  std::vector<Aged> order;
  order.reserve(table.size());
  for (const auto& [key, entry] : table.entries()) {
    double last = 0;
    if (entry.is_object())
      if (const auto it = entry.find("last"); it != entry.end() && it->is_number()) last = it->get<double>();
    order.push_back({last, order.size()});
  }
  std::sort(order.begin(), order.end(),
            [](const Aged& a, const Aged& b) { return a.last < b.last || (a.last == b.last && a.pos < b.pos); });
  std::vector<std::string> doomed;
  doomed.reserve(kPruneCount);
  for (size_t i = 0; i < kPruneCount && i < order.size(); ++i) doomed.push_back(table.entries()[order[i].pos].first);
  for (const std::string& key : doomed) table.swap_remove(key);
}

// Equal and written alike: of the same type all through (1, 1u and 1.0
// compare equal in the library but are written differently), floating-point
// numbers bit for bit.
bool same_json(const ordered_json& a, const ordered_json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array())
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json);
  if (a.is_object()) {
    const auto& x = a.get_ref<const ordered_json::object_t&>();
    const auto& y = b.get_ref<const ordered_json::object_t&>();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
             return p.first == q.first && same_json(p.second, q.second);
           });
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

// One member an entry is expected to hold: a JSON value (null when absent
// from the fields) or a text.
struct Expect {
  std::string_view key;
  const ordered_json* json = nullptr;
  std::string_view text{};
  bool is_text = false;
};
Expect expect_json(std::string_view key, const ordered_json* value) { return Expect{key, value}; }
Expect expect_text(std::string_view key, std::string_view text) { return Expect{key, nullptr, text, true}; }

// When the table already holds under key exactly the members given, in this
// order, followed by "last", storing the new entry would change nothing but
// "last": that alone is set, and true returned. Repeated announcements are
// the common case on a network, and this spares building and dropping an entry.
bool touch(LanTable& table, std::string_view key, std::initializer_list<Expect> members, const ordered_json& last) {
  ordered_json* entry = table.find(key);
  if (!entry || !entry->is_object()) return false;
  auto& have = entry->get_ref<ordered_json::object_t&>();
  if (have.size() != members.size() + 1 || have.back().first != "last") return false;
  auto member_it = have.begin();
  for (const Expect& e : members) {
    const auto& [k, v] = *member_it++;
    if (k != e.key) return false;
    if (e.is_text) {
      if (!v.is_string() || *v.get_ptr<const std::string*>() != e.text) return false;
    } else if (e.json ? !same_json(v, *e.json) : !v.is_null()) {
      return false;
    }
  }
  have.back().second = last;
  return true;
}

// The same for entries that are the fields themselves with "mac" (when
// given) and "last" set: LLDP, CDP, spanning tree and router advertisements.
bool touch_whole(ordered_json* entry, const ordered_json& fields, const std::string_view* mac, const ordered_json& last) {
  if (!entry || !entry->is_object() || member(fields, "last")) return false;
  const auto& want = fields.get_ref<const ordered_json::object_t&>();
  auto& have = entry->get_ref<ordered_json::object_t&>();
  const bool mac_appended = mac && !member(fields, "mac");
  if (have.size() != want.size() + (mac_appended ? 1 : 0) + 1 || have.back().first != "last") return false;
  const auto is_mac = [&](const ordered_json& v) { return v.is_string() && *v.get_ptr<const std::string*>() == *mac; };
  auto h = have.begin();
  for (const auto& [k, v] : want) {
    if (h->first != k) return false;
    if (mac && k == "mac" ? !is_mac(h->second) : !same_json(h->second, v)) return false;
    ++h;
  }
  if (mac_appended && (h->first != "mac" || !is_mac(h->second))) return false;
  have.back().second = last;
  return true;
}

template <class Fields>
void merge_locked(LanState& state, double now, std::string_view iface, std::string_view label,
                  std::string_view mac, Fields& fields) {
  auto it = state.ifaces.find(iface);
  if (it == state.ifaces.end()) it = state.ifaces.emplace(std::string(iface), LanIface{}).first;
  LanIface& li = it->second;

  auto seen = li.senders.find(label);
  if (seen == li.senders.end()) seen = li.senders.emplace(std::string(label), TextSet{}).first;
  if (seen->second.size() < kMaxSenders && !seen->second.contains(mac)) seen->second.emplace(mac);
  const auto n = static_cast<int64_t>(seen->second.size());

  auto proto = std::find_if(li.protocols.begin(), li.protocols.end(), [&](const auto& p) { return p.first == label; });
  if (proto == li.protocols.end()) {
    li.protocols.emplace_back(std::string(label), LanProtocol{});
    proto = std::prev(li.protocols.end());
  }
  LanProtocol& summary = proto->second;
  if (summary.count < std::numeric_limits<int64_t>::max()) ++summary.count;
  summary.last = now;
  summary.senders = n;

  if (!fields.is_object() || fields.empty()) return;
  ordered_json last = finite_or_null(now);

  if (label == "LLDP" || label == "CDP") {
    LanTable& table = label == "LLDP" ? li.lldp : li.cdp;
    if (!touch_whole(table.find(mac), fields, &mac, last)) {
      ordered_json entry = whole(fields);
      put(entry, "mac", mac);
      put(entry, "last", std::move(last));
      table.store(mac, std::move(entry));
    }
  } else if (label == "STP") {
    if (!touch_whole(&li.stp, fields, nullptr, last)) {
      ordered_json entry = whole(fields);
      put(entry, "last", std::move(last));
      drop_json(li.stp);
      li.stp = std::move(entry);
    }
  } else if (label == "ARP") {
    const std::string* ip = json_member_string(fields, "ip");
    if (ip && *ip != "0.0.0.0" &&  // RFC 5227 section 2.1.1: a probe claims no address
        !touch(li.arp, *ip, {expect_json("mac", member(fields, "mac"))}, last)) {
      ordered_json entry = new_object(2);
      put_new(entry, "mac", take(fields, "mac"));
      put_new(entry, "last", std::move(last));
      li.arp.store(*ip, std::move(entry));
    }
  } else if (label == "IPv6 RA") {
    const std::string* router = json_member_string(fields, "router");
    const std::string_view key = router ? std::string_view(*router) : std::string_view();
    if (!touch_whole(li.ra.find(key), fields, nullptr, last)) {
      std::string stored_key(key);  // the fields, router text included, move into the entry
      ordered_json entry = whole(fields);
      put(entry, "last", std::move(last));
      li.ra.store(stored_key, std::move(entry));
    }
  } else if (label == "NetBIOS") {
    const std::string* ip = json_member_string(fields, "ip");
    const std::string_view key = ip ? std::string_view(*ip) : std::string_view();
    if (const std::string* name = nonempty_text_of(fields, "name");
        name && !touch(li.netbios, key, {expect_text("name", *name), expect_text("mac", mac)}, last)) {
      ordered_json entry = new_object(3);
      put_new(entry, "name", take(fields, "name"));
      put_new(entry, "mac", mac);
      put_new(entry, "last", std::move(last));
      li.netbios.store(key, std::move(entry));
    }
  } else if (label == "DHCP") {
    const std::string* type = json_member_string(fields, "type");
    const std::string* server = json_member_string(fields, "server");
    if (type && (*type == "ack" || *type == "offer") && server &&
        !touch(li.dhcp, *server,
               {expect_json("router", member(fields, "router")), expect_json("dns", member(fields, "dns")),
                expect_json("domain", member(fields, "domain")), expect_json("lease", member(fields, "lease")),
                expect_text("mac", mac)},
               last)) {
      ordered_json entry = new_object(6);
      for (const char* k : {"router", "dns", "domain", "lease"}) put_new(entry, k, take(fields, k));
      put_new(entry, "mac", mac);
      put_new(entry, "last", last);
      li.dhcp.store(*server, std::move(entry));
    }
    const std::string* client = json_member_string(fields, "client_mac");
    if (nonempty_text_of(fields, "hostname") && client &&
        !touch(li.dhcp_names, *client,
               {expect_json("name", member(fields, "hostname")), expect_json("vendor_class", member(fields, "vendor_class"))},
               last)) {
      ordered_json entry = new_object(3);
      put_new(entry, "name", take(fields, "hostname"));
      put_new(entry, "vendor_class", take(fields, "vendor_class"));
      put_new(entry, "last", std::move(last));
      li.dhcp_names.store(*client, std::move(entry));
    }
  } else if (label == "mDNS") {
    if (!merge_mdns(li, now, mac, std::as_const(fields))) return;  // counted only; nothing to prune
  } else if (label == "SSDP") {
    const std::string* ip = json_member_string(fields, "ip");
    const std::string_view key = ip ? std::string_view(*ip) : std::string_view();
    if (nonempty_text_of(fields, "server") &&
        !touch(li.ssdp, key,
               {expect_json("server", member(fields, "server")), expect_json("location", member(fields, "location")),
                expect_text("mac", mac)},
               last)) {
      ordered_json entry = new_object(4);
      put_new(entry, "server", take(fields, "server"));
      put_new(entry, "location", take(fields, "location"));
      put_new(entry, "mac", mac);
      put_new(entry, "last", std::move(last));
      li.ssdp.store(key, std::move(entry));
    }
  }

  for (LanTable* table : {&li.lldp, &li.cdp, &li.dhcp, &li.ra, &li.mdns, &li.ssdp, &li.netbios, &li.dhcp_names, &li.arp})
    if (table->size() > kMaxTableEntries) prune(*table);
}

ordered_json iface_json(const LanIface& li) {
  ordered_json protocols = ordered_json::object();
  for (const auto& [label, p] : li.protocols) {
    ordered_json s = ordered_json::object();
    s["count"] = p.count;
    s["last"] = finite_or_null(p.last);
    s["senders"] = p.senders;
    protocols[label] = std::move(s);
  }
  ordered_json out = ordered_json::object();
  out["protocols"] = std::move(protocols);
  out["lldp"] = li.lldp.to_json();
  out["cdp"] = li.cdp.to_json();
  out["stp"] = li.stp;
  out["dhcp"] = li.dhcp.to_json();
  out["ra"] = li.ra.to_json();
  out["mdns"] = li.mdns.to_json();
  out["ssdp"] = li.ssdp.to_json();
  out["netbios"] = li.netbios.to_json();
  out["dhcp_names"] = li.dhcp_names.to_json();
  out["arp"] = li.arp.to_json();
  return out;
}

}  // namespace

void merge_lan_event(LanState& state, std::string_view iface, std::string_view label, std::string_view mac,
                     ordered_json&& fields) {
  const DropAtExit drop{fields};  // whatever of the fields no table took
  std::lock_guard lock(state.mutex);
  merge_locked(state, unix_now(), iface, label, mac, fields);
}

void merge_lan_event(LanState& state, std::string_view iface, std::string_view label, std::string_view mac,
                     const ordered_json& fields) {
  std::lock_guard lock(state.mutex);
  merge_locked(state, unix_now(), iface, label, mac, fields);
}

void merge_lan_event_at(LanState& state, double now, std::string_view iface, std::string_view label,
                        std::string_view mac, ordered_json&& fields) {
  const DropAtExit drop{fields};
  std::lock_guard lock(state.mutex);
  merge_locked(state, now, iface, label, mac, fields);
}

void merge_lan_event_at(LanState& state, double now, std::string_view iface, std::string_view label,
                        std::string_view mac, const ordered_json& fields) {
  std::lock_guard lock(state.mutex);
  merge_locked(state, now, iface, label, mac, fields);
}

void store_lan_error(LanState& state, std::string error) {
  std::lock_guard lock(state.mutex);
  state.error = std::move(error);
}

ordered_json lan_json(LanState& state, double ts) {
  ordered_json out = ordered_json::object();
  out["ts"] = finite_or_null(ts);
  {
    std::lock_guard lock(state.mutex);
    out["error"] = state.error ? ordered_json(*state.error) : ordered_json(nullptr);
  }
  ordered_json ifaces = ordered_json::object();
  {
    std::lock_guard lock(state.mutex);
    auto& members = ifaces.get_ref<ordered_json::object_t&>();
    for (const auto& [name, li] : state.ifaces) members.emplace_back(name, iface_json(li));
  }
  out["ifaces"] = std::move(ifaces);
  return out;
}

ordered_json lan_json(LanState& state) { return lan_json(state, unix_now()); }

}  // namespace lorquin
