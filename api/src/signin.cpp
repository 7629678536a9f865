/*
 * Runs a browser sign-in with an OpenID provider that a relay offers. It looks up the provider
 * entry, asks the relay for a nonce, and opens a loopback listener on a port the kernel picks. It
 * then builds an authorization address with a random state and an S256 code challenge, shows or
 * sends that address, and waits for the browser's redirect to /callback. A code that carries the
 * matching state is exchanged at the provider's token URL for an ID token, which is posted to the
 * relay's finish endpoint. The listener must be open before the address is built, because its port
 * is part of the redirect URI. SignInChannel hands the address from sign_in_worker's thread to a
 * waiting reader, and release ends that wait once the outcome is recorded.
 */
#include "api/src/signin.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "api/src/account.hpp"
#include "api/src/machine.hpp"
#include "api/src/util.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/http.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;
using tcp = boost::asio::ip::tcp;

// Encoded with base64url_encode, this gives the 43-character code verifier, which is sent only in
// the token exchange.
constexpr std::size_t kVerifierBytes = 32;
// Encoded with base64url_encode, this gives the state, which the callback must echo exactly.
constexpr std::size_t kStateBytes = 16;
// The longest sleep between non-blocking accept attempts. Near the deadline the loop sleeps for
// less.
constexpr auto kAcceptPoll = std::chrono::milliseconds(200);
// A receive limit on each accepted connection, so a client that connects and sends nothing holds
// the loop for at most five seconds.
constexpr int kCallbackReadSeconds = 5;

// These bodies go into the HTML page as they are, with no escaping, so they must contain no
// markup.
constexpr std::string_view kSignedInPage = "Signed in. You can close this tab and go back to Lorquin.";
constexpr std::string_view kCancelledPage = "Sign-in was cancelled. You can close this tab.";
constexpr std::string_view kMismatchPage = "This sign-in link does not match. Start again from Lorquin.";
// The answer to any request whose target is not /callback?…; after it the wait goes on.
constexpr std::string_view kRefusal = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The error used when the state matches but no code came. Unlike a state mismatch, this ends the
// wait.
constexpr std::string_view kMismatchText = "sign-in did not match (state)";

// The system's own words for an errno value, as Asio gives them.
std::string system_error_text(int err) { return boost::system::error_code(err, boost::system::system_category()).message(); }

// The provider's words reach the user's terminal: no control characters.
std::string without_controls(std::string_view bytes) {
  // The text is made valid UTF-8 first. A position decode_utf8 still rejects is stepped over as
  // one byte and dropped, because its value counts as 0.
  const std::string text = lossy_utf8(bytes);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8(text, i);
    const std::size_t length = cp ? cp->len : 1;
    const char32_t value = cp ? cp->value : 0;
    // Keeps code points from U+0020 upward except DEL and the C1 range 0x80–0x9F. For example,
    // "\x1b[31m" loses the ESC and keeps "[31m".
    if (value >= 0x20 && value != 0x7f && !(value >= 0x80 && value < 0xa0)) out.append(text, i, length);
    i += length;
  }
  return out;
}

// Only the exact texts "localhost" and "::1", or a host that parses as an IPv4 loopback address,
// count. Other spellings of IPv6 loopback do not.
bool is_loopback_host(const Url& url) {
  if (url.host == "localhost" || url.host == "::1") return true;
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(url.host, ec);
  return !ec && v4.is_loopback();
}

std::string page_answer(std::string_view text) {
  const std::string page = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Lorquin</title><body style=\"font:16px system-ui;margin:40px\">{}"
      "</body>",
      text);
  // fmt counts bytes, so Content-Length is the UTF-8 byte length of the page.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

// Without SIGPIPE; an interrupted send is repeated, any other failure ends it.
void send_all(int fd, std::string_view bytes) {
  // A partial send advances the view and sends the rest. MSG_NOSIGNAL makes a closed peer give an
  // error instead of SIGPIPE.
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A send of zero bytes, or any error other than EINTR, gives up silently; the caller learns
    // nothing.
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The request target of the first line, none when the line has no second word.
std::optional<std::string> request_target(std::string_view request) {
  // Only the first line is read. A request with no newline is taken whole as that line.
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Stops after two words, with runs of any Unicode space between them. For example, "GET
  // /callback?x HTTP/1.1" yields "GET" and "/callback?x".
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && unicode_space_at(line, i) > 0) i += unicode_space_at(line, i);
    const std::size_t start = i;
    while (i < line.size() && unicode_space_at(line, i) == 0) ++i;
    // Trailing spaces at the end of the line would otherwise add an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  return std::string(words[1]);
}

// The page to send back, plus an optional result. A result holding a code or an error ends the
// wait.
struct CallbackOutcome {
  std::string_view page;
  std::optional<std::expected<std::string, std::string>> result;  // none: the wait goes on
};

// The state is checked before anything else: a request that does not carry
// it (a page in the browser guessing the port) can neither finish nor cancel
// the sign-in; it gets the mismatch page and the wait goes on.
CallbackOutcome judge_callback(std::string_view query, std::string_view expected_state) {
  const auto state = query_param(query, "state");
  if (!state || *state != expected_state) return {kMismatchPage, std::nullopt};
  // An error parameter takes precedence over a code. The provider's text is cleaned of control
  // characters before it goes into the message.
  if (auto error = query_param(query, "error"))
    return {kCancelledPage, std::unexpected(fmt::format("sign-in cancelled ({})", without_controls(*error)))};
  auto code = query_param(query, "code");
  // The state matches but neither an error nor a code came. The sign-in ends with an error rather
  // than waiting on.
  if (!code) return {kMismatchPage, std::unexpected(std::string(kMismatchText))};
  return {kSignedInPage, std::move(*code)};
}

[[nodiscard]] std::expected<std::string, std::string> exchange_code(const ordered_json& entry, std::string_view code,
                                                                    std::string_view redirect, std::string_view verifier) {
  // The token URL was checked in run_browser_flow to be https or loopback before the code and
  // verifier are sent here.
  HttpRequest request{"POST", json_member_string_or(entry, "token_url"), {{"Content-Type", "application/x-www-form-urlencoded"}}, token_form(entry, code, redirect, verifier)};
  const HttpOutcome outcome = http_exchange(request, HttpClientOptions{});
  // A transport failure is reported apart from a refusal. A refusal quotes at most
  // kMaxProviderRefusalChars characters of the body, with control characters removed.
  if (outcome.failure) return std::unexpected(fmt::format("provider not reachable ({})", *outcome.failure));
  if (outcome.status >= 400)
    return std::unexpected(
        fmt::format("the provider refused the sign-in (HTTP {}): {}", outcome.status,
                    without_controls(first_chars(outcome.body.value_or(""), kMaxProviderRefusalChars))));
  // Any status below 400 is read as an answer. A missing body or text that is not JSON both become
  // "bad answer".
  const auto answer = outcome.body ? parse_token_answer(*outcome.body) : std::nullopt;
  if (!answer) return std::unexpected("bad answer from the provider");
  const auto id_token = json_get_str(*answer, "id_token");
  if (!id_token) return std::unexpected("the provider sent no ID token");
  return *id_token;
}

// The address goes to the user through `show_address` (the command line)
// or through `channel` (the account action).
[[nodiscard]] std::expected<ordered_json, std::string> run_browser_flow(std::string_view base, std::string_view provider,
                                                                        const std::optional<std::string>& session,
                                                                        const ShowSignInAddress& show_address,
                                                                        SignInChannel* channel) {
  // The first entry in the relay's list whose "name" equals `provider` is used. A reply without a
  // "providers" array matches nothing.
  auto providers = relay_get(base, "/v2/account/providers");
  if (!providers) return std::unexpected(providers.error());
  const ordered_json* entry = nullptr;
  if (const ordered_json& list = member_or_null(*providers, "providers"); list.is_array())
    for (const auto& item : list)
      if (const auto name = json_get_str(item, "name"); name && *name == provider) {
        entry = &item;
        break;
      }
  if (!entry) return std::unexpected(fmt::format("{} sign-in is not offered by this relay", provider));
  // Both addresses are checked before the relay is asked to begin, so no state, code or verifier
  // reaches a plain-http non-loopback host.
  if (!is_safe_provider_url(json_member_string_or(*entry, "auth_url")) ||
      !is_safe_provider_url(json_member_string_or(*entry, "token_url")))
    return std::unexpected(fmt::format("{} sign-in has an address that is not https", provider));

  ordered_json begin_body = ordered_json::object();
  begin_body["provider"] = std::string(provider);
  auto begun = relay_post_json(base, "/v2/account/oidc/begin", begin_body);
  if (!begun) return std::unexpected(begun.error());
  // Without a nonce from the relay, an empty nonce parameter is still sent.
  const std::string nonce = json_get_str(*begun, "nonce").value_or("");

  boost::asio::io_context io;
  tcp::acceptor listener(io);
  auto port = open_callback_listener(listener);
  if (!port) return std::unexpected(port.error());

  const std::string host = json_get_str(*entry, "redirect_host").value_or("127.0.0.1");
  const std::string redirect = fmt::format("http://{}:{}/callback", host, *port);
  const std::string verifier = base64url_encode(random_bytes(kVerifierBytes));
  const std::string state = base64url_encode(random_bytes(kStateBytes));
  // The verifier stays in this function; only its SHA-256 challenge goes into the address.
  const std::string url = build_auth_url(*entry, redirect, state, nonce, verifier);

  // Each route that is given is used: the caller's display, xdg-open started detached without
  // checking its result, and the channel.
  if (show_address) show_address(url);
  spawn_detached("xdg-open", {url});
  if (channel) channel->send(url);

  const auto deadline = std::chrono::steady_clock::now() + kSignInDeadline;
  // Returns the code only after a callback whose state equals `state`. Mismatched requests are
  // answered and ignored until the deadline.
  auto code = wait_for_sign_in_callback(listener, state, deadline);
  if (!code) return std::unexpected(code.error());
  auto id_token = exchange_code(*entry, *code, redirect, verifier);
  if (!id_token) return std::unexpected(id_token.error());

  ordered_json finish = ordered_json::object();
  finish["provider"] = std::string(provider);
  finish["id_token"] = *id_token;
  // "link" is true exactly when a session was passed, and that same session authorizes the finish
  // request.
  finish["link"] = session.has_value();
  finish["label"] = host_name();
  return relay_post_authorized(base, "/v2/account/oidc/finish", session, finish);
}

}  // namespace

// Only the first text sent is kept; later sends leave it unchanged but still wake waiters. The
// notify happens after the lock is dropped.
void SignInChannel::send(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (!message_) message_ = std::move(text);
  }
  changed_.notify_all();
}

// Wakes any receiver even when no message ever came, so it stops waiting before its timeout.
void SignInChannel::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// Returns the message, or none on timeout or on release without one. The message is copied, not
// taken, so every receive after the send returns it.
std::optional<std::string> SignInChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return message_.has_value() || released_; });
  return message_;
}

// Keeps the RFC 3986 unreserved characters and writes every other byte as upper-case %XX. For
// example, "openid email" becomes "openid%20email", and a two-byte UTF-8 "é" becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain)
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", byte);
  }
  return out;
}

std::string build_auth_url(const ordered_json& entry, std::string_view redirect, std::string_view state,
                           std::string_view nonce, std::string_view verifier) {
  const std::string auth_url = json_member_string_or(entry, "auth_url");
  // The S256 challenge is the unpadded base64url form of the SHA-256 of the verifier. Its alphabet
  // is already unreserved, so it is not percent-encoded.
  const std::string challenge = base64url_encode(sha256(bytes_of(verifier)));
  // Appends with "&" when auth_url already has a query, otherwise with "?".
  return fmt::format(
      "{}{}response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&nonce={}&code_challenge={}"
      "&code_challenge_method=S256&prompt=select_account",
      auth_url, auth_url.find('?') != std::string::npos ? "&" : "?",
      percent_encode(json_member_string_or(entry, "client_id")),
      percent_encode(redirect), percent_encode("openid email"), percent_encode(state), percent_encode(nonce),
      challenge);
}

std::string token_form(const ordered_json& entry, std::string_view code, std::string_view redirect,
                       std::string_view verifier) {
  std::string form = fmt::format("grant_type=authorization_code&code={}&redirect_uri={}&client_id={}&code_verifier={}",
                                 percent_encode(code), percent_encode(redirect),
                                 percent_encode(json_member_string_or(entry, "client_id")), percent_encode(verifier));
  // The client_secret is added only when the entry has it as a string; otherwise the flow relies
  // on the verifier alone.
  if (const auto secret = json_get_str(entry, "client_secret"))
    form += fmt::format("&client_secret={}", percent_encode(*secret));
  return form;
}

// Any JSON value is accepted here, not only an object; the caller looks up "id_token" in it.
std::optional<ordered_json> parse_token_answer(std::string_view body) {
  auto value = parse_json_text(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_safe_provider_url(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return false;
  return url->scheme == "https" || is_loopback_host(*url);
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  // Splits on "&" and returns the first piece whose undecoded name equals `name`. A piece without
  // "=" is skipped, and an empty query is checked as one empty piece.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
      const std::string_view raw = piece.substr(equals + 1);
      std::string bytes;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          bytes.push_back(' ');
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 &&
                   hex_digit_value(raw[i + 2]) >= 0) {
          bytes.push_back(static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2])));
          i += 2;
        } else {
          bytes.push_back(raw[i]);
        }
      }
      return lossy_utf8(bytes);
    }
    // After the last piece, end equals the size, so start passes it and the loop ends.
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<std::uint16_t, std::string> open_callback_listener(tcp::acceptor& listener) {
  // Asio would open the socket without close-on-exec, and the browser that
  // xdg-open starts would then hold the listener long after the sign-in.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return std::unexpected(system_error_text(errno));
  boost::system::error_code ec;
  listener.assign(tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(ec.message());
  ignore_result(fd.release(), "the socket is owned by the acceptor now");
  // Port 0 lets the kernel pick a free loopback port, which the caller puts into the redirect URI.
  listener.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const auto local = listener.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return local.port();
}

std::expected<std::string, std::string> wait_for_sign_in_callback(tcp::acceptor& listener,
                                                                  std::string_view expected_state,
                                                                  std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code ec;
  // Non-blocking, so accept4 returns EAGAIN and the deadline is checked between attempts instead
  // of blocking indefinitely.
  listener.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  for (;;) {
    // Checked before every accept, so a stream of mismatched requests cannot keep the wait alive
    // past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("sign-in timed out (5 minutes)");
    // Accepted close-on-exec (which Asio's accept does not do), and blocking:
    // Linux gives an accepted socket none of the listener's file flags.
    const UniqueFd connection(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Sleeps for the poll interval or the time left, whichever is shorter, and for at least 1
        // ms. For example, with 50 ms left it sleeps 50 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kAcceptPoll, std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                       std::chrono::milliseconds(1))));
        continue;
      }
      // Interrupted or aborted accepts are retried. Any other accept error ends the sign-in with
      // the system's words.
      if (err == EINTR || err == ECONNABORTED) continue;
      return std::unexpected(system_error_text(err));
    }
    const int fd = connection.get();
    timeval timeout{kCallbackReadSeconds, 0};
    ignore_result(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout),
                  "without the limit the wait for the redirect bounds the read");
    // A single recv of up to kMaxCallbackRequest bytes. A failed or timed-out read leaves an empty
    // buffer, which has no target and gets the refusal.
    std::string buffer(kMaxCallbackRequest, '\0');
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const auto target = request_target(lossy_utf8(buffer));
    constexpr std::string_view kPrefix = "/callback?";
    // The connection closes when `connection` goes out of scope at the end of each iteration,
    // after the answer is sent.
    if (!target || !target->starts_with(kPrefix)) {
      send_all(fd, kRefusal);
      continue;
    }
    CallbackOutcome outcome = judge_callback(std::string_view(*target).substr(kPrefix.size()), expected_state);
    send_all(fd, page_answer(outcome.page));
    // No result means the state did not match: the browser got the mismatch page and the loop goes
    // on.
    if (outcome.result) return std::move(*outcome.result);
  }
}

std::expected<ordered_json, std::string> sign_in_with_browser(std::string_view base, std::string_view provider,
                                                              const std::optional<std::string>& session,
                                                              const ShowSignInAddress& show_address) {
  // The command-line route: the address is only shown and opened, with no channel.
  return run_browser_flow(base, provider, session, show_address, nullptr);
}

std::expected<ordered_json, std::string> sign_in_with_provider(std::string_view base, std::string_view provider,
                                                               const std::optional<std::string>& session,
                                                               const std::shared_ptr<SignInChannel>& channel) {
  // The account route: the address goes to the channel, which is not released here; sign_in_worker
  // does that.
  return run_browser_flow(base, provider, session, nullptr, channel.get());
}

void sign_in_worker(AccountService service, std::string provider, std::uint64_t start,
                    std::shared_ptr<SignInChannel> channel) {
  // A session another service issued links nothing here.
  const auto held = session_for(service.base);
  // Failing to get the session ends the worker down the same error path as a failed sign-in.
  auto answer = held ? sign_in_with_provider(service.base, provider, *held, channel)
                     : std::expected<ordered_json, std::string>(std::unexpected(held.error()));
  ordered_json pending = ordered_json::object();
  pending["provider"] = provider;
  if (!answer) {
    pending["state"] = "error";
    pending["ok"] = false;
    pending["message"] = answer.error();
  } else {
    // "ok" and "message" are copied from complete_sign_in's reply, and are null when the reply
    // lacks them.
    const ordered_json reply = complete_sign_in(service, *answer);
    pending["state"] = "done";
    pending["ok"] = member_or_null(reply, "ok");
    pending["message"] = member_or_null(reply, "message");
  }
  finish_pending_sign_in(start, std::move(pending));
  // Release comes after the outcome is recorded. It wakes any receive still waiting for an address
  // that never came, for example when the relay failed before the address was built.
  channel->release();
}

}  // namespace lorquin
