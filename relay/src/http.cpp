#include "relay/src/http.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "probes/src/ending.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "relay/src/codes.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/ossl.hpp"
#include "relay/src/sockets.hpp"
#include "relay/src/tls.hpp"

namespace lorquin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kUserAgent = "lorquin";
// Longest host name (RFC 1035 section 2.3.4) and URL accepted.
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxUrlLength = 8192;
// Digits of a port in a service address (65535).
constexpr std::size_t kMaxPortDigits = 5;

// ---- URLs ----------------------------------------------------------------

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  ignore_result(asio::ip::make_address(host, ec), "only whether the text is an address counts");
  return !ec;
}

// Bytes that may stand in a request target as sent on the wire; anything
// else could split the request line or a header. A backslash is no URI
// character (RFC 3986 section 2) and other parsers read it as "/".
bool safe_url_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '\\';
  });
}

// A host name as DNS spells it (letters, digits, "-", "_", "."), or the text
// of an IP address.
bool plain_host_text(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':';
  });
}

// The scheme of an absolute reference, in lower case (RFC 3986 section 3.1:
// a letter, then letters, digits, "+", "-" or ".", up to the first ":"); none
// for a relative reference.
std::optional<std::string> reference_scheme(std::string_view ref) {
  std::size_t end = 0;
  while (end < ref.size() && (std::isalnum(static_cast<unsigned char>(ref[end])) || ref[end] == '+' ||
                              ref[end] == '-' || ref[end] == '.'))
    ++end;
  if (end == 0 || end == ref.size() || ref[end] != ':' || !std::isalpha(static_cast<unsigned char>(ref[0])))
    return std::nullopt;
  std::string scheme;
  for (char c : ref.substr(0, end)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return scheme;
}

// The address a "Location" header points to, resolved against the URL that
// answered, with its scheme in lower case (schemes are case-insensitive,
// RFC 3986 section 3.1); "Unknown Scheme" for a scheme this client does not
// speak, which is never taken for a relative path.
[[nodiscard]] std::expected<std::string, std::string> resolve_location(const Url& base, std::string_view location) {
  if (auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
  if (auto scheme = reference_scheme(location)) {
    if (*scheme != "http" && *scheme != "https") return std::unexpected("Unknown Scheme");
    return *scheme + std::string(location.substr(scheme->size()));
  }
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return base.origin() + std::string(location);
  std::string path = base.target.substr(0, base.target.find('?'));
  if (location.empty()) return base.origin() + base.target;
  if (location.starts_with("?")) return base.origin() + path + std::string(location);
  return base.origin() + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

// ---- One request -----------------------------------------------------------

enum class Phase { resolve,
                   connect,
                   send,
                   head,
                   body };

// Kind of failure reported for a step that failed or ran out of time.
std::string failure_kind(Phase phase) {
  switch (phase) {
    case Phase::resolve: return "Dns Failed";
    case Phase::connect: return "Connection Failed";
    default: return "Network Error";
  }
}

// A broken answer head: the status line, or one of the header fields.
std::string head_failure(const boost::system::error_code& ec) {
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_status).category()) {
    switch (static_cast<bhttp::error>(ec.value())) {
      case bhttp::error::bad_version:
      case bhttp::error::bad_status:
      case bhttp::error::bad_reason:
        return "Bad Status";
      case bhttp::error::bad_field:
      case bhttp::error::bad_value:
      case bhttp::error::bad_line_ending:
      case bhttp::error::bad_content_length:
      case bhttp::error::bad_transfer_encoding:
      case bhttp::error::bad_obs_fold:
      case bhttp::error::multiple_content_length:
      case bhttp::error::header_limit:
      case bhttp::error::buffer_overflow:  // a header section that filled the buffer
        return "Bad Header";
      default:
        break;
    }
  }
  return "Network Error";
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Shared between the request's coroutine and the caller, which reads it
// whether the coroutine finished or ran out of time.
struct Exchange {
  Phase phase = Phase::resolve;
  bool done = false;
  HttpOutcome outcome;
};

// The step failed with `ec`, said as `kind`; an error that says memory ran
// out is counted, so that http_exchange reports it as such.
void fail_step(Exchange& ex, std::string kind, const boost::system::error_code& ec) {
  ignore_result(note_memory_error(ec), "counted: http_exchange says memory, not the kind");
  ex.outcome.failure = std::move(kind);
}

// The TLS settings of the requests' https hops, made at the first one: a
// request that stays on plain http (a relay on this machine) never reads
// the roots.
struct LazyTls {
  const HttpClientOptions& options;
  std::unique_ptr<ssl::context> context;
};

struct Hop {
  int status = 0;
  std::optional<std::string> location;  // set when the answer is a redirect
};

// Reads until `buffer` holds a whole header section, up to the empty line
// that ends it, within its first kMaxAnswerHead bytes; false when the
// section runs past them. The parser counts the status line and the fields
// against its limit each apart, so alone it would let through a head longer
// than the bound by its status line. A failed read is left to the parser,
// which meets it again after what the buffer holds.
template <class Stream>
asio::awaitable<bool> read_whole_head(Stream& stream, beast::flat_buffer& buffer) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  for (;;) {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (held.substr(0, kMaxAnswerHead).find(kEnd) != std::string_view::npos) co_return true;
    if (held.size() >= kMaxAnswerHead) co_return false;
    boost::system::error_code ec;
    const std::size_t n = co_await stream.async_read_some(buffer.prepare(kMaxAnswerHead - held.size()),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return true;
  }
}

template <class Stream>
asio::awaitable<std::optional<Hop>> talk(Stream& stream, const Url& url, const HttpRequest& request,
                                         Exchange& ex) {
  boost::system::error_code ec;
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(url.target);
  req.version(11);
  req.set(bhttp::field::host, url.authority());
  req.set(bhttp::field::user_agent, kUserAgent);
  for (const auto& h : request.headers) req.set(h.name, h.value);
  req.set(bhttp::field::connection, "close");
  if (request.method != "GET" || !request.body.empty()) {
    req.body() = request.body;
    req.prepare_payload();
  }
  ex.phase = Phase::send;
  // Set before the write, so that a write cut short by the deadline counts
  // as one that may have arrived; an earlier hop's request stays counted.
  const bool arrived_before = ex.outcome.may_have_arrived;
  ex.outcome.may_have_arrived = true;
  const std::size_t written =
      co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (written == 0) ex.outcome.may_have_arrived = arrived_before;
    fail_step(ex, "Network Error", ec);
    co_return std::nullopt;
  }

  ex.phase = Phase::head;
  // The buffer holds only what the parser cannot use yet: a header section,
  // or a piece of a chunked body's framing. The body itself goes into the
  // parser's string as it arrives.
  beast::flat_buffer buffer(std::max(kMaxAnswerHead, kMaxAnswerFraming));
  // A parser reads one answer; each interim answer gets a fresh one over the
  // same buffer, which holds what followed it.
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  int status = 0;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxAnswerHead));
    // The body's limit is applied below, so that a long answer still has its status.
    parser->body_limit(boost::none);
    if (!co_await read_whole_head(stream, buffer)) {
      ex.outcome.failure = head_failure(bhttp::error::header_limit);
      co_return std::nullopt;
    }
    co_await bhttp::async_read_header(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      fail_step(ex, head_failure(ec), ec);
      co_return std::nullopt;
    }
    status = parser->get().result_int();
    if (status / 100 != 1) break;
    // RFC 9110 section 15.2: interim answers come before the final one and
    // are read past. 101 switches to a protocol no request here asked for.
    if (status == 101 || interim == kMaxInterimAnswers) {
      ex.outcome.failure = "Bad Status";
      co_return std::nullopt;
    }
  }
  if (status / 100 == 3) {
    auto it = parser->get().find(bhttp::field::location);
    if (is_redirect(status) && it != parser->get().end()) co_return Hop{status, std::string(it->value())};
    // A redirect without a "Location", or a 3xx that is no redirect, is not
    // a final answer: it has no value to read.
    ex.outcome.status = status;
    co_return Hop{status, std::nullopt};
  }
  ex.outcome.status = status;

  ex.phase = Phase::body;
  if (auto length = parser->content_length(); length && *length > kMaxAnswerBody) co_return Hop{status, std::nullopt};
  parser->body_limit(kMaxAnswerBody);
  co_await bhttp::async_read(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) ex.outcome.body = std::move(parser->get().body());
  else ignore_result(note_memory_error(ec), "counted: http_exchange says memory, not an unreadable body");
  co_return Hop{status, std::nullopt};
}

// The TLS settings of every request: only the built-in roots (and a test's
// own root) are trusted, and the peer's chain is always verified.
[[nodiscard]] std::expected<std::unique_ptr<ssl::context>, std::string> make_tls_context(
    const HttpClientOptions& options) {
  note_trusted_roots_taken();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (auto added = add_trusted_roots(native, builtin_roots()); !added) return std::unexpected(std::move(added.error()));
  if (auto added = add_trusted_roots(native, parse_pem_certificates(options.extra_root_pem)); !added)
    return std::unexpected(std::move(added.error()));
  clear_openssl_errors();
  return ctx;
}

asio::awaitable<std::optional<Hop>> one_hop(const Url& url, const HttpRequest& request, LazyTls& tls,
                                            Exchange& ex) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  ex.phase = Phase::resolve;
  // Looked up on this thread: Asio's asynchronous lookup would start a thread
  // of its own for it.
  tcp::resolver resolver(executor);
  auto endpoints = resolver.resolve(url.host, std::to_string(url.port), ec);
  if (ec) {
    fail_step(ex, "Dns Failed", ec);
    co_return std::nullopt;
  }
  ex.phase = Phase::connect;
  if (url.scheme == "http") {
    beast::tcp_stream stream(executor);
    ec = co_await connect_closed_on_exec(stream.socket(), endpoints);
    if (ec) {
      fail_step(ex, "Connection Failed", ec);
      co_return std::nullopt;
    }
    co_return co_await talk(stream, url, request, ex);
  }
  if (!tls.context) {
    // Roots that could not be trusted fail like the client itself; memory
    // that ran out meanwhile was thrown as such.
    auto made = make_tls_context(tls.options);
    if (!made) {
      ex.outcome.failure = "Network Error";
      co_return std::nullopt;
    }
    tls.context = std::move(*made);
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, *tls.context);
  if (!bind_tls_peer_name(stream.native_handle(), url.host, url.ip_literal)) {
    ex.outcome.failure = "Bad URL";
    co_return std::nullopt;
  }
  ec = co_await connect_closed_on_exec(beast::get_lowest_layer(stream).socket(), endpoints);
  if (!ec) co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    fail_step(ex, "Connection Failed", ec);
    co_return std::nullopt;
  }
  co_return co_await talk(stream, url, request, ex);
}

// A request that failed for no reason of the network's own: "Network Error",
// still counted as arrived if it may have been.
void fail_keeping_arrival(HttpOutcome& outcome) {
  const bool arrived = outcome.may_have_arrived;
  outcome = HttpOutcome{};
  outcome.failure = "Network Error";
  outcome.may_have_arrived = arrived;
}

asio::awaitable<void> run_exchange(HttpRequest request, LazyTls& tls, Exchange& ex) {
  auto url = parse_url(request.url);
  if (!url) ex.outcome.failure = url.error();
  for (int redirects = 0; url; ++redirects) {
    auto hop = co_await one_hop(*url, request, tls, ex);
    if (!hop || !hop->location) break;
    if (redirects == kMaxRedirects) {
      ex.outcome.failure = "Too Many Redirects";
      break;
    }
    auto next = redirect_target(*url, *hop->location);
    if (!next) {
      ex.outcome.failure = next.error();
      break;
    }
    if (auto followed = follow_redirect(request, *url, *next, hop->status); !followed) {
      ex.outcome.failure = followed.error();
      break;
    }
    url = std::move(next);
  }
  ex.done = true;
}

}  // namespace

std::size_t builtin_root_count() { return builtin_roots().size(); }

std::expected<void, std::string> follow_redirect(HttpRequest& request, const Url& from, const Url& to, int status) {
  // A request sent over TLS never continues in the clear.
  if (from.scheme == "https" && to.scheme != "https") return std::unexpected("Insecure Redirect");
  // RFC 9110 section 15.4: 303, and 301 or 302 after a POST, continue as a
  // GET without the body; 307 and 308 repeat the request as it was.
  if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const HttpHeader& h) { return beast::iequals(h.name, "Content-Type"); });
  }
  if (from.origin() == to.origin()) return {};
  // What was sent to one origin is for that origin only: a body that 307 or
  // 308 would carry on (a code, a verifier, a secret) is not sent elsewhere,
  // and the bearer token stays behind (RFC 9110 section 15.4).
  if (request.method != "GET" || !request.body.empty()) return std::unexpected("Cross-Origin Redirect");
  std::erase_if(request.headers, [](const HttpHeader& h) { return beast::iequals(h.name, "Authorization"); });
  return {};
}

bool service_address_allowed(std::string_view text) {
  if (text.starts_with("https://")) {
    std::string_view rest = text.substr(8);
    return rest.substr(0, rest.find_first_of("/?#")).find_first_of("@\\") == std::string_view::npos;
  }
  if (!text.starts_with("http://")) return false;
  std::string_view rest = text.substr(7);
  const auto end = rest.find_first_of(":/");
  const std::string_view host = rest.substr(0, end);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (end == std::string_view::npos || rest[end] == '/') return true;
  std::string_view port = rest.substr(end + 1);
  port = port.substr(0, port.find('/'));
  return !port.empty() && port.size() <= kMaxPortDigits &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

std::expected<Url, std::string> redirect_target(const Url& from, std::string_view location) {
  auto text = resolve_location(from, location);
  if (!text) return std::unexpected(text.error());
  auto to = parse_url(*text);
  if (!to) return to;
  // The rule reads the address as this client will connect to it.
  if (!service_address_allowed(to->origin() + to->target)) return std::unexpected("Insecure Redirect");
  return to;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  if (text.size() > kMaxUrlLength) return std::unexpected("Bad URL");
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected("Bad URL");
  Url url;
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected("Bad URL");
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!std::isalpha(static_cast<unsigned char>(url.scheme[0]))) return std::unexpected("Bad URL");
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("Bad URL");

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("Bad URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("Bad URL");
      port_text = after.substr(1);
    }
    if (host.find(':') == std::string_view::npos) return std::unexpected("Bad URL");
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host.size() > kMaxHostLength || !plain_host_text(host)) return std::unexpected("Bad URL");
  for (char c : host) url.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  url.ip_literal = is_ip_address(url.host);
  if (authority.starts_with("[") && !url.ip_literal) return std::unexpected("Bad URL");

  if (url.scheme != "http" && url.scheme != "https") return std::unexpected("Unknown Scheme");
  url.port = url.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return std::unexpected("Bad URL");
    url.port = static_cast<std::uint16_t>(value);
  }
  url.target = tail.empty() ? "/" : std::string(tail);
  if (url.target[0] == '?') url.target.insert(0, "/");
  if (!safe_url_text(url.target)) return std::unexpected("Bad URL");
  return url;
}

HttpOutcome http_exchange(const HttpRequest& request, const HttpClientOptions& options) {
  const std::uint64_t failures_before = memory_failures();
  Exchange ex;
  // What ended the request's coroutine, when an exception did.
  std::exception_ptr ended;
  LazyTls tls{options, nullptr};
  try {
    {
      asio::io_context ioc(1);
      asio::co_spawn(ioc, run_exchange(request, tls, ex), [&ex, &ended](std::exception_ptr error) {
        if (error && !ex.done) {
          ended = error;
          ex.done = true;
        }
      });
      ioc.run_for(options.timeout);
      if (!ex.done) {
        // Out of time: a body that had begun counts as unreadable, any
        // earlier step as the failure of that step.
        if (ex.phase != Phase::body) ex.outcome.failure = failure_kind(ex.phase);
        ex.outcome.body.reset();
      }
      // Leaving the scope drops the unfinished request and its sockets.
    }
  } catch (const std::bad_alloc&) {
    // This machine's memory, not the network: the caller's failure to say.
    throw;
  } catch (const std::exception& error) {
    // A descriptor or socket the system refused for want of memory is counted.
    ignore_result(note_memory_error(error), "counted: said as memory below");
    fail_keeping_arrival(ex.outcome);
  }
  if (ended) {
    try {
      std::rethrow_exception(ended);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      ignore_result(note_memory_error(error), "counted: said as memory below");
    } catch (...) {
    }
    fail_keeping_arrival(ex.outcome);
  }
  // Memory that ran out inside the libraries can leave the exchange
  // unfinished without a word: it failed for that, not for the network.
  if ((ex.outcome.failure || !ex.outcome.body) && memory_failures() != failures_before) throw std::bad_alloc();
  return ex.outcome;
}

std::string relay_request_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::expected<Json, std::string> read_relay_answer(const HttpOutcome& outcome) {
  if (outcome.failure) return std::unexpected(fmt::format("relay not reachable ({})", *outcome.failure));
  if (outcome.status >= 400) {
    if (outcome.body) {
      const Json body = parse_json_text(*outcome.body).value_or(Json());
      if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) return std::unexpected(it->get<std::string>());
      }
    }
    return std::unexpected(fmt::format("HTTP {}", outcome.status));
  }
  if (!outcome.body) return std::unexpected("bad answer from the relay");
  auto value = parse_json_text(*outcome.body);
  if (!value) return std::unexpected("bad answer from the relay");
  return std::move(*value);
}

namespace {

std::string compact(const Json& value) {
  return dump_json(value);
}

HttpRequest make_request(std::string method, std::string_view base, std::string_view path,
                         const std::optional<std::string>& token, const Json* body) {
  HttpRequest request{std::move(method), relay_request_url(base, path), {}, {}};
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = compact(*body);
  }
  if (token) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
  return request;
}

}  // namespace

std::expected<Json, std::string> relay_get(std::string_view base, std::string_view path,
                                           const HttpClientOptions& options) {
  return read_relay_answer(http_exchange(make_request("GET", base, path, std::nullopt, nullptr), options));
}

std::expected<Json, std::string> relay_post_json(std::string_view base, std::string_view path,
                                                 const Json& body, const HttpClientOptions& options) {
  return read_relay_answer(http_exchange(make_request("POST", base, path, std::nullopt, &body), options));
}

std::expected<Json, std::string> relay_get_authorized(std::string_view base, std::string_view path,
                                                      const std::optional<std::string>& token,
                                                      const HttpClientOptions& options) {
  return read_relay_answer(http_exchange(make_request("GET", base, path, token, nullptr), options));
}

std::expected<Json, std::string> relay_post_authorized(std::string_view base, std::string_view path,
                                                       const std::optional<std::string>& token,
                                                       const Json& body, const HttpClientOptions& options) {
  return read_relay_answer(http_exchange(make_request("POST", base, path, token, &body), options));
}

RelayAnswer relay_post_with_status(std::string_view base, std::string_view path,
                                   const std::optional<std::string>& token, const Json& body,
                                   const HttpClientOptions& options) {
  const HttpOutcome outcome = http_exchange(make_request("POST", base, path, token, &body), options);
  return RelayAnswer{outcome.failure ? 0 : outcome.status, read_relay_answer(outcome), outcome.may_have_arrived};
}

RecoverySlot::Registered registration_outcome(const RelayAnswer& answer) {
  if (answer.value) return RecoverySlot::Registered::yes;
  if (!answer.may_have_arrived || answer.status >= 400) return RecoverySlot::Registered::no;
  return RecoverySlot::Registered::maybe;
}
// ---- Relay 1.1 enrolment ---------------------------------------------------------

namespace {

constexpr std::string_view kEnrollInfo = "dunor/enroll/v1";
constexpr std::size_t kAccountIdBytes = 8;

// The enrolment value's Base64 text: the recovery token, whose SHA-256 the
// relay keeps as the account's "enroll_hash".
std::string enroll_token(std::string_view account_id, ByteView account_key) {
  return base64url_encode(hkdf_sha256(bytes_of(account_id), account_key, bytes_of(kEnrollInfo)).view());
}

void set_enrolment(AccountIdentity& identity, std::string_view relay_url, std::string_view account_id,
                   const std::string& device_id, ByteView account_key) {
  set_identity_field(identity, "url", std::string(relay_url));
  set_identity_field(identity, "account", std::string(account_id));
  set_identity_field(identity, "device", device_id);
  set_identity_field(identity, "k", base64url_encode(account_key));
}

[[nodiscard]] std::expected<void, std::string> save_enrolled(const AccountIdentity& identity) {
  if (auto saved = save_relay_identity(identity); !saved)
    return std::unexpected(fmt::format("could not save the identity: {}", saved.error()));
  return {};
}

}  // namespace

std::expected<CreatedAccountV1, std::string> create_account_v1(AccountIdentity& identity, std::string_view relay_url,
                                                               std::string_view invite,
                                                               std::string_view device_kind,
                                                               std::string_view device_name, RecoverySlot* slot) {
  SecretKey k;
  fill_random(k.mut());
  std::string account_id = hex_encode(random_bytes(kAccountIdBytes));
  SigningKey device_key = new_identity_device_key(identity);
  std::string device_id = short_id(device_key.public_key());
  set_enrolment(identity, relay_url, account_id, device_id, k.view());

  Json body = Json::object();
  body["invite"] = std::string(invite);
  body["account"] = account_id;
  body["pub"] = base64url_encode(device_key.public_key());
  body["kind"] = std::string(device_kind);
  body["name"] = seal_device_name_v1(identity, device_name, device_id);
  body["enroll_hash"] = sha256_hex(bytes_of(enroll_token(account_id, k.view())));
  // Made before the request, so that once the relay holds the account
  // nothing more need be allocated for its code to reach the owner.
  std::string code = recovery_code_v1(account_id, k.view());
  if (slot) ignore_result(slot->prepare(code), "a code too long for the slot reaches the owner in the result alone");
  // From the moment the request may reach the relay the code is there for
  // its owner, whatever ends the process; memory that runs out while the
  // answer is read leaves it so.
  if (slot) slot->mark(RecoverySlot::Registered::maybe);
  const RelayAnswer answer = relay_post_with_status(relay_url, "/v1/accounts", std::nullopt, body);
  // The relay holds the account: a signal lets its save finish.
  std::optional<UnbrokenStep> step;
  if (answer.value) step.emplace("create");
  if (slot) slot->mark(registration_outcome(answer));
  if (!answer.value) return std::unexpected(answer.value.error());
  // From here the account exists on the relay: its recovery code is handed
  // back whatever fails, or the account could never be entered again.
  CreatedAccountV1 created{std::move(code), std::nullopt};
  if (auto saved = save_enrolled(identity); !saved) created.error = saved.error();
  return created;
}

std::expected<Json, std::string> join_by_pairing_code(AccountIdentity& identity, std::string_view relay_url,
                                                      std::string_view typed_code, std::string_view device_kind,
                                                      std::string_view device_name, EnrolProgress* progress) {
  auto code = normalize_pairing_code(typed_code);
  if (!code) return std::unexpected(code.error());
  std::string lookup = code->substr(0, kPairingLookupLen);
  auto answer = relay_get(relay_url, fmt::format("/v1/pair/{}", lookup));
  if (!answer) return std::unexpected(answer.error());
  std::string blob;
  if (answer->is_object()) {
    auto it = answer->find("blob");
    if (it != answer->end() && it->is_string()) blob = it->get<std::string>();
  }
  auto invite = open_pairing_blob(typed_code, blob);
  if (!invite) return std::unexpected(invite.error());
  return enroll_device_v1(identity, relay_url, invite->account_id, invite->account_key.view(), invite->token,
                          device_kind, device_name, progress);
}

std::expected<Json, std::string> recover_account_v1(AccountIdentity& identity, std::string_view relay_url,
                                                    std::string_view typed_code, std::string_view device_kind,
                                                    std::string_view device_name, EnrolProgress* progress) {
  auto code = parse_recovery_code_v1(typed_code);
  if (!code) return std::unexpected(code.error());
  std::string token = enroll_token(code->account_id, code->account_key.view());
  auto answer = enroll_device_v1(identity, relay_url, code->account_id, code->account_key.view(), token,
                                 device_kind, device_name, progress);
  wipe(token);
  return answer;
}

std::expected<Json, std::string> enroll_device_v1(AccountIdentity& identity, std::string_view relay_url,
                                                  std::string_view account_id, ByteView account_key,
                                                  std::string_view token, std::string_view device_kind,
                                                  std::string_view device_name, EnrolProgress* progress) {
  SigningKey device_key = new_identity_device_key(identity);
  std::string device_id = short_id(device_key.public_key());
  set_enrolment(identity, relay_url, account_id, device_id, account_key);

  Json body = Json::object();
  body["account"] = std::string(account_id);
  body["pub"] = base64url_encode(device_key.public_key());
  body["kind"] = std::string(device_kind);
  body["name"] = seal_device_name_v1(identity, device_name, device_id);
  body["token"] = std::string(token);
  if (progress) progress->store(EnrolStage::asked);
  auto answer = relay_post_json(relay_url, "/v1/devices", body);
  if (!answer) return std::unexpected(answer.error());
  // The relay took this machine: a signal lets its save finish.
  const UnbrokenStep step("join");
  if (auto saved = save_enrolled(identity); !saved) return std::unexpected(saved.error());
  if (progress) progress->store(EnrolStage::done);
  return answer;
}

}  // namespace lorquin
