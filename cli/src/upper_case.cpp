#include "cli/src/upper_case.hpp"

#include <algorithm>
#include <cstddef>

#include "probes/src/text.hpp"

namespace lorquin {
namespace {

// A special casing maps one code point to at most three.
constexpr std::size_t kMaxUpperCodePoints = 3;

struct UpperMapping {
  char32_t from;
  char32_t to[kMaxUpperCodePoints];  // 0 after the last
};

#include "cli/src/upper_case_table.inc"

static_assert(std::is_sorted(std::begin(kUpperMappings), std::end(kUpperMappings),
                             [](const UpperMapping& a, const UpperMapping& b) { return a.from < b.from; }));

}  // namespace

std::string unicode_upper(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    // `valid` went through the lossy decoder, so every sequence decodes.
    const auto decoded = decode_utf8(valid, i);
    const char32_t cp = decoded->value;
    i += decoded->len;
    const auto* it = std::lower_bound(std::begin(kUpperMappings), std::end(kUpperMappings), cp,
                                      [](const UpperMapping& m, char32_t c) { return m.from < c; });
    if (it == std::end(kUpperMappings) || it->from != cp) {
      append_utf8(out, cp);
      continue;
    }
    for (char32_t upper : it->to)
      if (upper != 0) append_utf8(out, upper);
  }
  return out;
}

}  // namespace lorquin
