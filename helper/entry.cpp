#include <unistd.h>

#include <cstdio>

#include "helper/src/main.hpp"

int main() {
  const int status = lorquin::helper_main();
  std::fflush(nullptr);
  // _exit: detached side threads may still run, and must never meet static
  // objects that exit() would destroy under them.
  _exit(status);
}
