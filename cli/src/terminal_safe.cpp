#include "cli/src/terminal_safe.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "probes/src/json.hpp"
#include "probes/src/process.hpp"
#include "probes/src/text.hpp"

namespace lorquin {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    } else {
      out += valid[i];
    }
  }
  return out;
}

// Plain C streams: the C++ ones would set up their locales at every start.
void write_to(std::FILE* stream, std::string_view text) {
  const std::string safe = terminal_text(text);
  std::fwrite(safe.data(), 1, safe.size(), stream);
  std::fflush(stream);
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
    } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      // U+2028 and U+2029 (E2 80 A8/A9) end a line for some readers.
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += json_text[i];
    }
  }
  return out;
}

void write_out(std::string_view text) { write_to(stdout, text); }

void write_err(std::string_view text) { write_to(stderr, text); }

void print_error(std::string_view message) { write_err(fmt::format("{}\n", message)); }

void write_json_out(const nlohmann::ordered_json& value) {
  // The escaped text holds no control character: it passes the human writer
  // unchanged, and so takes the same way out.
  write_out(json_terminal_safe(dump_json(value, 2)) + "\n");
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
  explicit State(SpawnedChild started)
      : out{std::move(started.stdout_pipe), TerminalCopy(TerminalCopy::Stream::out)},
        err{std::move(started.stderr_pipe), TerminalCopy(TerminalCopy::Stream::err)},
        child(std::move(started)) {}

  CopiedPipe out;
  CopiedPipe err;
  SpawnedChild child;
  bool reaped = false;

  void copy_available() {
    out.copy_available();
    err.copy_available();
  }

  // Whether the program has ended; it stays unreaped (a zombie), so that its
  // id names no one else until the reap.
  bool ended(int& code) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      code = -1;
      return true;
    }
    if (info.si_pid != child.pid) return false;
    code = info.si_code == CLD_EXITED ? info.si_status : -1;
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
  // Our own text so far must stand before the program's.
  std::fflush(stdout);
  std::fflush(stderr);
  auto child = spawn_child(program, args, /*search_path=*/true,
                           {.capture_stdout = true, .capture_stderr = true, .on_terminal = true});
  if (!child) return std::nullopt;
  return ShownProgram(std::make_unique<State>(std::move(*child)));
}

int ShownProgram::wait(ShownProgram* beside) {
  State& own = *state_;
  for (;;) {
    int code = 0;
    const bool ended = own.ended(code);
    own.copy_available();
    if (beside != nullptr) beside->state_->copy_available();
    if (ended) {
      // Everything it wrote before it ended is in the pipes by now; a
      // program it left behind may hold them open, and is not waited for.
      own.out.close();
      own.err.close();
      (void)wait_exit_status(own.child.pid);
      own.reaped = true;
      return code;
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
    (void)::poll(fds.data(), count, timeout_ms);
  }
}

void ShownProgram::stop() {
  State& own = *state_;
  if (own.reaped) return;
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
