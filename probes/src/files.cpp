#include "probes/src/files.hpp"
#include "probes/src/result.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace lorquin {

std::string join_path(std::string_view base, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string replace_extension(const std::string& path, std::string_view extension) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  std::string out = dot == std::string::npos || dot <= name_start ? path + "." : path.substr(0, dot + 1);
  out += extension;
  return out;
}

std::string os_error_text(int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r: returns a pointer to the text, which may not be `buf`.
  const char* text = ::strerror_r(err, buf.data(), buf.size());
  return fmt::format("{} (os error {})", text, err);
}

std::string path_error_text(std::string_view path, int err) { return fmt::format("{}: {}", path, os_error_text(err)); }

bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

FileReadError os_failure(int err) { return FileReadError{err, os_error_text(err)}; }

std::atomic<FileStepHook> file_step_hook{nullptr};

void at_step(FileStep step, const std::string& path) {
  if (const FileStepHook hook = file_step_hook.load(std::memory_order_acquire)) hook(step, path);
}

[[nodiscard]] std::expected<FileBytes, FileReadError> read_open_file(const std::string& path, std::size_t max_bytes,
                                                                     Overrun overrun) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_failure(errno));
  const UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{0, "not a regular file"});

  FileBytes out;
  if (overrun == Overrun::keep_tail && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    if (::lseek(fd.get(), st.st_size - static_cast<off_t>(max_bytes), SEEK_SET) < 0)
      return std::unexpected(os_failure(errno));
    out.cut = true;
  }
  std::array<char, 65536> buf;
  for (;;) {
    // One byte past the maximum tells a file that is exactly max_bytes long
    // from a longer one.
    const std::size_t room = max_bytes + 1 - out.bytes.size();
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_failure(errno));
    if (n == 0) return out;
    const auto got = static_cast<std::size_t>(n);
    if (out.bytes.size() + got > max_bytes) {
      if (overrun == Overrun::refuse)
        return std::unexpected(FileReadError{0, fmt::format("larger than {} bytes", max_bytes)});
      // A file that grew since it was opened is cut at the maximum either way.
      out.bytes.append(buf.data(), max_bytes - out.bytes.size());
      out.cut = true;
      return out;
    }
    out.bytes.append(buf.data(), got);
  }
}

}  // namespace

void set_file_step_hook(FileStepHook hook) { file_step_hook.store(hook, std::memory_order_release); }

std::expected<FileBytes, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes,
                                                          Overrun overrun) {
  auto read = read_open_file(path, max_bytes, overrun);
  if (read) at_step(FileStep::read_done, path);
  return read;
}

std::optional<std::string> read_file_bytes(const std::string& path, std::size_t max_bytes) {
  auto read = read_regular_file(path, max_bytes);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

unsigned permission_bits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode) & 0777U;
}

std::expected<void, std::string> make_dirs(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (::mkdir(path.substr(0, pos).c_str(), 0777) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_error_text(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  return {};
}

std::expected<void, int> for_each_entry_read(const DirRead& read, const DirEntryFn& each) {
  int last = 0;
  for (int failures = 0; failures < kMaxDirReadFailures;) {
    const auto entry = read();
    if (!entry) {
      last = entry.error();
      ++failures;
      continue;
    }
    failures = 0;
    if (!*entry) return {};
    const std::string_view name = **entry;
    if (name != "." && name != "..") each(name);
  }
  return std::unexpected(last);
}

std::expected<void, int> for_each_dir_entry(const std::string& path, const DirEntryFn& each) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(errno);
  return for_each_entry_read(
      [&]() -> std::expected<std::optional<std::string_view>, int> {
        errno = 0;
        // After a failed read the stream asks the system again from where it stands.
        if (const dirent* entry = ::readdir(dir.get())) return std::string_view(entry->d_name);
        if (errno != 0) return std::unexpected(errno);
        return std::nullopt;
      },
      each);
}

std::expected<void, std::string> make_private_dirs(const std::string& path) {
  constexpr mode_t kPrivateDir = 0700;
  UniqueFd at(::open(path.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(os_error_text(errno));
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    // What stands already is the configured path, links and all.
    if (UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); next) {
      at = std::move(next);
      continue;
    }
    if (errno != ENOENT) return std::unexpected(os_error_text(errno));
    // EEXIST: something took the name since; it is checked like our own.
    if (::mkdirat(at.get(), name.c_str(), kPrivateDir) != 0 && errno != EEXIST)
      return std::unexpected(os_error_text(errno));
    UniqueFd made(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!made || ::fstat(made.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::unexpected(os_error_text(EACCES));
    // The umask may have cut bits from the mode asked for, never added any.
    if ((st.st_mode & 07777) != kPrivateDir && ::fchmod(made.get(), kPrivateDir) != 0)
      return std::unexpected(os_error_text(errno));
    at = std::move(made);
  }
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::string named(std::string_view path, std::string_view reason) { return fmt::format("{}: {}", path, reason); }

// Removes the temporary file on every way out but success.
class TempFileGuard {
 public:
  explicit TempFileGuard(const std::string& path) : path_(path) {}
  ~TempFileGuard() {
    if (!kept_) ignore_result(::unlink(path_.c_str()), "a temporary file left standing is replaced by the next save");
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void keep() { kept_ = true; }

 private:
  const std::string& path_;
  bool kept_ = false;
};

}  // namespace

std::expected<void, std::string> set_own_mode(const std::string& path, unsigned mode) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(named(path, os_error_text(errno)));
  const UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(named(path, os_error_text(errno)));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(named(path, "not a regular file"));
  if (st.st_uid != ::geteuid()) return std::unexpected(named(path, os_error_text(EPERM)));
  if (S_ISREG(st.st_mode) && st.st_nlink != 1)
    return std::unexpected(named(path, fmt::format("this file has {} links, so it is another file too", st.st_nlink)));
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    return std::unexpected(named(path, os_error_text(errno)));
  return {};
}

std::expected<void, std::string> check_temp_name(const std::string& temp) {
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(named(temp, os_error_text(errno)));
  }
  if (S_ISREG(st.st_mode)) return {};
  return std::unexpected(named(temp, "not a regular file"));
}

std::expected<void, std::string> replace_private_file(const std::string& target, const std::string& temp,
                                                      std::string_view bytes, Durability durability) {
  if (auto clear = check_temp_name(temp); !clear) return clear;
  // A leftover of an earlier save goes without being opened; unlink() never
  // follows a link. What is written then goes only into the regular file
  // that O_EXCL makes here.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(named(temp, os_error_text(errno)));
  at_step(FileStep::temp_cleared, temp);
  int raw;
  do {
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(named(temp, os_error_text(errno)));
  UniqueFd fd(raw);
  TempFileGuard guard(temp);
  // The umask may have cut bits from 0600; the mode is exactly that.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(named(temp, os_error_text(errno)));
  if (auto written = write_all(fd.get(), bytes); !written) return std::unexpected(named(temp, written.error()));
  if (durability == Durability::synced) {
    int rc;
    do {
      rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(named(temp, os_error_text(errno)));
  }
  // close() reports a write-back failure (NFS, a full disk) that write() did not.
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(named(temp, os_error_text(errno)));
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(named(target, os_error_text(errno)));
  guard.keep();
  return {};
}

namespace {

std::atomic<LockWaitNotice> lock_wait_notice{nullptr};

void wipe_text(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// flock(2) waits without end: a lock another holds is tried again after
// pauses that grow to this.
constexpr std::chrono::milliseconds kLockRetryMax{50};
// Calls of the lock taker that a signal interrupted, in a row, before it
// gives up: a handler installed without SA_RESTART, never a storm.
constexpr int kMaxInterrupted = 64;
// Tries to claim the replacement of a lock, each after a claim whose command
// had ended was cleared; then the claim counts as another command's.
constexpr int kMaxClaimTries = 4;

// `call` again while a signal interrupted it, kMaxInterrupted times at most.
template <class Call>
auto uninterrupted(Call call) {
  auto result = call();
  for (int tries = 1; result < 0 && errno == EINTR && tries < kMaxInterrupted; ++tries) result = call();
  return result;
}

constexpr std::string_view kForeignLock =
    "this lock belongs to another user (a run as root may have left it); remove it, then try again";

// A lock is this user's; root, running on a user's folder, uses the user's.
bool lock_is_mine(const struct stat& st) { return ::geteuid() == 0 || st.st_uid == ::geteuid(); }

// Whether what stands at `path` (not followed) belongs to another user.
bool owned_by_another(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !lock_is_mine(st);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` (not followed) names the file `st` describes: the one look
// at whether a lock's name still leads to the file held or made.
bool names_file(const std::string& path, const struct stat& st) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && same_file(named, st);
}

// The same for the file open at `fd`.
bool names_open_file(const std::string& path, int fd) {
  struct stat open_file {};
  return ::fstat(fd, &open_file) == 0 && names_file(path, open_file);
}

// The name that claims the replacement of a lock for one command at a time.
std::string claim_name(const std::string& path) { return path + ".new"; }

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What a kind of file is called where it stands in the way.
std::string_view kind_of_file(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "a file";
}

LockError claim_in_the_way(const std::string& claim, const std::string& lock, std::string_view what) {
  return LockError{0, fmt::format("{}: {} stands where a private lock is made to replace {}; remove it, then try again",
                                  claim, what, base_name(lock))};
}

LockError os_lock_error(const std::string& path, int err) { return LockError{err, named(path, os_error_text(err))}; }

// A lock that a run as root makes in another user's folder (a sudo that kept
// HOME) is given to that user, whose lock it is: left root's, it would refuse
// every later command of the user's as a lock of another user. Where it
// cannot be given (a user namespace that does not map the owner) it stays
// root's, and the user is told so by name as for any lock a root run left.
void give_to_folder_owner(int fd, const std::string& path) {
  if (::geteuid() != 0) return;
  struct stat folder {};
  if (::stat(folder_of(path).c_str(), &folder) != 0 || folder.st_uid == 0) return;
  ignore_result(::fchown(fd, folder.st_uid, folder.st_gid), "a lock left root's is refused to the user by name");
}

// Errors that say no file can be made beside the lock (a read-only folder, or
// one that takes no links): the old lock is then used as it stands.
bool makes_nothing_here(int err) { return err == EROFS || err == EACCES || err == EPERM || err == EOPNOTSUPP; }

enum class ClaimSeen {
  cleared,  // nothing stands there now: the claim is tried again
  held,     // another command holds it: it is replacing the lock right now
};

// What stands at `claim`, found taken. A claim left by a command that ended
// before it finished (a regular file of this user's that nobody holds: a
// claim is held from before it has its name until it has lost it) is
// cleared; anything else was put there by someone else, and is named.
[[nodiscard]] std::expected<ClaimSeen, LockError> look_at_claim(const std::string& claim, const std::string& lock) {
  struct stat seen {};
  if (::lstat(claim.c_str(), &seen) != 0) {
    if (errno == ENOENT) return ClaimSeen::cleared;
    return std::unexpected(os_lock_error(claim, errno));
  }
  // Nothing but a regular file is opened: a device may act when opened.
  if (!S_ISREG(seen.st_mode)) return std::unexpected(claim_in_the_way(claim, lock, kind_of_file(seen)));
  if (!lock_is_mine(seen))
    return std::unexpected(claim_in_the_way(claim, lock, "a file of another user (a run as root may have left it)"));
  const UniqueFd fd(
      uninterrupted([&] { return ::open(claim.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }));
  if (!fd) {
    if (errno == ENOENT) return ClaimSeen::cleared;
    return std::unexpected(os_lock_error(claim, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_lock_error(claim, errno));
  // Another file took the name between the two looks: it is looked at again.
  if (!same_file(st, seen)) return ClaimSeen::cleared;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ClaimSeen::held;
    return std::unexpected(os_lock_error(claim, errno));
  }
  // Taken afresh meanwhile by another command, whose claim it is now.
  if (!names_file(claim, st)) return ClaimSeen::cleared;
  if (::unlink(claim.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_lock_error(claim, errno));
  return ClaimSeen::cleared;
}

enum class Replaced {
  done,            // the name leads elsewhere now: lock_file looks again
  vanished,        // a name the replacement made or used went away: looked at again
  read_only,       // no file can be made beside it: the old one is used as it stands
  modes_not_kept,  // a fresh file does not keep the private mode: the same
  busy,            // another command is replacing it right now
};

// How a fresh lock that was made turned out.
enum class Fresh { ready,
                   lost,
                   modes_not_kept };

// Sets the private mode of the fresh file at `fd` and locks it, before
// anyone but this call can know of it (an unnamed file) or can hold it (a
// command that finds the claim not yet locked clears it as stale: `lost`).
// `named` is a name that leads to it. A file system that keeps one mode for
// every file gives it no private mode.
[[nodiscard]] std::expected<Fresh, LockError> ready_fresh_lock(int fd, const std::string& named_as,
                                                               const std::string& claim, bool at_claim) {
  // The umask may have cut bits from the mode; this is the file just made. A
  // file system that keeps no modes may refuse the change as well as ignore it.
  if (::fchmod(fd, kLockFileMode) != 0 && errno != EPERM && errno != EOPNOTSUPP)
    return std::unexpected(os_lock_error(claim, errno));
  give_to_folder_owner(fd, claim);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (at_claim && errno == EWOULDBLOCK) return Fresh::lost;
    return std::unexpected(os_lock_error(claim, errno));
  }
  at_step(FileStep::fresh_lock_made, named_as);
  if (at_claim && !names_open_file(claim, fd)) return Fresh::lost;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_lock_error(claim, errno));
  if ((st.st_mode & 07777) != kLockFileMode) return Fresh::modes_not_kept;
  return Fresh::ready;
}

// The answer of link_unnamed() when this process cannot give an unnamed file
// a name: no /proc, and no right to link a descriptor itself.
constexpr int kCannotLink = -1;

// Links the unnamed file open at `fd` at `claim`: 0, the errno, or kCannotLink.
int link_unnamed(int fd, const std::string& claim) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, claim.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  struct stat st {};
  if (err != ENOENT || ::lstat(proc.c_str(), &st) == 0) return err;
  // Without /proc only a process that may (CAP_DAC_READ_SEARCH) links a
  // descriptor itself.
  if (::linkat(fd, "", AT_FDCWD, claim.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == ENOENT || errno == EPERM ? kCannotLink : errno;
}

// An unnamed file in the lock's folder; none where the file system makes none.
[[nodiscard]] std::expected<UniqueFd, int> make_unnamed(const std::string& path) {
  const std::string folder = folder_of(path);
  UniqueFd fd(uninterrupted([&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kLockFileMode); }));
  if (fd) return fd;
  // Refused by file systems without them, and by kernels that predate them.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return UniqueFd();
  return std::unexpected(errno);
}

// Puts a fresh private lock (mode 0600) in the place of `old`, the lock
// file of this user's that `path` named when it was examined, and which
// others may have opened: what they hold on it then excludes no one, and the
// old file itself is never changed. One command at a time replaces a lock
// (it holds the claim beside it), and only while the name still leads to
// `old`, so a fresh lock another command put there, perhaps in use, is never
// taken from under its holder. The fresh file is locked before anyone can
// hold it, and has no name but the claim's, which a command that ended
// leaves as a claim nobody holds and the next one clears: nothing of a
// replacement cut short stands in anyone's way. A command that finds the
// fresh lock at the name waits for the replacement to end, then looks again.
[[nodiscard]] std::expected<Replaced, LockError> replace_old_lock(const std::string& path, const struct stat& old) {
  const std::string claim = claim_name(path);
  const auto failed = [&](const std::string& name, int err) -> std::expected<Replaced, LockError> {
    if (err == ENOENT) return Replaced::vanished;
    if (makes_nothing_here(err)) return Replaced::read_only;
    return std::unexpected(os_lock_error(name, err));
  };
  auto unnamed = make_unnamed(path);
  if (!unnamed) return failed(folder_of(path), unnamed.error());
  UniqueFd fresh = std::move(*unnamed);
  if (fresh) {
    auto ready = ready_fresh_lock(fresh.get(), fmt::format("/proc/self/fd/{}", fresh.get()), claim, false);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (*ready == Fresh::modes_not_kept) return Replaced::modes_not_kept;
  }
  for (int tries = 0;; ++tries) {
    if (tries == kMaxClaimTries) return Replaced::busy;
    int err = 0;
    if (fresh) {
      err = link_unnamed(fresh.get(), claim);
      if (err == kCannotLink) {
        fresh.reset();
        continue;
      }
    } else {
      // Made at the claim itself, then locked: a command that finds it not
      // yet locked may clear it, which ready_fresh_lock sees.
      UniqueFd at_claim(uninterrupted([&] {
        return ::open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                      kLockFileMode);
      }));
      if (at_claim) {
        auto ready = ready_fresh_lock(at_claim.get(), claim, claim, true);
        if (!ready || *ready != Fresh::ready)
          ignore_result(names_open_file(claim, at_claim.get()) && ::unlink(claim.c_str()) == 0,
                        "a claim nobody holds is cleared by the next");
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (*ready == Fresh::lost) continue;
        if (*ready == Fresh::modes_not_kept) return Replaced::modes_not_kept;
        fresh = std::move(at_claim);
      } else {
        err = errno;
      }
    }
    if (err == 0) break;
    if (err != EEXIST) return failed(claim, err);
    auto seen = look_at_claim(claim, path);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (*seen == ClaimSeen::held) return Replaced::busy;
  }
  at_step(FileStep::lock_claimed, claim);
  // The claim is held: no other command replaces this lock until it goes.
  const auto drop_claim = [&] { ignore_result(::unlink(claim.c_str()), "a claim nobody holds is cleared by the next"); };
  if (!names_file(path, old)) {
    drop_claim();
    return Replaced::done;
  }
  if (::rename(claim.c_str(), path.c_str()) != 0) {
    const int err = errno;
    drop_claim();
    return failed(path, err);
  }
  return Replaced::done;
}

// One pause in a wait for `path`, told once it has become noticeable; false
// when the wait is to be given up. `since`, `told` and `pause` span every
// try of one lock_file() call.
bool pause_waiting(const std::string& path, const LockWait& wait, std::chrono::steady_clock::time_point since,
                   bool& told, std::chrono::milliseconds& pause) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // Told before any end, so that a wait given up was said too.
  if (!told && now - since >= wait.notice_after) {
    told = true;
    if (const LockWaitNotice notice = lock_wait_notice.load(std::memory_order_acquire)) notice(path);
  }
  if (now - since >= wait.give_up_after) return false;
  Clock::time_point next = std::min(now + pause, since + wait.give_up_after);
  if (!told) next = std::min(next, since + wait.notice_after);
  std::this_thread::sleep_until(next);
  pause = std::min(pause * 2, kLockRetryMax);
  return true;
}

enum class Flocked { held,
                     given_up };

// Takes the flock of `fd`, waiting for its holder as `wait` allows. The
// errno of a failure.
[[nodiscard]] std::expected<Flocked, int> flock_waiting(int fd, LockMode mode, const std::string& path,
                                                        const LockWait& wait,
                                                        std::chrono::steady_clock::time_point since, bool& told,
                                                        std::chrono::milliseconds& pause) {
  const int op = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (uninterrupted([&] { return ::flock(fd, op); }) == 0) return Flocked::held;
    if (errno != EWOULDBLOCK) return std::unexpected(errno);
    if (!pause_waiting(path, wait, since, told, pause)) return Flocked::given_up;
  }
}

}  // namespace

void set_lock_wait_notice(LockWaitNotice notice) { lock_wait_notice.store(notice, std::memory_order_release); }

namespace {
std::atomic<std::chrono::milliseconds::rep> lock_notice_ms{kLockWait.notice_after.count()};
std::atomic<std::chrono::milliseconds::rep> lock_give_up_ms{kLockWait.give_up_after.count()};
}  // namespace

LockWait lock_wait_bounds() {
  return LockWait{std::chrono::milliseconds(lock_notice_ms.load(std::memory_order_relaxed)),
                  std::chrono::milliseconds(lock_give_up_ms.load(std::memory_order_relaxed))};
}

void set_lock_wait_bounds(const LockWait& wait) {
  lock_notice_ms.store(wait.notice_after.count(), std::memory_order_relaxed);
  lock_give_up_ms.store(wait.give_up_after.count(), std::memory_order_relaxed);
}

std::expected<UniqueFd, LockError> lock_file(const std::string& path, LockMode mode, bool create,
                                             const LockWait& wait) {
  const auto failed = [&](int err, std::string_view reason, bool unmade = false) {
    return std::unexpected(LockError{err, fmt::format("{}: {}", path, reason), unmade});
  };
  // Read-only: flock() needs no write access, so a lock in a read-only
  // folder is taken all the same.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const auto open_lock = [&](int more) {
    return uninterrupted([&] { return ::open(path.c_str(), flags | more, kLockFileMode); });
  };
  const auto since = std::chrono::steady_clock::now();
  bool told = false;
  std::chrono::milliseconds pause{1};
  const auto given_up = [&] {
    return failed(EWOULDBLOCK,
                  fmt::format("another command still holds this lock after {:g} s (stopped, or hung?); gave up "
                              "waiting",
                              std::chrono::duration<double>(wait.give_up_after).count()));
  };
  // Each look after another program changed the name counts; a wait for
  // another command's replacement is bounded by the wait's time instead.
  int looks = 0;
  const auto look_again = [&] { return ++looks < kMaxLockLooks; };
  const auto kept_changing = [&] {
    return failed(0, fmt::format("this lock was replaced or removed {} times while this command took it (another "
                                 "program keeps changing it); gave up",
                                 looks));
  };
  bool replaced = false;
  for (;;) {
    int raw = create ? open_lock(O_CREAT | O_EXCL) : -1;
    const bool made = raw >= 0;
    // O_EXCL answers EEXIST for a file that stands, whatever the folder
    // allows: these say that none stands and none can be made.
    if (raw < 0 && create && (errno == EROFS || errno == EACCES)) return failed(errno, os_error_text(errno), true);
    if (!create || (raw < 0 && errno == EEXIST)) {
      raw = open_lock(0);
      // Removed between the two opens: made afresh.
      if (raw < 0 && create && errno == ENOENT) {
        if (!look_again()) return kept_changing();
        continue;
      }
    }
    // A link at the name (O_NOFOLLOW) is a planted non-file, not a system failure.
    if (raw < 0 && errno == ELOOP) return failed(0, "not a regular file");
    if (raw < 0 && errno == EACCES && owned_by_another(path)) return failed(EACCES, kForeignLock);
    if (raw < 0) return failed(errno, os_error_text(errno));
    UniqueFd fd(raw);
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return failed(errno, os_error_text(errno));
    // Opened for reading, a directory opens; it is refused as opening it to
    // write would have refused it.
    if (S_ISDIR(held.st_mode)) return failed(EISDIR, os_error_text(EISDIR));
    if (!S_ISREG(held.st_mode)) return failed(0, "not a regular file");
    if (!lock_is_mine(held)) return failed(EACCES, kForeignLock);
    // Removed between the open and the look: made or found afresh.
    if (held.st_nlink == 0) {
      if (!look_again()) return kept_changing();
      continue;
    }
    // Another name leads to the same file: whatever this lock does (its
    // mode, a hold on it) would be done to that file too, and it may be
    // anyone's.
    if (held.st_nlink > 1)
      return failed(0, fmt::format("this lock has {} links, so it is another file too; remove it, then try again",
                                   held.st_nlink));
    if (held.st_uid == ::geteuid() && (held.st_mode & 07777) != kLockFileMode) {
      if (made) {
        // Made by this call, whose mode the umask may have cut: the file is
        // the one just made, and its mode is set through its descriptor. A
        // file system that keeps one mode for every file leaves it as it is.
        if (::fchmod(fd.get(), kLockFileMode) != 0 && errno != EPERM && errno != EOPNOTSUPP)
          return failed(errno, os_error_text(errno));
      } else if (replaced) {
        // This call's fresh lock was private, yet what stands now is not:
        // another program puts locks open to others here. Replacing it again
        // could go on for ever.
        return failed(0,
                      "a lock open to others took this private lock's place (an earlier version of this program "
                      "may still run); remove it, then try again");
      } else {
        // An earlier version's, which others may have opened and may hold:
        // replaced, never changed.
        auto outcome = replace_old_lock(path, held);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        switch (*outcome) {
          case Replaced::done:
          case Replaced::vanished:
            replaced = true;
            if (!look_again()) return kept_changing();
            continue;
          case Replaced::busy:
            // Another command replaces it this moment; its fresh lock is
            // waited for like any lock another command holds.
            if (!pause_waiting(path, wait, since, told, pause)) return given_up();
            continue;
          case Replaced::read_only:
          case Replaced::modes_not_kept:
            // No replacement could be more private: used as it stands.
            break;
        }
      }
    }
    if (made) give_to_folder_owner(fd.get(), path);
    auto flocked = flock_waiting(fd.get(), mode, path, wait, since, told, pause);
    if (!flocked) return failed(flocked.error(), os_error_text(flocked.error()));
    if (*flocked == Flocked::given_up) return given_up();
    // The holder before us may have replaced the lock file (or an earlier
    // version removed it): a lock on a file the name no longer leads to
    // would exclude nobody who opens the path afresh.
    if (names_file(path, held)) return fd;
    struct stat named {};
    if (!create && ::lstat(path.c_str(), &named) != 0 && errno == ENOENT) return failed(ENOENT, os_error_text(ENOENT));
    if (!look_again()) return kept_changing();
  }
}

std::expected<void, std::string> ChangeLock::writable() const {
  if (held_) return {};
  return std::unexpected(unmade_);
}

std::expected<ChangeLock, std::string> lock_for_change(const std::string& lock_path, unsigned rank) {
  auto locked = use_lock(lock_path, LockMode::exclusive, true, rank);
  if (locked) return ChangeLock(std::move(*locked));
  if (locked.error().unmade) return ChangeLock(std::move(locked.error().reason));
  return std::unexpected(std::move(locked.error().reason));
}

// ---- A lock held across a wait ----

struct LockHold::Held {
  std::string path;
  unsigned rank = 0;
  UniqueFd fd;
  // Its uses in this process (a flow's saves, the link's, a removal), one at
  // a time, as the lock itself would have them; a thread may use it again
  // within its own use.
  std::recursive_timed_mutex turn;
};

namespace {

// The holds of this process, by their owners.
std::mutex holds_mutex;
std::vector<std::shared_ptr<LockHold::Held>> holds;

std::shared_ptr<LockHold::Held> current_hold(const std::string& path) {
  const std::lock_guard lock(holds_mutex);
  for (const auto& held : holds)
    if (held->path == path) return held;
  return nullptr;
}

// The turn of a use of `held`, waited for as a lock is: its other uses are
// short (a read, a write), so one that does not end is given up on.
[[nodiscard]] std::expected<void, LockError> take_turn(LockHold::Held& held) {
  const LockWait wait = lock_wait_bounds();
  if (held.turn.try_lock_for(wait.give_up_after)) return {};
  return std::unexpected(LockError{
      EWOULDBLOCK, fmt::format("{}: another use of this lock in this command still goes on after {:g} s; gave up "
                               "waiting",
                               held.path, std::chrono::duration<double>(wait.give_up_after).count())});
}

}  // namespace

LockHold::LockHold() = default;
LockHold::LockHold(std::shared_ptr<Held> held, bool owner) : held_(std::move(held)), owner_(owner) {}
LockHold::LockHold(LockHold&& other) noexcept
    : held_(std::move(other.held_)), owner_(std::exchange(other.owner_, false)) {}
LockHold::~LockHold() { release(); }

LockHold& LockHold::operator=(LockHold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

void LockHold::release() noexcept {
  if (held_ && owner_) {
    const std::lock_guard lock(holds_mutex);
    std::erase(holds, held_);
  }
  // A use still under way keeps the flock through its own descriptor.
  held_.reset();
  owner_ = false;
}

namespace {

// The refusal of the lock at `path`, of `rank`, while this process holds one
// of the same or a higher rank.
[[nodiscard]] std::expected<void, LockError> in_order(const std::string& path, unsigned rank) {
  const std::lock_guard lock(holds_mutex);
  for (const auto& held : holds)
    if (held->rank >= rank)
      return std::unexpected(
          LockError{0, fmt::format("{}: not taken after {}, against the one order of locks", path, held->path)});
  return {};
}

}  // namespace

std::expected<LockHold, LockError> hold_lock(const std::string& lock_path, unsigned rank) {
  // Held already by this process: the same hold serves (a second flock
  // would wait on itself).
  if (auto held = current_hold(lock_path)) return LockHold(std::move(held), false);
  if (auto ordered = in_order(lock_path, rank); !ordered) return std::unexpected(std::move(ordered.error()));
  if (const std::string folder = folder_of(lock_path); folder != "." && folder != "/")
    if (auto made = make_dirs(folder); !made) return std::unexpected(LockError{0, named(lock_path, made.error())});
  auto locked = lock_file(lock_path, LockMode::exclusive, true);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto held = std::make_shared<LockHold::Held>();
  held->path = lock_path;
  held->rank = rank;
  held->fd = std::move(*locked);
  {
    const std::lock_guard lock(holds_mutex);
    holds.push_back(held);
  }
  return LockHold(std::move(held), true);
}

LockUse::LockUse() = default;
LockUse::LockUse(UniqueFd fd) : fd_(std::move(fd)) {}
LockUse::LockUse(UniqueFd fd, std::shared_ptr<LockHold::Held> hold) : fd_(std::move(fd)), hold_(std::move(hold)) {}
LockUse::LockUse(LockUse&& other) noexcept : fd_(std::move(other.fd_)), hold_(std::move(other.hold_)) {}
LockUse::~LockUse() { release(); }

LockUse& LockUse::operator=(LockUse&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

void LockUse::release() noexcept {
  fd_.reset();
  if (hold_) hold_->turn.unlock();
  hold_.reset();
}

std::expected<LockUse, LockError> use_lock(const std::string& path, LockMode mode, bool create, unsigned rank) {
  if (auto hold = current_hold(path)) {
    if (auto turn = take_turn(*hold); !turn) return std::unexpected(std::move(turn.error()));
    // A name that leads elsewhere now (another program replaced or removed
    // the lock) guards nothing at that name any more: it is locked afresh.
    if (names_open_file(path, hold->fd.get())) {
      UniqueFd copy(::fcntl(hold->fd.get(), F_DUPFD_CLOEXEC, 0));
      if (copy) return LockUse(std::move(copy), std::move(hold));
      const int err = errno;
      hold->turn.unlock();
      return std::unexpected(os_lock_error(path, err));
    }
    hold->turn.unlock();
  } else if (rank > 0) {
    if (auto ordered = in_order(path, rank); !ordered) return std::unexpected(std::move(ordered.error()));
  }
  auto locked = lock_file(path, mode, create);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return LockUse(std::move(*locked));
}

bool file_holds(const std::string& path, std::string_view bytes) {
  auto read = read_regular_file(path, bytes.size());
  if (!read) return false;
  const bool same = read->bytes == bytes;
  wipe_text(read->bytes);
  return same;
}

std::expected<void, std::string> replace_changed_private_file(const ChangeLock& lock, const std::string& target,
                                                              const std::string& temp, std::string_view bytes,
                                                              Durability durability) {
  if (file_holds(target, bytes)) return {};
  if (auto writable = lock.writable(); !writable) return writable;
  return replace_private_file(target, temp, bytes, durability);
}

PrivateFile private_file(const std::string& path, Durability durability, std::string_view temp_extension) {
  return PrivateFile{path, replace_extension(path, temp_extension), replace_extension(path, "lock"), durability, 0};
}

namespace {

// Held from before the read to after the rename: a writer that waited here
// reads what the one before it wrote.
[[nodiscard]] std::expected<LockUse, std::string> take_state_lock(const PrivateFile& file) {
  auto locked = use_lock(file.lock, LockMode::exclusive, true, file.rank);
  if (!locked) return std::unexpected(std::move(locked.error().reason));
  return std::move(*locked);
}

}  // namespace

std::expected<void, std::string> update_private_file(const PrivateFile& file, std::size_t max_bytes,
                                                     const FileChange& change) {
  auto lock = lock_for_change(file.lock, file.rank);
  if (!lock) return std::unexpected(std::move(lock.error()));
  FoundFile found = [&]() -> FoundFile {
    auto read = read_regular_file(file.path, max_bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->bytes);
  }();
  const bool missing = !found && found.error().err == ENOENT;
  auto edit = change(found);
  if (edit && ((edit->kind == FileEdit::Kind::replace && found && *found == edit->bytes) ||
               (edit->kind == FileEdit::Kind::remove && missing))) {
    wipe_text(edit->bytes);
    edit->kind = FileEdit::Kind::keep;
  }
  if (found) wipe_text(*found);
  // The lock stays, also beside a file that is not there: its name removed
  // while held would let the next command lock a new file at it while a
  // holder (this one, or one in this process under a hold) counts itself alone.
  if (!edit) return std::unexpected(std::move(edit.error()));
  if (edit->kind == FileEdit::Kind::keep) return {};
  if (auto writable = lock->writable(); !writable) {
    wipe_text(edit->bytes);
    return writable;
  }
  if (edit->kind == FileEdit::Kind::remove) {
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) return std::unexpected(named(file.path, os_error_text(errno)));
    return {};
  }
  auto written = replace_private_file(file.path, file.temp, edit->bytes, file.durability);
  wipe_text(edit->bytes);
  return written;
}

std::expected<void, std::string> write_private_file_locked(const PrivateFile& file, std::string_view bytes) {
  auto lock = take_state_lock(file);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return replace_private_file(file.path, file.temp, bytes, file.durability);
}

}  // namespace lorquin
