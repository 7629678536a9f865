#include "probes/src/lanstate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>

namespace lorquin {

using nlohmann::ordered_json;

// ---- table ----------------------------------------------------------------

ordered_json* LanTable::find(const std::string& key) {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void LanTable::store(const std::string& key, ordered_json value) {
  if (ordered_json* slot = find(key)) {
    *slot = std::move(value);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(value));
}

ordered_json& LanTable::find_or_add(const std::string& key, ordered_json fresh) {
  if (ordered_json* slot = find(key)) return *slot;
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(fresh));
  return entries_.back().second;
}

bool LanTable::swap_remove(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  const size_t pos = it->second;
  index_.erase(it);
  if (pos + 1 != entries_.size()) {
    entries_[pos] = std::move(entries_.back());
    index_[entries_[pos].first] = pos;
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

ordered_json time_value(double t) { return std::isfinite(t) ? ordered_json(t) : ordered_json(nullptr); }

// A copy of the key's value, or null when the key is missing.
ordered_json taken(const ordered_json& fields, const char* key) {
  const auto it = fields.find(key);
  return it == fields.end() ? ordered_json(nullptr) : *it;
}

// The key's value when it is a text.
const std::string* text_of(const ordered_json& fields, const char* key) {
  const auto it = fields.find(key);
  return it != fields.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const std::string* nonempty_text_of(const ordered_json& fields, const char* key) {
  const std::string* s = text_of(fields, key);
  return s && !s->empty() ? s : nullptr;
}

// The texts among an array's elements (other elements ignored).
void collect_texts(const ordered_json& value, std::set<std::string>& into) {
  if (!value.is_array()) return;
  for (const auto& e : value)
    if (e.is_string()) into.insert(e.get<std::string>());
}

ordered_json first_of(const std::set<std::string>& texts, size_t limit) {
  ordered_json out = ordered_json::array();
  for (const std::string& t : texts) {
    if (out.size() == limit) break;
    out.push_back(t);
  }
  return out;
}

// The union of the host's list under `key` and the new texts, sorted by byte
// order and cut to `limit`, replacing the list in place.
void merge_list(ordered_json& host, const char* key, const std::set<std::string>& fresh, size_t limit) {
  std::set<std::string> all = fresh;
  if (const auto it = host.find(key); it != host.end()) collect_texts(*it, all);
  host[key] = first_of(all, limit);
}

// False when the event names neither a host nor a service: it only counts.
bool merge_mdns(LanIface& li, double now, const std::string& mac, const ordered_json& fields) {
  constexpr size_t kHostNames = 5, kHostServices = 12;
  std::set<std::string> names, services;
  if (const auto it = fields.find("names"); it != fields.end()) collect_texts(*it, names);
  if (const auto it = fields.find("services"); it != fields.end()) collect_texts(*it, services);
  if (names.empty() && services.empty()) return false;
  const std::string* ip = text_of(fields, "ip");
  ordered_json fresh = ordered_json::object();
  fresh["names"] = ordered_json::array();
  fresh["services"] = ordered_json::array();
  fresh["mac"] = mac;
  ordered_json& host = li.mdns.find_or_add(ip ? *ip : std::string(), std::move(fresh));
  merge_list(host, "names", names, kHostNames);
  merge_list(host, "services", services, kHostServices);
  if (const std::string* model = nonempty_text_of(fields, "model")) host["model"] = *model;
  host["last"] = time_value(now);
  return true;
}

// Cuts a table that has passed the limit by its oldest entries; among equal
// times the table order decides (a stable sort by "last").
void prune(LanTable& table) {
  if (table.size() <= kMaxTableEntries) return;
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

void merge_locked(LanState& state, double now, std::string_view iface, std::string_view label,
                  std::string_view sender, ordered_json fields) {
  auto it = state.ifaces.find(std::string(iface));
  if (it == state.ifaces.end()) it = state.ifaces.emplace(std::string(iface), LanIface{}).first;
  LanIface& li = it->second;
  const std::string key(label);
  const std::string mac(sender);

  auto& seen = li.senders[key];
  if (seen.size() < kMaxSenders) seen.insert(mac);
  const auto n = static_cast<int64_t>(seen.size());

  auto proto = std::find_if(li.protocols.begin(), li.protocols.end(), [&](const auto& p) { return p.first == key; });
  if (proto == li.protocols.end()) {
    li.protocols.emplace_back(key, LanProtocol{});
    proto = std::prev(li.protocols.end());
  }
  LanProtocol& summary = proto->second;
  if (summary.count < std::numeric_limits<int64_t>::max()) ++summary.count;
  summary.last = now;
  summary.senders = n;

  if (!fields.is_object() || fields.empty()) return;
  const ordered_json last = time_value(now);

  if (key == "LLDP" || key == "CDP") {
    fields["mac"] = mac;
    fields["last"] = last;
    (key == "LLDP" ? li.lldp : li.cdp).store(mac, std::move(fields));
  } else if (key == "STP") {
    fields["last"] = last;
    li.stp = std::move(fields);
  } else if (key == "ARP") {
    const std::string* ip = text_of(fields, "ip");
    if (ip && *ip != "0.0.0.0") {  // RFC 5227 section 2.1.1: a probe claims no address
      ordered_json entry = ordered_json::object();
      entry["mac"] = taken(fields, "mac");
      entry["last"] = last;
      li.arp.store(*ip, std::move(entry));
    }
  } else if (key == "IPv6 RA") {
    fields["last"] = last;
    const std::string* router = text_of(fields, "router");
    li.ra.store(router ? *router : std::string(), std::move(fields));
  } else if (key == "NetBIOS") {
    if (const std::string* name = nonempty_text_of(fields, "name")) {
      ordered_json entry = ordered_json::object();
      entry["name"] = *name;
      entry["mac"] = mac;
      entry["last"] = last;
      const std::string* ip = text_of(fields, "ip");
      li.netbios.store(ip ? *ip : std::string(), std::move(entry));
    }
  } else if (key == "DHCP") {
    const std::string* type = text_of(fields, "type");
    const std::string* server = text_of(fields, "server");
    if (type && (*type == "ack" || *type == "offer") && server) {
      ordered_json entry = ordered_json::object();
      for (const char* k : {"router", "dns", "domain", "lease"}) entry[k] = taken(fields, k);
      entry["mac"] = mac;
      entry["last"] = last;
      li.dhcp.store(*server, std::move(entry));
    }
    const std::string* hostname = nonempty_text_of(fields, "hostname");
    const std::string* client = text_of(fields, "client_mac");
    if (hostname && client) {
      ordered_json entry = ordered_json::object();
      entry["name"] = *hostname;
      entry["vendor_class"] = taken(fields, "vendor_class");
      entry["last"] = last;
      li.dhcp_names.store(*client, std::move(entry));
    }
  } else if (key == "mDNS") {
    if (!merge_mdns(li, now, mac, fields)) return;  // counted only; nothing to prune
  } else if (key == "SSDP") {
    if (nonempty_text_of(fields, "server")) {
      ordered_json entry = ordered_json::object();
      entry["server"] = taken(fields, "server");
      entry["location"] = taken(fields, "location");
      entry["mac"] = mac;
      entry["last"] = last;
      const std::string* ip = text_of(fields, "ip");
      li.ssdp.store(ip ? *ip : std::string(), std::move(entry));
    }
  }

  for (LanTable* table : {&li.lldp, &li.cdp, &li.dhcp, &li.ra, &li.mdns, &li.ssdp, &li.netbios, &li.dhcp_names, &li.arp})
    prune(*table);
}

ordered_json iface_json(const LanIface& li) {
  ordered_json protocols = ordered_json::object();
  for (const auto& [label, p] : li.protocols) {
    ordered_json s = ordered_json::object();
    s["count"] = p.count;
    s["last"] = time_value(p.last);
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

double lan_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void merge_lan_event(LanState& state, std::string_view iface, std::string_view label, std::string_view mac,
                     ordered_json fields) {
  std::lock_guard lock(state.mutex);
  merge_locked(state, lan_now(), iface, label, mac, std::move(fields));
}

void merge_lan_event_at(LanState& state, double now, std::string_view iface, std::string_view label,
                        std::string_view mac, ordered_json fields) {
  std::lock_guard lock(state.mutex);
  merge_locked(state, now, iface, label, mac, std::move(fields));
}

void store_lan_error(LanState& state, std::string error) {
  std::lock_guard lock(state.mutex);
  state.error = std::move(error);
}

ordered_json lan_json(LanState& state, double ts) {
  ordered_json out = ordered_json::object();
  out["ts"] = time_value(ts);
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

ordered_json lan_json(LanState& state) { return lan_json(state, lan_now()); }

}  // namespace lorquin
