#pragma once
// The browser sign-in with an outside identity provider: the authorization
// code flow with PKCE (RFC 7636, S256) through the user's own browser, and the
// loopback listener that receives the provider's redirect.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "api/src/account.hpp"

namespace lorquin {

// How long the browser's round trip may take.
inline constexpr std::chrono::seconds kSignInDeadline{300};
// How long "oidc_start" waits for the authorization address.
inline constexpr std::chrono::seconds kSignInStartWait{20};
// One read per callback connection, at most this many bytes.
inline constexpr std::size_t kMaxCallbackRequest = 8192;
// Characters of a refusing provider's answer kept in the error text.
inline constexpr std::size_t kMaxProviderRefusalChars = 200;

// One message (the authorization address) from the sign-in worker to the
// action that started it. The sender releases it once the worker is done, so
// a receiver never waits on a worker that has ended.
class SignInChannel {
 public:
  void send(std::string text);
  void release();
  // The message when it arrives before `timeout`; none after a release
  // without message or when the time passes.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> message_;
  bool released_ = false;
};

// Binds `listener` to 127.0.0.1 and a port the system picks, with
// close-on-exec, and listens: the port, or the system's error text.
[[nodiscard]] std::expected<std::uint16_t, std::string> open_callback_listener(boost::asio::ip::tcp::acceptor& listener);

[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> sign_in_with_provider(
    std::string_view base, std::string_view provider, const std::optional<std::string>& session,
    const std::shared_ptr<SignInChannel>& channel);
// The browser sign-in of the `start`th "oidc_start", on its own thread.
void sign_in_worker(AccountService service, std::string provider, std::uint64_t start,
                    std::shared_ptr<SignInChannel> channel);

std::string build_auth_url(const nlohmann::ordered_json& entry, std::string_view redirect, std::string_view state,
                           std::string_view nonce, std::string_view verifier);
std::string percent_encode(std::string_view text);
std::optional<nlohmann::ordered_json> parse_token_answer(std::string_view body);
// The token request's form, pairs in the order the provider gets them.
std::string token_form(const nlohmann::ordered_json& entry, std::string_view code, std::string_view redirect,
                       std::string_view verifier);
// Only https, or plain http to a loopback host: the provider's addresses
// come from the service, and a code or the user must not travel in clear.
[[nodiscard]] bool is_safe_provider_url(std::string_view url);

// Serves the loopback redirect until the callback with the expected state
// arrives or the deadline passes: the code, or an error text.
[[nodiscard]] std::expected<std::string, std::string> wait_for_sign_in_callback(
    boost::asio::ip::tcp::acceptor& listener, std::string_view expected_state,
    std::chrono::steady_clock::time_point deadline);
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace lorquin
