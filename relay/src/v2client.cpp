#include "relay/src/v2client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "relay/src/async.hpp"
#include "relay/src/http.hpp"
#include "relay/src/v2client_access.hpp"

namespace lorquin {

namespace {

using Access = TenantClientAccess;

constexpr std::string_view kNotMember = "not a member";
constexpr std::string_view kRoleRefused = "Your role does not allow this on that machine.";
constexpr std::string_view kNoCurrentKey = "this machine does not have the current tenant key yet";
constexpr std::string_view kNotTenantMessage = "not a tenant message";
constexpr std::string_view kLogsDiffer = "membership logs differ (the relay may be tampering); stopped";
constexpr std::string_view kHeadDiffers = "the relay's log head differs from the verified log";
// A relay that seeds an empty record must serve this machine's own account.
constexpr std::string_view kForeignLog = "the relay's log belongs to another account";
constexpr std::string_view kForeignGenesis = "the relay's log does not start with this account's first entry";
constexpr std::string_view kLogWithoutMe = "the relay's log does not hold this machine";
constexpr std::string_view kStateRemoved =
    "this machine's relay 2.0 state files were removed by another lorquin command meanwhile; nothing was saved";
constexpr std::string_view kStateReplaced =
    "this machine's relay 2.0 state files were replaced by another lorquin command meanwhile; nothing was saved";

std::string sibling_path(std::string_view path, std::string_view name) {
  return std::filesystem::path(path).replace_filename(name).string();
}

std::string name_label(std::string_view tenant, std::string_view device) {
  return fmt::format("name|{}|{}", tenant, device);
}

std::string sealed_label(std::string_view label, std::uint64_t epoch) { return fmt::format("{}|e{}", label, epoch); }

std::string stopped_text(std::string_view reason) { return fmt::format("stopped: {}", reason); }

// The stop reasons of a record whose own log cannot be trusted: what happened
// and the way back, which is a new membership.
std::string way_back(std::string_view identity_path) {
  return fmt::format("remove {} and join again with a pairing code or recover with the recovery code", identity_path);
}

std::string stored_log_unusable(std::string_view detail, std::string_view identity_path) {
  return fmt::format("the membership log saved on this machine cannot be used ({}); {}", detail,
                     way_back(identity_path));
}

std::string log_without_pin(std::string_view identity_path) {
  return fmt::format(
      "the membership log of this machine is missing and the first entry of its account was never recorded here, "
      "so the relay's copy cannot be checked; {}",
      way_back(identity_path));
}

// A path segment made of outside text: every byte but the unreserved ones of
// RFC 3986 section 2.3 is percent-encoded, so the text cannot reach another path.
std::string path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The record's log replaced by verified entries; the caller holds the lock.
void take_log(const TenantClient& client, std::vector<LogEntry> entries, MembershipLog state) {
  auto& texts = Access::log_json(client);
  texts.clear();
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(dump_json(entry_to_json(entry)));
  Access::log(client) = std::move(entries);
  Access::state(client) = std::move(state);
}

struct LogCheck {
  std::expected<void, std::string> result;
  bool forked = false;
};

// The whole check under the lock: all entries go in, or none. The verified
// state is copied only once a new entry comes, so a page of known entries
// costs no copy.
LogCheck check_relay_log_locked(const TenantClient& client, std::span<const LogEntry> entries) {
  MembershipLog replaced;  // dropped after the lock is released
  std::lock_guard lock(Access::mutex(client));
  const auto& log = Access::log(client);
  const bool seeding = log.empty();
  // A stopped record with no log of its own takes none from the relay.
  if (seeding && Access::fork(client)) return {std::unexpected(stopped_text(*Access::fork(client)))};
  const std::string tenant = client.account_id();
  std::optional<MembershipLog> working;
  std::vector<const LogEntry*> kept;
  for (const LogEntry& entry : entries) {
    const std::uint64_t count = working ? working->count : Access::state(client).count;
    if (entry.seq < count) {
      const LogEntry& known = entry.seq < log.size() ? log[entry.seq] : *kept[entry.seq - log.size()];
      if (entry_hash(known, tenant) != entry_hash(entry, tenant)) {
        Access::fork(client) = fmt::format("the relay showed a different entry {}", entry.seq);
        return {std::unexpected(std::string(kLogMismatch)), true};
      }
      continue;
    }
    if (!working) working = Access::state(client);
    if (auto checked = check_log_entry(*working, entry, false, 0); !checked) return {std::unexpected(checked.error())};
    kept.push_back(&entry);
  }
  if (!working) return {};
  if (seeding) {
    // The account id is no proof of the account: any owner may write a
    // genesis for any id. Only the genesis pinned here is.
    const auto& pin = Access::genesis(client);
    std::optional<std::string> reason;
    if (working->tenant != tenant)
      reason = kForeignLog;
    else if (!pin)
      reason = log_without_pin(client.path());
    else if (working->genesis_hash != *pin)
      reason = kForeignGenesis;
    else if (!working->members.contains(client.device_id()))
      reason = kLogWithoutMe;
    if (reason) {
      Access::fork(client) = std::move(*reason);
      return {std::unexpected(std::string(kLogMismatch)), true};
    }
  }
  auto& texts = Access::log_json(client);
  auto& stored = Access::log(client);
  for (const LogEntry* entry : kept) {
    texts.push_back(dump_json(entry_to_json(*entry)));
    stored.push_back(*entry);
  }
  replaced = std::exchange(Access::state(client), std::move(*working));
  return {};
}

}  // namespace

// ---- The record ------------------------------------------------------------------------

TenantClient::TenantClient(std::string path, std::string url, std::string tenant, DeviceKeys keys)
    : path_(std::move(path)), url_(std::move(url)), tenant_(std::move(tenant)), keys_(std::move(keys)) {}

// The keys and epoch keys wipe themselves.
TenantClient::~TenantClient() = default;

std::vector<LogEntry> TenantClient::log_entries() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::optional<TenantKey> TenantClient::epoch_key(std::uint64_t epoch) const {
  std::lock_guard lock(mutex_);
  auto it = epochs_.find(epoch);
  if (it == epochs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint64_t> TenantClient::held_epochs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& [epoch, key] : epochs_) out.push_back(epoch);
  return out;
}

bool TenantClient::behind() const {
  std::lock_guard lock(mutex_);
  return behind_;
}

std::optional<std::string> TenantClient::genesis_pin() const {
  std::lock_guard lock(mutex_);
  return genesis_;
}

// ---- State files -----------------------------------------------------------------------

namespace {

// The members of an identity file's "epochs" whose name is an epoch number
// and whose value is base64url text of a 32-byte key; others are skipped.
std::map<std::uint64_t, TenantKey> read_epochs(const Json& epochs_json) {
  std::map<std::uint64_t, TenantKey> epochs;
  for (const auto& [name, value] : epochs_json.items()) {
    auto epoch = parse_u64(name);
    if (!epoch || !value.is_string()) continue;
    auto raw = base64url_decode(value.get_ref<const std::string&>());
    if (!raw) continue;
    // A key of another length is not one this program stored.
    auto key = SecretKey::from(*raw);
    wipe(*raw);
    if (!key) continue;
    epochs.insert_or_assign(*epoch, *key);
  }
  return epochs;
}

// The texts an identity document holds its keys in.
void wipe_identity_secrets(Json& identity) {
  if (!identity.is_object()) return;
  for (const char* secret : {"ed", "x"})
    if (auto it = identity.find(secret); it != identity.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  if (auto it = identity.find("epochs"); it != identity.end() && it->is_object())
    for (auto& [name, value] : it->items())
      if (value.is_string()) wipe(value.get_ref<std::string&>());
}

// The key texts of an identity document read from disk go with the document.
struct IdentitySecretsWipe {
  Json& identity;
  ~IdentitySecretsWipe() { wipe_identity_secrets(identity); }
};

struct StoredLog {
  std::vector<LogEntry> entries;
  MembershipLog state;
};

// The stored log as the last save left it; nothing when there is none (no
// file, or an empty list), or why it cannot be used. Whatever is wrong with
// an existing file is a reason: a log cut short or dropped would let the
// relay roll this machine's view of the account back.
std::expected<std::optional<StoredLog>, std::string> read_stored_log(const std::string& path, std::string_view tenant,
                                                                     const std::optional<std::string>& pin) {
  auto bytes = read_regular_file(path, kMaxStateFileV2);
  if (!bytes) {
    if (bytes.error().err == ENOENT) return std::nullopt;
    return std::unexpected(fmt::format("{} cannot be read: {}", kLogFileV2, bytes.error().reason));
  }
  auto values = parse_json_array(bytes->bytes);
  bytes->bytes = std::string();
  if (!values) return std::unexpected(fmt::format("{} is not a list of log entries", kLogFileV2));
  if (values->empty()) return std::nullopt;
  auto entries = entries_from_json_strict(*values);
  values.reset();
  if (!entries) return std::unexpected(fmt::format("{} is damaged: {}", kLogFileV2, entries.error()));
  auto state = verify_membership_log(*entries);
  if (!state) return std::unexpected(fmt::format("{} no longer verifies: {}", kLogFileV2, state.error()));
  if (state->tenant != tenant) return std::unexpected(fmt::format("{} belongs to another account", kLogFileV2));
  if (pin && state->genesis_hash != *pin)
    return std::unexpected(fmt::format("{} does not start with this account's first entry", kLogFileV2));
  return StoredLog{std::move(*entries), std::move(*state)};
}

// A state file written in place of the last one, through its fixed
// temporary name; the caller holds the exclusive lock of the state files and
// has made the directory.
std::expected<void, std::string> replace_state_file(const std::string& path, std::string_view bytes) {
  return replace_private_file(path, replace_extension(path, "tmp"), bytes, Durability::synced);
}

bool same_secret(const Json& identity, std::string_view key, KeyView secret) {
  auto text = json_get_str(identity, key);
  if (!text) return false;
  auto raw = base64url_decode(*text);
  wipe(*text);
  if (!raw) return false;
  const bool same = std::ranges::equal(*raw, secret);
  wipe(*raw);
  return same;
}

// What another command saved since this record was loaded is taken in: its
// epoch keys, and its stop reason and pinned genesis where this record has
// none. A loaded record does not bring back files that another command
// removed, nor overwrite another membership saved meanwhile; a record a flow
// made afresh replaces whatever is there. Under both locks.
std::expected<void, std::string> take_in_saved_identity(const TenantClient& client) {
  if (!Access::loaded(client)) return {};
  auto bytes = read_regular_file(client.path(), kMaxStateFileV2);
  if (!bytes) {
    if (bytes.error().err == ENOENT) return std::unexpected(std::string(kStateRemoved));
    return {};
  }
  auto parsed = parse_json_text(bytes->bytes);
  wipe(bytes->bytes);
  if (!parsed || !parsed->is_object()) return {};
  Json& saved = *parsed;
  const IdentitySecretsWipe wiped{saved};
  const bool same = json_get_str(saved, "tenant") == client.account_id() &&
                    same_secret(saved, "ed", client.keys().signing.seed().view());
  if (!same) return std::unexpected(std::string(kStateReplaced));
  if (const Json* epochs = json_member(saved, "epochs"); epochs && epochs->is_object())
    for (auto& [epoch, key] : read_epochs(*epochs)) Access::epochs(client).try_emplace(epoch, key);
  if (!Access::fork(client)) Access::fork(client) = json_get_str(saved, "fork");
  if (!Access::genesis(client)) Access::genesis(client) = json_get_str(saved, "genesis");
  return {};
}

// Whether the log file on disk stays as it is rather than being replaced by
// `ours` (this record's log as it would be written): when it already holds
// every entry of ours and more (another command saved a longer log
// meanwhile), or when it shows another entry at a place both hold, which
// stops the record. A missing, unreadable, damaged or shorter file is
// replaced. Only for a loaded record; one a flow made afresh replaces any
// file. Under both locks.
bool keep_saved_log(const TenantClient& client, std::string_view ours) {
  auto read = read_regular_file(relay2_log_path(client), kMaxStateFileV2);
  if (!read) return false;
  const std::string_view disk = read->bytes;
  if (disk == ours) return false;
  const auto& log = Access::log(client);
  // Every writer makes the same bytes of the same entries, so the usual
  // cases are told apart without reading the file as JSON.
  const std::string_view open_ours = ours.substr(0, ours.size() - 1);  // without "]"
  if (disk.size() > ours.size() && disk.starts_with(open_ours) && disk[open_ours.size()] == ',') return true;
  if (disk.size() >= 2 && disk.back() == ']') {
    const std::string_view open_disk = disk.substr(0, disk.size() - 1);
    if (ours.size() > disk.size() && ours.starts_with(open_disk) && ours[open_disk.size()] == ',') return false;
  }
  auto values = parse_json_array(disk);
  if (!values) return false;
  auto entries = entries_from_json_strict(*values);
  if (!entries) return false;
  const std::string tenant = client.account_id();
  const std::size_t both = std::min(log.size(), entries->size());
  for (std::size_t i = 0; i < both; ++i) {
    if (entry_hash(log[i], tenant) == entry_hash((*entries)[i], tenant)) continue;
    if (!Access::fork(client)) Access::fork(client) = fmt::format("the relay showed a different entry {}", i);
    return true;
  }
  return entries->size() > log.size();
}

}  // namespace

SharedTenantClient load_v2_state(const std::string& identity_path) {
  // Shared with other readers: a save is seen whole or not at all. Where no
  // lock file exists yet nothing was saved under one, and none is made here.
  const auto state_lock = lock_file(relay2_lock_path(identity_path), LockMode::shared, false);
  auto bytes = read_regular_file(identity_path, kMaxStateFileV2);
  if (!bytes) return nullptr;
  auto identity = parse_json_text(bytes->bytes);
  wipe(bytes->bytes);
  if (!identity || !identity->is_object()) return nullptr;
  const IdentitySecretsWipe wiped{*identity};

  auto decoded = [&](std::string_view key) -> std::optional<SecretBytes> {
    auto text = json_get_str(*identity, key);
    if (!text) return std::nullopt;
    auto raw = base64url_decode(*text);
    wipe(*text);
    if (!raw) return std::nullopt;
    SecretBytes secret(*raw);
    wipe(*raw);
    return secret;
  };
  auto ed = decoded("ed");
  if (!ed || ed->size() != kKeyLen) return nullptr;
  auto signing = device_signing_key(ed->view());
  if (!signing) return nullptr;
  auto x = decoded("x");
  if (!x || x->size() != kKeyLen) return nullptr;
  auto x_secret = SecretKey::from(x->view());
  if (!x_secret) return nullptr;

  const Json* epochs_json = json_member(*identity, "epochs");
  if (!epochs_json || !epochs_json->is_object()) return nullptr;
  std::map<std::uint64_t, TenantKey> epochs = read_epochs(*epochs_json);

  auto url = json_get_str(*identity, "url");
  auto tenant = json_get_str(*identity, "tenant");
  if (!url || !tenant) return nullptr;
  auto fork = json_get_str(*identity, "fork");
  // Files of older versions have no pin; their stored log gives it.
  auto pin = json_get_str(*identity, "genesis");

  auto client = std::make_shared<TenantClient>(identity_path, std::move(*url), std::move(*tenant),
                                               device_keys_from(*signing, *x_secret));
  auto stored = read_stored_log(relay2_log_path(*client), client->account_id(), pin);
  std::lock_guard lock(Access::mutex(*client));
  Access::loaded(*client) = true;
  Access::epochs(*client) = std::move(epochs);
  if (stored && *stored) {
    if (!pin) pin = (*stored)->state.genesis_hash;
    take_log(*client, std::move((*stored)->entries), std::move((*stored)->state));
  } else if (!stored) {
    Access::stored_log_kept(*client) = true;
    if (!fork) fork = stored_log_unusable(stored.error(), identity_path);
  } else if (!pin && !fork) {
    fork = log_without_pin(identity_path);
  }
  Access::genesis(*client) = std::move(pin);
  Access::fork(*client) = std::move(fork);
  return client;
}

std::expected<void, std::string> save_v2_state(const TenantClient& client) {
  const std::filesystem::path target(client.path());
  if (target.has_parent_path()) {
    if (auto made = make_dirs(target.parent_path().string()); !made) return made;
  }
  // Held from reading what is on disk to the last rename.
  auto state_lock = lock_file(relay2_lock_path(client.path()), LockMode::exclusive, true);
  if (!state_lock) return std::unexpected(state_lock.error().reason);
  std::lock_guard lock(Access::mutex(client));
  if (auto taken = take_in_saved_identity(client); !taken) return taken;

  const auto& texts = Access::log_json(client);
  std::size_t size = 2;
  for (const auto& entry : texts) size += entry.size() + 1;
  std::string log;
  log.reserve(size);
  log.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) log.push_back(',');
    log += texts[i];
  }
  log.push_back(']');
  // Decided before the identity is written, as a different log on disk stops
  // the record. A record without a log of its own (waiting for the relay's
  // copy) has nothing verified to store.
  const bool write_log = !Access::stored_log_kept(client) && !texts.empty() &&
                         !(Access::loaded(client) && keep_saved_log(client, log));

  const DeviceKeys& keys = client.keys();
  Json identity = Json::object();
  identity["version"] = 2;
  identity["url"] = client.relay_url();
  identity["tenant"] = client.account_id();
  identity["device"] = keys.device_id();
  identity["ed"] = base64url_encode(keys.signing.seed().view());
  identity["x"] = base64url_encode(keys.x_secret.view());
  Json epochs = Json::object();
  for (const auto& [epoch, key] : Access::epochs(client)) epochs[std::to_string(epoch)] = base64url_encode(key.view());
  identity["epochs"] = std::move(epochs);
  const auto& fork = Access::fork(client);
  identity["fork"] = fork ? Json(*fork) : Json(nullptr);
  const auto& pin = Access::genesis(client);
  identity["genesis"] = pin ? Json(*pin) : Json(nullptr);
  std::string text = dump_json(identity);
  wipe_identity_secrets(identity);
  auto written = replace_state_file(client.path(), text);
  wipe(text);
  if (!written || !write_log) return written;
  return replace_state_file(relay2_log_path(client), log);
}

void remove_v2_state(const std::string& identity_path) {
  const auto state_lock = lock_file(relay2_lock_path(identity_path), LockMode::exclusive, false);
  std::error_code ignored;
  for (const std::string& path : {identity_path, sibling_path(identity_path, kLogFileV2),
                                  relay2_verified_path(identity_path), relay2_lock_path(identity_path)})
    std::filesystem::remove(path, ignored);
}

std::expected<SharedTenantClient, std::string> build_tenant_client(std::string identity_path, std::string url,
                                                                   std::string tenant, DeviceKeys keys,
                                                                   std::vector<LogEntry> entries,
                                                                   std::map<std::uint64_t, TenantKey> epochs) {
  auto state = verify_membership_log(entries);
  if (!state) return std::unexpected(state.error());
  auto client =
      std::make_shared<TenantClient>(std::move(identity_path), std::move(url), std::move(tenant), std::move(keys));
  std::lock_guard lock(Access::mutex(*client));
  // The first log this machine verifies of its account names the account from here on.
  if (state->count > 0) Access::genesis(*client) = state->genesis_hash;
  take_log(*client, std::move(entries), std::move(*state));
  Access::epochs(*client) = std::move(epochs);
  return SharedTenantClient(client);
}

MembershipLog with_v2_state(const TenantClient& client) {
  std::lock_guard lock(Access::mutex(client));
  return Access::state(client);
}

std::optional<std::string> fork_reason(const TenantClient& client) {
  std::lock_guard lock(Access::mutex(client));
  return Access::fork(client);
}

std::expected<void, std::string> require_not_stopped(const TenantClient& client) {
  if (auto reason = fork_reason(client)) return std::unexpected(stopped_text(*reason));
  return {};
}

std::expected<void, std::string> check_relay_log(const TenantClient& client, std::span<const LogEntry> entries) {
  LogCheck check = check_relay_log_locked(client, entries);
  // A stop reason must not live only in memory; the session goes on without
  // the file when it cannot be written.
  if (check.forked) (void)save_v2_state(client);
  return check.result;
}

std::string relay2_verified_path(std::string_view identity_path) {
  return sibling_path(identity_path, kVerifiedFileV2);
}

std::string relay2_log_path(const TenantClient& client) { return sibling_path(client.path(), kLogFileV2); }

std::string relay2_lock_path(std::string_view identity_path) { return sibling_path(identity_path, kLockFileV2); }

std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view bytes) {
  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    if (auto made = make_dirs(target.parent_path().string()); !made) return made;
  }
  auto state_lock = lock_file(relay2_lock_path(path), LockMode::exclusive, true);
  if (!state_lock) return std::unexpected(state_lock.error().reason);
  return replace_state_file(path, bytes);
}

// ---- The session -----------------------------------------------------------------------

std::string TenantClient::relay_url() const { return url_; }
std::string TenantClient::device_id() const { return keys_.device_id(); }
std::string TenantClient::account_id() const { return tenant_; }

Json TenantClient::login_message(std::string_view link_kind, std::string_view nonce) const {
  const std::string device = device_id();
  const std::string text = fmt::format("dunor-auth/v2|{}|{}|{}|{}", tenant_, device, link_kind, nonce);
  Json frame = Json::object();
  frame["type"] = "auth";
  frame["tenant"] = tenant_;
  frame["device"] = device;
  frame["kind"] = std::string(link_kind);
  frame["sig"] = sign_bytes(keys_.signing, bytes_of(text));
  return frame;
}

std::expected<std::string, std::string> TenantClient::seal(std::string_view label, const Json& value) const {
  std::uint64_t epoch = 0;
  TenantKey key;
  {
    std::lock_guard lock(mutex_);
    if (fork_) return std::unexpected(stopped_text(*fork_));
    epoch = state_.epoch;
    auto it = epochs_.find(epoch);
    if (it == epochs_.end()) return std::unexpected(std::string(kNoCurrentKey));
    key = it->second;
  }
  const TenantKey data_key = epoch_data_key(tenant_, epoch, key);
  return fmt::format("e{}.{}", epoch, seal_json(data_key, value, sealed_label(label, epoch)));
}

std::expected<Json, std::string> TenantClient::open(std::string_view label, std::string_view sealed) const {
  const std::size_t dot = sealed.find('.');
  if (!sealed.starts_with('e') || dot == std::string_view::npos) return std::unexpected(std::string(kNotTenantMessage));
  auto epoch = parse_u64(sealed.substr(1, dot - 1));
  if (!epoch) return std::unexpected(std::string(kNotTenantMessage));
  TenantKey key;
  {
    std::lock_guard lock(mutex_);
    auto it = epochs_.find(*epoch);
    if (it == epochs_.end()) return std::unexpected(fmt::format("no tenant key for epoch {}", *epoch));
    key = it->second;
  }
  const TenantKey data_key = epoch_data_key(tenant_, *epoch, key);
  return open_sealed_json(data_key, sealed.substr(dot + 1), sealed_label(label, *epoch));
}

std::string TenantClient::sign(std::span<const std::uint8_t> message) const {
  return sign_bytes(keys_.signing, message);
}

std::array<std::uint8_t, 32> TenantClient::public_key() const { return keys_.ed_public(); }

bool TenantClient::key_matches(std::string_view device_id, std::span<const std::uint8_t> public_key) const {
  std::lock_guard lock(mutex_);
  auto it = state_.members.find(std::string(device_id));
  return it != state_.members.end() && std::ranges::equal(it->second.ed, public_key);
}

std::string TenantClient::stream_label() const { return std::string(kStreamLabelV2); }

std::expected<void, std::string> TenantClient::require_operator(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = state_.members.find(std::string(device_id));
  if (it == state_.members.end()) return std::unexpected(std::string(kNotMember));
  if (it->second.role == Role::viewer) return std::unexpected(std::string(kRoleRefused));
  return {};
}

std::expected<void, std::string> TenantClient::require_member(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  if (!state_.members.contains(std::string(device_id))) return std::unexpected(std::string(kNotMember));
  return {};
}

std::optional<std::string> TenantClient::open_device_name(std::string_view sealed, std::string_view device_id) const {
  auto opened = open(name_label(tenant_, device_id), sealed);
  if (!opened) return std::nullopt;
  auto name = json_get_str(*opened, "name");
  return name;
}

std::expected<std::string, std::string> TenantClient::seal_device_name(std::string_view name) const {
  Json plain = Json::object();
  plain["name"] = std::string(name);
  return seal(name_label(tenant_, device_id()), plain);
}

std::optional<Json> TenantClient::log_head() const {
  std::lock_guard lock(mutex_);
  Json head = Json::object();
  head["h"] = state_.head;
  head["n"] = state_.count;
  return head;
}

std::expected<void, std::string> TenantClient::check_peer_log(std::string_view peer_device_id,
                                                              const Json& peer_head) const {
  const std::string h = json_get_str(peer_head, "h").value_or("");
  const std::uint64_t n = json_uint64(member_or_null(peer_head, "n")).value_or(0);
  bool saved = false;
  {
    std::lock_guard lock(mutex_);
    if (n != state_.count || h == state_.head) {
      if (state_.count < n) behind_ = true;
      return {};
    }
    std::string reason = fmt::format("{} sees a different membership log than this machine", peer_device_id);
    // The same finding again has nothing new to save.
    saved = fork_ == reason;
    fork_ = std::move(reason);
  }
  if (!saved) (void)save_v2_state(*this);
  return std::unexpected(std::string(kLogsDiffer));
}

void TenantClient::on_welcome(const Json& welcome) const {
  const Json& verified = member_or_null(welcome, "verified");
  if (verified.is_boolean())
    (void)write_file_atomic(relay2_verified_path(path_), verified.get<bool>() ? "1" : "0");
  const auto len = json_uint64(member_or_null(welcome, "len"));
  const auto head = json_get_str(welcome, "head");
  std::lock_guard lock(mutex_);
  if (!len || *len != state_.count || !head || *head != state_.head) behind_ = true;
}

std::optional<std::uint64_t> TenantClient::log_len() const {
  std::lock_guard lock(mutex_);
  return state_.count;
}

std::expected<void, std::string> TenantClient::apply_log_page(const Json& page) const {
  std::vector<LogEntry> entries;
  if (const Json* list = json_member(page, "entries"); list && list->is_array()) {
    auto read = entries_from_json_strict(list->get_ref<const Json::array_t&>());
    if (!read) return std::unexpected(read.error());
    entries = std::move(*read);
  }
  if (auto checked = check_relay_log(*this, entries); !checked) return checked;
  if (const auto len = json_uint64(member_or_null(page, "len"))) {
    const auto head = json_get_str(page, "head");
    bool differs = false, known = false;
    {
      std::lock_guard lock(mutex_);
      if (*len == state_.count && (!head || *head != state_.head)) {
        differs = true;
        known = fork_ == kHeadDiffers;
        fork_ = std::string(kHeadDiffers);
      }
    }
    if (differs) {
      if (!known) (void)save_v2_state(*this);
      return std::unexpected(std::string(kLogMismatch));
    }
  }
  {
    std::lock_guard lock(mutex_);
    behind_ = false;
  }
  (void)save_v2_state(*this);
  return {};
}

std::vector<std::uint64_t> TenantClient::missing_epochs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> missing;
  for (std::uint64_t epoch = state_.epoch; epoch >= 1; --epoch)
    if (!epochs_.contains(epoch)) missing.push_back(epoch);
  return missing;
}

std::expected<void, std::string> TenantClient::store_epoch_key(std::uint64_t epoch,
                                                               std::string_view wrapped_key) const {
  const MembershipLog state = with_v2_state(*this);
  auto key = unwrap_tenant_key(state, epoch, keys_, wrapped_key);
  if (!key) return std::unexpected(key.error());
  {
    std::lock_guard lock(mutex_);
    epochs_.insert_or_assign(epoch, *key);
  }
  (void)save_v2_state(*this);
  return {};
}

void TenantClient::on_relay_event(const Json& push) const {
  if (json_get_str(push, "type") != "log_changed") return;
  std::lock_guard lock(mutex_);
  behind_ = true;
}

std::any TenantClient::as_any() const { return this; }

// ---- Requests ----------------------------------------------------------------------------

RelayTask<void> v2_epoch_put(SharedRelayLink link, SharedTenantClient client, std::uint64_t epoch, TenantKey key) {
  if (auto going = require_not_stopped(*client); !going) co_return std::unexpected(going.error());
  const MembershipLog state = with_v2_state(*client);
  Json wraps = Json::object();
  for (const auto& [device, member] : state.members) {
    auto wrapped = wrap_tenant_key(state.tenant, epoch, device, member.x, key.view());
    if (!wrapped) co_return std::unexpected(wrapped.error());
    wraps[device] = std::move(*wrapped);
  }
  Json frame = Json::object();
  frame["type"] = "epoch_put";
  frame["epoch"] = epoch;
  frame["wraps"] = std::move(wraps);
  auto reply = co_await relay_request(std::move(link), std::move(frame), kEpochPutTimeout);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, std::string>{};
}

RelayTask<void> v2_log_append(SharedRelayLink link, SharedTenantClient client, std::vector<LogEntry> entries) {
  if (auto going = require_not_stopped(*client); !going) co_return std::unexpected(going.error());
  {
    // The relay is never asked to store an entry that every member would refuse.
    MembershipLog working = with_v2_state(*client);
    const auto now = static_cast<std::int64_t>(unix_now());
    for (const LogEntry& entry : entries)
      if (auto checked = check_log_entry(working, entry, true, now); !checked)
        co_return std::unexpected(checked.error());
  }
  Json frame = Json::object();
  frame["type"] = "log_append";
  frame["entries"] = Json::array();
  for (const LogEntry& entry : entries) frame["entries"].push_back(entry_to_json(entry));
  auto reply = co_await relay_request(std::move(link), std::move(frame), kLogAppendTimeout);
  if (!reply) co_return std::unexpected(reply.error());
  auto keep = [client, entries = std::move(entries)]() -> std::expected<void, std::string> {
    if (auto checked = check_relay_log(*client, entries); !checked) return checked;
    return save_v2_state(*client);
  };
  co_return co_await run_blocking(std::move(keep));
}

RelayTask<Json> register_tenant(std::string url, std::optional<std::string> token, std::string invite, Json genesis) {
  Json body = Json::object();
  body["invite"] = std::move(invite);
  body["genesis"] = std::move(genesis);
  auto call = [url = std::move(url), token = std::move(token), body = std::move(body)] {
    return relay_post_authorized(url, "/v2/tenants", token, body);
  };
  co_return co_await run_blocking(std::move(call));
}

RelayTask<Json> v2_get_ticket(std::string url, std::string lookup) {
  auto call = [url = std::move(url), path = "/v2/tickets/" + path_segment(lookup)] { return relay_get(url, path); };
  co_return co_await run_blocking(std::move(call));
}

RelayTask<Json> v2_post_tenant(std::string url, std::string tenant, Json entry) {
  Json body = Json::object();
  body["entry"] = std::move(entry);
  auto call = [url = std::move(url), path = fmt::format("/v2/tenants/{}/join", path_segment(tenant)),
               body = std::move(body)] { return relay_post_json(url, path, body); };
  co_return co_await run_blocking(std::move(call));
}

RelayTask<Json> v2_read_log(std::string url, std::string tenant, Json body) {
  auto call = [url = std::move(url), path = fmt::format("/v2/tenants/{}/log", path_segment(tenant)),
               body = std::move(body)] { return relay_post_json(url, path, body); };
  co_return co_await run_blocking(std::move(call));
}

}  // namespace lorquin
