#include "probes/src/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "probes/src/text.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// Deepest bracket nesting outside strings; stops counting past `limit`.
std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Characters the JSON writer copies as they are. Labels, state names and
// address texts are made of nothing else; anything beyond them goes through
// the writer itself.
constexpr std::array<bool, 256> kPlainJsonChar = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c)
    plain[static_cast<std::size_t>(c)] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                         (c >= 'A' && c <= 'Z') || c == '.' || c == ':' || c == '_';
  return plain;
}();

template <typename Int>
void append_digits(std::string& out, Int value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// Builds the tree of a document into a value the caller owns, as the
// library's own reader does, so that a reading cut short by exhausted memory
// leaves its partial tree to the caller to dismantle.
class TreeBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  explicit TreeBuilder(ordered_json& root) : root_(root) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool value) { return place(value) != nullptr; }
  bool number_integer(number_integer_t value) { return place(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return place(value) != nullptr; }
  bool number_float(number_float_t value, const string_t& /*text*/) { return place(value) != nullptr; }
  bool string(string_t& value) { return place(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return place(std::move(value)) != nullptr; }
  bool start_object(std::size_t /*size*/) { return open(ordered_json::value_t::object); }
  bool key(string_t& name) {
    member_ = &(*open_.back()->get_ptr<ordered_json::object_t*>())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(ordered_json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const nlohmann::detail::exception& /*why*/) {
    return false;
  }

 private:
  // Puts a value where the document is at: the root, the end of the open
  // array, or the member named last.
  template <typename Value>
  ordered_json* place(Value&& value) {
    if (open_.empty()) {
      root_ = ordered_json(std::forward<Value>(value));
      return &root_;
    }
    if (auto* array = open_.back()->get_ptr<ordered_json::array_t*>()) {
      array->emplace_back(std::forward<Value>(value));
      return &array->back();
    }
    *member_ = ordered_json(std::forward<Value>(value));
    return member_;
  }
  bool open(ordered_json::value_t kind) {
    open_.push_back(place(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  ordered_json& root_;
  std::vector<ordered_json*> open_;
  ordered_json* member_ = nullptr;
};

}  // namespace

std::expected<ordered_json, std::string> parse_json_document(std::string_view text, std::size_t max_depth) {
  if (!is_valid_utf8(text)) return std::unexpected("not UTF-8 text");
  if (json_depth(text, max_depth) > max_depth)
    return std::unexpected(fmt::format("nested deeper than {} levels", max_depth));
  // The reader takes a NUL byte for the end of input and would ignore what
  // follows it; a raw NUL is never part of JSON text (RFC 8259 sections 2 and 7).
  if (text.find('\0') != std::string_view::npos) return std::unexpected("not JSON");
  ordered_json value;
  TreeBuilder builder(value);
  try {
    if (!ordered_json::sax_parse(text, &builder)) {
      dismantle_json(value);
      return std::unexpected("not JSON");
    }
  } catch (...) {
    // Memory exhausted part way: the partial tree goes without allocating.
    dismantle_json(value);
    throw;
  }
  return value;
}

std::optional<JsonDoc> parse_json_doc(std::string_view text, std::size_t max_depth) {
  auto value = parse_json_document(text, max_depth);
  if (!value) return std::nullopt;
  return JsonDoc(std::move(*value));
}

namespace {

// The last member of a container, or nothing for an empty one or a leaf.
ordered_json* last_member(ordered_json& value) noexcept {
  if (auto* array = value.get_ptr<ordered_json::array_t*>(); array != nullptr && !array->empty())
    return &array->back();
  if (auto* object = value.get_ptr<ordered_json::object_t*>(); object != nullptr && !object->empty())
    return &object->back().second;
  return nullptr;
}

}  // namespace

void dismantle_json(ordered_json& value) noexcept {
  for (;;) {
    ordered_json* parent = nullptr;
    ordered_json* at = &value;
    while (ordered_json* last = last_member(*at)) {
      parent = at;
      at = last;
    }
    if (parent == nullptr) break;
    // `at` is a leaf or an empty container: destroying it allocates nothing.
    if (auto* array = parent->get_ptr<ordered_json::array_t*>()) array->pop_back();
    else parent->get_ptr<ordered_json::object_t*>()->pop_back();
  }
  value = nullptr;
}

JsonDoc& JsonDoc::operator=(JsonDoc&& other) noexcept {
  if (this != &other) {
    dismantle_json(value_);
    value_ = std::move(other.value_);
  }
  return *this;
}

std::optional<ordered_json> parse_json_text(std::string_view text, std::size_t max_depth) {
  auto value = parse_json_document(text, max_depth);
  if (!value) return std::nullopt;
  return std::move(*value);
}

const ordered_json* json_member(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const ordered_json& member_or_null(const ordered_json& object, std::string_view key) {
  static const ordered_json null;
  const ordered_json* member = json_member(object, key);
  return member != nullptr ? *member : null;
}

std::optional<std::string> json_get_str(const ordered_json& object, std::string_view key) {
  const ordered_json* member = json_member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<double> json_number(const ordered_json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

bool json_is_true(const ordered_json& value) { return value.is_boolean() && value.get<bool>(); }

const std::string* json_string(const ordered_json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

std::string json_string_or(const ordered_json& value, std::string_view fallback) {
  const std::string* text = json_string(value);
  return text != nullptr ? *text : std::string(fallback);
}

const std::string* json_member_string(const ordered_json& object, std::string_view key) {
  const ordered_json* member = json_member(object, key);
  return member != nullptr ? json_string(*member) : nullptr;
}

std::string json_member_string_or(const ordered_json& object, std::string_view key, std::string_view fallback) {
  const std::string* text = json_member_string(object, key);
  return text != nullptr ? *text : std::string(fallback);
}

std::optional<std::int64_t> json_int64(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint64(const ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

ordered_json finite_or_null(double value) {
  return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

std::string dump_json(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

void append_json_int(std::string& out, std::int64_t value) { append_digits(out, value); }

void append_json_uint(std::string& out, std::uint64_t value) { append_digits(out, value); }

void append_json_string(std::string& out, std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return kPlainJsonChar[static_cast<unsigned char>(c)]; })) {
    out += dump_json(ordered_json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace lorquin
