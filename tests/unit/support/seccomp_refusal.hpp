#pragma once
// Refusals a kernel or a container's seccomp profile may make, for the tests
// of what the helper does then: close_range unknown (a kernel before 5.9, a
// profile that does not list it), and a process namespace not permitted (no
// CAP_SYS_ADMIN). A filter installed here holds for the calling thread and
// for every thread and process started after it, for good: tests install it
// in a process of their own.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <vector>

namespace lorquin::testing_support {

enum class Refusal {
  close_range,        // ENOSYS
  new_pid_namespace,  // clone and unshare with CLONE_NEWPID: EPERM; clone3: ENOSYS, so that
                      // the C library falls back to clone, whose flags a filter can see
};

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// The refusal named on a command line ("close_range", "newpid"); false for
// another name.
inline bool refusal_named(std::string_view name, Refusal& refusal) {
  if (name == "close_range") refusal = Refusal::close_range;
  else if (name == "newpid") refusal = Refusal::new_pid_namespace;
  else return false;
  return true;
}

// Installs the refusals: 0, or the errno of the failure.
inline int refuse(const std::vector<Refusal>& refusals) {
  std::vector<sock_filter> code;
  const auto load_nr = [&] { code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))); };
  // Each block begins by loading the call's number and ends where the next
  // block begins when it does not refuse.
  const auto refuse_call = [&](long nr, int error) {
    load_nr();
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
  };
  const auto refuse_flag = [&](long nr, unsigned flag, int error) {
    load_nr();
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 3));
    // The flags' low word (little-endian machines).
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
  };
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  for (const Refusal refusal : refusals) {
    switch (refusal) {
      case Refusal::close_range: refuse_call(SYS_close_range, ENOSYS); break;
      case Refusal::new_pid_namespace:
        refuse_call(SYS_clone3, ENOSYS);
        refuse_flag(SYS_clone, CLONE_NEWPID, EPERM);
        refuse_flag(SYS_unshare, CLONE_NEWPID, EPERM);
        break;
    }
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) return 0;
  // Without CAP_SYS_ADMIN a filter needs no_new_privs first.
  if (errno != EACCES || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 ? 0 : errno;
}

}  // namespace lorquin::testing_support
