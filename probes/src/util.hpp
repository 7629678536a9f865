#pragma once
// Small pieces that both programs carry: the run directory and path joining.
#include <string>
#include <string_view>

namespace lorquin {

// `base` joined with `name`: a name starting with "/" replaces the base, and an
// empty base leaves the bare name.
std::string join_path(std::string_view base, std::string_view name);

// The environment variable's value when it is set (even to an empty text).
const char* env_or_null(const char* name);

// LORQUIN_RUN_DIR when set, used unchanged; else "/run/lorquin". Creates nothing.
std::string run_dir();

}  // namespace lorquin
