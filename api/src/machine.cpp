/*
 * Gets this machine's host name and operating system name, each with a fallback when the system
 * source fails. The _from variants take the source as a parameter, a function or a file path, so
 * either lookup can run against another source.
 */
#include "api/src/machine.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "probes/src/files.hpp"
#include "probes/src/text.hpp"

namespace lorquin {
namespace {

constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

}  // namespace

std::string host_name() { return host_name_from(&::gethostname); }

std::string host_name_from(HostNameSource source) {
  std::array<char, 256> buf{};
  if (source(buf.data(), buf.size()) != 0) return "localhost";
  // strnlen bounds the scan at the buffer's 256 bytes in case the name fills it without a
  // terminator, and bytes that are not valid UTF-8 are decoded lossily rather than rejected.
  return lossy_utf8(std::string_view(buf.data(), ::strnlen(buf.data(), buf.size())));
}

std::string os_pretty_name() { return os_pretty_name_from("/etc/os-release"); }

std::string os_pretty_name_from(const std::string& os_release_path) {
  if (auto text = read_file_bytes(os_release_path, kMaxOsReleaseBytes); text && is_valid_utf8(*text)) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    std::optional<std::string> pretty;
    for_each_line(*text, [&](std::string_view line) {
      if (!line.starts_with(kKey)) return false;
      std::string_view value = trim_ascii_space(line.substr(kKey.size()));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      pretty = std::string(value);
      return true;
    });
    if (pretty) return *pretty;
  }
  // Reached when the file is missing, too large, not UTF-8 or has no PRETTY_NAME line. A failed
  // uname gives "Linux " with nothing after it.
  utsname names{};
  const char* release = ::uname(&names) == 0 ? names.release : "";
  return std::string("Linux ") + release;
}

}  // namespace lorquin
