#include "api/src/relay.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/src/account.hpp"
#include "api/src/config.hpp"
#include "api/src/machine.hpp"
#include "api/src/relay_ops.hpp"
#include "api/src/share.hpp"
#include "api/src/termhost.hpp"
#include "api/src/util.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/lanproto.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"
#include "relay/src/codes.hpp"
#include "relay/src/http.hpp"
#include "relay/src/lib.hpp"
#include "relay/src/v2client.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

// Whatever the action did stands; only the agent's link restart is missing.
constexpr std::string_view kRestartNotAsked = "{} The agent was not asked to restart its relay links: {}.";

ordered_json make_reply(bool ok, std::string message) {
  ordered_json reply = ordered_json::object();
  reply["ok"] = ok;
  reply["message"] = std::move(message);
  return reply;
}

ordered_json end_session_action(const ordered_json& request) {
  const std::string sid = json_member_string_or(request, "sid");
  if (end_terminal_session(sid)) return reply_ok("Session ended.");
  return reply_error("That session is no longer open.");
}

ordered_json settings_action(const ordered_json& request) {
  const bool enabled = json_is_true(member_or_null(request, "enabled"));
  auto ask_it = request.find("ask");
  const bool ask = !(ask_it != request.end() && ask_it->is_boolean() && !ask_it->get<bool>());
  std::vector<std::string> allowed;
  if (auto it = request.find("allowed"); it != request.end() && it->is_array()) {
    for (const auto& id : *it)
      if (id.is_string() && is_device_id(id.get_ref<const std::string&>()))
        allowed.push_back(id.get<std::string>());
  }
  auto saved = save_terminal_settings(enabled, ask, std::move(allowed));
  if (!saved) return reply_error("Could not save: " + saved.error());
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["settings"] = terminal_settings_json(*saved);
  reply["message"] = "Saved.";
  return reply;
}

}  // namespace

nlohmann::ordered_json relay_terminal_action(const nlohmann::ordered_json& request) {
  // find() on anything but an object answers end().
  auto action = request.find("action");
  if (action != request.end() && action->is_string()) {
    const auto& word = action->get_ref<const std::string&>();
    if (word == "end") return end_session_action(request);
    if (word == "settings") return settings_action(request);
  }
  return reply_error("Unknown action.");
}

ordered_json reply_ok(std::string message) { return make_reply(true, std::move(message)); }

ordered_json reply_error(std::string message) { return make_reply(false, std::move(message)); }

std::string default_relay2_url() { return std::string(kDefaultRelayUrlV2); }

std::string relay2_identity_path() { return join_path(config_dir(), kIdentityFileV2); }

std::expected<SharedTenantClient, std::string> load_tenant_state() { return load_v2_state(relay2_identity_path()); }

std::expected<void, std::string> request_relay_restart() {
  const std::string dir = data_dir();
  std::vector<std::string> failed;
  // The second is written whatever became of the first.
  for (const std::string_view marker : {kRelayRestartMarker, kRelay2RestartMarker})
    if (auto written = write_private_file(join_path(dir, marker), "1"); !written)
      failed.push_back(std::move(written.error()));
  if (failed.empty()) return {};
  return std::unexpected(fmt::format("{}", fmt::join(failed, "; ")));
}

nlohmann::ordered_json with_relay_restart(nlohmann::ordered_json reply) {
  auto restarted = request_relay_restart();
  if (restarted) return reply;
  reply["ok"] = false;
  reply["message"] = fmt::format(fmt::runtime(kRestartNotAsked), json_member_string_or(reply, "message"),
                                 restarted.error());
  return reply;
}

std::string relay_identity_path() { return join_path(config_dir(), "relay-identity.json"); }

RelayView read_relay_view() {
  const AccountIdentity identity = load_relay_identity(relay_identity_path());
  return RelayView{identity_complete(identity), relay_url_or_default(identity), identity_field(identity, "device")};
}

// ---- Relay actions -----------------------------------------------------------------

namespace {

constexpr std::string_view kBadRelayAddress = "The relay address must start with https://";
constexpr std::string_view kAlreadyConnected = "Already connected to a relay.";
constexpr std::string_view kNotConnectedAction = "Not connected to a relay.";
constexpr std::string_view kUnknownAction = "Unknown action.";
constexpr std::string_view kConnected = "Connected. This machine now appears on your other devices.";
constexpr std::string_view kRecovered = "Connected with your recovery code.";
constexpr std::string_view kCreatedV1 = "Account created. Write down the recovery code now.";
constexpr std::string_view kCreatedV2 = "Account created. Write down the recovery code now: it is shown only once.";
constexpr std::string_view kAccountExists =
    "The account exists on the relay: write down the recovery code now, it is shown only once.";
constexpr std::string_view kAccountMayExist =
    "The relay may have registered the account: write down the recovery code now, it is shown only once.";
constexpr std::string_view kSignInFirst =
    "Sign in first (Settings → Account, or lorquin login): a new relay 2.0 account needs a confirmed email address.";
constexpr std::string_view kNothingToMove = "Nothing to move: this machine is not on relay 1.1, or already on 2.0.";
constexpr std::string_view kNoV2Yet = "That relay does not offer 2.0 yet.";
constexpr std::string_view kMoved =
    "Moved to relay 2.0. Write down the new recovery code now (shown once). Your other machines move over "
    "automatically when they are online.";
constexpr std::string_view kMovedAccountExists =
    "The relay 2.0 account exists: write down the new recovery code now (shown once).";
constexpr std::string_view kMovedAccountMayExist =
    "The relay may have registered the relay 2.0 account: write down the new recovery code now (shown once).";
constexpr std::string_view kMovedOfferNotSaved =
    "Moved to relay 2.0, but relay2-offer.json could not be written ({}), so your other machines will not move "
    "over by themselves: join them with the code {}. Write down the new recovery code now (shown once).";
constexpr std::string_view kV2RecoveryNotice =
    "On relay 2.0 the recovery code is shown only once, when the account is made; this machine does not keep it.";
constexpr std::string_view kRolesNeedV2 = "Roles need relay 2.0.";
constexpr std::string_view kUnknownRole = "Unknown role.";
constexpr std::string_view kRoleChanged = "Role changed to {}.";
constexpr std::string_view kRenamed = "Renamed.";
constexpr std::string_view kRemovedV2 = "Removed. A new tenant key was made for the remaining devices.";
constexpr std::string_view kRemovedV1 = "Removed.";
constexpr std::string_view kLeftKeyNotSent =
    "This machine was removed and its relay 2.0 files are gone, but the new tenant key could not be sent to the "
    "remaining devices ({}). Rotate the key on one of the remaining devices.";
constexpr std::string_view kRemovedFilesStay =
    "This machine was removed from its relay 2.0 account, but its relay 2.0 files could not be removed ({}); "
    "nothing else was done.";
constexpr std::string_view kFailedNotCleanedUp =
    "{} What the attempt left on this machine could not be removed ({}).";
constexpr std::string_view kLeftKeyNotSentHere =
    "This machine was removed, but the new tenant key could not be sent to the remaining devices ({}). Rotate the "
    "key on one of the remaining devices.";
// What the relay took, then what stayed here: the file and the error.
constexpr std::string_view kLeftFilesStay =
    "{} But this machine's relay 2.0 files could not be removed ({}): remove them before this machine joins again.";
constexpr std::string_view kRemovedV1FileStays =
    "Removed at the relay, but this machine's relay 1.1 identity could not be removed ({}): remove it before "
    "joining again.";
constexpr std::string_view kRotationNeedsV2 = "Key rotation needs relay 2.0 (Move to relay 2.0 first).";
constexpr std::string_view kRotated =
    "New tenant key made (epoch {}). Every current device received it; removed devices did not.";
constexpr std::string_view kRestarted = "Relay connection restarted.";
constexpr std::string_view kWrongOrExpired = "wrong or has expired";
constexpr std::string_view kV2Prefix = "lqr2-";
constexpr std::string_view kOfferFile = "relay2-offer.json";
constexpr std::size_t kMaxDeviceNameChars = 60;

using Expected = std::expected<ordered_json, std::string>;

std::string trimmed_field(const ordered_json& request, std::string_view key) {
  return std::string(trim_unicode_space(json_member_string_or(request, key)));
}

// An error text made a sentence, so that a notice can follow it.
std::string as_sentence(std::string text) {
  if (!text.ends_with('.')) text.push_back('.');
  return text;
}

// The request's "url" trimmed and without trailing "/", none when it has
// none, or the refusal.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> checked_relay_url(const ordered_json& request) {
  const auto given = json_get_str(request, "url");
  if (!given) return std::nullopt;
  std::string_view text = trim_unicode_space(*given);
  if (text.empty()) return std::nullopt;
  while (text.ends_with('/')) text.remove_suffix(1);
  if (!service_address_allowed(text)) return std::unexpected(std::string(kBadRelayAddress));
  return std::string(text);
}

// The request's "name" unless blank (kept untrimmed), else the host name; at
// most 60 characters.
std::string device_name(const ordered_json& request) {
  auto name = json_get_str(request, "name");
  if (!name || trim_unicode_space(*name).empty()) name = host_name();
  return first_chars(std::move(*name), kMaxDeviceNameChars);
}

// What a failed join, create or recover leaves is removed: no half-made
// membership survives. The one exception is a relay 2.0 account that create
// registered and saved: its keys may be the only way back into it. The first
// file that could not be removed, named in the error; the rest is tried all
// the same.
[[nodiscard]] std::expected<void, std::string> clean_up_failed_membership(ApiContext& context, std::string_view action) {
  std::expected<void, std::string> cleaned;
  SharedTenantClient kept;
  if (action == "create") {
    auto loaded = load_tenant_state();
    // State whose lock cannot be taken is neither kept nor removed.
    if (!loaded) cleaned = std::unexpected(std::move(loaded.error()));
    else kept = std::move(*loaded);
  }
  if (cleaned && !kept) cleaned = remove_v2_state(relay2_identity_path());
  context.replace_tenant_session(std::move(kept));
  AccountIdentity identity = load_relay_identity(relay_identity_path());
  if (!identity_complete(identity))
    if (auto deleted = delete_relay_identity(identity); !deleted && cleaned) cleaned = std::move(deleted);
  return cleaned;
}

std::string relay2_url(const RelayActionInput& in) { return in.url.value_or(default_relay2_url()); }
std::string relay1_url(const RelayActionInput& in) { return in.url.value_or(std::string(kDefaultRelayUrlV1)); }

ordered_json recovery_reply(bool ok, const std::string& code, std::string message) {
  ordered_json reply = ordered_json::object();
  reply["ok"] = ok;
  reply["recovery"] = code;
  reply["message"] = std::move(message);
  return reply;
}

// What a create or a move to relay 2.0 tells the owner with its code when a
// step after the registration failed: that the account exists, or may.
const std::string_view& account_notice(const RecoverySlot& slot, const std::string_view& exists,
                                       const std::string_view& may_exist) {
  return slot.registered() == RecoverySlot::Registered::yes ? exists : may_exist;
}

// A later step of a create or a move that failed while memory ran out failed
// for that, whatever it says (see memory_failures).
template <class Made>
void said_for_memory(std::expected<Made, std::string>& made, std::uint64_t failures_before) {
  if (made && made->error && memory_failures() != failures_before) made->error = std::string(kOutOfMemory);
}

// The error, then what the owner must do now.
std::string failed_with_notice(const std::string& error, std::string_view notice) {
  return fmt::format("{} {}", as_sentence(error), notice);
}

// A relay 2.0 record made by a flow becomes the run's record; the 2.0 link is
// opened afresh for it. The reply then asks the agent to restart its links.
void adopt_tenant(const RelayActionInput& in, SharedTenantClient record) {
  in.context.replace_tenant_session(std::move(record));
  viewer_disconnect(in.context.relay2);
}

// The record a relay 2.0 join or recover made: the one it gave back, or,
// when its flow got through its last step and what came after failed (memory
// that ran out while the task let go of its link), the one it saved. None
// when the flow was not done: its error stands.
std::optional<SharedTenantClient> membership_made(const RelayActionInput& in,
                                                  std::expected<SharedTenantClient, std::string>& result) {
  if (result) return std::move(*result);
  if (!in.context.flow_done->load()) return std::nullopt;
  auto saved = load_tenant_state();
  return saved ? std::move(*saved) : nullptr;
}

[[nodiscard]] Expected join_action(const RelayActionInput& in) {
  const std::string code = json_member_string_or(in.request, "code");
  if (relay_health(relay2_url(in))) {
    in.context.note_done_with_flow(kConnected);
    auto joined = run_on_relay_runtime<SharedTenantClient>(
        relay_join_task(in.state_path, relay2_url(in), code, in.name, in.context.flow_done), relay_waits().join);
    if (auto made = membership_made(in, joined)) {
      in.context.note_done(kConnected);
      adopt_tenant(in, std::move(*made));
      return with_relay_restart(reply_ok(std::string(kConnected)));
    }
    // The code may be one of relay 1.1.
    if (joined.error().find(kWrongOrExpired) == std::string::npos) return std::unexpected(joined.error());
  }
  auto v1 = join_by_pairing_code(in.identity, relay1_url(in), code, kDeviceKind, in.name);
  if (!v1) return std::unexpected(v1.error());
  in.context.note_done(kConnected);
  viewer_disconnect(in.context.relay1);
  return reply_ok(std::string(kConnected));
}

[[nodiscard]] Expected create_action(const RelayActionInput& in) {
  const std::string invite = trimmed_field(in.request, "invite");
  RecoverySlot& slot = *in.context.recovery;
  in.context.note_done_with_code(kAccountExists, kAccountMayExist);
  if (!relay_health(relay2_url(in))) {
    auto created = create_account_v1(in.identity, relay1_url(in), invite, kDeviceKind, in.name, &slot);
    if (!created) {
      // The request may have reached the relay before its answer was lost.
      if (const auto code = slot.code())
        return recovery_reply(false, std::string(*code), failed_with_notice(created.error(), kAccountMayExist));
      return std::unexpected(created.error());
    }
    in.context.note_done(created->error ? kAccountExists : kCreatedV1);
    viewer_disconnect(in.context.relay1);
    // The account exists on the relay: its code is shown whatever failed here.
    if (created->error)
      return recovery_reply(false, created->recovery_code, failed_with_notice(*created->error, kAccountExists));
    return recovery_reply(true, created->recovery_code, std::string(kCreatedV1));
  }
  auto token = account_session();
  if (!token) return reply_error(std::string(kSignInFirst));
  const std::uint64_t failures_before = memory_failures();
  auto created = run_on_relay_runtime<CreatedTenant>(
      relay_create_task(in.state_path, relay2_url(in), invite, std::move(token), in.name, in.context.recovery),
      relay_waits().create);
  // Once the relay holds the account, or may (the request had left when
  // memory or the wait ran out before its answer was read), its code is
  // shown whatever failed after.
  said_for_memory(created, failures_before);
  const auto code = slot.code();
  if (code) in.context.note_done(created && !created->error ? kCreatedV2 : account_notice(slot, kAccountExists, kAccountMayExist));
  if (!created) {
    if (!code) return std::unexpected(created.error());
    created = CreatedTenant{nullptr, std::string(*code), created.error()};
  }
  if (created->error) {
    // What was saved is kept, but the agent is not sent to an account left half made.
    if (created->client) in.context.replace_tenant_session(created->client);
    return recovery_reply(false, created->recovery_code,
                          failed_with_notice(*created->error, account_notice(slot, kAccountExists, kAccountMayExist)));
  }
  adopt_tenant(in, created->client);
  return with_relay_restart(recovery_reply(true, created->recovery_code, std::string(kCreatedV2)));
}

[[nodiscard]] Expected recover_action(const RelayActionInput& in) {
  const std::string code = trimmed_field(in.request, "recovery");
  if (code.size() >= kV2Prefix.size() && code.starts_with(kV2Prefix)) {
    in.context.note_done_with_flow(kRecovered);
    auto recovered = run_on_relay_runtime<SharedTenantClient>(
        relay_recover_task(in.state_path, relay2_url(in), code, in.name, in.context.flow_done), relay_waits().recover);
    auto made = membership_made(in, recovered);
    if (!made) return std::unexpected(recovered.error());
    in.context.note_done(kRecovered);
    adopt_tenant(in, std::move(*made));
    return with_relay_restart(reply_ok(std::string(kRecovered)));
  }
  auto v1 = recover_account_v1(in.identity, relay1_url(in), code, kDeviceKind, in.name);
  if (!v1) return std::unexpected(v1.error());
  in.context.note_done(kRecovered);
  viewer_disconnect(in.context.relay1);
  return reply_ok(std::string(kRecovered));
}

std::string move_offer_path() { return join_path(data_dir(), kOfferFile); }

// relay2-offer.json: what the agent needs to bring the remaining devices over.
[[nodiscard]] std::expected<void, std::string> write_move_offer(const std::string& url, const std::string& code,
                                                                const std::vector<std::string>& pending) {
  ordered_json offer = ordered_json::object();
  offer["url"] = url;
  offer["code"] = code;
  offer["expires"] = finite_or_null(unix_now() + static_cast<double>(kMoveValiditySec));
  offer["pending"] = pending;
  return write_private_file(move_offer_path(), dump_json(offer));
}

[[nodiscard]] Expected upgrade_action(const RelayActionInput& in) {
  if (!identity_complete(in.identity) || in.session) return reply_error(std::string(kNothingToMove));
  // The ticket the relay issues for the other machines is saved in the
  // offer, whose lock relay_action holds from here until it is written.
  const std::string url = relay2_url(in);
  if (!relay_health(url)) return reply_error(std::string(kNoV2Yet));
  const std::string invite = trimmed_field(in.request, "invite");
  auto token = account_session();
  if (!token) return reply_error(std::string(kSignInFirst));
  auto devices = relay_op_with_link<Json>(in.context.relay1, relay_waits().upgrade_devices,
                                          [](SharedRelayLink link) { return relay_devices_task(std::move(link)); });
  if (!devices) return std::unexpected(devices.error());
  const std::vector<std::string> pending = moving_device_ids(*devices);
  auto signing = identity_signing_key(in.identity);
  if (!signing) return std::unexpected(signing.error());
  RecoverySlot& slot = *in.context.recovery;
  in.context.note_done_with_code(kMovedAccountExists, kMovedAccountMayExist);
  const std::uint64_t failures_before = memory_failures();
  auto moved = run_on_relay_runtime<UpgradeResult>(
      relay_upgrade_task(in.state_path, url, invite, std::move(token), in.name, SecretBytes(signing->seed().view()),
                         pending.size(), in.context.recovery),
      relay_waits().upgrade);
  // As for create: once the relay holds the account (or may), its code is shown.
  said_for_memory(moved, failures_before);
  const auto code = slot.code();
  if (code) in.context.note_done(moved && !moved->error ? kMoved : account_notice(slot, kMovedAccountExists, kMovedAccountMayExist));
  if (!moved) {
    if (!code) return std::unexpected(moved.error());
    moved = UpgradeResult{nullptr, std::string(*code), std::nullopt, moved.error()};
  }

  std::expected<void, std::string> offered;
  if (!moved->error && moved->pairing_code) offered = write_move_offer(url, *moved->pairing_code, pending);
  viewer_disconnect(in.context.relay2);
  ordered_json reply =
      moved->error ? recovery_reply(false, moved->recovery_code,
                                    failed_with_notice(*moved->error, account_notice(slot, kMovedAccountExists,
                                                                                     kMovedAccountMayExist)))
      : !offered   ? recovery_reply(false, moved->recovery_code,
                                    fmt::format(fmt::runtime(kMovedOfferNotSaved), offered.error(),
                                                *moved->pairing_code))
                   : recovery_reply(true, moved->recovery_code, std::string(kMoved));
  if (!moved->client) return reply;
  in.context.replace_tenant_session(moved->client);
  return with_relay_restart(std::move(reply));
}

[[nodiscard]] Expected recovery_action(const RelayActionInput& in) {
  if (in.session) return reply_error(std::string(kV2RecoveryNotice));
  auto key = account_key(in.identity);
  if (!key) return std::unexpected(key.error());
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["recovery"] = recovery_code_v1(identity_field(in.identity, "account"), key->view());
  return reply;
}

ordered_json pair_reply(const std::string& code, const std::string& relay_url, std::optional<Role> role) {
  const std::string link = relay_url + "/#" + code;
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["code"] = code;
  reply["link"] = link;
  auto qr = qr_svg(link);
  reply["qr"] = qr ? ordered_json(std::move(*qr)) : ordered_json(nullptr);
  reply["expires"] = kPairValiditySec;
  if (role) reply["role"] = std::string(role_name(*role));
  return reply;
}

// Once a stop reason is recorded nothing is appended, wrapped, handed out or
// sealed for the account; the refusal comes before any link is opened.
[[nodiscard]] std::expected<void, std::string> not_stopped(const RelayActionInput& in) {
  if (!in.session) return {};
  return require_not_stopped(*in.session);
}

[[nodiscard]] Expected pair_action(const RelayActionInput& in) {
  if (in.session) {
    if (auto going = not_stopped(in); !going) return std::unexpected(going.error());
    // Owners are made only by recovery, never by a pairing code.
    const std::string wanted = json_member_string_or(in.request, "role");
    const Role role = wanted == "viewer" ? Role::viewer : wanted == "admin" ? Role::admin
                                                                            : Role::operator_;
    auto code = relay_op_with_link<std::string>(
        in.context.relay2, relay_waits().pair,
        [client = in.session, role](SharedRelayLink link) { return relay_ticket_task(std::move(link), client, role); });
    if (!code) return std::unexpected(code.error());
    return pair_reply(*code, in.session->relay_url(), role);
  }
  auto code = relay_op_with_link<std::string>(in.context.relay1, relay_waits().pair,
                                              [](SharedRelayLink link) { return relay_pair_code_task(std::move(link)); });
  if (!code) return std::unexpected(code.error());
  return pair_reply(*code, relay_url_or_default(in.identity), std::nullopt);
}

[[nodiscard]] Expected grant_action(const RelayActionInput& in) {
  if (!in.session) return reply_error(std::string(kRolesNeedV2));
  if (auto going = not_stopped(in); !going) return std::unexpected(going.error());
  const auto role = parse_role(json_member_string_or(in.request, "role"));
  if (!role || !json_get_str(in.request, "role")) return reply_error(std::string(kUnknownRole));
  auto granted = relay_op_with_link<void>(
      in.context.relay2, relay_waits().grant,
      [client = in.session, device = json_member_string_or(in.request, "device"), role = *role](SharedRelayLink link) {
        return relay_grant_task(std::move(link), client, device, role);
      });
  if (!granted) return std::unexpected(granted.error());
  return reply_ok(fmt::format(fmt::runtime(kRoleChanged), role_name(*role)));
}

[[nodiscard]] Expected rename_action(const RelayActionInput& in) {
  if (in.session) {
    if (auto going = not_stopped(in); !going) return std::unexpected(going.error());
    auto renamed = relay_op_with_link<void>(
        in.context.relay2, relay_waits().rename,
        [client = in.session, name = in.name](SharedRelayLink link) { return relay_rename_task(std::move(link), client, name); });
    if (!renamed) return std::unexpected(renamed.error());
  }
  if (identity_complete(in.identity)) {
    const std::string sealed = seal_device_name_v1(in.identity, in.name);
    auto link = viewer_link(in.context.relay1);
    if (!link) return std::unexpected(link.error());
    ordered_json frame = ordered_json::object();
    frame["type"] = "rename";
    frame["name"] = sealed;
    auto sent = link_send(**link, frame);
    if (!sent) return std::unexpected(sent.error());
  }
  return reply_ok(std::string(kRenamed));
}

// A relay 2.0 record whose own verified log no longer holds this device: the
// machine was removed from its account (a leave whose files stayed, or
// another member), and only its files are left.
bool removed_from_account(const TenantClient& record) {
  const MembershipLog state = with_v2_state(record);
  return state.count > 0 && !state.members.contains(record.device_id());
}

// This machine is out of its relay 2.0 account: no state of it stays, and
// the agent is told. The file that could not be removed, named in the error;
// the record stays whole, and once it shows the removal (a later run took
// the relay's log in) the next leave or join removes it.
[[nodiscard]] std::expected<void, std::string> left_relay2(const RelayActionInput& in) {
  auto removed = remove_v2_state(in.session->path());
  if (removed) in.context.replace_tenant_session(nullptr);
  return removed;
}

// What a leave of relay 2.0 did at the relay, with what it could not do here.
// The agent's link is that of a device the relay has removed, either way, so
// it is asked to restart it whatever became of the files.
ordered_json left_reply(const std::expected<void, std::string>& files, std::string done) {
  if (files) return with_relay_restart(reply_ok(std::move(done)));
  return with_relay_restart(
      reply_error(fmt::format(fmt::runtime(kLeftFilesStay), as_sentence(std::move(done)), files.error())));
}

[[nodiscard]] Expected revoke_action(const RelayActionInput& in) {
  const std::string device = json_member_string_or(in.request, "device");
  const bool self = in.session && device == in.session->device_id();
  // Removed already, as the files show: only they are left to go.
  if (self && removed_from_account(*in.session)) return left_reply(left_relay2(in), std::string(kRemovedV1));
  if (in.session && with_v2_state(*in.session).members.contains(device)) {
    if (auto going = not_stopped(in); !going) return std::unexpected(going.error());
    auto removed = relay_op_with_link<bool>(
        in.context.relay2, relay_waits().remove,
        [client = in.session, device](SharedRelayLink link) { return relay_remove_device_task(std::move(link), client, device); });
    // Once the relay holds this machine's removal (the task checks it into
    // the record as soon as the relay took it) the machine is no longer a
    // member, whatever failed after it, the wait's time-out included.
    const bool out = self && !with_v2_state(*in.session).members.contains(device);
    if (!removed && !out) return std::unexpected(removed.error());
    viewer_disconnect(in.context.relay2);
    if (!out) return reply_ok(std::string(kRemovedV2));
    const auto files = left_relay2(in);
    if (!removed) {
      if (files) return with_relay_restart(reply_error(fmt::format(fmt::runtime(kLeftKeyNotSent), removed.error())));
      return left_reply(files, fmt::format(fmt::runtime(kLeftKeyNotSentHere), removed.error()));
    }
    return left_reply(files, std::string(*removed ? kRemovedV2 : kRemovedV1));
  }
  auto revoked = relay_op_with_link<Json>(in.context.relay1, relay_waits().revoke_v1,
                                          [device](SharedRelayLink link) { return relay_revoke_task(std::move(link), device); });
  if (!revoked) return std::unexpected(revoked.error());
  if (device == identity_field(in.identity, "device")) {
    viewer_disconnect(in.context.relay1);
    if (auto deleted = delete_relay_identity(in.identity); !deleted)
      return reply_error(fmt::format(fmt::runtime(kRemovedV1FileStays), deleted.error()));
  }
  return reply_ok(std::string(kRemovedV1));
}

[[nodiscard]] Expected rotate_action(const RelayActionInput& in) {
  if (!in.session) return reply_error(std::string(kRotationNeedsV2));
  if (auto going = not_stopped(in); !going) return std::unexpected(going.error());
  auto epoch = relay_op_with_link<std::uint64_t>(
      in.context.relay2, relay_waits().rotate,
      [client = in.session](SharedRelayLink link) { return relay_rotate_task(std::move(link), client); });
  if (!epoch) return std::unexpected(epoch.error());
  return reply_ok(fmt::format(fmt::runtime(kRotated), *epoch));
}

ordered_json restart_action(const RelayActionInput& in) {
  viewer_disconnect(in.context.relay1);
  viewer_disconnect(in.context.relay2);
  return with_relay_restart(reply_ok(std::string(kRestarted)));
}

// The actions whose change at the relay this machine saves in its relay
// 2.0 state (a new membership, or one it holds): "rename" too, as the link
// it opens may take in a longer log or an epoch key.
bool saves_relay2_state(std::string_view action) {
  for (std::string_view saving : {"join", "create", "recover", "upgrade", "pair", "grant", "rename", "revoke", "rotate"})
    if (action == saving) return true;
  return false;
}

// The locks a relay action holds from before it asks the relay until what
// the relay did is saved. Each is taken here only, in the one order of their
// ranks (kRankRelay2State, kRankRelayIdentity, kRankMoveOffer), which the
// holds and every other use of those locks enforce (one ranked below a lock
// this process holds is refused): two commands never each hold what the
// other waits for.
enum ActionLock : unsigned {
  kRelay2StateLock = 1U << 0,
  kRelayIdentityLock = 1U << 1,
  kMoveOfferLock = 1U << 2,
};

class ActionLocks {
 public:
  ActionLocks() = default;
  ActionLocks(const ActionLocks&) = delete;
  ActionLocks& operator=(const ActionLocks&) = delete;
  ~ActionLocks() {
    for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) slot->hold = LockHold();
  }

  // Takes, in their order, the locks of `wanted` that were not tried yet. A
  // folder that takes no lock file (read-only) leaves that lock unheld, with
  // why (unmade()). The error of a lock that cannot be had, the refusal of
  // one ranked below a lock held already among them.
  [[nodiscard]] std::expected<void, std::string> take(unsigned wanted) {
    for (Slot& slot : slots_) {
      if ((wanted & slot.lock) == 0 || slot.tried) continue;
      auto held = slot.hold_it();
      slot.tried = true;
      if (held) slot.hold = std::move(*held);
      else if (held.error().unmade) slot.unmade = std::move(held.error().reason);
      else return std::unexpected(std::move(held.error().reason));
    }
    return {};
  }
  bool holds(ActionLock lock) const { return slot(lock).hold.held(); }
  // Held, or found to be one that the folder does not take.
  bool tried(ActionLock lock) const { return slot(lock).tried; }
  const std::optional<std::string>& unmade(ActionLock lock) const { return slot(lock).unmade; }

 private:
  struct Slot {
    ActionLock lock;
    std::function<std::expected<LockHold, LockError>()> hold_it;
    LockHold hold;
    std::optional<std::string> unmade;
    bool tried = false;
  };
  const Slot& slot(ActionLock lock) const {
    return *std::ranges::find_if(slots_, [&](const Slot& slot) { return slot.lock == lock; });
  }
  // In rank order; held until the action ends, the last taken let go first.
  std::array<Slot, 3> slots_{{
      {kRelay2StateLock, [] { return hold_v2_state(relay2_identity_path()); }, {}, {}},
      {kRelayIdentityLock, [] { return hold_relay_identity(relay_identity_path()); }, {}, {}},
      {kMoveOfferLock,
       [] { return hold_lock(private_file(move_offer_path(), Durability::cached).lock, kRankMoveOffer); },
       {},
       {}},
  }};
};

SecretKey random_context_key() {
  SecretKey key;
  fill_random(key.mut());
  return key;
}

}  // namespace

std::expected<Json, std::string> relay_account_action(const RelayActionInput& in) {
  const std::string& action = in.action;
  if (action == "join") return join_action(in);
  if (action == "create") return create_action(in);
  if (action == "recover") return recover_action(in);
  if (action == "upgrade") return upgrade_action(in);
  if (!identity_complete(in.identity) && !in.session) return reply_error(std::string(kNotConnectedAction));
  if (action == "recovery") return recovery_action(in);
  if (action == "pair") return pair_action(in);
  if (action == "grant") return grant_action(in);
  if (action == "rename") return rename_action(in);
  if (action == "revoke") return revoke_action(in);
  if (action == "rotate") return rotate_action(in);
  if (action == "restart") return restart_action(in);
  return reply_error(std::string(kUnknownAction));
}

ApiContext::ApiContext(std::string web_dir_path)
    : web_dir(std::move(web_dir_path)),
      key(random_context_key()),
      relay1([path = relay_identity_path()] { return account_session_factory(path); }),
      relay2([this] { return SharedRelaySession(tenant_session().value_or(nullptr)); }),
      recovery(std::make_shared<RecoverySlot>()),
      flow_done(std::make_shared<std::atomic<bool>>(false)),
      tenant_(nullptr) {}

std::expected<SharedTenantClient, std::string> ApiContext::tenant_session() {
  std::lock_guard lock(tenant_mutex_);
  if (!tenant_loaded_) {
    tenant_ = load_tenant_state();
    tenant_loaded_ = true;
  }
  return tenant_;
}

void ApiContext::replace_tenant_session(SharedTenantClient record) {
  std::lock_guard lock(tenant_mutex_);
  tenant_ = std::move(record);
  tenant_loaded_ = true;
}

bool ApiContext::tenant_unloadable() {
  std::lock_guard lock(tenant_mutex_);
  return tenant_loaded_ && !tenant_;
}

void ApiContext::forget_tenant_session() {
  std::lock_guard lock(tenant_mutex_);
  tenant_loaded_ = false;
  tenant_ = nullptr;
}

SharedApiContext new_api_context(std::string web_dir) { return std::make_shared<ApiContext>(std::move(web_dir)); }

namespace {
std::mutex relay_waits_mutex;
RelayWaits current_relay_waits;
}  // namespace

RelayWaits relay_waits() {
  std::lock_guard lock(relay_waits_mutex);
  return current_relay_waits;
}

void set_relay_waits(const RelayWaits& waits) {
  std::lock_guard lock(relay_waits_mutex);
  current_relay_waits = waits;
}

bool relay_health(std::string_view url) {
  HttpRequest request;
  request.method = "GET";
  request.url = relay_request_url(url, "/v2/health");
  HttpClientOptions options;
  options.timeout = relay_waits().health;
  const HttpOutcome outcome = http_exchange(request, options);
  return !outcome.failure && outcome.status > 0 && outcome.status < 400;
}

nlohmann::ordered_json relay_action(ApiContext& context, const nlohmann::ordered_json& request) {
  const std::string action = json_member_string_or(request, "action");
  std::string name = device_name(request);
  auto url = checked_relay_url(request);
  if (!url) return reply_error(url.error());
  const bool establishes = action == "join" || action == "create" || action == "recover";
  // Lock before you ask: what the relay takes of these actions is saved
  // here, so the locks of what is saved are held from before anything
  // reaches the relay until the action ends, and a lock this command cannot
  // have fails it while the relay has changed nothing. What they guard is
  // read under them. A folder that takes no lock file (read-only) takes no
  // save either.
  ActionLocks locks;
  unsigned wanted = 0;
  // The relay 2.0 state's lock comes first in the order, and its record is
  // read before the next lock is taken. A record this run could not read is
  // said, its lock not waited for again.
  if (saves_relay2_state(action) && !context.tenant_unloadable() &&
      (establishes || action == "upgrade" || path_exists(relay2_identity_path())))
    wanted |= kRelay2StateLock;
  if (auto taken = locks.take(wanted); !taken) return reply_error(std::move(taken.error()));
  if (locks.holds(kRelay2StateLock)) context.forget_tenant_session();
  auto loaded = context.tenant_session();
  // A membership another command saved since the look above is changed
  // under its lock too, and read again under it.
  if (loaded && *loaded && saves_relay2_state(action) && !locks.tried(kRelay2StateLock)) {
    wanted |= kRelay2StateLock;
    if (auto taken = locks.take(wanted); !taken) return reply_error(std::move(taken.error()));
    if (locks.holds(kRelay2StateLock)) context.forget_tenant_session();
    loaded = context.tenant_session();
  }
  // Then relay 1.1's identity, which an enrolment saves and this machine's
  // own removal removes once the relay took them, read under its lock.
  if (establishes || (action == "revoke" && path_exists(relay_identity_path()))) wanted |= kRelayIdentityLock;
  if (auto taken = locks.take(wanted); !taken) return reply_error(std::move(taken.error()));
  AccountIdentity identity = load_relay_identity(relay_identity_path());
  // State files that exist but cannot be read under their lock answer every action.
  if (!loaded) return reply_error(loaded.error());
  const SharedTenantClient session = *loaded;
  if (establishes && (identity_complete(identity) || (session && !removed_from_account(*session))))
    return reply_error(std::string(kAlreadyConnected));
  if (const auto& unheld = locks.unmade(kRelay2StateLock); unheld && (establishes || action == "upgrade" || session))
    return reply_error(*unheld);
  // A move saves the ticket the relay issues for the other machines in the
  // offer; a folder that takes no lock file fails that write, which is said.
  if (action == "upgrade" && identity_complete(identity) && !session)
    if (auto taken = locks.take(wanted | kMoveOfferLock); !taken) return reply_error(std::move(taken.error()));
  if (establishes && session) {
    // Files of an account this machine was removed from: what its leave
    // could not remove goes now, before a new membership is made.
    if (auto removed = remove_v2_state(relay2_identity_path()); !removed)
      return reply_error(fmt::format(fmt::runtime(kRemovedFilesStay), removed.error()));
    context.replace_tenant_session(nullptr);
  }

  const RelayActionInput input{relay2_identity_path(), action, std::move(*url), request, std::move(name),
                               context, identity, establishes ? nullptr : session};
  auto reply = relay_account_action(input);
  if (reply) return std::move(*reply);
  if (establishes) {
    if (auto cleaned = clean_up_failed_membership(context, action); !cleaned)
      return reply_error(fmt::format(fmt::runtime(kFailedNotCleanedUp), as_sentence(std::move(reply.error())),
                                     cleaned.error()));
  } else {
    // The next command connects afresh.
    viewer_disconnect(context.relay1);
    viewer_disconnect(context.relay2);
  }
  return reply_error(std::move(reply.error()));
}

}  // namespace lorquin
