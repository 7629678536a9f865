// The relay 2.0 flows against the fake relay 2.0 on 127.0.0.1: create an
// account, invite and join, recover, and every device ending on the same
// verified log; then what a lying or failing relay gets from them.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/src/codes.hpp"
#include "relay/src/conn.hpp"
#include "relay/src/v2client.hpp"
#include "tests/unit/relay/fake_relay.hpp"
#include "tests/unit/relay/link_support.hpp"

namespace lorquin {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;
namespace fs = std::filesystem;

// The flows derive keys from codes (PBKDF2), which a loaded machine under the
// sanitizers takes long over: the waits here are far beyond what they need.
constexpr auto kFlowBound = testing_support::kUnhurried;

// One machine: its own configuration directory, so its own state files.
struct Device {
  fs::path dir = testing::make_temp_dir("v2flows-device-");
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string identity() const { return (dir / kIdentityFileV2).string(); }
  fs::path log_file() const { return dir / kLogFileV2; }
  // Names of what the flows left in the directory.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Json identity_json() const { return Json::parse(testing::read_file(identity())); }
};

std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// Every character lower-case hexadecimal, or of the pairing alphabet.
bool all_of_set(std::string_view text, std::string_view set) {
  return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::expected<CreatedTenant, std::string> create(const FakeRelay& relay, const Device& device,
                                                 std::optional<std::string> token = std::nullopt,
                                                 std::optional<SecretBytes> ed_secret = std::nullopt) {
  return run_on_relay_runtime<CreatedTenant>(create_tenant(device.identity(), relay.url(), "invite-1", "first",
                                                           "viewer", std::move(token), std::move(ed_secret)),
                                             kFlowBound);
}

std::expected<SharedTenantClient, std::string> join(const FakeRelay& relay, const Device& device,
                                                    const std::string& code) {
  return run_on_relay_runtime<SharedTenantClient>(join_tenant(device.identity(), relay.url(), code, "joiner", "viewer"),
                                                  kFlowBound);
}

std::expected<SharedTenantClient, std::string> recover(const FakeRelay& relay, const Device& device,
                                                       const std::string& code) {
  return run_on_relay_runtime<SharedTenantClient>(
      recover_tenant(device.identity(), relay.url(), code, "recovered", "viewer"), kFlowBound);
}

SharedRelayLink open_link(const SharedTenantClient& client) {
  auto link = testing::connect(client);
  EXPECT_TRUE(link) << error_of(link);
  return link ? *link : nullptr;
}

std::expected<std::string, std::string> issue(const SharedRelayLink& link, const SharedTenantClient& client,
                                              std::int64_t validity = 600) {
  return run_on_relay_runtime<std::string>(issue_ticket(link, client, Role::operator_, validity, 1), kFlowBound);
}

std::expected<void, std::string> refresh(const SharedRelayLink& link) {
  return run_on_relay_runtime<void>(refresh_tenant_state(link), kFlowBound);
}

// An account made by a device of its own, with its state files on disk.
SharedTenantClient founded(const FakeRelay& relay, const Device& device) {
  auto made = create(relay, device);
  EXPECT_TRUE(made && !made->error && made->client) << (made ? made->error.value_or("") : made.error());
  return made ? made->client : nullptr;
}

TEST(V2Flows, CreateInviteJoinRecoverAndAllDevicesAgree) {
  FakeRelay relay;
  relay.v2({{"invite", "invite-1"}});
  Device a, b, c;

  // A device that keeps its existing key (a move from relay 1.1).
  const SigningKey kept = new_signing_key();
  auto created = create(relay, a, "session-token", SecretBytes(kept.seed().view()));
  ASSERT_TRUE(created) << created.error();
  ASSERT_FALSE(created->error) << *created->error;
  ASSERT_TRUE(created->client);
  const SharedTenantClient owner = created->client;
  EXPECT_TRUE(created->recovery_code.starts_with("lqr2-" + owner->account_id() + "-"));
  EXPECT_EQ(owner->device_id(), short_id(kept.public_key()));
  EXPECT_EQ(owner->account_id().size(), 16u);
  EXPECT_TRUE(all_of_set(owner->account_id(), "0123456789abcdef"));
  EXPECT_EQ(a.files(), (std::vector<std::string>{"relay2-identity.json", "relay2-log.json", "relay2.lock"}));
  EXPECT_EQ(mode_of(a.identity()), 0600u);
  EXPECT_EQ(mode_of(a.log_file()), 0600u);
  auto registered = relay.v2_calls("register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(FakeRelay::v2_header(registered[0], "Authorization"), "Bearer session-token");
  // Both members of the genesis entry got their wrapped copy, in device-id order.
  auto puts = relay.v2_frames("epoch_put");
  ASSERT_EQ(puts.size(), 1u);
  const Json& wraps = puts[0]["frame"]["wraps"];
  ASSERT_EQ(wraps.size(), 2u);
  EXPECT_LT(wraps.begin().key(), std::next(wraps.begin()).key());
  auto renames = relay.v2_frames("rename");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0]["frame"]["os"], "linux");
  EXPECT_EQ(owner->open_device_name(renames[0]["frame"]["name"].get<std::string>(), owner->device_id()), "first");

  // A ticket is issued only on a link whose session is the very record.
  const SharedRelayLink owner_link = open_link(owner);
  ASSERT_TRUE(owner_link);
  {
    const SharedTenantClient twin = load_v2_state(a.identity()).value_or(nullptr);
    ASSERT_TRUE(twin);
    const SharedRelayLink twin_link = open_link(twin);
    EXPECT_EQ(error_of(issue(twin_link, owner)), "the link was not opened with this tenant record");
  }
  auto code = issue(owner_link, owner);
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(code->size(), 19u);
  for (std::size_t i = 0; i < 19; i += 5) {
    EXPECT_TRUE(all_of_set(code->substr(i, 4), kPairingAlphabet)) << *code;
    if (i + 4 < 19) {
      EXPECT_EQ((*code)[i + 4], '-');
    }
  }
  ASSERT_EQ(relay.v2_frames("ticket_put").size(), 1u);
  EXPECT_EQ(relay.v2_frames("ticket_put")[0]["frame"]["lookup"], code->substr(0, 4));

  auto joined = join(relay, b, *code);
  ASSERT_TRUE(joined) << joined.error();
  const SharedTenantClient member = *joined;
  EXPECT_EQ(member->account_id(), owner->account_id());
  const auto joined_log = member->log_entries();
  ASSERT_FALSE(joined_log.empty());
  EXPECT_EQ(joined_log.back().kind, "add_device");
  EXPECT_EQ(joined_log.back().signer, member->device_id());
  EXPECT_TRUE(joined_log.back().tsig);
  EXPECT_EQ(member->held_epochs(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(mode_of(b.identity()), 0600u);

  auto recovered = recover(relay, c, created->recovery_code);
  ASSERT_TRUE(recovered) << recovered.error();
  const SharedTenantClient restored = *recovered;
  auto code_keys = parse_recovery_code_v2(created->recovery_code);
  ASSERT_TRUE(code_keys);
  EXPECT_NE(restored->device_id(), code_keys->keys.device_id());
  EXPECT_EQ(restored->log_entries().back().signer, code_keys->keys.device_id());
  EXPECT_FALSE(restored->log_entries().back().tsig);
  auto read_calls = relay.v2_calls("read_log");
  ASSERT_EQ(read_calls.size(), 1u);
  EXPECT_EQ(FakeRelay::v2_header(read_calls[0], "Authorization"), "");

  // Every device catches up over its own link and sees the same account.
  const SharedRelayLink member_link = open_link(member);
  const SharedRelayLink restored_link = open_link(restored);
  for (const auto& link : {owner_link, member_link, restored_link}) ASSERT_TRUE(refresh(link)) << "refresh";
  const MembershipLog reference = with_v2_state(*owner);
  EXPECT_EQ(reference.count, 4u);  // genesis, ticket, two add_device
  for (const SharedTenantClient& device : {owner, member, restored}) {
    const MembershipLog state = with_v2_state(*device);
    EXPECT_EQ(state.head, reference.head);
    EXPECT_EQ(state.count, reference.count);
    EXPECT_EQ(members_json(state), members_json(reference));
    EXPECT_TRUE(device->missing_epochs().empty());
    EXPECT_FALSE(fork_reason(*device));
    bool found = false;
    for (const auto& row : members_json(state)) {
      if (row["device"] != device->device_id()) continue;
      found = true;
      EXPECT_EQ(row["fingerprint"], device_keys_hash(device->keys()));
    }
    EXPECT_TRUE(found) << device->device_id();
  }
  // What each device saved is what it verified.
  for (const Device* d : {&a, &b, &c}) {
    const SharedTenantClient loaded = load_v2_state(d->identity()).value_or(nullptr);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(with_v2_state(*loaded).head, reference.head);
  }
}

// Refusals before anything is sent or stored: each case gives its sentence,
// leaves the device's directory empty and never reaches the join or log call.
TEST(V2Flows, RefusedCodesAndLyingTicketAnswersLeaveNoTrace) {
  FakeRelay relay;
  Device a;
  auto created = create(relay, a);
  ASSERT_TRUE(created && created->client);
  const SharedTenantClient owner = created->client;
  // "lqr2-{tenant}-{secret}": the secret's own alphabet has "-" in it.
  const std::string secret = created->recovery_code.substr(std::string_view("lqr2-").size() + 17);
  ASSERT_TRUE(parse_recovery_code_v2("lqr2-" + owner->account_id() + "-" + secret));
  const SharedRelayLink link = open_link(owner);
  auto code = issue(link, owner);
  ASSERT_TRUE(code) << code.error();
  auto short_lived = issue(link, owner, 2);
  ASSERT_TRUE(short_lived) << short_lived.error();
  // Same lookup, different rest: the relay serves the blob, which does not open.
  std::string wrong = *code;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  std::this_thread::sleep_for(3s);  // the short-lived ticket lapses

  struct Case {
    const char* what;
    Json control;
    bool recovery;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"15 characters", Json::object(), false, code->substr(0, 18), std::string(kBadPairingCode)},
      {"wrong code", Json::object(), false, wrong, std::string(kCodeWrongOrExpired)},
      {"another tenant's log", {{"tamper", {{"foreign_log", true}}}}, false, *code, "the relay returned another tenant's log"},
      // Checked before it is sent: the relay is never asked to store it.
      {"lapsed ticket", Json::object(), false, *short_lived, "ticket expired"},
      {"tenant id unfit for a path", Json::object(), true, "lqr2-../" + owner->account_id() + "-" + secret,
       std::string(kNotRecoveryCode)},
      {"upper-case tenant id", Json::object(), true, "lqr2-ABCDEF0123456789-" + secret, std::string(kNotRecoveryCode)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay.v2(c.control);
    const std::size_t joins = relay.v2_calls("join").size();
    const std::size_t reads = relay.v2_calls("read_log").size();
    Device d;
    auto result = c.recovery ? recover(relay, d, c.code) : join(relay, d, c.code);
    EXPECT_EQ(error_of(result), c.message);
    EXPECT_TRUE(d.files().empty());
    EXPECT_EQ(relay.v2_calls("join").size(), joins);
    EXPECT_EQ(relay.v2_calls("read_log").size(), reads);
  }
}

// The ticket blob is the one channel the relay cannot forge (only the holder
// of the code opens it): a key in it that misses the log's commitment, or a
// log without the very ticket entry it names, is refused before any key is
// made, anything is sent or anything is stored.
TEST(V2Flows, JoinRefusesAKeyOrLogTheCodeWasNotMadeFor) {
  FakeRelay relay;
  Device a;
  const SharedTenantClient owner = founded(relay, a);
  ASSERT_TRUE(owner);
  const SharedRelayLink link = open_link(owner);
  auto code = issue(link, owner);
  ASSERT_TRUE(code) << code.error();
  const LogEntry ticket_entry = owner->log_entries().back();
  ASSERT_EQ(ticket_entry.kind, "ticket");
  const std::string ticket_id = json_get_str(ticket_entry.body, "id").value_or("");
  const std::string normal = normalize_pairing_code(*code).value();
  const std::string lookup = code_lookup(normal);
  auto genuine = open_ticket_blob(*code, relay.v2_frames("ticket_put").back()["frame"]["blob"].get<std::string>());
  ASSERT_TRUE(genuine) << genuine.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : genuine->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant", "url", "ticket", "epoch", "k", "entry"}));
  EXPECT_EQ((*genuine)["entry"], entry_hash(ticket_entry, owner->account_id()));

  // Filed again under the same code, as only the inviter could.
  auto refile = [&](const Json& blob) {
    auto sealed = seal_ticket_blob(normal, lookup, blob);
    ASSERT_TRUE(sealed) << sealed.error();
    Json put = {{"type", "ticket_put"}, {"lookup", lookup}, {"ticket", ticket_id}, {"blob", *sealed}};
    auto filed = run_on_relay_runtime<Json>(relay_request(link, std::move(put), testing_support::kPatience), kFlowBound);
    ASSERT_TRUE(filed) << filed.error();
  };
  auto with = [&](const char* key, const Json& value) {
    Json blob = *genuine;
    blob[key] = value;
    return blob;
  };
  const std::string key_refused = "the tenant key in the code does not match the log (refused)";
  const std::string entry_refused = "the relay's log does not hold the ticket entry this code was made for (refused)";
  struct Case {
    const char* what;
    Json blob;
    Json control;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a key that misses the epoch's commitment", with("k", base64url_encode(random_bytes(32))), Json::object(),
       key_refused},
      {"an epoch the log has no commitment for", with("epoch", 2), Json::object(), key_refused},
      {"an entry the log does not hold", with("entry", std::string(64, '0')), Json::object(), entry_refused},
      {"an entry that is not the ticket's", with("entry", with_v2_state(*owner).genesis_hash), Json::object(),
       entry_refused},
      {"an entry that is not text", with("entry", 5), Json::object(), entry_refused},
      {"the relay's own account with the ticket re-signed as admin", *genuine, {{"tamper", {{"forge_ticket", "admin"}}}}, entry_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay.v2(Json::object());
    refile(c.blob);
    relay.v2(c.control);
    const std::size_t joins = relay.v2_calls("join").size();
    Device d;
    EXPECT_EQ(error_of(join(relay, d, *code)), c.message);
    EXPECT_TRUE(d.files().empty());
    EXPECT_EQ(relay.v2_calls("join").size(), joins);
  }

  // A blob of an older inviter names no entry and joins as before.
  relay.v2(Json::object());
  Json older = *genuine;
  older.erase("entry");
  refile(older);
  Device d;
  auto joined = join(relay, d, *code);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)->genesis_pin(), with_v2_state(*owner).genesis_hash);
}

// A relay that serves a log other than the one the device verified stops the
// device, and the stop reason is in the identity file at once.
TEST(V2Flows, RefreshFromALyingRelayStopsTheDevice) {
  FakeRelay relay;
  struct Case {
    Json tamper;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{{"entry", 0}}, "the relay showed a different entry 0"},
      {{{"head", true}}, "the relay's log head differs from the verified log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    relay.v2(Json::object());
    Device d;
    const SharedTenantClient client = founded(relay, d);
    ASSERT_TRUE(client);
    const SharedRelayLink link = open_link(client);
    const std::string saved_log = testing::read_file(d.log_file());
    relay.v2({{"tamper", c.tamper}});
    EXPECT_EQ(error_of(refresh(link)), kLogMismatch);
    EXPECT_EQ(fork_reason(*client), c.reason);
    EXPECT_EQ(d.identity_json()["fork"], c.reason);
    EXPECT_EQ(testing::read_file(d.log_file()), saved_log);
    EXPECT_EQ(error_of(client->seal_device_name("x")), "stopped: " + c.reason);
  }
}

TEST(V2Flows, RelayErrorsSilenceAndKeysThatMissTheirCommitment) {
  FakeRelay relay;
  Device a;
  auto made = create(relay, a);
  ASSERT_TRUE(made && made->client);

  {
    SCOPED_TRACE("a device key of 31 bytes: nothing sent");
    Device d;
    EXPECT_EQ(error_of(create(relay, d, std::nullopt, SecretBytes(31))), kBadDeviceKey);
    EXPECT_EQ(relay.v2_calls("register").size(), 1u);
    EXPECT_TRUE(d.files().empty());
  }
  {
    SCOPED_TRACE("register refused: nothing written");
    relay.v2({{"errors", {{"register", "That invite is not valid."}}}});
    Device d;
    EXPECT_EQ(error_of(create(relay, d)), "That invite is not valid.");
    EXPECT_TRUE(d.files().empty());
  }
  {
    SCOPED_TRACE("wrapped keys refused after registering: the code still reaches the user");
    relay.v2({{"errors", {{"epoch_put", "no room for keys"}}}});
    Device d;
    auto refused = create(relay, d);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->error, "no room for keys");
    EXPECT_TRUE(parse_recovery_code_v2(refused->recovery_code));
    ASSERT_TRUE(refused->client);
    EXPECT_EQ(d.files(), (std::vector<std::string>{"relay2-identity.json", "relay2-log.json", "relay2.lock"}));
    EXPECT_EQ(FakeRelay::v2_header(relay.v2_calls("register").back(), "Authorization"), "");
  }
  {
    SCOPED_TRACE("recovered keys that miss the log's commitment are not kept");
    relay.v2({{"tamper", {{"wrap", true}}}});
    Device d;
    const std::size_t puts = relay.v2_frames("epoch_put").size();
    EXPECT_EQ(error_of(recover(relay, d, made->recovery_code)),
              "this machine does not have the current tenant key yet");
    const Json identity = d.identity_json();
    EXPECT_EQ(identity["tenant"], made->client->account_id());
    EXPECT_EQ(identity["epochs"], Json::object());
    EXPECT_EQ(relay.v2_frames("epoch_put").size(), puts);
  }
  {
    SCOPED_TRACE("a silent relay: the refresh's own limit ends the ticket");
    const testing::ScopedLinkLimits limits(testing::patient_with(&LinkLimits::request, 2s));
    relay.v2(Json::object());
    const SharedRelayLink link = open_link(made->client);
    ASSERT_TRUE(link);
    relay.v2({{"silent", {"log_get"}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(issue(link, made->client)), kTimedOut);
    // Any other limit would still be waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
    EXPECT_TRUE(relay.v2_frames("ticket_put").empty());
  }
}

}  // namespace
}  // namespace lorquin
