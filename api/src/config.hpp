#pragma once
// Where the program keeps its files, and the settings file `config.json`.
// Nothing is cached: every call looks at the environment and the disk afresh.
#include <string>
#include <string_view>

namespace lorquin {

std::string config_dir();
std::string data_dir();
std::string db_path();
std::string find_web_dir();
// Moves base/legacy to base/current once, leaving a link at the old name.
std::string migrate_legacy_dir(std::string_view base, std::string_view current,
                               std::string_view legacy);

}  // namespace lorquin
