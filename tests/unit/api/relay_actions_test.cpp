// The relay action entry and the membership actions, each call one run of
// the command line (a fresh context, the machine's own directories), against
// the fake relay on 127.0.0.1: what the entry refuses before any network
// step, what a failed attempt leaves behind, and the replies and files of
// the actions in the cases the commands' own tests do not reach.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/src/machine.hpp"
#include "api/src/relay.hpp"
#include "api/src/share.hpp"
#include "api/src/util.hpp"
#include "relay/src/codes.hpp"
#include "relay/src/lib.hpp"
#include "relay/src/v2client.hpp"
#include "tests/unit/api/relay_waits.hpp"
#include "tests/unit/relay/fake_relay.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;
using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;
using testing::FakeRelay;

constexpr const char* kNotConnected = "Not connected to a relay.";
constexpr const char* kBadAddress = "The relay address must start with https://";
constexpr const char* kAlready = "Already connected to a relay.";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One machine: its own configuration and data directories; every act() is
// one run of the command line.
struct Machine {
  TempDir tmp;
  fs::path config() const { return tmp.path() / "config" / "lorquin"; }
  fs::path data() const { return tmp.path() / "data" / "lorquin"; }
  fs::path state() const { return config() / "relay2-identity.json"; }
  fs::path v1_identity() const { return config() / "relay-identity.json"; }

  ordered_json act(const ordered_json& request) const {
    ScopedEnv config_home("XDG_CONFIG_HOME", tmp.path() / "config");
    ScopedEnv data_home("XDG_DATA_HOME", tmp.path() / "data");
    auto context = new_api_context("");
    return relay_action(*context, request);
  }
  // The request with the relay's address.
  ordered_json act_on(const FakeRelay& relay, ordered_json request) const {
    request["url"] = relay.url();
    return act(request);
  }
  void sign_in() const {
    fs::create_directories(config());
    spit(config() / "account.json", R"({"session":"session-token"})");
  }
  ordered_json status() const {
    ScopedEnv config_home("XDG_CONFIG_HOME", tmp.path() / "config");
    ScopedEnv data_home("XDG_DATA_HOME", tmp.path() / "data");
    auto context = new_api_context("");
    return relay_status(*context);
  }
  SharedTenantClient tenant() const { return load_v2_state(state().string()).value_or(nullptr); }
  AccountIdentity identity() const { return load_relay_identity(v1_identity().string()); }
  bool markers() const { return slurp(data() / "relay-restart") == "1" && slurp(data() / "relay2-restart") == "1"; }
  bool any_marker() const { return fs::exists(data() / "relay-restart") || fs::exists(data() / "relay2-restart"); }
  // A complete relay 1.1 identity written by hand, for a relay at `url`.
  void write_v1_identity(const std::string& url) const {
    fs::create_directories(config());
    json file = {{"sk", base64url_encode(random_bytes(32))},
                 {"url", url},
                 {"account", "acct-1"},
                 {"device", "0123456789abcdef"},
                 {"k", base64url_encode(random_bytes(32))}};
    spit(v1_identity(), file.dump());
  }
};

std::string message(const ordered_json& reply) { return reply.value("message", "<none>"); }

void relay_v2_off(const FakeRelay& relay) { relay.v2({{"errors", {{"health", json::array({404, "no"})}}}}); }

// A relay 1.1 account made by the machine through the action entry.
void create_v1(const FakeRelay& relay, const Machine& machine) {
  relay_v2_off(relay);
  const auto reply = machine.act_on(relay, {{"action", "create"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  ASSERT_TRUE(identity_complete(machine.identity()));
  relay.v2(json::object());
}

// A relay 2.0 account made by the machine through the action entry; its recovery code.
std::string create_v2(const FakeRelay& relay, const Machine& machine) {
  machine.sign_in();
  const auto reply = machine.act_on(relay, {{"action", "create"}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(machine.tenant());
  return reply.value("recovery", "");
}

std::vector<json> entries_of(const FakeRelay& relay) {
  const json state = relay.v2_state();
  if (!state.contains("tenants") || state["tenants"].empty()) return {};
  return state["tenants"].begin().value()["entries"].get<std::vector<json>>();
}

// The wait of a create or upgrade that is to run out: far beyond what the
// steps before the held one take on a loaded machine (the registration of
// the account among them), and the held step longer than it. That step's
// own limit, like every other, is the patient one, longer still.
constexpr std::chrono::seconds kRunOutWait{20};
constexpr int kHeldSec = 600;

RelayWaits waits_with(std::chrono::milliseconds RelayWaits::*wait, std::chrono::milliseconds value) {
  RelayWaits waits = testing::patient_relay_waits();
  waits.*wait = value;
  return waits;
}

// The recovery code names the account this machine saved, and its member is
// the account's recovery key.
void expect_code_of(const std::string& code, const Machine& machine) {
  const auto parsed = parse_recovery_code_v2(code);
  ASSERT_TRUE(parsed) << code;
  const auto tenant = machine.tenant();
  ASSERT_TRUE(tenant);
  EXPECT_EQ(parsed->tenant, tenant->account_id());
  const MembershipLog state = with_v2_state(*tenant);
  const auto member = state.members.find(parsed->keys.device_id());
  ASSERT_NE(member, state.members.end());
  EXPECT_TRUE(member->second.recovery);
}

// The relay 2.0 files of a machine that left (their lock stays, as every lock does).
constexpr const char* kStateLock = "relay2.lock";

std::vector<std::string> relay2_files(const Machine& machine) {
  std::vector<std::string> names;
  if (!fs::exists(machine.config())) return names;
  for (const auto& entry : fs::directory_iterator(machine.config()))
    if (entry.path().filename().string().starts_with("relay2")) names.push_back(entry.path().filename().string());
  return names;
}

bool holds_epoch(const Machine& machine, std::uint64_t epoch) {
  const auto tenant = machine.tenant();
  if (!tenant) return false;
  const auto held = tenant->held_epochs();
  return std::find(held.begin(), held.end(), epoch) != held.end();
}

// ---- The entry ----

TEST(RelayEntry, AddressCheck) {
  Machine machine;
  struct Case {
    json url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://relay.example", true},
      {"  https://relay.example/x//  ", true},
      {"   ", true},  // no address
      {"", true},
      {5, true},
      {"http://localhost", true},
      {"http://localhost:8080/path", true},
      {"http://127.0.0.1:9/", true},
      {"http://localhost:80/@elsewhere.example", true},  // a path, not user information
      {"https://", false},
      {"///", false},
      {"HTTPS://relay.example", false},
      {"ftp://relay.example", false},
      {"relay.example", false},
      {"http://10.0.0.1", false},
      {"http://localhost.example", false},
      {"http://localhostx:80", false},
      {"http://127.0.0.1.example", false},
      // Each of these names localhost up to the first ":" but a URL parser
      // would reach another host, or none.
      {"http://localhost:80@elsewhere.example", false},
      {"http://localhost@elsewhere.example", false},
      {"http://127.0.0.1:@elsewhere.example/", false},
      {"http://localhost:8x", false},
      {"http://localhost:", false},
      {"http://localhost:80?@elsewhere.example", false},
      {"https://user@relay.example", false},
      {"https://relay.example\\@elsewhere.example", false},
  };
  for (const auto& c : cases) {
    const auto reply = machine.act({{"action", "pair"}, {"url", c.url}});
    EXPECT_EQ(message(reply), c.accepted ? kNotConnected : kBadAddress) << c.url.dump();
    EXPECT_EQ(reply["ok"], false);
  }
  EXPECT_FALSE(machine.any_marker());
}

TEST(RelayEntry, NameAndAddressAsTheRelaySeesThem) {
  FakeRelay relay;
  relay_v2_off(relay);
  const std::string long_name(80, 'n');
  struct Case {
    json name;
    std::string sent;
  };
  const Case cases[] = {
      {"  blanks kept  ", "  blanks kept  "},
      {long_name, std::string(60, 'n')},
      {"é" + std::string(70, 'x'), "é" + std::string(59, 'x')},
      {"   ", host_name()},
      {7, host_name()},
  };
  for (const auto& c : cases) {
    Machine machine;
    // Blanks around the address and trailing "/" do not reach the relay.
    const auto reply = machine.act({{"action", "create"}, {"name", c.name}, {"url", "  " + relay.url() + "//  "}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // The name travels sealed for the account.
    json sent;
    for (const auto& request : relay.requests())
      if (request["path"] == "/v1/accounts") sent = json::parse(request["body"].get<std::string>());
    const AccountIdentity identity = machine.identity();
    EXPECT_EQ(open_device_name_v1(identity, sent["name"].get<std::string>(), identity_field(identity, "device")),
              c.sent)
        << c.name.dump();
  }
}

TEST(RelayEntry, SecondMembershipIsRefusedAfterTheAddressCheck) {
  Machine machine;
  machine.write_v1_identity("http://127.0.0.1:9");
  const std::string before = slurp(machine.v1_identity());
  for (const char* action : {"join", "create", "recover"}) {
    EXPECT_EQ(message(machine.act({{"action", action}, {"code", "ABCD-EFGH-JKMN-PQRS"}})), kAlready) << action;
    EXPECT_EQ(message(machine.act({{"action", action}, {"url", "http://elsewhere.example"}})), kBadAddress) << action;
  }
  EXPECT_EQ(slurp(machine.v1_identity()), before);
  EXPECT_FALSE(fs::exists(machine.state()));
}

TEST(RelayEntry, AnswersThatNeedNoNetwork) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  Machine bare;
  Machine v1;
  v1.write_v1_identity(nowhere);
  const AccountIdentity identity = v1.identity();
  const std::string v1_code = recovery_code_v1("acct-1", account_key(identity).value().view());
  struct Case {
    const Machine& machine;
    json request;
    std::string reply;
  };
  const Case cases[] = {
      {bare, {{"action", "pair"}}, R"({"ok":false,"message":"Not connected to a relay."})"},
      {bare, {{"action", "grant"}, {"role", "owner"}}, R"({"ok":false,"message":"Not connected to a relay."})"},
      {bare, {{"action", "Join"}}, R"({"ok":false,"message":"Not connected to a relay."})"},
      {bare, {{"action", 3}}, R"({"ok":false,"message":"Not connected to a relay."})"},
      {bare, {{"action", "upgrade"}}, R"({"ok":false,"message":"Nothing to move: this machine is not on relay 1.1, or already on 2.0."})"},
      {v1, {{"action", "Join"}}, R"({"ok":false,"message":"Unknown action."})"},
      {v1, {{"action", ""}}, R"({"ok":false,"message":"Unknown action."})"},
      {v1, {{"action", "grant"}, {"role", "owner"}}, R"({"ok":false,"message":"Roles need relay 2.0."})"},
      {v1, {{"action", "rotate"}}, R"({"ok":false,"message":"Key rotation needs relay 2.0 (Move to relay 2.0 first)."})"},
      {v1, {{"action", "recovery"}}, R"({"ok":true,"recovery":")" + v1_code + R"("})"},
      {v1, {{"action", "upgrade"}, {"url", nowhere}}, R"({"ok":false,"message":"That relay does not offer 2.0 yet."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.machine.act(c.request).dump(), c.reply) << c.request.dump();
  EXPECT_TRUE(v1_code.starts_with("lqr1-acct-1-"));
  EXPECT_FALSE(bare.any_marker());
  EXPECT_FALSE(v1.any_marker());
}

// ---- What a failed attempt leaves ----

TEST(RelayCleanUp, FailedJoinLeavesNoHalfMadeMembership) {
  FakeRelay relay;
  relay_v2_off(relay);
  Machine machine;
  // An identity without keys and a relay 2.0 file that does not load: neither is a membership.
  fs::create_directories(machine.config());
  spit(machine.v1_identity(), R"({"url":"https://relay.example"})");
  spit(machine.state(), "{}");
  const auto reply = machine.act_on(relay, {{"action", "join"}, {"code", "not a code"}});
  EXPECT_EQ(message(reply), "A pairing code has 16 letters and digits, like ABCD-EFGH-JKMN-PQRS.");
  EXPECT_FALSE(fs::exists(machine.v1_identity()));
  EXPECT_FALSE(fs::exists(machine.state()));
}

TEST(RelayCleanUp, RelayTwoFailuresAfterTheStateWasSaved) {
  FakeRelay relay;
  Machine owner;
  const std::string recovery = create_v2(relay, owner);
  const auto code = owner.act_on(relay, {{"action", "pair"}});
  ASSERT_EQ(code["ok"], true) << code.dump();
  {
    Machine founder;
    founder.sign_in();
    relay.v2({{"errors", {{"epoch_put", "no room"}}}});
    // Create: the account exists once the relay registered it, so its keys
    // stay and the recovery code is shown with the error.
    const auto reply = founder.act_on(relay, {{"action", "create"}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply.value("recovery", "").starts_with("lqr2-")) << reply.dump();
    EXPECT_TRUE(message(reply).starts_with("no room. The account exists on the relay: write down the recovery code"))
        << reply.dump();
    EXPECT_EQ(std::vector<std::string>({"ok", "recovery", "message"}),
              [&] {
                std::vector<std::string> keys;
                for (const auto& [k, v] : reply.items()) keys.push_back(k);
                return keys;
              }());
    EXPECT_TRUE(founder.tenant());
    // Markers ask the agent to use a new account; this one is half made.
    EXPECT_FALSE(founder.any_marker());
  }

  // Join and recover: the state the flow saved before the failure is removed.
  Machine joiner;
  auto reply = joiner.act_on(relay, {{"action", "join"}, {"code", code["code"]}});
  EXPECT_EQ(reply.dump(), R"({"ok":false,"message":"no room"})");
  EXPECT_FALSE(fs::exists(joiner.state()));
  EXPECT_FALSE(joiner.any_marker());

  Machine recoverer;
  reply = recoverer.act_on(relay, {{"action", "recover"}, {"recovery", "  " + recovery + " "}});
  EXPECT_EQ(reply.dump(), R"({"ok":false,"message":"no room"})");
  EXPECT_FALSE(fs::exists(recoverer.state()));
  EXPECT_FALSE(recoverer.any_marker());
  EXPECT_EQ(relay.v2_calls("read_log").size(), 1u);

  // The same code recovers once the relay takes keys again.
  relay.v2(json::object());
  reply = recoverer.act_on(relay, {{"action", "recover"}, {"recovery", recovery}});
  EXPECT_EQ(reply.dump(), R"({"ok":true,"message":"Connected with your recovery code."})");
  EXPECT_TRUE(recoverer.tenant());
  EXPECT_TRUE(recoverer.markers());
}

// ---- Relay 2.0 ----

TEST(RelayTwo, CreateNeedsSignInAndContactsOnlyTheHealthProbe) {
  FakeRelay relay;
  Machine machine;
  const auto reply = machine.act_on(relay, {{"action", "create"}, {"invite", "x"}});
  EXPECT_EQ(reply.dump(),
            R"({"ok":false,"message":"Sign in first (Settings → Account, or lorquin login): a new relay 2.0 account needs a confirmed email address."})");
  std::vector<std::string> routes;
  for (const auto& event : relay.v2_log()) routes.push_back(event.value("http", "<link>"));
  EXPECT_EQ(routes, std::vector<std::string>{"health"});
  EXPECT_FALSE(fs::exists(machine.state()));
}

TEST(RelayTwo, PairRolesGrantRotateRemoveAndLeave) {
  FakeRelay relay;
  relay.v2({{"invite", "inv"}});
  Machine owner;
  owner.sign_in();
  auto reply = owner.act_on(relay, {{"action", "create"}, {"invite", " inv "}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(message(reply), "Account created. Write down the recovery code now: it is shown only once.");
  EXPECT_TRUE(owner.markers());
  EXPECT_EQ(message(owner.act_on(relay, {{"action", "join"}})), kAlready);
  EXPECT_EQ(owner.act_on(relay, {{"action", "recovery"}}).dump(),
            R"({"ok":false,"message":"On relay 2.0 the recovery code is shown only once, when the account is made; this machine does not keep it."})");
  EXPECT_EQ(owner.act_on(relay, {{"action", "rename"}, {"name", "renamed"}}).dump(),
            R"({"ok":true,"message":"Renamed."})");
  const json named = relay.v2_frames("rename").back()["frame"];
  EXPECT_EQ(named["epoch"], 1);
  EXPECT_EQ(named["os"], "linux");
  EXPECT_EQ(owner.tenant()->open_device_name(named["name"].get<std::string>(), owner.tenant()->device_id()), "renamed");
  // Not a relay 2.0 member, and no relay 1.1 identity to revoke it with.
  EXPECT_EQ(owner.act_on(relay, {{"action", "revoke"}, {"device", "ffffffffffffffff"}}).dump(),
            R"({"ok":false,"message":"This machine is not connected to a relay."})");
  fs::remove(owner.data() / "relay-restart");
  fs::remove(owner.data() / "relay2-restart");
  EXPECT_EQ(owner.act_on(relay, {{"action", "restart"}}).dump(), R"({"ok":true,"message":"Relay connection restarted."})");
  EXPECT_TRUE(owner.markers());

  // Owners come only from recovery: any other word gives an operator ticket.
  struct PairCase {
    json role;
    const char* made;
  };
  const PairCase pairs[] = {{"viewer", "viewer"}, {"admin", "admin"}, {"owner", "operator"}, {7, "operator"}, {nullptr, "operator"}};
  std::vector<std::string> codes;
  for (const auto& c : pairs) {
    ordered_json request = {{"action", "pair"}};
    if (!c.role.is_null()) request["role"] = c.role;
    reply = owner.act_on(relay, request);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const std::string code = reply["code"];
    codes.push_back(code);
    const std::string link = relay.url() + "/#" + code;
    EXPECT_EQ(reply.dump(), ordered_json({{"ok", true},
                                          {"code", code},
                                          {"link", link},
                                          {"qr", qr_svg(link).value()},
                                          {"expires", 600},
                                          {"role", c.made}})
                                .dump());
    const json ticket = entries_of(relay).back();
    EXPECT_EQ(ticket["kind"], "ticket");
    EXPECT_EQ(ticket["body"]["role"], c.made);
    EXPECT_EQ(ticket["body"]["uses"], 1);
    const auto lasts = ticket["body"]["expires"].get<std::int64_t>() - ticket["ts"].get<std::int64_t>();
    EXPECT_TRUE(lasts == 600 || lasts == 601) << lasts;
  }

  Machine admin, member, viewer;
  reply = admin.act_on(relay, {{"action", "join"}, {"code", codes[1]}, {"name", "second"}});
  ASSERT_EQ(reply.dump(), R"({"ok":true,"message":"Connected. This machine now appears on your other devices."})");
  EXPECT_TRUE(admin.markers());
  reply = member.act_on(relay, {{"action", "join"}, {"code", codes[2]}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  reply = viewer.act_on(relay, {{"action", "join"}, {"code", codes[0]}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string admin_id = admin.tenant()->device_id();
  const std::string member_id = member.tenant()->device_id();
  const std::string viewer_id = viewer.tenant()->device_id();

  for (const json& role : {json("superuser"), json(3), json(nullptr), json("Owner")}) {
    ordered_json request = {{"action", "grant"}, {"device", member_id}};
    if (!role.is_null()) request["role"] = role;
    EXPECT_EQ(owner.act_on(relay, request).dump(), R"({"ok":false,"message":"Unknown role."})") << role.dump();
  }
  reply = owner.act_on(relay, {{"action", "grant"}, {"device", member_id}, {"role", "owner"}});
  EXPECT_EQ(reply.dump(), R"({"ok":true,"message":"Role changed to owner."})");
  EXPECT_EQ(entries_of(relay).back()["body"], json({{"device", member_id}, {"role", "owner"}}));

  // A refused epoch_put: the key of the new epoch is already saved here and
  // the failure is reported; rotating again hands every member a key.
  relay.v2({{"errors", {{"epoch_put", "store full"}}}});
  reply = owner.act_on(relay, {{"action", "rotate"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(message(reply),
            "The new tenant key (epoch 2) is kept on this machine but could not be sent to the devices (store full). "
            "Rotate again to hand a new key to every device.");
  EXPECT_TRUE(holds_epoch(owner, 2));
  relay.v2(json::object());
  reply = owner.act_on(relay, {{"action", "rotate"}});
  EXPECT_EQ(reply.dump(),
            R"({"ok":true,"message":"New tenant key made (epoch 3). Every current device received it; removed devices did not."})");
  EXPECT_TRUE(holds_epoch(owner, 3));
  EXPECT_EQ(relay.v2_state()["tenants"].begin().value()["wraps"]["3"].size(), 5u);  // four devices and the recovery key

  // Removing another member with the relay refusing the new key.
  relay.v2({{"errors", {{"epoch_put", "store full"}}}});
  reply = owner.act_on(relay, {{"action", "revoke"}, {"device", member_id}});
  EXPECT_EQ(message(reply),
            "The device was removed, but the new tenant key could not be sent (store full); it is kept on this "
            "machine. Rotate the key to hand a new one to the remaining devices.");
  EXPECT_EQ(entries_of(relay).back()["kind"], "remove_device");
  EXPECT_EQ(entries_of(relay).back()["body"]["epoch"], 4);
  EXPECT_TRUE(holds_epoch(owner, 4));

  // A machine leaving while the relay refuses the key: once the relay holds
  // its removal it is out, so its relay 2.0 files go and the agent is told,
  // and the others are asked to hand out a new key.
  fs::remove(viewer.data() / "relay-restart");
  fs::remove(viewer.data() / "relay2-restart");
  spit(viewer.config() / "relay2-verified", "1");
  reply = viewer.act_on(relay, {{"action", "revoke"}, {"device", viewer_id}});
  EXPECT_EQ(reply.dump(),
            R"({"ok":false,"message":"This machine was removed and its relay 2.0 files are gone, but the new tenant )"
            R"(key could not be sent to the remaining devices (store full). Rotate the key on one of the remaining )"
            R"(devices."})");
  EXPECT_EQ(entries_of(relay).back()["body"]["device"], viewer_id);
  EXPECT_EQ(relay2_files(viewer), std::vector<std::string>{kStateLock});
  EXPECT_TRUE(viewer.markers());
  EXPECT_EQ(message(viewer.act_on(relay, {{"action", "revoke"}, {"device", viewer_id}})), kNotConnected);
  relay.v2(json::object());

  // This machine leaving: the new key goes to the others, then its relay 2.0
  // files go, and the agent is told.
  fs::remove(admin.data() / "relay-restart");
  fs::remove(admin.data() / "relay2-restart");
  spit(admin.config() / "relay2-verified", "1");
  reply = admin.act_on(relay, {{"action", "revoke"}, {"device", admin_id}});
  EXPECT_EQ(reply.dump(), R"({"ok":true,"message":"Removed. A new tenant key was made for the remaining devices."})");
  EXPECT_EQ(relay2_files(admin), std::vector<std::string>{kStateLock});
  EXPECT_TRUE(admin.markers());
  const json put = relay.v2_frames("epoch_put").back()["frame"];
  EXPECT_EQ(put["epoch"], 6);
  EXPECT_FALSE(put["wraps"].contains(admin_id));
  EXPECT_FALSE(put["wraps"].contains(member_id));
  EXPECT_FALSE(put["wraps"].contains(viewer_id));
  EXPECT_TRUE(put["wraps"].contains(owner.tenant()->device_id()));
}

// Each step after the registration held longer than the create's whole
// wait, but within its own limit: the account exists, so its recovery code
// is shown with the error. One step a test, so that the waits run side by side.
class CreateThatRunsOutOfTime : public ::testing::TestWithParam<const char*> {};

TEST_P(CreateThatRunsOutOfTime, AfterTheRegistrationShowsTheRecoveryCode) {
  FakeRelay relay;
  const testing::ScopedRelayWaits waits(waits_with(&RelayWaits::create, kRunOutWait));
  Machine founder;
  founder.sign_in();
  relay.v2({{"delays", {{GetParam(), kHeldSec}}}});
  const auto reply = founder.act_on(relay, {{"action", "create"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(message(reply),
            "timed out. The account exists on the relay: write down the recovery code now, it is shown only once.");
  expect_code_of(reply.value("recovery", ""), founder);
  EXPECT_FALSE(founder.any_marker());
}

INSTANTIATE_TEST_SUITE_P(RelayTwo, CreateThatRunsOutOfTime, ::testing::Values("login", "epoch_put", "rename"),
                         [](const auto& step) { return std::string(step.param); });

// Once a stop reason is recorded the machine appends, wraps, hands out and
// seals nothing for the account: every such action refuses before anything
// reaches the relay, while the status keeps showing the reason.
TEST(RelayTwo, AStoppedMachineHandsOutNothing) {
  FakeRelay relay;
  Machine owner, member;
  create_v2(relay, owner);
  const auto code = owner.act_on(relay, {{"action", "pair"}});
  ASSERT_EQ(code["ok"], true) << code.dump();
  ASSERT_EQ(member.act_on(relay, {{"action", "join"}, {"code", code["code"]}})["ok"], true);
  const std::string member_id = member.tenant()->device_id();
  const std::string owner_id = owner.tenant()->device_id();
  auto status = [&] {
    ScopedEnv config_home("XDG_CONFIG_HOME", owner.tmp.path() / "config");
    ScopedEnv data_home("XDG_DATA_HOME", owner.tmp.path() / "data");
    auto context = new_api_context("");
    return relay_status(*context);
  };
  // The owner's first look at the relay brings the member into its log.
  (void)status();
  ASSERT_TRUE(with_v2_state(*owner.tenant()).members.contains(member_id));
  const std::string reason = member_id + " sees a different membership log than this machine";
  json identity = json::parse(slurp(owner.state()));
  identity["fork"] = reason;
  spit(owner.state(), identity.dump());

  const std::size_t reached = relay.v2_log().size();
  const std::string refused = ordered_json({{"ok", false}, {"message", "stopped: " + reason}}).dump();
  const ordered_json requests[] = {
      {{"action", "pair"}, {"role", "admin"}},
      {{"action", "grant"}, {"device", member_id}, {"role", "viewer"}},
      {{"action", "rename"}, {"name", "renamed"}},
      {{"action", "revoke"}, {"device", member_id}},
      {{"action", "revoke"}, {"device", owner_id}},
      {{"action", "rotate"}},
  };
  for (const auto& request : requests) EXPECT_EQ(owner.act_on(relay, request).dump(), refused) << request.dump();
  EXPECT_EQ(relay.v2_log().size(), reached);
  EXPECT_TRUE(fs::exists(owner.state()));
  EXPECT_EQ(status()["fork"], reason);
}

// Once the relay holds the entry of a new epoch, the key goes to the members
// whatever this machine's save did, and the reply says what the relay, the
// members and this machine were left with. A save that fails is made to fail
// by a FIFO at the identity file's temporary name.
TEST(RelayTwo, ANewEpochTheRelayTookIsHandedOutWhateverTheSaveDid) {
  FakeRelay relay;
  Machine owner, first, second;
  create_v2(relay, owner);
  for (const Machine* m : {&first, &second}) {
    const auto code = owner.act_on(relay, {{"action", "pair"}});
    ASSERT_EQ(code["ok"], true) << code.dump();
    ASSERT_EQ(m->act_on(relay, {{"action", "join"}, {"code", code["code"]}})["ok"], true);
  }
  (void)owner.status();
  const std::string temp = (owner.config() / "relay2-identity.tmp").string();
  const std::string not_saved = temp + ": not a regular file";
  struct Case {
    std::string name;
    ordered_json request;
    bool put_refused;
    std::string message;
  } cases[] = {
      {"rotate, key sent", {{"action", "rotate"}}, false, "New tenant key made (epoch 2) and sent to every current device, but this machine could not save it (" + not_saved + "); it takes the entry and its key from the relay again at its next connection."},
      {"rotate, key refused", {{"action", "rotate"}}, true,
       "The relay holds the new entry (epoch 3), but the new tenant key could neither be sent to the devices (store "
       "full) nor saved on this machine (" +
           not_saved + "). Rotate again to hand a new key to every device."},
      {"remove, key sent", {{"action", "revoke"}, {"device", first.tenant()->device_id()}}, false,
       "The device was removed and the remaining devices received the new tenant key (epoch 4), but this machine "
       "could not save the change (" +
           not_saved + "); it takes both from the relay again at its next connection."},
      {"remove, key refused", {{"action", "revoke"}, {"device", second.tenant()->device_id()}}, true,
       "The device was removed, but the new tenant key (epoch 5) could neither be sent (store full) nor saved on "
       "this machine (" +
           not_saved + "). Rotate the key to hand a new one to the remaining devices."},
  };
  std::uint64_t epoch = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++epoch;
    const std::string identity_before = slurp(owner.state());
    const std::string log_before = slurp(owner.config() / "relay2-log.json");
    const std::size_t puts = relay.v2_frames("epoch_put").size();
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    if (tc.put_refused) relay.v2({{"errors", {{"epoch_put", "store full"}}}});
    EXPECT_EQ(owner.act_on(relay, tc.request).dump(), ordered_json({{"ok", false}, {"message", tc.message}}).dump());
    relay.v2(json::object());
    fs::remove(temp);
    EXPECT_EQ(entries_of(relay).back()["body"]["epoch"], epoch);
    EXPECT_EQ(slurp(owner.state()), identity_before);
    EXPECT_EQ(slurp(owner.config() / "relay2-log.json"), log_before);
    // The key was handed to the members, this machine included, as soon as the relay held the entry.
    const auto put = relay.v2_frames("epoch_put");
    ASSERT_EQ(put.size(), puts + 1);
    EXPECT_EQ(put.back()["frame"]["epoch"], epoch);
    EXPECT_TRUE(put.back()["frame"]["wraps"].contains(owner.tenant()->device_id()));
    if (tc.request.contains("device")) {
      EXPECT_FALSE(put.back()["frame"]["wraps"].contains(tc.request["device"]));
    }
    // The next connection takes the entry in, and the key where the relay got it.
    (void)owner.status();
    EXPECT_EQ(with_v2_state(*owner.tenant()).epoch, epoch);
    EXPECT_EQ(holds_epoch(owner, epoch), !tc.put_refused);
  }
}

// ---- Relay 1.1 ----

// The relay files a relay 1.1 pairing the way it received it; gives the lookup.
std::string file_pairing(const FakeRelay& relay, const Machine& inviter) {
  json frame;
  for (const auto& event : relay.ws_log())
    if (event.contains("frame") && event["frame"].is_object() && event["frame"].value("type", "") == "pair_create") frame = event["frame"];
  if (frame.is_null()) return "";
  relay.pairings({{frame["lookup"].get<std::string>(),
                   {{"account", identity_field(inviter.identity(), "account")},
                    {"blob", frame["blob"]},
                    {"token_hash", frame["token_hash"]}}}});
  return frame["lookup"];
}

// ws.json's "on": every request of these types answered {"type": "ok"}.
json answered_ok(std::initializer_list<const char*> types) {
  json send = json::object();
  send["send"] = {{"type", "ok"}, {"rid", "$rid"}};
  json on = json::object();
  for (const char* type : types) on[type] = json::array({send});
  return on;
}

std::size_t v1_pair_lookups(const FakeRelay& relay) {
  const auto requests = relay.requests();
  return std::count_if(requests.begin(), requests.end(),
                       [](const json& r) { return r["path"].get<std::string>().starts_with("/v1/pair/"); });
}

TEST(RelayOne, PairJoinWithFallbackAndLeave) {
  FakeRelay relay;
  json control = json::object();
  control["on"] = answered_ok({"pair_create", "revoke"});
  relay.ws(control);
  Machine inviter;
  create_v1(relay, inviter);
  auto reply = inviter.act_on(relay, {{"action", "pair"}, {"role", "viewer"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string code = reply["code"];
  const std::string link = relay.url() + "/#" + code;
  EXPECT_EQ(reply.dump(),
            ordered_json({{"ok", true}, {"code", code}, {"link", link}, {"qr", qr_svg(link).value()}, {"expires", 600}})
                .dump());
  EXPECT_EQ(file_pairing(relay, inviter), code.substr(0, 4));

  // A relay 2.0 failure of another kind is the answer: relay 1.1 is not tried.
  Machine joiner;
  relay.v2({{"errors", {{"ticket", json::array({503, "relay busy"})}}}});
  reply = joiner.act_on(relay, {{"action", "join"}, {"code", code}});
  EXPECT_EQ(reply.dump(), R"({"ok":false,"message":"relay busy"})");
  EXPECT_EQ(v1_pair_lookups(relay), 0u);
  EXPECT_FALSE(fs::exists(joiner.v1_identity()));

  // The relay does not know the code as a relay 2.0 ticket: it is one of relay 1.1.
  relay.v2({{"errors", {{"ticket", json::array({404, "That code is wrong or has expired."})}}}});
  reply = joiner.act_on(relay, {{"action", "join"}, {"code", code}});
  EXPECT_EQ(reply.dump(), R"({"ok":true,"message":"Connected. This machine now appears on your other devices."})");
  EXPECT_EQ(v1_pair_lookups(relay), 1u);
  EXPECT_TRUE(identity_complete(joiner.identity()));
  EXPECT_FALSE(fs::exists(joiner.state()));
  EXPECT_FALSE(joiner.any_marker());

  // Renaming on relay 1.1: a frame without a reply, the name sealed for the account.
  EXPECT_EQ(joiner.act_on(relay, {{"action", "rename"}, {"name", "laptop"}}).dump(), R"({"ok":true,"message":"Renamed."})");
  // Nothing waits for it: the link's writer sends it after the run has ended.
  json rename;
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : relay.ws_log())
      if (event.contains("frame") && event["frame"].is_object() && event["frame"].value("type", "") == "rename")
        rename = event["frame"];
    return !rename.is_null();
  }));
  EXPECT_FALSE(rename.contains("rid"));
  const AccountIdentity joined = joiner.identity();
  EXPECT_EQ(open_device_name_v1(joined, rename.value("name", ""), identity_field(joined, "device")), "laptop");

  // Leaving relay 1.1: the identity goes, no marker is written.
  const std::string own = identity_field(joiner.identity(), "device");
  reply = joiner.act_on(relay, {{"action", "revoke"}, {"device", own}});
  EXPECT_EQ(reply.dump(), R"({"ok":true,"message":"Removed."})");
  EXPECT_FALSE(fs::exists(joiner.v1_identity()));
  EXPECT_FALSE(joiner.any_marker());
  bool revoked = false;
  for (const auto& event : relay.ws_log())
    if (event.contains("frame") && event["frame"].is_object() && event["frame"].value("type", "") == "revoke")
      revoked = event["frame"]["device"] == own;
  EXPECT_TRUE(revoked);
}

json devices_with(const Machine& machine, std::vector<json> others) {
  json devices = json::array({{{"id", identity_field(machine.identity(), "device")}, {"kind", "linux"}, {"me", true}}});
  for (auto& d : others) devices.push_back(std::move(d));
  return {{"devices", devices}};
}

TEST(RelayOne, UpgradeBringsThePendingDevices) {
  FakeRelay relay;
  Machine machine;
  create_v1(relay, machine);
  relay.ws(devices_with(machine, {{{"id", "b1"}, {"kind", "linux"}},
                                  {{"id", "br"}, {"kind", "browser"}},
                                  {{"id", "b2"}, {"me", "true"}},
                                  {{"kind", "linux"}},
                                  {{"id", 5}}}));
  auto reply = machine.act_on(relay, {{"action", "upgrade"}});
  EXPECT_TRUE(message(reply).starts_with("Sign in first")) << reply.dump();
  machine.sign_in();
  const double before = static_cast<double>(std::time(nullptr));
  reply = machine.act_on(relay, {{"action", "upgrade"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(reply.value("recovery", "").starts_with("lqr2-"));
  EXPECT_EQ(message(reply),
            "Moved to relay 2.0. Write down the new recovery code now (shown once). Your other machines move over "
            "automatically when they are online.");
  EXPECT_TRUE(machine.markers());
  ASSERT_TRUE(machine.tenant());
  // The relay 1.1 device key carries over; the relay 1.1 identity stays.
  EXPECT_EQ(machine.tenant()->device_id(), identity_field(machine.identity(), "device"));

  const fs::path offer_path = machine.data() / "relay2-offer.json";
  EXPECT_EQ(mode_of(offer_path), 0600u);
  const std::string text = slurp(offer_path);
  const json offer = json::parse(text);
  const ordered_json in_order = ordered_json::parse(text);
  EXPECT_EQ(text, in_order.dump());  // compact
  std::vector<std::string> keys;
  for (const auto& [k, v] : in_order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "code", "expires", "pending"}));
  EXPECT_EQ(offer["url"], relay.url());
  EXPECT_TRUE(normalize_pairing_code(offer["code"].get<std::string>()).has_value());
  EXPECT_EQ(offer["code"].get<std::string>().size(), 19u);
  EXPECT_GE(offer["expires"].get<double>(), before + 604800);
  EXPECT_LT(offer["expires"].get<double>(), before + 604800 + 120);
  EXPECT_EQ(offer["pending"], json::array({"b1", "b2"}));
  const json ticket = entries_of(relay).back();
  EXPECT_EQ(ticket["kind"], "ticket");
  EXPECT_EQ(ticket["body"]["role"], "operator");
  EXPECT_EQ(ticket["body"]["uses"], 2);

  EXPECT_EQ(message(machine.act_on(relay, {{"action", "upgrade"}})),
            "Nothing to move: this machine is not on relay 1.1, or already on 2.0.");
  // A moved machine keeps its relay 1.1 identity: nothing is left to move.
  const ordered_json status = machine.status();
  EXPECT_EQ(status["version"], 2);
  EXPECT_EQ(status["can_upgrade"], false);
  EXPECT_EQ(status["account"], identity_field(machine.identity(), "account"));
}

TEST(RelayOne, UpgradeShowsTheRecoveryCodeWhateverFollows) {
  FakeRelay relay;
  // Only this machine and a browser: no ticket, no offer file.
  Machine alone;
  create_v1(relay, alone);
  alone.sign_in();
  relay.ws(devices_with(alone, {{{"id", "br"}, {"kind", "browser"}}}));
  auto reply = alone.act_on(relay, {{"action", "upgrade"}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(reply.value("recovery", "").starts_with("lqr2-"));
  EXPECT_FALSE(fs::exists(alone.data() / "relay2-offer.json"));
  EXPECT_TRUE(relay.v2_frames("ticket_put").empty());

  // The offer file cannot be written: reported, with the code to pair by hand.
  Machine blocked;
  create_v1(relay, blocked);
  blocked.sign_in();
  fs::create_directories(blocked.data() / "relay2-offer.json" / "x");
  relay.ws(devices_with(blocked, {{{"id", "b1"}}}));
  reply = blocked.act_on(relay, {{"action", "upgrade"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply.value("recovery", "").starts_with("lqr2-"));
  const std::string lookup = relay.v2_frames("ticket_put").back()["frame"]["lookup"];
  EXPECT_TRUE(message(reply).starts_with("Moved to relay 2.0, but relay2-offer.json could not be written (")) << message(reply);
  EXPECT_NE(message(reply).find("join them with the code " + lookup + "-"), std::string::npos) << message(reply);
  EXPECT_TRUE(blocked.tenant());
  EXPECT_TRUE(blocked.markers());

  // The ticket cannot be filed after the account was made.
  Machine unticketed;
  create_v1(relay, unticketed);
  unticketed.sign_in();
  relay.ws(devices_with(unticketed, {{{"id", "b1"}}}));
  relay.v2({{"errors", {{"ticket_put", "no tickets today"}}}});
  reply = unticketed.act_on(relay, {{"action", "upgrade"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply.value("recovery", "").starts_with("lqr2-"));
  EXPECT_EQ(message(reply),
            "no tickets today. The relay 2.0 account exists: write down the new recovery code now (shown once).");
  EXPECT_TRUE(unticketed.tenant());
  EXPECT_FALSE(fs::exists(unticketed.data() / "relay2-offer.json"));
}

// Held while the account is made (within each step's own limit), before the
// ticket for the other devices.
class UpgradeThatRunsOutOfTime : public ::testing::TestWithParam<const char*> {};

TEST_P(UpgradeThatRunsOutOfTime, StillShowsTheRecoveryCode) {
  FakeRelay relay;
  Machine machine;
  create_v1(relay, machine);
  machine.sign_in();
  relay.ws(devices_with(machine, {{{"id", "b1"}}}));
  const testing::ScopedRelayWaits waits(waits_with(&RelayWaits::upgrade, kRunOutWait));
  relay.v2({{"delays", {{GetParam(), kHeldSec}}}});
  const auto reply = machine.act_on(relay, {{"action", "upgrade"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(message(reply), "timed out. The relay 2.0 account exists: write down the new recovery code now (shown once).");
  expect_code_of(reply.value("recovery", ""), machine);
  EXPECT_FALSE(fs::exists(machine.data() / "relay2-offer.json"));
}

INSTANTIATE_TEST_SUITE_P(RelayOne, UpgradeThatRunsOutOfTime, ::testing::Values("epoch_put", "rename"),
                         [](const auto& step) { return std::string(step.param); });

// ---- The restart markers ----

// Every action that asks the agent to restart its relay links asks through
// one writer. A marker it cannot write (here a directory at relay2-restart's
// name) leaves what the action did in place, but the reply is not "ok" and
// says, after its own message, which file could not be written; the other
// marker is written all the same.
TEST(RelayMarkers, AMarkerThatCannotBeWrittenIsReportedByEveryAction) {
  FakeRelay relay;
  const auto block = [](const Machine& m) { fs::create_directories(m.data() / "relay2-restart" / "kept"); };
  const auto check = [](const Machine& m, const ordered_json& reply, const std::string& done, const char* what) {
    EXPECT_EQ(reply["ok"], false) << what << ": " << reply.dump();
    EXPECT_EQ(message(reply), done + " The agent was not asked to restart its relay links: " +
                                  (m.data() / "relay2-restart").string() + ": Is a directory (os error 21).")
        << what;
    EXPECT_EQ(slurp(m.data() / "relay-restart"), "1") << what;
    EXPECT_TRUE(fs::exists(m.data() / "relay2-restart" / "kept")) << what;
    EXPECT_FALSE(fs::exists(m.data() / "relay2-restart.tmp")) << what;
  };

  Machine owner;
  owner.sign_in();
  block(owner);
  auto reply = owner.act_on(relay, {{"action", "create"}});
  check(owner, reply, "Account created. Write down the recovery code now: it is shown only once.", "create");
  const std::string recovery = reply.value("recovery", "");
  EXPECT_TRUE(recovery.starts_with("lqr2-")) << reply.dump();
  EXPECT_TRUE(owner.tenant());

  reply = owner.act_on(relay, {{"action", "restart"}});
  check(owner, reply, "Relay connection restarted.", "restart");

  const auto code = owner.act_on(relay, {{"action", "pair"}});
  ASSERT_EQ(code["ok"], true) << code.dump();
  Machine joiner;
  block(joiner);
  reply = joiner.act_on(relay, {{"action", "join"}, {"code", code["code"]}});
  check(joiner, reply, "Connected. This machine now appears on your other devices.", "join");
  ASSERT_TRUE(joiner.tenant());

  fs::remove(joiner.data() / "relay-restart");
  reply = joiner.act_on(relay, {{"action", "revoke"}, {"device", joiner.tenant()->device_id()}});
  check(joiner, reply, "Removed. A new tenant key was made for the remaining devices.", "leave");
  EXPECT_EQ(relay2_files(joiner), std::vector<std::string>{kStateLock});

  Machine recoverer;
  block(recoverer);
  reply = recoverer.act_on(relay, {{"action", "recover"}, {"recovery", recovery}});
  check(recoverer, reply, "Connected with your recovery code.", "recover");
  EXPECT_TRUE(recoverer.tenant());

  Machine mover;
  create_v1(relay, mover);
  mover.sign_in();
  relay.ws(devices_with(mover, {}));
  block(mover);
  reply = mover.act_on(relay, {{"action", "upgrade"}});
  check(mover, reply,
        "Moved to relay 2.0. Write down the new recovery code now (shown once). Your other machines move over "
        "automatically when they are online.",
        "upgrade");
  EXPECT_TRUE(reply.value("recovery", "").starts_with("lqr2-")) << reply.dump();
  EXPECT_TRUE(mover.tenant());
}

}  // namespace
}  // namespace lorquin
