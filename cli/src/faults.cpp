/*
 * Lists the faults read from the database, which is opened read-only. Each fault object gets a
 * FaultSortKey, the rows are stably sorted with fault_listed_before and rendered by fault_lines,
 * and print_faults reports whether any listed row is an active major or critical fault. The sorted
 * rows are pointers into the report, which stays alive until the listing is written. JSON output
 * skips sorting and rendering.
 */
#include "cli/src/faults.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/src/faults.hpp"
#include "api/src/localtime.hpp"
#include "api/src/util.hpp"
#include "cli/src/terminal_safe.hpp"
#include "cli/src/upper_case.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/text.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kChildPrefix = "   \u2514 ";
constexpr std::string_view kIndent = "          ";
constexpr std::size_t kSeverityWidth = 9;
constexpr std::size_t kStateWidth = 8;

// A number toward zero as a signed 64-bit integer, saturating; 0 for what is
// not a number. Integers are taken exactly, not through a double.
std::int64_t number_as_int64(const ordered_json& value) {
  // Integers are tried first, so a value such as 2^63-1 is kept exactly; other numbers saturate.
  if (const auto exact = json_int64(value)) return *exact;
  return saturating_int64(json_number(value).value_or(0));
}

bool is_serious(const ordered_json& row) {
  const std::string* state = json_member_string(row, "state");
  const std::string* severity = json_member_string(row, "severity");
  // Both members must be present; a row without a state or a severity is never serious.
  return state && *state == "active" && severity && (*severity == "major" || *severity == "critical");
}

}  // namespace

FaultSortKey fault_sort_key(const ordered_json& row) {
  FaultSortKey key;
  // A row that is not an object keeps the defaults, so it sorts among the open faults after every
  // ranked severity.
  if (!row.is_object()) return key;
  const std::string* state = json_member_string(row, "state");
  key.state_rank = state && *state == "cleared" ? 1 : 0;
  if (const std::string* severity = json_member_string(row, "severity")) {
    constexpr std::string_view kRanked[] = {"critical", "major", "minor", "warning"};
    // Matching is exact, so "Critical" keeps rank 9.
    for (int i = 0; i < 4; ++i)
      if (*severity == kRanked[i]) key.severity_rank = i;
  }
  if (auto it = row.find("last_seen"); it != row.end()) key.last_seen = number_as_int64(*it);
  return key;
}

bool fault_listed_before(const FaultSortKey& a, const FaultSortKey& b) {
  if (a.state_rank != b.state_rank) return a.state_rank < b.state_rank;
  if (a.severity_rank != b.severity_rank) return a.severity_rank < b.severity_rank;
  // Equal keys give false both ways, so the stable sort keeps the report's order for them.
  return a.last_seen > b.last_seen;
}

std::string fault_lines(const ordered_json& row) {
  // A row with a text "parent" is drawn indented under its parent and without detail or fix lines.
  const bool child = json_member_string(row, "parent") != nullptr;
  std::string count_text;
  // Only an integer of at least 2 is shown: count 3 gives " (×3)", while 1 or 2.5 add nothing.
  if (auto it = row.find("count");
      it != row.end() && it->is_number_integer() && number_as_int64(*it) >= 2)
    count_text = fmt::format(" (\u00D7{})", number_as_int64(*it));
  double first_seen = 0;
  // A missing or non-numeric first_seen is passed on as 0.
  if (auto it = row.find("first_seen"); it != row.end() && it->is_number()) first_seen = it->get<double>();

  std::string out = fmt::format(
      "{}{} {} {}{}  since {}\n", child ? kChildPrefix : std::string_view(),
      pad_right(terminal_safe(unicode_upper(json_member_string_or(row, "severity"))), kSeverityWidth),
      pad_right(terminal_safe(json_member_string_or(row, "state")), kStateWidth),
      terminal_safe(json_member_string_or(row, "title")), count_text,
      format_local_time("%Y-%m-%d %H:%M", first_seen));
  if (!child) {
    if (const std::string* detail = json_member_string(row, "detail"); detail && !detail->empty())
      out += fmt::format("{}{}\n", kIndent, terminal_safe(*detail));
    if (const std::string* fix = json_member_string(row, "fix"); fix && !fix->empty())
      out += fmt::format("{}Fix: {}\n", kIndent, terminal_safe(*fix));
  }
  return out;
}

std::expected<bool, std::string> print_faults(const Args& args) {
  auto db = open_db(/*read_only=*/true);
  if (!db) return std::unexpected(db.error().message);
  const bool all = has_flag(args, "--all");
  // --all is passed to the database as the query "all=1".
  auto report = read_faults(*db, parse_query(all ? "all=1" : ""));
  if (!report) return std::unexpected(report.error().message);

  if (has_flag(args, "--json")) {
    write_json_out(*report);
    // JSON output never reports a serious fault, so its exit status is 0.
    return false;
  }

  const FaultsReport& read = *report;
  const auto faults_it = read.find("faults");
  // A missing, non-array or empty list all give the same message.
  if (faults_it == read.end() || !faults_it->is_array() || faults_it->empty()) {
    write_out(all ? "No faults.\n" : "No faults open.\n");
    return false;
  }

  std::vector<std::pair<FaultSortKey, const ordered_json*>> rows;
  rows.reserve(faults_it->size());
  for (const ordered_json& row : *faults_it) rows.emplace_back(fault_sort_key(row), &row);
  // Stable, so faults with equal keys keep the report's order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return fault_listed_before(a.first, b.first); });

  std::string text;
  bool serious = false;
  for (const auto& [key, row] : rows) {
    text += fault_lines(*row);
    // Child rows count too, so a serious fault listed under a parent also makes the status 1.
    serious = serious || is_serious(*row);
  }
  write_out(text);
  return serious;
}

}  // namespace lorquin
