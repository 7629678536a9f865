#include "relay/src/lib.hpp"

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "probes/src/files.hpp"
#include "relay/src/async.hpp"
#include "tests/unit/relay/fake_relay.hpp"
#include "tests/unit/support/lock_waits.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

namespace fs = std::filesystem;
using lorquin::testing::read_file;

const std::string kSk = base64url_encode(Bytes(32, 7));
const std::string kK = base64url_encode(Bytes(32, 9));

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lorquin::testing::make_temp_dir("identity-"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / "relay-identity.json").string(); }
  void put(const std::string& text) const { std::ofstream(path(), std::ios::trunc) << text; }

  fs::path dir_;
};

AccountIdentity complete_identity(std::string path = "") {
  AccountIdentity identity{std::move(path), Json::object()};
  identity.fields["sk"] = kSk;
  identity.fields["url"] = "https://relay.test";
  identity.fields["account"] = "0123456789abcdef";
  identity.fields["device"] = short_id(device_signing_key(Bytes(32, 7))->public_key());
  identity.fields["k"] = kK;
  return identity;
}

TEST_F(IdentityFile, UnusableFilesLoadAsEmptyIdentities) {
  for (const char* text : {"", "[1,2]", "\"text\"", "{not json", "{\"account\":1}"}) {
    put(text);
    auto identity = load_relay_identity(path());
    EXPECT_EQ(identity.path, path());
    EXPECT_FALSE(identity_complete(identity)) << text;
    EXPECT_EQ(account_session_factory(path()), nullptr) << text;
  }
  fs::remove(path());
  EXPECT_EQ(load_relay_identity(path()).fields, Json::object());
  EXPECT_EQ(account_session_factory(path()), nullptr);
}

TEST(Identity, Completeness) {
  struct Case {
    const char* key;
    Json value;
    bool complete;
  };
  const Case cases[] = {
      {"url", "", true},
      {"device", nullptr, true},
      {"account", "", false},
      {"account", 5, false},
      {"k", "", false},
      {"k", "not*base64", false},
      {"k", "AAAA", true},  // any length of account key decodes
      {"sk", base64url_encode(Bytes(31, 1)), false},
      {"sk", base64url_encode(Bytes(33, 1)), false},
      {"sk", "!!", false},
  };
  EXPECT_TRUE(identity_complete(complete_identity()));
  for (const auto& c : cases) {
    auto identity = complete_identity();
    if (c.value.is_null()) {
      identity.fields.erase(c.key);
    } else {
      identity.fields[c.key] = c.value;
    }
    EXPECT_EQ(identity_complete(identity), c.complete) << c.key << "=" << c.value.dump();
  }
}

TEST(Identity, FieldsReadAsTexts) {
  auto identity = complete_identity();
  identity.fields["device"] = 42;
  EXPECT_EQ(identity_field(identity, "device"), "");
  EXPECT_EQ(identity_field(identity, "missing"), "");
  EXPECT_EQ(identity_field(identity, "account"), "0123456789abcdef");
  EXPECT_EQ(relay_url_or_default(identity), "https://relay.test");
  identity.fields["url"] = "";
  EXPECT_EQ(relay_url_or_default(identity), kDefaultRelayUrlV1);
  identity.fields.erase("url");
  EXPECT_EQ(relay_url_or_default(identity), kDefaultRelayUrlV1);
  identity.fields["k"] = "@";
  EXPECT_EQ(account_key(identity).error(), "bad base64");
  identity.fields["sk"] = base64url_encode(Bytes(31, 1));
  EXPECT_EQ(identity_signing_key(identity).error(), "bad device key");
  EXPECT_EQ(new_account_session(identity).error(), "bad device key");
  identity.fields["sk"] = "@";
  EXPECT_EQ(new_account_session(identity).error(), "bad base64");
}

TEST(Identity, DataKeyGolden) {
  // HKDF-SHA256(salt = account id, ikm = k, info = "dunor/data/v1"), computed
  // independently; every device of the account must derive the same key.
  AccountIdentity identity;
  identity.fields["account"] = "0123456789abcdef";
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  identity.fields["k"] = base64url_encode(k);
  SecretKey key = account_data_key(identity);
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(key.view(), "")),
            "801804f769efd2c2dc55d8fd08ab8fbfc325d671acf19245e3cf6d702ce65a14");
}

TEST_F(IdentityFile, SaveKeepsKeyOrderAndExtraKeysAndIsPrivate) {
  put(R"({"sk":")" + kSk + R"(","extra":{"x":[1]},"account":"a1"})");
  auto identity = load_relay_identity(path());
  set_identity_field(identity, "url", "https://r.test");
  set_identity_field(identity, "sk", kK);  // replaced in place
  ASSERT_TRUE(save_relay_identity(identity));
  EXPECT_EQ(read_file(path()), R"({"sk":")" + kK + R"(","extra":{"x":[1]},"account":"a1","url":"https://r.test"})");
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

TEST_F(IdentityFile, SaveGoesThroughAPrivateTemporaryFile) {
  // A leftover temporary file with open bits must not lend them to the secret.
  std::ofstream(path() + ".tmp") << "old";
  ::chmod((path() + ".tmp").c_str(), 0666);
  ASSERT_TRUE(save_relay_identity(complete_identity(path())));
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));

  // A temporary name planted as a link is refused, never followed.
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, path() + ".tmp");
  EXPECT_FALSE(save_relay_identity(complete_identity(path())));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(identity_complete(load_relay_identity(path())));
  EXPECT_TRUE(fs::is_symlink(path() + ".tmp"));
}

// Another command holding relay-identity.lock (saving or deleting the
// identity) is waited for.
TEST_F(IdentityFile, SaveWaitsForTheIdentityLock) {
  const std::string lock = (dir_ / "relay-identity.lock").string();
  auto held = lock_file(lock, LockMode::exclusive, true);
  ASSERT_TRUE(held.has_value()) << held.error().reason;
  const testing_support::ToldLockWaits waits;
  auto saving = std::async(std::launch::async, [&] { return save_relay_identity(complete_identity(path())); });
  // The save is held up on the lock, not merely not started yet.
  const auto done = [&] { return saving.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(testing_support::eventually([&] { return waits.count(lock) > 0 || done(); }));
  ASSERT_FALSE(done());
  EXPECT_FALSE(fs::exists(path()));
  held->reset();
  ASSERT_TRUE(saving.get());
  EXPECT_TRUE(identity_complete(load_relay_identity(path())));
}

TEST_F(IdentityFile, SaveCreatesMissingDirectoriesAndReportsFailures) {
  AccountIdentity deep = complete_identity((dir_ / "a" / "b" / "relay-identity.json").string());
  ASSERT_TRUE(save_relay_identity(deep));
  EXPECT_TRUE(identity_complete(load_relay_identity(deep.path)));

  std::ofstream(dir_ / "file") << "";
  auto blocked = save_relay_identity(complete_identity((dir_ / "file" / "relay-identity.json").string()));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

TEST_F(IdentityFile, DeleteClearsAndRemoves) {
  ASSERT_TRUE(save_relay_identity(complete_identity(path())));
  auto identity = load_relay_identity(path());
  ASSERT_TRUE(identity_complete(identity));
  ASSERT_TRUE(delete_relay_identity(identity));
  EXPECT_EQ(identity.fields, Json::object());
  EXPECT_FALSE(fs::exists(path()));
  // The lock stays, as every lock does.
  EXPECT_TRUE(fs::exists(dir_ / "relay-identity.lock"));
  EXPECT_TRUE(delete_relay_identity(identity));  // a missing file is not an error
  EXPECT_FALSE(fs::exists(path()));
}

// A delete that cannot take the lock, or cannot remove the file, says so by
// name, and the identity stays whole.
TEST_F(IdentityFile, DeleteThatFailsSaysWhichFile) {
  const std::string lock = (dir_ / "relay-identity.lock").string();
  struct Case {
    const char* name;
    std::function<void()> plant, undo;
    std::string error;
  } cases[] = {
      {"FIFO at the lock", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, [&] { fs::remove(lock); },
       lock + ": not a regular file"},
      {"directory at the lock", [&] { fs::create_directory(lock); }, [&] { fs::remove(lock); },
       lock + ": Is a directory (os error 21)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(save_relay_identity(complete_identity(path())));
    const std::string before = read_file(path());
    auto identity = load_relay_identity(path());
    fs::remove(lock);
    tc.plant();
    auto deleted = delete_relay_identity(identity);
    EXPECT_EQ(deleted ? "<deleted>" : deleted.error(), tc.error);
    EXPECT_EQ(read_file(path()), before);
    tc.undo();
  }
}

// What a failed join cleans up is the identity it loaded: one that another
// command's join saved meanwhile stays.
TEST_F(IdentityFile, DeleteKeepsAnIdentitySavedMeanwhile) {
  put(R"({"url":"https://half.test"})");
  auto half = load_relay_identity(path());
  ASSERT_FALSE(identity_complete(half));
  ASSERT_TRUE(save_relay_identity(complete_identity(path())));
  ASSERT_TRUE(delete_relay_identity(half));
  EXPECT_TRUE(identity_complete(load_relay_identity(path())));

  // A damaged file loads as no fields and goes as such.
  put("not json");
  auto damaged = load_relay_identity(path());
  ASSERT_TRUE(delete_relay_identity(damaged));
  EXPECT_FALSE(fs::exists(path()));
}

TEST(Identity, DeviceNamesAreSealedPerDevice) {
  auto identity = complete_identity();
  std::string sealed = seal_device_name_v1(identity, "Kitchen box", "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(open_device_name_v1(identity, sealed, "aaaaaaaaaaaaaaaa"), "Kitchen box");
  EXPECT_EQ(open_device_name_v1(identity, sealed, "bbbbbbbbbbbbbbbb"), std::nullopt);
  // Without a device id, this device's own.
  std::string own = seal_device_name_v1(identity, "Mine");
  EXPECT_EQ(open_device_name_v1(identity, own, identity_field(identity, "device")), "Mine");

  auto other = complete_identity();
  other.fields["k"] = base64url_encode(Bytes(32, 1));
  EXPECT_EQ(open_device_name_v1(other, sealed, "aaaaaaaaaaaaaaaa"), std::nullopt);

  SecretKey key = account_data_key(identity);
  std::string aad = "name|0123456789abcdef|aaaaaaaaaaaaaaaa";
  for (const Json& plain : {Json{{"name", 5}}, Json{{"title", "x"}}, Json::array({"name"})})
    EXPECT_EQ(open_device_name_v1(identity, seal_json(key, plain, aad), "aaaaaaaaaaaaaaaa"), std::nullopt);
  EXPECT_EQ(open_device_name_v1(identity, "garbage", "aaaaaaaaaaaaaaaa"), std::nullopt);
}

TEST(AccountSessionTest, AnswersOfARelay11Session) {
  auto made = new_account_session(complete_identity());
  ASSERT_TRUE(made);
  SharedRelaySession session = *made;
  EXPECT_EQ(session->relay_url(), "https://relay.test");
  EXPECT_EQ(session->account_id(), "0123456789abcdef");
  EXPECT_EQ(session->device_id(), short_id(session->public_key()));
  EXPECT_EQ(session->stream_label(), "dunor-stream/v1");
  EXPECT_EQ(session->log_len(), std::nullopt);
  EXPECT_EQ(session->log_head(), std::nullopt);
  EXPECT_TRUE(session->missing_epochs().empty());
  EXPECT_TRUE(session->require_member("ffffffffffffffff"));
  EXPECT_TRUE(session->require_operator("ffffffffffffffff"));
  EXPECT_TRUE(session->check_peer_log("ffffffffffffffff", Json{{"h", "x"}, {"n", 3}}));
  EXPECT_TRUE(session->apply_log_page(Json::object()));
  EXPECT_TRUE(session->store_epoch_key(1, "blob"));
  EXPECT_TRUE(session->on_welcome(Json::object()));
  session->on_relay_event(Json{{"type", "log_changed"}});

  auto any = session->as_any();
  auto* concrete = std::any_cast<const AccountSession*>(&any);
  ASSERT_NE(concrete, nullptr);
  EXPECT_EQ(*concrete, made->get());
}

TEST(AccountSessionTest, SealOpenAndKeys) {
  auto session = *new_account_session(complete_identity());
  Json value = {{"b", 1}, {"a", "x"}};
  auto sealed = session->seal("label-1", value);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(session->open("label-1", *sealed).value(), value);
  EXPECT_EQ(session->open("label-2", *sealed).error(), "could not decrypt (wrong key or tampered data)");
  // The same identity in another session (another device of the account) opens it too.
  EXPECT_EQ((*new_account_session(complete_identity()))->open("label-1", *sealed).value(), value);

  auto pub = session->public_key();
  EXPECT_TRUE(session->key_matches(short_id(pub), pub));
  EXPECT_FALSE(session->key_matches("0000000000000000", pub));
  EXPECT_TRUE(verify_signature(pub, session->sign(bytes_of("msg")), bytes_of("msg")));

  auto name = session->seal_device_name("Desk");
  ASSERT_TRUE(name);
  EXPECT_EQ(session->open_device_name(*name, session->device_id()), "Desk");
  EXPECT_EQ(session->open_device_name(*name, "0000000000000000"), std::nullopt);
}

TEST(AccountSessionTest, LoginMessageIsSignedOverTheNonce) {
  auto session = *new_account_session(complete_identity());
  Json login = session->login_message("viewer", "n0nce");
  std::string device = session->device_id();
  EXPECT_EQ(login.dump(), fmt::format(R"({{"type":"auth","account":"0123456789abcdef","device":"{}","role":"viewer","sig":{}}})",
                                      device, login["sig"].dump()));
  std::string text = "dunor-auth/v1|0123456789abcdef|" + device + "|viewer|n0nce";
  EXPECT_TRUE(verify_signature(session->public_key(), login["sig"].get<std::string>(), bytes_of(text)));
  EXPECT_FALSE(verify_signature(session->public_key(), login["sig"].get<std::string>(),
                                bytes_of("dunor-auth/v1|0123456789abcdef|" + device + "|viewer|other")));

  // A device that is not a text reads as empty, and the signed text follows.
  auto odd = complete_identity();
  odd.fields["device"] = 7;
  auto odd_session = *new_account_session(odd);
  Json odd_login = odd_session->login_message("node", "n");
  EXPECT_EQ(odd_login["device"], "");
  EXPECT_TRUE(verify_signature(odd_session->public_key(), odd_login["sig"].get<std::string>(),
                               bytes_of("dunor-auth/v1|0123456789abcdef||node|n")));
}

TEST_F(IdentityFile, FactoryGivesASessionForACompleteFile) {
  ASSERT_TRUE(save_relay_identity(complete_identity(path())));
  SharedRelaySession session = account_session_factory(path());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->account_id(), "0123456789abcdef");
  EXPECT_EQ(session->stream_label(), "dunor-stream/v1");
}

// ---- Runtime and bridge ----------------------------------------------------------

using namespace std::chrono_literals;

// Sets its flag when the task's state is dropped.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropFlag() { *flag = true; }
};

RelayTask<Json> after(std::chrono::milliseconds delay, std::expected<Json, std::string> result,
                      std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>()) {
  DropFlag guard{dropped};
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return result;
}

RelayTask<Json> fails_inside() {
  co_await asio::steady_timer(co_await asio::this_coro::executor, 10ms).async_wait(asio::use_awaitable);
  throw std::runtime_error("internal failure");
}

// One job on the blocking pool, then done.
RelayTask<void> after_blocking_work() {
  auto nothing = [] {};
  co_await run_blocking(std::move(nothing));
  co_return std::expected<void, std::string>{};
}

RelayTask<std::string> bridge_from_worker() {
  // Straight from a worker thread, and from the blocking pool.
  auto direct = run_on_relay_runtime<Json>(after(0ms, Json(1)), 1s);
  auto blocking = [] { return run_on_relay_runtime<Json>(after(0ms, Json(1)), 1s); };
  auto pooled = co_await run_blocking(std::move(blocking));
  co_return (direct ? std::string("ok") : direct.error()) + " / " + (pooled ? std::string("ok") : pooled.error());
}

TEST(Bridge, ValueOrErrorTextPassesUnchanged) {
  EXPECT_EQ(run_on_relay_runtime<Json>(after(10ms, Json{{"a", 1}}), 10s), Json({{"a", 1}}));
  auto failed = run_on_relay_runtime<Json>(after(10ms, std::unexpected(std::string("relay says no"))), 10s);
  EXPECT_EQ(failed ? "<ok>" : failed.error(), "relay says no");
}

TEST(Bridge, TimeOutCancelsTheTask) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto result = run_on_relay_runtime<Json>(after(60s, Json(1), dropped), 300ms);
  EXPECT_EQ(result ? "<ok>" : result.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The cancelled task stops at its wait and its state goes with it.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!*dropped && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*dropped);
  // The runtime is the same and still serves.
  EXPECT_EQ(run_on_relay_runtime<Json>(after(0ms, Json(2)), 10s), Json(2));
}

TEST(Bridge, TaskThatEndsWithoutAValueIsATimeOutAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto result = run_on_relay_runtime<Json>(fails_inside(), 60s);
  EXPECT_EQ(result ? "<ok>" : result.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Bridge, CallsFromTwoThreadsCompleteIndependently) {
  std::expected<Json, std::string> slow, fast;
  std::thread a([&] { slow = run_on_relay_runtime<Json>(after(500ms, Json("slow")), 20s); });
  std::thread b([&] { fast = run_on_relay_runtime<Json>(after(0ms, Json("fast")), 20s); });
  a.join();
  b.join();
  EXPECT_EQ(slow, Json("slow"));
  EXPECT_EQ(fast, Json("fast"));
}

TEST(Bridge, RefusedOnRelayThreads) {
  auto result = run_on_relay_runtime<std::string>(bridge_from_worker(), 20s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::string(kBridgeFromRelayThread) + " / " + std::string(kBridgeFromRelayThread));
  EXPECT_FALSE(on_relay_thread());
}

TEST(Bridge, RuntimeThreadsAreNamedRelay) {
  (void)run_on_relay_runtime<void>(after_blocking_work(), 10s);
  int named = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (read_file(task.path() / "comm") == "relay\n") ++named;
  // The workers and a pool thread at least; every one the runtime started.
  EXPECT_GE(relay_runtime().threads_started(), kRelayWorkerThreads + 1);
  EXPECT_GE(named, relay_runtime().threads_started());
}

// ---- Threads the system refuses ----

// Refuses the start at place `refuse_at` (counted from 0 over every start
// asked of it), as the system does at a process limit; starts the others.
struct RefusingStarter {
  static inline std::atomic<int> asked{0};
  static inline std::atomic<int> refuse_at{-1};
  static void reset(int place) {
    asked = 0;
    refuse_at = place;
  }
  static int start(void* (*entry)(void*), void* arg) noexcept {
    if (asked++ == refuse_at) return EAGAIN;
    return start_relay_thread(entry, arg);
  }
};

const std::string kRefusedText =
    "relay runtime: could not start a thread: Resource temporarily unavailable (os error 11)";

// Jobs on a runtime's blocking pool that wait until the test lets them go.
struct GatedJobs {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int done = 0;

  void post(RelayRuntime& runtime, RelayRuntime::BlockingTicket ticket) {
    asio::post(runtime.blocking(), [this, held = std::move(ticket)] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return open; });
      ++done;
      changed.notify_all();
    });
  }
  // Lets them all go; true once `count` have run.
  bool run_all(int count) {
    std::unique_lock lock(mutex);
    open = true;
    changed.notify_all();
    return changed.wait_for(lock, 60s, [&] { return done == count; });
  }
};

// A start refused at any place, worker or pool: the workers' refusal is an
// error and the next call starts what is missing; the pool's is an error only
// while no pool thread runs, and otherwise the job waits for a running one
// while the next job starts the missing thread. Nothing is left half made:
// every job runs, on at most kRelayBlockingThreads pool threads.
TEST(RelayRuntimeThreads, AStartRefusedAtAnyPlaceIsAnErrorOrWaitsAndIsTriedAgain) {
  constexpr int kJobs = kRelayBlockingThreads + 1;
  for (int place = 0; place < kRelayWorkerThreads + kRelayBlockingThreads; ++place) {
    SCOPED_TRACE(place);
    RefusingStarter::reset(place);
    // Its threads live on with the process, so the runtime does too.
    static std::vector<RelayRuntime*> kept;
    RelayRuntime* runtime = kept.emplace_back(new RelayRuntime(RefusingStarter::start));

    auto workers = runtime->start_workers();
    if (place < kRelayWorkerThreads) {
      ASSERT_FALSE(workers);
      EXPECT_EQ(workers.error().what(), kRefusedText);
      EXPECT_EQ(runtime->threads_started(), place);
      workers = runtime->start_workers();
    }
    ASSERT_TRUE(workers);
    EXPECT_EQ(runtime->threads_started(), kRelayWorkerThreads);

    GatedJobs jobs;
    int posted = 0;
    while (posted < kJobs) {
      const int pool = runtime->threads_started() - kRelayWorkerThreads;
      auto ticket = runtime->reserve_blocking();
      if (!ticket) {
        EXPECT_EQ(pool, 0) << "refused although a pool thread runs";
        EXPECT_EQ(ticket.error().what(), kRefusedText);
        continue;
      }
      jobs.post(*runtime, std::move(*ticket));
      ++posted;
    }
    EXPECT_EQ(runtime->threads_started(), kRelayWorkerThreads + kRelayBlockingThreads);
    EXPECT_EQ(RefusingStarter::asked, kRelayWorkerThreads + kRelayBlockingThreads + 1);
    EXPECT_TRUE(jobs.run_all(kJobs));
  }
}

// The same through the bridge, in a process of its own whose runtime is new:
// a refused thread is the operation's error, and the next call in the process
// starts it. A command starts only the threads it uses: the two workers, and
// one pool thread for one blocking job at a time.
TEST(RelayRuntimeThreads, TheBridgeSaysARefusedThreadAndTheNextCallStartsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int place;
    const char* printed;
  };
  const Case cases[] = {
      {-1, "^ok 3\nok 3\n$"},
      {0, "^relay runtime: could not start a thread: Resource temporarily unavailable \\(os error 11\\) 0\nok 3\n$"},
      {1, "^relay runtime: could not start a thread: Resource temporarily unavailable \\(os error 11\\) 1\nok 3\n$"},
      {2, "^relay runtime: could not start a thread: Resource temporarily unavailable \\(os error 11\\) 2\nok 3\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          RefusingStarter::reset(c.place);
          set_relay_thread_starter(RefusingStarter::start);
          for (int run = 0; run < 2; ++run) {
            auto result = run_on_relay_runtime<void>(after_blocking_work(), 60s);
            std::fprintf(stderr, "%s %d\n", result ? "ok" : result.error().c_str(),
                         relay_runtime().threads_started());
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.printed)
        << c.place;
  }
}

// Keeps OpenSSL busy on the blocking pool for up to `span`, as the ticket
// step of an invitation does: a key derived from the code, a new key, a
// signature, a sealed blob.
RelayTask<void> deriving_keys(std::chrono::milliseconds span) {
  auto derive = [span] {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      (void)pbkdf2_sha256(bytes_of("code"), bytes_of("salt"), 200);
      SigningKey key = new_signing_key();
      (void)sign_bytes(key, bytes_of("text"));
      (void)seal(hkdf_sha256(bytes_of("a"), bytes_of("b"), bytes_of("c")), bytes_of("text"), "aad");
    }
  };
  co_await run_blocking(std::move(derive));
  co_return std::expected<void, std::string>{};
}

// The process ends with its own status and everything it printed, whether a
// relay task still works on (the bridge gave up on it) or the runtime is
// idle; nothing a relay thread uses is torn down under it. An idle runtime
// keeps the normal end, with its exit handlers (and the leak check).
TEST(RelayRuntimeExit, ProcessEndsWithItsStatusWhileATimedOutTaskStillWorks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::chrono::milliseconds task;
    std::chrono::milliseconds bridge;
    const char* printed;
  };
  const Case cases[] = {
      {30s, 200ms, "^timed out\n$"},
      {0ms, 20s, "^ok\nexit handlers ran\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          // Fully buffered: only a flush before the end shows the text.
          std::setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
          std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
          auto result = run_on_relay_runtime<void>(deriving_keys(c.task), c.bridge);
          std::fprintf(stderr, "%s\n", result ? "ok" : result.error().c_str());
          std::exit(7);
        },
        ::testing::ExitedWithCode(7), c.printed)
        << c.printed;
  }
}

}  // namespace
}  // namespace lorquin
