#include "cli/src/terminal_safe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <initializer_list>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "probes/src/ending.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/process.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length in bytes of a character at the start of `rest` that makes a line
// read as something it is not, without being a control: U+2028, U+2029 and
// the bidirectional controls of Unicode's Bidi_Control property. 0 for any
// other. `rest` is valid UTF-8.
std::size_t disguising_length(std::string_view rest) {
  const auto at = [&](std::size_t i) { return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0U; };
  if (at(0) == 0xD8 && at(1) == 0x9C) return 2;  // U+061C
  if (at(0) != 0xE2) return 0;
  if (at(1) == 0x80 && (at(2) == 0x8E || at(2) == 0x8F)) return 3;  // U+200E, U+200F
  if (at(1) == 0x80 && at(2) >= 0xA8 && at(2) <= 0xAE) return 3;    // U+2028 to U+202E
  if (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;    // U+2066 to U+2069
  return 0;
}

std::string without_controls(std::string_view text, bool keep_line_breaks) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (keep_line_breaks && (byte == '\n' || byte == '\t')) {
      out += valid[i];
    } else if (byte < 0x20 || byte == 0x7F) {
      out += kReplacement;
    } else if (byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080..U+009F are encoded as C2 80..C2 9F.
      out += kReplacement;
      ++i;
    } else if (const std::size_t n = disguising_length(std::string_view(valid).substr(i)); n != 0) {
      out += kReplacement;
      i += n - 1;
    } else {
      out += valid[i];
    }
  }
  return out;
}

// The first failed write of each stream, as its errno (0: none yet).
std::atomic<int> out_failure{0};
std::atomic<int> err_failure{0};

// A write into a pipe whose reader went away is an error to see, not a
// signal that ends the process and leaves the programs it shows running.
// Set before the first write; the programs shown get the default again.
void see_broken_pipes() {
  [[maybe_unused]] static const bool once = [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore_result(::sigaction(SIGPIPE, &ignore, nullptr), "it refuses only a bad signal or address, and both are fixed");
    return true;
  }();
}

// Plain C streams: the C++ ones would set up their locales at every start.
void write_to(std::FILE* stream, std::atomic<int>& failure, std::string_view text) {
  see_broken_pipes();
  if (failure.load() != 0) return;
  const std::string safe = terminal_text(text);
  errno = 0;
  if (std::fwrite(safe.data(), 1, safe.size(), stream) == safe.size() && std::fflush(stream) == 0) return;
  failure.store(errno != 0 ? errno : EIO);
  // What is still buffered would only fail again at exit.
  ::__fpurge(stream);
  std::clearerr(stream);
}

// ---- Written without allocating: the last words of a process ----

// How long words written here may wait for a stream that takes nothing (a
// pipe nobody reads, a terminal paused with Ctrl+S): after it they are given
// up, and the command ends as it would have. Shared by everything the last
// words of a signal or an exception write.
constexpr std::int64_t kWordsWaitMs = 5000;

// Milliseconds on the monotonic clock. Async-signal-safe.
std::int64_t monotonic_ms() noexcept {
  timespec now{};
  ignore_result(::clock_gettime(CLOCK_MONOTONIC, &now), "the monotonic clock is always there");
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// When the words this thread says now must be done (0: none under way).
thread_local std::int64_t words_until = 0;

// While it lives, the writes of this thread share one bound, kWordsWaitMs
// from now (unless an outer one is running already).
class WordsBound {
 public:
  WordsBound() noexcept : outer_(words_until == 0) {
    if (outer_) words_until = monotonic_ms() + kWordsWaitMs;
  }
  ~WordsBound() {
    if (outer_) words_until = 0;
  }
  WordsBound(const WordsBound&) = delete;
  WordsBound& operator=(const WordsBound&) = delete;

 private:
  bool outer_;
};

// Whether `fd` can take a write before `until`, or has an error for the
// write to tell. poll(2) alone, a bounded number of times, so that neither
// a stream that takes nothing nor a stream of signals keeps it going.
bool writable_before(int fd, std::int64_t until) noexcept {
  constexpr int kMaxPolls = 64;
  for (int round = 0; round < kMaxPolls; ++round) {
    const std::int64_t left = until - monotonic_ms();
    pollfd stream{fd, POLLOUT, 0};
    const int ready = ::poll(&stream, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
  return false;
}

// `parts` to `fd` through a buffer of its own, all but printable ASCII (and
// the line break, when kept) as "?", so that nothing from an exception's text
// can steer the terminal. No allocation: it may be all that is left to do
// after std::bad_alloc. Each write waits for the stream (poll) within the
// words' bound, and is at most PIPE_BUF bytes, which a pipe that polls
// writable takes whole without blocking; a stream that takes nothing within
// the bound is given up (EAGAIN). A failed write is recorded as write_to
// records it. Whether the whole text was written.
bool write_plain(int fd, std::atomic<int>& failure, std::initializer_list<std::string_view> parts,
                 bool keep_line_breaks) noexcept {
  see_broken_pipes();
  if (failure.load() != 0) return false;
  const std::int64_t until = words_until != 0 ? words_until : monotonic_ms() + kWordsWaitMs;
  std::array<char, 512> buf{};
  static_assert(buf.size() <= PIPE_BUF, "each write is one that a pipe takes whole");
  std::size_t n = 0;
  const auto flush = [&]() noexcept {
    // More tries than a stream that takes a byte at a time needs; each try
    // waits within the bound.
    constexpr std::size_t kMaxTries = 2 * 512 + 64;
    std::size_t done = 0;
    for (std::size_t tries = 0; done < n && tries < kMaxTries; ++tries) {
      if (!writable_before(fd, until)) break;
      const ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w <= 0) {
        failure.store(w < 0 ? errno : EIO);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    if (done < n) {
      failure.store(EAGAIN);
      return false;
    }
    n = 0;
    return true;
  };
  for (const std::string_view part : parts)
    for (const char c : part) {
      if (n == buf.size() && !flush()) return false;
      const auto byte = static_cast<unsigned char>(c);
      buf[n++] = (byte >= 0x20 && byte < 0x7F) || (keep_line_breaks && c == '\n') ? c : '?';
    }
  return flush();
}

// One line to standard error; past 511 bytes it is cut.
void write_plain_err(std::initializer_list<std::string_view> parts) noexcept {
  std::array<char, 512> line{};
  std::size_t n = 0;
  for (const std::string_view part : parts)
    for (const char c : part)
      if (n + 1 < line.size()) line[n++] = c == '\n' ? '?' : c;
  line[n++] = '\n';
  ignore_result(write_plain(STDERR_FILENO, err_failure, {std::string_view(line.data(), n)}, true),
                "a failed write is recorded for the exit status");
}

std::atomic<LastWords> last_words{nullptr};

// True on the thread whose handler of an ending signal says the last words.
thread_local bool saying_for_signal_here = false;

// Waits a bounded while until `state` is no longer `value`: another thread's
// words are left whole, and a write that never ends (a terminal paused with
// Ctrl+S) keeps no ending waiting for ever. Async-signal-safe: poll alone.
void wait_while(const std::atomic<int>& state, int value) noexcept {
  constexpr int kRounds = 500;
  constexpr int kRoundMs = 10;
  for (int round = 0; round < kRounds && state.load() == value; ++round)
    ignore_result(::poll(nullptr, 0, kRoundMs), "it only passes time");
}

// What the exception in flight was, in words; none is at hand without one.
// What the command has done comes first.
void say_exception(const std::exception_ptr& error) noexcept {
  const WordsBound bounded;
  if (const LastWords hook = last_words.exchange(nullptr)) hook();
  if (!error) {
    write_plain_err({"lorquin: stopped by an internal error"});
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    write_plain_err({"lorquin: out of memory"});
  } catch (const std::exception& e) {
    write_plain_err({"lorquin: stopped by an internal error: ", e.what()});
  } catch (...) {
    write_plain_err({"lorquin: stopped by an internal error"});
  }
}

// One report in a process: the thread that comes first says it whole; one
// that comes meanwhile (memory runs out on every thread at once) or later
// (the process is ending) waits until it is said and adds nothing, so that
// its own end of the process cannot cut the first report short. The same
// for the last words a signal's handler says.
enum : int { kNotReported,
             kReporting,
             kReported };
std::atomic<int> report_state{kNotReported};
std::atomic<int> signal_state{kNotReported};

void report_exception(const std::exception_ptr& error) noexcept {
  // No signal's handler can stop this thread mid-report and wait for it.
  const EndingSignalsHeld held;
  int none = kNotReported;
  if (!report_state.compare_exchange_strong(none, kReporting)) {
    report_state.wait(kReporting);
    return;
  }
  say_exception(error);
  report_state.store(kReported);
  report_state.notify_all();
  wait_while(signal_state, kReporting);
}

// ---- The programs shown, so that none outlives this process ----

// More than a command shows at once (logs -f shows two).
constexpr std::size_t kMaxShown = 8;
// Each slot a shown program's pid, 0 when free; a pid is listed from its
// start until it is seen to end, and taken off before it is reaped, so a
// kill through the list never reaches a process that took the id over.
std::array<std::atomic<pid_t>, kMaxShown> shown_pids{};

bool list_shown(pid_t pid) {
  for (auto& slot : shown_pids) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return true;
  }
  return false;
}

void unlist_shown(pid_t pid) {
  for (auto& slot : shown_pids) {
    pid_t listed = pid;
    ignore_result(slot.compare_exchange_strong(listed, 0), "only the slot that holds this program is freed");
  }
}

// Set once the process is ending and has ended the programs it shows: their
// end by that SIGKILL is this process's doing, not theirs to be said.
std::atomic<bool> shown_ended_by_us{false};
static_assert(std::atomic<bool>::is_always_lock_free, "stored from a signal handler");

// Async-signal-safe: an atomic store and kill() alone.
void kill_shown() noexcept {
  shown_ended_by_us.store(true);
  for (auto& slot : shown_pids)
    if (const pid_t pid = slot.load(); pid > 0) ignore_result(::kill(pid, SIGKILL), "a program that is gone needs no signal");
}

// The ending signals that have the handler below, one bit each: one ignored
// where the command started is not among them, and stays ignored.
std::atomic<unsigned> handled_signals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "read from a signal handler");

unsigned signal_bit(int signal) noexcept { return 1U << static_cast<unsigned>(signal); }

// From the first ending signal on, a further one ends the process at once by
// its default action, on this thread too: whoever sends it does not wait for
// the words. A signal that was ignored stays so.
void end_further_signals_at_once() noexcept {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : kEndingSignals)
    if ((handled_signals.load() & signal_bit(signal)) != 0) {
      ignore_result(::sigaction(signal, &fallback, nullptr), "it refuses only a bad signal or address, and both are fixed");
      sigaddset(&handled, signal);
    }
  ignore_result(::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr), "it refuses only a bad argument, and both are fixed");
}

// The process ends by `signal`, as it would have without the handler.
void end_by(int signal) noexcept {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ignore_result(::sigaction(signal, &fallback, nullptr), "it refuses only a bad signal or address, and both are fixed");
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal);
  ignore_result(::pthread_sigmask(SIG_UNBLOCK, &own, nullptr), "it refuses only a bad argument, and both are fixed");
  ignore_result(::raise(signal), "nothing is left to do if it cannot");
}

// A signal that ends this process ends the programs it shows first; then,
// once a save of what the relay did that is under way is done (a bounded
// wait), says the last words of the command, one attempt bounded in time, on
// the thread it came to; and the process ends by that same signal, as it
// would have. A second ending signal meanwhile ends it at once. The relay's
// threads take no ending signal. Async-signal-safe throughout: the hook
// writes with poll(2) and write(2) alone.
extern "C" void end_by_signal(int signal) {
  const int saved = errno;
  kill_shown();
  int none = kNotReported;
  if (signal_state.compare_exchange_strong(none, kReporting)) {
    end_further_signals_at_once();
    ignore_result(wait_for_unbroken_steps(kUnbrokenStepWait), "a save still under way after the wait is given up");
    saying_for_signal_here = true;
    {
      const WordsBound bounded;
      if (const LastWords hook = last_words.exchange(nullptr)) hook();
    }
    signal_state.store(kReported);
    wait_while(report_state, kReporting);
  }
  end_by(signal);
  errno = saved;
}

// Once in a process. A signal ignored where the command started (nohup, a
// background job) stays ignored: it ends nothing.
void end_on_signals() noexcept {
  [[maybe_unused]] static const bool once = [] {
    // Its own first call, guarded, is not left to a handler.
    see_broken_pipes();
    for (const int signal : kEndingSignals) {
      struct sigaction now {};
      if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
      struct sigaction act {};
      act.sa_handler = end_by_signal;
      // One ending at a time on a thread, until the handler gives them back.
      act.sa_mask = ending_signal_set();
      handled_signals.fetch_or(signal_bit(signal));
      if (::sigaction(signal, &act, nullptr) != 0) handled_signals.fetch_and(~signal_bit(signal));
    }
    return true;
  }();
}

}  // namespace

std::string terminal_safe(std::string_view text) { return without_controls(text, false); }

std::string terminal_text(std::string_view text) { return without_controls(text, true); }

std::string json_terminal_safe(std::string_view json_text) {
  // Outside strings JSON text is ASCII without DEL, so every match is inside one.
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json_text[i]);
    const auto next = [&](std::size_t k) {
      return i + k < json_text.size() ? static_cast<unsigned char>(json_text[i + k]) : 0;
    };
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out += fmt::format("\\u{:04x}", next(1));
      ++i;
    } else if (const std::size_t n = disguising_length(json_text.substr(i)); n != 0) {
      // Two bytes: U+061C; three: U+2xxx with the low 12 bits in the last two.
      const unsigned code = n == 2 ? 0x061C : 0x2000U | ((next(1) & 0x3FU) << 6) | (next(2) & 0x3FU);
      out += fmt::format("\\u{:04x}", code);
      i += n - 1;
    } else {
      out += json_text[i];
    }
  }
  return out;
}

void write_out(std::string_view text) { write_to(stdout, out_failure, text); }

void write_err(std::string_view text) { write_to(stderr, err_failure, text); }

bool write_out_plain(std::initializer_list<std::string_view> parts, bool keep_line_breaks) noexcept {
  // Whatever the stream holds goes first; write_to leaves it empty. Not from
  // a signal's handler: the stream's lock may be held by the thread it stopped.
  if (!saying_for_signal_here) std::fflush(stdout);
  return write_plain(STDOUT_FILENO, out_failure, parts, keep_line_breaks);
}

bool write_err_plain(std::initializer_list<std::string_view> parts, bool keep_line_breaks) noexcept {
  if (!saying_for_signal_here) std::fflush(stderr);
  return write_plain(STDERR_FILENO, err_failure, parts, keep_line_breaks);
}

void hold_standard_streams() noexcept {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, so that a write to it fails as the closed stream would.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      ignore_result(::dup2(null, fd), "a stream left closed stays as the command was given it");
      ignore_result(::close(null), "a descriptor just opened closes");
    }
  }
}

void print_error(std::string_view message) { line_err("{}", message); }

void write_json_out(const nlohmann::ordered_json& value) {
  // The escaped text holds no control character: it passes the human writer
  // unchanged, and so takes the same way out.
  write_out(json_terminal_safe(dump_json(value, 2)) + "\n");
}

std::optional<int> output_failure() {
  if (const int err = out_failure.load(); err != 0) return err;
  if (const int err = err_failure.load(); err != 0) return err;
  return std::nullopt;
}

int exit_status_after_output(int status) {
  const int out = out_failure.load();
  const int err = err_failure.load();
  if (out == 0 && err == 0) return status;
  if (out != 0 && out != EPIPE) line_err("lorquin: could not write to standard output: {}", os_error_text(out));
  return status == 0 ? 1 : status;
}

namespace {

// Set once another thread is ending the process through end_on_uncaught.
std::atomic<bool> ending_on_uncaught{false};

// The command's own thread, which the end of the programs shown may have
// woken, leaves the end of the process to that thread: returning, it could
// end the process before the words are said.
void hold_while_ending() noexcept {
  while (ending_on_uncaught.load()) ::pause();
}

}  // namespace

int run_guarded(const std::function<int()>& body) {
  try {
    const int status = body();
    hold_while_ending();
    return status;
  } catch (...) {
    hold_while_ending();
    report_exception(std::current_exception());
    return 1;
  }
}

void set_last_words(LastWords hook) noexcept {
  last_words.store(hook);
  if (hook != nullptr) end_on_signals();
}

bool saying_for_signal() noexcept { return saying_for_signal_here; }

void SaidOnce::wait_until_said() const noexcept { wait_while(state_, kSaying); }

void end_on_uncaught() noexcept {
  ending_on_uncaught.store(true);
  kill_shown();
  report_exception(std::current_exception());
  ::_exit(1);
}

// ---- Copies of other programs' output ----

void TerminalCopy::write(std::string_view bytes) {
  held_.append(bytes);
  // Keep a last sequence that may still be completed: its lead byte announces
  // more continuation bytes than have come.
  std::size_t keep = 0;
  for (std::size_t back = 1; back <= 3 && back <= held_.size(); ++back) {
    const auto byte = static_cast<unsigned char>(held_[held_.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3
                                              : byte >= 0xC0   ? 2
                                                               : 1;
    if (length > back) keep = back;
    break;
  }
  if (held_.size() == keep) return;
  const std::string whole = held_.substr(0, held_.size() - keep);
  held_.erase(0, held_.size() - keep);
  if (stream_ == Stream::out)
    write_out(whole);
  else
    write_err(whole);
}

void TerminalCopy::finish() {
  if (held_.empty()) return;
  const std::string rest = std::move(held_);
  held_.clear();
  if (stream_ == Stream::out)
    write_out(rest);
  else
    write_err(rest);
}

namespace {

// One pipe from a shown program to one of our streams.
struct CopiedPipe {
  UniqueFd fd;
  TerminalCopy copy;

  // Copies what the pipe holds now; at its end (or a failed read) the pipe is
  // closed. Bounded per call so that a program that never pauses cannot keep
  // the other pipes waiting.
  void copy_available() {
    constexpr int kMaxReadsPerRound = 16;
    std::array<char, 65536> buf;
    for (int round = 0; fd && round < kMaxReadsPerRound; ++round) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        copy.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close();
    }
  }

  void close() {
    fd.reset();
    copy.finish();
  }
};

}  // namespace

struct ShownProgram::State {
  State(std::string name, SpawnedChild started)
      : program(std::move(name)),
        out{std::move(started.stdout_pipe), TerminalCopy(TerminalCopy::Stream::out)},
        err{std::move(started.stderr_pipe), TerminalCopy(TerminalCopy::Stream::err)},
        child(std::move(started)) {}

  std::string program;  // as the caller named it, for what is said of its end
  CopiedPipe out;
  CopiedPipe err;
  SpawnedChild child;
  bool reaped = false;

  void copy_available() {
    out.copy_available();
    err.copy_available();
  }

  // Whether the program has ended, and how: its exit status, or the line
  // that says why it has none (a signal ended it, or the wait failed). It
  // stays unreaped (a zombie), so that its id names no one else until the
  // reap.
  bool ended(std::expected<int, std::string>& how) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      how = std::unexpected(fmt::format("{} could not be waited for: {}", program, os_error_text(errno)));
      return true;
    }
    if (info.si_pid != child.pid) return false;
    if (info.si_code == CLD_EXITED)
      how = info.si_status;
    else
      how = std::unexpected(signal_end_text(program, info.si_status));
    return true;
  }
};

ShownProgram::ShownProgram(std::unique_ptr<State> state) : state_(std::move(state)) {}
ShownProgram::ShownProgram(ShownProgram&&) noexcept = default;
ShownProgram& ShownProgram::operator=(ShownProgram&&) noexcept = default;

ShownProgram::~ShownProgram() {
  if (state_) stop();
}

std::optional<ShownProgram> ShownProgram::start(const std::string& program, const std::vector<std::string>& args) {
  if (output_failure()) return std::nullopt;
  // Our own text so far must stand before the program's.
  std::fflush(stdout);
  std::fflush(stderr);
  end_on_signals();
  auto child = spawn_child(program, args, /*search_path=*/true,
                           {.capture_stdout = true, .capture_stderr = true, .on_terminal = true});
  if (!child) {
    // Said here, for every program shown: a command that shows nothing must
    // not look like one whose program had nothing to say.
    line_err("{}", start_failure_text(program, child.error()));
    return std::nullopt;
  }
  if (!list_shown(child->pid)) {
    // Unlisted it could outlive us.
    kill_and_reap(*child);
    line_err("{}", start_failure_text(program, EAGAIN));
    return std::nullopt;
  }
  return ShownProgram(std::make_unique<State>(program, std::move(*child)));
}

std::optional<int> ShownProgram::wait(ShownProgram* beside) {
  State& own = *state_;
  for (;;) {
    std::expected<int, std::string> how = -1;
    const bool ended = own.ended(how);
    own.copy_available();
    if (beside != nullptr) beside->state_->copy_available();
    if (output_failure()) {
      // Nobody reads what it writes any more.
      stop();
      if (beside != nullptr) beside->stop();
      return std::nullopt;
    }
    if (ended) {
      // Everything it wrote before it ended is in the pipes by now; a
      // program it left behind may hold them open, and is not waited for.
      own.out.close();
      own.err.close();
      unlist_shown(own.child.pid);
      ignore_result(wait_exit_status(own.child.pid), "its end was looked at above, before the reap");
      own.reaped = true;
      // Said here, for every program shown: one that a signal ended showed
      // what it had time to, and its status is none to judge.
      if (!how) {
        if (!shown_ended_by_us.load()) line_err("{}", how.error());
        return std::nullopt;
      }
      return *how;
    }
    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    for (State* state : {&own, beside != nullptr ? beside->state_.get() : nullptr}) {
      if (state == nullptr) continue;
      for (CopiedPipe* pipe : {&state->out, &state->err})
        if (pipe->fd) fds[count++] = pollfd{pipe->fd.get(), POLLIN, 0};
    }
    // The process descriptor turns readable when the program ends; without
    // one the end is looked for at every poll interval.
    int timeout_ms = static_cast<int>(kChildPollInterval.count());
    if (own.child.pidfd) {
      fds[count++] = pollfd{own.child.pidfd.get(), POLLIN, 0};
      timeout_ms = -1;
    }
    ignore_result(::poll(fds.data(), count, timeout_ms), "the loop looks at every stream again");
  }
}

bool ShownProgram::stop_beside() {
  State& own = *state_;
  if (own.reaped) return true;
  std::expected<int, std::string> how = 0;
  const bool ended = own.ended(how);
  if (ended) own.copy_available();
  stop();
  if (ended && !how) {
    if (!shown_ended_by_us.load()) line_err("{}", how.error());
    return false;
  }
  return true;
}

void ShownProgram::stop() {
  State& own = *state_;
  if (own.reaped) return;
  // Off the list while still unreaped: its id names no one else yet.
  unlist_shown(own.child.pid);
  kill_and_reap(own.child);
  own.reaped = true;
  own.out.fd.reset();
  own.err.fd.reset();
}

std::optional<int> run_shown(const std::string& program, const std::vector<std::string>& args) {
  auto shown = ShownProgram::start(program, args);
  if (!shown) return std::nullopt;
  return shown->wait();
}

}  // namespace lorquin
