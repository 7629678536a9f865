#pragma once
// The command line's one door to its standard streams. Every byte `lorquin`
// writes -- results, messages, errors, usage, and the output of the programs
// it shows (systemctl, journalctl) -- passes one of two writers: human text
// through `terminal_text`, JSON through `json_terminal_safe`. Much of what is
// shown came from elsewhere (the database, the relay, the account service,
// other programs, file and host names); a control character in it could move
// the cursor, rewrite earlier lines, set the window title or change the
// terminal's settings; a line or paragraph separator or a bidirectional
// control in it could make a line read as another (a device name that
// reorders its row, a path that starts a line of its own). Nothing else in
// the command line writes to the streams or hands them to another program
// (scripts/check-layers.sh).
//
// A write that fails (the reader of a pipe went away, a full disk) is no
// signal that ends the process: the stream takes nothing more, no program is
// started to be shown any more, the programs shown are ended, and the exit
// status says so (exit_status_after_output). What must be said once it
// exists (a recovery code) is written with a bound in time, and goes to
// standard error when standard output did not take it.
#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "probes/src/ending.hpp"

namespace lorquin {

// One value within a line: bytes that are not UTF-8, every C0 control
// (U+0000 to U+001F, line breaks and tabs included), DEL (U+007F), C1
// control (U+0080 to U+009F), the separators U+2028 and U+2029 and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) replaced by U+FFFD, so that it can neither steer the terminal,
// nor start a line of its own, nor reorder what stands around it.
// "a\x1b[2Jb" -> "a\uFFFD[2Jb"; "x\u202Eyz" -> "x\uFFFDyz".
std::string terminal_safe(std::string_view text);

// Whole lines as the writers send them: the same, except that line breaks and
// tabs stay. "ok\n\x1b]0;t\x07\n" -> "ok\n\uFFFD]0;t\uFFFD\n".
std::string terminal_text(std::string_view text);

// JSON text (valid UTF-8, as the dumper writes it) with DEL, the C1 controls,
// the separators and the bidirectional controls inside strings written as \u
// escapes too; the JSON writer escapes only C0. The value read back is
// unchanged: "\xC2\x9B" -> "\u009b", "\u202E" -> "\u202e".
std::string json_terminal_safe(std::string_view json_text);

// Human text to standard output or standard error, through `terminal_text`,
// flushed at once.
void write_out(std::string_view text);
void write_err(std::string_view text);
// Our own words, and values of this program's own making (a recovery code),
// to standard output without allocating: for what must still be said when
// memory has run out, or from a signal's handler. Every byte but printable
// ASCII goes out as "?", and so does a line break unless `keep_line_breaks`:
// a value from outside stays on its line. A stream that takes nothing (a
// pipe nobody reads, a terminal paused with Ctrl+S) is waited for a few
// seconds at most, shared by all of a signal's or an exception's last words,
// then given up as a failed write. Whether the whole text was written.
[[nodiscard]] bool write_out_plain(std::initializer_list<std::string_view> parts,
                                   bool keep_line_breaks = true) noexcept;
// The same to standard error: where standard output did not take what the
// user must see.
[[nodiscard]] bool write_err_plain(std::initializer_list<std::string_view> parts,
                                   bool keep_line_breaks = true) noexcept;
// At the start of the program: a standard stream the command was started
// without (closed) is held by /dev/null opened read-only, so that no file the
// command opens takes its number and receives what is written to it; a write
// to it fails as to the closed stream.
void hold_standard_streams() noexcept;
// The message and a line break to standard error; the message is one line,
// whatever it holds.
void print_error(std::string_view message);

// One line of our own text with outside values (paths, names, what a service
// or a file said) in its places, and a line break: the whole line passes
// terminal_safe, so no value in it can break it or start another.
//   line_err("Could not save: {}", "/x\nFAKE") writes "Could not save: /x\uFFFDFAKE\n"
template <class... T>
void line_out(fmt::format_string<T...> format, T&&... values) {
  write_out(terminal_safe(fmt::format(format, std::forward<T>(values)...)) + "\n");
}
template <class... T>
void line_err(fmt::format_string<T...> format, T&&... values) {
  write_err(terminal_safe(fmt::format(format, std::forward<T>(values)...)) + "\n");
}

// The errno of the first write to standard output or standard error that
// failed; none while every write went through.
std::optional<int> output_failure();
// The exit status of a command that returned `status`: 1 in place of 0 when
// a write failed, said on standard error unless it was the reader of the
// output that went away (a pipe into `head`), which needs no words.
int exit_status_after_output(int status);

// Runs the command line's body: an exception that would leave it is reported
// on standard error ("lorquin: out of memory", "lorquin: stopped by an
// internal error: ...") and gives exit status 1. Unwinding on the way ends
// the programs shown. "lorquin: out of memory" is said once in a process,
// however many threads meet it.
int run_guarded(const std::function<int()>& body);
// For std::set_terminate: what would end the process without a word (an
// exception leaving a thread or a noexcept function) is reported the same
// way; the programs shown are ended, and the process exits with status 1.
// A command that returns meanwhile (woken by the end of what it showed)
// waits in run_guarded, so the process ends once, with the words said.
[[noreturn]] void end_on_uncaught() noexcept;
// What a command has done that must still be said however it ends: through
// the door's last words (above), on whatever thread, and when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT ends it, from that signal's handler. The hook is
// called once, before the door says why; it allocates nothing, takes no lock
// and writes through write_out_plain and write_err_plain alone. Once a hook
// is set those signals (unless ignored where the command started) end the
// command through it, and the process still ends by the signal: once a save
// of what the relay did that is under way is done (UnbrokenStep, waited for
// kUnbrokenStepWait at most), with the words one attempt bounded in time. A
// second ending signal meanwhile ends the process at once, by itself.
// SIGKILL ends it without a word. Null: nothing to say.
using LastWords = void (*)() noexcept;
void set_last_words(LastWords hook) noexcept;

// Whether this thread says the last words of an ending signal now: a
// further ending signal then ends the process at once, and nothing may hold
// it back.
bool saying_for_signal() noexcept;

// What must be said once in a process, by whichever comes first: the
// command's own output, or its last words (an exception, a signal) on any
// thread. Async-signal-safe when `say` is.
class SaidOnce {
 public:
  // Says it through `say`, on this thread with the ending signals held
  // (unless it is the last words of one), unless it was said or is being
  // said; then waits, a bounded while, until the other has said it, so that
  // this caller's end of the process cannot cut it short. An exception from
  // `say` leaves it unsaid.
  template <class Say>
  void say(Say&& say) {
    std::optional<EndingSignalsHeld> held;
    if (!saying_for_signal()) held.emplace();
    int unsaid = kUnsaid;
    if (!state_.compare_exchange_strong(unsaid, kSaying)) {
      wait_until_said();
      return;
    }
    try {
      std::forward<Say>(say)();
    } catch (...) {
      state_.store(kUnsaid);
      throw;
    }
    state_.store(kSaid);
  }
  // For the next command run in this process (tests).
  void reset() noexcept { state_.store(kUnsaid); }

 private:
  enum : int { kUnsaid,
               kSaying,
               kSaid };
  void wait_until_said() const noexcept;
  std::atomic<int> state_{kUnsaid};
};
// The value as JSON with two-space indentation and a line break, to standard
// output: bad UTF-8 replaced, every control character escaped.
void write_json_out(const nlohmann::ordered_json& value);

// Another program's output, copied to one of our streams as it arrives: a
// character cut between two reads is held until its rest comes.
class TerminalCopy {
 public:
  enum class Stream { out,
                      err };
  explicit TerminalCopy(Stream stream) : stream_(stream) {}
  void write(std::string_view bytes);
  // Writes what is held: the program has ended, a cut character stays cut.
  void finish();

 private:
  Stream stream_;
  std::string held_;
};

// A program shown to the user (systemctl status, journalctl), found through
// PATH. It runs as a shell would start it -- in our process group, so that
// Ctrl+C reaches it, with our standard input -- but its standard output and
// standard error come back through pipes and are copied through the door.
// It never outlives this process: it is ended when its copy fails, when an
// exception leaves the command (the destructor) or ends the process
// (end_on_uncaught), and when SIGTERM, SIGHUP, SIGINT or SIGQUIT end it.
class ShownProgram {
 public:
  // None when the program cannot be started (missing, not executable, no
  // process to spare), which is said on standard error
  // ("journalctl could not be started: No such file or directory (os error 2)"),
  // or when a write has failed already (nobody would see it).
  [[nodiscard]] static std::optional<ShownProgram> start(const std::string& program, const std::vector<std::string>& args);
  ShownProgram(ShownProgram&&) noexcept;
  ShownProgram& operator=(ShownProgram&&) noexcept;
  // Stops a program still running.
  ~ShownProgram();

  // Copies its output until it ends, and `beside`'s output meanwhile; then
  // reaps it. Its exit status; none when a signal ended it, which is said on
  // standard error ("journalctl was ended by signal 9 (Killed)"), and none
  // when a copy fails (output_failure): it is stopped at once, and `beside`
  // with it, and nothing is said.
  [[nodiscard]] std::optional<int> wait(ShownProgram* beside = nullptr);
  // SIGKILL (through its process descriptor where there is one), then reaps
  // it; what it wrote and was not yet copied is dropped.
  void stop();
  // stop() for a program that ran beside another and is not waited for
  // itself: false when a signal had ended it before, which is said as
  // wait() says it (it showed only what it had time to).
  [[nodiscard]] bool stop_beside();

 private:
  struct State;
  explicit ShownProgram(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the program and waits for it; its exit status, or none when it did
// not start or ended by a signal (said as ShownProgram::start and
// ShownProgram::wait say it): only a program that exited by itself has a
// status for its caller to judge.
[[nodiscard]] std::optional<int> run_shown(const std::string& program, const std::vector<std::string>& args);

}  // namespace lorquin
