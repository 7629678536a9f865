// Runs a program under the refusals of seccomp_refusal.hpp, for the
// black-box tests of the helper on a kernel or in a container that makes
// them; never installed.
//   seccomp-refuse close_range,newpid -- PROGRAM ARG...
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "tests/unit/support/seccomp_refusal.hpp"

int main(int argc, char** argv) {
  using lorquin::testing_support::Refusal;
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    std::fprintf(stderr, "usage: seccomp-refuse close_range|newpid[,...] -- PROGRAM ARG...\n");
    return 2;
  }
  std::vector<Refusal> refusals;
  std::string_view names = argv[1];
  while (!names.empty()) {
    const std::size_t comma = names.find(',');
    Refusal refusal{};
    if (!lorquin::testing_support::refusal_named(names.substr(0, comma), refusal)) {
      std::fprintf(stderr, "seccomp-refuse: unknown refusal in %s\n", argv[1]);
      return 2;
    }
    refusals.push_back(refusal);
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  const int error = lorquin::testing_support::refuse(refusals);
  if (error != 0) {
    std::fprintf(stderr, "seccomp-refuse: %s\n", std::strerror(error));
    return 1;
  }
  ::execvp(argv[3], argv + 3);
  std::fprintf(stderr, "seccomp-refuse: %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
