#include "probes/src/process.hpp"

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
#include <string_view>
#include <utility>

#include "probes/src/keeper.hpp"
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
  end_run(pid, list);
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
  // The child is reaped by the caller now.
  void release() noexcept { pid_ = -1; }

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

// The paths a name is tried at, as execvp tries them: a name with "/" as it
// stands; else the name in each directory of PATH in turn (an empty entry is
// the current directory), or of "/bin:/usr/bin" when PATH is unset.
std::vector<std::string> exec_paths(const std::string& program, bool search_path) {
  if (!search_path || program.find('/') != std::string::npos) return {program};
  const char* raw = ::getenv("PATH");
  std::string_view dirs = raw != nullptr ? std::string_view(raw) : std::string_view("/bin:/usr/bin");
  std::vector<std::string> paths;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    paths.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return paths;
}

}  // namespace

ChildList::Reaped ChildList::reap(pid_t pid) noexcept {
  const std::lock_guard lock(mutex_);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return {kStillRunning, 0};
  if (const auto it = std::ranges::find(children_, pid, &Listed::pid); it != children_.end()) {
    // The keeper wrote it before it ended.
    if (got > 0) status = kept_status(it->report).value_or(status);
    children_.erase(it);
  }
  changed_.notify_all();
  Reaped reaped;
  if (got > 0 && WIFEXITED(status)) reaped.status = WEXITSTATUS(status);
  if (got > 0 && WIFSIGNALED(status)) reaped.signal = WTERMSIG(status);
  return reaped;
}

bool ChildList::open() const {
  const std::lock_guard lock(mutex_);
  return !closed_;
}

void ChildList::close_and_end() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  for (const Listed& child : children_) end_run(child.pid, this);
  changed_.notify_all();
}

bool ChildList::wait_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return children_.empty(); });
}

bool ChildList::listed(pid_t pid) const { return std::ranges::find(children_, pid, &Listed::pid) != children_.end(); }

void ChildList::reap_unlisted(pid_t pid) noexcept {
  if (listed(pid)) return;
  pid_t got;
  do {
    got = ::waitpid(pid, nullptr, WNOHANG);
  } while (got < 0 && errno == EINTR);
}

int ChildList::adopt_orphans() noexcept {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  adopting_.store(true);
  return 0;
}

void ChildList::reap_orphans() noexcept {
  for (;;) {
    std::uint64_t starts = 0;
    {
      const std::lock_guard lock(mutex_);
      starts = starts_;
    }
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) return;
      // No child, so no descendant either: nothing can come here before the
      // next start.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || starts_ != starts; });
      if (starts_ == starts) return;
      continue;
    }
    const pid_t pid = info.si_pid;
    std::unique_lock lock(mutex_);
    if (!listed(pid)) {
      reap_unlisted(pid);
      continue;
    }
    // A listed child is its owner's to reap: until it has, it would be seen
    // again. Unless the id names a listed child still running by now (the
    // one seen was reaped meanwhile and its id taken).
    changed_.wait(lock, [&] {
      siginfo_t again{};
      return !listed(pid) || ::waitid(P_PID, static_cast<id_t>(pid), &again, WEXITED | WNOHANG | WNOWAIT) != 0 ||
             again.si_pid != pid;
    });
  }
}

void ChildList::set_keeper(std::string path, std::chrono::nanoseconds start_limit) {
  const std::lock_guard lock(mutex_);
  keeping_.program = std::move(path);
  keeping_.start_limit = start_limit;
}

void ChildList::set_notice(std::function<void(std::string_view)> say) {
  const std::lock_guard lock(mutex_);
  notice_ = std::move(say);
}

int ChildList::start_kept(const KeptProgram& program, pid_t& pid) noexcept {
  KeeperStart outcome;
  const int rc = start_listed(pid, [&](pid_t& started, UniqueFd& report) noexcept {
    outcome = start_keeper(keeping_, program, started, report);
    return outcome.error;
  });
  if (outcome.trouble != KeeperTrouble::none) say_once(outcome);
  return rc;
}

void ChildList::say_once(const KeeperStart& start) noexcept {
  std::function<void(std::string_view)> say;
  std::string keeper;
  {
    const std::lock_guard lock(mutex_);
    const Said cause{start.trouble, start.step, start.trouble_error};
    if (!notice_ || said_count_ == said_.size() ||
        std::find(said_.begin(), said_.begin() + static_cast<std::ptrdiff_t>(said_count_), cause) !=
            said_.begin() + static_cast<std::ptrdiff_t>(said_count_))
      return;
    said_[said_count_++] = cause;
    try {
      say = notice_;
      keeper = keeping_.program;
    } catch (...) {
      // No room to say it now: the next start with this cause says it.
      --said_count_;
      return;
    }
  }
  try {
    say(keeper_trouble_text(keeper, start));
  } catch (...) {
    // Said as far as there was room; the side that could not start says the
    // rest in its file.
  }
}

std::expected<SpawnedChild, int> spawn_child(const std::string& program,
                                             const std::vector<std::string>& args,
                                             bool search_path, ChildStreams streams, ChildList* list) {
  if (list != nullptr && !list->open()) return std::unexpected(ECANCELED);
  if (list != nullptr && streams.on_terminal) return std::unexpected(EINVAL);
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

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (list != nullptr) {
    // A listed child: the keeper of the program's run, started and listed in
    // one step (never unlisted, so never taken for an orphan, and nothing
    // starts once a stop has closed the list). Everything its start needs
    // is made here: the start allocates nothing.
    const std::vector<std::string> paths = exec_paths(program, search_path);
    const KeeperArguments command(paths, argv.data(), streams.capture_stdout, streams.capture_stderr);
    const KeptProgram kept{command.argv(), environ, out_pipe.second.get(), err_pipe.second.get()};
    if (const int rc = list->start_kept(kept, pid); rc != 0) return std::unexpected(rc);
  } else {
    // On the terminal the child inherits standard input, the process group
    // and the signal settings, as a shell would start it, and every stream
    // that is not captured.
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
    // glibc's posix_spawn reports a failed exec as its result, so a program
    // that cannot run is an error here and never an empty run.
    const int rc =
        search_path ? ::posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), environ)
                    : ::posix_spawn(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (rc != 0) return std::unexpected(rc);
  }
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
      // The stop has come: whatever it wrote, no one works on it now.
      if (child.list != nullptr && !child.list->open()) break;
      // Whatever it wrote is in the pipes now; a descendant may still hold
      // them open, so take only that much.
      out.take_pending();
      err.take_pending();
      CommandOutput run;
      if (child.list != nullptr) {
        // A keeper ends once its run has: how its program ended is what it
        // reported.
        reaper.release();
        const ChildList::Reaped reaped = child.list->reap(child.pid);
        run.end = reaped.status >= 0  ? CommandEnd::exited
                  : reaped.signal > 0 ? CommandEnd::signaled
                                      : CommandEnd::timed_out;
        run.code = reaped.status >= 0 ? reaped.status : -1;
        run.signal = reaped.signal;
      } else if (info.si_code == CLD_EXITED) {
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
    // the list never holds an id that is free for another process and the
    // reaper never meets the child unlisted.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) continue;
      if (const auto reaped = list->reap(pid); reaped.status != ChildList::kStillRunning) return reaped.status;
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

void end_run(pid_t pid, const ChildList* list) {
  if (list == nullptr) return kill_child_group(pid);
  ignore_result(::kill(pid, SIGTERM), "a keeper that has ended needs no signal");
}

void kill_and_reap(const SpawnedChild& child) {
  // A keeper is asked to end its run, and reports how its program ended;
  // one kept without a namespace of its own would leave the run behind if
  // it were killed.
  const int signal = child.list != nullptr ? SIGTERM : SIGKILL;
  if (child.pidfd)
    ignore_result(::syscall(SYS_pidfd_send_signal, child.pidfd.get(), signal, nullptr, 0), "a child that is gone needs no signal");
  else
    ignore_result(::kill(child.pid, signal), "a child that is gone needs no signal");
  ignore_result(wait_exit_status(child.pid, child.list), "a child killed on purpose has no status worth telling");
}

}  // namespace lorquin
