#include "helper/src/runfiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "probes/src/files.hpp"
#include "probes/src/result.hpp"
#include "probes/src/util.hpp"

namespace lorquin {
namespace {

constexpr mode_t kRunFileMode = 0644;
// Attempts to create the temporary file before a write gives up; each retry
// follows the removal of something that stood under its name.
constexpr int kTempCreateAttempts = 8;

// Deepest directory tree planted at a temporary name that is removed; a
// deeper one is left and the write fails.
constexpr int kMaxPlantedDepth = 32;

// Removes `name` under the open directory `dir_fd`, a directory with all it
// holds, never following a symbolic link: each level is opened relative to
// the one above with O_NOFOLLOW, so a link swapped in cannot lead outside.
bool remove_planted_at(int dir_fd, const char* name, int depth) {
  if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR || depth >= kMaxPlantedDepth) return false;
  const UniqueFd sub(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return false;
  UniqueFd for_listing(fcntl(sub.get(), F_DUPFD_CLOEXEC, 0));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(for_listing ? fdopendir(for_listing.get()) : nullptr, closedir);
  if (!listing) return false;
  for_listing.release();  // the listing owns it now
  while (const dirent* entry = readdir(listing.get())) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (!remove_planted_at(sub.get(), entry->d_name, depth + 1)) return false;
  }
  return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes the temporary file `tmp` that this write made and holds open as
// `file`, after a write or rename that failed: only when the name still
// leads to that very file, a regular file with no other link, so nothing
// another put there is touched.
void discard_temp(int dir, const std::string& tmp, const UniqueFd& file) {
  struct stat held {};
  struct stat named {};
  if (fstat(file.get(), &held) != 0 || fstatat(dir, tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino || named.st_nlink != 1)
    return;
  ignore_result(unlinkat(dir, tmp.c_str(), 0), "a temporary file that cannot be removed is removed by the next write");
}

// Writes `bytes` under the temporary name in the open run directory `dir`
// (at `dir_path`) and renames it over `name`; why not, naming the file.
[[nodiscard]] std::expected<void, std::string> write_in(int dir, const std::string& dir_path,
                                                        std::string_view name, std::string_view bytes) {
  const std::string tmp = fmt::format(".{}.tmp", name);
  const std::string target(name);
  for (int attempt = 0; attempt < kTempCreateAttempts; ++attempt) {
    // Always a new file of our own, created with its final mode so no other
    // user can open it for writing: whatever stands under the name (what a
    // failed write left, a FIFO, a device, a directory, a link, a hard link
    // to another file) is removed, never opened, followed or truncated.
    const UniqueFd file(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRunFileMode));
    if (!file) {
      if (errno == EEXIST && remove_planted_at(dir, tmp.c_str(), 0)) continue;
      const int err = errno;
      return std::unexpected(path_error_text(join_path(dir_path, tmp), err));
    }
    if (auto written = write_all(file.get(), bytes); !written) {
      discard_temp(dir, tmp, file);
      return std::unexpected(fmt::format("{}: {}", join_path(dir_path, tmp), written.error()));
    }
    // Created with the mode already; this only undoes what the umask took.
    ignore_result(fchmod(file.get(), kRunFileMode), "the file keeps the mode it was created with");
    if (renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
      const int err = errno;
      discard_temp(dir, tmp, file);
      return std::unexpected(path_error_text(join_path(dir_path, target), err));
    }
    return {};
  }
  return std::unexpected(path_error_text(join_path(dir_path, tmp), EEXIST));
}

}  // namespace

RunFiles::File& RunFiles::file(std::string_view name) {
  const std::lock_guard<std::mutex> table(files_mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) it = files_.emplace(std::string(name), std::make_unique<File>(name)).first;
  return *it->second;
}

void RunFiles::dir_failed(std::string_view cause) {
  const std::lock_guard<std::mutex> table(files_mutex_);
  dir_log_.failed(cause);
}

void RunFiles::dir_passed() {
  const std::lock_guard<std::mutex> table(files_mutex_);
  dir_log_.passed();
}

void RunFiles::write_json_file(std::string_view name, const nlohmann::ordered_json& value) {
  write_json_text(name, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool RunFiles::write_held(File& one, std::string_view name, std::string_view bytes) {
  // After the stop's removal: a side thread that outlived the stop's wait
  // must not bring a file back.
  if (closed_.load()) return false;
  const std::string dir_path = run_dir();
  const UniqueFd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    dir_failed(path_error_text(dir_path, err));
    return false;
  }
  dir_passed();
  if (auto written = write_in(dir.get(), dir_path, name, bytes); !written) {
    one.log.failed(fmt::format("not written: {}", written.error()));
    return false;
  }
  return true;
}

void RunFiles::write_json_text(std::string_view name, std::string_view bytes) {
  File& one = file(name);
  const std::lock_guard<std::mutex> one_at_a_time(one.writing);
  if (write_held(one, name, bytes)) one.log.passed();
}

bool RunFiles::write_stand_in(std::string_view name, const nlohmann::ordered_json& value, std::string_view cause,
                              const std::function<bool()>& still) {
  const std::string bytes = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  File& one = file(name);
  const std::lock_guard<std::mutex> one_at_a_time(one.writing);
  if (still && !still()) return false;
  if (!write_held(one, name, bytes)) return false;
  if (!cause.empty()) one.log.failed(cause);
  return true;
}

void RunFiles::keep(std::string_view name, std::string_view cause) {
  File& one = file(name);
  const std::lock_guard<std::mutex> one_at_a_time(one.writing);
  one.log.failed(fmt::format("not written: {}", cause));
}

void RunFiles::remove_all() {
  closed_.store(true);
  const std::string dir = run_dir();
  for (const auto name : kRunFiles) {
    // A write under way finishes first; none starts after.
    File& one = file(name);
    const std::lock_guard<std::mutex> one_at_a_time(one.writing);
    unlink(join_path(dir, name).c_str());
  }
}

}  // namespace lorquin
