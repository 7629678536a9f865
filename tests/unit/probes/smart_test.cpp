/*
 * Tests the SMART drive-health path: parse_smart_json turns one smartctl JSON answer into a
 * record, append_drive_health writes that record as text, list_block_devices picks physical drives
 * from a sysfs-like root, and smart_probe runs smartctl on each drive and gathers the records into
 * one object keyed by drive name. The SmartProbe fixture puts a stub first on PATH under the name
 * smartctl. It writes the answers list the stub is given and reads back the argument lines the
 * stub logged. The budget tests give FileBudget 100 bytes up front, then check what the probe or
 * parser has counted and where it stops.
 */
#include "probes/src/smart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "probes/src/filebudget.hpp"
#include "probes/src/json.hpp"
#include "probes/src/util.hpp"
#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;
using testing_support::FixtureTree;
using testing_support::ScopedEnv;

// Parsed as ordered_json so that the members of a record keep their written order when two records
// are compared.
ordered_json js(std::string_view text) { return ordered_json::parse(text); }

// The record of one answer, as smart.json holds it.
std::string record_of(std::string_view answer) {
  const auto read = parse_smart_json(answer);
  // A failed parse is reported with the answer that caused it, and an empty string is returned.
  EXPECT_TRUE(read.has_value()) << answer;
  std::string out;
  if (read) append_drive_health(out, read->record);
  return out;
}

TEST(ParseSmartJson, FullRecordKeepsItsKeyOrder) {
  const auto record = record_of(R"({
    "smartctl": {"messages": [{"string": "A", "severity": "error"},
                              {"string": "B", "severity": "information"}, {"string": "C"}]},
    "device": {"name": "/dev/nvme0", "type": "nvme"}, "model_name": "Disk", "serial_number": "S1",
    "smart_status": {"passed": true}, "power_on_time": {"hours": 1200}, "temperature": {"current": 41},
    "nvme_smart_health_information_log": {"percentage_used": 3, "available_spare": 100, "media_errors": 0,
                                          "unsafe_shutdowns": 12, "data_units_written": 1}})");
  // A data_units_written of 1 becomes 512000 bytes. Only the message with severity "error" is
  // kept, so "B" and "C" are dropped. Attribute counts the NVMe log lacks, reallocated and
  // pending, are written as null.
  EXPECT_EQ(record,
            R"({"device":"/dev/nvme0","model":"Disk","serial":"S1","passed":true,"hours":1200,"temp":41,)"
            R"("wear_pct":3,"spare_pct":100,"media_errors":0,"reallocated":null,"pending":null,)"
            R"("unsafe_shutdowns":12,"written_bytes":512000,"messages":["A"],"warnings":[],"health":"good"})");
}

TEST(ParseSmartJson, FieldsWarningsAndVerdicts) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;  // the members of the record these must equal
  };
  // Worked values from these cases: 2^55 NVMe units times 512000 is more than 64 bits can hold, so
  // it saturates at 2^64-1. ATA wear is 100 minus the attribute value, so 97 gives 3, and 100
  // minus INT64_MIN gives 9223372036854775908. An LBA count of 3 gives 3 * 512 = 1536 bytes.
  const Case cases[] = {
      {"empty answer", "{}",
       R"({"device":null,"passed":null,"written_bytes":null,"messages":[],"warnings":[],"health":"unknown"})"},
      {"nvme log without units written", R"({"nvme_smart_health_information_log": {}})",
       R"({"wear_pct":null,"spare_pct":null,"written_bytes":0})"},
      {"nvme units written beyond 64 bits of bytes saturate",
       R"({"nvme_smart_health_information_log": {"data_units_written": 36028797018963968}})",
       R"({"written_bytes":18446744073709551615})"},
      {"nvme negative units", R"({"nvme_smart_health_information_log": {"data_units_written": -1}})",
       R"({"written_bytes":0})"},
      {"first wear attribute wins",
       R"({"ata_smart_attributes": {"table": [{"id": 177, "value": 97}, {"id": 233, "value": 80}]}})",
       R"({"wear_pct":3})"},
      {"wear value above 100 and fractional",
       R"({"ata_smart_attributes": {"table": [{"id": 231, "value": 120}]}})", R"({"wear_pct":0})"},
      {"fractional wear value", R"({"ata_smart_attributes": {"table": [{"id": 231, "value": 97.5}]}})",
       R"({"wear_pct":0})"},
      {"most negative wear value",
       R"({"ata_smart_attributes": {"table": [{"id": 233, "value": -9223372036854775808}]}})",
       R"({"wear_pct":9223372036854775908,"warnings":["9223372036854775908% of rated wear used"],"health":"warning"})"},
      {"wear attribute without a number skipped",
       R"({"ata_smart_attributes": {"table": [{"id": 177, "value": "x"}, {"id": 233, "value": 95}]}})",
       R"({"wear_pct":5})"},
      {"reallocated sectors warn", R"({"smart_status": {"passed": true},
        "ata_smart_attributes": {"table": [{"id": 5, "raw": {"value": 8}}, {"id": 197, "raw": {"value": 0}}]}})",
       R"({"reallocated":8,"pending":0,"warnings":["8 reallocated sectors"],"health":"warning"})"},
      {"LBAs written", R"({"ata_smart_attributes": {"table": [{"id": 241, "raw": {"value": 3}}]}})",
       R"({"written_bytes":1536})"},
      {"later LBA count wins, raw 0 leaves it",
       R"({"ata_smart_attributes": {"table": [{"id": 241, "raw": {"value": 3}}, {"id": 241, "raw": {"value": 5}},
                                               {"id": 241, "raw": {"value": 0}}]}})",
       R"({"written_bytes":2560})"},
      {"LBA count beyond 64 bits of bytes saturates",
       R"({"ata_smart_attributes": {"table": [{"id": 241, "raw": {"value": 18446744073709551615}}]}})",
       R"({"written_bytes":18446744073709551615})"},
      {"ids that are not integers are skipped",
       R"({"ata_smart_attributes": {"table": [{"id": "5", "raw": {"value": 8}}, {"id": 5.0, "raw": {"value": 8}}, 7]}})",
       R"({"reallocated":null,"health":"unknown"})"},
      {"wear 90 warns, spare 10 does not",
       R"({"smart_status": {"passed": true},
           "nvme_smart_health_information_log": {"percentage_used": 90, "available_spare": 10}})",
       R"({"warnings":["90% of rated wear used"],"health":"warning"})"},
      {"spare 9 and fractional media errors",
       R"({"nvme_smart_health_information_log": {"available_spare": 9, "media_errors": 1.5}})",
       R"j({"warnings":["spare blocks low (9%)","1.5 media errors"],"health":"warning"})j"},
      {"failed self-assessment comes first and decides",
       R"({"smart_status": {"passed": false}, "ata_smart_attributes": {"table": [
           {"id": 197, "raw": {"value": 2}}, {"id": 5, "raw": {"value": 1}}]}})",
       R"({"warnings":["SMART self-assessment FAILED","1 reallocated sectors","2 sectors pending reallocation"],
           "health":"failing"})"},
      {"verdict that is not a boolean", R"({"smart_status": {"passed": "yes"}})",
       R"({"passed":"yes","health":"unknown"})"},
      {"messages that are not an array", R"({"smartctl": {"messages": {"string": "A", "severity": "error"}}})",
       R"({"messages":[]})"},
      {"error message without text", R"({"smartctl": {"messages": [{"severity": "error"}, "error"]}})",
       R"({"messages":[null]})"},
  };
  for (const auto& c : cases) {
    const auto record = js(record_of(c.answer));
    const auto wanted = js(c.want);
    // Only the keys a case lists are checked, so every other member of the record may hold
    // anything.
    for (const auto& [key, want] : wanted.items()) EXPECT_EQ(record[key], want) << c.name << ": " << key;
  }
}

TEST(ListBlockDevices, PhysicalDrivesInByteOrder) {
  FixtureTree sys;
  for (const char* name : {"sda", "nvme1n1", "loop0", "zram0", "ram1", "dm-0", "md127", "sr0", "fd0", "nbd3"})
    sys.dir(std::string("block/") + name + "/device");
  // Entries like this one, and the dangling link below, are listed under block but are not kept.
  sys.dir("block/sdb");  // no device entry
  sys.dir("devices/nvme0");
  sys.dir("block/nvme0n1");
  sys.link("block/nvme0n1/device", sys.path("devices/nvme0"));
  sys.dir("block/sdc");
  sys.link("block/sdc/device", sys.path("devices/gone"));  // dangling
  // Only names whose device entry resolves are kept, and the virtual kinds created above (loop,
  // zram, ram, dm, md, sr, fd, nbd) are dropped. The result is sorted by bytes, so nvme0n1 comes
  // before nvme1n1, which comes before sda.
  EXPECT_EQ(list_block_devices(sys.root()), (std::vector<std::string>{"nvme0n1", "nvme1n1", "sda"}));
  // Drives that could not be listed are no machine without drives.
  EXPECT_EQ(list_block_devices(sys.path("missing")),
            std::unexpected(sys.path("missing/block") + ": No such file or directory (os error 2)"));
}

// The real runner with a recording stand-in for smartctl first on PATH.
class SmartProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.dir("bin");
    tree.dir("stubs");
    // The link is created at setup, so each test runs the stub rather than any smartctl installed
    // on the machine.
    tree.link("bin/smartctl", std::string(LORQUIN_SOURCE_DIR) + "/tests/stubs/stub.py");
  }
  void drives(std::initializer_list<const char*> names) {
    for (const char* name : names) tree.dir(std::string("sys/block/") + name + "/device");
  }
  void answers(const ordered_json& list) { tree.file("stubs/smartctl.json", list.dump()); }
  std::string calls() { return testing_support::slurp(tree.path("stubs/smartctl.calls")); }

  // tree is declared before the two ScopedEnv members, so it is built first and tree.path can be
  // used in their initializers. Members are destroyed in reverse order, so both variables are
  // restored before the tree is removed.
  FixtureTree tree;
  ScopedEnv path{"PATH", tree.path("bin")};
  ScopedEnv stub_dir{"LORQUIN_STUB_DIR", tree.path("stubs")};
};

TEST_F(SmartProbe, OneRecordPerDriveThatAnswered) {
  drives({"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg"});
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Answers go to the drives in order, sda through sdg. The exit status 2 | 8 is 10.
  answers(ordered_json::array({
      {{"stdout", R"({"device": {"name": "/dev/sda"}, "smart_status": {"passed": true}})"}, {"exit", 0}},
      {{"stdout", R"({"device": {"name": "/dev/sdb"}, "power_mode": "STANDBY"})"}, {"exit", 2}},
      {{"stdout", R"({"smart_status": {"passed": false}})"}, {"exit", 2 | 8}},
      {{"stdout", "not json"}, {"exit", 0}},
      {{"stdout", "{}"}, {"exit", 0}},
      {{"stdout", R"({"a": )" + deep + "}"}, {"exit", 0}},
      {{"stdout", "[1]"}, {"exit", 0}},
  }));
  const auto probed = smart_probe(tree.path("sys"));
  // The outer check is that the probe could look at all; the inner check is that smartctl was
  // found.
  ASSERT_TRUE(probed && *probed);
  const auto disks = js(**probed);
  EXPECT_EQ(calls(),
            "[\"-j\", \"-a\", \"-n\", \"standby\", \"/dev/sda\"]\n[\"-j\", \"-a\", \"-n\", \"standby\", \"/dev/sdb\"]\n"
            "[\"-j\", \"-a\", \"-n\", \"standby\", \"/dev/sdc\"]\n[\"-j\", \"-a\", \"-n\", \"standby\", \"/dev/sdd\"]\n"
            "[\"-j\", \"-a\", \"-n\", \"standby\", \"/dev/sde\"]\n[\"-j\", \"-a\", \"-n\", \"standby\", \"/dev/sdf\"]\n"
            "[\"-j\", \"-a\", \"-n\", \"standby\", \"/dev/sdg\"]\n");
  std::vector<std::string> names;
  for (const auto& [name, _] : disks.items()) names.push_back(name);
  // sdd to sdg give no record. Their answers are text that is not JSON, an empty object, an object
  // nested 300 levels deep, and an array.
  EXPECT_EQ(names, (std::vector<std::string>{"sda", "sdb", "sdc"}));
  EXPECT_EQ(disks["sda"]["health"], "good");
  // The standby answer keeps only its device and is marked standby, with health unknown.
  EXPECT_EQ(disks["sdb"].dump(), R"({"device":"/dev/sdb","health":"unknown","warnings":[],"standby":true})");
  EXPECT_EQ(disks["sdc"]["health"], "failing");  // asleep bit set, but the verdict is there
}

TEST_F(SmartProbe, NoDrivesGiveAnEmptyObjectAndNoSmartctlGivesNone) {
  tree.dir("sys/block");
  const auto none = smart_probe(tree.path("sys"));
  ASSERT_TRUE(none && *none);
  // With no drives at all, the probe still gives an object rather than nothing.
  EXPECT_EQ(**none, "{}");
  std::filesystem::remove(tree.path("bin/smartctl"));
  // find_tool also searches fixed directories after PATH, so a real smartctl there would be found.
  if (find_tool("smartctl")) GTEST_SKIP() << "smartctl is installed on this machine";
  drives({"sda"});
  const auto missing = smart_probe(tree.path("sys"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // With no smartctl to run, no drive is asked.
  EXPECT_EQ(calls(), "");
}

// Drives whose records are large, probed with a budget: the probe asks no
// drive after the one whose record takes the file past the bound, having
// counted exactly what it kept, and gives no text; with room for them all,
// it counts every member with the byte before it.
TEST_F(SmartProbe, AsksNoFurtherDriveOnceTheRecordsPassTheBound) {
  drives({"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh"});
  const std::string model(100000, 'm');
  answers(ordered_json::array({{{"stdout", R"({"model_name":")" + model + R"(","smart_status":{"passed":true}})"}}}));
  const auto whole = smart_probe(tree.path("sys"));
  ASSERT_TRUE(whole && *whole);
  // Every member ("sdX": record) is as long as the others.
  const std::size_t member = ((*whole)->size() - 2 - 7) / 8;
  // Eight members of m bytes each, seven commas between them, and the two braces make up the whole
  // text.
  ASSERT_EQ((*whole)->size(), 2 + 8 * member + 7);
  FileBudget room(100 + (*whole)->size());
  room.take(100);
  const auto all = smart_probe(tree.path("sys"), nullptr, nullptr, &room);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(**all, **whole);
  // Each member is counted with the brace or comma before it, which gives m + 1 bytes per member.
  // The closing brace is not counted.
  EXPECT_EQ(room.count(), 100 + 8 * (member + 1));
  // The log is removed so the next run's lines can be counted on their own.
  std::filesystem::remove(tree.path("stubs/smartctl.calls"));

  // Past the bound with the fourth drive's record: its read stops as soon
  // as the model it keeps passes the bound.
  FileBudget budget(100 + 3 * (member + 1) + member / 2);
  // This leaves room for three members and half of a fourth.
  budget.take(100);
  const auto beyond = smart_probe(tree.path("sys"), nullptr, nullptr, &budget);
  ASSERT_TRUE(beyond && *beyond);
  EXPECT_EQ(**beyond, "");
  EXPECT_TRUE(budget.passed());
  // The fourth record's read stopped right after its model, which is counted with its two quotes.
  EXPECT_EQ(budget.count(), 100 + 3 * (member + 1) + model.size() + 2);
  // Only sda to sdd were asked; sde to sdh never were.
  EXPECT_EQ(std::ranges::count(calls(), '\n'), 4);
}

// One answer whose record alone passes the budget (millions of error
// messages, say): its read stops once what the record keeps passes it, and
// the budget has counted what was kept up to there.
TEST(ParseSmartJson, StopsOnceWhatTheRecordKeepsPassesTheBudget) {
  const std::string message = R"({"severity":"error","string":")" + std::string(1000, 'A') + R"("},)";
  std::string answer = R"({"smartctl":{"messages":[)";
  for (int i = 0; i < 5000; ++i) answer += message;
  answer += R"({"severity":"error","string":"B"}]},"smart_status":{"passed":true}})";
  // Each message kept is its quoted text and a comma between two.
  constexpr std::size_t kKept = 1002;
  // With a bound of 10020 the loop below ends at k = 10, since 10 * 1002 + 9 = 10029 is the first
  // count past it. A bound of 0 gives k = 1 and a count of 1002.
  for (const std::size_t bound : {std::size_t{0}, kKept * 10, kKept * 100 + 50}) {
    FileBudget budget(bound);
    // Once the budget is passed, the parse gives no record at all.
    EXPECT_FALSE(parse_smart_json(answer, &budget)) << bound;
    EXPECT_TRUE(budget.passed()) << bound;
    // The first count of k messages, k * 1002 + k - 1, past the bound.
    std::size_t k = 1;
    while (k * kKept + k - 1 <= bound) ++k;
    EXPECT_EQ(budget.count(), k * kKept + k - 1) << bound;
  }
  // This is 10 MiB, more than the roughly 5 MB answer needs.
  FileBudget room(10u << 20);
  const auto whole = parse_smart_json(answer, &room);
  ASSERT_TRUE(whole);
  EXPECT_EQ(room.count(), 0u);  // the probe counts the record once it is written
  // The kept texts are joined with commas. That is 5000 texts of 1002 bytes, each with its comma,
  // then "B" with its quotes, which adds 3 bytes.
  EXPECT_EQ(whole->record.messages.size(), 5000 * (kKept + 1) + 3);
}

}  // namespace
}  // namespace lorquin
