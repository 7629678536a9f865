#include "api/src/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "probes/src/util.hpp"

namespace lorquin {
namespace {

constexpr std::string_view kProductDir = "lorquin";
constexpr std::string_view kLegacyDir = "dunor-metrics";
constexpr std::string_view kInstalledWebDir = "/usr/share/lorquin/web";

bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Like `mkdir -p`: every missing level, mode 0777 less the umask; failures are
// left for the caller's first use of the directory to report.
void make_dirs(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') (void)::mkdir(path.substr(0, pos).c_str(), 0777);
  }
}

std::string app_dir(const char* base_var, std::string_view fallback) {
  std::string base;
  const char* value = env_or_null(base_var);
  if (value && value[0] == '/') {
    base = value;
  } else {
    const char* home = env_or_null("HOME");
    base = join_path(home ? home : "/", fallback);
  }
  std::string dir = migrate_legacy_dir(base, kProductDir, kLegacyDir);
  make_dirs(dir);
  return dir;
}

}  // namespace

std::string migrate_legacy_dir(std::string_view base, std::string_view current,
                               std::string_view legacy) {
  std::string new_path = join_path(base, current);
  std::string old_path = join_path(base, legacy);
  if (exists_following_links(new_path)) return new_path;
  struct stat st{};
  if (::lstat(old_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return new_path;
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) return old_path;
  (void)::symlink(std::string(current).c_str(), old_path.c_str());
  return new_path;
}

std::string config_dir() { return app_dir("XDG_CONFIG_HOME", ".config"); }
std::string data_dir() { return app_dir("XDG_DATA_HOME", ".local/share"); }

std::string db_path() {
  if (const char* db = env_or_null("LORQUIN_DB")) return db;
  return join_path(data_dir(), "metrics.db");
}

std::string find_web_dir() {
  if (const char* web = env_or_null("LORQUIN_WEB_DIR")) return web;
  if (exists_following_links(join_path(kInstalledWebDir, "index.html")))
    return std::string(kInstalledWebDir);
  if (exists_following_links("web/index.html")) return "web";
  return std::string(kInstalledWebDir);
}

}  // namespace lorquin
