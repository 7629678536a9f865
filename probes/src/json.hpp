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
// The same, with the reason when the text is none: "not UTF-8 text", "nested
// deeper than 256 levels" or "not JSON".
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> parse_json_document(
    std::string_view text, std::size_t max_depth = kMaxJsonDepth);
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
