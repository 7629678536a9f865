"""lorquin-helper's packet listener, black-box, inside network namespaces the
tests make: what is heard on a link shows up in lan.json under that link; the
machine's own frames, the loopback and links that are not Ethernet stay out;
a filter that cannot be compiled or attached is lan.json's "error".
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest

from conftest import Machine
from helper_support import HELPER, load, read_pairs, start_helper, stop_helper, wait_for
from lan_frames import EXPECTED_TABLES, HEARD, lldp_frame, lldp_tlv, mac, without_last
from netns_support import start_helper_in, start_sender, stop_process, veth_pair

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces and packet sockets need root")

CYCLE = {"LORQUIN_HELPER_SEC": "1"}
# lan.json is rebuilt every 10 seconds whatever the cycle, and its first
# build comes before the listener is ready; a later one is waited for.
LAN_WAIT = 120
FILTER = ("ether proto 0x88cc or ether dst 01:00:0c:cc:cc:cc or ether dst 01:80:c2:00:00:00 or arp or "
          "(udp and (port 67 or port 68 or port 5353 or port 1900 or port 5355 or port 137 or port 138)) or "
          "(icmp6 and (ip6[40] == 133 or ip6[40] == 134))")
IFACE_KEYS = ["protocols", "lldp", "cdp", "stp", "dhcp", "ra", "mdns", "ssdp", "netbios", "dhcp_names", "arp"]
OWN = "02:00:00:00:0a:0a"


def own_lldp():
    return lldp_frame(lldp_tlv(1, b"\x04" + mac(OWN)) + lldp_tlv(5, b"own-host") + lldp_tlv(0, b""), src=OWN)


def not_ethernet():
    """Bytes a tun link delivers as an IPv4 packet. Read as an Ethernet frame
    they would pass the filter and decode as LLDP: the source address's first
    bytes 88 cc stand where Ethernet has its type, and the next ones start a
    system-name TLV."""
    return bytes([0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17, 0, 0, 0x88, 0xCC, 0x0A, 0x04]) + b"tun!" + bytes(4)


def lan_with_all_heard(path, iface, rounds=3):
    """lan.json once every protocol sent has been merged `rounds` times on
    `iface`: by then the frames that must be skipped, sent before each round,
    have reached the listener as well."""
    if not path.exists():
        return None
    lan = load(path)
    protocols = lan["ifaces"].get(iface, {}).get("protocols", {})
    if all(protocols.get(label, {}).get("count", 0) >= rounds for label, _ in HEARD):
        return lan
    return None


def test_frames_heard_on_a_link_fill_lan_json_under_it(machine):
    with veth_pair() as net:
        helper = start_helper_in(net.ns, machine, CYCLE)
        sender = None
        try:
            skipped = [(net.ns, "lo", False, own_lldp()), (net.ns, net.tun, True, not_ethernet()),
                       (net.ns, net.iface, False, own_lldp())]
            heard = [(net.peer_ns, net.peer, False, frame) for _, frame in HEARD]
            sender = start_sender(skipped + heard)
            lan = wait_for(lambda: lan_with_all_heard(machine.run_dir / "lan.json", net.iface), timeout=LAN_WAIT,
                           step=0.2)
            pairs = read_pairs(machine.run_dir / "lan.json")
            status, _, err, _ = stop_helper(helper)
        finally:
            if sender:
                stop_process(sender)
            if helper.poll() is None:
                helper.kill()
                helper.communicate()
    assert (status, err) == (0, "")
    assert [k for k, _ in pairs] == ["ts", "error", "ifaces"]
    assert lan["error"] is None
    assert list(machine.temp.iterdir()) == []  # the compiler's scratch directory is gone
    # Neither the loopback nor the tun link, and nothing of the peer's side.
    assert list(lan["ifaces"]) == [net.iface]
    got = lan["ifaces"][net.iface]
    assert list(got) == IFACE_KEYS
    for table, want in EXPECTED_TABLES.items():
        assert without_last(got[table]) == want, table
    # The machine's own frames were never counted or remembered.
    assert got["protocols"]["LLDP"]["senders"] == 1
    assert OWN not in json.dumps(lan)


def test_tcpdump_leaving_a_descendant_on_its_pipes_cannot_hold_the_listener(machine):
    # tcpdump's answer: one instruction that accepts every frame; a
    # descendant that left its process group would keep tcpdump's standard
    # output and error open long after tcpdump has ended.
    machine.stub("tcpdump", stdout="{ 0x6, 0, 0, 0x00040000 },\n", descendant=300)
    with veth_pair() as net:
        helper = start_helper_in(net.ns, machine, CYCLE)
        sender = None
        try:
            sender = start_sender([(net.peer_ns, net.peer, False, frame) for _, frame in HEARD])
            lan = wait_for(lambda: lan_with_all_heard(machine.run_dir / "lan.json", net.iface, rounds=1),
                           timeout=LAN_WAIT, step=0.2)
            [descendant] = machine.descendants("tcpdump")
            status, _, err, took = stop_helper(helper)
            held = os.path.exists(f"/proc/{descendant}")
        finally:
            if sender:
                stop_process(sender)
            if helper.poll() is None:
                helper.kill()
                helper.communicate()
            for pid in machine.descendants("tcpdump"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
    assert (status, err) == (0, "")
    assert lan["error"] is None
    # The descendant ended with tcpdump's run, long before the stop, and the
    # compile step's scratch directory is gone.
    assert not held
    assert took < 20  # a stop that waited would take 30 s (tcpdump's own limit) or 300 s
    assert list(machine.temp.iterdir()) == []


def hidden_tcpdump(machine):
    """Every place the helper looks for tcpdump that holds it."""
    dirs = [d for d in machine.env["PATH"].split(":") if d] + ["/usr/sbin", "/sbin", "/usr/bin", "/bin"]
    return sorted({os.path.realpath(p) for p in (os.path.join(d, "tcpdump") for d in dirs) if os.path.isfile(p)})


# A shell in fresh network and mount namespaces covers each path given with
# the null device (no longer a regular file, so no longer a program the
# helper takes), then becomes the helper.
HIDE_AND_RUN = 'helper="$1"; shift; for p in "$@"; do mount --bind /dev/null "$p" || exit 97; done; exec "$helper"'

ERROR_CASES = {
    "absent": "tcpdump is not installed",
    "rejected": "reading from file\ntcpdump: can't parse filter expression: syntax error",
    # More instructions than the kernel takes, and more than the count of the
    # kernel's program header holds: it must not wrap to a short program.
    "too_long": "attach filter: Invalid argument (os error 22)",
    # More output than the runner keeps of a stream.
    "flooded": "tcpdump: more than 64 MiB of output",
}


def test_filter_that_cannot_be_made_or_attached_is_the_error_of_lan_json(tmp_path):
    started = {}
    try:
        for case in ERROR_CASES:
            machine = Machine(tmp_path / case)
            machine.stub("nethogs")  # quiet: this test reads only lan.json and standard error
            hide = []
            if case == "absent":
                hide = hidden_tcpdump(machine)
            elif case == "rejected":
                machine.stub("tcpdump", stderr="\n reading from file\ntcpdump: can't parse filter expression: "
                                               "syntax error \n", exit=1)
            elif case == "flooded":
                machine.stub("tcpdump", flood=["x" * 1_000_000 + "\n", 68])
            else:
                machine.stub("tcpdump", stdout="{ 0x6, 0, 0, 0x00040000 },\n" * 65537)
            cmd = [shutil.which("unshare"), "--net", "--mount", "--propagation", "private", "sh", "-c",
                   HIDE_AND_RUN, "sh", str(HELPER), *hide]
            proc = subprocess.Popen(cmd, env={**machine.env, **CYCLE}, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            started[case] = (machine, proc)

        for case, want in ERROR_CASES.items():
            machine, proc = started[case]
            path = machine.run_dir / "lan.json"
            wait_for(lambda: path.exists() and load(path)["error"] is not None, timeout=LAN_WAIT, step=0.2)
            pairs = read_pairs(path)
            assert [k for k, _ in pairs] == ["ts", "error", "ifaces"], case
            assert (pairs[1][1], pairs[2][1]) == (want, []), case  # "ifaces" read as pairs: empty

        machine, proc = started["rejected"]
        [call] = machine.calls("tcpdump")
        assert call[0::2] == ["-r", "-dd"] and call[3] == FILTER
        assert re.fullmatch(rf"{machine.temp}/lorquin-bpf-{proc.pid}-[A-Za-z0-9]{{6}}/empty\.pcap", call[1]), call[1]
        assert list(machine.temp.iterdir()) == []

        for case, (machine, proc) in started.items():
            status, _, err, _ = stop_helper(proc)
            assert (status, err) == (0, ""), case
    finally:
        for machine, proc in started.values():
            if proc.poll() is None:
                proc.kill()
                proc.communicate()


def test_missing_parents_of_the_temporary_directory_are_made_private(machine):
    # tcpdump's answer: one instruction that accepts every frame; the helper
    # runs in a network namespace of its own, where no frame comes.
    machine.stub("tcpdump", stdout="{ 0x6, 0, 0, 0x00040000 },\n")
    temp = machine.temp / "a" / "b"
    proc = start_helper(machine, {**CYCLE, "TMPDIR": str(temp)}, wrap=(shutil.which("unshare"), "--net"))
    try:
        [call] = wait_for(lambda: machine.calls("tcpdump"))
        compiled = time.time()
        path = machine.run_dir / "lan.json"
        lan = wait_for(lambda: path.exists() and (lan := load(path))["ts"] > compiled + 0.5 and lan, timeout=LAN_WAIT)
        status, _, err, _ = stop_helper(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (status, err) == (0, "")
    assert re.fullmatch(rf"{temp}/lorquin-bpf-{proc.pid}-[A-Za-z0-9]{{6}}/empty\.pcap", call[1]), call[1]
    assert (lan["error"], lan["ifaces"]) == (None, {})
    assert [oct(stat.S_IMODE(d.stat().st_mode)) for d in (machine.temp / "a", temp)] == ["0o700", "0o700"]
    assert list(temp.iterdir()) == []
