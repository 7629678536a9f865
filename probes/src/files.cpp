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

// Whether `path` (not followed) names the file `st` describes.
bool names_file(const std::string& path, const struct stat& st) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && same_file(named, st);
}

// A name of its own for the fresh file a replacement makes (a thread id
// names one living thread on the whole system, so a leftover at it is that
// of a thread that has ended), and the name that claims the replacement of
// a lock for one command at a time.
std::string own_fresh_name(const std::string& path) { return fmt::format("{}.{}.tmp", path, ::gettid()); }
std::string claim_name(const std::string& path) { return path + ".new"; }

// Whether the claim at `claim` was left by a command that ended before it
// finished (nobody holds it), and is gone now: a claim is held from before it
// has its name until it has lost it.
bool stale_claim_removed(const std::string& claim) {
  int raw;
  do {
    raw = ::open(claim.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return true;
    // Not a file (a link at the name): only the name goes, nothing is followed.
    return errno == ELOOP && ::unlink(claim.c_str()) == 0;
  }
  const UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Taken afresh meanwhile by another command, whose claim it is now.
  if (!names_file(claim, st)) return true;
  return ::unlink(claim.c_str()) == 0 || errno == ENOENT;
}

enum class Replaced {
  done,       // the name leads elsewhere now: lock_file looks again
  read_only,  // no file can be made beside it: the old one is used as it is
  busy,       // another command is replacing it right now
};

// Puts a fresh private lock (mode 0600) in the place of `old`, the lock
// file of this user's that `path` named when it was examined, and which
// others may have opened: what they hold on it then excludes no one, and the
// old file itself is never changed. One command at a time replaces a lock
// (it holds the claim beside it), and only while the name still leads to
// `old`, so a fresh lock another command put there, perhaps in use, is never
// taken from under its holder. The fresh file is locked before anyone can
// open it: a command that finds it at the name waits for the replacement to
// end, then looks again. The errno of a failure.
[[nodiscard]] std::expected<Replaced, int> replace_old_lock(const std::string& path, const struct stat& old) {
  const std::string own = own_fresh_name(path);
  const std::string claim = claim_name(path);
  UniqueFd fresh;
  for (;;) {
    int raw;
    do {
      raw = ::open(own.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                   kLockFileMode);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) {
      fresh.reset(raw);
      break;
    }
    // The leftover of an ended thread: the name goes (unlink() follows no
    // link), nothing is opened.
    if (errno == EEXIST && ::unlink(own.c_str()) == 0) continue;
    if (errno == EROFS || errno == EACCES || errno == EPERM) return Replaced::read_only;
    return std::unexpected(errno);
  }
  const auto drop_own = [&] { ignore_result(::unlink(own.c_str()), "a fresh lock left beside is never used"); };
  // The umask may have cut bits; this is the file just made.
  if (::fchmod(fresh.get(), kLockFileMode) != 0 || ::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    drop_own();
    return std::unexpected(err);
  }
  while (::link(own.c_str(), claim.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST && stale_claim_removed(claim)) continue;
    drop_own();
    if (err == EEXIST) return Replaced::busy;
    if (err == EROFS || err == EACCES || err == EPERM) return Replaced::read_only;
    return std::unexpected(err);
  }
  drop_own();
  // The claim is held: no other command replaces this lock until it goes.
  const auto drop_claim = [&] { ignore_result(::unlink(claim.c_str()), "a claim nobody holds is cleared by the next"); };
  if (!names_file(path, old)) {
    drop_claim();
    return Replaced::done;
  }
  if (::rename(claim.c_str(), path.c_str()) != 0) {
    const int err = errno;
    drop_claim();
    return std::unexpected(err);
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
    if (::flock(fd, op) == 0) return Flocked::held;
    if (errno == EINTR) continue;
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
    int raw;
    do {
      raw = ::open(path.c_str(), flags | more, kLockFileMode);
    } while (raw < 0 && errno == EINTR);
    return raw;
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
  for (;;) {
    int raw = create ? open_lock(O_CREAT | O_EXCL) : -1;
    const bool made = raw >= 0;
    // O_EXCL answers EEXIST for a file that stands, whatever the folder
    // allows: these say that none stands and none can be made.
    if (raw < 0 && create && (errno == EROFS || errno == EACCES)) return failed(errno, os_error_text(errno), true);
    if (!create || (raw < 0 && errno == EEXIST)) {
      raw = open_lock(0);
      // Removed between the two opens: made afresh.
      if (raw < 0 && create && errno == ENOENT) continue;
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
    if (held.st_nlink == 0) continue;
    // Another name leads to the same file: whatever this lock does (its
    // mode, a hold on it) would be done to that file too, and it may be
    // anyone's.
    if (held.st_nlink > 1)
      return failed(0, fmt::format("this lock has {} links, so it is another file too; remove it, then try again",
                                   held.st_nlink));
    if (held.st_uid == ::geteuid() && (held.st_mode & 07777) != kLockFileMode) {
      // Made by this call, whose mode the umask may have cut: the file is
      // the one just made, and its mode is set through its descriptor.
      if (made) {
        if (::fchmod(fd.get(), kLockFileMode) != 0) return failed(errno, os_error_text(errno));
      } else {
        // An earlier version's, which others may have opened and may hold:
        // replaced, never changed. A read-only folder keeps it as it is.
        auto replaced = replace_old_lock(path, held);
        if (!replaced) return failed(replaced.error(), os_error_text(replaced.error()));
        if (*replaced == Replaced::done) continue;
        // Another command replaces it this moment; its fresh lock is waited
        // for like any lock another command holds.
        if (*replaced == Replaced::busy) {
          if (!pause_waiting(path, wait, since, told, pause)) return given_up();
          continue;
        }
      }
    }
    auto flocked = flock_waiting(fd.get(), mode, path, wait, since, told, pause);
    if (!flocked) return failed(flocked.error(), os_error_text(flocked.error()));
    if (*flocked == Flocked::given_up) return given_up();
    // The holder before us may have removed the lock file: a lock on the
    // unlinked file would exclude nobody who opens the path afresh.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
      if (!create) return failed(errno, os_error_text(errno));
    } else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return fd;
    }
  }
}

std::expected<void, std::string> ChangeLock::writable() const {
  if (held_) return {};
  return std::unexpected(unmade_);
}

std::expected<ChangeLock, std::string> lock_for_change(const std::string& lock_path) {
  auto locked = lock_file_or_held(lock_path, LockMode::exclusive, true);
  if (locked) return ChangeLock(std::move(*locked));
  if (locked.error().unmade) return ChangeLock(std::move(locked.error().reason));
  return std::unexpected(std::move(locked.error().reason));
}

// ---- A lock held across a wait ----

struct PrivateFileHold::Held {
  std::string path;  // the state file the lock guards
  std::string lock;
  std::thread::id thread;
  UniqueFd fd;
  ~Held();
};

namespace {

// The holds of this process, each used by its own thread only.
std::mutex holds_mutex;
std::vector<const PrivateFileHold::Held*> holds;

// Whether the name `path` leads to the file open at `fd`.
bool names_file(const std::string& path, int fd) {
  struct stat named_file {};
  struct stat open_file {};
  return ::lstat(path.c_str(), &named_file) == 0 && ::fstat(fd, &open_file) == 0 &&
         named_file.st_dev == open_file.st_dev && named_file.st_ino == open_file.st_ino;
}

}  // namespace

PrivateFileHold::Held::~Held() {
  {
    std::lock_guard lock(holds_mutex);
    std::erase(holds, this);
  }
  // Removed while held: lock_file() makes a waiter take the name afresh.
  if (struct stat st{}; ::lstat(path.c_str(), &st) != 0 && errno == ENOENT && names_file(lock, fd.get()))
    ignore_result(::unlink(lock.c_str()), "a lock file left standing is used again");
}

PrivateFileHold::PrivateFileHold() = default;
PrivateFileHold::PrivateFileHold(std::unique_ptr<Held> held) : held_(std::move(held)) {}
PrivateFileHold::PrivateFileHold(PrivateFileHold&& other) noexcept = default;
PrivateFileHold& PrivateFileHold::operator=(PrivateFileHold&& other) noexcept = default;
PrivateFileHold::~PrivateFileHold() = default;

std::expected<PrivateFileHold, LockError> hold_private_file(const PrivateFile& file) {
  if (const auto slash = file.lock.rfind('/'); slash != std::string::npos && slash > 0)
    if (auto made = make_dirs(file.lock.substr(0, slash)); !made)
      return std::unexpected(LockError{0, named(file.lock, made.error())});
  auto locked = lock_file_or_held(file.lock, LockMode::exclusive, true);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto held = std::make_unique<PrivateFileHold::Held>();
  held->path = file.path;
  held->lock = file.lock;
  held->thread = std::this_thread::get_id();
  held->fd = std::move(*locked);
  {
    std::lock_guard lock(holds_mutex);
    holds.push_back(held.get());
  }
  return PrivateFileHold(std::move(held));
}

std::expected<UniqueFd, LockError> lock_file_or_held(const std::string& path, LockMode mode, bool create) {
  int held_fd = -1;
  {
    std::lock_guard lock(holds_mutex);
    for (const auto* held : holds)
      if (held->thread == std::this_thread::get_id() && held->lock == path) held_fd = held->fd.get();
  }
  // A hold whose name was taken away (a removal of the file and its lock)
  // guards nothing at that name any more: the name is locked afresh.
  if (held_fd >= 0 && names_file(path, held_fd)) {
    const int copy = ::fcntl(held_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(LockError{errno, named(path, os_error_text(errno))});
    return UniqueFd(copy);
  }
  return lock_file(path, mode, create);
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
  return PrivateFile{path, replace_extension(path, temp_extension), replace_extension(path, "lock"), durability};
}

namespace {

// Held from before the read to after the rename: a writer that waited here
// reads what the one before it wrote.
[[nodiscard]] std::expected<UniqueFd, std::string> take_state_lock(const PrivateFile& file) {
  auto locked = lock_file_or_held(file.lock, LockMode::exclusive, true);
  if (!locked) return std::unexpected(std::move(locked.error().reason));
  return std::move(*locked);
}

}  // namespace

std::expected<void, std::string> update_private_file(const PrivateFile& file, std::size_t max_bytes,
                                                     const FileChange& change) {
  auto lock = lock_for_change(file.lock);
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
  // A file that is not there leaves no lock behind either. It is removed
  // while held: lock_file() makes a waiter take the lock afresh.
  const auto drop_lock = [&] {
    if (lock->held()) ignore_result(::unlink(file.lock.c_str()), "a lock file left standing is used again");
  };
  if (!edit) {
    if (missing) drop_lock();
    return std::unexpected(std::move(edit.error()));
  }
  if (edit->kind == FileEdit::Kind::keep) {
    if (missing) drop_lock();
    return {};
  }
  if (auto writable = lock->writable(); !writable) {
    wipe_text(edit->bytes);
    return writable;
  }
  if (edit->kind == FileEdit::Kind::remove) {
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) return std::unexpected(named(file.path, os_error_text(errno)));
    drop_lock();
    return {};
  }
  auto written = replace_private_file(file.path, file.temp, edit->bytes, file.durability);
  wipe_text(edit->bytes);
  if (!written && missing) drop_lock();
  return written;
}

std::expected<void, std::string> write_private_file_locked(const PrivateFile& file, std::string_view bytes) {
  auto lock = take_state_lock(file);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto written = replace_private_file(file.path, file.temp, bytes, file.durability);
  // As update_private_file(): no lock is left beside a file that is not there.
  if (struct stat st{}; !written && ::lstat(file.path.c_str(), &st) != 0 && errno == ENOENT)
    ignore_result(::unlink(file.lock.c_str()), "a lock file left standing is used again");
  return written;
}

}  // namespace lorquin
