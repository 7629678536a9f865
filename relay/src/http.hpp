#pragma once
// Blocking HTTPS requests with JSON answers (the relay's and the account
// service's HTTP interfaces), and the relay 1.1 enrolment built on them:
// create an account, join with a pairing code, recover with a recovery code.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "relay/src/codes.hpp"
#include "relay/src/lib.hpp"

namespace lorquin {

// Every part of an answer has a bound, so that a server that sends one
// without end fails the request long before memory grows.
// Longest answer body that is read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxAnswerBody = 10 * 1024 * 1024;
// Longest header section (the status line and the fields) of each answer,
// interim answers too: a longer one is "Bad Header".
inline constexpr std::size_t kMaxAnswerHead = 8 * 1024;
// Longest piece of a chunked body's framing, which is read whole before it
// can be used (RFC 9112 section 7.1): a chunk-size line with its extensions,
// or the trailer section after the last chunk. A longer one makes the body
// unreadable.
inline constexpr std::size_t kMaxAnswerFraming = 8 * 1024;
// Redirects followed before "Too Many Redirects".
inline constexpr int kMaxRedirects = 5;
// Interim (1xx) answers read past before the final one (RFC 9110 section
// 15.2); a server that sends more is not going to answer.
inline constexpr int kMaxInterimAnswers = 8;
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
// (too long, or the connection broke) or is no answer at all (a 3xx that is
// not followed: no "Location", or not a redirect). Interim (1xx) answers are
// read past; a 101, or more than kMaxInterimAnswers of them, is "Bad Status".
// `may_have_arrived` is false only while no byte of the request can have
// reached the peer (no connection, no TLS session, nothing written): a peer
// that got the request may have acted on it, answered or not.
struct HttpOutcome {
  std::optional<std::string> failure;
  int status = 0;
  std::optional<std::string> body;
  bool may_have_arrived = false;
};

// One request with its redirects, under one overall deadline. Throws only
// std::bad_alloc, when this machine's memory ran out: that is no failure of
// the network to be taken for one.
HttpOutcome http_exchange(const HttpRequest& request, const HttpClientOptions& options = {});

// An absolute http or https URL, split for a request.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, never empty
  bool ip_literal = false;

  bool bracketed() const { return host.find(':') != std::string::npos; }
  std::string authority() const {
    std::string h = bracketed() ? "[" + host + "]" : host;
    bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    return default_port ? h : fmt::format("{}:{}", h, port);
  }
  std::string origin() const { return scheme + "://" + authority(); }
};

// "Bad URL", or "Unknown Scheme" for a scheme other than http and https.
// The host is a name of letters, digits, "-", "_" and "." or an IP address
// (IPv6 in brackets): user information, percent signs and backslashes, which
// other parsers read as a different host, are a bad URL.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view text);

// The rule of every service address (the relay's, the account service's)
// and of every address a redirect leads to: https to any host, plain http
// only to this machine. The host must be the whole authority (with at most
// a numeric port), so that no user information ("@") or other trick makes a
// URL parser connect elsewhere; an https address may name any host, but not
// with user information either.
//   "https://relay.example/x" -> true     "http://127.0.0.1:8080" -> true
//   "http://localhost/x"      -> true     "http://10.0.0.1"       -> false
//   "HTTPS://relay.example"   -> false    "http://localhost@x.example" -> false
[[nodiscard]] bool service_address_allowed(std::string_view text);

// The address a redirect from `from` leads to: its "Location" resolved
// against `from` (RFC 9110 section 10.2.2 allows a relative reference) and
// held to service_address_allowed, or the kind of failure that ends the
// request there:
// - a scheme other than http and https ("mailto:", "file:"): "Unknown Scheme";
// - an address that does not parse: "Bad URL";
// - plain http to another machine: "Insecure Redirect".
[[nodiscard]] std::expected<Url, std::string> redirect_target(const Url& from, std::string_view location);

// Makes `request` the one to send to `to` after a redirect from `from` with
// `status`, or gives the kind of failure that ends the request there:
// - https to http: "Insecure Redirect";
// - 303, and 301 or 302 after a POST: a GET without body or "Content-Type";
//   307, 308 and a 301 or 302 of a GET: the request as it was;
// - to another origin (scheme, host or port): a request that still carries
//   its body (307 or 308 of a POST) is "Cross-Origin Redirect", since that
//   body (a code, a secret) was meant for the first origin only; otherwise
//   the request goes on without its "Authorization" header.
[[nodiscard]] std::expected<void, std::string> follow_redirect(HttpRequest& request, const Url& from, const Url& to,
                                                               int status);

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

// The answer as read_relay_answer reads it, beside the status of the final
// answer (0 when none arrived), for callers that must tell one refusal from
// another by its status rather than by its text.
struct RelayAnswer {
  int status = 0;
  std::expected<Json, std::string> value;
  bool may_have_arrived = false;  // as HttpOutcome's
};
// What the answer to a request that registers an account says of it:
// `yes` with a value; `no` when the request never left or the relay refused
// it (an error status); else `maybe`, as after a time-out, a broken
// connection or an answer that could not be read, when the relay may have
// registered the account all the same.
[[nodiscard]] RecoverySlot::Registered registration_outcome(const RelayAnswer& answer);
// As relay_post_authorized.
RelayAnswer relay_post_with_status(std::string_view base, std::string_view path,
                                   const std::optional<std::string>& token, const Json& body,
                                   const HttpClientOptions& options = {});

// ---- Relay 1.1 enrolment ----
// Each changes `identity` in memory (new device key, url, account, device,
// k) and writes its file only after the relay accepted the request. A save
// that fails after that is an error ("could not save the identity: ..."),
// never a success: the relay then holds an enrolment this machine has no
// file for.

// How far an enrolment of this machine (a join, a recover) got, set by its
// flow as it goes, so that a caller can say what was done however the
// command ends (a signal, memory that runs out) before the flow's result is
// back. Shared by the relay 1.1 and relay 2.0 flows.
enum class EnrolStage : int {
  not_asked,  // nothing sent that could make this machine a member
  asked,      // the request that makes it a member may have reached the relay
  saved,      // the relay took it and this machine saved the membership;
              // further steps (its key, its name) are under way
  done,       // every step done, set before the flow lets go of what it holds
};
using EnrolProgress = std::atomic<EnrolStage>;
static_assert(EnrolProgress::is_always_lock_free, "read from a signal handler");

// What create_account_v1 made once the relay registered the account: its
// recovery code, the only way back into it when the identity could not be
// saved (`error` then says why).
struct CreatedAccountV1 {
  std::string recovery_code;
  std::optional<std::string> error;
};
// A new account with this machine as its first device. An error text means
// the relay registered nothing, unless `slot` is left `maybe`. `slot`, when
// given, holds the code as create_tenant's does: `maybe` while the request is
// under way (and when std::bad_alloc leaves the call after it was sent), then
// as registration_outcome reads the answer.
[[nodiscard]] std::expected<CreatedAccountV1, std::string> create_account_v1(
    AccountIdentity& identity, std::string_view relay_url, std::string_view invite,
    std::string_view device_kind, std::string_view device_name, RecoverySlot* slot = nullptr);
// Joins with a pairing code shown on another member; gives the relay's answer.
// `progress`, when given, follows enroll_device_v1.
[[nodiscard]] std::expected<Json, std::string> join_by_pairing_code(
    AccountIdentity& identity, std::string_view relay_url, std::string_view typed_code,
    std::string_view device_kind, std::string_view device_name, EnrolProgress* progress = nullptr);
// Enrols this machine with the account's recovery code.
[[nodiscard]] std::expected<Json, std::string> recover_account_v1(
    AccountIdentity& identity, std::string_view relay_url, std::string_view typed_code,
    std::string_view device_kind, std::string_view device_name, EnrolProgress* progress = nullptr);
// POST /v1/devices with a fresh device key, presenting `token`. `progress`,
// when given, is `asked` from the request on and `done` once the identity is
// saved (nothing follows the save); the save is an unbroken step.
[[nodiscard]] std::expected<Json, std::string> enroll_device_v1(
    AccountIdentity& identity, std::string_view relay_url, std::string_view account_id,
    ByteView account_key, std::string_view token, std::string_view device_kind,
    std::string_view device_name, EnrolProgress* progress = nullptr);

}  // namespace lorquin
