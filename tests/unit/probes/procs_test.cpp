/*
 * Unit tests for the procfs readers: text files and word splitting, pid listing, per-process
 * records built from stat, cmdline, status and the exe link, and machine-wide memory, boot time
 * and CPU counters. Most tests build a fake proc tree with FixtureTree, write files shaped like
 * the kernel's, and pass its root to the reader, so each parse rule is checked against hand-made
 * input. The RealProc tests and RealProcHoldsThisProcess use the default root and read the running
 * machine instead. stat_line and add_proc build one process directory from a Stat of string
 * fields, so a test can put unparsable text into any single field. read_proc takes the page size,
 * boot time and tick rate as arguments, so kPage, kBoot and kTicks make its derived numbers exact.
 */
#include "probes/src/procs.hpp"

#include "tests/unit/probes/fixture_tree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace lorquin {
namespace {

namespace fs = std::filesystem;

using Tree = testing_support::FixtureTree;

// Surrounding ASCII and Unicode spaces are trimmed while inner spacing stays. Empty or all-space
// content gives an empty string rather than nullopt. Any byte run that is not well-formed UTF-8
// makes the whole read nullopt.
TEST(ReadTextFile, TrimsAndRefusesWhatIsNotText) {
  Tree t;
  struct Case {
    std::string_view bytes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" \t value with  inner space \n\n", "value with  inner space"},
      {"", ""},
      {" \n\t ", ""},
      {"\xC2\xA0wide\xE3\x80\x80", "wide"},  // no-break space and ideographic space
      {"caf\xC3\xA9\n", "caf\xC3\xA9"},
      {"bad \xFF byte", std::nullopt},
      {"cut \xE2\x82", std::nullopt},  // sequence ends early
      {"\xC0\xAF", std::nullopt},      // overlong "/"
      {"\xED\xA0\x80", std::nullopt},  // surrogate
  };
  for (const auto& c : cases) {
    // The same file name is rewritten on each pass, so each case reads only its own bytes.
    std::string path = t.file("f", c.bytes);
    EXPECT_EQ(read_text_file(path), c.want) << c.bytes;
  }
  // A path that does not exist and a path that is a directory both give nullopt, the same as
  // invalid text, so the result alone cannot tell these cases apart.
  EXPECT_EQ(read_text_file(t.root() + "/missing"), std::nullopt);
  EXPECT_EQ(read_text_file(t.root()), std::nullopt);  // a directory
}

// Words are split on ASCII and Unicode white space. Runs of it collapse, and leading or trailing
// space yields no empty words, so empty or all-space input gives an empty vector.
TEST(SplitWords, RunsOfWhiteSpace) {
  using W = std::vector<std::string>;
  EXPECT_EQ(split_words("  a\tb \n c "), (W{"a", "b", "c"}));
  EXPECT_EQ(split_words(""), W{});
  EXPECT_EQ(split_words(" \t\n"), W{});
  EXPECT_EQ(split_words("one"), W{"one"});
  EXPECT_EQ(split_words("x\xE2\x80\x83y"), (W{"x", "y"}));  // em space
  // Bytes that are not UTF-8 are part of words, never separators.
  EXPECT_EQ(split_words("\xFF\xC2 z"), (W{"\xFF\xC2", "z"}));
  EXPECT_EQ(split_words("  0: 0100007F:0035 00000000:0000 0A"),
            (W{"0:", "0100007F:0035", "00000000:0000", "0A"}));

  // The first words alone, split the same way.
  std::array<std::string_view, 3> first{};
  // first_words fills the caller's array with views into the text, stops when the array is full
  // and returns how many slots it filled. Here five words exist and the array holds three, so the
  // result is 3 and "d" and "e" are left out.
  EXPECT_EQ(first_words(" a\xE2\x80\x83"
                        "b\tc d e",
                        first),
            3u);
  EXPECT_EQ(first, (std::array<std::string_view, 3>{"a", "b", "c"}));
  EXPECT_EQ(first_words(" x \n", first), 1u);
  // Only first[0] is checked because the returned count of 1 limits which slots belong to this
  // call.
  EXPECT_EQ(first[0], "x");
  EXPECT_EQ(first_words("", first), 0u);

  // ASCII text takes a shorter way: the same words as split_words, with
  // control characters inside words and every ASCII space between them.
  const std::string_view texts[] = {
      "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0",
      std::string_view("a\x01\x1c\x7f b\0c\v\fd\r\n\te  f", 18),
      "\t\t\t\t\t\t\t\t\tlong-enough-word another",
      "ascii first, then\xC2\xA0nbsp and\xE2\x80\x83"
      "em space",
      "twelve bytes\xFF bad",
  };
  // Each text is checked against split_words as the reference. The texts cover a long ASCII line,
  // embedded control and NUL bytes (hence the explicit length 18), a long leading tab run, ASCII
  // followed by Unicode spaces, and a stray invalid byte.
  for (const std::string_view text : texts) {
    const auto all = split_words(text);
    std::array<std::string_view, 4> got{};
    const std::size_t n = first_words(text, got);
    // The count must be the smaller of the total word count and the array's four slots, and every
    // filled slot must equal the matching word.
    ASSERT_EQ(n, std::min<std::size_t>(all.size(), got.size())) << text;
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], all[i]) << text;
  }
}

// An entry is a pid when its whole name is a decimal number that fits int32. So "007" becomes 7
// and 2147483647 is kept, while 2147483648 overflows and is dropped and names with letters or
// other signs are skipped.
TEST(ListPids, NumericNamesOnly) {
  Tree t;
  for (const char* name : {"1", "42", "self", "12a", "-", "2147483647", "2147483648", "007"})
    t.dir(name);
  // Entries are not required to be directories.
  t.file("99", "a plain file still names a pid");
  auto pids = list_pids(t.root()).value();
  // The result follows the directory's listing order, so it is sorted before comparing.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::int32_t>{1, 7, 42, 99, 2147483647}));
  // A root that cannot be listed is no machine without processes.
  EXPECT_EQ(list_pids(t.root() + "/missing"),
            std::unexpected(t.root() + "/missing: No such file or directory (os error 2)"));
}

TEST(ListPids, RealProcHoldsThisProcess) {
  // With no root argument the machine's real proc tree is read.
  auto pids = list_pids().value();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

// Fields of a stat line after the name, by their proc(5) numbers.
struct Stat {
  // Every field is a string so that a test can put text that does not parse into any one of them.
  // The defaults give the worked numbers in FillsEveryField.
  std::string state = "S", ppid = "1", utime = "150", stime = "50", nice = "-5", threads = "3",
              start = "500", rss = "10";
  // With extra set to 0 the line ends at rss, the shortest line read_proc accepts.
  int extra = 28;  // fields after rss, as on a current kernel
};

std::string stat_line(int pid, std::string_view comm, const Stat& f) {
  // The order follows proc(5): state and ppid are fields 3 and 4, utime and stime are 14 and 15,
  // nice 19, threads 20, start 22 and rss 24. The fixed numbers fill fields these tests do not
  // check.
  std::string line = fmt::format(
      "{} ({}) {} {} 1 1 0 -1 4194560 100 0 0 0 {} {} 0 0 20 {} {} 0 {} 1000000 {}", pid, comm,
      f.state, f.ppid, f.utime, f.stime, f.nice, f.threads, f.start, f.rss);
  for (int i = 0; i < f.extra; ++i) line += " 0";
  return line + "\n";
}

// One fixture process: stat, cmdline, status and optionally the exe link.
void add_proc(const Tree& t, int pid, std::string_view comm, std::string_view cmdline,
              std::int64_t uid, const Stat& f = {}) {
  std::string dir = std::to_string(pid);
  t.file(dir + "/stat", stat_line(pid, comm, f));
  t.file(dir + "/cmdline", cmdline);
  // A negative uid writes no status file, which read_proc reports as uid -1.
  if (uid >= 0) t.file(dir + "/status", fmt::format("Name:\t{}\nUid:\t{}\t{}\t{}\t{}\n", comm, uid, uid, uid, uid));
}

constexpr std::uint64_t kPage = 4096;
// Passing these values in, rather than reading the machine, keeps results exact: boot at 1000 s
// and 100 clock ticks per second.
constexpr double kBoot = 1000, kTicks = 100;

TEST(ReadProc, FillsEveryField) {
  Tree t;
  add_proc(t, 1234, "worker", std::string_view("/usr/bin/worker\0--fast\0", 23), 1000);
  t.link("1234/exe", "/usr/bin/worker");
  auto rec = read_proc(1234, kPage, kBoot, kTicks, t.root());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, 1234);
  EXPECT_EQ(rec->ppid, 1);
  EXPECT_EQ(rec->name, "worker");
  EXPECT_EQ(rec->args, (std::vector<std::string>{"/usr/bin/worker", "--fast"}));
  EXPECT_EQ(rec->exe, "/usr/bin/worker");
  EXPECT_EQ(rec->state, "sleeping");
  EXPECT_EQ(rec->uid, 1000);
  // rss is counted in pages: 10 × 4096 bytes.
  EXPECT_EQ(rec->rss, 10 * kPage);
  // start is boot time plus start ticks divided by the tick rate: 1000 + 500 / 100 = 1005.
  EXPECT_DOUBLE_EQ(rec->start, 1005);
  // cpu is (utime + stime) / ticks: (150 + 50) / 100 = 2 seconds.
  EXPECT_DOUBLE_EQ(rec->cpu, 2);
  EXPECT_EQ(rec->nice, -5);
  EXPECT_EQ(rec->threads, 3);
}

TEST(ReadProc, NameMayHoldParenthesesAndSpaces) {
  Tree t;
  // The name runs to the last closing parenthesis, so spaces and parentheses inside it do not
  // shift the fields after it, and ppid and threads still come out right.
  add_proc(t, 7, "a) (b c", "", 0, {.ppid = "42"});
  auto rec = read_proc(7, kPage, kBoot, kTicks, t.root());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "a) (b c");
  EXPECT_EQ(rec->ppid, 42);
  EXPECT_EQ(rec->threads, 3);
}

TEST(ReadProc, NoRecordForBadOrShortStat) {
  Tree t;
  const std::string full = stat_line(5, "x", {.extra = 0});  // 22 fields after the name
  const std::string cases[] = {
      full.substr(0, full.rfind(' ')) + "\n",  // 21 fields: rss missing
      "5 x) S 1\n",                            // no "("
      "5 )x( S 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n",
      "5 (x)",  // nothing after the name
      "",
  };
  // Each malformed line gives no record at all rather than a partly filled one. The cases are one
  // field short, no opening parenthesis, parentheses in the wrong order, nothing after the name,
  // and an empty file.
  for (const auto& c : cases) {
    t.file("5/stat", c);
    EXPECT_FALSE(read_proc(5, kPage, kBoot, kTicks, t.root())) << c;
  }
  // The same pid with the full 22-field line is accepted, so the earlier failures came from the
  // line alone.
  t.file("5/stat", full);
  EXPECT_EQ(read_proc(5, kPage, kBoot, kTicks, t.root())->rss, 10 * kPage);
  // pid 6 has no directory in the tree.
  EXPECT_FALSE(read_proc(6, kPage, kBoot, kTicks, t.root()));  // ended
}

// A field that does not parse counts as zero instead of dropping the record, and a negative rss
// also gives 0.
TEST(ReadProc, FieldsThatDoNotParse) {
  Tree t;
  add_proc(t, 9, "odd", "", -1,
           {.ppid = "p", .utime = "u", .stime = "7", .nice = "n", .threads = "t", .start = "s", .rss = "-5"});
  auto rec = read_proc(9, kPage, kBoot, kTicks, t.root());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ppid, 0);
  // The unparsed utime counts as 0, so cpu is (0 + 7) / 100 = 0.07.
  EXPECT_DOUBLE_EQ(rec->cpu, 0.07);
  EXPECT_EQ(rec->nice, 0);
  EXPECT_EQ(rec->threads, 0);
  // Unparsed start ticks count as 0, leaving start at boot time.
  EXPECT_DOUBLE_EQ(rec->start, kBoot);
  EXPECT_EQ(rec->rss, 0u);
  EXPECT_EQ(rec->uid, -1);  // no status file
}

// cmdline is split on NUL when it holds one, and otherwise on each space. Trailing separators are
// dropped first, so doubled inner separators give empty arguments and a lone NUL gives none. Bytes
// that are not UTF-8 become U+FFFD.
TEST(ReadProc, Arguments) {
  using W = std::vector<std::string>;
  struct Case {
    std::string_view cmdline;
    W want;
  };
  const Case cases[] = {
      {std::string_view("a\0b\0", 4), {"a", "b"}},
      {std::string_view("a\0\0b\0\0", 6), {"a", "", "b"}},
      {"python3 /opt/tool.py --flag", {"python3", "/opt/tool.py", "--flag"}},
      {"one  two ", {"one", "", "two"}},
      {std::string_view("a b\0c", 5), {"a b", "c"}},
      {"", {}},
      {std::string_view("\0", 1), {}},
      {"bad\xFF", {"bad\xEF\xBF\xBD"}},
  };
  Tree t;
  for (const auto& c : cases) {
    t.file("3/stat", stat_line(3, "p", {}));
    t.file("3/cmdline", c.cmdline);
    auto rec = read_proc(3, kPage, kBoot, kTicks, t.root());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->args, c.want) << c.cmdline;
  }
}

TEST(ReadProc, KernelThreadHasNoArgumentsNorExecutable) {
  Tree t;
  add_proc(t, 2, "kthreadd", "", 0, {.state = "S"});
  auto rec = read_proc(2, kPage, kBoot, kTicks, t.root());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->args.empty());
  EXPECT_EQ(rec->exe, std::nullopt);
  EXPECT_EQ(rec->name, "kthreadd");
}

// The kernel cuts comm to 15 bytes. A 15-byte comm is therefore replaced by the base name of the
// first argument when that name is longer and begins with comm. In case four the text has no NUL,
// so the first argument is "/usr/bin/python3", and comm stays.
TEST(ReadProc, LongNameFromFirstArgument) {
  struct Case {
    std::string_view comm, cmdline, want;
  };
  const Case cases[] = {
      {"abcdefghijklmno", std::string_view("/usr/bin/abcdefghijklmnopq\0-x\0", 30),
       "abcdefghijklmnopq"},
      {"abcdefghijklmno", "abcdefghijklmnopq", "abcdefghijklmnopq"},       // no slash
      {"abcdefghijklmno", "/usr/bin/abcdefghijklmno", "abcdefghijklmno"},  // same length
      {"abcdefghijklmno", "/usr/bin/python3 /x/abcdefghijklmnopq", "abcdefghijklmno"},
      {"abcdefghijklmno", "/usr/bin/xabcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklmn", "/usr/bin/abcdefghijklmnopq", "abcdefghijklmn"},  // 14: not cut
      {"abcdefghijklmno", "", "abcdefghijklmno"},
  };
  Tree t;
  for (const auto& c : cases) {
    t.file("4/stat", stat_line(4, c.comm, {}));
    t.file("4/cmdline", c.cmdline);
    auto rec = read_proc(4, kPage, kBoot, kTicks, t.root());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, c.want) << c.cmdline;
  }
}

// Unlike read_text_file, invalid bytes in the name and the exe link target do not reject the
// value; each one is replaced by U+FFFD.
TEST(ReadProc, TextThatIsNotUtf8IsReplaced) {
  Tree t;
  add_proc(t, 8, "na\xFFme", "", 5);
  t.link("8/exe", "/opt/b\xE9t");
  auto rec = read_proc(8, kPage, kBoot, kTicks, t.root());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "na\xEF\xBF\xBDme");
  EXPECT_EQ(rec->exe, "/opt/b\xEF\xBF\xBDt");
}

TEST(ReadProc, UserFromStatus) {
  struct Case {
    std::string_view status;
    std::int64_t want;
  };
  // uid is the first number on the first "Uid:" line, and negative numbers are taken as written. A
  // value that does not parse, a missing number, no Uid line, or a status file that is not valid
  // text all give -1.
  const Case cases[] = {
      {"Name:\tx\nUid:\t1000\t0\t0\t0\n", 1000},
      {"Uid:\t-2\n", -2},
      {"Uid:\tabc\t5\nUid:\t7\n", -1},  // only the first Uid line counts
      {"Uid:\n", -1},
      {"Gid:\t5\n", -1},
      {"Name:\t\xFF\nUid:\t5\n", -1},  // not text
  };
  Tree t;
  for (const auto& c : cases) {
    t.file("6/stat", stat_line(6, "u", {}));
    t.file("6/status", c.status);
    auto rec = read_proc(6, kPage, kBoot, kTicks, t.root());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->uid, c.want) << c.status;
  }
}

// Each known state letter maps to a label, unknown letters give "?", and case matters, so 'r' is
// unknown. The stat field "xyz" shows that only its first character is used.
TEST(StateLabel, EveryCharacter) {
  const std::pair<char, std::string_view> cases[] = {
      // clang-format off
      {'R', "running"}, {'S', "sleeping"},     {'D', "disk-sleep"}, {'T', "stopped"},
      {'t', "tracing-stop"}, {'Z', "zombie"},  {'X', "dead"},       {'x', "dead"},
      {'K', "wake-kill"}, {'W', "waking"},     {'I', "idle"},       {'P', "parked"},
      {'Q', "?"},        {'r', "?"},
      // clang-format on
  };
  for (auto [c, want] : cases) EXPECT_EQ(state_label(c), want) << c;
  Tree t;
  add_proc(t, 11, "q", "", 0, {.state = "xyz"});
  EXPECT_EQ(read_proc(11, kPage, kBoot, kTicks, t.root())->state, "dead");
}

TEST(ReadMeminfo, Counts) {
  struct Case {
    std::string_view text;
    MemoryInfo want;
  };
  // Values are in kB and come out in bytes. Without MemAvailable, available is MemFree + Cached +
  // Buffers: 100 + 50 + 7 = 157 kB. The third value is SwapTotal − SwapFree (300 − 100 = 200 kB);
  // it is 0 when free exceeds total. A line without its "kB" unit is still read as kB.
  const Case cases[] = {
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nCached: 50 kB\n"
       "SwapTotal: 300 kB\nSwapFree: 100 kB\n",
       {1000 * 1024, 600 * 1024, 200 * 1024}},
      // Old kernels: no MemAvailable.
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nCached: 50 kB\nBuffers: 7 kB\n",
       {1000 * 1024, 157 * 1024, 0}},
      {"MemTotal: 1000 kB\nMemFree: 100 kB\n", {1000 * 1024, 100 * 1024, 0}},
      {"SwapTotal: 100 kB\nSwapFree: 300 kB\n", {0, 0, 0}},
      {"SwapTotal: 100 kB\n", {0, 0, 100 * 1024}},
      // Lines that do not parse are skipped; a later line replaces an earlier one.
      {"MemTotal: lots\nno colon here\nMemTotal: 5 kB\nMemTotal: 6\nMemAvailable:\n"
       "MemFree: -1 kB\n",
       {6 * 1024, 0, 0}},
      // One sign at most: "++5" is not a number.
      {"MemTotal: 7 kB\nMemTotal: ++5 kB\nMemFree: +3 kB\nMemAvailable: +-1 kB\n", {7 * 1024, 3 * 1024, 0}},
      {"garbage", {0, 0, 0}},
  };
  Tree t;
  for (const auto& c : cases) {
    t.file("meminfo", c.text);
    EXPECT_EQ(read_meminfo(t.root()), c.want) << c.text;
  }
  // A missing file gives zeros, not an error.
  EXPECT_EQ(read_meminfo(t.root() + "/missing"), (MemoryInfo{0, 0, 0}));
}

// The value comes from the first line whose first word is exactly "btime" and whose number parses,
// with surrounding spaces allowed. Otherwise the result is 0, as for a missing file.
TEST(BootTime, FirstParsableLine) {
  Tree t;
  struct Case {
    std::string_view text;
    double want;
  };
  const Case cases[] = {
      {"cpu 1 2 3 4\nbtime 1700000000\nprocesses 5\n", 1700000000},
      {"btime abc\nbtimex 5\nbtime  12.5 \n", 12.5},
      {"btime\nprocesses 5\n", 0},
  };
  for (const auto& c : cases) {
    t.file("stat", c.text);
    EXPECT_DOUBLE_EQ(boot_time(t.root()), c.want) << c.text;
  }
  EXPECT_EQ(boot_time(t.root() + "/missing"), 0);
}

TEST(CpuTimes, BusyAndTotal) {
  Tree t;
  t.file("stat",
         "cpu  10 20 30 40 50 60 70 80 90 100\n"
         "cpu0 1 2 3 4\n"
         "cpu1 1 2 3\n"          // three numbers: no sample
         "cpu2 5 x 5 5 5 y 5\n"  // words that do not parse are dropped
         "cp 1 2 3 4\n"
         "intr 1 2 3 4 5\n"
         "cpuX 2 2 2 2\r\n"
         "btime 5\n");
  CpuTimes times = cpu_times(t.root());
  ASSERT_TRUE(times.all);
  // The aggregate total sums the first eight numbers: 10 + … + 80 = 360. Busy is that total minus
  // the fourth and fifth numbers: 360 − 40 − 50 = 270.
  EXPECT_DOUBLE_EQ(times.all->total, 360);
  EXPECT_DOUBLE_EQ(times.all->busy, 270);
  ASSERT_EQ(times.cores.size(), 3u);
  // Cores are the other lines starting with "cpu" that hold at least four numbers, kept in file
  // order. Unparsable words are dropped first, so cpu2 becomes 5 5 5 5 5 with busy 25 − 5 − 5 =
  // 15. The carriage return on cpuX does not stop it from parsing.
  EXPECT_EQ(times.cores[0], (CpuSample{6, 10}));
  EXPECT_EQ(times.cores[1], (CpuSample{15, 25}));
  EXPECT_EQ(times.cores[2], (CpuSample{6, 8}));

  t.file("stat", "cpu 1 2 3\n");
  times = cpu_times(t.root());
  // With fewer than four numbers there is no aggregate sample.
  EXPECT_FALSE(times.all);
  EXPECT_TRUE(times.cores.empty());
  times = cpu_times(t.root() + "/missing");
  EXPECT_FALSE(times.all);
}

TEST(ListProcs, SkipsProcessesThatCannotBeRead) {
  Tree t;
  t.file("stat", "btime 2000\n");
  add_proc(t, 10, "ten", "", 0);
  // A pid directory without a readable stat is left out rather than failing the whole list; "self"
  // is not a pid at all.
  t.dir("11");  // ended between the listing and the read
  add_proc(t, 12, "twelve", "", 0);
  t.dir("self");
  auto procs = list_procs(t.root());
  std::vector<std::string> names;
  for (const auto& p : procs) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ten", "twelve"}));
  // Boot time comes from the tree's stat file but the tick rate comes from the machine, so the
  // expectation uses sysconf too. Both records start at 500 ticks, so either one can be procs[0].
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(procs[0].start, 2000 + 500 / ticks);
}

// Only processes of the caller's uid other than the caller itself are searched. A match is either
// the name or a substring of an argument, so for "agent" pid self+3 matches through its script
// path, while self, another user and an unknown user are passed over.
TEST(FindOwnProcess, OnlyOtherProcessesOfThisUser) {
  const auto me = static_cast<std::int64_t>(::getuid());
  const int self = ::getpid();
  Tree t;
  add_proc(t, self, "agent", "", me);          // this program itself
  add_proc(t, self + 1, "agent", "", me + 1);  // another user
  add_proc(t, self + 2, "agent", "", -1);      // user unknown
  add_proc(t, self + 3, "python3", std::string_view("python3\0/opt/lorquin-agent.py\0", 30), me);
  add_proc(t, self + 4, "lorquin-relay", "", me);
  EXPECT_EQ(find_own_process("agent", t.root()), self + 3);  // a substring of an argument
  EXPECT_EQ(find_own_process("lorquin-relay", t.root()), self + 4);
  EXPECT_EQ(find_own_process("nothing", t.root()), std::nullopt);
  EXPECT_EQ(find_own_process("agent", t.root() + "/missing"), std::nullopt);
}

TEST(RealProc, ReadsThisMachine) {
  auto procs = list_procs();
  auto me = std::find_if(procs.begin(), procs.end(),
                         [](const ProcessRecord& p) { return p.pid == ::getpid(); });
  ASSERT_NE(me, procs.end());
  EXPECT_EQ(me->uid, static_cast<std::int64_t>(::getuid()));
  // The test process is reading its own stat, so it is running at that moment.
  EXPECT_EQ(me->state, "running");
  EXPECT_GE(me->threads, 1);
  EXPECT_GT(me->rss, 0u);
  EXPECT_FALSE(me->args.empty());
  EXPECT_TRUE(me->exe);
  EXPECT_EQ(me->name, "unit_probes");
  // The caller's own pid is never the answer, even when searching for its own name.
  EXPECT_NE(find_own_process(me->name), std::optional<std::int32_t>(::getpid()));

  MemoryInfo mem = read_meminfo();
  EXPECT_GT(mem.total, 0u);
  EXPECT_LE(mem.available, mem.total);
  double boot = boot_time();
  EXPECT_GT(boot, 1e9);
  EXPECT_LT(boot, static_cast<double>(std::time(nullptr)));
  EXPECT_LE(me->start, static_cast<double>(std::time(nullptr)) + 1);
  CpuTimes cpu = cpu_times();
  ASSERT_TRUE(cpu.all);
  EXPECT_GE(cpu.all->total, cpu.all->busy);
  EXPECT_GE(cpu.cores.size(), 1u);
}

}  // namespace
}  // namespace lorquin
