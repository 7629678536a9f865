/*
 * Strict integer parsing built on parse_digits, which accepts only a run of digits in the given
 * base that fills the whole text. The public parsers strip at most one sign before calling it, so
 * a second sign reaches from_chars, which takes no sign for unsigned types, and fails.
 * saturating_int64 clamps a double into the signed 64-bit range instead of relying on an
 * out-of-range cast.
 */
#include "probes/src/number.hpp"

#include <charconv>
#include <cmath>

namespace lorquin {
namespace {

std::optional<std::uint64_t> parse_digits(std::string_view text, int base) {
  // from_chars skips no blanks and takes no sign for unsigned types, so a
  // full-length match means digits only.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text, 10);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  const auto magnitude = parse_digits(text, 10);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The magnitude may reach INT64_MAX, or one more when negative: "-9223372036854775808" passes
  // with 2^63, while "9223372036854775808" is refused.
  if (!magnitude || *magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) { return parse_digits(text, 16); }

std::int64_t saturating_int64(double value) {
  if (std::isnan(value)) return 0;
  // The literal rounds to the double 2^63, so >= catches every double whose cast would overflow;
  // the largest double below it, 2^63-1024, fits.
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // In range, the cast truncates toward zero.
  return static_cast<std::int64_t>(value);
}

}  // namespace lorquin
