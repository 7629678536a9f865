#include <unistd.h>

#include <cstdio>
#include <exception>

#include "helper/src/main.hpp"

int main() {
  int status = 1;
  // Nothing may end the helper with an uncaught exception: the program then
  // at least flushes and exits with a status of its own.
  lorquin::FailureNote failure;
  try {
    status = lorquin::helper_main();
  } catch (const std::exception& e) {
    failure.take(e);
    lorquin::report_failure("lorquin-helper", failure.what());
  } catch (...) {
    lorquin::report_failure("lorquin-helper", "unknown exception");
  }
  std::fflush(nullptr);
  // _exit: detached side threads may still run, and must never meet static
  // objects that exit() would destroy under them.
  _exit(status);
}
