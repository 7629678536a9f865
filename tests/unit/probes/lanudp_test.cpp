/*
 * Tests for the UDP payload decoders. They cover port dispatch in decode_udp, whole frames through
 * decode_frame, DHCP options, DNS names and messages, the mDNS summary, SSDP headers and NetBIOS
 * names. Most tests are tables pairing bytes built with lan_frames helpers with an exact expected
 * dump, so field order, nulls and caps are all checked. dump_or_none, first_bytes and repeat turn
 * optional results into comparable text, truncate a byte vector and repeat a string.
 */
#include "probes/src/lanudp.hpp"

#include <gtest/gtest.h>

#include "tests/unit/probes/lan_frames.hpp"

namespace lorquin {
namespace {

using namespace lanfix;
using nlohmann::ordered_json;

// Renders an absent result as "none" so a case table can hold expected text only.
std::string dump_or_none(const std::optional<ordered_json>& j) { return j ? j->dump() : "none"; }
// n must not exceed b.size(); the tests use this to make frames that end early.
Bytes first_bytes(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- port dispatch -------------------------------------------------------------

TEST(DecodeUdp, FirstMatchingPortRuleDecides) {
  // A DHCP message with only the end option; it decodes to just client_mac.
  const Bytes dhcp = dhcp_message(1, "aa:bb:cc:00:11:22", {255});
  const Bytes query = netbios_query("HOST");
  struct Case {
    uint16_t sport, dport;
    Bytes payload;
    std::string label;  // empty: no event
    std::string fields;
  };
  // DHCP ports 67 or 68 win on either side, even against 5353. Then 5353 means mDNS, 1900 SSDP,
  // 5355 LLMNR, 137 NetBIOS with ip and name, and 138 NetBIOS with empty fields. A failed DHCP
  // decode yields no event and does not fall through to mDNS.
  const Case cases[] = {
      {5353, 67, dhcp, "DHCP", R"({"client_mac":"aa:bb:cc:00:11:22"})"},
      {68, 5353, dhcp, "DHCP", R"({"client_mac":"aa:bb:cc:00:11:22"})"},
      {5353, 67, mdns_response(), "", ""},  // a DHCP candidate that is no DHCP message
      {1900, 5353, {}, "mDNS", R"({"names":[],"services":[],"model":null,"ip":"10.0.0.7"})"},
      {137, 1900, {}, "SSDP", R"({"server":"","location":"","ip":"10.0.0.7"})"},
      {137, 5355, query, "LLMNR", "{}"},
      {138, 137, query, "NetBIOS", R"({"ip":"10.0.0.7","name":"HOST"})"},
      {137, 40000, {}, "NetBIOS", R"({"ip":"10.0.0.7","name":null})"},
      {40000, 138, query, "NetBIOS", "{}"},
      {53, 40000, mdns_response(), "", ""},
      {0, 0, {}, "", ""},
  };
  for (const Case& c : cases) {
    // The source ip and sender MAC come from the caller; ip appears in the fields for mDNS, SSDP
    // and NetBIOS on port 137.
    const auto ev = decode_udp(c.sport, c.dport, c.payload, "10.0.0.7", kSender);
    SCOPED_TRACE(testing::Message() << c.sport << " -> " << c.dport);
    // An empty label means the case expects no event at all.
    if (c.label.empty()) {
      EXPECT_FALSE(ev);
      continue;
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->mac, kSender);
    EXPECT_EQ(ev->label, c.label);
    EXPECT_EQ(ev->fields.dump(), c.fields);
  }
}

// The last case is a label followed by a pointer back to itself at offset 12. The loop stops after
// twenty copies of "abc", the same result ReadDnsName expects.
TEST(DecodeUdp, WholeFrames) {
  const std::pair<Bytes, std::string> cases[] = {
      {dhcp_discover(),
       R"(DHCP {"client_mac":"aa:bb:cc:00:11:22","type":"discover","hostname":"laptop","vendor_class":"android-dhcp-13"})"},
      {dhcp_ack(),
       R"(DHCP {"client_mac":"aa:bb:cc:00:11:22","type":"ack","server":"192.168.1.1","lease":86400,"router":"192.168.1.1","dns":["192.168.1.1","9.9.9.9"],"domain":"home.arpa"})"},
      {udp4_frame("192.168.1.20", "224.0.0.251", 5353, 5353, mdns_response()),
       R"(mDNS {"names":["printer"],"services":["_ipp._tcp"],"model":"Laser 1000","ip":"192.168.1.20"})"},
      {udp6_frame("fe80::1", "ff02::fb", 5353, 5353, mdns_response()),
       R"(mDNS {"names":["printer"],"services":["_ipp._tcp"],"model":"Laser 1000","ip":"fe80::1"})"},
      {udp4_frame("192.168.1.30", "239.255.255.250", 1900, 1900, ssdp_notify()),
       R"(SSDP {"server":"Linux/5.10 UPnP/1.0 Box/2.0","location":"http://192.168.1.30:80/desc.xml","ip":"192.168.1.30"})"},
      {udp4_frame("192.168.1.50", "192.168.1.255", 137, 137, netbios_query("WORKSTATION01")),
       R"(NetBIOS {"ip":"192.168.1.50","name":"WORKSTATION01"})"},
      {udp4_frame("192.168.1.60", "224.0.0.251", 5353, 5353,
                  cat({dns_header(0, 1, 0, 0), Bytes{3, 'a', 'b', 'c', 0xc0, 12}, be16(1), be16(1), be32(0), be16(4),
                       ip4("192.168.1.60")})),
       R"(mDNS {"names":[")" + repeat("abc.", 19) + R"(abc"],"services":[],"model":null,"ip":"192.168.1.60"})"},
  };
  for (const auto& [frame, want] : cases) {
    const auto ev = decode_frame(frame);
    ASSERT_TRUE(ev) << want;
    EXPECT_EQ(ev->mac, kSender);
    EXPECT_EQ(ev->label + " " + ev->fields.dump(), want);
  }
}

// ---- DHCP ----------------------------------------------------------------------

TEST(DecodeDhcp, OptionRules) {
  // The opening that every non-empty DHCP result shares, left unclosed so each case appends its
  // fields.
  const std::string mac = R"({"client_mac":"aa:bb:cc:00:11:22")";
  // Wraps options into a full message with op 1 and a fixed client MAC.
  const auto msg = [](const Bytes& options) { return dhcp_message(1, "aa:bb:cc:00:11:22", options); };
  // A message shorter than 240 bytes, or a changed byte 239, gives none. Fixed-size options need
  // exact lengths: lease and server take 4 bytes; DNS and router take whole 4-byte addresses. The
  // first occurrence of an option wins. Type codes are named or written as digits. The hostname is
  // cut to 63 characters. Domain loses only its outer NULs. Bad UTF-8 becomes U+FFFD. Pad bytes
  // are skipped, 255 ends the walk, and an overlong length takes what remains.
  const std::pair<Bytes, std::string> cases[] = {
      {first_bytes(msg({}), 239), "none"},
      {[&] { Bytes b = msg({255}); b[239] = 0x64; return b; }(), "none"},
      {msg({}), mac + "}"},
      {msg(cat({dhcp_option(53, {1}), dhcp_option(12, str("pc")), dhcp_option(60, str("MSFT 5.0")), u8(255)})),
       mac + R"(,"type":"discover","hostname":"pc","vendor_class":"MSFT 5.0"})"},
      {msg(cat({dhcp_option(6, cat({ip4("1.1.1.1"), ip4("8.8.8.8"), Bytes{9, 9}}))})), mac + R"(,"dns":["1.1.1.1","8.8.8.8"]})"},
      {msg(cat({dhcp_option(6, {1, 2, 3})})), mac + "}"},
      {msg(cat({dhcp_option(51, {0, 1, 0}), dhcp_option(51, {0, 0, 1, 0, 0}), dhcp_option(54, {10, 0, 0, 1, 0})})), mac + "}"},
      {msg(cat({dhcp_option(3, cat({ip4("10.0.0.1"), ip4("10.0.0.2")})), dhcp_option(3, {10, 0, 0})})), mac + R"(,"router":"10.0.0.1"})"},
      {msg(cat({dhcp_option(53, {13})})), mac + R"(,"type":"13"})"},
      {msg(cat({dhcp_option(53, {0})})), mac + R"(,"type":"0"})"},
      {msg(cat({dhcp_option(53, {8, 1})})), mac + R"(,"type":"inform"})"},
      {msg(cat({dhcp_option(53, {})})), mac + "}"},
      {msg(cat({dhcp_option(12, str(std::string(100, 'h')))})), mac + R"(,"hostname":")" + std::string(63, 'h') + "\"}"},
      {msg(cat({dhcp_option(12, {})})), mac + R"(,"hostname":""})"},
      {msg(cat({dhcp_option(15, cat({u8(0), str("lan"), u8(0), u8(0)}))})), mac + R"(,"domain":"lan"})"},
      {msg(cat({dhcp_option(15, cat({str("a"), u8(0), str("b")}))})), mac + R"(,"domain":"a\u0000b"})"},
      {msg(cat({dhcp_option(60, Bytes{0xff, 'x'})})), mac + "," + "\"vendor_class\":\"\xef\xbf\xbdx\"}"},
      {msg(cat({dhcp_option(51, be32(3600)), dhcp_option(54, ip4("10.0.0.1"))})), mac + R"(,"lease":3600,"server":"10.0.0.1"})"},
      {msg(cat({dhcp_option(53, {3}), dhcp_option(12, str("a")), dhcp_option(53, {5})})), mac + R"(,"type":"ack","hostname":"a"})"},
      {msg(cat({u8(0), u8(0), dhcp_option(53, {2}), u8(0), dhcp_option(12, str("x"))})), mac + R"(,"type":"offer","hostname":"x"})"},
      {msg(cat({dhcp_option(53, {2}), u8(255), dhcp_option(12, str("x"))})), mac + R"(,"type":"offer"})"},
      {msg(cat({dhcp_option(53, {2}), u8(12), u8(50), str("cut")})), mac + R"(,"type":"offer","hostname":"cut"})"},
      {msg(cat({dhcp_option(53, {2}), u8(12)})), mac + R"(,"type":"offer","hostname":""})"},
      {msg(cat({dhcp_option(54, ip4("10.0.0.1")), u8(54), u8(4), Bytes{10, 0}})), mac + R"(,"server":"10.0.0.1"})"},
      {msg(cat({dhcp_option(99, zeros(200)), dhcp_option(53, {7})})), mac + R"(,"type":"release"})"},
  };
  // The case index in the message identifies which table row failed.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(dump_or_none(decode_dhcp(cases[i].first)), cases[i].second) << "case " << i;
}

TEST(DecodeDhcp, ClientMacIgnoresHardwareLength) {
  Bytes m = dhcp_message(1, "01:02:03:04:05:06", {});
  // With hlen 0 the six chaddr bytes are still read as the MAC.
  m[2] = 0;  // hlen
  EXPECT_EQ(dump_or_none(decode_dhcp(m)), R"({"client_mac":"01:02:03:04:05:06"})");
}

// ---- DNS names -------------------------------------------------------------------

struct NameCase {
  const char* what;
  Bytes message;
  // Offset in message where reading begins.
  size_t start;
  std::string name;
  // Offset the reader reports for the byte after the name.
  size_t next;
};

TEST(ReadDnsName, Rules) {
  const Bytes label63(63, 'x');
  // next is the offset after the first pointer, or else the offset after the label's declared end,
  // even past the buffer. {5,'a','b'} gives 0+1+5 = 6. A byte below 0xc0, such as 65, is a plain
  // length. Pointer loops stop after twenty copies. Labels that would push the name past 255 wire
  // octets are dropped: 64·4 + 3 + 1 = 260 for next.
  const NameCase cases[] = {
      {"start past the end", {1, 'a', 0}, 3, "", 3},
      {"plain name", cat({dns_name("host.local"), u8(9)}), 0, "host.local", 12},
      {"root name", {0, 5}, 0, "", 1},
      {"pointer back", cat({dns_name("local"), Bytes{4, 'h', 'o', 's', 't', 0xc0, 0, 9}}), 7, "host.local", 14},
      {"pointer as last byte", {1, 'a', 0xc0}, 0, "a", 3},
      {"pointer past the end", {1, 'a', 0xc0, 50, 9, 9}, 0, "a", 4},
      {"pointer to itself", {9, 9, 0xc0, 2, 7}, 2, "", 4},
      {"label then pointer to it", {3, 'a', 'b', 'c', 0xc0, 0}, 0, repeat("abc.", 19) + "abc", 6},
      {"pointer of 14 bits", [] { Bytes b(300, 0); b[0] = 0xc1, b[1] = 0x00, b[256] = 1, b[257] = 'z'; return b; }(), 0, "z", 2},
      {"label cut at the end", {5, 'a', 'b'}, 0, "ab", 6},
      {"label ending at the end", {2, 'a', 'b'}, 0, "ab", 3},
      {"label with no byte left", {1, 'a', 3}, 0, "a.", 6},
      {"label cut after a pointer", {0xc0, 2, 5, 'a'}, 0, "a", 2},
      {"label length 65", cat({u8(65), Bytes(65, 'q'), u8(0)}), 0, std::string(65, 'q'), 67},
      {"invalid UTF-8 label", {2, 0xc3, 0x28, 0}, 0, "\xef\xbf\xbd(", 4},
      {"name of exactly 255 octets",
       cat({u8(63), label63, u8(63), label63, u8(63), label63, u8(61), Bytes(61, 'x'), u8(0)}), 0,
       repeat(std::string(63, 'x') + ".", 3) + std::string(61, 'x'), 255},
      {"name past 255 octets keeps what fits",
       cat({u8(63), label63, u8(63), label63, u8(63), label63, u8(63), label63, u8(2), str("zz"), u8(0), u8(7)}), 0,
       repeat(std::string(63, 'x') + ".", 2) + std::string(63, 'x'), 260},
      {"long name through pointers", cat({u8(63), label63, Bytes{0xc0, 0}}), 0,
       repeat(std::string(63, 'x') + ".", 2) + std::string(63, 'x'), 66},
  };
  for (const NameCase& c : cases) {
    const auto [name, next] = read_dns_name(c.message, c.start);
    EXPECT_EQ(name, c.name) << c.what;
    EXPECT_EQ(next, c.next) << c.what;
    // The length bound holds for every case, looped names included.
    EXPECT_LE(name.size(), kMaxDnsNameOctets) << c.what;
  }
}

// ---- DNS messages ----------------------------------------------------------------

TEST(ParseDnsMessage, KeepsAddressesPointersAndTexts) {
  // The counts cover 2 questions and 7 records. A and AAAA records add to one owner's list in
  // order. PTR targets are decompressed. TXT keeps empty strings. A 3-byte A record and the SRV
  // record add nothing.
  const Bytes m = cat({dns_header(2, 3, 1, 3), dns_question("a.local", 1), dns_question("b.local", 28),
                       dns_rr(dns_name("a.local"), 1, ip4("10.0.0.1")),
                       dns_rr(dns_name("a.local"), 28, ip6("fe80::a")),
                       dns_rr(dns_name("_http._tcp.local"), 12, Bytes{3, 'w', 'e', 'b', 0xc0, 14}),
                       dns_rr(dns_name("a.local"), 1, ip4("10.0.0.2")),
                       dns_rr(dns_name("web._http._tcp.local"), 16, txt_data({"path=/", "", "x"})),
                       dns_rr(dns_name("a.local"), 1, Bytes{10, 0, 0}),  // wrong size
                       dns_rr(dns_name("c.local"), 33, zeros(8))});      // SRV: ignored
  // The PTR target points into the first question's name ("local" at 14).
  const DnsMessage msg = parse_dns_message(m);
  EXPECT_EQ(msg.addrs, (std::map<std::string, std::vector<std::string>>{{"a.local", {"10.0.0.1", "fe80::a", "10.0.0.2"}}}));
  ASSERT_EQ(msg.ptrs.size(), 1u);
  EXPECT_EQ(msg.ptrs[0].first, "_http._tcp.local");
  EXPECT_EQ(msg.ptrs[0].second, "web.local");
  EXPECT_EQ(msg.txt, (std::map<std::string, std::vector<std::string>>{{"web._http._tcp.local", {"path=/", "", "x"}}}));
}

TEST(ParseDnsMessage, StopsAtTheEndOfTheBytes) {
  // Eleven bytes cannot hold the 12-byte header.
  EXPECT_EQ(parse_dns_message(zeros(11)), DnsMessage{});
  // Counts that claim far more than exists.
  const Bytes claimed = cat({dns_header(65535, 65535, 65535, 65535), dns_rr(dns_name("a"), 1, ip4("1.2.3.4"))});
  EXPECT_EQ(parse_dns_message(claimed), DnsMessage{});  // the claimed questions swallow the record
  const Bytes answers = cat({dns_header(0, 65535, 65535, 65535), dns_rr(dns_name("a"), 1, ip4("1.2.3.4"))});
  // With no questions claimed, the record is read as the first answer even though the other counts
  // overshoot.
  EXPECT_EQ(parse_dns_message(answers).addrs.at("a"), std::vector<std::string>{"1.2.3.4"});
  // Data that runs past the end stops the walk and keeps what was read.
  const Bytes cut = cat({dns_header(0, 2, 0, 0), dns_rr(dns_name("a"), 1, ip4("1.2.3.4")),
                         dns_name("b"), be16(1), be16(1), be32(0), be16(4), Bytes{1, 2, 3}});
  // The second record claims 4 data bytes but has 3, so parsing stops and keeps the first address.
  const DnsMessage m = parse_dns_message(cut);
  EXPECT_EQ(m.addrs.size(), 1u);
  // A fixed part cut short.
  EXPECT_EQ(parse_dns_message(cat({dns_header(0, 1, 0, 0), dns_name("a"), be16(1), be16(1)})), DnsMessage{});
}

TEST(ParseDnsMessage, LaterTxtReplacesAndStringsAreCut) {
  const Bytes m = cat({dns_header(0, 2, 0, 0), dns_rr(dns_name("t"), 16, txt_data({"old"})),
                       dns_rr(dns_name("t"), 16, cat({txt_data({"ab"}), Bytes{9, 'c', 'd'}}))});
  // The second TXT record replaces the first. Its string declaring 9 bytes keeps only the 2
  // present.
  EXPECT_EQ(parse_dns_message(m).txt.at("t"), (std::vector<std::string>{"ab", "cd"}));
}

TEST(ParseDnsMessage, PointerLoopInAnOwnerEnds) {
  const Bytes m = cat({dns_header(0, 1, 0, 0), Bytes{0xc0, 12}, be16(1), be16(1), be32(0), be16(4), ip4("1.2.3.4")});
  // An owner pointer at offset 12 to itself reads as the empty name, and the record after it is
  // still parsed.
  EXPECT_EQ(parse_dns_message(m).addrs.at(""), std::vector<std::string>{"1.2.3.4"});
}

// ---- mDNS ------------------------------------------------------------------------

DnsMessage dns(std::map<std::string, std::vector<std::string>> addrs,
               std::vector<std::pair<std::string, std::string>> ptrs = {},
               std::map<std::string, std::vector<std::string>> txt = {}) {
  // The aggregate order is ptrs, addrs, txt, unlike the parameter order.
  return DnsMessage{std::move(ptrs), std::move(addrs), std::move(txt)};
}

// Names are owners whose address list holds the given ip, with a trailing ".local" removed. Empty
// results and names ending in ".arpa" are dropped. The rest are sorted by byte, so "B" precedes
// "b", and cut to five. Services are sorted and cut to twelve. model is taken from TXT pairs split
// at the first '=', skips empty values, matches keys exactly, and is cut to 60 characters.
TEST(DecodeMdns, Rules) {
  const std::pair<DnsMessage, std::string> cases[] = {
      {dns({}), R"({"names":[],"services":[],"model":null})"},
      {dns({{"printer.local", {"fe80::1", "10.0.0.5"}}, {"other.local", {"10.0.0.6"}}}),
       R"({"names":["printer"],"services":[],"model":null})"},
      {dns({{"a.local.local", {"10.0.0.5"}}, {".local", {"10.0.0.5"}}, {"x.local.", {"10.0.0.5"}}}),
       R"({"names":["a.local","x.local."],"services":[],"model":null})"},
      {dns({{"5.0.0.10.in-addr.arpa", {"10.0.0.5"}}, {"host", {"10.0.0.5"}}}),
       R"({"names":["host"],"services":[],"model":null})"},
      // clang-format off
      {dns({{"f", {"10.0.0.5"}}, {"e", {"10.0.0.5"}}, {"d", {"10.0.0.5"}}, {"c", {"10.0.0.5"}}, {"b", {"10.0.0.5"}},
            {"a.arpa", {"10.0.0.5"}}, {"B", {"10.0.0.5"}}}),
       // clang-format on
       R"({"names":["B","b","c","d","e"],"services":[],"model":null})"},
      {dns({}, {{"_services._dns-sd._udp.local", "_ipp._tcp.local"}, {"_ipp._tcp.local", "Laser._ipp._tcp.local"}}),
       R"({"names":[],"services":["_ipp._tcp"],"model":null})"},
      {dns({}, {{"", "_a._tcp.local.local"}, {"_x", "_y"}, {"_z._udp.local", "_sub._z._udp.local"}}),
       R"({"names":[],"services":["_a._tcp","_sub._z._udp","_z._udp"],"model":null})"},
      // clang-format off
      {dns({}, {{"_a._tcp", ""}, {"_b._tcp", ""}, {"_c._tcp", ""}, {"_d._tcp", ""}, {"_e._tcp", ""}, {"_f._tcp", ""},
                {"_g._tcp", ""}, {"_h._tcp", ""}, {"_i._tcp", ""}, {"_j._tcp", ""}, {"_k._tcp", ""}, {"_l._tcp", ""},
                {"_0._tcp", ""}}),
       // clang-format on
       R"({"names":[],"services":["_0._tcp","_a._tcp","_b._tcp","_c._tcp","_d._tcp","_e._tcp","_f._tcp","_g._tcp","_h._tcp","_i._tcp","_j._tcp","_k._tcp"],"model":null})"},
      {dns({}, {}, {{"x", {"txtvers=1", "ty=Laser 1000", "model=X"}}}), R"({"names":[],"services":[],"model":"Laser 1000"})"},
      {dns({}, {}, {{"b", {"model=B"}}, {"a", {"md=", "fn", "fn=Name=1"}}}), R"({"names":[],"services":[],"model":"Name=1"})"},
      {dns({}, {}, {{"a", {"Model=X", "model ="}}}), R"({"names":[],"services":[],"model":null})"},
      {dns({}, {}, {{"a", {"md=" + std::string(70, 'm')}}}), R"({"names":[],"services":[],"model":")" + std::string(60, 'm') + "\"}"},
  };
  // The ip given here selects which addrs owners count as this host's names.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(decode_mdns(cases[i].first, "10.0.0.5").dump(), cases[i].second) << i;
}

TEST(DecodeMdns, StripLocalRemovesEveryOccurrence) {
  EXPECT_EQ(strip_local("_ipp._tcp.local"), "_ipp._tcp");
  EXPECT_EQ(strip_local("a.local.b.local"), "a.b");
  // A single left-to-right pass: removing ".local" from "x..locallocal" leaves "x.local", which is
  // not scanned again.
  EXPECT_EQ(strip_local("x..locallocal"), "x.local");
  EXPECT_EQ(strip_local(".loca"), ".loca");
}

// ---- SSDP ------------------------------------------------------------------------

TEST(DecodeSsdp, Rules) {
  // The first line is never read as a header. Header names match case-insensitively with
  // surrounding blanks trimmed, and values are split at the first colon. A later line replaces an
  // earlier one, and a bare "SERVER" clears it. Bare LF does not end a line. server is cut to 120
  // and location to 300, and bad bytes become U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"server":"","location":""})"},
      {"SERVER: first line\r\n", R"({"server":"","location":""})"},
      {"HTTP/1.1 200 OK\r\nSERVER: Box/1\r\nLOCATION: http://x/\r\n", R"({"server":"Box/1","location":"http://x/"})"},
      {"M\r\nServer:   spaced \t\r\n", R"({"server":"spaced","location":""})"},
      {"M\r\n sErVeR : a\r\nserver: b\r\n", R"({"server":"b","location":""})"},
      {"M\r\nserver: a\r\nSERVER\r\n", R"({"server":"","location":""})"},
      {"M\r\n: a\r\nLOCATION:x:y\r\n", R"({"server":"","location":"x:y"})"},
      {"M\nSERVER: lf only\n", R"({"server":"","location":""})"},
      {"M\r\nSERVER: " + std::string(130, 's') + "\r\nLOCATION: " + std::string(310, 'l'),
       R"({"server":")" + std::string(120, 's') + R"(","location":")" + std::string(300, 'l') + "\"}"},
      {"M\r\nSERVER: \xff\xfe", "{\"server\":\"\xef\xbf\xbd\xef\xbf\xbd\",\"location\":\"\"}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decode_ssdp(str(text)).dump(), want) << text;
}

// ---- NetBIOS ---------------------------------------------------------------------

TEST(DecodeNetbios, Rules) {
  // Overwrites the encoded name at offset 13, after the 12-byte header and the length byte,
  // keeping the rest of the query.
  const auto with_name = [](Bytes name16) {
    Bytes q = netbios_query("X");
    const Bytes enc = netbios_encoded(name16);
    std::copy(enc.begin(), enc.end(), q.begin() + 13);
    return q;
  };
  // Space-pads to 15 bytes and adds a 0x20 suffix byte, making a 16-byte name.
  const auto padded = [](Bytes b) {
    b.resize(15, ' ');
    b.push_back(0x20);
    return b;
  };
  EXPECT_EQ(decode_netbios(netbios_query("WORKSTATION01")), "WORKSTATION01");
  // Leading spaces are trimmed as well as the padding, and the suffix byte does not affect the
  // name.
  EXPECT_EQ(decode_netbios(netbios_query("  SPACED", 0x1d)), "SPACED");
  EXPECT_EQ(decode_netbios(first_bytes(netbios_query("A"), 45)), std::nullopt);
  // 46 bytes are the 12-byte header, the length byte, 32 encoded bytes and the terminator; 45 is
  // one short.
  EXPECT_EQ(decode_netbios(first_bytes(netbios_query("A"), 46)), "A");
  Bytes wrong_length = netbios_query("A");
  // The encoded name must declare exactly 32 bytes.
  wrong_length[12] = 31;
  EXPECT_EQ(decode_netbios(wrong_length), std::nullopt);
  // A name that is only padding yields no name.
  EXPECT_EQ(decode_netbios(netbios_query("")), std::nullopt);
  // Bytes above 0x7f stand for the characters U+0080 to U+00FF.
  EXPECT_EQ(decode_netbios(with_name(padded({'C', 'A', 'F', 0xc9}))), "CAF\xc3\x89");
  EXPECT_EQ(decode_netbios(with_name(padded({0xa0, 'X', 0x85}))), "X");  // NBSP and NEL are white space
  // A NUL inside the name is kept, not treated as its end.
  EXPECT_EQ(decode_netbios(with_name(padded({'A', 0, 'B'}))), std::string("A\0B", 3));
  ordered_json j = *decode_netbios(with_name(padded({'A', 0, 0xff})));
  // In JSON the NUL is escaped and 0xff becomes the two UTF-8 bytes of U+00FF.
  EXPECT_EQ(j.dump(), "\"A\\u0000\xc3\xbf\"");
  // Letters outside A to P wrap around as bytes: ('a' - 65) * 16 mod 256 = 0.
  Bytes q = netbios_query("");
  q[13] = 'a';
  q[14] = 'E';
  // 'E' − 65 = 4 gives the low nibble, and 0 | 4 = 0x04.
  EXPECT_EQ(decode_netbios(q), "\x04");
}

}  // namespace
}  // namespace lorquin
