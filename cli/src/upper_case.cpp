#include "cli/src/upper_case.hpp"

#include <algorithm>
#include <cstddef>

#include "probes/src/util.hpp"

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

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += n;
  return cp;
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const char32_t cp = next_code_point(valid, i);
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
