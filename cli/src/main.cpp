#include "cli/src/main.hpp"

#include <malloc.h>

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "cli/src/account.hpp"
#include "cli/src/faults.hpp"
#include "cli/src/relay.hpp"
#include "cli/src/service.hpp"
#include "cli/src/share.hpp"
#include "cli/src/status.hpp"
#include "cli/src/terminal.hpp"
#include "cli/src/terminal_safe.hpp"
#include "cli/src/verify.hpp"
#include "probes/src/files.hpp"
#include "probes/src/result.hpp"
#include "relay/src/lib.hpp"

namespace lorquin {

const std::string_view kHelpText = R"HELP(Lorquin command line

Usage: lorquin <command> [options]

  status [--more|--all] [--json]   this machine at a glance (Basic), or more detail
  join <code> [--name N] [--url U] join your relay account with a pairing code from another device
  join --recovery <lqr1-…> [--name N] [--url U]
  create --invite <code> [--name N] [--url U]
                                    first machine: create a relay account (prints the recovery code)
  pair [--role viewer|operator|admin]
                                    make a pairing code to add another device (relay 2.0: with its role)
  login                             sign in with a code you approve on another device or at the approval page
  login --email <address>           sign in with a 6-digit code sent to that address
  login --google | --microsoft      sign in in the browser on this machine
  login approve <CODE>              let a machine showing CODE sign in as you (from a signed-in machine)
  logout [--all]                    sign out here (or everywhere)
  account [delete --yes]            who is signed in, sign-in methods, the email grace period
  fingerprint                       account and device fingerprints (compare them on your devices)
  rotate                            relay 2.0: a new account key for all current devices
  role <device> <viewer|operator|admin>
                                    relay 2.0: change a device's role
  upgrade --invite <code> [--url U] move this account from relay 1.1 to 2.0 (your other machines follow)
  devices                           your devices on the relay
  leave                             remove this machine from the relay account
  terminal [on|off] [--ask|--no-ask] [--allow <device>]… [--deny <device>]…
                                    sessions from your other devices (off by default)
  terminal sessions | terminal end <sid> | terminal log
  share [on|off|new-key] [--port P] read-only sharing on your network
  service enable|disable|status [--user NAME]
                                    run the agent as a system service for a user (headless; needs sudo)
  logs [-f] [-n N]                  agent and helper logs
  faults [--all] [--json]           open faults (with --all also cleared ones)
  verify                            check that every part works; exit status 1 if not
  version
)HELP";

namespace {

// Options whose next word is their value, and so never positional.
constexpr std::array<std::string_view, 8> kValueOptions = {
    "-n", "--url", "--name", "--user", "--port", "--email", "--invite", "--recovery"};

int print_help() {
  write_out(kHelpText);
  return 0;
}

int print_version() {
  write_out(fmt::format("lorquin {}\n", kVersion));
  return 0;
}

// An error of the status command is shown inside one fixed sentence, whatever
// it is: on a fresh machine it is most often a database the agent never filled.
int run_status(const Args& args) {
  auto status = print_status(args);
  if (status) return *status;
  line_err("No data yet ({}). Is the agent running? Try: lorquin verify", status.error());
  return 1;
}

using Handler = int (*)(const Args&);

// A serious open fault makes the exit status 1, so scripts can test for it.
int run_faults(const Args& args) {
  auto serious = print_faults(args);
  if (!serious) {
    print_error(serious.error());
    return 1;
  }
  return *serious ? 1 : 0;
}

struct Command {
  std::string_view word;
  Handler run;
};

// Commands are matched by the exact word; no abbreviations.
const std::array kCommands = {
    Command{"help", [](const Args&) { return print_help(); }},
    Command{"-h", [](const Args&) { return print_help(); }},
    Command{"--help", [](const Args&) { return print_help(); }},
    Command{"version", [](const Args&) { return print_version(); }},
    Command{"--version", [](const Args&) { return print_version(); }},
    Command{"status", run_status},
    Command{"faults", run_faults},
    Command{"share", run_share_command},
    Command{"join", run_relay_command},
    Command{"create", run_relay_command},
    Command{"pair", run_relay_command},
    Command{"role", run_relay_command},
    Command{"upgrade", run_relay_command},
    Command{"rotate", run_relay_command},
    Command{"leave", run_relay_command},
    Command{"devices", [](const Args&) { return print_devices(); }},
    Command{"fingerprint", [](const Args&) { return run_fingerprint_command(); }},
    Command{"login", run_login_command},
    Command{"logout", run_logout_command},
    Command{"account", print_account},
    Command{"terminal", run_terminal_command},
    Command{"service", run_service_command},
    Command{"logs", run_logs_command},
    Command{"verify", [](const Args&) { return run_verify(); }},
};

}  // namespace

std::optional<std::string> option_value(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool has_flag(const Args& args, std::string_view flag) {
  for (const auto& word : args)
    if (word == flag) return true;
  return false;
}

Args positional_args(const Args& args) {
  Args out;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& word = args[i];
    bool value_option = false;
    for (auto opt : kValueOptions) value_option = value_option || word == opt;
    if (value_option) {
      i += 2;
    } else if (word.empty() || word.front() != '-') {
      out.push_back(word);
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

std::string format_age(double secs) {
  if (secs < 90) return fmt::format("{:.0f} s", secs);
  if (secs < 5400) return fmt::format("{:.0f} min", secs / 60);
  if (secs < 172800) return fmt::format("{:.1f} h", secs / 3600);
  return fmt::format("{:.1f} days", secs / 86400);
}

int dispatch(const Args& args) {
  if (args.empty()) return print_help();
  const std::string& word = args.front();
  for (const auto& command : kCommands)
    if (command.word == word) return command.run(args);
  write_err(fmt::format("Unknown command '{}'.\n\n{}", terminal_safe(word), kHelpText));
  return 2;
}

namespace {

// Another command holds a lock this one needs: said once the wait is
// noticeable, so that a stopped or hung command is found.
void say_lock_wait(const std::string& lock) {
  line_err("Waiting for {}: another command holds it (Ctrl+C to stop)…", lock);
}

}  // namespace

int run_cli_main(int argc, char** argv) {
  hold_standard_streams();
  // One malloc arena for every thread, set before any thread starts. glibc
  // gives each new thread that allocates an arena of its own, reserving 64 MiB
  // of address space; under an address-space limit (prlimit --as) it cannot,
  // and then serves each of that thread's allocations with an mmap of its
  // own, after trying the reservation again: the relay threads' work (a
  // code's key derivation, a JSON answer) slows a thousandfold and a command
  // runs into its time-out while nothing fails. A command's few threads
  // allocate little, so sharing the main arena costs nothing measurable.
  ignore_result(::mallopt(M_ARENA_MAX, 1), "glibc accepts the setting; without it threads keep arenas of their own");
  // Whatever would end the process without a word, on any thread, is said
  // through the door and gives a status of 1.
  std::set_terminate(end_on_uncaught);
  set_lock_wait_notice(say_lock_wait);
  // Where memory ran out is known to every layer, whatever the libraries on
  // the way made of it.
  count_memory_failures();
  return run_guarded([&] {
    Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return exit_status_after_output(dispatch(args));
  });
}

}  // namespace lorquin
