// Query strings, private files and JSON text.
#include "api/src/util.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include <gtest/gtest.h>

#include "probes/src/json.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;

// The expected map shows parse_query's rules: a repeated name keeps its first value ("a" keeps
// "1"), the empty piece between "&&" is skipped, "b" without "=" gets an empty value, an empty
// name before "=x" is kept, and "+" decodes to a space while "%2b" decodes to "+".
TEST(Query, ParseAndDecode) {
  const QueryMap map = parse_query("a=1&a=2&&b&=x&c=%41+%2b");
  EXPECT_EQ(map, (QueryMap{{"a", "1"}, {"b", ""}, {"", "x"}, {"c", "A +"}}));
  EXPECT_TRUE(parse_query(std::nullopt).empty());
  EXPECT_TRUE(parse_query("").empty());
  EXPECT_EQ(parse_query("since=0"), (QueryMap{{"since", "0"}}));
  // Only the first "=" splits name from value, so the value is "a=b"; the second pair's name
  // decodes to the same name and loses to the earlier pair.
  EXPECT_EQ(parse_query("k=a=b&%6B=2"), (QueryMap{{"k", "a=b"}}));  // first name wins after decoding

  struct Case {
    std::string in, want;
  };
  // An escape that is not "%" plus two hex digits stays as written ("%4g", "%zz", a trailing "%").
  // A well-formed escape whose byte is not valid UTF-8 alone, like "%e9", becomes U+FFFD (EF BF
  // BD), while "%C3%A9" makes a whole character and is kept.
  const Case cases[] = {
      // clang-format off
      {"a+b%2Bc", "a b+c"}, {"%", "%"},          {"%4", "%4"},       {"100%", "100%"},
      {"%zz", "%zz"},       {"%4g", "%4g"},      {"%e9", "\xEF\xBF\xBD"}, {"%C3%A9", "\xC3\xA9"},
      {"%\xC3\xA9", "%\xC3\xA9"}, {"%2", "%2"},  {"%41%", "A%"},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.want) << c.in;
}

// query_number gives the fallback unless the whole text is a number. A sign, a bare leading or
// trailing dot, INF, NaN and -Infinity all parse, and 1e400 overflows to infinity. A leading
// space, hex, a dangling exponent and an empty value fall back.
TEST(Query, Number) {
  // clang-format off
  const QueryMap map{{"k", "1e3"},  {"bad", "abc"}, {"neg", "-2.5"}, {"plus", "+4"},  {"dot", ".5"},
                     {"end", "5."},  {"inf", "INF"}, {"nan", "NaN"},  {"sp", " 1"},   {"hex", "0x10"},
                     {"e", "1e"},    {"empty", ""},  {"infinity", "-Infinity"}, {"big", "1e400"}};
  // clang-format on
  EXPECT_EQ(query_number(map, "k", 7), 1000);
  EXPECT_EQ(query_number(map, "absent", 7), 7);
  EXPECT_EQ(query_number(map, "bad", 7), 7);
  EXPECT_EQ(query_number(map, "neg", 7), -2.5);
  EXPECT_EQ(query_number(map, "plus", 7), 4);
  EXPECT_EQ(query_number(map, "dot", 7), 0.5);
  EXPECT_EQ(query_number(map, "end", 7), 5);
  EXPECT_EQ(query_number(map, "inf", 7), INFINITY);
  EXPECT_TRUE(std::isnan(query_number(map, "nan", 7)));
  EXPECT_EQ(query_number(map, "infinity", 7), -INFINITY);
  EXPECT_EQ(query_number(map, "big", 7), INFINITY);
  for (const char* name : {"sp", "hex", "e", "empty"}) EXPECT_EQ(query_number(map, name, 7), 7) << name;
}

// Only the last extension of the final name becomes ".tmp" ("a.tar.gz" gives "a.tar.tmp"). A dot
// in a directory is ignored, a name with no dot or only a leading one gets ".tmp" appended, and
// ".a.b" keeps ".a".
TEST(PrivateFiles, TemporaryNames) {
  struct Case {
    const char *path, *temp;
  };
  const Case cases[] = {
      // clang-format off
      {"/c/account.json", "/c/account.tmp"}, {"/c/a.tar.gz", "/c/a.tar.tmp"}, {"/c/marker", "/c/marker.tmp"},
      {"/c/.hidden", "/c/.hidden.tmp"},       {"/c.d/file", "/c.d/file.tmp"},  {"name.txt", "name.tmp"},
      // clang-format on
      {"/c/.a.b", "/c/.a.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(private_temp_path(c.path), c.temp) << c.path;
}

constexpr auto kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;

TEST(PrivateFiles, WritesWholeWithMode0600) {
  TempDir tmp;
  const fs::path target = tmp.path() / "account.json";
  // With the umask cleared, the 0600 checked below must come from write_private_file itself, not
  // from the process mask narrowing a wider mode.
  const mode_t old_mask = ::umask(0);
  for (Durability d : {Durability::cached, Durability::synced}) {
    const std::string bytes = d == Durability::cached ? "{\"a\":1}" : std::string(200000, 'k');
    ASSERT_TRUE(write_private_file(target.string(), bytes, d).has_value());
    EXPECT_EQ(slurp(target), bytes);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, kOwnerRw);
    EXPECT_FALSE(fs::exists(tmp.path() / "account.tmp"));
  }
  // A leftover temporary file with wider bits does not pass them on.
  spit(tmp.path() / "account.tmp", "stale");
  // Mode 0777 on the stale file, yet the target ends at 0600, so the new file's mode is set and
  // not taken from what sat at the temporary name.
  fs::permissions(tmp.path() / "account.tmp", fs::perms::all);
  ASSERT_TRUE(write_private_file(target.string(), "new").has_value());
  ::umask(old_mask);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, kOwnerRw);
  EXPECT_EQ(slurp(target), "new");
}

TEST(PrivateFiles, FailuresLeaveTheTargetAlone) {
  TempDir tmp;
  // The lock is taken first; without the directory there is none to take.
  const std::string dir = (tmp.path() / "no" / "dir").string();
  // The error names the lock path, derived like the temporary one (x.json gives x.lock), with the
  // system message and errno, and no directory is made.
  const auto missing = write_private_file(dir + "/x.json", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), dir + "/x.lock: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp.path() / "no"));

  // A link planted at the temporary name is refused by name, never followed.
  const fs::path target = tmp.path() / "relay2-offer.json";
  spit(target, "old offer");
  spit(tmp.path() / "elsewhere", "untouched");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "relay2-offer.tmp");
  const auto planted = write_private_file(target.string(), "offer", Durability::synced);
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error(), (tmp.path() / "relay2-offer.tmp").string() + ": not a regular file");
  EXPECT_EQ(slurp(tmp.path() / "elsewhere"), "untouched");
  EXPECT_EQ(slurp(target), "old offer");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "relay2-offer.tmp"));
  EXPECT_EQ(fs::status(tmp.path() / "relay2-offer.lock").permissions() & fs::perms::all,
            static_cast<fs::perms>(kLockFileMode));

  // Rename over a directory fails, naming it; the written temporary file
  // goes, and so does the lock of a file that is not there.
  fs::create_directory(tmp.path() / "taken.json");
  spit(tmp.path() / "taken.json" / "inside", "x");
  // This failure comes at the rename, so the error names the target with errno 21 and the
  // directory's contents survive.
  const auto renamed = write_private_file((tmp.path() / "taken.json").string(), "data");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), (tmp.path() / "taken.json").string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(tmp.path() / "taken.tmp"));
  EXPECT_EQ(slurp(tmp.path() / "taken.json" / "inside"), "x");
}

// Surrounding whitespace is allowed, and dump_json keeps key order ("b" before "a"). The rejected
// texts are: empty, an unclosed object, a second value, a trailing comma, invalid UTF-8, a comment
// and a number too large for a double.
TEST(JsonText, ParseAndDump) {
  EXPECT_EQ(dump_json(*parse_json_text(" {\"b\":1,\"a\":[true,null]}\n")), R"({"b":1,"a":[true,null]})");
  for (const char* bad : {"", "{", "{} {}", "[1,]", "\"\xff\"", "// c\n1", "1e400"})
    EXPECT_FALSE(parse_json_text(bad).has_value()) << bad;
  // Nothing may follow the value, not even after a NUL byte.
  EXPECT_FALSE(parse_json_text(std::string_view("{}\0x", 4)).has_value());
  EXPECT_FALSE(parse_json_text(std::string_view("[\"a\0\"]", 6)).has_value());
  // kMaxJsonDepth nested arrays parse and one level more is refused; the case after shows brackets
  // inside strings do not count toward that depth.
  EXPECT_FALSE(parse_json_text(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')).has_value());
  EXPECT_TRUE(parse_json_text(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).has_value());
  EXPECT_TRUE(parse_json_text(R"(["[[[[", "\"]"])").has_value());
  // dump_json turns invalid UTF-8 in keys and values into U+FFFD instead of failing.
  nlohmann::ordered_json bad = nlohmann::ordered_json::object();
  bad["k\xff"] = "v\xc3";
  EXPECT_EQ(dump_json(bad), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump_json(nlohmann::ordered_json::parse(R"({"a":[],"b":{}})"), 2), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

}  // namespace
}  // namespace lorquin
