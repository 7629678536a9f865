// Opening a relay link against the fake relay (tests/fakes/relay_v1.py): the
// link URL, the TLS trust and its checks, and the login with its failures.
#include "relay/src/conn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "probes/src/files.hpp"
#include "relay/src/async.hpp"
#include "relay/src/http.hpp"
#include "relay/src/tls.hpp"
#include "tests/unit/relay/link_support.hpp"

namespace lorquin {
namespace {

using namespace std::chrono_literals;
using lorquin::testing::connect;
using lorquin::testing::FakeRelay;
using lorquin::testing::patient_limits;
using lorquin::testing::patient_with;
using lorquin::testing::received;
using lorquin::testing::request;
using lorquin::testing::ScopedLinkLimits;
using lorquin::testing::session_for;
using lorquin::testing::TestSession;
using lorquin::testing::unused_port;
using nlohmann::json;

// ---- URLs and TLS configuration ---------------------------------------------------------

TEST(LinkUrl, SchemeTrailingSlashesAndPath) {
  struct Case {
    std::string relay;
    std::string label;
    std::string want;
  };
  const Case cases[] = {
      {"https://relay.example///", "dunor-stream/v2", "wss://relay.example/v2/ws"},
      {"https://relay.example///", "dunor-stream/v1", "wss://relay.example/v1/ws"},
      {"http://127.0.0.1:8080/", "dunor-stream/v1", "ws://127.0.0.1:8080/v1/ws"},
      {"HTTPS://relay.example", "dunor-stream/v1", "HTTPS://relay.example/v1/ws"},
      {"relay.example", "dunor-stream/v2", "relay.example/v2/ws"},
      {"https://relay.example/v1/ws/x", "dunor-stream/v2", "wss://relay.example/v2/ws/x/v2/ws"},
      {"https://relay.example", "2", "wss://relay.example/v1/ws"},
      {"https://relay.example", "dunor-stream/V2", "wss://relay.example/v1/ws"},
      {"https://relay.example", "v2", "wss://relay.example/v2/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_url(c.relay, c.label), c.want) << c.relay << " " << c.label;
  EXPECT_EQ(websocket_url("https://relay.example//"), "wss://relay.example/v1/ws");
}

TEST(LinkTls, BundleFilesOrElseTheBuiltInRoots) {
  auto dir = lorquin::testing::make_temp_dir("bundles-");
  ASSERT_EQ(std::system(("cd " + dir.string() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -keyout k.pem -out one.pem -days 2 -subj /CN=one >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string cert = lorquin::testing::read_file(dir / "one.pem");
  lorquin::testing::write_file(dir / "mixed.pem",
                               "junk\n-----BEGIN CERTIFICATE-----\nnot base64!\n"
                               "-----END CERTIFICATE-----\n" +
                                   lorquin::testing::read_file(dir / "k.pem") + cert);
  lorquin::testing::write_file(dir / "empty.pem", "no certificates here\n");
  const std::string missing = (dir / "missing.pem").string();
  const std::size_t builtin = builtin_roots().size();
  ASSERT_GT(builtin, 100u);
  struct Case {
    std::vector<std::string> files;
    std::size_t want;
  };
  const Case cases[] = {
      {{missing, missing}, builtin},
      {{(dir / "empty.pem").string(), missing}, builtin},
      {{missing, (dir / "one.pem").string()}, 1},
      {{(dir / "mixed.pem").string()}, 1},
  };
  for (const auto& c : cases) {
    auto config = build_tls_client_config(c.files);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(tls_trust_anchor_count(**config), c.want);
  }
  std::filesystem::remove_all(dir);
}

// A root the store holds already is no failure (a bundle may list one twice,
// and both bundles may be one file); a certificate OpenSSL refuses is, and
// the roots added before it stay.
TEST(LinkTls, AddingRootsRefusesOnlyWhatTheStoreRefuses) {
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  const auto copy = [] { return X509Ptr(X509_dup(builtin_roots().front().get())); };
  struct Case {
    const char* name;
    std::vector<X509Ptr> certs;
    bool ok;
    int anchors;
  };
  Case cases[] = {{"one", {}, true, 1}, {"twice", {}, true, 1}, {"refused", {}, false, 1}};
  cases[0].certs.push_back(copy());
  cases[1].certs.push_back(copy());
  cases[1].certs.push_back(copy());
  cases[2].certs.push_back(copy());
  cases[2].certs.push_back(nullptr);
  for (const auto& c : cases) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    auto added = add_trusted_roots(ctx.get(), c.certs);
    EXPECT_EQ(bool(added), c.ok) << c.name;
    if (!added) {
      EXPECT_TRUE(added.error().starts_with("a trusted root certificate could not be added (")) << added.error();
    }
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), c.anchors) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

// A bundle path that holds a FIFO (or a device) would hold every link up
// until something wrote to it: only regular files are read.
TEST(LinkTls, BundleThatIsNotARegularFileIsPassedOverAtOnce) {
  auto dir = lorquin::testing::make_temp_dir("bundles-");
  const std::string fifo = (dir / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto count = std::async(std::launch::async, [&] { return tls_trust_anchor_count(*build_tls_client_config({fifo}).value()); });
  const bool in_time = count.wait_for(testing_support::kPatience) == std::future_status::ready;
  // A reader still waiting for a writer gets one, and the end of its data.
  if (!in_time) UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_TRUE(in_time);
  EXPECT_EQ(count.get(), builtin_roots().size());
  std::filesystem::remove_all(dir);
}

// ---- Opening and login -----------------------------------------------------------------------

TEST(LinkLogin, LogsInOnThePathOfTheSessionsGeneration) {
  FakeRelay relay;
  for (bool v2 : {false, true}) {
    auto session = session_for(relay, v2);
    relay.ws({{"welcome", {{"verified", true}, {"len", 3}}}});
    const auto before = unix_time_ms();
    auto link = connect(session);
    ASSERT_TRUE(link) << link.error();
    EXPECT_FALSE((*link)->closed());
    EXPECT_TRUE((*link)->pending_replies.empty());
    EXPECT_TRUE((*link)->streams.empty());
    EXPECT_GE((*link)->last_seen_ms.load() + 1000, before);
    EXPECT_LE((*link)->last_seen_ms.load(), unix_time_ms());
    EXPECT_EQ((*link)->link_kind, "viewer");
    ASSERT_EQ(session->welcomes().size(), 1u);
    EXPECT_EQ(session->welcomes()[0]["verified"], true);
    EXPECT_EQ(session->welcomes()[0]["len"], 3);
    // The welcome may write a file: it is handled off the two worker threads
    // (on the blocking pool, also a relay thread).
    EXPECT_TRUE(session->welcome_on_relay_thread());
    auto log = received(relay);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["path"], v2 ? "/v2/ws" : "/v1/ws");
    EXPECT_EQ(log.back()["frame"][v2 ? "kind" : "role"], "viewer");
  }
  // The upgrade request carries no extra headers of ours.
  for (const auto& r : relay.requests()) EXPECT_EQ(FakeRelay::header(r, "User-Agent"), "");
}

TEST(LinkLogin, FailuresGiveTheirTexts) {
  FakeRelay relay;
  auto session = session_for(relay);
  // A relay that goes silent meets the one limit that case shortens; every
  // other limit is far beyond what the login takes, however loaded the
  // machine (a 12 MB frame is refused at its header, not after it).
  using Limit = std::chrono::milliseconds LinkLimits::*;
  struct Case {
    json behaviour;
    Limit shortened;
    std::string want;
  };
  const Case cases[] = {
      {{{"handshake", "silent"}}, &LinkLimits::connect, "relay not reachable (timed out)"},
      {{{"greeting", "silent"}}, &LinkLimits::login_frame, "relay not reachable (timed out)"},
      {{{"before_greeting", {{{"half", true}}}}}, &LinkLimits::login_frame, "relay not reachable (timed out)"},
      {{{"answer", "silent"}}, &LinkLimits::login_frame, "relay not reachable (timed out)"},
      {{{"before_greeting", {{{"close", true}}}}}, nullptr, "login refused"},
      {{{"before_greeting", {{{"drop", true}}}}}, nullptr, "login refused"},
      {{{"greeting", {{"type", "hello"}, {"nonce", "n"}}}, {"answer", {{"type", "error"}, {"error", "go away"}}}},
       nullptr,
       "go away"},
      {{{"answer", {{"type", "nope"}}}}, nullptr, "login refused"},
      {{{"answer", {{"type", "error"}, {"error", 5}}}}, nullptr, "login refused"},
      {{{"answer", json::array({"welcome"})}}, nullptr, "login refused"},
      {{{"answer", "welcome"}}, nullptr, "login refused"},
      {{{"before_greeting", {{{"text", "not json"}}}}}, nullptr, "bad answer from the relay"},
      // RFC 6455 section 8.1: text that is not UTF-8 fails the connection.
      {{{"before_greeting", {{{"hex", "22fffe22"}}}}}, nullptr, "relay not reachable (The WebSocket frame payload was not valid utf8)"},
      {{{"before_greeting", {{{"big", kMaxLinkMessage + 1}}}}}, nullptr, "relay not reachable (The WebSocket message exceeded the locally configured limit)"},
  };
  for (const auto& c : cases) {
    relay.ws(c.behaviour);
    ScopedLinkLimits limits(c.shortened ? patient_with(c.shortened, 1500ms) : patient_limits());
    auto link = connect(session);
    EXPECT_EQ(link ? "<linked>" : link.error(), c.want) << c.behaviour.dump().substr(0, 200);
  }
  // The relay checks the signature: an unknown device is refused with its text.
  relay.ws(json::object());
  auto stranger = std::make_shared<TestSession>(relay.url(), false);
  auto refused = connect(stranger);
  EXPECT_EQ(refused ? "<linked>" : refused.error(), "unknown device");
  // Every answer, an array and a text among them, was served without a fault.
  EXPECT_EQ(relay.errors(), "");
}

TEST(LinkLogin, UnreachableRelaysAndBadUrls) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(unused_port()), "relay not reachable (Connection refused)"},
      {"HTTP://127.0.0.1:1", "relay not reachable (unsupported URL scheme)"},
      {"relay.example", "relay not reachable (unsupported URL scheme)"},
      {"http://127.0.0.1:99999", "relay not reachable (bad URL)"},
  };
  for (const auto& c : cases) {
    auto link = connect(std::make_shared<TestSession>(c.url, false));
    EXPECT_EQ(link ? "<linked>" : link.error(), c.want) << c.url;
  }
}

// The trusted roots are made ready only for a connection over TLS: a link
// (ws://) or a request (http://) to a relay over plain http takes none, one
// over TLS takes them, even where nothing then answers.
TEST(TrustedRoots, TakenOnlyForAConnectionOverTls) {
  FakeRelay relay;
  const std::string closed = "127.0.0.1:" + std::to_string(unused_port());
  struct Case {
    const char* what;
    std::function<bool()> run;  // true: it reached its peer
    std::uint64_t taken;
  };
  // Whether the relay received the request `send` makes.
  const auto received_one = [&](const std::function<void()>& send) {
    const std::size_t before = relay.requests().size();
    send();
    return relay.requests().size() > before;
  };
  const Case cases[] = {
      {"link over http", [&] { return connect(session_for(relay)).has_value(); }, 0},
      {"GET over http", [&] { return received_one([&] { (void)relay_get(relay.url(), "/v2/health"); }); }, 0},
      {"POST over http",
       [&] { return received_one([&] { (void)relay_post_json(relay.url(), "/v1/accounts", json::object()); }); }, 0},
      {"link over https", [&] { return connect(std::make_shared<TestSession>("https://" + closed, false)).has_value(); },
       1},
      {"GET over https", [&] { return relay_get("https://" + closed, "/v2/health").has_value(); }, 1},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = trusted_roots_taken();
    const bool reached = c.run();
    EXPECT_EQ(trusted_roots_taken() - before, c.taken) << c.what;
    // The plain links reached the relay: what took no roots was a real connection.
    EXPECT_EQ(reached, c.taken == 0) << c.what;
  }
}

TEST(LinkLogin, GreetingsWithoutNonceAndControlFramesBeforeThem) {
  FakeRelay relay;
  auto session = session_for(relay);
  const json behaviours[] = {
      {{"greeting", json::object()}},
      {{"greeting", {{"type", "hello"}, {"nonce", 5}}}},
      {{"greeting", json::array()}},
      {{"before_greeting", {{{"ping", true}}, {{"pong", true}}, {{"binary", "b"}}}}},
  };
  // The fake verifies the signature over the nonce it sent, or the empty text.
  for (const auto& b : behaviours) {
    relay.ws(b);
    auto link = connect(session);
    EXPECT_TRUE(link) << b.dump() << " " << (link ? "" : link.error());
  }
}

TEST(LinkLogin, ControlFramesRestartTheWaitForTheGreeting) {
  ScopedLinkLimits scoped(patient_with(&LinkLimits::login_frame, 3s));
  FakeRelay relay;
  auto session = session_for(relay);
  // Eight pings 0.5 s apart: at least 4 s in all, more than the limit; each
  // gap a sixth of it, so that a loaded machine does not stretch one past it.
  json pings = json::array();
  for (int i = 0; i < 8; ++i) pings.push_back({{"delay", 0.5}, {"ping", true}});
  relay.ws({{"before_greeting", pings}});
  auto link = connect(session);
  EXPECT_TRUE(link) << (link ? "" : link.error());
}

// The descriptors of this process that are inherited by a program it
// starts, with what each one is.
std::set<std::string> inherited_descriptors() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    std::error_code ec;
    out.insert(std::to_string(fd) + " " + std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return out;
}

// A link's connection is close-on-exec: a program that another thread starts
// while the link is open does not hold it.
TEST(LinkLogin, TheConnectionIsClosedOnExec) {
  FakeRelay relay;
  auto session = session_for(relay);
  const auto before = inherited_descriptors();
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(request(*link, {{"type", "ping"}}));
  EXPECT_EQ(inherited_descriptors(), before);
}

// ---- TLS ---------------------------------------------------------------------------------------------

TEST(LinkTls, VerifiesChainAndHostName) {
  auto dir = lorquin::testing::make_temp_dir("link-tls-");
  const std::string d = dir.string();
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ASSERT_EQ(std::system(("set -e; cd " + d + "; { openssl req -x509 " + key +
                         " -keyout ca.key -out ca.pem -days 2 -subj '/CN=link test CA'"
                         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign;"
                         " printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ip.ext;"
                         " openssl req -new " +
                         key + " -keyout ip.key -out ip.csr -subj /CN=ip;"
                               " openssl x509 -req -in ip.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                               " -extfile ip.ext -out ip.pem; } >/dev/null 2>&1")
                            .c_str()),
            0);
  FakeRelay relay({d + "/ip.pem", d + "/ip.key"});
  auto session = session_for(relay);
  auto untrusted = connect(session);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("relay not reachable (")) << untrusted.error();

  ASSERT_TRUE(trust_extra_roots(lorquin::testing::read_file(dir / "ca.pem")));
  auto link = connect(session);
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(request(*link, {{"type", "ping"}}));

  // Trusted chain, but asked for by a name the certificate does not carry.
  auto misnamed = std::make_shared<TestSession>("https://localhost:" + std::to_string(relay.port()), false);
  misnamed->register_with(relay);
  auto refused = connect(misnamed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("relay not reachable (")) << refused.error();
  EXPECT_EQ(received(relay, "open").size(), 1u);  // only the good link got past TLS
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lorquin
