#include "probes/src/routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "probes/src/filebudget.hpp"
#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using testing_support::FixtureTree;

TEST(FindRoutingDaemons, KnownNamesOnceInTheOrderFirstMet) {
  FixtureTree proc;
  // comm as the kernel writes it, and the name it stands for when known.
  const std::map<std::int32_t, std::pair<const char*, const char*>> comms = {
      // clang-format off
      {101, {"bgpd\n", "bgpd"}},   {102, {"systemd\n", nullptr}}, {103, {"bird6\n", "bird6"}},
      {104, {"bgpd\n", "bgpd"}},   {105, {" zebra \n", "zebra"}}, {106, {"bgpd2\n", nullptr}},
      {107, {"Bird\n", nullptr}},  {108, {"bird\n", "bird"}},     {109, {"kea-dhcp4\n", "kea-dhcp4"}},
      // clang-format on
  };
  for (const auto& [pid, comm] : comms) proc.file(std::to_string(pid) + "/comm", comm.first);
  proc.dir("110");  // ended before its comm was read
  // The directory's own listing order decides which name comes first.
  std::vector<std::string> order;
  const auto pids = list_pids(proc.root());
  ASSERT_TRUE(pids);
  for (const std::int32_t pid : *pids) {
    const auto it = comms.find(pid);
    if (it == comms.end() || !it->second.second) continue;
    if (std::ranges::find(order, it->second.second) == order.end()) order.emplace_back(it->second.second);
  }
  const std::vector<KnownDaemon> daemons = find_routing_daemons(proc.root()).value();
  std::vector<std::string> got;
  std::map<std::string, std::string> labels;
  for (const KnownDaemon& daemon : daemons) {
    got.emplace_back(daemon.name);
    labels.emplace(daemon.name, daemon.label);
  }
  EXPECT_EQ(got, order);
  EXPECT_EQ(labels, (std::map<std::string, std::string>{
                        {"bgpd", "BGP"}, {"bird6", "BIRD"}, {"bird", "BIRD"}, {"zebra", "FRR"}, {"kea-dhcp4", "DHCP server"}}));
  EXPECT_EQ(find_routing_daemons(proc.path("missing")),
            std::unexpected(proc.path("missing") + ": No such file or directory (os error 2)"));
  EXPECT_EQ(daemons_json({}), "{}");
  EXPECT_EQ(daemons_json({{"bgpd", "BGP"}, {"kea-dhcp4", "DHCP server"}}), R"({"bgpd":"BGP","kea-dhcp4":"DHCP server"})");
}

// Records are written joined by commas; as a file's array they read so.
std::string as_array(const std::string& records) { return "[" + records + "]"; }

TEST(ParseBgpSummary, Answers) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"two families",
       R"({"ipv4Unicast": {"routerId": "10.0.0.1", "peers": {
            "10.0.0.2": {"remoteAs": 65002, "state": "Established", "peerUptime": "01:02:03", "pfxRcd": 12},
            "swp1": {"remoteAs": "external", "state": "Active"}}},
          "ipv6Unicast": {"peers": {"fe80::1": {"remoteAs": 65003, "state": "Idle", "pfxRcd": 0}}}})",
       R"([{"proto":"BGP","peer":"10.0.0.2","family":"ipv4Unicast","asn":65002,"state":"Established","up":"01:02:03","prefixes":12},)"
       R"({"proto":"BGP","peer":"swp1","family":"ipv4Unicast","asn":"external","state":"Active","up":null,"prefixes":null},)"
       R"({"proto":"BGP","peer":"fe80::1","family":"ipv6Unicast","asn":65003,"state":"Idle","up":null,"prefixes":0}])"},
      {"peer that is not an object, families without peers",
       R"({"ipv4Unicast": {"peers": {"p": 5}}, "ipv6Unicast": {"peers": []}, "x": 3, "y": {}})",
       R"([{"proto":"BGP","peer":"p","family":"ipv4Unicast","asn":null,"state":null,"up":null,"prefixes":null}])"},
      {"not json", "% BGP instance not found", "[]"},
      {"not an object", "[1, 2]", "[]"},
      {"empty", "", "[]"},
      {"nested past the limit", R"({"ipv4Unicast": {"peers": {"p": )" + std::string(300, '[') + std::string(300, ']') + "}}}",
       "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_array(parse_bgp_summary(c.text)), c.want) << c.name;
}

TEST(ParseOspfNeighbors, Answers) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"one neighbour on two interfaces, fallbacks",
       R"({"neighbors": {"10.0.0.9": [
            {"nbrState": "Full/DR", "ifaceAddress": "192.0.2.9", "ifaceName": "eth0:192.0.2.1"},
            {"nbrState": null, "state": "2-Way", "address": "198.51.100.9"}],
          "10.0.0.8": {"state": "Init", "ifaceAddress": null, "address": "203.0.113.8", "ifaceName": "eth2"},
          "10.0.0.7": [3]}})",
       R"([{"proto":"OSPF","peer":"10.0.0.9","state":"Full/DR","addr":"192.0.2.9","iface":"eth0:192.0.2.1"},)"
       R"({"proto":"OSPF","peer":"10.0.0.9","state":"2-Way","addr":"198.51.100.9","iface":null},)"
       R"({"proto":"OSPF","peer":"10.0.0.8","state":"Init","addr":"203.0.113.8","iface":"eth2"},)"
       R"({"proto":"OSPF","peer":"10.0.0.7","state":null,"addr":null,"iface":null}])"},
      {"neighbours not an object", R"({"neighbors": []})", "[]"},
      {"no neighbours", R"({})", "[]"},
      {"not json", "OSPF not enabled", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_array(parse_ospf_neighbors(c.text)), c.want) << c.name;
}

TEST(ParseBirdProtocols, RowsOfKnownKinds) {
  const std::string long_info = "Connect " + std::string(40, 'x') + " \xC3\xA9\xC3\xA9" + std::string(50, 'y');
  const std::string text =
      "BIRD 2.0.12 ready.\r\n"
      "Name       Proto      Table      State  Since         Info\r\n"
      "device1    Device     ---        up     2024-05-01    \r\n"
      "kernel1    Kernel     master4    up     2024-05-01\n"
      "bgp_up     BGP        ---        up     10:00:00.000  Established   \n"
      "bgp_down   BGP        ---        start  10:00:00.000  " +
      long_info +
      "\n"
      "odd        Mystery    ---        up     10:00:00.000  x\n"
      "short      BGP        ---\n"
      "\n"
      "ospf1      OSPF\tmaster4    up     10:00:00.000  Running  now\n";
  // 80 characters: "Connect " (8) + 40 x + " " (1) + 2 é + 29 y.
  const std::string cut = "Connect " + std::string(40, 'x') + " \xC3\xA9\xC3\xA9" + std::string(29, 'y');
  EXPECT_EQ(as_array(parse_bird_protocols(text)),
            R"([{"proto":"Device","peer":"device1","state":"up","info":""},)"
            R"({"proto":"Kernel","peer":"kernel1","state":"up","info":""},)"
            R"({"proto":"BGP","peer":"bgp_up","state":"up","info":"Established"},)"
            R"({"proto":"BGP","peer":"bgp_down","state":"start","info":")" +
                cut + R"("},)"
                      R"({"proto":"OSPF","peer":"ospf1","state":"up","info":"Running now"}])");
  const auto four = parse_bird_line("static1 Static master6 up", kBirdProtocolKinds);
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, R"({"proto":"Static","peer":"static1","state":"up","info":""})");
  EXPECT_FALSE(parse_bird_line("Name Proto Table State Since Info", kBirdProtocolKinds));
}

// What a list of records counts with a budget at each record: the bytes
// of the records up to its end, with the byte before each (the bracket or a
// comma). Records here hold no "},{".
std::vector<std::size_t> counted_at_each_record(const std::string& records) {
  std::vector<std::size_t> counted;
  for (std::size_t at = records.find("},{"); at != std::string::npos; at = records.find("},{", at + 1))
    counted.push_back(at + 1 + 1);
  if (!records.empty()) counted.push_back(records.size() + 1);
  return counted;
}

// Answers of many small records, read with a budget: each collector stops
// right after the record that takes what the file holds past the bound,
// having counted exactly what it kept up to there, and gives no records (a
// collector that made every record before it looked counts them all). A
// list that fits to the byte is kept whole and counted as it is written.
TEST(PeerCollectors, StopRightAfterTheRecordThatPassesTheBound) {
  constexpr int kRecords = 20000;
  std::string bgp = R"({"ipv4Unicast":{"routerId":"10.0.0.1","peers":{)";
  std::string ospf = R"({"neighbors":{)";
  std::string bird = "BIRD 2.0.12 ready.\n";
  for (int i = 0; i < kRecords; ++i) {
    bgp += fmt::format(R"("10.{}.{}":{{"remoteAs":{},"state":"Established"}},)", i / 256, i % 256, i);
    ospf += fmt::format(R"("n{}":[{{"nbrState":"Full/DR","ifaceName":"eth{}"}}],)", i, i % 7);
    bird += fmt::format("p{} BGP master4 up 10:00:00.000 Established {}\n", i, std::string(i % 13, 'x'));
  }
  bgp += R"("last":{}}}})";
  ospf += R"("last":{}}})";
  struct Collector {
    const char* name;
    const std::string& answer;
    std::string (*parse)(std::string_view, FileBudget*);
  };
  const Collector collectors[] = {
      {"bgp", bgp, parse_bgp_summary},
      {"ospf", ospf, parse_ospf_neighbors},
      {"bird", bird, parse_bird_protocols},
  };
  // What the file held before this list: its head, say. (The records here
  // have no value that passes the bound by itself: each is counted whole.)
  constexpr std::size_t kBefore = 100;
  for (const Collector& c : collectors) {
    const std::string all = c.parse(c.answer, nullptr);
    const std::vector<std::size_t> counted = counted_at_each_record(all);
    ASSERT_EQ(counted.size(), kRecords + (c.answer == bird ? 0 : 1)) << c.name;
    for (const std::size_t bound : {counted.back() / 3, counted.back() / 2 + 7, counted.back() - 1}) {
      FileBudget budget(kBefore + bound);
      budget.take(kBefore);
      EXPECT_EQ(c.parse(c.answer, &budget), "") << c.name << " " << bound;
      const auto crossing = std::ranges::upper_bound(counted, bound);
      ASSERT_NE(crossing, counted.end()) << c.name;
      EXPECT_EQ(budget.count(), kBefore + *crossing) << c.name << " " << bound;
      EXPECT_TRUE(budget.passed()) << c.name;
    }
    FileBudget fits(kBefore + counted.back());
    fits.take(kBefore);
    EXPECT_EQ(c.parse(c.answer, &fits), all) << c.name;
    EXPECT_EQ(fits.count(), kBefore + all.size() + 1) << c.name;
    EXPECT_FALSE(fits.passed()) << c.name;
  }
}

// A budget already past its bound (an earlier list passed it) keeps
// nothing of the next list; and an empty list counts nothing.
TEST(PeerCollectors, KeepNothingOnceTheBoundIsPassed) {
  const std::string bgp = R"({"ipv4Unicast":{"peers":{"p":{}}}})";
  FileBudget passed(10);
  passed.take(11);
  EXPECT_EQ(parse_bgp_summary(bgp, &passed), "");
  EXPECT_EQ(parse_ospf_neighbors(R"({"neighbors":{"n":{}}})", &passed), "");
  EXPECT_EQ(parse_bird_protocols("p BGP t up\n", &passed), "");
  FileBudget empty(10);
  EXPECT_EQ(parse_bgp_summary(R"({"ipv4Unicast":{"peers":{}}})", &empty), "");
  EXPECT_EQ(parse_bird_protocols("BIRD 2.0.12 ready.\n", &empty), "");
  EXPECT_EQ(empty.count(), 0u);
}

// routing.json counted as it is made: with room for all of it, the budget
// has counted every byte of the file but the value of "ts"; with less, the
// probe gives no file and the budget has passed.
TEST(RoutingProbe, CountsTheFileAsItIsMade) {
  FixtureTree tree;
  tree.file("proc/7/comm", "bgpd\n");
  tree.file("proc/8/comm", "bird\n");
  tree.dir("bin");
  tree.dir("stubs");
  tree.link("bin/vtysh", std::string(LORQUIN_SOURCE_DIR) + "/tests/stubs/stub.py");
  tree.link("bin/birdc", std::string(LORQUIN_SOURCE_DIR) + "/tests/stubs/stub.py");
  tree.file("stubs/vtysh.json",
            nlohmann::json{{"stdout", R"({"ipv4Unicast":{"peers":{"10.0.0.2":{"remoteAs":65002,"state":"Up"}}}})"}}
                .dump());
  tree.file("stubs/birdc.json", nlohmann::json{{"stdout", "b1 BGP t up 10:00 Established\nb2 OSPF t up 10:00\n"}}.dump());
  const testing_support::ScopedEnv path{"PATH", tree.path("bin")};
  const testing_support::ScopedEnv stubs{"LORQUIN_STUB_DIR", tree.path("stubs")};
  const auto now = [] { return 1234.5; };
  FileBudget room(1u << 20);
  const auto file = routing_probe(now, tree.path("proc"), nullptr, nullptr, &room);
  ASSERT_TRUE(file);
  EXPECT_EQ(nlohmann::json::parse(*file)["peers"].size(), 3u);
  EXPECT_EQ(room.count(), file->size() - std::string_view("1234.5").size());
  FileBudget less(room.count() - 1);
  const auto beyond = routing_probe(now, tree.path("proc"), nullptr, nullptr, &less);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(*beyond, "");
  EXPECT_TRUE(less.passed());
  EXPECT_EQ(less.count(), room.count());
}

}  // namespace
}  // namespace lorquin
