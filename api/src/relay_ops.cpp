// The task bodies of the relay actions: each runs on the relay runtime while
// the command's thread waits in the bridge. File writes, PBKDF2 and other
// slow work go to the blocking pool as named jobs handed over moved (GCC 12
// may destroy a temporary of a co_await expression twice), and no co_await
// sits in an if-initialiser for the same reason.
#include "api/src/relay_ops.hpp"

#include <any>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/ending.hpp"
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
// What a new epoch left where, once the relay holds the entry that opens it;
// filled with the epoch, then the first and the second failure.
constexpr std::string_view kRotatedKeyNotSent =
    "The new tenant key (epoch {0}) is kept on this machine but could not be sent to the devices ({1}). "
    "Rotate again to hand a new key to every device.";
constexpr std::string_view kRotatedNotSaved =
    "New tenant key made (epoch {0}) and sent to every current device, but this machine could not save it ({1}); "
    "it takes the entry and its key from the relay again at its next connection.";
constexpr std::string_view kRotatedKeyLost =
    "The relay holds the new entry (epoch {0}), but the new tenant key could neither be sent to the devices ({1}) "
    "nor saved on this machine ({2}). Rotate again to hand a new key to every device.";
constexpr std::string_view kRotatedNotTaken =
    "The relay holds the new entry (epoch {0}), but this machine could not take it in ({1}); the new tenant key was "
    "neither kept nor sent.";
constexpr std::string_view kRemovedKeyNotSent =
    "The device was removed, but the new tenant key could not be sent ({1}); it is kept on this machine. "
    "Rotate the key to hand a new one to the remaining devices.";
constexpr std::string_view kRemovedNotSaved =
    "The device was removed and the remaining devices received the new tenant key (epoch {0}), but this machine "
    "could not save the change ({1}); it takes both from the relay again at its next connection.";
constexpr std::string_view kRemovedKeyLost =
    "The device was removed, but the new tenant key (epoch {0}) could neither be sent ({1}) nor saved on this "
    "machine ({2}). Rotate the key to hand a new one to the remaining devices.";
constexpr std::string_view kRemovedNotTaken =
    "The relay holds the removal (epoch {0}), but this machine could not take it in ({1}); the new tenant key was "
    "neither kept nor sent.";

std::int64_t now_seconds() { return static_cast<std::int64_t>(unix_now()); }

// A new epoch whose entry the relay holds.
struct NewEpoch {
  NewEpochKey made;
  std::vector<LogEntry> entries;
  Json answer;
  // This device, to be removed, was no member of the log brought up to
  // date: nothing was sent.
  bool already_out = false;
};

// After the relay took the entry: checked into the record with the relay's
// answer; then, unless the entry is this device's own removal (whose state
// goes instead), the new key is kept beside it and both are saved at once.
struct KeepNewEpochJob {
  SharedTenantClient client;
  NewEpoch epoch;
  bool save = true;
  // Whether the record took the entry in, and what its save gave.
  struct Result {
    std::expected<void, std::string> taken;
    std::expected<void, std::string> saved;
  };
  Result operator()() const {
    Result result;
    result.taken = take_appended(*client, epoch.entries, epoch.answer);
    if (!result.taken) return result;
    if (auto kept = client->keep_epoch_key(epoch.made); !kept) {
      result.saved = kept;
      return result;
    }
    if (save) result.saved = save_v2_state(*client);
    return result;
  }
};

struct PairingBlobJob {
  SecretKey key;
  std::string account;
  std::string code;
  [[nodiscard]] std::expected<PairingBlob, std::string> operator()() const { return make_pairing_blob(key.view(), account, code); }
};

[[nodiscard]] RelayTask<void> append_entry(SharedRelayLink link, SharedTenantClient client, std::string kind, Json body) {
  const MembershipLog snapshot = with_v2_state(*client);
  std::vector<LogEntry> entries;
  entries.push_back(new_log_entry(snapshot, kind, body, client->device_id(), client->keys().signing, now_seconds()));
  co_return co_await v2_log_append(std::move(link), std::move(client), std::move(entries));
}

// Refreshes, then sends the entry that opens the next epoch under a fresh
// key: "remove_device" {"device", "epoch", "commit"} when a device is given,
// else "rotate" {"epoch", "commit"}. An error means the relay does not hold it.
[[nodiscard]] RelayTask<NewEpoch> send_new_epoch(SharedRelayLink link, SharedTenantClient client,
                                                 std::optional<std::string> removed) {
  auto refreshed = co_await refresh_tenant_state(link);
  NewEpoch epoch;
  const MembershipLog snapshot = with_v2_state(*client);
  // A removal of this device that an earlier leave got the relay to take,
  // but whose files stayed: only the files are left to remove. The record
  // took the relay's log in even when it could not save it, and a record on
  // its way out needs no save: the caller removes its files, or says why not.
  if (removed && *removed == client->device_id() && !snapshot.members.contains(*removed) &&
      !fork_reason(*client)) {
    epoch.already_out = true;
    co_return epoch;
  }
  if (!refreshed) co_return std::unexpected(refreshed.error());
  epoch.made.epoch = snapshot.epoch + 1;
  fill_random(epoch.made.key.mut());
  Json body = Json::object();
  if (removed) body["device"] = *removed;
  body["epoch"] = epoch.made.epoch;
  body["commit"] = epoch_commit_hash(client->account_id(), epoch.made.epoch, epoch.made.key.view());
  epoch.entries.push_back(new_log_entry(snapshot, removed ? "remove_device" : "rotate", body, client->device_id(),
                                        client->keys().signing, now_seconds()));
  auto answer = co_await v2_send_entries(link, client, epoch.entries);
  if (!answer) co_return std::unexpected(answer.error());
  epoch.answer = std::move(*answer);
  co_return epoch;
}

// The texts of a new epoch that did not end well, in the order the steps
// fail: the record did not take the entry in, or the key was sent, saved,
// both or neither.
struct EpochTexts {
  std::string_view not_taken, not_saved, not_sent, lost;
};

// Once the relay holds the entry, the key goes to the members whatever the
// save did: the relay's log names the new epoch, and a key kept nowhere
// would leave it without one.
[[nodiscard]] RelayTask<void> finish_new_epoch(SharedRelayLink link, SharedTenantClient client, NewEpoch epoch,
                                               EpochTexts texts) {
  const std::uint64_t number = epoch.made.epoch;
  const TenantKey key = epoch.made.key;
  KeepNewEpochJob keep{client, std::move(epoch)};
  std::optional<UnbrokenStep> step(std::in_place, "new epoch");
  const auto kept = co_await run_blocking(std::move(keep));
  step.reset();
  auto failed = [number](std::string_view form, const std::string& first, const std::string& second = {}) {
    return std::unexpected(fmt::format(fmt::runtime(form), number, first, second));
  };
  // Without the entry the record's members are those before it: no wraps.
  if (!kept.taken) co_return failed(texts.not_taken, kept.taken.error());
  auto put = co_await v2_epoch_put(link, client, number, key);
  if (put && kept.saved) co_return std::expected<void, std::string>{};
  if (!put && kept.saved) co_return failed(texts.not_sent, put.error());
  if (put) co_return failed(texts.not_saved, kept.saved.error());
  co_return failed(texts.lost, put.error(), kept.saved.error());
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
                                              std::string name, FlowStage stage) {
  return join_tenant(std::move(state_path), std::move(url), std::move(code), std::move(name),
                     std::string(kFlowLinkKind), std::move(stage));
}

RelayTask<SharedTenantClient> relay_recover_task(std::string state_path, std::string url, std::string code,
                                                 std::string name, FlowStage stage) {
  return recover_tenant(std::move(state_path), std::move(url), std::move(code), std::move(name),
                        std::string(kFlowLinkKind), std::move(stage));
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
  return relay_request(std::move(link), std::move(frame), link_limits().revoke);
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
  auto reply = co_await relay_request(link, std::move(frame), link_limits().pair_create);
  if (!reply) co_return std::unexpected(reply.error());
  co_return format_pairing_code(code);
}

RelayTask<bool> relay_remove_device_task(SharedRelayLink link, SharedTenantClient client, std::string device) {
  auto sent = co_await send_new_epoch(link, client, device);
  if (!sent) co_return std::unexpected(sent.error());
  if (sent->already_out) co_return false;
  if (device == client->device_id()) {
    // The relay holds the removal: this device is no longer a member, so its
    // state goes whatever becomes of the key; the wraps below are made from
    // the record in memory, with the removal taken in.
    const NewEpochKey made = sent->made;
    KeepNewEpochJob take{client, std::move(*sent), false};
    const auto taken = co_await run_blocking(std::move(take));
    // A record that could not take its own removal in (a relay that shows
    // another log) stays as it is, stopped.
    if (!taken.taken)
      co_return std::unexpected(fmt::format(fmt::runtime(kRemovedNotTaken), made.epoch, taken.taken.error()));
    auto put = co_await v2_epoch_put(link, client, made.epoch, made.key);
    if (!put) co_return std::unexpected(put.error());
    co_return true;
  }
  auto finished = co_await finish_new_epoch(link, client, std::move(*sent),
                                            {kRemovedNotTaken, kRemovedNotSaved, kRemovedKeyNotSent, kRemovedKeyLost});
  if (!finished) co_return std::unexpected(finished.error());
  co_return true;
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
  auto sent = co_await send_new_epoch(link, client, std::nullopt);
  if (!sent) co_return std::unexpected(sent.error());
  const std::uint64_t epoch = sent->made.epoch;
  auto finished = co_await finish_new_epoch(link, client, std::move(*sent),
                                            {kRotatedNotTaken, kRotatedNotSaved, kRotatedKeyNotSent, kRotatedKeyLost});
  if (!finished) co_return std::unexpected(finished.error());
  co_return epoch;
}

}  // namespace lorquin
