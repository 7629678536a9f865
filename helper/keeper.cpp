// lorquin-keeper: the first process of one run of an outside program, started
// by the helper (probes/src/keeper.hpp) with the command line, descriptors and
// report of probes/src/keeper_protocol.hpp.
//
// Where the kernel gives the run a process namespace of its own, the keeper is
// its first process (pid 1): everything the program starts, in a session, an
// environment or under a name of its own, stays in that namespace, and
// kill(-1, SIGKILL) from here reaches the run's processes and no others. When
// the keeper ends, however it ends (its run over, SIGKILL from outside, the
// helper gone, which sends it SIGKILL), the kernel ends every process of the
// namespace. Nothing is read from /proc for it.
//
// Where the kernel refuses the namespace, the keeper runs in the helper's and
// is the reaper of its descendants: it ends the program's process group, and
// the children it lists in /proc only where /proc is verified to be its own
// namespace's, so that no number read there can name another process. It
// never sends kill(-1) there. Descendants that left the group are then ended
// only as far as /proc lets it find them, and none but the program when the
// keeper is killed from outside: the namespace is what holds a run.
//
// A run ends when its program ends, when the keeper is asked to end it
// (SIGTERM), or when its starter is gone (no reader of the report). Every
// wait on the way out is bounded; the program's wait status is reported
// last.
//
// Small on purpose: linked statically, no exceptions, no allocation, nothing
// of the C++ runtime; only system calls.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "probes/src/keeper_protocol.hpp"
#include "probes/src/result.hpp"

extern char** environ;

namespace lorquin::keeper {
namespace {

// Reaps per round of waiting: a run that forks without pause still lets the
// keeper look at its signals.
constexpr int kMaxReapsPerRound = 1024;
// Descriptors looked at per poll when close_range is refused.
constexpr int kSweepBatch = 256;
// Beyond the kernel's own ceiling (fs.nr_open, 1,048,576 by default) no
// descriptor can be open.
constexpr rlim_t kMaxSweptFds = 1u << 20;
// The longest single sleep while the end is reaped.
constexpr std::int64_t kReapPollMs = 100;

std::int64_t now_ms() noexcept {
  timespec ts{};
  ignore_result(::clock_gettime(CLOCK_MONOTONIC, &ts), "the monotonic clock is always there");
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

template <typename Rep, typename Period>
constexpr std::int64_t ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

[[nodiscard]] bool write_whole(int fd, const void* data, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

// The start's verdict to the starter; a starter that is gone needs none.
void report_start(Step step, int error) noexcept {
  const StartReport word{static_cast<int>(step), error};
  ignore_result(write_whole(kReportFd, &word, sizeof word), "a starter that is gone hears nothing");
}

// What the command line says (protocol header); false when it says it wrong.
struct Command {
  bool capture_out = false;
  bool capture_err = false;
  char* const* paths = nullptr;  // `count` of them
  int count = 0;
  char* const* argv = nullptr;  // null ended
};

[[nodiscard]] bool read_command(int argc, char** argv, Command& command) noexcept {
  if (argc < 4) return false;
  const std::string_view streams = argv[1];
  if (streams != "-" && streams != "o" && streams != "e" && streams != "oe") return false;
  command.capture_out = streams.find('o') != std::string_view::npos;
  command.capture_err = streams.find('e') != std::string_view::npos;
  const std::string_view count = argv[2];
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), command.count);
  if (ec != std::errc() || end != count.data() + count.size() || command.count < 1 || command.count > kMaxPaths)
    return false;
  // At least the program's argv[0] after the paths.
  if (argc - 3 - command.count < 1) return false;
  command.paths = argv + 3;
  command.argv = argv + 3 + command.count;
  return true;
}

// Closes every descriptor from `first` on. Where close_range is refused (a
// kernel before 5.9, a seccomp profile), polls them in batches, a call per
// kSweepBatch descriptors up to the descriptor limit: the kernel marks those
// that are not open, and the rest are closed.
[[nodiscard]] bool close_from(int first) noexcept {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t bound = limit.rlim_cur == RLIM_INFINITY ? kMaxSweptFds : std::min(limit.rlim_cur, kMaxSweptFds);
  std::array<pollfd, kSweepBatch> batch;
  for (rlim_t base = static_cast<rlim_t>(first); base < bound; base += kSweepBatch) {
    const auto count = static_cast<nfds_t>(std::min<rlim_t>(kSweepBatch, bound - base));
    for (nfds_t i = 0; i < count; ++i) batch[i] = pollfd{static_cast<int>(base + i), 0, 0};
    const bool polled = ::poll(batch.data(), count, 0) >= 0;
    for (nfds_t i = 0; i < count; ++i)
      if (!polled || (batch[i].revents & POLLNVAL) == 0) ignore_result(::close(batch[i].fd), "a descriptor that was not open needs no closing");
  }
  return true;
}

// The standard descriptors: the null device on 0 and on each of 1 and 2 that
// carries no capture pipe; the report is kept from the program; nothing else
// inherited stays open.
[[nodiscard]] int set_up_descriptors(const Command& command) noexcept {
  if (::fcntl(kReportFd, F_SETFD, FD_CLOEXEC) != 0) return errno;
  if (!close_from(kReportFd + 1)) return errno;
  // Not close-on-exec: where it lands on a free one of 0 to 2 (the starter
  // had none there), that one is a place the null device belongs, and it
  // stays there for the program.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return errno;
  int error = 0;
  if (::dup2(null, 0) < 0 || (!command.capture_out && ::dup2(null, 1) < 0) ||
      (!command.capture_err && ::dup2(null, 2) < 0))
    error = errno;
  if (null > 2) ignore_result(::close(null), "the null device is open on 0 to 2 now");
  return error;
}

// Whether the starter still holds the report's read end: a pipe's write end
// polls as an error once no one can read it.
[[nodiscard]] bool starter_gone() noexcept {
  pollfd report{kReportFd, 0, 0};
  return ::poll(&report, 1, 0) > 0 && (report.revents & (POLLERR | POLLNVAL)) != 0;
}

// Where the keeper runs in the helper's namespace: whether the /proc mounted
// here is its own namespace's, so that an id read there names the process
// this keeper means. /proc/self/status lists the keeper's ids from the
// namespace of that /proc down to its own: exactly one, its own, only where
// they are the same.
[[nodiscard]] bool proc_is_own() noexcept {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 8192> buf;
  std::size_t size = 0;
  for (ssize_t n = 1; n > 0 && size < buf.size();) {
    n = ::read(fd, buf.data() + size, buf.size() - size);
    if (n > 0) size += static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) n = 1;
  }
  ignore_result(::close(fd), "a file only read");
  std::string_view text(buf.data(), size);
  constexpr std::string_view kField = "\nNSpid:";
  const std::size_t at = text.find(kField);
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + kField.size());
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
  pid_t listed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), listed);
  return ec == std::errc() && end == text.data() + text.size() && listed == ::getpid();
}

// The parent of process `pid` from "<pid> (<comm>) <state> <ppid> ..." in its
// stat file under the open /proc; -1 when it cannot be read. The comm may
// hold ") " itself, so the fields are taken after the last ')'.
pid_t parent_of(int proc_fd, pid_t pid) noexcept {
  std::array<char, 32> path{};
  const auto [end, ec] = std::to_chars(path.data(), path.data() + path.size() - 6, pid);
  if (ec != std::errc()) return -1;
  constexpr std::string_view kStat = "/stat";
  std::copy(kStat.begin(), kStat.end(), end);
  const int fd = ::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::array<char, 512> buf;
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  ignore_result(::close(fd), "a file only read");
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

// SIGKILL to every child of this process that /proc lists (a /proc verified
// to be this namespace's). A child is unreaped until this process reaps it,
// and nothing else reaps here: the id it has is its own.
void kill_listed_children() noexcept {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  const pid_t self = ::getpid();
  alignas(dirent64) std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::getdents64(proc, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      pid_t pid = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec == std::errc() && end == name.data() + name.size() && pid > 0 && parent_of(proc, pid) == self)
        ignore_result(::kill(pid, SIGKILL), "a child that has ended needs no signal");
    }
  }
  ignore_result(::close(proc), "a directory only read");
}

struct Run {
  bool own_namespace = false;  // pid 1 of a namespace of its own
  bool own_proc = false;       // else: whether /proc may be listed
  int signals = -1;            // SIGTERM and SIGCHLD, read here
  pid_t program = -1;          // until it is reaped
  bool program_ended = false;
  int status = kUnknownStatus;  // the program's wait status, once reaped
};

// SIGKILL to what is left of the run.
void kill_run(const Run& run) noexcept {
  if (run.own_namespace) {
    // Every process of this namespace but its first.
    ignore_result(::kill(-1, SIGKILL), "a namespace with no other process needs no signal");
    return;
  }
  // The program's group, while the program is unreaped and its id can name
  // no other group; then the children /proc lists, where it is this
  // namespace's.
  if (run.program > 0) ignore_result(::kill(-run.program, SIGKILL), "a group that is gone needs no signal");
  if (run.own_proc) kill_listed_children();
}

// Reaps what has ended, up to kMaxReapsPerRound; the program too with
// `take_program`, else its end is only noted. False once no child is left.
bool reap_ended(Run& run, bool take_program) noexcept {
  for (int i = 0; i < kMaxReapsPerRound; ++i) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) return errno != ECHILD;
    const pid_t pid = info.si_pid;
    if (pid == 0) return true;  // none has ended
    if (pid == run.program) {
      run.program_ended = true;
      if (!take_program) return true;
      // Its group goes first: while the program is unreaped its id names
      // that group alone.
      if (!run.own_namespace) ignore_result(::kill(-pid, SIGKILL), "a group that is gone needs no signal");
    }
    int raw = 0;
    if (::waitpid(pid, &raw, __WALL) == pid && pid == run.program) {
      run.status = raw;
      run.program = -1;
    }
  }
  return true;
}

// Reads what the signal descriptor holds; whether SIGTERM was among it.
[[nodiscard]] bool drain_signals(int signals) noexcept {
  bool asked_to_end = false;
  std::array<signalfd_siginfo, 16> got;
  for (int round = 0; round < 16; ++round) {
    const ssize_t n = ::read(signals, got.data(), sizeof got);
    if (n <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof got[0]; ++i)
      if (got[i].ssi_signo == SIGTERM) asked_to_end = true;
  }
  return asked_to_end;
}

// Ends the run: SIGKILL to what is left of it, again each round for whatever
// a fork in flight brought in, and reaps until no child is left or
// kReapLimit has passed.
void end_run(Run& run) noexcept {
  const std::int64_t deadline = now_ms() + ms(kReapLimit);
  for (;;) {
    kill_run(run);
    if (!reap_ended(run, /*take_program=*/true)) return;
    const std::int64_t left = deadline - now_ms();
    if (left <= 0) return;
    pollfd watched{run.signals, POLLIN, 0};
    ignore_result(::poll(&watched, 1, static_cast<int>(std::min(left, kReapPollMs))), "every round looks again");
    ignore_result(drain_signals(run.signals), "the run ends already");
  }
}

// The program, in the keeper's child: in a process group of its own, killed
// when the keeper ends, with the signal mask cleared and SIGPIPE at its
// default. On a failed exec its errno goes through `exec_error`.
[[noreturn]] void run_program(const Command& command, pid_t keeper, int exec_error) noexcept {
  int err = 0;
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) err = errno;
  // The keeper ended before the line above took hold.
  if (err == 0 && ::getppid() != keeper) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);
  if (err == 0 && (::sigaction(SIGPIPE, &dfl, nullptr) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0))
    err = errno;
  if (err == 0) {
    // As execvp goes through PATH: on to the next path where this one
    // names nothing that runs, EACCES when one was found but refused.
    bool denied = false;
    for (int i = 0; i < command.count; ++i) {
      ::execve(command.paths[i], command.argv, environ);
      err = errno;
      if (err == EACCES) {
        denied = true;
        continue;
      }
      if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
        denied = false;
        break;
      }
    }
    if (denied) err = EACCES;
    if (err == 0) err = ENOENT;
  }
  ignore_result(write_whole(exec_error, &err, sizeof err), "the keeper takes a pipe closed without a word for a started program");
  ::_exit(127);
}

// Starts the program and waits for its exec: Step::started, or the step that
// failed with its errno in `error`.
[[nodiscard]] Step start_program(const Command& command, Run& run, int& error) noexcept {
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    error = errno;
    return Step::fork;
  }
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    error = errno;
    ignore_result(::close(exec_pipe[0]), "a pipe never used");
    ignore_result(::close(exec_pipe[1]), "a pipe never used");
    return Step::fork;
  }
  if (child == 0) run_program(command, self, exec_pipe[1]);
  run.program = child;
  ignore_result(::close(exec_pipe[1]), "the program's copy closes at its exec");
  // The program has its own copies: the capture pipes end when its side of
  // them does.
  for (int fd = 0; fd <= 2; ++fd) ignore_result(::close(fd), "the program holds its standard streams itself");
  pollfd exec_word{exec_pipe[0], POLLIN, 0};
  const int ready = ::poll(&exec_word, 1, static_cast<int>(ms(kExecLimit)));
  int exec_errno = 0;
  ssize_t n = 0;
  if (ready > 0) {
    do {
      n = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
  }
  ignore_result(::close(exec_pipe[0]), "read to its end");
  if (ready <= 0) {
    error = ready == 0 ? ETIMEDOUT : errno;
    return Step::exec_wait;
  }
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    error = exec_errno;
    return Step::exec;
  }
  return Step::started;
}

int keep(int argc, char** argv) noexcept {
  // Nothing ends the keeper but SIGKILL: the starter blocked every signal
  // before the exec, and the two heeded are read from a descriptor. (As the
  // first process of a namespace, a signal with no handler would not even
  // reach it.) Blocked again here in case a starter did not.
  sigset_t all;
  sigfillset(&all);
  ignore_result(::sigprocmask(SIG_SETMASK, &all, nullptr), "filling the mask cannot fail");
  // Children must stay waitable, whatever the starter did with SIGCHLD.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ignore_result(::sigaction(SIGCHLD, &dfl, nullptr), "SIGCHLD always takes its default");
  // The helper's thread that started this keeper ends only once the run is
  // reaped; if it is gone, so is the run. Checked again below, for an end
  // that came before this line.
  ignore_result(::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0), "the report's reader is watched as well");

  Command command;
  if (!read_command(argc, argv, command)) {
    report_start(Step::arguments, EINVAL);
    return 0;
  }
  if (const int error = set_up_descriptors(command); error != 0) {
    report_start(Step::descriptors, error);
    return 0;
  }
  if (starter_gone()) return 0;

  Run run;
  run.own_namespace = ::getpid() == 1;
  if (!run.own_namespace) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      report_start(Step::signals, errno);
      return 0;
    }
    run.own_proc = proc_is_own();
  }
  sigset_t heeded;
  sigemptyset(&heeded);
  sigaddset(&heeded, SIGTERM);
  sigaddset(&heeded, SIGCHLD);
  run.signals = ::signalfd(-1, &heeded, SFD_CLOEXEC | SFD_NONBLOCK);
  if (run.signals < 0) {
    report_start(Step::signals, errno);
    return 0;
  }

  int error = 0;
  const Step step = start_program(command, run, error);
  if (step != Step::started) {
    end_run(run);
    report_start(step, error);
    return 0;
  }
  report_start(Step::started, 0);

  // Until the program ends, or the run is to end: SIGTERM, or no reader of
  // the report (the starter is gone). What ends meanwhile is reaped at once.
  std::array<pollfd, 2> watched = {pollfd{run.signals, POLLIN, 0}, pollfd{kReportFd, 0, 0}};
  for (bool ending = false; !ending;) {
    ignore_result(reap_ended(run, /*take_program=*/false), "the program is a child until it is reaped");
    if (run.program_ended) break;
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
    if ((watched[1].revents & (POLLERR | POLLNVAL)) != 0) ending = true;
    if ((watched[0].revents & POLLIN) != 0 && drain_signals(run.signals)) ending = true;
  }
  end_run(run);
  ignore_result(write_whole(kReportFd, &run.status, sizeof run.status), "a starter that is gone needs no status");
  return 0;
}

}  // namespace
}  // namespace lorquin::keeper

int main(int argc, char** argv) { return lorquin::keeper::keep(argc, argv); }
