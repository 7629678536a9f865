#include "probes/src/util.hpp"

#include <cstdlib>

namespace lorquin {

std::string join_path(std::string_view base, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

const char* env_or_null(const char* name) { return std::getenv(name); }

std::string run_dir() {
  if (const char* dir = env_or_null("LORQUIN_RUN_DIR")) return dir;
  return "/run/lorquin";
}

}  // namespace lorquin
