#pragma once
// The command line's one door to its standard streams. Every byte `lorquin`
// writes -- results, messages, errors, usage, and the output of the programs
// it shows (systemctl, journalctl) -- passes one of two writers: human text
// through `terminal_text`, JSON through `json_terminal_safe`. Much of what is
// shown came from elsewhere (the database, the relay, the account service,
// other programs, file and host names); a control character in it could move
// the cursor, rewrite earlier lines, set the window title or change the
// terminal's settings. Nothing else in the command line writes to the
// streams or hands them to another program (scripts/check-layers.sh).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorquin {

// One value within a line: bytes that are not UTF-8 and every C0 control
// (U+0000 to U+001F, line breaks and tabs included), DEL (U+007F) and C1
// control (U+0080 to U+009F) replaced by U+FFFD, so that it can neither
// steer the terminal nor start a line of its own. "a\x1b[2Jb" -> "a\uFFFD[2Jb".
std::string terminal_safe(std::string_view text);

// Whole lines as the writers send them: the same, except that line breaks and
// tabs stay. "ok\n\x1b]0;t\x07\n" -> "ok\n\uFFFD]0;t\uFFFD\n".
std::string terminal_text(std::string_view text);

// JSON text (valid UTF-8, as the dumper writes it) with DEL, the C1 controls
// and the line and paragraph separators U+2028 and U+2029 inside strings
// written as \u escapes too; the JSON writer escapes only C0. The value read
// back is unchanged: "\xC2\x9B" -> "\u009b".
std::string json_terminal_safe(std::string_view json_text);

// Human text to standard output or standard error, through `terminal_text`,
// flushed at once.
void write_out(std::string_view text);
void write_err(std::string_view text);
// The message and a line break to standard error.
void print_error(std::string_view message);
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
class ShownProgram {
 public:
  // None when the program cannot be started (missing, not executable).
  static std::optional<ShownProgram> start(const std::string& program, const std::vector<std::string>& args);
  ShownProgram(ShownProgram&&) noexcept;
  ShownProgram& operator=(ShownProgram&&) noexcept;
  // Stops a program still running.
  ~ShownProgram();

  // Copies its output until it ends, and `beside`'s output meanwhile; then
  // reaps it. Its exit status, -1 when a signal ended it.
  int wait(ShownProgram* beside = nullptr);
  // SIGKILL (through its process descriptor where there is one), then reaps
  // it; what it wrote and was not yet copied is dropped.
  void stop();

 private:
  struct State;
  explicit ShownProgram(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the program and waits for it; its exit status (-1 after a signal), or
// none when it did not start.
std::optional<int> run_shown(const std::string& program, const std::vector<std::string>& args);

}  // namespace lorquin
