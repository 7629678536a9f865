#include "api/src/share.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

#include "api/src/config.hpp"
#include "api/src/localtime.hpp"
#include "api/src/machine.hpp"
#include "api/src/util.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "relay/src/crypto.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t kAccessKeyBytes = 32;
// openssl is found as a shell would find it, and what it says on either
// stream is its message.
constexpr RunOptions kOpensslRun{.search_path = true, .capture_stderr = true};

// The `sharing` object of the settings; an empty object when it is not one.
ordered_json sharing_of(const Settings& settings) {
  auto it = settings.find("sharing");
  return it != settings.end() && it->is_object() ? *it : ordered_json::object();
}

// A port given as a JSON value: none when it is not an integer. An integer
// beyond 64 bits is still a number, one out of every port range.
std::optional<std::int64_t> port_number(const ordered_json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return json_int64(value).value_or(std::numeric_limits<std::int64_t>::max());
}

std::int64_t settings_port(const ordered_json& sharing) {
  auto it = sharing.find("port");
  if (it == sharing.end()) return kDefaultSharePort;
  return port_number(*it).value_or(kDefaultSharePort);
}

ordered_json refusal(std::string message) {
  ordered_json reply = ordered_json::object();
  reply["ok"] = false;
  reply["message"] = std::move(message);
  return reply;
}

// The file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

void remove_if_present(const std::string& path) {
  ignore_result(::unlink(path.c_str()), "a file that is not there needs no removal");
}

std::string config_file(std::string_view name) { return join_path(config_dir(), name); }

[[nodiscard]] std::expected<void, std::string> make_share_certificate(const std::string& cert_path,
                                                                      const std::string& key_path) {
  const std::string host = host_name();
  std::vector<std::string> names = {"DNS:" + host, "DNS:" + host + ".local", "DNS:localhost"};
  // Without the list (ip gave no answer) the certificate names the host
  // alone; the status shown after the change says why no link is listed.
  for (const LanAddress& lan : lan_addresses().value_or(std::vector<LanAddress>()))
    names.push_back("IP:" + lan.addr);
  names.push_back("IP:127.0.0.1");
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ',';
    alt_names += name;
  }

  // openssl writes the pair beside the working one; the working pair is
  // replaced only once both new files are complete. Leftovers of an earlier
  // failure are removed so that the key is created afresh under the mask
  // below rather than inheriting an old file's mode.
  const std::string cert_temp = private_temp_path(cert_path);
  const std::string key_temp = private_temp_path(key_path);
  remove_if_present(cert_temp);
  remove_if_present(key_temp);

  CommandOutput result;
  {
    const ScopedUmask owner_only(077);
    result = run_with_timeout(
        "openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
         "397", "-keyout", lossy_utf8(key_temp), "-out", lossy_utf8(cert_temp), "-subj", "/CN=" + host,
         "-addext", "subjectAltName=" + alt_names, "-addext", "extendedKeyUsage=serverAuth", "-addext",
         "keyUsage=critical,digitalSignature"},
        kOpensslCreateLimit, kOpensslRun);
  }
  if (auto answered = run_answered("openssl", result); !answered) {
    remove_if_present(cert_temp);
    remove_if_present(key_temp);
    // A status is openssl's own refusal, in its own words when it said any.
    std::string said = result.end == CommandEnd::exited ? run_message(result) : std::string();
    return std::unexpected(said.empty() ? std::move(answered.error()) : std::move(said));
  }
  // The key is the one openssl just made under the mask; its mode is set
  // only on that file, whatever stands at the name.
  if (auto private_key = set_own_mode(key_temp, 0600); !private_key) {
    remove_if_present(cert_temp);
    remove_if_present(key_temp);
    return std::unexpected(std::move(private_key.error()));
  }
  if (::rename(key_temp.c_str(), key_path.c_str()) != 0 || ::rename(cert_temp.c_str(), cert_path.c_str()) != 0) {
    std::string error = os_error_text(errno);
    remove_if_present(cert_temp);
    remove_if_present(key_temp);
    return std::unexpected(std::move(error));
  }
  return {};
}

// The rest of the first line that, trimmed, begins with `prefix`.
std::optional<std::string_view> line_value(std::string_view output, std::string_view prefix) {
  std::optional<std::string_view> value;
  for_each_line(output, [&](std::string_view line) {
    line = trim_ascii_space(line);
    if (line.starts_with(prefix)) value = line.substr(prefix.size());
    return value.has_value();
  });
  return value;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A cursor over the date text.
class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : rest_(text) {}
  void skip_space() {
    while (!rest_.empty() && kAsciiSpace.find(rest_.front()) != std::string_view::npos) rest_.remove_prefix(1);
  }
  // Between `min_digits` and `max_digits` digits.
  std::optional<unsigned> number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < max_digits && n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9')
      value = value * 10 + static_cast<unsigned>(rest_[n++] - '0');
    if (n < min_digits) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }
  bool literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  std::optional<unsigned> month() {
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    if (rest_.size() < 3) return std::nullopt;
    std::string word;
    for (char c : rest_.substr(0, 3)) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (unsigned i = 0; i < kMonths.size(); ++i) {
      if (word == kMonths[i]) {
        rest_.remove_prefix(3);
        return i + 1;
      }
    }
    return std::nullopt;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

void pause_uninterrupted(std::chrono::seconds length) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(length.count());
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

std::optional<std::int64_t> parse_cert_date(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.ends_with(" GMT")) text = trim_ascii_space(text.substr(0, text.size() - 4));
  DateCursor cur(text);
  const auto month = cur.month();
  cur.skip_space();
  const auto day = cur.number(1, 2);
  cur.skip_space();
  const auto hour = cur.number(1, 2);
  if (!cur.literal(':')) return std::nullopt;
  const auto minute = cur.number(1, 2);
  if (!cur.literal(':')) return std::nullopt;
  const auto second = cur.number(1, 2);
  cur.skip_space();
  const auto year = cur.number(4, 4);
  if (!month || !day || !hour || !minute || !second || !year || !cur.at_end()) return std::nullopt;
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned month_days = kDays[*month - 1] + (*month == 2 && leap_year(*year) ? 1 : 0);
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

bool share_certificate_usable(int code, std::string_view output, double now) {
  if (code != 0 || output.find("TLS Web Server Authentication") == std::string_view::npos) return false;
  const auto not_before_text = line_value(output, "notBefore=");
  const auto not_after_text = line_value(output, "notAfter=");
  if (!not_before_text || !not_after_text) return false;
  const auto not_before = parse_cert_date(*not_before_text);
  const auto not_after = parse_cert_date(*not_after_text);
  if (!not_before || !not_after) return false;
  if (*not_after - *not_before > kMaxCertLifetimeSecs) return false;
  return static_cast<double>(*not_after) - now > static_cast<double>(kCertRenewBeforeSecs);
}

std::expected<void, std::string> ensure_share_certificate() {
  const std::string cert_path = config_file(kShareCertFile);
  const std::string key_path = config_file(kShareKeyFile);
  // One command at a time checks and makes the pair: two makers would share
  // the temporary names and could put one's key beside the other's
  // certificate. A command that waited here finds the pair made.
  auto pair_lock = lock_for_change(private_file(cert_path, Durability::cached).lock);
  if (!pair_lock) return std::unexpected(std::move(pair_lock.error()));
  if (path_exists(cert_path) && path_exists(key_path)) {
    const CommandOutput run = run_with_timeout(
        "openssl", {"x509", "-in", lossy_utf8(cert_path), "-noout", "-text", "-dates"}, kOpensslCheckLimit,
        kOpensslRun);
    // Any status is the check's answer (not 0: the pair is made again), and
    // so is a check that could not run; one ended by a signal answered
    // nothing about the pair.
    auto answered = run_answered("openssl", run, Statuses::any);
    if (!answered && run.end == CommandEnd::signaled) return std::unexpected(std::move(answered.error()));
    if (answered && share_certificate_usable(run.code, run_message(run), unix_now())) return {};
  }
  if (auto writable = pair_lock->writable(); !writable) return writable;
  return make_share_certificate(cert_path, key_path);
}

std::optional<std::string> pem_certificate_fingerprint(std::string_view pem) {
  std::string body;
  bool inside = false, found = false;
  for_each_line(pem, [&](std::string_view line) {
    if (!inside) {
      if (line.starts_with("-----BEGIN CERTIFICATE")) inside = found = true;
    } else if (line.starts_with("-----END")) {
      return true;
    } else {
      body += line;
    }
    return false;
  });
  // A file without a certificate has no fingerprint (not that of no bytes).
  if (!found) return std::nullopt;
  const auto der = base64_decode(body);
  if (!der || der->empty()) return std::nullopt;
  const Digest digest = sha256(*der);
  std::string out;
  out.reserve(digest.size() * 3);
  for (std::uint8_t byte : digest) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02X}", byte);
  }
  return out;
}

std::optional<std::string> share_fingerprint() {
  const auto pem = read_file_bytes(config_file(kShareCertFile), kMaxCertFileBytes);
  if (!pem || !is_valid_utf8(*pem)) return std::nullopt;
  return pem_certificate_fingerprint(*pem);
}

std::vector<LanAddress> lan_addresses_of(const std::vector<NetInterface>& interfaces) {
  std::vector<LanAddress> out;
  for (const NetInterface& iface : interfaces) {
    if (!iface.is_object()) continue;
    if (auto kind = iface.find("kind"); kind != iface.end() && kind->is_string()) {
      const auto& text = kind->get_ref<const std::string&>();
      if (text == "virtual" || text == "loopback") continue;
    }
    std::string name;
    if (auto it = iface.find("name"); it != iface.end() && it->is_string()) name = it->get<std::string>();
    auto addrs = iface.find("addrs");
    if (addrs == iface.end() || !addrs->is_array()) continue;
    for (const ordered_json& entry : *addrs) {
      if (!entry.is_object()) continue;
      auto family = entry.find("family");
      auto addr = entry.find("addr");
      if (family == entry.end() || !family->is_string() || family->get_ref<const std::string&>() != "inet")
        continue;
      if (addr == entry.end() || !addr->is_string()) continue;
      const auto& text = addr->get_ref<const std::string&>();
      if (text.starts_with("169.254.")) continue;  // link-local: not reachable as a link
      out.push_back({name, text});
    }
  }
  return out;
}

std::expected<std::vector<LanAddress>, std::string> lan_addresses() {
  auto interfaces = list_interfaces();
  if (!interfaces) return std::unexpected(std::move(interfaces.error()));
  return lan_addresses_of(*interfaces);
}

std::optional<std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  if (text.size() > kMaxQrTextBytes) return std::nullopt;
  try {
    std::vector<QrSegment> segments;
    if (text.find('\0') == std::string_view::npos) {
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    // Level M exactly: the library would otherwise raise the level when the
    // same version has room for it.
    const QrCode qr = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                             QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
    const int modules = qr.getSize();
    const int total = modules + 2 * kQrQuietModules;
    const int scale = std::max(1, kQrTargetPixels / total);
    const int side = total * scale;
    std::string path;
    for (int y = 0; y < modules; ++y) {
      for (int x = 0; x < modules; ++x) {
        if (!qr.getModule(x, y)) continue;
        path += fmt::format("M{},{}h{}v{}h-{}z", (x + kQrQuietModules) * scale,
                            (y + kQrQuietModules) * scale, scale, scale, scale);
      }
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">\n"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>\n"
        "<path fill=\"#000\" d=\"{1}\"/>\n"
        "</svg>\n",
        side, path);
  } catch (const std::exception&) {
    return std::nullopt;  // too long for any version
  }
}

std::string new_share_key() {
  std::array<std::uint8_t, kAccessKeyBytes> bytes{};
  fill_random(bytes);
  return base64url_encode(bytes);
}

ShareStatus share_status() { return share_report().status; }

ShareReport share_report() {
  const Settings settings = load_config();
  const ordered_json sharing = sharing_of(settings);
  std::string key;
  if (auto it = sharing.find("key"); it != sharing.end() && it->is_string()) key = it->get<std::string>();
  const std::int64_t port = settings_port(sharing);
  auto listed = lan_addresses();
  const std::vector<LanAddress> lan = listed.value_or(std::vector<LanAddress>());

  ordered_json links = ordered_json::array();
  if (!key.empty()) {
    for (const LanAddress& a : lan) {
      ordered_json link = ordered_json::object();
      link["iface"] = a.iface;
      link["url"] = fmt::format("https://{}:{}/?k={}", a.addr, port, key);
      links.push_back(std::move(link));
    }
  }
  const bool enabled = json_is_true(member_or_null(sharing, "enabled"));

  bool running = false;
  if (auto db = open_db(/*read_only=*/true)) {
    if (auto live = read_live_state(*db)) {
      auto value = live->find("sharing");
      if (value != live->end() && value->is_object()) {
        const double stamp = json_number(member_or_null(*value, "ts")).value_or(0);
        running = json_is_true(member_or_null(*value, "running")) && unix_now() - stamp < kShareRunningMaxAge;
      }
    }
  }

  ordered_json qr = nullptr;
  if (enabled && !links.empty()) {
    if (auto svg = qr_svg(links.front()["url"].get<std::string>())) qr = std::move(*svg);
  }
  ordered_json metrics = ordered_json::array();
  if (enabled)
    for (const LanAddress& a : lan) metrics.push_back(fmt::format("https://{}:{}/metrics", a.addr, port));

  ordered_json out = ordered_json::object();
  out["enabled"] = enabled;
  out["port"] = port;
  out["running"] = running;
  out["links"] = std::move(links);
  const auto fingerprint = share_fingerprint();
  out["fingerprint"] = fingerprint ? ordered_json(*fingerprint) : ordered_json(nullptr);
  out["qr"] = std::move(qr);
  out["metrics"] = std::move(metrics);
  ShareReport report{std::move(out), std::nullopt};
  if (!listed) report.addresses_unknown = std::move(listed.error());
  return report;
}

namespace {

// The port "enable" asks for: the request's (a number, or a text of one),
// else the one stored in `sharing`.
[[nodiscard]] std::expected<std::int64_t, std::string> requested_port(const ordered_json& request, const ordered_json& sharing) {
  ordered_json port_value = nullptr;
  if (auto it = request.find("port"); it != request.end()) port_value = *it;
  std::optional<std::int64_t> port;
  if (port_value.is_string() && !port_value.get_ref<const std::string&>().empty()) {
    port = parse_i64(port_value.get_ref<const std::string&>());
  } else if (port_value.is_null() || port_value.is_string()) {
    auto stored = sharing.find("port");
    if (stored != sharing.end()) port = port_number(*stored);
  } else {
    port = port_number(port_value);
  }
  if (!port) return std::unexpected("Port must be a number.");
  if (*port < kMinSharePort || *port > kMaxSharePort) return std::unexpected("Pick a port between 1024 and 65535.");
  return *port;
}

ordered_json& sharing_in(Settings& settings) {
  if (!settings["sharing"].is_object()) settings["sharing"] = default_config()["sharing"];
  return settings["sharing"];
}

}  // namespace

ordered_json share_action(const ordered_json& request, SharePause pause) {
  std::string action;
  if (auto it = request.find("action"); it != request.end() && it->is_string()) action = it->get<std::string>();
  if (action != "enable" && action != "disable" && action != "new_key") return refusal("Unknown action.");

  if (action == "enable") {
    // Checked before the certificate is made, and again on the settings as
    // they stand when the change is saved.
    Settings settings = load_config();
    if (auto port = requested_port(request, sharing_in(settings)); !port) return refusal(port.error());
    if (auto made = ensure_share_certificate(); !made)
      return refusal("Could not create the HTTPS certificate: " + made.error());
  }
  // Applied to config.json as it is when saved: another command's change
  // made meanwhile (a new key, another setting) stays.
  auto saved = update_config([&](Settings& settings) -> std::expected<void, std::string> {
    ordered_json& sharing = sharing_in(settings);
    if (action == "enable") {
      auto port = requested_port(request, sharing);
      if (!port) return std::unexpected(std::move(port.error()));
      sharing["enabled"] = true;
      sharing["port"] = *port;
      auto key = sharing.find("key");
      if (key == sharing.end() || !key->is_string() || key->get_ref<const std::string&>().empty())
        sharing["key"] = new_share_key();
    } else if (action == "disable") {
      sharing["enabled"] = false;
    } else {
      sharing["key"] = new_share_key();
    }
    return {};
  });
  if (!saved) return refusal(saved.error());
  pause(kShareSettleTime);
  ordered_json reply = share_status();
  reply["ok"] = true;
  return reply;
}

}  // namespace lorquin
