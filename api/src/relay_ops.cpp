// The task bodies of the relay actions: each runs on the relay runtime while
// the command's thread waits in the bridge. File writes, PBKDF2 and other
// slow work go to the blocking pool as named jobs handed over moved (GCC 12
// may destroy a temporary of a co_await expression twice), and no co_await
// sits in an if-initialiser for the same reason.
#include "api/src/relay_ops.hpp"

#include <any>
#include <utility>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "relay/src/codes.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/v2keys.hpp"

// Asio allocates coroutine frames with aligned_alloc behind its own operator
// new and frees them with the matching operator delete; once both are inlined
// into a large frame GCC 12 no longer sees the pairing and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lorquin {

template std::expected<UpgradeResult, std::string> run_on_relay_runtime<UpgradeResult>(RelayTask<UpgradeResult>,
                                                                                       std::chrono::milliseconds);
template std::expected<std::uint64_t, std::string> run_on_relay_runtime<std::uint64_t>(RelayTask<std::uint64_t>,
                                                                                       std::chrono::milliseconds);

namespace {

constexpr std::string_view kNotRelay1Session = "the relay 1.1 link has no relay 1.1 session";
constexpr std::string_view kBadAccountKey = "bad account key";
constexpr std::string_view kRemovedKeyNotSent =
    "The device was removed, but the new tenant key could not be sent ({}); it is kept on this machine. "
    "Rotate the key to hand a new one to the remaining devices.";
constexpr std::string_view kRotatedKeyNotSent =
    "The new tenant key (epoch {}) is kept on this machine but could not be sent to the devices ({}). "
    "Rotate again to hand a new key to every device.";

std::int64_t now_seconds() { return static_cast<std::int64_t>(unix_now()); }

// The new key of an epoch this device just opened in the log.
struct NewEpoch {
  std::uint64_t epoch = 0;
  TenantKey key;
};

// Keeps a key this device made: stored in the record (through its own wrap,
// so it is checked against the commitment like any other) and saved to the
// state files, before anyone else is sent it.
struct KeepEpochKeyJob {
  SharedTenantClient client;
  std::uint64_t epoch = 0;
  TenantKey key;
  std::expected<void, std::string> operator()() const {
    auto wrapped =
        wrap_tenant_key(client->account_id(), epoch, client->device_id(), client->keys().x_public, key.view());
    if (!wrapped) return std::unexpected(wrapped.error());
    if (auto stored = client->store_epoch_key(epoch, *wrapped); !stored) return stored;
    return save_v2_state(*client);
  }
};

// A device that removed itself keeps no relay 2.0 state.
struct DeleteStateJob {
  SharedTenantClient client;
  void operator()() const { remove_v2_state(client->path()); }
};

struct PairingBlobJob {
  SecretKey key;
  std::string account;
  std::string code;
  std::expected<PairingBlob, std::string> operator()() const { return make_pairing_blob(key.view(), account, code); }
};

RelayTask<void> append_entry(SharedRelayLink link, SharedTenantClient client, std::string kind, Json body) {
  const MembershipLog snapshot = with_v2_state(*client);
  std::vector<LogEntry> entries;
  entries.push_back(new_log_entry(snapshot, kind, body, client->device_id(), client->keys().signing, now_seconds()));
  co_return co_await v2_log_append(std::move(link), std::move(client), std::move(entries));
}

// Refreshes, then appends the entry that opens the next epoch under a fresh
// key: "remove_device" {"device", "epoch", "commit"} when a device is given,
// else "rotate" {"epoch", "commit"}.
RelayTask<NewEpoch> append_new_epoch(SharedRelayLink link, SharedTenantClient client,
                                     std::optional<std::string> removed) {
  auto refreshed = co_await refresh_tenant_state(link);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  NewEpoch made;
  made.epoch = with_v2_state(*client).epoch + 1;
  fill_random(made.key.mut());
  Json body = Json::object();
  if (removed) body["device"] = *removed;
  body["epoch"] = made.epoch;
  body["commit"] = epoch_commit_hash(client->account_id(), made.epoch, made.key.view());
  auto appended = co_await append_entry(link, client, removed ? "remove_device" : "rotate", std::move(body));
  if (!appended) co_return std::unexpected(appended.error());
  co_return made;
}

}  // namespace

std::vector<std::string> moving_device_ids(const Json& devices) {
  std::vector<std::string> ids;
  if (!devices.is_array()) return ids;
  for (const Json& device : devices) {
    if (!device.is_object()) continue;
    auto id = device.find("id");
    if (id == device.end() || !id->is_string()) continue;
    auto me = device.find("me");
    if (me != device.end() && *me == true) continue;
    if (const std::string* kind = json_member_string(device, "kind"); kind && *kind == "browser") continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

// ---- Tasks that open their own links ----

RelayTask<SharedTenantClient> relay_join_task(std::string state_path, std::string url, std::string code,
                                              std::string name) {
  return join_tenant(std::move(state_path), std::move(url), std::move(code), std::move(name),
                     std::string(kFlowLinkKind));
}

RelayTask<SharedTenantClient> relay_recover_task(std::string state_path, std::string url, std::string code,
                                                 std::string name) {
  return recover_tenant(std::move(state_path), std::move(url), std::move(code), std::move(name),
                        std::string(kFlowLinkKind));
}

RelayTask<CreatedTenant> relay_create_task(std::string state_path, std::string url, std::string invite,
                                           std::optional<std::string> token, std::string name,
                                           SharedRecoverySlot slot) {
  return create_tenant(std::move(state_path), std::move(url), std::move(invite), std::move(name),
                       std::string(kFlowLinkKind), std::move(token), std::nullopt, std::move(slot));
}

RelayTask<UpgradeResult> relay_upgrade_task(std::string state_path, std::string url, std::string invite,
                                            std::optional<std::string> token, std::string name,
                                            SecretBytes device_secret, std::uint64_t pending,
                                            SharedRecoverySlot slot) {
  auto created = co_await create_tenant(std::move(state_path), std::move(url), std::move(invite), std::move(name),
                                        std::string(kFlowLinkKind), std::move(token), std::move(device_secret),
                                        std::move(slot));
  if (!created) co_return std::unexpected(created.error());
  UpgradeResult result;
  result.client = created->client;
  result.recovery_code = std::move(created->recovery_code);
  result.error = std::move(created->error);
  if (result.error || pending == 0) co_return result;

  auto link = co_await connect_relay(result.client, std::string(kFlowLinkKind));
  if (!link) {
    result.error = link.error();
    co_return result;
  }
  auto code = co_await issue_ticket(*link, result.client, Role::operator_, kMoveValiditySec, pending);
  fail_pending_requests(**link);
  if (code) result.pairing_code = std::move(*code);
  else result.error = code.error();
  co_return result;
}

// ---- Tasks on a holder's link ----

RelayTask<Json> relay_devices_task(SharedRelayLink link) { return relay_list_devices(std::move(link)); }

RelayTask<Json> relay_revoke_task(SharedRelayLink link, std::string device) {
  Json frame = Json::object();
  frame["type"] = "revoke";
  frame["device"] = std::move(device);
  return relay_request(std::move(link), std::move(frame), kRevokeRequestTimeout);
}

RelayTask<std::string> relay_ticket_task(SharedRelayLink link, SharedTenantClient client, Role role) {
  return issue_ticket(std::move(link), std::move(client), role, kPairValiditySec, 1);
}

RelayTask<std::string> relay_pair_code_task(SharedRelayLink link) {
  const std::string code = new_pairing_code();
  const std::any any = link->relay_session->as_any();
  const auto* const* session = std::any_cast<const AccountSession*>(&any);
  if (session == nullptr || *session == nullptr) co_return std::unexpected(std::string(kNotRelay1Session));
  const AccountIdentity& identity = (*session)->identity();
  auto key_bytes = account_key(identity);
  if (!key_bytes) co_return std::unexpected(key_bytes.error());
  auto key = SecretKey::from(key_bytes->view());
  if (!key) co_return std::unexpected(std::string(kBadAccountKey));
  PairingBlobJob job{*key, identity_field(identity, "account"), code};
  auto made = co_await run_blocking(std::move(job));
  if (!made) co_return std::unexpected(made.error());

  Json frame = Json::object();
  frame["type"] = "pair_create";
  frame["lookup"] = made->lookup;
  frame["blob"] = made->blob;
  frame["token_hash"] = made->token_hash;
  wipe(made->token);
  auto reply = co_await relay_request(link, std::move(frame), kPairCreateTimeout);
  if (!reply) co_return std::unexpected(reply.error());
  co_return format_pairing_code(code);
}

RelayTask<void> relay_remove_device_task(SharedRelayLink link, SharedTenantClient client, std::string device) {
  auto made = co_await append_new_epoch(link, client, device);
  if (!made) co_return std::unexpected(made.error());
  if (device == client->device_id()) {
    // The relay holds the removal: this device is no longer a member, so its
    // state goes whatever becomes of the key; the wraps below are made from
    // the record in memory.
    DeleteStateJob erase{client};
    co_await run_blocking(std::move(erase));
    co_return co_await v2_epoch_put(link, client, made->epoch, made->key);
  }
  KeepEpochKeyJob keep{client, made->epoch, made->key};
  auto kept = co_await run_blocking(std::move(keep));
  auto put = co_await v2_epoch_put(link, client, made->epoch, made->key);
  if (!put) co_return std::unexpected(fmt::format(fmt::runtime(kRemovedKeyNotSent), put.error()));
  co_return kept;
}

RelayTask<void> relay_grant_task(SharedRelayLink link, SharedTenantClient client, std::string device, Role role) {
  auto refreshed = co_await refresh_tenant_state(link);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  Json body = Json::object();
  body["device"] = std::move(device);
  body["role"] = std::string(role_name(role));
  co_return co_await append_entry(std::move(link), std::move(client), "grant", std::move(body));
}

RelayTask<void> relay_rename_task(SharedRelayLink link, SharedTenantClient client, std::string name) {
  return publish_device_name(std::move(link), std::move(client), std::move(name));
}

RelayTask<std::uint64_t> relay_rotate_task(SharedRelayLink link, SharedTenantClient client) {
  auto made = co_await append_new_epoch(link, client, std::nullopt);
  if (!made) co_return std::unexpected(made.error());
  KeepEpochKeyJob keep{client, made->epoch, made->key};
  auto kept = co_await run_blocking(std::move(keep));
  auto put = co_await v2_epoch_put(link, client, made->epoch, made->key);
  if (!put) co_return std::unexpected(fmt::format(fmt::runtime(kRotatedKeyNotSent), made->epoch, put.error()));
  if (!kept) co_return std::unexpected(kept.error());
  co_return made->epoch;
}

}  // namespace lorquin
