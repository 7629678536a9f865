#include "helper/src/oncelog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

// A lasting failure is one line, not one a round: a cause is said when it
// begins or changes, and its end once.
TEST(OnceLog, OneLinePerCauseAndOneWhenItPasses) {
  struct Call {
    const char* cause;  // null: the step worked
    const char* said;
  };
  const std::vector<Call> calls = {
      {nullptr, ""},  // nothing failed yet: nothing to say
      {"A", "net.json: A\n"},
      {"A", ""},
      {"B", "net.json: B\n"},
      {"A", "net.json: A\n"},
      {nullptr, "net.json: back\n"},
      {nullptr, ""},
      {"A", "net.json: A\n"},  // a cause that comes back after a pass is said again
  };
  OnceLog log("net.json", "back");
  const testing_support::StderrToFile err;
  std::string said;
  for (const Call& call : calls) {
    if (call.cause)
      log.failed(call.cause);
    else
      log.passed();
    said += call.said;
    EXPECT_EQ(err.text(), said) << (call.cause ? call.cause : "(passed)");
  }
}

}  // namespace
}  // namespace lorquin
