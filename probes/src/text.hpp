#pragma once
// Text of both programs: UTF-8 checks and lossy decoding, white space and
// trims, hexadecimal digits, the text of internet addresses and the line
// walker.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace lorquin {

// ---- UTF-8 ----

struct CodePoint {
  char32_t value;
  std::size_t len;
};

// One well-formed UTF-8 sequence at `pos` (RFC 3629 section 4): no overlong
// forms, no surrogates, nothing above U+10FFFF; none when ill-formed or cut.
[[nodiscard]] std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t pos);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Length of the leading run of ASCII bytes (below 0x80), read eight at a
// time: "ab\xC3\xA9" -> 2; the whole size for ASCII text.
[[nodiscard]] std::size_t ascii_prefix(std::string_view bytes);
// Every ill-formed sequence (each maximal subpart) becomes U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string& out, std::string_view bytes);
// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// Characters of valid UTF-8 text (its bytes that are not continuation bytes).
[[nodiscard]] std::size_t count_code_points(std::string_view valid_text);
// Left-aligned in `width` characters, so accented text lines up like plain
// text; longer text is not cut.
[[nodiscard]] std::string pad_right(std::string valid_text, std::size_t width);
// The first `max_chars` characters of `text`, ill-formed sequences replaced
// by U+FFFD first, so a cut never splits a character.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t max_chars);

// ---- White space ----

inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// Unicode White_Space (PropList.txt): U+0009-000D, 0020, 0085, 00A0, 1680,
// 2000-200A, 2028, 2029, 202F, 205F, 3000.
[[nodiscard]] bool is_unicode_space(char32_t cp);
// Length of the White_Space character that starts at text[i], 0 when there is
// none. Works on any bytes: no space begins with a continuation byte.
[[nodiscard]] std::size_t unicode_space_at(std::string_view text, std::size_t i);
// `text` without the White_Space characters at either end.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
// `text` without the ASCII spaces " \t\n\r\f\v" at either end.
[[nodiscard]] std::string_view trim_ascii_space(std::string_view text);

// ---- Hexadecimal ----

// Two lower-case digits per byte.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);
// 0-15 for a digit of either case, -1 for anything else.
[[nodiscard]] int hex_digit_value(char c);
// Every character a hexadecimal digit of either case (the empty text counts).
[[nodiscard]] bool is_hex_text(std::string_view text);

// ---- Internet addresses ----

// Dotted decimal of the first four bytes; empty when fewer exist.
[[nodiscard]] std::string ipv4_text(std::span<const std::uint8_t> bytes);
// RFC 5952 text of the first sixteen bytes (IPv4-mapped addresses end in
// dotted decimal); empty when fewer exist.
[[nodiscard]] std::string ipv6_text(std::span<const std::uint8_t> bytes);

// ---- Lines ----

// Calls `each` with every line of `text`, without its "\n" or a "\r" before
// it. When `each` returns bool, true stops the walk.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if constexpr (std::is_same_v<std::invoke_result_t<Each&, std::string_view>, bool>) {
      if (each(line)) return;
    } else {
      each(line);
    }
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace lorquin
