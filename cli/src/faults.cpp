#include "cli/src/faults.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/src/faults.hpp"
#include "api/src/util.hpp"
#include "cli/src/terminal_safe.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kChildPrefix = "   \u2514 ";
constexpr std::string_view kIndent = "          ";
constexpr std::size_t kSeverityWidth = 9;
constexpr std::size_t kStateWidth = 8;

const std::string* text_field(const ordered_json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const ordered_json& row, const char* key) {
  const std::string* text = text_field(row, key);
  return text ? *text : std::string();
}

// Truncation toward zero with saturation; NaN gives 0.
std::int64_t saturate_to_int64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

std::int64_t number_as_int64(const ordered_json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
  }
  if (value.is_number_float()) return saturate_to_int64(value.get<double>());
  return 0;
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += n;
  return cp;
}


// The C.UTF-8 character data for one listing; none when not installed.
class Utf8Ctype {
 public:
  Utf8Ctype() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {}
  ~Utf8Ctype() {
    if (locale_ != static_cast<locale_t>(nullptr)) ::freelocale(locale_);
  }
  Utf8Ctype(const Utf8Ctype&) = delete;
  Utf8Ctype& operator=(const Utf8Ctype&) = delete;

  // Upper case by the Unicode character data (one code point to one); plain
  // ASCII rules when the locale is missing.
  std::string upper(std::string_view text) const {
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
      char32_t cp = next_code_point(valid, i);
      if (locale_ != static_cast<locale_t>(nullptr))
        cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), locale_));
      else if (cp >= 'a' && cp <= 'z')
        cp -= 'a' - 'A';
      append_utf8(out, cp);
    }
    return out;
  }

 private:
  locale_t locale_;
};

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Left-aligned in `width` characters; longer text is not cut.
std::string pad(std::string text, std::size_t width) {
  const std::size_t n = code_points(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

bool is_serious(const ordered_json& row) {
  const std::string* state = text_field(row, "state");
  const std::string* severity = text_field(row, "severity");
  return state && *state == "active" && severity && (*severity == "major" || *severity == "critical");
}

}  // namespace

FaultSortKey fault_sort_key(const ordered_json& row) {
  FaultSortKey key;
  if (!row.is_object()) return key;
  const std::string* state = text_field(row, "state");
  key.state_rank = state && *state == "cleared" ? 1 : 0;
  if (const std::string* severity = text_field(row, "severity")) {
    constexpr std::string_view kRanked[] = {"critical", "major", "minor", "warning"};
    for (int i = 0; i < 4; ++i)
      if (*severity == kRanked[i]) key.severity_rank = i;
  }
  if (auto it = row.find("last_seen"); it != row.end()) key.last_seen = number_as_int64(*it);
  return key;
}

bool fault_listed_before(const FaultSortKey& a, const FaultSortKey& b) {
  if (a.state_rank != b.state_rank) return a.state_rank < b.state_rank;
  if (a.severity_rank != b.severity_rank) return a.severity_rank < b.severity_rank;
  return a.last_seen > b.last_seen;
}

std::string fault_lines(const ordered_json& row) {
  const Utf8Ctype ctype;
  const bool child = text_field(row, "parent") != nullptr;
  std::string count_text;
  if (auto it = row.find("count");
      it != row.end() && it->is_number_integer() && number_as_int64(*it) >= 2)
    count_text = fmt::format(" (\u00D7{})", number_as_int64(*it));
  double first_seen = 0;
  if (auto it = row.find("first_seen"); it != row.end() && it->is_number()) first_seen = it->get<double>();

  std::string out = fmt::format(
      "{}{} {} {}{}  since {}\n", child ? kChildPrefix : std::string_view(),
      pad(terminal_safe(ctype.upper(text_or_empty(row, "severity"))), kSeverityWidth),
      pad(terminal_safe(text_or_empty(row, "state")), kStateWidth),
      terminal_safe(text_or_empty(row, "title")), count_text,
      format_local_time("%Y-%m-%d %H:%M", first_seen));
  if (!child) {
    if (const std::string* detail = text_field(row, "detail"); detail && !detail->empty())
      out += fmt::format("{}{}\n", kIndent, terminal_safe(*detail));
    if (const std::string* fix = text_field(row, "fix"); fix && !fix->empty())
      out += fmt::format("{}Fix: {}\n", kIndent, terminal_safe(*fix));
  }
  return out;
}

std::expected<bool, std::string> print_faults(const Args& args) {
  auto db = open_db(/*read_only=*/true);
  if (!db) return std::unexpected(db.error().message);
  const bool all = has_flag(args, "--all");
  auto report = read_faults(*db, parse_query(all ? "all=1" : ""));
  if (!report) return std::unexpected(report.error().message);

  if (has_flag(args, "--json")) {
    write_out(dump_json(*report, 2) + "\n");
    return false;
  }

  const FaultsReport& read = *report;
  const auto faults_it = read.find("faults");
  if (faults_it == read.end() || !faults_it->is_array() || faults_it->empty()) {
    write_out(all ? "No faults.\n" : "No faults open.\n");
    return false;
  }

  std::vector<std::pair<FaultSortKey, const ordered_json*>> rows;
  rows.reserve(faults_it->size());
  for (const ordered_json& row : *faults_it) rows.emplace_back(fault_sort_key(row), &row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return fault_listed_before(a.first, b.first); });

  std::string text;
  bool serious = false;
  for (const auto& [key, row] : rows) {
    text += fault_lines(*row);
    serious = serious || is_serious(*row);
  }
  write_out(text);
  return serious;
}

}  // namespace lorquin
