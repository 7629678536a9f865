// Local-time text at the edges of the representable dates and of the zone.
#include "api/src/localtime.hpp"

#include <cmath>
#include <ctime>

#include <gtest/gtest.h>

#include "probes/src/clock.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;

class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTz() { ::tzset(); }

 private:
  ScopedEnv env_;
};

TEST(Time, NowAndLocalText) {
  EXPECT_NEAR(unix_now(), static_cast<double>(std::time(nullptr)), 2.0);
  ScopedTz utc("UTC");
  EXPECT_EQ(format_local_time("%Y-%m-%d %H:%M:%S", 1700000000.9), "2023-11-14 22:13:20");
  EXPECT_EQ(format_local_time("%Y-%m-%d %H:%M", -0.5), "1970-01-01 00:00");  // toward zero
  EXPECT_EQ(format_local_time("%H:%M", NAN), "00:00");
  EXPECT_EQ(format_local_time("%Y-%m-%d", 1e18), "");
  EXPECT_EQ(format_local_time("%Y-%m-%d", -1e18), "");
  EXPECT_EQ(format_local_time("%Y", INFINITY), "");
  // The first and last representable seconds, and one beyond each.
  EXPECT_EQ(format_local_time("%Y-%m-%d %H:%M:%S", 8210298412799), "262143-12-31 23:59:59");
  EXPECT_EQ(format_local_time("%Y", 8210298412800), "");
  EXPECT_EQ(format_local_time("%Y-%m-%d", -8334632851200), "-262144-01-01");
  EXPECT_EQ(format_local_time("%Y", -8334632851201), "");
  EXPECT_EQ(month_key(1700000000), "2023-11");
  // Years below 1000 keep four digits, in the date texts and the month key;
  // "%%Y" is a literal "%Y", not a year.
  const struct {
    const char* pattern;
    double instant;
    const char* want;
  } short_years[] = {
      {"%Y-%m-%d %H:%M", -30610224000, "1000-01-01 00:00"},
      {"%Y-%m-%d %H:%M:%S", -30641760001, "0998-12-31 23:59:59"},
      {"%Y-%m-%d", -61988371200, "0005-09-01"},
      {"%Y-%m-%d", -62167219200, "0000-01-01"},
      {"%Y-%m-%d", -62167219201, "-0001-12-31"},
      {"%Y-%m-%d", -62293536000, "-0005-12-31"},
      {"%%Y %Y", -61988371200, "%Y 0005"},
  };
  for (const auto& c : short_years) EXPECT_EQ(format_local_time(c.pattern, c.instant), c.want) << c.want;
  EXPECT_EQ(month_key(-61988371200), "0005-09");
  ScopedTz west("EST5");
  EXPECT_EQ(month_key(0), "1969-12");
}

}  // namespace
}  // namespace lorquin
