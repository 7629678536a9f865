#include "probes/src/procs.hpp"

#include "probes/src/files.hpp"
#include "probes/src/number.hpp"
#include "probes/src/text.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

namespace lorquin {
namespace {

// The file's bytes, at most `max`; past that the file is refused or cut.
std::optional<std::string> read_bytes(const std::string& path, std::size_t max, Overrun overrun) {
  auto read = read_regular_file(path, max, overrun);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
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

// unicode_space_at with the ASCII answers given here: kernel tables and
// /proc files are ASCII, and a call per character of a large table costs.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  return unicode_space_at(text, i);
}

// The bytes of ASCII white space: U+0009 to U+000D and U+0020.
constexpr std::array<bool, 256> kAsciiSpaceByte = [] {
  std::array<bool, 256> space{};
  for (const unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) space[c] = true;
  return space;
}();

// Calls `each` with every word of `text` in order until it returns false.
template <typename Each>
void walk_words(std::string_view text, Each each) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = space_at(text, i);
    if (len != 0) {
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < text.size()) {
      // Printable ASCII is never white space: no need to look further.
      const auto c = static_cast<unsigned char>(text[i]);
      if (c > ' ' && c < 0x7F) {
        ++i;
        continue;
      }
      if (space_at(text, i) != 0) break;
      ++i;
    }
    if (!each(text.substr(start, i - start))) return;
  }
}

// Words of `text` as views into it.
std::vector<std::string_view> word_views(std::string_view text) {
  std::vector<std::string_view> words;
  walk_words(text, [&](std::string_view word) {
    words.push_back(word);
    return true;
  });
  return words;
}

// A decimal floating-point number ("12", "-1.5e3", ".5", "7.") or inf,
// infinity and nan in any letter case; nothing else around it.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  if (body.find('(') != std::string_view::npos) return std::nullopt;              // no "nan(...)"
  if (body.find_first_of("xXpP") != std::string_view::npos) return std::nullopt;  // no hex
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                   std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small gives 0, as a decimal reader rounds.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::string proc_path(std::string_view proc_root, std::string_view rel) {
  std::string out(proc_root);
  out += '/';
  out += rel;
  return out;
}

}  // namespace

std::optional<std::string> read_text_file(const std::string& path) {
  auto bytes = read_bytes(path, kMaxTextFileBytes, Overrun::refuse);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*bytes);
  if (trimmed.size() == bytes->size()) return bytes;
  return std::string(trimmed);
}

std::size_t first_words(std::string_view text, std::span<std::string_view> out) {
  std::size_t found = 0;
  if (out.empty()) return 0;
  if (ascii_prefix(text) == text.size()) {
    // No white space of more than one byte can occur: a table row of the
    // kernel is split in one tight pass.
    const char* at = text.data();
    const char* const end = at + text.size();
    while (found < out.size()) {
      while (at != end && kAsciiSpaceByte[static_cast<unsigned char>(*at)]) ++at;
      if (at == end) break;
      const char* const start = at;
      while (at != end && !kAsciiSpaceByte[static_cast<unsigned char>(*at)]) ++at;
      out[found++] = std::string_view(start, static_cast<std::size_t>(at - start));
    }
    return found;
  }
  walk_words(text, [&](std::string_view word) {
    out[found++] = word;
    return found < out.size();
  });
  return found;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view w : word_views(text)) words.emplace_back(w);
  return words;
}

std::expected<std::vector<std::int32_t>, std::string> list_pids(std::string_view proc_root) {
  std::vector<std::int32_t> pids;
  const std::string root(proc_root);
  const auto listed = for_each_dir_entry(root, [&](std::string_view name) {
    if (auto pid = parse_int<std::int32_t>(name)) pids.push_back(*pid);
  });
  if (!listed) return std::unexpected(path_error_text(root, listed.error()));
  return pids;
}

MemoryInfo read_meminfo(std::string_view proc_root) {
  MemoryInfo info;
  auto text = read_text_file(proc_path(proc_root, "meminfo"));
  if (!text) return info;
  std::map<std::string_view, std::uint64_t> kb;
  for_each_line(*text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto words = word_views(line.substr(colon + 1));
    if (words.empty()) return;
    auto value = parse_u64(words.front());
    if (!value) return;
    // Every value is taken as kB, the file's unit.
    kb[line.substr(0, colon)] = saturating_mul(*value, 1024);
  });
  auto get = [&](std::string_view key) {
    auto it = kb.find(key);
    return it == kb.end() ? std::uint64_t{0} : it->second;
  };
  info.total = get("MemTotal");
  if (kb.contains("MemAvailable")) {
    info.available = get("MemAvailable");
  } else {
    std::uint64_t sum = get("MemFree");
    for (std::string_view key : {"Cached", "Buffers"}) {
      sum = saturating_add(sum, get(key));
    }
    info.available = sum;
  }
  std::uint64_t swap_total = get("SwapTotal"), swap_free = get("SwapFree");
  info.swap_used = swap_total > swap_free ? swap_total - swap_free : 0;
  return info;
}

double boot_time(std::string_view proc_root) {
  auto text = read_text_file(proc_path(proc_root, "stat"));
  if (!text) return 0;
  double btime = 0;
  for_each_line(*text, [&](std::string_view line) {
    if (!line.starts_with("btime ")) return false;
    const auto v = parse_f64(trim_unicode_space(line.substr(6)));
    if (v) btime = *v;
    return v.has_value();
  });
  return btime;
}

CpuTimes cpu_times(std::string_view proc_root) {
  CpuTimes times;
  auto text = read_text_file(proc_path(proc_root, "stat"));
  if (!text) return times;
  // user, nice, system, idle, iowait, irq, softirq, steal; the guest counters
  // after them are already inside user and nice.
  constexpr std::size_t kCountedFields = 8;
  for_each_line(*text, [&](std::string_view line) {
    auto words = word_views(line);
    if (words.empty() || words[0].size() < 3 || !words[0].starts_with("cpu")) return;
    std::vector<double> nums;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (auto v = parse_f64(words[i])) nums.push_back(*v);
    }
    if (nums.size() < 4) return;
    double total = 0;
    for (std::size_t i = 0; i < nums.size() && i < kCountedFields; ++i) total += nums[i];
    double idle = nums[3] + (nums.size() > 4 ? nums[4] : 0);
    CpuSample sample{total - idle, total};
    if (words[0].size() == 3) {
      times.all = sample;
    } else {
      times.cores.push_back(sample);
    }
  });
  return times;
}

std::string_view state_label(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'Z': return "zombie";
    case 'X':
    case 'x': return "dead";
    case 'K': return "wake-kill";
    case 'W': return "waking";
    case 'I': return "idle";
    case 'P': return "parked";
    default: return "?";
  }
}

namespace {

// cmdline holds NUL-ended arguments; a process that rewrote it into one
// string has no NUL, and its words are split at spaces instead.
std::vector<std::string> split_cmdline(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  char sep = text.find('\0') != std::string_view::npos ? '\0' : ' ';
  for (;;) {
    std::size_t at = text.find(sep);
    args.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  while (!args.empty() && args.back().empty()) args.pop_back();
  return args;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return lossy_utf8(buf);
    }
    if (buf.size() >= kMaxLinkBytes) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::int64_t real_uid(std::string_view proc_root, std::int32_t pid) {
  auto text = read_text_file(proc_path(proc_root, std::to_string(pid) + "/status"));
  if (!text) return -1;
  std::int64_t uid = -1;
  for_each_line(*text, [&](std::string_view line) {
    if (!line.starts_with("Uid:")) return false;
    auto words = word_views(line);
    if (words.size() >= 2) uid = parse_int<std::int64_t>(words[1]).value_or(-1);
    return true;
  });
  return uid;
}

}  // namespace

std::optional<ProcessRecord> read_proc(std::int32_t pid, std::uint64_t page_size, double boot_secs,
                                       double ticks_per_sec, std::string_view proc_root) {
  const std::string dir = proc_path(proc_root, std::to_string(pid));
  // The name between the parentheses may hold anything, so it is taken up to
  // the last ")", and the fields start after it.
  auto raw = read_bytes(dir + "/stat", kMaxTextFileBytes, Overrun::refuse);
  if (!raw) return std::nullopt;
  const std::string stat = lossy_utf8(*raw);
  std::size_t open = stat.find('(');
  std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string_view comm = std::string_view(stat).substr(open + 1, close - open - 1);
  std::string_view rest;
  if (close + 1 < stat.size()) {
    std::size_t skip = decode_utf8(stat, close + 1)->len;
    rest = std::string_view(stat).substr(close + 1 + skip);
  }
  // fields[k] is stat field k + 3 of proc(5): fields[0] the state, ...
  auto fields = word_views(rest);
  constexpr std::size_t kRssIndex = 24 - 3;
  if (fields.size() <= kRssIndex) return std::nullopt;
  auto field = [&](int number) { return fields[static_cast<std::size_t>(number - 3)]; };
  auto time_field = [&](int number) { return parse_f64(field(number)).value_or(0); };

  ProcessRecord rec;
  rec.pid = pid;
  rec.ppid = parse_int<std::int32_t>(field(4)).value_or(0);
  rec.state = state_label(field(3).front());
  std::int64_t rss_pages = parse_int<std::int64_t>(field(24)).value_or(0);
  rec.rss = saturating_mul(rss_pages < 0 ? 0 : static_cast<std::uint64_t>(rss_pages), page_size);
  rec.start = boot_secs + time_field(22) / ticks_per_sec;
  rec.cpu = (time_field(14) + time_field(15)) / ticks_per_sec;
  rec.nice = parse_int<std::int64_t>(field(19)).value_or(0);
  rec.threads = parse_int<std::int64_t>(field(20)).value_or(0);

  if (auto cmdline = read_bytes(dir + "/cmdline", kMaxCmdlineBytes, Overrun::keep_head)) {
    rec.args = split_cmdline(lossy_utf8(*cmdline));
  }
  // The kernel cuts command names at 15 bytes; the first argument then often
  // carries the whole name.
  constexpr std::size_t kCommCut = 15;
  rec.name = std::string(comm);
  if (comm.size() >= kCommCut && !rec.args.empty()) {
    std::string_view first = rec.args.front();
    std::size_t slash = first.rfind('/');
    std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
    if (base.size() >= comm.size() && base.starts_with(comm)) rec.name = std::string(base);
  }
  rec.uid = real_uid(proc_root, pid);
  rec.exe = read_link(dir + "/exe");
  return rec;
}

std::vector<ProcessRecord> list_procs(std::string_view proc_root) {
  const double boot = boot_time(proc_root);
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  const double ticks_per_sec = ticks > 0 ? static_cast<double>(ticks) : 100.0;
  const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  std::vector<ProcessRecord> procs;
  const auto pids = list_pids(proc_root);
  // The command line's readers show what they could read.
  if (!pids) return procs;
  for (std::int32_t pid : *pids) {
    if (auto rec = read_proc(pid, page_size, boot, ticks_per_sec, proc_root)) {
      procs.push_back(std::move(*rec));
    }
  }
  return procs;
}

std::optional<std::int32_t> find_own_process(std::string_view name, std::string_view proc_root) {
  const auto uid = static_cast<std::int64_t>(::getuid());
  const auto self = static_cast<std::int32_t>(::getpid());
  for (const ProcessRecord& rec : list_procs(proc_root)) {
    if (rec.uid != uid || rec.pid == self) continue;
    if (rec.name == name) return rec.pid;
    for (const std::string& arg : rec.args) {
      if (arg.find(name) != std::string::npos) return rec.pid;
    }
  }
  return std::nullopt;
}

}  // namespace lorquin
