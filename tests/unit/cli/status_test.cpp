/*
 * Checks the text the status command builds from an agent's report, each piece on its own and then
 * as lines of the whole view. Reports are built as ordered JSON, and many cases give fields of the
 * wrong type to show they are read as absent. The view tests go through lines_of, which splits the
 * rendered text, and more_lines, which renders with the relay unset and keeps only the lines after
 * the "Terminal" line.
 */
#include "cli/src/status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/src/read.hpp"
#include "cli/src/main.hpp"
#include "cli/src/terminal_safe.hpp"
#include "probes/src/json.hpp"

namespace lorquin {
namespace {

using ojson = nlohmann::ordered_json;

// Units are powers of 1000, chosen from the unrounded value: 999.6 stays in bytes and rounds to
// "1000 B", and 999950 stays in KB as "1000.0 KB". Bytes print whole, other units with one
// decimal, and TB is the largest, so 5e15 gives "5000.0 TB".
TEST(FormatBytes, DecimalUnitsChosenBeforeRounding) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      // clang-format off
      {0, "0 B"},           {999, "999 B"},          {999.4, "999 B"},
      {999.6, "1000 B"},    {1000, "1.0 KB"},        {1234567, "1.2 MB"},
      {999999, "1000.0 KB"}, {8e9, "8.0 GB"},        {16e9, "16.0 GB"},
      {1.5e12, "1.5 TB"},   {5e15, "5000.0 TB"},     {-5, "-5 B"},
      {1024, "1.0 KB"},     {999950, "1000.0 KB"},   {1e6, "1.0 MB"},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.value), c.want) << c.value;
}

// Rules run in this order: RED unless agent is boolean true and age is a number no more than 60,
// then disk_pct over 90, then a positive integer drive_warnings, then temp over 90. So age 60 is
// green but 60.0001 is red, a float 1.0 or a string "95" counts for nothing, and a warning beats
// heat.
TEST(HealthVerdict, FirstMatchingRuleWins) {
  struct Case {
    ojson agent;
    ojson summary;
    const char* want;
  };
  const char* red = "RED: the agent is not recording";
  const char* full = "AMBER: a drive is over 90% full";
  const char* warn = "AMBER: a drive reports a health warning";
  const char* hot = "AMBER: running hot";
  const char* green = "GREEN: all good";
  const Case cases[] = {
      {true, {{"age", 30}, {"disk_pct", 95}, {"temp", 95}}, full},
      {true, {{"age", 61}}, red},
      {true, {{"age", 60}}, green},
      {true, {{"age", 60.0001}}, red},
      {true, {{"age", nullptr}}, red},
      {true, ojson::object(), red},
      {true, {{"age", "10"}}, red},
      {false, {{"age", 10}}, red},
      {"true", {{"age", 10}}, red},
      {1, {{"age", 10}}, red},
      {true, {{"age", -100}}, green},
      {true, {{"age", 10}, {"disk_pct", 90}}, green},
      {true, {{"age", 10}, {"disk_pct", 90.5}}, full},
      {true, {{"age", 10}, {"disk_pct", "95"}}, green},
      {true, {{"age", 10}, {"drive_warnings", 1}}, warn},
      {true, {{"age", 10}, {"drive_warnings", 0}}, green},
      {true, {{"age", 10}, {"drive_warnings", 1.0}}, green},
      {true, {{"age", 10}, {"drive_warnings", -1}}, green},
      {true, {{"age", 10}, {"drive_warnings", 2}, {"temp", 95}}, warn},
      {true, {{"age", 10}, {"drive_warnings", 18446744073709551615ull}}, warn},
      {true, {{"age", 10}, {"temp", 90}}, green},
      {true, {{"age", 10}, {"temp", 90.1}}, hot},
  };
  for (const auto& c : cases) {
    ojson r = ojson::object();
    r["summary"] = c.summary;
    r["agent"] = c.agent;
    EXPECT_EQ(health_verdict(r), c.want) << r.dump();
  }
  EXPECT_EQ(health_verdict(ojson()), red);
}

// Only critical, major, minor and warning are counted, in that order, each needing a signed
// integer. info, floats, strings and the unsigned 18446744073709551615 give "none open", negative
// counts are never printed, and INT64_MAX prints whole for all four.
TEST(FaultsText, CountsInSeverityOrderWithHint) {
  struct Case {
    ojson counts;
    const char* want;
  };
  const Case cases[] = {
      {ojson::object(), "none open"},
      {ojson(), "none open"},
      {{{"warning", 2}}, "2 warning  (lorquin faults)"},
      {{{"warning", 3}, {"critical", 1}}, "1 critical, 3 warning  (lorquin faults)"},
      {{{"minor", 1}, {"major", 4}, {"info", 9}}, "4 major, 1 minor  (lorquin faults)"},
      {{{"info", 9}}, "none open"},
      {{{"critical", 1.0}}, "none open"},
      {{{"critical", "1"}}, "none open"},
      {{{"critical", 18446744073709551615ull}}, "none open"},
      {{{"critical", 2}, {"warning", -2}}, "none open"},
      {{{"critical", 2}, {"warning", -1}}, "2 critical  (lorquin faults)"},
      {{{"critical", INT64_MAX}, {"major", INT64_MAX}, {"minor", INT64_MAX}, {"warning", INT64_MAX}},
       "9223372036854775807 critical, 9223372036854775807 major, 9223372036854775807 minor, "
       "9223372036854775807 warning  (lorquin faults)"},
  };
  for (const auto& c : cases) EXPECT_EQ(faults_text(c.counts), c.want) << c.counts.dump();
}

// "connected" must be boolean true (1 is not). Otherwise a string "error" is shown in the
// parentheses, and any other value falls back to "agent not running".
TEST(RelayText, SetUpConnectedOrWhyNot) {
  const RelayView none{};
  const RelayView set{true, "https://relay.example", "0123456789abcdef"};
  EXPECT_EQ(relay_text(none, {{"connected", true}}), "not set up (lorquin join <code>)");
  EXPECT_EQ(relay_text(set, {{"connected", true}}),
            "connected to https://relay.example as 0123456789abcdef");
  EXPECT_EQ(relay_text(set, {{"connected", false}}), "not connected (agent not running)");
  EXPECT_EQ(relay_text(set, ojson()), "not connected (agent not running)");
  EXPECT_EQ(relay_text(set, {{"connected", 1}, {"error", "refused"}}), "not connected (refused)");
  EXPECT_EQ(relay_text(set, {{"error", 5}}), "not connected (agent not running)");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // The view must end with a line break; any text after the last one fails here and is dropped.
  EXPECT_EQ(start, text.size()) << "the view ends with a line break";
  return lines;
}

// The lines of the more part after its first line, the terminal line.
std::vector<std::string> more_lines(const ojson& report, const ojson& sharing, double now) {
  ViewInputs inputs;
  inputs.now = now;
  auto lines = lines_of(status_view(report, RelayView{}, ojson(), sharing, {true, false}, inputs));
  auto terminal = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("Terminal    "); });
  EXPECT_NE(terminal, lines.end());
  return {terminal + 1, lines.end()};
}

// Only interfaces whose "up" is true are shown. Names pad to 12 characters and kinds to 8 without
// cutting longer ones, and a missing name shows "?". Rates go through format_bytes (1250 gives
// "1.2 KB/s"), non-numbers read as 0, and a link speed of 0 or a string is left out. Latency shows
// 1.85 as "1.9 ms", 14 as "14.0 ms" and loss 2.5 as "2%".
TEST(StatusView, NetworkLines) {
  // clang-format off
  ojson up = {{"name", "eth0"}, {"kind", "ethernet"}, {"up", true}, {"rx_bps", 1250.0},
              {"tx_bps", 310}, {"speed", 1000}};
  // clang-format on
  ojson ifaces = ojson::array();
  ifaces.push_back(up);
  ifaces.push_back({{"name", "wlan0"}, {"up", false}});
  ifaces.push_back({{"name", "lo"}});
  ifaces.push_back({{"name", "very-long-interface"}, {"kind", "bridge-ish"}, {"up", true}, {"speed", 0}});
  ifaces.push_back({{"up", true}, {"speed", "100"}, {"rx_bps", "9"}});
  ojson report = {{"summary", ojson::object()},
                  {"alerts", ojson::array()},
                  {"netinfo",
                   {{"latency",
                     {{"gateway", "192.168.1.1"}, {"gw_ms", 1.85}, {"host_ms", 14}, {"host_loss", 2.5}}},
                    {"ifaces", ifaces},
                    {"public_ip", "203.0.113.9"}}}};
  EXPECT_EQ(more_lines(report, ojson(), 0),
            (std::vector<std::string>{
                "Sharing     off",
                "Alerts      0 in the last 24 h",
                "  eth0         ethernet ↓ 1.2 KB/s  ↑ 310 B/s  link 1000 Mb/s",
                "  very-long-interface bridge-ish ↓ 0 B/s  ↑ 0 B/s",
                "  ?                     ↓ 0 B/s  ↑ 0 B/s",
                "  gateway      192.168.1.1 1.9 ms, 0% loss",
                "  internet      14.0 ms, 2% loss",
                "  public IP    203.0.113.9",
            }));
}

// Ten interfaces are up but eight are shown. A string gw_ms gives no latency line and a numeric
// public_ip no address line, which leaves 2 + 8 lines.
TEST(StatusView, AtMostEightInterfacesAndNoLatencyWithoutNumbers) {
  ojson ifaces = ojson::array();
  for (int i = 0; i < 10; ++i) ifaces.push_back({{"name", "é" + std::to_string(i)}, {"up", true}});
  ojson report = {{"netinfo", {{"ifaces", ifaces}, {"latency", {{"gw_ms", "1"}}}, {"public_ip", 7}}}};
  const auto lines = more_lines(report, ojson(), 0);
  ASSERT_EQ(lines.size(), 2u + 8u);
  // Padding counts characters, not bytes.
  EXPECT_EQ(lines[2], "  é0                    ↓ 0 B/s  ↑ 0 B/s");
  EXPECT_EQ(lines[9], "  é7                    ↓ 0 B/s  ↑ 0 B/s");
}

// Sharing is on only when running is boolean true, and the port is written as JSON, so a string
// shows quoted and a missing one shows null. Alerts count only when ts is less than 86400 s before
// now, so "exactly a day" and "old" are left out. An alert without ts is not counted, a missing
// title shows "?", and 3600 s reads "60 min ago".
TEST(StatusView, SharingAndAlertLines) {
  struct Case {
    ojson sharing;
    ojson alerts;
    std::string sharing_line, alerts_line;
  };
  const double now = 1'000'000;
  const Case cases[] = {
      // clang-format off
      {{{"running", true}, {"port", 8765}}, ojson::array(), "Sharing     on, port 8765",
       "Alerts      0 in the last 24 h"},
      {{{"running", true}, {"port", "8765"}}, ojson(), "Sharing     on, port \"8765\"",
       "Alerts      0 in the last 24 h"},
      {{{"running", true}}, ojson::array({{{"ts", now - 90000}, {"title", "old"}}}),
       "Sharing     on, port null", "Alerts      0 in the last 24 h"},
      // clang-format on
      {{{"running", "yes"}, {"port", 1}},
       ojson::array({{{"ts", now - 3600}, {"title", "Disk almost full"}},
                     {{"ts", now - 7200}, {"title", "older"}},
                     {{"ts", now - 86400}, {"title", "exactly a day"}}}),
       "Sharing     off",
       "Alerts      2 in the last 24 h, latest: Disk almost full (60 min ago)"},
      {ojson(), ojson::array({{{"ts", now - 10}}, {{"title", "no time"}}}), "Sharing     off",
       "Alerts      1 in the last 24 h, latest: ? (10 s ago)"},
  };
  for (const auto& c : cases) {
    ojson report = {{"alerts", c.alerts}};
    const auto lines = more_lines(report, c.sharing, now);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.sharing_line);
    EXPECT_EQ(lines[1], c.alerts_line);
  }
}

// Escape sequences and line breaks from the host, an app name, an alert title, an interface name
// and the relay error are each replaced. The loop allows only newline and bytes from 0x20 up other
// than DEL, and the raw 0x9B must not come back re-encoded as C2 9B.
TEST(StatusView, RecordedTextCannotDriveTheTerminal) {
  ojson report = {{"summary",
                   {{"host", "box\x1b]0;owned\x07"},
                    {"top_apps", ojson::array({{{"app", "evil\x1b[2J\n"}, {"cpu", 5}}})}}},
                  {"alerts", ojson::array({{{"ts", 0}, {"title",
                                                        "\x9b"
                                                        "31mred"}}})},
                  {"netinfo", {{"ifaces", ojson::array({{{"name", "e\rth0"}, {"up", true}}})}}}};
  ViewInputs inputs;
  const std::string text =
      status_view(report, RelayView{true, "u", "d"}, {{"error", "boom\x1b[1m"}}, ojson(),
                  {true, false}, inputs);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << int(byte);
  }
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  EXPECT_NE(text.find("Top apps    evil\xEF\xBF\xBD[2J\xEF\xBF\xBD 5%\n"), std::string::npos);
  EXPECT_NE(text.find("Relay       not connected (boom\xEF\xBF\xBD[1m)\n"), std::string::npos);
}

TEST(StatusJson, SurvivesBadTextAndNonFiniteNumbers) {
  ojson report = {{"app", std::string("fir\xFF"
                                      "fox")},
                  {"cpu", std::nan("")},
                  {"rate", std::numeric_limits<double>::infinity()}};
  // -1 gives compact output. NaN and infinity become null and the 0xFF byte becomes U+FFFD, so the
  // text stays valid JSON.
  EXPECT_EQ(dump_json(report, -1),
            "{\"app\":\"fir\xEF\xBF\xBD"
            "fox\",\"cpu\":null,\"rate\":null}");
}

TEST(JsonTerminalSafe, EscapesDelAndC1InsideStrings) {
  const ojson value = {{"t",
                        "a\x7f"
                        "b\xC2\x9B"
                        "c\xC2\x80\xC2\x9F\xC2\xA0\x1b"}};
  const std::string text = json_terminal_safe(dump_json(value, 2));
  EXPECT_EQ(text, "{\n  \"t\": \"a\\u007fb\\u009bc\\u0080\\u009f\xC2\xA0\\u001b\"\n}");
  EXPECT_EQ(ojson::parse(text), value);
}

// The version written into reports must match the program's version.
TEST(ReportVersion, MatchesTheProgramVersion) { EXPECT_EQ(kReportVersion, kVersion); }

}  // namespace
}  // namespace lorquin
