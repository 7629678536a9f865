// The relay status report: what the command line shows of this machine's
// relay membership, read from the identity and state files, the agent's
// live-state row and relay2-offer.json, with the devices as the relay lists
// them right now.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include <fmt/format.h>

#include "api/src/config.hpp"
#include "api/src/machine.hpp"
#include "api/src/read.hpp"
#include "api/src/relay.hpp"
#include "api/src/util.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"
#include "relay/src/lib.hpp"
#include "relay/src/v2keys.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

// An agent row older than this counts as a link that is down.
constexpr double kAgentFreshSecs = 30;
constexpr std::size_t kMaxErrorChars = 200;
// relay2-offer.json is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxOfferBytes = 1024 * 1024;

constexpr std::array kRowKeys = {"id", "kind", "name", "online", "last_seen",
                                 "created", "me", "role", "site", "group"};

// The agent's own report of its relay link: up, and written within the last
// 30 seconds.
bool agent_link_up() {
  const bool v2 = path_exists(relay2_identity_path());
  const ordered_json state = live_state_value(v2 ? "relay2" : "relay");
  if (!state.is_object()) return false;
  if (!json_is_true(member_or_null(state, "connected"))) return false;
  const double ts = json_number(member_or_null(state, "ts")).value_or(0);
  return unix_now() - ts < kAgentFreshSecs;
}

// The holder's device list within relay_waits().status_list; a failure
// closes its link so that the next call connects afresh.
[[nodiscard]] std::expected<ordered_json, std::string> list_devices(LinkHolder& holder) {
  auto link = viewer_link(holder);
  if (!link) {
    viewer_disconnect(holder);
    return std::unexpected(link.error());
  }
  auto listed = run_on_relay_runtime(relay_list_devices(std::move(*link)), relay_waits().status_list);
  if (!listed) viewer_disconnect(holder);
  return listed;
}

void set_list_failure(ordered_json& status, const std::string& error) {
  status["online"] = false;
  status["error"] = first_chars(error, kMaxErrorChars);
}

// The relay 2.0 keys, from the record as the device list left it: listing
// connects, which checks the relay's log and brings this one up to date (or
// stops the record).
void add_relay2_keys(ApiContext& context, const TenantClient& session, ordered_json& status,
                     ordered_json& devices) {
  auto listed = list_devices(context.relay2);
  const MembershipLog state = with_v2_state(session);
  status["tenant"] = session.account_id();
  status["device"] = session.device_id();
  // While its log is missing the account is still named by its pinned genesis.
  status["fingerprint"] = format_fingerprint(state.count ? state.genesis_hash : session.genesis_pin().value_or(""));
  status["my_fingerprint"] = device_keys_hash(session.keys());
  const auto role = member_role(state, session.device_id());
  status["role"] = role ? ordered_json(std::string(role_name(*role))) : ordered_json(nullptr);
  status["epoch"] = state.epoch;
  const auto fork = fork_reason(session);
  status["fork"] = fork ? ordered_json(*fork) : ordered_json(nullptr);
  status["members"] = members_json(state);
  if (listed) {
    status["online"] = true;
    for (auto& row : device_rows(context, *listed, 2)) devices.push_back(std::move(row));
  } else {
    set_list_failure(status, listed.error());
  }
}

void add_relay1_keys(ApiContext& context, const AccountIdentity& identity, bool has_session,
                     ordered_json& status, ordered_json& devices) {
  status["account"] = identity_field(identity, "account");
  if (!has_session) status["device"] = identity_field(identity, "device");
  auto listed = list_devices(context.relay1);
  if (!listed) {
    if (!has_session) set_list_failure(status, listed.error());
    return;
  }
  std::vector<std::string> seen;
  for (const auto& row : devices)
    if (auto id = json_get_str(row, "id")) seen.push_back(*id);
  for (auto& row : device_rows(context, remove_devices_by_id(*listed, seen), 1)) devices.push_back(std::move(row));
  if (!has_session) status["online"] = true;
}

// {"pending", "expires"} of a readable relay2-offer.json, each null when
// absent (also when the file holds no object).
std::optional<ordered_json> moving_offer() {
  auto bytes = read_file_bytes(join_path(data_dir(), "relay2-offer.json"), kMaxOfferBytes);
  if (!bytes) return std::nullopt;
  auto offer = parse_json_text(*bytes);
  if (!offer) return std::nullopt;
  ordered_json moving = ordered_json::object();
  moving["pending"] = member_or_null(*offer, "pending");
  moving["expires"] = member_or_null(*offer, "expires");
  return moving;
}

}  // namespace

std::string hex_string(ByteView bytes) { return hex_encode(bytes); }

std::string hmac_sha256_hex(KeyView key, std::string_view first, std::string_view second) {
  const std::string message = fmt::format("view|{}|{}", first, second);
  return hex_string(hmac_sha256(key, bytes_of(message)));
}

nlohmann::ordered_json remove_devices_by_id(const nlohmann::ordered_json& devices,
                                            const std::vector<std::string>& ids) {
  const std::set<std::string, std::less<>> drop(ids.begin(), ids.end());
  ordered_json kept = ordered_json::array();
  if (!devices.is_array()) return kept;
  for (const auto& device : devices) {
    const auto id = json_get_str(device, "id");
    if (!id || !drop.contains(*id)) kept.push_back(device);
  }
  return kept;
}

nlohmann::ordered_json device_rows(const ApiContext& context, const nlohmann::ordered_json& devices, int proto) {
  ordered_json rows = ordered_json::array();
  if (!devices.is_array()) return rows;
  for (const auto& device : devices) {
    ordered_json row = ordered_json::object();
    row["proto"] = proto;
    for (const char* key : kRowKeys) row[key] = member_or_null(device, key);
    row["vt"] = hmac_sha256_hex(context.key, "r", json_get_str(device, "id").value_or(""));
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json relay_status(ApiContext& context) {
  const AccountIdentity identity = load_relay_identity(relay_identity_path());
  const bool complete = identity_complete(identity);
  const auto loaded = context.tenant_session();
  const SharedTenantClient session = loaded.value_or(nullptr);

  ordered_json status = ordered_json::object();
  // State files that cannot be loaded are there all the same.
  status["configured"] = complete || session != nullptr || !loaded;
  status["version"] = session ? 2 : 1;
  status["url"] = session ? session->relay_url() : relay_url_or_default(identity);
  status["default_url"] = default_relay2_url();
  status["default_url_v1"] = std::string(kDefaultRelayUrlV1);
  status["agent"] = agent_link_up();
  status["host"] = host_name();
  status["can_upgrade"] = complete && loaded && session == nullptr;
  if (!complete && loaded && !session) return status;

  ordered_json devices = ordered_json::array();
  if (session) add_relay2_keys(context, *session, status, devices);
  if (!loaded) set_list_failure(status, loaded.error());
  if (complete) add_relay1_keys(context, identity, session != nullptr || !loaded, status, devices);
  if (auto moving = moving_offer()) status["moving"] = std::move(*moving);
  status["devices"] = std::move(devices);
  return status;
}

}  // namespace lorquin
