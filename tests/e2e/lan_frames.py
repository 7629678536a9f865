"""Local-network frames for the packet-listener tests, laid out byte by byte
as each protocol's standard describes (the same fixtures the decoder unit
tests build), with what lan.json should then hold for each.
"""
import ipaddress
import struct

SENDER = "00:1b:21:0a:4c:f3"
DHCP_CLIENT = "aa:bb:cc:00:11:22"


def mac(text):
    return bytes(int(part, 16) for part in text.split(":"))


def ip4(text):
    return ipaddress.IPv4Address(text).packed


def ip6(text):
    return ipaddress.IPv6Address(text).packed


def be16(v):
    return struct.pack("!H", v)


def be32(v):
    return struct.pack("!I", v)


def eth(dst, ethertype, payload, src=SENDER):
    return mac(dst) + mac(src) + be16(ethertype) + payload


def ipv4(src, dst, proto, payload):
    """IPv4 header (RFC 791); the checksum stays zero, which nobody here checks."""
    return (bytes([0x45, 0]) + be16(20 + len(payload)) + be16(0) + be16(0) + bytes([255, proto]) + be16(0)
            + ip4(src) + ip4(dst) + payload)


def udp(sport, dport, payload):
    return be16(sport) + be16(dport) + be16(8 + len(payload)) + be16(0) + payload


def udp4_frame(src, dst, sport, dport, payload, dst_mac="01:00:5e:00:00:fb", src_mac=SENDER):
    return eth(dst_mac, 0x0800, ipv4(src, dst, 17, udp(sport, dport, payload)), src_mac)


def ipv6(src, dst, next_header, payload):
    return be32(0x60000000) + be16(len(payload)) + bytes([next_header, 255]) + ip6(src) + ip6(dst) + payload


# ---- link layer (IEEE 802.1AB, CDP, IEEE 802.1D, RFC 826, RFC 4861) ----

def lldp_tlv(kind, value):
    return be16((kind << 9) | len(value)) + value


def lldp_frame(tlvs, src=SENDER):
    return eth("01:80:c2:00:00:0e", 0x88CC, tlvs, src)


def lldp_full():
    return lldp_frame(
        lldp_tlv(1, bytes([4]) + mac("00:11:22:33:44:55")) + lldp_tlv(2, b"\x05ge-0/0/1") + lldp_tlv(3, be16(120))
        + lldp_tlv(4, b"uplink") + lldp_tlv(5, b"core-sw1") + lldp_tlv(6, b"Switch OS 7.1")
        + lldp_tlv(7, be16(0x0014) + be16(0x0014))
        + lldp_tlv(8, bytes([5, 1]) + ip4("192.168.1.2") + bytes([2]) + be32(0) + bytes([0]))
        + lldp_tlv(127, bytes([0x00, 0x80, 0xC2, 0x01]) + be16(10)) + lldp_tlv(0, b""))


def cdp_tlv(kind, value):
    return be16(kind) + be16(4 + len(value)) + value


def cdp_full():
    tlvs = (cdp_tlv(1, b"edge-sw2") + cdp_tlv(2, be32(1) + bytes([1, 1, 0xCC]) + be16(4) + ip4("10.0.0.2"))
            + cdp_tlv(3, b"GigabitEthernet0/1") + cdp_tlv(4, be32(0x28)) + cdp_tlv(5, b"Version 1.0\r\nMore")
            + cdp_tlv(6, b"WS-C2960") + cdp_tlv(10, be16(10)))
    body = bytes([0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0C, 0x20, 0x00, 2, 180]) + be16(0) + tlvs
    return eth("01:00:0c:cc:cc:cc", len(body), body)


def stp_frame():
    body = (bytes([0x42, 0x42, 0x03]) + be16(0) + bytes([2, 0, 0]) + be16(32768) + mac("00:11:22:33:44:55")
            + be32(4) + be16(32768) + mac("00:11:22:33:44:66") + be16(0x8001) + be16(0) + be16(20 * 256)
            + be16(2 * 256) + be16(15 * 256))
    return eth("01:80:c2:00:00:00", len(body), body)


def arp_frame(sender_ip, target_ip, sender=SENDER):
    body = be16(1) + be16(0x0800) + bytes([6, 4]) + be16(1) + mac(sender) + ip4(sender_ip) + bytes(6) + ip4(target_ip)
    return eth("ff:ff:ff:ff:ff:ff", 0x0806, body, sender)


ROUTER = "fe80::21b:21ff:fe0a:4cf3"


def ra_frame():
    prefix = bytes([3, 4, 64, 0xC0]) + be32(86400) + be32(14400) + be32(0) + ip6("2001:db8:1::")
    message = bytes([134, 0]) + be16(0) + bytes([64, 0]) + be16(1800) + be32(0) + be32(0) + bytes([1, 1]) + mac(SENDER) + prefix
    return eth("33:33:00:00:00:01", 0x86DD, ipv6(ROUTER, "ff02::1", 58, message))


# ---- DHCP (RFC 2131, RFC 2132) ----

def dhcp_option(code, value):
    return bytes([code, len(value)]) + value


def dhcp_message(op, chaddr, options):
    fixed = bytes([op, 1, 6, 0]) + be32(0x3903F326) + be16(0) + be16(0) + bytes(16) + mac(chaddr)
    fixed = fixed.ljust(236, b"\0")
    return fixed + bytes([0x63, 0x82, 0x53, 0x63]) + options


def dhcp_discover():
    options = dhcp_option(53, b"\x01") + dhcp_option(12, b"laptop") + dhcp_option(60, b"android-dhcp-13") + b"\xff"
    return udp4_frame("0.0.0.0", "255.255.255.255", 68, 67, dhcp_message(1, DHCP_CLIENT, options),
                      dst_mac="ff:ff:ff:ff:ff:ff")


def dhcp_ack():
    options = (dhcp_option(53, b"\x05") + dhcp_option(54, ip4("192.168.1.1")) + dhcp_option(51, be32(86400))
               + dhcp_option(3, ip4("192.168.1.1")) + dhcp_option(6, ip4("192.168.1.1") + ip4("9.9.9.9"))
               + dhcp_option(15, b"home.arpa") + b"\xff")
    return udp4_frame("192.168.1.1", "192.168.1.50", 67, 68, dhcp_message(2, DHCP_CLIENT, options),
                      dst_mac=DHCP_CLIENT, src_mac=DHCP_CLIENT)


# ---- names (RFC 6762, SSDP, RFC 1002) ----

def dns_name(dotted):
    out = b""
    for label in dotted.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_rr(owner, kind, data):
    return dns_name(owner) + be16(kind) + be16(1) + be32(120) + be16(len(data)) + data


def txt_data(*strings):
    return b"".join(bytes([len(s)]) + s.encode() for s in strings)


def mdns_response():
    header = be16(0) + be16(0x8400) + be16(0) + be16(6) + be16(0) + be16(1)
    return (header + dns_rr("_services._dns-sd._udp.local", 12, dns_name("_ipp._tcp.local"))
            + dns_rr("_ipp._tcp.local", 12, dns_name("Laser._ipp._tcp.local"))
            + dns_rr("Laser._ipp._tcp.local", 16, txt_data("txtvers=1", "ty=Laser 1000", "model=X"))
            + dns_rr("printer.local", 1, ip4("192.168.1.20")) + dns_rr("other.local", 1, ip4("192.168.1.99"))
            + dns_rr("20.1.168.192.in-addr.arpa", 1, ip4("192.168.1.20"))
            + dns_rr("printer.local", 28, ip6("fe80::1")))


SSDP_NOTIFY = (b"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
               b"LOCATION: http://192.168.1.30:80/desc.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
               b"Server:  Linux/5.10 UPnP/1.0 Box/2.0  \r\nUSN: uuid:1234::upnp:rootdevice\r\n\r\n")


def netbios_query(name):
    raw = name.encode().ljust(15, b" ") + b"\0"
    encoded = bytes(b for byte in raw for b in (ord("A") + (byte >> 4), ord("A") + (byte & 0x0F)))
    return (be16(0x1234) + be16(0x0110) + be16(1) + be16(0) + be16(0) + be16(0) + bytes([32]) + encoded + b"\0"
            + be16(0x20) + be16(1))


# ---- the set the listener must hear, and what lan.json then holds ----

HEARD = [
    ("LLDP", lldp_full()),
    ("CDP", cdp_full()),
    ("STP", stp_frame()),
    ("ARP", arp_frame("192.168.1.20", "192.168.1.1")),
    ("IPv6 RA", ra_frame()),
    ("DHCP", dhcp_discover()),
    ("DHCP", dhcp_ack()),
    ("mDNS", udp4_frame("192.168.1.20", "224.0.0.251", 5353, 5353, mdns_response())),
    ("SSDP", udp4_frame("192.168.1.30", "239.255.255.250", 1900, 1900, SSDP_NOTIFY, dst_mac="01:00:5e:7f:ff:fa")),
    ("NetBIOS", udp4_frame("192.168.1.50", "192.168.1.255", 137, 137, netbios_query("WORKSTATION01"),
                           dst_mac="ff:ff:ff:ff:ff:ff")),
]

# lan.json's tables for the frames above, without the "last" times.
EXPECTED_TABLES = {
    "lldp": {SENDER: {"chassis": "00:11:22:33:44:55", "port": "ge-0/0/1", "port_desc": "uplink", "name": "core-sw1",
                      "desc": "Switch OS 7.1", "caps": ["bridge", "router"], "mgmt": "192.168.1.2", "vlan": 10,
                      "mac": SENDER}},
    "cdp": {SENDER: {"name": "edge-sw2", "mgmt": "10.0.0.2", "port": "GigabitEthernet0/1", "caps": ["bridge", "igmp"],
                     "desc": "Version 1.0", "platform": "WS-C2960", "vlan": 10, "mac": SENDER}},
    "stp": {"version": 2, "root": "32768/00:11:22:33:44:55", "cost": 4, "bridge": "32768/00:11:22:33:44:66",
            "port": 32769},
    "dhcp": {"192.168.1.1": {"router": "192.168.1.1", "dns": ["192.168.1.1", "9.9.9.9"], "domain": "home.arpa",
                             "lease": 86400, "mac": DHCP_CLIENT}},
    "ra": {ROUTER: {"router": ROUTER, "mac": SENDER, "prefixes": ["2001:db8:1::/64"], "lifetime": 1800}},
    "mdns": {"192.168.1.20": {"names": ["printer"], "services": ["_ipp._tcp"], "mac": SENDER, "model": "Laser 1000"}},
    "ssdp": {"192.168.1.30": {"server": "Linux/5.10 UPnP/1.0 Box/2.0", "location": "http://192.168.1.30:80/desc.xml",
                              "mac": SENDER}},
    "netbios": {"192.168.1.50": {"name": "WORKSTATION01", "mac": SENDER}},
    "dhcp_names": {DHCP_CLIENT: {"name": "laptop", "vendor_class": "android-dhcp-13"}},
    "arp": {"192.168.1.20": {"mac": SENDER}},
}


def without_last(value):
    """The table with every "last" member left out (stp: the object itself)."""
    if not isinstance(value, dict):
        return value
    if "last" in value:
        return {k: v for k, v in value.items() if k != "last"}
    return {k: without_last(v) for k, v in value.items()}
