#include "cli/src/relay.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/src/config.hpp"
#include "api/src/read.hpp"
#include "api/src/relay.hpp"
#include "cli/src/terminal_safe.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "relay/src/lib.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kJoinUsage = "usage: lorquin join <code> [--name N] [--url U]\n";
constexpr std::string_view kRoleUsage = "usage: lorquin role <device> <viewer|operator|admin>\n";

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The word at `index` of the positional words, or none.
std::optional<std::string> positional(const Args& positionals, std::size_t index) {
  if (index < positionals.size()) return positionals[index];
  return std::nullopt;
}

constexpr std::string_view kRecoveryHead =
    "Recovery code (store it somewhere safe; it is the only way back if you lose every device):\n  ";

// The code with its head, written without allocating: it may be all that
// can still be said. A relay 1.1 code carries the account id the relay gave,
// which stays on the code's line whatever it holds. The relay holds the
// account, or may: when standard output does not take the code whole (a
// full disk, a reader gone, a pipe nobody reads), it goes to standard error.
void print_recovery(std::string_view code) noexcept {
  const auto shown = [code](bool (*write)(std::initializer_list<std::string_view>, bool) noexcept) {
    return write({kRecoveryHead}, true) && write({code}, false) && write({"\n"}, true);
  };
  if (!shown(write_out_plain))
    ignore_result(shown(write_err_plain), "a standard error that takes nothing either leaves no one to tell");
}

// The action request of a relay command word, or none after a usage error
// (already written to standard error).
std::optional<ordered_json> relay_request_of(const Args& args, ApiContext& context) {
  const std::string& word = args.front();
  const Args positionals = positional_args(args);
  ordered_json request = ordered_json::object();
  request["name"] = text_or_null(option_value(args, "--name"));
  request["url"] = text_or_null(option_value(args, "--url"));
  if (word == "join") {
    if (auto recovery = option_value(args, "--recovery")) {
      request["action"] = "recover";
      request["recovery"] = *recovery;
    } else if (auto code = positional(positionals, 1)) {
      request["action"] = "join";
      request["code"] = *code;
    } else {
      write_err(kJoinUsage);
      return std::nullopt;
    }
  } else if (word == "create" || word == "upgrade") {
    request["action"] = word;
    request["invite"] = option_value(args, "--invite").value_or("");
  } else if (word == "pair") {
    request["action"] = "pair";
    request["role"] = option_value(args, "--role").value_or("operator");
  } else if (word == "role") {
    if (positionals.size() < 3) {
      write_err(kRoleUsage);
      return std::nullopt;
    }
    request["action"] = "grant";
    request["device"] = positionals[1];
    request["role"] = positionals[2];
  } else if (word == "rotate") {
    request["action"] = "rotate";
  } else {  // "leave": this machine's own device
    request["action"] = "revoke";
    std::string device = identity_field(load_relay_identity(relay_identity_path()), "device");
    // A machine only on relay 2.0 has no relay 1.1 device; its own member id
    // is the one to remove (a moved machine keeps its id on both).
    if (device.empty())
      if (const SharedTenantClient session = context.tenant_session().value_or(nullptr)) device = session->device_id();
    request["device"] = std::move(device);
  }
  return request;
}

}  // namespace

namespace {

// The relay action of this run, for the door's last words, and what of it
// was shown already. The context is kept until the process ends: the door
// may call on it while the command unwinds, or from a relay thread or a
// signal's handler.
std::atomic<const ApiContext*> acting{nullptr};
// The recovery code and the action's sentence are each said once, by the
// reply or by the last words, whichever comes first.
SaidOnce code_said;
SaidOnce message_said;

SharedApiContext& kept_context() {
  static auto* const kept = new SharedApiContext();
  return *kept;
}

// What the action did that cannot be undone (an account the relay holds or
// may hold, a join it took), when the command ends before its reply was
// shown (an exception, a signal): the recovery code and the action's own
// sentence, written without allocating or locking.
void say_what_was_done() noexcept {
  const ApiContext* context = acting.load();
  if (context == nullptr) return;
  if (const auto code = context->recovery->code()) code_said.say([&]() noexcept { print_recovery(*code); });
  if (const std::string_view done = context->done(); !done.empty())
    message_said.say([&]() noexcept {
      ignore_result(write_out_plain({done, "\n"}), "a failed write is recorded for the exit status");
    });
}

}  // namespace

int run_relay_command(const Args& args) {
  const SharedApiContext context = new_api_context(find_web_dir());
  const auto request = relay_request_of(args, *context);
  if (!request) return 2;
  kept_context() = context;
  acting = context.get();
  code_said.reset();
  message_said.reset();
  set_last_words(say_what_was_done);
  const ordered_json reply = relay_action(*context, *request);
  if (const std::string* recovery = json_member_string(reply, "recovery"))
    code_said.say([&]() noexcept { print_recovery(*recovery); });
  if (const std::string* code = json_member_string(reply, "code")) {
    write_out(fmt::format("Pairing code: {}  (valid 10 minutes, once)\nOn the new device: lorquin join {}   or open {}\n",
                          terminal_safe(*code), terminal_safe(*code),
                          terminal_safe(json_member_string_or(reply, "link"))));
    return 0;
  }
  if (const std::string* message = json_member_string(reply, "message")) {
    const std::string line = fmt::format("{}\n", terminal_safe(*message));
    message_said.say([&] { write_out(line); });
  }
  const bool ok = json_is_true(member_or_null(reply, "ok"));
  const std::string& word = args.front();
  if (ok && (word == "join" || word == "create") && !agent_is_running())
    write_out(
        "The agent is not running, so this machine is not online yet. Start it: lorquin service enable "
        "(headless) or log in to the desktop.\n");
  return ok ? 0 : 1;
}

namespace {

constexpr std::string_view kStopWarning = "WARNING: stopped because of a possible relay attack: {}\n";
// A row of the relay's device list whose device the verified log does not hold.
constexpr std::string_view kNotMember = "not a member";

using Roles = std::map<std::string, std::string, std::less<>>;

// The role of each member as the verified log has it ("members" of the
// status); none without a relay 2.0 log.
std::optional<Roles> verified_roles(const ordered_json& status) {
  const ordered_json& members = member_or_null(status, "members");
  if (!members.is_array()) return std::nullopt;
  Roles roles;
  for (const auto& member : members) {
    auto device = json_get_str(member, "device");
    auto role = json_get_str(member, "role");
    if (device && role) roles.emplace(std::move(*device), std::move(*role));
  }
  return roles;
}

// One line of the devices list, "\n" included; `now` in Unix seconds. A
// relay 2.0 row shows the role the verified log gives its device, whatever
// role the relay lists.
std::string device_line(const ordered_json& device, double now, const std::optional<Roles>& verified) {
  std::string role = terminal_safe(json_member_string_or(device, "role"));
  const ordered_json& proto = member_or_null(device, "proto");
  if (verified && proto.is_number() && proto.get<double>() == 2) {
    const auto held = verified->find(json_get_str(device, "id").value_or(""));
    role = held == verified->end() ? std::string(kNotMember) : held->second;
  } else if (!json_get_str(device, "role")) {
    if (proto.is_number() && proto.get<double>() == 1) role = "1.1";
  }
  std::string state;
  if (json_is_true(member_or_null(device, "online"))) {
    state = "online";
  } else if (const ordered_json& seen = member_or_null(device, "last_seen"); seen.is_number()) {
    state = fmt::format("last seen {} ago", format_age(now - seen.get<double>()));
  } else {
    state = "last seen never";
  }
  return fmt::format("{}  {} {} {} {}{}\n", terminal_safe(json_member_string_or(device, "id")),
                     pad_right(terminal_safe(json_member_string_or(device, "name", "(no name)")), 24),
                     pad_right(terminal_safe(json_member_string_or(device, "kind")), 8),
                     pad_right(role, 9), state,
                     json_is_true(member_or_null(device, "me")) ? "  (this machine)" : "");
}

// The relay 2.0 state files exist but cannot be read under their lock:
// every relay command says so, naming the file.
bool state_unloadable(ApiContext& context) {
  const auto loaded = context.tenant_session();
  if (loaded) return false;
  write_out(fmt::format("{}\n", terminal_safe(loaded.error())));
  return true;
}

// The warning of a stopped machine, last; whether there was one.
bool warn_if_stopped(const ordered_json& status) {
  const std::string* fork = json_member_string(status, "fork");
  if (!fork) return false;
  write_out(fmt::format(fmt::runtime(kStopWarning), terminal_safe(*fork)));
  return true;
}

}  // namespace

int print_devices() {
  const SharedApiContext context = new_api_context(find_web_dir());
  if (state_unloadable(*context)) return 1;
  const ordered_json status = relay_status(*context);
  if (!json_is_true(member_or_null(status, "configured"))) {
    write_out("Not connected to a relay.\n");
    return 1;
  }
  if (const std::string* error = json_member_string(status, "error")) {
    write_out(fmt::format("Relay not reachable: {}\n", terminal_safe(*error)));
    warn_if_stopped(status);
    return 1;
  }
  const ordered_json& devices = member_or_null(status, "devices");
  const double now = unix_now();
  const std::optional<Roles> verified = verified_roles(status);
  std::string out;
  if (devices.is_array())
    for (const auto& device : devices) out += device_line(device, now, verified);
  write_out(out);
  return warn_if_stopped(status) ? 1 : 0;
}

int run_fingerprint_command() {
  const SharedApiContext context = new_api_context(find_web_dir());
  if (state_unloadable(*context)) return 1;
  const ordered_json status = relay_status(*context);
  const ordered_json& version = member_or_null(status, "version");
  if (!(version.is_number() && version.get<double>() == 2)) {
    write_out("Fingerprints come with relay 2.0 (lorquin upgrade --invite <code>).\n");
    return 1;
  }
  const ordered_json& epoch = member_or_null(status, "epoch");
  write_out(fmt::format(
      "Account     {}\nThis device {}  ({}, role {}, account key #{})\n"
      "The account fingerprint must be the same on every one of your devices.\n",
      terminal_safe(json_member_string_or(status, "fingerprint")),
      terminal_safe(json_member_string_or(status, "my_fingerprint")),
      terminal_safe(json_member_string_or(status, "device")),
      terminal_safe(json_member_string_or(status, "role", "?")), dump_json(epoch)));
  return warn_if_stopped(status) ? 1 : 0;
}

}  // namespace lorquin
