#!/usr/bin/python3
"""A stand-in for the relay 1.1 HTTP interface, for tests.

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
                     "status" with "json" (a value) or "body" (a text) and
                       "content_type": answer that instead,
                     "size": pad the answer with spaces to exactly this many bytes,
                     "redirects": n with "redirect_status" (default 302) and
                       "absolute": true|false: send n redirects to the same
                       path (counted in the query "hop") before answering,
                     "redirect_to": a URL to redirect to (once per request),
                     "raw": a text written as the whole answer (broken heads),
                     "close": true to drop the connection without answering.
  pairings.json   {lookup: {"account", "blob", "token_hash"}}
  accounts.json   {account id: {"enroll_hash": hex}}: accounts the relay
                  already holds (read once, at the first request that needs them)
Every request is appended to requests.jsonl ({"method","path","headers","body"})
and the accounts with their devices are written to state.json.

With --tls-cert and --tls-key it speaks HTTPS instead.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse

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

    def read_json(self, name, default):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return default

    def record(self, entry):
        with self.lock, open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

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
                      "name": body["name"]}
            self.accounts[body["account"]] = {"enroll_hash": body["enroll_hash"], "devices": [device]}
            self.save_state()
        return 200, {"account": body["account"], "device": device["id"]}

    def pairing(self, lookup):
        entry = self.read_json("pairings.json", {}).get(lookup)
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
        pairings = self.read_json("pairings.json", {})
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
                      "name": body["name"]}
            account["devices"].append(device)
            self.save_state()
        return 200, {"account": body["account"], "device": device["id"]}


def make_handler(relay):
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
            hop = int(query.get("hop", ["0"])[0])
            rule = relay.rule_for(method, url.path, hop)
            if rule:
                if rule.get("delay"):
                    time.sleep(rule["delay"])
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
            self.answer(status, json.dumps(payload).encode())

        def do_GET(self):
            self.handle_any("GET")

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
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(relay))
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
