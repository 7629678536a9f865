#include "relay/src/v2client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "probes/src/result.hpp"
#include "relay/src/async.hpp"
#include "relay/src/http.hpp"

namespace lorquin {

namespace {

constexpr std::string_view kNotMember = "not a member";
constexpr std::string_view kRoleRefused = "Your role does not allow this on that machine.";
constexpr std::string_view kNoCurrentKey = "this machine does not have the current tenant key yet";
constexpr std::string_view kNotTenantMessage = "not a tenant message";
constexpr std::string_view kLogsDiffer = "membership logs differ (the relay may be tampering); stopped";
constexpr std::string_view kHeadDiffers = "the relay's log head differs from the verified log";
constexpr std::string_view kKeyNotInLog = "tenant key does not match the log (refused)";
// A relay that seeds an empty record must serve this machine's own account.
constexpr std::string_view kForeignLog = "the relay's log belongs to another account";
constexpr std::string_view kForeignGenesis = "the relay's log does not start with this account's first entry";
constexpr std::string_view kLogWithoutMe = "the relay's log does not hold this machine";
constexpr std::string_view kStateRemoved =
    "this machine's relay 2.0 state files were removed by another lorquin command meanwhile; nothing was saved";
constexpr std::string_view kStateReplaced =
    "this machine's relay 2.0 state files were replaced by another lorquin command meanwhile; nothing was saved";
// A log another command of this machine verified and saved differs from the
// one this command verified: the relay showed the two commands two logs.
constexpr std::string_view kSavedLogsDiffer =
    "membership logs differ (another lorquin command of this machine saved a different one); stopped";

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

std::string saved_log_reason(std::size_t seq) {
  return fmt::format("another lorquin command saved a different entry {} of the membership log", seq);
}

std::string stop_saved_text(std::string_view error, const std::expected<void, std::string>& saved) {
  if (saved) return std::string(error);
  return fmt::format("{}; the stop reason could not be saved: {}", error, saved.error());
}

std::string witness_reason(const LogWitness& witness) {
  if (witness.peer.empty()) return std::string(kHeadDiffers);
  return fmt::format("{} sees a different membership log than this machine", witness.peer);
}

std::string_view witness_error(const LogWitness& witness) {
  return witness.peer.empty() ? kLogMismatch : kLogsDiffer;
}

const LogWitness kRelay{};

}  // namespace

// ---- The record ------------------------------------------------------------------------

struct TenantClient::LogCheck {
  std::expected<void, std::string> result;
  // Set when the relay's entries prove another log: the stop reason.
  std::optional<std::string> stop;
};

TenantClient::TenantClient(std::string path, std::string url, std::string tenant, DeviceKeys keys)
    : path_(std::move(path)), url_(std::move(url)), tenant_(std::move(tenant)), keys_(std::move(keys)) {}

// The keys and epoch keys wipe themselves.
TenantClient::~TenantClient() = default;

std::vector<LogEntry> TenantClient::log_entries() const {
  std::lock_guard lock(mutex_);
  return log_;
}

MembershipLog TenantClient::verified_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> TenantClient::stop_reason() const {
  std::lock_guard lock(mutex_);
  return fork_;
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

bool TenantClient::set_stop_locked(std::string reason, StopSource source) const {
  const bool was_stopped = fork_.has_value();
  if (!was_stopped || source == StopSource::saved) fork_ = std::move(reason);
  return !was_stopped;
}

std::string TenantClient::stop(std::string reason, std::string_view error) const {
  {
    std::lock_guard lock(mutex_);
    // The first reason stays, and is already saved or reported.
    if (!set_stop_locked(std::move(reason), StopSource::found)) return std::string(error);
  }
  // A stop the save finds besides (a reason saved first by another command,
  // which the record takes) is this same stop: `error` says the record stopped.
  return stop_saved_text(error, save_outcome().written);
}

std::string TenantClient::own_head_locked(std::uint64_t len) const {
  // Each entry names the head of the log before it.
  return len < log_.size() ? log_[len].prev : state_.head;
}

std::expected<void, std::string> TenantClient::check_shown_head(std::uint64_t len, std::string_view head,
                                                                const LogWitness& witness) const {
  {
    std::lock_guard lock(mutex_);
    if (len > state_.count) {
      behind_ = true;
      return {};
    }
    if (own_head_locked(len) == head) return {};
  }
  return std::unexpected(stop(witness_reason(witness), witness_error(witness)));
}

void TenantClient::take_log_locked(std::vector<LogEntry> entries, MembershipLog state) const {
  log_json_.clear();
  log_json_.reserve(entries.size());
  for (const auto& entry : entries) log_json_.push_back(dump_json(entry_to_json(entry)));
  log_ = std::move(entries);
  state_ = std::move(state);
}

// The whole check under the lock: all entries go in, or none. The verified
// state is copied only once a new entry comes, so a page of known entries
// costs no copy.
TenantClient::LogCheck TenantClient::check_relay_log_locked(std::span<const LogEntry> entries) const {
  const bool seeding = log_.empty();
  // A stopped record with no log of its own takes none from the relay.
  if (seeding && fork_) return {std::unexpected(stopped_text(*fork_)), std::nullopt};
  std::optional<MembershipLog> working;
  std::vector<const LogEntry*> kept;
  for (const LogEntry& entry : entries) {
    const std::uint64_t count = working ? working->count : state_.count;
    if (entry.seq < count) {
      const LogEntry& known = entry.seq < log_.size() ? log_[entry.seq] : *kept[entry.seq - log_.size()];
      if (entry_hash(known, tenant_) != entry_hash(entry, tenant_))
        return {std::unexpected(std::string(kLogMismatch)),
                fmt::format("the relay showed a different entry {}", entry.seq)};
      continue;
    }
    // The first new entry names the relay's head at this machine's length.
    if (!working && !seeding && entry.seq == state_.count && entry.prev != own_head_locked(entry.seq))
      return {std::unexpected(std::string(kLogMismatch)), std::string(kHeadDiffers)};
    if (!working) working = state_;
    if (auto checked = check_log_entry(*working, entry, false, 0); !checked)
      return {std::unexpected(checked.error()), std::nullopt};
    kept.push_back(&entry);
  }
  if (!working) return {};
  if (seeding) {
    // The account id is no proof of the account: any owner may write a
    // genesis for any id. Only the genesis pinned here is.
    std::optional<std::string> reason;
    if (working->tenant != tenant_)
      reason = kForeignLog;
    else if (!genesis_)
      reason = log_without_pin(path_);
    else if (working->genesis_hash != *genesis_)
      reason = kForeignGenesis;
    else if (!working->members.contains(device_id()))
      reason = kLogWithoutMe;
    if (reason) return {std::unexpected(std::string(kLogMismatch)), std::move(reason)};
  }
  for (const LogEntry* entry : kept) {
    log_json_.push_back(dump_json(entry_to_json(*entry)));
    log_.push_back(*entry);
  }
  std::swap(state_, *working);
  return {};
}

std::expected<void, std::string> TenantClient::take_relay_entries(std::span<const LogEntry> entries) const {
  LogCheck check;
  {
    std::lock_guard lock(mutex_);
    check = check_relay_log_locked(entries);
  }
  if (check.stop) return std::unexpected(stop(std::move(*check.stop), check.result.error()));
  return check.result;
}

std::expected<void, std::string> TenantClient::keep_epoch_key(const NewEpochKey& made) const {
  std::lock_guard lock(mutex_);
  const auto commit = state_.commits.find(made.epoch);
  if (commit == state_.commits.end() ||
      commit->second != epoch_commit_hash(tenant_, made.epoch, made.key.view()))
    return std::unexpected(std::string(kKeyNotInLog));
  epochs_.insert_or_assign(made.epoch, made.key);
  return {};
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
[[nodiscard]] std::expected<std::optional<StoredLog>, std::string> read_stored_log(const std::string& path, std::string_view tenant,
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

std::string temp_path_of(const std::string& path) { return replace_extension(path, "tmp"); }

// A state file written in place of the last one, through its fixed
// temporary name, when it does not hold `bytes` already; the caller holds
// the exclusive lock of the state files (or found that it cannot be made
// in a read-only folder) and has made the directory.
[[nodiscard]] std::expected<void, std::string> replace_state_file(const ChangeLock& state_lock,
                                                                  const std::string& path, std::string_view bytes) {
  return replace_changed_private_file(state_lock, path, temp_path_of(path), bytes, Durability::synced);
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

}  // namespace

namespace {

// The exclusive lock of the state files for a writer, made when missing (a
// read-only folder that takes none lets a change find nothing to write).
[[nodiscard]] std::expected<ChangeLock, std::string> lock_for_writing(const std::string& identity_path) {
  auto use = use_lock(relay2_lock_path(identity_path), LockMode::exclusive, true, kRankRelay2State);
  if (!use) {
    if (use.error().unmade) return ChangeLock(std::move(use.error().reason));
    return std::unexpected(std::move(use.error().reason));
  }
  return ChangeLock(std::move(*use));
}

}  // namespace

std::expected<LockHold, LockError> hold_v2_state(const std::string& identity_path) {
  return hold_lock(relay2_lock_path(identity_path), kRankRelay2State);
}

// What another command saved since this record was loaded is taken in: its
// epoch keys, its stop reason (the first one saved wins over any this record
// holds) and its pinned genesis where this record has none. A loaded record
// does not bring back files that another command removed, nor overwrite
// another membership saved meanwhile; a record a flow made afresh replaces
// whatever is there. Under both locks.
std::expected<std::optional<std::string>, std::string> TenantClient::take_in_saved_identity_locked() const {
  if (!loaded_) return std::nullopt;
  auto bytes = read_regular_file(path_, kMaxStateFileV2);
  if (!bytes) {
    if (bytes.error().err == ENOENT) return std::unexpected(std::string(kStateRemoved));
    return std::nullopt;
  }
  auto parsed = parse_json_text(bytes->bytes);
  wipe(bytes->bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& saved = *parsed;
  const IdentitySecretsWipe wiped{saved};
  const bool same =
      json_get_str(saved, "tenant") == tenant_ && same_secret(saved, "ed", keys_.signing.seed().view());
  if (!same) return std::unexpected(std::string(kStateReplaced));
  if (const Json* epochs = json_member(saved, "epochs"); epochs && epochs->is_object())
    for (auto& [epoch, key] : read_epochs(*epochs)) epochs_.try_emplace(epoch, key);
  // Saved already: no second save for it.
  std::optional<std::string> stopped;
  if (auto reason = json_get_str(saved, "fork"))
    if (set_stop_locked(*reason, StopSource::saved)) stopped = std::move(*reason);
  if (!genesis_) genesis_ = json_get_str(saved, "genesis");
  return stopped;
}

// What a save does with the log file on disk.
struct TenantClient::SavedLog {
  bool keep = false;                   // it stays as it is
  std::optional<std::size_t> differs;  // the first entry at which it shows another log
};

// The log file on disk stays as it is rather than being replaced by `ours`
// (this record's log as it would be written) when it holds the same bytes,
// or every entry of ours and more (another command saved a longer log
// meanwhile), or when it shows another entry at a place both hold: then the
// relay showed this command and the one that saved it two logs. A missing,
// unreadable, damaged or shorter file is replaced. Only for a loaded record;
// one a flow made afresh replaces any file. Under both locks.
TenantClient::SavedLog TenantClient::saved_log_locked(std::string_view ours) const {
  auto read = read_regular_file(relay2_log_path(*this), kMaxStateFileV2);
  if (!read) return {};
  const std::string_view disk = read->bytes;
  if (disk == ours) return {true, std::nullopt};
  // Every writer makes the same bytes of the same entries, so the usual
  // cases are told apart without reading the file as JSON.
  const std::string_view open_ours = ours.substr(0, ours.size() - 1);  // without "]"
  if (disk.size() > ours.size() && disk.starts_with(open_ours) && disk[open_ours.size()] == ',')
    return {true, std::nullopt};
  if (disk.size() >= 2 && disk.back() == ']') {
    const std::string_view open_disk = disk.substr(0, disk.size() - 1);
    if (ours.size() > disk.size() && ours.starts_with(open_disk) && ours[open_disk.size()] == ',') return {};
  }
  auto values = parse_json_array(disk);
  if (!values) return {};
  auto entries = entries_from_json_strict(*values);
  if (!entries) return {};
  const std::size_t both = std::min(log_.size(), entries->size());
  for (std::size_t i = 0; i < both; ++i)
    if (entry_hash(log_[i], tenant_) != entry_hash((*entries)[i], tenant_)) return {true, i};
  return {entries->size() > log_.size(), std::nullopt};
}

std::expected<SharedTenantClient, std::string> TenantClient::load(const std::string& identity_path) {
  // Shared with other readers: a save is seen whole or not at all. Where no
  // lock file exists yet nothing was saved under one, and none is made here.
  const auto state_lock = use_lock(relay2_lock_path(identity_path), LockMode::shared, false, kRankRelay2State);
  if (!state_lock && state_lock.error().err != ENOENT) return std::unexpected(state_lock.error().reason);
  auto bytes = read_regular_file(identity_path, kMaxStateFileV2);
  // A file that is there but cannot be read is no proof of no membership:
  // whatever would then stand in for it (another account service, a new
  // membership) is not what the machine's state names.
  if (!bytes && bytes.error().err != ENOENT)
    return std::unexpected(fmt::format("{} cannot be read: {}", identity_path, bytes.error().reason));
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
  std::lock_guard lock(client->mutex_);
  client->loaded_ = true;
  client->epochs_ = std::move(epochs);
  // A reason from the files is in them already, and one found in them is
  // found again at every load: neither needs a save.
  if (fork) client->set_stop_locked(std::move(*fork), StopSource::saved);
  if (stored && *stored) {
    if (!pin) pin = (*stored)->state.genesis_hash;
    client->take_log_locked(std::move((*stored)->entries), std::move((*stored)->state));
  } else if (!stored) {
    client->stored_log_kept_ = true;
    client->set_stop_locked(stored_log_unusable(stored.error(), identity_path), StopSource::found);
  } else if (!pin) {
    client->set_stop_locked(log_without_pin(identity_path), StopSource::found);
  }
  client->genesis_ = std::move(pin);
  return SharedTenantClient(std::move(client));
}

std::expected<void, std::string> TenantClient::save() const {
  SaveOutcome outcome = save_outcome();
  if (!outcome.written && outcome.stopped && !outcome.stop_on_disk)
    return std::unexpected(stop_saved_text(*outcome.stopped, outcome.written));
  if (!outcome.written && outcome.stopped)
    return std::unexpected(fmt::format("{}; nothing else was saved: {}", *outcome.stopped, outcome.written.error()));
  if (!outcome.written) return outcome.written;
  if (outcome.stopped) return std::unexpected(std::move(*outcome.stopped));
  return {};
}

TenantClient::SaveOutcome TenantClient::save_outcome() const {
  const auto not_written = [](std::string error) { return SaveOutcome{std::unexpected(std::move(error)), {}}; };
  const std::filesystem::path target(path_);
  if (target.has_parent_path()) {
    if (auto made = make_dirs(target.parent_path().string()); !made) return not_written(std::move(made.error()));
  }
  // Held from reading what is on disk to the last rename.
  auto state_lock = lock_for_writing(path_);
  if (!state_lock) return not_written(std::move(state_lock.error()));
  std::lock_guard lock(mutex_);
  auto taken = take_in_saved_identity_locked();
  if (!taken) return not_written(std::move(taken.error()));
  SaveOutcome outcome;
  // Another command stopped the record and saved its reason first.
  if (*taken) {
    outcome.stopped = stopped_text(**taken);
    outcome.stop_on_disk = true;
  }

  std::size_t size = 2;
  for (const auto& entry : log_json_) size += entry.size() + 1;
  std::string log;
  log.reserve(size);
  log.push_back('[');
  for (std::size_t i = 0; i < log_json_.size(); ++i) {
    if (i) log.push_back(',');
    log += log_json_[i];
  }
  log.push_back(']');
  // Decided before the identity is written, as a different log on disk stops
  // the record: the proof is in another command's saved file, and the
  // reason says so. A record without a log of its own (waiting for the
  // relay's copy) has nothing verified to store.
  bool write_log = !stored_log_kept_ && !log_json_.empty();
  if (write_log && loaded_) {
    const SavedLog saved_log = saved_log_locked(log);
    write_log = !saved_log.keep;
    if (saved_log.differs && set_stop_locked(saved_log_reason(*saved_log.differs), StopSource::found))
      outcome.stopped = std::string(kSavedLogsDiffer);
  }
  const std::string log_path = relay2_log_path(*this);
  // The writer refuses something planted at a temporary name; both are
  // checked before either file is written, so a save of the two fails whole.
  if (auto clear = check_temp_name(temp_path_of(path_)); !clear) {
    outcome.written = std::move(clear);
    return outcome;
  }
  if (write_log)
    if (auto clear = check_temp_name(temp_path_of(log_path)); !clear) {
      outcome.written = std::move(clear);
      return outcome;
    }

  Json identity = Json::object();
  identity["version"] = 2;
  identity["url"] = url_;
  identity["tenant"] = tenant_;
  identity["device"] = keys_.device_id();
  identity["ed"] = base64url_encode(keys_.signing.seed().view());
  identity["x"] = base64url_encode(keys_.x_secret.view());
  Json epochs = Json::object();
  for (const auto& [epoch, key] : epochs_) epochs[std::to_string(epoch)] = base64url_encode(key.view());
  identity["epochs"] = std::move(epochs);
  identity["fork"] = fork_ ? Json(*fork_) : Json(nullptr);
  identity["genesis"] = genesis_ ? Json(*genesis_) : Json(nullptr);
  std::string text = dump_json(identity);
  wipe_identity_secrets(identity);
  outcome.written = replace_state_file(*state_lock, path_, text);
  wipe(text);
  if (outcome.written && write_log) outcome.written = replace_state_file(*state_lock, log_path, log);
  return outcome;
}

std::expected<SharedTenantClient, std::string> TenantClient::build(std::string identity_path, std::string url,
                                                                   std::string tenant, DeviceKeys keys,
                                                                   std::vector<LogEntry> entries,
                                                                   std::map<std::uint64_t, TenantKey> epochs) {
  auto state = verify_membership_log(entries);
  if (!state) return std::unexpected(state.error());
  auto client =
      std::make_shared<TenantClient>(std::move(identity_path), std::move(url), std::move(tenant), std::move(keys));
  std::lock_guard lock(client->mutex_);
  // The first log this machine verifies of its account names the account from here on.
  if (state->count > 0) client->genesis_ = state->genesis_hash;
  client->take_log_locked(std::move(entries), std::move(*state));
  client->epochs_ = std::move(epochs);
  return SharedTenantClient(client);
}

std::expected<SharedTenantClient, std::string> load_v2_state(const std::string& identity_path) {
  return TenantClient::load(identity_path);
}

std::expected<void, std::string> save_v2_state(const TenantClient& client) { return client.save(); }

std::expected<void, std::string> remove_v2_state(const std::string& identity_path) {
  // A missing lock file is made, as a writer makes it: a command that saves
  // meanwhile waits, and then finds the files gone.
  const auto state_lock = use_lock(relay2_lock_path(identity_path), LockMode::exclusive, true, kRankRelay2State);
  if (!state_lock) {
    // Nothing stands there to remove: no membership, no lock to take.
    if (state_lock.error().err == ENOENT) return {};
    return std::unexpected(state_lock.error().reason);
  }
  // The lock stays: removed while held, it would let another command lock a
  // new file at its name while this one (and a hold it works under) goes on.
  for (const std::string& path :
       {identity_path, sibling_path(identity_path, kLogFileV2), relay2_verified_path(identity_path)})
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("{}: {}", path, os_error_text(errno)));
  return {};
}

std::expected<SharedTenantClient, std::string> build_tenant_client(std::string identity_path, std::string url,
                                                                   std::string tenant, DeviceKeys keys,
                                                                   std::vector<LogEntry> entries,
                                                                   std::map<std::uint64_t, TenantKey> epochs) {
  return TenantClient::build(std::move(identity_path), std::move(url), std::move(tenant), std::move(keys),
                             std::move(entries), std::move(epochs));
}

MembershipLog with_v2_state(const TenantClient& client) { return client.verified_state(); }

std::optional<std::string> fork_reason(const TenantClient& client) { return client.stop_reason(); }

std::expected<void, std::string> require_not_stopped(const TenantClient& client) {
  if (auto reason = fork_reason(client)) return std::unexpected(stopped_text(*reason));
  return {};
}

std::expected<void, std::string> check_relay_log(const TenantClient& client, std::span<const LogEntry> entries) {
  return client.take_relay_entries(entries);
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
  auto state_lock = lock_for_writing(path);
  if (!state_lock) return std::unexpected(std::move(state_lock.error()));
  return replace_state_file(*state_lock, path, bytes);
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
  // A view without a usable head or length shows the empty log.
  const std::string h = json_get_str(peer_head, "h").value_or("");
  const std::uint64_t n = json_uint64(member_or_null(peer_head, "n")).value_or(0);
  return check_shown_head(n, h, LogWitness{std::string(peer_device_id)});
}

std::expected<void, std::string> TenantClient::on_welcome(const Json& welcome) const {
  const Json& verified = member_or_null(welcome, "verified");
  std::expected<void, std::string> written;
  if (verified.is_boolean())
    written = write_file_atomic(relay2_verified_path(path_), verified.get<bool>() ? "1" : "0");
  const auto len = json_uint64(member_or_null(welcome, "len"));
  const auto head = json_get_str(welcome, "head");
  if (len && head) {
    if (auto shown = check_shown_head(*len, *head, kRelay); !shown) return shown;
  } else {
    std::lock_guard lock(mutex_);
    behind_ = true;
  }
  return written;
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
  const std::uint64_t before = *log_len();
  if (auto checked = check_relay_log(*this, entries); !checked) return checked;
  // A page without a usable length is not compared; one with a length and
  // no head shows no head this machine could have.
  if (const auto len = json_uint64(member_or_null(page, "len")))
    if (auto shown = check_shown_head(*len, json_get_str(page, "head").value_or(""), kRelay); !shown) return shown;
  bool grew = false;
  {
    std::lock_guard lock(mutex_);
    behind_ = false;
    grew = state_.count != before;
  }
  // What was verified must reach the files; a page of known entries leaves
  // them as they are.
  if (grew) return save();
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
  return save();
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
  auto reply = co_await relay_request(std::move(link), std::move(frame), link_limits().epoch_put);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, std::string>{};
}

RelayTask<Json> v2_send_entries(SharedRelayLink link, SharedTenantClient client, std::vector<LogEntry> entries) {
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
  co_return co_await relay_request(std::move(link), std::move(frame), link_limits().log_append);
}

std::expected<void, std::string> take_appended(const TenantClient& client, std::span<const LogEntry> entries,
                                               const Json& answer) {
  if (auto checked = client.take_relay_entries(entries); !checked) return checked;
  // An answer that gives the relay's log after the append shows its head.
  const auto len = json_uint64(member_or_null(answer, "len"));
  const auto head = json_get_str(answer, "head");
  if (len && head) return client.check_shown_head(*len, *head, kRelay);
  return {};
}

RelayTask<void> v2_log_append(SharedRelayLink link, SharedTenantClient client, std::vector<LogEntry> entries) {
  auto answer = co_await v2_send_entries(std::move(link), client, entries);
  if (!answer) co_return std::unexpected(answer.error());
  auto keep = [client, entries = std::move(entries), answer = std::move(*answer)]() -> std::expected<void, std::string> {
    if (auto taken = take_appended(*client, entries, answer); !taken) return taken;
    return save_v2_state(*client);
  };
  co_return co_await run_blocking(std::move(keep));
}

boost::asio::awaitable<RelayAnswer, boost::asio::any_io_executor> register_tenant(std::string url,
                                                                                  std::optional<std::string> token,
                                                                                  std::string invite, Json genesis) {
  Json body = Json::object();
  body["invite"] = std::move(invite);
  body["genesis"] = std::move(genesis);
  auto call = [url = std::move(url), token = std::move(token), body = std::move(body)] {
    return relay_post_with_status(url, "/v2/tenants", token, body);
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
