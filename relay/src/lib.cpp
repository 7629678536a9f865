#include "relay/src/lib.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include <boost/asio/executor_work_guard.hpp>

#include <fmt/format.h>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "relay/src/async.hpp"

namespace lorquin {

RelaySession::~RelaySession() = default;

// ---- Runtime and bridge ---------------------------------------------------------

namespace {

thread_local bool this_is_a_relay_thread = false;

std::atomic<RelayThreadStarter> process_starter{nullptr};

int start_process_thread(void* (*entry)(void*), void* arg) noexcept {
  const RelayThreadStarter starter = process_starter.load();
  return (starter != nullptr ? starter : start_relay_thread)(entry, arg);
}

RelayRuntime& the_runtime() {
  // Built under the static-local guard; never destroyed: its threads are
  // brought to rest instead (RestAtExit). Contexts that cannot be made are
  // an exception for the caller; the next call tries again.
  static RelayRuntime* const runtime = new RelayRuntime(start_process_thread);
  return *runtime;
}

// Registered while the process is already ending (see RestAtExit), so it is
// the newest exit handler and runs before every other one, with the status.
// What the program wrote before it ended is not lost to the _exit.
void leave_at_once(int status, void*) {
  std::fflush(nullptr);
  ::_exit(status);
}

// The main thread's thread-local objects are destroyed when the process
// ends (a return from main or a call of exit), before any exit handler or
// static destructor: the one moment at which the runtime can still be
// brought to rest while everything its threads use is intact. Other threads
// end without ending the process, so only the main thread's counts.
struct RestAtExit {
  RestAtExit() = default;
  RestAtExit(const RestAtExit&) = delete;
  RestAtExit& operator=(const RestAtExit&) = delete;
  ~RestAtExit() {
    RelayRuntime& runtime = the_runtime();
    if (::gettid() != ::getpid() || runtime.owner_pid() != ::getpid()) return;
    // A handler that cannot be registered leaves the exit as it would have
    // been; there is no one left to tell at this point.
    if (!runtime.come_to_rest(kRelayExitGrace))
      ignore_result(::on_exit(leave_at_once, nullptr), "without the handler the exit goes on as it would have");
  }
};

}  // namespace

RelayThreadRefused::RelayThreadRefused(int error) noexcept : error_(error) {
  // No room for the thread's stack is memory that ran out, said as such.
  if (error == ENOMEM) {
    std::snprintf(text_.data(), text_.size(), "%.*s", static_cast<int>(kOutOfMemory.size()), kOutOfMemory.data());
    return;
  }
  std::array<char, 96> buf{};
  // GNU strerror_r: a pointer to the text, which may not be `buf`.
  const char* why = ::strerror_r(error, buf.data(), buf.size());
  std::snprintf(text_.data(), text_.size(), "%.*s: %s (os error %d)", static_cast<int>(kThreadRefused.size()),
                kThreadRefused.data(), why, error);
}

namespace {

// glibc says EAGAIN both when the user may run no more threads and when the
// new thread's stack could not be mapped (an address-space limit): a mapping
// of the stack's size, made and dropped at once, tells which.
int why_thread_refused(const pthread_attr_t& attr, int error) noexcept {
  if (error != EAGAIN) return error;
  std::size_t stack = 0;
  if (::pthread_attr_getstacksize(&attr, &stack) != 0 || stack == 0) return error;
  void* probe = ::mmap(nullptr, stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return errno == ENOMEM ? ENOMEM : error;
  ignore_result(::munmap(probe, stack), "a mapping just made is always unmapped");
  return error;
}

}  // namespace

int start_relay_thread(void* (*entry)(void*), void* arg) noexcept {
  pthread_attr_t attr;
  if (const int error = ::pthread_attr_init(&attr); error != 0) return error;
  int error = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (error == 0) error = why_thread_refused(attr, ::pthread_create(&thread, &attr, entry, arg));
  ignore_result(::pthread_attr_destroy(&attr), "destroying an attribute object of glibc cannot fail");
  // Named by the starter, so the name is there as soon as the thread is; a
  // runtime thread never ends, so the handle stays valid.
  if (error == 0) ignore_result(::pthread_setname_np(thread, "relay"), "a thread without its name works the same");
  return error;
}

namespace {
std::atomic<std::uint64_t> failed_allocations{0};

void count_and_fail() {
  note_memory_failure();
  throw std::bad_alloc();
}
}  // namespace

std::uint64_t memory_failures() noexcept { return failed_allocations.load(); }
void note_memory_failure() noexcept { ++failed_allocations; }
void count_memory_failures() noexcept { std::set_new_handler(count_and_fail); }

void set_relay_thread_starter(RelayThreadStarter starter) { process_starter.store(starter); }

RelayRuntime::RelayRuntime(RelayThreadStarter starter)
    : starter_(starter),
      workers_(this, kRelayWorkerThreads),
      blocking_(this, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      owner_pid_(::getpid()) {}

// Runs its pool's context; the work guard keeps run() from returning while
// there is nothing to do, so it returns only once come_to_rest stopped the
// context. The thread then stays parked: it ends with the process, never
// running a thread's exit code (OpenSSL's thread-state cleanup among it)
// while the exit tears things down.
void* RelayRuntime::run_thread(void* arg) {
  Pool& pool = *static_cast<Pool*>(arg);
  this_is_a_relay_thread = true;
  {
    auto guard = asio::make_work_guard(pool.context);
    for (bool running = true; running;) {
      try {
        pool.context.run();
        running = false;
      } catch (...) {
        // A handler that throws must not take the thread, and with it the
        // link tasks it serves, down: carry on with the next handler.
      }
    }
  }
  RelayRuntime& runtime = *pool.runtime;
  {
    std::lock_guard lock(runtime.rest_mutex_);
    ++runtime.resting_;
  }
  runtime.rested_.notify_all();
  for (;;) ::pause();
}

int RelayRuntime::start_thread(Pool& pool) {
  const int error = starter_(&RelayRuntime::run_thread, &pool);
  if (error == 0) ++pool.started;
  if (error == ENOMEM) note_memory_failure();
  return error;
}

std::expected<void, RelayThreadRefused> RelayRuntime::start_workers() {
  std::lock_guard lock(start_mutex_);
  while (workers_.started < kRelayWorkerThreads)
    if (const int error = start_thread(workers_); error != 0) return std::unexpected(RelayThreadRefused(error));
  return {};
}

RelayRuntime::BlockingTicket::~BlockingTicket() {
  if (runtime_ == nullptr) return;
  std::lock_guard lock(runtime_->start_mutex_);
  --runtime_->blocking_jobs_;
}

std::expected<RelayRuntime::BlockingTicket, RelayThreadRefused> RelayRuntime::reserve_blocking() {
  std::lock_guard lock(start_mutex_);
  if (blocking_jobs_ >= blocking_.started && blocking_.started < kRelayBlockingThreads && !closing_)
    if (const int error = start_thread(blocking_); error != 0 && blocking_.started == 0)
      return std::unexpected(RelayThreadRefused(error));
  ++blocking_jobs_;
  return BlockingTicket(*this);
}

int RelayRuntime::threads_started() const {
  std::lock_guard lock(start_mutex_);
  return workers_.started + blocking_.started;
}

bool RelayRuntime::come_to_rest(std::chrono::milliseconds grace) {
  int started = 0;
  {
    std::lock_guard lock(start_mutex_);
    closing_ = true;
    started = workers_.started + blocking_.started;
  }
  workers_.context.stop();
  blocking_.context.stop();
  std::unique_lock lock(rest_mutex_);
  return rested_.wait_for(lock, grace, [&] { return resting_ == started; });
}

std::expected<RelayRuntime*, std::string> start_relay_runtime() {
  RelayRuntime* runtime = nullptr;
  // The contexts' own system resources (an event descriptor) may be refused;
  // the cause is kept in place, so the catch allocates nothing.
  std::array<char, 128> cause{};
  try {
    runtime = &relay_runtime();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kOutOfMemory));
  } catch (const std::exception& e) {
    std::snprintf(cause.data(), cause.size(), "%s", e.what());
  }
  if (runtime == nullptr) return std::unexpected(fmt::format("relay runtime: {}", cause.data()));
  if (auto started = runtime->start_workers(); !started) return std::unexpected(std::string(started.error().what()));
  return runtime;
}

RelayRuntime& relay_runtime() {
  RelayRuntime& runtime = the_runtime();
  // Armed by every thread that reaches the runtime; only the main thread's acts.
  thread_local RestAtExit rest_at_exit;
  return runtime;
}

bool on_relay_thread() { return this_is_a_relay_thread; }

template std::expected<Json, std::string> run_on_relay_runtime<Json>(RelayTask<Json>, std::chrono::milliseconds);
template std::expected<bool, std::string> run_on_relay_runtime<bool>(RelayTask<bool>, std::chrono::milliseconds);
template std::expected<std::string, std::string> run_on_relay_runtime<std::string>(RelayTask<std::string>,
                                                                                   std::chrono::milliseconds);
template std::expected<void, std::string> run_on_relay_runtime<void>(RelayTask<void>, std::chrono::milliseconds);

namespace {

constexpr std::string_view kDataKeyInfo = "dunor/data/v1";

// Every missing directory above `path`, like `mkdir -p` of its parent.
[[nodiscard]] std::expected<void, std::string> make_parent_dirs(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return make_dirs(path.substr(0, slash));
}

// `relay-identity.json` is written through `relay-identity.json.tmp`: the last
// extension gives way to "json.tmp". The file holds the device's secret and
// the account key: private, and on the disk before it replaces the old one.
PrivateFile identity_file(const std::string& path) {
  PrivateFile file = private_file(path, Durability::synced, "json.tmp");
  file.rank = kRankRelayIdentity;
  return file;
}

// The fields of an identity file's bytes; none that are not a JSON object.
Json identity_fields(std::string& text) {
  auto value = parse_json_text(text);
  wipe(text);
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

std::string name_aad(std::string_view account, std::string_view device) {
  return fmt::format("name|{}|{}", account, device);
}

}  // namespace

// ---- Identity file -------------------------------------------------------------

AccountIdentity load_relay_identity(const std::string& path) {
  AccountIdentity identity{path, Json::object()};
  if (auto text = read_file_bytes(path, kMaxIdentityFile)) identity.fields = identity_fields(*text);
  return identity;
}

std::expected<void, std::string> save_relay_identity(const AccountIdentity& identity) {
  if (auto made = make_parent_dirs(identity.path); !made) return made;
  std::string text = dump_json(identity.fields);
  // An enrolment's identity is made afresh: it replaces whatever is there.
  auto written = write_private_file_locked(identity_file(identity.path), text);
  wipe(text);
  return written;
}

std::expected<LockHold, LockError> hold_relay_identity(const std::string& path) {
  return hold_lock(identity_file(path).lock, kRankRelayIdentity);
}

std::expected<void, std::string> delete_relay_identity(AccountIdentity& identity) {
  const Json loaded = std::move(identity.fields);
  identity.fields = Json::object();
  // Only the identity this one was loaded as goes: one that another command
  // saved meanwhile (a join that completed) stays.
  return update_private_file(identity_file(identity.path), kMaxIdentityFile,
                             [&](const FoundFile& found) -> std::expected<FileEdit, std::string> {
                               if (!found && found.error().err == ENOENT) return FileEdit::keep();
                               // What cannot be read loads as no fields, as load_relay_identity reads it.
                               std::string text = found ? *found : std::string();
                               if (identity_fields(text) != loaded) return FileEdit::keep();
                               return FileEdit::remove();
                             });
}

std::string identity_field(const AccountIdentity& identity, std::string_view key) {
  return json_member_string_or(identity.fields, key);
}

void set_identity_field(AccountIdentity& identity, std::string_view key, std::string value) {
  if (!identity.fields.is_object()) identity.fields = Json::object();
  identity.fields[std::string(key)] = std::move(value);
}

bool identity_complete(const AccountIdentity& identity) {
  std::string account = identity_field(identity, "account");
  std::string k = identity_field(identity, "k");
  std::string sk = identity_field(identity, "sk");
  if (account.empty() || k.empty() || sk.empty()) return false;
  auto seed = base64url_decode(sk);
  bool seed_ok = seed && seed->size() == kKeyLen;
  if (seed) wipe(*seed);
  auto key = base64url_decode(k);
  bool key_ok = key.has_value();
  if (key) wipe(*key);
  wipe(sk);
  wipe(k);
  return seed_ok && key_ok;
}

std::string relay_url_or_default(const AccountIdentity& identity) {
  std::string url = identity_field(identity, "url");
  return url.empty() ? std::string(kDefaultRelayUrlV1) : url;
}

std::expected<SecretBytes, std::string> account_key(const AccountIdentity& identity) {
  std::string k = identity_field(identity, "k");
  auto decoded = base64url_decode(k);
  wipe(k);
  if (!decoded) return std::unexpected(decoded.error());
  SecretBytes key(*decoded);
  wipe(*decoded);
  return key;
}

SecretKey account_data_key(const AccountIdentity& identity) {
  std::string account = identity_field(identity, "account");
  auto key = account_key(identity);
  SecretBytes ikm = key ? std::move(*key) : SecretBytes();
  return hkdf_sha256(bytes_of(account), ikm.view(), bytes_of(kDataKeyInfo));
}

std::expected<SigningKey, std::string> identity_signing_key(const AccountIdentity& identity) {
  std::string sk = identity_field(identity, "sk");
  auto seed = base64url_decode(sk);
  wipe(sk);
  if (!seed) return std::unexpected(seed.error());
  auto key = device_signing_key(*seed);
  wipe(*seed);
  return key;
}

SigningKey new_identity_device_key(AccountIdentity& identity) {
  SigningKey key = new_signing_key();
  set_identity_field(identity, "sk", base64url_encode(key.seed().view()));
  return key;
}

std::string seal_device_name_v1(const AccountIdentity& identity, std::string_view name,
                                std::optional<std::string_view> device_id) {
  std::string device = device_id ? std::string(*device_id) : identity_field(identity, "device");
  Json plain = Json::object();
  plain["name"] = std::string(name);
  return seal_json(account_data_key(identity), plain,
                   name_aad(identity_field(identity, "account"), device));
}

std::optional<std::string> open_device_name_v1(const AccountIdentity& identity, std::string_view sealed,
                                               std::string_view device_id) {
  auto value = open_sealed_json(account_data_key(identity), sealed,
                                name_aad(identity_field(identity, "account"), device_id));
  if (!value) return std::nullopt;
  return json_get_str(*value, "name");
}

// ---- The relay 1.1 session ------------------------------------------------------

AccountSession::AccountSession(AccountIdentity identity, SecretKey data_key, SigningKey signing_key)
    : identity_(std::move(identity)), data_key_(data_key), signing_key_(std::move(signing_key)) {}

AccountSession::~AccountSession() {
  // The seed inside the signing key wipes itself; the texts it came from too.
  for (const char* secret : {"sk", "k"}) {
    auto it = identity_.fields.find(secret);
    if (it != identity_.fields.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  }
}

std::string AccountSession::relay_url() const { return relay_url_or_default(identity_); }
std::string AccountSession::device_id() const { return identity_field(identity_, "device"); }
std::string AccountSession::account_id() const { return identity_field(identity_, "account"); }

Json AccountSession::login_message(std::string_view link_kind, std::string_view nonce) const {
  std::string account = account_id();
  std::string device = device_id();
  std::string text = fmt::format("dunor-auth/v1|{}|{}|{}|{}", account, device, link_kind, nonce);
  Json frame = Json::object();
  frame["type"] = "auth";
  frame["account"] = account;
  frame["device"] = device;
  frame["role"] = std::string(link_kind);
  frame["sig"] = sign_bytes(signing_key_, bytes_of(text));
  return frame;
}

std::expected<std::string, std::string> AccountSession::seal(std::string_view label, const Json& value) const {
  return seal_json(data_key_, value, label);
}

std::expected<Json, std::string> AccountSession::open(std::string_view label, std::string_view sealed) const {
  return open_sealed_json(data_key_, sealed, label);
}

std::string AccountSession::sign(std::span<const std::uint8_t> message) const {
  return sign_bytes(signing_key_, message);
}

std::array<std::uint8_t, 32> AccountSession::public_key() const { return signing_key_.public_key(); }

bool AccountSession::key_matches(std::string_view device_id, std::span<const std::uint8_t> public_key) const {
  return short_id(public_key) == device_id;
}

std::string AccountSession::stream_label() const { return std::string(kStreamLabelV1); }

// Relay 1.1 has no roles and no membership log: every member may operate,
// every peer is a member, and there is nothing to keep up to date.
std::expected<void, std::string> AccountSession::require_operator(std::string_view) const { return {}; }
std::expected<void, std::string> AccountSession::require_member(std::string_view) const { return {}; }

std::optional<std::string> AccountSession::open_device_name(std::string_view sealed,
                                                            std::string_view device_id) const {
  return open_device_name_v1(identity_, sealed, device_id);
}

std::expected<std::string, std::string> AccountSession::seal_device_name(std::string_view name) const {
  return seal_device_name_v1(identity_, name);
}

std::optional<Json> AccountSession::log_head() const { return std::nullopt; }
std::expected<void, std::string> AccountSession::check_peer_log(std::string_view, const Json&) const {
  return {};
}
std::expected<void, std::string> AccountSession::on_welcome(const Json&) const { return {}; }
std::optional<std::uint64_t> AccountSession::log_len() const { return std::nullopt; }
std::expected<void, std::string> AccountSession::apply_log_page(const Json&) const { return {}; }
std::vector<std::uint64_t> AccountSession::missing_epochs() const { return {}; }
std::expected<void, std::string> AccountSession::store_epoch_key(std::uint64_t, std::string_view) const {
  return {};
}
void AccountSession::on_relay_event(const Json&) const {}
std::any AccountSession::as_any() const { return this; }

std::expected<std::shared_ptr<const AccountSession>, std::string> new_account_session(
    AccountIdentity identity) {
  auto signing = identity_signing_key(identity);
  if (!signing) return std::unexpected(signing.error());
  SecretKey data_key = account_data_key(identity);
  return std::make_shared<const AccountSession>(std::move(identity), data_key, std::move(*signing));
}

SharedRelaySession account_session_factory(const std::string& path) {
  AccountIdentity identity = load_relay_identity(path);
  if (!identity_complete(identity)) return nullptr;
  auto session = new_account_session(std::move(identity));
  if (!session) return nullptr;
  return *session;
}

}  // namespace lorquin
