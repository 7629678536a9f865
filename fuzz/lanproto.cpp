// One input is one frame as the packet listener receives it. It goes through
// the frame dispatch and the merge into a fresh LAN state, and straight into
// each protocol decoder as well, so that the fuzzer reaches them without first
// having to build Ethernet, IP and UDP headers. Every text must come out as
// valid UTF-8: the strict dump throws otherwise, which ends the run as a crash.
// The frame cache and the two ways of handing fields to the merge are checked
// against each other.
#include <cstddef>
#include <cstdint>

#include "probes/src/lanproto.hpp"
#include "probes/src/lanstate.hpp"
#include "probes/src/lanudp.hpp"

using namespace lorquin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan bytes(data, size);

  (void)decode_lldp(bytes).dump();
  (void)decode_cdp(bytes).dump();
  if (auto stp = decode_stp(bytes)) (void)stp->dump();
  if (auto dhcp = decode_dhcp(bytes)) (void)dhcp->dump();
  const DnsMessage dns = parse_dns_message(bytes);
  (void)decode_mdns(dns, "10.0.0.1").dump();
  (void)nlohmann::ordered_json(read_dns_name(bytes, size ? data[0] : 0).first).dump();
  (void)decode_ssdp(bytes).dump();
  if (auto name = decode_netbios(bytes)) (void)nlohmann::ordered_json(*name).dump();

  auto ev = decode_frame(bytes);
  // The cache hands out what decode_frame gives, the second time too.
  FrameCache cache;
  const LanEvent* first = cache.decode(bytes);
  const LanEvent* again = cache.decode(bytes);
  if ((first != nullptr) != ev.has_value() || again != first || (first && !(*first == *ev))) __builtin_trap();
  if (!ev) return 0;
  (void)ev->fields.dump();
  // Fields handed over and fields lent give the same state.
  LanState owned, lent;
  const double times[] = {1, 2, 3};
  for (double t : times) {
    const char* iface = t == 3 ? "eth1" : "eth0";
    merge_lan_event_at(owned, t, iface, ev->label, ev->mac, nlohmann::ordered_json(ev->fields));
    merge_lan_event_at(lent, t, iface, ev->label, ev->mac, ev->fields);
  }
  if (lan_json(owned, 4).dump() != lan_json(lent, 4).dump()) __builtin_trap();
  return 0;
}
