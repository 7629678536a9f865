#pragma once
// Decoders of the UDP protocols the packet listener hears: DHCP, multicast
// DNS, LLMNR, SSDP and the NetBIOS name and datagram services, with the DNS
// message reader they share. Pure functions of the datagram's bytes; none fails.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/src/lanproto.hpp"

namespace lorquin {

// RFC 1035 section 3.1: a name is at most 255 octets in wire form.
inline constexpr size_t kMaxDnsNameOctets = 255;
// Compression pointers followed per name; a pointer loop ends here.
inline constexpr size_t kMaxDnsPointers = 19;
inline constexpr size_t kDnsHeaderBytes = 12;
inline constexpr size_t kMdnsNames = 5;
inline constexpr size_t kMdnsServices = 12;
inline constexpr size_t kMdnsModelChars = 60;
inline constexpr size_t kSsdpServerChars = 120;
inline constexpr size_t kSsdpLocationChars = 300;
inline constexpr size_t kDhcpTextChars = 63;
// RFC 2131 section 3: the fixed BOOTP part and the magic cookie.
inline constexpr size_t kDhcpOptionsAt = 240;
inline constexpr size_t kNetbiosMinBytes = 46;
inline constexpr size_t kNetbiosNameChars = 15;

// What the name-service decoders keep of a DNS-format message.
struct DnsMessage {
  // (owner, target) of each PTR record, in message order.
  std::vector<std::pair<std::string, std::string>> ptrs;
  // Owner → texts of its A and AAAA records, in message order.
  std::map<std::string, std::vector<std::string>> addrs;
  // Owner → the character-strings of its (last) TXT record.
  std::map<std::string, std::vector<std::string>> txt;
  bool operator==(const DnsMessage&) const = default;
};

// One UDP datagram → the event its ports select, or nothing.
std::optional<LanEvent> decode_udp(uint16_t src_port, uint16_t dst_port, ByteSpan payload,
                                   std::string_view src_ip, std::string mac);
// BOOTP/DHCP message (RFC 2131, options of RFC 2132) → DHCP fields, or nothing.
std::optional<nlohmann::ordered_json> decode_dhcp(ByteSpan payload);
// DNS-format message → the records the decoders use; never fails.
DnsMessage parse_dns_message(ByteSpan m);
// The name at offset s → (name text, offset after the name in the message).
std::pair<std::string, size_t> read_dns_name(ByteSpan m, size_t s);
// mDNS fields without "ip": host names of the sender, service types, model.
nlohmann::ordered_json decode_mdns(const DnsMessage& msg, std::string_view src_ip);
// SSDP fields without "ip": "server" and "location".
nlohmann::ordered_json decode_ssdp(ByteSpan payload);
// NetBIOS name of a name-service packet (RFC 1002 section 4.1), or nothing.
std::optional<std::string> decode_netbios(ByteSpan payload);
// The text with every ".local" removed.
std::string strip_local(std::string_view text);

}  // namespace lorquin
