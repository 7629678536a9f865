#include "probes/src/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "probes/src/text.hpp"

namespace lorquin {

namespace bj = boost::json;
using nlohmann::ordered_json;

namespace {

// The arena's first block at least; a small document needs no more.
constexpr std::size_t kFirstArenaBlock = 1024;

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

// Builds a document in its arena from the events of the library's reader,
// which keeps its own stack and so reads any depth without recursion; the
// values' kinds are the library's (an integer without a sign is unsigned).
class ArenaBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  explicit ArenaBuilder(bj::storage_ptr arena) { values_.reset(std::move(arena)); }

  [[nodiscard]] bj::value release() { return values_.release(); }

  bool null() {
    values_.push_null();
    return counted();
  }
  bool boolean(bool value) {
    values_.push_bool(value);
    return counted();
  }
  bool number_integer(number_integer_t value) {
    values_.push_int64(value);
    return counted();
  }
  bool number_unsigned(number_unsigned_t value) {
    values_.push_uint64(value);
    return counted();
  }
  bool number_float(number_float_t value, const string_t& /*text*/) {
    values_.push_double(value);
    return counted();
  }
  bool string(string_t& value) {
    values_.push_string(value);
    return counted();
  }
  bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
  bool start_object(std::size_t /*size*/) { return open(); }
  bool key(string_t& name) {
    values_.push_key(name);
    return true;
  }
  bool end_object() {
    // A repeated key keeps the place of its first and the value of its last.
    values_.push_object(close());
    return counted();
  }
  bool start_array(std::size_t /*size*/) { return open(); }
  bool end_array() {
    values_.push_array(close());
    return counted();
  }
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const nlohmann::detail::exception& /*why*/) {
    return false;
  }

 private:
  // A value is complete: one more member of the container it stands in.
  bool counted() {
    if (!members_.empty()) ++members_.back();
    return true;
  }
  bool open() {
    members_.push_back(0);
    return true;
  }
  std::size_t close() {
    const std::size_t count = members_.back();
    members_.pop_back();
    return count;
  }

  bj::value_stack values_;
  std::vector<std::size_t> members_;  // of each open container, the innermost last
};

}  // namespace

struct JsonDoc::Arena {
  explicit Arena(std::size_t first_block) : resource(first_block), root(bj::storage_ptr(&resource)) {}

  bj::monotonic_resource resource;
  // Its storage is `resource`, not shared, and what such a value holds is
  // never destroyed one by one: the resource frees its blocks whole.
  bj::value root;
};

JsonDoc::JsonDoc(std::unique_ptr<Arena> arena) noexcept : arena_(std::move(arena)) {}
JsonDoc::JsonDoc(JsonDoc&& other) noexcept = default;
JsonDoc& JsonDoc::operator=(JsonDoc&& other) noexcept = default;
JsonDoc::~JsonDoc() = default;

const bj::value& JsonDoc::operator*() const noexcept {
  static const bj::value null;
  return arena_ ? arena_->root : null;
}

namespace {

// What every text must be before the library's reader sees it.
[[nodiscard]] std::expected<void, std::string> checked_text(std::string_view text, std::size_t max_depth) {
  if (!is_valid_utf8(text)) return std::unexpected("not UTF-8 text");
  if (json_depth(text, max_depth) > max_depth)
    return std::unexpected(fmt::format("nested deeper than {} levels", max_depth));
  // The reader takes a NUL byte for the end of input and would ignore what
  // follows it; a raw NUL is never part of JSON text (RFC 8259 sections 2 and 7).
  if (text.find('\0') != std::string_view::npos) return std::unexpected("not JSON");
  return {};
}

}  // namespace

std::expected<JsonDoc, std::string> read_json_doc(std::string_view text, std::size_t max_depth) {
  if (auto checked = checked_text(text, max_depth); !checked) return std::unexpected(std::move(checked.error()));
  // The first block holds a document about as large as its text; later
  // blocks grow from it.
  auto arena = std::make_unique<JsonDoc::Arena>(std::max(text.size(), kFirstArenaBlock));
  ArenaBuilder builder(bj::storage_ptr(&arena->resource));
  if (!ordered_json::sax_parse(text, &builder)) return std::unexpected("not JSON");
  arena->root = builder.release();
  return JsonDoc(std::move(arena));
}

std::optional<JsonDoc> parse_json_doc(std::string_view text, std::size_t max_depth) {
  auto doc = read_json_doc(text, max_depth);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

namespace {

// One container of the tree being built and the next of its source's
// members to place in it.
struct OpenContainer {
  const bj::value* source;
  ordered_json* target;
  std::size_t next;
};

// Makes `target` a copy of `source` when it is a leaf; a container is made
// empty with room for every member, and its members are left to place.
void place_value(const bj::value& source, ordered_json& target, std::vector<OpenContainer>& open) {
  switch (source.kind()) {
    case bj::kind::null:
      target = nullptr;
      return;
    case bj::kind::bool_:
      target = source.get_bool();
      return;
    case bj::kind::int64:
      target = static_cast<ordered_json::number_integer_t>(source.get_int64());
      return;
    case bj::kind::uint64:
      target = static_cast<ordered_json::number_unsigned_t>(source.get_uint64());
      return;
    case bj::kind::double_:
      target = source.get_double();
      return;
    case bj::kind::string:
      target = std::string(source.get_string().data(), source.get_string().size());
      return;
    case bj::kind::array:
      target = ordered_json::array();
      target.get_ptr<ordered_json::array_t*>()->reserve(source.get_array().size());
      break;
    case bj::kind::object:
      target = ordered_json::object();
      target.get_ptr<ordered_json::object_t*>()->reserve(source.get_object().size());
      break;
  }
  open.push_back({&source, &target, 0});
}

// The tree of a document, built without recursion (a log's entries may nest
// to any depth). Each container is given its full size before its first
// member, so no member is ever moved or copied after it is placed; the
// document has already settled repeated keys.
ordered_json tree_of(const bj::value& doc) {
  ordered_json root;
  try {
    std::vector<OpenContainer> open;
    place_value(doc, root, open);
    while (!open.empty()) {
      OpenContainer& at = open.back();
      if (const bj::array* array = at.source->if_array()) {
        if (at.next == array->size()) {
          open.pop_back();
          continue;
        }
        const bj::value& member = (*array)[at.next++];
        auto& members = *at.target->get_ptr<ordered_json::array_t*>();
        members.emplace_back();
        place_value(member, members.back(), open);
      } else {
        const bj::object& object = at.source->get_object();
        if (at.next == object.size()) {
          open.pop_back();
          continue;
        }
        const bj::key_value_pair& member = *(object.begin() + at.next++);
        auto& members = *at.target->get_ptr<ordered_json::object_t*>();
        members.emplace_back(std::string(member.key().data(), member.key().size()), nullptr);
        place_value(member.value(), members.back().second, open);
      }
    }
  } catch (...) {
    // Memory exhausted part way: the partial tree goes without allocating.
    dismantle_json(root);
    throw;
  }
  return root;
}

}  // namespace

std::expected<ordered_json, std::string> parse_json_document(std::string_view text, std::size_t max_depth) {
  auto doc = read_json_doc(text, max_depth);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return tree_of(**doc);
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

void drop_last_member(ordered_json& container) noexcept {
  if (auto* array = container.get_ptr<ordered_json::array_t*>()) array->pop_back();
  else container.get_ptr<ordered_json::object_t*>()->pop_back();
}

// Levels of the way down that dismantle_json keeps in place (on the stack):
// past them it walks down from the top again.
constexpr std::size_t kRememberedLevels = 64;

}  // namespace

void dismantle_json(ordered_json& value) noexcept {
  // The containers on the way down to the one being emptied, the deepest
  // last; a ring of the last kRememberedLevels of them.
  std::array<ordered_json*, kRememberedLevels> way{};
  std::size_t depth = 0;  // how many of `way` are held
  std::size_t top = 0;    // where the next one goes
  ordered_json* at = &value;
  for (;;) {
    while (ordered_json* last = last_member(*at)) {
      way[top] = at;
      top = (top + 1) % kRememberedLevels;
      depth = std::min(depth + 1, kRememberedLevels);
      at = last;
    }
    // `at` is a leaf or an empty container: destroying it allocates nothing.
    if (depth == 0) {
      if (at == &value) break;
      // The way up was forgotten: down again from the top.
      at = &value;
      continue;
    }
    top = (top + kRememberedLevels - 1) % kRememberedLevels;
    --depth;
    at = way[top];
    drop_last_member(*at);
  }
  value = nullptr;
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

const bj::value* doc_member(const bj::value& object, std::string_view key) {
  const bj::object* members = object.if_object();
  return members != nullptr ? members->if_contains(bj::string_view(key.data(), key.size())) : nullptr;
}

std::optional<std::int64_t> doc_int64(const bj::value& value) {
  if (const std::int64_t* n = value.if_int64()) return *n;
  if (const std::uint64_t* n = value.if_uint64();
      n != nullptr && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*n);
  return std::nullopt;
}

std::optional<std::uint64_t> doc_uint64(const bj::value& value) {
  if (const std::uint64_t* n = value.if_uint64()) return *n;
  if (const std::int64_t* n = value.if_int64(); n != nullptr && *n >= 0) return static_cast<std::uint64_t>(*n);
  return std::nullopt;
}

std::optional<double> doc_number(const bj::value& value) {
  if (!value.is_number()) return std::nullopt;
  if (const double* d = value.if_double()) return *d;
  if (const std::int64_t* n = value.if_int64()) return static_cast<double>(*n);
  return static_cast<double>(value.get_uint64());
}

namespace {

// A leaf as dump_json writes it.
void append_leaf(std::string& out, const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
      append_json_int(out, value.get_int64());
      break;
    case bj::kind::uint64:
      append_json_uint(out, value.get_uint64());
      break;
    case bj::kind::double_:
      out += dump_json(ordered_json(value.get_double()));
      break;
    case bj::kind::string:
      append_json_string(out, std::string_view(value.get_string().data(), value.get_string().size()));
      break;
    case bj::kind::array:
    case bj::kind::object:
      break;
  }
}

}  // namespace

void append_json_value(std::string& out, const bj::value* value) {
  if (value == nullptr) {
    out += "null";
    return;
  }
  // The containers being written and the next member of each; without
  // recursion, as the tree is built.
  struct Open {
    const bj::value* container;
    std::size_t next;
  };
  std::vector<Open> open;
  const auto begin = [&](const bj::value& v) {
    if (v.is_array()) {
      out += '[';
      open.push_back({&v, 0});
    } else if (v.is_object()) {
      out += '{';
      open.push_back({&v, 0});
    } else {
      append_leaf(out, v);
    }
  };
  begin(*value);
  while (!open.empty()) {
    Open& at = open.back();
    if (const bj::array* array = at.container->if_array()) {
      if (at.next == array->size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (at.next != 0) out += ',';
      begin((*array)[at.next++]);
    } else {
      const bj::object& object = at.container->get_object();
      if (at.next == object.size()) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (at.next != 0) out += ',';
      const bj::key_value_pair& member = *(object.begin() + at.next++);
      append_json_string(out, std::string_view(member.key().data(), member.key().size()));
      out += ':';
      begin(member.value());
    }
  }
}

std::optional<std::int64_t> leaf_int64(const JsonLeaf& value) {
  if (value.kind == JsonKind::int64) return value.int64;
  if (value.kind == JsonKind::uint64 &&
      value.uint64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.uint64);
  return std::nullopt;
}

std::optional<std::uint64_t> leaf_uint64(const JsonLeaf& value) {
  if (value.kind == JsonKind::uint64) return value.uint64;
  if (value.kind == JsonKind::int64 && value.int64 >= 0) return static_cast<std::uint64_t>(value.int64);
  return std::nullopt;
}

std::optional<double> leaf_number(const JsonLeaf& value) {
  switch (value.kind) {
    case JsonKind::int64:
      return static_cast<double>(value.int64);
    case JsonKind::uint64:
      return static_cast<double>(value.uint64);
    case JsonKind::number:
      return value.number;
    default:
      return std::nullopt;
  }
}

namespace {

// The distinct names of one object in the order first met, each found by its
// hash, so a name's place costs time in proportion to its length however
// many came before.
class NameTable {
 public:
  // The place of `name` and whether it came before.
  std::pair<std::size_t, bool> place(std::string_view name) {
    if ((ends_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    const std::size_t hash = std::hash<std::string_view>{}(name);
    std::size_t at = hash & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask)
      if (name_of(slots_[at] - 1) == name) return {slots_[at] - 1, true};
    names_ += name;
    ends_.push_back(names_.size());
    slots_[at] = static_cast<std::uint32_t>(ends_.size());
    return {ends_.size() - 1, false};
  }

  // Empty again; a large table gives its memory back.
  void clear() noexcept {
    if (slots_.size() > kKeptSlots) {
      names_ = std::string();
      ends_ = std::vector<std::size_t>();
      slots_ = std::vector<std::uint32_t>();
      return;
    }
    names_.clear();
    ends_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
  }

 private:
  // Slots an object of a few dozen names needs, kept from one object to the next.
  static constexpr std::size_t kKeptSlots = 256;

  std::string_view name_of(std::size_t place) const {
    const std::size_t begin = place == 0 ? 0 : ends_[place - 1];
    return std::string_view(names_).substr(begin, ends_[place] - begin);
  }

  void grow() {
    const std::size_t size = std::max<std::size_t>(16, slots_.size() * 2);
    if (size / 2 > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("object of too many names");
    std::vector<std::uint32_t> slots(size, 0);
    for (std::size_t place = 0; place < ends_.size(); ++place) {
      const std::size_t hash = std::hash<std::string_view>{}(name_of(place));
      std::size_t at = hash & (size - 1);
      while (slots[at] != 0) at = (at + 1) & (size - 1);
      slots[at] = static_cast<std::uint32_t>(place + 1);
    }
    slots_ = std::move(slots);
  }

  std::string names_;                 // every name, one after another
  std::vector<std::size_t> ends_;     // where each name ends in names_, by place
  std::vector<std::uint32_t> slots_;  // place + 1 by hash; 0 is empty
};

JsonLeaf leaf_of(JsonKind kind) {
  JsonLeaf leaf;
  leaf.kind = kind;
  return leaf;
}

// Tells a JsonEvents what the library's reader meets, skipping the insides
// of a container the events do not want.
class EventReader {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  explicit EventReader(JsonEvents& events) : events_(events) {}

  bool null() { return leaf(leaf_of(JsonKind::null)); }
  bool boolean(bool value) {
    JsonLeaf leaf_value = leaf_of(JsonKind::boolean);
    leaf_value.boolean = value;
    return leaf(leaf_value);
  }
  bool number_integer(number_integer_t value) {
    JsonLeaf leaf_value = leaf_of(JsonKind::int64);
    leaf_value.int64 = value;
    return leaf(leaf_value);
  }
  bool number_unsigned(number_unsigned_t value) {
    JsonLeaf leaf_value = leaf_of(JsonKind::uint64);
    leaf_value.uint64 = value;
    return leaf(leaf_value);
  }
  bool number_float(number_float_t value, const string_t& /*text*/) {
    JsonLeaf leaf_value = leaf_of(JsonKind::number);
    leaf_value.number = value;
    return leaf(leaf_value);
  }
  bool string(string_t& value) {
    JsonLeaf leaf_value = leaf_of(JsonKind::string);
    leaf_value.string = value;
    return leaf(leaf_value);
  }
  bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
  bool start_object(std::size_t /*size*/) { return open(JsonKind::object); }
  bool key(string_t& name) {
    if (skipped_ != 0) return true;
    const auto [place, repeated] = names_[depth_ - 1].place(name);
    events_.key(name, place, repeated);
    return go_on();
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(JsonKind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const nlohmann::detail::exception& /*why*/) {
    return false;
  }

 private:
  // False, which ends the parse, once the reader has stopped.
  bool go_on() const { return !events_.stopped(); }
  bool leaf(const JsonLeaf& value) {
    if (skipped_ != 0) return true;
    events_.leaf(value);
    return go_on();
  }
  bool open(JsonKind kind) {
    if (skipped_ != 0 || !events_.open(kind)) {
      ++skipped_;
      return go_on();
    }
    if (depth_ == names_.size()) names_.emplace_back();
    ++depth_;
    return go_on();
  }
  bool close() {
    if (skipped_ != 0) {
      --skipped_;
      return true;
    }
    names_[--depth_].clear();
    events_.close();
    return go_on();
  }

  JsonEvents& events_;
  std::size_t skipped_ = 0;       // levels open inside a skipped container
  std::size_t depth_ = 0;         // containers open that the events follow
  std::vector<NameTable> names_;  // of each, by depth (an array's stays empty)
};

// A leaf as dump_json writes it.
void append_json_leaf(std::string& out, const JsonLeaf& value) {
  switch (value.kind) {
    case JsonKind::null:
      out += "null";
      break;
    case JsonKind::boolean:
      out += value.boolean ? "true" : "false";
      break;
    case JsonKind::int64:
      append_json_int(out, value.int64);
      break;
    case JsonKind::uint64:
      append_json_uint(out, value.uint64);
      break;
    case JsonKind::number:
      out += dump_json(ordered_json(value.number));
      break;
    case JsonKind::string:
      append_json_string(out, value.string);
      break;
    case JsonKind::array:
    case JsonKind::object:
      break;
  }
}

}  // namespace

std::expected<void, std::string> read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth) {
  if (auto checked = checked_text(text, max_depth); !checked) return checked;
  EventReader reader(events);
  if (!ordered_json::sax_parse(text, &reader)) {
    if (events.stopped()) return std::unexpected(std::string(kJsonReadStopped));
    return std::unexpected("not JSON");
  }
  return {};
}

void JsonCopier::start(std::string& out) {
  out_ = &out;
  open_.clear();
  top_ = {};
}

// Enough for any number's digits, with quotes and separators.
constexpr std::size_t kLeafRoom = 32;
// Below this a copy's text grows as the library grows it (doubling).
constexpr std::size_t kCopyDoublesBelow = 1u << 20;

// Room for `more` bytes beyond the text. A large text grows by half again
// rather than doubling: it holds at most half its size unused, and while it
// grows the old room and the new come to two and a half times it, not three.
void JsonCopier::room_for(std::size_t more) {
  std::string& out = *out_;
  const std::size_t needed = out.size() + more;
  if (needed <= out.capacity() || out.capacity() < kCopyDoublesBelow) return;
  std::string grown;
  grown.reserve(std::max(needed, out.size() + out.size() / 2));
  grown.append(out);
  out.swap(grown);
}

void JsonCopier::before_value() {
  if (open_.empty() || open_.back().object) return;
  Open& array = open_.back();
  if (array.count != 0) *out_ += ',';
}

void JsonCopier::after_value() {
  Open& at = open_.back();
  ++at.count;
  if (!at.object) return;
  const std::pair<std::size_t, std::size_t> span{at.member_start, out_->size()};
  if (at.place < at.members.size()) at.members[at.place] = span;
  else at.members.push_back(span);
}

bool JsonCopier::leaf(const JsonLeaf& value) {
  // A leaf's text, its separator, and quotes or a number's digits.
  room_for(value.string.size() + kLeafRoom);
  before_value();
  append_json_leaf(*out_, value);
  if (open_.empty()) {
    top_ = value;
    top_.string = {};
    return true;
  }
  after_value();
  return false;
}

void JsonCopier::open(JsonKind kind) {
  room_for(kLeafRoom);
  before_value();
  if (open_.empty()) top_ = leaf_of(kind);
  Open& at = open_.emplace_back();
  at.object = kind == JsonKind::object;
  at.start = out_->size();
  *out_ += at.object ? '{' : '[';
}

void JsonCopier::key(std::string_view name, std::size_t place, bool repeated) {
  room_for(name.size() + kLeafRoom);
  Open& at = open_.back();
  if (at.count != 0) *out_ += ',';
  at.member_start = out_->size();
  append_json_string(*out_, name);
  *out_ += ':';
  at.place = place;
  at.repeated = at.repeated || repeated;
}

bool JsonCopier::close() {
  room_for(kLeafRoom);
  Open& at = open_.back();
  if (at.object && at.repeated) {
    // Each name once, in the place of its first, with its last value.
    std::string merged = "{";
    for (std::size_t i = 0; i < at.members.size(); ++i) {
      if (i != 0) merged += ',';
      merged.append(*out_, at.members[i].first, at.members[i].second - at.members[i].first);
    }
    merged += '}';
    out_->resize(at.start);
    *out_ += merged;
  } else {
    *out_ += at.object ? '}' : ']';
  }
  open_.pop_back();
  if (open_.empty()) return true;
  after_value();
  return false;
}

int JsonWalker::next_node() {
  if (walked_.empty() || walked_.back().object) return pending_;
  return element(walked_.back().node);
}

void JsonWalker::begin_copy(int node) {
  copying_ = node;
  std::string& out = copy_into(node);
  copy_from_ = out.size();
  copier_.start(out);
}

void JsonWalker::end_copy() {
  const int node = copying_;
  copying_ = kSkip;
  copied(node, copier_.top(), copy_from_);
}

void JsonWalker::leaf(const JsonLeaf& value) {
  if (copying_ != kSkip) {
    if (copier_.leaf(value)) end_copy();
    return;
  }
  const int node = next_node();
  if (node == kSkip || take(node, value.kind) != Take::copy) return;
  begin_copy(node);
  if (copier_.leaf(value)) end_copy();
}

bool JsonWalker::open(JsonKind kind) {
  if (copying_ != kSkip) {
    copier_.open(kind);
    return true;
  }
  const int node = next_node();
  if (node == kSkip) return false;
  switch (take(node, kind)) {
    case Take::skip:
      return false;
    case Take::copy:
      begin_copy(node);
      copier_.open(kind);
      return true;
    case Take::walk:
      walked_.push_back({node, kind == JsonKind::object});
      pending_ = kSkip;
      return true;
  }
  return false;
}

void JsonWalker::key(std::string_view name, std::size_t place, bool repeated) {
  if (copying_ != kSkip) {
    copier_.key(name, place, repeated);
    return;
  }
  pending_ = member(walked_.back().node, name, place, repeated);
}

void JsonWalker::close() {
  if (copying_ != kSkip) {
    if (copier_.close()) end_copy();
    return;
  }
  const int node = walked_.back().node;
  walked_.pop_back();
  closed(node);
}

}  // namespace lorquin
