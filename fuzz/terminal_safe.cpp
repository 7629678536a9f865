// Recorded text in any bytes: what reaches the terminal must be valid UTF-8
// without a single control character (the upper-cased severity too), and
// status JSON made terminal-safe must still read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/terminal_safe.hpp"
#include "cli/src/upper_case.hpp"
#include "probes/src/json.hpp"
#include "probes/src/text.hpp"

namespace {

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string safe = lorquin::terminal_safe(text);
  if (!lorquin::is_valid_utf8(safe) || has_control(safe)) std::abort();
  const std::string upper = lorquin::unicode_upper(text);
  if (!lorquin::is_valid_utf8(upper) || has_control(lorquin::terminal_safe(upper))) std::abort();

  const nlohmann::ordered_json value = {{"t", lorquin::lossy_utf8(text)}};
  const std::string json = lorquin::json_terminal_safe(lorquin::dump_json(value, 2));
  std::string flat = json;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  if (has_control(flat)) std::abort();
  if (nlohmann::ordered_json::parse(json) != value) std::abort();
  return 0;
}
