/*
 * Finds the program's directories from the XDG variables or HOME, moving a directory with the
 * older name to the current one first, and reads a few environment overrides. It also builds,
 * loads and rewrites the JSON settings. default_config gives the full settings tree, and
 * merge_json lays a loaded or edited tree over it, so only keys the defaults have survive.
 * load_config falls back to the defaults on any read or parse failure. update_config does its
 * reading inside update_private_file's callback: it refuses a file it cannot read or parse,
 * applies the change, merges over the defaults again and has the tree written as pretty JSON
 * through a temporary file. save_config is update_config with a change that replaces the whole
 * tree.
 */
#include "api/src/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {
namespace {

constexpr std::string_view kProductDir = "lorquin";
// The older directory name that migrate_legacy_dir moves to kProductDir when only the older one
// exists.
constexpr std::string_view kLegacyDir = "dunor-metrics";
// find_web_dir returns this path when it holds index.html, and also when no other candidate is
// found.
constexpr std::string_view kInstalledWebDir = "/usr/share/lorquin/web";
constexpr std::string_view kConfigFile = "config.json";
// config.json is written through config.json.tmp.
constexpr std::string_view kConfigTempExtension = "json.tmp";
// A settings file is a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

// stat follows links, so a dangling link counts as absent, as does any other stat failure such as
// a denied search permission.
bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The variable counts only when it holds an absolute path. A relative or unset value falls back to
// HOME joined with the fallback, or to "/" joined with it when HOME is unset. With
// XDG_CONFIG_HOME="cfg" and HOME=/home/u, the base is /home/u joined with .config, and the result
// is that base joined with lorquin.
std::string app_dir(const char* base_var, std::string_view fallback) {
  std::string base;
  const char* value = env_or_null(base_var);
  if (value && value[0] == '/') {
    base = value;
  } else {
    const char* home = env_or_null("HOME");
    base = join_path(home ? home : "/", fallback);
  }
  // Migration has to run before make_dirs. Creating the new directory first would make it exist,
  // and the legacy directory would then never be moved.
  std::string dir = migrate_legacy_dir(base, kProductDir, kLegacyDir);
  // A failure is left for the caller's first use of the directory to report.
  ignore_result(make_dirs(dir), "the first use of the directory reports what stops it");
  return dir;
}

}  // namespace

// Returns the path the caller should use. If the new path exists (links followed), it wins. If no
// real directory sits at the old name, the new path is returned. If the rename fails, the old path
// is returned, so the data stays in use where it is. After a successful rename, a link is left at
// the old name.
std::string migrate_legacy_dir(std::string_view base, std::string_view current,
                               std::string_view legacy) {
  std::string new_path = join_path(base, current);
  std::string old_path = join_path(base, legacy);
  if (exists_following_links(new_path)) return new_path;
  struct stat st {};
  // lstat rather than stat: a link at the old name, such as the one an earlier migration left, or
  // a link to a directory elsewhere, is not treated as a directory to move.
  if (::lstat(old_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return new_path;
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) return old_path;
  // The link's target is the bare name, which resolves relative to the link's own directory, that
  // is, to base joined with current.
  ignore_result(::symlink(std::string(current).c_str(), old_path.c_str()),
                "the link only helps older programs find the moved directory");
  return new_path;
}

std::string config_dir() { return app_dir("XDG_CONFIG_HOME", ".config"); }
std::string data_dir() { return app_dir("XDG_DATA_HOME", ".local/share"); }

// LORQUIN_DB is used as given, without the absolute-path check app_dir applies. Otherwise the file
// sits in data_dir(), which also creates that directory.
std::string db_path() {
  if (const char* db = env_or_null("LORQUIN_DB")) return db;
  return join_path(data_dir(), "metrics.db");
}

std::int64_t bucket_sec() {
  constexpr std::int64_t kDefault = 1800;
  const char* raw = env_or_null("LORQUIN_BUCKET_SEC");
  // Text that is not valid UTF-8 is not looked at further.
  if (raw == nullptr || !is_valid_utf8(raw)) return kDefault;
  std::string_view text(raw);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // After at most one leading sign, only ASCII digits may remain. This rejects spaces, a second
  // sign and decimal points before from_chars sees them.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return kDefault;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefault;
  // Only values of at least 1 count, so a negative number is simply rejected.
  if (negative || magnitude < 1 || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return kDefault;
  return static_cast<std::int64_t>(magnitude);
}

// Tried in order: LORQUIN_WEB_DIR as given; the installed directory if its index.html exists;
// "web" relative to the current working directory if its index.html exists. When none of these
// holds, the installed path is returned anyway.
std::string find_web_dir() {
  if (const char* web = env_or_null("LORQUIN_WEB_DIR")) return web;
  if (exists_following_links(join_path(kInstalledWebDir, "index.html")))
    return std::string(kInstalledWebDir);
  if (exists_following_links("web/index.html")) return "web";
  return std::string(kInstalledWebDir);
}

namespace {

// An object whose first key is "enabled". ordered_json keeps insertion order, so the keys the
// callers add afterwards follow it.
Settings enabled(bool on) {
  Settings object = Settings::object();
  object["enabled"] = on;
  return object;
}

// These keys fix which alert settings can be stored: merge_json drops any key of a loaded or
// edited file that is not present here.
Settings alerts_defaults() {
  Settings alerts = Settings::object();
  alerts["enabled"] = true;
  Settings cpu = enabled(true);
  cpu["pct"] = 90;
  cpu["minutes"] = 5;
  alerts["cpu"] = std::move(cpu);
  Settings memory = enabled(true);
  memory["pct"] = 90;
  alerts["memory"] = std::move(memory);
  Settings disk = enabled(true);
  disk["pct"] = 90;
  alerts["disk"] = std::move(disk);
  Settings temperature = enabled(true);
  temperature["celsius"] = 90;
  alerts["temperature"] = std::move(temperature);
  Settings battery = enabled(true);
  battery["pct"] = 15;
  alerts["battery"] = std::move(battery);
  Settings pressure = enabled(true);
  pressure["pct"] = 30;
  pressure["minutes"] = 2;
  alerts["pressure"] = std::move(pressure);
  alerts["anomaly"] = enabled(true);
  alerts["drive_health"] = enabled(true);
  alerts["datacap"] = enabled(true);
  alerts["new_device"] = enabled(false);
  // Sits at the top level of alerts, beside the per-kind objects.
  alerts["repeat_minutes"] = 30;
  return alerts;
}

Settings channels_defaults() {
  Settings channels = Settings::object();
  channels["desktop"] = enabled(true);

  Settings ntfy = enabled(false);
  ntfy["url"] = "";
  channels["ntfy"] = std::move(ntfy);

  Settings telegram = enabled(false);
  telegram["token"] = "";
  telegram["chat_id"] = "";
  channels["telegram"] = std::move(telegram);

  Settings email = enabled(false);
  email["host"] = "";
  email["port"] = 587;
  email["security"] = "starttls";
  email["user"] = "";
  email["password"] = "";
  email["sender"] = "";
  email["to"] = "";
  channels["email"] = std::move(email);

  Settings sms = enabled(false);
  sms["provider"] = "twilio";
  // Every credential key is listed with an empty value so that it exists in the shape; otherwise
  // merge_json would drop a user's value for it.
  for (const char* key : {"account_sid", "auth_token", "from", "to", "webhook_url", "webhook_headers",
                          "webhook_body"})
    sms[key] = "";
  sms["daily_cap"] = 20;
  sms["quiet_hours"] = "";
  channels["sms"] = std::move(sms);

  Settings whatsapp = enabled(false);
  whatsapp["provider"] = "meta";
  whatsapp["phone_number_id"] = "";
  whatsapp["access_token"] = "";
  whatsapp["template"] = "lorquin_alert";
  whatsapp["language"] = "en_US";
  for (const char* key : {"account_sid", "auth_token", "from", "to"}) whatsapp[key] = "";
  whatsapp["daily_cap"] = 20;
  whatsapp["quiet_hours"] = "";
  channels["whatsapp"] = std::move(whatsapp);
  return channels;
}

}  // namespace

// Nine top-level keys. Each call builds a new tree, so callers may edit the result freely.
Settings default_config() {
  Settings config = Settings::object();
  config["alerts"] = alerts_defaults();
  config["channels"] = channels_defaults();

  Settings network = Settings::object();
  network["latency_host"] = "1.1.1.1";
  network["public_ip"] = true;
  // An empty object: merge_json takes it whole from the overlay instead of merging, so caps with
  // any keys the user sets are kept.
  network["caps"] = Settings::object();
  config["network"] = std::move(network);

  Settings sharing = enabled(false);
  sharing["port"] = 8765;
  sharing["key"] = "";
  config["sharing"] = std::move(sharing);

  // An array is taken whole from the overlay as well, so the saved list of machines replaces this
  // empty one.
  config["machines"] = Settings::array();
  config["indicator"] = enabled(true);
  Settings pss = enabled(true);
  pss["every_sec"] = 60;
  config["pss"] = std::move(pss);
  config["live_minutes"] = 15;
  config["retention_days"] = 30;
  return config;
}

// Example: base {"a":{"x":1,"y":2},"b":3} with overlay {"a":{"x":5,"z":9},"b":"s","c":1} gives
// {"a":{"x":5,"y":2},"b":"s"}. Types are not checked, so "b" becomes text, and keys absent from
// the base ("z", "c") are dropped.
Settings merge_json(const Settings& base, const Settings& overlay) {
  Settings result = base;
  // A base that is not an object, an overlay that is not an object, or an empty overlay gives an
  // unchanged copy of the base.
  if (!result.is_object() || !overlay.is_object() || overlay.empty()) return result;
  for (const auto& [key, value] : overlay.items()) {
    auto slot = result.find(key);
    if (slot == result.end()) continue;  // the defaults fix the shape
    // Recursion happens only into a non-empty base object, and only when the overlay's value is
    // also an object. An overlay value of another type replaces even a nested object whole.
    if (slot->is_object() && !slot->empty() && value.is_object())
      *slot = merge_json(*slot, value);
    else
      *slot = value;
  }
  return result;
}

namespace {

// config.json as it stands: none when there is no such file, the reason when
// it exists but cannot be read or parsed.
[[nodiscard]] std::expected<std::optional<Settings>, std::string> config_from(const FoundFile& found) {
  if (!found) {
    // Only a missing file (ENOENT) means no settings. Any other read failure carries its reason.
    if (found.error().err == ENOENT) return std::optional<Settings>();
    return std::unexpected(found.error().reason);
  }
  // Bytes that do not parse as one JSON document become an error, so the caller can tell a damaged
  // file from an absent one.
  auto parsed = parse_json_document(*found);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<Settings>(std::move(*parsed));
}

[[nodiscard]] FoundFile read_config_file(const std::string& path) {
  // The read is capped at kMaxConfigBytes, and read_regular_file's error (including ENOENT) passes
  // through for config_from to sort.
  auto read = read_regular_file(path, kMaxConfigBytes);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

}  // namespace

// Both an error and an absent file give the defaults. Calling config_dir here can also create the
// directory.
Settings load_config() {
  auto file = config_from(read_config_file(join_path(config_dir(), kConfigFile)));
  if (!file || !*file) return default_config();
  return merge_json(default_config(), **file);
}

std::expected<Settings, std::string> update_config(const SettingsChange& change) {
  const std::string dir = config_dir();
  const std::string path = join_path(dir, kConfigFile);
  // The callback assigns this by reference. It is returned only when update_private_file reports
  // success.
  Settings saved;
  auto updated = update_private_file(
      private_file(path, Durability::synced, kConfigTempExtension), kMaxConfigBytes,
      [&](const FoundFile& found) -> std::expected<FileEdit, std::string> {
        // A file that loaded as the defaults because it could not be read
        // still holds the user's settings: writing over it would lose them.
        auto current = config_from(found);
        if (!current)
          return std::unexpected(fmt::format(
              "Not saved: {} could not be read ({}); saving would replace its settings with the defaults.", path,
              current.error()));
        // The defaults are merged in before the change so that it sees every key, even ones the
        // file lacks.
        Settings settings = *current ? merge_json(default_config(), **current) : default_config();
        if (auto changed = change(settings); !changed) return std::unexpected(std::move(changed.error()));
        // Merging again drops keys the change added outside the default shape and restores any it
        // removed.
        saved = merge_json(default_config(), settings);
        try {
          // dump_json can throw; catching it turns the message into an error, so nothing is
          // written.
          return FileEdit::replace(dump_json(saved, 2));
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return saved;
}

std::expected<Settings, std::string> save_config(const Settings& settings) {
  // The change replaces the tree whole, and update_config then merges it over the defaults. Keys
  // missing from `settings` therefore fall back to the defaults, not to what the file held.
  return update_config([&](Settings& current) -> std::expected<void, std::string> {
    current = settings;
    return {};
  });
}

}  // namespace lorquin
