#include "relay/src/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/relay/fake_relay.hpp"

namespace lorquin {
namespace {

using lorquin::testing::FakeRelay;
using lorquin::testing::unused_port;
using nlohmann::json;

std::string error_of(const std::expected<Json, std::string>& answer) {
  return answer ? "<ok " + answer->dump() + ">" : answer.error();
}

TEST(RelayAnswer, StatusAndBodyGiveValueOrErrorText) {
  FakeRelay relay;
  const std::string long_error = json{{"error", "too long to read"}}.dump();
  struct Case {
    json rule;
    std::string want;  // error text, or "<ok ...>" with the value
  };
  const Case cases[] = {
      {{{"status", 404}, {"json", {{"error", "no such code"}}}}, "no such code"},
      {{{"status", 500}, {"body", "<html><body>oops</body></html>"}, {"content_type", "text/html"}}, "HTTP 500"},
      {{{"status", 400}, {"json", {{"error", 5}}}}, "HTTP 400"},
      {{{"status", 403}, {"json", {{"message", "no"}}}}, "HTTP 403"},
      {{{"status", 409}, {"json", json::array({"error"})}}, "HTTP 409"},
      {{{"status", 200}, {"body", ""}}, "bad answer from the relay"},
      {{{"status", 200}, {"body", "hello"}}, "bad answer from the relay"},
      {{{"status", 201}, {"json", json::array({1, "two"})}}, "<ok [1,\"two\"]>"},
      {{{"status", 200}, {"json", "just text"}}, "<ok \"just text\">"},
      // The 10 MiB limit: a body of exactly that size is read, one byte more is not.
      {{{"status", 200}, {"json", {{"ok", true}}}, {"size", kMaxAnswerBody}}, "<ok {\"ok\":true}>"},
      {{{"status", 200}, {"json", {{"ok", true}}}, {"size", kMaxAnswerBody + 1}}, "bad answer from the relay"},
      {{{"status", 404}, {"json", {{"error", "too long to read"}}}, {"size", kMaxAnswerBody + 1}}, "HTTP 404"},
      {{{"raw", "HTTP/1.1 two hundred OK\r\n\r\n"}}, "relay not reachable (Bad Status)"},
      {{{"raw", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n{}"}}, "relay not reachable (Bad Header)"},
      {{{"close", true}}, "relay not reachable (Network Error)"},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = "/v1/pair/ABCD";
    relay.behave({{"rules", {rule}}});
    EXPECT_EQ(error_of(relay_get(relay.url(), "/v1/pair/ABCD")), c.want) << rule.dump().substr(0, 200);
  }
}

// RFC 9110 section 15.2: interim (1xx) answers come before the final one and
// are read past; a 3xx that is not followed is no final answer either.
TEST(RelayAnswer, InterimAnswersAreReadPastAndAnUnfollowed3xxIsNoAnswer) {
  FakeRelay relay;
  const std::string final_ok = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"ok\":1}";
  auto interims = [](int n) {
    std::string heads;
    for (int i = 0; i < n; ++i) heads += "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
    return heads;
  };
  struct Case {
    json rule;
    std::string want;
  };
  const Case cases[] = {
      {{{"interim", {100}}, {"status", 200}, {"json", {{"ok", 1}}}}, "<ok {\"ok\":1}>"},
      {{{"interim", {103}}, {"status", 201}, {"json", {{"ok", 1}}}}, "<ok {\"ok\":1}>"},
      {{{"interim", {100, 102, 103}}, {"status", 404}, {"json", {{"error", "no such code"}}}}, "no such code"},
      {{{"interim", {100}}, {"status", 500}, {"body", "oops"}}, "HTTP 500"},
      {{{"raw", "HTTP/1.1 100 Continue\r\n\r\n" + final_ok}}, "<ok {\"ok\":1}>"},
      {{{"raw", interims(kMaxInterimAnswers) + final_ok}}, "<ok {\"ok\":1}>"},
      // More than the bound, and a switch to another protocol, are no answer.
      {{{"raw", interims(kMaxInterimAnswers + 1) + final_ok}}, "relay not reachable (Bad Status)"},
      {{{"raw", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + final_ok}},
       "relay not reachable (Bad Status)"},
      {{{"raw", "HTTP/1.1 100 Continue\r\n\r\n"}}, "relay not reachable (Network Error)"},
      {{{"raw", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 two hundred\r\n\r\n"}}, "relay not reachable (Bad Status)"},
      // A 3xx without a Location, or one that is no redirect, has no value to read.
      {{{"status", 302}, {"json", {{"ok", 1}}}}, "bad answer from the relay"},
      {{{"status", 301}, {"json", {{"ok", 1}}}}, "bad answer from the relay"},
      {{{"status", 307}, {"json", {{"ok", 1}}}}, "bad answer from the relay"},
      {{{"status", 308}, {"body", ""}}, "bad answer from the relay"},
      {{{"raw", "HTTP/1.1 300 Multiple Choices\r\nLocation: /q\r\nContent-Length: 8\r\n\r\n{\"ok\":1}"}},
       "bad answer from the relay"},
      {{{"raw", "HTTP/1.1 304 Not Modified\r\n\r\n"}}, "bad answer from the relay"},
      {{{"interim", {100}}, {"redirect_to", "/q"}}, "<ok {\"q\":1}>"},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = "/v1/pair/ABCD";
    relay.behave({{"rules", {rule, {{"path", "/q"}, {"status", 200}, {"json", {{"q", 1}}}}}}});
    EXPECT_EQ(error_of(relay_get(relay.url(), "/v1/pair/ABCD")), c.want) << rule.dump().substr(0, 200);
  }
}

// Answers go through the hardened reader: nesting beyond its limit and a raw
// NUL byte are refused like any other text that is not JSON.
TEST(RelayAnswer, DeepNestingAndNulBytesAreRefused) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string deep_error = std::string(300, '[') + "{\"error\":\"x\"}" + std::string(300, ']');
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {200, deep, "bad answer from the relay"},
      {200, std::string("{}\0", 3), "bad answer from the relay"},
      {200, std::string(256, '[') + std::string(256, ']'), "<ok " + std::string(256, '[') + std::string(256, ']') + ">"},
      {404, std::string("{\"error\":\"no such code\"}\0", 26), "HTTP 404"},
      {404, "{\"error\":\"x\",\"d\":" + deep + "}", "HTTP 404"},
      {404, deep_error, "HTTP 404"},
  };
  for (const auto& c : cases) {
    const HttpOutcome outcome{std::nullopt, c.status, c.body};
    EXPECT_EQ(error_of(read_relay_answer(outcome)), c.want) << c.body.substr(0, 40);
  }
}

// A server on 127.0.0.1 that answers one request with `head` and then
// `filler` over and over, until the client closes the connection or
// kEndlessCap bytes went out (then it closes it itself).
class EndlessAnswer {
 public:
  // Far beyond any bound of an answer and the socket buffers of both ends.
  static constexpr std::size_t kEndlessCap = 64u << 20;

  struct Seen {
    std::size_t sent = 0;
    bool closed_by_client = false;
  };

  EndlessAnswer(std::string head, std::string filler) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    seen_ = std::async(std::launch::async, [this, head = std::move(head), filler = std::move(filler)] {
      return serve(head, filler);
    });
  }
  ~EndlessAnswer() { ::close(listener_); }
  EndlessAnswer(const EndlessAnswer&) = delete;
  EndlessAnswer& operator=(const EndlessAnswer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Seen seen() { return seen_.get(); }

 private:
  Seen serve(const std::string& head, const std::string& filler) const {
    Seen seen;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return seen;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string block;
    while (block.size() < (64u << 10)) block += filler;
    for (std::string_view out = head; seen.sent < kEndlessCap; out = block) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        seen.closed_by_client = errno == EPIPE || errno == ECONNRESET;
        break;
      }
      seen.sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return seen;
  }

  int listener_ = -1;
  int port_ = 0;
  std::future<Seen> seen_;
};

// Each part of an answer that a server can send without end fails the
// request with the helpers' usual text once its bound is passed: the client
// closes the connection long before the server has sent what it would.
TEST(RelayAnswer, NoPartOfAnAnswerIsReadWithoutEnd) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string refused = "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string filler;
    std::string want;
  };
  const Case cases[] = {
      {"chunk-size line", chunked, "0", "bad answer from the relay"},
      {"chunk extension", chunked + "5;", "a", "bad answer from the relay"},
      {"chunk extension value", chunked + "5;x=", "b", "bad answer from the relay"},
      {"chunk extension of the last chunk", chunked + "0;", "a", "bad answer from the relay"},
      {"trailer field", chunked + "0\r\nX-Trailer: ", "v", "bad answer from the relay"},
      {"trailer fields", chunked + "0\r\n", "X-T: v\r\n", "bad answer from the relay"},
      {"chunk-size line of a refusal", refused, "0", "HTTP 404"},
      {"chunks after the body's bound", chunked, "10000\r\n" + std::string(0x10000, 'x') + "\r\n",
       "bad answer from the relay"},
      {"body without a length", "HTTP/1.1 200 OK\r\n\r\n", "x", "bad answer from the relay"},
      {"header field", "HTTP/1.1 200 OK\r\nX-Header: ", "v", "relay not reachable (Bad Header)"},
      {"header fields", "HTTP/1.1 200 OK\r\n", "X-Header: v\r\n", "relay not reachable (Bad Header)"},
      {"status line", "HTTP/1.1 200 ", "O", "relay not reachable (Bad Header)"},
      {"interim answers", "", "HTTP/1.1 100 Continue\r\n\r\n", "relay not reachable (Bad Status)"},
  };
  for (const auto& c : cases) {
    EndlessAnswer server(c.head, c.filler);
    // A deadline far beyond need: the bound, not the clock, ends the request.
    const auto answer = relay_get(server.url(), "/v1/pair/ABCD", HttpClientOptions{std::chrono::minutes(2), ""});
    const EndlessAnswer::Seen seen = server.seen();
    EXPECT_EQ(error_of(answer), c.want) << c.what;
    EXPECT_TRUE(seen.closed_by_client) << c.what;
    EXPECT_LT(seen.sent, EndlessAnswer::kEndlessCap / 2) << c.what;
  }
}

// Each bound of an answer's parts holds to the byte: a part of exactly 8 KiB
// is read, one of 8 KiB and one byte is not. The figure is written out here
// rather than taken from the header, so that a bound raised there (each
// would still be "enforced") fails here.
TEST(RelayAnswer, EachBoundHoldsToTheByte) {
  constexpr std::size_t kBound = 8 * 1024;
  // `size` bytes in all: `before`, as many "x" as it takes, then `after`.
  const auto padded = [](const std::string& before, std::size_t size, const std::string& after) {
    return before + std::string(size - before.size() - after.size(), 'x') + after;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* part;
    std::function<std::string(std::size_t)> answer;  // with the part `size` bytes long
    std::string refused;
  };
  const Case cases[] = {
      // The status line, the fields and the empty line that ends them.
      {"head",
       [&](std::size_t size) {
         return padded("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ", size, "\r\n\r\n") + "{}";
       },
       "relay not reachable (Bad Header)"},
      // The chunk-size line with its extension and its line break.
      {"chunk-size line",
       [&](std::size_t size) { return chunked + padded("2;x=", size, "\r\n") + "{}\r\n0\r\n\r\n"; },
       "bad answer from the relay"},
      // From the line break that ends the last chunk's data to the empty
      // line that ends the trailer: the last chunk and the trailer section.
      {"trailer section",
       [&](std::size_t size) { return chunked + "2\r\n{}" + padded("\r\n0\r\nX-T: ", size, "\r\n\r\n"); },
       "bad answer from the relay"},
  };
  FakeRelay relay;
  for (const auto& c : cases) {
    for (const std::size_t size : {kBound, kBound + 1}) {
      relay.behave({{"rules", {{{"path", "/v1/pair/ABCD"}, {"raw", c.answer(size)}}}}});
      EXPECT_EQ(error_of(relay_get(relay.url(), "/v1/pair/ABCD")), size == kBound ? "<ok {}>" : c.refused)
          << c.part << " of " << size << " bytes";
    }
  }
}

TEST(RelayAnswer, TransportFailuresNameTheirKind) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"relay.example", "relay not reachable (Bad URL)"},
      {"http://", "relay not reachable (Bad URL)"},
      {"http://127.0.0.1:99999", "relay not reachable (Bad URL)"},
      {"http://user@127.0.0.1:1", "relay not reachable (Bad URL)"},
      {"ftp://127.0.0.1", "relay not reachable (Unknown Scheme)"},
      {"wss://127.0.0.1", "relay not reachable (Unknown Scheme)"},
      // An empty label is refused by the resolver itself, so nothing leaves the machine.
      {"http://no..such.invalid", "relay not reachable (Dns Failed)"},
      {"http://127.0.0.1:" + std::to_string(unused_port()), "relay not reachable (Connection Failed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(relay_get(c.url, "/v1/pair/ABCD")), c.want) << c.url;
}

// A registration whose answer is lost after the request may have reached
// the relay leaves the account possible; only a request that never left or
// an error status says nothing was registered.
TEST(RegistrationOutcome, OnlyARequestThatNeverLeftOrARefusalIsNo) {
  using R = RecoverySlot::Registered;
  FakeRelay relay;
  const std::string cut =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"tenant\": \"";
  relay.behave({{"rules",
                 {{{"path", "/ok"}, {"status", 200}, {"json", {{"tenant", "t"}}}},
                  {{"path", "/forbidden"}, {"status", 403}, {"json", {{"error", "no"}}}},
                  {{"path", "/failed"}, {"status", 500}, {"body", "oops"}},
                  {{"path", "/closed"}, {"close", true}},
                  {{"path", "/cut"}, {"raw", cut}},
                  {{"path", "/not-json"}, {"status", 200}, {"body", "<html>"}},
                  {{"path", "/late"}, {"delay", 60}, {"status", 200}, {"json", json::object()}}}}});
  struct Case {
    std::string url;
    R want;
  };
  const Case cases[] = {
      {relay.url() + "/ok", R::yes},
      {relay.url() + "/forbidden", R::no},
      {relay.url() + "/failed", R::no},
      {"http://127.0.0.1:" + std::to_string(unused_port()) + "/x", R::no},
      {relay.url() + "/closed", R::maybe},
      {relay.url() + "/cut", R::maybe},
      {relay.url() + "/not-json", R::maybe},
      // Past the client's deadline while the answer is awaited.
      {relay.url() + "/late", R::maybe},
  };
  const HttpClientOptions options{std::chrono::milliseconds(700), ""};
  for (const auto& c : cases) {
    const RelayAnswer answer = relay_post_with_status(c.url, "", std::nullopt, json::object(), options);
    EXPECT_EQ(registration_outcome(answer), c.want) << c.url << " " << error_of(answer.value);
  }
}

TEST(RelayRequests, TrailingSlashesOfTheBaseAreDropped) {
  EXPECT_EQ(relay_request_url("https://r.example///", "/v1/devices"), "https://r.example/v1/devices");
  EXPECT_EQ(relay_request_url("https://r.example", "/v1/devices"), "https://r.example/v1/devices");
  FakeRelay relay;
  relay.behave({{"rules", {{{"prefix", "/"}, {"status", 200}, {"json", json::object()}}}}});
  for (const char* suffix : {"", "/", "///"}) ASSERT_TRUE(relay_get(relay.url() + suffix, "/v1/pair/ABCD"));
  for (const auto& r : relay.requests()) EXPECT_EQ(r["path"], "/v1/pair/ABCD");
}

TEST(RelayRequests, HeadersAndBodies) {
  FakeRelay relay;
  relay.behave({{"rules", {{{"prefix", "/"}, {"status", 200}, {"json", json::object()}}}}});
  Json body = {{"zeta", 1}, {"alpha", {1, 2}}, {"text", "a b"}};
  ASSERT_TRUE(relay_get_authorized(relay.url(), "/a", std::nullopt));
  ASSERT_TRUE(relay_get_authorized(relay.url(), "/b", "tok-1"));
  ASSERT_TRUE(relay_post_json(relay.url(), "/c", body));
  ASSERT_TRUE(relay_post_authorized(relay.url(), "/d", std::nullopt, body));
  ASSERT_TRUE(relay_post_authorized(relay.url(), "/e", "tok-2", body));
  ASSERT_TRUE(relay_get(relay.url(), "/f"));
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 6u);
  struct Want {
    const char* method;
    const char* authorization;
    const char* content_type;
    const char* body;
  };
  const char* compact = R"({"zeta":1,"alpha":[1,2],"text":"a b"})";
  const Want want[] = {
      {"GET", "", "", ""},
      {"GET", "Bearer tok-1", "", ""},
      {"POST", "", "application/json", compact},
      {"POST", "", "application/json", compact},
      {"POST", "Bearer tok-2", "application/json", compact},
      {"GET", "", "", ""},
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i]["method"], want[i].method) << i;
    EXPECT_EQ(FakeRelay::header(reqs[i], "Authorization"), want[i].authorization) << i;
    EXPECT_EQ(FakeRelay::header(reqs[i], "Content-Type"), want[i].content_type) << i;
    EXPECT_EQ(reqs[i]["body"], want[i].body) << i;
  }
}

TEST(RelayRequests, SlowRelayRunsIntoTheDeadline) {
  // The deadline is proved by the call ending before the fake would have
  // answered, not by a wall-clock figure a loaded machine can miss.
  constexpr std::chrono::seconds kFakeDelay{60};
  FakeRelay relay;
  relay.behave({{"rules",
                 {{{"path", "/slow"}, {"delay", kFakeDelay.count()}, {"status", 200}, {"json", json::object()}}}}});
  auto start = std::chrono::steady_clock::now();
  auto answer = relay_get(relay.url(), "/slow", HttpClientOptions{std::chrono::milliseconds(700), ""});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_of(answer), "relay not reachable (Network Error)");
  EXPECT_LT(took, kFakeDelay);
}

TEST(RelayRequests, RedirectsAreFollowedFiveTimes) {
  FakeRelay relay;
  struct Case {
    json rule;
    std::string want;
  };
  const Case cases[] = {
      {{{"redirects", 5}}, "<ok {\"ok\":1}>"},
      {{{"redirects", 5}, {"absolute", true}, {"redirect_status", 301}}, "<ok {\"ok\":1}>"},
      {{{"redirects", 6}}, "relay not reachable (Too Many Redirects)"},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = "/r";
    relay.behave({{"rules", {rule, {{"path", "/r"}, {"status", 200}, {"json", {{"ok", 1}}}}}}});
    EXPECT_EQ(error_of(relay_get(relay.url(), "/r")), c.want) << rule.dump();
  }
}

TEST(RelayRequests, RedirectOfPostKeepsOrDropsTheBodyByStatus) {
  FakeRelay relay;
  for (int status : {302, 303, 307, 308}) {
    relay.behave({{"rules",
                   {{{"path", "/p"}, {"redirect_to", "/q"}, {"redirect_status", status}, {"times", 1}},
                    {{"path", "/q"}, {"status", 200}, {"json", json::object()}}}}});
    ASSERT_TRUE(relay_post_authorized(relay.url(), "/p", "t", Json{{"a", 1}})) << status;
    auto last = relay.requests().back();
    bool keeps = status == 307 || status == 308;
    EXPECT_EQ(last["method"], keeps ? "POST" : "GET") << status;
    EXPECT_EQ(last["body"], keeps ? R"({"a":1})" : "") << status;
    // Same origin: the token goes along.
    EXPECT_EQ(FakeRelay::header(last, "Authorization"), "Bearer t") << status;
  }
}

TEST(RelayRequests, TokenIsNotSentToAnotherOrigin) {
  FakeRelay relay;
  FakeRelay other;
  other.behave({{"rules", {{{"path", "/x"}, {"status", 200}, {"json", json::object()}}}}});
  relay.behave({{"rules", {{{"path", "/p"}, {"redirect_to", other.url() + "/x"}}}}});
  ASSERT_TRUE(relay_get_authorized(relay.url(), "/p", "secret"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(FakeRelay::header(other.requests()[0], "Authorization"), "");
  EXPECT_EQ(FakeRelay::header(relay.requests()[0], "Authorization"), "Bearer secret");
}

TEST(Redirects, WhatTheNextRequestCarries) {
  const Url plain = *parse_url("http://127.0.0.1:8000/a");
  const Url secure = *parse_url("https://relay.example/a");
  struct Case {
    std::string method;
    int status;
    const char* to;
    std::string want;  // method, body, headers of the next request, or the failure
  };
  const Case cases[] = {
      // Same origin: 307 and 308 repeat the request whole; the others drop the body.
      {"POST", 307, "http://127.0.0.1:8000/b", "POST {} Content-Type,Authorization"},
      {"POST", 308, "http://127.0.0.1:8000/b", "POST {} Content-Type,Authorization"},
      {"POST", 301, "http://127.0.0.1:8000/b", "GET  Authorization"},
      {"POST", 302, "http://127.0.0.1:8000/b", "GET  Authorization"},
      {"POST", 303, "http://127.0.0.1:8000/b", "GET  Authorization"},
      {"GET", 307, "http://127.0.0.1:8000/b", "GET  Authorization"},
      // Another port, host or scheme is another origin: no body, no token.
      {"POST", 307, "http://127.0.0.1:8001/b", "Cross-Origin Redirect"},
      {"POST", 308, "http://127.0.0.2:8000/b", "Cross-Origin Redirect"},
      {"POST", 307, "https://127.0.0.1:8000/b", "Cross-Origin Redirect"},
      {"POST", 302, "http://127.0.0.1:8001/b", "GET  "},
      {"POST", 303, "http://evil.example/b", "GET  "},
      {"GET", 307, "http://127.0.0.1:8001/b", "GET  "},
      {"GET", 301, "https://127.0.0.1:8000/b", "GET  "},
  };
  for (const auto& c : cases) {
    HttpRequest request{c.method, plain.origin() + plain.target, {}, {}};
    if (c.method == "POST") {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = "{}";
    }
    request.headers.push_back({"Authorization", "Bearer t"});
    auto followed = follow_redirect(request, plain, *parse_url(c.to), c.status);
    std::string got;
    if (!followed) {
      got = followed.error();
    } else {
      std::vector<std::string> names;
      for (const auto& h : request.headers) names.push_back(h.name);
      got = fmt::format("{} {} {}", request.method, request.body, fmt::join(names, ","));
    }
    EXPECT_EQ(got, c.want) << c.method << " " << c.status << " to " << c.to;
  }
  // Never from https to plain http, whatever the request.
  for (int status : {301, 302, 303, 307, 308}) {
    HttpRequest request{"GET", "https://relay.example/a", {}, {}};
    EXPECT_EQ(follow_redirect(request, secure, *parse_url("http://relay.example/a"), status),
              std::unexpected(std::string("Insecure Redirect")));
  }
}

// Every shape a Location can take, from a loopback http address and from an
// https one: where the next request goes, or the failure that ends it. A
// target meets the rule of an address given directly (https, or http to
// this machine by the names the rule knows).
TEST(Redirects, EveryShapeOfTheTargetIsHeldToTheAddressRule) {
  const Url plain = *parse_url("http://127.0.0.1:8000/a/b?q");
  const Url secure = *parse_url("https://relay.example/a/b");
  struct Case {
    const Url& from;
    std::string location;
    std::string want;  // the next URL, or the kind of failure
  };
  const Case cases[] = {
      // Relative references (RFC 3986 section 5.2).
      {plain, "/x", "http://127.0.0.1:8000/x"},
      {plain, "x", "http://127.0.0.1:8000/a/x"},
      {plain, "?r", "http://127.0.0.1:8000/a/b?r"},
      {plain, "", "http://127.0.0.1:8000/a/b?q"},
      {plain, "#part", "http://127.0.0.1:8000/a/b?q"},
      {plain, "./mailto:x", "http://127.0.0.1:8000/a/./mailto:x"},
      {plain, "1http://evil.example/x", "http://127.0.0.1:8000/a/1http://evil.example/x"},
      {secure, "/x", "https://relay.example/x"},
      // Absolute: https anywhere, http only to this machine, schemes in any case.
      {plain, "http://127.0.0.1:9000/x", "http://127.0.0.1:9000/x"},
      {plain, "http://localhost:9000/x", "http://localhost:9000/x"},
      {plain, "http://LocalHost/x", "http://localhost/x"},
      {plain, "http://127.0.0.1:/x", "http://127.0.0.1/x"},
      {plain, "HTTP://127.0.0.1:9000/x", "http://127.0.0.1:9000/x"},
      {plain, "https://relay.example/x", "https://relay.example/x"},
      {plain, "hTtPs://relay.example:8443/x", "https://relay.example:8443/x"},
      {plain, "https://[2001:db8::1]/x", "https://[2001:db8::1]/x"},
      {secure, "https://other.example/x?y", "https://other.example/x?y"},
      {plain, "http://evil.example/x", "Insecure Redirect"},
      {plain, "HTTP://evil.example/x", "Insecure Redirect"},
      {plain, "http://10.0.0.1/x", "Insecure Redirect"},
      {plain, "http://127.0.0.2:9000/x", "Insecure Redirect"},
      {plain, "http://0.0.0.0:9000/x", "Insecure Redirect"},
      {plain, "http://127.1:9000/x", "Insecure Redirect"},
      {plain, "http://2130706433:9000/x", "Insecure Redirect"},
      {plain, "http://0x7f000001/x", "Insecure Redirect"},
      {plain, "http://[::1]:9000/x", "Insecure Redirect"},
      {plain, "http://[::ffff:127.0.0.1]/x", "Insecure Redirect"},
      {plain, "http://localhost.evil.example/x", "Insecure Redirect"},
      {plain, "http://127.0.0.1.evil.example/x", "Insecure Redirect"},
      {plain, "http://no..such.invalid/x", "Insecure Redirect"},
      // Protocol-relative: the scheme of the URL that answered.
      {plain, "//127.0.0.1:9000/x", "http://127.0.0.1:9000/x"},
      {plain, "//localhost/x", "http://localhost/x"},
      {plain, "//evil.example/x", "Insecure Redirect"},
      {secure, "//other.example:8443/x", "https://other.example:8443/x"},
      // From https nothing continues in the clear, this machine included.
      {secure, "http://relay.example/x", "Insecure Redirect"},
      {secure, "HTTP://relay.example/x", "Insecure Redirect"},
      {secure, "http://127.0.0.1:9000/x", "Insecure Redirect"},
      // User information, backslashes, percent-encoded hosts and bad ports.
      {plain, "http://user@127.0.0.1:9000/x", "Bad URL"},
      {plain, "http://127.0.0.1:9000@evil.example/x", "Bad URL"},
      {plain, "http://evil.example@127.0.0.1/x", "Bad URL"},
      {plain, "https://user:pw@relay.example/x", "Bad URL"},
      {plain, "http://127.0.0.1\\@evil.example/x", "Bad URL"},
      {plain, "http://127.0.0.1\\evil.example/x", "Bad URL"},
      {plain, "http:\\\\evil.example\\x", "Bad URL"},
      {plain, "/\\evil.example/x", "Bad URL"},
      {plain, "\\\\evil.example/x", "Bad URL"},
      {secure, "https:\\\\evil.example/x", "Bad URL"},
      {plain, "http://%65vil.example/x", "Bad URL"},
      {plain, "http://%31%32%37.0.0.1/x", "Bad URL"},
      {plain, "http://%6c%6fcalhost/x", "Bad URL"},
      {secure, "https://%72elay.example/x", "Bad URL"},
      {plain, "http://127.0.0.1:99999/x", "Bad URL"},
      {plain, "http://127.0.0.1:-1/x", "Bad URL"},
      {plain, "http://127.0.0.1:8x/x", "Bad URL"},
      {plain, "http:x", "Bad URL"},
      {plain, "http:/x", "Bad URL"},
      {plain, "http://", "Bad URL"},
      // Other schemes are refused as such, never taken for a path.
      {plain, "mailto:someone@example.org", "Unknown Scheme"},
      {plain, "MAILTO:someone@example.org", "Unknown Scheme"},
      {plain, "file:///etc/passwd", "Unknown Scheme"},
      {plain, "file:/etc/passwd", "Unknown Scheme"},
      {plain, "FILE:///etc/passwd", "Unknown Scheme"},
      {plain, "javascript:alert(1)", "Unknown Scheme"},
      {plain, "data:text/plain,x", "Unknown Scheme"},
      {plain, "ftp://127.0.0.1/x", "Unknown Scheme"},
      {plain, "ws://127.0.0.1:9000/x", "Unknown Scheme"},
      {plain, "localhost:9000/x", "Unknown Scheme"},
      {secure, "wss://relay.example/x", "Unknown Scheme"},
      {secure, "tel:+1", "Unknown Scheme"},
  };
  for (const auto& c : cases) {
    // What the client does with the Location: the target, then the rules of
    // following it (a GET, so that no origin rule stands in the way).
    HttpRequest request{"GET", c.from.origin() + c.from.target, {}, {}};
    std::string got;
    if (auto to = redirect_target(c.from, c.location); !to)
      got = to.error();
    else if (auto followed = follow_redirect(request, c.from, *to, 302); !followed)
      got = followed.error();
    else
      got = to->origin() + to->target;
    EXPECT_EQ(got, c.want) << c.from.origin() << " + " << c.location;
  }
}

// The same rule over the wire: a redirect from the loopback fake to a name
// that reaches this machine only by a trick of the resolver (0.0.0.0,
// 127.1, a decimal address) or to no machine at all is refused before any
// connection; the names of the rule reach the other fake.
TEST(Redirects, TargetsOutsideTheAddressRuleAreNotFollowed) {
  FakeRelay relay;
  FakeRelay other;
  other.behave({{"rules", {{{"path", "/x"}, {"status", 200}, {"json", {{"other", 1}}}}}}});
  const std::string port = std::to_string(other.port());
  struct Case {
    std::string location;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/x", "<ok {\"other\":1}>"},
      {"http://localhost:" + port + "/x", "<ok {\"other\":1}>"},
      {"HTTP://127.0.0.1:" + port + "/x", "<ok {\"other\":1}>"},
      {"//127.0.0.1:" + port + "/x", "<ok {\"other\":1}>"},
      {"http://0.0.0.0:" + port + "/x", "relay not reachable (Insecure Redirect)"},
      {"http://127.1:" + port + "/x", "relay not reachable (Insecure Redirect)"},
      {"http://2130706433:" + port + "/x", "relay not reachable (Insecure Redirect)"},
      {"http://[::ffff:127.0.0.1]:" + port + "/x", "relay not reachable (Insecure Redirect)"},
      {"http://127.0.0.2:" + port + "/x", "relay not reachable (Insecure Redirect)"},
      {"http://no..such.invalid:" + port + "/x", "relay not reachable (Insecure Redirect)"},
      {"http://%31%32%37.0.0.1:" + port + "/x", "relay not reachable (Bad URL)"},
      {"/\\127.0.0.1:" + port + "/x", "relay not reachable (Bad URL)"},
      {"mailto:someone@example.org", "relay not reachable (Unknown Scheme)"},
      {"javascript:alert(1)", "relay not reachable (Unknown Scheme)"},
      {"file:/etc/passwd", "relay not reachable (Unknown Scheme)"},
  };
  for (const auto& c : cases) {
    relay.behave({{"rules", {{{"path", "/p"}, {"redirect_to", c.location}}, {{"prefix", "/"}, {"status", 200}, {"json", {{"followed", "here"}}}}}}});
    const auto before = other.requests().size();
    EXPECT_EQ(error_of(relay_get(relay.url(), "/p")), c.want) << c.location;
    if (c.want.starts_with("<ok")) continue;
    EXPECT_EQ(other.requests().size(), before) << c.location;
    // Nothing went on to the relay itself as a path either.
    EXPECT_EQ(relay.requests().back()["path"], "/p") << c.location;
  }
}

TEST(Redirects, NothingSecretReachesAnotherOrigin) {
  FakeRelay relay;
  FakeRelay other;
  other.behave({{"rules", {{{"path", "/x"}, {"status", 200}, {"json", json::object()}}}}});
  for (int status : {301, 302, 303, 307, 308}) {
    relay.behave({{"rules", {{{"path", "/p"}, {"redirect_to", other.url() + "/x"}, {"redirect_status", status}}}}});
    const auto before = other.requests().size();
    auto answer = relay_post_authorized(relay.url(), "/p", "secret", Json{{"code", "c"}});
    const auto all = other.requests();
    const std::vector reached(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (status == 307 || status == 308) {
      // The body cannot go on without going to the other origin: refused.
      EXPECT_EQ(error_of(answer), "relay not reachable (Cross-Origin Redirect)") << status;
      EXPECT_TRUE(reached.empty()) << status;
    } else {
      EXPECT_EQ(error_of(answer), "<ok {}>") << status;
      ASSERT_EQ(reached.size(), 1u) << status;
      EXPECT_EQ(reached[0]["method"], "GET") << status;
      EXPECT_EQ(reached[0]["body"], "") << status;
      EXPECT_EQ(FakeRelay::header(reached[0], "Authorization"), "") << status;
      EXPECT_EQ(FakeRelay::header(reached[0], "Content-Type"), "") << status;
    }
  }
  // A GET goes on after 307 too, without the token.
  relay.behave({{"rules", {{{"path", "/p"}, {"redirect_to", other.url() + "/x"}, {"redirect_status", 307}}}}});
  ASSERT_TRUE(relay_get_authorized(relay.url(), "/p", "secret"));
  EXPECT_EQ(other.requests().back()["method"], "GET");
  EXPECT_EQ(FakeRelay::header(other.requests().back(), "Authorization"), "");
}

// A program another thread starts while a request waits must not hold its
// connection: every socket of this process is close-on-exec meanwhile.
TEST(RelayRequests, ConnectionsAreClosedOnExec) {
  FakeRelay relay;
  relay.behave({{"rules", {{{"path", "/slow"}, {"delay", 4}, {"status", 200}, {"json", json::object()}}}}});
  auto answer = std::async(std::launch::async, [&relay] { return relay_get(relay.url(), "/slow"); });
  bool seen = false;
  std::vector<int> inherited;
  while (!seen && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      if (!std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) continue;
      const int fd = std::stoi(entry.path().filename().string());
      seen = true;
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inherited.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(inherited, std::vector<int>{});
  EXPECT_TRUE(answer.get());
}

// ---- TLS ---------------------------------------------------------------------

// Test certificates, made once with the openssl program: a test CA, a server
// certificate from it for the address 127.0.0.1, one from it for a host name
// only, and a self-signed one for 127.0.0.1.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = lorquin::testing::make_temp_dir("tls-test-");
    std::string d = dir_.string();
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script =
        "set -e; cd " + d + "; { " +
        "openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=lorquin test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;" +
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ip.ext;" +
        "printf 'subjectAltName=DNS:relay.test\\nextendedKeyUsage=serverAuth\\n' > dns.ext;" +
        "for n in ip dns; do openssl req -new " + key +
        " -keyout $n.key -out $n.csr -subj /CN=$n;"
        " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile $n.ext -out $n.pem; done;" +
        "openssl req -x509 " + key +
        " -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1;" +
        "} >/dev/null 2>&1";
    std::ofstream(dir_ / "make.sh") << script;
    ASSERT_EQ(std::system(("bash " + d + "/make.sh").c_str()), 0);
    ca_pem_ = lorquin::testing::read_file(dir_ / "ca.pem");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::vector<std::string> cert(const std::string& name) {
    return {(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
  }
  static HttpClientOptions trusting_test_ca() { return {kHttpTimeout, ca_pem_}; }

  static inline std::filesystem::path dir_;
  static inline std::string ca_pem_;
};

TEST_F(Tls, BuiltInRootsAreLoaded) { EXPECT_GT(builtin_root_count(), 100u); }

TEST_F(Tls, TrustedCertificateForTheAddressIsAccepted) {
  FakeRelay relay(cert("ip"));
  relay.behave({{"rules", {{{"path", "/ok"}, {"status", 200}, {"json", {{"tls", true}}}}}}});
  EXPECT_EQ(error_of(relay_get(relay.url(), "/ok", trusting_test_ca())), "<ok {\"tls\":true}>");
}

TEST_F(Tls, UntrustedOrMisnamedCertificatesAreRefused) {
  FakeRelay ip(cert("ip"));
  FakeRelay dns(cert("dns"));
  FakeRelay self(cert("self"));
  ip.behave({{"rules", {{{"path", "/ok"}, {"status", 200}, {"json", json::object()}}}}});
  struct Case {
    std::string url;
    HttpClientOptions options;
  };
  const Case cases[] = {
      // Signed by a CA outside the built-in set.
      {ip.url(), {}},
      // Self-signed for the right address.
      {self.url(), trusting_test_ca()},
      // Trusted CA, but the certificate names a host, not the address.
      {dns.url(), trusting_test_ca()},
      // Trusted CA and the right address, but asked for by a name it does not carry.
      {"https://localhost:" + std::to_string(ip.port()), trusting_test_ca()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(relay_get(c.url, "/ok", c.options)), "relay not reachable (Connection Failed)") << c.url;
  EXPECT_EQ(ip.requests().size(), 0u);
}

TEST_F(Tls, ARegistrationRefusedAtTheHandshakeNeverLeft) {
  FakeRelay self(cert("self"));
  const RelayAnswer answer = relay_post_with_status(self.url(), "/v1/accounts", std::nullopt, json::object(),
                                                    trusting_test_ca());
  EXPECT_EQ(error_of(answer.value), "relay not reachable (Connection Failed)");
  EXPECT_EQ(registration_outcome(answer), RecoverySlot::Registered::no);
}

TEST_F(Tls, RedirectFromHttpsToHttpIsRefused) {
  FakeRelay plain;
  FakeRelay secure(cert("ip"));
  secure.behave({{"rules", {{{"path", "/p"}, {"redirect_to", plain.url() + "/x"}}}}});
  EXPECT_EQ(error_of(relay_get_authorized(secure.url(), "/p", "secret", trusting_test_ca())),
            "relay not reachable (Insecure Redirect)");
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace lorquin
