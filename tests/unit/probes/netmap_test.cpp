/*
 * Tests the network interface probe. parse_ip_addr accepts only the JSON array that ip -j addr
 * prints. build_interfaces turns its elements into sorted records, with each kind taken by
 * iface_kind from a fixture /sys tree. ip_addr_json and list_interfaces run ip through an injected
 * runner and turn every failed end into an error text. build_sys and ip_element make the inputs,
 * and the tests compare names or dumped JSON.
 */
#include "probes/src/netmap.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/unit/probes/fixture_tree.hpp"

namespace lorquin {
namespace {

using json = nlohmann::ordered_json;
using testing_support::FixtureTree;

// A /sys tree: each interface gets the entries named for it.
struct SysEntry {
  const char* name;
  // All flags default to false, so an entry with only a name gets a bare directory.
  bool device = false, wireless_dir = false, wireless_file = false, phy = false,
       dangling_phy = false;
};

// device and phy80211 become symlinks, wireless becomes either a directory or an empty file, and
// dangling_phy points at a directory that is never made, so each form iface_kind might meet can be
// tried.
void build_sys(const FixtureTree& sys, std::initializer_list<SysEntry> entries) {
  sys.dir("devices/pci0/net");
  for (const auto& e : entries) {
    std::string dir = std::string("class/net/") + e.name;
    sys.dir(dir);
    // The kernel's entries are links into /sys/devices.
    if (e.device) sys.link(dir + "/device", sys.path("devices/pci0"));
    if (e.wireless_dir) sys.dir(dir + "/wireless");
    if (e.wireless_file) sys.file(dir + "/wireless", "");
    if (e.phy) sys.link(dir + "/phy80211", sys.path("devices/pci0"));
    if (e.dangling_phy) sys.link(dir + "/phy80211", sys.path("devices/gone"));
  }
}

TEST(IfaceKind, RulesInOrder) {
  FixtureTree sys;
  build_sys(sys, {
                     {.name = "wlan0", .device = true, .wireless_dir = true},
                     {.name = "wlp2s0", .device = true, .phy = true},
                     {.name = "wlan1", .device = true, .wireless_file = true},
                     {.name = "wlx", .dangling_phy = true},
                     {.name = "wg9", .wireless_dir = true},
                     {.name = "eth0", .device = true},
                     {.name = "eth1"},
                     {.name = "docker0", .device = true},
                     {.name = "bond0", .device = true},
                     {.name = "usb0", .device = true},
                     {.name = "usb1"},
                     {.name = "wwan0", .device = true},
                     {.name = "wwp0s20", .device = true},
                     {.name = "rmnet_data0", .device = true},
                     {.name = "tailscal", .device = true},
                     {.name = "w", .device = true},
                     {.name = "lo0", .device = true},
                     {.name = "tun0", .device = true},
                 });
  // class/net/../../x resolves to this link, so the expected "virtual" for "../../x" shows that
  // names climbing out of class/net are not followed.
  sys.link("x/device", sys.path("devices/pci0"));  // reachable only by "../../x"
  // Taken together, the cases fix the order of the rules. Only the exact name lo is loopback. A
  // wireless directory, or a phy80211 link that resolves, gives wifi, even for wg9. Next, vpn and
  // virtual name prefixes win over a device link, as tun0 and docker0 show, and a prefix must
  // match whole, so tailscal is wired. With a device link, mobile prefixes give mobile and any
  // other name gives wired; without one, the kind is virtual.
  const std::pair<const char*, const char*> cases[] = {
      // clang-format off
      {"lo", "loopback"},       {"lo0", "wired"},        {"wlan0", "wifi"},
      {"wlp2s0", "wifi"},       {"wlan1", "wired"},      {"wlx", "virtual"},
      {"wg9", "wifi"},          {"wg", "vpn"},           {"wg0", "vpn"},
      {"zt", "vpn"},            {"tun0", "vpn"},         {"tap1", "vpn"},
      {"ppp0", "vpn"},          {"tailscale0", "vpn"},   {"nordlynx", "vpn"},
      {"proton0", "vpn"},       {"cscotun0", "vpn"},     {"ipsec0", "vpn"},
      {"vti0", "vpn"},          {"gpd0", "vpn"},         {"tailscal", "wired"},
      {"docker0", "virtual"},   {"bond0", "virtual"},    {"br-1a2b", "virtual"},
      {"veth12", "virtual"},    {"virbr0", "virtual"},   {"vnet3", "virtual"},
      {"lxcbr0", "virtual"},    {"lxdbr0", "virtual"},   {"cni0", "virtual"},
      {"flannel.1", "virtual"}, {"kube-ipvs0", "virtual"}, {"vmnet8", "virtual"},
      {"vboxnet0", "virtual"},  {"ifb0", "virtual"},     {"dummy0", "virtual"},
      {"eth0", "wired"},        {"eth1", "virtual"},     {"usb0", "mobile"},
      {"usb1", "virtual"},      {"wwan0", "mobile"},     {"wwp0s20", "mobile"},
      {"rmnet_data0", "mobile"}, {"w", "wired"},         {"nothere", "virtual"},
      {"", "virtual"},          {"..", "virtual"},       {"../../x", "virtual"},
      // clang-format on
  };
  for (auto [name, want] : cases) EXPECT_EQ(iface_kind(name, sys.root()), want) << name;
  // The name w, wired under the real root, is virtual when the root is missing, because no device
  // link is found.
  EXPECT_EQ(iface_kind("w", sys.root() + "/missing"), "virtual");
}

TEST(KindRank, Table) {
  EXPECT_EQ(kind_rank("wifi"), 0);
  EXPECT_EQ(kind_rank("wired"), 1);
  EXPECT_EQ(kind_rank("mobile"), 2);
  EXPECT_EQ(kind_rank("vpn"), 3);
  EXPECT_EQ(kind_rank("virtual"), 4);
  EXPECT_EQ(kind_rank("loopback"), 5);
  // An unknown kind ranks with loopback, last.
  EXPECT_EQ(kind_rank(""), 5);
}

TEST(IfaceSortKey, OddValues) {
  // The key is (down, kind rank, name), so an up wired interface named a gives {false, 1, "a"}.
  EXPECT_EQ(iface_sort_key(json::parse(R"({"name":"a","kind":"wired","up":true})")),
            (IfaceSortKey{false, 1, "a"}));
  // A member of the wrong JSON type counts as absent: only the boolean true is up, a kind that is
  // not a string ranks 5, and a name that is not a string sorts as empty.
  EXPECT_EQ(iface_sort_key(json::parse(R"({"name":7,"kind":3,"up":"true"})")),
            (IfaceSortKey{true, 5, ""}));
  EXPECT_EQ(iface_sort_key(json::parse(R"({"up":1})")), (IfaceSortKey{true, 5, ""}));
  // An array in place of an object gets the same fallback key.
  EXPECT_EQ(iface_sort_key(json::parse("[]")), (IfaceSortKey{true, 5, ""}));
}

// One `ip` element per (name, up) with a marker so equal keys can be told apart.
json ip_element(const std::string& name, bool up, int mtu = 1500) {
  // The mtu is the marker; an interface is up only through an UP entry in flags.
  json e = {{"ifname", name}, {"mtu", mtu}, {"flags", up ? json::array({"BROADCAST", "UP"}) : json::array({"BROADCAST"})}};
  return e;
}

std::vector<std::string> names_of(const std::vector<NetInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i["name"].get<std::string>());
  return out;
}

TEST(BuildInterfaces, SortedUpThenKindThenName) {
  FixtureTree sys;
  build_sys(sys, {{.name = "wlan0", .device = true, .wireless_dir = true},
                  {.name = "wlan1", .device = true, .wireless_dir = true},
                  {.name = "eth0", .device = true},
                  {.name = "eth1", .device = true},
                  {.name = "eth", .device = true},
                  {.name = "usb0", .device = true}});
  std::vector<json> elements = {
      ip_element("docker0", true),
      ip_element("wlan1", false),
      ip_element("eth1", true),
      ip_element("wg0", true),
      ip_element("usb0", true),
      ip_element("eth0", true),
      ip_element("eth", true),
      ip_element("wlan0", true),
      ip_element("veth9", false),
      ip_element("lo", true),
  };
  // Up interfaces come first, ordered by rank and then by name, so eth comes before eth0; the down
  // ones follow. lo is dropped even though it is up.
  EXPECT_EQ(names_of(build_interfaces(elements, sys.root())),
            (std::vector<std::string>{"wlan0", "eth", "eth0", "eth1", "usb0", "wg0", "docker0",
                                      "wlan1", "veth9"}));

  // Names compare as bytes: a name that is not ASCII sorts after "z".
  EXPECT_EQ(names_of(build_interfaces({ip_element("\xC3\xA9t0", true), ip_element("zz0", true)},
                                      sys.root())),
            (std::vector<std::string>{"zz0", "\xC3\xA9t0"}));

  // Equal keys keep the order of the ip output.
  auto same = build_interfaces({ip_element("eth0", true, 1), ip_element("eth0", true, 2),
                                ip_element("eth0", true, 3)},
                               sys.root());
  // Elements with the same name are all kept, not merged.
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[0]["mtu"], 1);
  EXPECT_EQ(same[1]["mtu"], 2);
  EXPECT_EQ(same[2]["mtu"], 3);
}

TEST(BuildInterfaces, FieldsFromIpOutput) {
  FixtureTree sys;
  build_sys(sys, {{.name = "eth0", .device = true}});
  const std::string output = R"([
    {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"],"mtu":65536,"operstate":"UNKNOWN",
     "link_type":"loopback","address":"00:00:00:00:00:00",
     "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host"}]},
    {"ifindex":2,"ifname":"eth0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"mtu":1500,
     "qdisc":"fq_codel","operstate":"UP","group":"default","link_type":"ether",
     "address":"52:54:00:12:34:56","broadcast":"ff:ff:ff:ff:ff:ff",
     "addr_info":[
       {"family":"inet","local":"192.168.1.20","prefixlen":24,"broadcast":"192.168.1.255",
        "scope":"global","dynamic":false,"label":"eth0","valid_life_time":86000},
       {"family":"inet6","local":"fd00::20","prefixlen":64,"scope":"global","temporary":true,
        "dynamic":true},
       {"family":"inet6","prefixlen":64},
       "not an object",
       {"local":"fe80::1","temporary":"odd"}]},
    {"ifindex":3,"ifname":"tun0","flags":"UP","mtu":"big","addr_info":{"local":"10.0.0.1"}},
    {"ifindex":4},
    {"ifindex":5,"ifname":42},
    "eth9",
    null
  ])";
  auto elements = parse_ip_addr(output);
  ASSERT_TRUE(elements);
  auto list = build_interfaces(*elements, sys.root());
  // lo is dropped, and so is any element that is not an object or lacks a string ifname. An
  // address is kept only if it is an object with a local; a missing family, prefixlen or scope
  // becomes null, and a missing temporary becomes false, while any other temporary value is passed
  // on as it is. For tun0, the string flags leaves it down, the mtu is copied unchanged and an
  // object addr_info gives no addresses.
  const json want = json::parse(R"([
    {"name":"eth0","kind":"wired","mac":"52:54:00:12:34:56","mtu":1500,"state":"UP","up":true,
     "addrs":[
       {"family":"inet","addr":"192.168.1.20","prefixlen":24,"scope":"global","dynamic":true,
        "temporary":false},
       {"family":"inet6","addr":"fd00::20","prefixlen":64,"scope":"global","dynamic":true,
        "temporary":true},
       {"family":null,"addr":"fe80::1","prefixlen":null,"scope":null,"dynamic":false,
        "temporary":"odd"}],
     "link_type":"ether"},
    {"name":"tun0","kind":"vpn","mac":null,"mtu":"big","state":null,"up":false,"addrs":[],
     "link_type":null}
  ])");
  // The dumped texts are compared, so the order of members counts too, and ordered_json keeps that
  // order.
  EXPECT_EQ(json(list).dump(), want.dump());
}

// A null pointer and an addr_info that is an object both give no addresses.
TEST(MapAddrs, AbsentOrNotAnArray) {
  EXPECT_TRUE(map_addrs(nullptr).empty());
  json obj = {{"local", "1.2.3.4"}};
  EXPECT_TRUE(map_addrs(&obj).empty());
}

TEST(ParseIpAddr, MalformedOutput) {
  struct Case {
    std::string text;
    std::optional<std::size_t> want;  // none: not its JSON array
  };
  // Nesting exactly kMaxIpJsonDepth arrays parses, as a list of one element; one level more is
  // refused.
  const std::string deep = std::string(kMaxIpJsonDepth + 1, '[') + std::string(kMaxIpJsonDepth + 1, ']');
  const std::string deep_ok = std::string(kMaxIpJsonDepth, '[') + std::string(kMaxIpJsonDepth, ']');
  // Brackets inside a string must not count toward the depth, and the escaped quote followed by {
  // must not end the string.
  const std::string brackets_in_string =
      R"([{"ifname":")" + std::string(100, '[') + R"(\"{"}])";
  // Only one top-level array with nothing but whitespace around it is accepted. An object, a
  // quoted "[]", a second array, a trailing comma, bytes after a NUL, and an array longer than
  // kMaxIpOutputBytes all give no list.
  const Case cases[] = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {"\"[]\"", std::nullopt},
      {"[", std::nullopt},
      {"[{\"ifname\":\"eth0\"}", std::nullopt},
      {"[] []", std::nullopt},
      {"[{\"ifname\":\"eth0\"},]", std::nullopt},
      {"[]", 0},
      {"[1, \"x\", {}]", 3},
      {" [ {\"ifname\": \"eth0\"} ] \n", 1},
      {deep, std::nullopt},
      {deep_ok, 1},
      {brackets_in_string, 1},
      {std::string("[{\"ifname\":\"eth0\"}]\0[", 21), std::nullopt},  // text after a NUL byte
      {"[" + std::string(kMaxIpOutputBytes, ' ') + "]", std::nullopt},
  };
  // Only the element count is compared; elements that are not objects, such as 1 and "x", still
  // count here.
  for (const auto& c : cases)
    EXPECT_EQ(parse_ip_addr(c.text).transform([](const auto& list) { return list.size(); }), c.want)
        << c.text.substr(0, 60);
}

TEST(ParseIpAddr, NameThatIsNotUtf8) {
  auto elements = parse_ip_addr("[{\"ifname\":\"eth\xFF\",\"flags\":[\"UP\"]}]");
  ASSERT_TRUE(elements);
  auto list = build_interfaces(*elements, "/nonexistent");
  ASSERT_EQ(list.size(), 1u);
  // The invalid byte is accepted by parse_ip_addr and replaced in the name that build_interfaces
  // returns, and the rest of the name is kept.
  EXPECT_EQ(list[0]["name"], "eth\xEF\xBF\xBD");
  // Even a value put in by hand that is not UTF-8 dumps without throwing.
  list[0]["state"] = std::string("bad\xC3");
  // The last argument selects nlohmann's replace handler; the default strict handler throws on
  // invalid UTF-8.
  std::string text = list[0].dump(-1, ' ', false, json::error_handler_t::replace);
  EXPECT_NE(text.find("\"bad\xEF\xBF\xBD\""), std::string::npos) << text;
}

// One call recorded by the fake runner: the program, its arguments and its time limit.
struct Call {
  std::string program;
  std::vector<std::string> args;
  std::chrono::nanoseconds limit{};
};

// `ip` answers only by exiting 0 with its JSON array; every other end is
// said, naming ip and why, never an empty list that would read as a machine
// without addresses.
TEST(IpAddrJson, RunsIpAndTakesOnlyItsAnswer) {
  std::vector<Call> calls;
  // Makes a fake runner that records each call in calls and always returns the same answer; calls
  // is captured by reference and lives for the whole test.
  auto runner = [&](CommandOutput answer) {
    return [&calls, answer](std::string_view program, const std::vector<std::string>& args,
                            std::chrono::nanoseconds limit) {
      calls.push_back({std::string(program), args, limit});
      return answer;
    };
  };
  auto list = ip_addr_json(runner(CommandOutput{.end = CommandEnd::exited, .code = 0, .out = R"([{"ifname":"eth0"}])"}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "ip");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-j", "addr"}));
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(10));
  // An exit of 0 with [] still succeeds and gives an empty list.
  auto none = ip_addr_json(runner(CommandOutput{.end = CommandEnd::exited, .code = 0, .out = "[]"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    CommandOutput run;
    std::string why;
  };
  const std::string eth0 = R"([{"ifname":"eth0"}])";
  // Whatever output comes with it, each failed end becomes an error text. These are a start error
  // with its OS text and errno, a timeout, a signal with its number and description, and a nonzero
  // status. On exit 0, any output that is not a JSON array is an error too, even no output at all.
  const Case cases[] = {
      {CommandOutput{.end = CommandEnd::not_started, .error = ENOENT, .out = eth0},
       "ip could not be started: No such file or directory (os error 2)"},
      {CommandOutput{.end = CommandEnd::not_started, .error = EACCES},
       "ip could not be started: Permission denied (os error 13)"},
      {CommandOutput{.end = CommandEnd::timed_out, .out = eth0}, "ip: timed out"},
      {CommandOutput{.end = CommandEnd::signaled, .signal = SIGKILL, .out = eth0}, "ip was ended by signal 9 (Killed)"},
      {CommandOutput{.end = CommandEnd::signaled, .signal = SIGSEGV}, "ip was ended by signal 11 (Segmentation fault)"},
      {CommandOutput{.end = CommandEnd::exited, .code = 4, .out = eth0}, "ip exited with status 4"},
      {CommandOutput{.end = CommandEnd::exited, .code = 1}, "ip exited with status 1"},
      {CommandOutput{.end = CommandEnd::exited, .code = 0}, "ip printed what is not its JSON"},
      {CommandOutput{.end = CommandEnd::exited, .code = 0, .out = "Object \"addr\" is unknown"},
       "ip printed what is not its JSON"},
      {CommandOutput{.end = CommandEnd::exited, .code = 0, .out = R"({"ifname":"eth0"})"},
       "ip printed what is not its JSON"},
      {CommandOutput{.end = CommandEnd::exited, .code = 0, .out = std::nullopt}, "ip printed what is not its JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_addr_json(runner(c.run)), std::unexpected(c.why)) << c.why;
    // list_interfaces returns the same error text, so a failed ip never yields an interface list.
    EXPECT_EQ(list_interfaces("/nonexistent", runner(c.run)), std::unexpected(c.why)) << c.why;
  }
}

// Through the real runner, with a recording stand-in for `ip` first on PATH.
TEST(ListInterfaces, ThroughTheRunnerWithStubIp) {
  FixtureTree dir;
  build_sys(dir, {{.name = "eth0", .device = true}, {.name = "wlan0", .device = true, .wireless_dir = true}});
  dir.dir("bin");
  dir.dir("stubs");
  // bin/ip runs the stub script. ip.json holds the stdout and exit status it answers with, and the
  // argument list of each call is read back below from ip.calls.
  dir.link("bin/ip", std::string(LORQUIN_SOURCE_DIR) + "/tests/stubs/stub.py");
  json answer = {{"stdout", R"([{"ifname":"eth0","flags":["UP"]},{"ifname":"wlan0","flags":["UP"]},
                                {"ifname":"lo","flags":["UP"]}])"},
                 {"exit", 0}};
  dir.file("stubs/ip.json", answer.dump());

  // bin goes first on PATH so that the stub is found before any real ip; PATH is put back right
  // after the call.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  ::setenv("PATH", (dir.path("bin") + ":" + old_path).c_str(), 1);
  ::setenv("LORQUIN_STUB_DIR", dir.path("stubs").c_str(), 1);
  // The one call with no runner passed in, so a real process is started.
  auto list = list_interfaces(dir.root());
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("LORQUIN_STUB_DIR");

  ASSERT_TRUE(list) << list.error();
  // wlan0 ranks before eth0 as wifi, and lo is dropped, as in the tests above.
  EXPECT_EQ(names_of(*list), (std::vector<std::string>{"wlan0", "eth0"}));
  std::ifstream calls(dir.path("stubs/ip.calls"));
  std::stringstream text;
  text << calls.rdbuf();
  EXPECT_EQ(text.str(), "[\"-j\", \"addr\"]\n");
}

}  // namespace
}  // namespace lorquin
