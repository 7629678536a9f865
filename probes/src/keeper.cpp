#include "probes/src/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "probes/src/result.hpp"

namespace lorquin {

namespace {

// The keeper's start runs on this much stack until its exec: a handful of
// system calls.
constexpr std::size_t kStackSize = 64 * 1024;
// Below it, a page that faults rather than letting an overrun write into
// whatever lies there.
constexpr std::size_t kGuardSize = 4096;
// How often a keeper whose start failed is looked at until it is reaped.
constexpr std::chrono::milliseconds kReapPoll{10};

// `fd` moved above the standard descriptors (close-on-exec), so that no
// placing of another onto 0 to 2 overwrites it; -1 stays -1.
int above_std(int fd) noexcept {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ignore_result(::close(fd), "a pipe end just made, copied above");
  return moved;
}

// What the clone's child reads, and the errno it leaves when its exec fails:
// the child shares this memory until then.
struct CloneArgs {
  const char* keeper;
  char* const* argv;
  char* const* envp;
  int from[3];  // the capture pipes and the report, each above 2, or -1
  int error;
};

constexpr int kPlaces[3] = {1, 2, keeper::kReportFd};

// The clone's child, on the stack of the setup and in this process's memory
// until its exec: system calls alone, no library state and nothing of the
// sanitizers, whose records belong to the thread it came from. Each source
// goes to its place (a source already there keeps itself past the exec);
// every other descriptor this process holds without close-on-exec goes to
// the keeper, which closes them.
__attribute__((no_sanitize("address", "undefined"))) int exec_keeper(void* raw) noexcept {
  auto* args = static_cast<CloneArgs*>(raw);
  long rc = 0;
  for (int i = 0; i < 3 && rc >= 0; ++i) {
    const int from = args->from[i], to = kPlaces[i];
    if (from < 0) continue;
    rc = from == to ? ::syscall(SYS_fcntl, to, F_SETFD, 0) : ::syscall(SYS_dup3, from, to, 0);
  }
  if (rc >= 0) ::syscall(SYS_execve, args->keeper, args->argv, args->envp);
  args->error = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

// Clones the keeper's process with every signal blocked, the C library's own
// included, so that no handler of this process runs in the child, on its
// stack and in its memory; the keeper keeps them blocked. The clone returns
// once the child has made its exec or failed.
pid_t clone_blocked(CloneArgs& args, void* stack_top, int flags) noexcept {
  sigset_t all, old;
  sigfillset(&all);
  ignore_result(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, _NSIG / 8), "a full mask cannot be refused");
  const pid_t pid = ::clone(exec_keeper, stack_top, flags, &args);
  const int error = errno;
  ignore_result(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, _NSIG / 8), "the mask it had before");
  errno = error;
  return pid;
}

// What the kernel answers when it gives a process no namespace of its own:
// no right to (EPERM), none built in (EINVAL), or too many (ENOSPC; EUSERS
// before Linux 4.9).
bool namespace_refusal(int error) { return error == EPERM || error == EINVAL || error == ENOSPC || error == EUSERS; }

void reap_started(pid_t pid) noexcept {
  while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
  }
}

// Reaps a keeper whose start failed; it ends by itself once it has ended
// what it started, within its own bound. One that is not reaped by twice
// that is left to the reaper of what this process inherits: a process stuck
// in the kernel can hold the end of its namespace.
void reap_failed(pid_t pid) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + 2 * keeper::kReapLimit;
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG | __WALL);
    if (got != 0 && !(got < 0 && errno == EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    const timespec pause{0, std::chrono::nanoseconds(kReapPoll).count()};
    ignore_result(::nanosleep(&pause, nullptr), "an interrupted pause only looks again sooner");
  }
}

enum class Word { said,
                  ended,
                  late };

// The keeper's word on its program's start, waited for up to `limit`.
Word read_start(int report, std::chrono::nanoseconds limit, keeper::StartReport& word) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const ssize_t n = ::read(report, &word, sizeof word);
    if (n == static_cast<ssize_t>(sizeof word)) return Word::said;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Word::ended;
    if (n > 0) return Word::ended;  // never written in parts: not a keeper's word
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Word::late;
    pollfd ready{report, POLLIN, 0};
    ignore_result(::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000))),
                  "the read says what came");
  }
}

}  // namespace

// The one place that starts keepers, and the setup's keeper of its stack and
// of the kernel's refusal.
struct KeeperStarter {
  static void* stack_top(KeeperSetup& setup) noexcept {
    if (setup.stack_ == nullptr) {
      void* mapped = ::mmap(nullptr, kGuardSize + kStackSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      if (::mprotect(mapped, kGuardSize, PROT_NONE) != 0) {
        ignore_result(::munmap(mapped, kGuardSize + kStackSize), "a mapping never used");
        return nullptr;
      }
      setup.stack_ = mapped;
    }
    return static_cast<char*>(setup.stack_) + kGuardSize + kStackSize;
  }

  static KeeperStart start(KeeperSetup& setup, const KeptProgram& program, pid_t& keeper, UniqueFd& report) noexcept {
    KeeperStart result;
    const auto failed = [&](KeeperTrouble trouble, int error) {
      result.error = error;
      result.trouble = trouble;
      result.trouble_error = error;
      return result;
    };
    if (setup.program.empty()) return failed(KeeperTrouble::not_started, ENOENT);
    void* const top = stack_top(setup);
    if (top == nullptr) return failed(KeeperTrouble::not_started, errno);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return failed(KeeperTrouble::not_started, errno);
    UniqueFd read_end(above_std(ends[0])), write_end(above_std(ends[1]));
    if (!read_end || !write_end) return failed(KeeperTrouble::not_started, EMFILE);

    CloneArgs args{setup.program.c_str(), program.argv, program.envp, {program.stdout_fd, program.stderr_fd, write_end.get()}, 0};
    constexpr int kFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    pid_t pid = -1;
    if (!setup.namespace_refused_) {
      pid = clone_blocked(args, top, kFlags | CLONE_NEWPID);
      if (pid < 0 && namespace_refusal(errno)) {
        // The run goes on in this namespace; a refusal for want of a right or
        // of the kernel's support stays, one for want of room may pass.
        result.trouble = KeeperTrouble::no_namespace;
        result.trouble_error = errno;
        setup.namespace_refused_ = errno == EPERM || errno == EINVAL;
        pid = clone_blocked(args, top, kFlags);
      }
    } else {
      pid = clone_blocked(args, top, kFlags);
    }
    write_end.reset();
    if (pid < 0) return failed(KeeperTrouble::not_started, errno);
    if (args.error != 0) {
      reap_started(pid);
      return failed(KeeperTrouble::not_started, args.error);
    }

    keeper::StartReport word;
    switch (read_start(read_end.get(), setup.start_limit, word)) {
      case Word::said: break;
      case Word::ended:
        reap_failed(pid);
        return failed(KeeperTrouble::silent, ECHILD);
      case Word::late:
        // SIGKILL ends its namespace with it.
        ignore_result(::kill(pid, SIGKILL), "a keeper that has ended needs no signal");
        reap_failed(pid);
        return failed(KeeperTrouble::slow, ETIMEDOUT);
    }
    const auto step = static_cast<keeper::Step>(word.step);
    if (step != keeper::Step::started) {
      reap_failed(pid);
      // The program could not be executed: that is the run's own failure, its
      // caller's to tell; anything else is the keeping's.
      if (step == keeper::Step::exec) {
        result.error = word.error != 0 ? word.error : ENOENT;
        return result;
      }
      result = failed(KeeperTrouble::setup, word.error != 0 ? word.error : EIO);
      result.step = step;
      return result;
    }
    keeper = pid;
    report = std::move(read_end);
    return result;
  }
};

KeeperSetup::~KeeperSetup() {
  if (stack_ != nullptr) ignore_result(::munmap(stack_, kGuardSize + kStackSize), "the process ends its mappings anyway");
}

KeeperArguments::KeeperArguments(const std::vector<std::string>& paths, char* const* argv, bool capture_out,
                                 bool capture_err)
    : streams_(capture_out && capture_err ? "oe"
               : capture_out              ? "o"
               : capture_err              ? "e"
                                          : "-"),
      count_(std::to_string(paths.size())) {
  std::size_t args = 0;
  while (argv[args] != nullptr) ++args;
  argv_.reserve(4 + paths.size() + args);
  argv_.push_back(const_cast<char*>(keeper::kProgramName));
  argv_.push_back(streams_.data());
  argv_.push_back(count_.data());
  for (const std::string& path : paths) argv_.push_back(const_cast<char*>(path.c_str()));
  for (std::size_t i = 0; i < args; ++i) argv_.push_back(argv[i]);
  argv_.push_back(nullptr);
}

KeeperStart start_keeper(KeeperSetup& setup, const KeptProgram& program, pid_t& keeper, UniqueFd& report) noexcept {
  return KeeperStarter::start(setup, program, keeper, report);
}

std::string keeper_trouble_text(std::string_view keeper, const KeeperStart& start) {
  const std::string error = os_error_text(start.trouble_error);
  switch (start.trouble) {
    case KeeperTrouble::none: break;
    case KeeperTrouble::no_namespace: return fmt::format("runs get no process namespace of their own: {}", error);
    case KeeperTrouble::not_started: return fmt::format("{} could not be started: {}", keeper, error);
    case KeeperTrouble::setup: {
      std::string_view what = "start its program";
      switch (start.step) {
        case keeper::Step::arguments: what = "read its command line"; break;
        case keeper::Step::descriptors: what = "set up its descriptors"; break;
        case keeper::Step::signals: what = "watch its signals"; break;
        case keeper::Step::fork: what = "start its program's process"; break;
        case keeper::Step::exec_wait: what = "see its program start"; break;
        case keeper::Step::started:
        case keeper::Step::exec: break;
      }
      return fmt::format("{} could not {}: {}", keeper, what, error);
    }
    case KeeperTrouble::silent: return fmt::format("{} ended before its program started", keeper);
    case KeeperTrouble::slow: return fmt::format("{} did not start its program in time", keeper);
  }
  return {};
}

std::optional<int> kept_status(const UniqueFd& report) noexcept {
  int status = 0;
  if (!report) return std::nullopt;
  for (;;) {
    const ssize_t n = ::read(report.get(), &status, sizeof status);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof status)) return std::nullopt;
    return status;
  }
}

}  // namespace lorquin
