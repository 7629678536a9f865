#pragma once
// Number rules shared by the /proc readers and the reports: strict decimal
// parsing and arithmetic and conversions that saturate instead of wrapping.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace lorquin {

// An optional single leading "+", then one or more decimal digits and nothing
// else; nothing on an empty text, any other character or a value above 2^64-1.
//   "+7" -> 7, "007" -> 7, " 7" / "-5" / "" / "18446744073709551616" -> nothing
std::optional<std::uint64_t> parse_u64(std::string_view text);

// An optional single leading "+" or "-", then one or more decimal digits and
// nothing else, within the signed 64-bit range.
//   "-5" -> -5, "+7" -> 7, "-9223372036854775808" -> INT64_MIN,
//   "+-5" / "5 " / "" / "9223372036854775808" -> nothing
std::optional<std::int64_t> parse_i64(std::string_view text);

// One or more hexadecimal digits (either case) and nothing else, within 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

// Truncation toward zero; NaN gives 0 and values beyond the range saturate.
//   2.9 -> 2, -2.9 -> -2, 1e300 -> INT64_MAX, -inf -> INT64_MIN, nan -> 0
std::int64_t saturating_int64(double value);

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace lorquin
