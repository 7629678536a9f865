/*
 * Replays and validates a signed, hash-chained membership log. Each entry's signing text joins the
 * tenant, sequence, previous hash, time, kind and a canonical JSON form of the body. That text is
 * verified against a member's key and then hashed with the signature into the new log head.
 * check_log_entry checks order, chain link and time, then hands the entry to one EntryCheck method
 * by kind; that method enforces the role rules, verifies the signature, changes the shared
 * MembershipLog and calls advance last. The JSON walkers here (copy, canonical writer, range scan)
 * use explicit stacks, so the nesting depth of outside input sets no recursion depth in them.
 */
#include "relay/src/v2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "probes/src/json.hpp"
#include "probes/src/text.hpp"
#include "relay/src/v2keys.hpp"

namespace lorquin {
namespace {

using Json = nlohmann::ordered_json;

// With last_ts 1000, an entry at 700 is accepted and one at 699 is refused (699 < 1000 - 300); the
// rule is skipped for the first entry.
constexpr std::int64_t kMaxBackwardsSecs = 300;       // an entry may be this much older than the last
// Used only when check_log_entry runs with fresh set: an entry is accepted when ts - now lies in
// [-300, 300].
constexpr std::int64_t kMaxClockSkewSecs = 300;       // the clock rule of a fresh entry
constexpr std::int64_t kMaxTicketLifeSecs = 2592000;  // 30 days
// The uses count a ticket entry asks for is clamped to the range 1..10000.
constexpr std::uint64_t kMaxTicketUses = 10000;
// A genesis tenant id must be exactly 16 characters and pass is_hex_text.
constexpr std::size_t kTenantIdLen = 16;
// base64url of a 64-byte Ed25519 signature, without padding.
constexpr std::size_t kSignatureTextLen = 86;

// ---- Canonical JSON ----

void write_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    // Bytes that are not UTF-8 are written the way the JSON writer sends them
    // (replaced by U+FFFD), so the signed text matches the transmitted entry.
    out += dump_json(Json(s));
    return;
  }
  // Only the quote, the backslash and bytes below 0x20 are escaped; '/', 0x7F and multibyte UTF-8
  // sequences are copied raw, byte for byte.
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: write_string(out, v.get_ref<const Json::string_t&>()); break;
    // Both integer kinds print as plain decimal, e.g. -5 as "-5" and 7 as "7", with no exponent
    // form.
    case Json::value_t::number_integer: out += fmt::format("{}", v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += fmt::format("{}", v.get<std::uint64_t>()); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::null: out += "null"; break;
    default:
      // Fractions never occur in bodies this system builds; they take the
      // writer's own shortest round-trip form.
      out += dump_json(v);
  }
}

// The reader takes an integer beyond the 64-bit range for a double, whose text
// ("1.8446744073709552e+19") is not the plain decimal a peer signs: no member
// could check such a body alike, so the entry is refused before any signature.
bool out_of_range_integer(const Json& v) {
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // The reader keeps integers that fit as integer types, so only a float can reach here. 2e19 is
  // refused (>= 2^64); 1.5 and 3.0 pass because they are not beyond the range.
  return std::isfinite(d) && std::trunc(d) == d && (d >= 0x1p64 || d <= -0x1p63);
}

bool holds_out_of_range_integer(const Json& root) {
  // Depth-first with an explicit stack; the scan returns at the first out-of-range value it finds.
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_structured()) {
      for (const auto& el : *v) todo.push_back(&el);
    } else if (out_of_range_integer(*v)) {
      return true;
    }
  }
  return false;
}

// ---- Depth-safe copy ----

// A copy made with an explicit stack: nlohmann's copy constructor recurses,
// and an entry body comes from the relay before any signature is checked.
Json deep_copy(const Json& src) {
  // Starts as null, so a null source yields a null copy through the scalar branch.
  Json root;
  // Each pair is a source node and the already-placed destination slot it must be copied into.
  std::vector<std::pair<const Json*, Json*>> todo{{&src, &root}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_array()) {
      *to = Json::array();
      auto& arr = to->get_ref<Json::array_t&>();
      // Sizing the array before taking element addresses keeps every queued pointer valid; growing
      // it later could reallocate and leave them dangling.
      arr.resize(from->size());
      std::size_t i = 0;
      for (const auto& el : *from) todo.emplace_back(&el, &arr[i++]);
    } else if (from->is_object()) {
      *to = Json::object();
      // Every key is inserted first with a null value, in the source's order; ordered_json keeps
      // insertion order.
      for (const auto& [k, v] : from->items()) (*to)[k] = nullptr;
      // The destination is complete before any pointer into it is taken.
      auto dst = to->begin();
      // Because both objects hold the same keys in the same order, stepping the two iterators
      // together pairs each source value with its own slot.
      for (auto it = from->begin(); it != from->end(); ++it, ++dst) todo.emplace_back(&*it, &*dst);
    } else {
      *to = *from;
    }
  }
  return root;
}

// ---- Readers ----

// The "tsig" of an entry read from outside. The only rule that reads one is
// the enrolment with a ticket ("add_device" naming a "ticket"); anywhere else
// it is unsigned text that would only ride along into the stored log, so it is
// not kept. Trailing "=" are dropped (the base64url decoder ignores them) and
// a longer text than a signature's is dropped (it cannot verify), so no
// verdict changes and no stored entry carries more than a signature.
std::optional<std::string> ticket_proof(const Json& value, const LogEntry& entry) {
  // Reads entry.kind and entry.body, so entry_from_json must fill both before calling this.
  if (entry.kind != "add_device" || !json_get_str(entry.body, "ticket")) return std::nullopt;
  const Json* tsig = json_member(value, "tsig");
  if (tsig == nullptr || !tsig->is_string()) return std::nullopt;
  std::string_view text = tsig->get_ref<const std::string&>();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // For example "abc==" is kept as "abc"; any text longer than 86 characters after trimming is not
  // kept at all.
  if (text.size() > kSignatureTextLen) return std::nullopt;
  return std::string(text);
}

bool has_key(const Json& obj, std::string_view key) { return json_member(obj, key) != nullptr; }

// Relies on the enum order viewer < operator_ < admin < owner.
bool admin_or_above(Role r) { return r >= Role::admin; }

using Result = std::expected<void, std::string>;
[[nodiscard]] Result fail(std::string message) { return std::unexpected(std::move(message)); }

// The per-entry work that several rules share: the signing text is made once
// and serves the signature, the ticket proof and the entry hash.
class EntryCheck {
 public:
  // Holds references to the state and the entry, so both must outlive the check; the signing text
  // is built at most once and reused.
  EntryCheck(MembershipLog& state, const LogEntry& entry) : s_(state), e_(entry) {}

  const std::string& text() {
    // Reads s_.tenant at first use, so genesis must set the tenant before anything calls text();
    // otherwise the cached text would carry the old tenant.
    if (!text_) text_ = entry_signing_text(e_, s_.tenant);
    return *text_;
  }

  [[nodiscard]] Result signature() {
    // Looks the signer up in the present member map, so a key added by this same entry, as in
    // genesis, is already found.
    auto it = s_.members.find(e_.signer);
    if (it == s_.members.end()) return fail("signer is not a member");
    if (!verify_signature(it->second.ed, e_.sig, bytes_of(text()))) return fail("bad signature");
    return {};
  }

  void advance() {
    // The same hash entry_hash computes. Raising count makes the next entry's seq due, and the new
    // head becomes its required prev.
    s_.head = sha256_hex(bytes_of(fmt::format("{}|{}", text(), e_.sig)));
    s_.count += 1;
    s_.last_ts = e_.ts;
  }

  [[nodiscard]] Result genesis();
  [[nodiscard]] Result add_device(std::optional<Role> signer_role);
  [[nodiscard]] Result remove_device(std::optional<Role> signer_role);
  [[nodiscard]] Result grant(std::optional<Role> signer_role);
  [[nodiscard]] Result ticket(std::optional<Role> signer_role);
  [[nodiscard]] Result revoke_ticket(std::optional<Role> signer_role);
  [[nodiscard]] Result rotate(std::optional<Role> signer_role);
  [[nodiscard]] Result settings(std::optional<Role> signer_role);

 private:
  // Counts members with role owner and no recovery flag, matching the rule kept by add_device,
  // remove_device and grant.
  void recount_owners() {
    s_.owner_devices = static_cast<std::uint64_t>(
        std::count_if(s_.members.begin(), s_.members.end(), [](const auto& kv) {
          return kv.second.role == Role::owner && !kv.second.recovery;
        }));
  }

  MembershipLog& s_;
  const LogEntry& e_;
  std::optional<std::string> text_;
};

Result EntryCheck::genesis() {
  const Json& b = e_.body;
  // Genesis is accepted only on the empty state: no entries counted and no head.
  if (s_.count != 0 || !s_.head.empty()) return fail("genesis must come first");
  auto tenant = json_get_str(b, "tenant");
  if (!tenant || tenant->size() != kTenantIdLen || !is_hex_text(*tenant))
    return fail("bad tenant id");
  s_.tenant = *tenant;
  // A missing "owner" or "recovery" member is read as null, which holds no keys and so fails the
  // 32-byte key check in add_member_from_keys.
  static const Json kNull;
  const Json* owner_keys = json_member(b, "owner");
  auto owner = add_member_from_keys(s_.members, owner_keys ? *owner_keys : kNull, false);
  if (!owner) return fail(owner.error());
  const Json* recovery_keys = json_member(b, "recovery");
  // The recovery member is stored with role owner but its flag set, so recount_owners leaves it
  // out of owner_devices.
  auto recovery = add_member_from_keys(s_.members, recovery_keys ? *recovery_keys : kNull, true);
  if (!recovery) return fail(recovery.error());
  recount_owners();
  // Checked after the members are added, because signature() looks the signer up in the member
  // map.
  if (e_.signer != *owner) return fail("genesis must be signed by the owner device");
  if (auto r = signature(); !r) return r;
  // Key epochs start at 1, and genesis records the commit for epoch 1.
  s_.epoch = 1;
  auto commit = json_get_str(b, "commit");
  if (!commit) return fail("genesis: commit");
  s_.commits[1] = *commit;
  s_.name = json_get_str(b, "name");
  advance();
  // The head after the first advance identifies the whole log from here on.
  s_.genesis_hash = s_.head;
  return {};
}

Result EntryCheck::add_device(std::optional<Role> signer_role) {
  const Json& b = e_.body;
  auto ed = json_key32(b, "ed");
  if (!ed) return fail(ed.error());
  auto x = json_key32(b, "x");
  if (!x) return fail(x.error());
  // The device id is derived from the ed key, so a body cannot claim an id it does not hold the
  // key for.
  const std::string id = short_id(*ed);
  auto claimed = json_get_str(b, "device");
  if (!claimed || *claimed != id) return fail("device id does not match its key");
  // A removed device id stays in removed, so the same key can never be enrolled again.
  if (s_.members.contains(id) || s_.removed.contains(id))
    return fail("device already enrolled or removed");
  auto role = parse_role(json_get_str(b, "role").value_or(""));
  if (!role) return fail("bad role");
  auto site = json_get_str(b, "site");
  auto group = json_get_str(b, "group");
  auto ticket_id = json_get_str(b, "ticket");
  if (!ticket_id) {
    if (!signer_role) return fail("signer is not a member");
    // An admin may add up to admin and an owner up to owner; viewers and operators may add nobody.
    if (!admin_or_above(*signer_role) || *role > *signer_role)
      return fail("signer may not add this role");
    if (auto r = signature(); !r) return r;
  } else {
    auto t = s_.tickets.find(*ticket_id);
    if (t == s_.tickets.end()) return fail("unknown ticket");
    Ticket& ticket = t->second;
    // The new device is not yet a member, so its signature is checked below against the ed key in
    // the body, not through signature().
    if (e_.signer != id) return fail("ticket enrolment must be signed by the new device");
    // Expiry is judged by the entry's own time so that every member, replaying
    // at any later date, reaches the same verdict.
    if (ticket.expires < e_.ts) return fail("ticket expired");
    // uses reaches 0 after the last enrolment or after revoke_ticket.
    if (ticket.uses == 0) return fail("ticket already used");
    // The optionals are compared as they are, so a ticket without a site only admits an entry
    // without a site.
    if (*role != ticket.role || site != ticket.site || group != ticket.group)
      return fail("role or place differs from the ticket");
    if (!verify_signature(*ed, e_.sig, bytes_of(text()))) return fail("bad signature");
    // The ticket proof is a second signature over the same signing text, made with the ticket's
    // key; tsig itself is outside that text and the entry hash.
    if (!e_.tsig || !verify_signature(ticket.tpub, *e_.tsig, bytes_of(text())))
      return fail("ticket proof missing or wrong");
    ticket.uses -= 1;
  }
  Member m;
  m.device = id;
  m.ed = *ed;
  m.x = *x;
  m.role = *role;
  m.site = std::move(site);
  m.group = std::move(group);
  m.person = json_get_str(b, "person");
  m.since = e_.seq;
  m.recovery = false;
  // Ticket and direct enrolments never set the recovery flag, so an owner here always counts
  // toward owner_devices.
  if (m.role == Role::owner) s_.owner_devices += 1;
  s_.members.insert_or_assign(id, std::move(m));
  advance();
  return {};
}

Result EntryCheck::remove_device(std::optional<Role> signer_role) {
  const Json& b = e_.body;
  // A missing device id reads as "", which no member has, so it fails as "not a member".
  const std::string target_id = json_get_str(b, "device").value_or("");
  auto t = s_.members.find(target_id);
  if (t == s_.members.end()) return fail("not a member");
  const Member& target = t->second;
  if (!signer_role) return fail("signer is not a member");
  // Any member may remove itself; removing another device needs admin or owner, and only an owner
  // may remove an owner.
  if (e_.signer != target_id) {
    if (!admin_or_above(*signer_role) ||
        (target.role == Role::owner && *signer_role != Role::owner))
      return fail("signer may not remove this device");
  }
  const bool owner_device = target.role == Role::owner && !target.recovery;
  // The count excludes recovery members, so a recovery key alone cannot keep the account after the
  // last owner device goes.
  if (owner_device && s_.owner_devices < 2) return fail("the last owner device cannot be removed");
  if (auto r = signature(); !r) return r;
  // A missing epoch reads as 0 and never matches; with epoch 3 the body must carry 4.
  const std::uint64_t epoch = json_uint64(member_or_null(b, "epoch")).value_or(0);
  if (epoch != s_.epoch + 1) return fail("removal must start the next key epoch");
  auto commit = json_get_str(b, "commit");
  if (!commit) return fail("removal: commit");
  if (owner_device) s_.owner_devices -= 1;
  s_.members.erase(t);
  // The removal seq is kept so the id cannot be enrolled again.
  s_.removed[target_id] = e_.seq;
  s_.epoch = epoch;
  s_.commits[epoch] = *commit;
  advance();
  return {};
}

Result EntryCheck::grant(std::optional<Role> signer_role) {
  const Json& b = e_.body;
  const std::string target_id = json_get_str(b, "device").value_or("");
  auto role = parse_role(json_get_str(b, "role").value_or(""));
  if (!role) return fail("bad role");
  if (!signer_role) return fail("signer is not a member");
  auto t = s_.members.find(target_id);
  if (t == s_.members.end()) return fail("not a member");
  Member& target = t->second;
  // The signer must rank at least as high as both the target's present role and the new one: an
  // admin may move an operator to admin, but may not touch an owner.
  if (!admin_or_above(*signer_role) || *signer_role < target.role || *signer_role < *role)
    return fail("signer may not change this role");
  if (target.role == Role::owner && *role != Role::owner && s_.owner_devices < 2)
    return fail("the last owner cannot be demoted");
  if (auto r = signature(); !r) return r;
  const bool was_owner_device = target.role == Role::owner && !target.recovery;
  const bool is_owner_device = *role == Role::owner && !target.recovery;
  // Recovery members never enter the count; e.g. an owner device demoted to admin takes 1 off and
  // adds 0.
  s_.owner_devices = s_.owner_devices - (was_owner_device ? 1 : 0) + (is_owner_device ? 1 : 0);
  target.role = *role;
  // site and group change only when their key is present in the body; otherwise the old values
  // stay.
  if (has_key(b, "site")) target.site = json_get_str(b, "site");
  if (has_key(b, "group")) target.group = json_get_str(b, "group");
  advance();
  return {};
}

Result EntryCheck::ticket(std::optional<Role> signer_role) {
  const Json& b = e_.body;
  if (!signer_role) return fail("signer is not a member");
  auto role = parse_role(json_get_str(b, "role").value_or(""));
  if (!role) return fail("bad role");
  // No ticket can grant owner, and the signer must hold at least the role the ticket gives.
  if (*role == Role::owner || !admin_or_above(*signer_role) || *signer_role < *role)
    return fail("signer may not issue this ticket");
  // A missing expires reads as 0. With ts 1000, expires 2593000 passes and 2593001 is refused.
  const std::int64_t expires = json_int64(member_or_null(b, "expires")).value_or(0);
  // expires > ts, so the difference fits in 64 unsigned bits without overflow.
  if (expires <= e_.ts ||
      static_cast<std::uint64_t>(expires) - static_cast<std::uint64_t>(e_.ts) >
          static_cast<std::uint64_t>(kMaxTicketLifeSecs))
    return fail("bad ticket expiry");
  auto id = json_get_str(b, "id");
  // Ids of revoked or used-up tickets remain in the map, so an id can be issued only once.
  if (!id || id->empty() || s_.tickets.contains(*id)) return fail("bad ticket id");
  if (auto r = signature(); !r) return r;
  auto tpub = json_key32(b, "tpub");
  if (!tpub) return fail(tpub.error());
  // A missing uses means 1, and an asked-for 0 also becomes 1; 50000 is cut to 10000.
  std::uint64_t uses = json_uint64(member_or_null(b, "uses")).value_or(1);
  if (uses == 0) uses = 1;
  uses = std::min(uses, kMaxTicketUses);
  Ticket t;
  t.id = *id;
  t.tpub = *tpub;
  t.role = *role;
  t.site = json_get_str(b, "site");
  t.group = json_get_str(b, "group");
  t.expires = expires;
  t.uses = uses;
  t.issuer = e_.signer;
  s_.tickets.insert_or_assign(*id, std::move(t));
  advance();
  return {};
}

Result EntryCheck::revoke_ticket(std::optional<Role> signer_role) {
  if (!signer_role) return fail("signer is not a member");
  if (!admin_or_above(*signer_role)) return fail("signer may not revoke tickets");
  if (auto r = signature(); !r) return r;
  // An unknown ticket id changes nothing, but the entry is still accepted and chained.
  auto t = s_.tickets.find(json_get_str(e_.body, "id").value_or(""));
  // Keeping the ticket with zero uses makes any later enrolment with it fail as "ticket already
  // used".
  if (t != s_.tickets.end()) t->second.uses = 0;
  advance();
  return {};
}

Result EntryCheck::rotate(std::optional<Role> signer_role) {
  const Json& b = e_.body;
  if (!signer_role) return fail("signer is not a member");
  if (!admin_or_above(*signer_role)) return fail("signer may not rotate keys");
  const std::uint64_t epoch = json_uint64(member_or_null(b, "epoch")).value_or(0);
  // The epoch is checked before the signature, so a rotation can only advance the epoch by exactly
  // one.
  if (epoch != s_.epoch + 1) return fail("rotation must start the next key epoch");
  if (auto r = signature(); !r) return r;
  s_.epoch = epoch;
  auto commit = json_get_str(b, "commit");
  if (!commit) return fail("rotate: commit");
  s_.commits[epoch] = *commit;
  advance();
  return {};
}

Result EntryCheck::settings(std::optional<Role> signer_role) {
  if (!signer_role) return fail("signer is not a member");
  if (!admin_or_above(*signer_role)) return fail("signer may not change settings");
  if (auto r = signature(); !r) return r;
  // Both kinds share the admin rule; a missing or non-string value clears the stored field.
  if (e_.kind == "settings") {
    s_.settings_hash = json_get_str(e_.body, "hash");
  } else {
    s_.name = json_get_str(e_.body, "name");
  }
  advance();
  return {};
}

}  // namespace

// ---- Entries ----

LogEntry::LogEntry(const LogEntry& other)
    : seq(other.seq),
      prev(other.prev),
      ts(other.ts),
      kind(other.kind),
      body(deep_copy(other.body)),
      signer(other.signer),
      sig(other.sig),
      tsig(other.tsig) {}

LogEntry& LogEntry::operator=(const LogEntry& other) {
  // Builds a deep copy through the copy constructor and then moves it in, so the body is never
  // copied by nlohmann's recursive copy.
  if (this != &other) *this = LogEntry(other);
  return *this;
}

std::string canonical_json(const Json& value) {
  std::string out;
  // Each frame is a container being written and the position reached in it;
  // an object's members are visited in byte order of their keys.
  struct Frame {
    const Json* v;
    std::vector<const Json::object_t::value_type*> members;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    if (v.is_object()) {
      Frame f{&v, {}, 0};
      const auto& obj = v.get_ref<const Json::object_t&>();
      f.members.reserve(obj.size());
      for (const auto& kv : obj) f.members.push_back(&kv);
      // std::string compares as unsigned bytes, so keys sort in UTF-8 byte order: "Z" comes before
      // "a", and "a" before "ab".
      std::sort(f.members.begin(), f.members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      stack.push_back(std::move(f));
    } else if (v.is_array()) {
      out += '[';
      stack.push_back(Frame{&v, {}, 0});
    } else {
      write_scalar(out, v);
    }
  };
  open(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool is_obj = f.v->is_object();
    const std::size_t size = is_obj ? f.members.size() : f.v->size();
    if (f.next == size) {
      out += is_obj ? '}' : ']';
      stack.pop_back();
      continue;
    }
    // A comma goes before every element except the first of its container.
    if (f.next > 0) out += ',';
    const std::size_t i = f.next++;
    if (is_obj) {
      write_string(out, f.members[i]->first);
      out += ':';
      open(f.members[i]->second);  // may reallocate the stack: f is not used after
    } else {
      // Array elements are written in their stored order; only object members are sorted.
      open((*f.v)[i]);
    }
  }
  return out;
}

std::string entry_signing_text(const LogEntry& entry, std::string_view tenant) {
  // The fields are joined by '|' in a fixed order, and the body is always the canonical form
  // whatever its stored key order.
  return fmt::format("dunor-log/v2|{}|{}|{}|{}|{}|{}", tenant, entry.seq, entry.prev, entry.ts,
                     entry.kind, canonical_json(entry.body));
}

std::string entry_hash(const LogEntry& entry, std::string_view tenant) {
  // tsig is not part of the hash, so dropping or changing it never moves the chain.
  return sha256_hex(bytes_of(fmt::format("{}|{}", entry_signing_text(entry, tenant), entry.sig)));
}

LogEntry new_log_entry(const MembershipLog& log, std::string_view kind, const Json& body,
                       std::string_view signer, const SigningKey& key, std::int64_t ts) {
  LogEntry e;
  // seq and prev come from the log as it stands, so the entry only passes check_log_entry if
  // nothing is appended to the log before it.
  e.seq = log.count;
  e.prev = log.head;
  e.ts = ts;
  e.kind = std::string(kind);
  e.body = deep_copy(body);
  e.signer = std::string(signer);
  // Signs the same text that EntryCheck verifies, bound to the log's tenant.
  e.sig = sign_bytes(key, bytes_of(entry_signing_text(e, log.tenant)));
  return e;
}

Json entry_to_json(const LogEntry& entry) {
  Json j = Json::object();
  j["seq"] = entry.seq;
  j["prev"] = entry.prev;
  j["ts"] = entry.ts;
  j["kind"] = entry.kind;
  j["body"] = deep_copy(entry.body);
  j["signer"] = entry.signer;
  j["sig"] = entry.sig;
  // tsig is written only when present, so entries without it round-trip without the key.
  if (entry.tsig) j["tsig"] = *entry.tsig;
  return j;
}

std::expected<LogEntry, std::string> entry_from_json(const Json& value) {
  LogEntry e;
  // Fields are read in order and the first failure is returned.
  auto seq = json_uint64(member_or_null(value, "seq"));
  if (!seq) return std::unexpected("entry: seq");
  e.seq = *seq;
  auto prev = json_required_str(value, "prev");
  if (!prev) return std::unexpected(prev.error());
  e.prev = std::move(*prev);
  auto ts = json_int64(member_or_null(value, "ts"));
  if (!ts) return std::unexpected("entry: ts");
  e.ts = *ts;
  auto kind = json_required_str(value, "kind");
  if (!kind) return std::unexpected(kind.error());
  e.kind = std::move(*kind);
  // An entry without body keeps the default null body, whose canonical text is "null".
  if (const Json* body = json_member(value, "body")) {
    if (holds_out_of_range_integer(*body))
      return std::unexpected("entry: body has an integer outside the 64-bit range");
    e.body = deep_copy(*body);
  }
  auto signer = json_required_str(value, "signer");
  if (!signer) return std::unexpected(signer.error());
  e.signer = std::move(*signer);
  auto sig = json_required_str(value, "sig");
  if (!sig) return std::unexpected(sig.error());
  e.sig = std::move(*sig);
  // Must stay after kind and body are filled, because ticket_proof reads both from the entry.
  e.tsig = ticket_proof(value, e);
  return e;
}

std::vector<Json> entries_to_json_list(std::span<const LogEntry> entries) {
  std::vector<Json> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(entry_to_json(e));
  return out;
}

std::vector<LogEntry> entries_from_json_list(std::span<const Json> values) {
  std::vector<LogEntry> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    // Entries that do not read are skipped, so the result can be shorter than the input and its
    // seq values can have gaps.
    if (auto e = entry_from_json(v)) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<LogEntry> collect_log_entries(const Json& array) {
  // Anything that is not an array gives an empty list.
  if (!array.is_array()) return {};
  const auto& items = array.get_ref<const Json::array_t&>();
  // The span views the array's own elements, so the array is never copied whole.
  return entries_from_json_list(items);
}

std::expected<std::vector<LogEntry>, std::string> entries_from_json_strict(
    std::span<const Json> values) {
  std::vector<LogEntry> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto e = entry_from_json(v);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::vector<Json>> parse_json_array(std::string_view bytes) {
  // Entry bodies of any depth are read and copied without recursion, so the
  // log keeps the reader's UTF-8 and NUL checks but no nesting limit.
  auto parsed = parse_json_text(bytes, std::numeric_limits<std::size_t>::max());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  // Moves the elements out of the parsed array instead of copying them.
  return std::move(parsed->get_ref<Json::array_t&>());
}

std::expected<std::string, std::string> json_required_str(const Json& obj, std::string_view key) {
  auto v = json_get_str(obj, key);
  if (!v) return std::unexpected(fmt::format("entry: missing {}", key));
  return std::move(*v);
}

std::expected<PublicKey, std::string> json_key32(const Json& obj, std::string_view key) {
  // A missing key decodes from "", which cannot give 32 bytes.
  auto decoded = base64url_decode(json_get_str(obj, key).value_or(""));
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->size() != 32) return std::unexpected(fmt::format("{}: bad key", key));
  PublicKey out;
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

// ---- Membership ----

std::optional<Role> parse_role(std::string_view name) {
  if (name == "viewer") return Role::viewer;
  if (name == "operator") return Role::operator_;
  if (name == "admin") return Role::admin;
  if (name == "owner") return Role::owner;
  return std::nullopt;
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::viewer: return "viewer";
    case Role::operator_: return "operator";
    case Role::admin: return "admin";
    case Role::owner: return "owner";
  }
  // Reached only for a value outside the four named roles.
  return "viewer";
}

std::expected<std::string, std::string> add_member_from_keys(std::map<std::string, Member>& members,
                                                             const Json& keys, bool recovery) {
  auto ed = base64url_decode(json_get_str(keys, "ed").value_or(""));
  if (!ed) return std::unexpected(ed.error());
  auto x = base64url_decode(json_get_str(keys, "x").value_or(""));
  if (!x) return std::unexpected(x.error());
  if (ed->size() != 32 || x->size() != 32) return std::unexpected("bad member keys");
  Member m;
  std::copy(ed->begin(), ed->end(), m.ed.begin());
  std::copy(x->begin(), x->end(), m.x.begin());
  m.device = short_id(m.ed);
  m.role = Role::owner;
  m.since = 0;
  m.person = json_get_str(keys, "person");
  m.recovery = recovery;
  std::string id = m.device;
  // An existing member with the same device id is replaced.
  members.insert_or_assign(id, std::move(m));
  return id;
}

std::expected<void, std::string> verify_entry_signature(const MembershipLog& state,
                                                        const LogEntry& entry) {
  auto it = state.members.find(entry.signer);
  if (it == state.members.end()) return fail("signer is not a member");
  if (!verify_signature(it->second.ed, entry.sig, bytes_of(entry_signing_text(entry, state.tenant))))
    return fail("bad signature");
  return {};
}

std::expected<void, std::string> check_log_entry(MembershipLog& state, const LogEntry& entry,
                                                 bool fresh, std::int64_t now) {
  // Entries must arrive exactly in order: seq 0 first, then one more each time.
  if (entry.seq != state.count)
    return fail(fmt::format("entry {} out of order (expected {})", entry.seq, state.count));
  if (entry.prev != state.head) return fail("entry does not follow the log head");
  // 128-bit arithmetic: times come from outside and may sit at the ends of the range.
  using Wide = __int128;
  if (fresh) {
    const Wide diff = static_cast<Wide>(entry.ts) - static_cast<Wide>(now);
    if (diff > kMaxClockSkewSecs || diff < -kMaxClockSkewSecs)
      return fail("entry time is off (check the clock)");
  }
  // The backwards rule needs a previous time, so the first entry is exempt.
  if (state.count != 0 &&
      static_cast<Wide>(entry.ts) < static_cast<Wide>(state.last_ts) - kMaxBackwardsSecs)
    return fail("entry time goes backwards");
  EntryCheck check(state, entry);
  // Genesis is dispatched before the empty-log test; genesis() itself refuses a non-empty state.
  if (entry.kind == "genesis") return check.genesis();
  if (state.count == 0) return fail("the log must start with genesis");
  // nullopt for a non-member; only a ticket enrolment gets past that, since its new device signs
  // before it belongs.
  const std::optional<Role> signer_role = member_role(state, entry.signer);
  if (entry.kind == "add_device") return check.add_device(signer_role);
  if (entry.kind == "remove_device") return check.remove_device(signer_role);
  if (entry.kind == "grant") return check.grant(signer_role);
  if (entry.kind == "ticket") return check.ticket(signer_role);
  if (entry.kind == "revoke_ticket") return check.revoke_ticket(signer_role);
  if (entry.kind == "rotate") return check.rotate(signer_role);
  if (entry.kind == "settings" || entry.kind == "rename_tenant") return check.settings(signer_role);
  return fail(fmt::format("unknown entry kind {}", entry.kind));
}

std::expected<MembershipLog, std::string> verify_membership_log(std::span<const LogEntry> entries) {
  MembershipLog state;
  for (const auto& e : entries) {
    // fresh is off, so now is ignored and only the order, chain and backwards rules hold.
    if (auto r = check_log_entry(state, e, false, 0); !r) return std::unexpected(r.error());
  }
  return state;
}

Json members_json(const MembershipLog& log) {
  Json out = Json::array();
  for (const auto& [id, m] : log.members) {
    Json row = Json::object();
    row["device"] = m.device;
    row["role"] = role_name(m.role);
    row["site"] = m.site ? Json(*m.site) : Json(nullptr);
    row["group"] = m.group ? Json(*m.group) : Json(nullptr);
    row["recovery"] = m.recovery;
    // The fingerprint hashes the ed key followed by the x key, 64 bytes in all.
    std::array<std::uint8_t, 64> both{};
    std::copy(m.ed.begin(), m.ed.end(), both.begin());
    std::copy(m.x.begin(), m.x.end(), both.begin() + 32);
    row["fingerprint"] = format_fingerprint(sha256_hex(both));
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<Role> member_role(const MembershipLog& log, std::string_view device) {
  auto it = log.members.find(std::string(device));
  if (it == log.members.end()) return std::nullopt;
  return it->second.role;
}

std::uint64_t owner_device_count(const MembershipLog& log) { return log.owner_devices; }

}  // namespace lorquin
