#include "api/src/account.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/src/config.hpp"
#include "api/src/machine.hpp"
#include "api/src/relay.hpp"
#include "api/src/signin.hpp"
#include "api/src/util.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/http.hpp"
#include "relay/src/v2client.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kNotSignedInText = "Not signed in";
// relay2-verified holds one byte; anything longer is not a verdict.
constexpr std::size_t kMaxVerifiedFile = 16;
constexpr double kSecondsPerDay = 86400.0;

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The time in signed texts: whole Unix seconds, the fraction cut off.
std::int64_t whole_seconds() { return static_cast<std::int64_t>(unix_now()); }

// ---- The relay 2.0 signed requests ----

// {"tenant", "device", "ts", "sig"}: `text` signed with the device key.
ordered_json signed_body(const TenantClient& client, const std::string& text, std::int64_t ts) {
  ordered_json body = ordered_json::object();
  body["tenant"] = client.account_id();
  body["device"] = client.device_id();
  body["ts"] = ts;
  body["sig"] = client.sign(bytes_of(text));
  return body;
}

// What a failed write of relay2-verified says, its error naming the file.
std::string verified_not_saved(std::string_view error) {
  return fmt::format("the relay account's verified flag could not be saved ({})", error);
}

// Stores a boolean "verified" of the answer in relay2-verified: the flag,
// none when the answer has none, or why it could not be stored.
[[nodiscard]] std::expected<std::optional<bool>, std::string> store_tenant_verified(const TenantClient& client,
                                                                                    const ordered_json& answer) {
  const ordered_json& verified = member_or_null(answer, "verified");
  if (!verified.is_boolean()) return std::nullopt;
  const bool value = verified.get<bool>();
  if (auto written = write_file_atomic(relay2_verified_path(client.path()), value ? "1" : "0"); !written)
    return std::unexpected(verified_not_saved(written.error()));
  return value;
}

// Only a relay 2.0 account whose relay is this very service is bound to the
// signed-in account. The service's refusal, or silence, is left for the next
// sign-in, which binds again; what the service answered and this machine
// could not store is the error.
[[nodiscard]] std::expected<void, std::string> bind_tenant(const AccountService& service, const std::string& session,
                                                           const ordered_json& answer) {
  const std::string_view base = service.base;
  const auto& client = service.tenant;
  if (!client || without_trailing_slashes(client->relay_url()) != without_trailing_slashes(base)) return {};
  const std::int64_t ts = whole_seconds();
  const std::string text = fmt::format("dunor-bind/v2|{}|{}|{}|{}", json_get_str(answer, "account").value_or(""),
                                       client->account_id(), client->device_id(), ts);
  auto bound = relay_post_authorized(base, "/v2/account/bind", session, signed_body(*client, text, ts));
  if (!bound) return {};
  auto stored = store_tenant_verified(*client, *bound);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// ---- Actions ----

ordered_json logout_action(const ordered_json& request, std::string_view base) {
  const bool all = json_is_true(member_or_null(request, "all"));
  std::optional<std::string> refused;
  // A session another service issued is neither sent here nor forgotten:
  // the service that issued it can still end it.
  const auto held = session_for(base);
  if (!held) return reply_error(held.error());
  const auto& session = *held;
  if (session) {
    ordered_json body = ordered_json::object();
    body["all"] = all;
    if (auto ended = relay_post_authorized(base, "/v2/account/logout", session, body); !ended)
      refused = ended.error();
  }
  // The local session goes whatever the service said: the user asked for it.
  if (auto cleared = clear_sign_in(session); !cleared)
    return reply_error(fmt::format("Could not sign out on this machine: {}", cleared.error()));
  if (refused)
    return reply_error(fmt::format(
        "Signed out on this machine, but the account service did not end the session: {}", *refused));
  return reply_ok(all ? "Signed out everywhere." : "Signed out on this machine.");
}

[[nodiscard]] std::expected<ordered_json, std::string> delete_action(std::string_view base) {
  auto held = session_for(base);
  if (!held) return std::unexpected(std::move(held.error()));
  auto& session = *held;
  if (!session) return reply_error("Not signed in.");
  auto deleted = relay_post_authorized(base, "/v2/account/delete", session, ordered_json::object());
  if (!deleted) return std::unexpected(deleted.error());
  // The service ended the session with the account: this machine forgets it,
  // or says that it still holds it.
  if (auto cleared = clear_sign_in(session); !cleared)
    return reply_error(
        fmt::format("Your account was deleted, but this machine could not forget its sign-in: {}", cleared.error()));
  return reply_ok(
      "Your account was deleted: email, sign-in methods and sessions. Your machines and their relay account are "
      "unchanged.");
}

[[nodiscard]] std::expected<ordered_json, std::string> approve_action(const ordered_json& request, std::string_view base) {
  auto held = session_for(base);
  if (!held) return std::unexpected(std::move(held.error()));
  auto& session = *held;
  if (!session) return reply_error("Sign in on this machine first.");
  ordered_json body = ordered_json::object();
  body["user_code"] = member_or_null(request, "user_code");
  auto approved = relay_post_authorized(base, "/v2/account/device/approve", session, body);
  if (!approved) return std::unexpected(approved.error());
  return reply_ok(json_get_str(*approved, "message").value_or("Approved."));
}

[[nodiscard]] std::expected<ordered_json, std::string> email_start_action(const ordered_json& request, std::string_view base) {
  ordered_json body = ordered_json::object();
  body["email"] = member_or_null(request, "email");
  auto started = relay_post_json(base, "/v2/account/email/start", body);
  if (!started) return std::unexpected(started.error());
  return reply_ok(fmt::format("A 6-digit code was sent to {}. It is valid for 10 minutes.",
                              json_get_str(*started, "sent").value_or("you")));
}

[[nodiscard]] std::expected<ordered_json, std::string> email_verify_action(const ordered_json& request,
                                                                           const AccountService& service) {
  const std::string_view base = service.base;
  // The session links the new sign-in to its account, and the completion
  // ends it: both at this service.
  const auto held = session_for(base);
  if (!held) return std::unexpected(held.error());
  const auto& session = *held;
  ordered_json body = ordered_json::object();
  body["email"] = member_or_null(request, "email");
  body["code"] = member_or_null(request, "code");
  body["link"] = session.has_value();
  body["label"] = host_name();
  auto answer = relay_post_authorized(base, "/v2/account/email/verify", session, body);
  if (!answer) return std::unexpected(answer.error());
  return complete_sign_in(service, *answer);
}

// ---- The browser sign-in's shared state ----

std::mutex pending_mutex;
ordered_json pending_value;  // null: no browser sign-in
// Counts the values pending_value has taken, so that a start can tell
// whether the value it wrote is still there.
std::uint64_t pending_writes = 0;
// Counts the starts, so that a worker can tell whether a newer start took
// the state over.
std::uint64_t pending_starts = 0;

// Sets the value; gives the count that names it.
std::uint64_t write_pending(ordered_json value) {
  std::lock_guard lock(pending_mutex);
  pending_value = std::move(value);
  return ++pending_writes;
}

struct PendingStart {
  std::uint64_t write = 0;  // the count of the "starting" value
  std::uint64_t start = 0;  // the count of the start
};

PendingStart write_pending_start(ordered_json starting) {
  std::lock_guard lock(pending_mutex);
  pending_value = std::move(starting);
  return PendingStart{++pending_writes, ++pending_starts};
}

// "waiting" replaces only the "starting" of this very start: a newer start
// (of either provider), a worker that has already ended or a "pending_clear"
// keeps its value.
void set_pending_waiting(std::uint64_t starting_write, const std::string& provider, const std::string& url) {
  std::lock_guard lock(pending_mutex);
  if (pending_writes != starting_write) return;
  ordered_json waiting = ordered_json::object();
  waiting["provider"] = provider;
  waiting["state"] = "waiting";
  waiting["url"] = url;
  pending_value = std::move(waiting);
  ++pending_writes;
}

ordered_json oidc_start_action(const ordered_json& request, const AccountService& service) {
  // The worker links the sign-in with the session held here: said at once.
  if (auto held = session_for(service.base); !held) return reply_error(std::move(held.error()));
  const std::string provider = json_get_str(request, "provider").value_or("");
  ordered_json starting = ordered_json::object();
  starting["provider"] = provider;
  starting["state"] = "starting";
  const PendingStart started = write_pending_start(std::move(starting));
  auto channel = std::make_shared<SignInChannel>();
  try {
    std::thread(sign_in_worker, service, provider, started.start, channel).detach();
  } catch (const std::system_error&) {
    set_pending_sign_in(nullptr);
    return reply_error("Could not start the sign-in.");
  }
  if (auto url = channel->receive(kSignInStartWait)) {
    set_pending_waiting(started.write, provider, *url);
    ordered_json reply = ordered_json::object();
    reply["ok"] = true;
    reply["url"] = *url;
    reply["message"] = "Continue in your browser.";
    return reply;
  }
  ordered_json pending = pending_sign_in();
  if (pending.is_null()) return reply_error("Could not start the sign-in.");
  return pending;
}

}  // namespace

// ---- Account file and service address ----

std::expected<AccountService, std::string> account_service() {
  // Read whatever the variable says: the binding and the verified flag
  // come from the record.
  auto tenant = load_tenant_state();
  if (!tenant) return std::unexpected(std::move(tenant.error()));
  AccountService service{default_relay2_url(), std::move(*tenant)};
  if (const char* value = env_or_null(kAccountUrlVariable); value && is_valid_utf8(value))
    service.base = std::string(without_trailing_slashes(value));
  else if (service.tenant)
    service.base = service.tenant->relay_url();
  return service;
}

std::string account_file_path() { return join_path(config_dir(), kAccountFileName); }

namespace {

ordered_json account_object(std::string_view bytes) {
  auto value = parse_json_text(bytes);
  if (!value || !value->is_object()) return ordered_json::object();
  return std::move(*value);
}

std::optional<std::string> session_in(const ordered_json& file) {
  auto session = json_get_str(file, "session");
  if (!session || session->empty()) return std::nullopt;
  return session;
}

}  // namespace

ordered_json load_account_file() {
  auto bytes = read_file_bytes(account_file_path(), kMaxAccountFile);
  if (!bytes) return ordered_json::object();
  return account_object(*bytes);
}

std::expected<void, std::string> update_account_file(const AccountChange& change) {
  // The session is a credential: written whole, private, and on the disk
  // before it replaces the old file.
  return update_private_file(private_file(account_file_path(), Durability::synced), kMaxAccountFile,
                             [&](const FoundFile& found) -> std::expected<FileEdit, std::string> {
                               // A missing, unreadable or damaged file is an empty one.
                               ordered_json file = found ? account_object(*found) : ordered_json::object();
                               if (!change(file)) return FileEdit::keep();
                               return FileEdit::replace(dump_json(file));
                             });
}

void remove_key_keeping_places(ordered_json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it == object.end()) return;
  ordered_json out = ordered_json::object();
  const auto last = std::prev(object.end());
  for (auto item = object.begin(); item != object.end(); ++item) {
    if (item == last) break;
    if (item == it)
      out[last.key()] = std::move(last.value());
    else
      out[item.key()] = std::move(item.value());
  }
  object = std::move(out);
}

std::expected<void, std::string> clear_sign_in(const std::optional<std::string>& ended) {
  return update_account_file([&](ordered_json& file) {
    // A sign-in that completed meanwhile holds another session, alive at the
    // service: it stays.
    if (session_in(file) != ended) return false;
    for (std::string_view key : {"session", "account", "email", "verified"}) remove_key_keeping_places(file, key);
    return true;
  });
}

std::expected<void, std::string> ensure_first_run() {
  // Set once: a file that has it needs no lock, so a read-only directory
  // fails nothing here.
  if (member_or_null(load_account_file(), "first_run").is_number()) return {};
  return update_account_file([](ordered_json& file) {
    if (member_or_null(file, "first_run").is_number()) return false;
    file["first_run"] = finite_or_null(unix_now());
    return true;
  });
}

std::optional<std::string> account_session() { return session_in(load_account_file()); }

std::expected<void, std::string> session_may_go_to(const ordered_json& file, std::string_view service) {
  if (!member_or_null(file, "session").is_string()) return {};
  const auto issuer = file.find("url");
  if (issuer == file.end()) return {};
  if (!issuer->is_string())
    return std::unexpected(fmt::format(
        "This machine's session does not say in text which account service issued it (\"url\" in {}), so it "
        "goes to none: nothing was sent.",
        account_file_path()));
  const auto& issued_by = issuer->get_ref<const std::string&>();
  if (without_trailing_slashes(issued_by) == without_trailing_slashes(service)) return {};
  return std::unexpected(fmt::format(
      "This machine's session was issued by {0}, and this command would send it to {1}: a session goes only to "
      "the service that issued it, so nothing was sent (to end it there: LORQUIN_ACCOUNT_URL={0} lorquin logout).",
      issued_by, service));
}

std::expected<std::optional<std::string>, std::string> session_for(std::string_view service) {
  const ordered_json file = load_account_file();
  if (auto may = session_may_go_to(file, service); !may) return std::unexpected(std::move(may.error()));
  return session_in(file);
}

// ---- Actions ----

ordered_json run_account_action(const ordered_json& request) {
  auto service = account_service();
  if (!service) return reply_error(std::move(service.error()));
  auto reply = account_action(request, *service);
  if (!reply) return reply_error(reply.error());
  return std::move(*reply);
}

std::expected<ordered_json, std::string> account_action(const ordered_json& request, const AccountService& service) {
  const std::string_view base = service.base;
  const ordered_json& action = member_or_null(request, "action");
  if (!action.is_string()) return reply_error("Unknown action.");
  const auto& name = action.get_ref<const std::string&>();
  if (name == "logout") return logout_action(request, base);
  if (name == "delete") return delete_action(base);
  if (name == "approve") return approve_action(request, base);
  if (name == "email_start") return email_start_action(request, base);
  if (name == "email_verify") return email_verify_action(request, service);
  if (name == "oidc_start") return oidc_start_action(request, service);
  if (name == "pending_clear") {
    set_pending_sign_in(nullptr);
    return reply_ok("");
  }
  return reply_error("Unknown action.");
}

// ---- Device-code sign-in ----

namespace {

// A non-negative JSON integer, cut to the longest wait; none otherwise.
std::optional<std::chrono::seconds> wait_seconds(const ordered_json& value) {
  const auto max = static_cast<std::uint64_t>(kMaxDeviceCodeWait.count());
  const auto seconds = json_uint64(value);
  if (!seconds) return std::nullopt;
  return std::chrono::seconds(std::min(*seconds, max));
}

}  // namespace

std::expected<DeviceCodeStart, std::string> start_device_sign_in(std::string_view base) {
  auto answer = relay_post_json(base, "/v2/account/device/start", ordered_json::object());
  if (!answer) return std::unexpected(answer.error());
  DeviceCodeStart start;
  start.device_code = json_get_str(*answer, "device_code").value_or("");
  start.user_code = json_get_str(*answer, "user_code").value_or("");
  start.verify_url = json_get_str(*answer, "verify_url").value_or("");
  // Never polled more often than every 2 seconds.
  if (auto interval = wait_seconds(member_or_null(*answer, "interval")))
    start.interval = std::max(*interval, std::chrono::seconds(2));
  if (auto lifetime = wait_seconds(member_or_null(*answer, "expires_in"))) start.lifetime = *lifetime;
  return start;
}

DeviceCodePoll poll_device_sign_in(std::string_view base, std::string_view device_code) {
  ordered_json body = ordered_json::object();
  body["device_code"] = std::string(device_code);
  body["label"] = host_name();
  RelayAnswer polled = relay_post_with_status(base, "/v2/account/device/poll", std::nullopt, body);
  if (polled.value) return DeviceCodePoll{PollState::approved, std::move(*polled.value), {}};
  // 428 Precondition Required: the code is not approved yet.
  if (polled.status == 428) return DeviceCodePoll{PollState::pending, nullptr, {}};
  return DeviceCodePoll{PollState::failed, nullptr, polled.value.error()};
}

// ---- Completion ----

ordered_json complete_sign_in(const AccountService& service, const ordered_json& answer) {
  const std::string_view base = service.base;
  const auto session = json_get_str(answer, "session");
  if (!session) return reply_error("The relay did not sign you in.");
  // The session held before is the one in the file as this sign-in replaces
  // it, not one read before the service answered; a file that could not be
  // locked at all still holds the one read here.
  std::optional<std::string> old_session = json_get_str(load_account_file(), "session");
  // Why the file was kept as it was: it holds a session another service
  // issued, which can be neither ended here nor dropped unended.
  std::optional<std::string> not_ours;
  auto saved = update_account_file([&](ordered_json& file) {
    old_session = json_get_str(file, "session");
    if (auto may = session_may_go_to(file, base); !may) {
      not_ours = std::move(may.error());
      return false;
    }
    file["account"] = member_or_null(answer, "account");
    file["email"] = member_or_null(answer, "email");
    file["verified"] = member_or_null(answer, "verified");
    file["session"] = *session;
    file["url"] = std::string(base);
    if (!member_or_null(file, "first_run").is_number()) file["first_run"] = finite_or_null(unix_now());
    return true;
  });
  // A session this machine cannot keep is no sign-in: the one held before
  // stays in the file and stays valid, and the new one is ended at the
  // service as a sign-out ends it, so that no session lives on unheld.
  if (!saved || not_ours) {
    std::string message =
        not_ours ? fmt::format("{} The sign-in was not kept.", *not_ours)
                 : fmt::format("The sign-in failed: the session could not be saved ({}).", saved.error());
    if (old_session != session) {
      ordered_json body = ordered_json::object();
      body["all"] = false;
      if (auto ended = relay_post_authorized(base, "/v2/account/logout", session, body); !ended)
        message += fmt::format(" The account service did not end the new session either: {}", ended.error());
    }
    return reply_error(message);
  }
  if (old_session && *old_session != *session) {
    // The session held before is no longer kept here, and the service ends
    // unused sessions of its own accord; one it has ended already answers
    // with an error that is no failure. Nothing here depends on the answer.
    ignore_result(relay_post_authorized(base, "/v2/account/logout", old_session, ordered_json::object()),
                  "the service ends an unused session of its own accord");
  }
  auto bound = bind_tenant(service, *session, answer);
  const std::string name = json_get_str(answer, "email").value_or("your account");
  std::string message = json_is_true(member_or_null(answer, "verified"))
                            ? fmt::format("Signed in as {}.", name)
                            : fmt::format(
                                  "Signed in as {}. Confirm the address with an email code once (Settings → "
                                  "Account).",
                                  name);
  if (!bound) return with_relay_restart(reply_error(fmt::format("{} But {}.", message, bound.error())));
  return with_relay_restart(reply_ok(std::move(message)));
}

std::expected<std::optional<bool>, std::string> refresh_tenant_verified(const AccountService& service) {
  const auto& client = service.tenant;
  if (!client) return std::nullopt;
  const std::int64_t ts = whole_seconds();
  const std::string text =
      fmt::format("dunor-tenant-status/v2|{}|{}|{}", client->account_id(), client->device_id(), ts);
  // Asked of the relay that holds the account, wherever the account service is.
  auto answer = relay_post_json(client->relay_url(), "/v2/account/tenant_status", signed_body(*client, text, ts));
  if (!answer) return std::nullopt;
  return store_tenant_verified(*client, *answer);
}

// ---- Report ----

VerificationGrace verification_grace() {
  const ordered_json file = load_account_file();
  const std::string dir = config_dir();
  const auto marker = read_file_bytes(join_path(dir, kVerifiedFileV2), kMaxVerifiedFile);
  bool verified = marker && *marker == "1" && path_exists(join_path(dir, kIdentityFileV2));
  if (json_is_true(member_or_null(file, "verified")) && member_or_null(file, "session").is_string()) verified = true;
  const double now = unix_now();
  const double first = json_number(member_or_null(file, "first_run")).value_or(now);
  VerificationGrace grace;
  grace.verified = verified;
  grace.days_left = std::max(kGraceDays - (now - first) / kSecondsPerDay, 0.0);
  grace.paused = grace.days_left > 0 ? false : !verified;
  return grace;
}

ordered_json list_sign_in_methods(const ordered_json& providers) {
  ordered_json out = ordered_json::array();
  if (!providers.is_array()) return out;
  for (const auto& entry : providers) {
    ordered_json method = ordered_json::object();
    method["name"] = member_or_null(entry, "name");
    method["label"] = member_or_null(entry, "label");
    out.push_back(std::move(method));
  }
  return out;
}

std::expected<ordered_json, std::string> account_status(const AccountService& service) {
  const std::string& base = service.base;
  // A session another service issued: no report is made of another
  // service's view, and nothing is written here.
  if (auto may = session_may_go_to(load_account_file(), base); !may) return std::unexpected(std::move(may.error()));
  // What this machine could not store on the way, for the report to say.
  std::vector<std::string> not_saved;
  const auto noted = [&](const std::expected<void, std::string>& done, std::string_view what) {
    if (!done) not_saved.push_back(fmt::format("{} ({})", what, done.error()));
  };
  noted(ensure_first_run(), "the start of the grace period could not be saved");
  const ordered_json file = load_account_file();
  if (auto may = session_may_go_to(file, base); !may) return std::unexpected(std::move(may.error()));
  ordered_json report = ordered_json::object();
  report["url"] = base;
  report["signed_in"] = false;
  if (const ordered_json& session = member_or_null(file, "session"); session.is_string()) {
    const std::string asked = session.get<std::string>();
    auto me = relay_get_authorized(base, "/v2/account/me", asked);
    // The answer concerns the session asked about: a sign-out or sign-in
    // that ended while the service answered has replaced it, and stays.
    const auto still_asked = [&](const ordered_json& now) { return json_get_str(now, "session") == asked; };
    if (me) {
      noted(update_account_file([&](ordered_json& now) {
              if (!still_asked(now)) return false;
              for (const char* key : {"account", "email", "verified"}) now[key] = member_or_null(*me, key);
              return true;
            }),
            "the account's details could not be saved");
      report["signed_in"] = true;
      for (const char* key : {"account", "email", "verified", "logins", "devices", "sessions"})
        report[key] = member_or_null(*me, key);
    } else if (me.error().find(kNotSignedInText) != std::string::npos) {
      // The service has ended the session: forget it here too.
      noted(update_account_file([&](ordered_json& now) {
              if (!still_asked(now)) return false;
              for (std::string_view key : {"session", "account", "email", "verified"})
                remove_key_keeping_places(now, key);
              return true;
            }),
            "the session the account service ended could not be forgotten here");
    } else {
      report["signed_in"] = true;
      report["offline"] = first_chars(me.error(), kMaxOfflineChars);
      for (const char* key : {"account", "email", "verified"}) report[key] = member_or_null(file, key);
    }
  }
  if (auto refreshed = refresh_tenant_verified(service); !refreshed) not_saved.push_back(std::move(refreshed.error()));
  const VerificationGrace grace = verification_grace();
  ordered_json grace_json = ordered_json::object();
  grace_json["verified"] = grace.verified;
  grace_json["days_left"] = finite_or_null(std::round(grace.days_left * 10) / 10);
  grace_json["paused"] = grace.paused;
  grace_json["days"] = kGraceDays;
  report["grace"] = std::move(grace_json);
  report["tenant_verified"] = grace.verified && !json_is_true(member_or_null(report, "verified"));
  auto providers = relay_get(base, "/v2/account/providers");
  report["providers"] =
      providers ? list_sign_in_methods(member_or_null(*providers, "providers")) : ordered_json::array();
  report["pending"] = pending_sign_in();
  if (!not_saved.empty()) report["not_saved"] = fmt::format("{}", fmt::join(not_saved, "; "));
  return report;
}

ordered_json pending_sign_in() {
  std::lock_guard lock(pending_mutex);
  return pending_value;
}

// The count names a value only for a start that waits on its own value.
void set_pending_sign_in(ordered_json value) {
  ignore_result(write_pending(std::move(value)), "only a start that waits on its own value needs its count");
}

void finish_pending_sign_in(std::uint64_t start, ordered_json value) {
  std::lock_guard lock(pending_mutex);
  // A newer start, of either provider, owns the state now.
  if (pending_starts != start) return;
  pending_value = std::move(value);
  ++pending_writes;
}

}  // namespace lorquin
