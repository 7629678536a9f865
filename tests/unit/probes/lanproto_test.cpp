/*
 * Runs decode_frame over tables of built frames through one parameterized body that compares
 * label, source MAC and serialized fields as exact strings, so key order and JSON escaping are
 * part of every expectation. Plain tests pin the text helpers (MAC and IPv6 text, UTF-8 repair,
 * cutting, trimming), the byte cursor's behaviour at and past the end, the STP minimum length and
 * the per-object keying of TextHash.
 */
#include "probes/src/lanproto.hpp"

#include <gtest/gtest.h>

#include "tests/unit/probes/lan_frames.hpp"

namespace lorquin {
namespace {

using namespace lanfix;
using nlohmann::ordered_json;

// One table row: the frame goes to decode_frame, and label and fields give the expected event.
struct FrameCase {
  std::string name;
  Bytes frame;
  std::string label;   // empty: no event
  std::string fields;  // compact JSON of the fields
};

// gtest finds this through argument-dependent lookup, so a failing case is reported by its name
// instead of a dump of its bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class DecodeFrame : public testing::TestWithParam<FrameCase> {};

// ASSERT_TRUE stops the body when no event arrives, so the field checks below never read an empty
// result.
TEST_P(DecodeFrame, GivesTheExactEvent) {
  const FrameCase& c = GetParam();
  const auto ev = decode_frame(c.frame);
  if (c.label.empty()) {
    // gtest builds the streamed message only when the expectation fails, that is when ev holds an
    // event. ev-> is therefore reached only then, and it shows what was decoded by mistake.
    EXPECT_FALSE(ev) << ev->label << " " << ev->fields.dump();
    return;
  }
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->label, c.label);
  // Every frame in the tables uses the builders' default source, so each event must carry kSender.
  EXPECT_EQ(ev->mac, kSender);
  // dump() without an indent gives compact JSON, the form in which the fields strings are written.
  EXPECT_EQ(ev->fields.dump(), c.fields);
}

Bytes lldp(std::initializer_list<Bytes> tlvs) { return lldp_frame(cat(tlvs)); }
Bytes cdp(std::initializer_list<Bytes> tlvs) { return cdp_frame(cat(tlvs)); }
Bytes udp4(uint16_t sport, uint16_t dport, const Bytes& payload) {
  return udp4_frame("192.168.1.9", "192.168.1.255", sport, dport, payload);
}

// n copies of s; n of 0 gives an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
// Drops the 14-byte Ethernet header so the payload can be wrapped again, as arp_tagged does with
// eth_vlan. cut_last drops the final byte and needs a non-empty input.
Bytes without_header(const Bytes& frame) { return Bytes(frame.begin() + 14, frame.end()); }
Bytes cut_last(const Bytes& b) { return Bytes(b.begin(), b.end() - 1); }

// The default source of icmp6_frame, expected back as the RA's router field.
const std::string kRouter = "fe80::21b:21ff:fe0a:4cf3";

// Each case moves one length or field: frame_of_13_bytes is one byte under the 14-byte header, and
// arp_27_bytes, ipv4_19_bytes, ipv6_39_bytes and stp_37_bytes fall one byte under 28, 20, 40 and
// 38. tag_without_room leaves 2 bytes after type 0x8100 where a tag needs 4. ipv4_options puts UDP
// at offset 24. ra_of_7_bytes ends before the lifetime at bytes 6 and 7, hence null.
// ra_short_prefix_option claims 3 units, 24 bytes. The hop-by-hop case expects only the fixed
// header's next-header value to be read.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, DecodeFrame,
    testing::Values(
        FrameCase{"frame_of_13_bytes", zeros(13), "", ""},
        FrameCase{"lldp_of_14_bytes", eth("01:80:c2:00:00:0e", 0x88cc, {}), "LLDP", "{}"},
        FrameCase{"lldp_tagged", eth_vlan("01:80:c2:00:00:0e", 0x88cc, lldp_tlv(5, str("sw"))), "LLDP", R"({"name":"sw"})"},
        FrameCase{"tag_without_room_is_untagged", cat({eth("01:80:c2:00:00:0e", 0x8100, {}), Bytes{0x88, 0xcc}}), "", ""},
        FrameCase{"unknown_ethertype", eth("ff:ff:ff:ff:ff:ff", 0x88b5, zeros(40)), "", ""},
        FrameCase{"8023_other_destination", eth("01:80:c2:00:00:02", 38, zeros(38)), "", ""},
        FrameCase{"cdp_destination_without_snap", eth("01:00:0c:cc:cc:cc", 20, zeros(20)), "", ""},
        FrameCase{"cdp_snap_cut", eth("01:00:0c:cc:cc:cc", 7, Bytes{0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20}), "", ""},
        FrameCase{"stp_wrong_llc", eth("01:80:c2:00:00:00", 38, cat({Bytes{0xaa, 0xaa}, zeros(36)})), "", ""},
        FrameCase{"stp_37_bytes", eth("01:80:c2:00:00:00", 37, cat({Bytes{0x42, 0x42}, zeros(35)})), "", ""},
        FrameCase{"stp", stp_frame(2, 32768, "00:11:22:33:44:55", 4, 32768, "00:11:22:33:44:66", 0x8001), "STP",
                  R"({"version":2,"root":"32768/00:11:22:33:44:55","cost":4,"bridge":"32768/00:11:22:33:44:66","port":32769})"},
        FrameCase{"arp", arp_frame(kSender, "192.168.1.20", "192.168.1.1"), "ARP",
                  R"({"mac":"00:1b:21:0a:4c:f3","ip":"192.168.1.20"})"},
        FrameCase{"arp_tagged", eth_vlan("ff:ff:ff:ff:ff:ff", 0x0806, without_header(arp_frame(kSender, "10.1.2.3", "10.1.2.4"))),
                  "ARP", R"({"mac":"00:1b:21:0a:4c:f3","ip":"10.1.2.3"})"},
        FrameCase{"arp_27_bytes", eth("ff:ff:ff:ff:ff:ff", 0x0806, zeros(27)), "", ""},
        FrameCase{"ipv4_19_bytes", eth("ff:ff:ff:ff:ff:ff", 0x0800, zeros(19)), "", ""},
        FrameCase{"ipv4_tcp", eth("ff:ff:ff:ff:ff:ff", 0x0800, ipv4("192.168.1.9", "192.168.1.1", 6, udp(5353, 5353, {}))), "", ""},
        FrameCase{"ipv4_header_claims_more", eth("ff:ff:ff:ff:ff:ff", 0x0800, cat({ipv4("192.168.1.9", "192.168.1.1", 17, {}, 15), zeros(7)})), "", ""},
        FrameCase{"ipv4_options", eth("ff:ff:ff:ff:ff:ff", 0x0800, ipv4("192.168.1.9", "224.0.0.252", 17, udp(1, 5355, {}), 6)), "LLMNR", "{}"},
        FrameCase{"ipv4_udp_other_ports", udp4(4000, 4001, zeros(20)), "", ""},
        FrameCase{"ipv6_39_bytes", eth("33:33:00:00:00:01", 0x86dd, zeros(39)), "", ""},
        FrameCase{"icmp6_empty", eth("33:33:00:00:00:01", 0x86dd, ipv6(kRouter.c_str(), "ff02::1", 58, {})), "", ""},
        FrameCase{"icmp6_echo", icmp6_frame(cat({u8(128), u8(0), be16(0), be32(0)})), "", ""},
        FrameCase{"router_solicitation", icmp6_frame({133}), "IPv6 RS", "{}"},
        FrameCase{"ra_without_options", icmp6_frame(ra_message(1800, {})), "IPv6 RA",
                  R"({"router":")" + kRouter + R"(","mac":"00:1b:21:0a:4c:f3","prefixes":[],"lifetime":1800})"},
        FrameCase{"ra_of_7_bytes", icmp6_frame(Bytes{134, 0, 0, 0, 64, 0, 7}), "IPv6 RA",
                  R"({"router":")" + kRouter + R"(","mac":"00:1b:21:0a:4c:f3","prefixes":[],"lifetime":null})"},
        FrameCase{"ra_prefixes", icmp6_frame(ra_message(0, cat({cat({u8(1), u8(1), mac(kSender)}), prefix_option("2001:db8:1::", 64), prefix_option("fd00::", 8)}))),
                  "IPv6 RA", R"({"router":")" + kRouter + R"(","mac":"00:1b:21:0a:4c:f3","prefixes":["2001:db8:1::/64","fd00::/8"],"lifetime":0})"},
        FrameCase{"ra_zero_length_option_ends", icmp6_frame(ra_message(5, cat({Bytes{1, 0, 0, 0, 0, 0, 0, 0}, prefix_option("2001:db8::", 64)}))),
                  "IPv6 RA", R"({"router":")" + kRouter + R"(","mac":"00:1b:21:0a:4c:f3","prefixes":[],"lifetime":5})"},
        FrameCase{"ra_cut_prefix_option", icmp6_frame(ra_message(5, cut_last(prefix_option("2001:db8::", 64)))),
                  "IPv6 RA", R"({"router":")" + kRouter + R"(","mac":"00:1b:21:0a:4c:f3","prefixes":[],"lifetime":5})"},
        FrameCase{"ra_short_prefix_option", icmp6_frame(ra_message(5, cat({Bytes{3, 3}, zeros(22)}))),
                  "IPv6 RA", R"({"router":")" + kRouter + R"(","mac":"00:1b:21:0a:4c:f3","prefixes":[],"lifetime":5})"},
        FrameCase{"ipv6_udp", udp6_frame("fe80::1", "ff02::1:3", 50000, 5355, {}), "LLMNR", "{}"},
        FrameCase{"ipv6_udp_header_cut", eth("33:33:00:00:00:01", 0x86dd, ipv6("fe80::1", "ff02::1:3", 17, Bytes{0x13, 0xeb, 0x14, 0xeb, 0, 8, 0})), "", ""},
        FrameCase{"ipv6_hop_by_hop_not_followed", eth("33:33:00:00:00:01", 0x86dd, ipv6("fe80::1", "ff02::1", 0, cat({Bytes{58, 0}, zeros(6), u8(133), zeros(7)}))), "", ""}));

// Chassis id subtype 4 becomes a MAC only with 6 address bytes; port id does so for subtype 3 and
// keeps 4 as text. Empty ids add no key, but an empty port description gives "". Only the second
// capability word counts, and its bits above 7 name nothing, so 0xff81 keeps bits 0 and 7.
// Management lengths include the subtype byte. The 160 cut counts characters after repair: 150
// letters plus 20 lone 0xc3 bytes make 170 characters, leaving 10 replacements.
INSTANTIATE_TEST_SUITE_P(
    Lldp, DecodeFrame,
    testing::Values(
        FrameCase{"full", lldp_full(), "LLDP",
                  R"({"chassis":"00:11:22:33:44:55","port":"ge-0/0/1","port_desc":"uplink","name":"core-sw1","desc":"Switch OS 7.1","caps":["bridge","router"],"mgmt":"192.168.1.2","vlan":10})"},
        FrameCase{"chassis_mac_of_6_bytes_is_text", lldp({lldp_tlv(1, cat({u8(4), str("abcde")}))}), "LLDP", R"({"chassis":"abcde"})"},
        FrameCase{"port_mac_subtype", lldp({lldp_tlv(2, cat({u8(3), mac("00:aa:bb:cc:dd:ee")}))}), "LLDP", R"({"port":"00:aa:bb:cc:dd:ee"})"},
        FrameCase{"port_subtype_4_is_text", lldp({lldp_tlv(2, cat({u8(4), str("p1")}))}), "LLDP", R"({"port":"p1"})"},
        FrameCase{"empty_ids_give_no_keys", lldp({lldp_tlv(1, {}), lldp_tlv(2, {}), lldp_tlv(4, {})}), "LLDP", R"({"port_desc":""})"},
        FrameCase{"repeated_tlv_replaces_in_place", lldp({lldp_tlv(5, str("a")), lldp_tlv(4, str("p")), lldp_tlv(5, str("b"))}), "LLDP",
                  R"({"name":"b","port_desc":"p"})"},
        FrameCase{"caps_0x0014", lldp({lldp_tlv(7, cat({be16(0xffff), be16(0x0014)}))}), "LLDP", R"({"caps":["bridge","router"]})"},
        FrameCase{"caps_high_bits_ignored", lldp({lldp_tlv(7, cat({be16(0), be16(0xff81)}))}), "LLDP", R"({"caps":["other","station"]})"},
        FrameCase{"caps_of_3_bytes", lldp({lldp_tlv(7, Bytes{0, 0x14, 0})}), "LLDP", "{}"},
        FrameCase{"mgmt_length_0_walk_goes_on", lldp({lldp_tlv(8, Bytes{0, 1, 1, 2, 3, 4}), lldp_tlv(5, str("x"))}), "LLDP", R"({"name":"x"})"},
        FrameCase{"mgmt_ipv6", lldp({lldp_tlv(8, cat({u8(17), u8(2), ip6("2001:db8::2"), u8(1), be32(0), u8(0)}))}), "LLDP", R"({"mgmt":"2001:db8::2"})"},
        FrameCase{"mgmt_ipv4_wrong_length", lldp({lldp_tlv(8, cat({u8(6), u8(1), ip4("10.0.0.1"), u8(0)}))}), "LLDP", "{}"},
        FrameCase{"mgmt_value_shorter_than_claimed", lldp({lldp_tlv(8, cat({u8(9), u8(1), ip4("10.0.0.1")}))}), "LLDP", R"({"mgmt":"10.0.0.1"})"},
        FrameCase{"mgmt_unreadable_keeps_earlier", lldp({lldp_tlv(8, cat({u8(5), u8(1), ip4("10.0.0.1")})), lldp_tlv(8, Bytes{5, 9})}), "LLDP", R"({"mgmt":"10.0.0.1"})"},
        FrameCase{"desc_cut_to_160_characters", lldp({lldp_tlv(6, cat({str(std::string(150, 'a')), Bytes(20, 0xc3)}))}), "LLDP",
                  R"({"desc":")" + std::string(150, 'a') + repeat("\xef\xbf\xbd", 10) + R"("})"},
        FrameCase{"vlan_other_oui", lldp({lldp_tlv(127, cat({Bytes{0x00, 0x12, 0x0f, 0x01}, be16(10)}))}), "LLDP", "{}"},
        FrameCase{"vlan_other_subtype", lldp({lldp_tlv(127, cat({Bytes{0x00, 0x80, 0xc2, 0x02}, be16(10)}))}), "LLDP", "{}"},
        FrameCase{"end_tlv_stops", lldp({lldp_tlv(5, str("a")), lldp_tlv(0, {}), lldp_tlv(4, str("p"))}), "LLDP", R"({"name":"a"})"},
        FrameCase{"length_past_end_is_cut", lldp_frame(cat({be16((5 << 9) | 40), str("short")})), "LLDP", R"({"name":"short"})"},
        FrameCase{"odd_trailing_byte", lldp_frame(cat({lldp_tlv(5, str("a")), u8(0x0a)})), "LLDP", R"({"name":"a"})"},
        FrameCase{"invalid_utf8_replaced", lldp({lldp_tlv(5, Bytes{'a', 0xff, 0xe2, 0x82, 'b', 0xf0, 0x9f, 0x98, 0x80})}), "LLDP",
                  "{\"name\":\"a\xef\xbf\xbd\xef\xbf\xbd"
                  "b\xf0\x9f\x98\x80\"}"}));

// Capabilities need 4 bytes, and in both suites the expected names are listed alphabetically. The
// address walk reads a 4-byte count, then per entry a protocol type, protocol length, protocol
// bytes, a 2-byte address length and the address. It keeps the last IPv4 address, takes nothing
// from the IPv6 entry, and stops at the count or when bytes run out. The description keeps its
// first line, dropping a CR only before an LF. A TLV length below 4 ends the walk.
INSTANTIATE_TEST_SUITE_P(
    Cdp, DecodeFrame,
    testing::Values(
        FrameCase{"full", cdp_full(), "CDP",
                  R"({"name":"edge-sw2","mgmt":"10.0.0.2","port":"GigabitEthernet0/1","caps":["bridge","igmp"],"desc":"Version 1.0","platform":"WS-C2960","vlan":10})"},
        FrameCase{"shorter_than_8_bytes", eth("01:00:0c:cc:cc:cc", 15, Bytes{0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00, 2, 180, 0, 0, 0, 1, 0}), "CDP", "{}"},
        FrameCase{"caps_0x0a", cdp({cdp_tlv(4, be32(0x0a))}), "CDP", R"({"caps":["bridge"]})"},
        FrameCase{"caps_0x31", cdp({cdp_tlv(4, be32(0x31))}), "CDP", R"({"caps":["igmp","router","station"]})"},
        FrameCase{"caps_all", cdp({cdp_tlv(4, be32(0xffffffff))}), "CDP", R"({"caps":["bridge","igmp","remote","repeater","router","station","telephone"]})"},
        FrameCase{"caps_of_3_bytes", cdp({cdp_tlv(4, Bytes{0, 0, 1})}), "CDP", "{}"},
        FrameCase{"addresses_ipv6_then_ipv4", cdp({cdp_tlv(2, cat({be32(2), u8(2), u8(8), Bytes{0xaa, 0xaa, 0x03, 0, 0, 0, 0x86, 0xdd}, be16(16), ip6("2001:db8::1"), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.1.1.1")}))}),
                  "CDP", R"({"mgmt":"10.1.1.1"})"},
        FrameCase{"addresses_last_ipv4_wins", cdp({cdp_tlv(2, cat({be32(2), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.1.1.1"), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.1.1.2")}))}),
                  "CDP", R"({"mgmt":"10.1.1.2"})"},
        FrameCase{"addresses_stop_after_count", cdp({cdp_tlv(2, cat({be32(1), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.1.1.1"), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.1.1.2")}))}),
                  "CDP", R"({"mgmt":"10.1.1.1"})"},
        FrameCase{"addresses_count_beyond_bytes", cdp({cdp_tlv(2, cat({be32(0xffffffff), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.1.1.1"), u8(1), u8(1)}))}),
                  "CDP", R"({"mgmt":"10.1.1.1"})"},
        FrameCase{"addresses_cut_address", cdp({cdp_tlv(2, cat({be32(1), u8(1), u8(1), u8(0xcc), be16(4), Bytes{10, 1, 1}}))}), "CDP", "{}"},
        FrameCase{"addresses_count_0", cdp({cdp_tlv(2, cat({be32(0), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.1.1.1")}))}), "CDP", "{}"},
        FrameCase{"addresses_huge_protocol_length", cdp({cdp_tlv(2, cat({be32(3), u8(1), u8(250), u8(0xcc), be16(4), ip4("10.1.1.1")}))}), "CDP", "{}"},
        FrameCase{"desc_crlf", cdp({cdp_tlv(5, str("Version 1.0\r\nMore"))}), "CDP", R"({"desc":"Version 1.0"})"},
        FrameCase{"desc_lone_lf", cdp({cdp_tlv(5, str("V2\nMore\n"))}), "CDP", R"({"desc":"V2"})"},
        FrameCase{"desc_without_lf", cdp({cdp_tlv(5, str("V3\r"))}), "CDP", "{\"desc\":\"V3\\r\"}"},
        FrameCase{"desc_cut", cdp({cdp_tlv(5, str(std::string(200, 'v')))}), "CDP", R"({"desc":")" + std::string(160, 'v') + R"("})"},
        FrameCase{"vlan_of_1_byte", cdp({cdp_tlv(10, {7})}), "CDP", "{}"},
        FrameCase{"length_below_4_ends", cdp({cdp_tlv(1, str("a")), be16(6), be16(3), cdp_tlv(3, str("p"))}), "CDP", R"({"name":"a"})"},
        FrameCase{"length_past_end_is_cut", cdp_frame(cat({be16(6), be16(400), str("plat")})), "CDP", R"({"platform":"plat"})"}));

// Lowercase two-digit hex joined by colons for any byte count, including two and zero.
TEST(TextForms, MacText) {
  EXPECT_EQ(mac_text(mac("00:1b:21:0a:4c:f3")), "00:1b:21:0a:4c:f3");
  EXPECT_EQ(mac_text(Bytes{0xff, 0x00}), "ff:00");
  EXPECT_EQ(mac_text(Bytes{}), "");
}

TEST(TextForms, Ipv6TextFollowsRfc5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"fe80::21b:21ff:fe0a:4cf3", "fe80::21b:21ff:fe0a:4cf3"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"0:0:1::", "0:0:1::"},
      {"ABCD:EF01::", "abcd:ef01::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"::ffff:0:192.0.2.1", "::ffff:0:c000:201"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ipv6_text(ip6(in)), want) << in;
  // A 15-byte input, not 16, gives an empty string.
  EXPECT_EQ(ipv6_text(zeros(15)), "");
}

// Each maximal subpart becomes one U+FFFD (bytes EF BF BD). A valid start cut short counts as one
// subpart, while bytes that cannot continue any valid sequence (overlong, surrogate, above
// U+10FFFF) each get their own. NUL passes through unchanged.
TEST(TextForms, TextOfBytesReplacesEachMaximalSubpart) {
  const std::pair<Bytes, std::string> cases[] = {
      {str("plain"), "plain"},
      {Bytes{0x80}, "\xef\xbf\xbd"},
      {Bytes{0xe2, 0x82, 'A'},
       "\xef\xbf\xbd"
       "A"},                                                              // one subpart
      {Bytes{0xf0, 0x80, 0x80}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong lead
      {Bytes{0xed, 0xa0, 0x80}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {Bytes{0xf4, 0x90, 0x80, 0x80}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {Bytes{0xc0, 0xaf}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {Bytes{0xc3, 0xa9, 0xf0, 0x9f, 0x98}, "\xc3\xa9\xef\xbf\xbd"},  // cut at the end
      {Bytes{'a', 0, 'b'}, std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text_of_bytes(in), want);
}

// Counts code points, not bytes: 2 keeps "h" plus the two-byte é, and a count beyond the length
// returns the whole string.
TEST(TextForms, FirstCharsCountsScalarValues) {
  EXPECT_EQ(first_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(first_chars("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(first_chars("abc", 5), "abc");
  EXPECT_EQ(first_chars("abc", 0), "");
}

// Strips white space by Unicode property at both ends, multibyte forms included; an all-blank
// input becomes empty.
TEST(TextForms, TrimSpaceTakesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\xc2\xa0x\xe3\x80\x80"), "x");      // U+00A0, U+3000
  EXPECT_EQ(trim_unicode_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // U+200B is not white space
  EXPECT_EQ(trim_unicode_space("   "), "");
}

// A refused read returns empty and leaves the position unchanged, still 2 after the failed be16.
// take needs all n bytes, while take_upto returns whatever is left. From position 3,
// advance(SIZE_MAX) stops at SIZE_MAX instead of wrapping to 2. Reads there, and be32_at just
// below SIZE_MAX, still fail. slice_upto from offset 7 of 3 bytes is empty.
TEST(Cursor, FailsCleanlyOnOverrun) {
  const Bytes data{1, 2, 3};
  ByteCursor c(data);
  EXPECT_EQ(c.be16(), 0x0102);
  EXPECT_FALSE(c.be16());
  EXPECT_EQ(c.pos(), 2u);
  EXPECT_FALSE(c.take(2));
  EXPECT_EQ(c.take_upto(5).size(), 1u);
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_FALSE(c.u8());
  c.advance(SIZE_MAX);
  EXPECT_EQ(c.pos(), SIZE_MAX);
  EXPECT_FALSE(c.u8());
  EXPECT_FALSE(be32_at(data, SIZE_MAX - 1));
  EXPECT_TRUE(slice_upto(data, 7, 2).empty());
}

// subspan(14) skips the Ethernet header, so decode_stp sees the LLC bytes and the BPDU together:
// 38 bytes decode, and 37 must fail.
TEST(DecodeStp, NeedsTheWholeBpdu) {
  Bytes frame = stp_frame(0, 4096, "00:00:00:00:00:01", 0, 8192, "00:00:00:00:00:02", 1);
  const ByteSpan bpdu = ByteSpan(frame).subspan(14);
  EXPECT_TRUE(decode_stp(bpdu.first(38)));
  EXPECT_FALSE(decode_stp(bpdu.first(37)));
  EXPECT_EQ(decode_stp(bpdu)->dump(),
            R"({"version":0,"root":"4096/00:00:00:00:00:01","cost":0,"bridge":"8192/00:00:00:00:00:02","port":1})");
}

}  // namespace
}  // namespace lorquin

namespace lorquin {
namespace {

// One object hashes the same text the same way every time, while two objects disagree on it, so
// hashes from different tables must not be compared.
TEST(TextHash, EachTableDrawsItsOwnKey) {
  const TextHash a, b;
  EXPECT_EQ(a("00:1b:21:0a:4c:f3"), a("00:1b:21:0a:4c:f3"));
  EXPECT_NE(a("00:1b:21:0a:4c:f3"), a("00:1b:21:0a:4c:f4"));
  EXPECT_NE(a("00:1b:21:0a:4c:f3"), b("00:1b:21:0a:4c:f3"));  // equal once in 2^64
}

}  // namespace
}  // namespace lorquin
