#include "helper/src/runfiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "probes/src/files.hpp"
#include "probes/src/util.hpp"

namespace lorquin {
namespace {

constexpr mode_t kRunFileMode = 0644;
// Attempts to take the temporary file before a write gives up; each retry
// means another writer renamed or replaced it in between.
constexpr int kTempOpenAttempts = 8;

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

// The temporary file opened for writing and locked against the other writers
// of the same name in this process and any other. Whatever else stands under
// the name (a FIFO, a socket, a device, a directory, a symbolic link) is
// removed first: opening it could block, act on a device or lead elsewhere,
// and left in place it would fail every later write of the file. Never
// truncates before the lock is held, and refuses anything but a regular file
// of our own with a single name (a hard link would let the truncation reach
// another file).
UniqueFd open_locked_temp(const std::string& path) {
  for (int attempt = 0; attempt < kTempOpenAttempts; ++attempt) {
    struct stat planted {};
    if (lstat(path.c_str(), &planted) == 0 && !S_ISREG(planted.st_mode) &&
        !remove_planted_at(AT_FDCWD, path.c_str(), 0))
      return {};
    // O_NONBLOCK: a FIFO planted after the check must not block the cycle.
    UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kRunFileMode));
    if (!file) {
      // Something not a regular file took the name after the check (ELOOP
      // for a link, ENXIO for a FIFO without reader or a socket, EISDIR):
      // the next attempt removes it.
      if (errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
      return {};
    }
    struct stat held {};
    if (fstat(file.get(), &held) != 0) return {};
    if (!S_ISREG(held.st_mode) || held.st_uid != geteuid() || held.st_nlink != 1) {
      unlink(path.c_str());
      continue;
    }
    int rc;
    while ((rc = flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return {};
    // The writer we waited for may have renamed this file into place; then
    // the name now belongs to a new file (or none) and we start again.
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    return file;
  }
  return {};
}

}  // namespace

void write_json_file(std::string_view name, const nlohmann::ordered_json& value) {
  write_json_text(name, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void write_json_text(std::string_view name, std::string_view bytes) {
  const std::string dir = run_dir();
  const std::string tmp = join_path(dir, fmt::format(".{}.tmp", name));
  const std::string target = join_path(dir, name);

  // Created with its final mode, so no other user can open it for writing at
  // any moment, and held under an exclusive lock until it has been renamed,
  // so two writers of one file (a slow round overlapping the next) never
  // share the temporary file.
  const UniqueFd file = open_locked_temp(tmp);
  if (!file) return;
  if (ftruncate(file.get(), 0) != 0 || !write_all(file.get(), bytes).has_value()) return;
  fchmod(file.get(), kRunFileMode);
  rename(tmp.c_str(), target.c_str());
}

}  // namespace lorquin
