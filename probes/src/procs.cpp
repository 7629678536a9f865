#include "probes/src/procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

namespace lorquin {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Overrun { refuse, cut };

// The file's bytes, at most `max`; past that the file is refused or cut.
std::optional<std::string> read_bytes(const std::string& path, std::size_t max, Overrun overrun) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max) {
      if (overrun == Overrun::refuse) return std::nullopt;
      out.append(buf, max - out.size());
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (RFC 3629 section 4: no overlongs, no surrogates, nothing past U+10FFFF).
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= s.size() || byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Length in bytes of the white-space character at s[i], or 0. White space is
// the Unicode White_Space set: the ASCII controls 9-13 and space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
  if (c == 0xE2 && b(i + 1) == 0x80) {
    unsigned char t = b(i + 2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  return 0;
}

// Length of the white-space character that ends s[0, end), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

// Signed decimal with an optional sign, digits only, no overflow: "+12", "-3".
template <typename Int>
std::optional<Int> parse_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s == "-") return std::nullopt;
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim_white(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = space_at(s, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t len = space_before(s, end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> read_text_file(const std::string& path) {
  auto bytes = read_bytes(path, kMaxTextFileBytes, Overrun::refuse);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  std::string_view trimmed = trim_white(*bytes);
  if (trimmed.size() == bytes->size()) return bytes;
  return std::string(trimmed);
}

std::optional<std::string> read_trimmed(const std::string& path) { return read_text_file(path); }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = space_at(text, i);
    if (len != 0) {
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) ++i;
    words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::int32_t> list_pids(std::string_view proc_root) {
  std::vector<std::int32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(std::string(proc_root).c_str()), ::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto pid = parse_int<std::int32_t>(entry->d_name)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::int32_t> proc_pids(std::string_view proc_root) { return list_pids(proc_root); }

}  // namespace lorquin
