// Metrics database connection and its generic readers.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "api/src/util.hpp"
#include "probes/src/json.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;

// Members are initialized in declaration order, so tmp must come before path and path before
// db_env. Each test therefore gets its own directory, and LORQUIN_DB names metrics.db inside it
// for the whole test.
class Db : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path path = tmp.path() / "metrics.db";
  ScopedEnv db_env{"LORQUIN_DB", path};

  // Sets up a database with an independent connection, as the agent would.
  void agent_sql(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The unique_ptr closes the connection on every exit. That includes the early return an
    // ASSERT_EQ failure makes inside this void helper.
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    char* err = nullptr;
    // When sqlite3_exec gives no message, an empty string is streamed.
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }

  MetricsDb open() {
    // Every connection in these tests is opened with true. The ReadOnlyOnAnExistingFile test shows
    // that such a connection rejects writes.
    auto db = open_db(true);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
    return std::move(*db);
  }
};

TEST_F(Db, ReadOnlyOnAnExistingFile) {
  // The table is written by a separate connection before open() runs, so open_db meets an existing
  // file with content.
  agent_sql("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  MetricsDb db = open();
  auto rows = query_json(db, "SELECT x FROM t");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(dump_json(*rows), R"([{"x":1}])");
  // A write through the raw handle must come back as SQLITE_READONLY, not as a generic error.
  EXPECT_EQ(sqlite3_exec(db.handle(), "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_READONLY);
  // "delete" is SQLite's default rollback journal mode, so an existing file keeps whatever mode
  // the agent gave it.
  auto mode = query_json(db, "PRAGMA journal_mode");
  EXPECT_EQ(dump_json(*mode), R"([{"journal_mode":"delete"}])");  // no pragma was run
}

TEST_F(Db, MissingFileIsCreatedEmptyInWriteAheadMode) {
  // Precondition: no file exists yet, so open_db has to create one.
  ASSERT_FALSE(fs::exists(path));
  {
    // This connection lives in an inner block, so it closes before the second open. The later
    // checks then see only what reached the file.
    MetricsDb db = open();
    EXPECT_TRUE(fs::exists(path));
    // The query fails with "no such table", which shows that opening created no schema.
    auto err = query_json(db, "SELECT * FROM samples");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message, "no such table: samples");
  }
  // Checked through a fresh connection: the journal mode is in the file, and
  // no table, index, view or version number was written.
  MetricsDb db = open();
  // WAL mode is stored in the database file, so a fresh connection still reports it after the
  // first one closed.
  EXPECT_EQ(dump_json(*query_json(db, "PRAGMA journal_mode")), R"([{"journal_mode":"wal"}])");
  EXPECT_EQ(dump_json(*query_json(db, "SELECT count(*) AS n FROM sqlite_master")), R"([{"n":0}])");
  EXPECT_EQ(dump_json(*query_json(db, "PRAGMA user_version")), R"([{"user_version":0}])");
  EXPECT_EQ(dump_json(*query_json(db, "PRAGMA application_id")), R"([{"application_id":0}])");
}

TEST_F(Db, UnopenableFileIsAnError) {
  // Four kilobytes of 'x' cannot form a SQLite header.
  spit(path, std::string(4096, 'x'));
  auto db = open_db(true);
  // SQLite may accept the open and fail only at the first read. The error text is checked only on
  // that path.
  if (db) {
    auto rows = query_json(*db, "SELECT 1 FROM sqlite_master");
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message, "file is not a database");
  }
}

TEST_F(Db, QueryJsonValues) {
  MetricsDb db = open();
  // There is one column of each storage class. The expected JSON shows that a blob comes out as
  // null, not as text.
  auto row = query_json(db, "SELECT 1 AS a, 2.5 AS b, NULL AS c, 'x' AS d, x'00' AS e");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(dump_json(*row), R"([{"a":1,"b":2.5,"c":null,"d":"x","e":null}])");

  // 1e999 overflows to infinity, which JSON cannot hold, so both signs become null. The bad byte
  // in the cast text is replaced, not rejected. With two columns named k, the later value 2 is
  // kept.
  row = query_json(db, "SELECT 1e999 AS inf, -1e999 AS ninf, CAST(x'61FF62' AS TEXT) AS bad, 1 AS k, 2 AS k");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(dump_json(*row),
            "[{\"inf\":null,\"ninf\":null,\"bad\":\"a\xEF\xBF\xBD"
            "b\",\"k\":2}]");

  // A statement that returns no rows gives an empty array, not an error.
  row = query_json(db, "SELECT 1 WHERE 0");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->empty());

  // Unbound placeholders, a second statement and a syntax error are all refused.
  for (const char* sql : {"SELECT ?", "SELECT :name", "SELECT 1; SELECT 2", "SELEC 1"})
    EXPECT_FALSE(query_json(db, sql).has_value()) << sql;
  EXPECT_EQ(query_json(db, "SELECT ?1, ?2").error().message,
            "Wrong number of parameters passed to query. Got 0, needed 2");
  // A trailing semicolon, comment and whitespace after the one statement are accepted, unlike the
  // second statement above.
  EXPECT_TRUE(query_json(db, "SELECT 1; -- trailing comment\n ").has_value());
}

TEST_F(Db, LiveStateKeepsFirstTimeAfterFirstKey) {
  // The cpu value is valid JSON padded with spaces, mem is not JSON, and gpu is NULL.
  agent_sql(R"(CREATE TABLE live_state(key TEXT PRIMARY KEY, ts REAL, value TEXT);
    INSERT INTO live_state VALUES ('cpu', 10, ' {"pct": 5, "a": [1]} '), ('mem', 11, 'not json'), ('gpu', 12, NULL);)");
  MetricsDb db = open();
  auto state = read_live_state(db);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  // Each value is parsed. Invalid or NULL text becomes null. The first row's ts (10, stored as
  // REAL) is inserted as "_ts" right after that first key.
  EXPECT_EQ(dump_json(*state), R"({"cpu":{"pct":5,"a":[1]},"_ts":10.0,"mem":null,"gpu":null})");
}

TEST_F(Db, LiveStateEdgeCases) {
  // No column affinity, so a number stays a number.
  agent_sql("CREATE TABLE live_state(key, ts, value);");
  MetricsDb db = open();
  // An empty table gives an empty object with no "_ts" at all.
  EXPECT_EQ(dump_json(*read_live_state(db)), "{}");
  agent_sql("INSERT INTO live_state VALUES ('_ts', 5, '\"mine\"'), ('x', 6, '1'), ('x', 7, '2');");
  // A row keyed "_ts" replaces the timestamp taken from its own ts of 5. For the duplicate key x,
  // the later row's value 2 wins.
  EXPECT_EQ(dump_json(*read_live_state(db)), R"({"_ts":"mine","x":2})");
  agent_sql("INSERT INTO live_state VALUES ('n', 8, 42);");
  auto failed = read_live_state(db);
  ASSERT_FALSE(failed.has_value());
  // The untyped column keeps 42 as an integer. The reader requires text in column 2 (value) and
  // fails the whole read rather than skipping the row.
  EXPECT_EQ(failed.error().message, "Invalid column type Integer at index: 2, name: value");
  agent_sql("DELETE FROM live_state; INSERT INTO live_state VALUES (NULL, 1, '1');");
  // A NULL key also fails the whole read.
  EXPECT_FALSE(read_live_state(db).has_value());
  agent_sql("DELETE FROM live_state; INSERT INTO live_state VALUES ('k', 1, CAST(x'FF' AS TEXT));");
  // A value cast from raw bytes fails here, whereas query_json replaced such bytes.
  EXPECT_FALSE(read_live_state(db).has_value());
}

TEST_F(Db, MetaSkipsUnreadableRows) {
  MetricsDb missing = open();
  // With no meta table the read is an error, not an empty map.
  EXPECT_FALSE(read_meta(missing).has_value());
  agent_sql(R"(CREATE TABLE meta(key TEXT, value);
    INSERT INTO meta VALUES ('first_run', '1700000000'), ('empty', NULL), ('num', 42), (NULL, 'x'),
      ('blob', x'00'), ('dup', 'a'), ('dup', 'b');)");
  MetricsDb db = open();
  auto meta = read_meta(db);
  ASSERT_TRUE(meta.has_value());
  // Only first_run, empty and dup survive. The integer, the NULL key and the blob rows are dropped
  // silently.
  EXPECT_EQ(meta->size(), 3u);
  EXPECT_EQ(meta->at("first_run"), "1700000000");
  // A NULL value is read as an empty string, not skipped.
  EXPECT_EQ(meta->at("empty"), "");
  // For a duplicate key, the later row wins.
  EXPECT_EQ(meta->at("dup"), "b");
}

TEST(SampleDb, ReadersFindTheAgentTables) {
  // The environment is set before the existence check. A skipped test still restores it through
  // ScopedEnv.
  ScopedEnv db_env("LORQUIN_DB", std::string(LORQUIN_BINARY_DIR) + "/sample/metrics.db");
  if (!fs::exists(LORQUIN_BINARY_DIR "/sample/metrics.db")) GTEST_SKIP() << "sample not built";
  auto db = open_db(true);
  ASSERT_TRUE(db.has_value());
  auto state = read_live_state(*db);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_TRUE(state->contains("_ts"));
  auto meta = read_meta(*db);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->at("sample_sec"), "60");
  for (const char* table : {"samples", "live_procs", "alert_log", "net_monthly", "faults"}) {
    auto rows = query_json(*db, std::string("SELECT count(*) AS n FROM ") + table);
    ASSERT_TRUE(rows.has_value()) << table << ": " << rows.error().message;
    // Every agent table in the built sample must hold at least one row.
    EXPECT_GT((*rows)[0]["n"].get<int>(), 0) << table;
  }
}

}  // namespace
}  // namespace lorquin
