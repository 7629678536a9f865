#include "probes/src/routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/probes/fixture_tree.hpp"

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

}  // namespace
}  // namespace lorquin
