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
#include <thread>
#include <utility>

#include "probes/src/random.hpp"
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

bool is_mark_entry(std::string_view entry) {
  return entry.starts_with(kRunMarkName) && entry.size() > kRunMarkName.size() && entry[kRunMarkName.size()] == '=';
}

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
// A child that shows neither environment nor command line (an exec that is
// loading its program, a process that is ending) is looked at again after a
// pause, this many times: long enough for either on a loaded machine.
constexpr std::chrono::milliseconds kUnseenPause{20};
constexpr int kMaxUnseenPauses = 25;

// waitid's P_PIDFD (Linux 5.4): exactly the process the descriptor names,
// never one that took its id over.
constexpr idtype_t kWaitPidfd = static_cast<idtype_t>(3);

// "/<pid><file>", relative to an open /proc.
std::array<char, 32> proc_path(pid_t pid, std::string_view file) noexcept {
  std::array<char, 32> path{};
  auto [end, ec] = std::to_chars(path.data(), path.data() + path.size() - 10, pid);
  if (ec != std::errc()) return {};
  std::copy_n(file.data(), std::min<std::size_t>(file.size(), 9), end);
  return path;
}

struct StatHead {
  char state = 0;
  pid_t parent = -1;  // -1 when the file cannot be read
};

// The state and parent of process `pid` from "<pid> (<comm>) <state> <ppid>
// ..." in its stat file under the open /proc. The comm may hold ") "
// itself, so the fields are taken after the last ')'.
StatHead stat_head(int proc_fd, pid_t pid) noexcept {
  const UniqueFd fd(::openat(proc_fd, proc_path(pid, "/stat").data(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::array<char, 512> buf;
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string_view text(buf.data(), static_cast<std::size_t>(n));
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return {};
  text.remove_prefix(paren + 1);
  // " S 1234 ..."
  if (text.size() < 4 || text[0] != ' ' || text[2] != ' ') return {};
  const char state = text[1];
  text.remove_prefix(3);
  pid_t parent = -1;
  if (std::from_chars(text.data(), text.data() + text.size(), parent).ec != std::errc()) return {};
  return {state, parent};
}

// What the environment of a process says of a mark.
enum class Mark { carried,
                  absent,
                  unseen };

// Whether the environment of `pid`, as /proc shows it (the one it was
// started with), holds an entry that begins with `mark` and, when `whole`,
// is nothing more:
//   "A=1\0LORQUIN_RUN_MARK=3f09c2e4a1b87d65.12\0" carries
//   "LORQUIN_RUN_MARK=3f09c2e4a1b87d65.12" and "LORQUIN_RUN_MARK=3f09c2e4a1b87d65."
// Through a buffer of its own and no further than kMaxEnvironRead bytes;
// unseen when it reads empty.
Mark environ_mark(int proc_fd, pid_t pid, std::string_view mark, bool whole) noexcept {
  const UniqueFd fd(::openat(proc_fd, proc_path(pid, "/environ").data(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Mark::absent;
  std::array<char, 4096> buf;
  std::size_t total = 0, matched = 0;
  bool agrees = true;  // the entry read so far agrees with the mark
  while (total < kMaxEnvironRead) {
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), kMaxEnvironRead - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Mark::absent;
    if (n == 0) {
      if (total == 0) return Mark::unseen;
      return agrees && matched == mark.size() ? Mark::carried : Mark::absent;  // a last entry without its NUL
    }
    total += static_cast<std::size_t>(n);
    for (const char c : std::string_view(buf.data(), static_cast<std::size_t>(n))) {
      if (c == '\0') {
        if (agrees && matched == mark.size()) return Mark::carried;
        agrees = true;
        matched = 0;
      } else if (agrees && matched < mark.size() && c == mark[matched]) {
        ++matched;
      } else if (matched < mark.size() || whole) {
        agrees = false;
      }
    }
  }
  return Mark::absent;
}

// Whether /proc shows the process's command line: not while an exec is
// loading its program (nor once it has ended), as with its environment.
bool shows_cmdline(int proc_fd, pid_t pid) noexcept {
  const UniqueFd fd(::openat(proc_fd, proc_path(pid, "/cmdline").data(), O_RDONLY | O_CLOEXEC));
  char byte;
  ssize_t n = -1;
  if (fd) do {
      n = ::read(fd.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The environment's word on the mark. One that reads empty is looked at
// again once the command line shows: it was read while an exec replaced
// it, or the process was given none. Unseen while neither shows: an exec
// under way, or a process that is ending.
Mark mark_of(int proc_fd, pid_t pid, std::string_view mark, bool whole) noexcept {
  const Mark seen = environ_mark(proc_fd, pid, mark, whole);
  if (seen != Mark::unseen) return seen;
  if (!shows_cmdline(proc_fd, pid)) return Mark::unseen;
  const Mark again = environ_mark(proc_fd, pid, mark, whole);
  return again == Mark::unseen ? Mark::absent : again;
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
// through its process descriptor when there is one; does not reap. Without
// one, an orphan the reaper took meanwhile ends the wait, or, when its id
// names a new child already, that child's end or the deadline does.
void wait_ended(pid_t pid, const UniqueFd& pidfd, std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    siginfo_t info{};
    const int rc = pidfd ? ::waitid(kWaitPidfd, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT)
                         : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno != EINTR) return;  // reaped already
    if (info.si_pid != 0 || now >= deadline) return;
    const auto wait = pidfd ? deadline - now : std::min<std::chrono::nanoseconds>(kChildPollInterval, deadline - now);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
    pollfd fd{pidfd.get(), POLLIN, 0};
    ignore_result(::ppoll(pidfd ? &fd : nullptr, pidfd ? 1 : 0, &ts, nullptr), "the loop asks the child again");
  }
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
  Reaped reaped;
  if (const auto it = std::ranges::find(children_, pid, &Listed::pid); it != children_.end()) {
    reaped.run = it->run;
    children_.erase(it);
  }
  changed_.notify_all();
  if (got > 0 && WIFEXITED(status)) reaped.status = WEXITSTATUS(status);
  return reaped;
}

bool ChildList::open() const {
  const std::lock_guard lock(mutex_);
  return !closed_;
}

void ChildList::close_and_kill() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  for (const Listed& child : children_) kill_child_group(child.pid);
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
  std::array<std::uint8_t, 8> raw{};
  std::uint64_t token = 0;
  if (fill_os_random(raw) == raw.size()) {
    for (const std::uint8_t byte : raw) token = token << 8 | byte;
  } else {
    // Only unlike what this process inherited need the token be.
    token = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<std::uint64_t>(::getpid()) << 40;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  {
    const std::lock_guard lock(mutex_);
    char* at = std::copy(kRunMarkName.begin(), kRunMarkName.end(), mark_prefix_.begin());
    *at++ = '=';
    constexpr std::string_view kHex = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) *at++ = kHex[(token >> shift) & 0xf];
    *at++ = '.';
    mark_prefix_size_ = static_cast<std::size_t>(at - mark_prefix_.begin());
  }
  adopting_.store(true);
  return 0;
}

std::uint64_t ChildList::new_run() noexcept { return adopting_.load() ? next_run_.fetch_add(1) : 0; }

std::string ChildList::run_mark(std::uint64_t run) const {
  return std::string(mark_prefix_.data(), mark_prefix_size_) + std::to_string(run);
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

bool ChildList::sweep(std::string_view mark, bool whole, std::chrono::steady_clock::time_point deadline) noexcept {
  const std::lock_guard one_sweep(sweep_);
  const pid_t self = ::getpid();
  int pauses = 0;
  for (int pass = 0; pass < kMaxOrphanPasses; ++pass) {
    std::array<pid_t, kOrphansPerPass> found{};
    std::array<UniqueFd, kOrphansPerPass> pidfds;
    std::size_t count = 0, unseen = 0;
    {
      // Under the list's lock no run's child is unlisted (one that is being
      // started is listed before the lock is let go, one that is being
      // reaped is reaped before), and no unlisted child is reaped by anyone
      // else: an id seen here stays that child's until the lock is let go.
      const std::lock_guard lock(mutex_);
      const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!proc) return false;
      const bool swept = for_each_process(proc.get(), [&](pid_t pid) {
        const StatHead head = stat_head(proc.get(), pid);
        if (head.parent != self || listed(pid)) return;
        if (head.state == 'Z') return reap_unlisted(pid);
        if (count == found.size()) return;
        const Mark seen = mark_of(proc.get(), pid, mark, whole);
        if (seen == Mark::unseen) ++unseen;
        if (seen != Mark::carried) return;
        kill_child_group(pid);
        found[count] = pid;
        pidfds[count].reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        ++count;
      });
      ignore_result(swept, "a process that ended meanwhile is no orphan of ours");
    }
    if (count == 0) {
      if (unseen == 0 || pauses == kMaxUnseenPauses) return true;
      ++pauses;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kUnseenPause, deadline - now));
      continue;
    }
    bool all = true;
    for (std::size_t i = 0; i < count; ++i) {
      wait_ended(found[i], pidfds[i], deadline);
      siginfo_t info{};
      if (pidfds[i]) {
        // Reaped here, or already by the reaper (ECHILD): gone either way.
        if (::waitid(kWaitPidfd, static_cast<id_t>(pidfds[i].get()), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid == 0)
          all = false;
        continue;
      }
      const std::lock_guard lock(mutex_);
      if (::waitid(P_PID, static_cast<id_t>(found[i]), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
        all = false;
      reap_unlisted(found[i]);
    }
    if (!all && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

bool ChildList::end_orphans_of(std::uint64_t run, std::chrono::steady_clock::time_point deadline) noexcept {
  if (run == 0 || !adopting_.load()) return true;
  std::array<char, 64> mark{};
  char* at = std::copy_n(mark_prefix_.data(), mark_prefix_size_, mark.data());
  at = std::to_chars(at, mark.data() + mark.size(), run).ptr;
  return sweep(std::string_view(mark.data(), static_cast<std::size_t>(at - mark.data())), /*whole=*/true, deadline);
}

bool ChildList::end_orphans(std::chrono::steady_clock::time_point deadline) noexcept {
  if (!adopting_.load()) return true;
  return sweep(std::string_view(mark_prefix_.data(), mark_prefix_size_), /*whole=*/false, deadline);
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

  // A run of a list that adopts orphans: the environment with the run's
  // mark first (an inherited entry of that name is dropped), which every
  // descendant takes along.
  const std::uint64_t run = list != nullptr ? list->new_run() : 0;
  std::string mark;
  std::vector<char*> marked;
  char** env = environ;
  if (run != 0) {
    mark = list->run_mark(run);
    marked.push_back(mark.data());
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!is_mark_entry(*entry)) marked.push_back(*entry);
    marked.push_back(nullptr);
    env = marked.data();
  }

  // glibc's posix_spawn reports a failed exec as its result, so a program
  // that cannot run is an error here and never an empty run.
  const auto start = [&](pid_t& started) noexcept {
    return search_path ? ::posix_spawnp(&started, program.c_str(), &actions.value, &attr.value, argv.data(), env)
                       : ::posix_spawn(&started, program.c_str(), &actions.value, &attr.value, argv.data(), env);
  };
  // With a list, started and listed in one step: never unlisted, so never
  // taken for an orphan, and nothing starts once a stop has closed it.
  pid_t pid = -1;
  const int rc = list != nullptr ? list->start_listed(pid, run, start) : start(pid);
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
      // The stop has come: whatever it wrote, no one works on it now.
      if (child.list != nullptr && !child.list->open()) break;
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
      if (const auto reaped = list->reap(pid); reaped.status != ChildList::kStillRunning) {
        ignore_result(list->end_orphans_of(reaped.run, std::chrono::steady_clock::now() + kOrphanWaitLimit),
                      "what outlives its limit is ended again at the stop");
        return reaped.status;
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
