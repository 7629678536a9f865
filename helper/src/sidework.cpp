/*
 * Counts side work in progress, ends the side steps' children at the stop, and starts side threads
 * without letting a refusal or an escaping exception end the helper. begin raises a count under
 * `mutex_` and hands back a Ticket. The ticket's reset lowers the count through end_one, which
 * wakes stop when it reaches zero. stop first has the child list end its runs, then waits for
 * reaping and for the count, both within one deadline. Failure text is copied into a fixed
 * FailureNote and written with one writev, so neither step allocates.
 */
#include "helper/src/sidework.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "probes/src/files.hpp"
#include "probes/src/result.hpp"

namespace lorquin {

SideWork::Ticket& SideWork::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The old count is released before taking over the other's. The self-move check keeps a ticket
    // from ending its own count, and the moved-from ticket is left empty.
    reset();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void SideWork::Ticket::reset() {
  // owner_ is cleared before end_one, so a later reset or the destructor ends nothing twice.
  if (owner_) std::exchange(owner_, nullptr)->end_one();
}

SideWork::Ticket SideWork::begin() {
  const std::lock_guard lock(mutex_);
  ++busy_;
  // shared_from_this keeps this SideWork alive while any ticket lives; it needs SideWork to be
  // owned by a shared_ptr.
  return Ticket(shared_from_this());
}

void SideWork::end_one() {
  const std::lock_guard lock(mutex_);
  if (--busy_ == 0) idle_.notify_all();
}

bool SideWork::stop(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each keeper ends its run, whatever that run left, before it ends.
  children_.close_and_end();
  // Both waits share one deadline: with a 5 s limit and reaping that takes 3 s, the ticket wait
  // gets the remaining 2 s.
  const bool reaped = children_.wait_empty(deadline);
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return busy_ == 0; }) && reaped;
}

void SideWork::keep_reaping() noexcept {
  // The exchange lets only one caller go on while a reaper runs; the reaper clears the flag when
  // reap_orphans returns.
  if (!children_.adopting() || reaping_.exchange(true)) return;
  std::optional<ThreadRefusal> refused;
  try {
    refused = start_side_thread("reaper", [self = shared_from_this()] {
      self->children_.reap_orphans();
      self->reaping_.store(false);
    });
  } catch (...) {
    // Building the std::function argument can throw before the call; that failure is taken as a
    // refusal for lack of memory.
    refused = ThreadRefusal{"reaper", ENOMEM, {}};
  }
  if (!refused) {
    refusal_said_ = false;
    return;
  }
  reaping_.store(false);
  // Only the first refusal after the reaper last started is reported.
  if (std::exchange(refusal_said_, true)) return;
  try {
    report_side_failure(refused->name,
                        refused->error != 0 ? os_error_text(refused->error) : std::string(refused->note.what()));
  } catch (...) {
    // No room to say it; the next refusal is said.
    refusal_said_ = false;
  }
}

void FailureNote::take(std::string_view what) noexcept {
  // Text longer than 200 characters is cut to its first 200; no terminator is needed, since
  // `size_` marks the end.
  size_ = std::min(what.size(), text_.size());
  std::copy_n(what.data(), size_, text_.data());
}

namespace {

void write_line(std::string_view where, std::string_view join, std::string_view what) noexcept {
  constexpr std::string_view kEnd = "\n";
  std::array<iovec, 4> parts = {iovec{const_cast<char*>(where.data()), where.size()},
                                iovec{const_cast<char*>(join.data()), join.size()},
                                iovec{const_cast<char*>(what.data()), what.size()},
                                iovec{const_cast<char*>(kEnd.data()), kEnd.size()}};
  // The four parts go out in one writev call rather than four writes. The const_cast only fits
  // iovec's field type, since writev only reads the parts.
  ignore_result(::writev(STDERR_FILENO, parts.data(), static_cast<int>(parts.size())),
                "the journal is the only place to tell it");
}

}  // namespace

void report_failure(std::string_view where, std::string_view what) noexcept { write_line(where, ": ", what); }

void report_side_failure(std::string_view name, std::string_view what) noexcept {
  write_line(name, " thread: ", what);
}

std::string ThreadRefusal::text() const {
  return fmt::format("{} thread: {}", name, error != 0 ? os_error_text(error) : std::string(note.what()));
}

std::optional<ThreadRefusal> start_side_thread(std::string_view name, std::function<void()> body) noexcept {
  ThreadRefusal refusal{name, 0, {}};
  try {
    // `name` is a string_view, so its text must outlive the detached thread. The note is taken
    // inside the catch, and the report that follows runs outside it.
    std::thread([name, body = std::move(body)] {
      FailureNote note;
      try {
        body();
        return;
      } catch (const std::exception& e) {
        note.take(e);
      } catch (...) {
        note.take("unknown exception");
      }
      report_side_failure(name, note.what());
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    // The errno that std::thread's system_error carries, such as the one for a refused thread.
    refusal.error = e.code().value();
  } catch (const std::exception& e) {
    refusal.note.take(e);
  } catch (...) {
    refusal.note.take("unknown exception");
  }
  return refusal;
}

}  // namespace lorquin
