// The terminal actions of the relay action entry, which no command of the
// command line sends with "settings".
#include "api/src/relay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;
using ordered_json = nlohmann::ordered_json;

// Sixteen lowercase hex characters: the only id form the settings action keeps.
constexpr const char* kId = "0123456789abcdef";

class TerminalAction : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv config{"XDG_CONFIG_HOME", tmp.path() / "config"};
  ScopedEnv data{"XDG_DATA_HOME", tmp.path() / "data"};
  fs::path settings_file() const { return tmp.path() / "config" / "lorquin" / "terminal.json"; }

  // Returns the compact dump so that tests compare the exact reply text, key order included.
  static std::string act(const std::string& request) {
    return relay_terminal_action(ordered_json::parse(request)).dump();
  }
};

// Of the five entries, the uppercase id, the short "abc", the number and the id with a non-hex 'g'
// are all dropped. The saved file is mode 0600, and no terminal.tmp is left next to it after the
// write.
TEST_F(TerminalAction, SettingsKeepOnlyLowerCaseDeviceIds) {
  const std::string reply = act(R"({"action":"settings","enabled":true,"ask":false,
      "allowed":["0123456789abcdef","0123456789ABCDEF","abc",5,"0123456789abcdeg"]})");
  EXPECT_EQ(
      reply,
      R"({"ok":true,"settings":{"enabled":true,"ask":false,"allowed":["0123456789abcdef"]},"message":"Saved."})");
  EXPECT_EQ(slurp(settings_file()),
            R"({"enabled":true,"ask":false,"allowed":["0123456789abcdef"]})");
  struct stat st {};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(settings_file().parent_path() / "terminal.tmp"));
}

// Fields that are missing or of the wrong type fall back to enabled false, ask true and allowed
// empty. So 1 is not true, "no" and null are not false, and neither a string nor an object becomes
// a list. The last case shows that duplicates are removed and the ids are saved in sorted order.
TEST_F(TerminalAction, SettingsFieldRules) {
  struct Case {
    const char* request;
    const char* saved;
  };
  const Case cases[] = {
      {R"({"action":"settings"})", R"({"enabled":false,"ask":true,"allowed":[]})"},
      {R"({"action":"settings","enabled":1,"ask":"no","allowed":"0123456789abcdef"})",
       R"({"enabled":false,"ask":true,"allowed":[]})"},
      {R"({"action":"settings","enabled":true,"ask":null,"allowed":{"a":"0123456789abcdef"}})",
       R"({"enabled":true,"ask":true,"allowed":[]})"},
      {R"({"action":"settings","ask":false,"allowed":["fedcba9876543210","0123456789abcdef","fedcba9876543210"]})",
       R"({"enabled":false,"ask":false,"allowed":["0123456789abcdef","fedcba9876543210"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(act(c.request),
              std::string(R"({"ok":true,"settings":)") + c.saved + R"(,"message":"Saved."})")
        << c.request;
    EXPECT_EQ(slurp(settings_file()), c.saved) << c.request;
  }
}

TEST_F(TerminalAction, FailedSaveKeepsTheOldFile) {
  // A directory at the settings path makes the save fail. The reply then carries only "ok" and
  // "message", and the directory is left as it was.
  fs::create_directories(settings_file());  // a directory in the way of the rename
  auto reply =
      relay_terminal_action(ordered_json::parse(R"({"action":"settings","enabled":true})"));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with("Could not save: ")) << reply.dump();
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_TRUE(fs::is_directory(settings_file()));
}

TEST_F(TerminalAction, EndWithoutOpenSession) {
  fs::create_directories(tmp.path() / "data" / "lorquin");
  // A session with the empty sid and a dead process: still nothing to end.
  spit(tmp.path() / "data" / "lorquin" / "terminal-sessions.json",
       R"({"sessions":[{"sid":"","pid":2147483646}]})");
  // A missing sid, an empty one, a non-string one and an unknown one all get the same answer.
  for (const char* request : {R"({"action":"end"})", R"({"action":"end","sid":""})",
                              R"({"action":"end","sid":7})", R"({"action":"end","sid":"x"})"})
    EXPECT_EQ(act(request), R"({"ok":false,"message":"That session is no longer open."})")
        << request;
}

TEST_F(TerminalAction, UnknownActions) {
  // Actions match exactly and case-sensitively. A request that is not an object, or that has no
  // string action, is unknown too, and none of these requests writes a settings file.
  for (const char* request :
       {R"({"action":"End","sid":"x"})", R"({"action":"Settings"})", R"({"action":""})",
        R"({"sid":"x"})", R"({"action":["end"]})", R"(["end"])", "null"})
    EXPECT_EQ(act(request), R"({"ok":false,"message":"Unknown action."})") << request;
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
}  // namespace lorquin
