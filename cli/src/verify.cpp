/*
 * Runs a fixed series of installation checks, each reporting through verify_line, which prints one
 * PASS or FAIL line and adds each failure to a counter that run_verify owns and hands to every
 * check by reference. No check stops the others, and the final count becomes exit status 0 or 1.
 * Some checks depend on setup: the relay check prints SKIP when the relay is not set up, and the
 * terminal and sharing checks print nothing at all when those features are off.
 */
#include "cli/src/verify.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/src/account.hpp"
#include "api/src/config.hpp"
#include "api/src/read.hpp"
#include "api/src/relay.hpp"
#include "api/src/termhost.hpp"
#include "api/src/util.hpp"
#include "cli/src/main.hpp"
#include "cli/src/terminal_safe.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kInstallDir = "/usr/lib/lorquin";
constexpr std::array<std::string_view, 2> kInstalledPrograms = {"lorquin-agent", "lorquin-helper"};
// Set (to anything, even the empty text) on a development machine, where the
// programs run from the build tree instead of the install directory.
constexpr const char* kDevVariable = "LORQUIN_DEV";
constexpr std::string_view kPageFile = "index.html";
// The agent samples every few seconds: an older newest sample means it stopped.
constexpr double kRecordingFreshSecs = 60;
// The agent rewrites its link row far more often than this while it runs.
constexpr double kLinkFreshSecs = 30;
constexpr unsigned kPrivateBits = 0600;

void check_installed(unsigned& failures) {
  // Only presence counts: getenv gives non-null even for an empty value, and then every
  // installed-program line passes without looking at the file.
  const bool dev = std::getenv(kDevVariable) != nullptr;
  for (const std::string_view program : kInstalledPrograms) {
    const std::string path = join_path(kInstallDir, program);
    verify_line(failures, fmt::format("installed {}", path), dev || path_exists(path), "");
  }
}

void check_page(unsigned& failures) {
  const std::string web = find_web_dir();
  verify_line(failures, "page for remote views", path_exists(join_path(web, kPageFile)), web);
}

// The recording check needs the database, so it is left out when that fails.
void check_database(unsigned& failures) {
  const auto db = open_db(/*read_only=*/true);
  if (!db) {
    verify_line(failures, "database", false, db.error().message);
    return;
  }
  verify_line(failures, "database", true, db_path());
  const auto last = latest_sample_time(*db);
  if (!last) {
    verify_line(failures, "agent recording", false, "no readings yet");
    return;
  }
  // Seconds since the newest sample: a reading 75 seconds old gives 75, not below 60, so the line
  // fails.
  const double age = unix_now() - *last;
  verify_line(failures, "agent recording", age < kRecordingFreshSecs,
              fmt::format("last reading {} ago", format_age(age)));
}

void check_relay(unsigned& failures) {
  const RelayView identity = read_relay_view();
  if (!identity.complete) {
    write_out("SKIP relay (not set up)\n");
    return;
  }
  const unsigned bits = permission_bits(relay_identity_path());
  // Compared with 0600 exactly, so any extra bit fails; the detail is in octal, so a 0644 file
  // prints "644".
  verify_line(failures, "relay identity private (600)", bits == kPrivateBits, fmt::format("{:o}", bits));

  const SharedApiContext context = new_api_context(find_web_dir());
  const ordered_json status = relay_status(*context);
  // The detail is the status's error text when it has one, otherwise the relay URL.
  verify_line(failures, "relay reachable and login accepted", json_is_true(member_or_null(status, "online")),
              json_get_str(status, "error").value_or(identity.url));

  const ordered_json link = live_state_value("relay");
  // A link row without a numeric "ts" counts as written at time 0, so its age is huge and the line
  // fails even when "connected" is true.
  const double written = json_number(member_or_null(link, "ts")).value_or(0);
  verify_line(failures, "agent's relay link",
              json_is_true(member_or_null(link, "connected")) && unix_now() - written < kLinkFreshSecs,
              json_member_string_or(link, "error"));
}

void check_sign_in(unsigned& failures) {
  const VerificationGrace grace = verification_grace();
  std::string detail;
  if (grace.verified)
    detail = "email confirmed";
  else if (grace.paused)
    detail = "relay links paused: lorquin login";
  else
    detail = fmt::format("{:.0f} days left to sign in", std::round(grace.days_left));
  // Passes whenever links are not paused, so an unconfirmed account still inside its grace period
  // passes.
  verify_line(failures, "signed in or within the grace period", !grace.paused, detail);
}

void check_terminal(unsigned& failures) {
  const TerminalSettings settings = load_terminal_settings();
  // A disabled terminal adds no line, neither PASS nor FAIL.
  if (!settings.enabled) return;
  verify_line(failures, "terminal: allowed devices set", !settings.allowed.empty(), "");
  verify_line(failures, "terminal: not as root", ::geteuid() != 0, "");
}

void check_sharing(unsigned& failures) {
  // A config without a "sharing" object or an "enabled" member counts as not enabled, and the
  // check prints nothing.
  if (!json_is_true(member_or_null(member_or_null(load_config(), "sharing"), "enabled"))) return;
  const ordered_json server = live_state_value("sharing");
  verify_line(failures, "sharing server", json_is_true(member_or_null(server, "running")),
              json_member_string_or(server, "error"));
}

}  // namespace

void verify_line(unsigned& failures, std::string_view name, bool passed, std::string_view detail) {
  if (!passed) ++failures;
  // Details come from files, the agent and the relay: no control characters
  // of theirs reach the terminal.
  const std::string tail = detail.empty() ? std::string() : ": " + terminal_safe(detail);
  write_out(fmt::format("{} {}{}\n", passed ? "PASS" : "FAIL", name, tail));
}

int run_verify() {
  unsigned failures = 0;
  check_installed(failures);
  check_page(failures);
  check_database(failures);
  verify_line(failures, "agent running", agent_is_running(), "");
  const std::string helper = helper_state();
  verify_line(failures, "root helper (per-app network, drive health)", helper == "active", helper);
  check_relay(failures);
  check_sign_in(failures);
  check_terminal(failures);
  check_sharing(failures);
  if (failures == 0) {
    write_out("All checks passed.\n");
    return 0;
  }
  write_out(fmt::format("{} check(s) failed.\n", failures));
  return 1;
}

}  // namespace lorquin
