#include "probes/src/util.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "probes/src/files.hpp"
#include "probes/src/process.hpp"
#include "probes/src/text.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::eventually;
using testing_support::kPatience;
using testing_support::kUnhurried;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string write_script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path) << "#!/bin/sh\n"
                      << body << "\n";
  fs::permissions(path, perms);
  return path.string();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_ended(pid);
}

pid_t read_pid(const fs::path& path) {
  eventually([&] { return !read_file(path).empty(); });
  return static_cast<pid_t>(std::stol(read_file(path)));
}

TEST(Utf8, ValidAndLossy) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (const std::size_t ascii : {0, 1, 7, 8, 9, 16, 17}) {
    const std::string pad(ascii, 'a');
    EXPECT_EQ(ascii_prefix(pad), ascii);
    EXPECT_EQ(ascii_prefix(pad + "\x80" + pad), ascii);
    EXPECT_EQ(ascii_prefix(pad + "\xC3\xA9"), ascii);
  }
  struct Case {
    std::string in, lossy;
  };
  const Case bad[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                                              // cut short: one replacement
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(is_valid_utf8(c.in)) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
    // Long ASCII runs are passed over in blocks: the same verdict at every
    // place a block can end.
    for (const std::size_t ascii : {7, 8, 9, 15, 16, 17}) {
      const std::string pad(ascii, 'x');
      EXPECT_FALSE(is_valid_utf8(pad + c.in)) << ascii << c.in;
      EXPECT_FALSE(is_valid_utf8(c.in + pad)) << ascii << c.in;
      EXPECT_TRUE(is_valid_utf8(pad + "\xC3\xA9" + pad + "\xF0\x9F\x98\x80")) << ascii;
    }
  }
}

class FindTool : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path a = tmp.path() / "a", b = tmp.path() / "b", cwd = tmp.path() / "cwd";
  void SetUp() override {
    for (const auto& d : {a, b, cwd}) fs::create_directories(d);
  }
};

TEST_F(FindTool, FirstRegularFileAlongAbsolutePathEntries) {
  fs::create_directory(a / "tool");  // a directory of the right name is skipped
  ::mkfifo((a / "fifo-tool").c_str(), 0600);
  write_script(b / "tool", "exit 0", fs::perms::owner_read);  // execute bit is not tested
  write_script(b / "fifo-tool", "exit 0");
  fs::create_symlink(b / "tool", a / "linked");
  ScopedEnv path("PATH", (a.string() + ":" + b.string()).c_str());
  EXPECT_EQ(find_tool("tool"), (b / "tool").string());
  EXPECT_EQ(find_tool("fifo-tool"), (b / "fifo-tool").string());
  EXPECT_EQ(find_tool("linked"), (a / "linked").string());
  EXPECT_EQ(find_tool("no-such-tool-anywhere"), std::nullopt);
}

TEST_F(FindTool, EmptyAndRelativeEntriesNeverSearchTheWorkingDirectory) {
  write_script(cwd / "planted", "exit 0");
  fs::create_directory(cwd / "rel");
  write_script(cwd / "rel" / "planted2", "exit 0");
  write_script(b / "planted", "exit 0");
  ScopedCwd in(cwd);
  for (const char* value : {":", "", "rel", ".:rel", "::"}) {
    ScopedEnv path("PATH", (std::string(value) + ":" + b.string()).c_str());
    EXPECT_EQ(find_tool("planted"), (b / "planted").string()) << value;
    EXPECT_EQ(find_tool("planted2"), std::nullopt) << value;
  }
}

TEST_F(FindTool, FixedDirectoriesAfterPathAndWhenPathIsUnusable) {
  ScopedEnv path("PATH", nullptr);
  auto sh = find_tool("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(*sh == "/usr/sbin/sh" || *sh == "/sbin/sh" || *sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
  write_script(a / "sh", "exit 0");
  ScopedEnv bad("PATH", (a.string() + "\xFF").c_str());  // not valid text: PATH ignored
  EXPECT_EQ(find_tool("sh"), sh);
  ScopedEnv good("PATH", a.string().c_str());
  EXPECT_EQ(find_tool("sh"), (a / "sh").string());
}

class Runner : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string script(const std::string& name, const std::string& body) {
    return write_script(tmp.path() / name, body);
  }
};

// The four ends a run can meet, each with what it carries.
TEST_F(Runner, TheResultSaysHowTheRunEnded) {
  struct Case {
    std::string name, body;
    std::chrono::nanoseconds limit;
    CommandEnd end;
    std::int32_t code;
    int signal;
    std::optional<std::string> out;  // none: not looked at
  };
  const Case cases[] = {
      {"three", "printf 'some\\noutput '; echo oops >&2; exit 3", kPatience, CommandEnd::exited, 3, 0, "some\noutput "},
      {"killed", "echo before; kill -9 $$", kPatience, CommandEnd::signaled, -1, SIGKILL, "before\n"},
      {"terminated", "kill -TERM $$", kPatience, CommandEnd::signaled, -1, SIGTERM, ""},
      {"args", "for a in \"$@\"; do echo \"[$a]\"; done", kPatience, CommandEnd::exited, 0, 0, "[a b]\n[]\n[$HOME]\n"},
      {"slow", "exec sleep 600", 300ms, CommandEnd::timed_out, -1, 0, std::nullopt},
  };
  // The program ends by SIGTERM's default action, however this test was
  // started.
  const testing_support::DefaultSignals defaults({SIGTERM});
  // Alone, and as the program of a run under its keeper, which passes on
  // how its program ended.
  ChildList list;
  list.set_keeper(testing_support::kKeeper);
  for (ChildList* listed : {static_cast<ChildList*>(nullptr), &list}) {
    for (const Case& c : cases) {
      const std::string name = c.name + (listed != nullptr ? " (kept)" : "");
      const auto start = std::chrono::steady_clock::now();
      const CommandOutput run =
          run_with_timeout(script(c.name, c.body), {"a b", "", "$HOME"}, c.limit, {.children = listed});
      // Well before the slow one's sleep would end.
      EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience) << name;
      EXPECT_EQ(run.end, c.end) << name;
      // Only a program that exited by itself with 0 answered.
      EXPECT_EQ(run_answered(c.name, run).has_value(), c.end == CommandEnd::exited && c.code == 0) << name;
      EXPECT_EQ(run.code, c.code) << name;
      EXPECT_EQ(run.signal, c.signal) << name;
      EXPECT_EQ(run.error, 0) << name;
      if (c.out) {
        EXPECT_EQ(run.stdout_text(), *c.out) << name;
      }
      EXPECT_EQ(run.err, "") << name;  // not captured unless asked
    }
  }
}

TEST_F(Runner, StartFailuresCarryTheirErrno) {
  fs::create_directory(tmp.path() / "bin");
  ScopedEnv path("PATH", ((tmp.path() / "bin").string() + ":/usr/bin:/bin").c_str());
  const auto noexec = write_script(tmp.path() / "noexec", "echo ran", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(tmp.path() / "garbage") << "\x7f"
                                           "ELF not really";
  fs::permissions(tmp.path() / "garbage", fs::perms::owner_all);
  struct Case {
    std::string program;
    RunOptions options;
    int error;
  };
  const Case cases[] = {
      {"no-such-tool-anywhere", {}, ENOENT},                     // find_tool found nothing
      {"no-such-tool-anywhere", {.search_path = true}, ENOENT},  // nor did the PATH search
      {noexec, {}, EACCES},
      {(tmp.path() / "garbage").string(), {}, ENOEXEC},
  };
  // Alone, and through a keeper, which reports its program's failed exec.
  ChildList list;
  list.set_keeper(testing_support::kKeeper);
  for (ChildList* listed : {static_cast<ChildList*>(nullptr), &list}) {
    for (Case c : cases) {
      c.options.children = listed;
      const std::string name = c.program + (listed != nullptr ? " (kept)" : "");
      const CommandOutput run = run_with_timeout(c.program, {}, kPatience, c.options);
      EXPECT_EQ(run.end, CommandEnd::not_started) << name;
      EXPECT_EQ(run.error, c.error) << name;
      EXPECT_EQ(run.code, -1) << name;
      EXPECT_FALSE(run_answered(c.program, run, Statuses::any).has_value()) << name;
    }
  }
  EXPECT_TRUE(list.wait_empty(std::chrono::steady_clock::now()));
}

TEST_F(Runner, StderrOnlyAndNonUtf8Output) {
  auto run = run_with_timeout(script("err", "echo only-stderr >&2"), {}, kPatience);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.stdout_text(), "");

  run = run_with_timeout(script("bin", "printf 'ok\\377'; exit 4"), {}, kPatience);
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.stdout_text(), "");
  EXPECT_EQ(run.out, "ok\xff");  // the bytes stay for a caller that reads them lossily
}

TEST_F(Runner, LargeOutputIsDrainedWhileTheChildRuns) {
  // Far more than a pipe holds; a runner that read only at the end would hang.
  auto run = run_with_timeout(script("big", "head -c 3000000 /dev/zero | tr '\\0' x"), {}, kPatience);
  EXPECT_EQ(run.end, CommandEnd::exited);
  EXPECT_EQ(run.stdout_text().size(), 3000000u);
}

TEST_F(Runner, OutputOverTheCapIsNoneAndTheChildStillEnds) {
  const auto run = run_with_timeout(
      script("flood", fmt::format("head -c {} /dev/zero; echo tail >&2", kMaxCapturedOutput + 1)), {}, kPatience,
      {.capture_stderr = true});
  EXPECT_EQ(run.end, CommandEnd::exited);
  EXPECT_EQ(run.out, std::nullopt);
  EXPECT_EQ(run.err, "tail\n");
}

TEST_F(Runner, MissingToolStartsNothingAndSlashPathsAreNotSearched) {
  fs::create_directory(tmp.path() / "bin");
  write_script(tmp.path() / "bin" / "marker", "touch " + (tmp.path() / "ran").string());
  ScopedEnv path("PATH", ((tmp.path() / "bin").string() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(run_with_timeout("no-such-tool-anywhere", {}, kPatience).end, CommandEnd::not_started);
  EXPECT_EQ(run_with_timeout("./marker", {}, kPatience).end, CommandEnd::not_started);  // relative to cwd, not PATH
  EXPECT_FALSE(fs::exists(tmp.path() / "ran"));
  EXPECT_EQ(run_with_timeout("marker", {}, kPatience).end, CommandEnd::exited);
  EXPECT_TRUE(fs::exists(tmp.path() / "ran"));
}

TEST_F(Runner, DeadlineKillsTheWholeProcessGroup) {
  const auto pidfile = tmp.path() / "grandchild.pid";
  // The grandchild inherits standard output and sleeps; the child waits for it.
  const auto path = script("tree", "echo started; sleep 600 & echo $! > " + pidfile.string() + "; wait");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with_timeout(path, {}, 300ms).end, CommandEnd::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  EXPECT_TRUE(ends_within(read_pid(pidfile), kPatience));
}

// The run ends when the child exits, with what it wrote, whoever else holds
// its pipes: a descendant left in its group is ended with it, one that left
// the group is not waited for.
TEST_F(Runner, DescendantsHoldingThePipesCannotHoldTheRun) {
  struct Case {
    std::string name, launcher;
    bool ended_with_the_run;
  };
  const Case cases[] = {
      {"in_group", "", true},
      {"own_group", "setsid ", false},
  };
  for (const Case& c : cases) {
    const std::string pidfile = (tmp.path() / (c.name + ".pid")).string();
    // The descendant names itself once it runs where it stays (after setsid),
    // and the script leaves only then: a script that left first would have
    // its descendant still in its group, and rightly ended with it.
    const auto path = script(c.name, c.launcher + "sh -c 'echo $$ > " + pidfile + ".new; mv " + pidfile + ".new " +
                                         pidfile + "; exec sleep 600' & while [ ! -s " + pidfile +
                                         " ]; do sleep 0.01; done; echo out; echo err >&2; exit 4");
    const auto start = std::chrono::steady_clock::now();
    const CommandOutput run = run_with_timeout(path, {}, kUnhurried, {.capture_stderr = true});
    // Well before the descendant would let the pipes go.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience) << c.name;
    EXPECT_EQ(run.end, CommandEnd::exited) << c.name;
    EXPECT_EQ(run.code, 4) << c.name;
    EXPECT_EQ(run.out, "out\n") << c.name;
    EXPECT_EQ(run.err, "err\n") << c.name;
    const pid_t descendant = read_pid(pidfile);
    if (c.ended_with_the_run) {
      EXPECT_TRUE(ends_within(descendant, kPatience)) << c.name;
    } else {
      EXPECT_FALSE(process_ended(descendant)) << c.name;
      ::kill(descendant, SIGKILL);
    }
  }
}

// A descendant that never stops writing cannot keep the run past its exit.
TEST_F(Runner, AWriterLeftBehindCannotHoldTheRun) {
  const auto pidfile = tmp.path() / "writer.pid";
  const auto path = script("writer", "setsid sh -c 'while :; do echo more; done' & echo $! > " + pidfile.string() +
                                         "; sleep 0.2; exit 0");
  const auto start = std::chrono::steady_clock::now();
  const CommandOutput run = run_with_timeout(path, {}, kUnhurried);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  EXPECT_EQ(run.end, CommandEnd::exited);
  ::kill(read_pid(pidfile), SIGKILL);
}

TEST_F(Runner, ClosedStdoutStillSubjectToDeadline) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with_timeout(script("closer", "exec >&-; sleep 600"), {}, 200ms).end, CommandEnd::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
}

// A watch shows the run under way, by the program's name, with its limit
// and deadline, from its start until it is over, however it ends; a run
// that never started shows nothing.
TEST_F(Runner, AWatchShowsTheRunUnderWayUntilItIsOver) {
  struct Case {
    std::string name, body;
    std::chrono::nanoseconds limit;
    CommandEnd end;
  };
  const Case cases[] = {
      {"told", "while [ ! -e \"$0.go\" ]; do sleep 0.01; done", kPatience, CommandEnd::exited},
      {"slow", "exec sleep 600", 1s, CommandEnd::timed_out},
  };
  for (const Case& c : cases) {
    RunWatch watch;
    EXPECT_FALSE(watch.current()) << c.name;
    const std::string program = script(c.name, c.body);
    const auto before = std::chrono::steady_clock::now();
    std::optional<CommandOutput> run;
    std::thread caller([&] { run = run_with_timeout(program, {}, c.limit, {.watch = &watch}); });
    std::optional<RunWatch::Run> seen;
    EXPECT_TRUE(eventually([&] { return (seen = watch.current()).has_value(); })) << c.name;
    std::ofstream(program + ".go") << "";
    caller.join();
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->program, c.name);
    EXPECT_EQ(seen->limit, c.limit) << c.name;
    EXPECT_GE(seen->deadline, before + c.limit) << c.name;
    EXPECT_LE(seen->deadline, std::chrono::steady_clock::now() + c.limit) << c.name;
    EXPECT_EQ(run->end, c.end) << c.name;
    EXPECT_FALSE(watch.current()) << c.name;
  }
  RunWatch watch;
  EXPECT_EQ(run_with_timeout((tmp.path() / "missing").string(), {}, kPatience, {.watch = &watch}).end,
            CommandEnd::not_started);
  EXPECT_FALSE(watch.current());
}

TEST_F(Runner, ZeroLimitKillsARunningChild) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with_timeout(script("slow", "sleep 600"), {}, 0s).end, CommandEnd::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
}

TEST_F(Runner, ZeroLimitStillReportsAChildThatHasAlreadyEnded) {
  auto child = spawn_child(script("quick", "echo done; exit 5"), {}, /*search_path=*/false,
                           {.capture_stdout = true});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(ends_within(child->pid, kPatience));  // a zombie by the first poll
  const CommandOutput result = wait_child(std::move(*child), 0s);
  EXPECT_EQ(result.end, CommandEnd::exited);
  EXPECT_EQ(result.code, 5);
  EXPECT_EQ(result.out, "done\n");
}

TEST_F(Runner, ChildStartsInItsOwnProcessGroup) {
  auto run = run_with_timeout(script("pgid", "cut -d' ' -f5 /proc/$$/stat; echo $$"), {}, kPatience);
  std::istringstream words{std::string(run.stdout_text())};
  long pgid = 0, pid = 0;
  words >> pgid >> pid;
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

// What a caller that reports a run shows: the failure, else the message;
// with the program named, a start that failed is never taken for a program
// that ran and said the same words ("missing" below), and a program ended by
// a signal, or exiting with a status that says it failed, never for one that
// answered.
TEST_F(Runner, FailureTextAndMessage) {
  // The hang-up ends its program by its default action, however this test
  // was started (under nohup it is ignored, and so in all it starts).
  const testing_support::DefaultSignals defaults({SIGHUP});
  ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin").c_str());
  const auto noexec = script("noexec", "echo ran");
  fs::permissions(noexec, fs::perms::owner_read | fs::perms::owner_write);
  const std::string enoent = "No such file or directory (os error 2)";
  using Answer = std::expected<void, std::string>;
  struct Case {
    std::string program, body;
    std::optional<std::string> failure;
    std::string message;
    Answer zero;  // run_answered with Statuses::zero
    Answer any;   // and with Statuses::any
    std::chrono::nanoseconds limit = kPatience;
  };
  const auto failed = [](std::string why) { return Answer(std::unexpect, std::move(why)); };
  const Case cases[] = {
      {"active", "printf '  active\\n\\n'; echo noise >&2", std::nullopt, "active", {}, {}},
      {"bus", "echo '  Failed to connect to bus  ' >&2; exit 1", std::nullopt, "Failed to connect to bus", failed("bus exited with status 1"), {}},
      {"blank", "printf ' \\n'; echo fallback >&2; exit 3", std::nullopt, "fallback", failed("blank exited with status 3"), {}},
      {"binary", "printf 'bad\\377'; echo from-stderr >&2", std::nullopt, "from-stderr", {}, {}},  // unusable stdout
      {"signal", "echo active; kill -9 $$", std::nullopt, "active", failed("signal was ended by signal 9 (Killed)"),
       failed("signal was ended by signal 9 (Killed)")},
      {"hangup", "kill -HUP $$", std::nullopt, "", failed("hangup was ended by signal 1 (Hangup)"),
       failed("hangup was ended by signal 1 (Hangup)")},
      {"missing", "echo '" + enoent + "' >&2; exit 1", std::nullopt, enoent, failed("missing exited with status 1"), {}},
      {"hang", "exec sleep 600", "hang: timed out", "", failed("hang: timed out"), failed("hang: timed out"), 300ms},
      {"no-such-program-anywhere", "", enoent, "", failed("no-such-program-anywhere could not be started: " + enoent),
       failed("no-such-program-anywhere could not be started: " + enoent)},
      {noexec, "", "Permission denied (os error 13)", "",
       failed(noexec + " could not be started: Permission denied (os error 13)"),
       failed(noexec + " could not be started: Permission denied (os error 13)")},
  };
  for (const Case& c : cases) {
    if (!c.body.empty()) script(c.program, c.body);
    const CommandOutput run = run_with_timeout(c.program, {}, c.limit, {.search_path = true, .capture_stderr = true});
    EXPECT_EQ(run_failure_text(c.program, run), c.failure) << c.program;
    EXPECT_EQ(run_answered(c.program, run), c.zero) << c.program;
    EXPECT_EQ(run_answered(c.program, run, Statuses::any), c.any) << c.program;
    EXPECT_EQ(run_message(run), c.message) << c.program;
  }
  EXPECT_EQ(signal_end_text("ip", 70), "ip was ended by signal 70");
}

}  // namespace
}  // namespace lorquin
