/*
 * Checks the sharing code from the pieces up. The QR SVG is parsed back into a module grid and
 * checked for size, scale, level-M format bits and finder patterns. Certificate fingerprints,
 * certificate dates, the keep-or-remake rule, LAN address selection and share keys are checked on
 * fixed inputs. The ShareMachine fixture points HOME, the XDG directories, the metrics database
 * and PATH into a temporary directory with a fake `ip`. With that, ensure_share_certificate,
 * share_action and share_status run against real files, the real openssl and a SQLite live_state
 * table. share_action gets a pause callback that either returns at once or counts its calls.
 */
#include "api/src/share.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/src/config.hpp"
#include "api/src/util.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

// ---- QR codes ----

struct QrImage {
  // side is the image width in pixels, scale is the number of pixels per module, and modules is
  // the symbol's width without the quiet zone.
  int side = 0;
  int scale = 0;
  int modules = 0;
  std::set<std::pair<int, int>> dark;  // module coordinates (x, y)
  bool dark_at(int x, int y) const { return dark.contains({x, y}); }
};

// The number in the attribute `name="..."` of the first element holding it.
int attribute(const std::string& svg, const std::string& name) {
  // The match includes the leading space and the opening quote, so a name that merely ends in
  // `name` cannot match. atoi starts just past the quote, that is name plus three characters, and
  // stops at the closing quote.
  const std::size_t at = svg.find(" " + name + "=\"");
  if (at == std::string::npos) return -1;
  return std::atoi(svg.c_str() + at + name.size() + 3);
}

// Reads the image back from the SVG text: its size and the dark modules.
QrImage read_svg(const std::string& svg) {
  QrImage img;
  // These checks pin the fixed frame around the drawing: a square canvas, a viewBox of the same
  // size, and a white rect covering all of it.
  EXPECT_TRUE(svg.starts_with("<?xml "));
  EXPECT_NE(svg.find("<svg "), std::string::npos);
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  img.side = attribute(svg, "width");
  EXPECT_EQ(attribute(svg, "height"), img.side);
  EXPECT_NE(svg.find(fmt::format("viewBox=\"0 0 {0} {0}\"", img.side)), std::string::npos);
  EXPECT_NE(svg.find(fmt::format(R"(<rect x="0" y="0" width="{0}" height="{0}" fill="#fff"/>)", img.side)),
            std::string::npos);
  const std::string open = R"(<path fill="#000" d=")";
  const std::size_t start = svg.find(open);
  EXPECT_NE(start, std::string::npos);
  // d is the text between the path's opening quote and the next quote.
  const std::string d = svg.substr(start + open.size(), svg.find('"', start + open.size()) - start - open.size());
  const char* p = d.c_str();
  while (*p != '\0') {
    int x = 0, y = 0, h = 0, v = 0, back = 0, used = 0;
    // Every dark module must be its own square subpath. sscanf returns 5 because %n is not
    // counted, and the check on used keeps the loop from spinning without progress.
    if (std::sscanf(p, "M%d,%dh%dv%dh-%dz%n", &x, &y, &h, &v, &back, &used) != 5 || used == 0) {
      ADD_FAILURE() << "path holds only squares: " << p;
      break;
    }
    // Three equal edges make the subpath a square. The first square's size sets the scale, and
    // every later square must match it.
    EXPECT_TRUE(h == v && v == back);
    if (img.scale == 0) img.scale = h;
    EXPECT_EQ(h, img.scale);
    EXPECT_EQ(x % h, 0);
    EXPECT_EQ(y % h, 0);
    // The pixel coordinates are divided by the scale and the quiet zone is subtracted, so the
    // symbol's top-left module is (0, 0). At scale 6, a square at x=24 is module column 0.
    img.dark.insert({x / h - kQrQuietModules, y / h - kQrQuietModules});
    p += used;
  }
  // For example, side 174 at scale 6 is 29 modules across, and removing the quiet zone on both
  // sides leaves 21. With no squares the scale stays 0 and so do the modules.
  img.modules = img.scale > 0 ? img.side / img.scale - 2 * kQrQuietModules : 0;
  return img;
}

bool url_safe_key(const std::string& key) {
  return key.size() == 43 &&
         key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string::npos;
}

// The error-correction level from the first copy of the format information
// (ISO/IEC 18004 section 7.9): 1 = L, 0 = M, 3 = Q, 2 = H.
int format_ecc_level(const QrImage& img) {
  // These are the 15 positions of the first format copy. Bits 0 to 5 run down column 8, row 6 is
  // skipped, then come (8,7), (8,8) and (7,8). Bits 9 to 14 run left along row 8 from column 5 to
  // column 0, skipping column 6.
  std::array<std::pair<int, int>, 15> where{};
  for (int i = 0; i <= 5; ++i) where[static_cast<std::size_t>(i)] = {8, i};
  where[6] = {8, 7};
  where[7] = {8, 8};
  where[8] = {7, 8};
  for (int i = 9; i < 15; ++i) where[static_cast<std::size_t>(i)] = {14 - i, 8};
  int bits = 0;
  for (int i = 0; i < 15; ++i)
    if (img.dark_at(where[static_cast<std::size_t>(i)].first, where[static_cast<std::size_t>(i)].second))
      bits |= 1 << i;
  // The XOR removes the format mask, and the top two of the 15 bits are then the level, so a
  // level-M symbol yields 0.
  bits ^= 0x5412;
  return bits >> 13;
}

// (x0, y0) is the top-left corner of a 7x7 finder. Every module must match exactly: a dark outer
// ring, a light ring inside it and a dark 3x3 centre.
bool finder_at(const QrImage& img, int x0, int y0) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (img.dark_at(x0 + x, y0 + y) != (ring || core)) return false;
    }
  return true;
}

TEST(QrSvg, SmallestVersionAtLevelMDrawnToScale) {
  struct Case {
    std::string text;
    int modules, scale, side;
  };
  const std::string link = "https://192.168.1.20:8765/?k=" + std::string(43, 'x');  // 72 bytes
  // The scale is 180 divided by (modules + 8), rounded down, with 1 as the floor. Version 1 gives
  // 180 / 29 = 6, version 5 gives 180 / 45 = 4, and version 40 gives 180 / 185, which rounds down
  // to 0 and is raised to 1.
  const Case cases[] = {
      {"hello", 21, 6, 174},                  // a level-H fit would be no excuse to raise it
      {std::string(14, 'a'), 21, 6, 174},     // version 1 holds 14 bytes at M
      {std::string(15, 'a'), 25, 5, 165},     // 180 / 33 rounded down
      {link, 37, 4, 180},                     // version 5
      {std::string(85, 'a'), 41, 3, 147},     // version 6
      {std::string(5500, '7'), 177, 1, 185},  // version 40 in numeric mode: at least 1 pixel
      {std::string("a\0b", 3), 21, 6, 174},   // bytes, not C text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    const auto svg = qr_svg(c.text);
    ASSERT_TRUE(svg.has_value());
    const QrImage img = read_svg(*svg);
    EXPECT_EQ(img.modules, c.modules);
    EXPECT_EQ(img.scale, c.scale);
    EXPECT_EQ(img.side, c.side);
    // The quiet zone adds four modules on each side, so (21 + 8) * 6 = 174.
    EXPECT_EQ(img.side, (c.modules + 8) * c.scale);
    EXPECT_EQ(format_ecc_level(img), 0) << "level M";
    // Finders sit at the top-left, top-right and bottom-left corners; the bottom-right corner has
    // none.
    EXPECT_TRUE(finder_at(img, 0, 0));
    EXPECT_TRUE(finder_at(img, img.modules - 7, 0));
    EXPECT_TRUE(finder_at(img, 0, img.modules - 7));
  }
}

TEST(QrSvg, TooLongForAnyVersion) {
  EXPECT_EQ(qr_svg(std::string(2332, 'a')), std::nullopt);  // version 40 holds 2331 bytes at M
  EXPECT_TRUE(qr_svg(std::string(2331, 'a')).has_value());
  // kMaxQrTextBytes is a separate cap, checked here with digits. One digit past it is refused even
  // though numeric mode packs digits more densely.
  EXPECT_EQ(qr_svg(std::string(kMaxQrTextBytes + 1, '1')), std::nullopt);
}

// ---- Certificate files ----

constexpr std::string_view kGoldenPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdzCCAR2gAwIBAgIUFXdTGLqOVAz+OXJoiv731EkgNGIwCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UEAwwGZ29sZGVuMB4XDTI2MTIxMzA4NDA0MloXDTI4MDExNDA4NDA0\n"
    "MlowETEPMA0GA1UEAwwGZ29sZGVuMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
    "O9sZ9LpbI2m27qQWjYWg0O3+8Q1YM+rHbSC8MJquptfBvL+IQnF7XUmEOUblGhOo\n"
    "tJJKBVCaHSXZt0FlI9IniKNTMFEwHQYDVR0OBBYEFAheETNmxD9UU2elNIy5tA0C\n"
    "Jq0JMB8GA1UdIwQYMBaAFAheETNmxD9UU2elNIy5tA0CJq0JMA8GA1UdEwEB/wQF\n"
    "MAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAMQBFuv9JRmEVS0AmVk1a9/K5k1b7GSC\n"
    "X0vqaAJ6UJDcAiA8Tfug2ga2MuA30tgB11TTO9BL0GKmDeNoid4SNN4mPQ==\n"
    "-----END CERTIFICATE-----\n";
// `openssl x509 -fingerprint -sha256` of the certificate above.
constexpr std::string_view kGoldenFingerprint =
    "5F:2C:6F:72:49:5A:7E:98:01:BE:E6:A4:8F:E0:93:F8:58:25:F3:07:10:5B:00:45:D9:9A:48:3B:3D:50:17:88";

// pos skips past the inserted text, so a replacement that contains the searched text, such as "\n"
// becoming "\r\n", is never matched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

TEST(ShareFingerprint, OfThePemCertificate) {
  const std::string pem(kGoldenPem);
  EXPECT_EQ(pem_certificate_fingerprint(pem), kGoldenFingerprint);
  // Neither CRLF line ends nor text before the BEGIN line changes the fingerprint.
  EXPECT_EQ(pem_certificate_fingerprint("text before\n" + replace_all(pem, "\n", "\r\n")), kGoldenFingerprint);
  // What is not a certificate has no fingerprint.
  EXPECT_EQ(pem_certificate_fingerprint(""), std::nullopt);
  EXPECT_EQ(pem_certificate_fingerprint("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"), std::nullopt);
  EXPECT_EQ(pem_certificate_fingerprint(replace_all(pem, "mPQ==", "mPQ")), std::nullopt);    // padding missing
  EXPECT_EQ(pem_certificate_fingerprint(replace_all(pem, "mPQ==", "mPR==")), std::nullopt);  // stray bits
  // '-' belongs only to the URL-safe alphabet, and a space inside a line is not skipped, so either
  // one makes the whole certificate unreadable.
  EXPECT_EQ(pem_certificate_fingerprint(replace_all(pem, "MIIBdz", "MI-Bdz")), std::nullopt);
  EXPECT_EQ(pem_certificate_fingerprint(replace_all(pem, "MIIBdz", "MI Bdz")), std::nullopt);
}

// Formats seconds as UTC in the layout openssl prints, where %e pads a one-digit day with a space.
// strftime returns 0 when the buffer is too short, which would give an empty string.
std::string gmt(std::int64_t secs) {
  const auto t = static_cast<time_t>(secs);
  tm parts{};
  ::gmtime_r(&t, &parts);
  std::array<char, 64> buf{};
  return std::string(buf.data(), std::strftime(buf.data(), buf.size(), "%b %e %H:%M:%S %Y GMT", &parts));
}

TEST(ShareCertificate, DatesAsOpensslPrintsThem) {
  // These forms are accepted: surrounding spaces, a space-padded day and a missing zone name. The
  // last check round-trips a value through gmt.
  EXPECT_EQ(parse_cert_date("Mar 14 12:00:00 2024 GMT"), 1710417600);
  EXPECT_EQ(parse_cert_date("  Mar  4 12:00:00 2024 GMT "), 1709553600);
  EXPECT_EQ(parse_cert_date("Feb 29 23:59:59 2024"), 1709251199);
  EXPECT_EQ(parse_cert_date(gmt(4102444800)), 4102444800);
  // These are refused: a day the month lacks in that year, an unknown month, hour 24, missing
  // seconds, a zone other than GMT, a two-digit year and empty text.
  for (const char* bad : {"Feb 29 00:00:00 2023 GMT", "Foo 14 12:00:00 2024 GMT", "Mar 14 24:00:00 2024 GMT",
                          "Mar 14 12:00 2024 GMT", "Mar 14 12:00:00 2024 UTC", "Mar 14 12:00:00 24", ""})
    EXPECT_EQ(parse_cert_date(bad), std::nullopt) << bad;
}

TEST(ShareCertificate, WhenTheExistingOneStaysInUse) {
  constexpr std::int64_t now = 1700000000;
  const auto output = [](std::int64_t not_before, std::int64_t not_after, bool server = true) {
    // The text imitates openssl's printed certificate followed by its notBefore and notAfter
    // lines.
    return fmt::format(
        "Certificate:\n        X509v3 Extended Key Usage: \n                {}\n"
        "notBefore={}\nnotAfter={}\n",
        server ? "TLS Web Server Authentication" : "TLS Web Client Authentication", gmt(not_before),
        gmt(not_after));
  };
  struct Case {
    int code;
    std::string text;
    bool usable;
  };
  // A certificate is usable only with exit code 0, the server-auth usage, both dates readable,
  // more than 7 days left and a lifetime within kMaxCertLifetimeSecs. The lifetime runs from
  // notBefore, so a pair begun 390 days ago with 8 days left spans 398 days and still passes.
  const Case cases[] = {
      {0, output(now, now + 397 * 86400), true},
      {1, output(now, now + 397 * 86400), false},
      {0, output(now, now + 397 * 86400, /*server=*/false), false},
      {0, output(now - 390 * 86400, now + 8 * 86400), true},
      {0, output(now - 390 * 86400, now + 6 * 86400), false},
      {0, output(now - 100, now + 604800), false},  // exactly 7 days left is too few
      {0, output(now - 100, now + 604801), true},
      {0, output(now, now + kMaxCertLifetimeSecs), true},  // 825 days and 23:59:59
      {0, output(now, now + kMaxCertLifetimeSecs + 1), false},
      {0, "TLS Web Server Authentication\nnotAfter=" + gmt(now + 99999) + "\n", false},
      {0, "TLS Web Server Authentication\nnotBefore=yesterday\nnotAfter=" + gmt(now + 99999) + "\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share_certificate_usable(c.code, c.text, static_cast<double>(now)), c.usable) << c.text;
}

// ---- LAN addresses ----

TEST(LanAddresses, FromTheInterfaceList) {
  const auto interfaces = ordered_json::parse(R"([
    {"name": "eth0", "kind": "wired", "addrs": [
      {"family": "inet", "addr": "192.168.1.20"}, {"family": "inet6", "addr": "fe80::1"},
      {"family": "inet", "addr": "169.254.7.7"}, {"family": "inet", "addr": "10.0.0.9"}]},
    {"name": "docker0", "kind": "virtual", "addrs": [{"family": "inet", "addr": "172.17.0.1"}]},
    {"name": "lo", "kind": "loopback", "addrs": [{"family": "inet", "addr": "127.0.0.1"}]},
    {"name": "eth1", "kind": "wired", "addrs": [{"family": "inet", "addr": "192.168.2.5"}, {"addr": "1.2.3.4"},
      {"family": "inet", "addr": 7}, "junk"]},
    {"name": 5, "kind": null, "addrs": [{"family": "inet", "addr": "10.1.1.1"}]},
    {"name": "wlan0", "kind": "wifi"},
    "junk"
  ])");
  // Each JSON element, including the bare "junk" string, becomes a NetInterface.
  const std::vector<NetInterface> list(interfaces.begin(), interfaces.end());
  // IPv4 addresses on interfaces that are neither virtual nor loopback are kept, in list order.
  // IPv6, the link-local address, entries without a family or with a non-string addr, and
  // non-objects are dropped. A non-string name yields "", and a null kind excludes nothing.
  const std::vector<LanAddress> want = {
      {"eth0", "192.168.1.20"}, {"eth0", "10.0.0.9"}, {"eth1", "192.168.2.5"}, {"", "10.1.1.1"}};
  EXPECT_EQ(lan_addresses_of(list), want);
}

TEST(ShareKey, FortyThreeUrlSafeCharacters) {
  std::set<std::string> seen;
  // All twenty keys must be URL-safe and no two may be equal.
  for (int i = 0; i < 20; ++i) {
    const std::string key = new_share_key();
    EXPECT_TRUE(url_safe_key(key)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// ---- Sharing on a scratch machine: settings, certificate files, live state ----

// `ip` prints two VPN links (kept whatever /sys says) and a virtual one.
constexpr std::string_view kIpOutput = R"([
  {"ifname": "wg0", "flags": ["UP"], "addr_info": [{"family": "inet", "local": "10.9.0.5"}]},
  {"ifname": "docker0", "flags": ["UP"], "addr_info": [{"family": "inet", "local": "172.17.0.1"}]},
  {"ifname": "tun0", "flags": ["UP"], "addr_info": [{"family": "inet", "local": "10.8.0.2"}]}
])";

class ShareMachine : public ::testing::Test {
 protected:
  // Members are built in declaration order. dir_ is declared first, so its path exists before
  // bin_, config_ and data_ use it, and the ScopedEnvs are destroyed before the TempDir.
  ShareMachine()
      : bin_(dir_.path() / "bin"),
        config_(dir_.path() / "config"),
        data_(dir_.path() / "data"),
        home_("HOME", dir_.path()),
        xdg_config_("XDG_CONFIG_HOME", config_),
        xdg_data_("XDG_DATA_HOME", data_),
        db_("LORQUIN_DB", dir_.path() / "metrics.db"),
        path_("PATH", bin_.string() + ":/usr/bin:/bin") {
    fs::create_directories(bin_);
    testing_support::spit(dir_.path() / "ip.json", std::string(kIpOutput));
    // bin_ comes first on PATH, so any lookup of `ip` finds this script, which prints kIpOutput.
    testing_support::write_script(bin_ / "ip", "cat '" + (dir_.path() / "ip.json").string() + "'");
  }

  // The settings file, the certificate pair and their temporaries all live in this directory under
  // XDG_CONFIG_HOME.
  fs::path dir() const { return config_ / "lorquin"; }
  fs::path cert() const { return dir() / "share-cert.pem"; }
  fs::path key() const { return dir() / "share-key.pem"; }

  static int run_openssl(const std::vector<std::string>& args) {
    // The absolute path bypasses any fake openssl placed in bin_.
    return run_with_timeout("/usr/bin/openssl", args, std::chrono::seconds(30)).code;
  }

  // Makes a self-signed P-256 pair valid for `days` days from now, with the key left unencrypted.
  // Without server_auth no extended key usage is added, so the certificate lacks server
  // authentication.
  void make_pair(int days, bool server_auth = true) {
    fs::create_directories(dir());
    std::vector<std::string> args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                     "-nodes", "-days", std::to_string(days), "-keyout", key().string(),
                                     "-out", cert().string(), "-subj", "/CN=old"};
    if (server_auth) args.insert(args.end(), {"-addext", "extendedKeyUsage=serverAuth"});
    ASSERT_EQ(run_openssl(args), 0);
  }

  void write_settings(const std::string& json) {
    fs::create_directories(dir());
    testing_support::spit(dir() / "config.json", json);
  }

  void write_live_sharing(const std::string& value) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(::sqlite3_open((dir_.path() / "metrics.db").c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    // value goes inside single quotes as it stands, so it must contain none. The ts column is 0,
    // so freshness can only come from the ts inside value.
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS live_state (key TEXT PRIMARY KEY, ts REAL, value TEXT);"
        "INSERT OR REPLACE INTO live_state VALUES ('sharing', 0, '" +
        value + "');";
    ASSERT_EQ(::sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the file
    // type.
    return st.st_mode & 07777;
  }

  TempDir dir_;
  fs::path bin_, config_, data_;
  ScopedEnv home_, xdg_config_, xdg_data_, db_, path_;
};

// Serves as share_action's pause and returns at once, so the tests never sleep.
void no_pause(std::chrono::seconds) {}

// A null port means that the request gives no port.
ordered_json request(const char* action, ordered_json port = nullptr) {
  ordered_json r = ordered_json::object();
  r["action"] = action;
  r["port"] = std::move(port);
  return r;
}

TEST_F(ShareMachine, CertificateMadeKeptOrRemade) {
  struct Case {
    const char* name;
    int days;  // of an existing pair; 0 for none
    bool server_auth;
    bool kept;
  };
  // A 900-day lifetime exceeds the cap, 6 days left is under the 7-day minimum, and a pair without
  // server auth is not kept.
  const Case cases[] = {
      // clang-format off
      {"none yet", 0, true, false},      {"fresh", 397, true, true},
      {"8 days left", 8, true, true},    {"6 days left", 6, true, false},
      {"client only", 397, false, false}, {"900 days long", 900, true, false},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so one case's pair cannot carry over into the
    // next.
    fs::remove_all(dir());
    if (c.days > 0) make_pair(c.days, c.server_auth);
    const std::string before = c.days > 0 ? testing_support::slurp(cert()) : "";
    ASSERT_TRUE(ensure_share_certificate().has_value());
    EXPECT_EQ(testing_support::slurp(cert()) == before, c.kept);
    EXPECT_TRUE(fs::exists(key()));
    // The modes are checked only on freshly made pairs, because a kept pair has whatever modes
    // make_pair gave it.
    if (!c.kept) {
      EXPECT_EQ(mode_of(key()), 0600);
      EXPECT_EQ(mode_of(cert()), 0600);
    }
    // No temporaries may remain, whether the pair was kept or remade.
    EXPECT_FALSE(fs::exists(dir() / "share-cert.tmp"));
    EXPECT_FALSE(fs::exists(dir() / "share-key.tmp"));
  }
}

TEST_F(ShareMachine, MissingKeyRemakesThePair) {
  make_pair(397);
  const std::string before = testing_support::slurp(cert());
  // A fresh certificate is not kept once its key is gone.
  fs::remove(key());
  ASSERT_TRUE(ensure_share_certificate().has_value());
  EXPECT_NE(testing_support::slurp(cert()), before);
  EXPECT_TRUE(fs::exists(key()));
}

TEST_F(ShareMachine, LeftoverTemporaryKeyDoesNotLendItsMode) {
  fs::create_directories(dir());
  testing_support::spit(dir() / "share-key.tmp", "stale");
  // The leftover file is world-writable, yet the new key must still end at 0600 with new contents,
  // so the leftover is neither reused nor copied for its mode.
  fs::permissions(dir() / "share-key.tmp", fs::perms(0666));
  ASSERT_TRUE(ensure_share_certificate().has_value());
  EXPECT_EQ(mode_of(key()), 0600);
  EXPECT_NE(testing_support::slurp(key()), "stale");
  EXPECT_FALSE(fs::exists(dir() / "share-key.tmp"));
}

TEST_F(ShareMachine, FailedRenewalLeavesThePairAndNoLeftovers) {
  make_pair(6);
  const std::string cert_before = testing_support::slurp(cert());
  const std::string key_before = testing_support::slurp(key());
  // Checks are real; making a pair writes half of it where it was told, then fails.
  testing_support::write_script(bin_ / "openssl",
                                "[ \"$1\" = req ] || exec /usr/bin/openssl \"$@\"\n"
                                "while [ $# -gt 0 ]; do\n"
                                "  case \"$1\" in -keyout|-out) echo half > \"$2\";; esac; shift\n"
                                "done\n"
                                "echo 'unable to write' >&2; exit 3");
  const auto made = ensure_share_certificate();
  ASSERT_FALSE(made.has_value());
  // The fake openssl's stderr text becomes the error.
  EXPECT_EQ(made.error(), "unable to write");
  // The originals stay byte for byte and no temporary names remain afterwards.
  EXPECT_EQ(testing_support::slurp(cert()), cert_before);
  EXPECT_EQ(testing_support::slurp(key()), key_before);
  EXPECT_FALSE(fs::exists(dir() / "share-cert.tmp"));
  EXPECT_FALSE(fs::exists(dir() / "share-key.tmp"));
}

TEST_F(ShareMachine, RefusedRequestsChangeNothing) {
  // The stored port 9000.5 is not an integer. The stored settings must survive every refusal.
  write_settings(R"({"sharing": {"enabled": false, "port": 9000.5, "key": "kept"}})");
  const std::string settings_before = testing_support::slurp(dir() / "config.json");
  struct Case {
    ordered_json request;
    const char* message;
  };
  // The action must be exactly a lowercase string. A port may be an integer or the text of one,
  // but not a float, bool, array or text with a leading space. "-9000" and 2^64-1 are read as
  // numbers but fall outside the range rather than wrapping.
  const Case cases[] = {
      {ordered_json::object(), "Unknown action."},
      {ordered_json::parse(R"({"action": 5})"), "Unknown action."},
      {request("Enable"), "Unknown action."},
      {request("enable"), "Port must be a number."},  // the stored port is not an integer
      {request("enable", ""), "Port must be a number."},
      {request("enable", 9000.0), "Port must be a number."},
      {request("enable", true), "Port must be a number."},
      {request("enable", ordered_json::array({9000})), "Port must be a number."},
      {request("enable", " 9000"), "Port must be a number."},
      {request("enable", 80), "Pick a port between 1024 and 65535."},
      {request("enable", 65536), "Pick a port between 1024 and 65535."},
      {request("enable", std::uint64_t{18446744073709551615u}), "Pick a port between 1024 and 65535."},
      {request("enable", "-9000"), "Pick a port between 1024 and 65535."},
  };
  for (const auto& c : cases) {
    const ordered_json reply = share_action(c.request, no_pause);
    EXPECT_EQ(dump_json(reply), dump_json({{"ok", false}, {"message", c.message}})) << dump_json(c.request);
  }
  // No refusal wrote the settings or made a certificate.
  EXPECT_EQ(testing_support::slurp(dir() / "config.json"), settings_before);
  EXPECT_FALSE(fs::exists(cert()));
}

TEST_F(ShareMachine, EnableDisableAndNewKey) {
  // A stored key stays; the port comes from the request as text or number.
  write_settings(R"({"sharing": {"enabled": false, "port": 8765, "key": "stored-key"}})");
  // "+9100" is accepted as text with a plus sign. Enabling also makes the certificate, which is
  // why the reply carries its fingerprint.
  ordered_json reply = share_action(request("enable", "+9100"), no_pause);
  ASSERT_EQ(reply.value("ok", false), true) << dump_json(reply);
  EXPECT_EQ(dump_json(load_config()["sharing"]), R"({"enabled":true,"port":9100,"key":"stored-key"})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The reply is the status object with "ok" appended last.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "port", "running", "links", "fingerprint", "qr", "metrics", "ok"}));
  EXPECT_EQ(reply["fingerprint"], share_fingerprint().value());

  reply = share_action(request("enable", 9200), no_pause);
  EXPECT_EQ(dump_json(load_config()["sharing"]), R"({"enabled":true,"port":9200,"key":"stored-key"})");

  // Disable ignores the port it is given, so 9200 stays.
  reply = share_action(request("disable", "1"), no_pause);
  EXPECT_EQ(reply.value("ok", false), true);
  EXPECT_EQ(dump_json(load_config()["sharing"]), R"({"enabled":false,"port":9200,"key":"stored-key"})");

  // new_key changes only the key, leaving enabled and port as they were.
  reply = share_action(request("new_key"), no_pause);
  const std::string key = load_config()["sharing"]["key"].get<std::string>();
  EXPECT_TRUE(url_safe_key(key));
  EXPECT_EQ(dump_json(load_config()["sharing"]), R"({"enabled":false,"port":9200,"key":")" + key + R"("})");
}

TEST_F(ShareMachine, EnableMakesAKeyWhenNoneIsStored) {
  // An empty key counts as none, and with no port stored the port defaults to 8765.
  write_settings(R"({"sharing": {"key": ""}})");
  ASSERT_EQ(share_action(request("enable"), no_pause).value("ok", false), true);
  const ordered_json sharing = load_config()["sharing"];
  EXPECT_EQ(sharing["port"], 8765);
  EXPECT_TRUE(url_safe_key(sharing["key"].get<std::string>()));
}

TEST_F(ShareMachine, SharingThatIsNotAnObjectIsReplaced) {
  // A sharing value that is not an object reads as disabled, and saving then writes the full
  // default object.
  write_settings(R"({"sharing": 5})");
  EXPECT_EQ(share_status()["enabled"], false);
  ASSERT_EQ(share_action(request("disable"), no_pause).value("ok", false), true);
  EXPECT_EQ(dump_json(load_config()["sharing"]), R"({"enabled":false,"port":8765,"key":""})");
}

TEST_F(ShareMachine, SaveFailureIsTheReply) {
  // A directory at the temporary name makes the write fail before config.json is ever created. The
  // message is that path followed by the OS error text.
  fs::create_directories(dir() / "config.json.tmp");  // the settings cannot be written
  const ordered_json reply = share_action(request("new_key"), no_pause);
  EXPECT_EQ(reply.value("ok", true), false);
  EXPECT_EQ(reply.value("message", ""), (dir() / "config.json.tmp").string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir() / "config.json"));
}

TEST_F(ShareMachine, PauseComesAfterTheChange) {
  // The counters are static so the lambda needs no captures. They are reset here because statics
  // outlive the test.
  static int pauses = 0;
  static std::chrono::seconds asked{};
  pauses = 0;
  const auto count = [](std::chrono::seconds length) {
    ++pauses;
    asked = length;
  };
  (void)share_action(request("enable", "80"), count);
  EXPECT_EQ(pauses, 0);
  (void)share_action(request("disable"), count);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(asked, std::chrono::seconds(6));
}

TEST_F(ShareMachine, StatusLinksQrAndMetrics) {
  write_settings(R"({"sharing": {"enabled": true, "port": 9000, "key": "K"}})");
  ShareStatus s = share_status();
  // docker0 is left out, and tun0 comes before wg0 even though ip printed wg0 first.
  EXPECT_EQ(dump_json(s["links"]),
            R"([{"iface":"tun0","url":"https://10.8.0.2:9000/?k=K"},{"iface":"wg0","url":"https://10.9.0.5:9000/?k=K"}])");
  EXPECT_EQ(dump_json(s["metrics"]), R"(["https://10.8.0.2:9000/metrics","https://10.9.0.5:9000/metrics"])");
  // The QR code encodes the first link.
  EXPECT_EQ(s["qr"], qr_svg("https://10.8.0.2:9000/?k=K").value());
  EXPECT_EQ(s["fingerprint"], nullptr);  // no certificate yet
  EXPECT_EQ(s["port"], 9000);

  // Without a key there are no links and so no QR code; the metrics stay.
  write_settings(R"({"sharing": {"enabled": true, "port": "x", "key": ""}})");
  s = share_status();
  EXPECT_EQ(s["links"], ordered_json::array());
  EXPECT_EQ(s["qr"], nullptr);
  EXPECT_EQ(dump_json(s["metrics"]), R"(["https://10.8.0.2:8765/metrics","https://10.9.0.5:8765/metrics"])");

  // Switched off: the links are still listed, but no QR code and no metrics.
  write_settings(R"({"sharing": {"enabled": 1, "port": 9000, "key": "K"}})");
  s = share_status();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["links"].size(), 2u);
  EXPECT_EQ(s["qr"], nullptr);
  EXPECT_EQ(s["metrics"], ordered_json::array());
}

TEST_F(ShareMachine, RunningOnlyWhileTheAgentReportsIt) {
  // The database has no live_state table yet.
  EXPECT_EQ(share_status()["running"], false);  // no live state at all
  const double now = unix_now();
  struct Case {
    std::string value;
    bool running;
  };
  // A report 5 seconds old counts as fresh and one 61 seconds old as stale. running must be the
  // boolean true, and the value must be an object.
  const Case cases[] = {
      {fmt::format(R"({{"running": true, "ts": {}}})", now - 5), true},
      {fmt::format(R"({{"running": true, "ts": {}}})", now - 61), false},
      {fmt::format(R"({{"running": false, "ts": {}}})", now), false},
      {fmt::format(R"({{"running": 1, "ts": {}}})", now), false},
      {R"({"running": true})", false},  // no time: reported at the epoch
      {R"([true])", false},
  };
  for (const auto& c : cases) {
    write_live_sharing(c.value);
    EXPECT_EQ(share_status()["running"], c.running) << c.value;
  }
}

}  // namespace
}  // namespace lorquin
