#pragma once
// Inside the relay actions: what the action entry hands to the membership
// actions, the one step that runs an operation on a holder's live link, and
// the task bodies the actions run on the relay runtime. Included only by the
// relay module's own .cpp files: it brings Asio in.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/src/relay.hpp"
#include "relay/src/async.hpp"
#include "relay/src/lib.hpp"
#include "relay/src/v2.hpp"
#include "relay/src/v2client.hpp"
#include "relay/src/viewer.hpp"

namespace lorquin {

// The bridge waits of the operations: RelayWaits (relay.hpp).
// The requests the tasks send themselves are under the link's limits
// (LinkLimits, conn.hpp).
// Pairing codes of the pair action, and the invitation of a move to relay 2.0.
inline constexpr std::int64_t kPairValiditySec = 600;
inline constexpr std::int64_t kMoveValiditySec = 604800;
inline constexpr std::string_view kDeviceKind = "linux";
inline constexpr std::string_view kFlowLinkKind = "viewer";

// What the action entry hands to the membership actions; borrowed for the call.
struct RelayActionInput {
  std::string state_path;
  std::string action;
  std::optional<std::string> url;
  const Json& request;
  std::string name;
  ApiContext& context;
  AccountIdentity& identity;
  SharedTenantClient session;
};

// Every relay action but the terminal ones: a reply, or an error text that the
// entry turns into one (and cleans up after).
[[nodiscard]] std::expected<Json, std::string> relay_account_action(const RelayActionInput& input);

// The "id" of each listed device that is neither this one ("me" true) nor a
// browser, in list order.
std::vector<std::string> moving_device_ids(const Json& devices);

// The holder's live link (reused, checked or opened), then the task made from
// it run on the relay runtime under `timeout`. Without a link the task is
// never made and its inputs are dropped with `make_task`.
template <class T, class MakeTask>
[[nodiscard]] std::expected<T, std::string> relay_op_with_link(LinkHolder& holder, std::chrono::milliseconds timeout,
                                                               MakeTask make_task) {
  auto link = viewer_link(holder);
  if (!link) return std::unexpected(link.error());
  return run_on_relay_runtime<T>(make_task(std::move(*link)), timeout);
}

// ---- Tasks that open their own links ----

// `stage` follows the flow (see FlowStage).
[[nodiscard]] RelayTask<SharedTenantClient> relay_join_task(std::string state_path, std::string url, std::string code,
                                                            std::string name, FlowStage stage);
[[nodiscard]] RelayTask<SharedTenantClient> relay_recover_task(std::string state_path, std::string url, std::string code,
                                                               std::string name, FlowStage stage);
// `slot` holds the recovery code, given out once the relay may hold the account.
[[nodiscard]] RelayTask<CreatedTenant> relay_create_task(std::string state_path, std::string url, std::string invite,
                                                         std::optional<std::string> token, std::string name,
                                                         SharedRecoverySlot slot);

// What a move to relay 2.0 made. Once the account exists the recovery code is
// always there; `error` then says which later step failed.
struct UpgradeResult {
  SharedTenantClient client;
  std::string recovery_code;
  std::optional<std::string> pairing_code;
  std::optional<std::string> error;
};
[[nodiscard]] RelayTask<UpgradeResult> relay_upgrade_task(std::string state_path, std::string url, std::string invite,
                                                          std::optional<std::string> token, std::string name,
                                                          SecretBytes device_secret, std::uint64_t pending,
                                                          SharedRecoverySlot slot);

// ---- Tasks on a holder's link ----

[[nodiscard]] RelayTask<Json> relay_devices_task(SharedRelayLink link);
[[nodiscard]] RelayTask<Json> relay_revoke_task(SharedRelayLink link, std::string device);
// The pairing code in display form.
[[nodiscard]] RelayTask<std::string> relay_ticket_task(SharedRelayLink link, SharedTenantClient client, Role role);
[[nodiscard]] RelayTask<std::string> relay_pair_code_task(SharedRelayLink link);
// Removing a member or rotating the key: once the relay holds the entry of
// the new epoch, its key is handed to the members whatever this machine's
// save did, and a failure says what the relay, the members and this machine
// were left with. Removing this device itself: the record takes the removal
// in (it is then no member of its own verified log), the new key is handed
// to the others (a failure of that is the bare error text), and the state
// files are left to the caller, which removes them once the record shows
// the removal, whatever else failed. False when this device, brought up to
// date, was no member any more: nothing was sent.
[[nodiscard]] RelayTask<bool> relay_remove_device_task(SharedRelayLink link, SharedTenantClient client, std::string device);
[[nodiscard]] RelayTask<void> relay_grant_task(SharedRelayLink link, SharedTenantClient client, std::string device, Role role);
[[nodiscard]] RelayTask<void> relay_rename_task(SharedRelayLink link, SharedTenantClient client, std::string name);
// The new epoch.
[[nodiscard]] RelayTask<std::uint64_t> relay_rotate_task(SharedRelayLink link, SharedTenantClient client);

}  // namespace lorquin
