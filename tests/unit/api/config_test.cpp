// Directories, the settings file and its defaults.
#include "api/src/config.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "probes/src/json.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;

// Each test gets a fresh home under the temporary directory and both XDG variables unset, so paths
// resolve from HOME unless a test sets one; members initialise in declaration order, so tmp exists
// before home is derived from it.
class Dirs : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  ScopedEnv home_env{"HOME", home};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
};

// Missing parents of an absolute base ("not/yet") are created along with the lorquin directory
// itself.
TEST_F(Dirs, AbsoluteXdgBaseIsCreatedWithEveryLevel) {
  const fs::path base = tmp.path() / "not" / "yet";
  ScopedEnv xdg("XDG_CONFIG_HOME", base);
  EXPECT_EQ(config_dir(), (base / "lorquin").string());
  EXPECT_TRUE(fs::is_directory(base / "lorquin"));
  ScopedEnv data("XDG_DATA_HOME", tmp.path() / "data");
  EXPECT_EQ(data_dir(), (tmp.path() / "data" / "lorquin").string());
}

TEST_F(Dirs, UnsetEmptyOrRelativeXdgFallsBackToHome) {
  // Empty and relative values are treated like an unset variable.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir", "./x"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", value);
    ScopedEnv data("XDG_DATA_HOME", value);
    EXPECT_EQ(config_dir(), (home / ".config" / "lorquin").string()) << (value ? value : "unset");
    EXPECT_EQ(data_dir(), (home / ".local" / "share" / "lorquin").string());
  }
  EXPECT_TRUE(fs::is_directory(home / ".config" / "lorquin"));
  EXPECT_TRUE(fs::is_directory(home / ".local" / "share" / "lorquin"));
}

TEST_F(Dirs, NoHomeAndNoXdgUsesTheRootDirectory) {
  ScopedEnv no_home("HOME", nullptr);
  // Unprivileged, so nothing can be created under "/": the path still comes back.
  EXPECT_TRUE(run_unprivileged([] { return config_dir() == "/.config/lorquin"; }));
  EXPECT_TRUE(run_unprivileged([] { return data_dir() == "/.local/share/lorquin"; }));
}

// The legacy directory is renamed to lorquin, and a relative symlink named after the legacy
// directory and pointing at "lorquin" is left in its place; symlink_status shows lorquin is a real
// directory, not a link.
TEST_F(Dirs, LegacyDirectoryMovesOnceAndLeavesALink) {
  const fs::path base = home / ".config";
  fs::create_directories(base / "dunor-metrics");
  spit(base / "dunor-metrics" / "config.json", "{}");
  EXPECT_EQ(config_dir(), (base / "lorquin").string());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / "lorquin")));
  EXPECT_EQ(slurp(base / "lorquin" / "config.json"), "{}");
  ASSERT_TRUE(fs::is_symlink(base / "dunor-metrics"));
  EXPECT_EQ(fs::read_symlink(base / "dunor-metrics"), "lorquin");
  EXPECT_EQ(config_dir(), (base / "lorquin").string());  // second call: nothing more to do
}

TEST_F(Dirs, LegacyLeftAloneWhenCurrentExistsOrLegacyIsALink) {
  const fs::path base = home / ".local" / "share";
  fs::create_directories(base / "lorquin");
  fs::create_directories(base / "dunor-metrics");
  // Both directories exist, so the legacy one stays a real directory and is not touched.
  EXPECT_EQ(data_dir(), (base / "lorquin").string());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / "dunor-metrics")));

  const fs::path other = tmp.path() / "other";
  fs::create_directories(other / "dunor-metrics-real");
  spit(other / "dunor-metrics-real" / "keep", "x");
  fs::create_directory_symlink(other / "dunor-metrics-real", other / "dunor-metrics");
  // A legacy name that is a symlink is not moved: migrate_legacy_dir returns the new path but
  // creates and renames nothing.
  EXPECT_EQ(migrate_legacy_dir(other.string(), "lorquin", "dunor-metrics"), (other / "lorquin").string());
  EXPECT_FALSE(fs::exists(other / "lorquin"));  // migrate only decides; config_dir creates
  EXPECT_TRUE(fs::is_symlink(other / "dunor-metrics"));

  ScopedEnv xdg("XDG_CONFIG_HOME", other);
  EXPECT_EQ(config_dir(), (other / "lorquin").string());
  EXPECT_TRUE(fs::is_directory(other / "lorquin"));
  EXPECT_TRUE(fs::is_empty(other / "lorquin"));
  EXPECT_TRUE(fs::exists(other / "dunor-metrics-real" / "keep"));
}

TEST_F(Dirs, UnwritableBaseKeepsTheLegacyDirectory) {
  const fs::path base = tmp.path() / "locked";
  fs::create_directories(base / "dunor-metrics");
  open_for_others(base / "dunor-metrics");
  // The base is readable and searchable by everyone but writable by no one, so the legacy
  // directory cannot be renamed inside it.
  fs::permissions(base, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                            fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
  ScopedEnv xdg("XDG_CONFIG_HOME", base);
  const std::string legacy = (base / "dunor-metrics").string();
  // When the move fails, config_dir falls back to the legacy path rather than to a lorquin
  // directory it cannot create.
  EXPECT_TRUE(run_unprivileged([&] { return config_dir() == legacy; }));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / "dunor-metrics")));
  EXPECT_FALSE(fs::exists(base / "lorquin"));
}

TEST_F(Dirs, DbPathAndWebDir) {
  const fs::path data = tmp.path() / "data";
  ScopedEnv xdg("XDG_DATA_HOME", data);
  {
    // An empty LORQUIN_DB yields an empty path and leaves the data directory uncreated.
    ScopedEnv db("LORQUIN_DB", "");
    EXPECT_EQ(db_path(), "");
    EXPECT_FALSE(fs::exists(data));  // the data directory is not touched
  }
  {
    ScopedEnv db("LORQUIN_DB", nullptr);
    EXPECT_EQ(db_path(), (data / "lorquin" / "metrics.db").string());
    EXPECT_TRUE(fs::is_directory(data / "lorquin"));
  }

  const fs::path pageless = tmp.path() / "pageless";
  fs::create_directories(pageless);
  {
    // LORQUIN_WEB_DIR is taken as given even though it holds no index.html.
    ScopedEnv web("LORQUIN_WEB_DIR", pageless);
    EXPECT_EQ(find_web_dir(), pageless.string());
  }
  ScopedEnv web("LORQUIN_WEB_DIR", nullptr);
  // The outcomes that follow assume no installed page, so the test stops here if one exists.
  if (fs::exists("/usr/share/lorquin/web/index.html")) GTEST_SKIP() << "page installed on this machine";
  const fs::path project = tmp.path() / "project";
  fs::create_directories(project / "web");
  spit(project / "web" / "index.html", "<html>");
  {
    ScopedCwd in(project);
    // A "web" directory with an index.html under the working directory is returned as a relative
    // path.
    EXPECT_EQ(find_web_dir(), "web");
  }
  ScopedCwd elsewhere(pageless);
  EXPECT_EQ(find_web_dir(), "/usr/share/lorquin/web");
}

// ---- Settings ----

std::size_t count_keys(const Settings& value) {
  // Counts keys at every depth of nested objects; arrays and scalars add nothing inside them.
  // Example: {"a":{"b":1},"c":[{"d":1}]} gives 2 for "a" and "b" plus 1 for "c", so 3.
  std::size_t n = 0;
  if (value.is_object())
    for (const auto& [key, member] : value.items()) n += 1 + count_keys(member);
  return n;
}

// The exact compact dump of default_config, so key order is checked as well as the values.
constexpr std::string_view kDefaultsCompact =
    R"({"alerts":{"enabled":true,"cpu":{"enabled":true,"pct":90,"minutes":5},"memory":{"enabled":true,"pct":90},)"
    R"("disk":{"enabled":true,"pct":90},"temperature":{"enabled":true,"celsius":90},"battery":{"enabled":true,"pct":15},)"
    R"("pressure":{"enabled":true,"pct":30,"minutes":2},"anomaly":{"enabled":true},"drive_health":{"enabled":true},)"
    R"("datacap":{"enabled":true},"new_device":{"enabled":false},"repeat_minutes":30},)"
    R"("channels":{"desktop":{"enabled":true},"ntfy":{"enabled":false,"url":""},)"
    R"("telegram":{"enabled":false,"token":"","chat_id":""},)"
    R"("email":{"enabled":false,"host":"","port":587,"security":"starttls","user":"","password":"","sender":"","to":""},)"
    R"("sms":{"enabled":false,"provider":"twilio","account_sid":"","auth_token":"","from":"","to":"","webhook_url":"",)"
    R"("webhook_headers":"","webhook_body":"","daily_cap":20,"quiet_hours":""},)"
    R"("whatsapp":{"enabled":false,"provider":"meta","phone_number_id":"","access_token":"","template":"lorquin_alert",)"
    R"("language":"en_US","account_sid":"","auth_token":"","from":"","to":"","daily_cap":20,"quiet_hours":""}},)"
    R"("network":{"latency_host":"1.1.1.1","public_ip":true,"caps":{}},)"
    R"("sharing":{"enabled":false,"port":8765,"key":""},"machines":[],"indicator":{"enabled":true},)"
    R"("pss":{"enabled":true,"every_sec":60},"live_minutes":15,"retention_days":30})";

TEST(DefaultConfig, TreeKeysAndOrder) {
  const Settings defaults = default_config();
  EXPECT_EQ(dump_json(defaults), kDefaultsCompact);
  EXPECT_EQ(defaults.size(), 9u);
  // 9 top-level keys and 91 keys at every level of nesting together.
  EXPECT_EQ(count_keys(defaults), 91u);
  EXPECT_TRUE(defaults["retention_days"].is_number_integer());
}

TEST(MergeJson, Rules) {
  struct Case {
    const char *base, *overlay, *want;
  };
  // Overlay keys missing from the base are dropped ("z", "e"); an overlay value replaces the base
  // value even when its type differs ("a":[1], "a":5); an empty base object takes the overlay's
  // object whole; an empty overlay object keeps the base; a non-object at either top level leaves
  // the base as it is.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"d":"x","e":1},"z":9,"a":[1]})", R"({"a":[1],"b":{"c":2,"d":"x"}})"},
      {R"({"a":{}})", R"({"a":{"y":1,"x":2}})", R"({"a":{"y":1,"x":2}})"},  // empty object taken whole
      {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":{"b":1}})", R"({"a":{}})", R"({"a":{"b":1}})"},
      {R"({"a":1})", R"([1,2])", R"({"a":1})"},
      {R"([1])", R"({"a":1})", R"([1])"},
      {R"({"a":1,"b":2})", R"({"b":3,"a":4})", R"({"a":4,"b":3})"},  // base order kept
  };
  for (const auto& c : cases) {
    const Settings base = Settings::parse(c.base), overlay = Settings::parse(c.overlay);
    EXPECT_EQ(dump_json(merge_json(base, overlay)), c.want) << c.base << " + " << c.overlay;
    // Merging must not modify either input.
    EXPECT_EQ(dump_json(base), dump_json(Settings::parse(c.base)));  // inputs unchanged
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp.path()};
  fs::path dir = tmp.path() / "lorquin";
  fs::path file = dir / "config.json";
  // Each test starts with an empty lorquin directory under its own XDG_CONFIG_HOME and no settings
  // file.
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(SettingsFile, MissingOrDamagedFileGivesDefaults) {
  EXPECT_EQ(dump_json(load_config()), kDefaultsCompact);
  // Anything but a single JSON object in valid UTF-8, with nothing after it, gives the defaults.
  for (const char* text : {"[1,2]", "\"text\"", "42", "{\"live_minutes\":5} x", "{\"live_minutes\":5", "",
                           "{\"live_minutes\":\"\xff\"}", "{\"a\":1}{}"}) {
    spit(file, text);
    EXPECT_EQ(dump_json(load_config()), kDefaultsCompact) << text;
  }
  // The explicit length 21 keeps the NUL and " x" that a C string would cut off after the
  // 18-character object.
  spit(file, std::string("{\"live_minutes\":5}\0 x", 21));  // text after a NUL byte
  EXPECT_EQ(dump_json(load_config()), kDefaultsCompact);
  // 100000 levels of nesting must fall back to the defaults, not crash the parser.
  spit(file, std::string(100000, '[') + std::string(100000, ']'));  // deep nesting: defaults, no crash
  EXPECT_EQ(dump_json(load_config()), kDefaultsCompact);
  // Whitespace before and after the object is accepted.
  spit(file, " \t\r\n{\"live_minutes\": 5}\n\r\t ");
  EXPECT_EQ(load_config()["live_minutes"], 5);
}

TEST_F(SettingsFile, FileValuesOverTheDefaults) {
  // Covers a value of the wrong type ("9000x"), unknown keys at the top, nested and leaf levels,
  // and objects and arrays whose defaults are empty.
  spit(file, R"({"retention_days":7,"sharing":{"port":"9000x","extra":1},"extra":true,
    "alerts":{"cpu":{"pct":50,"bogus":1}},"network":{"caps":{"wlan0":5,"eth0":{"gb":1}}},
    "machines":[{"name":"b"},{"name":"a"}]})");
  const Settings s = load_config();
  EXPECT_EQ(s["retention_days"], 7);
  // A value of the wrong type is kept as the file has it, not replaced by the default.
  EXPECT_EQ(s["sharing"]["port"], "9000x");
  EXPECT_FALSE(s.contains("extra"));
  EXPECT_FALSE(s["sharing"].contains("extra"));
  EXPECT_EQ(dump_json(s["alerts"]["cpu"]), R"({"enabled":true,"pct":50,"minutes":5})");
  // caps is an empty object in the defaults, so the file's whole object is taken, nested values
  // included.
  EXPECT_EQ(dump_json(s["network"]["caps"]), R"({"wlan0":5,"eth0":{"gb":1}})");
  EXPECT_EQ(dump_json(s["machines"]), R"([{"name":"b"},{"name":"a"}])");

  spit(file, R"({"alerts":5,"sharing":{"port":9000}})");
  // A scalar in place of a whole section replaces that section.
  EXPECT_EQ(load_config()["alerts"], 5);
  EXPECT_EQ(dump_json(load_config()["sharing"]), R"({"enabled":false,"port":9000,"key":""})");
  spit(file, R"({"alerts":{}})");
  // An empty object in place of a section keeps that section's defaults.
  EXPECT_EQ(dump_json(load_config()), kDefaultsCompact);
  spit(file, R"({"retention_days":30,"live_minutes":15,"indicator":{"enabled":true}})");
  EXPECT_EQ(dump_json(load_config()), kDefaultsCompact);  // defaults' order, not the file's
}

// The saved file's end: two-space indent, and the quote, backslash and newline of the key written
// as JSON escapes.
constexpr std::string_view kSavedTail = R"(
  "sharing": {
    "enabled": true,
    "port": 8765,
    "key": "k\"\\\n"
  },
  "machines": [],
  "indicator": {
    "enabled": true
  },
  "pss": {
    "enabled": true,
    "every_sec": 60
  },
  "live_minutes": 15,
  "retention_days": 30
})";

TEST_F(SettingsFile, SavedBytesModeAndRoundTrip) {
  Settings s = load_config();
  s["sharing"]["enabled"] = true;
  s["sharing"]["key"] = "k\"\\\n";
  s["dropped"] = 1;
  // save_config returns what it wrote, which is the settings merged over the defaults, so unknown
  // keys such as "dropped" are gone.
  const auto saved = save_config(s);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_FALSE(saved->contains("dropped"));
  const std::string bytes = slurp(file);
  EXPECT_TRUE(bytes.starts_with("{\n  \"alerts\": {\n    \"enabled\": true,\n    \"cpu\": {\n      \"enabled\": true,"));
  EXPECT_TRUE(bytes.ends_with(kSavedTail)) << bytes;
  // The empty caps object is written as "{}" on one line.
  EXPECT_NE(bytes.find("\n    \"caps\": {}\n"), std::string::npos);
  EXPECT_EQ(Settings::parse(bytes), *saved);
  EXPECT_EQ(load_config(), *saved);
  // The file is written owner read and write only, and the temporary file is gone afterwards.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

TEST_F(SettingsFile, LeftoverTemporaryFileCannotWidenTheMode) {
  spit(dir / "config.json.tmp", "old");
  fs::permissions(dir / "config.json.tmp", fs::perms::all);
  // A leftover temporary file with every permission bit and a zero umask still give a file
  // readable and writable by its owner only.
  const mode_t old_mask = ::umask(0);
  const auto saved = save_config(default_config());
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// What stands at the temporary name is removed, never followed.
TEST_F(SettingsFile, TemporaryNameThatIsALinkIsNotFollowed) {
  const fs::path victim = tmp.path() / "victim";
  spit(victim, "precious");
  // The temporary name is a link to a file outside the settings directory, which must stay
  // unchanged.
  fs::create_symlink(victim, dir / "config.json.tmp");
  const auto saved = save_config(default_config());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(file), dump_json(default_config(), 2));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.json.tmp")));
}

TEST_F(SettingsFile, UnwritableDirectoryReportsTheOsErrorAndKeepsTheFile) {
  spit(file, R"({"live_minutes": 3})");
  open_for_others(dir);
  fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
  // Saving takes a lock file in the directory; without write access there, its creation fails and
  // the OS error text is returned with that path.
  const std::string lock = (dir / "config.lock").string();
  EXPECT_TRUE(run_unprivileged([&] {
    const auto saved = save_config(default_config());
    return !saved && saved.error() == lock + ": Permission denied (os error 13)";
  }));
  // The failed save leaves the existing file's bytes as they were.
  EXPECT_EQ(slurp(file), R"({"live_minutes": 3})");
}

// A change is applied to the settings as the file holds them when it is
// saved; a refused change saves nothing.
TEST_F(SettingsFile, UpdateChangesWhatTheFileHoldsNow) {
  spit(file, R"({"live_minutes": 3, "sharing": {"port": 9000}})");
  // The callback sees the settings loaded from the file at the time of the update (live_minutes
  // 3), not the defaults.
  const auto updated = update_config([](Settings& settings) -> std::expected<void, std::string> {
    EXPECT_EQ(settings["live_minutes"], 3);
    settings["retention_days"] = 7;
    return {};
  });
  ASSERT_TRUE(updated.has_value()) << updated.error();
  const Settings now = load_config();
  EXPECT_EQ(now["live_minutes"], 3);
  EXPECT_EQ(now["retention_days"], 7);
  EXPECT_EQ(now["sharing"]["port"], 9000);
  // The returned settings are exactly those now in the file.
  EXPECT_EQ(dump_json(*updated), dump_json(now));
  const std::string before = slurp(file);
  const auto refused =
      update_config([](Settings&) -> std::expected<void, std::string> { return std::unexpected("no"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no");
  // A callback error is returned as is and nothing is written.
  EXPECT_EQ(slurp(file), before);
}

TEST_F(SettingsFile, TextThatIsNotUtf8IsWrittenWithReplacements) {
  Settings s = default_config();
  s["machines"] = Settings::array({"bad \xff name"});
  const auto saved = save_config(s);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The invalid byte 0xFF is written as U+FFFD, the UTF-8 bytes EF BF BD.
  EXPECT_NE(slurp(file).find("\"bad \xEF\xBF\xBD name\""), std::string::npos);
}

TEST(Settings, BucketSec) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // Only a positive decimal integer, optionally with one leading plus and nothing else, is
  // accepted; empty, zero, negative, padded, suffixed, out-of-range and non-UTF-8 values fall back
  // to 1800, while INT64_MAX itself is accepted.
  const Case cases[] = {
      // clang-format off
      {nullptr, 1800}, {"", 1800},   {"0", 1800},    {"-5", 1800}, {" 60", 1800}, {"60s", 1800},
      {"+", 1800},     {"99999999999999999999", 1800}, {"60", 60},   {"+60", 60},   {"+-60", 1800},
      {"9223372036854775807", INT64_MAX},               {"\xff", 1800},
      // clang-format on
  };
  for (const auto& c : cases) {
    ScopedEnv env("LORQUIN_BUCKET_SEC", c.value);
    EXPECT_EQ(bucket_sec(), c.want) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace lorquin
