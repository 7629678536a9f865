/*
 * Gathers the status command's report and turns it into text. print_status reads the database
 * summary and, with --more or --all, live readings, network, alerts, sections, info and terminal
 * sessions, together with the relay and sharing live state, into one ordered JSON report; the
 * first database failure returns its message before anything is written. With --json the report is
 * written whole. Otherwise status_view builds the text view from the report, the relay view, the
 * live states and the current time, adding each line through Lines, which makes it terminal-safe.
 * health_verdict, faults_text, relay_text and format_bytes each derive a single field.
 */
#include "cli/src/status.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/src/localtime.hpp"
#include "api/src/read.hpp"
#include "api/src/summary.hpp"
#include "api/src/termhost.hpp"
#include "api/src/util.hpp"
#include "cli/src/terminal_safe.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "probes/src/text.hpp"

namespace lorquin {

using ojson = nlohmann::ordered_json;

namespace {

// More interfaces than this are not listed in the network part of the view.
constexpr std::size_t kMaxShownInterfaces = 8;
// Alerts newer than this many seconds count as recent.
constexpr double kRecentAlertSecs = 86400;
// A reading older than this means the agent has stopped recording.
constexpr double kStaleReadingSecs = 60;
// A "disk_pct" above this gives the amber full-drive verdict, whose text also says 90, so the two
// change together.
constexpr double kFullDrivePct = 90;
// A "temp" above this many degrees Celsius gives the amber running-hot verdict.
constexpr double kHotCelsius = 90;

// When json_number yields no number for `v`, the fallback stands in.
double number_or(const ojson& v, double fallback) { return json_number(v).value_or(fallback); }

std::string compact(const ojson& v) {
  return dump_json(v);
}

// Example: enabled, three "allowed" entries and "ask" true give "on, 3 allowed device(s), asks
// each time"; an "allowed" that is not an array counts as 0.
std::string terminal_text(const ojson& terminal) {
  if (!json_is_true(member_or_null(terminal, "enabled"))) return "off";
  const ojson& allowed = member_or_null(terminal, "allowed");
  const std::size_t n = allowed.is_array() ? allowed.size() : 0;
  return fmt::format("on, {} allowed device(s), {}", n,
                     json_is_true(member_or_null(terminal, "ask")) ? "asks each time" : "no prompt");
}

std::string sharing_text(const ojson& sharing_live) {
  if (!json_is_true(member_or_null(sharing_live, "running"))) return "off";
  // The port is written as its JSON text, whatever type it holds.
  return fmt::format("on, port {}", compact(member_or_null(sharing_live, "port")));
}

class Lines {
 public:
  template <typename... T>
  void add(fmt::format_string<T...> format, T&&... values) {
    // Each line is made safe whole: the templates hold no control characters,
    // so only recorded text can be changed by it.
    out_ += terminal_safe(fmt::format(format, std::forward<T>(values)...));
    out_ += '\n';
  }
  // Moves the collected text out, so it is called once, after the last add.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Counts the alerts whose "ts" lies within 24 hours of `now`; an alert without a number there
// counts as time 0 and so is never recent. The first recent alert in array order is the one named
// as latest.
void add_alerts_line(Lines& lines, const ojson& alerts, double now) {
  std::size_t recent = 0;
  const ojson* newest = nullptr;
  if (alerts.is_array()) {
    for (const ojson& alert : alerts) {
      // Example: now 100000 and ts 20000 differ by 80000, under 86400, so the alert counts.
      if (now - number_or(member_or_null(alert, "ts"), 0) < kRecentAlertSecs) {
        if (newest == nullptr) newest = &alert;
        ++recent;
      }
    }
  }
  std::string latest;
  if (newest != nullptr)
    latest = fmt::format(", latest: {} ({} ago)", json_member_string_or(*newest, "title", "?"),
                         format_age(now - number_or(member_or_null(*newest, "ts"), 0)));
  lines.add("Alerts      {} in the last 24 h{}", recent, latest);
}

// Lists at most eight interfaces that are up; interfaces that are down are skipped and do not
// count toward the limit. Gateway, internet and public IP lines follow only for the values
// present.
void add_network_lines(Lines& lines, const ojson& netinfo) {
  const ojson& ifaces = member_or_null(netinfo, "ifaces");
  if (ifaces.is_array()) {
    std::size_t shown = 0;
    for (const ojson& iface : ifaces) {
      if (shown == kMaxShownInterfaces) break;
      if (!json_is_true(member_or_null(iface, "up"))) continue;
      ++shown;
      std::string link;
      // A zero, negative or missing speed leaves the link part out.
      if (const auto speed = json_number(member_or_null(iface, "speed")); speed && *speed > 0)
        link = fmt::format("  link {:.0f} Mb/s", *speed);
      lines.add("  {} {} ↓ {}/s  ↑ {}/s{}", pad_right(json_member_string_or(iface, "name", "?"), 12),
                pad_right(json_member_string_or(iface, "kind", ""), 8),
                format_bytes(number_or(member_or_null(iface, "rx_bps"), 0)),
                format_bytes(number_or(member_or_null(iface, "tx_bps"), 0)), link);
    }
  }
  const ojson& latency = member_or_null(netinfo, "latency");
  if (const auto gw = json_number(member_or_null(latency, "gw_ms")))
    lines.add("  {} {} {:.1f} ms, {:.0f}% loss", pad_right("gateway", 12),
              json_member_string_or(latency, "gateway", ""), *gw, number_or(member_or_null(latency, "gw_loss"), 0));
  if (const auto host = json_number(member_or_null(latency, "host_ms")))
    lines.add("  {} {} {:.1f} ms, {:.0f}% loss", pad_right("internet", 12),
              json_member_string_or(latency, "host", ""), *host, number_or(member_or_null(latency, "host_loss"), 0));
  if (const std::string* ip = json_member_string(netinfo, "public_ip")) lines.add("  public IP    {}", *ip);
}

}  // namespace

// Decimal units, one decimal place: 999 gives "999 B"; 1500000 gives 1500 KB, which is still at
// least 1000, so it is divided again to "1.5 MB".
std::string format_bytes(double value) {
  if (value < 1000) return fmt::format("{:.0f} B", value);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double scaled = value / 1000;
  std::size_t divisions = 1;
  // Division stops at the last unit, so 5e15 shows as "5000.0 TB".
  while (scaled >= 1000 && divisions < std::size(kUnits)) {
    scaled /= 1000;
    ++divisions;
  }
  return fmt::format("{:.1f} {}", scaled, kUnits[divisions - 1]);
}

// The checks run in order and the first match wins. Red comes when the agent is not running or its
// last reading is over 60 seconds old, and a missing age counts as infinitely old. The amber
// checks follow for drive fullness, drive warnings and temperature, in that order, and any of
// those fields that is missing counts as 0.
std::string health_verdict(const ojson& report) {
  const ojson& summary = member_or_null(report, "summary");
  const double age = number_or(member_or_null(summary, "age"), std::numeric_limits<double>::infinity());
  if (!json_is_true(member_or_null(report, "agent")) || age > kStaleReadingSecs)
    return "RED: the agent is not recording";
  if (number_or(member_or_null(summary, "disk_pct"), 0) > kFullDrivePct)
    return "AMBER: a drive is over 90% full";
  if (json_uint64(member_or_null(summary, "drive_warnings")).value_or(0) != 0)
    return "AMBER: a drive reports a health warning";
  if (number_or(member_or_null(summary, "temp"), 0) > kHotCelsius) return "AMBER: running hot";
  return "GREEN: all good";
}

// Severities are listed in fixed order, only those with a count of one or more: critical 2 and
// minor 1 give "2 critical, 1 minor  (lorquin faults)"; all missing or zero give "none open".
std::string faults_text(const ojson& counts) {
  static constexpr std::string_view kSeverities[] = {"critical", "major", "minor", "warning"};
  // Wider than the counts, so four extreme values cannot overflow the sum.
  __int128 total = 0;
  std::vector<std::string> parts;
  for (const auto severity : kSeverities) {
    // Floating-point and unsigned values above the signed range count as 0.
    const std::int64_t n = json_int64(member_or_null(counts, severity)).value_or(0);
    total += n;
    if (n >= 1) parts.push_back(fmt::format("{} {}", n, severity));
  }
  if (total == 0) return "none open";
  return fmt::format("{}  (lorquin faults)", fmt::join(parts, ", "));
}

// The url and device come from the stored identity, the connection state from the live relay
// value; not connected and no "error" there reads as "agent not running".
std::string relay_text(const RelayView& relay, const ojson& relay_live) {
  if (!relay.complete) return "not set up (lorquin join <code>)";
  if (json_is_true(member_or_null(relay_live, "connected")))
    return fmt::format("connected to {} as {}", relay.url, relay.device);
  return fmt::format("not connected ({})", json_member_string_or(relay_live, "error", "agent not running"));
}

// The header, health, resources, agent, helper, faults and relay lines always appear. Terminal,
// sharing, alerts and network are added with either flag, and the database, kernel and session
// lines only with `all`. The relay, sharing and terminal lines read the parameters and `inputs`,
// not the report's own "relay", "sharing" and "terminal" members.
std::string status_view(const ojson& report, const RelayView& relay, const ojson& relay_live,
                        const ojson& sharing_live, ViewFlags flags, const ViewInputs& inputs) {
  const ojson& s = member_or_null(report, "summary");
  Lines lines;
  lines.add("{} · {} · Lorquin {}", json_member_string_or(s, "host", "?"), json_member_string_or(s, "os", ""),
            json_member_string_or(s, "version", ""));
  lines.add("Health      {}", health_verdict(report));
  if (const auto cpu = json_number(member_or_null(s, "cpu")))
    lines.add("Processor   {:.0f}%  (load {:.2f})", *cpu, number_or(member_or_null(s, "load"), 0));
  const auto used = json_number(member_or_null(s, "mem_used"));
  const auto total = json_number(member_or_null(s, "mem_total"));
  if (used && total)
    lines.add("Memory      {} of {} ({:.0f}%)", format_bytes(*used), format_bytes(*total),
              *used * 100 / std::max(*total, 1.0));
  if (const auto disk = json_number(member_or_null(s, "disk_pct")))
    lines.add("Disk        fullest drive {:.0f}% used", *disk);
  lines.add("Network     ↓ {}/s  ↑ {}/s", format_bytes(number_or(member_or_null(s, "net_rx_bps"), 0)),
            format_bytes(number_or(member_or_null(s, "net_tx_bps"), 0)));
  if (const auto temp = json_number(member_or_null(s, "temp"))) lines.add("Temperature {:.0f} °C", *temp);
  if (const auto battery = json_number(member_or_null(s, "battery")))
    lines.add("Battery     {:.0f}%{}", *battery,
              json_is_true(member_or_null(s, "plugged")) ? " (plugged in)" : "");
  if (const ojson& apps = member_or_null(s, "top_apps"); apps.is_array() && !apps.empty()) {
    std::vector<std::string> parts;
    for (const ojson& app : apps)
      parts.push_back(fmt::format("{} {:.0f}%", json_member_string_or(app, "app", "?"),
                                  number_or(member_or_null(app, "cpu"), 0)));
    lines.add("Top apps    {}", fmt::join(parts, ", "));
  }
  lines.add("Uptime      {}", format_age(number_or(member_or_null(s, "uptime"), 0)));
  std::string last_reading;
  if (const auto age = json_number(member_or_null(s, "age")))
    last_reading = fmt::format(", last reading {} ago", format_age(*age));
  lines.add("Agent       {}{}", json_is_true(member_or_null(report, "agent")) ? "running" : "NOT RUNNING",
            last_reading);
  lines.add("Helper      {}", json_member_string_or(report, "helper", "?"));
  lines.add("Faults      {}", faults_text(member_or_null(s, "faults")));
  lines.add("Relay       {}", relay_text(relay, relay_live));

  // `all` alone also brings in this part, whatever `more` holds.
  if (flags.more || flags.all) {
    lines.add("Terminal    {}", terminal_text(inputs.terminal));
    lines.add("Sharing     {}", sharing_text(sharing_live));
    add_alerts_line(lines, member_or_null(report, "alerts"), inputs.now);
    add_network_lines(lines, member_or_null(report, "netinfo"));
  }
  if (flags.all) {
    const ojson& info = member_or_null(report, "info");
    const auto first = json_number(member_or_null(info, "first_sample"));
    lines.add("Database    {} ({}), history since {}", json_member_string_or(info, "db", "?"),
              format_bytes(number_or(member_or_null(info, "db_bytes"), 0)),
              first ? format_local_time("%Y-%m-%d", *first) : std::string("-"));
    lines.add("Kernel      {}", json_member_string_or(info, "kernel", "?"));
    if (inputs.sessions.is_array())
      for (const ojson& session : inputs.sessions)
        lines.add("Session     {} from {} since {}", json_member_string_or(session, "sid", ""),
                  json_member_string_or(session, "name", ""),
                  format_local_time("%H:%M", number_or(member_or_null(session, "started"), 0)));
  }
  return lines.take();
}

namespace {

std::string db_message(const DbError& error) { return error.message; }

}  // namespace

std::expected<int, std::string> print_status(const Args& args) {
  const bool all = has_flag(args, "--all");
  // --all implies --more, so the reads below follow from either flag.
  const bool more = all || has_flag(args, "--more");
  // Everything is read before anything is printed, so a failure leaves
  // standard output empty.
  auto db = open_db(/*read_only=*/true);
  // Each read returns at its first failure with that error's message, so standard output stays
  // empty.
  if (!db) return std::unexpected(db_message(db.error()));
  auto summary = read_summary(*db);
  if (!summary) return std::unexpected(db_message(summary.error()));
  const ojson relay_live = live_state_value("relay");
  const RelayView identity = read_relay_view();
  const ojson sharing_live = live_state_value("sharing");

  ojson report = ojson::object();
  report["summary"] = std::move(*summary);
  report["agent"] = agent_is_running();
  const std::string helper = helper_state();
  report["helper"] = helper;
  ojson relay = ojson::object();
  relay["configured"] = identity.complete;
  relay["url"] = identity.url;
  relay["device"] = identity.device;
  relay["connected"] = member_or_null(relay_live, "connected");
  relay["error"] = member_or_null(relay_live, "error");
  report["relay"] = std::move(relay);
  report["sharing"] = sharing_live;
  // Terminal settings are loaded here for the report, and loaded again for the text view below.
  report["terminal"] = terminal_settings_json(load_terminal_settings());

  if (more) {
    auto live = read_live(*db, parse_query("since=0"));
    if (!live) return std::unexpected(db_message(live.error()));
    report["live"] = std::move(*live);
    auto network = read_network(*db);
    if (!network) return std::unexpected(db_message(network.error()));
    report["netinfo"] = std::move(*network);
    auto alerts = read_alerts(*db);
    if (!alerts) return std::unexpected(db_message(alerts.error()));
    report["alerts"] = std::move(*alerts);
  }
  if (all) {
    auto sections = read_sections(*db);
    if (!sections) return std::unexpected(db_message(sections.error()));
    report["system"] = std::move(*sections);
    auto info = read_info(*db, /*remote=*/false, helper);
    if (!info) return std::unexpected(db_message(info.error()));
    report["info"] = std::move(*info);
    ojson sessions = ojson::array();
    for (auto& session : list_terminal_sessions()) sessions.push_back(std::move(session));
    report["terminal"]["sessions"] = std::move(sessions);
  }

  // JSON output is the whole report, including members the text view never shows, and the view is
  // not built.
  if (has_flag(args, "--json")) {
    write_json_out(report);
    return 0;
  }
  ViewInputs inputs;
  inputs.now = unix_now();
  inputs.terminal = terminal_settings_json(load_terminal_settings());
  // Sessions are gathered again for the view only with --all, the one case in which status_view
  // prints them.
  if (all)
    for (auto& session : list_terminal_sessions()) inputs.sessions.push_back(std::move(session));
  write_out(status_view(report, identity, relay_live, sharing_live, {more, all}, inputs));
  return 0;
}

}  // namespace lorquin
