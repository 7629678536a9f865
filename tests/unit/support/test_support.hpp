#pragma once
// Scratch directories and environment overrides for the unit tests, and how
// long a test waits.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lorquin::testing_support {

namespace fs = std::filesystem;

// How long a test waits for what it asserts (a file, a process's end, a
// reply) before it gives up. A wait that succeeds ends as soon as its
// condition holds, so the bound costs nothing and is set far beyond what a
// machine running several times its processors' worth of other work takes.
inline constexpr std::chrono::seconds kPatience{120};
// A time limit of the code under test that is not the test's subject: longer
// than anything a test waits for, so that only a limit the test shortens on
// purpose can end a wait, however slow the machine.
inline constexpr std::chrono::minutes kUnhurried{10};

#ifdef LORQUIN_KEEPER_PATH
// The keeper that the runs a test starts begin with: the one this build made.
inline constexpr const char* kKeeper = LORQUIN_KEEPER_PATH;
#endif

// Polls until `done` holds, for at most `limit`; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lorquin-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ScopedEnv(const char* name, const fs::path& value) : ScopedEnv(name, value.string().c_str()) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// Signals at their default action in this process while it lives, and so in
// every program it starts meanwhile: a program started with a signal ignored
// (under nohup, or as a shell's background job) hands that on to all it
// starts, and a test that looks for a signal's effect must not depend on how
// the test run was started.
class DefaultSignals {
 public:
  explicit DefaultSignals(std::initializer_list<int> signals) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int signal : signals) {
      Saved saved{signal, {}};
      if (::sigaction(signal, &dfl, &saved.action) == 0) saved_.push_back(saved);
    }
  }
  ~DefaultSignals() {
    for (const Saved& saved : saved_) ::sigaction(saved.signal, &saved.action, nullptr);
  }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

 private:
  struct Saved {
    int signal;
    struct sigaction action;
  };
  std::vector<Saved> saved_;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string write_script(const fs::path& path, const std::string& body,
                                fs::perms perms = fs::perms::owner_all) {
  spit(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, perms);
  return path.string();
}

// This process's address space in bytes, as the kernel counts it against RLIMIT_AS.
inline std::size_t vm_size_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> kib) return kib << 10;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  std::abort();
}

}  // namespace lorquin::testing_support

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <initializer_list>

#include <fmt/format.h>

namespace lorquin::testing_support {

// For the calling thread, until the end of the scope, root no longer reads
// what a file's mode forbids (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave
// its effective set), so a directory of mode 000 cannot be listed. A thread
// started meanwhile inherits the same. Nothing changes for a caller that
// lacks them.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (::syscall(SYS_capget, &header_, saved_.data()) != 0) return;
    auto dropped = saved_;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      dropped[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    active_ = ::syscall(SYS_capset, &header_, dropped.data()) == 0;
  }
  ~WithoutReadOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_.data());
  }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> saved_{};
  bool active_ = false;
};

// Until the end of the scope, this process may open only `left` more
// descriptors: the soft RLIMIT_NOFILE stands just above the lowest free
// descriptor number. As when a busy process reaches its limit.
class DescriptorsLeft {
 public:
  explicit DescriptorsLeft(int left) {
    // The sanitizers check a dynamic type the first time they meet it, and
    // need a pipe to look: the formatter's buffer is met here, while there
    // is a descriptor for it.
    if (fmt::format("{}", left).empty()) std::abort();
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit edge = saved_;
    edge.rlim_cur = static_cast<rlim_t>(lowest + left);
    ::setrlimit(RLIMIT_NOFILE, &edge);
  }
  ~DescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorsLeft(const DescriptorsLeft&) = delete;
  DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

 private:
  rlimit saved_{};
};

// Standard error goes to a file of the test's own until the end of the
// scope, so that a test can wait for a line a thread writes there and read
// every line written.
class StderrToFile {
 public:
  StderrToFile() {
    std::string pattern = (fs::temp_directory_path() / "lorquin-stderr-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    path_ = pattern;
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // Everything written so far.
  std::string text() const {
    ::fflush(stderr);
    return slurp(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace lorquin::testing_support

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace lorquin::testing_support {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child that, when we are root, first drops to the
// unprivileged user, so permission checks apply. True when `body` returned true.
inline bool run_unprivileged(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0))
      ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lets the unprivileged user traverse the directories from `dir` up to the
// temporary directory.
inline void open_for_others(const fs::path& dir) {
  for (fs::path p = dir; p != fs::temp_directory_path() && p.has_relative_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read | fs::perms::group_exec | fs::perms::group_read, fs::perm_options::add);
}

}  // namespace lorquin::testing_support
