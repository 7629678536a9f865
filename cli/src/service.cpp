#include "cli/src/service.hpp"

#include <fmt/format.h>
#include <pwd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/src/terminal_safe.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {
namespace {

constexpr std::string_view kUserUnit = "lorquin-agent.service";
constexpr std::string_view kHelperUnit = "lorquin-helper.service";
constexpr std::string_view kDefaultLines = "50";
// Longest unit name the service manager accepts.
constexpr std::size_t kMaxUnitName = 255;

std::string system_unit(std::string_view user) {
  return fmt::format("lorquin-agent@{}.service", user);
}

// The characters a unit instance name may hold ("alice@example.com" and
// "DOMAIN\alice" are real accounts), not beginning with "-", which runuser
// would take for an option, and not all digits, which systemd would take for
// a user id rather than a name.
bool fits_unit_instance(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  if (system_unit(name).size() > kMaxUnitName) return false;
  bool all_digits = true;
  for (const char c : name) {
    const bool digit = c >= '0' && c <= '9';
    const bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_' ||
                    c == '.' || c == '-' || c == '@' || c == '\\';
    if (!ok) return false;
    all_digits = all_digits && digit;
  }
  return !all_digits;
}

// Whether the system knows `name` as an account that is not the superuser.
// A failed lookup cannot vouch for the name either way.
bool ordinary_account(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  return rc == 0 && found != nullptr && found->pw_uid != 0;
}

std::string service_user(const Args& args) {
  if (auto user = option_value(args, "--user")) return *user;
  if (const char* sudo_user = env_or_null("SUDO_USER")) return sudo_user;
  return "";
}

}  // namespace

bool systemctl_ok(std::string_view a, std::string_view b, std::string_view c) {
  auto status = run_shown("systemctl", {std::string(a), std::string(b), std::string(c)});
  return status && *status == 0;
}

int run_service_command(const Args& args) {
  const std::string sub = args.size() > 1 ? args[1] : "status";
  const std::string user = service_user(args);
  // Terminal sessions run as this account: never the superuser under any name.
  if (user == "root" || !fits_unit_instance(user) || !ordinary_account(user)) {
    line_err(
        "Name the account the agent runs as: sudo lorquin service {} --user <name> (never root: "
        "terminal sessions run as this user).",
        sub);
    return 2;
  }
  const std::string unit = system_unit(user);
  if (sub == "enable") {
    // Stop the user's own copy first; that may fail (no user session) and
    // does not matter. Not asked at all, it may still run beside the unit.
    const bool asked = run_shown("runuser", {"-u", user, "--", "systemctl", "--user", "disable", "--now",
                                             std::string(kUserUnit)})
                           .has_value();
    if (!asked) line_err("The agent's user service of {} ({}) was not stopped.", user, kUserUnit);
    if (systemctl_ok("enable", "--now", unit)) {
      line_out("The agent runs as {} from now on, also without anyone logged in ({}).", user, unit);
      return asked ? 0 : 1;
    }
    line_err("Could not enable {} (run with sudo).", unit);
    return 1;
  }
  if (sub == "disable") {
    if (systemctl_ok("disable", "--now", unit)) {
      line_out("Stopped {}.", unit);
      return 0;
    }
    line_err("Could not disable {} (run with sudo).", unit);
    return 1;
  }
  // The status is shown as systemctl tells it, its exit status not judged;
  // but a systemctl that never ran showed nothing, and one that a signal
  // ended showed only part.
  return run_shown("systemctl", {"status", "--no-pager", "-n", "0", unit}) ? 0 : 1;
}

int run_logs_command(const Args& args) {
  const bool follow = has_flag(args, "-f");
  std::vector<std::string> base = {"--no-pager", "-n",
                                   option_value(args, "-n").value_or(std::string(kDefaultLines)),
                                   "-o", "short-iso"};
  if (follow) base.emplace_back("-f");
  const char* user_env = env_or_null("USER");
  const std::string user = user_env && is_valid_utf8(user_env) ? user_env : "";

  std::vector<std::string> user_journal = base;
  user_journal.insert(user_journal.end(), {"--user", "-u", std::string(kUserUnit)});
  std::vector<std::string> system_journal = base;
  system_journal.insert(system_journal.end(),
                        {"-u", system_unit(user), "-u", std::string(kHelperUnit)});

  // A reader that ran says itself why it shows nothing; one that could not be
  // started, or that a signal ended, showed nothing or only part, which is
  // said (run_shown) and which the exit status tells.
  if (!follow) {
    write_out("== agent (user service)\n");
    const bool user_read = run_shown("journalctl", user_journal).has_value();
    write_out("== agent (system service) and helper\n");
    auto status = run_shown("journalctl", system_journal);
    // Rights are what a reader that exited may lack; the hint would mislead
    // about one that never ran or that a signal ended.
    if (status && *status != 0)
      write_out(
          "(reading the system journal may need: sudo lorquin logs, or membership of the "
          "systemd-journal group)\n");
    return user_read && status ? 0 : 1;
  }

  // Both readers' lines reach the terminal; only the second is waited for.
  auto first = ShownProgram::start("journalctl", user_journal);
  auto second = ShownProgram::start("journalctl", system_journal);
  std::optional<int> status;
  if (second) status = second->wait(first ? &*first : nullptr);
  const bool first_ran = first && first->stop_beside();
  return first_ran && status && *status == 0 ? 0 : 1;
}

}  // namespace lorquin
