#pragma once
// Runs tests/fakes/relay_v1.py for one test: a relay 1.1 HTTP service on
// 127.0.0.1, told what to do through files in its own directory.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace lorquin::testing {

inline std::filesystem::path make_temp_dir(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  auto part = path.string() + ".part";
  std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(part, path);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class FakeRelay {
 public:
  // `tls` = {certificate file, key file} to serve HTTPS.
  explicit FakeRelay(std::vector<std::string> tls = {}) : dir_(make_temp_dir("fake-relay-")) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(LORQUIN_SOURCE_DIR) + "/tests/fakes/relay_v1.py",
                                     "--dir", dir_.string()};
    if (tls.size() == 2) {
      args.insert(args.end(), {"--tls-cert", tls[0], "--tls-key", tls[1]});
      scheme_ = "https";
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // What the fake writes to its standard error (a traceback) is kept for
    // the test to check, and shown when the fake ends.
    const std::string errors = (dir_ / "stderr.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The fake is stopped with SIGTERM: at its default action, whatever
    // this test program was started with.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &stop);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("could not start the fake relay");
    }
    // Python starts in well under a second, but a loaded machine may take
    // far longer: the wait ends when the port is printed.
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
      char buf[64];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("the fake relay did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~FakeRelay() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (const std::string text = errors(); !text.empty()) std::fprintf(stderr, "fake relay:\n%s", text.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_; }

  // What the fake has written to its standard error so far.
  std::string errors() const { return read_file(dir_ / "stderr.log"); }

  void behave(const nlohmann::json& behaviour) const { write_file(dir_ / "behaviour.json", behaviour.dump()); }
  void pairings(const nlohmann::json& table) const { write_file(dir_ / "pairings.json", table.dump()); }
  void accounts(const nlohmann::json& table) const { write_file(dir_ / "accounts.json", table.dump()); }
  // The link's behaviour (ws.json) and the device keys it accepts at login (keys.json).
  void ws(const nlohmann::json& behaviour) const { write_file(dir_ / "ws.json", behaviour.dump()); }
  void keys(const nlohmann::json& table) const { write_file(dir_ / "keys.json", table.dump()); }
  // What the link received: {"conn", "path", "kind", "frame"} in order.
  std::vector<nlohmann::json> ws_log() const { return lines(dir_ / "ws.jsonl"); }

  std::vector<nlohmann::json> requests() const { return lines(dir_ / "requests.jsonl"); }
  nlohmann::json state() const {
    auto text = read_file(dir_ / "state.json");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }
  // Value of a header of a recorded request, or "" when it was not sent.
  static std::string header(const nlohmann::json& request, std::string_view name) {
    for (const auto& h : request["headers"]) {
      std::string key = h[0];
      if (same_name(key, name)) return h[1];
    }
    return "";
  }

  // Relay 2.0: its control file (v2.json), what it received (v2.jsonl: HTTP
  // calls as {"http", "path", "headers", "body"}, link frames as {"link",
  // "tenant", "frame"}, logins, stored entries) and its state (v2-state.json).
  void v2(const nlohmann::json& control) const { write_file(dir_ / "v2.json", control.dump()); }
  std::vector<nlohmann::json> v2_log() const { return lines(dir_ / "v2.jsonl"); }
  nlohmann::json v2_state() const {
    auto text = read_file(dir_ / "v2-state.json");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }
  // The recorded HTTP calls of one route ("register", "ticket", "join", "read_log").
  std::vector<nlohmann::json> v2_calls(std::string_view route) const {
    std::vector<nlohmann::json> out;
    for (auto& event : v2_log())
      if (event.value("http", "") == route) out.push_back(std::move(event));
    return out;
  }
  // The recorded link frames of one type, in order.
  std::vector<nlohmann::json> v2_frames(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (auto& event : v2_log())
      if (event.contains("frame") && event["frame"].value("type", "") == type) out.push_back(std::move(event));
    return out;
  }
  // A header of a recorded relay 2.0 HTTP call (its headers are an object).
  static std::string v2_header(const nlohmann::json& call, std::string_view name) {
    for (const auto& [key, value] : call["headers"].items())
      if (same_name(key, name)) return value;
    return "";
  }

 private:
  static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
  }
  static std::vector<nlohmann::json> lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::filesystem::path dir_;
  std::string scheme_ = "http";
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace lorquin::testing
