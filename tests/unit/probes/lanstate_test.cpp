/*
 * Tests for LanState: how decoded LAN events merge per interface and per protocol label, and how
 * lan_json renders that state as ordered JSON. They also cover pruning of oversized tables,
 * decoding every prefix of the fixture frames, the bounds of FrameCache, and the fuzz seed corpus.
 * Each merge passes an explicit time through merge_lan_event_at, so every "last" value is known in
 * advance. Most checks compare whole dumps, so key order, nulls and number types are all part of
 * the contract. The helpers J, iface and keys parse a literal, pick one interface's section out of
 * lan_json, and list an object's keys in stored order.
 */
#include "probes/src/lanstate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "probes/src/clock.hpp"
#include "probes/src/lanproto.hpp"
#include "tests/unit/probes/lan_frames.hpp"

namespace lorquin {
namespace {

using namespace lanfix;
using nlohmann::ordered_json;

// Parses into ordered_json, which keeps insertion order, so a dump can be compared character for
// character with an expected string.
ordered_json J(const char* text) { return ordered_json::parse(text); }

// lan.json of one interface, without the outer members.
ordered_json iface(LanState& st, const std::string& name) { return lan_json(st, 0)["ifaces"][name]; }

// Collects member names in stored order; this is how the tests see the order in which lan_json or
// a merge wrote entries.
std::vector<std::string> keys(const ordered_json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// The dump pins the layout: ts, error, ifaces at the top; interfaces by name; protocols in
// first-seen order. Each interface always carries every table, even an empty one. stp stays null
// until an STP event arrives.
TEST(LanJson, KeyOrderAndMergeRules) {
  LanState st;
  merge_lan_event_at(st, 1, "eth0", "ARP", "m1", J(R"({"mac":"m1","ip":"10.0.0.1"})"));
  merge_lan_event_at(st, 2, "eth0", "LLDP", "m2", J(R"({"name":"sw"})"));
  merge_lan_event_at(st, 3, "eth0", "ARP", "m1", J(R"({"mac":"m1","ip":"0.0.0.0"})"));
  merge_lan_event_at(st, 4, "br0", "STP", "m3", J(R"({"version":2})"));
  // One DHCP ack feeds two tables: dhcp is keyed by the server address, and dhcp_names by
  // client_mac with the hostname.
  merge_lan_event_at(st, 5, "eth0", "DHCP", "m4",
                     J(R"({"client_mac":"c1","type":"ack","server":"10.0.0.254","lease":60,"hostname":"pc"})"));
  // The mDNS names arrive as ["b","a"] and are stored sorted; ip becomes the table key and is
  // dropped from the entry.
  merge_lan_event_at(st, 6, "eth0", "mDNS", "m5",
                     J(R"({"names":["b","a"],"services":["_x._tcp"],"model":"M","ip":"10.0.0.5"})"));
  merge_lan_event_at(st, 7, "eth0", "SSDP", "m6", J(R"({"server":"S","location":"L","ip":"10.0.0.6"})"));
  merge_lan_event_at(st, 8, "eth0", "NetBIOS", "m7", J(R"({"ip":"10.0.0.7","name":"N"})"));
  merge_lan_event_at(st, 9, "eth0", "IPv6 RA", "m8", J(R"({"router":"fe80::1","mac":"m8","prefixes":[],"lifetime":0})"));
  merge_lan_event_at(st, 10, "eth0", "CDP", "m9", J(R"({"name":"c"})"));
  // LLMNR and IPv6 RS events appear only in the protocol summary; no per-device table receives
  // them.
  merge_lan_event_at(st, 11, "eth0", "LLMNR", "m1", J("{}"));
  merge_lan_event_at(st, 12, "eth0", "IPv6 RS", "m1", J("{}"));
  // ts is the now argument given to lan_json and is unrelated to the event times.
  EXPECT_EQ(lan_json(st, 1000.5).dump(),
            R"({"ts":1000.5,"error":null,"ifaces":{)"
            R"("br0":{"protocols":{"STP":{"count":1,"last":4.0,"senders":1}},"lldp":{},"cdp":{},)"
            R"("stp":{"version":2,"last":4.0},"dhcp":{},"ra":{},"mdns":{},"ssdp":{},"netbios":{},"dhcp_names":{},"arp":{}},)"
            R"("eth0":{"protocols":{"ARP":{"count":2,"last":3.0,"senders":1},"LLDP":{"count":1,"last":2.0,"senders":1},)"
            R"("DHCP":{"count":1,"last":5.0,"senders":1},"mDNS":{"count":1,"last":6.0,"senders":1},)"
            R"("SSDP":{"count":1,"last":7.0,"senders":1},"NetBIOS":{"count":1,"last":8.0,"senders":1},)"
            R"("IPv6 RA":{"count":1,"last":9.0,"senders":1},"CDP":{"count":1,"last":10.0,"senders":1},)"
            R"("LLMNR":{"count":1,"last":11.0,"senders":1},"IPv6 RS":{"count":1,"last":12.0,"senders":1}},)"
            R"("lldp":{"m2":{"name":"sw","mac":"m2","last":2.0}},"cdp":{"m9":{"name":"c","mac":"m9","last":10.0}},"stp":null,)"
            R"("dhcp":{"10.0.0.254":{"router":null,"dns":null,"domain":null,"lease":60,"mac":"m4","last":5.0}},)"
            R"("ra":{"fe80::1":{"router":"fe80::1","mac":"m8","prefixes":[],"lifetime":0,"last":9.0}},)"
            R"("mdns":{"10.0.0.5":{"names":["a","b"],"services":["_x._tcp"],"mac":"m5","model":"M","last":6.0}},)"
            R"("ssdp":{"10.0.0.6":{"server":"S","location":"L","mac":"m6","last":7.0}},)"
            R"("netbios":{"10.0.0.7":{"name":"N","mac":"m7","last":8.0}},)"
            R"("dhcp_names":{"c1":{"name":"pc","vendor_class":null,"last":5.0}},)"
            R"("arp":{"10.0.0.1":{"mac":"m1","last":1.0}}}}})");
}

TEST(LanJson, ErrorAndInterfacesInByteOrder) {
  LanState st;
  // All four interfaces get the same LLDP sender, so a single shared table would show only one
  // entry.
  for (const char* name : {"wlan0", "eth0", "Eth1", "br-x"}) merge_lan_event_at(st, 1, name, "LLDP", "m", J(R"({"name":"sw"})"));
  store_lan_error(st, "packet socket: Operation not permitted (os error 1)");
  const ordered_json j = lan_json(st, 5);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"ts", "error", "ifaces"}));
  EXPECT_EQ(j["error"], "packet socket: Operation not permitted (os error 1)");
  // Byte order puts uppercase 'E' (0x45) ahead of every lowercase name, and "br-x" ahead of
  // "eth0".
  EXPECT_EQ(keys(j["ifaces"]), (std::vector<std::string>{"Eth1", "br-x", "eth0", "wlan0"}));
  // The same neighbour is kept apart per interface.
  EXPECT_EQ(j["ifaces"]["eth0"]["lldp"].size(), 1u);
  EXPECT_EQ(j["ifaces"]["wlan0"]["lldp"].size(), 1u);
  // A NaN now is written as null, because JSON has no NaN.
  EXPECT_EQ(lan_json(st, NAN).dump().substr(0, 10), R"({"ts":null)");
}

TEST(LanJson, EmptyState) {
  LanState st;
  // With no events and no error, all three top-level keys are still present.
  EXPECT_EQ(lan_json(st, 2.5).dump(), R"({"ts":2.5,"error":null,"ifaces":{}})");
}

TEST(MergeLanEvent, SendersStopAt2000WhileTheCountGoesOn) {
  LanState st;
  // 2001 distinct senders, m0 to m2000; only the first 2000 fit in the sender set.
  for (int i = 0; i < 2001; ++i) merge_lan_event_at(st, i, "eth0", "ARP", "m" + std::to_string(i), J("{}"));
  // m5 is already in the set, so the event raises the count but not senders: 2001 + 2 = 2003
  // events, 2000 senders.
  merge_lan_event_at(st, 3000, "eth0", "ARP", "m5", J("{}"));
  merge_lan_event_at(st, 3001, "eth0", "ARP", "m2000", J("{}"));  // the one not remembered
  EXPECT_EQ(iface(st, "eth0")["protocols"]["ARP"].dump(), R"({"count":2003,"last":3001.0,"senders":2000})");
  // Each label has its own set.
  merge_lan_event_at(st, 3002, "eth0", "LLMNR", "m2000", J("{}"));
  // A separate sender set per label means m2000, refused under ARP, is the first LLMNR sender.
  EXPECT_EQ(iface(st, "eth0")["protocols"]["LLMNR"]["senders"], 1);
}

TEST(MergeLanEvent, FieldsThatAreNotAnObjectOnlyCount) {
  LanState st;
  // An array, an empty object and null are each counted but file no entry. LLDP ends with count 2
  // and an empty table, and stp remains null.
  merge_lan_event_at(st, 1, "eth0", "LLDP", "m", J("[1]"));
  merge_lan_event_at(st, 2, "eth0", "LLDP", "m", J("{}"));
  merge_lan_event_at(st, 3, "eth0", "STP", "m", J("null"));
  const ordered_json j = iface(st, "eth0");
  EXPECT_EQ(j["protocols"]["LLDP"]["count"], 2);
  EXPECT_TRUE(j["lldp"].empty());
  EXPECT_TRUE(j["stp"].is_null());
}

TEST(MergeLanEvent, EntriesReplaceInPlaceAndOddKeysGoUnderTheEmptyText) {
  LanState st;
  // ARP entries are keyed by the ip field, and mac comes from the fields, not from the sender
  // argument.
  merge_lan_event_at(st, 1, "eth0", "ARP", "m1", J(R"({"mac":"a","ip":"10.0.0.1"})"));
  merge_lan_event_at(st, 2, "eth0", "ARP", "m1", J(R"({"mac":"b","ip":"10.0.0.2"})"));
  merge_lan_event_at(st, 3, "eth0", "ARP", "m1", J(R"({"ip":"10.0.0.1"})"));
  // A non-string ip leaves the arp table unchanged.
  merge_lan_event_at(st, 4, "eth0", "ARP", "m1", J(R"({"ip":7})"));
  // A null ip files the NetBIOS entry under the empty key.
  merge_lan_event_at(st, 5, "eth0", "NetBIOS", "m1", J(R"({"ip":null,"name":"N"})"));
  // An empty name adds nothing, so netbios ends with the single "" entry.
  merge_lan_event_at(st, 6, "eth0", "NetBIOS", "m1", J(R"({"ip":"10.0.0.9","name":""})"));
  // An RA without a router goes under "", and the entry holds only the event's own fields plus
  // last.
  merge_lan_event_at(st, 7, "eth0", "IPv6 RA", "m1", J(R"({"prefixes":[]})"));
  // An empty server adds no SSDP entry; the next event, which has no ip, lands under "" with
  // location null.
  merge_lan_event_at(st, 8, "eth0", "SSDP", "m1", J(R"({"server":"","ip":"10.0.0.3"})"));
  merge_lan_event_at(st, 9, "eth0", "SSDP", "m1", J(R"({"server":"S"})"));
  const ordered_json j = iface(st, "eth0");
  EXPECT_EQ(j["arp"].dump(), R"({"10.0.0.1":{"mac":null,"last":3.0},"10.0.0.2":{"mac":"b","last":2.0}})");
  EXPECT_EQ(j["netbios"].dump(), R"({"":{"name":"N","mac":"m1","last":5.0}})");
  EXPECT_EQ(j["ra"].dump(), R"({"":{"prefixes":[],"last":7.0}})");
  EXPECT_EQ(j["ssdp"].dump(), R"({"":{"server":"S","location":null,"mac":"m1","last":9.0}})");
}

TEST(MergeLanEvent, RepeatedEventsOnlyRenewTheTime) {
  LanState st;
  // Each event is merged twice, at t=1 and t=2. The second pass must leave every value and its
  // position alone and change only last.
  const char* events[][2] = {
      {"ARP", R"({"mac":"a","ip":"10.0.0.1"})"},
      {"NetBIOS", R"({"ip":"10.0.0.7","name":"N"})"},
      {"SSDP", R"({"server":"S","location":"L","ip":"10.0.0.6"})"},
      {"DHCP", R"({"client_mac":"c1","type":"ack","server":"10.0.0.254","lease":60,"dns":["d"],"hostname":"pc"})"},
  };
  for (double t : {1.0, 2.0})
    for (const auto& [label, fields] : events) merge_lan_event_at(st, t, "eth0", label, "m", J(fields));
  EXPECT_EQ(iface(st, "eth0")["arp"].dump(), R"({"10.0.0.1":{"mac":"a","last":2.0}})");
  EXPECT_EQ(iface(st, "eth0")["netbios"].dump(), R"({"10.0.0.7":{"name":"N","mac":"m","last":2.0}})");
  EXPECT_EQ(iface(st, "eth0")["ssdp"].dump(), R"({"10.0.0.6":{"server":"S","location":"L","mac":"m","last":2.0}})");
  EXPECT_EQ(iface(st, "eth0")["dhcp"].dump(),
            R"({"10.0.0.254":{"router":null,"dns":["d"],"domain":null,"lease":60,"mac":"m","last":2.0}})");
  EXPECT_EQ(iface(st, "eth0")["dhcp_names"].dump(), R"({"c1":{"name":"pc","vendor_class":null,"last":2.0}})");
  // A value equal in number but not in type is written as the new event has it.
  merge_lan_event_at(st, 3, "eth0", "DHCP", "m", J(R"({"type":"ack","server":"10.0.0.254","lease":60.0,"dns":["d"]})"));
  // The t=3 event has no client_mac, yet the server entry still updates, and lease takes the
  // event's type: 60 == 60.0, but the dump shows 60.0.
  EXPECT_EQ(iface(st, "eth0")["dhcp"]["10.0.0.254"].dump(),
            R"({"router":null,"dns":["d"],"domain":null,"lease":60.0,"mac":"m","last":3.0})");
  // Another sender takes the entry over.
  merge_lan_event_at(st, 4, "eth0", "NetBIOS", "other", J(R"({"ip":"10.0.0.7","name":"N"})"));
  // For NetBIOS, mac is the sender argument, so a different sender with identical fields
  // overwrites it.
  EXPECT_EQ(iface(st, "eth0")["netbios"].dump(), R"({"10.0.0.7":{"name":"N","mac":"other","last":4.0}})");
}

TEST(MergeLanEvent, RepeatedWholeFieldsOnlyRenewTheTime) {
  LanState st;
  // These labels keep the event's fields whole, then add mac (the sender) and last.
  const char* events[][2] = {
      {"LLDP", R"({"name":"sw","caps":["bridge"]})"},
      {"CDP", R"({"name":"c","mac":"spoof"})"},
      {"STP", R"({"version":2,"root":"1/r"})"},
      {"IPv6 RA", R"({"router":"fe80::1","mac":"m","prefixes":["p/64"],"lifetime":0})"},
      {"mDNS", R"({"names":["a"],"services":["_s"],"model":"M","ip":"10.0.0.5"})"},
  };
  for (double t : {1.0, 2.0})
    for (const auto& [label, fields] : events) {
      const ordered_json borrowed = J(fields);  // as a FrameCache lends them
      // A const lvalue is passed, so merging must read the fields without consuming them; the
      // second pass has to see the same content.
      merge_lan_event_at(st, t, "eth0", label, "m", borrowed);
    }
  const ordered_json j = iface(st, "eth0");
  EXPECT_EQ(j["lldp"].dump(), R"({"m":{"name":"sw","caps":["bridge"],"mac":"m","last":2.0}})");
  // The event's own "mac":"spoof" is overwritten by the sender "m".
  EXPECT_EQ(j["cdp"].dump(), R"({"m":{"name":"c","mac":"m","last":2.0}})");
  EXPECT_EQ(j["stp"].dump(), R"({"version":2,"root":"1/r","last":2.0})");
  EXPECT_EQ(j["ra"].dump(), R"({"fe80::1":{"router":"fe80::1","mac":"m","prefixes":["p/64"],"lifetime":0,"last":2.0}})");
  EXPECT_EQ(j["mdns"].dump(), R"({"10.0.0.5":{"names":["a"],"services":["_s"],"mac":"m","model":"M","last":2.0}})");
  // A changed field replaces the entry; a field named "last" is replaced in place.
  merge_lan_event_at(st, 3, "eth0", "LLDP", "m", J(R"({"name":"sw","caps":[]})"));
  merge_lan_event_at(st, 4, "eth0", "STP", "m", J(R"({"last":0,"version":2})"));
  // The same STP event again at t=5 only renews last, which keeps its first position, giving
  // {"last":5.0,"version":2}.
  merge_lan_event_at(st, 5, "eth0", "STP", "m", J(R"({"last":0,"version":2})"));
  EXPECT_EQ(iface(st, "eth0")["lldp"].dump(), R"({"m":{"name":"sw","caps":[],"mac":"m","last":3.0}})");
  EXPECT_EQ(iface(st, "eth0")["stp"].dump(), R"({"last":5.0,"version":2})");
}

TEST(MergeLanEvent, DhcpFilesServersAndHostNamesApart) {
  LanState st;
  merge_lan_event_at(st, 1, "eth0", "DHCP", "c",
                     J(R"({"client_mac":"aa","type":"discover","hostname":"pc","vendor_class":"v"})"));
  // A discover carries no server, so dhcp stays empty. Its hostname and vendor_class still create
  // the dhcp_names entry for aa.
  EXPECT_TRUE(iface(st, "eth0")["dhcp"].empty());
  merge_lan_event_at(st, 2, "eth0", "DHCP", "s1", J(R"({"client_mac":"aa","type":"offer","server":"10.0.0.1"})"));
  merge_lan_event_at(st, 3, "eth0", "DHCP", "s2", J(R"({"client_mac":"aa","type":"ack","server":"10.0.0.2"})"));
  merge_lan_event_at(st, 4, "eth0", "DHCP", "s1",
                     J(R"({"client_mac":"bb","type":"ack","server":"10.0.0.1","router":"r","dns":["d"],"domain":"lan","lease":9,"hostname":""})"));
  merge_lan_event_at(st, 5, "eth0", "DHCP", "s3", J(R"({"client_mac":"aa","type":"nak","server":"10.0.0.3"})"));
  // A numeric server and a missing client_mac: neither dhcp nor dhcp_names gains an entry, despite
  // the hostname.
  merge_lan_event_at(st, 6, "eth0", "DHCP", "s4", J(R"({"type":"ack","server":7,"hostname":"x"})"));
  const ordered_json j = iface(st, "eth0");
  EXPECT_EQ(j["dhcp"].dump(),
            R"({"10.0.0.1":{"router":"r","dns":["d"],"domain":"lan","lease":9,"mac":"s1","last":4.0},)"
            R"("10.0.0.2":{"router":null,"dns":null,"domain":null,"lease":null,"mac":"s2","last":3.0}})");
  // bb's empty hostname files nothing. aa's later events carry no hostname, so its entry keeps
  // last 1.0.
  EXPECT_EQ(j["dhcp_names"].dump(), R"({"aa":{"name":"pc","vendor_class":"v","last":1.0}})");
}

TEST(MergeLanEvent, MdnsHostsGatherSortedNamesAndServices) {
  LanState st;
  merge_lan_event_at(st, 1, "eth0", "mDNS", "first", J(R"({"names":[],"services":[],"model":null,"ip":"10.0.0.5"})"));
  // With no names, no services and a null model, no host entry is made.
  EXPECT_TRUE(iface(st, "eth0")["mdns"].empty());
  // The numeric name 1 is dropped and the empty model is not stored.
  merge_lan_event_at(st, 2, "eth0", "mDNS", "first",
                     J(R"({"names":["f","d",1],"services":["_s1"],"model":"","ip":"10.0.0.5"})"));
  merge_lan_event_at(st, 3, "eth0", "mDNS", "second",
                     J(R"({"names":["e","c","b","a"],"services":["_s2","_s3","_s4","_s5","_s6","_s7","_s8","_s9","_t1","_t2","_t3","_t4"],"model":"Box","ip":"10.0.0.5"})"));
  // services here is a string, not an array, and adds nothing. The empty model does not clear
  // "Box", and z sorts past the five kept names.
  merge_lan_event_at(st, 4, "eth0", "mDNS", "third", J(R"({"names":["z"],"services":"_no","model":"","ip":"10.0.0.5"})"));
  // Names from all events are merged, sorted and cut to five, so f and z fall away; services are
  // cut to twelve, dropping _t4. mac stays with the first sender. model comes after last because
  // it was first stored at t=3, after the entry was created.
  EXPECT_EQ(iface(st, "eth0")["mdns"].dump(),
            R"({"10.0.0.5":{"names":["a","b","c","d","e"],)"
            R"("services":["_s1","_s2","_s3","_s4","_s5","_s6","_s7","_s8","_s9","_t1","_t2","_t3"],)"
            R"("mac":"first","last":4.0,"model":"Box"}})");
  // Every mDNS event counts, including the one that made no entry.
  EXPECT_EQ(iface(st, "eth0")["protocols"]["mDNS"]["count"], 4);
}

TEST(MergeLanEvent, TimeThatIsNotFiniteIsWrittenAsNull) {
  LanState st;
  // Infinity fails the finite check, and both the protocol summary and the LLDP entry write last
  // as null.
  merge_lan_event_at(st, INFINITY, "eth0", "LLDP", "m", J(R"({"name":"sw"})"));
  EXPECT_EQ(iface(st, "eth0")["protocols"]["LLDP"]["last"], nullptr);
  EXPECT_EQ(iface(st, "eth0")["lldp"]["m"]["last"], nullptr);
}

TEST(MergeLanEvent, UsesTheWallClock) {
  LanState st;
  // The time merge_lan_event records must fall between two clock readings taken around the call.
  const double before = unix_now();
  merge_lan_event(st, "eth0", "LLMNR", "m", J("{}"));
  const double last = iface(st, "eth0")["protocols"]["LLMNR"]["last"];
  EXPECT_GE(last, before);
  EXPECT_LE(last, unix_now());
}

// ---- pruning ---------------------------------------------------------------------

std::string ip_of(int i) { return "k" + std::to_string(i); }

// Each call files one ARP entry keyed by ip_of(i), always from sender "m", at time now.
void add_arp(LanState& st, double now, int i) {
  ordered_json f = ordered_json::object();
  f["ip"] = ip_of(i);
  merge_lan_event_at(st, now, "eth0", "ARP", "m", std::move(f));
}

// 1500 entries fit; the 1501st triggers a prune.
TEST(Prune, OldestEntriesGoAndTheLastMovesIntoTheirPlace) {
  LanState st;
  for (int i = 0; i < 1500; ++i) add_arp(st, i, i);
  EXPECT_EQ(iface(st, "eth0")["arp"].size(), 1500u);
  add_arp(st, 1500, 1500);  // the 1501st entry
  const std::vector<std::string> got = keys(iface(st, "eth0")["arp"]);
  // Pruning removes the 300 oldest entries: 1501 − 300 = 1201.
  ASSERT_EQ(got.size(), 1201u);
  // k0..k299 are the oldest; removing k0 moves k1500 into its place, k1 then
  // takes k1499, and so on down to k299 taking k1201.
  std::vector<std::string> want;
  for (int i = 1500; i >= 1201; --i) want.push_back(ip_of(i));
  for (int i = 300; i <= 1200; ++i) want.push_back(ip_of(i));
  EXPECT_EQ(got, want);
}

TEST(Prune, EqualTimesKeepTableOrderAndTheNewestLastEntriesGoFirst) {
  LanState st;
  // Descending times: the oldest entries are at the end of the table.
  for (int i = 0; i <= 1500; ++i) add_arp(st, 5000 - i, i);
  std::vector<std::string> want;
  for (int i = 0; i <= 1200; ++i) want.push_back(ip_of(i));
  // Removing trailing entries moves nothing, so k0..k1200 keep their order.
  EXPECT_EQ(keys(iface(st, "eth0")["arp"]), want);

  LanState same;
  // With every time equal to 7, the first 300 entries in table order are the ones removed.
  for (int i = 0; i <= 1500; ++i) add_arp(same, 7, i);
  // k1500 is moved into the first freed slot, k0's, so it leads the table.
  EXPECT_EQ(keys(iface(same, "eth0")["arp"]).front(), ip_of(1500));
  EXPECT_EQ(iface(same, "eth0")["arp"].size(), 1201u);
  EXPECT_FALSE(iface(same, "eth0")["arp"].contains(ip_of(299)));
  EXPECT_TRUE(iface(same, "eth0")["arp"].contains(ip_of(300)));
}

// After this setup, 1200 to 1500 have the lowest real time, 50.
TEST(Prune, ALastThatIsNotANumberCountsAsZero) {
  LanState st;
  for (int i = 0; i < 1000; ++i) add_arp(st, 100 + i, i);
  // These 200 entries have last null, which counts as time 0, so they go first.
  for (int i = 1000; i < 1200; ++i) add_arp(st, NAN, i);  // stored with "last": null
  for (int i = 1200; i <= 1500; ++i) add_arp(st, 50, i);
  const ordered_json arp = iface(st, "eth0")["arp"];
  EXPECT_EQ(arp.size(), 1201u);
  for (int i = 1000; i < 1200; ++i) EXPECT_FALSE(arp.contains(ip_of(i))) << i;
  // The remaining 100 of the 300 removals come from the t=50 group in table order: k1200 to k1299.
  for (int i = 1200; i < 1300; ++i) EXPECT_FALSE(arp.contains(ip_of(i))) << i;
  EXPECT_TRUE(arp.contains(ip_of(1300)));
  EXPECT_TRUE(arp.contains(ip_of(0)));
}

TEST(Prune, OnlyTablesPastTheLimitAndNeverTheSummaries) {
  LanState st;
  for (int i = 0; i < 1400; ++i) {
    ordered_json f = ordered_json::object();
    f["name"] = "n";
    merge_lan_event_at(st, i, "eth0", "LLDP", "l" + std::to_string(i), std::move(f));
  }
  for (int i = 0; i <= 1500; ++i) add_arp(st, i, i);
  const ordered_json j = iface(st, "eth0");
  // LLDP stays at 1400, under the limit, so only arp is cut.
  EXPECT_EQ(j["lldp"].size(), 1400u);
  EXPECT_EQ(j["arp"].size(), 1201u);
  // The protocol summary is not pruned: all 1400 senders remain.
  EXPECT_EQ(j["protocols"]["LLDP"]["senders"], 1400);
}

// ---- every fixture at every length -------------------------------------------------

// Frames that reach the deeper rules, on top of the fixture set.
std::vector<Bytes> extra_frames() {
  // These frames push decoders to their limits: a CDP address list with a huge claimed count, a
  // DNS header claiming 65535 of each section followed by looping pointers, and a NetBIOS name
  // with bytes above 0x7f.
  return {
      cdp_frame(cat({cdp_tlv(2, cat({be32(0xffffffff), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.1.1.1")}))})),
      udp4_frame("10.0.0.1", "224.0.0.251", 5353, 5353,
                 cat({dns_header(65535, 65535, 65535, 65535), Bytes{0xc0, 12, 0xc0, 12}})),
      udp4_frame("10.0.0.1", "10.0.0.255", 137, 137, netbios_query("\xff\x80 N\xa0")),
  };
}

// Every prefix of every frame, length 0 included, is decoded, dumped and merged into one state.
TEST(EveryPrefix, DecodesWithoutOverrunAndGivesValidUtf8) {
  std::vector<Bytes> frames;
  for (const Fixture& f : fixture_frames()) frames.push_back(f.frame);
  for (Bytes& b : extra_frames()) frames.push_back(std::move(b));
  LanState st;
  size_t events = 0;
  for (const Bytes& frame : frames) {
    for (size_t len = 0; len <= frame.size(); ++len) {
      // An exactly sized heap copy: AddressSanitizer reports any read past it.
      const auto copy = std::make_unique<uint8_t[]>(len ? len : 1);
      std::copy_n(frame.begin(), len, copy.get());
      const auto ev = decode_frame(ByteSpan(copy.get(), len));
      if (!ev) continue;
      ++events;
      // nlohmann's dump throws on invalid UTF-8 in a string, so no throw means every decoded text
      // is valid.
      EXPECT_NO_THROW((void)ev->fields.dump()) << "invalid UTF-8 at length " << len;
      // The prefix length doubles as the event time.
      merge_lan_event_at(st, static_cast<double>(len), "eth0", ev->label, ev->mac, ev->fields);
    }
  }
  // Guards against every prefix decoding to nothing, which would make the loop test nothing.
  EXPECT_GT(events, 0u);
  EXPECT_NO_THROW((void)lan_json(st, 1).dump());
}

// ---- frame cache -----------------------------------------------------------------

TEST(FrameCache, GivesWhatDecodeFrameGives) {
  FrameCache cache;
  // The second round is served from the cache, and its results must still match a fresh decode.
  for (int round = 0; round < 2; ++round) {
    for (const Fixture& f : fixture_frames()) {
      const LanEvent* got = cache.decode(f.frame);
      const auto want = decode_frame(f.frame);
      // A null pointer from the cache must match exactly the frames decode_frame rejects.
      ASSERT_EQ(got != nullptr, want.has_value()) << f.name;
      if (want) {
        EXPECT_EQ(*got, *want) << f.name;
      }
    }
  }
  // The second round adds no entries.
  EXPECT_EQ(cache.size(), fixture_frames().size());
  // A kept event is handed out again, not decoded again.
  const Bytes frame = fixture_frames().front().frame;
  // Two calls with equal bytes return the same address, not merely equal events.
  EXPECT_EQ(cache.decode(frame), cache.decode(frame));
}

TEST(FrameCache, StaysWithinItsBounds) {
  FrameCache cache;
  Bytes frame = arp_frame(kSender, "10.0.0.1", "10.0.0.2");
  for (uint32_t i = 0; i <= kFrameCacheEntries; ++i) {
    // Writing i big-endian into bytes 38 and 39 makes each of the kFrameCacheEntries + 1 frames
    // distinct.
    frame[38] = static_cast<uint8_t>(i >> 8);
    frame[39] = static_cast<uint8_t>(i);
    ASSERT_TRUE(cache.decode(frame));
  }
  // One frame more than the capacity, yet the size stops at kFrameCacheEntries.
  EXPECT_EQ(cache.size(), kFrameCacheEntries);

  FrameCache big;
  // The zero padding lengthens the frame, and the resize then trims it to exactly kMaxCachedFrame
  // bytes.
  Bytes full = cat({lldp_frame(lldp_tlv(5, str("sw"))), zeros(kMaxCachedFrame)});
  full.resize(kMaxCachedFrame);
  for (uint32_t i = 0; i < 1000; ++i) {
    // Only the last two bytes change, so the decode stays the same but each of the 1000 frames is
    // new to the cache.
    full[kMaxCachedFrame - 1] = static_cast<uint8_t>(i);
    full[kMaxCachedFrame - 2] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(big.decode(full));
    ASSERT_LE(big.bytes(), kFrameCacheBytes);
  }
  const size_t kept = big.size();
  Bytes longer = full;
  longer.push_back(0);
  const LanEvent* ev = big.decode(longer);  // decoded, not kept
  ASSERT_TRUE(ev);
  // A frame too long to keep still decodes to the same LLDP fields.
  EXPECT_EQ(ev->fields.dump(), R"({"name":"sw"})");
  EXPECT_EQ(big.size(), kept);
}

// ---- the fuzz target's seed corpus ------------------------------------------------

// The committed seed corpus holds every fixture frame; with
// LORQUIN_WRITE_CORPUS=1 this test writes them instead.
TEST(FuzzCorpus, HoldsEveryFixtureFrame) {
  // The corpus directory sits under the source tree, whose path the build supplies as
  // LORQUIN_SOURCE_DIR.
  const std::filesystem::path dir = std::filesystem::path(LORQUIN_SOURCE_DIR) / "fuzz/corpus/lanproto";
  const char* write = std::getenv("LORQUIN_WRITE_CORPUS");
  for (const Fixture& f : fixture_frames()) {
    const auto path = dir / f.name;
    // Only the exact value "1" writes the corpus; any other value just compares.
    if (write && std::string(write) == "1") {
      std::filesystem::create_directories(dir);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.frame.data()), static_cast<std::streamsize>(f.frame.size()));
    }
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty bytes, so the comparison fails and prints the path.
    const Bytes stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(stored, f.frame) << path << " is missing or stale (LORQUIN_WRITE_CORPUS=1 rewrites it)";
  }
}

}  // namespace
}  // namespace lorquin
