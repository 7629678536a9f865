// The browser sign-in's pieces the end-to-end test cannot steer: the
// loopback listener's answers to stray, forged and late requests, and the
// exact forms of the addresses and texts it builds.
#include "api/src/signin.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using Code = std::expected<std::string, std::string>;

// The exact bytes of every refusal: 24 for the status line, 19 and 19 for the two headers and 2
// for the blank line, 64 in all.
constexpr std::string_view kRefusal = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Builds the listener's 200 answer around a text. Content-Length counts the body's bytes, and
// no-store keeps the browser from caching the page.
std::string page(std::string_view text) {
  const std::string body =
      std::string(
          "<!doctype html><meta charset=utf-8><title>Lorquin</title><body style=\"font:16px system-ui;"
          "margin:40px\">") +
      std::string(text) + "</body>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// A listener on 127.0.0.1 served by wait_for_sign_in_callback on its own thread.
struct Callback {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. io is declared before listener, so it exists when the
  // listener is built from it.
  tcp::acceptor listener{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  // A future from std::async blocks in its destructor until the wait ends, so every test must end
  // the wait with a matching request or with the deadline. Being declared last, it is destroyed
  // first, before the listener it uses.
  std::future<std::expected<std::string, std::string>> result;

  explicit Callback(std::chrono::steady_clock::duration wait = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    result = std::async(std::launch::async, [this, deadline] {
      return wait_for_sign_in_callback(listener, "S-1", deadline);
    });
  }

  // Sends `request` as it is and reads the answer up to the close.
  std::string ask(const std::string& request) {
    // The client has its own io_context, separate from the one the listener thread uses.
    boost::asio::io_context client_io;
    tcp::socket socket(client_io);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener.local_endpoint().port()));
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // The read runs to end of stream; the end-of-file error lands in ec and whatever arrived is
    // returned.
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
    return answer;
  }

  // The request carries a Host header and nothing else.
  std::string get(const std::string& target) { return ask("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"); }
};

TEST(SignInCallback, StrayAndForgedRequestsLeaveTheWaitRunning) {
  Callback callback;
  // The path must be exactly /callback, matched with case and without a trailing slash.
  for (const char* target : {"/favicon.ico", "/callback", "/Callback?code=c&state=S-1", "/callback/?code=c"})
    EXPECT_EQ(callback.get(target), kRefusal) << target;
  EXPECT_EQ(kRefusal.size(), 64u);
  // A request that is only a blank line also gets the refusal.
  EXPECT_EQ(callback.ask("\r\n"), kRefusal);
  // Without the expected state neither an error nor a code ends the sign-in.
  const std::string mismatch = page("This sign-in link does not match. Start again from Lorquin.");
  // A wrong state, a missing state, a state differing only in case or one with extra characters
  // gets the mismatch page. None of them ends the wait.
  for (const char* target : {"/callback?code=c&state=S-2", "/callback?error=access_denied", "/callback?code=c",
                             "/callback?error=x&state=s-1", "/callback?state=S-1x&code=c"})
    EXPECT_EQ(callback.get(target), mismatch) << target;
  EXPECT_EQ(callback.result.wait_for(0s), std::future_status::timeout);
  // The code is percent-decoded and '+' becomes a space.
  EXPECT_EQ(callback.get("/callback?code=a%2Fb+c&state=S-1"),
            page("Signed in. You can close this tab and go back to Lorquin."));
  EXPECT_EQ(callback.result.get(), Code("a/b c"));
}

TEST(SignInCallback, TheRightStateEndsTheWaitWithItsOutcome) {
  struct Case {
    const char* target;
    const char* page;
    const char* error;
  };
  // With the right state, an error wins over a code given alongside it, and a request with neither
  // ends in a mismatch. Each case needs a fresh Callback because any outcome ends its wait.
  const Case cases[] = {
      {"/callback?state=S-1&error=access_denied&code=c", "Sign-in was cancelled. You can close this tab.",
       "sign-in cancelled (access_denied)"},
      // The provider's words reach a terminal: its control characters do not.
      {"/callback?state=S-1&error=a%1B%5B2J%0Ab%C2%9B", "Sign-in was cancelled. You can close this tab.",
       "sign-in cancelled (a[2Jb)"},
      {"/callback?state=S-1", "This sign-in link does not match. Start again from Lorquin.",
       "sign-in did not match (state)"},
  };
  for (const auto& c : cases) {
    Callback callback;
    EXPECT_EQ(callback.get(c.target), page(c.page)) << c.target;
    EXPECT_EQ(callback.result.get(), std::unexpected(std::string(c.error))) << c.target;
  }
}

TEST(SignInCallback, NoRequestEndsAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  Callback callback(300ms);
  // The message text is fixed and does not follow the deadline passed in.
  EXPECT_EQ(callback.result.get(), std::unexpected(std::string("sign-in timed out (5 minutes)")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(SignInCallback, ASilentConnectionIsRefusedAfterItsReadTimeOut) {
  Callback callback;
  boost::asio::io_context client_io;
  tcp::socket silent(client_io);
  silent.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), callback.listener.local_endpoint().port()));
  std::string answer;
  boost::system::error_code ec;
  // This blocks until the listener gives up on the silent connection and answers it with a
  // refusal.
  boost::asio::read(silent, boost::asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer, kRefusal);
  // The silent connection did not end the wait, and a later request is still served.
  EXPECT_EQ(callback.get("/callback?code=c&state=S-1"), page("Signed in. You can close this tab and go back to Lorquin."));
  EXPECT_EQ(callback.result.get(), Code("c"));
}

// The socket descriptors this process holds now.
std::set<int> open_sockets() {
  std::set<int> fds;
  std::error_code ec;
  // An iterator that fails to open leaves ec set and the loop empty; entries whose link cannot be
  // read are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

bool closed_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A program started while the sign-in waits (the browser, by xdg-open) must
// not inherit the listener or a connection to it.
TEST(SignInCallback, ListenerAndConnectionsAreClosedOnExec) {
  boost::asio::io_context io;
  tcp::acceptor listener(io);
  const auto port = open_callback_listener(listener);
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_EQ(listener.local_endpoint().address(), boost::asio::ip::address_v4::loopback());
  EXPECT_EQ(listener.local_endpoint().port(), *port);
  EXPECT_TRUE(closed_on_exec(listener.native_handle()));

  // The snapshot is taken after the listener is open, so only the client and the accepted
  // connection can be new.
  const std::set<int> before = open_sockets();
  auto result = std::async(std::launch::async, [&listener] {
    return wait_for_sign_in_callback(listener, "S-1", std::chrono::steady_clock::now() + 60s);
  });
  tcp::socket client(io);
  client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), *port));
  // The accepted connection is the one new socket besides the client's.
  std::optional<int> accepted;
  // eventually polls until the waiting thread has accepted the connection.
  testing_support::eventually([&] {
    for (int fd : open_sockets())
      if (!before.contains(fd) && fd != client.native_handle()) accepted = fd;
    return accepted.has_value();
  });
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(closed_on_exec(*accepted));
  // A request without a Host header is still accepted.
  boost::asio::write(client, boost::asio::buffer(std::string("GET /callback?code=c&state=S-1 HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(result.get(), Code("c"));
}

TEST(QueryParam, DecodesTheFirstMatchingValue) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  // The first match wins even when its value is empty, and names are compared undecoded, so "a%62"
  // is not "ab". In "%4g%2%41%", the malformed "%4g", "%2" and the final "%" stay as they are
  // while "%41" becomes 'A'. A lone %FF, which is not valid UTF-8, does not come back as that
  // byte. A value may contain '=', and a name without '=' gives no value.
  const Case cases[] = {
      {"a=1&state=x%2By+z", "state", "x+y z"},
      {"state", "state", std::nullopt},
      {"code=&code=2", "code", ""},
      {"a%62=1&ab=2", "ab", "2"},
      {"v=%4g%2%41%", "v", "%4g%2A%"},
      {"v=%FF", "v", "\xEF\xBF\xBD"},
      {"v=a=b", "v", "a=b"},
      {"", "v", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

TEST(BrowserSignIn, AddressesAndForms) {
  // The unreserved characters - . _ ~ pass through, a space becomes %20 rather than '+', and each
  // byte of a multi-byte character is encoded.
  EXPECT_EQ(percent_encode("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(percent_encode("é-._"), "%C3%A9-._");
  const auto entry = nlohmann::ordered_json::parse(R"({"auth_url":"https://p.example/a?x=1","client_id":"c d"})");
  // The challenge is the S256 of the verifier (RFC 7636 appendix B).
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The parameters are appended with '&' because auth_url already has a query; they come in a
  // fixed order and each value is percent-encoded.
  EXPECT_EQ(build_auth_url(entry, "http://localhost:5/callback", "s t", "n&", verifier),
            "https://p.example/a?x=1&response_type=code&client_id=c%20d&redirect_uri=http%3A%2F%2Flocalhost%3A5%2F"
            "callback&scope=openid%20email&state=s%20t&nonce=n%26&code_challenge="
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&prompt=select_account");
  // Without a query in auth_url the parameters start with '?', and a missing client_id gives an
  // empty value.
  EXPECT_TRUE(build_auth_url({{"auth_url", "https://p.example/a"}}, "r", "s", "n", "v")
                  .starts_with("https://p.example/a?response_type=code&client_id=&"));
  EXPECT_EQ(token_form(entry, "k+1", "r", "v"),
            "grant_type=authorization_code&code=k%2B1&redirect_uri=r&client_id=c%20d&code_verifier=v");
  EXPECT_EQ(token_form({{"client_id", "c"}, {"client_secret", "s&"}}, "k", "r", "v"),
            "grant_type=authorization_code&code=k&redirect_uri=r&client_id=c&code_verifier=v&client_secret=s%26");
  // client_secret is appended only when it is a string.
  EXPECT_EQ(token_form({{"client_id", "c"}, {"client_secret", 5}}, "k", "r", "v"),
            "grant_type=authorization_code&code=k&redirect_uri=r&client_id=c&code_verifier=v");
  EXPECT_EQ(parse_token_answer(R"({"id_token":"t"})"), nlohmann::ordered_json({{"id_token", "t"}}));
  EXPECT_EQ(parse_token_answer("nope"), std::nullopt);
}

TEST(BrowserSignIn, OnlySecureOrLoopbackProviderAddresses) {
  // https is accepted for any host. http is accepted only for loopback names and addresses, across
  // the whole 127 range; other schemes, empty text and text without a scheme are refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://p.example/t", true},
      {"http://127.0.0.1:8/t", true},
      {"http://127.9.9.9/t", true},
      {"http://localhost/t", true},
      {"http://[::1]:8/t", true},
      {"http://p.example/t", false},
      {"http://128.0.0.1/t", false},
      {"ftp://p.example/t", false},
      {"", false},
      {"p.example/t", false},
  };
  for (const auto& [url, safe] : cases) EXPECT_EQ(is_safe_provider_url(url), safe) << url;
}

}  // namespace
}  // namespace lorquin
