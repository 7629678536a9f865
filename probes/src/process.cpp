#include "probes/src/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "probes/src/result.hpp"
#include "probes/src/text.hpp"

extern char** environ;

namespace lorquin {

namespace {

// A pipe whose ends are both above the standard descriptors, so that the
// child's dup2 onto 0-2 always makes a fresh descriptor without close-on-exec.
[[nodiscard]] std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd ends[2] = {UniqueFd(raw[0]), UniqueFd(raw[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    end.reset(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { ::posix_spawn_file_actions_init(&value); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { ::posix_spawnattr_init(&value); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&value); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// A stream whose bytes cannot be used (not UTF-8, too long) reads as empty.
std::string_view usable_text(const std::optional<std::string>& bytes) {
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return *bytes;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void kill_group_and_reap(pid_t pid, ChildList* list) {
  kill_child_group(pid);
  ignore_result(wait_exit_status(pid, list), "a child killed on purpose has no status worth telling");
}

struct CaptureStream {
  explicit CaptureStream(UniqueFd pipe) : fd(std::move(pipe)) {}
  UniqueFd fd;
  std::string data;
  bool unusable = false;  // overflowed or a read error

  bool open() const { return static_cast<bool>(fd); }

  // Reads what is there without blocking. Bounded per call so that a writer
  // that never pauses cannot keep the caller from its deadline.
  void read_available() {
    constexpr int kMaxReadsPerRound = 16;
    std::array<char, 65536> buf;
    for (int round = 0; open() && round < kMaxReadsPerRound; ++round) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        keep(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) unusable = true;
      fd.reset();  // end of stream, or a failed read
    }
  }

  // Reads the bytes the pipe holds at this moment and no more, so that a
  // writer that never stops cannot keep the caller here.
  void take_pending() {
    if (!open()) return;
    int pending = 0;
    if (::ioctl(fd.get(), FIONREAD, &pending) != 0) pending = 0;
    std::array<char, 65536> buf;
    for (std::size_t left = static_cast<std::size_t>(pending); left > 0;) {
      const ssize_t n = ::read(fd.get(), buf.data(), std::min(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      keep(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      left -= std::min(left, static_cast<std::size_t>(n));
    }
    fd.reset();
  }

  std::optional<std::string> take() {
    if (unusable) return std::nullopt;
    return std::move(data);
  }

 private:
  void keep(std::string_view bytes) {
    if (!unusable && data.size() + bytes.size() > kMaxCapturedOutput) {
      unusable = true;
      std::string().swap(data);
    }
    if (!unusable) data.append(bytes);
  }
};

// Kills the child's process group and reaps the child once: when asked, or
// when the scope is left without having asked (an exception on its way).
class ReapOnExit {
 public:
  ReapOnExit(pid_t pid, ChildList* list) : pid_(pid), list_(list) {}
  ReapOnExit(const ReapOnExit&) = delete;
  ReapOnExit& operator=(const ReapOnExit&) = delete;
  ~ReapOnExit() { kill_and_reap(); }
  void kill_and_reap() noexcept {
    if (pid_ < 0) return;
    kill_group_and_reap(std::exchange(pid_, -1), list_);
  }

 private:
  pid_t pid_;
  ChildList* list_;
};

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  if (limit >= std::chrono::steady_clock::time_point::max() - now)
    return std::chrono::steady_clock::time_point::max();
  return now + limit;
}

// Sleeps up to `wait`, waking early when one of the open streams has input
// or the child (through its process descriptor, when there is one) exits.
void wait_for_input(CaptureStream& out, CaptureStream& err, const UniqueFd& pidfd, std::chrono::nanoseconds wait) {
  std::array<pollfd, 3> fds{};
  nfds_t count = 0;
  for (CaptureStream* s : {&out, &err})
    if (s->open()) fds[count++] = pollfd{s->fd.get(), POLLIN, 0};
  if (pidfd) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
  // An interrupted wait simply ends this round; the caller's loop goes on.
  ignore_result(::ppoll(count ? fds.data() : nullptr, count, &ts, nullptr), "the caller looks at every stream again");
}

// At most this many orphans are killed in one pass over /proc; the next pass
// takes the rest, and whatever their end re-parents here.
constexpr std::size_t kOrphansPerPass = 64;
constexpr int kMaxOrphanPasses = 64;

// The parent of process `pid` from "<pid> (<comm>) <state> <ppid> ..." in
// its stat file under the open /proc; -1 when it cannot be read. The comm
// may hold ") " itself, so the fields are taken after the last ')'.
pid_t parent_of(int proc_fd, pid_t pid) noexcept {
  std::array<char, 32> path{};
  auto [end, ec] = std::to_chars(path.data(), path.data() + path.size() - 6, pid);
  if (ec != std::errc()) return -1;
  std::copy_n("/stat", 6, end);
  const UniqueFd fd(::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  std::array<char, 512> buf;
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  std::string_view text(buf.data(), static_cast<std::size_t>(n));
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return -1;
  text.remove_prefix(paren + 1);
  // " S 1234 ..."
  if (text.size() < 4 || text[0] != ' ' || text[2] != ' ') return -1;
  text.remove_prefix(3);
  pid_t parent = -1;
  if (std::from_chars(text.data(), text.data() + text.size(), parent).ec != std::errc()) return -1;
  return parent;
}

// Calls `each` with the id of every process /proc lists, through a buffer
// of its own: nothing is allocated. False when /proc cannot be read.
template <typename Each>
bool for_each_process(int proc_fd, Each&& each) noexcept {
  alignas(dirent64) std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::getdents64(proc_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      pid_t pid = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec == std::errc() && end == name.data() + name.size() && pid > 0) each(pid);
    }
  }
}

// Waits until the killed orphan has ended or the deadline has passed,
// through its process descriptor when there is one; does not reap.
void wait_ended(pid_t pid, const UniqueFd& pidfd, std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) return;
    if (info.si_pid == pid || now >= deadline) return;
    const auto wait = pidfd ? deadline - now : std::min<std::chrono::nanoseconds>(kChildPollInterval, deadline - now);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
    pollfd fd{pidfd.get(), POLLIN, 0};
    ignore_result(::ppoll(pidfd ? &fd : nullptr, pidfd ? 1 : 0, &ts, nullptr), "the loop asks the child again");
  }
}

}  // namespace

int ChildList::reap(pid_t pid) noexcept {
  const std::lock_guard lock(mutex_);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return kStillRunning;
  std::erase(pids_, pid);
  if (pids_.empty()) emptied_.notify_all();
  if (got < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildList::open() const {
  const std::lock_guard lock(mutex_);
  return !closed_;
}

void ChildList::close_and_kill() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  for (const pid_t pid : pids_) kill_child_group(pid);
}

bool ChildList::wait_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_until(lock, deadline, [&] { return pids_.empty(); });
}

bool ChildList::listed(pid_t pid) const {
  return std::ranges::find(pids_, pid) != pids_.end() || std::ranges::find(inherited_, pid) != inherited_.end();
}

int ChildList::adopt_orphans() noexcept {
  const std::lock_guard lock(mutex_);
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return errno;
  const pid_t self = ::getpid();
  int error = 0;
  const bool read = for_each_process(proc.get(), [&](pid_t pid) {
    if (error != 0 || parent_of(proc.get(), pid) != self || listed(pid)) return;
    try {
      inherited_.push_back(pid);
    } catch (...) {
      error = ENOMEM;
    }
  });
  if (!read) return errno;
  if (error != 0) return error;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  adopting_.store(true);
  return 0;
}

bool ChildList::end_orphans(std::chrono::steady_clock::time_point deadline) noexcept {
  if (!adopting_.load()) return true;
  const std::lock_guard one_sweep(sweep_);
  const pid_t self = ::getpid();
  for (int pass = 0; pass < kMaxOrphanPasses; ++pass) {
    std::array<pid_t, kOrphansPerPass> found{};
    std::array<UniqueFd, kOrphansPerPass> pidfds;
    std::size_t count = 0;
    {
      // Under the list's lock no run's child is unlisted: one that is being
      // started is listed before the lock is let go, one that is being
      // reaped is reaped before.
      const std::lock_guard lock(mutex_);
      const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!proc) return false;
      const bool swept = for_each_process(proc.get(), [&](pid_t pid) {
        if (count == found.size() || parent_of(proc.get(), pid) != self || listed(pid)) return;
        // Still ours, unreaped: neither its id nor its group's can name
        // anyone else.
        kill_child_group(pid);
        found[count] = pid;
        pidfds[count].reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        ++count;
      });
      ignore_result(swept, "a process that ended meanwhile is no orphan of ours");
    }
    if (count == 0) return true;
    // Only a sweep reaps an unlisted child, and one sweep runs at a time, so
    // these ids stay theirs until reaped here.
    bool all = true;
    for (std::size_t i = 0; i < count; ++i) {
      wait_ended(found[i], pidfds[i], deadline);
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(found[i], &status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got == 0) all = false;
    }
    if (!all && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

std::expected<SpawnedChild, int> spawn_child(const std::string& program,
                                             const std::vector<std::string>& args,
                                             bool search_path, ChildStreams streams, ChildList* list) {
  if (list != nullptr && !list->open()) return std::unexpected(ECANCELED);
  if (program.empty()) return std::unexpected(ENOENT);
  if (has_nul(program) || std::ranges::any_of(args, has_nul)) return std::unexpected(EINVAL);

  std::pair<UniqueFd, UniqueFd> out_pipe, err_pipe;
  if (streams.capture_stdout) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    out_pipe = std::move(*made);
  }
  if (streams.capture_stderr) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    err_pipe = std::move(*made);
  }

  // On the terminal the child inherits standard input, the process group and
  // the signal settings, as a shell would start it, and every stream that is
  // not captured.
  FileActions actions;
  SpawnAttr attr;
  sigset_t sigpipe_default;
  sigemptyset(&sigpipe_default);
  sigaddset(&sigpipe_default, SIGPIPE);
  if (streams.on_terminal) {
    if (streams.capture_stdout) ::posix_spawn_file_actions_adddup2(&actions.value, out_pipe.second.get(), 1);
    if (streams.capture_stderr) ::posix_spawn_file_actions_adddup2(&actions.value, err_pipe.second.get(), 2);
    // A caller that ignores SIGPIPE, to see a closed output as an error,
    // does not hand that on: the program ends as it would from a shell.
    ::posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setsigdefault(&attr.value, &sigpipe_default);
  } else {
    ::posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    if (streams.capture_stdout)
      ::posix_spawn_file_actions_adddup2(&actions.value, out_pipe.second.get(), 1);
    else
      ::posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
    if (streams.capture_stderr)
      ::posix_spawn_file_actions_adddup2(&actions.value, err_pipe.second.get(), 2);
    else
      ::posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);

    sigset_t empty;
    sigemptyset(&empty);
    ::posix_spawnattr_setflags(&attr.value,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attr.value, 0);
    ::posix_spawnattr_setsigmask(&attr.value, &empty);
    ::posix_spawnattr_setsigdefault(&attr.value, &sigpipe_default);
  }
  // The child gets its standard streams and nothing else: a descriptor
  // another thread opened without close-on-exec (a socket of a library,
  // a listener) must not live on in the program started here, nor in
  // whatever that program starts.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.value, 3); rc != 0)
    return std::unexpected(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // glibc's posix_spawn reports a failed exec as its result, so a program
  // that cannot run is an error here and never an empty run.
  const auto start = [&](pid_t& started) noexcept {
    return search_path
               ? ::posix_spawnp(&started, program.c_str(), &actions.value, &attr.value, argv.data(), environ)
               : ::posix_spawn(&started, program.c_str(), &actions.value, &attr.value, argv.data(), environ);
  };
  // With a list, started and listed in one step: never unlisted, so never
  // taken for an orphan, and nothing starts once a stop has closed it.
  pid_t pid = -1;
  const int rc = list != nullptr ? list->start_listed(pid, start) : start(pid);
  if (rc != 0) return std::unexpected(rc);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Our reading ends must not block; the child's writing ends stay blocking.
  for (UniqueFd* end : {&out_pipe.first, &err_pipe.first})
    if (*end) ::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK);
  return SpawnedChild{pid, std::move(out_pipe.first), std::move(err_pipe.first), std::move(pidfd), list};
}

std::string_view CommandOutput::stdout_text() const { return usable_text(out); }
std::string_view CommandOutput::stderr_text() const { return usable_text(err); }

CommandOutput not_started(int error) {
  CommandOutput run;
  run.error = error;
  return run;
}

CommandOutput wait_child(SpawnedChild child, std::chrono::nanoseconds limit) {
  const auto deadline = deadline_after(limit);
  // Until the child is reaped, any way out of here (an exception included)
  // ends it with its group: no child outlives the call that started it.
  ReapOnExit reaper(child.pid, child.list);
  CaptureStream out(std::move(child.stdout_pipe)), err(std::move(child.stderr_pipe));
  for (;;) {
    // WNOWAIT leaves the child a zombie, so its group id stays ours to kill
    // until the final reap.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) break;  // cannot tell: ended as at the deadline
    if (info.si_pid == child.pid) {
      // Whatever it wrote is in the pipes now; a descendant may still hold
      // them open, so take only that much.
      out.take_pending();
      err.take_pending();
      CommandOutput run;
      if (info.si_code == CLD_EXITED) {
        run.end = CommandEnd::exited;
        run.code = info.si_status;
      } else {
        run.end = CommandEnd::signaled;
        run.signal = info.si_status;
      }
      run.out = out.take();
      run.err = err.take();
      reaper.kill_and_reap();
      return run;
    }
    out.read_available();
    err.read_available();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    wait_for_input(out, err, child.pidfd, std::min<std::chrono::nanoseconds>(kChildPollInterval, deadline - now));
  }
  reaper.kill_and_reap();
  CommandOutput run;
  run.end = CommandEnd::timed_out;
  run.out = out.take();
  run.err = err.take();
  return run;
}

int wait_exit_status(pid_t pid, ChildList* list) {
  if (list != nullptr) {
    // Seen to end first, then reaped and taken off the list in one step, so
    // the list never holds an id that is free for another process and a
    // sweep never meets the child unlisted.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) continue;
      if (const int status = list->reap(pid); status != ChildList::kStillRunning) {
        ignore_result(list->end_orphans(std::chrono::steady_clock::now() + kOrphanWaitLimit),
                      "what outlives its limit is ended again after the next run and at the stop");
        return status;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void kill_child_group(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ignore_result(::kill(pid, SIGKILL), "a child that is gone needs no signal");
}

void kill_and_reap(const SpawnedChild& child) {
  if (child.pidfd)
    ignore_result(::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0), "a child that is gone needs no signal");
  else
    ignore_result(::kill(child.pid, SIGKILL), "a child that is gone needs no signal");
  ignore_result(wait_exit_status(child.pid, child.list), "a child killed on purpose has no status worth telling");
}

}  // namespace lorquin
