"""Network namespaces made by a test, and the helper and a frame sender run
inside them, so that test traffic never reaches the machine's own links.

Names carry a random tag, so parallel runs never meet, and every namespace
made is deleted again, whatever the test did.
"""
import contextlib
import json
import pathlib
import secrets
import shutil
import subprocess

from helper_support import start_helper

IP = shutil.which("ip") or "/usr/sbin/ip"
SENDER = pathlib.Path(__file__).with_name("lan_sender.py")


def ip(*args):
    subprocess.run([IP, *args], check=True, capture_output=True, text=True)


class VethPair:
    """Namespace `ns` holds `iface`, whose veth peer `peer` lies in `peer_ns`."""

    def __init__(self):
        tag = secrets.token_hex(3)
        self.ns, self.peer_ns = f"lorquin-{tag}-h", f"lorquin-{tag}-p"
        # Interface names hold at most 15 bytes.
        self.iface, self.peer, self.tun = f"lqh{tag}", f"lqp{tag}", f"lqt{tag}"
        self.made = []

    def create(self):
        for ns in (self.ns, self.peer_ns):
            ip("netns", "add", ns)
            self.made.append(ns)
        ip("-n", self.ns, "link", "add", self.iface, "type", "veth", "peer", "name", self.peer, "netns",
           self.peer_ns)
        for ns, dev in ((self.ns, self.iface), (self.ns, "lo"), (self.peer_ns, self.peer), (self.peer_ns, "lo")):
            ip("-n", ns, "link", "set", "dev", dev, "up")

    def destroy(self):
        # Deleting a namespace takes its interfaces (and the veth peer) along.
        for ns in self.made:
            subprocess.run([IP, "netns", "delete", ns], capture_output=True)
        self.made = []


@contextlib.contextmanager
def veth_pair():
    pair = VethPair()
    try:
        pair.create()
        yield pair
    finally:
        pair.destroy()


def start_helper_in(ns, machine, env=None):
    # ip netns exec runs the helper itself (no shell between), so signals reach it.
    return start_helper(machine, env, wrap=(IP, "netns", "exec", ns))


def start_sender(frames, gap=0.2):
    """frames: (namespace, interface, is_tun, bytes) in sending order."""
    plan = {"gap": gap, "frames": [{"ns": ns, "iface": iface, "tun": tun, "frame": frame.hex()}
                                   for ns, iface, tun, frame in frames]}
    proc = subprocess.Popen(["/usr/bin/python3", str(SENDER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    proc.stdin.write(json.dumps(plan))
    proc.stdin.close()
    proc.stdin = None  # closed: communicate() has nothing more to send
    line = proc.stdout.readline()
    if line != "ready\n":
        proc.kill()
        _, err = proc.communicate()
        raise AssertionError(f"frame sender did not start: {err}")
    return proc


def stop_process(proc):
    if proc.poll() is None:
        proc.kill()
    proc.communicate()
