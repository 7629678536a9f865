#pragma once
// Where the program keeps its files, and the settings file `config.json`.
// Nothing is cached: every call looks at the environment and the disk afresh.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorquin {

std::string config_dir();
std::string data_dir();
std::string db_path();
std::string find_web_dir();

// LORQUIN_BUCKET_SEC when it is a whole number of at least 1, else 1800.
std::int64_t bucket_sec();

// Moves base/legacy to base/current once, leaving a link at the old name.
std::string migrate_legacy_dir(std::string_view base, std::string_view current,
                               std::string_view legacy);

// The settings tree, shaped (keys, nesting, order) by default_config().
using Settings = nlohmann::ordered_json;

// The built-in settings: 9 top-level keys, 91 in all. A fresh copy each call.
Settings default_config();

// A copy of `base` with the overlay's values laid over it. Only keys the base
// has survive; non-empty objects of the base are merged key by key, and every
// other value (scalar, array, empty object) is taken whole from the overlay.
Settings merge_json(const Settings& base, const Settings& overlay);

// config.json merged over the defaults; a missing, unreadable or damaged file
// gives the defaults. Never fails.
Settings load_config();

// The one way config.json changes: under config.lock, `change` edits the
// settings as the file holds them now (merged over the defaults); the result,
// merged over the defaults again, replaces the file (pretty JSON, mode 0600,
// synced before the rename) and is returned. A change's error saves nothing.
// Refuses, leaving it untouched, a config.json that exists but cannot be read
// or parsed: it loaded as the defaults and still holds the user's settings.
using SettingsChange = std::function<std::expected<void, std::string>(Settings& settings)>;
[[nodiscard]] std::expected<Settings, std::string> update_config(const SettingsChange& change);

// update_config with `settings` in place of whatever the file holds.
[[nodiscard]] std::expected<Settings, std::string> save_config(const Settings& settings);

}  // namespace lorquin
