/*
 * Implements the shared text helpers: UTF-8 decoding, checking and lossy repair, counting and
 * cutting characters, Unicode and ASCII trims, hexadecimal digits, and the text of IPv4 and IPv6
 * addresses. The checking and repair paths first skip a leading ASCII run with ascii_prefix, then
 * work one sequence at a time. is_valid_utf8 decodes through decode_utf8. append_lossy_utf8
 * repeats the same lead-byte table inline, so that it knows exactly where an ill-formed sequence
 * stops. first_chars repairs text before cutting it, because its count of non-continuation bytes
 * is only right for valid UTF-8.
 */
#include "probes/src/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace lorquin {

// ---- UTF-8 ----

std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t pos) {
  // `pos` must be below s.size(), because the first byte is read unchecked; the bytes after it are
  // read only after the length test below.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return CodePoint{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  // The second byte's range does the RFC checks. After E0 it starts at A0, which rejects overlong
  // three-byte forms. After ED it ends at 9F, which rejects the surrogates. After F0 it starts at
  // 90, which rejects overlong four-byte forms. After F4 it ends at 8F, which caps the value at
  // U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return std::nullopt;
    // Each continuation byte adds six bits. For "é" (C3 A9), cp starts at 0x03 and becomes (0x03
    // << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3f);
  }
  return CodePoint{cp, len};
}

std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t i = 0;
  // memcpy loads the eight bytes without an aligned read, and the mask is nonzero when any of them
  // has its high bit set. The byte loop after it then finds the exact stop. For "ab\xC3\xA9" (4
  // bytes), the word loop never runs and the byte loop stops at 2.
  for (std::uint64_t word; i + 8 <= bytes.size(); i += 8) {
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view bytes) {
  // Nearly every text is ASCII: pass over it eight bytes at a time.
  for (std::size_t i = ascii_prefix(bytes); i < bytes.size();) {
    const auto cp = decode_utf8(bytes, i);
    // Fails on the first ill-formed or cut sequence; empty text passes.
    if (!cp) return false;
    i += cp->len;
  }
  return true;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  const std::size_t n = bytes.size();
  const char* const raw = bytes.data();
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(raw[k]); };
  // Nearly every text is ASCII: test eight bytes at a time.
  std::size_t i = ascii_prefix(bytes);
  // All-ASCII input is copied in one append, without the per-sequence loop.
  if (i == n) {
    out.append(raw, n);
    return;
  }
  out.append(raw, i);
  while (i < n) {
    // Copies each ASCII run between non-ASCII bytes with a single append.
    std::size_t run = i;
    while (run < n && b(run) < 0x80) ++run;
    out.append(raw + i, run - i);
    i = run;
    if (i == n) break;
    const std::uint8_t c = b(i);
    // Lead byte -> number of continuation bytes and the range allowed for the
    // first of them (which excludes overlong forms, surrogates and values
    // above U+10FFFF).
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c == 0xe0) {
      need = 2, lo = 0xa0;
    } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
      need = 2;
    } else if (c == 0xed) {
      need = 2, hi = 0x9f;
    } else if (c == 0xf0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
      need = 3;
    } else if (c == 0xf4) {
      need = 3, hi = 0x8f;
    } else {
      // A byte that can start no sequence becomes one U+FFFD by itself, and the walk moves on one
      // byte.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    // The walk stops at the first byte out of range and does not consume it, so that byte is read
    // again as a possible lead. For E2 82 41, the 82 passes, the 41 fails with j = i + 2, and one
    // U+FFFD is written; the next round copies "A".
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const std::uint8_t first_lo = k == 0 ? lo : 0x80, first_hi = k == 0 ? hi : 0xbf;
      if (j >= n || b(j) < first_lo || b(j) > first_hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(raw + i, j - i);
    } else {
      out += kReplacement;  // the maximal subpart [i, j) becomes one U+FFFD
    }
    i = j;
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Valid text is copied unchanged, so its own size is the usual final size; each replacement adds
  // up to three bytes.
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

// The caller keeps cp at most U+10FFFF. For U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | 0x29 =
// 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t count_code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Pads by code points. "é" at width 3 counts 1, so two spaces are appended, giving 4 bytes.
std::string pad_right(std::string text, std::size_t width) {
  const std::size_t n = count_code_points(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  // Repaired first, so every lead byte that is kept begins a whole character.
  std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Once max_chars characters are counted, i sits on the next lead byte, and the cut happens
    // there. For "héllo" and 2, the cut is resize(3), giving "hé"; max_chars 0 gives empty text.
    if (count == max_chars) {
      valid.resize(i);
      break;
    }
    ++count;
  }
  return valid;
}

// ---- White space ----

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  // Reads s[i + k] without its own check; every use below is guarded by `left`.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // An i at or past the end leaves 0 bytes, so the answer is 0.
  const std::size_t left = i < s.size() ? s.size() - i : 0;
  if (left >= 1 && ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20)) return 1;
  if (left >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3) {
    // The three bytes are packed into one number, so the spaces compare as integers: U+3000 (E3 80
    // 80) is 0xE38080. The range test is exact only because its first two bytes, E2 80, are fixed.
    const std::uint32_t cp = (b(0) << 16) | (b(1) << 8) | b(2);
    if (cp == 0xE19A80 ||                      // U+1680
        (cp >= 0xE28080 && cp <= 0xE2808A) ||  // U+2000..U+200A
        cp == 0xE280A8 || cp == 0xE280A9 ||    // U+2028, U+2029
        cp == 0xE280AF || cp == 0xE2819F ||    // U+202F, U+205F
        cp == 0xE38080)                        // U+3000
      return 3;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = unicode_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: find the last position after which only white space follows.
  std::size_t end = 0;
  // Walks forward, jumping whole spaces. Every other byte, including a continuation byte, moves
  // `end` just past itself. For "a" followed by U+3000, end stays 1.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = unicode_space_at(s, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(0, end);
}

std::string_view trim_ascii_space(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kAsciiSpace);
  // Empty or all-space text gives the empty view, and the last search below then always finds a
  // byte.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

// ---- Hexadecimal ----

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xA5 gives "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

// ---- Internet addresses ----

namespace {

void append_hex_group(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  // Leading zero digits are dropped, but the last digit is always written, so 0 gives "0" and
  // 0x0db8 gives "db8".
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0x0f;
    if (d || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
}

void append_ipv4(std::string& out, std::span<const std::uint8_t> b) {
  char buf[15];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) buf[n++] = '.';
    const unsigned v = b[i];
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  out.append(buf, n);
}

}  // namespace

std::string ipv4_text(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return {};
  std::string out;
  append_ipv4(out, b);
  return out;
}

std::string ipv6_text(std::span<const std::uint8_t> b) {
  if (b.size() < 16) return {};
  std::array<std::uint16_t, 8> g{};
  // Each group is two bytes, read high byte first.
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  std::string out;
  out.reserve(39);
  // RFC 5952 section 5: IPv4-mapped addresses keep the dotted quad.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    out = "::ffff:";
    // The quad is the last four of the sixteen bytes.
    append_ipv4(out, b.subspan(12));
    return out;
  }
  // RFC 5952 section 4.2: the longest run of two or more zero groups is
  // compressed, the first one on a tie.
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strict > keeps the earlier run on a tie.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is not compressed; it is written as "0".
  if (best_len < 2) best = 8;
  for (std::size_t i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // A colon separates groups, except at the start and right after "::". For
    // 2001:db8:0:0:0:0:2:1, best = 2 and best_len = 4, giving "2001:db8::2:1".
    if (!out.empty() && out.back() != ':') out += ':';
    append_hex_group(out, g[i]);
    ++i;
  }
  return out;
}

}  // namespace lorquin
