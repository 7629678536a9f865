#pragma once
// Who this machine is in the relay, as the link code sees it: one interface,
// `RelaySession`, implemented by the relay 1.1 account session and by the
// relay 2.0 tenant client, so that the link never asks which generation it
// talks to. Also the relay 1.1 identity (`relay-identity.json`) and its
// session, `AccountSession`, and the runtime that every relay task runs on
// with the one way in from synchronous code, `run_on_relay_runtime`.
#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/src/files.hpp"
#include "relay/src/crypto.hpp"

// The asynchronous operations of the relay code are Asio coroutines; only the
// .cpp files that build or await them include Asio itself.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace lorquin {

using Json = nlohmann::ordered_json;

// ---- Runtime and bridge ---------------------------------------------------------

// An asynchronous relay operation whose result is a value or an error text.
template <class T>
using RelayTask = boost::asio::awaitable<std::expected<T, std::string>, boost::asio::any_io_executor>;

inline constexpr std::string_view kTimedOut = "timed out";
// What a relay operation that ran out of memory gives; short enough to be
// held without allocating.
inline constexpr std::string_view kOutOfMemory = "out of memory";
// Allocations that failed in this process so far, on any thread: counted by
// the new-handler that count_memory_failures installs, and by OpenSSL's
// failures found to be its own failed allocations. Memory that runs out
// inside a library can end a task without a word (a completion that could not
// be handed on drops the task), so an operation that failed while this count
// grew failed for want of memory, whatever it says.
std::uint64_t memory_failures() noexcept;
void note_memory_failure() noexcept;
// Makes every failed operator new count before it throws std::bad_alloc. Once,
// at the start of the program.
void count_memory_failures() noexcept;
// Blocking a runtime thread on the runtime could wait forever on itself.
inline constexpr std::string_view kBridgeFromRelayThread =
    "relay operations cannot be started from a relay thread";
// The start of the error of a runtime thread the system refused.
inline constexpr std::string_view kThreadRefused = "relay runtime: could not start a thread";
inline constexpr int kRelayWorkerThreads = 2;
// The most threads the blocking pool grows to; each starts only when a job
// finds every running one busy, so a command starts no more than it uses.
inline constexpr int kRelayBlockingThreads = 8;

// How long the end of the process waits for relay threads still busy (a key
// derivation, a blocking call) before it leaves without tearing anything down.
inline constexpr std::chrono::milliseconds kRelayExitGrace{250};

// The process's relay runtime: two worker threads for the link tasks and a
// pool for blocking work (file I/O, HTTPS, peer handlers), every thread named
// "relay". Built on first use, never shut down. When the main thread ends the
// process (a return from main, or exit), before any exit handler or static
// destructor runs, the runtime is stopped and its
// threads come to rest; if one is still busy after kRelayExitGrace, the
// process flushes its output and leaves with its exit status at once, so no
// relay thread ever runs on what the exit has torn down (OpenSSL's state, the
// statics of this program and its libraries).
class RelayRuntime;
// The runtime with its two worker threads running: built by the first call,
// and a worker the system refused is started again by the next. What cannot
// be built or started is the error, as a sentence:
//   "relay runtime: could not start a thread: Resource temporarily unavailable (os error 11)"
// or "out of memory" when a thread's stack found no room.
[[nodiscard]] std::expected<RelayRuntime*, std::string> start_relay_runtime();
// The runtime as seen from a task that runs on it (started already).
RelayRuntime& relay_runtime();
// True on any thread of the relay runtime.
bool on_relay_thread();

// Runs `operation` on the runtime and blocks the calling thread for at most
// `timeout`: its result, or "timed out" (then the task is cancelled at its
// next suspension point and detached). Refused on a relay thread. A runtime
// that cannot start gives its error; an operation that ran out of memory, or
// failed (or ran out of time) while memory_failures grew, gives "out of
// memory"; one whose blocking work found no thread, the runtime's refusal;
// one that ended any other way without a value, "timed out".
// Instantiated once per result type (relay/src/lib.cpp, relay/src/viewer.cpp).
template <class T>
[[nodiscard]] std::expected<T, std::string> run_on_relay_runtime(RelayTask<T> operation,
                                                                 std::chrono::milliseconds timeout);
extern template std::expected<Json, std::string> run_on_relay_runtime<Json>(RelayTask<Json>,
                                                                            std::chrono::milliseconds);
extern template std::expected<bool, std::string> run_on_relay_runtime<bool>(RelayTask<bool>,
                                                                            std::chrono::milliseconds);
extern template std::expected<std::string, std::string> run_on_relay_runtime<std::string>(
    RelayTask<std::string>, std::chrono::milliseconds);
extern template std::expected<void, std::string> run_on_relay_runtime<void>(RelayTask<void>,
                                                                            std::chrono::milliseconds);

// Every operation takes the session by shared (const) reference: it is held
// through a shared pointer by the link, its tasks and the caller at once, so
// an implementation whose state changes guards it with its own lock. The
// declaration order is the order of the operations in the interface.
class RelaySession {
 public:
  virtual ~RelaySession();

  // Base URL of the relay; the link derives its WebSocket address from it.
  virtual std::string relay_url() const = 0;
  virtual std::string device_id() const = 0;
  // Account (relay 1.1) or tenant (relay 2.0) id.
  virtual std::string account_id() const = 0;
  // The complete login frame, signed over a text that ends with the nonce.
  virtual Json login_message(std::string_view link_kind, std::string_view nonce) const = 0;
  // `label` binds the sealed text to its purpose (it is the associated data).
  [[nodiscard]] virtual std::expected<std::string, std::string> seal(std::string_view label,
                                                                     const Json& value) const = 0;
  [[nodiscard]] virtual std::expected<Json, std::string> open(std::string_view label,
                                                              std::string_view sealed) const = 0;
  virtual std::string sign(std::span<const std::uint8_t> message) const = 0;
  virtual std::array<std::uint8_t, 32> public_key() const = 0;
  virtual bool key_matches(std::string_view device_id,
                           std::span<const std::uint8_t> public_key) const = 0;
  // "dunor-stream/v1" or "dunor-stream/v2".
  virtual std::string stream_label() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> require_operator(
      std::string_view device_id) const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> require_member(
      std::string_view device_id) const = 0;
  virtual std::optional<std::string> open_device_name(std::string_view sealed,
                                                      std::string_view device_id) const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> seal_device_name(
      std::string_view name) const = 0;
  // {"h": head hash, "n": length}, or none for a session without a log.
  virtual std::optional<Json> log_head() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> check_peer_log(
      std::string_view peer_device_id, const Json& peer_head) const = 0;
  // What the welcome shows is recorded; a failure to record it (or a log
  // the welcome proves another) keeps the link from opening.
  [[nodiscard]] virtual std::expected<void, std::string> on_welcome(const Json& welcome) const = 0;
  // None: the session keeps no log, and the refresh of log pages and epoch
  // keys is skipped.
  virtual std::optional<std::uint64_t> log_len() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> apply_log_page(const Json& page) const = 0;
  virtual std::vector<std::uint64_t> missing_epochs() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> store_epoch_key(
      std::uint64_t epoch, std::string_view wrapped_key) const = 0;
  virtual void on_relay_event(const Json& push) const = 0;
  // A pointer to the implementing object as `const Concrete*`, so a caller
  // can ask which implementation it holds with std::any_cast.
  virtual std::any as_any() const = 0;
};

using SharedRelaySession = std::shared_ptr<const RelaySession>;

// ---- Relay 1.1 identity ------------------------------------------------------

// Used when an identity has no "url".
inline constexpr std::string_view kDefaultRelayUrlV1 = "https://relay.lorquin.net";
inline constexpr std::string_view kStreamLabelV1 = "dunor-stream/v1";
// Larger files are not identities this program wrote; they load as empty.
inline constexpr std::size_t kMaxIdentityFile = 64 * 1024;

// The contents of `relay-identity.json` ("sk", "url", "account", "device",
// "k", and any other key found there, in file order) and where it lives.
struct AccountIdentity {
  std::string path;
  Json fields = Json::object();
};

// A missing, unreadable or malformed file gives an identity without fields.
AccountIdentity load_relay_identity(const std::string& path);
// Compact JSON, mode 0600, through "<name>.json.tmp" synced before the rename;
// the error is the operating system's text.
[[nodiscard]] std::expected<void, std::string> save_relay_identity(const AccountIdentity& identity);
// The one order in which a relay action holds the locks of what it saves
// (hold_lock refuses a lock ranked at or below one this process holds): the
// relay 2.0 state's relay2.lock, then relay-identity.lock, then the lock of
// relay2-offer.json, the order in which an action finds that it needs them.
inline constexpr unsigned kRankRelay2State = 1;
inline constexpr unsigned kRankRelayIdentity = 2;
inline constexpr unsigned kRankMoveOffer = 3;

// The identity's lock, held by this process (kRankRelayIdentity) from before
// an enrolment or a removal is asked of the relay until what the relay did is
// saved: the saves and removals of this file meanwhile work under it. The
// lock's error, naming the lock file.
[[nodiscard]] std::expected<LockHold, LockError> hold_relay_identity(const std::string& path);
// Clears the fields and removes the file under its lock (which stays),
// unless the file holds another identity than the one loaded (another
// command saved it meanwhile). The error names the file it concerns:
//   "/home/u/.config/lorquin/relay-identity.lock: not a regular file"
[[nodiscard]] std::expected<void, std::string> delete_relay_identity(AccountIdentity& identity);

// The text under `key`; empty when missing or not a JSON string.
std::string identity_field(const AccountIdentity& identity, std::string_view key);
// Replaces the value in place, or appends the key.
void set_identity_field(AccountIdentity& identity, std::string_view key, std::string value);
// "account", "k" and "sk" present, "sk" 32 bytes of Base64 and "k" Base64.
bool identity_complete(const AccountIdentity& identity);
std::string relay_url_or_default(const AccountIdentity& identity);

// "k" decoded, or "bad base64".
[[nodiscard]] std::expected<SecretBytes, std::string> account_key(const AccountIdentity& identity);
// HKDF-SHA256 of the account key, salted with the account id, info "dunor/data/v1".
SecretKey account_data_key(const AccountIdentity& identity);
// From "sk": "bad base64" or "bad device key" when it is not a 32-byte seed.
[[nodiscard]] std::expected<SigningKey, std::string> identity_signing_key(const AccountIdentity& identity);
// A fresh key whose seed is stored as "sk".
SigningKey new_identity_device_key(AccountIdentity& identity);

// {"name": name} sealed under the data key for the given device (this
// device's "device" when none is given), AAD "name|{account}|{device}".
std::string seal_device_name_v1(const AccountIdentity& identity, std::string_view name,
                                std::optional<std::string_view> device_id = std::nullopt);
// None whenever the text does not open to an object with a string "name".
std::optional<std::string> open_device_name_v1(const AccountIdentity& identity, std::string_view sealed,
                                               std::string_view device_id);

// The relay 1.1 session: one shared account key for sealing, the device key
// for signing. Immutable once built, so it needs no lock.
class AccountSession final : public RelaySession {
 public:
  AccountSession(AccountIdentity identity, SecretKey data_key, SigningKey signing_key);
  ~AccountSession() override;
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  const AccountIdentity& identity() const { return identity_; }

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
  std::optional<std::string> open_device_name(std::string_view sealed,
                                              std::string_view device_id) const override;
  [[nodiscard]] std::expected<std::string, std::string> seal_device_name(std::string_view name) const override;
  std::optional<Json> log_head() const override;
  [[nodiscard]] std::expected<void, std::string> check_peer_log(std::string_view peer_device_id,
                                                                const Json& peer_head) const override;
  [[nodiscard]] std::expected<void, std::string> on_welcome(const Json& welcome) const override;
  std::optional<std::uint64_t> log_len() const override;
  [[nodiscard]] std::expected<void, std::string> apply_log_page(const Json& page) const override;
  std::vector<std::uint64_t> missing_epochs() const override;
  [[nodiscard]] std::expected<void, std::string> store_epoch_key(std::uint64_t epoch,
                                                                 std::string_view wrapped_key) const override;
  void on_relay_event(const Json& push) const override;
  std::any as_any() const override;

 private:
  AccountIdentity identity_;
  SecretKey data_key_;
  SigningKey signing_key_;
};

// "bad base64" / "bad device key" when "sk" is not a usable seed.
[[nodiscard]] std::expected<std::shared_ptr<const AccountSession>, std::string> new_account_session(
    AccountIdentity identity);
// The relay 1.1 session of the identity file at `path`, or null when the file
// holds no complete identity.
SharedRelaySession account_session_factory(const std::string& path);

}  // namespace lorquin
