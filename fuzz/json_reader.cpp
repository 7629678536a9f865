// The JSON reader of every caller against the JSON library's own reader: the
// same texts taken and refused, and what is taken read alike, by the tree
// reader, by the document reader and by the reader that tells each value as
// it is read (copied whole), value kinds included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "probes/src/json.hpp"

namespace {

using nlohmann::ordered_json;

// The kind of every value, depth first: what a dump does not tell apart.
void kinds(const ordered_json& value, std::string& out) {
  out += static_cast<char>('0' + static_cast<int>(value.type()));
  if (value.is_structured())
    for (const auto& member : value) kinds(member, out);
}

// Deepest bracket nesting outside strings, for texts the library takes.
std::size_t depth_of(const ordered_json& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& member : value) deepest = std::max(deepest, depth_of(member));
  return value.is_structured() ? deepest + 1 : 0;
}

// Copies the whole text as it is read.
struct Whole final : lorquin::JsonWalker {
  std::string out;
  int member(int /*object*/, std::string_view /*name*/, std::size_t /*place*/, bool /*repeated*/) override {
    return kSkip;
  }
  Take take(int /*node*/, lorquin::JsonKind /*kind*/) override { return Take::copy; }
  std::string& copy_into(int /*node*/) override { return out; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = lorquin::parse_json_text(text);
  const auto doc = lorquin::parse_json_doc(text);
  if (tree.has_value() != doc.has_value()) std::abort();
  Whole whole;
  if (lorquin::read_json_events(text, whole).has_value() != doc.has_value()) std::abort();
  // The library's reader stops at a NUL byte; ours refuses the text.
  if (text.find('\0') != std::string_view::npos) {
    if (tree.has_value()) std::abort();
    return 0;
  }
  const ordered_json library = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Deeper than the reader's limit is refused on purpose.
  if (library.is_discarded() || depth_of(library) > lorquin::kMaxJsonDepth) {
    if (tree.has_value()) std::abort();
    return 0;
  }
  if (!tree.has_value()) std::abort();
  const std::string want = lorquin::dump_json(library);
  if (lorquin::dump_json(*tree) != want) std::abort();
  std::string want_kinds, got_kinds;
  kinds(library, want_kinds);
  kinds(*tree, got_kinds);
  if (got_kinds != want_kinds) std::abort();
  std::string written;
  lorquin::append_json_value(written, &**doc);
  if (written != want || whole.out != want) std::abort();
  return 0;
}
