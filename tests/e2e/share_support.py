"""Helpers of the share tests: interface listings for the `ip` stub and
certificates made with the real openssl."""
import json
import subprocess

REAL_OPENSSL = "/usr/bin/openssl"


def ip_element(name, addrs, up=True):
    return {
        "ifindex": 2, "ifname": name,
        "flags": ["BROADCAST", "MULTICAST", "UP", "LOWER_UP"] if up else ["BROADCAST"],
        "mtu": 1500, "operstate": "UP" if up else "DOWN", "link_type": "none",
        "addr_info": [{"family": fam, "local": addr, "prefixlen": 24, "scope": "global"}
                      for fam, addr in addrs],
    }


# wg0 and tun0 are VPN links by their names alone, whatever the test machine's
# /sys holds; docker0 is virtual and lo loopback, both left out of the links.
IP_ADDR = json.dumps([
    ip_element("lo", [("inet", "127.0.0.1")]),
    ip_element("wg0", [("inet6", "fd00::5"), ("inet", "10.9.0.5")]),
    ip_element("docker0", [("inet", "172.17.0.1")]),
    ip_element("tun0", [("inet", "169.254.3.4"), ("inet", "10.8.0.2")]),
])
LAN_IPS = ["10.8.0.2", "10.9.0.5"]  # tun0 sorts before wg0


def openssl(*args, **kw):
    return subprocess.run([REAL_OPENSSL, *args], capture_output=True, text=True, check=True, **kw)


def make_pair(cert, key, days, server_auth=True):
    """A self-signed P-256 pair valid from now for `days` days."""
    ext = ["-addext", "extendedKeyUsage=serverAuth"] if server_auth else []
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", str(days), "-keyout", str(key), "-out", str(cert),
            "-subj", "/CN=old", *ext)


def fingerprint(cert):
    out = openssl("x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256").stdout
    return out.strip().split("=", 1)[1]


def cert_text(cert):
    return openssl("x509", "-in", str(cert), "-noout", "-text", "-dates").stdout
