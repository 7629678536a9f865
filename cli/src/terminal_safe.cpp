#include "cli/src/terminal_safe.hpp"

#include <fmt/format.h>

#include "probes/src/text.hpp"

namespace lorquin {

std::string terminal_safe(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += kReplacement;
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080..U+009F are encoded as C2 80..C2 9F.
      out += kReplacement;
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string json_terminal_safe(std::string_view json_text) {
  // Outside strings JSON text is ASCII without DEL, so every match is inside one.
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json_text[i]);
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && i + 1 < json_text.size() &&
               static_cast<unsigned char>(json_text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(json_text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(json_text[i + 1]));
      ++i;
    } else {
      out += json_text[i];
    }
  }
  return out;
}

}  // namespace lorquin
