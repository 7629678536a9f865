#pragma once
// The signals that end a command (SIGTERM, SIGHUP, SIGINT, SIGQUIT), and what
// may hold them back a while. A command ended while it saves what a relay has
// just done (a membership it took, an entry it appended, a key epoch it
// opened) would leave the relay and this machine at odds for good: such a
// save is an unbroken step, which the end of the process lets finish, a
// bounded while, whatever thread the signal came to. A step is short and
// local (a few files written): it starts once the relay's answer is in hand
// and never spans a network wait, so no signal is held back longer than a
// save takes.
//
// The handler that ends the process is the command line's
// (cli/src/terminal_safe): it waits for the steps under way
// (wait_for_unbroken_steps), then says the command's last words. A step holds
// the ending signals on the thread that makes it, so that the handler never
// waits there on the very step it stopped; the relay runtime's threads hold
// them from their start, so a step may go on from one of them to another.
#include <signal.h>

#include <array>
#include <chrono>
#include <string_view>

namespace lorquin {

inline constexpr std::array kEndingSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// kEndingSignals as a signal set.
sigset_t ending_signal_set() noexcept;

// While it lives, this thread takes none of the ending signals: they go to
// another thread, or wait until it ends. Ends on the thread that made it.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() noexcept;
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// A save of what the relay did, under way: counted in the process while it
// lives, with the ending signals held on the thread that made it. Made the
// moment the relay's answer is in hand, ended once the save is done (or
// failed). It may be moved into a job on another thread only from a thread
// that held the ending signals already (a relay thread), as nothing is then
// given back to the thread it was made on.
class UnbrokenStep {
 public:
  // `what` names the step for the seam below ("join", "create", ...); a
  // constant text.
  explicit UnbrokenStep(std::string_view what) noexcept;
  UnbrokenStep(UnbrokenStep&& other) noexcept;
  UnbrokenStep& operator=(UnbrokenStep&&) = delete;
  UnbrokenStep(const UnbrokenStep&) = delete;
  UnbrokenStep& operator=(const UnbrokenStep&) = delete;
  ~UnbrokenStep();

 private:
  bool counted_ = false;
  // The ending signals this step held that the thread did not hold before.
  sigset_t held_here_{};
  bool holds_here_ = false;
};

// How long the end of the process waits for the steps under way: far longer
// than saving the state files takes on a loaded machine, short enough that a
// save stuck in the kernel (a hung network file system) does not keep the
// command from ending.
inline constexpr std::chrono::milliseconds kUnbrokenStepWait{10000};

// Waits until no step is under way, or `bound` has passed; whether none is.
// Async-signal-safe: an atomic load and poll(2) alone.
bool wait_for_unbroken_steps(std::chrono::milliseconds bound) noexcept;

// ---- A seam for tests ----
//
// Called on the thread of each step that begins, once it is counted and its
// signals held, with its name: a test build pauses there to send a signal
// while a save is under way. The programs never set one.
using UnbrokenStepHook = void (*)(std::string_view what);
void set_unbroken_step_hook(UnbrokenStepHook hook) noexcept;

}  // namespace lorquin
