#pragma once
// Instants as local-time text, the way every report of the command line shows
// them, and the civil-date arithmetic behind it.
#include <cstdint>
#include <string>

namespace lorquin {

// strftime of the instant in the local zone; empty when the instant is beyond
// the representable dates (about 262,000 years either side of year 0).
std::string format_local_time(const char* pattern, double instant);
// "%Y-%m" of the local month, the key of the monthly network totals.
std::string month_key(double instant);

// Days from 1970-01-01 to a civil date (proleptic Gregorian calendar).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace lorquin
