// The relay status report on machines without a reachable relay: the keys
// of an unconfigured machine, a relay 1.1 machine whose relay refuses the
// connection, the agent's row and the view token.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/src/relay.hpp"
#include "api/src/util.hpp"
#include "probes/src/clock.hpp"
#include "relay/src/lib.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;
using ordered_json = nlohmann::ordered_json;

// Port 1 on loopback: nothing listens there, so the link fails at once.
constexpr const char* kClosedRelay = "http://127.0.0.1:1";

// Each test gets a fresh temporary directory, and the config home, data home and metrics database
// path are pointed inside it, so relay_status reads only the identity, offer and database files
// that the test writes there.
class RelayStatus : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv config{"XDG_CONFIG_HOME", tmp.path() / "config"};
  ScopedEnv data{"XDG_DATA_HOME", tmp.path() / "data"};
  ScopedEnv db{"LORQUIN_DB", tmp.path() / "metrics.db"};

  // The identity names kClosedRelay as its relay URL, so any status call that tries the link fails
  // at once. Doubled braces are how fmt writes literal braces.
  void write_relay1_identity() const {
    fs::create_directories(tmp.path() / "config" / "lorquin");
    const std::string key(43, 'A');  // 32 zero bytes in base64url
    spit(tmp.path() / "config" / "lorquin" / "relay-identity.json",
         fmt::format(R"({{"account":"acc1","k":"{}","sk":"{}","url":"{}","device":"dev1"}})", key, key,
                     kClosedRelay));
  }

  // INSERT OR REPLACE on the primary key means a second write for the same key replaces the first,
  // so looped cases never leave old rows behind. The ts column is always 0. The key and value are
  // spliced straight into the SQL, so they must not contain a single quote.
  void write_agent_row(const std::string& key, const std::string& value) const {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((tmp.path() / "metrics.db").c_str(), &raw), SQLITE_OK);
    const std::string sql = fmt::format(
        "CREATE TABLE IF NOT EXISTS live_state (key TEXT PRIMARY KEY, ts REAL, value TEXT);"
        "INSERT OR REPLACE INTO live_state VALUES ('{}', 0, '{}');",
        key, value);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
};

TEST_F(RelayStatus, UnconfiguredMachineHasOnlyTheFirstEightKeys) {
  // With no identity file, status reports the version 1 default URL as the URL in use and adds no
  // account or device keys.
  const ordered_json status = relay_status(*new_api_context(""));
  ordered_json expected = ordered_json::object();
  expected["configured"] = false;
  expected["version"] = 1;
  expected["url"] = std::string(kDefaultRelayUrlV1);
  expected["default_url"] = default_relay2_url();
  expected["default_url_v1"] = std::string(kDefaultRelayUrlV1);
  expected["agent"] = false;
  expected["host"] = host_name();
  expected["can_upgrade"] = false;
  // Comparing the dumped text makes order count, so a reordered or extra key fails the test just
  // as a wrong value does.
  EXPECT_EQ(status.dump(), expected.dump());
}

TEST_F(RelayStatus, Relay1MachineWithAnUnreachableRelay) {
  write_relay1_identity();
  // Not an object: the move is still reported, with nothing known of it.
  fs::create_directories(tmp.path() / "data" / "lorquin");
  // The offer file holds an array rather than an object. "moving" still appears in the report,
  // with pending and expires both null.
  spit(tmp.path() / "data" / "lorquin" / "relay2-offer.json", "[1]");
  const ordered_json status = relay_status(*new_api_context(""));
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // The full key list in order: the eight keys of an unconfigured machine come first, then the six
  // that a relay 1.1 identity adds.
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "version", "url", "default_url", "default_url_v1", "agent",
                                            "host", "can_upgrade", "account", "device", "online", "error", "moving",
                                            "devices"}));
  EXPECT_EQ(status["url"], kClosedRelay);
  EXPECT_EQ(status["can_upgrade"], true);
  EXPECT_EQ(status["account"], "acc1");
  EXPECT_EQ(status["device"], "dev1");
  EXPECT_EQ(status["online"], false);
  // Only the prefix of the error text is checked here; whatever follows it is left free.
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("relay not reachable")) << status["error"];
  EXPECT_EQ(status["moving"].dump(), R"({"pending":null,"expires":null})");
  EXPECT_EQ(status["devices"], ordered_json::array());
}

// A connected row counts only if "connected" is the boolean true and "ts" is recent. A row 5
// seconds old counts and one 31 seconds old does not, so the cutoff lies between them. A missing
// ts or unparsable JSON gives false.
TEST_F(RelayStatus, AgentRowCountsWhileConnectedAndFresh) {
  struct Case {
    std::string value;
    bool agent;
  };
  const double now = unix_now();
  const Case cases[] = {
      {fmt::format(R"({{"connected":true,"ts":{}}})", now - 5), true},
      {fmt::format(R"({{"connected":true,"ts":{}}})", now - 31), false},
      {fmt::format(R"({{"connected":"yes","ts":{}}})", now), false},
      {R"({"connected":true})", false},
      {"not json", false},
  };
  // Every case overwrites the same "relay" row and builds a new context, so no result carries over
  // from the case before.
  for (const auto& c : cases) {
    write_agent_row("relay", c.value);
    EXPECT_EQ(relay_status(*new_api_context(""))["agent"], c.agent) << c.value;
  }
  // The relay 1.1 row says nothing once a relay 2.0 identity file exists.
  write_agent_row("relay", fmt::format(R"({{"connected":true,"ts":{}}})", now));
  fs::create_directories(tmp.path() / "config" / "lorquin");
  // An empty object is enough. From here on only the "relay2" row decides the agent flag, as the
  // next two checks show.
  spit(tmp.path() / "config" / "lorquin" / "relay2-identity.json", "{}");
  EXPECT_EQ(relay_status(*new_api_context(""))["agent"], false);
  write_agent_row("relay2", fmt::format(R"({{"connected":true,"ts":{}}})", now));
  EXPECT_EQ(relay_status(*new_api_context(""))["agent"], true);
}

// The input holds an object with an extra key, an object whose id is a number, and a bare number.
// Every one of them still yields a row with the same twelve keys in the same order.
TEST(DeviceRows, TwelveKeysWhateverTheRelaySent) {
  const auto context = new_api_context("");
  const ordered_json devices = ordered_json::parse(R"([{"id":"0123456789abcdef","extra":1,"name":"n"},{"id":5},7])");
  const ordered_json rows = device_rows(*context, devices, 1);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"proto", "id", "kind", "name", "online", "last_seen", "created", "me",
                                              "role", "site", "group", "vt"}));
  }
  EXPECT_EQ(rows[0]["name"], "n");
  EXPECT_EQ(rows[0]["site"], nullptr);
  // An id that is not text is hashed as the empty text.
  EXPECT_EQ(rows[1]["vt"], rows[2]["vt"]);
  EXPECT_NE(rows[0]["vt"], rows[1]["vt"]);
}

// The key bytes are 0 through 31. The second input is two non-ASCII bytes, which pins down that
// the text is hashed as raw bytes.
TEST(ViewToken, GoldenValues) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hmac_sha256_hex(KeyView(key), "r", "0123456789abcdef"),
            "d2f2be0b07eecf7d3b45f812f1f9d7d5912c680aa88232a63e6bf8413586bee8");
  EXPECT_EQ(hmac_sha256_hex(KeyView(key), "r", "\xc3\xa9"),
            "fbf016688447e09c99548d6528548b3060d5ad60e38abd816164ddd9c8b0ab1d");
}

}  // namespace
}  // namespace lorquin
