#pragma once
// Which lock waits were told, for a test that wants a waiter held up on a
// lock: a waiter retries without blocking in flock(2), so /proc/locks never
// shows it, and its notice is the sign that it waits.
#include <map>
#include <mutex>
#include <string>

#include "probes/src/files.hpp"

namespace lorquin::testing_support {

// While it lives, counts the notices of lock waits (set_lock_wait_notice) by
// lock path: a count that rose means a waiter has waited kLockWait.notice_after.
class ToldLockWaits {
 public:
  ToldLockWaits() { set_lock_wait_notice(&record); }
  ~ToldLockWaits() {
    set_lock_wait_notice(nullptr);
    const std::lock_guard lock(mutex());
    counts().clear();
  }
  ToldLockWaits(const ToldLockWaits&) = delete;
  ToldLockWaits& operator=(const ToldLockWaits&) = delete;

  int count(const std::string& lock_path) const {
    const std::lock_guard lock(mutex());
    const auto it = counts().find(lock_path);
    return it == counts().end() ? 0 : it->second;
  }

 private:
  static void record(const std::string& lock_path) {
    const std::lock_guard lock(mutex());
    ++counts()[lock_path];
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, int>& counts() {
    static std::map<std::string, int> c;
    return c;
  }
};

}  // namespace lorquin::testing_support
