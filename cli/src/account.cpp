/*
 * The login, logout and account commands, each a conversation with the account service. Every
 * command that asks the service something first gets it from service_or_say, which stops the
 * command when the state cannot be read or the held session belongs to another service. A request
 * is a JSON object whose "action" names the operation. action_reply sends it and turns a failed
 * exchange into a reply too, and print_reply prints the reply's message and turns "ok" into the
 * exit status. Login tries --email, then --google, then --microsoft, and falls back to a polled
 * device code.
 */
#include "cli/src/account.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "api/src/account.hpp"
#include "api/src/relay.hpp"
#include "cli/src/terminal_safe.hpp"
#include "probes/src/json.hpp"
#include "probes/src/text.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

// The longest typed code kept; the rest of the line is read and dropped.
constexpr std::size_t kMaxTypedLine = 1024;

// Every text shown here can carry what the account service sent (messages,
// errors, codes, addresses, names): control characters never reach the
// terminal.
void print_safe_error(std::string_view message) { print_error(terminal_safe(message)); }

// Prints the reply's message; 0 only when "ok" is exactly true.
int print_reply(const ordered_json& reply) {
  // The message is printed on failure as well, so a refused request still explains itself.
  if (const std::string* message = json_member_string(reply, "message"))
    write_out(fmt::format("{}\n", terminal_safe(*message)));
  return json_is_true(member_or_null(reply, "ok")) ? 0 : 1;
}

// The service every request of this command goes to, read once; none when
// the relay 2.0 state cannot be read, or when the session held here was
// issued by another service, which is then said, and the command asks
// nothing of anyone and changes nothing.
std::optional<AccountService> service_or_say() {
  // The service comes first because its base address is what the held session is checked against.
  auto service = account_service();
  if (!service) {
    print_safe_error(service.error());
    return std::nullopt;
  }
  if (auto may = session_may_go_to(load_account_file(), service->base); !may) {
    print_safe_error(may.error());
    return std::nullopt;
  }
  return std::move(*service);
}

ordered_json request_of(std::string_view action) {
  ordered_json request = ordered_json::object();
  request["action"] = std::string(action);
  return request;
}

// One line of standard input without its surrounding white space; end of
// input gives the empty text.
std::string read_typed_line() {
  // Characters past kMaxTypedLine are still read up to the newline, so an overlong line is cut
  // rather than spilling into later reads; a 2000-character line keeps its first 1024. End of
  // input in the middle of a line returns what was read so far.
  std::string line;
  for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin))
    if (line.size() < kMaxTypedLine) line.push_back(static_cast<char>(c));
  return std::string(trim_unicode_space(line));
}

// An account action's reply, an error of its own made one.
ordered_json action_reply(const ordered_json& request, const AccountService& service) {
  auto reply = account_action(request, service);
  // The error is made a reply object, so every caller hands both outcomes to print_reply alike.
  if (!reply) return reply_error(std::move(reply.error()));
  return std::move(*reply);
}

int login_by_email(const AccountService& service, const std::string& address) {
  ordered_json start = request_of("email_start");
  start["email"] = address;
  // Standard input is read for the code only after the start request succeeded; otherwise the
  // command ends with 1 and reads nothing.
  if (print_reply(action_reply(start, service)) != 0) return 1;
  write_out("Code: ");
  ordered_json verify = request_of("email_verify");
  verify["email"] = address;
  // An empty line, or end of input, is still sent as the code, and the service's reply decides.
  verify["code"] = read_typed_line();
  return print_reply(action_reply(verify, service));
}

void show_sign_in_address(const std::string& url) {
  write_out(fmt::format("Opening your browser to sign in. If it does not open, visit:\n  {}\n", terminal_safe(url)));
}

int login_by_browser(const AccountService& service, std::string_view provider) {
  // Without a session for this service, the browser is never opened.
  auto session = session_for(service.base);
  if (!session) {
    print_safe_error(session.error());
    return 1;
  }
  // show_sign_in_address is handed the address to print, so the user can open it by hand.
  auto answer = sign_in_with_browser(service.base, provider, *session, show_sign_in_address);
  if (!answer) {
    print_safe_error(answer.error());
    return 1;
  }
  return print_reply(complete_sign_in(service, *answer));
}

int login_by_device_code(const AccountService& service) {
  const std::string& base = service.base;
  // The start supplies the code to show, the approval address, the device code to poll with, and
  // the lifetime and interval that govern the loop below.
  auto start = start_device_sign_in(base);
  if (!start) {
    print_safe_error(start.error());
    return 1;
  }
  write_out(fmt::format(
      "To sign in this machine, approve the code  {0}\n"
      "  - on a signed-in machine:  lorquin login approve {0}   (or Settings → Account → Approve a sign-in)\n"
      "  - or in any browser:       {1}\n"
      "Waiting (up to 10 minutes; Ctrl+C to stop)…\n",
      terminal_safe(start->user_code), terminal_safe(start->verify_url)));
  // The steady clock keeps the deadline immune to wall-clock changes. Each pass sleeps before it
  // polls, so with a 600 s lifetime and a 5 s interval there are at most about 120 polls, the
  // first one after 5 s.
  const auto deadline = std::chrono::steady_clock::now() + start->lifetime;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(start->interval);
    DeviceCodePoll poll = poll_device_sign_in(base, start->device_code);
    // Any state other than approved or failed means the code is still waiting, and the loop goes
    // on.
    if (poll.state == PollState::approved) return print_reply(complete_sign_in(service, poll.answer));
    if (poll.state == PollState::failed) {
      print_safe_error(poll.error);
      return 1;
    }
  }
  // Reached only when the deadline passed with no approval and no failure.
  write_err("The code expired. Run lorquin login again.\n");
  return 1;
}

}  // namespace

std::vector<std::string> login_providers(const ordered_json& logins) {
  std::vector<std::string> names;
  // Anything but an array gives no names rather than an error.
  if (!logins.is_array()) return names;
  for (const auto& login : logins)
    if (auto provider = json_get_str(login, "provider")) names.push_back(std::move(*provider));
  return names;
}

int run_login_command(const Args& args) {
  const Args words = positional_args(args);
  // words[0] is the command word itself, so "approve" is the second positional word.
  if (words.size() >= 2 && words[1] == "approve") {
    if (words.size() == 2) {
      // The usage error returns 2 before the service is asked anything.
      write_err("usage: lorquin login approve <CODE>\n");
      return 2;
    }
    const auto service = service_or_say();
    if (!service) return 1;
    ordered_json request = request_of("approve");
    // Only the third positional word is sent as the code; further words are ignored.
    request["user_code"] = words[2];
    return print_reply(action_reply(request, *service));
  }
  const auto service = service_or_say();
  if (!service) return 1;
  // Flags are tried in this order, so --email wins over --google and --microsoft when several are
  // given.
  if (auto address = option_value(args, "--email")) return login_by_email(*service, *address);
  if (has_flag(args, "--google")) return login_by_browser(*service, "google");
  if (has_flag(args, "--microsoft")) return login_by_browser(*service, "microsoft");
  return login_by_device_code(*service);
}

int run_logout_command(const Args& args) {
  const auto service = service_or_say();
  if (!service) return 1;
  ordered_json request = request_of("logout");
  // "all" is always sent, false when the flag is absent.
  request["all"] = has_flag(args, "--all");
  return print_reply(action_reply(request, *service));
}

int print_account(const Args& args) {
  const Args words = positional_args(args);
  if (words.size() >= 2 && words[1] == "delete") {
    // Deletion needs --yes; without it the command explains, returns 2 and contacts no one.
    if (has_flag(args, "--yes")) {
      const auto service = service_or_say();
      if (!service) return 1;
      return print_reply(action_reply(request_of("delete"), *service));
    }
    write_err(
        "This deletes your sign-in account (email, sign-in methods, sessions); your machines and relay account "
        "stay.\nRun: lorquin account delete --yes\n");
    return 2;
  }
  const auto service = service_or_say();
  if (!service) return 1;
  const auto report = account_status(*service);
  if (!report) {
    print_safe_error(report.error());
    return 1;
  }
  const ordered_json& status = *report;
  // The report is shown whole; what could not be stored on the way fails it.
  const std::string* not_saved = json_member_string(status, "not_saved");
  if (has_flag(args, "--json")) {
    write_json_out(status);
    // In JSON mode only not_saved decides the status; a paused relay still gives 0.
    return not_saved ? 1 : 0;
  }
  std::string out;
  // A signed-out report still goes on to the grace section below.
  if (!json_is_true(member_or_null(status, "signed_in"))) {
    out += "Not signed in (lorquin login).\n";
  } else {
    out += fmt::format("Signed in   {}{}\n", terminal_safe(json_member_string_or(status, "email", "(no email)")),
                       json_is_true(member_or_null(status, "verified"))
                           ? "  (confirmed)"
                           : "  (not confirmed: lorquin login --email <address>)");
    if (auto names = login_providers(member_or_null(status, "logins")); !names.empty())
      out += fmt::format("Sign-in     {}\n", terminal_safe(fmt::format("{}", fmt::join(names, ", "))));
    if (const std::string* offline = json_member_string(status, "offline"))
      out += fmt::format("            (account service not reachable: {})\n", terminal_safe(*offline));
  }
  const ordered_json& grace = member_or_null(status, "grace");
  int code = 0;
  // A paused relay makes the status 1, so scripts can notice it.
  if (json_is_true(member_or_null(grace, "paused"))) {
    out +=
        "Relay       PAUSED: sign in with a confirmed email to use your machines remotely again (local monitoring "
        "goes on).\n";
    code = 1;
  } else if (!json_is_true(member_or_null(grace, "verified"))) {
    // A missing days_left counts as 0. The value is rounded to whole days, so 2.6 shows as 3.
    const double days = json_number(member_or_null(grace, "days_left")).value_or(0);
    out += fmt::format(
        "Email       not confirmed yet: the relay links pause in {:.0f} days unless someone signs in (lorquin "
        "login).\n",
        std::round(days));
  } else {
    // "tenant_verified" only adds a note; the email counts as confirmed either way.
    out += fmt::format("Email       confirmed{}\n", json_is_true(member_or_null(status, "tenant_verified"))
                                                        ? " (by another person or device on this relay account)"
                                                        : "");
  }
  write_out(out);
  // Printed after the report, as an error that makes the status 1.
  if (not_saved) {
    print_safe_error(fmt::format("Not saved on this machine: {}", *not_saved));
    code = 1;
  }
  return code;
}

}  // namespace lorquin
