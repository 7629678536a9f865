/*
 * Keeps a process-wide atomic count of unbroken steps, which the ending handler polls, and blocks
 * the ending signals on each step's thread. A step records only the signals it newly blocked, so
 * its destructor unblocks just those and leaves the thread's earlier mask in place.
 * EndingSignalsHeld instead saves and restores the whole mask.
 */
#include "probes/src/ending.hpp"

#include <poll.h>

#include <atomic>

#include "probes/src/result.hpp"

namespace lorquin {

namespace {

// Steps alive across all threads; wait_for_unbroken_steps polls this until it reaches zero.
std::atomic<int> steps_under_way{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

std::atomic<UnbrokenStepHook> step_hook{nullptr};

}  // namespace

sigset_t ending_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

EndingSignalsHeld::EndingSignalsHeld() noexcept {
  const sigset_t ending = ending_signal_set();
  ignore_result(::pthread_sigmask(SIG_BLOCK, &ending, &before_), "it refuses only a bad argument, and both are fixed");
}

EndingSignalsHeld::~EndingSignalsHeld() {
  ignore_result(::pthread_sigmask(SIG_SETMASK, &before_, nullptr), "it refuses only a bad argument, and both are fixed");
}

UnbrokenStep::UnbrokenStep(std::string_view what) noexcept : counted_(true) {
  // Counted before the signals are held: a handler already running on
  // another thread sees the step from here on.
  steps_under_way.fetch_add(1);
  const sigset_t ending = ending_signal_set();
  sigset_t before;
  ignore_result(::pthread_sigmask(SIG_BLOCK, &ending, &before), "it refuses only a bad argument, and both are fixed");
  // Only signals that were not already blocked are kept, so a nested step, or a thread that blocks
  // them from its start, never unblocks what an outer holder blocked.
  sigemptyset(&held_here_);
  for (const int signal : kEndingSignals)
    if (sigismember(&before, signal) == 0) {
      sigaddset(&held_here_, signal);
      holds_here_ = true;
    }
  if (const UnbrokenStepHook hook = step_hook.load()) hook(what);
}

UnbrokenStep::UnbrokenStep(UnbrokenStep&& other) noexcept
    : counted_(other.counted_), held_here_(other.held_here_), holds_here_(other.holds_here_) {
  // The moved-from step neither decrements nor unblocks, so each count and each mask change is
  // undone exactly once.
  other.counted_ = false;
  other.holds_here_ = false;
}

UnbrokenStep::~UnbrokenStep() {
  // Uncounted first: a signal that waited for this thread then finds no
  // step of its own to wait for.
  if (counted_) steps_under_way.fetch_sub(1);
  if (holds_here_)
    ignore_result(::pthread_sigmask(SIG_UNBLOCK, &held_here_, nullptr), "it refuses only a bad argument, and both are fixed");
}

bool wait_for_unbroken_steps(std::chrono::milliseconds bound) noexcept {
  constexpr int kRoundMs = 10;
  // A bound of 10000 ms gives 1000 polls of 10 ms; a bound under 10 ms gives no rounds, so only
  // the current count is reported.
  const long rounds = static_cast<long>(bound.count()) / kRoundMs;
  for (long round = 0; round < rounds && steps_under_way.load() > 0; ++round)
    ignore_result(::poll(nullptr, 0, kRoundMs), "it only passes time");
  return steps_under_way.load() == 0;
}

void set_unbroken_step_hook(UnbrokenStepHook hook) noexcept { step_hook.store(hook); }

}  // namespace lorquin
