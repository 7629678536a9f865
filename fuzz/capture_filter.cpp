// tcpdump's "-dd" output in any shape: the parser must stay inside the text,
// and every instruction it keeps, printed again as tcpdump prints it, must
// read back as the same program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/src/listener.hpp"
#include "probes/src/text.hpp"

namespace {

void check_round_trip(const std::vector<lorquin::sock_filter>& program) {
  std::string printed;
  for (const auto& f : program) printed += fmt::format("{{ 0x{:x}, {}, {}, 0x{:08x} }},\n", f.code, f.jt, f.jf, f.k);
  const auto again = lorquin::parse_filter_program(printed);
  if (again.size() != program.size()) std::abort();
  for (std::size_t i = 0; i < program.size(); ++i)
    if (again[i].code != program[i].code || again[i].jt != program[i].jt || again[i].jf != program[i].jf ||
        again[i].k != program[i].k)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The listener hands over text made valid first; the raw bytes must be
  // just as safe.
  check_round_trip(lorquin::parse_filter_program(lorquin::lossy_utf8(raw)));
  check_round_trip(lorquin::parse_filter_program(raw));
  return 0;
}
