#include "probes/src/lanudp.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "probes/src/text.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

constexpr uint16_t kPortBootps = 67, kPortBootpc = 68;
constexpr uint16_t kPortMdns = 5353;  // RFC 6762
constexpr uint16_t kPortSsdp = 1900;
constexpr uint16_t kPortLlmnr = 5355;                                   // RFC 4795
constexpr uint16_t kPortNetbiosName = 137, kPortNetbiosDatagram = 138;  // RFC 1002

constexpr std::array<uint8_t, 4> kDhcpCookie{0x63, 0x82, 0x53, 0x63};  // RFC 2131 section 3

// RFC 2132 section 9.6.
constexpr std::array<const char*, 9> kDhcpTypes{"", "discover", "offer", "request", "decline",
                                                "ack", "nak", "release", "inform"};

LanEvent event(std::string&& mac, const char* label, ordered_json fields) {
  return LanEvent{std::move(mac), label, std::move(fields)};
}

// Text with NUL characters removed from both ends.
std::string trim_nul(std::string text) {
  const size_t begin = text.find_first_not_of('\0');
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of('\0');
  return text.substr(begin, end - begin + 1);
}

// Header names match in any case (RFC 9110 section 5.1); both names looked
// for are ASCII, so ASCII case folding decides.
bool header_is(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<ordered_json> decode_dhcp(ByteSpan p) {
  constexpr size_t kClientHwAddr = 28, kCookieAt = 236;
  constexpr uint8_t kPad = 0, kEnd = 255;
  if (p.size() < kDhcpOptionsAt || !std::equal(kDhcpCookie.begin(), kDhcpCookie.end(), p.begin() + kCookieAt))
    return std::nullopt;
  ordered_json f = new_object(10);
  put_new(f, "client_mac", mac_text(p.subspan(kClientHwAddr, 6)));
  ByteCursor c(p, kDhcpOptionsAt);
  while (const auto code = c.u8()) {
    if (*code == kPad) continue;
    if (*code == kEnd) break;
    const size_t len = c.u8().value_or(0);
    // A length past the end keeps the bytes that exist; the walk then ends.
    const ByteSpan v = c.take_upto(len);
    switch (*code) {  // RFC 2132 option codes
      case 3:
        if (v.size() >= 4) put(f, "router", ipv4_text(v));
        break;
      case 6:
        if (v.size() >= 4) {
          ordered_json dns = ordered_json::array();
          for (size_t i = 0; i + 4 <= v.size(); i += 4) dns.push_back(ipv4_text(v.subspan(i, 4)));
          put(f, "dns", std::move(dns));
        }
        break;
      case 12: put(f, "hostname", first_chars(text_of_bytes(v), kDhcpTextChars)); break;
      case 15: put(f, "domain", trim_nul(text_of_bytes(v))); break;
      case 51:
        if (v.size() == 4) put(f, "lease", *be32_at(v, 0));
        break;
      case 53:
        if (!v.empty()) {
          const uint8_t t = v[0];
          put(f, "type", t >= 1 && t < kDhcpTypes.size() ? std::string(kDhcpTypes[t]) : std::to_string(t));
        }
        break;
      case 54:
        if (v.size() == 4) put(f, "server", ipv4_text(v));
        break;
      case 60: put(f, "vendor_class", first_chars(text_of_bytes(v), kDhcpTextChars)); break;
      default: break;
    }
  }
  return f;
}

std::pair<std::string, size_t> read_dns_name(ByteSpan m, size_t s) {
  const size_t n = m.size();
  if (s >= n) return {std::string(), s};
  // Every kept label takes at least two octets of the 255. Left
  // uninitialised: only the first `count` are read.
  struct Label {
    const uint8_t* data;
    size_t size;
  };
  std::array<Label, kMaxDnsNameOctets / 2> labels;
  size_t count = 0;
  size_t wire = 1;  // the terminating zero octet
  bool full = false;
  std::optional<size_t> after_pointer;
  size_t hops = 0;
  const auto done = [&](size_t next) {
    std::string name;
    if (count == 0) return std::pair{std::move(name), next};
    const bool ascii = std::all_of(labels.begin(), labels.begin() + count, [](const Label& l) {
      return std::all_of(l.data, l.data + l.size, [](uint8_t c) { return c < 0x80; });
    });
    if (ascii) {
      // The labels and the dots between them: wire octets less the
      // terminating zero and the first length octet.
      name.assign(wire - 2, '.');
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        if (labels[i].size) std::memcpy(name.data() + at, labels[i].data, labels[i].size);
        at += labels[i].size + 1;
      }
    } else {
      name.reserve(wire - 2);
      for (size_t i = 0; i < count; ++i) {
        if (i) name += '.';
        append_text_of_bytes(name, ByteSpan(labels[i].data, labels[i].size));
      }
    }
    return std::pair{std::move(name), next};
  };
  size_t p = s;
  // p < n holds at the top of every round: the start, every followed pointer
  // target and every next label position are checked against n.
  while (const auto b = byte_at(m, p)) {
    if (*b == 0) return done(after_pointer.value_or(p + 1));
    if (*b >= 192) {  // RFC 1035 section 4.1.4: compression pointer
      const auto low = byte_at(m, p + 1);
      if (!low) return done(n);
      const size_t target = ((size_t{*b} << 8) | *low) & 0x3fff;
      if (!after_pointer) after_pointer = p + 2;
      if (target >= n || ++hops > kMaxDnsPointers) return done(*after_pointer);
      p = target;
      continue;
    }
    const ByteSpan label = slice_upto(m, p + 1, *b);
    // Labels that would take the name past 255 octets are dropped, with all
    // that follow; the walk goes on only to find where the name ends.
    if (!full && wire + label.size() + 1 <= kMaxDnsNameOctets) {
      labels[count++] = Label{label.data(), label.size()};
      wire += label.size() + 1;
    } else {
      full = true;
    }
    const size_t next = p + 1 + *b;
    if (next >= n) return done(after_pointer.value_or(next));
    p = next;
  }
  return done(n);
}

DnsMessage parse_dns_message(ByteSpan m) {
  constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28;
  DnsMessage out;
  const size_t n = m.size();
  if (n < kDnsHeaderBytes) return out;
  const size_t questions = *be16_at(m, 4);
  const size_t records = size_t{*be16_at(m, 6)} + *be16_at(m, 8) + *be16_at(m, 10);
  size_t off = kDnsHeaderBytes;
  // The counts are the sender's claim: both loops also end with the bytes.
  for (size_t i = 0; i < questions && off < n; ++i) off = read_dns_name(m, off).second + 4;
  for (size_t i = 0; i < records && off < n; ++i) {
    auto [owner, at] = read_dns_name(m, off);
    ByteCursor c(m, at);
    const auto type = c.be16();
    c.advance(6);  // class and TTL
    const auto len = c.be16();
    if (!type || !len) break;
    const size_t data_at = c.pos();
    const auto data = c.take(*len);
    if (!data) break;
    switch (*type) {
      case kTypeA:
        if (data->size() == 4) out.addrs[std::move(owner)].push_back(ipv4_text(*data));
        break;
      case kTypeAaaa:
        if (data->size() == 16) out.addrs[std::move(owner)].push_back(ipv6_text(*data));
        break;
      case kTypePtr: out.ptrs.emplace_back(std::move(owner), read_dns_name(m, data_at).first); break;
      case kTypeTxt: {
        // RFC 1035 section 3.3.14: length-prefixed character-strings.
        std::vector<std::string> strings;
        ByteCursor t(*data);
        while (const auto slen = t.u8()) strings.push_back(text_of_bytes(t.take_upto(*slen)));
        out.txt[std::move(owner)] = std::move(strings);
        break;
      }
      default: break;
    }
    off = c.pos();
  }
  return out;
}

std::string strip_local(std::string_view text) {
  static constexpr std::string_view kLocal = ".local";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t hit = text.find(kLocal, i);
    if (hit == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, hit - i));
    i = hit + kLocal.size();
  }
  return out;
}

namespace {

// Sorted by byte order, each text once.
void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

ordered_json decode_mdns(const DnsMessage& msg, std::string_view src_ip) {
  static constexpr std::string_view kLocal = ".local";
  std::vector<std::string> names;
  for (const auto& [owner, list] : msg.addrs) {
    if (std::find(list.begin(), list.end(), src_ip) == list.end()) continue;
    names.push_back(owner.ends_with(kLocal) ? owner.substr(0, owner.size() - kLocal.size()) : owner);
  }
  sort_unique(names);
  // RFC 6763 section 7: service types are "_service._proto"; the enumeration
  // owner "_services._dns-sd._udp" lists them and is not one itself.
  const auto is_type = [](std::string_view s) {
    return !s.empty() && s.front() == '_' && s.find("._") != std::string_view::npos;
  };
  std::vector<std::string> services;
  for (const auto& [owner, target] : msg.ptrs) {
    if (is_type(owner) && !owner.starts_with("_services")) services.push_back(strip_local(owner));
    if (is_type(target)) services.push_back(strip_local(target));
  }
  sort_unique(services);
  ordered_json model = nullptr;
  for (const auto& [owner, list] : msg.txt) {
    for (const std::string& s : list) {
      const size_t eq = s.find('=');
      const std::string_view key = std::string_view(s).substr(0, eq);
      const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(s).substr(eq + 1);
      if ((key == "model" || key == "md" || key == "ty" || key == "fn") && !value.empty()) {
        model = first_chars(std::string(value), kMdnsModelChars);
        break;
      }
    }
    if (!model.is_null()) break;
  }
  ordered_json name_list = ordered_json::array();
  for (std::string& name : names) {
    if (name_list.size() == kMdnsNames) break;
    if (!name.empty() && !name.ends_with(".arpa")) name_list.push_back(std::move(name));
  }
  ordered_json service_list = ordered_json::array();
  for (std::string& service : services) {
    if (service_list.size() == kMdnsServices) break;
    service_list.push_back(std::move(service));
  }
  ordered_json f = new_object(4);
  put_new(f, "names", std::move(name_list));
  put_new(f, "services", std::move(service_list));
  put_new(f, "model", std::move(model));
  return f;
}

ordered_json decode_ssdp(ByteSpan payload) {
  // The payload is read as text (invalid UTF-8 replaced). Replacement never
  // touches an ASCII byte, so the lines and colons are found in the raw bytes
  // and only the pieces that matter are converted.
  const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
  const auto as_text = [](std::string_view piece) {
    return text_of_bytes(ByteSpan(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
  };
  std::optional<std::string_view> server, location;
  // HTTP over UDP (UPnP Device Architecture 1.1 section 1.1): header lines
  // after the request or status line, names in any case.
  size_t pos = raw.find("\r\n");
  while (pos != std::string_view::npos) {
    const size_t begin = pos + 2;
    const size_t end = raw.find("\r\n", begin);
    const std::string_view line = raw.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    pos = end;
    const size_t colon = line.find(':');
    const std::string_view key = line.substr(0, colon);
    if (key.empty()) continue;
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    std::string converted;
    std::string_view name = key;
    if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }))
      name = converted = as_text(key);
    name = trim_unicode_space(name);
    if (header_is(name, "server")) {
      server = value;
    } else if (header_is(name, "location")) {
      location = value;
    }
  }
  const auto header = [&](const std::optional<std::string_view>& v, size_t limit) {
    if (!v) return std::string();
    const std::string text = as_text(*v);
    return first_chars(std::string(trim_unicode_space(text)), limit);
  };
  ordered_json f = new_object(4);
  put_new(f, "server", header(server, kSsdpServerChars));
  put_new(f, "location", header(location, kSsdpLocationChars));
  return f;
}

std::optional<std::string> decode_netbios(ByteSpan p) {
  // RFC 1001 section 14.1: first-level encoding, two letters "A" + nibble per byte.
  constexpr size_t kNameLengthAt = 12, kEncodedBytes = 32;
  if (p.size() < kNetbiosMinBytes || p[kNameLengthAt] != kEncodedBytes) return std::nullopt;
  std::array<uint8_t, kNetbiosNameChars> chars{};
  for (size_t i = 0; i < chars.size(); ++i) {
    const uint8_t hi = static_cast<uint8_t>(p[13 + 2 * i] - 65), lo = static_cast<uint8_t>(p[14 + 2 * i] - 65);
    chars[i] = static_cast<uint8_t>(static_cast<uint8_t>(hi * 16) | lo);
  }
  // The 16th byte is the service suffix; each byte stands for the character
  // of that code point (U+0000 to U+00FF), written as UTF-8.
  size_t begin = 0, end = chars.size();
  while (begin < end && is_unicode_space(chars[begin])) ++begin;
  while (end > begin && is_unicode_space(chars[end - 1])) --end;
  if (begin == end) return std::nullopt;
  std::string name;
  for (size_t i = begin; i < end; ++i) append_utf8(name, chars[i]);
  return name;
}

std::optional<LanEvent> decode_udp(uint16_t src_port, uint16_t dst_port, ByteSpan payload,
                                   std::string_view src_ip, std::string mac) {
  const auto either = [&](uint16_t port) { return src_port == port || dst_port == port; };
  if (either(kPortBootps) || either(kPortBootpc)) {
    auto f = decode_dhcp(payload);
    if (!f) return std::nullopt;
    return event(std::move(mac), "DHCP", std::move(*f));
  }
  if (either(kPortMdns)) {
    ordered_json f = decode_mdns(parse_dns_message(payload), src_ip);
    put_new(f, "ip", src_ip);
    return event(std::move(mac), "mDNS", std::move(f));
  }
  if (either(kPortSsdp)) {
    ordered_json f = decode_ssdp(payload);
    put_new(f, "ip", src_ip);
    return event(std::move(mac), "SSDP", std::move(f));
  }
  if (either(kPortLlmnr)) return event(std::move(mac), "LLMNR", ordered_json::object());
  if (either(kPortNetbiosName)) {
    ordered_json f = new_object(4);
    put_new(f, "ip", src_ip);
    auto name = decode_netbios(payload);
    put_new(f, "name", name ? ordered_json(std::move(*name)) : ordered_json(nullptr));
    return event(std::move(mac), "NetBIOS", std::move(f));
  }
  if (either(kPortNetbiosDatagram)) return event(std::move(mac), "NetBIOS", ordered_json::object());
  return std::nullopt;
}

}  // namespace lorquin
