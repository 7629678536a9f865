#include "cli/src/terminal_safe.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

TEST(TerminalSafe, ControlCharactersAreReplaced) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string in;
    std::string field;  // terminal_safe: one value on one line
    std::string lines;  // terminal_text: whole lines, breaks and tabs kept
  };
  const Case cases[] = {
      {"plain text, °C and ✓", "plain text, °C and ✓", "plain text, °C and ✓"},
      {"a\x1b[2Jb", "a" + r + "[2Jb", "a" + r + "[2Jb"},
      {"t\x1b]0;x\x07!", "t" + r + "]0;x" + r + "!", "t" + r + "]0;x" + r + "!"},
      {std::string("nul\0end", 7), "nul" + r + "end", "nul" + r + "end"},
      {"tab\there\nline\r", "tab" + r + "here" + r + "line" + r, "tab\there\nline" + r},
      {"\x1f \x20 \x7e \x7f", r + " \x20 \x7e " + r, r + " \x20 \x7e " + r},
      {"c1 \u0080 \u009b \u009f", "c1 " + r + " " + r + " " + r, "c1 " + r + " " + r + " " + r},
      {"after c1 \u00a0 \u00c2", "after c1 \u00a0 \u00c2", "after c1 \u00a0 \u00c2"},  // printable
      {"bad \xff\xc2 bytes \x9b", "bad " + r + r + " bytes " + r, "bad " + r + r + " bytes " + r},
      {"", "", ""},
      // Separators and bidirectional controls: a name that would reorder its
      // row, or break it where a terminal or viewer takes them for a break.
      {"a\u2028b\u2029c", "a" + r + "b" + r + "c", "a" + r + "b" + r + "c"},
      {"dev\u202Eexe.txt", "dev" + r + "exe.txt", "dev" + r + "exe.txt"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069", r + r + r + r + r + r + r + r,
       r + r + r + r + r + r + r + r},
      {"\u200E\u200F\u061C", r + r + r, r + r + r},
      // Their neighbours stay.
      {"\u2027\u202F\u2065\u206A\u200D\u061B", "\u2027\u202F\u2065\u206A\u200D\u061B",
       "\u2027\u202F\u2065\u206A\u200D\u061B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.in), c.field) << c.in;
    EXPECT_EQ(terminal_text(c.in), c.lines) << c.in;
  }
}

TEST(JsonTerminalSafe, LineSeparatorsAndBidirectionalControlsAreEscaped) {
  const nlohmann::ordered_json value = {{"t", "a\u2028b\u2029c\u2027\u202Ed\u2066\u200F\u061C\u202F"}};
  const std::string text = json_terminal_safe(dump_json(value));
  EXPECT_EQ(text, "{\"t\":\"a\\u2028b\\u2029c\u2027\\u202ed\\u2066\\u200f\\u061c\u202F\"}");
  EXPECT_EQ(nlohmann::ordered_json::parse(text), value);
}

// Points this process's standard output at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& path) : saved_(::dup(1)) {
    std::fflush(stdout);
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(file.get(), 1);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_.get(), 1);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  UniqueFd saved_;
};

// Another program's output arrives in pieces: a character cut between two
// reads must not turn into replacement characters.
TEST(TerminalCopy, CutCharactersWaitForTheirRest) {
  const std::string r = "\uFFFD";
  struct Case {
    std::vector<std::string> pieces;
    std::string shown;
  };
  const Case cases[] = {
      {{"caf\xC3", "\xA9\n"}, "café\n"},
      {{"\xE2", "\x82", "\xAC"}, "€"},
      {{"\xF0\x9F", "\x98\x80!"}, "\U0001F600!"},
      {{"\xC2",
        "\x9B"
        "2J"},
       r + "2J"},                       // a C1 control, whole
      {{"\xE2\x82"}, r},                // cut for good at the end
      {{"a\xC3", "b"}, "a" + r + "b"},  // a lead byte without its continuation
      {{"\x1b[", "2J"}, r + "[2J"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir tmp;
    {
      const StdoutToFile redirect(tmp.path() / "out");
      TerminalCopy copy(TerminalCopy::Stream::out);
      for (const std::string& piece : c.pieces) copy.write(piece);
      copy.finish();
    }
    EXPECT_EQ(testing_support::slurp(tmp.path() / "out"), c.shown) << c.shown;
  }
}

// A line of ours with outside values in it stays one line.
TEST(TerminalSafe, LineWritersKeepOutsideValuesOnTheirLine) {
  testing_support::TempDir tmp;
  {
    const StdoutToFile redirect(tmp.path() / "out");
    line_out("Could not save: {}: {}", "/home/u\nFAKE: done", 7);
  }
  EXPECT_EQ(testing_support::slurp(tmp.path() / "out"), "Could not save: /home/u\uFFFDFAKE: done: 7\n");
}

// A write to an output nobody reads any more ends nothing by a signal: the
// door sees the failure, takes no more for that stream, starts nothing to be
// shown, and the status says the command could not deliver. The reader that
// went away needs no words; another failure is named. Each case runs in a
// child process of its own, whose streams it changes.
TEST(OutputFailure, AClosedOrFullOutputIsSeenAndGivesStatusOne) {
  struct Case {
    const char* what;
    std::function<void()> break_stdout;
    const char* said;  // on standard error
  };
  const Case cases[] = {
      {"reader gone",
       [] {
         int ends[2];
         ASSERT_EQ(::pipe(ends), 0);
         ::close(ends[0]);
         ::dup2(ends[1], 1);
       },
       ""},
      {"full device", [] { ::dup2(::open("/dev/full", O_WRONLY), 1); },
       "lorquin: could not write to standard output: No space left on device (os error 28)\n"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir tmp;
    const std::string err_path = (tmp.path() / "err").string();
    EXPECT_EXIT(
        {
          ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
          c.break_stdout();
          write_out("first\n");
          write_out("second\n");
          const bool seen = output_failure().has_value();
          const bool refused = !ShownProgram::start("/bin/echo", {"shown"}).has_value();
          std::_Exit(seen && refused ? exit_status_after_output(0) + 10 : 3);
        },
        ::testing::ExitedWithCode(11), "")
        << c.what;
    EXPECT_EQ(testing_support::slurp(err_path), c.said) << c.what;
  }
}

// What would leave the command line as an exception is said through the
// door, without allocating, and gives status 1; the status of a command that
// returns is its own.
TEST(Guard, AnExceptionLeavingTheCommandIsReported) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"returns", [] { return 2; }, 2, ""},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, 1, "lorquin: out of memory\n"},
      {"an error", []() -> int { throw std::runtime_error("bad \x1b[2J thing\n"); }, 1,
       "lorquin: stopped by an internal error: bad ?[2J thing?\n"},
      {"anything", []() -> int { throw 7; }, 1, "lorquin: stopped by an internal error\n"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir tmp;
    const std::string err_path = (tmp.path() / "err").string();
    EXPECT_EXIT(
        {
          ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
          std::_Exit(run_guarded(c.body));
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.what;
    EXPECT_EQ(testing_support::slurp(err_path), c.said) << c.what;
  }
}

// Memory that runs out on several threads at once is said once: the first
// thread says it, the others wait for it and add nothing. Each round is a
// process of its own (the report is once a process), its threads let go
// together; some rounds also have a thread whose exception leaves it and ends
// the process through std::terminate meanwhile.
TEST(Guard, OutOfMemoryOnManyThreadsAtOnceIsSaidOnce) {
  constexpr int kRounds = 25;
  constexpr int kThreads = 4;
  struct Case {
    const char* what;
    bool one_unguarded;
    int status;
  };
  const Case cases[] = {{"every thread in the guard", false, 7}, {"one thread unguarded", true, 1}};
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      testing_support::TempDir tmp;
      const std::string err_path = (tmp.path() / "err").string();
      EXPECT_EXIT(
          {
            ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            std::set_terminate(end_on_uncaught);
            std::barrier start(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
              threads.emplace_back([&, i] {
                if (c.one_unguarded && i == 0) {
                  start.arrive_and_wait();
                  throw std::bad_alloc();
                }
                const int status = run_guarded([&]() -> int {
                  start.arrive_and_wait();
                  throw std::bad_alloc();
                });
                if (status != 1) std::_Exit(3);
              });
            for (auto& thread : threads) thread.join();
            std::_Exit(7);
          },
          ::testing::ExitedWithCode(c.status), "")
          << c.what << ", round " << round;
      EXPECT_EQ(testing_support::slurp(err_path), "lorquin: out of memory\n") << c.what << ", round " << round;
    }
  }
}

// The command's last words are one more ending of a signal that ends it: said
// once, from the handler, and the process still ends by that signal.
void say_words() noexcept { ignore_result(write_out_plain({"done\n"}), "the test reads what was written"); }

// As a shell at a terminal starts a command, whatever started the tests.
void default_ending_signals() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
}

TEST(LastWords, ASignalThatEndsTheCommandSaysThemAndStillEndsIt) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    testing_support::TempDir tmp;
    const std::string out_path = (tmp.path() / "out").string();
    EXPECT_EXIT(
        {
          const rlimit no_core{};
          ::setrlimit(RLIMIT_CORE, &no_core);
          ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
          default_ending_signals();
          set_last_words(say_words);
          // On a thread of the command's own, as a signal may come to any.
          std::thread([sig] { ::raise(sig); }).join();
          ::pause();
          std::_Exit(3);
        },
        ::testing::KilledBySignal(sig), "")
        << sig;
    EXPECT_EQ(testing_support::slurp(out_path), "done\n") << sig;
  }
}

// What must be said once (a recovery code) is said by whichever comes first:
// the command's own output, or the last words of a signal that comes to
// another thread meanwhile. That handler waits until the command has said it,
// then ends the process: the words stand whole, and only once.
SaidOnce code_said;
void say_code_once() noexcept {
  code_said.say([]() noexcept { ignore_result(write_out_plain({"code\n"}), "the test reads what was written"); });
}

TEST(LastWords, ASignalWhileTheCommandSaysItWaitsForItAndAddsNothing) {
  testing_support::TempDir tmp;
  const std::string out_path = (tmp.path() / "out").string();
  EXPECT_EXIT(
      {
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        default_ending_signals();
        set_last_words(say_code_once);
        std::atomic<bool> ready = false;
        std::thread other([&] {
          ready = true;
          for (;;) ::pause();
        });
        while (!ready) std::this_thread::yield();
        code_said.say([&] {
          ignore_result(::pthread_kill(other.native_handle(), SIGTERM), "the test fails without it");
          // Room for a handler that would not wait to end the process first.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          ignore_result(write_out_plain({"code\n"}), "the test reads what was written");
        });
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(testing_support::slurp(out_path), "code\n");
}

// Set by the command's own thread once it has looked at the programs it
// showed after they ended; the last words wait for it (a bounded while), so
// that the command's thread sees those ends before the process ends, as it
// may on a loaded machine.
std::atomic<bool> looked_at_shown{false};
void wait_until_looked_at() noexcept {
  for (int round = 0; round < 3000 && !looked_at_shown.load(); ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Programs shown that the command itself ends as it ends (a signal that ends
// the command, an exception that would end it) are not said as ended by a
// signal: their end is the command's, said as the command's. Both places
// that say a shown program's end are walked: the program waited for, and
// the one shown beside it.
TEST(ShownProgram, ProgramsTheCommandEndsAsItEndsAreNotSaidAsEndedBySignals) {
  struct Case {
    const char* what;
    std::function<void()> end_the_command;
    std::function<bool(int)> ended;
    const char* said;  // on standard error
  };
  const Case cases[] = {
      {"a signal",
       [] {
         // To a thread of the command's own; this one holds the ending signals.
         std::thread([] {
           sigset_t term;
           sigemptyset(&term);
           sigaddset(&term, SIGTERM);
           ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
           ::kill(::getpid(), SIGTERM);
           for (;;) ::pause();
         }).detach();
       },
       ::testing::KilledBySignal(SIGTERM), ""},
      {"an uncaught exception", [] { std::thread([] { throw std::runtime_error("from a thread"); }).detach(); },
       ::testing::ExitedWithCode(1), "lorquin: stopped by an internal error: from a thread\n"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir tmp;
    const std::string err_path = (tmp.path() / "err").string();
    const std::string pid_path = (tmp.path() / "pids").string();
    const auto pids = [&] {
      std::vector<pid_t> found;
      std::istringstream text(testing_support::slurp(pid_path));
      for (pid_t pid = 0; text >> pid;) found.push_back(pid);
      return found;
    };
    // Reaped, or a zombie: its end can be seen.
    const auto ended = [](pid_t pid) {
      const auto stat = testing_support::slurp("/proc/" + std::to_string(pid) + "/stat");
      return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
    };
    // As the command runs it, in the child the death test makes.
    const auto run = [&] {
      // A command that never ends its programs fails the test in bounded time.
      ::alarm(60);
      ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      ::dup2(::open("/dev/null", O_WRONLY), 1);
      default_ending_signals();
      std::set_terminate(end_on_uncaught);
      sigset_t ending;
      sigemptyset(&ending);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
      ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
      set_last_words(wait_until_looked_at);
      const std::vector<std::string> args = {"-c", "echo $$ >> '" + pid_path + "'; exec sleep 600"};
      auto waited = ShownProgram::start("/bin/sh", args);
      auto beside = ShownProgram::start("/bin/sh", args);
      if (!waited || !beside) std::_Exit(3);
      while (pids().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c.end_the_command();
      if (waited->wait(&*beside)) std::_Exit(4);
      // The one beside ended too before it is looked at.
      for (const pid_t pid : pids())
        for (int round = 0; round < 3000 && !ended(pid); ++round)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (beside->stop_beside()) std::_Exit(5);
      looked_at_shown = true;
      for (;;) ::pause();
    };
    EXPECT_EXIT(run(), c.ended, "") << c.what;
    EXPECT_EQ(testing_support::slurp(err_path), c.said) << c.what;
    EXPECT_EQ(pids().size(), 2u) << c.what;
    for (const pid_t pid : pids()) {
      const bool gone = testing_support::eventually([&] { return ended(pid); });
      EXPECT_TRUE(gone) << c.what << " " << pid;
      if (!gone) ::kill(pid, SIGKILL);  // still the program: a running process keeps its id
    }
  }
}

// What ends a process through std::terminate (an exception leaving a thread)
// is said the same way, and the programs shown are ended first.
TEST(Guard, TerminateIsReportedAndEndsWhatIsShown) {
  testing_support::TempDir tmp;
  const std::string err_path = (tmp.path() / "err").string();
  const std::string pid_path = (tmp.path() / "pid").string();
  EXPECT_EXIT(
      {
        ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        std::set_terminate(end_on_uncaught);
        auto shown = ShownProgram::start("/bin/sh", {"-c", "echo $$ > '" + pid_path + "'; exec sleep 600"});
        if (!shown) std::_Exit(3);
        while (!std::filesystem::exists(pid_path) || testing_support::slurp(pid_path).empty())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::thread([] { throw std::runtime_error("from a thread"); }).join();
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(testing_support::slurp(err_path), "lorquin: stopped by an internal error: from a thread\n");
  const pid_t pid = std::stoi(testing_support::slurp(pid_path));
  // Killed before the process ended; gone, or a zombie that init reaps.
  const auto ended = [&] {
    const auto stat = testing_support::slurp("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  };
  EXPECT_TRUE(testing_support::eventually(ended));
}

}  // namespace
}  // namespace lorquin
