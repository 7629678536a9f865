#pragma once
// The keeper of the build before, kept here as the baseline of
// bench/keeper_start.cpp: a fork of the whole starting process, which never
// execs and keeps the run from the fork on. Its code as it was, moved into
// a namespace of its own; not used by any program.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>

#include "probes/src/files.hpp"
#include "probes/src/result.hpp"

namespace lorquin::fork_keeper {

// Everything a keeper needs, made before the fork.
struct KeptProgram {
  // The paths tried in turn, as execvp tries the directories of PATH; null
  // ended. The first that executes is the run's program.
  const char* const* paths = nullptr;
  char* const* argv = nullptr;  // null ended
  char* const* envp = nullptr;  // null ended
  int stdout_fd = -1;           // the write end it writes to, or -1: the null device
  int stderr_fd = -1;
};

namespace {

// One int through a pipe: four bytes are written and read whole (below
// PIPE_BUF).
[[nodiscard]] bool write_int(int fd, int value) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd, &value, sizeof value);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof value);
  }
}

[[nodiscard]] bool read_int(int fd, int& value) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, &value, sizeof value);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof value);
  }
}

// `fd` moved above the standard descriptors (close-on-exec), so that no
// dup2 onto 0-2 overwrites it; -1 stays -1.
int above_std(int fd) noexcept {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ignore_result(::close(fd), "a descriptor of the null device, or a pipe end just made");
  return moved;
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

// SIGKILL to every child of this process that /proc lists, through buffers
// of its own; false when /proc cannot be listed.
bool kill_children(pid_t self) noexcept {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  alignas(dirent64) std::array<char, 8192> buf;
  bool listed = true;
  for (;;) {
    const ssize_t n = ::getdents64(proc, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      listed = n == 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      pid_t pid = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      // A child is unreaped until this process reaps it: its id is its own.
      if (ec == std::errc() && end == name.data() + name.size() && pid > 0 && parent_of(proc, pid) == self)
        ignore_result(::kill(pid, SIGKILL), "a child that has ended needs no signal");
    }
  }
  ignore_result(::close(proc), "a directory only read");
  return listed;
}

// Reaps `pid`, a child of the keeper that has ended; the program's wait
// status goes to `status`. The program's process group has its SIGKILL
// first: while the program is unreaped its id names that group alone.
void reap(pid_t pid, pid_t program, int& status) noexcept {
  if (pid == program) ignore_result(::kill(-program, SIGKILL), "a group that is gone needs no signal");
  int raw = 0;
  while (::waitpid(pid, &raw, __WALL) < 0 && errno == EINTR) {
  }
  if (pid == program) status = raw;
}

// The next child that has ended, left unreaped; 0 when none has (or none
// is left, or with `block` the wait failed).
pid_t next_ended(bool block) noexcept {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | __WALL | (block ? 0 : WNOHANG)) == 0) return info.si_pid;
    if (errno != EINTR) return 0;
  }
}

// Ends what is left of the run: every child of the keeper, again for
// whatever their end re-parents here, until none is left; each is reaped.
// Without /proc the children cannot be told, so what is left then is left
// to the reaper above.
void end_everything(pid_t program, int& status) noexcept {
  const pid_t self = ::getpid();
  for (;;) {
    if (!kill_children(self)) return;
    pid_t ended = next_ended(/*block=*/true);
    if (ended == 0) return;  // no child, so no descendant either
    // What else has ended, before /proc is listed again.
    for (; ended != 0; ended = next_ended(/*block=*/false)) reap(ended, program, status);
  }
}

// The run's program, in the keeper's child: in a process group of its own,
// killed when the keeper ends, with the signal mask cleared and SIGPIPE at
// its default. On a failed exec, its errno goes through `exec_error`.
[[noreturn]] void run_program(const KeptProgram& program, pid_t keeper, int exec_error) noexcept {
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
    for (const char* const* path = program.paths; *path != nullptr; ++path) {
      ::execve(*path, program.argv, program.envp);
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
  ignore_result(write_int(exec_error, err), "the keeper takes a pipe closed without a word for a started program");
  ::_exit(127);
}

// The keeper of one run, in the starter's child; `report` is the write end of
// its report. Never returns.
[[noreturn]] void keep(const KeptProgram& program, int report) noexcept {
  // Nothing ends the keeper but SIGKILL: every other signal stays pending,
  // and the two it heeds are read from a descriptor.
  sigset_t all;
  sigfillset(&all);
  ignore_result(::sigprocmask(SIG_SETMASK, &all, nullptr), "filling the mask cannot fail");
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Children must stay waitable, whatever the starter did with SIGCHLD.
  ignore_result(::sigaction(SIGCHLD, &dfl, nullptr), "SIGCHLD always takes its default");
  const auto fail = [report](int err) {
    ignore_result(write_int(report, err), "a starter that is gone needs no word");
    ::_exit(0);
  };

  // The program's standard streams: the null device, or the captured pipes.
  // Every source is above 2 first, so no dup2 overwrites another's source.
  const int null_in = above_std(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int null_out = above_std(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in < 0 || null_out < 0) fail(errno);
  if (::dup2(null_in, 0) < 0 || ::dup2(program.stdout_fd >= 0 ? program.stdout_fd : null_out, 1) < 0 ||
      ::dup2(program.stderr_fd >= 0 ? program.stderr_fd : null_out, 2) < 0)
    fail(errno);
  // Nothing else the starter holds stays open here: no pipe of another run,
  // whose end would wait for this one, and no reader of this report, whose
  // absence says that the starter is gone.
  if ((report > 3 && ::close_range(3, static_cast<unsigned>(report) - 1, 0) != 0) ||
      ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0) != 0)
    fail(errno);

  sigset_t heeded;
  sigemptyset(&heeded);
  sigaddset(&heeded, SIGTERM);
  sigaddset(&heeded, SIGCHLD);
  const int signals = ::signalfd(-1, &heeded, SFD_CLOEXEC);
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(errno);
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) fail(errno);

  const pid_t self = ::getpid();
  // A bare fork: this copy of a threaded program runs no fork handlers.
  const long forked = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (forked < 0) fail(errno);
  if (forked == 0) run_program(program, self, exec_pipe[1]);
  const auto child = static_cast<pid_t>(forked);
  ignore_result(::close(exec_pipe[1]), "the program's copy closes at its exec");
  int exec_error = 0;
  if (read_int(exec_pipe[0], exec_error)) {
    while (::waitpid(child, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    fail(exec_error);
  }
  ignore_result(::close(exec_pipe[0]), "read to its end");
  ignore_result(write_int(report, 0), "a starter that is gone is seen below");
  // The captured pipes end when the program's side of them does.
  for (int fd = 0; fd <= 2; ++fd) ignore_result(::close(fd), "the program has its own copies");

  // Until the program ends, or the run is to end: SIGTERM, or no reader of
  // the report (the starter is gone). What ends meanwhile is reaped at once.
  int status = 0;
  bool running = true;
  std::array<pollfd, 2> watched = {pollfd{signals, POLLIN, 0}, pollfd{report, 0, 0}};
  for (bool ending = false; running && !ending;) {
    for (pid_t ended; (ended = next_ended(/*block=*/false)) != 0;) {
      reap(ended, child, status);
      if (ended == child) running = false;
    }
    if (!running) break;
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      ending = errno != EINTR;
      continue;
    }
    if (watched[1].revents != 0) ending = true;
    if ((watched[0].revents & POLLIN) != 0) {
      std::array<signalfd_siginfo, 8> got;
      const ssize_t n = ::read(signals, got.data(), sizeof got);
      for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof got[0]); ++i)
        if (got[static_cast<std::size_t>(i)].ssi_signo == SIGTERM) ending = true;
    }
  }
  if (running) ignore_result(::kill(-child, SIGKILL), "the program's group goes first; its children follow");
  end_everything(child, status);
  ignore_result(write_int(report, status), "a starter that is gone needs no status");
  ::_exit(0);
}

}  // namespace

inline int start_keeper(const KeptProgram& program, pid_t& keeper, UniqueFd& report) noexcept {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  UniqueFd read_end(above_std(ends[0])), write_end(above_std(ends[1]));
  if (!read_end || !write_end) return EMFILE;
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) keep(program, write_end.get());
  write_end.reset();
  int started = 0;
  // A keeper that ended before saying anything was killed.
  if (!read_int(read_end.get(), started)) started = ECHILD;
  if (started != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return started;
  }
  ignore_result(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), "a blocking read waits only for a keeper's end");
  keeper = pid;
  report = std::move(read_end);
  return 0;
}

inline std::optional<int> kept_status(const UniqueFd& report) noexcept {
  int status = 0;
  if (!report || !read_int(report.get(), status)) return std::nullopt;
  return status;
}

}  // namespace lorquin::fork_keeper
