#pragma once
// Blocking HTTPS requests with JSON answers (the relay's and the account
// service's HTTP interfaces), and the relay 1.1 enrolment built on them:
// create an account, join with a pairing code, recover with a recovery code.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/src/lib.hpp"

namespace lorquin {

// Longest answer body that is read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxAnswerBody = 10 * 1024 * 1024;
// Redirects followed before "Too Many Redirects".
inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::seconds kHttpTimeout{20};

// Client settings. Callers keep the defaults; tests narrow the deadline or
// add a root of their own (a test CA), which is the only way to trust a
// certificate outside the built-in set.
struct HttpClientOptions {
  std::chrono::milliseconds timeout = kHttpTimeout;
  std::string extra_root_pem;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

// What one request came to. `failure` is set when no HTTP status arrived (the
// client's short name of the kind of failure); otherwise `status` holds the
// final status and `body` the answer, or none when it could not be read whole
// (too long, or the connection broke).
struct HttpOutcome {
  std::optional<std::string> failure;
  int status = 0;
  std::optional<std::string> body;
};

// One request with its redirects, under one overall deadline. Never throws.
HttpOutcome http_exchange(const HttpRequest& request, const HttpClientOptions& options = {});

// Number of public root certificates built into the client.
std::size_t builtin_root_count();

// The base URL without its trailing "/" characters, followed by the path.
std::string relay_request_url(std::string_view base, std::string_view path);

[[nodiscard]] std::expected<Json, std::string> read_relay_answer(const HttpOutcome& outcome);

[[nodiscard]] std::expected<Json, std::string> relay_get(std::string_view base,
                                                         std::string_view path,
                                                         const HttpClientOptions& options = {});
[[nodiscard]] std::expected<Json, std::string> relay_post_json(
    std::string_view base, std::string_view path, const Json& body,
    const HttpClientOptions& options = {});
// The bearer token is sent only when one is given.
[[nodiscard]] std::expected<Json, std::string> relay_get_authorized(
    std::string_view base, std::string_view path, const std::optional<std::string>& token,
    const HttpClientOptions& options = {});
[[nodiscard]] std::expected<Json, std::string> relay_post_authorized(
    std::string_view base, std::string_view path, const std::optional<std::string>& token,
    const Json& body, const HttpClientOptions& options = {});

}  // namespace lorquin
