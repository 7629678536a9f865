#pragma once
// JSON text from outside (files, command output, network answers): the
// hardened reader and the writer that never throws.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorquin {

// Deeper nesting than this is not a document anyone here writes.
inline constexpr std::size_t kMaxJsonDepth = 256;
// One JSON value with only JSON whitespace around it; none when the text is
// not valid UTF-8, not JSON, or nested deeper than max_depth.
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// The member `key` of an object from outside; null when the value is not an
// object or has no such member.
const nlohmann::ordered_json& member_or_null(const nlohmann::ordered_json& object, std::string_view key);
// The same member, or nothing.
const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& object, std::string_view key);
// The member `key` when it is a string, or nothing.
std::optional<std::string> json_get_str(const nlohmann::ordered_json& object, std::string_view key);
// The value when it is a number, or nothing.
std::optional<double> json_number(const nlohmann::ordered_json& value);

// ---- Member readers. Data from outside may hold any kind of value where a
// boolean, a text or an integer is expected; a value of another kind reads as
// absent, and no reader throws.

// True only for the JSON boolean true: 1, "true", null and absent are false.
bool json_is_true(const nlohmann::ordered_json& value);
// The text of a string value, without a copy; nothing for any other value.
const std::string* json_string(const nlohmann::ordered_json& value);
// The text, or `fallback` when the value is not a string.
std::string json_string_or(const nlohmann::ordered_json& value, std::string_view fallback = {});
// The member `key` when it is a string, without a copy; nothing when the value
// is not an object, has no such member or the member is not a string.
const std::string* json_member_string(const nlohmann::ordered_json& object, std::string_view key);
// The member's text, or `fallback`: {"a":"x"},"a" -> "x"; {"a":1},"a" -> fallback.
std::string json_member_string_or(const nlohmann::ordered_json& object, std::string_view key,
                                  std::string_view fallback = {});
// A JSON integer that a signed 64-bit number holds exactly; nothing for any
// other value. The one rule of every integer read here: nothing saturates and
// nothing is truncated, so a caller that wants a default says which.
//   -5 -> -5, 7 -> 7, 7.0 -> nothing, 18446744073709551615 -> nothing, "7" -> nothing
std::optional<std::int64_t> json_int64(const nlohmann::ordered_json& value);
// A JSON integer that is not negative (0 to 2^64-1); nothing for any other value.
//   0 -> 0, 18446744073709551615 -> itself, -1 -> nothing, 1.5 -> nothing
std::optional<std::uint64_t> json_uint64(const nlohmann::ordered_json& value);
// The same, with the reason when the text is none: "not UTF-8 text", "nested
// deeper than 256 levels" or "not JSON".
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> parse_json_document(
    std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Empties `value` from its last leaf up, allocating nothing, and leaves it
// null. The tree's own destructor allocates a list of every member of a
// container to tear it down, and a destructor that fails to allocate ends
// the process: a tree as large as the text it came from is emptied this way
// instead, even with memory exhausted. Each leaf costs a walk from the top,
// so the depth should be bounded (the reader above bounds it).
//   [[1, 2], {"a": []}] -> null
void dismantle_json(nlohmann::ordered_json& value) noexcept;

// A tree read from outside, emptied by dismantle_json when dropped, so that
// dropping one (also while a failure unwinds) allocates nothing.
class JsonDoc {
 public:
  JsonDoc() = default;
  explicit JsonDoc(nlohmann::ordered_json value) noexcept : value_(std::move(value)) {}
  JsonDoc(JsonDoc&& other) noexcept : value_(std::move(other.value_)) {}
  JsonDoc& operator=(JsonDoc&& other) noexcept;
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;
  ~JsonDoc() { dismantle_json(value_); }

  [[nodiscard]] const nlohmann::ordered_json& operator*() const noexcept { return value_; }
  const nlohmann::ordered_json* operator->() const noexcept { return &value_; }

 private:
  nlohmann::ordered_json value_;
};

// parse_json_text's reading, held as a JsonDoc.
[[nodiscard]] std::optional<JsonDoc> parse_json_doc(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// A number for a JSON file: the value, or null when it is not finite.
nlohmann::ordered_json finite_or_null(double value);
// Compact (indent < 0) or pretty JSON text. Strings that are not valid UTF-8
// are written with U+FFFD in place of the bad bytes; this never throws.
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

// Compact JSON appended to a text being built without a tree, byte for byte
// what dump_json writes for the same value; for the helper's files of
// thousands of members:  -7 -> -7,  "a\"b" -> "a\\\"b"
void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);
void append_json_string(std::string& out, std::string_view text);

}  // namespace lorquin
