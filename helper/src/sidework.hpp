#pragma once
// The helper's side threads and what its stop must end and wait for. A thread
// the system refuses (a pids cgroup, the thread limit) is a reason its caller
// records, never an exception that ends the helper; the children the side
// steps start are listed so that the stop can end them with their process
// groups; and work that the exit must not cut short (reaping a child,
// removing a scratch directory, writing a file the stop then removes) holds a
// ticket the stop waits for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "probes/src/process.hpp"

namespace lorquin {

// How long the stop waits for the children it has killed to be reaped and
// for the tickets to be dropped. Killed children end at once; this bounds a
// side thread that is stuck elsewhere.
inline constexpr std::chrono::seconds kStopWaitLimit{5};

class SideWork : public std::enable_shared_from_this<SideWork> {
 public:
  // One piece of side work in progress, from its `begin` until the ticket is
  // dropped (or reset). Moves to the thread that does the work.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { reset(); }
    void reset();

   private:
    friend class SideWork;
    explicit Ticket(std::shared_ptr<SideWork> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<SideWork> owner_;
  };

  // Taken on the main thread before the thread that does the work is
  // started, so that a stop right after the start still waits for it.
  [[nodiscard]] Ticket begin();

  // The children of the side steps; closed by `stop`.
  ChildList& children() { return children_; }

  // Refuses further children, sends SIGKILL to the process group of every
  // listed one, and waits until all have been reaped by their owners and
  // every ticket has been dropped, or until `limit` has passed. True when
  // nothing is left.
  bool stop(std::chrono::nanoseconds limit);

 private:
  void end_one();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t busy_ = 0;
  ChildList children_;
};

// Starts `body` on a detached thread. When the system refuses the thread:
// its reason as "{name} thread: {os error}", for the caller to record
// ("routing thread: Resource temporarily unavailable (os error 11)"). An
// exception that escapes `body` ends only that thread; it is written to
// standard error as "{name} thread: {what}".
[[nodiscard]] std::optional<std::string> start_side_thread(std::string_view name, std::function<void()> body);

}  // namespace lorquin
