#pragma once
// The helper's side threads and what its stop must end and wait for. A thread
// the system refuses (a pids cgroup, the thread limit) is a reason its caller
// records, never an exception that ends the helper; the children the side
// steps start are listed (each the keeper of one run) so that the stop can
// end their runs whole; and work that the exit must not cut short (reaping a child,
// removing a scratch directory, writing a file the stop then removes) holds a
// ticket the stop waits for.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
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

// How long past its deadline (or the kill that was to end it) a tool's run
// may take to end. The kill ends it at once, and what it left is given a few
// seconds more; a run still going after this cannot be ended (a tool stuck
// in the kernel), and its side says so.
inline constexpr std::chrono::seconds kRunEndGrace{10};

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

  // Starts the thread that reaps what this process inherits as it ends
  // (ChildList::reap_orphans), once the children's list adopts orphans and
  // unless that thread runs. A thread the system refuses is said on
  // standard error, once until one starts, and tried again at the next call.
  void keep_reaping() noexcept;

  // Refuses further children, asks every listed one to end its run, waits
  // until all have been reaped by their owners (a keeper ends once its run
  // has, with whatever the run left) and until every ticket has been
  // dropped, or until `limit` has passed. True when nothing is left.
  [[nodiscard]] bool stop(std::chrono::nanoseconds limit);

 private:
  void end_one();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t busy_ = 0;
  ChildList children_;
  std::atomic<bool> reaping_{false};
  bool refusal_said_ = false;  // since the reaper last started
};

// Longest part of an exception's text that a failure note keeps.
inline constexpr std::size_t kMaxFailureNote = 200;

// What an exception said, copied without allocating, so that a catch block
// can note it and leave everything that allocates to code outside it.
class FailureNote {
 public:
  void take(std::string_view what) noexcept;
  void take(const std::exception& e) noexcept { take(e.what()); }
  [[nodiscard]] std::string_view what() const noexcept { return {text_.data(), size_}; }

 private:
  std::array<char, kMaxFailureNote> text_{};
  std::size_t size_ = 0;
};

// Writes "{where}: {what}" and a newline to standard error in one write,
// allocating nothing: usable in a catch block, with memory exhausted.
void report_failure(std::string_view where, std::string_view what) noexcept;
// The same as "{name} thread: {what}".
void report_side_failure(std::string_view name, std::string_view what) noexcept;

// Why a side thread did not start: the system refused it (`error`, an
// errno), or its start met an exception (`note`).
struct ThreadRefusal {
  std::string_view name;  // the side's name; callers pass literals
  int error = 0;
  FailureNote note;
  // "{name} thread: {why}": "routing thread: Resource temporarily
  // unavailable (os error 11)".
  [[nodiscard]] std::string text() const;
};

// Starts `body` on a detached thread; why not, when it cannot. Nothing
// escapes: the caller records the refusal and tries again later. An
// exception that escapes `body` ends only that thread; it is reported with
// report_side_failure.
[[nodiscard]] std::optional<ThreadRefusal> start_side_thread(std::string_view name,
                                                             std::function<void()> body) noexcept;

}  // namespace lorquin
