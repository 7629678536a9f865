#!/usr/bin/python3
"""Benchmark of `lorquin devices` against the fake relay on loopback.

Makes a relay 2.0 account of two machines with the built `lorquin` (create,
pair, join) on tests/fakes/relay_v1.py, then:

1. counts what one `lorquin devices` sends, from the fake's records: link
   connections, HTTP requests, and the frames on the link (login and each
   request), and from them the round trips (TCP connect, WebSocket upgrade,
   login, then one per request, each waited for before the next);
2. times, interleaved in the same run, `lorquin devices` and a minimal Python
   client that makes exactly the same exchange with the same device key (TCP,
   upgrade, signed login, the same requests in the same order), and prints
   both medians and their ratio (goal: 1.5 or less).

The minimal client checks nothing: no log verification, no opened names, no
state files. It is the bare cost of the exchange as a separate process; it
also prints the time of the exchange alone (connect to close), without the
interpreter's start.

Usage: bench/devices_roundtrips.py [--runs N] [--lorquin PATH]
(default PATH: build/release/cli/lorquin; build it with
`cmake --preset release && cmake --build build/release`).
"""
import argparse
import json
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

# The minimal client, run as its own process like `lorquin devices` is.
# Arguments: host, port, tenant, device, base64url Ed25519 seed, then the
# request frames (JSON) to send one after the other.
CLIENT = r'''
import base64, json, os, socket, struct, sys, time
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
host, port, tenant, device, seed = sys.argv[1:6]
requests = [json.loads(a) for a in sys.argv[6:]]
def b64d(t): return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
def b64e(b): return base64.urlsafe_b64encode(b).decode().rstrip("=")
began = time.perf_counter()
s = socket.create_connection((host, int(port)))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb")
key = b64e(os.urandom(16))
s.sendall(f"GET /v2/ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
while f.readline() not in (b"\r\n", b""): pass
def send(value):
    data = json.dumps(value, separators=(",", ":")).encode()
    mask = os.urandom(4)
    head = bytes([0x81]) + (bytes([0x80 | len(data)]) if len(data) < 126 else
                            bytes([0x80 | 126]) + struct.pack("!H", len(data)))
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
def recv():
    first, second = f.read(2)
    n = second & 0x7F
    if n == 126: n = struct.unpack("!H", f.read(2))[0]
    elif n == 127: n = struct.unpack("!Q", f.read(8))[0]
    return json.loads(f.read(n))
hello = recv()
sk = Ed25519PrivateKey.from_private_bytes(b64d(seed))
sig = b64e(sk.sign(f"dunor-auth/v2|{tenant}|{device}|viewer|{hello['nonce']}".encode()))
send({"type": "auth", "tenant": tenant, "device": device, "kind": "viewer", "sig": sig})
assert recv()["type"] == "welcome"
for request in requests:
    request["rid"] = os.urandom(6).hex()
    send(request)
    while recv().get("rid") != request["rid"]: pass
s.close()
print(time.perf_counter() - began)
'''


def start_relay(directory):
    proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "fakes" / "relay_v1.py"),
                             "--dir", str(directory)], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1])


def machine_env(base):
    return {"HOME": str(base), "XDG_CONFIG_HOME": str(base / "config"), "XDG_DATA_HOME": str(base / "data"),
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "LORQUIN_RUN_DIR": str(base / "run"),
            "ASAN_OPTIONS": "detect_leaks=0"}


def run(lorquin, env, *words):
    result = subprocess.run([lorquin, *words], env=env, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        sys.exit(f"lorquin {' '.join(words)}: {result.stdout}{result.stderr}")
    return result.stdout


def lines(path):
    return path.read_text().splitlines() if path.exists() else []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--lorquin", default=str(ROOT / "build" / "release" / "cli" / "lorquin"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        relay_dir = tmp / "relay"
        relay_dir.mkdir()
        proc, port = start_relay(relay_dir)
        try:
            url = f"http://127.0.0.1:{port}"
            a, b = machine_env(tmp / "a"), machine_env(tmp / "b")
            (tmp / "a" / "config" / "lorquin").mkdir(parents=True)
            (tmp / "a" / "config" / "lorquin" / "account.json").write_text('{"session": "bench"}')
            run(args.lorquin, a, "create", "--invite", "bench", "--url", url, "--name", "alpha")
            code = re.search(r"Pairing code: (\S+)", run(args.lorquin, a, "pair")).group(1)
            run(args.lorquin, b, "join", code, "--url", url, "--name", "beta")
            run(args.lorquin, a, "devices")  # brings a's log up to date once

            # 1. What one run sends.
            ws_before, http_before = len(lines(relay_dir / "ws.jsonl")), len(lines(relay_dir / "requests.jsonl"))
            run(args.lorquin, a, "devices")
            ws = [json.loads(x) for x in lines(relay_dir / "ws.jsonl")[ws_before:]]
            http = [json.loads(x) for x in lines(relay_dir / "requests.jsonl")[http_before:]]
            connections = len({e["conn"] for e in ws})
            frames = [e["frame"] for e in ws if e["kind"] == "text" and isinstance(e.get("frame"), dict)]
            other_http = [h["path"] for h in http if not h["path"].endswith("/ws")]
            requests = [{k: v for k, v in f.items() if k != "rid"} for f in frames if f.get("type") != "auth"]
            round_trips = connections * 3 + len(requests) + len(other_http)
            print(f"lorquin devices: {connections} link connection(s), {len(other_http)} other HTTP request(s), "
                  f"frames sent: {[f.get('type') for f in frames]}")
            print(f"round trips: {round_trips} (TCP connect, WebSocket upgrade, login, "
                  f"then {len(requests)} request(s) one after the other)")

            # 2. Wall time beside the minimal client making the same exchange.
            identity = json.loads((tmp / "a" / "config" / "lorquin" / "relay2-identity.json").read_text())
            client = ["/usr/bin/python3", "-c", CLIENT, "127.0.0.1", str(port), identity["tenant"],
                      identity["device"], identity["ed"], *[json.dumps(r) for r in requests]]
            ours, theirs, exchange = [], [], []
            for _ in range(args.runs):
                start = time.perf_counter()
                run(args.lorquin, a, "devices")
                ours.append(time.perf_counter() - start)
                start = time.perf_counter()
                done = subprocess.run(client, check=True, timeout=60, capture_output=True, text=True)
                theirs.append(time.perf_counter() - start)
                exchange.append(float(done.stdout))
            mine, base = statistics.median(ours), statistics.median(theirs)
            print(f"lorquin devices: median {mine * 1000:.1f} ms, best {min(ours) * 1000:.1f} ms "
                  f"over {args.runs} runs")
            print(f"minimal Python client: median {base * 1000:.1f} ms, best {min(theirs) * 1000:.1f} ms")
            print(f"  of which the exchange itself (connect to close): median "
                  f"{statistics.median(exchange) * 1000:.1f} ms; the rest is the interpreter and its imports")
            print(f"ratio of medians: {mine / base:.2f} (goal 1.5 or less); of the best runs: "
                  f"{min(ours) / min(theirs):.2f}")
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
