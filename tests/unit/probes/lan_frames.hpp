/*
 * Builds complete Ethernet frames as byte vectors from small encoders that each return a fresh run
 * of bytes. Layer builders nest inner layer first (udp, then ipv4, then eth), so every length
 * field is computed from a payload that already exists. All functions are inline and keep no
 * state. Address text that cannot be parsed throws while the frame is being built, so a bad
 * literal fails at construction instead of yielding a malformed frame.
 */
#pragma once
// Builders of local-network frames for the decoder tests, the fuzz seed
// corpus and the benchmark: each frame is laid out byte by byte as its
// protocol's standard describes, independently of the decoders.
#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorquin::lanfix {

using Bytes = std::vector<uint8_t>;

// Appends the parts in order into one new vector; no parts, or only empty ones, give an empty
// result. Every builder below composes its layers through this call.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes u8(uint8_t v) { return {v}; }
// Network byte order: be16(0x1234) gives {0x12, 0x34}, and be32 writes its four bytes from the
// most significant down; each cast keeps only the low eight bits of its shift.
inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// Reads two hex digits every three characters, so the separator is never examined: "ff:00" gives
// {0xff, 0x00} and an empty string gives an empty vector. The i + 1 < size test drops a lone final
// digit, and a pair whose first character is not hex makes std::stoi throw.
inline Bytes mac(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}
// inet_pton writes the address in network order into the preallocated buffer; rejected text throws
// std::invalid_argument carrying that text. ip6 follows the same pattern with 16 bytes.
inline Bytes ip4(const char* text) {
  Bytes out(4);
  if (inet_pton(AF_INET, text, out.data()) != 1) throw std::invalid_argument(text);
  return out;
}
inline Bytes ip6(const char* text) {
  Bytes out(16);
  if (inet_pton(AF_INET6, text, out.data()) != 1) throw std::invalid_argument(text);
  return out;
}

// Default Ethernet source of every builder that takes src, and the ARP sender in the fixtures; the
// tests expect decoded events to carry this address.
inline constexpr const char* kSender = "00:1b:21:0a:4c:f3";

// Ethernet II (or 802.3 when `type` is a length).
inline Bytes eth(std::string_view dst, uint16_t type, const Bytes& payload, std::string_view src = kSender) {
  // No padding to the Ethernet minimum and no frame check sequence are added, so short payloads
  // give frames under 60 bytes.
  return cat({mac(dst), mac(src), be16(type), payload});
}
// 802.1Q-tagged frame with VLAN id 10.
inline Bytes eth_vlan(std::string_view dst, uint16_t type, const Bytes& payload, std::string_view src = kSender) {
  // A 0x8100 type, then a tag control word whose priority and drop bits are zero, then the inner
  // type: an 18-byte header where eth writes 14.
  return cat({mac(dst), mac(src), be16(0x8100), be16(10), be16(type), payload});
}

// IPv4 header (RFC 791) of `ihl` words with protocol `proto`; the checksum is
// left zero, which the decoders do not look at.
inline Bytes ipv4(const char* src, const char* dst, uint8_t proto, const Bytes& payload, uint8_t ihl = 5) {
  // The first byte packs version 4 with ihl, so ihl 5 gives 0x45. Total length covers header plus
  // payload: 20 + 28 = 48 for an 8-byte UDP header with a 20-byte body. Identification and
  // fragment fields are zero and TTL is 255.
  Bytes h = cat({u8(static_cast<uint8_t>(0x40 | ihl)), u8(0), be16(static_cast<uint16_t>(4 * ihl + payload.size())),
                 be16(0), be16(0), u8(255), u8(proto), be16(0), ip4(src), ip4(dst)});
  // Pads the 20 bytes written so far up to ihl words, so ihl 6 gives a 24-byte header. ihl must be
  // at least 5, since a smaller value shrinks the vector into the addresses.
  h.resize(4 * size_t{ihl}, 0);  // options
  return cat({h, payload});
}
inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes& payload) {
  // The length covers the 8-byte header plus the payload; the checksum is zero.
  return cat({be16(sport), be16(dport), be16(static_cast<uint16_t>(8 + payload.size())), be16(0), payload});
}
inline Bytes udp4_frame(const char* src, const char* dst, uint16_t sport, uint16_t dport, const Bytes& payload,
                        std::string_view dst_mac = "01:00:5e:00:00:fb") {
  // The default destination MAC is a multicast group; broadcast and unicast callers pass their
  // own.
  return eth(dst_mac, 0x0800, ipv4(src, dst, 17, udp(sport, dport, payload)));
}
// IPv6 header (RFC 8200) with next header `next`.
inline Bytes ipv6(const char* src, const char* dst, uint8_t next, const Bytes& payload) {
  // The first word sets version 6 with zero traffic class and flow label. Payload length counts
  // only what follows the 40-byte header, and the hop limit is 255.
  return cat({be32(0x60000000), be16(static_cast<uint16_t>(payload.size())), u8(next), u8(255), ip6(src), ip6(dst),
              payload});
}
inline Bytes udp6_frame(const char* src, const char* dst, uint16_t sport, uint16_t dport, const Bytes& payload) {
  return eth("33:33:00:00:00:fb", 0x86dd, ipv6(src, dst, 17, udp(sport, dport, payload)));
}

// ---- link layer -------------------------------------------------------------

inline Bytes lldp_tlv(unsigned type, const Bytes& value) {
  // The type takes the top 7 bits of the two-byte header and the length the low 9: type 5 with 8
  // bytes gives (5 << 9) | 8 = 0x0a08. A value longer than 511 bytes would spill into the type
  // bits.
  return cat({be16(static_cast<uint16_t>((type << 9) | value.size())), value});
}
// TLVs are sent exactly as given, so callers append the end TLV themselves when they want one.
inline Bytes lldp_frame(const Bytes& tlvs) { return eth("01:80:c2:00:00:0e", 0x88cc, tlvs); }

inline Bytes cdp_tlv(uint16_t type, const Bytes& value) {
  // Unlike LLDP, the length includes the 4-byte type and length header: an 8-byte value gives 12.
  return cat({be16(type), be16(static_cast<uint16_t>(4 + value.size())), value});
}
// 802.3 frame with the LLC/SNAP header of CDP, then version 2, TTL 180, checksum.
inline Bytes cdp_frame(const Bytes& tlvs) {
  // The body size, not an ethertype, goes into the type field, which makes this an 802.3 frame;
  // with no TLVs that size is 8 + 4 = 12.
  const Bytes body = cat({Bytes{0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00}, u8(2), u8(180), be16(0), tlvs});
  return eth("01:00:0c:cc:cc:cc", static_cast<uint16_t>(body.size()), body);
}

// Configuration BPDU (IEEE 802.1D section 9.3.1) after the LLC header 42 42 03.
inline Bytes stp_frame(uint8_t version, uint16_t root_prio, std::string_view root, uint32_t cost, uint16_t bridge_prio,
                       std::string_view bridge, uint16_t port) {
  // After the LLC header come protocol id 0, version, BPDU type 0, flags 0, root priority and MAC,
  // cost, bridge priority and MAC, port, message age 0, then max age, hello and forward delay in
  // units of 1/256 second. That totals 3 + 35 = 38 bytes, the length the tests treat as the
  // minimum.
  const Bytes body = cat({Bytes{0x42, 0x42, 0x03}, be16(0), u8(version), u8(0), u8(0), be16(root_prio), mac(root),
                          be32(cost), be16(bridge_prio), mac(bridge), be16(port), be16(0), be16(20 * 256),
                          be16(2 * 256), be16(15 * 256)});
  return eth("01:80:c2:00:00:00", static_cast<uint16_t>(body.size()), body);
}

// ARP request (RFC 826) from sender_mac/sender_ip for target_ip.
inline Bytes arp_frame(std::string_view sender_mac, const char* sender_ip, const char* target_ip) {
  return eth("ff:ff:ff:ff:ff:ff", 0x0806,
             cat({be16(1), be16(0x0800), u8(6), u8(4), be16(1), mac(sender_mac), ip4(sender_ip), zeros(6),
                  ip4(target_ip)}),
             sender_mac);
}

// ICMPv6 router advertisement (RFC 4861 section 4.2) with the options given.
inline Bytes ra_message(uint16_t lifetime, const Bytes& options) {
  // Type 134, code 0, zero checksum, hop limit 64, zero flags, the lifetime, then zero reachable
  // and retransmit timers: 16 fixed bytes before the options.
  return cat({u8(134), u8(0), be16(0), u8(64), u8(0), be16(lifetime), be32(0), be32(0), options});
}
inline Bytes prefix_option(const char* prefix, uint8_t length) {
  // Length 4 counts 8-byte units, so the option is 32 bytes: prefix length, flags 0xc0, valid and
  // preferred lifetimes of 86400 and 14400 seconds, 4 reserved bytes and the 16-byte prefix.
  return cat({u8(3), u8(4), u8(length), u8(0xc0), be32(86400), be32(14400), be32(0), ip6(prefix)});
}
inline Bytes icmp6_frame(const Bytes& message, const char* src = "fe80::21b:21ff:fe0a:4cf3") {
  // Goes to ff02::1 with next header 58. The default source is the address the tests call kRouter.
  return eth("33:33:00:00:00:01", 0x86dd, ipv6(src, "ff02::1", 58, message));
}

// ---- DHCP -------------------------------------------------------------------

inline Bytes dhcp_option(uint8_t code, const Bytes& value) {
  // The length byte is the value size cut to 8 bits, so values must stay under 256 bytes.
  return cat({u8(code), u8(static_cast<uint8_t>(value.size())), value});
}
// BOOTP message (RFC 2131 section 2) from client `chaddr` with the options
// given after the magic cookie.
inline Bytes dhcp_message(uint8_t op, std::string_view chaddr, const Bytes& options) {
  // op, hardware type 1, address length 6, hops 0, a fixed transaction id, zero secs and flags, 16
  // zero bytes for the four IPv4 addresses, then the 6 chaddr bytes: 44 bytes so far.
  Bytes fixed = cat({u8(op), u8(1), u8(6), u8(0), be32(0x3903f326), be16(0), be16(0), zeros(16), mac(chaddr)});
  // 44 + 10 + 64 + 128 = 236, so the cookie always starts at offset 236.
  fixed.resize(236, 0);  // rest of chaddr, sname, file
  return cat({fixed, Bytes{0x63, 0x82, 0x53, 0x63}, options});
}

// ---- DNS-format messages ------------------------------------------------------

inline Bytes dns_name(std::string_view dotted) {
  // Writes each dot-separated label after its length byte, then a terminating zero: "a.bc" gives 1
  // 'a' 2 'b' 'c' 0. An empty name gives only the zero byte, and a trailing dot adds nothing. Two
  // dots in a row write a zero length in the middle of the name.
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}
inline Bytes dns_header(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, uint16_t flags = 0x8400) {
  // ID 0; the default flags 0x8400 set the response and authoritative bits. The four counts follow
  // in section order.
  return cat({be16(0), be16(flags), be16(qd), be16(an), be16(ns), be16(ar)});
}
inline Bytes dns_question(std::string_view name, uint16_t type) { return cat({dns_name(name), be16(type), be16(1)}); }
inline Bytes dns_rr(const Bytes& owner, uint16_t type, const Bytes& data) {
  // The owner is passed already encoded, so any byte run can stand in for it. Class is 1 and TTL
  // is 120 seconds.
  return cat({owner, be16(type), be16(1), be32(120), be16(static_cast<uint16_t>(data.size())), data});
}
inline Bytes txt_data(std::initializer_list<std::string_view> strings) {
  // Each string gets a one-byte length prefix: {"a", "bc"} gives 1 'a' 2 'b' 'c'. Strings over 255
  // bytes would wrap their length.
  Bytes out;
  for (std::string_view s : strings) {
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// ---- NetBIOS ------------------------------------------------------------------

// First-level encoding (RFC 1001 section 14.1) of 16 name bytes.
inline Bytes netbios_encoded(const Bytes& name16) {
  // Splits each byte into two nibbles and adds each nibble to 'A', so a blank (0x20) becomes "CA".
  // Sixteen bytes give the 32 characters that the query's length byte announces.
  Bytes out;
  for (uint8_t b : name16) {
    out.push_back(static_cast<uint8_t>('A' + (b >> 4)));
    out.push_back(static_cast<uint8_t>('A' + (b & 0x0f)));
  }
  return out;
}
// Name query (RFC 1002 section 4.2.12) for a name padded with blanks to 15
// bytes plus the suffix.
inline Bytes netbios_query(std::string_view name, uint8_t suffix = 0x00) {
  // resize cuts names longer than 15 bytes; "WORKSTATION01" gains two blanks. The header uses id
  // 0x1234, flags 0x0110 and one question. The question is length 32, the 32 encoded bytes, a zero
  // terminator, type 0x20 and class 1.
  Bytes raw = str(name);
  raw.resize(15, ' ');
  raw.push_back(suffix);
  return cat({be16(0x1234), be16(0x0110), be16(1), be16(0), be16(0), be16(0), u8(32), netbios_encoded(raw), u8(0),
              be16(0x20), be16(1)});
}

// ---- the fixture set ----------------------------------------------------------

struct Fixture {
  // The frame's name in the list, and the complete Ethernet frame.
  std::string name;
  Bytes frame;
};

inline Bytes mdns_response() {
  return cat({dns_header(0, 6, 0, 1),
              dns_rr(dns_name("_services._dns-sd._udp.local"), 12, dns_name("_ipp._tcp.local")),
              dns_rr(dns_name("_ipp._tcp.local"), 12, dns_name("Laser._ipp._tcp.local")),
              dns_rr(dns_name("Laser._ipp._tcp.local"), 16, txt_data({"txtvers=1", "ty=Laser 1000", "model=X"})),
              dns_rr(dns_name("printer.local"), 1, ip4("192.168.1.20")),
              dns_rr(dns_name("other.local"), 1, ip4("192.168.1.99")),
              dns_rr(dns_name("20.1.168.192.in-addr.arpa"), 1, ip4("192.168.1.20")),
              dns_rr(dns_name("printer.local"), 28, ip6("fe80::1"))});
}

inline Bytes ssdp_notify() {
  // Each header line ends in CRLF and a blank line ends the message; the Server value carries
  // extra blanks on both sides.
  return str(
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
      "LOCATION: http://192.168.1.30:80/desc.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
      "Server:  Linux/5.10 UPnP/1.0 Box/2.0  \r\nUSN: uuid:1234::upnp:rootdevice\r\n\r\n");
}

inline Bytes lldp_full() {
  // Order: chassis id subtype 4 with a MAC, port id subtype 5 as text, TTL 120, port description,
  // system name, system description, both capability words 0x0014, a management address (length 5
  // for subtype 1 plus IPv4, interface subtype 2, number 0, empty OID), a type-127 TLV carrying
  // 10, and the end TLV.
  return lldp_frame(cat({lldp_tlv(1, cat({u8(4), mac("00:11:22:33:44:55")})), lldp_tlv(2, cat({u8(5), str("ge-0/0/1")})),
                         lldp_tlv(3, be16(120)), lldp_tlv(4, str("uplink")), lldp_tlv(5, str("core-sw1")),
                         lldp_tlv(6, str("Switch OS 7.1")), lldp_tlv(7, cat({be16(0x0014), be16(0x0014)})),
                         lldp_tlv(8, cat({u8(5), u8(1), ip4("192.168.1.2"), u8(2), be32(0), u8(0)})),
                         lldp_tlv(127, cat({Bytes{0x00, 0x80, 0xc2, 0x01}, be16(10)})), lldp_tlv(0, {})}));
}

inline Bytes cdp_full() {
  // The address TLV holds a count of 1 and one entry: protocol type 1, protocol length 1 with byte
  // 0xcc, address length 4, then the address. The version text continues past a CRLF.
  return cdp_frame(cat({cdp_tlv(1, str("edge-sw2")),
                        cdp_tlv(2, cat({be32(1), u8(1), u8(1), u8(0xcc), be16(4), ip4("10.0.0.2")})),
                        cdp_tlv(3, str("GigabitEthernet0/1")), cdp_tlv(4, be32(0x00000028)),
                        cdp_tlv(5, str("Version 1.0\r\nMore")), cdp_tlv(6, str("WS-C2960")), cdp_tlv(10, be16(10))}));
}

inline Bytes dhcp_discover() {
  return udp4_frame("0.0.0.0", "255.255.255.255", 68, 67,
                    dhcp_message(1, "aa:bb:cc:00:11:22",
                                 cat({dhcp_option(53, {1}), dhcp_option(12, str("laptop")),
                                      dhcp_option(60, str("android-dhcp-13")), u8(255)})),
                    "ff:ff:ff:ff:ff:ff");
}

inline Bytes dhcp_ack() {
  // Sent unicast to the client MAC: message type 5, server id, a 86400-second lease, router, two
  // name servers, a domain name, then the end option. The Ethernet source stays kSender while
  // chaddr names another MAC.
  return udp4_frame("192.168.1.1", "192.168.1.50", 67, 68,
                    dhcp_message(2, "aa:bb:cc:00:11:22",
                                 cat({dhcp_option(53, {5}), dhcp_option(54, ip4("192.168.1.1")),
                                      dhcp_option(51, be32(86400)), dhcp_option(3, ip4("192.168.1.1")),
                                      dhcp_option(6, cat({ip4("192.168.1.1"), ip4("9.9.9.9")})),
                                      dhcp_option(15, str("home.arpa")), u8(255)})),
                    "aa:bb:cc:00:11:22");
}

// Every protocol the listener's filter lets through, plus frames it must
// drop: the seed corpus of the fuzz target and the benchmark's traffic.
inline std::vector<Fixture> fixture_frames() {
  // Every call builds each entry fresh. In dns_pointer_loop the answer name is "abc" followed by
  // the pointer 0xc0 12. Offset 12 lies just past the 12-byte DNS header, where that same name
  // begins, so following the pointer leads back to itself. ipv6_ra puts a one-unit source
  // link-layer option before its two prefixes.
  return {
      {"lldp", lldp_full()},
      {"lldp_vlan", eth_vlan("01:80:c2:00:00:0e", 0x88cc, lldp_tlv(5, str("core-sw1")))},
      {"cdp", cdp_full()},
      {"stp", stp_frame(2, 32768, "00:11:22:33:44:55", 4, 32768, "00:11:22:33:44:66", 0x8001)},
      {"arp", arp_frame(kSender, "192.168.1.20", "192.168.1.1")},
      {"arp_probe", arp_frame(kSender, "0.0.0.0", "192.168.1.20")},
      {"dhcp_discover", dhcp_discover()},
      {"dhcp_ack", dhcp_ack()},
      {"mdns", udp4_frame("192.168.1.20", "224.0.0.251", 5353, 5353, mdns_response())},
      {"mdns6", udp6_frame("fe80::1", "ff02::fb", 5353, 5353, mdns_response())},
      {"ssdp", udp4_frame("192.168.1.30", "239.255.255.250", 1900, 1900, ssdp_notify())},
      {"llmnr", udp4_frame("192.168.1.40", "224.0.0.252", 50000, 5355, dns_question("host", 1))},
      {"netbios_ns", udp4_frame("192.168.1.50", "192.168.1.255", 137, 137, netbios_query("WORKSTATION01"))},
      {"netbios_dgm", udp4_frame("192.168.1.50", "192.168.1.255", 138, 138, zeros(40))},
      {"ipv6_rs", icmp6_frame(cat({u8(133), u8(0), be16(0), be32(0)}))},
      {"ipv6_ra", icmp6_frame(ra_message(1800, cat({cat({u8(1), u8(1), mac(kSender)}),
                                                    prefix_option("2001:db8:1::", 64),
                                                    prefix_option("fd00:abcd::", 48)})))},
      {"icmp6_echo", icmp6_frame(cat({u8(128), u8(0), be16(0), be32(0)}))},
      {"dns_pointer_loop",
       udp4_frame("192.168.1.60", "224.0.0.251", 5353, 5353,
                  cat({dns_header(0, 1, 0, 0), Bytes{3, 'a', 'b', 'c', 0xc0, 12}, be16(1), be16(1), be32(0), be16(4),
                       ip4("192.168.1.60")}))},
  };
}

}  // namespace lorquin::lanfix
