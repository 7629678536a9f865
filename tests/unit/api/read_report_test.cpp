// The status report readers and the summary over small fixture databases.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "api/src/read.hpp"
#include "api/src/summary.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// This schema holds only the tables the summary and info readers touch. It deliberately has no
// faults table.
constexpr const char* kSchema = R"(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE samples (ts REAL, dt REAL, cpu REAL, load1 REAL, mem_used INTEGER,
  mem_total INTEGER, temp REAL, net_rx INTEGER, net_tx INTEGER, psi_mem REAL);
CREATE TABLE live_state (key TEXT PRIMARY KEY, ts REAL, value);
CREATE TABLE live_procs (app TEXT, cpu_pct REAL, rss INTEGER, pss INTEGER, read_bps REAL,
  write_bps REAL, rx_bps REAL, tx_bps REAL, user TEXT, gpu_pct REAL, energy_w REAL);
)";

// A database made from SQL text, named by LORQUIN_DB for the test's scope.
class Fixture : public ::testing::Test {
 protected:
  // The connection is opened, used and closed before any assertion, so a failed ASSERT never
  // leaves it open. The error text is copied before sqlite3_free releases it.
  void make(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
  MetricsDb open() {
    auto db = open_db(true);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  TempDir tmp_;
  std::string path_ = (tmp_.path() / "metrics.db").string();
  ScopedEnv db_env_{"LORQUIN_DB", path_};
  // HOME, the XDG directories and the run directory all point into tmp_. PATH names a directory
  // that holds no tools, so no external command can be found.
  ScopedEnv home_{"HOME", tmp_.path()};
  ScopedEnv config_{"XDG_CONFIG_HOME", tmp_.path() / "config"};
  ScopedEnv data_{"XDG_DATA_HOME", tmp_.path() / "data"};
  ScopedEnv run_{"LORQUIN_RUN_DIR", tmp_.path() / "run"};
  ScopedEnv path_env_{"PATH", tmp_.path() / "no-tools"};
};

using FaultCounts = Fixture;

TEST_F(FaultCounts, MissingTableMeansNoFaults) {
  make(kSchema);
  // A missing faults table means zero faults: an empty object, not an error.
  auto counts = read_fault_counts(open(), 1000);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, ordered_json::object());
}

TEST_F(FaultCounts, ActiveUnmutedBySeverity) {
  // The severity column has no type, so 7 stays an integer.
  make(R"(CREATE TABLE faults (state TEXT, severity, muted_until REAL);
    INSERT INTO faults VALUES ('active', 'warning', NULL), ('active', 'critical', 999),
      ('active', 'critical', 1000), ('active', 'major', 5000), ('acked', 'minor', NULL),
      ('active', NULL, NULL), ('active', 7, NULL), ('cleared', 'critical', NULL),
      ('active', 'warning', NULL);)");
  // Trace at now = 1000.5. The warning with NULL counts. The critical rows muted until 999 and
  // 1000 have both expired and count. Major, muted until 5000, does not. The acked, cleared, NULL
  // and numeric severities are skipped. Result: critical 2, warning 2.
  auto counts = read_fault_counts(open(), 1000.5);
  ASSERT_TRUE(counts.has_value());
  // Muted until 1000 has passed at 1000.5; 5000 has not. A number is no severity.
  EXPECT_EQ(counts->dump(), R"({"critical":2,"warning":2})");
}

TEST_F(FaultCounts, UnreadableDatabaseIsAnErrorNotNoFaults) {
  testing_support::spit(path_, std::string(4096, 'x'));
  // A corrupt file must surface as an error, never as an empty fault list.
  auto counts = read_fault_counts(open(), 1000);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().message, "file is not a database");
}

TEST_F(FaultCounts, LockedPastTheBusyTimeOutIsAnError) {
  // The file stays in the default rollback-journal mode, where an exclusive writer blocks readers.
  make(std::string(kSchema) + "CREATE TABLE faults (state TEXT, severity TEXT, muted_until REAL);");
  MetricsDb db = open();
  // With a 50 ms busy timeout the read gives up quickly instead of waiting on the lock.
  sqlite3_busy_timeout(db.handle(), 50);
  // Another connection holds an exclusive lock on a rollback-journal database.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto counts = read_fault_counts(db, 1000);
  // The writer's lock is released and its connection closed before the assertion, so an early
  // return cannot leave it held.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().message, "database is locked");
}

using Summary = Fixture;

TEST_F(Summary, ValuesFromSampleAndLiveState) {
  struct Case {
    std::string sql;
    std::string key;
    ordered_json want;
  };
  // Every sample row has ts 1; the remaining values fill dt, net_rx and net_tx. For dt 2 and
  // net_rx 1000 the rate is 1000 / 2 = 500. A dt of 0 or NULL yields 1000, the raw count. A text
  // net_tx yields 0.
  const std::string sample = "INSERT INTO samples (ts, dt, net_rx, net_tx) VALUES (1, ";
  // The expectations cover these rules. Disk percent is the largest numeric pct, and a string or
  // non-object entry makes it null. drive_warnings counts exactly "warning" and "failing" inside
  // objects, so a capitalised word and an array count nothing. A battery that is not an object is
  // null.
  const Case cases[] = {
      {sample + "2, 1000, 'x');", "net_rx_bps", 500.0},
      {sample + "2, 1000, 'x');", "net_tx_bps", 0.0},
      {sample + "0, 1000, 0);", "net_rx_bps", 1000.0},
      {sample + "NULL, 1000, 0);", "net_rx_bps", 1000.0},
      {"", "net_rx_bps", 0.0},
      {"", "ts", nullptr},
      {"", "age", nullptr},
      {"INSERT INTO live_state VALUES ('disks', 1, '[{\"pct\": 40}, {\"pct\": 91.5}, {}]');",
       "disk_pct", 91.5},
      {"INSERT INTO live_state VALUES ('disks', 1, '[{\"pct\": \"99\"}, 5]');", "disk_pct", nullptr},
      {"INSERT INTO live_state VALUES ('smart', 1, "
       "'{\"a\": {\"health\": \"warning\"}, \"b\": {\"health\": \"failing\"}, "
       "\"c\": {\"health\": \"ok\"}, \"d\": {\"health\": \"Warning\"}, \"e\": \"failing\"}');",
       "drive_warnings", 2},
      {"INSERT INTO live_state VALUES ('smart', 1, '[{\"health\": \"failing\"}]');",
       "drive_warnings", 0},
      {"INSERT INTO live_state VALUES ('battery', 1, '80');", "battery", nullptr},
      {"INSERT INTO live_state VALUES ('battery', 1, '{\"pct\": 80.4, \"plugged\": 1}');",
       "plugged", 1},
      {"", "version", "4.1.0"},
      {"", "top_apps", ordered_json::array()},
      {"", "faults", ordered_json::object()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes a fresh file (m0.db, m1.db, and so on). The inner ScopedEnv points
    // LORQUIN_DB at it for this iteration, and make() uses the same path_.
    path_ = (tmp_.path() / ("m" + std::to_string(n++) + ".db")).string();
    ScopedEnv env("LORQUIN_DB", path_);
    make(kSchema + c.sql);
    auto summary = read_summary(open());
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    EXPECT_EQ((*summary)[c.key], c.want) << c.sql;
  }
}

TEST_F(Summary, UptimeWithoutBootTimeIsAboutZero) {
  make(kSchema);
  auto summary = read_summary(open());
  ASSERT_TRUE(summary.has_value());
  ASSERT_TRUE((*summary)["uptime"].is_number());
  // With no boot time stored, uptime comes out near zero. Five seconds allows for a slow run.
  EXPECT_LT(std::abs((*summary)["uptime"].get<double>()), 5.0);
}

using Info = Fixture;

TEST_F(Info, SampleSecondsFromMeta) {
  struct Case {
    const char* sql;
    std::int64_t want;
  };
  // Only a complete signed integer is accepted. A sign, a trailing unit, a leading space, a lone
  // "+" or an overflow past int64 all fall back to 5. The exact INT64_MIN still parses.
  const Case cases[] = {
      {"INSERT INTO meta VALUES ('sample_sec', '+7');", 7},
      {"INSERT INTO meta VALUES ('sample_sec', '-3');", -3},
      {"INSERT INTO meta VALUES ('sample_sec', '7s');", 5},
      {"INSERT INTO meta VALUES ('sample_sec', ' 7');", 5},
      {"INSERT INTO meta VALUES ('sample_sec', '+');", 5},
      {"INSERT INTO meta VALUES ('sample_sec', '99999999999999999999');", 5},
      {"INSERT INTO meta VALUES ('sample_sec', '-9223372036854775808');", INT64_MIN},
      {"", 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    path_ = (tmp_.path() / ("i" + std::to_string(n++) + ".db")).string();
    ScopedEnv env("LORQUIN_DB", path_);
    make(std::string(kSchema) + c.sql);
    auto info = read_info(open(), false);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ((*info)["sample_sec"], c.want) << c.sql;
    // With no samples, first_sample is null.
    EXPECT_EQ((*info)["first_sample"], nullptr);
  }
}

TEST_F(Info, RemoteLeavesOutPathsAndTextTimesFail) {
  make(std::string(kSchema) + "INSERT INTO samples (ts) VALUES (5), (9);");
  // With true, the reply leaves out the local paths "db" and "export_dir".
  auto info = read_info(open(), true);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->contains("db"));
  EXPECT_FALSE(info->contains("export_dir"));
  EXPECT_EQ(info->back(), ordered_json(false));  // "sharing", the last key
  // first_sample and last_sample are the smallest and largest ts, returned as doubles.
  EXPECT_EQ((*info)["first_sample"], 5.0);
  EXPECT_EQ((*info)["last_sample"], 9.0);
  // The REAL column cannot convert 'late', so it stays text. SQLite sorts text above numbers, so
  // MAX(ts) returns that text and the reader fails on column 1.
  make("INSERT INTO samples (ts) VALUES ('late');");
  auto bad = read_info(open(), true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Invalid column type Text at index: 1, name: MAX(ts)");
}

}  // namespace
}  // namespace lorquin
