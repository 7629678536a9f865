// The relay 2.0 flows that establish or extend a membership: create an
// account, recover it with its recovery code, issue an invitation ticket and
// join with one. Each is one task on the relay runtime; HTTPS calls, state
// files and the code-derived keys (PBKDF2) run on the blocking pool.
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/ending.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "relay/src/async.hpp"
#include "relay/src/codes.hpp"
#include "relay/src/http.hpp"
#include "relay/src/v2client.hpp"

// Asio allocates coroutine frames with aligned_alloc behind its own operator
// new and frees them with the matching operator delete; once both are inlined
// into a large frame GCC 12 no longer sees the pairing and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lorquin {

template std::expected<CreatedTenant, std::string> run_on_relay_runtime<CreatedTenant>(
    RelayTask<CreatedTenant>, std::chrono::milliseconds);
template std::expected<SharedTenantClient, std::string> run_on_relay_runtime<SharedTenantClient>(
    RelayTask<SharedTenantClient>, std::chrono::milliseconds);

namespace {

constexpr std::size_t kTenantIdBytes = 8;
constexpr std::size_t kTicketIdBytes = 6;
constexpr std::string_view kDeviceOs = "linux";
constexpr std::string_view kNotThisRecord = "the link was not opened with this tenant record";
constexpr std::string_view kTicketEntryMissing =
    "the relay's log does not hold the ticket entry this code was made for (refused)";

std::int64_t now_seconds() { return static_cast<std::int64_t>(unix_now()); }

std::string random_hex(std::size_t bytes) { return hex_encode(random_bytes(bytes)); }

// Account ids become part of request paths: only what this program makes.
bool is_tenant_id(std::string_view text) {
  return text.size() == kTenantIdBytes * 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The text under `key`, moved out of the object so that no copy of it stays
// behind there; empty when absent or not text.
std::string take_text(Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  std::string text = std::move(it->get_ref<std::string&>());
  object.erase(it);
  return text;
}

// A log the relay served under `key` of its answer (anything but an array is
// an empty log): every entry read strictly, then replayed from the start.
struct FetchedLog {
  std::vector<LogEntry> entries;
  MembershipLog state;
};

[[nodiscard]] std::expected<FetchedLog, std::string> verified_log(const Json& answer, std::string_view key) {
  FetchedLog log;
  if (const Json& values = member_or_null(answer, key); values.is_array()) {
    auto entries = entries_from_json_strict(values.get_ref<const Json::array_t&>());
    if (!entries) return std::unexpected(entries.error());
    log.entries = std::move(*entries);
  }
  auto state = verify_membership_log(log.entries);
  if (!state) return std::unexpected(state.error());
  log.state = std::move(*state);
  return log;
}

// Whether the verified log holds, at its place in the chain, the "ticket"
// entry of `ticket_id` whose entry hash the blob names. The chain makes every
// entry's hash the "prev" of the next one (the head for the last), so the
// entry and all before it, the genesis included, are the inviter's own.
bool holds_ticket_entry(const std::vector<LogEntry>& entries, const MembershipLog& state, const Json& named,
                        std::string_view ticket_id) {
  if (!named.is_string()) return false;
  const std::string& hash = named.get_ref<const std::string&>();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry_id = i + 1 < entries.size() ? entries[i + 1].prev : state.head;
    if (entry_id != hash) continue;
    return entries[i].kind == "ticket" && json_get_str(entries[i].body, "id") == ticket_id;
  }
  return false;
}

// Jobs for the blocking pool are named function objects, handed over moved:
// GCC 12 may destroy a temporary of a co_await expression twice, which is
// harmless only for an object already moved from.

// The ticket keys of a code (PBKDF2 would hold a worker thread for a
// noticeable time). Optional because the pool needs a default value.
struct TicketKeysJob {
  std::string code;
  std::optional<std::expected<TicketKeys, std::string>> operator()() const { return ticket_keys(code); }
};

[[nodiscard]] RelayTask<TicketKeys> derive_ticket_keys(std::string code) {
  TicketKeysJob job{std::move(code)};
  auto keys = co_await run_blocking(std::move(job));
  co_return std::move(*keys);
}

struct SaveJob {
  SharedTenantClient client;
  [[nodiscard]] std::expected<void, std::string> operator()() const { return save_v2_state(*client); }
};

[[nodiscard]] RelayTask<void> save_state(SharedTenantClient client) { return run_blocking(SaveJob{std::move(client)}); }

// The "len" and "head" of a relay's answer checked against the record (a
// stop saves it).
struct ShownHeadJob {
  SharedTenantClient client;
  Json answer;
  [[nodiscard]] std::expected<void, std::string> operator()() const {
    const Json& len = member_or_null(answer, "len");
    const auto head = json_get_str(answer, "head");
    if (!len.is_number_unsigned() || !head) return {};
    return client->check_shown_head(len.get<std::uint64_t>(), *head, LogWitness{});
  }
};

struct OpenTicketBlobJob {
  std::string code;
  std::string sealed;
  [[nodiscard]] std::expected<Json, std::string> operator()() const { return open_ticket_blob(code, sealed); }
};

// The link ends with the flow, however the flow ends.
struct LinkCloser {
  SharedRelayLink link;
  LinkCloser() = default;
  LinkCloser(const LinkCloser&) = delete;
  LinkCloser& operator=(const LinkCloser&) = delete;
  ~LinkCloser() {
    if (link) fail_pending_requests(*link);
  }
};

// Overwrites a text that held secrets when the flow ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe(text); }
};

// {"type": "epoch_put", "epoch", "wraps": {device: wrapped}} for this device alone.
[[nodiscard]] RelayTask<void> put_own_epoch_key(SharedRelayLink link, const TenantClient& client, std::uint64_t epoch,
                                                const TenantKey& key) {
  const std::string device = client.device_id();
  auto wrapped = wrap_tenant_key(client.account_id(), epoch, device, client.keys().x_public, key.view());
  if (!wrapped) co_return std::unexpected(wrapped.error());
  Json wraps = Json::object();
  wraps[device] = std::move(*wrapped);
  Json frame = Json::object();
  frame["type"] = "epoch_put";
  frame["epoch"] = epoch;
  frame["wraps"] = std::move(wraps);
  auto reply = co_await relay_request(std::move(link), std::move(frame), link_limits().own_epoch_put);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, std::string>{};
}

std::optional<std::int64_t> expiry(std::int64_t validity_sec) {
  std::int64_t expires = 0;
  if (__builtin_add_overflow(now_seconds(), validity_sec, &expires)) return std::nullopt;
  return expires;
}

// Seals the ticket blob (a PBKDF2 derivation) and wipes the key text it held.
struct TicketSealJob {
  std::string code;
  std::string lookup;
  Json blob;
  [[nodiscard]] std::expected<std::string, std::string> operator()() {
    auto sealed = seal_ticket_blob(code, lookup, blob);
    wipe(blob["k"].get_ref<std::string&>());
    return sealed;
  }
};

}  // namespace

// ---- Create ---------------------------------------------------------------------------

RelayTask<CreatedTenant> create_tenant(std::string identity_path, std::string url, std::string invite,
                                       std::string device_name, std::string link_kind,
                                       std::optional<std::string> session_token,
                                       std::optional<SecretBytes> existing_ed_secret, SharedRecoverySlot slot) {
  const std::string tenant = random_hex(kTenantIdBytes);
  auto keys = existing_ed_secret ? new_device_keys(existing_ed_secret->view()) : new_device_keys();
  existing_ed_secret.reset();
  if (!keys) co_return std::unexpected(keys.error());
  const DeviceKeys recovery = new_member_keys();
  TenantKey key;
  fill_random(key.mut());
  const LogEntry genesis = make_genesis(tenant, *keys, recovery, key, std::nullopt, now_seconds());
  // Made before the registration, so that once the relay holds the account
  // nothing more need be allocated for its code to reach the owner.
  std::string code = recovery_code_v2(tenant, recovery);
  if (slot) ignore_result(slot->prepare(code), "a code too long for the slot reaches the owner in the result alone");

  // From the moment the request may reach the relay the code is there for
  // its owner, whatever ends the process.
  if (slot) slot->mark(RecoverySlot::Registered::maybe);
  std::optional<RelayAnswer> registered;
  try {
    registered.emplace(co_await register_tenant(url, std::move(session_token), std::move(invite),
                                                entry_to_json(genesis)));
  } catch (const std::bad_alloc&) {
    // The request may have reached the relay before the answer was lost.
    throw;
  } catch (...) {
    // No thread took the request: it never left.
    if (slot) slot->mark(RecoverySlot::Registered::no);
    throw;
  }
  if (slot) slot->mark(registration_outcome(*registered));
  if (!registered->value) co_return std::unexpected(registered->value.error());

  // From here the account exists on the relay: the recovery code is handed
  // back whatever fails later, or the account could never be recovered.
  CreatedTenant created;
  created.recovery_code = std::move(code);
  std::optional<UnbrokenStep> step(std::in_place, "create");
  auto built = build_tenant_client(std::move(identity_path), std::move(url), tenant, std::move(*keys), {genesis},
                                   {{1, key}});
  if (!built) {
    created.error = built.error();
    co_return created;
  }
  const SharedTenantClient client = std::move(*built);
  auto saved = co_await save_state(client);
  step.reset();
  if (!saved) {
    created.error = saved.error();
    co_return created;
  }
  created.client = client;

  LinkCloser closer;
  auto link = co_await connect_relay(client, std::move(link_kind));
  if (!link) {
    created.error = link.error();
    co_return created;
  }
  closer.link = *link;
  auto put = co_await v2_epoch_put(*link, client, 1, key);
  if (!put) {
    created.error = put.error();
    co_return created;
  }
  auto named = co_await publish_device_name(*link, client, std::move(device_name));
  if (!named) created.error = named.error();
  co_return created;
}

RelayTask<void> publish_device_name(SharedRelayLink link, SharedTenantClient client, std::string device_name) {
  const std::uint64_t epoch = with_v2_state(*client).epoch;
  auto sealed = client->seal_device_name(device_name);
  if (!sealed) co_return std::unexpected(sealed.error());
  Json frame = Json::object();
  frame["type"] = "rename";
  frame["name"] = std::move(*sealed);
  frame["epoch"] = epoch;
  frame["os"] = std::string(kDeviceOs);
  auto reply = co_await relay_request(std::move(link), std::move(frame), link_limits().name);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, std::string>{};
}

namespace {

// What join and recover share once the new "add_device" entry is signed:
// the entry is checked against the verified log before it is sent, so the
// relay is never asked to store what every member would refuse; after the
// relay took it the record (fetched log plus the entry) is built and saved,
// and one link puts this device's copy of each key and publishes its name.
[[nodiscard]] RelayTask<SharedTenantClient> enrol_device(std::string identity_path, std::string url, std::string tenant,
                                                         DeviceKeys keys, MembershipLog state, std::vector<LogEntry> entries,
                                                         LogEntry entry, std::map<std::uint64_t, TenantKey> epochs,
                                                         std::string device_name, std::string link_kind,
                                                         FlowStage stage) {
  auto checked = check_log_entry(state, entry, true, now_seconds());
  if (!checked) co_return std::unexpected(checked.error());
  if (stage) stage->store(EnrolStage::asked);
  auto joined = co_await v2_post_tenant(url, tenant, entry_to_json(entry));
  if (!joined) co_return std::unexpected(joined.error());

  SharedTenantClient client;
  {
    // The relay took this machine: a signal lets its save finish.
    const UnbrokenStep step("join");
    entries.push_back(std::move(entry));
    auto built = build_tenant_client(std::move(identity_path), std::move(url), std::move(tenant), std::move(keys),
                                     std::move(entries), epochs);
    if (!built) co_return std::unexpected(built.error());
    client = std::move(*built);
    // The relay's answer shows its log with this device in it.
    ShownHeadJob shown_job{client, std::move(*joined)};
    auto shown = co_await run_blocking(std::move(shown_job));
    if (!shown) co_return std::unexpected(shown.error());
    auto saved = co_await save_state(client);
    if (!saved) co_return std::unexpected(saved.error());
    if (stage) stage->store(EnrolStage::saved);
  }

  LinkCloser closer;
  auto link = co_await connect_relay(client, std::move(link_kind));
  if (!link) co_return std::unexpected(link.error());
  closer.link = *link;
  for (const auto& [epoch, key] : epochs) {
    auto put = co_await put_own_epoch_key(*link, *client, epoch, key);
    if (!put) co_return std::unexpected(put.error());
  }
  auto named = co_await publish_device_name(*link, client, std::move(device_name));
  if (!named) co_return std::unexpected(named.error());
  if (stage) stage->store(EnrolStage::done);
  co_return client;
}

}  // namespace

// ---- Recover ------------------------------------------------------------------------

RelayTask<SharedTenantClient> recover_tenant(std::string identity_path, std::string url, std::string code,
                                             std::string device_name, std::string link_kind, FlowStage stage) {
  const WipeOnExit wipe_code{code};
  auto parsed = parse_recovery_code_v2(code);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (!is_tenant_id(parsed->tenant)) co_return std::unexpected(std::string(kNotRecoveryCode));
  const std::string tenant = parsed->tenant;
  const DeviceKeys& recovery = parsed->keys;
  const std::string recovery_id = recovery.device_id();

  const std::int64_t ts = now_seconds();
  Json read = Json::object();
  read["device"] = recovery_id;
  read["ts"] = ts;
  read["sig"] = sign_bytes(recovery.signing, bytes_of(fmt::format("dunor-log-read/v2|{}|{}|{}", tenant, recovery_id, ts)));
  auto answer = co_await v2_read_log(url, tenant, std::move(read));
  if (!answer) co_return std::unexpected(answer.error());

  auto fetched = verified_log(*answer, "entries");
  if (!fetched) co_return std::unexpected(fetched.error());
  std::vector<LogEntry>& entries = fetched->entries;
  MembershipLog& state = fetched->state;
  const auto found = state.members.find(recovery_id);
  if (state.tenant != tenant || found == state.members.end() || !found->second.recovery ||
      found->second.ed != recovery.ed_public())
    co_return std::unexpected(std::string("this recovery code does not belong to that tenant"));

  // Keys that do not open, or miss their commitment, are left to a later refresh.
  std::map<std::uint64_t, TenantKey> epochs;
  if (const Json& wraps = member_or_null(*answer, "wraps"); wraps.is_object()) {
    for (const auto& [name, wrapped] : wraps.items()) {
      const std::uint64_t epoch = parse_u64(name).value_or(0);
      auto key = unwrap_tenant_key(state, epoch, recovery, json_string_or(wrapped));
      if (key) epochs.insert_or_assign(epoch, *key);
    }
  }

  DeviceKeys device = new_member_keys();
  const std::string device_id = device.device_id();
  Json body = member_keys_json(device);
  body["device"] = device_id;
  body["role"] = std::string(role_name(Role::owner));
  LogEntry entry = new_log_entry(state, "add_device", body, recovery_id, recovery.signing, now_seconds());
  auto client = co_await enrol_device(std::move(identity_path), std::move(url), tenant, std::move(device),
                                      std::move(state), std::move(entries), std::move(entry), std::move(epochs),
                                      std::move(device_name), std::move(link_kind), std::move(stage));
  co_return client;
}

// ---- Issue a ticket ----------------------------------------------------------------------

RelayTask<std::string> issue_ticket(SharedRelayLink link, SharedTenantClient client, Role role,
                                    std::int64_t validity_sec, std::uint64_t uses) {
  // One object for the link and the flow, so neither can overwrite what the
  // other saved (keys, stop reason).
  if (link->relay_session.get() != client.get()) co_return std::unexpected(std::string(kNotThisRecord));
  if (auto going = require_not_stopped(*client); !going) co_return std::unexpected(going.error());
  auto refreshed = co_await refresh_tenant_state(link);
  if (!refreshed) co_return std::unexpected(refreshed.error());

  const std::string code = new_pairing_code();
  auto ticket_key = co_await derive_ticket_keys(code);
  if (!ticket_key) co_return std::unexpected(ticket_key.error());
  const std::string ticket_id = random_hex(kTicketIdBytes);
  const MembershipLog snapshot = with_v2_state(*client);

  const auto expires = expiry(validity_sec);
  if (!expires) co_return std::unexpected(std::string("ticket validity out of range"));
  Json body = Json::object();
  body["id"] = ticket_id;
  body["tpub"] = base64url_encode(ticket_key->sign.public_key());
  body["role"] = std::string(role_name(role));
  body["expires"] = *expires;
  body["uses"] = uses;
  LogEntry entry = new_log_entry(snapshot, "ticket", body, client->device_id(), client->keys().signing, now_seconds());
  const std::string entry_id = entry_hash(entry, client->account_id());
  std::vector<LogEntry> appending;
  appending.push_back(std::move(entry));
  auto appended = co_await v2_log_append(link, client, std::move(appending));
  if (!appended) co_return std::unexpected(appended.error());

  const auto key = client->epoch_key(snapshot.epoch);
  if (!key) co_return std::unexpected(std::string("no current tenant key"));
  Json blob = Json::object();
  blob["tenant"] = client->account_id();
  blob["url"] = client->relay_url();
  blob["ticket"] = ticket_id;
  blob["epoch"] = snapshot.epoch;
  blob["k"] = base64url_encode(key->view());
  // What the relay cannot forge: the joiner finds this very entry in the log
  // it is served, and with it the account's genesis and the ticket's role.
  blob["entry"] = entry_id;
  const std::string lookup = code_lookup(code);
  TicketSealJob seal_job{code, lookup, std::move(blob)};
  auto sealed = co_await run_blocking(std::move(seal_job));
  if (!sealed) co_return std::unexpected(sealed.error());

  Json put = Json::object();
  put["type"] = "ticket_put";
  put["lookup"] = lookup;
  put["ticket"] = ticket_id;
  put["blob"] = std::move(*sealed);
  auto reply = co_await relay_request(link, std::move(put), link_limits().ticket_put);
  if (!reply) co_return std::unexpected(reply.error());
  co_return format_pairing_code(code);
}

// ---- Join ---------------------------------------------------------------------------

RelayTask<SharedTenantClient> join_tenant(std::string identity_path, std::string url, std::string code,
                                          std::string device_name, std::string link_kind, FlowStage stage) {
  auto normal = normalize_pairing_code(code);
  if (!normal) co_return std::unexpected(normal.error());
  auto answer = co_await v2_get_ticket(url, code_lookup(*normal));
  if (!answer) co_return std::unexpected(answer.error());

  OpenTicketBlobJob open_job{*normal, json_get_str(*answer, "blob").value_or("")};
  auto opened = co_await run_blocking(std::move(open_job));
  if (!opened) co_return std::unexpected(std::string(kCodeWrongOrExpired));
  Json blob = std::move(*opened);
  const std::string tenant = json_get_str(blob, "tenant").value_or("");

  auto fetched = verified_log(*answer, "log");
  if (!fetched) co_return std::unexpected(fetched.error());
  std::vector<LogEntry>& entries = fetched->entries;
  MembershipLog& state = fetched->state;
  if (state.tenant != tenant) co_return std::unexpected(std::string("the relay returned another tenant's log"));

  const auto recorded = state.tickets.find(json_get_str(blob, "ticket").value_or(""));
  auto ticket = require_log_ticket(recorded == state.tickets.end() ? nullptr : &recorded->second);
  if (!ticket) co_return std::unexpected(ticket.error());
  // A blob of an older inviter names no entry and is taken as before.
  if (const Json* named = json_member(blob, "entry"); named && !holds_ticket_entry(entries, state, *named, ticket->id))
    co_return std::unexpected(std::string(kTicketEntryMissing));

  const std::uint64_t epoch = json_uint64(member_or_null(blob, "epoch")).value_or(0);
  std::string k_text = take_text(blob, "k");
  auto k_bytes = base64url_decode(k_text);
  wipe(k_text);
  if (!k_bytes) co_return std::unexpected(k_bytes.error());
  const SecretBytes k(*k_bytes);
  wipe(*k_bytes);
  std::optional<TenantKey> key;
  const auto commit = state.commits.find(epoch);
  if (commit != state.commits.end() && commit->second == epoch_commit_hash(tenant, epoch, k.view()))
    key = SecretKey::from(k.view());
  if (!key) co_return std::unexpected(std::string("the tenant key in the code does not match the log (refused)"));

  auto ticket_key = co_await derive_ticket_keys(*normal);
  if (!ticket_key) co_return std::unexpected(ticket_key.error());
  auto made = new_device_keys();
  if (!made) co_return std::unexpected(made.error());
  DeviceKeys keys = std::move(*made);
  const std::string device_id = keys.device_id();
  Json body = member_keys_json(keys);
  body["device"] = device_id;
  body["role"] = std::string(role_name(ticket->role));
  body["ticket"] = ticket->id;
  if (ticket->site) body["site"] = *ticket->site;
  if (ticket->group) body["group"] = *ticket->group;
  LogEntry entry = new_log_entry(state, "add_device", body, device_id, keys.signing, now_seconds());
  entry.tsig = sign_bytes(ticket_key->sign, bytes_of(entry_signing_text(entry, tenant)));
  std::map<std::uint64_t, TenantKey> epochs;
  epochs.emplace(epoch, *key);
  auto client = co_await enrol_device(std::move(identity_path), std::move(url), tenant, std::move(keys),
                                      std::move(state), std::move(entries), std::move(entry), std::move(epochs),
                                      std::move(device_name), std::move(link_kind), std::move(stage));
  co_return client;
}

}  // namespace lorquin
