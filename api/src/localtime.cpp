#include "api/src/localtime.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "probes/src/number.hpp"

namespace lorquin {
namespace {

// The dates that local-time text covers: years -262144 to 262143.
constexpr std::int64_t kFirstSecond = days_from_civil(-262144, 1, 1) * 86400;
constexpr std::int64_t kLastSecond = days_from_civil(262144, 1, 1) * 86400 - 1;

}  // namespace

std::string format_local_time(const char* pattern, double instant) {
  const std::int64_t secs = saturating_int64(instant);
  if (secs < kFirstSecond || secs > kLastSecond) return {};
  const auto t = static_cast<time_t>(secs);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return {};
  // strftime writes years below 1000 with fewer digits; dates here always
  // carry four (a sign before a year below 0).
  const std::int64_t year = static_cast<std::int64_t>(local.tm_year) + 1900;
  const std::string year_text =
      year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  std::string expanded;
  for (const char* c = pattern; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 'Y') {
      expanded += year_text;
      ++c;
    } else if (c[0] == '%' && c[1] != '\0') {
      expanded += c[0];
      expanded += *++c;
    } else {
      expanded += c[0];
    }
  }
  std::array<char, 256> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), expanded.c_str(), &local);
  return std::string(buf.data(), n);
}

std::string month_key(double instant) { return format_local_time("%Y-%m", instant); }

}  // namespace lorquin
