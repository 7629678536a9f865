#!/usr/bin/python3
"""A stand-in for the relay's HTTP interface and its WebSocket link, for tests.

Serves, on 127.0.0.1 and a port the system picks (printed as "PORT <n>" on
the first line of standard output):

  POST /v1/accounts      {"invite","account","pub","kind","name","enroll_hash"}
  GET  /v1/pair/{lookup} -> {"blob": ...} for a pairing filed by the test
  POST /v1/devices       {"account","pub","kind","name","token"}

A device is accepted on /v1/devices when SHA-256 (hex) of its token is the
token hash of a pairing of that account (used once) or the account's
registered enroll_hash (recovery).

Control, all through files in the directory given with --dir, read afresh on
every request:
  behaviour.json  {"invite": text required by /v1/accounts,
                   "rules": [rule, ...]}; the first rule whose "path" (exact,
                   without the query) or "prefix" and optional "method" match
                   applies; "times" limits how often it applies. A rule may:
                     "delay": seconds to wait first (then go on),
                     "until_seen": n: wait first until the relay has
                       received n requests of this path (then go on), so
                       that a test orders two requests without a race,
                     "while_file": name: wait first while the file of
                       that name stands in the directory (then go on), so
                       that a test lets the request go when it is ready,
                     "interim": [status, ...]: interim (1xx) answers sent
                       first (then go on),
                     "status" with "json" (a value) or "body" (a text) and
                       "content_type": answer that instead,
                     "size": pad the answer with spaces to exactly this many bytes,
                     "redirects": n with "redirect_status" (default 302) and
                       "absolute": true|false: send n redirects to the same
                       path (counted in the query "hop") before answering,
                     "redirect_to": a URL to redirect to (once per request),
                     "raw": a text written as the whole answer (broken heads),
                     "close": true to drop the connection without answering.
                   With "served": true the relay first does what the request
                   asks (an account or tenant registered), then the rule's
                   "delay", "while_file", "close" or "raw" stands in for
                   sending its answer at once: a relay that acted but whose
                   answer is late, lost or cut short.
  pairings.json   {lookup: {"account", "blob", "token_hash"}}
  accounts.json   {account id: {"enroll_hash": hex}}: accounts the relay
                  already holds (read once, at the first request that needs them)
Every request is appended to requests.jsonl ({"method","path","headers","body"})
and the accounts with their devices are written to state.json.

The link (GET /v1/ws and /v2/ws, WebSocket of RFC 6455, written out here so
that it can misbehave at any byte): the relay greets with {"type":"hello",
"nonce"}, checks the login frame against the keys in keys.json
({device id: {"pub": base64url Ed25519 key, "account": account or tenant id}};
devices enrolled through /v1/devices count too) and answers {"type":"welcome"}
or {"type":"error","error":...}. After the login it answers requests by their
"rid": "ping" with "pong", "devices" with the list in ws.json (without one:
the devices of the logged-in account, {"id","kind","name","online",
"last_seen","created","me"}), "log_get" with ws.json's "log", "epoch_get" with
ws.json's "epochs"[epoch] (none when that is "silent"), "pair_create"
{"lookup","blob","token_hash"} by filing that pairing for the account (served
by /v1/pair/{lookup} like those of pairings.json), "revoke" {"device"} by
removing that device of the account, anything else with an error; it
answers WebSocket pings with pongs.

ws.json, read afresh at every step, changes that:
  "handshake": "silent" | "close"   never answer the upgrade / hang up
  "before_greeting": [action]       run before the greeting
  "greeting": object | "silent"     sent instead of the hello
  "answer": object | "silent"       sent instead of the login verdict
  "welcome": object                 keys added to the welcome
  "after_login": [action]
  "on": {type: [action]}            replaces the answer to requests of a type
  "no_pong": true                   pings go unanswered
  "devices", "log", "epochs"        the answers' contents
Actions: {"send": frame} (string values "$rid" become the request's rid),
{"text": raw text}, {"hex": raw text in hexadecimal}, {"binary": text}, {"ping": true}, {"pong": true},
{"delay": s}, {"close": true} (close message), {"drop": true} (hang up),
{"half": true} (half a frame, then nothing), {"big": n} (a text message of n
bytes), {"stop_reading": true}, {"later": s, "actions": [...]} (in the
background, while reading goes on), {"stream_data": {"sid", "seq", "key",
"plain"}} (a stream frame sealed with the base64url key over the hex plain).
Every frame and control message received is appended to ws.jsonl
({"conn", "path", "kind", "frame", and for text after the login "raw", the text
as received}).

The relay 2.0 stand-in of relay_v2.py shares the server and the directory: it
answers the /v2/... HTTP paths and the /v2/ws links that log in to a tenant it
holds (see its docstring for its control file).

With --tls-cert and --tls-key it speaks HTTPS (and wss) instead.
"""
import argparse
import base64
import hashlib
import secrets
import socket
import struct
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_v2  # noqa: E402

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HEX16 = re.compile(r"^[0-9a-f]{16}$")
HEX64 = re.compile(r"^[0-9a-f]{64}$")


def b64url_decode(text):
    if not isinstance(text, str) or not re.fullmatch(r"[A-Za-z0-9_-]*", text):
        return None
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError:
        return None


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


class Relay:
    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        self.accounts = {}  # id -> {"enroll_hash", "devices": [...]}
        self.used_pairings = set()
        self.rule_uses = {}
        self.behaviour_seen = None
        self.links = 0
        self.filed_pairings = {}  # lookup -> {"account","blob","token_hash"}
        self.online = {}          # device id -> open links
        self.requests_seen = {}   # path -> requests received
        self.requests_seen_changed = threading.Condition(self.lock)

    def read_json(self, name, default):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return default

    def record(self, entry):
        with self.lock, open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def note_request(self, path):
        with self.lock:
            self.requests_seen[path] = self.requests_seen.get(path, 0) + 1
            self.requests_seen_changed.notify_all()

    def wait_until_seen(self, path, count):
        # A bound only so that a fake left waiting ends by itself.
        with self.lock:
            self.requests_seen_changed.wait_for(lambda: self.requests_seen.get(path, 0) >= count, timeout=600)

    def wait_while_file(self, name):
        """Waits while the file `name` stands in the directory; when it stands,
        the wait is first noted in requests.jsonl as {"held": name}. A bound
        only so that a fake left waiting ends by itself."""
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return
        self.record({"held": name})
        until = time.monotonic() + 3600
        while os.path.exists(path) and time.monotonic() < until:
            time.sleep(0.02)

    def save_state(self):
        tmp = os.path.join(self.dir, "state.json.part")
        with open(tmp, "w") as f:
            json.dump({"accounts": self.accounts}, f)
        os.replace(tmp, os.path.join(self.dir, "state.json"))

    def rule_for(self, method, path, hop):
        behaviour = self.read_json("behaviour.json", {})
        text = json.dumps(behaviour, sort_keys=True)
        with self.lock:
            if text != self.behaviour_seen:  # new instructions: counts start again
                self.behaviour_seen = text
                self.rule_uses = {}
        for index, rule in enumerate(behaviour.get("rules", [])):
            if "path" in rule and rule["path"] != path:
                continue
            if "prefix" in rule and not path.startswith(rule["prefix"]):
                continue
            if rule.get("method", method) != method:
                continue
            if "redirects" in rule and hop >= rule["redirects"]:
                continue
            with self.lock:
                used = self.rule_uses.get(index, 0)
                if "times" in rule and used >= rule["times"]:
                    continue
                self.rule_uses[index] = used + 1
            return rule
        return None

    # ---- the relay itself ----

    def create_account(self, body):
        invite = self.read_json("behaviour.json", {}).get("invite")
        for key in ("invite", "account", "pub", "kind", "name", "enroll_hash"):
            if not isinstance(body.get(key), str):
                return 400, {"error": f"missing {key}"}
        if not HEX16.match(body["account"]):
            return 400, {"error": "bad account id"}
        pub = b64url_decode(body["pub"])
        if pub is None or len(pub) != 32:
            return 400, {"error": "bad public key"}
        if not HEX64.match(body["enroll_hash"]) or not body["name"]:
            return 400, {"error": "bad request"}
        if invite is not None and body["invite"] != invite:
            return 403, {"error": "That invite is not valid."}
        with self.lock:
            if body["account"] in self.accounts:
                return 409, {"error": "account exists"}
            device = {"id": sha256_hex(pub)[:16], "pub": body["pub"], "kind": body["kind"],
                      "name": body["name"], "created": int(time.time())}
            self.accounts[body["account"]] = {"enroll_hash": body["enroll_hash"], "devices": [device]}
            self.save_state()
        return 200, {"account": body["account"], "device": device["id"]}

    def pairings(self):
        """pairings.json with the pairings filed over the link."""
        with self.lock:
            return dict(self.read_json("pairings.json", {}), **self.filed_pairings)

    def pairing(self, lookup):
        entry = self.pairings().get(lookup)
        with self.lock:
            if not isinstance(entry, dict) or lookup in self.used_pairings:
                return 404, {"error": "unknown pairing code"}
        return 200, {"blob": entry.get("blob")}

    def add_device(self, body):
        for key in ("account", "pub", "kind", "name", "token"):
            if not isinstance(body.get(key), str):
                return 400, {"error": f"missing {key}"}
        pub = b64url_decode(body["pub"])
        if pub is None or len(pub) != 32 or not body["name"]:
            return 400, {"error": "bad request"}
        token_hash = sha256_hex(body["token"].encode())
        pairings = self.pairings()
        known = self.read_json("accounts.json", {})
        with self.lock:
            for account_id, entry in known.items():
                self.accounts.setdefault(account_id, {"enroll_hash": entry.get("enroll_hash", ""),
                                                      "devices": []})
            account = self.accounts.get(body["account"])
            lookup = next((k for k, p in pairings.items()
                           if isinstance(p, dict) and p.get("account") == body["account"]
                           and p.get("token_hash") == token_hash and k not in self.used_pairings), None)
            if lookup is not None:
                self.used_pairings.add(lookup)
                if account is None:
                    account = self.accounts[body["account"]] = {"enroll_hash": "", "devices": []}
            elif account is None:
                return 404, {"error": "unknown account"}
            elif account["enroll_hash"] != token_hash:
                return 403, {"error": "invalid token"}
            device = {"id": sha256_hex(pub)[:16], "pub": body["pub"], "kind": body["kind"],
                      "name": body["name"], "created": int(time.time())}
            account["devices"].append(device)
            self.save_state()
        return 200, {"account": body["account"], "device": device["id"]}

    def device_list(self, account_id, me):
        with self.lock:
            devices = (self.accounts.get(account_id) or {}).get("devices", [])
            return [{"id": d["id"], "kind": d.get("kind"), "name": d.get("name"),
                     "online": self.online.get(d["id"], 0) > 0, "last_seen": d.get("seen"),
                     "created": d.get("created"), "me": d["id"] == me} for d in devices]

    def seen(self, account_id, device_id, delta=0):
        with self.lock:
            self.online[device_id] = self.online.get(device_id, 0) + delta
            for d in (self.accounts.get(account_id) or {}).get("devices", []):
                if d["id"] == device_id:
                    d["seen"] = int(time.time())
            self.save_state()

    def file_pairing(self, account_id, frame):
        lookup, blob, token_hash = (frame.get(k) for k in ("lookup", "blob", "token_hash"))
        if not all(isinstance(v, str) for v in (lookup, blob, token_hash)):
            return "bad pairing"
        with self.lock:
            self.filed_pairings[lookup] = {"account": account_id, "blob": blob, "token_hash": token_hash}
        return None

    def revoke(self, account_id, device_id):
        with self.lock:
            account = self.accounts.get(account_id)
            if account is None or not any(d["id"] == device_id for d in account["devices"]):
                return "unknown device"
            account["devices"] = [d for d in account["devices"] if d["id"] != device_id]
            self.save_state()
        return None


# ---- the WebSocket link ----

class LinkEnded(Exception):
    pass


class WsLink:
    """One WebSocket connection on the handler's socket (RFC 6455 section 5)."""

    def __init__(self, relay, handler, path, number, relay2=None):
        self.relay = relay
        self.relay2 = relay2
        self.rfile = handler.rfile
        self.wfile = handler.wfile
        self.sock = handler.connection
        self.path = path
        self.number = number
        self.write_lock = threading.Lock()
        self.ended = False
        self.account = self.device = None  # after a relay 1.1 login

    def behaviour(self):
        return self.relay.read_json("ws.json", {})

    def record(self, kind, frame=None, raw=None):
        entry = {"conn": self.number, "path": self.path, "kind": kind}
        if frame is not None:
            entry["frame"] = frame
        if raw is not None:
            entry["raw"] = raw
        with self.relay.lock, open(os.path.join(self.relay.dir, "ws.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    # -- frames --

    def write_raw(self, data):
        with self.write_lock:
            try:
                self.wfile.write(data)
                self.wfile.flush()
            except (OSError, ValueError, ssl.SSLError):
                self.ended = True

    @staticmethod
    def header(opcode, length, fin=True):
        first = (0x80 if fin else 0) | opcode
        if length < 126:
            return struct.pack("!BB", first, length)
        if length < 65536:
            return struct.pack("!BBH", first, 126, length)
        return struct.pack("!BBQ", first, 127, length)

    def send_frame(self, opcode, payload):
        self.write_raw(self.header(opcode, len(payload)) + payload)

    def send_json(self, value):
        self.send_frame(0x1, json.dumps(value, separators=(",", ":")).encode())

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.rfile.read(n - len(data))
            except (OSError, ValueError, ssl.SSLError):
                chunk = b""
            if not chunk:
                raise LinkEnded()
            data += chunk
        return data

    def read_message(self):
        """The next text or binary message; control frames are answered here."""
        parts = b""
        while True:
            first, second = self.read_exact(2)
            opcode = first & 0x0F
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self.read_exact(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self.read_exact(8))[0]
            mask = self.read_exact(4) if second & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.read_exact(length)))
            if opcode == 0x9:
                self.record("ping")
                if not self.behaviour().get("no_pong"):
                    self.send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                self.record("pong")
                continue
            if opcode == 0x8:
                self.record("close", payload.hex())
                self.send_frame(0x8, b"")
                raise LinkEnded()
            parts += payload
            if first & 0x80:
                return opcode, parts

    # -- behaviour --

    def substitute(self, value, rid):
        if value == "$rid":
            return rid
        if isinstance(value, dict):
            return {k: self.substitute(v, rid) for k, v in value.items()}
        if isinstance(value, list):
            return [self.substitute(v, rid) for v in value]
        return value

    def run_actions(self, actions, rid=None):
        for action in actions or []:
            if "later" in action:
                def later(a=action):
                    time.sleep(a["later"])
                    try:
                        self.run_actions(a.get("actions", []), rid)
                    except LinkEnded:
                        pass
                threading.Thread(target=later, daemon=True).start()
                continue
            if "delay" in action:
                time.sleep(action["delay"])
            if "send" in action:
                self.send_json(self.substitute(action["send"], rid))
            if "text" in action:
                self.send_frame(0x1, action["text"].encode())
            if "hex" in action:
                self.send_frame(0x1, bytes.fromhex(action["hex"]))
            if "binary" in action:
                self.send_frame(0x2, action["binary"].encode())
            if action.get("ping"):
                self.send_frame(0x9, b"")
            if action.get("pong"):
                self.send_frame(0xA, b"")
            if action.get("close"):
                self.send_frame(0x8, b"")
            if action.get("half"):
                self.write_raw(self.header(0x1, 100) + b'{"type":')
                self.stop_reading()
            if "big" in action:
                n = action["big"]
                body = b'"' + b"x" * max(0, n - 2) + b'"'
                self.send_frame(0x1, body)
            if "stream_data" in action:
                self.send_stream_data(action["stream_data"])
            if action.get("drop"):
                self.hang_up()
            if action.get("stop_reading"):
                self.stop_reading()

    def send_stream_data(self, spec):
        key = base64.urlsafe_b64decode(spec["key"] + "=" * (-len(spec["key"]) % 4))
        nonce = b"\0\0\0\0" + struct.pack("!Q", spec["seq"])
        sealed = AESGCM(key).encrypt(nonce, bytes.fromhex(spec.get("plain", "")),
                                     ("sdata|" + spec["sid"]).encode())
        blob = base64.urlsafe_b64encode(sealed).decode().rstrip("=")
        self.send_json({"type": "stream_data", "sid": spec["sid"], "seq": spec["seq"], "blob": blob})

    def hang_up(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise LinkEnded()

    def stop_reading(self):
        """Keeps the connection open and never reads or writes again."""
        self.record("stopped")
        while True:
            time.sleep(3600)

    # -- login --

    def registered_key(self, device, account):
        entry = self.relay.read_json("keys.json", {}).get(device)
        if isinstance(entry, dict) and entry.get("account") == account:
            return b64url_decode(entry.get("pub"))
        with self.relay.lock:
            known = self.relay.accounts.get(account)
            for d in (known or {}).get("devices", []):
                if d["id"] == device:
                    return b64url_decode(d["pub"])
        return None

    def verify_login(self, frame, nonce):
        if not isinstance(frame, dict) or frame.get("type") != "auth":
            return "expected a login"
        v2 = self.path == "/v2/ws"
        fields = ("tenant", "device", "kind", "sig") if v2 else ("account", "device", "role", "sig")
        if not all(isinstance(frame.get(k), str) for k in fields):
            return "bad login"
        account, device, kind, sig = (frame[k] for k in fields)
        prefix = "dunor-auth/v2" if v2 else "dunor-auth/v1"
        pub = self.registered_key(device, account)
        if pub is None or len(pub) != 32:
            return "unknown device"
        signature = b64url_decode(sig)
        text = f"{prefix}|{account}|{device}|{kind}|{nonce}".encode()
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(signature or b"", text)
        except (InvalidSignature, ValueError):
            return "bad signature"
        return None

    def serve(self):
        b = self.behaviour()
        self.run_actions(b.get("before_greeting"))
        nonce = secrets.token_urlsafe(16)
        greeting = b.get("greeting", {"type": "hello", "nonce": nonce})
        if greeting != "silent":
            self.send_json(greeting)
        # The client signs the greeting's string "nonce", or the empty text.
        nonce = greeting.get("nonce") if isinstance(greeting, dict) else None
        if not isinstance(nonce, str):
            nonce = ""
        opcode, data = self.read_message()
        try:
            login = json.loads(data)
        except ValueError:
            login = None
        self.record("text", login)
        if self.path == "/v2/ws" and self.relay2 is not None and isinstance(login, dict) and \
                login.get("tenant") in self.relay2.tenants:
            self.serve_v2(login, nonce)
            return
        b = self.behaviour()
        answer = b.get("answer")
        if answer is None:
            problem = self.verify_login(login, nonce)
            if problem:
                self.send_json({"type": "error", "error": problem})
                return
            answer = dict({"type": "welcome", "device": login.get("device")}, **b.get("welcome", {}))
        if answer == "silent":
            self.stop_reading()
        self.send_json(answer)
        # A test may answer with any JSON value, an array or a text among them.
        if isinstance(login, dict) and isinstance(answer, dict) and answer.get("type") == "welcome":
            self.account, self.device = login.get("account"), login.get("device")
            self.relay.seen(self.account, self.device, 1)
        try:
            self.serve_frames(b)
        finally:
            if self.device is not None:
                self.relay.seen(self.account, self.device, -1)

    def serve_frames(self, b):
        self.run_actions(b.get("after_login"))
        while not self.ended:
            opcode, data = self.read_message()
            if opcode != 0x1:
                self.record("binary")
                continue
            try:
                frame = json.loads(data)
            except ValueError:
                frame = data.decode("utf-8", "replace")
            self.record("text", frame, data.decode("utf-8", "replace"))
            self.answer(frame)

    def serve_v2(self, login, nonce):
        """A login to a tenant the relay 2.0 stand-in holds: it answers from here on."""
        link, verdict = self.relay2.login(login, nonce, self.send_json)
        self.send_json(verdict)
        if link is None:
            return
        try:
            while not self.ended:
                opcode, data = self.read_message()
                if opcode != 0x1:
                    continue
                try:
                    frame = json.loads(data)
                except ValueError:
                    continue
                self.record("text", frame, data.decode("utf-8", "replace"))
                for out in self.relay2.handle(link, frame):
                    self.send_json(out)
        finally:
            self.relay2.logout(link)

    def answer(self, frame):
        if not isinstance(frame, dict):
            return
        b = self.behaviour()
        rid = frame.get("rid")
        kind = frame.get("type")
        if kind in b.get("on", {}):
            self.run_actions(b["on"][kind], rid)
            return
        if not isinstance(rid, str):
            return
        if kind == "ping":
            self.send_json({"type": "pong", "rid": rid})
        elif kind == "devices":
            devices = b["devices"] if "devices" in b else self.relay.device_list(self.account, self.device)
            self.send_json({"type": "devices", "rid": rid, "devices": devices})
        elif kind in ("pair_create", "revoke"):
            problem = self.relay.file_pairing(self.account, frame) if kind == "pair_create" else \
                self.relay.revoke(self.account, frame.get("device"))
            self.send_json({"type": "error", "rid": rid, "error": problem} if problem else {"type": "ok", "rid": rid})
        elif kind == "log_get":
            self.send_json(dict({"type": "log", "entries": [], "len": 0, "head": ""},
                                **b.get("log", {}), rid=rid))
        elif kind == "epoch_get":
            blob = b.get("epochs", {}).get(str(frame.get("epoch")), "")
            if blob != "silent":
                self.send_json({"type": "epoch", "rid": rid, "blob": blob})
        else:
            self.send_json({"type": "error", "rid": rid, "error": "unknown request"})


def interim_answer(status):
    """An interim answer's head (RFC 9110 section 15.2), with a header field."""
    return f"HTTP/1.1 {status} Interim\r\nLink: </a.css>; rel=preload\r\n\r\n".encode()


def make_handler(relay, relay2=None):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "fake-relay/1"

        def log_message(self, *args):
            pass

        def answer(self, status, data, content_type="application/json", size=None, headers=()):
            if size is not None:
                data = data + b" " * max(0, size - len(data))
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def handle_any(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            relay.record({"method": method, "path": self.path, "headers": list(self.headers.items()),
                          "body": raw.decode("utf-8", "replace")})
            relay.note_request(url.path)
            hop = int(query.get("hop", ["0"])[0])
            rule = relay.rule_for(method, url.path, hop)
            after = None
            if rule and rule.get("served"):
                rule, after = None, rule
            if rule:
                if rule.get("until_seen"):
                    relay.wait_until_seen(url.path, rule["until_seen"])
                if rule.get("while_file"):
                    relay.wait_while_file(rule["while_file"])
                if rule.get("delay"):
                    time.sleep(rule["delay"])
                for status in rule.get("interim", []):
                    self.wfile.write(interim_answer(status))
                if rule.get("close"):
                    self.close_connection = True
                    return
                if "raw" in rule:
                    self.wfile.write(rule["raw"].encode())
                    self.close_connection = True
                    return
                if "redirect_to" in rule:
                    self.answer(rule.get("redirect_status", 302), b"", "text/plain",
                                headers=[("Location", rule["redirect_to"])])
                    return
                if "redirects" in rule:
                    target = f"{url.path}?hop={hop + 1}"
                    if rule.get("absolute"):
                        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
                        target = f"{scheme}://{self.headers.get('Host')}{target}"
                    self.answer(rule.get("redirect_status", 302), b"", "text/plain",
                                headers=[("Location", target)])
                    return
                if "status" in rule:
                    if "json" in rule:
                        self.answer(rule["status"], json.dumps(rule["json"]).encode(), size=rule.get("size"))
                    else:
                        self.answer(rule["status"], rule.get("body", "").encode(),
                                    rule.get("content_type", "text/plain"), size=rule.get("size"))
                    return

            status, payload = self.served(method, url, raw)
            if after:
                if after.get("delay"):
                    time.sleep(after["delay"])
                if after.get("while_file"):
                    relay.wait_while_file(after["while_file"])
                if after.get("close"):
                    self.close_connection = True
                    return
                if "raw" in after:
                    self.wfile.write(after["raw"].encode())
                    self.close_connection = True
                    return
            self.answer(status, json.dumps(payload).encode())

        def served(self, method, url, raw):
            """(status, JSON answer) of the relay's own handling of a request."""
            if relay2 is not None:
                v2 = relay_v2.handle_http(relay2, method, self.path, self.headers.items(), raw)
                if v2 is not None:
                    return v2
            if method == "GET" and url.path.startswith("/v1/pair/"):
                status, payload = relay.pairing(url.path[len("/v1/pair/"):])
            elif method == "POST" and url.path in ("/v1/accounts", "/v1/devices"):
                if self.headers.get("Content-Type") != "application/json":
                    status, payload = 415, {"error": "expected JSON"}
                else:
                    try:
                        body = json.loads(raw)
                    except ValueError:
                        body = None
                    if not isinstance(body, dict):
                        status, payload = 400, {"error": "bad JSON"}
                    elif url.path == "/v1/accounts":
                        status, payload = relay.create_account(body)
                    else:
                        status, payload = relay.add_device(body)
            else:
                status, payload = 404, {"error": "not found"}
            return status, payload

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path in ("/v1/ws", "/v2/ws") and self.headers.get("Upgrade", "").lower() == "websocket":
                self.handle_ws(path)
                return
            self.handle_any("GET")

        def handle_ws(self, path):
            self.close_connection = True
            relay.record({"method": "GET", "path": self.path, "headers": list(self.headers.items()), "body": ""})
            how = relay.read_json("ws.json", {}).get("handshake")
            if how == "close":
                return
            if how == "silent":
                time.sleep(3600)
            key = self.headers.get("Sec-WebSocket-Key", "")
            accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
            self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
            with relay.lock:
                relay.links += 1
                number = relay.links
            link = WsLink(relay, self, path, number, relay2)
            link.record("open")
            try:
                link.serve()
            except LinkEnded:
                pass
            link.record("end")

        def do_POST(self):
            self.handle_any("POST")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    relay = Relay(args.dir)
    relay2 = relay_v2.RelayV2(args.dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(relay, relay2))
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
