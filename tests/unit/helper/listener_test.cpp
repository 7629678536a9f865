/*
 * Tests the capture-filter side of the listener: the empty pcap header from write_empty_pcap, the
 * fixed kCaptureFilter expression, and parse_filter_program reading tcpdump -dd text into
 * sock_filter instructions. It also tests compile_capture_filter, which writes an empty capture
 * into a private directory under TMPDIR, runs tcpdump on it with the filter, parses the output and
 * removes the directory. Most compile tests run a shell script in place of tcpdump, picked by the
 * finder callback, so each test controls the output, exit status and timing. Each then checks the
 * program or the ListenerStop error, whether that error allows another try, and that nothing is
 * left under TMPDIR.
 */
#include "helper/src/listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "probes/src/util.hpp"
#include "tests/unit/support/test_support.hpp"

// The kernel's type lives in the global namespace, where lookup finds these.
static bool operator==(const sock_filter& a, const sock_filter& b) {
  // Compares all four fields, so EXPECT_EQ can compare whole instruction vectors.
  return a.code == b.code && a.jt == b.jt && a.jf == b.jf && a.k == b.k;
}
// Lets gtest print an instruction in the brace form that tcpdump -dd writes, with code and k in
// hex. jt and jf go through int so they print as numbers, not as characters.
[[maybe_unused]] static void PrintTo(const sock_filter& f, std::ostream* out) {
  *out << "{ 0x" << std::hex << f.code << std::dec << ", " << int{f.jt} << ", " << int{f.jf} << ", 0x" << std::hex
       << f.k << std::dec << " }";
}

namespace lorquin {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::write_script;

// Narrows each int to a byte, so expected headers can be written as plain integer lists.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(EmptyPcap, HeaderIsLittleEndianWithTheGivenLinkTypeAndSnapLength) {
  const auto ethernet = write_empty_pcap(1, 65535);
  // The first argument lands in the last four bytes and the second in the four before them, as 1 0
  // 0 0 and ff ff 0 0 show.
  EXPECT_EQ(std::vector<std::uint8_t>(ethernet.begin(), ethernet.end()),
            bytes_of({0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0}));
  // Distinct values in every byte of the two fields catch a swapped or
  // misplaced field.
  const auto other = write_empty_pcap(0x01020304, 0x0a0b0c0d);
  // Bytes 16 to 19 hold 0x0a0b0c0d and bytes 20 to 23 hold 0x01020304, each lowest byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(other.begin() + 16, other.end()),
            bytes_of({0x0d, 0x0c, 0x0b, 0x0a, 0x04, 0x03, 0x02, 0x01}));
}

TEST(CaptureFilter, IsTheFixedExpression) {
  // The length and both ends are pinned, so any edit to the expression fails here.
  EXPECT_EQ(kCaptureFilter.size(), 234u);
  EXPECT_TRUE(kCaptureFilter.starts_with("ether proto 0x88cc or "));
  EXPECT_TRUE(kCaptureFilter.ends_with("(icmp6 and (ip6[40] == 133 or ip6[40] == 134))"));
}

// One named input text and the instructions parse_filter_program should return for it; PrintTo
// shows only the name in failure messages.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<sock_filter> program;
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
};

class ParseFilterProgram : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFilterProgram, KeepsEveryInstructionThatMatchesAndFits) {
  EXPECT_EQ(parse_filter_program(GetParam().text), GetParam().program);
}

// An instruction is "{ code, jt, jf, k }" with lowercase hex or decimal numbers. code must fit 16
// bits, jt and jf 8 bits and k 32 bits, so 0x10000, 256, 300 and 0x100000000 each drop only their
// own instruction, while 0xffff, 255, 255, 0xffffffff is kept. Surrounding text, leading zeros,
// missing blanks and Unicode blanks are allowed. Uppercase hex, a blank before a comma and an
// unclosed brace are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFilterProgram,
    ::testing::Values(
        ParseCase{"tcpdump_lines",
                  "{ 0x28, 0, 0, 0x0000000c },\n{ 0x15, 51, 0, 0x000088cc },\n{ 0x6, 0, 0, 0x00040000 },\n",
                  {{0x28, 0, 0, 12}, {0x15, 51, 0, 0x88cc}, {0x6, 0, 0, 0x40000}}},
        ParseCase{"other_text_ignored",
                  "reading from file x.pcap, link-type EN10MB\n(000) ldh [12]\n{ 0x6, 0, 0, 0x1 }\nbye {}\n",
                  {{0x6, 0, 0, 1}}},
        ParseCase{"fields_that_do_not_fit_skip_only_their_instruction",
                  "{ 0x10000, 0, 0, 0x1 }{ 0x1, 256, 0, 0x1 }{ 0x2, 0, 300, 0x1 }{ 0x3, 0, 0, 0x100000000 }"
                  "{ 0xffff, 255, 255, 0xffffffff }",
                  {{0xffff, 255, 255, 0xffffffff}}},
        ParseCase{"leading_zeros_and_no_blanks", "{0x000000000000000000028,007,0,0x0}", {{0x28, 7, 0, 0}}},
        ParseCase{"upper_case_hex_is_not_an_instruction", "{ 0x2A, 0, 0, 0x1 }{ 0X2, 0, 0, 0x1 }{ 0x2, 0, 0, 0xA }", {}},
        ParseCase{"blank_before_a_comma_is_not_an_instruction", "{ 0x6 , 0, 0, 0x1 }", {}},
        ParseCase{"unicode_blanks_count_as_blanks", "{\u00a00x6,\u20030,\u30000,\u00a00x1\u2028}", {{0x6, 0, 0, 1}}},
        // clang-format off
        ParseCase{"several_on_one_line_and_a_stray_brace", "{ { 0x6, 0, 0, 0x1 }, { 0x7, 1, 2, 0x3 }",
                  {{0x6, 0, 0, 1}, {0x7, 1, 2, 3}}},
        // clang-format on
        ParseCase{"unterminated", "{ 0x6, 0, 0, 0x1", {}}, ParseCase{"empty", "", {}}),
    [](const auto& each) { return std::string(each.param.name); });

// compile_capture_filter against stand-ins for tcpdump, with TMPDIR pointing
// into a scratch directory of the test.
class CompileCaptureFilter : public ::testing::Test {
 protected:
  // tmp_ is what TMPDIR points at, and it starts each test empty, so tmp_is_empty can tell whether
  // compile_capture_filter left anything behind.
  void SetUp() override { fs::create_directory(tmp_); }

  // Writes the fake tcpdump as an executable script in the scratch directory and returns its path.
  std::string stub(const std::string& body) { return write_script(scratch_.path() / "tcpdump", body); }

  // The finder always returns the given tool path, and nullptr and kUnhurried fill the remaining
  // arguments.
  std::expected<std::vector<sock_filter>, ListenerStop> compile_with(const std::string& tool) {
    return compile_capture_filter(
        kCaptureFilter, [&] { return std::optional<std::string>(tool); }, nullptr,
        testing_support::kUnhurried);
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  // Declared first because tmp_ and tmpdir_ are built from scratch_.path() in declaration order.
  // In reverse order of destruction, TMPDIR is restored before the scratch directory goes.
  TempDir scratch_;
  fs::path tmp_ = scratch_.path() / "tmp";
  ScopedEnv tmpdir_{"TMPDIR", tmp_};
  // The private directory's name starts with this prefix, built from the test process's id.
  std::string prefix_ = "lorquin-bpf-" + std::to_string(::getpid()) + "-";
};

TEST_F(CompileCaptureFilter, RunsTcpdumpOnAPrivateEmptyCaptureAndRemovesIt) {
  // The stub writes its arguments one per line to args and copies the capture it was given (its
  // second argument) to copy.pcap. It records the permission bits of that file's directory and of
  // the file itself in mode.
  const fs::path log = scratch_.path() / "args";
  const fs::path copy = scratch_.path() / "copy.pcap";
  const fs::path mode = scratch_.path() / "mode";
  // A failing exit status does not matter when instructions were printed.
  const auto program = compile_with(stub("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log.string() +
                                         "\ncp \"$2\" " + copy.string() + "\nstat -c %a \"$(dirname \"$2\")\" \"$2\" > " +
                                         mode.string() + "\necho '{ 0x28, 0, 0, 0x0000000c },'\n"
                                                         "echo '{ 0x6, 0, 0, 0x00040000 },'\nexit 3"));
  ASSERT_TRUE(program.has_value()) << program.error().reason;
  EXPECT_EQ(*program, (std::vector<sock_filter>{{0x28, 0, 0, 12}, {0x6, 0, 0, 0x40000}}));

  std::vector<std::string> args;
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // tcpdump gets exactly four arguments: -r, the capture file, -dd and the filter.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-r");
  EXPECT_EQ(args[2], "-dd");
  EXPECT_EQ(args[3], kCaptureFilter);
  const fs::path pcap = args[1];
  EXPECT_EQ(pcap.filename(), "empty.pcap");
  // The capture lies in a directory of its own, directly under TMPDIR.
  EXPECT_EQ(pcap.parent_path().parent_path(), tmp_);
  EXPECT_TRUE(pcap.parent_path().filename().string().starts_with(prefix_)) << pcap;
  EXPECT_EQ(slurp(mode), "700\n600\n");  // the directory, then empty.pcap
  const auto header = write_empty_pcap(1, 65535);
  // What tcpdump read is the header for link type 1 and snap length 65535.
  EXPECT_EQ(slurp(copy), std::string(header.begin(), header.end()));
  // The directory is removed after the run even though the stub exited with status 3.
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(CompileCaptureFilter, WithoutTmpdirTheDirectoryLiesInTmp) {
  const fs::path log = scratch_.path() / "path";
  ScopedEnv unset("TMPDIR", nullptr);
  const auto program = compile_with(stub("echo \"$2\" > " + log.string() + "\necho '{ 0x6, 0, 0, 0x1 }'"));
  ASSERT_TRUE(program.has_value()) << program.error().reason;
  // Drops the newline that echo wrote after the path.
  const fs::path pcap = slurp(log).substr(0, slurp(log).size() - 1);
  EXPECT_EQ(pcap.parent_path().parent_path(), "/tmp");
  EXPECT_TRUE(pcap.parent_path().filename().string().starts_with(prefix_)) << pcap;
  // The directory under /tmp is removed after the run as well.
  EXPECT_FALSE(fs::exists(pcap.parent_path()));
}

struct FailureCase {
  const char* name;
  std::string script;
  std::string error;
  bool again = false;  // a later round tries the listener again
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

// Runs each failure script through the same fixture, so TMPDIR and the scratch directory are set
// up as for the other compile tests.
class CompileFailure : public CompileCaptureFilter, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CompileFailure, SaysWhatHappenedAndLeavesNothingBehind) {
  const auto program = compile_with(stub(GetParam().script));
  ASSERT_FALSE(program.has_value());
  // reason is tcpdump's trimmed standard error, or a fixed message when a stream went over the
  // cap.
  EXPECT_EQ(program.error().reason, GetParam().error);
  EXPECT_EQ(program.error().again, GetParam().again);
  EXPECT_TRUE(tmp_is_empty());
}

// Concatenates piece the given number of times, to build the expected 200-character diagnostic.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Blank lines and surrounding blanks are trimmed from the diagnostic. 67108865 bytes is one more
// than 64 MiB (67108864) and trips the cap on either stream. Only the killed script sets again,
// and silent gives an empty reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompileFailure,
    ::testing::Values(
        FailureCase{"silent", "exit 0", ""},
        FailureCase{"rejected_expression",
                    "echo 'reading from file' >&2\nprintf '  tcpdump: syntax error \\n\\n' >&2\nexit 1",
                    "reading from file\n  tcpdump: syntax error"},
        FailureCase{"no_instruction_on_stdout", "echo '(000) ret #0'\necho ' bad ' >&2", "bad"},
        // 200 characters, not bytes: each of these takes two.
        FailureCase{"long_diagnostic_cut_to_200_characters",
                    "i=0; while [ $i -lt 300 ]; do printf '\\303\\251' >&2; i=$((i+1)); done", repeated("\u00e9", 200)},
        FailureCase{"invalid_utf8_replaced", "printf 'a\\377b' >&2", "a\ufffdb"},
        // More than the runner keeps of a stream: said as such, not as an
        // empty diagnostic.
        FailureCase{"output_over_the_cap", "head -c 67108865 /dev/zero | tr '\\0' x",
                    "tcpdump: more than 64 MiB of output"},
        FailureCase{"diagnostic_over_the_cap", "head -c 67108865 /dev/zero | tr '\\0' x >&2",
                    "tcpdump: more than 64 MiB of output"},
        // Ended by a signal before it said anything: tried again later.
        FailureCase{"killed", "echo partial >&2; kill -9 $$", "partial", true}),
    [](const auto& each) { return std::string(each.param.name); });

TEST_F(CompileCaptureFilter, ReadsBothStreamsSoNeitherPipeFillsUp) {
  // Far more than a pipe holds on standard error before anything reaches
  // standard output, and as much again on standard output: a reader that
  // drained one stream to its end before the other would hang here.
  const auto program = compile_with(
      stub("head -c 4194304 /dev/zero | tr '\\0' x >&2\nhead -c 4194304 /dev/zero | tr '\\0' y\n"
           "echo '{ 0x6, 0, 0, 0x1 }'\nhead -c 4194304 /dev/zero | tr '\\0' z >&2"));
  // Only 80 characters of a reason are printed, since it could hold megabytes of x.
  ASSERT_TRUE(program.has_value()) << program.error().reason.substr(0, 80);
  EXPECT_EQ(*program, (std::vector<sock_filter>{{0x6, 0, 0, 1}}));
  EXPECT_TRUE(tmp_is_empty());
}

// tcpdump has a deadline, and its run ends when it exits: neither a tcpdump
// that hangs nor a descendant that keeps its pipes open holds the compile
// step, and the scratch directory goes either way.
TEST_F(CompileCaptureFilter, EndsWhenTcpdumpExitsOrAtItsDeadline) {
  // The background sleep writes its pid here so the test can kill it when done.
  const fs::path pid = scratch_.path() / "descendant";
  {
    const auto start = std::chrono::steady_clock::now();
    const auto program = compile_capture_filter(
        kCaptureFilter,
        [&] {
          // setsid puts sleep in a session of its own. It inherits the stub's output pipes and
          // holds them open for 600 s after the stub exits.
          return std::optional<std::string>(stub("setsid sleep 600 &\necho $! > " + pid.string() +
                                                 "\necho '{ 0x6, 0, 0, 0x1 }'\necho note >&2"));
        },
        nullptr, testing_support::kUnhurried);
    // Well before the descendant would let the pipes go.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
    ASSERT_TRUE(program.has_value()) << program.error().reason;
    EXPECT_EQ(*program, (std::vector<sock_filter>{{0x6, 0, 0, 1}}));
    EXPECT_TRUE(tmp_is_empty());
    ::kill(std::stoi(slurp(pid)), SIGKILL);
  }
  {
    const auto start = std::chrono::steady_clock::now();
    // A 300 ms deadline against a stub that sleeps 600 s: the run is stopped and reported as a
    // timeout, which may be tried again.
    const auto program = compile_capture_filter(
        kCaptureFilter, [&] { return std::optional<std::string>(stub("exec sleep 600")); }, nullptr,
        std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().reason, "tcpdump: timed out");
    EXPECT_TRUE(program.error().again);
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(CompileCaptureFilter, MissingTcpdump) {
  // The finder finds nothing, the call uses the defaults for its remaining arguments, and no
  // tcpdump runs.
  const auto program = compile_capture_filter(kCaptureFilter, [] { return std::optional<std::string>(); });
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().reason, "tcpdump is not installed");
  EXPECT_FALSE(program.error().again);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(CompileCaptureFilter, TcpdumpThatCannotBeStartedGivesTheOsError) {
  // Read and write for the owner only, with no execute bit, so starting the script fails with
  // EACCES.
  const std::string tool = write_script(scratch_.path() / "tcpdump", "echo '{ 0x6, 0, 0, 0x1 }'",
                                        fs::perms::owner_read | fs::perms::owner_write);
  const auto program = compile_with(tool);
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().reason, "Permission denied (os error 13)");
  EXPECT_TRUE(program.error().again);
  EXPECT_TRUE(tmp_is_empty());
}

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // Not copyable, so the old mask is restored exactly once.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST_F(CompileCaptureFilter, MissingParentsOfTheTemporaryDirectoryAreMadePrivate) {
  const fs::path log = scratch_.path() / "path";
  // With a mask of 0, any restriction in the permissions of new directories comes from the code
  // under test, not from the mask.
  const ScopedUmask open_mask(0);
  ScopedEnv deep("TMPDIR", tmp_ / "a" / "b");
  const auto program = compile_with(stub("echo \"$2\" > " + log.string() + "\necho '{ 0x6, 0, 0, 0x1 }'"));
  ASSERT_TRUE(program.has_value()) << program.error().reason;
  EXPECT_EQ(fs::path(slurp(log)).parent_path().parent_path(), tmp_ / "a" / "b");
  // Both missing parents of the temporary directory are created with permissions 0700.
  for (const fs::path& made : {tmp_ / "a", tmp_ / "a" / "b"})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  EXPECT_TRUE(fs::is_empty(tmp_ / "a" / "b"));  // the scratch directory itself is gone
}

TEST_F(CompileCaptureFilter, ATemporaryDirectoryThatCannotBeMadeGivesTheOsError) {
  testing_support::spit(tmp_ / "file", "");
  // The parent is a regular file, so making the directory under it fails with ENOTDIR, and that
  // error can be tried again.
  ScopedEnv under_a_file("TMPDIR", tmp_ / "file" / "b");
  const auto program = compile_with(stub("echo '{ 0x6, 0, 0, 0x1 }'"));
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().reason, "Not a directory (os error 20)");
  EXPECT_TRUE(program.error().again);
}

TEST_F(CompileCaptureFilter, NeverUsesADirectoryOrLinkPlantedUnderItsName) {
  // Another user may guess the name from the process id and prepare it as a
  // link to a directory of theirs.
  const fs::path victim = scratch_.path() / "victim";
  fs::create_directory(victim);
  // The link carries the prefix without its trailing dash and points at a directory outside
  // TMPDIR.
  const fs::path planted = tmp_ / ("lorquin-bpf-" + std::to_string(::getpid()));
  fs::create_directory_symlink(victim, planted);

  const auto program = compile_with(stub("echo '{ 0x6, 0, 0, 0x1 }'"));
  ASSERT_TRUE(program.has_value()) << program.error().reason;
  // Nothing was written through the link, and the link is still in place.
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_TRUE(fs::is_symlink(planted));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(tmp_)) left.push_back(entry.path());
  // Only the planted link remains, so the private directory was made elsewhere and then removed.
  EXPECT_EQ(left, std::vector<fs::path>{planted});
}

TEST(CompileCaptureFilterWithTcpdump, GivesAProgramTheKernelTakes) {
  // Skipped where no tcpdump can be found on the system.
  if (!find_tool("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  const auto program = compile_capture_filter(
      kCaptureFilter, [] { return find_tool("tcpdump"); }, nullptr, testing_support::kUnhurried);
  ASSERT_TRUE(program.has_value()) << program.error().reason;
  ASSERT_FALSE(program->empty());
  // The compiled program must fit within kMaxFilterInstructions.
  EXPECT_LE(program->size(), kMaxFilterInstructions);
  // The first instruction loads the Ethernet type at offset 12: the program
  // was compiled for Ethernet frames, as the socket receives them.
  EXPECT_EQ(program->front(), (sock_filter{0x28, 0, 0, 12}));
  EXPECT_EQ(program->back().code, 0x6);  // ret
}

}  // namespace
}  // namespace lorquin
