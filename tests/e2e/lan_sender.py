#!/usr/bin/python3
"""Sends frames into network namespaces over and over, for the listener tests.

Reads a plan as JSON on standard input:
  {"gap": seconds between rounds,
   "frames": [{"ns": namespace name, "iface": interface, "tun": bool, "frame": hex}, ...]}
Each frame goes out through a packet socket bound to its interface in its
namespace, or, with "tun", is written to a tun device of that name, which
this program creates in the namespace and brings up: the kernel then takes
the bytes as received on a link that is not Ethernet. After opening every
endpoint it prints "ready"; then it sends every frame in plan order, sleeps
the gap, and starts again, until it is ended.
"""
import ctypes
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

libc = ctypes.CDLL(None, use_errno=True)


def set_netns(fd):
    # setns moves only the calling thread; the endpoints made afterwards
    # belong to that namespace for good.
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def open_endpoint(ns, iface, tun):
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        set_netns(target)
        if tun:
            fd = os.open("/dev/net/tun", os.O_RDWR)
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", iface.encode(), IFF_TUN | IFF_NO_PI))
            subprocess.run(["ip", "-n", ns, "link", "set", "dev", iface, "up"], check=True)
            return lambda frame: os.write(fd, frame)
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        sock.bind((iface, 0))
        return sock.send
    finally:
        set_netns(home)
        os.close(home)
        os.close(target)


def main():
    plan = json.load(sys.stdin)
    endpoints = {}
    sends = []
    for item in plan["frames"]:
        key = (item["ns"], item["iface"], bool(item.get("tun")))
        if key not in endpoints:
            endpoints[key] = open_endpoint(*key)
        sends.append((endpoints[key], bytes.fromhex(item["frame"])))
    print("ready", flush=True)
    while True:
        for send, frame in sends:
            send(frame)
        time.sleep(plan["gap"])


if __name__ == "__main__":
    main()
