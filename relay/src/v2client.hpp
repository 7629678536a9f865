#pragma once
// This machine's relay 2.0 membership: the `TenantClient` record with its
// three state files, the relay 2.0 session on it, the requests that keep it
// current, and the flows that create an account, recover it, invite a device
// and join with an invitation.
//
// Nothing the relay says is taken on trust: every log it serves is replayed
// here, and a log that contradicts the verified one stops the record (its
// stop reason is saved at once) so that nothing more is sealed for the
// account.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "probes/src/files.hpp"
#include "relay/src/codes.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/http.hpp"
#include "relay/src/lib.hpp"
#include "relay/src/v2.hpp"
#include "relay/src/v2keys.hpp"

namespace lorquin {

inline constexpr std::string_view kIdentityFileV2 = "relay2-identity.json";
inline constexpr std::string_view kLogFileV2 = "relay2-log.json";
inline constexpr std::string_view kVerifiedFileV2 = "relay2-verified";
// The advisory lock of the three state files: writers hold it exclusively
// from reading what is on disk to the last rename, readers shared while they
// read, so that two commands at once neither lose a save nor see half of one.
inline constexpr std::string_view kLockFileV2 = "relay2.lock";
inline constexpr std::string_view kStreamLabelV2 = "dunor-stream/v2";
inline constexpr std::string_view kLogMismatch = "log mismatch (the relay may be tampering)";
// Larger state files are not ones this program wrote: an identity file that
// large loads as absent, a stored log that large stops the record.
inline constexpr std::size_t kMaxStateFileV2 = 64 * 1024 * 1024;

// The time limits of the relay 2.0 requests are the link's (LinkLimits, conn.hpp).

// ---- The record -------------------------------------------------------------------

// Who showed a log of the account: the relay, or the member device `peer`.
struct LogWitness {
  std::string peer;  // empty: the relay
};

// An epoch key this device made for the epoch that its own entry opened.
struct NewEpochKey {
  std::uint64_t epoch = 0;
  TenantKey key;
};

// One per machine, shared by counted references between the running action
// and the tasks of the link opened with it as session. The fixed fields are
// set at construction; the rest sits behind the one mutex, which is never
// held across a network wait nor taken twice at once, and changes only
// through the record's own operations: the verified log grows only by
// entries checked against it, and the record stops only through `stop` (the
// first reason stays, it is saved at once, a failed save is reported). It is
// used through const references (the session interface is const), so the
// guarded fields are mutable.
class TenantClient final : public RelaySession {
 public:
  TenantClient(std::string path, std::string url, std::string tenant, DeviceKeys keys);
  ~TenantClient() override;
  TenantClient(const TenantClient&) = delete;
  TenantClient& operator=(const TenantClient&) = delete;

  // Path of relay2-identity.json; the other two files lie beside it.
  const std::string& path() const { return path_; }
  const DeviceKeys& keys() const { return keys_; }

  // The session (the operations of the relay session interface, in order).
  std::string relay_url() const override;
  std::string device_id() const override;
  std::string account_id() const override;
  Json login_message(std::string_view link_kind, std::string_view nonce) const override;
  [[nodiscard]] std::expected<std::string, std::string> seal(std::string_view label, const Json& value) const override;
  [[nodiscard]] std::expected<Json, std::string> open(std::string_view label, std::string_view sealed) const override;
  std::string sign(std::span<const std::uint8_t> message) const override;
  std::array<std::uint8_t, 32> public_key() const override;
  bool key_matches(std::string_view device_id, std::span<const std::uint8_t> public_key) const override;
  std::string stream_label() const override;
  [[nodiscard]] std::expected<void, std::string> require_operator(std::string_view device_id) const override;
  [[nodiscard]] std::expected<void, std::string> require_member(std::string_view device_id) const override;
  std::optional<std::string> open_device_name(std::string_view sealed, std::string_view device_id) const override;
  [[nodiscard]] std::expected<std::string, std::string> seal_device_name(std::string_view name) const override;
  std::optional<Json> log_head() const override;
  [[nodiscard]] std::expected<void, std::string> check_peer_log(std::string_view peer_device_id,
                                                                const Json& peer_head) const override;
  [[nodiscard]] std::expected<void, std::string> on_welcome(const Json& welcome) const override;
  std::optional<std::uint64_t> log_len() const override;
  [[nodiscard]] std::expected<void, std::string> apply_log_page(const Json& page) const override;
  std::vector<std::uint64_t> missing_epochs() const override;
  [[nodiscard]] std::expected<void, std::string> store_epoch_key(std::uint64_t epoch, std::string_view wrapped_key) const override;
  void on_relay_event(const Json& push) const override;
  // `const TenantClient*`.
  std::any as_any() const override;

  // Copies taken under the lock.
  std::vector<LogEntry> log_entries() const;
  MembershipLog verified_state() const;
  std::optional<std::string> stop_reason() const;
  std::optional<TenantKey> epoch_key(std::uint64_t epoch) const;
  std::vector<std::uint64_t> held_epochs() const;
  bool behind() const;
  // The entry hash of the account's genesis entry, pinned when this machine
  // first verified the account's log.
  std::optional<std::string> genesis_pin() const;

  // The one check of a log that the relay or another member shows by its
  // length and head (a welcome, a log page, a peer's view, the answer to an
  // append or a join). Longer than the verified log: the record is behind.
  // Otherwise the head must be this machine's own at that length; any other
  // is proof of another log, whatever the lengths, and stops the record.
  [[nodiscard]] std::expected<void, std::string> check_shown_head(std::uint64_t len, std::string_view head,
                                                                  const LogWitness& witness) const;
  // Checks entries the relay returned against the verified log and appends
  // the new ones (all or none). A known entry that differs, or a first new
  // entry that does not follow this machine's head, stops the record.
  [[nodiscard]] std::expected<void, std::string> take_relay_entries(std::span<const LogEntry> entries) const;
  // A key this device made for an epoch of its verified log, kept when it
  // matches the epoch's commitment; not saved.
  [[nodiscard]] std::expected<void, std::string> keep_epoch_key(const NewEpochKey& made) const;

  // The state files (see load_v2_state, save_v2_state, build_tenant_client).
  [[nodiscard]] static std::expected<std::shared_ptr<const TenantClient>, std::string> load(
      const std::string& identity_path);
  // Fails when the files could not be written, and when the save found the
  // record stopped: by a reason another command saved first, or by a log
  // another command saved that differs from this one (then this record's
  // log is not written, and the reason says where the proof came from).
  [[nodiscard]] std::expected<void, std::string> save() const;
  [[nodiscard]] static std::expected<std::shared_ptr<const TenantClient>, std::string> build(
      std::string identity_path, std::string url, std::string tenant, DeviceKeys keys, std::vector<LogEntry> entries,
      std::map<std::uint64_t, TenantKey> epochs);

 private:
  // The narrow seams of tests and benchmarks (v2client_access.hpp).
  friend struct TenantClientAccess;
  struct LogCheck;

  // Where a stop reason comes from: found by this record (the relay's or a
  // peer's log, or another command's saved log), or read from the state
  // files, where the first reason saved by any command of this machine is.
  enum class StopSource { found,
                          saved };
  // What one save found and did.
  struct SaveOutcome {
    std::expected<void, std::string> written;  // the files, or why they were not
    std::optional<std::string> stopped;        // the error of a stop this save found
    bool stop_on_disk = false;                 // its reason was in the files already
  };
  struct SavedLog;

  // Records `reason` unless a stop reason is already recorded (the first one
  // stays), and saves it at once, where a reason saved first by another
  // command wins. Gives `error`, the caller's answer, with why the reason
  // could not be saved when its save failed.
  std::string stop(std::string reason, std::string_view error) const;
  SaveOutcome save_outcome() const;
  // The rest hold the lock.
  // The one door of the stop reason: a reason read from the state files
  // (under their lock) replaces any other, as the first one saved; a reason
  // found stays only when there is none yet. True when the record was not
  // stopped before.
  bool set_stop_locked(std::string reason, StopSource source) const;
  std::string own_head_locked(std::uint64_t len) const;
  void take_log_locked(std::vector<LogEntry> entries, MembershipLog state) const;
  LogCheck check_relay_log_locked(std::span<const LogEntry> entries) const;
  // The stop reason another command saved, when it stopped this record now.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> take_in_saved_identity_locked() const;
  SavedLog saved_log_locked(std::string_view ours) const;

  const std::string path_;
  const std::string url_;
  const std::string tenant_;
  const DeviceKeys keys_;

  mutable std::mutex mutex_;
  mutable std::vector<LogEntry> log_;
  // The compact JSON text of each entry of `log_`, made once when the entry
  // is taken in, so that a save does not serialise the whole log again.
  mutable std::vector<std::string> log_json_;
  mutable MembershipLog state_;
  mutable std::optional<std::string> fork_;
  mutable std::map<std::uint64_t, TenantKey> epochs_;
  mutable bool behind_ = false;
  // A log served from genesis is taken only when it starts with this entry
  // hash: the account id alone is no proof, as any owner may make a genesis
  // for any id.
  mutable std::optional<std::string> genesis_;
  // The stored log exists but could not be used: it stays on disk as it was,
  // and no log takes its place.
  mutable bool stored_log_kept_ = false;
  // Loaded from the state files: a save never brings back files that another
  // command removed, nor overwrites another membership saved meanwhile.
  mutable bool loaded_ = false;
};

using SharedTenantClient = std::shared_ptr<const TenantClient>;

// The record of the state files at `identity_path`, read under their shared
// lock: null when the identity file is missing or its content unusable. The
// error when the lock cannot be taken (another user's, a wait given up,
// something that is not a file at its name, or the system refused it) or
// the identity file is there but cannot be read: a record that cannot be
// read is never taken for none. A lock file that was never made (nothing
// was ever saved under one) is no error. A missing stored log gives a record with an
// empty log that the relay may seed from the pinned genesis. A stored log
// that exists but cannot be read or verified, or a missing one without a
// pinned genesis, stops the record (its stop reason says what happened and
// how to get back) and is never replaced.
[[nodiscard]] std::expected<SharedTenantClient, std::string> load_v2_state(const std::string& identity_path);
// Lock before you ask: an action whose change at the relay this machine must
// save holds the exclusive lock of the state files (LockHold, at
// kRankRelay2State) from before anything reaches the relay until the save,
// so that a lock it cannot have fails the action while the relay has changed
// nothing. Meanwhile every load, save and removal of those files in this
// process works under the hold. The state's folder is made when missing; the
// same hold again when this process holds it already. The lock's error,
// naming the file: another user's lock, a wait given up, a folder that takes
// no lock file (`unmade`).
[[nodiscard]] std::expected<LockHold, LockError> hold_v2_state(const std::string& identity_path);
// Under the exclusive lock of the state files: what another command saved
// meanwhile is taken in first (epoch keys, a stop reason; a longer or equal
// log on disk is left in place, a different one stops the record), then
// relay2-identity.json and relay2-log.json are written, each only when it
// does not hold the same bytes already. Both temporary names
// are checked first: something other than a file at either fails the save
// before anything is written. The I/O error of the first write that failed,
// naming the file where it was not a file, or why nothing was written.
[[nodiscard]] std::expected<void, std::string> save_v2_state(const TenantClient& client);
// Removes the state files under their exclusive lock: relay2-identity.json
// first (without it nothing of the membership loads), then relay2-log.json
// and relay2-verified. The lock file stays, as every lock does (a hold of it
// goes on excluding others until it ends). It stops at the first file it cannot
// remove, so that what stays is a whole record, and names that file:
//   "/home/u/.config/lorquin/relay2-identity.json: Permission denied (os error 13)"
// A lock that cannot be taken removes nothing.
[[nodiscard]] std::expected<void, std::string> remove_v2_state(const std::string& identity_path);
// A new record whose log is `entries`, verified from the start; the
// verifier's message when they do not verify.
[[nodiscard]] std::expected<SharedTenantClient, std::string> build_tenant_client(
    std::string identity_path, std::string url, std::string tenant, DeviceKeys keys, std::vector<LogEntry> entries,
    std::map<std::uint64_t, TenantKey> epochs);
// A copy of the verified state, taken under the lock.
MembershipLog with_v2_state(const TenantClient& client);
std::optional<std::string> fork_reason(const TenantClient& client);
// "stopped: {}" with the stop reason once one is recorded: nothing more is
// appended, wrapped, handed out or sealed for the account.
[[nodiscard]] std::expected<void, std::string> require_not_stopped(const TenantClient& client);
// TenantClient::take_relay_entries.
[[nodiscard]] std::expected<void, std::string> check_relay_log(const TenantClient& client,
                                                               std::span<const LogEntry> entries);
std::string relay2_verified_path(std::string_view identity_path);
std::string relay2_log_path(const TenantClient& client);
std::string relay2_lock_path(std::string_view identity_path);
// Mode 0600, through "<name with its extension replaced by tmp>", synced,
// then renamed over `path`; missing parent directories are made. Written
// under the exclusive lock of the state files in that directory, and only
// when the file does not hold `bytes` already; something other than a file
// at the temporary name is refused, naming it.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view bytes);

// ---- Requests -----------------------------------------------------------------------

// The epoch key wrapped for every member of the verified state, in ascending
// device-id order, sent as "epoch_put".
[[nodiscard]] RelayTask<void> v2_epoch_put(SharedRelayLink link, SharedTenantClient client, std::uint64_t epoch, TenantKey key);
// Checks the entries against the verified log, then sends "log_append": the
// relay's answer once it took them, or why it did not (then nothing changed,
// here or there).
[[nodiscard]] RelayTask<Json> v2_send_entries(SharedRelayLink link, SharedTenantClient client, std::vector<LogEntry> entries);
// Entries the relay took, checked into the verified log together with what
// its answer says of the relay's log ("len", "head"); nothing is saved.
[[nodiscard]] std::expected<void, std::string> take_appended(const TenantClient& client,
                                                             std::span<const LogEntry> entries, const Json& answer);
// v2_send_entries, then take_appended and the state files saved.
[[nodiscard]] RelayTask<void> v2_log_append(SharedRelayLink link, SharedTenantClient client, std::vector<LogEntry> entries);

// The HTTPS calls, each one blocking job on the runtime's blocking pool.
// The registration's answer keeps its status and whether the request may
// have arrived, so that the caller can tell a refusal from a lost answer.
[[nodiscard]] boost::asio::awaitable<RelayAnswer, boost::asio::any_io_executor> register_tenant(
    std::string url, std::optional<std::string> token, std::string invite, Json genesis);
[[nodiscard]] RelayTask<Json> v2_get_ticket(std::string url, std::string lookup);
[[nodiscard]] RelayTask<Json> v2_post_tenant(std::string url, std::string tenant, Json entry);
[[nodiscard]] RelayTask<Json> v2_read_log(std::string url, std::string tenant, Json body);

// ---- Flows ---------------------------------------------------------------------------

// Set by a join or a recover the moment its last step is done, before the
// flow lets go of what it holds (its link, its copies): a caller can tell the
// membership is made even when the process ends in that teardown, or memory
// runs out before the flow's result is handed back.
using FlowDone = std::shared_ptr<std::atomic<bool>>;

// What create_tenant made. Once the relay has registered the account the
// recovery code is always handed back, even when a later step failed
// (`error` then says which); `client` is set once the state files are saved.
struct CreatedTenant {
  SharedTenantClient client;
  std::string recovery_code;
  std::optional<std::string> error;
};

// A new account with this machine as its first owner. An error text means
// the relay registered nothing, unless `slot` (when given) says otherwise: it
// holds the recovery code before the registration, marked `maybe` while the
// request is under way (and when memory ran out before the answer was read:
// the flow then ends as out of memory), then `yes` or `no`.
[[nodiscard]] RelayTask<CreatedTenant> create_tenant(std::string identity_path, std::string url, std::string invite,
                                                     std::string device_name, std::string link_kind,
                                                     std::optional<std::string> session_token,
                                                     std::optional<SecretBytes> existing_ed_secret,
                                                     SharedRecoverySlot slot = nullptr);
// {"type": "rename", "name": sealed, "epoch", "os": "linux"}.
[[nodiscard]] RelayTask<void> publish_device_name(SharedRelayLink link, SharedTenantClient client, std::string device_name);
// This machine added as an owner with the account's recovery code.
[[nodiscard]] RelayTask<SharedTenantClient> recover_tenant(std::string identity_path, std::string url, std::string code,
                                                           std::string device_name, std::string link_kind,
                                                           FlowDone done = nullptr);
// A "ticket" entry in the log and the sealed blob filed with the relay; the
// pairing code in display form. `client` must be the link's own session.
[[nodiscard]] RelayTask<std::string> issue_ticket(SharedRelayLink link, SharedTenantClient client, Role role,
                                                  std::int64_t validity_sec, std::uint64_t uses);
// This machine made a member with a pairing code another member issued.
[[nodiscard]] RelayTask<SharedTenantClient> join_tenant(std::string identity_path, std::string url, std::string code,
                                                        std::string device_name, std::string link_kind,
                                                        FlowDone done = nullptr);

extern template std::expected<CreatedTenant, std::string> run_on_relay_runtime<CreatedTenant>(
    RelayTask<CreatedTenant>, std::chrono::milliseconds);
extern template std::expected<SharedTenantClient, std::string> run_on_relay_runtime<SharedTenantClient>(
    RelayTask<SharedTenantClient>, std::chrono::milliseconds);

}  // namespace lorquin
