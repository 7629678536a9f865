#pragma once
// This machine's sign-in to the account service: the account file
// `account.json`, the service's address and requests, the account actions
// (sign-out, deletion, approval, e-mail code), the device-code requests, the
// completion of every sign-in with the relay 2.0 binding, and the account
// report with its e-mail confirmation grace period.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorquin {

class TenantClient;

inline constexpr std::string_view kAccountFileName = "account.json";
inline constexpr const char* kAccountUrlVariable = "LORQUIN_ACCOUNT_URL";
// Larger files are not ones this program wrote; they read as empty.
inline constexpr std::size_t kMaxAccountFile = 1024 * 1024;
// A machine is covered by a confirmed address within this many days of its
// first run, or its relay links pause.
inline constexpr double kGraceDays = 14.0;
// Characters of a request error kept in the report's "offline".
inline constexpr std::size_t kMaxOfflineChars = 200;
// Device-code timings beyond a day are cut to a day, so that no wait can
// overflow the clock's arithmetic.
inline constexpr std::chrono::seconds kMaxDeviceCodeWait{24 * 60 * 60};

// ---- Account file and service address --------------------------------------------

// The account service as this machine's state names it, and the relay 2.0
// record it was read from: read once per command, so that every request of
// the command goes to that one service, the binding signs with that one
// record, and a lock in the way is waited for once.
struct AccountService {
  std::string base;                            // without a trailing "/"
  std::shared_ptr<const TenantClient> tenant;  // null: no relay 2.0 state
};
// "base": LORQUIN_ACCOUNT_URL without its trailing "/" when set (also when
// empty), else the relay address of the relay 2.0 state, else the default
// relay 2.0 address. The error when the relay 2.0 state is there but cannot
// be read (its lock refused or its wait given up, a file that cannot be
// read), naming the file: a secret goes only to the service the state names,
// so no default stands in for it and the command asks nothing of anyone.
[[nodiscard]] std::expected<AccountService, std::string> account_service();
std::string account_file_path();
// The file's object; {} when it is missing, unreadable or not a JSON object.
nlohmann::ordered_json load_account_file();
// Edits the file's object as it is on disk now (see update_private_file);
// true writes it back: compact, mode 0600, synced, through account.tmp
// renamed over the file, under account.lock.
using AccountChange = std::function<bool(nlohmann::ordered_json& file)>;
[[nodiscard]] std::expected<void, std::string> update_account_file(const AccountChange& change);
// Removes "session", "account", "email", "verified" and writes the file,
// also when nothing was there, while the file still holds `ended` (the
// session that was signed out or deleted; none: no session). A session that
// a sign-in stored meanwhile stays.
[[nodiscard]] std::expected<void, std::string> clear_sign_in(const std::optional<std::string>& ended);
// Sets "first_run" to now when it is missing or not a number.
[[nodiscard]] std::expected<void, std::string> ensure_first_run();
// "session" when it is a non-empty string.
std::optional<std::string> account_session();
// Whether the session `file` holds may go to `service`: a session goes only
// to the service that issued it, which every sign-in records as "url". The
// error, when another service issued it, names both; nothing may then be
// asked of `service` that would carry it or end it here. A file without a
// session, or whose session records no service at all (a file this
// program's sign-in did not write), gives no error: such a session goes
// where it always went. A "url" that is not text is an error.
[[nodiscard]] std::expected<void, std::string> session_may_go_to(const nlohmann::ordered_json& file,
                                                                 std::string_view service);
// The session (as account_session) for a request to `service`, or the error
// of session_may_go_to.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> session_for(std::string_view service);
// Removes `key` from an object the way the account file keeps its order: the
// last key moves into the removed key's place.
void remove_key_keeping_places(nlohmann::ordered_json& object, std::string_view key);

// ---- Actions ---------------------------------------------------------------------

// The entry of the account actions: "logout", "delete", "approve",
// "email_start", "email_verify", "oidc_start", "pending_clear", to the
// service of account_service(). Never fails: every failure (a state that
// cannot be read among them, before any request) is a reply whose "ok" is
// false.
nlohmann::ordered_json run_account_action(const nlohmann::ordered_json& request);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> account_action(
    const nlohmann::ordered_json& request, const AccountService& service);

// ---- Device-code sign-in ----------------------------------------------------------

struct DeviceCodeStart {
  std::string device_code;
  std::string user_code;
  std::string verify_url;
  std::chrono::seconds interval{5};
  std::chrono::seconds lifetime{600};
};
[[nodiscard]] std::expected<DeviceCodeStart, std::string> start_device_sign_in(std::string_view base);

enum class PollState { approved,
                       pending,
                       failed };
struct DeviceCodePoll {
  PollState state = PollState::failed;
  nlohmann::ordered_json answer;  // the sign-in answer when approved
  std::string error;              // the failure text when failed
};
// Pending only on HTTP status 428, whatever the answer's text says.
DeviceCodePoll poll_device_sign_in(std::string_view base, std::string_view device_code);

// Shows the user the authorization address of a browser sign-in before the
// browser is started; the command line prints it through its terminal-safe
// writer, since the address is built from what the service sent.
using ShowSignInAddress = std::function<void(const std::string& url)>;
// The browser sign-in with "google" or "microsoft": the service's sign-in
// answer, or an error text.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> sign_in_with_browser(
    std::string_view base, std::string_view provider, const std::optional<std::string>& session,
    const ShowSignInAddress& show_address);

// ---- Completion --------------------------------------------------------------------

// Keeps the new session, ends the one held before, binds the relay 2.0
// account (when its relay is this service) and asks the agent to restart its
// relay links. A session that cannot be saved fails the sign-in: the
// session held before is then kept, and the new one is ended at the service.
// A verified flag the binding brought that cannot be stored is said, and
// the reply is not ok.
// A restart marker that cannot be written leaves the sign-in done and the
// reply "ok" false, saying so (with_relay_restart).
nlohmann::ordered_json complete_sign_in(const AccountService& service, const nlohmann::ordered_json& answer);
// The relay 2.0 account's verified flag as the service reports it (and stored
// in relay2-verified); none without relay 2.0 state or a usable answer. The
// error: the flag could not be stored (its text names the file).
[[nodiscard]] std::expected<std::optional<bool>, std::string> refresh_tenant_verified(const AccountService& service);

// ---- Report --------------------------------------------------------------------------

struct VerificationGrace {
  double days_left = 0;
  bool verified = false;
  bool paused = false;
};
VerificationGrace verification_grace();
// [{"name", "label"}] of the provider entries, nothing else of them.
nlohmann::ordered_json list_sign_in_methods(const nlohmann::ordered_json& providers);
// The account report. Beside its keys, "not_saved" (last, only when
// something failed): what this machine could not store on the way (the
// grace period's start, the account's details, the forget of a session the
// service ended, the relay account's verified flag), each with its error.
// The error of session_may_go_to, before anything is asked or written.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> account_status(const AccountService& service);

// The state of a browser sign-in started for another caller; null when none.
nlohmann::ordered_json pending_sign_in();
void set_pending_sign_in(nlohmann::ordered_json value);
// The last state of the sign-in that the `start`th "oidc_start" began; kept
// only while no newer start has begun.
void finish_pending_sign_in(std::uint64_t start, nlohmann::ordered_json value);

}  // namespace lorquin
