#include "relay/src/v2client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "tests/unit/relay/link_support.hpp"
#include "tests/unit/support/lock_waits.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

namespace fs = std::filesystem;
using testing::FakeRelay;
using testing::make_temp_dir;
using testing::read_file;
using testing::write_file;

std::int64_t now() { return static_cast<std::int64_t>(unix_now()); }

TenantKey random_key() {
  TenantKey key;
  fill_random(key.mut());
  return key;
}

std::string b64(ByteView bytes) { return base64url_encode(bytes); }

int mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// An account built entry by entry, every entry checked as it is added.
struct Account {
  std::string tenant;
  DeviceKeys owner = new_member_keys();
  DeviceKeys recovery = new_member_keys();
  std::map<std::uint64_t, TenantKey> keys{{1, random_key()}};
  std::vector<LogEntry> log;
  MembershipLog state;

  explicit Account(std::string id = "0123456789abcdef") : tenant(std::move(id)) {
    push(make_genesis(tenant, owner, recovery, keys[1], "Home", now()));
  }

  LogEntry next(std::string_view kind, const Json& body, const DeviceKeys* signer = nullptr) const {
    const DeviceKeys& s = signer ? *signer : owner;
    return new_log_entry(state, kind, body, s.device_id(), s.signing, now());
  }
  void push(LogEntry entry) {
    auto checked = check_log_entry(state, entry, false, 0);
    ASSERT_TRUE(checked) << checked.error();
    log.push_back(std::move(entry));
  }
  static Json add_body(const DeviceKeys& d, std::string_view role) {
    return Json{{"device", d.device_id()}, {"ed", b64(d.ed_public())}, {"x", b64(d.x_public)}, {"role", role}};
  }
  LogEntry add_entry(const DeviceKeys& d, std::string_view role = "viewer") const {
    return next("add_device", add_body(d, role));
  }
  void add(const DeviceKeys& d, std::string_view role = "viewer") { push(add_entry(d, role)); }
  void rotate() {
    const std::uint64_t epoch = state.epoch + 1;
    keys[epoch] = random_key();
    push(next("rotate", Json{{"epoch", epoch}, {"commit", epoch_commit_hash(tenant, epoch, keys[epoch].view())}}));
  }
  std::vector<LogEntry> first(std::size_t n) const { return {log.begin(), log.begin() + static_cast<long>(n)}; }
  std::map<std::uint64_t, TenantKey> held(std::initializer_list<std::uint64_t> epochs) const {
    std::map<std::uint64_t, TenantKey> out;
    for (auto e : epochs) out.emplace(e, keys.at(e));
    return out;
  }
};

class V2State : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_ = make_temp_dir("v2state-");
  fs::path identity_ = dir_ / "conf" / "relay2-identity.json";
  std::string url_ = "https://relay.test";

  SharedTenantClient client(const Account& a, std::size_t entries, std::initializer_list<std::uint64_t> epochs = {1},
                            const DeviceKeys* device = nullptr) {
    auto built = build_tenant_client(identity_.string(), url_, a.tenant, device ? *device : a.owner,
                                     a.first(entries), a.held(epochs));
    EXPECT_TRUE(built) << built.error();
    return built ? *built : nullptr;
  }
  // The record as the next run of the program would see it.
  SharedTenantClient reload() const { return load_v2_state(identity_.string()).value_or(nullptr); }
  Json identity_file() const { return *parse_json_text(read_file(identity_)); }
};

Json page_of(std::span<const LogEntry> entries, std::optional<Json> len = std::nullopt, Json head = nullptr) {
  Json page = Json::object();
  page["type"] = "log";
  page["entries"] = Json::array();
  for (const auto& e : entries) page["entries"].push_back(entry_to_json(e));
  if (len) page["len"] = *len;
  if (!head.is_null()) page["head"] = head;
  return page;
}

// ---- State files ------------------------------------------------------------------------

TEST_F(V2State, SavedIdentityHasItsExactFormAndSavesIdentically) {
  Account a;
  a.rotate();
  auto c = client(a, 2, {1, 2});
  ASSERT_TRUE(save_v2_state(*c));
  const std::string first = read_file(identity_);
  const std::string log_first = read_file(dir_ / "conf" / "relay2-log.json");
  const std::string expected = fmt::format(
      R"({{"version":2,"url":"https://relay.test","tenant":"{}","device":"{}","ed":"{}","x":"{}","epochs":{{"1":"{}","2":"{}"}},"fork":null,"genesis":"{}"}})",
      a.tenant, a.owner.device_id(), b64(a.owner.signing.seed().view()), b64(a.owner.x_secret.view()),
      b64(a.keys[1].view()), b64(a.keys[2].view()), a.state.genesis_hash);
  EXPECT_EQ(first, expected);
  Json log = Json::array();
  for (const auto& e : a.log) log.push_back(entry_to_json(e));
  EXPECT_EQ(log_first, dump_json(log));

  ASSERT_TRUE(save_v2_state(*c));
  EXPECT_EQ(read_file(identity_), first);
  EXPECT_EQ(read_file(dir_ / "conf" / "relay2-log.json"), log_first);
  for (const char* name : {"relay2-identity.json", "relay2-log.json"}) EXPECT_EQ(mode_of(dir_ / "conf" / name), 0600);
  EXPECT_FALSE(fs::exists(dir_ / "conf" / "relay2-identity.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "conf" / "relay2-log.tmp"));

  auto back = reload();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_id(), a.owner.device_id());
  EXPECT_EQ(back->log_len(), 2u);
  EXPECT_EQ(with_v2_state(*back).head, a.state.head);
  EXPECT_EQ(back->held_epochs(), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_TRUE(save_v2_state(*back));
  EXPECT_EQ(read_file(identity_), first);
}

TEST_F(V2State, IdentityLoadRules) {
  Account a;
  auto c = client(a, 1);
  ASSERT_TRUE(save_v2_state(*c));
  const Json good = identity_file();
  const std::string key = b64(a.keys[1].view());
  const std::string short_key = b64(Bytes(31, 7));
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool loads;
  } cases[] = {
      {"unchanged", [](Json&) {}, true},
      {"x of 31 bytes", [&](Json& j) { j["x"] = short_key; }, false},
      {"ed of 31 bytes", [&](Json& j) { j["ed"] = short_key; }, false},
      {"ed not base64url", [](Json& j) { j["ed"] = "a+b/"; }, false},
      {"x missing", [](Json& j) { j.erase("x"); }, false},
      {"epochs missing", [](Json& j) { j.erase("epochs"); }, false},
      {"epochs an array", [](Json& j) { j["epochs"] = Json::array(); }, false},
      {"url not text", [](Json& j) { j["url"] = 5; }, false},
      {"tenant missing", [](Json& j) { j.erase("tenant"); }, false},
      {"version and device are not read", [](Json& j) { j.erase("version");
         j["device"] = 7; }, true},
      {"not an object", [](Json& j) { j = Json::array(); }, false},
  };
  for (const auto& tc : cases) {
    Json j = good;
    tc.change(j);
    write_file(identity_, dump_json(j));
    EXPECT_EQ(reload() != nullptr, tc.loads) << tc.name;
  }
  write_file(identity_, "{\"version\":2,");
  EXPECT_FALSE(reload()) << "not JSON";
  fs::remove(identity_);
  EXPECT_FALSE(reload()) << "missing";
}

TEST_F(V2State, EpochMembersForkAndDeviceOnLoad) {
  Account a;
  auto c = client(a, 1);
  ASSERT_TRUE(save_v2_state(*c));
  auto k = [](std::uint8_t b) { return b64(Bytes(32, b)); };
  Json j = identity_file();
  j["device"] = "ffffffffffffffff";
  j["epochs"] = Json{{"2", k(2)}, {"1", k(1)}, {"x", k(9)}, {"3", 3}, {"5", b64(Bytes(31, 5))}, {"+9", k(9)}, {"10", k(10)}, {"-4", k(4)}, {"+", k(4)}, {"18446744073709551616", k(4)}, {"", k(4)}, {"18446744073709551615", k(8)}};
  // Missing, null, another type, text.
  for (std::optional<Json> fork : {std::optional<Json>(), std::optional<Json>(nullptr), std::optional<Json>(4),
                                   std::optional<Json>("the relay showed a different entry 4")}) {
    j.erase("fork");
    if (fork) j["fork"] = *fork;
    write_file(identity_, dump_json(j));
    auto back = reload();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->held_epochs(), (std::vector<std::uint64_t>{1, 2, 9, 10, 18446744073709551615ull}));
    EXPECT_EQ(*back->epoch_key(9), *SecretKey::from(Bytes(32, 9)));
    const bool text = fork && fork->is_string();
    EXPECT_EQ(fork_reason(*back), text ? std::optional<std::string>(*fork) : std::nullopt);
    ASSERT_TRUE(save_v2_state(*back));
    const Json saved = identity_file();
    EXPECT_EQ(saved["device"], a.owner.device_id());
    EXPECT_EQ(dump_json(saved["epochs"]),
              fmt::format(R"({{"1":"{}","2":"{}","9":"{}","10":"{}","18446744073709551615":"{}"}})", k(1), k(2),
                          k(9), k(10), k(8)));
    EXPECT_EQ(saved["fork"], text ? *fork : Json(nullptr));
  }
}

std::string log_text(const Account& a) {
  Json log = Json::array();
  for (const auto& e : a.log) log.push_back(entry_to_json(e));
  return dump_json(log);
}

template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? "<success>" : r.error();
}

// A stored log that exists is never taken for no log: whatever keeps it from
// being used stops the record with a reason that says so and how to get back,
// the file stays as it was, and the relay's copy does not take its place.
TEST_F(V2State, StoredLogThatCannotBeUsedStopsTheRecordAndStays) {
  Account a;
  for (int i = 0; i < 3; ++i) a.add(new_member_keys());
  const fs::path log_path = dir_ / "conf" / "relay2-log.json";
  const Json stored = *parse_json_text(log_text(a));
  auto without_sig = [&](std::size_t index) {
    Json damaged = stored;
    damaged[index].erase("sig");
    return dump_json(damaged);
  };
  Json bent = stored;
  bent[2]["ts"] = bent[2]["ts"].get<std::int64_t>() + 1;
  Account other("fedcba9876543210");
  Account same_id;  // a genesis of its own for this account id

  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: the file is made too large
    std::string detail;
  } cases[] = {
      {"malformed last element", without_sig(3), "relay2-log.json is damaged: entry: missing sig"},
      {"malformed element in the middle", without_sig(1), "relay2-log.json is damaged: entry: missing sig"},
      {"cut short", log_text(a).substr(0, 200), "relay2-log.json is not a list of log entries"},
      {"not a list", "{}", "relay2-log.json is not a list of log entries"},
      {"an entry changed", dump_json(bent), "relay2-log.json no longer verifies: bad signature"},
      {"another account's log", log_text(other), "relay2-log.json belongs to another account"},
      {"another genesis for this account id", log_text(same_id),
       "relay2-log.json does not start with this account's first entry"},
      {"larger than any log this program writes", std::nullopt,
       fmt::format("relay2-log.json cannot be read: larger than {} bytes", kMaxStateFileV2)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto fresh = client(a, 4);
    ASSERT_TRUE(save_v2_state(*fresh));
    if (tc.text) {
      write_file(log_path, *tc.text);
    } else {
      fs::resize_file(log_path, kMaxStateFileV2 + 1);
    }
    const auto size = fs::file_size(log_path);
    const std::string before = tc.text ? read_file(log_path) : "";
    auto back = reload();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->log_len(), 0u);
    const std::string reason = fmt::format(
        "the membership log saved on this machine cannot be used ({}); remove {} and join again with a pairing code "
        "or recover with the recovery code",
        tc.detail, identity_.string());
    EXPECT_EQ(fork_reason(*back), reason);
    EXPECT_EQ(error_of(back->apply_log_page(page_of(a.log, a.log.size(), a.state.head))), "stopped: " + reason);
    EXPECT_EQ(back->log_len(), 0u);
    ASSERT_TRUE(save_v2_state(*back));
    EXPECT_EQ(identity_file()["fork"], reason);
    EXPECT_EQ(fs::file_size(log_path), size);
    if (tc.text) {
      EXPECT_EQ(read_file(log_path), before);
    }
  }
}

// The genesis is pinned in the identity file when a log is first verified; a
// file of an older version takes it from its stored log, and one without a
// pin and without a log says so instead of trusting the relay's genesis.
TEST_F(V2State, GenesisIsPinnedAndAMissingLogWithoutAPinStops) {
  Account a;
  a.add(new_member_keys());
  auto c = client(a, 2);
  EXPECT_EQ(c->genesis_pin(), a.state.genesis_hash);
  ASSERT_TRUE(save_v2_state(*c));
  EXPECT_EQ(identity_file()["genesis"], a.state.genesis_hash);
  const fs::path log_path = dir_ / "conf" / "relay2-log.json";
  const std::string log = read_file(log_path);
  Json older = identity_file();
  older.erase("genesis");

  write_file(identity_, dump_json(older));
  auto back = reload();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->genesis_pin(), a.state.genesis_hash) << "from the stored log";
  EXPECT_EQ(fork_reason(*back), std::nullopt);
  EXPECT_EQ(back->log_len(), 2u);
  ASSERT_TRUE(save_v2_state(*back));
  EXPECT_EQ(identity_file()["genesis"], a.state.genesis_hash);

  const std::string reason = fmt::format(
      "the membership log of this machine is missing and the first entry of its account was never recorded here, so "
      "the relay's copy cannot be checked; remove {} and join again with a pairing code or recover with the recovery "
      "code",
      identity_.string());
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("[]")}) {
    SCOPED_TRACE(stored.value_or("no log file"));
    write_file(identity_, dump_json(older));
    fs::remove(log_path);
    if (stored) write_file(log_path, *stored);
    back = reload();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->genesis_pin(), std::nullopt);
    EXPECT_EQ(fork_reason(*back), reason);
    // Not even this account's own genesis is taken from the relay.
    EXPECT_EQ(error_of(back->apply_log_page(page_of(a.log, a.log.size(), a.state.head))), "stopped: " + reason);
    EXPECT_EQ(back->log_len(), 0u);
    EXPECT_EQ(error_of(back->seal("x", Json::object())), "stopped: " + reason);
  }

  // A pinned record whose log file is missing or empty waits for the relay's copy.
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("[]")}) {
    SCOPED_TRACE(stored.value_or("no log file, pinned"));
    ASSERT_TRUE(save_v2_state(*client(a, 2)));
    fs::remove(log_path);
    if (stored) write_file(log_path, *stored);
    back = reload();
    ASSERT_TRUE(back);
    EXPECT_EQ(fork_reason(*back), std::nullopt);
    EXPECT_EQ(back->genesis_pin(), a.state.genesis_hash);
    ASSERT_TRUE(back->apply_log_page(page_of(a.log, a.log.size(), a.state.head)));
    EXPECT_EQ(back->log_len(), 2u);
    EXPECT_EQ(read_file(log_path), log);
  }
}

// A save first takes in what another command saved since this record was
// loaded, so that neither's save is lost: a longer log on disk stays, epoch
// keys and a stop reason are kept, a different log stops the record, and
// files removed or replaced meanwhile are not overwritten.
TEST_F(V2State, ASaveTakesInWhatAnotherCommandSavedMeanwhile) {
  Account a;
  a.add(new_member_keys());
  a.rotate();
  a.add(new_member_keys());
  a.add(new_member_keys());  // entries 0..4, epoch 2 opened by entry 2
  ASSERT_TRUE(save_v2_state(*client(a, 3)));
  const fs::path log_path = dir_ / "conf" / "relay2-log.json";
  auto ahead = reload();
  auto behind = reload();
  ASSERT_TRUE(ahead && behind);
  ASSERT_TRUE(check_relay_log(*ahead, std::vector<LogEntry>{a.log[3], a.log[4]}));
  ASSERT_TRUE(save_v2_state(*ahead));
  const std::string longer = read_file(log_path);

  // The record that is behind stores a key and saves: the longer log stays.
  auto wrapped = wrap_tenant_key(a.tenant, 2, a.owner.device_id(), a.owner.x_public, a.keys[2].view());
  ASSERT_TRUE(wrapped);
  ASSERT_TRUE(behind->store_epoch_key(2, *wrapped));
  ASSERT_TRUE(save_v2_state(*behind));
  EXPECT_EQ(read_file(log_path), longer);
  // And the one ahead, saving again, keeps that key.
  ASSERT_TRUE(save_v2_state(*ahead));
  auto back = reload();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->log_len(), 5u);
  EXPECT_EQ(back->held_epochs(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(fork_reason(*back), std::nullopt);

  // A file of an older version, the same entries with an unsigned "tsig",
  // is replaced by the entries as verified.
  Json older = *parse_json_text(longer);
  older[1]["tsig"] = std::string(1000, 'x');
  write_file(log_path, dump_json(older));
  auto reader = reload();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(save_v2_state(*reader));
  EXPECT_EQ(read_file(log_path), longer);

  // Another command saved a log that differs at an entry both hold: the save
  // stops the record, says so, names where the proof came from, keeps the
  // other command's log and saves the reason.
  Account other = a;
  other.log.resize(4);
  other.state = *verify_membership_log(other.log);
  other.add(new_member_keys());
  auto stopped = reload();
  write_file(log_path, log_text(other));
  const std::string from_file = "another lorquin command saved a different entry 4 of the membership log";
  EXPECT_EQ(error_of(save_v2_state(*stopped)),
            "membership logs differ (another lorquin command of this machine saved a different one); stopped");
  EXPECT_EQ(fork_reason(*stopped), from_file);
  EXPECT_EQ(identity_file()["fork"], from_file);
  EXPECT_EQ(read_file(log_path), log_text(other));
  // A record loaded before it takes the saved reason in at its next save and
  // is told that it stopped.
  EXPECT_EQ(error_of(save_v2_state(*ahead)), "stopped: " + from_file);
  EXPECT_EQ(fork_reason(*ahead), from_file);
  ASSERT_TRUE(save_v2_state(*ahead));

  // Removed or replaced by another command: nothing is written.
  auto gone = reload();
  ASSERT_TRUE(gone);
  fs::remove(identity_);
  EXPECT_EQ(error_of(save_v2_state(*gone)),
            "this machine's relay 2.0 state files were removed by another lorquin command meanwhile; nothing was saved");
  EXPECT_FALSE(fs::exists(identity_));
  Account replacement("fedcba9876543210");
  ASSERT_TRUE(save_v2_state(*client(replacement, 1, {1}, &replacement.owner)));
  const std::string replaced = read_file(identity_);
  EXPECT_EQ(error_of(save_v2_state(*ahead)),
            "this machine's relay 2.0 state files were replaced by another lorquin command meanwhile; nothing was "
            "saved");
  EXPECT_EQ(read_file(identity_), replaced);
  EXPECT_EQ(read_file(log_path), log_text(replacement));

  ASSERT_TRUE(remove_v2_state(identity_.string()));
  ASSERT_TRUE(write_file_atomic(relay2_verified_path(identity_.string()), "1"));
  ASSERT_TRUE(remove_v2_state(identity_.string()));
  // Only the lock stays, as every lock does.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "conf")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"relay2.lock"});
}

// Commands that save and load at once, each with its own record and its own
// descriptors as separate processes have: no save fails or is lost (every
// epoch key stored by any of them is in the files at the end), and no load
// finds the state missing or half written.
TEST_F(V2State, SavesAndLoadsAtOnceLoseNothingAndSeeNothingHalf) {
  constexpr int kWriters = 3;
  constexpr int kRounds = 10;
  Account a;
  for (int i = 0; i < kWriters * kRounds; ++i) a.rotate();
  const std::uint64_t last = a.state.epoch;
  ASSERT_TRUE(save_v2_state(*client(a, a.log.size(), {1})));
  std::atomic<bool> writing = true;
  std::atomic<int> failed_saves = 0, missing = 0, half = 0, loads = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        const std::uint64_t epoch = 2 + static_cast<std::uint64_t>(round * kWriters + w);
        auto record = reload();
        if (!record) {
          ++missing;
          continue;
        }
        auto wrapped = wrap_tenant_key(a.tenant, epoch, a.owner.device_id(), a.owner.x_public, a.keys[epoch].view());
        if (!wrapped || !record->store_epoch_key(epoch, *wrapped) || !save_v2_state(*record)) ++failed_saves;
      }
    });
  }
  std::thread reader([&] {
    while (writing) {
      auto record = reload();
      ++loads;
      if (!record) {
        ++missing;
      } else if (record->log_len() != a.log.size() || fork_reason(*record)) {
        ++half;
      }
    }
  });
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(half, 0) << "of " << loads << " loads";
  auto back = reload();
  ASSERT_TRUE(back);
  std::vector<std::uint64_t> all;
  for (std::uint64_t e = 1; e <= last; ++e) all.push_back(e);
  EXPECT_EQ(back->held_epochs(), all);
}

// A load takes the shared lock of the state files, so it never sees one
// save's identity beside another save's log; a lock it cannot take is an
// error naming the lock file, and a lock file never made is none.
TEST_F(V2State, ALoadReadsUnderTheLockAndRefusesALockThatIsNotAFile) {
  Account a;
  a.rotate();  // entries 0..1, epoch 2
  const fs::path conf = dir_ / "conf";
  const fs::path lock = conf / "relay2.lock";
  // The files a second save writes, made aside.
  const fs::path aside = dir_ / "aside";
  auto second = build_tenant_client((aside / "relay2-identity.json").string(), url_, a.tenant, a.owner, a.first(2),
                                    a.held({1, 2}));
  ASSERT_TRUE(second && save_v2_state(**second));
  ASSERT_TRUE(save_v2_state(*client(a, 1, {1})));

  std::expected<SharedTenantClient, std::string> loaded;
  std::atomic<bool> done = false;
  std::thread loader;
  {
    // A save in progress: its identity is in place, its log not yet.
    auto held = lock_file(lock.string(), LockMode::exclusive, false);
    ASSERT_TRUE(held);
    fs::copy_file(aside / "relay2-identity.json", identity_, fs::copy_options::overwrite_existing);
    const testing_support::ToldLockWaits waits;
    loader = std::thread([&] {
      loaded = load_v2_state(identity_.string());
      done = true;
    });
    EXPECT_TRUE(testing_support::eventually([&] { return done || waits.count(lock.string()) > 0; }));
    fs::copy_file(aside / "relay2-log.json", conf / "relay2-log.json", fs::copy_options::overwrite_existing);
  }
  loader.join();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->log_len(), 2u) << "one save's identity with another's log";
  EXPECT_EQ((*loaded)->held_epochs(), (std::vector<std::uint64_t>{1, 2}));

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;  // after "<lock>: "
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
      {"link to a file", [&] { write_file(dir_ / "elsewhere", ""); fs::create_symlink(dir_ / "elsewhere", lock); },
       "not a regular file"},
      {"dangling link", [&] { fs::create_symlink(dir_ / "nowhere", lock); }, "not a regular file"},
      {"directory", [&] { fs::create_directory(lock); }, "Is a directory (os error 21)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(lock);
    tc.plant();
    const std::string error = lock.string() + ": " + tc.error;
    auto refused = load_v2_state(identity_.string());
    EXPECT_EQ(refused ? "<loaded>" : refused.error(), error);
    EXPECT_EQ(error_of(save_v2_state(*client(a, 2, {1, 2}))), error);
    fs::remove(lock);
  }
  // Files saved before there was a lock file load without one.
  auto unlocked = load_v2_state(identity_.string());
  ASSERT_TRUE(unlocked && *unlocked);
  EXPECT_FALSE(fs::exists(lock));
}

// Whether another holder (an open file description of its own, as another
// process would have) could take the lock at `path` now.
bool lock_free_to_others(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Lock before you ask: while this process holds the state's lock across a
// change at the relay, its own loads, saves and removals of the state files
// work under that hold (a second flock of its own would wait on itself) and
// nobody else gets in until the hold is dropped, a removal of the files
// included: the lock's name stays, with or without a membership.
TEST_F(V2State, UnderTheHoldTheProcessWorksWithoutWaitingOnItselfAndNobodyElseGetsIn) {
  Account a;
  const fs::path lock = dir_ / "conf" / "relay2.lock";
  const testing_support::ToldLockWaits waits;
  {
    auto hold = hold_v2_state(identity_.string());
    ASSERT_TRUE(hold) << hold.error().reason;
    EXPECT_FALSE(lock_free_to_others(lock));
    std::atomic<bool> done = false;
    std::expected<void, std::string> saved;
    // On another thread, as a flow saves on the relay runtime.
    std::thread saver([&] {
      saved = save_v2_state(*client(a, 1));
      done = true;
    });
    EXPECT_TRUE(testing_support::eventually([&] { return done || waits.count(lock.string()) > 0; }));
    saver.join();
    EXPECT_TRUE(saved) << saved.error();
    auto loaded = load_v2_state(identity_.string());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->log_len(), 1u);
    {
      auto again = hold_v2_state(identity_.string());
      ASSERT_TRUE(again);
    }
    EXPECT_FALSE(lock_free_to_others(lock)) << "an inner hold let go of the outer one";
    EXPECT_EQ(waits.count(lock.string()), 0);
  }
  EXPECT_TRUE(lock_free_to_others(lock));
  EXPECT_TRUE(fs::exists(lock)) << "the lock of a membership stays";
  {
    auto hold = hold_v2_state(identity_.string());
    ASSERT_TRUE(hold);
    EXPECT_TRUE(remove_v2_state(identity_.string()));
    EXPECT_FALSE(fs::exists(identity_));
    EXPECT_FALSE(lock_free_to_others(lock)) << "the removal let go of the hold";
  }
  EXPECT_TRUE(fs::exists(lock));
  {
    auto hold = hold_v2_state(identity_.string());
    ASSERT_TRUE(hold);
  }
  EXPECT_TRUE(fs::exists(lock)) << "the lock stays beside no membership";
  EXPECT_EQ(waits.count(lock.string()), 0);
}

// No remover of a state file takes its lock's name away: under a hold the
// lock goes on excluding every other command until the hold ends (a name
// removed while held lets the next command lock a new file at it, and the
// two then wait on each other or both write), and the name stays after.
// Every remover: the relay 2.0 state, the relay 1.1 identity (also as a
// failed membership's clean-up removes it), a hold that ends with nothing
// saved, a private file's removal (the account file's, at a sign-out) and a
// write that failed where no file was.
TEST_F(V2State, NoRemoverTakesALocksNameAway) {
  Account a;
  const fs::path conf = dir_ / "conf";
  const std::string identity11 = (conf / "relay-identity.json").string();
  const PrivateFile account = private_file((conf / "account.json").string(), Durability::synced);
  // Runs `body` under a hold.
  using Under = std::function<void(const std::function<void()>& body)>;
  const auto under = [](auto take) -> Under {
    return [take](const std::function<void()>& body) {
      auto hold = take();
      ASSERT_TRUE(hold) << hold.error().reason;
      body();
    };
  };
  struct Case {
    const char* what;
    fs::path lock;
    Under hold;  // none: the remover's own lock
    std::function<void()> remove;
  };
  const Case cases[] = {
      {"relay 2.0 state", conf / "relay2.lock", under([&] { return hold_v2_state(identity_.string()); }),
       [&] {
         ASSERT_TRUE(save_v2_state(*client(a, 1)));
         EXPECT_TRUE(remove_v2_state(identity_.string()));
         EXPECT_FALSE(fs::exists(identity_));
       }},
      {"relay 1.1 identity", conf / "relay-identity.lock", under([&] { return hold_relay_identity(identity11); }),
       [&] {
         testing_support::spit(identity11, R"({"url":"https://half.test"})");
         auto half = load_relay_identity(identity11);
         EXPECT_TRUE(delete_relay_identity(half));
         EXPECT_FALSE(fs::exists(identity11));
       }},
      {"a relay 2.0 hold with nothing saved", conf / "relay2.lock",
       under([&] { return hold_v2_state(identity_.string()); }), [] {}},
      {"a relay 1.1 hold with nothing saved", conf / "relay-identity.lock",
       under([&] { return hold_relay_identity(identity11); }), [] {}},
      {"a private file removed", account.lock, nullptr,
       [&] {
         testing_support::spit(account.path, "{}");
         EXPECT_TRUE(update_private_file(account, 100, [](const FoundFile&) -> std::expected<FileEdit, std::string> {
           return FileEdit::remove();
         }));
         EXPECT_FALSE(fs::exists(account.path));
       }},
      {"a private file whose first write failed", account.lock, nullptr,
       [&] {
         fs::create_directories(account.temp);  // in the way of the write
         EXPECT_FALSE(write_private_file_locked(account, "{}"));
         fs::remove(account.temp);
         EXPECT_FALSE(fs::exists(account.path));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(conf);
    fs::create_directories(conf);
    if (c.hold) {
      c.hold([&] {
        c.remove();
        EXPECT_FALSE(lock_free_to_others(c.lock)) << "another command could take the lock while it is held";
      });
    } else {
      c.remove();
    }
    EXPECT_TRUE(fs::is_regular_file(c.lock));
    EXPECT_TRUE(lock_free_to_others(c.lock));
  }
}

// The locks of what the relay actions save are taken in one order, relay
// 2.0 state first, then the relay 1.1 identity: the other order is refused
// before it waits, as two commands taking them in opposite orders would each
// hold what the other waits for. A load, save or removal of the relay 2.0
// state under the identity's hold alone takes relay2.lock out of order too.
TEST_F(V2State, TheRelayLocksAreTakenInOneOrder) {
  Account a;
  ASSERT_TRUE(save_v2_state(*client(a, 1)));
  const std::string identity11 = (dir_ / "conf" / "relay-identity.json").string();
  const std::string refused = (dir_ / "conf" / "relay2.lock").string() + ": not taken after " +
                              (dir_ / "conf" / "relay-identity.lock").string() + ", against the one order of locks";
  {
    auto identity = hold_relay_identity(identity11);
    ASSERT_TRUE(identity) << identity.error().reason;
    auto state = hold_v2_state(identity_.string());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().reason, refused);
    EXPECT_EQ(error_of(load_v2_state(identity_.string())), refused);
    EXPECT_EQ(error_of(save_v2_state(*client(a, 1))), refused);
    EXPECT_EQ(error_of(remove_v2_state(identity_.string())), refused);
    EXPECT_TRUE(fs::exists(identity_));
  }
  auto state = hold_v2_state(identity_.string());
  ASSERT_TRUE(state) << state.error().reason;
  auto identity = hold_relay_identity(identity11);
  EXPECT_TRUE(identity) << identity.error().reason;
}

// An identity file that is there but cannot be read is no proof of no
// membership: the load says why, and nothing stands in for the record.
TEST_F(V2State, AnIdentityThatCannotBeReadIsAnErrorNotNone) {
  fs::create_directories(identity_);
  auto loaded = load_v2_state(identity_.string());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with(identity_.string() + " cannot be read: ")) << loaded.error();
}

// While a load reads the identity and the log it holds the shared lock of
// the state files: at each of the two reads a writer could not take the
// lock. (A lock let go before the reads would leave a save free to replace
// the files between them.)
struct LockAtRead {
  std::string lock;
  std::string identity, log;
  // Each read of the two files, and whether the lock was then free.
  std::vector<std::pair<std::string, bool>> reads;
};
LockAtRead lock_at_read;

void note_lock_at_read(FileStep step, const std::string& path) {
  if (step != FileStep::read_done || (path != lock_at_read.identity && path != lock_at_read.log)) return;
  const int fd = ::open(lock_at_read.lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  lock_at_read.reads.emplace_back(fs::path(path).filename().string(), free);
}

TEST_F(V2State, ALoadHoldsTheLockWhileItReadsBothFiles) {
  Account a;
  a.rotate();
  ASSERT_TRUE(save_v2_state(*client(a, 2, {1, 2})));
  const fs::path conf = dir_ / "conf";
  lock_at_read = LockAtRead{(conf / "relay2.lock").string(), identity_.string(), (conf / "relay2-log.json").string(), {}};
  set_file_step_hook(note_lock_at_read);
  auto loaded = load_v2_state(identity_.string());
  set_file_step_hook(nullptr);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->log_len(), 2u);
  using Read = std::pair<std::string, bool>;
  EXPECT_EQ(lock_at_read.reads, (std::vector<Read>{{"relay2-identity.json", false}, {"relay2-log.json", false}}));
}

// A save of two files checks both temporary names before it writes either:
// something other than a file at one of them fails the save by name, and
// neither file changes.
TEST_F(V2State, ASaveRefusesAPlantedTemporaryFileBeforeWritingAnything) {
  Account a;
  a.rotate();
  const fs::path conf = dir_ / "conf";
  ASSERT_TRUE(save_v2_state(*client(a, 1, {1})));
  const std::string identity_before = read_file(identity_);
  const std::string log_before = read_file(conf / "relay2-log.json");
  for (const char* name : {"relay2-identity.tmp", "relay2-log.tmp"}) {
    const fs::path temp = conf / name;
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fifo ? ", FIFO" : ", link"));
      if (fifo) {
        ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
      } else {
        fs::create_symlink(dir_ / "elsewhere", temp);
      }
      auto record = reload();
      ASSERT_TRUE(record);
      auto wrapped = wrap_tenant_key(a.tenant, 2, a.owner.device_id(), a.owner.x_public, a.keys[2].view());
      ASSERT_TRUE(check_relay_log(*record, std::vector<LogEntry>{a.log[1]}));
      EXPECT_EQ(error_of(record->store_epoch_key(2, *wrapped)), temp.string() + ": not a regular file");
      EXPECT_EQ(read_file(identity_), identity_before);
      EXPECT_EQ(read_file(conf / "relay2-log.json"), log_before);
      EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
      fs::remove(temp);
    }
  }
}

TEST_F(V2State, AtomicWriterNamesItsTemporaryFileAndKeepsTheOldFileOnFailure) {
  const fs::path deep = dir_ / "a" / "b" / "relay2-verified";
  ASSERT_TRUE(write_file_atomic(deep.string(), "1"));
  EXPECT_EQ(read_file(deep), "1");
  EXPECT_EQ(mode_of(deep), 0600);

  // A directory in place of the temporary name makes the write fail there,
  // and the target keeps its content.
  struct Case {
    fs::path target, temp;
  } cases[] = {{dir_ / "relay2-identity.json", dir_ / "relay2-identity.tmp"},
               {dir_ / "a" / "b" / "relay2-verified", dir_ / "a" / "b" / "relay2-verified.tmp"}};
  for (const auto& tc : cases) {
    ASSERT_TRUE(write_file_atomic(tc.target.string(), "old"));
    fs::create_directory(tc.temp);
    EXPECT_FALSE(write_file_atomic(tc.target.string(), "new")) << tc.temp;
    EXPECT_EQ(read_file(tc.target), "old");
    fs::remove(tc.temp);
    // Nor is a FIFO waited on (no reader would ever come) or a link followed.
    ASSERT_EQ(::mkfifo(tc.temp.c_str(), 0600), 0);
    EXPECT_FALSE(write_file_atomic(tc.target.string(), "new")) << tc.temp;
    EXPECT_EQ(read_file(tc.target), "old");
    fs::remove(tc.temp);
    const fs::path elsewhere = dir_ / "elsewhere";
    write_file(elsewhere, "untouched");
    fs::create_symlink(elsewhere, tc.temp);
    EXPECT_FALSE(write_file_atomic(tc.target.string(), "new")) << tc.temp;
    EXPECT_EQ(read_file(tc.target), "old");
    EXPECT_EQ(read_file(elsewhere), "untouched");
    fs::remove(tc.temp);
    // A leftover temporary file with wide bits does not make a readable file.
    write_file(tc.temp, "leftover");
    fs::permissions(tc.temp, fs::perms::all);
    ASSERT_TRUE(write_file_atomic(tc.target.string(), "new"));
    EXPECT_EQ(read_file(tc.target), "new");
    EXPECT_EQ(mode_of(tc.target), 0600);
  }
  EXPECT_EQ(relay2_verified_path("/x/y/relay2-identity.json"), "/x/y/relay2-verified");
}

// ---- Checking the relay's entries ---------------------------------------------------------

TEST_F(V2State, RelayLogIsComparedThenAppendedAllOrNothing) {
  Account a;
  for (int i = 0; i < 4; ++i) a.add(new_member_keys());  // entries 0..4
  Account alt = a;
  alt.log.resize(1);
  alt.state = *verify_membership_log(alt.log);
  const LogEntry other1 = alt.add_entry(new_member_keys());
  const DeviceKeys stranger = new_member_keys();
  const LogEntry bad5 = a.next("add_device", Account::add_body(new_member_keys(), "viewer"), &stranger);

  struct Case {
    std::string name;
    std::vector<LogEntry> page;
    std::string error;  // empty: accepted
    std::uint64_t len;
  } cases[] = {
      {"0..4 over 0..2", a.first(5), "", 5},
      {"3..4 only", {a.log[3], a.log[4]}, "", 5},
      {"nothing new", a.first(2), "", 3},
      {"third of four breaks a rule", {a.log[3], a.log[4], bad5, a.log[4]}, "signer is not a member", 3},
      {"a gap", {a.log[4]}, "entry 4 out of order (expected 3)", 3},
  };
  for (auto& tc : cases) {
    auto c = client(a, 3);
    auto checked = check_relay_log(*c, tc.page);
    EXPECT_EQ(checked ? "" : checked.error(), tc.error) << tc.name;
    EXPECT_EQ(c->log_len(), tc.len) << tc.name;
    EXPECT_EQ(c->log_entries().size(), tc.len) << tc.name;
    EXPECT_EQ(fork_reason(*c), std::nullopt) << tc.name;
  }

  // Checking the same page twice does no harm.
  auto c = client(a, 3);
  ASSERT_TRUE(check_relay_log(*c, a.log));
  ASSERT_TRUE(check_relay_log(*c, a.log));
  EXPECT_EQ(with_v2_state(*c).head, a.state.head);
}

TEST_F(V2State, DifferentKnownEntryStopsTheRecordAndSavesTheReasonAtOnce) {
  Account a;
  for (int i = 0; i < 2; ++i) a.add(new_member_keys());
  auto c = client(a, 3);
  ASSERT_TRUE(save_v2_state(*c));
  const std::string log_before = read_file(dir_ / "conf" / "relay2-log.json");
  const std::string head_before = with_v2_state(*c).head;

  Account alt = a;
  alt.log.resize(1);
  alt.state = *verify_membership_log(alt.log);
  alt.push(alt.add_entry(new_member_keys()));
  std::vector<LogEntry> page = {a.log[0], alt.log[1], a.log[2]};
  auto checked = check_relay_log(*c, page);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), kLogMismatch);
  EXPECT_EQ(fork_reason(*c), "the relay showed a different entry 1");
  EXPECT_EQ(with_v2_state(*c).head, head_before);
  EXPECT_EQ(c->log_len(), 3u);
  EXPECT_EQ(read_file(dir_ / "conf" / "relay2-log.json"), log_before);
  auto back = reload();
  ASSERT_TRUE(back);
  EXPECT_EQ(fork_reason(*back), "the relay showed a different entry 1");
  auto sealed = c->seal("x", Json::object());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "stopped: the relay showed a different entry 1");
}

// A record whose stored log was lost takes a log from genesis only when it
// starts with the genesis pinned here and holds this machine: the account id
// alone is no proof, any owner may write a genesis for any id.
TEST_F(V2State, EmptyRecordIsSeededOnlyWithItsOwnAccountsLog) {
  Account mine;
  const DeviceKeys me = new_member_keys();
  mine.add(me);
  Account foreign("fedcba9876543210");
  foreign.owner = me;
  foreign.log.clear();
  foreign.state = {};
  foreign.push(make_genesis(foreign.tenant, me, foreign.recovery, foreign.keys[1], std::nullopt, now()));
  Account forged;  // the relay's own owner and key under this account's id, this machine added
  forged.add(me);
  Account without_me = mine;
  without_me.log.resize(1);
  without_me.state = *verify_membership_log(without_me.log);

  struct Case {
    std::string name;
    const Account* served;
    std::optional<std::string> fork;
  } cases[] = {
      {"another tenant's valid log", &foreign, "the relay's log belongs to another account"},
      {"a genesis of the relay's own for this account id", &forged,
       "the relay's log does not start with this account's first entry"},
      {"this account's genesis without this machine", &without_me, "the relay's log does not hold this machine"},
      {"this account's log with this machine", &mine, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto seeded = client(mine, 2, {1}, &me);
    ASSERT_TRUE(save_v2_state(*seeded));
    fs::remove(dir_ / "conf" / "relay2-log.json");
    auto c = reload();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->log_len(), 0u);
    const std::vector<LogEntry>& log = tc.served->log;
    auto applied = c->apply_log_page(page_of(log, log.size(), tc.served->state.head));
    EXPECT_EQ(applied.has_value(), !tc.fork) << tc.name;
    if (!applied) {
      EXPECT_EQ(applied.error(), kLogMismatch);
    }
    EXPECT_EQ(fork_reason(*c), tc.fork) << tc.name;
    auto back = reload();
    ASSERT_TRUE(back);
    EXPECT_EQ(fork_reason(*back), tc.fork) << tc.name << ": saved at once";
    EXPECT_EQ(back->log_len(), tc.fork ? 0u : log.size()) << tc.name;
    EXPECT_EQ(fs::exists(dir_ / "conf" / "relay2-log.json"), !tc.fork) << tc.name << ": nothing stored";
  }
}

// ---- The session ---------------------------------------------------------------------------

TEST_F(V2State, SealedMessagesNameTheirEpochAndOpenOnlyAsSealed) {
  Account a;
  a.rotate();
  auto c = client(a, 2, {1, 2});
  auto sealed = c->seal("req|x", Json{{"a", 1}});
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_TRUE(sealed->starts_with("e2."));
  // Independently of `open`: the data key of epoch 2 with the label and epoch as associated data.
  auto plain = open_sealed_json(epoch_data_key(a.tenant, 2, a.keys[2]), sealed->substr(3), "req|x|e2");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (Json{{"a", 1}}));
  EXPECT_EQ(*c->open("req|x", *sealed), (Json{{"a", 1}}));
  EXPECT_EQ(*c->open("req|x", "e+2." + sealed->substr(3)), (Json{{"a", 1}}));

  const std::string e1 = "e1." + seal_json(epoch_data_key(a.tenant, 1, a.keys[1]), Json{{"b", 2}}, "lbl|e1");
  EXPECT_EQ(*c->open("lbl", e1), (Json{{"b", 2}}));
  struct Case {
    std::string text, label, error;
  } cases[] = {
      {"x1.abc", "lbl", "not a tenant message"},
      {"e.abc", "lbl", "not a tenant message"},
      {"e1abc", "lbl", "not a tenant message"},
      {"e+.abc", "lbl", "not a tenant message"},
      {"e-1.abc", "lbl", "not a tenant message"},
      {"e18446744073709551616.abc", "lbl", "not a tenant message"},
      {"e7.abc", "lbl", "no tenant key for epoch 7"},
      {e1, "other", std::string(kOpenFailed)},
      {"e2" + e1.substr(2), "lbl", std::string(kOpenFailed)},
  };
  for (const auto& tc : cases) {
    auto opened = c->open(tc.label, tc.text);
    ASSERT_FALSE(opened) << tc.text;
    EXPECT_EQ(opened.error(), tc.error) << tc.text;
  }

  auto name = c->seal_device_name("Kitchen");
  ASSERT_TRUE(name);
  EXPECT_EQ(c->open_device_name(*name, c->device_id()), "Kitchen");
  EXPECT_EQ(c->open_device_name(*name, a.recovery.device_id()), std::nullopt);
  EXPECT_EQ(*c->open(fmt::format("name|{}|{}", a.tenant, c->device_id()), *name), (Json{{"name", "Kitchen"}}));
}

TEST_F(V2State, SealNeedsTheCurrentKeyAndMissingEpochsAreListed) {
  Account a;
  a.rotate();
  a.rotate();
  a.rotate();  // epoch 4
  struct Case {
    std::size_t entries;
    std::initializer_list<std::uint64_t> held;
    bool seals;
    std::vector<std::uint64_t> missing;
  } cases[] = {
      {3, {1, 2}, false, {3}},
      {4, {2, 4}, true, {3, 1}},
      {4, {1, 2, 3, 4}, true, {}},
      {1, {}, false, {1}},
  };
  for (const auto& tc : cases) {
    auto c = client(a, tc.entries, tc.held);
    auto sealed = c->seal("l", Json::object());
    EXPECT_EQ(sealed.has_value(), tc.seals) << tc.entries;
    if (!sealed) {
      EXPECT_EQ(sealed.error(), "this machine does not have the current tenant key yet");
    }
    EXPECT_EQ(c->missing_epochs(), tc.missing) << tc.entries;
  }
}

TEST_F(V2State, LoginMessageIsSignedOverItsText) {
  Account a;
  auto c = client(a, 1);
  const Json login = c->login_message("viewer", "n0nce");
  EXPECT_EQ(dump_json(login), fmt::format(R"({{"type":"auth","tenant":"{}","device":"{}","kind":"viewer","sig":"{}"}})",
                                          a.tenant, a.owner.device_id(), login["sig"].get<std::string>()));
  const std::string text = fmt::format("dunor-auth/v2|{}|{}|viewer|n0nce", a.tenant, a.owner.device_id());
  EXPECT_TRUE(verify_signature(a.owner.ed_public(), login["sig"].get<std::string>(), bytes_of(text)));
  EXPECT_TRUE(verify_signature(c->public_key(), c->sign(bytes_of("m")), bytes_of("m")));
  EXPECT_EQ(c->stream_label(), "dunor-stream/v2");
  EXPECT_EQ(*c->log_head(), (Json{{"h", a.state.head}, {"n", 1}}));
}

TEST_F(V2State, RolesAndKeysOfMembers) {
  Account a;
  const DeviceKeys viewer = new_member_keys(), op = new_member_keys(), stranger = new_member_keys();
  a.add(viewer, "viewer");
  a.add(op, "operator");
  auto c = client(a, 3);
  struct Case {
    std::string device;
    std::string operator_error, member_error;
  } cases[] = {
      {a.owner.device_id(), "", ""},
      {a.recovery.device_id(), "", ""},
      {op.device_id(), "", ""},
      {viewer.device_id(), "Your role does not allow this on that machine.", ""},
      {stranger.device_id(), "not a member", "not a member"},
  };
  for (const auto& tc : cases) {
    auto op_check = c->require_operator(tc.device);
    auto member_check = c->require_member(tc.device);
    EXPECT_EQ(op_check ? "" : op_check.error(), tc.operator_error) << tc.device;
    EXPECT_EQ(member_check ? "" : member_check.error(), tc.member_error) << tc.device;
  }
  EXPECT_TRUE(c->key_matches(viewer.device_id(), viewer.ed_public()));
  EXPECT_FALSE(c->key_matches(viewer.device_id(), op.ed_public()));
  EXPECT_FALSE(c->key_matches(stranger.device_id(), stranger.ed_public()));
}

// Every place that shows this machine a log by its length and head goes
// through one check: a longer log marks the record behind; at or below its
// own length the head must be this machine's own there, or the log shown is
// another one, whatever the lengths, and the record stops, saved at once.
TEST_F(V2State, EveryShownHeadIsThisMachinesOwnAtThatLengthOrStopsTheRecord) {
  Account a;
  a.add(new_member_keys());
  a.add(new_member_keys());  // entries 0..2
  const std::string at1 = a.log[1].prev, at2 = a.log[2].prev, at3 = a.state.head;
  const std::string relay_reason = "the relay's log head differs from the verified log";
  using Show = std::function<std::expected<void, std::string>(const TenantClient&, std::uint64_t, const std::string&)>;
  struct Place {
    std::string name;
    Show show;
    std::string error, reason;
    bool marks_behind;  // a log page is the catching up itself
  } places[] = {
      {"welcome",
       [](const TenantClient& c, std::uint64_t n, const std::string& h) {
         return c.on_welcome(Json{{"len", n}, {"head", h}});
       },
       std::string(kLogMismatch), relay_reason, true},
      {"log page",
       [](const TenantClient& c, std::uint64_t n, const std::string& h) { return c.apply_log_page(page_of({}, n, h)); },
       std::string(kLogMismatch), relay_reason, false},
      {"peer's view",
       [](const TenantClient& c, std::uint64_t n, const std::string& h) {
         return c.check_peer_log("peer0123", Json{{"h", h}, {"n", n}});
       },
       "membership logs differ (the relay may be tampering); stopped",
       "peer0123 sees a different membership log than this machine", true},
      {"answer to an append",
       [](const TenantClient& c, std::uint64_t n, const std::string& h) {
         return take_appended(c, {}, Json{{"type", "ok"}, {"len", n}, {"head", h}});
       },
       std::string(kLogMismatch), relay_reason, true},
  };
  struct Shown {
    std::string name;
    std::uint64_t len;
    std::string head;
    bool other, behind;
  } shown[] = {
      {"the same log", 3, at3, false, false},
      {"a shorter part of it", 2, at2, false, false},
      {"its first entry alone", 1, at1, false, false},
      {"the empty log", 0, "", false, false},
      {"a longer log", 9, "zz", false, true},
      {"another head at this length", 3, "zz", true, false},
      {"another head at a shorter length", 2, at1, true, false},
      {"this head at a shorter length", 1, at3, true, false},
  };
  for (const auto& place : places) {
    for (const auto& tc : shown) {
      SCOPED_TRACE(place.name + ", " + tc.name);
      auto c = client(a, 3);
      ASSERT_TRUE(save_v2_state(*c));
      auto result = place.show(*c, tc.len, tc.head);
      EXPECT_EQ(result ? "" : result.error(), tc.other ? place.error : "");
      EXPECT_EQ(fork_reason(*c), tc.other ? std::optional<std::string>(place.reason) : std::nullopt);
      EXPECT_EQ(identity_file()["fork"], tc.other ? Json(place.reason) : Json(nullptr)) << "saved at once";
      EXPECT_EQ(c->behind(), tc.behind && place.marks_behind);
      EXPECT_EQ(c->log_len(), 3u);
    }
  }
}

// The relay's first entry past this machine's log must follow its head:
// one that follows another shows another log, though no known entry differs.
TEST_F(V2State, AFirstNewEntryThatDoesNotFollowThisMachinesHeadStopsTheRecord) {
  Account a;
  a.add(new_member_keys());
  Account branch = a;
  a.add(new_member_keys());
  a.add(new_member_keys());       // entries 0..3
  branch.add(new_member_keys());  // another entry 2
  branch.add(new_member_keys());  // and an entry 3 that follows it
  auto c = client(a, 3);
  ASSERT_TRUE(save_v2_state(*c));
  const std::string log_before = read_file(dir_ / "conf" / "relay2-log.json");
  EXPECT_EQ(error_of(check_relay_log(*c, std::vector<LogEntry>{branch.log[3]})), kLogMismatch);
  EXPECT_EQ(fork_reason(*c), "the relay's log head differs from the verified log");
  EXPECT_EQ(identity_file()["fork"], "the relay's log head differs from the verified log");
  EXPECT_EQ(c->log_len(), 3u);
  EXPECT_EQ(read_file(dir_ / "conf" / "relay2-log.json"), log_before);

  // The entry that does follow is taken.
  auto d = client(a, 3);
  ASSERT_TRUE(check_relay_log(*d, std::vector<LogEntry>{a.log[3]}));
  EXPECT_EQ(d->log_len(), 4u);
  EXPECT_EQ(fork_reason(*d), std::nullopt);
}

// One way to stop: the first reason stays, it is saved at once and only
// once, and a save that fails is reported with the caller's answer.
TEST_F(V2State, TheFirstStopReasonStaysIsSavedOnceAndAFailedSaveIsReported) {
  Account a;
  a.add(new_member_keys());
  const fs::path lock = dir_ / "conf" / "relay2.lock";
  const std::string first = "peer0001 sees a different membership log than this machine";
  const std::string logs_differ = "membership logs differ (the relay may be tampering); stopped";
  const Json other_head = Json{{"h", "zz"}, {"n", 2}};
  const Json other_page = page_of({}, 2, "zz");

  // A directory at the lock's name makes every save fail.
  auto c = client(a, 2);
  ASSERT_TRUE(save_v2_state(*c));
  fs::remove(lock);
  fs::create_directory(lock);
  const std::string unsaved = error_of(c->check_peer_log("peer0001", other_head));
  EXPECT_TRUE(unsaved.starts_with(logs_differ + "; the stop reason could not be saved: " + lock.string() + ": "))
      << unsaved;
  EXPECT_EQ(fork_reason(*c), first);
  EXPECT_EQ(identity_file()["fork"], nullptr);
  // A later finding keeps the first reason and tries no second save.
  EXPECT_EQ(error_of(c->apply_log_page(other_page)), kLogMismatch);
  EXPECT_EQ(error_of(c->check_peer_log("peer0002", other_head)), logs_differ);
  EXPECT_EQ(fork_reason(*c), first);
  // The next save of the record writes it.
  fs::remove(lock);
  ASSERT_TRUE(save_v2_state(*c));
  EXPECT_EQ(identity_file()["fork"], first);

  // Saved at once, then never again for a later reason.
  auto d = client(a, 2);
  ASSERT_TRUE(save_v2_state(*d));
  EXPECT_EQ(error_of(d->check_peer_log("peer0001", other_head)), logs_differ);
  EXPECT_EQ(identity_file()["fork"], first);
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_EQ(error_of(d->apply_log_page(other_page)), kLogMismatch);
  EXPECT_EQ(fork_reason(*d), first);
  fs::remove(lock);

  // A reason loaded from the files is the first one.
  auto loaded = reload();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(error_of(loaded->apply_log_page(other_page)), kLogMismatch);
  EXPECT_EQ(fork_reason(*loaded), first);
  EXPECT_EQ(identity_file()["fork"], first);
}

// Two commands of one machine, each with its record loaded from the same
// files, each finding a reason to stop: the reason the first of them saved
// is the one on disk and in both records, and the second is told it stopped
// by its own finding, whatever order their saves took.
TEST_F(V2State, TheFirstStopReasonOnDiskWinsAcrossCommands) {
  Account a;
  a.add(new_member_keys());
  ASSERT_TRUE(save_v2_state(*client(a, 2)));
  const std::string logs_differ = "membership logs differ (the relay may be tampering); stopped";
  const std::string by_peer = "peer0001 sees a different membership log than this machine";
  const Json other_head = Json{{"h", "zz"}, {"n", 2}};

  // Stopped while the other still runs, each by its own finding.
  auto first = reload();
  auto second = reload();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(error_of(first->check_peer_log("peer0001", other_head)), logs_differ);
  EXPECT_EQ(identity_file()["fork"], by_peer);
  EXPECT_EQ(error_of(second->apply_log_page(page_of({}, 2, "zz"))), kLogMismatch);
  EXPECT_EQ(identity_file()["fork"], by_peer);
  EXPECT_EQ(fork_reason(*second), by_peer);

  // The other way round: a record stopped in memory, whose save failed,
  // takes the reason another command saved first at its next save.
  ASSERT_TRUE(remove_v2_state(identity_.string()));
  ASSERT_TRUE(save_v2_state(*client(a, 2)));
  auto unsaved = reload();
  auto saver = reload();
  ASSERT_TRUE(unsaved && saver);
  const fs::path temp = dir_ / "conf" / "relay2-identity.tmp";
  fs::create_directory(temp);
  EXPECT_TRUE(error_of(unsaved->apply_log_page(page_of({}, 2, "zz"))).starts_with(std::string(kLogMismatch) + "; the stop reason could not be saved: " + temp.string()));
  fs::remove(temp);
  EXPECT_EQ(error_of(saver->check_peer_log("peer0001", other_head)), logs_differ);
  EXPECT_EQ(identity_file()["fork"], by_peer);
  EXPECT_EQ(fork_reason(*unsaved), "the relay's log head differs from the verified log");
  ASSERT_TRUE(save_v2_state(*unsaved));
  EXPECT_EQ(fork_reason(*unsaved), by_peer);
  EXPECT_EQ(identity_file()["fork"], by_peer);
}

TEST_F(V2State, WelcomeWritesVerified) {
  Account a;
  const fs::path verified = dir_ / "conf" / "relay2-verified";
  struct Case {
    std::string name;
    Json welcome;
    std::string file;  // empty: not written
    bool behind;
  } cases[] = {
      {"verified, same log", Json{{"verified", true}, {"len", 1}, {"head", a.state.head}}, "1", false},
      {"not verified", Json{{"verified", false}, {"len", 1}, {"head", a.state.head}}, "0", false},
      {"verified as text", Json{{"verified", "true"}, {"len", 1}, {"head", a.state.head}}, "", false},
      {"no length", Json{{"head", a.state.head}}, "", true},
      {"no head", Json{{"len", 1}}, "", true},
  };
  for (const auto& tc : cases) {
    fs::remove(verified);
    auto c = client(a, 1);
    EXPECT_TRUE(c->on_welcome(tc.welcome)) << tc.name;
    EXPECT_EQ(fs::exists(verified) ? read_file(verified) : "", tc.file) << tc.name;
    if (!tc.file.empty()) {
      EXPECT_EQ(mode_of(verified), 0600);
    }
    EXPECT_EQ(c->behind(), tc.behind) << tc.name;
  }
  // A welcome whose "verified" cannot be written is refused, naming the file.
  const fs::path temp = dir_ / "conf" / "relay2-verified.tmp";
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  auto c = client(a, 1);
  EXPECT_EQ(error_of(c->on_welcome(Json{{"verified", true}, {"len", 1}, {"head", a.state.head}})),
            temp.string() + ": not a regular file");
  fs::remove(temp);

  c->on_relay_event(Json{{"type", "other"}});
  EXPECT_FALSE(c->behind());
  c->on_relay_event(Json{{"type", "log_changed"}, {"len", 3}});
  EXPECT_TRUE(c->behind());
}

TEST_F(V2State, LogPagesAreCheckedAgainstTheirHead) {
  Account a;
  a.add(new_member_keys());
  const std::string head2 = verify_membership_log(a.first(2))->head;
  a.add(new_member_keys());
  struct Case {
    std::string name;
    Json page;
    std::string error;
    std::optional<std::string> fork;
    std::uint64_t len;
    bool saved;
  } cases[] = {
      {"new entries, right head", page_of(std::span(a.log).subspan(2), 3, a.state.head), "", {}, 3, true},
      {"nothing new, right head", page_of({}, 2, head2), "", {}, 2, false},
      {"no length: head not compared", page_of({}, std::nullopt, "zz"), "", {}, 2, false},
      {"longer: head not compared", page_of({}, 7, "zz"), "", {}, 2, false},
      {"right length, wrong head", page_of(std::span(a.log).subspan(2), 3, "zz"), std::string(kLogMismatch),
       "the relay's log head differs from the verified log", 3, true},
      {"right length, no head", page_of({}, 2), std::string(kLogMismatch),
       "the relay's log head differs from the verified log", 2, true},
      {"malformed entry", Json{{"entries", Json::array({Json{{"seq", "x"}}})}}, "entry: seq", {}, 2, false},
  };
  for (const auto& tc : cases) {
    auto c = client(a, 2);
    c->on_relay_event(Json{{"type", "log_changed"}});
    auto applied = c->apply_log_page(tc.page);
    EXPECT_EQ(applied ? "" : applied.error(), tc.error) << tc.name;
    EXPECT_EQ(fork_reason(*c), tc.fork) << tc.name;
    EXPECT_EQ(c->log_len(), tc.len) << tc.name;
    EXPECT_EQ(c->behind(), !tc.error.empty()) << tc.name;
    // What was verified or found is saved; a page that changed nothing writes nothing.
    auto back = reload();
    EXPECT_EQ(back != nullptr, tc.saved) << tc.name;
    if (back) {
      EXPECT_EQ(back->log_len(), tc.len) << tc.name;
      EXPECT_EQ(fork_reason(*back), tc.fork) << tc.name;
    }
    fs::remove_all(dir_ / "conf");
  }
}

TEST_F(V2State, EpochKeysAreStoredOnlyWhenTheyMatchTheLog) {
  Account a;
  a.rotate();
  auto c = client(a, 2, {1});
  const std::string me = a.owner.device_id();
  auto wrap = [&](const TenantKey& key) {
    return *wrap_tenant_key(a.tenant, 2, me, a.owner.x_public, key.view());
  };
  auto refused = c->store_epoch_key(2, wrap(random_key()));
  EXPECT_FALSE(refused);
  EXPECT_FALSE(c->store_epoch_key(2, ""));
  EXPECT_EQ(c->missing_epochs(), (std::vector<std::uint64_t>{2}));
  ASSERT_TRUE(c->store_epoch_key(2, wrap(a.keys[2])));
  EXPECT_EQ(*c->epoch_key(2), a.keys[2]);
  auto back = reload();
  ASSERT_TRUE(back) << "saved";
  EXPECT_EQ(back->held_epochs(), (std::vector<std::uint64_t>{1, 2}));
}

// ---- Requests over a link -----------------------------------------------------------------

// The fake's link answers requests of `type` with a frame of `reply_type`.
nlohmann::json answer(std::string_view type, nlohmann::json reply) {
  reply["rid"] = "$rid";
  nlohmann::json action;
  action["send"] = std::move(reply);
  nlohmann::json control;
  control["on"][std::string(type)] = nlohmann::json::array();
  control["on"][std::string(type)].push_back(std::move(action));
  return control;
}

nlohmann::json plain_json(const Json& value) { return nlohmann::json::parse(dump_json(value)); }

class V2Link : public V2State {
 protected:
  V2Link() { url_ = relay_.url(); }
  // The record logs in as itself: the fake checks its login signature.
  SharedRelayLink open_link(const SharedTenantClient& c) {
    relay_.keys({{c->device_id(), {{"pub", b64(c->public_key())}, {"account", c->account_id()}}}});
    auto link = testing::connect(c);
    EXPECT_TRUE(link) << link.error();
    return link ? *link : nullptr;
  }
  std::vector<Json> sent(std::string_view type) const {
    std::vector<Json> out;
    for (auto& entry : testing::received(relay_))
      if (entry["frame"].is_object() && entry["frame"]["type"] == type)
        out.push_back(*parse_json_text(entry["raw"].get<std::string>()));
    return out;
  }
  FakeRelay relay_;
};

TEST_F(V2Link, AppendIsCheckedBeforeItIsSent) {
  Account a;
  auto c = client(a, 1);
  auto link = open_link(c);
  ASSERT_TRUE(link);
  relay_.ws(answer("log_append", {{"type", "ok"}}));
  const DeviceKeys stranger = new_member_keys();
  LogEntry future = new_log_entry(a.state, "add_device", Account::add_body(new_member_keys(), "viewer"),
                                  a.owner.device_id(), a.owner.signing, now() + 1000);
  struct Case {
    std::string name;
    LogEntry entry;
    std::string error;
  } cases[] = {
      {"signed by a stranger", a.next("add_device", Account::add_body(new_member_keys(), "viewer"), &stranger),
       "signer is not a member"},
      {"far from this machine's clock", future, ""},
  };
  for (const auto& tc : cases) {
    auto appended = run_on_relay_runtime<void>(v2_log_append(link, c, {tc.entry}), std::chrono::seconds(40));
    ASSERT_FALSE(appended) << tc.name;
    if (!tc.error.empty()) {
      EXPECT_EQ(appended.error(), tc.error) << tc.name;
    }
  }
  EXPECT_TRUE(sent("log_append").empty());
  EXPECT_EQ(c->log_len(), 1u);

  // A good entry goes out once, in its JSON form, and is kept and saved.
  const DeviceKeys d = new_member_keys();
  LogEntry good = a.add_entry(d);
  auto appended = run_on_relay_runtime<void>(v2_log_append(link, c, {good}), std::chrono::seconds(40));
  ASSERT_TRUE(appended) << appended.error();
  auto frames = sent("log_append");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dump_json(frames[0]["entries"]), dump_json(Json::array({entry_to_json(good)})));
  EXPECT_EQ(c->log_len(), 2u);
  auto back = reload();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->log_len(), 2u);

  // Refused by the relay: nothing changes here.
  relay_.ws(answer("log_append", {{"type", "error"}, {"error", "full"}}));
  a.push(good);
  auto refused = run_on_relay_runtime<void>(v2_log_append(link, c, {a.add_entry(new_member_keys())}),
                                            std::chrono::seconds(40));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "full");
  EXPECT_EQ(c->log_len(), 2u);
}

// Once a stop reason is recorded nothing more is appended, wrapped or
// handed out: the requests refuse before anything reaches the relay.
TEST_F(V2Link, AStoppedRecordSendsNoEntryKeyOrTicket) {
  Account a;
  ASSERT_TRUE(save_v2_state(*client(a, 1)));
  Json identity = identity_file();
  identity["fork"] = "the relay showed a different entry 0";
  write_file(identity_, dump_json(identity));
  auto c = reload();
  ASSERT_TRUE(c);
  auto link = open_link(c);
  ASSERT_TRUE(link);
  relay_.ws(answer("log_append", {{"type", "ok"}}));
  const std::string stopped = "stopped: the relay showed a different entry 0";
  EXPECT_EQ(error_of(run_on_relay_runtime<void>(v2_log_append(link, c, {a.add_entry(new_member_keys())}),
                                                std::chrono::seconds(40))),
            stopped);
  EXPECT_EQ(error_of(run_on_relay_runtime<void>(v2_epoch_put(link, c, 2, random_key()), std::chrono::seconds(40))),
            stopped);
  EXPECT_EQ(error_of(run_on_relay_runtime<std::string>(issue_ticket(link, c, Role::viewer, 600, 1),
                                                       std::chrono::seconds(40))),
            stopped);
  for (const char* type : {"log_get", "log_append", "epoch_put", "ticket_put"}) EXPECT_TRUE(sent(type).empty()) << type;
  EXPECT_EQ(c->log_len(), 1u);
}

TEST_F(V2Link, EpochPutWrapsForEveryMemberInDeviceOrder) {
  Account a;
  const DeviceKeys d = new_member_keys();
  a.add(d);
  auto c = client(a, 2);
  auto link = open_link(c);
  ASSERT_TRUE(link);
  relay_.ws(answer("epoch_put", {{"type", "ok"}}));
  auto put = run_on_relay_runtime<void>(v2_epoch_put(link, c, 1, a.keys[1]), std::chrono::seconds(40));
  ASSERT_TRUE(put) << put.error();
  auto frames = sent("epoch_put");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["epoch"], 1);
  std::vector<std::string> ids = {a.owner.device_id(), a.recovery.device_id(), d.device_id()};
  std::ranges::sort(ids);
  std::vector<std::string> wrapped;
  for (const auto& [id, value] : frames[0]["wraps"].items()) wrapped.push_back(id);
  EXPECT_EQ(wrapped, ids);
  auto opened = unwrap_tenant_key(a.state, 1, d, frames[0]["wraps"][d.device_id()].get<std::string>());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, a.keys[1]);
}

TEST_F(V2Link, RefreshCatchesUpOnlyFromTheVerifiedLength) {
  Account a;
  a.rotate();
  a.add(new_member_keys());
  auto c = client(a, 1, {1});
  auto link = open_link(c);
  ASSERT_TRUE(link);
  const std::string wrapped = *wrap_tenant_key(a.tenant, 2, a.owner.device_id(), a.owner.x_public, a.keys[2].view());
  Json log = page_of(std::span(a.log).subspan(1), a.log.size(), a.state.head);
  log.erase("type");
  nlohmann::json control;
  control["log"] = plain_json(log);
  control["epochs"]["2"] = wrapped;
  relay_.ws(control);
  auto refreshed = run_on_relay_runtime<void>(refresh_tenant_state(link), std::chrono::seconds(40));
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(sent("log_get").at(0)["since"], 1);
  EXPECT_EQ(c->log_len(), a.log.size());
  EXPECT_FALSE(c->behind());
  EXPECT_EQ(*c->epoch_key(2), a.keys[2]);
  auto back = reload();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->held_epochs(), (std::vector<std::uint64_t>{1, 2}));
}

// What keeps a peer's request from being answered as it came is told to the
// link's owner: a refresh that failed, and a peer showing another log, which
// stops the record (then nothing can be sealed for the peer any more) with
// whether the stop reason could be saved.
TEST_F(V2Link, WhatAPeerRequestFindsIsTold) {
  Account a;
  const DeviceKeys peer = new_member_keys();
  a.add(peer, "operator");
  auto c = client(a, 2);
  ASSERT_TRUE(save_v2_state(*c));
  relay_.keys({{c->device_id(), {{"pub", b64(c->public_key())}, {"account", c->account_id()}}}});
  const std::string from = peer.device_id();
  const auto sealed_for_me = [&](const std::string& id, const Json& body) {
    return *c->seal(fmt::format("req|{}|{}|{}|{}", a.tenant, from, c->device_id(), id), body);
  };
  // The second request comes once the first is answered.
  nlohmann::json control = answer("log_get", {{"type", "error"}, {"error", "log unavailable"}});
  control["after_login"] =
      nlohmann::json::array({{{"send", {{"type", "req"}, {"from", from}, {"id", "1"}, {"blob", "not sealed"}}}}});
  control["on"]["res"] = nlohmann::json::array(
      {{{"send", plain_json(Json{{"type", "req"}, {"from", from}, {"id", "2"}, {"blob", sealed_for_me("2", Json{{"x", {{"h", "zz"}, {"n", 2}}}})}})}}});
  relay_.ws(control);
  // The stop reason cannot be saved: something stands at the temporary name.
  const fs::path temp = dir_ / "conf" / "relay2-identity.tmp";
  fs::create_directory(temp);
  auto told = std::make_shared<std::vector<std::string>>();
  auto told_mutex = std::make_shared<std::mutex>();
  auto failures = std::make_shared<const std::function<void(const std::string&)>>([=](const std::string& failure) {
    std::lock_guard lock(*told_mutex);
    told->push_back(failure);
  });
  auto handler = std::make_shared<const PeerHandler>([](const Json&) { return PeerReply{200, "text/plain", {}}; });
  auto link = testing::connect(c, "viewer", handler, nullptr, failures);
  ASSERT_TRUE(link) << link.error();
  const auto count = [&] {
    std::lock_guard lock(*told_mutex);
    return told->size();
  };
  ASSERT_TRUE(testing::eventually([&] { return count() == 2 && sent("res").size() == 1; }));
  std::vector<std::string> got;
  {
    std::lock_guard lock(*told_mutex);
    got = *told;
  }
  std::sort(got.begin(), got.end());
  const std::string reason = from + " sees a different membership log than this machine";
  EXPECT_EQ(got, (std::vector<std::string>{
                     "request 1 from " + from + ": could not bring the membership log up to date: log unavailable",
                     "request 2 from " + from +
                         ": membership logs differ (the relay may be tampering); stopped; the stop reason could not "
                         "be saved: " +
                         temp.string() + ": not a regular file; no answer could be sealed (stopped: " +
                         reason + ")",
                 }));
  // The request that did not open was answered before the stop; the other not.
  EXPECT_EQ(sent("res").at(0)["id"], "1");
  EXPECT_EQ(fork_reason(*c), reason);
}

// The registration's value, as the other calls give theirs.
RelayTask<Json> registration_value(boost::asio::awaitable<RelayAnswer, boost::asio::any_io_executor> call) {
  RelayAnswer answer = co_await std::move(call);
  co_return std::move(answer.value);
}

TEST_F(V2Link, HttpsCallsSendTheirBodiesToTheirPaths) {
  nlohmann::json rule = {{"prefix", "/v2/"}, {"status", 200}, {"json", {{"ok", true}}}};
  relay_.behave({{"rules", {rule}}});
  const Json genesis = entry_to_json(Account().log[0]);
  const Json read = {{"device", "d"}, {"ts", 5}, {"sig", "s"}};
  const std::string url = relay_.url() + "/";
  struct Case {
    std::string name;
    std::function<RelayTask<Json>()> call;
    std::string method, path, authorization;
    std::optional<Json> body;
  } cases[] = {
      {"register with a token", [&] { return registration_value(register_tenant(url, "tok", "inv", genesis)); }, "POST", "/v2/tenants",
       "Bearer tok", Json{{"invite", "inv"}, {"genesis", genesis}}},
      {"register without", [&] { return registration_value(register_tenant(url, std::nullopt, "inv", genesis)); }, "POST", "/v2/tenants",
       "", Json{{"invite", "inv"}, {"genesis", genesis}}},
      {"ticket", [&] { return v2_get_ticket(url, "AB12"); }, "GET", "/v2/tickets/AB12", "", std::nullopt},
      {"join", [&] { return v2_post_tenant(url, "0123456789abcdef", genesis); }, "POST",
       "/v2/tenants/0123456789abcdef/join", "", Json{{"entry", genesis}}},
      {"read log", [&] { return v2_read_log(url, "0123456789abcdef", read); }, "POST",
       "/v2/tenants/0123456789abcdef/log", "", read},
      // Outside text stays inside its one path segment.
      {"odd tenant", [&] { return v2_post_tenant(url, "a/../b?c", genesis); }, "POST",
       "/v2/tenants/a%2F..%2Fb%3Fc/join", "", Json{{"entry", genesis}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    auto answer = run_on_relay_runtime<Json>(tc.call(), std::chrono::seconds(40));
    ASSERT_TRUE(answer) << tc.name << ": " << answer.error();
    EXPECT_EQ(*answer, (Json{{"ok", true}})) << tc.name;
    const auto requests = relay_.requests();
    ASSERT_EQ(requests.size(), i + 1) << tc.name;
    const auto& r = requests.back();
    EXPECT_EQ(r["method"], tc.method) << tc.name;
    EXPECT_EQ(r["path"], tc.path) << tc.name;
    EXPECT_EQ(FakeRelay::header(r, "Authorization"), tc.authorization) << tc.name;
    if (tc.body) {
      EXPECT_EQ(FakeRelay::header(r, "Content-Type"), "application/json") << tc.name;
      EXPECT_EQ(r["body"], dump_json(*tc.body)) << tc.name;
    }
  }
  rule["status"] = 409;
  rule["json"] = {{"error", "tenant exists"}};
  relay_.behave({{"rules", {rule}}});
  auto refused = run_on_relay_runtime<Json>(registration_value(register_tenant(url, std::nullopt, "inv", genesis)),
                                            std::chrono::seconds(40));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tenant exists");
}

}  // namespace
}  // namespace lorquin
