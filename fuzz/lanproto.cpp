// One input is one frame as the packet listener receives it. It goes through
// the frame dispatch and the merge into a fresh LAN state, and straight into
// each protocol decoder as well, so that the fuzzer reaches them without first
// having to build Ethernet, IP and UDP headers. Every text must come out as
// valid UTF-8: the strict dump throws otherwise, which ends the run as a crash.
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
  if (!ev) return 0;
  (void)ev->fields.dump();
  LanState state;
  merge_lan_event_at(state, 1, "eth0", ev->label, ev->mac, ev->fields);
  merge_lan_event_at(state, 2, "eth0", ev->label, ev->mac, ev->fields);
  merge_lan_event_at(state, 3, "eth1", ev->label, "00:00:00:00:00:01", ev->fields);
  (void)lan_json(state, 4).dump();
  return 0;
}
