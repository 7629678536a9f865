/*
 * Turns raw frames from the local link into LanEvent records through bounds-checked byte reads,
 * and renders their fields as MAC, decimal and lossy UTF-8 text. Every read goes through
 * ByteCursor or the *_at helpers, which return nothing instead of reading past a span, so a short
 * or lying frame only loses fields. decode_frame picks a decoder by EtherType (or by destination
 * MAC for 802.3 length frames); LLDP, CDP and spanning tree build ordered JSON with new_object,
 * put_new and put, and UDP payloads go on to decode_udp. TextHash is a keyed SipHash; FrameCache
 * uses it, after an NH pass, to index an LRU list of recent frames.
 */
#include "probes/src/lanproto.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <set>

#include "probes/src/lanudp.hpp"
#include "probes/src/random.hpp"
#include "probes/src/text.hpp"

namespace lorquin {

using nlohmann::ordered_json;

// ---- cursor ---------------------------------------------------------------

std::optional<uint8_t> ByteCursor::u8() {
  if (!has(1)) return std::nullopt;
  return data_[pos_++];
}

std::optional<uint16_t> ByteCursor::be16() {
  if (!has(2)) return std::nullopt;
  // Network order: the first byte is the high one, so bytes 0x01 0x02 give 258.
  const uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::optional<uint32_t> ByteCursor::be32() {
  if (!has(4)) return std::nullopt;
  const uint32_t v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
                     (uint32_t{data_[pos_ + 2]} << 8) | uint32_t{data_[pos_ + 3]};
  pos_ += 4;
  return v;
}

std::optional<ByteSpan> ByteCursor::take(size_t n) {
  if (!has(n)) return std::nullopt;
  ByteSpan out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

ByteSpan ByteCursor::take_upto(size_t n) {
  const size_t k = std::min(n, remaining());
  // The guard avoids calling subspan at a position past the end, which std::span does not allow;
  // advance still moves by the full n.
  ByteSpan out = k ? data_.subspan(pos_, k) : ByteSpan{};
  advance(n);
  return out;
}

// Written as a comparison against SIZE_MAX - pos_ so that the addition itself can never wrap.
void ByteCursor::advance(size_t n) { pos_ = n > SIZE_MAX - pos_ ? SIZE_MAX : pos_ + n; }

std::optional<uint8_t> byte_at(ByteSpan b, size_t off) { return ByteCursor(b, off).u8(); }
std::optional<uint16_t> be16_at(ByteSpan b, size_t off) { return ByteCursor(b, off).be16(); }
std::optional<uint32_t> be32_at(ByteSpan b, size_t off) { return ByteCursor(b, off).be32(); }

ByteSpan slice_upto(ByteSpan b, size_t off, size_t len) {
  // Checking off first keeps subspan inside the span, and min stops len from reaching past the
  // end.
  if (off >= b.size()) return {};
  return b.subspan(off, std::min(len, b.size() - off));
}

ByteSpan tail_from(ByteSpan b, size_t off) { return off >= b.size() ? ByteSpan{} : b.subspan(off); }

// ---- text forms -----------------------------------------------------------

std::string mac_text(ByteSpan bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Needed before the sizing below: with no bytes, 0 * 3 - 1 would wrap to a huge length.
  if (bytes.empty()) return {};
  // Every third character starts as the separator, and the loop overwrites the two digit slots, so
  // {0x0a, 0xff} gives "0a:ff".
  std::string out(bytes.size() * 3 - 1, ':');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[3 * i] = kHex[bytes[i] >> 4];
    out[3 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

void append_text_of_bytes(std::string& out, ByteSpan b) {
  append_lossy_utf8(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string text_of_bytes(ByteSpan b) {
  std::string out;
  out.reserve(b.size());
  append_text_of_bytes(out, b);
  return out;
}

namespace {

void append_decimal(std::string& out, unsigned v) {
  // Ten digits hold any 32-bit unsigned value, 4294967295 being the longest.
  char buf[10];
  size_t n = 0;
  do {
    // Digits come out least significant first (802 fills "208") and are copied back in reverse.
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

}  // namespace

ordered_json new_object(size_t n) {
  ordered_json obj(ordered_json::value_t::object);
  // Reserving reaches into the underlying vector, so callers that know their member count avoid
  // regrowth.
  obj.get_ref<ordered_json::object_t&>().reserve(n);
  return obj;
}

void put_new(ordered_json& obj, std::string_view key, ordered_json value) {
  // No lookup is made: a key that is already present would appear twice, so only keys known to be
  // new may come here.
  obj.get_ref<ordered_json::object_t&>().emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                                      std::forward_as_tuple(std::move(value)));
}

void put(ordered_json& obj, std::string_view key, ordered_json value) {
  // A linear scan, which keeps the member where it was; objects here hold about ten members.
  for (auto& member : obj.get_ref<ordered_json::object_t&>()) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  put_new(obj, key, std::move(value));
}

// ---- link-layer decoders --------------------------------------------------

namespace {

constexpr size_t kEthHeader = 14;
constexpr size_t kVlanHeader = 18;
constexpr uint16_t kTypeVlan = 0x8100;
constexpr uint16_t kTypeLldp = 0x88cc;
constexpr uint16_t kTypeArp = 0x0806;
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint16_t kTypeIpv6 = 0x86dd;
constexpr uint16_t kMax8023Length = 1500;  // IEEE 802.3 clause 3.2.6
constexpr size_t kArpMinBytes = 28;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmpv6 = 58;
constexpr uint8_t kRouterSolicitation = 133;   // RFC 4861 section 4.1
constexpr uint8_t kRouterAdvertisement = 134;  // RFC 4861 section 4.2
constexpr size_t kCdpMinBytes = 8;
constexpr size_t kSnapHeader = 8;

constexpr std::array<uint8_t, 6> kStpDest{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 6> kCdpDest{0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc};
constexpr std::array<uint8_t, 8> kCdpSnap{0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00};

bool starts_with(ByteSpan b, std::span<const uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

LanEvent event(std::string mac, const char* label, ordered_json fields) {
  return LanEvent{std::move(mac), label, std::move(fields)};
}

// IEEE 802.1AB table 8-4: the enabled-capabilities bits.
constexpr std::array<const char*, 8> kLldpCaps{"other", "repeater", "bridge", "wlan",
                                               "router", "telephone", "docsis", "station"};

// A Chassis ID or Port ID: the MAC subtype with its six bytes, else the text.
std::string lldp_id(ByteSpan v, uint8_t mac_subtype) {
  // The id starts with its subtype byte; only the MAC subtype with at least six bytes after it is
  // shown as a MAC, anything else as the text after the subtype.
  if (byte_at(v, 0) == mac_subtype && v.size() >= 7) return mac_text(v.subspan(1, 6));
  return text_of_bytes(tail_from(v, 1));
}

// IEEE 802.1AB section 8.5.9: address string length, subtype (IANA address
// family), address.
std::optional<std::string> lldp_mgmt(ByteSpan v) {
  // The first byte counts the subtype plus the address; a missing or zero count yields nothing.
  const size_t a = byte_at(v, 0).value_or(0);
  if (a == 0) return std::nullopt;
  // The end is clipped to the bytes that exist, so an IPv4 address needs both a count of 5 and six
  // bytes present (e == 6), an IPv6 one a count of 17 (e == 18).
  const size_t e = std::min(a + 1, v.size());
  const auto subtype = byte_at(v, 1);
  if (subtype == 1 && e == 6) return ipv4_text(v.subspan(2, 4));
  if (subtype == 2 && e == 18) return ipv6_text(v.subspan(2, 16));
  return std::nullopt;
}

// "{priority}/{mac}" of a bridge identifier at off (2 + 6 bytes).
std::string bridge_id(ByteSpan b, size_t off) {
  std::string out;
  // A missing priority shows as 0 and a short MAC as fewer octets, rather than the field being
  // dropped.
  append_decimal(out, be16_at(b, off).value_or(0));
  out += '/';
  out += mac_text(slice_upto(b, off + 2, 6));
  return out;
}

ordered_json router_advertisement(ByteSpan p, ByteSpan src, const std::string& mac) {
  // Options follow the 16-byte advertisement header; a prefix information option is type 3, four
  // 8-byte units long, with the prefix length at its byte 2 and the prefix at its bytes 16 to 31.
  constexpr size_t kOptionsAt = 16, kPrefixOption = 3, kPrefixOptionUnits = 4, kPrefixOptionBytes = 32;
  ordered_json prefixes = ordered_json::array();
  if (p.size() >= kOptionsAt + 2) {
    size_t o = kOptionsAt;
    do {
      // The length counts 8-byte units, so a length of 4 moves o from 16 to 48.
      const size_t units = byte_at(p, o + 1).value_or(0);
      // Without this stop a zero length would leave o in place and loop forever.
      if (units == 0) break;  // RFC 4861 section 4.6: a zero length is invalid
      // The bound check makes both the 16-byte prefix read and p[o + 2] fall inside the packet.
      if (units >= kPrefixOptionUnits && byte_at(p, o) == kPrefixOption && o + kPrefixOptionBytes <= p.size()) {
        std::string prefix = ipv6_text(p.subspan(o + 16, 16));
        prefix += '/';
        append_decimal(prefix, p[o + 2]);
        prefixes.push_back(std::move(prefix));
      }
      o += 8 * units;
    } while (o + 2 <= p.size());
  }
  ordered_json f = new_object(5);
  put_new(f, "router", ipv6_text(src));
  put_new(f, "mac", mac);
  put_new(f, "prefixes", std::move(prefixes));
  // The router lifetime sits at bytes 6 and 7; a packet too short for it gives null.
  const auto lifetime = be16_at(p, 6);
  put_new(f, "lifetime", lifetime ? ordered_json(*lifetime) : ordered_json(nullptr));
  return f;
}

}  // namespace

ordered_json decode_lldp(ByteSpan b) {
  ordered_json f = new_object(10);
  ByteCursor c(b);
  while (c.has(2)) {
    // Each TLV header packs a 7-bit type above a 9-bit length: 0x0206 is type 1 with six value
    // bytes.
    const uint16_t header = *c.be16();
    const unsigned type = header >> 9;
    const size_t len = header & 0x1ff;
    // A length beyond the data yields what is there and moves past the end, so the loop condition
    // ends the walk.
    const ByteSpan v = c.take_upto(len);
    // The End TLV stops the walk even when bytes follow it.
    if (type == 0) break;  // End of LLDPDU
    switch (type) {
      case 1:
        // Chassis subtype 4 and port subtype 3 are the MAC-address subtypes; put lets a repeated
        // TLV replace the earlier value.
        if (!v.empty()) put(f, "chassis", lldp_id(v, 4));
        break;
      case 2:
        if (!v.empty()) put(f, "port", lldp_id(v, 3));
        break;
      case 4: put(f, "port_desc", text_of_bytes(v)); break;
      case 5: put(f, "name", text_of_bytes(v)); break;
      case 6: put(f, "desc", first_chars(text_of_bytes(v), kLinkDescChars)); break;
      case 7:
        if (v.size() >= 4) {
          // Bytes 0 and 1 hold the system capabilities and bytes 2 and 3 the enabled ones; enabled
          // 0x0014 sets bits 2 and 4, giving bridge and router.
          const uint16_t enabled = *be16_at(v, 2);
          ordered_json caps = ordered_json::array();
          for (size_t bit = 0; bit < kLldpCaps.size(); ++bit)
            if (enabled & (1u << bit)) caps.push_back(kLldpCaps[bit]);
          put(f, "caps", std::move(caps));
        }
        break;
      case 8:
        if (v.size() >= 2)
          if (auto m = lldp_mgmt(v)) put(f, "mgmt", std::move(*m));
        break;
      case 127: {
        // IEEE 802.1Q annex D.2.1: the Port VLAN ID TLV of the 802.1 OUI.
        constexpr std::array<uint8_t, 4> kPortVlan{0x00, 0x80, 0xc2, 0x01};
        // Bytes 0 to 3 are the OUI and subtype, and the VLAN ID follows at bytes 4 and 5.
        if (v.size() >= 6 && starts_with(v, kPortVlan)) put(f, "vlan", *be16_at(v, 4));
        break;
      }
      default: break;
    }
  }
  return f;
}

ordered_json decode_cdp(ByteSpan b) {
  ordered_json f = new_object(9);
  if (b.size() < kCdpMinBytes) return f;
  // Reading starts after the four-byte header, which is only skipped; its fields are not kept.
  ByteCursor c(b, 4);  // version, time to live, checksum
  while (c.has(4)) {
    const uint16_t type = *c.be16();
    const size_t len = *c.be16();
    // The length includes the four header bytes, so a length of 10 carries six value bytes; below
    // 4 it cannot be subtracted and the walk stops.
    if (len < 4) break;
    const ByteSpan v = c.take_upto(len - 4);
    switch (type) {
      case 1: put(f, "name", text_of_bytes(v)); break;
      case 2: {
        // The address TLV begins with a 32-bit count, and the addresses follow from byte 4.
        const uint32_t count = be32_at(v, 0).value_or(0);
        if (count == 0) break;
        std::optional<std::string> mgmt;
        ByteCursor a(v, 4);
        // Every address takes at least four bytes, so the bytes that exist
        // bound this loop whatever the count claims.
        for (uint32_t i = 0; i < count && a.has(2); ++i) {
          a.advance(1);  // protocol type
          // a.has(2) held at the top of the loop, so after skipping one byte this read always
          // succeeds.
          const uint8_t proto_len = *a.u8();
          a.advance(proto_len);
          const auto addr_len = a.be16();
          if (!addr_len) break;
          if (*addr_len == 4 && a.has(4)) {
            // Only four-byte addresses are kept, and a later one replaces an earlier one, so the
            // last IPv4 address in the list wins.
            mgmt = ipv4_text(*a.take(4));
          } else {
            a.advance(*addr_len);
          }
        }
        if (mgmt) put(f, "mgmt", std::move(*mgmt));
        break;
      }
      case 3: put(f, "port", text_of_bytes(v)); break;
      case 4:
        if (v.size() >= 4) {
          // Bits 0x02, 0x04 and 0x08 are transparent, source-route and plain
          // switching; all three are a bridge.
          static constexpr std::array<const char*, 9> kCdpCaps{
              "router", "bridge", "bridge", "bridge", "station", "igmp", "repeater", "telephone", "remote"};
          const uint32_t word = *be32_at(v, 0);
          // The set merges the three bridge bits into one name and sorts the names: word 0x09
          // gives ["bridge", "router"].
          std::set<std::string> names;
          for (size_t bit = 0; bit < kCdpCaps.size(); ++bit)
            if (word & (1u << bit)) names.insert(kCdpCaps[bit]);
          put(f, "caps", ordered_json(names));
        }
        break;
      case 5: {
        std::string text = text_of_bytes(v);
        // Only the first line of the software version is kept, with a trailing carriage return
        // removed.
        if (const size_t lf = text.find('\n'); lf != std::string::npos) {
          text.resize(lf);
          if (!text.empty() && text.back() == '\r') text.pop_back();
        }
        put(f, "desc", first_chars(std::move(text), kLinkDescChars));
        break;
      }
      case 6: put(f, "platform", text_of_bytes(v)); break;
      case 10:
        // The native VLAN is the first two value bytes, read in network order.
        if (v.size() >= 2) put(f, "vlan", *be16_at(v, 0));
        break;
      default: break;
    }
  }
  return f;
}

std::optional<ordered_json> decode_stp(ByteSpan b) {
  // IEEE 802.1D section 9.3.1, after the three-byte LLC header 42 42 03.
  if (b.size() < kStpMinBytes || b[0] != 0x42 || b[1] != 0x42) return std::nullopt;
  ordered_json f = new_object(6);
  // After the 3-byte LLC header come the 2-byte protocol id, version at byte 5, type and flags,
  // then root id at 8, path cost at 16, bridge id at 20 and port id at 28; kStpMinBytes covers all
  // of them.
  put_new(f, "version", b[5]);
  put_new(f, "root", bridge_id(b, 8));
  put_new(f, "cost", be32_at(b, 16).value_or(0));
  put_new(f, "bridge", bridge_id(b, 20));
  put_new(f, "port", be16_at(b, 28).value_or(0));
  return f;
}

std::optional<LanEvent> decode_frame(ByteSpan frame) {
  const size_t n = frame.size();
  if (n < kEthHeader) return std::nullopt;
  size_t h = kEthHeader;
  // n is at least 14 here, so the EtherType read at bytes 12 and 13 always has a value.
  uint16_t type = *be16_at(frame, 12);
  // A VLAN tag moves the real EtherType four bytes on, to bytes 16 and 17, and the header to 18
  // bytes.
  if (n >= kVlanHeader && type == kTypeVlan) {
    type = *be16_at(frame, 16);
    h = kVlanHeader;
  }
  // The source MAC is bytes 6 to 11, right after the destination.
  std::string mac = mac_text(frame.subspan(6, 6));
  const ByteSpan body = frame.subspan(h);

  if (type == kTypeLldp) return event(std::move(mac), "LLDP", decode_lldp(body));

  // A value of 1500 or less is an 802.3 length, not a type, so the frame carries LLC and is told
  // apart by its destination MAC.
  if (type <= kMax8023Length) {
    if (starts_with(frame, kStpDest)) {
      auto f = decode_stp(body);
      if (!f) return std::nullopt;
      return event(std::move(mac), "STP", std::move(*f));
    }
    if (starts_with(frame, kCdpDest) && starts_with(body, kCdpSnap))
      return event(std::move(mac), "CDP", decode_cdp(body.subspan(kSnapHeader)));
    return std::nullopt;
  }

  if (type == kTypeArp) {
    if (body.size() < kArpMinBytes) return std::nullopt;
    ordered_json f = new_object(2);
    // The sender hardware address sits at bytes 8 to 13 of the ARP body and the sender protocol
    // address at 14 to 17.
    put_new(f, "mac", mac_text(body.subspan(8, 6)));   // sender hardware address
    put_new(f, "ip", ipv4_text(body.subspan(14, 4)));  // sender protocol address
    return event(std::move(mac), "ARP", std::move(f));
  }

  if (type == kTypeIpv4) {
    // Byte 9 is the protocol field; only UDP goes on.
    if (body.size() < kIpv4MinHeader || body[9] != kProtoUdp) return std::nullopt;
    // The header length is in 32-bit words: IHL 5 gives 20 bytes, which is where UDP starts.
    const size_t u = size_t{4} * (body[0] & 0x0f);
    const auto sport = be16_at(body, u), dport = be16_at(body, u + 2);
    if (!sport || !dport || body.size() < u + kUdpHeader) return std::nullopt;
    // The IP total length and the UDP length are not used: Ethernet padding
    // stays in the payload, and every decoder bounds its reads by the frame.
    return decode_udp(*sport, *dport, body.subspan(u + kUdpHeader), ipv4_text(body.subspan(12, 4)), std::move(mac));
  }

  if (type == kTypeIpv6) {
    if (body.size() < kIpv6Header) return std::nullopt;
    // Only the fixed header's next header is looked at, so ICMPv6 or UDP must follow it directly.
    const uint8_t next = body[6];
    const ByteSpan src = body.subspan(8, 16);
    const ByteSpan p = body.subspan(kIpv6Header);
    if (next == kProtoIcmpv6 && !p.empty()) {
      if (p[0] == kRouterSolicitation) return event(std::move(mac), "IPv6 RS", ordered_json::object());
      if (p[0] == kRouterAdvertisement) {
        // The fields are built while mac still holds its text; the event below then moves it.
        ordered_json f = router_advertisement(p, src, mac);
        return event(std::move(mac), "IPv6 RA", std::move(f));
      }
      return std::nullopt;
    }
    if (next == kProtoUdp && p.size() >= kUdpHeader)
      return decode_udp(*be16_at(p, 0), *be16_at(p, 2), p.subspan(kUdpHeader), ipv6_text(src), std::move(mac));
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- keyed hashing ------------------------------------------------------------

namespace {

uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  // Words are always taken as little-endian, so the hash of a given text and key is the same on
  // every host.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Fills the bytes from the system's randomness; without it the key is at
// least not a constant.
void fill_random(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  size_t done = fill_os_random(std::span<uint8_t>(p, size));
  if (done == size) return;
  // The fallback mixes monotonic nanoseconds with the buffer's address, so keys differ between
  // runs and between tables even without system randomness.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ reinterpret_cast<uintptr_t>(out);
  for (; done < size; ++done) {
    x = x * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
    p[done] = static_cast<uint8_t>(x >> 56);
  }
}

}  // namespace

TextHash::TextHash() {
  uint64_t key[2];
  // Each instance draws its own key, so two tables hash the same text differently.
  fill_random(key, sizeof key);
  k0 = key[0];
  k1 = key[1];
}

// SipHash (Aumasson and Bernstein, 2012) with one compression round and three
// finalisation rounds.
size_t TextHash::operator()(std::string_view s) const noexcept {
  uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  const auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t m = load_le64(p + i);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final block carries the length's low byte on top and the leftover bytes below: "abc" gives
  // 3 << 56 with 'a', 'b' and 'c' in the three lowest bytes.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(p[i + k]) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  // This constant marks the start of finalisation; the three rounds after it mix the state before
  // the four words are folded into one.
  v2 ^= 0xff;
  round();
  round();
  round();
  return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
}

// ---- cache ----------------------------------------------------------------

FrameCache::FrameHash::FrameHash() : nh_key((kMaxCachedFrame + 7) / 8 * 2) {
  // The key holds two 32-bit words per 8-byte block: (1518 + 7) / 8 = 190 blocks, 380 words,
  // enough for any frame NH hashes.
  fill_random(nh_key.data(), nh_key.size() * sizeof(uint32_t));
}

size_t FrameCache::FrameHash::operator()(std::string_view frame) const noexcept {
  const size_t n = frame.size();
  // Longer frames would run past the key, so they go straight to SipHash instead.
  if (n > kMaxCachedFrame) return final_hash(frame);
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  // NH: the sum of ((m[2i] + k[2i]) mod 2^32) * ((m[2i+1] + k[2i+1]) mod 2^32)
  // mod 2^64 over the message's 32-bit words, the last ones padded with zeros.
  uint64_t sum = 0;
  size_t i = 0, w = 0;
  const auto add = [&](const uint8_t* block) {
    uint32_t a, b;
    std::memcpy(&a, block, 4);
    std::memcpy(&b, block + 4, 4);
    // The additions wrap modulo 2^32 in uint32_t before widening, and the 64-bit product and sum
    // wrap modulo 2^64, as NH needs.
    sum += static_cast<uint64_t>(a + nh_key[w]) * static_cast<uint64_t>(b + nh_key[w + 1]);
    w += 2;
  };
  for (; i + 8 <= n; i += 8) add(p + i);
  if (i < n) {
    uint8_t tail[8] = {};
    // The tail is padded with zeros; the length added below keeps frames that differ only in
    // trailing zeros apart.
    std::memcpy(tail, p + i, n - i);
    add(tail);
  }
  const uint64_t words[2] = {sum, n};
  return final_hash(std::string_view(reinterpret_cast<const char*>(words), sizeof words));
}

const LanEvent* FrameCache::decode(ByteSpan frame) {
  if (frame.size() > kMaxCachedFrame) {
    // Frames too long to cache are decoded every time into one slot, which the next such call
    // overwrites.
    uncached_ = decode_frame(frame);
    return uncached_ ? &*uncached_ : nullptr;
  }
  const std::string_view key(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (const auto hit = index_.find(key); hit != index_.end()) {
    // splice moves the node to the front without copying it, so its iterator and the view the
    // index holds stay valid.
    lru_.splice(lru_.begin(), lru_, hit->second);
    const auto& event = hit->second->event;
    return event ? &*event : nullptr;
  }
  // The oldest frames go until the count and byte limits both leave room; any single frame fits in
  // an empty cache, so the empty check only guards the loop.
  while (!lru_.empty() && (lru_.size() >= kFrameCacheEntries || bytes_ + frame.size() > kFrameCacheBytes)) {
    const Entry& old = lru_.back();
    // The index entry goes before the list node, whose vector holds the bytes its key views.
    index_.erase(std::string_view(reinterpret_cast<const char*>(old.frame.data()), old.frame.size()));
    bytes_ -= old.frame.size();
    lru_.pop_back();
  }
  // The frame is copied so that the key can view bytes owned by the cache, not the caller's
  // buffer.
  lru_.push_front(Entry{std::vector<uint8_t>(frame.begin(), frame.end()), decode_frame(frame)});
  const Entry& fresh = lru_.front();
  index_.emplace(std::string_view(reinterpret_cast<const char*>(fresh.frame.data()), fresh.frame.size()), lru_.begin());
  bytes_ += frame.size();
  return fresh.event ? &*fresh.event : nullptr;
}

}  // namespace lorquin
